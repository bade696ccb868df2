// The built daemon with storage kept in memory (--storage-backend memory), and with the S3
// backend that the daemon leaves unconfigured: files and tenants over HTTP, what a restart
// keeps, and a daemon that runs on without storage when its backend does not come up.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::vector<std::string> idsOf(const json& tenants) {
    std::vector<std::string> ids;
    for (const auto& tenant : tenants) {
        ids.push_back(tenant["id"]);
    }
    return ids;
}

std::vector<std::string> namesOf(const json& listing) {
    std::vector<std::string> names;
    for (const auto& entry : listing["entries"]) {
        names.push_back(entry["name"]);
    }
    return names;
}

class MemoryDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon_ = std::make_unique<kq_test::DaemonProcess>(
            std::vector<std::string>{"--storage-backend", "memory"});
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }

    void restart() {
        const kq_test::ProcessResult ended = daemon_->stop();
        ASSERT_EQ(ended.exit_code, 0) << ended.out << ended.err;
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }

    kq_test::HttpResponse call(const std::string& method, const std::string& path,
                               const std::string& body = "") {
        return kq_test::httpRequest(daemon_->port(), method, path, body);
    }
    json callJson(const std::string& method, const std::string& path,
                  const std::string& body = "") {
        const auto reply = call(method, path, body);
        json parsed = json::parse(reply.body, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << reply.status << " " << reply.body;
        return parsed;
    }

    std::unique_ptr<kq_test::DaemonProcess> daemon_;
};

TEST_F(MemoryDaemonTest, StartsOnTheMemoryBackendAndWritesNothingUnderTheStoragePath) {
    EXPECT_TRUE(daemon_->waitForOutput("[StorageService] Memory backend initialized (for testing)"))
        << daemon_->output();
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/a.txt", "alpha").status, 201);
    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"t1"})").status, 201);
    EXPECT_FALSE(fs::exists(fs::path(daemon_->storageDir()) / "tenants"));
    EXPECT_FALSE(fs::exists(fs::path(daemon_->storageDir()) / "system" / "tenants.json"));
}

TEST_F(MemoryDaemonTest, FilesRoundTripListAndDelete) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    const auto put = call("PUT", "/api/v1/storage/default/docs/all.bin", bytes);
    ASSERT_EQ(put.status, 201) << put.body;
    EXPECT_EQ(json::parse(put.body)["bytes_written"], 256);
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/docs/b.txt", "BB").status, 201);

    const auto get = call("GET", "/api/v1/storage/default/docs/all.bin");
    ASSERT_EQ(get.status, 200);
    EXPECT_EQ(get.body, bytes);

    const json docs = callJson("GET", "/api/v1/storage/default/docs/");
    EXPECT_TRUE(docs["success"]);
    EXPECT_EQ(namesOf(docs), (std::vector<std::string>{"all.bin", "b.txt"}));

    const auto del = call("DELETE", "/api/v1/storage/default/docs/all.bin");
    ASSERT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(call("GET", "/api/v1/storage/default/docs/all.bin").status, 404);
    EXPECT_EQ(namesOf(callJson("GET", "/api/v1/storage/default/docs/")),
              (std::vector<std::string>{"b.txt"}));
}

// Memory keys are flat: a listing reports paths relative to the listed folder, shows no
// folder that only files below it imply, and a folder delete removes everything below it.
TEST_F(MemoryDaemonTest, ListingsAndDeletesFollowTheFlatKeys) {
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/docs/a.txt", "A").status, 201);
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/docs/sub/b.json", "{}").status, 201);
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/top.bin", "T").status, 201);

    EXPECT_EQ(namesOf(callJson("GET", "/api/v1/storage/default/")),
              (std::vector<std::string>{"top.bin"}));
    const json docs = callJson("GET", "/api/v1/storage/default/docs/");
    ASSERT_EQ(docs["entries"].size(), 1u) << docs.dump();
    EXPECT_EQ(docs["entries"][0]["path"], "a.txt");

    struct Download {
        const char* path;
        const char* content_type;
    };
    for (const Download& d :
         {Download{"/api/v1/storage/default/docs/a.txt", "text/plain"},
          Download{"/api/v1/storage/default/docs/sub/b.json", "application/json"},
          Download{"/api/v1/storage/default/top.bin", "application/octet-stream"}}) {
        SCOPED_TRACE(d.path);
        const auto get = call("GET", d.path);
        EXPECT_EQ(get.status, 200);
        EXPECT_EQ(get.header("Content-Type"), d.content_type);
    }

    // No folder entry exists for "docs": reading it is reading a missing file.
    const auto folder_read = call("GET", "/api/v1/storage/default/docs");
    EXPECT_EQ(folder_read.status, 404);
    EXPECT_EQ(json::parse(folder_read.body)["error"], "File not found: docs");

    const auto del = call("DELETE", "/api/v1/storage/default/docs");
    ASSERT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(call("GET", "/api/v1/storage/default/docs/a.txt").status, 404);
    EXPECT_EQ(call("GET", "/api/v1/storage/default/docs/sub/b.json").status, 404);
    EXPECT_EQ(call("GET", "/api/v1/storage/default/top.bin").body, "T");
    // Removing what is not there succeeds on memory.
    const auto missing = call("DELETE", "/api/v1/storage/default/nothing.txt");
    EXPECT_EQ(missing.status, 200) << missing.body;
    EXPECT_TRUE(json::parse(missing.body)["success"]);
}

