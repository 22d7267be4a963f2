// The read callback: every packet list becomes one entry of its data bytes
// in the queue of the port index that arrives as the refCon.
#include "NMidiBuffer.h"
#include "QueueEntries.h"
#include "TestSupport.h"
#include "XMMidiTransmitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using testsupport::Bytes;
using testsupport::PacketListBuilder;
using testsupport::refConOf;
using testsupport::take;

int waitingEntries(int index) {
    // Counted by draining into a side list and putting the entries back.
    std::vector<Bytes> entries;
    while (midiBuffer[index].getCount() > 0) entries.push_back(take(index));
    for (const Bytes& entry : entries) {
        Byte* copy = new Byte[entry.size()];
        std::copy(entry.begin(), entry.end(), copy);
        midiBuffer[index].saveBytes(static_cast<int>(entry.size()), copy);
    }
    return static_cast<int>(entries.size());
}

class Delivery : public ::testing::Test {
protected:
    void SetUp() override { drainAll(); }
    void TearDown() override { drainAll(); }

    static void drainAll() {
        for (int i = 0; i < PORT_INDEX_COUNT; i++)
            while (Byte* bytes = midiBuffer[i].getBytes()) delete[] bytes;
    }

    static bool allEmpty() {
        for (int i = 0; i < PORT_INDEX_COUNT; i++)
            if (midiBuffer[i].getCount() != 0) return false;
        return true;
    }
};

TEST_F(Delivery, TwoPacketsBecomeOneEntryInTheirOrder) {
    PacketListBuilder list;
    ASSERT_TRUE(list.add({0x90, 0x3C, 0x64}, 111));
    ASSERT_TRUE(list.add({0x80, 0x3C, 0x00}, 222));
    MyReadProc(list.list(), refConOf(3), nullptr);

    EXPECT_EQ(midiBuffer[3].getCount(), 6);
    EXPECT_EQ(take(3), (Bytes{144, 60, 100, 128, 60, 0}));
    EXPECT_EQ(midiBuffer[3].getCount(), 0);
    EXPECT_TRUE(allEmpty()) << "only the refCon's queue is touched";
}

TEST_F(Delivery, ZeroLengthPacketsAddNothingAndDisturbNothing) {
    PacketListBuilder list;
    ASSERT_TRUE(list.add({}));
    ASSERT_TRUE(list.add({0xF0, 0x7E}));
    ASSERT_TRUE(list.add({}));
    ASSERT_TRUE(list.add({}));
    ASSERT_TRUE(list.add({0x7F, 0xF7}));
    ASSERT_TRUE(list.add({}));
    MyReadProc(list.list(), refConOf(0), nullptr);
    EXPECT_EQ(take(0), (Bytes{0xF0, 0x7E, 0x7F, 0xF7}));
}

// A list without data bytes would make an entry of 0 bytes, which looks like
// an empty queue and would hide every entry behind it.
TEST_F(Delivery, AListWithoutDataBytesStoresNothing) {
    PacketListBuilder empty;
    PacketListBuilder zeroPackets;
    ASSERT_TRUE(zeroPackets.add({}));
    ASSERT_TRUE(zeroPackets.add({}));
    MyReadProc(empty.list(), refConOf(5), nullptr);
    MyReadProc(zeroPackets.list(), refConOf(5), nullptr);
    EXPECT_EQ(waitingEntries(5), 0);

    PacketListBuilder note;
    ASSERT_TRUE(note.add({0x90, 1, 2}));
    MyReadProc(note.list(), refConOf(5), nullptr);
    MyReadProc(zeroPackets.list(), refConOf(5), nullptr);
    MyReadProc(note.list(), refConOf(5), nullptr);
    EXPECT_EQ(take(5), (Bytes{0x90, 1, 2}));
    EXPECT_EQ(take(5), (Bytes{0x90, 1, 2}));
    EXPECT_EQ(midiBuffer[5].getCount(), 0);
}

