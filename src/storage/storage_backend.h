#pragma once

// The abstract storage backend. StorageService creates exactly one, calls initialize once and from
// then on reaches tenant files only through these operations; nothing else calls a backend.
//
// Contract for implementations:
// - Paths are relative to the tenant and go through sanitizeStoragePath (storage_paths.h) before
//   use. Tenant ids are used unchanged as one path component; the service refuses ids that fail
//   isSafePathComponent before they reach a backend.
// - Every operation returning a StorageResult starts from a default one (success false) and fills
//   in what it produces; a failure keeps success false and states its reason in error.
// - Any thread may call any operation; each backend guards its own state with its own lock.

#include <cstdint>
#include <map>
#include <string>

#include "storage/opened_file.h"
#include "storage/storage_config.h"
#include "storage/storage_types.h"

namespace korvax::data {

class StorageBackend {
  public:
    using Metadata = std::map<std::string, std::string>;

    virtual ~StorageBackend() = default;

    // True when the backend is ready; called once by the service with its configuration.
    virtual bool initialize(const StorageServiceConfig& config) = 0;
    virtual void shutdown() = 0;

    virtual StorageResult write(const std::string& tenant_id, const std::string& path,
                                const std::string& data, const std::string& content_type,
                                const Metadata& metadata) = 0;
    // The same with the bytes of an open file (read from its start; see
    // StorageWriteRequest::data_file). Backends without files of their own read it whole.
    virtual StorageResult writeFromFile(const std::string& tenant_id, const std::string& path,
                                        int data_file, const std::string& content_type,
                                        const Metadata& metadata);
    // True when writes of different paths of one tenant may run at the same time and every
    // successful write, file copy and file removal reports usage_delta, taken atomically with the
    // change (two writes of one path then run one after the other). Otherwise the service runs a
    // tenant's writes one at a time and measures the replaced file itself.
    virtual bool writesRunTogether() const { return false; }
    // A negative length reads to the end of the file.
    virtual StorageResult read(const std::string& tenant_id, const std::string& path,
                               int64_t offset, int64_t length) = 0;
    // Opens a regular file for streaming it out, with the confinement of read. A backend that
    // must fetch it first keeps it in a file of `spool` (see DownloadSpool). Backends that
    // cannot answer `unsupported` (the caller reads whole instead).
    virtual OpenedFile openForRead(const std::string& tenant_id, const std::string& path,
                                   const DownloadSpool& spool) {
        (void)tenant_id;
        (void)path;
        (void)spool;
        OpenedFile opened;
        opened.unsupported = true;
        return opened;
    }
    virtual StorageResult remove(const std::string& tenant_id, const std::string& path,
                                 bool recursive) = 0;
    // An empty pattern means every entry.
    virtual StorageResult list(const std::string& tenant_id, const std::string& path,
                               bool recursive, const std::string& pattern, int32_t limit,
                               int32_t offset) = 0;
    // The same, given up (a failed result) once `stop` answers true, which it is asked now and
    // then while the listing runs: its client has gone. Backends that cannot stop midway list
    // whole.
    virtual StorageResult list(const std::string& tenant_id, const std::string& path,
                               bool recursive, const std::string& pattern, int32_t limit,
                               int32_t offset, const StopCheck& /*stop*/) {
        return list(tenant_id, path, recursive, pattern, limit, offset);
    }
    virtual StorageResult stat(const std::string& tenant_id, const std::string& path) = 0;
    virtual StorageResult mkdir(const std::string& tenant_id, const std::string& path) = 0;
    virtual StorageResult move(const std::string& tenant_id, const std::string& from_path,
                               const std::string& to_path) = 0;
    virtual StorageResult copy(const std::string& tenant_id, const std::string& from_path,
                               const std::string& to_path) = 0;

    virtual bool createTenantDirectory(const std::string& tenant_id) = 0;
    virtual bool deleteTenantDirectory(const std::string& tenant_id) = 0;
    // May throw (for instance a filesystem error while probing); the service catches it.
    virtual TenantUsage getTenantUsage(const std::string& tenant_id) = 0;
    // The same for a client: a backend whose measuring walks the tenant's files ends the walk
    // once `stop` says so, throwing. By default the measuring is getTenantUsage's.
    virtual TenantUsage measureTenantUsage(const std::string& tenant_id, const StopCheck& stop) {
        (void)stop;
        return getTenantUsage(tenant_id);
    }
    // Where the path lives in the backend's own terms; no lock, no I/O.
    virtual std::string getAbsolutePath(const std::string& tenant_id,
                                        const std::string& path) const = 0;
};

}  // namespace korvax::data
