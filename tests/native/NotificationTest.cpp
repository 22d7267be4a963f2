// Notify callbacks: which endpoints came and went, in what order, on which
// thread, and that none runs once its client's dispose has returned. The
// endpoints that change here are virtual ones, which the layer announces like
// any other.
#include "TestSupport.h"

#include <CoreMIDI/CoreMIDI.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

// Looks through sources and destinations alike, so callers need not know the direction. The counts
// are read again at each step because other threads may change the lists meanwhile; an index that
// has fallen off the end gives 0, which matches no real endpoint.
bool listed(MIDIEndpointRef endpoint) {
    for (ItemCount i = 0; i < MIDIGetNumberOfSources(); i++)
        if (MIDIGetSource(i) == endpoint) return true;
    for (ItemCount i = 0; i < MIDIGetNumberOfDestinations(); i++)
        if (MIDIGetDestination(i) == endpoint) return true;
    return false;
}

// What one client's notify proc heard.
class Heard {
public:
    struct Message {
        MIDINotificationMessageID id;
        MIDIObjectRef child;
        MIDIObjectType childType;
        bool listed;  // whether the endpoint lists showed the child when the message came
        std::thread::id thread;
    };

    static void proc(const MIDINotification* message, void* refCon) {
        auto* self = static_cast<Heard*>(refCon);
        // Child 0 and type Other stay in place for messages that are about no object, such as
        // SetupChanged, so a search for a real endpoint passes over them.
        Message heard{message->messageID, 0, kMIDIObjectType_Other, false, std::this_thread::get_id()};
        if (message->messageID == kMIDIMsgObjectAdded || message->messageID == kMIDIMsgObjectRemoved) {
            EXPECT_EQ(message->messageSize, sizeof(MIDIObjectAddRemoveNotification));
            // The longer structure may be read only for the added and removed messages; other
            // messages need not carry its fields.
            const auto* change = reinterpret_cast<const MIDIObjectAddRemoveNotification*>(message);
            heard.child = change->child;
            heard.childType = change->childType;
            heard.listed = listed(change->child);  // a proc may call CoreMIDI
        }
        // Locked only after the list lookup above, so no CoreMIDI call is made while the mutex is
        // held and a test reading messages does not wait for one.
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->messages_.push_back(heard);
    }

    // Returns a copy made under the lock, so a test can go through it while the notify thread goes
    // on appending.
    std::vector<Message> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

    // The messages about one endpoint, in order.
    std::vector<Message> about(MIDIObjectRef child) {
        std::vector<Message> found;
        for (const Message& message : messages())
            if (message.child == child) found.push_back(message);
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<Message> messages_;
};

// A client that hears notifications, disposed of before what it writes to.
class WatchingClient {
public:
    WatchingClient() {
        CFText name("watching");
        EXPECT_EQ(MIDIClientCreate(name.get(), Heard::proc, &heard, &ref), noErr);
    }
    // The destructor body runs before the members are destroyed. The dispose thus ends the
    // callbacks while the object they write to still exists.
    ~WatchingClient() { MIDIClientDispose(ref); }

    Heard heard;
    MIDIClientRef ref = 0;
};

class PlainClient {
public:
    PlainClient() {
        CFText name("plain");
        EXPECT_EQ(MIDIClientCreate(name.get(), nullptr, nullptr, &ref), noErr);
    }
    ~PlainClient() { MIDIClientDispose(ref); }

    MIDIEndpointRef source(const char* name) {
        CFText cfName(name);
        MIDIEndpointRef endpoint = 0;
        // EXPECT, because a fatal ASSERT cannot be used in a function that returns a value. If the
        // creation fails, the caller gets the reference as it was left, initially 0.
        EXPECT_EQ(MIDISourceCreate(ref, cfName.get(), &endpoint), noErr);
        return endpoint;
    }

    MIDIEndpointRef destination(const char* name) {
        CFText cfName(name);
        MIDIEndpointRef endpoint = 0;
        EXPECT_EQ(MIDIDestinationCreate(ref, cfName.get(), Collector::readProc, &collector, &endpoint), noErr);
        return endpoint;
    }

