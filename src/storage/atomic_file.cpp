#include "storage/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include "common/memory_account.h"

namespace korvax::data {

namespace {

// Attempts at finding an unused temporary name before giving up.
constexpr int kTempNameAttempts = 16;
// Hexadecimal digits in the random part of a temporary name.
constexpr int kTempNameDigits = 16;
// Most bytes read at a time when a file is copied into a temporary file; a smaller file takes a
// buffer of its own size (and the byte that tells its end), so copying a small document costs no
// megabyte.
constexpr size_t kCopyChunkBytes = 1 << 20;

std::string randomHex() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::uniform_int_distribution<int> digit(0, 15);
    std::string text;
    for (int i = 0; i < kTempNameDigits; ++i) {
        text += kHex[digit(generator)];
    }
    return text;
}

std::string errnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool isPendingFileName(const std::string& name) {
    return name.rfind(kPendingFilePrefix, 0) == 0;
}

bool readAt(int fd, int64_t offset, std::string* buffer) {
    size_t got = 0;
    while (got < buffer->size()) {
        const ssize_t n = ::pread(fd, buffer->data() + got, buffer->size() - got,
                                  static_cast<off_t>(offset + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    buffer->resize(got);
    return true;
}

bool copyContents(int source_fd, int target_fd, bool* read_failed) {
    struct stat info {};
    size_t chunk = kCopyChunkBytes;
    if (::fstat(source_fd, &info) == 0 && info.st_size >= 0 &&
        static_cast<uint64_t>(info.st_size) < kCopyChunkBytes) {
        chunk = static_cast<size_t>(info.st_size) + 1;
    }
    std::string buffer;
    int64_t offset = 0;
    for (;;) {
        buffer.resize(chunk);
        if (!readAt(source_fd, offset, &buffer)) {
            *read_failed = true;
            return false;
        }
        if (buffer.empty()) {
            return true;
        }
        if (!writeAll(target_fd, buffer.data(), buffer.size())) {
            *read_failed = false;
            return false;
        }
        offset += static_cast<int64_t>(buffer.size());
    }
}

PendingFile::~PendingFile() {
    discard();
    release();
}

void PendingFile::discard() {
    if (!temp_name_.empty()) {
        ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
        temp_name_.clear();
    }
}

void PendingFile::release() {
    if (owned_dir_fd_ >= 0) {
        ::close(owned_dir_fd_);
        owned_dir_fd_ = -1;
    }
}

namespace {

// Whether a failed create says the file system cannot take the file, whatever the folder.
bool fileSystemFailed(int error) {
    return error == ENOSPC || error == EDQUOT || error == EIO;
}

}  // namespace

bool PendingFile::createTemporary(UniqueFd* fd, std::string* error, unsigned mode) {
    create_failed_ = true;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        std::string candidate = kPendingFilePrefix + randomHex();
        *fd = UniqueFd(::openat(dir_fd_, candidate.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                static_cast<mode_t>(mode)));
        if (fd->valid()) {
            // Moved, never copied: nothing may be refused between the file's creation and the
            // name that has it removed.
            temp_name_ = std::move(candidate);
            create_failed_ = false;
            return true;
        }
        if (errno != EEXIST) {
            // A full disk (no blocks or no inodes) or a failing device is the system's failure,
            // not the folder's: it fails like a write that breaks off midway.
            create_failed_ = !fileSystemFailed(errno);
            *error = errnoText("Cannot create temporary file for", display_name_);
            return false;
        }
    }
    *error = "Cannot find a free temporary name for " + display_name_;
    return false;
}

bool PendingFile::finishPrepared(UniqueFd fd, bool ok, std::string* error) {
    if (ok && sync_ && ::fsync(fd.get()) != 0) {
        ok = false;
        *error = errnoText("Flush failed for", display_name_);
    }
    if (ok && ::fstat(fd.get(), &prepared_info_) != 0) {
        ok = false;
        *error = errnoText("Cannot examine", display_name_);
    }
    if (::close(fd.release()) != 0 && ok) {
        ok = false;
        *error = errnoText("Close failed for", display_name_);
    }
    if (!ok) {
        discard();
    }
    return ok;
}

bool PendingFile::prepare(const std::string& target, const std::string& data, bool sync,
                          std::string* error, unsigned mode) {
    discard();
    release();
    const std::filesystem::path path(target);
    const std::string dir = path.parent_path().empty() ? "." : path.parent_path().string();
    owned_dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (owned_dir_fd_ < 0) {
        create_failed_ = true;
        *error = errnoText("Cannot create temporary file for", target);
        return false;
    }
    begin(owned_dir_fd_, path.filename().string(), target, sync);
    return writeTemporary(data, error, mode);
}

bool PendingFile::prepareAt(int dir_fd, const std::string& name, const std::string& data, bool sync,
                            std::string* error, unsigned mode) {
    begin(dir_fd, name, name, sync);
    return writeTemporary(data, error, mode);
}

void PendingFile::begin(int dir_fd, const std::string& name, const std::string& display,
                        bool sync) {
    discard();
    if (dir_fd != owned_dir_fd_) {
        release();
    }
    dir_fd_ = dir_fd;
    target_name_ = name;
    display_name_ = display;
    sync_ = sync;
}

bool PendingFile::writeTemporary(const std::string& data, std::string* error, unsigned mode) {
    UniqueFd fd;
    if (!createTemporary(&fd, error, mode)) {
        return false;
    }
    const bool ok = writeAll(fd.get(), data.data(), data.size());
    if (!ok) {
        *error = errnoText("Write failed for", display_name_);
    }
    return finishPrepared(std::move(fd), ok, error);
}

bool PendingFile::prepareCopyAt(int dir_fd, const std::string& name, int source_fd, bool sync,
                                std::string* error) {
    begin(dir_fd, name, name, sync);
    UniqueFd out;
    if (!createTemporary(&out, error, kSharedFileMode)) {
        return false;
    }
    bool read_failed = false;
    const bool ok = copyContents(source_fd, out.get(), &read_failed);
    if (!ok) {
        *error = read_failed ? errnoText("Read failed for the source of", display_name_)
                             : errnoText("Write failed for", display_name_);
    }
    return finishPrepared(std::move(out), ok, error);
}

bool PendingFile::prepareLinkAt(int dir_fd, const std::string& name, int source_fd, bool sync,
                                std::string* error) {
    begin(dir_fd, name, name, sync);
    struct stat info {};
    // Only a file without a name of its own: linking a named one would make the target a second
    // name of a file that its other name can still change.
    if (::fstat(source_fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 0) {
        const std::string source = "/proc/self/fd/" + std::to_string(source_fd);
        for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
            std::string candidate = kPendingFilePrefix + randomHex();
            if (::linkat(AT_FDCWD, source.c_str(), dir_fd, candidate.c_str(), AT_SYMLINK_FOLLOW) ==
                0) {
                temp_name_ = std::move(candidate);  // as in createTemporary: never refused
                create_failed_ = false;
                UniqueFd fd(::dup(source_fd));
                if (!fd.valid()) {
                    *error = errnoText("Cannot examine", display_name_);
                    discard();
                    return false;
                }
                return finishPrepared(std::move(fd), true, error);
            }
            if (errno != EEXIST) {
                break;  // another file system, or no /proc: copied below
            }
        }
    }
    return prepareCopyAt(dir_fd, name, source_fd, sync, error);
}

bool PendingFile::commit(std::string* error, bool flush_folder) {
    if (temp_name_.empty()) {
        *error = "Nothing prepared for " + display_name_;
        return false;
    }
    // From the rename on the new content is stored: its request is answered as stored.
    noteChangeStored();
    if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str()) != 0) {
        *error = errnoText("Cannot replace", display_name_);
        discard();
        return false;
    }
    temp_name_.clear();
    if (sync_ && flush_folder && ::fsync(dir_fd_) != 0) {
        *error = errnoText("Flush failed for the folder of", display_name_);
        return false;
    }
    return true;
}

bool replaceFileAtomicallyAt(int dir_fd, const std::string& name, const std::string& data,
                             std::string* error) {
    PendingFile file;
    return file.prepareAt(dir_fd, name, data, false, error) && file.commit(error);
}

bool replaceFileAtomically(const std::string& target, const std::string& data, bool sync,
                           std::string* error, unsigned mode) {
    PendingFile file;
    return file.prepare(target, data, sync, error, mode) && file.commit(error);
}

}  // namespace korvax::data
