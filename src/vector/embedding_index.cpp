#include "vector/embedding_index.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "common/memory_account.h"
#include "vector/vector_similarity.h"

namespace korvax::data {

namespace {

// Portable vector types: the compiler maps them onto whatever vector unit the target has (two
// SSE registers on baseline x86-64, one AVX register where the AVX2 clone runs).
typedef float Lanes8 __attribute__((vector_size(32)));
// The functions taking or returning Lanes8 are internal to this file and inlined into the scans,
// so no call passes one across a binary interface: the compiler's note that such passing
// differs with and without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// One build runs the AVX2 form on processors that have it and the baseline one elsewhere;
// release builds need no -march flag for it. (Sanitized builds keep the baseline form: their
// runtimes are not ready when the loader picks a clone.)
#define KQ_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KQ_VECTOR_CLONES
#endif

inline Lanes8 load8(const float* at) {
    Lanes8 lanes;
    std::memcpy(&lanes, at, sizeof lanes);
    return lanes;
}

// The sum of a row's lanes, in the one order every path uses (so a row scores the same bits
// whichever path scans it).
__attribute__((always_inline)) inline float laneSum(Lanes8 x, Lanes8 y) {
    const Lanes8 sum = x + y;
    return ((sum[0] + sum[4]) + (sum[1] + sum[5])) + ((sum[2] + sum[6]) + (sum[3] + sum[7]));
}

// The dot product in 16 lanes, summed pairwise; inlined into each clone of the scan, so the
// clone's vector unit runs it.
__attribute__((always_inline)) inline float dotLanes(const float* a, const float* b, size_t n) {
    Lanes8 x{}, y{};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        x += load8(a + i) * load8(b + i);
        y += load8(a + i + 8) * load8(b + i + 8);
    }
    const Lanes8 sum = x + y;
    float total = ((sum[0] + sum[4]) + (sum[1] + sum[5])) + ((sum[2] + sum[6]) + (sum[3] + sum[7]));
    for (; i < n; ++i) {
        total += a[i] * b[i];
    }
    return total;
}

bool better(const IndexHit& a, const IndexHit& b) {
    return betterHit(a, b);
}

using TopK = TopHits;

// The dot products of four consecutive rows with the query: each query piece is loaded once
// for the four rows. Each row's lanes add up exactly as dotLanes adds them.
__attribute__((always_inline)) inline void dotFourRows(const float* rows, size_t dimension,
                                                       const float* query, float* scores) {
    const float* r0 = rows;
    const float* r1 = rows + dimension;
    const float* r2 = rows + 2 * dimension;
    const float* r3 = rows + 3 * dimension;
    Lanes8 x0{}, y0{}, x1{}, y1{}, x2{}, y2{}, x3{}, y3{};
    size_t i = 0;
    for (; i + 16 <= dimension; i += 16) {
        const Lanes8 qx = load8(query + i);
        const Lanes8 qy = load8(query + i + 8);
        x0 += load8(r0 + i) * qx;
        y0 += load8(r0 + i + 8) * qy;
        x1 += load8(r1 + i) * qx;
        y1 += load8(r1 + i + 8) * qy;
        x2 += load8(r2 + i) * qx;
        y2 += load8(r2 + i + 8) * qy;
        x3 += load8(r3 + i) * qx;
        y3 += load8(r3 + i + 8) * qy;
    }
    scores[0] = laneSum(x0, y0);
    scores[1] = laneSum(x1, y1);
    scores[2] = laneSum(x2, y2);
    scores[3] = laneSum(x3, y3);
    for (; i < dimension; ++i) {
        scores[0] += r0[i] * query[i];
        scores[1] += r1[i] * query[i];
        scores[2] += r2[i] * query[i];
        scores[3] += r3[i] * query[i];
    }
}

// Scores rows [begin, end) against every query into its own `tops` entry. The rows go by in
// blocks of four; a block stays in the L1 cache while each query scores it, so memory is read
// once for all the queries. A query with `allowed` scores its rows one by one (dotLanes adds
// a row's lanes as dotFourRows does, so either path gives a row the same bits). A row and a
// query of length 1 each can still give a dot product a little past 1 (each value was rounded
// when scaled, and the long sum rounds again): every score is held within [-1, 1] as a cosine.
KQ_VECTOR_CLONES
void scanRows(const float* rows, const int64_t* rowids, size_t dimension, size_t begin, size_t end,
              const IndexQuery* queries, size_t count, TopK* tops) {
    auto scoreOne = [&](size_t row, const IndexQuery& query, TopK& top) {
        if (query.allowed != nullptr && query.allowed->count(rowids[row]) == 0) {
            return;
        }
        const float score = boundedCosine(dotLanes(rows + row * dimension, query.unit, dimension));
        if (score >= query.min_score) {  // never true for NaN
            top.offer(score, rowids[row]);
        }
    };
    size_t row = begin;
    float scores[4];
    for (; row + 4 <= end; row += 4) {
        const float* block = rows + row * dimension;
        for (size_t q = 0; q < count; ++q) {
            const IndexQuery& query = queries[q];
            if (query.allowed != nullptr) {
                for (size_t j = 0; j < 4; ++j) {
                    scoreOne(row + j, query, tops[q]);
                }
                continue;
            }
            dotFourRows(block, dimension, query.unit, scores);
            for (size_t j = 0; j < 4; ++j) {
                const float score = boundedCosine(scores[j]);
                if (score >= query.min_score) {  // never true for NaN
                    tops[q].offer(score, rowids[row + j]);
                }
            }
        }
    }
    for (; row < end; ++row) {
        for (size_t q = 0; q < count; ++q) {
            scoreOne(row, queries[q], tops[q]);
        }
    }
}

// The values scaled to length 1 in `out` (zeros for a zero length); the norm summed as the plain
// cosine sums it: in single precision, or in double precision where the single-precision sum
// overflows, underflows or comes out subnormal, so that very large or very small values keep
// their direction (a row of [3e38]*16 or [1e-30]*16 becomes [0.25]*16, not zeros).
void normalise(const float* values, size_t count, float* out) {
    float sum = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        sum += values[i] * values[i];
    }
    if (std::isnormal(sum)) {
        const float norm = std::sqrt(sum);
        for (size_t i = 0; i < count; ++i) {
            out[i] = values[i] / norm;
        }
        return;
    }
    double wide_sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        wide_sum += static_cast<double>(values[i]) * values[i];
    }
    if (wide_sum == 0.0) {
        std::fill(out, out + count, 0.0f);
        return;
    }
    const double norm = std::sqrt(wide_sum);
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(values[i] / norm);
    }
}

}  // namespace

