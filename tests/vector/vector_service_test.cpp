// The vector storage service in-process: chunking, ids, namespaces and their file, documents,
// searches, counters, configuration changes and hostile ids.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include <unistd.h>

#include "../datasources/temp_dir.h"
#include "common/memory_account.h"
#include "daemon/http_request.h"
#include "kq_test/daemon_process.h"
#include "kq_test/invisible_characters.h"
#include "vector/embedding_index.h"
#include "vector/memory_vector_backend.h"
#include "vector/sqlite_vector_backend.h"
#include "vector/vector_file_names.h"
#include "vector/vector_limits.h"
#include "vector/vector_storage.h"

namespace korvax::data {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using korvax::data::test::TempDir;

// Reads the whole file byte for byte through stream iterators. A file that cannot be opened gives
// an empty string instead of a failure, so a caller that parses or compares the result fails at
// that step.
std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The configuration that most tests start from. Embedding type 1 is the provider the metrics
// report as "local", so nothing here needs a network. Chunk settings are left at their defaults.
// The default dimension of 16 is written out in many expectations further down, such as "the
// namespace takes 16", so changing it here breaks them.
VectorStorageConfig localConfig(const fs::path& dir, int32_t dimension = 16) {
    VectorStorageConfig config;
    config.enabled = true;
    config.storage_path = dir.string();
    config.embedding.type = 1;
    config.embedding.dimension = dimension;
    return config;
}

TEST(ChunkTextTest, SemanticAndFixedWindows) {
    struct Row {
        bool semantic;
        int32_t size;
        int32_t overlap;
        std::string text;
        std::vector<std::string> expected;
    };
    // With size 20 and no overlap, "Hello world." has 12 characters and " How are you?" has 13.
    // Together they make 25, so a new chunk starts, and " Fine!" still fits in that one (13 + 6 =
    // 19). With overlap 5 the second chunk opens with the last five characters of the first,
    // "orld.", which makes 18; adding " Fine!" would make 24, so a third chunk starts from "
    // you?".
    const std::string hello = "Hello world. How are you? Fine!";
    // Fixed windows of size 10 and overlap 3 advance by 7, so they start at offsets 0, 7, 14 and
    // 21 and the last one holds just "vwxy". A text of exactly 10 characters gives one chunk, with
    // no second one made of the overlap alone.
    const std::string text25 = "abcdefghijklmnopqrstuvwxy";
    // Edge cases held here: blank text gives no chunk in semantic mode but is kept as it is by
    // fixed windows. A size of -1 gives the whole text as one chunk in both modes. A sentence
    // longer than the size, the 800 "x", is not cut. Two lines separated by a blank line are
    // joined with a single line break.
    const std::vector<Row> rows = {
        {true, 500, 50, "", {}},
        {true, 500, 50, " \n\n \r\t", {}},
        {false, 500, 50, " \n\n ", {" \n\n "}},
        {true, 500, 50, hello, {hello}},
        {true, 20, 0, hello, {"Hello world.", " How are you? Fine!"}},
        {true, 20, 5, hello, {"Hello world.", "orld. How are you?", " you? Fine!"}},
        {true, 500, 50, "no terminator here", {"no terminator here"}},
        {true, 500, 50, "First line\n\nSecond line", {"First line\nSecond line"}},
        {true, 500, 50, "Wait... what?!", {"Wait... what?!"}},
        {true, 500, 50, std::string(800, 'x'), {std::string(800, 'x')}},
        {true, -1, 0, hello, {hello}},
        {false, 10, 3, text25, {"abcdefghij", "hijklmnopq", "opqrstuvwx", "vwxy"}},
        {false, 10, 3, "abcdefghij", {"abcdefghij"}},
        {false, -1, 0, text25, {text25}},
    };
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text + " size " + std::to_string(row.size) + " overlap " +
                     std::to_string(row.overlap));
        // Each row gets its own service, which is never initialized: updateConfig accepts the
        // settings and chunkText works from them alone.
        VectorStorageService service;
        VectorStorageConfig config = localConfig(dir.path());
        config.semantic_chunking = row.semantic;
        config.chunk_size = row.size;
        config.chunk_overlap = row.overlap;
        ASSERT_TRUE(service.updateConfig(config));
        EXPECT_EQ(service.chunkText(row.text), row.expected);
    }
}

// A change passes the same check as the route: a URL holding an invisible character reconfigures
// no service, the character named. Settings read from a file at start holding one still start the
// service, which reports the value and never reaches the embedder through it.
TEST(VectorConfigTest, UrlsWithInvisibleCharactersAreNeverTakenAsAChangeAndReportedWhenStored) {
    TempDir dir;
    for (const kq_test::InvisibleCharacter& c : kq_test::invisibleCharacters()) {
        SCOPED_TRACE(c.name);
        // The common tail of both messages. Only the first word, "Embedding" or "ChromaDB", tells
        // which URL was refused, and the character's name stands in the parentheses.
        const std::string named =
            "URL must not hold control characters, blanks or invisible "
            "characters (" +
            c.name + ")";
        VectorStorageConfig embedding = localConfig(dir.path());
        // The character sits in the path of the embedding URL and, further down, right after the
        // host of the ChromaDB URL, so both settings are checked and at two places within a URL.
        embedding.embedding.url = "http://127.0.0.1:1/" + c.utf8;
        EXPECT_EQ(vectorConfigError(embedding), "Embedding " + named);
        VectorStorageConfig chroma = localConfig(dir.path());
        chroma.chromadb_url = "http://chroma.example" + c.utf8 + "/";
        EXPECT_EQ(vectorConfigError(chroma), "ChromaDB " + named);
        // Each faulty configuration is tried both ways. As a change to a running service it must
        // be refused and leave nothing refused in the configuration in force. Passed to initialize
        // it must be accepted, with the setting listed by refusedVectorSettings.
        for (const VectorStorageConfig& config : {embedding, chroma}) {
            VectorStorageService changed;
            ASSERT_TRUE(changed.initialize(localConfig(dir.path())));
            EXPECT_FALSE(changed.updateConfig(config));
            EXPECT_TRUE(refusedVectorSettings(changed.getConfig()).empty());
            // This service is stopped before the next one starts on the same folder.
            changed.shutdown();
            VectorStorageService stored;
            ASSERT_TRUE(stored.initialize(config));
            const std::vector<RefusedVectorSetting> refused =
                refusedVectorSettings(stored.getConfig());
            // Exactly one entry: the other settings of the configuration are valid, and the reason
            // must be the same text a change would have been refused with.
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].reason, vectorConfigError(config));
        }
    }
}

TEST(ChunkTextTest, OverlapAsLargeAsTheChunkIsRefusedAndChunksAreBounded) {
    TempDir dir;
    VectorStorageService service;
    ASSERT_TRUE(service.initialize(localConfig(dir.path())));
    // With fixed windows the step is size minus overlap. These pairs give steps of 0, -10, 0 and
    // 0, with which the window would not move forward, so each must be refused.
    for (const auto& [size, overlap] :
         std::vector<std::pair<int32_t, int32_t>>{{10, 10}, {10, 20}, {1000, 999 + 1}, {0, 0}}) {
        SCOPED_TRACE(std::to_string(size) + "/" + std::to_string(overlap));
        VectorStorageConfig config = localConfig(dir.path());
        config.semantic_chunking = false;
        config.chunk_size = size;
        config.chunk_overlap = overlap;
        EXPECT_FALSE(service.updateConfig(config));
        // localConfig does not set chunk_size, so 500 is the default the service was initialized
        // with. Seeing it again shows that the refused update was not applied in part.
        EXPECT_EQ(service.getConfig().chunk_size, 500);
    }
    // The worst overlap still allowed: one chunk per byte, so 200 KB of text is refused.
    VectorStorageConfig config = localConfig(dir.path());
    // Size 1000 and overlap 999 leave a step of one byte. For 200,000 bytes that would be 199,001
    // windows of 1,000 bytes each, well past the limit of 150,000 chunks.
    config.semantic_chunking = false;
    config.chunk_size = 1000;
    config.chunk_overlap = 999;
    ASSERT_TRUE(service.updateConfig(config));
    const std::string text(200000, 'x');
    EXPECT_EQ(service.chunkText(text).size(), kMaxIngestChunks + 1);  // stops right after
    // One chunk more than the limit is enough for addText to tell that the text is over it,
    // without building the rest. The refusal comes before the namespace is made, so neither a
    // record nor a database file may exist afterwards.
    const VectorAddResponse refused = service.addText("t", "n", text, "api", {});
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error,
              "Text gives more than 150000 chunks; raise chunk_size or lower chunk_overlap");
    EXPECT_FALSE(service.getNamespace("t", "n"));
    EXPECT_FALSE(fs::exists(dir.path() / "t_n.db"));
}

