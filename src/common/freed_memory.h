#pragma once

// The process's allocator, set up for a daemon whose requests allocate much and then free it
// all. Left alone, the C library's allocator keeps what a thread freed in that thread's arena,
// one arena per thread up to eight per CPU, and gives almost none of it back: after a storm of
// refused requests the process stays at the peak of every arena, whatever the request memory
// budget let them hold together. Here the arenas are few, large blocks come straight from the
// system and go straight back, and a thread returns the arenas' free pages to the system once
// requests have freed memory, so the resident memory comes back to about its idle figure
// within seconds. Under a sanitizer, which brings its own allocator, all of it is inert.

#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvax::data {

// Sets the allocator's arena count and thresholds. Call at the start of main, before any other
// thread starts (an arena made before stays).
void tuneAllocator();

// While alive, a thread that gives the allocator's free pages back to the system each
// kFreedMemoryReturnInterval in which request accounts gave memory back to their budget, and a
// few intervals more (an answer is freed once sent, after its request's account is gone).
class FreedMemoryReturner {
  public:
    FreedMemoryReturner();
    ~FreedMemoryReturner();
    FreedMemoryReturner(const FreedMemoryReturner&) = delete;
    FreedMemoryReturner& operator=(const FreedMemoryReturner&) = delete;

  private:
    void run();

    std::mutex mutex_;  // guards stopping_
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace korvax::data
