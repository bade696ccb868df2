/*
 * Converts the repository record to JSON and back, and the configuration to JSON. Writing and
 * reading share the key names and the millisecond unit, so a change to one side must be matched on
 * the other. Reading is tolerant of missing keys but strict about types: the small readers leave a
 * field alone when its key is absent and let the JSON library throw when the type is wrong. Times
 * lose whatever is finer than a millisecond on the way out.
 */
#include "git/storage/repo_records.h"

#include <algorithm>
#include <limits>

namespace korvax::data {

namespace {

constexpr int64_t kNanosPerMilli = 1000000;

// Goes through nanoseconds so the result does not depend on the clock's tick. The division
// truncates toward zero: 1999999 ns gives 1 ms.
int64_t toMillis(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() /
           kNanosPerMilli;
}

// Any JSON number, a fraction truncated toward zero and one beyond int64_t held at its end (the
// record is a file: its numbers may be anything); other types throw.
int64_t readInteger(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        // 2^63 exactly: every double below it converts.
        constexpr double kBeyondInt64 = 9223372036854775808.0;
        const double number = value.get<double>();
        // Includes equality because 2^63 is one more than int64_t can hold, and converting a
        // double out of range is undefined. 1e19 therefore gives the maximum.
        if (number >= kBeyondInt64) {
            return std::numeric_limits<int64_t>::max();
        }
        // Excludes equality because -2^63 is itself a valid int64_t. In between, the cast drops
        // the fraction: -2.7 gives -2.
        if (number < -kBeyondInt64) {
            return std::numeric_limits<int64_t>::min();
        }
        return static_cast<int64_t>(number);
    }
    return value.get<int64_t>();  // throws the type error
}

// Milliseconds since the epoch, held within what the clock's nanoseconds can count.
std::chrono::system_clock::time_point readTime(const nlohmann::json& value) {
    constexpr int64_t kMostMillis = std::numeric_limits<int64_t>::max() / kNanosPerMilli;
    // Clamped before the multiplication, which would overflow otherwise. The bound is
    // 9223372036854 ms, so a stored 10000000000000 is read as that bound.
    const int64_t millis = std::clamp(readInteger(value), -kMostMillis, kMostMillis);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(millis * kNanosPerMilli)));
}

// get_ref does no conversion, so a number or an explicit null under the key throws, while a
// missing key leaves the field as it was.
void readText(const nlohmann::json& json, const char* key, std::string& field) {
    if (json.contains(key)) {
        field = json.at(key).get_ref<const std::string&>();
    }
}

}  // namespace

std::string repoSyncStatusText(RepoSyncStatus status) {
    switch (status) {
        case RepoSyncStatus::Synced:
            return "synced";
        case RepoSyncStatus::Behind:
            return "behind";
        case RepoSyncStatus::Ahead:
            return "ahead";
        case RepoSyncStatus::Diverged:
            return "diverged";
        case RepoSyncStatus::Syncing:
            return "syncing";
        case RepoSyncStatus::Error:
            return "error";
        // Covers Unknown as well as a number cast to the enumeration from outside its values.
        default:
            return "unknown";
    }
}

nlohmann::json StoredRepo::toJson() const {
    // Started as an object on purpose: a default JSON value is null, which fromJson would reject
    // when metadata is empty.
    nlohmann::json meta = nlohmann::json::object();
    for (const auto& [key, value] : metadata) {
        meta[key] = value;
    }
    return {{"id", id},
            {"tenant_id", tenant_id},
            {"forge_id", forge_id},
            {"full_name", full_name},
            {"clone_url", clone_url},
            {"local_path", local_path},
            {"default_branch", default_branch},
            {"sync_status", repoSyncStatusText(sync_status)},
            {"sync_error", sync_error},
            {"size_bytes", size_bytes},
            {"file_count", file_count},
            {"cloned_at", toMillis(cloned_at)},
            {"last_synced", toMillis(last_synced)},
            {"last_accessed", toMillis(last_accessed)},
            {"metadata", meta},
            {"auto_sync", auto_sync}};
}

// Fills a local record, so a throw part way leaves the caller with no half-read result. The sync
// status stays Unknown, whatever the file says.
StoredRepo StoredRepo::fromJson(const nlohmann::json& json) {
    StoredRepo repo;
    if (!json.is_object()) {
        return repo;
    }
    readText(json, "id", repo.id);
    readText(json, "tenant_id", repo.tenant_id);
    readText(json, "forge_id", repo.forge_id);
    readText(json, "full_name", repo.full_name);
    readText(json, "clone_url", repo.clone_url);
    readText(json, "local_path", repo.local_path);
    readText(json, "default_branch", repo.default_branch);
    readText(json, "sync_error", repo.sync_error);
    if (json.contains("size_bytes")) {
        repo.size_bytes = readInteger(json.at("size_bytes"));
    }
    if (json.contains("file_count")) {
        repo.file_count = readInteger(json.at("file_count"));
    }
    // A time that is absent stays at the epoch, which toJson writes as 0.
    if (json.contains("cloned_at")) {
        repo.cloned_at = readTime(json.at("cloned_at"));
    }
    if (json.contains("last_synced")) {
        repo.last_synced = readTime(json.at("last_synced"));
    }
    if (json.contains("last_accessed")) {
        repo.last_accessed = readTime(json.at("last_accessed"));
    }
    if (json.contains("auto_sync")) {
        // Accepts JSON true or false; a number such as 1 throws.
        repo.auto_sync = json.at("auto_sync").get<bool>();
    }
    if (json.contains("metadata")) {
        const nlohmann::json& meta = json.at("metadata");
        // Checked by hand because items() also iterates arrays, using their indexes as keys, so a
        // list would otherwise be read as metadata. The exception is built to match the library's
        // own type error, letting callers handle both alike.
        if (!meta.is_object()) {
            throw nlohmann::json::type_error::create(
                302, std::string("type must be object, but is ") + meta.type_name(), &meta);
        }
        for (const auto& [key, value] : meta.items()) {
            // Values must be strings; a nested object or a number throws and the whole record is
            // given up.
            repo.metadata[key] = value.get_ref<const std::string&>();
        }
    }
    return repo;
}

// Written out for reporting, with blocked_domains as a JSON array and the limits as plain numbers
// in the units their names carry.
nlohmann::json GitStorageConfig::toJson() const {
    return {{"storage_path", storage_path},
            {"max_repos_per_tenant", max_repos_per_tenant},
            {"max_storage_per_tenant", max_storage_per_tenant},
            {"auto_sync_interval_minutes", auto_sync_interval_minutes},
            {"max_concurrent_clones", max_concurrent_clones},
            {"clone_timeout_seconds", clone_timeout_seconds},
            {"enable_lfs", enable_lfs},
            {"enable_sparse_checkout", enable_sparse_checkout},
            {"blocked_domains", blocked_domains}};
}

}  // namespace korvax::data