// Metadata is copied into every chunk: an ingest whose chunks, embeddings and copies would
// store past kMaxIngestStoredBytes is refused before anything is embedded or stored, while the
// same text with ordinary metadata is stored.
TEST(ChunkTextTest, AnIngestThatWouldStorePastItsLimitIsRefusedBeforeAnythingIsMade) {
    std::string text;
    // Builds about 1 MB of short sentences. Each holds the current length as a number, so the
    // sentences differ, and each is far below the chunk size, so the semantic splitter can fill
    // its chunks.
    while (text.size() < 1000000) {
        text += "Sentence number " + std::to_string(text.size()) + " of a long text. ";
    }
    struct Row {
        const char* what;
        TextMap metadata;
        bool stored;
    };
    // A million bytes in chunks of at most 500 give at least 2,000 chunks. With 600,000 bytes of
    // metadata each that is 1.2 billion bytes, past 1 GiB (1,073,741,824). With 30,000 bytes each
    // the copies come to tens of megabytes, which is accepted.
    const std::vector<Row> rows = {
        {"600 KB of metadata in each of some 2,000 chunks",
         {{"note", std::string(600000, 'm')}},
         false},
        {"30 KB of metadata in each", {{"note", std::string(30000, 'm')}}, true},
        {"no metadata", {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        VectorStorageService service;
        // At dimension 768 each chunk also carries 3,072 bytes of 32-bit floats.
        ASSERT_TRUE(service.initialize(localConfig(dir.path(), 768)));
        const VectorAddResponse reply = service.addText("t", "n", text, "api", row.metadata);
        EXPECT_EQ(reply.success, row.stored) << reply.error;
        // An accepted row must have produced a large number of chunks, otherwise it would prove
        // nothing about the limit. The checks below the continue apply to refusals.
        if (row.stored) {
            EXPECT_GT(reply.ids.size(), 1000u);
            continue;
        }
        // rfind with position 0 looks at the start of the string alone, so this tests for a
        // prefix. The sizes in the middle of the message are left unchecked.
        EXPECT_EQ(reply.error.rfind("Text and metadata would store ", 0), 0u) << reply.error;
        EXPECT_NE(reply.error.find("more than one ingest may store (limit 1 GiB)"),
                  std::string::npos)
            << reply.error;
        EXPECT_TRUE(reply.ids.empty());
        const auto ns = service.getNamespace("t", "n");
        // Either outcome is accepted after a refusal: no namespace at all, or one that holds no
        // documents.
        EXPECT_TRUE(!ns || ns->document_count == 0);
    }
}

TEST(ChunkTextTest, AnIngestPastItsRequestsMemoryShareIsStoppedWhereItAllocates) {
    // A long text of short sentences, as people write.
    auto sentences = [](size_t bytes) {
        std::string text;
        while (text.size() < bytes) {
            text += "Sentence number " + std::to_string(text.size()) + " of a long text. ";
        }
        return text;
    };
    struct Row {
        const char* what;
        bool semantic;
        int32_t size;
        int32_t overlap;
        std::string text;
        TextMap metadata;
        bool stopped;  // by the request's memory account
    };
    // The share of one client is 64 MiB. 100,000 bytes with a step of one give 99,001 chunks of
    // 1,000 bytes, about 99 MB: fewer than the 150,000 chunks allowed, so it is the memory account
    // that has to stop it. The 2,000 byte text gives 1,001 such chunks, about 1 MB, and passes.
    // The copied metadata alone is at least 60 MB, which fits because it is not held all at once.
    const std::vector<Row> rows = {
        {"tiny step over 100 KB", false, 1000, 999, std::string(100000, 'x'), {}, true},
        // Its copies are made a batch of chunks at a time (kIngestBatchChunks), as they are
        // stored.
        {"large metadata copied into every chunk",
         true,
         500,
         50,
         sentences(1000000),
         {{"note", std::string(30000, 'm')}},
         false},
        {"the same text without it", true, 500, 50, sentences(1000000), {}, false},
        {"a small text with a tiny step", false, 1000, 999, std::string(2000, 'x'), {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        VectorStorageService service;
        VectorStorageConfig config = localConfig(dir.path(), 768);
        config.semantic_chunking = row.semantic;
        config.chunk_size = row.size;
        config.chunk_overlap = row.overlap;
        ASSERT_TRUE(service.initialize(config));
        // As a request of the daemon runs it: under an account of a 128 MiB budget (64 MiB for
        // one client).
        RequestMemoryBudget budget(128ULL * 1024 * 1024);
        BudgetHold text(&budget, "10.0.0.1");
        bool stopped = false;
        {
            // The scope and the armed object live in this inner block with the reply, so they are
            // gone before the budget is examined. Moving the checks inside would count memory the
            // request still holds.
            const MemoryAccountScope scope(requestMemoryAccount(text));
            const ArmedMemoryAccount armed;
            try {
                const VectorAddResponse reply =
                    service.addText("t", "n", row.text, "api", row.metadata);
                EXPECT_TRUE(reply.success) << reply.error;
            } catch (const MemoryLimitExceeded& e) {
                // Reached when an allocation inside addText is refused. The exception crosses the
                // service's own frames, so the budget check after the block also shows that
                // unwinding gave back what had been charged.
                stopped = true;
                EXPECT_EQ(e.refusal(), MemoryRefusal::kNeverFits);
            }
        }
        // Compared in both directions: a row that should be stopped but finishes fails as well as
        // one that is stopped without cause.
        EXPECT_EQ(stopped, row.stopped);
        EXPECT_EQ(budget.inUse(), 0u);
    }
}

// The index a search loads is the service's, bounded by its own budget: the request that happens
// to load it does not pay for it, and the request that frees it gets no credit for it.
TEST(VectorIndexMemory, RequestsNeitherPayForTheIndexNorGainByFreeingIt) {
    // 12,000 vectors of 512 four-byte floats are 24,576,000 bytes, about 23.4 MiB. That is far
    // above the 4 MiB the searches may use, so an index charged to a request could not go
    // unnoticed.
    constexpr int kDocuments = 12000;
    constexpr int kDimension = 512;  // an index of some 24 MiB
    constexpr int64_t kMiB = 1024 * 1024;
    TempDir dir;
    VectorStorageService service;
    ASSERT_TRUE(service.initialize(localConfig(dir.path(), kDimension)));
    // The documents are added in batches of 1,000 and outside any memory account, so none of this
    // is charged to the requests measured below.
    for (int first = 0; first < kDocuments; first += 1000) {
        VectorAddRequest add;
        add.tenant_id = "t";
        add.namespace_id = "n";
        for (int i = first; i < first + 1000; ++i) {
            VectorDocument document;
            document.id = "d" + std::to_string(i);
            document.content = "c";
            // Each vector repeats one value from 1 to 7, so they all point the same way as the
            // query of ones. The ranking is of no interest here, only that three results come
            // back.
            document.embedding = std::vector<float>(kDimension, static_cast<float>(i % 7) + 1);
            add.documents.push_back(std::move(document));
        }
        ASSERT_TRUE(service.addDocuments(std::move(add)).success);
    }
    VectorSearchRequest search;
    search.tenant_id = "t";
    search.namespace_id = "n";
    search.query_embedding = std::vector<float>(kDimension, 1.0f);
    search.top_k = 3;
    // What the request keeps of its own while the index goes.
    std::vector<char> own;
    struct Row {
        const char* what;
        std::function<void()> work;
        int64_t most_used;   // the account's peak stays below
        int64_t least_left;  // and what it still counts at the end, above
    };
    // The order of the rows matters: the first search loads the index, the second finds it loaded
    // and the third frees it by deleting the namespace. If freeing about 23 MiB were credited to
    // the last request, its 8 MiB would disappear from the count and the lower bound of 7 MiB
    // would fail.
    const std::vector<Row> rows = {
        {"the search that loads the index",
         [&] { EXPECT_EQ(service.search(search).results.size(), 3u); }, 4 * kMiB, 0},
        {"a search of the loaded index",
         [&] { EXPECT_EQ(service.search(search).results.size(), 3u); }, 4 * kMiB, 0},
        {"a request of its own 8 MiB that deletes the namespace",
         [&] {
             own.assign(8 * kMiB, 'x');
             EXPECT_TRUE(service.deleteNamespace("t", "n"));
         },
         // Its own 8 MiB are still counted, but for the namespace's small records it frees
         // besides the index (made outside any request, so no request's to begin with).
         12 * kMiB, 7 * kMiB},
    };
    // As the daemon runs a request: under an account of a 64 MiB budget (32 MiB for a client).
    RequestMemoryBudget budget(64 * kMiB);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        BudgetHold text(&budget, "10.0.0.1");
        // Kept in a variable because the peak and the use are read from it while the scope is
        // still in force.
        const std::shared_ptr<MemoryAccount> account = requestMemoryAccount(text);
        {
            const MemoryAccountScope scope(account);
            const ArmedMemoryAccount armed;
            EXPECT_NO_THROW(row.work());
            settleThreadMemory();
            EXPECT_LT(account->peak(), row.most_used);
            EXPECT_GE(account->used(), row.least_left);
        }
        // Assigning a new vector gives the buffer back; clear() would keep its capacity, and with
        // it the 8 MiB charged to the budget.
        own = std::vector<char>();
    }
    EXPECT_EQ(budget.inUse(), 0u);
}

// The twenty characters are the four of "doc-" and sixteen hexadecimal digits in small letters.
TEST(DocIdTest, TwentyCharactersOfHexAndDistinct) {
    const std::regex shape("doc-[0-9a-f]{16}");
    std::set<std::string> ids;
    std::vector<std::thread> threads;
    std::mutex ids_mutex;  // guards ids
    // Four threads make 100 ids each at the same time, so a generator that shared state without
    // protection could repeat itself. 400 different ids in the set mean that there was no
    // duplicate.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                const std::string id = VectorStorageService::generateDocId();
                EXPECT_TRUE(std::regex_match(id, shape)) << id;
                // The lock is taken after the id was generated, so the generator calls themselves
                // run in parallel and only the insertion is serialized.
                std::lock_guard<std::mutex> lock(ids_mutex);
                ids.insert(id);
            }
        });
    }
    for (auto& thread : threads) {
        // The set is read without the lock below, which is possible only once every thread has
        // been joined.
        thread.join();
    }
    EXPECT_EQ(ids.size(), 400u);
}

