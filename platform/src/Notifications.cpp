// The layer's notification thread: tells clients that asked for it (a notify
// proc given to MIDIClientCreate) which endpoints came and went.
//
// Anything that changes the endpoint lists wakes the thread, and so does a
// backend that learnt of a change it has yet to show (setupMayHaveChanged).
// A round refreshes the backends on this thread, compares the lists with
// those of the last round and, if they differ, calls each client's proc
// with one message per endpoint added or removed and then
// kMIDIMsgSetupChanged. Procs run without the layer's lock held, so they may
// call any CoreMIDI function.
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
// a moment to show: one round for such a burst.
constexpr auto kSettleTime = std::chrono::milliseconds(2);
// A backend may show a change only a while after it told of it (a JACK
// server lists a port that went for a few more cycles): more rounds follow
// each wake at these times after it.
constexpr std::chrono::milliseconds kFollowUps[] = {std::chrono::milliseconds(10), std::chrono::milliseconds(50),
                                                    std::chrono::milliseconds(200)};

struct Watcher {
    MIDIClientRef client;
    MIDINotifyProc proc;
    void* refCon;
};

}  // namespace

void Layer::startNotifier() {
    std::call_once(notifierStarted_, [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        announcedSources_ = sources_;
        announcedDestinations_ = destinations_;
        try {
            // The thread takes the lock before anything else, so its id is
            // known before it can run a callback.
            std::thread thread(&Layer::notificationLoop, this);
            notifierThreadId_ = thread.get_id();
            thread.detach();
            notifierRunning_ = true;
        } catch (...) {
            // No thread: clients are not notified, lookups still work.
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

void Layer::waitUntilNotNotifyingLocked(std::unique_lock<std::mutex>& lock, MIDIClientRef client) {
    // A notify proc may dispose of its own client: it cannot wait for itself.
    if (std::this_thread::get_id() == notifierThreadId_) return;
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
        if (errno != EINTR) return false;  // the deadline passed
    }
}

void Layer::notificationLoop() {
    pthread_setname_np(pthread_self(), "tessmidi notify");
    { std::lock_guard<std::mutex> lock(mutex_); }
    Clock::time_point woken{};
    size_t followUp = std::size(kFollowUps);  // none due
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
    // Whatever woke us shows in the lists only after the backends'
    // refresh; a wake during it comes round again.
    refreshBackends();

    std::vector<Change> changes;
    std::vector<Watcher> watchers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changes = changesSinceLastRoundLocked();
        if (changes.empty()) return;
        for (const auto& entry : objects_) {
            const Object& object = *entry.second;
            if (object.kind == Kind::Client && object.notifyProc != nullptr)
                watchers.push_back(Watcher{object.ref, object.notifyProc, object.notifyRefCon});
        }
    }
    std::sort(watchers.begin(), watchers.end(), [](const Watcher& a, const Watcher& b) { return a.client < b.client; });
    for (const Watcher& watcher : watchers) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!find(watcher.client, Kind::Client)) continue;  // disposed of meanwhile
            notifying_ = watcher.client;
        }
        // A proc may dispose of its own client: it then hears no more.
        auto stillThere = [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return find(watcher.client, Kind::Client) != nullptr;
        };
        bool there = true;
        for (const Change& change : changes) {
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
