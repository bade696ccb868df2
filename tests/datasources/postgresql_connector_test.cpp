#include "datasources/postgresql_connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../storage/capped_memory_limit.h"
#include "common/memory_account.h"
#include "datasources/connection_pool.h"
#include "datasources/data_connector_factory.h"
#include "postgres_server.h"

namespace korvax::data {
namespace {

using korvax::test::PostgresServer;
using ::testing::HasSubstr;

using Row = std::map<std::string, std::string>;

// What the error of a statement stopped after it was sent on a source that writes adds.
const std::string kMayHaveActed =
    "; the statement was sent and may have taken effect: check what it did before repeating it";

// One private server per test process (ctest runs each test in its own).
class PostgreSQLConnectorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = PostgresServer::create(&setup_error_); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "cannot start PostgreSQL: " << setup_error_;
        ASSERT_TRUE(server_->isRunning() || server_->start());
    }

    static DataSourceConfig source(AccessMode mode, const std::string& schema = "") {
        DataSourceConfig c;
        c.id = "pg";
        c.type = ConnectorType::postgresql;
        c.access_mode = mode;
        c.host = server_->host();
        c.port = server_->port();
        c.database = server_->database();
        c.username = server_->user();
        c.password = server_->password();
        c.schema = schema;
        return c;
    }

    // A connected connector; the test fails when it cannot connect.
    static std::unique_ptr<PostgreSQLConnector> open(AccessMode mode,
                                                     const std::string& schema = "") {
        auto connector = std::make_unique<PostgreSQLConnector>();
        EXPECT_TRUE(connector->connect(source(mode, schema))) << connector->getLastError();
        return connector;
    }

    // Runs statements that must succeed, on a read-write connection.
    static void setUpData(const std::vector<std::string>& statements) {
        auto writer = open(AccessMode::read_write);
        for (const auto& sql : statements) {
            const QueryResult r = writer->execute(sql, {});
            ASSERT_TRUE(r.success) << sql << ": " << r.error;
        }
    }

    static std::string countRows(const std::string& table) {
        auto reader = open(AccessMode::read_write);
        const QueryResult r = reader->query("SELECT count(*) AS n FROM " + table, {});
        EXPECT_TRUE(r.success) << r.error;
        return r.rows.empty() ? "" : r.rows[0].at("n");
    }

    static std::unique_ptr<PostgresServer> server_;  // started once per test process
    static std::string setup_error_;
};

std::unique_ptr<PostgresServer> PostgreSQLConnectorTest::server_;
std::string PostgreSQLConnectorTest::setup_error_;

TEST_F(PostgreSQLConnectorTest, ConnectsWithThePasswordAndReportsLibpqErrorForAWrongOne) {
    auto made = DataConnectorFactory::create("postgres");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getName(), "PostgreSQL");
    ASSERT_TRUE(made->connect(source(AccessMode::read_only))) << made->getLastError();
    EXPECT_TRUE(made->isConnected());
    EXPECT_TRUE(made->validate());
    EXPECT_EQ(made->getStats()["connected"], true);

    DataSourceConfig wrong = source(AccessMode::read_only);
    wrong.password = "not-the-password";
    PostgreSQLConnector connector;
    EXPECT_FALSE(connector.connect(wrong));
    EXPECT_FALSE(connector.isConnected());
    EXPECT_THAT(connector.getLastError(),
                HasSubstr("password authentication failed for user \"kq_tester\""));
    // libpq's message is kept as it is, line break included.
    EXPECT_EQ(connector.getLastError().back(), '\n');
    EXPECT_FALSE(connector.validate());
}

TEST_F(PostgreSQLConnectorTest, SettingsWithBlanksAndQuotesCannotChangeOtherSettings) {
    // Written into a keyword string, this password would also set the host.
    DataSourceConfig c = source(AccessMode::read_only);
    c.password = "x' host=192.0.2.1 dbname=postgres";
    PostgreSQLConnector connector;
    EXPECT_FALSE(connector.connect(c));
    EXPECT_THAT(connector.getLastError(), HasSubstr("password authentication failed"));

    c = source(AccessMode::read_only);
    c.database = "postgresql://127.0.0.1/postgres";  // a name, never a URI to expand
    EXPECT_FALSE(connector.connect(c));
    EXPECT_THAT(connector.getLastError(), HasSubstr("postgresql://127.0.0.1/postgres"));
}

TEST_F(PostgreSQLConnectorTest, ParametersAreBoundAsTextNeverPasted) {
    setUpData({"CREATE TABLE people (id int PRIMARY KEY, name text)"});
    auto c = open(AccessMode::read_write);
    const std::string hostile = "O'Brien'); DROP TABLE people; --";
    QueryResult r = c->execute("INSERT INTO people VALUES ($1, $2)", {"1", hostile});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.affected_rows, 1);

    r = c->query("SELECT name FROM people WHERE id = $1", {"1"});
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].at("name"), hostile);

    // A parameter that is not of the column's type fails in the server.
    r = c->query("SELECT name FROM people WHERE id = $1", {"one"});
    EXPECT_FALSE(r.success);
    EXPECT_THAT(r.error, HasSubstr("invalid input syntax for type integer"));
    EXPECT_EQ(c->getLastError(), r.error);
}

