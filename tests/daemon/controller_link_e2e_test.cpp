// The controller link of the running binary against a stand-in controller:
// registration, heartbeats, back-off and re-registration, deregistration, and the
// cluster inventory served on /api/v1/data/cluster-resources.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "controller_daemon_fixture.h"
#include "kq_test/daemon_process.h"
#include "kq_test/stub_controller.h"

namespace {

using kq_test::DaemonProcess;
using kq_test::RecordedRequest;
using kq_test::StubReply;
using nlohmann::json;

// The heartbeat and deregister paths below and the expected deregistration body spell this id out
// again, so all of them must change together.
constexpr const char* kDaemonId = "data-e2e0000000a";
constexpr const char* kRegisterPath = "/api/v1/data-workers/register";
constexpr const char* kHeartbeatPath = "/api/v1/data-workers/data-e2e0000000a/heartbeat";
constexpr const char* kDeregisterPath = "/api/v1/data-workers/data-e2e0000000a/deregister";
constexpr const char* kResourcesPath = "/api/v1/cluster/resources";
constexpr const char* kServedPath = "/api/v1/data/cluster-resources";
// A hundredth of the 30000 ms default, so that several heartbeat cycles fit into about a second.
constexpr int kHeartbeatMs = 300;

// Adjacent literals join into one JSON document. It leaves out "inference_workers" and the
// worker's "supports_embeddings" on purpose of the inventory test, which checks what the daemon
// serves in their place.
constexpr const char* kInventory =
    R"({"data_workers": [{"id": "d1", "url": "http://d1:8892", "capabilities": ["storage"]}],)"
    R"( "embedding_providers": [{"worker_id": "i1", "url": "http://e:11434", "type": "ollama"}],)"
    R"( "models": {"llama": ["i1"]}})";

// The json type keeps object keys in a sorted map, so the result is in ascending order whatever
// order the text had. Comparing it with a full list catches added keys as well as lost ones.
std::vector<std::string> keysOf(const json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// A daemon with a fixed id talking to a fresh stand-in controller. The stub is
// scripted before the daemon starts, so its first messages meet the script.
class ControllerLinkTest : public kq_test::ControllerDaemonTest {
  protected:
    // Starts the daemon with `extra` configuration keys over the test's own.
    void startDaemon(const json& extra = json::object()) {
        json config{{"daemon_id", kDaemonId},
                    {"daemon_name", "worker-e2e"},
                    {"heartbeat_interval_ms", kHeartbeatMs},
                    {"labels", {"fast", "eu"}}};
        // Keys in `extra` replace the ones above, and startDaemonWithConfig then lays the result
        // over the fixture's own. A test can therefore override even controller_url. The update
        // works on top-level keys: a given "labels" replaces the list and does not extend it.
        config.update(extra);
        startDaemonWithConfig(config);
    }

    // Uses EXPECT because the ASSERT macros return without a value and do not compile in a
    // function that returns json.
    json served() {
        const auto reply = kq_test::httpGet(daemon_->port(), kServedPath);
        EXPECT_EQ(reply.status, 200);
        // With exceptions switched off, text that is not JSON yields a discarded value instead of
        // throwing out of the helper.
        return json::parse(reply.body, nullptr, false);
    }
};

TEST_F(ControllerLinkTest, RegistersAtStartWithTheCompleteDocument) {
    startDaemon();
    const auto registrations = stub_.waitForRequests(kRegisterPath, 1);
    // Must be fatal: the next line takes element 0.
    ASSERT_EQ(registrations.size(), 1u) << daemon_->output();
    const RecordedRequest& request = registrations[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.headers.value("Content-Type", ""), "application/json");
    const json body = json::parse(request.body);
    // dump() without arguments writes no whitespace and sorts the keys, so the round trip gives
    // the same bytes only if the daemon sent that form.
    EXPECT_EQ(body.dump(), request.body) << "sent compact, keys in ascending order";
    EXPECT_EQ(keysOf(body),
              (std::vector<std::string>{
                  "capabilities", "daemon_id", "daemon_name", "hostname", "ip_address", "labels",
                  "machine_id", "nfs_enabled", "nfs_port", "node_type", "port", "storage_backend",
                  "storage_capacity_bytes", "storage_enabled", "storage_path", "worker_type"}));
    // "storage" is listed because storage is on in this run; the heartbeat test switches it off
    // and expects "databases" alone.
    EXPECT_EQ(body["capabilities"], (json{"databases", "storage"}));
    EXPECT_EQ(body["daemon_id"], kDaemonId);
    EXPECT_EQ(body["daemon_name"], "worker-e2e");
    EXPECT_EQ(body["labels"], (json{"fast", "eu"}));
    EXPECT_EQ(body["node_type"], "DaveZazore");
    EXPECT_EQ(body["worker_type"], "data");
    EXPECT_EQ(body["port"], daemon_->port());
    EXPECT_EQ(body["nfs_enabled"], false);
    // The port is reported even though NFS is disabled.
    EXPECT_EQ(body["nfs_port"], 2049);
    EXPECT_EQ(body["storage_enabled"], true);
    EXPECT_EQ(body["storage_path"], daemon_->storageDir());
    // Capacity, host name and machine id depend on the machine running the test, so only their
    // type or presence is checked.
    EXPECT_TRUE(body["storage_capacity_bytes"].is_number_integer());
    EXPECT_FALSE(body["hostname"].get<std::string>().empty());
    EXPECT_FALSE(body["machine_id"].get<std::string>().empty());
    EXPECT_TRUE(daemon_->waitForOutput("[ZaveVozava] Registered with controller"));
}

// One registration, then pairs of heartbeat and inventory fetch. Storage is off here, which also
// shows the shorter capability list.
TEST_F(ControllerLinkTest, HeartbeatsRepeatEachFollowedByADiscoveryPass) {
    startDaemon({{"storage_enabled", false}});
    ASSERT_EQ(stub_.waitForRequests(kHeartbeatPath, 3).size(), 3u) << daemon_->output();
    // The third heartbeat can be recorded before its fetch is; waiting for the third fetch too
    // completes the sequence of 1 + 3 * 2 = 7 requests checked below.
    stub_.waitForRequests(kResourcesPath, 3);

    std::vector<std::string> order;
    for (const auto& request : stub_.requests()) {
        order.push_back(request.path);
    }
    ASSERT_GE(order.size(), 7u);
    EXPECT_EQ(order[0], kRegisterPath);
    for (size_t cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        // Index 0 is the registration, so cycle 0 fills 1 and 2, cycle 1 fills 3 and 4, and cycle
        // 2 fills 5 and 6. This also shows that no inventory is fetched before the first
        // heartbeat.
        EXPECT_EQ(order[1 + 2 * cycle], kHeartbeatPath);
        EXPECT_EQ(order[2 + 2 * cycle], kResourcesPath);
    }

    // Already recorded by now, so this picks the first heartbeat of the run.
    const RecordedRequest heartbeat = stub_.waitForRequests(kHeartbeatPath, 1).at(0);
    EXPECT_EQ(heartbeat.method, "POST");
    const json body = json::parse(heartbeat.body);
    EXPECT_EQ(body.dump(), heartbeat.body);
    // The storage settings stay in the document with storage off. Like the registration keys, the
    // list must be in ascending order to match keysOf.
    std::vector<std::string> expected_keys = {"capabilities",
                                              "daemon_id",
                                              "daemon_name",
                                              "hostname",
                                              "nfs_enabled",
                                              "nfs_port",
                                              "sources",
                                              "status",
                                              "storage_backend",
                                              "storage_capacity_bytes",
                                              "storage_enabled",
                                              "storage_path",
                                              "total_errors",
                                              "total_queries",
                                              "url",
                                              "version"};
    EXPECT_EQ(keysOf(body), expected_keys) << "no storage figures without storage";
    // Braces around a single string make a one-element array, not a string.
    EXPECT_EQ(body["capabilities"], json{"databases"});
    EXPECT_EQ(body["status"], "online");
    EXPECT_EQ(body["version"], "4.1.0");
    EXPECT_EQ(body["sources"], 0);
    EXPECT_EQ(body["total_queries"], 0);
    EXPECT_EQ(body["storage_enabled"], false);
    const std::string url = body["url"];
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(url.rfind("http://", 0), 0u);
    // The last colon stands before the port, so the comparison also rules out a path or trailing
    // slash after it.
    EXPECT_EQ(url.substr(url.rfind(':')), ":" + std::to_string(daemon_->port()));
}

// The first heartbeat is answered with status 200 but an "error" member in the body, and the
// daemon must take that as a failure. The second reply lets the link recover.
TEST_F(ControllerLinkTest, FailedHeartbeatBacksOffThenRegistersAgain) {
    ASSERT_TRUE(
        stub_.script(kHeartbeatPath, {{200, R"({"error":"unknown worker"})"}, {200, "{}"}}));
    startDaemon({{"storage_enabled", false}});
    // The second registration comes only after the 5 s back-off, which dominates this test's
    // running time.
    ASSERT_EQ(stub_.waitForRequests(kRegisterPath, 2).size(), 2u) << daemon_->output();
    ASSERT_EQ(stub_.waitForRequests(kHeartbeatPath, 2).size(), 2u) << daemon_->output();

    std::vector<std::string> order;
    for (const auto& request : stub_.requests()) {
        // Inventory fetches are left out, so the test says nothing about whether one follows a
        // failed heartbeat.
        if (request.path != kResourcesPath) {
            order.push_back(request.path);
        }
    }
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[0], kRegisterPath);
    EXPECT_EQ(order[1], kHeartbeatPath);  // answered with an error
    // At 300 ms, 16 heartbeats would fit into the 5 s back-off, so a daemon that kept beating
    // would put one of them here.
    EXPECT_EQ(order[2], kRegisterPath);   // nothing else during the back-off
    EXPECT_EQ(order[3], kHeartbeatPath);
    // This line is printed after the back-off message, so waiting for it first lets the error
    // output be searched directly afterwards.
    EXPECT_TRUE(daemon_->waitForOutput(
        "[ZaveVozava] Re-registered with controller after heartbeat failure"));
    EXPECT_NE(
        daemon_->err().find(
            "[ZaveVozava] Heartbeat failed (attempt 1), backoff 5s before re-registration..."),
        std::string::npos)
        << daemon_->output();
}

TEST_F(ControllerLinkTest, FailedRegistrationAtStartLeavesTheDaemonRunningAndBeating) {
    ASSERT_TRUE(stub_.script(kRegisterPath, {{500, R"({"error":"full"})"}}));
    startDaemon({{"storage_enabled", false}});
    // A heartbeat arriving shows that the daemon went on after the refused registration, and that
    // its outcome is settled before the output is searched for it.
    ASSERT_EQ(stub_.waitForRequests(kHeartbeatPath, 1).size(), 1u) << daemon_->output();
    EXPECT_NE(daemon_->err().find("[ZaveVozava] Failed to register with controller"),
              std::string::npos);
    // The search is case-sensitive and includes the prefix, so a later "Re-registered" line would
    // not match.
    EXPECT_EQ(daemon_->out().find("[ZaveVozava] Registered with controller"), std::string::npos);
}

TEST_F(ControllerLinkTest, DeregistersWhenTerminated) {
    startDaemon({{"storage_enabled", false}});
    ASSERT_EQ(stub_.waitForRequests(kHeartbeatPath, 1).size(), 1u) << daemon_->output();
    // The request list is read only after the process has ended, so nothing can be added to it and
    // the exact count below is final.
    const kq_test::ProcessResult result = daemon_->stop(SIGTERM);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto all = stub_.requests();
    ASSERT_FALSE(all.empty());
    std::vector<RecordedRequest> deregistrations;
    for (const auto& request : all) {
        if (request.path == kDeregisterPath) {
            deregistrations.push_back(request);
        }
    }
    // Exactly one: a shutdown that sent the message twice would fail here.
    ASSERT_EQ(deregistrations.size(), 1u);
    EXPECT_EQ(deregistrations[0].method, "POST");
    EXPECT_EQ(deregistrations[0].body, R"({"daemon_id":"data-e2e0000000a"})");
}

// No duration is measured. What is checked is that a stop requested around the failed heartbeat
// still ends with exit code 0, the "Stopped" line and one deregistration.
TEST_F(ControllerLinkTest, TerminationDuringTheBackoffWaitsForItAndStillDeregisters) {
    ASSERT_TRUE(stub_.script(kHeartbeatPath, {{503, R"({"error":"busy"})"}}));
    startDaemon({{"storage_enabled", false}});
    ASSERT_EQ(stub_.waitForRequests(kHeartbeatPath, 1).size(), 1u) << daemon_->output();
    const kq_test::ProcessResult result = daemon_->stop(SIGTERM);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("[ZaveVozava] Stopped"), std::string::npos) << result.out;
    EXPECT_EQ(stub_.waitForRequests(kDeregisterPath, 1).size(), 1u);
}

