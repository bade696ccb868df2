#pragma once

// The secrets the daemon itself puts into a request to a peer (a science provider's key, the
// password and credential parameters of a configured URL, a forge's token) must never come back
// to a caller through that peer's reply: servers echo what they were asked ("Cannot GET
// /apod?api_key=K", "invalid token 'T'", a quoted Authorization header). Every transfer that
// carries one keeps them in a PeerSecrets, and every text of the reply that is passed on (the
// answer, an error, a log line) goes through its one mask, whatever the text's shape.
// Header-only, so any library of the project can use it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/html_named_references.h"
#include "common/memory_account.h"
#include "common/memory_throw_suspended.h"
#include "common/peer_gone.h"
#include "common/percent_decoding.h"
#include "common/url_credentials.h"

namespace korvax::data {

namespace secrets_detail {

inline std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (i < bytes.size()) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) {
            n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The byte a JSON escape of two characters ("\n", "\/", ...) stands for, given its second
// character; -1 where it is none.
inline int shortEscapeByte(unsigned char c) {
    switch (c) {
        case '"':
        case '\\':
        case '/':
            return c;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return -1;
    }
}

// What a code point or a byte read from a text gives: `length` bytes (`bytes`), taking
// `consumed` bytes of the text; none consumed where the bytes that follow decide it.
struct Decoded {
    size_t consumed = 0;
    size_t length = 0;
    std::array<unsigned char, 4> bytes{};
};

// `code_point` written as UTF-8 into `out`.
inline void appendUtf8(uint32_t code_point, Decoded& out) {
    auto& b = out.bytes;
    if (code_point < 0x80) {
        b[0] = static_cast<unsigned char>(code_point);
        out.length = 1;
    } else if (code_point < 0x800) {
        b[0] = static_cast<unsigned char>(0xC0 | (code_point >> 6));
        b[1] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
        out.length = 2;
    } else if (code_point < 0x10000) {
        b[0] = static_cast<unsigned char>(0xE0 | (code_point >> 12));
        b[1] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
        out.length = 3;
    } else {
        b[0] = static_cast<unsigned char>(0xF0 | (code_point >> 18));
        b[1] = static_cast<unsigned char>(0x80 | ((code_point >> 12) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
        b[3] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
        out.length = 4;
    }
}

// The UTF-8 character at the start of `b` as it is, or U+FFFD for the longest start of one that
// breaks off (a lone byte that begins none: U+FFFD for it alone), as a JSON writer that replaces
// invalid bytes writes them.
inline Decoded readCharacter(const unsigned char* b, size_t n, bool final) {
    Decoded out;
    const unsigned char lead = b[0];
    size_t length = 0;
    unsigned char lowest = 0x80;
    unsigned char highest = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = lead == 0xE0 ? 0xA0 : 0x80;
        highest = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = lead == 0xF0 ? 0x90 : 0x80;
        highest = lead == 0xF4 ? 0x8F : 0xBF;
    }
    size_t valid = 1;
    while (valid < length) {
        if (valid >= n) {
            if (!final) {
                return out;  // the next bytes decide
            }
            break;
        }
        const unsigned char c = b[valid];
        if (c < (valid == 1 ? lowest : 0x80) || c > (valid == 1 ? highest : 0xBF)) {
            break;
        }
        ++valid;
    }
    if (length != 0 && valid == length) {
        std::copy(b, b + length, out.bytes.begin());
        out.length = length;
    } else {
        appendUtf8(0xFFFD, out);
    }
    out.consumed = valid;
    return out;
}

// The highest code point; a numeric character reference beyond it reads as U+FFFD.
inline constexpr uint32_t kHighestCodePoint = 0x10FFFF;

// The code point a numeric character reference to `value` stands for, as HTML's tokenizer reads
// it: U+FFFD for 0, a surrogate or a value beyond kHighestCodePoint, the characters of
// windows-1252 for most of 0x80-0x9F, any other as itself.
inline uint32_t numericReferenceCodePoint(uint32_t value) {
    static constexpr std::array<uint16_t, 32> kFrom0x80 = {
        0x20AC, 0x81,   0x201A, 0x192,  0x201E, 0x2026, 0x2020, 0x2021, 0x2C6,  0x2030, 0x160,
        0x2039, 0x152,  0x8D,   0x17D,  0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x2DC,  0x2122, 0x161,  0x203A, 0x153,  0x9D,   0x17E,  0x178};
    if (value == 0 || value > kHighestCodePoint || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0xFFFD;
    }
    if (value >= 0x80 && value <= 0x9F) {
        return kFrom0x80[value - 0x80];
    }
    return value;
}

// Narrows the entries [*lo, *hi) of kHtmlNamedReferences, the names that begin with the `depth`
// bytes read so far, to those whose next byte is `c`; false, leaving them, where none is. Two
// binary searches: the table is sorted, and only the name read so far itself is shorter.
inline bool narrowNamedReferences(unsigned char c, size_t depth, uint16_t* lo, uint16_t* hi) {
    if (*hi - *lo == 1) {
        // One name goes on so (the usual case past the first bytes): its next byte decides.
        const std::string_view name = kHtmlNamedReferences[*lo].name;
        return name.size() > depth && static_cast<unsigned char>(name[depth]) == c;
    }
    size_t first = *lo;
    if (first < *hi && kHtmlNamedReferences[first].name.size() == depth) {
        ++first;
    }
    const auto byteAt = [depth](size_t i) {
        return static_cast<unsigned char>(kHtmlNamedReferences[i].name[depth]);
    };
    size_t begin = first;
    size_t end = *hi;
    while (begin < end) {
        const size_t middle = begin + (end - begin) / 2;
        if (byteAt(middle) < c) {
            begin = middle + 1;
        } else {
            end = middle;
        }
    }
    size_t past = begin;
    end = *hi;
    while (past < end) {
        const size_t middle = past + (end - past) / 2;
        if (byteAt(middle) <= c) {
            past = middle + 1;
        } else {
            end = middle;
        }
    }
    if (begin == past) {
        return false;
    }
    *lo = static_cast<uint16_t>(begin);
    *hi = static_cast<uint16_t>(past);
    return true;
}

// A byte of one decoding of a text, spelt by the text's bytes [begin, end).
struct Unit {
    unsigned char byte = 0;
    // A "+" the first layer passed on as it came: a space where that layer reads "+" so.
    bool plus = false;
    uint64_t begin = 0, end = 0;
};

// Units one escape under way holds at most: "&", the longest name of kHtmlNamedReferences and the
// unit that ends it, or a pair of "\uXXXX".
inline constexpr size_t kMostHeldUnits = 2 + kLongestHtmlReferenceName;
// Text bytes the zeros leading a numeric character reference, or the digits of one already
// beyond kHighestCodePoint, keep held at most: the reference's bytes before are given out (a
// reference "&#0000...081;" of any length keeps little back), and a secret it begins is masked
// from there on.
inline constexpr size_t kMostHeldReferenceBytes = 64;

// The kinds of escape a layer reads.
enum class Escape { kJson, kPercent, kReference };

// One layer of decoding as a client applies it to a text: JSON escapes ("\n", "\/", "\uXXXX",
// a pair of them beyond U+FFFF), "%XX" and HTML character references exactly as HTML's tokenizer
// reads them in text (numeric ones with or without ";" and with any number of leading zeros,
// the named ones of kHtmlNamedReferences, the longest that matches); anything else as itself.
// Reads a text one unit at a time (the text's bytes, or another layer's) and hands each decoded
// byte on with the bytes of the text that spelt it as soon as it is settled, to `out`:
//   out.itself(unit)                   a unit passed on as it came;
//   out.decoded(byte, begin, end, e)   a byte an escape of kind `e` stands for;
//   out.spelt(unit, e)                 each unit of an escape of kind kJson or kReference that
//                                      was read, in order: what a decoder that leaves that kind
//                                      as written reads instead of its bytes.
// A decoder that leaves one kind as written reads the others exactly as this layer does: no
// escape of one kind holds a byte that begins another ("\", "%", "&"), so such a reading is this
// layer's with that kind's bytes put back. Holds at most kMostHeldUnits units; allocates
// nothing.
class EscapeLayer {
  public:
    bool idle() const { return held_ == 0 && !numeric_; }
    // Forgets what is held: a new text begins.
    void clear() {
        held_ = 0;
        numeric_ = false;
        named_best_ = 0;
    }
    // The first byte of the text an escape under way spans (when not idle).
    uint64_t heldFrom() const { return numeric_ ? numeric_begin_ : units_[0].begin; }
    // Takes on what `other` holds: it goes on as `other` would.
    void copyFrom(const EscapeLayer& other) {
        std::copy(other.units_.begin(), other.units_.begin() + static_cast<long>(other.held_),
                  units_.begin());
        held_ = other.held_;
        numeric_ = other.numeric_;
        numeric_hex_ = other.numeric_hex_;
        numeric_value_ = other.numeric_value_;
        numeric_begin_ = other.numeric_begin_;
        numeric_end_ = other.numeric_end_;
        named_lo_ = other.named_lo_;
        named_hi_ = other.named_hi_;
        named_entry_ = other.named_entry_;
        named_best_ = other.named_best_;
    }

    // Reads `unit`, handing what it settles to `out`.
    template <class Out>
    void feed(const Unit& unit, Out& out) {
        if (numeric_) {
            numericUnit(unit, out);
            return;
        }
        if (held_ == 0) {
            if (unit.byte == '%' || unit.byte == '\\' || unit.byte == '&') {
                units_[held_++] = unit;
            } else {
                out.itself(unit);
            }
            return;
        }
        units_[held_++] = unit;
        decide(out);
    }

    // The text has ended: what is held is read as it stands.
    template <class Out>
    void finish(Out& out) {
        while (!idle()) {
            if (numeric_) {
                endNumeric(numeric_end_, out);
            } else if (units_[0].byte == '&' && named_best_ != 0) {
                endNamed(out);
            } else {
                literalFirst(out);
            }
        }
    }

  private:
    static bool isHex(unsigned char c) { return hexDigitValue(static_cast<char>(c)) >= 0; }
    static bool isAsciiAlnum(unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    uint32_t hexValue(size_t from, size_t count) const {
        uint32_t value = 0;
        for (size_t i = from; i < from + count; ++i) {
            value = value * 16 +
                    static_cast<uint32_t>(hexDigitValue(static_cast<char>(units_[i].byte)));
        }
        return value;
    }

    // The units held before `count` were an escape of kind `escape` standing for `code_point`.
    template <class Out>
    void settle(uint32_t code_point, size_t count, Escape escape, uint64_t end, Out& out) {
        Decoded bytes;
        appendUtf8(code_point, bytes);
        const uint64_t begin = units_[0].begin;
        for (size_t i = 0; i < bytes.length; ++i) {
            out.decoded(bytes.bytes[i], begin, end, escape);
        }
        if (escape != Escape::kPercent) {
            for (size_t i = 0; i < count; ++i) {
                out.spelt(units_[i], escape);
            }
        }
    }

    // Reads the units held from `from` on again, as text that follows what was settled. In
    // place: reading a unit again holds at most the units read again before it, so the units
    // still to read are never written over.
    template <class Out>
    void release(size_t from, Out& out) {
        const size_t end = held_;
        held_ = 0;
        for (size_t i = from; i < end; ++i) {
            const Unit unit = units_[i];
            feed(unit, out);
        }
    }

    // The first unit held begins no escape: it stands as itself.
    template <class Out>
    void literalFirst(Out& out) {
        out.itself(units_[0]);
        if (held_ == 2) {
            // The usual case ("&&", "%%", "\&"): the one unit after it alone is read again.
            const Unit unit = units_[1];
            held_ = 0;
            feed(unit, out);
            return;
        }
        release(1, out);
    }

    // Settles what the units held stand for, as far as the last one decides it.
    template <class Out>
    void decide(Out& out) {
        const size_t n = held_;
        const unsigned char last = units_[n - 1].byte;
        const uint64_t end = units_[n - 1].end;
        if (units_[0].byte == '%') {
            if (!isHex(last)) {
                literalFirst(out);
            } else if (n == 3) {
                held_ = 0;
                out.decoded(static_cast<unsigned char>(hexValue(1, 2)), units_[0].begin, end,
                            Escape::kPercent);
            }
            return;
        }
        if (units_[0].byte == '\\') {
            if (n == 2) {
                const int escaped = shortEscapeByte(last);
                if (escaped >= 0) {
                    held_ = 0;
                    out.decoded(static_cast<unsigned char>(escaped), units_[0].begin, end,
                                Escape::kJson);
                    out.spelt(units_[0], Escape::kJson);
                    out.spelt(units_[1], Escape::kJson);
                } else if (last != 'u') {
                    literalFirst(out);
                }
                return;
            }
            const bool fits = n <= 6 || n >= 9 ? isHex(last) : last == (n == 7 ? '\\' : 'u');
            if (!fits) {
                literalFirst(out);
                return;
            }
            if (n == 6) {
                const uint32_t unit = hexValue(2, 4);
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    literalFirst(out);
                } else if (unit < 0xD800 || unit > 0xDBFF) {
                    held_ = 0;
                    settle(unit, n, Escape::kJson, end, out);
                }
            } else if (n == 12) {
                const uint32_t low = hexValue(8, 4);
                if (low < 0xDC00 || low > 0xDFFF) {
                    literalFirst(out);
                } else {
                    held_ = 0;
                    settle(0x10000 + ((hexValue(2, 4) - 0xD800) << 10) + (low - 0xDC00), n,
                           Escape::kJson, end, out);
                }
            }
            return;
        }
        // "&": a character reference.
        if (n == 2) {
            if (last == '#') {
                return;
            }
            named_lo_ = 0;
            named_hi_ = static_cast<uint16_t>(std::size(kHtmlNamedReferences));
            named_best_ = 0;
            if (!isAsciiAlnum(last) || !narrowNamedReferences(last, 0, &named_lo_, &named_hi_)) {
                literalFirst(out);
            }
            return;
        }
        if (units_[1].byte == '#') {
            if (n == 3 && (last == 'x' || last == 'X')) {
                return;
            }
            const bool hex = units_[2].byte == 'x' || units_[2].byte == 'X';
            const int digit = hex ? hexDigitValue(static_cast<char>(last))
                                  : (last >= '0' && last <= '9' ? last - '0' : -1);
            if (digit < 0) {
                literalFirst(out);
                return;
            }
            // Its units are settled as a reference's: whatever digits follow, it is one.
            for (size_t i = 0; i < n; ++i) {
                out.spelt(units_[i], Escape::kReference);
            }
            numeric_ = true;
            numeric_hex_ = hex;
            numeric_value_ = static_cast<uint32_t>(digit);
            numeric_begin_ = units_[0].begin;
            numeric_end_ = end;
            held_ = 0;
            return;
        }
        // A name: read on while some name of the table goes on so.
        const size_t depth = n - 2;  // bytes of the name before `last`
        if ((isAsciiAlnum(last) || last == ';') &&
            narrowNamedReferences(last, depth, &named_lo_, &named_hi_)) {
            const bool whole = kHtmlNamedReferences[named_lo_].name.size() == depth + 1;
            if (whole) {
                named_best_ = n;
                named_entry_ = named_lo_;
            }
            if (whole && named_hi_ - named_lo_ == 1) {
                endNamed(out);  // no longer name goes on from it
            }
            return;
        }
        if (named_best_ != 0) {
            endNamed(out);
        } else {
            literalFirst(out);
        }
    }

    // The longest name read stands for its code points; the units after it are read again.
    template <class Out>
    void endNamed(Out& out) {
        const HtmlNamedReference& reference = kHtmlNamedReferences[named_entry_];
        const size_t best = named_best_;
        const uint64_t end = units_[best - 1].end;
        Decoded bytes;
        appendUtf8(reference.first, bytes);
        if (reference.second != 0) {
            Decoded second;
            appendUtf8(reference.second, second);
            std::copy(second.bytes.begin(), second.bytes.begin() + static_cast<long>(second.length),
                      bytes.bytes.begin() + static_cast<long>(bytes.length));
            bytes.length += second.length;
        }
        for (size_t i = 0; i < bytes.length; ++i) {
            out.decoded(bytes.bytes[i], units_[0].begin, end, Escape::kReference);
        }
        for (size_t i = 0; i < best; ++i) {
            out.spelt(units_[i], Escape::kReference);
        }
        named_best_ = 0;
        release(best, out);
    }

    // A unit after the digits of a numeric reference began: another digit, or its end.
    template <class Out>
    void numericUnit(const Unit& unit, Out& out) {
        const unsigned char c = unit.byte;
        const int digit = numeric_hex_ ? hexDigitValue(static_cast<char>(c))
                                       : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) {
            endNumeric(c == ';' ? unit.end : numeric_end_, out);
            if (c == ';') {
                out.spelt(unit, Escape::kReference);
            } else {
                feed(unit, out);
            }
            return;
        }
        out.spelt(unit, Escape::kReference);
        if ((numeric_value_ == 0 || numeric_value_ > kHighestCodePoint) &&
            unit.end - numeric_begin_ > kMostHeldReferenceBytes) {
            numeric_begin_ = unit.begin;
        }
        numeric_value_ = std::min<uint32_t>(
            numeric_value_ * (numeric_hex_ ? 16 : 10) + static_cast<uint32_t>(digit),
            kHighestCodePoint + 1);
        numeric_end_ = unit.end;
    }

    template <class Out>
    void endNumeric(uint64_t end, Out& out) {
        numeric_ = false;
        Decoded bytes;
        appendUtf8(numericReferenceCodePoint(numeric_value_), bytes);
        for (size_t i = 0; i < bytes.length; ++i) {
            out.decoded(bytes.bytes[i], numeric_begin_, end, Escape::kReference);
        }
    }

    std::array<Unit, kMostHeldUnits> units_{};
    size_t held_ = 0;  // units of an escape under way, not yet settled
    // A numeric reference whose digits have begun (the units before them no longer held).
    bool numeric_ = false;
    bool numeric_hex_ = false;
    uint32_t numeric_value_ = 0;  // at most kHighestCodePoint + 1
    uint64_t numeric_begin_ = 0, numeric_end_ = 0;
    // A name under way: the entries of kHtmlNamedReferences that go on as read so far, and the
    // longest read whole so far (named_best_ units held, 0: none yet).
    uint16_t named_lo_ = 0, named_hi_ = 0, named_entry_ = 0;
    size_t named_best_ = 0;
};

// Text bytes masked between two looks at whether the request is to stop.
inline constexpr size_t kMaskBytesBetweenStopChecks = 64 * 1024;

// Whether the current request's work is to stop (its client has gone, its time is up, its
// memory was refused): masking for it ends. A client found gone here stops the request's
// libraries too, as a transfer's progress check does, so what follows the mask ends as well.
inline bool requestStopped() {
    MemoryAccount* account = currentMemoryAccount();
    if (account == nullptr || account->keptToTheEnd()) {
        return false;
    }
    if (!account->librariesStopped()) {
        if (!requestClientHasGone()) {
            return false;
        }
        account->stopLibraries();
    }
    return true;
}

// Whether masking that stopped may end by throwing here.
inline bool mayThrowStopped() {
    return tl_memory_throw_suspended == 0 && std::uncaught_exceptions() == 0;
}

// Ends masking that its request stopped, where an exception may pass: thrown as the refusal of
// an allocation of that request would be.
inline void throwStopped() {
    const MemoryAccount* account = currentMemoryAccount();
    const MemoryRefusal refusal = account != nullptr && account->refusal() != MemoryRefusal::kNone
                                      ? account->refusal()
                                      : MemoryRefusal::kBusy;
    throw MemoryLimitExceeded(refusal);
}

// Finds a set of byte strings in the bytes of a text as a reading decodes them: a trie of the
// strings with links to the longest suffix that is in it too, so each decoded byte moves one
// state on (amortised: the links taken are paid for by the bytes that went down), whatever the
// strings repeat and however long they are. Built once, then only read.
class SpellingMatcher {
  public:
    void build(const std::set<std::string>& strings) {
        nodes_.assign(1, Node{});
        edges_.clear();
        root_.fill(0);
        begins_.fill(false);
        longest_ = 0;
        std::vector<std::map<unsigned char, uint32_t>> children(1);
        for (const std::string& text : strings) {
            if (text.empty()) {
                continue;
            }
            uint32_t node = 0;
            for (const char c : text) {
                const auto byte = static_cast<unsigned char>(c);
                const auto found = children[node].find(byte);
                if (found != children[node].end()) {
                    node = found->second;
                    continue;
                }
                const auto next = static_cast<uint32_t>(nodes_.size());
                children[node].emplace(byte, next);
                children.emplace_back();
                Node added;
                added.depth = nodes_[node].depth + 1;
                nodes_.push_back(added);
                node = next;
            }
            nodes_[node].matched = nodes_[node].depth;
            begins_[static_cast<unsigned char>(text[0])] = true;
            longest_ = std::max(longest_, text.size());
        }
        for (const auto& [byte, node] : children[0]) {
            root_[byte] = node;
        }
        // Breadth first, so each suffix link leads to a state whose own is set.
        std::vector<uint32_t> queue;
        for (const auto& [byte, node] : children[0]) {
            queue.push_back(node);
        }
        for (size_t at = 0; at < queue.size(); ++at) {
            const uint32_t node = queue[at];
            nodes_[node].edges_begin = static_cast<uint32_t>(edges_.size());
            for (const auto& [byte, child] : children[node]) {
                edges_.push_back({byte, child});
                const uint32_t link = next(nodes_[node].fail, byte);
                nodes_[child].fail = link;
                if (nodes_[child].matched == 0) {
                    nodes_[child].matched = nodes_[link].matched;
                }
                queue.push_back(child);
            }
            nodes_[node].edges_end = static_cast<uint32_t>(edges_.size());
        }
        if (longest_ != 0) {
            // What begins an escape of some reading, or a character that is not ASCII.
            for (const unsigned char c : {'%', '\\', '&', '+'}) {
                begins_[c] = true;
            }
            for (size_t c = 0x80; c < begins_.size(); ++c) {
                begins_[c] = true;
            }
        }
    }

    bool empty() const { return longest_ == 0; }
    // Whether decoded byte `c` begins no string: a reading with nothing under way stays so.
    bool beginsNone(unsigned char c) const { return root_[c] == 0; }
    // Bytes of the longest string.
    size_t longest() const { return longest_; }
    // Whether byte `c` may begin a spelling of some string in some reading.
    bool mayBegin(unsigned char c) const { return begins_[c]; }

    // The state after decoded byte `c` in state `state` (0: nothing matched).
    uint32_t next(uint32_t state, unsigned char c) const {
        while (state != 0) {
            const Node& node = nodes_[state];
            for (uint32_t e = node.edges_begin; e < node.edges_end; ++e) {
                if (edges_[e].byte == c) {
                    return edges_[e].to;
                }
            }
            state = node.fail;
        }
        return root_[c];
    }
    // Decoded bytes matched in `state`: a spelling under way may begin no earlier.
    uint32_t depth(uint32_t state) const { return nodes_[state].depth; }
    // Bytes of the longest string that ends in `state`; 0 where none does.
    uint32_t matched(uint32_t state) const { return nodes_[state].matched; }

  private:
    struct Node {
        uint32_t fail = 0;     // the state of the longest proper suffix in the trie
        uint32_t depth = 0;    // bytes from the root
        uint32_t matched = 0;  // see matched()
        uint32_t edges_begin = 0, edges_end = 0;
    };
    struct Edge {
        unsigned char byte;
        uint32_t to;
    };
    std::vector<Node> nodes_{1};
    std::vector<Edge> edges_;           // each node's, in a run of its own
    std::array<uint32_t, 256> root_{};  // the root's edges, by byte (0: none)
    std::array<bool, 256> begins_{};
    size_t longest_ = 0;
};

// Where a text read so far stands in each reading a client may read it in: the text as the
// daemon writes it out (bytes that are not UTF-8 as U+FFFD); decoded once by an EscapeLayer,
// with and without "+" as a space; and decoded again by a second layer (two layers of any of
// the decodings, in any order: "%2551", "\u0026#81;", "&amp;#81;", "Qz7%2BWx9p",
// "\\&bsol;u0057"), with the matcher's state in each and where each of its last decoded bytes
// began in the text, so a string found is known from its first byte to its last. Each text
// byte costs a bounded number of steps in each reading; nothing is allocated past reset. One
// per text; not shared between threads.
//
// The second layer reads three views of the first layer's decoding: all of it; with references
// left as written (a reference under a JSON or percent layer, "&#0\u0030;", "&amp%3B"); and
// with JSON escapes left as written (an escape under an HTML or percent layer, read by JSON's
// grammar whatever the layer over it made: in "\\&bsol;u0057" the "\\" is one escape and
// "&bsol;u0057" spells "\u0057"). "+" is read as a space in the second layer, or as it came in
// the first. Views that have read the same units since their layers were last idle are read
// by one layer.
class SpellingScanner {
  public:
    // Readings: the text as written out, the first layer's two, then those of kSecondLayers.
    static constexpr size_t kReadingCount = 10;

    // Starts a new text, for `matcher`. Keeps what it allocated for a text before.
    void reset(const SpellingMatcher& matcher) {
        size_t ring = 1;
        while (ring <= matcher.longest()) {
            ring *= 2;
        }
        if (ring_ < ring) {
            // Left as allocated: an entry is read only after it was written.
            starts_.reset(new uint64_t[ring * kReadingCount]);
            ring_ = ring;
        }
        for (State& state : states_) {
            state = State{};
        }
        first_.clear();
        for (EscapeLayer& layer : second_) {
            layer.clear();
        }
        together_ = true;
        written_pending_ = 0;
        matching_ = 0;
        layers_busy_ = false;
        ready_ = true;
    }
    bool ready() const { return ready_; }
    // Counts `bytes` more of a text read; true once the request it is read for is to stop
    // (asked every kMaskBytesBetweenStopChecks bytes).
    bool stopDue(size_t bytes) {
        unchecked_ += bytes;
        if (unchecked_ < kMaskBytesBetweenStopChecks) {
            return false;
        }
        unchecked_ = 0;
        return requestStopped();
    }
    // Nothing is under way: only a byte for which the matcher's mayBegin holds changes that.
    bool idle() const { return written_pending_ == 0 && matching_ == 0 && !layers_busy_; }

    // Reads byte `c`, at `at` of the text; calls found(begin, end) for the bytes [begin, end) of
    // every spelling a string found ends.
    template <class Found>
    void step(const SpellingMatcher& matcher, unsigned char c, uint64_t at, Found&& found) {
        if (!layers_busy_ && written_pending_ == 0 && c < 0x80 && c != '%' && c != '\\' &&
            c != '&' && c != '+') {
            // Every reading reads the byte as itself: readings in the same state move alike.
            uint32_t from = 0;
            uint32_t to = matcher.next(0, c);
            for (size_t r = 0; r < kReadingCount; ++r) {
                if (states_[r].node != from) {
                    from = states_[r].node;
                    to = matcher.next(from, c);
                }
                moveTo(matcher, r, to, at, at + 1, found);
            }
            return;
        }
        if (written_pending_ == 0 && c < 0x80) {
            match(matcher, kWrittenOut, c, at, at + 1, found);
        } else {
            if (written_pending_ == 0) {
                written_at_ = at;
            }
            written_[written_pending_++] = c;
            writeOut(matcher, false, found);
        }
        FirstOut<Found> out{*this, matcher, found};
        first_.feed(Unit{c, false, at, at + 1}, out);
        if (!together_ && second_[kAll].idle() && second_[kNoReferences].idle() &&
            second_[kNoJson].idle()) {
            together_ = true;  // idle alike: they go on alike
        }
        layers_busy_ = !first_.idle() || !second_[kAll].idle() ||
                       (!together_ && (!second_[kNoReferences].idle() || !second_[kNoJson].idle()));
    }

    // The text has ended: what is left is read as it stands.
    template <class Found>
    void finish(const SpellingMatcher& matcher, Found&& found) {
        writeOut(matcher, true, found);
        FirstOut<Found> out{*this, matcher, found};
        first_.finish(out);
        if (together_) {
            SecondOut<Found> views{*this, matcher, found, kAll, kSecondLayers.size()};
            second_[kAll].finish(views);
        } else {
            for (size_t s = 0; s < kSecondLayers.size(); ++s) {
                SecondOut<Found> view{*this, matcher, found, s, s + 1};
                second_[s].finish(view);
            }
        }
        layers_busy_ = false;
    }

    // The first byte of the text a spelling under way may still claim; `end` when none.
    uint64_t undecidedFrom(const SpellingMatcher& matcher, uint64_t end) const {
        uint64_t first = written_pending_ != 0 ? std::min(end, written_at_) : end;
        for (size_t r = 0; r < kReadingCount; ++r) {
            const State& state = states_[r];
            if (state.node != 0) {
                first = std::min(first, began(r, state.decoded - matcher.depth(state.node)));
            }
        }
        if (!first_.idle()) {
            first = std::min(first, first_.heldFrom());
        }
        for (size_t s = 0; s < (together_ ? 1 : kSecondLayers.size()); ++s) {
            if (!second_[s].idle()) {
                first = std::min(first, second_[s].heldFrom());
            }
        }
        return first;
    }

  private:
    static constexpr size_t kWrittenOut = 0;   // the reading of the text as written out
    static constexpr size_t kFirst = 1;        // the first layer's decoding
    static constexpr size_t kFirstSpaced = 2;  // the same with "+" as a space
    static constexpr size_t kNoReading = kReadingCount;
    // The views of the first layer's decoding a second layer reads, by index into second_.
    static constexpr size_t kAll = 0;
    static constexpr size_t kNoReferences = 1;
    static constexpr size_t kNoJson = 2;
    struct SecondLayer {
        size_t reading;        // of what it decodes
        size_t second_spaced;  // of that with "+" as a space; kNoReading for none
        size_t first_spaced;   // of that with each "+" the first layer passed on as a space
    };
    // "+" as a space in the second layer or the first: a JSON or HTML layer under a form needs
    // it in the first, every other pair either in the second (which reads it so wherever the
    // first passed it on) or in none. A JSON layer under a form reads the first layer's view
    // without JSON escapes: as a first layer, the form's reads none of them.
    static constexpr std::array<SecondLayer, 3> kSecondLayers = {
        {{3, 4, kNoReading}, {5, 6, 7}, {8, kNoReading, 9}}};
    static constexpr uint32_t kFirstReadings = (1u << kFirst) | (1u << kFirstSpaced);

    // The readings of second layers [from, to), by bit.
    static uint32_t readingsOf(size_t from, size_t to) {
        static constexpr auto kOfLayer = [] {
            std::array<uint32_t, kSecondLayers.size()> of{};
            for (size_t s = 0; s < kSecondLayers.size(); ++s) {
                for (const size_t r : {kSecondLayers[s].reading, kSecondLayers[s].second_spaced,
                                       kSecondLayers[s].first_spaced}) {
                    of[s] |= r == kNoReading ? 0 : 1u << r;
                }
            }
            return of;
        }();
        uint32_t readings = 0;
        for (size_t s = from; s < to; ++s) {
            readings |= kOfLayer[s];
        }
        return readings;
    }

    struct State {
        uint32_t node = 0;     // of the matcher
        uint64_t decoded = 0;  // bytes decoded so far
    };

    // Hands what second layers [from, to) settle to their readings.
    template <class Found>
    struct SecondOut {
        SpellingScanner& scanner;
        const SpellingMatcher& matcher;
        Found& found;
        size_t from, to;

        // Whether the byte changes none of their readings: none has a spelling under way, and
        // the byte begins none (a "+" may be read as a space).
        bool changesNone(unsigned char byte) const {
            return byte != '+' && (scanner.matching_ & readingsOf(from, to)) == 0 &&
                   matcher.beginsNone(byte);
        }
        void itself(const Unit& unit) {
            if (changesNone(unit.byte)) {
                return;
            }
            const unsigned char spaced = unit.byte == '+' ? ' ' : unit.byte;
            const unsigned char first_spaced = unit.plus ? ' ' : unit.byte;
            for (size_t s = from; s < to; ++s) {
                const SecondLayer& layer = kSecondLayers[s];
                scanner.match(matcher, layer.reading, unit.byte, unit.begin, unit.end, found);
                if (layer.second_spaced != kNoReading) {
                    scanner.match(matcher, layer.second_spaced, spaced, unit.begin, unit.end,
                                  found);
                }
                if (layer.first_spaced != kNoReading) {
                    scanner.match(matcher, layer.first_spaced, first_spaced, unit.begin, unit.end,
                                  found);
                }
            }
        }
        void decoded(unsigned char byte, uint64_t begin, uint64_t end, Escape /*escape*/) {
            if (changesNone(byte)) {
                return;
            }
            for (size_t s = from; s < to; ++s) {
                const SecondLayer& layer = kSecondLayers[s];
                scanner.match(matcher, layer.reading, byte, begin, end, found);
                if (layer.second_spaced != kNoReading) {
                    scanner.match(matcher, layer.second_spaced, byte, begin, end, found);
                }
                if (layer.first_spaced != kNoReading) {
                    scanner.match(matcher, layer.first_spaced, byte, begin, end, found);
                }
            }
        }
        void spelt(const Unit& /*unit*/, Escape /*escape*/) {}
    };

    // Hands what the first layer settles to its readings and to the views the second layers
    // read.
    template <class Found>
    struct FirstOut {
        SpellingScanner& scanner;
        const SpellingMatcher& matcher;
        Found& found;

        // Whether the byte changes neither of the first layer's readings (as
        // SecondOut::changesNone).
        bool changesNone(unsigned char byte) const {
            return byte != '+' && (scanner.matching_ & kFirstReadings) == 0 &&
                   matcher.beginsNone(byte);
        }
        void itself(const Unit& unit) {
            if (!changesNone(unit.byte)) {
                scanner.match(matcher, kFirst, unit.byte, unit.begin, unit.end, found);
                scanner.match(matcher, kFirstSpaced, unit.byte == '+' ? ' ' : unit.byte, unit.begin,
                              unit.end, found);
            }
            toEveryView(Unit{unit.byte, unit.byte == '+', unit.begin, unit.end});
        }
        void decoded(unsigned char byte, uint64_t begin, uint64_t end, Escape escape) {
            if (!changesNone(byte)) {
                scanner.match(matcher, kFirst, byte, begin, end, found);
                scanner.match(matcher, kFirstSpaced, byte, begin, end, found);
            }
            const Unit unit{byte, false, begin, end};
            if (escape == Escape::kPercent) {
                toEveryView(unit);
                return;
            }
            scanner.split();
            toView(kAll, unit);
            toView(escape == Escape::kJson ? kNoReferences : kNoJson, unit);
        }
        void spelt(const Unit& unit, Escape escape) {
            scanner.split();
            toView(escape == Escape::kJson ? kNoJson : kNoReferences, unit);
        }

        void toView(size_t s, const Unit& unit) {
            SecondOut<Found> view{scanner, matcher, found, s, s + 1};
            scanner.second_[s].feed(unit, view);
        }
        void toEveryView(const Unit& unit) {
            if (scanner.together_) {
                SecondOut<Found> views{scanner, matcher, found, kAll, kSecondLayers.size()};
                scanner.second_[kAll].feed(unit, views);
                return;
            }
            for (size_t s = 0; s < kSecondLayers.size(); ++s) {
                toView(s, unit);
            }
        }
    };

    // The views are about to read different units: each second layer goes on from what the
    // one that read them together holds.
    void split() {
        if (together_) {
            together_ = false;
            second_[kNoReferences].copyFrom(second_[kAll]);
            second_[kNoJson].copyFrom(second_[kAll]);
        }
    }

    uint64_t began(size_t reading, uint64_t decoded) const {
        return starts_[reading * ring_ + (decoded & (ring_ - 1))];
    }

    // The bytes of a character not yet decided, as the daemon writes them out.
    template <class Found>
    void writeOut(const SpellingMatcher& matcher, bool final, Found& found) {
        while (written_pending_ != 0) {
            Decoded read;
            if (written_[0] < 0x80) {
                read.consumed = 1;  // after a character cut off: itself
                read.length = 1;
                read.bytes[0] = written_[0];
            } else {
                read = readCharacter(written_.data(), written_pending_, final);
                if (read.consumed == 0) {
                    return;
                }
            }
            const uint64_t begin = written_at_;
            const uint64_t end = begin + read.consumed;
            std::copy(written_.begin() + static_cast<long>(read.consumed),
                      written_.begin() + static_cast<long>(written_pending_), written_.begin());
            written_pending_ -= read.consumed;
            written_at_ = end;
            for (size_t i = 0; i < read.length; ++i) {
                match(matcher, kWrittenOut, read.bytes[i], begin, end, found);
            }
        }
    }

    // Decoded byte `c` of reading `r`, spelt by the text's bytes [begin, end).
    template <class Found>
    void match(const SpellingMatcher& matcher, size_t r, unsigned char c, uint64_t begin,
               uint64_t end, Found& found) {
        moveTo(matcher, r, matcher.next(states_[r].node, c), begin, end, found);
    }

    // Reading `r` moves to matcher state `node` on a decoded byte spelt by [begin, end).
    template <class Found>
    void moveTo(const SpellingMatcher& matcher, size_t r, uint32_t node, uint64_t begin,
                uint64_t end, Found& found) {
        State& state = states_[r];
        if (node == 0 && state.node == 0) {
            return;  // nothing under way, nothing begun: no spelling reads where this byte began
        }
        starts_[r * ring_ + (state.decoded & (ring_ - 1))] = begin;
        ++state.decoded;
        state.node = node;
        matching_ = node != 0 ? matching_ | (1u << r) : matching_ & ~(1u << r);
        const uint32_t matched = matcher.matched(node);
        if (matched != 0) {
            found(began(r, state.decoded - matched), end);
        }
    }

    std::array<State, kReadingCount> states_{};
    EscapeLayer first_;
    std::array<EscapeLayer, kSecondLayers.size()> second_{};
    // The views have read the same units since the second layers were last idle: second_[kAll]
    // reads them for all (the others' state is not kept meanwhile).
    bool together_ = true;
    // The text as written out: the bytes of a character not yet decided, from written_at_.
    std::array<unsigned char, 4> written_{};
    size_t written_pending_ = 0;
    uint64_t written_at_ = 0;
    uint32_t matching_ = 0;     // the readings whose matcher state is not the root, by bit
    bool layers_busy_ = false;  // some layer holds an escape under way
    // Per reading, a ring of ring_ entries: where each of the last decoded bytes began.
    std::unique_ptr<uint64_t[]> starts_;
    size_t ring_ = 0;       // entries per reading: a power of two
    size_t unchecked_ = 0;  // bytes read since the last look at whether to stop
    bool ready_ = false;
};

// A peer's text as a message of the daemon's shows it, read back as the peer gave it: `text`,
// each of whose bytes is spelt by the message's bytes [spans[i].first, spans[i].second).
struct GivenText {
    std::string text;
    std::vector<std::pair<size_t, size_t>> spans;
    void add(unsigned char byte, size_t begin, size_t end) {
        text += static_cast<char>(byte);
        spans.emplace_back(begin, end);
    }
};

// The member names of a parser's place ("a.b[2].c") as the reply gave them: the place shows a
// backslash as "\\" and a control character as "\u00XX".
inline GivenText namesAsGiven(std::string_view place) {
    GivenText given;
    for (size_t at = 0; at < place.size();) {
        if (place.compare(at, 2, "\\\\") == 0) {
            given.add('\\', at, at + 2);
            at += 2;
        } else if (place.compare(at, 4, "\\u00") == 0 && at + 6 <= place.size() &&
                   hexDigitValue(place[at + 4]) >= 0 && hexDigitValue(place[at + 5]) >= 0) {
            given.add(static_cast<unsigned char>(hexDigitValue(place[at + 4]) * 16 +
                                                 hexDigitValue(place[at + 5])),
                      at, at + 6);
            at += 6;
        } else {
            given.add(static_cast<unsigned char>(place[at]), at, at + 1);
            ++at;
        }
    }
    return given;
}

// The reply's bytes a parser's message quotes ("last read: '...'") as the reply gave them: the
// message shows a control character as "<U+00XX>".
inline GivenText tokenAsGiven(std::string_view quoted) {
    static constexpr size_t kShownControl = 8;  // "<U+001F>"
    GivenText given;
    for (size_t at = 0; at < quoted.size();) {
        if (quoted.compare(at, 5, "<U+00") == 0 && at + kShownControl <= quoted.size() &&
            quoted[at + 7] == '>' && quoted[at + 5] >= '0' && quoted[at + 5] <= '1' &&
            hexDigitValue(quoted[at + 6]) >= 0) {
            given.add(static_cast<unsigned char>((quoted[at + 5] - '0') * 16 +
                                                 hexDigitValue(quoted[at + 6])),
                      at, at + kShownControl);
            at += kShownControl;
        } else {
            given.add(static_cast<unsigned char>(quoted[at]), at, at + 1);
            ++at;
        }
    }
    return given;
}

}  // namespace secrets_detail

class SecretMaskStream;

// The secrets one request to a peer carries: each as sent and, for URL credentials, as written,
// decoded and in the HTTP Basic form libcurl sends them; each found in the text as it stands and
// as a client reading it may decode it (secrets_detail::SpellingScanner): JSON escapes, "%XX",
// HTML character references as HTML's tokenizer reads them and "+" for a space, mixed freely,
// in one layer or two in any order ("%2551", "\u0026#81;", "&amp;#81;", "Qz7%2BWx9p"), with
// bytes that are not UTF-8 read as the U+FFFD the daemon writes for them. One pass
// over the text, each byte costing the same whatever the secrets are; the pass ends when its
// request is to stop (its client has gone, its time is up, its memory was refused). Built
// before the transfer, then only read: safe to share between threads once built.
//
// A text passed on as received is masked with mask (or a SecretMaskStream); a reply the daemon
// parses and writes out again has the texts of its document masked (maskTexts), so its numbers
// and structure stay as the peer sent them. Text of the daemon's own (a host, a port, a status
// code, its wording) is never masked: it is joined to the masked peer text afterwards.
class PeerSecrets {
  public:
    // Adds `secret` (a key, a token); an empty one names nothing and is left out.
    void add(const std::string& secret) {
        addForms(secret);
        rebuild();
    }

