// How the runner of outside programs starts, supervises and reports them: whether a deadline
// ended a run is what the supervisor did, however late the waiting thread runs; a start copies
// nothing of the caller; nothing of a program outlives the process that ran it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_program.h"
#include "common/program_supervisor.h"
#include "kq_test/cpu_load.h"

namespace fs = std::filesystem;

namespace korvax::data {
namespace {

// Runs programs at once, this many, for the load cases.
constexpr int kRunsAtOnce = 40;
// How long a watchdog waits for a process to go. Generous: it only keeps a fault from hanging
// the suite and measures nothing.
constexpr std::chrono::seconds kProcessPatience{30};

ProgramRun shellRun(const std::string& script, int time_limit_seconds) {
    ProgramRun run;
    run.args = {"sh", "-c", script};
    run.max_output = kProgramReadChunk;
    run.time_limit_seconds = time_limit_seconds;
    return run;
}

// Under load, 40 runs at once: each one its deadline ended is reported timed out (never as a
// program that failed with 124 by itself), each one that ended by itself is reported with its
// own status (124 included), never as timed out, and a failure says why without any output.
TEST(RunProgram, EveryRunIsReportedForWhatEndedItWithManyAtOnceUnderLoad) {
    struct Case {
        const char* name;
        const char* script;
        int time_limit;
        bool timed_out;
        int exit_status;
        const char* end_text;
    };
    const Case cases[] = {
        {"stalls past its deadline", "sleep 30", 1, true, kTimedOutStatus,
         "did not end within 1 s"},
        {"ignores SIGTERM past its deadline", "trap '' TERM; sleep 30", 1, true, kTimedOutStatus,
         "did not end within 1 s"},
        {"exits 124 by itself", "exit 124", 30, false, 124, "exited with status 124"},
        {"fails without a word", "exit 3", 30, false, 3, "exited with status 3"},
        {"killed by a signal", "kill -9 $$", 30, false, 128 + SIGKILL,
         "was ended by signal 9 (SIGKILL)"},
    };
    std::vector<ProgramResult> results(kRunsAtOnce);
    {
        const kq_test::CpuLoad load;
        std::vector<std::thread> runners;
        for (int i = 0; i < kRunsAtOnce; ++i) {
            runners.emplace_back([&results, &cases, i] {
                const Case& c = cases[i % std::size(cases)];
                results[i] = runProgram(shellRun(c.script, c.time_limit));
            });
        }
        for (std::thread& runner : runners) {
            runner.join();
        }
    }
    for (int i = 0; i < kRunsAtOnce; ++i) {
        const Case& c = cases[i % std::size(cases)];
        SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(i));
        const ProgramResult& ran = results[i];
        EXPECT_TRUE(ran.started);
        EXPECT_FALSE(ran.stopped);
        EXPECT_EQ(ran.timed_out, c.timed_out);
        EXPECT_EQ(ran.exit_status, c.exit_status);
        EXPECT_EQ(ran.output, "");
        EXPECT_EQ(programEndText(ran, c.time_limit), c.end_text);
    }
}

// Every way a run can end has words of its own, so no failure is ever answered without its
// reason.
TEST(ProgramEndText, NamesEveryEnd) {
    struct Case {
        const char* name;
        ProgramResult result;
        const char* text;
    };
    const auto with = [](auto change) {
        ProgramResult result;
        result.started = true;
        change(result);
        return result;
    };
    const Case cases[] = {
        {"exit status", with([](ProgramResult& r) { r.exit_status = 1; }), "exited with status 1"},
        {"signal", with([](ProgramResult& r) { r.signal = 15, r.exit_status = 143; }),
         "was ended by signal 15 (SIGTERM)"},
        {"deadline", with([](ProgramResult& r) { r.timed_out = true, r.exit_status = 124; }),
         "did not end within 7 s"},
        {"stopped", with([](ProgramResult& r) { r.stopped = true; }), "was stopped"},
        {"missing", with([](ProgramResult& r) { r.started = false, r.found = false; }),
         "was not found"},
        {"no process", with([](ProgramResult& r) { r.started = false, r.start_error = EAGAIN; }),
         "could not be started (Resource temporarily unavailable)"},
        {"no safe supervisor", with([](ProgramResult& r) {
             r.started = false, r.start_error = ENOENT;
             r.start_problem = "the supervisor /d/korvax-quord-supervisor is missing";
         }),
         "could not be started (the supervisor /d/korvax-quord-supervisor is missing)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(programEndText(c.result, 7), c.text);
    }
}

// Standard output and standard error may be read apart (docker's id on the one, its warnings on
// the other), each whole and each bounded.
TEST(RunProgram, SeparatedStreamsAreReadApart) {
    ProgramRun run = shellRun(
        "printf 'err1\\n' >&2; printf id; printf 'err2\\n' >&2; head -c 9000 /dev/zero >&2", 30);
    run.output = ProgramOutput::kSeparated;
    run.max_output = 10;
    const ProgramResult ran = runProgram(run);
    EXPECT_TRUE(ran.started);
    EXPECT_EQ(ran.exit_status, 0);
    EXPECT_EQ(ran.output, "id");
    EXPECT_EQ(ran.error_output, "err1\nerr2\n");
}

// Only a want of resources may pass by itself; a missing or unsafe supervisor waits for the
// operator, and a run that started, was stopped or found no program was no want at all.
TEST(ProgramStartMayBeRetried, OnlyForWantOfResources) {
    const auto notStarted = [](int error, const char* problem = "") {
        ProgramResult result;
        result.start_error = error;
        result.start_problem = problem;
        return result;
    };
    ProgramResult started;
    started.started = true;
    ProgramResult missing;
    missing.found = false;
    ProgramResult stopped;
    stopped.stopped = true;
    const std::pair<ProgramResult, bool> rows[] = {
        {notStarted(EAGAIN), true},
        {notStarted(ENOMEM), true},
        {notStarted(EMFILE), true},
        {notStarted(ENFILE), true},
        {notStarted(ENOENT, "the supervisor /d/korvax-quord-supervisor is missing"), false},
        {notStarted(EACCES, "the supervisor /d/korvax-quord-supervisor can be written by others"),
         false},
        {notStarted(ENOEXEC), false},
        {started, false},
        {missing, false},
        {stopped, false},
    };
    for (const auto& [result, retried] : rows) {
        SCOPED_TRACE(programEndText(result, 1));
        EXPECT_EQ(programStartMayBeRetried(result), retried);
    }
}

// A start copies nothing of the caller: the program's parent is the supervisor's own small
// executable, not a fork of the process that runs it (whose page tables a fork copies while its
// other threads wait).
TEST(RunProgram, TheSupervisorIsNoCopyOfTheCaller) {
    const ProgramResult ran = runProgram(shellRun("readlink /proc/$PPID/exe", 30));
    ASSERT_EQ(ran.exit_status, 0) << ran.output;
    const std::string parent = ran.output.substr(0, ran.output.find('\n'));
    EXPECT_EQ(fs::path(parent).filename(), kSupervisorFileName);
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    EXPECT_NE(parent, self);
}

// The pid a program wrote to `file`, waiting for it up to kProcessPatience; 0 when none came.
pid_t awaitPid(const fs::path& file) {
    const auto give_up = std::chrono::steady_clock::now() + kProcessPatience;
    while (std::chrono::steady_clock::now() < give_up) {
        std::ifstream in(file);
        long pid = 0;
        if (in >> pid && pid > 0) {
            return static_cast<pid_t>(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

bool awaitGone(pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + kProcessPatience;
    while (std::chrono::steady_clock::now() < give_up) {
        if (kill(pid, 0) != 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A process killed while its programs run takes them with it (its supervisors see it go): none
// is left running for good with nobody to end it, in the process's session or a new one.
TEST(RunProgram, NothingOfAProgramOutlivesTheProcessThatRanIt) {
    const fs::path dir = fs::temp_directory_path() / ("kq-runner-gone-" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Case {
        const char* name;
        std::string script;
    };
    const std::string pid_file = (dir / "pid").string();
    const Case cases[] = {
        {"the program", "echo $$ > " + pid_file + "; exec sleep 30"},
        {"its child in a session of its own",
         "setsid sh -c 'echo $$ > " + pid_file + "; exec sleep 30' & wait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pid_file);
        const pid_t runner = fork();
        ASSERT_GE(runner, 0);
        if (runner == 0) {
            (void)runProgram(shellRun(c.script, 60));
            _exit(0);
        }
        const pid_t program = awaitPid(pid_file);
        kill(runner, SIGKILL);
        int status = 0;
        waitpid(runner, &status, 0);
        ASSERT_GT(program, 0);
        EXPECT_TRUE(awaitGone(program)) << "process " << program << " outlived its runner";
        if (program > 0) {
            kill(program, SIGKILL);
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace korvax::data
