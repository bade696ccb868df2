#include "daemon/cross_origin.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "daemon/http_request.h"

namespace korvax::data {
namespace {

constexpr const char* kSchemeSeparator = "://";

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool changesState(const std::string& header_block) {
    const std::string method = header_block.substr(0, header_block.find(' '));
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// The port a URL of this scheme means when it names none; empty for a scheme without one.
std::string defaultPort(const std::string& scheme) {
    if (scheme == "http") {
        return "80";
    }
    if (scheme == "https") {
        return "443";
    }
    return "";
}

// "host" and "port" of an authority "host[:port]" (an IPv6 host in brackets), lower case; an
// absent port becomes `default_port`. False when the text is no authority.
bool splitAuthority(const std::string& authority, const std::string& default_port,
                    std::string& host, std::string& port) {
    size_t host_end = 0;
    if (!authority.empty() && authority.front() == '[') {
        host_end = authority.find(']');
        if (host_end == std::string::npos) {
            return false;
        }
        ++host_end;
    } else {
        host_end = std::min(authority.find(':'), authority.size());
    }
    host = lowerCase(authority.substr(0, host_end));
    if (host.empty()) {
        return false;
    }
    if (host_end == authority.size()) {
        port = default_port;
        return true;
    }
    if (authority[host_end] != ':') {
        return false;
    }
    port = authority.substr(host_end + 1);
    if (port.empty()) {
        port = default_port;  // "host:" means the default port
    }
    return std::all_of(port.begin(), port.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Whether an Origin value names the same host and port as the Host header.
bool sameOriginAsHost(const std::string& origin, const std::string& host_header) {
    const size_t separator = origin.find(kSchemeSeparator);
    if (separator == std::string::npos) {
        return false;  // "null", or nothing a browser sends for a real origin
    }
    const std::string scheme = lowerCase(origin.substr(0, separator));
    const std::string authority = origin.substr(separator + std::string(kSchemeSeparator).size());
    // The Host header carries no scheme: a port it leaves out is the origin scheme's default.
    const std::string default_port = defaultPort(scheme);
    std::string origin_host;
    std::string origin_port;
    std::string request_host;
    std::string request_port;
    return authority.find('/') == std::string::npos &&
           splitAuthority(authority, default_port, origin_host, origin_port) &&
           splitAuthority(host_header, default_port, request_host, request_port) &&
           origin_host == request_host && origin_port == request_port;
}

}  // namespace

bool isCrossOriginStateChange(const std::string& header_block) {
    if (!changesState(header_block)) {
        return false;
    }
    const std::vector<std::string> sites = headerValues(header_block, "Sec-Fetch-Site");
    if (!sites.empty()) {
        return std::any_of(sites.begin(), sites.end(), [](const std::string& site) {
            const std::string value = lowerCase(site);
            return value != "same-origin" && value != "none";
        });
    }
    const std::vector<std::string> origins = headerValues(header_block, "Origin");
    const std::string host = headerValue(header_block, "Host");
    return std::any_of(origins.begin(), origins.end(), [&host](const std::string& origin) {
        return !sameOriginAsHost(origin, host);
    });
}

}  // namespace korvax::data
