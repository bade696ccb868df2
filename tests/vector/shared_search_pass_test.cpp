// Concurrent similarity searches that share one scan of an index: each gets exactly what it
// would get alone (scores to the bit, order, top_k, min_score, filter), whichever searches it
// shares chunks with, whichever chunk it joins at and however the scan is split over threads;
// and searches through the SQLite backend stay right while a writer changes the namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "../datasources/temp_dir.h"
#include "vector/embedding_index.h"
#include "vector/shared_search_pass.h"
#include "vector/sqlite_vector_backend.h"

namespace korvax::data {
namespace {

using korvax::data::test::TempDir;

constexpr size_t kDimension = 100;  // not a multiple of the scan's lane count: the tail loop runs
constexpr int kRows = 3001;         // not a multiple of the 4-row block
constexpr int kThreads = 12;
constexpr int kSearchesPerThread = 30;

std::vector<float> randomVector(std::mt19937& rng, size_t dimension = kDimension) {
    std::normal_distribution<float> normal;
    std::vector<float> v(dimension);
    for (float& x : v) {
        x = normal(rng);
    }
    return v;
}

bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Empty when equal, else what differs first.
std::string difference(const std::vector<IndexHit>& got, const std::vector<IndexHit>& want) {
    if (got.size() != want.size()) {
        return "got " + std::to_string(got.size()) + " hits, want " + std::to_string(want.size());
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].rowid != want[i].rowid || !sameBits(got[i].score, want[i].score)) {
            return "hit " + std::to_string(i) + ": row " + std::to_string(got[i].rowid) + " " +
                   std::to_string(got[i].score) + ", want row " + std::to_string(want[i].rowid) +
                   " " + std::to_string(want[i].score);
        }
    }
    return "";
}

struct SearchCase {
    int32_t top_k;
    float min_score;
    bool filtered;  // only the rows of even id
};

const std::vector<SearchCase> kCases = {
    {10, -1.0f, false}, {1, -1.0f, false}, {50, 0.05f, false}, {kRows + 5, -1.0f, false},
    {7, 2.0f, false},   {20, -1.0f, true}, {5, 0.1f, true},    {0, -1.0f, false},
};

class SharedSearchPassTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::mt19937 rng(7);
        const std::vector<float> repeated = randomVector(rng);
        for (int row = 0; row < kRows; ++row) {
            std::vector<float> v = randomVector(rng);
            if (row % 500 == 3) {
                v = repeated;  // exact ties, which go by ascending row id
            }
            if (row == 17) {
                v.assign(kDimension, 0.0f);
            }
            // Row ids not in storing order, so ties are not decided by position.
            index_.put((row * 7919) % 10007, v.data(), v.size());
            if (row % 2 == 0) {
                even_.insert((row * 7919) % 10007);
            }
        }
        queries_.push_back(repeated);
        for (int i = 0; i < 15; ++i) {
            queries_.push_back(randomVector(rng));
        }
    }
    const std::unordered_set<int64_t>* allowedFor(const SearchCase& c) const {
        return c.filtered ? &even_ : nullptr;
    }

    EmbeddingIndex index_{kDimension};
    std::unordered_set<int64_t> even_;
    std::vector<std::vector<float>> queries_;
};

TEST_F(SharedSearchPassTest, ManyThreadsGetExactlyWhatALoneSearchGets) {
    // What each (query, case) gives alone, in one part; the passes below split their rows
    // differently (small parts, more threads), which must not change a bit.
    std::vector<std::vector<std::vector<IndexHit>>> lone(queries_.size());
    for (size_t q = 0; q < queries_.size(); ++q) {
        for (const SearchCase& c : kCases) {
            lone[q].push_back(index_.search(queries_[q], c.top_k, c.min_score, allowedFor(c), 1));
        }
    }
    ASSERT_EQ(lone[0][0].size(), 10u);
    ASSERT_TRUE(lone[0][4].empty());  // nothing scores above 1
    ASSERT_TRUE(lone[0][7].empty());  // top_k 0

    // Small chunks (a scan of the index is dozens of them, joined at any one) and small parts
    // (a search that starts an idle scan splits it over its threads).
    constexpr size_t kChunkFloats = 4000;
    constexpr size_t kSmallParts = 20000;
    for (int threads : {1, 3}) {
        SCOPED_TRACE("search threads " + std::to_string(threads));
        SharedSearchPass passes(kChunkFloats);
        std::atomic<int> start_line{0};
        std::vector<std::string> failures(kThreads);
        std::vector<std::thread> searchers;
        for (int t = 0; t < kThreads; ++t) {
            searchers.emplace_back([&, t] {
                ++start_line;
                while (start_line.load() < kThreads) {
                    std::this_thread::yield();  // start together, so passes are shared
                }
                for (int i = 0; i < kSearchesPerThread && failures[t].empty(); ++i) {
                    const size_t q = static_cast<size_t>(t + i) % queries_.size();
                    const size_t k = static_cast<size_t>(t * 3 + i) % kCases.size();
                    const SearchCase& c = kCases[k];
                    const std::string diff =
                        difference(passes.search(index_, queries_[q], c.top_k, c.min_score,
                                                 allowedFor(c), threads, kSmallParts),
                                   lone[q][k]);
                    if (!diff.empty()) {
                        failures[t] = "query " + std::to_string(q) + " case " + std::to_string(k) +
                                      ": " + diff;
                    }
                }
            });
        }
        for (std::thread& searcher : searchers) {
            searcher.join();
        }
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(failures[t], "") << "searcher " << t;
        }
    }
}

