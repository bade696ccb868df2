#pragma once

// Records of the repository manager: one StoredRepo per local working copy (kept as a metadata
// file inside that working copy), the manager's configuration, clone requests, and what the file
// readers return.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvax::data {

// Where a working copy stands relative to its remote.
enum class RepoSyncStatus : int32_t {
    Unknown = 0,  // never synchronised in this process (every record read back from its file)
    Synced = 1,
    Behind = 2,  // the remote has commits a fast-forward pull did not bring in
    Ahead = 3,
    Diverged = 4,
    Syncing = 5,
    Error = 6,  // the last fetch failed; its output is in sync_error
};

// "unknown", "synced", ...; "unknown" for a value outside the enumeration.
std::string repoSyncStatusText(RepoSyncStatus status);

struct StoredRepo {
    std::string id;  // "repo-" and 12 lower-case hexadecimal digits
    std::string tenant_id;
    std::string forge_id;
    std::string full_name;  // owner/repository, from the clone URL
    std::string clone_url;  // as cloned, after short-reference resolution
    std::string local_path;
    std::string default_branch;
    RepoSyncStatus sync_status = RepoSyncStatus::Unknown;
    std::string sync_error;
    int64_t size_bytes = 0;
    int64_t file_count = 0;
    std::chrono::system_clock::time_point cloned_at{};
    std::chrono::system_clock::time_point last_synced{};
    std::chrono::system_clock::time_point last_accessed{};
    std::map<std::string, std::string> metadata;
    bool auto_sync = true;

    // The 16 keys; times as whole milliseconds since the Unix epoch, the status as its text.
    nlohmann::json toJson() const;
    // The default record for a non-object; absent keys keep their defaults; "sync_status" is not
    // read. A present value of the wrong type throws the JSON library's type error.
    static StoredRepo fromJson(const nlohmann::json& json);
};

// Filled by the host: this component has no defaults and no reader for it.
struct GitStorageConfig {
    std::string storage_path;
    int32_t max_repos_per_tenant = 0;
    int64_t max_storage_per_tenant = 0;      // reported only
    int32_t auto_sync_interval_minutes = 0;  // 0 or less: no automatic synchronisation
    int32_t max_concurrent_clones = 0;
    int32_t clone_timeout_seconds = 0;
    bool enable_lfs = false;                   // reported only
    bool enable_sparse_checkout = false;       // reported only
    std::vector<std::string> blocked_domains;  // substrings that refuse a clone URL

    nlohmann::json toJson() const;
};

struct CloneRequest {
    std::string tenant_id;
    std::string forge_id;
    std::string url;  // a clone URL, or a short reference "alias:owner/repository"
    std::string branch;
    bool shallow = false;
    int32_t depth = 0;
    bool auto_sync = true;
    std::map<std::string, std::string> metadata;
};

struct RepoFile {
    std::string path;
    std::string content;
    uint64_t size = 0;
    std::string sha;
    bool is_binary = false;
    std::string mime_type;
};

struct RepoEntry {
    std::string name;
    std::string path;
    std::string type;  // "dir", "file" or "symlink"
    uint64_t size = 0;
};

}  // namespace korvax::data
