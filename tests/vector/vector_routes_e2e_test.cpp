// The vector routes against the started daemon, with a temporary vector path and the stand-in
// embedding server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "kq_test/daemon_folders.h"
#include "kq_test/daemon_process.h"
#include "kq_test/invisible_characters.h"
#include "kq_test/stub_embedder.h"

namespace kq_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kDimension = 8;
// Health requests a test makes at most while the background probe's answer is on its way (each
// a round trip, so this ceiling is generous for a probe of the local stand-in).
constexpr int kStateChecks = 100000;
constexpr const char* kNotEnabled =
    "Vector storage service not enabled. Enable it via /api/v1/vector/config or dashboard.";

// A JSON text of `depth` nested arrays.
std::string nestedArrays(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

json bodyOf(const HttpResponse& response) {
    return json::parse(response.body, nullptr, false);
}

// The value at a JSON pointer, null where there is none.
json member(const json& document, const std::string& pointer) {
    const json::json_pointer at(pointer);
    return document.contains(at) ? document.at(at) : json();
}

class VectorRoutesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(embedder_.start(kDimension)) << embedder_.error(); }

    // The daemon from a configuration file: loopback, its own folders, the vector path under
    // its root and the stand-in embedding server; `extra` keys win.
    void startDaemon(const json& extra = json::object()) {
        if (!daemon_) {
            daemon_ = std::make_unique<DaemonProcess>();
            vector_dir_ = daemon_->rootDir() + "/vectors";
        }
        json config = kq_test::daemonFolders(*daemon_);
        config.update({{"bind_address", "127.0.0.1"},
                       {"port", daemon_->port()},
                       {"storage_enabled", false},
                       {"data_dir", daemon_->dataDir()},
                       {"vector_path", vector_dir_},
                       {"embedding_url", embedder_.url()},
                       {"embedding_dimension", kDimension}});
        config.update(extra);
        const std::string path = daemon_->rootDir() + "/config.json";
        std::ofstream(path) << config.dump();
        daemon_->setExactArgs({"--config", path});
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }

    HttpResponse call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
        return httpRequest(daemon_->port(), method, path, body);
    }
    HttpResponse callJson(const std::string& method, const std::string& path, const json& body) {
        return call(method, path, body.dump());
    }

    // Switches vector storage on over HTTP on the daemon's vector path and the stand-in.
    // With the embedding server at a URL holding `password` answering `reply`, embed and ingest
    // fail with an error that quotes `shown`.
    void expectEmbeddingErrorsQuote(const std::string& password, const StubReply& reply,
                                    const std::string& shown) {
        ASSERT_TRUE(embedder_.script("/api/embeddings", {reply}));
        const std::string address = embedder_.url().substr(std::string("http://").size());
        enable({{"embedding",
                 {{"url", "http://u:" + password + "@" + address}, {"dimension", kDimension}}}});
        for (const char* path : {"/api/v1/vector/embed", "/api/v1/vector/ingest"}) {
            SCOPED_TRACE(path);
            const HttpResponse answer =
                call("POST", path, R"({"namespace_id":"n","text":"some words"})");
            EXPECT_GE(answer.status, 400) << answer.body;
            const std::string error = bodyOf(answer).value("error", "");
            EXPECT_NE(error.find(shown), std::string::npos) << error;
        }
    }

    void enable(json settings = json::object()) {
        json body{{"enabled", true},
                  {"storage_path", vector_dir_},
                  {"embedding", {{"url", embedder_.url()}, {"dimension", kDimension}}}};
        body.update(settings);
        const HttpResponse reply = callJson("PUT", "/api/v1/vector/config", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    void expectError(const HttpResponse& reply, int status, const std::string& message) {
        EXPECT_EQ(reply.status, status) << reply.body;
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.body, (json{{"error", message}}.dump()));
    }

    StubEmbedder embedder_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::string vector_dir_;
};

TEST_F(VectorRoutesTest, WithoutServiceOnlyTheConfigurationAnswers) {
    startDaemon();
    for (const std::string path : {"/api/v1/vector/health", "/api/v1/vector/namespaces/t",
                                   "/api/v1/vector/config?x=1", "/api/v1/vector/nowhere"}) {
        SCOPED_TRACE(path);
        expectError(call("GET", path), 503, kNotEnabled);
    }
    const HttpResponse shown = call("GET", "/api/v1/vector/config");
    ASSERT_EQ(shown.status, 200);
    const json config = bodyOf(shown);
    EXPECT_EQ(config["enabled"], false);
    EXPECT_EQ(config["storage_path"], vector_dir_);
    EXPECT_EQ(config["embedding"]["url"], embedder_.url());
    EXPECT_EQ(config["embedding"]["dimension"], kDimension);
    EXPECT_EQ(call("PUT", "/api/v1/vector/config", "{}").body, R"({"status":"unchanged"})");
    expectError(call("POST", "/api/v1/vector/config", "{}"), 405, "Method not allowed");
    EXPECT_EQ(call("PUT", "/api/v1/vector/config", "not json").status, 400);
    EXPECT_FALSE(fs::exists(vector_dir_));
}

TEST_F(VectorRoutesTest, SwitchesOnReconfiguresAndOffAtRunTime) {
    startDaemon();
    // An empty storage path means the daemon's vector path.
    HttpResponse reply =
        callJson("PUT", "/api/v1/vector/config",
                 json{{"enabled", true},
                      {"storage_path", ""},
                      {"embedding", {{"url", embedder_.url()}, {"dimension", 8}}}});
    EXPECT_EQ(reply.body, R"({"message":"Vector storage service started","status":"enabled"})");
    EXPECT_EQ(json::parse(readFile(vector_dir_ + "/vector_config.json"))["storage_path"],
              vector_dir_);
    // The embedding server's availability comes from a probe in the background.
    embedder_.waitForRequests("/api/tags", 1);
    json health = bodyOf(call("GET", "/api/v1/vector/health"));
    for (int tries = 0; tries < kStateChecks && health["embedding_available"] != true; ++tries) {
        health = bodyOf(call("GET", "/api/v1/vector/health"));
    }
    EXPECT_EQ(health, json::parse(R"({"backend":0,"embedding_available":true,
        "embedding_provider":"ollama","enabled":true,"status":"healthy"})"));

    enable({{"chunk_size", 20}, {"chunk_overlap", 0}});
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config"))["chunk_size"], 20);
    // A storage directory that cannot be made refuses the change, naming the member.
    std::ofstream(vector_dir_ + "/plain-file") << "x";
    const std::string below_file =
        "storage_path must name a directory: " + vector_dir_ + "/plain-file is not one";
    expectError(callJson("PUT", "/api/v1/vector/config",
                         json{{"enabled", true}, {"storage_path", vector_dir_ + "/plain-file/x"}}),
                400, below_file);

    reply = call("PUT", "/api/v1/vector/config", R"({"enabled": false})");
    EXPECT_EQ(reply.body, R"({"message":"Vector storage service stopped","status":"disabled"})");
    const json kept = json::parse(readFile(vector_dir_ + "/vector_config.json"));
    EXPECT_EQ(kept["enabled"], false);
    EXPECT_EQ(kept["chunk_size"], 20);
    expectError(call("GET", "/api/v1/vector/metrics"), 503, kNotEnabled);

    // A start refused leaves the daemon without a service.
    expectError(callJson("PUT", "/api/v1/vector/config",
                         json{{"enabled", true}, {"storage_path", vector_dir_ + "/plain-file/x"}}),
                400, below_file);
    expectError(call("GET", "/api/v1/vector/health"), 503, kNotEnabled);
}

TEST_F(VectorRoutesTest, RouteTableAnswersWrongPathsAndMethods) {
    startDaemon();
    enable();
    struct Row {
        std::string method, path;
        int status;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"GET", "/api/v1/vector/namespaces", 404, "Vector endpoint not found"},
        {"GET", "/api/v1/vector/health?x=1", 404, "Vector endpoint not found"},
        {"GET", "/api/v1/vectorize", 404, "Vector endpoint not found"},
        {"GET", "/api/v1/vector/config?x=1", 404, "Vector endpoint not found"},
        {"PATCH", "/api/v1/vector/nowhere", 404, "Vector endpoint not found"},
        {"POST", "/api/v1/vector/health", 405, "Method not allowed"},
        {"PUT", "/api/v1/vector/metrics", 405, "Method not allowed"},
        {"POST", "/api/v1/vector/namespaces/t/ns", 405, "Method not allowed"},
        {"DELETE", "/api/v1/vector/namespaces/t", 405, "Method not allowed"},
        {"GET", "/api/v1/vector/documents/t/ns", 405, "Method not allowed"},
        {"DELETE", "/api/v1/vector/documents/t/ns/", 405, "Method not allowed"},
        {"POST", "/api/v1/vector/documents/t/ns/id", 405, "Method not allowed"},
        {"GET", "/api/v1/vector/search", 405, "Method not allowed"},
        {"PATCH", "/api/v1/vector/sources/t/ns", 405, "Method not allowed"},
        {"GET", "/api/v1/vector/ingest", 405, "Method not allowed"},
        {"GET", "/api/v1/vector/namespaces/t/missing", 404, "Namespace not found"},
        {"DELETE", "/api/v1/vector/namespaces/t/missing", 404, "Namespace not found"},
        {"GET", "/api/v1/vector/documents/t/ns/missing", 404, "Document not found"},
        // Refused before the route: no path that is not UTF-8 (overlong forms included) names
        // anything.
        {"GET", "/api/v1/vector/namespaces/\xFF", 400, "Path segment is not valid UTF-8"},
        {"GET", "/api/v1/vector/sources/t/\xC0\xAF", 400, "Path segment is not valid UTF-8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method + " " + row.path);
        expectError(call(row.method, row.path), row.status, row.error);
    }
    EXPECT_EQ(call("GET", "/api/v1/vector/namespaces/").body, "[]");
}

TEST_F(VectorRoutesTest, DocumentsWithGivenEmbeddingsRankBySimilarity) {
    startDaemon();
    enable();
    HttpResponse reply =
        call("POST", "/api/v1/vector/namespaces/acme",
             R"({"id": "docs", "tenant_id": "other", "name": "Docs", "embedding_dim": 3})");
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, R"({"id":"docs","status":"created"})");
    expectError(call("POST", "/api/v1/vector/namespaces/acme", R"({"id": "docs"})"), 400,
                "Failed to create namespace");
    json ns = bodyOf(call("GET", "/api/v1/vector/namespaces/acme/docs"));
    EXPECT_EQ(ns["tenant_id"], "acme");
    EXPECT_EQ(ns["embedding_dim"], 3);

    const json documents = json::parse(R"({"tenant_id": "other", "documents": [
        {"id": "a", "content": "first", "embedding": [1, 0, 0], "metadata": {"lang": "de"}},
        {"id": "b", "content": "second", "embedding": [0.8, 0.6, 0], "metadata": {"lang": "en"}},
        {"id": "c", "content": "third", "embedding": [0, 0, 1], "metadata": {"lang": "de", "n": 3}}
    ]})");
    reply = callJson("POST", "/api/v1/vector/documents/acme/docs", documents);
    ASSERT_EQ(reply.status, 201) << reply.body;
    json added = bodyOf(reply);
    EXPECT_EQ(added["ids"], json::array({"a", "b", "c"}));
    EXPECT_EQ(added["added_count"], 3);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/namespaces/acme"))[0]["document_count"], 3);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/namespaces/acme/docs"))["document_count"], 3);

    struct Row {
        json request;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {{{"query_embedding", {1, 0, 0}}}, {"a", "b", "c"}},
        {{{"query_embedding", {1, 0, 0}}, {"top_k", 2}}, {"a", "b"}},
        {{{"query_embedding", {1, 0, 0}}, {"min_score", 0.5}}, {"a", "b"}},
        {{{"query_embedding", {1, 0, 0}}, {"filter", {{"lang", "de"}}}}, {"a", "c"}},
        {{{"query_embedding", {1, 0, 0}}, {"filter", {{"n", "3"}}}}, {"c"}},
        {{{"query_embedding", {0, 1, 0}}, {"min_score", 0.1}}, {"b"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request.dump());
        json request = row.request;
        request["tenant_id"] = "acme";
        request["namespace_id"] = "docs";
        reply = callJson("POST", "/api/v1/vector/search", request);
        ASSERT_EQ(reply.status, 200);
        const json found = bodyOf(reply);
        EXPECT_TRUE(found["success"].get<bool>());
        EXPECT_EQ(found["total_searched"], 3);
        std::vector<std::string> ids;
        for (const auto& hit : found["results"]) {
            ids.push_back(hit["id"]);
        }
        EXPECT_EQ(ids, row.expected);
    }
    reply =
        call("POST", "/api/v1/vector/search",
             R"({"tenant_id":"acme","namespace_id":"docs","query_embedding":[1,0,0],"top_k":2})");
    EXPECT_NE(reply.body.find(R"("score":0.800000011920929)"), std::string::npos) << reply.body;
    EXPECT_EQ(bodyOf(reply)["results"][0]["score"], 1.0);
    reply = call("POST", "/api/v1/vector/search", R"({"tenant_id":"acme","namespace_id":"docs"})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(bodyOf(reply)["error"], "No query embedding provided");

    json doc = bodyOf(call("GET", "/api/v1/vector/documents/acme/docs/c"));
    EXPECT_EQ(doc["metadata"], json::parse(R"({"lang":"de","n":"3"})"));
    EXPECT_EQ(doc["embedding_dim"], 3);
    EXPECT_EQ(doc["namespace_id"], "docs");
    EXPECT_EQ(call("DELETE", "/api/v1/vector/documents/acme/docs/c").body,
              R"({"status":"deleted"})");
    expectError(call("GET", "/api/v1/vector/documents/acme/docs/c"), 404, "Document not found");
    EXPECT_EQ(call("DELETE", "/api/v1/vector/namespaces/acme/docs").body,
              R"({"status":"deleted"})");
    EXPECT_FALSE(fs::exists(vector_dir_ + "/acme_docs.db"));
}

// Documents of very large or very small values score as their direction says: parallel to the
// query, 1.0, and in its results.
TEST_F(VectorRoutesTest, VeryLargeAndVerySmallEmbeddingsKeepTheirDirection) {
    startDaemon();
    enable();
    ASSERT_EQ(call("POST", "/api/v1/vector/namespaces/acme", R"({"id":"wide","embedding_dim":16})")
                  .status,
              201);
    const json documents = {
        {"documents",
         {{{"id", "huge"}, {"content", "h"}, {"embedding", std::vector<float>(16, 3e38f)}},
          {{"id", "tiny"}, {"content", "t"}, {"embedding", std::vector<float>(16, 1e-30f)}},
          {{"id", "opposite"}, {"content", "o"}, {"embedding", std::vector<float>(16, -1.0f)}}}}};
    ASSERT_EQ(callJson("POST", "/api/v1/vector/documents/acme/wide", documents).status, 201);
    const json found = bodyOf(callJson("POST", "/api/v1/vector/search",
                                       {{"tenant_id", "acme"},
                                        {"namespace_id", "wide"},
                                        {"query_embedding", std::vector<float>(16, 1.0f)},
                                        {"min_score", 0.5}}));
    ASSERT_EQ(found["results"].size(), 2u) << found.dump();
    std::set<std::string> ids;
    for (const json& hit : found["results"]) {
        ids.insert(hit["id"].get<std::string>());
        EXPECT_NEAR(hit["score"].get<double>(), 1.0, 1e-6) << hit.dump();
    }
    EXPECT_EQ(ids, (std::set<std::string>{"huge", "tiny"}));
}

TEST_F(VectorRoutesTest, IngestChunksEmbedsAndStores) {
    startDaemon();
    struct Row {
        std::string text;
        json settings;
        std::vector<std::string> chunks;
    };
    const std::string hello = "Hello world. How are you? Fine!";
    const std::vector<Row> rows = {
        {hello, json::object(), {hello}},
        {hello,
         {{"chunk_size", 20}, {"chunk_overlap", 0}},
         {"Hello world.", " How are you? Fine!"}},
        {hello,
         {{"chunk_size", 20}, {"chunk_overlap", 5}},
         {"Hello world.", "orld. How are you?", " you? Fine!"}},
        {"abcdefghijklmnopqrstuvwxy",
         {{"semantic_chunking", false}, {"chunk_size", 10}, {"chunk_overlap", 3}},
         {"abcdefghij", "hijklmnopq", "opqrstuvwx", "vwxy"}},
    };
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.settings.dump());
        enable(row.settings);  // starts the service, then reconfigures it
        const std::string ns = "round" + std::to_string(round++);
        const HttpResponse reply =
            callJson("POST", "/api/v1/vector/ingest",
                     json{{"namespace_id", ns}, {"text", row.text}, {"metadata", {{"page", 3}}}});
        ASSERT_EQ(reply.status, 201) << reply.body;
        const json added = bodyOf(reply);
        ASSERT_EQ(added["ids"].size(), row.chunks.size());
        for (size_t i = 0; i < row.chunks.size(); ++i) {
            const json doc = bodyOf(call("GET", "/api/v1/vector/documents/default/" + ns + "/" +
                                                    added["ids"][i].get<std::string>()));
            EXPECT_EQ(doc["content"], row.chunks[i]);
            EXPECT_EQ(doc["chunk_index"], i);
            EXPECT_EQ(doc["total_chunks"], row.chunks.size());
            EXPECT_EQ(doc["source"], "api");
            EXPECT_EQ(doc["metadata"], json::parse(R"({"page":"3"})"));
            EXPECT_EQ(doc["embedding_dim"], kDimension);
        }
    }
    // Every chunk went to the stand-in, one request each.
    EXPECT_GE(embedder_.waitForRequests("/api/embeddings", 10).size(), 10u);
    expectError(call("POST", "/api/v1/vector/ingest", R"({"namespace_id":"x"})"), 400,
                "[json.exception.type_error.302] type must be string, but is null");
}

