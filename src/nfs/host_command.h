#pragma once

// Runs a host program from an argument list (looked up on PATH, never through a shell) and
// collects what it prints. Safe on any thread; blocks until the program has ended, at the
// latest by its deadline.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace korvax::data {

// Time limit of one host program (the NFS-Ganesha tools, systemctl), in seconds: each answers at
// once when its service is well. programStepTimeLimit may replace it for tests.
constexpr int kHostCommandTimeLimit = 10;

// What becomes of the program's output streams.
enum class CommandOutput {
    kDiscard,         // standard output and standard error go to /dev/null
    kStdout,          // standard output is collected, standard error goes to /dev/null
    kStdoutAndStderr  // both are collected, in the order written
};

struct CommandOutcome {
    bool started = false;    // false: the program could not be run at all (output stays empty)
    int exit_status = -1;    // its exit status; -1 when it was ended by a signal or never ran
    std::string output;      // the collected output, at most the given limit of bytes
    bool timed_out = false;  // its deadline ended it (exit_status is then -1)
    bool stopped = false;    // ended early: its client has gone, or the daemon is stopping
    // Why no process could be made for it (not for a program missing from PATH, which is an
    // answer): "could not be started (REASON)" (see programEndText); empty otherwise. Never read
    // as what the program would have answered.
    std::string start_failure;
    bool start_may_retry =
        false;  // that want (memory, descriptors) may pass: see programStartMayBeRetried

    bool succeeded() const { return started && exit_status == 0; }
};

// Runs argv[0] with standard input from /dev/null and no descriptor of this process but the
// three standard ones. Keeps the first `max_output` bytes of the collected output; the rest is
// read and dropped so the program never blocks on a full pipe. The program and everything it
// started end at kHostCommandTimeLimit, and at once when `stop` (asked every
// kProgramStopCheckInterval) answers true or the daemon stops (see runProgram).
CommandOutcome runHostCommand(const std::vector<std::string>& argv, CommandOutput output,
                              size_t max_output, const std::function<bool()>& stop = {});

// How a program that did not end by itself is named in a message: "did not end within N s"
// or "was stopped"; empty for one that ended.
std::string unendedText(const CommandOutcome& outcome);

}  // namespace korvax::data
