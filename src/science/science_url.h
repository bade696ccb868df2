#pragma once

// Building provider URLs. Text that comes with a request (endpoint paths, identifiers, template
// values, parameter names and values) is percent-encoded on its way into the URL, so it can
// never move a request to another host. A path that would step out of the provider's base path
// is refused rather than sent: servers decode "%2E%2E" and "..%2F" before they resolve dot
// segments, so no spelling of "." or ".." may reach them.

#include <map>
#include <string>
#include <vector>

#include "science/science_types.h"

namespace korvax::data {

using StringMap = std::map<std::string, std::string>;

// Why a request path was refused: it holds "." or ".." as a segment in some spelling.
inline constexpr const char* kDotSegmentRefused =
    "Request path may not hold '.' or '..' segments, in any spelling";
// Percent-decoding rounds a path is checked through: a server that decodes once more than the
// first one still finds no dot segment.
inline constexpr int kDotSegmentDecodeRounds = 3;

// A URL (or path) built from request text, or why none was built.
struct BuiltUrl {
    std::string url;
    std::string error;  // empty when `url` was built
};

// Every byte but A-Z, a-z, 0-9 and "-._~" as "%XX" (upper-case hex); a space is "%20".
std::string percentEncode(const std::string& text);

// `text` as one path segment: percentEncode. Callers refuse a value holding "/" first (see
// substitutePathVariables), so that no "%2F" is made inside a segment.
std::string encodePathSegment(const std::string& text);

// A path as given by a caller: "/" stays a separator, the characters a path may hold and
// well-formed "%XX" escapes stay as they are, everything else ("?", "#", spaces, control and
// non-ASCII bytes, a lone "%") is percent-encoded.
std::string encodePath(const std::string& path);

// True when `path` holds a "." or ".." segment in any spelling: as it is and after each of up
// to kDotSegmentDecodeRounds rounds of percent-decoding, split at "/" and at "\", each part
// cut at ";" (path parameters) and NUL. "%2E%2E", ".%2e", "..%2F", "..%5C", "..;x" and
// "%252E%252E" all count; "...", "a..b" and ".x" do not.
bool holdsDotSegment(const std::string& path);

// Each placeholder "{name}" of `text` (as placeholderNames finds them) replaced by its value,
// verbatim, variables taken in ascending name order (a value inserted for one variable is
// searched by the later ones). Placeholders that name no variable stay.
std::string substituteVariables(const std::string& text, const StringMap& variables);

// The names of the placeholders of `text`, in order of appearance (repeats kept): each "{name}"
// whose name is one or more bytes other than braces, quotes, white space and control bytes.
// Other text in braces (a JSON body's "{", "{}", {"a":1}, a query's "{ viewer }") holds no
// placeholder, and substituteVariables fills exactly these.
std::vector<std::string> placeholderNames(const std::string& text);

// As substituteVariables, each value inserted as one encoded path segment (encodePathSegment).
// Refused when a value holding "/" has a placeholder in `text`: a value meant as one segment
// can neither become several nor be sent as "%2F", which servers may decode into a separator.
BuiltUrl substitutePathVariables(const std::string& text, const StringMap& variables);

// The URL of a direct request: base URL, then the endpoint (encodePath, with "/" put in front
// when it has none), then the parameters in name order, names and values percent-encoded,
// after "?" (or "&" when the URL holds a "?" already). Refused (kDotSegmentRefused) when the
// encoded endpoint holds a dot segment.
BuiltUrl buildUrl(const std::string& base_url, const std::string& endpoint,
                  const StringMap& params);

// The endpoint of `tmpl` as joined to `base_url`: when `drop_overlap` is set, the leading path
// segments of the endpoint that repeat the trailing segments of the base path are left out
// (base "/v1/species" and "/species/search" give "/search").
std::string templateEndpointFor(const std::string& base_url, const std::string& endpoint,
                                bool drop_overlap);

// The URL of a template request: base URL, the joined endpoint with the variables substituted
// as path segments ("/" put in front only when neither side has one), then the template
// parameters in name order, names as stored and values substituted and percent-encoded.
// Refused as substitutePathVariables refuses, and when the endpoint's path (up to a "?" or "#"
// it holds) has a dot segment.
BuiltUrl buildUrlFromTemplate(const std::string& base_url, const QueryTemplate& tmpl,
                              const StringMap& variables, bool drop_overlap);

// `base_url` with its scheme, host and port replaced by `origin` ("http://127.0.0.1:8080");
// the path and query stay. Unchanged when `origin` is empty.
std::string replaceOrigin(const std::string& base_url, const std::string& origin);

// `base_url` without `suffix` when its path ends with it (the query, if any, stays behind).
std::string stripPathSuffix(const std::string& base_url, const std::string& suffix);

}  // namespace korvax::data
