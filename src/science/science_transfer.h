#pragma once

// The one HTTP exchange of every science request, made with libcurl's easy interface.

#include <cstdint>
#include <string>

#include "science/science_types.h"
#include "science/science_url.h"

namespace korvax::data {

// Time-out of a transfer when none (or a negative one) is given, in milliseconds.
constexpr int32_t kDefaultScienceTimeoutMs = 30000;
// User agent of every science transfer.
constexpr const char* kScienceUserAgent = "Korvax-DaveZazore/4.1.0";

// One transfer: a POST with `body` when `method` is exactly "POST", a GET otherwise; headers in
// name order; redirects followed; IPv4 only; `timeout_ms` for the whole exchange (0 no limit,
// negative kDefaultScienceTimeoutMs). Statuses 200-299 are success; the body comes back parsed
// as JSON, or as a JSON string when it is not JSON. A libcurl failure gives status 0, null data
// and the error "<libcurl text> (curl error N for URL)". A header whose name or value holds CR,
// LF or NUL is refused before anything is sent. Never throws; `provider` and `endpoint` stay
// empty. Safe on any thread.
ScienceResponse httpRequest(const std::string& url, const std::string& method,
                            const StringMap& headers, const std::string& body, int32_t timeout_ms);

}  // namespace korvax::data
