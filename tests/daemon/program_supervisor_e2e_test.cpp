// End-to-end: a copy of the daemon runs programs only through the supervisor beside it, and only
// when neither that file nor its folder can be changed by anyone but root and the daemon's user.
// Without such a supervisor no program runs at all (the build's own supervisor, a link to it,
// anything outside the daemon's folder included): every step that needs one answers that it could
// not be started and why, changes no record, and the log says so; put back, the supervisor serves
// the next request without a restart.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kSupervisorName = "korvax-quord-supervisor";
// The owner of a supervisor that is neither root's nor the daemon's user's (root runs the test).
constexpr uid_t kOtherUser = 65534;

struct Reply {
    int status;
    json body;
};

class ProgramSupervisorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = kq_test::makeTempDir("kq-supervisor-");
        folder_ = root_ + "/daemon";
        bin_ = root_ + "/bin";
        docker_dir_ = root_ + "/docker";
        tools_log_ = root_ + "/tools.log";
        for (const std::string& dir : {folder_, bin_, docker_dir_ + "/containers"}) {
            fs::create_directories(dir);
        }
        fs::permissions(folder_, fs::perms(0755));
        // The daemon alone, copied away from the build and its supervisor.
        fs::copy_file(kq_test::daemonBinary(), folder_ + "/korvax-quord");
        fs::copy_file(KQ_FAKE_DOCKER, bin_ + "/docker");
        for (const char* tool : {"dbus-send", "pkill", "which", "ganesha.nfsd", "systemctl"}) {
            fs::copy_file(std::string(KQ_FAKE_GANESHA_TOOLS) + "/" + tool, bin_ + "/" + tool);
        }
        daemon_ = std::make_unique<kq_test::DaemonProcess>(
            std::vector<std::string>{"--no-storage", "--sandbox-host-exec"});
        daemon_->setBinary(folder_ + "/korvax-quord");
        daemon_->setEnv("PATH", bin_ + ":/usr/bin:/bin");
        daemon_->setEnv("FAKE_DOCKER_DIR", docker_dir_);
        daemon_->setEnv("FAKE_TOOLS_LOG", tools_log_);
        daemon_->setEnv("FAKE_WHICH_OUTPUT", "/usr/bin/ganesha.nfsd");
        daemon_->setEnv("FAKE_GANESHA_VERSION_OUTPUT", "NFS-Ganesha Release = V4.3");
    }
    void TearDown() override {
        daemon_.reset();
        std::error_code ignored;
        fs::permissions(folder_, fs::perms(0755), ignored);
        fs::remove_all(root_, ignored);
    }

    Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
        const auto reply = kq_test::httpRequest(daemon_->port(), method, path, body);
        const json parsed = json::parse(reply.body, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << reply.body;
        return {reply.status, parsed};
    }

    std::string supervisorFile() const { return folder_ + "/" + kSupervisorName; }
    // A sound supervisor beside the copy: the build's, copied, writable by its owner alone, in a
    // folder writable by its owner alone.
    void mendSupervisor() {
        fs::permissions(folder_, fs::perms(0755));
        fs::remove(supervisorFile());
        fs::copy_file(fs::path(kq_test::daemonBinary()).parent_path() / kSupervisorName,
                      supervisorFile());
        fs::permissions(supervisorFile(), fs::perms(0755));
    }
    // Everything the stand-ins were called for so far, and none from here on.
    std::string takeCalls() {
        std::string calls;
        for (const std::string& log : {docker_dir_ + "/calls.log", tools_log_}) {
            std::ifstream file(log);
            std::stringstream text;
            text << file.rdbuf();
            calls += text.str();
            fs::remove(log);
        }
        return calls;
    }

    // The containers the stand-in docker holds (its own notes begin with ".").
    int containersLeft() const {
        int left = 0;
        for (const auto& entry : fs::directory_iterator(docker_dir_ + "/containers")) {
            left += entry.path().filename().string()[0] != '.' ? 1 : 0;
        }
        return left;
    }

    std::string root_;
    std::string folder_;
    std::string bin_;
    std::string docker_dir_;
    std::string tools_log_;
    std::unique_ptr<kq_test::DaemonProcess> daemon_;
};

