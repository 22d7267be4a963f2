// The JACK backend's bounded calls, without a server: a call that outlasts
// its limit is late and still runs to its end exactly once (so a late close
// is never made a second time), and a call made meanwhile never starts.
#include "../support/SharedSupport.h"
#include "jack/ServerCalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using midiplatform::jack::ServerCalls;
using namespace std::chrono_literals;

// Holds whoever waits on it until it is opened.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

bool eventually(const std::function<bool()>& condition) { return testsupport::pollUntil(condition, 10s, 1ms); }

TEST(ServerCallsTest, ALateCallRunsToItsEndOnceAndNothingElseStartsUntilItIsBack) {
    ServerCalls calls;
    Gate gate;
    std::atomic<int> ran{0};
    std::atomic<int> undone{0};
    EXPECT_EQ(calls.attempt([&] { ran++; }), ServerCalls::Outcome::Returned);
    EXPECT_EQ(ran.load(), 1);

    EXPECT_EQ(calls.attempt(
                  [&] {
                      gate.pass();
                      ran++;
                  },
                  [&] { undone++; }, 20ms),
              ServerCalls::Outcome::Late);
    EXPECT_TRUE(calls.stuck());
    // Made while the late one is out: never started, so it may be made again.
    std::atomic<int> second{0};
    EXPECT_EQ(calls.attempt([&] { second++; }), ServerCalls::Outcome::NotRun);
    EXPECT_FALSE(calls.run([&] { second++; }));

    gate.open();
    EXPECT_TRUE(eventually([&] { return !calls.stuck(); }));
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(undone.load(), 1);
    EXPECT_EQ(second.load(), 0);
    EXPECT_TRUE(calls.run([&] { second++; }));
    EXPECT_EQ(second.load(), 1);
    EXPECT_EQ(ran.load(), 2) << "the late call ran again";
}

}  // namespace
