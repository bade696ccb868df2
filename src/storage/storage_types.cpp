/*
 * Builds the JSON answers for tenants, usage figures, files and operation results, and reads a
 * tenant back from JSON. Reading starts from a record holding the defaults and overwrites just the
 * fields whose keys are present. Counts go through readInteger, while a quota in GiB is
 * range-checked and scaled to bytes here. Nested records are built from the inside out: a result
 * calls the file entry's conversion, which in turn reduces its time points to milliseconds. The
 * functions share no mutable state, so they need no call order.
 */
#include "storage/storage_types.h"

#include <cmath>

#include "common/json_numbers.h"

namespace korvax::data {

namespace {

using nlohmann::json;

constexpr int64_t kNanosPerMilli = 1000000;

// Largest quota in GiB: its bytes must fit a signed 64-bit integer (2^63 bytes is 2^33 GiB).
constexpr double kQuotaGbLimit = 8589934592.0;
// Repeats the number of kQuotaGbLimit as text, so the two must change together.
constexpr const char* kQuotaGbRule = "storage_quota_gb must be at least 0 and below 8589934592";

// A quota in GiB as bytes: a fraction counts, the bytes rounded down. Negative, non-finite and
// too large numbers are refused naming the field and the value; from a request, so is anything
// but a number; from what was stored, it gets the library's conversion as earlier builds read it.
int64_t quotaBytesFromGb(const json& value, IntegerSource source) {
    // Only builds the exception; each caller has to throw it.
    const auto refuse = [&value] {
        return JsonNumberOutOfRange(std::string(kQuotaGbRule) + ", not " + refusedValueText(value));
    };
    if (!value.is_number()) {
        if (source == IntegerSource::kRequest) {
            throw refuse();
        }
        return value.get<int64_t>();  // throws the library's type error
    }
    const double gb = value.get<double>();
    // Written as a negated range test because every comparison with NaN is false, so NaN is
    // refused too. The strict upper bound keeps the scaled value below 2^63, where the cast to
    // int64_t is defined. For example, 1.5 passes and becomes 1610612736 bytes.
    if (!(gb >= 0.0 && gb < kQuotaGbLimit)) {
        throw refuse();
    }
    // Scaling by a power of two is exact, so only the fraction of a byte is dropped.
    return static_cast<int64_t>(std::floor(std::ldexp(gb, 30)));
}

// An absent key leaves the field at its default. A key holding null counts as present, so the
// conversion throws for the field types used here.
template <typename T>
void readKey(const json& j, const char* key, T& field) {
    auto it = j.find(key);
    if (it != j.end()) {
        field = it->template get<T>();
    }
}

}  // namespace

int64_t toEpochMillis(TimePoint time) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    return nanos / kNanosPerMilli;
}

json TenantConfig::toJson() const {
    json j = json::object();
    j["id"] = id;
    j["name"] = name;
    j["description"] = description;
    j["storage_quota_bytes"] = storage_quota_bytes;
    // Integer division gives whole GiB: 1610612736 bytes is written as 1. The exact figure is in
    // storage_quota_bytes, which fromJson prefers.
    j["storage_quota_gb"] = storage_quota_bytes / kBytesPerGiB;
    j["retention_days"] = retention_days;
    j["nfs_access"] = nfs_access;
    j["api_access"] = api_access;
    j["allowed_networks"] = allowed_networks;
    j["db_access"] = db_access;
    j["vector_collections"] = vector_collections;
    j["enabled"] = enabled;
    return j;
}

