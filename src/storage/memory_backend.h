#pragma once

// The storage backend that keeps every tenant's files in one in-process ordered map ("for
// testing"): nothing reaches a disk and everything is gone at shutdown or process end.
//
// Keys are tenant id + "/" + sanitised path (the tenant's root is tenant id + "/"); the tenant's
// own directory entry made by createTenantDirectory is the bare tenant id. Directories exist only
// as explicit entries: writing docs/a.txt makes no entry for docs. Listings report paths relative
// to the listed directory, in byte order of the keys.
//
// Every operation but initialize and getAbsolutePath holds the backend's mutex for its whole run.
// Tenant ids that are not one safe path component are refused.
//
// A file's bytes are never changed once stored: a write puts new bytes in place, a copy shares
// them. A download holds them (openForRead) while its answer is sent, without a copy in the
// request's memory, and sees the file as it was when opened whatever happens to it meanwhile.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/storage_backend.h"

namespace korvax::data {

class MemoryBackend : public StorageBackend {
  public:
    // One file or directory.
    struct MemoryFile {
        // Shared with downloads and copies, never changed; null for a directory. Made, and
        // freed by whoever lets it go last, as the service's memory (ServiceMemoryAllocator).
        std::shared_ptr<const std::string> data;
        std::string content_type;  // given at write time or detected; empty for a directory
        std::map<std::string, std::string> metadata;  // of the last write
        std::string checksum;     // of data, taken once at write time; empty for a directory
        TimePoint created_at{};   // first creation of the key
        TimePoint modified_at{};  // last write, copy or move onto the key
        bool is_directory = false;
    };

    MemoryBackend() = default;
    ~MemoryBackend() override = default;
    MemoryBackend(const MemoryBackend&) = delete;
    MemoryBackend& operator=(const MemoryBackend&) = delete;

    // Ignores the configuration; always true.
    bool initialize(const StorageServiceConfig& config) override;
    // Erases every entry; the backend stays usable.
    void shutdown() override;

    StorageResult write(const std::string& tenant_id, const std::string& path,
                        const std::string& data, const std::string& content_type,
                        const Metadata& metadata) override;
    // The file's bytes are read straight into the stored record, charged to no request (as
    // every stored file): the request that sent them holds no copy of its own.
    StorageResult writeFromFile(const std::string& tenant_id, const std::string& path,
                                int data_file, const std::string& content_type,
                                const Metadata& metadata) override;
    // The slice [offset, offset + length) of the file (to its end for a negative length; a
    // negative offset reads from the start); the entry describes the whole file.
    StorageResult read(const std::string& tenant_id, const std::string& path, int64_t offset,
                       int64_t length) override;
    // The file's stored bytes themselves (OpenedFile::bytes), shared, not copied: a download of
    // any size takes none of its request's memory. `spool` is not used.
    OpenedFile openForRead(const std::string& tenant_id, const std::string& path,
                           const DownloadSpool& spool) override;
    // Always succeeds. Not recursive: only the entry with exactly that key goes.
    StorageResult remove(const std::string& tenant_id, const std::string& path,
                         bool recursive) override;
    // Throws std::regex_error for a pattern that is not a valid ECMAScript expression (after the
    // mutex is released).
    StorageResult list(const std::string& tenant_id, const std::string& path, bool recursive,
                       const std::string& pattern, int32_t limit, int32_t offset) override;
    StorageResult stat(const std::string& tenant_id, const std::string& path) override;
    // Refuses a key that holds a file, which would otherwise lose its bytes.
    StorageResult mkdir(const std::string& tenant_id, const std::string& path) override;
    // Moves or copies one entry only; entries below a directory keep their keys.
    StorageResult move(const std::string& tenant_id, const std::string& from_path,
                       const std::string& to_path) override;
    StorageResult copy(const std::string& tenant_id, const std::string& from_path,
                       const std::string& to_path) override;

    bool createTenantDirectory(const std::string& tenant_id) override;
    bool deleteTenantDirectory(const std::string& tenant_id) override;
    TenantUsage getTenantUsage(const std::string& tenant_id) override;
    // "memory://" + key; no lock.
    std::string getAbsolutePath(const std::string& tenant_id,
                                const std::string& path) const override;

    std::string buildKey(const std::string& tenant_id, const std::string& path) const;
    std::string sanitizePath(const std::string& path) const;
    std::string calculateChecksum(const std::string& bytes) const;
    std::string detectContentType(const std::string& path) const;

  private:
    // Stores a file whose bytes `fill` gives (with the mutex held and no memory account
    // current); false from `fill` stores nothing. The result of write.
    StorageResult keepFile(const std::string& tenant_id, const std::string& path,
                           const std::function<bool(std::string& data)>& fill,
                           const std::string& content_type, const Metadata& metadata);
    // The entry of a stored record under the caller's path, with its stored checksum.
    FileEntry describe(const std::string& path, const MemoryFile& file) const;
    // Bytes of a stored record's data; 0 for a directory.
    static int64_t sizeOf(const MemoryFile& file);
    // True when the key equals the tenant id or starts with it and "/".
    static bool belongsToTenant(const std::string& key, const std::string& tenant_id);
    // Notes the data of `file`, replaced or removed, as lingering for its tenant while anyone
    // else (a download) still holds it; true when it does. With the mutex held.
    bool noteLingering(const std::string& tenant_id, const MemoryFile& file);

    // Guards files and lingering_; held by every operation but initialize and getAbsolutePath.
    mutable std::mutex mutex_;
    std::map<std::string, MemoryFile> files;
    // Versions a write or removal let go while a download still sends them, by tenant: they
    // count in the tenant's usage (and so against its quota) until the last download lets go,
    // so no client keeps more of them alive than the tenant may store.
    struct Lingering {
        std::weak_ptr<const std::string> data;
        int64_t bytes = 0;
    };
    std::map<std::string, std::vector<Lingering>> lingering_;
};

}  // namespace korvax::data
