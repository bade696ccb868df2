#pragma once

// The libcurl settings every outgoing transfer of the daemon shares (embedding server, science
// providers, forges, the controller and cluster discovery):
// - http and https only, for the request and for any redirect: libcurl also speaks file, gopher,
//   dict and more, which would let a configured URL read local files or send raw bytes to local
//   services;
// - a reply is collected up to kMaxPeerReplyBytes and the transfer is cut in the write callback
//   as soon as it passes the limit, so no peer can make the daemon hold more;
// - the room a reply grows into is charged to the request's memory account before it is taken,
//   and refused past what its client's share gives (the transfer is cut, the request answered
//   413 or 503 as any refusal is);
// - a transfer made for a request ends once its request is to stop: its client has gone (asked
//   every kTransferClientCheckInterval while the transfer runs, whether bytes come or not), or
//   its memory was refused;
// - where a request carries a credential, redirects are walked one hop at a time, so that none
//   is followed to another scheme, host or port (libcurl would pass our headers along), but for
//   the same host's upgrade from http to https on the default ports;
// - a reply is taken as the peer sent it: what is passed on of it is masked where it is passed
//   on (PeerSecrets), as a parsed document or as a text, so nothing the daemon put into the
//   request comes back to a caller through the peer's answer.
// Header-only, so that any library linking libcurl can use it.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/library_refusal_suspended.h"
#include "common/memory_account.h"
#include "common/peer_gone.h"
#include "common/peer_secrets.h"
#include "common/resource_shortage.h"
#include "common/stepped_aside.h"
#include "common/url_credentials.h"
#include "common/utf8_check.h"

namespace korvax::data {

// Schemes a transfer may use, for the request and for every redirect.
inline constexpr const char* kTransferProtocols = "http,https";
// Most bytes of one reply taken from any peer; a larger reply fails its request.
inline constexpr size_t kMaxPeerReplyBytes = size_t{32} * 1024 * 1024;
// How often a running transfer asks whether its request's client has gone. libcurl calls the
// progress callback that asks at least about once a second while nothing comes, so a transfer
// ends within that second and this of its client going.
inline constexpr std::chrono::milliseconds kTransferClientCheckInterval{100};
// Redirects one request follows at most where redirects are walked hop by hop.
inline constexpr int kMaxTransferRedirects = 10;
// Why a URL was refused where it is set (peerUrlError).
inline constexpr const char* kHttpUrlRequired = "URL must start with http:// or https://";
// Followed by the character in parentheses ("(U+200C)", "(byte 0xFF)").
inline constexpr const char* kUrlHoldsControlBytes =
    "URL must not hold control characters, blanks or invisible characters";
// RFC 3986 user information holds no "@": libcurl cannot read such a URL, and a password holding
// one is written percent-encoded.
inline constexpr const char* kUrlUserInfoHoldsAt =
    "URL user information must not hold \"@\" (write it as %40)";
// Followed by the port as written, in parentheses ("(99999)", "(-p)").
inline constexpr const char* kUrlPortInvalid = "URL port must be a number from 1 to 65535";
inline constexpr const char* kUrlMissing = "URL must not be empty";
inline constexpr const char* kUrlWithoutHost = "URL must name a host";

// curl_easy_perform on `handle`, its allocations counted but never refused: within a transfer
// libcurl and OpenSSL set up state of the whole process on first uses (random generators,
// algorithm tables, a thread's own generator), which a refused allocation would leave broken for
// every later transfer. What a transfer holds is bounded (its buffers; the reply by its limit),
// and its request meets its limit at its next allocation outside the library. A request already
// stopped (refused, its client gone, its time up) starts none: CURLE_OUT_OF_MEMORY, as libcurl's
// first allocation would have answered, with nothing sent.
inline CURLcode performUnrefused(CURL* handle) {
    if (!accountedRoomFor(0)) {
        return CURLE_OUT_OF_MEMORY;
    }
    const LibraryRefusalSuspended unrefused;
    return curl_easy_perform(handle);
}

// libcurl's global set-up, once for the process, before the first handle is made.
inline void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace curl_detail {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed URL; "" when it has none.
inline std::string urlPart(CURLU* url, CURLUPart part, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) {
        return "";
    }
    std::string value(text);
    curl_free(text);
    return value;
}

inline std::unique_ptr<CURLU, UrlDeleter> parseUrl(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return nullptr;
    }
    return parsed;
}

