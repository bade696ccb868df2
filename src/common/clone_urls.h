#pragma once

// The check for every address a repository is cloned from (repository records, the working
// copy manager): the peer URL rules (peerUrlError) carried over to the addresses git speaks.
// Header-only, so any library linking libcurl can use it.

#include <cctype>
#include <string>

#include "common/curl_transfer.h"
#include "common/url_credentials.h"
#include "common/utf8_check.h"

namespace korvax::data {

// Why an address of another kind is refused.
inline constexpr const char* kCloneUrlKind =
    "URL must be an http://, https://, ssh:// or git:// address or host:path";
// git reads an operand starting with "-" as an option ("--upload-pack=...").
inline constexpr const char* kUrlStartsWithDash = "URL must not start with \"-\"";
// "@host:path" or "ssh://@host/path": ssh would be asked for a user without a name.
inline constexpr const char* kUrlUserEmpty = "URL user name before \"@\" must not be empty";
// Scheme names that an scp-like "host:path" would otherwise let through: a browser runs or
// opens them where the address is shown as a link, git runs a helper for "transport::address".
inline constexpr const char* kNotCloneHosts[] = {"about", "blob",       "data",       "ext",
                                                 "fd",    "javascript", "mailto",     "file",
                                                 "ftp",   "vbscript",   "view-source"};

namespace clone_detail {

inline std::string lowerCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace clone_detail

// Why `url` cannot be cloned from, or "" when it can. Refused, with the reasons of peerUrlError
// where they apply: an empty address, a control, blank or invisible character anywhere, a
// leading "-", the mask where a credential goes; "http(s)://" addresses are held to every rule of
// peerUrlError, "ssh://" and "git://" ones (scheme in any case) must name a host that does not
// start with "-", write a port only from 1 to 65535 (urlPortError) and name a user, if any,
// that is not empty; an scp-like "[user@]host:path" (a forge's "alias:owner/name" among them)
// must name a host that is no scheme of kNotCloneHosts, a user, if any, that is not empty, and
// hold no "::" anywhere (git runs a helper for "transport::address"). Any other address (a
// local path, "file://") only where `allow_local`.
inline std::string cloneUrlError(const std::string& url, bool allow_local = false) {
    if (url.empty()) {
        return kUrlMissing;
    }
    if (const std::string character = refusedUrlCharacter(url); !character.empty()) {
        return std::string(kUrlHoldsControlBytes) + " (" + character + ")";
    }
    if (url[0] == '-') {
        return kUrlStartsWithDash;
    }
    if (holdsMaskedCredentials(url)) {
        return kUrlHoldsMask;
    }
    const size_t slash = url.find('/');
    const size_t scheme_end = url.find("://");
    if (scheme_end != std::string::npos && scheme_end < slash) {
        const std::string scheme = clone_detail::lowerCase(url.substr(0, scheme_end));
        if (scheme == "http" || scheme == "https") {
            return peerUrlError(url, /*required=*/true);
        }
        if (scheme == "ssh" || scheme == "git") {
            const std::string host = urlHostName(url);
            if (host.empty()) {
                return kUrlWithoutHost;
            }
            if (host[0] == '-') {
                return kUrlStartsWithDash;
            }
            if (size_t begin = 0, at = 0; findUserInfo(url, &begin, &at) && begin == at) {
                return kUrlUserEmpty;
            }
            return urlPortError(url);
        }
        return scheme == "file" && allow_local ? "" : kCloneUrlKind;
    }
    const size_t colon = url.find(':');
    if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) {
        return allow_local ? "" : kCloneUrlKind;  // a local path
    }
    if (url.find("::") != std::string::npos) {
        return kCloneUrlKind;
    }
    std::string host = url.substr(0, colon);
    if (const size_t at = host.rfind('@'); at != std::string::npos) {
        if (at == 0) {
            return kUrlUserEmpty;
        }
        host.erase(0, at + 1);
    }
    if (host.empty()) {
        return kUrlWithoutHost;
    }
    if (host[0] == '-') {
        return kUrlStartsWithDash;
    }
    host = clone_detail::lowerCase(host);
    for (const char* refused : kNotCloneHosts) {
        if (host == refused) {
            return kCloneUrlKind;
        }
    }
    return "";
}

}  // namespace korvax::data
