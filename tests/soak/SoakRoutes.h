// The routes the soak sends on: a destination whose input comes back out of
// a source. The built-in bus is one on every machine; with a JACK server
// (started here, by process id, under a name of its own) there is a loop
// through it as well: the layer's JACK output port wired back into its JACK
// input port.
#pragma once

#include "JackTestSupport.h"

#include <CoreMIDI/CoreMIDI.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace soakroutes {

struct Route {
    std::string name;
    MIDIEndpointRef destination;
    MIDIEndpointRef source;
    bool jack = false;
};

inline std::string nameOf(MIDIEndpointRef endpoint) {
    CFStringRef value = nullptr;
    if (MIDIObjectGetStringProperty(endpoint, kMIDIPropertyName, &value) != noErr || value == nullptr) return "";
    std::string name;
    CFIndex length = CFStringGetLength(value);
    std::vector<UniChar> units(static_cast<size_t>(length) + 1);
    CFStringGetCharacters(value, CFRangeMake(0, length), units.data());
    for (CFIndex i = 0; i < length; i++) name.push_back(units[i] < 0x80 ? static_cast<char>(units[i]) : '?');
    CFRelease(value);
    return name;
}

inline void keeperReadProc(const MIDIPacketList* list, void* refCon, void*) {
    static_cast<std::atomic<size_t>*>(refCon)->fetch_add(list->numPackets);
}

// The JACK loop and what keeps it: the clients whose ports it runs through,
// and an input port that stays connected so that the layer keeps its JACK
// input port while devices come and go.
class JackLoop {
public:
    // Also after the server was killed and started again: the clients and
    // the wiring are made anew, the layer's ports stay.
    bool start(MIDIClientRef client) {
        using namespace jacktest;
        quiet_.reset();
        sine_.reset();
        heard_ = 0;
        quiet_ = startJackClient({"jack_midiseq", "SoakQuiet", "172800000", "172799000", "60", "10"}, "SoakQuiet:out");
        sine_ = startJackClient({"jack_midisine"}, "midisine:midi_in");
        if (!waitUntil([] { return findSource("SoakQuiet:out") != 0 && findDestination("midisine:midi_in") != 0; }))
            return false;
        route_ = {"JACK loop", findDestination("midisine:midi_in"), findSource("SoakQuiet:out"), true};
        if (keeper_ == 0) {
            CFStringRef name = cfString("jack keeper");
            MIDIInputPortCreate(client, name, keeperReadProc, &heard_, &keeper_);
            MIDIOutputPortCreate(client, name, &out_);
            CFRelease(name);
        }
        if (MIDIPortConnectSource(keeper_, route_.source, nullptr) != noErr) return false;
        sendMessage(out_, route_.destination, {0xFE});  // makes the layer's JACK output port
        if (!waitForPort("tessmidi out:~out_1") || run({"jack_connect", "tessmidi out:~out_1", "tessmidi:~in_1"}) != 0)
            return false;
        // Probe until the loop answers, then let stray probes drain.
        bool looped = false;
        for (int attempt = 0; attempt < 30 && !looped; ++attempt) {
            sendMessage(out_, route_.destination, {0xFE});
            looped = waitUntil([&] { return heard_.load() > 0; }, std::chrono::seconds(1));
        }
        size_t seen = 0;
        do {
            seen = heard_.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (heard_.load() != seen);
        return looped;
    }
    const Route& route() const { return route_; }
    MIDIPortRef output() const { return out_; }

private:
    std::unique_ptr<jacktest::Child> quiet_, sine_;
    Route route_;
    MIDIPortRef keeper_ = 0, out_ = 0;
    std::atomic<size_t> heard_{0};
};

inline std::vector<Route> findRoutes(MIDIClientRef) {
    std::vector<Route> routes;
    MIDIEndpointRef busIn = 0, busOut = 0;
    for (ItemCount i = 0; i < MIDIGetNumberOfDestinations(); i++)
        if (nameOf(MIDIGetDestination(i)) == "Bus 1") busIn = MIDIGetDestination(i);
    for (ItemCount i = 0; i < MIDIGetNumberOfSources(); i++)
        if (nameOf(MIDIGetSource(i)) == "Bus 1") busOut = MIDIGetSource(i);
    if (busIn != 0 && busOut != 0) routes.push_back({"Bus 1", busIn, busOut});
    return routes;
}

}  // namespace soakroutes
