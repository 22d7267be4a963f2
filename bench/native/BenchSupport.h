// What the native benchmarks share: packet lists of a given shape, and the
// bus's endpoints with a client and ports on them.
#pragma once

#include "XMMidiTransmitter.h"

#include <CoreMIDI/CoreMIDI.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// A packet list of `packets` note-ons of 3 bytes each, as a backend would
// hand it to the read callback.
inline std::vector<Byte> noteOnList(int packets) {
    std::vector<Byte> storage(kMIDIPacketListHeaderSize + static_cast<size_t>(packets) * (kMIDIPacketHeaderSize + 3));
    auto* list = reinterpret_cast<MIDIPacketList*>(storage.data());
    MIDIPacket* packet = MIDIPacketListInit(list);
    const Byte noteOn[3] = {0x90, 0x3C, 0x64};
    for (int i = 0; i < packets; i++)
        packet = MIDIPacketListAdd(list, static_cast<ByteCount>(storage.size()), packet, 0, 3, noteOn);
    return storage;
}

inline MIDIEndpointRef findByName(bool source, const char* wanted) {
    ItemCount count = source ? MIDIGetNumberOfSources() : MIDIGetNumberOfDestinations();
    for (ItemCount i = 0; i < count; i++) {
        MIDIEndpointRef endpoint = source ? MIDIGetSource(i) : MIDIGetDestination(i);
        CFStringRef name = nullptr;
        if (MIDIObjectGetStringProperty(endpoint, kMIDIPropertyName, &name) != noErr || name == nullptr) continue;
        CFIndex length = CFStringGetLength(name);
        std::u16string units(static_cast<size_t>(length), u'\0');
        CFStringGetCharacters(name, CFRangeMake(0, length), reinterpret_cast<UniChar*>(&units[0]));
        CFRelease(name);
        std::string ascii(units.begin(), units.end());
        if (ascii == wanted) return endpoint;
    }
    return 0;
}

inline CFStringRef cfString(const char* text) {
    std::u16string units(text, text + std::strlen(text));
    return CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(units.data()),
                                        static_cast<CFIndex>(units.size()));
}

// A client with an output port aimed at the bus's destination (or one of the
// given names) and, when asked for, an input port on the bus's source (or
// the one named) whose read callback only counts what arrives.
class BusRig {
public:
    explicit BusRig(bool listen, const char* destinationName = "Bus 1", const char* sourceName = "Bus 1") {
        destination = findByName(false, destinationName);
        source = findByName(true, sourceName);
        CFStringRef name = cfString("bench");
        MIDIClientCreate(name, nullptr, nullptr, &client);
        MIDIOutputPortCreate(client, name, &output);
        if (listen) {
            MIDIInputPortCreate(client, name, &BusRig::countPackets, &received, &input);
            MIDIPortConnectSource(input, source, nullptr);
        }
        CFRelease(name);
    }
    ~BusRig() { MIDIClientDispose(client); }

    MIDIClientRef client = 0;
    MIDIPortRef output = 0;
    MIDIPortRef input = 0;
    MIDIEndpointRef destination = 0;
    MIDIEndpointRef source = 0;
    std::atomic<long> received{0};

private:
    static void countPackets(const MIDIPacketList* list, void* refCon, void*) {
        static_cast<std::atomic<long>*>(refCon)->fetch_add(list->numPackets, std::memory_order_relaxed);
    }
};

// The send path of a 3-byte short message below JNI: the packet list on the
// stack, one packet with time stamp 0, then MIDISend.
inline void sendShortMessage(MIDIPortRef port, MIDIEndpointRef destination, const Byte* message, ByteCount length) {
    Byte buffer[32 + kMIDIPacketListHeaderSize + kMIDIPacketHeaderSize];
    auto* pktlist = reinterpret_cast<MIDIPacketList*>(buffer);
    MIDIPacket* curPacket = MIDIPacketListInit(pktlist);
    MIDIPacketListAdd(pktlist, sizeof buffer, curPacket, 0, length, message);
    MIDISend(port, destination, pktlist);
}

}  // namespace bench
