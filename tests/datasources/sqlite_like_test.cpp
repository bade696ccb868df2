// LIKE and GLOB on a connection of users' SQL: the same results as SQLite's own, and a call that
// ends once its statement is to stop (its request's libraries stopped, its time up, its client
// gone, its source closing), however long SQLite's own would compare.

#include "datasources/sqlite_like.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../storage/capped_memory_limit.h"
#include "common/memory_account.h"
#include "datasources/sqlite_connector.h"
#include "sqlite_outcome.h"

namespace korvax::data {
namespace {

// The longest LIKE or GLOB pattern either connection takes here: small, so that longer ones are
// tried.
constexpr int kPatternLimit = 40;

// A text SQLite's own LIKE and GLOB take a minute or more to compare with each pattern of
// longComparisons: its length times the pattern's is some 6e10 characters compared. Within the
// connector's longest value.
constexpr std::size_t kLongTextBytes = 60 * 1000 * 1000;
// The connector's longest LIKE or GLOB pattern.
constexpr std::size_t kLongestPatternBytes = 1000;

Connection openMemory(int pattern_limit = kPatternLimit) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, pattern_limit);
    return Connection(db);
}

// The value of `expression` on a connection with SQLite's LIKE and GLOB and on one with their
// replacements.
TEST(SqliteLikeTest, GivesWhatSqlitesOwnGives) {
    const Connection built_in = openMemory();
    const Connection replaced = openMemory();
    SqliteLikeFunctions functions;
    ASSERT_TRUE(functions.replaceOn(replaced.get()));
    const std::string too_long = "'" + std::string(kPatternLimit + 1, 'a') + "'";
    const std::string longest = "'" + std::string(kPatternLimit, 'a') + "'";
    const std::string expressions[] = {
        // LIKE: wildcards.
        "'abc' LIKE 'abc'",
        "'abc' LIKE 'ab'",
        "'abc' LIKE 'a%'",
        "'abc' LIKE '%c'",
        "'abc' LIKE '%b%'",
        "'abc' LIKE 'a_c'",
        "'ac' LIKE 'a_c'",
        "'abc' LIKE '___'",
        "'abc' LIKE '____'",
        "'abc' LIKE '%%%'",
        "'abc' LIKE '%_%_%_%'",
        "'abc' LIKE '%_%_%_%_%'",
        "'abcabd' LIKE '%ab_'",
        "'aaaaab' LIKE '%a%ab'",
        "'abc' LIKE '%x%'",
        // LIKE: ASCII letters in either case, and no other.
        "'ABC' LIKE 'abc'",
        "'abc' LIKE 'A%C'",
        "'xAbC' LIKE '%b%'",
        "'É' LIKE 'é'",
        "'é' LIKE 'é'",
        "'ÀB' LIKE 'à%'",
        "'[' LIKE '{'",
        "'@' LIKE '`'",
        "'Z' LIKE '%z'",
        // Empty texts and patterns.
        "'' LIKE ''",
        "'a' LIKE ''",
        "'' LIKE '%'",
        "'' LIKE '_'",
        "'' GLOB ''",
        "'' GLOB '*'",
        "'x' GLOB ''",
        // ESCAPE.
        "'a%b' LIKE 'a\\%b' ESCAPE '\\'",
        "'axb' LIKE 'a\\%b' ESCAPE '\\'",
        "'a_b' LIKE 'a\\_b' ESCAPE '\\'",
        "'axb' LIKE 'a\\_b' ESCAPE '\\'",
        "'a\\b' LIKE 'a\\\\b' ESCAPE '\\'",
        "'ab' LIKE 'a\\b' ESCAPE '\\'",
        "'a' LIKE 'a\\' ESCAPE '\\'",
        "'a\\' LIKE 'a\\' ESCAPE '\\'",
        "'abc' LIKE '%\\' ESCAPE '\\'",
        "'abc%' LIKE '%\\%' ESCAPE '\\'",
        "'abc' LIKE '%\\c' ESCAPE '\\'",
        "'ABC' LIKE '%\\c' ESCAPE '\\'",
        "'a%' LIKE 'a%%' ESCAPE '%'",
        "'ab' LIKE 'a%' ESCAPE '%'",
        "'a%' LIKE 'a%' ESCAPE '%'",
        "'a_' LIKE 'a__' ESCAPE '_'",
        "'ab' LIKE 'a_' ESCAPE '_'",
        "'aXb' LIKE 'axxb' ESCAPE 'x'",
        "'axb' LIKE 'aéxb' ESCAPE 'é'",
        "'a%b' LIKE 'aé%b' ESCAPE 'é'",
        "'ab' LIKE 'ab' ESCAPE 'ab'",
        "'ab' LIKE 'ab' ESCAPE ''",
        "'ab' LIKE 'ab' ESCAPE NULL",
        "'ab' LIKE 'ab' ESCAPE 1",
        "'a1' LIKE 'a11' ESCAPE 1",
        "'ab' LIKE 'ab' ESCAPE x'5c'",
        "'ab' LIKE 'ab' ESCAPE x'00'",
        "'ab' LIKE 'ab' ESCAPE x'5c00'",
        "'ab' LIKE 'ab' ESCAPE x'5c5c'",
        "'ab' LIKE 'ab' ESCAPE CAST(x'ff' AS TEXT)",
        "'ab' LIKE 'ab' ESCAPE CAST(x'c3a9a9' AS TEXT)",
        "'a[b' LIKE 'a[b' ESCAPE '['",
        // GLOB: wildcards, case.
        "'abc' GLOB 'abc'",
        "'ABC' GLOB 'abc'",
        "'abc' GLOB 'a*'",
        "'abc' GLOB '*c'",
        "'abc' GLOB 'a?c'",
        "'abc' GLOB '?\?\?'",
        "'abc' GLOB '**?*'",
        "'abc' GLOB '*?*?*?*?'",
        "'a%c' GLOB 'a%c'",
        "'abc' GLOB 'a%'",
        "'a_c' GLOB 'a_c'",
        // GLOB: sets.
        "'b' GLOB '[abc]'",
        "'d' GLOB '[abc]'",
        "'d' GLOB '[^abc]'",
        "'b' GLOB '[^abc]'",
        "'m' GLOB '[a-z]'",
        "'M' GLOB '[a-z]'",
        "'m' GLOB '[z-a]'",
        "']' GLOB '[]]'",
        "']' GLOB '[]a]'",
        "'a' GLOB '[]a]'",
        "']' GLOB '[^]]'",
        "'x' GLOB '[^]]'",
        "'-' GLOB '[a-]'",
        "'-' GLOB '[-a]'",
        "'b' GLOB '[-a]'",
        "'-' GLOB '[a-c-]'",
        "'d' GLOB '[a-c-e]'",
        "'e' GLOB '[a-c-e]'",
        "'^' GLOB '[^^]'",
        "'^' GLOB '[x^]'",
        "'[' GLOB '[[]'",
        "'a' GLOB '[abc'",
        "'a' GLOB '['",
        "'a' GLOB '[^'",
        "'' GLOB '[a]'",
        "'ab' GLOB 'a['",
        "'xxb' GLOB '*[b]'",
        "'xxb' GLOB '*[a]'",
        "'xxb' GLOB '*[b'",
        "'xbx' GLOB '*[b]?'",
        "'xbx' GLOB '*[^x]*'",
        "'é' GLOB '[é]'",
        "'ê' GLOB '[à-ÿ]'",
        "'é' GLOB '[^é]'",
        "'😀' GLOB '[😀-😂]'",
        "'😁' GLOB '?'",
        "'a😁b' GLOB '*😁*'",
        "'a😁b' GLOB '*😂*'",
        "'a😁b' LIKE '%😁%'",
        "'a😁b' LIKE 'a_b'",
        "'héllo' LIKE 'h_llo'",
        "'héllo' GLOB 'h?llo'",
        // Invalid UTF-8, read as SQLite reads it.
        "CAST(x'ff41' AS TEXT) LIKE '_A'",
        "CAST(x'ff41' AS TEXT) LIKE '__'",
        "CAST(x'80' AS TEXT) LIKE '_'",
        "CAST(x'8080' AS TEXT) LIKE '_'",
        "CAST(x'c3' AS TEXT) LIKE '_'",
        "CAST(x'c3a9a9a9' AS TEXT) LIKE '_'",
        "CAST(x'c0af' AS TEXT) LIKE char(65533)",
        "CAST(x'c0af' AS TEXT) GLOB '[' || char(65533) || ']'",
        "CAST(x'eda080' AS TEXT) LIKE char(65533)",
        "CAST(x'efbfbe' AS TEXT) LIKE char(65533)",
        "CAST(x'f4908080' AS TEXT) LIKE '_'",
        "CAST(x'f880808080' AS TEXT) GLOB '?'",
        "'x' || CAST(x'c3' AS TEXT) LIKE '%' || CAST(x'c3' AS TEXT)",
        "'x' || CAST(x'ffff' AS TEXT) GLOB '*' || CAST(x'ff' AS TEXT) || '*'",
        "CAST(x'61ff62' AS TEXT) LIKE CAST(x'61ff62' AS TEXT)",
        "CAST(x'41c3' AS TEXT) LIKE CAST(x'61c3' AS TEXT)",
        "'b' GLOB '[' || CAST(x'ff' AS TEXT) || '-c]'",
        "CAST(x'fe' AS TEXT) GLOB '[a-' || CAST(x'ff' AS TEXT) || ']'",
        // A NUL in a text ends it for the comparison.
        "CAST(x'610062' AS TEXT) LIKE 'a'",
        "'a' LIKE CAST(x'610062' AS TEXT)",
        // NULLs.
        "NULL LIKE 'a'",
        "'a' LIKE NULL",
        "NULL LIKE NULL",
        "NULL GLOB '*'",
        "'a' GLOB NULL",
        "NULL LIKE NULL ESCAPE NULL",
        "like('a', 'a', NULL)",
        "like(NULL, 'a', 'ab')",
        // Numbers, as their texts.
        "123 LIKE '1%'",
        "123 LIKE 12",
        "1.5 LIKE '1._'",
        "-0.0 LIKE '0%'",
        "1e300 LIKE '1%'",
        "12 GLOB '1?'",
        "like(1, 1)",
        "glob(1.5, 1.5)",
        // Blobs, as the linked SQLite takes them.
        "x'616263' LIKE 'abc'",
        "'abc' LIKE x'616263'",
        "x'616263' GLOB 'a*'",
        "x'616263' LIKE x'616263'",
        "zeroblob(3) LIKE '%'",
        // The functions by name.
        "like('a%', 'abc')",
        "like('a\\%', 'a%', '\\')",
        "glob('a*', 'abc')",
        "like('a')",
        "glob('a', 'b', 'c')",
        "like('a', 'b', 'c', 'd')",
        // NOT, and in a CASE.
        "'abc' NOT LIKE 'a%'",
        "'abc' NOT GLOB 'b*'",
        "CASE WHEN 'Ab' LIKE 'a%' THEN 'yes' ELSE 'no' END",
        // The pattern's length limit.
        "'a' LIKE " + longest,
        "'a' LIKE " + too_long,
        "'a' GLOB " + too_long,
        "NULL LIKE " + too_long,
        "'a' LIKE " + too_long + " ESCAPE 'ab'",
        "'a' LIKE CAST(randomblob(" + std::to_string(kPatternLimit + 1) + ") AS TEXT)",
        "'a' LIKE randomblob(" + std::to_string(kPatternLimit + 1) + ")",
        "'a' LIKE 1e300 || 1e300",
    };
    expectSameValues(replaced.get(), built_in.get(), expressions);
    // Over the rows of a table, in a WHERE and in an index on an expression. (In order: SQLite's
    // own may take the rows of a prefix from an index, in its order.)
    makeTables({built_in.get(), replaced.get()},
               "CREATE TABLE t (x INTEGER, y TEXT COLLATE NOCASE); "
               "CREATE INDEX t_y ON t (y); "
               "CREATE INDEX t_like ON t (y LIKE '%k_k%'); "
               "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 300) "
               "INSERT INTO t SELECT n, printf('%d-%.*c-%s', n, n % 5, 'K', char(65 + n % 40)) "
               "FROM c");
    for (const char* over_rows : {
             "SELECT group_concat(x) FROM (SELECT x FROM t WHERE y LIKE '1%' ORDER BY x)",
             "SELECT group_concat(x) FROM (SELECT x FROM t WHERE y LIKE '%k_k%' ORDER BY x)",
             "SELECT group_concat(x) FROM (SELECT x FROM t WHERE y GLOB '*[A-C]' ORDER BY x)",
             "SELECT group_concat(x) FROM (SELECT x FROM t WHERE y GLOB '2?-*' ORDER BY x)",
             "SELECT count(*) FROM t WHERE y LIKE y",
         }) {
        SCOPED_TRACE(over_rows);
        EXPECT_EQ(runOne(replaced.get(), over_rows), runOne(built_in.get(), over_rows));
    }
}

