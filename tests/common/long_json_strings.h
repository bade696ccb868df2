#pragma once

// Texts whose strings are long enough to be read beside the parser (kLongJsonStringBytes), of
// every content the parser decodes: escapes of each kind, surrogate pairs, raw UTF-8 of each
// length cut at every place by the reads of a file, names, strings at and below the size, and
// texts the parser refuses inside such a string or after one.

#include <string>
#include <vector>

#include "common/canonical_json.h"

namespace korvax::data {

// The JSON text of a string's content of at least `size` bytes made of `piece` repeated.
inline std::string repeatedJsonContent(const std::string& piece, size_t size) {
    std::string content;
    while (content.size() < size) {
        content += piece;
    }
    return content;
}

inline std::vector<std::string> longJsonStringTexts(const std::string& before,
                                                    const std::string& after) {
    const size_t n = kLongJsonStringBytes;
    // Escapes and UTF-8 of 1 to 4 bytes, 23 bytes a piece, so the file's reads cut it anywhere.
    const std::string tricky = repeatedJsonContent(R"(a\n\"b\"\ud83d\ude00\u0000)"
                                                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
                                                   R"(\\\/\t\u001f\u00e9)",
                                                   3 * n);
    const std::string plain = std::string(n, 'm');
    const auto text = [&](const std::string& middle) { return before + middle + after; };
    return {
        text("\"" + tricky + "\""),
        text("\"" + plain + "\""),
        text("\"" + std::string(n - 1, 'm') + "\""),
        text("\"" + std::string(n - 2, 'm') + R"(\\")"),
        text("[\"" + tricky + "\",{\"z\":\"" + plain + "\",\"a\":\"" + tricky + "\"},\"\"]"),
        text("{\"" + tricky + "\":\"v\",\"" + plain + "\":[\"" + tricky + "\"],\"a\":1}"),
        text("{\"b\":\"" + plain + "\",\"a\":\"" + tricky + "\",\"b\":\"last\"}"),
        // Refused inside the long string, or after it.
        text("\"" + plain + R"(\ud800")"),
        text("\"" + plain + R"(\udc00")"),
        text("\"" + plain + "\x01\""),
        text("\"" + plain + R"(\x")"),
        text("\"" + plain + "\xC3\""),
        text("\"" + plain + "\xED\xA0\x80\""),
        text("\"" + plain + "\xFF\""),
        text("\"" + plain + "\":"),
        text("[\"" + plain + "\" x]"),
        "\"" + plain,
        before + "\"" + plain,
    };
}

}  // namespace korvax::data
