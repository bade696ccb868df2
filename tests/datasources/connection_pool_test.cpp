#include "datasources/connection_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_connector.h"
#include "temp_dir.h"

namespace korvax::data {
namespace {

using test::FakeConnector;
using test::FakeDatabase;
using ::testing::HasSubstr;

constexpr int32_t kLongWaitMs = 60000;  // a wait that only an event may end

// Polls `condition` until it holds; false after a generous bound.
template <typename Condition>
bool eventually(Condition condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Pool settings for tests: the health thread is off unless a test wants it,
// so every health pass is one the test runs itself.
DataSourceConfig poolSource(int32_t min_connections, int32_t max_connections) {
    DataSourceConfig config;
    config.id = "fake";
    config.pool_config.min_connections = min_connections;
    config.pool_config.max_connections = max_connections;
    config.pool_config.health_check_interval_ms = 0;
    return config;
}

class ConnectionPoolTest : public ::testing::Test {
  protected:
    std::shared_ptr<ConnectionPool> makePool(const DataSourceConfig& config) {
        auto db = db_;
        return std::make_shared<ConnectionPool>(
            config, [db](ConnectorType) { return std::make_unique<FakeConnector>(db); });
    }

    std::shared_ptr<FakeDatabase> db_ = std::make_shared<FakeDatabase>();
};

TEST_F(ConnectionPoolTest, NoMinimumMeansNoConnectionAndAFailedStart) {
    auto pool = makePool(poolSource(0, 10));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(pool->initialize());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ConnectionPool] Could not create any connections for fake\n");
    EXPECT_FALSE(pool->isHealthy());
    EXPECT_EQ(pool->acquire(0), nullptr);
    EXPECT_EQ(pool->getStats().total_timeouts, 0u);
}

TEST_F(ConnectionPoolTest, RefusingDatabaseFailsTheStartWithItsReason) {
    db_->accept_limit = 0;
    auto pool = makePool(poolSource(1, 10));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(pool->initialize());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ConnectionPool] Failed to connect: connection refused\n"
              "[ConnectionPool] Failed to create initial connection for fake\n"
              "[ConnectionPool] Could not create any connections for fake\n");
    EXPECT_FALSE(pool->isHealthy());
    EXPECT_EQ(pool->lastConnectError(), "connection refused");
}

// A driver's error may quote what it was given: the source's password and the credentials of
// a URL are masked in the reason kept and in the log line.
TEST_F(ConnectionPoolTest, ReasonOfAFailedConnectHidesThePassword) {
    db_->accept_limit = 0;
    db_->refusal_text = "no entry for pw-77x1 (via postgres://ann:pw-77x1@db/sales), pw-77x1";
    DataSourceConfig config = poolSource(1, 1);
    config.password = "pw-77x1";
    auto pool = makePool(config);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(pool->initialize());
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string masked = "no entry for *** (via postgres://***@db/sales), ***";
    EXPECT_EQ(pool->lastConnectError(), masked);
    EXPECT_THAT(err, HasSubstr("[ConnectionPool] Failed to connect: " + masked + "\n"));
    EXPECT_EQ(err.find("pw-77x1"), std::string::npos) << err;
}

TEST_F(ConnectionPoolTest, PartialStartKeepsWhatOpenedAndLogsEachFailure) {
    db_->accept_limit = 1;
    auto pool = makePool(poolSource(3, 10));
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(pool->initialize());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string pair =
        "[ConnectionPool] Failed to connect: connection refused\n"
        "[ConnectionPool] Failed to create initial connection for fake\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), pair + pair);
    EXPECT_EQ(out, "[ConnectionPool] Initialized pool 'fake' with 1 connections\n");
    EXPECT_TRUE(pool->isHealthy());
    EXPECT_EQ(pool->getStats().total, 1);
}

TEST_F(ConnectionPoolTest, MissingConnectorTypeIsLogged) {
    DataSourceConfig config = poolSource(1, 1);
    config.type = static_cast<ConnectorType>(9);
    ConnectionPool pool(config);  // the real factory makes nothing for it
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(pool.initialize());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("[ConnectionPool] Failed to create connector for type unknown\n"));
    EXPECT_EQ(pool.lastConnectError(), "Failed to create connector for type unknown");
}

TEST_F(ConnectionPoolTest, MinimumAboveMaximumOpensOnlyTheMaximum) {
    auto pool = makePool(poolSource(5, 2));
    ASSERT_TRUE(pool->initialize());
    EXPECT_EQ(pool->getStats().total, 2);
    pool->checkHealth();
    EXPECT_EQ(pool->getStats().total, 2);
    EXPECT_EQ(db_->max_open, 2);
}

TEST_F(ConnectionPoolTest, StatsAfterOneAcquireOnAFreshPool) {
    auto pool = makePool(poolSource(1, 10));
    ASSERT_TRUE(pool->initialize());
    auto connector = pool->acquire(1000);
    ASSERT_NE(connector, nullptr);
    const PoolStats stats = pool->getStats();
    EXPECT_EQ(stats.total, 1);
    EXPECT_EQ(stats.available, 0);
    EXPECT_EQ(stats.in_use, 1);
    EXPECT_EQ(stats.total_acquired, 1u);
    EXPECT_EQ(stats.total_created, 1u);
    EXPECT_EQ(pool->getAvailableCount(), 0);
    pool->release(std::move(connector));
    EXPECT_EQ(pool->getStats().total_released, 1u);
    EXPECT_EQ(pool->getAvailableCount(), 1);
}

