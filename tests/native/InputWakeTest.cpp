// The input thread's wait: the count that every stored entry raises, the
// sleep until it moves, and the way of a backend's list straight into the
// library's read callback on the backend's own thread.
#include "Backend.h"
#include "HeldInput.h"
#include "Layer.h"
#include "LayerClient.h"
#include "NMidiBuffer.h"
#include "QueueEntries.h"
#include "TestSupport.h"
#include "XMMidiTransmitter.h"
#include "extension/NInputSignal.h"

#include <CoreMIDI/CoreMIDI.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

void drain(int index) {
    while (Byte* bytes = midiBuffer[index].getBytes()) delete[] bytes;
}

void store(int index, const Bytes& data) {
    PacketListBuilder list;
    ASSERT_TRUE(list.add(data));
    MyReadProc(list.list(), refConOf(index), nullptr);
}

// ---- the count and the wait ----

TEST(InputSignal, AWaitReturnsAtOnceWhenTheCountMovedSinceItWasRead) {
    const int index = 50;
    drain(index);
    uint32_t seen = inputsignal::current();
    store(index, {0x90, 60, 1});
    // However long the deadline, the entry stored after the read ends it.
    EXPECT_NE(inputsignal::await(seen, 60000), seen);
    EXPECT_EQ(inputsignal::await(seen, 0), inputsignal::current()) << "a timeout of 0 only reads the count";
    drain(index);
}

TEST(InputSignal, WithNothingStoredTheWaitEndsAtItsDeadline) {
    uint32_t seen = inputsignal::current();
    Clock::time_point start = Clock::now();
    uint32_t after = inputsignal::await(seen, 30);
    // Another suite's thread may store meanwhile; then the wait ends early.
    if (after == seen) {
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    }
}

TEST(InputSignal, WhatStoresNothingRaisesNothing) {
    const int index = 51;
    drain(index);
    struct Case {
        const char* what;
        std::vector<Bytes> packets;
        intptr_t refCon;
    };
    const Case cases[] = {
        {"a list of empty packets", {{}, {}}, index},
        {"a port index outside the table", {{0x90, 60, 1}}, PORT_INDEX_COUNT},
        {"a negative port index", {{0x90, 60, 1}}, -1},
    };
    for (const Case& c : cases) {
        PacketListBuilder list;
        for (const Bytes& packet : c.packets) ASSERT_TRUE(list.add(packet));
        uint32_t before = inputsignal::current();
        MyReadProc(list.list(), refConOf(c.refCon), nullptr);
        EXPECT_EQ(inputsignal::current(), before) << c.what;
    }
    EXPECT_EQ(midiBuffer[index].getCount(), 0);
}

