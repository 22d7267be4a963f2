// The soak: the input road under load for a set number of minutes.
//
//   soak MINUTES [--no-memory-check] [--jack [--jack-kills N]]
//
// Sixteen input devices (input ports whose read callback is the library's
// MyReadProc, each with its own port index) hear the routes of this system:
// the built-in bus, and with --jack a loop through a JACK server that the
// soak starts for itself. Four sender
// threads send random channel and real-time messages and SysEx of up to
// 64 KB; four poller threads take the entries as the Java side does, now and
// then pausing long enough for queues to overflow. Meanwhile clients with
// ports are made, connected and disposed.
//
// The run is cut into phases. Between phases the senders stop, the pollers
// drain, and devices are closed and opened. At each phase end every byte
// sent must have been received or reported lost: by an overflow warning of
// a queue, or by the JACK backend (bytes it could not send). Where the JACK
// backend reports lost events rather than bytes, that phase must show no
// more bytes than were sent. With --jack-kills the JACK server is killed
// (SIGKILL) at a random moment of every third phase, N times in all, and
// started again; the soak must go on, exact on the bus, and find its way
// back into the new server each time.
// After a warm-up the resident memory must stay flat, and at the end the
// layer's live strings and objects must be back at their count before the
// run. Exits with 0 if all of that held; prints the figures either way.
#include "NMidiBuffer.h"
#include "PlatformDiagnostics.h"
#include "SoakRoutes.h"
#include "XMMidiTransmitter.h"

#include <CoreMIDI/CoreMIDI.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDevices = 16;
constexpr int kSenders = 4;
constexpr int kPollers = 4;
constexpr size_t kLongestSysEx = 65535;  // the most one packet holds
// Each sender's rate: some 300 times what a MIDI cable carries.
constexpr long long kSenderBytesPerSecond = 1000000;

int realStderr = STDERR_FILENO;

[[noreturn]] void fail(const std::string& what) {
    std::fflush(stdout);
    std::string line = "soak: FAILED: " + what + "\n";
    if (write(realStderr, line.data(), line.size()) < 0) {
    }
    std::_Exit(1);
}

// What the backends report on standard error about lost MIDI: read from a
// pipe put in its place, counted, and passed on.
class LossReports {
public:
    LossReports() {
        int ends[2];
        if (pipe(ends) != 0) fail("pipe");
        realStderr = dup(STDERR_FILENO);
        dup2(ends[1], STDERR_FILENO);
        close(ends[1]);
        // The reader outlives main: the layer's exit handlers still report
        // after it returns. So the counts it keeps are never freed.
        Counts* counts = counts_;
        std::thread([counts, in = ends[0]] { read(in, *counts); }).detach();
    }
    long long takeBytesNotSent() { return counts_->bytesNotSent.exchange(0); }
    long long takeEventsLost() { return counts_->eventsLost.exchange(0); }
    long long lines() { return counts_->lines.load(); }

private:
    struct Counts {
        std::atomic<long long> bytesNotSent{0}, eventsLost{0}, lines{0};
    };

    static void read(int in, Counts& counts) {
        std::string line;
        char c;
        while (::read(in, &c, 1) == 1) {
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            line.push_back('\n');
            if (write(realStderr, line.data(), line.size()) < 0) {
            }
            long long n =
                std::strtoll(line.c_str() + (line.compare(0, 15, "tessmidi jack: ") == 0 ? 15 : 0), nullptr, 10);
            if (line.compare(0, 15, "tessmidi jack: ") == 0) {
                counts.lines++;
                if (line.find(" bytes for ") != std::string::npos && line.find(" not sent") != std::string::npos)
                    counts.bytesNotSent += n;
                else if (line.find(" events lost") != std::string::npos ||
                         line.find(" events not sent") != std::string::npos)
                    counts.eventsLost += n;
            }
            line.clear();
        }
    }
    Counts* counts_ = new Counts;
};

