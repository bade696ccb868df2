// The HTTP server, route table and status routes of the running binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kq_test/daemon_folders.h"
#include "kq_test/daemon_process.h"

namespace {

using kq_test::DaemonProcess;
using kq_test::httpGet;
using kq_test::httpRequest;
using kq_test::HttpResponse;
using kq_test::jsonResponseBytes;
using nlohmann::json;

// One daemon with a fixed id, shared by the read-only tests of this suite.
class ServerTest : public ::testing::Test {
  protected:
    // GoogleTest runs this once before the suite's first test, so a failed start is reported here
    // and not in each test. The daemon object comes first because the config needs its port and
    // data folder.
    static void SetUpTestSuite() {
        daemon_ = std::make_unique<DaemonProcess>();
        config_dir_ = kq_test::makeTempDir("kq-server-cfg-");
        const std::string config_path = config_dir_ + "/config.json";
        json config = kq_test::daemonFolders(*daemon_);
        // update() overwrites keys that daemonFolders already set, so the values given here win.
        config.update({{"daemon_id", "data-test"},
                       {"daemon_name", "worker-1"},
                       {"bind_address", "127.0.0.1"},
                       {"port", daemon_->port()},
                       {"data_dir", daemon_->dataDir()}});
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before the daemon starts and reads it.
        std::ofstream(config_path) << config.dump();
        daemon_->setExactArgs({"--config", config_path});
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }
    // The daemon goes before the folder that holds its config file. Without the reset, the static
    // pointer would keep the object until the test program exits.
    static void TearDownTestSuite() {
        daemon_.reset();
        std::filesystem::remove_all(config_dir_);
    }
    static int port() { return daemon_->port(); }

    // GoogleTest builds a new fixture object for each test, so what the tests share has to be
    // static.
    static std::unique_ptr<DaemonProcess> daemon_;
    static std::string config_dir_;
};
std::unique_ptr<DaemonProcess> ServerTest::daemon_;
std::string ServerTest::config_dir_;

TEST_F(ServerTest, HealthAnswersEveryMethodOnBothPaths) {
    for (const char* path : {"/health", "/api/v1/health"}) {
        for (const char* method : {"GET", "POST", "DELETE"}) {
            SCOPED_TRACE(std::string(method) + " " + path);
            HttpResponse reply = httpRequest(port(), method, path);
            ASSERT_EQ(reply.status, 200);
            EXPECT_EQ(reply.header("Content-Type"), "application/json");
            json health = json::parse(reply.body);
            EXPECT_EQ(reply.body, health.dump());  // compact, keys in ascending order
            EXPECT_EQ(health["daemon_id"], "data-test");
            EXPECT_EQ(health["status"], "healthy");
            EXPECT_EQ(health["total_sources"], 0);
            EXPECT_EQ(health["healthy_sources"], 0);
            EXPECT_TRUE(health["uptime_seconds"].is_number_integer());
            // The uptime varies, so the body can't be compared with a fixed text as the metrics
            // are. The count makes a sixth field fail the test.
            EXPECT_EQ(health.size(), 5u);
        }
    }
}

// The whole reply is compared, status line and headers included. The empty source list and zero
// totals hold because no test of this suite adds a source; one that did would make this result
// depend on test order.
TEST_F(ServerTest, MetricsAreByteExactOnBothPaths) {
    const std::string expected = jsonResponseBytes(
        "200 OK", R"({"daemon_id":"data-test","sources":[],"total_errors":0,"total_executes":0,)"
                  R"("total_queries":0})");
    EXPECT_EQ(httpGet(port(), "/metrics").raw, expected);
    // A PUT with a body gets the same bytes as a plain GET, so neither the method nor the body
    // matters on this route.
    EXPECT_EQ(httpRequest(port(), "PUT", "/api/v1/metrics", "x").raw, expected);
}

TEST_F(ServerTest, InfoDescribesTheDaemon) {
    for (const char* path : {"/info", "/api/v1/info"}) {
        SCOPED_TRACE(path);
        HttpResponse reply = httpGet(port(), path);
        ASSERT_EQ(reply.status, 200);
        json info = json::parse(reply.body);
        EXPECT_EQ(reply.body, info.dump());
        EXPECT_TRUE(info["available_connectors"].is_array());
        EXPECT_EQ(info["bind_address"], "127.0.0.1");
        EXPECT_EQ(info["daemon_id"], "data-test");
        EXPECT_EQ(info["daemon_name"], "worker-1");
        // The host name and address differ between machines, so they are only required to be
        // present and not empty.
        EXPECT_FALSE(info["hostname"].get<std::string>().empty());
        EXPECT_FALSE(info["ip_address"].get<std::string>().empty());
        EXPECT_EQ(info["port"], port());
        EXPECT_EQ(info["version"], "1.0.0");
        EXPECT_EQ(info.size(), 8u);
    }
}

// These routes match the whole target. "/health?x=1" is not "/health", because the query counts as
// part of the path, and "/healthz" shows that a known route is no prefix match.
TEST_F(ServerTest, UnroutedPathsGetTheExact404) {
    const std::string expected = jsonResponseBytes("404 Not Found", R"({"error":"Not found"})");
    for (const char* path : {"/nothing", "/health?x=1", "/api/v1/agents-list",
                             "/api/v1/data/agentsx", "/healthz", "/api/v1/tenant"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(httpGet(port(), path).raw, expected);
    }
}

// The redirect has no body, so the reply to HEAD can be the same bytes as the reply to GET.
TEST_F(ServerTest, RootRedirectsToTheDashboardForEveryMethod) {
    const std::string expected =
        "HTTP/1.1 302 Found\r\nLocation: /dashboard\r\nContent-Length: 0\r\n\r\n";
    for (const char* method : {"GET", "POST", "HEAD"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(httpRequest(port(), method, "/").raw, expected);
    }
}

TEST_F(ServerTest, RoutesOfAbsentServicesAnswerAsTheServiceIsMissing) {
    struct Case {
        const char* path;
        std::string status_line;
        std::string body;
    };
    // The storage, tenant, swarm and models routes answer 503 only with storage off
    // (tests/storage/storage_routes_e2e_test.cpp, tests/models/models_routes_e2e_test.cpp), the
    // tenant document routes answer from storage (tests/agents).
    const Case cases[] = {
        {"/api/v1/vector/search", "503 Service Unavailable",
         R"({"error":"Vector storage service not enabled. Enable it via /api/v1/vector/config )"
         R"(or dashboard."})"},
        // The pages themselves: tests/dashboard.
        {"/dashboard/unknown", "404 Not Found", R"({"error":"Dashboard page not found"})"},
        {"/dashboardx", "404 Not Found", R"({"error":"Not found"})"},
    };
    // "/dashboard/unknown" lies under the dashboard and gets its own 404 text, while "/dashboardx"
    // only shares the first letters and gets the general one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(httpGet(port(), c.path).raw, jsonResponseBytes(c.status_line, c.body));
    }
}

