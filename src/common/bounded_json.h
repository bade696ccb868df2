#pragma once

// JSON parsing with a nesting limit, for every document that comes from outside the process
// (request bodies, peers' replies). Without the limit a small text of deeply nested arrays costs
// memory and time out of all proportion to its size, and every later dump (indented files above
// all) multiplies that again. Header-only, so any library of the project can use it.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <istream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_numbers.h"

namespace korvax::data {

// Deepest nesting of arrays and objects a parsed document may have ("[]" is 1, "[[]]" is 2).
inline constexpr int kMaxJsonNestingDepth = 128;
inline constexpr const char* kJsonNestingTooDeep = "JSON nesting too deep";

// Largest JSON request body of a document route, refused with kJsonBodyTooLarge (413) before
// anything parses it. A parsed document costs up to about 25 times its text (arrays of small
// numbers), charged to the request's memory account as it is built. Raw file uploads (storage,
// workspace files, model uploads) are files, not documents, and are not held to it.
inline constexpr std::size_t kMaxJsonBodyBytes = 4 * 1024 * 1024;
inline constexpr const char* kJsonBodyTooLarge = "JSON body too large (limit 4 MiB)";

// Thrown by parseBoundedJson for a document nested deeper than kMaxJsonNestingDepth; its
// message is kJsonNestingTooDeep, so a handler that answers 400 with what() says exactly that.
class JsonNestingTooDeep : public std::runtime_error {
  public:
    JsonNestingTooDeep() : std::runtime_error(kJsonNestingTooDeep) {}
};

// Thrown by the bounded parsers for a number no double can hold (1e400, -1e400): what() names
// where in the document it stands ("pool_config.max_connections", "items[2].size") and says it is
// out of range, where the library's own text names neither. It is the library's out_of_range
// error (406) all the same, so a reader that catches the library's errors catches it as before.
class JsonNumberOverflow : public nlohmann::json::out_of_range {
  public:
    JsonNumberOverflow(const nlohmann::json::out_of_range& library, std::string message)
        : nlohmann::json::out_of_range(library), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// The parse callback that stops a parse at the first container beyond kMaxJsonNestingDepth.
// Not for whole documents: the library's callback parser walks an object's members again each
// time one of its object members ends, so a parse with any callback takes time that grows with
// the square of the members. parseBoundedJson counts depth in its own handler instead.
inline nlohmann::json::parser_callback_t jsonNestingLimit() {
    return [](int depth, nlohmann::json::parse_event_t event, nlohmann::json& /*parsed*/) {
        // `depth` counts the containers around the one starting: 0 for the outermost.
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxJsonNestingDepth) {
            throw JsonNestingTooDeep();
        }
        return true;
    };
}

// A SAX handler run with the nesting limit: every event goes on to `Sax`, and a container that
// would open beyond kMaxJsonNestingDepth throws JsonNestingTooDeep first. It keeps where the
// value being read stands (the member names and element places around it, each name cut after
// kRefusedValueShownBytes), so that a number too large for a double is refused naming its place
// (JsonNumberOverflow). That record is kept on every event of every parse and read only on that
// error, so keeping it allocates nothing and copies no more than a cut name per member: the
// place's text is made only when the error is reported.
template <typename Sax>
class BoundedSax {
  public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    explicit BoundedSax(Sax& sax) : sax_(sax) { levels_[0].elements = 0; }
    bool null() { return value() && sax_.null(); }
    bool boolean(bool value) { return this->value() && sax_.boolean(value); }
    bool number_integer(number_integer_t value) {
        return this->value() && sax_.number_integer(value);
    }
    bool number_unsigned(number_unsigned_t value) {
        return this->value() && sax_.number_unsigned(value);
    }
    bool number_float(number_float_t value, const string_t& text) {
        return this->value() && sax_.number_float(value, text);
    }
    bool string(string_t& value) { return this->value() && sax_.string(value); }
    bool binary(binary_t& value) { return this->value() && sax_.binary(value); }
    bool start_object(std::size_t size) { return enter(false) && sax_.start_object(size); }
    bool key(string_t& value) {
        // Before the handler sees it: it may take the name away.
        levels_[depth_].name.keep(value);
        return sax_.key(value);
    }
    bool end_object() { return leave() && sax_.end_object(); }
    bool start_array(std::size_t size) { return enter(true) && sax_.start_array(size); }
    bool end_array() { return leave() && sax_.end_array(); }
    // Passes the library's own exception type on, so a handler can throw exactly it; a number
    // too large for a double is thrown here as JsonNumberOverflow.
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        if constexpr (std::is_same_v<Exception, nlohmann::json::out_of_range>) {
            std::string shown = token.substr(0, kRefusedValueShownBytes);
            if (token.size() > kRefusedValueShownBytes) {
                shown += "...";
            }
            const std::string place = placeText();
            throw JsonNumberOverflow(error, place.empty()
                                                ? "Number out of range: " + shown
                                                : place + " is a number out of range: " + shown);
        }
        return sax_.parse_error(position, token, error);
    }