// Random patterns and texts of the characters that mean something to either function, of
// letters in both cases, of multi-byte and invalid UTF-8: LIKE without and with each kind of
// escape character, and GLOB, give on both connections what SQLite's own give.
TEST(SqliteLikeTest, GivesWhatSqlitesOwnGivesForRandomPatterns) {
    constexpr int kRounds = 20000;
    constexpr int kLongestPiece = 8;
    const Connection built_in = openMemory();
    const Connection replaced = openMemory();
    SqliteLikeFunctions functions;
    ASSERT_TRUE(functions.replaceOn(replaced.get()));
    const std::vector<std::string> pieces = {
        "a",        "A",
        "b",        "B",
        "z",        "%",
        "_",        "*",
        "?",        "[",
        "]",        "^",
        "-",        "\\",
        "é",        "É",
        "😀",        "\xff",
        "\x80",     "\xc3",
        "\xc0\xaf", "\xed\xa0\x80",
        "\xf0\x9f", "[a-c]",
        "[^a]",     "[]a]",
    };
    const std::vector<std::string> escapes = {"\\", "%", "_", "a", "é", "["};
    std::mt19937 random(20261217);
    const auto pick = [&](int longest) {
        std::string made;
        const int count = static_cast<int>(random() % static_cast<unsigned>(longest + 1));
        for (int n = 0; n < count; ++n) {
            made += pieces[random() % pieces.size()];
        }
        return made;
    };
    int differences = 0;
    for (int round = 0; round < kRounds && differences < 10; ++round) {
        const std::string pattern = pick(kLongestPiece);
        const std::string text = pick(kLongestPiece);
        const std::string escape = escapes[random() % escapes.size()];
        for (const char* sql :
             {"SELECT like(?1, ?2)", "SELECT like(?1, ?2, ?3)", "SELECT glob(?1, ?2)"}) {
            const Outcome expected = runOne(built_in.get(), sql, {pattern, text, escape});
            const Outcome got = runOne(replaced.get(), sql, {pattern, text, escape});
            if (!(got == expected)) {
                ++differences;
                ADD_FAILURE() << sql << " pattern \"" << pattern << "\" text \"" << text
                              << "\" escape \"" << escape << "\": " << got << ", SQLite's "
                              << expected;
            }
        }
    }
}

