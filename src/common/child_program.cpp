#include "common/child_program.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/memory_throw_suspended.h"
#include "common/program_supervisor.h"
#include "common/reaped_child.h"
#include "common/unique_fd.h"

extern char** environ;

namespace korvax::data {

namespace {

// The first descriptor the supervisor is not given: the daemon's own from here on (sockets,
// files) never reach it. The ends of a run's pipes are moved to this or above before the
// supervisor starts, so that none lies where another is put.
constexpr int kFirstPrivateDescriptor = kSupervisorFileDescriptor + 1;
// Where PATH is unset, as the shell's default.
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";
// The environment variable that replaces every step's default time limit (tests only).
constexpr const char* kStepTimeLimitVariable = "KORVAX_PROGRAM_TIME_LIMIT";

// Where runs that could not start are logged (setProgramLog); none before it is set.
std::atomic<ProgramLog> g_program_log{nullptr};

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

int abovePassedDescriptors(int fd);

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

// Whether a file or folder of `info` can be changed by no one but root and this process's user.
bool changeableOnlyByOwners(const struct stat& info) {
    return (info.st_uid == 0 || info.st_uid == geteuid()) &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The supervisor's file, opened for one run: beside the running executable (as /proc/self/exe
// names it now), a regular file, executable, that neither it nor its folder can be changed by
// anyone but root and this process's user. The descriptor is moved above the passed ones and is
// what the run starts, so the file checked is the file run, whatever is renamed meanwhile. An
// invalid descriptor when there is none to run: `*problem` says what is wrong with it (empty
// when the process lacked a resource to look, `*error` then says which).
UniqueFd openSupervisor(std::string* problem, int* error) {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        *error = length < 0 ? errno : ENOENT;
        *problem = std::string("the daemon's own executable cannot be found (") +
                   strerrordesc_np(*error) + ")";
        return UniqueFd();
    }
    self[length] = '\0';
    const char* slash = std::strrchr(self, '/');
    const std::string folder(self, slash != nullptr && slash != self ? slash - self : 1);
    const std::string file = folder + (folder == "/" ? "" : "/") + kSupervisorFileName;
    const UniqueFd folder_fd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!folder_fd.valid() || fstat(folder_fd.get(), &info) != 0) {
        *error = errno;
        if (*error != EMFILE && *error != ENFILE && *error != ENOMEM) {
            *problem =
                "the folder " + folder + " cannot be opened (" + strerrordesc_np(*error) + ")";
        }
        return UniqueFd();
    }
    *error = EACCES;
    if (!changeableOnlyByOwners(info)) {
        *problem = "the folder " + folder + " of the supervisor " + file +
                   " can be written by others than root and the daemon's user";
        return UniqueFd();
    }
    UniqueFd supervisor(
        openat(folder_fd.get(), kSupervisorFileName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!supervisor.valid() || fstat(supervisor.get(), &info) != 0) {
        *error = errno;
        if (*error == ENOENT) {
            *problem = "the supervisor " + file + " is missing";
        } else if (*error != EMFILE && *error != ENFILE && *error != ENOMEM) {
            *problem =
                "the supervisor " + file + " cannot be opened (" + strerrordesc_np(*error) + ")";
        }
        return UniqueFd();
    }
    if (!S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) {
        *problem = "the supervisor " + file + " is no executable file";
        return UniqueFd();
    }
    if (!changeableOnlyByOwners(info)) {
        *problem =
            "the supervisor " + file + " can be written by others than root and the daemon's user";
        return UniqueFd();
    }
    const int moved = abovePassedDescriptors(supervisor.release());
    *error = moved < 0 ? errno : 0;
    return UniqueFd(moved);
}

// Moves `fd` to kFirstPrivateDescriptor or above (close-on-exec), where the descriptors the
// supervisor is given never lie; -1 when that fails.
int abovePassedDescriptors(int fd) {
    if (fd < 0 || fd >= kFirstPrivateDescriptor) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstPrivateDescriptor);
    close(fd);
    return moved;
}

// A pipe whose ends are both close-on-exec and above the passed descriptors.
bool privatePipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    read_end = UniqueFd(abovePassedDescriptors(fds[0]));
    write_end = UniqueFd(abovePassedDescriptors(fds[1]));
    return read_end.valid() && write_end.valid();
}

