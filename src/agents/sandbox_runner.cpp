#include "agents/sandbox_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/memory_account.h"
#include "common/reaped_child.h"
#include "common/unique_fd.h"

extern char** environ;

namespace korvax::data {

namespace {

// Descriptors from here on are the daemon's own (sockets, files) and never reach a child.
constexpr int kFirstPrivateDescriptor = 3;
// Exit statuses by which a shell reports a program it cannot find or cannot execute.
constexpr int kNotFoundStatus = 127;
constexpr int kNotExecutableStatus = 126;
constexpr const char* kDockerVersionText = "Docker version";
// Where PATH is unset, as the shell's default.
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";
// How often the supervisor looks at the clock while it waits for the command.
constexpr long kSupervisorTickNanoseconds = 50L * 1000 * 1000;
// Room for the child list the supervisor reads from /proc at a time.
constexpr std::size_t kChildListBytes = 4096;
// Sent by the daemon to the supervisor when the work reading the command's output is abandoned
// (a refusal stopped it): the supervisor then kills everything left of the command at once, as
// after a time limit's grace, and ends.
constexpr int kAbandonSignal = SIGUSR1;

int exitStatusOf(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return 255;
}

// The file args[0] names, found as a shell would (a name holding "/" is taken as it is); empty
// when no executable file of that name is on PATH.
std::string resolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : kDefaultSearchPath;
    std::size_t begin = 0;
    while (begin <= folders.size()) {
        std::size_t end = folders.find(':', begin);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string folder = end == begin ? "." : folders.substr(begin, end - begin);
        const std::string candidate = folder + "/" + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        begin = end + 1;
    }
    return {};
}

// ---- In the forked supervisor: system calls only (the daemon has other threads) -----------

// Set by the supervisor's handler of kAbandonSignal; read only in the supervisor's process.
volatile sig_atomic_t g_command_abandoned = 0;

void noteCommandAbandoned(int /*signal_number*/) {
    g_command_abandoned = 1;
}

void writeText(int fd, const char* text) {
    const std::size_t length = std::strlen(text);
    (void)!write(fd, text, length);
}

void sleepOneTick() {
    struct timespec tick {
        0, kSupervisorTickNanoseconds
    };
    nanosleep(&tick, nullptr);
}

long long monotonicMilliseconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / (1000 * 1000);
}

// Reaps every child that has ended; records the command's status when it is among them.
void reapEnded(pid_t command, bool& command_ended, int& command_status) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == command) {
            command_ended = true;
            command_status = status;
        }
    }
}