    // Adds the credentials `url` carries: the password of its user information (the user name
    // where it has no password: then it is the token), the Basic form of both, and the value of
    // every credential parameter of its query and fragment (credentialParameters), as written
    // and percent-decoded.
    void addUrl(const std::string& url) {
        size_t begin = 0;
        size_t at = 0;
        if (findMaskedUserInfo(url, &begin, &at)) {
            const std::string info = url.substr(begin, at - begin);
            const size_t colon = info.find(':');
            const std::string user = info.substr(0, colon);
            const std::string password =
                colon == std::string::npos ? std::string() : info.substr(colon + 1);
            const std::string& secret = password.empty() ? user : password;
            addForms(secret);
            addForms(percentDecodeOnce(secret));
            addBasicForms(user, password);
            addBasicForms(percentDecodeOnce(user), percentDecodeOnce(password));
        }
        for (const UrlParameter& parameter : credentialParameters(url)) {
            const std::string value = url.substr(parameter.value, parameter.end - parameter.value);
            addForms(value);
            addForms(percentDecodeOnce(value));
        }
        rebuild();
    }

    // Adds a user's password (or a token standing as one) sent as HTTP Basic credentials.
    void addBasicCredentials(const std::string& user, const std::string& password) {
        addForms(password);
        addBasicForms(user, password);
        rebuild();
    }

