#pragma once

// The stored form of a JSON document written in one streaming pass of the parser's events,
// without building the document: members of each object in ascending order of their names, a
// repeated name once (its last value), byte for byte what the library's dump() writes of the
// parsed document. What a pass holds is the text of the members of the objects still open (so
// one object's members at a time where objects are not nested in objects) plus a piece of the
// input and output; an array of numbers of any length costs next to nothing. Header-only, so any
// library of the project can use it.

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
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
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
inline constexpr size_t kJsonFileReadBytes = 64 * 1024;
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

// The bytes of one JSON text as the parser reads them, from memory or from an open file (from
// its start, kJsonFileReadBytes at a time, by offset: the descriptor's position is not used):
// blanks beyond kMaxJsonBlankRun in a row outside strings are passed over (they mean nothing
// there), everything else is read as it is. Hands the parser an input iterator (begin, end);
// one pass only. Not thread-safe.
class JsonInput {
  public:
    JsonInput(const char* data, size_t size) : at_(data), end_(data + size) {}
    explicit JsonInput(int fd) : fd_(fd), buffer_(kJsonFileReadBytes) {
        at_ = end_ = buffer_.data();
    }
    JsonInput(const JsonInput&) = delete;
    JsonInput& operator=(const JsonInput&) = delete;

    class Iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        Iterator() = default;
        explicit Iterator(JsonInput* input) : input_(input) {}
        reference operator*() const { return *input_->at_; }
        Iterator& operator++() {
            input_->advance();
            return *this;
        }
        // Both at the end (the end iterator has no input), or the same input's same place.
        bool operator==(const Iterator& other) const { return atEnd() == other.atEnd(); }
        bool operator!=(const Iterator& other) const { return !(*this == other); }

      private:
        bool atEnd() const { return input_ == nullptr || input_->atEnd(); }
        JsonInput* input_ = nullptr;
    };
    Iterator begin() { return Iterator(this); }
    Iterator end() { return Iterator(); }

  private:
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
            offset_ += n;
            ended_ = n == 0;
            at_ = buffer_.data();
            end_ = at_ + n;
            return n > 0;
        }
    }
    void advance() {
        const char c = *at_++;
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
        }
        blank_run_ = isBlank(c) ? blank_run_ + 1 : 0;
        if (blank_run_ >= kMaxJsonBlankRun) {
            while (!atEnd() && isBlank(*at_)) {
                ++at_;
            }
            blank_run_ = 0;
        }
    }

    const char* at_ = nullptr;
    const char* end_ = nullptr;
    int fd_ = -1;
    off_t offset_ = 0;
    bool ended_ = false;
    std::vector<char> buffer_;
    size_t blank_run_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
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
};

// Thrown inside a pass when its sink refused bytes; writeCanonicalJson reports it as a value.
class JsonSinkFailed : public std::runtime_error {
  public:
    JsonSinkFailed() : std::runtime_error("JSON output could not be written") {}
};

// Text kept in pieces that never move: growing it costs no copy and leaves no more than one
// piece's room unused (a string that doubles may hold twice its text), and a part of it is
// dropped or copied by offset. The first pieces are small, so a small document costs little.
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
    // The bytes [from, from + size) where they lie in one piece, else nullptr.
    const char* contiguous(size_t from, size_t size) const {
        if (chunks_.empty()) {
            return size == 0 ? "" : nullptr;
        }
        const size_t piece = chunkIndex(std::min(from, capacity_ - 1));
        const size_t at = from - starts_[piece];
        return at + size <= sizes_[piece] ? chunks_[piece].get() + at : nullptr;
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

    // The piece that holds offset `at` (at < capacity_).
    size_t chunkIndex(size_t at) const {
        const auto after = std::upper_bound(starts_.begin(), starts_.end(), at);
        return static_cast<size_t>(after - starts_.begin()) - 1;
    }
    void grow() {
        const size_t size =
            sizes_.empty() ? kFirstChunkBytes : std::min(2 * sizes_.back(), kLargestChunkBytes);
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

// The parser's events of one JSON text written in the stored form (see the top of this file)
// with `layout`. Bytes go to the sink as soon as no object around them is still open; the
// members of open objects wait in one buffer until their object ends.
class CanonicalJsonWriter : public JsonSaxTypes {
  public:
    CanonicalJsonWriter(JsonSink& sink, JsonLayout layout) : sink_(sink), layout_(layout) {}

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
        return true;
    }
    bool binary(binary_t& /*value*/) { return false; }  // never in JSON text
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
    };
    // Output kept for the sink before it is written, so the sink sees pieces, not tokens.
    static constexpr size_t kStagedBytes = 64 * 1024;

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
        if (open_objects_ == 0 && staged_.size() >= kStagedBytes) {
            flushStaged();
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
        const bool plain = std::none_of(value.begin(), value.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
        });
        if (plain) {
            to.append('"');
            to.append(value);
            to.append('"');
        } else {
            to.append(nlohmann::json(value).dump());
        }
        afterEmit();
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
        Level& level = levels_.back();
        level.is_object = is_object;
        level.members_at = buffer_.size();
        level.first_member = members_.size();
        level.escaped_at = escaped_names_.size();
        return true;
    }
    // Writes the members of the object that ended in their stored order to `to`.
    void writeSorted(Level& level, size_t level_index, ChunkedText& to);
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
};

