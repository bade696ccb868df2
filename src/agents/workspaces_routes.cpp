// Route handler of workspaces (/api/v1/workspaces): folders of working files in
// "workspaces/<id>" of a tenant's storage, each with its document ".workspace.json". A create
// works in the tenant its body names; every other route in the request tenant.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/document_ids.h"
#include "agents/json_text.h"
#include "agents/listing_entries.h"
#include "agents/tenant_documents.h"
#include "common/canonical_json.h"
#include "common/resource_ids.h"
#include "daemon/data_daemon.h"
#include "daemon/request_document.h"
#include "daemon/route_paths.h"
#include "storage/storage_paths.h"

namespace korvax::data {
namespace {

using json = nlohmann::json;

const std::string kCollection = "/api/v1/workspaces";
const std::string kIdPrefix = "/api/v1/workspaces/";
const std::string kDirectory = "workspaces";
const std::string kDocumentName = ".workspace.json";
const std::string kFilesSubPath = "/files";
const std::string kGeneratedIdPrefix = "ws-";
constexpr const char* kDefaultTenant = "default";
constexpr const char* kFileContentType = "text/plain";
constexpr const char* kWorkspaceNotFound = "Workspace not found";
constexpr const char* kFileNotFound = "File not found";
constexpr const char* kFilePathRequired = "File path required";
constexpr const char* kInvalidWorkspaceId = "Invalid workspace id";
// The members of a create's body that are read: anything else is checked and passed over.
const std::set<std::string> kCreateMembers = {"tenant_id", "id", "name"};

std::string workspaceDir(const std::string& id) {
    return kDirectory + "/" + id;
}

// The body's string `key` moved out of it, or nothing when absent; throws the library's type
// error for a value of another type. Moved: a name may be megabytes long.
std::optional<std::string> takeString(json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        return it->get<std::string>();  // throws the type error naming the value's type
    }
    return std::move(it->get_ref<std::string&>());
}

void createWorkspace(ZaveVozava& daemon, int client_fd, const std::string& body) {
    std::string tenant;
    std::optional<std::string> id;
    std::optional<std::string> name;
    try {
        json request = requestMembers(body, kCreateMembers, UnreadMembers::kDropped).read;
        requireObject(request);
        tenant = takeString(request, "tenant_id").value_or(kDefaultTenant);
        id = takeString(request, "id");
        name = takeString(request, "name");
    } catch (const std::exception& e) {
        documents::sendError(client_fd, 400, e.what());
        return;
    }
    std::optional<documents::ClaimedId> claim;  // held until the workspace's folder exists
    if (!id) {
        claim = documents::claimUnusedId(daemon, tenant, kGeneratedIdPrefix, workspaceDir);
        if (!claim) {
            documents::sendError(client_fd, 500, documents::kNoUnusedId);
            return;
        }
        id = claim->id;
    } else if (const std::string problem = documentIdWriteProblem(*id, kInvalidWorkspaceId);
               !problem.empty()) {
        documents::sendError(client_fd, 400, problem);
        return;
    }
    const std::string dir = workspaceDir(*id);
    const StorageResult made = daemon.storageMkdir(tenant, dir);
    claim.reset();
    if (!made.success) {
        documents::sendError(client_fd, 500, made.error);
        return;
    }
    const int64_t created_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    // The stored document and the answer are written around one dumped text of the name, as
    // compactJson writes them (keys in ascending order), rather than through values that would
    // each copy it: a name may be megabytes long.
    const std::string& display_name = name ? *name : *id;
    auto dumped_name = std::make_shared<std::string>();
    // Room for the quotes too: the closing one would otherwise grow the text by copying it.
    dumped_name->reserve(display_name.size() + 2);
    appendDumpedString(*dumped_name, display_name);
    name.reset();
    std::string dumped_id;
    appendDumpedString(dumped_id, *id);
    std::string dumped_tenant;
    appendDumpedString(dumped_tenant, tenant);
    const std::string document_head =
        "{\"created_at\":" + std::to_string(created_ns) + ",\"id\":" + dumped_id + ",\"name\":";
    const std::string document_tail = ",\"tenant_id\":" + dumped_tenant + "}";
    StorageWriteRequest write =
        documents::writeRequest(tenant, dir + "/" + kDocumentName, "", documents::kJsonType);
    write.data.reserve(document_head.size() + dumped_name->size() + document_tail.size());
    write.data.append(document_head).append(*dumped_name).append(document_tail);
    const StorageResult written = daemon.storageWrite(write);
    write.data = std::string();
    if (!written.success) {
        documents::sendWriteFailure(client_fd, written);
        return;
    }
    std::string dumped_dir;
    appendDumpedString(dumped_dir, dir);
    ZaveVozava::sendSharedPieces(client_fd, 201,
                                 "{\"id\":" + dumped_id + ",\"name\":", std::move(dumped_name),
                                 ",\"path\":" + dumped_dir + "}", documents::kJsonType);
}

void listWorkspaces(ZaveVozava& daemon, int client_fd, const std::string& tenant) {
    json workspaces = json::array();
    const StorageResult listing =
        daemon.storageList(documents::listRequest(tenant, kDirectory, false));
    if (!listing.success && !documents::collectionMissing(daemon, tenant, kDirectory)) {
        documents::sendError(client_fd, 500, listing.error);
        return;
    }
    for (FileEntry entry : listing.entries) {
        entry.path = workspaceDir(entry.name);  // every backend: relative to the tenant's root
        workspaces.push_back(workspaceListEntry(entry));
    }
    documents::sendJson(client_fd, 200, {{"workspaces", workspaces}});
}

// GET or DELETE of "/api/v1/workspaces/<id>" (with or without a trailing "/").
void serveWorkspace(ZaveVozava& daemon, int client_fd, const std::string& method,
                    const std::string& tenant, const std::string& id) {
    if (method != "GET" && method != "DELETE") {
        documents::sendError(client_fd, 405, documents::kMethodNotAllowed);
        return;
    }
    if (!isUsableDocumentId(id)) {
        documents::sendError(client_fd, 404, kWorkspaceNotFound);
        return;
    }
    if (method == "GET") {
        std::string error;
        if (!daemon.sendStoredFile(client_fd, tenant, workspaceDir(id) + "/" + kDocumentName,
                                   documents::kJsonType, "", &error)) {
            documents::sendError(client_fd, 404, kWorkspaceNotFound);
        }
        return;
    }
    const StorageResult removed = daemon.storageDelete(tenant, workspaceDir(id), true);
    if (!removed.success) {
        documents::sendFailureOnPath(daemon, client_fd, tenant, workspaceDir(id), removed,
                                     kWorkspaceNotFound);
        return;
    }
    documents::sendJson(client_fd, 200, {{"deleted", true}});
}

// The file routes of one workspace; `file_path` is empty for "/files" and "/files/".
void serveFiles(ZaveVozava& daemon, int client_fd, const std::string& method,
                const std::string& tenant, const std::string& id, const std::string& file_path,
                const std::string& body) {
    const bool is_write = method == "PUT" || method == "POST";
    if (method != "GET" && method != "DELETE" && !is_write) {
        documents::sendError(client_fd, 405, documents::kMethodNotAllowed);
        return;
    }
    const bool id_usable = isUsableDocumentId(id);
    const std::string storage_path = workspaceDir(id) + "/" + file_path;
    if (method == "GET" && file_path.empty()) {
        if (!id_usable) {
            documents::sendError(client_fd, 404, kWorkspaceNotFound);
            return;
        }
        const StorageResult listing = daemon.storageList(
            documents::clientListRequest(tenant, workspaceDir(id), true, client_fd));
        if (documents::endedWithoutListing(client_fd, listing)) {
            return;
        }
        if (!listing.success) {
            documents::sendFailureOnPath(daemon, client_fd, tenant, workspaceDir(id), listing,
                                         kWorkspaceNotFound);
            return;
        }
        json files = json::array();
        for (const FileEntry& entry : listing.entries) {
            files.push_back(workspaceFileEntry(entry));
        }
        documents::sendJson(client_fd, 200, {{"files", files}});
    } else if (method == "GET") {
        // Sent from where it is stored, never copied whole into the request's memory.
        std::string error;
        if (!id_usable ||
            !daemon.sendStoredFile(client_fd, tenant, storage_path, kFileContentType, "", &error)) {
            documents::sendError(client_fd, 404, kFileNotFound);
        }
    } else if (!isUsableDocumentId(file_path)) {
        // Empty, or only "." and ".." components: it would name the workspace itself.
        documents::sendError(client_fd, 400, kFilePathRequired);
    } else if (const std::string too_long = fileNameLengthProblem(file_path);
               is_write && !too_long.empty()) {
        documents::sendError(client_fd, 400, too_long);
    } else if (is_write && !documentIdWriteProblem(id, kInvalidWorkspaceId).empty()) {
        documents::sendError(client_fd, 400, documentIdWriteProblem(id, kInvalidWorkspaceId));
    } else if (!id_usable) {
        documents::sendError(client_fd, 404, kFileNotFound);
    } else if (!is_write) {
        const StorageResult removed = daemon.storageDelete(tenant, storage_path, false);
        if (!removed.success) {
            documents::sendFailureOnPath(daemon, client_fd, tenant, storage_path, removed,
                                         kFileNotFound);
        } else {
            documents::sendJson(client_fd, 200, {{"deleted", true}});
        }
    } else {
        // A body that arrived in a file is stored from there, never read into memory.
        const int body_file = currentRequestBody().file;
        StorageWriteRequest request = documents::writeRequest(
            tenant, storage_path, body_file >= 0 ? std::string() : body, "");
        request.data_file = body_file;
        const StorageResult result = daemon.storageWrite(request);
        if (!result.success) {
            documents::sendWriteFailure(client_fd, result);
        } else {
            // The storage drops "." and ".." components: the reply names the file written.
            documents::sendJson(client_fd, 200,
                                {{"path", sanitizeStoragePath(storage_path)}, {"written", true}});
        }
    }
}

}  // namespace

