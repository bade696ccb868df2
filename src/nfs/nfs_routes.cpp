// The daemon's NFS configuration methods and the /api/v1/nfs route handler.
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/bounded_json.h"
#include "common/child_program.h"
#include "common/json_numbers.h"
#include "common/memory_account.h"
#include "common/peer_gone.h"
#include "common/stepped_aside.h"
#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "daemon/request_document.h"
#include "nfs/ganesha_config.h"
#include "nfs/host_command.h"
#include "nfs/nfs_config.h"
#include "storage/atomic_file.h"

namespace korvax::data {
namespace {

using nlohmann::json;

constexpr const char* kJson = "application/json";
constexpr const char* kConfigPath = "/api/v1/nfs/config";
constexpr const char* kExportsPath = "/api/v1/nfs/exports";
constexpr const char* kExportPrefix = "/api/v1/nfs/exports/";
constexpr const char* kMountsPath = "/api/v1/nfs/mounts";
constexpr const char* kMountPrefix = "/api/v1/nfs/mounts/";
constexpr const char* kGaneshaConfPath = "/api/v1/nfs/ganesha-conf";
constexpr const char* kApplyPath = "/api/v1/nfs/apply";
constexpr const char* kStatusPath = "/api/v1/nfs/status";
// The apply route's failure, followed by its cause and whether the file was written.
constexpr const char* kApplyFailed = "Failed to apply configuration";
// The answer to a status request one of whose tools could not be started; the reason follows.
constexpr const char* kStatusUnknown = "NFS status unknown: ";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string afterPrefix(const std::string& path, const char* prefix) {
    return path.substr(std::char_traits<char>::length(prefix));
}

void sendJson(int fd, int status, const json& document) {
    ZaveVozava::sendResponse(fd, status, document.dump(), kJson);
}

void methodNotAllowed(int fd) {
    ZaveVozava::sendError(fd, 405, "Method not allowed");
}

}  // namespace

// ---- Configuration methods ------------------------------------------------------------------

bool ZaveVozava::addNFSExport(const GaneshaExportConfig& export_config) {
    std::lock_guard<std::mutex> lock(nfs_mutex);
    auto& exports = nfs_configuration.exports;
    const bool taken = std::any_of(exports.begin(), exports.end(), [&](const auto& e) {
        return e.export_id == export_config.export_id;
    });
    if (taken) {
        return false;
    }
    // The export is in the table from here: its request is answered as stored, never refused
    // (and never made again by a second run) for what its answer takes.
    noteChangeStored();
    exports.push_back(export_config);
    return true;
}

bool ZaveVozava::removeNFSExport(int export_id) {
    std::lock_guard<std::mutex> lock(nfs_mutex);
    auto& exports = nfs_configuration.exports;
    const auto kept = std::remove_if(exports.begin(), exports.end(),
                                     [&](const auto& e) { return e.export_id == export_id; });
    if (kept == exports.end()) {
        return false;
    }
    // Gone from the table from here (every export of the id, as a whole configuration may hold
    // several): answered as removed, never run again to find it missing.
    noteChangeStored();
    exports.erase(kept, exports.end());
    return true;
}

// The mount is taken, not copied: a long path is held once, in the configuration.
bool ZaveVozava::addRemoteMount(RemoteDaveZazoreMount mount) {
    std::lock_guard<std::mutex> lock(nfs_mutex);
    auto& mounts = nfs_configuration.remote_mounts;
    const bool taken =
        std::any_of(mounts.begin(), mounts.end(), [&](const auto& m) { return m.id == mount.id; });
    if (taken) {
        return false;
    }
    noteChangeStored();  // as for an export
    mounts.push_back(std::move(mount));
    return true;
}

bool ZaveVozava::removeRemoteMount(const std::string& id) {
    std::lock_guard<std::mutex> lock(nfs_mutex);
    auto& mounts = nfs_configuration.remote_mounts;
    const auto kept =
        std::remove_if(mounts.begin(), mounts.end(), [&](const auto& m) { return m.id == id; });
    if (kept == mounts.end()) {
        return false;
    }
    noteChangeStored();  // as for an export
    mounts.erase(kept, mounts.end());
    return true;
}

NFSConfiguration ZaveVozava::getNFSConfiguration() const {
    std::lock_guard<std::mutex> lock(nfs_mutex);
    return nfs_configuration;
}

bool ZaveVozava::updateNFSConfiguration(const NFSConfiguration& nfs_config) {
    std::lock_guard<std::mutex> lock(nfs_mutex);
    // The configuration outlives the request, and it is replaced member by member: a refusal
    // halfway would keep the new exports with the old mounts.
    noteChangeStored();
    const ServiceMemory kept;
    nfs_configuration = nfs_config;
    return true;
}

std::string ZaveVozava::generateGaneshaConf() const {
    std::lock_guard<std::mutex> lock(nfs_mutex);
    return GaneshaConfigGenerator::generateGaneshaConf(nfs_configuration);
}

bool ZaveVozava::applyNFSConfiguration(std::string* cause, const std::function<bool()>& stop) {
    // Held around the reload's programs, each ended by its deadline (runHostCommand). An apply
    // waits for the one holding it at most as long as one of those programs may run, and no
    // longer than its client stays: applies never queue behind each other without a bound.
    std::unique_lock<std::timed_mutex> apply_lock(nfs_apply_mutex, std::defer_lock);
    const int wait_seconds = programStepTimeLimit(kHostCommandTimeLimit);
    const auto wait_end = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    while (!apply_lock.try_lock_for(kProgramStopCheckInterval)) {
        const bool gone = stop && stop();
        if (gone || std::chrono::steady_clock::now() >= wait_end) {
            if (cause != nullptr) {
                *cause = (gone ? std::string("stopped while another apply was running")
                               : "another apply is still running after " +
                                     std::to_string(wait_seconds) + " s") +
                         "; configuration not written";
            }
            return false;
        }
    }
    const std::string text = generateGaneshaConf();
    const std::string& target = config.ganesha_config_path;
    std::string failure;
    const std::string not_written = "; configuration not written";
    PendingFile file;
    std::string error;
    if (text.empty()) {
        // Only a configuration holding texts that would break the file's structure renders
        // empty; the routes refuse such texts before they are stored.
        failure = "the configuration holds text that cannot be written to " + target;
        logError("[ZaveVozava] NFS configuration holds text that cannot be written to " + target);
    } else if (!file.prepare(target, text, /*sync=*/true, &error)) {
        if (file.createFailed()) {
            logError("[ZaveVozava] Cannot write to " + target);
            failure = error.empty() ? "cannot write to " + target : error;
        } else {
            logError("[ZaveVozava] Failed to write " + target + ": " + error);
            failure = "failed to write " + target + ": " + error;
        }
    } else if (!file.commit(&error)) {
        logError("[ZaveVozava] Failed to replace " + target + ": " + error);
        failure = "failed to replace " + target + ": " + error;
    } else {
        std::string reload_failure;
        if (GaneshaConfigGenerator::reloadConfig(&reload_failure, stop)) {
            return true;
        }
        // The new file stays: NFS-Ganesha reads it when it next starts or reloads.
        logError("[ZaveVozava] NFS-Ganesha reload failed: " + reload_failure);
        if (cause != nullptr) {
            *cause = "configuration written to " + target + "; reload failed: " + reload_failure;
        }
        return false;
    }
    if (cause != nullptr) {
        *cause = failure + not_written;
    }
    return false;
}

bool ZaveVozava::isNFSEnabled() const {
    return config.nfs_enabled;
}

// ---- Route handler ----------------------------------------------------------------------------

void ZaveVozava::handleNFSApi(int fd, const std::string& method, const std::string& path,
                              const std::string& body) {
    // The host programs of a request end at once when its client has gone.
    const auto client_gone = [fd] { return peerHasGone(fd); };
    // A request about to wait for host programs (or for an apply running them) steps aside from
    // the waiting lane's workers for the wait; false when its client already holds its part of
    // the workers stepped aside (answered 503).
    const std::string party = requestParty();
    std::optional<SteppedAside> aside;
    auto stepAsideForPrograms = [&]() {
        aside.emplace(party);
        if (aside->refused()) {
            sendError(fd, 503, kProgramWaitRefused);
            return false;
        }
        return true;
    };
    try {
        if (path == kConfigPath) {
            if (method == "GET") {
                sendJson(fd, 200, getNFSConfiguration().toJson());
            } else if (method == "PUT") {
                const NFSConfiguration parsed = NFSConfiguration::fromJson(
                    requestMembers(body, NFSConfiguration::kMembers, UnreadMembers::kDropped).read);
                std::string unsafe;
                if (!checkConfigurationFields(parsed, unsafe)) {
                    sendError(fd, 400, unsafe);
                    return;
                }
                updateNFSConfiguration(parsed);
                sendJson(fd, 200, {{"status", "updated"}});
            } else {
                methodNotAllowed(fd);
            }
        } else if (path == kExportsPath) {
            if (method == "GET") {
                sendJson(fd, 200, recordsToJson(getNFSConfiguration().exports));
            } else if (method == "POST") {
                const GaneshaExportConfig parsed = GaneshaExportConfig::fromJson(
                    requestMembers(body, GaneshaExportConfig::kMembers, UnreadMembers::kDropped)
                        .read);
                std::string unsafe;
                if (!checkExportTexts(parsed, "", unsafe)) {
                    sendError(fd, 400, unsafe);
                } else if (!addNFSExport(parsed)) {
                    sendError(fd, 400, "Export ID already exists");
                } else {
                    sendJson(fd, 201, {{"export_id", parsed.export_id}, {"status", "created"}});
                }
            } else {
                methodNotAllowed(fd);
            }
        } else if (startsWith(path, kExportPrefix)) {
            // The id as the body's export_id is read: all digits, within an export id's range;
            // anything else ("12abc", " 12", "1/x", a number beyond it) throws, answered 400 below.
            const int32_t export_id = integerFromText<int32_t>(afterPrefix(path, kExportPrefix),
                                                               "export_id", kLowestExportId);
            if (method != "DELETE") {
                methodNotAllowed(fd);
            } else if (removeNFSExport(export_id)) {
                sendJson(fd, 200, {{"status", "deleted"}});
            } else {
                sendError(fd, 404, "Export not found");
            }
        } else if (path == kMountsPath) {
            if (method == "GET") {
                sendJson(fd, 200, recordsToJson(getNFSConfiguration().remote_mounts));
            } else if (method == "POST") {
                RemoteDaveZazoreMount parsed = RemoteDaveZazoreMount::fromJson(
                    requestMembers(body, RemoteDaveZazoreMount::kMembers, UnreadMembers::kDropped)
                        .read);
                std::string unsafe;
                if (!checkMountFields(parsed, "", unsafe)) {
                    sendError(fd, 400, unsafe);
                } else {
                    const std::string id = parsed.id;
                    if (!addRemoteMount(std::move(parsed))) {
                        sendError(fd, 400, "Mount ID already exists");
                    } else {
                        sendJson(fd, 201, {{"id", id}, {"status", "created"}});
                    }
                }
            } else {
                methodNotAllowed(fd);
            }
        } else if (startsWith(path, kMountPrefix)) {
            const std::string id = afterPrefix(path, kMountPrefix);
            if (method == "DELETE") {
                if (removeRemoteMount(id)) {
                    sendJson(fd, 200, {{"status", "deleted"}});
                } else {
                    sendError(fd, 404, "Mount not found");
                }
            } else if (method == "GET") {
                const NFSConfiguration copy = getNFSConfiguration();
                const auto& mounts = copy.remote_mounts;
                const auto found = std::find_if(mounts.begin(), mounts.end(),
                                                [&](const auto& m) { return m.id == id; });
                if (found == mounts.end()) {
                    sendError(fd, 404, "Mount not found");
                } else {
                    sendJson(fd, 200,
                             {{"unit", GaneshaConfigGenerator::generateMountUnit(*found)}});
                }
            } else {
                methodNotAllowed(fd);
            }
        } else if (path == kGaneshaConfPath) {
            if (method == "GET") {
                sendJson(fd, 200, {{"config", generateGaneshaConf()}});
            } else {
                methodNotAllowed(fd);
            }
        } else if (path == kApplyPath) {
            if (method != "POST") {
                methodNotAllowed(fd);
            } else if (!stepAsideForPrograms()) {
                return;
            } else if (std::string cause; applyNFSConfiguration(&cause, client_gone)) {
                sendJson(fd, 200, {{"status", "applied"}});
            } else {
                // The cause may quote a host program's message: not necessarily UTF-8.
                sendError(fd, 500, sanitize_utf8(std::string(kApplyFailed) + ": " + cause));
            }
        } else if (path == kStatusPath) {
            if (method == "GET") {
                if (!stepAsideForPrograms()) {
                    return;
                }
                const GaneshaConfigGenerator::Presence ganesha =
                    GaneshaConfigGenerator::probePresence(client_gone);
                if (!ganesha.failure.empty()) {
                    // A tool that never ran says nothing of NFS-Ganesha: no answer is made up.
                    sendError(fd, ganesha.may_retry ? 503 : 500,
                              std::string(kStatusUnknown) + ganesha.failure);
                    return;
                }
                const json status = {{"enabled", isNFSEnabled()},
                                     {"ganesha_installed", ganesha.installed},
                                     {"ganesha_version", ganesha.version},
                                     {"running", isNFSRunning()}};
                // The version is a host program's output, possibly cut inside a character:
                // invalid UTF-8 is replaced rather than failing the whole answer.
                sendResponse(fd, 200, status.dump(-1, ' ', false, json::error_handler_t::replace),
                             kJson);
            } else {
                methodNotAllowed(fd);
            }
        } else {
            sendError(fd, 404, "NFS endpoint not found");
        }
    } catch (const std::exception& e) {
        // JSON parse and type errors of the bodies, and the export id conversion. A parse
        // error quotes the bytes it stopped at, which need not be UTF-8: those are replaced,
        // so a bad body is never answered as a server error.
        sendError(fd, 400, sanitize_utf8(e.what()));
    }
}

}  // namespace korvax::data
