// What the daemon reports of its vector service to the rest of its code.
#include <gtest/gtest.h>

#include "../datasources/temp_dir.h"
#include "daemon/data_daemon.h"
#include "vector/vector_storage.h"

namespace korvax::data {
namespace {

// Takes the daemon singleton through three states of its vector service: none stored, one running,
// and one shut down but still stored. A real service on a temporary folder goes into the daemon's
// shared slot, and both queries are asked again after each change.
TEST(VectorDaemonMembersTest, ReportTheServiceState) {
    ZaveVozava& daemon = ZaveVozava::getInstance();
    EXPECT_FALSE(daemon.isVectorStorageEnabled());
    EXPECT_EQ(daemon.getVectorMetrics(), (nlohmann::json{{"enabled", false}, {"running", false}}));

    korvax::data::test::TempDir dir;
    VectorStorageConfig config;
    config.enabled = true;
    config.storage_path = dir.path().string();
    config.embedding.type = 1;
    auto service = std::make_shared<VectorStorageService>();
    ASSERT_TRUE(service->initialize(config));
    ZaveVozava::storeService(daemon.vector_service, service);
    EXPECT_TRUE(daemon.isVectorStorageEnabled());
    nlohmann::json reported = daemon.getVectorMetrics();
    EXPECT_EQ(reported["enabled"], true);
    EXPECT_EQ(reported["running"], true);
    EXPECT_EQ(reported["metrics"]["embedding_provider"], "local");
    EXPECT_EQ(reported["health"]["status"], "healthy");

    // The stopped service stays in the slot, so both answers must follow its running state and not
    // the mere presence of a pointer.
    service->shutdown();
    EXPECT_FALSE(daemon.isVectorStorageEnabled());
    EXPECT_EQ(daemon.getVectorMetrics()["running"], false);
    // The singleton outlives this test; without emptying the slot, later tests in the process
    // would find the stopped service.
    ZaveVozava::storeService(daemon.vector_service, std::shared_ptr<VectorStorageService>());
}

}  // namespace
}  // namespace korvax::data