  private:
    // The name of the member being read, cut as a message shows it: a copy of at most
    // kRefusedValueShownBytes into a buffer of its own, so that keeping it never allocates.
    struct CutName {
        std::size_t bytes;  // of `text` kept
        bool cut;           // the name was longer
        char text[kRefusedValueShownBytes];

        void keep(const string_t& name) {
            bytes = name.size();
            cut = bytes > kRefusedValueShownBytes;
            if (cut) {
                // Cut where a character begins, so that the message stays UTF-8.
                bytes = kRefusedValueShownBytes;
                while (bytes > 0 && (static_cast<unsigned char>(name[bytes]) & 0xC0) == 0x80) {
                    --bytes;
                }
            }
            std::memcpy(text, name.data(), bytes);
        }
    };
    // The whole text (levels_[0]) or an array or object open around the value being read. Left
    // uninitialised until a parse opens it (a record of every level cleared on every parse
    // would cost more than the parse of a small text).
    struct Level {
        // Values begun in it so far. Counted in objects too, where nothing reads it, so that
        // a value takes no branch.
        std::size_t elements;
        bool array;
        CutName name;  // of an object: its member being read
    };

    // A value begins: in an array, it is the next element.
    bool value() {
        ++levels_[depth_].elements;
        return true;
    }
    bool enter(bool array) {
        if (depth_ >= static_cast<std::size_t>(kMaxJsonNestingDepth)) {
            throw JsonNestingTooDeep();
        }
        value();
        Level& level = levels_[++depth_];
        level.elements = 0;
        level.array = array;
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }
    // A member name as a place shows it: control characters as JSON escapes them ("\u0000"),
    // and so a backslash as "\\", so that no byte of a name can cut or garble the message
    // (a NUL would end it wherever it is read as a C string, what() included).
    static void appendShownName(std::string& place, const char* name, std::size_t bytes) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (std::size_t i = 0; i < bytes; ++i) {
            const auto c = static_cast<unsigned char>(name[i]);
            if (c == '\\') {
                place += "\\\\";
            } else if (c < 0x20 || c == 0x7f) {
                place += "\\u00";
                place += kHex[c >> 4];
                place += kHex[c & 0xf];
            } else {
                place += static_cast<char>(c);
            }
        }
    }
    // Where the value about to be read stands: "a.b[2].c", empty for the whole text. Its own
    // element, in the innermost array, is not counted yet.
    std::string placeText() const {
        std::string place;
        for (std::size_t i = 1; i <= depth_; ++i) {
            const Level& level = levels_[i];
            if (level.array) {
                const bool innermost = i == depth_;
                place +=
                    "[" + std::to_string(innermost ? level.elements : level.elements - 1) + "]";
            } else {
                if (!place.empty()) {
                    place += '.';
                }
                appendShownName(place, level.name.text, level.name.bytes);
                if (level.name.cut) {
                    place += "...";
                }
            }
        }
        return place;
    }

    Sax& sax_;
    std::size_t depth_ = 0;  // containers open around the value being read
    // levels_[1..depth_]: the containers around the value being read, outermost first.
    Level levels_[kMaxJsonNestingDepth + 1];
};