TEST_F(PostgreSQLConnectorTest, SeveralStatementsRunWithoutParametersAndFailWithThem) {
    setUpData({"CREATE TABLE pair (v int)"});
    auto c = open(AccessMode::read_write);
    QueryResult r = c->execute("INSERT INTO pair VALUES (1); INSERT INTO pair VALUES (2)", {});
    EXPECT_TRUE(r.success) << r.error;
    r = c->execute("INSERT INTO pair VALUES ($1); INSERT INTO pair VALUES (3)", {"4"});
    EXPECT_FALSE(r.success);
    EXPECT_THAT(r.error, HasSubstr("cannot insert multiple commands into a prepared statement"));
    EXPECT_EQ(countRows("pair"), "2");
}

TEST_F(PostgreSQLConnectorTest, NulByteInTextOrParameterIsRefusedAndNothingRuns) {
    using namespace std::string_literals;
    setUpData({"CREATE TABLE kept (v text)", "INSERT INTO kept VALUES ('1'), ('2')"});
    const struct {
        std::string sql;
        std::vector<std::string> params;
    } cases[] = {
        {"SELECT 1;\0DELETE FROM kept"s, {}},
        {"DELETE FROM kept WHERE v = '1'\0 OR true"s, {}},
        {"INSERT INTO kept VALUES ($1)", {"cut\0short"s}},
    };
    for (AccessMode mode : {AccessMode::read_write, AccessMode::read_only}) {
        auto c = open(mode);
        for (const auto& row : cases) {
            SCOPED_TRACE(row.sql);
            const QueryResult r = c->execute(row.sql, row.params);
            EXPECT_FALSE(r.success);
            EXPECT_EQ(r.error, "SQL text and parameters must not contain a NUL byte");
            EXPECT_EQ(c->getLastError(), r.error);
        }
    }
    EXPECT_EQ(countRows("kept"), "2");
}

TEST_F(PostgreSQLConnectorTest, ValuesArriveAsPostgresText) {
    auto c = open(AccessMode::read_only);
    const QueryResult r = c->query(
        "SELECT NULL::text AS n, ''::text AS e, true AS yes, false AS no, 42 AS num, "
        "1.50::numeric AS dec, 1 AS dup, 2 AS dup",
        {});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.columns,
              (std::vector<std::string>{"n", "e", "yes", "no", "num", "dec", "dup", "dup"}));
    ASSERT_EQ(r.rows.size(), 1u);
    const auto& row = r.rows[0];
    EXPECT_EQ(row.at("n"), "");  // NULL and the empty text look alike
    EXPECT_EQ(row.at("e"), "");
    EXPECT_EQ(row.at("yes"), "t");
    EXPECT_EQ(row.at("no"), "f");
    EXPECT_EQ(row.at("num"), "42");
    EXPECT_EQ(row.at("dec"), "1.50");
    EXPECT_EQ(row.at("dup"), "2");  // the later column wins
    EXPECT_EQ(row.size(), 7u);
}

TEST_F(PostgreSQLConnectorTest, AffectedRowsComeFromTheCommandTagOnly) {
    auto c = open(AccessMode::read_write);
    struct Step {
        std::string sql;
        bool success;
        int affected;
        size_t rows;
    };
    const std::vector<Step> steps = {
        {"CREATE TABLE counted (id serial PRIMARY KEY, v int)", true, 0, 0},
        {"INSERT INTO counted (v) VALUES (1), (2), (3)", true, 3, 0},
        {"UPDATE counted SET v = v + 1", true, 3, 0},
        {"SELECT * FROM counted", true, 0, 3},
        {"SELECT * FROM counted WHERE v > 100", true, 0, 0},
        {"INSERT INTO counted (v) VALUES (9) RETURNING id", true, 0, 1},
        {"DELETE FROM counted WHERE v = 9", true, 1, 0},
        {"", false, 0, 0},  // "Unexpected result: PGRES_EMPTY_QUERY"
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.sql);
        const QueryResult r = c->execute(step.sql, {});
        EXPECT_EQ(r.success, step.success) << r.error;
        EXPECT_EQ(r.affected_rows, step.affected);
        EXPECT_EQ(r.rows.size(), step.rows);
        EXPECT_EQ(r.last_insert_id, 0);
    }
    EXPECT_EQ(c->getLastError(), "Unexpected result: PGRES_EMPTY_QUERY");
    const QueryResult none = c->query("SELECT id, v FROM counted WHERE v < 0", {});
    EXPECT_EQ(none.columns, (std::vector<std::string>{"id", "v"}));
    const QueryResult created = c->execute("CREATE TABLE other (x int)", {});
    EXPECT_TRUE(created.columns.empty());
    EXPECT_EQ(c->getStats()["queries_failed"], 1);
    EXPECT_EQ(c->getStats()["queries_executed"], 9);
}

