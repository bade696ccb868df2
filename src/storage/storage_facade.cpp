// The daemon's storage facade: one narrow way into tenant storage for the other subsystems, the
// same whether or not the storage service is up. With the service it forwards unchanged; without
// it every operation answers with a fixed failure. Each call takes its own snapshot of the
// service, so a service released by stop stays alive until the calls that hold it return.
//
// Tenant changes made here or by the tenant routes also keep the tenant's API keys in the key
// store (salted hashes in system/api_keys.json), which request identity consults.

#include <sys/statvfs.h>

#include <iostream>
#include <memory>

#include "common/memory_account.h"
#include "common/resource_ids.h"
#include "daemon/data_daemon.h"
#include "storage/header_safe_text.h"
#include "storage/storage_config.h"
#include "storage/storage_service.h"
#include "storage/tenant_key_store.h"

namespace korvax::data {

namespace {

// The type of a download whose file has none of its own.
constexpr const char* kDownloadFallbackType = "application/octet-stream";
// A stored file to fetch for a download (from an object store) that is larger than one client's
// share of the temporary upload space, where it waits while it is sent; the figures follow.
constexpr const char* kStoredFileBeyondSpool =
    "Stored file too large for the temporary upload space";

StorageResult unavailableResult() {
    StorageResult result;
    result.success = false;
    result.error = ZaveVozava::kStorageUnavailable;
    return result;
}

// Replaces the tenant's key set by the keys its record names; logs (without the keys) and
// returns false when they could not be kept.
bool storeTenantKeys(TenantKeyStore* keys, const TenantConfig& tenant) {
    if (!keys) {
        return tenant.api_keys.empty();
    }
    if (keys->setTenantKeys(tenant.id, tenant.api_keys)) {
        return true;
    }
    std::cerr << "[ZaveVozava] Failed to store API keys of tenant " << tenant.id << ": "
              << keys->getLastError() << std::endl;
    return false;
}

}  // namespace

uint64_t ZaveVozava::getStorageCapacityBytes() const {
    const std::string path =
        config.storage_path.empty() ? kDefaultStorageBasePath : config.storage_path;
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(fs.f_blocks) * static_cast<uint64_t>(fs.f_frsize);
}

StorageResult ZaveVozava::storageWrite(const StorageWriteRequest& request) {
    const auto storage = loadService(storage_service);
    if (!storage) {
        return unavailableResult();
    }
    const std::string unsafe = headerUnsafeWriteReason(request);
    if (!unsafe.empty()) {
        StorageResult refused;
        refused.error = unsafe;
        return refused;
    }
    return storage->write(request);
}

StorageResult ZaveVozava::storageRead(const StorageReadRequest& request) {
    const auto storage = loadService(storage_service);
    return storage ? storage->read(request) : unavailableResult();
}

DownloadSpool ZaveVozava::requestAnswerSpool(uint64_t* refused_bytes) {
    BudgetHold& spool_hold = currentRequestBody().spool;
    const uint64_t held_before = spool_hold.bytes();
    DownloadSpool spool;
    // Made by the event loop before it takes any request; none (in-process use): no files.
    if (body_policy_) {
        spool.open_file = body_policy_->open_body_file;
    }
    spool.reserve = [&spool_hold, held_before, refused_bytes](uint64_t total_bytes) {
        if (spool_hold.growTo(held_before + total_bytes)) {
            return true;
        }
        *refused_bytes = held_before + total_bytes;
        return false;
    };
    return spool;
}

void ZaveVozava::sendAnswerSpoolRefusal(int client_fd, const char* text, uint64_t refused_bytes) {
    const BudgetHold& spool_hold = currentRequestBody().spool;
    const RequestMemoryBudget* budget = spool_hold.budget();
    if (budget != nullptr && refused_bytes > budget->mostForOneRequest(spool_hold.client())) {
        sendError(client_fd, 413, bodyBeyondBudget(text, *budget, spool_hold.client()));
    } else {
        sendError(client_fd, 503, kUploadSpoolBusy);
    }
}

OpenedFile ZaveVozava::openStoredFile(const std::string& tenant_id, const std::string& path,
                                      uint64_t* refused_bytes) {
    const auto storage = loadService(storage_service);
    if (!storage) {
        OpenedFile missing;
        missing.error = kStorageUnavailable;
        return missing;
    }
    // A file an object store must fetch first waits in a file, as a request body does, while
    // it is sent.
    return storage->openForRead(tenant_id, path, requestAnswerSpool(refused_bytes));
}

bool ZaveVozava::sendStoredFile(int client_fd, const std::string& tenant_id,
                                const std::string& path, const std::string& content_type,
                                const std::string& extra_headers, std::string* error) {
    auto typeOf = [&content_type](const FileEntry* entry) {
        if (!content_type.empty()) {
            return content_type;
        }
        return entry != nullptr && !entry->content_type.empty()
                   ? entry->content_type
                   : std::string(kDownloadFallbackType);
    };
    uint64_t refused_bytes = 0;
    const OpenedFile opened = openStoredFile(tenant_id, path, &refused_bytes);
    if (opened.success) {
        sendOpenedFile(client_fd, opened, typeOf(&opened.entry), extra_headers);
        return true;
    }
    if (refused_bytes > 0) {
        sendAnswerSpoolRefusal(client_fd, kStoredFileBeyondSpool, refused_bytes);
        return true;
    }
    // Without the storage service opened.error says so.
    if (!opened.unsupported) {
        *error = opened.error;
        return false;
    }
    const StorageResult read = storageRead(StorageReadRequest{tenant_id, path});  // whole
    if (!read.success) {
        *error = read.error;
        return false;
    }
    sendResponse(client_fd, 200, read.data, typeOf(read.entry ? &*read.entry : nullptr),
                 extra_headers);
    return true;
}

StorageResult ZaveVozava::storageDelete(const std::string& tenant_id, const std::string& path,
                                        bool recursive) {
    const auto storage = loadService(storage_service);
    return storage ? storage->remove(tenant_id, path, recursive) : unavailableResult();
}

StorageResult ZaveVozava::storageList(const StorageListRequest& request) {
    const auto storage = loadService(storage_service);
    return storage ? storage->list(request) : unavailableResult();
}

StorageResult ZaveVozava::storageStat(const std::string& tenant_id, const std::string& path) {
    const auto storage = loadService(storage_service);
    return storage ? storage->stat(tenant_id, path) : unavailableResult();
}

StorageResult ZaveVozava::storageMkdir(const std::string& tenant_id, const std::string& path) {
    const auto storage = loadService(storage_service);
    return storage ? storage->mkdir(tenant_id, path) : unavailableResult();
}

bool ZaveVozava::storagePathMissing(const std::string& tenant_id, const std::string& path) {
    return !storageStat(tenant_id, path).success && storageStat(tenant_id, "").success;
}

bool ZaveVozava::createTenant(const TenantConfig& tenant) {
    const auto storage = loadService(storage_service);
    return storage && createTenantWithKeys(*storage, tenant) == TenantChange::kDone;
}

bool ZaveVozava::updateTenant(const TenantConfig& tenant) {
    const auto storage = loadService(storage_service);
    return storage && updateTenantWithKeys(*storage, tenant) == TenantChange::kDone;
}

bool ZaveVozava::deleteTenant(const std::string& tenant_id, bool force) {
    const auto storage = loadService(storage_service);
    return storage && deleteTenantWithKeys(*storage, tenant_id, force) == TenantChange::kDone;
}

std::optional<TenantConfig> ZaveVozava::getTenant(const std::string& tenant_id) const {
    const auto storage = loadService(storage_service);
    return storage ? storage->getTenant(tenant_id) : std::nullopt;
}

std::vector<TenantConfig> ZaveVozava::listTenants() const {
    const auto storage = loadService(storage_service);
    return storage ? storage->listTenants() : std::vector<TenantConfig>{};
}

TenantUsage ZaveVozava::getTenantUsage(const std::string& tenant_id) const {
    const auto storage = loadService(storage_service);
    return storage ? storage->getTenantUsage(tenant_id) : TenantUsage{};
}

bool ZaveVozava::storeSwarmResult(const std::string& tenant_id, const std::string& swarm_id,
                                  const nlohmann::json& result) {
    const auto storage = loadService(storage_service);
    return storage && storage->storeSwarmResult(tenant_id, swarm_id, result);
}

std::optional<nlohmann::json> ZaveVozava::getSwarmResult(const std::string& tenant_id,
                                                         const std::string& swarm_id) {
    const auto storage = loadService(storage_service);
    return storage ? storage->getSwarmResult(tenant_id, swarm_id) : std::nullopt;
}

std::vector<std::string> ZaveVozava::listSwarms(const std::string& tenant_id) {
    const auto storage = loadService(storage_service);
    return storage ? storage->listSwarms(tenant_id) : std::vector<std::string>{};
}

bool ZaveVozava::verifyTenantApiKey(const std::string& tenant_id, const std::string& key) const {
    const auto storage = loadService(storage_service);
    const auto keys = loadService(tenant_keys);
    // Keys of a deleted tenant select nothing, even if their removal from the file failed.
    return storage && keys && storage->getTenant(tenant_id) && keys->verify(tenant_id, key);
}

ZaveVozava::TenantChange ZaveVozava::createTenantWithKeys(StorageService& storage,
                                                          const TenantConfig& tenant,
                                                          std::string* refusal) {
    if (!isValidTenantId(tenant.id)) {
        if (refusal != nullptr) {
            *refusal = kTenantIdRule;
        }
        return TenantChange::kRefused;
    }
    const auto keys = loadService(tenant_keys);
    std::lock_guard<std::mutex> lock(tenant_keys_mutex);
    // The tenant table, its file and the key store outlive the request and change together: a
    // refusal between them would leave a tenant in memory and not on disk, or without its keys.
    const ServiceMemory kept;
    bool not_saved = false;
    if (!storage.createTenant(tenant, refusal, &not_saved)) {
        return not_saved ? TenantChange::kNotSaved : TenantChange::kRefused;
    }
    // Always replace the key set: keys left behind by an earlier tenant of the same id must not
    // open the new one.
    if (storeTenantKeys(keys.get(), tenant)) {
        return TenantChange::kDone;
    }
    // A tenant whose keys were not kept is not left behind half-made; its files stay.
    storage.discardCreatedTenant(tenant.id);
    return TenantChange::kKeysNotStored;
}

ZaveVozava::TenantChange ZaveVozava::updateTenantWithKeys(StorageService& storage,
                                                          const TenantConfig& tenant) {
    const auto keys = loadService(tenant_keys);
    std::lock_guard<std::mutex> lock(tenant_keys_mutex);
    const ServiceMemory kept;  // as a creation: table, file and keys together
    bool not_saved = false;
    if (!storage.updateTenant(tenant, &not_saved)) {
        return not_saved ? TenantChange::kNotSaved : TenantChange::kRefused;
    }
    return storeTenantKeys(keys.get(), tenant) ? TenantChange::kDone : TenantChange::kKeysNotStored;
}

ZaveVozava::TenantChange ZaveVozava::deleteTenantWithKeys(StorageService& storage,
                                                          const std::string& tenant_id,
                                                          bool force) {
    const auto keys = loadService(tenant_keys);
    std::lock_guard<std::mutex> lock(tenant_keys_mutex);
    const ServiceMemory kept;  // as a creation: table, file and keys together
    bool not_saved = false;
    if (!storage.deleteTenant(tenant_id, force, &not_saved)) {
        return not_saved ? TenantChange::kNotSaved : TenantChange::kRefused;
    }
    if (keys && !keys->removeTenant(tenant_id)) {
        // The tenant is gone, so its keys select nothing (verifyTenantApiKey checks the table),
        // and a new tenant of the same id replaces them.
        std::cerr << "[ZaveVozava] Failed to remove API keys of tenant " << tenant_id << ": "
                  << keys->getLastError() << std::endl;
    }
    return TenantChange::kDone;
}

}  // namespace korvax::data
