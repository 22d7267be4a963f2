// The read callback's flattening of packet lists into the input queues.
//
// Each input is a script: store a packet list through MyReadProc under some
// port index (some outside 0..63), or take from a queue the way the polling
// natives do. A model of 64 bounded FIFOs says what every take must return
// and which stores the queue must drop; every drop must appear as one
// overflow warning with its byte count. All queues are drained at the end of
// each input, so inputs do not leak into each other (but for a marker of
// lost input still due, which the model carries over too).
#include "FuzzPackets.h"
#include "NMidiBuffer.h"
#include "XMMidiTransmitter.h"

#include <CoreMIDI/CoreMIDI.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kQueueSlots = 64;
constexpr int kIndexRange = PORT_INDEX_COUNT + 8;  // a few beyond the table

void fail(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

struct Model {
    std::deque<std::vector<Byte>> queues[PORT_INDEX_COUNT];
    std::vector<size_t> droppedCounts;  // in the order of the drops
};

// Per index: a list was dropped and its marker (an entry of no bytes in
// front of the next list that finds room) is still due. The read callback
// keeps this from one input to the next, and so does the model.
bool markerDue[PORT_INDEX_COUNT];

std::vector<Byte> flatten(const std::vector<fuzzpackets::Packet>& packets) {
    std::vector<Byte> bytes;
    for (const auto& p : packets) bytes.insert(bytes.end(), p.data.begin(), p.data.end());
    return bytes;
}

void checkTake(Model& model, int index, bool byCount) {
    NMidiBuffer& queue = midiBuffer[index];
    auto& expected = model.queues[index];
    int count = queue.getCount();
    int frontCount = -1;
    bool waiting = queue.getFront(frontCount);
    if (expected.empty()) {
        if (count != 0 || waiting) fail("an entry in a queue that should be empty");
        if (queue.takeBytes(1) != nullptr) fail("an entry from a queue that should be empty");
        return;
    }
    if (!waiting || frontCount != count) fail("the front differs from the count");
    if (count != static_cast<int>(expected.front().size())) fail("count differs from the oldest list's data size");
    // A take for a count that the oldest entry does not have must leave it.
    if (queue.takeBytes(count + 1) != nullptr) fail("an entry taken for the wrong count");
    Byte* bytes = byCount ? queue.takeBytes(count) : queue.getBytes();
    if (bytes == nullptr) fail("no entry where one waits");
    // An empty entry (the mark of lost input) has no bytes to compare, and
    // its expected vector no data pointer that memcmp may be given.
    const std::vector<Byte>& want = expected.front();
    if (!want.empty() && std::memcmp(bytes, want.data(), want.size()) != 0)
        fail("entry bytes differ from the flattened list");
    delete[] bytes;
    expected.pop_front();
}

// "...lost: Byte Count=N Data=..." lines, N in order.
std::vector<size_t> warnedCounts(const std::string& text) {
    static const std::string prefix = "Quorrel MIDI - Warning MIDI input data lost: Byte Count=";
    std::vector<size_t> counts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) fail("unexpected output");
        counts.push_back(std::strtoul(line.c_str() + prefix.size(), nullptr, 10));
    }
    return counts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    Model model;
    std::ostringstream output;
    std::streambuf* standardOutput = std::cout.rdbuf(output.rdbuf());

    while (input.remaining_bytes() > 0) {
        int index = input.ConsumeIntegralInRange<int>(0, kIndexRange - 1);
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
            case 1: {
                auto packets = fuzzpackets::consumePackets(input, 12, 600);
                // Now and then one long packet, as SysEx brings them.
                if (input.ConsumeIntegralInRange<int>(0, 15) == 0)
                    packets.push_back({0, input.ConsumeBytes<Byte>(input.ConsumeIntegralInRange<size_t>(0, 0xFFFF))});
                std::vector<Byte> list = fuzzpackets::layOut(packets);
                MyReadProc(reinterpret_cast<const MIDIPacketList*>(list.data()),
                           reinterpret_cast<void*>(static_cast<intptr_t>(index)), nullptr);
                std::vector<Byte> flat = flatten(packets);
                // Lists without data bytes, and port indices outside the table,
                // store nothing.
                if (index >= PORT_INDEX_COUNT || flat.empty()) break;
                auto& queue = model.queues[index];
                if (markerDue[index] && queue.size() < kQueueSlots) {
                    queue.push_back(std::vector<Byte>());
                    markerDue[index] = false;
                }
                if (queue.size() < kQueueSlots) {
                    queue.push_back(std::move(flat));
                } else {
                    model.droppedCounts.push_back(flat.size());
                    markerDue[index] = true;
                }
                break;
            }
            case 2:
                if (index < PORT_INDEX_COUNT) checkTake(model, index, true);
                break;
            case 3:
                if (index < PORT_INDEX_COUNT) checkTake(model, index, false);
                break;
        }
    }
    for (int index = 0; index < PORT_INDEX_COUNT; index++) {
        while (!model.queues[index].empty()) checkTake(model, index, true);
        checkTake(model, index, true);
    }

    std::cout.rdbuf(standardOutput);
    if (warnedCounts(output.str()) != model.droppedCounts) fail("overflow warnings differ from the dropped lists");
    return 0;
}