TEST(VectorFileNamesTest, HostileIdsStayInsideAndNeverShareAFile) {
    struct Row {
        std::string tenant, ns, expected;
    };
    // "_" separates the two ids in the name, so inside an id it is written %5F; otherwise "a_b"
    // with "c" and "a" with "b_c" would share a_b_c.db. "%" is escaped too, which keeps the
    // escapes readable back. Dots are escaped when the id is just "." or "..", while "../../etc"
    // needs no more than its slashes escaped. The string with the zero byte is built with its
    // length, as the literal would otherwise end there.
    const std::vector<Row> rows = {
        {"acme", "docs", "acme_docs.db"},
        {"a_b", "c", "a%5Fb_c.db"},
        {"a", "b_c", "a_b%5Fc.db"},
        {"..", "x", "%2E%2E_x.db"},
        {".", "x", "%2E_x.db"},
        {"../../etc", "passwd", "..%2F..%2Fetc_passwd.db"},
        {"t", "a/b\\c", "t_a%2Fb%5Cc.db"},
        {"t", std::string("n\0x\n", 4), "t_n%00x%0A.db"},
        {"t", "100%", "t_100%25.db"},
        {"", "", "_.db"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(vectorDatabaseFileName(row.tenant, row.ns), row.expected);
        EXPECT_EQ(vectorDatabaseFileName(row.tenant, row.ns).find('/'), std::string::npos);
    }
    // Joined with a plain "/", both pairs would read "a/b/c" and two tenants would share one open
    // backend.
    EXPECT_NE(VectorStorageService::getBackendKey("a/b", "c"),
              VectorStorageService::getBackendKey("a", "b/c"));
}

TEST(VectorFileNamesTest, EarlierNamesListEveryPairTheyFit) {
    struct Row {
        std::string name;
        std::vector<std::string> pairs;  // "tenant/namespace"
    };
    // A name is split at each "_" that leaves both ids non-empty, and the pairs come with the
    // shorter tenant first; the comparison below depends on that order. "a_b_c" splits after "a"
    // and after "a_b". "_svc_docs" has one usable split, because the first "_" would leave an
    // empty tenant. Names that are already in the present form of a pair give nothing.
    const std::vector<Row> rows = {
        {"a_b_c.db", {"a/b_c", "a_b/c"}},
        {"my_t_default.db", {"my/t_default", "my_t/default"}},
        {"a__b.db", {"a/_b", "a_/b"}},
        {"_svc_docs.db", {"_svc/docs"}},  // an id is never empty
        // Splits at any length, also past today's id limit.
        {"v_q_" + std::string(118, 'a') + ".db",
         {"v/q_" + std::string(118, 'a'), "v_q/" + std::string(118, 'a')}},
        {"t_notes_.db", {"t/notes_"}},
        {"default_ns1.db", {}},  // today's name of its one pair
        {"a%5Fb_c.db", {}},
        {"a_b/c_d.db", {}},  // earlier builds never wrote "/" unescaped in a name
        {"a_b_c.sqlite", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> fits;
        for (const VectorPair& pair : earlierVectorPairsOfFileName(row.name)) {
            fits.push_back(pair.tenant_id + "/" + pair.namespace_id);
        }
        EXPECT_EQ(fits, row.pairs);
    }
}

// Decoding accepts a name only in the exact form the encoder writes. Were %41 or %2f accepted as
// well, two different files could claim the same pair.
TEST(VectorFileNamesTest, FileNamesDecodeToTheirPairAndNoOtherNameDoes) {
    struct Row {
        std::string name;
        std::optional<std::pair<std::string, std::string>> pair;
    };
    const std::vector<Row> rows = {
        {"default_ns1.db", std::pair{"default", "ns1"}},
        {"a%5Fb_c.db", std::pair{"a_b", "c"}},
        {"a_b%5Fc.db", std::pair{"a", "b_c"}},
        {"%2E_%2E%2E.db", std::pair{".", ".."}},
        {"t_%2Fetc%25.db", std::pair{"t", "/etc%"}},
        {"a_b_c.db", std::nullopt},  // the earlier form of two pairs: whose it is is unknown
        {"ab.db", std::nullopt},
        {"_n.db", std::nullopt},
        {"t_.db", std::nullopt},
        {"t_n.sqlite", std::nullopt},
        {"t_n.db-journal", std::nullopt},
        {"t_%41.db", std::nullopt},  // "A" is never written escaped
        {"t_%2f.db", std::nullopt},  // nor in small letters
        {"t_%2.db", std::nullopt},
        {"namespaces.json", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto pair = vectorPairOfFileName(row.name);
        // An assertion rather than an expectation: the lines below dereference both optionals,
        // which must then agree on holding a value.
        ASSERT_EQ(pair.has_value(), row.pair.has_value());
        if (pair) {
            EXPECT_EQ(pair->tenant_id, row.pair->first);
            EXPECT_EQ(pair->namespace_id, row.pair->second);
            // Encoding the decoded pair again must give the same name, so the two functions are
            // inverses for the names accepted here.
            EXPECT_EQ(vectorDatabaseFileName(pair->tenant_id, pair->namespace_id), row.name);
        }
    }
}

// A running service on a folder of its own, with a new pair of them for each test. Tests look at
// the folder directly to see what the service wrote, beside asking the service itself.
class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(service_.initialize(localConfig(dir_.path()))); }
    fs::path file(const std::string& name) { return dir_.path() / name; }
    // Parses the file anew at each call, so it shows what is on disk at that moment. A missing
    // file reads as an empty string and makes the parser throw.
    json namespacesFile() { return json::parse(readFile(file("namespaces.json"))); }

    // Declared before the service, so it is destroyed after it: the folder is still there while
    // the service closes its files.
    TempDir dir_;
    VectorStorageService service_;
};

TEST_F(ServiceTest, NamespacesLiveInTheirFile) {
    EXPECT_TRUE(service_.listNamespaces("acme").empty());
    EXPECT_FALSE(fs::exists(file("acme_docs.db")));
    VectorNamespace ns;
    ns.id = "docs";
    ns.name = "Docs";
    ns.created_at = 5;
    ASSERT_TRUE(service_.createNamespace("acme", ns));
    // The same id a second time is refused within a tenant, while another tenant may use it, as
    // the next line shows.
    EXPECT_FALSE(service_.createNamespace("acme", ns));
    EXPECT_TRUE(service_.createNamespace("other", ns));
    ns.id = "wide";
    // A dimension given by the caller is kept, here 99 against the provider's 16. The first
    // namespace left it unset and gets the provider's.
    ns.embedding_dim = 99;
    ASSERT_TRUE(service_.createNamespace("acme", ns));

    const auto stored = service_.getNamespace("acme", "docs");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->tenant_id, "acme");
    EXPECT_EQ(stored->embedding_dim, 16);  // the provider's dimension
    // The caller's creation time of 5 is replaced by the service's own, and both times of a new
    // record are equal.
    EXPECT_NE(stored->created_at, 5);
    EXPECT_EQ(stored->created_at, stored->updated_at);
    EXPECT_EQ(service_.getNamespace("acme", "wide")->embedding_dim, 99);

    const json written = namespacesFile();
    EXPECT_EQ(written["acme"].size(), 2u);
    EXPECT_EQ(written["acme"][0]["id"], "docs");
    EXPECT_EQ(readFile(file("namespaces.json")).back(), '}');  // no final line break

    // Counts are refreshed on listing.
    VectorAddRequest add;
    add.tenant_id = "acme";
    add.namespace_id = "docs";
    // Two documents with no id, text or embedding. The service names them and embeds them itself,
    // so they are enough for counting.
    add.documents.resize(2);
    ASSERT_TRUE(service_.addDocuments(add).success);
    EXPECT_EQ(service_.listNamespaces("acme")[0].document_count, 2);

    EXPECT_TRUE(service_.deleteNamespace("acme", "docs"));
    EXPECT_FALSE(fs::exists(file("acme_docs.db")));
    EXPECT_FALSE(service_.deleteNamespace("acme", "docs"));
    EXPECT_TRUE(service_.deleteNamespace("acme", "wide"));
    // Removing the last namespace leaves the tenant's key in the file with an empty list; the key
    // itself is not removed.
    EXPECT_EQ(namespacesFile()["acme"], json::array());
    EXPECT_FALSE(service_.getDocument("acme", "docs", "x").has_value());
}

TEST_F(ServiceTest, DocumentsAreEmbeddedNamedAndCounted) {
    VectorAddRequest empty;
    empty.tenant_id = "t";
    empty.namespace_id = "n";
    // An add without documents succeeds but does nothing, not even create the database file.
    EXPECT_TRUE(service_.addDocuments(empty).success);
    EXPECT_FALSE(fs::exists(file("t_n.db")));

    VectorAddRequest add;
    add.tenant_id = "t";
    add.namespace_id = "n";
    VectorDocument given;
    given.id = "given";
    given.content = "apples and pears";
    // The namespace of the request wins over the one in the document. The creation time and the
    // embedding given by the caller are kept, while the update time is set by the service.
    given.namespace_id = "elsewhere";
    given.created_at = 42;
    given.embedding = std::vector<float>(16, 0.25f);
    VectorDocument fresh;
    // No id and no embedding are given here, so the service generates both; the embedding must
    // equal what generateEmbedding returns for the same text.
    fresh.content = "apples";
    add.documents = {given, fresh};
    const VectorAddResponse added = service_.addDocuments(add);
    ASSERT_TRUE(added.success) << added.error;
    ASSERT_EQ(added.ids.size(), 2u);
    EXPECT_EQ(added.ids[0], "given");
    EXPECT_EQ(added.ids[1].rfind("doc-", 0), 0u);
    EXPECT_EQ(added.added_count, 2);

    const auto stored_given = service_.getDocument("t", "n", "given");
    ASSERT_TRUE(stored_given);
    EXPECT_EQ(stored_given->namespace_id, "n");
    EXPECT_EQ(stored_given->created_at, 42);
    EXPECT_GT(stored_given->updated_at, 42);
    EXPECT_EQ(stored_given->embedding, std::vector<float>(16, 0.25f));
    const auto stored_fresh = service_.getDocument("t", "n", added.ids[1]);
    EXPECT_EQ(stored_fresh->embedding, service_.generateEmbedding("apples"));

    VectorSearchRequest search;
    search.tenant_id = "t";
    search.namespace_id = "n";
    // Upper case on purpose: the score of 1.0 against the document "apples" shows that the local
    // embedder ignores case.
    search.query = "APPLES";
    search.include_content = false;
    const VectorSearchResponse found = service_.search(search);
    ASSERT_TRUE(found.success);
    ASSERT_EQ(found.results.size(), 2u);
    EXPECT_EQ(found.results[0].document.id, added.ids[1]);
    EXPECT_FLOAT_EQ(found.results[0].score, 1.0f);
    EXPECT_TRUE(found.results[0].document.content.empty());
    EXPECT_TRUE(found.results[0].document.embedding.empty());
    EXPECT_EQ(found.total_searched, 2);

    VectorSearchRequest nothing = search;
    nothing.query.clear();
    // Neither this search nor the next one gets as far as the index, and neither is counted:
    // total_searches below is 1, for the one that succeeded.
    EXPECT_EQ(service_.search(nothing).error, "No query embedding provided");
    VectorSearchRequest elsewhere;
    EXPECT_EQ(service_.search(elsewhere).error, "Namespace not found");
    // Unknown ids do not make the deletion fail. total_deletes counts the two ids asked for,
    // whereas total_documents is taken from what is stored and falls from 2 to 1.
    EXPECT_TRUE(service_.deleteDocuments("t", "n", {"given", "missing"}));
    json metrics = service_.getMetrics();
    EXPECT_EQ(metrics["total_adds"], 2);
    EXPECT_EQ(metrics["total_deletes"], 2);
    EXPECT_EQ(metrics["total_documents"], 1);  // what is stored: "missing" never was
    EXPECT_EQ(metrics["total_searches"], 1);
    EXPECT_EQ(metrics["embedding_provider"], "local");
    EXPECT_EQ(metrics["embedding_dimension"], 16);

    // After the shutdown the metrics can still be read but name no provider, and the health report
    // leaves the embedding field out instead of giving it a false value.
    service_.shutdown();
    metrics = service_.getMetrics();
    EXPECT_EQ(metrics["embedding_provider"], "none");
    EXPECT_EQ(metrics["embedding_dimension"], 0);
    const json health = service_.getHealth();
    EXPECT_EQ(health["status"], "stopped");
    EXPECT_FALSE(health.contains("embedding_available"));
}

