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

}  // namespace korvax::data
