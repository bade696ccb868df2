// Route handler of the daemon for /api/v1/sandboxes: an in-memory registry of sandboxes, each a
// docker container (or, without docker, a record whose commands run on the host), created,
// started, stopped, given commands and deleted. Outside commands run without the registry lock;
// a status is written back only to a record that is still there.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/sandbox_runner.h"
#include "daemon/daemon_log.h"
#include "common/bounded_json.h"
#include "daemon/data_daemon.h"

namespace korvax::data {

namespace {

using json = nlohmann::json;

constexpr const char* kJsonType = "application/json";
constexpr const char* kCollectionPath = "/api/v1/sandboxes";
constexpr const char* kItemPrefix = "/api/v1/sandboxes/";
constexpr const char* kInvalidJson = "Invalid JSON";
constexpr const char* kNotFound = "Sandbox not found";
constexpr const char* kEndpointNotFound = "Sandboxes endpoint not found";
constexpr int32_t kDefaultExecTimeLimit = 60;
constexpr const char* kDefaultWorkdir = "/";
// The random part of an id is below this; taken ids are drawn again at most this often.
constexpr int kIdRandomRange = 10000;
constexpr int kMaxIdDraws = 1000;
// Exit status with which `timeout` reports that the limit expired.
constexpr int kTimedOutStatus = 124;

void sendJson(int client_fd, int status, const json& document) {
    // Command output may hold any bytes: invalid UTF-8 goes out as U+FFFD.
    ZaveVozava::sendResponse(client_fd, status,
                             document.dump(-1, ' ', false, json::error_handler_t::replace),
                             kJsonType);
}

std::optional<json> parseObjectBody(const std::string& body) {
    json parsed = parseBoundedJsonOrDiscarded(body);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}

// A string member into `out` (kept when absent); false when present with another type.
bool readText(const json& object, const char* key, std::string& out) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return true;
    }
    if (!found->is_string()) {
        return false;
    }
    out = found->get<std::string>();
    return true;
}

// A number member cut toward zero and held in the 32-bit range; false for any other type.
bool readSeconds(const json& object, const char* key, int32_t& out) {
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    const auto found = object.find(key);
    if (found == object.end()) {
        return true;
    }
    if (!found->is_number()) {
        return false;
    }
    const double value = std::trunc(found->get<double>());
    out = static_cast<int32_t>(value < kMin ? kMin : value > kMax ? kMax : value);
    return true;
}

// What a create body asks for. False when a key holds what it cannot.
bool readCreateBody(const json& body, Sandbox& sandbox, ContainerSpec& spec) {
    if (!readText(body, "name", sandbox.name) || !readText(body, "image", sandbox.image) ||
        !readText(body, "cpu", sandbox.cpu_limit) ||
        !readText(body, "memory", sandbox.memory_limit) ||
        !readSeconds(body, "timeout", sandbox.timeout)) {
        return false;
    }
    if (const auto volumes = body.find("volumes"); volumes != body.end() && !volumes->is_null()) {
        if (!volumes->is_array()) {
            return false;
        }
        for (const json& volume : *volumes) {
            if (!volume.is_string()) {
                return false;
            }
            spec.volumes.push_back(volume.get<std::string>());
        }
    }
    if (const auto env = body.find("env"); env != body.end() && !env->is_null()) {
        if (!env->is_object()) {
            return false;
        }
        for (const auto& [key, value] : env->items()) {
            if (!value.is_string()) {
                return false;
            }
            spec.env[key] = value.get<std::string>();
        }
    }
    return true;
}

json summaryOf(const std::string& id, const Sandbox& sandbox) {
    return json{{"cpu_limit", sandbox.cpu_limit},
                {"created_at", sandbox.created_at},
                {"id", id},
                {"image", sandbox.image},
                {"memory_limit", sandbox.memory_limit},
                {"name", sandbox.name},
                {"status", sandbox.status}};
}

}  // namespace

