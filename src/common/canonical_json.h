#pragma once

// The stored form of a JSON document written in one streaming pass of the parser's events,
// without building the document: members of each object in ascending order of their names, a
// repeated name once (its last value), byte for byte what the library's dump() writes of the
// parsed document. What a pass holds is the text of the members of the objects still open (so
// one object's members at a time where objects are not nested in objects) plus a piece of the
// input and output; an array of numbers of any length costs next to nothing. Header-only, so any
// library of the project can use it.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/byte_source_iterator.h"
#include "common/freed_memory.h"
#include "common/json_string_decoder.h"
#include "common/utf8_check.h"

namespace korvax::data {

// The layout of a written document: containers below `indent_levels` levels (the outermost is
// level 0) on lines of their own, indented by `indent` spaces per level, compact below; {0, 0}
// is the compact form (dump()).
struct JsonLayout {
    int indent = 0;
    int indent_levels = 0;
};

// Bytes read from a file at once while a JSON text is parsed from it.
inline constexpr size_t kJsonFileReadBytes = 32 * 1024;
// The most blanks in a row between tokens that the parser reads; the rest of a longer run is
// passed over. The parser keeps every character it read since its last string, number or
// literal (for its error messages), so a text of long blank runs would cost it as much memory
// again as the text; indentation of any ordinary layout stays whole.
inline constexpr size_t kMaxJsonBlankRun = 256;

// Thrown by JsonInput when its file cannot be read: the reader's fault, not the text's.
class JsonInputUnreadable : public std::runtime_error {
  public:
    explicit JsonInputUnreadable(int error)
        : std::runtime_error(std::strerror(error)), error_(error) {}
    int error() const { return error_; }

  private:
    int error_;
};

// What a pass stopped by its stop check reports (see JsonPassStop).
inline constexpr const char* kJsonPassStopped = "Stopped: the client has gone";

// Thrown inside a pass once its stop check said the pass is no longer wanted; writeCanonicalJson
// reports it as a value.
class JsonPassStopped : public std::runtime_error {
  public:
    JsonPassStopped() : std::runtime_error(kJsonPassStopped) {}
};

// Bytes a pass reads (of its input, of its sort file) between two askings of its stop check:
// asking costs a system call, reading this much costs far more.
inline constexpr uint64_t kPassStopCheckBytes = 1024 * 1024;

// The stop check of one pass (none: never stops): asked once every kPassStopCheckBytes the pass
// reads, so a pass whose client has gone ends within that much more work, as a statement is
// cancelled, instead of running to its end for nobody. Not thread-safe.
class JsonPassStop {
  public:
    explicit JsonPassStop(std::function<bool()> stop) : stop_(std::move(stop)) {}
    // Counts `bytes` read; throws JsonPassStopped once the check, when asked, says stop.
    void read(uint64_t bytes) {
        if (!stop_) {
            return;
        }
        unchecked_ += bytes;
        if (unchecked_ < kPassStopCheckBytes) {
            return;
        }
        unchecked_ = 0;
        ++checks_;
        if (stop_()) {
            throw JsonPassStopped();
        }
    }
    // How many times the check was asked.
    uint64_t checks() const { return checks_; }

  private:
    std::function<bool()> stop_;
    uint64_t unchecked_ = 0;  // bytes read since the check was last asked
    uint64_t checks_ = 0;
};

// Strings of at least this many bytes in a body are read beside the parser
// (JsonInput::readLongStringsAside): the parser holds a string it reads twice, decoded and as
// read (for its messages), until the string ends.
inline constexpr size_t kLongJsonStringBytes = 64 * 1024;

// The bytes of one JSON text as the parser reads them, from memory or from an open file (from
// its start, kJsonFileReadBytes at a time, by offset: the descriptor's position is not used):
// blanks beyond kMaxJsonBlankRun in a row outside strings are passed over (they mean nothing
// there), everything else is read as it is. Hands the parser an input iterator (begin, end);
// one pass only. Not thread-safe.
class JsonInput {
  public:
    JsonInput(const char* data, size_t size)
        : at_(data), end_(data + size), text_(data), memory_bytes_(size) {}
    // A file smaller than kJsonFileReadBytes takes a buffer of its size (and the byte that tells
    // its end): a small document costs no more than itself to read.
    explicit JsonInput(int fd) : fd_(fd), buffer_(readBytesFor(fd)) {
        at_ = end_ = buffer_.data();
        struct stat info {};
        if (::fstat(fd, &info) == 0 && info.st_size > 0) {
            file_bytes_ = static_cast<size_t>(info.st_size);
        }
    }
    JsonInput(const JsonInput&) = delete;
    JsonInput& operator=(const JsonInput&) = delete;

    using Iterator = ByteSourceIterator<JsonInput>;
    Iterator begin() { return Iterator(this); }
    Iterator end() { return Iterator(); }

    // Of a file, the bytes [from, to) are passed over when the reading comes to `from` (the
    // parser never sees them): the content of one string a caller reads by itself, so that the
    // parser, which keeps a string's bytes twice while it reads it, sees an empty one. Call
    // before reading.
    void passOver(off_t from, off_t to) {
        skip_from_ = from;
        skip_to_ = to;
    }

    // The most bytes one string of a file's text can take (its length; 0 for a text in memory or
    // an empty file): room a reader may set aside at once for a string it keeps, so that the
    // parser's text of it never grows by copying itself. 0 when long strings are read aside:
    // the parser then reads none that would want it.
    size_t stringRoom() const { return readsLongStringsAside() ? 0 : file_bytes_; }
    // Where the content of a string read aside lies in the text, [from, to) between its quotes,
    // and its size decoded.
    struct LongString {
        off_t from = 0;
        off_t to = 0;
        size_t decoded_size = 0;
    };
    // Each string whose content is `min_bytes` or more and that the parser would take (checked
    // first, so a string it refuses reaches it as it is) is read aside: the parser sees "" in
    // its place (so never holds it), and whoever takes that string's event takes its place with
    // takeLongString() and reads it with readLongString(). Of a text in memory as of a file: the
    // parser's own text of a string grows by copying itself, so it would hold a long one up to
    // twice over beside the text. Call before reading.
    void readLongStringsAside(size_t min_bytes) { long_string_bytes_ = min_bytes; }
    bool readsLongStringsAside() const {
        return long_string_bytes_ > 0 && (fd_ >= 0 || text_ != nullptr);
    }
    // The string read aside whose "" the parser read last, once: its event is the next string
    // or name event of the parse.
    std::optional<LongString> takeLongString() {
        std::optional<LongString> taken = pending_long_;
        pending_long_.reset();
        return taken;
    }
    // Each read of the file (the parser's and those of strings read aside) is counted by
    // `stop` (nullptr: none), which may end the reading with JsonPassStopped. Call before
    // reading; `stop` outlives the reading.
    void stopWith(JsonPassStop* stop) { stop_ = stop; }
    // Bytes of the text in all (of a file: its size when opened).
    uint64_t size() const { return fd_ < 0 ? memory_bytes_ : file_bytes_; }
    // Bytes of the text the parser has read so far.
    uint64_t bytesRead() const {
        const auto unread = static_cast<uint64_t>(end_ - at_);
        return (fd_ < 0 ? memory_bytes_ : static_cast<uint64_t>(offset_)) - unread;
    }
    // How many strings were read aside so far (the parser's positions past them are off by
    // their sizes: a caller that reports the parser's errors reads the text again without).
    size_t longStringsReadAside() const { return long_strings_; }
    // The decoded content of `string`, given to `take(data, size)` in pieces as it is read.
    // Throws JsonInputUnreadable.
    template <typename Take>
    void readLongString(const LongString& string, Take take) const {
        std::vector<char> piece(kJsonFileReadBytes);
        std::string decoded;
        decoded.reserve(kJsonFileReadBytes + 4);
        JsonStringDecoder decoder;
        for (off_t at = string.from; at < string.to;) {
            const size_t n = readAt(at, piece.data(),
                                    std::min(piece.size(), static_cast<size_t>(string.to - at)));
            if (n == 0) {
                throw JsonInputUnreadable(EIO);  // the file shrank under the reader
            }
            for (size_t i = 0; i < n; ++i) {
                decoder.feed(static_cast<unsigned char>(piece[i]), decoded);
            }
            at += static_cast<off_t>(n);
            take(decoded.data(), decoded.size());
            decoded.clear();
        }
    }

