// Time stamps: packets carry the host time of their send on the bus, wait
// there until the time they were sent for, and the read callback keeps the
// time of each run of an entry's bytes beside the queue.
#include "LayerClient.h"
#include "NMidiBuffer.h"
#include "TestSupport.h"
#include "XMMidiTransmitter.h"
#include "extension/EntryTimes.h"

#include <CoreMIDI/CoreMIDI.h>
#include <mach/mach_time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

constexpr MIDITimeStamp kMillisecond = 1000000;  // host time counts nanoseconds here

// Every packet that reaches the callback, with its stamp and the host time
// at which it came.
class Arrivals {
public:
    struct Arrival {
        Bytes data;
        MIDITimeStamp stamp;
        MIDITimeStamp came;
    };

    static void readProc(const MIDIPacketList* list, void* refCon, void*) {
        auto* self = static_cast<Arrivals*>(refCon);
        MIDITimeStamp came = mach_absolute_time();
        std::lock_guard<std::mutex> lock(self->mutex_);
        for (const Packet& packet : packetsOf(list)) self->all_.push_back(Arrival{packet.data, packet.time, came});
    }

    std::vector<Arrival> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return all_;
    }

    bool waitFor(size_t count) {
        return waitUntil([&] { return all().size() >= count; });
    }

private:
    std::mutex mutex_;
    std::vector<Arrival> all_;
};

OSStatus sendAt(const Client& client, MIDIEndpointRef destination, const Bytes& data, MIDITimeStamp time) {
    PacketListBuilder list(data.size() + 14);
    EXPECT_TRUE(list.add(data, time));
    return MIDISend(client.out(), destination, list.list());
}

OSStatus sendAt(const Client& client, const Bytes& data, MIDITimeStamp time) {
    return sendAt(client, busDestination(), data, time);
}

TEST(BusTime, APacketWithoutATimeCarriesTheTimeOfItsSend) {
    Arrivals arrivals;
    Client client;
    client.inputPort(Arrivals::readProc, &arrivals, busSource());
    MIDITimeStamp before = mach_absolute_time();
    ASSERT_EQ(sendAt(client, {0x90, 0x3C, 0x64}, 0), noErr);
    MIDITimeStamp after = mach_absolute_time();
    ASSERT_TRUE(arrivals.waitFor(1));
    MIDITimeStamp stamp = arrivals.all()[0].stamp;
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST(BusTime, PacketsWaitForTheirTimeAndComeInOrderOfIt) {
    Arrivals arrivals;
    Client client;
    client.inputPort(Arrivals::readProc, &arrivals, busSource());
    MIDITimeStamp now = mach_absolute_time();
    // Sent in this order; due: the last at once, then the two of one time in
    // the order sent, then the first.
    const MIDITimeStamp late = now + 60 * kMillisecond;
    const MIDITimeStamp soon = now + 30 * kMillisecond;
    ASSERT_EQ(sendAt(client, {0x90, 1, 1}, late), noErr);
    ASSERT_EQ(sendAt(client, {0x90, 2, 1}, soon), noErr);
    ASSERT_EQ(sendAt(client, {0x90, 3, 1}, soon), noErr);
    ASSERT_EQ(sendAt(client, {0x90, 4, 1}, 0), noErr);
    ASSERT_TRUE(arrivals.waitFor(4));
    auto all = arrivals.all();
    ASSERT_EQ(all.size(), 4u);
    const Byte order[] = {4, 2, 3, 1};
    const MIDITimeStamp due[] = {0, soon, soon, late};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(all[i].data[1], order[i]) << "arrival " << i;
        if (due[i] == 0) {
            EXPECT_LT(all[i].came, soon) << "a packet without a time does not wait for those due later";
            continue;
        }
        EXPECT_EQ(all[i].stamp, due[i]) << "arrival " << i;
        EXPECT_GE(all[i].came, due[i]) << "arrival " << i << " came early";
    }
}

TEST(BusTime, ALaterTimeDoesNotHoldUpAListDueSooner) {
    // The delivery thread, asleep until a packet due much later, wakes for
    // one sent after it that is due now.
    Arrivals arrivals;
    Client client;
    client.inputPort(Arrivals::readProc, &arrivals, busSource());
    MIDITimeStamp now = mach_absolute_time();
    ASSERT_EQ(sendAt(client, {0x90, 1, 1}, now + 10000 * kMillisecond), noErr);
    ASSERT_EQ(sendAt(client, {0x90, 2, 1}, now + 20 * kMillisecond), noErr);
    ASSERT_TRUE(arrivals.waitFor(1));
    EXPECT_EQ(arrivals.all()[0].data[1], 2);
}

// ---- beside the queue ----

class EntryTimesTest : public ::testing::Test {
protected:
    static constexpr int kIndex = 57;  // no other test uses it
    void SetUp() override { drain(); }
    void TearDown() override { drain(); }

