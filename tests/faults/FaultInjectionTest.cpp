// What the layer and the read callback do when a creation or an allocation
// fails: every failure is reported as CoreMIDI reports it (an error status,
// no reference, no string), leaves nothing behind, and costs no more than
// the one list or object concerned.
#include "../support/InputQueues.h"
#include "../support/SharedSupport.h"
#include "FaultPlan.h"
#include "NMidiBuffer.h"
#include "PlatformDiagnostics.h"
#include "XMMidiTransmitter.h"

#include <CoreMIDI/CoreMIDI.h>
#include <CoreServices/CoreServices.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using midiplatform::FaultSite;
using testsupport::collect;
using testsupport::takeAll;
namespace faults = midiplatform::faults;

CFStringRef makeName(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

// A packet list of one packet.
struct OnePacketList {
    explicit OnePacketList(std::vector<Byte> data) {
        MIDIPacket* packet = MIDIPacketListInit(list());
        MIDIPacketListAdd(list(), sizeof storage, packet, 0, static_cast<ByteCount>(data.size()), data.data());
    }
    MIDIPacketList* list() { return reinterpret_cast<MIDIPacketList*>(storage); }
    Byte storage[256];
};

// Collects what a read callback receives, one vector of bytes per list.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<Byte>> lists;

    static void readProc(const MIDIPacketList* list, void* refCon, void*) {
        auto& self = *static_cast<Received*>(refCon);
        std::vector<Byte> bytes;
        const MIDIPacket* packet = &list->packet[0];
        for (UInt32 i = 0; i < list->numPackets; i++) {
            const Byte* data = packet->data;
            bytes.insert(bytes.end(), data, data + packet->length);
            packet = MIDIPacketNext(packet);
        }
        std::lock_guard<std::mutex> lock(self.mutex);
        self.lists.push_back(bytes);
        self.changed.notify_all();
    }

    // Waits (generously) until `count` lists came.
    std::vector<std::vector<Byte>> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return lists.size() >= count; });
        return lists;
    }
};

class FaultInjection : public ::testing::Test {
protected:
    void SetUp() override {
        faults::reset();
        CFStringRef name = makeName("faults");
        ASSERT_EQ(MIDIClientCreate(name, nullptr, nullptr, &client), noErr);
        CFRelease(name);
    }
    void TearDown() override {
        faults::reset();
        MIDIClientDispose(client);
    }
    MIDIClientRef client = 0;
};

// Every creation of the layer, failed once and then tried again.
TEST_F(FaultInjection, FailedCreationsReportAnErrorAndMakeNothing) {
    static void* const refCon = nullptr;
    struct Case {
        const char* what;
        std::function<OSStatus(MIDIClientRef, CFStringRef, MIDIObjectRef*)> create;
    };
    const Case cases[] = {
        {"client",
         [](MIDIClientRef, CFStringRef n, MIDIObjectRef* r) { return MIDIClientCreate(n, nullptr, nullptr, r); }},
        {"input port", [](MIDIClientRef c, CFStringRef n,
                          MIDIObjectRef* r) { return MIDIInputPortCreate(c, n, Received::readProc, refCon, r); }},
        {"output port", [](MIDIClientRef c, CFStringRef n, MIDIObjectRef* r) { return MIDIOutputPortCreate(c, n, r); }},
        {"virtual source", [](MIDIClientRef c, CFStringRef n, MIDIObjectRef* r) { return MIDISourceCreate(c, n, r); }},
        {"virtual destination",
         [](MIDIClientRef c, CFStringRef n, MIDIObjectRef* r) {
             return MIDIDestinationCreate(c, n, Received::readProc, refCon, r);
         }},
    };
    CFStringRef name = makeName("made under faults");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t objectsBefore = midiplatform::liveObjectCount();
        ItemCount sourcesBefore = MIDIGetNumberOfSources();
        ItemCount destinationsBefore = MIDIGetNumberOfDestinations();
        faults::failNext(FaultSite::Object, 1);
        MIDIObjectRef ref = 0;
        EXPECT_NE(c.create(client, name, &ref), noErr);
        EXPECT_EQ(faults::injected(FaultSite::Object), 1);
        EXPECT_EQ(ref, 0u);
        EXPECT_EQ(midiplatform::liveObjectCount(), objectsBefore);
        EXPECT_EQ(MIDIGetNumberOfSources(), sourcesBefore);
        EXPECT_EQ(MIDIGetNumberOfDestinations(), destinationsBefore);

        EXPECT_EQ(c.create(client, name, &ref), noErr);
        EXPECT_NE(ref, 0u);
        EXPECT_EQ(midiplatform::liveObjectCount(), objectsBefore + 1);
        if (std::string(c.what) == "client") MIDIClientDispose(ref);
        faults::reset();
    }
    CFRelease(name);
}

