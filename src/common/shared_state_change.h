#pragma once

// How state shared between requests is changed (read this before adding a cache, a registry, a
// pool, a table of sessions or turns, or any record held in memory beyond one request).
//
// A request's allocations may be refused at any point (memory_account.h: its client's share is
// spent, or others hold the budget), and a refusal is an exception thrown at that allocation. A
// structure that several requests see and that one of them changes in steps (a key pushed on a
// recency list, then put in a map; an entry added, then its counter raised) would be left half
// changed by a refusal between the steps, for every later request to trip over.
//
// The rule: every change to a structure shared between requests is made whole, with refusals
// suspended while it is made: the section that changes it holds SharedStateLock (its mutex and
// the suspension together) or, inside a lock held already, SharedStateChange. What it allocates
// is still counted to the request that made it (or, within ServiceMemory, to no request), so a
// request past its share meets its refusal at its next allocation after the change, where
// nothing shared is half made. Keep such sections to the change itself: build large values (a
// parsed document, a copy of a listing) before taking the lock, where they may still be
// refused, and move them in. A section that only reads shared state needs no suspension: a
// refusal there leaves the state as it was.

#include <mutex>

#include "common/library_refusal_suspended.h"
#include "common/memory_throw_suspended.h"

namespace korvax::data {

// While alive, no allocation of this thread is refused for its memory account, neither operator
// new nor a C library's allocations through the account (the bytes are still counted): a change
// of shared state runs to its end.
class SharedStateChange {
  public:
    SharedStateChange() = default;
    SharedStateChange(const SharedStateChange&) = delete;
    SharedStateChange& operator=(const SharedStateChange&) = delete;

  private:
    MemoryThrowSuspended unthrown_;
    LibraryRefusalSuspended unrefused_;
};

// The lock of a mutex that guards state shared between requests, taken for a change of it: the
// mutex is held and refusals are suspended (SharedStateChange) while it lives. `lock()` gives the
// lock itself for a condition variable's wait.
template <typename Mutex>
class SharedStateLock {
  public:
    explicit SharedStateLock(Mutex& mutex) : lock_(mutex) {}
    SharedStateLock(const SharedStateLock&) = delete;
    SharedStateLock& operator=(const SharedStateLock&) = delete;

    std::unique_lock<Mutex>& lock() { return lock_; }

  private:
    SharedStateChange change_;  // made before the lock is taken, ended after it is let go
    std::unique_lock<Mutex> lock_;
};

}  // namespace korvax::data
