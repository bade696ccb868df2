// Route handler of the daemon for /api/v1/sandboxes: an in-memory registry of sandboxes, each a
// docker container (or, without one, a record whose commands run on the host only when the
// operator switched host execution on), created, started, stopped, given commands and deleted.
// Outside commands run without the registry lock; a status is written back only to a record
// that is still there.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/sandbox_runner.h"
#include "common/bounded_json.h"
#include "common/json_numbers.h"
#include "common/memory_account.h"
#include "common/peer_gone.h"
#include "common/stepped_aside.h"
#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "daemon/request_document.h"
#include "storage/confined_tree.h"
#include "storage/storage_paths.h"

namespace korvax::data {

namespace {

using json = nlohmann::json;

constexpr const char* kJsonType = "application/json";
constexpr const char* kCollectionPath = "/api/v1/sandboxes";
constexpr const char* kItemPrefix = "/api/v1/sandboxes/";
constexpr const char* kInvalidJson = "Invalid JSON";
constexpr const char* kNotFound = "Sandbox not found";
constexpr const char* kEndpointNotFound = "Sandboxes endpoint not found";
// Time limit of one exec when the request names none, or zero or less.
constexpr int32_t kDefaultExecTimeLimit = 60;
constexpr const char* kDefaultWorkdir = "/";
// Random bytes of an id (written as hex after "sb-"); taken ids are drawn again at most this
// often.
constexpr std::size_t kIdRandomBytes = 12;
constexpr int kMaxIdDraws = 8;
// An exec on a sandbox without a container while host execution is off, a start of one whose
// container could not be made, and a start whose volumes no longer pass their check.
constexpr int kNoContainerStatus = 409;
constexpr const char* kHostExecOff =
    "Sandbox has no container and host execution is off (--sandbox-host-exec)";
constexpr const char* kNoDockerHostOff =
    "Docker not available - commands of this sandbox will not run (host execution is off)";
constexpr const char* kNoDockerHostOn =
    "Docker not available - commands of this sandbox run on this host without isolation";
// The answer to a create stopped before it made anything (its client has gone, or the daemon
// is stopping), and the output of an exec whose command was stopped so.
constexpr const char* kProgramStoppedRefusal =
    "Server busy: the request's docker command was stopped, try again later";
constexpr const char* kCommandStopped =
    "Command stopped: its client has gone or the daemon is stopping";
// The answer to a create one of whose docker steps could not be started: nothing was made and
// nothing is kept; the reason follows.
constexpr const char* kSandboxNotCreated = "Sandbox not created: ";
// The output of an exec whose command could not be started; the reason follows.
constexpr const char* kExecNotStarted = "Failed to execute command: ";
// The answer to a DELETE whose container steps did not end by themselves: the record stays,
// naming its container, for a later DELETE to finish the removal.
constexpr const char* kSandboxKept = "Sandbox kept: its container was not removed";
// The program's `stop` of a step that changes a container (docker create, start, stop, rm):
// none, so that the step runs to its end within its own deadline whatever the client does, and
// its request is answered for what it did. The daemon stopping still ends it (runProgram).
const std::function<bool()> kCarriedToItsEnd;
// Host paths that a volume never mounts, wherever the volume root lies.
constexpr const char* kDockerSocketName = "docker.sock";
// The storage folder's folder of daemon-wide records (tenant table, API keys).
constexpr const char* kStorageSystemFolder = "system";
// Below the storage folder, where each tenant's own folder lies.
constexpr const char* kStorageTenantsFolder = "/tenants/";

// "sb-" and hex of bytes from the kernel's random source; empty when it fails.
std::string randomSandboxId() {
    unsigned char bytes[kIdRandomBytes];
    std::size_t filled = 0;
    while (filled < sizeof(bytes)) {
        const ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {};
        }
        filled += static_cast<std::size_t>(got);
    }
    static const char kHexDigits[] = "0123456789abcdef";
    std::string id = "sb-";
    for (unsigned char byte : bytes) {
        id.push_back(kHexDigits[byte >> 4]);
        id.push_back(kHexDigits[byte & 0x0f]);
    }
    return id;
}

// Whether `inner` is `outer` or lies below it (both resolved).
bool isWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first ==
           outer.end();
}

