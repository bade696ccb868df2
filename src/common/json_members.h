#pragma once

// A JSON object read in one pass of the parser's events, as a reader that works on a few of its
// members needs it: those members built as a document, every other member kept as its stored
// text (canonical_json.h) or passed over. A parsed document costs 8 to 25 times its text; kept
// text costs about its own bytes, so a record route whose body carries large free-form members
// (an "extra" object, an array of numbers) holds about the body again, not the document. The
// object written back (writeCompact) is byte for byte what the library's dump() writes of the
// parsed document with the same changes made to the members read. Header-only, so any library
// of the project can use it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/canonical_json.h"

namespace korvax::data {

// What becomes of the members a reader does not name.
enum class UnreadMembers {
    kKept,     // kept as their stored text, for the object to be written back whole
    kDropped,  // checked as JSON and passed over: nothing of them is held
};

// A JSON text read for the members named in `read_names`. When the text is an object, `read`
// holds those of its members (the last value of a repeated name) and `kept` the others, as
// UnreadMembers says; any other value (an array, null, a string) is built whole in `read`, so a
// reader's check of the document's type fails as it would on the parsed document.
struct JsonMembers {
    // A kept member: its text starts at `at` in kept_text, the name as written (quoted, escaped
    // as dump() escapes it), a colon and the compact value, which ends where its text says.
    // Four bytes, however small the member: an object of many tiny members costs about its text
    // and a quarter of it again, not a string and a tree node per member.
    struct KeptMember {
        uint32_t at = 0;
    };
    nlohmann::json read;
    // The members not named, in ascending order of their names, each name once (the last value
    // of a repeated name); their stored text (compact, members in ascending order) in kept_text.
    // A deque grows without moving what it holds, so the index is never held twice.
    std::deque<KeptMember> kept;
    ChunkedText kept_text;

    // Whether a member of that name is kept.
    bool isKept(const std::string& name) const;
    // The stored text of the kept member `name`'s value, or nothing when none is kept by that
    // name.
    std::optional<std::string> keptText(const std::string& name) const;

    // Writes the compact text of the object to `sink`: the members of `read` (as changed since)
    // and the kept ones, in ascending order of their names; a name in both is written with its
    // `read` value. Bytes that are not UTF-8 in `read`'s strings are replaced by U+FFFD, as
    // compactJson does. `read` must be an object. False when the sink refused.
    bool writeCompact(JsonSink& sink) const;

    // Appends the written name of a member about to be kept (its value's text follows); returns
    // where the member's text starts.
    size_t beginKept(const std::string& name);
    // The member begun at `at` is complete. Throws std::length_error once the kept text passes
    // kMaxKeptTextBytes.
    void endKept(size_t at);
    // Orders the kept members by name, the last of a repeated name kept.
    void sortKept();

  private:
    // The kept text is indexed by 32-bit offsets: far more than any body a route reads.
    static constexpr size_t kMaxKeptTextBytes = UINT32_MAX;

    // The name of `member`, unescaped; in `scratch` when it is not one run of bytes in one
    // piece of the text. `value_at`, when given, is set to where its value's text starts.
    std::string_view keptName(const KeptMember& member, std::string& scratch,
                              size_t* value_at = nullptr) const;
    // Where the text of `member` ends.
    size_t keptEnd(const KeptMember& member) const;
    // The kept member of that name, or kept.end().
    std::deque<KeptMember>::const_iterator findKept(const std::string& name) const;
};

// Builds a value from the parser's events as the library's document builder does (a repeated
// name keeps its last value), but a long string is taken from the parser, not copied: the
// parser reads a string into a text of its own and hands that text to the event, so taking it
// holds a long string once, not twice. Given `string_room` (JsonInput::stringRoom), the parser's
// text is given that room before each value is read (see giveRoom), so a long string never
// grows by copying itself either.
class JsonValueBuilder : public JsonSaxTypes {
  public:
    JsonValueBuilder(nlohmann::json& root, size_t string_room)
        : root_(root), string_room_(string_room) {}

