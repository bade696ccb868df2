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
    uint64_t begin = 0, end = 0;
};

// Units one escape under way holds at most: "&", the longest name of kHtmlNamedReferences and the
// unit that ends it,
// or a pair of "\uXXXX".
inline constexpr size_t kMostHeldUnits = 2 + kLongestHtmlReferenceName;
// Text bytes the zeros leading a numeric character reference, or the digits of one already
// beyond kHighestCodePoint, keep held at most: the reference's bytes before are given out (a
// reference "&#0000...081;" of any length keeps little back), and a secret it begins is masked
// from there on.
inline constexpr size_t kMostHeldReferenceBytes = 64;

// What one layer of decoding reads besides JSON escapes and "%XX".
struct LayerRules {
    bool plus;        // "+" as a space, as a form is read
    bool references;  // HTML character references
};

// One layer of decoding as a client applies it to a text: JSON escapes ("\n", "\/", "\uXXXX",
// a pair of them beyond U+FFFF), "%XX", HTML character references exactly as HTML's tokenizer
// reads them in text (numeric ones with or without ";" and with any number of leading zeros,
// the named ones of kHtmlNamedReferences, the longest that matches), and, where a form is read,
// "+" as a space; anything else as itself. Reads a text one unit at a time (the text's bytes, or
// another layer's) and hands each decoded byte on with the bytes of the text that spelt it as
// soon as it is settled. Holds at most kMostHeldUnits units; allocates nothing.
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

    // Reads `unit`; calls out(byte, begin, end, as_itself) for each byte it settles (`as_itself`:
    // a unit of the input passed on as it came, not decoded).
    template <class Out>
    void feed(const Unit& unit, const LayerRules& rules, Out& out) {
        if (numeric_) {
            numericUnit(unit, rules, out);
            return;
        }
        if (held_ == 0) {
            if (unit.byte == '%' || unit.byte == '\\' || (unit.byte == '&' && rules.references)) {
                units_[held_++] = unit;
            } else {
                out(rules.plus && unit.byte == '+' ? ' ' : unit.byte, unit.begin, unit.end, true);
            }
            return;
        }
        units_[held_++] = unit;
        decide(rules, out);
    }

    // The text has ended: what is held is read as it stands.
    template <class Out>
    void finish(const LayerRules& rules, Out& out) {
        while (!idle()) {
            if (numeric_) {
                endNumeric(numeric_end_, out);
            } else if (units_[0].byte == '&' && named_best_ != 0) {
                endNamed(rules, out);
            } else {
                literalFirst(rules, out);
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

    template <class Out>
    static void emitCodePoint(uint32_t code_point, uint64_t begin, uint64_t end, Out& out) {
        Decoded bytes;
        appendUtf8(code_point, bytes);
        for (size_t i = 0; i < bytes.length; ++i) {
            out(bytes.bytes[i], begin, end, false);
        }
    }

    // Reads the units held from `from` on again, as text that follows what was settled.
    template <class Out>
    void release(size_t from, const LayerRules& rules, Out& out) {
        std::array<Unit, kMostHeldUnits> rest;
        const size_t count = held_ - from;
        std::copy(units_.begin() + static_cast<long>(from),
                  units_.begin() + static_cast<long>(held_), rest.begin());
        held_ = 0;
        for (size_t i = 0; i < count; ++i) {
            feed(rest[i], rules, out);
        }
    }

    // The first unit held begins no escape: it stands as itself.
    template <class Out>
    void literalFirst(const LayerRules& rules, Out& out) {
        out(units_[0].byte, units_[0].begin, units_[0].end, true);
        release(1, rules, out);
    }

    // Settles what the units held stand for, as far as the last one decides it.
    template <class Out>
    void decide(const LayerRules& rules, Out& out) {
        const size_t n = held_;
        const unsigned char last = units_[n - 1].byte;
        const uint64_t begin = units_[0].begin;
        const uint64_t end = units_[n - 1].end;
        if (units_[0].byte == '%') {
            if (!isHex(last)) {
                literalFirst(rules, out);
            } else if (n == 3) {
                held_ = 0;
                out(static_cast<unsigned char>(hexValue(1, 2)), begin, end, false);
            }
            return;
        }
        if (units_[0].byte == '\\') {
            if (n == 2) {
                const int escaped = shortEscapeByte(last);
                if (escaped >= 0) {
                    held_ = 0;
                    out(static_cast<unsigned char>(escaped), begin, end, false);
                } else if (last != 'u') {
                    literalFirst(rules, out);
                }
                return;
            }
            const bool fits = n <= 6 || n >= 9 ? isHex(last) : last == (n == 7 ? '\\' : 'u');
            if (!fits) {
                literalFirst(rules, out);
                return;
            }
            if (n == 6) {
                const uint32_t unit = hexValue(2, 4);
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    literalFirst(rules, out);
                } else if (unit < 0xD800 || unit > 0xDBFF) {
                    held_ = 0;
                    emitCodePoint(unit, begin, end, out);
                }
            } else if (n == 12) {
                const uint32_t low = hexValue(8, 4);
                if (low < 0xDC00 || low > 0xDFFF) {
                    literalFirst(rules, out);
                } else {
                    held_ = 0;
                    emitCodePoint(0x10000 + ((hexValue(2, 4) - 0xD800) << 10) + (low - 0xDC00),
                                  begin, end, out);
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
                literalFirst(rules, out);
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
                literalFirst(rules, out);
                return;
            }
            numeric_ = true;
            numeric_hex_ = hex;
            numeric_value_ = static_cast<uint32_t>(digit);
            numeric_begin_ = begin;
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
                endNamed(rules, out);  // no longer name goes on from it
            }
            return;
        }
        if (named_best_ != 0) {
            endNamed(rules, out);
        } else {
            literalFirst(rules, out);
        }
    }

    // The longest name read stands for its code points; the units after it are read again.
    template <class Out>
    void endNamed(const LayerRules& rules, Out& out) {
        const HtmlNamedReference& reference = kHtmlNamedReferences[named_entry_];
        const uint64_t begin = units_[0].begin;
        const uint64_t end = units_[named_best_ - 1].end;
        emitCodePoint(reference.first, begin, end, out);
        if (reference.second != 0) {
            emitCodePoint(reference.second, begin, end, out);
        }
        const size_t best = named_best_;
        named_best_ = 0;
        release(best, rules, out);
    }

    // A unit after the digits of a numeric reference began: another digit, or its end.
    template <class Out>
    void numericUnit(const Unit& unit, const LayerRules& rules, Out& out) {
        const unsigned char c = unit.byte;
        const int digit = numeric_hex_ ? hexDigitValue(static_cast<char>(c))
                                       : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) {
            endNumeric(c == ';' ? unit.end : numeric_end_, out);
            if (c != ';') {
                feed(unit, rules, out);
            }
            return;
        }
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
        emitCodePoint(numericReferenceCodePoint(numeric_value_), numeric_begin_, end, out);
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
// with and without "+" as a space; and each of those decoded by a second layer (two layers of
// any of the decodings, in any order: "%2551", "\u0026#81;", "&amp;#81;", "Qz7%2BWx9p"), with
// the matcher's state in each and where each of its last decoded bytes began in the text, so a
// string found is known from its first byte to its last. Each text byte costs a bounded number
// of steps in each reading; nothing is allocated past reset. One per text; not shared between
// threads.
class SpellingScanner {
  public:
    // Readings: the text as written out, then one per layer (kFirstLayers, kSecondLayers).
    static constexpr size_t kReadingCount = 8;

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
        for (EscapeLayer& layer : first_) {
            layer.clear();
        }
        for (EscapeLayer& layer : second_) {
            layer.clear();
        }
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
        const Unit unit{c, at, at + 1};
        for (size_t f = 0; f < first_.size(); ++f) {
            auto decoded = [&](unsigned char byte, uint64_t begin, uint64_t end, bool as_itself) {
                fromFirst(matcher, f, byte, begin, end, as_itself, found);
            };
            first_[f].feed(unit, kFirstLayers[f].rules, decoded);
        }
        layers_busy_ = false;
        for (const EscapeLayer& layer : first_) {
            layers_busy_ = layers_busy_ || !layer.idle();
        }
        for (const EscapeLayer& layer : second_) {
            layers_busy_ = layers_busy_ || !layer.idle();
        }
    }

    // The text has ended: what is left is read as it stands.
    template <class Found>
    void finish(const SpellingMatcher& matcher, Found&& found) {
        writeOut(matcher, true, found);
        for (size_t f = 0; f < first_.size(); ++f) {
            auto decoded = [&](unsigned char byte, uint64_t begin, uint64_t end, bool as_itself) {
                fromFirst(matcher, f, byte, begin, end, as_itself, found);
            };
            first_[f].finish(kFirstLayers[f].rules, decoded);
        }
        for (size_t s = 0; s < second_.size(); ++s) {
            auto decoded = [&](unsigned char byte, uint64_t begin, uint64_t end, bool) {
                match(matcher, kSecondLayers[s].reading, byte, begin, end, found);
            };
            second_[s].finish(kSecondLayers[s].rules, decoded);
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
        for (const EscapeLayer& layer : first_) {
            if (!layer.idle()) {
                first = std::min(first, layer.heldFrom());
            }
        }
        for (const EscapeLayer& layer : second_) {
            if (!layer.idle()) {
                first = std::min(first, layer.heldFrom());
            }
        }
        return first;
    }

  private:
    static constexpr size_t kWrittenOut = 0;  // the reading of the text as written out
    static constexpr size_t kNoReading = kReadingCount;
    struct FirstLayer {
        LayerRules rules;       // "+" is read as a space after it (plain and spaced views)
        size_t reading;         // of its plain view; kNoReading where it is only decoded again
        size_t spaced_reading;  // of its view with "+" as a space; kNoReading for none
    };
    struct SecondLayer {
        size_t first;  // of kFirstLayers, whose bytes it decodes again
        bool spaced;   // reads the first layer's view with "+" as a space
        LayerRules rules;
        size_t reading;
    };
    // Every decoding read once, with "+" as a space or not, and twice: "+" as a space in the
    // second layer, the first or neither (in both it is the second's). A first layer reads "+"
    // as itself; its view with "+" as a space is the same bytes with each "+" it passed on as it
    // came read as a space. A reference's digits or name may be encoded by the layer over it in
    // part ("&#0\u0030;", "&amp%3B"): read whole by a first layer that leaves references to the
    // second (a first layer that read them would end "&#0" at the "\").
    static constexpr std::array<FirstLayer, 2> kFirstLayers = {
        {{{false, true}, 1, 2}, {{false, false}, kNoReading, kNoReading}}};
    static constexpr std::array<SecondLayer, 5> kSecondLayers = {{{0, false, {false, true}, 3},
                                                                  {0, false, {true, true}, 4},
                                                                  {1, false, {false, true}, 5},
                                                                  {1, false, {true, true}, 6},
                                                                  {1, true, {false, true}, 7}}};

    struct State {
        uint32_t node = 0;     // of the matcher
        uint64_t decoded = 0;  // bytes decoded so far
    };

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

    // Byte `c` of first layer `f`'s decoding, spelt by the text's bytes [begin, end) (`as_itself`:
    // a text byte it passed on as it came).
    template <class Found>
    void fromFirst(const SpellingMatcher& matcher, size_t f, unsigned char c, uint64_t begin,
                   uint64_t end, bool as_itself, Found& found) {
        const unsigned char spaced = as_itself && c == '+' ? ' ' : c;
        if (kFirstLayers[f].reading != kNoReading) {
            match(matcher, kFirstLayers[f].reading, c, begin, end, found);
        }
        if (kFirstLayers[f].spaced_reading != kNoReading) {
            match(matcher, kFirstLayers[f].spaced_reading, spaced, begin, end, found);
        }
        for (size_t s = 0; s < second_.size(); ++s) {
            if (kSecondLayers[s].first != f) {
                continue;
            }
            auto decoded = [&](unsigned char byte, uint64_t from, uint64_t to, bool) {
                match(matcher, kSecondLayers[s].reading, byte, from, to, found);
            };
            const Unit unit{kSecondLayers[s].spaced ? spaced : c, begin, end};
            second_[s].feed(unit, kSecondLayers[s].rules, decoded);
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
    std::array<EscapeLayer, kFirstLayers.size()> first_{};
    std::array<EscapeLayer, kSecondLayers.size()> second_{};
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
    // parser cut them (maskCut); its own wording (a line, a column) as it is.
    std::string maskParseError(const std::string& what) const {
        static constexpr std::string_view kQuoted = "last read: ";
        static constexpr std::string_view kNumber = "umber out of range: ";  // "N" or "n"
        const size_t quoted = what.find(kQuoted);
        if (quoted != std::string::npos) {
            const size_t begin = quoted + kQuoted.size();
            return what.substr(0, begin) + mask(std::string_view(what).substr(begin));
        }
        const size_t number = what.find(kNumber);
        if (number == std::string::npos || number == 0 || empty()) {
            return what;
        }
        const size_t begin = number + kNumber.size();
        const PeerSecrets* names = namesMaskedBy();
        const std::string place = what.substr(0, number - 1);
        return (names != nullptr ? names->maskCut(place) : place) + what[number - 1] +
               std::string(kNumber) + maskCut(std::string_view(what).substr(begin));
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