TEST_F(FaultInjection, FailedStringsAreNullAndLeaveNoneAlive) {
    long stringsBefore = midiplatform::liveStringCount();
    const UniChar units[] = {'B', 'u', 's'};
    faults::failNext(FaultSite::String, 2);
    EXPECT_EQ(CFStringCreateWithCharacters(nullptr, units, 3), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "Bus 1", kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(faults::injected(FaultSite::String), 2);

    // A property whose value cannot be made is reported as missing and
    // leaves the caller's string as it was.
    CFStringRef value = nullptr;
    faults::failNext(FaultSite::String, 1);
    EXPECT_NE(MIDIObjectGetStringProperty(MIDIGetSource(0), kMIDIPropertyName, &value), noErr);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(midiplatform::liveStringCount(), stringsBefore);

    ASSERT_EQ(MIDIObjectGetStringProperty(MIDIGetSource(0), kMIDIPropertyName, &value), noErr);
    ASSERT_NE(value, nullptr);
    CFRelease(value);
    EXPECT_EQ(midiplatform::liveStringCount(), stringsBefore);
}

TEST_F(FaultInjection, QueueWithoutRegionRefusesEveryEntryWithOneWarning) {
    MPCriticalRegionID region = reinterpret_cast<MPCriticalRegionID>(&region);
    faults::failNext(FaultSite::Region, 1);
    EXPECT_NE(MPCreateCriticalRegion(&region), noErr);
    EXPECT_EQ(region, nullptr);
    EXPECT_NE(MPEnterCriticalRegion(region, kDurationForever), noErr);
    EXPECT_NE(MPExitCriticalRegion(region), noErr);
    EXPECT_NE(MPDeleteCriticalRegion(region), noErr);

    // A queue made while no region can be had would run unguarded between
    // the delivery thread and Java: it refuses entries instead (releasing
    // them), says so once, and its destructor copes with the missing region.
    faults::failNext(FaultSite::Region, 1);
    {
        NMidiBuffer queue;
        testing::internal::CaptureStdout();
        for (int i = 0; i < 3; i++) {
            EXPECT_FALSE(queue.trySaveBytes(2, new Byte[2]{0xC0, 0x05}));
            EXPECT_EQ(queue.saveBytesOf(queue.getGeneration(), 1, new Byte[1]{0xF8}), NMidiBuffer::FULL);
        }
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(queue.getCount(), 0);
        EXPECT_EQ(queue.getBytes(), nullptr);
        EXPECT_FALSE(queue.isFull()) << "the layer must not hold senders back for a queue that refuses all";
        size_t first = said.find("has no critical region");
        ASSERT_NE(first, std::string::npos) << said;
        EXPECT_EQ(said.find("has no critical region", first + 1), std::string::npos) << "said once: " << said;
    }
    EXPECT_EQ(faults::injected(FaultSite::Region), 2);
}

// A list that cannot be copied is lost for its sink alone: the next list
// arrives, and no empty list is ever delivered in its place.
TEST_F(FaultInjection, FailedCopyLosesThatListOnly) {
    Received atPort, atDestination;
    CFStringRef name = makeName("copy");
    MIDIEndpointRef sources[2] = {0, 0}, destination = 0;
    MIDIPortRef in = 0, out = 0;
    ASSERT_EQ(MIDIInputPortCreate(client, name, Received::readProc, &atPort, &in), noErr);
    // Two sources on two connections, so that the lost list's successor
    // cannot simply be joined onto whatever the failure left behind.
    for (intptr_t i = 0; i < 2; i++) {
        ASSERT_EQ(MIDISourceCreate(client, name, &sources[i]), noErr);
        ASSERT_EQ(MIDIPortConnectSource(in, sources[i], reinterpret_cast<void*>(i + 1)), noErr);
    }
    ASSERT_EQ(MIDIDestinationCreate(client, name, Received::readProc, &atDestination, &destination), noErr);
    ASSERT_EQ(MIDIOutputPortCreate(client, name, &out), noErr);
    CFRelease(name);

    OnePacketList lost({0x90, 0x40, 0x7F}), kept({0x80, 0x40, 0x00});
    faults::failNext(FaultSite::Copy, 1);
    EXPECT_EQ(MIDIReceived(sources[0], lost.list()), noErr);
    EXPECT_EQ(MIDIReceived(sources[1], kept.list()), noErr);
    faults::failNext(FaultSite::Copy, 1);
    EXPECT_EQ(MIDISend(out, destination, lost.list()), noErr);
    EXPECT_EQ(MIDISend(out, destination, kept.list()), noErr);
    EXPECT_EQ(faults::injected(FaultSite::Copy), 2);

    const std::vector<std::vector<Byte>> only = {{0x80, 0x40, 0x00}};
    EXPECT_EQ(atPort.waitFor(1), only);
    EXPECT_EQ(atDestination.waitFor(1), only);
}

// Every list that the read callback's port loses, by its own failure or the
// layer's, leaves the mark of lost input (an entry of no bytes) in front of
// the next list that is stored, exactly where the gap lies: a SysEx across
// the gap can then never be taken for whole. Driven directly and through the
// layer, as a source on an input port and as a virtual destination.
TEST_F(FaultInjection, EveryLostListIsMarkedBeforeTheNextOne) {
    const int index = 9;
    void* refCon = reinterpret_cast<void*>(static_cast<intptr_t>(index));
    OnePacketList before({0xF0, 0x7E, 0x01}), lost({0x02, 0x03}), kept({0x04, 0xF7});
    const std::vector<std::vector<Byte>> first = {{0xF0, 0x7E, 0x01}};
    const std::vector<std::vector<Byte>> marked = {{}, {0x04, 0xF7}};

    CFStringRef name = makeName("entry");
    MIDIEndpointRef source = 0, destination = 0;
    MIDIPortRef in = 0, out = 0;
    ASSERT_EQ(MIDISourceCreate(client, name, &source), noErr);
    ASSERT_EQ(MIDIInputPortCreate(client, name, MyReadProc, refCon, &in), noErr);
    ASSERT_EQ(MIDIPortConnectSource(in, source, nullptr), noErr);
    ASSERT_EQ(MIDIDestinationCreate(client, name, MyReadProc, refCon, &destination), noErr);
    ASSERT_EQ(MIDIOutputPortCreate(client, name, &out), noErr);
    CFRelease(name);

    struct Way {
        const char* what;
        FaultSite site;
        std::function<void(const MIDIPacketList*)> deliver;
        bool direct;
    };
    const std::vector<Way> ways = {
        {"read callback called directly, no entry buffer", FaultSite::ArrayNew,
         [&](const MIDIPacketList* list) { MyReadProc(list, refCon, nullptr); }, true},
        {"source through the layer, no entry buffer", FaultSite::ArrayNew,
         [&](const MIDIPacketList* list) { EXPECT_EQ(MIDIReceived(source, list), noErr); }, false},
        {"source through the layer, no copy of the list", FaultSite::Copy,
         [&](const MIDIPacketList* list) { EXPECT_EQ(MIDIReceived(source, list), noErr); }, false},
        {"virtual destination, no copy of the list", FaultSite::Copy,
         [&](const MIDIPacketList* list) { EXPECT_EQ(MIDISend(out, destination, list), noErr); }, false},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        faults::reset();
        ASSERT_TRUE(takeAll(index).empty());
        way.deliver(before.list());
        ASSERT_EQ(collect(index, 1), first);
        faults::failNext(way.site, 1);
        way.deliver(lost.list());
        // Lists that arrive close together are joined into one: let the lost
        // one fail on its own first.
        testsupport::pollUntil([&] { return faults::injected(way.site) >= 1; }, std::chrono::seconds(30),
                               std::chrono::milliseconds(1));
        ASSERT_EQ(faults::injected(way.site), 1);
        way.deliver(kept.list());
        EXPECT_EQ(collect(index, 2), marked);
        // One mark for one gap: the list after it follows unmarked.
        way.deliver(before.list());
        EXPECT_EQ(collect(index, 1), first);
        std::this_thread::sleep_for(std::chrono::milliseconds(way.direct ? 0 : 20));
        EXPECT_TRUE(takeAll(index).empty());
    }
    MIDIEndpointDispose(destination);
}

}  // namespace
