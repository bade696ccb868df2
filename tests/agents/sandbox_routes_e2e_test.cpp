// End-to-end tests of the sandbox routes: the daemon runs a stand-in docker client
// (tests/support/fake_docker) that logs its argument vectors, or no docker at all.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/daemon_folders.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using Args = std::vector<std::string>;

// The id the stand-in docker gives the container named `name`: its bytes in lowercase hex, the
// first 64 digits (see fake_docker).
std::string containerIdOf(const std::string& name) {
    static const char kHexDigits[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char byte : name) {
        id += kHexDigits[byte >> 4];
        id += kHexDigits[byte & 0x0f];
    }
    return id.substr(0, 64);
}

struct Reply {
    int status;
    json body;
};

class SandboxRoutesTest : public ::testing::Test {
  protected:
    // With `docker` true the stand-in client comes first on PATH; otherwise PATH holds only sh,
    // timeout and the few tools the commands of the tests use.
    // `prepare`, when given, sees the daemon before it starts (to set its exact arguments).
    void start(bool docker, std::vector<std::string> options = {"--sandbox-host-exec"},
               const std::function<void(kq_test::DaemonProcess&)>& prepare = nullptr) {
        dir_ = kq_test::makeTempDir("kq-sandbox-");
        bin_ = fs::path(dir_) / "bin";
        fs::create_directories(bin_);
        if (docker) {
            fs::copy_file(KQ_FAKE_DOCKER, bin_ / "docker");
        }
        for (const char* tool : {"sh", "sleep", "touch", "cat", "echo", "printf", "head", "rm"}) {
            for (const char* folder : {"/usr/bin/", "/bin/"}) {
                const fs::path real = std::string(folder) + tool;
                if (fs::exists(real) && !fs::exists(bin_ / tool)) {
                    fs::create_symlink(real, bin_ / tool);
                }
            }
        }
        options.insert(options.begin(), "--no-storage");
        daemon_ = std::make_unique<kq_test::DaemonProcess>(options);
        daemon_->setEnv("PATH", bin_.string());
        daemon_->setEnv("FAKE_DOCKER_DIR", dir_);
        if (prepare) {
            prepare(*daemon_);
        }
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }
    void TearDown() override {
        daemon_.reset();
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
        const auto reply = kq_test::httpRequest(daemon_->port(), method, path, body);
        const json parsed = json::parse(reply.body, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << reply.body;
        return {reply.status, parsed};
    }
    std::string create(const json& body = json::object()) {
        const Reply reply = call("POST", "/api/v1/sandboxes", body.dump());
        EXPECT_EQ(reply.status, 201) << reply.body;
        return reply.body.value("id", "");
    }
    Reply exec(const std::string& id, const json& body) {
        return call("POST", "/api/v1/sandboxes/" + id + "/exec", body.dump());
    }
    void answer(const std::string& file, const std::string& text) {
        std::ofstream(fs::path(dir_) / file) << text;
    }
    // The argument vectors the stand-in docker was called with, in order.
    std::vector<Args> dockerCalls() const {
        std::vector<Args> calls;
        std::ifstream log(fs::path(dir_) / "calls.log");
        std::string line;
        while (std::getline(log, line)) {
            Args args;
            std::string arg;
            std::istringstream split(line);
            while (std::getline(split, arg, '\x1f')) {
                args.push_back(arg);
            }
            calls.push_back(args);
        }
        return calls;
    }
    void clearCalls() { fs::remove(fs::path(dir_) / "calls.log"); }
    // Waits until `holds` is true (a command of the test has reached a point); false when it
    // is not within a wait generous enough for a sanitized daemon on a busy machine.
    static bool awaitState(const std::function<bool()>& holds) {
        const auto give_up = std::chrono::steady_clock::now() + kStateWait;
        while (!holds() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return holds();
    }
    static constexpr std::chrono::seconds kStateWait{60};

    // The stand-in keeps its containers as files of this folder from now on (see fake_docker).
    fs::path keepContainers() const {
        const fs::path kept = fs::path(dir_) / "containers";
        fs::create_directories(kept);
        return kept;
    }
    // The containers the stand-in holds, by name.
    std::set<std::string> containers() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::path(dir_) / "containers")) {
            const std::string name = entry.path().filename().string();
            if (name[0] != '.') {  // the stand-in's own notes: ".pid.PID", ".id.ID"
                names.insert(name);
            }
        }
        return names;
    }
    // Whether a call of the stand-in is still running (its process there and not yet reaped).
    bool dockerRunning() const {
        for (const auto& entry : fs::directory_iterator(fs::path(dir_) / "containers")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".pid.", 0) == 0) {
                const std::string stat = "/proc/" + name.substr(5) + "/stat";
                std::ifstream file(stat);
                std::string text((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
                const size_t name_end = text.rfind(')');
                if (name_end != std::string::npos && name_end + 2 < text.size() &&
                    text[name_end + 2] != 'Z') {
                    return true;
                }
            }
        }
        return false;
    }
    // Deletes every sandbox listed until the stand-in holds no container; false when one stays
    // (its record gone, or its DELETE not removing it) within kStateWait.
    bool deleteAllRemovesEveryContainer() {
        return awaitState([this] {
            const Reply listed = call("GET", "/api/v1/sandboxes");
            for (const json& sandbox : listed.body.value("sandboxes", json::array())) {
                (void)call("DELETE", "/api/v1/sandboxes/" + sandbox.value("id", ""));
            }
            return containers().empty();
        });
    }
    // Sends a request and leaves (closes its connection) once the stand-in was called for
    // `verb`, while that call still runs.
    void sendAndLeaveDuring(const std::string& verb, const std::string& method,
                            const std::string& path, const std::string& body) {
        const int fd = kq_test::connectLoopback(daemon_->port());
        ASSERT_GE(fd, 0);
        const std::string request = method + " " + path +
                                    " HTTP/1.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        const bool called = awaitState([&] {
            for (const Args& call : dockerCalls()) {
                if (call.size() > 1 && call[1] == verb) {
                    return true;
                }
            }
            return false;
        });
        close(fd);
        ASSERT_TRUE(called) << "docker " << verb << " was never called";
    }

    std::string dir_;
    fs::path bin_;
    std::unique_ptr<kq_test::DaemonProcess> daemon_;
};