    bool empty() const { return forms_.empty(); }

    // `text` with every run of bytes that belongs to a spelling of a secret replaced by one
    // kMaskedCredentials; every other byte kept. For a text the peer sent, passed on as it
    // came. Linear in the text. Where the request is to stop, throws its refusal
    // (MemoryLimitExceeded), or, where nothing may be thrown, gives kMaskedCredentials alone.
    inline std::string mask(std::string_view text) const;

    // Whether `text` holds a spelling of a secret.
    inline bool holds(std::string_view text) const;

    // Bytes a secret has at least for a member name holding it to be masked: the names are the
    // structure a client reads a reply by, and a shorter secret ("e", "id") stands in names
    // that never came from it.
    static constexpr size_t kShortestSecretInNames = 8;

    // `document` with every string value in it, however deep, masked as mask masks a text, and
    // every member name that holds a secret of kShortestSecretInNames bytes or more; numbers
    // and the rest of the structure as they were. A masked name that another member of the
    // object already has is told apart by "~2", "~3", ... (the first free), the members renamed
    // in the order of their names, so no member is lost or merged. For a reply the daemon parsed
    // and writes out again: the texts are masked as the client will read them, after the parser
    // decoded their escapes, and a secret that happens to stand inside a number ("5" in 0.5)
    // or between the members spoils nothing. Recurses as deep as the document nests: for
    // documents read through the bounded parser. Without secrets the document is handed back
    // as it came, not copied.
    inline nlohmann::json maskTexts(nlohmann::json document) const;