TEST_F(SharedSearchPassTest, OnePassGivesEachQueryItsLoneHits) {
    // searchMany directly: every case at once, in parts of different sizes.
    std::vector<IndexQuery> batch;
    std::vector<std::vector<float>> units;
    for (size_t k = 0; k < kCases.size(); ++k) {
        units.push_back(unitVector(queries_[k % queries_.size()]));
    }
    for (size_t k = 0; k < kCases.size(); ++k) {
        batch.push_back(IndexQuery{units[k].data(), kCases[k].top_k, kCases[k].min_score,
                                   allowedFor(kCases[k])});
    }
    for (size_t part_floats : {size_t{1} << 30, size_t{5000}, size_t{1}}) {
        SCOPED_TRACE(part_floats);
        const auto all = index_.searchMany(batch, 5, part_floats);
        ASSERT_EQ(all.size(), kCases.size());
        for (size_t k = 0; k < kCases.size(); ++k) {
            const SearchCase& c = kCases[k];
            EXPECT_EQ(difference(all[k], index_.search(queries_[k % queries_.size()], c.top_k,
                                                       c.min_score, allowedFor(c), 1)),
                      "")
                << "case " << k;
        }
    }
}

VectorDocument documentOf(const std::string& id, std::vector<float> embedding, int parity) {
    VectorDocument doc;
    doc.id = id;
    doc.content = "content of " + id;
    doc.namespace_id = "ns";
    doc.metadata = {{"parity", std::to_string(parity)}};
    doc.embedding = std::move(embedding);
    return doc;
}

// Ids and score bits of a result, in order.
std::vector<std::pair<std::string, uint32_t>> keyOf(const std::vector<VectorSearchResult>& found) {
    std::vector<std::pair<std::string, uint32_t>> key;
    for (const VectorSearchResult& hit : found) {
        uint32_t bits = 0;
        std::memcpy(&bits, &hit.score, sizeof bits);
        key.emplace_back(hit.document.id, bits);
    }
    return key;
}

TEST(SharedSearchPassBackendTest, SearchesStayRightWhileAWriterChangesTheNamespace) {
    // The writer adds a document equal to the first query and removes it again, over and over;
    // every search sees the namespace either with it or without it, never a mix or a stale index.
    TempDir dir;
    SQLiteVectorBackend backend;
    ASSERT_TRUE(backend.initialize("t", "ns", (dir.path() / "t_ns.db").string(), kDimension));
    backend.setSearchThreads(2);
    std::mt19937 rng(11);
    std::vector<VectorDocument> docs;
    for (int i = 0; i < 600; ++i) {
        docs.push_back(documentOf("d" + std::to_string(i), randomVector(rng), i % 2));
    }
    ASSERT_TRUE(backend.add(docs));
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 4; ++i) {
        queries.push_back(randomVector(rng));
    }
    const VectorDocument visitor = documentOf("visitor", queries[0], 0);
    struct Case {
        int32_t top_k;
        float min_score;
        TextMap filter;
    };
    const std::vector<Case> cases = {
        {5, -1.0f, {}}, {3, 0.1f, {}}, {8, -1.0f, {{"parity", "0"}}}, {40, -1.0f, {}}};
    using Key = std::vector<std::pair<std::string, uint32_t>>;
    // [case][query]: the result without and with the visitor.
    std::vector<std::vector<Key>> without(cases.size()), with(cases.size());
    auto expect = [&](std::vector<std::vector<Key>>& into) {
        for (size_t c = 0; c < cases.size(); ++c) {
            for (const auto& query : queries) {
                into[c].push_back(keyOf(
                    backend.search(query, cases[c].top_k, cases[c].min_score, cases[c].filter)));
            }
        }
    };
    expect(without);
    ASSERT_TRUE(backend.add({visitor}));
    expect(with);
    ASSERT_NE(with[0][0], without[0][0]);  // the visitor leads the first query's hits
    ASSERT_TRUE(backend.remove({"visitor"}));

    constexpr int kSearchers = 6;
    constexpr int kChanges = 40;
    std::atomic<int> searchers_done{0};
    std::vector<std::string> failures(kSearchers);
    std::vector<std::thread> threads;
    for (int t = 0; t < kSearchers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60 && failures[t].empty(); ++i) {
                const size_t c = static_cast<size_t>(t + i) % cases.size();
                const size_t q = static_cast<size_t>(t * 5 + i) % queries.size();
                const Key got = keyOf(backend.search(queries[q], cases[c].top_k, cases[c].min_score,
                                                     cases[c].filter));
                if (got != without[c][q] && got != with[c][q]) {
                    failures[t] = "case " + std::to_string(c) + " query " + std::to_string(q);
                }
            }
            ++searchers_done;
        });
    }
    for (int i = 0; i < kChanges || searchers_done.load() < kSearchers; ++i) {
        if (!backend.add({visitor}) || !backend.remove({"visitor"})) {
            ADD_FAILURE() << "change " << i << " failed";
            break;
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kSearchers; ++t) {
        EXPECT_EQ(failures[t], "") << "searcher " << t;
    }
    EXPECT_EQ(keyOf(backend.search(queries[0], 5, -1.0f, {})), without[0][0]);
}

}  // namespace
}  // namespace korvax::data