TEST(InputSignal, ASleepingWaiterWakesForAnEntryAndForARaise) {
    const int index = 52;
    drain(index);
    for (bool byEntry : {true, false}) {
        uint32_t seen = inputsignal::current();
        std::atomic<bool> returned{false};
        uint32_t got = seen;
        std::thread waiter([&] {
            got = inputsignal::await(seen, -1);  // no deadline: only a raise ends it
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (byEntry)
            store(index, {0x90, 61, 2});
        else
            inputsignal::raise();
        bool woke = waitUntil([&] { return returned.load(); });
        if (!woke) inputsignal::raise();  // let the thread end so that the test can report
        waiter.join();
        EXPECT_TRUE(woke) << (byEntry ? "an entry" : "a raise") << " did not wake the waiter";
        EXPECT_NE(got, seen);
    }
    EXPECT_EQ(take(index), (Bytes{0x90, 61, 2}));
}

// A consumer that does what the Java input thread does (read the count, take
// everything, wait with the count) against a producer that stores at uneven
// times: a wake that goes astray leaves an entry waiting through a whole
// deadline, which the consumer sees.
TEST(InputSignal, AConsumerThatWaitsWithTheCountMissesNoEntry) {
    const int index = 53;
    const int entries = VELKOR_SANITIZED ? 3000 : 20000;
    drain(index);
    std::atomic<bool> done{false};
    std::atomic<int> strandedWaits{0};
    int taken = 0;
    std::thread consumer([&] {
        uint32_t seen = inputsignal::current();
        while (taken < entries) {
            bool any = false;
            while (Byte* bytes = midiBuffer[index].getBytes()) {
                delete[] bytes;
                ++taken;
                any = true;
            }
            if (any) {
                seen = inputsignal::current();
                continue;
            }
            uint32_t now = inputsignal::await(seen, 2000);
            bool moved = now != seen;
            if (!moved && midiBuffer[index].getCount() > 0) strandedWaits.fetch_add(1);
            // Nothing more can come: end rather than wait for ever.
            if (!moved && done.load() && midiBuffer[index].getCount() == 0) break;
            seen = now;
        }
    });
    for (int i = 0; i < entries; ++i) {
        store(index, {0x90, static_cast<Byte>(i & 0x7F), 3});
        if (i % 7 == 0) std::this_thread::yield();
        if (i % 1000 == 999) std::this_thread::sleep_for(std::chrono::microseconds(300));
        while (midiBuffer[index].isFull()) std::this_thread::yield();
    }
    done = true;
    consumer.join();
    EXPECT_EQ(taken, entries);
    EXPECT_EQ(strandedWaits.load(), 0) << "entries waited for a deadline that no wake ended";
    drain(index);
}

// ---- where the woken thread runs ----

// The processors that a thread may run on.
std::vector<int> processorsOf(pthread_t thread) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> processors;
    if (pthread_getaffinity_np(thread, sizeof set, &set) != 0) return processors;
    for (int processor = 0; processor < CPU_SETSIZE; ++processor)
        if (CPU_ISSET(processor, &set)) processors.push_back(processor);
    return processors;
}

// Keeps the calling thread to `processor`; false if the system refuses it.
bool keepToProcessor(int processor) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

// Gives the calling thread a real-time policy or the ordinary one; false if
// the system refuses it.
bool takePolicy(bool realtime) {
    sched_param param{};
    param.sched_priority = realtime ? sched_get_priority_min(SCHED_FIFO) : 0;
    return pthread_setschedparam(pthread_self(), realtime ? SCHED_FIFO : SCHED_OTHER, &param) == 0;
}

// Wakes the thread that waits once, when it waits. It sleeps `pause`
// between looks and after the wake: a real-time thread that spun would keep
// a waiter on its processor from ever running.
void wakeWaiterOnce(std::chrono::microseconds pause) {
    for (int look = 0; look < 5000 && inputsignal::waiting() == 0; ++look) std::this_thread::sleep_for(pause);
    inputsignal::wakeIfWaiting();
    std::this_thread::sleep_for(pause);
}

// Wakes a thread that waits `times` times, from a thread of its own on
// `processor`, under a real-time policy or the ordinary one; false if the
// system refuses it the policy or the processor.
bool wakeFrom(int processor, bool realtime, int times) {
    bool placed = false;
    std::thread waker([&] {
        if (!keepToProcessor(processor) || !takePolicy(realtime)) return;
        placed = true;
        for (int i = 0; i < times; ++i) wakeWaiterOnce(std::chrono::microseconds(200));
    });
    waker.join();
    return placed;
}

// A thread that a real-time thread wakes again and again keeps to the
// waker's processor, where the wake is cheap; woken so by an ordinary
// thread, which would wait for it, it keeps the mask it had.
TEST(InputSignal, AWaiterKeepsToTheProcessorOfARealTimeWakerOnly) {
    std::vector<int> own = processorsOf(pthread_self());
    if (own.size() < 2) GTEST_SKIP() << "one processor: nothing to keep to";
    const int processor = own.back();
    std::atomic<bool> stop{false};
    // What the waiter's own code sees of its mask each time await() returns:
    // the receivers run there, and threads they start inherit it.
    std::mutex seenMutex;
    std::vector<std::vector<int>> masksAfterWaits;
    std::thread waiter([&] {
        uint32_t seen = inputsignal::current();
        while (!stop.load()) {
            seen = inputsignal::await(seen, 100);
            std::vector<int> mask = processorsOf(pthread_self());
            std::lock_guard<std::mutex> lock(seenMutex);
            if (masksAfterWaits.empty() || masksAfterWaits.back() != mask) masksAfterWaits.push_back(mask);
        }
    });
    // Where the waiter may run once it waits again.
    auto waiterProcessors = [&] {
        waitUntil([] { return inputsignal::waiting() > 0; });
        return processorsOf(waiter.native_handle());
    };
    auto finish = [&] {
        stop = true;
        inputsignal::raise();
        waiter.join();
    };

    ASSERT_TRUE(wakeFrom(processor, false, 20));
    EXPECT_EQ(waiterProcessors(), own) << "woken by an ordinary thread";
    if (!wakeFrom(processor, true, 20)) {
        finish();
        GTEST_SKIP() << "no right to a real-time policy here";
    }
    EXPECT_EQ(waiterProcessors(), std::vector<int>{processor}) << "woken by a real-time thread";
    // Each waker is a new thread on the same processor, which may well get
    // the handle of the one before: only its policy tells them apart.
    ASSERT_TRUE(wakeFrom(processor, false, 20));
    EXPECT_EQ(waiterProcessors(), own) << "woken by an ordinary thread after a real-time one";
    finish();
    EXPECT_EQ(masksAfterWaits, std::vector<std::vector<int>>{own}) << "the mask outside the sleep is the thread's own";
}

// A waker that lives on and changes its policy is followed once it has
// become real-time, and no more once it is ordinary again, within the
// wakes after which a thread asks for its policy anew.
TEST(InputSignal, AWakerThatChangesItsPolicyIsFollowedAccordingly) {
    std::vector<int> own = processorsOf(pthread_self());
    if (own.size() < 2) GTEST_SKIP() << "one processor: nothing to keep to";
    const int processor = own.back();
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        uint32_t seen = inputsignal::current();
        while (!stop.load()) seen = inputsignal::await(seen, 100);
    });
    auto waiterProcessors = [&] {
        waitUntil([] { return inputsignal::waiting() > 0; });
        return processorsOf(waiter.native_handle());
    };
    // More wakes per policy than a thread makes before it asks again.
    constexpr int kWakes = 300;
    std::vector<std::vector<int>> maskAfter;
    bool placed = false;
    bool realtimeRefused = false;
    std::thread waker([&] {
        if (!keepToProcessor(processor)) return;
        placed = true;
        for (bool realtime : {false, true, false}) {
            if (!takePolicy(realtime)) {
                realtimeRefused = true;
                return;
            }
            for (int i = 0; i < kWakes; ++i) wakeWaiterOnce(std::chrono::microseconds(100));
            maskAfter.push_back(waiterProcessors());
        }
    });
    waker.join();
    stop = true;
    inputsignal::raise();
    waiter.join();
    ASSERT_TRUE(placed);
    if (realtimeRefused) GTEST_SKIP() << "no right to a real-time policy here";
    ASSERT_EQ(maskAfter.size(), 3u);
    EXPECT_EQ(maskAfter[0], own) << "while the waker was ordinary";
    EXPECT_EQ(maskAfter[1], std::vector<int>{processor}) << "once the same waker was real-time";
    EXPECT_EQ(maskAfter[2], own) << "once it was ordinary again";
}

