// Reading the library's input queues (midiBuffer) directly, for the tests
// of what the read callback stores there.
#pragma once

#include "NMidiBuffer.h"
#include "TestSupport.h"

#include <cstdint>

namespace testsupport {

// The read callback's refCon for a port index: the index itself.
inline void* refConOf(intptr_t index) { return reinterpret_cast<void*>(index); }

// The queue's front entry, taken off it; empty when there is none.
inline Bytes take(int index) {
    int count = midiBuffer[index].getCount();
    Byte* bytes = midiBuffer[index].takeBytes(count);
    if (bytes == nullptr) return Bytes();
    Bytes taken(bytes, bytes + count);
    delete[] bytes;
    return taken;
}

}  // namespace testsupport