TEST_F(ServiceTest, AddsCreateTheRecordAndReadsOfUnknownNamespacesOpenNothing) {
    // Reads, searches and deletes of a namespace without a record make no file.
    VectorSearchRequest search;
    search.tenant_id = "t";
    search.namespace_id = "ghost";
    search.query = "words";
    // The namespace is looked up before anything is opened. Opening a SQLite database would
    // normally create its file, so a mere read of a mistyped name could otherwise leave a file
    // behind.
    EXPECT_EQ(service_.search(search).error, "Namespace not found");
    EXPECT_FALSE(service_.getDocument("t", "ghost", "x"));
    EXPECT_FALSE(service_.deleteDocuments("t", "ghost", {"x"}));
    EXPECT_EQ(service_.deleteBySource("t", "ghost", "s"), 0);
    EXPECT_EQ(service_.listSources("t", "ghost"), std::vector<std::string>{});
    EXPECT_FALSE(service_.textSearch("t", "ghost", "w", 10, "").success);
    EXPECT_FALSE(fs::exists(file("t_ghost.db")));
    // Not one of the calls above may have left a backend open for the unknown namespace.
    EXPECT_EQ(service_.openBackendCount(), 0u);

    // An add creates the namespace with its record, so its database is listed.
    VectorAddRequest add;
    add.tenant_id = "t";
    add.namespace_id = "fresh";
    add.documents.resize(1);
    ASSERT_TRUE(service_.addDocuments(add).success);
    EXPECT_TRUE(fs::exists(file("t_fresh.db")));
    ASSERT_EQ(service_.listNamespaces("t").size(), 1u);
    EXPECT_EQ(service_.listNamespaces("t")[0].document_count, 1);
    EXPECT_EQ(service_.getNamespace("t", "fresh")->document_count, 1);
    EXPECT_EQ(service_.getNamespace("t", "fresh")->embedding_dim, 16);
    EXPECT_EQ(namespacesFile()["t"][0]["id"], "fresh");

    // A namespace database without a record is never removed by a namespace deletion.
    std::ofstream(file("agent_store.db")) << "not ours";
    EXPECT_FALSE(service_.deleteNamespace("agent", "store"));
    EXPECT_TRUE(fs::exists(file("agent_store.db")));
}

// A namespace database as an earlier build wrote it: documents, no namespace record.
void writeDatabase(const fs::path& file, const std::vector<VectorDocument>& documents) {
    SQLiteVectorBackend backend;
    ASSERT_TRUE(backend.initialize("", "", file.string(), 0));
    if (!documents.empty()) {
        ASSERT_TRUE(backend.add(documents));
    }
}

// An empty id or embedding is left for the service to fill in, so the same helper serves for
// prepared vectors and for plain text.
VectorDocument document(const std::string& id, std::vector<float> embedding,
                        const std::string& content = "", const std::string& source = "") {
    VectorDocument made;
    made.id = id;
    made.embedding = std::move(embedding);
    made.content = content;
    made.source = source;
    return made;
}

TEST(UpgradeTest, DatabasesWithoutARecordAreNamespacesFromTheStart) {
    TempDir dir;
    // Vectors of four values, unlike the 16 of the provider the service is started with, so the
    // dimension reported below can come from the stored data alone.
    writeDatabase(dir.path() / "default_ns1.db",
                  {document("d1", {1, 0, 0, 0}, "alpha words", "paper.pdf"),
                   document("d2", {0, 1, 0, 0}, "beta words", "notes.txt")});
    writeDatabase(dir.path() / "acme_empty.db", {});
    std::ofstream(dir.path() / "agent_store.db") << "someone else's";
    // The name can be split as "a" with "b_c" or as "a_b" with "c", so this database must not be
    // given to either.
    writeDatabase(dir.path() / "a_b_c.db", {document("x", {1, 0, 0, 0})});
    VectorStorageService service;
    ASSERT_TRUE(service.initialize(localConfig(dir.path())));

    const auto listed = service.listNamespaces("default");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "ns1");
    EXPECT_EQ(listed[0].embedding_dim, 4);  // from its stored embeddings
    EXPECT_EQ(listed[0].document_count, 2);
    // An empty database has no embedding to take the dimension from, so the provider's is used.
    EXPECT_EQ(service.getNamespace("acme", "empty")->embedding_dim, 16);  // the provider's
    EXPECT_EQ(json::parse(readFile(dir.path() / "namespaces.json"))["default"][0]["id"], "ns1");
    // Files that are no namespace database, or whose pair is unknown, are left alone.
    EXPECT_FALSE(service.getNamespace("agent", "store"));
    EXPECT_FALSE(service.deleteNamespace("agent", "store"));
    EXPECT_EQ(readFile(dir.path() / "agent_store.db"), "someone else's");
    EXPECT_TRUE(fs::exists(dir.path() / "a_b_c.db"));

    VectorSearchRequest search;
    search.tenant_id = "default";
    search.namespace_id = "ns1";
    // Identical to the vector of d2 and at a right angle to d1, so the first result is certain.
    search.query_embedding = {0, 1, 0, 0};
    const VectorSearchResponse found = service.search(search);
    ASSERT_TRUE(found.success) << found.error;
    EXPECT_EQ(found.results.at(0).document.id, "d2");
    const VectorSearchResponse text = service.textSearch("default", "ns1", "alpha", 10, "");
    ASSERT_TRUE(text.success) << text.error;
    EXPECT_EQ(text.results.at(0).document.id, "d1");
    EXPECT_EQ(service.getDocument("default", "ns1", "d1")->content, "alpha words");
    EXPECT_EQ(service.listSources("default", "ns1"),
              (std::vector<std::string>{"notes.txt", "paper.pdf"}));
    EXPECT_TRUE(service.deleteNamespace("default", "ns1"));
    EXPECT_FALSE(fs::exists(dir.path() / "default_ns1.db"));
    EXPECT_TRUE(service.listNamespaces("default").empty());
}

TEST(UpgradeTest, RecordedNamespacesFindTheFileAnEarlierBuildNamed) {
    TempDir dir;
    {
        // This service is there to write the three records. It ends with the block, before the
        // database files are put in place under their unescaped names.
        VectorStorageService earlier;
        ASSERT_TRUE(earlier.initialize(localConfig(dir.path())));
        for (const auto& [tenant, ns] : std::vector<std::pair<std::string, std::string>>{
                 {"_svc", "docs"}, {"a", "b_c"}, {"a_b", "c"}}) {
            VectorNamespace record;
            record.id = ns;
            ASSERT_TRUE(earlier.createNamespace(tenant, record));
        }
    }
    // The ids joined unescaped, as the earlier build named its files. "_svc_docs" has one
    // split into two ids (an id is never empty).
    writeDatabase(dir.path() / "_svc_docs.db", {document("d1", {1, 0}, "kept")});
    writeDatabase(dir.path() / "a_b_c.db", {document("x", {1, 0}, "whose?")});

    VectorStorageService service;
    ASSERT_TRUE(service.initialize(localConfig(dir.path())));
    ASSERT_TRUE(service.getDocument("_svc", "docs", "d1"));
    EXPECT_EQ(service.getDocument("_svc", "docs", "d1")->content, "kept");
    // The file has been moved, not copied: it is found under the escaped name and is gone from the
    // unescaped one, and the document is still readable.
    EXPECT_TRUE(fs::exists(dir.path() / "%5Fsvc_docs.db"));
    EXPECT_FALSE(fs::exists(dir.path() / "_svc_docs.db"));
    // Two recorded pairs could own this one: neither gets it.
    EXPECT_TRUE(fs::exists(dir.path() / "a_b_c.db"));
    EXPECT_FALSE(service.getDocument("a", "b_c", "x"));
    EXPECT_FALSE(service.getDocument("a_b", "c", "x"));
}

