#pragma once

// The process's allocator, set up for a daemon whose requests allocate much and then free it
// all. Left alone, the C library's allocator keeps what a thread freed in that thread's arena,
// one arena per thread up to eight per CPU, and gives almost none of it back: after a storm of
// refused requests the process stays at the peak of every arena, whatever the request memory
// budget let them hold together. Here the arenas are few, large blocks come straight from the
// system and go straight back, and a thread returns the arenas' free pages to the system once
// requests have freed memory, so the resident memory comes back to about its idle figure
// within seconds. Under a sanitizer, which brings its own allocator, all of it is inert.

#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KQ_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KQ_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace korvax::data {

// Blocks of this size and more come straight from the system and go back to it when freed (a
// request body, a stored file, an answer). A fixed threshold: the C library would otherwise
// raise it after each such block is freed, up to 32 MiB, and keep those blocks in its arenas.
inline constexpr size_t kDirectBlockBytes = 1024 * 1024;
// Blocks smaller than this are not worth a system call to give their pages back early.
inline constexpr size_t kEarlyReturnedBlockBytes = 64 * 1024;

// Sets the allocator's arena count and thresholds. Call at the start of main, before any other
// thread starts (an arena made before stays).
void tuneAllocator();

// Gives the whole pages inside the `size` bytes at `block` back to the system now, their bytes
// lost, when the block is one the allocator keeps in its arenas once freed (between
// kEarlyReturnedBlockBytes and kDirectBlockBytes): for a block about to be freed while what
// replaces it is written, so that the two are not resident together (freed, they would stay
// until the next return of free pages). The block stays allocated and may be freed as usual.
inline void returnPagesEarly(void* block, size_t size) {
#ifndef KQ_SANITIZER_ALLOCATOR
    if (size < kEarlyReturnedBlockBytes || size >= kDirectBlockBytes) {
        return;
    }
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t from = (start + page - 1) / page * page;
    const uintptr_t to = (start + size) / page * page;
    if (to > from) {
        // A refusal leaves the pages where they are: only memory, never the bytes, depends on it.
        (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
#else
    (void)block;
    (void)size;
#endif
}

// While alive, a thread that gives the allocator's free pages back to the system each
// kFreedMemoryReturnInterval in which request accounts gave memory back to their budget, and a
// few intervals more (an answer is freed once sent, after its request's account is gone); and
// in an interval in which the arenas' free bytes grew by much (connections that ended let go of
// their texts and buffers, which no account counts), with no request needed.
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
