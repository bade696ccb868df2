#pragma once

// Creation of the storage backend the configuration asks for.

#include <memory>
#include <string>

#include "storage/storage_backend.h"
#include "storage/storage_config.h"

namespace korvax::data {

// A new, uninitialised backend of the given kind, or nullptr with the reason in *error when that
// kind cannot be created in this build.
std::unique_ptr<StorageBackend> createStorageBackend(StorageBackendType type, std::string* error);

}  // namespace korvax::data
