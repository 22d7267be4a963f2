// Building packet lists: packets back to back with no alignment gap, a list
// header of 4 bytes and packet headers of 10, and an add that either fits
// whole within the list size or leaves the list as it was. Also the writer
// with which the backends turn what they receive into packet lists.
#include "PacketLists.h"
#include "TestSupport.h"

#include <CoreMIDI/CoreMIDI.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using testsupport::Bytes;
using testsupport::packetsOf;

TEST(PacketList, LayoutIsPacked) {
    EXPECT_EQ(sizeof(MIDITimeStamp), 8u);
    EXPECT_EQ(sizeof(MIDIObjectRef), 4u);
    EXPECT_EQ(sizeof(ItemCount), 4u);
    EXPECT_EQ(sizeof(ByteCount), 4u);
    EXPECT_EQ(offsetof(MIDIPacket, length), 8u);
    EXPECT_EQ(offsetof(MIDIPacket, data), 10u);
}

TEST(PacketList, InitEmptiesTheListAndPointsAtItsFirstPacket) {
    Byte buffer[64];
    std::memset(buffer, 0xAB, sizeof buffer);
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
    MIDIPacket* first = MIDIPacketListInit(list);
    EXPECT_EQ(list->numPackets, 0u);
    EXPECT_EQ(reinterpret_cast<Byte*>(first), buffer + 4);
}

// One packet of n bytes needs a list of exactly n + 14 bytes.
class OnePacket : public ::testing::TestWithParam<size_t> {};

TEST_P(OnePacket, FitsExactlyInDataPlusFourteen) {
    size_t n = GetParam();
    Bytes data(n);
    for (size_t i = 0; i < n; i++) data[i] = static_cast<Byte>(i + 1);
    Bytes buffer(n + 14 + 16, 0xEE);
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());

    MIDIPacket* packet = MIDIPacketListInit(list);
    EXPECT_EQ(
        MIDIPacketListAdd(list, static_cast<ByteCount>(n + 13), packet, 5, static_cast<ByteCount>(n), data.data()),
        nullptr)
        << "one byte short";
    EXPECT_EQ(list->numPackets, 0u) << "a refused add leaves the list as it was";
    EXPECT_EQ(buffer[4], 0xEE);

    MIDIPacket* added =
        MIDIPacketListAdd(list, static_cast<ByteCount>(n + 14), packet, 77, static_cast<ByteCount>(n), data.data());
    ASSERT_EQ(added, packet);
    EXPECT_EQ(list->numPackets, 1u);
    auto packets = packetsOf(list);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].time, 77u);
    EXPECT_EQ(packets[0].data, data);
    EXPECT_EQ(buffer[n + 14], 0xEE) << "nothing written past the list size";
    EXPECT_EQ(reinterpret_cast<Byte*>(MIDIPacketNext(added)), buffer.data() + 14 + n);
}

// 18 and 32,986 are the most the two send buffers of 32 and 33,000 bytes
// hold; 32 and 33,000 the most their message arrays hold.
INSTANTIATE_TEST_SUITE_P(Sizes, OnePacket, ::testing::Values(0, 1, 3, 18, 19, 32, 256, 257, 32986, 33000, 65535));

TEST(PacketList, MorePacketsFollowWithoutAGap) {
    Bytes buffer(4 + 13 + 11 + 16);
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
    MIDIPacket* packet = MIDIPacketListInit(list);
    const Byte three[] = {0x90, 0x3C, 0x64};
    const Byte one[] = {0xF8};
    packet = MIDIPacketListAdd(list, static_cast<ByteCount>(buffer.size()), packet, 1, 3, three);
    ASSERT_NE(packet, nullptr);
    MIDIPacket* second = MIDIPacketListAdd(list, static_cast<ByteCount>(buffer.size()), packet, 2, 1, one);
    ASSERT_NE(second, nullptr);
    // The second packet starts at byte 17: odd, so its time stamp is
    // unaligned.
    EXPECT_EQ(reinterpret_cast<Byte*>(second), buffer.data() + 17);
    EXPECT_EQ(MIDIPacketNext(packet), second);
    EXPECT_EQ(list->numPackets, 2u);

    auto packets = packetsOf(list);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].time, 1u);
    EXPECT_EQ(packets[0].data, (Bytes{0x90, 0x3C, 0x64}));
    EXPECT_EQ(packets[1].time, 2u);
    EXPECT_EQ(packets[1].data, (Bytes{0xF8}));
}

