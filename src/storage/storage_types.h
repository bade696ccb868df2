#pragma once

// Plain value records passed between the storage backends, the storage service and its callers.
// Every record owns its strings, lists and maps; pass them by constant reference, return them by
// value. JSON documents come out with their keys in ascending byte order (ordered json objects).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_numbers.h"

namespace korvax::data {

using TimePoint = std::chrono::system_clock::time_point;

// Default quota of a tenant: 50 GiB.
constexpr int64_t kDefaultTenantQuotaBytes = 50LL * 1024 * 1024 * 1024;
// Default retention period of a tenant, in days. Carried and reported, not acted upon.
constexpr int32_t kDefaultRetentionDays = 30;
// Bytes per GiB, used for the "*_gb" figures of the JSON documents.
constexpr int64_t kBytesPerGiB = 1LL << 30;

// Milliseconds since the Unix epoch of a time point, truncated toward zero.
int64_t toEpochMillis(TimePoint time);

// One tenant. Its JSON form omits api_keys, created_at and updated_at, so the tenant file does not
// keep them across restarts.
struct TenantConfig {
    std::string id;
    std::string name;
    std::string description;
    int64_t storage_quota_bytes = kDefaultTenantQuotaBytes;
    int32_t retention_days = kDefaultRetentionDays;
    bool nfs_access = true;
    bool api_access = true;  // without it every file operation of the service refuses the tenant
    std::vector<std::string> allowed_networks;
    std::vector<std::string> api_keys;  // read from JSON, never written to JSON
    std::vector<std::string> db_access;
    std::vector<std::string> vector_collections;
    bool enabled = true;  // a disabled tenant is refused by every file operation of the service
    TimePoint created_at{};
    TimePoint updated_at{};

    nlohmann::json toJson() const;
    // Defaults for anything that is not an object or for absent keys. Throws the JSON library's
    // type error when a present key has the wrong type, and JsonNumberOutOfRange (naming the
    // key) for a number its field cannot hold; the callers catch them. "storage_quota_gb" counts
    // its fraction (GiB x 2^30, rounded down to a byte) and must not be negative; a negative
    // "storage_quota_bytes" is read as stored (the tenant routes refuse it in requests).
    // Integers are read by the rule of `source` (readInteger): the routes pass kRequest.
    static TenantConfig fromJson(const nlohmann::json& j,
                                 IntegerSource source = IntegerSource::kStored);
    // The keys fromJson reads: a request body's other members are passed over unbuilt.
    inline static const std::set<std::string> kMembers = {"id",
                                                          "name",
                                                          "description",
                                                          "nfs_access",
                                                          "api_access",
                                                          "enabled",
                                                          "allowed_networks",
                                                          "api_keys",
                                                          "db_access",
                                                          "vector_collections",
                                                          "retention_days",
                                                          "storage_quota_bytes",
                                                          "storage_quota_gb"};
};

// Usage of one tenant as a backend measures it; the service fills in the quota.
struct TenantUsage {
    std::string tenant_id;
    int64_t storage_used_bytes = 0;
    int64_t storage_quota_bytes = 0;
    int64_t file_count = 0;
    int64_t directory_count = 0;
    int64_t swarm_storage_bytes = 0;
    int64_t artifact_storage_bytes = 0;
    int64_t upload_storage_bytes = 0;
    int64_t session_storage_bytes = 0;

    nlohmann::json toJson() const;
};

// One file or directory as a backend reports it.
struct FileEntry {
    std::string path;  // inside the tenant's tree, as the backend reports it
    std::string name;  // last component of the path
    bool is_directory = false;
    int64_t size_bytes = 0;  // zero for a directory
    std::string content_type;
    std::string checksum;  // lower-case hexadecimal SHA-256 when known, else empty
    TimePoint created_at{};
    TimePoint modified_at{};
    std::map<std::string, std::string> metadata;

