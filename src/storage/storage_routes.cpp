// Route handlers of the daemon for tenant storage: raw files under /api/v1/storage/, the tenant
// registry under /api/v1/tenants and swarm documents under /api/v1/swarms/. They take the tenant
// from the request path (never from the identity headers), check that the storage service is up
// and call it directly; the service refuses unknown tenants and ids that are no single safe path
// component, so a hostile path reaches nothing outside its tenant's tree.

#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/json_numbers.h"
#include "common/peer_gone.h"
#include "common/resource_ids.h"
#include "daemon/data_daemon.h"
#include "daemon/request_document.h"
#include "storage/document_text.h"
#include "storage/header_safe_text.h"
#include "storage/storage_paths.h"
#include "storage/storage_service.h"

namespace korvax::data {

namespace {

using json = nlohmann::json;

constexpr const char* kMethodNotAllowed = "Method not allowed";
constexpr const char* kJsonType = "application/json";
// Listings of the storage and swarm routes: one page, never recursive.
constexpr int32_t kRouteListLimit = 1000;
// Headers of every storage download. Stored files are served from the dashboard's origin: a file
// stored as text/html must not run as a page of that origin, nor any file be sniffed into one.
constexpr const char* kDownloadHeaders =
    "Content-Security-Policy: sandbox\r\n"
    "X-Content-Type-Options: nosniff\r\n";
constexpr const char* kCannotDeleteRoot = "Cannot delete the tenant root";
// A refused tenant creation; the service's reason follows after ": ".
constexpr const char* kTenantNotCreated = "Failed to create tenant (may already exist)";
// A tenant the daemon could not write down (its folder, the tenant table): nothing was kept.
constexpr const char* kTenantNotStored = "Failed to store tenant";
constexpr const char* kTenantNotDeleted = "Failed to delete tenant";
constexpr const char* kNegativeQuota = "storage_quota_bytes must not be negative";
constexpr const char* kSwarmIdNotUtf8 = "Invalid swarm id: not valid UTF-8";
constexpr const char* kInvalidSwarmId = "Invalid swarm id";
constexpr const char* kSwarmResultNotFound = "Swarm result not found";

bool isWriteMethod(const std::string& method) {
    return method == "PUT" || method == "POST";
}

// Names made on disk by other means (over NFS, say) need not be UTF-8; they are shown with
// replacement characters rather than failing the whole answer.
void sendJson(int client_fd, int status, const json& document) {
    ZaveVozava::sendResponse(client_fd, status,
                             document.dump(-1, ' ', false, json::error_handler_t::replace),
                             kJsonType);
}

// {"error": text}, where the text may quote such a name.
void sendStorageError(int client_fd, int status, const std::string& text) {
    sendJson(client_fd, status, {{"error", text}});
}

// A tenant record from a request body: read as the tenant file is read, and a negative quota
// refused (the tenant file keeps reading the ones an earlier build accepted).
TenantConfig tenantFromRequest(const std::string& body) {
    TenantConfig tenant = TenantConfig::fromJson(
        requestMembers(body, TenantConfig::kMembers, UnreadMembers::kDropped).read,
        IntegerSource::kRequest);
    if (tenant.storage_quota_bytes < 0) {
        throw JsonNumberOutOfRange(kNegativeQuota);
    }
    return tenant;
}

void sendResult(int client_fd, const StorageResult& result, int success_status,
                int failure_status) {
    sendJson(client_fd, result.success ? success_status : failure_status, result.toJson());
}

StorageListRequest routeListRequest(const std::string& tenant_id, const std::string& path) {
    StorageListRequest request;
    request.tenant_id = tenant_id;
    request.path = path;
    request.recursive = false;
    request.limit = kRouteListLimit;
    request.offset = 0;
    return request;
}

// Answers a listing a client asked for: it takes one of its tenant's listing turns (503 while
// the tenant has too many listings at once) and stops once its client hangs up, instead of
// finishing for nobody.
void sendListing(int client_fd, StorageService& storage, StorageListRequest request) {
    request.take_turn = true;
    request.stop = [client_fd] { return peerHasGone(client_fd); };
    const StorageResult result = storage.list(request);
    if (!result.success && result.error == kListingsBusyError) {
        sendStorageError(client_fd, 503, result.error);
        return;
    }
    sendResult(client_fd, result, 200, 404);
}

// The write request of a PUT or POST body. The JSON form (read by readUploadForm, at any size)
// carries the bytes as a string "data", a "content_type" and a "metadata" object of strings;
// any body that is not such an object (or that breaks the types halfway, or is nested too deep
// to be one) is stored raw, keeping a content type already taken. A raw body is moved, never
// copied, into the request, or stays in the file it arrived in (`body_file`, when not -1); the
// form's "data" decoded into a file stays there (the form keeps that file open for the write).
StorageWriteRequest buildWriteRequest(const std::string& tenant_id, const std::string& path,
                                      std::string body, int body_file, UploadForm& form) {
    StorageWriteRequest request;
    request.tenant_id = tenant_id;
    request.path = path;
    bool data_taken = false;
    // The members are taken in this order, and the first of the wrong type ends the taking:
    // a content type taken before stays with the raw body.
    const bool data_usable = !form.data.present || form.data.is_text;
    if (form.is_object && data_usable &&
        (!form.content_type.present || form.content_type.is_text)) {
        request.content_type = std::move(form.content_type.text);
        if (!form.metadata_present || form.metadata_texts) {
            data_taken = form.data.present;
            request.data = std::move(form.data.text);
            if (data_taken && form.data.in_file) {
                request.data_file = form.data_file.get();
            }
            request.metadata = std::move(form.metadata);
        }
    }
    if (!data_taken) {
        request.data.clear();
        request.metadata.clear();
        if (body_file >= 0) {
            request.data_file = body_file;
        } else {
            request.data = std::move(body);
        }
    }
    return request;
}

// Force flag of a tenant DELETE: only an object whose "force" is a JSON boolean sets it. Throws
// JsonNestingTooDeep for a body nested too deep to tell.
bool readForceFlag(const std::string& body) {
    json parsed;
    try {
        // Only "force" is read: any other member is checked and passed over unbuilt.
        parsed = requestMembers(body, {"force"}, UnreadMembers::kDropped).read;
    } catch (const JsonNestingTooDeep&) {
        throw;
    } catch (const JsonNumberOverflow&) {
        throw;  // JSON, but a number in it cannot be read: refused, never read as no force
    } catch (const std::exception&) {
        return false;  // not JSON: no force
    }
    if (!parsed.is_object()) {
        return false;
    }
    const auto it = parsed.find("force");
    return it != parsed.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void ZaveVozava::handleStorage(int client_fd, const std::string& method,
                               const std::string& tenant_id, const std::string& file_path,
                               std::string body) {
    const auto storage = loadService(storage_service);
    if (!storage) {
        sendError(client_fd, 503, kStorageUnavailable);
        return;
    }

    const bool names_directory = file_path.empty() || file_path.back() == '/';
    if (method == "GET" && !names_directory) {
        // Sent from the stored file or its stored bytes: a download takes no copy of the file
        // into the request's memory, whatever its size and however slowly its client reads.
        std::string error;
        if (!sendStoredFile(client_fd, tenant_id, file_path, "", kDownloadHeaders, &error)) {
            sendStorageError(client_fd, 404, error);
        }
    } else if (method == "GET") {
        sendListing(client_fd, *storage, routeListRequest(tenant_id, file_path));
    } else if (isWriteMethod(method)) {
        UploadForm form;
        BudgetHold form_memory;
        int refusal_status = 0;
        std::string refusal;
        if (!readUploadForm(body, &form, &form_memory, &refusal_status, &refusal)) {
            sendStorageError(client_fd, refusal_status, refusal);
            return;
        }
        const StorageWriteRequest request = buildWriteRequest(tenant_id, file_path, std::move(body),
                                                              currentRequestBody().file, form);
        const std::string unsafe = headerUnsafeWriteReason(request);
        if (!unsafe.empty()) {
            StorageResult refused;
            refused.error = unsafe;
            sendResult(client_fd, refused, 201, 400);
            return;
        }
        // A write the system failed (a full disk) is the server's error, as on every route that
        // stores; one the request made impossible (its path, its quota) is the client's.
        const StorageResult written = storage->write(request);
        sendResult(client_fd, written, 201, written.system_failure ? kSystemFailureStatus : 400);
    } else if (method == "DELETE") {
        // The tenant's folder itself goes only with the tenant (its DELETE with "force").
        if (sanitizeStoragePath(file_path).empty()) {
            sendError(client_fd, 400, kCannotDeleteRoot);
            return;
        }
        sendResult(client_fd, storage->remove(tenant_id, file_path, /*recursive=*/true), 200, 404);
    } else {
        sendError(client_fd, 405, kMethodNotAllowed);
    }
}

void ZaveVozava::handleTenants(int client_fd, const std::string& method, const std::string& body) {
    const auto storage = loadService(storage_service);
    if (!storage) {
        sendError(client_fd, 503, kStorageUnavailable);
        return;
    }

    if (method == "GET") {
        json tenants = json::array();
        for (const auto& tenant : storage->listTenants()) {
            tenants.push_back(tenant.toJson());
        }
        sendJson(client_fd, 200, tenants);
    } else if (method == "POST") {
        try {
            const TenantConfig tenant = tenantFromRequest(body);
            // Tenant ids are written into NFS exports and unit files: characters with a meaning
            // there are refused here, before anything is made.
            if (!isValidTenantId(tenant.id)) {
                sendError(client_fd, 400, kTenantIdRule);
                return;
            }
            std::string refusal;
            const TenantChange change = createTenantWithKeys(*storage, tenant, &refusal);
            if (change == TenantChange::kRefused) {
                // The fixed answer, then the service's reason.
                sendError(
                    client_fd, 400,
                    refusal.empty() ? kTenantNotCreated : kTenantNotCreated + (": " + refusal));
            } else if (change == TenantChange::kKeysNotStored) {
                sendError(client_fd, 500, kApiKeysNotStored);
            } else if (change == TenantChange::kNotSaved) {
                sendError(client_fd, 500, kTenantNotStored + (": " + refusal));
            } else {
                sendJson(client_fd, 201, {{"id", tenant.id}, {"status", "created"}});
            }
        } catch (const std::exception& e) {
            sendStorageError(client_fd, 400, e.what());
        }
    } else {
        sendError(client_fd, 405, kMethodNotAllowed);
    }
}

void ZaveVozava::handleTenantById(int client_fd, const std::string& method, const std::string& id,
                                  const std::string& sub_path, const std::string& body) {
    const auto storage = loadService(storage_service);
    if (!storage) {
        sendError(client_fd, 503, kStorageUnavailable);
        return;
    }

    if (method == "GET") {
        if (sub_path == "/usage") {
            TenantUsage usage;
            switch (storage->getTenantUsageForClient(
                id, [client_fd] { return peerHasGone(client_fd); }, &usage)) {
                case StorageService::ClientUsage::kMeasured:
                    sendJson(client_fd, 200, usage.toJson());
                    break;
                case StorageService::ClientUsage::kBusy:
                    sendStorageError(client_fd, 503, kListingsBusyError);
                    break;
                case StorageService::ClientUsage::kStopped:
                    break;  // nobody to answer
            }
        } else if (sub_path.empty()) {
            const auto tenant = storage->getTenant(id);
            if (tenant) {
                sendJson(client_fd, 200, tenant->toJson());
            } else {
                sendError(client_fd, 404, "Tenant not found");
            }
        } else {
            sendError(client_fd, 404, "Not found");
        }
    } else if (method == "PUT") {
        try {
            TenantConfig tenant = tenantFromRequest(body);
            tenant.id = id;
            const TenantChange change = updateTenantWithKeys(*storage, tenant);
            if (change == TenantChange::kRefused) {
                sendError(client_fd, 404, "Tenant not found");
            } else if (change == TenantChange::kKeysNotStored) {
                sendError(client_fd, 500, kApiKeysNotStored);
            } else if (change == TenantChange::kNotSaved) {
                sendError(client_fd, 500,
                          std::string(kTenantNotStored) + ": Failed to save the tenant table");
            } else {
                sendJson(client_fd, 200, {{"status", "updated"}});
            }
        } catch (const std::exception& e) {
            sendStorageError(client_fd, 400, e.what());
        }
    } else if (method == "DELETE") {
        bool force = false;
        try {
            force = readForceFlag(body);
        } catch (const JsonNestingTooDeep& e) {
            sendError(client_fd, 400, e.what());
            return;
        } catch (const JsonNumberOverflow& e) {
            sendError(client_fd, 400, e.what());
            return;
        }
        const TenantChange change = deleteTenantWithKeys(*storage, id, force);
        if (change == TenantChange::kDone) {
            sendJson(client_fd, 200, {{"status", "deleted"}});
        } else if (change == TenantChange::kNotSaved) {
            sendError(client_fd, 500,
                      std::string(kTenantNotDeleted) + ": Failed to save the tenant table");
        } else {
            sendError(client_fd, 404, "Tenant not found");
        }
    } else {
        sendError(client_fd, 405, kMethodNotAllowed);
    }
}

void ZaveVozava::handleSwarms(int client_fd, const std::string& method,
                              const std::string& tenant_id, const std::string& swarm,
                              const std::string& sub_path, const std::string& body) {
    const auto storage = loadService(storage_service);
    if (!storage) {
        sendError(client_fd, 503, kStorageUnavailable);
        return;
    }

    if (swarm.empty()) {
        if (method == "GET") {
            sendJson(client_fd, 200, storage->listSwarms(tenant_id));
        } else {
            sendError(client_fd, 405, kMethodNotAllowed);
        }
        return;
    }

    if (method == "GET") {
        if (sub_path.empty() || sub_path == "/result") {
            // Compact, members in ascending order (a result an earlier build stored in the order
            // sent reads back so too), streamed from the stored file: no document is built.
            const std::optional<std::string> path = StorageService::swarmResultPath(swarm);
            AnswerText answer = answerText();
            const StoredDocumentRead read =
                path ? writeStoredDocument(client_fd, tenant_id, *path, answer, kCompactLayout)
                     : StoredDocumentRead::kMissing;
            if (read == StoredDocumentRead::kWritten) {
                sendAnswerText(client_fd, 200, answer, kJsonType);
            } else if (!answerUnwrittenDocument(client_fd, read, answer, kSwarmResultNotFound)) {
                sendError(client_fd, 404, kSwarmResultNotFound);
            }
            return;
        }
        // Any other sub-path lists that folder of the swarm. The swarm id must name one folder
        // under "swarms", as for every other swarm operation.
        if (!isSafePathComponent(swarm)) {
            StorageResult refused;
            refused.error = "Swarm not found";
            sendResult(client_fd, refused, 200, 404);
            return;
        }
        sendListing(client_fd, *storage, routeListRequest(tenant_id, "swarms/" + swarm + sub_path));
    } else if (isWriteMethod(method)) {
        if (sub_path != "/result") {
            sendError(client_fd, 400, "Use PUT /result to store swarm result");
            return;
        }
        if (!isValidUtf8(swarm)) {
            sendError(client_fd, 400, kSwarmIdNotUtf8);
            return;
        }
        if (const std::string too_long = recordIdLengthProblem(kInvalidSwarmId, swarm);
            !too_long.empty()) {
            sendError(client_fd, 400, too_long);
            return;
        }
        // Laid out as every stored document (members in ascending order, a repeated name once),
        // in one pass from the body, or the file it arrived in, to the stored text or a file
        // of its own: no document is built, whatever its size.
        CanonicalBody stored = canonicalRequestBody(body, kStoredDocumentLayout, client_fd);
        if (stored.status == 400) {
            sendStorageError(client_fd, 400, stored.error);
            return;
        }
        if (stored.status != 0) {
            sendError(client_fd, stored.status, stored.error);
            return;
        }
        StorageResult outcome;
        if (storage->storeSwarmResultText(tenant_id, swarm, std::move(stored.text), &outcome,
                                          stored.file.get())) {
            sendJson(client_fd, 201, {{"status", "stored"}});
        } else if (isQuotaRefusal(outcome)) {
            sendJson(client_fd, kQuotaRefusalStatus, outcome.toJson());
        } else {
            sendError(client_fd, 500, "Failed to store result");
        }
    } else if (method == "DELETE") {
        if (storage->deleteSwarm(tenant_id, swarm)) {
            sendJson(client_fd, 200, {{"status", "deleted"}});
        } else {
            sendError(client_fd, 404, "Swarm not found");
        }
    } else {
        sendError(client_fd, 405, kMethodNotAllowed);
    }
}

}  // namespace korvax::data