TEST(PacketList, SecondPacketMustFitTooAtTheExactBoundary) {
    const Byte two[] = {1, 2};
    for (size_t listSize : {size_t{4 + 12 + 12 - 1}, size_t{4 + 12 + 12}}) {
        Bytes buffer(64, 0xEE);
        auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
        MIDIPacket* packet = MIDIPacketListInit(list);
        packet = MIDIPacketListAdd(list, static_cast<ByteCount>(listSize), packet, 0, 2, two);
        ASSERT_NE(packet, nullptr);
        MIDIPacket* second = MIDIPacketListAdd(list, static_cast<ByteCount>(listSize), packet, 0, 2, two);
        bool fits = listSize == 28;
        EXPECT_EQ(second != nullptr, fits) << "list size " << listSize;
        EXPECT_EQ(list->numPackets, fits ? 2u : 1u);
        EXPECT_EQ(buffer[28], 0xEE);
    }
}

TEST(PacketList, AddRefusesWhatCannotBeAPacket) {
    Bytes buffer(70000 + 14);
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
    MIDIPacket* packet = MIDIPacketListInit(list);
    Bytes big(65536);
    EXPECT_EQ(MIDIPacketListAdd(list, static_cast<ByteCount>(buffer.size()), packet, 0, 65536, big.data()), nullptr)
        << "a packet's length is 16 bits";
    EXPECT_EQ(MIDIPacketListAdd(list, static_cast<ByteCount>(buffer.size()), packet, 0, 3, nullptr), nullptr);
    EXPECT_EQ(MIDIPacketListAdd(list, static_cast<ByteCount>(buffer.size()), nullptr, 0, 1, big.data()), nullptr);
    EXPECT_EQ(MIDIPacketListAdd(list, 0, packet, 0, 0, big.data()), nullptr);
    EXPECT_EQ(list->numPackets, 0u);
}

TEST(PacketList, NextStepsOverTheData) {
    // MIDIPacketNext is the one way to walk a list; check it against the
    // byte layout over many packets of mixed lengths.
    testsupport::PacketListBuilder builder(4096);
    for (int i = 0; i < 50; i++) ASSERT_TRUE(builder.add(Bytes(static_cast<size_t>(i % 9), static_cast<Byte>(i))));
    const MIDIPacket* packet = &builder.list()->packet[0];
    size_t offset = 4;
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(reinterpret_cast<const Byte*>(packet), builder.raw() + offset);
        UInt16 length;
        std::memcpy(&length, reinterpret_cast<const Byte*>(packet) + 8, sizeof length);
        EXPECT_EQ(length, i % 9);
        offset += 10 + length;
        packet = MIDIPacketNext(packet);
    }
}

// Each message whole, in order, in packets of at most 65,535 bytes; the
// count in the header; the list's own size what its header says.
TEST(PacketListWriter, SplitsLongMessagesAndCountsThePackets) {
    struct Case {
        std::vector<size_t> messages;
        std::vector<size_t> packetLengths;
    };
    const Case cases[] = {
        {{3}, {3}},
        {{0}, {}},
        {{3, 0, 1}, {3, 1}},
        {{65535}, {65535}},
        {{65536}, {65535, 1}},
        {{140000, 2}, {65535, 65535, 8930, 2}},
    };
    Bytes reused;
    for (const Case& c : cases) {
        midiplatform::PacketListWriter writer(reused);
        Bytes all;
        MIDITimeStamp time = 1000;
        for (size_t length : c.messages) {
            Bytes message(length);
            for (size_t i = 0; i < length; i++) message[i] = static_cast<Byte>(i * 7 + length);
            writer.add(time++, message.data(), message.size());
            all.insert(all.end(), message.begin(), message.end());
        }
        const MIDIPacketList* list = writer.finish();
        auto packets = packetsOf(list);
        ASSERT_EQ(packets.size(), c.packetLengths.size()) << c.messages.size() << " messages";
        EXPECT_EQ(writer.packets(), packets.size());
        for (size_t i = 0; i < packets.size(); i++) EXPECT_EQ(packets[i].data.size(), c.packetLengths[i]);
        EXPECT_EQ(testsupport::dataOf(packets), all);
        EXPECT_EQ(midiplatform::packetListSize(list), reused.size());
        // The pieces of a message keep its time stamp.
        if (c.messages.size() == 2 && c.messages[0] == 140000) {
            EXPECT_EQ(packets[2].time, 1000u);
            EXPECT_EQ(packets[3].time, 1001u);
        }
    }
}

}  // namespace
