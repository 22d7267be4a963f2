// Packet lists for the fuzz targets, laid out by hand (not through
// MIDIPacketListAdd) so that a target can check the layer against a layout
// it did not produce itself.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <vector>

namespace fuzzpackets {

struct Packet {
    MIDITimeStamp timeStamp = 0;
    std::vector<Byte> data;
};

// A list as CoreMIDI lays it out: the packet count, then each packet's time
// stamp, 16-bit length and data bytes, packed. The vector holds exactly the
// list's bytes, so reading past its end is caught by AddressSanitizer.
inline std::vector<Byte> layOut(const std::vector<Packet>& packets) {
    size_t size = kMIDIPacketListHeaderSize;
    for (const Packet& p : packets) size += kMIDIPacketHeaderSize + p.data.size();
    std::vector<Byte> bytes(size);
    UInt32 count = static_cast<UInt32>(packets.size());
    std::memcpy(bytes.data(), &count, sizeof count);
    size_t at = kMIDIPacketListHeaderSize;
    for (const Packet& p : packets) {
        UInt16 length = static_cast<UInt16>(p.data.size());
        std::memcpy(&bytes[at], &p.timeStamp, sizeof p.timeStamp);
        std::memcpy(&bytes[at + 8], &length, sizeof length);
        if (!p.data.empty()) std::memcpy(&bytes[at + kMIDIPacketHeaderSize], p.data.data(), p.data.size());
        at += kMIDIPacketHeaderSize + p.data.size();
    }
    return bytes;
}

// Up to `maxPackets` packets of up to `maxLength` bytes each; the data come
// from the front of the input (real MIDI bytes when seeded with MIDI files),
// the sizes from its back.
inline std::vector<Packet> consumePackets(FuzzedDataProvider& input, size_t maxPackets, size_t maxLength) {
    std::vector<Packet> packets(input.ConsumeIntegralInRange<size_t>(0, maxPackets));
    for (Packet& p : packets) {
        p.timeStamp = input.ConsumeIntegral<MIDITimeStamp>();
        size_t length = input.ConsumeIntegralInRange<size_t>(0, maxLength);
        p.data = input.ConsumeBytes<Byte>(length);
    }
    return packets;
}

}  // namespace fuzzpackets