inline bool startsWithNoCase(const std::string& text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) !=
                                    static_cast<unsigned char>(prefix[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace curl_detail

// Whether the authority of `url` (after "scheme://", up to the first "/", "?" or "#") names a
// host: not empty once its user information ("...@") and port (":N") are set aside.
// "http:///x" names none, though libcurl would read "x" as its host.
inline bool namesHost(const std::string& url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        return false;
    }
    const size_t authority = scheme_end + 3;
    size_t end = url.find_first_of("/?#", authority);
    if (end == std::string::npos) {
        end = url.size();
    }
    std::string host = url.substr(authority, end - authority);
    if (const size_t at = host.rfind('@'); at != std::string::npos) {
        host.erase(0, at + 1);
    }
    if (!host.empty() && host[0] == '[') {
        return host.size() > 2 && host.find(']') != std::string::npos;  // "[v6 address]"
    }
    return !host.empty() && host[0] != ':';
}

// The highest TCP port.
inline constexpr unsigned kMaxTcpPort = 65535;
// Characters of a refused port an error quotes at most.
inline constexpr size_t kQuotedPortChars = 16;

// Why the port `url` writes cannot be reached, or "" when it writes none, an empty one (the
// scheme's default, as libcurl and git read it) or a decimal number from 1 to kMaxTcpPort.
// Anything else ("99999", "0", "-p", "8o") is refused, naming the port as written (masked where
// it stands before the URL's last "@", where it may be part of a password: mayBePassword):
// libcurl refuses such a URL without saying why, and git hands a port it cannot read to ssh as
// part of the host.
inline std::string urlPortError(const std::string& url) {
    std::string port;
    size_t offset = 0;
    if (!urlWritesPort(url, &port, &offset) || port.empty()) {
        return "";
    }
    unsigned value = 0;
    bool number = true;
    for (const char c : port) {
        if (c < '0' || c > '9') {
            number = false;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > kMaxTcpPort) {
            number = false;
            break;
        }
    }
    if (number && value >= 1) {
        return "";
    }
    // Before the last "@" ("https://u:pa/PW9@h/", "https://u:Pw9#Xq7@h:0/": libcurl reads the
    // port "pa", "Pw9"), what stands there may be part of a password: shown masked.
    const std::string shown = mayBePassword(url, offset) ? std::string(kMaskedCredentials)
                              : port.size() > kQuotedPortChars
                                  ? port.substr(0, kQuotedPortChars) + "..."
                                  : port;
    return std::string(kUrlPortInvalid) + " (" + shown + ")";
}

// The check for every URL a client or the operator sets for a peer (embedding server,
// controller, forge, custom science provider, S3 endpoint, the vector settings' URLs): why it
// cannot be used, or "" when it can. A URL is absolute http or https (scheme in any case), names
// a host, holds no blank, control or invisible character of any script (the reason names the
// first), no "@" in its user information, a port only from 1 to 65535 (urlPortError) and no
// mask where a credential goes (kUrlHoldsMask).
// An empty URL is refused where `required`; elsewhere it
// names no peer and is accepted. The transfer enforces the scheme again.
inline std::string peerUrlError(const std::string& url, bool required) {
    if (url.empty()) {
        return required ? kUrlMissing : "";
    }
    if (const std::string character = refusedUrlCharacter(url); !character.empty()) {
        return std::string(kUrlHoldsControlBytes) + " (" + character + ")";
    }
    if (!curl_detail::startsWithNoCase(url, "http://") &&
        !curl_detail::startsWithNoCase(url, "https://")) {
        return kHttpUrlRequired;
    }
    if (!namesHost(url)) {
        return kUrlWithoutHost;
    }
    // The last "@" of the authority ends the user information (as the masks read it); another
    // before it is the user's or the password's own.
    if (size_t begin = 0, at = 0; findUserInfo(url, &begin, &at) && url.find('@', begin) < at) {
        return kUrlUserInfoHoldsAt;
    }
    if (std::string port = urlPortError(url); !port.empty()) {
        return port;
    }
    if (holdsMaskedCredentials(url)) {
        return kUrlHoldsMask;
    }
    const auto parsed = curl_detail::parseUrl(url);
    if (!parsed) {
        return kHttpUrlRequired;
    }
    return curl_detail::urlPart(parsed.get(), CURLUPART_HOST, 0).empty() ? kUrlWithoutHost : "";
}

// `base` (a peer's configured URL) with `path` ("/api/embeddings") added to its path: before its
// query and fragment, which stay as written ("http://h/ok?token=T" gives
// "http://h/ok/api/embeddings?token=T"). A query of `path` ("/repos?page=2") joins the base's
// after it ("http://h/ok/repos?token=T&page=2").
inline std::string joinUrlPath(const std::string& base, const std::string& path) {
    const size_t scheme_end = base.find("://");
    const size_t tail =
        base.find_first_of("?#", scheme_end == std::string::npos ? 0 : scheme_end + 3);
    const size_t path_query = path.find('?');
    if (tail == std::string::npos) {
        return base + path;
    }
    if (path_query == std::string::npos) {
        return base.substr(0, tail) + path + base.substr(tail);
    }
    const size_t fragment = base.find('#', tail);
    const std::string base_query =
        base[tail] == '?'
            ? base.substr(tail + 1,
                          fragment == std::string::npos ? std::string::npos : fragment - tail - 1)
            : "";
    const std::string query = path.substr(path_query + 1);
    return base.substr(0, tail) + path.substr(0, path_query) + "?" + base_query +
           (base_query.empty() || query.empty() ? "" : "&") + query +
           (fragment == std::string::npos ? "" : base.substr(fragment));
}

// True when `url` is one peerUrlError accepts and not empty.
inline bool isHttpUrl(const std::string& url) {
    return !url.empty() && peerUrlError(url, /*required=*/true).empty();
}

// `url` with "http://" before it when it names no scheme ("host:port/path", as libcurl reads
// such a URL); a URL that names a scheme ("name:" not followed by a port number) is returned as
// it is, to be judged by peerUrlError.
inline std::string withDefaultHttpScheme(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return url.empty() ? url : "http://" + url;
    }
    for (size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
            return "http://" + url;  // no scheme name: a host name with a user part or the like
        }
    }
    // "localhost:8080" or "localhost:8080/x": a host and its port, not a scheme.
    size_t end = colon + 1;
    while (end < url.size() && std::isdigit(static_cast<unsigned char>(url[end]))) {
        ++end;
    }
    const bool port_follows = end > colon + 1 && (end == url.size() || url[end] == '/');
    return port_follows ? "http://" + url : url;
}

