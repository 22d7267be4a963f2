// What XMMidiTransmitter.cpp holds for the other units: the read callback
// that XMidiClient installs on every input port. Tests, benchmarks and
// fuzzers call it directly, as CoreMIDI would.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

// Stores the data bytes of all the list's packets as one entry in the queue
// midiBuffer[refCon], refCon being the port index itself; connRefCon is not
// used.
void MyReadProc(const MIDIPacketList* pktlist, void* refCon, void* connRefCon);