TEST_F(SandboxRoutesTest, ContainerLifecycleCallsDockerWithExactArguments) {
    start(true);
    const std::string inside = daemon_->storageDir() + "/tenants/default/a";
    const std::string spaced = daemon_->storageDir() + "/tenants/default/x y";
    const Reply created = call("POST", "/api/v1/sandboxes",
                               json({{"name", "n"},
                                     {"image", "img:1"},
                                     {"cpu", "0.5"},
                                     {"memory", "1g"},
                                     {"timeout", 42.0},
                                     {"volumes", {inside + ":/b", spaced + ":/z"}},
                                     {"env", {{"B", "2"}, {"A", "1 $(x)"}}}})
                                   .dump());
    ASSERT_EQ(created.status, 201);
    const std::string id = created.body.value("id", "");
    EXPECT_EQ(created.body, json({{"container_id", containerIdOf(id)},
                                  {"docker_available", true},
                                  {"id", id},
                                  {"image", "img:1"},
                                  {"name", "n"},
                                  {"status", "created"}}));
    EXPECT_EQ(dockerCalls(),
              (std::vector<Args>{{"docker", "--version"},
                                 {"docker", "pull", "img:1"},
                                 {"docker", "create", "--name", id, "--cpus=0.5", "--memory=1g",
                                  "--network=none", "-v", inside + ":/b", "-v", spaced + ":/z",
                                  "-e", "A=1 $(x)", "-e", "B=2", "img:1", "sleep", "42"}}));
    clearCalls();

    // The first exec starts the container; the command text reaches its shell unchanged.
    const std::string command = "echo \"$FAKE_DOCKER_DIR\" | cat; echo 'q' `echo r`";
    const Reply ran = exec(id, {{"command", command}, {"workdir", ""}, {"user", ""}});
    EXPECT_EQ(ran.status, 200);
    EXPECT_EQ(ran.body, json({{"command", command},
                              {"docker_execution", true},
                              {"exit_code", 0},
                              {"output", dir_ + "\nq r\n"},
                              {"sandbox_id", id},
                              {"status", "completed"}}));
    EXPECT_EQ(dockerCalls(),
              (std::vector<Args>{{"docker", "start", containerIdOf(id)},
                                 {"docker", "exec", containerIdOf(id), "sh", "-c", command}}));
    EXPECT_EQ(call("GET", "/api/v1/sandboxes/" + id).body["status"], "running");
    clearCalls();

    struct Case {
        json request;
        Args docker_call;
        int exit_code;
        std::string status;
    };
    const Case cases[] = {
        {{{"command", "exit 3"}},
         {"docker", "exec", "-w", "/", containerIdOf(id), "sh", "-c", "exit 3"},
         3,
         "failed"},
        {{{"command", "true"}, {"user", "bob"}, {"workdir", "/w"}},
         {"docker", "exec", "-w", "/w", "-u", "bob", containerIdOf(id), "sh", "-c", "true"},
         0,
         "completed"},
        {{{"command", "sleep 30"}, {"timeout", 1}},
         {"docker", "exec", "-w", "/", containerIdOf(id), "sh", "-c", "sleep 30"},
         124,
         "timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        clearCalls();
        const Reply reply = exec(id, c.request);
        EXPECT_EQ(reply.body["exit_code"], c.exit_code);
        EXPECT_EQ(reply.body["status"], c.status);
        EXPECT_EQ(dockerCalls(), std::vector<Args>{c.docker_call});
    }
    clearCalls();

    const Reply stopped = call("POST", "/api/v1/sandboxes/" + id + "/stop");
    EXPECT_EQ(stopped.body,
              json({{"id", id}, {"message", "Sandbox stopped"}, {"status", "stopped"}}));
    EXPECT_EQ(call("DELETE", "/api/v1/sandboxes/" + id).body,
              json({{"message", "Sandbox deleted"}}));
    EXPECT_EQ(dockerCalls(), (std::vector<Args>{{"docker", "stop", containerIdOf(id)},
                                                {"docker", "stop", containerIdOf(id)},
                                                {"docker", "rm", containerIdOf(id)}}));
    EXPECT_EQ(call("GET", "/api/v1/sandboxes").body, json({{"sandboxes", json::array()}}));
}

TEST_F(SandboxRoutesTest, FailedDockerCommandsAreReportedAndKeepTheRegistryHonest) {
    start(true);
    answer("create.status", "1");
    answer("create.output", "no such image\n");
    const Reply failed = call("POST", "/api/v1/sandboxes", "{}");
    ASSERT_EQ(failed.status, 201);
    EXPECT_EQ(failed.body["status"], "error");
    EXPECT_EQ(failed.body["container_id"], "");
    EXPECT_EQ(failed.body["warning"], "Docker create failed: no such image\n");
    // The record keeps why it has no container: the create answer, the sandbox and the list say so.
    EXPECT_EQ(failed.body["error"], "Docker create failed: no such image");
    const std::string broken = failed.body.value("id", "");
    const Reply shown = call("GET", "/api/v1/sandboxes/" + broken);
    EXPECT_EQ(shown.body["status"], "error");
    EXPECT_EQ(shown.body["error"], "Docker create failed: no such image");
    EXPECT_EQ(call("GET", "/api/v1/sandboxes").body["sandboxes"][0]["error"],
              "Docker create failed: no such image");
    // Without a container its commands run on the host (host execution is on here).
    EXPECT_EQ(exec(broken, {{"command", "echo host"}}).body["docker_execution"], false);

    fs::remove(fs::path(dir_) / "create.status");
    fs::remove(fs::path(dir_) / "create.output");
    const std::string id = create();
    answer("start.status", "1");
    answer("start.output", "engine gone\n");
    const Reply start = call("POST", "/api/v1/sandboxes/" + id + "/start");
    EXPECT_EQ(start.status, 500);
    EXPECT_EQ(start.body, json({{"id", id},
                                {"message", "Docker start failed: engine gone\n"},
                                {"status", "created"}}));
    answer("stop.status", "2");
    answer("stop.output", "cannot stop");
    EXPECT_EQ(call("POST", "/api/v1/sandboxes/" + id + "/stop").body["message"],
              "Docker stop failed: cannot stop");
    EXPECT_EQ(call("GET", "/api/v1/sandboxes/" + id).body["status"], "created");

    answer("rm.status", "1");
    answer("rm.output", "busy");
    EXPECT_EQ(call("DELETE", "/api/v1/sandboxes/" + id).body,
              json({{"message", "Sandbox removed (container cleanup: busy)"}}));
    EXPECT_EQ(call("GET", "/api/v1/sandboxes/" + id).status, 404);
}

TEST_F(SandboxRoutesTest, WithoutDockerCommandsRunOnTheHostWithAWarningOnce) {
    start(false);
    const Reply created = call("POST", "/api/v1/sandboxes", "{}");
    ASSERT_EQ(created.status, 201);
    const std::string id = created.body.value("id", "");
    EXPECT_EQ(created.body,
              json({{"container_id", ""},
                    {"docker_available", false},
                    {"id", id},
                    {"image", "ubuntu:22.04"},
                    {"name", "sandbox"},
                    {"status", "created"},
                    {"warning",
                     "Docker not available - commands of this sandbox run on this host "
                     "without isolation"}}));
    // A trailing slash names the same sandbox; the summary shows neither container nor lifetime.
    json summary = call("GET", "/api/v1/sandboxes/" + id + "/").body;
    EXPECT_TRUE(summary["created_at"].is_number_integer());
    summary.erase("created_at");
    EXPECT_EQ(summary, json({{"cpu_limit", "1"},
                             {"id", id},
                             {"image", "ubuntu:22.04"},
                             {"memory_limit", "512m"},
                             {"name", "sandbox"},
                             {"status", "created"}}));

    const fs::path marker = fs::path(dir_) / "pwned";
    struct Case {
        json request;
        int exit_code;
        std::string status;
        std::string output;
    };
    const Case cases[] = {
        {{{"command", "echo hi; exit 1"}}, 1, "failed", "hi\n"},
        {{{"command", "printf '\\377ok'"}}, 0, "completed", "\xEF\xBF\xBDok"},
        {{{"command", "sleep 30"}, {"timeout", 1}}, 124, "timeout", ""},
        // A missing, zero or negative limit is the default one, not "none" or an error.
        {{{"command", "echo ok"}, {"timeout", 0}}, 0, "completed", "ok\n"},
        {{{"command", "echo ok"}, {"timeout", -5}}, 0, "completed", "ok\n"},
        {{{"command", "cat hello"}, {"workdir", dir_}},
         1,
         "failed",
         "cat: hello: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        const Reply reply = exec(id, c.request);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body["docker_execution"], false);
        EXPECT_EQ(reply.body["exit_code"], c.exit_code);
        EXPECT_EQ(reply.body["status"], c.status);
        EXPECT_EQ(reply.body["output"], c.output);
    }
    // A working directory that does not exist is named in an error, and nothing runs.
    const std::string missing = dir_ + "/$(touch " + marker.string() + ")";
    const Reply no_dir = exec(id, {{"command", "touch x"}, {"workdir", missing}});
    EXPECT_EQ(no_dir.status, 400);
    EXPECT_EQ(no_dir.body, json({{"error", "Working directory not found: " + missing}}));
    EXPECT_FALSE(fs::exists(marker)) << "the working directory was read as shell text";

    // Output beyond the limit is dropped and marked; the command still ran to its end.
    const Reply large = exec(id, {{"command", "head -c 3000000 /dev/zero; touch " +
                                                  (fs::path(dir_) / "ended").string()}});
    EXPECT_EQ(large.body["status"], "completed");
    EXPECT_EQ(large.body["output"].get<std::string>().size(), 1024u * 1024u);
    EXPECT_EQ(large.body["output_truncated"], true);
    EXPECT_EQ(large.body["output_limit_bytes"], 1024 * 1024);
    EXPECT_TRUE(fs::exists(fs::path(dir_) / "ended"));

    // Start and stop without a container change only the status.
    EXPECT_EQ(call("POST", "/api/v1/sandboxes/" + id + "/start").body["status"], "running");
    EXPECT_EQ(call("POST", "/api/v1/sandboxes/" + id + "/stop").body["status"], "stopped");

    const std::string err = daemon_->err();
    const std::string warning = "sandbox " + id + " has no container";
    const auto first = err.find(warning);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << "logged once per sandbox";
}

TEST_F(SandboxRoutesTest, RoutesRefuseBadBodiesAndUnknownPaths) {
    start(false);
    const std::string id = create();
    struct Case {
        std::string method;
        std::string path;
        std::string body;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"POST", "/api/v1/sandboxes", "", 400, "Invalid JSON"},
        {"POST", "/api/v1/sandboxes", "[]", 400, "Invalid JSON"},
        {"POST", "/api/v1/sandboxes", R"({"name":5})", 400, "Invalid JSON"},
        {"POST", "/api/v1/sandboxes", R"({"name":null})", 400, "Invalid JSON"},
        {"POST", "/api/v1/sandboxes", R"({"timeout":"ten"})", 400,
         "timeout must be an integer from -2147483648 to 2147483647, not \"ten\""},
        {"POST", "/api/v1/sandboxes", R"({"timeout":42.9})", 400,
         "timeout must be an integer from -2147483648 to 2147483647, not 42.9"},
        {"POST", "/api/v1/sandboxes", R"({"timeout":4294967338})", 400,
         "timeout must be an integer from -2147483648 to 2147483647, not 4294967338"},
        {"POST", "/api/v1/sandboxes", R"({"volumes":"/a:/b"})", 400, "Invalid JSON"},
        {"POST", "/api/v1/sandboxes", R"({"env":{"A":1}})", 400, "Invalid JSON"},
        {"POST", "/api/v1/sandboxes", R"({"image":"--privileged"})", 400, "Invalid image"},
        {"POST", "/api/v1/sandboxes", R"({"image":""})", 400, "Invalid image"},
        {"PUT", "/api/v1/sandboxes", "", 405, "Method not allowed"},
        {"GET", "/api/v1/sandboxes/", "", 404, "Sandbox not found"},
        {"GET", "/api/v1/sandboxesx", "", 404, "Sandboxes endpoint not found"},
        {"GET", "/api/v1/sandboxes?x=1", "", 404, "Sandboxes endpoint not found"},
        {"GET", "/api/v1/sandboxes/" + id + "/start", "", 404, "Sandboxes endpoint not found"},
        {"POST", "/api/v1/sandboxes/" + id, "", 404, "Sandboxes endpoint not found"},
        {"POST", "/api/v1/sandboxes/" + id + "/exec/more", "{}", 404,
         "Sandboxes endpoint not found"},
        {"POST", "/api/v1/sandboxes/none/exec", "not json", 404, "Sandbox not found"},
        {"POST", "/api/v1/sandboxes/" + id + "/exec", "not json", 400, "Invalid JSON"},
        {"POST", "/api/v1/sandboxes/" + id + "/exec", R"({"command":["ls"]})", 400, "Invalid JSON"},
        {"POST", "/api/v1/sandboxes/" + id + "/exec", "{}", 400, "command is required"},
        {"POST", "/api/v1/sandboxes/" + id + "/exec", R"({"command":"ls","timeout":true})", 400,
         "timeout must be an integer from -2147483648 to 2147483647, not true"},
        {"DELETE", "/api/v1/sandboxes/none", "", 404, "Sandbox not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        const Reply reply = call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, json({{"error", c.error}}));
    }
    EXPECT_EQ(call("GET", "/api/v1/sandboxes").body["sandboxes"].size(), 1u)
        << "refused bodies register nothing";
}

TEST_F(SandboxRoutesTest, ConcurrentCreatesNeverShareAnId) {
    start(false);
    constexpr int kCreates = 24;
    std::vector<std::string> ids(kCreates);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCreates; ++i) {
        threads.emplace_back([this, &ids, i] { ids[i] = create(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), static_cast<size_t>(kCreates));
    EXPECT_EQ(call("GET", "/api/v1/sandboxes").body["sandboxes"].size(),
              static_cast<size_t>(kCreates));
}

TEST_F(SandboxRoutesTest, ASandboxDeletedDuringItsCommandStaysDeleted) {
    start(true);
    const std::string id = create();
    // The implicit start of the first exec hangs until the delete has gone through.
    answer("start.wait", (fs::path(dir_) / "deleted").string());
    clearCalls();
    Reply ran{};
    std::thread command([&] { ran = exec(id, {{"command", "echo done"}}); });
    const bool starting = awaitState([this] {
        const auto calls = dockerCalls();
        return !calls.empty() && calls.back().size() > 1 && calls.back()[1] == "start";
    });
    EXPECT_TRUE(starting) << "the exec never started its container";
    EXPECT_EQ(call("DELETE", "/api/v1/sandboxes/" + id).status, 200);
    answer("deleted", "");  // lets the start finish
    command.join();
    EXPECT_EQ(ran.body["output"], "done\n");
    EXPECT_EQ(call("GET", "/api/v1/sandboxes/" + id).status, 404);
    EXPECT_EQ(call("GET", "/api/v1/sandboxes").body["sandboxes"].size(), 0u);
}

// Without the operator's --sandbox-host-exec nothing runs on the host: a sandbox without a
// container (no docker, or docker create failed) answers 409 and its command never runs, and
// the create reply says so.
TEST_F(SandboxRoutesTest, HostExecutionIsOffUnlessTheOperatorSwitchedItOn) {
    start(false, {});
    const Reply created = call("POST", "/api/v1/sandboxes", "{}");
    ASSERT_EQ(created.status, 201);
    EXPECT_EQ(created.body["warning"],
              "Docker not available - commands of this sandbox will not run (host execution is "
              "off)");
    const std::string id = created.body.value("id", "");
    const fs::path marker = fs::path(dir_) / "ran";
    const Reply refused = exec(id, {{"command", "touch " + marker.string()}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body,
              json({{"error",
                     "Sandbox has no container and host execution is off (--sandbox-host-exec)"}}));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(daemon_->out().find("host execution ON"), std::string::npos);
}

TEST_F(SandboxRoutesTest, FailedDockerCreateRunsNothingOnTheHostWhenHostExecutionIsOff) {
    start(true, {});
    answer("create.status", "1");
    answer("create.output", "no such image\n");
    const std::string id = create();
    const fs::path marker = fs::path(dir_) / "ran";
    EXPECT_EQ(exec(id, {{"command", "touch " + marker.string()}}).status, 409);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SandboxRoutesTest, StartUpLogSaysWhenHostExecutionIsOn) {
    start(false);
    EXPECT_NE(daemon_->out().find("Sandboxes:  host execution ON"), std::string::npos)
        << daemon_->output();
}

// Ids come from the kernel's random source: two creates of a fresh process differ, and an id
// carries 96 random bits, not the clock.
TEST_F(SandboxRoutesTest, IdsAreRandomAndUnguessable) {
    start(false, {});
    const std::string first = create();
    const std::string second = create();
    EXPECT_NE(first, second);
    for (const std::string& id : {first, second}) {
        ASSERT_EQ(id.size(), 3u + 24u) << id;
        EXPECT_EQ(id.compare(0, 3, "sb-"), 0) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos) << id;
    }
    EXPECT_NE(first.substr(3, 8), second.substr(3, 8)) << "no shared clock prefix";
}

// Volumes mount only host folders inside the requesting tenant's own storage folder: never the
// filesystem root, the docker socket, a relative or named volume, a path that climbs out, the
// storage folder itself with every tenant's files, its system folder with every API key, or
// another tenant's folder (links resolved first).
TEST_F(SandboxRoutesTest, VolumesStayInsideTheConfiguredRoot) {
    start(true, {});
    const std::string root = daemon_->storageDir();
    const std::string own = root + "/tenants/default";
    fs::create_directories(own + "/shared");
    fs::create_directories(root + "/tenants/other");
    fs::create_directories(root + "/system");
    fs::create_symlink("/etc", own + "/escape");
    fs::create_symlink("../..", own + "/up");
    const std::string refused[] = {
        "/:/host",
        "/var/run/docker.sock:/var/run/docker.sock",
        own + "/docker.sock:/s",
        "/etc:/etc",
        "data:/data",
        "relative/path:/x",
        "/x",
        own + "/../elsewhere:/y",
        own + "/escape:/e",
        own + "x:/z",
        root + ":/all",
        root + "/:/all",
        root + "/system:/s",
        root + "/system/api_keys.json:/k",
        root + "/tenants:/t",
        root + "/tenants/other:/o",
        own + "/up:/u",
        own + "/up/system:/u",
    };
    for (const std::string& volume : refused) {
        SCOPED_TRACE(volume);
        clearCalls();
        const Reply reply = call("POST", "/api/v1/sandboxes", json({{"volumes", {volume}}}).dump());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body.value("error", "").rfind("Volume not allowed: " + volume, 0), 0u)
            << reply.body;
        EXPECT_TRUE(dockerCalls().empty()) << "docker was never asked";
    }
    EXPECT_EQ(call("GET", "/api/v1/sandboxes").body["sandboxes"].size(), 0u);
    const Reply allowed =
        call("POST", "/api/v1/sandboxes",
             json({{"volumes", {own + "/shared:/data:ro", own + ":/all"}}}).dump());
    EXPECT_EQ(allowed.status, 201) << allowed.body;
}

// docker cleans a bind source by its text ("T/link/.." is "T"), not by where a link leads: it is
// given the place the check resolved, so a link inside the tenant's folder never takes a volume
// to the storage folder, its system folder or another tenant. A link whose target does not exist
// (docker would create it wherever it points) is refused.
TEST_F(SandboxRoutesTest, VolumesReachDockerAsTheCheckResolvedThem) {
    start(true, {});
    const std::string own = daemon_->storageDir() + "/tenants/default";
    fs::create_directories(own + "/a/b/c");
    fs::create_directories(own + "/x:y");
    fs::create_symlink("a/b/c", own + "/deep");
    fs::create_symlink(dir_ + "/nowhere", own + "/dangling");
    fs::create_symlink("x:y", own + "/colon");
    const std::string resolved = fs::canonical(own).string();
    struct Case {
        std::string volume;
        std::string mounted;  // what docker is given after "-v"; empty: refused
    };
    const Case cases[] = {
        {own + "/deep/../../..:/d", resolved + ":/d"},
        {own + "/deep/../../../system:/d", resolved + "/system:/d"},
        {own + "/deep/../../../tenants/acme:/d:ro", resolved + "/tenants/acme:/d:ro"},
        {own + "/deep:/d", resolved + "/a/b/c:/d"},
        {own + "/./a/../a/b:/d", resolved + "/a/b:/d"},
        {own + "/dangling:/d", ""},
        {own + "/dangling/sub:/d", ""},
        {own + "/colon:/d", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume);
        clearCalls();
        const Reply reply =
            call("POST", "/api/v1/sandboxes", json({{"volumes", {c.volume}}}).dump());
        if (c.mounted.empty()) {
            EXPECT_EQ(reply.status, 400) << reply.body;
            EXPECT_EQ(reply.body.value("error", "").rfind("Volume not allowed: " + c.volume, 0), 0u)
                << reply.body;
            EXPECT_TRUE(dockerCalls().empty()) << "docker was never asked";
            continue;
        }
        ASSERT_EQ(reply.status, 201) << reply.body;
        const std::vector<Args> calls = dockerCalls();
        ASSERT_EQ(calls.size(), 3u);
        const Args& created = calls[2];
        const auto flag = std::find(created.begin(), created.end(), "-v");
        ASSERT_NE(flag, created.end());
        ASSERT_NE(flag + 1, created.end());
        EXPECT_EQ(*(flag + 1), c.mounted);
    }
}

// A sandbox whose container could not be made has nothing to start: the start is refused with
// the reason, docker is not asked, and the record keeps "error".
TEST_F(SandboxRoutesTest, ASandboxWhoseContainerCouldNotBeMadeCannotStart) {
    start(true, {});
    answer("create.status", "1");
    answer("create.output", "no such image\n");
    const std::string id = create();
    ASSERT_EQ(call("GET", "/api/v1/sandboxes/" + id).body["status"], "error");
    clearCalls();
    const Reply refused = call("POST", "/api/v1/sandboxes/" + id + "/start");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, json({{"error",
                                   "Sandbox cannot start: its container could not be made (Docker "
                                   "create failed: no such image)"}}));
    EXPECT_TRUE(dockerCalls().empty());
    const Reply shown = call("GET", "/api/v1/sandboxes/" + id);
    EXPECT_EQ(shown.body["status"], "error");
    EXPECT_EQ(shown.body["error"], "Docker create failed: no such image");
}

// No order of stops and starts goes round that refusal: the sandbox stays in "error", with its
// reason, until it is removed.
TEST_F(SandboxRoutesTest, ASandboxWithoutItsContainerStaysInErrorWhateverTheOrderOfRequests) {
    start(true, {});
    answer("create.status", "1");
    answer("create.output", "no such image\n");
    const std::vector<std::vector<std::string>> sequences = {
        {"stop", "start"},
        {"start", "stop", "start"},
        {"stop", "stop", "start", "start"},
    };
    for (const auto& sequence : sequences) {
        const std::string id = create();
        ASSERT_EQ(call("GET", "/api/v1/sandboxes/" + id).body["status"], "error");
        clearCalls();
        for (size_t i = 0; i < sequence.size(); ++i) {
            const std::string& action = sequence[i];
            SCOPED_TRACE(id + " step " + std::to_string(i) + " " + action);
            const Reply refused = call("POST", "/api/v1/sandboxes/" + id + "/" + action);
            EXPECT_EQ(refused.status, 409);
            EXPECT_EQ(refused.body,
                      json({{"error", "Sandbox cannot " + action +
                                          ": its container could not be made (Docker create "
                                          "failed: no such image)"}}));
            const Reply shown = call("GET", "/api/v1/sandboxes/" + id);
            EXPECT_EQ(shown.body["status"], "error");
            EXPECT_EQ(shown.body["error"], "Docker create failed: no such image");
        }
        EXPECT_TRUE(dockerCalls().empty());
        EXPECT_EQ(call("DELETE", "/api/v1/sandboxes/" + id).status, 200);
        EXPECT_EQ(call("GET", "/api/v1/sandboxes/" + id).status, 404);
    }
}

// A volume is checked again right before each step that hands it to docker: a checked folder
// swapped for a symbolic link afterwards (by anyone who can write the tenant's folder) stops the
// start, the exec that would start the container, and a create whose pull was slow. The refusal
// names the volume; the record keeps its state and docker is never given the volume.
TEST_F(SandboxRoutesTest, AVolumeSwappedForALinkAfterItsCheckNeverReachesDocker) {
    start(true, {});
    const std::string own = daemon_->storageDir() + "/tenants/default";
    fs::create_directories(own);
    const std::string resolved = fs::canonical(own).string();
    struct Row {
        std::string folder;   // below the tenant's folder: what the volume mounts
        std::string swapped;  // below the tenant's folder: what becomes a link
        std::string target;   // where the link leads
    };
    const Row rows[] = {
        {"d1", "d1", "/"},
        {"d2", "d2", "d2.old"},  // a link that stays inside is refused too
        {"p3/q", "p3", "/etc"},
        {"p4/q", "p4", "p4.old"},
    };
    auto swap = [&](const Row& row) {
        fs::rename(own + "/" + row.swapped, own + "/" + row.swapped + ".old");
        fs::create_symlink(row.target, own + "/" + row.swapped);
    };
    auto neverMounted = [&](const std::string& volume) {
        for (const Args& args : dockerCalls()) {
            EXPECT_NE(args[1], "start");
            EXPECT_NE(args[1], "create");
            EXPECT_EQ(std::find(args.begin(), args.end(), volume), args.end());
        }
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder);
        fs::create_directories(own + "/" + row.folder);
        const std::string mounted = resolved + "/" + row.folder + ":/host";
        const std::string id = create({{"volumes", {own + "/" + row.folder + ":/host"}}});
        // Unchanged, the volume starts as it was checked.
        EXPECT_EQ(call("POST", "/api/v1/sandboxes/" + id + "/start").status, 200);
        EXPECT_EQ(call("POST", "/api/v1/sandboxes/" + id + "/stop").status, 200);

        swap(row);
        clearCalls();
        const Reply started = call("POST", "/api/v1/sandboxes/" + id + "/start");
        EXPECT_EQ(started.status, 409) << started.body;
        EXPECT_EQ(started.body.value("error", "").rfind("Volume not allowed: " + mounted, 0), 0u)
            << started.body;
        const Reply ran = exec(id, {{"command", "echo ran"}});
        EXPECT_EQ(ran.status, 409) << ran.body;
        EXPECT_EQ(ran.body.value("error", "").rfind("Volume not allowed: " + mounted, 0), 0u)
            << ran.body;
        neverMounted(mounted);
        EXPECT_TRUE(dockerCalls().empty());
        EXPECT_EQ(call("GET", "/api/v1/sandboxes/" + id).body["status"], "stopped");
    }

    // Between the pull and the create: a pull that waits until the folder was swapped.
    const fs::path go = fs::path(dir_) / "go";
    answer("pull.wait", go.string());
    for (const Row& row : rows) {
        SCOPED_TRACE("pull " + row.folder);
        fs::remove_all(go);
        const std::string folder = "late-" + row.folder;
        const Row late{folder, "late-" + row.swapped,
                       row.target[0] == '/' ? row.target : "late-" + row.target};
        fs::create_directories(own + "/" + folder);
        const std::string mounted = resolved + "/" + folder + ":/host";
        const std::size_t before = call("GET", "/api/v1/sandboxes").body["sandboxes"].size();
        clearCalls();
        Reply created{0, json()};
        std::thread creating([&] {
            created = call("POST", "/api/v1/sandboxes",
                           json({{"volumes", {own + "/" + folder + ":/host"}}}).dump());
        });
        const bool pulling = awaitState([&] {
            const std::vector<Args> calls = dockerCalls();
            return !calls.empty() && calls.back().size() > 1 && calls.back()[1] == "pull";
        });
        if (pulling) {
            swap(late);
        }
        std::ofstream(go.string()) << "";
        creating.join();
        ASSERT_TRUE(pulling);
        EXPECT_EQ(created.status, 400) << created.body;
        EXPECT_EQ(created.body.value("error", "").rfind("Volume not allowed: " + mounted, 0), 0u)
            << created.body;
        neverMounted(mounted);
        EXPECT_EQ(call("GET", "/api/v1/sandboxes").body["sandboxes"].size(), before);
    }
}

