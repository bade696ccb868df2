#pragma once

// Flat keys of the backends that keep a tenant's files in one key space (memory and S3).

#include <string>

#include "storage/storage_types.h"

namespace korvax::data {

// Error of an operation given a tenant id that is not one safe path component: such an id could
// name keys of another tenant ("acme/x" owns the keys of acme's directory x).
inline constexpr const char* kInvalidTenantIdError = "Invalid tenant id: ";

// The failed result of an operation given such a tenant id.
StorageResult invalidTenantResult(const std::string& tenant_id);

// Tenant id + "/" + the sanitised path; the tenant's root ("" or "/") is the tenant id and "/".
std::string buildTenantKey(const std::string& tenant_id, const std::string& path);

bool startsWith(const std::string& text, const std::string& prefix);

// The prefix that every key below the key starts with: the key with "/" appended unless it
// already ends in "/".
std::string directoryPrefix(const std::string& key);

}  // namespace korvax::data
