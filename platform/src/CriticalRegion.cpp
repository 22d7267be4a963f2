// Multiprocessing Services critical regions: a recursive timed mutex each.
#include "FaultInjection.h"

#include <CoreServices/CoreServices.h>

#include <chrono>
#include <mutex>
#include <new>

struct OpaqueMPCriticalRegionID {
    std::recursive_timed_mutex mutex;
};

OSStatus MPCreateCriticalRegion(MPCriticalRegionID* criticalRegion) {
    if (criticalRegion == nullptr) return kMPInvalidIDErr;
    if (midiplatform::injectedFailure(midiplatform::FaultSite::Region)) {
        *criticalRegion = nullptr;
        return kMPInvalidIDErr;
    }
    *criticalRegion = new (std::nothrow) OpaqueMPCriticalRegionID;
    return *criticalRegion != nullptr ? noErr : kMPInvalidIDErr;
}

OSStatus MPDeleteCriticalRegion(MPCriticalRegionID criticalRegion) {
    if (criticalRegion == nullptr) return kMPInvalidIDErr;
    delete criticalRegion;
    return noErr;
}

OSStatus MPEnterCriticalRegion(MPCriticalRegionID criticalRegion, Duration timeout) {
    if (criticalRegion == nullptr) return kMPInvalidIDErr;
    if (timeout == kDurationForever) {
        criticalRegion->mutex.lock();
        return noErr;
    }
    if (timeout <= kDurationImmediate) return criticalRegion->mutex.try_lock() ? noErr : kMPTimeoutErr;
    return criticalRegion->mutex.try_lock_for(std::chrono::milliseconds(timeout)) ? noErr : kMPTimeoutErr;
}

OSStatus MPExitCriticalRegion(MPCriticalRegionID criticalRegion) {
    if (criticalRegion == nullptr) return kMPInvalidIDErr;
    criticalRegion->mutex.unlock();
    return noErr;
}