// "scheme://host:port" of an absolute URL, scheme and host in lower case, the port always
// written (the scheme's default when the URL names none), never a user name or password; "" when it
// cannot be parsed. What decides whether a credential may go to a URL, and how an error names a
// peer.
inline std::string urlOrigin(const std::string& url) {
    const auto parsed = curl_detail::parseUrl(url);
    if (!parsed) {
        return "";
    }
    const std::string scheme = curl_detail::urlPart(parsed.get(), CURLUPART_SCHEME, 0);
    std::string host = curl_detail::urlPart(parsed.get(), CURLUPART_HOST, 0);
    for (char& c : host) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // names are caseless
    }
    const std::string port = curl_detail::urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme.empty() || host.empty()) {
        return "";
    }
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

// Whether a walk that keeps to `origin` (as urlOrigin gives it) may follow a redirect to
// `target`: one of the same scheme, host and port, or the same host moved from http on its
// default port to https on its default port. Such an upgrade reaches no one new and goes
// encrypted; many public services answer their http address so. Any other move is refused.
inline bool isSameOriginRedirect(const std::string& origin, const std::string& target) {
    if (origin.empty()) {
        return false;
    }
    const std::string to = urlOrigin(target);
    if (to == origin) {
        return true;
    }
    static constexpr const char kHttp[] = "http://";
    static constexpr const char kHttpDefaultPort[] = ":80";
    const size_t scheme_length = sizeof(kHttp) - 1;
    const size_t port_length = sizeof(kHttpDefaultPort) - 1;
    if (origin.size() <= scheme_length + port_length ||
        origin.compare(0, scheme_length, kHttp) != 0 ||
        origin.compare(origin.size() - port_length, port_length, kHttpDefaultPort) != 0) {
        return false;
    }
    const std::string host =
        origin.substr(scheme_length, origin.size() - scheme_length - port_length);
    return to == "https://" + host + ":443";
}

