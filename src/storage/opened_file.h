#pragma once

// A tenant file opened for streaming its bytes out (a download), so that no caller has to hold
// a whole file in memory.

#include <unistd.h>

#include <string>
#include <utility>

#include "storage/storage_types.h"

namespace korvax::data {

// Owns one open descriptor; closes it with the object. Move-only.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(-1); }

    int fd() const { return fd_; }

  private:
    void reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

    int fd_ = -1;
};

// Outcome of StorageService::openForRead. On success `file` is open for reading at its start
// and `entry` is what a read would report (size_bytes: the size when it was opened).
struct OpenedFile {
    bool success = false;
    // The backend has no files to open (memory, object stores): read the file whole instead.
    bool unsupported = false;
    std::string error;
    FileHandle file;
    FileEntry entry;
};

}  // namespace korvax::data
