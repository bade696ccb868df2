/*
 * Forks and execs a command in its own process group, with its standard output on a pipe. start
 * records the pid and the read end; readLine and readAll drain that pipe through buffered_, so
 * bytes read past one line serve the next call. stop and wait both end in reap, which collects the
 * status and resets the object.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace korvax::test {

namespace {

constexpr std::size_t kReadChunk = 4096;

}  // namespace

void endWithParent(pid_t parent) {
    // The order matters: a parent that ended before prctl sends no signal, but getppid then no
    // longer returns its pid.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::start(const std::vector<std::string>& argv, std::string* error) {
    if (argv.empty()) {
        *error = "empty command";
        return false;
    }
    int fds[2];
    // Both ends close on exec; the copy dup2 makes on standard output does not inherit that flag
    // and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        endWithParent(parent);
        dup2(fds[1], STDOUT_FILENO);
        // Its own process group, so stop() reaches whatever the child starts in turn.
        setpgid(0, 0);
        execvp(args[0], args.data());
        // A failed exec shows up as exit code 127 from wait, not as false from start.
        _exit(127);
    }
    // Set on both sides of the fork, so the group exists whichever process runs first.
    setpgid(pid, pid);
    // While the parent held a write end, reads would never see the end of output.
    close(fds[1]);
    pid_ = pid;
    stdout_fd_ = fds[0];
    buffered_.clear();
    return true;
}

bool ChildProcess::readLine(std::string* line) {
    return readLine(line, std::chrono::milliseconds::max());
}

bool ChildProcess::readLine(std::string* line, std::chrono::milliseconds timeout) {
    // Kept apart because adding milliseconds::max() to the current time would overflow.
    const bool forever = timeout == std::chrono::milliseconds::max();
    const auto deadline = forever ? std::chrono::steady_clock::time_point::max()
                                  : std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            *line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return true;
        }
        if (stdout_fd_ < 0) {
            // An unfinished last line stays in buffered_, where readAll still returns it.
            return false;
        }
        // Recomputed on each pass, so interruptions and partial lines do not extend the timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!forever && left.count() <= 0) {
            return false;
        }
        pollfd pfd{stdout_fd_, POLLIN, 0};
        const int wait_ms =
            forever ? -1 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
        const int ready = poll(&pfd, 1, wait_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char chunk[kReadChunk];
        const ssize_t n = read(stdout_fd_, chunk, sizeof(chunk));
        if (n <= 0) {
            close(stdout_fd_);
            stdout_fd_ = -1;
            continue;
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string ChildProcess::readAll() {
    std::string out = std::move(buffered_);
    buffered_.clear();
    while (stdout_fd_ >= 0) {
        char chunk[kReadChunk];
        const ssize_t n = read(stdout_fd_, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close(stdout_fd_);
            stdout_fd_ = -1;
            break;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

int ChildProcess::stop() {
    if (pid_ <= 0) {
        return -1;
    }
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    return reap();
}

int ChildProcess::wait() {
    if (pid_ <= 0) {
        return -1;
    }
    const int status = reap();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ChildProcess::reap() {
    int status = -1;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes later stop and wait calls return -1 instead of acting on a pid the system may have
    // reused.
    pid_ = -1;
    if (stdout_fd_ >= 0) {
        close(stdout_fd_);
        stdout_fd_ = -1;
    }
    return status;
}

int runCommand(const std::vector<std::string>& argv, std::string* output) {
    ChildProcess child;
    std::string error;
    if (!child.start(argv, &error)) {
        *output = error;
        return -1;
    }
    *output = child.readAll();
    // Waiting comes after reading: a child blocked on a full pipe would never end.
    return child.wait();
}

}  // namespace korvax::test
