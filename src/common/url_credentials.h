#pragma once

// Credentials written into URLs ("https://user:TOKEN@host/repo.git", "https://host/v1?token=T")
// are secrets: every reply and log line shows such a URL masked. Header-only, so any library of the
// project can use it.

#include <string>
#include <utility>
#include <vector>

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

// Where the user information of `url` lies as the masks read it (findUserInfo), and also where a
// password holds an unencoded "/" ("https://u:pa/PW9@host/"): libcurl and git read such a URL
// differently, but whoever wrote it meant a password, so the masks hide it. The "@" then closes
// the user information when a ":" comes before the first "/" and no "?" or "#" before the "@". A
// path holding "@" behind a port ("http://host:8080/a@b") is masked as well: showing less is
// safe, showing a password is not.
inline bool findMaskedUserInfo(const std::string& url, size_t* begin, size_t* at) {
    if (findUserInfo(url, begin, at)) {
        return true;
    }
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        return false;
    }
    const size_t authority = scheme_end + 3;
    const size_t slash = url.find('/', authority);
    const size_t colon = url.find(':', authority);
    if (slash == std::string::npos || colon == std::string::npos || colon > slash ||
        url.find_first_of("?#", authority) < slash) {
        return false;
    }
    const size_t found = url.find('@', slash);
    if (found == std::string::npos || url.find_first_of("?#", slash) < found) {
        return false;
    }
    *begin = authority;
    *at = found;
    return true;
}

// Names of query and fragment parameters that carry a credential ("?token=...",
// "#access_token=...", "&X-Amz-Signature=..."), compared without regard to case once
// percent-escapes are decoded. Peers take keys in the query as often as in a header, and
// sign-in pages hand tokens back in the fragment; each of these names is one such key.
inline constexpr const char* kQueryCredentialNames[] = {
    "access_token",    "api-key",       "api_key",   "apikey",        "auth",
    "auth_token",      "client_secret", "key",       "oauth_token",   "passwd",
    "password",        "private_token", "pwd",       "refresh_token", "secret",
    "session_token",   "sig",           "signature", "token",         "x-amz-security-token",
    "x-amz-signature", "x-api-key",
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

// One "name=value" parameter of a query or a fragment, as offsets into the URL.
struct UrlParameter {
    size_t name;
    size_t value;  // just after the "="
    size_t end;
};

// The parameters of `url` that carry a credential (isQueryCredentialName): those of its query
// (from the first "?" to the first "#" after it, separated by "&" or ";") and of its fragment
// (after the first "#", separated by "&", ";" or "?", as sign-in pages write "#/cb?token=...").
inline std::vector<UrlParameter> credentialParameters(const std::string& url) {
    std::vector<UrlParameter> found;
    const size_t fragment = url.find('#');
    const size_t query = url.find('?');
    const auto scan = [&](size_t begin, size_t end, const char* separators) {
        while (begin <= end) {
            size_t stop = url.find_first_of(separators, begin);
            if (stop == std::string::npos || stop > end) {
                stop = end;
            }
            const size_t equals = url.find('=', begin);
            if (equals < stop && isQueryCredentialName(url.substr(begin, equals - begin))) {
                found.push_back({begin, equals + 1, stop});
            }
            begin = stop + 1;
        }
    };
    if (query != std::string::npos && query < fragment) {
        scan(query + 1, fragment == std::string::npos ? url.size() : fragment, "&;");
    }
    if (fragment != std::string::npos) {
        scan(fragment + 1, url.size(), "&;?");
    }
    return found;
}

// `url` with the value of every parameter that carries a credential (credentialParameters)
// replaced by kMaskedCredentials; every other byte kept as written.
inline std::string maskQueryCredentials(const std::string& url) {
    std::string out;
    size_t done = 0;
    for (const UrlParameter& parameter : credentialParameters(url)) {
        out.append(url, done, parameter.value - done);
        out += kMaskedCredentials;
        done = parameter.end;
    }
    return out + url.substr(done);
}

// `url` with the user information of its authority ("user:secret@" after "scheme://") replaced
// by kMaskedCredentials, and the values of its query's and fragment's credential parameters too
// (maskQueryCredentials); unchanged when it has neither. The user information is read as
// findMaskedUserInfo reads it (a password may hold "@" or "/" unencoded).
inline std::string maskUrlCredentials(const std::string& url) {
    size_t begin = 0;
    size_t at = 0;
    if (!findMaskedUserInfo(url, &begin, &at)) {
        return maskQueryCredentials(url);
    }
    return maskQueryCredentials(url.substr(0, begin) + kMaskedCredentials + url.substr(at));
}

// Why a URL that holds kMaskedCredentials where a credential goes is not taken: a page or a
// client sent back what an answer showed, and the mask would be stored as the credential.
inline constexpr const char* kUrlHoldsMask =
    "URL holds the mask *** in place of its credentials: write them out";

// Whether `url` holds kMaskedCredentials in its user information or as the value of a credential
// parameter (credentialParameters): a URL as an answer showed it.
inline bool holdsMaskedCredentials(const std::string& url) {
    size_t begin = 0;
    size_t at = 0;
    if (findMaskedUserInfo(url, &begin, &at) &&
        url.substr(begin, at - begin).find(kMaskedCredentials) != std::string::npos) {
        return true;
    }
    for (const UrlParameter& parameter : credentialParameters(url)) {
        if (url.compare(parameter.value, parameter.end - parameter.value, kMaskedCredentials) ==
            0) {
            return true;
        }
    }
    return false;
}

// The authority of `url` after its user information (read as findUserInfo reads it): the host
// and its port as written, into *host_port (and where it begins in `url` into *offset, where
// given); false when `url` names no scheme.
inline bool urlHostAndPort(const std::string& url, std::string* host_port,
                           size_t* offset = nullptr) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        return false;
    }
    size_t begin = scheme_end + 3;
    size_t user_begin = 0;
    size_t at = 0;
    if (findUserInfo(url, &user_begin, &at)) {
        begin = at + 1;
    }
    size_t end = url.find_first_of("/?#", begin);
    if (end == std::string::npos) {
        end = url.size();
    }
    *host_port = url.substr(begin, end - begin);
    if (offset != nullptr) {
        *offset = begin;
    }
    return true;
}

