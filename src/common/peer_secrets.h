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
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

// Bytes of the well-formed UTF-8 character that begins at `at` of `text`, with its code point;
// 0 where none begins there (a continuation byte, a malformed or overlong sequence).
inline size_t utf8Character(const std::string& text, size_t at, uint32_t* code_point) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t value = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *code_point = value;
    return length;
}

// Finds every spelling of a set of byte strings in a text, where each byte of a string may be
// written as itself, as "%XX", or as a JSON escape ("\n", "\/", or "\uXXXX" for the whole
// character it begins, a pair of them beyond U+FFFF), hexadecimal digits of either case, all
// mixed freely: the forms in which servers quote what they were sent (percent-encoded paths,
// JSON encoders that escape "+&<>'" or everything beyond ASCII), and that a client reading the
// text decodes. Bit-parallel: every string is a row of bits, one per byte matched so far, in
// each state of an escape being read; a step per text byte costs a few operations per 64 bytes
// of string, whatever the text holds. Built once, then only read.
class SpellingMatcher {
  public:
    // The states of a string's row, each one bit per byte of the string matched so far.
    enum Phase : uint8_t {
        kAt,           // between spelt bytes
        kPercent,      // "%" read
        kPercentHigh,  // "%X" read
        kBackslash,    // "\" read
        kUnit,         // "\u" and 0-3 digits of a character's (first) code unit read: 4 phases
        kHighDone = kUnit + 4,  // a high surrogate read; "\uXXXX" of the low one must follow
        kLowBackslash,          // ... its "\" read
        kLowUnit,               // "\u" and 0-3 digits of the low surrogate read: 4 phases
        kPhases = kLowUnit + 4,
    };
    // Bytes of text a spelling takes at most per byte of the string ("\u002B"), and at most for
    // an escape read halfway (a high surrogate and "\uXXX").
    static constexpr size_t kMostBytesPerByte = 6;
    static constexpr size_t kMostPartialBytes = 11;

    struct Pattern {
        std::string bytes;
        size_t words = 0;   // of one row: bits for 0 ... bytes.size() bytes matched
        size_t offset = 0;  // of its kPhases rows in a scanner's state
        // Each a row per value: the positions whose byte (or nibble, or digit of the code
        // unit) it is.
        std::vector<uint64_t> raw;                   // 256 rows
        std::vector<uint64_t> high, low;             // 16 rows each: the byte's nibbles
        std::vector<uint64_t> unit[2][4];            // 16 rows each: digit d of code unit u
        std::vector<uint64_t> starts[5];             // [k]: a character of k bytes begins; [0]: any
        std::vector<uint64_t> inside;                // positions before the end
        std::vector<uint8_t> char_length;            // per byte: of the character it begins, or 0
        std::vector<std::array<uint16_t, 2>> units;  // per byte: that character's code units
    };

