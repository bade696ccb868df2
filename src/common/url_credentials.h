#pragma once

// Credentials written into URLs ("https://user:TOKEN@host/repo.git") are secrets: every reply
// and log line shows such a URL masked. Header-only, so any library of the project can use it.

#include <string>

namespace korvax::data {

// What stands in for the user information of a URL that carries one.
inline constexpr const char* kMaskedCredentials = "***";

// `url` with the user information of its authority ("user:secret@" after "scheme://") replaced
// by kMaskedCredentials; unchanged when it has none. The authority ends at the first "/", "?" or
// "#"; its last "@" ends the user information (a password may hold "@" unencoded).
inline std::string maskUrlCredentials(const std::string& url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        return url;
    }
    const size_t authority = scheme_end + 3;
    size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string::npos) {
        authority_end = url.size();
    }
    const size_t at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at == std::string::npos || at < authority) {
        return url;
    }
    return url.substr(0, authority) + kMaskedCredentials + url.substr(at);
}

// `text` (a program's error output, a message) with every URL in it masked as
// maskUrlCredentials does; a URL ends at white space, a quote or the end of the text.
inline std::string maskUrlCredentialsInText(const std::string& text) {
    constexpr const char* kUrlEnd = " \t\r\n'\"<>";
    std::string out;
    size_t done = 0;
    size_t scheme = text.find("://");
    while (scheme != std::string::npos) {
        const size_t start = text.find_last_of(kUrlEnd, scheme);
        const size_t url_start = start == std::string::npos ? 0 : start + 1;
        size_t url_end = text.find_first_of(kUrlEnd, scheme);
        if (url_end == std::string::npos) {
            url_end = text.size();
        }
        if (url_start >= done) {
            out.append(text, done, url_start - done);
            out += maskUrlCredentials(text.substr(url_start, url_end - url_start));
            done = url_end;
        }
        scheme = text.find("://", url_end);
    }
    out.append(text, done, std::string::npos);
    return out;
}

}  // namespace korvax::data
