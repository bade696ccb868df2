#pragma once

// Credentials written into URLs ("https://user:TOKEN@host/repo.git", "https://host/v1?token=T")
// are secrets: every reply and log line shows such a URL masked. Header-only, so any library of the
// project can use it.

#include <string>

#include "common/percent_decoding.h"

namespace korvax::data {

// What stands in for the user information of a URL that carries one.
inline constexpr const char* kMaskedCredentials = "***";

// Where the user information of `url` lies: from *begin up to the "@" at *at; false when it has
// none.
inline bool findUserInfo(const std::string& url, size_t* begin, size_t* at) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        return false;
    }
    const size_t authority = scheme_end + 3;
    size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string::npos) {
        authority_end = url.size();
    }
    const size_t found = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (found == std::string::npos || found < authority) {
        return false;
    }
    *begin = authority;
    *at = found;
    return true;
}

// Names of query parameters that carry a credential ("?token=...", "&api_key=..."), compared
// without regard to case once percent-escapes are decoded. Peers take keys in the query as
// often as in a header; each of these names is one such key.
inline constexpr const char* kQueryCredentialNames[] = {
    "access_token",  "api-key",       "api_key", "apikey",    "auth",  "auth_token",
    "client_secret", "key",           "passwd",  "password",  "pwd",   "refresh_token",
    "secret",        "session_token", "sig",     "signature", "token", "x-api-key",
};

// Whether the query parameter named `name` (as written, percent-escapes undecoded) carries a
// credential (kQueryCredentialNames).
inline bool isQueryCredentialName(const std::string& name) {
    std::string decoded = percentDecodeOnce(name);
    for (char& c : decoded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (const char* credential : kQueryCredentialNames) {
        if (decoded == credential) {
            return true;
        }
    }
    return false;
}

// `url` with the value of every query parameter that carries a credential
// (isQueryCredentialName) replaced by kMaskedCredentials. The query runs from the first "?" to
// the first "#" after it; its parameters are separated by "&" or ";".
inline std::string maskQueryCredentials(const std::string& url) {
    const size_t query = url.find('?');
    if (query == std::string::npos) {
        return url;
    }
    size_t query_end = url.find('#', query);
    if (query_end == std::string::npos) {
        query_end = url.size();
    }
    std::string out = url.substr(0, query + 1);
    size_t begin = query + 1;
    while (begin <= query_end) {
        size_t end = url.find_first_of("&;", begin);
        if (end == std::string::npos || end > query_end) {
            end = query_end;
        }
        const std::string parameter = url.substr(begin, end - begin);
        const size_t equals = parameter.find('=');
        if (equals != std::string::npos && isQueryCredentialName(parameter.substr(0, equals))) {
            out += parameter.substr(0, equals + 1) + kMaskedCredentials;
        } else {
            out += parameter;
        }
        if (end < query_end) {
            out += url[end];
        }
        begin = end + 1;
    }
    return out + url.substr(query_end);
}

// `url` with the user information of its authority ("user:secret@" after "scheme://") replaced
// by kMaskedCredentials, and the values of its query's credential parameters too
// (maskQueryCredentials); unchanged when it has neither. The authority ends at the first "/",
// "?" or "#"; its last "@" ends the user information (a password may hold "@" unencoded).
inline std::string maskUrlCredentials(const std::string& url) {
    size_t begin = 0;
    size_t at = 0;
    if (!findUserInfo(url, &begin, &at)) {
        return maskQueryCredentials(url);
    }
    return maskQueryCredentials(url.substr(0, begin) + kMaskedCredentials + url.substr(at));
}

// The URL a client means by `sent` where `stored` is in force: a client that writes back a
// setting as a reply showed it (maskUrlCredentials) keeps the stored URL with its credentials;
// any other URL is taken as sent.
inline std::string urlMeantBy(const std::string& sent, const std::string& stored) {
    return sent != stored && sent == maskUrlCredentials(stored) ? stored : sent;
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

// A URL split into the address without its user information and the user and password that
// information held (percent-escapes decoded, as git decodes them).
struct UrlCredentials {
    std::string url;
    std::string user;
    std::string password;
};

// `url` without its user information, and what that held; user and password empty (the URL
// unchanged) when it has none. The authority is read as maskUrlCredentials reads it.
inline UrlCredentials splitUrlCredentials(const std::string& url) {
    UrlCredentials split{url, "", ""};
    size_t begin = 0;
    size_t at = 0;
    if (!findUserInfo(url, &begin, &at)) {
        return split;
    }
    const std::string info = url.substr(begin, at - begin);
    const size_t colon = info.find(':');
    split.user = percentDecodeOnce(info.substr(0, colon));
    if (colon != std::string::npos) {
        split.password = percentDecodeOnce(info.substr(colon + 1));
    }
    split.url = url.substr(0, begin) + url.substr(at + 1);
    return split;
}

}  // namespace korvax::data
