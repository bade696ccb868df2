#include "daemon/worker_pool.h"

#include <system_error>
#include <thread>

namespace korvax::data {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_lifetime)
    : max_threads_(max_threads), idle_lifetime_(idle_lifetime) {}

bool WorkerPool::submit(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (draining_) {
        return false;
    }
    jobs_.push_back(std::move(job));
    // An idle worker not yet claimed by an earlier job takes it; otherwise a new worker, while
    // the cap allows; otherwise it waits in the queue for the first worker that finishes.
    if (idle_ >= jobs_.size()) {
        lock.unlock();
        work_ready_.notify_one();
        return true;
    }
    if (threads_ >= max_threads_) {
        return true;
    }
    ++threads_;
    try {
        std::thread(&WorkerPool::workerLoop, this).detach();
    } catch (const std::system_error&) {
        --threads_;
        if (threads_ == 0) {
            jobs_.pop_back();  // nobody would ever run it
            return false;
        }
    }
    return true;
}

void WorkerPool::workerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            ++idle_;
            const bool woken = work_ready_.wait_for(lock, idle_lifetime_,
                                                    [this] { return !jobs_.empty() || draining_; });
            --idle_;
            if (!woken || jobs_.empty()) {
                break;  // idle too long, or draining with nothing left to run
            }
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job held goes before the next wait
        lock.lock();
    }
    --threads_;
    workers_done_.notify_all();
}

bool WorkerPool::drain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    draining_ = true;
    work_ready_.notify_all();
    return workers_done_.wait_until(lock, deadline, [this] { return threads_ == 0; });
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
