// The daemon's storage facade in-process: its answers without a storage service, its
// forwarding with one, and the API keys that follow tenant changes.

#include <sys/statvfs.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "daemon/data_daemon.h"
#include "storage/storage_service.h"
#include "storage/tenant_key_store.h"
#include "test_support.h"

namespace fs = std::filesystem;
using korvax::data::StorageResult;
using korvax::data::StorageService;
using korvax::data::StorageServiceConfig;
using korvax::data::TenantConfig;
using korvax::data::TenantKeyStore;
using korvax::data::ZaveVozava;

namespace {

class StorageFacadeTest : public ::testing::Test {
  protected:
    void TearDown() override {
        detachStorage();
        daemon().config.storage_path.clear();
    }

    static ZaveVozava& daemon() { return ZaveVozava::getInstance(); }

    // Gives the daemon a filesystem-backed service under the temporary folder, as start-up does.
    void attachStorage() {
        StorageServiceConfig config;
        config.base_path = base_.string();
        auto service = std::make_shared<StorageService>();
        ASSERT_TRUE(service->initialize(config));
        auto keys = std::make_shared<TenantKeyStore>(base_.string());
        ASSERT_TRUE(keys->load());
        ZaveVozava::storeService(daemon().tenant_keys, std::move(keys));
        ZaveVozava::storeService(daemon().storage_service, std::move(service));
    }
    void detachStorage() {
        ZaveVozava::storeService(daemon().storage_service, std::shared_ptr<StorageService>());
        ZaveVozava::storeService(daemon().tenant_keys, std::shared_ptr<TenantKeyStore>());
    }

    korvax::data::testing::TempDir dir_;
    const fs::path base_{dir_.path()};
};

void expectUnavailable(const StorageResult& result) {
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "Storage service not available");
    EXPECT_FALSE(result.entry.has_value());
    EXPECT_TRUE(result.entries.empty());
    EXPECT_TRUE(result.data.empty());
    EXPECT_EQ(result.bytes_written, 0);
    EXPECT_EQ(result.bytes_read, 0);
}

TEST_F(StorageFacadeTest, WithoutAServiceEveryOperationAnswersUnavailable) {
    ZaveVozava& d = daemon();
    expectUnavailable(d.storageWrite({"default", "a.txt", "x", "", {}}));
    expectUnavailable(d.storageRead({"default", "a.txt", 0, -1}));
    expectUnavailable(d.storageDelete("default", "a.txt", true));
    expectUnavailable(d.storageList({"default", "", false, "", 10, 0}));
    expectUnavailable(d.storageStat("default", "a.txt"));
    expectUnavailable(d.storageMkdir("default", "dir"));

    TenantConfig tenant;
    tenant.id = "t1";
    EXPECT_FALSE(d.createTenant(tenant));
    EXPECT_FALSE(d.updateTenant(tenant));
    EXPECT_FALSE(d.deleteTenant("t1", true));
    EXPECT_FALSE(d.getTenant("default").has_value());
    EXPECT_TRUE(d.listTenants().empty());
    const auto usage = d.getTenantUsage("default");
    EXPECT_EQ(usage.tenant_id, "");
    EXPECT_EQ(usage.storage_used_bytes, 0);
    EXPECT_EQ(usage.storage_quota_bytes, 0);
    EXPECT_FALSE(d.storeSwarmResult("default", "s1", {{"a", 1}}));
    EXPECT_FALSE(d.getSwarmResult("default", "s1").has_value());
    EXPECT_TRUE(d.listSwarms("default").empty());
    EXPECT_FALSE(d.verifyTenantApiKey("default", "default.k"));
}

TEST_F(StorageFacadeTest, CapacityIsTheSizeOfTheFilesystemHoldingTheStoragePath) {
    daemon().config.storage_path = base_.string();
    struct statvfs fs_info {};
    ASSERT_EQ(::statvfs(base_.c_str(), &fs_info), 0);
    const uint64_t expected =
        static_cast<uint64_t>(fs_info.f_blocks) * static_cast<uint64_t>(fs_info.f_frsize);
    EXPECT_GT(expected, 0u);
    EXPECT_EQ(daemon().getStorageCapacityBytes(), expected);

    daemon().config.storage_path = (base_ / "missing").string();
    EXPECT_EQ(daemon().getStorageCapacityBytes(), 0u);
}

