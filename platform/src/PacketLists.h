// Packet lists as the layer and its backends measure them.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include <cstddef>

namespace midiplatform {

// Size in bytes of a packet list as its own header describes it.
size_t packetListSize(const MIDIPacketList* list);

}  // namespace midiplatform
