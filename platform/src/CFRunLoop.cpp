// Run loops, one per thread that asks for one, and the version 0 sources
// that run on them. The layer delivers notify procs through a source on the
// run loop of the thread that made the program's first client. So a program
// sees here what a Mac shows it, which is notifications only while that
// thread runs its loop.
//
// Threads. A loop runs on its own thread only (inside CFRunLoopRun), and any
// thread may add a source to it, signal a source, wake it or stop it. A
// loop's mutex guards its flags and its list of sources. A source's flag is
// atomic, so that signalling takes no lock. Loops and sources are never
// freed, because a source may be signalled by a thread that does not know
// that its owner has gone, and there are only a few of either in a process.
#include "PlatformDiagnostics.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

struct __CFRunLoopSource {
    CFRunLoopSourceContext context{};
    std::atomic<bool> signalled{false};
};

struct __CFRunLoop {
    std::mutex mutex;
    std::condition_variable woken;
    std::vector<CFRunLoopSourceRef> sources;
    bool wakeUp = false;
    bool stopped = false;
    bool waiting = false;
};

namespace {

// Every loop and source made, so that they stay reachable and leak checkers
// see no leak. The list itself is never destroyed either.
template <typename Made>
Made* keep(Made* made) {
    static std::mutex mutex;
    static auto* kept = new std::vector<const void*>();
    if (made == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    try {
        kept->push_back(made);
    } catch (...) {
        // Without memory for the entry, the object lives on all the same.
    }
    return made;
}

}  // namespace

const CFRunLoopMode kCFRunLoopDefaultMode = midiplatform::makeConstantString("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = midiplatform::makeConstantString("kCFRunLoopCommonModes");

CFRunLoopRef CFRunLoopGetCurrent() {
    thread_local CFRunLoopRef current = nullptr;
    if (current == nullptr) current = keep(new (std::nothrow) __CFRunLoop);
    return current;
}

void CFRunLoopRun() {
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    if (rl == nullptr) return;
    std::unique_lock<std::mutex> lock(rl->mutex);
    for (;;) {
        if (rl->sources.empty()) return;
        if (rl->stopped) {
            rl->stopped = false;
            return;
        }
        // The list only grows, so an index stays valid while the lock is
        // let go for a perform.
        bool performed = false;
        for (size_t i = 0; i < rl->sources.size(); ++i) {
            CFRunLoopSourceRef source = rl->sources[i];
            if (!source->signalled.exchange(false)) continue;
            performed = true;
            lock.unlock();
            if (source->context.perform != nullptr) source->context.perform(source->context.info);
            lock.lock();
            if (rl->stopped) break;
        }
        if (performed) continue;
        rl->waiting = true;
        rl->woken.wait(lock, [rl] { return rl->wakeUp || rl->stopped; });
        rl->waiting = false;
        rl->wakeUp = false;
    }
}

void CFRunLoopStop(CFRunLoopRef rl) {
    if (rl == nullptr) return;
    std::lock_guard<std::mutex> lock(rl->mutex);
    rl->stopped = true;
    rl->woken.notify_all();
}

void CFRunLoopWakeUp(CFRunLoopRef rl) {
    if (rl == nullptr) return;
    std::lock_guard<std::mutex> lock(rl->mutex);
    rl->wakeUp = true;
    rl->woken.notify_all();
}

Boolean CFRunLoopIsWaiting(CFRunLoopRef rl) {
    if (rl == nullptr) return false;
    std::lock_guard<std::mutex> lock(rl->mutex);
    return rl->waiting;
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex, CFRunLoopSourceContext* context) {
    if (context == nullptr || context->version != 0) return nullptr;
    auto* source = keep(new (std::nothrow) __CFRunLoopSource);
    if (source != nullptr) source->context = *context;
    return source;
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode) {
    if (rl == nullptr || source == nullptr) return;
    std::lock_guard<std::mutex> lock(rl->mutex);
    if (std::find(rl->sources.begin(), rl->sources.end(), source) != rl->sources.end()) return;
    try {
        rl->sources.push_back(source);
    } catch (...) {
        // Without memory the source is not added, as with a null loop.
    }
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source) {
    if (source != nullptr) source->signalled.store(true);
}