  private:
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static size_t readBytesFor(int fd) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && info.st_size >= 0 &&
            static_cast<uint64_t>(info.st_size) < kJsonFileReadBytes) {
            return static_cast<size_t>(info.st_size) + 1;
        }
        return kJsonFileReadBytes;
    }

    friend class ByteSourceIterator<JsonInput>;
    const char& current() const { return *at_; }
    bool atEnd() { return at_ == end_ && !fill(); }
    // More bytes of the file into the buffer; false at its end. Throws JsonInputUnreadable.
    bool fill() {
        if (fd_ < 0 || ended_) {
            return false;
        }
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), offset_);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw JsonInputUnreadable(errno);
            }
            if (stop_ != nullptr) {
                stop_->read(static_cast<uint64_t>(n));
            }
            offset_ += n;
            ended_ = n == 0;
            at_ = buffer_.data();
            end_ = at_ + n;
            return n > 0;
        }
    }
    void advance() {
        const char c = *at_++;
        if (skip_from_ >= 0 && offset_ - (end_ - at_) == skip_from_) {
            offset_ = skip_to_;
            at_ = end_ = buffer_.data();
            skip_from_ = -1;
        }
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            return;
        }
        if (c == '"') {
            in_string_ = true;
            if (readsLongStringsAside()) {
                readStringAsideIfLong();
            }
        }
        blank_run_ = isBlank(c) ? blank_run_ + 1 : 0;
        if (blank_run_ >= kMaxJsonBlankRun) {
            while (!atEnd() && isBlank(*at_)) {
                ++at_;
            }
            blank_run_ = 0;
        }
    }

    // Up to `size` bytes of the text at `offset` (fewer only at its end). Throws
    // JsonInputUnreadable.
    size_t readAt(off_t offset, char* into, size_t size) const {
        if (fd_ < 0) {
            // In memory the text ends where the input does (only a file's buffer is refilled).
            const auto left = static_cast<size_t>(end_ - text_) - static_cast<size_t>(offset);
            const size_t n = std::min(size, left);
            std::memcpy(into, text_ + offset, n);
            return n;
        }
        for (;;) {
            const ssize_t n = ::pread(fd_, into, size, offset);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw JsonInputUnreadable(errno);
            }
            if (stop_ != nullptr) {
                stop_->read(static_cast<uint64_t>(n));
            }
            return static_cast<size_t>(n);
        }
    }
    // A string's opening quote was just read: when its content is long and the parser would
    // take it, the parser is taken to its closing quote and the string noted for its event.
    void readStringAsideIfLong() {
        // Most strings end in the bytes at hand, well short of the size.
        bool escaped = false;
        size_t seen = 0;
        for (const char* p = at_; p < end_ && seen < long_string_bytes_; ++p, ++seen) {
            if (escaped) {
                escaped = false;
            } else if (*p == '\\') {
                escaped = true;
            } else if (*p == '"') {
                return;
            }
        }
        const off_t from = fd_ >= 0 ? offset_ - (end_ - at_) : at_ - text_;
        std::vector<char> piece(kJsonFileReadBytes);
        std::string decoded;  // by the piece: only its size is kept
        JsonStringDecoder decoder;
        LongString found{from, from, 0};
        for (off_t at = from;;) {
            const size_t n = readAt(at, piece.data(), piece.size());
            if (n == 0) {
                return;  // the text ends inside the string: the parser reports it
            }
            for (size_t i = 0; i < n; ++i) {
                const auto c = static_cast<unsigned char>(piece[i]);
                if (c == '"' && decoder.quoteCloses()) {
                    if (!decoder.complete()) {
                        return;  // the parser refuses the string, and says where
                    }
                    found.to = at + static_cast<off_t>(i);
                    found.decoded_size += decoded.size();
                    if (static_cast<size_t>(found.to - found.from) < long_string_bytes_) {
                        return;
                    }
                    pending_long_ = found;
                    ++long_strings_;
                    // The parser reads the closing quote next.
                    if (fd_ < 0) {
                        at_ = text_ + found.to;
                        return;
                    }
                    offset_ = found.to;
                    at_ = end_ = buffer_.data();
                    ended_ = false;
                    return;
                }
                if (!decoder.feed(c, decoded)) {
                    return;  // the parser refuses the string, and says where
                }
            }
            at += static_cast<off_t>(n);
            found.decoded_size += decoded.size();
            decoded.clear();
        }
    }

    const char* at_ = nullptr;
    const char* end_ = nullptr;
    const char* text_ = nullptr;  // of a text in memory, its start; nullptr for a file
    uint64_t memory_bytes_ = 0;   // of a text in memory
    int fd_ = -1;
    off_t offset_ = 0;
    bool ended_ = false;
    std::vector<char> buffer_;
    size_t blank_run_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    off_t skip_from_ = -1;  // see passOver; -1: nothing to pass over
    off_t skip_to_ = -1;
    size_t file_bytes_ = 0;         // see stringRoom
    size_t long_string_bytes_ = 0;  // see readLongStringsAside; 0: none read aside
    std::optional<LongString> pending_long_;
    size_t long_strings_ = 0;
    JsonPassStop* stop_ = nullptr;  // see stopWith
};

