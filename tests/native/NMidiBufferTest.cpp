// The input queue: first in first out across the wrap of its ring, the
// overflow drop and its warning text, and the takes that never take from an
// empty queue or take an entry other than the one peeked.
#include "NMidiBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const int CAPACITY = 64;

Byte* bufferOf(const std::vector<int>& values) {
    Byte* buffer = new Byte[values.size()];
    for (size_t i = 0; i < values.size(); i++) buffer[i] = static_cast<Byte>(values[i]);
    return buffer;
}

// Captures what the queue writes to standard output.
class CoutCapture {
public:
    CoutCapture() : old_(std::cout.rdbuf(captured_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(old_); }
    std::string text() const { return captured_.str(); }

private:
    std::ostringstream captured_;
    std::streambuf* old_;
};

void fill(NMidiBuffer& queue, int entries, int firstValue = 0) {
    for (int i = 0; i < entries; i++) queue.saveBytes(1, bufferOf({firstValue + i}));
}

void drain(NMidiBuffer& queue) {
    while (Byte* taken = queue.getBytes()) delete[] taken;
}

TEST(Queue, NewQueueIsEmpty) {
    NMidiBuffer queue;
    EXPECT_EQ(queue.getCount(), 0);
    EXPECT_EQ(queue.getBytes(), nullptr);
    EXPECT_EQ(queue.takeBytes(0), nullptr);
    EXPECT_EQ(queue.takeBytes(1), nullptr);
}

TEST(Queue, OneEntryIsTheVeryBufferStored) {
    NMidiBuffer queue;
    Byte* stored = bufferOf({1, 2, 3, 4, 5});
    queue.saveBytes(5, stored);
    EXPECT_EQ(queue.getCount(), 5);
    EXPECT_EQ(queue.getCount(), 5) << "a peek removes nothing";
    Byte* taken = queue.getBytes();
    EXPECT_EQ(taken, stored);
    delete[] taken;
    EXPECT_EQ(queue.getCount(), 0);
    EXPECT_EQ(queue.getBytes(), nullptr);
}

TEST(Queue, CountIsTheOldestEntrysByteCount) {
    NMidiBuffer queue;
    queue.saveBytes(3, bufferOf({1, 2, 3}));
    queue.saveBytes(9, bufferOf({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(queue.getCount(), 3);
    delete[] queue.getBytes();
    EXPECT_EQ(queue.getCount(), 9);
    delete[] queue.getBytes();
    EXPECT_EQ(queue.getCount(), 0);
}

// Every fill level at every position of the ring: the queue holds exactly 64
// entries wherever its indices stand, and hands them out in order.
TEST(Queue, FirstInFirstOutAcrossTheWrapAtEveryOffset) {
    NMidiBuffer queue;
    int next = 0;
    int expected = 0;
    for (int offset = 0; offset < CAPACITY + 3; offset++) {
        // Advance the ring by one slot.
        queue.saveBytes(1, bufferOf({next++ & 0xFF}));
        delete[] queue.getBytes();
        expected++;
        for (int i = 0; i < CAPACITY; i++) queue.saveBytes(1, bufferOf({next++ & 0xFF}));
        CoutCapture capture;
        queue.saveBytes(1, bufferOf({0}));
        ASSERT_NE(capture.text(), "") << "the 65th entry is dropped at offset " << offset;
        next++;
        for (int i = 0; i < CAPACITY; i++) {
            ASSERT_EQ(queue.getCount(), 1);
            Byte* taken = queue.getBytes();
            ASSERT_NE(taken, nullptr);
            EXPECT_EQ(taken[0], static_cast<Byte>(expected & 0xFF)) << "offset " << offset << " entry " << i;
            delete[] taken;
            expected++;
        }
        expected++;  // the dropped one
        ASSERT_EQ(queue.getCount(), 0);
        ASSERT_EQ(queue.getBytes(), nullptr);
    }
}

TEST(Queue, FullQueueDropsTheNewEntryAndKeepsTheWaitingOnes) {
    NMidiBuffer queue;
    Byte* stored[CAPACITY];
    for (int i = 0; i < CAPACITY; i++) {
        stored[i] = bufferOf({i});
        queue.saveBytes(1, stored[i]);
    }
    CoutCapture capture;
    queue.saveBytes(10, bufferOf({0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0x00, 0xF7}));
    EXPECT_EQ(capture.text(),
              "Quorrel MIDI - Warning MIDI input data lost: Byte Count=10 Data= 240 67 16 76 0 0 126...\n");
    for (int i = 0; i < CAPACITY; i++) {
        ASSERT_EQ(queue.getCount(), 1);
        Byte* taken = queue.getBytes();
        EXPECT_EQ(taken, stored[i]);
        delete[] taken;
    }
    EXPECT_EQ(queue.getCount(), 0);
}

struct DropCase {
    const char* what;
    std::vector<int> bytes;
    const char* text;
};

class OverflowText : public ::testing::TestWithParam<DropCase> {};

TEST_P(OverflowText, IsExact) {
    const DropCase& drop = GetParam();
    NMidiBuffer queue;
    fill(queue, CAPACITY);
    CoutCapture capture;
    queue.saveBytes(static_cast<int>(drop.bytes.size()), bufferOf(drop.bytes));
    EXPECT_EQ(capture.text(), drop.text) << drop.what;
    EXPECT_EQ(queue.getCount(), 1) << "the waiting entries are untouched";
    drain(queue);
}

INSTANTIATE_TEST_SUITE_P(
    Drops, OverflowText,
    ::testing::Values(
        DropCase{"no bytes", {}, "Quorrel MIDI - Warning MIDI input data lost: Byte Count=0 Data=\n"},
        DropCase{"one byte", {0x90}, "Quorrel MIDI - Warning MIDI input data lost: Byte Count=1 Data= 144\n"},
        DropCase{"seven bytes: all of them, no ellipsis",
                 {1, 2, 3, 4, 5, 6, 7},
                 "Quorrel MIDI - Warning MIDI input data lost: Byte Count=7 Data= 1 2 3 4 5 6 7\n"},
        DropCase{"eight bytes: seven and an ellipsis",
                 {1, 2, 3, 4, 5, 6, 7, 8},
                 "Quorrel MIDI - Warning MIDI input data lost: Byte Count=8 Data= 1 2 3 4 5 6 7...\n"},
        DropCase{"values above 127 as unsigned numbers",
                 {128, 200, 255, 0x7F},
                 "Quorrel MIDI - Warning MIDI input data lost: Byte Count=4 Data= 128 200 255 127\n"},
        DropCase{"a SysEx message",
                 {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0x00, 0xF7},
                 "Quorrel MIDI - Warning MIDI input data lost: Byte Count=10 Data= 240 67 16 76 0 0 126...\n"}));

TEST(Queue, DropReleasesTheBufferAndCountsOnlyWhatWaits) {
    // Under AddressSanitizer a dropped buffer that was not released shows
    // as a leak, and one released twice as an error.
    NMidiBuffer queue;
    fill(queue, CAPACITY);
    CoutCapture capture;
    for (int i = 0; i < 100; i++) queue.saveBytes(3, bufferOf({1, 2, 3}));
    size_t lines = 0;
    for (char c : capture.text()) lines += c == '\n';
    EXPECT_EQ(lines, 100u);
    drain(queue);
    EXPECT_EQ(queue.getCount(), 0);
}

TEST(Queue, TakeBytesTakesOnlyTheEntryOfThatCount) {
    NMidiBuffer queue;
    Byte* first = bufferOf({1, 2, 3});
    Byte* second = bufferOf({4, 5});
    queue.saveBytes(3, first);
    queue.saveBytes(2, second);

    EXPECT_EQ(queue.takeBytes(2), nullptr) << "the oldest entry holds 3 bytes, not 2";
    EXPECT_EQ(queue.getCount(), 3) << "a refused take leaves the entry first";
    EXPECT_EQ(queue.takeBytes(3), first);
    EXPECT_EQ(queue.takeBytes(3), nullptr);
    EXPECT_EQ(queue.takeBytes(2), second);
    EXPECT_EQ(queue.takeBytes(2), nullptr) << "nothing is taken from an empty queue";
    EXPECT_EQ(queue.getCount(), 0);
    delete[] first;
    delete[] second;

    // The queue still works after the refused takes.
    fill(queue, 2, 7);
    Byte* taken = queue.takeBytes(1);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken[0], 7);
    delete[] taken;
    drain(queue);
}

TEST(Queue, TakesFromAnEmptyQueueLeaveItUsable) {
    NMidiBuffer queue;
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(queue.getBytes(), nullptr);
        EXPECT_EQ(queue.takeBytes(1), nullptr);
    }
    // Had an empty take moved the indices, the queue would hold fewer than
    // 64 entries or hand them out of order.
    fill(queue, CAPACITY);
    CoutCapture capture;
    queue.saveBytes(1, bufferOf({0}));
    EXPECT_NE(capture.text(), "");
    for (int i = 0; i < CAPACITY; i++) {
        Byte* taken = queue.getBytes();
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(taken[0], i);
        delete[] taken;
    }
    EXPECT_EQ(queue.getBytes(), nullptr);
}

// One producer, two consumers that peek and then take by the peeked count,
// as the polling native does: every entry is taken once, whole, in order
// for each consumer. Run under ThreadSanitizer this also checks the locking.
TEST(Queue, TwoConsumersNeverLoseOrCutAnEntry) {
    NMidiBuffer queue;
    const int ENTRIES = 20000;
    std::atomic<int> taken{0};
    std::vector<std::vector<int>> seen(2);

    auto consume = [&](std::vector<int>& mine) {
        while (taken.load() < ENTRIES) {
            int count = queue.getCount();
            if (count < 1) {
                std::this_thread::yield();
                continue;
            }
            Byte* bytes = queue.takeBytes(count);
            if (bytes == nullptr) continue;  // the other consumer was first
            // Entry k holds k % 5 + 2 bytes: its number, then copies of it.
            int k = bytes[0] | bytes[1] << 8;
            EXPECT_EQ(count, k % 5 + 2) << "entry " << k;
            for (int i = 2; i < count; i++) EXPECT_EQ(bytes[i], static_cast<Byte>(k)) << "entry " << k;
            delete[] bytes;
            mine.push_back(k);
            taken.fetch_add(1);
        }
    };
    std::thread a(consume, std::ref(seen[0]));
    std::thread b(consume, std::ref(seen[1]));
    for (int k = 0; k < ENTRIES; k++) {
        // Stay well below 64 waiting entries, so that nothing is dropped.
        while (k - taken.load() > 32) std::this_thread::yield();
        int count = k % 5 + 2;
        Byte* bytes = new Byte[count];
        bytes[0] = static_cast<Byte>(k);
        bytes[1] = static_cast<Byte>(k >> 8);
        for (int i = 2; i < count; i++) bytes[i] = static_cast<Byte>(k);
        queue.saveBytes(count, bytes);
    }
    a.join();
    b.join();

    std::vector<bool> found(ENTRIES, false);
    for (const auto& mine : seen) {
        for (size_t i = 1; i < mine.size(); i++) EXPECT_LT(mine[i - 1], mine[i]) << "each consumer sees them in order";
        for (int k : mine) {
            EXPECT_FALSE(found[k]) << "entry " << k << " taken twice";
            found[k] = true;
        }
    }
    EXPECT_EQ(seen[0].size() + seen[1].size(), static_cast<size_t>(ENTRIES));
    EXPECT_EQ(queue.getCount(), 0);
}

}  // namespace