// ---- a backend's list straight into the read callback ----

// A backend of the test's own: one source, whose lists the test hands to the
// layer on its own thread, as a real backend's reader does.
class TestBackend : public midiplatform::Backend {
public:
    const char* name() const override { return "test"; }
    bool start(midiplatform::Layer&) override { return true; }
    void send(MIDIEndpointRef, uintptr_t, const MIDIPacketList*) override {}
};

class DirectHop : public ::testing::Test {
protected:
    static constexpr int kIndex = 54;

    void SetUp() override {
        drain(kIndex);
        client_ = std::make_unique<Client>("direct hop");  // starts the layer
        midiplatform::Properties properties{{u"name", u"direct hop source"}};
        source_ = layer().addEndpoint(&backend_, midiplatform::EndpointKind::Source, properties, 1);
    }
    void TearDown() override {
        layer().removeEndpoint(source_);
        client_.reset();
        drain(kIndex);
    }

    static midiplatform::Layer& layer() { return midiplatform::Layer::instance(); }

    void receive(const Bytes& data) {
        PacketListBuilder list;
        ASSERT_TRUE(list.add(data));
        layer().received(source_, list.list());
    }

    TestBackend backend_;
    std::unique_ptr<Client> client_;
    MIDIEndpointRef source_ = 0;
};