// Whether the file's bytes are well-formed UTF-8 (utf8_check.h), read a piece at a time; nothing
// when it cannot be read.
inline std::optional<bool> fileIsWellFormedUtf8(int fd) {
    // The longest UTF-8 sequence: fewer bytes left in a piece wait for the next.
    constexpr size_t kLongestSequence = 4;
    std::vector<char> piece(kJsonFileReadBytes);
    std::string window;
    off_t offset = 0;
    for (bool ended = false; !ended;) {
        const ssize_t n = ::pread(fd, piece.data(), piece.size(), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        ended = n == 0;
        offset += n;
        window.append(piece.data(), static_cast<size_t>(n));
        size_t at = 0;
        while (at < window.size() && (ended || window.size() - at >= kLongestSequence)) {
            const size_t length = utf8SequenceLength(window, at);
            if (length == 0) {
                return false;
            }
            at += length;
        }
        window.erase(0, at);
    }
    return true;
}

// Where a writer's bytes go, in order. `write` answers false when they could not be kept (the
// file could not be written, the room for it was refused); the writer then stops.
class JsonSink {
  public:
    virtual ~JsonSink() = default;
    virtual bool write(const char* data, size_t size) = 0;
    // At least `size` more bytes come next, in writes (a sink may make room for them at once).
    virtual void expect(size_t /*size*/) {}
    // Whether bytes written can be read back and dropped again: a writer then sends the members
    // of an object on while their names come in ascending order, rather than holding them to
    // its end, and takes them back only if a later name breaks that order.
    virtual bool takesBack() const { return false; }
    // Bytes written so far.
    virtual uint64_t writtenBytes() const { return 0; }
    // The `size` bytes written at `offset`, into `data`; false when they cannot be read.
    virtual bool readBack(uint64_t /*offset*/, char* /*data*/, size_t /*size*/) { return false; }
    // Drops what was written from `offset` on; false when it cannot.
    virtual bool dropFrom(uint64_t /*offset*/) { return false; }
    // The most bytes a writer gathers before it writes them here (the text outside objects,
    // and the members of an outermost object it sends on), or 0 for the writer's own sizes,
    // which suit a file. A text in memory takes small pieces: what the writer gathers is a
    // second copy of them, and copying costs the same in any piece size.
    virtual size_t gatheredBytes() const { return 0; }
};

// Thrown inside a pass when its sink refused bytes; writeCanonicalJson reports it as a value.
class JsonSinkFailed : public std::runtime_error {
  public:
    JsonSinkFailed() : std::runtime_error("JSON output could not be written") {}
};

// Room in a file for the members of an object too large to sort in memory: a pass writes them
// there in sorted runs of about runBytes() each and merges the runs when the object ends, so it
// holds about one run whatever the object's size. Not thread-safe.
class JsonSpill {
  public:
    virtual ~JsonSpill() = default;
    // A new file, open for reading and writing and named nowhere; -1 (errno set) when none can
    // be made. The pass closes it.
    virtual int openFile() = 0;
    // Whether the file may hold `total_bytes` (called with its whole size as it grows and
    // shrinks); false stops the pass.
    virtual bool reserve(uint64_t total_bytes) = 0;
    // What an open object's members may hold in memory, text and index, before they go to the
    // file as one run.
    virtual size_t runBytes() const { return kRunBytes; }

    static constexpr size_t kRunBytes = 8 * 1024 * 1024;
};

// Thrown inside a pass when its spill file could not be made, written or read (`error` the
// errno), or its room was refused (`error` 0); writeCanonicalJson reports it as a value.
class JsonSpillFailed : public std::runtime_error {
  public:
    explicit JsonSpillFailed(int error)
        : std::runtime_error(error != 0 ? std::strerror(error) : "no room for a sort file"),
          error_(error) {}
    int error() const { return error_; }

  private:
    int error_;
};

// Text kept in pieces that never move: growing it costs no copy and leaves no more than one
// piece's room unused (a string that doubles may hold twice its text), and a part of it is
// dropped or copied by offset. The first pieces are small, so a small document costs little, and
// each new piece is a quarter of the room before it (up to kLargestChunkBytes), so the unused
// room is at most about a quarter of the text whatever its size: pieces that doubled would leave
// a text just past a power of two holding nearly twice its bytes.
class ChunkedText {
  public:
    void append(const char* data, size_t size) {
        while (size > 0) {
            if (size_ == capacity_) {
                grow();
            }
            // The end is always in the last piece: truncate gives back the pieces after it.
            const size_t piece = chunks_.size() - 1;
            const size_t at = size_ - starts_[piece];
            const size_t room = sizes_[piece] - at;
            const size_t taken = std::min(room, size);
            std::memcpy(chunks_[piece].get() + at, data, taken);
            data += taken;
            size -= taken;
            size_ += taken;
        }
    }
    void append(const std::string& text) { append(text.data(), text.size()); }
    void append(char c) { append(&c, 1); }
    void appendSpaces(size_t count) {
        static constexpr char kSpaces[] = "                                ";
        while (count > 0) {
            const size_t piece = std::min(count, sizeof(kSpaces) - 1);
            append(kSpaces, piece);
            count -= piece;
        }
    }
    // Appends `size` bytes of `other` from its offset `from`.
    void appendRange(const ChunkedText& other, size_t from, size_t size) {
        other.forEachPiece(from, size, [this](const char* data, size_t n) {
            append(data, n);
            return true;
        });
    }
    // Calls `take(data, size)` for the pieces of [from, from + size) in order; stops at false.
    template <typename Take>
    bool forEachPiece(size_t from, size_t size, Take take) const {
        while (size > 0) {
            const size_t piece = chunkIndex(from);
            const size_t at = from - starts_[piece];
            const size_t n = std::min(sizes_[piece] - at, size);
            if (!take(chunks_[piece].get() + at, n)) {
                return false;
            }
            from += n;
            size -= n;
        }
        return true;
    }
    size_t size() const { return size_; }
    // Bytes its pieces hold, used or not.
    size_t room() const { return capacity_; }
    // The bytes [from, from + size) where they lie in one piece, else nullptr.
    const char* contiguous(size_t from, size_t size) const {
        if (chunks_.empty()) {
            return size == 0 ? "" : nullptr;
        }
        const size_t piece = chunkIndex(std::min(from, capacity_ - 1));
        const size_t at = from - starts_[piece];
        return at + size <= sizes_[piece] ? chunks_[piece].get() + at : nullptr;
    }
    // Calls `take(data, size)` for the pieces of the whole text in order, each piece given back
    // as soon as it is taken, its pages to the system too (returnPagesEarly), so the text is not
    // held twice while it is copied, nor left resident beside its copy; stops at false. Leaves
    // this empty.
    template <typename Take>
    bool releaseInto(Take take) {
        bool taken = true;
        for (size_t piece = 0; piece < chunks_.size() && taken; ++piece) {
            const size_t n = std::min(sizes_[piece], size_ - std::min(size_, starts_[piece]));
            taken = n == 0 || take(chunks_[piece].get(), n);
            returnPagesEarly(chunks_[piece].get(), sizes_[piece]);
            chunks_[piece].reset();
        }
        *this = ChunkedText();
        return taken;
    }
    // The whole text as one string of exactly its size (releaseInto).
    std::string release() {
        std::string text;
        text.reserve(size_);
        releaseInto([&text](const char* data, size_t size) {
            text.append(data, size);
            return true;
        });
        return text;
    }
    // Keeps the first `size` bytes; the pieces wholly beyond them are given back (all but the
    // first, small one, kept for the next text).
    void truncate(size_t size) {
        size_ = std::min(size_, size);
        while (chunks_.size() > 1 && starts_.back() >= size_) {
            capacity_ -= sizes_.back();
            chunks_.pop_back();
            starts_.pop_back();
            sizes_.pop_back();
        }
    }

  private:
    static constexpr size_t kFirstChunkBytes = 4 * 1024;
    static constexpr size_t kLargestChunkBytes = 1024 * 1024;
    // A new piece's room is this part of the room there is.
    static constexpr size_t kGrowthParts = 4;

    // The piece that holds offset `at` (at < capacity_).
    size_t chunkIndex(size_t at) const {
        const auto after = std::upper_bound(starts_.begin(), starts_.end(), at);
        return static_cast<size_t>(after - starts_.begin()) - 1;
    }
    void grow() {
        const size_t size =
            std::clamp(capacity_ / kGrowthParts, kFirstChunkBytes, kLargestChunkBytes);
        chunks_.push_back(std::make_unique<char[]>(size));
        starts_.push_back(capacity_);
        sizes_.push_back(size);
        capacity_ += size;
    }

    std::vector<std::unique_ptr<char[]>> chunks_;
    std::vector<size_t> starts_;  // offset of each piece's first byte
    std::vector<size_t> sizes_;   // room of each piece
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The value types of the parser's events, for a SAX handler to take them by name.
struct JsonSaxTypes {
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;
};

// The scalar events of a SAX handler that reads of a scalar only its kind: each becomes
// `Derived::scalar(kind)` (which the handler may keep private and befriend this class).
// Strings, names and containers stay the handler's own.
template <class Derived>
class JsonScalarKinds : public JsonSaxTypes {
  public:
    bool null() { return self().scalar(nlohmann::json::value_t::null); }
    bool boolean(bool /*value*/) { return self().scalar(nlohmann::json::value_t::boolean); }
    bool number_integer(number_integer_t /*value*/) {
        return self().scalar(nlohmann::json::value_t::number_integer);
    }
    bool number_unsigned(number_unsigned_t /*value*/) {
        return self().scalar(nlohmann::json::value_t::number_unsigned);
    }
    bool number_float(number_float_t /*value*/, const string_t& /*text*/) {
        return self().scalar(nlohmann::json::value_t::number_float);
    }
    bool binary(binary_t& /*value*/) { return false; }  // never in JSON text

  private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

// A string that the parser did not read (JsonInput::readLongStringsAside), as the handler of its
// event reads it: decoded, in pieces from the file or whole.
class JsonLongString {
  public:
    JsonLongString(const JsonInput& input, const JsonInput::LongString& string)
        : input_(input), string_(string) {}
    // Calls `take(data, size)` with the decoded content in order. Throws JsonInputUnreadable.
    template <typename Take>
    void forEachPiece(Take take) const {
        input_.readLongString(string_, take);
    }
    // Bytes of the decoded content.
    size_t size() const { return string_.decoded_size; }
    std::string decoded() const {
        std::string text;
        text.reserve(string_.decoded_size);
        forEachPiece([&text](const char* data, size_t size) { text.append(data, size); });
        return text;
    }

  private:
    const JsonInput& input_;
    const JsonInput::LongString string_;
};

// Whether a handler takes long strings in pieces: bool longString(const JsonLongString&).
template <typename Sax, typename = void>
struct TakesLongJsonStrings : std::false_type {};
template <typename Sax>
struct TakesLongJsonStrings<Sax, std::void_t<decltype(std::declval<Sax&>().longString(
                                     std::declval<const JsonLongString&>()))>> : std::true_type {};

// The events of `sax` with the strings read aside given in their places: in pieces to a handler
// that takes them so, else whole (held once, where the parser would hold them twice). A name is
// always given whole.
template <typename Sax>
class LongStringSax : public JsonSaxTypes {
  public:
    LongStringSax(JsonInput& input, Sax& sax) : input_(input), sax_(sax) {}
    bool null() { return sax_.null(); }
    bool boolean(bool value) { return sax_.boolean(value); }
    bool number_integer(number_integer_t value) { return sax_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return sax_.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) {
        return sax_.number_float(value, text);
    }
    bool string(string_t& value) {
        if (const auto aside = input_.takeLongString()) {
            const JsonLongString text(input_, *aside);
            if constexpr (TakesLongJsonStrings<Sax>::value) {
                return sax_.longString(text);
            } else {
                string_t whole = text.decoded();
                return sax_.string(whole);
            }
        }
        return sax_.string(value);
    }
    bool binary(binary_t& value) { return sax_.binary(value); }
    bool start_object(std::size_t size) { return sax_.start_object(size); }
    bool key(string_t& value) {
        if (const auto aside = input_.takeLongString()) {
            string_t whole = JsonLongString(input_, *aside).decoded();
            return sax_.key(whole);
        }
        return sax_.key(value);
    }
    bool end_object() { return sax_.end_object(); }
    bool start_array(std::size_t size) { return sax_.start_array(size); }
    bool end_array() { return sax_.end_array(); }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return sax_.parse_error(position, token, error);
    }

  private:
    JsonInput& input_;
    Sax& sax_;
};

// parseBoundedJsonSax over `input`, its strings read aside given in their places when the input
// reads them so.
template <typename Sax>
bool parseJsonInput(JsonInput& input, Sax& sax) {
    if (!input.readsLongStringsAside()) {
        return parseBoundedJsonSax(input.begin(), input.end(), sax);
    }
    LongStringSax<Sax> aside(input, sax);
    return parseBoundedJsonSax(input.begin(), input.end(), aside);
}

// parseBoundedJsonSax over `input` with its long strings read aside (kLongJsonStringBytes): a
// text of long strings is parsed holding none of them. The parser's positions past a string read
// aside are off by its size, so a caller that reports a parse error reads the text again without
// (input.longStringsReadAside() says whether any was).
template <typename Sax>
bool parseBoundedJsonSaxAside(JsonInput& input, Sax& sax) {
    input.readLongStringsAside(kLongJsonStringBytes);
    return parseJsonInput(input, sax);
}

// `read(input)` (a reader that parses through parseJsonInput) over the JSON text of
// JsonInput(source...) (a file, or a text in memory) with its long strings read aside; a text
// refused so (the library's parse error or JsonNestingTooDeep) is read again as it is, since
// the parser's error names its place in the text.
template <typename Read, typename... Source>
auto readJsonAside(Read read, const Source&... source) {
    {
        JsonInput aside(source...);
        aside.readLongStringsAside(kLongJsonStringBytes);
        try {
            return read(aside);
        } catch (const nlohmann::json::exception&) {
            if (aside.longStringsReadAside() == 0) {
                throw;
            }
        } catch (const JsonNestingTooDeep&) {
            if (aside.longStringsReadAside() == 0) {
                throw;
            }
        }
    }
    JsonInput input(source...);
    return read(input);
}

// readJsonAside over the JSON text of the file `fd`.
template <typename Read>
auto readJsonFileAside(int fd, Read read) {
    return readJsonAside(read, fd);
}

// Whether dump() writes the string `value` as it is between its quotes: it holds no character
// that dump() escapes. (Bytes that are not UTF-8 are the caller's to rule out.)
inline bool holdsNoJsonEscapes(const std::string& value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
    });
}