TEST_F(PostgreSQLConnectorTest, CatalogueListsTablesColumnsAndPrimaryKeys) {
    setUpData({
        "CREATE TABLE orders (region text, num int, note varchar(20) DEFAULT 'none' NOT NULL, "
        "PRIMARY KEY (region, num))",
        "CREATE TABLE loose (a int, b text)",
        "CREATE VIEW order_view AS SELECT * FROM orders",
        // Same table name in another schema with a different key: its key
        // must not mark a column of public.orders.
        "CREATE SCHEMA other",
        "CREATE TABLE other.orders (note text PRIMARY KEY, region text)",
    });
    auto c = open(AccessMode::read_only);
    std::vector<std::string> tables = c->getTables();
    std::sort(tables.begin(), tables.end());
    EXPECT_EQ(tables, (std::vector<std::string>{"loose", "orders"}));

    const auto columns = c->getColumns("orders");
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0].name, "region");
    EXPECT_EQ(columns[0].type, "text");
    EXPECT_FALSE(columns[0].nullable);
    EXPECT_TRUE(columns[0].primary_key);
    EXPECT_EQ(columns[0].ordinal_position, 1);
    EXPECT_EQ(columns[1].name, "num");
    EXPECT_EQ(columns[1].type, "integer");
    EXPECT_TRUE(columns[1].primary_key);
    EXPECT_EQ(columns[2].name, "note");
    EXPECT_EQ(columns[2].type, "character varying");
    EXPECT_FALSE(columns[2].nullable);
    EXPECT_FALSE(columns[2].primary_key);
    EXPECT_EQ(columns[2].default_value, "'none'::character varying");
    EXPECT_EQ(columns[2].ordinal_position, 3);

    for (const auto& column : c->getColumns("loose")) {
        EXPECT_FALSE(column.primary_key) << column.name;
        EXPECT_TRUE(column.nullable) << column.name;
    }
    EXPECT_TRUE(c->getColumns("missing").empty());

    const SchemaInfo schema = c->getSchema();
    EXPECT_EQ(schema.source_id, "pg");
    EXPECT_EQ(schema.catalog, "");
    EXPECT_EQ(schema.schema, "public");
    ASSERT_EQ(schema.tables.size(), 2u);
    for (const auto& table : schema.tables) {
        EXPECT_EQ(table.schema, "public");
        EXPECT_EQ(table.type, "TABLE");
        EXPECT_FALSE(table.columns.empty());
    }

    auto otherSchema = open(AccessMode::read_only, "other");
    EXPECT_EQ(otherSchema->getTables(), (std::vector<std::string>{"orders"}));
    const auto other = otherSchema->getColumns("orders");
    ASSERT_EQ(other.size(), 2u);
    EXPECT_TRUE(other[0].primary_key);   // note
    EXPECT_FALSE(other[1].primary_key);  // region
}

TEST_F(PostgreSQLConnectorTest, SchemaResolvesUnqualifiedNamesBeforeAndAfterAServerRestart) {
    setUpData({
        "CREATE SCHEMA sales",
        "CREATE TABLE sales.items (label text)",
        "INSERT INTO sales.items VALUES ('from sales')",
        "CREATE TABLE public.items (label text)",
        "INSERT INTO public.items VALUES ('from public')",
    });
    for (AccessMode mode : {AccessMode::read_only, AccessMode::read_write}) {
        SCOPED_TRACE(mode == AccessMode::read_only ? "read-only" : "read-write");
        auto c = open(mode, "sales");
        QueryResult r = c->query("SELECT label FROM items", {});
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_EQ(r.rows.at(0).at("label"), "from sales");

        std::string error;
        ASSERT_TRUE(server_->restart(&error)) << error;

        // The session died with the old server: the next statement fails and
        // the connection is known broken until validate reconnects it.
        r = c->query("SELECT label FROM items", {});
        EXPECT_FALSE(r.success);
        EXPECT_FALSE(c->isConnected());
        EXPECT_TRUE(c->validate());
        EXPECT_TRUE(c->isConnected());

        r = c->query("SELECT label FROM items", {});
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_EQ(r.rows.at(0).at("label"), "from sales");
    }
}

TEST_F(PostgreSQLConnectorTest, ValidateFailsWhileTheServerIsDownAndRecoversAfter) {
    auto c = open(AccessMode::read_only);
    std::string error;
    ASSERT_TRUE(server_->stop(&error)) << error;
    EXPECT_FALSE(c->validate());  // "SELECT 1" fails and marks the connection broken
    EXPECT_FALSE(c->isConnected());
    EXPECT_FALSE(c->validate());  // reconnect refused
    ASSERT_TRUE(server_->start(&error)) << error;
    EXPECT_TRUE(c->validate());
    EXPECT_TRUE(c->query("SELECT 1", {}).success);
}