    // `text` is the parser's own text of a name, which it reads the next string into: with
    // `room` set aside in it now (when it has less), a long value read next is never copied
    // into a larger text as it grows (twice its length at once). Short strings are copied out
    // of it, so it keeps that room for the next.
    static void giveRoom(string_t& text, size_t room) {
        if (room > 0 && text.capacity() < room) {
            text.reserve(room);
        }
    }

    bool null() { return place(nlohmann::json()); }
    bool boolean(bool value) { return place(nlohmann::json(value)); }
    bool number_integer(number_integer_t value) { return place(nlohmann::json(value)); }
    bool number_unsigned(number_unsigned_t value) { return place(nlohmann::json(value)); }
    bool number_float(number_float_t value, const string_t& /*text*/) {
        return place(nlohmann::json(value));
    }
    bool string(string_t& value) {
        if (value.size() <= kCopiedStringBytes) {
            return place(nlohmann::json(value));
        }
        nlohmann::json taken(std::move(value));
        // A string shorter than the room it was read into does not keep that room.
        std::string& text = taken.get_ref<std::string&>();
        if (text.capacity() / 2 > text.size()) {
            text.shrink_to_fit();
        }
        return place(std::move(taken));
    }
    bool binary(binary_t& /*value*/) { return false; }  // never in JSON text
    bool start_object(std::size_t /*size*/) {
        open_.push_back(place(nlohmann::json::object()) ? last_ : nullptr);
        return true;
    }
    bool key(string_t& name) {
        member_ = &(*open_.back())[name];
        giveRoom(name, string_room_);
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t /*size*/) {
        open_.push_back(place(nlohmann::json::array()) ? last_ : nullptr);
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }

  private:
    // Strings up to this long are copied out of the parser's text (which keeps its room).
    static constexpr size_t kCopiedStringBytes = 4096;

    // Puts `value` where the events say: the root, the end of the open array, or the member
    // whose name came last; last_ is where it went.
    bool place(nlohmann::json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            last_ = &root_;
        } else if (open_.back()->is_array()) {
            auto& array = open_.back()->get_ref<nlohmann::json::array_t&>();
            array.push_back(std::move(value));
            last_ = &array.back();
        } else {
            *member_ = std::move(value);
            last_ = member_;
        }
        return true;
    }

    nlohmann::json& root_;
    const size_t string_room_;
    std::vector<nlohmann::json*> open_;  // the arrays and objects being filled, innermost last
    nlohmann::json* member_ = nullptr;   // the member whose name came last
    nlohmann::json* last_ = nullptr;     // the value placed last
};

// The scalar events of a reader that sorts the parser's events (`Reader::scalar(event)`, event a
// function of the handler an event goes on to), and its parse errors: thrown as the library's
// document parser throws them for the same text.
template <typename Reader>
class JsonScalarEvents : public JsonSaxTypes {
  public:
    bool null() {
        return self().scalar([](auto& to) { return to.null(); });
    }
    bool boolean(bool value) {
        return self().scalar([value](auto& to) { return to.boolean(value); });
    }
    bool number_integer(number_integer_t value) {
        return self().scalar([value](auto& to) { return to.number_integer(value); });
    }
    bool number_unsigned(number_unsigned_t value) {
        return self().scalar([value](auto& to) { return to.number_unsigned(value); });
    }
    bool number_float(number_float_t value, const string_t& text) {
        return self().scalar([value, &text](auto& to) { return to.number_float(value, text); });
    }
    bool string(string_t& value) {
        return self().scalar([&value](auto& to) { return to.string(value); });
    }
    bool binary(binary_t& /*value*/) { return false; }  // never in JSON text
    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& error) {
        throw error;
    }

  private:
    Reader& self() { return static_cast<Reader&>(*this); }
};

// The parser's events of one JSON text, sorted into a JsonMembers.
class JsonMembersReader : public JsonScalarEvents<JsonMembersReader> {
  public:
    // `string_room`: when not 0, the most bytes a string of the text can have (JsonInput's
    // stringRoom), set aside for the value of each member read (see key).
    JsonMembersReader(const std::set<std::string>& read_names, UnreadMembers unread,
                      size_t string_room = 0)
        : read_names_(read_names), unread_(unread), string_room_(string_room) {}

