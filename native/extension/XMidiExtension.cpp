// Natives of tessmidi.MidiExtension, beyond the fifteen natives of the seven
// classes that the nine units serve: virtual endpoints that other programs
// see, word of endpoints that come and go, and output ports that go with
// their device. Like the nine, written against
// CoreMIDI's names alone, so that the unit builds wherever they do.
//
// Threads: the natives run on Java threads. CoreMIDI calls the notify
// callback on a thread of its own; it never calls into Java, it only counts
// changes, which nAwaitSetupChange waits for.
#include "tessmidi_MidiExtension.h"

#include "NMidiBuffer.h"
#include "NStringHandler.h"
#include "XMMidiTransmitter.h"

#include <CoreMIDI/CoreMIDI.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

void MyReadProc(const MIDIPacketList* pktlist, void* refCon, void* connRefCon);

namespace {

// The longest message nReceived pushes, and the list around it: as for sends.
const int RECEIVED_MESSAGE_SIZE = 33000;
const int PACKET_LIST_OVERHEAD = 4 + 10;

// The notifications of every watching client, counted. Never destroyed: the
// notify callback may still run while the process exits.
struct SetupChanges {
    std::mutex mutex;
    std::condition_variable changed;
    jlong generation = 0;
    bool ending = false;  // the JVM ends: waits return at once
};

SetupChanges& setupChanges() {
    static SetupChanges* changes = new SetupChanges();
    return *changes;
}

void SetupNotifyProc(const MIDINotification*, void*) {
    SetupChanges& changes = setupChanges();
    {
        std::lock_guard<std::mutex> lock(changes.mutex);
        ++changes.generation;
    }
    changes.changed.notify_all();
}

jlong widened(MIDIObjectRef ref) { return static_cast<jlong>(static_cast<SInt32>(ref)); }

}  // namespace

JNIEXPORT jlong JNICALL Java_tessmidi_MidiExtension_nSourceCreate(JNIEnv* env, jobject, jlong jClientRef,
                                                                  jstring jName) {
    NStringHandler s;
    CFStringRef cfName = s.JStringToCFString(env, jName);
    if (cfName == nullptr) return 0;
    MIDIEndpointRef sourceRef = 0;
    MIDISourceCreate(static_cast<MIDIClientRef>(jClientRef), cfName, &sourceRef);
    s.CFStringRelease(cfName);
    return widened(sourceRef);
}

JNIEXPORT jlong JNICALL Java_tessmidi_MidiExtension_nDestinationCreate(JNIEnv* env, jobject, jlong jClientRef,
                                                                       jstring jName, jint jPortIndex) {
    // What arrives goes into the queue of the port index, as an input port's does.
    if (jPortIndex < 0 || jPortIndex >= PORT_INDEX_COUNT) return 0;
    NStringHandler s;
    CFStringRef cfName = s.JStringToCFString(env, jName);
    if (cfName == nullptr) return 0;
    MIDIEndpointRef destinationRef = 0;
    MIDIDestinationCreate(static_cast<MIDIClientRef>(jClientRef), cfName, MyReadProc,
                          reinterpret_cast<void*>(static_cast<intptr_t>(jPortIndex)), &destinationRef);
    s.CFStringRelease(cfName);
    return widened(destinationRef);
}

JNIEXPORT jint JNICALL Java_tessmidi_MidiExtension_nEndpointDispose(JNIEnv*, jobject, jlong jEndpointRef) {
    return MIDIEndpointDispose(static_cast<MIDIEndpointRef>(jEndpointRef));
}

JNIEXPORT jint JNICALL Java_tessmidi_MidiExtension_nPortDispose(JNIEnv*, jobject, jlong jPortRef) {
    return MIDIPortDispose(static_cast<MIDIPortRef>(jPortRef));
}

JNIEXPORT jint JNICALL Java_tessmidi_MidiExtension_nReceived(JNIEnv* env, jobject, jlong jSourceRef, jbyteArray jBytes,
                                                             jint jLength) {
    if (jBytes == nullptr || jLength < 0 || jLength > RECEIVED_MESSAGE_SIZE) return kMIDIMessageSendErr;
    if (jLength > env->GetArrayLength(jBytes)) return kMIDIMessageSendErr;
    alignas(MIDIPacketList) Byte buffer[RECEIVED_MESSAGE_SIZE + PACKET_LIST_OVERHEAD];
    MIDIPacketList* pktlist = reinterpret_cast<MIDIPacketList*>(buffer);
    MIDIPacket* packet = MIDIPacketListInit(pktlist);
    // The data goes straight behind the packet header: one copy out of the array.
    env->GetByteArrayRegion(jBytes, 0, jLength, reinterpret_cast<jbyte*>(buffer + PACKET_LIST_OVERHEAD));
    packet->timeStamp = 0;
    packet->length = static_cast<UInt16>(jLength);
    pktlist->numPackets = 1;
    return MIDIReceived(static_cast<MIDIEndpointRef>(jSourceRef), pktlist);
}

JNIEXPORT jlong JNICALL Java_tessmidi_MidiExtension_nWatchingClientCreate(JNIEnv* env, jobject, jstring jName) {
    NStringHandler s;
    CFStringRef cfName = s.JStringToCFString(env, jName);
    if (cfName == nullptr) return 0;
    MIDIClientRef clientRef = 0;
    MIDIClientCreate(cfName, SetupNotifyProc, nullptr, &clientRef);
    s.CFStringRelease(cfName);
    return widened(clientRef);
}

JNIEXPORT jlong JNICALL Java_tessmidi_MidiExtension_nAwaitSetupChange(JNIEnv*, jobject, jlong jSeen,
                                                                      jint jTimeoutMillis) {
    SetupChanges& changes = setupChanges();
    std::unique_lock<std::mutex> lock(changes.mutex);
    if (jTimeoutMillis > 0) {
        changes.changed.wait_for(lock, std::chrono::milliseconds(jTimeoutMillis),
                                 [&] { return changes.generation != jSeen || changes.ending; });
    }
    return changes.generation;
}

JNIEXPORT void JNICALL Java_tessmidi_MidiExtension_nJvmEnding(JNIEnv*, jobject) {
    stopStoringInput();
    SetupChanges& changes = setupChanges();
    {
        std::lock_guard<std::mutex> lock(changes.mutex);
        changes.ending = true;
    }
    changes.changed.notify_all();
}
