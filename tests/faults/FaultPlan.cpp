#include "FaultPlan.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace midiplatform {

namespace {
std::atomic<int> armed[kFaultSiteCount];
std::atomic<long> injectedCounts[kFaultSiteCount];

// Threads held at each site, and whether the site lets them go.
std::mutex holdMutex;
std::condition_variable holdChanged;
int heldCount[kFaultSiteCount];
bool released[kFaultSiteCount];
}  // namespace

void heldUntilReleased(FaultSite site) {
    auto i = static_cast<int>(site);
    std::unique_lock<std::mutex> lock(holdMutex);
    ++heldCount[i];
    holdChanged.notify_all();
    // A test that forgot to let go does not hang the suite.
    holdChanged.wait_for(lock, std::chrono::seconds(30), [i] { return released[i]; });
    --heldCount[i];
}

bool failureArmed(FaultSite site) { return armed[static_cast<int>(site)].load() > 0; }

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
    std::lock_guard<std::mutex> lock(holdMutex);
    for (int i = 0; i < kFaultSiteCount; i++) {
        armed[i].store(0);
        injectedCounts[i].store(0);
        released[i] = false;
    }
    holdChanged.notify_all();
}

bool awaitHeld(FaultSite site, int timeoutMillis) {
    auto i = static_cast<int>(site);
    std::unique_lock<std::mutex> lock(holdMutex);
    return holdChanged.wait_for(lock, std::chrono::milliseconds(timeoutMillis), [i] { return heldCount[i] > 0; });
}

void release(FaultSite site) {
    std::lock_guard<std::mutex> lock(holdMutex);
    released[static_cast<int>(site)] = true;
    holdChanged.notify_all();
}

long injected(FaultSite site) { return injectedCounts[static_cast<int>(site)].load(); }

}  // namespace faults
}  // namespace midiplatform