TEST_F(ConnectionPoolTest, GrowsUpToTheMaximumThenTimesOut) {
    auto pool = makePool(poolSource(1, 2));
    ASSERT_TRUE(pool->initialize());
    auto first = pool->acquire(0);
    auto second = pool->acquire(0);  // opened on demand
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(pool->acquire(0), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ConnectionPool] Acquire timeout for fake\n");
    EXPECT_EQ(pool->getStats().total_timeouts, 1u);
    EXPECT_EQ(pool->getStats().total, 2);
    pool->release(std::move(first));
    pool->release(std::move(second));
}

// Why a borrow lent nothing: others held every connector to the end of its wait (the daemon's
// want, answered 503), the pool was stopped, or the connectors it opened meanwhile failed to
// connect (the source's fault, answered 500).
TEST_F(ConnectionPoolTest, AFailedBorrowSaysWhetherOthersHeldTheConnectorsOrTheSourceFailed) {
    struct Case {
        const char* name;
        int accept_limit;  // connects the database takes in all (0: any)
        bool stopped;
        AcquireFailure failure;
    };
    const Case cases[] = {
        {"held by others", 0, false, AcquireFailure::kTimedOut},
        {"pool stopped", 0, true, AcquireFailure::kStopped},
        {"connects refused", 1, false, AcquireFailure::kConnectFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db_ = std::make_shared<FakeDatabase>();
        if (c.accept_limit > 0) {
            db_->accept_limit = c.accept_limit;
        }
        auto pool = makePool(poolSource(1, c.accept_limit == 0 ? 1 : 2));
        ASSERT_TRUE(pool->initialize());
        auto held = pool->acquire(0);
        ASSERT_NE(held, nullptr);
        if (c.stopped) {
            pool->shutdown();
        }
        ::testing::internal::CaptureStderr();
        AcquireFailure failure = AcquireFailure::kNone;
        EXPECT_EQ(pool->acquire(50, "t", &failure), nullptr);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(failure, c.failure);
        pool->release(std::move(held));
    }
}

TEST_F(ConnectionPoolTest, NegativeTimeoutWaitsTheConfiguredConnectionTimeout) {
    DataSourceConfig config = poolSource(1, 1);
    config.pool_config.connection_timeout_ms = 20;
    auto pool = makePool(config);
    ASSERT_TRUE(pool->initialize());
    auto held = pool->acquire(-1);
    ASSERT_NE(held, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(pool->acquire(-1), nullptr);  // would hang the test if it waited forever
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(pool->getStats().total_timeouts, 1u);
    pool->release(std::move(held));
}

TEST_F(ConnectionPoolTest, WaiterGetsTheConnectorGivenBack) {
    auto pool = makePool(poolSource(1, 1));
    ASSERT_TRUE(pool->initialize());
    auto held = pool->acquire(0);
    ASSERT_NE(held, nullptr);
    DataConnector* const lent = held.get();
    auto waiter = std::async(std::launch::async, [&] { return pool->acquire(kLongWaitMs); });
    pool->release(std::move(held));
    auto got = waiter.get();
    EXPECT_EQ(got.get(), lent);
    EXPECT_EQ(pool->getStats().total_created, 1u);
    pool->release(std::move(got));
}

// One party (a tenant, or the requests without a key) holds at most half the pool, at least one
// connector: beyond it, it waits for its own connectors and leaves the rest to the others.
TEST_F(ConnectionPoolTest, APartyHoldsAtMostItsShareAndOthersTakeTheRest) {
    struct Row {
        int32_t max_connections;
        int32_t share;
    };
    for (const Row& row : {Row{1, 1}, Row{2, 1}, Row{4, 2}, Row{5, 2}, Row{10, 5}}) {
        SCOPED_TRACE(row.max_connections);
        auto pool = makePool(poolSource(1, row.max_connections));
        ASSERT_TRUE(pool->initialize());
        EXPECT_EQ(pool->partyShare(), row.share);
        EXPECT_EQ(pool->getStats().party_share, row.share);
        std::vector<std::unique_ptr<DataConnector>> held;
        for (int32_t i = 0; i < row.share; ++i) {
            held.push_back(pool->acquire(0, "a"));
            ASSERT_NE(held.back(), nullptr);
        }
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(pool->acquire(0, "a"), nullptr);  // its share is out, idle ones or not
        ::testing::internal::GetCapturedStderr();
        // The others' part: another party and the keyless one take what is left, up to theirs.
        for (const char* other : {"b", ""}) {
            if (pool->getStats().in_use < row.max_connections) {
                held.push_back(pool->acquire(0, other));
                EXPECT_NE(held.back(), nullptr) << other;
            }
        }
        for (auto& connector : held) {
            pool->release(std::move(connector));
        }
        EXPECT_EQ(pool->getStats().in_use, 0);
        // Given back, the share is whole again.
        for (int32_t i = 0; i < row.share; ++i) {
            held.push_back(pool->acquire(0, "a"));
            EXPECT_NE(held.back(), nullptr);
        }
        for (auto& connector : held) {
            pool->release(std::move(connector));
        }
    }
}

// A party at its share waits for one of its own connectors, not for any: another party's
// release lets it through only when that leaves room in its share (a pool of five, so that the
// connector kept for a party holding none is not the one it waits for).
TEST_F(ConnectionPoolTest, APartyBeyondItsShareWaitsForItsOwnConnector) {
    auto pool = makePool(poolSource(1, 5));
    ASSERT_TRUE(pool->initialize());
    auto a1 = pool->acquire(0, "a");
    auto a2 = pool->acquire(0, "a");
    auto b1 = pool->acquire(0, "b");
    ASSERT_NE(a1, nullptr);
    ASSERT_NE(a2, nullptr);
    ASSERT_NE(b1, nullptr);
    DataConnector* const own = a2.get();
    auto waiter = std::async(std::launch::async, [&] { return pool->acquire(kLongWaitMs, "a"); });
    ASSERT_TRUE(eventually([&] { return pool->getStats().waiting == 1; }));
    // Another party's connector comes back and places are free besides: they stay the
    // others', who take them at once while a still waits.
    pool->release(std::move(b1));
    auto b2 = pool->acquire(0, "b");
    auto c1 = pool->acquire(0, "c");
    EXPECT_NE(b2, nullptr);
    EXPECT_NE(c1, nullptr);
    EXPECT_EQ(pool->getStats().waiting, 1);
    // Its own connector comes back: the waiter has it.
    pool->release(std::move(a2));
    auto got = waiter.get();
    EXPECT_EQ(got.get(), own);
    EXPECT_EQ(pool->getStats().waiting, 0);
    for (auto* connector : {&got, &a1, &b2, &c1}) {
        pool->release(std::move(*connector));
    }
}

// Who may take a connector, step by step over one pool: each step is "<party><op>" with the
// party ("" for the requests without a key) and the op: '+' takes one at once, '!' is refused at
// once, '-' gives one of the party's back.
struct SharingCase {
    const char* name;
    int32_t max_connections;
    std::vector<std::string> steps;
};

void PrintTo(const SharingCase& c, std::ostream* out) {
    *out << c.name;
}

class PoolSharing : public ConnectionPoolTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(PoolSharing, TenantsHoldHalfTheOperatorAloneAllAndTheLastIsKeptForANewcomer) {
    const SharingCase& c = GetParam();
    auto pool = makePool(poolSource(1, c.max_connections));
    ASSERT_TRUE(pool->initialize());
    // Guards, so that whatever fails the connectors go back before the pool ends.
    std::map<std::string, std::vector<PooledConnectionGuard>> held;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const std::string& step = c.steps[i];
        const std::string party = step.substr(0, step.size() - 1);
        const char op = step.back();
        SCOPED_TRACE("step " + std::to_string(i) + ": " + step);
        if (op == '-') {
            ASSERT_FALSE(held[party].empty());
            held[party].pop_back();
            continue;
        }
        ::testing::internal::CaptureStderr();
        PooledConnectionGuard got(pool, 0, party);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(static_cast<bool>(got), op == '+');
        if (got) {
            held[party].push_back(std::move(got));
        }
    }
    EXPECT_EQ(pool->getStats().waiting, 0);
    held.clear();
    EXPECT_EQ(pool->getStats().in_use, 0);
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionPool, PoolSharing,
    ::testing::Values(
        // Alone, the requests without a key use every connection.
        SharingCase{"OperatorAloneTakesBothOfTwo", 2, {"+", "+", "!"}},
        SharingCase{"OperatorAloneTakesAllOfFour", 4, {"+", "+", "+", "+", "!"}},
        // A tenant holds at most half, alone or not.
        SharingCase{"TenantAloneHoldsHalf", 4, {"a+", "a+", "a!"}},
        SharingCase{"TenantAloneHoldsOneOfThree", 3, {"a+", "a!", "b+", "b!", "+", "!"}},
        // Two busy tenants leave the operator the last connection, and so does any party that
        // already holds one: it is kept for whoever holds none.
        SharingCase{"BusyTenantsLeaveTheOperatorOne", 4, {"a+", "a+", "b+", "b!", "+", "c!"}},
        SharingCase{"TheLastGoesToATenantNewlyCome", 4, {"a+", "a+", "b+", "c+", "!"}},
        // Among tenants the operator too holds at most half, and leaves the last one.
        SharingCase{"OperatorAmongTenantsHoldsHalf", 4, {"a+", "+", "+", "!", "b+"}},
        SharingCase{"OperatorAmongTenantsLeavesTheLast",
                    10,
                    {"+", "+", "+", "a+", "+", "+", "!", "a+", "a+", "a+", "a!", "b+", "!"}},
        // The operator holding more than its share when a tenant comes keeps it and takes no more
        // until it is within its share again.
        SharingCase{"OperatorOverItsShareTakesNoMore",
                    4,
                    {"+", "+", "+", "a+", "!", "-", "!", "-", "+", "a!", "b+"}},
        // Alone again (the tenant gave its connection back), the operator takes every one.
        SharingCase{"OperatorAloneAgainTakesAll", 2, {"a+", "+", "!", "a-", "+", "b!"}},
        // A pool of one lends its connection to whoever asks first.
        SharingCase{"PoolOfOneLendsToTheFirst", 1, {"a+", "!", "b!", "a-", "+", "a!"}}),
    [](const ::testing::TestParamInfo<SharingCase>& info) { return std::string(info.param.name); });

// Waiters come first: a connector given back goes to the first waiter whose party may take it,
// never to a borrower that comes later, and a waiter whose party holds none is served before the
// operator's waiter that came earlier but already holds more than its share.
TEST_F(ConnectionPoolTest, AConnectorGivenBackGoesToTheWaiterWhosePartyHoldsNone) {
    auto pool = makePool(poolSource(1, 2));
    ASSERT_TRUE(pool->initialize());
    PooledConnectionGuard k1(pool, 0, "");
    PooledConnectionGuard k2(pool, 0, "");
    ASSERT_TRUE(k1);
    ASSERT_TRUE(k2);
    DataConnector* const given_back = k1.get();
    const auto waiter = [&pool](const char* party) {
        return std::async(std::launch::async, [pool, party] {
            return PooledConnectionGuard(pool, kLongWaitMs, party);
        });
    };
    auto keyless = waiter("");
    ASSERT_TRUE(eventually([&] { return pool->getStats().waiting == 1; }));
    auto tenant = waiter("a");
    ASSERT_TRUE(eventually([&] { return pool->getStats().waiting == 2; }));
    k1.release();
    // Whether or not the tenant's waiter has woken yet, a newcomer holding none gets nothing.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(PooledConnectionGuard(pool, 0, "b"));
    ::testing::internal::GetCapturedStderr();
    PooledConnectionGuard got = tenant.get();
    EXPECT_EQ(got.get(), given_back);
    EXPECT_EQ(pool->getStats().waiting, 1);  // the operator's waiter still waits
    // The tenant is done: alone again, the operator's waiter takes the pool's other connector.
    got.release();
    PooledConnectionGuard keyless_got = keyless.get();
    EXPECT_EQ(keyless_got.get(), given_back);
    EXPECT_EQ(pool->getStats().waiting, 0);
}

// A connector whose borrower's transaction cannot be ended must not be lent
// again: the next borrower's writes would go into that transaction.
// A connector comes back outside any transaction, out of a borrower's read-only mode and with its
// session reset, whoever borrowed it, or is closed when any of them cannot be made sure of.
TEST_F(ConnectionPoolTest, GivenBackConnectorIsLentAgainOnlyOutsideATransaction) {
    const struct {
        const char* name;
        bool read_only;        // the borrower made it read-only
        bool session_stuck;    // its transaction cannot be ended
        bool read_only_stuck;  // its read-only mode cannot be lifted
        bool reset_stuck;      // its session cannot be reset
        bool reset;            // its session is reset
        bool closed;
    } rows[] = {
        {"clean", false, false, false, false, true, false},
        {"read-only, lifted", true, false, false, false, true, false},
        {"transaction stuck", false, true, false, false, false, true},
        {"read-only, stuck", true, false, true, false, false, true},
        {"session stuck", false, false, false, true, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto pool = makePool(poolSource(1, 1));
        ASSERT_TRUE(pool->initialize());
        db_->session_stuck = row.session_stuck;
        db_->read_only_stuck = row.read_only_stuck;
        db_->reset_stuck = row.reset_stuck;
        const int ended = db_->transactions_ended;
        const int reset = db_->sessions_reset;
        auto held = pool->acquire(0);
        ASSERT_NE(held, nullptr);
        if (row.read_only) {
            ASSERT_TRUE(held->setReadOnly(true));
        }
        pool->release(std::move(held));
        EXPECT_EQ(db_->transactions_ended, ended + 1);
        EXPECT_EQ(db_->sessions_reset, reset + (row.reset ? 1 : 0));
        EXPECT_EQ(db_->read_only_now, 0);  // the mode is lifted before anything else
        const PoolStats stats = pool->getStats();
        EXPECT_EQ(stats.total, row.closed ? 0 : 1);
        EXPECT_EQ(stats.total_destroyed, row.closed ? 1u : 0u);
        EXPECT_EQ(pool->getAvailableCount(), row.closed ? 0 : 1);
        db_->session_stuck = false;
        db_->read_only_stuck = false;
        db_->reset_stuck = false;
        auto fresh = pool->acquire(0);  // the place of a closed one is free again
        EXPECT_NE(fresh, nullptr);
        EXPECT_EQ(pool->getStats().total_created, row.closed ? 2u : 1u);
        pool->release(std::move(fresh));
        pool->shutdown();
    }
}

TEST_F(ConnectionPoolTest, ShutdownWakesWaitersWithNothing) {
    auto pool = makePool(poolSource(1, 1));
    ASSERT_TRUE(pool->initialize());
    auto held = pool->acquire(0);
    auto waiter = std::async(std::launch::async, [&] { return pool->acquire(kLongWaitMs); });
    // Stop only once the waiter is really waiting for the one connector.
    ASSERT_TRUE(eventually([&] { return pool->getStats().in_use == 1; }));
    pool->shutdown();
    EXPECT_EQ(waiter.get(), nullptr);
    EXPECT_EQ(pool->getStats().total_timeouts, 0u);
    pool->release(std::move(held));
}

TEST_F(ConnectionPoolTest, ShutdownDuringAFailedConnectEndsTheBorrowerWithoutATimeout) {
    auto pool = makePool(poolSource(1, 2));
    ASSERT_TRUE(pool->initialize());
    auto held = pool->acquire(0);  // the one idle connector is taken
    ASSERT_NE(held, nullptr);
    {
        std::lock_guard<std::mutex> lock(db_->gate_mutex);
        db_->gate_enabled = true;
        db_->gate_release_at = 2;  // the one connect waits until the test opens the gate
    }
    db_->accept_limit = 1;  // ...and is then refused
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    auto waiter = std::async(std::launch::async, [&] { return pool->acquire(kLongWaitMs); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(db_->gate_mutex);
        return db_->gate_in_flight == 1;
    }));
    pool->shutdown();  // wakes no one: the borrower is connecting, not waiting
    {
        std::lock_guard<std::mutex> lock(db_->gate_mutex);
        db_->gate_open = true;
    }
    db_->gate_cv.notify_all();
    EXPECT_EQ(waiter.get(), nullptr);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ConnectionPool] Failed to connect: connection refused\n");
    EXPECT_EQ(pool->getStats().total_timeouts, 0u);
    pool->release(std::move(held));
}