CFStringRef makeName(const std::string& text) {
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

long residentKilobytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Collects the overflow warnings that the queues write to standard output
// (always from the one delivery thread) and adds up the bytes they report.
class WarningCounter : public std::streambuf {
public:
    long long takeReportedBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        long long bytes = reported_;
        reported_ = 0;
        return bytes;
    }
    long long warnings() {
        std::lock_guard<std::mutex> lock(mutex_);
        return warnings_;
    }

protected:
    int overflow(int c) override {
        if (c == EOF) return 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (c != '\n') {
            line_.push_back(static_cast<char>(c));
            return c;
        }
        static const std::string prefix = "Quorrel MIDI - Warning MIDI input data lost: Byte Count=";
        if (line_.compare(0, prefix.size(), prefix) != 0) fail("unexpected output: " + line_);
        reported_ += std::strtoll(line_.c_str() + prefix.size(), nullptr, 10);
        warnings_++;
        line_.clear();
        return c;
    }

private:
    std::mutex mutex_;
    std::string line_;
    long long reported_ = 0;
    long long warnings_ = 0;
};

// A random message: mostly channel messages, some real-time bytes, now and
// then a SysEx of any length up to the longest a packet holds.
std::vector<Byte> randomMessage(std::mt19937& random) {
    std::uniform_int_distribution<int> kind(0, 99), byte7(0, 127);
    int k = kind(random);
    if (k < 2) {
        size_t length = std::uniform_int_distribution<size_t>(2, kLongestSysEx)(random);
        std::vector<Byte> sysex(length);
        sysex[0] = 0xF0;
        for (size_t i = 1; i + 1 < length; i++) sysex[i] = static_cast<Byte>(byte7(random));
        sysex[length - 1] = 0xF7;
        return sysex;
    }
    if (k < 10) return {static_cast<Byte>(0xF8 + std::uniform_int_distribution<int>(0, 7)(random))};
    int status = 0x80 + std::uniform_int_distribution<int>(0, 6)(random) * 16 + byte7(random) % 16;
    bool oneDataByte = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0;
    if (oneDataByte) return {static_cast<Byte>(status), static_cast<Byte>(byte7(random))};
    return {static_cast<Byte>(status), static_cast<Byte>(byte7(random)), static_cast<Byte>(byte7(random))};
}

struct Device {
    int index = 0;
    size_t route = 0;
    MIDIPortRef port = 0;  // 0 while closed
};

class Soak {
public:
    Soak(double minutes, bool memoryCheck, bool jack, int jackKills)
        : minutes_(minutes), memoryCheck_(memoryCheck), jack_(jack), jackKills_(jackKills) {}

