#include "NInputSignal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>

#if defined(__linux__)
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#elif defined(__APPLE__)
#include <dispatch/dispatch.h>
#endif

#if VELKOR_OWN_LAYER
#include "HeldInput.h"
#endif

namespace inputsignal {

namespace {

// The count, which on Linux is the futex word itself.
std::atomic<uint32_t> count{0};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the count is the futex word");
// Threads inside await() now. A raiser that finds none makes no system call.
std::atomic<int> waiters{0};

using Clock = std::chrono::steady_clock;

#if defined(__linux__)
// Sleeps while the word still holds `seen`, at most for `left`. The kernel
// compares the word with `seen` as it goes to sleep, so a raise that came
// just before makes it return at once.
void sleepWhile(uint32_t seen, Clock::duration left) {
    timespec timeout;
    timespec* bounded = nullptr;
    if (left != Clock::duration::max()) {
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = static_cast<time_t>(nanos / 1000000000);
        timeout.tv_nsec = static_cast<long>(nanos % 1000000000);
        bounded = &timeout;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count), FUTEX_WAIT_PRIVATE, seen, bounded, nullptr, 0);
}

void wakeSleepers() {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// The processor of the thread that last woke a waiter through
// wakeIfWaiting(), times two, plus one if that thread runs under a real-time
// policy; -1 before any.
//
// A real-time waker ends its cycle and sleeps a few microseconds after the
// wake. Woken on that same processor, the input thread runs as soon as it
// does, and the wake costs both threads little. Woken on another one, the
// waker pays for interrupting an idle processor and the woken thread for
// that processor's way out of idle; on a virtual machine that is several
// times the whole cycle's work. The scheduler picks an idle processor for a
// woken thread whenever there is one, so the input thread keeps itself to a
// real-time waker's processor while it sleeps (SleepNearWaker). A waker of
// the ordinary policy would give its processor to the input thread at once
// and wait for it: that one is not followed.
std::atomic<int> wakerNoted{-1};

// The input thread's side of that, per thread that waits.
struct Following {
    bool off = false;   // the system refused a mask: follow no more
    int lastSeen = -1;  // the processor to follow at the sleep before, or -1
};
thread_local Following following;

// Keeps the calling thread to a real-time waker's processor for one sleep,
// and gives it back its own mask when the sleep ends. The mask is narrowed
// for the sleep alone: the thread wakes where the wake is cheap, and by the
// time it returns to its caller, Java code that runs on it (the receivers)
// sees the thread's own processors, as do the threads it starts, which
// inherit the mask, and Runtime.availableProcessors(), which reads it.
// It follows a processor only once two sleeps in a row found the same one,
// so that a waker that moves from one processor to the next costs nothing,
// and only a processor of the thread's own mask.
class SleepNearWaker {
public:
    SleepNearWaker() {
        Following& f = following;
        int noted = wakerNoted.load(std::memory_order_relaxed);
        int processor = noted >= 0 && (noted & 1) != 0 ? noted >> 1 : -1;
        bool steady = processor == f.lastSeen;
        f.lastSeen = processor;
        if (f.off || !steady || processor < 0 || processor >= CPU_SETSIZE) return;
        // Read at every sleep, so that a mask that changed meanwhile (taskset,
        // a cpuset) is the one given back.
        if (sched_getaffinity(0, sizeof own_, &own_) != 0) {
            f.off = true;
            return;
        }
        if (!CPU_ISSET(processor, &own_)) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processor, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            // A processor taken away meanwhile, or no right to it: the mask
            // stays the thread's own, for good.
            f.off = true;
            return;
        }
        narrowed_ = true;
    }
    ~SleepNearWaker() {
        if (narrowed_ && sched_setaffinity(0, sizeof own_, &own_) != 0) following.off = true;
    }
    SleepNearWaker(const SleepNearWaker&) = delete;
    SleepNearWaker& operator=(const SleepNearWaker&) = delete;

private:
    cpu_set_t own_{};
    bool narrowed_ = false;
};

// A waking thread's policy, as it last asked, and how many wakes ago.
struct WakerPolicy {
    bool realtime = false;
    unsigned wakesSinceAsked = UINT_MAX;
};
thread_local WakerPolicy wakerPolicy;
// A thread asks for its policy again after this many wakes (a few hundred
// milliseconds of JACK's cycles), since a policy may change. A new thread
// asks at its first wake.
constexpr unsigned kWakesPerPolicyLook = 256;

// On the waking thread: where it runs, and whether under a real-time policy.
// The C library reads the processor without a system call (from the area
// the kernel keeps for the thread, or the vDSO). The policy takes one, so
// it is asked now and then only.
void noteWaker() {
    int processor = sched_getcpu();
    if (processor < 0 || processor > INT_MAX / 2) return;
    WakerPolicy& policy = wakerPolicy;
    if (policy.wakesSinceAsked >= kWakesPerPolicyLook) {
        int asked = sched_getscheduler(0);
        policy.realtime = asked == SCHED_FIFO || asked == SCHED_RR;
        policy.wakesSinceAsked = 0;
    }
    ++policy.wakesSinceAsked;
    wakerNoted.store(processor * 2 + (policy.realtime ? 1 : 0), std::memory_order_relaxed);
}
#elif defined(__APPLE__)
// macOS 10.13 has no futex that programs may call, and a dispatch semaphore
// is what its SDK offers for a thread to sleep on with a timeout. A signal
// that finds the waiter gone already is kept by the semaphore and ends a
// later sleep early. The loop in await() then finds the count unchanged and
// sleeps again.
dispatch_semaphore_t semaphore() {
    static dispatch_semaphore_t made = dispatch_semaphore_create(0);
    return made;
}

void sleepWhile(uint32_t, Clock::duration left) {
    dispatch_time_t until = DISPATCH_TIME_FOREVER;
    if (left != Clock::duration::max())
        until = dispatch_time(DISPATCH_TIME_NOW, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    dispatch_semaphore_wait(semaphore(), until);
}

void wakeSleepers() { dispatch_semaphore_signal(semaphore()); }

// On a Mac no real-time thread of ours wakes the input thread.
struct SleepNearWaker {
    SleepNearWaker() {}
};
void noteWaker() {}
#else
#error "no way to sleep on the input signal on this system"
#endif

// Takes the input that the layer's backends hold for this thread
// (HeldInput.h) now, so that it is in the queues before the thread looks at
// them. On a Mac, CoreMIDI's own thread calls the read callback and nothing
// is held.
void takeHeldInput() {
#if VELKOR_OWN_LAYER
    midiplatform::deliverHeldInput();
#endif
}

}  // namespace

uint32_t current() { return count.load(); }

int waiting() { return waiters.load(); }

uint32_t collect() {
    takeHeldInput();
    return count.load();
}

void raise() {
    // Both operations are sequentially consistent. So either the waiter,
    // which raised `waiters` before it read the count, sees this raise, or
    // this load sees the waiter and wakes it.
    count.fetch_add(1);
    if (waiters.load() > 0) wakeSleepers();
}

uint32_t await(uint32_t seen, int timeoutMillis) {
    takeHeldInput();
    if (timeoutMillis == 0) return count.load();
    Clock::time_point deadline =
        timeoutMillis < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMillis);
    waiters.fetch_add(1);
    uint32_t now;
    if ((now = count.load()) == seen) {
        SleepNearWaker near;
        while ((now = count.load()) == seen) {
            Clock::duration left = Clock::duration::max();
            if (deadline != Clock::time_point::max()) {
                Clock::time_point at = Clock::now();
                if (at >= deadline) break;
                left = deadline - at;
            }
            sleepWhile(seen, left);
        }
    }
    // A backend's real-time thread may have found this thread waiting, with
    // its read-modify-write of `waiters` in wakeIfWaiting, which comes before
    // this one. Such a thread has left its input for this thread, and what it
    // put down before is seen from here on.
    waiters.fetch_sub(1);
    // What was left for this thread is taken before returning, since the
    // count may have moved for it alone.
    takeHeldInput();
    return count.load();
}

bool wakeIfWaiting() {
    // This is a read-modify-write, not a load. A waiter's later fetch_sub
    // then reads its value, so that whatever the caller put down before this
    // call is seen by the waiter it finds (see await()).
    if (waiters.fetch_add(0) == 0) return false;
    noteWaker();
    count.fetch_add(1);
    wakeSleepers();
    return true;
}

}  // namespace inputsignal

#if VELKOR_OWN_LAYER
bool wakeInputThreadIfWaiting() { return inputsignal::wakeIfWaiting(); }
#endif
