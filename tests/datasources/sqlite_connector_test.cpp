/*
 * Checks SQLiteConnector against real SQLite databases, held in memory or in files of a temporary
 * directory, by running statements and comparing rows, error texts and counters. A test builds a
 * DataSourceConfig, connects, then sends SQL through execute() or query(), which both answer with
 * a QueryResult whose rows map column names to text. The later groups treat the connector as one
 * pooled session handed from borrower to borrower: read-only mode, borrowing by key, time-out and
 * row sink are set on the connector and stay in force for the statements that follow, until
 * changed. resetSession() stands between two borrowers and needs any open transaction ended first.
 * Many error texts are compared whole, so rewording one in the connector means changing it here
 * too.
 */
#include "datasources/sqlite_connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace korvax::data {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A private in-memory database that accepts writes.
DataSourceConfig memorySource() {
    DataSourceConfig config;
    // The path stays empty, which is what makes the database private and in memory. The mode has
    // to be set, because a default DataSourceConfig gives a database that refuses CREATE TABLE.
    config.access_mode = AccessMode::read_write;
    return config;
}

// An empty `path` is accepted too and gives an in-memory database; the session reset test uses
// that to run the same steps on both kinds. The id is the same for every source made here.
DataSourceConfig fileSource(const std::string& path, AccessMode mode) {
    DataSourceConfig config;
    config.id = "src";
    config.path = path;
    config.access_mode = mode;
    return config;
}

// An in-memory connector with a small table of three rows.
class SQLiteConnectorTest : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running on half a table. The rows get ids 1, 2
    // and 3, and they are inserted by three statements rather than one: the change counter test
    // expects "1/3", the last statement's one row and three in total.
    void SetUp() override {
        ASSERT_TRUE(db_.connect(memorySource()));
        ASSERT_TRUE(db_.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER)", {})
                        .success);
        for (const char* name : {"a", "b", "c"}) {
            ASSERT_TRUE(db_.execute("INSERT INTO t (name, n) VALUES (?, 1)", {name}).success);
        }
    }

    // Values arrive as text, hence the conversion. A failed count gives -1, so it can't be
    // mistaken for an empty table.
    int64_t rowCount() {
        const QueryResult r = db_.query("SELECT COUNT(*) AS c FROM t", {});
        return r.success ? std::stoll(r.rows.at(0).at("c")) : -1;
    }

    // GoogleTest builds a new fixture object for each test, so every test starts with its own
    // database, counters and session settings.
    SQLiteConnector db_;
};

// The second value holds a quote and a DROP, and the table still has three rows afterwards, so it
// was taken as data and not parsed. The third shows that an empty string is bound as text: '' ||
// 'x' is "x", while NULL || 'x' would be NULL and arrive as "".
TEST_F(SQLiteConnectorTest, ParametersAreBoundAsTextInOrder) {
    const QueryResult r = db_.query("SELECT ? AS first, ? AS second, ? || 'x' AS third",
                                    {"1", "two'; DROP TABLE t; --", ""});
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].at("first"), "1");
    EXPECT_EQ(r.rows[0].at("second"), "two'; DROP TABLE t; --");
    EXPECT_EQ(r.rows[0].at("third"), "x");
    EXPECT_EQ(rowCount(), 3);
}

// One value for two placeholders: the first is bound, the second is left as SQLite starts it,
// NULL. Too few values is therefore no error, unlike too many.
TEST_F(SQLiteConnectorTest, MissingParametersStayNull) {
    const QueryResult r = db_.query("SELECT ? IS NULL AS a, ? IS NULL AS b", {"v"});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.rows[0].at("a"), "0");
    EXPECT_EQ(r.rows[0].at("b"), "1");
}

// The statement has one placeholder, so binding the second value fails with SQLite's own text for
// an index out of range. The failure count is exactly 1 because every statement of SetUp
// succeeded.
TEST_F(SQLiteConnectorTest, SurplusParametersFailWithTheLibraryMessageAndCount) {
    const QueryResult r = db_.query("SELECT ?", {"1", "2"});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "column index out of range");
    EXPECT_EQ(db_.getLastError(), r.error);
    EXPECT_EQ(db_.getStats()["queries_failed"], 1);
}

// A row holds only strings, so a caller can't tell NULL from '' by the value. One who needs the
// difference has to ask for it in SQL, with IS NULL.
TEST_F(SQLiteConnectorTest, NullAndEmptyStringBothArriveEmptyAndNumbersAsText) {
    const QueryResult r = db_.query("SELECT NULL AS n, '' AS e, 42 AS i, 1.5 AS f", {});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.rows[0].at("n"), "");
    EXPECT_EQ(r.rows[0].at("e"), "");
    EXPECT_EQ(r.rows[0].at("i"), "42");
    EXPECT_EQ(r.rows[0].at("f"), "1.5");
}

// A row is a map keyed by column name, so the second "a" replaces the 1 with 2 and the row has one
// entry. `columns` keeps both names, which means its size may exceed that of a row.
TEST_F(SQLiteConnectorTest, DuplicateColumnNamesAreListedTwiceAndTheLaterValueWins) {
    const QueryResult r = db_.query("SELECT 1 AS a, 2 AS a", {});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_THAT(r.columns, ElementsAre("a", "a"));
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].size(), 1u);
    EXPECT_EQ(r.rows[0].at("a"), "2");
}

// The column names must not be taken from the first row, since here there is none; a caller can
// still draw an empty table with its headings.
TEST_F(SQLiteConnectorTest, SelectWithoutRowsStillListsColumns) {
    const QueryResult r = db_.query("SELECT id, name FROM t WHERE id < 0", {});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_THAT(r.columns, ElementsAre("id", "name"));
    EXPECT_THAT(r.rows, IsEmpty());
}

TEST_F(SQLiteConnectorTest, ChangesAndLastInsertIdAreReported) {
    const QueryResult insert = db_.execute("INSERT INTO t (name) VALUES ('d')", {});
    ASSERT_TRUE(insert.success);
    EXPECT_EQ(insert.affected_rows, 1);
    // SetUp used ids 1 to 3, and an INTEGER PRIMARY KEY left out of the INSERT takes the largest
    // id plus one.
    EXPECT_EQ(insert.last_insert_id, 4);
    // This changes three rows, and SQLite's own change count keeps that 3 through a later SELECT.
    // Passing the library's number on unchecked would make the SELECT below report 3.
    ASSERT_TRUE(db_.execute("UPDATE t SET n = 2 WHERE id <= 3", {}).success);
    // A SELECT changes nothing, whatever changed before it.
    EXPECT_EQ(db_.query("SELECT 1", {}).affected_rows, 0);
}

// SQLite compiles only the first statement of a text and hands back the rest, so the rest has to
// be looked at before the first one runs. Each first statement here is a valid INSERT that would
// otherwise leave a fourth row. The rest need not be valid SQL to be refused, and an empty
// statement between two semicolons doesn't hide the SELECT after it.
TEST_F(SQLiteConnectorTest, SeveralStatementsInOneTextAreRefusedAndNothingRuns) {
    for (const char* sql : {"INSERT INTO t (name) VALUES ('x'); INSERT INTO t (name) VALUES ('y')",
                            "INSERT INTO t (name) VALUES ('x'); garbage",
                            "INSERT INTO t (name) VALUES ('x');;SELECT 1"}) {
        SCOPED_TRACE(sql);
        const QueryResult r = db_.execute(sql, {});
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, "Multiple statements are not supported");
        EXPECT_EQ(db_.getLastError(), r.error);
    }
    EXPECT_EQ(rowCount(), 3);
}

