#include "daemon/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

TEST(WorkerPool, GrowsWhileAllAreBusyUpToItsCapAndQueuesBeyond) {
    constexpr size_t kCap = 4;
    constexpr int kJobs = 10;
    WorkerPool pool(kCap, 30s);
    Gate gate;
    std::atomic<int> finished{0};
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            gate.pass();
            ++finished;
        }));
    }
    // Every worker is busy: the cap is reached, and the rest wait their turn.
    ASSERT_TRUE(gate.awaitStarted(static_cast<int>(kCap)));
    EXPECT_EQ(pool.threads(), kCap);
    EXPECT_EQ(pool.queued(), static_cast<size_t>(kJobs) - kCap);
    EXPECT_EQ(gate.started(), static_cast<int>(kCap));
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

}  // namespace
}  // namespace korvax::data