void ZaveVozava::handleWorkspacesApi(int client_fd, const std::string& method,
                                     const std::string& path, const std::string& body) {
    const std::string tenant = tl_current_tenant_id;
    if (path == kCollection) {
        if (method == "GET") {
            listWorkspaces(*this, client_fd, tenant);
        } else if (method == "POST") {
            createWorkspace(*this, client_fd, body);
        } else {
            documents::sendError(client_fd, 405, documents::kMethodNotAllowed);
        }
        return;
    }
    if (path.compare(0, kIdPrefix.size(), kIdPrefix) != 0) {
        documents::sendError(client_fd, 404, "Workspaces endpoint not found");
        return;
    }
    const IdAndSubPath piece = splitIdAndSubPath(path.substr(kIdPrefix.size()));
    const std::string& sub = piece.sub_path;
    if (sub.empty() || sub == "/") {
        serveWorkspace(*this, client_fd, method, tenant, piece.id);
    } else if (sub == kFilesSubPath ||
               sub.compare(0, kFilesSubPath.size() + 1, kFilesSubPath + "/") == 0) {
        const std::string file_path =
            sub.size() > kFilesSubPath.size() + 1 ? sub.substr(kFilesSubPath.size() + 1) : "";
        serveFiles(*this, client_fd, method, tenant, piece.id, file_path, body);
    } else {
        documents::sendError(client_fd, 404, "Unknown workspace endpoint");
    }
}

}  // namespace korvax::data
