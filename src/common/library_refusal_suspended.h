#pragma once

// Where no allocation a C library makes through the memory account's C entries (accountedMalloc,
// accountedRealloc: SQLite's allocator) may be refused. Its own header, with nothing to link, so
// that each library of the daemon's own databases takes it without a new dependency.

#include <mutex>

namespace korvax::data {

// LibraryRefusalSuspended objects alive on this thread. Constant-initialised plain data, so
// reading it costs no check for a first use.
inline thread_local int tl_library_refusal_suspended = 0;

// While alive, what a C library allocates on this thread through the C entries is counted but
// never refused; operator new is refused as before. For work that cannot stop at a failed
// allocation of the library's: a database of the daemon's own, whose statements go on when one of
// them fails for memory (a transaction that SQLite ended while the statements after it ran on
// their own, a value bound without its copy, a listing cut short as though complete).
class LibraryRefusalSuspended {
  public:
    LibraryRefusalSuspended() { ++tl_library_refusal_suspended; }
    ~LibraryRefusalSuspended() { --tl_library_refusal_suspended; }
    LibraryRefusalSuspended(const LibraryRefusalSuspended&) = delete;
    LibraryRefusalSuspended& operator=(const LibraryRefusalSuspended&) = delete;
};

// While alive, the suspension above is lifted on this thread: for the daemon's own code called
// back from inside a library whose allocations are unrefused (a transfer's reply, collected by
// libcurl's write callback), whose room may be refused and answered there. Restores the
// suspension as it was.
class LibraryRefusalResumed {
  public:
    LibraryRefusalResumed() : saved_(tl_library_refusal_suspended) {
        tl_library_refusal_suspended = 0;
    }
    ~LibraryRefusalResumed() { tl_library_refusal_suspended = saved_; }
    LibraryRefusalResumed(const LibraryRefusalResumed&) = delete;
    LibraryRefusalResumed& operator=(const LibraryRefusalResumed&) = delete;

  private:
    int saved_;
};

// The mutex that guards the connection to a database of the daemon's own, held with the library's
// refusals suspended (above) while the connection is used.
class UnrefusedDatabaseLock {
  public:
    explicit UnrefusedDatabaseLock(std::mutex& mutex) : lock_(mutex) {}

  private:
    std::lock_guard<std::mutex> lock_;
    LibraryRefusalSuspended unrefused_;
};

}  // namespace korvax::data
