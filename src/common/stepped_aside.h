#pragma once

// A worker thread about to wait its turn for something other requests hold (a pooled connection)
// steps aside from its worker pool for the wait: the pool no longer counts it against its
// maximum and may start another worker for the jobs queued meanwhile, so that requests waiting
// their turn hold no worker that other requests need. The pool bounds the workers stepped aside
// at once, and each party's part of them. Header-only, so that the libraries that wait need not
// know the daemon's worker pools: a pool makes itself the host of its own workers, and a thread
// of no pool (a test's, a service's own) steps aside from nothing.

#include <string>

namespace korvax::data {

// What a worker pool does for its workers that step aside; called on the worker itself.
class StepAsideHost {
  public:
    virtual ~StepAsideHost() = default;
    // The worker is about to wait for a turn of `party` (a tenant id, or "" for the requests
    // without a key): true when it now counts as stepped aside; false when the party already
    // holds its part of the workers stepped aside, and the worker must not wait.
    virtual bool stepAside(const std::string& party) = 0;
    // The wait is over: the worker counts as working again at once (it never waits for that).
    virtual void stepBack(const std::string& party) = 0;
};

// The host of this thread's worker pool, set by the pool on its workers; null elsewhere.
inline thread_local StepAsideHost* tl_step_aside_host = nullptr;

// Steps this thread aside from its pool for the length of a scope, when the pool lets it.
class SteppedAside {
  public:
    // `party` must outlive the object.
    explicit SteppedAside(const std::string& party) : party_(party), host_(tl_step_aside_host) {
        if (host_ != nullptr && !host_->stepAside(party_)) {
            host_ = nullptr;
            refused_ = true;
        }
    }
    ~SteppedAside() {
        if (host_ != nullptr) {
            host_->stepBack(party_);
        }
    }
    SteppedAside(const SteppedAside&) = delete;
    SteppedAside& operator=(const SteppedAside&) = delete;

    // Whether the pool refused: the party's part of the workers stepped aside is full, so the
    // wait must not begin (the worker would hold its place meanwhile).
    bool refused() const { return refused_; }

  private:
    const std::string& party_;
    StepAsideHost* host_;  // stepped aside from it; null when not
    bool refused_ = false;
};

}  // namespace korvax::data
