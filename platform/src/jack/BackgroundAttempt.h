// One call that may not come back, on a thread of its own: the opening of
// our JACK clients. libjack's jack_client_open waits for the server without
// a limit, so whoever starts an attempt waits for it only as long as it
// likes and may look again later. What the call makes is taken by whoever
// looks once it is back, however late; an attempt that nobody wants any more
// gets rid of it by itself when it comes back, or leaves it alone when the
// process is ending and nothing may be torn down behind the exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace midiplatform::jack {

template <typename Result>
class BackgroundAttempt {
public:
    using Clock = std::chrono::steady_clock;
    using Call = std::function<Result()>;
    // Gets rid of a result that nobody took.
    using Discard = std::function<void(Result)>;
    // Runs on the attempt's thread once the call is back.
    using Back = std::function<void()>;

    // Starts `call` on a new thread; null if no thread could be made.
    static std::shared_ptr<BackgroundAttempt> start(Call call, Discard discard, Back back = {}) {
        auto attempt = std::shared_ptr<BackgroundAttempt>(new BackgroundAttempt(std::move(discard)));
        try {
            std::thread([attempt, call = std::move(call), back = std::move(back)] {
                Result result = call();
                std::optional<Result> unwanted;
                {
                    std::lock_guard<std::mutex> lock(attempt->mutex_);
                    attempt->result_ = std::move(result);
                    attempt->back_ = true;
                    if (attempt->state_ == State::Discard) unwanted = attempt->take();
                }
                attempt->changed_.notify_all();
                if (unwanted) attempt->discard_(std::move(*unwanted));
                if (back) back();
            }).detach();
        } catch (...) {
            return nullptr;
        }
        return attempt;
    }

    Clock::time_point started() const { return started_; }

    // Waits until the call is back, or until `deadline`; true once it is.
    bool waitUntil(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] { return back_; });
    }

    bool isBack() {
        std::lock_guard<std::mutex> lock(mutex_);
        return back_;
    }

    // What the call made, once it is back and only the first time asked.
    std::optional<Result> result() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!back_ || state_ != State::Wanted) return std::nullopt;
        return take();
    }

    // Nobody will take the result: the attempt discards it when the call
    // comes back. Returns it instead if the call is already back, for the
    // caller to get rid of in its own way.
    std::optional<Result> abandon() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Wanted) return std::nullopt;
        if (back_) return take();
        state_ = State::Discard;
        return std::nullopt;
    }

    // The process is ending: a result that comes back later is left alone.
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Taken) state_ = State::Left;
    }

private:
    enum class State { Wanted, Discard, Left, Taken };

    explicit BackgroundAttempt(Discard discard) : discard_(std::move(discard)) {}

    // Under mutex_, once back.
    Result take() {
        state_ = State::Taken;
        return std::move(result_);
    }

    const Clock::time_point started_ = Clock::now();
    const Discard discard_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool back_ = false;
    State state_ = State::Wanted;
    Result result_{};
};

}  // namespace midiplatform::jack
