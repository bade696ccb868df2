/*
 * Checks the daemon's heartbeat retry delay as a pure function, then drives the process-wide
 * daemon object through a refused start, initialize, start and stop. The second test is one
 * ordered sequence because each step relies on the state left in that shared object by the step
 * before.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "daemon/data_daemon.h"
#include "kq_test/daemon_process.h"

namespace korvax::data {
namespace {

TEST(HeartbeatBackoff, DoublesFromFiveSecondsAndStaysAtThirty) {
    struct Case {
        int previous_failures;
        int seconds;
    };
    // Five seconds doubles per failure until the cap: 2 failures give 20, and 3 would give 40 but
    // are held at 30. The large counts would overflow a plain shift or multiplication, and -1 must
    // count as no failures.
    const Case cases[] = {{0, 5},  {1, 10},  {2, 20},    {3, 30},         {4, 30},
                          {5, 30}, {39, 30}, {1000, 30}, {INT32_MAX, 30}, {-1, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.previous_failures);
        EXPECT_EQ(ZaveVozava::heartbeatBackoff(c.previous_failures).count(), c.seconds);
    }
}

}  // namespace
}  // namespace korvax::data

namespace korvax::data {
namespace {

// The whole life of the one daemon object of this process, in order.
TEST(DaemonLifecycle, StartsOnceStopsOnceAndReportsItsState) {
    ZaveVozava& daemon = ZaveVozava::getInstance();
    EXPECT_FALSE(daemon.start()) << "start before initialize must fail";

    ZaveVozavaConfig config;
    config.bind_address = "127.0.0.1";
    config.port = kq_test::freeLoopbackPort();
    config.storage_enabled = false;
    config.nfs_enabled = true;  // without storage there is no NFS endpoint either
    ASSERT_TRUE(daemon.initialize(config));
    EXPECT_EQ(daemon.config.daemon_id.rfind("data-", 0), 0u);
    EXPECT_FALSE(daemon.machine_id.empty());
    EXPECT_EQ(daemon.storage_service, nullptr);
    EXPECT_EQ(daemon.nfs_server, nullptr);
    EXPECT_EQ(daemon.cluster_discovery, nullptr);  // no controller URL

    // Differs from the first configuration only in its id, so the unchanged id below shows that a
    // repeated initialize returns true without applying its argument.
    ZaveVozavaConfig other = config;
    other.daemon_id = "data-other";
    EXPECT_TRUE(daemon.initialize(other));
    EXPECT_NE(daemon.config.daemon_id, "data-other") << "a second initialize changes nothing";

    EXPECT_TRUE(daemon.start());
    // Starting while running must also report success.
    EXPECT_TRUE(daemon.start());
    EXPECT_EQ(daemon.getHealth()["status"], "healthy");

    daemon.stop();
    daemon.stop();
    nlohmann::json health = daemon.getHealth();
    EXPECT_EQ(health["status"], "stopped");
    EXPECT_EQ(health["uptime_seconds"], 0);
    // After stopping, no descriptor is held and neither thread is left to join; destroying a
    // joinable std::thread would terminate the process.
    EXPECT_EQ(daemon.server_fd, -1);
    EXPECT_FALSE(daemon.heartbeat_thread.joinable());
    EXPECT_FALSE(daemon.server_thread.joinable());
}

}  // namespace
}  // namespace korvax::data
