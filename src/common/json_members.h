#pragma once

// A JSON object read in one pass of the parser's events, as a reader that works on a few of its
// members needs it: those members built as a document, every other member kept as its stored
// text (canonical_json.h) or passed over. A parsed document costs 8 to 25 times its text; kept
// text costs about its own bytes, so a record route whose body carries large free-form members
// (an "extra" object, an array of numbers) holds about the body again, not the document. The
// object written back (writeCompact) is byte for byte what the library's dump() writes of the
// parsed document with the same changes made to the members read. Header-only, so any library
// of the project can use it.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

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
    // Where a kept member's text lies in kept_text.
    struct KeptText {
        size_t at = 0;
        size_t size = 0;
    };
    nlohmann::json read;
    // The stored text (compact, members in ascending order) of each member not named, by name;
    // all of it in one text, so a member costs its text and its name, however small it is.
    std::map<std::string, KeptText> kept;
    ChunkedText kept_text;

    // The stored text of the kept member `name`, or nothing when none is kept by that name.
    std::optional<std::string> keptText(const std::string& name) const;

    // Writes the compact text of the object to `sink`: the members of `read` (as changed since)
    // and the kept ones, in ascending order of their names; a name in both is written with its
    // `read` value. Bytes that are not UTF-8 in `read`'s strings are replaced by U+FFFD, as
    // compactJson does. `read` must be an object. False when the sink refused.
    bool writeCompact(JsonSink& sink) const;
};

// The parser's events of one JSON text, sorted into a JsonMembers.
class JsonMembersReader : public JsonSaxTypes {
  public:
    JsonMembersReader(const std::set<std::string>& read_names, UnreadMembers unread)
        : read_names_(read_names), unread_(unread) {}

    bool null() {
        return scalar([](auto& to) { return to.null(); });
    }
    bool boolean(bool value) {
        return scalar([value](auto& to) { return to.boolean(value); });
    }
    bool number_integer(number_integer_t value) {
        return scalar([value](auto& to) { return to.number_integer(value); });
    }
    bool number_unsigned(number_unsigned_t value) {
        return scalar([value](auto& to) { return to.number_unsigned(value); });
    }
    bool number_float(number_float_t value, const string_t& text) {
        return scalar([value, &text](auto& to) { return to.number_float(value, text); });
    }
    bool string(string_t& value) {
        return scalar([&value](auto& to) { return to.string(value); });
    }
    bool binary(binary_t& /*value*/) { return false; }  // never in JSON text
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
    // Throws what the library's document parser throws for the same text.
    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& error) {
        throw error;
    }

    // What the text held, once it has been read whole.
    JsonMembers take() { return std::move(members_); }

  private:
    using Builder = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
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
            builder_ = std::make_unique<Builder>(built_);
        } else if (unread_ == UnreadMembers::kKept) {
            target_ = Target::kKept;
            kept_at_ = members_.kept_text.size();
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
            // A repeated name keeps its last value, as the parsed document does (the text of an
            // earlier one stays in the kept text, unused).
            members_.kept[name_] = {kept_at_, members_.kept_text.size() - kept_at_};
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
// for text that is not JSON and JsonNestingTooDeep for one nested too deep.
inline JsonMembers readJsonMembers(JsonInput& input, const std::set<std::string>& read_names,
                                   UnreadMembers unread) {
    JsonMembersReader reader(read_names, unread);
    parseBoundedJsonSax(input.begin(), input.end(), reader);
    return reader.take();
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
            const size_t at = members.kept_text.size();
            members.kept_text.append(
                value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            members.kept[name] = {at, members.kept_text.size() - at};
        }
    }
    return members;
}

inline std::optional<std::string> JsonMembers::keptText(const std::string& name) const {
    const auto found = kept.find(name);
    if (found == kept.end()) {
        return std::nullopt;
    }
    std::string text;
    text.reserve(found->second.size);
    kept_text.forEachPiece(found->second.at, found->second.size,
                           [&text](const char* data, size_t n) {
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
    // One member: its name, then its value's text written by `value`; false when refused.
    const auto member = [&](const std::string& name, const auto& value) {
        const std::string head = (first ? "" : ",") + dumped(name) + ":";
        first = false;
        return sink.write(head.data(), head.size()) && value();
    };
    const auto keptMember = [&](const std::string& name, const KeptText& text) {
        return member(name, [&] {
            return kept_text.forEachPiece(text.at, text.size, [&sink](const char* data, size_t n) {
                return sink.write(data, n);
            });
        });
    };
    if (!sink.write("{", 1)) {
        return false;
    }
    // Both in ascending order of their names: merged.
    auto next_kept = kept.begin();
    for (const auto& [name, value] : read.items()) {
        for (; next_kept != kept.end() && next_kept->first <= name; ++next_kept) {
            // A kept member of the same name gives way to the read value.
            if (next_kept->first != name && !keptMember(next_kept->first, next_kept->second)) {
                return false;
            }
        }
        const bool written = member(name, [&] {
            const std::string text = dumped(value);
            return sink.write(text.data(), text.size());
        });
        if (!written) {
            return false;
        }
    }
    for (; next_kept != kept.end(); ++next_kept) {
        if (!keptMember(next_kept->first, next_kept->second)) {
            return false;
        }
    }
    return sink.write("}", 1);
}

}  // namespace korvax::data
