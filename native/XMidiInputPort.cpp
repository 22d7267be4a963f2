// Natives of tessmidi.MidiInputPort.
#include "tessmidi_MidiInputPort.h"

#include <CoreMIDI/CoreMIDI.h>

JNIEXPORT void JNICALL Java_tessmidi_MidiInputPort_nPortConnectSource(JNIEnv*, jobject, jlong jMidiPortRef,
                                                                      jlong jSourceEndpointRef) {
    // The connection context is null because MyReadProc ignores it: sources connected to one port
    // all land in that port's queue.
    MIDIPortConnectSource(static_cast<MIDIPortRef>(jMidiPortRef), static_cast<MIDIEndpointRef>(jSourceEndpointRef),
                          nullptr);
}