// `count` characters `c`.
std::string repeated(std::size_t count, char c) {
    return std::string(count, c);
}

// Patterns of the connector's longest that SQLite's own LIKE and GLOB compare with each place of
// a long run of 'a' in full before they fail: minutes for kLongTextBytes.
struct LongComparison {
    const char* what;
    std::string sql;  // of ?1 (the text) and ?2 (the pattern), three calls in one row
    std::string pattern;
};

std::vector<LongComparison> longComparisons() {
    const std::string run = repeated(kLongestPatternBytes - 2, 'a');
    std::string sets = "*";
    while (sets.size() + 6 <= kLongestPatternBytes) {
        sets += "[a]";
    }
    sets += "[b]";
    return {
        {"LIKE", "SELECT ?1 LIKE ?2, ?1 LIKE ?2, ?1 LIKE ?2", "%" + run + "b"},
        {"LIKE with an escape", "SELECT ?1 LIKE ?2 ESCAPE '!', ?1 LIKE ?2 ESCAPE '!'",
         "%" + repeated(kLongestPatternBytes - 3, 'a') + "!b"},
        {"GLOB", "SELECT ?1 GLOB ?2, ?1 GLOB ?2, ?1 GLOB ?2", "*" + run + "b"},
        {"GLOB of sets", "SELECT ?1 GLOB ?2, ?1 GLOB ?2", sets},
    };
}