// Whether `volume` ("HOST:CONTAINER[:OPTIONS]") mounts a host folder inside `root`: the host
// part absolute, its resolved place (links followed) inside the resolved root and not the root
// of the filesystem, and no docker socket. Whatever the root, the storage folder itself and its
// "system" folder (the tenant table and every API key) are never mounted. An empty message when
// allowed, else why not; when allowed, `*mounted` is the volume docker is given: the resolved
// place in place of the host part. docker cleans a bind source by its text ("a/link/.." becomes
// "a"), so the text as sent would name another place than the one checked.
std::string volumeRefusal(const std::string& volume, const std::string& root,
                          const std::string& storage_path, std::string* mounted) {
    namespace fs = std::filesystem;
    const std::string refused = "Volume not allowed: " + volume;
    const std::size_t colon = volume.find(':');
    if (colon == std::string::npos || colon == 0 || volume[0] != '/') {
        return refused + " (a host path inside " + root + " is required)";
    }
    // Resolved, without a trailing separator (which would add an empty last component).
    auto resolved = [](const std::string& path, std::error_code& error) {
        fs::path place = fs::weakly_canonical(path, error);
        return place.filename().empty() && place != place.root_path() ? place.parent_path() : place;
    };
    std::error_code error;
    const fs::path base = resolved(root, error);
    if (error || root.empty() || base == base.root_path()) {
        return refused + " (no volume root is configured)";
    }
    const fs::path place = resolved(volume.substr(0, colon), error);
    if (error || place == place.root_path()) {
        return refused + " (the filesystem root is never mounted)";
    }
    for (const fs::path& part : place) {
        if (part == kDockerSocketName) {
            return refused + " (the docker socket is never mounted)";
        }
    }
    if (!isWithin(place, base)) {
        return refused + " (host paths must lie inside " + base.string() + ")";
    }
    if (!storage_path.empty()) {
        const fs::path storage = resolved(storage_path, error);
        if (error || place == storage || isWithin(place, storage / kStorageSystemFolder)) {
            return refused + " (the storage folder and its system folder are never mounted)";
        }
    }
    // What exists of the place is resolved; a link left in it leads nowhere yet, and docker
    // would create its target wherever it points.
    fs::path walked;
    for (const fs::path& part : place) {
        walked /= part;
        if (fs::is_symlink(fs::symlink_status(walked, error))) {
            return refused + " (the host path holds a link that leads nowhere)";
        }
    }
    // A link's target may hold the separator of docker's volume syntax.
    if (place.string().find(':') != std::string::npos) {
        return refused + " (the resolved host path holds \":\")";
    }
    *mounted = place.string() + volume.substr(colon);
    return {};
}

// The check of `mounted` (a volume as volumeRefusal gave it to docker) again, right before docker
// is handed it once more: the same rules against the folder as it is now, and no symbolic link
// at all on the host path, walked from "/" one component at a time without following any (the
// part that exists; docker makes the rest). Whoever can write the tenant's folder (over NFS,
// or a sandbox that mounts it) may have swapped a checked folder for a link since. An empty
// message when it still holds, else why not.
std::string volumeRecheckRefusal(const std::string& mounted, const std::string& root,
                                 const std::string& storage_path) {
    std::string again;
    if (std::string refusal = volumeRefusal(mounted, root, storage_path, &again);
        !refusal.empty()) {
        return refusal;
    }
    const std::string refused = "Volume not allowed: " + mounted;
    const std::string place = mounted.substr(0, mounted.find(':'));
    const UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd found =
        top.valid() ? openBelow(top.get(), place.substr(1), O_PATH, LinkRule::kRefuse) : UniqueFd();
    if (found.valid() || errno == ENOENT) {
        return {};
    }
    if (errno == ELOOP) {
        return refused + " (the host path now holds a symbolic link)";
    }
    return refused + " (the host path cannot be checked: " + std::strerror(errno) + ")";
}

