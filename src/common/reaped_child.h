#pragma once

// A child process of the daemon, waited for exactly once whatever happens after it was made: the
// work that reads its output may be stopped by a refusal at any allocation, and a child nobody
// waits for stays a zombie of the daemon for good. Header-only, so every library that starts a
// program (the sandboxes, git, the NFS host tools) takes it without a new dependency.
//
//   const pid_t pid = fork();  // or posix_spawn
//   ReapedChild child(pid, read_end.release());
//   ... read child.output() (anything here may throw) ...
//   const int status = child.wait();

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace korvax::data {

class ReapedChild {
  public:
    // Takes the child `pid` (none when not positive) and the read end of the pipe its output goes
    // to (`output_fd`, -1 for none), which is closed before the child is waited for: a child
    // still writing then ends at its next write instead of waiting for a reader that has gone.
    ReapedChild(pid_t pid, int output_fd) : pid_(pid), output_fd_(output_fd) {}
    // Waits for the child unless that was done: an exception leaving the work still reaps it.
    ~ReapedChild() { (void)wait(); }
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

  private:
    pid_t pid_;
    int output_fd_;
};

}  // namespace korvax::data