TenantConfig TenantConfig::fromJson(const json& j, IntegerSource source) {
    TenantConfig tenant;
    if (!j.is_object()) {
        return tenant;
    }
    readKey(j, "id", tenant.id);
    readKey(j, "name", tenant.name);
    readKey(j, "description", tenant.description);
    readKey(j, "nfs_access", tenant.nfs_access);
    readKey(j, "api_access", tenant.api_access);
    readKey(j, "enabled", tenant.enabled);
    readKey(j, "allowed_networks", tenant.allowed_networks);
    readKey(j, "api_keys", tenant.api_keys);
    readKey(j, "db_access", tenant.db_access);
    readKey(j, "vector_collections", tenant.vector_collections);

    if (auto it = j.find("retention_days"); it != j.end()) {
        tenant.retention_days = readInteger<int32_t>(*it, "retention_days", source);
    }
    // The byte count wins when both keys are present, and the GiB value is then not even checked.
    // With neither key the default quota stays.
    if (auto it = j.find("storage_quota_bytes"); it != j.end()) {
        tenant.storage_quota_bytes = readInteger<int64_t>(*it, "storage_quota_bytes", source);
    } else if (auto gb = j.find("storage_quota_gb"); gb != j.end()) {
        tenant.storage_quota_bytes = quotaBytesFromGb(*gb, source);
    }
    return tenant;
}

json TenantUsage::toJson() const {
    constexpr double kGiB = static_cast<double>(kBytesPerGiB);
    json j = json::object();
    j["tenant_id"] = tenant_id;
    j["storage_used_bytes"] = storage_used_bytes;
    j["storage_used_gb"] = static_cast<double>(storage_used_bytes) / kGiB;
    j["storage_quota_bytes"] = storage_quota_bytes;
    j["storage_quota_gb"] = static_cast<double>(storage_quota_bytes) / kGiB;
    // A quota of zero or less reports 0.0 instead of dividing by it. Converting to double before
    // multiplying by 100 avoids integer overflow. The figure is not capped: 3 GiB used of 2 GiB
    // gives 150.
    j["usage_percent"] = storage_quota_bytes > 0 ? static_cast<double>(storage_used_bytes) * 100.0 /
                                                       static_cast<double>(storage_quota_bytes)
                                                 : 0.0;
    j["file_count"] = file_count;
    j["directory_count"] = directory_count;
    j["swarm_storage_bytes"] = swarm_storage_bytes;
    j["artifact_storage_bytes"] = artifact_storage_bytes;
    j["upload_storage_bytes"] = upload_storage_bytes;
    j["session_storage_bytes"] = session_storage_bytes;
    return j;
}

json FileEntry::toJson() const {
    json j = json::object();
    j["path"] = path;
    j["name"] = name;
    j["is_directory"] = is_directory;
    j["size_bytes"] = size_bytes;
    j["content_type"] = content_type;
    j["checksum"] = checksum;
    j["created_at"] = toEpochMillis(created_at);
    j["modified_at"] = toEpochMillis(modified_at);
    // Set first so that a file without metadata still gets an empty object.
    j["metadata"] = json::object();
    for (const auto& [key, value] : metadata) {
        j["metadata"][key] = value;
    }
    return j;
}

json StorageResult::toJson() const {
    json j = json::object();
    j["success"] = success;
    j["error"] = error;
    if (entry) {
        j["entry"] = entry->toJson();
    }
    // An empty listing leaves the key out, so readers must take a missing "entries" as no entries.
    if (!entries.empty()) {
        json list = json::array();
        for (const auto& e : entries) {
            list.push_back(e.toJson());
        }
        j["entries"] = std::move(list);
    }
    if (!data.empty()) {
        j["data"] = data;
    }
    if (bytes_written > 0) {
        j["bytes_written"] = bytes_written;
    }
    if (bytes_read > 0) {
        j["bytes_read"] = bytes_read;
    }
    return j;
}

bool isQuotaRefusal(const StorageResult& result) {
    // Searching backwards from position 0 can match only at the start, making this a prefix test;
    // the tenant id that follows is ignored. Rewording the error where it is produced, without
    // using the constant, would break the match.
    return !result.success && result.error.rfind(kQuotaExceededError, 0) == 0;
}

}  // namespace korvax::data
