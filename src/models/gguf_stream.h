#pragma once

// A bounded little-endian reader over a GGUF file or a byte buffer. Every read and skip is
// checked against the end of the input; the first one that would pass it puts the stream into
// the failed state, after which every read gives zeros and every skip does nothing. Callers read
// on and test failed() at the points where a wrong value would matter.
//
// File input is read through one buffer, so passing over many small values (a vocabulary of
// 100k strings) costs a system call per buffer, not per value; large skips only move the
// position and never read the bytes they pass.
//
// One stream belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvax::pipeline {

class GGUFStream {
  public:
    // Reads the regular file at `path`. is_open() is false when it cannot be opened or is no
    // regular file (a FIFO or a directory has no size to report and may block a reader).
    explicit GGUFStream(const std::string& path);
    // Reads the open file `fd`, which the stream takes over (closed with it, or at once when it
    // is no regular file); is_open() as for a path. For files opened with a confinement of the
    // caller's.
    struct OwnedDescriptor {
        int fd;
    };
    explicit GGUFStream(OwnedDescriptor file);
    // Reads `size` bytes at `data`, which must outlive the stream.
    GGUFStream(const uint8_t* data, size_t size);
    ~GGUFStream();
    GGUFStream(const GGUFStream&) = delete;
    GGUFStream& operator=(const GGUFStream&) = delete;

    bool is_open() const { return open_; }
    // Closes a file input at once (the destructor does it otherwise).
    void close();
    bool failed() const { return failed_; }
    // Puts the stream into the failed state (a value the caller found malformed).
    void fail() { failed_ = true; }

    uint64_t size() const { return size_; }
    uint64_t position() const { return position_; }
    uint64_t remaining() const { return failed_ ? 0 : size_ - position_; }

    // Copies the next `count` bytes to `out`; fails (and zero-fills) when fewer remain.
    bool read(void* out, size_t count);
    // Reads the next `count` bytes as text; fails (and returns "") when fewer remain.
    std::string readText(uint64_t count);
    // Moves forward by `count` bytes; fails when fewer remain.
    bool skip(uint64_t count);
    // Moves to `position`, back or forward (to read a part again); fails past the end.
    bool seek(uint64_t position);

    uint32_t readU32();
    uint64_t readU64();

  private:
    // Makes at least `count` (at most the buffer's size) bytes from position_ available in the
    // buffer; false when the file cannot supply them.
    bool fillBuffer(size_t count);

    int fd_ = -1;
    bool open_ = false;
    bool failed_ = false;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    // Memory input: the caller's bytes. File input: buffer_ holds the bytes of the file from
    // buffer_start_ for buffer_length_ bytes.
    const uint8_t* memory_ = nullptr;
    std::vector<uint8_t> buffer_;
    uint64_t buffer_start_ = 0;
    size_t buffer_length_ = 0;
};

}  // namespace korvax::pipeline
