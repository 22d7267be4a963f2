// The layer's share of the latency: from MIDISend on the bus's destination
// to the read callback of a port connected to its source, one message per
// millisecond, so that the delivery thread is asleep before every send.
// Beside it, in the same run, the floor that the machine sets: how long one
// thread takes to wake another that sleeps on a condition variable (the
// delivery thread's wait), and how late a 1 ms sleep ends (a poller's park).
// The waiting thread yields while it waits, as a polite poller would; one
// that spins on the core where the delivery thread is woken delays it by a
// whole time slice.
//
//   native_latency MESSAGES     (prints ROW lines for scripts/bench.sh)
#include "BenchSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

struct Percentiles {
    explicit Percentiles(std::vector<double> values) : sorted(std::move(values)) {
        std::sort(sorted.begin(), sorted.end());
    }
    double at(double fraction) const {
        return sorted[std::min(sorted.size() - 1, static_cast<size_t>(fraction * sorted.size()))];
    }
    std::vector<double> sorted;
};

// One wake-up per millisecond of a thread asleep on a condition variable.
Percentiles wakeUpFloor(int rounds) {
    std::mutex mutex;
    std::condition_variable wake;
    bool signalled = false;
    bool done = false;
    Clock::time_point sentAt;
    std::vector<double> delays;
    std::atomic<int> seen{0};
    std::thread sleeper([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (!done) {
            wake.wait(lock, [&] { return signalled || done; });
            if (signalled) {
                delays.push_back(micros(Clock::now() - sentAt));
                signalled = false;
                seen.fetch_add(1);
            }
        }
    });
    auto next = Clock::now();
    for (int i = 0; i < rounds; i++) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        {
            std::lock_guard<std::mutex> lock(mutex);
            sentAt = Clock::now();
            signalled = true;
        }
        wake.notify_one();
        while (seen.load() == i) std::this_thread::yield();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    wake.notify_one();
    sleeper.join();
    return Percentiles(delays);
}

Percentiles oversleepFloor(int rounds) {
    std::vector<double> late;
    for (int i = 0; i < rounds; i++) {
        auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        late.push_back(micros(Clock::now() - start) - 1000.0);
    }
    return Percentiles(late);
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 5000;
    bench::BusRig rig(true);
    const Byte noteOn[3] = {0x90, 0x3C, 0x64};
    std::vector<double> delays;
    delays.reserve(static_cast<size_t>(messages));
    auto next = Clock::now();
    for (int i = 0; i < messages; i++) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        long before = rig.received.load();
        auto start = Clock::now();
        bench::sendShortMessage(rig.output, rig.destination, noteOn, 3);
        while (rig.received.load(std::memory_order_acquire) == before) std::this_thread::yield();
        delays.push_back(micros(Clock::now() - start));
    }
    Percentiles bus(delays);
    std::printf("ROW\tMIDISend to read callback on the bus, 1 kHz, %d messages: p50 / p99\t%.1f / %.1f us\t\t\n",
                messages, bus.at(0.5), bus.at(0.99));
    std::printf("ROW\t  the same: p99.9 / max\t%.1f / %.1f us\t\t\n", bus.at(0.999), bus.sorted.back());
    Percentiles wakeUp = wakeUpFloor(messages / 2);
    std::printf("ROW\tfloor: one thread waking another (condition variable), p50 / p99\t%.1f / %.1f us\t\t\n",
                wakeUp.at(0.5), wakeUp.at(0.99));
    Percentiles late = oversleepFloor(messages / 2);
    std::printf("ROW\tfloor: a 1 ms sleep ends late by, p50 / p99 / max\t%.0f / %.0f / %.0f us\t\t\n", late.at(0.5),
                late.at(0.99), late.sorted.back());
    return 0;
}
