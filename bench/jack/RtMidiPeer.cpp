// The peer we are compared with over JACK: RtMidi out to RtMidi in, through
// the same thru client as our provider's run, measured the way the Java
// harness measures ours. Prints lines that compare.sh reads:
//   LATENCY rtmidi P50-US P99-US
//   RATE    rtmidi HIGHEST-LOSSLESS-PER-S
//   SYSEX   rtmidi SIZE MILLISECONDS|lost
//
//   rtmidi_peer THRU-CLIENT-NAME OUT-DIR QUICK(0|1)
//
// Or only a receiver, for the CPU that receiving costs: a JACK client of
// that name with the input port "in", counting what arrives, until its
// standard input ends; it then prints RECEIVED and the count.
//
//   rtmidi_peer --receive CLIENT-NAME
//
// Threads: RtMidi calls onMessage() on its input thread; the main thread
// sends and reads the counters, which are atomics. The main thread touches
// the rest of the inbox only between phases, when nothing is in flight.
#include "../SendSchedule.h"

#include <rtmidi/RtMidi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSequenceSpan = 1 << 14;

int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Inbox {
    std::atomic<int64_t> sentAt[kSequenceSpan];
    std::vector<int64_t> latencies;
    std::atomic<long> arrived{0};
    std::atomic<long> missing{0};
    int expected = 0;
    bool recordLatency = false;
    // SysEx being joined, and when it was complete.
    std::vector<unsigned char> sysex;
    std::atomic<size_t> sysexBytes{0};
    std::atomic<int64_t> sysexDoneAt{0};
};

Inbox inbox;

void onMessage(double, std::vector<unsigned char>* message, void*) {
    int64_t now = nowNanos();
    if (message->empty()) return;
    if ((*message)[0] == 0xF0 || (!inbox.sysex.empty() && inbox.sysexDoneAt.load() == 0)) {
        inbox.sysex.insert(inbox.sysex.end(), message->begin(), message->end());
        inbox.sysexBytes.store(inbox.sysex.size());
        if (message->back() == 0xF7) inbox.sysexDoneAt.store(now);
        return;
    }
    if (message->size() != 3 || (*message)[0] != 0x90) return;
    int sequence = ((*message)[1] << 7) | (*message)[2];
    if (inbox.recordLatency) {
        long index = inbox.arrived.load(std::memory_order_relaxed);
        if (index < static_cast<long>(inbox.latencies.size()))
            inbox.latencies[index] = now - inbox.sentAt[sequence].load(std::memory_order_relaxed);
    }
    int gap = (sequence - inbox.expected) & (kSequenceSpan - 1);
    if (gap != 0) inbox.missing.fetch_add(gap, std::memory_order_relaxed);
    inbox.expected = (sequence + 1) & (kSequenceSpan - 1);
    inbox.arrived.fetch_add(1, std::memory_order_release);
}

void waitUntil(int64_t due) {
    for (;;) {
        int64_t left = due - nowNanos();
        if (left <= 0) return;
        if (left > 60000)
            std::this_thread::sleep_for(std::chrono::nanoseconds(left - 50000));
        else
            std::this_thread::yield();
    }
}

// Sends `count` numbered note-ons at `rate` per second: in bursts every
// 100 us at high rates, one per tick at low ones (see SendSchedule.h). Returns the rate achieved.
double sendAtRate(RtMidiOut& out, long rate, long count, bool stamp) {
    int64_t tick = rate >= 10000 ? 100000 : 1000000000L / rate;
    long perTick = std::max(1L, static_cast<long>(rate * tick / 1000000000L));
    int64_t start = nowNanos();
    long sent = 0;
    for (long t = 0; sent < count; t++) {
        // One message a tick: at its tick's offset, as the other peers do.
        waitUntil(start + t * tick + (perTick == 1 ? bench::tickOffsetNanos(t, tick) : 0));
        for (long k = 0; k < perTick && sent < count; k++, sent++) {
            int sequence = static_cast<int>(sent & (kSequenceSpan - 1));
            unsigned char message[3] = {0x90, static_cast<unsigned char>(sequence >> 7),
                                        static_cast<unsigned char>(sequence & 0x7F)};
            if (stamp) inbox.sentAt[sequence].store(nowNanos(), std::memory_order_relaxed);
            out.sendMessage(message, 3);
        }
    }
    return count / ((nowNanos() - start) / 1e9);
}