    bool start_object(std::size_t size) {
        if (depth_ == 0) {
            is_object_ = true;
            members_.read = nlohmann::json::object();
            ++depth_;
            return true;
        }
        return open([size](auto& to) { return to.start_object(size); });
    }
    bool start_array(std::size_t size) {
        return open([size](auto& to) { return to.start_array(size); });
    }
    bool key(string_t& name) {
        if (depth_ == 1 && is_object_) {
            name_ = name;
            if (read_names_.count(name_) > 0) {
                JsonValueBuilder::giveRoom(name, string_room_);
            }
            return true;
        }
        return forward([&name](auto& to) { return to.key(name); });
    }
    bool end_object() {
        if (depth_ == 1 && is_object_) {
            --depth_;
            return true;
        }
        return close([](auto& to) { return to.end_object(); });
    }
    bool end_array() {
        return close([](auto& to) { return to.end_array(); });
    }
    // A string read beside the parser (parseJsonInput): decoded whole where it is read or kept,
    // never where it is passed over.
    bool longString(const JsonLongString& text) {
        const bool dropped =
            depth_ == memberDepth()
                ? is_object_ && read_names_.count(name_) == 0 && unread_ == UnreadMembers::kDropped
                : target_ == Target::kDropped;
        string_t value = dropped ? string_t() : text.decoded();
        return string(value);
    }
    // What the text held, once it has been read whole.
    JsonMembers take() {
        members_.sortKept();
        return std::move(members_);
    }

  private:
    friend class JsonScalarEvents<JsonMembersReader>;
    using Builder = JsonValueBuilder;
    // Where the value being read goes.
    enum class Target {
        kBuilt,    // a member read, or a text that is no object
        kKept,     // written by writer_ to the end of the kept text
        kDropped,  // passed over
    };

    // Containers open around a value of the object's members (or of the whole text).
    int memberDepth() const { return is_object_ ? 1 : 0; }
    // A value begins at the depth of the object's members (or is the whole text).
    void begin() {
        if (!is_object_ || read_names_.count(name_) > 0) {
            target_ = Target::kBuilt;
            built_ = nlohmann::json();
            builder_ = std::make_unique<Builder>(built_, string_room_);
        } else if (unread_ == UnreadMembers::kKept) {
            target_ = Target::kKept;
            kept_at_ = members_.beginKept(name_);
        } else {
            target_ = Target::kDropped;
        }
    }
    // The value is complete: into its place.
    void end() {
        if (target_ == Target::kBuilt) {
            builder_.reset();
            if (is_object_) {
                members_.read[name_] = std::move(built_);
            } else {
                members_.read = std::move(built_);
            }
        } else if (target_ == Target::kKept) {
            writer_.finish();
            members_.endKept(kept_at_);
        }
    }
    template <typename Event>
    bool forward(Event event) {
        if (target_ == Target::kBuilt) {
            event(*builder_);
        } else if (target_ == Target::kKept) {
            event(writer_);
        }
        return true;
    }
    template <typename Event>
    bool scalar(Event event) {
        if (depth_ == memberDepth()) {
            begin();
            forward(event);
            end();
            return true;
        }
        return forward(event);
    }
    template <typename Event>
    bool open(Event event) {
        if (depth_ == memberDepth()) {
            begin();
        }
        ++depth_;
        return forward(event);
    }
    template <typename Event>
    bool close(Event event) {
        --depth_;
        forward(event);
        if (depth_ == memberDepth()) {
            end();
        }
        return true;
    }

    const std::set<std::string>& read_names_;
    const UnreadMembers unread_;
    const size_t string_room_;
    int depth_ = 0;           // containers open, the outermost object's included
    bool is_object_ = false;  // the text is an object
    std::string name_;        // of the member whose value comes next
    Target target_ = Target::kDropped;
    nlohmann::json built_;              // the value being built
    std::unique_ptr<Builder> builder_;  // building it
    size_t kept_at_ = 0;                // where the kept value's text starts in the kept text
    JsonMembers members_;
    // Writes each kept value in turn: back in its first state once a value has ended.
    ChunkedTextSink kept_sink_{members_.kept_text};
    CanonicalJsonWriter writer_{kept_sink_, JsonLayout{}};
};

