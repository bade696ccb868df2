#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/stepped_aside.h"

namespace korvax::data {

// How many workers a WorkerPool keeps and when it adds more.
struct WorkerPoolLimits {
    // Workers started as jobs come, up to this many, and kept until drain. Few on purpose: a
    // short job costs less than waking a sleeping thread, so a small set that rarely sleeps
    // answers short jobs faster (and with less CPU) than one worker per CPU taking turns.
    size_t core_threads = 2;
    // While the oldest queued job has waited grow_delay and no worker is idle, workers are added
    // up to this many whatever the workers are doing: the ones there are saturated, and jobs
    // that only compute can use this many CPUs.
    size_t cpu_threads = 2;
    // Never more workers than this; jobs beyond wait in the queue in arrival order. Past
    // cpu_threads a worker is added only when the workers also started fewer jobs than there
    // are of them in grow_delay: they are blocked (on SQL, on a peer), not just sharing
    // saturated CPUs, where more threads would only compete for the same cores.
    size_t max_threads = 2;
    std::chrono::milliseconds grow_delay{5};
    // Workers that may be stepped aside at once (SteppedAside: waiting their turn for something
    // other requests hold), beside max_threads; 0: the workers never step aside. One party holds
    // at most half of what the other parties leave of it (kStepAsideShareDivisor).
    size_t max_stepped_aside = 0;
    // A worker beyond the core set that finds no job for this long ends. Idle workers are woken
    // most recent first, so the ones a lighter load no longer needs stay asleep and end.
    std::chrono::milliseconds idle_lifetime{30000};
};

// The part of the workers that may step aside one party holds: half of what the others leave,
// so that it is half while the party steps aside alone, and beside any others a newcomer finds
// room; as the request memory budget shares between clients.
inline constexpr size_t kStepAsideShareDivisor = 2;

// A pool of worker threads for jobs that may block (a handler waiting on SQL or a peer). It
// starts workers up to its core size as jobs come, then queues jobs in arrival order; a monitor
// thread adds workers, up to the cap, while queued jobs wait (see WorkerPoolLimits).
//
// A worker that waits its turn (SteppedAside, with max_stepped_aside above 0) steps aside: it
// no longer counts against max_threads, and a worker is started at once for the jobs queued
// meanwhile. Stepped back, it works on at once; while more than max_threads work, each that
// finishes its job ends. So the pool has at most max_threads + max_stepped_aside workers.
//
// Threads: submit, drain and the queries may be called from any thread. Workers and the monitor
// are detached; drain waits for them, and the pool must outlive any that drain left running.
class WorkerPool : public StepAsideHost {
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
    // Workers stepped aside now (counted in threads()).
    size_t steppedAside() const;

    // StepAsideHost, for the pool's own workers: refused past the party's part of
    // max_stepped_aside.
    bool stepAside(const std::string& party) override;
    void stepBack(const std::string& party) override;

  private:
    using Clock = std::chrono::steady_clock;
    struct Job {
        std::function<void()> run;
        Clock::time_point queued_at;
    };
    // A worker waiting for a job; it lives on that worker's stack while it waits.
    struct Idler {
        std::condition_variable wake;
        bool woken = false;  // taken off idle_ by submit or drain
    };

    // Both expect mutex_ held; false when no thread could be started.
    bool startWorker();
    void startMonitor();
    // Expects mutex_ held: takes the most recently idle worker off idle_ and returns it, to be
    // notified (after the lock is released: the shared owner keeps it alive); nullptr when none
    // is idle.
    std::shared_ptr<Idler> claimIdler();
    void workerLoop();
    void monitorLoop();
    // Workers that count against max_threads: alive and not stepped aside. Expects mutex_ held.
    size_t workingLocked() const { return threads_ - stepped_aside_; }

    const WorkerPoolLimits limits_;
    // Guards everything below and every Idler's `woken`. An Idler's `wake` is signalled when a
    // job is queued for it or draining begins; monitor_wake_ when a job is queued while no
    // worker is idle or draining begins; workers_done_ when a worker or the monitor ends.
    mutable std::mutex mutex_;
    std::condition_variable monitor_wake_;
    std::condition_variable workers_done_;
    std::deque<Job> jobs_;
    std::vector<std::shared_ptr<Idler>> idle_;  // workers waiting for a job, the most recent last
    size_t claimed_ = 0;        // workers woken for a job that have not taken one yet
    size_t threads_ = 0;        // workers alive
    size_t stepped_aside_ = 0;  // workers alive and stepped aside
    std::unordered_map<std::string, size_t> stepped_aside_by_party_;  // absent: none
    uint64_t started_jobs_ = 0;                                       // jobs taken by workers, ever
    bool monitor_running_ = false;
    bool monitor_waiting_ = false;  // asleep until a job is queued
    bool draining_ = false;
};

}  // namespace korvax::data