// Sends `signal_number` to every child of this process as /proc lists them; false when there is
// none (or the list cannot be read).
bool signalChildren(const char* children_file, int signal_number) {
    const int fd = open(children_file, O_RDONLY | O_CLOEXEC);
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

// Runs the command as its child and stays until nothing of it is left. Its own session makes
// the command's process group; as child subreaper it adopts every orphan of the command, so
// children that left the group or the session are still found (in /proc as its children) and
// killed. Exits with the command's status, or kTimedOutStatus when the deadline ended it.
[[noreturn]] void superviseCommand(const char* program, char* const argv[], int output_fd,
                                   int time_limit_seconds) {
    setsid();
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // The daemon ignores SIGPIPE and may block its stop signals on this thread: the command
    // starts with neither.
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        signal(signal_number, SIG_DFL);
    }
    // The daemon blocked kAbandonSignal before the fork, so one sent early waits for the handler.
    struct sigaction abandon {};
    abandon.sa_handler = noteCommandAbandoned;
    sigemptyset(&abandon.sa_mask);
    sigaction(kAbandonSignal, &abandon, nullptr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigprocmask(SIG_SETMASK, &no_signals, nullptr);

    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (output_fd >= 0) {
        dup2(output_fd, STDOUT_FILENO);
        dup2(output_fd, STDERR_FILENO);
    } else if (null_fd >= 0) {
        dup2(null_fd, STDERR_FILENO);
    }
    if (g_command_abandoned != 0) {
        _exit(kNotExecutableStatus);  // abandoned before the command started: nothing to end
    }
    const pid_t command = fork();
    if (command == 0) {
        closefrom(kFirstPrivateDescriptor);
        execve(program, argv, environ);
        const int error = errno;
        writeText(STDERR_FILENO, argv[0]);
        writeText(STDERR_FILENO, ": cannot execute: ");
        writeText(STDERR_FILENO, strerrordesc_np(error));  // a fixed text: no locale
        writeText(STDERR_FILENO, "\n");
        _exit(error == ENOENT || error == ENOTDIR ? kNotFoundStatus : kNotExecutableStatus);
    }
    // Only the command's processes hold the output pipe from here on: its end is their end.
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDERR_FILENO);
        if (output_fd >= 0) {
            dup2(null_fd, STDOUT_FILENO);
        }
    }
    closefrom(kFirstPrivateDescriptor);
    if (command < 0) {
        _exit(kNotExecutableStatus);
    }
    // The group's SIGTERM at the deadline is for the command, not for its supervisor.
    signal(SIGTERM, SIG_IGN);

    char children_file[64];
    {
        // "/proc/<pid>/task/<pid>/children", written without the formatting functions.
        char digits[16];
        int count = 0;
        for (long pid = getpid(); pid > 0 && count < 15; pid /= 10) {
            digits[count++] = static_cast<char>('0' + pid % 10);
        }
        char* out = children_file;
        auto put = [&out](const char* text) {
            while (*text != '\0') {
                *out++ = *text++;
            }
        };
        char number[16];
        for (int i = 0; i < count; ++i) {
            number[i] = digits[count - 1 - i];
        }
        number[count] = '\0';
        put("/proc/");
        put(number);
        put("/task/");
        put(number);
        put("/children");
        *out = '\0';
    }

    const long long start = monotonicMilliseconds();
    const long long deadline =
        time_limit_seconds > 0 ? start + static_cast<long long>(time_limit_seconds) * 1000 : -1;
    bool command_ended = false;
    int command_status = 0;
    bool timed_out = false;
    while (!command_ended) {
        reapEnded(command, command_ended, command_status);
        if (command_ended || g_command_abandoned != 0) {
            break;  // abandoned: everything left of the command is killed below, without grace
        }
        if (deadline >= 0 && monotonicMilliseconds() >= deadline) {
            timed_out = true;
            kill(0, SIGTERM);  // the command's process group; this process ignores it
            signalChildren(children_file, SIGTERM);
            const long long grace_end =
                monotonicMilliseconds() + static_cast<long long>(kTimeLimitGraceSeconds) * 1000;
            while (!command_ended && g_command_abandoned == 0 &&
                   monotonicMilliseconds() < grace_end) {
                sleepOneTick();
                reapEnded(command, command_ended, command_status);
            }
            break;
        }
        sleepOneTick();
    }
    // Whatever of the command is left (background children, new sessions) goes now; every
    // orphan among them comes to this process, so the loop ends when nothing is left.
    for (;;) {
        if (!signalChildren(children_file, SIGKILL)) {
            // No child left (or no list to read): the command at least does not outlive this.
            reapEnded(command, command_ended, command_status);
            if (!command_ended) {
                kill(command, SIGKILL);
                while (waitpid(command, &command_status, 0) < 0 && errno == EINTR) {
                }
            }
            break;
        }
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid == command) {
            command_ended = true;
            command_status = status;
        }
        if (pid < 0 && errno == ECHILD) {
            break;
        }
    }
    _exit(timed_out ? kTimedOutStatus : exitStatusOf(command_status));
}

