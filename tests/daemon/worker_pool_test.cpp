#include "daemon/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace korvax::data {
namespace {

using namespace std::chrono_literals;

// Jobs that block until the test opens the gate, counting how many have started.
class Gate {
  public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool awaitStarted(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return started_ >= count; });
    }
    int started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

  private:
    std::mutex mutex_;  // guards started_ and open_
    std::condition_variable changed_;
    int started_ = 0;
    bool open_ = false;
};

struct GrowthCase {
    const char* name;
    size_t core;
    size_t cap;
};

class WorkerPoolGrowth : public testing::TestWithParam<GrowthCase> {};

// Blocked workers make the pool grow past its core set (the monitor sees the queue wait on
// workers that start nothing) up to its cap; jobs beyond the cap wait their turn.
TEST_P(WorkerPoolGrowth, GrowsWhileAllAreBlockedUpToItsCapAndQueuesBeyond) {
    const GrowthCase& c = GetParam();
    constexpr int kJobs = 10;
    WorkerPoolLimits limits;
    limits.core_threads = c.core;
    limits.max_threads = c.cap;
    limits.grow_delay = 1ms;
    limits.idle_lifetime = 30s;
    WorkerPool pool(limits);
    Gate gate;
    std::atomic<int> finished{0};
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            gate.pass();
            ++finished;
        }));
    }
    // Every worker is busy: the cap is reached, and the rest wait their turn.
    ASSERT_TRUE(gate.awaitStarted(static_cast<int>(c.cap)));
    EXPECT_EQ(pool.threads(), c.cap);
    EXPECT_EQ(pool.queued(), static_cast<size_t>(kJobs) - c.cap);
    EXPECT_EQ(gate.started(), static_cast<int>(c.cap));
    gate.open();
    EXPECT_TRUE(pool.drain(std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(finished, kJobs);  // queued jobs still ran
    EXPECT_EQ(pool.threads(), 0u);
    EXPECT_FALSE(pool.submit([] {}));  // drained: takes nothing more
    pool.reopen();
    std::atomic<bool> ran{false};
    EXPECT_TRUE(pool.submit([&] { ran = true; }));
    EXPECT_TRUE(pool.drain(std::chrono::steady_clock::now() + 30s));
    EXPECT_TRUE(ran);
}

INSTANTIATE_TEST_SUITE_P(WorkerPool, WorkerPoolGrowth,
                         testing::Values(GrowthCase{"CoreOnly", 4, 4},
                                         GrowthCase{"BeyondCore", 2, 4},
                                         GrowthCase{"OneCoreWorker", 1, 5}),
                         [](const testing::TestParamInfo<GrowthCase>& info) {
                             return std::string(info.param.name);
                         });

// After a burst, the workers a trickle of jobs no longer needs end after their idle lifetime,
// while the jobs still come: the pool shrinks back to what the load uses.
TEST(WorkerPool, ExtraWorkersEndWhileATrickleOfJobsGoesOn) {
    WorkerPoolLimits limits;
    limits.core_threads = 1;
    limits.cpu_threads = 4;
    limits.max_threads = 4;
    limits.grow_delay = 1ms;
    limits.idle_lifetime = 50ms;
    WorkerPool pool(limits);
    Gate gate;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pool.submit([&] { gate.pass(); }));
    }
    ASSERT_TRUE(gate.awaitStarted(4));  // grown to four
    EXPECT_EQ(pool.threads(), 4u);
    gate.open();

    std::mutex mutex;  // guards done
    std::condition_variable finished;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pool.threads() > 2 && std::chrono::steady_clock::now() < deadline) {
        bool done = false;
        ASSERT_TRUE(pool.submit([&] {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            finished.notify_all();
        }));
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(finished.wait_for(lock, 30s, [&] { return done; }));
    }
    EXPECT_LE(pool.threads(), 2u);
    EXPECT_TRUE(pool.drain(std::chrono::steady_clock::now() + 30s));
}

// Extra workers that went idle together all wait with a lifetime; as they end, the ones left
// become the core set and stay: the pool never shrinks below its core size before a drain.
TEST(WorkerPool, IdleExtrasEndOnlyDownToTheCoreSet) {
    constexpr size_t kCore = 2;
    constexpr size_t kCap = 4;
    WorkerPoolLimits limits;
    limits.core_threads = kCore;
    limits.cpu_threads = kCap;
    limits.max_threads = kCap;
    limits.grow_delay = 1ms;
    limits.idle_lifetime = 1ms;
    WorkerPool pool(limits);
    Gate gate;
    for (size_t i = 0; i < kCap; ++i) {
        ASSERT_TRUE(pool.submit([&] { gate.pass(); }));
    }
    ASSERT_TRUE(gate.awaitStarted(static_cast<int>(kCap)));  // grown to the cap
    gate.open();  // every worker goes idle with more than the core set alive
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pool.threads() > kCore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(pool.threads(), kCore);
    // Many idle lifetimes later the core set is still there (no condition to await: what is
    // checked is that nothing more happens).
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pool.threads(), kCore);
    EXPECT_TRUE(pool.drain(std::chrono::steady_clock::now() + 30s));
}

}  // namespace
}  // namespace korvax::data
