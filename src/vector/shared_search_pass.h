#pragma once

// Concurrent similarity searches of one EmbeddingIndex share passes over its rows. The scan is
// bound by memory bandwidth, so searches that each read every row would only compete for it;
// instead a search that arrives while a pass runs waits for that pass to end and then joins
// the next one together with every other search that arrived meanwhile, and that pass reads
// the rows once for all of them. A search of an idle index starts at once, alone.
//
// Each search keeps its own top_k, min_score and filter and gets exactly the hits a lone
// EmbeddingIndex::search gives (same scores to the bit, same order).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "vector/embedding_index.h"

namespace korvax::data {

// Searches served by one pass at most: each 4-row block is scored against every query of the
// pass while it sits in the L1 cache, and more queries (3 KiB each at dimension 768) than this
// would push the block out. Searches beyond it wait for the following pass.
inline constexpr size_t kMaxSearchesPerPass = 8;

class SharedSearchPass {
  public:
    SharedSearchPass() = default;
    SharedSearchPass(const SharedSearchPass&) = delete;
    SharedSearchPass& operator=(const SharedSearchPass&) = delete;

    // EmbeddingIndex::search, possibly in a pass shared with other callers. Every caller of
    // one SharedSearchPass searches the same `index` and holds its owner's shared lock on it
    // from before the call until the call returns, so the index cannot change while any pass
    // or any waiting search needs it. A pass started by one caller runs on that caller's
    // thread (split over its `threads`); what it throws (no memory) is thrown to every search
    // of that pass, none is left waiting.
    std::vector<IndexHit> search(const EmbeddingIndex& index, const std::vector<float>& query,
                                 int32_t top_k, float min_score,
                                 const std::unordered_set<int64_t>* allowed, int threads,
                                 size_t min_floats_per_thread = kMinFloatsPerSearchThread);

  private:
    // A search waiting for a pass, on its caller's stack until `done`.
    struct Waiting {
        IndexQuery query;
        std::vector<IndexHit> hits;  // written by the pass, read by the caller once done
        std::exception_ptr error;    // the same
        bool done = false;           // the pass has ended; guarded by mutex_
        bool leads = false;          // this caller runs the next pass; guarded by mutex_
        Waiting* next = nullptr;     // in the queue; guarded by mutex_
        std::condition_variable wake;
    };
    // Scores `batch` in one pass; stores each search's hits or the error. Throws nothing.
    static void runPass(const EmbeddingIndex& index, Waiting* const* batch, size_t count,
                        int threads, size_t min_floats_per_thread);
    // Marks `batch` done, hands the scan to the first queued search if any; mutex_ held.
    void endPass(Waiting* const* batch, size_t count);

    // Guards scanning_, the queue (first_, last_) and the done, leads and next members of every
    // queued Waiting. Never held during a pass, and taken by nothing else, so it never waits
    // on the index's lock or on a writer.
    std::mutex mutex_;
    bool scanning_ = false;  // a pass runs or has been handed to a queued search
    Waiting* first_ = nullptr;
    Waiting* last_ = nullptr;
};

}  // namespace korvax::data
