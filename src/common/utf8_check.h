#pragma once

// Strict UTF-8 as the standard defines it (RFC 3629). Header-only, so any library may use it.

#include <cstddef>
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

}  // namespace korvax::data