// Missing discovery is answered with 200 and every key present, so a reader needs no special case:
// lists are empty arrays, "models" is an empty object and both flags are false.
TEST_F(ServerTest, ClusterResourcesWithoutDiscoveryIsTheEmptyDocument) {
    HttpResponse reply = httpRequest(port(), "POST", "/api/v1/data/cluster-resources");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"({"agent_workers":[],"cloud_workers":[],"configured":false,"controller_url":"",)"
              R"("data_workers":[],"embedding_providers":[],"inference_workers":[],)"
              R"("media_workers":[],"models":{},"science_workers":[],"synced":false,)"
              R"("training_workers":[]})");
}

TEST_F(ServerTest, AnyHttpVersionIsAnsweredWithHttp11) {
    HttpResponse reply = kq_test::sendRaw(port(), "GET /health HTTP/1.0\r\n\r\n");
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(reply.raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.raw;
}

TEST_F(ServerTest, CutOffBodyIsRefusedAndNeverDispatched) {
    kq_test::RawSendOptions half_close;
    // Ending the sending side tells the server that no more will come after 3 of the 100 announced
    // bytes, while the client can still read the reply. "/health" answers 200 to other methods and
    // bodies, so the 400 shows that the handler was not reached.
    half_close.close_write = true;
    HttpResponse reply = kq_test::sendRaw(
        port(), "POST /health HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc", half_close);
    EXPECT_EQ(reply.raw,
              jsonResponseBytes("400 Bad Request", R"({"error":"Incomplete request body"})"));
}

TEST_F(ServerTest, LargeBodyArrivingInManyChunksIsReadWhole) {
    // 300000 bytes are more than one TCP segment can carry, so the server has to go on reading
    // until Content-Length is met.
    const std::string body(300000, 'x');
    HttpResponse reply = httpRequest(port(), "POST", "/health", body);
    EXPECT_EQ(reply.status, 200);
}

TEST_F(ServerTest, ConcurrentConnectionsAreAllServed) {
    constexpr int kClients = 16;
    std::vector<int> statuses(kClients, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // Each thread writes only its own element of a vector that never grows meanwhile, so no
        // lock is needed. The index is captured by value because the loop goes on changing it. The
        // statuses are read only after every join.
        clients.emplace_back([&statuses, i] { statuses[i] = httpGet(port(), "/health").status; });
    }
    for (std::thread& client : clients)
        client.join();
    for (int status : statuses)
        EXPECT_EQ(status, 200);
}

TEST_F(ServerTest, SilentConnectionIsClosedWithoutAReply) {
    // The server gives up after its 5 s receive time-out; the client waits longer than that.
    kq_test::RawSendOptions patient;
    // With a limit below the server's 5 s the client would give up first and also see an empty
    // reply, which would prove nothing about the server.
    patient.receive_timeout_seconds = 30;
    HttpResponse reply = kq_test::sendRaw(port(), "", patient);
    EXPECT_EQ(reply.raw, "");
    EXPECT_EQ(httpGet(port(), "/health").status, 200);
}

// Counts the occurrences of `needle` in `text`.
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

TEST(ServerLifecycle, TerminationSignalsStopTheDaemonOnceAndExitZero) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // Each signal needs a daemon of its own, because the first one ends the process.
        DaemonProcess daemon({"--no-storage"});
        ASSERT_TRUE(daemon.start()) << daemon.output();
        kq_test::ProcessResult result = daemon.stop(signal);
        EXPECT_EQ(result.exit_code, 0);
        const std::string notice =
            "\n[korvax-quord] Received signal " + std::to_string(signal) + ", shutting down...\n";
        // The two texts are joined before the search, so "Stopping..." has to come directly after
        // the notice with no other output between them.
        EXPECT_NE(result.out.find(notice + "[ZaveVozava] Stopping...\n"), std::string::npos)
            << result.out;
        EXPECT_EQ(count(result.out, "[ZaveVozava] Stopping...\n"), 1u);
        EXPECT_EQ(count(result.out, "[ZaveVozava] Stopped\n"), 1u);
        EXPECT_LT(result.out.find("[ZaveVozava] Stopping..."),
                  result.out.find("[ZaveVozava] Stopped"));
    }
}

