#include "common/child_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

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
// Where PATH is unset, as the shell's default.
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";
// How often the supervisor looks at the clock while it waits for the program.
constexpr long kSupervisorTickNanoseconds = 50L * 1000 * 1000;
// Room for the child list the supervisor reads from /proc at a time.
constexpr std::size_t kChildListBytes = 4096;
// Sent by the daemon to the supervisor when the work waiting for the program stops (a refusal,
// its client gone, the daemon stopping): the supervisor then kills everything left of the
// program at once, as after a time limit's grace, and ends.
constexpr int kAbandonSignal = SIGUSR1;
// The environment variable that replaces every step's default time limit (tests only).
constexpr const char* kStepTimeLimitVariable = "KORVAX_PROGRAM_TIME_LIMIT";

// The programs running, for the daemon's stop.
std::atomic<bool> g_programs_stopping{false};
std::mutex g_programs_mutex;  // guards g_programs_running
std::condition_variable g_programs_ended;
std::size_t g_programs_running = 0;

// Counts one running program from before its process is made until it is reaped.
class RunningProgram {
  public:
    RunningProgram() {
        std::lock_guard<std::mutex> lock(g_programs_mutex);
        ++g_programs_running;
    }
    ~RunningProgram() {
        std::lock_guard<std::mutex> lock(g_programs_mutex);
        --g_programs_running;
        g_programs_ended.notify_all();
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
};

// The file args[0] names, found as a shell would (a name holding "/" is taken as it is); empty
// when no executable file of that name is on PATH, or no file of a name with "/".
std::string resolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        struct stat info {};
        return stat(name.c_str(), &info) == 0 ? name : std::string();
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
volatile sig_atomic_t g_program_abandoned = 0;

void noteProgramAbandoned(int /*signal_number*/) {
    g_program_abandoned = 1;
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

// Reaps every child that has ended; records the program's status when it is among them.
void reapEnded(pid_t program, bool& program_ended, int& program_status) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == program) {
            program_ended = true;
            program_status = status;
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

// Ends the supervisor as the program ended: with its exit status, or by the same signal (its
// default action, no core file), so that the daemon reads one wait status for both.
[[noreturn]] void endAsProgramEnded(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        const int signal_number = WTERMSIG(wait_status);
        const struct rlimit no_core { 0, 0 };
        setrlimit(RLIMIT_CORE, &no_core);
        signal(signal_number, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal_number);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        kill(getpid(), signal_number);
        _exit(128 + signal_number);  // a signal that does not end a process
    }
    _exit(WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 255);
}

// Runs the program as its child and stays until nothing of it is left. Its own session makes
// the program's process group; as child subreaper it adopts every orphan of the program, so
// children that left the group or the session are still found (in /proc as its children) and
// killed. Ends as the program ended, or with kTimedOutStatus when the deadline ended it.
[[noreturn]] void superviseProgram(const char* program, char* const argv[], int stdout_fd,
                                   int stderr_fd, int time_limit_seconds) {
    setsid();
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // The daemon ignores SIGPIPE and may block its stop signals on this thread: the program
    // starts with neither.
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        signal(signal_number, SIG_DFL);
    }
    // The daemon blocked kAbandonSignal before the fork, so one sent early waits for the handler.
    struct sigaction abandon {};
    abandon.sa_handler = noteProgramAbandoned;
    sigemptyset(&abandon.sa_mask);
    sigaction(kAbandonSignal, &abandon, nullptr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigprocmask(SIG_SETMASK, &no_signals, nullptr);

    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
    }
    if (stdout_fd >= 0) {
        dup2(stdout_fd, STDOUT_FILENO);
    }
    if (stderr_fd >= 0) {
        dup2(stderr_fd, STDERR_FILENO);
    }
    if (g_program_abandoned != 0) {
        _exit(kNotExecutableStatus);  // abandoned before the program started: nothing to end
    }
    // vfork: the supervisor is a copy of the whole daemon, whose page tables a second fork would
    // copy again; the child only closes descriptors and executes (or reports why it cannot).
    const pid_t child = vfork();
    if (child == 0) {
        closefrom(kFirstPrivateDescriptor);
        execve(program, argv, environ);
        const int error = errno;
        writeText(STDERR_FILENO, argv[0]);
        writeText(STDERR_FILENO, ": cannot execute: ");
        writeText(STDERR_FILENO, strerrordesc_np(error));  // a fixed text: no locale
        writeText(STDERR_FILENO, "\n");
        _exit(error == ENOENT || error == ENOTDIR ? kNotFoundStatus : kNotExecutableStatus);
    }
    // Only the program's processes hold the output pipe from here on: its end is their end.
    if (null_fd >= 0) {
        dup2(null_fd, STDERR_FILENO);
        if (stdout_fd >= 0) {
            dup2(null_fd, STDOUT_FILENO);
        }
    }
    closefrom(kFirstPrivateDescriptor);
    if (child < 0) {
        _exit(kNotExecutableStatus);
    }
    // The group's SIGTERM at the deadline is for the program, not for its supervisor.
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
    bool program_ended = false;
    int program_status = 0;
    bool timed_out = false;
    while (!program_ended) {
        reapEnded(child, program_ended, program_status);
        if (program_ended || g_program_abandoned != 0) {
            break;  // abandoned: everything left of the program is killed below, without grace
        }
        if (deadline >= 0 && monotonicMilliseconds() >= deadline) {
            timed_out = true;
            kill(0, SIGTERM);  // the program's process group; this process ignores it
            signalChildren(children_file, SIGTERM);
            const long long grace_end =
                monotonicMilliseconds() + static_cast<long long>(kTimeLimitGraceSeconds) * 1000;
            while (!program_ended && g_program_abandoned == 0 &&
                   monotonicMilliseconds() < grace_end) {
                sleepOneTick();
                reapEnded(child, program_ended, program_status);
            }
            break;
        }
        sleepOneTick();
    }
    // Whatever of the program is left (background children, new sessions) goes now; every
    // orphan among them comes to this process, so the loop ends when nothing is left.
    for (;;) {
        if (!signalChildren(children_file, SIGKILL)) {
            // No child left (or no list to read): the program at least does not outlive this.
            reapEnded(child, program_ended, program_status);
            if (!program_ended) {
                kill(child, SIGKILL);
                while (waitpid(child, &program_status, 0) < 0 && errno == EINTR) {
                }
            }
            break;
        }
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid == child) {
            program_ended = true;
            program_status = status;
        }
        if (pid < 0 && errno == ECHILD) {
            break;
        }
    }
    if (timed_out) {
        _exit(kTimedOutStatus);
    }
    endAsProgramEnded(program_status);
}