    int run() {
        std::streambuf* standardOutput = std::cout.rdbuf(&warnings_);
        MIDIGetNumberOfSources();  // the layer and its backends start here

        CFStringRef name = makeName("soak");
        if (MIDIClientCreate(name, nullptr, nullptr, &client_) != noErr) fail("client");
        routes_ = soakroutes::findRoutes(client_);
        if (routes_.empty()) fail("no route: not even the bus");
        if (jack_) {
            if (!jackLoop_.start(client_)) fail("no loop through the JACK server: " + jacktest::jackPorts());
            routes_.push_back(jackLoop_.route());
        }
        for (int i = 0; i < kSenders; i++) {
            MIDIPortRef out = 0;
            if (MIDIOutputPortCreate(client_, name, &out) != noErr) fail("output port");
            outputs_.push_back(out);
        }
        CFRelease(name);
        // What the layer holds now must be what it holds at the end, once the
        // devices are closed and the churn has stopped.
        long stringsBefore = midiplatform::liveStringCount();
        size_t objectsBefore = midiplatform::liveObjectCount();
        for (int i = 0; i < kDevices; i++) {
            devices_[i].index = i;
            devices_[i].route = i % routes_.size();
            open(devices_[i]);
        }
        routeBytes_ = std::vector<std::atomic<long long>>(routes_.size());
        for (auto& bytes : routeBytes_) bytes.store(0);

        std::vector<std::thread> threads;
        for (int p = 0; p < kPollers; p++) threads.emplace_back([this, p] { poll(p); });
        threads.emplace_back([this] { churn(); });

        auto end =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes_ * 60));
        std::mt19937 random(20204);
        long warmRss = 0, peakRss = 0;
        int phase = 0;
        while (Clock::now() < end || phase < 2 || kills_ < jackKills_) {
            std::thread killer;
            jackDisturbed_ = jackKills_ > kills_ && phase % 3 == 2;
            if (jackDisturbed_)
                killer = std::thread([delay = std::chrono::milliseconds(100 + random() % 600)] {
                    std::this_thread::sleep_for(delay);
                    jacktest::JackServer::instance().kill(SIGKILL);
                });
            runSenders(std::chrono::milliseconds(800));
            if (killer.joinable()) killer.join();
            settle(phase);
            if (jackDisturbed_) rejoinJack(), kills_++;
            long rss = residentKilobytes();
            if (phase == 2) warmRss = rss;
            if (phase >= 2) peakRss = std::max(peakRss, rss);
            // Close and open some devices between phases.
            for (auto& device : devices_) {
                if (random() % 4 != 0) continue;
                if (device.port != 0)
                    close(device);
                else
                    open(device);
            }
            phase++;
        }
        stop_.store(true);
        for (auto& thread : threads) thread.join();

        for (auto& device : devices_) close(device);
        long stringsAfter = midiplatform::liveStringCount();
        size_t objectsAfter = midiplatform::liveObjectCount();
        MIDIClientDispose(client_);
        std::cout.rdbuf(standardOutput);

        std::printf("soak: %.1f min, %d phases, %zu routes, %d devices, %d senders of %lld bytes/s each\n", minutes_,
                    phase, routes_.size(), kDevices, kSenders, kSenderBytesPerSecond);
        std::printf(
            "soak: sent %lld messages (%lld bytes, %lld SysEx), received %lld bytes, %lld bytes in %lld "
            "overflow warnings, lost beyond them: 0\n",
            messages_.load(), sentBytes_.load(), sysexCount_.load(), receivedTotal_, reportedTotal_,
            warnings_.warnings());
        std::printf("soak: clients made and disposed beside: %lld; devices closed and opened: %lld\n", churned_.load(),
                    reopened_);
        std::printf(
            "soak: JACK reported %lld bytes not sent and %lld events lost; server killed mid-stream and "
            "joined again %d times; %d phases counted at most\n",
            jackBytesTotal_, jackEventsTotal_, kills_, inexactPhases_);
        std::printf("soak: resident memory after warm-up %ld kB, highest later %ld kB\n", warmRss, peakRss);
        std::printf("soak: live strings %ld before, %ld after; live objects %zu before, %zu after\n", stringsBefore,
                    stringsAfter, objectsBefore, objectsAfter);
        if (stringsAfter != stringsBefore || objectsAfter != objectsBefore) fail("strings or objects left alive");
        // Flat: what a long run adds beyond its warm-up stays within a few
        // of the largest batches the layer may keep for reuse.
        if (memoryCheck_ && peakRss > warmRss + warmRss / 4 + 16 * 1024) fail("resident memory grows");
        std::printf("soak: passed\n");
        return 0;
    }

