// Packet-list building and the layer's joining of waiting lists.
//
// Each input first builds packet lists with MIDIPacketListInit and
// MIDIPacketListAdd, with arbitrary list sizes and data sizes, and checks
// every add against a model of the packed layout: an add succeeds exactly
// when the packet fits, and the list then reads back as the model says.
// Then it pushes the lists through the layer in one burst, from two virtual
// sources into two input ports (port A hears both sources, port B only the
// second), and checks that each port's read callback sees exactly the
// packets sent, in order, each list it gets from one source only, and no
// joined list larger than the join limit.
#include <mach/mach_time.h>
#include "FuzzPackets.h"
#include "Layer.h"
#include "PacketLists.h"

#include <CoreMIDI/CoreMIDI.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

struct SentPacket {
    fuzzpackets::Packet packet;
    uintptr_t source;  // 1 or 2: the connection refCon of its source
    size_t list;       // which sent list it came in
};

struct DeliveredList {
    uintptr_t source;
    size_t bytes;
    std::vector<fuzzpackets::Packet> packets;
};

// What one input port's read callback has seen.
struct Port {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DeliveredList> lists;
    size_t packets = 0;
};

void readProc(const MIDIPacketList* list, void* refCon, void* connRefCon) {
    Port& port = *static_cast<Port*>(refCon);
    DeliveredList delivered;
    delivered.source = reinterpret_cast<uintptr_t>(connRefCon);
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; i++) {
        const Byte* bytes = packet->data;  // may run past the 256 bytes declared
        delivered.packets.push_back({packet->timeStamp, std::vector<Byte>(bytes, bytes + packet->length)});
        packet = MIDIPacketNext(packet);
    }
    delivered.bytes = midiplatform::packetListSize(list);
    std::lock_guard<std::mutex> lock(port.mutex);
    port.packets += delivered.packets.size();
    port.lists.push_back(std::move(delivered));
    port.changed.notify_all();
}

struct Rig {
    MIDIClientRef client = 0;
    MIDIEndpointRef sources[2] = {0, 0};
    MIDIPortRef portRefs[2] = {0, 0};
    Port ports[2];

    Rig() {
        CFStringRef name = CFStringCreateWithCString(nullptr, "fuzz", kCFStringEncodingUTF8);
        if (MIDIClientCreate(name, nullptr, nullptr, &client) != noErr) fail("client create");
        for (int i = 0; i < 2; i++) {
            if (MIDISourceCreate(client, name, &sources[i]) != noErr) fail("source create");
            if (MIDIInputPortCreate(client, name, readProc, &ports[i], &portRefs[i]) != noErr) fail("port create");
        }
        CFRelease(name);
        MIDIPortConnectSource(portRefs[0], sources[0], reinterpret_cast<void*>(1));
        MIDIPortConnectSource(portRefs[0], sources[1], reinterpret_cast<void*>(2));
        MIDIPortConnectSource(portRefs[1], sources[1], reinterpret_cast<void*>(2));
    }
};

