/*
 * Builds request URLs in two ways: from a base, an endpoint and parameters, or from a base and a
 * query template whose placeholders are filled in. The first percent-encodes the endpoint; the
 * second keeps the template's own text and encodes just the values put into it. Both refuse an
 * endpoint whose path holds a dot segment, and report that in the error half of BuiltUrl with an
 * empty URL. The remaining functions adjust a base URL or list the placeholders of a text. Nothing
 * is shared between calls.
 */
#include "science/science_url.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "common/percent_decoding.h"

namespace korvax::data {
namespace {

// Characters a path segment may hold as they are besides the unreserved ones.
constexpr const char* kPathSubDelims = "!$&'()*+,;=:@";
constexpr unsigned char kDeleteByte = 0x7F;

void appendEscaped(std::string& out, unsigned char c) {
    // A space, byte 0x20, comes out as "%20": the high four bits pick the first digit, the low
    // four the second.
    out += '%';
    out += kUpperHexDigits[c >> 4];
    out += kUpperHexDigits[c & 0x0F];
}

// True when one of the parts of `text` between "/" and "\\" separators, cut at ";" or NUL, is
// "." or "..".
bool splitsIntoDotSegment(const std::string& text) {
    size_t start = 0;
    while (true) {
        const size_t end = text.find_first_of("/\\", start);
        const std::string part =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Cutting at ";" makes "..;x" count as "..". The length 2 keeps the NUL in the set of
        // cutting characters.
        const std::string name = part.substr(0, part.find_first_of(std::string(";\0", 2)));
        if (name == "." || name == "..") {
            return true;
        }
        if (end == std::string::npos) {
            return false;
        }
        start = end + 1;
    }
}

// Origin ("scheme://host:port") length of a URL; 0 when it has no "://".
size_t originLength(const std::string& url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        return 0;
    }
    // The search starts behind "://", whose slashes would otherwise end the origin at once. A URL
    // without a path is all origin.
    const size_t path_start = url.find_first_of("/?#", scheme_end + 3);
    return path_start == std::string::npos ? url.size() : path_start;
}

// Path of a URL: from its origin to the query (or the end).
std::string pathOf(const std::string& url) {
    // Without "://" the origin has length 0, so the text from its first character counts as path.
    const size_t start = originLength(url);
    const size_t query = url.find('?', start);
    return url.substr(start, query == std::string::npos ? std::string::npos : query - start);
}

std::vector<std::string> splitSegments(const std::string& path) {
    std::vector<std::string> segments;
    // The leading slash is skipped, so "/v1/items" gives "v1" and "items" with no empty segment in
    // front. A trailing slash does give an empty last segment, and an empty path gives one empty
    // segment.
    size_t start = !path.empty() && path[0] == '/' ? 1 : 0;
    while (true) {
        const size_t slash = path.find('/', start);
        segments.push_back(
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return segments;
}

// A byte a placeholder's name may hold: anything but braces, quotes, white space and control
// bytes, so that a JSON text's braces ("{}", {"a":1}) and a query language's ("{ viewer }")
// hold no placeholder.
bool isPlaceholderNameByte(unsigned char c) {
    return c > ' ' && c != kDeleteByte && c != '{' && c != '}' && c != '"' && c != '\'';
}

bool isPlaceholderName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return isPlaceholderNameByte(static_cast<unsigned char>(c));
    });
}

std::string substitute(const std::string& text, const StringMap& variables, bool as_segment) {
    std::string result = text;
    for (const auto& [name, raw_value] : variables) {
        if (!isPlaceholderName(name)) {
            continue;  // no placeholder can name it
        }
        const std::string placeholder = "{" + name + "}";
        // Encoding happens before insertion, so a space in a path value arrives as "%20", while
        // for other texts the value goes in unchanged.
        const std::string value = as_segment ? encodePathSegment(raw_value) : raw_value;
        size_t at = result.find(placeholder);
        while (at != std::string::npos) {
            result.replace(at, placeholder.size(), value);
            // The search goes on behind the inserted value. A value that holds its own
            // placeholder, such as "{id}" for `id`, is therefore not replaced again, and the loop
            // ends.
            at = result.find(placeholder, at + value.size());
        }
    }
    return result;
}

}  // namespace

