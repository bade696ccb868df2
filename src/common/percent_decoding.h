#pragma once

// Percent-encoding and -decoding as URLs use them ("%41" is "A"). Header-only, so any library
// may use it.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvax::data {

// The bytes a URL carries as they are: letters, digits and "-._~" (every other byte is escaped).
inline bool isUnreservedUrlByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

inline constexpr const char* kUpperHexDigits = "0123456789ABCDEF";
inline constexpr const char* kLowerHexDigits = "0123456789abcdef";

// `text` with every byte but the unreserved ones (and "/" where `keep_slash`) written "%XX" in
// the case of `digits`.
inline std::string percentEncodeUrlBytes(std::string_view text, bool keep_slash = false,
                                         const char* digits = kUpperHexDigits) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreservedUrlByte(c) || (keep_slash && c == '/')) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

// The value of one hexadecimal digit; -1 for any other character.
inline int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// True when a well-formed escape ("%" and two hexadecimal digits) starts at `at`.
inline bool isPercentEscapeAt(const std::string& text, size_t at) {
    return text[at] == '%' && at + 2 < text.size() && hexDigitValue(text[at + 1]) >= 0 &&
           hexDigitValue(text[at + 2]) >= 0;
}

// One round of percent-decoding: each well-formed "%XX" becomes its byte, the rest stays. With
// `escaped`, also whether the text held an escape at all.
inline std::string percentDecodeOnce(const std::string& text, bool* escaped = nullptr) {
    std::string out;
    out.reserve(text.size());
    bool any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (isPercentEscapeAt(text, i)) {
            out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            any = true;
            i += 2;
        } else {
            out += text[i];
        }
    }
    if (escaped != nullptr) {
        *escaped = any;
    }
    return out;
}

}  // namespace korvax::data