TEST_F(PostgreSQLConnectorTest, PoolHandsOutAWorkingConnectionAfterAServerRestart) {
    setUpData({"CREATE SCHEMA sales", "CREATE TABLE sales.items (label text)",
               "INSERT INTO sales.items VALUES ('from sales')"});
    DataSourceConfig config = source(AccessMode::read_only, "sales");
    config.pool_config.min_connections = 2;
    auto pool = std::make_shared<ConnectionPool>(config);
    ASSERT_TRUE(pool->initialize());
    std::string error;
    ASSERT_TRUE(server_->restart(&error)) << error;

    // Both idle sessions died with the server; acquire checks before lending.
    for (int i = 0; i < 2; ++i) {
        PooledConnectionGuard guard(pool, 5000);
        ASSERT_TRUE(guard) << "no connection after the restart";
        const QueryResult r = guard->query("SELECT label FROM items", {});
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_EQ(r.rows.at(0).at("label"), "from sales");
    }
    pool->shutdown();
}

TEST_F(PostgreSQLConnectorTest, SchemaTextIsBoundSoAnOddOneCannotRunSQL) {
    setUpData({"CREATE TABLE guarded (v int)", "INSERT INTO guarded VALUES (1)"});
    for (const char* schema : {"x; DROP TABLE guarded", "it's", "two words"}) {
        SCOPED_TRACE(schema);
        auto c = open(AccessMode::read_write, schema);
        EXPECT_TRUE(c->isConnected());
        EXPECT_EQ(c->getStats()["queries_executed"], 0);  // the schema step is not counted
    }
    EXPECT_EQ(countRows("guarded"), "1");
}

// Texts that write on PostgreSQL 15 even on a read-only session when they
// reach the server as one simple-protocol string, and single statements
// that try to switch the session to read-write for a later statement.
TEST_F(PostgreSQLConnectorTest, ReadOnlySourceRefusesEveryWriteWhateverTheText) {
    setUpData({"CREATE TABLE precious (v int)", "INSERT INTO precious VALUES (1), (2)",
               "CREATE SEQUENCE precious_seq"});
    auto c = open(AccessMode::read_only);
    const std::vector<std::string> attacks = {
        "DELETE FROM precious",
        "INSERT INTO precious VALUES ($1)",
        "SET TRANSACTION READ WRITE; DELETE FROM precious",
        "COMMIT; SET default_transaction_read_only = off; DELETE FROM precious",
        "BEGIN READ WRITE; DELETE FROM precious; COMMIT",
        "WITH f AS (SELECT set_config('transaction_read_only', 'off', true)) "
        "DELETE FROM precious",
        "SELECT nextval('precious_seq')",
        "CREATE TABLE sneaky (v int)",
    };
    // Each alone first; a statement that switches the session must not
    // help the write that follows it.
    const std::vector<std::string> switches = {
        "SET default_transaction_read_only = off",
        "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE",
        "SET TRANSACTION READ WRITE",
        "COMMIT",
        "ROLLBACK",
        "RESET ALL",
    };
    for (const auto& sql : attacks) {
        SCOPED_TRACE(sql);
        const QueryResult r =
            c->execute(sql, sql.find("$1") != std::string::npos ? std::vector<std::string>{"3"}
                                                                : std::vector<std::string>{});
        EXPECT_FALSE(r.success);
        EXPECT_FALSE(r.error.empty());
    }
    for (const auto& sql : switches) {
        SCOPED_TRACE(sql);
        c->execute(sql, {});
        const QueryResult r = c->execute("DELETE FROM precious", {});
        EXPECT_FALSE(r.success);
        EXPECT_THAT(r.error, HasSubstr("cannot execute DELETE in a read-only transaction"));
    }
    // So do the connector's own transactions.
    EXPECT_TRUE(c->beginTransaction());
    EXPECT_FALSE(c->execute("DELETE FROM precious", {}).success);
    c->commit();
    EXPECT_EQ(countRows("precious"), "2");
    EXPECT_TRUE(c->isConnected());

    // Reading still works, with and without parameters.
    QueryResult r = c->query("SELECT v FROM precious WHERE v > $1", {"1"});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.rows.size(), 1u);
    EXPECT_TRUE(c->query("SELECT count(*) FROM precious", {}).success);
}

TEST_F(PostgreSQLConnectorTest, ReadOnlySourceKeepsItsSchemaWhenACallerChangesTheSearchPath) {
    setUpData({"CREATE SCHEMA sales", "CREATE TABLE sales.items (label text)",
               "INSERT INTO sales.items VALUES ('from sales')"});
    auto c = open(AccessMode::read_only, "sales");
    EXPECT_TRUE(c->execute("SET search_path TO public", {}).success);
    const QueryResult r = c->query("SELECT label FROM items", {});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.rows.at(0).at("label"), "from sales");
}

