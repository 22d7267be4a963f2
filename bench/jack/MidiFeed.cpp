// A JACK client that sends a steady stream of 3-byte note-ons out of its
// port "out", for measuring what receiving costs: every receiver connected to
// it gets the same stream in the same cycles. It sends only while switched
// on, so that the receivers can be measured idle and receiving with the one
// client in place.
//
//   midi_feed CLIENT-NAME RATE     (SIGUSR1 starts the stream, SIGUSR2 stops
//                                  it, SIGTERM or SIGINT ends the client)
//
// Threads: JACK's real-time thread runs process(), which writes the events
// due in its cycle at their frames; the main thread waits for signals.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <pthread.h>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

jack_port_t* outPort = nullptr;
std::atomic<bool> sending{false};
std::atomic<unsigned long> sent{0};
double framesPerEvent = 48.0;
double nextEventFrame = 0;  // process thread only, counted from the first cycle that sends
uint64_t framesSoFar = 0;   // likewise

int process(jack_nframes_t frames, void*) {
    void* out = jack_port_get_buffer(outPort, frames);
    jack_midi_clear_buffer(out);
    if (!sending.load(std::memory_order_relaxed)) {
        framesSoFar = 0;
        nextEventFrame = 0;
        return 0;
    }
    uint64_t end = framesSoFar + frames;
    while (nextEventFrame < static_cast<double>(end)) {
        auto offset = static_cast<jack_nframes_t>(nextEventFrame - static_cast<double>(framesSoFar));
        unsigned long n = sent.load(std::memory_order_relaxed);
        jack_midi_data_t note[3] = {0x90, static_cast<jack_midi_data_t>((n >> 7) & 0x7F),
                                    static_cast<jack_midi_data_t>(n & 0x7F)};
        if (jack_midi_event_write(out, offset, note, sizeof note) == 0) sent.store(n + 1, std::memory_order_relaxed);
        nextEventFrame += framesPerEvent;
    }
    framesSoFar = end;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::atof(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: midi_feed CLIENT-NAME RATE\n");
        return 2;
    }
    // Blocked before JACK starts its threads, so that only sigwait sees them.
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&wanted, s);
    pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
    jack_client_t* client = jack_client_open(argv[1], JackNoStartServer, nullptr);
    if (client == nullptr) {
        std::fprintf(stderr, "midi_feed: no JACK server\n");
        return 1;
    }
    framesPerEvent = jack_get_sample_rate(client) / std::atof(argv[2]);
    outPort = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client, process, nullptr);
    if (outPort == nullptr || jack_activate(client) != 0) {
        std::fprintf(stderr, "midi_feed: cannot activate\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        int signal = 0;
        sigwait(&wanted, &signal);
        if (signal == SIGUSR1) {
            sending = true;
        } else if (signal == SIGUSR2) {
            sending = false;
        } else {
            break;
        }
    }
    jack_deactivate(client);
    std::printf("sent %lu\n", sent.load());
    jack_client_close(client);
    return 0;
}
