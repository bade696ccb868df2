#pragma once

// A list of texts that nothing reads one by one on a hot path (a data source's labels): kept
// packed, each text after its length, in the pieces of one ChunkedText, shared and never changed
// by every copy of the value that holds it. A list of many short texts as a
// std::vector<std::string> costs about twice its JSON text per copy, and as a parsed document
// four times; packed it costs about its text once, however many records hold it. Read from a
// JSON text in one pass of the parser's events (readTextListMember), nothing of the text's other
// members built. Header-only, so any library of the project can use it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/canonical_json.h"

namespace korvax::data {

class TextList {
  public:
    TextList() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): a list of texts is what it holds
    TextList(const std::vector<std::string>& texts) {
        Builder builder;
        for (const std::string& text : texts) {
            builder.add(text);
        }
        *this = builder.finish();
    }

    // Appends texts in order; finish() hands the list over.
    class Builder {
      public:
        void add(std::string_view text) {
            addLength(text.size());
            packed_->append(text.data(), text.size());
            ++count_;
        }
        // Appends a text of `size` bytes that `fill(append)` hands over in order, in pieces, to
        // `append(data, n)`: a long one is never held whole beside the list.
        template <typename Fill>
        void addInPieces(size_t size, Fill fill) {
            addLength(size);
            fill([this](const char* data, size_t n) { packed_->append(data, n); });
            ++count_;
        }
        TextList finish() {
            TextList list;
            if (count_ > 0) {
                list.count_ = count_;
                list.packed_ = std::move(packed_);
            }
            packed_ = std::make_shared<ChunkedText>();
            count_ = 0;
            return list;
        }

      private:
        void addLength(size_t length) {
            // In 7-bit groups, lowest first, the high bit set on all but the last.
            char prefix[10];
            size_t n = 0;
            do {
                const auto low = static_cast<unsigned char>(length & 0x7F);
                length >>= 7;
                prefix[n++] = static_cast<char>(length != 0 ? (low | 0x80) : low);
            } while (length != 0);
            packed_->append(prefix, n);
        }

        std::shared_ptr<ChunkedText> packed_ = std::make_shared<ChunkedText>();
        size_t count_ = 0;
    };

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // Calls `take(std::string_view)` for each text in order; stops at false. A text that lies
    // across two pieces is handed over from `scratch`.
    template <typename Take>
    bool forEach(Take take) const {
        std::string scratch;
        size_t at = 0;
        for (size_t i = 0; i < count_; ++i) {
            size_t length = 0;
            for (int shift = 0;; shift += 7) {
                const auto byte = static_cast<unsigned char>(*packed_->contiguous(at++, 1));
                length |= static_cast<size_t>(byte & 0x7F) << shift;
                if ((byte & 0x80) == 0) {
                    break;
                }
            }
            std::string_view text;
            if (const char* direct = packed_->contiguous(at, length); direct != nullptr) {
                text = std::string_view(direct, length);
            } else {
                scratch.clear();
                packed_->forEachPiece(at, length, [&scratch](const char* data, size_t n) {
                    scratch.append(data, n);
                    return true;
                });
                text = scratch;
            }
            at += length;
            if (!take(text)) {
                return false;
            }
        }
        return true;
    }

    std::vector<std::string> toVector() const {
        std::vector<std::string> texts;
        texts.reserve(count_);
        forEach([&texts](std::string_view text) {
            texts.emplace_back(text);
            return true;
        });
        return texts;
    }

    // The list as a JSON array value (the library's document).
    nlohmann::json toJson() const { return toVector(); }

    // The texts of a JSON array of strings. Anything else raises the library's type_error (302)
    // with the words reading it as a std::vector<std::string> gives.
    static TextList fromJson(const nlohmann::json& value);

    friend bool operator==(const TextList& a, const TextList& b) {
        if (a.count_ != b.count_) {
            return false;
        }
        return a.toVector() == b.toVector();
    }
    friend bool operator!=(const TextList& a, const TextList& b) { return !(a == b); }
    friend bool operator==(const TextList& a, const std::vector<std::string>& b) {
        if (a.count_ != b.size()) {
            return false;
        }
        size_t i = 0;
        return a.forEach([&](std::string_view text) { return text == b[i++]; });
    }

  private:
    std::shared_ptr<const ChunkedText> packed_;  // shared by every copy; never changed
    size_t count_ = 0;
};

// What a JSON text's member of a list of texts held, read apart from the text's other members.
struct TextListMember {
    bool present = false;  // the text is an object that has the member
    TextList texts;
    // A value that, read as a std::vector<std::string>, raises the library's error for the
    // member as it was (not an array, or an element that is no string); empty when it reads.
    std::optional<nlohmann::json> fault;

