// Creation and release of the daemon's tenant storage: the storage service and, beside it, the
// store of the tenants' API keys, both under the configured storage path.

#include <memory>
#include <string>

#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "storage/storage_config.h"
#include "storage/storage_service.h"
#include "storage/tenant_key_store.h"

namespace korvax::data {

namespace {

// Only these exact words select another backend; any other text means the filesystem.
StorageBackendType backendNamed(const std::string& name) {
    if (name == "s3" || name == "minio") {
        return StorageBackendType::S3;
    }
    if (name == "memory") {
        return StorageBackendType::MEMORY;
    }
    return StorageBackendType::FILESYSTEM;
}

}  // namespace

void ZaveVozava::startStorageService() {
    StorageServiceConfig storage_config;
    storage_config.enabled = true;
    storage_config.backend = backendNamed(config.storage_backend);
    storage_config.base_path =
        config.storage_path.empty() ? kDefaultStorageBasePath : config.storage_path;
    storage_config.nfs_enabled = config.nfs_enabled;
    storage_config.nfs_port = config.nfs_port;

    auto service = std::make_shared<StorageService>();
    if (!service->initialize(storage_config)) {
        logError("[ZaveVozava] Failed to initialize storage service");
        storeService(storage_service, std::shared_ptr<StorageService>());
        return;
    }

    // An unreadable key file is set aside by the store; the daemon runs on with no keys, so no
    // key verifies until tenants are given new ones.
    auto keys = std::make_shared<TenantKeyStore>(storage_config.base_path);
    if (!keys->load()) {
        logError("[ZaveVozava] " + keys->getLastError());
    }
    storeService(tenant_keys, std::move(keys));
    storeService(storage_service, std::move(service));
}

void ZaveVozava::stopStorageService() {
    const auto service = loadService(storage_service);
    if (!service) {
        return;
    }
    service->shutdown();
    storeService(storage_service, std::shared_ptr<StorageService>());
    storeService(tenant_keys, std::shared_ptr<TenantKeyStore>());
}

}  // namespace korvax::data
