#pragma once

// Strict UTF-8 as the standard defines it (RFC 3629), and the characters of it that a URL of a
// peer never holds: controls, blanks and invisible characters of any script. Header-only, so any
// library may use it.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace korvax::data {

// Length of the well-formed UTF-8 sequence that starts at `at`, or 0 when none does there: a
// continuation byte on its own, a lead byte from 0xF5 up (or 0xC0, 0xC1), a sequence cut off
// or with a wrong continuation byte, an overlong form (0xC0 0xAE for "."), an encoded
// surrogate (U+D800 to U+DFFF) or a code point above U+10FFFF.
inline size_t utf8SequenceLength(const std::string& text, size_t at) {
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    // The range of the second byte: narrower than 0x80..0xBF where that excludes the overlong
    // forms, the surrogates and the code points above U+10FFFF.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            second_low = 0xA0;  // below: overlong
        } else if (lead == 0xED) {
            second_high = 0x9F;  // above: U+D800..U+DFFF
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            second_low = 0x90;  // below: overlong
        } else if (lead == 0xF4) {
            second_high = 0x8F;  // above: beyond U+10FFFF
        }
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    if (byte(at + 1) < second_low || byte(at + 1) > second_high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// True when the whole text is well-formed UTF-8 (see utf8SequenceLength).
inline bool isWellFormedUtf8(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8SequenceLength(text, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

// A range of code points, both ends included.
struct CodePointRange {
    uint32_t first;
    uint32_t last;
};

// Every code point that is Default_Ignorable_Code_Point (DerivedCoreProperties.txt) or of the
// general category Cf (format), Unicode 15.0: characters that show nothing, or change how the
// text around them shows, so a URL holding one reads as another URL. Merged where they touch.
inline constexpr CodePointRange kInvisibleCodePoints[] = {
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x115F, 0x1160},    // Hangul choseong and jungseong fillers
    {0x17B4, 0x17B5},    // Khmer inherent vowels
    {0x180B, 0x180F},    // Mongolian variation selectors, vowel separator
    {0x200B, 0x200F},    // zero-width space, non-joiner, joiner; directional marks
    {0x202A, 0x202E},    // bidirectional embeddings and overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, isolates, deprecated formats
    {0x3164, 0x3164},    // Hangul filler
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFEFF, 0xFEFF},    // zero-width no-break space (byte-order mark)
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF0, 0xFFFB},    // unassigned specials, interlinear annotation characters
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol begin/end beam, tie, slur, phrase
    {0xE0000, 0xE0FFF},  // tag characters, variation selectors supplement, reserved
};

// Control characters of any script (category Cc: C0, DEL, C1) and the blanks of any script (the
// White_Space property: U+0020, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), with U+180E, a blank before Unicode 6.3. Such a character could end a request line
// or a header early.
inline constexpr CodePointRange kBlankOrControlCodePoints[] = {
    {0x0000, 0x0020},  // C0 controls and the space
    {0x007F, 0x00A0},  // DEL, C1 controls (U+0085 next line among them), no-break space
    {0x1680, 0x1680},  // Ogham space mark
    {0x180E, 0x180E},  // Mongolian vowel separator
    {0x2000, 0x200A},  // en quad .. hair space
    {0x2028, 0x2029},  // line and paragraph separators
    {0x202F, 0x202F},  // narrow no-break space
    {0x205F, 0x205F},  // medium mathematical space
    {0x3000, 0x3000},  // ideographic space
};

inline bool inCodePointRanges(uint32_t cp, const CodePointRange* ranges, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (cp >= ranges[i].first && cp <= ranges[i].last) {
            return true;
        }
    }
    return false;
}

// The code point of the well-formed sequence of `length` bytes (utf8SequenceLength) at `at`.
inline uint32_t utf8CodePointAt(const std::string& text, size_t at, size_t length) {
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    uint32_t cp = length == 1   ? byte(at)
                  : length == 2 ? byte(at) & 0x1Fu
                  : length == 3 ? byte(at) & 0x0Fu
                                : byte(at) & 0x07u;
    for (size_t i = 1; i < length; ++i) {
        cp = (cp << 6) | (byte(at + i) & 0x3Fu);
    }
    return cp;
}

// Whether the code point `cp` is one that no URL of a peer may hold: a control character or a
// blank of any script (kBlankOrControlCodePoints), or an invisible one (kInvisibleCodePoints).
inline bool isBlankOrControlCodePoint(uint32_t cp) {
    return inCodePointRanges(cp, kBlankOrControlCodePoints, std::size(kBlankOrControlCodePoints)) ||
           inCodePointRanges(cp, kInvisibleCodePoints, std::size(kInvisibleCodePoints));
}

// The first character of `url` that no URL of a peer may hold (isBlankOrControlCodePoint), its
// bytes read as UTF-8, named as "U+200C"; or the first byte that is not UTF-8 at all (which a
// peer may read as such a character in another encoding), named as "byte 0xFF". "" when there
// is none.
inline std::string refusedUrlCharacter(const std::string& url) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    const auto byte = [&url](size_t i) { return static_cast<unsigned char>(url[i]); };
    for (size_t at = 0; at < url.size();) {
        const size_t length = utf8SequenceLength(url, at);
        if (length == 0) {
            return std::string("byte 0x") + kHexDigits[byte(at) >> 4] + kHexDigits[byte(at) & 0xF];
        }
        const uint32_t cp = utf8CodePointAt(url, at, length);
        if (isBlankOrControlCodePoint(cp)) {
            std::string digits;
            for (uint32_t rest = cp; rest != 0 || digits.size() < 4; rest >>= 4) {
                digits.insert(digits.begin(), kHexDigits[rest & 0xF]);
            }
            return "U+" + digits;
        }
        at += length;
    }
    return "";
}

// Appends code point `code` (at most U+10FFFF, no surrogate) as UTF-8.
inline void appendUtf8(uint32_t code, std::string& out) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// True when `url` holds a character that no URL of a peer may hold (refusedUrlCharacter).
inline bool hasBlanksOrControls(const std::string& url) {
    return !refusedUrlCharacter(url).empty();
}

}  // namespace korvax::data
