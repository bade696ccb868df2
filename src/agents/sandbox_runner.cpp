#include "agents/sandbox_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace korvax::data {

namespace {

// Descriptors from here on are the daemon's own (sockets, files) and never reach a child.
constexpr int kFirstPrivateDescriptor = 3;
// Exit statuses by which a shell reports a program it cannot find or cannot execute.
constexpr int kNotFoundStatus = 127;
constexpr int kNotExecutableStatus = 126;
constexpr const char* kDockerVersionText = "Docker version";

// Owns a descriptor and closes it once.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
    }

  private:
    int fd_;
};

int exitStatusOf(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return 255;
}

}  // namespace

SandboxCommandResult runSandboxCommand(const std::vector<std::string>& args, bool capture_output,
                                       std::size_t read_chunk) {
    SandboxCommandResult result;
    if (args.empty()) {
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
    Descriptor read_end(pipe_fds[0]);
    Descriptor write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (capture_output) {
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, kFirstPrivateDescriptor);
    // The daemon ignores SIGPIPE and may block its stop signals on this thread: the child starts
    // with neither, so `timeout` can stop what it runs and pipes behave as usual.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigaddset(&defaults, signal_number);
    }
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int spawn_error =
        posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    write_end.reset();

    if (spawn_error != 0) {
        if (spawn_error == ENOENT || spawn_error == ENOTDIR) {
            result.started = true;
            result.exit_status = kNotFoundStatus;
            result.output = args[0] + ": command not found\n";
        } else if (spawn_error == EACCES || spawn_error == ENOEXEC || spawn_error == EPERM) {
            result.started = true;
            result.exit_status = kNotExecutableStatus;
            result.output = args[0] + ": cannot execute: " + std::strerror(spawn_error) + "\n";
        }
        if (!capture_output) {
            result.output.clear();
        }
        return result;
    }
    result.started = true;

    if (capture_output) {
        std::string buffer(read_chunk == 0 ? kDockerReadChunk : read_chunk, '\0');
        for (;;) {
            const ssize_t got = read(read_end.get(), buffer.data(), buffer.size());
            if (got > 0) {
                result.output.append(buffer.data(), static_cast<std::size_t>(got));
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
    }
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            result.exit_status = 255;
            return result;
        }
    }
    result.exit_status = exitStatusOf(wait_status);
    return result;
}

bool probeDocker() {
    const SandboxCommandResult probe = runSandboxCommand({"docker", "--version"}, true);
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

std::vector<std::string> containerExecArgs(int time_limit, const std::string& workdir,
                                           const std::string& user, const std::string& container_id,
                                           const std::string& command) {
    std::vector<std::string> args = {"timeout", std::to_string(time_limit), "docker", "exec"};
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

std::vector<std::string> hostExecArgs(int time_limit, const std::string& workdir,
                                      const std::string& command) {
    // The directory stays a positional parameter: the shell never reads it as script text.
    const std::string script =
        "if [ -n \"$1\" ]; then cd -- \"$1\"; else cd; fi 2>/dev/null || exit\n" + command;
    return {"timeout", std::to_string(time_limit), "sh", "-c", script, "sh", workdir};
}

std::string trimTrailingLineBreaks(const std::string& output) {
    std::size_t end = output.size();
    while (end > 0 && (output[end - 1] == '\n' || output[end - 1] == '\r')) {
        --end;
    }
    return output.substr(0, end);
}

}  // namespace korvax::data
