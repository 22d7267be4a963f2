// The input road. The read callback of every input port stores each packet
// list as one entry in the queue of the port's index, and the natives of
// tessmidi.MMidiTransmitter take the entries out as Java byte arrays.
//
// Threads. MyReadProc runs on the MIDI layer's delivery thread, or on a
// backend's thread that hands a list over directly. The layer runs one at a
// time for a port, but a late callback of a disposed port may still run
// beside that of the port that got its index. The natives run on Java
// threads. The two sides share only three things: midiBuffer, whose queues
// lock themselves; the marks of lost input below and the times beside the
// entries, both under the index's lock of EntryTimes; and the input signal
// that wakes the Java input thread (extension/NInputSignal.h), which is
// raised once an entry and its times are stored.
//
// Lost input. A list leaves a gap in the port's byte stream when a full queue
// drops it (with its overflow warning), when its entry buffer cannot be had,
// or when the MIDI layer lost it before it reached us and says so through
// inputLostBefore. The gap may lie inside a long SysEx. So that the Java side
// can tell, the next list that finds room is preceded by an entry of no
// bytes, which no input ever makes otherwise. nGetMidiData returns that entry
// as an empty array.
//
// Arrival times. Beside each entry, EntryTimes keeps the host time of each
// run of its bytes, taken from the packets' time stamps, for MidiExtension to
// read after the entry is taken.
#include "tessmidi_MMidiTransmitter.h"

#include "NMidiBuffer.h"
#include "XMMidiTransmitter.h"
#include "extension/EntryTimes.h"
#include "extension/NInputSignal.h"

#include <CoreMIDI/CoreMIDI.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#ifdef __APPLE__
#include <dlfcn.h>
#endif

// The queues are exported, like the natives.
JNIEXPORT NMidiBuffer midiBuffer[PORT_INDEX_COUNT];