// A reply body as collected by a transfer set up by applyTransferSafeguards.
struct PeerReply {
    // The reply as the peer sent it.
    std::string body;
    size_t limit = kMaxPeerReplyBytes;
    bool over_limit = false;  // the peer sent more than `limit` bytes; the transfer was cut
    size_t received = 0;      // bytes the peer sent, counted against `limit`
    // The request only asks the peer something, whatever its method (an embedding computed by a
    // POST): it changes nothing there, so its request may run again (see performPeerTransfer).
    bool asks_only = false;
    // The transfer was cut because its request is to stop: its memory account refused the room
    // for the reply (the refusal is noted there and answers the request), or its client has gone.
    bool stopped = false;
    // The transfer was never begun: its client's address already holds its part of the workers
    // stepped aside for transfers (see performPeerTransfer); answered kPeerTransferWaitRefused.
    bool wait_refused = false;
    // Set by applyTransferSafeguards: the handle the reply comes through (its declared length).
    CURL* handle = nullptr;
    // When the transfer next asks whether its request's client has gone.
    std::chrono::steady_clock::time_point next_client_check{};

    // Empties the reply for another transfer (the next hop of a redirect walk).
    void restart() {
        body.clear();
        over_limit = false;
        received = 0;
        stopped = false;
        wait_refused = false;
    }
};

// Makes room in `reply` for `bytes` more: the length the peer declared at the first bytes (its
// limit at most), else twice the room so far, charged to the request's memory account before it
// is taken. False, with the refusal noted in the account, when the account cannot take it.
inline bool makeReplyRoom(PeerReply& reply, size_t bytes) {
    std::string& body = reply.body;
    const size_t need = body.size() + bytes;
    if (need <= body.capacity()) {
        return true;
    }
    size_t room = std::max(need, body.capacity() * 2);
    curl_off_t declared = -1;
    if (body.empty() && reply.handle != nullptr &&
        curl_easy_getinfo(reply.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) ==
            CURLE_OK &&
        declared > 0) {
        room = std::max(need, static_cast<size_t>(declared));
    }
    room = std::min(room, std::max(need, reply.limit));
    // Asked here, where a refusal may still be answered, for the whole new block (the old one
    // is held until the bytes are moved over); the room is then taken without one (nothing may
    // be thrown through libcurl). The reply is the daemon's own memory: its room may be refused
    // although libcurl's allocations around it are not (performUnrefused).
    {
        const LibraryRefusalResumed refusable;
        if (!accountedRoomFor(room)) {
            return false;
        }
    }
    const MemoryThrowSuspended in_callback;
    try {
        body.reserve(room);
    } catch (const std::bad_alloc&) {
        return false;  // the process's own want of memory
    }
    return true;
}