TEST(ServerLifecycle, RunningOutOfDescriptorsNeitherSpinsNorStopsServing) {
    const std::string binary = kq_test::plainDaemonBinary();
    if (binary.empty())
        GTEST_SKIP() << "a sanitized daemon cannot run out of descriptors; KQ_PLAIN_DAEMON unset";
    constexpr int kDescriptorLimit = 16;
    DaemonProcess daemon({"--no-storage"});
    daemon.setBinary(binary);
    // The limit has to be set before start(), as the process is launched with it.
    daemon.setOpenFileLimit(kDescriptorLimit);
    ASSERT_TRUE(daemon.start()) << daemon.output();
    // Silent connections take every descriptor the daemon has; the few beyond that wait in
    // the listen backlog (kept well below its size, or connecting would block).
    std::vector<int> clients;
    // The 18 connections exceed the limit of 16, and the daemon needs some descriptors for itself.
    // Connecting still succeeds once it can't accept, because the kernel completes the handshake
    // for connections in the backlog.
    for (int i = 0; i < kDescriptorLimit + 2; ++i) {
        const int fd = kq_test::connectLoopback(daemon.port());
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    // The line says why, and a failure that repeats is logged once per interval (ten seconds):
    // the second in which it repeats here logs it no more.
    const std::string failure = "[ZaveVozava] Accept failed: Too many open files\n";
    ASSERT_TRUE(daemon.waitForError(failure)) << daemon.output();
    // Stay out of descriptors for a while: a retry loop without a pause logs hundreds of
    // thousands of failures in this time, a paused one about ten.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Closing the clients lets the daemon free their descriptors; the request that follows
    // succeeds only if it went back to accepting.
    for (int fd : clients)
        close(fd);
    EXPECT_EQ(httpGet(daemon.port(), "/health").status, 200);
    kq_test::ProcessResult result = daemon.stop();
    EXPECT_EQ(result.exit_code, 0);
    // The output is counted after the exit, so this covers the whole run, including the second
    // spent out of descriptors.
    EXPECT_EQ(count(result.err, "Accept failed"), 1u) << result.err;
}

}  // namespace

