// The allocator's settings and the thread that gives freed memory back to the system.
#include "common/freed_memory.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "common/memory_account.h"

namespace korvax::data {
namespace {

// Arenas at most, never more than CPUs: threads share them (each arena takes one thread at a
// time, and small blocks mostly come from a thread's own cache), so what one thread freed serves
// the next request of another instead of waiting in an arena of its own.
constexpr unsigned kMaxAllocatorArenas = 8;
// Free memory at the top of an arena beyond this is given back at once (fixed, as
// kDirectBlockBytes).
constexpr int kArenaTopKeptBytes = 8 * 1024 * 1024;
// How often the thread looks whether requests freed memory.
constexpr std::chrono::milliseconds kFreedMemoryReturnInterval{1000};
// Intervals without any memory given back to a budget after which it stops returning pages:
// what a request leaves to be sent is freed after it, within seconds.
constexpr int kTrailingReturns = 3;
// Free bytes the arenas gained since their lowest figure after the last return that make the
// thread return pages although no request's account gave memory back: what connections let go
// as they end (their texts and buffers, counted in their clients' shares but in no account) is
// freed where no account sees it. Read from the allocator once per interval, so that closing a
// connection costs nothing more; a steady load, which reuses what it frees, never reaches it.
constexpr size_t kFreedArenaBytesReturned = 16 * 1024 * 1024;

#ifndef KQ_SANITIZER_ALLOCATOR
// Bytes free in the arenas (their top included), whether their pages are resident or not.
size_t freeArenaBytes() {
    return mallinfo2().fordblks;
}
#endif

}  // namespace

void tuneAllocator() {
#ifndef KQ_SANITIZER_ALLOCATOR
    const unsigned cpus = std::max(1U, std::thread::hardware_concurrency());
    mallopt(M_ARENA_MAX, static_cast<int>(std::min(cpus, kMaxAllocatorArenas)));
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kDirectBlockBytes));
    mallopt(M_TRIM_THRESHOLD, kArenaTopKeptBytes);
#endif
}

FreedMemoryReturner::FreedMemoryReturner() {
#ifndef KQ_SANITIZER_ALLOCATOR
    thread_ = std::thread(&FreedMemoryReturner::run, this);
#endif
}

FreedMemoryReturner::~FreedMemoryReturner() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void FreedMemoryReturner::run() {
#ifndef KQ_SANITIZER_ALLOCATOR
    uint64_t seen = memoryGivenBack();
    size_t lowest_free = freeArenaBytes();
    int returns_left = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kFreedMemoryReturnInterval, [this] { return stopping_; })) {
        const uint64_t given_back = memoryGivenBack();
        if (given_back != seen) {
            seen = given_back;
            returns_left = kTrailingReturns + 1;
        }
        const size_t free_now = freeArenaBytes();
        lowest_free = std::min(lowest_free, free_now);
        if (free_now - lowest_free >= kFreedArenaBytesReturned) {
            returns_left = std::max(returns_left, 1);
        }
        if (returns_left > 0) {
            --returns_left;
            malloc_trim(0);
            lowest_free = free_now;
        }
    }
#endif
}

}  // namespace korvax::data
