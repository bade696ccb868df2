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

}  // namespace
}  // namespace korvax::data
