// When a latency run sends its messages. A steady 1 kHz beats against
// JACK's cycles (750 per second at 64 frames and 48 kHz): the sends would
// fall on only four places in the cycle, and where those are, which decides
// the median, would change from run to run. Each send therefore goes at a
// fixed pseudo-random offset within its own tick: the rate stays the same,
// the places spread over the whole cycle, and every peer that uses this
// schedule (the Java harness holds the same function) sends on the same
// offsets.
#pragma once

#include <cstdint>

namespace bench {

// The offset of tick `t` within a tick of `tickNanos`: SplitMix64 of t.
inline int64_t tickOffsetNanos(int64_t t, int64_t tickNanos) {
    uint64_t z = static_cast<uint64_t>(t) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<int64_t>((z >> 11) % static_cast<uint64_t>(tickNanos));
}

}  // namespace bench
