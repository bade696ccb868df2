#pragma once

// The storage backend on the local filesystem.
//
// Layout under the base directory B: B/tenants/<tenant id>/ holds a tenant's files at their
// sanitised paths, with the fixed areas swarms, artifacts, sessions and uploads; a file written
// with a content type or metadata gets a JSON sidecar <file>.meta beside it; B/cluster and
// B/system are created empty (the service keeps system/tenants.json).
//
// Files and sidecars are replaced through a temporary file in the same directory renamed over the
// target, so a failed write leaves the old content whole and a reader never sees a torn file. A
// rewrite without a content type or metadata removes the old sidecar (it described other bytes);
// moving or copying a file without a sidecar onto one that has one removes the stale sidecar.
// Reads, stats and listings take content type, checksum and metadata from the same sidecar.
//
// Writes of different files run together, each waiting only for its own flushes; two writes of
// one path run one after the other, so the last to start is the one that stays. The other
// changing operations (remove, mkdir, move, copy, tenant directories) run alone: no write is in
// flight while they change the tree. Read, stat, list and usage take no lock. Tenant ids that are
// not one safe path component, and paths holding a NUL byte, are refused; every other failure,
// thrown or not, comes back in the result.
//
// Tenants can change their folders while requests run (the folders are exported over NFS): make
// symbolic links, swap a folder for a link, make FIFOs. Every operation resolves its path once,
// below a descriptor of the tenant's folder, component by component (confined_tree.h), and acts
// relative to the folder it found. A link the tenant made inside its own folder is followed, as
// a filesystem path would be: reads, stats and writes reach the file it leads to (whose sidecar
// is the one beside that file), listings show it with its target's size and kind without
// entering it, removal and move act on the link itself, a folder copy copies it as a link. A
// link that leads out of the tenant's folder (absolute, or ".." above it), dangles or loops is
// answered as not found and left out of listings; so no read, write, removal, listing, copy or
// move ever reaches outside the tenant's folder, however the tree changes meanwhile. Usage
// counts regular files and folders only, never a link's target twice. Error texts name the
// given path, never the server's.
//
// A sidecar records the size and identity (inode, modification time) of the data file it was
// written with. One that disagrees with its file's size, and neither names the file nor matches
// its checksum, belongs to another write (a crash between the two renames) and is ignored.
//
// Changes wait for the disk: data is flushed before its rename and the folder after it.

#include <cstdint>
#include <string>

#include "storage/confined_tree.h"
#include "storage/storage_backend.h"
#include "storage/write_locks.h"

namespace korvax::data {

class FilesystemBackend : public StorageBackend {
  public:
    FilesystemBackend() = default;
    ~FilesystemBackend() override = default;
    FilesystemBackend(const FilesystemBackend&) = delete;
    FilesystemBackend& operator=(const FilesystemBackend&) = delete;

    bool initialize(const StorageServiceConfig& config) override;
    void shutdown() override;

    StorageResult write(const std::string& tenant_id, const std::string& path,
                        const std::string& data, const std::string& content_type,
                        const Metadata& metadata) override;
    // Links an anonymous file into place (see PendingFile::prepareLinkAt), else copies it.
    StorageResult writeFromFile(const std::string& tenant_id, const std::string& path,
                                int data_file, const std::string& content_type,
                                const Metadata& metadata) override;
    // Reports usage_delta: the new file and sidecar less the ones they replaced.
    bool writesRunTogether() const override { return true; }
    StorageResult read(const std::string& tenant_id, const std::string& path, int64_t offset,
                       int64_t length) override;
    // The file opened through the confined walk, as read does; a folder is "Path is a directory",
    // and anything but a regular file (a FIFO, a socket) is not found.
    // Opens the stored file itself; `spool` is not used.
    OpenedFile openForRead(const std::string& tenant_id, const std::string& path,
                           const DownloadSpool& spool) override;
    StorageResult remove(const std::string& tenant_id, const std::string& path,
                         bool recursive) override;
    StorageResult list(const std::string& tenant_id, const std::string& path, bool recursive,
                       const std::string& pattern, int32_t limit, int32_t offset) override;
    // A folder's own entries (not recursive) are chosen by kind and name before any is looked
    // at: time and memory grow with the window asked for, beyond one pass over the names.
    StorageResult list(const std::string& tenant_id, const std::string& path, bool recursive,
                       const std::string& pattern, int32_t limit, int32_t offset,
                       const StopCheck& stop) override;
    StorageResult stat(const std::string& tenant_id, const std::string& path) override;
    StorageResult mkdir(const std::string& tenant_id, const std::string& path) override;
    StorageResult move(const std::string& tenant_id, const std::string& from_path,
                       const std::string& to_path) override;
    StorageResult copy(const std::string& tenant_id, const std::string& from_path,
                       const std::string& to_path) override;

    bool createTenantDirectory(const std::string& tenant_id) override;
    bool deleteTenantDirectory(const std::string& tenant_id) override;
    TenantUsage getTenantUsage(const std::string& tenant_id) override;
    TenantUsage measureTenantUsage(const std::string& tenant_id, const StopCheck& stop) override;
    std::string getAbsolutePath(const std::string& tenant_id,
                                const std::string& path) const override;

