#pragma once

// Replacing files without ever leaving them half-written: the new content goes to a temporary file
// in the target's own directory and is renamed over the target only once it is complete.

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/unique_fd.h"

namespace korvax::data {

// Permissions of new files before the umask: readable by everyone the umask allows.
inline constexpr unsigned kSharedFileMode = 0666;
// Permissions of files holding secrets: the daemon's user only, from the moment they exist.
inline constexpr unsigned kPrivateFileMode = 0600;

// Name prefix of the temporary files. A directory entry with such a name is a replacement in
// progress (or one that a crash cut short), never a stored file.
inline constexpr const char* kPendingFilePrefix = ".kq-tmp-";

// True when the file name (one component) is that of a temporary file.
bool isPendingFileName(const std::string& name);

// Reads up to buffer->size() bytes at offset into *buffer and shrinks it to what was there
// (fewer at the end of the file); false when a read fails.
bool readAt(int fd, int64_t offset, std::string* buffer);
// Appends everything source_fd holds (read from its start, in bounded chunks) to target_fd.
// False at the first failed read (*read_failed true) or write (*read_failed false).
bool copyContents(int source_fd, int target_fd, bool* read_failed);

// One replacement in progress. prepare() writes the complete new content to a temporary file;
// commit() renames it over the target. A replacement that is never committed (an error, or an
// early return) removes its temporary file when it goes out of scope, and the target keeps its old
// content. With sync, the data reaches the disk before the rename and the rename before commit
// returns (the directory is flushed too), so a committed file survives a power failure.
class PendingFile {
  public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Writes data to a fresh temporary file beside target, created with `mode` (before the
    // umask), which the target keeps. False with the reason in *error when any write, flush or
    // close fails.
    bool prepare(const std::string& target, const std::string& data, bool sync, std::string* error,
                 unsigned mode = kSharedFileMode);
    // The same inside the directory dir_fd (opened for reading; the caller keeps it open until
    // commit or destruction): the temporary file lies there and commit renames it to `name`
    // there. Error texts name only `name`.
    bool prepareAt(int dir_fd, const std::string& name, const std::string& data, bool sync,
                   std::string* error, unsigned mode = kSharedFileMode);
    // Copies everything source_fd holds (read from its start) instead of given data.
    bool prepareCopyAt(int dir_fd, const std::string& name, int source_fd, bool sync,
                       std::string* error);
    // Takes source_fd's file itself as the new content when it is an anonymous file (O_TMPFILE)
    // on the same file system: it gets the temporary name in dir_fd, with kSharedFileMode less
    // the umask, and no byte is copied. Any other file is copied as prepareCopyAt does.
    bool prepareLinkAt(int dir_fd, const std::string& name, int source_fd, bool sync,
                       std::string* error);
    // Renames the temporary file over the target; false with the reason in *error. With sync,
    // the folder is flushed as well unless flush_folder is false (the caller flushes it once
    // after several commits in it).
    bool commit(std::string* error, bool flush_folder = true);
    // True when the last prepare failed before a temporary file could be created (the target's
    // directory is missing, not a directory, or refuses new files); false when it failed because
    // the file system is full or failing (ENOSPC, EDQUOT, EIO), which is the system's failure.
    bool createFailed() const { return create_failed_; }
    // Status of the prepared file (inode, size, modification time), which the target has from
    // its commit on.
    const struct stat& preparedInfo() const { return prepared_info_; }

  private:
    void begin(int dir_fd, const std::string& name, const std::string& display, bool sync);
    bool writeTemporary(const std::string& data, std::string* error, unsigned mode);
    bool createTemporary(UniqueFd* fd, std::string* error, unsigned mode);
    bool finishPrepared(UniqueFd fd, bool ok, std::string* error);
    void discard();
    void release();

    int dir_fd_ = -1;        // where the temporary file and the target lie
    int owned_dir_fd_ = -1;  // dir_fd_ when prepare opened it itself
    std::string target_name_;
    std::string display_name_;  // of the target, in error texts
    std::string temp_name_;
    bool sync_ = false;
    bool create_failed_ = false;
    struct stat prepared_info_ {};
};

// prepareAt() and commit() in one step, without flushing.
bool replaceFileAtomicallyAt(int dir_fd, const std::string& name, const std::string& data,
                             std::string* error);

// prepare() and commit() in one step.
bool replaceFileAtomically(const std::string& target, const std::string& data, bool sync,
                           std::string* error, unsigned mode = kSharedFileMode);

}  // namespace korvax::data
