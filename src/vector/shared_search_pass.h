#pragma once

// Concurrent similarity searches of one EmbeddingIndex share one scan of its rows. The scan is
// mostly bound by memory bandwidth, so searches that each read every row would only compete
// for it. Instead the rows are scanned in chunks, claimed one after another in a cycle over the
// index, and each chunk is scored for every search in the scan while it sits in the cache. A search
// that arrives while a scan runs joins it at once: it needs the next `chunks` claims, whichever
// chunk they start at, and lends the scan its thread. A search of an idle index starts at once,
// split over its threads as alone.
//
// Each search keeps its own top_k, min_score and filter and gets exactly the hits a lone
// EmbeddingIndex::search gives (same scores to the bit, same order).

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "vector/embedding_index.h"

namespace korvax::data {

// Searches in one scan at most: each 4-row block is scored against every search of the scan
// while it sits in the L1 cache, and more queries (3 KiB each at dimension 768) than this would
// push it out. Searches beyond it wait for one to finish.
inline constexpr size_t kMaxSearchesPerScan = 8;

// Floats in one chunk of the shared scan (1 MiB): large enough that claiming it and handing its
// hits over cost nothing next to scoring it, small enough that a joining search starts scoring
// at once and the threads of a scan share the work evenly.
inline constexpr size_t kChunkFloats = size_t{1} << 18;

class SharedSearchPass {
  public:
    // Chunks of about chunk_floats floats (whole 4-row blocks).
    explicit SharedSearchPass(size_t chunk_floats = kChunkFloats) : chunk_floats_(chunk_floats) {}
    SharedSearchPass(const SharedSearchPass&) = delete;
    SharedSearchPass& operator=(const SharedSearchPass&) = delete;

    // EmbeddingIndex::search, sharing the scan with concurrent callers. Every caller of one
    // SharedSearchPass searches the same `index` and holds its owner's shared lock on it from
    // before the call until the call returns, so the index cannot change while any search is
    // in the scan. Each search adds its own thread to the scan, and helper threads while the scan
    // has fewer than it would split over alone (`threads`, parts of at least
    // min_floats_per_thread floats).
    // What a chunk's scoring throws (no memory) is thrown to every search that chunk served;
    // none is left waiting.
    std::vector<IndexHit> search(const EmbeddingIndex& index, const std::vector<float>& query,
                                 int32_t top_k, float min_score,
                                 const std::unordered_set<int64_t>* allowed, int threads,
                                 size_t min_floats_per_thread = kMinFloatsPerSearchThread);

  private:
    // A search in the scan, on its caller's stack until all its chunks are scored.
    struct Active {
        IndexQuery query;
        uint64_t first_claim = 0;  // the claim number of its first chunk
        size_t chunks_scored = 0;  // guarded by mutex_
        TopHits top;               // guarded by mutex_ while in the scan
        std::exception_ptr error;  // guarded by mutex_
        std::condition_variable finished;
    };
    // Claims and scores chunks for every search in the scan while `owner` has chunks left to
    // claim.
    void work(const EmbeddingIndex& index, const Active& owner, size_t chunk_rows, size_t chunks);

    const size_t chunk_floats_;

    // Guards active_, active_count_, next_claim_, workers_ and the guarded members of every
    // Active. Held only to claim a chunk and to hand over its hits, never while scoring; taken
    // by nothing else, so it never waits on the index's lock or on a writer.
    std::mutex mutex_;
    std::condition_variable slot_free_;  // active_count_ fell below kMaxSearchesPerScan
    std::array<Active*, kMaxSearchesPerScan> active_{};  // the searches in the scan
    size_t active_count_ = 0;
    uint64_t next_claim_ = 0;  // claim k scores chunk k % chunks
    size_t workers_ = 0;       // threads claiming chunks
};

}  // namespace korvax::data