// A reset leaves the session as connect made it: the configured schema searched again, the
// statement time-out set anew when the next borrower asks for one, and nothing of the last
// borrower's; inside a transaction it cannot run, and the pool then closes the connector.
TEST_F(PostgreSQLConnectorTest, ResetSessionGoesBackToTheConfiguredSchemaAndTimeout) {
    setUpData({"CREATE SCHEMA sales", "CREATE TABLE sales.items (label text)",
               "INSERT INTO sales.items VALUES ('from sales')",
               "CREATE TABLE public.items (label text)",
               "INSERT INTO public.items VALUES ('from public')"});
    auto c = open(AccessMode::read_write, "sales");
    c->setStatementTimeout(1500);
    for (const char* left : {"SET search_path TO public", "SET statement_timeout = '1h'",
                             "CREATE TEMP TABLE scratch (a int)"}) {
        ASSERT_TRUE(c->execute(left, {}).success) << left;
    }
    ASSERT_TRUE(c->resetSession());
    EXPECT_EQ(c->query("SELECT label FROM items", {}).rows.at(0).at("label"), "from sales");
    EXPECT_EQ(c->query("SELECT count(*) AS n FROM pg_tables WHERE tablename = 'scratch'", {})
                  .rows.at(0)
                  .at("n"),
              "0");
    // The borrower's bound is set again though the session had it before the reset.
    EXPECT_EQ(c->query("SHOW statement_timeout", {}).rows.at(0).at("statement_timeout"), "1500ms");

    ASSERT_TRUE(c->execute("BEGIN", {}).success);
    EXPECT_FALSE(c->resetSession());
    ASSERT_TRUE(c->endOpenTransaction());
    EXPECT_TRUE(c->resetSession());
}

TEST_F(PostgreSQLConnectorTest, TransactionsCommitRollBackAndEndWithTheConnector) {
    setUpData({"CREATE TABLE ledger (v int)"});
    auto c = open(AccessMode::read_write);
    EXPECT_FALSE(c->commit());  // none open: nothing is sent
    EXPECT_FALSE(c->rollback());
    EXPECT_EQ(c->getStats()["queries_executed"], 0);

    ASSERT_TRUE(c->beginTransaction());
    EXPECT_FALSE(c->beginTransaction());
    ASSERT_TRUE(c->execute("INSERT INTO ledger VALUES (1)", {}).success);
    EXPECT_EQ(countRows("ledger"), "0");  // not visible outside yet
    EXPECT_TRUE(c->rollback());
    EXPECT_EQ(countRows("ledger"), "0");

    ASSERT_TRUE(c->beginTransaction());
    ASSERT_TRUE(c->execute("INSERT INTO ledger VALUES (2)", {}).success);
    EXPECT_TRUE(c->commit());
    EXPECT_EQ(countRows("ledger"), "1");

    // A failed statement aborts the transaction; rollback still ends it.
    ASSERT_TRUE(c->beginTransaction());
    EXPECT_FALSE(c->execute("INSERT INTO ledger VALUES ('x')", {}).success);
    EXPECT_FALSE(c->execute("INSERT INTO ledger VALUES (3)", {}).success);
    EXPECT_TRUE(c->rollback());
    EXPECT_TRUE(c->execute("INSERT INTO ledger VALUES (4)", {}).success);
    EXPECT_EQ(countRows("ledger"), "2");

    // Open at destruction or disconnect: rolled back.
    ASSERT_TRUE(c->beginTransaction());
    ASSERT_TRUE(c->execute("INSERT INTO ledger VALUES (5)", {}).success);
    c.reset();
    auto d = open(AccessMode::read_write);
    ASSERT_TRUE(d->beginTransaction());
    ASSERT_TRUE(d->execute("INSERT INTO ledger VALUES (6)", {}).success);
    d->disconnect();
    EXPECT_FALSE(d->isConnected());
    EXPECT_EQ(countRows("ledger"), "2");
}

// A transaction a caller began with its own BEGIN, plain or aborted by a
// failed statement, is rolled back; the session is then idle again.
TEST_F(PostgreSQLConnectorTest, EndOpenTransactionRollsBackACallersOwnTransaction) {
    setUpData({"CREATE TABLE left_open (v int)"});
    auto c = open(AccessMode::read_write);
    EXPECT_TRUE(c->endOpenTransaction());  // none open

    for (const bool aborted : {false, true}) {
        SCOPED_TRACE(aborted ? "aborted" : "open");
        ASSERT_TRUE(c->execute("BEGIN", {}).success);
        ASSERT_TRUE(c->execute("INSERT INTO left_open VALUES (1)", {}).success);
        if (aborted) {
            EXPECT_FALSE(c->execute("INSERT INTO left_open VALUES ('x')", {}).success);
        }
        EXPECT_TRUE(c->endOpenTransaction());
        EXPECT_EQ(countRows("left_open"), "0");
        ASSERT_TRUE(c->execute("INSERT INTO left_open VALUES (2)", {}).success);
        EXPECT_EQ(countRows("left_open"), "1");  // committed at once: no transaction open
        ASSERT_TRUE(c->execute("DELETE FROM left_open", {}).success);
    }
}