// runSandboxCommand, for a command that may change something outside the daemon (`acts`: a
// container created, started or removed, a command run in one or on the host), or one that only
// asks (docker's version).
SandboxCommandResult runCommand(const std::vector<std::string>& args, bool capture_output,
                                std::size_t read_chunk, int time_limit_seconds, bool acts) {
    SandboxCommandResult result;
    if (args.empty()) {
        return result;
    }
    const std::string program = resolveProgram(args[0]);
    if (program.empty()) {
        result.started = true;
        result.exit_status = kNotFoundStatus;
        if (capture_output) {
            result.output = args[0] + ": command not found\n";
        }
        return result;
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    if (capture_output && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return result;
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);

    // Once started, the command may have acted: its request must not run a second time.
    if (acts) {
        noteActedOutside();
    }
    // kAbandonSignal stays blocked in the supervisor until it has its handler.
    sigset_t abandon_only;
    sigemptyset(&abandon_only);
    sigaddset(&abandon_only, kAbandonSignal);
    sigset_t mask_before;
    pthread_sigmask(SIG_BLOCK, &abandon_only, &mask_before);
    const pid_t supervisor = fork();
    if (supervisor == 0) {
        superviseCommand(program.c_str(), argv.data(), write_end.get(), time_limit_seconds);
    }
    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    write_end.reset();
    if (supervisor < 0) {
        return result;
    }
    // Reaped even when reading its output is stopped by a refusal; then the supervisor is told
    // to end the command at once, and ends once nothing of it is left.
    ReapedChild child(supervisor, read_end.release(), ChildEnding::toProcess(kAbandonSignal));
    result.started = true;

    if (capture_output) {
        std::string buffer(read_chunk == 0 ? kDockerReadChunk : read_chunk, '\0');
        for (;;) {
            const ssize_t got = read(child.output(), buffer.data(), buffer.size());
            if (got > 0) {
                const std::size_t room = kMaxSandboxOutputBytes - result.output.size();
                const std::size_t kept = std::min(room, static_cast<std::size_t>(got));
                result.output.append(buffer.data(), kept);
                result.output_truncated =
                    result.output_truncated || kept < static_cast<std::size_t>(got);
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
    }
    const int wait_status = child.wait();
    if (wait_status < 0) {
        result.exit_status = 255;
        return result;
    }
    result.exit_status = exitStatusOf(wait_status);
    return result;
}

}  // namespace

SandboxCommandResult runSandboxCommand(const std::vector<std::string>& args, bool capture_output,
                                       std::size_t read_chunk, int time_limit_seconds) {
    return runCommand(args, capture_output, read_chunk, time_limit_seconds, /*acts=*/true);
}

bool probeDocker() {
    const SandboxCommandResult probe =
        runCommand({"docker", "--version"}, true, kDockerReadChunk, 0, /*acts=*/false);
    return probe.started && probe.output.find(kDockerVersionText) != std::string::npos;
}

std::vector<std::string> dockerPullArgs(const std::string& image) {
    return {"docker", "pull", image};
}

std::vector<std::string> dockerCreateArgs(const ContainerSpec& spec) {
    std::vector<std::string> args = {"docker",
                                     "create",
                                     "--name",
                                     spec.name,
                                     "--cpus=" + spec.cpu_limit,
                                     "--memory=" + spec.memory_limit,
                                     "--network=none"};
    for (const std::string& volume : spec.volumes) {
        args.push_back("-v");
        args.push_back(volume);
    }
    for (const auto& [key, value] : spec.env) {
        args.push_back("-e");
        args.push_back(key + "=" + value);
    }
    args.push_back(spec.image);
    args.push_back("sleep");
    args.push_back(std::to_string(spec.timeout_seconds));
    return args;
}

std::vector<std::string> dockerContainerArgs(const std::string& verb,
                                             const std::string& container_id) {
    return {"docker", verb, container_id};
}

std::vector<std::string> containerExecArgs(const std::string& workdir, const std::string& user,
                                           const std::string& container_id,
                                           const std::string& command) {
    std::vector<std::string> args = {"docker", "exec"};
    if (!workdir.empty()) {
        args.push_back("-w");
        args.push_back(workdir);
    }
    if (!user.empty()) {
        args.push_back("-u");
        args.push_back(user);
    }
    args.push_back(container_id);
    args.push_back("sh");
    args.push_back("-c");
    args.push_back(command);
    return args;
}

std::vector<std::string> hostExecArgs(const std::string& workdir, const std::string& command) {
    // The directory stays a positional parameter: the shell never reads it as script text.
    const std::string script =
        "if [ -n \"$1\" ]; then cd -- \"$1\"; else cd; fi 2>/dev/null || exit\n" + command;
    return {"sh", "-c", script, "sh", workdir};
}

std::string trimTrailingLineBreaks(const std::string& output) {
    std::size_t end = output.size();
    while (end > 0 && (output[end - 1] == '\n' || output[end - 1] == '\r')) {
        --end;
    }
    return output.substr(0, end);
}

}  // namespace korvax::data
