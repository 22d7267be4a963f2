// A JACK client that plays MIDI events at known frames, or records the frame
// of every event it receives, for the tests and the benchmark of time stamps.
//
//   timed_peer play NAME LEAD-MS < EVENTS   registers NAME:out; once the port
//       is connected (and LEAD-MS later), plays each line "FRAME HEX-BYTES"
//       of EVENTS at the frame START + FRAME; prints "start START" first,
//       then "played FRAME MICROS" for each event as it goes, and "done"
//       when the last has gone; exits after that.
//   timed_peer record NAME                  registers NAME:in and prints
//       "FRAME HEX-BYTES MICROS" for each event, at its absolute frame,
//       until standard input closes.
// MICROS is the frame's time on JACK's clock (jack_frames_to_time), read in
// the cycle that carried the event: a test server that runs late moves its
// frames against the clock, and this is where an event really was.
//
// Threads: the process callback only copies between the port and a ring; the
// main thread fills or drains the ring and prints.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Event {
    uint32_t frame;  // absolute, once `start` is known
    uint8_t size;
    uint8_t bytes[3];
    uint64_t micros;  // the frame's time, once it was played or received
};

jack_client_t* client = nullptr;
jack_port_t* port = nullptr;
jack_ringbuffer_t* ring = nullptr;
jack_ringbuffer_t* played = nullptr;  // play: what went, for the main thread to print
bool playing = false;
std::atomic<bool> started{false};
std::atomic<uint32_t> startFrame{0};
// Played from the ring by the process callback: the next event, peeked.
Event pending{};
bool havePending = false;

int process(jack_nframes_t frames, void*) {
    void* buffer = jack_port_get_buffer(port, frames);
    jack_nframes_t cycle = jack_last_frame_time(client);
    if (!playing) {
        uint32_t count = jack_midi_get_event_count(buffer);
        for (uint32_t i = 0; i < count; i++) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0) continue;
            Event record{cycle + event.time,
                         static_cast<uint8_t>(event.size < 3 ? event.size : 3),
                         {0, 0, 0},
                         jack_frames_to_time(client, cycle + event.time)};
            std::memcpy(record.bytes, event.buffer, record.size);
            if (jack_ringbuffer_write_space(ring) >= sizeof record)
                jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&record), sizeof record);
        }
        return 0;
    }
    jack_midi_clear_buffer(buffer);
    if (!started.load()) return 0;
    for (;;) {
        if (!havePending) {
            if (jack_ringbuffer_read_space(ring) < sizeof pending) break;
            jack_ringbuffer_read(ring, reinterpret_cast<char*>(&pending), sizeof pending);
            havePending = true;
        }
        int32_t offset = static_cast<int32_t>(pending.frame - cycle);
        if (offset >= static_cast<int32_t>(frames)) break;
        if (offset < 0) offset = 0;  // late: the test sees it in the frames it records
        jack_midi_event_write(buffer, static_cast<jack_nframes_t>(offset), pending.bytes, pending.size);
        pending.frame = cycle + static_cast<jack_nframes_t>(offset);
        pending.micros = jack_frames_to_time(client, pending.frame);
        if (jack_ringbuffer_write_space(played) >= sizeof pending)
            jack_ringbuffer_write(played, reinterpret_cast<const char*>(&pending), sizeof pending);
        havePending = false;
    }
    return 0;
}

void hex(const uint8_t* bytes, int size) {
    for (int i = 0; i < size; i++) std::printf("%02x", bytes[i]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: timed_peer play NAME LEAD-MS < EVENTS | timed_peer record NAME\n");
        return 2;
    }
    playing = std::strcmp(argv[1], "play") == 0;
    jack_status_t status;
    client = jack_client_open(argv[2], JackNoStartServer, &status);
    if (client == nullptr) {
        std::fprintf(stderr, "timed_peer: no JACK server\n");
        return 1;
    }
    port = jack_port_register(client, playing ? "out" : "in", JACK_DEFAULT_MIDI_TYPE,
                              playing ? JackPortIsOutput : JackPortIsInput, 0);
    ring = jack_ringbuffer_create(1 << 20);
    played = jack_ringbuffer_create(1 << 20);
    std::vector<Event> events;
    if (playing) {
        char line[256];
        while (std::fgets(line, sizeof line, stdin) != nullptr) {
            Event event{};
            unsigned long frame = 0;
            char bytes[64] = {0};
            if (std::sscanf(line, "%lu %63s", &frame, bytes) != 2) continue;
            event.frame = static_cast<uint32_t>(frame);
            size_t digits = std::strlen(bytes);
            for (size_t i = 0; i + 2 <= digits && event.size < 3; i += 2) {
                unsigned value = 0;
                std::sscanf(bytes + i, "%2x", &value);
                event.bytes[event.size++] = static_cast<uint8_t>(value);
            }
            events.push_back(event);
        }
    }
    jack_set_process_callback(client, process, nullptr);
    if (port == nullptr || ring == nullptr || played == nullptr || jack_activate(client) != 0) {
        std::fprintf(stderr, "timed_peer: cannot set up the client\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (playing) {
        while (jack_port_connected(port) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argc > 3 ? argv[3] : "500")));
        // Far enough ahead that the first events are in the ring in time.
        uint32_t start = jack_frame_time(client) + jack_get_sample_rate(client) / 5;
        size_t next = 0;
        std::printf("start %u\n", start);
        std::fflush(stdout);
        size_t printed = 0;
        auto printPlayed = [&printed] {
            Event event;
            while (jack_ringbuffer_read_space(played) >= sizeof event) {
                jack_ringbuffer_read(played, reinterpret_cast<char*>(&event), sizeof event);
                std::printf("played %u %llu\n", event.frame, static_cast<unsigned long long>(event.micros));
                ++printed;
            }
            std::fflush(stdout);
        };
        // Fills the ring a little ahead, so that it never holds all of a long file.
        while (next < events.size()) {
            while (next < events.size() && jack_ringbuffer_write_space(ring) >= sizeof(Event)) {
                Event event = events[next++];
                event.frame += start;
                jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&event), sizeof event);
            }
            started.store(true);
            printPlayed();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        started.store(true);
        // Done once every event went, or, should cycles be lost on a loaded
        // machine, five seconds after the last one was due.
        uint32_t last = events.empty() ? start : events.back().frame + start;
        while (printed < events.size() && static_cast<int32_t>(jack_frame_time(client) - last) <
                                              static_cast<int32_t>(jack_get_sample_rate(client)) * 5) {
            printPlayed();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        printPlayed();
        std::printf("done\n");
        std::fflush(stdout);
        jack_client_close(client);
        return 0;
    }
    // Records until standard input closes.
    std::atomic<bool> ending{false};
    std::thread watcher([&ending] {
        char buffer[64];
        while (read(0, buffer, sizeof buffer) > 0) {
        }
        ending.store(true);
    });
    while (!ending.load()) {
        Event event;
        while (jack_ringbuffer_read_space(ring) >= sizeof event) {
            jack_ringbuffer_read(ring, reinterpret_cast<char*>(&event), sizeof event);
            std::printf("%u ", event.frame);
            hex(event.bytes, event.size);
            std::printf(" %llu\n", static_cast<unsigned long long>(event.micros));
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    watcher.join();
    jack_client_close(client);
    return 0;
}