// An operator's volume root that holds the storage folder still never lends out the storage
// folder itself or its system folder; what else lies below the root may be mounted.
TEST_F(SandboxRoutesTest, AnOperatorVolumeRootNeverLendsOutTheStorageFolderOrItsKeys) {
    const std::string config_dir = kq_test::makeTempDir("kq-sandbox-config-");
    const std::string config_file = config_dir + "/config.json";
    const std::string outer = config_dir + "/volumes";
    const std::string storage = outer + "/storage";
    fs::create_directories(storage + "/system");
    fs::create_directories(storage + "/tenants/default");
    fs::create_directories(outer + "/datasets");
    // The configuration file replaces every setting, so the listening address comes after it.
    start(true, {}, [&](kq_test::DaemonProcess& daemon) {
        json settings = kq_test::daemonFolders(daemon);
        settings["sandbox_volume_root"] = outer;
        std::ofstream(config_file) << settings.dump();
        daemon.setExactArgs({"--no-storage", "--config", config_file, "--bind", "127.0.0.1",
                             "--port", std::to_string(daemon.port()), "--storage-path", storage});
    });
    for (const std::string& volume :
         {storage + ":/all", storage + "/system:/s", storage + "/system/:/s"}) {
        SCOPED_TRACE(volume);
        const Reply reply = call("POST", "/api/v1/sandboxes", json({{"volumes", {volume}}}).dump());
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(reply.body.value("error", "").rfind("Volume not allowed: " + volume, 0), 0u)
            << reply.body;
    }
    const Reply allowed =
        call("POST", "/api/v1/sandboxes",
             json({{"volumes", {outer + "/datasets:/d", storage + "/tenants/default:/t"}}}).dump());
    EXPECT_EQ(allowed.status, 201) << allowed.body;
    fs::remove_all(config_dir);
}

