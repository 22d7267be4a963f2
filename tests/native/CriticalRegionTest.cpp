// The critical regions that guard the input queues: exclusion between
// threads, re-entry by the holder, and waits that give up on time.
#include <CoreServices/CoreServices.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class CriticalRegion : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MPCreateCriticalRegion(&region), noErr); }
    void TearDown() override { MPDeleteCriticalRegion(region); }
    MPCriticalRegionID region = nullptr;
};

TEST_F(CriticalRegion, ExcludesOtherThreadsUnderContention) {
    // A plain counter: lost updates (or a data race under ThreadSanitizer)
    // show a region that let two threads in at once.
    long counter = 0;
    const int threads = 4;
    const int rounds = 50000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                MPEnterCriticalRegion(region, kDurationForever);
                counter = counter + 1;
                MPExitCriticalRegion(region);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
}

TEST_F(CriticalRegion, HolderMayReenterAndOthersWaitForTheLastExit) {
    ASSERT_EQ(MPEnterCriticalRegion(region, kDurationForever), noErr);
    ASSERT_EQ(MPEnterCriticalRegion(region, kDurationImmediate), noErr);
    auto tryFromOtherThread = [&] {
        OSStatus status = 0;
        std::thread other([&] {
            status = MPEnterCriticalRegion(region, kDurationImmediate);
            if (status == noErr) MPExitCriticalRegion(region);
        });
        other.join();
        return status;
    };
    EXPECT_EQ(tryFromOtherThread(), kMPTimeoutErr);
    MPExitCriticalRegion(region);
    EXPECT_EQ(tryFromOtherThread(), kMPTimeoutErr) << "one exit of two must keep the region held";
    MPExitCriticalRegion(region);
    EXPECT_EQ(tryFromOtherThread(), noErr);
}

TEST_F(CriticalRegion, TimedWaitGivesUpWhileHeldAndSucceedsOnceFreed) {
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        MPEnterCriticalRegion(region, kDurationForever);
        held = true;
        while (!release) std::this_thread::yield();
        MPExitCriticalRegion(region);
    });
    while (!held) std::this_thread::yield();
    EXPECT_EQ(MPEnterCriticalRegion(region, 20 * kDurationMillisecond), kMPTimeoutErr);
    release = true;
    // Generous: the holder leaves as soon as it is scheduled.
    EXPECT_EQ(MPEnterCriticalRegion(region, 60000 * kDurationMillisecond), noErr);
    MPExitCriticalRegion(region);
    holder.join();
}

TEST_F(CriticalRegion, ExitByAThreadThatDoesNotHoldItIsRefused) {
    EXPECT_EQ(MPExitCriticalRegion(region), kMPInvalidIDErr);
    EXPECT_EQ(MPEnterCriticalRegion(nullptr, kDurationForever), kMPInvalidIDErr);
}

}  // namespace
