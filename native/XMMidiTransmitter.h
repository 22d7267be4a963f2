// What XMMidiTransmitter.cpp holds for others: the read callback that
// XMidiClient installs on every input port (tests, benchmarks and fuzzers
// call it directly, as CoreMIDI would), and the question the project's own
// MIDI layer asks about it.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

// Stores the data bytes of all the list's packets as one entry in the queue
// midiBuffer[refCon], refCon being the port index itself; connRefCon is not
// used.
void MyReadProc(const MIDIPacketList* pktlist, void* refCon, void* connRefCon);

// The read callback of a virtual destination: the same store, into the
// queue of the port index in the refCon's low 6 bits, but only while that
// queue is in the generation carried above them (virtualDestinationRefCon),
// so that a callback still running after its destination's dispose never
// reaches the queue's next user.
void VirtualDestinationReadProc(const MIDIPacketList* pktlist, void* refCon, void* connRefCon);
void* virtualDestinationRefCon(int index, unsigned generation);

// Asked by the project's own MIDI layer, where the library runs on it, before
// it hands a list from a sender that can wait to a read callback: a queue
// that is full makes that sender wait instead of losing the list. True for
// any other callback. (The layer declares it weak, as a hook of its host.)
bool inputQueueHasRoom(MIDIReadProc readProc, void* refCon);

// Asked by the same layer before it hands a backend's list to a read callback
// on the backend's own thread rather than its delivery thread: true only for
// this library's callback (which calls nothing back) with room in its queue.
bool inputQueueTakesListNow(MIDIReadProc readProc, void* refCon);

// Told by the project's own MIDI layer on the thread that runs the read
// callbacks, right before it hands over the list that follows lists it lost
// for this callback (no memory for a copy, a backend's full ring): the read
// callback marks the gap as it marks a list that it dropped itself.
void inputLostBefore(MIDIReadProc readProc, void* refCon);

// The JVM is ending: from now on the read callback drops every list without
// a word, since nobody will take input any more. For good.
void stopStoringInput();
