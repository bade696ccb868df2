#pragma once

// The embeddings of one namespace in memory for similarity search: one contiguous array of
// rows × dimension floats, each row scaled to length 1 (a document without a vector of this
// dimension, or with a zero vector, is a row of zeros and scores 0, as the cosine does), the
// database row id of each row, and where each row id sits. Cosine similarity with a query is
// then one dot product per row, scanned by a loop built for the vector units, held within
// [-1, 1] as every cosine is (boundedCosine).
//
// Memory: 4 × dimension bytes per document plus about 40 for its row id and lookup entry
// (100,000 documents of 768 values: about 310 MB). The rows live in pages mapped for them
// alone (MappedArrayAllocator), so a dropped index goes back to the system at once instead of
// staying in the allocator's free lists.
//
// Not synchronised: the owner guards it (searches may share it, changes need it alone).

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvax::data {

// Fresh zeroed pages for `bytes` (throws std::bad_alloc when none can be mapped).
void* mapPages(size_t bytes);
void unmapPages(void* pointer, size_t bytes);

// Allocates straight from the system's page mapper and unmaps on release. For the large arrays
// of the index: the general allocator keeps freed blocks of this size in its free lists (its
// mmap threshold grows with every large block freed, and each thread's arena keeps its own), so
// indexes opened and dropped in turn would leave the process holding their memory.
template <typename T>
struct MappedArrayAllocator {
    using value_type = T;
    MappedArrayAllocator() = default;
    template <typename U>
    MappedArrayAllocator(const MappedArrayAllocator<U>&) {}
    T* allocate(size_t count) { return static_cast<T*>(mapPages(count * sizeof(T))); }
    void deallocate(T* pointer, size_t count) { unmapPages(pointer, count * sizeof(T)); }
    template <typename U>
    bool operator==(const MappedArrayAllocator<U>&) const {
        return true;
    }
    template <typename U>
    bool operator!=(const MappedArrayAllocator<U>&) const {
        return false;
    }
};

// A hit of a scan: the score and the row id of the document.
struct IndexHit {
    float score = 0.0f;
    int64_t rowid = 0;
};

// Better first: the higher score, then the lower row id.
inline bool betterHit(const IndexHit& a, const IndexHit& b) {
    return a.score > b.score || (a.score == b.score && a.rowid < b.rowid);
}

// Keeps the best `keep` hits offered, the worst of them on top of a heap.
class TopHits {
  public:
    explicit TopHits(size_t keep = 0) { reset(keep); }
    // Empties it and keeps the best `keep` from now on (allocates for them).
    void reset(size_t keep);
    // Never allocates.
    void offer(float score, int64_t rowid);
    // The hits kept, in heap order.
    std::vector<IndexHit>& hits() { return heap_; }

  private:
    size_t keep_ = 0;
    std::vector<IndexHit> heap_;
};

// One query of a pass over the rows (EmbeddingIndex::searchMany). The query values are already
// scaled to length 1 (unitVector) and outlive the pass, as does `allowed`.
struct IndexQuery {
    const float* unit = nullptr;  // dimension() floats
    int32_t top_k = 0;
    float min_score = 0.0f;
    const std::unordered_set<int64_t>* allowed = nullptr;  // null: every row
};

// A scan is split over threads only in parts of at least this many floats scored (32 MiB of
// one query's rows): below it, starting and scheduling a thread costs about what it saves.
inline constexpr size_t kMinFloatsPerSearchThread = size_t{1} << 23;

class EmbeddingIndex {
  public:
    explicit EmbeddingIndex(size_t dimension = 0) : dimension_(dimension) {}

    size_t dimension() const { return dimension_; }
    size_t size() const { return rowids_.size(); }
    // Bytes held by the rows, their ids and the lookup.
    size_t memoryBytes() const;
    // What memoryBytes() comes to once `rows` rows of `dimension` values are reserved and put
    // (known before anything is read).
    static size_t bytesFor(size_t rows, size_t dimension);

    // Makes room for `rows` rows in all, so loading a known number of rows allocates once.
    void reserve(size_t rows);
    // Adds (or replaces) the row of `rowid` from `count` raw values.
    void put(int64_t rowid, const float* values, size_t count);
    // Drops the row of `rowid`; nothing when it has none.
    void erase(int64_t rowid);
    void clear();

    // The at most top_k rows scoring at least min_score against `query` (a vector of the index's
    // dimension), best first; equal scores in ascending row id (the order documents were
    // stored in). NaN scores never pass. With `allowed`, only rows whose id it holds. The scan
    // is split over up to `threads` threads, each with at least min_floats_per_thread floats.
    std::vector<IndexHit> search(const std::vector<float>& query, int32_t top_k, float min_score,
                                 const std::unordered_set<int64_t>* allowed, int threads,
                                 size_t min_floats_per_thread = kMinFloatsPerSearchThread) const;
    // The hits of every query, each as `search` gives them (the same scores to the bit, the
    // same order), from one pass over the rows: each small block of rows is scored against
    // every query while it sits in the processor's cache, so a pass reads the rows from memory
    // once however many queries it serves. Empty for a query with top_k < 1.
    std::vector<std::vector<IndexHit>> searchMany(
        const std::vector<IndexQuery>& queries, int threads,
        size_t min_floats_per_thread = kMinFloatsPerSearchThread) const;

    // Scores the rows at positions [begin, end) against each query into its own tops entry;
    // a row scores the same bits whichever range it is scanned in.
    void scoreRows(size_t begin, size_t end, const IndexQuery* queries, size_t count,
                   TopHits* tops) const;

  private:
    size_t dimension_;
    // size() × dimension_, each row of length 1 or 0
    std::vector<float, MappedArrayAllocator<float>> rows_;
    std::vector<int64_t, MappedArrayAllocator<int64_t>> rowids_;  // the row id of each row
    std::unordered_map<int64_t, size_t> position_;                // row id -> row
};

// The values scaled to length 1 as the rows are (zeros for a zero length; very large and very
// small values keep their direction).
std::vector<float> unitVector(const std::vector<float>& values);

// The dot product of two arrays of n floats, accumulated in 16 lanes (the lanes summed
// pairwise at the end). Pure.
float dotProduct(const float* a, const float* b, size_t n);

}  // namespace korvax::data
