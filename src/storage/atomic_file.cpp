#include "storage/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace korvax::data {

namespace {

// Attempts at finding an unused temporary name before giving up.
constexpr int kTempNameAttempts = 16;
// Hexadecimal digits in the random part of a temporary name.
constexpr int kTempNameDigits = 16;
// Chunk size for copying a file into a temporary file.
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

PendingFile::~PendingFile() {
    discard();
}

void PendingFile::discard() {
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
}

bool PendingFile::createTemporary(const std::string& target, int* fd, std::string* error,
                                  unsigned mode) {
    discard();
    target_ = target;
    create_failed_ = true;
    const std::string dir = std::filesystem::path(target).parent_path().string();
    const std::string prefix = (dir.empty() ? std::string() : dir + "/") + kPendingFilePrefix;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        const std::string candidate = prefix + randomHex();
        *fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     static_cast<mode_t>(mode));
        if (*fd >= 0) {
            temp_path_ = candidate;
            create_failed_ = false;
            return true;
        }
        if (errno != EEXIST) {
            *error = errnoText("Cannot create temporary file for", target);
            return false;
        }
    }
    *error = "Cannot find a free temporary name for " + target;
    return false;
}

bool PendingFile::prepare(const std::string& target, const std::string& data, bool sync,
                          std::string* error, unsigned mode) {
    int fd = -1;
    if (!createTemporary(target, &fd, error, mode)) {
        return false;
    }
    bool ok = writeAll(fd, data.data(), data.size());
    if (!ok) {
        *error = errnoText("Write failed for", target);
    } else if (sync && ::fsync(fd) != 0) {
        ok = false;
        *error = errnoText("Flush failed for", target);
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        *error = errnoText("Close failed for", target);
    }
    if (!ok) {
        discard();
    }
    return ok;
}

bool PendingFile::prepareCopy(const std::string& target, const std::string& source,
                              std::string* error) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *error = errnoText("Cannot open", source);
        return false;
    }
    int out = -1;
    if (!createTemporary(target, &out, error, kSharedFileMode)) {
        ::close(in);
        return false;
    }
    std::string buffer(kCopyChunkBytes, '\0');
    bool ok = true;
    while (ok) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
            *error = errnoText("Read failed for", source);
        } else if (n == 0) {
            break;
        } else if (!writeAll(out, buffer.data(), static_cast<size_t>(n))) {
            ok = false;
            *error = errnoText("Write failed for", target);
        }
    }
    ::close(in);
    if (::close(out) != 0 && ok) {
        ok = false;
        *error = errnoText("Close failed for", target);
    }
    if (!ok) {
        discard();
    }
    return ok;
}

bool PendingFile::commit(std::string* error) {
    if (temp_path_.empty()) {
        *error = "Nothing prepared for " + target_;
        return false;
    }
    if (std::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        *error = errnoText("Cannot replace", target_);
        discard();
        return false;
    }
    temp_path_.clear();
    return true;
}

bool replaceFileAtomically(const std::string& target, const std::string& data, bool sync,
                           std::string* error, unsigned mode) {
    PendingFile file;
    return file.prepare(target, data, sync, error, mode) && file.commit(error);
}

}  // namespace korvax::data