TEST_F(MemoryDaemonTest, TenantsKeepTheirFilesApart) {
    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"acme","name":"Acme"})").status, 201);
    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"acme2"})").status, 201);
    ASSERT_EQ(call("PUT", "/api/v1/storage/acme/x.txt", "mine").status, 201);
    ASSERT_EQ(call("PUT", "/api/v1/storage/acme2/x.txt", "theirs").status, 201);

    EXPECT_EQ(call("GET", "/api/v1/storage/acme/x.txt").body, "mine");
    EXPECT_EQ(call("GET", "/api/v1/storage/acme2/x.txt").body, "theirs");
    EXPECT_EQ(call("GET", "/api/v1/storage/default/x.txt").status, 404);
    EXPECT_EQ(idsOf(callJson("GET", "/api/v1/tenants")),
              (std::vector<std::string>{"acme", "acme2", "default"}));

    const json usage = callJson("GET", "/api/v1/tenants/acme/usage");
    EXPECT_EQ(usage["storage_used_bytes"], 4);
    EXPECT_EQ(usage["file_count"], 1);

    // Ids that would leave the tenant's keys never name a tenant or reach the memory.
    for (const char* id : {"..", ".", "a/b", ""}) {
        SCOPED_TRACE(id);
        const auto refused = call("POST", "/api/v1/tenants", json{{"id", id}}.dump());
        EXPECT_EQ(refused.status, 400) << refused.body;
    }
    EXPECT_EQ(idsOf(callJson("GET", "/api/v1/tenants")),
              (std::vector<std::string>{"acme", "acme2", "default"}));

    // Deleting a tenant with its data leaves the tenant whose id merely starts alike.
    ASSERT_EQ(call("DELETE", "/api/v1/tenants/acme", R"({"force":true})").status, 200);
    EXPECT_EQ(call("GET", "/api/v1/storage/acme2/x.txt").body, "theirs");
}

// Nothing created the "system" folder under the storage path, so the tenant file cannot be
// written: a restart finds neither the files nor the tenants, only a fresh "default".
TEST_F(MemoryDaemonTest, RestartLosesFilesAndTenantsButStartsAgain) {
    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"t1"})").status, 201);
    ASSERT_EQ(call("PUT", "/api/v1/storage/t1/keep.txt", "gone soon").status, 201);
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/keep.txt", "gone too").status, 201);

    restart();

    EXPECT_EQ(call("GET", "/api/v1/storage/default/keep.txt").status, 404);
    EXPECT_EQ(idsOf(callJson("GET", "/api/v1/tenants")), (std::vector<std::string>{"default"}));
    EXPECT_EQ(call("GET", "/api/v1/tenants/t1").status, 404);
    EXPECT_EQ(call("PUT", "/api/v1/storage/default/new.txt", "fresh").status, 201);
}

// With a "system" folder present the tenant file is written as on disk storage: the tenants
// come back after a restart, their files do not.
TEST_F(MemoryDaemonTest, WithASystemFolderTenantsSurviveARestartButFilesDoNot) {
    fs::create_directories(fs::path(daemon_->storageDir()) / "system");
    ASSERT_EQ(
        call("POST", "/api/v1/tenants", R"({"id":"t1","name":"One","storage_quota_gb":3})").status,
        201);
    ASSERT_EQ(call("PUT", "/api/v1/storage/t1/keep.txt", "gone soon").status, 201);
    EXPECT_TRUE(fs::exists(fs::path(daemon_->storageDir()) / "system" / "tenants.json"));

    restart();

    EXPECT_EQ(idsOf(callJson("GET", "/api/v1/tenants")),
              (std::vector<std::string>{"default", "t1"}));
    const json t1 = callJson("GET", "/api/v1/tenants/t1");
    EXPECT_EQ(t1["name"], "One");
    EXPECT_EQ(t1["storage_quota_bytes"], 3LL << 30);
    EXPECT_EQ(call("GET", "/api/v1/storage/t1/keep.txt").status, 404);
    EXPECT_EQ(callJson("GET", "/api/v1/tenants/t1/usage")["storage_used_bytes"], 0);
}

