// The layer's share of the latency: from MIDISend on the bus's destination
// to the read callback of a port connected to its source, one message per
// millisecond, so that the delivery thread is asleep before every send.
// The waiting thread yields while it waits, as a polite poller would; one
// that spins on the core where the delivery thread is woken delays it by a
// whole time slice.
//
//   native_latency MESSAGES     (prints ROW lines for scripts/bench.sh)
#include "BenchSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 5000;
    bench::BusRig rig(true);
    const Byte noteOn[3] = {0x90, 0x3C, 0x64};
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(messages));
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < messages; i++) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        long before = rig.received.load();
        auto start = std::chrono::steady_clock::now();
        bench::sendShortMessage(rig.output, rig.destination, noteOn, 3);
        while (rig.received.load(std::memory_order_acquire) == before) std::this_thread::yield();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double fraction) { return micros[std::min(micros.size() - 1, static_cast<size_t>(fraction * micros.size()))]; };
    std::printf("ROW\tMIDISend to read callback on the bus, 1 kHz, %d messages: p50 / p99\t%.1f / %.1f us\t\t\n",
                messages, at(0.5), at(0.99));
    std::printf("ROW\t  the same: p99.9 / max\t%.1f / %.1f us\t\t\n", at(0.999), micros.back());
    return 0;
}
