// Natives of tessmidi.MidiExtension, beyond the fifteen natives of the seven
// classes that the nine units serve: virtual endpoints that other programs
// see, word of endpoints that come and go, output ports that go with their
// device, and the input thread's wait for input (NInputSignal.h). Like the
// nine, written against CoreMIDI's names alone, so that the unit builds
// wherever they do.
//
// Threads: the natives run on Java threads. CoreMIDI calls the notify
// callback on the library's run-loop thread (NClientRunLoop.h); it never
// calls into Java, it only counts changes, which nAwaitSetupChange waits for.
#include "tessmidi_MidiExtension.h"

#include "NClientRunLoop.h"
#include "NInputSignal.h"
#include "NMidiBuffer.h"
#include "NStringHandler.h"
#include "XMMidiTransmitter.h"

#include <CoreMIDI/CoreMIDI.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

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

// The port index of each virtual destination alive, for its dispose to
// begin the queue's next generation. Never destroyed, like the changes.
struct Destinations {
    std::mutex mutex;
    std::unordered_map<MIDIEndpointRef, int> portIndex;
};

Destinations& destinations() {
    static Destinations* made = new Destinations();
    return *made;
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
    // The refCon carries the queue's generation: once this destination is
    // disposed of, a callback of its that still runs stores nothing.
    void* refCon = virtualDestinationRefCon(jPortIndex, midiBuffer[jPortIndex].getGeneration());
    MIDIEndpointRef destinationRef = 0;
    Destinations& made = destinations();
    std::lock_guard<std::mutex> lock(made.mutex);
    MIDIDestinationCreate(static_cast<MIDIClientRef>(jClientRef), cfName, VirtualDestinationReadProc, refCon,
                          &destinationRef);
    s.CFStringRelease(cfName);
    if (destinationRef != 0) {
        try {
            made.portIndex[destinationRef] = jPortIndex;
        } catch (...) {
            MIDIEndpointDispose(destinationRef);
            return 0;
        }
    }
    return widened(destinationRef);
}

JNIEXPORT jstring JNICALL Java_tessmidi_MidiExtension_nVirtualRefusal(JNIEnv* env, jobject) {
#ifdef __APPLE__
    // Apple's CoreMIDI says no more than its status.
    (void)env;
    return nullptr;
#else
    NStringHandler s;
    return s.CFStringToJString(env, MIDIPlatformCopyVirtualRefusal());
#endif
}

JNIEXPORT jint JNICALL Java_tessmidi_MidiExtension_nEndpointDispose(JNIEnv*, jobject, jlong jEndpointRef) {
    MIDIEndpointRef endpoint = static_cast<MIDIEndpointRef>(jEndpointRef);
    OSStatus status = MIDIEndpointDispose(endpoint);
    // CoreMIDI does not promise that a read callback already under way has
    // returned; whatever it still stores now belongs to an old generation.
    Destinations& made = destinations();
    std::lock_guard<std::mutex> lock(made.mutex);
    auto destination = made.portIndex.find(endpoint);
    if (destination != made.portIndex.end()) {
        midiBuffer[destination->second].nextGeneration();
        made.portIndex.erase(destination);
    }
    return status;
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
    NClientRunLoop::clientCreate(cfName, SetupNotifyProc, nullptr, &clientRef);
    s.CFStringRelease(cfName);
    return widened(clientRef);
}

JNIEXPORT jlong JNICALL Java_tessmidi_MidiExtension_nAwaitSetupChange(JNIEnv*, jobject, jlong jSeen,
                                                                      jint jTimeoutMillis) {
    SetupChanges& changes = setupChanges();
    std::unique_lock<std::mutex> lock(changes.mutex);
    if (jTimeoutMillis > 0) {
        changes.changed.wait_for(lock, std::chrono::milliseconds(jTimeoutMillis),
                                 [&] { return changes.generation != jSeen; });
    }
    return changes.generation;
}

JNIEXPORT jlong JNICALL Java_tessmidi_MidiExtension_nAwaitInput(JNIEnv*, jobject, jlong jSeen, jint jTimeoutMillis) {
    // A seen count outside 32 bits (the first call's -1) differs from every count.
    if (jSeen < 0 || jSeen > UINT32_MAX) return inputsignal::current();
    return inputsignal::await(static_cast<uint32_t>(jSeen), jTimeoutMillis);
}

JNIEXPORT void JNICALL Java_tessmidi_MidiExtension_nWakeInput(JNIEnv*, jobject) { inputsignal::raise(); }
