// The short names of the JACK ports that carry a device's traffic (links),
// and which names a virtual endpoint may take.
//
// A link is named "~in_N" or "~out_N", with N counting from 1. PipeWire's
// JACK may append "-M" when another process's client has our client's name,
// as it lets clients share one. No virtual endpoint may take a name of that
// form, so that every process that runs this backend, on any server, tells
// our links from published ports by the name alone, from the moment the port
// appears. Links are never endpoints, neither of the process that made them
// nor of any other. The rule needs nothing the server keeps beside the port
// (JACK's metadata is kept per user and set after the port shows), and a
// link never takes the name of a virtual endpoint's port.
#pragma once

#include <cstddef>
#include <string>

namespace midiplatform::jack {

// Returns the name of the link of that direction and index (0 for the
// first), such as "~in_1" or "~out_1".
std::string linkPortName(bool input, size_t index);

// Whether a port's short name has a link's form.
bool isLinkPortName(const char* shortName);

}  // namespace midiplatform::jack
