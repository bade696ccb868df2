#pragma once

// Where no allocation of a thread may throw for its memory account (see memory_account.h): code
// that cannot let an exception pass. Its own header, with nothing to link: the release of a JSON
// value, compiled into every program of the project, suspends throwing too.

namespace korvax::data {

// MemoryThrowSuspended objects alive on this thread. Constant-initialised plain data, so reading
// it costs no check for a first use.
inline thread_local int tl_memory_throw_suspended = 0;

// While alive, no allocation of this thread throws for its account (the bytes are still
// counted): code that cannot let an exception pass (a destructor, a C library's callback) or that
// answers the refusal itself.
class MemoryThrowSuspended {
  public:
    MemoryThrowSuspended() { ++tl_memory_throw_suspended; }
    ~MemoryThrowSuspended() { --tl_memory_throw_suspended; }
    MemoryThrowSuspended(const MemoryThrowSuspended&) = delete;
    MemoryThrowSuspended& operator=(const MemoryThrowSuspended&) = delete;
};

}  // namespace korvax::data
