/*
 * Maps a backend kind to its lower-case name; a value outside the enum also comes out as
 * "filesystem".
 */
#include "storage/storage_config.h"

namespace korvax::data {

const char* storageBackendTypeName(StorageBackendType type) {
    switch (type) {
        case StorageBackendType::S3:
            return "s3";
        case StorageBackendType::MEMORY:
            return "memory";
        case StorageBackendType::FILESYSTEM:
            break;
    }
    return "filesystem";
}

}  // namespace korvax::data