void TopHits::reset(size_t keep) {
    keep_ = keep;
    heap_.clear();
    heap_.reserve(keep);
}

void TopHits::offer(float score, int64_t rowid) {
    const IndexHit hit{score, rowid};
    if (keep_ == 0) {
        return;
    }
    if (heap_.size() < keep_) {
        heap_.push_back(hit);
        std::push_heap(heap_.begin(), heap_.end(), betterHit);
    } else if (betterHit(hit, heap_.front())) {
        std::pop_heap(heap_.begin(), heap_.end(), betterHit);
        heap_.back() = hit;
        std::push_heap(heap_.begin(), heap_.end(), betterHit);
    }
}

void EmbeddingIndex::scoreRows(size_t begin, size_t end, const IndexQuery* queries, size_t count,
                               TopHits* tops) const {
    scanRows(rows_.data(), rowids_.data(), dimension_, begin, std::min(end, rowids_.size()),
             queries, count, tops);
}

float dotProduct(const float* a, const float* b, size_t n) {
    return dotLanes(a, b, n);
}

void* mapPages(size_t bytes) {
    if (bytes == 0) {
        bytes = 1;
    }
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return pages;
}

void unmapPages(void* pointer, size_t bytes) {
    if (pointer != nullptr) {
        munmap(pointer, bytes == 0 ? 1 : bytes);
    }
}

void EmbeddingIndex::reserve(size_t rows) {
    rows_.reserve(rows * dimension_);
    rowids_.reserve(rows);
    position_.reserve(rows);
}

size_t EmbeddingIndex::memoryBytes() const {
    return rows_.capacity() * sizeof(float) + rowids_.capacity() * sizeof(int64_t) +
           position_.size() * (sizeof(int64_t) + sizeof(size_t) + 2 * sizeof(void*)) +
           position_.bucket_count() * sizeof(void*);
}

size_t EmbeddingIndex::bytesFor(size_t rows, size_t dimension) {
    // A lookup has at least one bucket per entry once reserved for them.
    return rows * (dimension * sizeof(float) + sizeof(int64_t) + sizeof(int64_t) + sizeof(size_t) +
                   2 * sizeof(void*) + sizeof(void*));
}

