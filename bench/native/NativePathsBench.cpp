// Wall-clock cost of the native paths: a queue's store, peeks and take; the
// read callback flattening a packet list into one entry; a short message's
// road through the layer to the bus.
#include "BenchSupport.h"
#include "NMidiBuffer.h"

#include <benchmark/benchmark.h>

namespace {

// The road of one entry through a queue, as the read callback and
// nGetMidiData walk it: store, peek (nGetMidiCount), peek and take
// (nGetMidiData), release. The buffer comes from array new as the callback's
// does.
void BM_QueueStorePeekTake(benchmark::State& state) {
    NMidiBuffer queue;
    for (auto _ : state) {
        Byte* data = new Byte[3];
        queue.saveBytes(3, data);
        benchmark::DoNotOptimize(queue.getCount());
        int count = queue.getCount();
        Byte* taken = queue.takeBytes(count);
        delete[] taken;
    }
}
BENCHMARK(BM_QueueStorePeekTake);

// The same without the buffer's allocation and release: the queue's own work.
void BM_QueueOnly(benchmark::State& state) {
    NMidiBuffer queue;
    Byte data[3] = {0x90, 0x3C, 0x64};
    for (auto _ : state) {
        queue.saveBytes(3, data);
        benchmark::DoNotOptimize(queue.getCount());
        benchmark::DoNotOptimize(queue.takeBytes(queue.getCount()));
    }
}
BENCHMARK(BM_QueueOnly);

// The read callback on a list of N note-ons, then the take and release that
// keep its queue from filling.
void BM_ReadProcFlatten(benchmark::State& state) {
    const int packets = static_cast<int>(state.range(0));
    std::vector<Byte> list = bench::noteOnList(packets);
    const auto* pktlist = reinterpret_cast<const MIDIPacketList*>(list.data());
    const int index = 63;
    void* refCon = reinterpret_cast<void*>(static_cast<intptr_t>(index));
    for (auto _ : state) {
        MyReadProc(pktlist, refCon, nullptr);
        delete[] midiBuffer[index].takeBytes(midiBuffer[index].getCount());
    }
    state.SetItemsProcessed(state.iterations() * packets);
}
BENCHMARK(BM_ReadProcFlatten)->Arg(1)->Arg(8)->Arg(64);

// A 3-byte message through an output port to the bus's destination, with
// nothing connected to the bus's source: the layer's send path alone.
void BM_SendToBusUnheard(benchmark::State& state) {
    bench::BusRig rig(false);
    const Byte noteOn[3] = {0x90, 0x3C, 0x64};
    for (auto _ : state) bench::sendShortMessage(rig.output, rig.destination, noteOn, 3);
}
BENCHMARK(BM_SendToBusUnheard);

// The same with one input port connected to the bus's source: each send is
// also copied into the port's pending batch and wakes the delivery thread
// when it sleeps.
void BM_SendToBusHeard(benchmark::State& state) {
    bench::BusRig rig(true);
    const Byte noteOn[3] = {0x90, 0x3C, 0x64};
    for (auto _ : state) bench::sendShortMessage(rig.output, rig.destination, noteOn, 3);
}
BENCHMARK(BM_SendToBusHeard);

}  // namespace

BENCHMARK_MAIN();