    void build(const std::set<std::string>& strings) {
        patterns_.clear();
        begins_.fill(false);
        state_words_ = 0;
        for (const std::string& text : strings) {
            if (text.empty()) {
                continue;
            }
            Pattern p;
            p.bytes = text;
            p.words = text.size() / 64 + 1;
            p.offset = state_words_;
            state_words_ += p.words * kPhases;
            const auto row = [&p](size_t count) { return std::vector<uint64_t>(count * p.words); };
            p.raw = row(256);
            p.high = row(16);
            p.low = row(16);
            for (auto& unit : p.unit) {
                for (auto& digit : unit) {
                    digit = row(16);
                }
            }
            for (auto& start : p.starts) {
                start = row(1);
            }
            p.inside = row(1);
            p.char_length.assign(text.size(), 0);
            p.units.assign(text.size(), {0, 0});
            for (size_t i = 0; i < text.size(); ++i) {
                const auto set = [&p, i](std::vector<uint64_t>& rows, size_t value) {
                    rows[value * p.words + i / 64] |= uint64_t{1} << (i % 64);
                };
                const auto c = static_cast<unsigned char>(text[i]);
                set(p.raw, c);
                set(p.high, c >> 4);
                set(p.low, c & 15);
                set(p.inside, 0);
                uint32_t code_point = 0;
                const size_t length = utf8Character(text, i, &code_point);
                if (length == 0) {
                    continue;
                }
                std::array<uint16_t, 2> units{static_cast<uint16_t>(code_point), 0};
                if (code_point > 0xFFFF) {
                    units = {static_cast<uint16_t>(0xD800 + ((code_point - 0x10000) >> 10)),
                             static_cast<uint16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF))};
                }
                p.char_length[i] = static_cast<uint8_t>(length);
                p.units[i] = units;
                set(p.starts[length], 0);
                set(p.starts[0], 0);
                for (size_t u = 0; u < (length == 4 ? 2u : 1u); ++u) {
                    for (size_t d = 0; d < 4; ++d) {
                        set(p.unit[u][d], (units[u] >> (12 - 4 * d)) & 15);
                    }
                }
            }
            begins_[static_cast<unsigned char>(text[0])] = true;
            patterns_.push_back(std::move(p));
        }
        if (!patterns_.empty()) {
            begins_['%'] = true;
            begins_['\\'] = true;
        }
    }

    const std::vector<Pattern>& patterns() const { return patterns_; }
    size_t stateWords() const { return state_words_; }
    // Whether byte `c` may begin a spelling of some string.
    bool mayBegin(unsigned char c) const { return begins_[c]; }

    // The first byte of the longest spelling of pattern `index` that ends just before `end`, in
    // a text whose bytes from `lowest` on `byte` reads; `end` when none does.
    template <class ByteAt>
    uint64_t earliestStart(size_t index, uint64_t end, uint64_t lowest, ByteAt byte) const {
        const Pattern& p = patterns_[index];
        const size_t length = p.bytes.size();
        // starts[i]: where spellings of bytes i... of the string begin, each ending at `end`.
        std::vector<std::vector<uint64_t>> starts(length + 1);
        starts[length].push_back(end);
        const auto digitsAre = [&](uint64_t at, uint16_t unit) {
            if (byte(at) != '\\' || byte(at + 1) != 'u') {
                return false;
            }
            for (uint64_t d = 0; d < 4; ++d) {
                if (hexDigitValue(static_cast<char>(byte(at + 2 + d))) !=
                    ((unit >> (12 - 4 * d)) & 15)) {
                    return false;
                }
            }
            return true;
        };
        for (size_t i = length; i-- > 0;) {
            std::vector<uint64_t>& found = starts[i];
            const auto b = static_cast<unsigned char>(p.bytes[i]);
            for (const uint64_t at : starts[i + 1]) {
                if (at >= lowest + 1 && byte(at - 1) == b) {
                    found.push_back(at - 1);
                }
                if (at >= lowest + 2 && byte(at - 2) == '\\' &&
                    shortEscapeByte(byte(at - 1)) == b) {
                    found.push_back(at - 2);
                }
                if (at >= lowest + 3 && byte(at - 3) == '%' &&
                    hexDigitValue(static_cast<char>(byte(at - 2))) == b >> 4 &&
                    hexDigitValue(static_cast<char>(byte(at - 1))) == (b & 15)) {
                    found.push_back(at - 3);
                }
            }
            const size_t char_length = p.char_length[i];
            if (char_length != 0) {
                const size_t spelt = char_length == 4 ? 12 : 6;
                for (const uint64_t at : starts[i + char_length]) {
                    if (at >= lowest + spelt && digitsAre(at - spelt, p.units[i][0]) &&
                        (spelt == 6 || digitsAre(at - 6, p.units[i][1]))) {
                        found.push_back(at - spelt);
                    }
                }
            }
            std::sort(found.begin(), found.end());
            found.erase(std::unique(found.begin(), found.end()), found.end());
        }
        return starts[0].empty() ? end : starts[0].front();
    }

  private:
    std::vector<Pattern> patterns_;
    std::array<bool, 256> begins_{};
    size_t state_words_ = 0;
};

// Where a text read so far stands in the spellings of a SpellingMatcher's strings: the rows of
// bits each step reads and writes. One per text; not shared between threads.
class SpellingScanner {
  public:
    using Phase = SpellingMatcher::Phase;

