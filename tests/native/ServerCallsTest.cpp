// The JACK backend's bounded calls, without a server: a call that outlasts
// its limit is late and still runs to its end exactly once (so a late close
// is never made a second time), a call made meanwhile never starts, and a
// join attempt that comes back late hands over what it made, or gets rid of
// it itself when nobody wants it any more.
#include "jack/BackgroundAttempt.h"
#include "jack/ServerCalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using midiplatform::jack::BackgroundAttempt;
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

bool eventually(const std::function<bool()>& condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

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

struct Made {
    int value = 0;
};

// An attempt whose call waits at the gate, then makes `value`; what it
// discards is recorded.
struct Fixture {
    Gate gate;
    std::mutex mutex;
    std::vector<int> discarded;
    std::atomic<int> back{0};

    std::shared_ptr<BackgroundAttempt<Made>> start(int value) {
        return BackgroundAttempt<Made>::start(
            [this, value] {
                gate.pass();
                return Made{value};
            },
            [this](Made made) {
                std::lock_guard<std::mutex> lock(mutex);
                discarded.push_back(made.value);
            },
            [this] { back++; });
    }
    std::vector<int> discards() {
        std::lock_guard<std::mutex> lock(mutex);
        return discarded;
    }
};

TEST(ServerCallsTest, AJoinAttemptThatComesBackLateHandsOverWhatItMadeOnce) {
    Fixture fixture;
    auto attempt = fixture.start(7);
    ASSERT_NE(attempt, nullptr);
    EXPECT_FALSE(attempt->waitUntil(std::chrono::steady_clock::now() + 20ms));
    EXPECT_FALSE(attempt->result().has_value());
    fixture.gate.open();
    EXPECT_TRUE(attempt->waitUntil(std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(eventually([&] { return fixture.back.load() == 1; }));
    std::optional<Made> made = attempt->result();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->value, 7);
    EXPECT_FALSE(attempt->result().has_value()) << "handed over twice";
    EXPECT_FALSE(attempt->abandon().has_value());
    EXPECT_TRUE(fixture.discards().empty());
}

TEST(ServerCallsTest, AnAbandonedJoinAttemptGetsRidOfWhatItMakesUnlessTheProcessIsEnding) {
    // Table: abandoned while out, abandoned once back, left at exit while out.
    enum class When { AbandonedWhileOut, AbandonedOnceBack, LeftWhileOut };
    for (When when : {When::AbandonedWhileOut, When::AbandonedOnceBack, When::LeftWhileOut}) {
        SCOPED_TRACE(static_cast<int>(when));
        Fixture fixture;
        auto attempt = fixture.start(3);
        ASSERT_NE(attempt, nullptr);
        std::optional<Made> handedBack;
        if (when == When::AbandonedWhileOut) handedBack = attempt->abandon();
        if (when == When::LeftWhileOut) {
            handedBack = attempt->abandon();
            attempt->leave();
        }
        fixture.gate.open();
        EXPECT_TRUE(eventually([&] { return fixture.back.load() == 1; }));
        if (when == When::AbandonedOnceBack) {
            handedBack = attempt->abandon();
            ASSERT_TRUE(handedBack.has_value()) << "back, and nobody took it: the caller gets rid of it";
            EXPECT_EQ(handedBack->value, 3);
            EXPECT_TRUE(fixture.discards().empty());
        } else {
            EXPECT_FALSE(handedBack.has_value());
            EXPECT_EQ(fixture.discards(), when == When::AbandonedWhileOut ? std::vector<int>{3} : std::vector<int>{});
        }
        EXPECT_FALSE(attempt->result().has_value());
    }
}

}  // namespace
