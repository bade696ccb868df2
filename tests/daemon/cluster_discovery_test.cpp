#include "daemon/cluster_discovery.h"

#include <gtest/gtest.h>

#include "kq_test/stub_controller.h"

namespace korvax::discovery {
namespace {

using kq_test::StubController;
using kq_test::StubReply;

constexpr const char* kInventory = R"({
  "inference_workers": [
    {"id": "w1", "url": "http://inf:1", "hostname": "h1", "status": "online",
     "worker_type": "inference", "backend_type": "llama", "capabilities": ["chat", 7],
     "models": ["m1"], "supports_embeddings": true},
    {"id": "w2", "url": ""}
  ],
  "data_workers": [{"id": "d1", "url": "http://data:2"}],
  "embedding_providers": [
    {"worker_id": "w1", "url": "http://emb:1", "type": "vllm", "models": ["e1", "e2"]}
  ],
  "models": {"m1": ["w1", 3, "w2"], "m2": "not a list"},
  "unknown": 1
})";

// Parses `text` into a fresh discovery object and returns what it serves.
json parsedAndServed(const std::string& text) {
    ClusterDiscovery discovery;
    discovery.parseResources(json::parse(text));
    return discovery.toJson();
}

TEST(ClusterDocument, WorkersTakeDefaultsAndOnlyStringElements) {
    const json served = parsedAndServed(kInventory);
    const json& first = served.at("inference_workers").at(0);
    EXPECT_EQ(first.dump(),
              R"({"backend_type":"llama","capabilities":["chat"],"hostname":"h1","id":"w1",)"
              R"("models":["m1"],"status":"online","supports_embeddings":true,)"
              R"("url":"http://inf:1","worker_type":"inference"})");
    const json& second = served.at("inference_workers").at(1);
    EXPECT_EQ(second.at("supports_embeddings"), false);
    EXPECT_EQ(second.at("capabilities"), json::array());
    EXPECT_EQ(second.at("hostname"), "");
    EXPECT_EQ(served.at("models").dump(), R"({"m1":["w1","w2"]})");
    EXPECT_EQ(served.at("cloud_workers"), json::array());
    EXPECT_FALSE(served.contains("unknown"));
}

TEST(ClusterDocument, MembersOfTheWrongKindContributeNothing) {
    const json served = parsedAndServed(
        R"({"inference_workers": {"id": "x"}, "embedding_providers": "none", "models": [1],)"
        R"( "data_workers": [{"id": "d", "capabilities": "all", "models": {"a": 1}}]})");
    EXPECT_EQ(served.at("inference_workers"), json::array());
    EXPECT_EQ(served.at("embedding_providers"), json::array());
    EXPECT_EQ(served.at("models"), json::object());
    EXPECT_EQ(served.at("data_workers").at(0).at("capabilities"), json::array());
    EXPECT_EQ(served.at("data_workers").at(0).at("models"), json::array());
}

TEST(ClusterDocument, DocumentThatIsNotAnObjectIsAnEmptyInventory) {
    for (const char* text : {"[]", "5", "\"text\"", "null"}) {
        SCOPED_TRACE(text);
        ClusterResources resources;
        resources.data_workers.push_back({});
        EXPECT_TRUE(readClusterDocument(json::parse(text), resources));
        EXPECT_TRUE(resources.data_workers.empty());
    }
}

TEST(ClusterDocument, WronglyTypedValuesAreRejectedAndKeepThePreviousInventory) {
    const std::vector<std::string> malformed = {
        R"({"data_workers": [5]})",
        R"({"data_workers": [{"id": 5}]})",
        R"({"data_workers": [{"url": null}]})",
        R"({"cloud_workers": [{"supports_embeddings": "yes"}]})",
        R"({"training_workers": [{"backend_type": []}]})",
        R"({"embedding_providers": ["http://x"]})",
        R"({"embedding_providers": [{"type": 1}]})",
        R"({"embedding_providers": [{"worker_id": {}}]})",
    };
    for (const auto& text : malformed) {
        SCOPED_TRACE(text);
        ClusterResources out;
        EXPECT_FALSE(readClusterDocument(json::parse(text), out));

        ClusterDiscovery discovery;
        discovery.parseResources(json::parse(kInventory));
        discovery.parseResources(json::parse(text));
        EXPECT_EQ(discovery.getDaveZazoreUrls(), std::vector<std::string>{"http://data:2"});
    }
}

TEST(ClusterDocument, WorkerUrlGettersLeaveOutEmptyUrls) {
    ClusterDiscovery discovery;
    discovery.parseResources(json::parse(kInventory));
    EXPECT_EQ(discovery.getInferenceWorkerUrls(), std::vector<std::string>{"http://inf:1"});
    EXPECT_EQ(discovery.getDaveZazoreUrls(), std::vector<std::string>{"http://data:2"});
    EXPECT_TRUE(discovery.getCloudWorkerUrls().empty());
    EXPECT_TRUE(discovery.getMediaWorkerUrls().empty());
    EXPECT_TRUE(discovery.getAgentWorkerUrls().empty());
    EXPECT_TRUE(discovery.getScienceWorkerUrls().empty());
    EXPECT_TRUE(discovery.getTrainingWorkerUrls().empty());
    EXPECT_EQ(discovery.getAvailableModels().at("m1"), (std::vector<std::string>{"w1", "w2"}));
    ASSERT_EQ(discovery.getEmbeddingProviders().size(), 1u);
}

TEST(BestEmbeddingUrl, PrefersOllamaThenVllmThenOpenaiThenTheFirstProvider) {
    struct Row {
        const char* name;
        const char* providers;
        const char* best;
    };
    const std::vector<Row> rows = {
        {"no providers", R"([])", ""},
        {"ollama beats vllm listed first",
         R"([{"type": "vllm", "url": "A"}, {"type": "ollama", "url": "B"}])", "B"},
        {"ollama without url is skipped",
         R"([{"type": "ollama", "url": ""}, {"type": "openai", "url": "C"}])", "C"},
        {"other kinds fall back to the first",
         R"([{"type": "tei", "url": "D"}, {"type": "x", "url": "E"}])", "D"},
        {"single other kind without url", R"([{"type": "tei", "url": ""}])", ""},
        {"type is case-sensitive",
         R"([{"type": "Ollama", "url": "F"}, {"type": "openai", "url": "G"}])", "G"},
        {"first of a kind wins", R"([{"type": "vllm", "url": "H"}, {"type": "vllm", "url": "I"}])",
         "H"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ClusterDiscovery discovery;
        discovery.parseResources(json{{"embedding_providers", json::parse(row.providers)}});
        EXPECT_EQ(discovery.getBestEmbeddingUrl(), row.best);
    }
}

TEST(BestEmbeddingUrl, ModelsComeFromTheFirstProviderWithThatExactUrl) {
    ClusterDiscovery discovery;
    discovery.parseResources(json::parse(
        R"({"embedding_providers": [{"url": "U", "models": ["a"]}, {"url": "U", "models": ["b"]}]})"));
    EXPECT_EQ(discovery.getEmbeddingModels("U"), std::vector<std::string>{"a"});
    EXPECT_TRUE(discovery.getEmbeddingModels("U/").empty());
}

TEST(ClusterDiscoveryState, UnconfiguredObjectNeverFetchesAndServesDefaults) {
    ClusterDiscovery discovery;
    EXPECT_FALSE(discovery.isConfigured());
    EXPECT_FALSE(discovery.syncResources(true));
    const json served = discovery.toJson();
    EXPECT_EQ(served.at("configured"), false);
    EXPECT_EQ(served.at("synced"), false);
    EXPECT_EQ(served.at("controller_url"), "");
    EXPECT_EQ(served.at("last_sync"), 0);
}

TEST(ClusterDiscoveryState, DocumentWithoutControllerHasNoLastSync) {
    EXPECT_EQ(unconfiguredClusterDocument().dump(),
              R"({"agent_workers":[],"cloud_workers":[],"configured":false,"controller_url":"",)"
              R"("data_workers":[],"embedding_providers":[],"inference_workers":[],)"
              R"("media_workers":[],"models":{},"science_workers":[],"synced":false,)"
              R"("training_workers":[]})");
}

class ClusterSyncTest : public ::testing::Test {
  protected:
    static constexpr const char* kPath = "/api/v1/cluster/resources";
    void SetUp() override {
        ASSERT_TRUE(stub_.start()) << stub_.error();
        discovery_.configure(stub_.url(), 0);
    }
    size_t fetches() { return stub_.waitForRequests(kPath, 0).size(); }

    StubController stub_;
    ClusterDiscovery discovery_;
};

TEST_F(ClusterSyncTest, SuccessfulSyncStoresTheInventoryWithItsTime) {
    ASSERT_TRUE(stub_.script(kPath, {{200, kInventory}}));
    const auto before = std::chrono::system_clock::now();
    EXPECT_TRUE(discovery_.syncResources(false));
    EXPECT_TRUE(discovery_.hasSynced());
    const json served = discovery_.toJson();
    EXPECT_EQ(served.at("configured"), true);
    EXPECT_EQ(served.at("synced"), true);
    EXPECT_EQ(served.at("controller_url"), stub_.url());
    EXPECT_GE(served.at("last_sync").get<int64_t>(),
              std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_EQ(served.at("data_workers").size(), 1u);
    const auto requests = stub_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(ClusterSyncTest, FailedFetchesKeepTheLastGoodInventory) {
    const std::vector<StubReply> failures = {
        {500, R"({"data_workers": []})"},
        {404, R"({"error": "not found"})"},
        {400, "{}"},
        {200, ""},
        {200, "not json"},
        {200, R"({"data_workers": [7]})"},
    };
    ASSERT_TRUE(stub_.script(kPath, {{200, kInventory}}));
    ASSERT_TRUE(discovery_.syncResources(true));
    const json good = discovery_.toJson();
    for (const auto& failure : failures) {
        SCOPED_TRACE(std::to_string(failure.status) + " " + failure.body);
        ASSERT_TRUE(stub_.script(kPath, {failure}));
        EXPECT_FALSE(discovery_.syncResources(true));
        EXPECT_EQ(discovery_.toJson(), good);
        EXPECT_TRUE(discovery_.hasSynced());
    }
}

TEST_F(ClusterSyncTest, JsonThatIsNotAnObjectSyncsAnEmptyInventory) {
    ASSERT_TRUE(stub_.script(kPath, {{200, kInventory}, {200, "[1, 2]"}}));
    ASSERT_TRUE(discovery_.syncResources(true));
    EXPECT_TRUE(discovery_.syncResources(true));
    EXPECT_EQ(discovery_.toJson().at("data_workers"), json::array());
}

TEST_F(ClusterSyncTest, SecondSyncWithinTheIntervalDoesNotFetch) {
    discovery_.configure(stub_.url(), 3600000);
    ASSERT_TRUE(stub_.script(kPath, {{500, "{}"}, {200, kInventory}}));
    EXPECT_FALSE(discovery_.syncResources(false));
    EXPECT_FALSE(discovery_.syncResources(false));  // failed attempts are spaced too
    EXPECT_EQ(fetches(), 1u);
    EXPECT_TRUE(discovery_.syncResources(true));
    EXPECT_TRUE(discovery_.syncResources(false));  // reports the synced flag
    EXPECT_EQ(fetches(), 2u);
}

TEST_F(ClusterSyncTest, ControllerUrlWithTrailingSlashGivesTwoSlashes) {
    discovery_.configure(stub_.url() + "/", 0);
    discovery_.syncResources(true);
    const auto requests = stub_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "//api/v1/cluster/resources");
}

// A controller that quotes what it was sent (the Basic header made of its URL's password, the
// target with its token) in the inventory hands none of it back: the inventory the route serves
// shows them masked.
TEST_F(ClusterSyncTest, TheInventoryNeverHandsBackTheControllerUrlCredentials) {
    const std::string address = stub_.url().substr(std::string("http://").size());
    discovery_.configure("http://ctl:CTLSECRET@" + address + "?token=CTLTOKEN", 0);
    StubReply echo{200, R"({"data_workers":[{"id":"d1","hostname":"{{header:Authorization}}",)"
                        R"("status":"{{target}}","models":["CTLSECRET"]}]})"};
    echo.echo = true;
    const std::string target = std::string(kPath) + "?token=CTLTOKEN";
    ASSERT_TRUE(stub_.script(target, {echo}));
    ASSERT_TRUE(discovery_.syncResources(true));
    const json worker = discovery_.toJson().at("data_workers").at(0);
    EXPECT_EQ(worker.at("hostname"), "Basic ***");
    EXPECT_EQ(worker.at("status"), std::string(kPath) + "?token=***");
    EXPECT_EQ(worker.at("models"), json::array({"***"}));
    const std::string served = discovery_.toJson().dump();
    for (const char* secret : {"CTLSECRET", "CTLTOKEN", "Y3RsOkNUTFNFQ1JFVA=="}) {
        EXPECT_EQ(served.find(secret), std::string::npos) << served;
    }
    const auto sent = stub_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].headers.value("Authorization", ""), "Basic Y3RsOkNUTFNFQ1JFVA==");
}

// A controller that quotes its URL's credentials percent-encoded byte by byte or escaped
// character by character hands none of it back either; the inventory's numbers and names stay.
TEST_F(ClusterSyncTest, TheInventoryHandsBackTheCredentialsInNoSpelling) {
    const std::string address = stub_.url().substr(std::string("http://").size());
    discovery_.configure("http://ctl:CTL%26SECRET@" + address + "?token=CTLTOKEN", 0);
    StubReply echo{
        200, R"({"data_workers":[{"id":"d1","hostname":"{{header:Authorization|u}}",)"
             R"("status":"{{target|pct}}","models":["{{password|mixed}}","{{password|U}}"]}],)"
             R"("models":{"m1":["d1"]}})"};
    echo.echo = true;
    ASSERT_TRUE(stub_.script(std::string(kPath) + "?token=CTLTOKEN", {echo}));
    ASSERT_TRUE(discovery_.syncResources(true));
    const json served = discovery_.toJson();
    const json worker = served.at("data_workers").at(0);
    std::string path_encoded;
    for (const char c : std::string(kPath) + "?token=") {
        static constexpr char kHex[] = "0123456789ABCDEF";
        path_encoded += {'%', kHex[static_cast<unsigned char>(c) >> 4], kHex[c & 15]};
    }
    EXPECT_EQ(worker.at("hostname"), "Basic ***");
    EXPECT_EQ(worker.at("status"), path_encoded + "***");
    EXPECT_EQ(worker.at("models"), json::array({"***", "***"}));
    EXPECT_EQ(served.at("models"), (json{{"m1", {"d1"}}}));
}

// The daemon reads the inventory as the controller wrote it, whatever it shares with the
// credentials of the controller's URL: a user name standing as a token inside a host name, a
// password an embedding server shares. Only the served document masks them.
TEST_F(ClusterSyncTest, TheInventoryIsReadAsSentAndOnlyShownMasked) {
    const std::string address = stub_.url().substr(std::string("http://").size());
    struct Row {
        std::string credentials;  // of the controller's URL
        std::string embedding_url;
        std::string shown_hostname;
        std::string shown_embedding_url;
    };
    const std::vector<Row> rows = {
        {"admin", "http://admin-node:11434", "***-node", "http://***-node:11434"},
        {"ctl:SHARED", "http://emb:SHARED@admin-node:11434", "admin-node",
         "http://***@admin-node:11434"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.credentials);
        discovery_.configure("http://" + row.credentials + "@" + address, 0);
        const json inventory = {
            {"data_workers", {{{"id", "d1"}, {"hostname", "admin-node"}}}},
            {"embedding_providers", {{{"url", row.embedding_url}, {"type", "ollama"}}}},
            {"models", {{"m1", {"d1"}}}},
        };
        ASSERT_TRUE(stub_.script(kPath, {{200, inventory.dump()}}));
        ASSERT_TRUE(discovery_.syncResources(true));
        EXPECT_EQ(discovery_.getBestEmbeddingUrl(), row.embedding_url);
        EXPECT_EQ(discovery_.getEmbeddingProviders().at(0).url, row.embedding_url);
        const json served = discovery_.toJson();
        EXPECT_EQ(served.at("data_workers").at(0).at("hostname"), row.shown_hostname);
        EXPECT_EQ(served.at("embedding_providers").at(0).at("url"), row.shown_embedding_url);
        EXPECT_EQ(served.at("models"), (json{{"m1", {"d1"}}}));
    }
}

TEST_F(ClusterSyncTest, UnreachableControllerFailsQuietly) {
    const std::string url = stub_.url();
    stub_.stop();
    discovery_.configure(url, 0);
    EXPECT_FALSE(discovery_.syncResources(true));
    EXPECT_FALSE(discovery_.hasSynced());
    EXPECT_EQ(discovery_.toJson().at("last_sync"), 0);
}

}  // namespace
}  // namespace korvax::discovery
