#include "daemon/worker_pool.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include "common/memory_account.h"

namespace korvax::data {

WorkerPool::WorkerPool(const WorkerPoolLimits& limits) : limits_(limits) {}

bool WorkerPool::startWorker() {
    ++threads_;
    ++claimed_;  // a new worker looks for a job first thing
    try {
        std::thread(&WorkerPool::workerLoop, this).detach();
    } catch (const std::system_error&) {
        --threads_;
        --claimed_;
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

std::shared_ptr<WorkerPool::Idler> WorkerPool::claimIdler() {
    if (idle_.empty()) {
        return nullptr;
    }
    std::shared_ptr<Idler> idler = std::move(idle_.back());
    idle_.pop_back();
    idler->woken = true;
    ++claimed_;
    return idler;
}

bool WorkerPool::submit(std::function<void()> job) {
    if (currentMemoryAccount() != nullptr) {
        // Work handed on by a request is charged to that request, on whichever worker runs it.
        job = carryMemoryAccount(std::move(job));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (draining_) {
        return false;
    }
    jobs_.push_back(Job{std::move(job), Clock::now()});
    if (jobs_.size() <= claimed_) {
        return true;  // a worker already woken (or starting) takes it
    }
    // The most recently idle worker takes it; otherwise a new worker, while the core set is
    // not full; otherwise it waits in the queue for the first worker that finishes, and the
    // monitor watches whether that takes too long.
    if (std::shared_ptr<Idler> idler = claimIdler()) {
        lock.unlock();
        idler->wake.notify_one();
        return true;
    }
    if (workingLocked() < limits_.core_threads && startWorker()) {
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
    if (limits_.max_stepped_aside > 0) {
        tl_step_aside_host = this;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    bool claimed = true;  // started for a job
    for (;;) {
        if (claimed) {
            --claimed_;
            claimed = false;
        }
        if (!jobs_.empty()) {
            std::function<void()> job = std::move(jobs_.front().run);
            jobs_.pop_front();
            ++started_jobs_;
            lock.unlock();
            job();
            job = nullptr;  // what the job held goes before the next wait
            lock.lock();
            if (workingLocked() > limits_.max_threads) {
                break;  // stepped back beside the workers started in its place: one too many
            }
            continue;
        }
        if (draining_) {
            break;  // nothing left to run
        }
        auto me = std::make_shared<Idler>();
        idle_.push_back(me);
        const auto woken = [&me] { return me->woken; };
        bool retire = false;
        while (!me->woken && !retire) {
            // Decided anew after each lifetime: extras that went idle together must not all
            // end, the ones left once the others have ended are the core set.
            if (threads_ <= limits_.core_threads) {
                me->wake.wait(lock, woken);  // a core worker stays until drain
            } else if (!me->wake.wait_for(lock, limits_.idle_lifetime, woken)) {
                retire = threads_ > limits_.core_threads;
            }
        }
        if (retire) {
            // An extra worker idle too long ends (still on idle_: nobody claimed it).
            idle_.erase(std::find(idle_.begin(), idle_.end(), me));
            break;
        }
        claimed = true;
    }
    --threads_;
    tl_step_aside_host = nullptr;
    workers_done_.notify_all();
}

bool WorkerPool::stepAside(const std::string& party) {
    // The count lives beyond the request whose worker steps aside, and is never refused for it.
    const ServiceMemory counted;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto found = stepped_aside_by_party_.find(party);
    const size_t own = found == stepped_aside_by_party_.end() ? 0 : found->second;
    const size_t left_by_others = limits_.max_stepped_aside - (stepped_aside_ - own);
    if (own >= left_by_others / kStepAsideShareDivisor) {
        return false;
    }
    ++stepped_aside_by_party_[party];
    ++stepped_aside_;
    // Its place goes to the jobs queued meanwhile now, not after grow_delay: the worker does
    // nothing until its wait ends.
    if (jobs_.size() > claimed_) {
        if (std::shared_ptr<Idler> idler = claimIdler()) {
            lock.unlock();
            idler->wake.notify_one();
        } else if (workingLocked() < limits_.max_threads) {
            startWorker();
        }
    }
    return true;
}

void WorkerPool::stepBack(const std::string& party) {
    const ServiceMemory counted;
    std::lock_guard<std::mutex> lock(mutex_);
    --stepped_aside_;
    const auto found = stepped_aside_by_party_.find(party);
    if (--found->second == 0) {
        stepped_aside_by_party_.erase(found);
    }
}

void WorkerPool::monitorLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t started_before = started_jobs_;
    while (!draining_) {
        if (jobs_.empty() || workingLocked() >= limits_.max_threads) {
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
        if (!oldest_waited || !idle_.empty() || jobs_.size() <= claimed_) {
            continue;
        }
        const size_t working = workingLocked();
        const bool saturated = working < limits_.cpu_threads;
        const bool blocked = started < working && working < limits_.max_threads;
        if (saturated || blocked) {
            startWorker();
        }
    }
    monitor_running_ = false;
    workers_done_.notify_all();
}

bool WorkerPool::drain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    draining_ = true;
    while (std::shared_ptr<Idler> idler = claimIdler()) {
        idler->wake.notify_one();
    }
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

size_t WorkerPool::steppedAside() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stepped_aside_;
}

}  // namespace korvax::data