// libcurl write callback: appends to the PeerReply in `target` until its limit would be passed,
// or its request's memory account refuses the room, then refuses the chunk, which ends the
// transfer with CURLE_WRITE_ERROR.
inline size_t collectPeerReply(char* data, size_t size, size_t count, void* target) {
    auto* reply = static_cast<PeerReply*>(target);
    const size_t bytes = size * count;
    if (reply->received > reply->limit || bytes > reply->limit - reply->received) {
        reply->over_limit = true;
        return 0;
    }
    if (!makeReplyRoom(*reply, bytes)) {
        reply->stopped = true;
        return 0;
    }
    reply->received += bytes;
    reply->body.append(data, bytes);  // within the room made: allocates nothing
    return bytes;
}

// libcurl progress callback: ends the transfer (CURLE_ABORTED_BY_CALLBACK) once the request it
// is made for is to stop: its memory account refused an allocation or was stopped
// (MemoryAccount::librariesStopped), or its client has gone (requestClientHasGone, asked every
// kTransferClientCheckInterval; the account's libraries are then stopped too). A request that
// has stored its change (MemoryAccount::keptToTheEnd) is carried to its end; a thread working
// for no request (a background probe) goes on.
inline int stopTransferOfStoppedRequest(void* target, curl_off_t /*download_total*/,
                                        curl_off_t /*downloaded*/, curl_off_t /*upload_total*/,
                                        curl_off_t /*uploaded*/) {
    auto* reply = static_cast<PeerReply*>(target);
    MemoryAccount* account = currentMemoryAccount();
    if (account != nullptr && account->keptToTheEnd()) {
        return 0;
    }
    if (account == nullptr || !account->librariesStopped()) {
        const auto now = std::chrono::steady_clock::now();
        if (now < reply->next_client_check) {
            return 0;
        }
        reply->next_client_check = now + kTransferClientCheckInterval;
        if (!requestClientHasGone()) {
            return 0;
        }
        if (account != nullptr) {
            account->stopLibraries();
        }
    }
    reply->stopped = true;
    return 1;
}

// The options every transfer sets: protocols for the request and for redirects, the reply
// collected into `reply` (which must outlive the transfer) up to its limit and within its
// request's memory share, the transfer ended once its request is to stop, and no signals
// (connection threads run transfers side by side). A reply that announces a larger length is
// refused before its body is read.
inline void applyTransferSafeguards(CURL* handle, PeerReply& reply) {
    reply.handle = handle;
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kTransferProtocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kTransferProtocols);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectPeerReply);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, stopTransferOfStoppedRequest);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &reply);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(reply.limit));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
}

// Whether the transfer made on `handle` may have changed something at the peer: any method but
// GET and HEAD (a repository or an issue created, a controller told something), unless the
// request was set as one that only asks.
inline bool transferMayChangePeer(CURL* handle, const PeerReply& reply) {
    long sent = 0;
    if (reply.asks_only ||
        (curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent == 0)) {
        return false;  // only asks, or nothing of it reached the peer
    }
    const char* method = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_METHOD, &method) != CURLE_OK ||
        method == nullptr) {
        return true;  // not known: taken as changing
    }
    return std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0;
}

// The answer to a request whose transfer would begin while its client's address already holds its
// part of the workers stepped aside for transfers (answered 503, see performPeerTransfer).
inline constexpr const char* kPeerTransferWaitRefused =
    "Server busy: too many of this client's requests wait for a peer, try again later";

// The party a request's transfers step aside as: its client's address, after a prefix holding a
// blank, which no tenant id (the party of other waits) holds; empty when the thread works for no
// request's client (a background probe).
inline std::string peerTransferParty() {
    if (tl_request_client_fd < 0) {
        return std::string();
    }
    return "transfers of " + peerAddress(tl_request_client_fd);
}