void EmbeddingIndex::put(int64_t rowid, const float* values, size_t count) {
    erase(rowid);
    const size_t row = rowids_.size();
    rows_.resize(rows_.size() + dimension_);
    float* out = rows_.data() + row * dimension_;
    if (count == dimension_) {
        normalise(values, count, out);
    }  // else: another dimension, which the cosine scores 0
    rowids_.push_back(rowid);
    position_[rowid] = row;
}

void EmbeddingIndex::erase(int64_t rowid) {
    const auto found = position_.find(rowid);
    if (found == position_.end()) {
        return;
    }
    const size_t row = found->second;
    const size_t last = rowids_.size() - 1;
    if (row != last) {
        // The last row moves into the gap; order does not matter (ties go by row id).
        std::memcpy(rows_.data() + row * dimension_, rows_.data() + last * dimension_,
                    dimension_ * sizeof(float));
        rowids_[row] = rowids_[last];
        position_[rowids_[row]] = row;
    }
    rows_.resize(last * dimension_);
    rowids_.pop_back();
    position_.erase(found);
}

void EmbeddingIndex::clear() {
    rows_.clear();
    rows_.shrink_to_fit();
    rowids_.clear();
    rowids_.shrink_to_fit();
    position_.clear();
}

std::vector<float> unitVector(const std::vector<float>& values) {
    std::vector<float> unit(values.size());
    normalise(values.data(), values.size(), unit.data());
    return unit;
}

std::vector<IndexHit> EmbeddingIndex::search(const std::vector<float>& query, int32_t top_k,
                                             float min_score,
                                             const std::unordered_set<int64_t>* allowed,
                                             int threads, size_t min_floats_per_thread) const {
    if (top_k < 1 || query.size() != dimension_ || rowids_.empty()) {
        return {};
    }
    const std::vector<float> unit = unitVector(query);
    return std::move(searchMany({IndexQuery{unit.data(), top_k, min_score, allowed}}, threads,
                                min_floats_per_thread)[0]);
}

std::vector<std::vector<IndexHit>> EmbeddingIndex::searchMany(
    const std::vector<IndexQuery>& queries, int threads, size_t min_floats_per_thread) const {
    const size_t count = queries.size();
    std::vector<std::vector<IndexHit>> results(count);
    if (count == 0 || rowids_.empty()) {
        return results;
    }
    const size_t rows = rowids_.size();
    // Each query scores every float, so a pass of several queries is worth more threads.
    const size_t by_size =
        std::max<size_t>(1, rows * dimension_ * count / std::max<size_t>(min_floats_per_thread, 1));
    const size_t parts = std::min<size_t>(std::max(threads, 1), by_size);
    // tops[part * count + q]: what part `part` of the rows holds for query q.
    std::vector<TopK> tops;
    tops.reserve(parts * count);
    for (size_t part = 0; part < parts; ++part) {
        for (const IndexQuery& query : queries) {
            tops.emplace_back(std::min(rows, static_cast<size_t>(std::max(query.top_k, 0))));
        }
    }
    auto scanPart = [&](size_t part) {
        const size_t begin = rows * part / parts;
        const size_t end = rows * (part + 1) / parts;
        scanRows(rows_.data(), rowids_.data(), dimension_, begin, end, queries.data(), count,
                 tops.data() + part * count);
    };
    std::vector<std::thread> workers;
    workers.reserve(parts);
    // Started threads must be joined: starting the next one may not throw for the request's
    // memory account and leave them running.
    const MemoryThrowSuspended starting;
    for (size_t part = 1; part < parts; ++part) {
        try {
            workers.emplace_back(carryMemoryAccount(scanPart), part);
        } catch (const std::system_error&) {
            scanPart(part);  // no thread to be had: this one scans the part itself
        }
    }
    scanPart(0);
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (size_t q = 0; q < count; ++q) {
        std::vector<IndexHit>& hits = results[q];
        for (size_t part = 0; part < parts; ++part) {
            const std::vector<IndexHit>& found = tops[part * count + q].hits();
            hits.insert(hits.end(), found.begin(), found.end());
        }
        std::sort(hits.begin(), hits.end(), better);
        const size_t keep = std::min(rows, static_cast<size_t>(std::max(queries[q].top_k, 0)));
        if (hits.size() > keep) {
            hits.resize(keep);
        }
    }
    return results;
}

}  // namespace korvax::data