// Whether dump() writes the string `value` between its quotes as it is: well-formed UTF-8 that
// holds no character dump() escapes.
inline bool dumpsAsItIs(const std::string& value) {
    return holdsNoJsonEscapes(value) && isWellFormedUtf8(value);
}

// Appends what dump() writes of the string `value` (quotes included), invalid UTF-8 as U+FFFD as
// the answers show it; text that needs no escape is copied as it is rather than through a value.
inline void appendDumpedString(std::string& to, const std::string& value) {
    if (dumpsAsItIs(value)) {
        to += '"';
        to += value;
        to += '"';
    } else {
        to += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

// Appends `size` bytes of a string's content as dump() writes them between the string's quotes
// (`data` holds a part of well-formed UTF-8, cut anywhere: only ASCII bytes are escaped).
inline void appendJsonEscaped(ChunkedText& to, const char* data, size_t size) {
    size_t plain_from = 0;
    for (size_t at = 0; at < size; ++at) {
        const auto c = static_cast<unsigned char>(data[at]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        to.append(data + plain_from, at - plain_from);
        plain_from = at + 1;
        switch (c) {
            case '"':
                to.append("\\\"", 2);
                break;
            case '\\':
                to.append("\\\\", 2);
                break;
            case '\b':
                to.append("\\b", 2);
                break;
            case '\t':
                to.append("\\t", 2);
                break;
            case '\n':
                to.append("\\n", 2);
                break;
            case '\f':
                to.append("\\f", 2);
                break;
            case '\r':
                to.append("\\r", 2);
                break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                to.append(escaped, sizeof escaped);
                break;
            }
        }
    }
    to.append(data + plain_from, size - plain_from);
}

// The parser's events of one JSON text written in the stored form (see the top of this file)
// with `layout`. Bytes go to the sink as soon as no object around them is still open; the
// members of open objects wait in one buffer until their object ends, or, with a spill, in
// sorted runs in its file once one object's members pass its runBytes().
class CanonicalJsonWriter : public JsonSaxTypes {
  public:
    CanonicalJsonWriter(JsonSink& sink, JsonLayout layout, JsonSpill* spill = nullptr)
        : sink_(sink),
          layout_(layout),
          spill_(spill),
          takes_back_(sink.takesBack()),
          staged_bytes_(gathered(sink, kStagedBytes)),
          sent_on_bytes_(gathered(sink, kSentOnBytes)) {}
    ~CanonicalJsonWriter() {
        if (spill_fd_ >= 0) {
            ::close(spill_fd_);
            spill_->reserve(0);
        }
    }
    CanonicalJsonWriter(const CanonicalJsonWriter&) = delete;
    CanonicalJsonWriter& operator=(const CanonicalJsonWriter&) = delete;

    bool null() { return scalar("null"); }
    bool boolean(bool value) { return scalar(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) { return scalar(std::to_string(value)); }
    bool number_unsigned(number_unsigned_t value) { return scalar(std::to_string(value)); }
    bool number_float(number_float_t value, const string_t& /*text*/) {
        return scalar(nlohmann::json(value).dump());
    }
    bool string(string_t& value) {
        beforeValue();
        emitString(value);
        afterEmit();
        return true;
    }
    bool binary(binary_t& /*value*/) { return false; }  // never in JSON text
    // A string value given in pieces (the text of a value another writer writes, never held
    // whole): begun, then its content appended as it comes (appendJsonEscaped), then ended.
    void beginString() {
        beforeValue();
        out().append('"');
    }
    void appendToString(const char* data, size_t size) { appendJsonEscaped(out(), data, size); }
    void endString() {
        out().append('"');
        afterEmit();
    }
    // A string read aside, written as string() writes it, without holding it whole.
    bool longString(const JsonLongString& text) {
        beginString();
        text.forEachPiece([this](const char* data, size_t size) {
            appendToString(data, size);
            afterEmit();  // outside objects, sent on as it comes
        });
        endString();
        return true;
    }
    bool start_object(std::size_t /*size*/) { return open(true); }
    bool key(string_t& value);
    bool end_object();
    bool start_array(std::size_t /*size*/) { return open(false); }
    bool end_array();
    // Throws what the library's document parser throws for the same text.
    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& error) {
        throw error;
    }

    // Each read of the sort file is counted by `stop` (nullptr: none), which may end the pass
    // with JsonPassStopped; `stop` outlives the pass.
    void stopWith(JsonPassStop* stop) { stop_ = stop; }

    // Sends what waits for the sink (call once the text ended).
    bool finish() {
        flushStaged();
        return true;
    }

  private:
    // A member of an open object: where its separator starts in buffer_ (its text follows the
    // separator, `text_size` bytes with it, set when its object ends) and its name: `name_info`
    // bytes of the text after the separator and the opening quote, or (kEscapedName set) the
    // name in escaped_names_ at that index, for a name whose text holds escapes. Kept small: an
    // object of many small members holds one of these per member.
    struct Member {
        uint64_t separator_at = 0;
        uint32_t name_info = 0;
        uint32_t text_size = 0;
    };
    static constexpr uint32_t kEscapedName = 0x80000000U;
    struct Level {
        bool is_object = false;
        bool empty = true;
        // Objects: where their members start in buffer_, members_ and escaped_names_, whether
        // the names came in strictly ascending order so far (then the text is already in its
        // stored order), and the last name read.
        size_t members_at = 0;
        size_t first_member = 0;
        size_t escaped_at = 0;
        bool in_order = true;
        std::string last_name;
        // Runs of its members in the spill file ({offset, size}, in the order written) and the
        // file's size before the first of them.
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        uint64_t spill_from = 0;
        // The outermost open object with a sink that takes back: whether members of it were sent
        // on (sendOn), from the sink's byte `sent_from` on, and whether they were taken back
        // (then it is held to its end, as with any other sink).
        bool sent = false;
        uint64_t sent_from = 0;
        bool taken_back = false;
    };
    // A run being merged: its bytes not yet read and a buffer of the next ones, and its next
    // member's name and the size of the member's text that follows in the run.
    struct RunReader {
        uint64_t next = 0;
        uint64_t end = 0;
        std::vector<char> buffer;
        size_t at = 0;
        size_t size = 0;
        std::string name;
        uint64_t text_size = 0;
    };
    // Bytes for a spill file kept before they are written.
    static constexpr size_t kSpillWriteBytes = 64 * 1024;
    // Read buffers of all the runs of one merge, and the least one run's buffer takes.
    static constexpr size_t kMergeReadBytes = 1024 * 1024;
    static constexpr size_t kRunReadMinBytes = 4 * 1024;
    // Output kept for the sink before it is written, so the sink sees pieces, not tokens.
    static constexpr size_t kStagedBytes = 64 * 1024;
    // Member text of the outermost open object held before it is sent on (sendOn).
    static constexpr size_t kSentOnBytes = 16 * 1024;

    static size_t gathered(const JsonSink& sink, size_t own) {
        return sink.gatheredBytes() > 0 ? std::min(own, sink.gatheredBytes()) : own;
    }
    bool indented(size_t level) const {
        return layout_.indent > 0 && level < static_cast<size_t>(layout_.indent_levels);
    }
    // The separator before a member or element of the container at `level`.
    void appendSeparator(ChunkedText& out, size_t level, bool first) const {
        if (!first) {
            out.append(',');
        }
        if (indented(level)) {
            out.append('\n');
            out.appendSpaces((level + 1) * static_cast<size_t>(layout_.indent));
        }
    }
    size_t separatorSize(size_t level, bool first) const {
        return (first ? 0 : 1) +
               (indented(level) ? 1 + (level + 1) * static_cast<size_t>(layout_.indent) : 0);
    }
    void appendClosing(ChunkedText& out, size_t level, bool empty, char bracket) const {
        if (!empty && indented(level)) {
            out.append('\n');
            out.appendSpaces(level * static_cast<size_t>(layout_.indent));
        }
        out.append(bracket);
    }

    // Where text goes now: the buffer of open objects, else the sink.
    ChunkedText& out() { return open_objects_ > 0 ? buffer_ : staged_; }
    void afterEmit() {
        if (open_objects_ == 0) {
            if (staged_.size() >= staged_bytes_) {
                flushStaged();
            }
        } else if (open_objects_ == 1 && takes_back_ && buffer_.size() >= sent_on_bytes_) {
            sendOn();
        }
    }
    void writeToSink(const ChunkedText& text, size_t from, size_t size) {
        if (!text.forEachPiece(
                from, size, [this](const char* data, size_t n) { return sink_.write(data, n); })) {
            throw JsonSinkFailed();
        }
    }
    void flushStaged() {
        writeToSink(staged_, 0, staged_.size());
        staged_.truncate(0);
    }
    void emitString(const std::string& value) {
        ChunkedText& to = out();
        // Text without a character dump() escapes is written as it is (a parsed string is
        // always valid UTF-8); the rest as dump() writes it.
        if (holdsNoJsonEscapes(value)) {
            to.append('"');
            to.append(value);
            to.append('"');
        } else {
            to.append(nlohmann::json(value).dump());
        }
    }
    // Before a value: an element of an array takes its separator; a member's value follows its
    // name.
    void beforeValue() {
        if (levels_.empty()) {
            return;
        }
        Level& level = levels_.back();
        if (!level.is_object) {
            appendSeparator(out(), levels_.size() - 1, level.empty);
            level.empty = false;
        }
    }
    bool scalar(const std::string& text) {
        beforeValue();
        out().append(text);
        afterEmit();
        return true;
    }
    bool open(bool is_object) {
        beforeValue();
        out().append(is_object ? '{' : '[');
        afterEmit();
        if (is_object) {
            ++open_objects_;
        }
        levels_.emplace_back();
        if (is_object && open_objects_ == 1) {
            outer_index_ = levels_.size() - 1;
        }
        Level& level = levels_.back();
        level.is_object = is_object;
        level.members_at = buffer_.size();
        level.first_member = members_.size();
        level.escaped_at = escaped_names_.size();
        return true;
    }
    // Sends the member text of the outermost open object read so far on to the sink, while its
    // names came in ascending order: so an object in its stored order (a body a canonical writer
    // made, one member holding a long array) holds next to nothing until it ends.
    void sendOn();
    // The members of the outermost open object that were sent on, read back from the sink into
    // place (with those held since) as though never sent: a name out of order came.
    void takeBack(size_t level_index);
    class SentMembersInput;
    class MembersReplay;
    // Sorts the members of the innermost object by name, then by place; sets their text sizes.
    void sortMembers(Level& level, size_t level_index);
    // Calls `take(member, name)` for the members sortMembers ordered, in order, each name once
    // (its last value).
    template <typename Take>
    void forEachKept(const Level& level, size_t level_index, Take take);
    // Writes the members of the object that ended in their stored order to `to`.
    void writeSorted(Level& level, size_t level_index, ChunkedText& to);
    // What the innermost object's members hold in memory, text and index.
    size_t levelBytes(const Level& level) const {
        return buffer_.size() - level.members_at +
               (members_.size() - level.first_member) * sizeof(Member) +
               (escaped_names_.size() - level.escaped_at) * sizeof(std::string);
    }
    // The innermost object's members in memory, sorted, to the spill file as one run.
    void spillRun(Level& level, size_t level_index);
    void spillWrite(const char* data, size_t size);
    void flushSpill();
    // Writes the members of the innermost object's runs to `to` in their stored order, a name
    // once (the last run's value), and gives the runs' room back.
    void mergeRuns(Level& level, size_t level_index, ChunkedText& to);
    bool fillRun(RunReader& run);
    template <typename Take>
    void readRun(RunReader& run, uint64_t size, Take take);
    bool nextRecord(RunReader& run);
    // Where the text of member `m` of the object at `level_index` starts (after its separator).
    size_t textAt(const Member& m, const Level& level, size_t level_index) const {
        return m.separator_at + separatorSize(level_index, m.separator_at == level.members_at);
    }
    // The name of `m`; in `scratch` when its bytes do not lie in one piece of the buffer.
    std::string_view nameOf(const Member& m, const Level& level, size_t level_index,
                            std::string& scratch) const {
        if ((m.name_info & kEscapedName) != 0) {
            return escaped_names_[m.name_info & ~kEscapedName];
        }
        const size_t at = textAt(m, level, level_index) + 1;  // after the opening quote
        if (const char* bytes = buffer_.contiguous(at, m.name_info)) {
            return std::string_view(bytes, m.name_info);
        }
        scratch.clear();
        buffer_.forEachPiece(at, m.name_info, [&scratch](const char* data, size_t n) {
            scratch.append(data, n);
            return true;
        });
        return scratch;
    }

    JsonSink& sink_;
    const JsonLayout layout_;
    std::vector<Level> levels_;
    size_t open_objects_ = 0;
    ChunkedText buffer_;          // the member text of the open objects, outermost first
    std::deque<Member> members_;  // of the open objects, outermost first
    std::vector<std::string> escaped_names_;  // their names whose text holds escapes
    ChunkedText staged_;                      // output waiting for the sink
    JsonSpill* const spill_;
    const bool takes_back_;       // the sink's takesBack()
    const size_t staged_bytes_;   // staged_ is written to the sink once it holds this much
    const size_t sent_on_bytes_;  // and the outermost object's members sent on (sendOn)
    size_t outer_index_ = 0;      // in levels_, of the outermost open object
    int spill_fd_ = -1;           // made at the first run
    uint64_t spill_size_ = 0;
    std::string spill_out_;         // run bytes not yet written
    JsonPassStop* stop_ = nullptr;  // see stopWith
};

inline bool CanonicalJsonWriter::key(string_t& value) {
    const size_t index = levels_.size() - 1;
    if (levels_.back().sent &&
        !(std::string_view(levels_.back().last_name) < std::string_view(value))) {
        takeBack(index);  // grows levels_ meanwhile: a reference to a level would not last it
    }
    Level& level = levels_.back();
    if (!level.empty && !(std::string_view(level.last_name) < std::string_view(value))) {
        level.in_order = false;  // out of order, or a name repeated
    }
    level.last_name = value;
    if (value.size() >= kEscapedName) {
        throw std::length_error("JSON member name too long");
    }
    if (level.sent) {
        sendOn();  // what it holds goes on too: members sent on are never sorted in runs
    } else if (spill_ != nullptr && levelBytes(level) >= spill_->runBytes()) {
        spillRun(level, index);
    }
    Member member;
    member.separator_at = buffer_.size();
    // The first member in the buffer (of the object, or since its last run) has no comma: runs
    // keep members without separators. Members sent on were written with theirs.
    appendSeparator(buffer_, index, members_.size() == level.first_member && !level.sent);
    level.empty = false;
    const size_t text_at = buffer_.size();
    emitString(value);
    // A name written as it is (quotes around its bytes) is read back from the text.
    const bool plain = buffer_.size() - text_at == value.size() + 2;
    if (plain) {
        member.name_info = static_cast<uint32_t>(value.size());
    } else {
        member.name_info = kEscapedName | static_cast<uint32_t>(escaped_names_.size());
        escaped_names_.push_back(value);
    }
    members_.push_back(member);
    buffer_.append(indented(index) ? ": " : ":");
    return true;
}

inline void CanonicalJsonWriter::sortMembers(Level& level, size_t level_index) {
    const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(level.first_member);
    const auto end = members_.end();
    for (auto it = begin; it != end; ++it) {
        const size_t text_end = it + 1 != end ? (it + 1)->separator_at : buffer_.size();
        if (text_end - it->separator_at > UINT32_MAX) {
            throw std::length_error("JSON member too long");
        }
        it->text_size = static_cast<uint32_t>(text_end - it->separator_at);
    }
    std::string scratch_a;
    std::string scratch_b;
    const auto nameA = [&](const Member& m) { return nameOf(m, level, level_index, scratch_a); };
    const auto nameB = [&](const Member& m) { return nameOf(m, level, level_index, scratch_b); };
    // By name, then by place: of a repeated name the last one read is the last of its run.
    std::sort(begin, end, [&](const Member& a, const Member& b) {
        const int order = nameA(a).compare(nameB(b));
        return order != 0 ? order < 0 : a.separator_at < b.separator_at;
    });
}

template <typename Take>
void CanonicalJsonWriter::forEachKept(const Level& level, size_t level_index, Take take) {
    const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(level.first_member);
    const auto end = members_.end();
    std::string scratch_a;
    std::string scratch_b;
    for (auto it = begin; it != end; ++it) {
        const std::string_view name = nameOf(*it, level, level_index, scratch_a);
        if (it + 1 != end && name == nameOf(*(it + 1), level, level_index, scratch_b)) {
            continue;  // a later value of the same name replaces this one
        }
        take(*it, name);
    }
}

inline void CanonicalJsonWriter::writeSorted(Level& level, size_t level_index, ChunkedText& to) {
    sortMembers(level, level_index);
    bool first = true;
    forEachKept(level, level_index, [&](const Member& m, std::string_view /*name*/) {
        const size_t text_at = textAt(m, level, level_index);
        const size_t text_size = m.separator_at + m.text_size - text_at;
        appendSeparator(to, level_index, first);
        first = false;
        if (&to == &staged_) {
            // Straight from the buffer to the sink: a large member is not copied first.
            flushStaged();
            writeToSink(buffer_, text_at, text_size);
        } else {
            to.appendRange(buffer_, text_at, text_size);
        }
    });
}

inline void CanonicalJsonWriter::spillRun(Level& level, size_t level_index) {
    sortMembers(level, level_index);
    if (spill_fd_ < 0) {
        spill_fd_ = spill_->openFile();
        if (spill_fd_ < 0) {
            throw JsonSpillFailed(errno);
        }
    }
    if (level.runs.empty()) {
        level.spill_from = spill_size_;
    }
    const uint64_t run_at = spill_size_;
    // Each member: its name's size, its name, its text's size and its text (without separator).
    forEachKept(level, level_index, [&](const Member& m, std::string_view name) {
        const size_t text_at = textAt(m, level, level_index);
        const uint64_t text_size = m.separator_at + m.text_size - text_at;
        const uint32_t name_size = static_cast<uint32_t>(name.size());
        spillWrite(reinterpret_cast<const char*>(&name_size), sizeof(name_size));
        spillWrite(name.data(), name.size());
        spillWrite(reinterpret_cast<const char*>(&text_size), sizeof(text_size));
        buffer_.forEachPiece(text_at, text_size, [this](const char* data, size_t n) {
            spillWrite(data, n);
            return true;
        });
    });
    flushSpill();
    level.runs.emplace_back(run_at, spill_size_ - run_at);
    buffer_.truncate(level.members_at);
    members_.resize(level.first_member);
    escaped_names_.resize(level.escaped_at);
}

inline void CanonicalJsonWriter::spillWrite(const char* data, size_t size) {
    spill_out_.append(data, size);
    if (spill_out_.size() >= kSpillWriteBytes) {
        flushSpill();
    }
}

inline void CanonicalJsonWriter::flushSpill() {
    if (spill_out_.empty()) {
        return;
    }
    if (!spill_->reserve(spill_size_ + spill_out_.size())) {
        throw JsonSpillFailed(0);
    }
    size_t done = 0;
    while (done < spill_out_.size()) {
        const ssize_t n = ::pwrite(spill_fd_, spill_out_.data() + done, spill_out_.size() - done,
                                   static_cast<off_t>(spill_size_ + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw JsonSpillFailed(n < 0 ? errno : EIO);
        }
        done += static_cast<size_t>(n);
    }
    spill_size_ += spill_out_.size();
    spill_out_.clear();
}

inline bool CanonicalJsonWriter::fillRun(RunReader& run) {
    if (run.next == run.end) {
        return false;
    }
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(run.buffer.size(), run.end - run.next));
    size_t done = 0;
    while (done < want) {
        const ssize_t n = ::pread(spill_fd_, run.buffer.data() + done, want - done,
                                  static_cast<off_t>(run.next + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw JsonSpillFailed(n < 0 ? errno : EIO);
        }
        done += static_cast<size_t>(n);
    }
    if (stop_ != nullptr) {
        stop_->read(want);
    }
    run.next += want;
    run.at = 0;
    run.size = want;
    return true;
}

template <typename Take>
void CanonicalJsonWriter::readRun(RunReader& run, uint64_t size, Take take) {
    while (size > 0) {
        if (run.at == run.size && !fillRun(run)) {
            throw JsonSpillFailed(EIO);  // a run cut short: the file changed under it
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(run.size - run.at, size));
        take(run.buffer.data() + run.at, n);
        run.at += n;
        size -= n;
    }
}

inline bool CanonicalJsonWriter::nextRecord(RunReader& run) {
    if (run.at == run.size && run.next == run.end) {
        return false;
    }
    uint32_t name_size = 0;
    char* name_bytes = reinterpret_cast<char*>(&name_size);
    readRun(run, sizeof(name_size), [&name_bytes](const char* data, size_t n) {
        std::memcpy(name_bytes, data, n);
        name_bytes += n;
    });
    run.name.clear();
    readRun(run, name_size, [&run](const char* data, size_t n) { run.name.append(data, n); });
    char* size_bytes = reinterpret_cast<char*>(&run.text_size);
    readRun(run, sizeof(run.text_size), [&size_bytes](const char* data, size_t n) {
        std::memcpy(size_bytes, data, n);
        size_bytes += n;
    });
    return true;
}

inline void CanonicalJsonWriter::mergeRuns(Level& level, size_t level_index, ChunkedText& to) {
    if (level.runs.empty()) {
        return;  // a run is written before any merge: never met
    }
    std::vector<RunReader> runs(level.runs.size());
    const size_t read_bytes = std::max(kRunReadMinBytes, kMergeReadBytes / runs.size());
    std::vector<size_t> heap;
    for (size_t i = 0; i < runs.size(); ++i) {
        runs[i].next = level.runs[i].first;
        runs[i].end = level.runs[i].first + level.runs[i].second;
        runs[i].buffer.resize(
            static_cast<size_t>(std::min<uint64_t>(read_bytes, level.runs[i].second)));
        if (nextRecord(runs[i])) {
            heap.push_back(i);
        }
    }
    // The top is the least name; of one name, the latest run (whose value a document keeps).
    const auto later = [&runs](size_t a, size_t b) {
        const int order = runs[a].name.compare(runs[b].name);
        return order != 0 ? order > 0 : a < b;
    };
    std::make_heap(heap.begin(), heap.end(), later);
    const auto emit = [this, &to](const char* data, size_t n) {
        to.append(data, n);
        if (&to == &staged_ && staged_.size() >= kStagedBytes) {
            flushStaged();
        }
    };
    bool first = true;
    std::string last_name;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        RunReader& run = runs[heap.back()];
        if (!first && run.name == last_name) {
            readRun(run, run.text_size, [](const char*, size_t) {});  // replaced by a later run's
        } else {
            appendSeparator(to, level_index, first);
            first = false;
            last_name = run.name;
            readRun(run, run.text_size, emit);
        }
        if (nextRecord(run)) {
            std::push_heap(heap.begin(), heap.end(), later);
        } else {
            heap.pop_back();
        }
    }
    // Its runs are the file's last bytes: the objects nested in it ended before it.
    if (::ftruncate(spill_fd_, static_cast<off_t>(level.spill_from)) != 0) {
        throw JsonSpillFailed(errno);
    }
    spill_size_ = level.spill_from;
    spill_->reserve(spill_size_);
    level.runs.clear();
}

// The member text of an object that was sent on, as the text of an object of its own: "{", the
// sink's bytes [from, to), the text held since and "}", read a piece at a time.
class CanonicalJsonWriter::SentMembersInput {
  public:
    SentMembersInput(JsonSink& sink, uint64_t from, uint64_t to, const ChunkedText& held)
        : sink_(sink),
          next_(from),
          to_(to),
          held_(held),
          // No larger than what it reads: a small object taken back costs little.
          piece_(
              static_cast<size_t>(std::clamp<uint64_t>(to - from + held.size(), 1, kPieceBytes))) {}
    SentMembersInput(const SentMembersInput&) = delete;
    SentMembersInput& operator=(const SentMembersInput&) = delete;

    using Iterator = ByteSourceIterator<SentMembersInput>;
    Iterator begin() { return Iterator(this); }
    Iterator end() { return Iterator(); }

  private:
    static constexpr size_t kPieceBytes = 16 * 1024;

    friend class ByteSourceIterator<SentMembersInput>;
    const char& current() const { return *at_; }
    void advance() { ++at_; }
    bool atEnd() { return at_ == end_ && !fill(); }
    // The next piece into piece_; false at the end. Throws JsonSinkFailed.
    bool fill() {
        size_t n = 0;
        if (!opened_) {
            piece_[n++] = '{';
            opened_ = true;
        } else if (next_ < to_) {
            n = static_cast<size_t>(std::min<uint64_t>(piece_.size(), to_ - next_));
            if (!sink_.readBack(next_, piece_.data(), n)) {
                throw JsonSinkFailed();
            }
            next_ += n;
        } else if (held_at_ < held_.size()) {
            n = std::min(piece_.size(), held_.size() - held_at_);
            char* into = piece_.data();
            held_.forEachPiece(held_at_, n, [&into](const char* data, size_t size) {
                std::memcpy(into, data, size);
                into += size;
                return true;
            });
            held_at_ += n;
        } else if (!closed_) {
            piece_[n++] = '}';
            closed_ = true;
        }
        at_ = piece_.data();
        end_ = at_ + n;
        return n > 0;
    }

    JsonSink& sink_;
    uint64_t next_;
    const uint64_t to_;
    const ChunkedText& held_;
    size_t held_at_ = 0;
    std::vector<char> piece_;
    const char* at_ = nullptr;
    const char* end_ = nullptr;
    bool opened_ = false;
    bool closed_ = false;
};

// The events of a SentMembersInput given to the writer as members of its innermost open object:
// all but those of the input's own outermost object.
class CanonicalJsonWriter::MembersReplay : public JsonSaxTypes {
  public:
    explicit MembersReplay(CanonicalJsonWriter& writer) : writer_(writer) {}
    bool null() { return writer_.null(); }
    bool boolean(bool value) { return writer_.boolean(value); }
    bool number_integer(number_integer_t value) { return writer_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return writer_.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) {
        return writer_.number_float(value, text);
    }
    bool string(string_t& value) { return writer_.string(value); }
    bool binary(binary_t& value) { return writer_.binary(value); }
    bool start_object(std::size_t size) { return depth_++ == 0 || writer_.start_object(size); }
    bool key(string_t& value) { return writer_.key(value); }
    bool end_object() { return --depth_ == 0 || writer_.end_object(); }
    bool start_array(std::size_t size) {
        ++depth_;
        return writer_.start_array(size);
    }
    bool end_array() {
        --depth_;
        return writer_.end_array();
    }
    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& error) {
        throw error;
    }

  private:
    CanonicalJsonWriter& writer_;
    int depth_ = 0;
};

inline void CanonicalJsonWriter::sendOn() {
    Level& level = levels_[outer_index_];
    if (!level.in_order || level.taken_back || !level.runs.empty()) {
        return;
    }
    if (!level.sent) {
        flushStaged();  // the object's "{" and what came before it
        level.sent = true;
        level.sent_from = sink_.writtenBytes();
    }
    writeToSink(buffer_, 0, buffer_.size());
    // Only this object's text and open arrays in it were in the buffer: nothing refers to it.
    buffer_.truncate(0);
    members_.resize(level.first_member);
    escaped_names_.resize(level.escaped_at);
}

inline void CanonicalJsonWriter::takeBack(size_t level_index) {
    Level& level = levels_[level_index];
    const uint64_t from = level.sent_from;
    const uint64_t to = sink_.writtenBytes();
    ChunkedText held = std::move(buffer_);
    buffer_ = ChunkedText();
    members_.resize(level.first_member);
    escaped_names_.resize(level.escaped_at);
    level.sent = false;
    level.taken_back = true;
    level.empty = true;
    level.in_order = true;
    level.last_name.clear();
    // The text was this writer's own, so its members come again exactly as they were read
    // (numbers and strings write as they read), sorted and spilled like any others now.
    SentMembersInput input(sink_, from, to, held);
    MembersReplay replay(*this);
    parseBoundedJsonSax(input.begin(), input.end(), replay);
    if (!sink_.dropFrom(from)) {
        throw JsonSinkFailed();
    }
}

inline bool CanonicalJsonWriter::end_object() {
    Level& level = levels_.back();
    const size_t index = levels_.size() - 1;
    --open_objects_;
    // A nested object too large to sort in memory is sorted in runs too, so it is not held
    // twice while its sorted text replaces it.
    const bool in_runs =
        !level.runs.empty() || (spill_ != nullptr && !level.in_order && open_objects_ > 0 &&
                                levelBytes(level) >= spill_->runBytes());
    if (in_runs) {
        if (members_.size() > level.first_member) {
            spillRun(level, index);
        }
        ChunkedText& to = open_objects_ == 0 ? staged_ : buffer_;
        mergeRuns(level, index, to);
        appendClosing(to, index, level.empty, '}');
    } else if (level.in_order) {
        // The text is already in its stored order: closed where it is.
        appendClosing(buffer_, index, level.empty, '}');
        if (open_objects_ == 0) {
            // The buffer holds this object's text alone: each piece is given back once the sink
            // has it, so a large object is not held twice.
            sink_.expect(staged_.size() + buffer_.size());
            flushStaged();
            if (!buffer_.releaseInto(
                    [this](const char* data, size_t n) { return sink_.write(data, n); })) {
                throw JsonSinkFailed();
            }
        }
    } else if (open_objects_ == 0) {
        // The outermost open object: its members go to the sink in order, from the buffer.
        writeSorted(level, index, staged_);
        appendClosing(staged_, index, level.empty, '}');
    } else {
        ChunkedText sorted;
        writeSorted(level, index, sorted);
        appendClosing(sorted, index, level.empty, '}');
        buffer_.truncate(level.members_at);
        buffer_.appendRange(sorted, 0, sorted.size());
    }
    members_.resize(level.first_member);
    escaped_names_.resize(level.escaped_at);
    levels_.pop_back();
    if (open_objects_ == 0) {
        buffer_.truncate(0);
    }
    afterEmit();
    return true;
}

inline bool CanonicalJsonWriter::end_array() {
    const Level& level = levels_.back();
    appendClosing(out(), levels_.size() - 1, level.empty, ']');
    levels_.pop_back();
    afterEmit();
    return true;
}

// How an answer shows a stored document where that differs from its stored form.
struct JsonShownForm {
    // Only an object is shown: any other document, read to its end all the same (so it is
    // refused as a parsed document would be first), ends the pass as one that is not JSON.
    bool object_only = false;
    // The string values of the outermost object's members named in `names`, each rewritten by
    // `rewrite` (its name, its value). Such a value is held whole for the rewrite; every other
    // string passes as it is read, a long one in pieces (never held whole).
    struct StringRewrite {
        std::vector<std::string> names;
        std::function<void(const std::string& name, std::string& value)> rewrite;
    };
    std::optional<StringRewrite> outer_string;
    // Members of the outermost object (of an object only) set to these values: {name, the
    // value's JSON text}, names in ascending order. Each takes the place of whatever is stored
    // under its name, which is passed over unread; one not stored is added.
    std::vector<std::pair<std::string, std::string>> outer_members;
};
inline constexpr const char* kJsonNotAnObject = "not a JSON object";

// The events of a document passed on to `Sax` in a JsonShownForm.
template <typename Sax>
class ShownFormSax : public JsonSaxTypes {
  public:
    ShownFormSax(Sax& sax, const JsonShownForm& form) : sax_(sax), form_(form) {}
    bool null() { return value() || sax_.null(); }
    bool boolean(bool v) { return value() || sax_.boolean(v); }
    bool number_integer(number_integer_t v) { return value() || sax_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return value() || sax_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& text) {
        return value() || sax_.number_float(v, text);
    }
    bool string(string_t& v) {
        if (value()) {
            return true;
        }
        if (rewrites()) {
            form_.outer_string->rewrite(name_, v);
        }
        return sax_.string(v);
    }
    // A string read aside: held whole only for a rewrite, else given on in pieces.
    bool longString(const JsonLongString& text) {
        if (value()) {
            return true;
        }
        if constexpr (TakesLongJsonStrings<Sax>::value) {
            if (!rewrites()) {
                return sax_.longString(text);
            }
        }
        string_t whole = text.decoded();
        if (rewrites()) {
            form_.outer_string->rewrite(name_, whole);
        }
        return sax_.string(whole);
    }
    bool binary(binary_t& v) { return sax_.binary(v); }
    bool start_object(std::size_t size) {
        const bool passed_over = start(true);
        ++depth_;
        return passed_over || sax_.start_object(size);
    }
    bool key(string_t& v) {
        if (refused_ || replaced_depth_ > 0) {
            return true;
        }
        if (depth_ == 1 && !form_.outer_members.empty()) {
            setMembersBefore(v);
            if (isSetMember(v)) {
                replaced_depth_ = depth_;  // its stored value is passed over
                return true;
            }
        }
        if (depth_ == 1 && form_.outer_string) {
            const auto& names = form_.outer_string->names;
            rewritten_ = std::find(names.begin(), names.end(), v) != names.end();
            if (rewritten_) {
                name_ = v;
            }
        }
        return sax_.key(v);
    }
    bool end_object() {
        if (depth_ == 1 && !refused_) {
            setMembersBefore(std::nullopt);
        }
        return end() || sax_.end_object();
    }
    bool start_array(std::size_t size) {
        const bool passed_over = start(false);
        ++depth_;
        return passed_over || sax_.start_array(size);
    }
    bool end_array() { return end() || sax_.end_array(); }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return sax_.parse_error(position, token, error);
    }
    // Whether the document was no object where the form wants one (nothing of it written).
    bool refused() const { return refused_; }

  private:
    // True when the event is passed over: the document's, refused, or a set member's stored
    // value (a scalar ends it).
    bool value() {
        if (startDocument(false)) {
            return true;
        }
        if (replaced_depth_ > 0 && depth_ == replaced_depth_) {
            replaced_depth_ = 0;  // the whole stored value, passed over
            return true;
        }
        return replaced_depth_ > 0;
    }
    // As value(), for a container: one opened in a value passed over is passed over.
    bool start(bool is_object) { return startDocument(is_object) || replaced_depth_ > 0; }
    // The first event tells what the document is; true when the form refuses it.
    bool startDocument(bool is_object) {
        if (!started_) {
            started_ = true;
            outer_object_ = is_object;
            refused_ = (form_.object_only || !form_.outer_members.empty()) && !is_object;
        }
        return refused_;
    }
    // A container closes: true when it was passed over.
    bool end() {
        --depth_;
        if (replaced_depth_ > 0) {
            if (depth_ == replaced_depth_) {
                replaced_depth_ = 0;
            }
            return true;
        }
        return refused_;
    }
    bool isSetMember(const std::string& name) const {
        return std::any_of(form_.outer_members.begin(), form_.outer_members.end(),
                           [&name](const auto& member) { return member.first == name; });
    }
    // Writes the set members not yet written whose names come before `name` or are `name`
    // (all of them, without one), in ascending order.
    void setMembersBefore(const std::optional<std::string>& name) {
        const auto& members = form_.outer_members;
        for (;
             set_written_ < members.size() &&
             (!name || !(std::string_view(*name) < std::string_view(members[set_written_].first)));
             ++set_written_) {
            string_t member_name = members[set_written_].first;
            sax_.key(member_name);
            parseBoundedJsonSax(members[set_written_].second, sax_);
        }
    }
    // Whether the string value now read is one the form rewrites.
    bool rewrites() const {
        return depth_ == 1 && outer_object_ && form_.outer_string && rewritten_ &&
               replaced_depth_ == 0;
    }

    Sax& sax_;
    const JsonShownForm& form_;
    bool started_ = false;
    bool outer_object_ = false;
    bool refused_ = false;
    int depth_ = 0;
    // The depth of the object whose member's stored value is being passed over; 0: none.
    int replaced_depth_ = 0;
    size_t set_written_ = 0;  // of form_.outer_members, those written so far
    bool rewritten_ = false;  // whether the outermost object's member being read is rewritten
    std::string name_;        // its name, when it is
};

