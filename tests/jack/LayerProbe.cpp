// Prints what the layer offers in a process of its own, for tests that need
// a fresh process with an environment of their choosing: one line per
// endpoint ("source MODEL", "destination MODEL"), then "bus ok" if a note
// sent to "Bus 1" came back out of it.
//
// With "send-and-exit MODEL" it sends a note-on, a note-off and All Notes Off
// to that destination and returns at once, as a program does that silences
// its notes on its way out.
//
//   jack_layer_probe [--client NAME] [--send MODEL] [--list-jack]
//
// With "stalled-source FILE close|exit" it publishes a virtual source, sends
// a note out of it, prints "ready" and waits until FILE exists (by then the
// test has stopped the server); then it sends a note-off and either disposes
// of the source, printing how long that took ("closed in N ms"), or returns
// at once with the source still there.
//
// --client makes a client called NAME before anything else. --send sends a
// note-on to the destination MODEL, then (after --list-jack has printed the
// server's ports, "port NAME") a note-off, and returns at once: what was sent
// must still go out as the process exits.
#include "JackTestSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

using namespace jacktest;

namespace {

int sendAndExit(const char* model) {
    MIDIEndpointRef destination = 0;
    waitUntil([&] { return (destination = findDestination(model)) != 0; });
    if (destination == 0) return 1;
    MIDIClientRef client = 0;
    MIDIPortRef out = 0;
    CFStringRef name = cfString("probe");
    MIDIClientCreate(name, nullptr, nullptr, &client);
    MIDIOutputPortCreate(client, name, &out);
    CFRelease(name);
    sendMessage(out, destination, {0x90, 0x3C, 0x64});
    sendMessage(out, destination, {0x80, 0x3C, 0x00});
    sendMessage(out, destination, {0xB0, 0x7B, 0x00});
    return 0;
}

int stalledSource(const char* flag, bool close) {
    MIDIClientRef client = 0;
    MIDIEndpointRef source = 0;
    CFStringRef name = cfString("Stalled Out");
    MIDIClientCreate(name, nullptr, nullptr, &client);
    MIDISourceCreate(client, name, &source);
    CFRelease(name);
    auto note = [source](Byte status, Byte velocity) {
        Byte storage[32];
        auto* list = reinterpret_cast<MIDIPacketList*>(storage);
        Byte bytes[3] = {status, 0x3C, velocity};
        MIDIPacketListAdd(list, sizeof storage, MIDIPacketListInit(list), 0, 3, bytes);
        MIDIReceived(source, list);
    };
    note(0x90, 0x64);
    std::printf("ready\n");
    std::fflush(stdout);
    waitUntil([flag] { return access(flag, F_OK) == 0; }, std::chrono::seconds(60));
    note(0x80, 0x00);
    if (!close) return 0;
    auto started = std::chrono::steady_clock::now();
    MIDIEndpointDispose(source);
    std::printf(
        "closed in %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "send-and-exit") == 0) return sendAndExit(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "stalled-source") == 0)
        return stalledSource(argv[2], std::strcmp(argv[3], "close") == 0);
    const char* clientName = nullptr;
    const char* sendTo = nullptr;
    bool listJack = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--client") == 0 && i + 1 < argc) clientName = argv[++i];
        if (std::strcmp(argv[i], "--send") == 0 && i + 1 < argc) sendTo = argv[++i];
        if (std::strcmp(argv[i], "--list-jack") == 0) listJack = true;
    }
    MIDIClientRef client = 0;
    if (clientName != nullptr) {
        CFStringRef name = cfString(clientName);
        MIDIClientCreate(name, nullptr, nullptr, &client);
        CFRelease(name);
    }
    if (sendTo != nullptr) {
        MIDIPortRef out = 0;
        CFStringRef name = cfString("probe out");
        MIDIOutputPortCreate(client, name, &out);
        CFRelease(name);
        waitUntil([&] { return findDestination(sendTo) != 0; });
        MIDIEndpointRef destination = findDestination(sendTo);
        sendMessage(out, destination, {0x90, 0x3C, 0x64});
        if (listJack) {
            // The send made our output port a moment after it returned.
            waitUntil([] { return jackPorts().find(" out:~out_1\n") != std::string::npos; }, std::chrono::seconds(10));
            std::istringstream ports(jackPorts());
            for (std::string line; std::getline(ports, line);) std::printf("port %s\n", line.c_str());
        }
        std::fflush(stdout);
        sendMessage(out, destination, {0x80, 0x3C, 0x00});
        return 0;
    }

    for (ItemCount i = 0, n = MIDIGetNumberOfSources(); i < n; ++i)
        std::printf("source %s\n", stringProperty(MIDIGetSource(i), kMIDIPropertyModel).c_str());
    for (ItemCount i = 0, n = MIDIGetNumberOfDestinations(); i < n; ++i)
        std::printf("destination %s\n", stringProperty(MIDIGetDestination(i), kMIDIPropertyModel).c_str());

    Recorder recorder;
    MIDIPortRef in = 0, out = 0;
    CFStringRef name = cfString("probe");
    MIDIClientCreate(name, nullptr, nullptr, &client);
    MIDIInputPortCreate(client, name, &Recorder::readProc, &recorder, &in);
    MIDIOutputPortCreate(client, name, &out);
    CFRelease(name);
    MIDIPortConnectSource(in, MIDIGetSource(0), nullptr);
    sendMessage(out, MIDIGetDestination(0), {0x90, 0x3C, 0x64});
    if (waitUntil([&] { return recorder.byteCount() >= 3; }) && recorder.bytes() == std::vector<Byte>{0x90, 0x3C, 0x64})
        std::printf("bus ok\n");
    std::fflush(stdout);
    MIDIClientDispose(client);
    return 0;
}