    // `url` (one the daemon sends a request to) as the daemon's own messages show it: its
    // credentials masked (maskUrlCredentials), and every query or fragment parameter whose value
    // is a secret, as written or percent-decoded, too; its scheme, host, port, path and other
    // parameters as written, however short a secret.
    std::string shownUrl(const std::string& url) const {
        const std::string masked = maskUrlCredentials(url);
        const size_t query = masked.find_first_of("?#");
        if (query == std::string::npos || empty()) {
            return masked;
        }
        std::string out = masked.substr(0, query + 1);
        size_t begin = query + 1;
        while (begin <= masked.size()) {
            size_t stop = masked.find_first_of("&;#?", begin);
            if (stop == std::string::npos) {
                stop = masked.size();
            }
            const size_t equals = masked.find('=', begin);
            if (equals < stop) {
                const std::string value = masked.substr(equals + 1, stop - equals - 1);
                out.append(masked, begin, equals + 1 - begin);
                out += forms_.count(value) != 0 || forms_.count(percentDecodeOnce(value)) != 0
                           ? std::string(kMaskedCredentials)
                           : value;
            } else {
                out.append(masked, begin, stop - begin);
            }
            if (stop < masked.size()) {
                out += masked[stop];
            }
            begin = stop + 1;
        }
        return out;
    }