    // Starts a new text, for `matcher`.
    void reset(const SpellingMatcher& matcher) {
        state_.assign(matcher.stateWords(), 0);
        next_.assign(matcher.stateWords(), 0);
        busy_.assign(matcher.patterns().size(), 0);
        escaping_.assign(matcher.patterns().size(), 0);
        busy_count_ = 0;
        size_t words = 1;
        for (const auto& p : matcher.patterns()) {
            words = std::max(words, p.words);
            state_[p.offset] = 1;  // no byte matched: a spelling may begin anywhere
        }
        carry_.assign(words * 5, 0);
        ready_ = true;
    }
    bool ready() const { return ready_; }
    // Nothing is being read: only a byte for which the matcher's mayBegin holds changes that.
    bool idle() const { return busy_count_ == 0; }

    // Reads byte `c`; appends to `matched` every pattern a spelling of which ends with it.
    void step(const SpellingMatcher& matcher, unsigned char c, std::vector<size_t>& matched) {
        const std::vector<SpellingMatcher::Pattern>& patterns = matcher.patterns();
        const bool escape = c == '%' || c == '\\';
        for (size_t index = 0; index < patterns.size(); ++index) {
            if (busy_[index] == 0 && !escape &&
                (patterns[index].raw[c * patterns[index].words] & 1) == 0) {
                continue;  // nothing under way, and `c` begins no spelling of this one
            }
            const SpellingMatcher::Pattern& pattern = patterns[index];
            bool busy = false;
            bool found = false;
            if (escaping_[index] == 0 && c != '%' && c != '\\') {
                // No escape under way nor begun: only the bytes spelt as themselves move on.
                found = stepRaw(pattern, c, &busy);
            } else {
                found = stepPattern(pattern, c);
                escaping_[index] = escapeUnderWay(pattern) ? 1 : 0;
                busy = escaping_[index] != 0 || holdsMore(pattern);
            }
            if (found) {
                matched.push_back(index);
            }
            busy_count_ += static_cast<size_t>(busy) - busy_[index];
            busy_[index] = busy ? 1 : 0;
        }
    }

    // Bytes read last that may still belong to a spelling under way: they cannot be settled.
    size_t undecidedBytes(const SpellingMatcher& matcher) const {
        size_t most = 0;
        for (size_t index = 0; index < busy_.size(); ++index) {
            if (busy_[index] == 0) {
                continue;
            }
            const auto& p = matcher.patterns()[index];
            size_t bytes = 0;
            for (size_t w = p.words * SpellingMatcher::kPhases; w-- > 0;) {
                uint64_t bits = state_[p.offset + w];
                if (w == 0) {
                    bits &= ~uint64_t{1};  // the row of no byte matched
                }
                if (bits != 0) {
                    const size_t row_word = w % p.words;
                    bytes = std::max(
                        bytes, row_word * 64 + 63 - static_cast<size_t>(__builtin_clzll(bits)));
                }
            }
            most = std::max(most, bytes * SpellingMatcher::kMostBytesPerByte +
                                      SpellingMatcher::kMostPartialBytes + 1);
        }
        return most;
    }

  private:
    uint64_t* row(const SpellingMatcher::Pattern& p, std::vector<uint64_t>& state, size_t phase) {
        return state.data() + p.offset + phase * p.words;
    }