TEST_F(VectorRoutesTest, TextSearchSourcesEmbeddingsAndMetrics) {
    startDaemon();
    enable();
    for (const auto& [text, source] : std::vector<std::pair<std::string, std::string>>{
             {"Apples grow on trees.", "fruit.txt"},
             {"Carrots grow in the ground.", "veg.txt"},
             {"Pears are like apples.", "fruit.txt"}}) {
        ASSERT_EQ(callJson("POST", "/api/v1/vector/ingest",
                           json{{"tenant_id", "t"},
                                {"namespace_id", "food"},
                                {"text", text},
                                {"source", source}})
                      .status,
                  201);
    }
    // Similarity by query text through the stand-in's bag of words.
    json found = bodyOf(call(
        "POST", "/api/v1/vector/search",
        R"({"tenant_id":"t","namespace_id":"food","query":"carrots grow in the ground.","top_k":1})"));
    ASSERT_EQ(found["results"].size(), 1u);
    EXPECT_EQ(found["results"][0]["source"], "veg.txt");

    found = bodyOf(call("POST", "/api/v1/vector/text-search",
                        R"({"tenant_id":"t","namespace_id":"food","query":"APPLES"})"));
    EXPECT_EQ(found["count"], 2);
    EXPECT_EQ(found["results"][0]["score"], 1.0);
    found =
        bodyOf(call("POST", "/api/v1/vector/text-search", R"({"tenant_id":"t","query":"apples"})"));
    EXPECT_EQ(found["count"], 0);  // the namespace with the empty id, not "default"
    expectError(call("POST", "/api/v1/vector/text-search", R"({"query":""})"), 400,
                "Missing 'query' field");

    json sources = bodyOf(call("GET", "/api/v1/vector/sources/t/food"));
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, json::array({"fruit.txt", "veg.txt"}));
    EXPECT_EQ(call("DELETE", "/api/v1/vector/sources/t/food", R"({"source":"fruit.txt"})").body,
              R"({"deleted_count":2,"status":"deleted"})");
    EXPECT_EQ(call("DELETE", "/api/v1/vector/sources/t/food", R"({"source":"none"})").body,
              R"({"deleted_count":0,"status":"deleted"})");
    expectError(call("DELETE", "/api/v1/vector/sources/t/food", "{}"), 400,
                "Missing 'source' field");
    EXPECT_EQ(call("DELETE", "/api/v1/vector/sources/t/food", "").status, 400);

    json embedded = bodyOf(call("POST", "/api/v1/vector/embed", R"({"text":"a","texts":["b"]})"));
    EXPECT_EQ(embedded["dimension"], kDimension);
    EXPECT_EQ(embedded["embedding"].size(), static_cast<size_t>(kDimension));
    embedded = bodyOf(call("POST", "/api/v1/vector/embed", R"({"texts":["a","b c"]})"));
    EXPECT_EQ(embedded["count"], 2);
    EXPECT_EQ(call("POST", "/api/v1/vector/embed", R"({"texts":[]})").body,
              R"({"count":0,"dimension":0,"embeddings":[]})");
    for (const std::string body : {"[1]", R"({"texts":"a"})"}) {
        expectError(call("POST", "/api/v1/vector/embed", body), 400,
                    "Missing 'text' or 'texts' field");
    }

    const json metrics = bodyOf(call("GET", "/api/v1/vector/metrics"));
    EXPECT_EQ(metrics["total_adds"], 3);
    EXPECT_EQ(metrics["total_deletes"], 2);
    EXPECT_EQ(metrics["total_documents"], 1);
    EXPECT_EQ(metrics["total_searches"], 2);  // the namespace with the empty id does not exist
    EXPECT_EQ(metrics["embedding_provider"], "ollama");
    EXPECT_EQ(metrics["namespace_count"], 1);  // the ingest created t/food with its record
}

TEST_F(VectorRoutesTest, BadBytesAreCleanedOrRefused) {
    startDaemon();
    enable();
    // Cleaned bodies turn 0xFF into "?"; bodies parsed as received refuse it.
    HttpResponse reply =
        call("POST", "/api/v1/vector/ingest",
             std::string(R"({"namespace_id":"n","text":"caf)") + "\xFF" + R"( au lait"})");
    ASSERT_EQ(reply.status, 201) << reply.body;
    const std::string id = bodyOf(reply)["ids"][0];
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/documents/default/n/" + id))["content"],
              "caf? au lait");
    reply = call("POST", "/api/v1/vector/namespaces/t", std::string(R"({"id":"x)") + "\xFF\"}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(json::accept(reply.body)) << reply.body;
    // An overlong form passes the cleaning but not the parser; the error is still valid JSON.
    reply = call("POST", "/api/v1/vector/search", std::string(R"({"query":")") + "\xC0\xAF\"}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(json::accept(reply.body)) << reply.body;
}

TEST_F(VectorRoutesTest, HostileIdsStayInsideTheVectorPathAndApart) {
    startDaemon();
    enable();
    // Ids that would share one file under plain joining keep their own documents.
    for (const std::string pair : {"a_b/c", "a/b_c"}) {
        const HttpResponse reply =
            callJson("POST", "/api/v1/vector/documents/" + pair,
                     json{{"documents", {{{"id", "only"}, {"content", pair}}}}});
        ASSERT_EQ(reply.status, 201) << reply.body;
    }
    for (const std::string pair : {"a_b/c", "a/b_c"}) {
        EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/documents/" + pair + "/only"))["content"],
                  pair);
    }
    // A namespace id holding "/" is read on the sources route (and finds nothing, making no
    // file), but no namespace is created under it, nor under a ".." id: a ".." segment in a path
    // is refused before the route, and in a body the id is refused by the rule of record ids.
    for (const std::string pair : {"../x", "t/../../escape", "t/nested/ns"}) {
        const bool dot_segments = pair.find("..") != std::string::npos;
        const auto slash = pair.find('/');
        const std::string tenant = pair.substr(0, slash);
        const HttpResponse read = call("GET", "/api/v1/vector/sources/" + pair);
        EXPECT_EQ(read.status, dot_segments ? 400 : 200) << pair;
        EXPECT_EQ(callJson("POST", "/api/v1/vector/namespaces/" + tenant,
                           json{{"id", pair.substr(slash + 1)}})
                      .status,
                  400);
        EXPECT_EQ(callJson("POST", "/api/v1/vector/ingest",
                           json{{"tenant_id", tenant},
                                {"namespace_id", pair.substr(slash + 1)},
                                {"text", "words"}})
                      .status,
                  400)
            << pair;
        EXPECT_FALSE(fs::exists(vector_dir_ + "/" + tenant + "_" + pair.substr(slash + 1) + ".db"));
    }
    std::set<std::string> inside;
    for (const auto& entry : fs::directory_iterator(vector_dir_)) {
        inside.insert(entry.path().filename().string());
    }
    for (const std::string name : {"a%5Fb_c.db", "a_b%5Fc.db"}) {
        EXPECT_EQ(inside.count(name), 1u) << name;
    }
    EXPECT_EQ(inside.count("t_nested%2Fns.db"), 0u);
    // No path reaches a namespace whose id holds a ".." segment, so no file of one is opened.
    EXPECT_EQ(inside.count("%2E%2E_x.db"), 0u);
    EXPECT_EQ(inside.count("t_..%2F..%2Fescape.db"), 0u);
    EXPECT_FALSE(fs::exists(daemon_->rootDir() + "/escape.db"));
    EXPECT_FALSE(fs::exists(daemon_->rootDir() + "/x.db"));
}

// Namespace ids follow the rule of every record id: an id no request path could name again
// (empty, ".", "..", holding "/" or a control character) is refused at every creation (POST,
// add, ingest) with 400 and leaves no record and no file; so is such a tenant id.
TEST_F(VectorRoutesTest, NamespacesAreCreatedOnlyUnderIdsAPathCanName) {
    startDaemon();
    enable();
    const std::string kControl =
        "Namespace id must not be \".\" or \"..\" nor hold \"/\" or control characters";
    struct Row {
        std::string id;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"a\x01"
         "b",
         kControl},
        {std::string(1, '\0'), kControl},
        {"a\nb", kControl},
        {"a\tb", kControl},
        {"a\x7f"
         "b",
         kControl},
        {".", kControl},
        {"..", kControl},
        {"a/b", kControl},
        {"", "Namespace id must not be empty"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(json(row.id).dump());
        expectError(callJson("POST", "/api/v1/vector/namespaces/t7", json{{"id", row.id}}), 400,
                    row.error);
        HttpResponse reply =
            callJson("POST", "/api/v1/vector/ingest",
                     json{{"tenant_id", "t7"}, {"namespace_id", row.id}, {"text", "words"}});
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(bodyOf(reply)["error"], row.error) << reply.body;
    }
    // A body without an id names the empty one.
    expectError(call("POST", "/api/v1/vector/namespaces/t7", "{}"), 400,
                "Namespace id must not be empty");
    const HttpResponse tenant = callJson("POST", "/api/v1/vector/ingest",
                                         json{{"tenant_id",
                                               "a\x01"
                                               "b"},
                                              {"namespace_id", "ns"},
                                              {"text", "words"}});
    EXPECT_EQ(tenant.status, 400);
    EXPECT_EQ(bodyOf(tenant)["error"],
              "Tenant id must not be \".\" or \"..\" nor hold \"/\" or control characters");

    EXPECT_EQ(call("GET", "/api/v1/vector/namespaces/t7").body, "[]");
    for (const auto& entry : fs::directory_iterator(vector_dir_)) {
        EXPECT_NE(entry.path().extension(), ".db") << entry.path();
    }
}

// Namespaces an earlier build created under such ids (its records and database files as it
// wrote them) are listed as they are, and removed by a DELETE on the tenant's path whose body
// names them: their records and files go, and stay gone after a restart.
TEST_F(VectorRoutesTest, NamespacesAnEarlierBuildStoredUnderRefusedIdsAreListedAndRemoved) {
    startDaemon();
    enable();
    // The store as an earlier build left it: two namespaces with documents, renamed below to
    // ids no creation takes today, and records without a file.
    for (const auto& [tenant, ns] : {std::pair{"t7", "seeda"}, std::pair{"tz", "seedb"}}) {
        ASSERT_EQ(callJson("POST", "/api/v1/vector/ingest",
                           json{{"tenant_id", tenant}, {"namespace_id", ns}, {"text", "words"}})
                      .status,
                  201);
    }
    daemon_->stop();
    const std::vector<std::string> recorded_only = {std::string(1, '\0'), "a\nb", "a\tb",
                                                    "a\x7f"
                                                    "b",
                                                    "nested/ns"};
    json records = json::parse(readFile(vector_dir_ + "/namespaces.json"));
    records["t7"][0]["id"] =
        "a\x01"
        "b";
    records["tz"][0]["id"] = "";
    for (const std::string& id : recorded_only) {
        json record = records["t7"][0];
        record["id"] = id;
        records["t7"].push_back(record);
    }
    std::ofstream(vector_dir_ + "/namespaces.json") << records.dump(2);
    fs::rename(vector_dir_ + "/t7_seeda.db", vector_dir_ + "/t7_a%01b.db");
    fs::rename(vector_dir_ + "/tz_seedb.db", vector_dir_ + "/tz_.db");
    startDaemon();

    auto listed = [&](const std::string& tenant) {
        std::map<std::string, json> counts;
        for (const json& ns : bodyOf(call("GET", "/api/v1/vector/namespaces/" + tenant))) {
            counts[ns["id"].get<std::string>()] = ns["document_count"];
        }
        return counts;
    };
    std::map<std::string, json> expected = {
        {"a\x01"
         "b",
         1}};
    for (const std::string& id : recorded_only) {
        expected[id] = 0;
    }
    EXPECT_EQ(listed("t7"), expected);
    EXPECT_EQ(listed("tz"), (std::map<std::string, json>{{"", 1}}));

    // No path names them; a body does.
    expectError(call("DELETE", "/api/v1/vector/namespaces/t7/a%01b"), 400,
                "Path segment holds a control character");
    expectError(call("DELETE", "/api/v1/vector/namespaces/t7", "{}"), 400, "Missing 'id' field");
    EXPECT_EQ(call("DELETE", "/api/v1/vector/namespaces/t7", R"({"id":5})").status, 400);
    expectError(callJson("DELETE", "/api/v1/vector/namespaces/t7", json{{"id", "missing"}}), 404,
                "Namespace not found");
    EXPECT_EQ(listed("t7").size(), expected.size());
    for (const auto& [id, count] : expected) {
        SCOPED_TRACE(json(id).dump());
        EXPECT_EQ(callJson("DELETE", "/api/v1/vector/namespaces/t7", json{{"id", id}}).body,
                  R"({"status":"deleted"})");
        EXPECT_EQ(listed("t7").count(id), 0u);
    }
    EXPECT_EQ(callJson("DELETE", "/api/v1/vector/namespaces/tz/", json{{"id", ""}}).body,
              R"({"status":"deleted"})");
    expectError(callJson("DELETE", "/api/v1/vector/namespaces/tz", json{{"id", ""}}), 404,
                "Namespace not found");
    EXPECT_FALSE(fs::exists(vector_dir_ + "/t7_a%01b.db"));
    EXPECT_FALSE(fs::exists(vector_dir_ + "/tz_.db"));

    daemon_->stop();
    startDaemon();
    EXPECT_EQ(call("GET", "/api/v1/vector/namespaces/t7").body, "[]");
    EXPECT_EQ(call("GET", "/api/v1/vector/namespaces/tz").body, "[]");
}

// A namespace whose removal leaves its database behind is answered for what was done: an id an
// earlier build stored too long for any file name has no database to delete (removed, 200); a
// database that cannot be deleted is named beside the removal of the record, which stays removed.
TEST_F(VectorRoutesTest, ANamespaceRemovalIsAnsweredForWhatWasDone) {
    startDaemon();
    enable();
    ASSERT_EQ(call("POST", "/api/v1/vector/namespaces/t7", R"({"id":"seed"})").status, 201);
    daemon_->stop();
    const std::string long_id(300, 'x');
    json records = json::parse(readFile(vector_dir_ + "/namespaces.json"));
    for (const std::string& id : {long_id, std::string("blocked")}) {
        json record = records["t7"][0];
        record["id"] = id;
        records["t7"].push_back(record);
    }
    std::ofstream(vector_dir_ + "/namespaces.json") << records.dump(2);
    // A folder that is not empty where the database would be: no removal takes it.
    fs::create_directories(vector_dir_ + "/t7_blocked.db/inner");
    startDaemon();

    EXPECT_EQ(callJson("DELETE", "/api/v1/vector/namespaces/t7", json{{"id", long_id}}).body,
              R"({"status":"deleted"})");
    expectError(callJson("DELETE", "/api/v1/vector/namespaces/t7", json{{"id", long_id}}), 404,
                "Namespace not found");
    const HttpResponse blocked = call("DELETE", "/api/v1/vector/namespaces/t7/blocked");
    EXPECT_EQ(blocked.status, 500) << blocked.body;
    EXPECT_EQ(member(bodyOf(blocked), "/error")
                  .get<std::string>()
                  .rfind("Namespace removed, but its database file could not be deleted: ", 0),
              0u)
        << blocked.body;
    expectError(call("DELETE", "/api/v1/vector/namespaces/t7/blocked"), 404, "Namespace not found");
    daemon_->stop();
    startDaemon();
    const json listed = bodyOf(call("GET", "/api/v1/vector/namespaces/t7"));
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["id"], "seed");
}