TEST_F(ConnectionPoolTest, ConcurrentGrowthNeverExceedsTheMaximum) {
    constexpr int kBorrowers = 8;
    constexpr int32_t kMax = 3;
    auto pool = makePool(poolSource(1, kMax));
    ASSERT_TRUE(pool->initialize());
    auto held = pool->acquire(0);  // the one idle connector is taken
    ASSERT_NE(held, nullptr);

    {
        std::lock_guard<std::mutex> lock(db_->gate_mutex);
        db_->gate_enabled = true;
        db_->gate_release_at = kMax - 1;  // the places left
    }
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    std::vector<std::future<std::unique_ptr<DataConnector>>> borrowers;
    for (int i = 0; i < kBorrowers; ++i) {
        borrowers.push_back(std::async(std::launch::async, [&, go] {
            go.wait();
            return pool->acquire(0);
        }));
    }
    ::testing::internal::CaptureStderr();
    start.set_value();
    std::vector<std::unique_ptr<DataConnector>> got;
    for (auto& borrower : borrowers) {
        if (auto connector = borrower.get()) {
            got.push_back(std::move(connector));
        }
    }
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(got.size(), static_cast<size_t>(kMax - 1));
    EXPECT_EQ(pool->getStats().total, kMax);
    EXPECT_EQ(db_->max_open, kMax);
    for (auto& connector : got) {
        pool->release(std::move(connector));
    }
    pool->release(std::move(held));
}

