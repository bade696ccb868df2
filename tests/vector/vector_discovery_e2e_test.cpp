// Cluster discovery hands vector storage the cluster's embedding server, unless the operator
// chose one or the local embedder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kq_test/daemon_folders.h"
#include "kq_test/daemon_process.h"
#include "kq_test/stub_controller.h"
#include "kq_test/stub_embedder.h"

namespace kq_test {
namespace {

using json = nlohmann::json;

constexpr const char* kResources = "/api/v1/cluster/resources";

class VectorDiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(controller_.start()) << controller_.error();
        ASSERT_TRUE(embedder_.start(4)) << embedder_.error();
        const json resources{{"embedding_providers",
                              {{{"worker_id", "w1"},
                                {"url", embedder_.url()},
                                {"type", "ollama"},
                                {"models", {"cluster-model"}}}}}};
        ASSERT_TRUE(controller_.script(kResources, {{200, resources.dump()}}));
    }

    // The daemon with vector storage on, a fast heartbeat and `persisted` as the stored vector
    // configuration (none when null).
    void startDaemon(const json& persisted) { startDaemon(daemon_, persisted, controller_.url()); }

    void startDaemon(DaemonProcess& daemon, const json& persisted,
                     const std::string& controller_url) {
        const std::string vector_dir = daemon.rootDir() + "/vectors";
        std::filesystem::create_directories(vector_dir);
        if (!persisted.is_null()) {
            std::ofstream(vector_dir + "/vector_config.json") << persisted.dump();
        }
        json config = kq_test::daemonFolders(daemon);
        config.update({{"controller_url", controller_url},
                       {"bind_address", "127.0.0.1"},
                       {"port", daemon.port()},
                       {"storage_enabled", false},
                       {"data_dir", daemon.dataDir()},
                       {"heartbeat_interval_ms", 100},
                       {"vector_enabled", persisted.is_null()},
                       {"vector_path", vector_dir},
                       {"embedding_dimension", 4}});
        const std::string path = daemon.rootDir() + "/config.json";
        std::ofstream(path) << config.dump();
        daemon.setExactArgs({"--config", path});
        ASSERT_TRUE(daemon.start()) << daemon.output();
    }

    json vectorConfig() { return vectorConfig(daemon_); }
    json vectorConfig(DaemonProcess& daemon) {
        return json::parse(httpGet(daemon.port(), "/api/v1/vector/config").body);
    }

    StubController controller_;
    StubEmbedder embedder_;
    DaemonProcess daemon_;
};

TEST_F(VectorDiscoveryTest, DefaultServerIsReplacedByTheClustersOne) {
    startDaemon(nullptr);
    ASSERT_TRUE(daemon_.waitForOutput("[ZaveVozava] Auto-discovered embedding provider: " +
                                      embedder_.url() + " (model: cluster-model)"))
        << daemon_.output();
    const json config = vectorConfig();
    EXPECT_EQ(config["embedding"]["url"], embedder_.url());
    EXPECT_EQ(config["embedding"]["model"], "cluster-model");
    EXPECT_EQ(config["embedding"]["dimension"], 4);
    // Later passes change nothing.
    controller_.waitForRequests(kResources, 4);
    EXPECT_EQ(vectorConfig(), config);
}

TEST_F(VectorDiscoveryTest, TheServerChangesAndEveryOtherSettingInForceStays) {
    const json persisted{{"enabled", true},
                         {"search_threads", 3},
                         {"chunk_size", 77},
                         {"embedding", {{"dimension", 4}}}};
    startDaemon(persisted);
    ASSERT_TRUE(daemon_.waitForOutput("[ZaveVozava] Auto-discovered embedding provider: "))
        << daemon_.output();
    const json config = vectorConfig();
    EXPECT_EQ(config["embedding"]["url"], embedder_.url());
    EXPECT_EQ(config["search_threads"], 3);
    EXPECT_EQ(config["chunk_size"], 77);
    // The kept settings are those in force, so a restart keeps the discovered server too.
    std::ifstream kept(daemon_.rootDir() + "/vectors/vector_config.json");
    const json stored = json::parse(kept, nullptr, false);
    EXPECT_EQ(stored.value("/embedding/url"_json_pointer, std::string()), embedder_.url());
    EXPECT_EQ(stored.value("search_threads", 0), 3);
}

