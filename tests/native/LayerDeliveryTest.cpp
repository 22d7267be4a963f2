// The CoreMIDI layer's delivery: copying, fan-out, order, and the pacing and
// joining of bursts.
#include "Layer.h"
#include "LayerClient.h"
#include "NMidiBuffer.h"
#include "TestSupport.h"
#include "XMMidiTransmitter.h"

#include <CoreMIDI/CoreMIDI.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

namespace {

using namespace testsupport;
using midiplatform::kJoinLimit;
using midiplatform::kPacingInterval;

// Holds the delivery thread inside a read callback of its own, so that
// lists sent meanwhile wait and are joined exactly as the layer's rules
// say, whatever the speed of the machine.
class DeliveryHold {
public:
    DeliveryHold() : client_("hold") {
        CFText name("hold destination");
        EXPECT_EQ(MIDIDestinationCreate(client_.ref(), name.get(), readProc, this, &destination_), noErr);
        client_.send(destination_, {0xFE});
        EXPECT_TRUE(waitUntil([&] { return held_.load(); })) << "the delivery thread never came";
    }
    ~DeliveryHold() { release(); }

    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    static void readProc(const MIDIPacketList*, void* refCon, void*) {
        auto* self = static_cast<DeliveryHold*>(refCon);
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->held_ = true;
        self->changed_.wait(lock, [&] { return self->released_; });
    }

    Client client_;
    MIDIEndpointRef destination_ = 0;
    std::atomic<bool> held_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

// ---- delivery ----

TEST(LayerDelivery, BusBringsBackWhatWasSent) {
    Collector collector;  // outlives the client whose callbacks feed it
    Client client;
    client.listenToBus(collector);
    ASSERT_EQ(client.send(busDestination(), {0x90, 0x3C, 0x64}), noErr);
    ASSERT_TRUE(collector.waitForBytes(3));
    EXPECT_EQ(collector.allData(), (Bytes{0x90, 0x3C, 0x64}));
}

TEST(LayerDelivery, AnEmptyListSendsNothing) {
    Collector collector;  // outlives the client whose callbacks feed it
    Client client;
    client.listenToBus(collector);
    PacketListBuilder empty;
    EXPECT_EQ(MIDISend(client.out(), busDestination(), empty.list()), noErr);
    ASSERT_EQ(client.send(busDestination(), {0xF8}), noErr);
    ASSERT_TRUE(collector.waitForBytes(1));
    auto deliveries = collector.deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].packets.size(), 1u);
}

TEST(LayerDelivery, SendCopiesTheListBeforeItReturns) {
    Collector collector;  // outlives the client whose callbacks feed it
    Client client;
    client.listenToBus(collector);
    Bytes expected;
    {
        DeliveryHold hold;  // nothing is delivered before the list is gone
        for (int k = 0; k < 10; k++) {
            auto* list = new PacketListBuilder(64);
            Bytes data = numbered(k, 5);
            ASSERT_TRUE(list->add(data));
            expected.insert(expected.end(), data.begin(), data.end());
            ASSERT_EQ(MIDISend(client.out(), busDestination(), list->list()), noErr);
            std::memset(list->raw(), 0xFF, 64);
            delete list;  // a list kept past the return would be read after this
        }
    }
    ASSERT_TRUE(collector.waitForBytes(expected.size()));
    EXPECT_EQ(collector.allData(), expected);
}

TEST(LayerDelivery, FansOutToEveryConnectedPort) {
    Collector a, b, c;
    Client first("first"), second("second");
    first.listenToBus(a);
    first.listenToBus(b);
    second.listenToBus(c);
    Bytes expected;
    for (int k = 0; k < 50; k++) {
        Bytes data = numbered(k, 3);
        expected.insert(expected.end(), data.begin(), data.end());
        ASSERT_EQ(first.send(busDestination(), data), noErr);
    }
    for (Collector* collector : {&a, &b, &c}) {
        ASSERT_TRUE(collector->waitForBytes(expected.size()));
        EXPECT_EQ(collector->allData(), expected);
    }
}

TEST(LayerDelivery, ConnectingTwiceDeliversOnce) {
    Collector collector;  // outlives the client whose callbacks feed it
    Client client;
    MIDIPortRef in = client.listenToBus(collector);
    EXPECT_EQ(MIDIPortConnectSource(in, busSource(), nullptr), noErr);
    ASSERT_EQ(client.send(busDestination(), {0xF8}), noErr);
    ASSERT_EQ(client.send(busDestination(), {0xFA}), noErr);
    ASSERT_TRUE(collector.waitForBytes(2));
    EXPECT_EQ(collector.allData(), (Bytes{0xF8, 0xFA}));
    EXPECT_EQ(MIDIPortDisconnectSource(in, busSource()), noErr);
    EXPECT_NE(MIDIPortDisconnectSource(in, busSource()), noErr);
}

