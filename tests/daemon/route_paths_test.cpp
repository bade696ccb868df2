#include <gtest/gtest.h>

#include "daemon/route_paths.h"

namespace korvax::data {
namespace {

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
        // Raw dot segments are left to the handlers, as before.
        {"/api/v1/workspaces/../files", "/api/v1/workspaces/../files"},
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

TEST(RoutePaths, DecodedSegmentsThatNoIdMayBeAreRefused) {
    struct Case {
        std::string target, error;
    };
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const DecodedTarget decoded = decodePathSegments(c.target);
        EXPECT_FALSE(decoded.ok);
        EXPECT_EQ(decoded.error, c.error);
    }
}

}  // namespace
}  // namespace korvax::data