// The inventory is acted on as the controller wrote it, whatever it shares with the credentials
// of the controller's URL (a user name standing alone as its token inside a model's name, a
// password the embedding server shares): the daemon adopts and uses the server's own URL and
// model, while its log line and the cluster route show them masked.
TEST_F(VectorDiscoveryTest, TheInventoryIsActedOnAsSentAndOnlyShownMasked) {
    const std::string controller = controller_.url().substr(std::string("http://").size());
    const std::string embedder = embedder_.url().substr(std::string("http://").size());
    struct Row {
        std::string controller_credentials;
        std::string url;  // of the embedding server, in the inventory
        std::string model;
        std::string logged;         // the log line's end, from the URL on
        std::string authorization;  // the embedding server receives
        std::string shown_url;      // by the cluster route
        std::string shown_model;
    };
    const std::vector<Row> rows = {
        {"admin", "http://" + embedder, "admin-model", "http://" + embedder + " (model: ***-model)",
         "", "http://" + embedder, "***-model"},
        {"ctl:SHARED", "http://emb:SHARED@" + embedder, "cluster-model",
         "http://***@" + embedder + " (model: cluster-model)",
         "Basic ZW1iOlNIQVJFRA==", "http://***@" + embedder, "cluster-model"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.controller_credentials);
        const json resources{{"embedding_providers",
                              {{{"worker_id", "w1"},
                                {"url", row.url},
                                {"type", "ollama"},
                                {"models", {row.model}}}}}};
        ASSERT_TRUE(controller_.script(kResources, {{200, resources.dump()}}));
        DaemonProcess daemon;
        startDaemon(daemon, nullptr, "http://" + row.controller_credentials + "@" + controller);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(
            daemon.waitForOutput("[ZaveVozava] Auto-discovered embedding provider: " + row.logged))
            << daemon.output();
        EXPECT_EQ(vectorConfig(daemon)["embedding"]["model"], row.model);
        std::ifstream kept(daemon.rootDir() + "/vectors/vector_config.json");
        const json stored = json::parse(kept, nullptr, false);
        EXPECT_EQ(stored.value("/embedding/url"_json_pointer, std::string()), row.url);

        const HttpResponse embedded =
            httpRequest(daemon.port(), "POST", "/api/v1/vector/embed", R"({"text":"a"})");
        EXPECT_EQ(embedded.status, 200) << embedded.body;
        std::vector<RecordedRequest> sent = embedder_.requests();
        sent.erase(std::remove_if(sent.begin(), sent.end(),
                                  [](const RecordedRequest& request) {
                                      return request.path != "/api/embeddings";
                                  }),
                   sent.end());
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().headers.value("Authorization", ""), row.authorization);

        const json shown =
            json::parse(httpGet(daemon.port(), "/api/v1/data/cluster-resources").body);
        EXPECT_EQ(shown.at("/embedding_providers/0/url"_json_pointer), row.shown_url);
        EXPECT_EQ(shown.at("/embedding_providers/0/models/0"_json_pointer), row.shown_model);
    }
}

TEST_F(VectorDiscoveryTest, LocalEmbedderIsNotSwitchedToARemoteOne) {
    const json persisted{{"enabled", true}, {"embedding", {{"type", 1}, {"dimension", 4}}}};
    startDaemon(persisted);
    ASSERT_GE(controller_.waitForRequests(kResources, 3).size(), 3u);
    // The pass after the third answer has had its chance too.
    controller_.waitForRequests(kResources, 4);
    const json config = vectorConfig();
    EXPECT_EQ(config["embedding"]["type"], 1);
    EXPECT_EQ(config["embedding"]["url"], "http://localhost:11434");
    EXPECT_EQ(daemon_.out().find("Auto-discovered embedding provider"), std::string::npos);
}

}  // namespace
}  // namespace kq_test