TEST_F(VectorRoutesTest, ConfigurationNamespacesAndDocumentsSurviveARestart) {
    startDaemon();
    enable({{"chunk_size", 123}});
    ASSERT_EQ(call("POST", "/api/v1/vector/namespaces/acme", R"({"id":"docs"})").status, 201);
    ASSERT_EQ(call("POST", "/api/v1/vector/documents/acme/docs",
                   R"({"documents":[{"id":"kept","content":"still here"}]})")
                  .status,
              201);
    daemon_->stop();
    EXPECT_EQ(readFile(vector_dir_ + "/namespaces.json").rfind("{\n  \"acme\": [", 0), 0u);

    startDaemon();
    EXPECT_NE(daemon_->out().find("[ZaveVozava] Auto-enabling vector storage from persisted "
                                  "config (embedding: " +
                                  embedder_.url() + " model=nomic-embed-text)"),
              std::string::npos)
        << daemon_->output();
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config"))["chunk_size"], 123);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/namespaces/acme"))[0]["document_count"], 1);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/documents/acme/docs/kept"))["content"],
              "still here");

    ASSERT_EQ(call("PUT", "/api/v1/vector/config", R"({"enabled":false})").status, 200);
    daemon_->stop();
    startDaemon();
    expectError(call("GET", "/api/v1/vector/health"), 503, kNotEnabled);
}

TEST_F(VectorRoutesTest, EnabledByTheDaemonConfigurationAndStoppedWithIt) {
    startDaemon({{"vector_enabled", true}});
    EXPECT_NE(daemon_->out().find("[ZaveVozava] Vector storage initialized with embedding: " +
                                  embedder_.url() + " model=nomic-embed-text"),
              std::string::npos);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/health"))["status"], "healthy");
    const ProcessResult result = daemon_->stop();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("[VectorStorage] Shutdown complete"), std::string::npos);
    EXPECT_EQ(readFile(vector_dir_ + "/namespaces.json"), "null");
}

TEST_F(VectorRoutesTest, ReadsOfUnknownNamespacesOpenNothingAndOpenFilesStayBounded) {
    startDaemon();
    enable();
    const int before = kq_test::openDescriptors(daemon_->pid());
    ASSERT_GE(before, 0);
    for (int i = 0; i < 300; ++i) {
        const std::string tenant = "tenant" + std::to_string(i);
        expectError(call("GET", "/api/v1/vector/documents/" + tenant + "/ns/x"), 404,
                    "Document not found");
        const json found = bodyOf(
            callJson("POST", "/api/v1/vector/search",
                     json{{"tenant_id", tenant}, {"namespace_id", "ns"}, {"query", "words"}}));
        EXPECT_EQ(found["error"], "Namespace not found");
    }
    for (const auto& entry : fs::directory_iterator(vector_dir_)) {
        EXPECT_NE(entry.path().extension(), ".db") << entry.path();
    }
    EXPECT_LE(kq_test::openDescriptors(daemon_->pid()), before + 2);

    // More namespaces in use than the cache keeps open: descriptors stay within its bound.
    const int namespaces = 72;
    for (int i = 0; i < namespaces; ++i) {
        const std::string ns = "n" + std::to_string(i);
        ASSERT_EQ(callJson("POST", "/api/v1/vector/namespaces/t", json{{"id", ns}}).status, 201);
        EXPECT_EQ(call("GET", "/api/v1/vector/sources/t/" + ns).body, "[]");
    }
    EXPECT_LE(kq_test::openDescriptors(daemon_->pid()), before + 64 + 2);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/namespaces/t")).size(),
              static_cast<size_t>(namespaces));
}

TEST_F(VectorRoutesTest, ConfigurationChangesKeepWhatTheyDoNotName) {
    startDaemon();
    enable({{"chunk_size", 77},
            {"embedding", {{"url", embedder_.url()}, {"model", "m1"}, {"dimension", kDimension}}}});
    auto shown = [&] { return bodyOf(call("GET", "/api/v1/vector/config")); };
    EXPECT_EQ(callJson("PUT", "/api/v1/vector/config", json{{"chunk_overlap", 5}}).body,
              R"({"status":"updated"})");
    json config = shown();
    EXPECT_EQ(config["enabled"], true);
    EXPECT_EQ(config["storage_path"], vector_dir_);
    EXPECT_EQ(config["chunk_size"], 77);
    EXPECT_EQ(config["chunk_overlap"], 5);
    EXPECT_EQ(config["embedding"]["model"], "m1");
    ASSERT_EQ(
        callJson("PUT", "/api/v1/vector/config", json{{"embedding", {{"model", "m2"}}}}).status,
        200);
    config = shown();
    EXPECT_EQ(config["embedding"]["url"], embedder_.url());
    EXPECT_EQ(config["embedding"]["model"], "m2");
    EXPECT_EQ(config["embedding"]["dimension"], kDimension);

    // Off keeps the settings (shown while off), on restores them.
    ASSERT_EQ(call("PUT", "/api/v1/vector/config", R"({"enabled":false})").status, 200);
    config = shown();
    EXPECT_EQ(config["enabled"], false);
    EXPECT_EQ(config["chunk_size"], 77);
    EXPECT_EQ(config["embedding"]["model"], "m2");
    ASSERT_EQ(call("PUT", "/api/v1/vector/config", R"({"enabled":true})").status, 200);
    config = shown();
    EXPECT_EQ(config["enabled"], true);
    EXPECT_EQ(config["chunk_size"], 77);
    EXPECT_EQ(config["chunk_overlap"], 5);
    EXPECT_EQ(config["embedding"]["model"], "m2");
    EXPECT_EQ(config["storage_path"], vector_dir_);

    // Refused settings, each with the limit it passed; nothing changes.
    fs::create_directories(daemon_->rootDir() + "/outside");
    fs::create_symlink(daemon_->rootDir() + "/outside", vector_dir_ + "/link");
    struct Row {
        json body;
        std::string error;
    };
    const std::string inside = "storage_path must lie inside the daemon's vector path";
    const std::vector<Row> rows = {
        {{{"storage_path", daemon_->rootDir() + "/elsewhere"}}, inside},
        {{{"storage_path", vector_dir_ + "/../elsewhere"}}, inside},
        {{{"storage_path", vector_dir_ + "/link/below"}}, inside},
        {{{"storage_path", "/"}}, inside},
        {{{"storage_path", "relative"}}, inside},
        {{{"embedding", {{"url", "gopher://127.0.0.1:1/_x"}}}},
         "Embedding URL must start with http:// or https://"},
        {{{"embedding", {{"url", "file:///etc/hostname?"}}}},
         "Embedding URL must start with http:// or https://"},
        // A URL that would end the request line early and add a header of its own.
        {{{"embedding", {{"url", "http://127.0.0.1:1/x\r\nX-Injected: 1"}}}},
         "Embedding URL must not hold control characters, blanks or invisible characters (U+000D)"},
        {{{"embedding", {{"url", "http://127.0.0.1:1/a b"}}}},
         "Embedding URL must not hold control characters, blanks or invisible characters (U+0020)"},
        // Blanks and line separators of other scripts (U+00A0, U+2028, U+3000) and a URL
        // without a host.
        {{{"embedding", {{"url", "http://127.0.0.1:1/a\xc2\xa0z"}}}},
         "Embedding URL must not hold control characters, blanks or invisible characters (U+00A0)"},
        {{{"embedding", {{"url", "http://127.0.0.1:1/x\xe2\x80\xa8X-Injected: 1"}}}},
         "Embedding URL must not hold control characters, blanks or invisible characters (U+2028)"},
        {{{"embedding", {{"url", "http://127.0.0.1\xe3\x80\x80:1/"}}}},
         "Embedding URL must not hold control characters, blanks or invisible characters (U+3000)"},
        {{{"embedding", {{"url", "http:///x"}}}}, "Embedding URL must name a host"},
        {{{"embedding", {{"type", 0}, {"url", ""}}}}, "Embedding URL must not be empty"},
        {{{"embedding", {{"dimension", 20000000}}}},
         "Embedding dimension must be between 1 and 16384"},
        {{{"chunk_size", 1000}, {"chunk_overlap", 999 + 1}},
         "chunk_overlap must be less than chunk_size"},
        {{{"enabled", false}, {"storage_path", "/tmp"}}, inside},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body.dump());
        expectError(callJson("PUT", "/api/v1/vector/config", row.body), 400, row.error);
    }
    EXPECT_FALSE(fs::exists(daemon_->rootDir() + "/elsewhere"));
    EXPECT_FALSE(fs::exists(daemon_->rootDir() + "/outside/below"));
    EXPECT_EQ(shown(), config);

    // A folder inside the vector path serves its own namespaces; the old folder keeps its own.
    ASSERT_EQ(call("POST", "/api/v1/vector/namespaces/acme", R"({"id":"first"})").status, 201);
    ASSERT_EQ(callJson("PUT", "/api/v1/vector/config", json{{"storage_path", vector_dir_ + "/sub"}})
                  .status,
              200);
    EXPECT_EQ(call("GET", "/api/v1/vector/namespaces/acme").body, "[]");
    ASSERT_EQ(call("POST", "/api/v1/vector/namespaces/acme", R"({"id":"second"})").status, 201);
    EXPECT_EQ(json::parse(readFile(vector_dir_ + "/namespaces.json"))["acme"][0]["id"], "first");
    ASSERT_EQ(callJson("PUT", "/api/v1/vector/config", json{{"storage_path", vector_dir_}}).status,
              200);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/namespaces/acme"))[0]["id"], "first");
}

TEST_F(VectorRoutesTest, DeletingANamespaceWithoutARecordRemovesNoFile) {
    startDaemon();
    enable();
    std::ofstream(vector_dir_ + "/agent_store.db") << "someone else's";
    expectError(call("DELETE", "/api/v1/vector/namespaces/agent/store"), 404,
                "Namespace not found");
    EXPECT_EQ(readFile(vector_dir_ + "/agent_store.db"), "someone else's");
}

