/*
 * Pins how a request target is cut into ids and sub-paths, and how its percent-encoding is undone,
 * as tables of inputs and exact results. The three split helpers take text without a route prefix
 * and return its pieces, with an empty string for a piece that is absent. decodePathSegments takes
 * a whole target and returns either ok with the decoded path or not ok with an error constant. The
 * two decoding tests are a pair, one for accepted targets and one for refused ones, so a changed
 * rule tends to move a row between them.
 */
#include <gtest/gtest.h>

#include "daemon/route_paths.h"

namespace korvax::data {
namespace {

// The sub-path keeps its leading slash, so id and sub_path joined give back the input: "s1/schema"
// is "s1" plus "/schema". Later slashes and the query stay in the sub-path. "/x" gives an empty id
// and no error, so callers can meet one.
TEST(RoutePaths, IdAndSubPathSplitAtTheFirstSlash) {
    struct Case {
        std::string rest, id, sub_path;
    };
    const Case cases[] = {
        {"", "", ""},
        {"s1", "s1", ""},
        {"s1/schema", "s1", "/schema"},
        {"t1/usage", "t1", "/usage"},
        {"s1/a/b?x=1", "s1", "/a/b?x=1"},
        {"/x", "", "/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        IdAndSubPath piece = splitIdAndSubPath(c.rest);
        EXPECT_EQ(piece.id, c.id);
        EXPECT_EQ(piece.sub_path, c.sub_path);
    }
}

// Here the first slash belongs to neither piece, so "t1" and "t1/" give the same result: tenant
// "t1" and an empty file path. Later slashes stay, as in "dir/a.txt".
TEST(RoutePaths, StorageFilePathDropsTheSeparatorAndKeepsTheQuery) {
    struct Case {
        std::string rest, tenant, file_path;
    };
    const Case cases[] = {
        {"t1", "t1", ""},
        {"t1/", "t1", ""},
        {"t1/a.txt?v=2", "t1", "a.txt?v=2"},
        {"t1/dir/a.txt", "t1", "dir/a.txt"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        TenantAndFilePath piece = splitTenantAndFilePath(c.rest);
        EXPECT_EQ(piece.tenant_id, c.tenant);
        EXPECT_EQ(piece.file_path, c.file_path);
    }
}

// The first slash ends the tenant and is dropped; the second ends the swarm and stays at the front
// of the sub-path. So "t1/s1/a/b" gives "t1", "s1" and "/a/b".
TEST(RoutePaths, SwarmPathSplitsTenantSwarmAndSubPath) {
    struct Case {
        std::string rest, tenant, swarm, sub_path;
    };
    const Case cases[] = {
        {"t1", "t1", "", ""},
        {"t1/s1", "t1", "s1", ""},
        {"t1/s1/result", "t1", "s1", "/result"},
        {"t1/s1/a/b", "t1", "s1", "/a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        SwarmPath piece = splitSwarmPath(c.rest);
        EXPECT_EQ(piece.tenant_id, c.tenant);
        EXPECT_EQ(piece.swarm, c.swarm);
        EXPECT_EQ(piece.sub_path, c.sub_path);
    }
}

TEST(RoutePaths, EachSegmentIsDecodedOnceAndTheQueryIsKept) {
    struct Case {
        std::string target, path;
    };
    // For "50%2525" the "%25" becomes "%" and the "25" after it is copied, giving "50%25"; a
    // second pass would wrongly give "50%". Hex digits count in either case, as "%2b" and "%C3"
    // show.
    const Case cases[] = {
        {"/api/v1/tenants/has%20space", "/api/v1/tenants/has space"},
        {"/api/v1/tenants/%C3%A9/usage", "/api/v1/tenants/\xC3\xA9/usage"},
        {"/api/v1/tenants/\xC3\xA9", "/api/v1/tenants/\xC3\xA9"},
        {"/api/v1/data/sources/sales%20copy/schema", "/api/v1/data/sources/sales copy/schema"},
        // Decoded once: an encoded "%" stays a "%".
        {"/api/v1/tenants/50%2525", "/api/v1/tenants/50%25"},
        {"/api/v1/tenants/a%2bb", "/api/v1/tenants/a+b"},
        // A "%" without two hex digits after it is kept as it is.
        {"/api/v1/tenants/50%", "/api/v1/tenants/50%"},
        {"/api/v1/tenants/a%zzb%4", "/api/v1/tenants/a%zzb%4"},
        // The query string is not decoded.
        {"/api/v1/storage/t1/a%20b.txt?v=a%20b", "/api/v1/storage/t1/a b.txt?v=a%20b"},
        // Dots inside a segment are no dot segment.
        {"/api/v1/storage/t1/.../a..b/.c", "/api/v1/storage/t1/.../a..b/.c"},
        // Well-formed UTF-8 at the edges of its ranges, encoded or raw.
        {"/a/%F0%9F%98%80", "/a/\xF0\x9F\x98\x80"},
        {"/a/%F4%8F%BF%BF", "/a/\xF4\x8F\xBF\xBF"},                  // U+10FFFF
        {"/a/%ED%9F%BF/%EE%80%80", "/a/\xED\x9F\xBF/\xEE\x80\x80"},  // around the surrogates
        {"/a/%E0%A0%80/%C2%80", "/a/\xE0\xA0\x80/\xC2\x80"},  // the shortest 3- and 2-byte forms
        {"/a/\xF0\x90\x80\x80", "/a/\xF0\x90\x80\x80"},
        {"/", "/"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const DecodedTarget decoded = decodePathSegments(c.target);
        EXPECT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.path, c.path);
    }
}

// The constant tells how the offending bytes arrived: kSegment names for segments that needed
// decoding, kRawSegment names for dot segments and broken UTF-8 sent as they are. A raw tab is the
// exception and shares kSegmentHoldsControl with the encoded controls.
TEST(RoutePaths, DecodedSegmentsThatNoIdMayBeAreRefused) {
    struct Case {
        std::string target, error;
    };
    // "sub?v=1/./x" is refused for its middle piece, so slashes still bound pieces after the "?".
    // The last row's literal is split because a hex escape takes every hex digit that follows it,
    // and "b" is one.
    const Case cases[] = {
        {"/api/v1/tenants/%2E%2E/usage", kSegmentIsDotSegment},
        {"/api/v1/tenants/%2e", kSegmentIsDotSegment},
        {"/api/v1/tenants/.%2E", kSegmentIsDotSegment},
        // An encoded "/" never splits a segment, nor reaches a handler that would split it.
        {"/api/v1/storage/t1/..%2Fother", kSegmentHoldsSlash},
        {"/api/v1/tenants/a%2Fb", kSegmentHoldsSlash},
        {"/api/v1/tenants/a%00b", kSegmentHoldsControl},
        {"/api/v1/tenants/a%0Ab", kSegmentHoldsControl},
        {"/api/v1/tenants/a%7F", kSegmentHoldsControl},
        {"/api/v1/tenants/a\tb", kSegmentHoldsControl},
        {"/api/v1/tenants/%FF", kSegmentNotUtf8},
        {"/api/v1/tenants/%C3", kSegmentNotUtf8},
        // Raw dot segments: another server would resolve them, the storage drops them.
        {"/api/v1/storage/rd2/sub/..", kRawSegmentIsDotSegment},
        // The query string's pieces too: handlers read it as part of the path.
        {"/api/v1/storage/rd2/sub?/..", kRawSegmentIsDotSegment},
        {"/api/v1/storage/rd2/sub?v=1/./x", kRawSegmentIsDotSegment},
        {"/api/v1/storage/rd2/sub?\xC0\xAE", kRawSegmentNotUtf8},
        {"/api/v1/workspaces/../files", kRawSegmentIsDotSegment},
        {"/api/v1/agents/./a1", kRawSegmentIsDotSegment},
        {"/dashboard/../api/v1/tenants?x=/..", kRawSegmentIsDotSegment},
        // Overlong forms, surrogates, code points beyond U+10FFFF, cut-off sequences.
        {"/api/v1/agents/%C0%AE%C0%AE", kSegmentNotUtf8},
        {"/api/v1/skills/a%C0%AFb", kSegmentNotUtf8},
        {"/api/v1/agents/%C1%BF", kSegmentNotUtf8},
        {"/api/v1/agents/%E0%80%AE", kSegmentNotUtf8},
        {"/api/v1/agents/%F0%80%80%AE", kSegmentNotUtf8},
        {"/api/v1/agents/%ED%A0%80", kSegmentNotUtf8},
        {"/api/v1/agents/%ED%BF%BF", kSegmentNotUtf8},
        {"/api/v1/agents/%F4%90%80%80", kSegmentNotUtf8},
        {"/api/v1/agents/%F5%80%80%80", kSegmentNotUtf8},
        {"/api/v1/agents/%E2%82", kSegmentNotUtf8},
        {"/api/v1/agents/%F0%9F%98", kSegmentNotUtf8},
        {"/api/v1/agents/%80", kSegmentNotUtf8},
        {"/api/v1/agents/%C3%A9%C3", kSegmentNotUtf8},
        // The same bytes sent raw.
        {"/api/v1/agents/\xC0\xAE\xC0\xAE", kRawSegmentNotUtf8},
        {"/api/v1/agents/\xED\xA0\x80", kRawSegmentNotUtf8},
        {"/api/v1/agents/a\xFF"
         "b",
         kRawSegmentNotUtf8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const DecodedTarget decoded = decodePathSegments(c.target);
        EXPECT_FALSE(decoded.ok);
        // Checking ok alone would let a row pass for the wrong reason: "..%2Fother" has to fail
        // for its slash, not for its dots.
        EXPECT_EQ(decoded.error, c.error);
    }
}

}  // namespace
}  // namespace korvax::data
