// A chunk of the shared scan whose scoring runs out of memory: every search that chunk served
// gets the error in its own thread, none is left waiting, and the searches after it are served
// as before. The allocation fails on purpose: this binary's operator new refuses, while armed,
// the one size the scan asks for when it keeps a chunk's best hits for a search whose top_k is
// more than a chunk's rows. (Its own binary: the replaced operator new holds for the whole
// program.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vector/embedding_index.h"
#include "vector/shared_search_pass.h"

namespace {

constexpr size_t kDimension = 64;
constexpr size_t kChunkRows = 244;  // 2,000 rows: 8 chunks of 244 and one of 48
constexpr int32_t kFailingTopK = 500;
constexpr size_t kFailingBytes = kChunkRows * sizeof(korvax::data::IndexHit);
std::atomic<bool> g_armed{false};

void* allocate(size_t bytes) {
    if (bytes == kFailingBytes && g_armed.load()) {
        throw std::bad_alloc();
    }
    if (void* at = std::malloc(bytes == 0 ? 1 : bytes)) {
        return at;
    }
    throw std::bad_alloc();
}

}  // namespace

// Every form the program uses, on malloc and free, so new and delete always pair up.
void* operator new(size_t bytes) {
    return allocate(bytes);
}
void* operator new[](size_t bytes) {
    return allocate(bytes);
}
void operator delete(void* at) noexcept {
    std::free(at);
}
void operator delete[](void* at) noexcept {
    std::free(at);
}
void operator delete(void* at, size_t) noexcept {
    std::free(at);
}
void operator delete[](void* at, size_t) noexcept {
    std::free(at);
}

namespace korvax::data {
namespace {

constexpr int kRows = 2000;

TEST(SharedSearchPassFailureTest, AChunkThatRunsOutOfMemoryFailsEverySearchItServedAndNoneHangs) {
    EmbeddingIndex index(kDimension);
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    std::vector<float> v(kDimension);
    for (int row = 0; row < kRows; ++row) {
        for (float& x : v) {
            x = normal(rng);
        }
        index.put(row, v.data(), v.size());
    }
    const std::vector<float> query = v;
    const std::vector<IndexHit> expected = index.search(query, 10, -1.0f, nullptr, 1);
    ASSERT_EQ(expected.size(), 10u);

    SharedSearchPass passes(kChunkRows * kDimension);
    constexpr int kThreads = 8;
    constexpr int kSearches = 40;
    std::atomic<int> failing_tried{0}, failing_refused{0}, failing_served{0}, wrong{0};
    std::vector<std::thread> searchers;
    g_armed = true;
    for (int t = 0; t < kThreads; ++t) {
        searchers.emplace_back([&, t] {
            for (int i = 0; i < kSearches; ++i) {
                const bool failing = (t + i) % 3 == 0;
                failing_tried += failing ? 1 : 0;
                try {
                    const auto hits = passes.search(index, query, failing ? kFailingTopK : 10,
                                                    -1.0f, nullptr, 2, 1000);
                    if (failing) {
                        ++failing_served;
                    } else if (hits.size() != expected.size() ||
                               hits.front().rowid != expected.front().rowid) {
                        ++wrong;
                    }
                } catch (const std::bad_alloc&) {
                    if (failing) {
                        ++failing_refused;
                    }  // else: it shared a chunk with a failing search
                }
            }
        });
    }
    for (std::thread& searcher : searchers) {
        searcher.join();  // a search left waiting would hang here
    }
    g_armed = false;
    EXPECT_EQ(failing_served.load(), 0);
    EXPECT_EQ(failing_refused.load(), failing_tried.load());
    EXPECT_EQ(wrong.load(), 0);
    // The passes go on as before.
    const auto after = passes.search(index, query, kFailingTopK, -1.0f, nullptr, 2, 1000);
    EXPECT_EQ(after.size(), static_cast<size_t>(kFailingTopK));
}

}  // namespace
}  // namespace korvax::data