// The outcome of one pass: `status` 0 when the text was written whole; 400 when it is not JSON
// or nested too deep (`error` the parser's message, as a handler that parses it reports it;
// `nesting_too_deep` set for the latter), or no object where the form wants one; 500 when its
// file could not be read, the sink refused or the spill failed (`error` says which), or its stop
// check stopped it (`stopped` set, `error` kJsonPassStopped: nothing more is wanted of it).
struct CanonicalPass {
    int status = 0;
    std::string error;
    bool nesting_too_deep = false;
    bool stopped = false;
    bool input_unreadable = false;  // the 500 was the input's file's, not the sink's or spill's
};

// Writes the JSON text of `input` to `sink` in the stored form with `layout`, with the nesting
// limit of parseBoundedJson; objects too large to sort in memory are sorted in `spill`'s file
// where one is given; `shown` changes what is written. `stop` (none: never) is asked as the pass
// reads (JsonPassStop), and once it answers true the pass ends there: its sort file is closed and
// its room given back before this returns. A memory refusal (the request's account) is not
// caught.
inline CanonicalPass writeCanonicalJson(JsonInput& input, JsonSink& sink, JsonLayout layout,
                                        JsonSpill* spill = nullptr,
                                        const JsonShownForm* shown = nullptr,
                                        const std::function<bool()>& stop = {}) {
    CanonicalPass pass;
    JsonPassStop pass_stop(stop);
    struct StopScope {
        JsonInput& input;
        ~StopScope() { input.stopWith(nullptr); }  // the check lives no longer than the pass
    } stop_scope{input};
    input.stopWith(&pass_stop);
    try {
        CanonicalJsonWriter writer(sink, layout, spill);
        writer.stopWith(&pass_stop);
        bool read = false;
        if (shown != nullptr) {
            ShownFormSax<CanonicalJsonWriter> shown_sax(writer, *shown);
            read = parseJsonInput(input, shown_sax);
            if (read && shown_sax.refused()) {
                pass.status = 400;
                pass.error = kJsonNotAnObject;
                return pass;
            }
        } else {
            read = parseJsonInput(input, writer);
        }
        if (!read || !writer.finish()) {
            pass.status = 400;  // parse_error throws; kept for a stop nothing reports
            pass.error = "JSON text could not be read";
        }
    } catch (const JsonInputUnreadable& e) {
        pass.status = 500;
        pass.error = e.what();
        pass.input_unreadable = true;
    } catch (const JsonSinkFailed& e) {
        pass.status = 500;
        pass.error = e.what();
    } catch (const JsonSpillFailed& e) {
        pass.status = 500;
        pass.error = e.what();
    } catch (const JsonPassStopped& e) {
        pass.status = 500;
        pass.error = e.what();
        pass.stopped = true;
    } catch (const nlohmann::json::exception& e) {
        pass.status = 400;
        pass.error = e.what();
    } catch (const JsonNestingTooDeep& e) {
        pass.status = 400;
        pass.error = e.what();
        pass.nesting_too_deep = true;
    }
    return pass;
}

