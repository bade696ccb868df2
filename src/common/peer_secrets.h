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

// One way a client may read a text: the decodings it applies to the whole of it.
struct Reading {
    // Bytes that are not UTF-8 read as U+FFFD, as the daemon writes a text out in its answers.
    bool replaced;
    // JSON escapes ("\n", "\/", "\uXXXX", a pair of them beyond U+FFFF), "%XX" and HTML character
    // references ("&#81;", "&#x51;", "&amp;" "&quot;" "&lt;" "&gt;" "&apos;") read as what they
    // stand for.
    bool escapes;
    // The bytes so decoded are percent-decoded again: a text encoded twice ("%2551",
    // "\u002551", "%25%35%31").
    bool twice;
    // "+" read as a space, as a form is.
    bool plus_space;
};

// Every reading the mask looks at a text in: the text as the daemon writes it out, and its bytes
// as they are decoded each way.
inline constexpr std::array<Reading, 4> kReadings = {{
    {true, false, false, false},
    {false, true, false, false},
    {false, true, true, false},
    {false, true, true, true},
}};

// Bytes one escape takes at most ("&#x" with kMostReferenceDigits digits and ";", a pair of
// "\uXXXX"), with room to spare.
inline constexpr size_t kMostEscapeBytes = 16;
// Digits a numeric character reference has at most (leading zeros included).
inline constexpr size_t kMostReferenceDigits = 8;

// What the bytes at the start of a text stand for in a reading: `length` bytes (`bytes`), taking
// `consumed` bytes of the text; none consumed where the bytes that follow decide it.
struct Decoded {
    size_t consumed = 0;
    size_t length = 0;
    std::array<unsigned char, 4> bytes{};
};

// Whether byte `c` may begin something a reading decodes (then it is read with readEscape).
inline bool beginsEscape(const Reading& how, unsigned char c) {
    if (how.plus_space && c == '+') {
        return true;
    }
    return (how.replaced && c >= 0x80) || (how.escapes && (c == '%' || c == '\\' || c == '&'));
}

// The escape at the start of `b` (`n` bytes, `final`: no more follow): 1 with the code point
// (`byte`: a byte) it stands for and the bytes it takes, 0 where the bytes that follow decide it,
// -1 where none begins there.
inline int readEscape(const unsigned char* b, size_t n, bool final, uint32_t* value, bool* byte,
                      size_t* used) {
    const auto at = [&](size_t i) { return i < n ? static_cast<int>(b[i]) : -1; };
    const int undecided = final ? -1 : 0;
    const auto hexDigits = [&](size_t from, size_t count, uint32_t* out) {
        uint32_t v = 0;
        for (size_t i = from; i < from + count; ++i) {
            if (at(i) < 0) {
                return undecided;
            }
            const int digit = hexDigitValue(static_cast<char>(at(i)));
            if (digit < 0) {
                return -1;
            }
            v = v * 16 + static_cast<uint32_t>(digit);
        }
        *out = v;
        return 1;
    };
    *byte = false;
    if (b[0] == '%') {
        *byte = true;
        *used = 3;
        return hexDigits(1, 2, value);
    }
    if (b[0] == '\\') {
        if (at(1) < 0) {
            return undecided;
        }
        const int escaped = shortEscapeByte(static_cast<unsigned char>(at(1)));
        if (escaped >= 0) {
            *value = static_cast<uint32_t>(escaped);
            *used = 2;
            return 1;
        }
        if (at(1) != 'u') {
            return -1;
        }
        uint32_t unit = 0;
        if (const int read = hexDigits(2, 4, &unit); read != 1) {
            return read;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return -1;
        }
        if (unit < 0xD800 || unit > 0xDBFF) {
            *value = unit;
            *used = 6;
            return 1;
        }
        for (const auto& [i, c] : {std::pair<size_t, int>{6, '\\'}, {7, 'u'}}) {
            if (at(i) < 0) {
                return undecided;
            }
            if (at(i) != c) {
                return -1;
            }
        }
        uint32_t low = 0;
        if (const int read = hexDigits(8, 4, &low); read != 1) {
            return read;
        }
        if (low < 0xDC00 || low > 0xDFFF) {
            return -1;
        }
        *value = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        *used = 12;
        return 1;
    }
    // "&": a character reference.
    if (at(1) < 0) {
        return undecided;
    }
    if (at(1) != '#') {
        static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed = {
            {{"amp;", '&'}, {"quot;", '"'}, {"lt;", '<'}, {"gt;", '>'}, {"apos;", '\''}}};
        bool open = false;
        for (const auto& [name, stands] : kNamed) {
            size_t i = 0;
            while (i < name.size() && at(1 + i) == name[i]) {
                ++i;
            }
            if (i == name.size()) {
                *value = static_cast<unsigned char>(stands);
                *used = 1 + name.size();
                return 1;
            }
            open = open || at(1 + i) < 0;
        }
        return open ? undecided : -1;
    }
    if (at(2) < 0) {
        return undecided;
    }
    const bool hex = at(2) == 'x' || at(2) == 'X';
    size_t i = hex ? 3 : 2;
    const size_t first = i;
    uint32_t v = 0;
    for (;; ++i) {
        if (at(i) < 0) {
            return undecided;
        }
        const int digit = hex ? hexDigitValue(static_cast<char>(at(i)))
                              : (at(i) >= '0' && at(i) <= '9' ? at(i) - '0' : -1);
        if (digit < 0) {
            break;
        }
        if (i - first == kMostReferenceDigits) {
            return -1;
        }
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    }
    if (i == first || at(i) != ';' || v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return -1;
    }
    *value = v;
    *used = i + 1;
    return 1;
}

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