TEST_F(ConnectionPoolTest, BrokenIdleConnectorIsReplacedOnAcquire) {
    auto pool = makePool(poolSource(1, 1));
    ASSERT_TRUE(pool->initialize());
    db_->healthy = false;  // validation fails once, then the new one is not checked
    auto connector = pool->acquire(1000);
    ASSERT_NE(connector, nullptr);
    const PoolStats stats = pool->getStats();
    EXPECT_EQ(stats.total_destroyed, 1u);
    EXPECT_EQ(stats.total_created, 2u);
    EXPECT_EQ(stats.total, 1);
    pool->release(std::move(connector));
}

TEST_F(ConnectionPoolTest, WithoutValidationABrokenIdleConnectorIsHandedOut) {
    DataSourceConfig config = poolSource(1, 1);
    config.pool_config.validate_on_acquire = false;
    auto pool = makePool(config);
    ASSERT_TRUE(pool->initialize());
    db_->healthy = false;
    auto connector = pool->acquire(0);
    ASSERT_NE(connector, nullptr);
    EXPECT_EQ(db_->validations, 0);
    EXPECT_EQ(pool->getStats().total_created, 1u);
    pool->release(std::move(connector));
}

TEST_F(ConnectionPoolTest, TooOldIdleConnectorIsClosedInsteadOfLent) {
    DataSourceConfig config = poolSource(1, 1);
    config.pool_config.max_lifetime_ms = -1;  // every age is beyond it
    auto pool = makePool(config);
    ASSERT_TRUE(pool->initialize());
    auto connector = pool->acquire(1000);
    ASSERT_NE(connector, nullptr);
    EXPECT_EQ(pool->getStats().total_destroyed, 1u);
    EXPECT_EQ(pool->getStats().total_created, 2u);
    pool->release(std::move(connector));

    DataSourceConfig lasting = poolSource(1, 1);
    lasting.pool_config.max_lifetime_ms = kLongWaitMs;
    auto kept_pool = makePool(lasting);
    ASSERT_TRUE(kept_pool->initialize());
    kept_pool->release(kept_pool->acquire(0));
    EXPECT_EQ(kept_pool->getStats().total_destroyed, 0u);
}

