#include "git/forges/git_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>

#include "common/memory_account.h"
#include "common/peer_secrets.h"
#include "common/reaped_child.h"
#include "common/shared_state_change.h"
#include "common/unique_fd.h"
#include "common/url_credentials.h"

extern char** environ;

namespace korvax::git {

namespace {

// Descriptors from here on are the daemon's own (sockets, files) and never reach git.
constexpr int kFirstPrivateDescriptor = 3;
constexpr std::size_t kReadChunk = 4096;
// The environment variables through which the askpass helper hands credentials to git.
constexpr const char* kAskpassUserVariable = "KQ_GIT_ASKPASS_USERNAME";
constexpr const char* kAskpassPasswordVariable = "KQ_GIT_ASKPASS_PASSWORD";
// git asks "Username for '...': " first, then "Password for '...': ".
constexpr const char* kAskpassScript =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  Username*) printf '%s\\n' \"$KQ_GIT_ASKPASS_USERNAME\" ;;\n"
    "  *) printf '%s\\n' \"$KQ_GIT_ASKPASS_PASSWORD\" ;;\n"
    "esac\n";
// Variables of the daemon's environment that would steer git away from what the runner sets up.
constexpr const char* kReplacedVariables[] = {"GIT_ASKPASS=",
                                              "SSH_ASKPASS=",
                                              "GIT_TERMINAL_PROMPT=",
                                              "GIT_ALLOW_PROTOCOL=",
                                              "GIT_DIR=",
                                              "GIT_WORK_TREE=",
                                              "GIT_INDEX_FILE=",
                                              "KQ_GIT_ASKPASS_USERNAME=",
                                              "KQ_GIT_ASKPASS_PASSWORD="};

// The helper program lives in a private folder of its own for the life of the process.
class AskpassHelper {
  public:
    ~AskpassHelper() {
        if (!path_.empty()) {
            unlink(path_.c_str());
            rmdir(folder_.c_str());
        }
    }
    // The helper's path, created on first use; empty when it cannot be created.
    std::string path() {
        // A folder made is a folder kept in path_, whatever the request's memory.
        const korvax::data::SharedStateLock lock(mutex_);
        if (path_.empty()) {
            create();
        }
        return path_;
    }

  private:
    void create() {
        const char* base = std::getenv("TMPDIR");
        std::string folder_template =
            std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/kq-askpass-XXXXXX";
        if (mkdtemp(folder_template.data()) == nullptr) {
            return;
        }
        const std::string file = folder_template + "/askpass";
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
        if (fd < 0) {
            rmdir(folder_template.c_str());
            return;
        }
        const std::size_t length = std::strlen(kAskpassScript);
        const bool written = write(fd, kAskpassScript, length) == static_cast<ssize_t>(length);
        close(fd);
        if (!written) {
            unlink(file.c_str());
            rmdir(folder_template.c_str());
            return;
        }
        folder_ = folder_template;
        path_ = file;
    }