    static void drain() {
        while (Byte* bytes = midiBuffer[kIndex].getBytes()) delete[] bytes;
    }

    // Takes the oldest entry as nGetMidiData does, times and all.
    static Bytes take() {
        int count = 0;
        if (!midiBuffer[kIndex].getFront(count)) return Bytes();
        Byte* buffer;
        {
            EntryTimesLock times(kIndex);
            buffer = midiBuffer[kIndex].takeBytes(count);
            if (buffer != nullptr) times.taken(buffer);
        }
        Bytes taken(buffer, buffer + count);
        delete[] buffer;
        return taken;
    }

    static std::vector<std::pair<uint32_t, MIDITimeStamp>> stamps() {
        EntryStamp into[8];
        int count = takenStamps(kIndex, 0, into, 8);
        std::vector<std::pair<uint32_t, MIDITimeStamp>> all;
        for (int i = 0; i < count && i < 8; i++) all.emplace_back(into[i].offset, into[i].time);
        return all;
    }
};

TEST_F(EntryTimesTest, EachRunOfAnEntryKeepsTheTimeItCameAt) {
    PacketListBuilder list;
    ASSERT_TRUE(list.add({0x90, 0x3C, 0x64}, 111));
    ASSERT_TRUE(list.add({0x80, 0x3C, 0x00}, 111));
    ASSERT_TRUE(list.add({}, 150));  // no bytes, no run
    ASSERT_TRUE(list.add({0xF8}, 222));
    MyReadProc(list.list(), reinterpret_cast<void*>(static_cast<intptr_t>(kIndex)), nullptr);
    PacketListBuilder second;
    ASSERT_TRUE(second.add({0xFE}, 333));
    MyReadProc(second.list(), reinterpret_cast<void*>(static_cast<intptr_t>(kIndex)), nullptr);

    EXPECT_EQ(take().size(), 7u);
    using Stamps = std::vector<std::pair<uint32_t, MIDITimeStamp>>;
    EXPECT_EQ(stamps(), (Stamps{{0, 111}, {6, 222}}));
    EXPECT_EQ(stamps(), (Stamps{{0, 111}, {6, 222}})) << "they stay until the next take";
    EXPECT_EQ(take(), (Bytes{0xFE}));
    EXPECT_EQ(stamps(), (Stamps{{0, 333}}));
}

TEST_F(EntryTimesTest, APacketWithoutATimeTakesTheTimeOfTheCallback) {
    PacketListBuilder list;
    ASSERT_TRUE(list.add({0x90, 0x3C, 0x64}, 0));
    MIDITimeStamp before = mach_absolute_time();
    MyReadProc(list.list(), reinterpret_cast<void*>(static_cast<intptr_t>(kIndex)), nullptr);
    MIDITimeStamp after = mach_absolute_time();
    take();
    auto all = stamps();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_GE(all[0].second, before);
    EXPECT_LE(all[0].second, after);
}

TEST_F(EntryTimesTest, TheMarkerOfLostInputHasNoTimeAndTheNextEntryKeepsItsOwn) {
    PacketListBuilder list;
    ASSERT_TRUE(list.add({0xF8}, 500));
    void* refCon = reinterpret_cast<void*>(static_cast<intptr_t>(kIndex));
    for (int i = 0; i < 65; i++) MyReadProc(list.list(), refCon, nullptr);  // the last one is lost
    PacketListBuilder after;
    ASSERT_TRUE(after.add({0xFE}, 900));
    for (int i = 0; i < 64; i++) EXPECT_EQ(take(), (Bytes{0xF8}));
    MyReadProc(after.list(), refCon, nullptr);
    EXPECT_EQ(take(), Bytes()) << "the marker";
    EXPECT_TRUE(stamps().empty());
    EXPECT_EQ(take(), (Bytes{0xFE}));
    using Stamps = std::vector<std::pair<uint32_t, MIDITimeStamp>>;
    EXPECT_EQ(stamps(), (Stamps{{0, 900}}));
}

