#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace korvax::data {

// How many workers a WorkerPool keeps and when it adds more.
struct WorkerPoolLimits {
    // Workers started as jobs come, up to this many, and kept until drain: enough to keep the
    // CPUs busy when jobs only compute.
    size_t core_threads = 2;
    // Never more workers than this; jobs beyond wait in the queue in arrival order.
    size_t max_threads = 2;
    // With every worker busy, another is added only when the oldest queued job has waited this
    // long and the workers together started fewer jobs than there are of them in that time: they
    // are blocked (on SQL, on a peer), not just sharing saturated CPUs, where more threads would
    // only compete for the same cores.
    std::chrono::milliseconds grow_delay{5};
    // A worker beyond the core set that finds no job for this long ends.
    std::chrono::milliseconds idle_lifetime{30000};
};

// A pool of worker threads for jobs that may block (a handler waiting on SQL or a peer). It
// starts workers up to its core size as jobs come, then queues jobs in arrival order; a monitor
// thread adds a worker, up to the cap, while the queue waits on workers that make no progress.
//
// Threads: submit, drain and the queries may be called from any thread. Workers and the monitor
// are detached; drain waits for them, and the pool must outlive any that drain left running.
class WorkerPool {
  public:
    explicit WorkerPool(const WorkerPoolLimits& limits);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job` on a worker. False (the job not taken) once drain has begun, or when no worker
    // exists and none can be started.
    bool submit(std::function<void()> job);
    // Takes no more jobs; the queued ones still run. Waits until every worker and the monitor
    // have ended or `deadline` comes; true when they all ended.
    bool drain(std::chrono::steady_clock::time_point deadline);
    // Allows submit again after a drain (a daemon started anew).
    void reopen();

    size_t threads() const;
    size_t queued() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Job {
        std::function<void()> run;
        Clock::time_point queued_at;
    };

    // Both expect mutex_ held; false when no thread could be started.
    bool startWorker();
    void startMonitor();
    void workerLoop();
    void monitorLoop();

    const WorkerPoolLimits limits_;
    // Guards everything below. work_ready_ is signalled when a job is queued for an idle worker
    // or draining begins; monitor_wake_ when a job is queued while every worker is busy or
    // draining begins; workers_done_ when a worker or the monitor ends.
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable monitor_wake_;
    std::condition_variable workers_done_;
    std::deque<Job> jobs_;
    size_t threads_ = 0;         // workers alive
    size_t idle_ = 0;            // workers waiting for a job
    uint64_t started_jobs_ = 0;  // jobs taken by workers, ever
    bool monitor_running_ = false;
    bool monitor_waiting_ = false;  // asleep until a job is queued
    bool draining_ = false;
};

}  // namespace korvax::data
