// Multiprocessing Services critical regions. Each is a recursive lock made of
// one futex word and an owner, so that entering and leaving a free region
// costs one atomic operation each. Every input queue enters its region four
// times per entry on the road from read callback to Java. That is why this
// lock is not a std::recursive_timed_mutex, which takes several times the
// instructions.
//
// The state word is 0 when free, 1 when held, and 2 when held and someone may
// sleep on it. Only the holder writes `owner` and `depth`. Another thread
// reads `owner` only to learn that it is not the holder, which it cannot be
// mistaken about.
#include "FaultInjection.h"

#include <CoreServices/CoreServices.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

struct OpaqueMPCriticalRegionID {
    std::atomic<uint32_t> state{0};
    std::atomic<pthread_t> owner{0};
    uint32_t depth = 0;
};

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the state word is the futex word");

// Sleeps while the word is still 2, for at most `timeout`; a null timeout
// sets no limit.
void futexWait(std::atomic<uint32_t>& word, const timespec* timeout) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 2u, timeout, nullptr, 0);
}

void futexWakeOne(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool tryAcquire(OpaqueMPCriticalRegionID& region) {
    uint32_t expected = 0;
    return region.state.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

int64_t monotonicNanos() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The contended path marks the word as slept on, then sleeps until it is
// handed back free. With a timeout other than kDurationForever, it gives up
// once that many milliseconds have passed. It is kept out of line, so that
// the path through a free region stays a few instructions without a stack
// frame.
__attribute__((noinline)) OSStatus acquireSlowly(OpaqueMPCriticalRegionID& region, Duration timeout) {
    if (timeout <= kDurationImmediate) return kMPTimeoutErr;
    bool limited = timeout != kDurationForever;
    int64_t deadline = limited ? monotonicNanos() + static_cast<int64_t>(timeout) * 1000000 : 0;
    uint32_t seen = region.state.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
        if (limited) {
            int64_t left = deadline - monotonicNanos();
            if (left <= 0) return kMPTimeoutErr;
            timespec remaining{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            futexWait(region.state, &remaining);
        } else {
            futexWait(region.state, nullptr);
        }
        seen = region.state.exchange(2, std::memory_order_acquire);
    }
    region.owner.store(pthread_self(), std::memory_order_relaxed);
    region.depth = 1;
    return noErr;
}

}  // namespace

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
    OpaqueMPCriticalRegionID& region = *criticalRegion;
    pthread_t self = pthread_self();
    if (region.owner.load(std::memory_order_relaxed) == self) {
        ++region.depth;
        return noErr;
    }
    if (__builtin_expect(!tryAcquire(region), 0)) return acquireSlowly(region, timeout);
    region.owner.store(self, std::memory_order_relaxed);
    region.depth = 1;
    return noErr;
}

OSStatus MPExitCriticalRegion(MPCriticalRegionID criticalRegion) {
    if (criticalRegion == nullptr) return kMPInvalidIDErr;
    OpaqueMPCriticalRegionID& region = *criticalRegion;
    if (region.owner.load(std::memory_order_relaxed) != pthread_self()) return kMPInvalidIDErr;
    if (--region.depth > 0) return noErr;
    region.owner.store(0, std::memory_order_relaxed);
    if (__builtin_expect(region.state.exchange(0, std::memory_order_release) == 2, 0)) futexWakeOne(region.state);
    return noErr;
}
