// How sandbox commands are run and read, and the argument list of every docker, timeout and sh
// call.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/sandbox_runner.h"

namespace fs = std::filesystem;

namespace korvax::data {
namespace {

using Args = std::vector<std::string>;

TEST(SandboxCommandArgs, EveryValueStaysOneArgument) {
    ContainerSpec spec;
    spec.name = "sb-1-2";
    spec.image = "img:1";
    spec.cpu_limit = "0.5 --privileged";
    spec.memory_limit = "1g";
    spec.volumes = {"/a:/b", "x y:/z"};
    spec.env = {{"B", "2"}, {"A", "1 $(x)"}};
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
        {containerExecArgs(60, "/", "", "cid", "echo \"$HOME\""),
         {"timeout", "60", "docker", "exec", "-w", "/", "cid", "sh", "-c", "echo \"$HOME\""}},
        {containerExecArgs(5, "", "bob", "cid", "id"),
         {"timeout", "5", "docker", "exec", "-u", "bob", "cid", "sh", "-c", "id"}},
        {containerExecArgs(5, "", "", "cid", "id"),
         {"timeout", "5", "docker", "exec", "cid", "sh", "-c", "id"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
    const Args host = hostExecArgs(7, "/tmp/$(x)", "ls");
    ASSERT_EQ(host.size(), 7u);
    EXPECT_EQ((Args{host[0], host[1], host[2], host[3]}), (Args{"timeout", "7", "sh", "-c"}));
    EXPECT_EQ(host[5], "sh");
    EXPECT_EQ(host[6], "/tmp/$(x)") << "the directory is a parameter, never script text";
    EXPECT_EQ(host[4].find("/tmp"), std::string::npos);
}

TEST(SandboxCommandArgs, ContainerIdLosesOnlyTrailingLineBreaks) {
    EXPECT_EQ(trimTrailingLineBreaks("abc\r\n"), "abc");
    EXPECT_EQ(trimTrailingLineBreaks("abc\n\r\n\r"), "abc");
    EXPECT_EQ(trimTrailingLineBreaks("a\nb \n"), "a\nb ");
    EXPECT_EQ(trimTrailingLineBreaks("\r\n"), "");
}

TEST(RunSandboxCommand, CapturesBothStreamsWholeWithTheExitStatus) {
    const SandboxCommandResult ran =
        runSandboxCommand({"sh", "-c", "printf 'a\\0b'; echo err >&2; exit 3"}, true);
    EXPECT_TRUE(ran.started);
    EXPECT_EQ(ran.exit_status, 3);
    EXPECT_EQ(ran.output, std::string("a\0berr\n", 7));

    const SandboxCommandResult killed = runSandboxCommand({"sh", "-c", "kill -9 $$"}, true);
    EXPECT_EQ(killed.exit_status, 128 + 9);

    const SandboxCommandResult quiet = runSandboxCommand({"sh", "-c", "echo x >&2; exit 4"}, false);
    EXPECT_EQ(quiet.exit_status, 4);
    EXPECT_EQ(quiet.output, "");
}

TEST(RunSandboxCommand, MissingAndNonExecutableProgramsCountAs127And126) {
    const SandboxCommandResult missing = runSandboxCommand({"no-such-program-kq"}, true);
    EXPECT_TRUE(missing.started);
    EXPECT_EQ(missing.exit_status, 127);
    EXPECT_NE(missing.output.find("no-such-program-kq"), std::string::npos);

    const fs::path dir = fs::temp_directory_path() / ("kq-runner-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path plain = dir / "plain";
    std::ofstream(plain) << "not a program\n";
    chmod(plain.c_str(), 0644);
    const SandboxCommandResult refused = runSandboxCommand({plain.string()}, true);
    EXPECT_TRUE(refused.started);
    EXPECT_EQ(refused.exit_status, 126);
    fs::remove_all(dir);
}

TEST(RunSandboxCommand, TimeoutStopsTheCommandWith124) {
    const SandboxCommandResult ran =
        runSandboxCommand(hostExecArgs(1, "/", "echo before; sleep 30; echo after"), true);
    EXPECT_EQ(ran.exit_status, 124);
    EXPECT_EQ(ran.output, "before\n");
}

TEST(RunSandboxCommand, HostExecRunsNothingWhenTheDirectoryIsMissing) {
    const fs::path marker = fs::temp_directory_path() / ("kq-marker-" + std::to_string(getpid()));
    const SandboxCommandResult ran =
        runSandboxCommand(hostExecArgs(10, "/no/such/dir", "touch " + marker.string()), true);
    EXPECT_NE(ran.exit_status, 0);
    EXPECT_EQ(ran.output, "");
    EXPECT_FALSE(fs::exists(marker));

    const SandboxCommandResult home = runSandboxCommand(hostExecArgs(10, "", "pwd"), true);
    EXPECT_EQ(home.output, std::string(std::getenv("HOME")) + "\n");
}

TEST(ProbeDocker, NeedsTheExactVersionText) {
    const fs::path dir = fs::temp_directory_path() / ("kq-probe-" + std::to_string(getpid()));
    fs::create_directories(dir);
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
        std::ofstream(dir / "docker") << "#!/bin/sh\necho '" << c.output << "'\n";
        chmod((dir / "docker").c_str(), 0755);
        EXPECT_EQ(probeDocker(), c.available);
    }
    fs::remove(dir / "docker");
    EXPECT_FALSE(probeDocker()) << "no docker on the path";
    setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace korvax::data