// The read callback may run on two threads at once for one index (a
// backend's thread and the delivery thread; a late callback beside its
// successor's). Every entry taken keeps the times of its own list, and a
// marker of lost input none, however the stores and takes interleave.
TEST_F(EntryTimesTest, TwoCallbacksOfOneIndexAtOnceKeepEachEntrysOwnTimes) {
    constexpr int kLists = 400;
    constexpr MIDITimeStamp kWriterStep = 1000000000;  // the writer's number times this, plus k
    void* refCon = reinterpret_cast<void*>(static_cast<intptr_t>(kIndex));
    std::atomic<int> writing{2};
    auto writer = [&](Byte number) {
        for (int k = 0; k < kLists; k++) {
            PacketListBuilder list;
            EXPECT_TRUE(list.add({0x90, static_cast<Byte>(k & 0x7F), number}, number * kWriterStep + k));
            MyReadProc(list.list(), refCon, nullptr);
            if (k % 16 == 15) std::this_thread::yield();
        }
        writing--;
    };
    std::thread first(writer, Byte{1});
    std::thread second(writer, Byte{2});
    int entries = 0;
    int mismatches = 0;
    while (writing.load() > 0 || midiBuffer[kIndex].getWaiting() > 0) {
        if (midiBuffer[kIndex].getWaiting() == 0) {
            std::this_thread::yield();
            continue;
        }
        Bytes entry = take();
        auto times = stamps();
        if (entry.empty()) {
            mismatches += times.empty() ? 0 : 1;
            continue;
        }
        entries++;
        bool own = entry.size() == 3 && times.size() == 1 && times[0].first == 0 &&
                   times[0].second / kWriterStep == entry[2] && times[0].second % kWriterStep % 128 == entry[1];
        mismatches += own ? 0 : 1;
    }
    first.join();
    second.join();
    // A loss at the very end leaves its mark for the next list: one more
    // takes it, and TearDown drains both.
    PacketListBuilder last;
    ASSERT_TRUE(last.add({0xFE}, 1));
    MyReadProc(last.list(), refCon, nullptr);
    EXPECT_GT(entries, 0);
    EXPECT_EQ(mismatches, 0) << "entries taken with times not their own";
}

// The library's own callback on an input port of the bus: a packet for now
// may go into the queue on the sender's thread, during the send, but a
// packet for later waits in the layer until its time.
TEST_F(EntryTimesTest, ALaterPacketFromTheBusReachesTheQueueAtItsTimeNotDuringTheSend) {
    Client client;
    client.inputPort(MyReadProc, reinterpret_cast<void*>(static_cast<intptr_t>(kIndex)), busSource());
    const MIDITimeStamp due = mach_absolute_time() + 200 * kMillisecond;
    ASSERT_EQ(sendAt(client, {0x90, 1, 1}, due), noErr);
    EXPECT_EQ(midiBuffer[kIndex].getWaiting(), 0) << "stored during the send, ahead of its time";
    ASSERT_TRUE(waitUntil([] { return midiBuffer[kIndex].getWaiting() > 0; }));
    EXPECT_GE(mach_absolute_time(), due);
    EXPECT_EQ(take(), (Bytes{0x90, 1, 1}));
    using Stamps = std::vector<std::pair<uint32_t, MIDITimeStamp>>;
    EXPECT_EQ(stamps(), (Stamps{{0, due}}));
}

// A virtual destination's packet for later reaches the queue only in the
// generation its callback was made for: one that comes due after the queue
// passed to its next user stores nothing and leaves no times.
TEST_F(EntryTimesTest, AVirtualDestinationsLaterPacketMeetsTheQueuesGenerationAtItsTime) {
    Client client;
    CFText name("timed destination");
    MIDIEndpointRef first = 0;
    void* firstRefCon = virtualDestinationRefCon(kIndex, midiBuffer[kIndex].getGeneration());
    ASSERT_EQ(MIDIDestinationCreate(client.ref(), name.get(), VirtualDestinationReadProc, firstRefCon, &first), noErr);
    using Stamps = std::vector<std::pair<uint32_t, MIDITimeStamp>>;

    const MIDITimeStamp due = mach_absolute_time() + 50 * kMillisecond;
    ASSERT_EQ(sendAt(client, first, {0x90, 1, 1}, due), noErr);
    ASSERT_TRUE(waitUntil([] { return midiBuffer[kIndex].getWaiting() > 0; }));
    EXPECT_EQ(take(), (Bytes{0x90, 1, 1}));
    EXPECT_EQ(stamps(), (Stamps{{0, due}})) << "a guarded store keeps the times as well";

    const MIDITimeStamp stale = mach_absolute_time() + 50 * kMillisecond;
    ASSERT_EQ(sendAt(client, first, {0x90, 2, 1}, stale), noErr);
    // The queue's next user, in the next generation, gets a packet due after
    // the stale one.
    unsigned next = midiBuffer[kIndex].nextGeneration();
    MIDIEndpointRef second = 0;
    ASSERT_EQ(MIDIDestinationCreate(client.ref(), name.get(), VirtualDestinationReadProc,
                                    virtualDestinationRefCon(kIndex, next), &second),
              noErr);
    const MIDITimeStamp fresh = stale + 50 * kMillisecond;
    ASSERT_EQ(sendAt(client, second, {0x90, 3, 1}, fresh), noErr);
    ASSERT_TRUE(waitUntil([] { return midiBuffer[kIndex].getWaiting() > 0; }));
    EXPECT_EQ(take(), (Bytes{0x90, 3, 1}));
    EXPECT_EQ(stamps(), (Stamps{{0, fresh}}));
    EXPECT_EQ(midiBuffer[kIndex].getWaiting(), 0) << "the stale packet reached the queue";
    MIDIEndpointDispose(second);
    MIDIEndpointDispose(first);
}

}  // namespace