TEST_F(ConnectionPoolTest, HealthPassClosesIdleConnectorsOnlyDownToTheMinimum) {
    DataSourceConfig config = poolSource(1, 3);
    config.pool_config.idle_timeout_ms = -1;  // every idle connector is past it
    auto pool = makePool(config);
    ASSERT_TRUE(pool->initialize());
    auto a = pool->acquire(0);
    auto b = pool->acquire(0);
    auto c = pool->acquire(0);
    pool->release(std::move(a));
    pool->release(std::move(b));
    pool->release(std::move(c));
    ASSERT_EQ(pool->getStats().total, 3);

    pool->checkHealth();
    const PoolStats stats = pool->getStats();
    EXPECT_EQ(stats.total, 1);
    EXPECT_EQ(stats.total_destroyed, 2u);
    EXPECT_EQ(stats.health_checks_passed, 1u);
    EXPECT_EQ(db_->open, 1);
}

TEST_F(ConnectionPoolTest, HealthPassKeepsRecentlyIdleConnectors) {
    DataSourceConfig config = poolSource(1, 3);
    config.pool_config.idle_timeout_ms = kLongWaitMs;
    auto pool = makePool(config);
    ASSERT_TRUE(pool->initialize());
    auto a = pool->acquire(0);
    auto b = pool->acquire(0);
    pool->release(std::move(a));
    pool->release(std::move(b));
    pool->checkHealth();
    EXPECT_EQ(pool->getStats().total, 2);
    EXPECT_EQ(pool->getStats().health_checks_passed, 2u);
}