TEST_F(StorageFacadeTest, ForwardsToTheServiceAndRefusesHeaderBreakingTexts) {
    attachStorage();
    ZaveVozava& d = daemon();
    const auto written = d.storageWrite({"default", "docs/a.txt", "hello", "text/plain", {}});
    ASSERT_TRUE(written.success) << written.error;
    EXPECT_EQ(written.bytes_written, 5);
    EXPECT_EQ(d.storageRead({"default", "docs/a.txt", 1, 3}).data, "ell");
    EXPECT_TRUE(d.storageStat("default", "docs/a.txt").success);
    EXPECT_EQ(d.storageList({"default", "docs", false, "", 10, 0}).entries.size(), 1u);
    EXPECT_TRUE(d.storageMkdir("default", "empty").success);
    EXPECT_TRUE(d.storageDelete("default", "docs", true).success);
    EXPECT_FALSE(d.storageRead({"default", "docs/a.txt", 0, -1}).success);

    const auto refused = d.storageWrite({"default", "b.txt", "x", "text/html\r\nX: y", {}});
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error, "Content type must not contain CR, LF or NUL characters");
    EXPECT_FALSE(d.storageStat("default", "b.txt").success);

    EXPECT_TRUE(d.storeSwarmResult("default", "s1", {{"a", 1}}));
    EXPECT_EQ(d.getSwarmResult("default", "s1"), nlohmann::json({{"a", 1}}));
    EXPECT_EQ(d.listSwarms("default"), std::vector<std::string>{"s1"});
}

TEST_F(StorageFacadeTest, TenantChangesCarryTheirApiKeys) {
    attachStorage();
    ZaveVozava& d = daemon();
    TenantConfig tenant;
    tenant.id = "acme";
    tenant.api_keys = {"acme.k1"};
    ASSERT_TRUE(d.createTenant(tenant));
    EXPECT_TRUE(d.verifyTenantApiKey("acme", "acme.k1"));
    EXPECT_FALSE(d.verifyTenantApiKey("acme", "acme.k2"));

    tenant.api_keys = {"acme.k2"};
    ASSERT_TRUE(d.updateTenant(tenant));
    EXPECT_FALSE(d.verifyTenantApiKey("acme", "acme.k1"));
    EXPECT_TRUE(d.verifyTenantApiKey("acme", "acme.k2"));

    ASSERT_TRUE(d.deleteTenant("acme", false));
    EXPECT_FALSE(d.verifyTenantApiKey("acme", "acme.k2"));
}

TEST_F(StorageFacadeTest, TenantWhoseKeysCannotBeKeptIsNotCreated) {
    attachStorage();
    // A folder in the key file's place makes every save of the key file fail.
    fs::create_directories(base_ / "system" / "api_keys.json" / "occupied");
    TenantConfig tenant;
    tenant.id = "acme";
    tenant.api_keys = {"acme.k1"};
    EXPECT_FALSE(daemon().createTenant(tenant));
    EXPECT_FALSE(daemon().getTenant("acme").has_value());
    EXPECT_FALSE(daemon().verifyTenantApiKey("acme", "acme.k1"));
}

}  // namespace

namespace {

TEST(RequestCredential, NamesTheKeyOrTokenThatSelectedTheTenant) {
    struct Case {
        std::string headers;
        std::string tenant;
        std::string credential;
    };
    const Case cases[] = {
        {"X-API-Key: acme.k1\r\n", "acme", "acme.k1"},
        {"x-api-key: acme.k1\r\n", "acme", "acme.k1"},
        {"Authorization: Bearer beta.t.x\r\n", "beta", "beta.t.x"},
        {"X-API-Key: .k1\r\n", "", ".k1"},
        // Named by a trusted header or by nothing: no credential to verify.
        {"X-Tenant-Id: t1\r\nX-API-Key: acme.k1\r\n", "t1", ""},
        {"X-API-Key: nodot\r\nX-Korvax-Org-Id: o1\r\n", "o1", ""},
        {"Authorization: Bearer nodot\r\n", "default", ""},
        {"Authorization: bearer acme.k1\r\n", "acme", "acme.k1"},
        {"X-API-Key:acme.k1\r\n", "acme", "acme.k1"},
        {"", "default", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n";
        const auto identity = ZaveVozava::identifyRequest(request);
        EXPECT_EQ(identity.tenant_id, c.tenant);
        EXPECT_EQ(identity.credential, c.credential);
        EXPECT_EQ(ZaveVozava::getInstance().extractTenantFromRequest(request), c.tenant);
    }
}

}  // namespace