TEST_F(VectorRoutesTest, EmbeddingFailuresAreErrorsAndStoreNothing) {
    startDaemon();
    enable();
    const std::string wrong_length = json{{"embedding", {1, 2, 3}}}.dump();
    const std::string too_large = R"({"embedding":[1e39,1,1,1,1,1,1,1]})";
    struct Row {
        kq_test::StubReply reply;
        std::string cause;
    };
    const std::vector<Row> rows = {
        {{500, "oops"},
         "Unexpected response from " + embedder_.url() + "/api/embeddings (HTTP 500)"},
        {{200, "not json"}, "Parse error from "},
        {{200, wrong_length},
         "Embedding server " + embedder_.url() +
             "/api/embeddings replied with 3 values; the configured "
             "dimension is 8"},
        {{200, too_large},
         "Embedding server " + embedder_.url() +
             "/api/embeddings replied with a value that is not a finite"},
    };
    const std::string failed = "Embedding generation failed: ";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply.body);
        ASSERT_TRUE(embedder_.script("/api/embeddings", {row.reply}));
        HttpResponse reply = call("POST", "/api/v1/vector/ingest",
                                  R"({"namespace_id":"failing","text":"hello there"})");
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(bodyOf(reply)["success"], false);
        EXPECT_EQ(bodyOf(reply)["error"].get<std::string>().rfind(failed + row.cause, 0), 0u)
            << reply.body;
        reply = call("POST", "/api/v1/vector/documents/t/failing",
                     R"({"documents":[{"content":"hello"}]})");
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(bodyOf(reply)["error"].get<std::string>().rfind(failed + row.cause, 0), 0u);
        reply = call("POST", "/api/v1/vector/embed", R"({"text":"hello"})");
        EXPECT_EQ(reply.status, 502) << reply.body;
        EXPECT_EQ(bodyOf(reply)["error"].get<std::string>().rfind(failed + row.cause, 0), 0u);
        expectError(call("GET", "/api/v1/vector/namespaces/default/failing"), 404,
                    "Namespace not found");
        expectError(call("GET", "/api/v1/vector/namespaces/t/failing"), 404, "Namespace not found");
    }
    ASSERT_TRUE(embedder_.script("/api/embeddings", {}));
    ASSERT_EQ(
        call("POST", "/api/v1/vector/ingest", R"({"namespace_id":"fine","text":"hello"})").status,
        201);
    // A search vector of another dimension is refused, not answered with every document.
    const HttpResponse reply =
        call("POST", "/api/v1/vector/search",
             R"({"tenant_id":"default","namespace_id":"fine","query_embedding":[1,0,0]})");
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(bodyOf(reply)["error"], "query_embedding has 3 values; the namespace takes 8");
    EXPECT_EQ(bodyOf(reply)["results"], json::array());
}

// An ingest is embedded a batch at a time and stored only once every chunk is embedded: an
// embedding server that fails part-way (in the third batch here) leaves the namespace as it was,
// and no text after the failing one is sent.
TEST_F(VectorRoutesTest, AnIngestWhoseEmbeddingFailsPartWayStoresNothing) {
    startDaemon();
    enable();
    ASSERT_EQ(callJson("POST", "/api/v1/vector/ingest",
                       json{{"namespace_id", "kept"}, {"text", "The first words."}})
                  .status,
              201);
    std::string text;
    for (int i = 0; text.size() < 150000; ++i) {  // some 300 chunks, a body kept in a file
        text += "Sentence number " + std::to_string(i) + " of a long text. ";
    }
    const std::string body = json{{"namespace_id", "kept"}, {"text", text}}.dump();
    constexpr size_t kEmbeddedBeforeFailure = 150;
    const kq_test::StubReply vector{200, R"({"embedding":[1,0,0,0,0,0,0,0]})"};
    std::vector<kq_test::StubReply> replies(kEmbeddedBeforeFailure, vector);
    replies.push_back({500, "oops"});
    ASSERT_TRUE(embedder_.script("/api/embeddings", replies));
    auto embeddingRequests = [this] {
        const auto all = embedder_.requests();
        return std::count_if(all.begin(), all.end(),
                             [](const auto& request) { return request.path == "/api/embeddings"; });
    };
    const auto asked_before = embeddingRequests();
    const HttpResponse failed = call("POST", "/api/v1/vector/ingest", body);
    EXPECT_EQ(failed.status, 400) << failed.body;
    EXPECT_EQ(bodyOf(failed)["error"].get<std::string>().rfind(
                  "Embedding generation failed: Unexpected response from " + embedder_.url() +
                      "/api/embeddings (HTTP 500)",
                  0),
              0u)
        << failed.body;
    EXPECT_EQ(bodyOf(failed)["ids"], json::array());
    EXPECT_EQ(static_cast<size_t>(embeddingRequests() - asked_before), kEmbeddedBeforeFailure + 1);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/namespaces/default/kept"))["document_count"], 1);

    ASSERT_TRUE(embedder_.script("/api/embeddings", {}));
    const HttpResponse stored = call("POST", "/api/v1/vector/ingest", body);
    ASSERT_EQ(stored.status, 201) << stored.body.substr(0, 300);
    const size_t chunks = bodyOf(stored)["ids"].size();
    EXPECT_GT(chunks, 2 * kEmbeddedBeforeFailure);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/namespaces/default/kept"))["document_count"],
              1 + chunks);
}

TEST_F(VectorRoutesTest, IngestIdsAndFiltersFollowOneRule) {
    startDaemon();
    enable();
    // Ingest into a namespace without a record creates it, listed with its documents.
    ASSERT_EQ(
        call("POST", "/api/v1/vector/ingest", R"({"namespace_id":"auto","text":"hi"})").status,
        201);
    const json listed = bodyOf(call("GET", "/api/v1/vector/namespaces/default"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "auto");
    EXPECT_EQ(listed[0]["document_count"], 1);

    // One id rule on every route that creates: the longest id that works, refused beyond.
    const std::string longest(121, 'n');
    const std::string too_long(122, 'n');
    const std::string message =
        "Namespace id too long (at most 121 bytes; '/', '\\', '_', '%' and control bytes count 3)";
    expectError(callJson("POST", "/api/v1/vector/namespaces/t", json{{"id", too_long}}), 400,
                message);
    HttpResponse reply = callJson("POST", "/api/v1/vector/documents/t/" + too_long,
                                  json{{"documents", {{{"content", "x"}}}}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(bodyOf(reply)["error"], message);
    reply =
        callJson("POST", "/api/v1/vector/ingest", json{{"namespace_id", too_long}, {"text", "x"}});
    EXPECT_EQ(bodyOf(reply)["error"], message);
    expectError(callJson("POST", "/api/v1/vector/namespaces/t",
                         json{{"id", "d"}, {"description", std::string(4097, 'x')}}),
                400, "Namespace description too long (at most 4096 bytes)");
    ASSERT_EQ(callJson("POST", "/api/v1/vector/namespaces/t", json{{"id", longest}}).status, 201);
    reply = callJson("POST", "/api/v1/vector/documents/t/" + longest,
                     json{{"documents", {{{"id", "kept"}, {"content", "x"}}}}});
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/documents/t/" + longest + "/kept"))["content"],
              "x");

    // Filter keys are member names as given: a "." is part of the name.
    reply = call("POST", "/api/v1/vector/documents/t/f", R"({"documents":[
        {"id":"dotted","content":"one","metadata":{"a.b":"1"}},
        {"id":"nested","content":"two","metadata":{"a":{"b":"1"}}}]})");
    ASSERT_EQ(reply.status, 201) << reply.body;
    const json found = bodyOf(call("POST", "/api/v1/vector/search",
                                   R"({"tenant_id":"t","namespace_id":"f","query":"one",
                                       "filter":{"a.b":"1"}})"));
    ASSERT_EQ(found["results"].size(), 1u) << found.dump();
    EXPECT_EQ(found["results"][0]["id"], "dotted");
    const json text = bodyOf(call("POST", "/api/v1/vector/text-search",
                                  R"({"tenant_id":"t","namespace_id":"f","query":"1",
                                      "field":"a.b"})"));
    ASSERT_EQ(text["results"].size(), 1u) << text.dump();
    EXPECT_EQ(text["results"][0]["id"], "dotted");
}

// A batch is read one document at a time as its text is parsed, from the body's file once the
// body is large: every answer is still that of the whole document parsed first (a later
// "documents" wins, an object's members are its documents in name order, a text that is not
// JSON or a bad tenant_id is refused before a bad document, a bad document before a bad
// generate_embeddings), for small bodies and for the same bodies padded past 64 KiB.
TEST_F(VectorRoutesTest, BatchesReadDocumentByDocumentAnswerAsTheWholeDocument) {
    startDaemon();
    enable();
    const std::string not_string =
        "[json.exception.type_error.302] type must be string, but is "
        "number";
    const std::string not_integer =
        "created_at must be an integer from -9223372036854775808 to 9223372036854775807, not true";
    auto parseErrorOf = [](const std::string& body) {
        try {
            (void)json::parse(body);
        } catch (const json::parse_error& error) {
            return std::string(error.what());
        }
        return std::string("parsed");
    };
    struct Row {
        std::string body;
        int status;
        json ids;           // of a 201
        std::string error;  // of a 400; empty: the library's parse error of the body sent
    };
    const std::vector<Row> rows = {
        {R"({"documents":[{"id":"a","content":"x"}],"documents":[{"id":"b","content":"y"}]})",
         201,
         {"b"},
         ""},
        {R"({"documents":{"y":{"id":"y","content":"x"},"x":{"id":"x","content":"y"}}})",
         201,
         {"x", "y"},
         ""},
        {R"({"documents":"lone"})", 201, json::array({""}), ""},
        {R"([{"id":"a","content":"x"}])", 201, json::array(), ""},
        {R"({"documents":[{"id":"a","content":"x"},{"id":5}]})", 400, nullptr, not_string},
        {R"({"documents":[{"id":"a","created_at":true}],"tenant_id":7})", 400, nullptr, not_string},
        {R"({"generate_embeddings":"yes","documents":[{"created_at":true}]})", 400, nullptr,
         not_integer},
        {R"({"documents":[{"id":"a","created_at":true}],"documents":[{"id":"c","content":"z"}]})",
         201,
         {"c"},
         ""},
        {R"({"documents":[{"id":5}],"x":])", 400, nullptr, ""},
    };
    auto padded = [](const std::string& body) {
        const std::string pad(70 * 1024, 'p');
        return body[0] == '{' ? "{\"pad\":\"" + pad + "\"," + body.substr(1)
                              : "[\"" + pad + "\"," + body.substr(1);
    };
    int n = 0;
    for (const Row& row : rows) {
        ++n;
        for (const bool large : {false, true}) {
            const std::string body = large ? padded(row.body) : row.body;
            SCOPED_TRACE(row.body + (large ? " padded" : ""));
            const std::string ns = "n" + std::to_string(n) + (large ? "f" : "m");
            const HttpResponse reply = call("POST", "/api/v1/vector/documents/t/" + ns, body);
            ASSERT_EQ(reply.status, row.status) << reply.body.substr(0, 300);
            const json answer = bodyOf(reply);
            if (row.status == 201) {
                json ids = answer["ids"];
                for (json& id : ids) {
                    id = id.get<std::string>().rfind("doc-", 0) == 0 ? "" : id;  // generated
                }
                EXPECT_EQ(ids, row.ids);
            } else {
                EXPECT_EQ(answer["error"], row.error.empty() ? parseErrorOf(body) : row.error);
            }
        }
    }
    // Bytes that are not UTF-8 are cleaned as in a small body.
    const std::string bad =
        std::string(R"({"documents":[{"id":"b","content":"caf)") + "\xFF" + R"( au lait"}]})";
    ASSERT_EQ(call("POST", "/api/v1/vector/documents/t/u", padded(bad)).status, 201);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/documents/t/u/b"))["content"], "caf? au lait");
}

TEST_F(VectorRoutesTest, DeeplyNestedBodiesAreRefusedAndTheDaemonLives) {
    startDaemon();
    enable();
    const std::string deep = nestedArrays(100000);
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/api/v1/vector/documents/t1/ns1",
         R"({"documents":[{"content":"x","metadata":)" + deep + "}]}"},
        {"/api/v1/vector/ingest", R"({"text":"x","metadata":)" + deep + "}"},
        {"/api/v1/vector/search", R"({"query":"x","filter":)" + deep + "}"},
        {"/api/v1/vector/text-search", R"({"query":)" + deep + "}"},
        {"/api/v1/vector/embed", R"({"texts":)" + deep + "}"},
        {"/api/v1/vector/namespaces/t1", R"({"id":)" + deep + "}"},
    };
    for (const auto& [path, body] : rows) {
        SCOPED_TRACE(path);
        expectError(call("POST", path, body), 400, "JSON nesting too deep");
    }
    expectError(call("PUT", "/api/v1/vector/config", deep), 400, "JSON nesting too deep");
    EXPECT_EQ(call("GET", "/api/v1/vector/health").status, 200);
    EXPECT_EQ(call("GET", "/health").status, 200);
}

}  // namespace
}  // namespace kq_test

namespace kq_test {
namespace {

TEST_F(VectorRoutesTest, SwitchedOnByTheConfigurationFileItReportsAndKeepsItsSettings) {
    startDaemon({{"vector_enabled", true}});
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config"))["enabled"], true);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/health"))["enabled"], true);
    // A change names only what it changes: the service keeps running.
    EXPECT_EQ(callJson("PUT", "/api/v1/vector/config", json{{"search_threads", 3}}).body,
              R"({"status":"updated"})");
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/health"))["status"], "healthy");
    const json config = bodyOf(call("GET", "/api/v1/vector/config"));
    EXPECT_EQ(config["enabled"], true);
    EXPECT_EQ(config["search_threads"], 3);
    EXPECT_EQ(config["embedding"]["url"], embedder_.url());
}