// A LIKE or GLOB that SQLite's own would compare for minutes, in a statement of a request whose
// libraries are stopped (its client gone, its time up), fails for want of memory at once: the
// text, bound without a copy, and the statement allocate nothing on the way there, so only the
// comparison itself can end it.
TEST(SqliteLikeTest, ALongComparisonOfAStoppedRequestFailsAtOnce) {
    const Connection db = openMemory(static_cast<int>(kLongestPatternBytes));
    SqliteLikeFunctions functions;
    ASSERT_TRUE(functions.replaceOn(db.get()));
    const std::string text = repeated(kLongTextBytes, 'a');
    for (const LongComparison& comparison : longComparisons()) {
        SCOPED_TRACE(comparison.what);
        ASSERT_LE(comparison.pattern.size(), kLongestPatternBytes);
        auto account =
            std::make_shared<MemoryAccount>(std::make_unique<CappedLimit>(uint64_t{1} << 30));
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db.get(), comparison.sql.c_str(), -1, &statement, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(statement, 1, text.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 2, comparison.pattern.c_str(), -1, SQLITE_STATIC);
        int rc = SQLITE_OK;
        {
            const MemoryAccountScope scope(account);
            const ArmedMemoryAccount armed;
            account->stopLibraries();
            rc = sqlite3_step(statement);
        }
        sqlite3_finalize(statement);
        EXPECT_EQ(rc, SQLITE_NOMEM) << sqlite3_errmsg(db.get());
        EXPECT_EQ(account->refusal(), MemoryRefusal::kNone);
    }
    // The connection compares on for a request that may go on.
    EXPECT_EQ(runOne(db.get(), "SELECT 'abc' LIKE 'A%'").bytes, "1");
}

