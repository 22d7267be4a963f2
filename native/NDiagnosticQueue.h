// A bounded queue of diagnostic lines between the threads that report them
// (backend threads, the delivery thread, Java threads inside a native) and
// the one Java thread that hands them to java.util.logging.
//
// A reporter never waits. It claims a slot without a lock, and when every
// slot is taken, the line is dropped and counted. The reader then gets one
// line that says how many were dropped. The reader waits with a timeout.
// Nothing here calls into Java, so a reporter may be a thread that Java
// knows nothing of, even while the process exits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class NDiagnosticQueue {
public:
    static const size_t LINE_COUNT = 256;
    static const size_t LINE_SIZE = 1024;

    // Copies `line`, cut at LINE_SIZE bytes and without a trailing newline.
    // It returns false when the queue was full and the line was counted as
    // dropped.
    bool push(int severity, const char* line);

    // Waits until a line can be taken or `timeoutMillis` have passed, and
    // returns true if a line can be taken. While the queue is closed it
    // returns at once.
    bool await(int timeoutMillis);

    // Closing wakes the reader's wait and ends every later one at once, so
    // that the reader can leave when the JVM is ending. Lines are still queued
    // and taken. Opening lets waits wait again.
    void close();
    void open();

    // Takes the oldest line, or a line with the count of dropped lines ahead
    // of it. It sets the severity, copies the text into `text`, which holds
    // LINE_SIZE bytes, and returns the length, which is 0 when there is
    // nothing to take.
    size_t take(int& severity, char* text);

    unsigned long long droppedCount() const { return totalDropped_.load(); }

private:
    struct Slot {
        // The slot's turn, less its index, so that all-zero is the start. The
        // slot is free for position p when sequence + index == p, and it holds
        // p's line when that sum is p + 1.
        std::atomic<size_t> sequence;
        int severity;
        size_t length;
        char text[LINE_SIZE];
    };

    bool ready() const;

    // Every field starts zeroed in static storage and has a trivial
    // destructor, so a queue there is never torn down, and a reporter still
    // running at exit finds it intact.
    Slot slots_[LINE_COUNT];
    std::atomic<size_t> enqueueAt_;
    std::atomic<size_t> dequeueAt_;
    std::atomic<unsigned long long> dropped_;
    std::atomic<unsigned long long> totalDropped_;
    // Counts published lines. The reader sleeps on it, as a futex word on Linux.
    std::atomic<uint32_t> published_;
    std::atomic<int> waiting_;
    std::atomic<bool> closed_;
};