// A docker step that fails without printing a word is answered with how it ended, never with an
// empty reason.
TEST_F(SandboxRoutesTest, ADockerStepThatFailsSilentlyIsAnsweredWithHowItEnded) {
    start(true);
    answer("create.status", "1");
    answer("create.output", "");
    const Reply failed = call("POST", "/api/v1/sandboxes", "{}");
    ASSERT_EQ(failed.status, 201);
    EXPECT_EQ(failed.body["error"], "Docker create failed: docker exited with status 1");
    fs::remove(fs::path(dir_) / "create.status");
    fs::remove(fs::path(dir_) / "create.output");

    const std::string id = create();
    struct Row {
        const char* verb;
        const char* method;
        std::string path;
        const char* status;
        const char* key;
        std::string answer;
    };
    const Row rows[] = {
        {"start", "POST", "/api/v1/sandboxes/" + id + "/start", "1", "message",
         "Docker start failed: docker exited with status 1"},
        {"stop", "POST", "/api/v1/sandboxes/" + id + "/stop", "2", "message",
         "Docker stop failed: docker exited with status 2"},
        {"rm", "DELETE", "/api/v1/sandboxes/" + id, "1", "message",
         "Sandbox removed (container cleanup: docker exited with status 1)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.verb);
        answer(std::string(row.verb) + ".status", row.status);
        answer(std::string(row.verb) + ".output", "");
        EXPECT_EQ(call(row.method, row.path).body[row.key], row.answer);
    }
}

}  // namespace