// A name an earlier build wrote that splits into more than one pair holds data of an owner no
// record can name: a tenant that recorded a namespace fitting the name must not get it, nor may
// its reads make today's file of its pair beside it.
TEST(UpgradeTest, AnEarlierNameThatFitsSeveralPairsGoesToNoneWhateverIsRecorded) {
    struct Row {
        std::string file;
        std::vector<std::pair<std::string, std::string>> recorded;
        std::string logged;
    };
    // A split whose ids exceed today's id limit still fits: "v_q_" and 118 "a" is tenant "v"
    // with a namespace of 120 bytes that escapes to 122, or tenant "v_q" with the 118 "a".
    const std::string long_ns(118, 'a');
    // Each row names the file, the namespaces recorded beforehand and a part of the log line
    // expected. The recorded sets go from none through one of the fitting pairs to both, because a
    // record must not decide who owns the file. "x_y_z_w" has three splits; its row checks how the
    // list of pairs begins.
    const std::vector<Row> rows = {
        {"a_b_c.db",
         {{"a", "b_c"}},
         "Left alone a_b_c.db: its name fits more than one tenant and namespace (tenant \"a\" "
         "namespace \"b_c\" as a_b%5Fc.db; tenant \"a_b\" namespace \"c\" as a%5Fb_c.db)"},
        {"my_t_default.db",
         {{"my", "t_default"}},
         "Left alone my_t_default.db: its name fits more than one tenant and namespace (tenant "
         "\"my\" namespace \"t_default\" as my_t%5Fdefault.db; tenant \"my_t\" namespace "
         "\"default\" as my%5Ft_default.db)"},
        {"a_b_c.db", {{"a", "b_c"}, {"a_b", "c"}}, "tenant \"a_b\" namespace \"c\""},
        {"x_y_z_w.db", {}, "(tenant \"x\" namespace \"y_z_w\" as x_y%5Fz%5Fw.db; tenant \"x_y\""},
        {"v_q_" + long_ns + ".db",
         {},
         "Left alone v_q_" + long_ns +
             ".db: its name fits more than one tenant and namespace "
             "(tenant \"v\" namespace \"q_" +
             long_ns + "\" as v_q%5F" + long_ns + ".db; tenant \"v_q\" namespace \"" + long_ns +
             "\" as v%5Fq_" + long_ns + ".db)"},
        {"v_q_" + long_ns + ".db", {{"v_q", long_ns}}, "tenant \"v_q\" namespace"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        TempDir dir;
        {
            VectorStorageService earlier;
            ASSERT_TRUE(earlier.initialize(localConfig(dir.path())));
            for (const auto& [tenant, ns] : row.recorded) {
                VectorNamespace record;
                record.id = ns;
                ASSERT_TRUE(earlier.createNamespace(tenant, record));
            }
        }
        writeDatabase(dir.path() / row.file, {document("doc1", {1, 0}, "SECRET", "s.txt")});
        const std::vector<VectorPair> fits = earlierVectorPairsOfFileName(row.file);
        // Guards the test itself: with fewer than two fitting pairs the file would have a clear
        // owner and the checks below would be about something else.
        ASSERT_GE(fits.size(), 2u);

        // Every start says so again, with every pair the file fits.
        for (int start = 0; start < 2; ++start) {
            // The capture surrounds initialize alone and is ended before the assertion, so that a
            // failed start does not leave stderr captured for the tests that follow.
            testing::internal::CaptureStderr();
            VectorStorageService service;
            const bool started = service.initialize(localConfig(dir.path()));
            const std::string logged = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(started);
            EXPECT_NE(logged.find(row.logged), std::string::npos) << logged;

            for (const VectorPair& pair : fits) {
                SCOPED_TRACE(pair.tenant_id + "/" + pair.namespace_id);
                const std::string& t = pair.tenant_id;
                const std::string& n = pair.namespace_id;
                EXPECT_FALSE(service.getDocument(t, n, "doc1"));
                EXPECT_TRUE(service.listSources(t, n).empty());
                EXPECT_TRUE(service.textSearch(t, n, "SECRET", 5, "").results.empty());
                VectorSearchRequest search;
                search.tenant_id = t;
                search.namespace_id = n;
                search.query_embedding = {1, 0};
                EXPECT_TRUE(service.search(search).results.empty());
                // What the two deletions return is of no interest. They are called because they
                // must not reach the file, which the count of one document after the loop
                // confirms.
                service.deleteDocuments(t, n, {"doc1"});
                service.deleteBySource(t, n, "s.txt");
                // An empty database under the present name would hide the unclaimed file beside
                // it, so not even a read may create one.
                EXPECT_FALSE(fs::exists(dir.path() / vectorDatabaseFileName(t, n)));
            }
            EXPECT_TRUE(fs::is_regular_file(dir.path() / row.file));
            EXPECT_EQ(storedDocumentCount((dir.path() / row.file).string()).value_or(0), 1u);
        }
    }
}

// A file name is the text of whoever made the file. Control bytes below 0x20 never reach a name
// the service reads as a namespace's, but C1 controls (U+0080..U+009F in UTF-8) do: quoted in the
// log they are written as escapes, so the name can neither drive a terminal nor end its line.
TEST(UpgradeTest, AFileNameQuotedInTheLogCannotDriveATerminal) {
    TempDir dir;
    // The literal is split after \x9b because a hexadecimal escape takes in as many hexadecimal
    // digits as follow, and the "2" would become part of it. U+009B starts a terminal control
    // sequence, here the one that clears the screen, and U+0085 is a line break.
    writeDatabase(dir.path() /
                      "a\xc2\x9b"
                      "2J\xc2\x85[VectorStorage] FORGED_b_c.db",
                  {document("doc1", {1, 0}, "kept")});
    testing::internal::CaptureStderr();
    VectorStorageService service;
    const bool started = service.initialize(localConfig(dir.path()));
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started);
    // The doubled backslashes stand for escapes written out as plain text. The name appears twice
    // in the line, as the file and within the tenant, and both places must be escaped; the two
    // searches for the raw bytes cover the whole output.
    EXPECT_NE(logged.find("Left alone a\\xc2\\x9b2J\\xc2\\x85[VectorStorage] FORGED_b_c.db: its "
                          "name fits more than one tenant and namespace (tenant \"a\\xc2\\x9b2J"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find('\x9b'), std::string::npos) << logged;
    EXPECT_EQ(logged.find('\x85'), std::string::npos) << logged;
}

TEST(UpgradeTest, ADatabaseWithoutARecordIsAdoptedAtItsFirstUseAndOthersOpenNothing) {
    TempDir dir;
    VectorStorageService service;
    ASSERT_TRUE(service.initialize(localConfig(dir.path())));
    // Put there behind the service's back, after it started.
    writeDatabase(dir.path() / "default_late.db", {document("d1", {0, 0, 1}, "late")});

    struct Row {
        const char* what;
        std::function<bool()> served;
    };
    // The rows share one service and run in order, so the first one brings about the adoption and
    // the others use the namespace it left.
    const std::vector<Row> rows = {
        {"get document", [&] { return service.getDocument("default", "late", "d1").has_value(); }},
        {"sources", [&] { return service.listSources("default", "late").size() == 1; }},
        {"text search",
         [&] { return service.textSearch("default", "late", "late", 5, "").success; }},
        {"namespace", [&] { return service.getNamespace("default", "late").has_value(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_TRUE(row.served());
    }
    // Taken from the stored vector {0, 0, 1}, not from the provider's 16.
    EXPECT_EQ(service.getNamespace("default", "late")->embedding_dim, 3);
    // An add of another dimension is refused: the stored one holds.
    VectorAddRequest add;
    add.tenant_id = "default";
    add.namespace_id = "late";
    add.documents = {document("d2", {1, 0})};
    EXPECT_EQ(service.addDocuments(add).error,
              "Embedding of document 0 has 2 values; the "
              "namespace takes 3");

    // Pairs with neither record nor file: nothing opened or created.
    EXPECT_FALSE(service.getDocument("default", "ghost", "d1"));
    EXPECT_FALSE(service.deleteNamespace("default", "ghost"));
    EXPECT_EQ(service.listSources("default", "ghost"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir.path() / "default_ghost.db"));
}

TEST_F(ServiceTest, AnAddThatCreatesANamespaceTakesItsFirstEmbeddingsDimension) {
    VectorAddRequest add;
    add.tenant_id = "t1";
    add.namespace_id = "fresh";
    // The provider has 16 dimensions, but vectors given by the caller decide: the new namespace
    // takes the 2 values of the first one.
    add.documents = {document("A", {1, 0}), document("B", {0, 1})};
    const VectorAddResponse added = service_.addDocuments(add);
    ASSERT_TRUE(added.success) << added.error;
    EXPECT_EQ(service_.getNamespace("t1", "fresh")->embedding_dim, 2);
    // Later adds must match it.
    add.documents = {document("C", {1, 0, 0})};
    EXPECT_EQ(service_.addDocuments(add).error,
              "Embedding of document 0 has 3 values; the namespace takes 2");
    add.documents = {document("C", {0.5f, 0.5f})};
    EXPECT_TRUE(service_.addDocuments(add).success);

    // One add whose embeddings disagree creates nothing.
    add.namespace_id = "mixed";
    // The first vector would set the dimension to 2 and the second has 3. The whole add is checked
    // before the namespace is made, so the valid first document does not leave a namespace behind.
    add.documents = {document("A", {1, 0}), document("B", {1, 0, 0})};
    EXPECT_EQ(service_.addDocuments(add).error,
              "Embedding of document 1 has 3 values; the namespace takes 2");
    EXPECT_FALSE(service_.getNamespace("t1", "mixed"));
    EXPECT_FALSE(fs::exists(file("t1_mixed.db")));

    // Without embeddings given, the provider's dimension.
    add.namespace_id = "texts";
    add.documents = {document("", {}, "some words")};
    ASSERT_TRUE(service_.addDocuments(add).success);
    EXPECT_EQ(service_.getNamespace("t1", "texts")->embedding_dim, 16);
}

TEST(StoredCountsTest, MetricsAndNamespaceDocumentsReportWhatIsStored) {
    TempDir dir;
    // Adds n empty documents, which the service names and embeds. Its assertion returns from the
    // lambda only.
    auto addBlank = [](VectorStorageService& to, const char* tenant, const char* ns, size_t n) {
        VectorAddRequest add;
        add.tenant_id = tenant;
        add.namespace_id = ns;
        add.documents.resize(n);
        ASSERT_TRUE(to.addDocuments(add).success);
    };
    {
        VectorStorageService earlier;
        ASSERT_TRUE(earlier.initialize(localConfig(dir.path())));
        addBlank(earlier, "acme", "papers", 3);
        addBlank(earlier, "default", "default", 1);
    }
    VectorStorageService service;  // counters start again; what is stored does not
    ASSERT_TRUE(service.initialize(localConfig(dir.path())));
    addBlank(service, "acme", "papers", 2);
    // Deleting ids that do not exist succeeds and must not lower the count. The totals stay at 3 +
    // 2 = 5 for the papers and, with the one document of the other tenant, 6 for the service.
    ASSERT_TRUE(service.deleteDocuments("acme", "papers", {"missing", "also-missing"}));

    EXPECT_EQ(service.getMetrics()["total_documents"], 6);
    // Each stored document holds its embedding, whichever run stored it.
    EXPECT_EQ(service.getMetrics()["total_embeddings"], 6);
    const auto papers = service.getNamespace("acme", "papers");
    EXPECT_EQ(papers->document_count, 5);
    EXPECT_EQ(papers->total_chunks, 5);
    const auto listed = service.listNamespaces("acme");
    EXPECT_EQ(listed.at(0).document_count, 5);
    EXPECT_EQ(listed.at(0).total_chunks, 5);
}

// A backend whose close (the wait of a deletion for the namespace's operations in progress)
// holds until the test lets it go.
class HeldCloseBackend : public MemoryVectorBackend {
  public:
    HeldCloseBackend(std::promise<void>* entered, std::shared_future<void> release)
        : entered_(entered), release_(std::move(release)) {}
    void close() override {
        // A null pointer makes an ordinary backend that closes at once. With a promise, close
        // first announces that it was entered and then blocks. A promise can be set once, so a
        // second close of the same object would throw.
        if (entered_ != nullptr) {
            entered_->set_value();
            release_.wait();
        }
        MemoryVectorBackend::close();
    }
    bool keepsFiles() const override { return true; }

  private:
    // Not owned: the promise belongs to the test and must be alive when close runs.
    std::promise<void>* entered_;
    // A shared future, since each backend the factory makes holds its own copy of it.
    std::shared_future<void> release_;
};

TEST(ServiceLifecycleTest, ADeletionWaitsOnlyForItsOwnNamespace) {
    TempDir dir;
    VectorStorageService service;
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    // Just the backend of "busy" gets the promise, so closing any other namespace does not block.
    // The factory is set before initialize, so that the backends opened below come from it.
    service.setBackendFactory([&](const std::string&, const std::string& ns, int32_t) {
        return std::make_unique<HeldCloseBackend>(ns == "busy" ? &entered : nullptr, released);
    });
    ASSERT_TRUE(service.initialize(localConfig(dir.path(), 2)));
    for (const char* ns : {"busy", "other"}) {
        VectorAddRequest add;
        add.tenant_id = std::string(ns) == "busy" ? "t1" : "t2";
        add.namespace_id = ns;
        add.documents = {document("d", {1, 0})};
        ASSERT_TRUE(service.addDocuments(add).success);
    }
    auto deletion =
        std::async(std::launch::async, [&] { return service.deleteNamespace("t1", "busy"); });
    // Returns once the deletion is inside close. From here until the release below, the test knows
    // that the deletion is in progress and does not depend on timing.
    entered.get_future().wait();  // the deletion now waits for busy's operations

    // Every other namespace is served meanwhile; the one being deleted is gone already.
    auto other = std::async(std::launch::async, [&] {
        VectorSearchRequest search;
        search.tenant_id = "t2";
        search.namespace_id = "other";
        search.query_embedding = {1, 0};
        const bool searched = service.search(search).success;
        VectorNamespace created;
        created.id = "new";
        return searched && service.createNamespace("t3", created) &&
               service.listNamespaces("t2").size() == 1;
    });
    // Hang guard only: before the mend the search waits for the deletion, which waits for us.
    const bool answered = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "a search of another namespace waited for the deletion";
    VectorSearchRequest search;
    search.tenant_id = "t1";
    search.namespace_id = "busy";
    search.query_embedding = {1, 0};
    // If the other thread is stuck, the same calls would also block the test here and the release
    // would never be reached, so they are skipped and the failure is reported above.
    if (answered) {
        EXPECT_TRUE(other.get());
        EXPECT_EQ(service.search(search).error, "Namespace not found");
        VectorNamespace again;
        again.id = "busy";
        // While the deletion is still running, its id cannot be taken again, although searches
        // already report the namespace as not found.
        EXPECT_FALSE(service.createNamespace("t1", again));
    }
    // Has to come before the result of the deletion is asked for, as the deletion is waiting for
    // this value.
    release.set_value();
    EXPECT_TRUE(deletion.get());
    EXPECT_FALSE(service.getNamespace("t1", "busy"));
}

TEST(ServiceLifecycleTest, SearchIndexesStayWithinTheirMemoryBudget) {
    TempDir dir;
    VectorStorageService service;
    ASSERT_TRUE(service.initialize(localConfig(dir.path(), 64)));
    constexpr size_t kDocuments = 200;
    constexpr int kNamespaces = 6;
    for (int n = 0; n < kNamespaces; ++n) {
        VectorAddRequest add;
        add.tenant_id = "t";
        add.namespace_id = "n" + std::to_string(n);
        for (size_t i = 0; i < kDocuments; ++i) {
            std::vector<float> embedding(64, 0.0f);
            // Each vector has a single 1, at a position that goes round the 64 dimensions.
            embedding[i % 64] = 1.0f;
            add.documents.push_back(document("d" + std::to_string(i), embedding));
        }
        ASSERT_TRUE(service.addDocuments(add).success);
    }
    auto searchAll = [&] {
        for (int n = 0; n < kNamespaces; ++n) {
            VectorSearchRequest search;
            search.tenant_id = "t";
            search.namespace_id = "n" + std::to_string(n);
            search.query_embedding = std::vector<float>(64, 1.0f);
            ASSERT_TRUE(service.search(search).success);
        }
    };
    searchAll();
    // Measured with no budget set by the test, with the indexes of the six namespaces loaded; a
    // sixth of it is the size of one. The check below requires at least the raw floats, 200 x 64 x
    // 4 = 51,200 bytes.
    const size_t unbounded = service.indexMemoryBytes();
    const size_t one = unbounded / kNamespaces;
    ASSERT_GE(one, kDocuments * 64 * sizeof(float));
    // Room for two and a half indexes: the least recently used are released first.
    const size_t budget = one * 5 / 2;
    service.setIndexMemoryBudget(budget);
    searchAll();
    EXPECT_LE(service.indexMemoryBytes(), budget);
    EXPECT_GE(service.indexMemoryBytes(), 2 * one);
    EXPECT_EQ(service.openBackendCount(), 2u);
    // Released namespaces reopen with every document.
    EXPECT_EQ(service.getNamespace("t", "n0")->document_count, static_cast<int64_t>(kDocuments));
    // One namespace beyond the budget is still searched.
    service.setIndexMemoryBudget(one / 2);
    searchAll();
    EXPECT_EQ(service.openBackendCount(), 1u);
}

TEST(ServiceLifecycleTest, ConcurrentFirstSearchesLoadIndexesWithinTheBudget) {
    // Four namespaces whose indexes are 16 MiB each, a budget of one and a half of them, and
    // the first search of every namespace at once: each load takes its bytes from the budget
    // before it reads, so the process's peak grows by about the budget, not by four indexes.
    constexpr int kNamespaces = 4;
    constexpr int32_t kDimension = 512;
    // 8,192 rows of 512 four-byte floats are 16,777,216 bytes, the 16 MiB for each index.
    constexpr size_t kRows = 8192;
    TempDir dir;
    {
        // The data is written by a service that ends with this block, so the one measured below
        // starts with no index loaded and its first searches have to read them from the files.
        VectorStorageService writer;
        ASSERT_TRUE(writer.initialize(localConfig(dir.path(), kDimension)));
        for (int n = 0; n < kNamespaces; ++n) {
            VectorAddRequest add;
            add.tenant_id = "t";
            add.namespace_id = "n" + std::to_string(n);
            for (size_t i = 0; i < kRows; ++i) {
                std::vector<float> embedding(kDimension, 0.5f);
                embedding[i % kDimension] = 1.0f;
                add.documents.push_back(document("d" + std::to_string(i), std::move(embedding)));
            }
            ASSERT_TRUE(writer.addDocuments(std::move(add)).success);
        }
    }
    const size_t one = EmbeddingIndex::bytesFor(kRows, kDimension);
    const size_t budget = one * 3 / 2;
    VectorStorageService service;
    ASSERT_TRUE(service.initialize(localConfig(dir.path(), kDimension)));
    service.setIndexMemoryBudget(budget);
    // The peak is measured from here ("5" resets VmHWM to the present size).
    ASSERT_TRUE(static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"));
    // Taken after the data was built and the peak reset. What the writer used at its height would
    // otherwise hide the growth to be measured.
    const long before_kib = kq_test::peakResidentKiB(getpid());
    std::promise<void> start;
    // A common starting signal: each thread waits on its copy of the future, so the searches begin
    // together and do not follow one another as the threads are created.
    std::shared_future<void> started = start.get_future().share();
    std::vector<std::future<bool>> searches;
    for (int n = 0; n < kNamespaces; ++n) {
        searches.push_back(std::async(std::launch::async, [&service, started, n] {
            started.wait();
            VectorSearchRequest search;
            search.tenant_id = "t";
            search.namespace_id = "n" + std::to_string(n);
            search.query_embedding = std::vector<float>(kDimension, 1.0f);
            search.top_k = 3;
            const VectorSearchResponse found = service.search(search);
            // The searches must succeed with full results although the four indexes do not fit the
            // budget together; a search may wait for room but not fail for the lack of it.
            return found.success && found.results.size() == 3;
        }));
    }
    start.set_value();
    for (auto& search : searches) {
        EXPECT_TRUE(search.get());
    }
    const long grown_kib = kq_test::peakResidentKiB(getpid()) - before_kib;
    std::printf(
        "[ measure  ] %d first searches at once, indexes of %zu KiB, budget %zu KiB: "
        "peak grew by %ld KiB\n",
        kNamespaces, one / 1024, budget / 1024, grown_kib);
    EXPECT_LE(service.indexMemoryBytes(), budget);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Halfway between the budget and all four indexes: room for what the searches hold beside
    // the indexes (SQLite's page caches, the hits). Not under a sanitizer, whose allocator keeps
    // freed blocks and pads every block.
    EXPECT_LT(static_cast<size_t>(grown_kib) * 1024, budget + (kNamespaces * one - budget) / 2);
#endif
}

TEST_F(ServiceTest, IdsBeyondTheFileNameLimitAreRefused) {
    struct Row {
        std::string tenant, ns;
        bool accepted;
    };
    // The limit applies to each id on its own and to its escaped length. "_" is written as three
    // bytes, so a third of the limit is the longest run of underscores that fits. The row with
    // both ids at the limit shows that their lengths are not added together.
    const std::vector<Row> rows = {
        {"t", std::string(kMaxVectorIdFileBytes, 'n'), true},
        {"t", std::string(kMaxVectorIdFileBytes + 1, 'n'), false},
        {"t", std::string(kMaxVectorIdFileBytes / 3, '_'), true},
        {"t", std::string(kMaxVectorIdFileBytes / 3 + 1, '_'), false},
        {std::string(kMaxVectorIdFileBytes, 't'), std::string(kMaxVectorIdFileBytes, 'n'), true},
        {std::string(kMaxVectorIdFileBytes + 1, 't'), "n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.tenant.size()) + "/" + row.ns);
        VectorAddRequest add;
        add.tenant_id = row.tenant;
        add.namespace_id = row.ns;
        add.documents.resize(1);
        add.documents[0].id = "d";
        const VectorAddResponse added = service_.addDocuments(add);
        // The limit is checked before anything is written, so a refused add must leave neither the
        // document nor a namespace.
        EXPECT_EQ(added.success, row.accepted) << added.error;
        // Whatever is accepted can be read back; whatever is refused left nothing.
        EXPECT_EQ(service_.getDocument(row.tenant, row.ns, "d").has_value(), row.accepted);
        EXPECT_EQ(service_.getNamespace(row.tenant, row.ns).has_value(), row.accepted);
        VectorNamespace ns;
        // Two more bytes push an id that was just at the limit over it. The expectation also asks
        // for row.accepted, because a tenant that is too long is refused whatever the namespace is
        // called.
        ns.id = row.ns + "-2";
        EXPECT_EQ(service_.createNamespace(row.tenant, ns),
                  row.accepted && escapeVectorId(ns.id).size() <= kMaxVectorIdFileBytes);
    }
    VectorNamespace described;
    described.id = "described";
    // One byte over the limit. Removing that byte brings the description to exactly its maximum,
    // then the same is done with the name, and the final creation shows that both maximum lengths
    // are accepted.
    described.description = std::string(kMaxNamespaceDescriptionBytes + 1, 'd');
    EXPECT_EQ(namespaceRecordError(described),
              "Namespace description too long (at most 4096 bytes)");
    EXPECT_FALSE(service_.createNamespace("t", described));
    described.description.pop_back();
    described.name = std::string(kMaxNamespaceNameBytes + 1, 'n');
    EXPECT_EQ(namespaceRecordError(described), "Namespace name too long (at most 256 bytes)");
    described.name.pop_back();
    EXPECT_TRUE(service_.createNamespace("t", described));
}

// No creation (a namespace record, an add, an ingest) takes an id no request path could name
// again; a namespace an earlier build recorded under such an id is still found, listed, takes
// documents and is removed.
TEST_F(ServiceTest, NamespacesAreCreatedOnlyUnderIdsAPathCanName) {
    const std::string control =
        " id must not be \".\" or \"..\" nor hold \"/\" or control characters";
    struct Row {
        std::string tenant, ns, error;
    };
    // The zero byte is built with an explicit length, as the literal alone would be an empty
    // string. The literals with \x1f and \x7f are split because the "b" that follows would be read
    // as another digit of the escape.
    const std::vector<Row> rows = {
        {"t", "", "Namespace id must not be empty"},
        {"t", std::string(1, '\0'), "Namespace" + control},
        {"t",
         "a\x1f"
         "b",
         "Namespace" + control},
        {"t",
         "a\x7f"
         "b",
         "Namespace" + control},
        {"t", "..", "Namespace" + control},
        {"t", "a/b", "Namespace" + control},
        {"", "n", "Tenant id must not be empty"},
        {"a\nb", "n", "Tenant" + control},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(json(row.tenant).dump() + " " + json(row.ns).dump());
        VectorNamespace ns;
        ns.id = row.ns;
        // This function sees the record but not the tenant, so for the rows with a faulty tenant
        // it must find nothing wrong; the service reports those itself.
        EXPECT_EQ(namespaceRecordError(ns), row.tenant == "t" ? row.error : "");
        EXPECT_FALSE(service_.createNamespace(row.tenant, ns));
        VectorAddRequest add;
        add.tenant_id = row.tenant;
        add.namespace_id = row.ns;
        add.documents.resize(1);
        add.documents[0].id = "d";
        EXPECT_EQ(service_.addDocuments(add).error, row.error);
        EXPECT_EQ(service_.addText(row.tenant, row.ns, "words", "api", {}).error, row.error);
        EXPECT_FALSE(service_.getNamespace(row.tenant, row.ns));
    }
    for (const std::string tenant : {"t", "", "a\nb"}) {
        EXPECT_TRUE(service_.listNamespaces(tenant).empty());
    }
    // The refused creations may not have left a single database file in the folder.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        EXPECT_NE(entry.path().extension(), ".db") << entry.path();
    }

    TempDir earlier;
    std::ofstream(earlier.path() / "namespaces.json")
        << R"({"t":[{"id":"a\u0001b","embedding_dim":16},{"id":"","embedding_dim":16}]})";
    VectorStorageService service;
    ASSERT_TRUE(service.initialize(localConfig(earlier.path())));
    for (const std::string id : {"a\x01"
                                 "b",
                                 ""}) {
        SCOPED_TRACE(json(id).dump());
        VectorAddRequest add;
        add.tenant_id = "t";
        add.namespace_id = id;
        add.documents.resize(1);
        add.documents[0].id = "d";
        // The id is checked when a namespace is created, not when it is used: the record exists,
        // so the same add that was refused above for an empty id goes through here.
        const VectorAddResponse added = service.addDocuments(add);
        EXPECT_TRUE(added.success) << added.error;
        ASSERT_TRUE(service.getNamespace("t", id));
        EXPECT_EQ(service.getNamespace("t", id)->document_count, 1);
    }
    EXPECT_EQ(service.listNamespaces("t").size(), 2u);
    EXPECT_TRUE(fs::exists(earlier.path() / "t_a%01b.db"));
    EXPECT_TRUE(service.deleteNamespace("t",
                                        "a\x01"
                                        "b"));
    EXPECT_TRUE(service.deleteNamespace("t", ""));
    EXPECT_TRUE(service.listNamespaces("t").empty());
    EXPECT_FALSE(fs::exists(earlier.path() / "t_a%01b.db"));
    EXPECT_FALSE(fs::exists(earlier.path() / "t_.db"));
}

TEST_F(ServiceTest, EmbeddingsOfTheWrongDimensionOrNotFiniteAreNeverStored) {
    const float infinity = std::numeric_limits<float>::infinity();
    struct Row {
        std::vector<float> embedding;
        std::string error;
    };
    // The namespace is new: it would take the dimension of the add's first given embedding,
    // which the provider's embedding of document 0 then does not have.
    const std::vector<Row> rows = {
        {{1, 2, 3}, "Embedding of document 0 has 16 values; the namespace takes 3"},
        {std::vector<float>(17, 1.0f),
         "Embedding of document 0 has 16 values; the namespace takes 17"},
        {[&] {
             std::vector<float> v(16, 1.0f);
             v[3] = infinity;
             return v;
         }(),
         "Embedding of document 1 holds a value that is not a finite 32-bit float"},
        {[&] {
             std::vector<float> v(16, 1.0f);
             v[0] = std::nanf("");
             return v;
         }(),
         "Embedding of document 1 holds a value that is not a finite 32-bit float"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        VectorAddRequest add;
        add.tenant_id = "t";
        add.namespace_id = "dims";
        add.documents.resize(2);
        add.documents[0].id = "fine";
        add.documents[1].id = "bad";
        add.documents[1].embedding = row.embedding;
        const VectorAddResponse added = service_.addDocuments(add);
        EXPECT_FALSE(added.success);
        EXPECT_EQ(added.error, row.error);
        // The valid document is not stored either: an add is taken whole or not at all. It also
        // leaves no namespace, so the next row starts with a new one again.
        EXPECT_FALSE(service_.getDocument("t", "dims", "fine"));
        EXPECT_FALSE(service_.getNamespace("t", "dims"));
    }
    // A search vector of another dimension is the request's fault.
    VectorAddRequest add;
    add.tenant_id = "t";
    add.namespace_id = "dims";
    add.documents.resize(1);
    ASSERT_TRUE(service_.addDocuments(add).success);
    VectorSearchRequest search;
    search.tenant_id = "t";
    search.namespace_id = "dims";
    search.query_embedding = {1, 0};
    VectorSearchResponse found = service_.search(search);
    EXPECT_FALSE(found.success);
    // The fault tells an error in the request from a failure of the service itself, so a caller
    // need not read the message to know which it was.
    EXPECT_EQ(found.fault, VectorSearchResponse::Fault::kRequest);
    EXPECT_EQ(found.error, "query_embedding has 2 values; the namespace takes 16");
    EXPECT_TRUE(found.results.empty());
    // The length is right this time; otherwise the dimension error would be reported first and the
    // check for finite values would not be reached.
    search.query_embedding.assign(16, 1.0f);
    search.query_embedding[5] = infinity;
    found = service_.search(search);
    EXPECT_EQ(found.fault, VectorSearchResponse::Fault::kRequest);
    EXPECT_EQ(found.error, "query_embedding holds a value that is not a finite 32-bit float");
}

TEST_F(ServiceTest, LoadConfigReadsTheFileBackOrKeepsTheConfiguration) {
    VectorStorageConfig stored = localConfig(dir_.path());
    stored.chunk_size = 321;
    // The stream is a temporary that is closed at the end of the statement, so the text is in the
    // file before loadConfig reads it.
    std::ofstream(file("vector_config.json")) << stored.toJson().dump();
    service_.loadConfig();
    EXPECT_EQ(service_.getConfig().chunk_size, 321);
    // Valid JSON, but with a string where a boolean belongs. Reading it must fail as a whole, be
    // logged and leave the settings loaded before, with chunk_size still 321.
    std::ofstream(file("vector_config.json")) << R"({"enabled": "yes"})";
    testing::internal::CaptureStderr();
    service_.loadConfig();
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("[VectorStorage] Failed to load config: "),
        std::string::npos);
    EXPECT_EQ(service_.getConfig().chunk_size, 321);
}

TEST_F(ServiceTest, NoGeneratedEmbeddingsStoresDocumentsAsTheyCame) {
    VectorAddRequest add;
    add.tenant_id = "t";
    add.namespace_id = "raw";
    // The document has no embedding of its own and none may be made for it: it is stored with an
    // empty one, and the average embedding time stays at 0 because the provider was not used.
    add.generate_embeddings = false;
    add.documents.resize(1);
    add.documents[0].id = "plain";
    ASSERT_TRUE(service_.addDocuments(add).success);
    EXPECT_TRUE(service_.getDocument("t", "raw", "plain")->embedding.empty());
    EXPECT_EQ(service_.getMetrics()["avg_embedding_time_ms"], 0);
}

TEST(ServiceLifecycleTest, FilesAndConfigurationChanges) {
    TempDir dir;
    {
        VectorStorageService service;
        ASSERT_TRUE(service.initialize(localConfig(dir.path())));
        VectorStorageConfig other = localConfig(dir.path() / "elsewhere");
        EXPECT_TRUE(service.initialize(other));  // already running: nothing changes
        EXPECT_EQ(service.getConfig().storage_path, dir.path().string());
        service.shutdown();
        // No namespace was ever recorded, so the file holds an empty JSON value, written as
        // "null".
        EXPECT_EQ(readFile(dir.path() / "namespaces.json"), "null");
    }
    const json stored = json::parse(readFile(dir.path() / "vector_config.json"));
    EXPECT_EQ(stored, localConfig(dir.path()).toJson());

    // A namespace file that is not JSON is logged and leaves no namespace.
    std::ofstream(dir.path() / "namespaces.json") << "not json";
    VectorStorageService service;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(service.initialize(localConfig(dir.path())));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[VectorStorage] Failed to load namespace meta: "),
              std::string::npos);

    // Chunk settings alone keep the provider; a new embedding setting replaces it.
    VectorStorageConfig changed = localConfig(dir.path());
    changed.chunk_size = 77;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(service.updateConfig(changed));
    // An empty log shows that the provider was left alone: replacing it writes a line, as the
    // change of dimension further down does.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(json::parse(readFile(dir.path() / "vector_config.json"))["chunk_size"], 77);
    changed.embedding.dimension = 4;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(service.updateConfig(changed));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[VectorStorage] Embedding provider reconfigured: "),
              std::string::npos);
    EXPECT_EQ(service.generateEmbedding("x").size(), 4u);

    // Refused updates change nothing.
    VectorStorageConfig bad = changed;
    bad.embedding.dimension = 0;
    EXPECT_FALSE(service.updateConfig(bad));
    // An ordinary file where a folder is needed: nothing can be created below it, so the update to
    // that storage path has to fail.
    std::ofstream(dir.path() / "a-file") << "x";
    bad = changed;
    bad.storage_path = (dir.path() / "a-file" / "below").string();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(service.updateConfig(bad));
    // Ends the capture. The text is dropped, as the failure is expected and its wording is not
    // checked here.
    testing::internal::GetCapturedStderr();
    // Compared as a whole after both refusals, so a setting that had been applied before the
    // failure was noticed would show.
    EXPECT_EQ(service.getConfig().toJson(), changed.toJson());

    // A new storage path is created and used for new files.
    changed.storage_path = (dir.path() / "new" / "place").string();
    EXPECT_TRUE(service.updateConfig(changed));
    EXPECT_TRUE(fs::exists(dir.path() / "new" / "place" / "vector_config.json"));
}

TEST(ServiceLifecycleTest, ANewStoragePathServesItsOwnNamespaces) {
    TempDir dir;
    const fs::path first = dir.path() / "first";
    const fs::path second = dir.path() / "second";
    VectorStorageService service;
    ASSERT_TRUE(service.initialize(localConfig(first)));
    VectorNamespace ns;
    ns.id = "one";
    ASSERT_TRUE(service.createNamespace("t", ns));
    // Changing the path of the running service switches its records as well: the namespace "one"
    // stays behind in the first folder and is not carried over to the second.
    ASSERT_TRUE(service.updateConfig(localConfig(second)));
    EXPECT_TRUE(service.listNamespaces("t").empty());
    ns.id = "two";
    ASSERT_TRUE(service.createNamespace("t", ns));
    // Each folder keeps its own records; going back finds the first one's again.
    EXPECT_EQ(json::parse(readFile(first / "namespaces.json"))["t"].size(), 1u);
    EXPECT_EQ(json::parse(readFile(second / "namespaces.json"))["t"][0]["id"], "two");
    ASSERT_TRUE(service.updateConfig(localConfig(first)));
    ASSERT_EQ(service.listNamespaces("t").size(), 1u);
    EXPECT_EQ(service.listNamespaces("t")[0].id, "one");
}

TEST(ServiceLifecycleTest, OpenBackendsStayBoundedAndDeletedOnesAreNeverReused) {
    TempDir dir;
    VectorStorageService service;
    ASSERT_TRUE(service.initialize(localConfig(dir.path())));
    // Eight more than may be open at once, so that opening them in turn is bound to close some.
    const size_t namespaces = kMaxOpenVectorBackends + 8;
    for (size_t i = 0; i < namespaces; ++i) {
        VectorNamespace ns;
        ns.id = "n" + std::to_string(i);
        ASSERT_TRUE(service.createNamespace("t", ns));
        // The list is empty, but asking for it makes the service use the namespace, which puts the
        // limit on open backends to the test at each step.
        EXPECT_EQ(service.listSources("t", ns.id), std::vector<std::string>{});
        EXPECT_LE(service.openBackendCount(), kMaxOpenVectorBackends);
    }
    // A namespace closed out of the cache reopens with its documents.
    VectorAddRequest first;
    first.tenant_id = "t";
    first.namespace_id = "n0";
    first.documents.resize(1);
    first.documents[0].id = "d";
    ASSERT_TRUE(service.addDocuments(first).success);
    // Uses the other namespaces, which are more than may be open together, so that n0 is pushed
    // out and the document below has to be read from its file again.
    for (size_t i = 1; i < namespaces; ++i) {
        service.listSources("t", "n" + std::to_string(i));
    }
    EXPECT_TRUE(service.getDocument("t", "n0", "d"));
    EXPECT_LE(service.openBackendCount(), kMaxOpenVectorBackends);

    // Deletion racing with searches and adds: afterwards the namespace works from a fresh file.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            VectorSearchRequest search;
            search.tenant_id = "t";
            search.namespace_id = "n0";
            search.query = "words";
            while (!stop) {
                // The result is ignored: whether the namespace exists at that moment depends on
                // the race. What counts is that the calls do not crash or leave a stale backend
                // for the add after the loop.
                service.search(search);
            }
        });
    }
    for (int round = 0; round < 10; ++round) {
        VectorAddRequest add;
        add.tenant_id = "t";
        add.namespace_id = "n0";
        add.documents.resize(1);
        add.documents[0].content = "words";
        service.addDocuments(add);
        service.deleteNamespace("t", "n0");
    }
    stop = true;
    // Joined before stderr is captured below, so that no message of the racing threads ends up in
    // the text examined.
    for (auto& thread : threads) {
        thread.join();
    }
    testing::internal::CaptureStderr();
    VectorAddRequest add;
    add.tenant_id = "t";
    add.namespace_id = "n0";
    add.documents.resize(1);
    add.documents[0].id = "after";
    EXPECT_TRUE(service.addDocuments(add).success);
    EXPECT_TRUE(service.getDocument("t", "n0", "after"));
    // SQLite reports a write through a connection whose database file was removed as an attempt to
    // write a readonly database. The word in the log would mean that a backend from before the
    // deletion was used again.
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("readonly"), std::string::npos);
}