    // The texts, or the library's type_error (302) for a member of the wrong kind.
    TextList read() const {
        if (fault) {
            fault->get<std::vector<std::string>>();
        }
        return texts;
    }

    // The member whose value is `value` (of a document already parsed).
    static TextListMember of(const nlohmann::json& value) {
        TextListMember member;
        member.present = true;
        if (!value.is_array()) {
            member.fault = nlohmann::json(value.type());
            return member;
        }
        TextList::Builder builder;
        for (const nlohmann::json& element : value) {
            if (!element.is_string()) {
                member.fault = nlohmann::json::array({nlohmann::json(element.type())});
                return member;
            }
            builder.add(element.get_ref<const std::string&>());
        }
        member.texts = builder.finish();
        return member;
    }
};

inline TextList TextList::fromJson(const nlohmann::json& value) {
    return TextListMember::of(value).read();
}

// The parser's events of a JSON text, sorted into the TextListMember of the outermost object's
// member `name` (the last of a repeated name, as in the parsed document). Holds the packed texts
// only: nothing of the other members, nor of a member of the wrong kind beyond its kind.
class TextListMemberReader : public JsonScalarKinds<TextListMemberReader> {
  public:
    explicit TextListMemberReader(std::string name) : name_(std::move(name)) {}

    bool string(string_t& value) {
        if (depth_ == 2 && in_member_ && in_array_ && !member_.fault) {
            builder_.add(value);
            return true;
        }
        return scalar(nlohmann::json::value_t::string);
    }
    // A string read beside the parser (parseJsonInput): a label is packed piece by piece, any
    // other string passed over unread.
    bool longString(const JsonLongString& text) {
        if (depth_ == 2 && in_member_ && in_array_ && !member_.fault) {
            builder_.addInPieces(text.size(), [&text](auto append) { text.forEachPiece(append); });
            return true;
        }
        return scalar(nlohmann::json::value_t::string);
    }
    bool start_object(std::size_t /*size*/) { return open(nlohmann::json::value_t::object); }
    bool start_array(std::size_t /*size*/) { return open(nlohmann::json::value_t::array); }
    bool key(string_t& name) {
        if (depth_ == 1 && is_object_) {
            in_member_ = name == name_;
            if (in_member_) {
                member_ = TextListMember{};
                member_.present = true;
                builder_.finish();  // a repeated name starts again
                in_array_ = false;
            }
        }
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& error) {
        throw error;
    }

    TextListMember take() {
        if (member_.present && !member_.fault) {
            member_.texts = builder_.finish();
        }
        return std::move(member_);
    }

  private:
    // A value of kind `kind` begins at the current depth: the member itself, or one of its
    // elements, may be of the wrong kind.
    void note(nlohmann::json::value_t kind) {
        if (!in_member_ || member_.fault) {
            return;
        }
        if (depth_ == 1 && kind != nlohmann::json::value_t::array) {
            member_.fault = nlohmann::json(kind);
            builder_.finish();
        } else if (depth_ == 2 && in_array_ && kind != nlohmann::json::value_t::string) {
            member_.fault = nlohmann::json::array({nlohmann::json(kind)});
            builder_.finish();
        }
    }
    friend class JsonScalarKinds<TextListMemberReader>;
    bool scalar(nlohmann::json::value_t kind) {
        note(kind);
        return true;
    }
    bool open(nlohmann::json::value_t kind) {
        if (depth_ == 0) {
            is_object_ = kind == nlohmann::json::value_t::object;
        } else {
            note(kind);
            if (depth_ == 1 && in_member_ && kind == nlohmann::json::value_t::array) {
                in_array_ = true;
            }
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (depth_ == 1 && in_member_) {
            in_array_ = false;
        }
        return true;
    }

    const std::string name_;
    int depth_ = 0;           // containers open, the outermost one's included
    bool is_object_ = false;  // the text is an object
    bool in_member_ = false;  // the outermost object's current member is `name_`
    bool in_array_ = false;   // inside that member's array, at its elements' depth
    TextListMember member_;
    TextList::Builder builder_;
};

// The member `name` of the JSON text of `input` as a list of texts, with the nesting limit of
// parseBoundedJson. Throws the library's parse error for text that is not JSON and
// JsonNestingTooDeep for one nested too deep. An input that reads long strings aside holds no
// long string but the labels' packed texts (its parse errors name places off by their sizes:
// see parseBoundedJsonSaxAside).
inline TextListMember readTextListMember(JsonInput& input, const std::string& name) {
    TextListMemberReader reader(name);
    parseJsonInput(input, reader);
    return reader.take();
}

}  // namespace korvax::data
