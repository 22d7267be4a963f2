// A JACK client that copies every MIDI event from its port "in" to its port
// "out" in the same process cycle, so that two senders can be compared over
// one and the same road. It also owns `idle` output ports that never carry
// anything, for measurements that need many sources open at once.
//
//   midi_thru CLIENT-NAME IDLE-PORTS     (runs until SIGTERM or SIGINT)
//
// Threads: JACK's real-time thread runs process(), which only copies; the
// main thread waits for the signal to stop and reports what process() counted.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <pthread.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

jack_port_t* inPort = nullptr;
jack_port_t* outPort = nullptr;
std::vector<jack_port_t*> idlePorts;
std::atomic<unsigned long> copied{0};
std::atomic<unsigned long> dropped{0};

int process(jack_nframes_t frames, void*) {
    void* in = jack_port_get_buffer(inPort, frames);
    void* out = jack_port_get_buffer(outPort, frames);
    jack_midi_clear_buffer(out);
    for (jack_port_t* idle : idlePorts) jack_midi_clear_buffer(jack_port_get_buffer(idle, frames));
    jack_nframes_t events = jack_midi_get_event_count(in);
    for (jack_nframes_t i = 0; i < events; i++) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, in, i) != 0) continue;
        if (jack_midi_event_write(out, event.time, event.buffer, event.size) == 0)
            copied.fetch_add(1, std::memory_order_relaxed);
        else
            dropped.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: midi_thru CLIENT-NAME IDLE-PORTS\n");
        return 2;
    }
    // Blocked before JACK starts its threads, so that only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    jack_client_t* client = jack_client_open(argv[1], JackNoStartServer, nullptr);
    if (client == nullptr) {
        std::fprintf(stderr, "midi_thru: no JACK server\n");
        return 1;
    }
    inPort = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    outPort = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    for (int i = 1; i <= std::atoi(argv[2]); i++) {
        std::string name = "idle" + std::to_string(i);
        idlePorts.push_back(jack_port_register(client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0));
    }
    jack_set_process_callback(client, process, nullptr);
    if (jack_activate(client) != 0) {
        std::fprintf(stderr, "midi_thru: cannot activate\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    jack_deactivate(client);
    std::printf("copied %lu dropped %lu\n", copied.load(), dropped.load());
    jack_client_close(client);
    return 0;
}
