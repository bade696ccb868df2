#include "nfs/host_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/reaped_child.h"

extern char** environ;

namespace korvax::data {
namespace {

constexpr size_t kReadChunk = 4096;
constexpr int kFirstInheritedFd = 3;  // everything from here on stays with this process

// Owns one object of a spawn (its file actions or its attributes), made and destroyed with the
// functions given.
template <typename Object, int (*kMake)(Object*), int (*kDestroy)(Object*)>
class SpawnObject {
  public:
    SpawnObject() { kMake(&object_); }
    ~SpawnObject() { kDestroy(&object_); }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    Object* get() { return &object_; }

  private:
    Object object_;
};

using SpawnActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                 posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

CommandOutcome runHostCommand(const std::vector<std::string>& argv, CommandOutput output,
                              size_t max_output) {
    CommandOutcome outcome;
    if (argv.empty()) {
        return outcome;
    }
    // Made before the pipe: nothing refused between its creation and the spawn leaves it open.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    const bool collect = output != CommandOutput::kDiscard;
    if (collect && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return outcome;
    }

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (collect) {
        posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    }
    if (output == CommandOutput::kStdoutAndStderr) {
        posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], 2);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(actions.get(), kFirstInheritedFd);

    // The program leads a process group of its own, so that whatever it starts ends with it when
    // the work waiting for it is abandoned.
    SpawnAttributes attributes;
    posix_spawnattr_setpgroup(attributes.get(), 0);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    const int spawn_error =
        posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
    closeFd(pipe_fds[1]);
    if (spawn_error != 0) {
        closeFd(pipe_fds[0]);
        return outcome;
    }
    // Reaped even when collecting its output is stopped by a refusal, and then ended at once.
    ReapedChild child(pid, pipe_fds[0], ChildEnding::toGroup(SIGKILL));
    outcome.started = true;

    if (collect) {
        char chunk[kReadChunk];
        for (;;) {
            const ssize_t n = read(child.output(), chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            const size_t room = max_output - outcome.output.size();
            outcome.output.append(chunk, static_cast<size_t>(n) < room ? n : room);
        }
    }

    const int status = child.wait();
    if (status < 0) {
        return outcome;
    }
    outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace korvax::data