// The members of the JSON text of `input` (canonical_json.h) named in `read_names`, the others
// as `unread` says, with the nesting limit of parseBoundedJson. Throws the library's parse error
// for text that is not JSON and JsonNestingTooDeep for one nested too deep. An input that reads
// long strings aside holds those the reader keeps once and those it passes over not at all (its
// parse errors name places off by their sizes: see parseBoundedJsonSaxAside).
inline JsonMembers readJsonMembers(JsonInput& input, const std::set<std::string>& read_names,
                                   UnreadMembers unread) {
    JsonMembersReader reader(read_names, unread, input.stringRoom());
    parseJsonInput(input, reader);
    return reader.take();
}

// The parser's events of one JSON text that is an array: each element read as JsonMembersReader
// reads a whole text and handed to `take` (a function of JsonMembers&&) as soon as it ends, so
// that no more than one element is held at a time. Stops at the first event when the text is no
// array (isArray() then says so).
class JsonElementsReader : public JsonScalarEvents<JsonElementsReader> {
  public:
    using Take = std::function<void(JsonMembers&&)>;
    JsonElementsReader(const std::set<std::string>& read_names, UnreadMembers unread, Take take)
        : read_names_(read_names), unread_(unread), take_(std::move(take)) {}

    bool start_object(std::size_t size) {
        return open([size](auto& to) { return to.start_object(size); });
    }
    bool start_array(std::size_t size) {
        if (depth_ == 0) {
            is_array_ = true;
            ++depth_;
            return true;
        }
        return open([size](auto& to) { return to.start_array(size); });
    }
    bool key(string_t& name) { return element_->key(name); }
    bool end_object() {
        return close([](auto& to) { return to.end_object(); });
    }
    bool end_array() {
        if (depth_ == 1) {
            --depth_;
            return true;
        }
        return close([](auto& to) { return to.end_array(); });
    }
    bool isArray() const { return is_array_; }

  private:
    friend class JsonScalarEvents<JsonElementsReader>;
    // An element begins: a reader of its own.
    void begin() { element_ = std::make_unique<JsonMembersReader>(read_names_, unread_); }
    // The element is complete: handed on, and its reader let go.
    void end() {
        take_(element_->take());
        element_.reset();
    }
    template <typename Event>
    bool scalar(Event event) {
        if (depth_ == 0) {
            return false;  // no array
        }
        if (depth_ == 1) {
            begin();
            event(*element_);
            end();
            return true;
        }
        return event(*element_);
    }
    template <typename Event>
    bool open(Event event) {
        if (depth_ == 0) {
            return false;  // no array
        }
        if (depth_ == 1) {
            begin();
        }
        ++depth_;
        return event(*element_);
    }
    template <typename Event>
    bool close(Event event) {
        --depth_;
        event(*element_);
        if (depth_ == 1) {
            end();
        }
        return true;
    }

    const std::set<std::string>& read_names_;
    const UnreadMembers unread_;
    Take take_;
    int depth_ = 0;  // containers open, the array's included
    bool is_array_ = false;
    std::unique_ptr<JsonMembersReader> element_;  // reading the element under way
};

// Reads the JSON text of `input` when it is an array, each element as readJsonMembers reads a
// text, handing each to `take` as it ends; false (nothing handed on) when the text is no array.
// Check the text first (checkBoundedJson) when elements must not be taken from a text that
// turns out not to be JSON: the reading stops at the first fault, with the library's parse
// error, JsonNestingTooDeep, or what `take` throws.
inline bool readJsonElements(JsonInput& input, const std::set<std::string>& read_names,
                             UnreadMembers unread, JsonElementsReader::Take take) {
    JsonElementsReader reader(read_names, unread, std::move(take));
    parseBoundedJsonSax(input.begin(), input.end(), reader);
    return reader.isArray();
}