    // `text` masked as mask masks it, where the text was cut short at each "..." in it (a
    // parser's message cuts a long member name or number there): the bytes before a cut that
    // may begin a spelling of a secret are masked too (SecretMaskStream::cutShort).
    inline std::string maskCut(std::string_view text) const;

    // A JSON parser's message about a reply (`what`): the reply's bytes it quotes after
    // "last read: " masked, as the number it quotes after "number out of range: " and the
    // member names of the place before it (as names are masked), both cut short where the
    // parser cut them (maskCut); its own wording (a line, a column) as it is. What the message
    // escapes again (a control character of the quoted bytes as "<U+0009>", a backslash of a
    // name as "\\") is masked both as shown and as the reply gave it, so a spelling the
    // client reads in the reply is masked in the message too.
    std::string maskParseError(const std::string& what) const {
        static constexpr std::string_view kQuoted = "last read: ";
        static constexpr std::string_view kNumber = "umber out of range: ";  // "N" or "n"
        if (empty()) {
            return what;
        }
        const size_t quoted = what.find(kQuoted);
        if (quoted != std::string::npos) {
            const size_t begin = quoted + kQuoted.size();
            const std::string_view token = std::string_view(what).substr(begin);
            return what.substr(0, begin) +
                   maskShown(token, secrets_detail::tokenAsGiven(token), false);
        }
        const size_t number = what.find(kNumber);
        if (number == std::string::npos || number == 0) {
            return what;
        }
        const size_t begin = number + kNumber.size();
        const PeerSecrets* names = namesMaskedBy();
        const std::string place = what.substr(0, number - 1);
        return (names != nullptr
                    ? names->maskShown(place, secrets_detail::namesAsGiven(place), true)
                    : place) +
               what[number - 1] + std::string(kNumber) +
               maskCut(std::string_view(what).substr(begin));
    }

