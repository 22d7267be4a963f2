#include "PacketLists.h"

namespace midiplatform {

size_t packetListSize(const MIDIPacketList* list) {
    size_t size = kMIDIPacketListHeaderSize;
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i) {
        size += kMIDIPacketHeaderSize + packet->length;
        packet = MIDIPacketNext(packet);
    }
    return size;
}

}  // namespace midiplatform
