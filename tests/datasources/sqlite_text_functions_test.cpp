// instr, replace and trim with a set of characters on a connection of users' SQL: the same
// results as SQLite's own, in time linear in their arguments.

#include "datasources/sqlite_text_functions.h"

#include "datasources/sqlite_printf.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/memory_account.h"
#include "sqlite_outcome.h"

namespace korvax::data {
namespace {

// A memory account's limit that gives whatever is asked.
class NoLimit : public MemoryAccountLimit {
  public:
    bool take(uint64_t /*bytes*/) override { return true; }
    void give(uint64_t /*bytes*/) override {}
    bool neverFits(uint64_t /*bytes*/) const override { return false; }
};

// The longest value either connection makes here: small, so that results past it are tried.
constexpr int kLengthLimit = 1000;

Connection openMemory(int length_limit) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, length_limit);
    return Connection(db);
}

// The value of each expression on a connection with SQLite's functions and on one with the
// replacements.
TEST(SqliteTextFunctionsTest, GiveWhatSqlitesOwnGive) {
    const Connection built_in = openMemory(kLengthLimit);
    const Connection replaced = openMemory(kLengthLimit);
    ASSERT_TRUE(replaceSlowSqliteTextFunctions(replaced.get()));
    const std::string expressions[] = {
        // instr: texts, by characters.
        "instr('hello world', 'o')",
        "instr('hello world', 'world')",
        "instr('hello', 'xyz')",
        "instr('hello', '')",
        "instr('', '')",
        "instr('', 'a')",
        "instr('abc', 'abcd')",
        "instr('héllo wörld', 'wö')",
        "instr('日本語テキスト', 'テキ')",
        "instr('a😀b😀c', 'c')",
        "instr('ééé', x'a9')",
        "instr(x'a9a9c3a9', x'a9')",
        "instr(CAST(x'a9a9c3a9' AS TEXT), CAST(x'a9' AS TEXT))",
        "instr(CAST(x'a9c3a9' AS TEXT), CAST(x'a9' AS TEXT))",
        "instr(CAST(x'c3a9a9c3a941' AS TEXT), 'A')",
        "instr(CAST(x'610062' AS TEXT), CAST(x'0062' AS TEXT))",
        // instr: numbers, blobs, mixed, NULL.
        "instr(12345, 34)",
        "instr(1.5, '.')",
        "instr(x'0102030405', x'0304')",
        "instr(x'0102030405', x'06')",
        "instr(x'616263', 'c')",
        "instr('abc', x'63')",
        "instr(x'c3a9c3a9', 'é')",
        "instr(NULL, 'a')",
        "instr('a', NULL)",
        "instr(x'', x'')",
        // replace.
        "replace('hello world', 'o', '0')",
        "replace('aaaa', 'aa', 'b')",
        "replace('aaa', 'aa', 'bbb')",
        "replace('abcabcxab', 'ab', 'XYZW')",
        "replace('xaxxaaxa', 'a', 'yz')",
        "replace(printf('%.*c', 300, 'a') || 'b' || printf('%.*c', 300, 'a'), 'a', 'cc')",
        "replace('abc', '', 'x')",
        "replace('abc', 'b', '')",
        "replace('abc', x'0062', 'x')",
        "replace('héllo', 'é', 'e')",
        "replace(12321, 2, 'two')",
        "replace(x'616263', x'62', x'7a7a')",
        "replace(NULL, 'a', 'b')",
        "replace('a', NULL, 'b')",
        "replace('a', 'a', NULL)",
        "replace('abc', 'x', NULL)",
        "replace(CAST(x'610062' AS TEXT), 'a', 'z')",
        "replace(printf('%.*c', 400, 'a'), 'a', 'bbb')",
        "replace(printf('%.*c', 999, 'a'), 'x', 'y')",
        "replace(printf('%.*c', 1000, 'a'), 'x', 'y')",
        "replace(printf('%.*c', 400, 'a'), 'aa', 'bbbbb')",
        "replace(printf('%.*c', 499, 'a'), 'a', 'bb')",
        "replace(printf('%.*c', 500, 'a'), 'a', 'bb')",
        // trim with a set of characters.
        "trim('xxhixx', 'x')",
        "ltrim('xxhixx', 'x')",
        "rtrim('xxhixx', 'x')",
        "trim('abcHELLOcba', 'abc')",
        "trim('hello', '')",
        "trim('', 'x')",
        "trim('xxx', 'x')",
        "trim('ééaéé', 'é')",
        "trim('éeé', 'e')",
        "ltrim('😀😀x😀', '😀')",
        "rtrim('😀😀x😀', '😀')",
        "trim(CAST(x'c3a9a9c3' AS TEXT), CAST(x'a9' AS TEXT))",
        "rtrim(CAST(x'41c3a9a9' AS TEXT), CAST(x'a9c3a9a9' AS TEXT))",
        "rtrim(CAST(x'41c3a9a9' AS TEXT), CAST(x'c3a9a9a9' AS TEXT))",
        "rtrim(CAST(x'41c3a9a9a9' AS TEXT), CAST(x'a9c3a9' AS TEXT))",
        "rtrim(CAST(x'41c3a9a9a9' AS TEXT), CAST(x'c3a9a9a9a9a9' AS TEXT))",
        "ltrim(CAST(x'c3a9a9a941' AS TEXT), CAST(x'c3a9a9c3' AS TEXT))",
        "ltrim(CAST(x'c3a9a9a941' AS TEXT), CAST(x'c3c3a9a9a9' AS TEXT))",
        "ltrim(CAST(x'c3c3a941' AS TEXT), CAST(x'c3a9' AS TEXT))",
        "trim(CAST(x'a9a9a9' AS TEXT), CAST(x'a9' AS TEXT))",
        "trim(CAST(x'c3a9c3' AS TEXT), CAST(x'c3' AS TEXT))",
        "trim('abc', CAST(x'0061' AS TEXT))",
        "trim(CAST(x'0061' AS TEXT), 'b')",
        "trim(12321, 1)",
        "trim(x'787978', 'x')",
        "trim(NULL, 'x')",
        "trim('x', NULL)",
        "trim('  x  ')",
        "ltrim('  x  ')",
        "rtrim('  x  ', ' x')",
    };
    expectSameValues(replaced.get(), built_in.get(), expressions);
}

