// These are calls into libjack that wait for the server's answer, each
// bounded in time. A server that is stopped (SIGSTOP) or wedged never
// answers, and libjack waits for it without a limit. So such calls run on a
// worker thread, and the caller waits at most `limit`. A worker that did not
// come back is left where it is. It finishes once the server answers again,
// and its result is then thrown away, or undone by the call's own
// `abandon`. Until then
// every further call fails at once, so nobody waits twice for a server that
// is known not to answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace midiplatform::jack {

class ServerCalls {
public:
    static constexpr std::chrono::milliseconds kLimit{2000};

    // How a call went. A late one still runs to its end on the worker, and
    // only one that never started may be made again, because a close made
    // twice would free the client twice.
    enum class Outcome {
        Returned,  // within the limit
        Late,      // started, and not back within the limit
        NotRun,    // never started (a worker is stuck, or no thread could be made)
    };

    // Runs `call` and says how it went. `abandon`, if given, runs on the
    // worker after a call that came back too late (to undo what it made
    // after its caller gave up).
    Outcome attempt(std::function<void()> call, std::function<void()> abandon = {},
                    std::chrono::milliseconds limit = kLimit);
    // True once `call` returned within the limit.
    bool run(std::function<void()> call, std::function<void()> abandon = {}, std::chrono::milliseconds limit = kLimit) {
        return attempt(std::move(call), std::move(abandon), limit) == Outcome::Returned;
    }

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