namespace {

// At process exit the queues are destroyed while the delivery thread may
// still store input and Java threads may still poll. The guard below is
// defined after midiBuffer, so it is destroyed first. It closes the table and
// waits for every thread inside a queue operation to leave. Its state is
// trivially destructible, so it stays valid after the destructor ran.
std::atomic<bool> midiBufferClosed{false};
std::atomic<int> midiBufferUsers{0};

bool enterMidiBuffer() {
    midiBufferUsers.fetch_add(1);
    if (midiBufferClosed.load()) {
        midiBufferUsers.fetch_sub(1);
        return false;
    }
    return true;
}

void leaveMidiBuffer() { midiBufferUsers.fetch_sub(1); }

struct MidiBufferGuard {
    ~MidiBufferGuard() {
        midiBufferClosed.store(true);
        while (midiBufferUsers.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
} midiBufferGuard;

#ifdef __APPLE__
// The MIDI server's thread calls MyReadProc for as long as an input port
// exists, and a JVM unloads a JNI library with its class loader. So the
// library must stay mapped until the process ends. The Linux build links with
// -z nodelete. ld64 has no such flag, so the library opens itself once more
// with RTLD_NODELETE and never closes that handle.
// A pin that fails is reported once, since the load happens once.
struct PinnedUntilExit {
    PinnedUntilExit() {
        Dl_info self;
        const char* why = "dladdr does not know the library's file";
        if (dladdr(reinterpret_cast<const void*>(&midiBuffer), &self) != 0 && self.dli_fname != nullptr) {
            if (dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr) return;
            why = dlerror();
            if (why == nullptr) why = "dlopen failed";
        }
        char line[1024];
        int length = std::snprintf(line, sizeof line,
                                   "tessmidi: the library cannot keep itself loaded until the process ends (%s); "
                                   "should the JVM unload it while an input port exists, the process may crash\n",
                                   why);
        if (length > 0) writeDiagnosticLine(line, length < static_cast<int>(sizeof line) ? length : sizeof line - 1);
    }
} pinnedUntilExit;
#endif

// Set per port index when a list was dropped and no marker stands for it yet.
// Only the thread that delivers to the port's read callback touches it.
std::atomic<bool> inputLost[PORT_INDEX_COUNT];

// Set when the JVM ends, so that input stops here, before it reaches the
// thread that takes it.
std::atomic<bool> inputStopped{false};

bool isPortIndex(intptr_t index) { return index >= 0 && index < PORT_INDEX_COUNT; }

// Whether an entry waits. It sets `count` to the entry's byte count.
bool peekEntry(int index, int& count) {
    count = 0;
    if (!enterMidiBuffer()) return false;
    bool waiting = midiBuffer[index].getFront(count);
    leaveMidiBuffer();
    return waiting;
}

int peekCount(int index) {
    int count = 0;
    peekEntry(index, count);
    return count;
}

// Stores the marker of lost input in front of the next entry, if there is
// room for it. Otherwise the next list is dropped too, and the mark stays.
void markLostInput(int index, bool guarded, unsigned generation, EntryTimesLock& times) {
    if (!midiBuffer[index].isFull()) {
        Byte* marker = new (std::nothrow) Byte[1];
        if (marker == nullptr) return;
        bool stored = guarded ? midiBuffer[index].saveBytesOf(generation, 0, marker) == NMidiBuffer::STORED
                              : midiBuffer[index].trySaveBytes(0, marker);
        if (stored) {
            times.stored(marker, nullptr);
            inputLost[index].store(false);
        }
    }
}

Byte* takeEntry(int index, int count) {
    if (!enterMidiBuffer()) return nullptr;
    Byte* buffer;
    {
        EntryTimesLock times(index);
        buffer = midiBuffer[index].takeBytes(count);
        if (buffer != nullptr) times.taken(buffer);
    }
    leaveMidiBuffer();
    return buffer;
}

}  // namespace

namespace {

// Stores the list's bytes as one entry in the queue of `index`. A guarded
// store happens only while the queue is still in the caller's generation.
void storeList(const MIDIPacketList* pktlist, int index, bool guarded, unsigned generation) {
    if (inputStopped.load(std::memory_order_relaxed)) return;
    size_t total = 0;
    const MIDIPacket* packet = &pktlist->packet[0];
    for (UInt32 j = 0; j < pktlist->numPackets; j++) {
        total += packet->length;
        packet = MIDIPacketNext(packet);
    }
    // An entry of 0 bytes would look like an empty queue and block every entry
    // behind it, so a list without data bytes stores nothing.
    if (total == 0) return;
    if (total > INT_MAX) {
        inputLost[index].store(true);
        return;
    }
    int count = static_cast<int>(total);

    Byte* buffer = new (std::nothrow) Byte[count];
    if (buffer == nullptr) {
        inputLost[index].store(true);
        return;
    }
    EntryStamps stamps(pktlist->numPackets);
    int b = 0;
    packet = &pktlist->packet[0];
    for (UInt32 j = 0; j < pktlist->numPackets; j++) {
        // A packet may hold more than the 256 bytes that MIDIPacket declares,
        // so the copy goes through a pointer, never by indexing the declared
        // array.
        std::memcpy(buffer + b, packet->data, packet->length);
        // The packet is packed, so the stamp is read byte by byte, never
        // through an aligned load.
        MIDITimeStamp time;
        std::memcpy(&time, &packet->timeStamp, sizeof time);
        if (packet->length > 0) stamps.add(static_cast<uint32_t>(b), time);
        b += packet->length;
        packet = MIDIPacketNext(packet);
    }

    if (!enterMidiBuffer()) {
        delete[] buffer;
        return;
    }
    {
        // The lock of the index's times covers the mark of lost input and the
        // store as well, so that two threads storing for one index at once
        // (the direct hop and the delivery thread) keep entries, times and
        // marks together.
        EntryTimesLock times(index);
        NMidiBuffer& queue = midiBuffer[index];
        if (inputLost[index].load()) markLostInput(index, guarded, generation, times);
        NMidiBuffer::SaveResult result =
            guarded ? queue.saveBytesOf(generation, count, buffer)
                    : (queue.trySaveBytes(count, buffer) ? NMidiBuffer::STORED : NMidiBuffer::FULL);
        if (result == NMidiBuffer::STORED)
            times.stored(buffer, &stamps);
        else if (result == NMidiBuffer::FULL)
            inputLost[index].store(true);
    }
    leaveMidiBuffer();
    // The queue holds something now, with its times beside it, so the input
    // thread is woken if it sleeps.
    inputsignal::raise();
}

const uintptr_t INDEX_BITS = 6;
static_assert(PORT_INDEX_COUNT == 1 << INDEX_BITS, "a port index fills the low bits of a guarded refCon");

}  // namespace

void MyReadProc(const MIDIPacketList* pktlist, void* refCon, void*) {
    intptr_t index = reinterpret_cast<intptr_t>(refCon);
    if (!isPortIndex(index)) return;
    storeList(pktlist, static_cast<int>(index), false, 0);
}

void VirtualDestinationReadProc(const MIDIPacketList* pktlist, void* refCon, void*) {
    uintptr_t value = reinterpret_cast<uintptr_t>(refCon);
    storeList(pktlist, static_cast<int>(value & (PORT_INDEX_COUNT - 1)), true,
              static_cast<unsigned>(value >> INDEX_BITS));
}

void* virtualDestinationRefCon(int index, unsigned generation) {
    uintptr_t value = (static_cast<uintptr_t>(generation & NMidiBuffer::GENERATION_MASK) << INDEX_BITS) |
                      static_cast<uintptr_t>(index & (PORT_INDEX_COUNT - 1));
    return reinterpret_cast<void*>(value);
}

void inputLostBefore(MIDIReadProc readProc, void* refCon) {
    intptr_t index = -1;
    if (readProc == MyReadProc)
        index = reinterpret_cast<intptr_t>(refCon);
    else if (readProc == VirtualDestinationReadProc)
        index = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(refCon) & (PORT_INDEX_COUNT - 1));
    if (isPortIndex(index)) inputLost[index].store(true);
}

void stopStoringInput() { inputStopped.store(true); }

bool inputQueueHasRoom(MIDIReadProc readProc, void* refCon) {
    intptr_t index = 0;
    if (readProc == MyReadProc)
        index = reinterpret_cast<intptr_t>(refCon);
    else if (readProc == VirtualDestinationReadProc)
        index = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(refCon) & (PORT_INDEX_COUNT - 1));
    else
        return true;
    // Once input has stopped every list is dropped, so no sender need wait for room.
    if (!isPortIndex(index) || inputStopped.load()) return true;
    if (!enterMidiBuffer()) return true;
    bool room = !midiBuffer[index].isFull();
    leaveMidiBuffer();
    return room;
}

