// The program's input thread, where the layer's host has one (the JNI
// library's thread that takes input out of its queues), and the input that
// backends hold for it.
//
// JACK's input waits in a ring after each process cycle. The backend's
// reader thread would take it from there and hand it to the read callbacks;
// but when the program's input thread sleeps, waiting for input, the process
// thread wakes that thread instead (through the host's hook below), and the
// input thread takes the ring's input itself before it looks at its queues:
// one thread woken per cycle instead of two. While the input thread is busy,
// the reader takes the ring as before.
#pragma once

// Defined by the JNI library (native/extension/NInputSignal.cpp); declared
// weak where the layer uses it, and absent (null) where the layer is linked
// without it, as in its own tests. Wakes the program's input thread if it
// sleeps waiting for input, and returns whether it did; a thread woken so
// calls deliverHeldInput() before it looks for input. Never blocks, locks or
// allocates: real-time threads call it.
bool wakeInputThreadIfWaiting();

namespace midiplatform {

// Delivers, on the calling thread, the input that backends hold for a thread
// of their own (JACK's input ring), as that thread would have: read
// callbacks that take lists at once run here, the rest goes to the delivery
// thread. Does nothing before the layer has started. Called by the program's
// input thread before it waits and after it woke; takes the backends' and the
// layer's locks, so it is never called with one held.
void deliverHeldInput();

}  // namespace midiplatform
