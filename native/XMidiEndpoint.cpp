// The natives of tessmidi.MidiEndpoint read string properties of MIDI objects.
#include "tessmidi_MidiEndpoint.h"

#include "NStringHandler.h"

#include <CoreMIDI/CoreMIDI.h>

JNIEXPORT jstring JNICALL Java_tessmidi_MidiEndpoint_nGetStringProperty(JNIEnv* env, jobject, jlong jEndpointRef,
                                                                        jstring jPropertyIdent, jstring jDefaultValue) {
    // The default itself is returned, not a copy, because a caller may test
    // the answer by identity.
    jstring result = jDefaultValue;
    NStringHandler s;
    CFStringRef cfPropertyIdent = s.JStringToCFString(env, jPropertyIdent);
    if (cfPropertyIdent == nullptr) return result;
    CFStringRef cfValue = nullptr;
    MIDIObjectGetStringProperty(static_cast<MIDIObjectRef>(jEndpointRef), cfPropertyIdent, &cfValue);
    s.CFStringRelease(cfPropertyIdent);
    if (cfValue != nullptr) result = s.CFStringToJString(env, cfValue);
    return result;
}
