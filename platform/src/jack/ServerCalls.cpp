#include "ServerCalls.h"

#include <atomic>

namespace midiplatform::jack {

// One thread that runs jobs one at a time. It lives as long as anyone holds
// it. The ServerCalls holds it while it answers in time, and it holds itself
// while it is stuck.
struct ServerCalls::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<Job> job;
    bool quit = false;

    static void loop(std::shared_ptr<Worker> self, std::shared_ptr<std::atomic<bool>> stuck) {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(self->mutex);
                self->wake.wait(lock, [&] { return self->job != nullptr || self->quit; });
                if (self->job == nullptr) return;
                job = std::move(self->job);
            }
            job->call();
            bool abandoned;
            {
                std::lock_guard<std::mutex> lock(job->mutex);
                job->done = true;
                abandoned = job->abandoned;
            }
            job->changed.notify_all();
            if (abandoned) {
                if (job->abandon) job->abandon();
                stuck->store(false);
                return;  // its ServerCalls has made itself another worker
            }
        }
    }
};

namespace {
std::shared_ptr<std::atomic<bool>>& stuckState() {
    // This is shared with every worker that ever got stuck. One per process
    // is enough, as there is one JACK backend.
    static auto* state = new std::shared_ptr<std::atomic<bool>>(std::make_shared<std::atomic<bool>>(false));
    return *state;
}
}  // namespace

bool ServerCalls::stuck() { return stuckState()->load(); }

ServerCalls::Outcome ServerCalls::attempt(std::function<void()> call, std::function<void()> abandon,
                                          std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stuck()) return Outcome::NotRun;
    if (worker_ == nullptr) {
        auto worker = std::make_shared<Worker>();
        try {
            std::thread(&Worker::loop, worker, stuckState()).detach();
        } catch (...) {
            return Outcome::NotRun;
        }
        worker_ = worker;
    }
    auto job = std::make_shared<Job>();
    job->call = std::move(call);
    job->abandon = std::move(abandon);
    {
        std::lock_guard<std::mutex> workerLock(worker_->mutex);
        worker_->job = job;
    }
    worker_->wake.notify_one();
    std::unique_lock<std::mutex> jobLock(job->mutex);
    if (job->changed.wait_for(jobLock, limit, [&] { return job->done; })) return Outcome::Returned;
    job->abandoned = true;
    stuckState()->store(true);
    worker_.reset();  // the stuck one ends by itself after its call
    return Outcome::Late;
}

}  // namespace midiplatform::jack
