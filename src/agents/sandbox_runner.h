#pragma once

// Outside programs of the sandboxes (docker, coreutils `timeout`, `sh`): how one is run and read,
// and the argument list of every command. Every value from a request lies within exactly one
// argument; no shell of the daemon's own ever reads them.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace korvax::data {

// The result of one run.
struct SandboxCommandResult {
    bool started = false;  // a process could be created
    int exit_status = 0;   // 0..255 when started (128 + signal for a process killed by one)
    std::string output;    // standard output and error in the order written, whole
};

// Read sizes: docker's short answers, and the larger outputs of exec.
constexpr std::size_t kDockerReadChunk = 256;
constexpr std::size_t kExecReadChunk = 4096;

// Runs args[0] (looked up through PATH) with the other arguments as they are, and waits for it.
// With `capture_output`, standard output and error share one pipe that is read to its end;
// without, standard output is the daemon's and standard error goes to /dev/null. A program that
// cannot be found counts as started with status 127, one that cannot be executed with 126 (the
// output then names it and the reason). The child gets default signal handling and mask and none
// of the daemon's other descriptors. Safe on any thread.
SandboxCommandResult runSandboxCommand(const std::vector<std::string>& args, bool capture_output,
                                       std::size_t read_chunk = kDockerReadChunk);

// "docker --version" ran and its output holds "Docker version".
bool probeDocker();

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

std::vector<std::string> dockerPullArgs(const std::string& image);
std::vector<std::string> dockerCreateArgs(const ContainerSpec& spec);
// "start", "stop" or "rm" of one container.
std::vector<std::string> dockerContainerArgs(const std::string& verb,
                                             const std::string& container_id);
// `timeout N docker exec [-w DIR] [-u USER] ID sh -c COMMAND`; empty dir/user pass no flag.
std::vector<std::string> containerExecArgs(int time_limit, const std::string& workdir,
                                           const std::string& user, const std::string& container_id,
                                           const std::string& command);
// `timeout N sh -c SCRIPT sh DIR`: the script changes to $1 (home when empty), silently, and
// runs the command text only when that worked.
std::vector<std::string> hostExecArgs(int time_limit, const std::string& workdir,
                                      const std::string& command);

// A container id as docker create prints it: trailing CR and LF removed, nothing else.
std::string trimTrailingLineBreaks(const std::string& output);

}  // namespace korvax::data