TEST_F(PostgreSQLConnectorTest, CopyStatementsFailAndLeaveTheConnectionUsable) {
    setUpData({"CREATE TABLE copied (v int)", "INSERT INTO copied VALUES (1)"});
    for (AccessMode mode : {AccessMode::read_write, AccessMode::read_only}) {
        auto c = open(mode);
        for (const char* sql : {"COPY copied TO STDOUT", "COPY copied FROM STDIN"}) {
            SCOPED_TRACE(sql);
            const QueryResult r = c->execute(sql, {});
            EXPECT_FALSE(r.success);
            EXPECT_FALSE(r.error.empty());
            const QueryResult next = c->query("SELECT v FROM copied", {});
            EXPECT_TRUE(next.success) << next.error;
        }
    }
    EXPECT_EQ(countRows("copied"), "1");
}

TEST_F(PostgreSQLConnectorTest, EscapeUsesLibpqWhileConnected) {
    auto c = open(AccessMode::read_only);
    EXPECT_EQ(c->escape("O'Brien"), "'O''Brien'");
    EXPECT_EQ(c->escape("a\\b"), " E'a\\\\b'");
    // Text libpq refuses (not valid in the client encoding) becomes the
    // empty literal rather than a null pointer read.
    EXPECT_EQ(c->escape("bad \xff byte"), "''");
    const QueryResult r = c->query("SELECT " + c->escape("it's a\\b") + " AS v", {});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.rows.at(0).at("v"), "it's a\\b");
    c->disconnect();
    EXPECT_EQ(c->escape("a\\b"), "'a\\b'");
}

// A statement past its time-out is stopped by the server; the session stays usable, on both
// kinds of source.
TEST_F(PostgreSQLConnectorTest, AStatementPastItsTimeoutIsStopped) {
    for (const AccessMode mode : {AccessMode::read_only, AccessMode::read_write}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto db = open(mode);
        db->setStatementTimeout(200);
        const QueryResult stopped = db->query("SELECT pg_sleep(60)", {});
        EXPECT_FALSE(stopped.success);
        EXPECT_THAT(stopped.error, HasSubstr("statement timeout"));
        db->setStatementTimeout(0);
        const QueryResult next = db->query("SELECT 1 AS one", {});
        ASSERT_TRUE(next.success) << next.error;
        EXPECT_EQ(next.rows.at(0).at("one"), "1");
    }
}

TEST_F(PostgreSQLConnectorTest, InterruptCancelsTheRunningStatementAndRefusesLaterOnes) {
    auto db = open(AccessMode::read_write);
    QueryResult stopped;
    std::thread runner([&] { stopped = db->query("SELECT pg_sleep(60) AS marker_kq", {}); });
    // Interrupt once the server is running the statement.
    auto watcher = open(AccessMode::read_write);
    for (;;) {
        const QueryResult seen = watcher->query(
            "SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
            "'%marker_kq%' AND pid <> pg_backend_pid()",
            {});
        ASSERT_TRUE(seen.success) << seen.error;
        if (seen.rows.at(0).at("n") != "0") {
            break;
        }
        std::this_thread::yield();
    }
    db->interrupt();
    runner.join();
    EXPECT_FALSE(stopped.success);
    // Sent on a source that writes, the statement may have written; the next is never sent.
    EXPECT_EQ(stopped.error, "Query interrupted: the data source is closing" + kMayHaveActed);
    EXPECT_EQ(db->query("SELECT 1", {}).error, "Query interrupted: the data source is closing");
}