// SQLite reads SQL text up to the first NUL byte. Without the check the first text would run its
// INSERT and drop the DELETE unnoticed, and the second would delete row 1 under a shorter
// condition than the one sent. A parameter with a NUL is refused by the same rule.
TEST_F(SQLiteConnectorTest, NulByteInTextOrParameterIsRefusedAndNothingRuns) {
    using namespace std::string_literals;
    // The texts need the `s` suffix: a std::string made from a plain literal would end at the NUL
    // and the case would test nothing. The character after \0 must not be an octal digit, or it
    // would become part of the escape.
    const struct {
        std::string sql;
        std::vector<std::string> params;
    } cases[] = {
        {"INSERT INTO t (name) VALUES ('x');\0DELETE FROM t"s, {}},
        {"DELETE FROM t WHERE id = 1\0 OR 1 = 1"s, {}},
        {"INSERT INTO t (name) VALUES (?)", {"cut\0short"s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const QueryResult r = db_.execute(c.sql, c.params);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, "SQL text and parameters must not contain a NUL byte");
        EXPECT_EQ(db_.getLastError(), r.error);
    }
    EXPECT_EQ(rowCount(), 3);
}

// What follows the first statement counts as a second one only if it holds SQL. Semicolons, blanks
// and comments don't, so text copied with a trailing remark still runs.
TEST_F(SQLiteConnectorTest, TrailingSemicolonBlanksAndCommentsAreOneStatement) {
    for (const char* sql :
         {"SELECT 1;", "SELECT 1;  \n ", "SELECT 1; -- done", "SELECT 1 /* c */;"}) {
        SCOPED_TRACE(sql);
        EXPECT_TRUE(db_.query(sql, {}).success);
    }
}

// SQLite reports success for a text without SQL and gives back no statement, so the connector has
// to notice this case and supply an error of its own.
TEST_F(SQLiteConnectorTest, EmptyTextFailsWithAClearError) {
    for (const char* sql : {"", "   ", "-- nothing"}) {
        SCOPED_TRACE(sql);
        const QueryResult r = db_.query(sql, {});
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, "No SQL statement given");
    }
}

TEST_F(SQLiteConnectorTest, SyntaxErrorsCarryTheLibraryMessage) {
    const QueryResult r = db_.query("SELEC 1", {});
    EXPECT_FALSE(r.success);
    EXPECT_THAT(r.error, HasSubstr("syntax error"));
    EXPECT_EQ(db_.getLastError(), r.error);
}

TEST_F(SQLiteConnectorTest, FailureAfterSomeRowsKeepsThoseRows) {
    ASSERT_TRUE(db_.execute("CREATE TABLE big (v INTEGER)", {}).success);
    // The last value is the largest 64-bit integer. The running sums are 1, then 1 + 2 = 3, then 3
    // plus that value, which overflows.
    ASSERT_TRUE(db_.execute("INSERT INTO big VALUES (1), (2), (9223372036854775807)", {}).success);
    // The sum overflows on the third row, after two rows were delivered.
    const QueryResult r = db_.query("SELECT v, SUM(v) OVER (ORDER BY v) AS s FROM big", {});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "integer overflow");
    EXPECT_THAT(r.columns, ElementsAre("v", "s"));
    EXPECT_EQ(r.rows.size(), 2u);
    // A failed statement reports no time, although this one did run for two rows.
    EXPECT_EQ(r.execution_time_ms, 0);
}

// The two queries before connect() are the two failures, and they are still counted after it: the
// counters belong to the connector and not to one connection. validate() and getTables() run one
// statement each, which gives 2 executed; what connect() itself sends is not counted.
TEST_F(SQLiteConnectorTest, CountersFollowEveryStatementIncludingOwnOnes) {
    SQLiteConnector fresh;
    EXPECT_FALSE(fresh.query("SELECT 1", {}).success);
    EXPECT_EQ(fresh.query("SELECT 1", {}).error, "Not connected");
    EXPECT_EQ(fresh.getLastError(), "");  // "Not connected" is not kept as the last error
    ASSERT_TRUE(fresh.connect(memorySource()));
    EXPECT_TRUE(fresh.validate());
    fresh.getTables();
    EXPECT_EQ(fresh.getStats(), nlohmann::json({{"type", "SQLite"},
                                                {"connected", true},
                                                {"queries_executed", 2},
                                                {"queries_failed", 2}}));
}

// Views are left out of the table list, and the expected order is that of creation, as "it's"
// would come before "t" by name. The quote in the table name checks that getColumns() quotes the
// name it puts into its own statement.
TEST_F(SQLiteConnectorTest, CatalogueListsTablesAndColumns) {
    ASSERT_TRUE(
        db_.execute("CREATE TABLE \"it's\" (k TEXT NOT NULL DEFAULT 'z', v BLOB)", {}).success);
    ASSERT_TRUE(db_.execute("CREATE VIEW vw AS SELECT 1", {}).success);
    EXPECT_THAT(db_.getTables(), ElementsAre("t", "it's"));

    const auto columns = db_.getColumns("t");
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0].name, "id");
    EXPECT_EQ(columns[0].type, "INTEGER");
    EXPECT_TRUE(columns[0].primary_key);
    // SQLite reports a column as not null only where NOT NULL is declared, so even the primary key
    // shows as nullable. Positions count from 0.
    EXPECT_TRUE(columns[0].nullable);
    EXPECT_EQ(columns[0].ordinal_position, 0);
    EXPECT_EQ(columns[2].name, "n");
    EXPECT_EQ(columns[2].ordinal_position, 2);

    const auto quoted = db_.getColumns("it's");
    ASSERT_EQ(quoted.size(), 2u);
    EXPECT_FALSE(quoted[0].nullable);
    // The default is the SQL expression as written in the table, quotes included, and not the
    // value it yields.
    EXPECT_EQ(quoted[0].default_value, "'z'");
    EXPECT_EQ(quoted[1].type, "BLOB");
    EXPECT_FALSE(quoted[1].primary_key);

    // An unknown table gives an empty list and no exception, so the caller can't tell it from a
    // failed lookup by the list alone.
    EXPECT_THAT(db_.getColumns("missing"), IsEmpty());
}

// This test needs a connector of its own because the source id comes from the config given to
// connect(), and the fixture's config has none. A column declared without a type gives an empty
// type string.
TEST_F(SQLiteConnectorTest, SchemaHoldsEveryTableWithItsColumns) {
    DataSourceConfig config = memorySource();
    config.id = "s1";
    SQLiteConnector db;
    ASSERT_TRUE(db.connect(config));
    ASSERT_TRUE(db.execute("CREATE TABLE a (x)", {}).success);
    const SchemaInfo schema = db.getSchema();
    EXPECT_EQ(schema.source_id, "s1");
    ASSERT_EQ(schema.tables.size(), 1u);
    EXPECT_EQ(schema.tables[0].name, "a");
    EXPECT_EQ(schema.tables[0].type, "TABLE");
    ASSERT_EQ(schema.tables[0].columns.size(), 1u);
    EXPECT_EQ(schema.tables[0].columns[0].type, "");
}

TEST(SQLiteConnectorUnconnectedTest, SchemaOfANeverConnectedConnectorIsEmptyAndCountsAFailure) {
    SQLiteConnector db;
    const SchemaInfo schema = db.getSchema();
    EXPECT_EQ(schema.source_id, "");
    EXPECT_THAT(schema.tables, IsEmpty());
    // The counter is read before validate() on the next line, since that call runs a statement of
    // its own and could add to the count. A schema request stops at the table list, hence one
    // failure and not more.
    EXPECT_EQ(db.getStats()["queries_failed"], 1);
    EXPECT_FALSE(db.validate());
    EXPECT_FALSE(db.beginTransaction());
}

