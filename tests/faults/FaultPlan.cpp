/*
 * Keeps two atomics per site, failures still armed and failures injected; each check that fails
 * moves one from the first to the second.
 */
#include "FaultPlan.h"

#include <atomic>

namespace midiplatform {

namespace {
std::atomic<int> armed[kFaultSiteCount];
std::atomic<long> injectedCounts[kFaultSiteCount];
}  // namespace

bool injectedFailure(FaultSite site) {
    auto i = static_cast<int>(site);
    int left = armed[i].load();
    while (left > 0) {
        // A failed exchange reloads left, so two threads racing for the last failure cannot both
        // take it.
        if (armed[i].compare_exchange_weak(left, left - 1)) {
            injectedCounts[i].fetch_add(1);
            return true;
        }
    }
    return false;
}

namespace faults {

// Replaces what is still armed instead of adding to it.
void failNext(FaultSite site, int count) { armed[static_cast<int>(site)].store(count); }

void reset() {
    for (int i = 0; i < kFaultSiteCount; i++) {
        armed[i].store(0);
        injectedCounts[i].store(0);
    }
}

long injected(FaultSite site) { return injectedCounts[static_cast<int>(site)].load(); }

}  // namespace faults
}  // namespace midiplatform
