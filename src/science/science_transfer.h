#pragma once

// The one HTTP exchange of every science request, made with libcurl's easy interface.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/peer_secrets.h"
#include "science/science_types.h"
#include "science/science_url.h"

namespace korvax::data {

// Time-out of a transfer when none (or a negative one) is given, in milliseconds.
constexpr int32_t kDefaultScienceTimeoutMs = 30000;
// User agent of every science transfer.
constexpr const char* kScienceUserAgent = "Korvax-DaveZazore/4.1.0";

// One transfer: a POST with `body` when `method` is exactly "POST", a GET otherwise; headers in
// name order; IPv4 only; http and https only; `timeout_ms` for the whole exchange, redirects
// included (0 no limit, negative kDefaultScienceTimeoutMs). Redirects are followed within the
// URL's own scheme, host and port only: one to another origin is not followed and fails the
// request (its status kept, the target named in the error), so no key header or parameter ever
// reaches another host. Statuses 200-299 are success; the body comes back as replyData makes
// it. A reply over kMaxPeerReplyBytes is cut off as soon as it passes the limit and fails the
// request with an error naming the provider's origin; so does one nested deeper than
// kMaxJsonNestingDepth. A libcurl failure gives status 0, null data and the error "<libcurl
// text> (curl error N for URL)". A header whose name or value holds CR, LF or NUL is refused
// before anything is sent. Every secret of `secrets` (what the caller put into the request) is
// masked in the reply as it arrives and in every error text, so the data, the error and
// `reply_text` never hold one. `reply_text`, when given, receives the body as received, so
// masked (empty on failure). Never throws; `provider` and `endpoint` stay empty. Safe on any
// thread.
ScienceResponse httpRequest(const std::string& url, const std::string& method,
                            const StringMap& headers, const std::string& body, int32_t timeout_ms,
                            const PeerSecrets& secrets, std::string* reply_text = nullptr);

// The data of a reply body: its JSON value, or the body as a JSON string when it is not JSON;
// nothing when it is JSON nested deeper than kMaxJsonNestingDepth.
std::optional<nlohmann::json> replyData(const std::string& body);

}  // namespace korvax::data