namespace {

// A client that leaves while a step that changes a container runs (docker create, stop, rm, an
// exec's start) does not end that step: it runs to its end, and its sandbox's record names the
// container until a DELETE has removed it. Afterwards a DELETE of every sandbox leaves the
// stand-in no container.
TEST_F(SandboxRoutesTest, AClientGoneMidStepLeavesNoContainerThatNoRecordNames) {
    start(true);
    keepContainers();
    // The state the request's work ends in, once its last step has ended.
    enum class Settled { kRecordGone, kRecordListed, kRecordRunning };
    struct Row {
        const char* name;
        const char* slow_verb;  // its call takes kSlowSeconds
        bool running;           // the sandbox's container is started first
        const char* method;
        const char* path;  // "{id}" stands for the sandbox's id; none is made without it
        const char* body;
        Settled settled;
    };
    constexpr const char* kSlowSeconds = "2";
    const Row rows[] = {
        {"delete, docker stop slow", "stop", true, "DELETE", "/api/v1/sandboxes/{id}", "",
         Settled::kRecordGone},
        {"delete, docker rm slow", "rm", true, "DELETE", "/api/v1/sandboxes/{id}", "",
         Settled::kRecordGone},
        {"create, docker create slow", "create", false, "POST", "/api/v1/sandboxes", "{}",
         Settled::kRecordListed},
        {"exec, its start slow", "start", false, "POST", "/api/v1/sandboxes/{id}/exec",
         R"({"command":"echo ran","timeout":1})", Settled::kRecordRunning},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = row.path;
        std::string id;
        if (const size_t at = path.find("{id}"); at != std::string::npos) {
            id = create();
            ASSERT_FALSE(id.empty());
            if (row.running) {
                ASSERT_EQ(call("POST", "/api/v1/sandboxes/" + id + "/start").status, 200);
            }
            path.replace(at, 4, id);
        }
        clearCalls();
        answer(std::string(row.slow_verb) + ".sleep", kSlowSeconds);
        sendAndLeaveDuring(row.slow_verb, row.method, path, row.body);
        EXPECT_TRUE(awaitState([&] {
            switch (row.settled) {
                case Settled::kRecordGone:
                    return call("GET", "/api/v1/sandboxes/" + id).status == 404;
                case Settled::kRecordListed:
                    return !call("GET", "/api/v1/sandboxes").body["sandboxes"].empty();
                case Settled::kRecordRunning:
                    return call("GET", "/api/v1/sandboxes/" + id).body.value("status", "") ==
                           "running";
            }
            return false;
        }));
        EXPECT_TRUE(awaitState([this] { return !dockerRunning(); }));
        fs::remove(fs::path(dir_) / (std::string(row.slow_verb) + ".sleep"));
        EXPECT_TRUE(deleteAllRemovesEveryContainer())
            << containers().size() << " containers left, first " << *containers().begin();
    }
}

// The start an exec runs for a container not running has its own deadline: an exec whose
// timeout is shorter than the start still runs its command once the container has started.
TEST_F(SandboxRoutesTest, AnExecStartSlowerThanTheExecTimeoutStillRunsTheCommand) {
    start(true);
    const std::string id = create();
    ASSERT_FALSE(id.empty());
    answer("start.sleep", "2");
    const Reply ran = exec(id, {{"command", "echo ran"}, {"timeout", 1}});
    EXPECT_EQ(ran.body["status"], "completed") << ran.body;
    EXPECT_EQ(ran.body["output"], "ran\n");
    EXPECT_EQ(ran.body["exit_code"], 0);
    EXPECT_EQ(call("GET", "/api/v1/sandboxes/" + id).body["status"], "running");
}

// A create that its deadline ended may have made the container; the sandbox is kept in error,
// and its DELETE removes a container of the sandbox's name.
TEST_F(SandboxRoutesTest, AContainerMadeByACreateItsDeadlineEndedGoesWithItsSandbox) {
    start(true, {"--sandbox-host-exec"},
          [](kq_test::DaemonProcess& daemon) { daemon.setEnv("KORVAX_PROGRAM_TIME_LIMIT", "1"); });
    keepContainers();
    answer("create.sleep", "60");
    const Reply created = call("POST", "/api/v1/sandboxes", "{}");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = created.body.value("id", "");
    EXPECT_EQ(created.body["status"], "error");
    EXPECT_EQ(created.body["error"], "Docker create failed: docker did not end within 1 s");
    ASSERT_TRUE(awaitState([this] { return !dockerRunning(); }));
    EXPECT_EQ(containers(), std::set<std::string>{id});
    fs::remove(fs::path(dir_) / "create.sleep");
    clearCalls();
    EXPECT_EQ(call("DELETE", "/api/v1/sandboxes/" + id).body,
              json({{"message", "Sandbox deleted"}}));
    EXPECT_EQ(dockerCalls(), (std::vector<Args>{{"docker", "stop", id}, {"docker", "rm", id}}));
    EXPECT_EQ(containers(), std::set<std::string>{});
    EXPECT_EQ(call("GET", "/api/v1/sandboxes/" + id).status, 404);
}

// A DELETE whose docker stop or rm its deadline ended leaves the container's state unknown: the
// record stays, naming the container, no rm follows an ended stop, and a later DELETE finishes
// the removal.
TEST_F(SandboxRoutesTest, ADeleteItsDeadlineEndedKeepsTheRecordForALaterDeleteToFinish) {
    start(true, {"--sandbox-host-exec"},
          [](kq_test::DaemonProcess& daemon) { daemon.setEnv("KORVAX_PROGRAM_TIME_LIMIT", "1"); });
    keepContainers();
    struct Row {
        const char* slow_verb;
        std::vector<std::string> calls;  // the verbs the first DELETE runs
    };
    const Row rows[] = {{"stop", {"stop"}}, {"rm", {"stop", "rm"}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.slow_verb);
        const std::string id = create();
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(call("POST", "/api/v1/sandboxes/" + id + "/start").status, 200);
        answer(std::string(row.slow_verb) + ".sleep", "60");
        clearCalls();
        const Reply kept = call("DELETE", "/api/v1/sandboxes/" + id);
        EXPECT_EQ(kept.status, 500) << kept.body;
        const std::string error = kept.body.value("error", "");
        EXPECT_EQ(error.rfind("Sandbox kept: its container was not removed (", 0), 0u) << error;
        EXPECT_NE(error.find(std::string("docker ") + row.slow_verb + " did not end within 1 s"),
                  std::string::npos)
            << error;
        std::vector<std::string> verbs;
        for (const Args& args : dockerCalls()) {
            verbs.push_back(args.size() > 1 ? args[1] : "");
        }
        EXPECT_EQ(verbs, row.calls);
        EXPECT_EQ(call("GET", "/api/v1/sandboxes/" + id).body["status"], "running");
        ASSERT_TRUE(awaitState([this] { return !dockerRunning(); }));
        EXPECT_EQ(containers(), std::set<std::string>{id});

        fs::remove(fs::path(dir_) / (std::string(row.slow_verb) + ".sleep"));
        EXPECT_EQ(call("DELETE", "/api/v1/sandboxes/" + id).body,
                  json({{"message", "Sandbox deleted"}}));
        EXPECT_EQ(containers(), std::set<std::string>{});
        EXPECT_EQ(call("GET", "/api/v1/sandboxes/" + id).status, 404);
    }
}

}  // namespace

