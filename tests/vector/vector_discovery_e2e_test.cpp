// Cluster discovery hands vector storage the cluster's embedding server, unless the operator
// chose one or the local embedder.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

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
    void startDaemon(const json& persisted) {
        const std::string vector_dir = daemon_.rootDir() + "/vectors";
        std::filesystem::create_directories(vector_dir);
        if (!persisted.is_null()) {
            std::ofstream(vector_dir + "/vector_config.json") << persisted.dump();
        }
        json config = kq_test::daemonFolders(daemon_);
        config.update({{"controller_url", controller_.url()},
                       {"bind_address", "127.0.0.1"},
                       {"port", daemon_.port()},
                       {"storage_enabled", false},
                       {"data_dir", daemon_.dataDir()},
                       {"heartbeat_interval_ms", 100},
                       {"vector_enabled", persisted.is_null()},
                       {"vector_path", vector_dir},
                       {"embedding_dimension", 4}});
        const std::string path = daemon_.rootDir() + "/config.json";
        std::ofstream(path) << config.dump();
        daemon_.setExactArgs({"--config", path});
        ASSERT_TRUE(daemon_.start()) << daemon_.output();
    }

    json vectorConfig() {
        return json::parse(httpGet(daemon_.port(), "/api/v1/vector/config").body);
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
