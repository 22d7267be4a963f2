#include "NMidiBuffer.h"

#include <atomic>
#include <cstdio>
#include <iostream>

// Each queue locks with a Multiprocessing Services critical region. macOS
// marks these deprecated since 10.7 but still provides them on every Mac,
// Intel and Apple silicon alike, and they are what the queue's locking is
// defined by, and our own layer provides the same four calls. So the deprecation
// is silenced here, and only here, where they are used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

const char NO_REGION[] =
    "tessmidi: an input queue has no critical region (none could be made when the library was loaded); "
    "it refuses all input\n";

}  // namespace

NMidiBuffer::NMidiBuffer() {
    if (MPCreateCriticalRegion(&theCriticalRegion) != noErr) theCriticalRegion = nullptr;
    put = 0;
    get = 0;
    wait = 0;
    generation = 0;
}

NMidiBuffer::~NMidiBuffer() {
    if (theCriticalRegion != nullptr) MPDeleteCriticalRegion(theCriticalRegion);
}

bool NMidiBuffer::refuses(Byte* data) {
    if (theCriticalRegion != nullptr) return false;
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) writeDiagnosticLine(NO_REGION, sizeof NO_REGION - 1);
    delete[] data;
    return true;
}

void NMidiBuffer::saveBytes(int count, Byte* data) { trySaveBytes(count, data); }

bool NMidiBuffer::trySaveBytes(int count, Byte* data) {
    if (refuses(data)) return false;
    MPEnterCriticalRegion(theCriticalRegion, kDurationForever);
    SaveResult result = storeLocked(count, data);
    MPExitCriticalRegion(theCriticalRegion);
    return result == STORED;
}

NMidiBuffer::SaveResult NMidiBuffer::saveBytesOf(unsigned ofGeneration, int count, Byte* data) {
    if (refuses(data)) return FULL;
    MPEnterCriticalRegion(theCriticalRegion, kDurationForever);
    SaveResult result = STALE;
    if (ofGeneration == generation)
        result = storeLocked(count, data);
    else
        delete[] data;
    MPExitCriticalRegion(theCriticalRegion);
    return result;
}

unsigned NMidiBuffer::getGeneration() {
    if (theCriticalRegion == nullptr) return generation;
    MPEnterCriticalRegion(theCriticalRegion, kDurationForever);
    unsigned current = generation;
    MPExitCriticalRegion(theCriticalRegion);
    return current;
}

unsigned NMidiBuffer::nextGeneration() {
    if (theCriticalRegion == nullptr) return generation = (generation + 1) & GENERATION_MASK;
    MPEnterCriticalRegion(theCriticalRegion, kDurationForever);
    generation = (generation + 1) & GENERATION_MASK;
    unsigned next = generation;
    MPExitCriticalRegion(theCriticalRegion);
    return next;
}

NMidiBuffer::SaveResult NMidiBuffer::storeLocked(int count, Byte* data) {
    if (wait <= LIST_SIZE - 1) {
        wait = wait + 1;
        put = put + 1;
        if (put > LIST_SIZE - 1) put = 0;
        longBufferList[put] = data;
        countList[put] = count;
        return STORED;
    }
    // The warning is put together first and written as one piece. At most 7
    // numbers of 4 characters follow the fixed text, so the line has room.
    char line[160];
    int length =
        std::snprintf(line, sizeof line, "Quorrel MIDI - Warning MIDI input data lost: Byte Count=%d Data=", count);
    int copyCount = count;
    bool showEllipsis = false;
    if (count > 7) {
        copyCount = 7;
        showEllipsis = true;
    }
    for (int i = 0; i < copyCount; i++) {
        int iVal = data[i];
        length += std::snprintf(line + length, sizeof line - length, " %d", iVal);
    }
    length += std::snprintf(line + length, sizeof line - length, "%s\n", showEllipsis ? "..." : "");
    writeDiagnosticLine(line, length);
    delete[] data;
    return FULL;
}

bool NMidiBuffer::isFull() {
    // A queue that refuses everything is never full, since what comes is refused at once.
    if (theCriticalRegion == nullptr) return false;
    MPEnterCriticalRegion(theCriticalRegion, kDurationForever);
    bool full = wait > LIST_SIZE - 1;
    MPExitCriticalRegion(theCriticalRegion);
    return full;
}

bool NMidiBuffer::getFront(int& count) {
    count = 0;
    if (theCriticalRegion == nullptr) return false;
    MPEnterCriticalRegion(theCriticalRegion, kDurationForever);
    int tempGet = get + 1;
    if (tempGet > LIST_SIZE - 1) tempGet = 0;
    bool waiting = wait > 0;
    count = waiting ? countList[tempGet] : 0;
    MPExitCriticalRegion(theCriticalRegion);
    return waiting;
}

int NMidiBuffer::getWaiting() {
    MPEnterCriticalRegion(theCriticalRegion, kDurationForever);
    int waiting = wait;
    MPExitCriticalRegion(theCriticalRegion);
    return waiting;
}

int NMidiBuffer::getCount() {
    if (theCriticalRegion == nullptr) return 0;
    MPEnterCriticalRegion(theCriticalRegion, kDurationForever);
    int tempGet = get + 1;
    if (tempGet > LIST_SIZE - 1) tempGet = 0;
    int result = 0;
    if (wait > 0) result = countList[tempGet];
    MPExitCriticalRegion(theCriticalRegion);
    return result;
}

Byte* NMidiBuffer::takeLocked() {
    get = get + 1;
    if (get > LIST_SIZE - 1) get = 0;
    Byte* temp = longBufferList[get];
    longBufferList[get] = nullptr;
    countList[get] = 0;
    wait = wait - 1;
    return temp;
}

Byte* NMidiBuffer::getBytes() {
    if (theCriticalRegion == nullptr) return nullptr;
    MPEnterCriticalRegion(theCriticalRegion, kDurationForever);
    Byte* temp = nullptr;
    if (wait > 0) temp = takeLocked();
    MPExitCriticalRegion(theCriticalRegion);
    return temp;
}

Byte* NMidiBuffer::takeBytes(int count) {
    if (theCriticalRegion == nullptr) return nullptr;
    MPEnterCriticalRegion(theCriticalRegion, kDurationForever);
    Byte* temp = nullptr;
    if (wait > 0) {
        int tempGet = get + 1;
        if (tempGet > LIST_SIZE - 1) tempGet = 0;
        if (countList[tempGet] == count) temp = takeLocked();
    }
    MPExitCriticalRegion(theCriticalRegion);
    return temp;
}

#pragma GCC diagnostic pop

void writeDiagnosticLine(const char* line, int length) {
    // Whatever others left in the stream's buffer goes first, so that the
    // line starts in an empty buffer and the flush writes exactly it.
    std::cout.flush();
    std::cout.write(line, length);
    std::cout.flush();
}