namespace {

// docker prints its warnings on standard error (on a kernel without swap accounting, every
// create with --memory meets one): the container's id is what it printed on standard output, and
// the sandbox works through its whole life. A create that succeeds without printing an id keeps
// the sandbox in error, and its DELETE removes the container by its name.
TEST_F(SandboxRoutesTest, DockerWarningsNeverBecomeTheContainersId) {
    start(true, {});
    keepContainers();
    const std::string swap_warning =
        "WARNING: Your kernel does not support swap limit capabilities or the cgroup is not "
        "mounted. Memory limited without swap.\n";
    answer("create.stderr", swap_warning);
    const Reply created = call("POST", "/api/v1/sandboxes", "{}");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = created.body.value("id", "");
    EXPECT_EQ(created.body["container_id"], containerIdOf(id));
    EXPECT_EQ(created.body["status"], "created");
    EXPECT_EQ(call("POST", "/api/v1/sandboxes/" + id + "/start").body,
              json({{"id", id}, {"message", "Sandbox started"}, {"status", "running"}}));
    const Reply ran = exec(id, {{"command", "echo inside"}});
    EXPECT_EQ(ran.body["docker_execution"], true);
    EXPECT_EQ(ran.body["output"], "inside\n");
    EXPECT_EQ(call("POST", "/api/v1/sandboxes/" + id + "/stop").status, 200);
    EXPECT_EQ(call("DELETE", "/api/v1/sandboxes/" + id).body,
              json({{"message", "Sandbox deleted"}}));
    EXPECT_EQ(containers(), std::set<std::string>{});

    // What is not an id, on standard output with status 0.
    struct Row {
        const char* name;
        std::string output;
    };
    const Row rows[] = {
        {"the warning", swap_warning},
        {"nothing", ""},
        {"an id and more", std::string(64, 'a') + "\nWARNING: x\n"},
        {"too short", "c0ffee\n"},
        {"not hex", "cid-" + std::string(20, 'z') + "\n"},
    };
    fs::remove(fs::path(dir_) / "create.stderr");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        answer("create.output", row.output);
        const Reply odd = call("POST", "/api/v1/sandboxes", "{}");
        ASSERT_EQ(odd.status, 201) << odd.body;
        const std::string odd_id = odd.body.value("id", "");
        EXPECT_EQ(odd.body["container_id"], "");
        EXPECT_EQ(odd.body["status"], "error");
        EXPECT_EQ(odd.body.value("error", "")
                      .rfind("Docker create failed: docker printed no "
                             "container id",
                             0),
                  0u)
            << odd.body;
        // Without its id the sandbox has no container: nothing runs in it.
        EXPECT_EQ(exec(odd_id, {{"command", "echo host"}}).status, 409);
        EXPECT_EQ(containers(), std::set<std::string>{odd_id});
        EXPECT_EQ(call("DELETE", "/api/v1/sandboxes/" + odd_id).status, 200);
        EXPECT_EQ(containers(), std::set<std::string>{});
    }
}

