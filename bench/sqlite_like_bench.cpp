// LIKE and GLOB on a connection of users' SQL against SQLite's own on the same statements: what
// an ordinary call costs (microseconds per statement of one call), and what a query for a prefix
// on an indexed column of 100,000 rows costs (milliseconds per query), where SQLite's own narrows
// the rows by the index and the replacement, which SQLite does not know as its LIKE, checks each
// row. Each query's plan is shown as its label.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <string>

#include "datasources/sqlite_like.h"

namespace {

// Rows of the indexed table.
constexpr int kTableRows = 100000;

sqlite3* openConnection(bool replaced, korvax::data::SqliteLikeFunctions& functions) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    if (replaced) {
        functions.replaceOn(db);
    }
    return db;
}

// One statement stepped to its end per iteration; state.range(0): 1 for the replacement.
void runStatement(benchmark::State& state, sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    for (auto _ : state) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int(statement, 0));
        }
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
}

// One call of `expression` per statement.
void runCall(benchmark::State& state, const std::string& expression) {
    korvax::data::SqliteLikeFunctions functions;
    sqlite3* db = openConnection(state.range(0) == 1, functions);
    runStatement(state, db, "SELECT " + expression);
    sqlite3_close_v2(db);
}

constexpr char kText[] = "'abcdefghij klmnopqrst uvwxyz ABCDEFGHIJ KLMNOPQRST UVWXYZ 0123456789'";

void likePrefix(benchmark::State& state) {
    runCall(state, std::string(kText) + " LIKE 'abc%'");
}
BENCHMARK(likePrefix)->ArgName("replaced")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void likeInfix(benchmark::State& state) {
    runCall(state, std::string(kText) + " LIKE '%x%'");
}
BENCHMARK(likeInfix)->ArgName("replaced")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void likeMissing(benchmark::State& state) {
    runCall(state, std::string(kText) + " LIKE '%q_z%'");
}
BENCHMARK(likeMissing)->ArgName("replaced")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void globPrefix(benchmark::State& state) {
    runCall(state, std::string(kText) + " GLOB 'abc*'");
}
BENCHMARK(globPrefix)->ArgName("replaced")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void globSet(benchmark::State& state) {
    runCall(state, std::string(kText) + " GLOB '*[0-9][0-9]*'");
}
BENCHMARK(globSet)->ArgName("replaced")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// `where` over a table of kTableRows names, each indexed as binary and as NOCASE text; the plan
// SQLite chose is the label.
void runIndexedQuery(benchmark::State& state, const std::string& where) {
    korvax::data::SqliteLikeFunctions functions;
    sqlite3* db = openConnection(state.range(0) == 1, functions);
    sqlite3_exec(db,
                 ("CREATE TABLE t (name TEXT, folded TEXT COLLATE NOCASE); "
                  "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT " +
                  std::to_string(kTableRows) +
                  ") INSERT INTO t SELECT printf('%x-name', n * 7919 % 1000003), "
                  "printf('%x-name', n * 7919 % 1000003) FROM c; "
                  "CREATE INDEX t_name ON t (name); CREATE INDEX t_folded ON t (folded);")
                     .c_str(),
                 nullptr, nullptr, nullptr);
    const std::string sql = "SELECT count(*) FROM t WHERE " + where;
    std::string plan;
    sqlite3_stmt* explain = nullptr;
    sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &explain, nullptr);
    while (sqlite3_step(explain) == SQLITE_ROW) {
        plan += reinterpret_cast<const char*>(sqlite3_column_text(explain, 3));
    }
    sqlite3_finalize(explain);
    state.SetLabel(plan);
    runStatement(state, db, sql);
    sqlite3_close_v2(db);
}

void indexedGlobPrefix(benchmark::State& state) {
    runIndexedQuery(state, "name GLOB 'abc*'");
}
BENCHMARK(indexedGlobPrefix)->ArgName("replaced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void indexedNocaseLikePrefix(benchmark::State& state) {
    runIndexedQuery(state, "folded LIKE 'abc%'");
}
BENCHMARK(indexedNocaseLikePrefix)
    ->ArgName("replaced")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void indexedBinaryLikePrefix(benchmark::State& state) {
    runIndexedQuery(state, "name LIKE 'abc%'");
}
BENCHMARK(indexedBinaryLikePrefix)
    ->ArgName("replaced")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void indexedRange(benchmark::State& state) {
    runIndexedQuery(state, "name >= 'abc' AND name < 'abd'");
}
BENCHMARK(indexedRange)->ArgName("replaced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
