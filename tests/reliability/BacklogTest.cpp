// A sender faster than the delivery of its lists: the layer holds only a
// bounded backlog per sink and makes the sender wait for room, rather than
// buffering without limit (which fills the memory of the host process) or
// dropping lists. Nothing is lost, and everything arrives in order.
#include "../support/SharedSupport.h"
#include "Layer.h"

#include <CoreMIDI/CoreMIDI.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A read callback that holds the delivery thread until it is opened, and
// checks the order of what it gets (each list's first data bytes carry a
// running number).
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;
    uint32_t next = 0;
    bool inOrder = true;
    size_t bytes = 0;

    static void readProc(const MIDIPacketList* list, void* refCon, void*) {
        auto& gate = *static_cast<Gate*>(refCon);
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.entered = true;
        gate.changed.notify_all();
        gate.changed.wait(lock, [&] { return gate.open; });
        const MIDIPacket* packet = &list->packet[0];
        for (UInt32 i = 0; i < list->numPackets; i++) {
            uint32_t number = 0;
            std::memcpy(&number, static_cast<const Byte*>(packet->data) + 1, sizeof number);
            if (number != gate.next++) gate.inOrder = false;
            gate.bytes += packet->length;
            packet = MIDIPacketNext(packet);
        }
        gate.changed.notify_all();
    }
};

TEST(Backlog, FastSenderWaitsForRoomAndLosesNothing) {
    CFStringRef name = CFStringCreateWithCString(nullptr, "backlog", kCFStringEncodingUTF8);
    MIDIClientRef client = 0;
    MIDIEndpointRef source = 0;
    MIDIPortRef port = 0;
    Gate gate;
    ASSERT_EQ(MIDIClientCreate(name, nullptr, nullptr, &client), noErr);
    ASSERT_EQ(MIDISourceCreate(client, name, &source), noErr);
    ASSERT_EQ(MIDIInputPortCreate(client, name, Gate::readProc, &gate, &port), noErr);
    ASSERT_EQ(MIDIPortConnectSource(port, source, nullptr), noErr);
    CFRelease(name);

    // Far more than the backlog a sink may hold.
    const size_t messageSize = 4096;
    const uint32_t messages = static_cast<uint32_t>(8 * midiplatform::kBacklogLimit / messageSize);
    std::atomic<uint32_t> sent{0};
    std::thread sender([&] {
        std::vector<Byte> storage(messageSize + 64);
        auto* list = reinterpret_cast<MIDIPacketList*>(storage.data());
        std::vector<Byte> message(messageSize, 0x11);
        message.front() = 0xF0;
        message.back() = 0xF7;
        for (uint32_t n = 0; n < messages; n++) {
            std::memcpy(&message[1], &n, sizeof n);
            MIDIPacket* packet = MIDIPacketListInit(list);
            MIDIPacketListAdd(list, storage.size(), packet, 0, messageSize, message.data());
            MIDIReceived(source, list);
            sent++;
        }
    });

    // With the delivery thread held in the callback, the sender must come to
    // a stop within the backlog limit (and one list beyond it, plus the
    // batch in the callback's hands), however long we give it.
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.changed.wait(lock, [&] { return gate.entered; });
    }
    const uint32_t bound =
        static_cast<uint32_t>((midiplatform::kBacklogLimit + 2 * midiplatform::kJoinLimit) / messageSize) + 2;
    testsupport::pollUntil([&] { return sent.load() >= messages; }, std::chrono::seconds(3),
                           std::chrono::milliseconds(10));
    EXPECT_LE(sent.load(), bound) << "the sender ran on while nothing was delivered";

    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
        gate.changed.notify_all();
    }
    sender.join();
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate.next >= messages; });
        EXPECT_EQ(gate.next, messages);
        EXPECT_EQ(gate.bytes, size_t{messages} * messageSize);
        EXPECT_TRUE(gate.inOrder);
    }
    EXPECT_EQ(MIDIClientDispose(client), noErr);
}

// A sender waiting for room is let go when the sink goes away.
TEST(Backlog, WaitingSenderIsReleasedWhenTheSinkIsDisposed) {
    CFStringRef name = CFStringCreateWithCString(nullptr, "backlog", kCFStringEncodingUTF8);
    MIDIClientRef client = 0, sending = 0;
    MIDIEndpointRef source = 0;
    MIDIPortRef port = 0;
    Gate gate;
    ASSERT_EQ(MIDIClientCreate(name, nullptr, nullptr, &client), noErr);
    ASSERT_EQ(MIDIClientCreate(name, nullptr, nullptr, &sending), noErr);
    ASSERT_EQ(MIDISourceCreate(sending, name, &source), noErr);
    ASSERT_EQ(MIDIInputPortCreate(client, name, Gate::readProc, &gate, &port), noErr);
    ASSERT_EQ(MIDIPortConnectSource(port, source, nullptr), noErr);
    CFRelease(name);

    std::atomic<bool> done{false};
    std::thread sender([&] {
        std::vector<Byte> storage(4096 + 64);
        auto* list = reinterpret_cast<MIDIPacketList*>(storage.data());
        std::vector<Byte> message(4096, 0x22);
        for (size_t n = 0; n < 8 * midiplatform::kBacklogLimit / 4096; n++) {
            MIDIPacket* packet = MIDIPacketListInit(list);
            MIDIPacketListAdd(list, storage.size(), packet, 0, message.size(), message.data());
            MIDIReceived(source, list);
        }
        done = true;
    });
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.changed.wait(lock, [&] { return gate.entered; });
    }
    // Dispose of the port from another thread while the callback still holds
    // the delivery thread; the dispose waits for the callback, so open the
    // gate once it has begun.
    std::thread disposer([&] { MIDIPortDispose(port); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
        gate.changed.notify_all();
    }
    disposer.join();
    sender.join();
    EXPECT_TRUE(done.load());
    MIDIClientDispose(client);
    MIDIClientDispose(sending);
}

}  // namespace
