#pragma once

// Replacing files without ever leaving them half-written: the new content goes to a temporary file
// in the target's own directory and is renamed over the target only once it is complete.

#include <string>

namespace korvax::data {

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

    // Writes data to a fresh temporary file beside target. With sync, the data is flushed to the
    // disk before prepare returns. False with the reason in *error when any write, flush or close
    // fails.
    bool prepare(const std::string& target, const std::string& data, bool sync, std::string* error);
    // Copies the file at source to a fresh temporary file beside target.
    bool prepareCopy(const std::string& target, const std::string& source, std::string* error);
    // Renames the temporary file over the target; false with the reason in *error.
    bool commit(std::string* error);
    // True when the last prepare failed before a temporary file could be created (the target's
    // directory is missing, not a directory, or refuses new files).
    bool createFailed() const { return create_failed_; }

  private:
    bool createTemporary(const std::string& target, int* fd, std::string* error);
    void discard();

    std::string target_;
    std::string temp_path_;
    bool create_failed_ = false;
};

// prepare() and commit() in one step.
bool replaceFileAtomically(const std::string& target, const std::string& data, bool sync,
                           std::string* error);

}  // namespace korvax::data
