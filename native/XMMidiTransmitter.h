// This header declares what XMMidiTransmitter.cpp offers to others. That is
// the read callback that XMidiClient installs on every input port, which
// tests, benchmarks and fuzzers call directly, as CoreMIDI would, and the
// questions that the project's own MIDI layer asks about it.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

// Stores the data bytes of all the list's packets as one entry in the queue
// midiBuffer[refCon]. The refCon is the port index itself, and connRefCon is
// not used.
void MyReadProc(const MIDIPacketList* pktlist, void* refCon, void* connRefCon);

// The read callback of a virtual destination makes the same store, into the
// queue of the port index in the refCon's low 6 bits. It stores only while
// that queue is in the generation carried above those bits
// (virtualDestinationRefCon), so that a callback still running after its
// destination's dispose never reaches the queue's next user.
void VirtualDestinationReadProc(const MIDIPacketList* pktlist, void* refCon, void* connRefCon);
void* virtualDestinationRefCon(int index, unsigned generation);

// The project's own MIDI layer, where the library runs on it, asks this before
// it hands a list from a sender that can wait to a read callback. A queue that
// is full makes that sender wait instead of losing the list. The answer is
// true for any other callback. (The layer declares it weak, as a hook of its
// host.)
bool inputQueueHasRoom(MIDIReadProc readProc, void* refCon);

// The same layer asks this before it hands a backend's list to a read
// callback on the backend's own thread rather than its delivery thread. The
// answer is true only for this library's callback, which calls nothing back,
// and only while its queue has room.
bool inputQueueTakesListNow(MIDIReadProc readProc, void* refCon);

// The project's own MIDI layer calls this on the thread that runs the read
// callbacks, right before it hands over a list that follows lists it lost for
// this callback (for want of memory for a copy, or in a backend's full ring).
// The read callback then marks the gap as it marks a list that it dropped
// itself.
void inputLostBefore(MIDIReadProc readProc, void* refCon);

// Tells that the JVM is ending. From now on, and for good, the read callback
// drops every list without a word, since nobody will take input any more.
void stopStoringInput();