void ZaveVozava::handleSandboxesApi(int client_fd, const std::string& method,
                                    const std::string& path, const std::string& body) {
    // Writes `status` to the record of `id` if it is still registered (a sandbox deleted while
    // its command ran is not brought back).
    auto writeStatus = [this](const std::string& id, const std::string& status) {
        std::lock_guard<std::mutex> lock(sandboxes_mutex);
        const auto found = sandboxes.find(id);
        if (found != sandboxes.end()) {
            found->second.status = status;
        }
    };
    // A copy of the record of `id`, or nothing.
    auto findSandbox = [this](const std::string& id) -> std::optional<Sandbox> {
        std::lock_guard<std::mutex> lock(sandboxes_mutex);
        const auto found = sandboxes.find(id);
        if (found == sandboxes.end()) {
            return std::nullopt;
        }
        return found->second;
    };

    // ---- Collection ---------------------------------------------------------------------------
    if (path == kCollectionPath) {
        if (method == "GET") {
            json list = json::array();
            {
                std::lock_guard<std::mutex> lock(sandboxes_mutex);
                for (const auto& [id, sandbox] : sandboxes) {
                    list.push_back(summaryOf(id, sandbox));
                }
            }
            sendJson(client_fd, 200, json{{"sandboxes", std::move(list)}});
            return;
        }
        if (method != "POST") {
            sendError(client_fd, 405, "Method not allowed");
            return;
        }

        Sandbox sandbox;
        ContainerSpec spec;
        const std::optional<json> request = parseObjectBody(body);
        if (!request || !readCreateBody(*request, sandbox, spec)) {
            sendError(client_fd, 400, kInvalidJson);
            return;
        }
        // docker would read an image beginning with "-" as one of its own options.
        if (sandbox.image.empty() || sandbox.image[0] == '-') {
            sendError(client_fd, 400, "Invalid image");
            return;
        }

        // The id is reserved before any command runs, so no concurrent creation can take it
        // and no live record is ever replaced.
        std::string id;
        {
            std::lock_guard<std::mutex> lock(sandboxes_mutex);
            const std::string stem = "sb-" + std::to_string(std::time(nullptr)) + "-";
            for (int draw = 0; draw < kMaxIdDraws; ++draw) {
                const std::string candidate = stem + std::to_string(std::rand() % kIdRandomRange);
                if (sandboxes.count(candidate) == 0 && sandbox_ids_reserved.count(candidate) == 0) {
                    id = candidate;
                    break;
                }
            }
            if (!id.empty()) {
                sandbox_ids_reserved.insert(id);
            }
        }
        if (id.empty()) {
            sendError(client_fd, 500, "Failed to generate a unique sandbox id");
            return;
        }

        sandbox.status = "created";
        sandbox.created_at = static_cast<int64_t>(std::time(nullptr));
        spec.name = id;
        spec.image = sandbox.image;
        spec.cpu_limit = sandbox.cpu_limit;
        spec.memory_limit = sandbox.memory_limit;
        spec.timeout_seconds = sandbox.timeout;

        std::optional<std::string> warning;
        const bool docker_available = probeDocker();
        if (docker_available) {
            runSandboxCommand(dockerPullArgs(sandbox.image), true);
            const SandboxCommandResult created = runSandboxCommand(dockerCreateArgs(spec), true);
            if (created.started && created.exit_status == 0) {
                sandbox.container_id = trimTrailingLineBreaks(created.output);
            } else if (created.started) {
                sandbox.status = "error";
                warning = "Docker create failed: " + created.output;
            }
        } else {
            warning = "Docker not available - sandbox will use mock execution";
        }

        {
            std::lock_guard<std::mutex> lock(sandboxes_mutex);
            sandboxes[id] = sandbox;
            sandbox_ids_reserved.erase(id);
        }
        json reply = {{"container_id", sandbox.container_id},
                      {"docker_available", docker_available},
                      {"id", id},
                      {"image", sandbox.image},
                      {"name", sandbox.name},
                      {"status", sandbox.status}};
        if (warning) {
            reply["warning"] = *warning;
        }
        sendJson(client_fd, 201, reply);
        return;
    }

    const std::string prefix = kItemPrefix;
    if (path.compare(0, prefix.size(), prefix) != 0) {
        sendError(client_fd, 404, kEndpointNotFound);
        return;
    }
    const std::string rest = path.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    const std::string id = rest.substr(0, slash);
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);

    // ---- One sandbox ------------------------------------------------------------------------
    if (action.empty() && method == "GET") {
        const std::optional<Sandbox> sandbox = findSandbox(id);
        sandbox ? sendJson(client_fd, 200, summaryOf(id, *sandbox))
                : sendError(client_fd, 404, kNotFound);
        return;
    }

    if (action.empty() && method == "DELETE") {
        const std::optional<Sandbox> sandbox = findSandbox(id);
        if (!sandbox) {
            sendError(client_fd, 404, kNotFound);
            return;
        }
        std::string message = "Sandbox deleted";
        if (!sandbox->container_id.empty()) {
            runSandboxCommand(dockerContainerArgs("stop", sandbox->container_id), false);
            const SandboxCommandResult removed =
                runSandboxCommand(dockerContainerArgs("rm", sandbox->container_id), true);
            if (removed.started && removed.exit_status != 0) {
                message = "Sandbox removed (container cleanup: " + removed.output + ")";
            }
        }
        {
            std::lock_guard<std::mutex> lock(sandboxes_mutex);
            sandboxes.erase(id);
        }
        sendJson(client_fd, 200, json{{"message", message}});
        return;
    }

    if (method == "POST" && (action == "start" || action == "stop")) {
        const bool start = action == "start";
        const std::optional<Sandbox> sandbox = findSandbox(id);
        if (!sandbox) {
            sendError(client_fd, 404, kNotFound);
            return;
        }
        std::string status = sandbox->status;
        bool succeeded = true;
        std::string failure;
        if (!sandbox->container_id.empty()) {
            const SandboxCommandResult ran =
                runSandboxCommand(dockerContainerArgs(action, sandbox->container_id), true);
            succeeded = !ran.started || ran.exit_status == 0;
            failure = ran.output;
        }
        if (succeeded) {
            status = start ? "running" : "stopped";
            writeStatus(id, status);
        }
        const std::string message =
            succeeded ? (start ? "Sandbox started" : "Sandbox stopped")
                      : (start ? "Docker start failed: " : "Docker stop failed: ") + failure;
        sendJson(client_fd, succeeded ? 200 : 500,
                 json{{"id", id}, {"message", message}, {"status", status}});
        return;
    }

    if (method == "POST" && action == "exec") {
        const std::optional<Sandbox> sandbox = findSandbox(id);
        if (!sandbox) {
            sendError(client_fd, 404, kNotFound);
            return;
        }
        std::string command;
        std::string workdir = kDefaultWorkdir;
        std::string user;
        int32_t time_limit = kDefaultExecTimeLimit;
        const std::optional<json> request = parseObjectBody(body);
        if (!request || !readText(*request, "command", command) ||
            !readText(*request, "workdir", workdir) || !readText(*request, "user", user) ||
            !readSeconds(*request, "timeout", time_limit)) {
            sendError(client_fd, 400, kInvalidJson);
            return;
        }
        if (command.empty()) {
            sendError(client_fd, 400, "command is required");
            return;
        }

        const bool in_container = !sandbox->container_id.empty();
        std::string status;
        std::string output;
        int exit_code = -1;
        if (in_container) {
            if (sandbox->status != "running") {
                runSandboxCommand(dockerContainerArgs("start", sandbox->container_id), true);
                writeStatus(id, "running");
            }
            const SandboxCommandResult ran = runSandboxCommand(
                containerExecArgs(time_limit, workdir, user, sandbox->container_id, command), true,
                kExecReadChunk);
            if (!ran.started) {
                status = "error";
                output = "Failed to execute command";
            } else {
                exit_code = ran.exit_status;
                output = ran.output;
                status = exit_code == kTimedOutStatus ? "timeout"
                         : exit_code == 0             ? "completed"
                                                      : "failed";
            }
        } else {
            bool first_on_host = false;
            {
                std::lock_guard<std::mutex> lock(sandboxes_mutex);
                const auto found = sandboxes.find(id);
                if (found != sandboxes.end() && !found->second.host_warning_logged) {
                    found->second.host_warning_logged = true;
                    first_on_host = true;
                }
            }
            if (first_on_host) {
                logError("[Sandbox] WARNING: sandbox " + id +
                         " has no container; its commands run on this host without isolation");
            }
            const SandboxCommandResult ran =
                runSandboxCommand(hostExecArgs(time_limit, workdir, command), true, kExecReadChunk);
            status = "completed";
            if (ran.started) {
                exit_code = ran.exit_status;
                output = ran.output;
                if (exit_code == kTimedOutStatus) {
                    status = "timeout";
                }
            }
        }
        sendJson(client_fd, 200,
                 json{{"command", command},
                      {"docker_execution", in_container},
                      {"exit_code", exit_code},
                      {"output", output},
                      {"sandbox_id", id},
                      {"status", status}});
        return;
    }

    sendError(client_fd, 404, kEndpointNotFound);
}

}  // namespace korvax::data