// A search fails as the other vector routes fail for the same cause: a query the client got
// wrong is 400, a namespace that is not there 404, an embedding server that fails the query
// text 502 (as /embed answers); with that server unreachable the health says "degraded".
TEST_F(VectorRoutesTest, FailedSearchesAnswerAsTheOtherRoutesAnswerTheSameFailure) {
    startDaemon();
    enable();
    ASSERT_EQ(
        call("POST", "/api/v1/vector/namespaces/acme", R"({"id":"docs","embedding_dim":8})").status,
        201);
    struct Row {
        const char* path;
        json body;
        int status;
        std::string error_start;
    };
    const std::string not_a_query = "query_embedding must be a non-empty array of numbers, not ";
    const json docs = {{"tenant_id", "acme"}, {"namespace_id", "docs"}};
    auto with = [&](const json& extra) {
        json body = docs;
        body.update(extra);
        return body;
    };
    const std::vector<Row> rows = {
        {"/api/v1/vector/search", with({{"query_embedding", json::array()}}), 400,
         not_a_query + "[]"},
        {"/api/v1/vector/search", with({{"query_embedding", nullptr}}), 400, not_a_query + "null"},
        {"/api/v1/vector/search", with({{"query_embedding", "abc"}}), 400, not_a_query + "\"abc\""},
        {"/api/v1/vector/search", with({{"query_embedding", json::array()}, {"query", "words"}}),
         400, not_a_query + "[]"},
        {"/api/v1/vector/search", with({{"query_embedding", {"a"}}}), 400, "[json.exception"},
        {"/api/v1/vector/search", with({{"query_embedding", {1, 0}}}), 400, "query_embedding"},
        {"/api/v1/vector/search", docs, 400, "No query embedding provided"},
        {"/api/v1/vector/search",
         {{"tenant_id", "acme"}, {"namespace_id", "missing"}, {"query_embedding", {1}}},
         404,
         "Namespace not found"},
        {"/api/v1/vector/text-search",
         {{"tenant_id", "acme"}, {"namespace_id", "missing"}, {"query", "x"}},
         404,
         "Namespace not found"},
        // A limit is an integer of 32 bits, never wrapped to another.
        {"/api/v1/vector/text-search", with({{"query", "x"}, {"limit", 4294967297}}), 400,
         "limit must be an integer from -2147483648 to 2147483647, not 4294967297"},
    };
    auto check = [&](const Row& row) {
        SCOPED_TRACE(std::string(row.path) + " " + row.body.dump());
        const HttpResponse reply = callJson("POST", row.path, row.body);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        const json answer = bodyOf(reply);
        EXPECT_EQ(answer.value("error", "").rfind(row.error_start, 0), 0u) << reply.body;
        EXPECT_NE(answer.value("success", false), true) << reply.body;
    };
    for (const Row& row : rows) {
        check(row);
    }
    // A search that finds the namespace empty succeeds.
    EXPECT_EQ(callJson("POST", "/api/v1/vector/search", with({{"query", "words"}})).status, 200);

    // The embedding server gone: searches by text fail as the embedding does.
    ASSERT_EQ(callJson("PUT", "/api/v1/vector/config",
                       json{{"embedding", {{"url", "http://127.0.0.1:9"}}}})
                  .status,
              200);
    check({"/api/v1/vector/search", with({{"query", "words"}}), 502,
           "Embedding generation failed: "});
    check({"/api/v1/vector/embed", {{"text", "words"}}, 502, "Embedding generation failed: "});
    // Searches by vector still work.
    EXPECT_EQ(callJson("POST", "/api/v1/vector/search",
                       with({{"query_embedding", std::vector<float>(kDimension, 1.0f)}}))
                  .status,
              200);
    json health = bodyOf(call("GET", "/api/v1/vector/health"));
    for (int tries = 0; tries < kStateChecks && health["status"] != "degraded"; ++tries) {
        health = bodyOf(call("GET", "/api/v1/vector/health"));
    }
    EXPECT_EQ(health["status"], "degraded") << health.dump();
    EXPECT_EQ(health["embedding_available"], false);
    EXPECT_EQ(health["enabled"], true);

    // Back on a reachable server, healthy again.
    enable();
    health = bodyOf(call("GET", "/api/v1/vector/health"));
    for (int tries = 0; tries < kStateChecks && health["status"] != "healthy"; ++tries) {
        health = bodyOf(call("GET", "/api/v1/vector/health"));
    }
    EXPECT_EQ(health["status"], "healthy") << health.dump();
}

// The health route answers from what the last probe of the embedding server found: an
// embedding server that never answers holds one probe at most, never the health requests.
TEST_F(VectorRoutesTest, HealthAnswersFromTheLastProbeWhileTheEmbeddingServerIsSilent) {
    constexpr int kHealthCalls = 6;
    constexpr int kNeverMs = 600000;  // longer than any probe waits
    ASSERT_TRUE(embedder_.script("/api/tags", {StubReply{200, "{}", {}, kNeverMs}}));
    startDaemon();
    enable();
    for (int call_number = 0; call_number < kHealthCalls; ++call_number) {
        const HttpResponse reply = call("GET", "/api/v1/vector/health");
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(bodyOf(reply)["embedding_available"], false);
        EXPECT_EQ(bodyOf(reply)["status"], "healthy");
    }
    // Each answer waiting on a probe of its own would have made one probe per call.
    size_t probes = 0;
    for (const RecordedRequest& request : embedder_.requests()) {
        probes += request.path == "/api/tags" ? 1 : 0;
    }
    EXPECT_LT(probes, static_cast<size_t>(kHealthCalls));
}

TEST_F(VectorRoutesTest, SettingsChangedThroughTheRouteSurviveRestartsOverTheFilesKeys) {
    startDaemon({{"vector_enabled", true}});
    ASSERT_EQ(callJson("PUT", "/api/v1/vector/config", json{{"search_threads", 3}}).status, 200);
    const std::string sub = vector_dir_ + "/sub";
    ASSERT_EQ(callJson("PUT", "/api/v1/vector/config", json{{"storage_path", sub}}).status, 200);
    ASSERT_EQ(call("POST", "/api/v1/vector/namespaces/tt", R"({"id":"n1"})").status, 201);
    ASSERT_EQ(call("POST", "/api/v1/vector/documents/tt/n1",
                   R"({"documents":[{"id":"d1","content":"kept"}]})")
                  .status,
              201);

    // The same file: what the route set holds; the file's keys fill the rest.
    daemon_->stop();
    startDaemon({{"vector_enabled", true}, {"embedding_model", "other-model"}});
    json config = bodyOf(call("GET", "/api/v1/vector/config"));
    EXPECT_EQ(config["enabled"], true);
    EXPECT_EQ(config["storage_path"], sub);
    EXPECT_EQ(config["search_threads"], 3);
    EXPECT_EQ(config["embedding"]["model"], "other-model");
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/namespaces/tt")).at(0)["id"], "n1");

    // Without the key the file alone had switched it on: off, its settings kept.
    daemon_->stop();
    startDaemon();
    expectError(call("GET", "/api/v1/vector/health"), 503, kNotEnabled);
    config = bodyOf(call("GET", "/api/v1/vector/config"));
    EXPECT_EQ(config["enabled"], false);
    EXPECT_EQ(config["storage_path"], sub);
    EXPECT_EQ(config["search_threads"], 3);
}

TEST_F(VectorRoutesTest, AServiceSwitchedOnOnlyByTheFilesKeyIsOffOnceTheKeyIsGone) {
    struct Row {
        const char* what;
        json first_start;           // keys of the first start's file
        json route_change;          // PUT at the first start (null: none)
        json second_start;          // keys of the second start's file
        bool on_after;              // service on at the second start
        const char* embedding_url;  // in force at the second start ("" the stand-in's)
    };
    const std::vector<Row> rows = {
        {"file key removed", {{"vector_enabled", true}}, nullptr, json::object(), false, ""},
        {"switched on through the route, key never there",
         json::object(),
         {{"enabled", true}},
         json::object(),
         true,
         ""},
        {"switched on through the route, key removed",
         {{"vector_enabled", true}},
         {{"enabled", true}},
         json::object(),
         true,
         ""},
        {"switched off through the route, key still there",
         {{"vector_enabled", true}},
         {{"enabled", false}},
         {{"vector_enabled", true}},
         false,
         ""},
        {"embedding url set through the route wins over the file's",
         json::object(),
         {{"enabled", true}, {"embedding", {{"url", "http://127.0.0.1:9"}}}},
         {{"embedding_url", "http://127.0.0.1:8"}},
         true,
         "http://127.0.0.1:9"},
        {"embedding url never set through the route follows the file",
         {{"vector_enabled", true}, {"embedding_url", "http://127.0.0.1:9"}},
         nullptr,
         {{"vector_enabled", true}},
         true,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        daemon_.reset();
        startDaemon(row.first_start);
        if (!row.route_change.is_null()) {
            json change = row.route_change;
            if (change.value("enabled", false)) {
                change["storage_path"] = vector_dir_;
            }
            ASSERT_EQ(callJson("PUT", "/api/v1/vector/config", change).status, 200);
        }
        daemon_->stop();
        startDaemon(row.second_start);
        EXPECT_EQ(call("GET", "/api/v1/vector/health").status, row.on_after ? 200 : 503);
        const json config = bodyOf(call("GET", "/api/v1/vector/config"));
        EXPECT_EQ(config["enabled"], row.on_after);
        EXPECT_EQ(config["embedding"]["url"],
                  std::string(row.embedding_url).empty() ? embedder_.url() : row.embedding_url);
    }
}

TEST_F(VectorRoutesTest, SettingsAnEarlierBuildKeptStayInForce) {
    // An earlier build wrote the settings file at every start, with no record of what the route
    // set: "enabled": true there, without the file's key, keeps the service on.
    startDaemon();
    fs::create_directories(vector_dir_);
    json earlier{
        {"enabled", true},
        {"storage_path", vector_dir_},
        {"search_threads", 2},
        {"embedding", {{"url", embedder_.url()}, {"dimension", kDimension}, {"model", "m1"}}}};
    daemon_->stop();
    std::ofstream(vector_dir_ + "/vector_config.json") << earlier.dump();
    startDaemon();
    json config = bodyOf(call("GET", "/api/v1/vector/config"));
    EXPECT_EQ(config["enabled"], true);
    EXPECT_EQ(config["search_threads"], 2);
    EXPECT_EQ(config["embedding"]["model"], "m1");

    // Written with the file's key: the file alone switched it on, so it ends with the key.
    daemon_->stop();
    std::ofstream(vector_dir_ + "/vector_config.json") << earlier.dump();
    startDaemon({{"vector_enabled", true}});
    config = bodyOf(call("GET", "/api/v1/vector/config"));
    EXPECT_EQ(config["enabled"], true);
    EXPECT_EQ(config["search_threads"], 2);
    EXPECT_EQ(config["embedding"]["model"], "nomic-embed-text");
    daemon_->stop();
    startDaemon();
    expectError(call("GET", "/api/v1/vector/health"), 503, kNotEnabled);
}

TEST_F(VectorRoutesTest, OffThenOnRestoresTheStoragePathAndItsNamespaces) {
    startDaemon();
    enable({{"backend", 1}, {"search_threads", 5}});
    const std::string sub = vector_dir_ + "/sub";
    ASSERT_EQ(callJson("PUT", "/api/v1/vector/config", json{{"storage_path", sub}}).status, 200);
    ASSERT_EQ(call("POST", "/api/v1/vector/namespaces/acme", R"({"id":"papers"})").status, 201);
    const json in_force = bodyOf(call("GET", "/api/v1/vector/config"));
    ASSERT_EQ(in_force["storage_path"], sub);

    ASSERT_EQ(call("PUT", "/api/v1/vector/config", R"({"enabled":false})").status, 200);
    json shown = bodyOf(call("GET", "/api/v1/vector/config"));
    json expected = in_force;
    expected["enabled"] = false;
    EXPECT_EQ(shown, expected);
    ASSERT_EQ(call("PUT", "/api/v1/vector/config", R"({"enabled":true})").status, 200);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config")), in_force);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/namespaces/acme")).at(0)["id"], "papers");

    // A restart of the daemon restores them as well.
    daemon_->stop();
    startDaemon();
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config")), in_force);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/namespaces/acme")).at(0)["id"], "papers");
}