// A daemon short of descriptors (60 creates at once under a limit of 64) never takes a docker
// probe or step that could not be started for "no docker": each create is answered with a
// container, or as not created with the reason, and no record without a container is kept, so
// nothing runs on the host in a container's place.
TEST_F(SandboxRoutesTest, CreatesShortOfDescriptorsNeverFallBackToTheHost) {
    const std::string plain = kq_test::plainDaemonBinary();
    if (plain.empty()) {
        GTEST_SKIP() << "a sanitized daemon cannot run out of descriptors; KQ_PLAIN_DAEMON unset";
    }
    constexpr int kDescriptorLimit = 64;
    constexpr int kCreates = 60;
    start(true, {"--sandbox-host-exec"}, [&](kq_test::DaemonProcess& daemon) {
        daemon.setBinary(plain);
        daemon.setOpenFileLimit(kDescriptorLimit);
    });
    std::vector<kq_test::HttpResponse> replies(kCreates);
    {
        std::vector<std::thread> clients;
        for (int i = 0; i < kCreates; ++i) {
            clients.emplace_back([this, &replies, i] {
                replies[i] =
                    kq_test::httpRequest(daemon_->port(), "POST", "/api/v1/sandboxes", "{}");
            });
        }
        for (std::thread& client : clients) {
            client.join();
        }
    }
    std::set<std::string> made;
    int not_created = 0;
    for (int i = 0; i < kCreates; ++i) {
        SCOPED_TRACE("create " + std::to_string(i));
        const kq_test::HttpResponse& reply = replies[i];
        const json body = json::parse(reply.body, nullptr, false);
        if (reply.status == 201) {
            EXPECT_EQ(body["docker_available"], true) << reply.body;
            EXPECT_EQ(body["container_id"], containerIdOf(body.value("id", ""))) << reply.body;
            made.insert(body.value("id", ""));
        } else if (reply.status != 0) {
            // Refused for want of descriptors: as not created (a step that could not start), or
            // before its work began (no room to read it, a busy server).
            EXPECT_TRUE(reply.status == 503 || reply.status == 500) << reply.status << reply.body;
            EXPECT_EQ(reply.body.find("Docker not available"), std::string::npos) << reply.body;
            ++not_created;
        }
    }
    const Reply listed = call("GET", "/api/v1/sandboxes");
    std::set<std::string> records;
    for (const json& sandbox : listed.body.value("sandboxes", json::array())) {
        records.insert(sandbox.value("id", ""));
    }
    EXPECT_EQ(records, made) << not_created << " not created";
    for (const std::string& id : made) {
        SCOPED_TRACE(id);
        const Reply ran = exec(id, {{"command", "echo ran"}});
        if (ran.status == 200) {
            EXPECT_EQ(ran.body["docker_execution"], true) << ran.body;
        }
    }
}

}  // namespace
