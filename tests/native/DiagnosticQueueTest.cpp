// The queue of diagnostic lines between the layer's reporters and Java: order
// and severity, a full queue that drops and counts instead of waiting, the
// reader's timed wait, many reporters at once, and the natives that put the
// layer's report() in front of it and take it away again.
#include "NDiagnosticQueue.h"

#include "Diagnostics.h"
#include "tessmidi_NativeDiagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using midiplatform::Severity;

// Drives the diagnostic queue alone and then through the natives that connect it to report().
// Reporters push lines, await() tells the reader whether something is there, and take() hands out
// a line with its severity, putting a count of dropped lines first. The queue tests each use a
// queue of their own. The last test changes state shared by the whole process, so its steps depend
// on their order.
std::unique_ptr<NDiagnosticQueue> freshQueue() {
    // Value-initialised: all zero, as a queue in static storage starts.
    return std::unique_ptr<NDiagnosticQueue>(new NDiagnosticQueue());
}

struct Line {
    int severity;
    std::string text;
};

// Builds the string from the returned length, since a line may fill all LINE_SIZE characters and
// leave no room for a terminator. A length of 0 means that nothing was waiting.
bool takeLine(NDiagnosticQueue& queue, Line& line) {
    std::vector<char> text(NDiagnosticQueue::LINE_SIZE);
    size_t length = queue.take(line.severity, text.data());
    line.text.assign(text.data(), length);
    return length > 0;
}

TEST(DiagnosticQueue, LinesComeOutInOrderWithTheirSeverityAndWithoutTheirNewline) {
    auto queue = freshQueue();
    // More lines than slots, taken as they come, so the ring wraps.
    for (int i = 0; i < 3 * static_cast<int>(NDiagnosticQueue::LINE_COUNT); i++) {
        std::string text = "tessmidi jack: line " + std::to_string(i) + "\n";
        ASSERT_TRUE(queue->push(i % 3, text.c_str()));
        Line line;
        ASSERT_TRUE(takeLine(*queue, line));
        EXPECT_EQ(line.severity, i % 3);
        EXPECT_EQ(line.text, "tessmidi jack: line " + std::to_string(i));
    }
    Line none;
    EXPECT_FALSE(takeLine(*queue, none));

    std::string longLine(3000, 'x');
    // A line that is too long is cut to LINE_SIZE characters, not refused.
    ASSERT_TRUE(queue->push(0, longLine.c_str()));
    Line cut;
    ASSERT_TRUE(takeLine(*queue, cut));
    EXPECT_EQ(cut.text, std::string(NDiagnosticQueue::LINE_SIZE, 'x'));
}

TEST(DiagnosticQueue, AFullQueueDropsAndCountsAndTheCountComesFirst) {
    auto queue = freshQueue();
    for (size_t i = 0; i < NDiagnosticQueue::LINE_COUNT; i++)
        ASSERT_TRUE(queue->push(1, ("kept " + std::to_string(i)).c_str()));
    for (int i = 0; i < 5; i++) EXPECT_FALSE(queue->push(1, "dropped"));
    EXPECT_EQ(queue->droppedCount(), 5u);

    Line line;
    // A timeout of 0 asks without waiting.
    ASSERT_TRUE(queue->await(0));
    ASSERT_TRUE(takeLine(*queue, line));
    // The notice has severity 0 although the dropped lines had 1. It takes no slot from the
    // others: all LINE_COUNT kept lines still follow.
    EXPECT_EQ(line.severity, 0);
    EXPECT_EQ(line.text, "tessmidi diagnostics: 5 lines dropped: they came faster than they were logged");
    for (size_t i = 0; i < NDiagnosticQueue::LINE_COUNT; i++) {
        ASSERT_TRUE(takeLine(*queue, line));
        EXPECT_EQ(line.text, "kept " + std::to_string(i));
    }
    EXPECT_FALSE(takeLine(*queue, line));
    // Room again: nothing more is dropped, and the count is not told twice.
    EXPECT_TRUE(queue->push(0, "after"));
    ASSERT_TRUE(takeLine(*queue, line));
    EXPECT_EQ(line.text, "after");
    EXPECT_FALSE(queue->await(0));
}

TEST(DiagnosticQueue, TheReaderWaitsUntilTheTimeoutOrALine) {
    auto queue = freshQueue();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue->await(50));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    std::thread reporter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue->push(0, "late");
    });
    // The 20 seconds are only an upper bound for slow machines; the wait should end when the line
    // arrives, after about 20 ms.
    EXPECT_TRUE(queue->await(20000));
    reporter.join();
    Line line;
    ASSERT_TRUE(takeLine(*queue, line));
    EXPECT_EQ(line.text, "late");
}

