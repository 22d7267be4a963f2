#include "NMidiBuffer.h"

#include <iostream>

// Each queue locks with a Multiprocessing Services critical region. macOS
// marks these deprecated since 10.7 but still provides them on every Mac,
// Intel and Apple silicon alike, and they are what the queue's locking is
// defined by; our own layer provides the same four calls. So the deprecation
// is silenced here, and only here, where they are used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

NMidiBuffer::NMidiBuffer() {
    MPCreateCriticalRegion(&theCriticalRegion);
    put = 0;
    get = 0;
    wait = 0;
}

NMidiBuffer::~NMidiBuffer() { MPDeleteCriticalRegion(theCriticalRegion); }

void NMidiBuffer::saveBytes(int count, Byte* data) {
    MPEnterCriticalRegion(theCriticalRegion, kDurationForever);
    if (wait <= LIST_SIZE - 1) {
        wait = wait + 1;
        put = put + 1;
        if (put > LIST_SIZE - 1) put = 0;
        longBufferList[put] = data;
        countList[put] = count;
    } else {
        std::cout << "Quorrel MIDI - Warning MIDI input data lost: Byte Count=" << count << " Data=";
        int copyCount = count;
        bool showEllipsis = false;
        if (count > 7) {
            copyCount = 7;
            showEllipsis = true;
        }
        for (int i = 0; i < copyCount; i++) {
            int iVal = data[i];
            std::cout << " " << iVal;
        }
        if (showEllipsis) std::cout << "...";
        std::cout << "\n";
        delete[] data;
    }
    MPExitCriticalRegion(theCriticalRegion);
}

int NMidiBuffer::getCount() {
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
    MPEnterCriticalRegion(theCriticalRegion, kDurationForever);
    Byte* temp = nullptr;
    if (wait > 0) temp = takeLocked();
    MPExitCriticalRegion(theCriticalRegion);
    return temp;
}

Byte* NMidiBuffer::takeBytes(int count) {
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