    // The same, in place; true when a text was masked.
    bool maskTextsInPlace(nlohmann::json& document) const {
        if (empty()) {
            return false;
        }
        secrets_detail::SpellingScanner texts;
        secrets_detail::SpellingScanner names;
        return maskTextsWith(texts, names, document);
    }

  private:
    inline bool holdsWith(secrets_detail::SpellingScanner& scanner, std::string_view text) const;
    // Marks each run of `text` that spells a secret, as mask finds them (with `cuts`, as
    // maskCut does): 1 added to `marks` where it begins and 1 taken where it ends, at the
    // offsets of `text`, or of the text whose bytes [first, second) spelt each of its bytes
    // (`spans`) where given.
    inline void markSpellings(std::string_view text, bool cuts,
                              const std::vector<std::pair<size_t, size_t>>* spans,
                              std::vector<int>& marks) const;
    // `shown`, a peer's text as a message shows it, with each run that spells a secret as it
    // stands or as the peer gave it (`given`) replaced by one kMaskedCredentials; with `cuts`,
    // cut short at each "..." (maskCut).
    inline std::string maskShown(std::string_view shown, const secrets_detail::GivenText& given,
                                 bool cuts) const;
    inline bool maskTextsWith(secrets_detail::SpellingScanner& texts,
                              secrets_detail::SpellingScanner& names,
                              nlohmann::json& document) const;