TEST(LayerDelivery, OrderIsKeptFromSeveralSendersEach) {
    Collector collector;
    Client one("one"), two("two");
    one.listenToBus(collector);
    const int LISTS = 1000;
    auto sender = [&](Client& client, Byte tag) {
        for (int k = 0; k < LISTS; k++)
            client.send(busDestination(), {tag, static_cast<Byte>(k & 0x7F), static_cast<Byte>(k >> 7)});
    };
    std::thread a(sender, std::ref(one), Byte{0x90});
    std::thread b(sender, std::ref(two), Byte{0x80});
    a.join();
    b.join();
    ASSERT_TRUE(collector.waitForBytes(2 * 3 * LISTS));
    int next[2] = {0, 0};
    for (const Delivery& delivery : collector.deliveries()) {
        for (const Packet& packet : delivery.packets) {
            ASSERT_EQ(packet.data.size(), 3u);
            int& expected = next[packet.data[0] == 0x90 ? 0 : 1];
            EXPECT_EQ(packet.data[1] | packet.data[2] << 7, expected);
            expected++;
        }
    }
    EXPECT_EQ(next[0], LISTS);
    EXPECT_EQ(next[1], LISTS);
}

// Takes the entries of a port index's queue once the sends are done, until
// `size` bytes have come or the patience runs out. Each port has its own
// pacing, so only the queue itself says when its last entry is in.
std::pair<Bytes, int> takeQueued(int portIndex, size_t size) {
    Bytes received;
    int entries = 0;
    waitUntil([&] {
        while (int count = midiBuffer[portIndex].getCount()) {
            Byte* bytes = midiBuffer[portIndex].takeBytes(count);
            if (bytes == nullptr) break;
            received.insert(received.end(), bytes, bytes + count);
            delete[] bytes;
            entries++;
        }
        return received.size() >= size;
    });
    return {received, entries};
}

// `sends` numbered 3-byte messages, one list each, and all their bytes in order.
std::pair<std::vector<PacketListBuilder>, Bytes> numberedBurst(int sends) {
    std::vector<PacketListBuilder> lists;
    Bytes expected;
    for (int k = 0; k < sends; k++) {
        Bytes data = numbered(k, 3);
        expected.insert(expected.end(), data.begin(), data.end());
        lists.emplace_back(32);
        EXPECT_TRUE(lists.back().add(data));
    }
    return {std::move(lists), expected};
}

// A sequencer's burst: 1,000 sends back to back. Deliveries to a port come
// at most once per pacing interval, so the burst arrives in few lists,
// whole and in order, whatever the machine's speed.
TEST(Pacing, DeliveriesOfABurstAreFewWholeAndInOrder) {
    const int SENDS = 1000;
    auto [lists, expected] = numberedBurst(SENDS);
    Collector collector;
    Client client;
    client.listenToBus(collector);
    MIDIEndpointRef destination = busDestination();

    auto started = std::chrono::steady_clock::now();
    for (auto& list : lists) MIDISend(client.out(), destination, list.list());
    auto lasted = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

    ASSERT_TRUE(collector.waitForBytes(expected.size()));
    size_t deliveries = collector.deliveryCount();
    std::printf("burst of %d sends took %lld us, delivered in %zu lists\n", SENDS,
                static_cast<long long>(lasted.count()), deliveries);
    EXPECT_EQ(collector.allData(), expected);
    // At most one delivery per interval while the burst lasts, one for what
    // waited at its end, and one for a start between two ticks.
    EXPECT_LE(deliveries, static_cast<size_t>(lasted / kPacingInterval) + 2);
}

// The same burst into the library's queue with nobody polling: the 64
// entries hold it all. This needs a burst of at most two milliseconds or so,
// which a sanitizer's instrumentation makes many times slower.
TEST(Pacing, ABurstFitsTheQueueWithNobodyPolling) {
    if (VELKOR_SANITIZED) GTEST_SKIP() << "instrumented sends are too slow to make a burst";
    const int PORT_INDEX = 40;
    while (Byte* stale = midiBuffer[PORT_INDEX].getBytes()) delete[] stale;
    const int SENDS = 1000;
    auto [lists, expected] = numberedBurst(SENDS);
    Client client;
    client.inputPort(MyReadProc, reinterpret_cast<void*>(intptr_t{PORT_INDEX}), busSource());
    MIDIEndpointRef destination = busDestination();

    auto started = std::chrono::steady_clock::now();
    for (auto& list : lists) MIDISend(client.out(), destination, list.list());
    auto lasted = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    auto [received, entries] = takeQueued(PORT_INDEX, expected.size());
    std::printf("burst of %d sends took %lld us, arrived in %d queue entries\n", SENDS,
                static_cast<long long>(lasted.count()), entries);
    EXPECT_EQ(received, expected) << "whole and in order";
    EXPECT_LT(entries, 64);
}

