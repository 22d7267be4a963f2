// The routes the soak sends on: a destination whose input comes back out of
// a source. The built-in bus is one on every machine.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include <string>
#include <vector>

namespace soakroutes {

struct Route {
    std::string name;
    MIDIEndpointRef destination;
    MIDIEndpointRef source;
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
