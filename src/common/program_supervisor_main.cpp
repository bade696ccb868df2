// korvax-quord-supervisor: runs one program for the daemon and stays until nothing of it is left
// (see program_supervisor.h for how the two talk). A program of its own, started with
// posix_spawn, so that starting a program never copies the daemon's address space.
//
// It leads a session of its own, which makes the program's process group, and as child
// subreaper it adopts every orphan of the program, so children that left the group or the
// session are still found (in /proc as its children) and killed. At the deadline the program's
// processes get SIGTERM, then SIGKILL after kTimeLimitGraceSeconds; when the control pipe ends
// (the daemon stopped the run, or the daemon is gone) they are killed at once. The report it
// writes last says which of these ended the run.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/child_program.h"
#include "common/program_supervisor.h"

extern char** environ;

namespace korvax::data {
namespace {

// Exit statuses by which a shell reports a program it cannot find or cannot execute.
constexpr int kNotFoundStatus = 127;
constexpr int kNotExecutableStatus = 126;
// How long one wait lasts at most when the program's end cannot be waited on directly
// (pidfd_open refused): orphans of the program are reaped at this pace too.
constexpr int kSupervisorTickMilliseconds = 50;
// The longest single wait: a deadline further off is waited for in steps of this.
constexpr long long kLongestWaitMilliseconds = 60LL * 60 * 1000;
// Room for the child list read from /proc at a time.
constexpr std::size_t kChildListBytes = 4096;
// Sent by the kernel when the thread of the daemon that started this one ends (it never does
// before it has reaped it, unless the daemon itself is gone): everything of the program goes.
constexpr int kParentGoneSignal = SIGUSR1;

volatile sig_atomic_t g_parent_gone = 0;

void noteParentGone(int /*signal_number*/) {
    g_parent_gone = 1;
}

long long monotonicMilliseconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / (1000 * 1000);
}

void writeText(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

class Supervisor {
  public:
    Supervisor(pid_t program, int ended_fd) : program_(program), ended_fd_(ended_fd) {
        children_file_ =
            "/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(getpid()) + "/children";
    }

    // Waits up to `milliseconds` (no bound when negative) for the program's end or the
    // control's; reaps every child that has ended meanwhile.
    void waitAWhile(long long milliseconds) {
        reapEnded();
        if (program_ended_ || abandoned()) {
            return;
        }
        pollfd entries[2] = {{kControlDescriptor, POLLIN, 0}, {ended_fd_, POLLIN, 0}};
        const nfds_t count = ended_fd_ >= 0 ? 2 : 1;
        long long wait = milliseconds;
        if (ended_fd_ < 0 && (wait < 0 || wait > kSupervisorTickMilliseconds)) {
            wait = kSupervisorTickMilliseconds;
        }
        wait = std::min(wait, kLongestWaitMilliseconds);  // poll takes an int
        const int ready = poll(entries, count, static_cast<int>(wait));
        if (ready > 0 && entries[0].revents != 0) {
            control_ended_ = true;
        }
        reapEnded();
    }

    bool abandoned() const { return control_ended_ || g_parent_gone != 0; }
    bool programEnded() const { return program_ended_; }
    int programStatus() const { return program_status_; }

    // Sends `signal_number` to every child of this process as /proc lists them; false when
    // there is none (or the list cannot be read).
    bool signalChildren(int signal_number) const {
        const int fd = open(children_file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        char list[kChildListBytes];
        const ssize_t got = read(fd, list, sizeof(list) - 1);
        close(fd);
        if (got <= 0) {
            return false;
        }
        list[got] = '\0';
        bool any = false;
        long pid = 0;
        for (ssize_t i = 0; i <= got; ++i) {
            const char c = list[i];
            if (c >= '0' && c <= '9') {
                pid = pid * 10 + (c - '0');
            } else if (pid > 0) {
                kill(static_cast<pid_t>(pid), signal_number);
                any = true;
                pid = 0;
            }
        }
        return any;
    }

    // Whatever of the program is left (background children, new sessions) goes now; every
    // orphan among them comes to this process, so the loop ends when nothing is left.
    void killEverythingLeft() {
        for (;;) {
            if (!signalChildren(SIGKILL)) {
                // No child left (or no list to read): the program at least does not outlive this.
                reapEnded();
                if (!program_ended_) {
                    kill(program_, SIGKILL);
                    while (waitpid(program_, &program_status_, 0) < 0 && errno == EINTR) {
                    }
                    program_ended_ = true;
                }
                return;
            }
            int status = 0;
            const pid_t pid = waitpid(-1, &status, 0);
            if (pid == program_) {
                program_ended_ = true;
                program_status_ = status;
            }
            if (pid < 0 && errno == ECHILD) {
                return;
            }
        }
    }

  private:
    void reapEnded() {
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == program_) {
                program_ended_ = true;
                program_status_ = status;
            }
        }
    }

    pid_t program_;
    int ended_fd_;  // readable once the program has ended (-1: none)
    std::string children_file_;
    bool program_ended_ = false;
    int program_status_ = 0;
    bool control_ended_ = false;
};

[[noreturn]] void report(const SupervisorReport& outcome) {
    (void)!write(kReportDescriptor, &outcome, sizeof(outcome));
    _exit(kSupervisorDone);
}

// Whether the daemon has closed the control pipe (or is gone), without waiting.
bool controlEnded() {
    pollfd entry{kControlDescriptor, POLLIN, 0};
    return g_parent_gone != 0 || (poll(&entry, 1, 0) > 0 && entry.revents != 0);
}

int superviseMain(int argc, char** argv) {
    if (argc < 4 || fcntl(kReportDescriptor, F_GETFD) < 0 ||
        fcntl(kControlDescriptor, F_GETFD) < 0) {
        return kSupervisorMisused;
    }
    close(kSupervisorFileDescriptor);  // its own file, through which the daemon started it
    const int time_limit_seconds = std::atoi(argv[1]);
    const char* program = argv[2];
    char** program_argv = argv + 3;

    // Nothing but the program itself stops this process before it has reported: the daemon's
    // signals to its own process group do not reach a session of its own, the group's SIGTERM
    // at the deadline is ignored once the program runs, and a reader gone makes writes fail.
    setsid();
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction gone {};
    gone.sa_handler = noteParentGone;
    sigemptyset(&gone.sa_mask);
    sigaction(kParentGoneSignal, &gone, nullptr);
    prctl(PR_SET_PDEATHSIG, kParentGoneSignal, 0, 0, 0);

    SupervisorReport outcome;
    if (controlEnded()) {
        outcome.end = SupervisedEnd::kAbandoned;  // stopped before the program started
        report(outcome);
    }

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t all_signals;
    sigset_t no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    // The program starts with default signal handling, nothing blocked, and only the three
    // standard descriptors.
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_addclosefrom_np(&actions, kReportDescriptor);
    pid_t child = -1;
    const int spawn_error =
        posix_spawn(&child, program, &actions, &attributes, program_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    // Only the program's processes hold its output from here on: its end is their end.
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    const auto releaseOutput = [null_fd] {
        if (null_fd >= 0) {
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
        }
    };
    if (spawn_error != 0) {
        if (spawn_error == EAGAIN || spawn_error == ENOMEM) {
            releaseOutput();
            outcome.end = SupervisedEnd::kNotMade;
            outcome.error = spawn_error;
            report(outcome);
        }
        // The process was made but could not execute the file: reported as a shell does.
        const char* reason = strerrordesc_np(spawn_error);  // a fixed text: no locale
        writeText(STDERR_FILENO, std::string(program_argv[0]) + ": cannot execute: " +
                                     (reason != nullptr ? reason : "unknown error") + "\n");
        releaseOutput();
        outcome.program_started = 1;
        const int status = spawn_error == ENOENT || spawn_error == ENOTDIR ? kNotFoundStatus
                                                                           : kNotExecutableStatus;
        outcome.wait_status = W_EXITCODE(status, 0);
        report(outcome);
    }
    releaseOutput();
    outcome.program_started = 1;
    signal(SIGTERM, SIG_IGN);

    Supervisor supervisor(child, static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    const long long start = monotonicMilliseconds();
    const long long deadline =
        time_limit_seconds > 0 ? start + static_cast<long long>(time_limit_seconds) * 1000 : -1;
    bool timed_out = false;
    for (;;) {
        const long long now = monotonicMilliseconds();
        if (deadline >= 0 && now >= deadline) {
            break;
        }
        supervisor.waitAWhile(deadline >= 0 ? deadline - now : -1);
        if (supervisor.programEnded() || supervisor.abandoned()) {
            break;
        }
    }
    // A program that ended right at its deadline, not yet reaped, ended by itself.
    supervisor.waitAWhile(0);
    if (!supervisor.programEnded() && !supervisor.abandoned()) {
        timed_out = true;
        kill(0, SIGTERM);  // the program's process group; this process ignores it
        supervisor.signalChildren(SIGTERM);
        const long long grace_end =
            monotonicMilliseconds() + static_cast<long long>(kTimeLimitGraceSeconds) * 1000;
        for (long long now = monotonicMilliseconds();
             !supervisor.programEnded() && !supervisor.abandoned() && now < grace_end;
             now = monotonicMilliseconds()) {
            supervisor.waitAWhile(grace_end - now);
        }
    }
    // Decided before the rest is killed: a program that ended by itself ended so whatever its
    // leftovers do.
    const bool ended_by_itself = supervisor.programEnded() && !timed_out;
    supervisor.killEverythingLeft();
    outcome.wait_status = supervisor.programStatus();
    outcome.end = timed_out         ? SupervisedEnd::kTimedOut
                  : ended_by_itself ? SupervisedEnd::kEnded
                                    : SupervisedEnd::kAbandoned;
    report(outcome);
}

}  // namespace
}  // namespace korvax::data

int main(int argc, char** argv) {
    return korvax::data::superviseMain(argc, argv);
}