void settle() {
    long last = -1;
    while (inbox.arrived.load() != last) {
        last = inbox.arrived.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

void resetCounts() {
    inbox.arrived = 0;
    inbox.missing = 0;
    inbox.expected = 0;
}

long trial(RtMidiOut& out, long rate, int seconds, double* achieved) {
    resetCounts();
    long count = rate * seconds;
    *achieved = sendAtRate(out, rate, count, false);
    settle();
    // Fewer arrivals is loss; as many but out of sequence is damage too.
    long lost = count - inbox.arrived.load();
    return lost == 0 && inbox.missing.load() != 0 ? inbox.missing.load() : lost;
}

// A trial that loses runs once more, and only two in a row count: a server
// that skips a cycle now and then on a loaded machine (an xrun) does not end
// the search at a rate that the road carries.
long trialTwice(RtMidiOut& out, long rate, int seconds, double* achieved) {
    long lost = trial(out, rate, seconds, achieved);
    return lost == 0 ? 0 : trial(out, rate, seconds, achieved);
}

// What a lossless trial carried: the rate asked, or what the sender reached
// when it could not keep up.
long carried(long asked, double achieved) {
    return achieved >= asked * 0.95 ? asked : static_cast<long>(achieved / 1000 + 0.5) * 1000;
}

unsigned int portNamed(RtMidi& midi, const std::string& wanted) {
    for (unsigned int i = 0; i < midi.getPortCount(); i++) {
        if (midi.getPortName(i).find(wanted) != std::string::npos) return i;
    }
    throw RtMidiError("no JACK port " + wanted);
}

void ignoreErrors(RtMidiError::Type, const std::string&, void*) {}

std::atomic<long> receivedOnly{0};

void countMessage(double, std::vector<unsigned char>*, void*) { receivedOnly.fetch_add(1); }

int receiveOnly(const char* clientName) {
    try {
        RtMidiIn in(RtMidi::UNIX_JACK, clientName, 1000);
        in.setErrorCallback(ignoreErrors, nullptr);
        in.setCallback(countMessage, nullptr);
        in.openVirtualPort("in");
        std::printf("READY\n");
        std::fflush(stdout);
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
            // until standard input ends
        }
        std::printf("RECEIVED %ld\n", receivedOnly.load());
    } catch (const RtMidiError& error) {
        std::fprintf(stderr, "rtmidi_peer: %s\n", error.getMessage().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--receive") == 0) return receiveOnly(argv[2]);
    if (argc != 4) {
        std::fprintf(stderr, "usage: rtmidi_peer THRU-CLIENT-NAME OUT-DIR QUICK | --receive CLIENT-NAME\n");
        return 2;
    }
    std::string thru = argv[1];
    std::string outDir = argv[2];
    bool quick = std::strcmp(argv[3], "1") == 0;
    try {
        RtMidiIn in(RtMidi::UNIX_JACK, "rtmidi peer in", 100000);
        RtMidiOut out(RtMidi::UNIX_JACK, "rtmidi peer out");
        // A full output ring or an oversize message is reported through
        // this callback: we count what arrives instead.
        out.setErrorCallback(ignoreErrors, nullptr);
        in.setErrorCallback(ignoreErrors, nullptr);
        in.ignoreTypes(false, true, true);
        in.setCallback(onMessage, nullptr);
        in.openPort(portNamed(in, thru + ":out"), "in");
        out.openPort(portNamed(out, thru + ":in"), "out");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        // Latency: 1 kHz, after a second of warm-up.
        int seconds = quick ? 3 : 12;
        sendAtRate(out, 1000, 1000, false);
        settle();
        resetCounts();
        inbox.latencies.assign(static_cast<size_t>(seconds) * 1000, 0);
        inbox.recordLatency = true;
        sendAtRate(out, 1000, seconds * 1000L, true);
        settle();
        inbox.recordLatency = false;
        long got = std::min<long>(inbox.arrived.load(), static_cast<long>(inbox.latencies.size()));
        std::vector<int64_t> sorted(inbox.latencies.begin(), inbox.latencies.begin() + got);
        std::sort(sorted.begin(), sorted.end());
        auto percentile = [&](double fraction) {
            if (sorted.empty()) return 0.0;
            size_t index = static_cast<size_t>(std::max(0.0, fraction * sorted.size() - 1e-9));
            return sorted[std::min(index, sorted.size() - 1)] / 1e3;
        };
        std::ofstream latencies(outDir + "/latency-rtmidi.txt");
        for (int64_t nanos : sorted) latencies << nanos / 1e3 << "\n";
        std::printf("LATENCY\trtmidi\t%.1f\t%.1f\t%.1f\t%.1f\t%ld\t%d\n", percentile(0.5), percentile(0.99),
                    percentile(0.999), sorted.empty() ? 0.0 : sorted.back() / 1e3, got, seconds * 1000);
        std::fflush(stdout);

        // Lossless rate: a ramp of short trials, then the best one held; the
        // same ramp and rules as ours (EndToEndBench.losslessRate).
        int probe = quick ? 1 : 2;
        int confirm = quick ? 3 : 10;
        const long ramp[] = {10000, 50000, 100000, 250000, 500000, 750000, 1000000, 1500000, 2000000, 3000000, 4000000};
        const int steps = sizeof ramp / sizeof ramp[0];
        int best = -1;
        long firstLoss = 0;
        double achieved = 0;
        for (int i = 0; i < steps; i++) {
            long lost = trialTwice(out, ramp[i], probe, &achieved);
            if (lost != 0) {
                firstLoss = ramp[i];
                std::printf("LOSS\trtmidi\t%ld\t%ld\t%.0f\n", ramp[i], lost, achieved);
                break;
            }
            best = i;
            if (achieved < ramp[i] * 0.95) break;
        }
        // Held for the full time, stepping down the ramp until nothing is lost.
        long held = 0;
        for (int i = best; i >= 0; i--) {
            if (trialTwice(out, ramp[i], confirm, &achieved) == 0) {
                held = carried(ramp[i], achieved);
                break;
            }
            firstLoss = ramp[i];
        }
        std::printf("RATE\trtmidi\t%ld\t%ld\n", held, firstLoss);
        std::fflush(stdout);

        // SysEx sent whole.
        for (size_t size : {32u << 10, 256u << 10, 1u << 20}) {
            std::vector<unsigned char> message(size);
            message[0] = 0xF0;
            for (size_t i = 1; i + 1 < size; i++) message[i] = static_cast<unsigned char>(i % 128);
            message[size - 1] = 0xF7;
            inbox.sysex.clear();
            inbox.sysexBytes = 0;
            inbox.sysexDoneAt = 0;
            int64_t start = nowNanos();
            out.sendMessage(&message);
            while (inbox.sysexDoneAt.load() == 0 && nowNanos() - start < 5000000000LL)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            bool intact = inbox.sysexDoneAt.load() != 0 && inbox.sysex == message;
            if (intact)
                std::printf("SYSEX\trtmidi\t%zu\t%.2f\n", size, (inbox.sysexDoneAt.load() - start) / 1e6);
            else
                std::printf("SYSEX\trtmidi\t%zu\tlost\n", size);
            std::fflush(stdout);
        }
    } catch (const RtMidiError& error) {
        std::fprintf(stderr, "rtmidi_peer: %s\n", error.getMessage().c_str());
        return 1;
    }
    return 0;
}
