// How sandbox commands are run and read, and the argument list of every docker, timeout and sh
// call.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/sandbox_runner.h"
#include "kq_test/abandoned_work.h"

namespace fs = std::filesystem;

namespace korvax::data {
namespace {

using Args = std::vector<std::string>;

// Checks the argument-list builders and output parsers as plain functions, then runs real sh
// commands through runSandboxCommand and reads back exit status, captured output and the
// truncation flag. The builder lists are compared element by element, while the run tests pass
// their own argv or one from hostExecArgs. Exit statuses follow shell custom: 124 for a timeout,
// 126 and 127 for programs that cannot run or be found, 128 plus the signal for a kill. Scratch
// paths carry the test process's pid so that parallel runs do not collide. No real docker is
// needed, because the probe test puts a script in its place.
TEST(SandboxCommandArgs, EveryValueStaysOneArgument) {
    ContainerSpec spec;
    spec.name = "sb-1-2";
    spec.image = "img:1";
    // This must come out as the single element "--cpus=0.5 --privileged"; split at the space,
    // docker would take the second half as an option of its own.
    spec.cpu_limit = "0.5 --privileged";
    spec.memory_limit = "1g";
    spec.volumes = {"/a:/b", "x y:/z"};
    // B is given before A but expected after it, so the -e pairs follow key order, not the order
    // written here.
    spec.env = {{"B", "2"}, {"A", "1 $(x)"}};
    // The limit becomes the container's main command, "sleep 42", so a started container ends by
    // itself after 42 seconds.
    spec.timeout_seconds = 42;
    struct Case {
        Args actual;
        Args expected;
    };
    const Case cases[] = {
        {dockerPullArgs("img:1"), {"docker", "pull", "img:1"}},
        {dockerCreateArgs(spec),
         {"docker", "create", "--name", "sb-1-2", "--cpus=0.5 --privileged", "--memory=1g",
          "--network=none", "-v", "/a:/b", "-v", "x y:/z", "-e", "A=1 $(x)", "-e", "B=2", "img:1",
          "sleep", "42"}},
        {dockerContainerArgs("rm", "cid"), {"docker", "rm", "cid"}},
        {containerExecArgs("/", "", "cid", "echo \"$HOME\""),
         {"docker", "exec", "-w", "/", "cid", "sh", "-c", "echo \"$HOME\""}},
        {containerExecArgs("", "bob", "cid", "id"),
         {"docker", "exec", "-u", "bob", "cid", "sh", "-c", "id"}},
        {containerExecArgs("", "", "cid", "id"), {"docker", "exec", "cid", "sh", "-c", "id"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
    // With sh -c, the word after the script becomes $0 and the next one $1, so element 3 is the
    // shell's name and element 4 the directory.
    const Args host = hostExecArgs("/tmp/$(x)", "ls");
    // A fatal check, since the indexing below would read past the end of a shorter list.
    ASSERT_EQ(host.size(), 5u);
    EXPECT_EQ((Args{host[0], host[1]}), (Args{"sh", "-c"}));
    EXPECT_EQ(host[3], "sh");
    EXPECT_EQ(host[4], "/tmp/$(x)") << "the directory is a parameter, never script text";
    EXPECT_EQ(host[2].find("/tmp"), std::string::npos);
}

TEST(SandboxCommandArgs, ContainerIdLosesOnlyTrailingLineBreaks) {
    EXPECT_EQ(trimTrailingLineBreaks("abc\r\n"), "abc");
    EXPECT_EQ(trimTrailingLineBreaks("abc\n\r\n\r"), "abc");
    // Trimming stops at the first character from the end that is not a line break, so the space
    // and the inner newline both stay.
    EXPECT_EQ(trimTrailingLineBreaks("a\nb \n"), "a\nb ");
    EXPECT_EQ(trimTrailingLineBreaks("\r\n"), "");
}

// A container's id is what docker printed on its standard output, when that looks like one.
TEST(SandboxCommandArgs, AContainerIdIsTwelveToSixtyFourHexDigits) {
    const std::string full(64, 'f');
    // Both length limits are tried from each side: 12 and 64 digits pass, 11 and 65 do not. Extra
    // lines, capitals or a leading space reject the whole output rather than being skipped, and an
    // empty result means no id.
    const std::pair<std::string, std::string> rows[] = {
        {full + "\n", full},
        {"0123456789ab\r\n", "0123456789ab"},
        {full + "0\n", ""},
        {"0123456789a\n", ""},
        {"WARNING: Your kernel does not support swap limit capabilities\n" + full + "\n", ""},
        {full + "\nWARNING: x\n", ""},
        {"0123456789AB\n", ""},
        {" 0123456789ab\n", ""},
        {"", ""},
    };
    for (const auto& [output, id] : rows) {
        EXPECT_EQ(containerIdFrom(output), id) << output;
    }
}

TEST(RunSandboxCommand, CapturesBothStreamsWholeWithTheExitStatus) {
    const SandboxCommandResult ran =
        runSandboxCommand({"sh", "-c", "printf 'a\\0b'; echo err >&2; exit 3"}, true);
    EXPECT_TRUE(ran.started);
    EXPECT_EQ(ran.exit_status, 3);
    // The length is explicit because a plain literal would end at the NUL: a, NUL, b, then "err"
    // and a newline make 7 bytes.
    EXPECT_EQ(ran.output, std::string("a\0berr\n", 7));

    const SandboxCommandResult killed = runSandboxCommand({"sh", "-c", "kill -9 $$"}, true);
    EXPECT_EQ(killed.exit_status, 128 + 9);

    // With false as the second argument the standard error text is dropped, but the exit status is
    // still reported.
    const SandboxCommandResult quiet = runSandboxCommand({"sh", "-c", "echo x >&2; exit 4"}, false);
    EXPECT_EQ(quiet.exit_status, 4);
    EXPECT_EQ(quiet.output, "");
}

TEST(RunSandboxCommand, MissingAndNonExecutableProgramsCountAs127And126) {
    // A missing program still counts as started; only status 127 and the name in the output tell
    // the caller.
    const SandboxCommandResult missing = runSandboxCommand({"no-such-program-kq"}, true);
    EXPECT_TRUE(missing.started);
    EXPECT_EQ(missing.exit_status, 127);
    EXPECT_NE(missing.output.find("no-such-program-kq"), std::string::npos);

    const fs::path dir = fs::temp_directory_path() / ("kq-runner-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path plain = dir / "plain";
    std::ofstream(plain) << "not a program\n";
    // Without any execute bit even root is refused, so the test holds for every user.
    chmod(plain.c_str(), 0644);
    const SandboxCommandResult refused = runSandboxCommand({plain.string()}, true);
    EXPECT_TRUE(refused.started);
    EXPECT_EQ(refused.exit_status, 126);
    fs::remove_all(dir);
}

TEST(RunSandboxCommand, TimeoutStopsTheCommandWith124) {
    // The last argument is a limit of one second. Text printed before the deadline is kept.
    const SandboxCommandResult ran = runSandboxCommand(
        hostExecArgs("/", "echo before; sleep 30; echo after"), true, kExecReadChunk, 1);
    EXPECT_EQ(ran.exit_status, 124);
    EXPECT_EQ(ran.output, "before\n");
}

// A command whose output reading is stopped by a refusal is ended at once by its supervisor, with
// everything it started, and the supervisor is reaped: the work never waits for the command to
// end by itself.
TEST(RunSandboxCommand, AnAbandonedCommandEndsAtOnceWithWhatItStarted) {
    const fs::path dir = fs::temp_directory_path() / ("kq-abandoned-" + std::to_string(getpid()));
    fs::create_directories(dir);
    kq_test::expectStalledChildEndsWithItsWork(dir.string(), [](const std::string& script) {
        (void)runSandboxCommand({"sh", "-c", script}, true, kExecReadChunk);
    });
    fs::remove_all(dir);
}

// The pid a command wrote to `file`, or 0.
pid_t pidWrittenTo(const fs::path& file) {
    std::ifstream in(file);
    // A missing or empty file leaves this untouched, which gives the 0 that callers test for.
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// Nothing a command starts outlives it: not a child that ignores SIGTERM, not a background
// child holding the output pipe, not one in a session of its own; and the command's own end
// (not only the deadline) ends them. Each case's process writes its pid, and the command waits
// for that before it goes on.
TEST(RunSandboxCommand, NothingTheCommandStartedOutlivesIt) {
    const fs::path dir = fs::temp_directory_path() / ("kq-leftover-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string pid_file = (dir / "pid").string();
    // Tests for a non-empty file, not mere existence, because the redirection creates the file
    // before echo writes the pid.
    const std::string await_pid = "while [ ! -s " + pid_file + " ]; do sleep 0.01; done; ";
    struct Case {
        std::string name;
        std::string script;
        int time_limit;
        int exit_status;
        std::string output;
    };
    // The inner exec keeps the shell's pid, so the recorded pid is that of the sleep itself. In
    // the second case that sleep still holds the pipe, so reading until end of file would run into
    // the limit instead of giving status 0. The 60-second limits exceed the 30-second sleeps, so
    // there the command's own end must do the killing, and a signal to its process group alone
    // would miss a setsid child.
    const Case cases[] = {
        {"ignores SIGTERM past the limit", "trap '' TERM; echo $$ > " + pid_file + "; sleep 30", 1,
         124, ""},
        {"background child keeps the pipe open",
         "sh -c 'echo $$ > " + pid_file + "; exec sleep 30' & " + await_pid + "echo x", 1, 0,
         "x\n"},
        {"background child after the deadline",
         "sh -c 'echo $$ > " + pid_file + "; exec sleep 30' & " + await_pid + "sleep 30", 1, 124,
         ""},
        {"child in a session of its own",
         "setsid sh -c 'echo $$ > " + pid_file + "; exec sleep 30' & " + await_pid + "echo y", 60,
         0, "y\n"},
        {"orphan in a session of its own",
         "(setsid sh -c 'echo $$ > " + pid_file + "; exec sleep 30' &); " + await_pid, 60, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A pid left by the previous case would satisfy the wait loop at once and then be checked
        // in place of the new one.
        fs::remove(pid_file);
        const SandboxCommandResult ran =
            runSandboxCommand({"sh", "-c", c.script}, true, kExecReadChunk, c.time_limit);
        EXPECT_EQ(ran.exit_status, c.exit_status);
        EXPECT_EQ(ran.output, c.output);
        const pid_t left = pidWrittenTo(pid_file);
        // Must stop here on 0, since kill(0, 0) addresses the test's own process group and would
        // succeed.
        ASSERT_GT(left, 0);
        // Signal 0 only asks whether the process exists. A zombie still does, so the leftover must
        // be reaped as well as killed.
        EXPECT_NE(kill(left, 0), 0) << "process " << left << " outlived the command";
    }
    fs::remove_all(dir);
}

TEST(RunSandboxCommand, OutputIsKeptUpToTheLimitAndTheCommandStillEnds) {
    // Output past the limit has to be read and thrown away: if reading stopped, head would block
    // on a full pipe and the script would never reach exit 7.
    const std::size_t written = kMaxSandboxOutputBytes * 3 + 5;
    const SandboxCommandResult ran = runSandboxCommand(
        {"sh", "-c", "head -c " + std::to_string(written) + " /dev/zero; echo done >&2; exit 7"},
        true, kExecReadChunk);
    EXPECT_EQ(ran.exit_status, 7) << "the command ran to its end";
    EXPECT_EQ(ran.output, std::string(kMaxSandboxOutputBytes, '\0'));
    EXPECT_TRUE(ran.output_truncated);

    const SandboxCommandResult small = runSandboxCommand({"sh", "-c", "echo ok"}, true);
    EXPECT_EQ(small.output, "ok\n");
    EXPECT_FALSE(small.output_truncated);
}

TEST(RunSandboxCommand, HostExecRunsNothingWhenTheDirectoryIsMissing) {
    const fs::path marker = fs::temp_directory_path() / ("kq-marker-" + std::to_string(getpid()));
    // The marker would appear if the script went on after failing to enter the directory.
    const SandboxCommandResult ran =
        runSandboxCommand(hostExecArgs("/no/such/dir", "touch " + marker.string()), true);
    EXPECT_NE(ran.exit_status, 0);
    EXPECT_EQ(ran.output, "");
    EXPECT_FALSE(fs::exists(marker));

    // An empty directory means the home directory.
    const SandboxCommandResult home = runSandboxCommand(hostExecArgs("", "pwd"), true);
    EXPECT_EQ(home.output, std::string(std::getenv("HOME")) + "\n");
}

TEST(ProbeDocker, NeedsTheExactVersionText) {
    const fs::path dir = fs::temp_directory_path() / ("kq-probe-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const std::string old_path = std::getenv("PATH");
    setenv("PATH", dir.c_str(), 1);
    struct Case {
        std::string output;
        bool available;
    };
    const Case cases[] = {
        {"Docker version 28.2.2, build e6534b4", true},
        {"docker version 28.2.2", false},
        {"podman version 4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // The temporary stream closes at the end of this statement; a file still open for writing
        // could not be executed.
        std::ofstream(dir / "docker") << "#!/bin/sh\necho '" << c.output << "'\n";
        chmod((dir / "docker").c_str(), 0755);
        EXPECT_EQ(probeDocker() == DockerProbe::kAvailable, c.available);
    }
    fs::remove(dir / "docker");
    EXPECT_EQ(probeDocker(), DockerProbe::kUnavailable) << "no docker on the path";
    // The environment belongs to the whole process, and other tests find sh through it. The checks
    // above are non-fatal, so a failed one still gets here.
    setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace korvax::data
