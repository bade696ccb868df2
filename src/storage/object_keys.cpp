/*
 * Builds the flat keys under which a tenant's files are stored, and the prefixes that select what
 * lies below a key.
 */
#include "storage/object_keys.h"

#include "storage/storage_paths.h"

namespace korvax::data {

StorageResult invalidTenantResult(const std::string& tenant_id) {
    StorageResult result;
    result.error = kInvalidTenantIdError + tenant_id;
    return result;
}

std::string buildTenantKey(const std::string& tenant_id, const std::string& path) {
    return tenant_id + "/" + sanitizeStoragePath(path);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The slash keeps "acme/docs2/a" from counting as part of "acme/docs".
std::string directoryPrefix(const std::string& key) {
    if (!key.empty() && key.back() == '/') {
        return key;
    }
    return key + "/";
}

}  // namespace korvax::data