TEST_F(VectorRoutesTest, AFolderWrittenByTheEarlierBuildIsServedWhole) {
    // The earlier build stored documents in "default_ns1.db" without a namespace record
    // (the dashboard's default ingest): made here by a run whose record is then dropped.
    startDaemon();
    enable();
    ASSERT_EQ(callJson("POST", "/api/v1/vector/documents/default/ns1",
                       json{{"documents",
                             {{{"id", "d1"},
                               {"content", "alpha words"},
                               {"source", "paper.pdf"},
                               {"embedding", {1, 0, 0, 0, 0, 0, 0, 0}}},
                              {{"id", "d2"},
                               {"content", "beta words"},
                               {"source", "notes.txt"},
                               {"embedding", {0, 1, 0, 0, 0, 0, 0, 0}}}}}})
                  .status,
              201);
    daemon_->stop();
    std::ofstream(vector_dir_ + "/namespaces.json") << "{}";
    startDaemon();

    struct Row {
        const char* what;
        std::string method, path;
        json body;
        int status;
        std::string key;
        json expected;
    };
    const std::vector<Row> rows = {
        {"search", "POST", "/api/v1/vector/search",
         json{{"tenant_id", "default"},
              {"namespace_id", "ns1"},
              {"query_embedding", {0, 1, 0, 0, 0, 0, 0, 0}},
              {"top_k", 1}},
         200, "results", nullptr},
        {"text search", "POST", "/api/v1/vector/text-search",
         json{{"tenant_id", "default"}, {"namespace_id", "ns1"}, {"query", "alpha"}}, 200,
         "success", true},
        {"get document", "GET", "/api/v1/vector/documents/default/ns1/d1", nullptr, 200, "content",
         "alpha words"},
        {"sources", "GET", "/api/v1/vector/sources/default/ns1", nullptr, 200, "",
         json{"notes.txt", "paper.pdf"}},
        {"namespace", "GET", "/api/v1/vector/namespaces/default/ns1", nullptr, 200,
         "document_count", 2},
        {"list", "GET", "/api/v1/vector/namespaces/default", nullptr, 200, "", nullptr},
        {"metrics", "GET", "/api/v1/vector/metrics", nullptr, 200, "total_documents", 2},
        {"delete", "DELETE", "/api/v1/vector/namespaces/default/ns1", nullptr, 200, "status",
         "deleted"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const HttpResponse reply = row.body.is_null() ? call(row.method, row.path)
                                                      : callJson(row.method, row.path, row.body);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        const json body = bodyOf(reply);
        if (std::string(row.what) == "search") {
            EXPECT_EQ(member(body, "/results/0/id"), "d2") << reply.body;
        } else if (std::string(row.what) == "list") {
            EXPECT_EQ(member(body, "/0/id"), "ns1") << reply.body;
            EXPECT_EQ(member(body, "/0/document_count"), 2);
        } else if (row.key.empty()) {
            EXPECT_EQ(body, row.expected);
        } else {
            EXPECT_EQ(body[row.key], row.expected) << reply.body;
        }
    }
    EXPECT_FALSE(fs::exists(vector_dir_ + "/default_ns1.db"));
    // Pairs with neither record nor file still open and create nothing.
    EXPECT_EQ(call("GET", "/api/v1/vector/documents/default/ghost/d1").status, 404);
    EXPECT_FALSE(fs::exists(vector_dir_ + "/default_ghost.db"));
}

TEST_F(VectorRoutesTest, TheNamespaceDocumentReportsItsStoredChunks) {
    startDaemon();
    enable({{"chunk_size", 20}, {"chunk_overlap", 0}});
    ASSERT_EQ(callJson("POST", "/api/v1/vector/ingest",
                       json{{"tenant_id", "acme"},
                            {"namespace_id", "papers"},
                            {"text", "First sentence here. Second sentence here. Third one."}})
                  .status,
              201);
    const json listed = bodyOf(call("GET", "/api/v1/vector/namespaces/acme")).at(0);
    const json read = bodyOf(call("GET", "/api/v1/vector/namespaces/acme/papers"));
    EXPECT_EQ(listed["total_chunks"], 3);
    EXPECT_EQ(read["total_chunks"], 3);
    EXPECT_EQ(read["document_count"], 3);
}

// The password of the embedding URL is a secret: no answer (the configuration, the errors of
// ingest and embed) and no log line shows it, while the stored settings keep it, also when a
// client writes back the configuration as GET showed it.
TEST_F(VectorRoutesTest, EmbeddingUrlCredentialsAreMaskedInAnswersAndLogs) {
    startDaemon();
    enable();
    const std::string address = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    const std::string secret = "EMBEDSECRET";
    const std::string url = "http://embeduser:" + secret + "@" + address;
    const std::string masked = "http://***@" + address;
    ASSERT_EQ(callJson("PUT", "/api/v1/vector/config", json{{"embedding", {{"url", url}}}}).status,
              200);

    struct Row {
        std::string method;
        std::string path;
        std::string body;
        std::string shows;  // what the answer holds in place of the URL
    };
    const std::vector<Row> rows = {
        {"GET", "/api/v1/vector/config", "", masked},
        {"POST", "/api/v1/vector/ingest", R"({"namespace_id":"n","text":"some words"})",
         "CURL error connecting to " + masked + "/api/embeddings"},
        {"POST", "/api/v1/vector/embed", R"({"text":"a"})",
         "CURL error connecting to " + masked + "/api/embeddings"},
        {"POST", "/api/v1/vector/search", R"({"namespace_id":"n","query":"words"})", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method + " " + row.path);
        const HttpResponse reply = call(row.method, row.path, row.body);
        EXPECT_EQ(reply.body.find(secret), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find(row.shows), std::string::npos) << reply.body;
    }
    EXPECT_EQ(member(bodyOf(call("GET", "/api/v1/vector/config")), "/embedding/url"), masked);

    // Written back as shown, with another setting changed: the stored URL keeps its password.
    json shown = bodyOf(call("GET", "/api/v1/vector/config"));
    shown["chunk_size"] = 321;
    ASSERT_EQ(callJson("PUT", "/api/v1/vector/config", shown).status, 200);
    const json kept = json::parse(readFile(vector_dir_ + "/vector_config.json"));
    EXPECT_EQ(member(kept, "/embedding/url"), url);
    EXPECT_EQ(kept["chunk_size"], 321);

    EXPECT_TRUE(daemon_->waitForError("Embedding provider reconfigured: " + masked))
        << daemon_->output();
    EXPECT_EQ(daemon_->output().find(secret), std::string::npos) << daemon_->output();
}

// Credentials in the query of the embedding URL are secrets as much as its password: GET shows
// them masked, no log line holds them, and the configuration written back as shown keeps them.
TEST_F(VectorRoutesTest, EmbeddingUrlQueryCredentialsAreMaskedInAnswersAndLogs) {
    startDaemon();
    enable();
    const std::string address = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    const std::string url = "http://" + address + "/v1?token=QTOK9&model=m&API_KEY=AKEY7";
    const std::string masked = "http://" + address + "/v1?token=***&model=m&API_KEY=***";
    ASSERT_EQ(callJson("PUT", "/api/v1/vector/config", json{{"embedding", {{"url", url}}}}).status,
              200);
    const json shown = bodyOf(call("GET", "/api/v1/vector/config"));
    EXPECT_EQ(member(shown, "/embedding/url"), masked);
    for (const char* secret : {"QTOK9", "AKEY7"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(shown.dump().find(secret), std::string::npos);
        const HttpResponse embedded = call("POST", "/api/v1/vector/embed", R"({"text":"a"})");
        EXPECT_EQ(embedded.body.find(secret), std::string::npos) << embedded.body;
    }
    ASSERT_EQ(callJson("PUT", "/api/v1/vector/config", shown).status, 200);
    EXPECT_EQ(member(json::parse(readFile(vector_dir_ + "/vector_config.json")), "/embedding/url"),
              url);
    EXPECT_TRUE(daemon_->waitForError("Embedding provider reconfigured: " + masked))
        << daemon_->output();
    EXPECT_EQ(daemon_->output().find("QTOK9"), std::string::npos) << daemon_->output();
    EXPECT_EQ(daemon_->output().find("AKEY7"), std::string::npos) << daemon_->output();
}

// An embedding server that quotes what it was sent (the URL's token and password, the Basic
// header libcurl made of them) in its error hands none of it back: every answer shows them
// masked wherever they stand, and so does the log.
TEST_F(VectorRoutesTest, EmbeddingServerErrorsNeverHandBackTheUrlCredentials) {
    startDaemon();
    const std::string asked = "/v1/api/embeddings?token=QTOKEN";
    StubReply refusal{401,
                      "invalid token 'QTOKEN' for user SECRETPW; sent {{header:Authorization}}",
                      {{"Content-Type", "text/plain"}}};
    refusal.echo = true;
    ASSERT_TRUE(embedder_.script(asked, {refusal}));
    const std::string address = embedder_.url().substr(std::string("http://").size());
    enable({{"embedding",
             {{"url", "http://user:SECRETPW@" + address + "/v1?token=QTOKEN"},
              {"dimension", kDimension}}}});
    const std::string shown = "invalid token '***' for user ***; sent Basic ***";
    struct Row {
        std::string path;
        std::string body;
    };
    const std::vector<Row> rows = {
        {"/api/v1/vector/embed", R"({"text":"a"})"},
        {"/api/v1/vector/ingest", R"({"namespace_id":"n","text":"some words"})"},
        {"/api/v1/vector/search", R"({"namespace_id":"n","query":"words"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const HttpResponse reply = call("POST", row.path, row.body);
        EXPECT_GE(reply.status, 400) << reply.body;
        for (const char* secret : {"QTOKEN", "SECRETPW", "dXNlcjpTRUNSRVRQVw=="}) {
            EXPECT_EQ(reply.body.find(secret), std::string::npos) << reply.body;
        }
    }
    const HttpResponse embedded = call("POST", "/api/v1/vector/embed", R"({"text":"a"})");
    EXPECT_EQ(embedded.status, 502);
    EXPECT_NE(embedded.body.find(shown), std::string::npos) << embedded.body;
    // The stand-in got the credentials the daemon sent: what came back is its quote of them.
    const std::vector<RecordedRequest> sent = embedder_.waitForRequests(asked, 1);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].headers.value("Authorization", ""), "Basic dXNlcjpTRUNSRVRQVw==");
    EXPECT_TRUE(daemon_->waitForError(shown)) << daemon_->output();
    for (const char* secret : {"QTOKEN", "SECRETPW", "dXNlcjpTRUNSRVRQVw=="}) {
        EXPECT_EQ(daemon_->output().find(secret), std::string::npos) << secret;
    }
}

// An embedding server whose JSON encoder escapes the password it quotes ("\u0026", every
// character, or every byte percent-encoded) hands none of it back through embed or ingest; the
// daemon's own part of the error (the server's host and port, the status code) stays as it is
// however short the password.
TEST_F(VectorRoutesTest, EmbeddingServerErrorsNeverHandBackThePasswordInAnySpelling) {
    startDaemon();
    const std::string address = embedder_.url().substr(std::string("http://").size());
    const std::string port = address.substr(address.find(':') + 1);
    struct Row {
        std::string password;
        std::string spelling;
    };
    std::vector<Row> rows;
    for (const char* spelling : {"json_safe", "u", "U", "pct", "pct_lower", "mixed"}) {
        rows.push_back({"PW&<x>", spelling});
    }
    rows.push_back({port.substr(0, 1), "json_safe"});  // a password the port holds
    rows.push_back({"0", "json_safe"});                // one the status code holds
    for (const Row& row : rows) {
        SCOPED_TRACE(row.password + " " + row.spelling);
        StubReply refusal{401, R"({"detail":"bad password {{password|)" + row.spelling + "}}\"}"};
        refusal.echo = true;
        expectEmbeddingErrorsQuote(
            row.password, refusal,
            "Unexpected response from http://***@" + address +
                R"(/api/embeddings (HTTP 401): {"detail":"bad password ***"})");
    }
    // What came back is the stand-in's quote of what the daemon sent.
    const std::vector<RecordedRequest> sent = embedder_.waitForRequests("/api/embeddings", 1);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().headers.value("Authorization", ""), "Basic dTpQVyY8eD4=");
}

// A password an embedding server quotes in a spelling a client decodes over two layers (an
// HTML or percent layer over JSON escapes, "\\\\&bsol;u0057": JSON reads "\\\\" whole), or in a
// member name the parser's message escapes again, never comes back: embed and ingest answer
// with it masked, the daemon's own part of the error as it is.
TEST_F(VectorRoutesTest, EmbeddingServerRepliesNeverHandBackThePasswordAcrossTwoLayers) {
    startDaemon();
    const std::string address = embedder_.url().substr(std::string("http://").size());
    const std::string endpoint = "http://***@" + address + "/api/embeddings";
    struct Row {
        std::string password;  // as the URL writes it
        StubReply reply;
        std::string shown;  // what the error quotes
    };
    const std::vector<std::pair<std::string, std::string>> text = {{"Content-Type", "text/plain"}};
    const std::vector<Row> rows = {
        {"Qz7%5CWx9pLm",
         {401, R"(bad password Qz7\\&bsol;u0057x9pLm end)", text},
         endpoint + " (HTTP 401): bad password *** end"},
        {"Qz7%5CWx9pLm",
         {401, R"({"detail":"bad password Qz7\\%5Cu0057x9pLm end"})"},
         endpoint + R"( (HTTP 401): {"detail":"bad password *** end"})"},
        {"Pw9Xq7LkZm",
         {200, R"({"embedding":[1,2,3,4],"\\\\u0050w9Xq7LkZm":1e999})"},
         "Parse error from " + endpoint + ": *** is a number out of range: 1e999"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply.body);
        expectEmbeddingErrorsQuote(row.password, row.reply, row.shown);
    }
}

// The embedding server's vectors are read as it sent them, whatever the URL's password shares
// with their digits: ingest, search and embed answer with the server's values, never a 502 of a
// reply spoiled by the mask.
TEST_F(VectorRoutesTest, AnEmbeddingUrlsPasswordNeverChangesTheVectorsRead) {
    startDaemon();
    const std::string address = embedder_.url().substr(std::string("http://").size());
    const std::vector<float> served = {0.0123456f, 0.51234f, 1234.0f, 12.34f, 0, 0, 0, 0};
    ASSERT_TRUE(embedder_.script("/api/embeddings", {{200, json{{"embedding", served}}.dump()}}));
    enable({{"embedding", {{"url", "http://u:1234@" + address}, {"dimension", kDimension}}}});
    ASSERT_EQ(
        call("POST", "/api/v1/vector/namespaces/acme", R"({"id":"n","embedding_dim":8})").status,
        201);
    std::vector<float> across(kDimension, 0.0f);
    across[5] = 1.0f;
    const json documents = {{"documents",
                             {{{"id", "along"}, {"content", "a"}, {"embedding", served}},
                              {{"id", "across"}, {"content", "b"}, {"embedding", across}}}}};
    ASSERT_EQ(callJson("POST", "/api/v1/vector/documents/acme/n", documents).status, 201);

    const HttpResponse embedded = call("POST", "/api/v1/vector/embed", R"({"text":"words"})");
    ASSERT_EQ(embedded.status, 200) << embedded.body;
    EXPECT_EQ(bodyOf(embedded)["embedding"].get<std::vector<float>>(), served);
    const HttpResponse ingested =
        call("POST", "/api/v1/vector/ingest",
             R"({"tenant_id":"acme","namespace_id":"n","text":"some words"})");
    ASSERT_EQ(ingested.status, 201) << ingested.body;
    const HttpResponse found =
        call("POST", "/api/v1/vector/search",
             R"({"tenant_id":"acme","namespace_id":"n","query":"words","min_score":0.5})");
    ASSERT_EQ(found.status, 200) << found.body;
    const json hits = bodyOf(found)["results"];
    std::set<std::string> ids;
    for (const json& hit : hits) {
        ids.insert(hit["id"].get<std::string>());
        EXPECT_NEAR(hit["score"].get<double>(), 1.0, 1e-6) << hit.dump();
    }
    EXPECT_EQ(ids, (std::set<std::string>{"along", bodyOf(ingested)["ids"][0].get<std::string>()}));
}

// Every invisible character is refused, by name, in each URL of the vector settings: the
// embedding URL and chromadb_url through the route, and the embedding URL of the daemon's
// configuration file (the service then stays off and says why). Nothing changes.
TEST_F(VectorRoutesTest, InvisibleCharactersInItsUrlsAreRefusedByName) {
    startDaemon();
    enable();
    const json before = bodyOf(call("GET", "/api/v1/vector/config"));
    const std::string refused =
        "URL must not hold control characters, blanks or invisible characters (";
    for (const InvisibleCharacter& c : invisibleCharacters()) {
        SCOPED_TRACE(c.name);
        expectError(callJson("PUT", "/api/v1/vector/config",
                             json{{"embedding", {{"url", "http://127.0.0.1:1/a" + c.utf8 + "b"}}}}),
                    400, "Embedding " + refused + c.name + ")");
        expectError(callJson("PUT", "/api/v1/vector/config",
                             json{{"chromadb_url", "http://chroma" + c.utf8 + ".example:8000"}}),
                    400, "ChromaDB " + refused + c.name + ")");
    }
    expectError(callJson("PUT", "/api/v1/vector/config",
                         json{{"chromadb_url", "gopher://127.0.0.1:70/_x"}}),
                400, "ChromaDB URL must start with http:// or https://");
    expectError(callJson("PUT", "/api/v1/vector/config",
                         json{{"embedding", {{"url", "http://user:p@ss@127.0.0.1:1/"}}}}),
                400, "Embedding URL user information must not hold \"@\" (write it as %40)");
    // What stands before the last "@" may be a password: a refusal never quotes it.
    for (const std::string url :
         {"https://u:Kx7q?PW9Qz7@127.0.0.1/v1", "https://u:Pw9#Xq7LkZ@h:0/x"}) {
        SCOPED_TRACE(url);
        expectError(callJson("PUT", "/api/v1/vector/config", json{{"embedding", {{"url", url}}}}),
                    400, "Embedding URL port must be a number from 1 to 65535 (***)");
    }
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config")), before);
    ASSERT_EQ(callJson("PUT", "/api/v1/vector/config",
                       json{{"chromadb_url", "http://chroma.example:8000"}})
                  .status,
              200);

    daemon_->stop();
    fs::remove_all(vector_dir_);
    // The file's URL is a stored value: refused, it stops nothing. The service runs without an
    // embedder and says why.
    startDaemon({{"vector_enabled", true},
                 {"embedding_url", "http://127.0.0.1:1/a" + utf8Of(0x200C) + "b"}});
    const json health = bodyOf(call("GET", "/api/v1/vector/health"));
    EXPECT_EQ(health["enabled"], true);
    EXPECT_EQ(health["embedding_available"], false);
    EXPECT_EQ(member(health, "/refused_settings/0/reason"), "Embedding " + refused + "U+200C)");
    EXPECT_TRUE(daemon_->waitForError("Stored setting embedding.url refused")) << daemon_->output();
}