TEST_F(ConnectionPoolTest, HealthPassReplacesBrokenConnectorsUpToTheMinimum) {
    auto pool = makePool(poolSource(2, 5));
    ASSERT_TRUE(pool->initialize());
    db_->healthy = false;
    pool->checkHealth();
    const PoolStats stats = pool->getStats();
    EXPECT_EQ(stats.health_checks_failed, 2u);
    EXPECT_EQ(stats.total_destroyed, 2u);
    EXPECT_EQ(stats.total_created, 4u);
    EXPECT_EQ(stats.total, 2);
    EXPECT_EQ(pool->getAvailableCount(), 2);
}

TEST_F(ConnectionPoolTest, PoolThatLostEveryConnectionIsNotHealthy) {
    auto pool = makePool(poolSource(1, 5));
    ASSERT_TRUE(pool->initialize());
    db_->healthy = false;
    db_->accept_limit = 0;  // the database went away
    ::testing::internal::CaptureStderr();
    pool->checkHealth();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(pool->getStats().total, 0);
    EXPECT_FALSE(pool->isHealthy());
}

TEST_F(ConnectionPoolTest, HealthThreadRunsPassesOnItsOwn) {
    DataSourceConfig config = poolSource(1, 1);
    config.pool_config.health_check_interval_ms = 1;
    auto pool = makePool(config);
    ASSERT_TRUE(pool->initialize());
    EXPECT_TRUE(eventually([&] { return pool->getStats().health_checks_passed >= 2; }));
    pool->shutdown();
}

TEST_F(ConnectionPoolTest, ThrowingConnectorNeitherEndsTheHealthThreadNorLosesAConnection) {
    DataSourceConfig config = poolSource(2, 2);
    config.pool_config.health_check_interval_ms = 1;
    auto pool = makePool(config);
    ASSERT_TRUE(pool->initialize());
    ::testing::internal::CaptureStderr();
    db_->validate_throws = true;
    // An exception out of the thread would end the process; passes go on.
    const int seen = db_->validations;
    EXPECT_TRUE(eventually([&] { return db_->validations >= seen + 3; }));
    db_->validate_throws = false;
    pool->shutdown();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("[ConnectionPool] Health check failed for fake: validation broke\n"));
    // Both connectors stayed in the queue and were closed by the shutdown.
    EXPECT_EQ(pool->getStats().total, 0);
    EXPECT_EQ(pool->getStats().total_destroyed, 2u);
    EXPECT_EQ(db_->open, 0);
}

TEST_F(ConnectionPoolTest, ConnectorThrowingToABorrowerLeavesThePoolWhole) {
    auto pool = makePool(poolSource(1, 2));
    ASSERT_TRUE(pool->initialize());
    auto held = pool->acquire(0);
    ASSERT_NE(held, nullptr);

    db_->connect_throws = true;  // while the borrower grows the pool
    EXPECT_THROW(pool->acquire(0), std::runtime_error);
    db_->connect_throws = false;
    auto grown = pool->acquire(0);  // the place it had reserved is free again
    EXPECT_NE(grown, nullptr);
    pool->release(std::move(grown));

    db_->validate_throws = true;  // while an idle connector is checked
    EXPECT_THROW(pool->acquire(0), std::runtime_error);
    db_->validate_throws = false;
    EXPECT_EQ(pool->getAvailableCount(), 1);  // still queued and counted
    EXPECT_EQ(pool->getStats().total, 2);
    auto again = pool->acquire(0);
    EXPECT_NE(again, nullptr);
    pool->release(std::move(again));
    pool->release(std::move(held));
}

TEST_F(ConnectionPoolTest, ShutdownDoesNotWaitOutALongHealthPause) {
    DataSourceConfig config = poolSource(1, 1);
    config.pool_config.health_check_interval_ms = 3600000;
    auto pool = makePool(config);
    ASSERT_TRUE(pool->initialize());
    pool->shutdown();  // an uninterruptible pause would hold the test for an hour
    EXPECT_FALSE(pool->isHealthy());
}

TEST_F(ConnectionPoolTest, NonPositiveHealthIntervalRunsNoPasses) {
    for (const int32_t interval : {0, -5}) {
        SCOPED_TRACE(interval);
        DataSourceConfig config = poolSource(1, 1);
        config.pool_config.health_check_interval_ms = interval;
        config.pool_config.validate_on_acquire = false;
        auto pool = makePool(config);
        ASSERT_TRUE(pool->initialize());
        for (int i = 0; i < 1000; ++i) {
            pool->release(pool->acquire(0));
        }
        EXPECT_EQ(pool->getStats().health_checks_passed, 0u);
        EXPECT_EQ(db_->validations, 0);
        pool->shutdown();
    }
}