// A stream that outpaces the pacing for a long while: the interval
// stretches, so 10 ms of it still fit the 64 entries with nobody polling
// (at a fixed 32 µs they would need about 310).
TEST(Pacing, AStreamLongerThanTheQueueAtTheShortestIntervalStillFitsIt) {
    if (VELKOR_SANITIZED) GTEST_SKIP() << "instrumented sends are too slow to make a dense stream";
    const int PORT_INDEX = 41;
    while (Byte* stale = midiBuffer[PORT_INDEX].getBytes()) delete[] stale;
    Client client;
    client.inputPort(MyReadProc, reinterpret_cast<void*>(intptr_t{PORT_INDEX}), busSource());
    MIDIEndpointRef destination = busDestination();

    // One message every 10 µs, so that the delivery thread is never kept
    // from the lock and a fixed interval would make an entry every 32 µs.
    Bytes expected;
    auto started = std::chrono::steady_clock::now();
    auto next = started;
    for (int k = 0; next - started < std::chrono::milliseconds(10); k++) {
        Bytes data = numbered(k, 3);
        expected.insert(expected.end(), data.begin(), data.end());
        ASSERT_EQ(client.send(destination, data), noErr);
        next += std::chrono::microseconds(10);
        while (std::chrono::steady_clock::now() < next) {
        }
    }
    auto [received, entries] = takeQueued(PORT_INDEX, expected.size());
    std::printf("%zu sends over 10 ms arrived in %d queue entries\n", expected.size() / 3, entries);
    EXPECT_EQ(received, expected) << "whole and in order, nothing dropped";
    EXPECT_LT(entries, 64);
}

TEST(Pacing, AListAfterAQuietSpellIsDeliveredWithoutWaitingForMore) {
    Collector collector;  // outlives the client whose callbacks feed it
    Client client;
    client.listenToBus(collector);
    for (int k = 0; k < 5; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(client.send(busDestination(), numbered(k, 3)), noErr);
        // Nothing else is sent until it has arrived: a layer that held it back
        // to join it with later input would never deliver it.
        ASSERT_TRUE(collector.waitForBytes(3 * (k + 1)));
        std::printf("delivered after %lld us\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent)
                            .count()));
    }
    auto deliveries = collector.deliveries();
    ASSERT_EQ(deliveries.size(), 5u);
    for (int k = 0; k < 5; k++) EXPECT_EQ(deliveries[k].data(), numbered(k, 3));
}

TEST(Pacing, WaitingListsAreJoinedUpToTheLimitPacketsInOrder) {
    Collector collector;  // outlives the client whose callbacks feed it
    Client client;
    client.listenToBus(collector);
    const int LISTS = 200;
    const size_t LIST_DATA = 1000;
    Bytes expected;
    {
        DeliveryHold hold;
        for (int k = 0; k < LISTS; k++) {
            Bytes data = numbered(k, LIST_DATA);
            expected.insert(expected.end(), data.begin(), data.end());
            ASSERT_EQ(client.send(busDestination(), data), noErr);
        }
    }
    ASSERT_TRUE(collector.waitForBytes(expected.size()));
    auto deliveries = collector.deliveries();
    const size_t packetBytes = kMIDIPacketHeaderSize + LIST_DATA;
    size_t packets = 0;
    for (size_t i = 0; i < deliveries.size(); i++) {
        EXPECT_LE(deliveries[i].listSize, kJoinLimit);
        if (i + 1 < deliveries.size()) {
            EXPECT_GT(deliveries[i].listSize + packetBytes, kJoinLimit) << "delivery " << i << " had room for more";
        }
        packets += deliveries[i].packets.size();
    }
    EXPECT_GT(deliveries.size(), 1u);
    EXPECT_LT(deliveries.size(), static_cast<size_t>(LISTS));
    EXPECT_EQ(packets, static_cast<size_t>(LISTS)) << "packets keep their boundaries";
    EXPECT_EQ(collector.allData(), expected);
}

TEST(Pacing, AListLargerThanTheLimitGoesAlone) {
    Collector collector;  // outlives the client whose callbacks feed it
    Client client;
    client.listenToBus(collector);
    Bytes small1 = numbered(1, 3), small2 = numbered(2, 3);
    Bytes huge1(60000, 0x11), huge2(60000, 0x22);
    PacketListBuilder big(2 * (kMIDIPacketHeaderSize + 60000) + kMIDIPacketListHeaderSize);
    ASSERT_TRUE(big.add(huge1));
    ASSERT_TRUE(big.add(huge2));
    {
        DeliveryHold hold;
        ASSERT_EQ(client.send(busDestination(), small1), noErr);
        ASSERT_EQ(MIDISend(client.out(), busDestination(), big.list()), noErr);
        ASSERT_EQ(client.send(busDestination(), small2), noErr);
    }
    ASSERT_TRUE(collector.waitForBytes(3 + 120000 + 3));
    auto deliveries = collector.deliveries();
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0].data(), small1);
    ASSERT_EQ(deliveries[1].packets.size(), 2u);
    EXPECT_EQ(deliveries[1].packets[0].data, huge1);
    EXPECT_EQ(deliveries[1].packets[1].data, huge2);
    EXPECT_EQ(deliveries[2].data(), small2);
}

}  // namespace