    friend class SecretMaskStream;

    void addForms(const std::string& secret) {
        if (!secret.empty()) {
            forms_.insert(secret);
        }
    }

    void addBasicForms(const std::string& user, const std::string& password) {
        if (!user.empty() || !password.empty()) {
            forms_.insert(secrets_detail::base64(user + ":" + password));
        }
    }

    void rebuild() {
        forms_.erase("");
        matcher_.build(forms_);
        std::set<std::string> long_forms;
        for (const std::string& form : forms_) {
            if (form.size() >= kShortestSecretInNames) {
                long_forms.insert(form);
            }
        }
        name_secrets_.reset();
        if (!long_forms.empty() && long_forms.size() != forms_.size()) {
            name_secrets_ = std::make_shared<PeerSecrets>();
            name_secrets_->forms_ = std::move(long_forms);
            name_secrets_->matcher_.build(name_secrets_->forms_);
        }
    }

    // The secrets member names are masked by: these, or name_secrets_ where only some are long
    // enough (kShortestSecretInNames); none where none is.
    const PeerSecrets* namesMaskedBy() const {
        if (name_secrets_ != nullptr) {
            return name_secrets_.get();
        }
        for (const std::string& form : forms_) {
            return form.size() >= kShortestSecretInNames ? this : nullptr;
        }
        return nullptr;
    }

    std::set<std::string> forms_;
    secrets_detail::SpellingMatcher matcher_;
    std::shared_ptr<PeerSecrets> name_secrets_;  // the long ones, when some are short
};

// Masks a text that arrives in pieces (a reply as libcurl hands it over) as PeerSecrets::mask
// masks it whole: a secret split between pieces is found all the same. Bytes that may still
// belong to a spelling of a secret are held back (at most the longest secret's bytes in their
// longest spelling, plus two kFlushBytes runs) until the next piece or finish() settles them,
// so the memory held stays bounded however long the text. One stream per text; not shared
// between threads.
class SecretMaskStream {
  public:
    // Settled bytes gathered before they are written out, so a long text costs few moves.
    static constexpr size_t kFlushBytes = 4096;

    // Appends the masked form of `size` more bytes of the text to `out`, as far as it is
    // settled; false, with the stream stopped, once the request it masks for is to stop (its
    // client has gone, its time is up, its memory was refused): nothing more is written out.
    bool write(const PeerSecrets& secrets, const char* data, size_t size, std::string& out) {
        const secrets_detail::SpellingMatcher& matcher = secrets.matcher_;
        if (stopped_) {
            return false;
        }
        if (!scanner_.ready()) {
            scanner_.reset(matcher);
            matcher_ = &matcher;
        }
        const auto found = [this](uint64_t begin, uint64_t end) { markMasked(begin, end); };
        size_t i = 0;
        while (i < size) {
            const size_t from = i;
            if (scanner_.idle() && !matcher.mayBegin(static_cast<unsigned char>(data[i]))) {
                // A run that cannot begin a spelling: taken whole.
                size_t end = i + 1;
                while (end < size && end - from < kFlushBytes &&
                       !matcher.mayBegin(static_cast<unsigned char>(data[end]))) {
                    ++end;
                }
                pending_.append(data + i, end - i);
                position_ += end - i;
                i = end;
            } else {
                pending_ += data[i];
                scanner_.step(matcher, static_cast<unsigned char>(data[i]), position_, found);
                ++position_;
                ++i;
            }
            if (position_ - pending_start_ >= next_check_) {
                emitSettled(out);
            }
            if (scanner_.stopDue(i - from)) {
                stopped_ = true;
                return false;
            }
        }
        emitSettled(out);
        return true;
    }

    // Appends the rest of the text to `out`, masked; the stream then starts a new text. Nothing
    // for a stopped stream.
    void finish(std::string& out) {
        if (!stopped_) {
            if (matcher_ != nullptr) {
                scanner_.finish(*matcher_,
                                [this](uint64_t begin, uint64_t end) { markMasked(begin, end); });
            }
            emit(position_, out);
        }
        reset();
    }

    // The text was cut short after what was written (a message quotes only its first bytes):
    // the bytes at its end that may begin a spelling of a secret are masked, as the whole
    // spelling would be, so no cut leaves the first bytes of a secret standing.
    void cutShort() {
        if (stopped_ || matcher_ == nullptr) {
            return;
        }
        const uint64_t from = scanner_.undecidedFrom(*matcher_, position_);
        if (from < position_) {
            markMasked(from, position_);
        }
    }

    // Forgets what was written: the stream starts a new text.
    void reset() { *this = SecretMaskStream{}; }

    // Bytes written and held back, not yet settled.
    size_t heldBytes() const { return pending_.size(); }

    // Whether a secret was found in what was written so far.
    bool found() const { return found_; }

    // Whether the request it masked for was to stop (write gave false).
    bool stopped() const { return stopped_; }

  private:
    // Writes out the bytes no spelling under way may still claim.
    void emitSettled(std::string& out) {
        emit(scanner_.undecidedFrom(*matcher_, position_), out);
        next_check_ = (position_ - pending_start_) + kFlushBytes;
    }

    // Marks the bytes [begin, end) of the text as part of a secret. Readings settle their
    // escapes at different bytes, so a run may come before runs marked earlier (never before
    // what was written out).
    void markMasked(uint64_t begin, uint64_t end) {
        found_ = true;
        if (masked_.empty() || masked_.back().second < begin) {
            masked_.emplace_back(begin, end);  // past every run so far
            return;
        }
        if (masked_.back().first <= begin) {
            masked_.back().second = std::max(masked_.back().second, end);  // the last run goes on
            return;
        }
        auto after = masked_.end();  // the first run that begins past `end`
        while (after != masked_.begin() && std::prev(after)->first > end) {
            --after;
        }
        auto first = after;  // the first run that touches [begin, end]
        while (first != masked_.begin() && std::prev(first)->second >= begin) {
            --first;
            begin = std::min(begin, first->first);
            end = std::max(end, first->second);
        }
        masked_.insert(masked_.erase(first, after), {begin, end});
    }