    nlohmann::json toJson() const;
};

// Outcome of one storage operation. A failed operation has success false and its reason in error.
struct StorageResult {
    bool success = false;
    std::string error;
    std::optional<FileEntry> entry;
    std::vector<FileEntry> entries;
    std::string data;  // raw bytes of a read
    int64_t bytes_written = 0;
    int64_t bytes_read = 0;
    // Of a write, a file's copy or a file's removal, when the backend learns it from the change
    // itself: how many bytes the tenant's stored files grew by (the new file and its sidecar less
    // the ones they replaced or removed; negative when they shrank). Not part of the answer
    // document.
    std::optional<int64_t> usage_delta;
    // Of a failed write: the system failed it, nothing in the request did (the data broke off
    // on a full disk or an I/O error, its file could not be renamed into place, the object
    // store refused or did not answer). Routes answer it as their other server-side failures
    // (kSystemFailureStatus), never as the client's mistake, which a client would not retry.
    // Not part of the answer document.
    bool system_failure = false;
    // Of a failed removal: what it was to remove was not there, or went while it ran (another
    // request removed it first). Read from the removal itself, so that an answer never asks the
    // storage again after a create of the same path came in between. Not part of the answer
    // document.
    bool missing = false;

    // "data" carries the bytes unchanged as a JSON string; dumping it with strict UTF-8 checking
    // fails on content that is not valid UTF-8.
    nlohmann::json toJson() const;
};

// Error text of a write or copy that the tenant's quota refused, followed by the tenant id.
inline constexpr const char* kQuotaExceededError = "Storage quota exceeded for tenant: ";
// Status of a quota refusal on every route that stores (files, swarm results, task outputs,
// workspaces and the other tenant documents): the storage route's answer to a failed write, with
// the refused operation's result document as the body.
inline constexpr int kQuotaRefusalStatus = 400;
// Status of a write that failed for the system (StorageResult::system_failure) on the routes
// that store.
inline constexpr int kSystemFailureStatus = 500;

// True when the result is a write or copy that the tenant's quota refused.
bool isQuotaRefusal(const StorageResult& result);

// Argument of StorageService::write.
struct StorageWriteRequest {
    std::string tenant_id;
    std::string path;
    std::string data;          // written whole
    std::string content_type;  // empty lets the backend choose one from the file extension
    std::map<std::string, std::string> metadata;
    // When not -1, the bytes are everything this open file holds (read from its start, never
    // whole into memory where the backend keeps files) and `data` is not used. The caller keeps
    // it open; a backend may link the file itself into place when it has no name yet.
    int data_file = -1;
};

// Argument of StorageService::read.
struct StorageReadRequest {
    std::string tenant_id;
    std::string path;
    int64_t offset = 0;
    int64_t length = -1;  // -1 reads to the end of the file
};

// Argument of StorageService::list.
// Asked now and then by long work done for a client: true once the work is no longer wanted
// (its client has gone).
using StopCheck = std::function<bool()>;

struct StorageListRequest {
    std::string tenant_id;
    std::string path;
    bool recursive = false;
    std::string pattern;  // empty means every name
    int32_t limit = 0;
    int32_t offset = 0;
    StopCheck stop;  // empty: the listing runs to its end
    // Takes one of the tenant's listing turns (StorageService::list): waits for one while the
    // tenant has as many listings running as it may, and is refused (kListingsBusyError) when
    // as many wait already. Listings of what clients ask for take turns; the daemon's own do not.
    bool take_turn = false;
};

// Error text of a listing refused because its tenant already has as many listings running and
// waiting as it may; answered 503.
inline constexpr const char* kListingsBusyError =
    "Server busy: too many listings of this tenant at once, try again later";

// Error text of a listing, and the exception of a usage measuring, that ended as their client had
// gone (StopCheck).
inline constexpr const char* kListingStopped = "Listing stopped: its client has gone";

}  // namespace korvax::data