std::string percentEncode(const std::string& text) {
    return percentEncodeUrlBytes(text);
}

std::string encodePathSegment(const std::string& text) {
    return percentEncode(text);
}

bool holdsDotSegment(const std::string& path) {
    // The text is tested as given and again after each decoding, so an escaped form is found too:
    // "%252e%252e" becomes "%2e%2e" and then "..". The loop ends early once decoding changes
    // nothing, and kDotSegmentDecodeRounds caps the decodings.
    std::string text = path;
    for (int round = 0;; ++round) {
        if (splitsIntoDotSegment(text)) {
            return true;
        }
        if (round == kDotSegmentDecodeRounds) {
            return false;
        }
        std::string decoded = percentDecodeOnce(text);
        if (decoded == text) {
            return false;
        }
        text = std::move(decoded);
    }
}

std::string encodePath(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string segment =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        for (size_t i = 0; i < segment.size(); ++i) {
            const auto c = static_cast<unsigned char>(segment[i]);
            // The zero test is needed because strchr finds the terminator when asked for 0. An
            // escape already present is kept, so "%20" does not become "%2520", but a lone "%"
            // becomes "%25". A "?" is escaped as well, so an endpoint encoded here cannot open a
            // query.
            if (isUnreservedUrlByte(c) || (c != 0 && std::strchr(kPathSubDelims, c) != nullptr) ||
                isPercentEscapeAt(segment, i)) {
                out += static_cast<char>(c);
            } else {
                appendEscaped(out, c);
            }
        }
        if (slash == std::string::npos) {
            break;
        }
        out += '/';
        start = slash + 1;
    }
    return out;
}

std::string substituteVariables(const std::string& text, const StringMap& variables) {
    return substitute(text, variables, false);
}

