#include "daemon/cross_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/http_request.h"

namespace korvax::data {
namespace {

constexpr const char* kSchemeSeparator = "://";
constexpr const char* kCrossOriginRefused = "Cross-origin request refused";

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isReadMethod(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool changesState(const std::string& header_block) {
    return !isReadMethod(header_block.substr(0, header_block.find(' ')));
}

constexpr const char* kLocalhost = "localhost";
constexpr const char* kHostsFile = "/etc/hosts";
// The part of the hosts file read for the machine's names: its own lines come first, and a
// file of blocked names can run to megabytes.
constexpr std::streamsize kMaxHostsFileBytes = 1024 * 1024;
// Headers only a browser sends: a request with one of them may come from a page.
constexpr const char* kOriginHeader = "Origin";
constexpr const char* kFetchMetadataPrefix = "Sec-Fetch-";
constexpr const char* kForeignHostRefused =
    "Request to a host name this daemon does not know refused";
// Bytes of a refused Host value echoed in the refusal: a DNS name has at most 253, a port 6 more.
constexpr size_t kMaxEchoedHostBytes = 260;
// The longest host name a DNS name can be, offered as the name to allow.
constexpr size_t kMaxHostNameBytes = 253;

// A Host value as a refusal echoes it: at most kMaxEchoedHostBytes (then "..."), every byte that
// is not printable ASCII shown as "?", quoted as a JSON string.
std::string echoedHost(const std::string& value) {
    std::string shown = value.substr(0, kMaxEchoedHostBytes);
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e) {
            c = '?';
        }
    }
    if (value.size() > kMaxEchoedHostBytes) {
        shown += "...";
    }
    return nlohmann::json(shown).dump();
}

// Whether a host could be listed as it stands: letters, digits, ".", "-" and "_" only (nothing a
// shell or the configuration file would read otherwise), and no longer than a DNS name.
bool isPlainHostName(const std::string& host) {
    return !host.empty() && host.size() <= kMaxHostNameBytes &&
           std::all_of(host.begin(), host.end(), [](unsigned char c) {
               return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_';
           });
}

// A host name as compared: lower case, without the trailing "." of a fully qualified name.
std::string comparableHostName(const std::string& name) {
    std::string comparable = lowerCase(name);
    if (!comparable.empty() && comparable.back() == '.') {
        comparable.pop_back();
    }
    return comparable;
}

bool isIpLiteral(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
    }
    return inet_pton(AF_INET, host.c_str(), address) == 1;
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

// A header value as the refusal quotes it: a JSON string, bytes that are not UTF-8 replaced;
// "(none)" for a header that is absent.
std::string quotedHeader(const std::vector<std::string>& values) {
    if (values.empty()) {
        return "(none)";
    }
    return nlohmann::json(values.front())
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> crossOriginRefusal(const std::string& header_block) {
    if (!changesState(header_block)) {
        return std::nullopt;
    }
    const std::vector<std::string> origins = headerValues(header_block, kOriginHeader);
    const std::vector<std::string> hosts = headerValues(header_block, "Host");
    const std::string host = hosts.empty() ? std::string() : hosts.front();
    const std::string compared =
        "Origin " + quotedHeader(origins) + ", Host " + quotedHeader(hosts);
    const std::vector<std::string> sites = headerValues(header_block, "Sec-Fetch-Site");
    if (!sites.empty()) {
        const auto foreign = std::find_if(sites.begin(), sites.end(), [](const std::string& site) {
            const std::string value = lowerCase(site);
            return value != "same-origin" && value != "none";
        });
        if (foreign == sites.end()) {
            return std::nullopt;
        }
        return std::string(kCrossOriginRefused) + ": the browser marked it Sec-Fetch-Site " +
               quotedHeader({*foreign}) + " (" + compared + ")";
    }
    const bool differs =
        std::any_of(origins.begin(), origins.end(),
                    [&host](const std::string& origin) { return !sameOriginAsHost(origin, host); });
    if (!differs) {
        return std::nullopt;
    }
    return std::string(kCrossOriginRefused) + ": " + compared +
           " do not match (a proxy in front must pass the Host the browser used, port included)";
}

bool isCrossOriginStateChange(const std::string& header_block) {
    return crossOriginRefusal(header_block).has_value();
}

OwnHostNames::OwnHostNames(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        std::string host;
        std::string port;
        if (splitAuthority(name, "", host, port)) {
            names_.push_back(comparableHostName(host));
        }
    }
}

bool OwnHostNames::names(const std::string& host_header) const {
    std::string host;
    std::string port;
    if (!splitAuthority(host_header, "", host, port)) {
        return false;
    }
    host = comparableHostName(host);
    return isIpLiteral(host) || host == kLocalhost ||
           std::find(names_.begin(), names_.end(), host) != names_.end();
}

std::vector<std::string> machineHostNames(const std::string& host_name) {
    const std::string own = comparableHostName(host_name);
    if (own.empty()) {
        return {};
    }
    std::vector<std::string> names{own};
    const size_t dot = own.find('.');
    if (dot != std::string::npos && dot > 0) {
        names.push_back(own.substr(0, dot));
    }
    std::string text(static_cast<size_t>(kMaxHostsFileBytes), '\0');
    std::ifstream file(kHostsFile, std::ios::binary);
    file.read(text.data(), kMaxHostsFileBytes);
    text.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    std::istringstream hosts(text);
    std::string line;
    while (std::getline(hosts, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address;
        std::vector<std::string> line_names;
        std::string word;
        words >> address;
        while (words >> word) {
            line_names.push_back(comparableHostName(word));
        }
        if (std::find(line_names.begin(), line_names.end(), own) != line_names.end()) {
            names.insert(names.end(), line_names.begin(), line_names.end());
        }
    }
    return names;
}

std::optional<std::string> foreignHostRefusal(const std::string& header_block,
                                              const OwnHostNames& own) {
    const std::vector<std::string> hosts = headerValues(header_block, "Host");
    if (hosts.empty()) {
        // HTTP/1.0 tools send no Host; a browser always does, so one without it that carries a
        // browser's headers is no request this daemon can place.
        if (headerValues(header_block, kOriginHeader).empty() &&
            !hasHeaderNamePrefix(header_block, kFetchMetadataPrefix)) {
            return std::nullopt;
        }
        return std::string(kForeignHostRefused) + ": no Host header from a browser";
    }
    // Exactly one Host, naming this daemon: two could be read differently by a proxy in front.
    if (hosts.size() != 1) {
        return std::string(kForeignHostRefused) + ": more than one Host header";
    }
    if (own.names(hosts.front())) {
        return std::nullopt;
    }
    std::string host;
    std::string port;
    const bool named = splitAuthority(hosts.front(), "", host, port) && isPlainHostName(host);
    return std::string(kForeignHostRefused) + ": " + echoedHost(hosts.front()) +
           " (allow it with --allowed-host " + (named ? host : std::string("NAME")) +
           " or allowed_hosts)";
}

bool isRequestToForeignHost(const std::string& header_block, const OwnHostNames& own) {
    return foreignHostRefusal(header_block, own).has_value();
}

}  // namespace korvax::data
