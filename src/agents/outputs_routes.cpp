// Route handler of task outputs (/api/v1/outputs): the output document of a task in
// "outputs/<task id>/output.json" of the request tenant's storage, beside whatever artifact
// files other clients put in the task's directory.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/document_ids.h"
#include "agents/listing_entries.h"
#include "agents/tenant_documents.h"
#include "daemon/data_daemon.h"
#include "daemon/stored_documents.h"

namespace korvax::data {
namespace {

using json = nlohmann::json;

const std::string kCollection = "/api/v1/outputs";
const std::string kIdPrefix = "/api/v1/outputs/";
const std::string kDirectory = "outputs";
constexpr const char* kOutputNotFound = "Output not found";
constexpr const char* kInvalidTaskId = "Invalid task id";

std::string taskDir(const std::string& task_id) {
    return kDirectory + "/" + task_id;
}

void listOutputs(ZaveVozava& daemon, int client_fd, const std::string& tenant) {
    const StorageResult listing =
        daemon.storageList(documents::listRequest(tenant, kDirectory, false));
    if (!listing.success && !documents::collectionMissing(daemon, tenant, kDirectory)) {
        documents::sendError(client_fd, 500, listing.error);
        return;
    }
    json outputs = json::array();
    for (FileEntry entry : listing.entries) {
        entry.path = taskDir(entry.name);  // every backend: relative to the tenant's root
        outputs.push_back(outputListEntry(entry));
    }
    documents::sendJson(client_fd, 200, {{"outputs", outputs}});
}

// The output document, else the task's artifacts, else 404.
void readOutput(ZaveVozava& daemon, int client_fd, const std::string& tenant,
                const std::string& task_id) {
    // Sent as stored, from where it is stored: no copy in the request's memory.
    std::string error;
    if (daemon.sendStoredFile(client_fd, tenant, taskDir(task_id) + "/output.json",
                              documents::kJsonType, "", &error)) {
        return;
    }
    const StorageResult listing =
        daemon.storageList(documents::clientListRequest(tenant, taskDir(task_id), true, client_fd));
    if (documents::endedWithoutListing(client_fd, listing)) {
        return;
    }
    if (!listing.success || listing.entries.empty()) {
        documents::sendError(client_fd, 404, kOutputNotFound);
        return;
    }
    json artifacts = json::array();
    for (const FileEntry& entry : listing.entries) {
        artifacts.push_back(artifactEntry(entry));
    }
    documents::sendJson(client_fd, 200, {{"artifacts", artifacts}, {"task_id", task_id}});
}

void storeOutput(ZaveVozava& daemon, int client_fd, const std::string& tenant,
                 const std::string& task_id, const std::string& body) {
    // Kept sorted and compact, written in one pass from the body (or the file it arrived in) to
    // the stored text (or a file of its own): no document is built, whatever its size.
    ZaveVozava::CanonicalBody stored = daemon.canonicalRequestBody(body, kCompactLayout, client_fd);
    if (stored.status != 0) {
        documents::sendError(client_fd, stored.status, stored.error);
        return;
    }
    // The write makes missing directories itself and reports its own failure.
    daemon.storageMkdir(tenant, taskDir(task_id));
    StorageWriteRequest request = documents::writeRequest(tenant, taskDir(task_id) + "/output.json",
                                                          std::string(), documents::kJsonType);
    request.data = std::move(stored.text);
    request.data_file = stored.file.get();
    const StorageResult written = daemon.storageWrite(request);
    if (!written.success) {
        documents::sendWriteFailure(client_fd, written);
        return;
    }
    documents::sendJson(client_fd, 201, {{"stored", true}, {"task_id", task_id}});
}

}  // namespace

void ZaveVozava::handleOutputsApi(int client_fd, const std::string& method, const std::string& path,
                                  const std::string& body) {
    const std::string tenant = tl_current_tenant_id;
    if (path == kCollection) {
        if (method == "GET") {
            listOutputs(*this, client_fd, tenant);
        } else {
            documents::sendError(client_fd, 405, documents::kMethodNotAllowed);
        }
        return;
    }
    if (path.compare(0, kIdPrefix.size(), kIdPrefix) != 0) {
        documents::sendError(client_fd, 404, "Outputs endpoint not found");
        return;
    }
    // The task id ends at the first "/"; whatever follows it is ignored.
    const std::string rest = path.substr(kIdPrefix.size());
    const std::string task_id = rest.substr(0, rest.find('/'));
    const bool is_write = method == "POST" || method == "PUT";
    if (method != "GET" && method != "DELETE" && !is_write) {
        documents::sendError(client_fd, 405, documents::kMethodNotAllowed);
    } else if (is_write && !documentIdWriteProblem(task_id, kInvalidTaskId).empty()) {
        documents::sendError(client_fd, 400, documentIdWriteProblem(task_id, kInvalidTaskId));
    } else if (!isUsableDocumentId(task_id)) {
        documents::sendError(client_fd, 404, kOutputNotFound);
    } else if (method == "GET") {
        readOutput(*this, client_fd, tenant, task_id);
    } else if (is_write) {
        storeOutput(*this, client_fd, tenant, task_id, body);
    } else {
        const StorageResult removed = storageDelete(tenant, taskDir(task_id), true);
        if (removed.success) {
            documents::sendJson(client_fd, 200, {{"deleted", true}});
        } else {
            documents::sendFailureOnPath(*this, client_fd, tenant, taskDir(task_id), removed,
                                         kOutputNotFound);
        }
    }
}

}  // namespace korvax::data