TEST(DiagnosticQueue, ManyReportersLoseNothingThatIsNotCounted) {
    auto queue = freshQueue();
    const int reporters = 8;
    const int linesEach = 20000;
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < reporters; r++) {
        // The reporter's number r is captured by value, because the loop goes on changing it while
        // the thread runs.
        threads.emplace_back([&, r] {
            for (int i = 0; i < linesEach; i++) {
                std::string text = std::to_string(r) + " " + std::to_string(i);
                if (queue->push(0, text.c_str())) accepted++;
            }
        });
    }
    std::vector<int> lastSeen(reporters, -1);
    int taken = 0;
    unsigned long long toldDropped = 0;
    std::thread reader([&] {
        Line line;
        for (;;) {
            // Read before await(), so that an empty queue ends the loop only if all reporters had
            // already stopped. Read afterwards, a line pushed between the two steps could be left
            // behind.
            bool finished = done.load();
            if (!queue->await(finished ? 0 : 10)) {
                if (finished) return;
                continue;
            }
            if (!takeLine(*queue, line)) continue;
            unsigned long long count;
            // Reporter lines begin with a digit, so only the queue's own notice matches this
            // pattern. Several notices may come during the run, hence the sum.
            if (std::sscanf(line.text.c_str(), "tessmidi diagnostics: %llu", &count) == 1) {
                toldDropped += count;
                continue;
            }
            int r, i;
            ASSERT_EQ(std::sscanf(line.text.c_str(), "%d %d", &r, &i), 2) << line.text;
            // Greater, not next: refused pushes leave gaps, so 10 may be followed by 14 but never
            // by 9.
            EXPECT_GT(i, lastSeen[r]) << "a reporter's lines came out of order";
            lastSeen[r] = i;
            taken++;
        }
    });
    for (auto& thread : threads) thread.join();
    // Set only after every reporter has been joined, which is what lets the reader trust an empty
    // queue.
    done = true;
    reader.join();
    EXPECT_EQ(taken, accepted.load());
    EXPECT_EQ(toldDropped, queue->droppedCount());
    // Each of the 8 * 20000 = 160000 pushes must turn up once, either as a line taken or in a
    // notice of dropped lines.
    EXPECT_EQ(static_cast<unsigned long long>(taken) + toldDropped,
              static_cast<unsigned long long>(reporters) * linesEach);
}

// The natives: once connected, report() queues instead of writing; once
// disconnected, lines go to standard error again, as detailed as asked.
TEST(DiagnosticQueue, ConnectQueuesTheLayersLinesAndDisconnectWritesThemAgain) {
    // The shared queue must be empty at the start, or an older line could satisfy the later check
    // that the report was queued.
    ASSERT_FALSE(Java_tessmidi_NativeDiagnostics_nAwaitLine(nullptr, nullptr, 0));
    ASSERT_TRUE(Java_tessmidi_NativeDiagnostics_nConnect(nullptr, nullptr));
    testing::internal::CaptureStderr();
    midiplatform::report(Severity::Info, "layer", "queued %d", 1);
    std::string whileConnected = testing::internal::GetCapturedStderr();
    EXPECT_EQ(whileConnected, "");
    EXPECT_TRUE(Java_tessmidi_NativeDiagnostics_nAwaitLine(nullptr, nullptr, 0));

    // The last argument sets how much is written: 1 lets warnings and information through but not
    // details, and -1 further down silences warnings too.
    Java_tessmidi_NativeDiagnostics_nDisconnect(nullptr, nullptr, 1);
    testing::internal::CaptureStderr();
    midiplatform::report(Severity::Warning, "layer", "warned");
    midiplatform::report(Severity::Info, "layer", "told");
    midiplatform::report(Severity::Detail, "layer", "too detailed");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tessmidi layer: warned\ntessmidi layer: told\n");

    Java_tessmidi_NativeDiagnostics_nDisconnect(nullptr, nullptr, -1);
    testing::internal::CaptureStderr();
    midiplatform::report(Severity::Warning, "layer", "silenced");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The sink outlasts this test, so it is cleared here and the silenced setting is not left to
    // later tests.
    midiplatform::setDiagnosticSink(nullptr, nullptr);
}

}  // namespace