TEST_F(DirectHop, AListIsInTheQueueWhenTheBackendsCallReturns) {
    client_->inputPort(MyReadProc, refConOf(kIndex), source_);
    for (int k = 0; k < 3; ++k) {
        // Apart by more than the pacing interval, so that none is joined.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        uint32_t before = inputsignal::current();
        receive({0x90, static_cast<Byte>(k), 100});
        EXPECT_EQ(take(kIndex), (Bytes{0x90, static_cast<Byte>(k), 100})) << "list " << k;
        EXPECT_NE(inputsignal::current(), before) << "the entry raised the count";
    }
}

TEST_F(DirectHop, ListsFasterThanThePacingArriveWholeAndInOrder) {
    client_->inputPort(MyReadProc, refConOf(kIndex), source_);
    const int lists = 400;
    Bytes expected;
    Bytes got;
    for (int k = 0; k < lists; ++k) {
        Bytes list = {0x90, static_cast<Byte>(k & 0x7F), static_cast<Byte>((k >> 7) + 1), 0xF8};
        expected.insert(expected.end(), list.begin(), list.end());
        receive(list);
        // Taken now and then, as a poller would: some lists go straight in,
        // the rest wait for the delivery thread, which joins them.
        if (k % 16 == 0)
            while (midiBuffer[kIndex].getCount() > 0) {
                Bytes entry = take(kIndex);
                EXPECT_EQ(entry.size() % 4, 0u) << "an entry holds whole lists";
                got.insert(got.end(), entry.begin(), entry.end());
            }
    }
    EXPECT_TRUE(waitUntil([&] {
        while (midiBuffer[kIndex].getCount() > 0) {
            Bytes entry = take(kIndex);
            got.insert(got.end(), entry.begin(), entry.end());
        }
        return got.size() >= expected.size();
    }));
    EXPECT_EQ(got, expected);
}

TEST_F(DirectHop, AnotherProgramsCallbackStillRunsOnTheDeliveryThread) {
    // It may call the layer back, which only the delivery thread may.
    Collector collector;
    client_->inputPort(Collector::readProc, &collector, source_);
    receive({0x90, 1, 1});
    ASSERT_TRUE(collector.waitForBytes(3));
    EXPECT_NE(collector.deliveries().front().thread, std::this_thread::get_id());
}

// ---- input held for the input thread ----

// A backend that holds its input for the program's input thread, as JACK's
// does: a thread of the test's own stands for the real-time thread, puts
// each list into a ring, and then wakes the input thread if it waits, or else
// posts the backend's reader. Whoever is woken delivers what the ring holds.
class HoldingBackend : public TestBackend {
public:
    static constexpr uint32_t kSlots = 256;

    HoldingBackend() { sem_init(&readerWake_, 0, 0); }
    ~HoldingBackend() override {
        stopping_ = true;
        sem_post(&readerWake_);
        if (reader_.joinable()) reader_.join();
        sem_destroy(&readerWake_);
    }

    void start(MIDIEndpointRef source) {
        source_ = source;
        reader_ = std::thread([this] {
            for (;;) {
                sem_wait(&readerWake_);
                if (stopping_) return;
                deliverHeldInput();
            }
        });
    }

