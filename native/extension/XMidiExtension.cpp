// The natives of tessmidi.MidiExtension go beyond the fifteen natives of the
// seven classes that the nine units serve. They make virtual endpoints that
// other programs see, give word of endpoints that come and go, dispose of
// output ports that go with their device, let the input thread wait for
// input (NInputSignal.h), tell the arrival times of input, and send output at
// a given host time. Like the nine, this unit is written against CoreMIDI's
// names alone, so that it builds wherever they do.
//
// Threads. The natives run on Java threads. CoreMIDI calls the notify
// callback on the library's run-loop thread (NClientRunLoop.h). The callback
// never calls into Java; it only counts changes, which nAwaitSetupChange
// waits for.
#include "tessmidi_MidiExtension.h"

#include "EntryTimes.h"
#include "JavaBoundary.h"
#include "NClientRunLoop.h"
#include "NInputSignal.h"
#include "NMidiBuffer.h"
#include "NStringHandler.h"
#include "XMMidiTransmitter.h"

#include <CoreMIDI/CoreMIDI.h>
#include <mach/mach_time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

// Counts the notifications of every watching client. It is never destroyed,
// since the notify callback may still run while the process exits.
struct SetupChanges {
    std::mutex mutex;
    std::condition_variable changed;
    jlong generation = 0;
    bool ending = false;  // Set when the JVM ends, so that waits return at once.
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
// begin the queue's next generation. Like the changes, it is never destroyed.
struct Destinations {
    std::mutex mutex;
    std::unordered_map<MIDIEndpointRef, int> portIndex;
};

Destinations& destinations() {
    static Destinations* made = new Destinations();
    return *made;
}

// One message of at most a long send's size, as a packet list on the stack,
// for the extension's pushes and timed sends. The data goes straight behind
// the packet header in one copy out of the Java array, so nothing is
// allocated.
struct OneMessageList {
    alignas(MIDIPacketList) Byte buffer[LONG_MESSAGE_SIZE + PACKET_LIST_OVERHEAD];

    MIDIPacketList* list() { return reinterpret_cast<MIDIPacketList*>(buffer); }

    // Fills the list with the array's first jLength bytes, due at time. A
    // length that the list cannot hold or the array does not have fills
    // nothing and returns false.
    bool fill(JNIEnv* env, jbyteArray jBytes, jint jLength, MIDITimeStamp time) {
        if (jBytes == nullptr || jLength < 0 || jLength > LONG_MESSAGE_SIZE) return false;
        if (jLength > env->GetArrayLength(jBytes)) return false;
        MIDIPacket* packet = MIDIPacketListInit(list());
        env->GetByteArrayRegion(jBytes, 0, jLength, reinterpret_cast<jbyte*>(buffer + PACKET_LIST_OVERHEAD));
        // MIDIPacket is packed where Apple packs it, so the time goes in byte by byte.
        std::memcpy(&packet->timeStamp, &time, sizeof time);
        packet->length = static_cast<UInt16>(jLength);
        list()->numPackets = 1;
        return true;
    }
};

// Converts between host time and nanoseconds through the host clock's
// timebase, which is 1/1 where host time already counts nanoseconds. The
// conversion does not overflow for any uptime.
const mach_timebase_info_data_t& timebase() {
    static const mach_timebase_info_data_t base = [] {
        mach_timebase_info_data_t info{1, 1};
        if (mach_timebase_info(&info) != 0 || info.numer == 0 || info.denom == 0)
            info = mach_timebase_info_data_t{1, 1};
        return info;
    }();
    return base;
}

uint64_t hostToNanos(uint64_t host) {
    const mach_timebase_info_data_t& base = timebase();
    return host / base.denom * base.numer + host % base.denom * base.numer / base.denom;
}

uint64_t nanosToHost(uint64_t nanos) {
    const mach_timebase_info_data_t& base = timebase();
    return nanos / base.numer * base.denom + nanos % base.numer * base.denom / base.numer;
}

// The stamps nTakenTimes copies out in one piece.
const int STAMPS_PER_CALL = 64;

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
    // The refCon carries the queue's generation, so that once this destination
    // is disposed of, a callback of its that still runs stores nothing.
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
    // returned, so whatever it still stores now belongs to an old generation.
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

JNIEXPORT jint JNICALL Java_tessmidi_MidiExtension_nReceived(JNIEnv* env, jobject self, jlong jSourceRef,
                                                             jbyteArray jBytes, jint jLength) {
    return Java_tessmidi_MidiExtension_nReceivedAt(env, self, jSourceRef, jBytes, jLength, 0);
}

JNIEXPORT jint JNICALL Java_tessmidi_MidiExtension_nReceivedAt(JNIEnv* env, jobject, jlong jSourceRef,
                                                               jbyteArray jBytes, jint jLength, jlong jHostNanos) {
    // 0 means now. A later host time holds the packet until then, in the
    // layer for its own input ports and in each backend for its port.
    MIDITimeStamp time = jHostNanos > 0 ? nanosToHost(static_cast<uint64_t>(jHostNanos)) : 0;
    OneMessageList message;
    if (!message.fill(env, jBytes, jLength, time)) return kMIDIMessageSendErr;
    return MIDIReceived(static_cast<MIDIEndpointRef>(jSourceRef), message.list());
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
                                 [&] { return changes.generation != jSeen || changes.ending; });
    }
    return changes.generation;
}