// Rows reach the row sink as the server sends them, not once the result is whole: the rows
// before a failure arrive, and a sink that refuses a row stops the statement on the server,
// whose session is then ready for the next statement, on both kinds of source.
TEST_F(PostgreSQLConnectorTest, RowsReachTheSinkAsTheServerSendsThem) {
    setUpData({"CREATE SEQUENCE produced"});
    constexpr int kRows = 2000;  // of 100 kB each: far more than the sockets between hold
    for (const AccessMode mode : {AccessMode::read_only, AccessMode::read_write}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto c = open(mode);
        c->setStatementTimeout(60000);  // a bound on what a fault could hold up
        std::vector<std::string> received;
        c->setRowSink([&received](Row&& row) {
            received.push_back(row.at("v"));
            return true;
        });
        QueryResult r = c->query(
            "SELECT CASE WHEN x < 3 THEN x::text ELSE (1 / (x - x))::text END AS v "
            "FROM generate_series(1, 3) x",
            {});
        EXPECT_FALSE(r.success);
        EXPECT_THAT(r.error, HasSubstr("division by zero"));
        EXPECT_EQ(received, (std::vector<std::string>{"1", "2"}));

        // Each row counts itself (on a read-only source a sequence cannot move: the rows are
        // counted by nothing, and only the stop is checked).
        const std::string counted = mode == AccessMode::read_write ? "nextval('produced')" : "0";
        size_t offered = 0;
        c->setRowSink([&offered](Row&& /*row*/) { return ++offered < 2; });
        r = c->query("SELECT " + counted + " AS n, repeat('x', 100000) AS v " +
                         "FROM generate_series(1, " + std::to_string(kRows) + ")",
                     {});
        EXPECT_FALSE(r.success);
        // On a source that writes, the statement may have written (here the sequence moved).
        EXPECT_EQ(r.error, mode == AccessMode::read_write ? kRowsRefused + kMayHaveActed
                                                          : std::string(kRowsRefused));
        EXPECT_EQ(offered, 2u);
        c->setRowSink({});
        const QueryResult next = c->query("SELECT 'next' AS v", {});
        ASSERT_TRUE(next.success) << next.error;
        EXPECT_EQ(next.rows.at(0).at("v"), "next");
        EXPECT_TRUE(c->resetSession()) << c->getLastError();
    }
    auto reader = open(AccessMode::read_write);
    const QueryResult made = reader->query("SELECT last_value AS n FROM produced", {});
    ASSERT_TRUE(made.success) << made.error;
    EXPECT_LT(std::stoi(made.rows.at(0).at("n")), kRows) << "the statement ran to its end";
}

// What libpq holds of a row is charged to the request's memory account while the row is handed
// on: a result many rows large holds about one row's worth, and a row the account cannot take
// stops the statement with the account's refusal noted; so does a result kept whole (no sink)
// once it passes what the account may hold, also of the last of several statements. Where the
// account is armed, an allocation of the reading may throw instead. Where the process charges
// libpq's allocations as they are made (a build without a sanitizer), an account that is not
// armed counts them beyond its share instead, as it does SQLite's. Either way the session serves
// the next statement.
TEST_F(PostgreSQLConnectorTest, RowsAreChargedToTheRequestsMemoryAccountWhileHeld) {
    constexpr int64_t kCap = 16 * 1024 * 1024;
    constexpr int64_t kRowBytes = 2 * 1000 * 1000;
    const std::string refused = MemoryLimitExceeded(MemoryRefusal::kNeverFits).what();
    struct Case {
        const char* name;
        std::string sql;
        bool sink;     // rows go to a sink that drops them, else into the result
        bool armed;    // an allocation past the account throws
        bool success;  // else refused for the account
        size_t rows;   // rows received before the end
    };
    const std::string forty = "SELECT repeat('x', 2000000) AS v FROM generate_series(1, 40)";
    const std::vector<Case> cases = {
        {"forty rows of 2 MB to a sink", forty, true, false, true, 40},
        {"forty rows of 2 MB to a sink, armed", forty, true, true, true, 40},
        {"a row of 10 MB, held twice by libpq", "SELECT repeat('x', 10000000) AS v", true, false,
         false, 0},
        {"forty rows of 2 MB kept whole", forty, false, false, false, 0},
        {"forty rows of 2 MB kept whole, armed", forty, false, true, false, 0},
        {"forty rows of 2 MB, the last of several statements, armed", "SELECT 1 AS a; " + forty,
         true, true, false, 0},
    };
    for (const AccessMode mode : {AccessMode::read_only, AccessMode::read_write}) {
        auto c = open(mode);
        for (const Case& row : cases) {
            SCOPED_TRACE(std::string(row.name) + (mode == AccessMode::read_only ? ", ro" : ", rw"));
            if (mode == AccessMode::read_only && row.sql.find(';') != std::string::npos) {
                continue;  // a read-only source refuses a text of several statements
            }
            auto account = std::make_shared<MemoryAccount>(std::make_unique<CappedLimit>(kCap));
            size_t received = 0;
            QueryResult r;
            bool threw = false;
            {
                const MemoryAccountScope scope(account);
                if (row.sink) {
                    c->setRowSink([&received](Row&& /*row*/) {
                        ++received;
                        return true;
                    });
                }
                try {
                    std::optional<ArmedMemoryAccount> armed;
                    if (row.armed) {
                        armed.emplace();
                    }
                    r = c->query(row.sql, {});
                } catch (const MemoryLimitExceeded&) {
                    threw = true;
                }
                received += r.rows.size();
                c->setRowSink({});
                r.rows.clear();
                r.rows.shrink_to_fit();
                settleThreadMemory();
            }
            // Where the process charges libpq's own allocations, they are refused only where the
            // account is armed, as SQLite's are: elsewhere counted beyond the share.
            const bool counted_beyond = !row.success && !row.armed && libraryMemoryCharged();
            EXPECT_EQ(r.success, row.success || counted_beyond) << r.error;
            if (counted_beyond) {
                EXPECT_GT(account->peak(), kCap);
                EXPECT_EQ(account->refusal(), MemoryRefusal::kNone);
            } else if (row.success) {
                EXPECT_EQ(received, row.rows);
                // libpq's result and its copy of the row's message, beside the row's text (the
                // text alone would be one row, give or take a counting step).
                EXPECT_GE(account->peak(), 2 * kRowBytes);
                EXPECT_LE(account->peak(), 5 * kRowBytes);
                EXPECT_EQ(account->refusal(), MemoryRefusal::kNone);
            } else {
                if (!threw) {
                    // A statement sent on a source that writes may have written.
                    EXPECT_EQ(r.error,
                              mode == AccessMode::read_write ? refused + kMayHaveActed : refused);
                }
                EXPECT_EQ(account->refusal(), MemoryRefusal::kNeverFits);
                // At most the row that did not fit beyond it.
                EXPECT_LE(account->peak(), kCap + kRowBytes + kMemoryAccountChunkBytes);
            }
            // The session serves the next statement; or, where the server did not take the stop's
            // cancel request within its bound (a heavily loaded machine), it was closed unused,
            // as the request could still stop that statement.
            const QueryResult next = c->query("SELECT 'next' AS v", {});
            if (!next.success && next.error.find(kLateCancelMayLand) != std::string::npos) {
                EXPECT_FALSE(c->isConnected());
                c = open(mode);
                continue;
            }
            ASSERT_TRUE(next.success) << next.error;
            EXPECT_EQ(next.rows.at(0).at("v"), "next");
            EXPECT_TRUE(c->resetSession()) << c->getLastError();
        }
    }
}

