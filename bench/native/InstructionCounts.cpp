// Instruction counts of the native paths, for callgrind: run as
//   valgrind --tool=callgrind --collect-atstart=no native_instructions SCENARIO
// Each scenario warms up, then collects exactly kRounds rounds; divide the
// collected instruction total by kRounds. Counts repeat from run to run,
// unlike times on a shared machine.
#include "BenchSupport.h"
#include "NMidiBuffer.h"

#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kWarmUp = 100;
constexpr int kRounds = 1000;

// A template, so that the round is inlined and the loop adds only its own
// few instructions.
template <typename Round>
void collect(Round round) {
    for (int i = 0; i < kWarmUp; i++) round();
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < kRounds; i++) round();
    CALLGRIND_TOGGLE_COLLECT;
}

}  // namespace

int main(int argc, char** argv) {
    const char* scenario = argc > 1 ? argv[1] : "";
    NMidiBuffer queue;
    Byte* buffers[kWarmUp + kRounds];
    int next = 0;

    if (std::strcmp(scenario, "queue") == 0) {
        // Store, peek, peek and take, and the buffer's release; the buffer is
        // allocated before collection, as the read callback does it.
        for (auto& buffer : buffers) buffer = new Byte[3];
        collect([&] {
            queue.saveBytes(3, buffers[next++]);
            int count = queue.getCount();
            count = queue.getCount();
            delete[] queue.takeBytes(count);
        });
    } else if (std::strcmp(scenario, "queue+alloc") == 0) {
        collect([&] {
            queue.saveBytes(3, new Byte[3]);
            int count = queue.getCount();
            count = queue.getCount();
            delete[] queue.takeBytes(count);
        });
    } else if (std::strncmp(scenario, "readproc", 8) == 0) {
        // readproc1, readproc8, readproc64: the callback on a list of that
        // many note-ons, with the take and release that follow it.
        std::vector<Byte> list = bench::noteOnList(std::atoi(scenario + 8));
        const auto* pktlist = reinterpret_cast<const MIDIPacketList*>(list.data());
        void* refCon = reinterpret_cast<void*>(static_cast<intptr_t>(5));
        collect([&] {
            MyReadProc(pktlist, refCon, nullptr);
            delete[] midiBuffer[5].takeBytes(midiBuffer[5].getCount());
        });
    } else if (std::strcmp(scenario, "send") == 0) {
        // A 3-byte message to the bus, nothing connected to its source.
        bench::BusRig rig(false);
        const Byte noteOn[3] = {0x90, 0x3C, 0x64};
        collect([&] { bench::sendShortMessage(rig.output, rig.destination, noteOn, 3); });
    } else {
        std::fprintf(stderr, "usage: native_instructions queue|queue+alloc|readproc1|readproc8|readproc64|send\n");
        return 2;
    }
    std::printf("rounds %d\n", kRounds);
    return 0;
}