// ---- In the daemon ----------------------------------------------------------------------------

bool runShouldStop(const ProgramRun& run) {
    return g_programs_stopping.load(std::memory_order_relaxed) || (run.stop && run.stop());
}

void keepOutput(ProgramResult& result, const char* data, std::size_t length,
                std::size_t max_output) {
    const std::size_t room = max_output - std::min(max_output, result.output.size());
    const std::size_t kept = std::min(room, length);
    result.output.append(data, kept);
    result.output_truncated = result.output_truncated || kept < length;
}

}  // namespace

ProgramResult runProgram(const ProgramRun& run) {
    ProgramResult result;
    if (run.args.empty()) {
        return result;
    }
    if (g_programs_stopping.load(std::memory_order_relaxed)) {
        result.stopped = true;
        return result;
    }
    const std::string program = resolveProgram(run.args[0]);
    if (program.empty()) {
        result.found = false;
        return result;
    }
    std::vector<char*> argv;
    argv.reserve(run.args.size() + 1);
    for (const std::string& arg : run.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    const bool capture =
        run.output == ProgramOutput::kCaptured || run.output == ProgramOutput::kStdoutCaptured;
    int pipe_fds[2] = {-1, -1};
    if (capture && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return result;
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    UniqueFd null_end(
        run.output == ProgramOutput::kCaptured ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC));
    const int stdout_fd = capture                                   ? write_end.get()
                          : run.output == ProgramOutput::kDiscarded ? null_end.get()
                                                                    : -1;
    const int stderr_fd = run.output == ProgramOutput::kCaptured ? write_end.get() : null_end.get();
    std::string buffer(run.read_chunk == 0 ? kProgramReadChunk : run.read_chunk, '\0');

    const RunningProgram counted;
    // kAbandonSignal stays blocked in the supervisor until it has its handler.
    sigset_t abandon_only;
    sigemptyset(&abandon_only);
    sigaddset(&abandon_only, kAbandonSignal);
    sigset_t mask_before;
    pthread_sigmask(SIG_BLOCK, &abandon_only, &mask_before);
    const pid_t supervisor = fork();
    if (supervisor == 0) {
        superviseProgram(program.c_str(), argv.data(), stdout_fd, stderr_fd,
                         run.time_limit_seconds);
    }
    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    write_end.reset();
    null_end.reset();
    if (supervisor < 0) {
        return result;
    }
    const auto started_at = std::chrono::steady_clock::now();
    // Reaped even when reading its output is stopped by a refusal; then the supervisor is told
    // to end the program at once, and ends once nothing of it is left.
    ReapedChild child(supervisor, read_end.release(), ChildEnding::toProcess(kAbandonSignal));
    result.started = true;
    // Readable once the supervisor has ended: waited on where there is no output to read.
    UniqueFd ended(static_cast<int>(syscall(SYS_pidfd_open, supervisor, 0)));

    const int check_ms = static_cast<int>(kProgramStopCheckInterval.count());
    for (;;) {
        pollfd entry{child.output() >= 0 ? child.output() : ended.get(), POLLIN, 0};
        const int ready = entry.fd >= 0 ? poll(&entry, 1, check_ms) : 0;
        if (entry.fd < 0) {
            // No descriptor to wait on (pidfd_open refused): look now and then.
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(supervisor), &info, WEXITED | WNOHANG | WNOWAIT) ==
                    0 &&
                info.si_pid == supervisor) {
                break;
            }
            if (runShouldStop(run)) {
                child.abandon();
                result.stopped = true;
                return result;
            }
            poll(nullptr, 0, check_ms);
            continue;
        }
        if (runShouldStop(run)) {
            child.abandon();
            result.stopped = true;
            return result;
        }
        if (ready <= 0) {
            continue;
        }
        if (entry.fd == ended.get()) {
            break;
        }
        const ssize_t got = read(child.output(), buffer.data(), buffer.size());
        if (got > 0) {
            keepOutput(result, buffer.data(), static_cast<std::size_t>(got), run.max_output);
        } else if (got == 0 || errno != EINTR) {
            child.closeOutput();
        }
    }
    const int wait_status = child.wait();
    if (wait_status < 0) {
        result.exit_status = 255;
        return result;
    }
    if (WIFSIGNALED(wait_status)) {
        result.signal = WTERMSIG(wait_status);
        result.exit_status = 128 + result.signal;
        return result;
    }
    result.exit_status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 255;
    // The supervisor ends with kTimedOutStatus after the deadline; a program that exits so by
    // itself before it is not taken for timed out.
    result.timed_out = run.time_limit_seconds > 0 && result.exit_status == kTimedOutStatus &&
                       std::chrono::steady_clock::now() - started_at >=
                           std::chrono::seconds(run.time_limit_seconds);
    return result;
}

void stopAllPrograms() {
    g_programs_stopping.store(true);
}

void allowPrograms() {
    g_programs_stopping.store(false);
}

bool waitForPrograms(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(g_programs_mutex);
    return g_programs_ended.wait_until(lock, deadline, [] { return g_programs_running == 0; });
}

int programStepTimeLimit(int default_seconds) {
    static const int kOverride = [] {
        const char* text = std::getenv(kStepTimeLimitVariable);
        if (text == nullptr) {
            return 0;
        }
        char* end = nullptr;
        const long seconds = std::strtol(text, &end, 10);
        return end != text && *end == '\0' && seconds > 0 && seconds < 86400
                   ? static_cast<int>(seconds)
                   : 0;
    }();
    return kOverride > 0 ? kOverride : default_seconds;
}

}  // namespace korvax::data