    std::string sanitizePath(const std::string& path) const;
    // Base directory + "/tenants/" + tenant id + "/" + sanitised path.
    std::string buildPath(const std::string& tenant_id, const std::string& path) const;
    // Creates the missing ancestors of a full path; false when that fails.
    bool ensureParentDirs(const std::string& full_path);
    std::string calculateChecksum(const std::string& bytes) const;
    std::string detectContentType(const std::string& path) const;
    // Shell-like name filter ("*", "?"), whole name, case ignored; see list.
    bool matchesPattern(const std::string& name, const std::string& pattern) const;
    // Bytes of the regular files below a directory; 0 when the walk cannot start, the total so
    // far when it breaks off. Never throws.
    int64_t calculateDirectorySize(const std::string& dir_path) const;
    // Files and directories below a directory; stops at the first error. Never throws.
    void countFilesAndDirs(const std::string& dir_path, int64_t& file_count,
                           int64_t& dir_count) const;

  private:
    // write and writeFromFile: the bytes are `data`, or data_file's when that is not -1.
    StorageResult writeContent(const std::string& tenant_id, const std::string& path,
                               const std::string& data, int data_file,
                               const std::string& content_type, const Metadata& metadata);

    std::string tenantDirectory(const std::string& tenant_id) const;
    // The folder holding every tenant's folder, opened for reading.
    UniqueFd openTenantsFolder() const;
    // The tenant's own folder, opened for reading without following a link in its place; made
    // first when missing and `create`. Every operation resolves its paths below this descriptor
    // (confined_tree.h), so nothing a tenant changes in its tree meanwhile can lead it outside.
    UniqueFd openTenantRoot(const std::string& tenant_id, bool create) const;
    // Opens the regular file at the tenant-relative path for reading: *parent is its folder,
    // *info its status. Invalid, with the read's error text ("File not found: ", "Path is a
    // directory: ") in *error, otherwise.
    UniqueFd openReadable(const std::string& tenant_id, const std::string& path,
                          ParentDirectory* parent, struct stat* info, std::string* error) const;
    // Merges the sidecar of the file open as data_fd into its entry (see mergeSidecar), and
    // makes a sidecar verified by its checksum alone name the file.
    void mergeSidecarOf(const ParentDirectory& parent, int data_fd, const struct stat& data_info,
                        FileEntry& entry, const std::string* whole_data);
    void mergeSidecarAt(int dir_fd, const std::string& name, int data_fd,
                        const struct stat& data_info, FileEntry& entry,
                        const std::string* whole_data);
    // A listing's entry for the regular file `name` of dir_fd takes its sidecar's content type,
    // checksum and metadata exactly as a read of that file would; a malformed sidecar leaves the
    // entry as detected.
    void mergeListedSidecar(int dir_fd, const std::string& name, FileEntry& entry);
    // Whether a name of a folder is listed at all (no sidecar, no write in flight, matching the
    // pattern).
    bool isListedName(const std::string& name, const std::string& pattern) const;
    // The listing's entry of `name` in dir_fd (own_info its status, links not followed;
    // `relative` its path in the tenant's tree): false when it is nothing a listing shows.
    bool listedEntry(int root_fd, int dir_fd, const std::string& name, const std::string& relative,
                     const struct stat& own_info, FileEntry* entry);
    // The listings of list: everything below the folder, or the window of its own entries
    // (ended with kListingStopped once `stop` says so). Success, or errno set for the failure.
    void listTree(int root_fd, int folder_fd, const std::string& relative,
                  const std::string& pattern, int32_t limit, int32_t offset, const StopCheck& stop,
                  StorageResult& result);
    void listFolder(int root_fd, int folder_fd, const std::string& relative,
                    const std::string& pattern, int32_t limit, int32_t offset,
                    const StopCheck& stop, StorageResult& result);
    // After a sidecar was verified by its checksum alone (written before sidecars named their
    // file, or the file restored by other means): records the file's identity in it, so that
    // later reads need not read the whole file again. Takes the mutex; does nothing unless file
    // and sidecar are still the ones verified.
    void rememberSidecarFile(int dir_fd, const std::string& name, const struct stat& data_info,
                             const std::string& sidecar_text);
    // Removes the temporary files of replacements that a crash cut short, anywhere under the
    // base directory. Run once by initialize.
    void removeLeftoverTemporaries() const;

    std::string base_path_;
    // Writes hold it shared (from their first look at the target to their last flush), the other
    // changing operations (remove, mkdir, move, copy, the tenant directories, a sidecar naming its
    // file) exclusively; readers do not take it. Taken after a write's path hold.
    FairSharedMutex mutex_;
    // One hold per tenant and path being written ("<tenant>/<sanitised path>"), taken before
    // mutex_: two writes of one file run one after the other.
    NamedLocks path_holds_;
};

}  // namespace korvax::data