// The descriptors a supervisor is started with.
struct SupervisorStreams {
    int supervisor_fd;  // its own file, checked (openSupervisor)
    int output_fd;      // the program's standard output (and error, when captured together)
    int error_fd;       // the program's standard error when separated, else -1
    int report_fd;
    int control_fd;
};

// Starts the supervisor of `run` (posix_spawn: the daemon's address space is never copied) from
// its checked file, through that file's descriptor, with the program's streams, the report's
// write end and the control's read end in place; its pid, or -1 with errno set.
pid_t spawnSupervisor(const ProgramRun& run, const std::string& program,
                      const SupervisorStreams& streams) {
    const std::string limit = std::to_string(std::max(run.time_limit_seconds, 0));
    // What is started: the descriptor as the new process sees it, which the file actions put there.
    const std::string started = "/proc/self/fd/" + std::to_string(kSupervisorFileDescriptor);
    std::vector<char*> argv;
    argv.reserve(run.args.size() + 4);
    argv.push_back(const_cast<char*>(kSupervisorFileName));
    argv.push_back(const_cast<char*>(limit.c_str()));
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : run.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        errno = ENOMEM;
        return -1;
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        errno = ENOMEM;
        return -1;
    }
    // Each step's error; the first one stops the others.
    int failed = 0;
    const auto step = [&failed](int error) { failed = failed != 0 ? failed : error; };
    step(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    if (run.output == ProgramOutput::kCaptured || run.output == ProgramOutput::kSeparated ||
        run.output == ProgramOutput::kStdoutCaptured) {
        step(posix_spawn_file_actions_adddup2(&actions, streams.output_fd, STDOUT_FILENO));
    } else if (run.output == ProgramOutput::kDiscarded) {
        step(posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
    }
    if (run.output == ProgramOutput::kCaptured) {
        step(posix_spawn_file_actions_adddup2(&actions, streams.output_fd, STDERR_FILENO));
    } else if (run.output == ProgramOutput::kSeparated) {
        step(posix_spawn_file_actions_adddup2(&actions, streams.error_fd, STDERR_FILENO));
    } else {
        step(posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    }
    step(posix_spawn_file_actions_adddup2(&actions, streams.report_fd, kReportDescriptor));
    step(posix_spawn_file_actions_adddup2(&actions, streams.control_fd, kControlDescriptor));
    step(posix_spawn_file_actions_adddup2(&actions, streams.supervisor_fd,
                                          kSupervisorFileDescriptor));
    step(posix_spawn_file_actions_addclosefrom_np(&actions, kFirstPrivateDescriptor));
    // The daemon ignores SIGPIPE and may block its stop signals on this thread: the supervisor
    // starts with neither.
    sigset_t all_signals;
    sigset_t no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    step(posix_spawnattr_setsigdefault(&attributes, &all_signals));
    step(posix_spawnattr_setsigmask(&attributes, &no_signals));
    step(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    pid_t pid = -1;
    if (failed == 0) {
        failed = posix_spawn(&pid, started.c_str(), &actions, &attributes, argv.data(), environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    return pid;
}

// The result of a run its supervisor reported on.
void takeReport(const SupervisorReport& report, ProgramResult& result) {
    result.started = report.program_started != 0;
    switch (report.end) {
        case SupervisedEnd::kEnded:
            if (WIFSIGNALED(report.wait_status)) {
                result.signal = WTERMSIG(report.wait_status);
                result.exit_status = 128 + result.signal;
            } else {
                result.exit_status =
                    WIFEXITED(report.wait_status) ? WEXITSTATUS(report.wait_status) : 255;
            }
            break;
        case SupervisedEnd::kTimedOut:
            result.timed_out = true;
            result.exit_status = kTimedOutStatus;
            break;
        case SupervisedEnd::kAbandoned:
            result.stopped = true;
            break;
        case SupervisedEnd::kNotMade:
        default:
            result.start_error = report.error != 0 ? report.error : EAGAIN;
            break;
    }
}

// Logs why `result` (of a run of `program`) could not be started.
void logStartFailure(const std::string& program, const ProgramResult& result) {
    const ProgramLog log = g_program_log.load(std::memory_order_relaxed);
    if (log == nullptr) {
        return;
    }
    const MemoryThrowSuspended logging;  // the line goes out whatever the request's account holds
    std::string line = "[Programs] " + program + " " + programEndText(result, 0);
    if (!result.start_problem.empty()) {
        line +=
            ": no program runs until the supervisor is there, owned by root or the daemon's "
            "user and writable by no one else, in a folder writable by no one else";
    }
    log(line);
}

// The read end of a pipe, read as the program writes: its bytes into `text`, up to `max` kept.
// False once it has ended (closed here).
bool readInto(UniqueFd& pipe, std::string& buffer, std::string& text, bool& truncated,
              std::size_t max) {
    const ssize_t got = read(pipe.get(), buffer.data(), buffer.size());
    if (got > 0) {
        const std::size_t room = max - std::min(max, text.size());
        const std::size_t kept = std::min(room, static_cast<std::size_t>(got));
        text.append(buffer.data(), kept);
        truncated = truncated || kept < static_cast<std::size_t>(got);
        return true;
    }
    if (got < 0 && errno == EINTR) {
        return true;
    }
    pipe.reset();
    return false;
}

}  // namespace

bool programStartMayBeRetried(const ProgramResult& result) {
    if (result.started || result.stopped || !result.found || !result.start_problem.empty()) {
        return false;
    }
    const int error = result.start_error != 0 ? result.start_error : EAGAIN;
    return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE;
}

void setProgramLog(ProgramLog log) {
    g_program_log.store(log, std::memory_order_relaxed);
}

ProgramResult runProgram(const ProgramRun& run) {
    ProgramResult result;
    if (run.args.empty()) {
        result.start_error = EINVAL;
        return result;
    }
    // A run whose work is already to stop starts nothing.
    if (runShouldStop(run)) {
        result.stopped = true;
        return result;
    }
    // Looked up anew for every run: a supervisor put back (or mended) serves the next run.
    const UniqueFd supervisor = openSupervisor(&result.start_problem, &result.start_error);
    if (!supervisor.valid()) {
        logStartFailure(run.args[0], result);
        return result;
    }
    const std::string program = resolveProgram(run.args[0]);
    if (program.empty()) {
        result.found = false;
        return result;
    }

    const bool capture = run.output == ProgramOutput::kCaptured ||
                         run.output == ProgramOutput::kSeparated ||
                         run.output == ProgramOutput::kStdoutCaptured;
    const bool separate = run.output == ProgramOutput::kSeparated;
    UniqueFd output_read;
    UniqueFd output_write;
    UniqueFd error_read;
    UniqueFd error_write;
    UniqueFd report_read;
    UniqueFd report_write;
    UniqueFd control_read;
    UniqueFd control_write;
    if ((capture && !privatePipe(output_read, output_write)) ||
        (separate && !privatePipe(error_read, error_write)) ||
        !privatePipe(report_read, report_write) || !privatePipe(control_read, control_write)) {
        result.start_error = errno != 0 ? errno : EMFILE;
        logStartFailure(run.args[0], result);
        return result;
    }
    std::string buffer(run.read_chunk == 0 ? kProgramReadChunk : run.read_chunk, '\0');

    const RunningProgram counted;
    const pid_t supervisor_pid =
        spawnSupervisor(run, program,
                        {supervisor.get(), output_write.get(), error_write.get(),
                         report_write.get(), control_read.get()});
    const int spawn_error = errno;
    output_write.reset();
    error_write.reset();
    report_write.reset();
    control_read.reset();
    if (supervisor_pid < 0) {
        result.start_error = spawn_error != 0 ? spawn_error : EAGAIN;
        logStartFailure(run.args[0], result);
        return result;
    }
    // Reaped even when reading the output is stopped by a refusal. `control` is declared after
    // it, so that it closes first as the work unwinds: its end tells the supervisor to kill
    // everything of the program at once, and the supervisor then ends to be reaped.
    ReapedChild child(supervisor_pid, output_read.release());
    UniqueFd control(control_write.release());

    SupervisorReport report;
    bool reported = false;
    bool error_truncated = false;
    const int check_ms = static_cast<int>(kProgramStopCheckInterval.count());
    while (report_read.valid() || child.output() >= 0 || error_read.valid()) {
        if (control.valid() && runShouldStop(run)) {
            control.reset();  // the supervisor kills everything of the program at once
        }
        if (!control.valid() && !report_read.valid()) {
            // Stopped, and the supervisor has gone: nothing of the program is left but a
            // process that escaped it and still holds the output, which is not waited for.
            child.closeOutput();
            error_read.reset();
            break;
        }
        pollfd entries[3];
        nfds_t count = 0;
        if (child.output() >= 0) {
            entries[count++] = {child.output(), POLLIN, 0};
        }
        if (error_read.valid()) {
            entries[count++] = {error_read.get(), POLLIN, 0};
        }
        if (report_read.valid()) {
            entries[count++] = {report_read.get(), POLLIN, 0};
        }
        if (poll(entries, count, check_ms) <= 0) {
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (entries[i].revents == 0) {
                continue;
            }
            if (entries[i].fd == report_read.get()) {
                // One write of the supervisor's, made last: all of it or nothing (it died).
                ssize_t got;
                do {
                    got = read(report_read.get(), &report, sizeof(report));
                } while (got < 0 && errno == EINTR);
                reported = got == static_cast<ssize_t>(sizeof(report));
                report_read.reset();
                continue;
            }
            if (entries[i].fd == error_read.get()) {
                readInto(error_read, buffer, result.error_output, error_truncated, run.max_output);
                continue;
            }
            const ssize_t got = read(child.output(), buffer.data(), buffer.size());
            if (got > 0) {
                keepOutput(result, buffer.data(), static_cast<std::size_t>(got), run.max_output);
            } else if (got == 0 || errno != EINTR) {
                child.closeOutput();
            }
        }
    }
    const int wait_status = child.wait();
    if (reported) {
        takeReport(report, result);
        if (!result.started && !result.stopped) {
            logStartFailure(run.args[0], result);
        }
        return result;
    }
    // The supervisor ended without its report (killed from outside): the program's end is not
    // known, only that nothing of it was left to the daemon.
    result.started = true;
    result.stopped = !control.valid();
    if (wait_status >= 0 && WIFSIGNALED(wait_status)) {
        result.signal = WTERMSIG(wait_status);
        result.exit_status = 128 + result.signal;
    } else {
        result.exit_status = 255;
    }
    return result;
}

std::string programEndText(const ProgramResult& result, int time_limit_seconds) {
    if (result.timed_out) {
        return "did not end within " + std::to_string(time_limit_seconds) + " s";
    }
    if (result.stopped) {
        return "was stopped";
    }
    if (!result.found) {
        return "was not found";
    }
    if (!result.started && !result.start_problem.empty()) {
        return "could not be started (" + result.start_problem + ")";
    }
    if (!result.started) {
        const char* reason = strerrordesc_np(result.start_error != 0 ? result.start_error : EAGAIN);
        return std::string("could not be started (") + (reason != nullptr ? reason : "unknown") +
               ")";
    }
    if (result.signal != 0) {
        const char* name = sigabbrev_np(result.signal);
        return "was ended by signal " + std::to_string(result.signal) +
               (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
    }
    return "exited with status " + std::to_string(result.exit_status);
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
