/*
 * Walks the text once from front to back, asking sequenceLength what starts at each position, then
 * copies that many bytes or writes one question mark for a 0.
 */
#include "daemon/sanitize_utf8.h"

#include <cstddef>

namespace korvax::data {
namespace {

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the well-formed sequence starting at `pos`, or 0 when the byte there must be
// replaced.
size_t sequenceLength(const std::string& text, size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    size_t length = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
    } else {
        return 0;
    }
    // Since pos is below size(), the subtraction cannot wrap; this check keeps the loop below
    // inside the text.
    if (text.size() - pos < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (!isContinuation(static_cast<unsigned char>(text[pos + i]))) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string sanitize_utf8(const std::string& text) {
    std::string clean;
    clean.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t length = sequenceLength(text, pos);
        if (length == 0) {
            clean.push_back('?');
            ++pos;
        } else {
            clean.append(text, pos, length);
            pos += length;
        }
    }
    return clean;
}

}  // namespace korvax::data
