// Both vector backends: storing, fetching, removing, similarity search with filters, thresholds
// and limits; the SQLite backend's text search, file layout and transactions.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "../datasources/temp_dir.h"
#include "child_process.h"
#include "vector/memory_vector_backend.h"
#include "vector/sqlite_vector_backend.h"
#include "vector/vector_similarity.h"

namespace korvax::data {
namespace {

using korvax::data::test::TempDir;
using json = nlohmann::json;

// Builds a document whose remaining fields are fixed, so that whole rows can be compared as text.
// An empty content argument yields "content of <id>", so a document without content cannot be made
// here. The namespace field is "ns" whatever namespace the backend was opened with.
VectorDocument makeDoc(const std::string& id, std::vector<float> embedding, TextMap metadata = {},
                       const std::string& source = "", const std::string& content = "") {
    VectorDocument doc;
    doc.id = id;
    doc.content = content.empty() ? "content of " + id : content;
    doc.source = source;
    doc.namespace_id = "ns";
    doc.metadata = std::move(metadata);
    doc.embedding = std::move(embedding);
    doc.created_at = 100;
    doc.updated_at = 200;
    return doc;
}

// Keeps the order of the results, so comparing the returned list also checks the ranking. Where
// scores may tie, the tests sort before they compare.
std::vector<std::string> idsOf(const std::vector<VectorSearchResult>& results) {
    std::vector<std::string> ids;
    for (const auto& result : results) {
        ids.push_back(result.document.id);
    }
    return ids;
}

TEST(CosineSimilarityTest, KnownPairs) {
    struct Row {
        std::vector<float> a, b;
        float expected;
    };
    // The second pair has the dot product 1*2 + 2*4 = 10 and the lengths √5 and √20, whose product
    // is also 10, hence 1. Different lengths, a zero vector and two empty vectors have no defined
    // cosine and must give 0 instead of dividing by zero.
    const std::vector<Row> rows = {
        {{1, 0}, {0, 1}, 0.0f}, {{1, 2}, {2, 4}, 1.0f}, {{1, 2}, {1, 2, 3}, 0.0f},
        {{0, 0}, {1, 1}, 0.0f}, {{}, {}, 0.0f},         {{1, 0}, {-1, 0}, -1.0f},
    };
    for (const Row& row : rows) {
        EXPECT_FLOAT_EQ(cosineSimilarity(row.a, row.b), row.expected);
    }
    // NaN has to come through as NaN, neither clamped into the range nor turned into 0. It
    // compares unequal even to itself, so this case cannot sit in the table above.
    EXPECT_TRUE(std::isnan(cosineSimilarity({NAN, 1}, {1, 1})));
}

// Values whose squares overflow or underflow single precision keep their direction.
TEST(CosineSimilarityTest, VeryLargeAndVerySmallValuesScoreAsTheirDirectionSays) {
    const std::vector<float> ones(16, 1.0f);
    struct Row {
        std::vector<float> a, b;
        float expected;
    };
    // The square of 3e38 is 9e76, beyond the largest float of about 3.4e38, and the square of
    // 1e-30 is 1e-60, below the smallest subnormal. A plain single-precision sum would become
    // infinite or 0 and lose the direction these rows expect.
    const std::vector<Row> rows = {
        {std::vector<float>(16, 3e38f), ones, 1.0f},
        {std::vector<float>(16, 1e-30f), ones, 1.0f},
        {std::vector<float>(16, -3e38f), ones, -1.0f},
        {std::vector<float>(16, 3e38f), std::vector<float>(16, 1e-30f), 1.0f},
        {{3e38f, 0}, {0, 1e-30f}, 0.0f},
        {{3e38f, -3e38f}, {1, -1}, 1.0f},
        {{1e-45f, 0}, {1, 0}, 1.0f},  // the smallest subnormal
        {std::vector<float>(16, 0.0f), std::vector<float>(16, 3e38f), 0.0f},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(cosineSimilarity(rows[i].a, rows[i].b), rows[i].expected, 1e-6);
        // The score must not depend on which side holds the extreme values, so each row is tried
        // in both orders.
        EXPECT_NEAR(cosineSimilarity(rows[i].b, rows[i].a), rows[i].expected, 1e-6);
    }
    // An infinite element leaves no finite direction to compare, so the result is NaN rather than
    // some score in the range.
    EXPECT_TRUE(std::isnan(cosineSimilarity({INFINITY, 1}, {1, 1})));
}

// Parallel vectors score exactly 1 and never above, whatever their magnitude and dimension:
// squares that come out subnormal one by one may still sum to a normal single-precision value,
// and with any scale the rounding of long sums must not lift a score past 1 (or below -1).
TEST(CosineSimilarityTest, ParallelVectorsScoreOneAtAnyMagnitude) {
    struct Row {
        size_t dimension;
        float a, b;  // every element of each vector
        float expected;
    };
    // Worked case: 2e-21 squared is 4e-42, a subnormal with few significant bits, yet 4096 of them
    // sum to about 1.6e-38, just above the smallest normal float of about 1.18e-38. Testing
    // whether the sum is normal would therefore not reveal the lost precision. With 16 elements
    // the sum stays subnormal.
    const std::vector<Row> rows = {
        {4096, 1.0f, 2e-21f, 1.0f},   {4096, 2e-21f, 2e-21f, 1.0f}, {4096, 1e-20f, 3.0f, 1.0f},
        {4096, 5e-20f, 5e-20f, 1.0f}, {4096, 0.1f, 0.1f, 1.0f},     {4096, 0.1f, -7e-21f, -1.0f},
        {768, 0.3f, 1e-19f, 1.0f},    {16, 2e-21f, 1.0f, 1.0f},     {100000, 0.7f, 0.7f, 1.0f},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<float> a(rows[i].dimension, rows[i].a);
        const std::vector<float> b(rows[i].dimension, rows[i].b);
        for (const float score : {cosineSimilarity(a, b), cosineSimilarity(b, a)}) {
            // The bounds are exact while the nearness check has a tolerance: a score of 1.0000001
            // would pass the latter and must still fail here.
            EXPECT_LE(score, 1.0f);
            EXPECT_GE(score, -1.0f);
            EXPECT_NEAR(score, rows[i].expected, 1e-6);
        }
    }
    // The reported ranking: the query [1]*4096 ranks `ones` no lower than `tiny`.
    const std::vector<float> ones(4096, 1.0f);
    const std::vector<float> tiny(4096, 2e-21f);
    // Exact equality is wanted: if a vector scored a rounding step below 1 against itself, another
    // parallel vector could rank above it.
    EXPECT_EQ(cosineSimilarity(ones, ones), 1.0f);
    EXPECT_LE(cosineSimilarity(ones, tiny), cosineSimilarity(ones, ones));
}

// The behaviours both backends share.
template <typename Backend>
class BackendTest : public ::testing::Test {
  protected:
    // Gives each test five documents in a namespace of dimension 2. A fatal failure here keeps the
    // test body from running. The vector of "b" has length 1, as 0.64 + 0.36 = 1, so its cosine
    // with the query is simply its first element.
    void SetUp() override {
        ASSERT_TRUE(backend_.initialize("t", "ns", (dir_.path() / "t_ns.db").string(), 2));
        // Scores against the query {1, 0}: a 1, b 0.8, c 0, d (other length) 0, e (none) 0.
        ASSERT_TRUE(backend_.add({
            makeDoc("a", {1, 0}, {{"lang", "de"}, {"it's", "o'k"}}, "s1"),
            makeDoc("b", {0.8f, 0.6f}, {{"lang", "en"}}, "s2"),
            makeDoc("c", {0, 1}, {{"lang", "de"}, {"x.y", "1"}}, "s1"),
            makeDoc("d", {1, 0, 0}, {}, ""),
            makeDoc("e", {}, {{"lang", "DE"}}, "s2"),
        }));
    }
    // Members are destroyed in reverse order, so the backend goes before the directory that holds
    // its file. Keep this declaration first.
    TempDir dir_;
    Backend backend_;
};

using BackendTypes = ::testing::Types<SQLiteVectorBackend, MemoryVectorBackend>;
// Each TYPED_TEST of this suite runs once per backend type. The fixture is a base class that
// depends on the type parameter, so the test bodies must reach its members through this->.
TYPED_TEST_SUITE(BackendTest, BackendTypes);

TYPED_TEST(BackendTest, RanksByCosineWithThresholdsLimitsAndFilters) {
    struct Row {
        const char* name;
        int32_t top_k;
        float min_score;
        TextMap filter;
        std::vector<std::string> expected;  // best first; ties sorted by id below
    };
    // The minimum score is inclusive: with 0 the documents scoring exactly 0 are still returned. A
    // limit of zero or below gives no results rather than all of them, and several filter pairs
    // must all match, which leaves "a" alone although "c" is also "de".
    const std::vector<Row> rows = {
        {"all", 500, 0.0f, {}, {"a", "b", "c", "d", "e"}},
        {"threshold", 500, 0.5f, {}, {"a", "b"}},
        {"top_k", 2, 0.0f, {}, {"a", "b"}},
        {"top_k zero", 0, 0.0f, {}, {}},
        {"top_k negative", -3, 0.0f, {}, {}},
        {"filter", 500, 0.0f, {{"lang", "de"}}, {"a", "c"}},
        {"filter is exact and case-sensitive", 500, 0.0f, {{"lang", "DE"}}, {"e"}},
        {"two filter pairs", 500, 0.0f, {{"lang", "de"}, {"it's", "o'k"}}, {"a"}},
        {"missing key", 500, 0.0f, {{"none", "x"}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The query is parallel to "a", and 500 is far above the five stored documents, so the
        // larger limits cut nothing off.
        auto results = this->backend_.search({1, 0}, row.top_k, row.min_score, row.filter);
        // Equal scores come in no defined order.
        std::stable_sort(results.begin(), results.end(), [](const auto& x, const auto& y) {
            return x.score != y.score ? x.score > y.score : x.document.id < y.document.id;
        });
        EXPECT_EQ(idsOf(results), row.expected);
    }
    // The distance is 1 minus the score: "b" has 1 - 0.8 = 0.2. The first two places are certain
    // without sorting, since 1 and 0.8 stand above the three zeros. The fifth may be any of the
    // tied documents, so just its distance is checked.
    const auto results = this->backend_.search({1, 0}, 500, -1.0f, {});
    ASSERT_EQ(results.size(), 5u);
    EXPECT_FLOAT_EQ(results[0].score, 1.0f);
    EXPECT_FLOAT_EQ(results[0].distance, 0.0f);
    EXPECT_FLOAT_EQ(results[1].score, 0.8f);
    EXPECT_FLOAT_EQ(results[1].distance, 0.2f);
    EXPECT_FLOAT_EQ(results[4].distance, 1.0f);
    EXPECT_EQ(results[0].document.embedding, (std::vector<float>{1, 0}));
    // The apostrophes in key and value would end an SQL string literal, so this pair shows that
    // storing and filtering carry such text unharmed.
    EXPECT_EQ(results[0].document.metadata.entries().at("it's"), "o'k");
}

// Documents of very large or very small values are as parallel to the query as their direction
// says, and are found by it; so is a query of such values. The SQLite backend scores through its
// in-memory index (rows of the namespace's dimension), the memory backend by the plain cosine.
TYPED_TEST(BackendTest, VeryLargeAndVerySmallValuesKeepTheirDirection) {
    constexpr size_t kDim = 16;
    TempDir dir;
    // A backend of its own, because the fixture's namespace has dimension 2 and rows of 16
    // elements would not have that namespace's dimension.
    TypeParam backend;
    ASSERT_TRUE(backend.initialize("t", "wide", (dir.path() / "t_wide.db").string(), kDim));
    ASSERT_TRUE(backend.add({
        makeDoc("huge", std::vector<float>(kDim, 3e38f)),
        makeDoc("tiny", std::vector<float>(kDim, 1e-30f)),
        makeDoc("opposite", std::vector<float>(kDim, -1.0f)),
        makeDoc("zero", std::vector<float>(kDim, 0.0f)),
    }));
    for (const float value : {1.0f, 3e38f, 1e-30f}) {
        SCOPED_TRACE(value);
        // The threshold of 0.5 separates the cases: parallel documents score 1, the zero vector 0
        // and the opposite one -1. The two hits tie, so they are put in id order before comparing.
        auto results = backend.search(std::vector<float>(kDim, value), 10, 0.5f, {});
        std::sort(results.begin(), results.end(),
                  [](const auto& x, const auto& y) { return x.document.id < y.document.id; });
        ASSERT_EQ(idsOf(results), (std::vector<std::string>{"huge", "tiny"}));
        for (const auto& result : results) {
            EXPECT_NEAR(result.score, 1.0f, 1e-6) << result.document.id;
        }
    }
}

// Parallel and opposite vectors of dimension 4096 and any magnitude score within [-1, 1] on every
// search path: the memory backend's plain cosine, the SQLite backend's table scan (a query of
// another length than the namespace's) and its index (rows and query scaled to length 1, their
// dot products summed in single precision), in blocks of four rows and, filtered, row by row.
TEST(SearchPathsTest, ParallelVectorsScoreWithinOneOnEveryPath) {
    constexpr size_t kDim = 4096;
    // Eleven values give 22 documents, which is five blocks of four with two rows left over, so
    // the remainder of a block scan is exercised too.
    const std::vector<float> values = {1.0f,   0.3f,  1e10f,    2e-21f, 0.1f, 7.0f,
                                       1e-19f, 3e-5f, 123.456f, 1e30f,  0.7f};
    std::vector<VectorDocument> docs;
    for (size_t i = 0; i < values.size(); ++i) {
        // The same "kind" on every document lets the filtered path return the full set, so all
        // paths can be held to the same expectations.
        docs.push_back(makeDoc("same" + std::to_string(i), std::vector<float>(kDim, values[i]),
                               {{"kind", "all"}}));
        docs.push_back(makeDoc("opposite" + std::to_string(i), std::vector<float>(kDim, -values[i]),
                               {{"kind", "all"}}));
    }
    struct Path {
        const char* name;
        bool sqlite;
        size_t namespace_dimension;  // another than the query's: the table scan
        TextMap filter;
    };
    // The namespace dimension of 8 in the last row differs from the 4096 elements of query and
    // documents, which is what sends that search to the table scan.
    const std::vector<Path> paths = {
        {"memory backend", false, kDim, {}},
        {"SQLite index, rows in blocks", true, kDim, {}},
        {"SQLite index, filtered row by row", true, kDim, {{"kind", "all"}}},
        {"SQLite table scan", true, 8, {}},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        TempDir dir;
        // Held through the interface so that one loop body serves both backends. It is declared
        // after the directory and so destroyed before it.
        std::unique_ptr<IVectorBackend> backend;
        if (path.sqlite) {
            backend = std::make_unique<SQLiteVectorBackend>();
        } else {
            backend = std::make_unique<MemoryVectorBackend>();
        }
        ASSERT_TRUE(backend->initialize("t", "ns", (dir.path() / "t_ns.db").string(),
                                        static_cast<int32_t>(path.namespace_dimension)));
        ASSERT_TRUE(backend->add(docs));
        for (const float value : values) {
            SCOPED_TRACE(value);
            // The minimum of -2 lies below any cosine. With -1, an opposite vector rounded to
            // slightly less than -1 would be dropped by the search instead of being caught by the
            // bound checks below.
            const auto results =
                backend->search(std::vector<float>(kDim, value), 100, -2.0f, path.filter);
            ASSERT_EQ(results.size(), docs.size());
            for (const VectorSearchResult& result : results) {
                // True when the id begins with "same": rfind with position 0 can match at the
                // start alone.
                const bool same = result.document.id.rfind("same", 0) == 0;
                EXPECT_LE(result.score, 1.0f) << result.document.id;
                EXPECT_GE(result.score, -1.0f) << result.document.id;
                // The tolerance is wider than for the plain cosine, since a single-precision sum
                // over 4096 products gathers more rounding error. The bounds of the range stay
                // exact.
                EXPECT_NEAR(result.score, same ? 1.0f : -1.0f, 1e-4) << result.document.id;
                // Since the distance is 1 minus the score, a score above 1 would show up as a
                // negative distance.
                EXPECT_GE(result.distance, 0.0f) << result.document.id;
                EXPECT_LE(result.distance, 2.0f) << result.document.id;
            }
        }
    }
}

// One sequence of changes on the same backend: the counts expected at each step depend on the
// steps before it, so the order matters.
TYPED_TEST(BackendTest, StoresReplacesFetchesAndRemoves) {
    auto& backend = this->backend_;
    EXPECT_EQ(backend.count(), 5u);
    EXPECT_FALSE(backend.get("missing").has_value());

    VectorDocument replacement = makeDoc("a", {0, 2}, {}, "s3", "new");
    replacement.created_at = 7;
    replacement.chunk_index = 4;
    replacement.total_chunks = 9;
    // The same id occurs twice in one call and is already stored by SetUp. The count must stay at
    // 5, with no trace of the {5, 5} version.
    ASSERT_TRUE(backend.add({makeDoc("a", {5, 5}), replacement}));  // the later one wins
    const auto stored = backend.get("a");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->toJson(), replacement.toJson());
    EXPECT_EQ(stored->embedding, replacement.embedding);
    EXPECT_EQ(backend.count(), 5u);

    auto sources = backend.listSources();
    std::sort(sources.begin(), sources.end());
    // Replacing "a" moved it from "s1" to "s3", while "c" keeps "s1" alive. A source shared by two
    // documents is listed once, and the empty source of "d" is listed as well.
    EXPECT_EQ(sources, (std::vector<std::string>{"", "s1", "s2", "s3"}));
    EXPECT_EQ(backend.removeBySource("s2"), 2);
    EXPECT_EQ(backend.removeBySource("nobody"), 0);
    // An unknown id in the list does not turn the removal into a failure. Of five documents, two
    // went with "s2" and one goes here, which leaves "a" and "d".
    EXPECT_TRUE(backend.remove({"c", "not-there"}));
    EXPECT_EQ(backend.count(), 2u);
    EXPECT_TRUE(backend.clear());
    EXPECT_EQ(backend.count(), 0u);
    // Clearing leaves the backend usable, and a vector of one element is accepted although the
    // namespace has dimension 2.
    EXPECT_TRUE(backend.add({makeDoc("z", {1})}));
    EXPECT_EQ(backend.count(), 1u);
}

// A change given in batches (an ingest's chunks) is stored whole or not at all, and the search
// index loaded before it follows it: the batches are gone by the time it commits.
TYPED_TEST(BackendTest, BatchesAreStoredAsOneChangeOrNotAtAll) {
    // The ways the batch callback can finish: true without filling the batch ends the change and
    // commits it, false refuses it, and an exception aborts it.
    enum class End { kComplete, kRefused, kThrown };
    struct Row {
        const char* what;
        End end;
        // How many batches the callback hands over before it ends in the way given by end; 0 means
        // that it ends on its first call.
        int batches_before_end;
    };
    // The completed change must stay last: the failing rows each expect the five documents of
    // SetUp, which they leave as they were, while the last row raises the count to 9.
    const std::vector<Row> rows = {
        {"the third batch refused", End::kRefused, 2},
        {"the second batch thrown", End::kThrown, 1},
        {"the first batch refused", End::kRefused, 0},
        {"every batch given", End::kComplete, 3},
    };
    auto& backend = this->backend_;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The index is loaded, as after any search.
        const std::vector<std::string> before = idsOf(backend.search({1, 0}, 500, -1.0f, {}));
        // Also shows that the preceding row left nothing behind.
        ASSERT_EQ(before.size(), 5u);
        // "b" is replaced, "n0" is given twice (the later one wins), n1..n3 are new.
        const std::vector<std::vector<VectorDocument>> batches = {
            {makeDoc("n0", {0, 1}), makeDoc("b", {-1, 0}), makeDoc("n1", {1, 0})},
            {makeDoc("n2", {1, 1}), makeDoc("n0", {1, 0})},
            {makeDoc("n3", {}, {}, "", "no vector")},
        };
        int given = 0;
        bool stored = false;
        // The exception thrown by the callback may leave addBatches, and then the flag keeps its
        // initial false. Landing in the handler is right for the throwing row alone.
        try {
            stored = backend.addBatches([&](std::vector<VectorDocument>& batch) {
                if (given == row.batches_before_end) {
                    if (row.end == End::kThrown) {
                        throw std::runtime_error("the batch could not be read");
                    }
                    return row.end == End::kComplete;
                }
                // Filling the batch and returning true asks for another call. The counter advances
                // in the same step, so the callback knows at its next call whether its end has
                // come.
                batch = batches[static_cast<size_t>(given++)];
                return true;
            });
        } catch (const std::runtime_error&) {
            EXPECT_EQ(row.end, End::kThrown);
        }
        std::map<std::string, float> scores;
        // A second search through the index that was loaded before the change. It would show stale
        // scores if the commit had not reached the index, or new ones if a dropped change had.
        for (const VectorSearchResult& hit : backend.search({1, 0}, 500, -1.0f, {})) {
            scores[hit.document.id] = hit.score;
        }
        if (row.end != End::kComplete) {
            EXPECT_FALSE(stored);
            EXPECT_EQ(backend.count(), 5u);
            EXPECT_EQ(scores.size(), 5u);
            // The fixture's "b" scores 0.8, the one in the first batch -1, so this tells whether
            // an abandoned replacement leaked into the index.
            EXPECT_FLOAT_EQ(scores["b"], 0.8f);
            EXPECT_FALSE(backend.get("n1").has_value());
            continue;
        }
        EXPECT_TRUE(stored);
        // Five documents plus n0 to n3 make 9: "b" was replaced, and the repeated "n0" counts
        // once.
        EXPECT_EQ(backend.count(), 9u);
        EXPECT_EQ(scores.size(), 9u);
        EXPECT_FLOAT_EQ(scores["n0"], 1.0f);
        EXPECT_FLOAT_EQ(scores["b"], -1.0f);
        EXPECT_FLOAT_EQ(scores["n1"], 1.0f);
        // The cosine of {1, 1} with {1, 0} is 1/√2, about 0.7071.
        EXPECT_NEAR(scores["n2"], 0.7071f, 1e-4);
        // A document without a vector is stored, counted and returned all the same, with the score
        // 0.
        EXPECT_FLOAT_EQ(scores["n3"], 0.0f);
        EXPECT_EQ(backend.get("n3")->content, "no vector");
    }
}

TYPED_TEST(BackendTest, ManyThreadsAddAndSearchAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kDocsPerThread = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kDocsPerThread; ++i) {
                // The thread number in the id keeps threads from replacing each other's documents;
                // otherwise the final count could not be exact.
                const std::string id = "p" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(this->backend_.add({makeDoc(id, {1, 1}, {}, "parallel")}));
                // Never empty, whatever the other threads do: this thread's own document is
                // already stored and nothing is removed until all have joined.
                EXPECT_FALSE(this->backend_.search({1, 1}, 3, 0.0f, {}).empty());
                this->backend_.count();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 5 + 8 * 25 = 205 documents; a lost update from any thread would lower the count.
    EXPECT_EQ(this->backend_.count(), 5u + kThreads * kDocsPerThread);
    EXPECT_EQ(this->backend_.removeBySource("parallel"), kThreads * kDocsPerThread);
}

TEST(BackendDifferencesTest, EmptyListsAndTextSearchDifferDottedKeysAgree) {
    TempDir dir;
    SQLiteVectorBackend sqlite;
    MemoryVectorBackend memory;
    ASSERT_TRUE(sqlite.initialize("t", "ns", (dir.path() / "x.db").string(), 2));
    ASSERT_TRUE(memory.initialize("t", "ns", "", 2));
    // For an empty list the SQLite backend reports failure and the memory backend success. Code
    // working with either one must not read false as proof of a storage error.
    EXPECT_FALSE(sqlite.add({}));
    EXPECT_TRUE(memory.add({}));
    EXPECT_FALSE(sqlite.remove({}));
    EXPECT_TRUE(memory.remove({}));
    const VectorDocument doc = makeDoc("a", {1, 0}, {{"x.y", "1"}});
    ASSERT_TRUE(sqlite.add({doc}));
    ASSERT_TRUE(memory.add({doc}));
    // A dotted key names the member of that name in both, never a nested path.
    EXPECT_EQ(sqlite.search({1, 0}, 10, 0.0f, {{"x.y", "1"}}).size(), 1u);
    EXPECT_EQ(memory.search({1, 0}, 10, 0.0f, {{"x.y", "1"}}).size(), 1u);
    // The filter "x" must not match the member "x.y", which a lookup by path could take for a
    // nested value.
    EXPECT_TRUE(sqlite.search({1, 0}, 10, 0.0f, {{"x", "1"}}).empty());
    // The content "content of a" does contain the word; the memory backend returns nothing for a
    // text search regardless.
    EXPECT_TRUE(memory.textSearch("content", 10, "").empty());
    // An empty query vector gives no results at all, although a minimum of 0 would admit documents
    // that score 0.
    EXPECT_TRUE(sqlite.search({}, 10, 0.0f, {}).empty());
}

class SQLiteBackendTest : public ::testing::Test {
  protected:
    // The default name is the file that sqlite3Tool opens, so a test that uses the tool has to
    // open its backend with path() and no other name.
    std::string path(const std::string& name = "t_ns.db") { return (dir_.path() / name).string(); }
    // Runs the sqlite3 command-line program on the test's file in a process of its own, so the
    // file is read or changed without going through the backend. Columns come back separated by
    // "|" with one row per line. An exit code other than 0 fails the test.
    std::string sqlite3Tool(const std::string& sql) {
        std::string output;
        EXPECT_EQ(korvax::test::runCommand({"sqlite3", path(), sql}, &output), 0);
        return output;
    }
    TempDir dir_;
};

TEST_F(SQLiteBackendTest, FileHoldsTheDocumentedTableAndBlobLayout) {
    {
        // The inner scope closes the backend before the file is inspected and altered from
        // outside.
        SQLiteVectorBackend backend;
        ASSERT_TRUE(backend.initialize("t", "ns", path(), 2));
        // The members are given as b, a but stored in key order. The byte 0xFF is not valid UTF-8
        // and is stored as the replacement character U+FFFD, the bytes EF BF BD.
        VectorDocument doc = makeDoc("a", {1.0f, -2.5f}, {{"b", "2"}, {"a", "\xFF"}}, "src");
        ASSERT_TRUE(backend.add({doc, makeDoc("empty", {}, {}, "")}));
    }
    // The blob holds the floats one after another in little-endian order: 1.0 is 0x3F800000 and
    // appears as 0000803F, and -2.5 is 0xC0200000 and appears as 000020C0.
    EXPECT_EQ(sqlite3Tool("SELECT id, content, source, namespace_id, metadata, hex(embedding), "
                          "created_at, updated_at, chunk_index, total_chunks FROM vectors "
                          "ORDER BY id"),
              "a|content of a|src|ns|{\"a\":\"\xEF\xBF\xBD\",\"b\":\"2\"}|0000803F000020C0|100|"
              "200|0|1\n"
              "empty|content of empty||ns|{}||100|200|0|1\n");
    // hex() prints NULL and a blob of length zero alike, as nothing, so the type is asked for
    // separately: a missing vector is stored as NULL.
    EXPECT_EQ(sqlite3Tool("SELECT typeof(embedding) FROM vectors WHERE id = 'empty'"), "null\n");
    // SQLite makes and names the autoindex itself for a primary key or unique constraint.
    EXPECT_EQ(sqlite3Tool("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
              "idx_created\nidx_namespace\nidx_source\nsqlite_autoindex_vectors_1\n");

    // Reopening keeps the rows; an odd blob keeps its whole floats.
    sqlite3Tool("UPDATE vectors SET embedding = X'0000803F000020C00102' WHERE id = 'a'");
    // Unreadable metadata must not cost the row: it still counts and can be fetched, with empty
    // metadata.
    sqlite3Tool("UPDATE vectors SET metadata = 'not json' WHERE id = 'empty'");
    SQLiteVectorBackend reopened;
    ASSERT_TRUE(reopened.initialize("t", "ns", path(), 2));
    EXPECT_EQ(reopened.count(), 2u);
    EXPECT_EQ(reopened.get("a")->embedding, (std::vector<float>{1.0f, -2.5f}));
    EXPECT_TRUE(reopened.get("empty")->metadata.empty());
}

// Metadata that an earlier build stored, or another program wrote, reads back as it did: the
// string members of an object, shown and kept in memory in the stored form (what this build
// stores of them), and found by a filter of each shown pair on either backend.
TEST_F(SQLiteBackendTest, StoredMetadataOfEarlierBuildsReadsAsItDid) {
    {
        // Opened and closed once just to create the table, so that the rows can then be inserted
        // from outside.
        SQLiteVectorBackend backend;
        ASSERT_TRUE(backend.initialize("t", "ns", path(), 2));
    }
    struct Row {
        std::string id;
        std::string stored;  // an SQL literal
        // The pairs expected after reading. Each must be unique across all rows, because the
        // filter searches below expect exactly one document for each pair.
        TextMap shown;
    };
    const std::vector<Row> rows = {
        {"stored",
         R"('{"a":"1","b":"[1,{\"x\":null}]","c":"\"q\" \\ \u00e9"}')",
         {{"a", "1"}, {"b", R"([1,{"x":null}])"}, {"c", "\"q\" \\ \u00e9"}}},
        {"spaced", R"('{ "b" : "2",  "a":"3" }')", {{"a", "3"}, {"b", "2"}}},
        {"not strings", R"('{"n":1,"s":"x","o":{},"l":[],"z":null}')", {{"s", "x"}}},
        {"repeated", R"('{"k":"1","k":"2"}')", {{"k", "2"}}},
        {"escaped", R"('{"\u0041\t":"\u00e9\/\u0001"}')", {{"A\t", "\u00e9/\x01"}}},
        {"array", R"('["x"]')", {}},
        {"null", "NULL", {}},
        {"not json", "'not json'", {}},
        {"empty", "'{}'", {}},
    };
    // The blob decodes to {1, 0}, the vector queried below, so each row scores 1 and the filter
    // alone decides what is found.
    for (const Row& row : rows) {
        sqlite3Tool(
            "INSERT INTO vectors (id, content, source, namespace_id, metadata, embedding, "
            "created_at, updated_at, chunk_index, total_chunks) VALUES ('" +
            row.id + "', 'c', 's', 'ns', " + row.stored + ", X'0000803F00000000', 1, 2, 0, 1)");
    }
    SQLiteVectorBackend sqlite;
    ASSERT_TRUE(sqlite.initialize("t", "ns", path(), 2));
    MemoryVectorBackend memory;
    ASSERT_TRUE(memory.initialize("t", "ns", "", 2));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const std::optional<VectorDocument> read = sqlite.get(row.id);
        ASSERT_TRUE(read);
        // Starts as an object and not as a default value, which would print as null for the rows
        // without members.
        json shown = json::object();
        for (const auto& [key, value] : row.shown) {
            shown[key] = value;
        }
        EXPECT_EQ(read->metadata.entries(), row.shown);
        EXPECT_EQ(read->toJson().at("metadata").dump(), shown.dump());
        // The text is the one rebuilt from the pairs, not the spacing, order or dropped members
        // found in the file.
        EXPECT_EQ(read->metadata.text(), dumpReplacing(shown));
        ASSERT_TRUE(memory.add({*read}));
    }
    for (const Row& row : rows) {
        for (const auto& [key, value] : row.shown) {
            SCOPED_TRACE(row.id + ": " + key + "=" + value);
            EXPECT_EQ(idsOf(sqlite.search({1, 0}, 100, -1.0f, {{key, value}})),
                      std::vector<std::string>{row.id});
            EXPECT_EQ(idsOf(memory.search({1, 0}, 100, -1.0f, {{key, value}})),
                      std::vector<std::string>{row.id});
            // A filter compares the whole value: one that has a stored value as its prefix must
            // not match.
            EXPECT_TRUE(memory.search({1, 0}, 100, -1.0f, {{key, value + "x"}}).empty());
        }
    }
}

TEST_F(SQLiteBackendTest, TextSearchMatchesContentOrMetadataWithoutCase) {
    SQLiteVectorBackend backend;
    ASSERT_TRUE(backend.initialize("t", "ns", path(), 2));
    ASSERT_TRUE(backend.add({
        makeDoc("a", {1}, {{"title", "Vector Guide"}}, "", "about apples"),
        makeDoc("b", {1}, {{"author", "apple fan"}}, "", "pears only"),
        makeDoc("c", {1}, {}, "", "50% off_sale"),
    }));
    struct Row {
        std::string query;
        int32_t limit;
        std::string field;
        std::vector<std::string> expected;
    };
    // The query acts as an unescaped pattern: in "50%off" the "%" matches the space of "50%
    // off_sale". A field limits the match to that metadata member, so "apple" in "author" misses
    // the content of "a". A limit of 0 gives nothing and -1 sets no limit, unlike the similarity
    // search, where a negative limit gives nothing.
    const std::vector<Row> rows = {
        {"APPLE", 100, "", {"a", "b"}},  {"guide", 100, "", {"a"}},
        {"title", 100, "", {"a"}},  // member names are part of the stored text
        {"apple", 100, "author", {"b"}}, {"apple", 100, "title", {}},
        {"p_ars", 100, "", {"b"}},  // "_" is a wildcard
        {"50%off", 100, "", {"c"}},      {"apple", 0, "", {}},
        {"apple", -1, "", {"a", "b"}},   {"", 100, "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query + " in " + row.field);
        auto results = backend.textSearch(row.query, row.limit, row.field);
        auto ids = idsOf(results);
        // No order among text hits is promised here, so the ids are sorted before the comparison.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, row.expected);
        for (const auto& result : results) {
            // Text hits are not graded: each carries the score 1 and the distance 0. Their vectors
            // are left out of the result although all three documents have one.
            EXPECT_EQ(result.score, 1.0f);
            EXPECT_EQ(result.distance, 0.0f);
            EXPECT_TRUE(result.document.embedding.empty());
        }
    }
}

TEST_F(SQLiteBackendTest, FailingAddStoresNothingAndReportsFailure) {
    SQLiteVectorBackend backend;
    ASSERT_TRUE(backend.initialize("t", "ns", path(), 2));
    ASSERT_TRUE(backend.add({makeDoc("kept", {1})}));
    // The trigger refuses the second of three documents, so "first" is already inserted when the
    // failure comes, and the transaction has to take it back.
    sqlite3Tool(
        "CREATE TRIGGER refuse BEFORE INSERT ON vectors WHEN NEW.id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(backend.add({makeDoc("first", {1}), makeDoc("bad", {1}), makeDoc("last", {1})}));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[SQLiteVector] Failed to add documents: refused"), std::string::npos)
        << log;
    EXPECT_EQ(backend.count(), 1u);
    EXPECT_FALSE(backend.get("first").has_value());
    // The backend stays usable.
    EXPECT_TRUE(backend.add({makeDoc("after", {1})}));
    EXPECT_EQ(backend.count(), 2u);
}

// A namespace's file lies in its tenant's tree, so what it holds is not trusted: a trigger planted
// there cannot make the backend's own insert register a tokenizer at a chosen address.
TEST_F(SQLiteBackendTest, ATriggerPlantedInTheFileReachesNoFunctionThatTakesAnAddress) {
    SQLiteVectorBackend backend;
    ASSERT_TRUE(backend.initialize("t", "ns", path(), 2));
    // Creating the trigger does not run its body, so the tool succeeds; the function call matters
    // when the backend next inserts.
    sqlite3Tool(
        "CREATE TRIGGER plant BEFORE INSERT ON vectors "
        "BEGIN SELECT fts3_tokenizer('simple', X'4141414141414141'); END;");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(backend.add({makeDoc("a", {1})}));
    const std::string log = testing::internal::GetCapturedStderr();
    // The wording shows that the call was denied by an authorizer and not that the function is
    // missing. SQLite consults the authorizer while compiling a statement, and compiling the
    // insert takes in the trigger's body, so the add fails before a row is written.
    EXPECT_NE(log.find("[SQLiteVector] Failed to add documents: not authorized to use function: "
                       "fts3_tokenizer"),
              std::string::npos)
        << log;
    EXPECT_EQ(backend.count(), 0u);
}

TEST_F(SQLiteBackendTest, WritesAreRefusedWhileAnotherConnectionLocksTheFile) {
    SQLiteVectorBackend backend;
    ASSERT_TRUE(backend.initialize("t", "ns", path(), 2));
    ASSERT_TRUE(backend.add({makeDoc("kept", {1})}));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
    // The exclusive lock is held until the rollback below, so both writes meet it and must return
    // false rather than wait for as long as it lasts.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(backend.add({makeDoc("new", {1})}));
    EXPECT_FALSE(backend.remove({"kept"}));
    // The log text is not compared, but the capture has to be ended before another can begin.
    testing::internal::GetCapturedStderr();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Checked after the lock is released, since outside WAL mode an exclusive lock also keeps
    // readers out. Neither refused write may have been applied late.
    EXPECT_EQ(backend.count(), 1u);
    EXPECT_TRUE(backend.get("kept").has_value());
    EXPECT_FALSE(backend.get("new").has_value());
}

TEST_F(SQLiteBackendTest, UnopenableFileLeavesTheBackendClosed) {
    SQLiteVectorBackend backend;
    testing::internal::CaptureStderr();
    // SQLite creates a missing file but not a missing directory, so opening fails here.
    EXPECT_FALSE(backend.initialize("t", "ns", (dir_.path() / "missing" / "x.db").string(), 2));
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("[SQLiteVector] Failed to open database: "),
        std::string::npos);
    // A closed backend answers each call with its failure or empty value and does not crash, so
    // callers may go on using the object after a failed initialize.
    EXPECT_FALSE(backend.add({makeDoc("a", {1})}));
    EXPECT_EQ(backend.count(), 0u);
    EXPECT_TRUE(backend.search({1}, 5, 0.0f, {}).empty());
    EXPECT_FALSE(backend.clear());
    EXPECT_FALSE(backend.get("a").has_value());
}

}  // namespace
}  // namespace korvax::data