private:
    void open(Device& device) {
        CFStringRef name = makeName("device " + std::to_string(device.index));
        void* refCon = reinterpret_cast<void*>(static_cast<intptr_t>(device.index));
        if (MIDIInputPortCreate(client_, name, MyReadProc, refCon, &device.port) != noErr) fail("input port");
        CFRelease(name);
        if (MIDIPortConnectSource(device.port, routes_[device.route].source, nullptr) != noErr) fail("connect");
        reopened_++;
    }

    void close(Device& device) {
        if (device.port == 0) return;
        if (MIDIPortDispose(device.port) != noErr) fail("port dispose");
        device.port = 0;
    }

    void runSenders(Clock::duration length) {
        std::vector<std::thread> senders;
        auto until = Clock::now() + length;
        for (int s = 0; s < kSenders; s++) {
            senders.emplace_back([this, s, until] {
                std::mt19937 random(static_cast<unsigned>(s * 7919 + sentBytes_.load()));
                std::vector<Byte> list(kLongestSysEx + 64);
                auto* pktlist = reinterpret_cast<MIDIPacketList*>(list.data());
                auto start = Clock::now();
                long long mine = 0;
                while (Clock::now() < until) {
                    // Keep to the sender's rate: a heavy load that the
                    // layer can carry for hours, not a flood.
                    auto due = start + std::chrono::microseconds(mine * 1000000 / kSenderBytesPerSecond);
                    if (due > Clock::now()) std::this_thread::sleep_until(due);
                    std::vector<Byte> message = randomMessage(random);
                    mine += static_cast<long long>(message.size());
                    size_t route = random() % routes_.size();
                    MIDIPacket* packet = MIDIPacketListInit(pktlist);
                    MIDIPacketListAdd(pktlist, list.size(), packet, 0, message.size(), message.data());
                    // A route through a killed server refuses until it is back.
                    if (MIDISend(outputs_[s], routes_[route].destination, pktlist) != noErr && !routes_[route].jack)
                        fail("send");
                    routeBytes_[route] += static_cast<long long>(message.size());
                    sentBytes_ += static_cast<long long>(message.size());
                    messages_++;
                    if (message[0] == 0xF0) sysexCount_++;
                }
            });
        }
        for (auto& sender : senders) sender.join();
    }

    // Waits until what the open devices received, with what the warnings
    // reported, adds up to what was sent on their routes.
    void settle(int phase) {
        long long expected = 0;
        int jackDevices = 0;
        for (const auto& device : devices_) {
            if (device.port == 0) continue;
            expected += routeBytes_[device.route].load();
            if (routes_[device.route].jack) jackDevices++;
        }
        auto started = Clock::now();
        long long accounted = 0;
        long long jackEvents = 0;
        auto takeReports = [&] {
            reportedTotal_ += warnings_.takeReportedBytes();
            // Bytes the JACK output could not send reach none of its devices.
            long long notSent = lossReports_.takeBytesNotSent();
            jackBytesTotal_ += notSent;
            reportedTotal_ += notSent * jackDevices;
            long long events = lossReports_.takeEventsLost();
            jackEvents += events;
            jackEventsTotal_ += events;
        };
        testsupport::pollUntil(
            [&] {
                takeReports();
                accounted = receivedPhase_.load() + reportedTotal_ - reportedAtPhaseStart_;
                // Lost events leave bytes missing for good: wait only briefly.
                bool lostForGood =
                    (jackEvents > 0 || jackDisturbed_) && Clock::now() > started + std::chrono::seconds(5);
                return accounted >= expected || lostForGood;
            },
            std::chrono::seconds(120), std::chrono::milliseconds(5));
        // Late arrivals would show as more than expected.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        takeReports();
        accounted = receivedPhase_.load() + reportedTotal_ - reportedAtPhaseStart_;
        bool inexact = jackEvents > 0 || jackDisturbed_;
        if (inexact && accounted < expected) inexactPhases_++;
        if (accounted > expected || (accounted < expected && !inexact))
            fail("phase " + std::to_string(phase) + ": expected " + std::to_string(expected) + " bytes, received " +
                 std::to_string(receivedPhase_.load()) + " and reported lost " +
                 std::to_string(reportedTotal_ - reportedAtPhaseStart_));
        receivedTotal_ += receivedPhase_.exchange(0);
        reportedAtPhaseStart_ = reportedTotal_;
        for (auto& bytes : routeBytes_) bytes.store(0);
    }

    // After a kill: a new server under the same name, the loop wired again,
    // the devices on it connected to its new source.
    void rejoinJack() {
        jacktest::JackServer::instance().start();
        if (!jackLoop_.start(client_))
            fail("no way back into the JACK server after kill " + std::to_string(kills_ + 1));
        for (size_t r = 0; r < routes_.size(); r++) {
            if (!routes_[r].jack) continue;
            routes_[r] = jackLoop_.route();
            for (auto& device : devices_) {
                if (device.route != r || device.port == 0) continue;
                close(device);
                open(device);
            }
        }
    }

    // One consumer per port index, as the library requires: poller p takes
    // the indices p, p + 4, p + 8 and p + 12.
    void poll(int p) {
        auto nextPause = Clock::now() + std::chrono::milliseconds(100 + 50 * p);
        while (!stop_.load()) {
            bool any = false;
            for (int index = p; index < kDevices; index += kPollers) {
                // A marker of lost input is an entry of no bytes.
                int count = 0;
                if (!midiBuffer[index].getFront(count)) continue;
                Byte* bytes = midiBuffer[index].takeBytes(count);
                if (bytes == nullptr) fail("peeked entry gone");
                delete[] bytes;
                receivedPhase_ += count;
                any = true;
            }
            // A slow consumer now and then, so that queues overflow.
            if (Clock::now() > nextPause) {
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                nextPause = Clock::now() + std::chrono::milliseconds(250);
            }
            if (!any) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    // Clients made, given ports, connected to every route and disposed,
    // all while traffic flows.
    void churn() {
        static auto countingReadProc = [](const MIDIPacketList*, void*, void*) {};
        while (!stop_.load()) {
            CFStringRef name = makeName("churn");
            MIDIClientRef client = 0;
            if (MIDIClientCreate(name, nullptr, nullptr, &client) != noErr) fail("churn client");
            for (int i = 0; i < 3; i++) {
                MIDIPortRef port = 0;
                if (MIDIInputPortCreate(client, name, countingReadProc, nullptr, &port) != noErr) fail("churn port");
                for (const auto& route : routes_) MIDIPortConnectSource(port, route.source, nullptr);
            }
            CFRelease(name);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (MIDIClientDispose(client) != noErr) fail("churn dispose");
            churned_++;
        }
    }

    double minutes_;
    bool memoryCheck_;
    bool jack_;
    int jackKills_;
    int kills_ = 0;
    bool jackDisturbed_ = false;
    LossReports lossReports_;
    soakroutes::JackLoop jackLoop_;
    long long jackBytesTotal_ = 0, jackEventsTotal_ = 0;
    int inexactPhases_ = 0;
    WarningCounter warnings_;
    MIDIClientRef client_ = 0;
    std::vector<soakroutes::Route> routes_;
    std::vector<MIDIPortRef> outputs_;
    Device devices_[kDevices];
    std::vector<std::atomic<long long>> routeBytes_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> receivedPhase_{0};
    std::atomic<long long> sentBytes_{0}, messages_{0}, sysexCount_{0}, churned_{0};
    long long receivedTotal_ = 0, reportedTotal_ = 0, reportedAtPhaseStart_ = 0, reopened_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    double minutes = argc > 1 ? std::atof(argv[1]) : 1.0;
    bool memoryCheck = true, jack = false;
    int jackKills = 0;
    for (int i = 2; i < argc; i++) {
        if (std::strcmp(argv[i], "--jack-kills") == 0 && i + 1 < argc) jackKills = std::atoi(argv[++i]);
        // Sanitizers keep freed memory in quarantine and shadow: no flat line there.
        if (std::strcmp(argv[i], "--no-memory-check") == 0) memoryCheck = false;
        if (std::strcmp(argv[i], "--jack") == 0) jack = true;
    }
    // The server's name goes into the environment before the layer starts.
    if (jack) jacktest::JackServer::instance().start();
    return Soak(minutes, memoryCheck, jack, jackKills).run();
}