// Where the ":" before the port stands in `host_port` (as urlHostAndPort gives it); npos when
// it writes no port (a ":" inside "[...]" is an IPv6 address's own).
inline size_t portColon(const std::string& host_port) {
    const size_t bracket = host_port.rfind(']');
    const size_t colon = host_port.rfind(':');
    return colon != std::string::npos && (bracket == std::string::npos || colon > bracket)
               ? colon
               : std::string::npos;
}

// The host of `url` in lower case (between the user information, read as findUserInfo reads it,
// and the port): the one a transfer or git reaches; "" when it names none.
inline std::string urlHostName(const std::string& url) {
    std::string host;
    if (!urlHostAndPort(url, &host)) {
        return "";
    }
    if (const size_t colon = portColon(host); colon != std::string::npos) {
        host.erase(colon);
    }
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return host;
}

// The default port of each scheme whose URLs may carry stored credentials (peers, clone
// addresses), as the transfer or git reaches it when the URL names none.
inline constexpr std::pair<const char*, const char*> kDefaultSchemePorts[] = {
    {"http", "80"}, {"https", "443"}, {"ssh", "22"}, {"git", "9418"}};

// Whether the authority of `url` (after "scheme://" and its user information, read as
// findUserInfo reads it) writes a port: a ":" after the host (after "]" for an IPv6 address).
// *port then receives what follows the ":" as written (maybe empty, maybe not a number), and
// *offset, where given, where it begins in `url`.
inline bool urlWritesPort(const std::string& url, std::string* port, size_t* offset = nullptr) {
    std::string host_port;
    size_t begin = 0;
    if (!urlHostAndPort(url, &host_port, &begin)) {
        return false;
    }
    const size_t colon = portColon(host_port);
    if (colon == std::string::npos) {
        return false;
    }
    *port = host_port.substr(colon + 1);
    if (offset != nullptr) {
        *offset = begin + colon + 1;
    }
    return true;
}

// Whether the bytes of `url` from `offset` on stand where a password may: after "://" and
// before the last "@" of the URL. Whoever wrote a "#", "?" or "/" into a password meant it as
// one, and git reads such a URL so ("https://u:Pw9#Xq7@h/"): a refusal never quotes them.
inline bool mayBePassword(const std::string& url, size_t offset) {
    const size_t scheme_end = url.find("://");
    const size_t last_at = url.rfind('@');
    return scheme_end != std::string::npos && last_at != std::string::npos &&
           last_at > scheme_end && offset < last_at;
}