// What the bytes at the start of `b` (`n` of them, at least one; `final`: no more follow) stand
// for in reading `how`.
inline Decoded readAt(const Reading& how, const unsigned char* b, size_t n, bool final) {
    Decoded out;
    out.consumed = 1;
    out.length = 1;
    out.bytes[0] = b[0];
    if (how.plus_space && b[0] == '+') {
        out.bytes[0] = ' ';
        return out;
    }
    if (!beginsEscape(how, b[0])) {
        return out;
    }
    if (b[0] >= 0x80) {
        return readCharacter(b, n, final);
    }
    uint32_t value = 0;
    bool byte = false;
    size_t used = 0;
    const int read = readEscape(b, n, final, &value, &byte, &used);
    if (read == 0) {
        return Decoded{};
    }
    if (read < 0) {
        return out;  // the byte as itself
    }
    out.consumed = used;
    if (byte) {
        out.bytes[0] = static_cast<unsigned char>(value);
    } else {
        appendUtf8(value, out);
    }
    return out;
}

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
            for (int c = 0; c < 256; ++c) {
                for (const Reading& how : kReadings) {
                    begins_[static_cast<size_t>(c)] =
                        begins_[static_cast<size_t>(c)] ||
                        beginsEscape(how, static_cast<unsigned char>(c));
                }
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

// Where a text read so far stands in each reading: the bytes of an escape not yet decided, the
// matcher's state, and where each of the last decoded bytes began in the text, so a string found
// is known from its first byte to its last. Each text byte costs a bounded number of steps per
// reading. One per text; not shared between threads.
class SpellingScanner {
  public:
    // Starts a new text, for `matcher`. Keeps what it allocated for a text before.
    void reset(const SpellingMatcher& matcher) {
        size_t ring = 1;
        while (ring <= matcher.longest()) {
            ring *= 2;
        }
        if (ring_ < ring) {
            // Left as allocated: an entry is read only after it was written.
            starts_.reset(new uint64_t[ring * kReadings.size()]);
            ring_ = ring;
        }
        for (State& state : states_) {
            state = State{};
        }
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
    bool idle() const {
        for (const State& state : states_) {
            if (state.node != 0 || state.pending != 0 || state.units != 0) {
                return false;
            }
        }
        return true;
    }

    // Reads byte `c`, at `at` of the text; calls found(begin, end) for the bytes [begin, end) of
    // every spelling a string found ends.
    template <class Found>
    void step(const SpellingMatcher& matcher, unsigned char c, uint64_t at, Found&& found) {
        for (size_t r = 0; r < kReadings.size(); ++r) {
            State& state = states_[r];
            if (state.pending == 0 && !beginsEscape(kReadings[r], c)) {
                take(matcher, r, c, at, at + 1, found);
                continue;
            }
            if (state.pending == 0) {
                state.pending_at = at;
            }
            state.bytes[state.pending++] = c;
            decode(matcher, r, false, found);
        }
    }

    // The text has ended: what is left is read as it stands.
    template <class Found>
    void finish(const SpellingMatcher& matcher, Found&& found) {
        for (size_t r = 0; r < kReadings.size(); ++r) {
            decode(matcher, r, true, found);
            decodeAgain(matcher, r, true, found);
        }
    }

    // The first byte of the text a spelling under way may still claim; `end` when none.
    uint64_t undecidedFrom(const SpellingMatcher& matcher, uint64_t end) const {
        uint64_t first = end;
        for (size_t r = 0; r < kReadings.size(); ++r) {
            const State& state = states_[r];
            if (state.node != 0) {
                first = std::min(first, began(r, state.decoded - matcher.depth(state.node)));
            } else if (state.units != 0) {
                first = std::min(first, state.unit[0].begin);
            } else if (state.pending != 0) {
                first = std::min(first, state.pending_at);
            }
        }
        return first;
    }

  private:
    // A byte of a reading's first decoding, spelt by the text's bytes [begin, end).
    struct Unit {
        unsigned char byte = 0;
        uint64_t begin = 0, end = 0;
    };
    struct State {
        uint32_t node = 0;        // of the matcher
        uint64_t decoded = 0;     // bytes decoded so far
        uint64_t pending_at = 0;  // where the first byte of `bytes` stands in the text
        size_t pending = 0;       // bytes of an escape not yet decided
        std::array<unsigned char, kMostEscapeBytes> bytes{};
        // Of a reading that decodes twice: the bytes of a percent-encoding not yet decided.
        size_t units = 0;
        std::array<Unit, 3> unit{};
    };

    uint64_t began(size_t reading, uint64_t decoded) const {
        return starts_[reading * ring_ + (decoded & (ring_ - 1))];
    }

    template <class Found>
    void decode(const SpellingMatcher& matcher, size_t r, bool final, Found& found) {
        State& state = states_[r];
        while (state.pending != 0) {
            const Decoded read = readAt(kReadings[r], state.bytes.data(), state.pending, final);
            if (read.consumed == 0) {
                return;
            }
            const uint64_t begin = state.pending_at;
            const uint64_t end = begin + read.consumed;
            std::copy(state.bytes.begin() + static_cast<long>(read.consumed),
                      state.bytes.begin() + static_cast<long>(state.pending), state.bytes.begin());
            state.pending -= read.consumed;
            state.pending_at = end;
            for (size_t i = 0; i < read.length; ++i) {
                take(matcher, r, read.bytes[i], begin, end, found);
            }
        }
    }

    // Byte `c` of reading `r`'s first decoding, spelt by the text's bytes [begin, end).
    template <class Found>
    void take(const SpellingMatcher& matcher, size_t r, unsigned char c, uint64_t begin,
              uint64_t end, Found& found) {
        State& state = states_[r];
        if (!kReadings[r].twice || (state.units == 0 && c != '%')) {
            match(matcher, r, c, begin, end, found);
            return;
        }
        state.unit[state.units++] = Unit{c, begin, end};
        decodeAgain(matcher, r, false, found);
    }

    // Percent-decodes the units held, as far as they are decided (`final`: all are).
    template <class Found>
    void decodeAgain(const SpellingMatcher& matcher, size_t r, bool final, Found& found) {
        State& state = states_[r];
        while (state.units != 0) {
            const Unit* unit = state.unit.data();
            if (unit[0].byte == '%') {
                const int high =
                    state.units > 1 ? hexDigitValue(static_cast<char>(unit[1].byte)) : -2;
                const int low =
                    state.units > 2 ? hexDigitValue(static_cast<char>(unit[2].byte)) : -2;
                if (high >= 0 && low >= 0) {
                    state.units = 0;
                    match(matcher, r, static_cast<unsigned char>(high * 16 + low), unit[0].begin,
                          unit[2].end, found);
                    return;
                }
                if (!final && (high == -2 || (high >= 0 && low == -2))) {
                    return;  // the next bytes decide
                }
            }
            const Unit first = unit[0];
            std::copy(state.unit.begin() + 1, state.unit.begin() + static_cast<long>(state.units),
                      state.unit.begin());
            --state.units;
            match(matcher, r, first.byte, first.begin, first.end, found);
        }
    }

    // Decoded byte `c` of reading `r`, spelt by the text's bytes [begin, end).
    template <class Found>
    void match(const SpellingMatcher& matcher, size_t r, unsigned char c, uint64_t begin,
               uint64_t end, Found& found) {
        State& state = states_[r];
        starts_[r * ring_ + (state.decoded & (ring_ - 1))] = begin;
        ++state.decoded;
        state.node = matcher.next(state.node, c);
        const uint32_t matched = matcher.matched(state.node);
        if (matched != 0) {
            found(began(r, state.decoded - matched), end);
        }
    }

    std::array<State, kReadings.size()> states_{};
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
// as a client reading it may decode it (secrets_detail::kReadings): JSON escapes, "%XX" (also
// encoded twice, "%25XX" or "\u0025XX"), HTML character references and "+" for a space, mixed
// freely, with bytes that are not UTF-8 read as the U+FFFD the daemon writes for them. One pass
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

    // A JSON parser's message about a reply (`what`): the reply's bytes it quotes after
    // "last read: " masked, as the number it quotes after "number out of range: " and the
    // member names of the place before it (as names are masked); its own wording (a line, a
    // column) as it is.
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
        return (names != nullptr ? names->mask(place) : place) + what[number - 1] +
               std::string(kNumber) + mask(std::string_view(what).substr(begin));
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
    scanner.stopDue(at & 4095);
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
        for (const std::string& name : renamed) {
            nlohmann::json value = std::move(document[name]);
            document.erase(name);
            const std::string shown = masked_by->mask(name);
            std::string free = shown;
            for (size_t n = 2; document.contains(free); ++n) {
                free = shown + "~" + std::to_string(n);
            }
            document[free] = std::move(value);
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
