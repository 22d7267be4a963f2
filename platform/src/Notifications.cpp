// The layer's notification thread. It works out which endpoints came and
// went for the clients that asked to hear of it (with a notify proc given to
// MIDIClientCreate), and it delivers that news on the run loop of the thread
// that made the program's first client, as Apple's CoreMIDI does.
//
// Anything that changes the endpoint lists wakes the thread, and so does a
// backend that learnt of a change it has yet to show (setupMayHaveChanged).
// A round refreshes the backends on this thread and compares the lists with
// those of the last round. If they differ, the round waits in `rounds_` for
// the run loop, whose source then calls each client's proc with one message
// per endpoint added or removed and then kMIDIMsgSetupChanged. Procs run
// without the layer's lock held, so they may call any CoreMIDI function.
#include "Layer.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <unordered_set>

namespace midiplatform {

namespace {

// A program registers its ports one by one, and a change may take a backend
// a moment to show. So a burst of wakes within this time makes one round.
constexpr auto kSettleTime = std::chrono::milliseconds(2);
// A backend may show a change only a while after it told of it, as a JACK
// server lists a port that went for a few more cycles. So more rounds follow
// each wake, at these times after it.
constexpr std::chrono::milliseconds kFollowUps[] = {std::chrono::milliseconds(10), std::chrono::milliseconds(50),
                                                    std::chrono::milliseconds(200)};

// Rounds that wait for a run loop nobody runs are dropped beyond this many,
// the oldest first, so that such a program's memory does not grow.
constexpr size_t kMostWaitingRounds = 64;

}  // namespace

void Layer::startNotifier() {
    std::call_once(notifierStarted_, [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        announcedSources_ = sources_;
        announcedDestinations_ = destinations_;
        try {
            std::thread thread(&Layer::notificationLoop, this);
            thread.detach();
            notifierRunning_ = true;
        } catch (...) {
            // Without the thread clients are not notified, but lookups still work.
        }
    });
}

void Layer::setupMayHaveChanged() { sem_post(&notifierWake_); }

void Layer::wakeNotifierLocked() {
    if (notifierRunning_) sem_post(&notifierWake_);
}

std::vector<Layer::Change> Layer::changesSinceLastRoundLocked() {
    std::vector<Change> changes;
    auto compare = [&changes](std::vector<MIDIEndpointRef>& announced, const std::vector<MIDIEndpointRef>& now,
                              EndpointKind kind) {
        std::unordered_set<MIDIEndpointRef> before(announced.begin(), announced.end());
        std::unordered_set<MIDIEndpointRef> after(now.begin(), now.end());
        for (MIDIEndpointRef ref : announced)
            if (after.count(ref) == 0) changes.push_back(Change{ref, kind, false});
        for (MIDIEndpointRef ref : now)
            if (before.count(ref) == 0) changes.push_back(Change{ref, kind, true});
        announced = now;
    };
    compare(announcedSources_, sources_, EndpointKind::Source);
    compare(announcedDestinations_, destinations_, EndpointKind::Destination);
    // Removals first, so that a port that went and came back under the same
    // name is never listed twice by a client that follows the messages.
    std::stable_partition(changes.begin(), changes.end(), [](const Change& c) { return !c.added; });
    return changes;
}

void Layer::adoptRunLoopLocked() {
    firstClientMade_ = true;
    runLoopThreadId_ = std::this_thread::get_id();
    notifyRunLoop_ = CFRunLoopGetCurrent();
    CFRunLoopSourceContext context{};
    context.info = this;
    context.perform = &Layer::performRounds;
    notifySource_ = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    // Without a loop or a source no client hears anything, but lookups still work.
    if (notifyRunLoop_ != nullptr && notifySource_ != nullptr)
        CFRunLoopAddSource(notifyRunLoop_, notifySource_, kCFRunLoopDefaultMode);
}

void Layer::waitUntilNotNotifyingLocked(std::unique_lock<std::mutex>& lock, MIDIClientRef client) {
    // A notify proc may dispose of its own client, and it cannot wait for itself.
    if (std::this_thread::get_id() == runLoopThreadId_) return;
    delivered_.wait(lock, [&] { return notifying_ != client; });
}

bool Layer::awaitNotifierWake(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) {
        while (sem_wait(&notifierWake_) != 0)
            if (errno != EINTR) return false;
        return true;
    }
    // steady_clock is CLOCK_MONOTONIC here.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec at{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
    for (;;) {
        if (sem_clockwait(&notifierWake_, CLOCK_MONOTONIC, &at) == 0) return true;
        if (errno != EINTR) return false;  // The deadline passed.
    }
}