// libcurl has always read "host:port" as http://host:port, and operators wrote it so.
TEST_F(ControllerLinkTest, ControllerUrlWithoutASchemeMeansHttp) {
    const std::string without_scheme = "127.0.0.1:" + std::to_string(stub_.port());
    // Replaces the fixture's controller_url, which has the scheme.
    startDaemon({{"controller_url", without_scheme}, {"storage_enabled", false}});
    ASSERT_EQ(stub_.waitForRequests(kRegisterPath, 1).size(), 1u) << daemon_->output();
    EXPECT_TRUE(daemon_->waitForOutput("[ZaveVozava] Registered with controller"));
    // Cluster discovery asks the same controller.
    EXPECT_EQ(stub_.waitForRequests(kResourcesPath, 1).size(), 1u);
}

TEST_F(ControllerLinkTest, ControllerUrlWithTrailingSlashIsUsedAsGiven) {
    startDaemon({{"controller_url", stub_.url() + "/"}, {"storage_enabled", false}});
    ASSERT_EQ(stub_.waitForRequests("/" + std::string(kRegisterPath), 1).size(), 1u)
        << daemon_->output();
    ASSERT_EQ(stub_.waitForRequests("/" + std::string(kResourcesPath), 1).size(), 1u);
}

// A controller URL with a query keeps it after every path the daemon adds: the paths join the
// URL's own path, and the query follows.
TEST_F(ControllerLinkTest, PathsJoinTheControllerUrlBeforeItsQuery) {
    const std::string query = "?token=CTLTOK&x=1";
    startDaemon({{"controller_url", stub_.url() + "/ctl" + query}, {"storage_enabled", false}});
    for (const std::string path : {kRegisterPath, kHeartbeatPath, kResourcesPath}) {
        SCOPED_TRACE(path);
        // For the inventory this expects "/ctl/api/v1/cluster/resources" followed by the complete
        // query.
        EXPECT_EQ(stub_.waitForRequests("/ctl" + path + query, 1).size(), 1u) << daemon_->output();
    }
    // Looks at all requests recorded so far, including ones not waited for, for a path appended
    // behind the query.
    for (const RecordedRequest& request : stub_.requests()) {
        EXPECT_EQ(request.path.find("?token=CTLTOK&x=1/"), std::string::npos) << request.path;
    }
    // The query can carry a credential, so it must not appear in either output stream.
    EXPECT_EQ(daemon_->output().find("CTLTOK"), std::string::npos) << daemon_->output();
}

