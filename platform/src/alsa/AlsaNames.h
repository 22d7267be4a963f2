// What the layer tells about an ALSA sequencer port.
//
//   "name"          the port's name, as ALSA tools show it ("Midi Through Port-0")
//   "model"         the name of the client that owns it: the card's or the program's
//                   name ("Midi Through", "aseqdump")
//   "manufacturer"  "ALSA": the sequencer knows no vendors, and this tells the
//                   port apart from the same device seen through a JACK server
//   "displayName"   the port name when it already begins with the client's name,
//                   else "client: port"
//
// Client and port numbers are left out on purpose, because they depend on the
// order in which cards were probed and programs started. Two ports whose
// client and port names are both equal (two identical USB devices, two copies
// of one program) get " #2", " #3"... after name and displayName, in the
// order the layer first saw them. So each keeps its names while it exists,
// and the same set of devices plugged in the same order gets the same names
// in every run.
#pragma once

#include "../Layer.h"

#include <string>

namespace midiplatform {

// `ordinal` 1 is the first port of its names, and gets no suffix.
Properties alsaPortProperties(const std::string& clientName, const std::string& portName, int ordinal);

}  // namespace midiplatform