    // One byte of the text for one pattern; true when a spelling of it ends here.
    bool stepPattern(const SpellingMatcher::Pattern& p, unsigned char c) {
        const size_t words = p.words;
        const int hex = hexDigitValue(static_cast<char>(c));
        const int escaped = shortEscapeByte(c);
        const uint64_t* raw = p.raw.data() + c * words;
        uint64_t* next = next_.data() + p.offset;
        std::fill(next, next + words * SpellingMatcher::kPhases, 0);
        const auto cur = [&](size_t phase) { return row(p, state_, phase); };
        const auto nxt = [&](size_t phase) { return row(p, next_, phase); };
        // Rows shifted by 1, 2, 3 and 4 bytes matched into kAt.
        uint64_t* by1 = carry_.data();
        uint64_t* by2 = by1 + words;
        uint64_t* by3 = by2 + words;
        uint64_t* by4 = by3 + words;
        uint64_t* done = by4 + words;
        for (size_t w = 0; w < words; ++w) {
            const uint64_t at = cur(Phase::kAt)[w];
            uint64_t one = at & raw[w];
            if (escaped >= 0) {
                one |= cur(Phase::kBackslash)[w] & p.raw[static_cast<size_t>(escaped) * words + w];
            }
            if (c == '%') {
                nxt(Phase::kPercent)[w] = at & p.inside[w];
            }
            if (c == '\\') {
                nxt(Phase::kBackslash)[w] = at & p.inside[w];
                nxt(Phase::kLowBackslash)[w] = cur(Phase::kHighDone)[w];
            }
            if (c == 'u') {
                nxt(Phase::kUnit)[w] = cur(Phase::kBackslash)[w] & p.starts[0][w];
                nxt(Phase::kLowUnit)[w] = cur(Phase::kLowBackslash)[w];
            }
            done[w] = 0;
            by4[w] = 0;
            if (hex >= 0) {
                const size_t h = static_cast<size_t>(hex) * words + w;
                nxt(Phase::kPercentHigh)[w] = cur(Phase::kPercent)[w] & p.high[h];
                one |= cur(Phase::kPercentHigh)[w] & p.low[h];
                for (size_t d = 0; d < 3; ++d) {
                    nxt(Phase::kUnit + d + 1)[w] = cur(Phase::kUnit + d)[w] & p.unit[0][d][h];
                    nxt(Phase::kLowUnit + d + 1)[w] = cur(Phase::kLowUnit + d)[w] & p.unit[1][d][h];
                }
                done[w] = cur(Phase::kUnit + 3)[w] & p.unit[0][3][h];
                nxt(Phase::kHighDone)[w] = done[w] & p.starts[4][w];
                by4[w] = cur(Phase::kLowUnit + 3)[w] & p.unit[1][3][h];
            }
            by1[w] = one | (done[w] & p.starts[1][w]);
            by2[w] = done[w] & p.starts[2][w];
            by3[w] = done[w] & p.starts[3][w];
        }
        uint64_t* at_next = nxt(Phase::kAt);
        for (size_t w = 0; w < words; ++w) {
            uint64_t bits = 0;
            size_t shift = 1;
            for (const uint64_t* from : {by1, by2, by3, by4}) {
                bits |= from[w] << shift;
                if (w > 0) {
                    bits |= from[w - 1] >> (64 - shift);
                }
                ++shift;
            }
            at_next[w] = bits;
        }
        const bool matched = settleAt(p, at_next);
        std::copy(next, next + words * SpellingMatcher::kPhases, state_.data() + p.offset);
        return matched;
    }

    // stepPattern for a byte that is no "%" nor "\\" while no escape is under way: only the row
    // of kAt moves; `busy` tells whether it holds more than "no byte matched".
    bool stepRaw(const SpellingMatcher::Pattern& p, unsigned char c, bool* busy) {
        uint64_t* at = row(p, state_, Phase::kAt);
        const uint64_t* raw = p.raw.data() + c * p.words;
        // From the last word down, so each word still reads its lower neighbour as it was.
        for (size_t w = p.words; w-- > 0;) {
            uint64_t bits = (at[w] & raw[w]) << 1;
            if (w > 0) {
                bits |= (at[w - 1] & raw[w - 1]) >> 63;
            }
            at[w] = bits;
        }
        const bool matched = settleAt(p, at);
        *busy = holdsMore(p);
        return matched;
    }

    // Completes a new kAt row of `p`: a spelling may begin at the next byte, and one that
    // reached the end is taken out; true when one did.
    static bool settleAt(const SpellingMatcher::Pattern& p, uint64_t* at) {
        at[0] |= 1;
        const size_t length = p.bytes.size();
        uint64_t& end_word = at[length / 64];
        const uint64_t end_bit = uint64_t{1} << (length % 64);
        const bool matched = (end_word & end_bit) != 0;
        end_word &= ~end_bit;
        return matched;
    }

