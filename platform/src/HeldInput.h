// The program's input thread, where the layer's host has one (the JNI
// library's thread that takes input out of its queues), and the input that
// backends hold for it.
//
// JACK's input waits in a ring after each process cycle. The backend's
// reader thread would take it from there and hand it to the read callbacks.
// But when the program's input thread sleeps, waiting for input, the process
// thread wakes that thread instead, through the host's hook below. The input
// thread then takes the ring's input itself before it looks at its queues, so
// one thread is woken per cycle instead of two. While the input thread is
// busy, the reader takes the ring as before.
#pragma once

// The JNI library defines this (native/extension/NInputSignal.cpp). It is
// declared weak where the layer uses it, and it is absent (null) where the
// layer is linked without the library, as in its own tests. It wakes the
// program's input thread if that sleeps waiting for input, and returns
// whether it did. A thread woken so calls deliverHeldInput() before it looks
// for input. It never blocks, locks or allocates, because real-time threads
// call it.
bool wakeInputThreadIfWaiting();

namespace midiplatform {

// Delivers, on the calling thread, the input that backends hold for a thread
// of their own (JACK's input ring), as that thread would have. Read callbacks
// that take lists at once run here, and the rest goes to the delivery
// thread. It does nothing before the layer has started. The program's input
// thread calls it before it waits and after it woke. It takes the backends'
// and the layer's locks, so it is never called with one held.
void deliverHeldInput();

}  // namespace midiplatform