    std::mutex mutex_;  // guards folder_ and path_
    std::string folder_;
    std::string path_;
};

AskpassHelper& askpassHelper() {
    static AskpassHelper helper;
    return helper;
}

bool isReplacedVariable(const char* entry) {
    for (const char* prefix : kReplacedVariables) {
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> childEnvironment(const GitRunOptions& options,
                                          const std::string& askpass) {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!isReplacedVariable(*entry)) {
            env.emplace_back(*entry);
        }
    }
    env.emplace_back("GIT_TERMINAL_PROMPT=0");
    env.emplace_back("GIT_ALLOW_PROTOCOL=" + options.allowed_protocols);
    if (!askpass.empty()) {
        env.emplace_back("GIT_ASKPASS=" + askpass);
        env.emplace_back(std::string(kAskpassUserVariable) + "=" + options.username);
        env.emplace_back(std::string(kAskpassPasswordVariable) + "=" + options.password);
    }
    return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

bool gitCommandOnlyReads(const std::vector<std::string>& args) {
    // Subcommands that read whatever their options say.
    static constexpr std::string_view kReadingCommands[] = {
        "blame",     "cat-file", "describe", "diff",      "for-each-ref", "log",      "ls-files",
        "ls-remote", "ls-tree",  "rev-list", "rev-parse", "show",         "show-ref", "status"};
    // Options of "branch" that make, move, copy or delete a branch or change its settings.
    static constexpr std::string_view kBranchChanges[] = {
        "--delete",          "--move",  "--copy",           "--force",
        "--set-upstream-to", "--track", "--unset-upstream", "--edit-description",
        "--create-reflog"};
    if (args.empty()) {
        return false;
    }
    const std::string_view command = args[0];
    if (std::find(std::begin(kReadingCommands), std::end(kReadingCommands), command) !=
        std::end(kReadingCommands)) {
        return true;
    }
    const auto rest = [&args] { return std::next(args.begin()); };
    if (command == "hash-object") {
        // Only hashes, unless told to write the object into the repository.
        return std::none_of(rest(), args.end(), [](const std::string& arg) {
            return arg == "-w" || arg == "--stdin-paths";
        });
    }
    if (command == "branch") {
        // A listing: asked for as one, and no option that changes a branch (short ones may be
        // bundled, "-dr").
        const bool listing = std::any_of(rest(), args.end(), [](const std::string& arg) {
            return arg == "-a" || arg == "--all" || arg == "-r" || arg == "--remotes" ||
                   arg == "-l" || arg == "--list";
        });
        const bool changing = std::any_of(rest(), args.end(), [](const std::string& arg) {
            const std::string_view option = std::string_view(arg).substr(0, arg.find('='));
            if (option.size() > 1 && option[0] == '-' && option[1] != '-') {
                return option.find_first_of("dDmMcCfut") != std::string_view::npos;
            }
            return std::find(std::begin(kBranchChanges), std::end(kBranchChanges), option) !=
                   std::end(kBranchChanges);
        });
        return listing && !changing;
    }
    return false;
}

bool isSafeGitOperand(const std::string& value) {
    return value.empty() || value[0] != '-';
}

std::string redactUrlCredentials(const std::string& text) {
    return data::maskUrlCredentialsInText(text);
}

GitCommandResult runGit(const std::vector<std::string>& args, const GitRunOptions& options) {
    GitCommandResult result;
    const bool with_credentials = !options.password.empty();
    std::string askpass;
    if (with_credentials) {
        askpass = askpassHelper().path();
        if (askpass.empty()) {
            result.output = kGitStartFailedText;
            return result;
        }
    }

    std::vector<std::string> argv_texts = {"git"};
    if (with_credentials) {
        // Credential helpers of the user's configuration must not store the token.
        argv_texts.emplace_back("-c");
        argv_texts.emplace_back("credential.helper=");
    }
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = childEnvironment(options, askpass);
    std::vector<char*> argv = pointersTo(argv_texts);
    std::vector<char*> envp = pointersTo(env_texts);

    int pipe_fds[2] = {-1, -1};
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        result.output = kGitStartFailedText;
        return result;
    }
    data::UniqueFd read_end(pipe_fds[0]);
    data::UniqueFd write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, kFirstPrivateDescriptor);
    posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // git leads a process group of its own, so a time-out ends the helpers it started as well.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigaddset(&defaults, signal_number);
    }
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // A command that may change a repository or a remote must not run a second time for its
    // request (marked before it starts: once started, it may have changed something).
    if (!gitCommandOnlyReads(args)) {
        data::noteActedOutside();
    }
    pid_t pid = -1;
    const int spawn_error =
        posix_spawnp(&pid, "git", &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    write_end.reset();
    if (spawn_error != 0) {
        result.output = kGitStartFailedText;
        return result;
    }
    // Reaped even when reading its output is stopped by a refusal; then, as at the time limit,
    // git and every helper it started (a transport stalled on its remote) end at once.
    data::ReapedChild child(pid, read_end.release(), data::ChildEnding::toGroup(SIGKILL));

    using Clock = std::chrono::steady_clock;
    const bool limited = options.timeout_seconds > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.timeout_seconds);
    bool timed_out = false;
    std::string buffer(kReadChunk, '\0');
    for (;;) {
        int wait_ms = -1;
        if (limited) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        pollfd watched{child.output(), POLLIN, 0};
        const int ready = poll(&watched, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (ready == 0) {
            continue;  // the deadline check above decides
        }
        const ssize_t got = read(child.output(), buffer.data(), buffer.size());
        if (got > 0) {
            result.output.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    const int wait_status = timed_out ? child.abandon() : child.wait();
    if (timed_out) {
        result.exit_code = kGitTimedOutExitCode;
    } else if (wait_status != -1 && WIFEXITED(wait_status)) {
        result.exit_code = WEXITSTATUS(wait_status);
    } else {
        result.exit_code = kGitFailedExitCode;
    }
    // git and the remote it talks to may quote the password, or the token standing as the
    // address's user name, in any of the forms it was sent. A run without either (a local diff,
    // log or blame) has nothing to mask beyond addresses.
    data::PeerSecrets secrets;
    secrets.addBasicCredentials(options.username, options.password);
    if (!options.remote_url.empty()) {
        secrets.addUrl(options.remote_url);
    }
    if (!secrets.empty()) {
        result.output = secrets.mask(result.output);
    }
    result.output = redactUrlCredentials(result.output);
    return result;
}

}  // namespace korvax::git
