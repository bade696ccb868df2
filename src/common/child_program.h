#pragma once

// Outside programs the daemon runs for a request (docker, the NFS host tools, a sandbox's host
// command): one way to run them, so that every one ends by its deadline, when the work waiting
// for it stops (its client gone, the daemon stopping, a refusal), and leaves nothing behind.
// Every value lies within exactly one argument; no shell of the daemon's own ever reads them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace korvax::data {

// Where the program's output streams go. Standard input is always /dev/null.
enum class ProgramOutput {
    kCaptured,        // standard output and error share one pipe, read to its end
    kSeparated,       // standard output into `output`, standard error into `error_output`
    kStdoutCaptured,  // standard output is read, standard error goes to /dev/null
    kInherited,       // standard output is the daemon's, standard error goes to /dev/null
    kDiscarded,       // both go to /dev/null
};

// The answer to a request that would wait for a program while its client already holds its part
// of the workers stepped aside for such waits (see SteppedAside).
constexpr const char* kProgramWaitRefused =
    "Server busy: too many of this client's requests wait for a program, try again later";
// Read size of one program's output when its caller names none.
constexpr std::size_t kProgramReadChunk = 4096;
// The exit status reported for a program that its time limit ended (as coreutils `timeout`
// does).
constexpr int kTimedOutStatus = 124;
// Time between SIGTERM at the deadline and SIGKILL of whatever of the program is still there.
constexpr int kTimeLimitGraceSeconds = 2;
// How often the work waiting for a program asks whether it is to stop (`ProgramRun::stop`, the
// daemon stopping): a program whose client has gone ends within this and a moment.
constexpr std::chrono::milliseconds kProgramStopCheckInterval{100};

struct ProgramRun {
    std::vector<std::string> args;  // args[0] is looked up through PATH
    ProgramOutput output = ProgramOutput::kCaptured;
    std::size_t read_chunk = kProgramReadChunk;
    // Bytes of output kept (and, separated, of error output); the rest is read and dropped.
    std::size_t max_output = 0;
    int time_limit_seconds = 0;  // > 0: the program and all it started end at this deadline
    // Asked every kProgramStopCheckInterval while the program runs (may be empty): once it
    // answers true, everything of the program is killed at once and the run ends as stopped.
    std::function<bool()> stop;
};

// How the run ended. `timed_out` and `stopped` are what the program's supervisor did, which
// alone decides it: a program that ended by itself is never taken for one its deadline ended, nor
// one its deadline ended for one that ended by itself, however late the work waiting for it runs.
struct ProgramResult {
    bool started = false;  // a process was made for the program
    // false: args[0] is no executable file on PATH, or names no file (nothing was started)
    bool found = true;
    // The program's exit status (0..255), kTimedOutStatus after its deadline; when a signal
    // ended it, `signal` names it and the status is 128 + that signal.
    int exit_status = 0;
    int signal = 0;
    bool timed_out = false;  // its time limit ended it
    // Ended early: `stop` answered true, or the daemon is stopping, and the program was killed
    // for it (or never started: `started` is false). A program that ended by itself before its
    // supervisor was told is answered for how it ended.
    bool stopped = false;
    std::string output;
    bool output_truncated = false;  // more was written than `output` keeps
    std::string error_output;       // standard error, with ProgramOutput::kSeparated only
    // Why no process could be made (an errno value) when `found` and not `started` and not
    // `stopped`: no room for one, no descriptor, or no supervisor beside the daemon.
    int start_error = 0;
    // What is wrong with the supervisor when that kept the program from starting ("the
    // supervisor /opt/kq/korvax-quord-supervisor is missing", "... can be written by others");
    // empty otherwise.
    std::string start_problem;
};

// Whether a run that could not be started may start when tried again: it lacked memory,
// descriptors or processes, which others may give back. A missing or unsafe supervisor is no
// such want: the operator has to mend it.
bool programStartMayBeRetried(const ProgramResult& result);

// How a run ended, for a message that follows the program's name: "exited with status N",
// "was ended by signal N (SIGNAME)", "did not end within N s" (`time_limit_seconds`), "was
// stopped", "was not found", "could not be started (REASON)" (REASON: `start_problem`, else the
// text of `start_error`). Never empty.
std::string programEndText(const ProgramResult& result, int time_limit_seconds);

// Runs the program and waits for its end. A program that cannot be executed ends with status
// 126 (127 for a missing file) and the reason in its error stream. Safe on any thread; it
// starts nothing once stopAllPrograms was called, nor when `stop` already answers true.
//
// Nothing the program starts outlives it: it runs under a small supervisor process of its own
// session (korvax-quord-supervisor, started with posix_spawn so that no start copies the daemon's
// address space while its other requests wait) that adopts
// every orphan of the program (a child subreaper), so when the program ends, at its deadline, or
// when the run stops, every process left of it (background children, children in new sessions
// included) is killed and reaped. At the deadline its processes first get SIGTERM, then SIGKILL
// after kTimeLimitGraceSeconds; a stop kills them at once, as does a refusal that stops the work
// reading the output, and the end of the process that ran it (the daemon killed).
//
// The supervisor is looked up anew for every run, only beside the running executable (as
// /proc/self/exe names it), and run only when it is a regular file that neither it nor its folder
// can be changed by anyone but root and the process's own user; the file so checked is the one
// run (by its descriptor). Otherwise nothing starts: `start_problem` says what is wrong. Every
// run that could not be started is logged (setProgramLog) with its reason.
ProgramResult runProgram(const ProgramRun& run);

// Where runProgram logs the runs it could not start (one line each, without a line break): none
// until this is called. Any thread; `log` must be safe on any thread.
using ProgramLog = void (*)(const std::string& line);
void setProgramLog(ProgramLog log);

// The daemon is stopping: every program running ends now (as by a stop) and none starts from
// here on, until allowPrograms.
void stopAllPrograms();
void allowPrograms();
// Waits until no program is running any more (each reaped by its own run), at most until
// `deadline`; true when none is.
bool waitForPrograms(std::chrono::steady_clock::time_point deadline);

// The time limit of one step that runs a program (a docker call, an NFS tool): its default, or,
// for tests, the seconds in the environment variable KORVAX_PROGRAM_TIME_LIMIT when that holds
// a positive number (read once).
int programStepTimeLimit(int default_seconds);

}  // namespace korvax::data
