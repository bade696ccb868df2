#pragma once

#include <string>

namespace korvax::data {

// The request target as the route table sees it: the path part (before the first "?") is split
// at "/" and each segment percent-decoded once, so an id a browser encoded with
// encodeURIComponent names the same record as its plain spelling; the query string is kept as
// received. A "%" not followed by two hex digits stays as it is.
//
// A segment is refused when it is, or decodes to, "." or "..", when it decodes to text that is
// not well-formed UTF-8 (overlong forms, surrogates and truncated sequences included) or holds
// a control byte (NUL included), and, when it held an escape, when it decodes to text holding
// "/" (an encoded "/" never splits a segment, and handlers split the decoded path again).
// Handlers read the query string as part of the path, split at "/" like the rest: each of its
// pieces is held to the rules of a segment sent as it is ("a?/.." is refused as "a/.." is).
struct DecodedTarget {
    bool ok = false;
    std::string path;   // decoded path, query string appended unchanged
    std::string error;  // 400 message when !ok
};
DecodedTarget decodePathSegments(const std::string& target);

// Refusal messages of decodePathSegments.
inline constexpr const char* kSegmentIsDotSegment =
    "Encoded path segment may not be \".\" or \"..\"";
inline constexpr const char* kRawSegmentIsDotSegment = "Path segment may not be \".\" or \"..\"";
inline constexpr const char* kSegmentHoldsSlash = "Encoded path segment may not hold \"/\"";
inline constexpr const char* kSegmentNotUtf8 = "Encoded path segment is not valid UTF-8";
inline constexpr const char* kRawSegmentNotUtf8 = "Path segment is not valid UTF-8";
inline constexpr const char* kSegmentHoldsControl = "Path segment holds a control character";

// Pieces of a request path handed to route handlers. `rest` is the path after the route's
// prefix (decoded by decodePathSegments), query string included.

// Source and tenant routes: id before the first "/", sub-path from that "/" on (or empty).
struct IdAndSubPath {
    std::string id;
    std::string sub_path;
};
IdAndSubPath splitIdAndSubPath(const std::string& rest);

// Storage route: tenant before the first "/", file path after it (without it, or empty).
struct TenantAndFilePath {
    std::string tenant_id;
    std::string file_path;
};
TenantAndFilePath splitTenantAndFilePath(const std::string& rest);

// The storage route's prefix, and the pieces of a path under it as its handler gets them (the
// query string, if any, is part of the tenant or the file path, as with every route). One
// reading for the router and for the checks made from the header block.
inline constexpr const char* kStorageRoutePrefix = "/api/v1/storage/";
bool isStorageRoute(const std::string& path);
TenantAndFilePath storageRoutePieces(const std::string& path);

// Swarm route: tenant before the first "/"; what follows is split again into the swarm name
// and the sub-path, which keeps its leading "/".
struct SwarmPath {
    std::string tenant_id;
    std::string swarm;
    std::string sub_path;
};
SwarmPath splitSwarmPath(const std::string& rest);

}  // namespace korvax::data
