// A request stopped by others (503) at any of its allocations, in the daemon's own process (so the
// test can aim the stop): one whose change was made is answered for it, as it is alone, and one
// that made nothing runs again in its client's turn; either way the change is made exactly once,
// so a client's retry meets what it would after the plain answer. A container made for a request
// is always recorded, and every child process the request started is reaped.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/memory_account.h"
#include "common/sqlite_memory.h"
#include "daemon/data_daemon.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "stopped_requests.h"

namespace korvax::data {
namespace {

using json = nlohmann::json;
using kq_test::HttpResponse;
namespace fs = std::filesystem;

// Stops tried per case at most: a request with more allocations is stopped at every k-th.
constexpr uint64_t kMostStopsPerCase = 60;
// A sandbox create runs three stand-in docker commands: fewer stops keep the sweep short.
constexpr uint64_t kMostSandboxStops = 80;

// The children of this process (of any of its threads) that have ended and were not waited for.
int zombieChildren() {
    int zombies = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') {
            continue;
        }
        std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
        pid_t child = 0;
        while (children >> child) {
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string line;
            std::getline(stat, line);
            // "pid (name) state ...": the state follows the last ')'.
            const size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
                ++zombies;
            }
        }
    }
    closedir(tasks);
    return zombies;
}

class StoppedRequestChanges : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // As the daemon's main does: SQLite's allocations are the request's too.
        ASSERT_TRUE(chargeSqliteMemoryToRequests());
        root_ = kq_test::makeTempDir("kq-stopped-changes-");
        // The stand-in docker client first on PATH, logging its calls here.
        docker_dir_ = root_ + "/docker";
        fs::create_directories(root_ + "/bin");
        fs::create_directories(docker_dir_);
        fs::copy_file(KQ_FAKE_DOCKER, root_ + "/bin/docker");
        const char* path = std::getenv("PATH");
        setenv("PATH", (root_ + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
        setenv("FAKE_DOCKER_DIR", docker_dir_.c_str(), 1);
        fs::create_directories(root_ + "/ganesha");
        ZaveVozavaConfig config = stopped_requests::inProcessConfig(root_, &port_);
        config.agent_storage_enabled = true;
        config.ganesha_config_path = root_ + "/ganesha/ganesha.conf";
        ZaveVozava& daemon = ZaveVozava::getInstance();
        ASSERT_TRUE(daemon.initialize(config));
        ASSERT_TRUE(daemon.start());
    }

    static void TearDownTestSuite() {
        stopMemoryRefusalInjection();
        ZaveVozava::getInstance().stop();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static HttpResponse call(const std::string& method, const std::string& path,
                             const std::string& body = "") {
        return stopped_requests::jsonRequest(port_, method, path, body);
    }

    // How many times the stand-in docker client ran `verb`.
    static int dockerCalls(const std::string& verb) {
        std::ifstream log(docker_dir_ + "/calls.log");
        const std::string prefix = std::string("docker\x1f") + verb + "\x1f";
        int calls = 0;
        for (std::string line; std::getline(log, line);) {
            calls += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        return calls;
    }

    static std::string root_;
    static std::string docker_dir_;
    static int port_;
};

std::string StoppedRequestChanges::root_;
std::string StoppedRequestChanges::docker_dir_;
int StoppedRequestChanges::port_ = 0;

// A change of the daemon's stores: how it is brought about, and what it leaves.
struct StoreChange {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    // Brings the store to its state before the change.
    std::function<void()> before;
    // kMade once the change is made, kBefore while it is not; anything else says what is found.
    std::function<std::string()> state;
};

constexpr const char* kMade = "made";
constexpr const char* kBefore = "as before";

// Each change stopped at each of its allocations in turn is answered for what it did: stopped
// after its change, with its own answer (never run again, to answer 404 for what it removed or 409
// for the row it stored); before it, with its own answer from a second run, or 503 with nothing
// changed, where the retry a client makes of a 503 is answered as the change alone.
TEST_F(StoppedRequestChanges, AChangeStoppedByOthersIsAnsweredForWhatItDid) {
    const auto expectOk = [](const HttpResponse& reply) {
        ASSERT_LT(reply.status, 300) << reply.body.substr(0, 300);
    };
    // kMade when GET `path` answers `made_status` (and `field` holds `value`, where given),
    // kBefore when it answers `before_status`, else the answer.
    const auto readBack = [](const std::string& path, int made_status, int before_status,
                             const std::string& field = "", const json& value = json()) {
        return [=]() -> std::string {
            const HttpResponse read = call("GET", path);
            const json parsed = json::parse(read.body, nullptr, false);
            const bool holds =
                field.empty() || (parsed.is_object() && parsed.value(field, json()) == value);
            if (read.status == made_status && holds) {
                return kMade;
            }
            if (read.status == before_status) {
                return kBefore;
            }
            return std::to_string(read.status) + " " + read.body.substr(0, 300);
        };
    };
    const std::string agent = R"({"id":"rep16","name":"repn16"})";
    const std::string agent_path = "/api/v1/data/agents/rep16";
    const auto no_agent = [agent_path] { (void)call("DELETE", agent_path); };
    const auto agent_made = [&] {
        no_agent();
        expectOk(call("POST", "/api/v1/data/agents", agent));
    };
    const std::string nfs_export = R"({"export_id":2005,"path":"/srv/x","pseudo_path":"/x"})";
    const std::string mount = R"({"id":"m1","remote_host":"h","local_mount_point":"/mnt/m1"})";
    const auto exportListed = [] {
        const json listed = json::parse(call("GET", "/api/v1/nfs/exports").body, nullptr, false);
        for (const json& e : listed.is_array() ? listed : json::array()) {
            if (e.value("export_id", 0) == 2005) {
                return true;
            }
        }
        return false;
    };
    const std::vector<StoreChange> changes = {
        {"data agent POST", "POST", "/api/v1/data/agents", agent, no_agent,
         readBack(agent_path, 200, 404, "name", "repn16")},
        {"data agent PUT", "PUT", agent_path, R"({"name":"renamed"})", agent_made,
         readBack(agent_path, 200, 200, "name", "renamed")},
        {"data agent DELETE", "DELETE", agent_path, "", agent_made, readBack(agent_path, 404, 200)},
        {"NFS export DELETE", "DELETE", "/api/v1/nfs/exports/2005", "",
         [&] {
             if (!exportListed()) {
                 expectOk(call("POST", "/api/v1/nfs/exports", nfs_export));
             }
         },
         [&]() -> std::string { return exportListed() ? kBefore : kMade; }},
        {"remote mount DELETE", "DELETE", "/api/v1/nfs/mounts/m1", "",
         [&] {
             if (call("GET", "/api/v1/nfs/mounts/m1").status != 200) {
                 expectOk(call("POST", "/api/v1/nfs/mounts", mount));
             }
         },
         readBack("/api/v1/nfs/mounts/m1", 404, 200)},
    };
    for (const StoreChange& change : changes) {
        SCOPED_TRACE(change.name);
        change.before();
        ASSERT_EQ(change.state(), kBefore);
        uint64_t allocations = 0;
        const HttpResponse normal = stopped_requests::countedRequest(
            port_, change.method, change.path, change.body, &allocations);
        ASSERT_LT(normal.status, 300) << normal.body.substr(0, 300);
        ASSERT_EQ(change.state(), kMade);
        ASSERT_GT(allocations, 0u);
        int answered_as_alone = 0;
        stopped_requests::stopInTurn(allocations, kMostStopsPerCase, [&](uint64_t nth) {
            change.before();
            const HttpResponse reply = stopped_requests::stoppedRequest(
                port_, change.method, change.path, change.body, nth);
            if (reply.status == 503) {
                EXPECT_EQ(reply.body, json({{"error", kRequestMemoryBusy}}).dump());
                EXPECT_EQ(change.state(), kBefore) << "changed, and answered 503";
                // The client's retry.
                const HttpResponse retried = call(change.method, change.path, change.body);
                EXPECT_EQ(retried.status, normal.status) << retried.body.substr(0, 300);
                EXPECT_EQ(retried.body, normal.body);
            } else {
                ++answered_as_alone;
                EXPECT_EQ(reply.status, normal.status) << reply.body.substr(0, 300);
                EXPECT_EQ(reply.body, normal.body);
            }
            EXPECT_EQ(change.state(), kMade);
        });
        EXPECT_GT(answered_as_alone, 0);
    }
}

// A sandbox create stopped at each of its allocations in turn: a container made is always
// recorded (answered 201, listed, and removed with its sandbox), one stopped before docker create
// made none (503 before anything acted, else the answer of work that acted outside), and no child
// process of the daemon is left unreaped.
TEST_F(StoppedRequestChanges, AContainerMadeForAStoppedCreateIsRecordedAndEveryChildReaped) {
    const std::string body = R"({"name":"box","image":"img"})";
    const auto removeAll = [] {
        const json listed = json::parse(call("GET", "/api/v1/sandboxes").body, nullptr, false);
        for (const json& sandbox : listed.value("sandboxes", json::array())) {
            (void)call("DELETE", "/api/v1/sandboxes/" + sandbox.value("id", ""));
        }
    };
    // Containers made and not removed, and the sandboxes listed.
    const auto containers = [] { return dockerCalls("create") - dockerCalls("rm"); };
    const auto listed = [] {
        const json list = json::parse(call("GET", "/api/v1/sandboxes").body, nullptr, false);
        return static_cast<int>(list.value("sandboxes", json::array()).size());
    };
    removeAll();
    ASSERT_EQ(zombieChildren(), 0);
    uint64_t allocations = 0;
    const HttpResponse normal =
        stopped_requests::countedRequest(port_, "POST", "/api/v1/sandboxes", body, &allocations);
    ASSERT_EQ(normal.status, 201) << normal.body;
    ASSERT_EQ(containers(), 1);
    ASSERT_GT(allocations, 0u);
    int stopped_before_create = 0;
    stopped_requests::stopInTurn(allocations, kMostSandboxStops, [&](uint64_t nth) {
        removeAll();
        ASSERT_EQ(containers(), 0);
        ASSERT_EQ(listed(), 0);
        const HttpResponse reply =
            stopped_requests::stoppedRequest(port_, "POST", "/api/v1/sandboxes", body, nth);
        if (reply.status == 503) {
            EXPECT_EQ(reply.body, json({{"error", kRequestMemoryBusy}}).dump());
            EXPECT_EQ(containers(), 0) << "a container made for a 503";
            EXPECT_EQ(listed(), 0);
        } else if (reply.status == kRequestMemoryActedOutsideStatus) {
            // Stopped after the pull, which acted outside: answered for that, not run again.
            ++stopped_before_create;
            EXPECT_EQ(reply.body, json({{"error", kRequestMemoryActedOutside}}).dump());
            EXPECT_EQ(containers(), 0) << "a container made for a stopped create";
            EXPECT_EQ(listed(), 0);
        } else {
            EXPECT_EQ(reply.status, 201) << reply.body.substr(0, 300);
            EXPECT_EQ(containers(), 1);
            EXPECT_EQ(listed(), 1);
        }
        EXPECT_EQ(zombieChildren(), 0);
    });
    // A try that failed an assertion ends the test here.
    if (HasFatalFailure()) {
        return;
    }
    removeAll();
    EXPECT_EQ(containers(), 0);
    // Some stops came after the pull, which acted outside: those are answered that it may have
    // taken effect.
    EXPECT_GT(stopped_before_create, 0);
}

// A start or stop stopped at each of its allocations in turn changes the record only when docker
// ran for it: a docker command that could not be started (a refused allocation on its way) is
// answered as failed with its reason, never as "Sandbox started" or "Sandbox stopped".
TEST_F(StoppedRequestChanges, AStartOrStopChangesTheRecordOnlyWhenDockerRan) {
    const HttpResponse created = call("POST", "/api/v1/sandboxes", R"({"name":"box"})");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = json::parse(created.body).value("id", "");
    const std::string item = "/api/v1/sandboxes/" + id;
    const auto status = [&] { return json::parse(call("GET", item).body).value("status", ""); };
    struct Row {
        const char* verb;
        const char* before;  // the record's status before each try, made by the other verb
        const char* after;
    };
    const Row rows[] = {{"start", "stopped", "running"}, {"stop", "running", "stopped"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.verb);
        const std::string other = std::string(row.verb) == "start" ? "/stop" : "/start";
        const std::string path = item + "/" + row.verb;
        ASSERT_EQ(call("POST", item + other).status, 200);
        uint64_t allocations = 0;
        const HttpResponse normal =
            stopped_requests::countedRequest(port_, "POST", path, "", &allocations);
        ASSERT_EQ(normal.status, 200) << normal.body;
        ASSERT_GT(allocations, 0u);
        stopped_requests::stopInTurn(allocations, kMostStopsPerCase, [&](uint64_t nth) {
            ASSERT_EQ(call("POST", item + other).status, 200);
            ASSERT_EQ(status(), row.before);
            const int calls_before = dockerCalls(row.verb);
            const HttpResponse reply =
                stopped_requests::stoppedRequest(port_, "POST", path, "", nth);
            const bool ran = dockerCalls(row.verb) > calls_before;
            if (reply.status == 200) {
                EXPECT_TRUE(ran) << "answered " << reply.body << " without docker " << row.verb;
                EXPECT_EQ(reply.body, normal.body);
                EXPECT_EQ(status(), row.after);
            }
            if (!ran) {
                EXPECT_EQ(status(), row.before) << reply.status << " " << reply.body;
            }
            EXPECT_EQ(zombieChildren(), 0);
        });
    }
    (void)call("DELETE", item);
}

}  // namespace
}  // namespace korvax::data
