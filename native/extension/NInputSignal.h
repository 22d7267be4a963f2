// The signal that wakes the Java input thread when input arrives, so that it
// sleeps while nothing comes instead of looking at the queues on a schedule.
//
// The signal is a count. Every entry stored into a queue raises it, and so
// does a change of the set of open inputs. The input thread reads the count,
// takes what the queues hold, and then waits until the count differs from
// what it read, or until a deadline passes. Whatever was stored after its
// read has raised the count, so the wait returns at once and nothing is
// missed.
//
// Raising the count is one atomic addition. Only when a thread waits does
// the raiser also make the system call that wakes it (a futex on Linux, a
// dispatch semaphore on macOS). While a busy stream keeps the input thread
// taking entries, the read callback makes no system call at all.
//
// Held input. On the project's own MIDI layer, JACK's input waits in a ring
// after each process cycle for a thread to hand it to the read callback.
// When the input thread sleeps in await(), the process thread wakes it
// (wakeIfWaiting) rather than the backend's reader, and the input thread
// takes that input itself, on its own way out of await() and before every
// wait. So one thread is woken per cycle, not two. While the input thread is
// busy, the reader takes the input as before (platform/src/HeldInput.h).
//
// Where it wakes. On Linux a thread that sleeps in await() keeps, for that
// sleep alone, to the processor of the real-time thread that last woke it
// through wakeIfWaiting(), once two of its sleeps in a row found the same
// one: woken on the waker's processor, it runs as soon as the waker's cycle
// ends, and neither pays for the way into and out of an idle processor.
// await() gives the thread its own mask back before it returns.
//
// Threads. raise() runs on whichever thread calls a read callback (the
// layer's delivery thread, a backend's reader, the input thread itself,
// CoreMIDI's thread on macOS) and on Java threads. await() and collect() run
// on the Java input thread, and wakeIfWaiting() on JACK's process thread.
// Everything here is trivially destructible or never freed, so that a read
// callback that still runs while the process exits finds it intact.
#pragma once

#include <cstdint>

namespace inputsignal {

// The count now.
uint32_t current();

// How many threads wait in await() now (for tests and diagnostics).
int waiting();

// Raises the count, waking a thread that waits in await().
void raise();

// Takes the input that the MIDI layer holds for this thread (see below),
// then returns the count.
uint32_t collect();

// Takes the input that the MIDI layer holds for this thread, then waits until
// the count differs from `seen` or `timeoutMillis` have passed, and returns
// the count. A negative timeout sets no deadline, and a timeout of 0 means no
// wait at all. After a sleep it takes the held input again before it returns.
uint32_t await(uint32_t seen, int timeoutMillis);

// Meant for real-time threads. If a thread waits in await(), it raises the
// count, wakes that thread and returns true. Otherwise it returns false and
// does nothing. It never blocks, locks or allocates.
bool wakeIfWaiting();

}  // namespace inputsignal
