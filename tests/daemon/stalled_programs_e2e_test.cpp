// End-to-end: the programs the daemon runs for requests (docker, the NFS host tools) stall, and
// every request still ends by its step's deadline, when its client goes, and when the daemon
// stops, leaving no process behind; stalled programs hold none of the workers other requests
// need. Stand-ins come first on the daemon's PATH: each passes its call to the usual stand-in
// (tests/support) unless the test names it in the stall list, and then prints a line, starts a
// background child and one in a session of its own, and sleeps.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/cpu_load.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/test_files.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The time limit every step gets in these tests (KORVAX_PROGRAM_TIME_LIMIT), and the slack a
// sanitized daemon on a busy machine may need beyond a deadline and the 2 s grace after it.
constexpr int kStepLimitSeconds = 2;
constexpr auto kAnswerSlack = std::chrono::seconds(12);
// How long a stalled stand-in sleeps: far past every deadline of the tests.
constexpr int kStallSeconds = 300;
// The programs the stand-ins take the place of, and the usual stand-in each passes a call to.
const char* const kDockerPrograms[] = {"docker"};
const char* const kGaneshaPrograms[] = {"dbus-send", "pkill", "which", "ganesha.nfsd"};
// Tools the stand-ins and the sandbox's host commands use.
const char* const kTools[] = {"sh",  "sleep", "cat",  "echo", "printf", "grep",
                              "cut", "head",  "tail", "rm",   "touch",  "setsid"};

// A program that passes its call on unless "<name> <first argument>" or "<name>" is a line of
// $KQ_STALL_DIR/stall; then it records its pid and process group, prints a line and stalls.
std::string stallScript(const std::string& real) {
    return "#!/bin/sh\n"
           "name=${0##*/}\n"
           "if grep -qxF -e \"$name $1\" -e \"$name\" \"$KQ_STALL_DIR/stall\" 2>/dev/null; then\n"
           "    echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\" >>\"$KQ_STALL_DIR/stalled\"\n"
           "    echo \"$name stalls\"\n"
           "    sleep " +
           std::to_string(kStallSeconds) +
           " &\n"
           "    setsid sleep " +
           std::to_string(kStallSeconds) +
           " &\n"
           "    sleep " +
           std::to_string(kStallSeconds) +
           "\n"
           "    exit 0\n"
           "fi\n"
           "exec \"" +
           real + "\" \"$@\"\n";
}

// One request with a JSON body, as sent by a client that then waits.
std::string requestBytes(const std::string& method_and_path, const std::string& body) {
    return method_and_path + " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Fields of /proc/PID/stat after the command name: state, parent, process group.
struct ProcessLinks {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

// The text of a file of /proc; empty when it cannot be read (its process may have just ended,
// which fails the read itself).
std::string readProcFile(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof(chunk))) > 0) {
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return got < 0 ? std::string() : text;
}

std::vector<ProcessLinks> allProcesses() {
    std::vector<ProcessLinks> found;
    std::vector<pid_t> pids;
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* entry = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
            if (pid > 0) {
                pids.push_back(pid);
            }
        }
        closedir(proc);
    }
    for (const pid_t pid : pids) {
        const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t name_end = text.rfind(')');
        if (name_end == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(name_end + 1));
        char state = 0;
        ProcessLinks links;
        links.pid = pid;
        rest >> state >> links.parent >> links.group;
        found.push_back(links);
    }
    return found;
}

// Whether process `pid` has `marker` in its environment.
bool carries(pid_t pid, const std::string& marker) {
    std::istringstream entries(readProcFile("/proc/" + std::to_string(pid) + "/environ"));
    std::string entry;
    while (std::getline(entries, entry, '\0')) {
        if (entry == marker) {
            return true;
        }
    }
    return false;
}