TEST_F(Delivery, ListsBecomeOneEntryEachInArrivalOrder) {
    for (int k = 0; k < 40; k++) {
        PacketListBuilder list;
        ASSERT_TRUE(list.add(Bytes(static_cast<size_t>(k % 7 + 1), static_cast<Byte>(k))));
        MyReadProc(list.list(), refConOf(63), nullptr);
    }
    for (int k = 0; k < 40; k++) EXPECT_EQ(take(63), Bytes(static_cast<size_t>(k % 7 + 1), static_cast<Byte>(k)));
    EXPECT_EQ(midiBuffer[63].getCount(), 0);
}

TEST_F(Delivery, RefConOutsideTheTableDropsTheList) {
    PacketListBuilder list;
    ASSERT_TRUE(list.add({0x90, 0x3C, 0x64}));
    for (intptr_t index : {intptr_t{64}, intptr_t{65}, intptr_t{-1}, intptr_t{1000000}, INTPTR_MIN, INTPTR_MAX}) {
        MyReadProc(list.list(), refConOf(index), nullptr);
        EXPECT_TRUE(allEmpty()) << "refCon " << index;
    }
}

TEST_F(Delivery, FullQueueDropsWithTheWarning) {
    PacketListBuilder list;
    ASSERT_TRUE(list.add({0xB0, 7, 100}));
    for (int i = 0; i < 64; i++) MyReadProc(list.list(), refConOf(9), nullptr);

    PacketListBuilder sysex;
    ASSERT_TRUE(sysex.add({0xF0, 0x43, 0x10, 0x4C}));
    ASSERT_TRUE(sysex.add({0x00, 0x00, 0x7E, 0x00, 0x00, 0xF7}));
    std::ostringstream captured;
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    MyReadProc(sysex.list(), refConOf(9), nullptr);
    std::cout.rdbuf(old);

    EXPECT_EQ(captured.str(),
              "Quorrel MIDI - Warning MIDI input data lost: Byte Count=10 Data= 240 67 16 76 0 0 126...\n");
    EXPECT_EQ(waitingEntries(9), 64);
    for (int i = 0; i < 64; i++) EXPECT_EQ(take(9), (Bytes{0xB0, 7, 100}));
}

// A gap in the stream must be visible to the consumer: the first list that
// finds room after a drop comes after an entry of no bytes, and only that one.
TEST_F(Delivery, FirstListAfterALossFollowsAnEmptyMarker) {
    const int index = 21;
    PacketListBuilder note;
    ASSERT_TRUE(note.add({0x90, 60, 100}));
    for (int i = 0; i < 64; i++) MyReadProc(note.list(), refConOf(index), nullptr);
    std::ostringstream captured;
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    MyReadProc(note.list(), refConOf(index), nullptr);
    MyReadProc(note.list(), refConOf(index), nullptr);
    std::cout.rdbuf(old);
    for (int i = 0; i < 64; i++) ASSERT_EQ(take(index), (Bytes{0x90, 60, 100}));

    PacketListBuilder after;
    ASSERT_TRUE(after.add({0xB0, 7, 1}));
    MyReadProc(after.list(), refConOf(index), nullptr);
    MyReadProc(after.list(), refConOf(index), nullptr);
    int count = -1;
    ASSERT_TRUE(midiBuffer[index].getFront(count));
    EXPECT_EQ(count, 0);
    Byte* marker = midiBuffer[index].takeBytes(0);
    ASSERT_NE(marker, nullptr);
    delete[] marker;
    EXPECT_EQ(take(index), (Bytes{0xB0, 7, 1}));
    EXPECT_EQ(take(index), (Bytes{0xB0, 7, 1}));
    EXPECT_FALSE(midiBuffer[index].getFront(count));
}

