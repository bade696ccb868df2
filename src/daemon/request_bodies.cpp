// Request bodies: the limit of each route, upload bodies that go to anonymous files instead of
// memory, the shared budget of request bytes held in memory, and reading an upload's JSON form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/bounded_json.h"
#include "daemon/body_limits.h"
#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "daemon/request_lanes.h"
#include "daemon/route_paths.h"
#include "daemon/route_scopes.h"
#include "storage/atomic_file.h"
#include "storage/storage_service.h"

namespace korvax::data {
namespace {

constexpr uint64_t kBytesPerMiB = 1024 * 1024;
constexpr const char* kFormDataNotStored = "Failed to store the request body: ";
// Where a file-backed storage service keeps its tenants' trees, below its storage path: upload
// bodies are written to anonymous files there, on the same file system as their targets, so
// that a finished upload is linked into place rather than copied.
constexpr const char* kTenantsFolder = "/tenants";
// Where bodies wait when neither the tenant trees nor the data folder are on this machine.
constexpr const char* kSystemTemporaryFolder = "/tmp";
// The unique name of a body's file on a file system without anonymous files, unlinked once made.
constexpr const char* kSpoolFileTemplate = "/.kq-body-XXXXXX";
// A body's file outside the tenant trees is the daemon's alone: it is never linked to a name
// anyone else reads.
constexpr unsigned kPrivateSpoolFileMode = 0600;
// Views, as the methods below: every request's plan is made from its method and path twice (as
// it arrives and as it is routed), and a comparison with a view costs no temporary text and,
// when the lengths differ, no more than that test.
constexpr std::string_view kIngestRoute = "/api/v1/vector/ingest";
constexpr std::string_view kForgesRoute = "/api/v1/git/forges";
constexpr std::string_view kScienceKeysRoute = "/api/v1/science/api-keys";
constexpr std::string_view kAgentsRoute = "/api/v1/agents";
constexpr std::string_view kSkillsRoute = "/api/v1/skills";
constexpr std::string_view kAutomationsRoute = "/api/v1/automations";
constexpr std::string_view kDataSourcesRoute = "/api/v1/data/sources";
constexpr std::string_view kWorkspacesRoute = "/api/v1/workspaces";
constexpr std::string_view kPost = "POST";
constexpr std::string_view kPut = "PUT";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Whether `path` is `collection`, a slash and more ("<collection>/<rest>").
bool isBelow(std::string_view path, std::string_view collection) {
    return path.size() > collection.size() && path[collection.size()] == '/' &&
           startsWith(path, collection);
}

// Routes whose body is a file stored as sent (tenant storage, workspace files, model uploads),
// not a JSON document: the JSON limits do not apply to them.
bool takesRawFileBody(const std::string& route) {
    if (isStorageRoute(route)) {
        return true;
    }
    // "<prefix><id>/<what>[/...]" with exactly one id segment.
    auto underId = [&route](std::string_view prefix, std::string_view what, bool deeper) {
        if (!startsWith(route, prefix)) {
            return false;
        }
        const size_t slash = route.find('/', prefix.size());
        if (slash == std::string::npos || slash == prefix.size()) {
            return false;
        }
        const std::string_view tail = std::string_view(route).substr(slash + 1);
        return tail == what || (deeper && isBelow(tail, what));
    };
    return underId("/api/v1/workspaces/", "files", true) ||
           underId("/api/v1/models/", "upload", false);
}

// Routes whose documents are large by nature: batches of embeddings and texts to ingest, task
// outputs, swarm results.
bool takesLargeJsonBody(const std::string& route) {
    return route == kIngestRoute || startsWith(route, "/api/v1/vector/documents/") ||
           startsWith(route, "/api/v1/outputs/") ||
           (startsWith(route, "/api/v1/swarms/") && endsWith(route, "/result"));
}

// Method, request target and decoded path of a request line (or a header block, whose first
// line it is); the path is empty when the target does not decode.
struct MethodAndPath {
    std::string method;
    std::string target;
    std::string path;
};
MethodAndPath methodAndPathOf(const std::string& header_block) {
    MethodAndPath result;
    const std::string line = header_block.substr(0, header_block.find("\r\n"));
    const size_t first_blank = line.find(' ');
    result.method = line.substr(0, first_blank);
    if (first_blank != std::string::npos) {
        const size_t start = first_blank + 1;
        result.target = line.substr(start, line.find(' ', start) - start);
    }
    const DecodedTarget decoded = decodePathSegments(result.target);
    if (decoded.ok) {
        result.path = decoded.path;
    }
    return result;
}

bool isUploadMethod(const std::string& method) {
    return method == kPut || method == kPost;
}

// Backends that keep tenant files as files of this machine.
bool keepsLocalFiles(const ZaveVozavaConfig& config) {
    const std::string& backend = config.storage_backend;
    return config.storage_enabled && backend != "s3" && backend != "minio" && backend != "memory";
}

bool isFolder(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Where bodies wait in files while they arrive. With tenant files on this machine, beside the
// tenant trees: on their file system, so that a finished upload is linked into place rather than
// copied. Otherwise (or when the storage did not make its tree) in the daemon's data folder, else
// the system's temporary folder: a body arriving slowly must wait on disk whatever the storage,
// never in the request memory.
std::string spoolFolderFor(const ZaveVozavaConfig& config) {
    if (keepsLocalFiles(config) && isFolder(config.storage_path + kTenantsFolder)) {
        return config.storage_path + kTenantsFolder;
    }
    if (isFolder(config.data_dir)) {
        return config.data_dir;
    }
    const char* temporary = std::getenv("TMPDIR");
    return temporary != nullptr && isFolder(temporary) ? temporary : kSystemTemporaryFolder;
}

// An anonymous file in `folder`, open for reading and writing, or -1 with errno set. It has no
// name, so a body cut off (or a crash) leaves nothing behind; where the file system cannot make
// one, a file is made under a unique name and unlinked at once. A file beside the tenant trees
// must be a true anonymous file (it is linked into place later), so it takes no such fallback.
int openSpoolFile(const std::string& folder, bool linkable) {
    const mode_t mode = static_cast<mode_t>(linkable ? kSharedFileMode : kPrivateSpoolFileMode);
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    // Older kernels answer EISDIR for a flag they do not know.
    if (fd >= 0 || linkable || (errno != EOPNOTSUPP && errno != EISDIR)) {
        return fd;
    }
    std::string name = folder + kSpoolFileTemplate;
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) {
        ::unlink(name.c_str());
    }
    return named;
}

// The record writes that read their body only for its members, every other member kept as its
// text (tenant_documents.h): creates on the agent, skill and automation collections and replaces
// of one id. An agent's state is stored as sent from the body in memory, so it is not one of
// them; the other paths below an automation's id read no body.
bool writesRecordOfMembers(const std::string& method, const std::string& path) {
    if (method == kPost) {
        return path == kAgentsRoute || path == kSkillsRoute || path == kAutomationsRoute;
    }
    if (method != kPut) {
        return false;
    }
    if (isBelow(path, kAgentsRoute)) {
        return path.find('/', kAgentsRoute.size() + 1) == std::string::npos;
    }
    return isBelow(path, kSkillsRoute) || isBelow(path, kAutomationsRoute);
}

}  // namespace

BodyPlan bodyPlanFor(const std::string& method, const std::string& route) {
    // The path whole, as the handlers read it: a query string is part of its last segment.
    BodyPlan plan;
    if (takesRawFileBody(route)) {
        plan.limit = kMaxRequestBytes;
        plan.too_large = "Request body too large";
        plan.to_file = isUploadMethod(method);
        plan.kind = BodyKind::kFile;
    } else if (takesLargeJsonBody(route)) {
        plan.limit = kMaxLargeJsonBodyBytes;
        plan.too_large = kLargeJsonBodyTooLarge;
        plan.kind = BodyKind::kLargeDocument;
        plan.streamed = streamsDocumentBody(method, route);
        // An ingest's text is held whole while it is cut and embedded.
        plan.streamed_held = plan.streamed && route == kIngestRoute;
    } else {
        plan.limit = kMaxJsonBodyBytes;
        plan.too_large = kJsonBodyTooLarge;
        plan.kind = BodyKind::kDocument;
        plan.streamed = readsDocumentBodyInPlace(method, route);
        // Their records hold about what the body carries: one longer than a request may hold
        // is refused from its head, as before.
        plan.streamed_held = plan.streamed;
    }
    return plan;
}

bool streamsDocumentBody(const std::string& method, const std::string& path) {
    if (!isUploadMethod(method)) {
        return false;
    }
    // "/api/v1/outputs/<task id>" (whatever follows the id is ignored),
    // "/api/v1/swarms/<tenant>/<swarm>/result", a batch of vector documents (whose handler
    // reads one document at a time) and an ingest (whose handler reads the members it takes).
    constexpr std::string_view outputs = "/api/v1/outputs/";
    if (startsWith(path, outputs)) {
        return path.size() > outputs.size() && path[outputs.size()] != '/';
    }
    if (startsWith(path, "/api/v1/vector/documents/") || path == kIngestRoute) {
        return method == kPost;
    }
    return startsWith(path, "/api/v1/swarms/") && endsWith(path, "/result");
}

bool readsDocumentBodyInPlace(const std::string& method, const std::string& path) {
    // A forge add, a key save, a data-source add and a workspace create keep the texts their
    // body carries (an alias, keys, a source's settings, a name), read from the body's file as
    // they are parsed, so the body is not held beside them.
    if (method == kPost && (path == kForgesRoute || path == kScienceKeysRoute ||
                            path == kDataSourcesRoute || path == kWorkspacesRoute)) {
        return true;
    }
    return writesRecordOfMembers(method, path);
}

std::optional<HeadRefusal> ZaveVozava::refusalBeforeBody(const std::string& header_block,
                                                         const BodyPlan& plan,
                                                         uint64_t declared_bytes) const {
    // The checks every request meets before a handler runs (origin, host, key), now.
    RequestIdentity identity;
    if (const auto refusal = refusalByHeaders(header_block, &identity)) {
        return HeadRefusal{refusal->code, refusal->message};
    }
    const MethodAndPath request = methodAndPathOf(header_block);
    if (request.path.empty()) {
        return std::nullopt;  // the route table refuses it
    }
    // A key's reach where the route alone decides it (the body is not there yet).
    if (!identity.credential.empty() &&
        keyBeyondScopeByRoute(identity.tenant_id, routeScopeOf(request.method, request.path))
            .value_or(false)) {
        return HeadRefusal{403, kKeyAccessDenied};
    }
    // An upload the tenant's quota could not take whatever else happens meanwhile, in the
    // tenant its handler would write to. Only a body that can only be stored as sent: the JSON
    // form stores its "data", and the quota is held to that once the body is read.
    const auto storage = loadService(storage_service);
    if (plan.to_file && storage && isStorageRoute(request.path) &&
        !mayBeJsonFormUpload(declared_bytes)) {
        const std::string tenant = storageRoutePieces(request.path).tenant_id;
        const std::optional<int64_t> unused = storage->unusedQuotaBytes(tenant);
        if (unused && declared_bytes > static_cast<uint64_t>(*unused)) {
            // Answered as the route answers a write the quota refused: with its result.
            StorageResult refused;
            refused.success = false;
            refused.error = kQuotaExceededError + tenant;
            return HeadRefusal{kQuotaRefusalStatus, refused.error, refused.toJson().dump()};
        }
    }
    return std::nullopt;
}

RequestReadLimits ZaveVozava::requestReadLimits() {
    return RequestReadLimits();
}

uint64_t ZaveVozava::requestMemoryInUse() const {
    return request_memory_ ? request_memory_->inUse() : 0;
}

const RequestBodyPolicy* ZaveVozava::requestBodyPolicy() {
    if (body_policy_) {
        return body_policy_.get();
    }
    const uint64_t budget_bytes =
        config.request_memory_budget_mb > 0
            ? static_cast<uint64_t>(config.request_memory_budget_mb) * kBytesPerMiB
            : kRequestMemoryBudgetBytes;
    request_memory_ =
        std::make_unique<RequestMemoryBudget>(budget_bytes, budget_bytes / kStatusReserveDivisor);
    body_policy_ = std::make_unique<RequestBodyPolicy>();
    body_policy_->budget = request_memory_.get();
    body_policy_->plan = [](const std::string& header_block) {
        // A target that does not decode is refused by the route table, and meanwhile held to
        // the smallest limit.
        const MethodAndPath request = methodAndPathOf(header_block);
        return bodyPlanFor(request.method, request.path);
    };
    body_policy_->status_route = [](const std::string& request_line) {
        const MethodAndPath request = methodAndPathOf(request_line);
        return requestLaneOf(request.method, request.target) == RequestLane::kStatus;
    };
    body_policy_->refuse_head = [this](const std::string& header_block, const BodyPlan& plan,
                                       uint64_t declared_bytes) {
        return refusalBeforeBody(header_block, plan, declared_bytes);
    };
    // Every configuration has a place for bodies in files, with the same byte-counted bound and
    // the same share of it for each client.
    upload_spool_ = std::make_unique<UploadSpoolBudget>(kMaxSpooledUploadBytes);
    body_policy_->spool = upload_spool_.get();
    body_policy_->write_files_elsewhere = true;
    const std::string folder = spoolFolderFor(config);
    // Only a file beside the tenant trees is ever linked into place.
    const bool linkable = folder == config.storage_path + kTenantsFolder;
    logInfo("[ZaveVozava] Request bodies wait in files in " + folder);
    body_policy_->open_body_file = [folder, linkable]() { return openSpoolFile(folder, linkable); };
    return body_policy_.get();
}

bool ZaveVozava::readUploadForm(const std::string& body, UploadForm* form, BudgetHold* hold,
                                int* status, std::string* error) {
    // The body's size comes from where it is: a body spooled to a file is in memory no more.
    const int file = currentRequestBody().file;
    uint64_t size = body.size();
    if (file >= 0) {
        struct stat info {};
        if (::fstat(file, &info) != 0) {
            return true;  // stored raw: the write reports the file it cannot read
        }
        size = static_cast<uint64_t>(info.st_size);
    }
    // Only a body small enough to be read as the form is the form; a larger one that starts
    // with "{" (JSON lines, GeoJSON) is a file like any other, stored as sent.
    if (!mayBeJsonFormUpload(size) ||
        !(file >= 0 ? fileStartsAsJsonObject(file) : startsAsJsonObject(body))) {
        return true;
    }
    const std::string& client = currentRequestBody().memory.client();
    if (file >= 0 && body_policy_ && body_policy_->open_body_file) {
        // Its "data" is decoded from the body's file into a file of its own, beside the tenant
        // trees as the body's is (linked into place as it is): only the reading's buffers and
        // the small texts the form gives are held, whatever the body's size.
        UniqueFd data_file(body_policy_->open_body_file());
        if (!data_file.valid()) {
            *status = 500;
            *error = kFormDataNotStored + std::string(std::strerror(errno));
            return false;
        }
        *hold = BudgetHold(request_memory_.get(), client);
        if (!hold->growTo(kFormFileReadBytes)) {
            *status = 503;
            *error = kRequestMemoryBusy;
            return false;
        }
        *form = readUploadFormToFile(file, std::move(data_file), [hold](uint64_t kept) {
            return hold->growTo(kFormFileReadBytes + kept);
        });
        if (form->memory_refused) {
            *status = 503;
            *error = kRequestMemoryBusy;
            return false;
        }
        if (form->file_error != 0) {
            *status = 500;
            *error = kFormDataNotStored + std::string(std::strerror(form->file_error));
            return false;
        }
        return true;
    }
    // The "data" text is read whole: up to twice the body while the parser's buffer doubles.
    if (request_memory_ && 2 * size > request_memory_->mostForOneRequest(client)) {
        *status = 413;  // it could never be held: no use trying again later
        *error = bodyBeyondMemoryBudget(*request_memory_, client);
        return false;
    }
    *hold = BudgetHold(request_memory_.get(), client);
    if (!hold->growTo(2 * size)) {
        *status = 503;
        *error = kRequestMemoryBusy;
        return false;
    }
    *form = file >= 0 ? readUploadFormFromFile(file) : korvax::data::readUploadForm(body);
    return true;
}

}  // namespace korvax::data