// Builds one list in a buffer of exactly its stated size, checking every add.
std::vector<Byte> buildList(FuzzedDataProvider& input, const std::vector<Byte>& pool,
                            std::vector<fuzzpackets::Packet>& packets) {
    ByteCount listSize = input.ConsumeIntegralInRange<ByteCount>(kMIDIPacketListHeaderSize, 70000);
    std::vector<Byte> buffer(listSize);
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
    MIDIPacket* current = MIDIPacketListInit(list);
    if (list->numPackets != 0 || reinterpret_cast<Byte*>(current) != buffer.data() + kMIDIPacketListHeaderSize)
        fail("init: list not empty or first packet not at byte 4");
    size_t used = kMIDIPacketListHeaderSize;
    int adds = input.ConsumeIntegralInRange<int>(0, 16);
    for (int k = 0; k < adds; k++) {
        // Mostly short messages, sometimes anything up to beyond a packet's limit.
        ByteCount nData = input.ConsumeBool() ? input.ConsumeIntegralInRange<ByteCount>(0, 8)
                                              : input.ConsumeIntegralInRange<ByteCount>(0, 0x10010);
        size_t from = input.ConsumeIntegralInRange<size_t>(0, pool.size() - nData);
        // A time in the past, which goes at once: a later time waits for it (a test of its own).
        MIDITimeStamp time = 1 + input.ConsumeIntegral<MIDITimeStamp>() % mach_absolute_time();
        bool fits = nData <= 0xFFFF && used + kMIDIPacketHeaderSize + nData <= listSize;
        MIDIPacket* added = MIDIPacketListAdd(list, listSize, current, time, nData, pool.data() + from);
        if ((added != nullptr) != fits)
            fail(fits ? "add refused a packet that fits" : "add took a packet that overflows");
        if (!added) continue;
        if (reinterpret_cast<Byte*>(added) != buffer.data() + used) fail("add placed the packet elsewhere");
        used += kMIDIPacketHeaderSize + nData;
        current = added;
        packets.push_back({time, std::vector<Byte>(pool.begin() + from, pool.begin() + from + nData)});
    }
    if (list->numPackets != packets.size()) fail("packet count differs");
    if (midiplatform::packetListSize(list) != used) fail("list size differs");
    const MIDIPacket* packet = &list->packet[0];
    for (const auto& expected : packets) {
        if (packet->timeStamp != expected.timeStamp || packet->length != expected.data.size() ||
            !std::equal(expected.data.begin(), expected.data.end(), static_cast<const Byte*>(packet->data)))
            fail("a packet reads back differently");
        packet = MIDIPacketNext(packet);
    }
    return buffer;
}

void checkPort(Port& port, const std::vector<SentPacket>& expected) {
    std::unique_lock<std::mutex> lock(port.mutex);
    // A generous wait: this is about hangs and losses, not speed.
    if (!port.changed.wait_for(lock, std::chrono::seconds(60), [&] { return port.packets >= expected.size(); }))
        fail("packets never delivered");
    if (port.packets != expected.size()) fail("more packets delivered than sent");
    size_t next = 0;
    for (const DeliveredList& list : port.lists) {
        if (list.packets.empty()) fail("an empty list delivered");
        size_t first = next;
        for (const auto& packet : list.packets) {
            const SentPacket& sent = expected[next++];
            if (sent.source != list.source) fail("a joined list mixes sources");
            if (packet.timeStamp != sent.packet.timeStamp || packet.data != sent.packet.data)
                fail("a packet delivered out of order or changed");
        }
        if (list.bytes > midiplatform::kJoinLimit && expected[first].list != expected[next - 1].list)
            fail("a joined list beyond the join limit");
    }
    port.lists.clear();
    port.packets = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    FuzzedDataProvider input(data, size);
    std::vector<Byte> pool = input.ConsumeBytes<Byte>(input.ConsumeIntegralInRange<size_t>(0, 4096));
    pool.resize(0x10010, 0x5A);

    std::vector<SentPacket> expected[2];
    size_t lists = input.ConsumeIntegralInRange<size_t>(0, 40);
    for (size_t n = 0; n < lists && input.remaining_bytes() > 0; n++) {
        std::vector<fuzzpackets::Packet> packets;
        std::vector<Byte> list = buildList(input, pool, packets);
        int source = input.ConsumeIntegralInRange<int>(0, 1);
        if (MIDIReceived(rig.sources[source], reinterpret_cast<const MIDIPacketList*>(list.data())) != noErr)
            fail("received refused a list");
        for (auto& packet : packets) {
            SentPacket sent{std::move(packet), static_cast<uintptr_t>(source + 1), n};
            if (source == 1) expected[1].push_back(sent);
            expected[0].push_back(std::move(sent));
        }
    }
    checkPort(rig.ports[0], expected[0]);
    checkPort(rig.ports[1], expected[1]);
    return 0;
}
