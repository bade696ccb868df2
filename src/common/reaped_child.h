#pragma once

// A child process of the daemon, waited for exactly once whatever happens after it was made: the
// work that reads its output may be stopped by a refusal at any allocation, and a child nobody
// waits for stays a zombie of the daemon for good. Header-only, so every library that starts a
// program (the sandboxes, git, the NFS host tools) takes it without a new dependency.
//
//   const pid_t pid = fork();  // or posix_spawn
//   ReapedChild child(pid, read_end.release(), ChildEnding::toGroup(SIGKILL));
//   ... read child.output() (anything here may throw) ...
//   const int status = child.wait();
//
// Work that is abandoned (an exception leaving the scope that holds the child, or abandon())
// ends the child at once with its ending before it is waited for: a child that writes nothing
// for a long time (a clone stalled on a slow remote) would otherwise hold the abandoned work's
// thread until it ended by itself. Work that ends normally waits for the child's own end.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace korvax::data {

// How a child is ended when the work reading it is abandoned.
struct ChildEnding {
    int signal = 0;      // none (0): the child is waited for to its own end, as on the normal path
    bool group = false;  // sent to the child's process group (the child leads one of its own)

    // `signal` to the child's process group: for a child started as the leader of a group of its
    // own (setpgid 0, setsid), so that the helpers it started end with it.
    static ChildEnding toGroup(int signal) { return {signal, true}; }
    // `signal` to the child alone: for a child that ends what it started itself on that signal.
    static ChildEnding toProcess(int signal) { return {signal, false}; }
};

class ReapedChild {
  public:
    // Takes the child `pid` (none when not positive) and the read end of the pipe its output goes
    // to (`output_fd`, -1 for none), which is closed before the child is waited for: a child
    // still writing then ends at its next write instead of waiting for a reader that has gone.
    // `ending` is how it is ended when the work is abandoned (by default: it is not).
    ReapedChild(pid_t pid, int output_fd, ChildEnding ending = {})
        : pid_(pid), output_fd_(output_fd), ending_(ending) {}
    // Waits for the child unless that was done: an exception leaving the work still reaps it,
    // after ending it (the work is abandoned).
    ~ReapedChild() {
        if (std::uncaught_exceptions() > unwinding_at_start_) {
            (void)abandon();
        } else {
            (void)wait();
        }
    }
    ReapedChild(const ReapedChild&) = delete;
    ReapedChild& operator=(const ReapedChild&) = delete;

    int output() const { return output_fd_; }
    void closeOutput() {
        if (output_fd_ >= 0) {
            ::close(output_fd_);
            output_fd_ = -1;
        }
    }

    // Closes the output and waits for the child's end, once (an interrupted wait is retried): its
    // wait status, or -1 when it cannot be waited for (none, or waited already).
    int wait() {
        closeOutput();
        if (pid_ <= 0) {
            return -1;
        }
        const pid_t pid = pid_;
        pid_ = -1;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                return -1;
            }
        }
        return status;
    }

    // Ends the child now with its ending (a time limit passed, or the work is abandoned), then
    // waits for it as wait() does. The signal goes only to a child not yet waited for, whose
    // process and group ids cannot have been taken by another process meanwhile.
    int abandon() {
        closeOutput();
        if (pid_ > 0 && ending_.signal != 0) {
            (void)::kill(ending_.group ? -pid_ : pid_, ending_.signal);
        }
        return wait();
    }

  private:
    pid_t pid_;
    int output_fd_;
    ChildEnding ending_;
    // Exceptions already in flight when the child was taken (it may be taken by a destructor
    // running during unwinding): only one more means this work itself is being abandoned.
    int unwinding_at_start_ = std::uncaught_exceptions();
};

}  // namespace korvax::data
