// A test run that is killed (a CI time-out, Ctrl-C) must not leave the daemons and stand-in
// servers its fixtures started running.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "kq_test/daemon_process.h"
#include "kq_test/stub_controller.h"

namespace korvax::test {
namespace {

// Generous: the child only has to be scheduled once its parent is gone.
constexpr int kChildEndWaitMs = 30000;

// Starts one fixture child and returns its process id, or -1.
using FixtureStart = std::function<pid_t()>;

struct FixtureCase {
    const char* name;
    FixtureStart start;
};

// Runs `start` in a separate "test process", kills that process with SIGKILL (no destructor
// runs), and reports whether the fixture's child ended too. The child is re-parented to this
// process (a subreaper), so it can be awaited and reaped here.
bool childEndsWithItsTestProcess(const FixtureStart& start, std::string* detail) {
    int report[2];
    if (pipe(report) != 0) {
        *detail = "pipe failed";
        return false;
    }
    const pid_t test_process = fork();
    if (test_process == 0) {
        close(report[0]);
        const pid_t child = start();
        (void)!write(report[1], &child, sizeof child);
        pause();  // until killed, holding its fixture as a running test would
        _exit(0);
    }
    close(report[1]);
    pid_t child = -1;
    const bool reported = read(report[0], &child, sizeof child) == sizeof child && child > 0;
    close(report[0]);
    kill(test_process, SIGKILL);
    waitpid(test_process, nullptr, 0);
    if (!reported) {
        *detail = "the fixture did not start its child";
        return false;
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0) {
        *detail = "child already gone before it could be watched";
        waitpid(child, nullptr, WNOHANG);
        return true;
    }
    pollfd ended{pidfd, POLLIN, 0};
    const bool gone = poll(&ended, 1, kChildEndWaitMs) == 1;
    close(pidfd);
    if (!gone) {
        *detail = "child " + std::to_string(child) + " still runs";
        kill(child, SIGKILL);
    }
    waitpid(child, nullptr, 0);
    return gone;
}

TEST(FixtureChildrenTest, EndWithTheTestProcessThatStartedThem) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::vector<FixtureCase> cases = {
        {"ChildProcess",
         [] {
             static ChildProcess process;
             std::string error;
             return process.start({"sleep", "600"}, &error) ? process.pid() : -1;
         }},
        {"DaemonProcess",
         [] {
             static kq_test::DaemonProcess daemon;
             return daemon.start() ? daemon.pid() : -1;
         }},
        {"StubController",
         [] {
             static kq_test::StubController stub;
             return stub.start() ? stub.pid() : -1;
         }},
    };
    for (const FixtureCase& fixture : cases) {
        SCOPED_TRACE(fixture.name);
        std::string detail;
        EXPECT_TRUE(childEndsWithItsTestProcess(fixture.start, &detail)) << detail;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace korvax::test