// The same sorted from a document already parsed: the kept members' text is their compact dump
// (bytes that are not UTF-8 replaced, as writeCompact does for the members read).
inline JsonMembers jsonMembersOf(nlohmann::json document, const std::set<std::string>& read_names,
                                 UnreadMembers unread) {
    JsonMembers members;
    if (!document.is_object()) {
        members.read = std::move(document);
        return members;
    }
    members.read = nlohmann::json::object();
    for (auto& [name, value] : document.items()) {
        if (read_names.count(name) > 0) {
            members.read[name] = std::move(value);
        } else if (unread == UnreadMembers::kKept) {
            const size_t at = members.beginKept(name);
            members.kept_text.append(
                value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            members.endKept(at);
        }
    }
    members.sortKept();  // in order already, unless a name's bytes were replaced
    return members;
}

inline size_t JsonMembers::beginKept(const std::string& name) {
    const size_t at = kept_text.size();
    // Written as dump() writes it: a name of printable ASCII without quote or backslash as it is.
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
        kept_text.append('"');
        kept_text.append(name);
        kept_text.append('"');
    } else {
        kept_text.append(
            nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    kept_text.append(':');
    return at;
}

inline void JsonMembers::endKept(size_t at) {
    if (kept_text.size() > kMaxKeptTextBytes) {
        throw std::length_error("JSON text too large to keep");
    }
    kept.push_back({static_cast<uint32_t>(at)});
}

inline void JsonMembers::sortKept() {
    std::string scratch_a;
    std::string scratch_b;
    const auto before = [&](const KeptMember& a, const KeptMember& b) {
        const int order = keptName(a, scratch_a).compare(keptName(b, scratch_b));
        return order < 0 || (order == 0 && a.at < b.at);
    };
    if (std::is_sorted(kept.begin(), kept.end(), before)) {
        // Members sent in ascending order (the usual case) are sorted already; a repeated name
        // still leaves more than one.
    } else {
        std::sort(kept.begin(), kept.end(), before);
    }
    // Of a repeated name the last value read stays, as in the parsed document (the text of an
    // earlier one stays in the kept text, unused).
    size_t out = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i + 1 < kept.size() &&
            keptName(kept[i], scratch_a) == keptName(kept[i + 1], scratch_b)) {
            continue;
        }
        kept[out++] = kept[i];
    }
    kept.resize(out);
}

inline std::string_view JsonMembers::keptName(const KeptMember& member, std::string& scratch,
                                              size_t* value_at) const {
    // The written name runs from the opening quote to the first quote no backslash escapes.
    scratch.clear();
    bool escaped = false;  // the name holds an escape
    bool after_backslash = false;
    bool one_piece = true;
    size_t name_size = 0;  // bytes as written, without quotes
    std::string_view direct;
    const size_t from = member.at + 1;
    kept_text.forEachPiece(from, kept_text.size() - from, [&](const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (after_backslash) {
                after_backslash = false;
            } else if (data[i] == '\\') {
                escaped = after_backslash = true;
            } else if (data[i] == '"') {
                name_size += i;
                if (one_piece) {
                    direct = std::string_view(data, i);
                } else {
                    scratch.append(data, i);
                }
                return false;
            }
        }
        name_size += n;
        one_piece = false;
        scratch.append(data, n);
        return true;
    });
    if (value_at != nullptr) {
        *value_at = member.at + name_size + 3;  // after the quotes and the colon
    }
    if (!escaped) {
        return one_piece ? direct : std::string_view(scratch);
    }
    if (one_piece) {
        scratch.assign(direct);
    }
    // Only the escapes dump() writes for valid UTF-8: a backslash and a letter, or \u of a
    // control character.
    size_t to = 0;
    for (size_t from = 0; from < scratch.size(); ++from) {
        char c = scratch[from];
        if (c == '\\' && from + 1 < scratch.size()) {
            c = scratch[++from];
            switch (c) {
                case 'b':
                    c = '\b';
                    break;
                case 'f':
                    c = '\f';
                    break;
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'u':
                    c = static_cast<char>(std::stoi(scratch.substr(from + 1, 4), nullptr, 16));
                    from += 4;
                    break;
                default:
                    break;  // '"', '\\'
            }
        }
        scratch[to++] = c;
    }
    scratch.resize(to);
    return scratch;
}