    Collector collector;
    MIDIClientRef ref = 0;
};

TEST(Notifications, EveryWatchingClientHearsEndpointsComeAndGoAfterTheListsShowIt) {
    WatchingClient first, second;
    PlainClient maker;
    MIDIEndpointRef source = maker.source("notified source");
    MIDIEndpointRef destination = maker.destination("notified destination");
    // A round tells what changed since the one before: an endpoint that came
    // and went between two rounds is not told of at all.
    for (WatchingClient* watcher : {&first, &second})
        ASSERT_TRUE(waitUntil([&] { return !watcher->heard.about(source).empty(); }));
    ASSERT_EQ(MIDIEndpointDispose(source), noErr);

    for (WatchingClient* watcher : {&first, &second}) {
        Heard& heard = watcher->heard;
        // The removal of the source and the arrival of the destination may reach a watcher in
        // different rounds, so both are awaited before either is examined.
        ASSERT_TRUE(waitUntil([&] { return heard.about(source).size() >= 2 && !heard.about(destination).empty(); }));
        std::vector<Heard::Message> ofSource = heard.about(source);
        ASSERT_EQ(ofSource.size(), 2u) << "the source was announced once each way";
        // The flag was taken inside the proc, not now. The source was disposed of only after both
        // watchers had recorded it, so it was still listed then; by the removal message it must be
        // gone from the lists.
        EXPECT_TRUE(ofSource[0].listed);
        EXPECT_EQ(ofSource[0].id, kMIDIMsgObjectAdded);
        EXPECT_EQ(ofSource[0].childType, kMIDIObjectType_Source);
        EXPECT_EQ(ofSource[1].id, kMIDIMsgObjectRemoved);
        EXPECT_FALSE(ofSource[1].listed);
        std::vector<Heard::Message> ofDestination = heard.about(destination);
        ASSERT_EQ(ofDestination.size(), 1u);
        EXPECT_EQ(ofDestination[0].id, kMIDIMsgObjectAdded);
        EXPECT_EQ(ofDestination[0].childType, kMIDIObjectType_Destination);
        EXPECT_TRUE(ofDestination[0].listed);

        // Every round ends with SetupChanged; all on one thread, the layer's.
        ASSERT_TRUE(waitUntil([&] { return heard.messages().back().id == kMIDIMsgSetupChanged; }));
        for (const Heard::Message& message : heard.messages()) {
            EXPECT_NE(message.thread, std::this_thread::get_id());
            EXPECT_EQ(message.thread, heard.messages().front().thread);
        }
    }
}

TEST(Notifications, AClientDisposedOfTakesItsVirtualEndpointsAndTheyAreAnnouncedGone) {
    WatchingClient watcher;
    MIDIEndpointRef source;
    {
        PlainClient maker;
        source = maker.source("short-lived");
        // The source must be announced before its client goes. If it came and went between two
        // rounds, no message would be sent and the wait for two below would time out.
        ASSERT_TRUE(waitUntil([&] { return !watcher.heard.about(source).empty(); }));
    }
    ASSERT_TRUE(waitUntil([&] { return watcher.heard.about(source).size() == 2; }));
    EXPECT_EQ(watcher.heard.about(source)[1].id, kMIDIMsgObjectRemoved);
}

TEST(Notifications, WithoutBackendsAVirtualEndpointHasNoPublishedNames) {
    // No ALSA sequencer and no JACK server on this machine: nothing but this process sees it.
    PlainClient maker;
    MIDIEndpointRef source = maker.source("in-process only");
    std::u16string published;
    // The property is there only when a backend has published the endpoint. On such a machine the
    // premise of this test does not hold, so it is skipped rather than failed.
    if (stringProperty(source, "tessmidiPublishedNames", &published)) GTEST_SKIP() << "a backend published it here";
    EXPECT_EQ(sourceNamed(u"in-process only"), source);
}

TEST(Notifications, NoNotifyProcRunsOrStartsOnceItsClientsDisposeReturns) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        // Each round of the notifier sees one source gone and another new.
        PlainClient maker;
        MIDIEndpointRef source = maker.source("churn");
        // Replacing the source about every 500 microseconds keeps notifications coming for the
        // whole test. The last source goes with its client when the thread ends.
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            MIDIEndpointDispose(source);
            source = maker.source("churn");
        }
    });
    for (int round = 0; round < 10; round++) {
        auto* watch = new DisposeWatch;
        MIDIClientRef client = 0;
        CFText name("disposed");
        // The checks in this loop are not fatal: an ASSERT would leave the test while the churn
        // thread is still joinable, and the thread's destructor would then end the program.
        EXPECT_EQ(MIDIClientCreate(name.get(), DisposeWatch::notifyProc, watch, &client), noErr);
        EXPECT_TRUE(waitUntil([&] { return watch->calls >= 3; }));
        EXPECT_EQ(MIDIClientDispose(client), noErr);
        watch->disposed = true;
        EXPECT_EQ(watch->inside.load(), 0) << "round " << round;
        // Five milliseconds leave room for up to ten turns of the churn thread, so a proc that
        // could still start has changes to be told about.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(watch->violations.load(), 0) << "round " << round;
        delete watch;
    }
    stop = true;
    churn.join();
}

TEST(Notifications, AProcMayDisposeOfItsOwnClientAndOthersGoOnHearing) {
    SelfDispose self;
    CFText name("self");
    ASSERT_EQ(MIDIClientCreate(name.get(), SelfDispose::notifyProc, &self, &self.client), noErr);
    WatchingClient other;
    PlainClient maker;
    MIDIEndpointRef first = maker.source("first");
    // The proc disposes of its client from the notifier's own thread. A dispose that waited for
    // that proc to finish would block here for good.
    ASSERT_TRUE(waitUntil([&] { return self.returned.load(); })) << "dispose from the proc never returned";
    MIDIEndpointRef second = maker.source("second");
    ASSERT_TRUE(waitUntil([&] { return !other.heard.about(second).empty(); }));
    EXPECT_FALSE(other.heard.about(first).empty());
    // A round holds at least one change and the closing SetupChanged, so a count of 1 shows that
    // nothing after the first message reached the disposed client, not even the rest of the same
    // round.
    EXPECT_EQ(self.calls.load(), 1);
}

}  // namespace
