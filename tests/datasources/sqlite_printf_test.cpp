// printf and format on a connection of users' SQL: the same results as SQLite's own, and at once
// a failure for a request whose memory is gone or whose work is to stop.

#include "datasources/sqlite_printf.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "../storage/capped_memory_limit.h"
#include "common/memory_account.h"
#include "common/sqlite_memory.h"
#include "sqlite_outcome.h"

namespace korvax::data {
namespace {

// SQLite's memory charged to requests as the daemon charges it (in a build with a sanitizer, only
// through SQLite's allocator), given as this process starts, before SQLite starts.
const bool kSqliteMemoryCharged = chargeSqliteMemoryToRequests();

// The longest value either connection makes here: small, so that results past it are tried.
constexpr int kLengthLimit = 1000;

// The value of `expression` on a connection with SQLite's printf and on one with its
// replacement.
TEST(SqlitePrintfTest, GivesWhatSqlitesOwnGives) {
    const Connection built_in = openMemoryOfLengthLimit(kLengthLimit);
    const Connection replaced = openMemoryOfLengthLimit(kLengthLimit);
    ASSERT_TRUE(replaceSqlitePrintf(replaced.get()));
    std::string many_arguments = "printf('";
    std::string many_values;
    for (int n = 0; n < 100; ++n) {
        many_arguments += "%d.";
        many_values += ", " + std::to_string(n * 7);
    }
    many_arguments += "'" + many_values + ")";
    const std::string expressions[] = {
        // Integers.
        "printf('%d', 42)",
        "printf('%5d|%-5d|%05d|', 42, 42, 42)",
        "printf('%+d % d %,d', 5, 5, 1234567)",
        "printf('%lld %i %u %lu', -9223372036854775808, 3, -1, 7)",
        "printf('%x %X %o %#x %#o %p', 255, 255, 8, 255, 8, 255)",
        "printf('%r %r %r %r %r', 1, 2, 3, 11, 22)",
        "printf('%.20d', 7)",
        "printf('%d', '12abc')",
        "printf('%d', 2.9)",
        "printf('%d', x'3132')",
        // Texts.
        "printf('%s', 'text')",
        "printf('%.3s|%10s|%-10s|', 'abcdef', 'r', 'l')",
        "printf('%s', x'41004200')",
        "printf('%s|%z|%s', NULL, 'dyn', 12.5)",
        "printf('%q', 'it''s')",
        "printf('%Q|%Q', 'it''s', NULL)",
        "printf('%w', 'a\"b')",
        "printf('%.2q|%.3Q', 'a''b''c', 'x''y')",
        "printf('%s %s %.2s', 'héllo', 'ünï', 'héllo')",
        "printf('%!.3s|%!5s|', 'héllo', 'ü')",
        // Reals.
        "printf('%f %e %g %E %G', 3.14159, 31415.9, 0.0000314, 1e300, 2.5)",
        "printf('%.10f %!.20g %#g %!f', 1.0/3, 0.1, 1.0, 2.0)",
        "printf('%f|%e', 'abc', NULL)",
        "printf('%10.2f|%-10.2e|%010.3f', 3.14159, -2.5, -1.5)",
        "printf('%f %f', 1e400, -1e400)",
        "printf('%.0f %.0e', 0.5, 15.0)",
        // Characters.
        "printf('%c', 'xyz')",
        "printf('%.5c', 'é')",
        "printf('%10c|%-4c|%3.5c|%-8.3c|', 'a', 'b', 'c', 'd')",
        "printf('%.*c|%c|', 3, NULL, NULL)",
        "printf('%.*c', 999, 'a')",
        "printf('%.*c', -4, 'z')",
        "printf('%*c|', -5, 'y')",
        "printf('%.0c|%.1c|', 'm', 'n')",
        // Long repeats, with what surrounds them.
        "printf('%.16c|%.17c|%.18c|', 'a', 'b', 'c')",
        "printf('<%30.20c|%-30.20c|%20.30c|%-20.30c|%.20c>', 'a', 'b', 'c', 'd', 'e')",
        "printf('%*.*c|%*.*c|', -40, 20, 'l', 40, 20, 'r')",
        "printf('%.20c|%.20c|%.20c|%.20c|', 'é', '€', '😀', x'f09f98')",
        "printf('%30.20c|%-30.20c|', 'é', '😀')",
        "printf('%.20c|%.20c|%.*c|%.20c|', NULL, '', 18, 0, 7)",
        "printf('%s %.*c %d %.40c %5.2f %s', 'x', 33, 'y', 7, 'z', 2.5, 'end')",
        "printf('%.20c%%%.20c%n%.20c', 'a', 'b', 'c')",
        "printf('%.20c%T%.20c', 'a', 'b')",
        "printf('%.20c%k%.20c', 'a', 'b')",
        "printf('%.20c%.30c', 'a')",
        "printf('%.*c')",
        "printf('%ld%.20lc%lld', 1, 'x', 2)",
        "printf('%.*c%s', 100, 'ab', '0123456789abcdef')",
        "format('%.*c|%.*c', 50, 'é', 60, 'x')",
        // Widths and precisions from arguments, missing arguments.
        "printf('%*d|%-*d|%.*f', 6, 1, 6, 2, 2, 3.14159)",
        "printf('%*d|%*.*f|', -6, 1, 8, 3, 2.0)",
        "printf('%d %s %f %c %q %Q|')",
        "printf('%*.*c|', 3)",
        many_arguments,
        // Percent signs, unknown and unfinished conversions.
        "printf('%%|100%')",
        "printf('%')",
        "printf('abc%5')",
        "printf('%k %d', 1)",
        "printf('%n%d', 1)",
        "printf('%T %d', 1)",
        "printf('%5.2ld|%-+5lld', 3, 4)",
        // The format itself.
        "printf()",
        "printf(NULL)",
        "printf(NULL, 1)",
        "printf(42)",
        "printf(x'256400', 5)",
        "printf('')",
        "format('%s-%d', 'x', 7)",
        "format('%.*c', 2, 'é')",
        // Past the length limit: NULL.
        "printf('%.*c', 2000, 'a')",
        "printf('%2000d', 1)",
        "printf('%.2000f', 1.5)",
        "printf('%s%s', printf('%.*c', 600, 'a'), printf('%.*c', 600, 'b'))",
        "printf('%.*c%.*c', 600, 'a', 600, 'b')",
        "printf('%.*c', 50000000, 'a')",
        "printf('%.*c', 9223372036854775807, 'a')",
        "printf('%2147483648c', 'a')",
        "printf('%.*c%.*c', 500, 'a', 499, 'b')",
        "printf('%.*c%.*c', 499, 'a', 500, 'b')",
        "printf('%.*c', 300, 'é')",
        "printf('%.*c', 333, '😀')",
        "printf('%.*c', 250, '😀')",
        "printf('%s%.*c', printf('%.*c', 900, 'x'), 99, 'y')",
    };
    expectSameValues(replaced.get(), built_in.get(), expressions);
    // In a table and in an index on an expression, row by row.
    makeTables({built_in.get(), replaced.get()},
               "CREATE TABLE t (x INTEGER, y TEXT); "
               "CREATE INDEX t_label ON t (printf('%05d-%s', x, y)); "
               "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
               "LIMIT 200) INSERT INTO t SELECT n, printf('%.*c', n % 7, 'k') FROM c");
    const std::string over_rows =
        "SELECT group_concat(printf('%05d-%s', x, y), ',') FROM t WHERE printf('%05d-%s', x, y) "
        "> '00100'";
    EXPECT_EQ(runOne(replaced.get(), over_rows), runOne(built_in.get(), over_rows));
}

// A printf whose characters cannot fit the request's share, or any printf of a request whose
// work is to stop, fails for want of memory before SQLite writes anything, the refusal noted as
// the account notes it; the same printf within the share is made.
TEST(SqlitePrintfTest, FailsAtOnceWhereTheRequestCannotGoOn) {
    if (!kSqliteMemoryCharged && !libraryMemoryCharged()) {
        GTEST_SKIP() << "SQLite was started before its memory could be charged";
    }
    constexpr uint64_t kShare = 16 * 1024 * 1024;
    const Connection db = openMemoryOfLengthLimit(kLengthLimit);
    sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, 1000 * 1000 * 1000);
    ASSERT_TRUE(replaceSqlitePrintf(db.get()));
    struct Row {
        const char* what;
        const char* sql;
        bool stopped;
        int rc;
        MemoryRefusal refusal;
    };
    const Row table[] = {
        {"past the share", "SELECT length(printf('%.*c', 60000000, 'a'))", false, SQLITE_NOMEM,
         MemoryRefusal::kNeverFits},
        {"two conversions past the share",
         "SELECT length(printf('%.*c%9000000c', 9000000, 'a', 'b'))", false, SQLITE_NOMEM,
         MemoryRefusal::kNeverFits},
        {"a stopped request", "SELECT printf('%d', 1)", true, SQLITE_NOMEM, MemoryRefusal::kNone},
        {"within the share", "SELECT length(printf('%.*c', 1000000, 'a'))", false, SQLITE_ROW,
         MemoryRefusal::kNone},
        // Made once, in place: a buffer grown by doubling (and a copy of it) would hold half as
        // much again on the way. (random() keeps SQLite from keeping a copy of a constant.)
        {"a run near the share",
         "SELECT length(printf('%.*c|%s', 15000000 + (random() & 0), 'a', 'b'))", false, SQLITE_ROW,
         MemoryRefusal::kNone},
        // What the format's other conversions write is not counted before; the run is refused as
        // it is made.
        {"a run whose room went after the check",
         "SELECT length(printf('%.*c%s', 12000000, 'a', printf('%.*c', 3000000 + (random() & 0), "
         "'b')))",
         false, SQLITE_NOMEM, MemoryRefusal::kNeverFits},
        {"a long character near the share",
         "SELECT length(printf('%.*c', 3700000 + (random() & 0), '😀'))", false, SQLITE_ROW,
         MemoryRefusal::kNone},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        auto account = std::make_shared<MemoryAccount>(std::make_unique<CappedLimit>(kShare));
        if (row.stopped) {
            account->stopLibraries();
        }
        int rc = SQLITE_OK;
        {
            const MemoryAccountScope scope(account);
            sqlite3_stmt* statement = nullptr;
            rc = sqlite3_prepare_v2(db.get(), row.sql, -1, &statement, nullptr);
            if (rc == SQLITE_OK) {
                const ArmedMemoryAccount armed;
                rc = sqlite3_step(statement);
            }
            sqlite3_finalize(statement);
        }
        EXPECT_EQ(rc, row.rc) << sqlite3_errmsg(db.get());
        EXPECT_EQ(account->refusal(), row.refusal);
    }
}

// A refusal at any allocation of a printf, its own or SQLite's formatter's, ends the call for want
// of memory: never a text cut short, which an index or a generated column would keep.
TEST(SqlitePrintfTest, ARefusalAtAnyAllocationFailsTheCall) {
    if (!kSqliteMemoryCharged && !libraryMemoryCharged()) {
        GTEST_SKIP() << "SQLite was started before its memory could be charged";
    }
    constexpr uint64_t kShare = 256 * 1024 * 1024;
    constexpr int kUsersLengthLimit = 64 * 1024 * 1024;
    const Connection db = openMemoryOfLengthLimit(kUsersLengthLimit);
    ASSERT_TRUE(replaceSqlitePrintf(db.get()));
    // Conversions of every kind, of fields and values on both sides of what the call writes
    // without SQLite's own text; random() keeps SQLite from making the value at preparing.
    const std::string long_text = "'" + std::string(300, 'q') + "''" + std::string(40, 'r') + "'";
    const std::string expressions[] = {
        "printf('%d|%.20d|%.100d|%040d|%,d', random() & 0, 7, 8, 9, 1234567)",
        "printf('%f|%.40f|%300.2f|%f|%g|%e', random() & 0, 1.5, 2.5, 1e300, 1e-300, 3.5)",
        "printf('%q|%Q|%w|%.5q|%s|%!.50s', " + long_text + ", " + long_text + ", 'a\"b', " +
            long_text + ", " + long_text + ", 'héllo' || random())",
        "printf('%s%.*c%d|%.300c', printf('%.*c', 5000 + (random() & 0), 'x'), 400, 'y', 3, 'z')",
        "printf('%5000d%.3c%.3000s', random() & 0, 'a', " + long_text + ")",
    };
    for (const std::string& expression : expressions) {
        SCOPED_TRACE(expression);
        const std::string sql = "SELECT " + expression;
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
        // Its value, and its allocations counted as made for a request.
        const auto step = [&](uint64_t nth) {
            Outcome outcome;
            {
                auto account =
                    std::make_shared<MemoryAccount>(std::make_unique<CappedLimit>(kShare));
                const MemoryAccountScope scope(account);
                const ArmedMemoryAccount armed;
                injectMemoryRefusal(nth);
                outcome.rc = sqlite3_step(statement);
            }
            readValue(statement, outcome);
            sqlite3_reset(statement);
            return outcome;
        };
        const Outcome whole = step(0);
        const uint64_t allocations = injectedMemoryRefusalCount();
        stopMemoryRefusalInjection();
        ASSERT_EQ(whole.rc, SQLITE_ROW);
        ASSERT_GT(allocations, 0u);
        for (uint64_t nth = 1; nth <= allocations; ++nth) {
            SCOPED_TRACE("allocation " + std::to_string(nth));
            const Outcome refused = step(nth);
            stopMemoryRefusalInjection();
            if (refused.rc == SQLITE_ROW) {
                EXPECT_EQ(refused, whole);
            } else {
                EXPECT_EQ(refused.rc, SQLITE_NOMEM);
            }
        }
        sqlite3_finalize(statement);
    }
}

}  // namespace
}  // namespace korvax::data
