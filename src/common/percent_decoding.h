#pragma once

// Percent-decoding as URLs use it ("%41" is "A"). Header-only, so any library may use it.

#include <cstddef>
#include <string>

namespace korvax::data {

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
