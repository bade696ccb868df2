#pragma once

// Busy loops on every core for as long as a CpuLoad lives: the threads of the code under test
// (and of a daemon beside it) then run late, as on a loaded host. Header-only.

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kq_test {

class CpuLoad {
  public:
    // A busy thread a core, so that every other thread waits for its turn.
    CpuLoad() {
        const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            spinners_.emplace_back([this] {
                volatile unsigned long spin = 0;
                while (!done_.load(std::memory_order_relaxed)) {
                    spin = spin + 1;
                }
            });
        }
    }
    ~CpuLoad() {
        done_ = true;
        for (std::thread& spinner : spinners_) {
            spinner.join();
        }
    }
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

  private:
    std::atomic<bool> done_{false};
    std::vector<std::thread> spinners_;
};

}  // namespace kq_test