inline size_t JsonMembers::keptEnd(const KeptMember& member) const {
    std::string scratch;
    size_t at = 0;
    keptName(member, scratch, &at);
    // The value is compact JSON: a string ends at its closing quote, an array or object at its
    // closing bracket, any other value where the next member's name (a quote) or the text
    // begins.
    const char opening = *kept_text.contiguous(at, 1);
    const bool scalar = opening != '"' && opening != '[' && opening != '{';
    int depth = 0;  // of containers and strings open
    bool in_string = false;
    bool after_backslash = false;
    kept_text.forEachPiece(at, kept_text.size() - at, [&](const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const char c = data[i];
            if (scalar) {
                if (c == '"') {
                    at += i;
                    return false;
                }
                continue;
            }
            if (in_string) {
                if (after_backslash) {
                    after_backslash = false;
                } else if (c == '\\') {
                    after_backslash = true;
                } else if (c == '"') {
                    in_string = false;
                    --depth;
                }
            } else if (c == '"') {
                in_string = true;
                ++depth;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                --depth;
            }
            if (depth == 0) {
                at += i + 1;
                return false;
            }
        }
        at += n;
        return true;
    });
    return at;
}

inline std::deque<JsonMembers::KeptMember>::const_iterator JsonMembers::findKept(
    const std::string& name) const {
    std::string scratch;
    const auto found = std::lower_bound(
        kept.begin(), kept.end(), name, [&](const KeptMember& member, const std::string& wanted) {
            return keptName(member, scratch) < std::string_view(wanted);
        });
    if (found == kept.end() || keptName(*found, scratch) != name) {
        return kept.end();
    }
    return found;
}

inline bool JsonMembers::isKept(const std::string& name) const {
    return findKept(name) != kept.end();
}

inline std::optional<std::string> JsonMembers::keptText(const std::string& name) const {
    const auto found = findKept(name);
    if (found == kept.end()) {
        return std::nullopt;
    }
    std::string scratch;
    size_t value_at = 0;
    keptName(*found, scratch, &value_at);
    const size_t end = keptEnd(*found);
    std::string text;
    text.reserve(end - value_at);
    kept_text.forEachPiece(value_at, end - value_at, [&text](const char* data, size_t n) {
        text.append(data, n);
        return true;
    });
    return text;
}

inline bool JsonMembers::writeCompact(JsonSink& sink) const {
    const auto dumped = [](const nlohmann::json& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    bool first = true;
    // The separator before a member; false when refused.
    const auto separate = [&] {
        const bool written = first || sink.write(",", 1);
        first = false;
        return written;
    };
    const auto keptMember = [&](const KeptMember& member) {
        return separate() && kept_text.forEachPiece(member.at, keptEnd(member) - member.at,
                                                    [&sink](const char* data, size_t n) {
                                                        return sink.write(data, n);
                                                    });
    };
    if (!sink.write("{", 1)) {
        return false;
    }
    // Both in ascending order of their names: merged.
    std::string scratch;
    auto next_kept = kept.begin();
    for (const auto& [name, value] : read.items()) {
        for (; next_kept != kept.end(); ++next_kept) {
            const std::string_view kept_name = keptName(*next_kept, scratch);
            if (kept_name > std::string_view(name)) {
                break;
            }
            // A kept member of the same name gives way to the read value.
            if (kept_name != name && !keptMember(*next_kept)) {
                return false;
            }
        }
        const std::string text = dumped(name) + ":" + dumped(value);
        if (!separate() || !sink.write(text.data(), text.size())) {
            return false;
        }
    }
    for (; next_kept != kept.end(); ++next_kept) {
        if (!keptMember(*next_kept)) {
            return false;
        }
    }
    return sink.write("}", 1);
}

}  // namespace korvax::data
