#include "vector/shared_search_pass.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "common/memory_account.h"

namespace korvax::data {

namespace {

// Rows in one chunk: about chunk_floats floats, whole 4-row blocks.
size_t chunkRows(size_t chunk_floats, size_t dimension) {
    return std::max<size_t>(4, chunk_floats / std::max<size_t>(dimension, 1) / 4 * 4);
}

}  // namespace

std::vector<IndexHit> SharedSearchPass::search(const EmbeddingIndex& index,
                                               const std::vector<float>& query, int32_t top_k,
                                               float min_score,
                                               const std::unordered_set<int64_t>* allowed,
                                               int threads, size_t min_floats_per_thread) {
    if (top_k < 1 || query.size() != index.dimension() || index.size() == 0) {
        return {};
    }
    const size_t rows = index.size();
    const size_t chunk_rows = chunkRows(chunk_floats_, index.dimension());
    const size_t chunks = (rows + chunk_rows - 1) / chunk_rows;
    const std::vector<float> unit = unitVector(query);
    Active me;
    me.query = IndexQuery{unit.data(), top_k, min_score, allowed};
    me.top.reset(std::min(rows, static_cast<size_t>(top_k)));
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<size_t>(std::max(threads, 1)));
    size_t working = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        slot_free_.wait(lock, [&] { return active_count_ < kMaxSearchesPerScan; });
        working = workers_;
        me.first_claim = next_claim_;
        active_[active_count_++] = &me;
    }
    // From here on `me` is in the scan: this call returns only once all its chunks are scored.
    // The search adds its own thread to the scan, and helpers while the scan has fewer threads
    // than the search would split over alone.
    const size_t by_size =
        std::max<size_t>(1, rows * index.dimension() / std::max<size_t>(min_floats_per_thread, 1));
    const size_t parts = std::min({static_cast<size_t>(std::max(threads, 1)), by_size, chunks});
    for (size_t part = working + 1; part < parts; ++part) {
        try {
            helpers.emplace_back(carryMemoryAccount([&] { work(index, me, chunk_rows, chunks); }));
        } catch (...) {
            break;  // no thread to be had: the threads there are do the work
        }
    }
    work(index, me, chunk_rows, chunks);
    for (std::thread& helper : helpers) {
        helper.join();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    me.finished.wait(lock, [&] { return me.chunks_scored == chunks; });
    const std::exception_ptr error = me.error;
    std::vector<IndexHit> hits = std::move(me.top.hits());
    lock.unlock();
    if (error) {
        std::rethrow_exception(error);
    }
    std::sort(hits.begin(), hits.end(), betterHit);
    return hits;
}

void SharedSearchPass::work(const EmbeddingIndex& index, const Active& owner, size_t chunk_rows,
                            size_t chunks) {
    std::array<Active*, kMaxSearchesPerScan> served{};
    std::array<IndexQuery, kMaxSearchesPerScan> queries{};
    std::array<TopHits, kMaxSearchesPerScan> found;  // reused from chunk to chunk
    std::unique_lock<std::mutex> lock(mutex_);
    ++workers_;
    while (next_claim_ < owner.first_claim + chunks) {
        // Every search in the scan still short of its chunks needs this one (each needs the
        // `chunks` claims from its first on, which cover every chunk once).
        const uint64_t claim = next_claim_++;
        size_t count = 0;
        for (size_t i = 0; i < active_count_; ++i) {
            if (claim < active_[i]->first_claim + chunks) {
                served[count] = active_[i];
                queries[count] = active_[i]->query;
                ++count;
            }
        }
        lock.unlock();
        const size_t begin = static_cast<size_t>(claim % chunks) * chunk_rows;
        const size_t end = std::min(begin + chunk_rows, index.size());
        std::exception_ptr error;
        try {
            for (size_t i = 0; i < count; ++i) {
                found[i].reset(std::min(end - begin, static_cast<size_t>(queries[i].top_k)));
            }
            index.scoreRows(begin, end, queries.data(), count, found.data());
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        for (size_t i = 0; i < count; ++i) {
            Active& search = *served[i];
            if (error) {
                search.error = error;
            } else {
                for (const IndexHit& hit : found[i].hits()) {
                    search.top.offer(hit.score, hit.rowid);
                }
            }
            if (++search.chunks_scored == chunks) {
                // Its owner wakes only once it holds mutex_ again, so `search` lives until this
                // loop lets go of the lock; no chunk after this one serves it.
                *std::find(active_.begin(), active_.begin() + active_count_, &search) =
                    active_[active_count_ - 1];
                --active_count_;
                search.finished.notify_one();
                slot_free_.notify_one();
            }
        }
    }
    --workers_;
}

}  // namespace korvax::data
