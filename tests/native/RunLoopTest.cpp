// Run loops and where notify procs run. CoreMIDI calls every client's notify
// proc on the run loop that was current when the process made its first
// client, and only while that loop runs; the layer keeps the same rule, so
// the library's own run-loop thread (NClientRunLoop.h) is what makes
// notifications arrive. The first client decides for the whole process:
// only the last case here makes clients.
#include "TestSupport.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMIDI/CoreMIDI.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A source that counts its performs and the threads they ran on.
struct CountingSource {
    CountingSource() {
        CFRunLoopSourceContext context{};
        context.info = this;
        context.perform = [](void* info) {
            auto* self = static_cast<CountingSource*>(info);
            std::lock_guard<std::mutex> lock(self->mutex);
            self->threads.push_back(std::this_thread::get_id());
            if (self->stopAfter != nullptr) CFRunLoopStop(self->stopAfter);
        };
        source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    }
    size_t performs() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.size();
    }
    CFRunLoopSourceRef source;
    CFRunLoopRef stopAfter = nullptr;
    std::mutex mutex;
    std::vector<std::thread::id> threads;
};

// Waits until the loop's thread sleeps inside CFRunLoopRun.
void awaitWaiting(CFRunLoopRef loop) {
    for (int i = 0; i < 10000 && !CFRunLoopIsWaiting(loop); i++) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(CFRunLoopIsWaiting(loop));
}

TEST(RunLoop, EachThreadHasItsOwnAndARunWithoutSourcesReturnsAtOnce) {
    CFRunLoopRef mine = CFRunLoopGetCurrent();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(CFRunLoopGetCurrent(), mine);
    CFRunLoopRef other = nullptr;
    std::thread([&] {
        other = CFRunLoopGetCurrent();
        CFRunLoopRun();  // nothing added: it must come back
    }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, mine);
}

TEST(RunLoop, ASignalledSourceRunsOnItsLoopsThreadOnceWokenAndStopEndsTheRun) {
    CountingSource counted;
    ASSERT_NE(counted.source, nullptr);
    std::promise<CFRunLoopRef> looping;
    std::thread::id runner;
    std::thread thread([&] {
        runner = std::this_thread::get_id();
        CFRunLoopAddSource(CFRunLoopGetCurrent(), counted.source, kCFRunLoopDefaultMode);
        looping.set_value(CFRunLoopGetCurrent());
        CFRunLoopRun();
    });
    CFRunLoopRef loop = looping.get_future().get();
    awaitWaiting(loop);
    EXPECT_EQ(counted.performs(), 0u) << "nothing was signalled";

    for (size_t round = 1; round <= 3; round++) {
        CFRunLoopSourceSignal(counted.source);
        CFRunLoopWakeUp(loop);
        for (int i = 0; i < 10000 && counted.performs() < round; i++) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(counted.performs(), round) << "one perform per signal";
    }
    CFRunLoopStop(loop);
    thread.join();
    for (std::thread::id id : counted.threads) EXPECT_EQ(id, runner);
}

TEST(RunLoop, AStopFromInsideAPerformEndsTheRunAndAnEarlyStopEndsTheNextRun) {
    CountingSource counted;
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    counted.stopAfter = loop;
    CFRunLoopAddSource(loop, counted.source, kCFRunLoopDefaultMode);
    CFRunLoopSourceSignal(counted.source);
    CFRunLoopRun();  // performs, is stopped by the perform, returns
    EXPECT_EQ(counted.performs(), 1u);

    CFRunLoopStop(loop);
    CFRunLoopRun();  // returns at once
    EXPECT_EQ(counted.performs(), 1u);
}

// What one client's notify proc heard: the thread of each message.
struct Heard {
    static void proc(const MIDINotification*, void* refCon) {
        auto* self = static_cast<Heard*>(refCon);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::thread::id> heard() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }
    std::mutex mutex;
    std::vector<std::thread::id> threads;
};

bool listedSource(MIDIEndpointRef source) {
    for (ItemCount i = 0; i < MIDIGetNumberOfSources(); i++)
        if (MIDIGetSource(i) == source) return true;
    return false;
}

TEST(FirstClient, MadeOnAThreadThatRunsNoLoopNoClientHearsAnythingUntilThatThreadRunsIt) {
    Heard first, second;
    std::promise<CFRunLoopRef> made;
    std::promise<void> run;
    std::thread::id firstThread;
    MIDIClientRef firstClient = 0;
    std::thread thread([&] {
        firstThread = std::this_thread::get_id();
        CFText name("first");
        EXPECT_EQ(MIDIClientCreate(name.get(), Heard::proc, &first, &firstClient), noErr);
        made.set_value(CFRunLoopGetCurrent());
        run.get_future().wait();
        CFRunLoopRun();
    });
    CFRunLoopRef loop = made.get_future().get();

    // A second client, made here, with a proc of its own; a third makes
    // the change that both should hear of.
    MIDIClientRef secondClient = 0, changer = 0;
    {
        CFText name("second"), changerName("changer");
        ASSERT_EQ(MIDIClientCreate(name.get(), Heard::proc, &second, &secondClient), noErr);
        ASSERT_EQ(MIDIClientCreate(changerName.get(), nullptr, nullptr, &changer), noErr);
    }
    MIDIEndpointRef source = 0;
    {
        CFText name("announced");
        ASSERT_EQ(MIDISourceCreate(changer, name.get(), &source), noErr);
    }
    EXPECT_TRUE(listedSource(source));
    // The layer's notification rounds are done within 300 ms of a change.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(first.heard().empty()) << "no run loop runs: nothing is heard";
    EXPECT_TRUE(second.heard().empty()) << "no run loop runs: nothing is heard";

    run.set_value();
    for (int i = 0; i < 10000 && (first.heard().empty() || second.heard().empty()); i++)
        std::this_thread::sleep_for(1ms);
    std::vector<std::thread::id> heardFirst = first.heard(), heardSecond = second.heard();
    EXPECT_FALSE(heardFirst.empty());
    EXPECT_FALSE(heardSecond.empty());
    for (std::thread::id id : heardFirst) EXPECT_EQ(id, firstThread);
    for (std::thread::id id : heardSecond) EXPECT_EQ(id, firstThread) << "every client hears on the first's loop";

    CFRunLoopStop(loop);
    thread.join();
    MIDIClientDispose(changer);
    MIDIClientDispose(secondClient);
    MIDIClientDispose(firstClient);
}

}  // namespace
