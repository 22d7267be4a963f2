#include "NDiagnosticQueue.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#endif

namespace {

const int WARNING = 0;

#if defined(__linux__)
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the count of lines is the futex word");

void sleepWhileUnchanged(std::atomic<uint32_t>& word, uint32_t seen, int timeoutMillis) {
    // 1500 ms becomes 1 s and 500000000 ns.
    timespec timeout{timeoutMillis / 1000, (timeoutMillis % 1000) * 1000000L};
    // The result can be ignored: whether woken, timed out or refused because the word already
    // changed, await() checks again.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
}

void wakeSleeper(std::atomic<uint32_t>& word, int sleepers = 1) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, sleepers, nullptr, nullptr, 0);
}
#else
// Without a futex the reader looks again every few milliseconds.
void sleepWhileUnchanged(std::atomic<uint32_t>& word, uint32_t seen, int timeoutMillis) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    while (word.load() == seen && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void wakeSleeper(std::atomic<uint32_t>&, int = 1) {}
#endif

}  // namespace

bool NDiagnosticQueue::push(int severity, const char* line) {
    size_t position = enqueueAt_.load(std::memory_order_relaxed);
    Slot* slot;
    for (;;) {
        slot = &slots_[position % LINE_COUNT];
        // With 256 lines stored and none taken, position 256 finds turn 1 in slot 0; the negative
        // difference means full.
        size_t turn = slot->sequence.load(std::memory_order_acquire) + position % LINE_COUNT;
        if (turn == position) {
            // A failed exchange reloads position, so the loop looks at the slot that belongs to
            // the new value.
            if (enqueueAt_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
        } else if (static_cast<std::ptrdiff_t>(turn - position) < 0) {
            // The reader has not taken the line that last held this slot.
            dropped_.fetch_add(1);
            totalDropped_.fetch_add(1);
            // A drop advances the word too, so that a sleeping reader wakes to report it.
            published_.fetch_add(1);
            if (waiting_.load() > 0) wakeSleeper(published_);
            return false;
        } else {
            // The turn is ahead of position: another reporter has already claimed it.
            position = enqueueAt_.load(std::memory_order_relaxed);
        }
    }
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') --length;
    if (length > LINE_SIZE) length = LINE_SIZE;
    std::memcpy(slot->text, line, length);
    slot->length = length;
    slot->severity = severity;
    // The release store comes after the text, length and severity, so a reader that sees the new
    // turn sees them whole. Position 300 uses slot 44 and stores 257, making the turn 301.
    slot->sequence.store(position + 1 - position % LINE_COUNT, std::memory_order_release);
    published_.fetch_add(1);
    if (waiting_.load() > 0) wakeSleeper(published_);
    return true;
}

bool NDiagnosticQueue::ready() const {
    if (dropped_.load() > 0) return true;
    size_t position = dequeueAt_.load(std::memory_order_relaxed);
    const Slot& slot = slots_[position % LINE_COUNT];
    return slot.sequence.load(std::memory_order_acquire) + position % LINE_COUNT == position + 1;
}

bool NDiagnosticQueue::await(int timeoutMillis) {
    if (timeoutMillis < 0) timeoutMillis = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    for (;;) {
        uint32_t seen = published_.load();
        if (ready()) return true;
        if (closed_.load()) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // A reporter that publishes after `seen` was read either changes the
        // word before the sleep begins, so that the sleep returns at once, or
        // it finds `waiting_` raised and wakes the sleeper.
        waiting_.fetch_add(1);
        sleepWhileUnchanged(published_, seen, static_cast<int>(left.count()));
        waiting_.fetch_sub(1);
    }
}

void NDiagnosticQueue::close() {
    closed_.store(true);
    // A changed word ends a sleep that is about to begin, and the wake ends one under way.
    published_.fetch_add(1);
    wakeSleeper(published_, INT32_MAX);
}

void NDiagnosticQueue::open() { closed_.store(false); }

size_t NDiagnosticQueue::take(int& severity, char* text) {
    // Lines were dropped after the ones still queued. Saying so first gets
    // the news out while the queue is still full.
    unsigned long long dropped = dropped_.exchange(0);
    if (dropped > 0) {
        severity = WARNING;
        int length = std::snprintf(text, LINE_SIZE,
                                   "tessmidi diagnostics: %llu line%s dropped: they came faster than they were logged",
                                   dropped, dropped == 1 ? "" : "s");
        return length < 0 ? 0 : static_cast<size_t>(length);
    }
    size_t position = dequeueAt_.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = slots_[position % LINE_COUNT];
        size_t turn = slot.sequence.load(std::memory_order_acquire) + position % LINE_COUNT;
        if (turn == position + 1) {
            if (!dequeueAt_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) continue;
            severity = slot.severity;
            size_t length = slot.length;
            std::memcpy(text, slot.text, length);
            slot.sequence.store(position + LINE_COUNT - position % LINE_COUNT, std::memory_order_release);
            return length;
        }
        if (static_cast<std::ptrdiff_t>(turn - (position + 1)) < 0) return 0;  // Empty, or a line is being written.
        position = dequeueAt_.load(std::memory_order_relaxed);
    }
}
