#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvax::data {

// Whether a request is one a browser sent for a page of another origin and that would change
// something, judged from its header block (request line first):
// - its method is anything but GET, HEAD or OPTIONS, and
// - it carries "Sec-Fetch-Site" with a value other than "same-origin" or "none", or, without
//   that header, an "Origin" whose host and port differ from those of the "Host" header (an
//   "Origin" that names no host, such as "null", differs from every host).
// Clients that send neither header (command-line tools, the controller) are never such requests.
bool isCrossOriginStateChange(const std::string& header_block);

// The refusal text of a request isCrossOriginStateChange finds: "Cross-origin request refused"
// followed by the "Origin" and "Host" values that were compared (and "Sec-Fetch-Site" when it
// decided), so that an operator behind a proxy sees which of them to make agree. Nothing for
// any other request. Values are quoted as JSON strings, bytes that are not UTF-8 replaced.
std::optional<std::string> crossOriginRefusal(const std::string& header_block);

// The names by which a browser may reach this daemon, as a request's "Host" header gives them.
// A plain value, built once at start and then only read.
class OwnHostNames {
  public:
    OwnHostNames() = default;
    // `names`: the machine's names and the ones the operator lists (any letter case, a port or
    // a trailing "." ignored).
    explicit OwnHostNames(const std::vector<std::string>& names);
    // True when the host of a "Host" value ("name[:port]", "[v6]:port") is an IP literal
    // (IPv4, or IPv6 in brackets), "localhost", or one of the names.
    bool names(const std::string& host_header) const;

  private:
    std::vector<std::string> names_;  // lower case, without a trailing "."
};

// The machine's own host names: `host_name` (the kernel's), its first label, and the names
// that /etc/hosts gives on a line that holds it. Read from local files only: no DNS query that
// could hold up the start.
std::vector<std::string> machineHostNames(const std::string& host_name);

// Whether a request reaches the daemon under a name that is not one of its own: its "Host"
// header names something else, or it carries more than one (a proxy in front could read either).
// A page of a name the attacker points at the daemon's address (DNS rebinding) is its own origin
// there and sends neither "Origin" nor "Sec-Fetch-*" on a same-origin GET, so every request is
// judged by its "Host", whatever its other headers. A request without "Host" (HTTP/1.0 tools)
// comes from no browser and is not refused, unless it carries a browser's headers ("Origin" or
// any "Sec-Fetch-*"). Decided from the header block (request line first) alone.
bool isRequestToForeignHost(const std::string& header_block, const OwnHostNames& own);

// The refusal text of a request isRequestToForeignHost finds, nothing for any other:
// "Request to a host name this daemon does not know refused: " followed by the refused Host value
// (quoted as a JSON string, cut at 260 bytes, bytes that are not printable ASCII shown as "?") and
// the option that allows it, e.g. ': "evil.example:8892" (allow it with --allowed-host
// evil.example or allowed_hosts)' ("NAME" in place of a host that could not be listed as it
// stands); or ": more than one Host header", or ": no Host header from a browser".
std::optional<std::string> foreignHostRefusal(const std::string& header_block,
                                              const OwnHostNames& own);

}  // namespace korvax::data
