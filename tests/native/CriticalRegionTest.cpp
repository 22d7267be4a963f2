// Critical regions: mutual exclusion, recursion by the holder, and waits
// that end at once or after a time when another thread holds the region.
#include <CoreServices/CoreServices.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

// Checks the critical region calls from several threads. The fixture creates a fresh region before
// each of its tests and deletes it afterwards, and every test pairs its enters with exits before
// that. Because the holder may enter again, only another thread can tell whether the region is
// held, so the probes run on a thread of their own. The tests without the fixture pass null or
// look at the id type and need no region.
class Region : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MPCreateCriticalRegion(&region), noErr); }
    void TearDown() override { EXPECT_EQ(MPDeleteCriticalRegion(region), noErr); }

    // Whether another thread can enter now, without waiting.
    bool enterableElsewhere(Duration timeout = kDurationImmediate) {
        // The async policy forces a new thread. A deferred task would run inside get() on the
        // calling thread, which may be the holder and would simply enter again.
        return std::async(std::launch::async,
                          [&] {
                              OSStatus status = MPEnterCriticalRegion(region, timeout);
                              if (status == noErr) MPExitCriticalRegion(region);
                              return status == noErr;
                          })
            .get();
    }

    MPCriticalRegionID region = nullptr;
};

TEST_F(Region, ExcludesOtherThreads) {
    // A plain counter, changed only inside the region: no update is lost,
    // and ThreadSanitizer sees no race.
    long counter = 0;
    const int THREADS = 4;
    const int ROUNDS = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; i++) {
                MPEnterCriticalRegion(region, kDurationForever);
                // Read and write are separate steps, so two threads inside at once could both read
                // 7 and both write 8, leaving the total below 4 * 20000 = 80000.
                long seen = counter;
                counter = seen + 1;
                MPExitCriticalRegion(region);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, static_cast<long>(THREADS) * ROUNDS);
}

TEST_F(Region, TheHolderMayEnterAgain) {
    ASSERT_EQ(MPEnterCriticalRegion(region, kDurationForever), noErr);
    // With no time to wait, this succeeds only if the holder is let straight in.
    ASSERT_EQ(MPEnterCriticalRegion(region, kDurationImmediate), noErr);
    ASSERT_EQ(MPEnterCriticalRegion(region, kDurationForever), noErr);
    EXPECT_FALSE(enterableElsewhere());
    MPExitCriticalRegion(region);
    // Two exits against three enters leave one outstanding, so the next probe must still fail.
    MPExitCriticalRegion(region);
    EXPECT_FALSE(enterableElsewhere()) << "held until the last exit";
    MPExitCriticalRegion(region);
    EXPECT_TRUE(enterableElsewhere());
}

TEST_F(Region, ImmediateAndTimedWaitsReportATimeout) {
    ASSERT_EQ(MPEnterCriticalRegion(region, kDurationForever), noErr);
    auto tryEnter = [&](Duration timeout) {
        return std::async(std::launch::async,
                          [&, timeout] {
                              OSStatus status = MPEnterCriticalRegion(region, timeout);
                              if (status == noErr) MPExitCriticalRegion(region);
                              return status;
                          })
            .get();
    };
    EXPECT_EQ(tryEnter(kDurationImmediate), kMPTimeoutErr);
    EXPECT_EQ(tryEnter(5 * kDurationMillisecond), kMPTimeoutErr);
    MPExitCriticalRegion(region);
    EXPECT_EQ(tryEnter(kDurationImmediate), noErr);
}

TEST_F(Region, AWaiterEntersOnceTheHolderLeaves) {
    ASSERT_EQ(MPEnterCriticalRegion(region, kDurationForever), noErr);
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        MPEnterCriticalRegion(region, kDurationForever);
        entered = true;
        MPExitCriticalRegion(region);
    });
    // Gives the waiter time to reach the region. If it starts late, the flag is still false, so a
    // slow machine cannot fail this check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load());
    MPExitCriticalRegion(region);
    waiter.join();
    EXPECT_TRUE(entered.load());
}

TEST(RegionCalls, RefuseNull) {
    EXPECT_EQ(MPCreateCriticalRegion(nullptr), kMPInvalidIDErr);
    // The null id has to be refused before any waiting, since a wait without end would hang the
    // test.
    EXPECT_EQ(MPEnterCriticalRegion(nullptr, kDurationForever), kMPInvalidIDErr);
    EXPECT_EQ(MPExitCriticalRegion(nullptr), kMPInvalidIDErr);
    EXPECT_EQ(MPDeleteCriticalRegion(nullptr), kMPInvalidIDErr);
}

TEST(RegionCalls, RegionIdIsPointerSized) { EXPECT_EQ(sizeof(MPCriticalRegionID), sizeof(void*)); }

}  // namespace