TEST_F(ConnectionPoolTest, ReleaseOfNullChangesNothing) {
    auto pool = makePool(poolSource(1, 1));
    ASSERT_TRUE(pool->initialize());
    pool->release(nullptr);
    const PoolStats stats = pool->getStats();
    EXPECT_EQ(stats.total_released, 0u);
    EXPECT_EQ(stats.in_use, 0);
    EXPECT_EQ(stats.total, 1);
}

TEST_F(ConnectionPoolTest, ConnectorGivenBackAfterShutdownIsClosed) {
    auto pool = makePool(poolSource(2, 2));
    ASSERT_TRUE(pool->initialize());
    auto lent = pool->acquire(0);
    ::testing::internal::CaptureStdout();
    pool->shutdown();
    pool->shutdown();  // the second does nothing
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ConnectionPool] Shutdown pool 'fake'\n");
    EXPECT_EQ(pool->getStats().total, 1);
    EXPECT_EQ(db_->open, 1);
    pool->release(std::move(lent));
    const PoolStats stats = pool->getStats();
    EXPECT_EQ(stats.total, 0);
    EXPECT_EQ(stats.in_use, 0);
    EXPECT_EQ(stats.total_destroyed, 2u);
    EXPECT_EQ(db_->open, 0);
    EXPECT_EQ(pool->acquire(0), nullptr);
}

TEST_F(ConnectionPoolTest, StoppedPoolCanBeStartedAgain) {
    auto pool = makePool(poolSource(1, 1));
    ASSERT_TRUE(pool->initialize());
    pool->shutdown();
    ASSERT_TRUE(pool->initialize());
    EXPECT_TRUE(pool->isHealthy());
    EXPECT_EQ(pool->getStats().total, 1);
    EXPECT_TRUE(pool->initialize());  // already running: nothing more opened
    EXPECT_EQ(pool->getStats().total_created, 2u);
}

TEST_F(ConnectionPoolTest, ConcurrentStartsOpenOneSetOfConnectors) {
    constexpr int kRounds = 200;  // the race is narrow; many rounds make it likely
    constexpr int kStarters = 4;
    for (int round = 0; round < kRounds; ++round) {
        auto pool = makePool(poolSource(2, 4));
        std::promise<void> start;
        std::shared_future<void> go = start.get_future().share();
        std::vector<std::future<bool>> starters;
        ::testing::internal::CaptureStdout();
        for (int i = 0; i < kStarters; ++i) {
            starters.push_back(std::async(std::launch::async, [&, go] {
                go.wait();
                return pool->initialize();
            }));
        }
        start.set_value();
        for (auto& starter : starters) {
            EXPECT_TRUE(starter.get());
        }
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(pool->getStats().total_created, 2u) << "round " << round;
    }
}

TEST_F(ConnectionPoolTest, GuardGivesTheConnectorBackAtScopeEnd) {
    auto pool = makePool(poolSource(1, 1));
    ASSERT_TRUE(pool->initialize());
    {
        PooledConnectionGuard guard(pool, 0);
        ASSERT_TRUE(guard);
        EXPECT_TRUE(guard->isConnected());
        EXPECT_EQ(pool->getStats().in_use, 1);
    }
    EXPECT_EQ(pool->getStats().in_use, 0);
    EXPECT_EQ(pool->getStats().total_released, 1u);

    PooledConnectionGuard early(pool, 0);
    early.release();
    EXPECT_FALSE(early);
    EXPECT_EQ(pool->getStats().in_use, 0);

    PooledConnectionGuard none(nullptr, 0);
    EXPECT_FALSE(none);
}

TEST_F(ConnectionPoolTest, GuardMovesHandOverTheConnectorOnce) {
    auto pool = makePool(poolSource(2, 2));
    ASSERT_TRUE(pool->initialize());
    PooledConnectionGuard first(pool, 0);
    PooledConnectionGuard moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_TRUE(moved);
    EXPECT_EQ(pool->getStats().in_use, 1);

    PooledConnectionGuard other(pool, 0);
    EXPECT_EQ(pool->getStats().in_use, 2);
    other = std::move(moved);  // gives other's own connector back first
    EXPECT_EQ(pool->getStats().in_use, 1);
    auto& self = other;
    other = std::move(self);
    EXPECT_TRUE(other);
    other.release();
    EXPECT_EQ(pool->getStats().in_use, 0);
    EXPECT_EQ(pool->getStats().total_released, 2u);
}