namespace detail {

// Builds the document from the parser's events with the nesting limit, in one pass that touches
// each value once: the time of a parse follows the length of the text. Throws what the library's
// own parse throws for text that is not JSON.
template <typename Adapter>
nlohmann::json parseBoundedJsonFrom(Adapter adapter, bool strict) {
    nlohmann::json result;
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(result);
    BoundedSax<decltype(builder)> bounded(builder);
    nlohmann::detail::parser<nlohmann::json, Adapter>(std::move(adapter))
        .sax_parse(&bounded, strict);
    return result;
}

}  // namespace detail

// nlohmann::json::parse(text), refusing documents nested deeper than kMaxJsonNestingDepth: the
// parse stops at the first container beyond the limit. Throws the library's parse error for
// text that is not JSON and JsonNestingTooDeep for one too deep.
inline nlohmann::json parseBoundedJson(const std::string& text) {
    return detail::parseBoundedJsonFrom(nlohmann::detail::input_adapter(text), /*strict=*/true);
}

// As parseBoundedJson over the text between two iterators (a reader that filters bytes as they
// are parsed).
template <typename Iterator>
nlohmann::json parseBoundedJson(Iterator first, Iterator last) {
    return detail::parseBoundedJsonFrom(
        nlohmann::detail::input_adapter(std::move(first), std::move(last)), /*strict=*/true);
}

// As parseBoundedJson, for the rest of a stream; with `strict` false only its first JSON value is
// read and whatever follows it is not (as `stream >> value` does, which has no room for the
// limit).
inline nlohmann::json parseBoundedJson(std::istream& in, bool strict = true) {
    return detail::parseBoundedJsonFrom(nlohmann::detail::input_adapter(in), strict);
}

// Runs `sax` over one whole JSON text from `input` (anything nlohmann's input adapters take: a
// string, a FILE*, a stream) with the nesting limit, building no document: the memory a parse
// takes is the handler's plus the longest single string or number of the text. The result is the
// library's: false when the handler stopped the parse or the text is not JSON.
template <typename Input, typename Sax>
bool parseBoundedJsonSax(Input&& input, Sax& sax) {
    BoundedSax<Sax> bounded(sax);
    return nlohmann::json::sax_parse(std::forward<Input>(input), &bounded);
}

// As above over the text between two iterators (a reader that filters bytes as they are parsed).
template <typename Iterator, typename Sax>
bool parseBoundedJsonSax(Iterator first, Iterator last, Sax& sax) {
    BoundedSax<Sax> bounded(sax);
    return nlohmann::json::sax_parse(std::move(first), std::move(last), &bounded);
}

namespace detail {

// Takes every event and keeps nothing; throws the parser's own error for text that is not JSON.
class JsonTextCheck : public nlohmann::detail::json_sax_acceptor<nlohmann::json> {
  public:
    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& error) {
        throw error;
    }
};

}  // namespace detail

// Checks the text between two iterators as parseBoundedJson reads it, building nothing: throws
// what parseBoundedJson throws for the same text. What it holds is the longest single string or
// number of the text.
template <typename Iterator>
void checkBoundedJson(Iterator first, Iterator last) {
    detail::JsonTextCheck check;
    parseBoundedJsonSax(std::move(first), std::move(last), check);
}

// The first JSON value of a stream, with the nesting limit; whatever follows it is not read.
inline nlohmann::json parseBoundedJsonPrefix(std::istream& in) {
    return parseBoundedJson(in, /*strict=*/false);
}

// As parseBoundedJson, but never throws: a discarded value (is_discarded()) for text that is not
// JSON or is nested too deep.
inline nlohmann::json parseBoundedJsonOrDiscarded(const std::string& text) {
    try {
        return parseBoundedJson(text);
    } catch (const std::exception&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

// The message of a 400 for a request body that did not give the JSON a route needs:
// kJsonNestingTooDeep when nesting was the reason, JsonNumberOverflow's text when a number was,
// else `otherwise`. Reads `body` again (building nothing), so call it on the error path only.
inline std::string jsonBodyRefusal(const std::string& body, const std::string& otherwise) {
    try {
        checkBoundedJson(body.begin(), body.end());
    } catch (const JsonNestingTooDeep&) {
        return kJsonNestingTooDeep;
    } catch (const JsonNumberOverflow& overflow) {
        return overflow.what();
    } catch (const std::exception&) {
    }
    return otherwise;
}

}  // namespace korvax::data
