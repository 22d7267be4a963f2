// The input queue: order, wrap-around, overflow and its warning text.
#include "NMidiBuffer.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace {

Byte* bufferOf(std::initializer_list<int> values) {
    Byte* buffer = new Byte[values.size()];
    int i = 0;
    for (int v : values) buffer[i++] = static_cast<Byte>(v);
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

TEST(Queue, NewQueueIsEmpty) {
    NMidiBuffer queue;
    EXPECT_EQ(queue.getCount(), 0);
    EXPECT_EQ(queue.getBytes(), nullptr);
}

TEST(Queue, FullQueueDropsWithWarning) {
    NMidiBuffer queue;
    Byte* stored[64];
    for (int i = 0; i < 64; i++) {
        stored[i] = bufferOf({i});
        queue.saveBytes(1, stored[i]);
    }
    CoutCapture capture;
    queue.saveBytes(10, bufferOf({0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0x00, 0xF7}));
    EXPECT_EQ(capture.text(),
              "Quorrel MIDI - Warning MIDI input data lost: Byte Count=10 Data= 240 67 16 76 0 0 126...\n");
    for (int i = 0; i < 64; i++) {
        ASSERT_EQ(queue.getCount(), 1);
        Byte* taken = queue.getBytes();
        EXPECT_EQ(taken, stored[i]);
        delete[] taken;
    }
    EXPECT_EQ(queue.getCount(), 0);
}

}  // namespace
