// Packet lists as the layer and its backends measure and write them.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include <cstddef>
#include <vector>

namespace midiplatform {

// The most data bytes one packet holds (its length is 16 bits).
constexpr size_t kPacketDataLimit = 0xFFFF;

// Size in bytes of a packet list as its own header describes it.
size_t packetListSize(const MIDIPacketList* list);

// Writes one packet list into a byte vector that a backend reuses from list
// to list, so that its capacity stays. Each message becomes one packet, or
// several in order when it is longer than a packet holds, and finish()
// writes the count into the list's header. An empty message adds nothing.
class PacketListWriter {
public:
    explicit PacketListWriter(std::vector<Byte>& bytes);

    void add(MIDITimeStamp time, const Byte* data, size_t length);
    UInt32 packets() const { return packets_; }
    // The list, which is valid until the vector changes.
    const MIDIPacketList* finish();

private:
    std::vector<Byte>& bytes_;
    UInt32 packets_ = 0;
};

}  // namespace midiplatform
