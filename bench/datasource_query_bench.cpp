// What the daemon adds to a query: the same parameterised SELECT on the same
// SQLite table, once through POST /api/v1/data/query of a running daemon (one
// request per connection, as the server serves them) and once as a direct
// SQLite call that builds the same row maps. Prints the overhead per query.

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTableRows = 1000;  // rows of the benchmark table
constexpr const char* kQuery = "SELECT id, name, qty FROM items WHERE id = ?";
constexpr const char* kQueriedId = "500";
constexpr const char* kDirectName = "DirectSqliteQuery";
constexpr const char* kHttpName = "HttpDataQuery";
constexpr const char* kHealthName = "HttpHealth";

std::string g_db_path;
int g_port = 0;

bool createTable(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    std::string sql = "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER); BEGIN;";
    for (int i = 1; i <= kTableRows; ++i) {
        sql += "INSERT INTO items (name, qty) VALUES ('item" + std::to_string(i) + "', " +
               std::to_string(i % 17) + ");";
    }
    sql += "COMMIT;";
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

void DirectSqliteQuery(benchmark::State& state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(g_db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open the benchmark database");
        sqlite3_close(db);
        return;
    }
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, kQuery, -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, kQueriedId, -1, SQLITE_TRANSIENT);
        std::vector<std::map<std::string, std::string>> rows;
        const int columns = sqlite3_column_count(stmt);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::map<std::string, std::string> row;
            for (int c = 0; c < columns; ++c) {
                const auto* text = sqlite3_column_text(stmt, c);
                row[sqlite3_column_name(stmt, c)] =
                    text != nullptr ? reinterpret_cast<const char*>(text) : "";
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_close(db);
}

void HttpDataQuery(benchmark::State& state) {
    const std::string body =
        nlohmann::json{{"source_id", "bench"}, {"sql", kQuery}, {"params", {kQueriedId}}}.dump();
    for (auto _ : state) {
        const kq_test::HttpResponse response =
            kq_test::httpRequest(g_port, "POST", "/api/v1/data/query", body);
        if (response.status != 200) {
            state.SkipWithError(("query answered " + std::to_string(response.status)).c_str());
            break;
        }
        benchmark::DoNotOptimize(response);
    }
}

// The HTTP exchange alone (one connection, one small JSON answer), to tell the
// server's share of the overhead from the data route's.
void HttpHealth(benchmark::State& state) {
    for (auto _ : state) {
        const kq_test::HttpResponse response = kq_test::httpGet(g_port, "/health");
        if (response.status != 200) {
            state.SkipWithError(("health answered " + std::to_string(response.status)).c_str());
            break;
        }
        benchmark::DoNotOptimize(response);
    }
}

// Console output as usual, and the mean real time per iteration of each
// benchmark kept for the summary.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (!run.error_occurred && run.iterations > 0) {
                microseconds_[run.benchmark_name()] =
                    run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
            }
        }
    }
    double microseconds(const std::string& name) const {
        auto it = microseconds_.find(name);
        return it == microseconds_.end() ? -1.0 : it->second;
    }

  private:
    std::map<std::string, double> microseconds_;
};

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = kq_test::makeTempDir("kq-bench-query-");
    g_db_path = (dir / "bench.db").string();
    if (!createTable(g_db_path)) {
        std::fprintf(stderr, "cannot create %s\n", g_db_path.c_str());
        return 1;
    }
    const std::string source =
        nlohmann::json{{"id", "bench"}, {"type", "sqlite"}, {"path", g_db_path}}.dump();
    auto daemon = std::make_unique<kq_test::DaemonProcess>(
        std::vector<std::string>{"--no-storage", "--add-source", source});
    if (!daemon->start()) {
        std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon->output().c_str());
        return 1;
    }
    g_port = daemon->port();

    benchmark::RegisterBenchmark(kDirectName, DirectSqliteQuery)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(kHttpName, HttpDataQuery)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(kHealthName, HttpHealth)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    daemon->stop();
    daemon.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);

    const double direct = reporter.microseconds(kDirectName);
    const double http = reporter.microseconds(kHttpName);
    const double health = reporter.microseconds(kHealthName);
    if (direct < 0 || http < 0 || health < 0) {
        std::fprintf(stderr, "a benchmark did not run\n");
        return 1;
    }
    std::printf(
        "\nQuery of one row of %d: direct SQLite %.2f us, HTTP /api/v1/data/query %.2f us\n",
        kTableRows, direct, http);
    std::printf("Overhead per query through the daemon: %.2f us (%.1fx)\n", http - direct,
                http / direct);
    std::printf("For comparison, one bare HTTP exchange (GET /health): %.2f us\n", health);
    return 0;
}