TEST_F(ControllerLinkTest, ServesTheLastSyncedInventory) {
    ASSERT_TRUE(stub_.script(kResourcesPath, {{200, kInventory}}));
    startDaemon({{"storage_enabled", false}});
    // The first sync has been stored once the second fetch is made.
    ASSERT_EQ(stub_.waitForRequests(kResourcesPath, 2).size(), 2u) << daemon_->output();
    const json document = served();
    EXPECT_EQ(document["configured"], true);
    EXPECT_EQ(document["synced"], true);
    EXPECT_EQ(document["controller_url"], stub_.url());
    EXPECT_GT(document["last_sync"].get<int64_t>(), 0);
    EXPECT_EQ(document["data_workers"][0]["url"], "http://d1:8892");
    // The inventory gives no such member for this worker; the daemon serves false for it.
    EXPECT_EQ(document["data_workers"][0]["supports_embeddings"], false);
    EXPECT_EQ(document["embedding_providers"][0]["type"], "ollama");
    EXPECT_EQ(document["models"], (json{{"llama", {"i1"}}}));
    // A list the controller left out is served as an empty array, not as null or a missing key.
    EXPECT_EQ(document["inference_workers"], json::array());

    // The route ignores the method: POST and DELETE return the inventory too and do not clear it.
    for (const char* method : {"POST", "DELETE"}) {
        SCOPED_TRACE(method);
        const auto reply = kq_test::httpRequest(daemon_->port(), method, kServedPath);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(json::parse(reply.body)["synced"], true);
    }
}

