/*
 * Builds the argument lists for docker and `sh` and runs programs as child processes with a time
 * limit. Every run here passes through runCommand, which fills a ProgramRun, hands it to
 * runProgram and translates the outcome into a SandboxCommandResult. probeDocker and
 * runContainerCreate supply their own arguments, while runSandboxCommand takes a list ready made,
 * such as one from the builders below. The builders only assemble strings and touch no shared
 * state.
 */
#include "agents/sandbox_runner.h"

#include "common/memory_account.h"

namespace korvax::data {

namespace {

// Exit status by which a shell reports a program it cannot find.
constexpr int kNotFoundStatus = 127;
constexpr const char* kDockerVersionText = "Docker version";
// The lengths of a container id as docker prints it: the short form and the full one.
constexpr std::size_t kShortestContainerId = 12;
constexpr std::size_t kLongestContainerId = 64;

// runSandboxCommand, for a command that may change something outside the daemon (`acts`: a
// container created, started or removed, a command run in one or on the host), or one that only
// asks (docker's version).
SandboxCommandResult runCommand(const std::vector<std::string>& args, ProgramOutput output,
                                std::size_t read_chunk, int time_limit_seconds,
                                const std::function<bool()>& stop, bool acts) {
    SandboxCommandResult result;
    // An empty list gives the default result, with `started` false, and leaves before
    // noteActedOutside; the args[0] below relies on this check.
    if (args.empty()) {
        return result;
    }
    const bool capture_output = output != ProgramOutput::kInherited;
    ProgramRun run;
    run.args = args;
    run.output = output;
    run.read_chunk = read_chunk == 0 ? kDockerReadChunk : read_chunk;
    run.max_output = kMaxSandboxOutputBytes;
    run.time_limit_seconds = time_limit_seconds;
    run.stop = stop;
    // Once started, the command may have acted: its request must not run a second time.
    if (acts) {
        noteActedOutside();
    }
    ProgramResult ran = runProgram(run);
    // Reported the way a shell would, as a started command with status 127, so that a missing
    // program is not mistaken for a process that could not be created. probeDocker depends on this
    // to tell kUnavailable from kNotStarted.
    if (!ran.found) {
        result.started = true;
        result.exit_status = kNotFoundStatus;
        // The message goes to `output` even when the streams are kept apart. containerIdFrom still
        // refuses it: "docker: command not found" has a fitting length of 25, but holds characters
        // that are not hexadecimal digits.
        if (capture_output) {
            result.output = args[0] + ": command not found\n";
        }
        result.end_text = "exited with status " + std::to_string(kNotFoundStatus);
        return result;
    }
    result.started = ran.started;
    result.exit_status = ran.exit_status;
    result.timed_out = ran.timed_out;
    result.stopped = ran.stopped;
    result.signal = ran.signal;
    result.output = std::move(ran.output);
    result.output_truncated = ran.output_truncated;
    result.error_output = std::move(ran.error_output);
    // `ran` has given up its two texts by now, so this call and the next can count only on its
    // other fields.
    result.start_may_retry = programStartMayBeRetried(ran);
    result.end_text = programEndText(ran, time_limit_seconds);
    return result;
}

}  // namespace

SandboxCommandResult runSandboxCommand(const std::vector<std::string>& args, bool capture_output,
                                       std::size_t read_chunk, int time_limit_seconds,
                                       const std::function<bool()>& stop) {
    return runCommand(args, capture_output ? ProgramOutput::kCaptured : ProgramOutput::kInherited,
                      read_chunk, time_limit_seconds, stop, /*acts=*/true);
}

DockerProbe probeDocker(const std::function<bool()>& stop, SandboxCommandResult* ran) {
    SandboxCommandResult probe =
        runCommand({"docker", "--version"}, ProgramOutput::kCaptured, kDockerReadChunk,
                   programStepTimeLimit(kDockerProbeTimeLimit), stop, /*acts=*/false);
    // Stands when the program ran but did not print the expected text. That includes docker
    // missing from PATH, which runCommand reports as started.
    DockerProbe told = DockerProbe::kUnavailable;
    // Tested before the output, because a run that was cut short may have printed nothing or only
    // part of its answer. If both flags are set, the deadline is the one told.
    if (probe.timed_out || probe.stopped) {
        told = probe.timed_out ? DockerProbe::kTimedOut : DockerProbe::kStopped;
    } else if (!probe.started) {
        // A probe that never ran says nothing about docker: never read as "no docker".
        told = DockerProbe::kNotStarted;
    } else if (probe.output.find(kDockerVersionText) != std::string::npos) {
        told = DockerProbe::kAvailable;
    }
    if (ran != nullptr) {
        *ran = std::move(probe);
    }
    return told;
}

SandboxCommandResult runContainerCreate(const ContainerSpec& spec, int time_limit_seconds) {
    // Docker's warnings must stay out of `output`, or containerIdFrom would refuse a good id. The
    // empty stop function keeps a departing client from cutting the run short between the
    // container's creation and the reading of its id.
    return runCommand(dockerCreateArgs(spec), ProgramOutput::kSeparated, kDockerReadChunk,
                      time_limit_seconds, {}, /*acts=*/true);
}

std::string containerIdFrom(const std::string& output) {
    const std::string id = trimTrailingLineBreaks(output);
    // Works on the trimmed text: 64 digits and a line feed arrive as 65 characters and pass as 64.
    // A second line fails, since the line break between the two is no hexadecimal digit.
    if (id.size() < kShortestContainerId || id.size() > kLongestContainerId ||
        id.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return {};
    }
    return id;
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
    // Docker stops reading options at the image, so every flag must be added before this point;
    // what follows is the command run inside. With timeout_seconds 300 that is `sleep 300`, and
    // the container ends by itself after five minutes.
    args.push_back(spec.image);
    args.push_back("sleep");
    args.push_back(std::to_string(spec.timeout_seconds));
    return args;
}

std::vector<std::string> dockerContainerArgs(const std::string& verb,
                                             const std::string& container_id) {
    return {"docker", verb, container_id};
}

std::vector<std::string> containerExecArgs(const std::string& workdir, const std::string& user,
                                           const std::string& container_id,
                                           const std::string& command) {
    std::vector<std::string> args = {"docker", "exec"};
    // Without the flag docker uses the directory the container was configured with; the same holds
    // for the user below.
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

std::vector<std::string> hostExecArgs(const std::string& workdir, const std::string& command) {
    // The directory stays a positional parameter: the shell never reads it as script text.
    const std::string script =
        "if [ -n \"$1\" ]; then cd -- \"$1\"; else cd; fi 2>/dev/null || exit\n" + command;
    // The second "sh" becomes $0, which puts `workdir` in $1. `--` keeps a directory that begins
    // with a dash from being taken as an option, and the line feed after `exit` makes the command
    // a statement of its own, reached only after a successful cd.
    return {"sh", "-c", script, "sh", workdir};
}

std::string trimTrailingLineBreaks(const std::string& output) {
    std::size_t end = output.size();
    // The test for `end > 0` comes first, so text made up of line breaks alone shrinks to empty
    // without reading before its start. "ab\r\n" goes from 4 to 2.
    while (end > 0 && (output[end - 1] == '\n' || output[end - 1] == '\r')) {
        --end;
    }
    return output.substr(0, end);
}

}  // namespace korvax::data