class StalledProgramsTest : public ::testing::Test {
  protected:
    // Starts the daemon with the stand-ins first on its PATH and `limit` seconds for each step.
    void start(int limit = kStepLimitSeconds, std::vector<std::string> options = {}) {
        dir_ = kq_test::makeTempDir("kq-stalled-");
        const fs::path bin = fs::path(dir_) / "bin";
        const fs::path real = fs::path(dir_) / "real";
        fs::create_directories(bin);
        fs::create_directories(real);
        fs::create_directories(fs::path(dir_) / "docker");
        fs::copy_file(KQ_FAKE_DOCKER, real / "docker");
        for (const char* program : kGaneshaPrograms) {
            fs::copy_file(fs::path(KQ_FAKE_GANESHA_TOOLS) / program, real / program);
        }
        std::vector<std::string> programs(std::begin(kDockerPrograms), std::end(kDockerPrograms));
        programs.insert(programs.end(), std::begin(kGaneshaPrograms), std::end(kGaneshaPrograms));
        for (const std::string& program : programs) {
            const fs::path script = bin / program;
            std::ofstream(script) << stallScript((real / program).string());
            fs::permissions(script, fs::perms::owner_all);
        }
        for (const char* tool : kTools) {
            for (const char* folder : {"/usr/bin/", "/bin/"}) {
                const fs::path found = std::string(folder) + tool;
                if (fs::exists(found) && !fs::exists(bin / tool)) {
                    fs::create_symlink(found, bin / tool);
                }
            }
        }
        marker_ = "KQ_STALL_DIR=" + dir_;
        options.insert(options.begin(), "--sandbox-host-exec");
        daemon_ = std::make_unique<kq_test::DaemonProcess>(options);
        daemon_->setEnv("PATH", bin.string());
        daemon_->setEnv("KQ_STALL_DIR", dir_);
        daemon_->setEnv("FAKE_DOCKER_DIR", (fs::path(dir_) / "docker").string());
        daemon_->setEnv("KORVAX_PROGRAM_TIME_LIMIT", std::to_string(limit));
        // Both ways of reloading NFS-Ganesha fail at once unless stalled.
        daemon_->setEnv("FAKE_DBUS_EXIT", "1");
        daemon_->setEnv("FAKE_PKILL_EXIT", "1");
        daemon_->setEnv("FAKE_WHICH_OUTPUT", "/usr/bin/ganesha.nfsd");
        daemon_->setEnv("FAKE_GANESHA_VERSION_OUTPUT", "NFS-Ganesha Release = V4.3");
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }
    void TearDown() override {
        daemon_.reset();
        if (!dir_.empty()) {
            // Whatever a failing test left is ended, so no later test meets it.
            for (const ProcessLinks& process : allProcesses()) {
                if (carries(process.pid, marker_)) {
                    kill(process.pid, SIGKILL);
                }
            }
            fs::remove_all(dir_);
        }
    }

