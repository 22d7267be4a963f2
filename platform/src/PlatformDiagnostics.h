// What the layer can tell about itself, for tests and leak checks. Not part
// of the CoreMIDI interface, and not exported from the library.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>

namespace midiplatform {

// Strings made by CFStringCreate* and not yet released.
long liveStringCount();
// Clients, ports and endpoints alive in the layer's object table.
size_t liveObjectCount();
// An immortal string for the layer's constants.
CFStringRef makeConstantString(const char* ascii);

}  // namespace midiplatform
