// The functions replaced on a connection of users' SQL against SQLite's own on the same
// statements: what an ordinary call of printf, instr, replace and trim costs, and how long a call
// of one long %c run takes to end when its request's memory gives out after the run was let start
// (the check of its length passed, then its buffer could not grow). SQLite's own printf writes
// such a run one character at a time and goes on past a failed buffer; the replacement makes the
// run with a few copies and ends at the failed allocation. Milliseconds or microseconds per call.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/memory_account.h"
#include "datasources/sqlite_printf.h"
#include "datasources/sqlite_text_functions.h"

namespace {

using korvax::data::ArmedMemoryAccount;
using korvax::data::MemoryAccount;
using korvax::data::MemoryAccountLimit;
using korvax::data::MemoryAccountScope;

// What a request's account may hold once its first charge (the check of a run's length, given
// back at once) was let through: less than the run, so the run's own buffer is refused midway.
constexpr uint64_t kHeldAfterTheCheck = 8u << 20;

// Gives whatever is asked until a charge past kHeldAfterTheCheck (the run's check) was given, then
// no more than kHeldAfterTheCheck at once: the share of a request whose room was there when the
// run was checked and was taken by the time its buffer grew.
class RoomThenRefusal : public MemoryAccountLimit {
  public:
    bool take(uint64_t bytes) override {
        if (!checked_) {
            checked_ = bytes > kHeldAfterTheCheck;
            held_ += bytes;
            return true;
        }
        if (held_ + bytes > kHeldAfterTheCheck) {
            return false;
        }
        held_ += bytes;
        return true;
    }
    void give(uint64_t bytes) override { held_ -= bytes < held_ ? bytes : held_; }
    bool neverFits(uint64_t /*bytes*/) const override { return false; }

  private:
    bool checked_ = false;
    uint64_t held_ = 0;  // one thread charges it here
};

sqlite3* openConnection(bool replaced) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1000 * 1000 * 1000);
    if (replaced) {
        korvax::data::replaceSqlitePrintf(db);
        korvax::data::replaceSlowSqliteTextFunctions(db);
    }
    return db;
}

// One statement stepped once per iteration; state.range(0): 1 for the replacement.
void runStatement(benchmark::State& state, const std::string& sql) {
    sqlite3* db = openConnection(state.range(0) == 1);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sqlite3_step(statement));
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    sqlite3_close_v2(db);
}

void ordinaryPrintf(benchmark::State& state) {
    runStatement(state, "SELECT printf('%d|%s|%5.2f|%x', 12345, 'name', 3.14159, 255)");
}
BENCHMARK(ordinaryPrintf)->ArgName("replaced")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void shortRunPrintf(benchmark::State& state) {
    runStatement(state, "SELECT printf('%.*c|%d', 10, '-', 7)");
}
BENCHMARK(shortRunPrintf)->ArgName("replaced")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void longRunPrintf(benchmark::State& state) {
    runStatement(state, "SELECT printf('%.*c|%d', 1000, '-', 7)");
}
BENCHMARK(longRunPrintf)->ArgName("replaced")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void ordinaryInstr(benchmark::State& state) {
    runStatement(state,
                 "SELECT instr('/srv/data/tenants/acme/reports/2026/summary.csv', '/2026/')");
}
BENCHMARK(ordinaryInstr)->ArgName("replaced")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void ordinaryReplace(benchmark::State& state) {
    runStatement(state, "SELECT replace('2026-12-17 18:00:00 UTC, host a-b-c', '-', '/')");
}
BENCHMARK(ordinaryReplace)->ArgName("replaced")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void ordinaryTrim(benchmark::State& state) {
    runStatement(state, "SELECT trim('  \"quoted value\";  ', ' \";')");
}
BENCHMARK(ordinaryTrim)->ArgName("replaced")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A run of state.range(1) MiB of one character under a request's account whose room goes after
// the run's check: the time to the call's end (a failure for want of memory in both).
void runRefusedMidway(benchmark::State& state) {
    sqlite3* db = openConnection(state.range(0) == 1);
    const std::string sql =
        "SELECT printf('%.*c', " + std::to_string(state.range(1) << 20) + ", 'a')";
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    int rc = SQLITE_OK;
    for (auto _ : state) {
        auto account = std::make_shared<MemoryAccount>(std::make_unique<RoomThenRefusal>());
        const MemoryAccountScope scope(account);
        const ArmedMemoryAccount armed;
        rc = sqlite3_step(statement);
        sqlite3_reset(statement);
    }
    state.counters["nomem"] = rc == SQLITE_NOMEM ? 1 : 0;
    sqlite3_finalize(statement);
    sqlite3_close_v2(db);
}
BENCHMARK(runRefusedMidway)
    ->ArgNames({"replaced", "MiB"})
    ->ArgsProduct({{0, 1}, {64, 512, 900}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