// The password of the controller URL, and of every URL the controller names, is a secret: the
// start-up summary, the log and the served inventory show them masked.
TEST_F(ControllerLinkTest, CredentialsOfPeerUrlsAreMaskedInTheSummaryLogAndInventory) {
    ASSERT_TRUE(stub_.script(
        kResourcesPath,
        {{200, R"({"data_workers": [{"id": "d1", "url": "http://wuser:WORKERSECRET@d1:8892"}],)"
               R"( "embedding_providers": [{"worker_id": "i1",)"
               R"( "url": "http://euser:PROVIDERSECRET@e:11434", "type": "ollama"}]})"}}));
    // Cuts off the 7 characters of the scheme, so that user name and password can be placed before
    // the host and port.
    const std::string address = stub_.url().substr(std::string("http://").size());
    startDaemon(
        {{"storage_enabled", false}, {"controller_url", "http://ctluser:CTLSECRET@" + address}});
    ASSERT_EQ(stub_.waitForRequests(kResourcesPath, 2).size(), 2u) << daemon_->output();
    const json document = served();
    EXPECT_EQ(document["synced"], true);
    // The mask replaces everything before the "@", the user name included, while host and port
    // stay readable.
    EXPECT_EQ(document["controller_url"], "http://***@" + address);
    EXPECT_EQ(document["data_workers"][0]["url"], "http://***@d1:8892");
    EXPECT_EQ(document["embedding_providers"][0]["url"], "http://***@e:11434");
    EXPECT_TRUE(daemon_->waitForOutput("Cluster discovery configured for: http://***@" + address));
    EXPECT_NE(daemon_->out().find("Controller: http://***@" + address), std::string::npos)
        << daemon_->output();
    // Searches the whole document and both output streams, which also covers fields and log lines
    // not named above.
    for (const char* secret : {"CTLSECRET", "WORKERSECRET", "PROVIDERSECRET"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(document.dump().find(secret), std::string::npos);
        EXPECT_EQ(daemon_->output().find(secret), std::string::npos) << daemon_->output();
    }
}

TEST_F(ControllerLinkTest, ErrorStatusesAndMalformedInventoriesKeepTheLastGoodOne) {
    // The 500 reply carries a body that would parse as an empty worker list, so the status has to
    // be judged before the body. The later rows are valid JSON with one member of the wrong type,
    // and such a reply must be dropped as a whole.
    const std::vector<StubReply> bad = {
        {500, R"({"data_workers": []})"},
        {404, "{}"},
        {200, ""},
        {200, "{not json"},
        {200, R"({"data_workers": [5]})"},
        {200, R"({"data_workers": [{"id": 7}]})"},
        {200, R"({"inference_workers": [{"supports_embeddings": "yes"}]})"},
        {200, R"({"embedding_providers": [{"url": ["x"]}]})"},
    };
    // The good inventory comes first, giving the daemon something to keep. With the eight bad
    // replies the script has nine entries, so the wait further down is for the tenth fetch.
    std::vector<StubReply> script = {{200, kInventory}};
    script.insert(script.end(), bad.begin(), bad.end());
    ASSERT_TRUE(stub_.script(kResourcesPath, script));
    startDaemon({{"storage_enabled", false}});
    ASSERT_EQ(stub_.waitForRequests(kResourcesPath, 2).size(), 2u) << daemon_->output();
    const json good = served();
    ASSERT_EQ(good["synced"], true);
    // Every bad answer has been handled once the fetch after the last one is made.
    ASSERT_EQ(stub_.waitForRequests(kResourcesPath, script.size() + 1).size(), script.size() + 1)
        << daemon_->output();
    // Compares the whole document, last_sync included, so a failed fetch must not move the time of
    // the last sync either.
    EXPECT_EQ(served(), good);
    EXPECT_EQ(kq_test::httpGet(daemon_->port(), "/health").status, 200);
}

TEST(ClusterResourcesWithoutController, AnswersEveryMethodWithTheUnconfiguredDocument) {
    DaemonProcess daemon({"--no-storage"});
    ASSERT_TRUE(daemon.start()) << daemon.output();
    for (const char* method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        const auto reply = kq_test::httpRequest(daemon.port(), method, kServedPath);
        // Fatal, so that an error page is not handed to the throwing parse below.
        ASSERT_EQ(reply.status, 200);
        const json document = json::parse(reply.body);
        EXPECT_EQ(document["configured"], false);
        EXPECT_EQ(document["synced"], false);
        EXPECT_EQ(document["controller_url"], "");
        // Before a first sync the member is absent, not zero, so a client has to look at "synced"
        // before reading it.
        EXPECT_FALSE(document.contains("last_sync"));
    }
}

}  // namespace
