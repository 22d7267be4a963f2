// The library's run-loop thread. CoreMIDI calls every client's notify proc
// on the run loop that was current when the process first called
// MIDIClientCreate, and only while that loop runs, and no Java thread runs one.
// So the first client that the library makes is made on a thread of the
// library's own, which then runs its CFRunLoop until the process ends, and
// every client's notifications arrive there. Later clients are made on the
// caller's thread. The code uses CoreFoundation's run-loop calls alone, so
// that the same code runs on Apple's frameworks and on our own layer.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

class NClientRunLoop {
public:
    // MIDIClientCreate, with its arguments and result. The first call of the
    // process starts the thread, makes the client there, and returns once the
    // client is made. If the thread cannot start, the client is made here and
    // the failure is reported once, because then no client of the process
    // will hear of changes.
    static OSStatus clientCreate(CFStringRef name, MIDINotifyProc notifyProc, void* notifyRefCon,
                                 MIDIClientRef* outClient);
};