// A sink that appends to a text in memory.
class TextJsonSink : public JsonSink {
  public:
    bool write(const char* data, size_t size) override {
        text_.append(data, size);
        return true;
    }
    // Room made at once, so that an object of megabytes is copied into it, not into a text
    // that doubles (and holds its last two sizes while it does); still doubling for many small.
    void expect(size_t size) override {
        if (text_.capacity() < text_.size() + size) {
            text_.reserve(std::max(text_.size() + size, 2 * text_.capacity()));
        }
    }
    std::string& text() { return text_; }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

// The stored form of a document in memory (a small request body's): bytes are taken back, so a
// writer sends an object's members on in small pieces while their names come in order instead of
// holding them all until the object ends, and room is made for the size the text is on course
// for (in the proportion of the input read so far), not by doubling: the text is held about
// once beside the writer's small pieces and its input.
class DocumentTextSink : public TextJsonSink {
  public:
    explicit DocumentTextSink(const JsonInput& input) : input_(input) {}
    bool write(const char* data, size_t size) override {
        makeRoom(size);
        return TextJsonSink::write(data, size);
    }
    void expect(size_t size) override { makeRoom(size); }
    bool takesBack() const override { return true; }
    uint64_t writtenBytes() const override { return text().size(); }
    bool readBack(uint64_t offset, char* data, size_t size) override {
        if (offset > text().size() || size > text().size() - offset) {
            return false;
        }
        std::memcpy(data, text().data() + offset, size);
        return true;
    }
    bool dropFrom(uint64_t offset) override {
        if (offset < text().size()) {
            text().resize(static_cast<size_t>(offset));
        }
        return true;
    }
    size_t gatheredBytes() const override { return kGatheredBytes; }