namespace {

TEST(ServerLifecycle, RouteGuardAnswers500WhenADocumentCannotBeSerialised) {
    // A daemon name that is not UTF-8 makes the info document fail to serialise.
    DaemonProcess daemon({"--no-storage", "-n", "bad\xff"});
    ASSERT_TRUE(daemon.start()) << daemon.output();
    HttpResponse reply = httpGet(daemon.port(), "/info");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.raw.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u);
    // at() throws when "error" is absent, which fails the test. The number 316 is the JSON
    // library's id for text that is not valid UTF-8.
    const std::string error = json::parse(reply.body).at("error");
    EXPECT_NE(error.find("type_error.316"), std::string::npos) << error;
    // One failing request never takes the server down.
    EXPECT_EQ(httpGet(daemon.port(), "/health").status, 200);
    EXPECT_EQ(daemon.stop().exit_code, 0);
}

// A key file that can't be used is reported but does not keep the daemon from starting. In the
// second row one value that is not a string rejects the whole file, the valid key "a" included.
TEST(ServerLifecycle, ScienceKeyFileIsReadFromHome) {
    struct Case {
        const char* content;
        const char* expected_line;
    };
    // The first expected line stops before the file's path, which differs from run to run; the
    // other two end in a newline and so pin the end of the line.
    const Case cases[] = {
        {R"({"nasa": "k1", "esa": "k2"})", "[ZaveVozava] Loaded 2 API keys from "},
        {R"({"a": "x", "b": 5})", "[ZaveVozava] Failed to parse API keys file\n"},
        {"not json", "[ZaveVozava] Failed to parse API keys file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        DaemonProcess daemon({"--no-storage"});
        const std::string key_dir = daemon.homeDir() + "/.config/korvax";
        // The file is put in place before start(), since the daemon loads it while starting up.
        std::filesystem::create_directories(key_dir);
        std::ofstream(key_dir + "/science_api_keys.json") << c.content;
        ASSERT_TRUE(daemon.start()) << daemon.output();
        kq_test::ProcessResult result = daemon.stop();
        EXPECT_NE(result.out.find(c.expected_line), std::string::npos) << result.out;
    }
}

}  // namespace

namespace {

TEST(ServerLifecycle, SecondSignalRepeatsTheNoticeAndStopsOnce) {
    DaemonProcess daemon({"--no-storage"});
    ASSERT_TRUE(daemon.start()) << daemon.output();
    // Two different signals are used because a standard signal that is already pending is not
    // queued again, so a second SIGINT could merge with the first and leave one notice.
    kill(daemon.pid(), SIGINT);
    kq_test::ProcessResult result = daemon.stop(SIGTERM);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("[korvax-quord] Received signal 2, shutting down...\n"),
              std::string::npos);
    EXPECT_NE(result.out.find("[korvax-quord] Received signal 15, shutting down...\n"),
              std::string::npos);
    size_t notices = 0;
    for (size_t pos = result.out.find("shutting down..."); pos != std::string::npos;
         pos = result.out.find("shutting down...", pos + 1)) {
        ++notices;
    }
    EXPECT_EQ(notices, 2u) << result.out;
    // When the first and the last position are equal, the line does not occur twice: the second
    // signal started no second shutdown.
    EXPECT_EQ(result.out.find("[ZaveVozava] Stopping..."),
              result.out.rfind("[ZaveVozava] Stopping..."));
    EXPECT_EQ(result.out.find("[ZaveVozava] Stopped\n"),
              result.out.rfind("[ZaveVozava] Stopped\n"));
}

}  // namespace

namespace {

TEST(DaemonProcessFixture, RestartsOnTheSameFoldersAndPort) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    // The port is saved so that it can be tried while the daemon is down and compared after the
    // restart.
    const int port = daemon.port();
    ASSERT_EQ(daemon.stop().exit_code, 0);
    // httpGet reports status 0 when it gets no reply, which shows that the first process has
    // released the port.
    EXPECT_EQ(httpGet(port, "/health").status, 0);  // nothing listens any more
    // The same object is started again, so folders and port have to outlive stop().
    ASSERT_TRUE(daemon.start()) << daemon.output();
    EXPECT_EQ(daemon.port(), port);
    EXPECT_TRUE(std::filesystem::is_directory(daemon.storageDir()));
    EXPECT_EQ(httpGet(port, "/health").status, 200);
    EXPECT_EQ(daemon.stop().exit_code, 0);
}

}  // namespace
