// The natives of tessmidi.MidiClient make a client and its ports. Every create
// returns 0 when nothing was made, and the library remembers none of them.
#include "tessmidi_MidiClient.h"

#include "JavaBoundary.h"
#include "NMidiBuffer.h"
#include "NStringHandler.h"
#include "XMMidiTransmitter.h"
#include "extension/NClientRunLoop.h"

#include <CoreMIDI/CoreMIDI.h>

#include <cstdint>

JNIEXPORT jlong JNICALL Java_tessmidi_MidiClient_nMIDIClientCreate(JNIEnv* env, jobject, jstring jName) {
    NStringHandler s;
    CFStringRef cfName = s.JStringToCFString(env, jName);
    if (cfName == nullptr) return 0;
    MIDIClientRef clientRef = 0;
    // The process's first client is made on the library's run-loop thread,
    // where CoreMIDI then calls every client's notify proc.
    NClientRunLoop::clientCreate(cfName, nullptr, nullptr, &clientRef);
    s.CFStringRelease(cfName);
    return widened(clientRef);
}

JNIEXPORT void JNICALL Java_tessmidi_MidiClient_nMIDIClientDispose(JNIEnv*, jobject, jlong jClientRef) {
    // The cast keeps the low 32 bits, which undoes the sign extension. The client's ports end with
    // it.
    MIDIClientDispose(static_cast<MIDIClientRef>(jClientRef));
}

JNIEXPORT jlong JNICALL Java_tessmidi_MidiClient_nInputPortCreate(JNIEnv* env, jobject, jlong jClientRef,
                                                                  jstring jPortName, jint jPortIndex) {
    // The port index selects the port's queue in midiBuffer, so an index
    // outside the table would make the read callback write outside it.
    if (jPortIndex < 0 || jPortIndex >= PORT_INDEX_COUNT) return 0;
    NStringHandler s;
    CFStringRef cfPortName = s.JStringToCFString(env, jPortName);
    if (cfPortName == nullptr) return 0;
    MIDIClientRef client = static_cast<MIDIClientRef>(jClientRef);
    int notifyIndex = jPortIndex;
    MIDIPortRef portRef = 0;
    MIDIInputPortCreate(client, cfPortName, MyReadProc, reinterpret_cast<void*>(static_cast<intptr_t>(notifyIndex)),
                        &portRef);
    s.CFStringRelease(cfPortName);
    return widened(portRef);
}

JNIEXPORT jlong JNICALL Java_tessmidi_MidiClient_nOutputPortCreate(JNIEnv* env, jobject, jlong jClientRef,
                                                                   jstring jPortName, jint) {
    NStringHandler s;
    CFStringRef cfPortName = s.JStringToCFString(env, jPortName);
    if (cfPortName == nullptr) return 0;
    MIDIClientRef client = static_cast<MIDIClientRef>(jClientRef);
    MIDIPortRef portRef = 0;
    MIDIOutputPortCreate(client, cfPortName, &portRef);
    s.CFStringRelease(cfPortName);
    return widened(portRef);
}