JNIEXPORT jlong JNICALL Java_tessmidi_MidiExtension_nHostNanos(JNIEnv*, jobject) {
    return static_cast<jlong>(hostToNanos(mach_absolute_time()));
}

JNIEXPORT jint JNICALL Java_tessmidi_MidiExtension_nTakenTimes(JNIEnv* env, jobject, jint jPortIndex,
                                                               jlongArray jPairs) {
    if (jPortIndex < 0 || jPortIndex >= PORT_INDEX_COUNT || jPairs == nullptr) return 0;
    int room = env->GetArrayLength(jPairs) / 2;
    EntryStamp stamps[STAMPS_PER_CALL];
    jlong pairs[2 * STAMPS_PER_CALL];
    int count = 0;
    for (int from = 0; from < room; from += STAMPS_PER_CALL) {
        int want = room - from < STAMPS_PER_CALL ? room - from : STAMPS_PER_CALL;
        count = takenStamps(jPortIndex, from, stamps, want);
        int copied = count - from < want ? count - from : want;
        if (copied <= 0) break;
        for (int i = 0; i < copied; i++) {
            pairs[2 * i] = stamps[i].offset;
            pairs[2 * i + 1] = static_cast<jlong>(hostToNanos(stamps[i].time));
        }
        env->SetLongArrayRegion(jPairs, 2 * from, 2 * copied, pairs);
    }
    return room == 0 ? takenStamps(jPortIndex, 0, stamps, 0) : count;
}

JNIEXPORT jint JNICALL Java_tessmidi_MidiExtension_nSendAt(JNIEnv* env, jobject, jlong jOutputPortRef,
                                                           jlong jDestination, jbyteArray jBytes, jint jLength,
                                                           jlong jHostNanos) {
    // 0 or less means now, as for CoreMIDI, so a host time of 0 itself cannot be asked for.
    MIDITimeStamp time = jHostNanos > 0 ? nanosToHost(static_cast<uint64_t>(jHostNanos)) : 0;
    OneMessageList message;
    if (!message.fill(env, jBytes, jLength, time)) return kMIDIMessageSendErr;
    return MIDISend(static_cast<MIDIPortRef>(jOutputPortRef), static_cast<MIDIEndpointRef>(jDestination),
                    message.list());
}

JNIEXPORT jlong JNICALL Java_tessmidi_MidiExtension_nAwaitInput(JNIEnv*, jobject, jlong jSeen, jint jTimeoutMillis) {
    // A seen count outside 32 bits (the first call's -1) differs from every count.
    if (jSeen < 0 || jSeen > UINT32_MAX) return inputsignal::collect();
    return inputsignal::await(static_cast<uint32_t>(jSeen), jTimeoutMillis);
}

JNIEXPORT void JNICALL Java_tessmidi_MidiExtension_nWakeInput(JNIEnv*, jobject) { inputsignal::raise(); }

JNIEXPORT void JNICALL Java_tessmidi_MidiExtension_nJvmEnding(JNIEnv*, jobject) {
    stopStoringInput();
    SetupChanges& changes = setupChanges();
    {
        std::lock_guard<std::mutex> lock(changes.mutex);
        changes.ending = true;
    }
    changes.changed.notify_all();
    // The input thread leaves its wait, sees that the JVM ends and leaves native code.
    inputsignal::raise();
}