  private:
    // Within the first piece of a writer's buffer (ChunkedText), so it never grows another.
    static constexpr size_t kGatheredBytes = 1024;
    // An estimate is raised by this part of itself, and room always grows by at least this part
    // of what it was, so estimates that keep falling short cost few copies.
    static constexpr size_t kMarginParts = 8;
    static constexpr size_t kLeastGrowthParts = 4;

    void makeRoom(size_t size) {
        std::string& text = this->text();
        const size_t needed = text.size() + size;
        if (needed <= text.capacity()) {
            return;
        }
        const uint64_t read = std::max<uint64_t>(input_.bytesRead(), 1);
        const uint64_t unread = input_.bytesRead() < input_.size() ? input_.size() - read : 0;
        const uint64_t rest = needed * unread / read;
        const uint64_t on_course = needed + rest + rest / kMarginParts;
        text.reserve(static_cast<size_t>(
            std::max<uint64_t>(on_course, text.capacity() + text.capacity() / kLeastGrowthParts)));
    }

    const JsonInput& input_;
};

// A sink that appends to a ChunkedText: text of any length grows without being moved, so it
// never holds more than its bytes and one piece's room.
class ChunkedTextSink : public JsonSink {
  public:
    explicit ChunkedTextSink(ChunkedText& text) : text_(text) {}
    bool write(const char* data, size_t size) override {
        text_.append(data, size);
        return true;
    }

  private:
    ChunkedText& text_;
};

// The stored form of a JSON text in memory. Throws the library's parse error or
// JsonNestingTooDeep, as parseBoundedJson would for the same text.
inline std::string canonicalJsonText(const std::string& text, JsonLayout layout) {
    JsonInput input(text.data(), text.size());
    TextJsonSink sink;
    CanonicalJsonWriter writer(sink, layout);
    parseBoundedJsonSax(input.begin(), input.end(), writer);
    writer.finish();
    return std::move(sink.text());
}

}  // namespace korvax::data
