/*
 * Turns a port's client name, port name and ordinal into the UTF-16 properties the layer shows.
 */
#include "AlsaNames.h"

namespace midiplatform {

Properties alsaPortProperties(const std::string& clientName, const std::string& portName, int ordinal) {
    std::string suffix = ordinal > 1 ? " #" + std::to_string(ordinal) : std::string();
    // A bare prefix test with no word boundary: client "USB" also matches port "USBMIDI 1".
    bool portNamesItsClient = !clientName.empty() && portName.compare(0, clientName.size(), clientName) == 0;
    // Client "Synth", port "In" and ordinal 2 end as "Synth: In #2"; with an empty port name,
    // "Synth #2".
    std::string displayName = portNamesItsClient || clientName.empty() ? portName
                              : portName.empty()                       ? clientName
                                                                       : clientName + ": " + portName;
    return Properties{
        {u"name", toUtf16(portName + suffix)},
        {u"manufacturer", u"ALSA"},
        {u"model", toUtf16(clientName)},
        {u"displayName", toUtf16(displayName + suffix)},
    };
}

}  // namespace midiplatform