    // Whether a spelling of `p` has got further than "no byte matched" in kAt.
    bool holdsMore(const SpellingMatcher::Pattern& p) const {
        const uint64_t* at = state_.data() + p.offset;
        if ((at[0] & ~uint64_t{1}) != 0) {
            return true;
        }
        for (size_t w = 1; w < p.words; ++w) {
            if (at[w] != 0) {
                return true;
            }
        }
        return false;
    }

    // Whether an escape of `p` is being read (a row other than kAt holds a bit).
    bool escapeUnderWay(const SpellingMatcher::Pattern& p) const {
        const uint64_t* first = state_.data() + p.offset + p.words;
        return std::any_of(first, first + p.words * (SpellingMatcher::kPhases - 1),
                           [](uint64_t word) { return word != 0; });
    }

    std::vector<uint64_t> state_;    // kPhases rows per pattern, at its offset
    std::vector<uint64_t> next_;     // the same, being computed
    std::vector<uint64_t> carry_;    // rows of one step's moves into kAt
    std::vector<uint8_t> busy_;      // per pattern: holdsMore or escapeUnderWay
    std::vector<uint8_t> escaping_;  // per pattern: escapeUnderWay
    size_t busy_count_ = 0;
    bool ready_ = false;
};

}  // namespace secrets_detail

class SecretMaskStream;