// "scheme://host:port" of `url`: scheme and host in lower case, the port as written without
// leading zeros or the scheme's default (kDefaultSchemePorts) when it names none, never user
// information; "" when it names no scheme or host. Two URLs with the same one reach the same
// peer the same way: what decides where a stored credential may go.
inline std::string urlSchemeHostPort(const std::string& url) {
    const size_t scheme_end = url.find("://");
    const std::string host = urlHostName(url);
    if (scheme_end == std::string::npos || scheme_end == 0 || host.empty()) {
        return "";
    }
    std::string scheme = url.substr(0, scheme_end);
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    std::string port;
    if (urlWritesPort(url, &port)) {
        const size_t digit = port.find_first_not_of('0');
        port.erase(0, digit == std::string::npos ? (port.empty() ? 0 : port.size() - 1) : digit);
    }
    if (port.empty()) {
        for (const auto& [name, default_port] : kDefaultSchemePorts) {
            if (scheme == name) {
                port = default_port;
            }
        }
    }
    return scheme + "://" + host + ":" + port;
}

// What a client means by a URL it sends where `stored` is in force.
struct MeantUrl {
    std::string url;    // the URL to take
    std::string error;  // why none can be taken (kUrlHoldsMask); "" when `url` is meant
};

// The URL a client means by `sent` where `stored` is in force. A URL holding the mask
// (holdsMaskedCredentials) is never taken as it is: written back as an answer showed the stored
// one, it means the stored one; naming the same scheme, host and port as the stored URL
// (urlSchemeHostPort: another path or query, as a page's field edited), each masked part takes
// what the stored URL holds there (its user information, the value of its parameter of that
// name); anywhere else (another port, or plain http where the credential went over https), or
// where the stored URL holds no such part, it is refused (kUrlHoldsMask). Any other URL is
// taken as sent.
inline MeantUrl urlMeantBy(const std::string& sent, const std::string& stored) {
    if (sent == stored || sent == maskUrlCredentials(stored)) {
        return {stored, ""};
    }
    if (!holdsMaskedCredentials(sent)) {
        return {sent, ""};
    }
    const std::string origin = urlSchemeHostPort(sent);
    if (origin.empty() || origin != urlSchemeHostPort(stored)) {
        return {"", kUrlHoldsMask};
    }
    std::string meant = sent;
    // Parameters first, from the end, so the offsets before them stay valid.
    const std::vector<UrlParameter> stored_parameters = credentialParameters(stored);
    const std::vector<UrlParameter> sent_parameters = credentialParameters(sent);
    for (auto parameter = sent_parameters.rbegin(); parameter != sent_parameters.rend();
         ++parameter) {
        const std::string value = sent.substr(parameter->value, parameter->end - parameter->value);
        if (value.find(kMaskedCredentials) == std::string::npos) {
            continue;
        }
        const std::string name = sent.substr(parameter->name, parameter->value - parameter->name);
        bool restored = false;
        for (const UrlParameter& kept : stored_parameters) {
            if (value == kMaskedCredentials &&
                stored.compare(kept.name, kept.value - kept.name, name) == 0) {
                meant.replace(parameter->value, parameter->end - parameter->value,
                              stored.substr(kept.value, kept.end - kept.value));
                restored = true;
                break;
            }
        }
        if (!restored) {
            return {"", kUrlHoldsMask};
        }
    }
    size_t begin = 0;
    size_t at = 0;
    if (findMaskedUserInfo(meant, &begin, &at) &&
        meant.substr(begin, at - begin).find(kMaskedCredentials) != std::string::npos) {
        size_t kept_begin = 0;
        size_t kept_at = 0;
        if (meant.substr(begin, at - begin) != kMaskedCredentials ||
            !findMaskedUserInfo(stored, &kept_begin, &kept_at)) {
            return {"", kUrlHoldsMask};
        }
        meant.replace(begin, at - begin, stored.substr(kept_begin, kept_at - kept_begin));
    }
    return {meant, ""};
}

// `text` (a program's error output, a peer's reply, a message) with every URL in it masked as
// maskUrlCredentials does, and every word holding a query or a fragment too (a peer quoting the
// path it was asked for: "Cannot POST /e?token=T"). A word ends at white space, a quote, "<", ">"
// or the end of the text.
inline std::string maskUrlCredentialsInText(const std::string& text) {
    constexpr const char* kUrlEnd = " \t\r\n'\"<>";
    std::string out;
    out.reserve(text.size());
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find_first_of(kUrlEnd, begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(begin, end - begin);
        out +=
            word.find_first_of("?#") != std::string::npos || word.find("://") != std::string::npos
                ? maskUrlCredentials(word)
                : word;
        if (end < text.size()) {
            out += text[end];
        }
        begin = end + 1;
    }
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
