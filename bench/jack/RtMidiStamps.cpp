// RtMidi's time stamps for the events of bench/jack's timing phase: opens
// the JACK port PORT with RtMidiIn, takes COUNT messages (or waits 60 s) and
// prints "STAMP MICROSECONDS HEX" for each, its time the sum of the delta
// times RtMidi gave, from the first message on.
//
//   rtmidi_stamps PORT COUNT
//
// Threads: RtMidi calls onMessage() on its input thread; the main thread
// waits, then prints under the same lock.
#include <rtmidi/RtMidi.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Stamp {
    double seconds;
    unsigned long bytes;
};

std::mutex mutex;
std::condition_variable arrived;
std::vector<Stamp> stamps;
double elapsed = 0;

void onMessage(double delta, std::vector<unsigned char>* message, void*) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!stamps.empty()) elapsed += delta;
    unsigned long packed = 0;
    for (size_t i = 0; i < message->size() && i < 3; i++) packed = packed << 8 | (*message)[i];
    stamps.push_back(Stamp{elapsed, packed});
    arrived.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rtmidi_stamps PORT COUNT\n");
        return 2;
    }
    size_t count = std::strtoul(argv[2], nullptr, 10);
    try {
        RtMidiIn in(RtMidi::UNIX_JACK, "rtmidistamps");
        unsigned int port = in.getPortCount();
        for (unsigned int i = 0; i < in.getPortCount(); i++)
            if (in.getPortName(i).find(argv[1]) != std::string::npos) port = i;
        if (port == in.getPortCount()) {
            std::fprintf(stderr, "rtmidi_stamps: no port %s\n", argv[1]);
            return 1;
        }
        in.setCallback(onMessage);
        in.openPort(port, "in");
        std::printf("ready\n");
        std::fflush(stdout);
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(60), [count] { return stamps.size() >= count; });
        for (const Stamp& stamp : stamps) std::printf("STAMP %.0f %06lx\n", stamp.seconds * 1e6, stamp.bytes);
        std::fflush(stdout);
    } catch (const RtMidiError& error) {
        std::fprintf(stderr, "rtmidi_stamps: %s\n", error.getMessage().c_str());
        return 1;
    }
    return 0;
}
