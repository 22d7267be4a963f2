// The layer's share of the latency: from MIDISend on the bus's destination
// to the read callback of a port connected to its source, one message per
// millisecond, so that the delivery thread is asleep before every send. The
// same over another route, named: out through a JACK thru client and back,
// the native side of what the Java harness measures there.
// Then, on the bus, notes sent ahead with their time (bursts 200 ms ahead,
// one every 2 ms): how far from its time each reaches the read callback.
// Beside it, in the same run, the floor that the machine sets: how long one
// thread takes to wake another that sleeps on a condition variable (the
// delivery thread's wait), and how late a 1 ms sleep ends (a poller's park).
// The waiting thread yields while it waits, as a polite poller would; one
// that spins on the core where the delivery thread is woken delays it by a
// whole time slice.
//
//   native_latency MESSAGES [DESTINATION SOURCE LABEL]
//                               (prints ROW lines for scripts/bench.sh)
#include "../SendSchedule.h"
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

// When each numbered note-on arrived (note and velocity carry the number).
struct Arrivals {
    explicit Arrivals(int messages) : at(static_cast<size_t>(messages)) {}
    std::vector<Clock::time_point> at;
    std::atomic<int> count{0};

    static void readProc(const MIDIPacketList* list, void* refCon, void*) {
        auto* self = static_cast<Arrivals*>(refCon);
        Clock::time_point now = Clock::now();
        const MIDIPacket* packet = &list->packet[0];
        for (UInt32 i = 0; i < list->numPackets; i++, packet = MIDIPacketNext(packet)) {
            if (packet->length < 3) continue;
            size_t number = static_cast<size_t>(packet->data[1] | packet->data[2] << 7);
            if (number < self->at.size() && self->at[number] == Clock::time_point()) self->at[number] = now;
            self->count.fetch_add(1, std::memory_order_release);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int messages = std::min(argc > 1 ? std::atoi(argv[1]) : 5000, 1 << 14);
    // Another route than the bus's, e.g. out through a JACK thru client and
    // back: its destination and source by name, and a label for its rows.
    const char* destinationName = argc > 3 ? argv[2] : "Bus 1";
    const char* sourceName = argc > 3 ? argv[3] : "Bus 1";
    const char* route = argc > 4 ? argv[4] : "the bus";
    bench::BusRig rig(false, destinationName, sourceName);
    if (rig.destination == 0 || rig.source == 0) {
        std::printf("ROW\tMIDISend to read callback on %s\tno such endpoints\t\tnot measured\n", route);
        return 1;
    }
    Arrivals arrivals(messages);
    MIDIPortRef input = 0;
    CFStringRef portName = bench::cfString("latency");
    MIDIInputPortCreate(rig.client, portName, &Arrivals::readProc, &arrivals, &input);
    CFRelease(portName);
    MIDIPortConnectSource(input, rig.source, nullptr);

    // At 1 kHz whatever arrives, as a player sends: a send that waited for
    // the last arrival would start in step with JACK's cycles. Each at its
    // tick's offset (SendSchedule.h). The first opens the road and is not
    // counted.
    std::vector<Clock::time_point> sentAt(static_cast<size_t>(messages));
    const auto start = Clock::now();
    for (int i = 0; i < messages; i++) {
        auto next = start + std::chrono::milliseconds(i) + std::chrono::nanoseconds(bench::tickOffsetNanos(i, 1000000));
        std::this_thread::sleep_until(next - std::chrono::microseconds(150));
        while (Clock::now() < next) {
        }
        const Byte noteOn[3] = {0x90, static_cast<Byte>(i & 0x7F), static_cast<Byte>(i >> 7 & 0x7F)};
        sentAt[static_cast<size_t>(i)] = Clock::now();
        bench::sendShortMessage(rig.output, rig.destination, noteOn, 3);
    }
    for (auto deadline = Clock::now() + std::chrono::seconds(5);
         arrivals.count.load(std::memory_order_acquire) < messages && Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<double> delays;
    for (size_t i = 1; i < sentAt.size(); i++)
        if (arrivals.at[i] != Clock::time_point()) delays.push_back(micros(arrivals.at[i] - sentAt[i]));
    if (delays.empty()) {
        std::printf("ROW\tMIDISend to read callback on %s\tnothing arrived\t\tnot measured\n", route);
        return 1;
    }
    Percentiles bus(delays);
    std::printf("ROW\tMIDISend to read callback on %s, 1 kHz, %d messages: p50 / p99\t%.1f / %.1f us\t\t\n", route,
                messages, bus.at(0.5), bus.at(0.99));
    std::printf("ROW\t  the same: p99.9 / max, arrived\t%.1f / %.1f us, %zu of %d\t\t\n", bus.at(0.999),
                bus.sorted.back(), delays.size() + 1, messages);
    if (argc > 3) return 0;  // the rest belongs with the bus's rows

    {
        const int notes = std::min(messages, 1000);
        Arrivals scheduled(notes);
        MIDIPortRef timedInput = 0;
        CFStringRef timedName = bench::cfString("scheduled");
        MIDIInputPortCreate(rig.client, timedName, &Arrivals::readProc, &scheduled, &timedInput);
        CFRelease(timedName);
        MIDIPortConnectSource(timedInput, rig.source, nullptr);
        MIDIPortDisconnectSource(input, rig.source);
        // Host time counts CLOCK_MONOTONIC nanoseconds here, as the steady clock does.
        const auto first = Clock::now() + std::chrono::milliseconds(300);
        std::vector<Clock::time_point> due(static_cast<size_t>(notes));
        for (int i = 0; i < notes;) {
            auto horizon = Clock::now() + std::chrono::milliseconds(200);
            for (; i < notes && first + std::chrono::milliseconds(2 * i) <= horizon; i++) {
                due[static_cast<size_t>(i)] = first + std::chrono::milliseconds(2 * i);
                MIDITimeStamp time = static_cast<MIDITimeStamp>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(due[static_cast<size_t>(i)].time_since_epoch())
                        .count());
                Byte bytes[64];
                MIDIPacketList* list = reinterpret_cast<MIDIPacketList*>(bytes);
                const Byte noteOn[3] = {0x90, static_cast<Byte>(i & 0x7F), static_cast<Byte>(i >> 7 & 0x7F)};
                MIDIPacketListAdd(list, sizeof bytes, MIDIPacketListInit(list), time, 3, noteOn);
                MIDISend(rig.output, rig.destination, list);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (auto deadline = Clock::now() + std::chrono::seconds(5);
             scheduled.count.load(std::memory_order_acquire) < notes && Clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<double> errors;
        for (size_t i = 0; i < due.size(); i++)
            if (scheduled.at[i] != Clock::time_point()) errors.push_back(micros(scheduled.at[i] - due[i]));
        if (errors.size() == due.size()) {
            Percentiles timed(errors);
            std::printf(
                "ROW\tthe bus: notes sent 200 ms ahead with their time, read callback after it p50 / p99 / "
                "max\t%.1f / %.1f / %.1f us\t<= 100 us at p99\t%s\n",
                timed.at(0.5), timed.at(0.99), timed.sorted.back(), timed.at(0.99) <= 100 ? "met" : "NOT MET");
        } else {
            std::printf("ROW\tthe bus: notes sent ahead\t%zu of %d arrived\t<= 100 us at p99\tnot measured\n",
                        errors.size(), notes);
        }
        MIDIPortDispose(timedInput);
    }

    Percentiles wakeUp = wakeUpFloor(messages / 2);
    std::printf("ROW\tfloor: one thread waking another (condition variable), p50 / p99\t%.1f / %.1f us\t\t\n",
                wakeUp.at(0.5), wakeUp.at(0.99));
    Percentiles late = oversleepFloor(messages / 2);
    std::printf("ROW\tfloor: a 1 ms sleep ends late by, p50 / p99 / max\t%.0f / %.0f / %.0f us\t\t\n", late.at(0.5),
                late.at(0.99), late.sorted.back());
    return 0;
}