// The first volume of `volumes` that no longer passes volumeRecheckRefusal, and why; empty when
// all do.
std::string volumesRecheckRefusal(const std::vector<std::string>& volumes, const std::string& root,
                                  const std::string& storage_path) {
    for (const std::string& volume : volumes) {
        if (std::string refusal = volumeRecheckRefusal(volume, root, storage_path);
            !refusal.empty()) {
            return refusal;
        }
    }
    return {};
}

void sendJson(int client_fd, int status, const json& document) {
    // Command output may hold any bytes: invalid UTF-8 goes out as U+FFFD.
    ZaveVozava::sendResponse(client_fd, status,
                             document.dump(-1, ' ', false, json::error_handler_t::replace),
                             kJsonType);
}

// The members of a create's and of an exec's body that are read: any other member is checked and
// passed over unbuilt.
const std::set<std::string> kCreateMembers = {"name",    "image",   "cpu", "memory",
                                              "timeout", "volumes", "env"};
const std::set<std::string> kExecMembers = {"command", "workdir", "user", "timeout"};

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

// A member of 32-bit integer by the one checked reading: anything but such an integer throws
// JsonNumberOutOfRange naming the key and the value, which the create answers with 400.
bool readSeconds(const json& object, const char* key, int32_t& out) {
    const auto found = object.find(key);
    if (found != object.end()) {
        out = integerField<int32_t>(*found, key);
    }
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

// "timeout" when the time limit ended the command, "completed" for exit status 0, else "failed".
const char* execStatusOf(int exit_code) {
    return exit_code == kTimedOutStatus ? "timeout" : exit_code == 0 ? "completed" : "failed";
}

// What a docker step's command (`program`: "docker", or the step's own words) said, and what
// ended it when it did not end by itself or said nothing: "did not end within N s" after its
// time limit, "was stopped" when the daemon stopped, else how it ended ("exited with status N",
// "was ended by signal N (SIGNAME)"). Never empty: every failure answer carries its reason.
std::string commandReport(const SandboxCommandResult& ran, int time_limit_seconds,
                          const std::string& program = "docker") {
    const std::string said = trimTrailingLineBreaks(ran.output);
    std::string ended;
    if (!ran.started) {
        return program + " " + ran.end_text;  // "could not be started (REASON)", "was stopped"
    } else if (ran.timed_out) {
        ended = "did not end within " + std::to_string(time_limit_seconds) + " s";
    } else if (ran.stopped) {
        ended = "was stopped";
    } else if (!said.empty()) {
        return ran.output;  // as read
    } else {
        ended = ran.end_text;
    }
    return said.empty() ? program + " " + ended : said + " (" + program + " " + ended + ")";
}

// Whether a step's program could not be started (for want of a resource, or of a safe
// supervisor), which is never read as what the program would have answered.
bool notStarted(const SandboxCommandResult& ran) {
    return !ran.started && !ran.stopped;
}

// The status of the answer to a step whose program could not be started: 503 when a later try
// may start it, 500 when the operator has to mend the supervisor first.
int notStartedStatus(const SandboxCommandResult& ran) {
    return ran.start_may_retry ? 503 : 500;
}

// A sandbox whose container could not be made says why ("error").
json summaryOf(const std::string& id, const Sandbox& sandbox) {
    json summary = {{"cpu_limit", sandbox.cpu_limit},
                    {"created_at", sandbox.created_at},
                    {"id", id},
                    {"image", sandbox.image},
                    {"memory_limit", sandbox.memory_limit},
                    {"name", sandbox.name},
                    {"status", sandbox.status}};
    if (!sandbox.error.empty()) {
        summary["error"] = sandbox.error;
    }
    return summary;
}

// An id reserved for a sandbox being created, given back when this goes: whatever ends the
// creation (a refusal at any allocation included), the id is never left reserved for good.
class SandboxIdReservation {
  public:
    // `id` must outlive this.
    SandboxIdReservation(std::mutex& mutex, std::set<std::string>& reserved, const std::string& id)
        : mutex_(mutex), reserved_(reserved), id_(id) {}
    ~SandboxIdReservation() {
        std::lock_guard<std::mutex> lock(mutex_);
        reserved_.erase(id_);
    }
    SandboxIdReservation(const SandboxIdReservation&) = delete;
    SandboxIdReservation& operator=(const SandboxIdReservation&) = delete;

  private:
    std::mutex& mutex_;  // the registry's, guarding `reserved_`
    std::set<std::string>& reserved_;
    const std::string& id_;
};

}  // namespace

