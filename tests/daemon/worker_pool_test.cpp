#include "daemon/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A worker waiting its turn steps aside: the job queued behind it runs at once on a worker
// started in its place, though the pool is at its maximum; stepped back, the worker works on,
// and the one too many ends after its job.
TEST(WorkerPool, AWorkerSteppedAsideLeavesItsPlaceToTheJobsQueued) {
    WorkerPoolLimits limits;
    limits.core_threads = 1;
    limits.cpu_threads = 1;
    limits.max_threads = 1;
    limits.max_stepped_aside = 4;
    limits.grow_delay = 1ms;
    WorkerPool pool(limits);
    Gate gate;
    std::atomic<bool> refused{true};
    const std::string party = "a";
    ASSERT_TRUE(pool.submit([&] {
        const SteppedAside aside(party);
        refused = aside.refused();
        gate.pass();
    }));
    ASSERT_TRUE(gate.awaitStarted(1));
    EXPECT_FALSE(refused);
    EXPECT_EQ(pool.steppedAside(), 1u);
    // The pool's one working place is free: the next job runs while the first still waits.
    Gate second;
    ASSERT_TRUE(pool.submit([&] { second.pass(); }));
    ASSERT_TRUE(second.awaitStarted(1));
    EXPECT_EQ(pool.threads(), 2u);
    gate.open();
    second.open();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((pool.threads() > 1 || pool.steppedAside() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(pool.threads(), 1u);
    EXPECT_EQ(pool.steppedAside(), 0u);
    EXPECT_TRUE(pool.drain(std::chrono::steady_clock::now() + 30s));
}

// A thread of no pool steps aside from nothing, and nothing refuses it.
TEST(WorkerPool, AThreadOfNoPoolStepsAsideFromNothing) {
    const SteppedAside aside("a");
    EXPECT_FALSE(aside.refused());
}

// Each party steps aside at most half of what the other parties leave of the pool's bound: half
// alone, and beside any others a newcomer finds room; a party holding more when others come keeps
// it and takes no more. Each step is "<party><op>": '+' steps aside, '!' is refused, '-' steps
// back.
TEST(WorkerPool, EachPartyStepsAsideAtMostHalfOfWhatTheOthersLeave) {
    WorkerPoolLimits limits;
    limits.max_stepped_aside = 8;
    WorkerPool pool(limits);
    const std::vector<std::string> steps = {"a+", "a+", "a+", "a+", "a!", "b+", "b+", "b!",
                                            "c+", "c!", "d!", "a-", "d+", "a!", "!"};
    std::map<std::string, int> aside;
    for (size_t i = 0; i < steps.size(); ++i) {
        const std::string& step = steps[i];
        const std::string party = step.substr(0, step.size() - 1);
        SCOPED_TRACE("step " + std::to_string(i) + ": " + step);
        if (step.back() == '-') {
            pool.stepBack(party);
            --aside[party];
            continue;
        }
        const bool stepped = pool.stepAside(party);
        EXPECT_EQ(stepped, step.back() == '+');
        aside[party] += stepped ? 1 : 0;
    }
    EXPECT_EQ(pool.steppedAside(), 7u);
    for (const auto& [party, count] : aside) {
        for (int i = 0; i < count; ++i) {
            pool.stepBack(party);
        }
    }
    EXPECT_EQ(pool.steppedAside(), 0u);
}

}  // namespace
}  // namespace korvax::data