// Numbers an earlier build stored that today's checks refuse (an embedding dimension above the
// limit, a chunk overlap not below the chunk size) stop nothing either: the service starts and
// serves its namespaces with the defaults in their place, the configuration and health answers
// name each value and why, the settings written back as shown are taken, and a PUT that replaces
// a value puts it right.
TEST_F(VectorRoutesTest, StoredNumbersTodaysChecksRefuseStopNothingAndAnyChangeRepairsThem) {
    startDaemon();
    enable();
    ASSERT_EQ(call("POST", "/api/v1/vector/namespaces/t1", R"({"id":"ns1"})").status, 201);
    daemon_->stop();
    json earlier = json::parse(readFile(vector_dir_ + "/vector_config.json"));
    earlier.erase("set_through_route");
    earlier["embedding"]["dimension"] = 20000;
    earlier["chunk_size"] = 100;
    earlier["chunk_overlap"] = 200;
    std::ofstream(vector_dir_ + "/vector_config.json") << earlier.dump();
    startDaemon();

    const json dimension = {{"field", "embedding.dimension"},
                            {"in_force", "768"},
                            {"reason", "Embedding dimension must be between 1 and 16384"},
                            {"value", "20000"}};
    const json chunking = {{"field", "chunk_overlap"},
                           {"in_force", "50"},
                           {"reason", "chunk_overlap must be less than chunk_size"},
                           {"value", "200"}};
    const HttpResponse listed = call("GET", "/api/v1/vector/namespaces/t1");
    ASSERT_EQ(listed.status, 200) << listed.body << daemon_->output();
    EXPECT_EQ(member(bodyOf(listed), "/0/id"), "ns1");
    const json shown = bodyOf(call("GET", "/api/v1/vector/config"));
    EXPECT_EQ(shown["enabled"], true);
    EXPECT_EQ(shown["refused_settings"], json::array({dimension, chunking}));
    const json health = bodyOf(call("GET", "/api/v1/vector/health"));
    EXPECT_EQ(health["refused_settings"], json::array({dimension, chunking}));
    // The default stands in.
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/metrics"))["embedding_dimension"], 768);
    EXPECT_TRUE(daemon_->waitForError("Stored setting embedding.dimension refused"))
        << daemon_->output();

    ASSERT_EQ(callJson("PUT", "/api/v1/vector/config", shown).status, 200);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config"))["refused_settings"],
              json::array({dimension, chunking}));
    // A change of each is judged by today's checks, and repairs it once taken.
    expectError(callJson("PUT", "/api/v1/vector/config", json{{"chunk_overlap", 150}}), 400,
                "chunk_overlap must be less than chunk_size");
    HttpResponse reply =
        callJson("PUT", "/api/v1/vector/config", json{{"embedding", {{"dimension", 384}}}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config"))["refused_settings"],
              json::array({chunking}));
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/metrics"))["embedding_dimension"], 384);
    reply = callJson("PUT", "/api/v1/vector/config", json{{"chunk_overlap", 10}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_FALSE(bodyOf(call("GET", "/api/v1/vector/config")).contains("refused_settings"));
    const json kept = json::parse(readFile(vector_dir_ + "/vector_config.json"));
    EXPECT_EQ(member(kept, "/embedding/dimension"), 384);
    EXPECT_EQ(kept["chunk_size"], 100);
    EXPECT_EQ(kept["chunk_overlap"], 10);
}

// Settings an earlier build stored that today's URL check refuses (a chromadb_url without a
// scheme, an embedding URL holding U+200C): the service starts on them and serves its
// namespaces, the embedder is unavailable without being contacted, the configuration and health
// answers name each value and why, a PUT that writes the settings back as shown is taken, and
// any PUT that replaces or clears a value puts it right, whether the service is on or off.
TEST_F(VectorRoutesTest, StoredUrlsTodaysCheckRefusesStopNothingAndAnyChangeRepairsThem) {
    startDaemon();
    enable();
    ASSERT_EQ(call("POST", "/api/v1/vector/namespaces/t1", R"({"id":"ns1"})").status, 201);
    daemon_->stop();
    const std::string bad_embedding = embedder_.url() + "/a" + utf8Of(0x200C) + "b";
    // As the earlier build wrote the file: no record of what the route set.
    json earlier = json::parse(readFile(vector_dir_ + "/vector_config.json"));
    earlier.erase("set_through_route");
    earlier["chromadb_url"] = "chroma:8000";
    earlier["embedding"]["url"] = bad_embedding;
    std::ofstream(vector_dir_ + "/vector_config.json") << earlier.dump();
    startDaemon();

    const json refused = json::array(
        {{{"field", "embedding.url"},
          {"reason",
           "Embedding URL must not hold control characters, blanks or invisible characters "
           "(U+200C)"},
          {"value", bad_embedding}},
         {{"field", "chromadb_url"},
          {"reason", "ChromaDB URL must start with http:// or https://"},
          {"value", "chroma:8000"}}});
    const HttpResponse listed = call("GET", "/api/v1/vector/namespaces/t1");
    ASSERT_EQ(listed.status, 200) << listed.body << daemon_->output();
    EXPECT_EQ(member(bodyOf(listed), "/0/id"), "ns1");
    json shown = bodyOf(call("GET", "/api/v1/vector/config"));
    EXPECT_EQ(shown["enabled"], true);
    EXPECT_EQ(shown["refused_settings"], refused);
    const json health = bodyOf(call("GET", "/api/v1/vector/health"));
    EXPECT_EQ(health["refused_settings"], refused);
    EXPECT_EQ(health["embedding_available"], false);
    expectError(call("POST", "/api/v1/vector/embed", R"({"text":"a"})"), 502,
                "Embedding generation failed: " + refused[0]["reason"].get<std::string>());
    for (const RecordedRequest& request : embedder_.requests()) {
        EXPECT_EQ(request.path.rfind("/api/", 0), 0u) << request.path;  // never the refused URL
    }

    // Written back as shown, "enabled" included, as the dashboard saves: taken, still reported.
    ASSERT_EQ(callJson("PUT", "/api/v1/vector/config", shown).status, 200);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config"))["refused_settings"], refused);
    // Cleared, and replaced: each repair is kept.
    HttpResponse reply = call("PUT", "/api/v1/vector/config", R"({"chromadb_url":""})");
    EXPECT_EQ(reply.body, R"({"status":"updated"})");
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config"))["refused_settings"],
              json::array({refused[0]}));
    reply =
        callJson("PUT", "/api/v1/vector/config", json{{"embedding", {{"url", embedder_.url()}}}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    shown = bodyOf(call("GET", "/api/v1/vector/config"));
    EXPECT_FALSE(shown.contains("refused_settings")) << shown;
    EXPECT_EQ(call("POST", "/api/v1/vector/embed", R"({"text":"a"})").status, 200);
    const json kept = json::parse(readFile(vector_dir_ + "/vector_config.json"));
    EXPECT_EQ(kept["chromadb_url"], "");
    EXPECT_EQ(member(kept, "/embedding/url"), embedder_.url());

    // Stored while the service is off (the configuration file's embedding URL then rules): a PUT
    // that clears the value repairs it too.
    daemon_->stop();
    earlier["enabled"] = false;
    std::ofstream(vector_dir_ + "/vector_config.json") << earlier.dump();
    startDaemon();
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config"))["refused_settings"],
              json::array({refused[1]}));
    reply = callJson("PUT", "/api/v1/vector/config", json{{"chromadb_url", ""}});
    EXPECT_EQ(reply.body, R"({"status":"updated"})");
    shown = bodyOf(call("GET", "/api/v1/vector/config"));
    EXPECT_EQ(shown["enabled"], false);
    EXPECT_FALSE(shown.contains("refused_settings")) << shown;
    EXPECT_EQ(call("PUT", "/api/v1/vector/config", R"({"enabled":true})").status, 200);
    EXPECT_EQ(member(bodyOf(call("GET", "/api/v1/vector/config")), "/embedding/url"),
              embedder_.url());
}

// A URL holding the mask, as answers and the page show a stored one, never stores the mask as a
// credential: naming the stored URL's scheme, host and port (another path, as the page's field
// was edited), it keeps the stored credentials; naming another host, port or scheme, or where
// nothing is stored, it is refused.
TEST_F(VectorRoutesTest, MaskedCredentialsAreKeptForTheSameOriginAndRefusedElsewhere) {
    startDaemon();
    enable();
    const std::string stored = "http://admin:hunter2@127.0.0.1:25622/";
    ASSERT_EQ(
        callJson("PUT", "/api/v1/vector/config", json{{"embedding", {{"url", stored}}}}).status,
        200);
    const auto storedUrl = [&] {
        return member(json::parse(readFile(vector_dir_ + "/vector_config.json")), "/embedding/url");
    };
    EXPECT_EQ(member(bodyOf(call("GET", "/api/v1/vector/config")), "/embedding/url"),
              "http://***@127.0.0.1:25622/");
    HttpResponse reply = callJson("PUT", "/api/v1/vector/config",
                                  json{{"embedding", {{"url", "http://***@127.0.0.1:25622/v2"}}}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(storedUrl(), "http://admin:hunter2@127.0.0.1:25622/v2");

    const std::string why = "URL holds the mask *** in place of its credentials: write them out";
    struct Row {
        json body;
        std::string error;
    };
    const std::vector<Row> rows = {
        {json{{"embedding", {{"url", "http://***@127.0.0.1:11434/"}}}}, "Embedding " + why},
        {json{{"embedding", {{"url", "https://***@127.0.0.1:25622/"}}}}, "Embedding " + why},
        {json{{"embedding", {{"url", "http://***@localhost:25622/"}}}}, "Embedding " + why},
        {json{{"embedding", {{"url", "http://admin:***@127.0.0.1:25622/"}}}}, "Embedding " + why},
        {json{{"embedding", {{"url", "http://127.0.0.1:25622/?token=***"}}}}, "Embedding " + why},
        {json{{"chromadb_url", "http://***@chroma.example:8000"}}, "ChromaDB " + why},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body.dump());
        expectError(callJson("PUT", "/api/v1/vector/config", row.body), 400, row.error);
    }
    EXPECT_EQ(storedUrl(), "http://admin:hunter2@127.0.0.1:25622/v2");
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config"))["chromadb_url"], "");
}

// An embedding URL with a query keeps it after the paths the daemon adds, and the server's
// reply, quoting the path it was asked for, is masked in the answer and the log.
TEST_F(VectorRoutesTest, EmbeddingPathsJoinBeforeTheQueryAndRepliesAreMasked) {
    startDaemon();
    const std::string query = "?token=EMBTOK";
    const std::string asked = "/echo404/api/embeddings" + query;
    ASSERT_TRUE(embedder_.script(asked, {{404, "Cannot POST " + asked}}));
    enable({{"embedding", {{"url", embedder_.url() + "/echo404" + query}, {"dimension", 8}}}});
    const HttpResponse reply = call("POST", "/api/v1/vector/embed", R"({"text":"a"})");
    EXPECT_EQ(reply.status, 502);
    EXPECT_NE(reply.body.find("Cannot POST /echo404/api/embeddings?token=***"), std::string::npos)
        << reply.body;
    EXPECT_EQ(embedder_.waitForRequests(asked, 1).size(), 1u);
    EXPECT_EQ(embedder_.waitForRequests("/echo404/api/tags" + query, 1).size(), 1u);
    for (const RecordedRequest& request : embedder_.requests()) {
        EXPECT_EQ(request.path.find(query + "/"), std::string::npos) << request.path;
    }
    EXPECT_TRUE(daemon_->waitForError("Cannot POST /echo404/api/embeddings?token=***"))
        << daemon_->output();
    EXPECT_EQ(reply.body.find("EMBTOK"), std::string::npos) << reply.body;
    EXPECT_EQ(daemon_->output().find("EMBTOK"), std::string::npos) << daemon_->output();
}

// A stored member of the wrong type (the embedding dimension or search_threads written as text)
// is a refused setting like any other: the service starts on the rest of the file (the URL with
// its credentials, the model, "enabled") with the value it was read over in its place, the
// answers and the log name it, a PUT of other members (or of everything as shown) keeps it as
// stored, and a PUT that sets it anew repairs it.
TEST_F(VectorRoutesTest, StoredMembersOfTheWrongTypeAreRefusedAndTheRestOfTheFileKept) {
    startDaemon();
    const std::string host = embedder_.url().substr(std::string("http://").size());
    const std::string url = "http://user:SECRETPW@" + host;
    enable({{"embedding", {{"url", url}, {"model", "kept-model"}, {"dimension", kDimension}}}});
    daemon_->stop();
    json stored = json::parse(readFile(vector_dir_ + "/vector_config.json"));
    stored["embedding"]["dimension"] = "8";
    stored["search_threads"] = "4";
    std::ofstream(vector_dir_ + "/vector_config.json") << stored.dump();
    startDaemon();

    // In force: the configuration file's dimension, the default search threads.
    const json dimension = {{"field", "embedding.dimension"},
                            {"in_force", std::to_string(kDimension)},
                            {"reason", "embedding.dimension must be a number"},
                            {"value", "\"8\""}};
    const json threads = {{"field", "search_threads"},
                          {"in_force", "4"},
                          {"reason", "search_threads must be a number"},
                          {"value", "\"4\""}};
    const json shown = bodyOf(call("GET", "/api/v1/vector/config"));
    EXPECT_EQ(shown["enabled"], true);
    EXPECT_EQ(member(shown, "/embedding/url"), "http://***@" + host);
    EXPECT_EQ(member(shown, "/embedding/model"), "kept-model");
    EXPECT_EQ(shown["refused_settings"], json::array({dimension, threads}));
    EXPECT_EQ(member(shown, "/in_force/search_threads"), 4);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/health"))["refused_settings"],
              json::array({dimension, threads}));
    EXPECT_EQ(call("POST", "/api/v1/vector/embed", R"({"text":"a"})").status, 200);
    EXPECT_TRUE(daemon_->waitForError("Stored setting search_threads refused (\"4\")"))
        << daemon_->output();

    const auto kept = [&] { return json::parse(readFile(vector_dir_ + "/vector_config.json")); };
    HttpResponse reply = callJson("PUT", "/api/v1/vector/config", shown);
    EXPECT_EQ(reply.body, R"({"status":"updated"})");
    EXPECT_EQ(member(kept(), "/embedding/dimension"), "8");
    EXPECT_EQ(kept()["search_threads"], "4");
    reply = callJson("PUT", "/api/v1/vector/config", json{{"chunk_size", 400}});
    EXPECT_EQ(reply.body, R"({"status":"updated"})");
    EXPECT_EQ(member(kept(), "/embedding/dimension"), "8");

    // One member set anew: it alone changes.
    reply = callJson("PUT", "/api/v1/vector/config", json{{"embedding", {{"dimension", 8}}}});
    EXPECT_EQ(reply.body, R"({"status":"updated"})");
    json file = kept();
    EXPECT_EQ(member(file, "/embedding/dimension"), 8);
    EXPECT_EQ(member(file, "/embedding/url"), url);
    EXPECT_EQ(member(file, "/embedding/model"), "kept-model");
    EXPECT_EQ(file["enabled"], true);
    EXPECT_EQ(file["chunk_size"], 400);
    EXPECT_EQ(file["search_threads"], "4");
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config"))["refused_settings"],
              json::array({threads}));
    reply = callJson("PUT", "/api/v1/vector/config", json{{"search_threads", 4}});
    EXPECT_EQ(reply.body, R"({"status":"updated"})");
    EXPECT_FALSE(bodyOf(call("GET", "/api/v1/vector/config")).contains("refused_settings"));
    EXPECT_EQ(kept()["search_threads"], 4);

    // Stored while the service is off, repaired the same way.
    daemon_->stop();
    file = kept();
    file["enabled"] = false;
    file["search_threads"] = "4";
    std::ofstream(vector_dir_ + "/vector_config.json") << file.dump();
    startDaemon();
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config"))["refused_settings"],
              json::array({threads}));
    reply = callJson("PUT", "/api/v1/vector/config", json{{"search_threads", 4}});
    EXPECT_EQ(reply.body, R"({"status":"updated"})");
    EXPECT_EQ(kept()["search_threads"], 4);
    EXPECT_EQ(member(kept(), "/embedding/url"), url);
}