DataSourceConfig memorySource() {
    DataSourceConfig config;
    config.access_mode = AccessMode::read_write;
    return config;
}

// The same comparisons on the connector, stopped as the daemon stops a statement: at its
// time-out, by a cancel (its client gone) and by an interrupt (its source closing), each from
// another thread while the statement runs; the connector serves the next statement.
TEST(SqliteLikeTest, ALongComparisonOnTheConnectorEndsWhenItsStatementIsStopped) {
    SQLiteConnector db;
    ASSERT_TRUE(db.connect(memorySource()));
    const std::string text = repeated(kLongTextBytes, 'a');
    enum class Stop { kTimeout, kCancel };
    struct Row {
        const char* what;
        Stop stop;
        std::string error;
    };
    const Row table[] = {
        {"past its time-out", Stop::kTimeout, "Query timed out after 200 ms"},
        {"its client gone", Stop::kCancel, kClientGoneError},
    };
    for (const LongComparison& comparison : longComparisons()) {
        for (const Row& row : table) {
            SCOPED_TRACE(std::string(comparison.what) + ", " + row.what);
            db.setStatementTimeout(row.stop == Stop::kTimeout ? 200 : 0);
            std::atomic<bool> done{false};
            QueryResult stopped;
            std::thread runner([&] {
                stopped = db.query(comparison.sql, {text, comparison.pattern});
                done = true;
            });
            // A cancel that comes before the statement starts is forgotten as it starts: sent
            // until the statement has ended.
            while (row.stop == Stop::kCancel && !done) {
                db.cancelStatement();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            runner.join();
            EXPECT_FALSE(stopped.success);
            EXPECT_EQ(stopped.error, row.error);
            db.setStatementTimeout(0);
            const QueryResult next = db.query("SELECT 'Abc' LIKE 'a%' AS x", {});
            ASSERT_TRUE(next.success) << next.error;
            EXPECT_EQ(next.rows.at(0).at("x"), "1");
        }
    }
    // Closing the source: the statement under way and every later one end.
    const LongComparison first = longComparisons().front();
    QueryResult stopped;
    std::thread runner([&] { stopped = db.query(first.sql, {text, first.pattern}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    db.interrupt();
    runner.join();
    EXPECT_FALSE(stopped.success);
    EXPECT_EQ(stopped.error, "Query interrupted: the data source is closing");
}

// PRAGMA case_sensitive_like puts SQLite's own like on the connection: the connector's goes back
// at once, as case-sensitive as the pragma made LIKE, and insensitive again once the session is
// reset; a pragma only prepared, in a text refused whole for holding two statements, leaves LIKE
// as it was.
// Each time, a long LIKE still ends at its time-out.
TEST(SqliteLikeTest, CaseSensitiveLikeKeepsTheConnectorsLike) {
    SQLiteConnector db;
    ASSERT_TRUE(db.connect(memorySource()));
    const std::string text = repeated(kLongTextBytes, 'a');
    const LongComparison long_like = longComparisons().front();
    struct Row {
        const char* what;
        const char* sql;  // run first; may fail
        bool reset;       // then the session is reset
        const char* folded;
    };
    const Row table[] = {
        {"at connect", "SELECT 1", false, "1"},
        {"case-sensitive", "PRAGMA case_sensitive_like = 1", false, "0"},
        {"after a reset", "SELECT 1", true, "1"},
        {"case-sensitive by word", "PRAGMA main.CASE_SENSITIVE_LIKE = yes", false, "0"},
        {"in a refused second statement", "SELECT 1; PRAGMA case_sensitive_like = off", false, "0"},
        {"insensitive again", "PRAGMA case_sensitive_like = off", false, "1"},
        {"in a refused first statement", "PRAGMA case_sensitive_like = 1; SELECT 1", false, "1"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        db.execute(row.sql, {});
        if (row.reset) {
            ASSERT_TRUE(db.resetSession());
        }
        const QueryResult folded = db.query("SELECT 'a' LIKE 'A' AS x, 'a' GLOB 'A' AS y", {});
        ASSERT_TRUE(folded.success) << folded.error;
        EXPECT_EQ(folded.rows.at(0).at("x"), row.folded);
        EXPECT_EQ(folded.rows.at(0).at("y"), "0");
        db.setStatementTimeout(200);
        const QueryResult stopped = db.query(long_like.sql, {text, long_like.pattern});
        db.setStatementTimeout(0);
        EXPECT_EQ(stopped.error, "Query timed out after 200 ms");
    }
    // A read-only borrower may not set it: LIKE stays as it was.
    ASSERT_TRUE(db.setReadOnly(true));
    EXPECT_FALSE(db.execute("PRAGMA case_sensitive_like = 1", {}).success);
    EXPECT_EQ(db.query("SELECT 'a' LIKE 'A' AS x", {}).rows.at(0).at("x"), "1");
}

}  // namespace
}  // namespace korvax::data