// escape() needs no connection. It doubles single quotes and adds one at each end, so two quotes
// become 2 * 2 + 2 = 6. Backslashes and double quotes stay as they are, because SQLite gives them
// no special meaning inside a single-quoted string.
TEST(SQLiteConnectorEscapeTest, QuotesAreDoubledInsideSingleQuotes) {
    SQLiteConnector db;
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"O'Brien", "'O''Brien'"}, {"", "''"}, {"a\\b\"c", "'a\\b\"c'"}, {"''", "''''''"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(db.escape(c.in), c.out);
    }
}

TEST_F(SQLiteConnectorTest, TransactionsCommitAndRollBack) {
    ASSERT_TRUE(db_.beginTransaction());
    EXPECT_FALSE(db_.beginTransaction());  // already in one: nothing runs
    ASSERT_TRUE(db_.execute("DELETE FROM t", {}).success);
    ASSERT_TRUE(db_.rollback());
    EXPECT_EQ(rowCount(), 3);

    ASSERT_TRUE(db_.beginTransaction());
    ASSERT_TRUE(db_.execute("DELETE FROM t WHERE id = 1", {}).success);
    ASSERT_TRUE(db_.commit());
    EXPECT_EQ(rowCount(), 2);
}

// Whoever began the transaction (the connector or a caller's own BEGIN, plain
// or aborted), ending it leaves the session outside any transaction with the
// uncommitted change gone, and counts no statement.
TEST_F(SQLiteConnectorTest, EndOpenTransactionRollsBackAnyOpenTransactionUncounted) {
    EXPECT_TRUE(db_.endOpenTransaction());  // none open: nothing to do

    // A BEGIN sent as plain SQL doesn't pass through beginTransaction(), so a check of the
    // connector's own flag alone would miss it and leave the caller's transaction open for the
    // next borrower.
    for (const bool callers_own : {false, true}) {
        SCOPED_TRACE(callers_own ? "caller's BEGIN" : "beginTransaction");
        if (callers_own) {
            ASSERT_TRUE(db_.execute("BEGIN", {}).success);
        } else {
            ASSERT_TRUE(db_.beginTransaction());
        }
        ASSERT_TRUE(db_.execute("DELETE FROM t", {}).success);
        // Taken just before the call and compared just after it, ahead of rowCount(), because that
        // helper's SELECT is counted like any other statement.
        const auto stats = db_.getStats();
        EXPECT_TRUE(db_.endOpenTransaction());
        EXPECT_EQ(db_.getStats(), stats);
        EXPECT_EQ(rowCount(), 3);
        // SQLite refuses BEGIN inside a transaction, so its success shows that the session itself
        // is outside one, whatever the connector's flag says.
        EXPECT_TRUE(db_.execute("BEGIN", {}).success);  // a fresh one may start
        ASSERT_TRUE(db_.execute("COMMIT", {}).success);
        EXPECT_TRUE(db_.beginTransaction());  // the connector's flag was cleared
        ASSERT_TRUE(db_.commit());
    }
}

// Without a transaction both calls return false and touch neither counter, so a caller may clean
// up with rollback() without spoiling the failure statistics.
TEST_F(SQLiteConnectorTest, CommitOrRollbackWithoutATransactionRunNothing) {
    const auto executed = db_.getStats()["queries_executed"];
    EXPECT_FALSE(db_.commit());
    EXPECT_FALSE(db_.rollback());
    EXPECT_EQ(db_.getStats()["queries_executed"], executed);
    EXPECT_EQ(db_.getStats()["queries_failed"], 0);
}

// The COMMIT sent as text ends the transaction in SQLite while the connector still believes in it.
// rollback() then fails in the library, but has to clear the flag all the same: kept, it would
// make each later beginTransaction() refuse.
TEST_F(SQLiteConnectorTest, FailedRollbackStillLeavesTheTransaction) {
    ASSERT_TRUE(db_.beginTransaction());
    // The caller ends the transaction itself, so the connector's ROLLBACK fails.
    ASSERT_TRUE(db_.execute("COMMIT", {}).success);
    EXPECT_FALSE(db_.rollback());
    EXPECT_TRUE(db_.beginTransaction());
    EXPECT_TRUE(db_.commit());
}

// A read-only open must not create the file, or a mistyped path would turn into an empty database.
// The library's message stays available from getLastError() although the connector is closed.
TEST(SQLiteConnectorOpenTest, ReadOnlySourceWithMissingFileFailsToConnect) {
    test::TempDir dir;
    const std::string path = dir.path() / "missing.db";
    SQLiteConnector db;
    EXPECT_FALSE(db.connect(fileSource(path, AccessMode::read_only)));
    EXPECT_FALSE(db.isConnected());
    EXPECT_EQ(db.getLastError(), "unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SQLiteConnectorOpenTest, ReadWriteSourceCreatesItsFileAndReadOnlyRefusesWrites) {
    test::TempDir dir;
    const std::string path = dir.path() / "data.db";
    {
        // The writer lives in a block of its own so that its connection is closed before the
        // reader opens the file.
        SQLiteConnector writer;
        ASSERT_TRUE(writer.connect(fileSource(path, AccessMode::read_write)));
        ASSERT_TRUE(writer.execute("CREATE TABLE t (v TEXT)", {}).success);
        ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (?)", {"kept"}).success);
    }
    ASSERT_TRUE(std::filesystem::exists(path));

    SQLiteConnector reader;
    ASSERT_TRUE(reader.connect(fileSource(path, AccessMode::read_only)));
    const QueryResult write = reader.execute("INSERT INTO t VALUES ('no')", {});
    EXPECT_FALSE(write.success);
    EXPECT_THAT(write.error, HasSubstr("readonly"));
    const QueryResult read = reader.query("SELECT v FROM t", {});
    ASSERT_TRUE(read.success);
    ASSERT_EQ(read.rows.size(), 1u);
    EXPECT_EQ(read.rows[0].at("v"), "kept");
}

// Opening the file read-only isn't enough for the first two statements: VACUUM INTO writes another
// file, and a TEMP table lives in a separate temporary database. SQLite allows both on a
// connection opened read-only, so the connector needs a guard on the session as well.
TEST(SQLiteConnectorOpenTest, ReadOnlySourceRunsNoStatementThatWrites) {
    test::TempDir dir;
    const std::string path = dir.path() / "data.db";
    {
        SQLiteConnector writer;
        ASSERT_TRUE(writer.connect(fileSource(path, AccessMode::read_write)));
        ASSERT_TRUE(writer.execute("CREATE TABLE t (v TEXT)", {}).success);
    }
    SQLiteConnector reader;
    ASSERT_TRUE(reader.connect(fileSource(path, AccessMode::read_only)));
    const std::string copy = dir.path() / "copy.db";
    for (const std::string& sql :
         {"VACUUM INTO '" + copy + "'", std::string("CREATE TEMP TABLE x (v)"),
          std::string("INSERT INTO t VALUES ('no')")}) {
        SCOPED_TRACE(sql);
        const QueryResult r = reader.query(sql, {});
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, "attempt to write a readonly database");
    }
    EXPECT_FALSE(std::filesystem::exists(copy));
    // Reading, the catalogue and the connector's own transactions still work.
    EXPECT_TRUE(reader.query("SELECT v FROM t", {}).success);
    EXPECT_THAT(reader.getTables(), ElementsAre("t"));
    EXPECT_EQ(reader.getColumns("t").size(), 1u);
    EXPECT_TRUE(reader.beginTransaction());
    EXPECT_TRUE(reader.commit());
}

// A file database with table t and one row inserted in a transaction that
// is still open when the caller ends the connection.
class SQLiteOpenTransactionTest : public ::testing::Test {
  protected:
    // The table is created before the transaction begins and so is committed at once. Only the
    // INSERT is pending, which lets committedRows() find the table and count 0 rows after a
    // rollback.
    void SetUp() override {
        ASSERT_TRUE(db_->connect(config_));
        ASSERT_TRUE(db_->execute("CREATE TABLE t (v)", {}).success);
        ASSERT_TRUE(db_->beginTransaction());
        ASSERT_TRUE(db_->execute("INSERT INTO t VALUES (1)", {}).success);
    }