TEST(ServiceLifecycleTest, InitializeFailsCleanly) {
    TempDir dir;
    // An ordinary file used as the parent folder, which makes the creation of the storage path
    // fail.
    std::ofstream(dir.path() / "file") << "x";
    VectorStorageService blocked;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(blocked.initialize(localConfig(dir.path() / "file" / "sub")));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[VectorStorage] Failed to create storage path: "),
              std::string::npos);
    // A stored dimension today's check refuses stops nothing: the default serves in its place
    // and the value is reported.
    VectorStorageService refused_dimension;
    ASSERT_TRUE(refused_dimension.initialize(localConfig(dir.path(), 0)));
    EXPECT_TRUE(refused_dimension.isRunning());
    // A dimension of 0 would be refused as a change, but here the service runs and the
    // configuration lists that one setting as refused.
    EXPECT_EQ(refusedVectorSettings(refused_dimension.getConfig()).size(), 1u);
    refused_dimension.shutdown();
}

TEST(ServiceLifecycleTest, BackendsStayAliveWhileInUseAcrossDeletion) {
    TempDir dir;
    VectorStorageConfig config = localConfig(dir.path());
    // With the in-memory backend the data lives in the object itself, so destroying it during an
    // operation of another thread would be a use of freed memory, not just a lost file.
    config.backend = kMemoryVectorBackend;
    VectorStorageService service;
    ASSERT_TRUE(service.initialize(config));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            VectorAddRequest add;
            add.tenant_id = "t";
            add.namespace_id = "n";
            add.documents.resize(1);
            add.documents[0].content = "words here";
            while (!stop) {
                // The outcome is not checked, since a deletion may come at any point. The test
                // passes if the threads run to their end; memory errors show as a crash or in a
                // run under a sanitizer.
                service.addDocuments(add);
                VectorSearchRequest search;
                search.tenant_id = "t";
                search.namespace_id = "n";
                search.query = "words";
                service.search(search);
            }
        });
    }
    // Deletes over and over while four threads add and search; each later add creates the
    // namespace again with a new backend. A deletion that finds nothing returns false, which is
    // expected here.
    for (int i = 0; i < 50; ++i) {
        service.deleteNamespace("t", "n");
    }
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // The in-memory backend keeps no file, so even after this many creations none may be found
    // under the namespace's name.
    EXPECT_FALSE(fs::exists(dir.path() / "t_n.db"));
}

}  // namespace
}  // namespace korvax::data