    // Writes out the held bytes before `upto` (a position of the whole text).
    void emit(uint64_t upto, std::string& out) {
        if (upto <= pending_start_) {
            return;
        }
        uint64_t at = pending_start_;
        while (at < upto) {
            if (!masked_.empty() && masked_.front().first <= at) {
                if (!in_mask_) {
                    out += kMaskedCredentials;
                    in_mask_ = true;
                }
                if (masked_.front().second <= upto) {
                    at = std::max(at, masked_.front().second);
                    masked_.pop_front();
                } else {
                    at = upto;
                    masked_.front().first = upto;
                }
            } else {
                const uint64_t end = masked_.empty() ? upto : std::min(upto, masked_.front().first);
                out.append(pending_, static_cast<size_t>(at - pending_start_),
                           static_cast<size_t>(end - at));
                in_mask_ = false;
                at = end;
            }
        }
        pending_.erase(0, static_cast<size_t>(upto - pending_start_));
        pending_start_ = upto;
    }

    secrets_detail::SpellingScanner scanner_;
    const secrets_detail::SpellingMatcher* matcher_ = nullptr;  // of the text being written
    uint64_t position_ = 0;                                     // bytes of the text written so far
    uint64_t pending_start_ = 0;                                // position of pending_'s first byte
    uint64_t next_check_ = kFlushBytes;  // held bytes at which settled ones are written out
    std::string pending_;                // bytes written but not yet settled
    // Runs of the text that belong to a secret, [first, second), in order, none touching.
    std::deque<std::pair<uint64_t, uint64_t>> masked_;
    bool in_mask_ = false;  // the last byte given out was masked: a masked run goes on
    bool found_ = false;
    bool stopped_ = false;
};

inline std::string PeerSecrets::mask(std::string_view text) const {
    if (empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    SecretMaskStream stream;
    if (!stream.write(*this, text.data(), text.size(), out)) {
        if (secrets_detail::mayThrowStopped()) {
            secrets_detail::throwStopped();
        }
        return std::string(kMaskedCredentials);  // nothing of it given out unmasked
    }
    stream.finish(out);
    return out;
}

inline std::string PeerSecrets::maskCut(std::string_view text) const {
    static constexpr std::string_view kCut = "...";
    if (empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    SecretMaskStream stream;
    size_t at = 0;
    while (true) {
        const size_t cut = text.find(kCut, at);
        const size_t end = cut == std::string_view::npos ? text.size() : cut + kCut.size();
        const size_t before = cut == std::string_view::npos ? end : cut;
        bool written = stream.write(*this, text.data() + at, before - at, out);
        if (written && cut != std::string_view::npos) {
            stream.cutShort();
            written = stream.write(*this, text.data() + cut, kCut.size(), out);
        }
        if (!written) {
            if (secrets_detail::mayThrowStopped()) {
                secrets_detail::throwStopped();
            }
            return std::string(kMaskedCredentials);  // nothing of it given out unmasked
        }
        if (cut == std::string_view::npos) {
            break;
        }
        at = end;
    }
    stream.finish(out);
    return out;
}

inline void PeerSecrets::markSpellings(std::string_view text, bool cuts,
                                       const std::vector<std::pair<size_t, size_t>>* spans,
                                       std::vector<int>& marks) const {
    static constexpr std::string_view kCut = "...";
    secrets_detail::SpellingScanner scanner;
    scanner.reset(matcher_);
    const auto mark = [&](uint64_t begin, uint64_t end) {
        if (begin >= end) {
            return;
        }
        const size_t first = spans == nullptr ? begin : (*spans)[begin].first;
        const size_t past = spans == nullptr ? end : (*spans)[end - 1].second;
        ++marks[first];
        --marks[past];
    };
    size_t next_cut = cuts ? text.find(kCut) : std::string_view::npos;
    for (size_t at = 0; at < text.size(); ++at) {
        if (at == next_cut) {
            // Cut short here: what may begin a spelling is masked as the whole would be.
            mark(scanner.undecidedFrom(matcher_, at), at);
            next_cut = text.find(kCut, at + kCut.size());
        }
        const auto byte = static_cast<unsigned char>(text[at]);
        if (!scanner.idle() || matcher_.mayBegin(byte)) {
            scanner.step(matcher_, byte, at, mark);
        }
        if (((at + 1) & 4095) == 0 && scanner.stopDue(4096)) {
            if (secrets_detail::mayThrowStopped()) {
                secrets_detail::throwStopped();
            }
            mark(0, text.size());  // withheld whole: see mask
            return;
        }
    }
    scanner.finish(matcher_, mark);
}

inline std::string PeerSecrets::maskShown(std::string_view shown,
                                          const secrets_detail::GivenText& given, bool cuts) const {
    std::vector<int> marks(shown.size() + 1, 0);
    markSpellings(shown, cuts, nullptr, marks);
    markSpellings(given.text, cuts, &given.spans, marks);
    std::string out;
    out.reserve(shown.size());
    int depth = 0;
    bool masked = false;
    for (size_t i = 0; i < shown.size(); ++i) {
        depth += marks[i];
        if (depth == 0) {
            out += shown[i];
        } else if (!masked) {
            out += kMaskedCredentials;
        }
        masked = depth != 0;
    }
    return out;
}

inline bool PeerSecrets::holds(std::string_view text) const {
    if (empty()) {
        return false;
    }
    secrets_detail::SpellingScanner scanner;
    return holdsWith(scanner, text);
}

inline bool PeerSecrets::holdsWith(secrets_detail::SpellingScanner& scanner,
                                   std::string_view text) const {
    scanner.reset(matcher_);
    bool found = false;
    const auto found_one = [&found](uint64_t /*begin*/, uint64_t /*end*/) { found = true; };
    uint64_t at = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!scanner.idle() || matcher_.mayBegin(byte)) {
            scanner.step(matcher_, byte, at, found_one);
            if (found) {
                return true;
            }
        }
        ++at;
        if ((at & 4095) == 0 && scanner.stopDue(4096)) {
            if (secrets_detail::mayThrowStopped()) {
                secrets_detail::throwStopped();
            }
            return true;  // masked whole: see mask
        }
    }
    if (scanner.stopDue(at & 4095)) {
        // Many short texts (the names of a large object) add up to a stop as one long text does.
        if (secrets_detail::mayThrowStopped()) {
            secrets_detail::throwStopped();
        }
        return true;
    }
    scanner.finish(matcher_, found_one);
    return found;
}

inline bool PeerSecrets::maskTextsWith(secrets_detail::SpellingScanner& texts,
                                       secrets_detail::SpellingScanner& names,
                                       nlohmann::json& document) const {
    bool changed = false;
    if (document.is_string()) {
        std::string& text = document.get_ref<std::string&>();
        if (holdsWith(texts, text)) {
            text = mask(text);
            changed = true;
        }
    } else if (document.is_array()) {
        for (nlohmann::json& element : document) {
            changed = maskTextsWith(texts, names, element) || changed;
        }
    } else if (document.is_object()) {
        const PeerSecrets* masked_by = namesMaskedBy();
        std::vector<std::string> renamed;
        for (auto& [name, value] : document.items()) {
            changed = maskTextsWith(texts, names, value) || changed;
            if (masked_by != nullptr && masked_by->holdsWith(names, name)) {
                renamed.push_back(name);
            }
        }
        // The suffix each masked name tried last: every later name masked alike looks on from
        // there, so renaming costs one look per name whatever the names share. A name taken
        // stays taken (only names holding a secret leave, and no masked name holds one).
        std::map<std::string, size_t> tried;
        for (const std::string& name : renamed) {
            nlohmann::json value = std::move(document[name]);
            document.erase(name);
            const std::string shown = masked_by->mask(name);
            size_t& n = tried[shown];
            std::string free = n < 2 ? shown : shown + "~" + std::to_string(n);
            while (document.contains(free)) {
                n = std::max<size_t>(n + 1, 2);
                free = shown + "~" + std::to_string(n);
            }
            document[free] = std::move(value);
            if (names.stopDue(name.size() + free.size()) && secrets_detail::mayThrowStopped()) {
                secrets_detail::throwStopped();
            }
        }
        changed = changed || !renamed.empty();
    }
    return changed;
}

inline nlohmann::json PeerSecrets::maskTexts(nlohmann::json document) const {
    maskTextsInPlace(document);
    return document;
}

}  // namespace korvax::data
