#pragma once

// Child processes for tests: started from an argument list (never a shell string), their
// standard output readable line by line, always reaped.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvax::test {

class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Terminates and reaps the child when it is still running.
    ~ChildProcess();

    // Starts argv[0] (looked up in PATH) with its standard output on a pipe that readLine reads;
    // standard error stays the test's. False with *error set when it cannot be started.
    bool start(const std::vector<std::string>& argv, std::string* error);

    // Next line of the child's standard output without its newline; false at end of output or
    // when nothing arrives before the deadline.
    bool readLine(std::string* line, std::chrono::milliseconds timeout);
    // Next line however long it takes to come; false at end of output. For a stand-in's
    // start-up line: a busy machine can delay it by any time, and a stand-in that fails ends
    // its output.
    bool readLine(std::string* line);

    // Reads the whole remaining output (until the child closes it).
    std::string readAll();

    // Sends SIGTERM, waits for the child and returns its wait status (-1 when none ran).
    int stop();

    // Waits for the child to end on its own and returns its exit code (-1 when killed or none).
    int wait();

    pid_t pid() const { return pid_; }

  private:
    // Waits for the child and closes its output; returns the wait status.
    int reap();

    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string buffered_;
};

// To be called in a freshly forked child before it execs: the kernel kills the child
// (SIGKILL) when the thread that forked it ends, so a test run that is killed leaves no
// stand-in running; a child whose parent `parent` ended before the request took hold ends at
// once. Fixtures fork from the test's own thread, which lives as long as the test.
void endWithParent(pid_t parent);

// Runs argv to completion; returns its exit code (-1 when it could not run or was killed) and
// its standard output in *output.
int runCommand(const std::vector<std::string>& argv, std::string* output);

}  // namespace korvax::test