// The secrets one request to a peer carries: each as sent and, for URL credentials, as written,
// decoded and in the HTTP Basic form libcurl sends them; each found in any spelling a client
// reading the text may decode, every byte as itself, as "%XX" or as a JSON escape ("\uXXXX",
// "\/"), mixed freely (secrets_detail::SpellingMatcher). Built before the transfer, then only
// read: safe to share between threads once built.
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
    // came. Linear in the text.
    inline std::string mask(std::string_view text) const;

    // Whether `text` holds a spelling of a secret.
    inline bool holds(std::string_view text) const;

    // Bytes a secret has at least for a member name holding it to be masked: the names are the
    // structure a client reads a reply by, and a shorter secret ("e", "id") stands in names
    // that never came from it.
    static constexpr size_t kShortestSecretInNames = 8;

    // `document` with every string value in it, however deep, masked as mask masks a text, and
    // every member name that holds a secret of kShortestSecretInNames bytes or more; numbers
    // and the rest of the structure as they were. For a reply the daemon parsed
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
    // "last read: " masked, its own wording (a line, a column) as it is.
    std::string maskParseError(const std::string& what) const {
        static constexpr std::string_view kQuoted = "last read: ";
        const size_t quoted = what.find(kQuoted);
        if (quoted == std::string::npos) {
            return what;
        }
        const size_t begin = quoted + kQuoted.size();
        return what.substr(0, begin) + mask(std::string_view(what).substr(begin));
    }

    // The same, in place; true when a text was masked.
    bool maskTextsInPlace(nlohmann::json& document) const {
        if (empty()) {
            return false;
        }
        secrets_detail::SpellingScanner scanner;
        return maskTextsWith(scanner, document);
    }

  private:
    inline bool holdsWith(secrets_detail::SpellingScanner& scanner, std::string_view text) const;
    inline bool maskTextsWith(secrets_detail::SpellingScanner& scanner,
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
// belong to a spelling of a secret are held back (at most kMostBytesPerByte per byte of the
// longest secret, plus two kFlushBytes runs) until the next piece or finish() settles them, so
// the memory held stays bounded however long the text. One stream per text; not shared
// between threads.
class SecretMaskStream {
  public:
    // Settled bytes gathered before they are written out, so a long text costs few moves.
    static constexpr size_t kFlushBytes = 4096;

    // Appends the masked form of `size` more bytes of the text to `out`, as far as it is
    // settled.
    void write(const PeerSecrets& secrets, const char* data, size_t size, std::string& out) {
        const secrets_detail::SpellingMatcher& matcher = secrets.matcher_;
        if (!scanner_.ready()) {
            scanner_.reset(matcher);
        }
        size_t i = 0;
        while (i < size) {
            if (scanner_.idle() && !matcher.mayBegin(static_cast<unsigned char>(data[i]))) {
                // A run that cannot begin a spelling: taken whole.
                size_t end = i + 1;
                while (end < size && !matcher.mayBegin(static_cast<unsigned char>(data[end]))) {
                    ++end;
                }
                pending_.append(data + i, end - i);
                position_ += end - i;
                i = end;
            } else {
                pending_ += data[i];
                ++position_;
                matched_.clear();
                scanner_.step(matcher, static_cast<unsigned char>(data[i]), matched_);
                for (const size_t pattern : matched_) {
                    markMasked(matcher.earliestStart(
                        pattern, position_, pending_start_, [this](uint64_t at) {
                            return static_cast<unsigned char>(pending_[at - pending_start_]);
                        }));
                }
                ++i;
            }
            if (position_ - pending_start_ >= next_check_) {
                emitSettled(matcher, out);
            }
        }
        emitSettled(matcher, out);
    }

    // Appends the rest of the text to `out`, masked; the stream then starts a new text.
    void finish(std::string& out) {
        emit(position_, out);
        reset();
    }

    // Forgets what was written: the stream starts a new text.
    void reset() { *this = SecretMaskStream{}; }

    // Bytes written and held back, not yet settled.
    size_t heldBytes() const { return pending_.size(); }

    // Whether a secret was found in what was written so far.
    bool found() const { return found_; }

  private:
    // Writes out the bytes no spelling under way may still claim.
    void emitSettled(const secrets_detail::SpellingMatcher& matcher, std::string& out) {
        const uint64_t undecided = scanner_.undecidedBytes(matcher);
        if (undecided < position_) {
            emit(position_ - undecided, out);
        }
        next_check_ = (position_ - pending_start_) + kFlushBytes;
    }

    // Marks the bytes from `begin` to the last one written as part of a secret.
    void markMasked(uint64_t begin) {
        found_ = true;
        uint64_t end = position_;
        while (!masked_.empty() && masked_.back().second >= begin) {
            begin = std::min(begin, masked_.back().first);
            end = std::max(end, masked_.back().second);
            masked_.pop_back();
        }
        masked_.emplace_back(begin, end);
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
                    at = masked_.front().second;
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
    std::vector<size_t> matched_;        // patterns whose spelling ended with the byte last read
    uint64_t position_ = 0;              // bytes of the text written so far
    uint64_t pending_start_ = 0;         // position of pending_'s first byte
    uint64_t next_check_ = kFlushBytes;  // held bytes at which settled ones are written out
    std::string pending_;                // bytes written but not yet settled
    // Runs of the text that belong to a secret, [first, second), in order, none touching.
    std::deque<std::pair<uint64_t, uint64_t>> masked_;
    bool in_mask_ = false;  // the last byte given out was masked: a masked run goes on
    bool found_ = false;
};

inline std::string PeerSecrets::mask(std::string_view text) const {
    if (empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    SecretMaskStream stream;
    stream.write(*this, text.data(), text.size(), out);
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
    std::vector<size_t> matched;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (scanner.idle() && !matcher_.mayBegin(byte)) {
            continue;
        }
        scanner.step(matcher_, byte, matched);
        if (!matched.empty()) {
            return true;
        }
    }
    return false;
}

inline bool PeerSecrets::maskTextsWith(secrets_detail::SpellingScanner& scanner,
                                       nlohmann::json& document) const {
    bool changed = false;
    if (document.is_string()) {
        std::string& text = document.get_ref<std::string&>();
        if (holdsWith(scanner, text)) {
            text = mask(text);
            changed = true;
        }
    } else if (document.is_array()) {
        for (nlohmann::json& element : document) {
            changed = maskTextsWith(scanner, element) || changed;
        }
    } else if (document.is_object()) {
        const PeerSecrets* names = namesMaskedBy();
        std::vector<std::string> renamed;
        for (auto& [name, value] : document.items()) {
            changed = maskTextsWith(scanner, value) || changed;
            if (names != nullptr && names->holds(name)) {
                renamed.push_back(name);
            }
        }
        for (const std::string& name : renamed) {
            nlohmann::json value = std::move(document[name]);
            document.erase(name);
            document[names->mask(name)] = std::move(value);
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