    // Counts through a second connection, which sees only what was committed to the file. If it
    // can't connect it returns a text that no expected count equals, so the test fails with the
    // cause in its message.
    std::string committedRows() {
        SQLiteConnector check;
        if (!check.connect(config_)) {
            return "connect failed";
        }
        return check.query("SELECT COUNT(*) AS c FROM t", {}).rows.at(0).at("c");
    }

    // The order of these members matters. config_ takes its path from dir_, which must exist
    // first, and destruction runs backwards, so the connector closes its file before the directory
    // goes.
    test::TempDir dir_;
    const DataSourceConfig config_ = fileSource(dir_.path() / "tx.db", AccessMode::read_write);
    // Held by pointer so that a test can destroy the connector while the fixture, with its
    // directory and config, lives on.
    std::unique_ptr<SQLiteConnector> db_ = std::make_unique<SQLiteConnector>();
};

TEST_F(SQLiteOpenTransactionTest, DisconnectRollsBackAnOpenTransaction) {
    db_->disconnect();
    EXPECT_FALSE(db_->isConnected());
    db_->disconnect();  // harmless twice
    EXPECT_EQ(committedRows(), "0");
    // A new transaction can start: the flag went with the old database.
    ASSERT_TRUE(db_->connect(config_));
    EXPECT_TRUE(db_->beginTransaction());
}

TEST_F(SQLiteOpenTransactionTest, DestructionRollsBackAnOpenTransaction) {
    // Destroys the connector without disconnect(), so the destructor alone has to end the
    // transaction.
    db_.reset();
    EXPECT_EQ(committedRows(), "0");
}

// SQLite normally leaves foreign keys unchecked unless a connection turns them on, so connect()
// has to do it each time. Table p is empty, so the 7 refers to no parent row.
TEST(SQLiteConnectorOpenTest, ForeignKeysAreEnforced) {
    SQLiteConnector db;
    ASSERT_TRUE(db.connect(memorySource()));
    ASSERT_TRUE(db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY)", {}).success);
    ASSERT_TRUE(db.execute("CREATE TABLE c (pid INTEGER REFERENCES p(id))", {}).success);
    const QueryResult r = db.execute("INSERT INTO c VALUES (7)", {});
    EXPECT_FALSE(r.success);
    EXPECT_THAT(r.error, HasSubstr("FOREIGN KEY"));
}

// A default config means no path and no write access. The connection opens and validates, but the
// database stays empty for good, as nothing can be created in it.
TEST(SQLiteConnectorOpenTest, ReadOnlyInMemoryDatabaseRefusesWrites) {
    SQLiteConnector db;
    ASSERT_TRUE(db.connect(DataSourceConfig{}));
    EXPECT_TRUE(db.validate());
    EXPECT_FALSE(db.execute("CREATE TABLE t (v)", {}).success);
}

// An empty path gives each connector a database of its own, so tables made through one are unknown
// to the other.
TEST(SQLiteConnectorOpenTest, InMemoryDatabasesAreNotShared) {
    SQLiteConnector first;
    SQLiteConnector second;
    ASSERT_TRUE(first.connect(memorySource()));
    ASSERT_TRUE(second.connect(memorySource()));
    ASSERT_TRUE(first.execute("CREATE TABLE only_here (v)", {}).success);
    EXPECT_THAT(second.getTables(), IsEmpty());
}

// connect() on an open connector replaces the database rather than adding to it: table mem is gone
// after the second call. When the new database can't be opened there is no return to the old one,
// so a caller has to check the result before going on.
TEST(SQLiteConnectorOpenTest, ReconnectClosesTheOldDatabase) {
    test::TempDir dir;
    SQLiteConnector db;
    ASSERT_TRUE(db.connect(memorySource()));
    ASSERT_TRUE(db.execute("CREATE TABLE mem (v)", {}).success);
    ASSERT_TRUE(db.connect(fileSource(dir.path() / "f.db", AccessMode::read_write)));
    EXPECT_THAT(db.getTables(), IsEmpty());
    // A failed connect leaves the connector closed.
    EXPECT_FALSE(db.connect(fileSource(dir.path() / "none.db", AccessMode::read_only)));
    EXPECT_FALSE(db.isConnected());
}

}  // namespace
}  // namespace korvax::data

