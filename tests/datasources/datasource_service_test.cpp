// The daemon's data-source service in-process: statistics, statuses and the
// rule that no source operation waits for a connector with sources_mutex held.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/data_daemon.h"
#include "datasources/connection_pool.h"
#include "temp_dir.h"

namespace korvax::data {
namespace {

class DataSourceServiceTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const std::string& id : added_) {
            daemon_.removeDataSource(id);
        }
    }

    // A read-write source on a fresh file; `max_connections` bounds its pool.
    void addSource(const std::string& id, int32_t max_connections = 10) {
        DataSourceConfig config;
        config.id = id;
        config.name = "name of " + id;
        config.access_mode = AccessMode::read_write;
        config.path = (dir_.path() / (id + ".db")).string();
        config.pool_config.max_connections = max_connections;
        ASSERT_TRUE(daemon_.addDataSource(config));
        added_.push_back(id);
    }

    std::shared_ptr<ConnectionPool> poolOf(const std::string& id) {
        std::lock_guard<std::mutex> lock(daemon_.sources_mutex);
        return daemon_.connection_pools.at(id);
    }

    ZaveVozava& daemon_ = ZaveVozava::getInstance();
    test::TempDir dir_;
    std::vector<std::string> added_;
};

TEST_F(DataSourceServiceTest, AverageQueryTimeIsTheMeanOfSuccessfulStatements) {
    addSource("avg");
    const DataSourceStatusInfo fresh = daemon_.getDataSourceStatus("avg");
    EXPECT_EQ(fresh.status, ConnectionStatus::connected);
    EXPECT_EQ(fresh.name, "name of avg");
    EXPECT_EQ(fresh.avg_query_time_ms, 0.0);
    EXPECT_EQ(fresh.last_used, std::chrono::system_clock::time_point{});

    {
        std::lock_guard<std::mutex> lock(daemon_.sources_mutex);
        ZaveVozava::SourceMetrics& metrics = *daemon_.source_metrics.at("avg");
        metrics.queries = 2;
        metrics.total_time_ms = 7;  // 3 ms and 4 ms
    }
    const DataSourceStatusInfo status = daemon_.getDataSourceStatus("avg");
    EXPECT_EQ(status.queries_executed, 2);
    EXPECT_DOUBLE_EQ(status.avg_query_time_ms, 3.5);
}

TEST_F(DataSourceServiceTest, SourceWhosePoolHoldsNoConnectionIsDegraded) {
    addSource("gone");
    poolOf("gone")->shutdown();
    EXPECT_EQ(daemon_.getDataSourceStatus("gone").status, ConnectionStatus::degraded);
    EXPECT_EQ(daemon_.getDataSourceStatus("nosuch").status, ConnectionStatus::unknown);
    EXPECT_EQ(daemon_.getDataSourceStatus("nosuch").id, "");
}

// A wait for a connector that ends with none free fails with this.
constexpr const char* kNoConnectionFree =
    "Failed to acquire connection: no connection of the data source came free in time";

TEST_F(DataSourceServiceTest, QueryThatGetsNoConnectorCountsAsErrorOfSourceAndDaemon) {
    addSource("busy", 1);
    std::shared_ptr<ConnectionPool> pool = poolOf("busy");
    std::unique_ptr<DataConnector> held = pool->acquire(0);
    ASSERT_NE(held, nullptr);

    const int64_t errors_before = daemon_.total_errors;
    const int64_t queries_before = daemon_.total_queries;
    QueryRequest query;
    query.source_id = "busy";
    query.sql = "SELECT 1";
    query.timeout_ms = 0;
    EXPECT_EQ(daemon_.executeQuery(query).error, kNoConnectionFree);

    ExecuteRequest statement;
    statement.source_id = "busy";
    statement.sql = "CREATE TABLE t (x)";
    statement.timeout_ms = 0;
    EXPECT_EQ(daemon_.executeStatement(statement).error, kNoConnectionFree);

    EXPECT_EQ(daemon_.total_errors.load(), errors_before + 2);
    EXPECT_EQ(daemon_.total_queries.load(), queries_before);
    // Only the query counts in the source's own statistics.
    const DataSourceStatusInfo status = daemon_.getDataSourceStatus("busy");
    EXPECT_EQ(status.queries_failed, 1);
    EXPECT_EQ(status.last_error, kNoConnectionFree);
    pool->release(std::move(held));
}

// A connection test that waits for a busy source must not hold up the health
// count, the listing or other sources meanwhile.
TEST_F(DataSourceServiceTest, WaitingForAConnectorDoesNotBlockOtherSourceOperations) {
    addSource("slow", 1);
    addSource("other");
    std::shared_ptr<ConnectionPool> pool = poolOf("slow");
    std::unique_ptr<DataConnector> held = pool->acquire(0);
    ASSERT_NE(held, nullptr);

    std::future<bool> tested =
        std::async(std::launch::async, [this] { return daemon_.testDataSource("slow"); });

    const nlohmann::json health = daemon_.getHealth();
    EXPECT_EQ(daemon_.listDataSources().size(), 2u);
    QueryRequest query;
    query.source_id = "other";
    query.sql = "SELECT 1";
    EXPECT_TRUE(daemon_.executeQuery(query).success);
    EXPECT_EQ(health["total_sources"], 2);
    // All of that was answered while the test still waits for the connector.
    EXPECT_EQ(tested.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    pool->release(std::move(held));
    EXPECT_TRUE(tested.get());
}

// Connections are opened outside sources_mutex; of adds of one id that race,
// exactly one stores its source and the others leave nothing behind.
TEST_F(DataSourceServiceTest, ConcurrentAddsOfOneIdLeaveExactlyOneSource) {
    constexpr int kAdders = 4;
    DataSourceConfig config;
    config.id = "raced";
    config.path = (dir_.path() / "raced.db").string();
    config.access_mode = AccessMode::read_write;
    std::vector<std::future<bool>> adds;
    for (int i = 0; i < kAdders; ++i) {
        adds.push_back(std::async(std::launch::async,
                                  [this, &config] { return daemon_.addDataSource(config); }));
    }
    int added = 0;
    for (std::future<bool>& add : adds) {
        added += add.get() ? 1 : 0;
    }
    added_.push_back("raced");
    EXPECT_EQ(added, 1);
    EXPECT_EQ(daemon_.listDataSources().size(), 1u);
    EXPECT_EQ(daemon_.getDataSourceStatus("raced").pool_size, 1);
}

// A source removed while a request holds one of its connectors keeps its pool
// until the connector comes back; the connector is then closed.
TEST_F(DataSourceServiceTest, RemovedSourceKeepsItsPoolUntilTheConnectorComesBack) {
    addSource("leaving");
    std::shared_ptr<ConnectionPool> pool = poolOf("leaving");
    std::weak_ptr<ConnectionPool> watch = pool;
    {
        PooledConnectionGuard guard(pool, 0);
        ASSERT_TRUE(guard);
        pool.reset();
        EXPECT_TRUE(daemon_.removeDataSource("leaving"));
        added_.clear();
        EXPECT_FALSE(watch.expired());
        // The connector is still there to be given back, but what runs on it is stopped.
        EXPECT_FALSE(guard->validate());
        EXPECT_EQ(guard->query("SELECT 1", {}).error,
                  "Query interrupted: the data source is closing");
        EXPECT_FALSE(daemon_.removeDataSource("leaving"));
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace korvax::data