    // The "real-time" side; false while the ring is full.
    bool put(const Bytes& list) {
        uint32_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == kSlots) return false;
        slots_[tail % kSlots] = list;
        tail_.store(tail + 1, std::memory_order_release);
        if (wakeInputThreadIfWaiting()) {
            inputThreadWakes_.fetch_add(1);
        } else {
            readerPosts_.fetch_add(1);
            sem_post(&readerWake_);
        }
        return true;
    }

    bool holdsAny() { return head_.load() != tail_.load(); }

    void deliverHeldInput() override {
        std::lock_guard<std::mutex> lock(drain_);
        uint32_t head = head_.load(std::memory_order_relaxed);
        while (head != tail_.load(std::memory_order_acquire)) {
            PacketListBuilder list;
            EXPECT_TRUE(list.add(slots_[head % kSlots]));
            midiplatform::Layer::instance().received(source_, list.list());
            head_.store(++head, std::memory_order_release);
        }
    }

    std::atomic<int> inputThreadWakes_{0};
    std::atomic<int> readerPosts_{0};

private:
    MIDIEndpointRef source_ = 0;
    Bytes slots_[kSlots];
    std::atomic<uint32_t> head_{0};
    std::atomic<uint32_t> tail_{0};
    std::mutex drain_;  // one deliverer at a time, in order
    sem_t readerWake_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

// A consumer that does what the Java input thread does, against the holding
// backend: a wait that lasts a whole deadline while lists keep coming is a
// wake gone astray.
TEST(HeldInput, AConsumerWokenForHeldInputTakesItAllInOrderAndMissesNone) {
    const int index = 55;
    const int lists = VELKOR_SANITIZED ? 1000 : 4000;
    drain(index);
    HoldingBackend backend;
    Client client("held input");  // starts the layer
    midiplatform::Layer& layer = midiplatform::Layer::instance();
    midiplatform::Properties properties{{u"name", u"held input source"}};
    MIDIEndpointRef source = layer.addEndpoint(&backend, midiplatform::EndpointKind::Source, properties, 1);
    client.inputPort(MyReadProc, refConOf(index), source);
    layer.holdInputFor(&backend);
    backend.start(source);

    Bytes expected;
    Bytes got;
    std::atomic<int> strandedWaits{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        uint32_t seen = inputsignal::collect();
        for (int round = 0;; ++round) {
            int count = 0;
            while (midiBuffer[index].getFront(count)) {
                Byte* bytes = midiBuffer[index].takeBytes(count);
                if (bytes == nullptr) continue;
                got.insert(got.end(), bytes, bytes + count);
                delete[] bytes;
            }
            // `expected` is complete once `done` is set.
            if (done.load() && !backend.holdsAny() && midiBuffer[index].getCount() == 0 &&
                got.size() == expected.size())
                break;
            // Now and then busy elsewhere, so that the reader takes a turn.
            if (round % 50 == 49) std::this_thread::sleep_for(std::chrono::microseconds(300));
            // The producer puts a list every 100 µs or so until it is done: a
            // wait that lasts its whole deadline before then missed a wake.
            auto start = std::chrono::steady_clock::now();
            seen = inputsignal::await(seen, 2000);
            if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(2000) && !done.load())
                strandedWaits.fetch_add(1);
        }
    });
    for (int k = 0; k < lists; ++k) {
        Bytes list = {0x90, static_cast<Byte>(k & 0x7F), static_cast<Byte>((k >> 7) & 0x7F)};
        while (midiBuffer[index].getWaiting() > 48 || !backend.put(list)) std::this_thread::yield();
        expected.insert(expected.end(), list.begin(), list.end());
        // Apart by more than the layer's pacing, so that each list goes to
        // the read callback on the thread that delivers it (nothing else
        // raises the count), and long enough for the consumer to fall asleep.
        std::this_thread::sleep_for(std::chrono::microseconds(60));
    }
    done = true;
    inputsignal::raise();  // a last look, in case the consumer waits with everything taken
    consumer.join();
    layer.releaseHeldInput(&backend);
    layer.removeEndpoint(source);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(strandedWaits.load(), 0) << "the consumer waited through a deadline while lists were held";
    EXPECT_GT(backend.inputThreadWakes_.load(), 0) << "the backend never woke the waiting consumer";
    std::printf("%d lists: the consumer woken %d times, the reader posted %d times\n", lists,
                backend.inputThreadWakes_.load(), backend.readerPosts_.load());
    drain(index);
}

}  // namespace