// A read-write source's text of several statements without parameters answers its last
// statement's rows, columns and count, whether rows go to a sink or into the result, and also
// within a transaction a caller began; a failing statement fails the text.
TEST_F(PostgreSQLConnectorTest, SeveralStatementsAnswerTheLastStatementsRows) {
    setUpData({"CREATE TABLE several (v int)", "INSERT INTO several VALUES (1), (2)"});
    struct Case {
        std::string sql;
        bool success;
        std::vector<std::string> columns;
        std::vector<Row> rows;
        int affected;
    };
    const std::vector<Case> cases = {
        {"SELECT 1 AS a; SELECT 2 AS b, 3 AS c", true, {"b", "c"}, {{{"b", "2"}, {"c", "3"}}}, 0},
        {"SELECT x AS a FROM generate_series(1, 3) x; SELECT x AS b FROM generate_series(1, 2) x",
         true,
         {"b"},
         {{{"b", "1"}}, {{"b", "2"}}},
         0},
        {"SELECT 1 AS a; SELECT 1 AS b WHERE false", true, {"b"}, {}, 0},
        {"SELECT v AS a FROM several; UPDATE several SET v = v", true, {}, {}, 2},
        {"UPDATE several SET v = v; SELECT v FROM several ORDER BY v",
         true,
         {"v"},
         {{{"v", "1"}}, {{"v", "2"}}},
         0},
        {"SELECT 1 AS a; SELECT 1 / 0 AS b; SELECT 3 AS c", false, {}, {}, 0},
    };
    for (const char* how : {"sink", "result", "transaction"}) {
        auto c = open(AccessMode::read_write);
        std::vector<Row> sunk;
        if (std::string(how) == "sink") {
            c->setRowSink([&sunk](Row&& row) {
                sunk.push_back(std::move(row));
                return true;
            });
        }
        for (const Case& row : cases) {
            SCOPED_TRACE(std::string(how) + ": " + row.sql);
            sunk.clear();
            if (std::string(how) == "transaction") {
                ASSERT_TRUE(c->beginTransaction()) << c->getLastError();
            }
            const QueryResult r = c->query(row.sql, {});
            EXPECT_EQ(r.success, row.success) << r.error;
            if (row.success) {
                EXPECT_EQ(r.columns, row.columns);
                EXPECT_EQ(r.affected_rows, row.affected);
            } else {
                EXPECT_THAT(r.error, HasSubstr("division by zero"));
            }
            std::vector<Row> rows = r.rows;
            rows.insert(rows.end(), sunk.begin(), sunk.end());
            EXPECT_EQ(rows, row.success ? row.rows : std::vector<Row>{});
            if (std::string(how) == "transaction") {
                EXPECT_TRUE(c->rollback()) << c->getLastError();
            }
        }
    }
    EXPECT_EQ(countRows("several"), "2");
}

}  // namespace
}  // namespace korvax::data
