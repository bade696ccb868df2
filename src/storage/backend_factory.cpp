#include "storage/backend_factory.h"

#include "storage/filesystem_backend.h"
#include "storage/memory_backend.h"
#include "storage/s3_backend.h"

namespace korvax::data {

namespace {

// The memory and S3 backends.
std::unique_ptr<StorageBackend> createNonFilesystemBackend(StorageBackendType type,
                                                           std::string* error) {
    if (type == StorageBackendType::MEMORY) {
        return std::make_unique<MemoryBackend>();
    }
    if (type == StorageBackendType::S3) {
        return std::make_unique<S3Backend>();
    }
    if (error != nullptr) {
        *error = std::string("Storage backend not built: ") + storageBackendTypeName(type);
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<StorageBackend> createStorageBackend(StorageBackendType type, std::string* error) {
    if (type == StorageBackendType::FILESYSTEM) {
        return std::make_unique<FilesystemBackend>();
    }
    return createNonFilesystemBackend(type, error);
}

}  // namespace korvax::data