// Each member of a PUT is held to its range, the answer naming it, and nothing changes: the
// integer settings, and a storage path that names a file (or lies below one).
TEST_F(VectorRoutesTest, EachMemberIsCheckedAgainstItsRangeNamingIt) {
    startDaemon();
    enable();
    const std::string file = vector_dir_ + "/a-file";
    std::ofstream(file) << "x";
    struct Row {
        json body;
        std::string error;
    };
    const std::vector<Row> rows = {
        {{{"search_threads", 0}}, "search_threads must be an integer from 1 to 64, not 0"},
        {{{"search_threads", 1000}}, "search_threads must be an integer from 1 to 64, not 1000"},
        {{{"embedding", {{"batch_size", -5}}}},
         "embedding.batch_size must be an integer from 1 to 65536, not -5"},
        {{{"max_batch_size", 0}}, "max_batch_size must be an integer from 1 to 65536, not 0"},
        {{{"embedding", {{"type", 7}}}}, "embedding.type must be an integer from 0 to 1, not 7"},
        {{{"backend", 99}}, "backend must be an integer from 0 to 3, not 99"},
        {{{"storage_path", file}}, "storage_path must name a directory: " + file + " is not one"},
        {{{"storage_path", file + "/sub"}},
         "storage_path must name a directory: " + file + " is not one"},
    };
    const json before = bodyOf(call("GET", "/api/v1/vector/config"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body.dump());
        expectError(callJson("PUT", "/api/v1/vector/config", row.body), 400, row.error);
    }
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config")), before);
    for (const json& ends : {json{{"search_threads", 1}}, json{{"search_threads", 64}},
                             json{{"max_batch_size", 1}, {"embedding", {{"batch_size", 65536}}}}}) {
        const HttpResponse reply = callJson("PUT", "/api/v1/vector/config", ends);
        EXPECT_EQ(reply.body, R"({"status":"updated"})") << ends;
    }
}

// Integers stored out of their ranges (search_threads 0, an earlier build's backend 99) stop
// nothing: listed with the value that stands in for each, kept as stored by a PUT of others.
TEST_F(VectorRoutesTest, StoredIntegersOutOfTheirRangesAreListedWithTheValueInForce) {
    startDaemon();
    enable();
    ASSERT_EQ(call("POST", "/api/v1/vector/namespaces/t1", R"({"id":"ns1"})").status, 201);
    daemon_->stop();
    json stored = json::parse(readFile(vector_dir_ + "/vector_config.json"));
    stored["search_threads"] = 0;
    stored["backend"] = 99;
    std::ofstream(vector_dir_ + "/vector_config.json") << stored.dump();
    startDaemon();
    const json threads = {{"field", "search_threads"},
                          {"in_force", "4"},
                          {"reason", "search_threads must be an integer from 1 to 64"},
                          {"value", "0"}};
    const json backend = {{"field", "backend"},
                          {"in_force", "0"},
                          {"reason", "backend must be an integer from 0 to 3"},
                          {"value", "99"}};
    const json shown = bodyOf(call("GET", "/api/v1/vector/config"));
    EXPECT_EQ(shown["refused_settings"], json::array({threads, backend}));
    // The backend reported as the one in use is the one in force, never the refused value.
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/health"))["backend"], 0);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/metrics"))["backend"], 0);
    EXPECT_NE(daemon_->output().find("[VectorStorage] Initialized with backend: 0,"),
              std::string::npos)
        << daemon_->output();
    EXPECT_EQ(daemon_->output().find("Initialized with backend: 99"), std::string::npos);
    EXPECT_EQ(member(bodyOf(call("GET", "/api/v1/vector/namespaces/t1")), "/0/id"), "ns1");
    EXPECT_EQ(callJson("PUT", "/api/v1/vector/config", shown).status, 200);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config"))["refused_settings"],
              json::array({threads, backend}));
    EXPECT_EQ(callJson("PUT", "/api/v1/vector/config", json{{"search_threads", 2}}).status, 200);
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config"))["refused_settings"],
              json::array({backend}));
}

// A namespace whose record cannot be written to the namespace file is not created: the answer
// says so (never 201) and the namespace is not listed.
TEST_F(VectorRoutesTest, ANamespaceWhoseRecordCannotBeKeptIsNotCreated) {
    startDaemon();
    enable();
    const std::string records = vector_dir_ + "/namespaces.json";
    fs::remove(records);
    fs::create_directory(records);  // no file can be renamed over it
    const HttpResponse reply = call("POST", "/api/v1/vector/namespaces/t1", R"({"id":"ns1"})");
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(member(bodyOf(reply), "/error")
                  .get<std::string>()
                  .rfind("Namespace could not be recorded: ", 0),
              0u)
        << reply.body;
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/namespaces/t1")), json::array());
    fs::remove(records);
    EXPECT_EQ(call("POST", "/api/v1/vector/namespaces/t1", R"({"id":"ns1"})").status, 201);
}

// A removal the namespace file cannot keep is no removal: answered with its cause, the namespace
// stays listed with its documents (as the file still lists it), and goes once the file can be
// rewritten, for good.
TEST_F(VectorRoutesTest, ANamespaceWhoseRemovalCannotBeKeptStays) {
    startDaemon();
    enable();
    ASSERT_EQ(call("POST", "/api/v1/vector/namespaces/t1", R"({"id":"ns1"})").status, 201);
    const json document = {
        {"documents", json::array({{{"id", "a"},
                                    {"content", "kept"},
                                    {"embedding", std::vector<double>(kDimension, 0.5)}}})}};
    ASSERT_EQ(callJson("POST", "/api/v1/vector/documents/t1/ns1", document).status, 201);
    const std::string records = vector_dir_ + "/namespaces.json";
    fs::remove(records);
    fs::create_directory(records);  // no file can be renamed over it
    const HttpResponse reply = call("DELETE", "/api/v1/vector/namespaces/t1/ns1");
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(member(bodyOf(reply), "/error")
                  .get<std::string>()
                  .rfind("Namespace removal could not be recorded: ", 0),
              0u)
        << reply.body;
    EXPECT_EQ(member(bodyOf(call("GET", "/api/v1/vector/namespaces/t1")), "/0/id"), "ns1");
    EXPECT_EQ(member(bodyOf(call("GET", "/api/v1/vector/documents/t1/ns1/a")), "/content"), "kept");
    fs::remove(records);
    EXPECT_EQ(call("DELETE", "/api/v1/vector/namespaces/t1/ns1").status, 200);
    daemon_->stop();
    startDaemon();
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/namespaces/t1")), json::array());
}

// A storage path an earlier build stored that names a file stops nothing: it is a refused
// setting (listed with its reason, the vector path in force), the file's other settings hold,
// and namespaces are kept in the vector path. The stored value stays in the file through starts,
// changes of other settings and a change sending it back as shown, until one names another path.
TEST_F(VectorRoutesTest, AStoredStoragePathNamingAFileIsRefusedAndTheVectorPathServes) {
    startDaemon();
    enable({{"chunk_size", 20}, {"chunk_overlap", 0}});
    daemon_->stop();
    const std::string settings = vector_dir_ + "/vector_config.json";
    const std::string file = vector_dir_ + "/a-file";
    std::ofstream(file) << "x";
    json stored = json::parse(readFile(settings));
    stored.erase("set_through_route");  // an earlier build's file: its values count as set
    stored["storage_path"] = file;
    std::ofstream(settings) << stored.dump();
    startDaemon();
    const json refused = {{"field", "storage_path"},
                          {"in_force", vector_dir_},
                          {"reason", "storage_path must name a directory: " + file + " is not one"},
                          {"value", file}};
    const json shown = bodyOf(call("GET", "/api/v1/vector/config"));
    EXPECT_EQ(shown["enabled"], true) << shown;
    EXPECT_EQ(shown["refused_settings"], json::array({refused})) << shown;
    EXPECT_EQ(shown["storage_path"], file);  // as stored, as every refused setting shows
    EXPECT_EQ(member(shown, "/in_force/storage_path"), vector_dir_);
    EXPECT_EQ(shown["chunk_size"], 20);
    EXPECT_EQ(call("POST", "/api/v1/vector/namespaces/t1", R"({"id":"ns1"})").status, 201);
    EXPECT_EQ(member(bodyOf(call("GET", "/api/v1/vector/namespaces/t1")), "/0/id"), "ns1");
    EXPECT_TRUE(fs::is_regular_file(vector_dir_ + "/namespaces.json"));
    EXPECT_EQ(json::parse(readFile(settings))["storage_path"], file);

    EXPECT_EQ(
        callJson("PUT", "/api/v1/vector/config", json{{"chunk_size", 30}, {"storage_path", file}})
            .body,
        R"({"status":"updated"})");
    EXPECT_EQ(json::parse(readFile(settings))["storage_path"], file);
    daemon_->stop();
    startDaemon();
    const json again = bodyOf(call("GET", "/api/v1/vector/config"));
    EXPECT_EQ(again["refused_settings"], json::array({refused})) << again;
    EXPECT_EQ(again["chunk_size"], 30);
    EXPECT_EQ(member(bodyOf(call("GET", "/api/v1/vector/namespaces/t1")), "/0/id"), "ns1");

    EXPECT_EQ(callJson("PUT", "/api/v1/vector/config", json{{"storage_path", vector_dir_}}).body,
              R"({"status":"updated"})");
    EXPECT_FALSE(bodyOf(call("GET", "/api/v1/vector/config")).contains("refused_settings"));
    EXPECT_EQ(json::parse(readFile(settings))["storage_path"], vector_dir_);
}

// Stored values reach the log escaped: an embedding URL and model holding control characters (a
// NUL, a new line, a carriage return, a C1 control) never write them raw. A stored empty embedding
// URL is a refused setting, and the health answer's "degraded" says why.
TEST_F(VectorRoutesTest, StoredControlCharactersAreEscapedInTheLogAndAnEmptyUrlIsRefused) {
    startDaemon();
    enable();
    daemon_->stop();
    json stored = json::parse(readFile(vector_dir_ + "/vector_config.json"));
    stored.erase("set_through_route");  // an earlier build's file: its values count as set
    stored["embedding"]["url"] = std::string("http://127.0.0.1:1/a") + '\0' + "b";
    stored["embedding"]["model"] =
        "m\nFORGED LINE\x1b[2J\r\xc2\x9b"
        "2K";
    std::ofstream(vector_dir_ + "/vector_config.json") << stored.dump();
    startDaemon();
    EXPECT_TRUE(daemon_->waitForOutput(
        "Vector storage initialized with embedding: http://127.0.0.1:1/a\\x00b "
        "model=m\\x0aFORGED LINE\\x1b[2J\\x0d\\xc2\\x9b2K"))
        << daemon_->output();
    EXPECT_TRUE(
        daemon_->waitForError("Stored setting embedding.url refused (http://127.0.0.1:1/a\\x00b)"))
        << daemon_->output();
    const std::string log = daemon_->output();
    EXPECT_EQ(log.find('\0'), std::string::npos);
    for (const char raw : {'\x1b', '\r', '\x9b'}) {
        EXPECT_EQ(log.find(raw), std::string::npos);
    }
    EXPECT_EQ(log.find("\nFORGED"), std::string::npos);

    daemon_->stop();
    stored["embedding"]["url"] = "";
    stored["embedding"]["model"] = "m";
    std::ofstream(vector_dir_ + "/vector_config.json") << stored.dump();
    startDaemon();
    const json refused = {
        {"field", "embedding.url"}, {"reason", "Embedding URL must not be empty"}, {"value", ""}};
    EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/config"))["refused_settings"],
              json::array({refused}));
    json health = bodyOf(call("GET", "/api/v1/vector/health"));
    for (int tries = 0; tries < kStateChecks && health["status"] != "degraded"; ++tries) {
        health = bodyOf(call("GET", "/api/v1/vector/health"));
    }
    EXPECT_EQ(health["status"], "degraded") << health;
    EXPECT_EQ(health["reason"], "Embedding URL must not be empty") << health;
    EXPECT_EQ(health["refused_settings"], json::array({refused}));
}

}  // namespace
}  // namespace kq_test
