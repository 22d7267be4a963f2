// The natives of tessmidi.MidiSetup count and look up sources and
// destinations. A reference goes to Java sign-extended, so one with bit 31
// set arrives negative.
#include "tessmidi_MidiSetup.h"

#include "JavaBoundary.h"

#include <CoreMIDI/CoreMIDI.h>

JNIEXPORT jint JNICALL Java_tessmidi_MidiSetup_nGetNumberOfSources(JNIEnv*, jobject) {
    return static_cast<jint>(MIDIGetNumberOfSources());
}

JNIEXPORT jint JNICALL Java_tessmidi_MidiSetup_nGetNumberOfDestinations(JNIEnv*, jobject) {
    return static_cast<jint>(MIDIGetNumberOfDestinations());
}

JNIEXPORT jlong JNICALL Java_tessmidi_MidiSetup_nGetSource(JNIEnv*, jobject, jint jIndex) {
    MIDIEndpointRef sourceRef = MIDIGetSource(static_cast<ItemCount>(jIndex));
    return widened(sourceRef);
}

JNIEXPORT jlong JNICALL Java_tessmidi_MidiSetup_nGetDestination(JNIEnv*, jobject, jint jIndex) {
    MIDIEndpointRef destRef = MIDIGetDestination(static_cast<ItemCount>(jIndex));
    return widened(destRef);
}