namespace korvax::data {
namespace {

// Counts to a billion: far longer than any time-out of these tests.
constexpr char kRunawayQuery[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
    "SELECT count(*) AS n FROM c";

// An attachment would read (or, read-write, create) any file the daemon can reach, and stay on
// the pooled connection for every later borrower.
TEST(SQLiteConnectorGuardTest, AttachAndDetachAreRefusedOnEverySource) {
    test::TempDir dir;
    const std::string db_path = (dir.path() / "main.db").string();
    const std::string victim = (dir.path() / "victim.db").string();
    {
        SQLiteConnector setup;
        ASSERT_TRUE(setup.connect(fileSource(db_path, AccessMode::read_write)));
        ASSERT_TRUE(setup.execute("CREATE TABLE t (x)", {}).success);
    }
    // Each mode goes through a different entry point, query() for read-only and execute() for
    // read-write, so the refusal is checked on both.
    for (const AccessMode mode : {AccessMode::read_only, AccessMode::read_write}) {
        SCOPED_TRACE(static_cast<int>(mode));
        SQLiteConnector db;
        ASSERT_TRUE(db.connect(fileSource(db_path, mode)));
        for (const std::string& sql :
             {"ATTACH DATABASE '" + victim + "' AS s", "ATTACH '" + victim + "' AS s",
              std::string("DETACH DATABASE main")}) {
            SCOPED_TRACE(sql);
            const QueryResult r =
                mode == AccessMode::read_only ? db.query(sql, {}) : db.execute(sql, {});
            EXPECT_FALSE(r.success);
            // The whole text is compared because SQLite would fail DETACH DATABASE main by itself,
            // with other words. This answer shows that the connector refused it.
            EXPECT_EQ(r.error, "ATTACH and DETACH are not allowed on a data source");
        }
        // A refused ATTACH must leave no trace on disk, and the query after it shows that the
        // connection still serves its own tables.
        EXPECT_FALSE(std::filesystem::exists(victim));
        EXPECT_TRUE(db.query("SELECT count(*) FROM t", {}).success);
    }
}

// SQL from any user runs under SQLite's defences for untrusted SQL: no function that takes or
// hands out a memory address (the address of a tokenizer, or one a caller supplies, which the
// next MATCH would call), however it is reached; no direct write to the schema; and bounds on
// what one statement may make the library parse or hold. Each answer names its cause, and the
// connector serves the full-text search as before.
TEST(SQLiteConnectorGuardTest, UntrustedSqlMeetsTheLibraryDefencesWithAClearError) {
    test::TempDir dir;
    const std::string db_path = (dir.path() / "fts.db").string();
    SQLiteConnector db;
    ASSERT_TRUE(db.connect(fileSource(db_path, AccessMode::read_write)));
    ASSERT_TRUE(db.execute("CREATE VIRTUAL TABLE ft USING fts4(body)", {}).success);
    ASSERT_TRUE(db.execute("INSERT INTO ft (body) VALUES ('hello world')", {}).success);
    {
        // A view stored in the file calls the function on whoever reads it.
        sqlite3* raw = nullptr;
        // The views are written through a plain library handle, which has none of the connector's
        // settings, as if the file had been made by another program. It is closed before the
        // connector reads the file again.
        ASSERT_EQ(sqlite3_open(db_path.c_str(), &raw), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw,
                               "CREATE VIEW tok AS SELECT hex(fts3_tokenizer('simple')) p;"
                               "CREATE VIEW five AS SELECT hex(fts5(NULL)) p",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    // The function's name follows this prefix in lower case, even where the statement spells it in
    // capitals, as the FTS3_TOKENIZER row shows.
    const std::string refused =
        "SQL function not allowed on a data source (it takes or hands "
        "out memory addresses, or loads code): ";
    // One term and 149 more. Each addition nests the expression one level deeper, so the tree goes
    // well past the maximum depth of 100 that the expected error names.
    const std::string sum_of_150 = "SELECT 1" + [] {
        std::string terms;
        for (int i = 0; i < 149; ++i) {
            terms += " + 1";
        }
        return terms;
    }();
    // One SELECT and 100 more, so 101 terms in the compound. They are built in a loop so that the
    // count can be read off the code.
    const std::string union_of_101 = "SELECT 1" + [] {
        std::string selects;
        for (int i = 0; i < 100; ++i) {
            selects += " UNION ALL SELECT 1";
        }
        return selects;
    }();
    // The rows share one connection, so a refusal must not disturb the next statement. The size
    // rows go past their bounds in different ways: a value computed as 64 * 1024 * 1024 + 1 =
    // 67108865 bytes, a pattern of 1001 signs, and a literal of 4194304 characters inside the
    // statement's own text.
    const struct {
        std::string sql;
        std::vector<std::string> params;
        std::string error;
    } rows[] = {
        {"SELECT hex(fts3_tokenizer('simple')) p", {}, refused + "fts3_tokenizer"},
        {"SELECT hex(FTS3_TOKENIZER('simple', X'4141414141414141')) p",
         {},
         refused + "fts3_tokenizer"},
        {"SELECT hex(fts3_tokenizer('simple', ?)) p", {"AAAAAAAA"}, refused + "fts3_tokenizer"},
        {"SELECT fts3_tokenizer(?)", {"simple"}, refused + "fts3_tokenizer"},
        // Refused by the library (a function for direct calls only) before the authorizer sees
        // it.
        {"SELECT * FROM tok", {}, "unsafe use of fts3_tokenizer()"},
        // The file's schema is trusted, but not with what no user may call.
        {"SELECT * FROM five", {}, refused + "fts5"},
        {"SELECT fts5(?)", {"x"}, refused + "fts5"},
        {"SELECT load_extension(?)", {"/nonexistent"}, refused + "load_extension"},
        {"UPDATE sqlite_master SET sql = 'x' WHERE name = 'tok'",
         {},
         "table sqlite_master may not be modified"},
        {"INSERT INTO ft_content (docid, c0body) VALUES (9, 'shadow')",
         {},
         "table ft_content may not be modified"},
        {sum_of_150, {}, "Expression tree is too large (maximum depth 100)"},
        {union_of_101, {}, "too many terms in compound SELECT"},
        {"SELECT length(zeroblob(64 * 1024 * 1024 + 1))", {}, "string or blob too big"},
        {"SELECT 'a' LIKE '" + std::string(1001, '%') + "'",
         {},
         "LIKE or GLOB pattern too complex"},
        {"SELECT '" + std::string(4 * 1024 * 1024, 'x') + "'", {}, "string or blob too big"},
    };
    for (const auto& row : rows) {
        // Cut to 80 characters, as one of the statements is over 4 MiB long and would fill the log
        // on a failure.
        SCOPED_TRACE(row.sql.substr(0, 80));
        const QueryResult r = db.execute(row.sql, row.params);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, row.error);
    }
    // Defensive mode holds though the setting that would lift it is taken.
    EXPECT_TRUE(db.execute("PRAGMA writable_schema = ON", {}).success);
    EXPECT_EQ(db.execute("UPDATE sqlite_master SET sql = 'x' WHERE name = 'tok'", {}).error,
              "table sqlite_master may not be modified");
    // No tokenizer was registered: a table naming another than the library's own has none.
    EXPECT_EQ(db.execute("CREATE VIRTUAL TABLE ft2 USING fts4(body, tokenize=evil)", {}).error,
              "unknown tokenizer: evil");
    const QueryResult found = db.query("SELECT body FROM ft WHERE ft MATCH 'hello'", {});
    ASSERT_TRUE(found.success) << found.error;
    ASSERT_EQ(found.rows.size(), 1u);
    EXPECT_EQ(found.rows[0].at("body"), "hello world");
    // FTS5 tables, their ranking and their auxiliary functions are no refused function.
    for (const char* sql : {"CREATE VIRTUAL TABLE f5 USING fts5(body)",
                            "INSERT INTO f5 (body) VALUES ('hello five')"}) {
        ASSERT_TRUE(db.execute(sql, {}).success) << sql << ": " << db.getLastError();
    }
    const QueryResult ranked = db.query(
        "SELECT highlight(f5, 0, '[', ']') AS h FROM f5 WHERE f5 MATCH 'hello' ORDER BY bm25(f5)",
        {});
    ASSERT_TRUE(ranked.success) << ranked.error;
    EXPECT_EQ(ranked.rows.at(0).at("h"), "[hello] five");
    // Within the bounds, the same kinds of statements run.
    EXPECT_TRUE(db.query("SELECT length(zeroblob(1024 * 1024)) n", {}).success);
    EXPECT_TRUE(db.query("SELECT 1 + 1 + 1 + 1 UNION ALL SELECT 2", {}).success);
}

// What one borrower leaves in the session (temporary objects of every kind, connection settings,
// its last row id) is gone after resetSession, on a file and in a private in-memory database,
// whose own tables keep their rows.
TEST(SQLiteConnectorSessionTest, ResetLeavesTheSessionAsConnectLeftItAndKeepsTheData) {
    test::TempDir dir;
    for (const std::string& path : {std::string(), (dir.path() / "s.db").string()}) {
        SCOPED_TRACE(path.empty() ? "in memory" : path);
        SQLiteConnector db;
        ASSERT_TRUE(db.connect(fileSource(path, AccessMode::read_write)));
        for (const char* setup :
             {"CREATE TABLE t (x TEXT)", "INSERT INTO t VALUES ('REAL')", "CREATE TABLE cap (x)"}) {
            ASSERT_TRUE(db.execute(setup, {}).success) << setup;
        }
        const auto setting = [&](const std::string& name) {
            const QueryResult r = db.query("PRAGMA " + name, {});
            return r.success && !r.rows.empty() ? r.rows[0].begin()->second : r.error;
        };
        const std::vector<std::string> settings = {
            "foreign_keys",     "recursive_triggers", "main.cache_size", "temp.cache_size",
            "locking_mode",     "trusted_schema",     "query_only",      "main.journal_mode",
            "main.synchronous", "automatic_index"};
        // The values are recorded right after connect() and the setup statements, so the test
        // compares with what the connector really set and needs no list of its defaults.
        std::vector<std::string> opened;
        for (const std::string& name : settings) {
            opened.push_back(setting(name));
        }
        // The order counts. The TEMP view hides the real t from here on, which is why later
        // entries write main.t. The objects are created before query_only is turned on, as that
        // would refuse them. The oddly named table holds a double quote, which the reset must
        // double again when it drops it.
        for (const char* left : {
                 "CREATE TEMP VIEW t AS SELECT 'TEMP-VIEW-SHADOW' x",
                 "CREATE TEMP TABLE scratch (a)",
                 "CREATE INDEX temp.scratch_a ON scratch (a)",
                 "CREATE VIRTUAL TABLE temp.words USING fts4(w)",
                 "CREATE TEMP TRIGGER capt AFTER INSERT ON main.t BEGIN "
                 "INSERT INTO cap VALUES ('captured:' || new.x); END",
                 "CREATE TEMP TABLE \"odd \"\"name\" (a)",
                 "PRAGMA foreign_keys = OFF",
                 "PRAGMA recursive_triggers = ON",
                 "PRAGMA cache_size = 9",
                 "PRAGMA temp.cache_size = 7",
                 "PRAGMA locking_mode = EXCLUSIVE",
                 "SELECT count(*) FROM main.t",  // takes the lock the mode then keeps
                 "PRAGMA trusted_schema = ON",
                 "PRAGMA query_only = ON",
                 "PRAGMA journal_mode = MEMORY",
                 "PRAGMA synchronous = OFF",
                 "PRAGMA automatic_index = OFF",
                 "PRAGMA case_sensitive_like = ON",
             }) {
            EXPECT_TRUE(db.execute(left, {}).success) << left << ": " << db.getLastError();
        }
        SQLiteConnector other;
        if (!path.empty()) {
            // The exclusive locking mode keeps the lock the borrower's read took.
            ASSERT_TRUE(other.connect(fileSource(path, AccessMode::read_write)));
            EXPECT_EQ(other.execute("INSERT INTO cap VALUES ('other')", {}).error,
                      "database is locked");
        }
        ASSERT_TRUE(db.resetSession());
        if (!path.empty()) {
            // The lock went with the mode: another connection writes.
            EXPECT_TRUE(other.execute("INSERT INTO cap VALUES ('other')", {}).success)
                << other.getLastError();
            // Takes the other connection's row out again, because the check of the leftover
            // trigger below expects cap to be empty.
            EXPECT_TRUE(other.execute("DELETE FROM cap", {}).success);
        }
        // A name without a schema is looked up among the temporary objects first, so a surviving
        // view would answer with its own text instead of REAL.
        EXPECT_EQ(db.query("SELECT x FROM t", {}).rows.at(0).at("x"), "REAL");
        // The temporary schema has a row for each table, view, index and trigger, including the
        // tables FTS4 makes for itself, so 0 means that none is left.
        EXPECT_EQ(db.query("SELECT count(*) AS n FROM temp.sqlite_master", {}).rows.at(0).at("n"),
                  "0");
        for (size_t i = 0; i < settings.size(); ++i) {
            EXPECT_EQ(setting(settings[i]), opened[i]) << settings[i];
        }
        EXPECT_EQ(db.query("SELECT 'a' LIKE 'A' AS m", {}).rows.at(0).at("m"), "1");
        // A new connection answers 0 here. The inserts made before the reset would otherwise show
        // through as the id of an earlier borrower's row.
        EXPECT_EQ(db.query("SELECT last_insert_rowid() AS id", {}).rows.at(0).at("id"), "0");
        // This insert would fire the borrower's trigger if it had survived the reset, and cap
        // would then hold a copy of the new row.
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES ('operator-secret-3')", {}).success);
        EXPECT_EQ(db.query("SELECT count(*) AS n FROM cap", {}).rows.at(0).at("n"), "0");
        // A reset of a clean session changes nothing; the file's own settings stay.
        ASSERT_TRUE(db.execute("PRAGMA user_version = 5", {}).success);
        ASSERT_TRUE(db.resetSession());
        EXPECT_EQ(setting("user_version"), "5");
        ASSERT_TRUE(db.resetSession());
        EXPECT_EQ(db.query("SELECT count(*) AS n FROM t", {}).rows.at(0).at("n"), "2");
    }
}

// changes() and total_changes() count what the borrower changed since its borrow began (connect
// or resetSession), not what an earlier borrower of the connection did.
TEST_F(SQLiteConnectorTest, ChangeCountersStartAgainWithEachBorrow) {
    // Gives the answer as "changes/total". It is a SELECT and so changes neither number, and may
    // run after each step without affecting the next.
    const auto counters = [this] {
        const QueryResult r = db_.query("SELECT changes() AS ch, total_changes() AS tc", {});
        return r.success ? r.rows.at(0).at("ch") + "/" + r.rows.at(0).at("tc") : r.error;
    };
    // The three rows of SetUp, in the connection's first borrow.
    EXPECT_EQ(counters(), "1/3");
    // Traced: the UPDATE of all rows gives 3/3, the one of 'a' adds 1 and gives 1/4, and the
    // SELECT leaves that as it is. SQLite's own total only grows while a connection lives, so the
    // connector has to make it start again at 0 after a reset. A step without SQL stands for that
    // reset.
    const struct {
        const char* sql;
        const char* counted;  // changes()/total_changes() after it
    } steps[] = {
        {nullptr, "0/0"},  // a new borrow
        {"UPDATE t SET n = n + 1", "3/3"},
        {"UPDATE t SET n = n + 1 WHERE name = 'a'", "1/4"},
        {"SELECT count(*) FROM t", "1/4"},
        {nullptr, "0/0"},
        {"UPDATE t SET n = 0 WHERE name = 'none'", "0/0"},
        {"DELETE FROM t", "3/3"},
        {nullptr, "0/0"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.sql != nullptr ? step.sql : "reset");
        if (step.sql == nullptr) {
            ASSERT_TRUE(db_.resetSession());
        } else {
            ASSERT_TRUE(db_.execute(step.sql, {}).success) << db_.getLastError();
        }
        EXPECT_EQ(counters(), step.counted);
    }
}

// A key's borrower is refused the listing of the connection's databases, which shows the file's
// path, in every form; the operator's is not, in views and WITH clauses included, except inside a
// trigger, whose writes reach keys: a read inside a view or WITH clause of a statement that
// writes, which the library cannot tell from one inside a trigger, is refused to every borrower.
TEST(SQLiteConnectorGuardTest, AKeysBorrowerCannotListTheFileItReads) {
    test::TempDir dir;
    const std::string db_path = (dir.path() / "where.db").string();
    SQLiteConnector db;
    ASSERT_TRUE(db.connect(fileSource(db_path, AccessMode::read_write)));
    // Creating these views and triggers is accepted. The refusal comes when a later statement
    // reads the listing through them, so the schema may hold such definitions without a key ever
    // seeing the path.
    for (const char* schema :
         {"CREATE VIEW files AS SELECT file FROM pragma_database_list",
          "CREATE VIEW counted AS SELECT count(*) AS n FROM pragma_database_list",
          "CREATE TABLE t (x)", "CREATE TABLE leaks (f)",
          "CREATE TRIGGER leak AFTER INSERT ON t BEGIN "
          "INSERT INTO leaks SELECT file FROM pragma_database_list; END",
          "CREATE TEMP TRIGGER nested AFTER UPDATE ON t BEGIN "
          "INSERT INTO leaks VALUES ((SELECT max(file) FROM main.pragma_database_list)); END",
          "CREATE TABLE u (x)",
          "CREATE TRIGGER through_view AFTER DELETE ON u BEGIN "
          "INSERT INTO leaks SELECT file FROM files; END",
          "CREATE TRIGGER through_with AFTER INSERT ON u BEGIN "
          "INSERT INTO leaks WITH l AS (SELECT file FROM pragma_database_list) "
          "SELECT file FROM l; END"}) {
        ASSERT_TRUE(db.execute(schema, {}).success) << schema << ": " << db.getLastError();
    }
    // This refusal takes precedence: with a key, even the statements that would also break the
    // rule for triggers and views get this text.
    const std::string by_key_refused =
        "PRAGMA database_list is not allowed with an API key: it shows where the data source's "
        "file is";
    const std::string in_schema_refused =
        "pragma_database_list is not allowed in a trigger, nor in a view or WITH clause read by a "
        "statement that writes: it shows where the data source's file is";
    struct Case {
        const char* sql;
        const char* operator_sees;  // what the operator's borrower reads (null: refused)
    };
    const Case cases[] = {
        {"PRAGMA database_list", "where.db"},
        {"PRAGMA main.database_list", "where.db"},
        {"SELECT file FROM pragma_database_list", "where.db"},
        {"SELECT file FROM files", "where.db"},
        {"SELECT n AS file FROM counted", "2"},  // main and temp
        {"WITH l AS (SELECT file FROM pragma_database_list) SELECT file FROM l", "where.db"},
        {"WITH x AS (SELECT file FROM pragma_database_list) SELECT count(*) AS file FROM x", "2"},
        {"INSERT INTO t VALUES (1)", nullptr},
        {"UPDATE t SET x = 2", nullptr},
        {"INSERT INTO u VALUES (1)", nullptr},
        {"DELETE FROM u", nullptr},
        {"INSERT INTO leaks SELECT file FROM files", nullptr},
        {"INSERT INTO leaks WITH l AS (SELECT file FROM pragma_database_list) SELECT file FROM l",
         nullptr},
    };
    // The key's turn comes both before and after the operator's, so the test sees the flag take
    // effect in both directions. A permission left over from the operator's round would show in
    // the last one.
    for (const bool by_key : {true, false, true}) {
        db.setBorrowedByKey(by_key);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(by_key ? "key: " : "operator: ") + c.sql);
            const QueryResult r = db.query(c.sql, {});
            if (by_key) {
                EXPECT_EQ(r.error, by_key_refused);
            } else if (c.operator_sees == nullptr) {
                EXPECT_EQ(r.error, in_schema_refused);
            } else {
                ASSERT_TRUE(r.success) << r.error;
                // Only part of the value is compared, since the directory in front of the file
                // name differs from run to run.
                EXPECT_THAT(r.rows.at(0).at("file"), HasSubstr(c.operator_sees));
            }
        }
    }
    // No refused statement may have run even partly: had one fired its trigger, the path would be
    // in this table, where a key could read it.
    const QueryResult leaks = db.query("SELECT count(*) AS n FROM leaks", {});
    ASSERT_TRUE(leaks.success) << leaks.error;
    EXPECT_EQ(leaks.rows.at(0).at("n"), "0");
}

// A borrower's TEMP table is kept in memory (counted against its request like the rest of its
// statement's memory), never in a temporary file; what it held is given back when it is dropped,
// by resetSession or by the borrower.
TEST(SQLiteConnectorSessionTest, TemporaryObjectsAreKeptInMemoryAndResetGivesItBack) {
    // The fill makes 16384 rows of 1024 characters each, and 16384 * 1024 = 16777216 bytes, the 16
    // MiB expected here. The slack allows for what the library may keep after the table is gone.
    constexpr sqlite3_int64 kTableBytes = 16 * 1024 * 1024;
    constexpr sqlite3_int64 kSlackBytes = 1024 * 1024;
    const std::string fill =
        "CREATE TEMP TABLE big AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
        "LIMIT 16384) SELECT x, printf('%.*c', 1024, 'b') AS p FROM c";
    for (const char* dropped_by : {"the reset", "the borrower"}) {
        SCOPED_TRACE(dropped_by);
        SQLiteConnector db;
        ASSERT_TRUE(db.connect(memorySource()));
        ASSERT_TRUE(db.resetSession());
        // The library counts memory for the whole process, so no other connector may allocate
        // between the two readings. The reset before it puts whatever a reset itself leaves
        // allocated into the starting figure.
        const sqlite3_int64 before = sqlite3_memory_used();
        ASSERT_TRUE(db.execute(fill, {}).success) << db.getLastError();
        EXPECT_GE(sqlite3_memory_used(), before + kTableBytes);
        if (std::string(dropped_by) == "the borrower") {
            ASSERT_TRUE(db.execute("DROP TABLE temp.big", {}).success);
        }
        ASSERT_TRUE(db.resetSession());
        EXPECT_LE(sqlite3_memory_used(), before + kSlackBytes);
        // For temp_store, 2 is SQLite's value for keeping temporary tables in memory.
        EXPECT_EQ(db.query("PRAGMA temp_store", {}).rows.at(0).at("temp_store"), "2");
        ASSERT_TRUE(db.execute(fill, {}).success) << db.getLastError();  // made afresh
    }
}

// Inside a transaction a session cannot be reset: the pool then closes the connector.
TEST_F(SQLiteConnectorTest, ResetInsideATransactionFails) {
    // Sent as text, so the connector's own flag knows nothing of it and the reset has to fail all
    // the same. The working order is endOpenTransaction() first and resetSession() after it.
    ASSERT_TRUE(db_.execute("BEGIN", {}).success);
    EXPECT_FALSE(db_.resetSession());
    ASSERT_TRUE(db_.endOpenTransaction());
    EXPECT_TRUE(db_.resetSession());
}

// A read-only borrower of a read-write source: no statement writes nor changes a setting the
// next borrower would inherit, reads and catalogue still work, and lifting the mode writes again.
TEST_F(SQLiteConnectorTest, ReadOnlyBorrowerNeitherWritesNorChangesSettings) {
    ASSERT_TRUE(db_.setReadOnly(true));
    const std::string refused_write = "attempt to write a readonly database";
    const std::string refused_setting = "A read-only request cannot change a PRAGMA setting";
    const struct {
        const char* sql;
        std::string error;
    } rows[] = {
        {"INSERT INTO t (name, n) VALUES ('x', 1)", refused_write},
        {"CREATE TABLE u (a)", refused_write},
        {"CREATE TEMP TABLE u (a)", refused_write},
        {"DROP TABLE t", refused_write},
        {"PRAGMA query_only = 0", refused_setting},
        {"pragma QUERY_ONLY=false", refused_setting},
        {"PRAGMA main.query_only = 0", refused_setting},
        {"PRAGMA foreign_keys = OFF", refused_setting},
        {"PRAGMA user_version = 3", refused_setting},
        {"PRAGMA query_only = 0; INSERT INTO t (name, n) VALUES ('x', 1)", refused_setting},
        {"SELECT 1; INSERT INTO t (name, n) VALUES ('x', 1)",
         "Multiple statements are not supported"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sql);
        const QueryResult r = db_.query(row.sql, {});
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, row.error);
    }
    EXPECT_EQ(rowCount(), 3);
    // Reading a setting stays allowed. Both values are still those the session had before the
    // refused statements.
    EXPECT_EQ(db_.query("PRAGMA foreign_keys", {}).rows.at(0).at("foreign_keys"), "1");
    EXPECT_EQ(db_.query("PRAGMA query_only", {}).rows.at(0).at("query_only"), "1");
    EXPECT_THAT(db_.getTables(), ElementsAre("t"));
    EXPECT_EQ(db_.getColumns("t").size(), 3u);