void ZaveVozava::handleSandboxesApi(int client_fd, const std::string& method,
                                    const std::string& path, const std::string& body) {
    // Every command of a request ends at once when its client has gone.
    const auto client_gone = [client_fd] { return peerHasGone(client_fd); };
    const int pull_limit = programStepTimeLimit(kDockerPullTimeLimit);
    const int container_limit = programStepTimeLimit(kDockerContainerTimeLimit);
    // A request about to wait for its commands steps aside from the waiting lane's workers for
    // the wait, so that stalled commands of one client never hold the workers the others need;
    // false when the client already holds its part of the workers stepped aside (answered 503).
    const std::string party = requestParty();
    std::optional<SteppedAside> aside;
    auto stepAsideForCommands = [&]() {
        aside.emplace(party);
        if (aside->refused()) {
            sendError(client_fd, 503, kProgramWaitRefused);
            return false;
        }
        return true;
    };
    // Writes `status` to the record of `id` if it is still registered (a sandbox deleted while
    // its command ran is not brought back).
    auto writeStatus = [this](const std::string& id, const std::string& status) {
        std::lock_guard<std::mutex> lock(sandboxes_mutex);
        const auto found = sandboxes.find(id);
        if (found != sandboxes.end()) {
            noteChangeStored();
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
        const std::optional<json> request = requestObjectMembers(body, kCreateMembers);
        bool readable = false;
        try {
            readable = request && readCreateBody(*request, sandbox, spec);
        } catch (const JsonNumberOutOfRange& refused) {
            sendError(client_fd, 400, refused.what());
            return;
        }
        if (!readable) {
            sendError(client_fd, 400, jsonBodyRefusal(body, kInvalidJson));
            return;
        }
        // docker would read an image beginning with "-" as one of its own options.
        if (sandbox.image.empty() || sandbox.image[0] == '-') {
            sendError(client_fd, 400, "Invalid image");
            return;
        }
        // The operator's volume root, else the requesting tenant's own storage folder: a
        // sandbox never sees another tenant's files.
        const std::string tenant = tl_current_tenant_id;
        const std::string volume_root =
            !config.sandbox_volume_root.empty() ? config.sandbox_volume_root
            : config.storage_path.empty() || !isSafePathComponent(tenant)
                ? std::string()
                : config.storage_path + kStorageTenantsFolder + tenant;
        for (std::string& volume : spec.volumes) {
            std::string mounted;
            const std::string refusal =
                volumeRefusal(volume, volume_root, config.storage_path, &mounted);
            if (!refusal.empty()) {
                sendError(client_fd, 400, refusal);
                return;
            }
            volume = std::move(mounted);
        }

        // The id is reserved before any command runs, so no concurrent creation can take it
        // and no live record is ever replaced.
        std::string id;
        {
            std::lock_guard<std::mutex> lock(sandboxes_mutex);
            for (int draw = 0; draw < kMaxIdDraws; ++draw) {
                const std::string candidate = randomSandboxId();
                if (!candidate.empty() && sandboxes.count(candidate) == 0 &&
                    sandbox_ids_reserved.count(candidate) == 0) {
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
        const SandboxIdReservation reservation(sandboxes_mutex, sandbox_ids_reserved, id);

        sandbox.status = "created";
        sandbox.created_at = static_cast<int64_t>(std::time(nullptr));
        spec.name = id;
        spec.image = sandbox.image;
        spec.cpu_limit = sandbox.cpu_limit;
        spec.memory_limit = sandbox.memory_limit;
        if (sandbox.timeout <= 0) {
            sandbox.timeout = Sandbox{}.timeout;  // missing, zero or negative: the default
        }
        spec.timeout_seconds = sandbox.timeout;

        sandbox.volumes = spec.volumes;
        sandbox.volume_root = volume_root;

        if (!stepAsideForCommands()) {
            return;
        }
        std::optional<std::string> warning;
        SandboxCommandResult probed;
        const DockerProbe probe = probeDocker(client_gone, &probed);
        const bool docker_available = probe == DockerProbe::kAvailable;
        // Stopped before anything was made: the client has gone or the daemon is stopping.
        const auto stoppedBeforeChange = [&] { sendError(client_fd, 503, kProgramStoppedRefusal); };
        if (probe == DockerProbe::kStopped) {
            stoppedBeforeChange();
            return;
        }
        // A step that could not be started made nothing: nothing is kept, and the answer says
        // why (a probe that never ran says nothing about docker).
        const auto notCreated = [&](const SandboxCommandResult& ran, const std::string& step) {
            sendError(client_fd, notStartedStatus(ran),
                      kSandboxNotCreated + commandReport(ran, 0, step));
        };
        if (probe == DockerProbe::kNotStarted) {
            notCreated(probed, "docker --version");
            return;
        }
        std::optional<SandboxCommandResult> pulled;
        if (docker_available) {
            pulled = runSandboxCommand(dockerPullArgs(sandbox.image), true, kDockerReadChunk,
                                       pull_limit, client_gone);
            if (pulled->stopped) {
                stoppedBeforeChange();
                return;
            }
            if (notStarted(*pulled)) {
                notCreated(*pulled, "docker pull");
                return;
            }
        }
        if (pulled && pulled->timed_out) {
            // No container without its image: the sandbox is kept in error, as after a failed
            // create, rather than a create that would wait for the same pull again.
            sandbox.status = "error";
            warning = "Docker pull failed: " + commandReport(*pulled, pull_limit);
            sandbox.error = trimTrailingLineBreaks(*warning);
            noteChangeStored();
        } else if (docker_available) {
            // The pull may take long: the volumes are checked again right before docker gets
            // them.
            if (const std::string refusal =
                    volumesRecheckRefusal(spec.volumes, volume_root, config.storage_path);
                !refusal.empty()) {
                sendError(client_fd, 400, refusal);
                return;
            }
            // A container made is this request's change, which its record must name: from the
            // creation on, the request is answered for it and kept to the end (its record kept,
            // with the container or with why there is none), so nothing stops it between a
            // container and its record, leaving one that no listing shows and no DELETE removes.
            // The create runs to its end (or its deadline) whatever the client does.
            noteChangeStored();
            SandboxCommandResult created = runContainerCreate(spec, container_limit);
            if (notStarted(created)) {
                notCreated(created, "docker create");
                return;
            }
            // The id is what docker printed on its standard output; its warnings (no swap
            // limit on this kernel, ...) and failures come on standard error.
            const std::string container_id = containerIdFrom(created.output);
            const bool made = created.started && created.exit_status == 0 && !created.unended();
            if (made && !container_id.empty()) {
                sandbox.container_id = container_id;
            } else {
                created.output += created.error_output;
                sandbox.status = "error";
                warning = made ? "Docker create failed: docker printed no container id (" +
                                     trimTrailingLineBreaks(created.output) + ")"
                               : "Docker create failed: " + commandReport(created, container_limit);
                sandbox.error = trimTrailingLineBreaks(*warning);
                if (made || created.unended()) {
                    // docker may have made the container (it said it did, or it was ended on
                    // the way): its DELETE looks for it by the name it was given.
                    sandbox.unconfirmed_container = spec.name;
                }
            }
        } else {
            warning = config.sandbox_host_exec ? kNoDockerHostOn : kNoDockerHostOff;
        }

        {
            std::lock_guard<std::mutex> lock(sandboxes_mutex);
            // The record outlives the request: a refusal while it is copied in would keep it
            // half-made (its container unnamed in it).
            noteChangeStored();
            const ServiceMemory kept;
            sandboxes.emplace(id, sandbox);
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
        if (!sandbox.error.empty()) {
            reply["error"] = sandbox.error;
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
        // The container the record names, or one its create may have made before that create
        // was ended (named after the sandbox).
        const std::string container =
            !sandbox->container_id.empty() ? sandbox->container_id : sandbox->unconfirmed_container;
        if (!container.empty() && !stepAsideForCommands()) {
            return;
        }
        // The removal begins with the container's: from there the request is answered for it,
        // each step running to its end (or its deadline) whatever the client does. The record
        // goes once its container is gone; a step that did not end by itself leaves the
        // container's state unknown, and the record stays, naming it, for a later DELETE.
        noteChangeStored();
        std::string message = "Sandbox deleted";
        if (!container.empty()) {
            // The stop's output is not read; no rm follows a stop that did not end.
            SandboxCommandResult removed;
            for (const std::string verb : {"stop", "rm"}) {
                removed = runSandboxCommand(dockerContainerArgs(verb, container), verb == "rm",
                                            kDockerReadChunk, container_limit, kCarriedToItsEnd);
                // A step that did not run, or did not end by itself, leaves the container where
                // it may be: the record stays.
                if (!removed.started || removed.unended()) {
                    const int status = notStarted(removed) ? notStartedStatus(removed)
                                       : removed.unended() ? 500
                                                           : 503;  // the daemon is stopping
                    sendError(client_fd, status,
                              std::string(kSandboxKept) + " (" +
                                  commandReport(removed, container_limit, "docker " + verb) + ")");
                    return;
                }
            }
            if (removed.started && removed.exit_status != 0) {
                message = "Sandbox removed (container cleanup: " +
                          commandReport(removed, container_limit) + ")";
            }
        }
        {
            std::lock_guard<std::mutex> lock(sandboxes_mutex);
            noteChangeStored();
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
        // A sandbox whose container could not be made has nothing to start or stop; it stays
        // in error until it is removed. Read from the failure itself, not from the status, so
        // that no order of requests goes round it.
        if (sandbox->container_id.empty() && !sandbox->error.empty()) {
            sendError(client_fd, kNoContainerStatus,
                      std::string("Sandbox cannot ") + (start ? "start" : "stop") +
                          ": its container could not be made (" + sandbox->error + ")");
            return;
        }
        // docker start mounts the volumes again, wherever their host paths lead now.
        if (start && !sandbox->container_id.empty()) {
            if (const std::string refusal = volumesRecheckRefusal(
                    sandbox->volumes, sandbox->volume_root, config.storage_path);
                !refusal.empty()) {
                sendError(client_fd, kNoContainerStatus, refusal);
                return;
            }
        }
        std::string status = sandbox->status;
        bool succeeded = true;
        int failure_status = 500;
        std::string failure;
        if (!sandbox->container_id.empty()) {
            if (!stepAsideForCommands()) {
                return;
            }
            const SandboxCommandResult ran =
                runSandboxCommand(dockerContainerArgs(action, sandbox->container_id), true,
                                  kDockerReadChunk, container_limit, kCarriedToItsEnd);
            // A command that did not end by itself leaves the container's state unknown, and
            // one that could not be started changed nothing: the record keeps its status.
            succeeded = ran.started && ran.exit_status == 0 && !ran.unended();
            failure = commandReport(ran, container_limit);
            if (notStarted(ran)) {
                failure_status = notStartedStatus(ran);
            }
        }
        if (succeeded) {
            status = start ? "running" : "stopped";
            writeStatus(id, status);
        }
        const std::string message =
            succeeded ? (start ? "Sandbox started" : "Sandbox stopped")
                      : (start ? "Docker start failed: " : "Docker stop failed: ") + failure;
        sendJson(client_fd, succeeded ? 200 : failure_status,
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
        const std::optional<json> request = requestObjectMembers(body, kExecMembers);
        bool readable = false;
        try {
            readable = request && readText(*request, "command", command) &&
                       readText(*request, "workdir", workdir) && readText(*request, "user", user) &&
                       readSeconds(*request, "timeout", time_limit);
        } catch (const JsonNumberOutOfRange& refused) {
            sendError(client_fd, 400, refused.what());
            return;
        }
        if (!readable) {
            sendError(client_fd, 400, jsonBodyRefusal(body, kInvalidJson));
            return;
        }
        if (command.empty()) {
            sendError(client_fd, 400, "command is required");
            return;
        }
        if (time_limit <= 0) {
            time_limit = kDefaultExecTimeLimit;
        }

        const bool in_container = !sandbox->container_id.empty();
        if (!in_container && !config.sandbox_host_exec) {
            sendError(client_fd, kNoContainerStatus, kHostExecOff);
            return;
        }
        if (!in_container && !workdir.empty()) {
            struct stat info {};
            if (stat(workdir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                sendError(client_fd, 400, "Working directory not found: " + workdir);
                return;
            }
        }
        std::string status;
        std::string output;
        bool output_truncated = false;
        int exit_code = -1;
        if (!stepAsideForCommands()) {
            return;
        }
        // The status of the answer: 200 for every command that ran, whatever it gave.
        int answer_status = 200;
        // The reply's fields from the command's run.
        const auto takeRun = [&](const SandboxCommandResult& ran) {
            if (notStarted(ran)) {
                status = "error";
                output = kExecNotStarted +
                         commandReport(ran, time_limit, in_container ? "docker" : "sh");
                answer_status = notStartedStatus(ran);
            } else if (!ran.started || ran.stopped) {
                status = "error";
                output = kCommandStopped;
            } else {
                exit_code = ran.exit_status;
                output = ran.output;
                output_truncated = ran.output_truncated;
                status = execStatusOf(exit_code);
            }
        };
        bool start_unended = false;  // its start did not end by itself, or never began
        if (in_container && sandbox->status != "running") {
            // The start mounts the volumes again, wherever their host paths lead now.
            if (const std::string refusal = volumesRecheckRefusal(
                    sandbox->volumes, sandbox->volume_root, config.storage_path);
                !refusal.empty()) {
                sendError(client_fd, kNoContainerStatus, refusal);
                return;
            }
            // The start is a step of its own, under its own deadline and carried to its end
            // whatever the client does; the exec's time limit bounds only docker exec.
            const SandboxCommandResult started =
                runSandboxCommand(dockerContainerArgs("start", sandbox->container_id), true,
                                  kDockerReadChunk, container_limit, kCarriedToItsEnd);
            if (notStarted(started)) {
                // Nothing was started: the record keeps its status, and the command does not run.
                start_unended = true;
                takeRun(started);
            } else if (started.unended()) {
                // The container's state is unknown: its record keeps its status, and the
                // command does not run.
                start_unended = true;
                takeRun(started);
                if (!started.stopped) {
                    output = commandReport(started, container_limit);
                }
            } else {
                writeStatus(id, "running");
            }
        }
        if (start_unended) {
            // Answered with the start's end below.
        } else if (in_container && client_gone()) {
            // The container was started for a client that has gone: its command does not run.
            status = "error";
            output = kCommandStopped;
        } else if (in_container) {
            takeRun(
                runSandboxCommand(containerExecArgs(workdir, user, sandbox->container_id, command),
                                  true, kExecReadChunk, time_limit, client_gone));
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
            takeRun(runSandboxCommand(hostExecArgs(workdir, command), true, kExecReadChunk,
                                      time_limit, client_gone));
        }
        json reply = {{"command", command},     {"docker_execution", in_container},
                      {"exit_code", exit_code}, {"output", std::move(output)},
                      {"sandbox_id", id},       {"status", status}};
        if (output_truncated) {
            // The command ran to its end; only the first kMaxSandboxOutputBytes were kept.
            reply["output_truncated"] = true;
            reply["output_limit_bytes"] = kMaxSandboxOutputBytes;
        }
        sendJson(client_fd, answer_status, reply);
        return;
    }

    sendError(client_fd, 404, kEndpointNotFound);
}

}  // namespace korvax::data
