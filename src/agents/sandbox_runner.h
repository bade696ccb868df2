#pragma once

// Outside programs of the sandboxes (docker, `sh`): how one is run, bounded in time and read,
// and the argument list of every command. Every value from a request lies within exactly one
// argument; no shell of the daemon's own ever reads them.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/child_program.h"

namespace korvax::data {

// The result of one run.
struct SandboxCommandResult {
    bool started = false;  // a process could be created
    // 0..255 when started (128 + signal for a process killed by one); kTimedOutStatus when the
    // time limit ended the command.
    int exit_status = 0;
    // Standard output and error in the order written, up to kMaxSandboxOutputBytes.
    std::string output;
    bool output_truncated = false;  // more was written than `output` keeps
    bool timed_out = false;         // its time limit ended it (exit_status is kTimedOutStatus)
    bool stopped = false;           // ended early: its client has gone or the daemon is stopping
    int signal = 0;                 // the signal that ended it (exit_status is 128 + it), or 0
    // Not started, for want of memory, descriptors or processes: a later try may start it (see
    // programStartMayBeRetried). False when it started, or when its supervisor is missing or
    // unsafe.
    bool start_may_retry = false;
    // Standard error, apart from `output`, for runContainerCreate only.
    std::string error_output;

    // Whether the command did not end by itself (its deadline, a stop or a signal ended it):
    // what it was to change outside is then unknown.
    bool unended() const { return started && (timed_out || stopped || signal != 0); }
    // How it ended, for a message after the program's name when its output says nothing:
    // "exited with status N", "was ended by signal N (SIGNAME)", "did not end within N s",
    // "was stopped", "could not be started (REASON)" (see programEndText). Never empty.
    std::string end_text;
};

// Read sizes: docker's short answers, and the larger outputs of exec.
constexpr std::size_t kDockerReadChunk = 256;
constexpr std::size_t kExecReadChunk = 4096;
// Output kept of one command; the rest is read and dropped, so the command still runs to its end
// and a reply never holds more than this (plus its JSON escaping).
constexpr std::size_t kMaxSandboxOutputBytes = 1024 * 1024;
// Time limits of the docker steps other than exec (whose limit is the request's), in seconds;
// programStepTimeLimit may replace them for tests. The version probe answers at once from the
// client; a pull may fetch a large image over a slow registry; create, start, stop (which itself
// gives the container 10 s before it kills it) and rm are the engine's own short work.
constexpr int kDockerProbeTimeLimit = 10;
constexpr int kDockerPullTimeLimit = 600;
constexpr int kDockerContainerTimeLimit = 60;

// Runs args[0] (looked up through PATH) with the other arguments as they are, and waits for it.
// With `capture_output`, standard output and error share one pipe that is read to its end;
// without, standard output is the daemon's and standard error goes to /dev/null. A program that
// cannot be found counts as started with status 127, one that cannot be executed with 126 (the
// output then names it and the reason). The child gets default signal handling and mask and none
// of the daemon's other descriptors. Safe on any thread.
//
// Nothing the command starts outlives it: the command runs under a small supervisor process of
// its own session that adopts every orphan of the command (a child subreaper), so when the
// command ends, or at `time_limit_seconds` (> 0) after the start, every process left of it
// (background children, children in new sessions included) is killed and the output pipe closes.
// At the deadline its processes first get SIGTERM, then SIGKILL after kTimeLimitGraceSeconds.
// Once `stop` (asked every kProgramStopCheckInterval) answers true, or the daemon stops,
// everything of the command is killed at once (see runProgram).
SandboxCommandResult runSandboxCommand(const std::vector<std::string>& args, bool capture_output,
                                       std::size_t read_chunk = kDockerReadChunk,
                                       int time_limit_seconds = 0,
                                       const std::function<bool()>& stop = {});

// What "docker --version" told, within kDockerProbeTimeLimit.
enum class DockerProbe {
    kAvailable,    // it ran and its output holds "Docker version"
    kUnavailable,  // it is not on PATH, failed, or printed something else
    kTimedOut,     // it did not end by its deadline
    kStopped,      // its client has gone or the daemon is stopping
    kNotStarted,   // no process could be made for it: nothing is known of docker
};
// `*ran`, when given, is the probe's run (its `end_text` says why it could not be started).
DockerProbe probeDocker(const std::function<bool()>& stop = {},
                        SandboxCommandResult* ran = nullptr);

// What a container is created with.
struct ContainerSpec {
    std::string name;  // the sandbox id
    std::string image;
    std::string cpu_limit;
    std::string memory_limit;
    std::vector<std::string> volumes;        // in request order
    std::map<std::string, std::string> env;  // in ascending key order
    int timeout_seconds = 300;               // lifetime of the container's `sleep`
};

// Runs `docker create` for `spec` (dockerCreateArgs) until its end or `time_limit_seconds`, with
// its standard output (where docker prints the new container's id) in `output` apart from its
// standard error (docker's warnings, its failure) in `error_output`. Carried to its end whatever
// the request's client does.
SandboxCommandResult runContainerCreate(const ContainerSpec& spec, int time_limit_seconds);

// The container id in what docker create printed on its standard output: the text without its
// trailing CR and LF when that is 12 to 64 lowercase hexadecimal digits, as docker's ids are;
// empty when it is anything else.
std::string containerIdFrom(const std::string& output);

std::vector<std::string> dockerPullArgs(const std::string& image);
std::vector<std::string> dockerCreateArgs(const ContainerSpec& spec);
// "start", "stop" or "rm" of one container.
std::vector<std::string> dockerContainerArgs(const std::string& verb,
                                             const std::string& container_id);
// `docker exec [-w DIR] [-u USER] ID sh -c COMMAND`; empty dir/user pass no flag.
std::vector<std::string> containerExecArgs(const std::string& workdir, const std::string& user,
                                           const std::string& container_id,
                                           const std::string& command);
// `sh -c SCRIPT sh DIR`: the script changes to $1 (home when empty), silently, and runs the
// command text only when that worked.
std::vector<std::string> hostExecArgs(const std::string& workdir, const std::string& command);

// A container id as docker create prints it: trailing CR and LF removed, nothing else.
std::string trimTrailingLineBreaks(const std::string& output);

}  // namespace korvax::data
