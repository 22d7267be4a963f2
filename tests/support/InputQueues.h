// The library's input queues (midiBuffer) read as the Java input thread
// reads them, for the suites that link the library's own units: each entry
// whole, an empty one standing for the mark of lost input.
#pragma once

#include "NMidiBuffer.h"

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace testsupport {

// What waits in a port index's queue now, oldest first, taken out: the
// bytes of each entry (an empty one is the mark of lost input).
inline std::vector<std::vector<Byte>> takeAll(int index) {
    std::vector<std::vector<Byte>> entries;
    int count = 0;
    while (midiBuffer[index].getFront(count)) {
        Byte* bytes = midiBuffer[index].getBytes();
        entries.emplace_back(bytes, bytes + count);
        delete[] bytes;
    }
    return entries;
}

// Takes entries as they come until `count` were taken or `patience` (by
// default a generous one) has passed; returns them.
inline std::vector<std::vector<Byte>> collect(int index, size_t count,
                                              std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    std::vector<std::vector<Byte>> entries;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (entries.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::vector<std::vector<Byte>> taken = takeAll(index);
        entries.insert(entries.end(), taken.begin(), taken.end());
        if (taken.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return entries;
}

}  // namespace testsupport
