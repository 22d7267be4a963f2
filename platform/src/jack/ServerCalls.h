// Calls into libjack that wait for the server's answer, each bounded in
// time. A server that is stopped (SIGSTOP) or wedged never answers, and
// libjack waits for it without a limit; so such calls run on a worker thread
// and the caller waits at most `limit`. A worker that did not come back is
// left where it is: it finishes (and its result is thrown away, or undone
// by the call's own `abandon`) once the server answers again. Until then
// every further call fails at once, so nobody waits twice for a server that
// is known not to answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace midiplatform::jack {

class ServerCalls {
public:
    static constexpr std::chrono::milliseconds kLimit{2000};

    // Runs `call` and returns true once it returned within the limit.
    // `abandon`, if given, runs on the worker after a call that came back
    // too late (to close a client opened after its caller gave up).
    bool run(std::function<void()> call, std::function<void()> abandon = {}, std::chrono::milliseconds limit = kLimit);

    // A worker is still inside libjack, waiting for the server.
    bool stuck();

private:
    struct Job {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        bool abandoned = false;
        std::function<void()> call;
        std::function<void()> abandon;
    };
    struct Worker;

    std::mutex mutex_;
    std::shared_ptr<Worker> worker_;
};

}  // namespace midiplatform::jack
