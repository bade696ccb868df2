// What the running daemon tells the stand-in controller about its storage and data
// sources: the heartbeat's used bytes and tenant count after tenants and files arrive
// over HTTP, their absence while storage is off or did not come up, the capacity of the
// storage path in registration and heartbeat, and the count of data sources.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "controller_daemon_fixture.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/stub_controller.h"
#include "kq_test/test_files.h"

namespace {

using nlohmann::json;

constexpr const char* kDaemonId = "data-beat0000000b";
constexpr const char* kRegisterPath = "/api/v1/data-workers/register";
constexpr const char* kHeartbeatPath = "/api/v1/data-workers/data-beat0000000b/heartbeat";
// A table t holding the one row 42.
constexpr const char* kOneRowTable = "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (42);";
constexpr int kHeartbeatMs = 200;
// Heartbeats looked at before a test gives up on the figures it waits for.
constexpr size_t kMaxHeartbeatsWatched = 60;

uint64_t capacityOf(const std::string& path) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(fs.f_blocks) * static_cast<uint64_t>(fs.f_frsize);
}

class HeartbeatFiguresTest : public kq_test::ControllerDaemonTest {
  protected:
    // Starts the daemon with `extra` configuration keys, then `args` on the command line.
    void startDaemon(const json& extra = json::object(), std::vector<std::string> args = {}) {
        json config{{"daemon_id", kDaemonId}, {"heartbeat_interval_ms", kHeartbeatMs}};
        config.update(extra);
        startDaemonWithConfig(config, std::move(args));
    }

    kq_test::HttpResponse call(const std::string& method, const std::string& path,
                               const std::string& body = "") {
        return kq_test::httpRequest(daemon_->port(), method, path, body);
    }

    // The first heartbeat, from the next one on, whose document satisfies `wanted`; null
    // when none of the next kMaxHeartbeatsWatched does.
    json awaitHeartbeat(const std::function<bool(const json&)>& wanted) {
        size_t seen = stub_.waitForRequests(kHeartbeatPath, 0).size();
        for (size_t watched = 0; watched < kMaxHeartbeatsWatched; ++watched) {
            const auto beats = stub_.waitForRequests(kHeartbeatPath, seen + 1);
            if (beats.size() <= seen) {
                return nullptr;
            }
            seen = beats.size();
            json body = json::parse(beats.back().body, nullptr, false);
            if (!body.is_discarded() && wanted(body)) {
                return body;
            }
        }
        return nullptr;
    }
};

struct StorageCase {
    const char* backend;
};
void PrintTo(const StorageCase& c, std::ostream* os) {
    *os << c.backend;
}

class HeartbeatStorageFiguresTest : public HeartbeatFiguresTest,
                                    public ::testing::WithParamInterface<StorageCase> {};

TEST_P(HeartbeatStorageFiguresTest, CarriesUsedBytesAndTenantCountOfEveryTenant) {
    startDaemon({{"storage_backend", GetParam().backend}});

    const json first = awaitHeartbeat([](const json&) { return true; });
    ASSERT_TRUE(first.is_object()) << daemon_->output();
    EXPECT_EQ(first["storage_used_bytes"], 0);
    EXPECT_EQ(first["tenant_count"], 1);  // the default tenant
    EXPECT_EQ(first["storage_backend"], GetParam().backend);

    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"t1"})").status, 201);
    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"t2"})").status, 201);
    ASSERT_EQ(call("PUT", "/api/v1/storage/t1/a.bin", std::string(5, 'a')).status, 201);
    ASSERT_EQ(call("PUT", "/api/v1/storage/t1/sub/b.bin", std::string(11, 'b')).status, 201);
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/c.bin", std::string(7, 'c')).status, 201);

    const json body = awaitHeartbeat([](const json& beat) {
        return beat.value("tenant_count", 0) == 3 && beat.value("storage_used_bytes", 0) == 23;
    });
    ASSERT_TRUE(body.is_object()) << "last heartbeat: "
                                  << stub_.waitForRequests(kHeartbeatPath, 0).back().body;
    std::vector<std::string> keys;
    for (const auto& item : body.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "capabilities", "daemon_id", "daemon_name", "hostname", "nfs_enabled", "nfs_port",
                  "sources", "status", "storage_backend", "storage_capacity_bytes",
                  "storage_enabled", "storage_path", "storage_used_bytes", "tenant_count",
                  "total_errors", "total_queries", "url", "version"}));
    EXPECT_EQ(body["capabilities"], (json{"databases", "storage"}));
    EXPECT_EQ(body["storage_capacity_bytes"], capacityOf(daemon_->storageDir()));

    // Removing a tenant with its data takes its bytes and its count out of the figures.
    ASSERT_EQ(call("DELETE", "/api/v1/tenants/t1", R"({"force":true})").status, 200);
    const json after = awaitHeartbeat([](const json& beat) {
        return beat.value("tenant_count", 0) == 2 && beat.value("storage_used_bytes", 0) == 7;
    });
    EXPECT_TRUE(after.is_object()) << stub_.waitForRequests(kHeartbeatPath, 0).back().body;

    // Registration reports the capacity but never the usage figures.
    const auto registrations = stub_.waitForRequests(kRegisterPath, 1);
    ASSERT_EQ(registrations.size(), 1u);
    const json registration = json::parse(registrations[0].body);
    EXPECT_EQ(registration["storage_capacity_bytes"], capacityOf(daemon_->storageDir()));
    EXPECT_EQ(registration["storage_backend"], GetParam().backend);
    EXPECT_FALSE(registration.contains("storage_used_bytes"));
    EXPECT_FALSE(registration.contains("tenant_count"));
}