    // The programs (and first arguments) that stall from now on, one a line.
    void stall(const std::vector<std::string>& calls) {
        std::ofstream list(fs::path(dir_) / "stall");
        for (const std::string& call : calls) {
            list << call << "\n";
        }
    }
    // Process groups of the stand-ins that have stalled so far.
    std::set<pid_t> stalledGroups() const {
        std::set<pid_t> groups;
        std::ifstream log(fs::path(dir_) / "stalled");
        pid_t pid = 0;
        pid_t group = 0;
        while (log >> pid >> group) {
            groups.insert(group);
        }
        return groups;
    }
    size_t stalledCount() const {
        std::ifstream log(fs::path(dir_) / "stalled");
        size_t lines = 0;
        for (std::string line; std::getline(log, line);) {
            ++lines;
        }
        return lines;
    }
    // Waits until at least `count` stand-ins have stalled; false when they do not in a generous
    // time.
    bool awaitStalled(size_t count) const {
        const auto give_up = Clock::now() + std::chrono::seconds(120);
        while (stalledCount() < count && Clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return stalledCount() >= count;
    }

    // Processes left of the programs the daemon ran: its children, members of the stand-ins'
    // process groups, and anything else with the daemon's environment (grandchildren in new
    // sessions). Empty when nothing is left. `daemon_pid` is excluded itself.
    std::vector<std::string> leftovers(pid_t daemon_pid) const {
        const std::set<pid_t> groups = stalledGroups();
        std::vector<std::string> left;
        for (const ProcessLinks& process : allProcesses()) {
            if (process.pid == daemon_pid) {
                continue;
            }
            if (process.parent == daemon_pid && daemon_pid > 0) {
                left.push_back(std::to_string(process.pid) + " (child of the daemon)");
            } else if (groups.count(process.group) != 0) {
                left.push_back(std::to_string(process.pid) + " (in a stalled program's group)");
            } else if (carries(process.pid, marker_)) {
                left.push_back(std::to_string(process.pid) + " (started for the daemon)");
            }
        }
        return left;
    }
    // Waits (briefly: a program's end and its reaping come moments after its answer) until
    // nothing is left; what is left then.
    std::vector<std::string> awaitNoLeftovers(pid_t daemon_pid) const {
        const auto give_up = Clock::now() + std::chrono::seconds(5);
        std::vector<std::string> left = leftovers(daemon_pid);
        while (!left.empty() && Clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            left = leftovers(daemon_pid);
        }
        return left;
    }

    kq_test::HttpResponse call(const std::string& method, const std::string& path,
                               const std::string& body = "", int receive_timeout_seconds = 60) {
        return kq_test::httpRequestFrom("", daemon_->port(), method, path, body, {},
                                        receive_timeout_seconds);
    }
    std::string createSandbox() {
        const kq_test::HttpResponse created =
            call("POST", "/api/v1/sandboxes", R"({"name":"s","image":"alpine"})");
        EXPECT_EQ(created.status, 201) << created.body;
        return json::parse(created.body, nullptr, false).value("id", "");
    }

    std::string dir_;
    std::string marker_;
    std::unique_ptr<kq_test::DaemonProcess> daemon_;
};

// Every route and step whose program stalls is answered after that step's deadline (not before:
// the program did stall) and within it and the grace after it, with the time-out in its answer
// and the record as the time-out leaves it; nothing the program started is left.
TEST_F(StalledProgramsTest, EveryStalledStepIsAnsweredByItsDeadlineAndLeavesNothing) {
    start();
    struct Row {
        const char* name;
        std::vector<std::string> stalled;
        bool needs_sandbox;
        const char* method;
        const char* path;  // "{id}" stands for the sandbox's id
        const char* body;
        int status;
        std::vector<std::string> answer_holds;
        const char* record_status;  // the sandbox's status afterwards; null: none to look at
    };
    const std::string within = "did not end within " + std::to_string(kStepLimitSeconds) + " s";
    const Row rows[] = {
        {"create: version probe",
         {"docker --version"},
         false,
         "POST",
         "/api/v1/sandboxes",
         R"({"name":"b","image":"alpine"})",
         201,
         {"\"docker_available\":false"},
         nullptr},
        {"create: pull",
         {"docker pull"},
         false,
         "POST",
         "/api/v1/sandboxes",
         R"({"name":"b","image":"alpine"})",
         201,
         {"Docker pull failed", within, "\"error\""},
         nullptr},
        {"create: create",
         {"docker create"},
         false,
         "POST",
         "/api/v1/sandboxes",
         R"({"name":"b","image":"alpine"})",
         201,
         {"Docker create failed", within},
         nullptr},
        {"start",
         {"docker start"},
         true,
         "POST",
         "/api/v1/sandboxes/{id}/start",
         "",
         500,
         {"Docker start failed", within},
         "created"},
        {"stop",
         {"docker stop"},
         true,
         "POST",
         "/api/v1/sandboxes/{id}/stop",
         "",
         500,
         {"Docker stop failed", within},
         "created"},
        // The container may still be there: the record stays, naming it, and no rm follows
        // a stop that did not end.
        {"delete: stop",
         {"docker stop"},
         true,
         "DELETE",
         "/api/v1/sandboxes/{id}",
         "",
         500,
         {"Sandbox kept: its container was not removed (docker stop " + within + ")"},
         "created"},
        {"delete: rm",
         {"docker rm"},
         true,
         "DELETE",
         "/api/v1/sandboxes/{id}",
         "",
         500,
         {"Sandbox kept: its container was not removed", "docker rm " + within},
         "created"},
        {"exec: start of a container not running",
         {"docker start"},
         true,
         "POST",
         "/api/v1/sandboxes/{id}/exec",
         R"({"command":"echo hi","timeout":30})",
         200,
         {"\"status\":\"timeout\"", within},
         "created"},
        {"nfs apply: dbus-send",
         {"dbus-send"},
         false,
         "POST",
         "/api/v1/nfs/apply",
         "{}",
         500,
         {"dbus-send " + within, "no ganesha.nfsd process"},
         nullptr},
        {"nfs apply: pkill fallback",
         {"pkill"},
         false,
         "POST",
         "/api/v1/nfs/apply",
         "{}",
         500,
         {"pkill " + within},
         nullptr},
        {"nfs status: which",
         {"which"},
         false,
         "GET",
         "/api/v1/nfs/status",
         "",
         200,
         // The version program answered: NFS-Ganesha is there, whatever `which` made of it.
         {"\"ganesha_installed\":true", "\"ganesha_version\":\"4.3\""},
         nullptr},
        {"nfs status: version",
         {"ganesha.nfsd"},
         false,
         "GET",
         "/api/v1/nfs/status",
         "",
         200,
         {"\"ganesha_installed\":true"},
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        stall({});
        std::string id;
        if (row.needs_sandbox) {
            id = createSandbox();
            ASSERT_FALSE(id.empty());
        }
        std::string path = row.path;
        if (const size_t at = path.find("{id}"); at != std::string::npos) {
            path.replace(at, 4, id);
        }
        const size_t stalled_before = stalledCount();
        stall(row.stalled);
        const auto began = Clock::now();
        const kq_test::HttpResponse answer = call(row.method, path, row.body);
        const auto took = Clock::now() - began;
        EXPECT_EQ(answer.status, row.status) << answer.body;
        for (const std::string& part : row.answer_holds) {
            EXPECT_NE(answer.body.find(part), std::string::npos) << answer.body;
        }
        EXPECT_GT(stalledCount(), stalled_before) << "the stand-in did not stall";
        EXPECT_GE(took, std::chrono::seconds(kStepLimitSeconds));
        EXPECT_LE(took, std::chrono::seconds(kStepLimitSeconds + 2) + kAnswerSlack);
        if (row.record_status != nullptr) {
            stall({});
            const kq_test::HttpResponse record = call("GET", "/api/v1/sandboxes/" + id);
            EXPECT_EQ(json::parse(record.body, nullptr, false).value("status", ""),
                      row.record_status)
                << record.body;
        }
        EXPECT_EQ(awaitNoLeftovers(daemon_->pid()), std::vector<std::string>{});
    }
}

// Many execs at once whose container's start its deadline ends: each is answered as ended, with
// the start's reason, the record keeps its status, and no command runs after an ended start.
TEST_F(StalledProgramsTest, ExecsWhoseStartWasEndedRunNoCommand) {
    constexpr int kAtOnce = 40;
    start();
    std::vector<std::string> ids;
    for (int i = 0; i < kAtOnce; ++i) {
        ids.push_back(createSandbox());
        ASSERT_FALSE(ids.back().empty());
    }
    const std::string within = "did not end within " + std::to_string(kStepLimitSeconds) + " s";
    const fs::path calls_log = fs::path(dir_) / "docker" / "calls.log";
    fs::remove(calls_log);
    stall({"docker start"});
    std::vector<kq_test::HttpResponse> answers(kAtOnce);
    std::vector<std::thread> clients;
    for (int i = 0; i < kAtOnce; ++i) {
        clients.emplace_back([this, &answers, &ids, i] {
            answers[i] = call("POST", "/api/v1/sandboxes/" + ids[i] + "/exec",
                              R"({"command":"echo ran","timeout":30})",
                              /*receive_timeout_seconds=*/120);
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    for (int i = 0; i < kAtOnce; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(answers[i].status, 200) << answers[i].body;
        for (const std::string& part :
             {std::string("\"status\":\"timeout\""), "docker stalls (docker " + within + ")"}) {
            EXPECT_NE(answers[i].body.find(part), std::string::npos) << answers[i].body;
        }
    }
    stall({});
    for (const std::string& id : ids) {
        const kq_test::HttpResponse record = call("GET", "/api/v1/sandboxes/" + id);
        EXPECT_EQ(json::parse(record.body, nullptr, false).value("status", ""), "created")
            << record.body;
    }
    std::ifstream log(calls_log);
    for (std::string line; std::getline(log, line);) {
        EXPECT_EQ(line.find("exec"), std::string::npos) << "a command ran after an ended start";
    }
    EXPECT_EQ(awaitNoLeftovers(daemon_->pid()), std::vector<std::string>{});
}

// Applies that find another apply running wait for it no longer than one host program's
// deadline: they are answered that it still runs, not queued behind its whole run.
TEST_F(StalledProgramsTest, QueuedNfsAppliesWaitNoLongerThanTheirBound) {
    constexpr int kLimit = 3;
    start(kLimit);
    stall({"dbus-send", "pkill"});
    kq_test::HttpResponse first;
    std::thread holder([&] { first = call("POST", "/api/v1/nfs/apply", "{}"); });
    ASSERT_TRUE(awaitStalled(1));
    std::vector<kq_test::HttpResponse> queued(2);
    std::vector<Clock::duration> took(queued.size());
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < queued.size(); ++i) {
        waiters.emplace_back([&, i] {
            const auto began = Clock::now();
            queued[i] = call("POST", "/api/v1/nfs/apply", "{}");
            took[i] = Clock::now() - began;
        });
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    holder.join();
    const std::string within = "did not end within " + std::to_string(kLimit) + " s";
    EXPECT_EQ(first.status, 500);
    EXPECT_NE(first.body.find("dbus-send " + within), std::string::npos) << first.body;
    for (size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(queued[i].status, 500);
        EXPECT_NE(queued[i].body.find("another apply is still running after " +
                                      std::to_string(kLimit) + " s; configuration not written"),
                  std::string::npos)
            << queued[i].body;
        EXPECT_LE(took[i], std::chrono::seconds(kLimit) + kAnswerSlack);
    }
    EXPECT_EQ(stalledCount(), 2u) << "a queued apply ran its programs";
    EXPECT_EQ(awaitNoLeftovers(daemon_->pid()), std::vector<std::string>{});
}

// A client that goes while its request waits for a program ends that program, and all it
// started, within moments: long before the program's own limit.
TEST_F(StalledProgramsTest, AProgramEndsSoonAfterItsClientHasGone) {
    start(/*limit=*/60);
    // A sandbox made while docker is not there: its commands run on this host.
    const fs::path version_output = fs::path(dir_) / "docker" / "version.output";
    std::ofstream(version_output) << "no docker here\n";
    const std::string id = createSandbox();
    ASSERT_FALSE(id.empty());
    fs::remove(version_output);
    struct Row {
        const char* name;
        std::vector<std::string> stalled;
        std::string method_and_path;
        std::string body;
    };
    const Row rows[] = {
        {"host exec",
         {},
         "POST /api/v1/sandboxes/" + id + "/exec",
         R"({"command":"echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\" >>\"$KQ_STALL_DIR/stalled\"; sleep 513","timeout":600})"},
        {"sandbox create",
         {"docker pull"},
         "POST /api/v1/sandboxes",
         R"({"name":"b","image":"alpine"})"},
        {"nfs status", {"which"}, "GET /api/v1/nfs/status", ""},
        {"nfs apply", {"dbus-send"}, "POST /api/v1/nfs/apply", "{}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        stall(row.stalled);
        const size_t stalled_before = stalledCount();
        const int fd = kq_test::connectLoopback(daemon_->port());
        ASSERT_GE(fd, 0);
        const std::string request = requestBytes(row.method_and_path, row.body);
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(awaitStalled(stalled_before + 1));
        close(fd);
        const auto gone = Clock::now();
        std::vector<std::string> left = leftovers(daemon_->pid());
        while (!left.empty() && Clock::now() - gone < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            left = leftovers(daemon_->pid());
        }
        EXPECT_EQ(left, std::vector<std::string>{});
        // Within the check interval and a moment; generous for a sanitized daemon.
        EXPECT_LT(Clock::now() - gone, std::chrono::seconds(5));
    }
}

// Stalled sandbox creates, more than the waiting lane has workers, leave its workers to other
// requests: a query is answered while they all still wait for their programs.
TEST_F(StalledProgramsTest, StalledCreatesLeaveTheWaitingLaneItsWorkers) {
    constexpr int kCreates = 130;  // beyond the waiting lane's 128 workers
    // The database's folder goes however the test ends.
    struct RemovedAtEnd {
        std::string path;
        ~RemovedAtEnd() { fs::remove_all(path); }
    } const folder{kq_test::makeTempDir("kq-stalled-db-")};
    const std::string db = folder.path + "/q.db";
    ASSERT_TRUE(kq_test::makeDatabase(db));
    start(/*limit=*/300,
          {"--add-source", json{{"id", "q"}, {"type", "sqlite"}, {"path", db}}.dump()});
    stall({"docker --version"});
    const std::string request =
        requestBytes("POST /api/v1/sandboxes", R"({"name":"b","image":"alpine"})");
    std::vector<int> clients;
    for (int i = 0; i < kCreates; ++i) {
        const int fd = kq_test::connectLoopback(daemon_->port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        clients.push_back(fd);
    }
    ASSERT_TRUE(awaitStalled(kCreates)) << stalledCount() << " stalled";
    const kq_test::HttpResponse query =
        call("POST", "/api/v1/data/query", R"({"source_id":"q","sql":"SELECT 42 AS x"})",
             /*receive_timeout_seconds=*/30);
    EXPECT_EQ(query.status, 200) << query.body;
    EXPECT_NE(query.body.find("42"), std::string::npos) << query.body;
    EXPECT_EQ(stalledCount(), static_cast<size_t>(kCreates));
    for (int fd : clients) {
        close(fd);
    }
    EXPECT_EQ(awaitNoLeftovers(daemon_->pid()), std::vector<std::string>{});
}

// SIGTERM while requests wait for stalled programs: the daemon ends them, answers, and exits
// within its stop bound (10 s for requests in progress and 5 s more), leaving no process.
TEST_F(StalledProgramsTest, StopEndsEveryStalledProgramAndLeavesNone) {
    start(/*limit=*/300);
    stall({"docker pull", "dbus-send", "which"});
    struct Stalled {
        std::string method_and_path;
        std::string body;
        int count;
    };
    const Stalled requests[] = {
        {"POST /api/v1/sandboxes", R"({"name":"b","image":"alpine"})", 8},
        {"POST /api/v1/nfs/apply", "{}", 1},
        {"GET /api/v1/nfs/status", "", 4},
    };
    std::vector<int> clients;
    size_t expected = 0;
    for (const Stalled& stalled : requests) {
        for (int i = 0; i < stalled.count; ++i) {
            const int fd = kq_test::connectLoopback(daemon_->port());
            ASSERT_GE(fd, 0);
            const std::string request = requestBytes(stalled.method_and_path, stalled.body);
            ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(request.size()));
            clients.push_back(fd);
        }
        expected += static_cast<size_t>(stalled.count);
    }
    ASSERT_TRUE(awaitStalled(expected)) << stalledCount() << " stalled";
    const pid_t daemon_pid = daemon_->pid();
    const auto began = Clock::now();
    const kq_test::ProcessResult stopped = daemon_->stop(SIGTERM, std::chrono::seconds(60));
    const auto took = Clock::now() - began;
    EXPECT_EQ(stopped.exit_code, 0) << daemon_->output();
    EXPECT_LT(took, std::chrono::seconds(15)) << daemon_->output();
    EXPECT_EQ(leftovers(daemon_pid), std::vector<std::string>{});
    for (int fd : clients) {
        close(fd);
    }
}

// Many steps at once, on a loaded host, whose programs their deadlines end: each is answered as
// ended, with its reason, however late the thread waiting for it runs (never as a program that
// failed by itself with 124 and said nothing, nor as one that succeeded); the record stays as the
// time-out leaves it, and no step after an ended pull runs.
TEST_F(StalledProgramsTest, ManyStepsEndedAtOnceUnderLoadAreEachAnsweredAsEnded) {
    constexpr int kAtOnce = 40;
    start();
    const std::string within = "did not end within " + std::to_string(kStepLimitSeconds) + " s";
    stall({});
    std::vector<std::string> ids;
    for (int i = 0; i < kAtOnce; ++i) {
        ids.push_back(createSandbox());
        ASSERT_FALSE(ids.back().empty());
    }
    struct Row {
        const char* name;
        const char* stalled;
        bool per_sandbox;  // the request names one of the sandboxes made above
        const char* method;
        const char* path;  // followed by "/{id}/start" when per_sandbox
        const char* body;
        int status;
        std::vector<std::string> answer_holds;
    };
    const Row rows[] = {
        {"start",
         "docker start",
         true,
         "POST",
         "/api/v1/sandboxes",
         "",
         500,
         {"Docker start failed: ", within, "\"status\":\"created\""}},
        {"create: pull",
         "docker pull",
         false,
         "POST",
         "/api/v1/sandboxes",
         R"({"name":"b","image":"alpine"})",
         201,
         {"Docker pull failed: ", within, "\"status\":\"error\"", "\"container_id\":\"\""}},
    };
    const fs::path calls_log = fs::path(dir_) / "docker" / "calls.log";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(calls_log);
        stall({row.stalled});
        std::vector<kq_test::HttpResponse> answers(kAtOnce);
        {
            const kq_test::CpuLoad load;
            std::vector<std::thread> clients;
            for (int i = 0; i < kAtOnce; ++i) {
                const std::string path = row.per_sandbox
                                             ? std::string(row.path) + "/" + ids[i] + "/start"
                                             : std::string(row.path);
                clients.emplace_back([this, &answers, &row, path, i] {
                    answers[i] = call(row.method, path, row.body, /*receive_timeout_seconds=*/120);
                });
            }
            for (std::thread& client : clients) {
                client.join();
            }
        }
        for (int i = 0; i < kAtOnce; ++i) {
            SCOPED_TRACE("request " + std::to_string(i));
            EXPECT_EQ(answers[i].status, row.status) << answers[i].body;
            for (const std::string& part : row.answer_holds) {
                EXPECT_NE(answers[i].body.find(part), std::string::npos) << answers[i].body;
            }
        }
        stall({});
        if (row.per_sandbox) {
            for (const std::string& id : ids) {
                const kq_test::HttpResponse record = call("GET", "/api/v1/sandboxes/" + id);
                EXPECT_EQ(json::parse(record.body, nullptr, false).value("status", ""), "created")
                    << record.body;
            }
        }
        // Only the stalled step's own calls reach docker: none after it.
        std::ifstream log(calls_log);
        for (std::string line; std::getline(log, line);) {
            EXPECT_EQ(line.find("create"), std::string::npos) << "docker ran after the pull";
        }
        EXPECT_EQ(awaitNoLeftovers(daemon_->pid()), std::vector<std::string>{});
    }
}

}  // namespace
