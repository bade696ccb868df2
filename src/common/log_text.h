#pragma once

// Text a log line quotes from stored settings, records, files or peers (URLs, ids, file names, a
// server's reply) is the text of whoever wrote it: a control byte in it could end the line,
// forge another or drive a terminal. Every log line is therefore written through writeLogLine,
// which escapes the whole line (logText), so a line is always one line of printable text however
// its values were written; callers quote values as they are. Header-only, so any library of the
// project writes its lines the same way.

#include <cstdio>
#include <mutex>
#include <string>

#include "common/url_credentials.h"

namespace korvax::data {

// `text` with every control byte written as "\xNN" and every "\" as "\\", so an escape never
// reads as one the text held; all else as it is. The control bytes are those below 0x20, DEL,
// and the two bytes that encode a C1 control in UTF-8 (U+0080..U+009F, "\xc2\x80".."\xc2\x9f"),
// which a terminal acts on as it does on the others.
inline std::string logText(const std::string& text) {
    constexpr char kHex[] = "0123456789abcdef";
    constexpr unsigned char kFirstPrintable = 0x20;
    constexpr unsigned char kDelete = 0x7f;
    constexpr unsigned char kC1Lead = 0xc2;
    constexpr unsigned char kFirstC1 = 0x80;
    constexpr unsigned char kLastC1 = 0x9f;
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char byte) {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte < kFirstPrintable || byte == kDelete) {
            escape(byte);
        } else if (byte == kC1Lead && next >= kFirstC1 && next <= kLastC1) {
            escape(byte);
            escape(next);
            ++i;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// A stored URL as text printed outside the log writer shows it (a summary on the terminal): its
// credentials masked (maskUrlCredentials), then logText. Log lines quote maskUrlCredentials(url)
// and leave the escaping to writeLogLine.
inline std::string loggedUrl(const std::string& url) {
    return logText(maskUrlCredentials(url));
}

// Writes `line` to `stream` as one log line: escaped whole (logText; a new line in it too), then
// a new line, flushed at once and never interleaved with another line of this process.
inline void writeLogLine(std::FILE* stream, const std::string& line) {
    // Guards the standard streams while one line is written and flushed; one for every library,
    // an inline function's static being one object in the whole program.
    static std::mutex log_mutex;
    std::string shown = logText(line);
    shown += '\n';
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fwrite(shown.data(), 1, shown.size(), stream);
    std::fflush(stream);
}

}  // namespace korvax::data