INSTANTIATE_TEST_SUITE_P(Backends, HeartbeatStorageFiguresTest,
                         ::testing::Values(StorageCase{"filesystem"}, StorageCase{"memory"}),
                         [](const auto& info) { return std::string(info.param.backend); });

// Storage switched off, or enabled but never up (the S3 backend the daemon leaves
// unconfigured): no usage figures, the capacity of the storage path still reported, and
// the "storage" capability following the configuration flag alone.
TEST_F(HeartbeatFiguresTest, WithoutStorageUpTheUsageFiguresAreAbsent) {
    struct Case {
        const char* name;
        json config;
        std::vector<std::string> args;
        json capabilities;
        bool storage_enabled;
        bool path_exists;  // else the capacity is 0
    };
    const Case cases[] = {
        {"--no-storage", json::object(), {"--no-storage"}, json{"databases"}, false, true},
        {"storage_enabled false", {{"storage_enabled", false}}, {}, json{"databases"}, false, true},
        {"no storage, missing path",
         {{"storage_path", "/nonexistent/kq-heartbeat-storage"}},
         {"--no-storage"},
         json{"databases"},
         false,
         false},
        {"s3 not configured",
         {{"storage_backend", "s3"}},
         {},
         json{"databases", "storage"},
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startDaemon(c.config, c.args);
        const json body = awaitHeartbeat([](const json&) { return true; });
        ASSERT_TRUE(body.is_object()) << daemon_->output();
        EXPECT_FALSE(body.contains("storage_used_bytes")) << body.dump();
        EXPECT_FALSE(body.contains("tenant_count")) << body.dump();
        EXPECT_EQ(body["storage_capacity_bytes"],
                  c.path_exists ? capacityOf(daemon_->storageDir()) : 0);
        EXPECT_EQ(body["storage_enabled"], c.storage_enabled);
        EXPECT_EQ(body["capabilities"], c.capabilities);
        EXPECT_EQ(call("GET", "/api/v1/storage/default/").status, 503);
        daemon_.reset();
    }
}

TEST_F(HeartbeatFiguresTest, CountsTheDataSourcesAddedOverHttp) {
    startDaemon({{"storage_enabled", false}});
    const json before = awaitHeartbeat([](const json&) { return true; });
    ASSERT_TRUE(before.is_object()) << daemon_->output();
    EXPECT_EQ(before["sources"], 0);

    // A real database file holding one row, added as a read-only source.
    const std::string db = daemon_->dataDir() + "/beat.db";
    ASSERT_TRUE(kq_test::makeDatabase(db, kOneRowTable));
    const json source{{"id", "beatdb"}, {"type", "sqlite"}, {"path", db}};
    const auto added = call("POST", "/api/v1/data/sources", source.dump());
    ASSERT_EQ(added.status, 201) << added.body;
    const auto query =
        call("POST", "/api/v1/data/query", R"({"source_id":"beatdb","sql":"SELECT x FROM t"})");
    EXPECT_EQ(query.status, 200) << query.body;
    EXPECT_NE(query.body.find("42"), std::string::npos) << query.body;
    const json with_source =
        awaitHeartbeat([](const json& beat) { return beat.value("sources", 0u) == 1u; });
    EXPECT_TRUE(with_source.is_object()) << stub_.waitForRequests(kHeartbeatPath, 0).back().body;

    ASSERT_EQ(call("DELETE", "/api/v1/data/sources/beatdb").status, 200);
    const json removed =
        awaitHeartbeat([](const json& beat) { return beat.value("sources", 1u) == 0u; });
    EXPECT_TRUE(removed.is_object()) << stub_.waitForRequests(kHeartbeatPath, 0).back().body;
}

// Sources given with --add-source count from the first heartbeat on; one whose database
// does not open is not added and not counted.
TEST_F(HeartbeatFiguresTest, CountsTheSourcesAddedAtStart) {
    const std::string dir = kq_test::makeTempDir("kq-heartbeat-db-");
    ASSERT_TRUE(kq_test::makeDatabase(dir + "/boot.db", kOneRowTable));
    startDaemon({{"storage_enabled", false}},
                {"--add-source",
                 json{{"id", "boot"}, {"type", "sqlite"}, {"path", dir + "/boot.db"}}.dump(),
                 "--add-source",
                 json{{"id", "gone"}, {"type", "sqlite"}, {"path", dir + "/none.db"}}.dump()});
    const json first = awaitHeartbeat([](const json&) { return true; });
    ASSERT_TRUE(first.is_object()) << daemon_->output();
    EXPECT_EQ(first["sources"], 1);
    daemon_.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