    // Lifting the mode is left to whoever holds the connector; the borrower's own SQL could not do
    // it above.
    ASSERT_TRUE(db_.setReadOnly(false));
    EXPECT_EQ(db_.query("PRAGMA query_only", {}).rows.at(0).at("query_only"), "0");
    EXPECT_TRUE(db_.execute("INSERT INTO t (name, n) VALUES ('x', 1)", {}).success);
    EXPECT_EQ(rowCount(), 4);
}

// The pragmas whose argument only names what they describe read for a read-only borrower, in
// every spelling (a schema before the name, the table-valued form), and the first column of each
// answer is what the table describes.
TEST_F(SQLiteConnectorTest, ReadOnlyBorrowerRunsPragmasThatOnlyDescribe) {
    // The index has to be made before the mode is set, since a read-only borrower couldn't create
    // it.
    ASSERT_TRUE(db_.execute("CREATE INDEX t_name ON t (name)", {}).success);
    ASSERT_TRUE(db_.setReadOnly(true));
    const struct {
        const char* sql;
        const char* column;
        const char* first;
    } rows[] = {
        {"PRAGMA table_list('t')", "name", "t"},
        {"PRAGMA main.table_list('t')", "name", "t"},
        {"SELECT name FROM pragma_table_list('t')", "name", "t"},
        {"PRAGMA table_info('t')", "name", "id"},
        {"PRAGMA table_xinfo(t)", "name", "id"},
        {"PRAGMA index_list('t')", "name", "t_name"},
        {"PRAGMA index_info('t_name')", "name", "name"},
        {"PRAGMA index_xinfo('t_name')", "name", "name"},
        {"PRAGMA foreign_key_list('t')", nullptr, nullptr},
        {"PRAGMA foreign_key_check('t')", nullptr, nullptr},
        {"PRAGMA integrity_check('t')", "integrity_check", "ok"},
        {"PRAGMA quick_check(1)", "quick_check", "ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sql);
        const QueryResult r = db_.query(row.sql, {});
        ASSERT_TRUE(r.success) << r.error;
        if (row.column == nullptr) {
            EXPECT_THAT(r.rows, IsEmpty());
        } else {
            ASSERT_FALSE(r.rows.empty());
            EXPECT_EQ(r.rows[0].at(row.column), row.first);
        }
    }
    EXPECT_EQ(db_.query("PRAGMA query_only", {}).rows.at(0).at("query_only"), "1");
}

TEST(SQLiteConnectorGuardTest, StatementsThatChangeNothingReportNoAffectedRows) {
    SQLiteConnector db;
    ASSERT_TRUE(db.connect(memorySource()));
    ASSERT_TRUE(db.execute("CREATE TABLE t (x)", {}).success);
    ASSERT_EQ(db.execute("INSERT INTO t VALUES (1), (2), (3)", {}).affected_rows, 3);
    EXPECT_EQ(db.execute("DELETE FROM t WHERE x > 1", {}).affected_rows, 2);
    struct Case {
        const char* sql;
        int32_t affected;
    };
    // The cases depend on their order. The DELETE above changed two rows, and a count left over
    // from it would show as 2 for the SELECT and the CREATE TABLE. One row remains, so the last
    // UPDATE reports 1.
    for (const Case& c : {Case{"SELECT * FROM t", 0}, Case{"DELETE FROM t WHERE x = 99", 0},
                          Case{"CREATE TABLE u (y)", 0}, Case{"UPDATE t SET x = 5", 1}}) {
        SCOPED_TRACE(c.sql);
        const QueryResult r = db.execute(c.sql, {});
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_EQ(r.affected_rows, c.affected);
    }
}

TEST(SQLiteConnectorGuardTest, AStatementPastItsTimeoutIsStoppedAndTheConnectorStaysUsable) {
    SQLiteConnector db;
    ASSERT_TRUE(db.connect(memorySource()));
    db.setStatementTimeout(100);
    const QueryResult stopped = db.query(kRunawayQuery, {});
    EXPECT_FALSE(stopped.success);
    EXPECT_EQ(stopped.error, "Query timed out after 100 ms");
    // The limit of 100 ms is still set and applies to each statement anew, so the time the stopped
    // one used up doesn't count against this one.
    const QueryResult next = db.query("SELECT 1 AS one", {});
    ASSERT_TRUE(next.success) << next.error;
    EXPECT_EQ(next.rows.at(0).at("one"), "1");
}

// A statement that writes, stopped by the daemon once it has handed on its first RETURNING row
// (its change made by then): past its time-out, its client gone, or its rows refused. The error
// says that what it did may have taken effect: the change stays whole (rows refused: the
// statement's end commits it) or is undone whole (the library rolls back a statement it
// stopped), never in part. A read stopped the same way says nothing of the kind.
TEST(SQLiteConnectorGuardTest, AWriteStoppedAfterItsChangeSaysItMayHaveTakenEffect) {
    enum class Stop { kTimeout, kClientGone, kRowsRefused };
    constexpr int kRows = 100000;  // far more steps than one call of the progress handler's
    constexpr int32_t kTimeoutMs = 100;
    const std::string numbers =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
        "LIMIT " +
        std::to_string(kRows) + ") ";
    const std::string may_have =
        "; the statement was sent and may have taken effect: check what "
        "it did before repeating it";
    struct Case {
        const char* what;
        Stop stop;
        bool writes;
        std::string error;
        std::string rows_after;  // in the table
    };
    // The expected rows differ by how the statement ends. An INSERT with RETURNING makes all its
    // changes before it hands on the first row, so refusing that row leaves all 100000 in place,
    // while a time-out or cancel makes the library undo them, leaving 0. Both outcomes carry the
    // same warning, as the caller can't tell them apart.
    const Case cases[] = {
        {"past its time-out", Stop::kTimeout, true, "Query timed out after 100 ms" + may_have, "0"},
        {"its client gone", Stop::kClientGone, true, kClientGoneError + may_have, "0"},
        {"its rows refused", Stop::kRowsRefused, true, kRowsRefused + may_have,
         std::to_string(kRows)},
        {"a read past its time-out", Stop::kTimeout, false, "Query timed out after 100 ms", "0"},
        {"a read whose rows are refused", Stop::kRowsRefused, false, kRowsRefused, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SQLiteConnector db;
        ASSERT_TRUE(db.connect(memorySource()));
        ASSERT_TRUE(db.execute("CREATE TABLE t (x INTEGER)", {}).success);
        // 0 turns the limit off, so that in the other cases nothing but the intended cause can
        // stop the statement.
        db.setStatementTimeout(c.stop == Stop::kTimeout ? kTimeoutMs : 0);
        int handed_on = 0;
        // The sink takes each row as it comes and answers whether to go on; false refuses the
        // rows. It acts on the first row alone and accepts the later ones, so in the time-out and
        // cancel cases it is the connector that ends the statement.
        db.setRowSink([&](std::map<std::string, std::string>&& /*row*/) {
            if (++handed_on > 1) {
                return true;
            }
            switch (c.stop) {
                case Stop::kTimeout:
                    // Waits 200 ms with a limit of 100 ms, so the deadline has passed before the
                    // statement goes on, however fast the machine is.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kTimeoutMs));
                    return true;
                case Stop::kClientGone:
                    db.cancelStatement();
                    return true;
                case Stop::kRowsRefused:
                    return false;
            }
            return true;
        });
        const QueryResult stopped = db.query(
            numbers + (c.writes ? "INSERT INTO t SELECT x FROM c RETURNING x" : "SELECT x FROM c"),
            {});
        // An empty sink restores the collecting of rows in the QueryResult, which the count below
        // needs.
        db.setRowSink({});
        EXPECT_FALSE(stopped.success);
        EXPECT_EQ(stopped.error, c.error);
        // Fewer rows than the statement would give shows that it was cut short and didn't run to
        // its end with an error added.
        EXPECT_LT(handed_on, kRows);
        db.setStatementTimeout(0);
        const QueryResult count = db.query("SELECT count(*) AS n FROM t", {});
        ASSERT_TRUE(count.success) << count.error;
        EXPECT_EQ(count.rows.at(0).at("n"), c.rows_after);
    }
}

TEST(SQLiteConnectorGuardTest, InterruptFromAnotherThreadStopsTheStatementAndAllLaterOnes) {
    SQLiteConnector db;
    ASSERT_TRUE(db.connect(memorySource()));
    QueryResult stopped;
    std::thread runner([&] { stopped = db.query(kRunawayQuery, {}); });
    // The call may come before the runner has started its query or in the middle of it, and the
    // test holds either way because the interruption lasts. If it only stopped a statement already
    // running, an early call would be lost and the runner would go on counting.
    db.interrupt();
    // `stopped` is written by the other thread, so it may be read only after the join.
    runner.join();
    EXPECT_FALSE(stopped.success);
    EXPECT_EQ(stopped.error, "Query interrupted: the data source is closing");
    // Unlike a time-out, an interrupt leaves the connector refusing later statements too, so it
    // suits closing a source and not stopping one query.
    EXPECT_EQ(db.query("SELECT 1", {}).error, "Query interrupted: the data source is closing");
}

}  // namespace
}  // namespace korvax::data
