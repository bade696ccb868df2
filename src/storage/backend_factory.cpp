#include "storage/backend_factory.h"

#include "storage/filesystem_backend.h"

namespace korvax::data {

namespace {

// The memory and S3 backends; each kind answers here once it is part of the build.
std::unique_ptr<StorageBackend> createNonFilesystemBackend(StorageBackendType type,
                                                           std::string* error) {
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
