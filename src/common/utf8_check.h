#pragma once

// Strict UTF-8 as the standard defines it (RFC 3629), and the characters of it that a URL of a
// peer never holds. Header-only, so any library may use it.

#include <cstddef>
#include <cstdint>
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

// Whether the code point `cp` is one that no URL of a peer may hold: a control character of any
// script (Unicode category Cc: C0, DEL, C1), a blank of any script (the Unicode White_Space
// property: U+0020, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000),
// or an invisible mark that changes how the text around it reads (zero-width space, the
// bidirectional controls, word joiner, byte-order mark). Such a character could end a request
// line or a header early, or make a URL read as another one.
inline bool isBlankOrControlCodePoint(uint32_t cp) {
    struct Range {
        uint32_t first;
        uint32_t last;
    };
    static constexpr Range kRefused[] = {
        {0x0000, 0x0020},  // C0 controls and the space
        {0x007F, 0x00A0},  // DEL, C1 controls (U+0085 next line among them), no-break space
        {0x1680, 0x1680},  // Ogham space mark
        {0x180E, 0x180E},  // Mongolian vowel separator (a blank before Unicode 6.3)
        {0x2000, 0x200B},  // en quad .. hair space, zero-width space
        {0x200E, 0x200F},  // left-to-right and right-to-left marks
        {0x2028, 0x202F},  // line and paragraph separators, bidirectional embeddings, narrow nbsp
        {0x205F, 0x2064},  // medium mathematical space, word joiner, invisible operators
        {0x2066, 0x206F},  // bidirectional isolates, deprecated format characters
        {0x3000, 0x3000},  // ideographic space
        {0xFEFF, 0xFEFF},  // zero-width no-break space (byte-order mark)
    };
    for (const Range& range : kRefused) {
        if (cp >= range.first && cp <= range.last) {
            return true;
        }
    }
    return false;
}

// True when `url` holds a blank or a control character of any script (isBlankOrControlCodePoint),
// its bytes read as UTF-8, or bytes that are not UTF-8 at all (which a peer may read as such a
// character in another encoding).
inline bool hasBlanksOrControls(const std::string& url) {
    for (size_t at = 0; at < url.size();) {
        const size_t length = utf8SequenceLength(url, at);
        if (length == 0) {
            return true;
        }
        const auto byte = [&url](size_t i) { return static_cast<unsigned char>(url[i]); };
        uint32_t cp = length == 1   ? byte(at)
                      : length == 2 ? byte(at) & 0x1Fu
                      : length == 3 ? byte(at) & 0x0Fu
                                    : byte(at) & 0x07u;
        for (size_t i = 1; i < length; ++i) {
            cp = (cp << 6) | (byte(at + i) & 0x3Fu);
        }
        if (isBlankOrControlCodePoint(cp)) {
            return true;
        }
        at += length;
    }
    return false;
}

}  // namespace korvax::data
