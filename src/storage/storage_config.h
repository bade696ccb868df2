#pragma once

// Configuration of the storage service and of its backends, filled by the daemon at start-up and
// copied by StorageService::initialize. These records have no JSON form.

#include <cstdint>
#include <string>
#include <vector>

#include "storage/storage_types.h"

namespace korvax::data {

// Signing region used when none is configured.
inline constexpr const char* kDefaultS3Region = "us-east-1";
// Root directory of filesystem storage and of the tenant file when none is configured.
inline constexpr const char* kDefaultStorageBasePath = "/var/lib/korvax/storage";
// NFS port carried in the storage configuration.
constexpr int32_t kDefaultNfsPort = 2049;

// Settings of the S3 backend.
struct S3Config {
    std::string endpoint;  // empty selects the public AWS S3 endpoint over HTTPS
    std::string bucket;    // the S3 backend refuses to start without one
    std::string access_key;
    std::string secret_key;
    std::string region = kDefaultS3Region;  // empty also means "us-east-1"
};

// The backend kind; the numbers are part of the configuration's meaning.
enum class StorageBackendType : int { FILESYSTEM = 0, S3 = 1, MEMORY = 2 };

// "filesystem", "s3" or "memory", as the metrics document names the backend.
const char* storageBackendTypeName(StorageBackendType type);

struct NFSConfig {
    // One NFS export record carried inside the storage configuration; nothing in the storage
    // service reads it.
    struct Export {
        std::string path;
        std::vector<std::string> clients;
        std::string options;
    };
};

struct StorageServiceConfig {
    bool enabled = true;  // the daemon decides; the service does not consult it
    StorageBackendType backend = StorageBackendType::FILESYSTEM;
    std::string base_path = kDefaultStorageBasePath;  // also holds system/tenants.json
    S3Config s3;
    bool nfs_enabled = false;  // carried
    int32_t nfs_port = kDefaultNfsPort;
    std::string nfs_version = "4.1";
    std::vector<NFSConfig::Export> nfs_exports;
    bool swarm_storage_enabled = true;  // master switch of every swarm document store
    bool store_swarm_results = true;
    bool store_artifacts = true;
    // The tenant initialize makes sure exists; an empty id stands for the built-in "default".
    TenantConfig default_tenant;
};

}  // namespace korvax::data
