// The locks behind concurrent writes: one hold per name, and a reader-writer lock whose shared
// holders run together while an exclusive holder runs alone. No timing: each case only checks
// what a thread can see once it holds the lock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/write_locks.h"

namespace korvax::data {
namespace {

TEST(NamedLocksTest, HoldsOfOneNameExcludeEachOtherAndOthersNeverWait) {
    NamedLocks locks;
    NamedLocks::Hold held = locks.acquire("tenant/a.bin");
    // Another name is free while the first is held (a wait here would never end).
    std::thread other([&] { const NamedLocks::Hold free = locks.acquire("tenant/b.bin"); });
    other.join();

    std::atomic<bool> released{false};
    bool saw_release = false;
    std::thread same([&] {
        const NamedLocks::Hold second = locks.acquire("tenant/a.bin");
        saw_release = released.load();
    });
    released = true;
    held = NamedLocks::Hold();  // gives the name up
    same.join();
    EXPECT_TRUE(saw_release);
    // The name is free again afterwards.
    const NamedLocks::Hold again = locks.acquire("tenant/a.bin");
}

TEST(NamedLocksTest, ManyHoldersOfOneNameTakeTurns) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    NamedLocks locks;
    int inside = 0;  // guarded by the hold of "n"
    int most_inside = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                const NamedLocks::Hold hold = locks.acquire("n");
                most_inside = std::max(most_inside, ++inside);
                --inside;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(most_inside, 1);
}

TEST(FairSharedMutexTest, SharedHoldersRunTogetherAndAnExclusiveOneRunsAlone) {
    FairSharedMutex mutex;
    std::shared_lock<FairSharedMutex> reader(mutex);
    // A second shared holder does not wait for the first.
    std::thread second([&] { const std::shared_lock<FairSharedMutex> also(mutex); });
    second.join();

    std::atomic<bool> released{false};
    bool saw_release = false;
    std::thread writer([&] {
        const std::unique_lock<FairSharedMutex> alone(mutex);
        saw_release = released.load();
    });
    released = true;
    reader.unlock();
    writer.join();
    EXPECT_TRUE(saw_release);
}

TEST(FairSharedMutexTest, ExclusiveHoldersNeverOverlapWithAnyone) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    FairSharedMutex mutex;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if ((i + t) % 4 == 0) {
                    const std::unique_lock<FairSharedMutex> alone(mutex);
                    if (++writers != 1 || readers.load() != 0) {
                        overlap = true;
                    }
                    --writers;
                } else {
                    const std::shared_lock<FairSharedMutex> shared(mutex);
                    ++readers;
                    if (writers.load() != 0) {
                        overlap = true;
                    }
                    --readers;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlap.load());
}

}  // namespace
}  // namespace korvax::data