namespace korvax::data {
namespace {

// The plain cosine over every document, best first, equal scores in storing order: what the
// in-memory index must reproduce.
std::vector<std::pair<std::string, float>> bruteForce(
    const std::vector<std::pair<std::string, std::vector<float>>>& stored,
    const std::vector<float>& query, size_t top_k, float min_score) {
    std::vector<std::pair<std::string, float>> scored;
    for (const auto& [id, embedding] : stored) {
        const float score = cosineSimilarity(query, embedding);
        if (score >= min_score) {
            scored.emplace_back(id, score);
        }
    }
    // The stable sort leaves equal scores in storing order, which the exact tie check relies on.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    // The smaller of the two sizes is taken because resize would otherwise pad a short list with
    // empty entries.
    scored.resize(std::min(scored.size(), top_k));
    return scored;
}

TEST_F(SQLiteBackendTest, IndexedSearchAgreesWithThePlainCosineThroughChanges) {
    constexpr size_t kDim = 700;  // not a multiple of the scan's lane count
    constexpr int kDocs = 6000;
    // The fixed seed gives the same vectors on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    std::normal_distribution<float> normal;
    auto randomVector = [&] {
        std::vector<float> v(kDim);
        for (float& x : v) {
            x = normal(rng);
        }
        return v;
    };
    // Storing order; a replaced document moves to the end, as its new row does.
    std::vector<std::pair<std::string, std::vector<float>>> stored;
    std::vector<VectorDocument> docs;
    for (int i = 0; i < kDocs; ++i) {
        std::vector<float> v = randomVector();
        // Matches d7, d1007, d2007, d3007, d4007 and d5007, which with d0 makes seven identical
        // vectors.
        if (i % 1000 == 7) {
            v = stored[0].second;  // exact ties with the first document
        }
        if (i == 11) {
            v.assign(kDim, 0.0f);  // zero vector: scores 0
        }
        docs.push_back(makeDoc("d" + std::to_string(i), v, {{"parity", std::to_string(i % 2)}},
                               i < 100 ? "first-hundred" : "rest"));
        stored.emplace_back(docs.back().id, v);
    }
    docs.push_back(makeDoc("short", {1, 2, 3}));  // another length: scores 0
    stored.emplace_back("short", std::vector<float>{1, 2, 3});
    SQLiteVectorBackend backend;
    ASSERT_TRUE(backend.initialize("t", "ns", path(), kDim));

    // Same scores to 1e-6 at every rank, each hit with its own plain cosine; documents whose
    // scores differ by less than that may trade places.
    auto check = [&](const std::vector<float>& query, int32_t top_k, float min_score) {
        const auto expected = bruteForce(stored, query, static_cast<size_t>(top_k), min_score);
        std::map<std::string, float> plain;
        // A minimum of -2 and a limit of the full size keep every document, so the lookup by id
        // below cannot miss one.
        for (const auto& [id, score] : bruteForce(stored, query, stored.size(), -2.0f)) {
            plain[id] = score;
        }
        const auto results = backend.search(query, top_k, min_score, {});
        ASSERT_EQ(results.size(), expected.size());
        for (size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(results[i].score, expected[i].second, 1e-6);
            EXPECT_NEAR(results[i].score, plain.at(results[i].document.id), 1e-6);
        }
    };
    ASSERT_TRUE(backend.add(docs));
    // The scan must give the same answer on one thread and when shared among four.
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        backend.setSearchThreads(threads);
        check(stored[0].second, 10, -1.0f);
        // Exact ties (the first document and its copies) come in storing order.
        const auto copies = backend.search(stored[0].second, 7, -1.0f, {});
        ASSERT_EQ(copies.size(), 7u);
        EXPECT_EQ(idsOf(copies), (std::vector<std::string>{"d0", "d7", "d1007", "d2007", "d3007",
                                                           "d4007", "d5007"}));
        check(randomVector(), 500, 0.0f);
        // Asks for 6010 where 6001 documents are stored, so all must come back, including the zero
        // vector and the one of another length.
        check(randomVector(), kDocs + 10, -1.0f);
    }
    // Replacing, removing by id and by source keep the index in step with the table.
    VectorDocument replaced = makeDoc("d5", randomVector());
    ASSERT_TRUE(backend.add({replaced}));
    // Position 5 is still "d5", as nothing has been removed yet. The new version goes to the end,
    // like its new row.
    stored.erase(stored.begin() + 5);
    stored.emplace_back("d5", replaced.embedding);
    ASSERT_TRUE(backend.remove({"d6", "missing"}));
    stored.erase(std::find_if(stored.begin(), stored.end(),
                              [](const auto& entry) { return entry.first == "d6"; }));
    // Of the hundred documents, "d5" changed its source and "d6" is already gone, which leaves 98.
    EXPECT_EQ(backend.removeBySource("first-hundred"), 98);
    stored.erase(std::remove_if(stored.begin(), stored.end(),
                                [](const auto& entry) {
                                    const std::string& id = entry.first;
                                    // The ids d0 to d99 have at most three characters while d100
                                    // has four, so the length stands in for the source, which the
                                    // model does not keep. "d5" is exempt because of its
                                    // replacement.
                                    return id != "d5" && id != "short" && id.size() <= 3;
                                }),
                 stored.end());
    EXPECT_EQ(backend.count(), stored.size());
    check(replaced.embedding, 5, -1.0f);
    check(randomVector(), 50, 0.0f);
    // Filters pick documents before the top k.
    const auto odd = backend.search(stored[0].second, 20, -1.0f, {{"parity", "1"}});
    ASSERT_EQ(odd.size(), 20u);
    for (const auto& hit : odd) {
        EXPECT_EQ(hit.document.metadata.entries().at("parity"), "1");
    }
    // A query of another length is scored from the table: only the short document matches.
    const auto three = backend.search({1, 2, 3}, 1, 0.5f, {});
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(three[0].document.id, "short");
    ASSERT_TRUE(backend.clear());
    EXPECT_EQ(backend.count(), 0u);
    // The vector was stored until the clear, so a hit here would mean that the index outlived the
    // table's rows.
    EXPECT_TRUE(backend.search(replaced.embedding, 5, -1.0f, {}).empty());
}

TEST(EmbeddingIndexTest, ASplitScanFindsWhatOneThreadFinds) {
    constexpr size_t kDim = 37;
    EmbeddingIndex index(kDim);
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    std::vector<float> v(kDim);
    for (int64_t rowid = 1; rowid <= 3000; ++rowid) {
        for (float& x : v) {
            x = normal(rng);
        }
        index.put(rowid, v.data(), v.size());
    }
    for (int64_t rowid = 1; rowid <= 3000; rowid += 7) {
        // Takes out the rows 1, 8, 15 up to 2997, which is 429 of 3000, so the scans run over an
        // index that has had removals.
        index.erase(rowid);
    }
    for (float& x : v) {
        x = normal(rng);
    }
    // The result on one thread is the reference for the split scans below.
    const auto single = index.search(v, 25, -1.0f, nullptr, 1);
    for (int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        const auto split = index.search(v, 25, -1.0f, nullptr, threads, kDim * 10);
        ASSERT_EQ(split.size(), single.size());
        for (size_t i = 0; i < split.size(); ++i) {
            EXPECT_EQ(split[i].rowid, single[i].rowid);
            // The scores must be equal to the last bit and not just near: dividing the rows among
            // threads may not change how a row is scored or how the partial results are ranked.
            EXPECT_EQ(split[i].score, single[i].score);
        }
    }
    EXPECT_EQ(index.size(), 3000u - 429u);
    EXPECT_TRUE(index.search(v, 0, -1.0f, nullptr, 1).empty());
    // The index holds a fixed dimension and returns nothing for a query of another length. Scoring
    // such a query from the table is left to the backend.
    EXPECT_TRUE(index.search({1, 2}, 5, -1.0f, nullptr, 1).empty());
}

TEST_F(SQLiteBackendTest, SearchesRunWhileDocumentsComeAndGo) {
    SQLiteVectorBackend backend;
    ASSERT_TRUE(backend.initialize("t", "ns", path(), 4));
    backend.setSearchThreads(2);
    // The anchor is parallel to the query and scores 1, while the documents that come and go are
    // perpendicular to it and score 0. The best hit is therefore known at any moment.
    ASSERT_TRUE(backend.add({makeDoc("anchor", {1, 0, 0, 0})}));
    std::atomic<bool> stop{false};
    // Counts misses across the searching threads, so the outcome is judged once, after they have
    // all joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> searchers;
    for (int t = 0; t < 4; ++t) {
        searchers.emplace_back([&] {
            while (!stop) {
                const auto hits = backend.search({1, 0, 0, 0}, 1, 0.0f, {});
                // The empty check comes first, since reading the first hit of an empty list is
                // undefined.
                if (hits.empty() || hits[0].document.id != "anchor") {
                    ++wrong;
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        const std::string id = "x" + std::to_string(i);
        ASSERT_TRUE(backend.add({makeDoc(id, {0, 1, 0, 0})}));
        ASSERT_TRUE(backend.remove({id}));
    }
    // The searchers loop until this is set, so it has to come before the joins.
    stop = true;
    for (auto& thread : searchers) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(backend.count(), 1u);
    // Closed after the searchers have ended. From here on the backend behaves like one that never
    // opened: searches are empty and adding fails.
    backend.close();
    EXPECT_TRUE(backend.search({1, 0, 0, 0}, 1, 0.0f, {}).empty());
    EXPECT_FALSE(backend.add({makeDoc("late", {1, 0, 0, 0})}));
}

}  // namespace
}  // namespace korvax::data
