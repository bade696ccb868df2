// The vector storage service in-process: chunking, ids, namespaces and their file, documents,
// searches, counters, configuration changes and hostile ids.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "../datasources/temp_dir.h"
#include "vector/vector_file_names.h"
#include "vector/vector_storage.h"

namespace korvax::data {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using korvax::data::test::TempDir;

std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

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
    const std::string hello = "Hello world. How are you? Fine!";
    const std::string text25 = "abcdefghijklmnopqrstuvwxy";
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
        {false, 10, 20, text25, {"abcdefghij"}},
        {false, 10, 10, text25, {"abcdefghij"}},  // a step of 0 never loops
        {false, -1, 0, text25, {text25}},
    };
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text + " size " + std::to_string(row.size) + " overlap " +
                     std::to_string(row.overlap));
        VectorStorageService service;
        VectorStorageConfig config = localConfig(dir.path());
        config.semantic_chunking = row.semantic;
        config.chunk_size = row.size;
        config.chunk_overlap = row.overlap;
        ASSERT_TRUE(service.updateConfig(config));
        EXPECT_EQ(service.chunkText(row.text), row.expected);
    }
}

TEST(DocIdTest, TwentyCharactersOfHexAndDistinct) {
    const std::regex shape("doc-[0-9a-f]{16}");
    std::set<std::string> ids;
    std::vector<std::thread> threads;
    std::mutex ids_mutex;  // guards ids
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                const std::string id = VectorStorageService::generateDocId();
                EXPECT_TRUE(std::regex_match(id, shape)) << id;
                std::lock_guard<std::mutex> lock(ids_mutex);
                ids.insert(id);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(ids.size(), 400u);
}

TEST(VectorFileNamesTest, HostileIdsStayInsideAndNeverShareAFile) {
    struct Row {
        std::string tenant, ns, expected;
    };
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
    EXPECT_NE(VectorStorageService::getBackendKey("a/b", "c"),
              VectorStorageService::getBackendKey("a", "b/c"));
}

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(service_.initialize(localConfig(dir_.path()))); }
    fs::path file(const std::string& name) { return dir_.path() / name; }
    json namespacesFile() { return json::parse(readFile(file("namespaces.json"))); }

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
    EXPECT_FALSE(service_.createNamespace("acme", ns));
    EXPECT_TRUE(service_.createNamespace("other", ns));
    ns.id = "wide";
    ns.embedding_dim = 99;
    ASSERT_TRUE(service_.createNamespace("acme", ns));

    const auto stored = service_.getNamespace("acme", "docs");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->tenant_id, "acme");
    EXPECT_EQ(stored->embedding_dim, 16);  // the provider's dimension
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
    add.documents.resize(2);
    ASSERT_TRUE(service_.addDocuments(add).success);
    EXPECT_EQ(service_.listNamespaces("acme")[0].document_count, 2);

    EXPECT_TRUE(service_.deleteNamespace("acme", "docs"));
    EXPECT_FALSE(fs::exists(file("acme_docs.db")));
    EXPECT_FALSE(service_.deleteNamespace("acme", "docs"));
    EXPECT_TRUE(service_.deleteNamespace("acme", "wide"));
    EXPECT_EQ(namespacesFile()["acme"], json::array());
    EXPECT_FALSE(service_.getDocument("acme", "docs", "x").has_value());
}