TEST_F(Delivery, HugeListBecomesOneWholeEntry) {
    const size_t PACKETS = 1000;
    const size_t PACKET_BYTES = 1000;
    PacketListBuilder list(kMIDIPacketListHeaderSize + PACKETS * (kMIDIPacketHeaderSize + PACKET_BYTES));
    Bytes expected;
    for (size_t p = 0; p < PACKETS; p++) {
        Bytes data(PACKET_BYTES);
        for (size_t i = 0; i < PACKET_BYTES; i++) data[i] = static_cast<Byte>(p * 31 + i);
        ASSERT_TRUE(list.add(data));
        expected.insert(expected.end(), data.begin(), data.end());
    }
    MyReadProc(list.list(), refConOf(17), nullptr);
    ASSERT_EQ(midiBuffer[17].getCount(), static_cast<int>(PACKETS * PACKET_BYTES));
    EXPECT_EQ(take(17), expected);
}

TEST_F(Delivery, LongestPacketsSurviveWhole) {
    // A packet length is 16 bits: 65,535 bytes is the most one can hold.
    PacketListBuilder list(2 * (kMIDIPacketHeaderSize + 65535) + kMIDIPacketListHeaderSize);
    Bytes first(65535, 0x11);
    Bytes second(65535, 0x22);
    ASSERT_TRUE(list.add(first));
    ASSERT_TRUE(list.add(second));
    MyReadProc(list.list(), refConOf(2), nullptr);
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(take(2), expected);
}

// When the entry's buffer cannot be had, the list is dropped, the gap is
// marked before the next list, and the queue stays usable. The child process limits its address space so that
// the allocation of a large entry fails; sanitizers reserve too much address
// space of their own for such a limit.
[[noreturn]] void deliverWithoutMemory() {
    const size_t PACKETS = 1024;
    const size_t PACKET_BYTES = 65535;  // 64 MiB of data in all
    PacketListBuilder huge(kMIDIPacketListHeaderSize + PACKETS * (kMIDIPacketHeaderSize + PACKET_BYTES));
    for (size_t p = 0; p < PACKETS; p++) huge.add(Bytes(PACKET_BYTES, 0x55));
    PacketListBuilder note;
    note.add({0x90, 1, 2});

    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16u << 20);
    rlimit addressSpace{limit, limit};
    if (setrlimit(RLIMIT_AS, &addressSpace) != 0) std::_Exit(2);

    MyReadProc(huge.list(), refConOf(4), nullptr);
    if (midiBuffer[4].getCount() != 0) std::_Exit(3);
    MyReadProc(note.list(), refConOf(4), nullptr);
    // The lost list is marked: an entry of no bytes comes first, then the note.
    int count = -1;
    if (!midiBuffer[4].getFront(count) || count != 0) std::_Exit(4);
    delete[] midiBuffer[4].getBytes();
    if (midiBuffer[4].getCount() != 3) std::_Exit(5);
    std::_Exit(0);
}

TEST(DeliveryDeathTest, ListIsDroppedWhenItsEntryCannotBeAllocated) {
    if (VELKOR_SANITIZED) GTEST_SKIP() << "an address space limit breaks the sanitizers' own reservations";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(deliverWithoutMemory(), ::testing::ExitedWithCode(0), "");
}

// The delivery thread stores while a Java thread polls; under
// ThreadSanitizer this checks that the two meet only inside the queue's
// region.
TEST_F(Delivery, ProducerAndPollerRunConcurrently) {
    const int LISTS = 5000;
    std::atomic<int> polled{0};
    std::thread poller([&] {
        int expected = 0;
        while (expected < LISTS) {
            Bytes entry = take(11);
            if (entry.empty()) {
                std::this_thread::yield();
                continue;
            }
            EXPECT_EQ(entry.size(), 3u);
            if (entry.size() == 3) {
                EXPECT_EQ(entry[1] | entry[2] << 7, expected & 0x3FFF);
            }
            expected++;
            polled.store(expected);
        }
    });
    for (int k = 0; k < LISTS; k++) {
        while (k - polled.load() > 32) std::this_thread::yield();
        PacketListBuilder list;
        ASSERT_TRUE(list.add({0x90, static_cast<Byte>(k & 0x7F), static_cast<Byte>((k >> 7) & 0x7F)}));
        MyReadProc(list.list(), refConOf(11), nullptr);
    }
    poller.join();
    EXPECT_EQ(midiBuffer[11].getCount(), 0);
}

}  // namespace