std::vector<std::string> placeholderNames(const std::string& text) {
    std::vector<std::string> names;
    // The search resumes one past the last brace, not past the name, so "{a{b}" still yields "b".
    // Names come in order of appearance, repeats included.
    for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
        size_t end = open + 1;
        while (end < text.size() && isPlaceholderNameByte(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        // Both an empty name and a brace that is never closed fail here.
        if (end > open + 1 && end < text.size() && text[end] == '}') {
            names.push_back(text.substr(open + 1, end - open - 1));
        }
    }
    return names;
}

BuiltUrl substitutePathVariables(const std::string& text, const StringMap& variables) {
    for (const auto& [name, value] : variables) {
        const std::string placeholder = "{" + name + "}";
        // A slash is refused only when the text uses the placeholder; values for names it does not
        // hold may contain one.
        if (isPlaceholderName(name) && value.find('/') != std::string::npos &&
            text.find(placeholder) != std::string::npos) {
            return {"", "Value of " + placeholder + " fills one path segment and may not hold '/'"};
        }
    }
    return {substitute(text, variables, true), ""};
}

BuiltUrl buildUrl(const std::string& base_url, const std::string& endpoint,
                  const StringMap& params) {
    std::string url = base_url;
    if (!endpoint.empty()) {
        const std::string path = encodePath(endpoint);
        // The encoded path can be tested because holdsDotSegment decodes it: a backslash is "%5C"
        // by now and still separates parts after the first decoding.
        if (holdsDotSegment(path)) {
            return {"", kDotSegmentRefused};
        }
        if (endpoint[0] != '/') {
            url += '/';
        }
        url += path;
    }
    if (params.empty()) {
        return {url, ""};
    }
    // A base URL may bring its own query; the parameters then continue it with "&".
    url += url.find('?') == std::string::npos ? '?' : '&';
    bool first = true;
    for (const auto& [name, value] : params) {
        if (!first) {
            url += '&';
        }
        first = false;
        url += percentEncode(name) + "=" + percentEncode(value);
    }
    return {url, ""};
}

std::string templateEndpointFor(const std::string& base_url, const std::string& endpoint,
                                bool drop_overlap) {
    // With a query in the base, the end of the base is not the end of its path, so the endpoint is
    // left whole.
    if (!drop_overlap || endpoint.empty() || base_url.find('?') != std::string::npos) {
        return endpoint;
    }
    const std::string base_path = pathOf(base_url);
    if (base_path.empty() || base_path == "/") {
        return endpoint;
    }
    const std::vector<std::string> base = splitSegments(base_path);
    const std::vector<std::string> tail = splitSegments(endpoint);
    // Looks for the longest run of segments that ends the base path and also starts the endpoint.
    // For base path "/api/v2" and endpoint "/v2/items", k = 2 fails on "api" against "v2", k = 1
    // matches "v2", and "/items" is returned. Going from long to short matters for repeats: "/a/a"
    // and "/a/a/x" give "/x", not "/a/x".
    for (size_t k = std::min(base.size(), tail.size()); k > 0; --k) {
        bool same = true;
        for (size_t i = 0; i < k && same; ++i) {
            // Empty segments do not count as a match, so stray slashes alone cannot make an
            // overlap.
            same = base[base.size() - k + i] == tail[i] && !tail[i].empty();
        }
        if (!same) {
            continue;
        }
        // Stays empty when the base path already ends with the whole endpoint; the caller then
        // adds nothing to the base.
        std::string rest;
        for (size_t i = k; i < tail.size(); ++i) {
            rest += "/" + tail[i];
        }
        return rest;
    }
    return endpoint;
}

BuiltUrl buildUrlFromTemplate(const std::string& base_url, const QueryTemplate& tmpl,
                              const StringMap& variables, bool drop_overlap) {
    std::string url = base_url;
    // The overlap is dropped before the values go in, so placeholders are compared as written and
    // a value that happens to equal a base segment is not removed.
    const BuiltUrl substituted = substitutePathVariables(
        templateEndpointFor(base_url, tmpl.endpoint, drop_overlap), variables);
    if (!substituted.error.empty()) {
        return substituted;
    }
    const std::string& endpoint = substituted.url;
    // Tested after substitution, because a value of ".." can complete a dot segment. The part from
    // "?" or "#" on is left out, so dots in a query are allowed.
    if (holdsDotSegment(endpoint.substr(0, endpoint.find_first_of("?#")))) {
        return {"", kDotSegmentRefused};
    }
    if (!endpoint.empty()) {
        // The test for an empty base must come first, as back() on an empty string is undefined.
        if (endpoint[0] != '/' && (url.empty() || url.back() != '/')) {
            url += '/';
        }
        url += endpoint;
    }
    if (tmpl.params.empty()) {
        return {url, ""};
    }
    // Looked up after the endpoint is joined, since a template endpoint may hold a query of its
    // own.
    char separator = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : tmpl.params) {
        url += separator;
        separator = '&';
        // The value is encoded after its placeholders are filled, so an "&" in a variable cannot
        // start another parameter. The name goes in as the template wrote it.
        url += name + "=" + percentEncode(substituteVariables(value, variables));
    }
    return {url, ""};
}

std::string replaceOrigin(const std::string& base_url, const std::string& origin) {
    if (origin.empty()) {
        return base_url;
    }
    // Path and query of the base are kept. A base without "://" has no origin to drop and follows
    // the new one whole.
    return origin + base_url.substr(originLength(base_url));
}

std::string stripPathSuffix(const std::string& base_url, const std::string& suffix) {
    const size_t query = base_url.find('?');
    const std::string head = base_url.substr(0, query);
    // Compared byte by byte at the end of the path, not by segment, so a suffix without a leading
    // slash can match within a segment.
    if (suffix.empty() || head.size() < suffix.size() ||
        head.compare(head.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return base_url;
    }
    // The query is put back behind the shortened path: "/v1/search?x=1" without "/search" gives
    // "/v1?x=1".
    return head.substr(0, head.size() - suffix.size()) +
           (query == std::string::npos ? "" : base_url.substr(query));
}

}  // namespace korvax::data