TEST_F(ServiceTest, DocumentsAreEmbeddedNamedAndCounted) {
    VectorAddRequest empty;
    empty.tenant_id = "t";
    empty.namespace_id = "n";
    EXPECT_TRUE(service_.addDocuments(empty).success);
    EXPECT_FALSE(fs::exists(file("t_n.db")));

    VectorAddRequest add;
    add.tenant_id = "t";
    add.namespace_id = "n";
    VectorDocument given;
    given.id = "given";
    given.content = "apples and pears";
    given.namespace_id = "elsewhere";
    given.created_at = 42;
    given.embedding = {1, 2, 3};
    VectorDocument fresh;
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
    EXPECT_EQ(stored_given->embedding, (std::vector<float>{1, 2, 3}));
    const auto stored_fresh = service_.getDocument("t", "n", added.ids[1]);
    EXPECT_EQ(stored_fresh->embedding, service_.generateEmbedding("apples"));

    VectorSearchRequest search;
    search.tenant_id = "t";
    search.namespace_id = "n";
    search.query = "APPLES";
    search.include_content = false;
    const VectorSearchResponse found = service_.search(search);
    ASSERT_TRUE(found.success);
    ASSERT_EQ(found.results.size(), 2u);  // the given vector has another length: score 0
    EXPECT_EQ(found.results[0].document.id, added.ids[1]);
    EXPECT_FLOAT_EQ(found.results[0].score, 1.0f);
    EXPECT_TRUE(found.results[0].document.content.empty());
    EXPECT_TRUE(found.results[0].document.embedding.empty());
    EXPECT_EQ(found.total_searched, 2);

    VectorSearchRequest nothing;
    EXPECT_EQ(service_.search(nothing).error, "No query embedding provided");
    EXPECT_TRUE(service_.deleteDocuments("t", "n", {"given", "missing"}));
    json metrics = service_.getMetrics();
    EXPECT_EQ(metrics["total_adds"], 2);
    EXPECT_EQ(metrics["total_deletes"], 2);
    EXPECT_EQ(metrics["total_documents"], 0);
    EXPECT_EQ(metrics["total_searches"], 1);
    EXPECT_EQ(metrics["embedding_provider"], "local");
    EXPECT_EQ(metrics["embedding_dimension"], 16);

    service_.shutdown();
    metrics = service_.getMetrics();
    EXPECT_EQ(metrics["embedding_provider"], "none");
    EXPECT_EQ(metrics["embedding_dimension"], 0);
    const json health = service_.getHealth();
    EXPECT_EQ(health["status"], "stopped");
    EXPECT_FALSE(health.contains("embedding_available"));
}

TEST_F(ServiceTest, PairsWithoutARecordGetABackendButNoListing) {
    VectorAddRequest add;
    add.tenant_id = "t";
    add.namespace_id = "unlisted";
    add.documents.resize(1);
    ASSERT_TRUE(service_.addDocuments(add).success);
    EXPECT_TRUE(fs::exists(file("t_unlisted.db")));
    EXPECT_FALSE(fs::exists(file("namespaces.json")));
    EXPECT_TRUE(service_.listNamespaces("t").empty());
    // No record to remove, yet the documents and the file go.
    EXPECT_FALSE(service_.deleteNamespace("t", "unlisted"));
    EXPECT_FALSE(fs::exists(file("t_unlisted.db")));
    EXPECT_EQ(namespacesFile(), json(nullptr));  // rewritten, still without a tenant
    EXPECT_EQ(service_.listSources("t", "unlisted"), std::vector<std::string>{});
}

TEST_F(ServiceTest, LoadConfigReadsTheFileBackOrKeepsTheConfiguration) {
    VectorStorageConfig stored = localConfig(dir_.path());
    stored.chunk_size = 321;
    std::ofstream(file("vector_config.json")) << stored.toJson().dump();
    service_.loadConfig();
    EXPECT_EQ(service_.getConfig().chunk_size, 321);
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
    std::ofstream(dir.path() / "a-file") << "x";
    bad = changed;
    bad.storage_path = (dir.path() / "a-file" / "below").string();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(service.updateConfig(bad));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(service.getConfig().toJson(), changed.toJson());

    // A new storage path is created and used for new files.
    changed.storage_path = (dir.path() / "new" / "place").string();
    EXPECT_TRUE(service.updateConfig(changed));
    EXPECT_TRUE(fs::exists(dir.path() / "new" / "place" / "vector_config.json"));
}

TEST(ServiceLifecycleTest, InitializeFailsCleanly) {
    TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    VectorStorageService blocked;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(blocked.initialize(localConfig(dir.path() / "file" / "sub")));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[VectorStorage] Failed to create storage path: "),
              std::string::npos);
    VectorStorageService no_provider;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(no_provider.initialize(localConfig(dir.path(), 0)));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[VectorStorage] Failed to create embedding provider"),
              std::string::npos);
    EXPECT_FALSE(no_provider.isRunning());
}

TEST(ServiceLifecycleTest, BackendsStayAliveWhileInUseAcrossDeletion) {
    TempDir dir;
    VectorStorageConfig config = localConfig(dir.path());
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
                service.addDocuments(add);
                VectorSearchRequest search;
                search.tenant_id = "t";
                search.namespace_id = "n";
                search.query = "words";
                service.search(search);
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        service.deleteNamespace("t", "n");
    }
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "t_n.db"));
}

}  // namespace
}  // namespace korvax::data