void Layer::notificationLoop() {
    pthread_setname_np(pthread_self(), "tessmidi notify");
    { std::lock_guard<std::mutex> lock(mutex_); }
    Clock::time_point woken{};
    size_t followUp = std::size(kFollowUps);  // None is due.
    for (;;) {
        Clock::time_point due =
            followUp < std::size(kFollowUps) ? woken + kFollowUps[followUp] : Clock::time_point::max();
        if (awaitNotifierWake(due)) {
            std::this_thread::sleep_for(kSettleTime);
            while (sem_trywait(&notifierWake_) == 0) continue;
            woken = Clock::now();
            followUp = 0;
        } else {
            ++followUp;
        }
        notifyRound();
    }
}

void Layer::notifyRound() {
    // Whatever woke us shows in the lists only after the backends' refresh,
    // and a wake during the refresh comes round again.
    refreshBackends();

    std::lock_guard<std::mutex> lock(mutex_);
    Round round;
    round.changes = changesSinceLastRoundLocked();
    if (round.changes.empty()) return;
    for (const auto& entry : objects_) {
        const Object& object = *entry.second;
        if (object.kind == Kind::Client && object.notifyProc != nullptr)
            round.watchers.push_back(Watcher{object.ref, object.notifyProc, object.notifyRefCon});
    }
    if (round.watchers.empty() || notifySource_ == nullptr) return;
    std::sort(round.watchers.begin(), round.watchers.end(),
              [](const Watcher& a, const Watcher& b) { return a.client < b.client; });
    rounds_.push_back(std::move(round));
    if (rounds_.size() > kMostWaitingRounds) rounds_.pop_front();
    CFRunLoopSourceSignal(notifySource_);
    CFRunLoopWakeUp(notifyRunLoop_);
}

void Layer::performRounds(void* layer) {
    auto& self = *static_cast<Layer*>(layer);
    for (;;) {
        Round round;
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            if (self.rounds_.empty()) return;
            round = std::move(self.rounds_.front());
            self.rounds_.pop_front();
        }
        self.deliverRound(round);
    }
}

void Layer::deliverRound(const Round& round) {
    for (const Watcher& watcher : round.watchers) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!find(watcher.client, Kind::Client)) continue;  // It was disposed of meanwhile.
            notifying_ = watcher.client;
        }
        // A proc may dispose of its own client, and then it hears no more.
        auto stillThere = [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return find(watcher.client, Kind::Client) != nullptr;
        };
        bool there = true;
        for (const Change& change : round.changes) {
            if (!(there = stillThere())) break;
            MIDIObjectAddRemoveNotification message{};
            message.messageID = change.added ? kMIDIMsgObjectAdded : kMIDIMsgObjectRemoved;
            message.messageSize = sizeof message;
            message.parent = 0;
            message.parentType = kMIDIObjectType_Other;
            message.child = change.endpoint;
            message.childType =
                change.kind == EndpointKind::Source ? kMIDIObjectType_Source : kMIDIObjectType_Destination;
            watcher.proc(reinterpret_cast<const MIDINotification*>(&message), watcher.refCon);
        }
        MIDINotification setupChanged{kMIDIMsgSetupChanged, sizeof(MIDINotification)};
        if (there && stillThere()) watcher.proc(&setupChanged, watcher.refCon);
        std::lock_guard<std::mutex> lock(mutex_);
        notifying_ = 0;
        delivered_.notify_all();
    }
}

}  // namespace midiplatform