inline bool CanonicalJsonWriter::key(string_t& value) {
    Level& level = levels_.back();
    const size_t index = levels_.size() - 1;
    if (!level.empty && !(std::string_view(level.last_name) < std::string_view(value))) {
        level.in_order = false;  // out of order, or a name repeated
    }
    level.last_name = value;
    if (value.size() >= kEscapedName) {
        throw std::length_error("JSON member name too long");
    }
    Member member;
    member.separator_at = buffer_.size();
    appendSeparator(buffer_, index, level.empty);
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

inline void CanonicalJsonWriter::writeSorted(Level& level, size_t level_index, ChunkedText& to) {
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
    bool first = true;
    for (auto it = begin; it != end; ++it) {
        if (it + 1 != end && nameA(*it) == nameB(*(it + 1))) {
            continue;  // a later value of the same name replaces this one
        }
        const Member& m = *it;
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
    }
}

inline bool CanonicalJsonWriter::end_object() {
    Level& level = levels_.back();
    const size_t index = levels_.size() - 1;
    --open_objects_;
    if (level.in_order) {
        // The text is already in its stored order: closed where it is.
        appendClosing(buffer_, index, level.empty, '}');
        if (open_objects_ == 0) {
            flushStaged();
            writeToSink(buffer_, 0, buffer_.size());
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
        afterEmit();
    }
    return true;
}

inline bool CanonicalJsonWriter::end_array() {
    const Level& level = levels_.back();
    appendClosing(out(), levels_.size() - 1, level.empty, ']');
    levels_.pop_back();
    afterEmit();
    return true;
}

// The outcome of one pass: `status` 0 when the text was written whole; 400 when it is not JSON
// or nested too deep (`error` the parser's message, as a handler that parses it reports it);
// 500 when its file could not be read or the sink refused (`error` says which).
struct CanonicalPass {
    int status = 0;
    std::string error;
};

// Writes the JSON text of `input` to `sink` in the stored form with `layout`, with the nesting
// limit of parseBoundedJson. A memory refusal (the request's account) is not caught.
inline CanonicalPass writeCanonicalJson(JsonInput& input, JsonSink& sink, JsonLayout layout) {
    CanonicalPass pass;
    try {
        CanonicalJsonWriter writer(sink, layout);
        if (!parseBoundedJsonSax(input.begin(), input.end(), writer) || !writer.finish()) {
            pass.status = 400;  // parse_error throws; kept for a stop nothing reports
            pass.error = "JSON text could not be read";
        }
    } catch (const JsonInputUnreadable& e) {
        pass.status = 500;
        pass.error = e.what();
    } catch (const JsonSinkFailed& e) {
        pass.status = 500;
        pass.error = e.what();
    } catch (const nlohmann::json::exception& e) {
        pass.status = 400;
        pass.error = e.what();
    } catch (const JsonNestingTooDeep& e) {
        pass.status = 400;
        pass.error = e.what();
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
    std::string& text() { return text_; }

  private:
    std::string text_;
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
