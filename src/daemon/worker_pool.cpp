#include "daemon/worker_pool.h"

#include <system_error>
#include <thread>

namespace korvax::data {

WorkerPool::WorkerPool(const WorkerPoolLimits& limits) : limits_(limits) {}

bool WorkerPool::startWorker() {
    ++threads_;
    try {
        std::thread(&WorkerPool::workerLoop, this).detach();
    } catch (const std::system_error&) {
        --threads_;
        return false;
    }
    return true;
}

void WorkerPool::startMonitor() {
    if (monitor_running_ || limits_.max_threads <= limits_.core_threads) {
        return;
    }
    try {
        std::thread(&WorkerPool::monitorLoop, this).detach();
        monitor_running_ = true;
    } catch (const std::system_error&) {
        // The workers that exist still run every queued job; a later queued job tries again.
    }
}

bool WorkerPool::submit(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (draining_) {
        return false;
    }
    jobs_.push_back(Job{std::move(job), Clock::now()});
    // An idle worker not yet claimed by an earlier job takes it; otherwise a new worker, while
    // the core set is not full; otherwise it waits in the queue for the first worker that
    // finishes, and the monitor watches whether that takes too long.
    if (idle_ >= jobs_.size()) {
        lock.unlock();
        work_ready_.notify_one();
        return true;
    }
    if (threads_ < limits_.core_threads && startWorker()) {
        return true;
    }
    if (threads_ == 0) {
        jobs_.pop_back();  // nobody would ever run it
        return false;
    }
    startMonitor();
    if (monitor_waiting_) {
        monitor_waiting_ = false;
        lock.unlock();
        monitor_wake_.notify_one();
    }
    return true;
}

void WorkerPool::workerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto has_work = [this] { return !jobs_.empty() || draining_; };
    for (;;) {
        if (jobs_.empty()) {
            ++idle_;
            bool woken = true;
            while (!has_work()) {
                if (threads_ <= limits_.core_threads) {
                    work_ready_.wait(lock);  // a core worker stays until drain
                } else if (!work_ready_.wait_for(lock, limits_.idle_lifetime, has_work) &&
                           threads_ > limits_.core_threads) {
                    woken = false;  // an extra worker idle too long
                    break;
                }
            }
            --idle_;
            if (!woken || jobs_.empty()) {
                break;  // idle too long, or draining with nothing left to run
            }
        }
        std::function<void()> job = std::move(jobs_.front().run);
        jobs_.pop_front();
        ++started_jobs_;
        lock.unlock();
        job();
        job = nullptr;  // what the job held goes before the next wait
        lock.lock();
    }
    --threads_;
    workers_done_.notify_all();
}

void WorkerPool::monitorLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t started_before = started_jobs_;
    while (!draining_) {
        if (jobs_.empty() || threads_ >= limits_.max_threads) {
            // Nothing waits (or no worker may be added): sleep until a job is queued. Workers
            // that end (idle extras) make room again only when a later job is queued.
            monitor_waiting_ = true;
            monitor_wake_.wait(lock, [this] { return !monitor_waiting_ || draining_; });
            monitor_waiting_ = false;
            started_before = started_jobs_;
            continue;
        }
        monitor_wake_.wait_for(lock, limits_.grow_delay, [this] { return draining_; });
        if (draining_ || jobs_.empty()) {
            continue;
        }
        const uint64_t started = started_jobs_ - started_before;
        started_before = started_jobs_;
        const bool oldest_waited = Clock::now() - jobs_.front().queued_at >= limits_.grow_delay;
        if (oldest_waited && idle_ == 0 && started < threads_ && threads_ < limits_.max_threads) {
            startWorker();
        }
    }
    monitor_running_ = false;
    workers_done_.notify_all();
}

bool WorkerPool::drain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    draining_ = true;
    work_ready_.notify_all();
    monitor_wake_.notify_all();
    return workers_done_.wait_until(lock, deadline,
                                    [this] { return threads_ == 0 && !monitor_running_; });
}

void WorkerPool::reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    draining_ = false;
}

size_t WorkerPool::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
}

size_t WorkerPool::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
}

}  // namespace korvax::data