// Long arguments whose every position the built-in functions compare at length: each is answered
// (and as the built-in answers on shorter ones). SQLite's own take from minutes (instr, replace)
// to hours (trim) over these, in one call that nothing stops.
TEST(SqliteTextFunctionsTest, LongArgumentsTakeTimeLinearInTheirLength) {
    const Connection replaced = openMemory(64 * 1024 * 1024);
    ASSERT_TRUE(replaceSlowSqliteTextFunctions(replaced.get()));
    ASSERT_TRUE(replaceSqlitePrintf(replaced.get()));  // long runs made at once
    struct Row {
        const char* sql;
        const char* value;
    };
    const Row table[] = {
        {"SELECT instr(printf('%.*c', 10000000, 'a'), printf('%.*c', 5000000, 'a') || 'b')", "0"},
        {"SELECT instr(printf('%.*c', 10000000, 'a') || 'b', printf('%.*c', 5000000, 'a') || "
         "'b')",
         "5000001"},
        {"SELECT length(replace(printf('%.*c', 10000000, 'a'), printf('%.*c', 5000000, 'a') || "
         "'b', 'x'))",
         "10000000"},
        {"SELECT length(trim(printf('%.*c', 1000000, 'a'), printf('%.*c', 1000000, 'b') || "
         "'a'))",
         "0"},
        {"SELECT length(ltrim(printf('%.*c', 1000000, 'a') || 'z', printf('%.*c', 1000000, 'b') "
         "|| 'a'))",
         "1"},
        {"SELECT length(rtrim('z' || printf('%.*c', 1000000, 'a'), printf('%.*c', 1000000, 'b') "
         "|| 'a'))",
         "1"},
        // One character ending in a long run of continuation bytes, trimmed a byte at a time.
        {"SELECT length(rtrim(CAST(x'41c3' || zeroblob(0) AS TEXT) || CAST(replace(hex(zeroblob("
         "2000000)), '00', x'80') AS TEXT), CAST(x'80' AS TEXT) || CAST(x'c3' || replace(hex("
         "zeroblob(1000000)), '00', x'8080') AS TEXT)))",
         "2"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.sql);
        const Outcome outcome = runOne(replaced.get(), row.sql);
        EXPECT_EQ(outcome.rc, SQLITE_ROW) << outcome.bytes;
        EXPECT_EQ(outcome.bytes, row.value);
    }
}

// A trim of a request that is to stop (its client gone, its time up) fails within a few thousand
// characters, for want of memory as its next allocation would; the same trim of a request that
// goes on is made.
TEST(SqliteTextFunctionsTest, ALongTrimOfAStoppedRequestEndsAtOnce) {
    const Connection replaced = openMemory(64 * 1024 * 1024);
    ASSERT_TRUE(replaceSlowSqliteTextFunctions(replaced.get()));
    const std::string zeros(1024 * 1024, '0');
    std::string many_characters;  // every two-byte character, over and over
    for (int round = 0; round < 64; ++round) {
        for (unsigned lead = 0xc2; lead <= 0xdf; ++lead) {
            for (unsigned next = 0x80; next <= 0xbf; ++next) {
                many_characters += static_cast<char>(lead);
                many_characters += static_cast<char>(next);
            }
        }
    }
    struct Row {
        const char* what;
        const char* function;
        std::string text;
        std::string set;
        std::string kept;
    };
    const Row table[] = {
        {"a long set", "trim", "a", many_characters, "a"},
        {"a long start", "ltrim", zeros + "a", "0", "a"},
        {"a long end", "rtrim", "a" + zeros, "0", "a"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        const std::string sql = std::string("SELECT ") + row.function + "(?1, ?2)";
        for (const bool stopped : {true, false}) {
            sqlite3_stmt* statement = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(replaced.get(), sql.c_str(), -1, &statement, nullptr),
                      SQLITE_OK);
            sqlite3_bind_text(statement, 1, row.text.data(), static_cast<int>(row.text.size()),
                              SQLITE_STATIC);
            sqlite3_bind_text(statement, 2, row.set.data(), static_cast<int>(row.set.size()),
                              SQLITE_STATIC);
            auto account = std::make_shared<MemoryAccount>(std::make_unique<NoLimit>());
            if (stopped) {
                account->stopLibraries();
            }
            int rc = SQLITE_OK;
            std::string value;
            {
                const MemoryAccountScope scope(account);
                const ArmedMemoryAccount armed;
                rc = sqlite3_step(statement);
                if (rc == SQLITE_ROW) {
                    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
                }
            }
            sqlite3_finalize(statement);
            EXPECT_EQ(rc, stopped ? SQLITE_NOMEM : SQLITE_ROW);
            EXPECT_EQ(value, stopped ? "" : row.kept);
        }
    }
}

}  // namespace
}  // namespace korvax::data
