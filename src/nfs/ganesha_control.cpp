// Commands to a local NFS-Ganesha server: found, asked for its version, reloaded, given or
// relieved of one export. Fixed argument lists only; see host_command.h.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>

#include "nfs/ganesha_config.h"
#include "nfs/host_command.h"

namespace korvax::data {
namespace {

constexpr size_t kWhichLineBytes = 255;        // one path line of `which`
constexpr size_t kVersionOutputBytes = 65536;  // `ganesha.nfsd -v` prints one short line
constexpr size_t kVersionFallbackBytes = 50;   // output shown when it holds no version number
constexpr const char* kServerProgram = "ganesha.nfsd";
constexpr const char* kBusName = "--dest=org.ganesha.nfsd";
constexpr const char* kExportManager = "/org/ganesha/nfsd/ExportMgr";
// Temporary export files: a fixed prefix, the export id, a random part and the suffix.
constexpr const char* kExportFilePrefix = "/tmp/ganesha_export_";
constexpr const char* kExportFileSuffix = ".conf";

// The start of dbus-send's error message kept for the reason of a failed reload.
constexpr size_t kReloadMessageBytes = 512;
// pkill's exit status when no process matched.
constexpr int kPkillNoProcess = 1;

// The first dotted version number in `output`, the rule of getGaneshaVersion; empty when none.
std::string versionNumberIn(const std::string& output) {
    static const std::regex kVersionNumber("([0-9]+\\.[0-9]+\\.?[0-9]*)");
    std::smatch match;
    return std::regex_search(output, match, kVersionNumber) ? match[1].str() : std::string();
}

// The first line of a program's message, without surrounding blanks.
std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    const size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) {
        return "";
    }
    return line.substr(begin, line.find_last_not_of(" \t\r") + 1 - begin);
}

std::string exitText(int exit_status) {
    return exit_status < 0 ? "was ended by a signal"
                           : "exited with status " + std::to_string(exit_status);
}

bool runQuietly(const std::vector<std::string>& argv) {
    return runHostCommand(argv, CommandOutput::kDiscard, 0).succeeded();
}

// Writes all of `text` to `fd`; false on any failure.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool GaneshaConfigGenerator::isGaneshaInstalled(const std::function<bool()>& stop) {
    const CommandOutcome which =
        runHostCommand({"which", kServerProgram}, CommandOutput::kStdout, kWhichLineBytes, stop);
    return which.started && !which.output.empty();
}

std::string GaneshaConfigGenerator::getGaneshaVersion(const std::function<bool()>& stop) {
    const CommandOutcome version = runHostCommand(
        {kServerProgram, "-v"}, CommandOutput::kStdoutAndStderr, kVersionOutputBytes, stop);
    return versionFromOutput(version.output);
}

std::string GaneshaConfigGenerator::versionFromOutput(const std::string& output) {
    std::string number = versionNumberIn(output);
    return !number.empty() ? number : output.substr(0, kVersionFallbackBytes);
}

GaneshaConfigGenerator::Presence GaneshaConfigGenerator::probePresence(
    const std::function<bool()>& stop) {
    Presence presence;
    const CommandOutcome which =
        runHostCommand({"which", kServerProgram}, CommandOutput::kStdout, kWhichLineBytes, stop);
    const CommandOutcome version = runHostCommand(
        {kServerProgram, "-v"}, CommandOutput::kStdoutAndStderr, kVersionOutputBytes, stop);
    const auto noteFailure = [&presence](const char* name, const CommandOutcome& ran) {
        if (!ran.start_failure.empty() && presence.failure.empty()) {
            presence.failure = std::string(name) + " " + ran.start_failure;
            presence.may_retry = ran.start_may_retry;
        }
    };
    noteFailure("which", which);
    noteFailure(kServerProgram, version);
    // A server program that answered with its version is there, whatever `which` made of it
    // (it may not have ended in time).
    const bool answered = version.started && !version.timed_out && !version.stopped &&
                          !versionNumberIn(version.output).empty();
    presence.installed = (which.started && !which.output.empty()) || answered;
    presence.version = versionFromOutput(version.output);
    return presence;
}

bool GaneshaConfigGenerator::reloadConfig(std::string* failure, const std::function<bool()>& stop) {
    const CommandOutcome bus =
        runHostCommand({"dbus-send", "--system", kBusName, "--type=method_call",
                        "/org/ganesha/nfsd/admin", "org.ganesha.nfsd.admin.reload"},
                       CommandOutput::kStdoutAndStderr, kReloadMessageBytes, stop);
    if (bus.succeeded()) {
        return true;
    }
    CommandOutcome signal;
    if (!bus.stopped) {
        signal =
            runHostCommand({"pkill", "-HUP", kServerProgram}, CommandOutput::kDiscard, 0, stop);
        if (signal.succeeded()) {
            return true;
        }
    }
    if (failure != nullptr) {
        std::string bus_reason = firstLine(bus.output);
        if (!bus.start_failure.empty()) {
            bus_reason = "dbus-send " + bus.start_failure;
        } else if (!bus.started) {
            bus_reason = "dbus-send could not be run";
        } else if (!unendedText(bus).empty()) {
            bus_reason = "dbus-send " + unendedText(bus);
        } else if (bus_reason.empty()) {
            bus_reason = "dbus-send " + exitText(bus.exit_status);
        }
        std::string signal_reason;
        if (bus.stopped) {
            signal_reason = "not tried";
        } else if (!unendedText(signal).empty()) {
            signal_reason = "pkill " + unendedText(signal);
        } else if (!signal.start_failure.empty()) {
            signal_reason = "pkill " + signal.start_failure;
        } else if (!signal.started) {
            signal_reason = "pkill could not be run";
        } else if (signal.exit_status == kPkillNoProcess) {
            signal_reason = std::string("no ") + kServerProgram + " process is running";
        } else {
            signal_reason = "pkill " + exitText(signal.exit_status);
        }
        *failure = "NFS-Ganesha not reachable over D-Bus (" + bus_reason + ") nor by signal (" +
                   signal_reason + ")";
    }
    return false;
}

bool GaneshaConfigGenerator::addExportDynamic(const GaneshaExportConfig& export_config) {
    const std::string block = generateExportBlock(export_config);
    if (block.empty()) {
        return false;  // a text that would change the block's structure
    }
    // mkostemps creates the file exclusively (never through a link, never over someone
    // else's file) with mode 0600 and a unique name, so two additions never meet.
    std::string name =
        kExportFilePrefix + std::to_string(export_config.export_id) + "_XXXXXX" + kExportFileSuffix;
    const int suffix_length = static_cast<int>(std::char_traits<char>::length(kExportFileSuffix));
    const int fd = mkostemps(name.data(), suffix_length, O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = writeAll(fd, block);
    const bool closed = close(fd) == 0;
    bool accepted = false;
    if (written && closed) {
        const std::string id = std::to_string(export_config.export_id);
        accepted =
            runQuietly({"dbus-send", "--system", "--print-reply", kBusName, "--type=method_call",
                        kExportManager, "org.ganesha.nfsd.exportmgr.AddExport", "string:" + name,
                        "string:EXPORT(Export_Id=" + id + ")"});
    }
    unlink(name.c_str());
    return accepted;
}

bool GaneshaConfigGenerator::removeExportDynamic(int export_id) {
    return runQuietly({"dbus-send", "--system", "--print-reply", kBusName, "--type=method_call",
                       kExportManager, "org.ganesha.nfsd.exportmgr.RemoveExport",
                       "uint16:" + std::to_string(export_id)});
}

}  // namespace korvax::data