bool inputQueueTakesListNow(MIDIReadProc readProc, void* refCon) {
    intptr_t index = reinterpret_cast<intptr_t>(refCon);
    if (readProc != MyReadProc || !isPortIndex(index)) return false;
    if (!enterMidiBuffer()) return false;
    bool room = !midiBuffer[index].isFull();
    leaveMidiBuffer();
    return room;
}

JNIEXPORT jint JNICALL Java_tessmidi_MMidiTransmitter_nGetMidiCount(JNIEnv*, jobject, jint jIndex) {
    if (!isPortIndex(jIndex)) return 0;
    return peekCount(jIndex);
}

JNIEXPORT jbyteArray JNICALL Java_tessmidi_MMidiTransmitter_nGetMidiData(JNIEnv* env, jobject, jint jIndex) {
    if (!isPortIndex(jIndex)) return nullptr;
    int index = jIndex;
    // The array is made before the entry is taken, so an entry is never lost
    // for want of one. If another thread polling the same index takes the
    // peeked entry meanwhile, the loop looks again. Each round either returns
    // or sees another thread make progress.
    for (int attempt = 0; attempt < 64; attempt++) {
        int count = 0;
        if (!peekEntry(index, count) || count < 0) return nullptr;
        jbyteArray jbytes = env->NewByteArray(count);
        if (jbytes == nullptr) {
            static const char message[] = "nGetMidiData - Can't allocate byte [] array\n";
            writeDiagnosticLine(message, sizeof message - 1);
            return nullptr;
        }
        Byte* buffer = takeEntry(index, count);
        if (buffer != nullptr) {
            env->SetByteArrayRegion(jbytes, 0, count, reinterpret_cast<const jbyte*>(buffer));
            delete[] buffer;
            return jbytes;
        }
        env->DeleteLocalRef(jbytes);
    }
    return nullptr;
}