// Runs the transfer set up on `handle` (with applyTransferSafeguards collecting into `reply`) and
// settles its reply: the one way a transfer is made, so no held-back byte is lost. A request's
// transfer steps aside from its worker pool while it lasts (SteppedAside, the party being its
// client's address), so that slow peers hold none of a lane's workers and one address holds at
// most its part of the workers stepped aside; past that part the transfer is not begun: the
// code is CURLE_ABORTED_BY_CALLBACK, `reply.wait_refused` is set and the request is answered
// 503 (noteResourceShortage) with kPeerTransferWaitRefused. A transfer
// that may have changed something at the peer marks its request as one that must not run again
// (noteActedOutside) before its request is answered, so that a refusal met while the reply came
// (its room refused, see collectPeerReply) never runs the request a second time. No refusal of
// libcurl's own allocations comes while it works (performUnrefused).
inline CURLcode performPeerTransfer(CURL* handle, PeerReply& reply) {
    const std::string party = peerTransferParty();
    std::optional<SteppedAside> aside;
    if (!party.empty()) {
        aside.emplace(party);
        if (aside->refused()) {
            reply.wait_refused = true;
            noteResourceShortage();
            return CURLE_ABORTED_BY_CALLBACK;
        }
    }
    const CURLcode code = performUnrefused(handle);
    if (transferMayChangePeer(handle, reply)) {
        noteActedOutside();
    }
    return code;
}

// True when the transfer ended because the reply passed its limit.
inline bool replyOverLimit(CURLcode code, const PeerReply& reply) {
    return reply.over_limit || code == CURLE_FILESIZE_EXCEEDED;
}

// The error of a request whose reply passed kMaxPeerReplyBytes; `peer` names who sent it.
inline std::string replyTooLargeError(const std::string& peer) {
    return "Reply from " + peer + " exceeds the " + std::to_string(kMaxPeerReplyBytes >> 20) +
           " MiB limit";
}

// One request of a redirect walk.
struct TransferHop {
    std::string url;
    std::string method;  // "GET", "POST", "PUT", ...
    bool send_body = false;
};

// How a redirect walk ended.
struct RedirectWalk {
    CURLcode code = CURLE_OK;
    long status = 0;               // of the last answer; 0 when none came
    std::string url;               // of the last request
    std::string refused_redirect;  // a redirect to another origin that was not followed
};

inline bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends `hop` and follows its redirects here, one hop at a time, at most kMaxTransferRedirects
// (then CURLE_TOO_MANY_REDIRECTS). Before each hop the handle is reset and given the hop's URL,
// the safeguards (collecting into `reply`, restarted first) and no redirect following; then
// `setup(handle, hop)` sets the rest (method, headers, body, time-outs). With `same_origin_only`
// a redirect to another scheme, host or port ends the walk unfollowed, its target in
// `refused_redirect`, but for the upgrade of the first hop's host from http to https on the
// default ports (isSameOriginRedirect). As browsers and libcurl do, a POST answered 301 or 302, and
// any request answered 303, goes on as a GET without body.
template <typename SetupHop>
RedirectWalk walkRedirects(CURL* handle, TransferHop hop, bool same_origin_only, PeerReply& reply,
                           SetupHop&& setup) {
    const std::string origin = urlOrigin(hop.url);
    RedirectWalk walk;
    for (int redirects = 0;; ++redirects) {
        curl_easy_reset(handle);
        reply.restart();
        curl_easy_setopt(handle, CURLOPT_URL, hop.url.c_str());
        applyTransferSafeguards(handle, reply);
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        setup(handle, static_cast<const TransferHop&>(hop));

        walk.url = hop.url;
        walk.code = performPeerTransfer(handle, reply);
        walk.status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &walk.status);
        char* location = nullptr;
        if (walk.code != CURLE_OK || !isRedirectStatus(walk.status) ||
            curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
            location == nullptr || *location == '\0') {
            return walk;
        }
        if (redirects >= kMaxTransferRedirects) {
            walk.code = CURLE_TOO_MANY_REDIRECTS;
            return walk;
        }
        std::string target(location);
        if (same_origin_only && !isSameOriginRedirect(origin, target)) {
            walk.refused_redirect = std::move(target);
            return walk;
        }
        if (walk.status == 303 ||
            (hop.method == "POST" && (walk.status == 301 || walk.status == 302))) {
            hop.method = "GET";
            hop.send_body = false;
        }
        hop.url = std::move(target);
    }
}

}  // namespace korvax::data
