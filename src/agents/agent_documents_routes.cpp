// Route handler of the tenant's own agent documents under /api/v1/agents: one JSON document per
// agent in "agents/<id>/agent.json" of the request tenant's storage, with a free-form state
// document beside it. Everything goes through the daemon's storage facade.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/document_ids.h"
#include "agents/json_text.h"
#include "agents/tenant_documents.h"
#include "daemon/data_daemon.h"
#include "daemon/request_document.h"
#include "daemon/route_paths.h"

namespace korvax::data {
namespace {

using json = nlohmann::json;

const std::string kCollection = "/api/v1/agents";
const std::string kIdPrefix = "/api/v1/agents/";
constexpr const char* kStateSubPath = "/state";

const documents::DocumentFamily kAgents{"agents", "agent-", "Agent not found", "Invalid agent id",
                                        /*own_directory=*/true};

std::string statePath(const std::string& id) {
    return kAgents.directory + "/" + id + "/state.json";
}

// Answers every entry of "agents" in listing order: its document, or {"id": name} when the
// document cannot be read or parsed. A failed listing is an empty list.
void listAgents(ZaveVozava& daemon, int client_fd, const std::string& tenant) {
    std::vector<documents::ListedRecord> records;
    const StorageResult listing =
        daemon.storageList(documents::listRequest(tenant, kAgents.directory, false));
    for (const FileEntry& entry : listing.entries) {
        if (listing.success) {
            records.push_back({entry.name, kAgents.documentPath(entry.name)});
        }
    }
    documents::sendRecordListing(daemon, client_fd, tenant, kAgents.directory, records,
                                 documents::UnreadableRecord::kIdOnly);
}

bool agentExists(ZaveVozava& daemon, const std::string& tenant, const std::string& id) {
    return daemon.storageStat(tenant, kAgents.documentPath(id)).success;
}

}  // namespace

void ZaveVozava::handleAgentsApi(int client_fd, const std::string& method, const std::string& path,
                                 const std::string& body) {
    const std::string tenant = tl_current_tenant_id;
    if (path == kCollection) {
        if (method == "GET") {
            listAgents(*this, client_fd, tenant);
        } else if (method == "POST") {
            documents::createDocument(*this, client_fd, kAgents, tenant, body);
        } else {
            documents::sendError(client_fd, 405, documents::kMethodNotAllowed);
        }
        return;
    }
    if (path.compare(0, kIdPrefix.size(), kIdPrefix) != 0) {
        documents::sendError(client_fd, 404, "Agents endpoint not found");
        return;
    }
    const IdAndSubPath piece = splitIdAndSubPath(path.substr(kIdPrefix.size()));
    const std::string& id = piece.id;
    if (piece.sub_path.empty()) {
        if (method == "GET") {
            documents::readDocument(*this, client_fd, kAgents, tenant, id);
        } else if (method == "PUT") {
            documents::replaceDocument(*this, client_fd, kAgents, tenant, id, body);
        } else if (method == "DELETE") {
            documents::deleteDocument(*this, client_fd, kAgents, tenant, id);
        } else {
            documents::sendError(client_fd, 405, documents::kMethodNotAllowed);
        }
    } else if (piece.sub_path == kStateSubPath) {
        if (method == "GET") {
            // An agent that never was, or was deleted, has no state: as for PUT.
            if (!isUsableDocumentId(id) ||
                (loadService(storage_service) && !agentExists(*this, tenant, id))) {
                documents::sendError(client_fd, 404, kAgents.not_found);
                return;
            }
            std::string error;
            if (!sendStoredFile(client_fd, tenant, statePath(id), documents::kJsonType, "",
                                &error)) {
                documents::sendJson(client_fd, 200, {{"state", json::object()}});
            }
        } else if (method == "PUT" || method == "POST") {
            if (const std::string problem =
                    documentIdWriteProblem(id, kAgents.invalid_id, kAgents.idLimit());
                !problem.empty()) {
                documents::sendError(client_fd, 400, problem);
                return;
            }
            // State belongs to an agent that exists, and is served back as JSON: anything else
            // would list a phantom agent or serve text that is no JSON as JSON.
            if (loadService(storage_service) && !agentExists(*this, tenant, id)) {
                documents::sendError(client_fd, 404, kAgents.not_found);
                return;
            }
            try {
                checkRequestJson(body);  // stored as sent: nothing of it is built
            } catch (const std::exception& e) {
                documents::sendError(client_fd, 400, e.what());
                return;
            }
            const StorageResult written = storageWrite(
                documents::writeRequest(tenant, statePath(id), body, documents::kJsonType));
            if (written.success) {
                documents::sendJson(client_fd, 200, {{"saved", true}});
            } else {
                documents::sendWriteFailure(client_fd, written);
            }
        } else {
            documents::sendError(client_fd, 405, documents::kMethodNotAllowed);
        }
    } else {
        documents::sendError(client_fd, 404, "Unknown agent endpoint");
    }
}

}  // namespace korvax::data
