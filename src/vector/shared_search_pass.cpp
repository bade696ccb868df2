#include "vector/shared_search_pass.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

namespace korvax::data {

namespace {

// The threads a pass of `count` searches is split over: each search beyond the first lends the
// pass one thread (on its own it would have scanned with its threads; the pass costs more per
// row the more queries it scores), up to the processor's cores; never fewer than one search's.
int passThreads(int threads, size_t count) {
    static const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const int lent = std::max(threads, 1) + static_cast<int>(count) - 1;
    return std::max(threads, std::min(lent, cores));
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
    const std::vector<float> unit = unitVector(query);
    Waiting me;
    me.query = IndexQuery{unit.data(), top_k, min_score, allowed};
    std::array<Waiting*, kMaxSearchesPerPass> batch{};
    size_t count = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!scanning_) {
            scanning_ = true;  // an idle index: this search scans at once, alone
            batch[count++] = &me;
        } else {
            (last_ != nullptr ? last_->next : first_) = &me;
            last_ = &me;
            me.wake.wait(lock, [&] { return me.done || me.leads; });
            if (me.leads) {
                // The pass before ended and handed the scan to this search, first in the queue:
                // it takes the queue's head into its pass.
                while (first_ != nullptr && count < kMaxSearchesPerPass) {
                    batch[count++] = first_;
                    first_ = first_->next;
                }
                if (first_ == nullptr) {
                    last_ = nullptr;
                }
            }
        }
    }
    if (!me.done) {
        runPass(index, batch.data(), count, threads, min_floats_per_thread);
        std::lock_guard<std::mutex> lock(mutex_);
        endPass(batch.data(), count);
    }
    if (me.error) {
        std::rethrow_exception(me.error);
    }
    return std::move(me.hits);
}

void SharedSearchPass::runPass(const EmbeddingIndex& index, Waiting* const* batch, size_t count,
                               int threads, size_t min_floats_per_thread) {
    try {
        std::vector<IndexQuery> queries;
        queries.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            queries.push_back(batch[i]->query);
        }
        std::vector<std::vector<IndexHit>> hits =
            index.searchMany(queries, passThreads(threads, count), min_floats_per_thread);
        for (size_t i = 0; i < count; ++i) {
            batch[i]->hits = std::move(hits[i]);
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        for (size_t i = 0; i < count; ++i) {
            batch[i]->error = error;
        }
    }
}

void SharedSearchPass::endPass(Waiting* const* batch, size_t count) {
    // A waiter wakes only once it holds mutex_ again, so its Waiting (and condition variable)
    // lives until this returns; after that the leader touches none of them.
    for (size_t i = 0; i < count; ++i) {
        batch[i]->done = true;
        batch[i]->wake.notify_one();
    }
    if (first_ == nullptr) {
        scanning_ = false;
        return;
    }
    first_->leads = true;  // scanning_ stays set: newcomers queue behind it
    first_->wake.notify_one();
}

}  // namespace korvax::data
