/*
 * Supplies bytes from a memory block or a file descriptor behind one position that stays within 0
 * and size_. The value readers all end in read(), which picks the source, while fillBuffer() keeps
 * a 64 KiB window of the file for it. Each move is tested against size_ first and sets failed_
 * when it does not fit; nothing here clears that flag.
 */
#include "models/gguf_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvax::pipeline {
namespace {

// Bytes read from the file per system call when values are consumed one by one.
constexpr size_t kReadBufferBytes = 64 * 1024;

// Reads up to `count` bytes at `offset`, retrying short reads; the number of bytes read.
size_t readAt(int fd, uint8_t* out, size_t count, uint64_t offset) {
    size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

}  // namespace

// O_NONBLOCK lets the open of a FIFO return at once, so that the regular-file test can refuse it.
GGUFStream::GGUFStream(const std::string& path)
    : GGUFStream(OwnedDescriptor{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)}) {}

GGUFStream::GGUFStream(OwnedDescriptor file) {
    fd_ = file.fd;
    if (fd_ < 0) {
        return;
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        close();
        return;
    }
    size_ = static_cast<uint64_t>(info.st_size);
    buffer_.resize(kReadBufferBytes);
    open_ = true;
}

GGUFStream::GGUFStream(const uint8_t* data, size_t size)
    : open_(true), size_(size), memory_(data) {}

GGUFStream::~GGUFStream() {
    close();
}

void GGUFStream::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool GGUFStream::fillBuffer(size_t count) {
    // With 65536 bytes held from 0, a 4-byte read at 65534 would end at 65538, past the window, so
    // the buffer is loaded anew from 65534.
    if (position_ >= buffer_start_ && position_ + count <= buffer_start_ + buffer_length_) {
        return true;
    }
    if (fd_ < 0) {
        return false;
    }
    buffer_start_ = position_;
    buffer_length_ = readAt(fd_, buffer_.data(), buffer_.size(), position_);
    return count <= buffer_length_;
}

bool GGUFStream::read(void* out, size_t count) {
    // position_ never exceeds size_, so the subtraction cannot wrap, while position_ + count could
    // for a huge count.
    if (failed_ || count > size_ - position_) {
        failed_ = true;
        std::memset(out, 0, count);
        return false;
    }
    if (memory_ != nullptr) {
        std::memcpy(out, memory_ + position_, count);
    } else if (count <= buffer_.size()) {
        if (!fillBuffer(count)) {
            failed_ = true;
            std::memset(out, 0, count);
            return false;
        }
        std::memcpy(out, buffer_.data() + (position_ - buffer_start_), count);
    } else if (fd_ < 0 || readAt(fd_, static_cast<uint8_t*>(out), count, position_) != count) {
        // The file shrank under us, or was closed.
        failed_ = true;
        std::memset(out, 0, count);
        return false;
    }
    position_ += count;
    return true;
}

std::string GGUFStream::readText(uint64_t count) {
    // Tested before the string is made, so a false length in the file cannot ask for more memory
    // than the input has bytes left.
    if (failed_ || count > size_ - position_) {
        failed_ = true;
        return "";
    }
    std::string text(static_cast<size_t>(count), '\0');
    if (!read(text.data(), text.size())) {
        return "";
    }
    return text;
}

bool GGUFStream::skip(uint64_t count) {
    if (failed_ || count > size_ - position_) {
        failed_ = true;
        return false;
    }
    position_ += count;
    return true;
}

bool GGUFStream::seek(uint64_t position) {
    if (failed_ || position > size_) {
        failed_ = true;
        return false;
    }
    position_ = position;
    return true;
}

uint32_t GGUFStream::readU32() {
    uint8_t bytes[4];
    read(bytes, sizeof bytes);
    // Bytes 01 02 00 00 give 1 + 2 * 256 = 513. The casts keep a top byte of 0x80 or more from
    // shifting into the sign of an int.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint64_t GGUFStream::readU64() {
    // Two statements fix the order: the operands of a single | expression could be evaluated
    // either way round.
    const uint64_t low = readU32();
    const uint64_t high = readU32();
    return low | high << 32;
}

}  // namespace korvax::pipeline