TEST_F(ProgramSupervisorTest, WithoutASafeSupervisorBesideTheDaemonNoProgramRuns) {
    const std::string file = supervisorFile();
    const std::string not_safe = " can be written by others than root and the daemon's user";
    struct Row {
        const char* name;
        std::function<void()> spoil;  // turns a sound supervisor into the row's
        std::string problem;          // what the answers and the log say of it
        bool needs_root;
    };
    const std::vector<Row> rows = {
        {"missing", [&] { fs::remove(file); }, "the supervisor " + file + " is missing", false},
        {"writable by others", [&] { fs::permissions(file, fs::perms(0757)); },
         "the supervisor " + file + not_safe, false},
        {"writable by its group", [&] { fs::permissions(file, fs::perms(0775)); },
         "the supervisor " + file + not_safe, false},
        {"owned by another user",
         [&] { ASSERT_EQ(chown(file.c_str(), kOtherUser, kOtherUser), 0); },
         "the supervisor " + file + not_safe, true},
        {"in a folder writable by others", [&] { fs::permissions(folder_, fs::perms(0777)); },
         "the folder " + folder_ + " of the supervisor " + file + not_safe, false},
        {"in a folder writable by others, sticky",
         [&] { fs::permissions(folder_, fs::perms(01777)); },
         "the folder " + folder_ + " of the supervisor " + file + not_safe, false},
        {"a link to the build's own",
         [&] {
             fs::remove(file);
             fs::create_symlink(fs::path(kq_test::daemonBinary()).parent_path() / kSupervisorName,
                                file);
         },
         "the supervisor " + file + " is no executable file", false},
    };
    // The copy starts alone: nothing runs until a supervisor is put beside it.
    ASSERT_TRUE(daemon_->start()) << daemon_->output();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_root && geteuid() != 0) {
            continue;
        }
        mendSupervisor();
        const Reply created = call("POST", "/api/v1/sandboxes", "{}");
        ASSERT_EQ(created.status, 201) << created.body;
        const std::string id = created.body.value("id", "");
        ASSERT_FALSE(created.body.value("container_id", "").empty()) << created.body;
        (void)takeCalls();

        row.spoil();
        const std::string could_not = " could not be started (" + row.problem + ")";
        struct Step {
            const char* method;
            std::string path;
            std::string body;
            json answer;
        };
        const std::string item = "/api/v1/sandboxes/" + id;
        const Step steps[] = {
            {"POST",
             "/api/v1/sandboxes",
             "{}",
             {{"error", "Sandbox not created: docker --version" + could_not}}},
            {"POST",
             item + "/start",
             "",
             {{"id", id},
              {"message", "Docker start failed: docker" + could_not},
              {"status", "created"}}},
            {"POST",
             item + "/stop",
             "",
             {{"id", id},
              {"message", "Docker stop failed: docker" + could_not},
              {"status", "created"}}},
            {"POST",
             item + "/exec",
             R"({"command":"echo ran"})",
             {{"command", "echo ran"},
              {"docker_execution", true},
              {"exit_code", -1},
              {"output", "Failed to execute command: docker" + could_not},
              {"sandbox_id", id},
              {"status", "error"}}},
            {"DELETE",
             item,
             "",
             {{"error",
               "Sandbox kept: its container was not removed (docker stop" + could_not + ")"}}},
            {"GET", "/api/v1/nfs/status", "", {{"error", "NFS status unknown: which" + could_not}}},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.method) + " " + step.path);
            const Reply reply = call(step.method, step.path, step.body);
            EXPECT_EQ(reply.status, 500);
            EXPECT_EQ(reply.body, step.answer);
        }
        // An apply writes its file, and says why the server was not told.
        const Reply applied = call("POST", "/api/v1/nfs/apply", "{}");
        EXPECT_EQ(applied.status, 500);
        EXPECT_NE(applied.body.value("error", "").find("dbus-send" + could_not), std::string::npos)
            << applied.body;
        EXPECT_EQ(takeCalls(), "") << "a program ran";
        // The record is as it was, and the only one.
        const Reply listed = call("GET", "/api/v1/sandboxes");
        ASSERT_EQ(listed.body["sandboxes"].size(), 1u) << listed.body;
        EXPECT_EQ(listed.body["sandboxes"][0]["id"], id);
        EXPECT_EQ(listed.body["sandboxes"][0]["status"], "created");
        EXPECT_TRUE(daemon_->waitForError("[Programs] docker" + could_not)) << daemon_->err();

        // Put back, it serves the next request.
        mendSupervisor();
        EXPECT_EQ(call("DELETE", item).body, json({{"message", "Sandbox deleted"}}));
        EXPECT_EQ(containersLeft(), 0);
        EXPECT_EQ(call("GET", "/api/v1/nfs/status").body, json({{"enabled", false},
                                                                {"ganesha_installed", true},
                                                                {"ganesha_version", "4.3"},
                                                                {"running", false}}));
    }
}

}  // namespace
