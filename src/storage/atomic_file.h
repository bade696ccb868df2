#pragma once

// Replacing files without ever leaving them half-written: the new content goes to a temporary file
// in the target's own directory and is renamed over the target only once it is complete.

#include <string>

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

// One replacement in progress. prepare() writes the complete new content to a temporary file;
// commit() renames it over the target. A replacement that is never committed (an error, or an
// early return) removes its temporary file when it goes out of scope, and the target keeps its old
// content.
class PendingFile {
  public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Writes data to a fresh temporary file beside target, created with `mode` (before the
    // umask), which the target keeps. With sync, the data is flushed to the disk before prepare
    // returns. False with the reason in *error when any write, flush or close fails.
    bool prepare(const std::string& target, const std::string& data, bool sync, std::string* error,
                 unsigned mode = kSharedFileMode);
    // Copies the file at source to a fresh temporary file beside target.
    bool prepareCopy(const std::string& target, const std::string& source, std::string* error);
    // Renames the temporary file over the target; false with the reason in *error.
    bool commit(std::string* error);
    // True when the last prepare failed before a temporary file could be created (the target's
    // directory is missing, not a directory, or refuses new files).
    bool createFailed() const { return create_failed_; }

  private:
    bool createTemporary(const std::string& target, int* fd, std::string* error, unsigned mode);
    void discard();

    std::string target_;
    std::string temp_path_;
    bool create_failed_ = false;
};

// prepare() and commit() in one step.
bool replaceFileAtomically(const std::string& target, const std::string& data, bool sync,
                           std::string* error, unsigned mode = kSharedFileMode);

}  // namespace korvax::data
