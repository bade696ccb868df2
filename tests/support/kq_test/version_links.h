#pragma once

// Version links an operator made inside a tenant folder (as an earlier build followed them), and
// links that lead out of it: laid before a daemon starts, then checked over HTTP.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "kq_test/http_client.h"

namespace kq_test {

// In `folder`: "v3/model.bin" holding "hello-v3", "latest.bin" -> "v3/model.bin" and
// "current" -> "v3"; and two links out: "out" -> "/etc/passwd" and "up" -> the file
// "theirs.txt" of the tenant folder `neighbour` beside it.
inline void layVersionLinks(const std::filesystem::path& folder,
                            const std::filesystem::path& neighbour) {
    namespace fs = std::filesystem;
    fs::create_directories(folder / "v3");
    std::ofstream(folder / "v3" / "model.bin") << "hello-v3";
    fs::create_symlink("v3/model.bin", folder / "latest.bin");
    fs::create_symlink("v3", folder / "current");
    fs::create_directories(neighbour);
    std::ofstream(neighbour / "theirs.txt") << "theirs";
    fs::create_symlink("/etc/passwd", folder / "out");
    fs::create_symlink(fs::path("..") / neighbour.filename() / "theirs.txt", folder / "up");
}

// Reads and the listing of `tenant` follow the links inside its folder (the listing shows
// "latest.bin" with its target's size); the links out are neither listed nor read.
inline void expectVersionLinksFollowed(int port, const std::string& tenant) {
    using nlohmann::json;
    const std::string base = "/api/v1/storage/" + tenant + "/";
    for (const char* path : {"latest.bin", "current/model.bin"}) {
        SCOPED_TRACE(path);
        const HttpResponse got = httpGet(port, base + path);
        EXPECT_EQ(got.status, 200) << got.body;
        EXPECT_EQ(got.body, "hello-v3");
    }
    const HttpResponse listing = httpGet(port, base);
    ASSERT_EQ(listing.status, 200) << listing.body;
    json latest;
    const json listed = json::parse(listing.body);
    for (const json& entry : listed["entries"]) {
        EXPECT_NE(entry["name"], "out");
        EXPECT_NE(entry["name"], "up");
        if (entry["name"] == "latest.bin") {
            latest = entry;
        }
    }
    ASSERT_TRUE(latest.is_object()) << listing.body;
    EXPECT_EQ(latest["size_bytes"], 8);
    for (const char* path : {"out", "up"}) {
        SCOPED_TRACE(path);
        const HttpResponse got = httpGet(port, base + path);
        EXPECT_TRUE(got.status == 404 || got.status == 403) << got.status;
        EXPECT_EQ(got.body.find("theirs"), std::string::npos);
        EXPECT_EQ(got.body.find("root:"), std::string::npos);
    }
}

}  // namespace kq_test
