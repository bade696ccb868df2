#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace korvax::data {

// A pool of worker threads for jobs that may block (a handler waiting on SQL or a peer). It
// starts with none, starts another while every worker is busy, up to `max_threads`, and queues
// the jobs beyond that in arrival order. A worker left idle for `idle_lifetime` ends.
//
// Threads: submit, drain and the queries may be called from any thread. Workers are detached;
// drain waits for them, and the pool must outlive any that drain left running.
class WorkerPool {
  public:
    WorkerPool(size_t max_threads, std::chrono::milliseconds idle_lifetime);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job` on a worker. False (the job not taken) once drain has begun, or when no worker
    // exists and none can be started.
    bool submit(std::function<void()> job);
    // Takes no more jobs; the queued ones still run. Waits until every worker has ended or
    // `deadline` comes; true when they all ended.
    bool drain(std::chrono::steady_clock::time_point deadline);
    // Allows submit again after a drain (a daemon started anew).
    void reopen();

    size_t threads() const;
    size_t queued() const;

  private:
    void workerLoop();

    const size_t max_threads_;
    const std::chrono::milliseconds idle_lifetime_;
    // Guards everything below. work_ready_ is signalled when a job is queued for an idle worker
    // or draining begins; workers_done_ when a worker ends.
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable workers_done_;
    std::deque<std::function<void()>> jobs_;
    size_t threads_ = 0;  // alive
    size_t idle_ = 0;     // waiting for a job
    bool draining_ = false;
};

}  // namespace korvax::data
