#pragma once

// Text a log line quotes from stored settings or records (URLs, ids, file names) is the text of
// whoever wrote it: a control byte in it could end the line, forge another or drive a terminal.
// Every such quote goes through logText (URLs through loggedUrl), so a line is always one line
// of printable text however its values were written. Header-only, so any library of the project
// can use it.

#include <string>

#include "common/url_credentials.h"

namespace korvax::data {

// `text` with every control byte (below 0x20, and DEL) written as "\xNN" and every "\" as "\\",
// so an escape never reads as one the text held; all else as it is.
inline std::string logText(const std::string& text) {
    constexpr char kHex[] = "0123456789abcdef";
    constexpr unsigned char kFirstPrintable = 0x20;
    constexpr unsigned char kDelete = 0x7f;
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < kFirstPrintable || byte == kDelete) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// A stored URL as log lines show it: its credentials masked (maskUrlCredentials), then logText.
inline std::string loggedUrl(const std::string& url) {
    return logText(maskUrlCredentials(url));
}

}  // namespace korvax::data