TEST_F(ConnectionPoolTest, PoolDroppedByItsOwnerLivesUntilTheBorrowerIsDone) {
    auto pool = makePool(poolSource(1, 1));
    ASSERT_TRUE(pool->initialize());
    std::weak_ptr<ConnectionPool> watch = pool;
    {
        PooledConnectionGuard guard(pool, 0);
        ASSERT_TRUE(guard);
        ::testing::internal::CaptureStdout();
        pool->shutdown();  // the owner removes the source...
        pool.reset();      // ...and lets go of the pool
        ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(watch.expired());
        EXPECT_TRUE(guard->validate());  // the borrower keeps working
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(db_->open, 0);
}

// Real SQLite connectors through the factory.
class SQLitePoolTest : public ::testing::Test {
  protected:
    test::TempDir dir_;
};

TEST_F(SQLitePoolTest, ConnectorsOfAFilePoolShareTheDatabase) {
    DataSourceConfig config = poolSource(2, 2);
    config.access_mode = AccessMode::read_write;
    config.path = dir_.path() / "pool.db";
    auto pool = std::make_shared<ConnectionPool>(config);
    ASSERT_TRUE(pool->initialize());
    PooledConnectionGuard writer(pool, 1000);
    PooledConnectionGuard reader(pool, 1000);
    ASSERT_TRUE(writer && reader);
    ASSERT_NE(writer.get(), reader.get());
    ASSERT_TRUE(writer->execute("CREATE TABLE t (v TEXT)", {}).success);
    ASSERT_TRUE(writer->execute("INSERT INTO t VALUES (?)", {"shared"}).success);
    const QueryResult r = reader->query("SELECT v FROM t", {});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.rows.at(0).at("v"), "shared");
}

TEST_F(SQLitePoolTest, InMemoryConnectorsOfOnePoolShareNoTables) {
    DataSourceConfig config = poolSource(2, 2);
    config.access_mode = AccessMode::read_write;
    auto pool = std::make_shared<ConnectionPool>(config);
    ASSERT_TRUE(pool->initialize());
    PooledConnectionGuard first(pool, 1000);
    PooledConnectionGuard second(pool, 1000);
    ASSERT_TRUE(first->execute("CREATE TABLE mine (v)", {}).success);
    EXPECT_TRUE(second->getTables().empty());
}

// The reset of a borrower's session keeps the connector: given back with temporary objects and
// changed settings, an in-memory one is lent again (never reopened) with its tables' rows, and
// read-only and read-write borrowers alike leave it clean.
TEST_F(SQLitePoolTest, AResetConnectorIsLentAgainWithItsData) {
    auto pool = std::make_shared<ConnectionPool>([] {
        DataSourceConfig config = poolSource(1, 1);
        config.access_mode = AccessMode::read_write;
        return config;
    }());
    ASSERT_TRUE(pool->initialize());
    {
        PooledConnectionGuard first(pool, 1000);
        for (const char* sql : {"CREATE TABLE kept (v)", "INSERT INTO kept VALUES ('row')",
                                "CREATE TEMP TABLE scratch (a)", "PRAGMA foreign_keys = OFF"}) {
            ASSERT_TRUE(first->execute(sql, {}).success) << sql;
        }
    }
    {
        PooledConnectionGuard reader(pool, 1000);
        ASSERT_TRUE(reader->setReadOnly(true));
        EXPECT_EQ(reader->query("SELECT v FROM kept", {}).rows.at(0).at("v"), "row");
    }
    PooledConnectionGuard second(pool, 1000);
    EXPECT_EQ(second->query("SELECT v FROM kept", {}).rows.at(0).at("v"), "row");
    EXPECT_EQ(second->query("SELECT count(*) AS n FROM temp.sqlite_master", {}).rows.at(0).at("n"),
              "0");
    EXPECT_EQ(second->query("PRAGMA foreign_keys", {}).rows.at(0).at("foreign_keys"), "1");
    EXPECT_EQ(second->query("PRAGMA query_only", {}).rows.at(0).at("query_only"), "0");
    EXPECT_EQ(pool->getStats().total_created, 1u);
    EXPECT_EQ(pool->getStats().total_destroyed, 0u);
}

TEST_F(SQLitePoolTest, ReadOnlyPoolOnAMissingFileFailsToStart) {
    DataSourceConfig config = poolSource(1, 2);
    config.path = dir_.path() / "missing.db";
    ConnectionPool pool(config);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(pool.initialize());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ConnectionPool] Failed to connect: unable to open database file\n"
              "[ConnectionPool] Failed to create initial connection for fake\n"
              "[ConnectionPool] Could not create any connections for fake\n");
}

TEST_F(SQLitePoolTest, ManyThreadsQueryThroughASmallPool) {
    DataSourceConfig config = poolSource(1, 2);
    config.access_mode = AccessMode::read_write;
    config.path = dir_.path() / "busy.db";
    auto pool = std::make_shared<ConnectionPool>(config);
    ASSERT_TRUE(pool->initialize());
    {
        PooledConnectionGuard setup(pool, 1000);
        ASSERT_TRUE(setup->execute("CREATE TABLE t (v INTEGER)", {}).success);
        ASSERT_TRUE(setup->execute("INSERT INTO t VALUES (7)", {}).success);
    }
    std::vector<std::future<int>> workers;
    for (int w = 0; w < 6; ++w) {
        workers.push_back(std::async(std::launch::async, [&] {
            int ok = 0;
            for (int i = 0; i < 50; ++i) {
                PooledConnectionGuard guard(pool, kLongWaitMs);
                if (guard && guard->query("SELECT v FROM t", {}).rows.at(0).at("v") == "7") {
                    ++ok;
                }
            }
            return ok;
        }));
    }
    for (auto& worker : workers) {
        EXPECT_EQ(worker.get(), 50);
    }
    const PoolStats stats = pool->getStats();
    EXPECT_LE(stats.total, 2);
    EXPECT_EQ(stats.in_use, 0);
    EXPECT_EQ(stats.total_acquired, stats.total_released);
}

}  // namespace
}  // namespace korvax::data
