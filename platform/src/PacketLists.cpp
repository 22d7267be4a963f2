#include "PacketLists.h"

#include <algorithm>
#include <cstring>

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

PacketListWriter::PacketListWriter(std::vector<Byte>& bytes) : bytes_(bytes) {
    // Drops whatever an earlier list left in the vector.
    bytes_.assign(kMIDIPacketListHeaderSize, 0);
}

void PacketListWriter::add(MIDITimeStamp time, const Byte* data, size_t length) {
    while (length > 0) {
        // With 70000 bytes the first packet takes 65535 and the second 4465, both stamped with the
        // same time.
        UInt16 size = static_cast<UInt16>(std::min(length, kPacketDataLimit));
        // Packets are packed, so headers go in byte by byte, never through an
        // aligned store.
        Byte header[kMIDIPacketHeaderSize];
        std::memcpy(header, &time, sizeof time);
        std::memcpy(header + sizeof time, &size, sizeof size);
        bytes_.insert(bytes_.end(), header, header + sizeof header);
        bytes_.insert(bytes_.end(), data, data + size);
        data += size;
        length -= size;
        ++packets_;
    }
}

const MIDIPacketList* PacketListWriter::finish() {
    std::memcpy(bytes_.data(), &packets_, sizeof packets_);
    return reinterpret_cast<const MIDIPacketList*>(bytes_.data());
}

}  // namespace midiplatform