TEST_F(MemoryDaemonTest, SwarmResultsAreStoredReadAndDeleted) {
    const auto stored = call("PUT", "/api/v1/swarms/default/s1/result", R"({"score":0.5})");
    ASSERT_EQ(stored.status, 201) << stored.body;
    EXPECT_EQ(call("GET", "/api/v1/swarms/default/s1/result").body, R"({"score":0.5})");
    EXPECT_EQ(call("GET", "/api/v1/storage/default/swarms/s1/result.json").status, 200);

    ASSERT_EQ(call("DELETE", "/api/v1/swarms/default/s1").status, 200);
    EXPECT_EQ(call("GET", "/api/v1/swarms/default/s1/result").status, 404);
    EXPECT_EQ(call("GET", "/api/v1/storage/default/swarms/s1/result.json").status, 404);
}

// A memory run on a storage path that a disk run filled reads its tenant file but never
// touches its files: they are all there again for the next disk run.
TEST(MemoryAfterFilesystem, SharesTheTenantFileAndLeavesTheFilesOnDisk) {
    kq_test::DaemonProcess disk;
    ASSERT_TRUE(disk.start()) << disk.output();
    ASSERT_EQ(kq_test::httpRequest(disk.port(), "POST", "/api/v1/tenants", R"({"id":"t1"})").status,
              201);
    ASSERT_EQ(
        kq_test::httpRequest(disk.port(), "PUT", "/api/v1/storage/t1/kept.txt", "on disk").status,
        201);
    ASSERT_EQ(disk.stop().exit_code, 0);

    kq_test::DaemonProcess memory(
        {"--storage-path", disk.storageDir(), "--storage-backend", "memory"});
    ASSERT_TRUE(memory.start()) << memory.output();
    const json tenants =
        json::parse(kq_test::httpGet(memory.port(), "/api/v1/tenants").body, nullptr, false);
    EXPECT_EQ(idsOf(tenants), (std::vector<std::string>{"default", "t1"}));
    EXPECT_EQ(kq_test::httpGet(memory.port(), "/api/v1/storage/t1/kept.txt").status, 404);
    ASSERT_EQ(kq_test::httpRequest(memory.port(), "PUT", "/api/v1/storage/t1/kept.txt", "in memory")
                  .status,
              201);
    ASSERT_EQ(memory.stop().exit_code, 0);

    ASSERT_TRUE(disk.start()) << disk.output();
    EXPECT_EQ(kq_test::httpGet(disk.port(), "/api/v1/storage/t1/kept.txt").body, "on disk");
}

// The daemon gives the S3 backend none of its settings, so storage does not come up; the
// daemon serves everything else and answers the storage routes with 503.
TEST(UnconfiguredS3Daemon, RunsWithoutStorageAndAnswersStorageRoutes503) {
    for (const char* backend : {"s3", "minio"}) {
        SCOPED_TRACE(backend);
        kq_test::DaemonProcess daemon({"--storage-backend", backend});
        ASSERT_TRUE(daemon.start()) << daemon.output();
        EXPECT_NE(daemon.err().find("[StorageService] S3 bucket not configured"), std::string::npos)
            << daemon.output();
        EXPECT_NE(daemon.err().find("[ZaveVozava] Failed to initialize storage service"),
                  std::string::npos)
            << daemon.output();

        EXPECT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
        const auto get = kq_test::httpGet(daemon.port(), "/api/v1/storage/default/a.txt");
        EXPECT_EQ(get.status, 503) << get.body;
        const auto put =
            kq_test::httpRequest(daemon.port(), "PUT", "/api/v1/storage/default/a.txt", "x");
        EXPECT_EQ(put.status, 503) << put.body;
        EXPECT_EQ(kq_test::httpGet(daemon.port(), "/api/v1/tenants").status, 503);
        EXPECT_FALSE(fs::exists(fs::path(daemon.storageDir()) / "system" / "tenants.json"));

        const kq_test::ProcessResult ended = daemon.stop();
        EXPECT_EQ(ended.exit_code, 0) << ended.out << ended.err;
    }
}

}  // namespace
