// What a request's clean session costs: queries per second through
// POST /api/v1/data/query of a running daemon, one client, for `SELECT 1` and
// for a query of 1,000 rows, on a SQLite file source and on a source of a
// private PostgreSQL server, each with one pooled connection (so every request
// borrows the connection the previous one gave back). Run it on two builds to
// compare them. On PostgreSQL also with the key of a tenant that may only read
// the source, whose every request asks the server what the login may do on the
// connection lent, and runs inside a read-only transaction. Then the same two
// queries on one connector of each engine, alone and each followed by the reset
// the pool runs when a connector comes back, which weighs the reset without the
// HTTP exchange around it; on PostgreSQL also followed by the reset and that
// question of a read grant's borrow.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "datasources/postgresql_connector.h"
#include "datasources/sqlite_connector.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "private_postgresql.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTableRows = 1000;  // rows of the table the larger query reads whole
constexpr int kSeconds = 5;       // length of each run
constexpr const char* kSelectOne = "SELECT 1";
constexpr const char* kSelectRows = "SELECT id, name, qty FROM items ORDER BY id";

// The rows of the benchmark table, as one SQL text both engines run.
std::string tableSql() {
    std::string sql =
        "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);"
        "INSERT INTO items (id, name, qty) VALUES ";
    for (int i = 1; i <= kTableRows; ++i) {
        sql += (i > 1 ? ", (" : "(") + std::to_string(i) + ", 'item" + std::to_string(i) + "', " +
               std::to_string(i % 17) + ")";
    }
    return sql + ";";
}

bool createSqliteTable(const std::string& path) {
    sqlite3* db = nullptr;
    const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, tableSql().c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// The tenant whose key may only read the PostgreSQL source, and that key.
constexpr const char* kReader = "reader";
constexpr const char* kReaderKey = "reader.bench-secret";

// Queries per second of `sql` on `source` for kSeconds, sent with `headers`; negative when one
// failed.
double queriesPerSecond(int port, const std::string& source, const std::string& sql,
                        const kq_test::HeaderList& headers = {}) {
    const std::string body = nlohmann::json{{"source_id", source}, {"sql", sql}}.dump();
    long long queries = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(kSeconds);
    auto now = start;
    while (now < end) {
        const kq_test::HttpResponse reply =
            kq_test::httpRequest(port, "POST", "/api/v1/data/query", body, headers);
        if (reply.status != 200) {
            std::fprintf(stderr, "%s on %s answered %d: %s\n", sql.c_str(), source.c_str(),
                         reply.status, reply.body.c_str());
            return -1;
        }
        ++queries;
        now = std::chrono::steady_clock::now();
    }
    return static_cast<double>(queries) / std::chrono::duration<double>(now - start).count();
}

// What follows each query of connectorQueriesPerSecond.
enum class AfterQuery { kNothing, kReset, kResetAndRightsCheck };

// Queries per second of `sql` on `connector` for kSeconds, each followed as `after` says;
// negative when one failed.
double connectorQueriesPerSecond(korvax::data::DataConnector& connector, const std::string& sql,
                                 AfterQuery after) {
    long long queries = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(kSeconds);
    auto now = start;
    while (now < end) {
        if (after == AfterQuery::kResetAndRightsCheck) {
            connector.refreshLoginRights();
        }
        if (!connector.query(sql, {}).success ||
            (after != AfterQuery::kNothing && !connector.resetSession())) {
            std::fprintf(stderr, "%s failed: %s\n", sql.c_str(), connector.getLastError().c_str());
            return -1;
        }
        ++queries;
        now = std::chrono::steady_clock::now();
    }
    return static_cast<double>(queries) / std::chrono::duration<double>(now - start).count();
}

// Prints the connector rates of both queries without and with the reset, and with the reset
// and a read grant's rights check when `rights_check`.
bool printConnectorRates(const char* name, korvax::data::DataConnector& connector,
                         bool rights_check) {
    const double one = connectorQueriesPerSecond(connector, kSelectOne, AfterQuery::kNothing);
    const double one_reset = connectorQueriesPerSecond(connector, kSelectOne, AfterQuery::kReset);
    const double rows = connectorQueriesPerSecond(connector, kSelectRows, AfterQuery::kNothing);
    const double rows_reset = connectorQueriesPerSecond(connector, kSelectRows, AfterQuery::kReset);
    const double one_checked =
        rights_check
            ? connectorQueriesPerSecond(connector, kSelectOne, AfterQuery::kResetAndRightsCheck)
            : 0;
    if (one < 0 || one_reset < 0 || rows < 0 || rows_reset < 0 || one_checked < 0) {
        return false;
    }
    std::printf("%-8s %16.0f %16.0f %16.0f %16.0f", name, one, one_reset, rows, rows_reset);
    if (rights_check) {
        std::printf(" %22.0f", one_checked);
    }
    std::printf("\n");
    return true;
}

}  // namespace

int main() {
    auto server = startPrivatePostgresql();
    if (!server) {
        return 1;
    }
    std::string error;
    if (!server->adminExec(tableSql() + "ALTER TABLE items OWNER TO " + server->user() + ";",
                           &error)) {
        std::fprintf(stderr, "cannot fill PostgreSQL: %s\n", error.c_str());
        return 1;
    }
    const fs::path dir = kq_test::makeTempDir("kq-bench-reset-");
    const std::string file = (dir / "bench.db").string();
    if (!createSqliteTable(file)) {
        std::fprintf(stderr, "cannot create %s\n", file.c_str());
        return 1;
    }
    const nlohmann::json one_connection = {{"min_connections", 1}, {"max_connections", 1}};
    const nlohmann::json sqlite_source = {{"id", "sq"},
                                          {"type", "sqlite"},
                                          {"access_mode", "rw"},
                                          {"path", file},
                                          {"pool_config", one_connection}};
    const nlohmann::json pg_source = postgresqlSourceJson("pg", *server, server->database(), 1);
    auto daemon = std::make_unique<kq_test::DaemonProcess>(std::vector<std::string>{
        "--add-source", sqlite_source.dump(), "--add-source", pg_source.dump()});
    if (!daemon->start()) {
        std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon->output().c_str());
        return 1;
    }
    const nlohmann::json reader = {
        {"id", kReader}, {"db_access", {"pg"}}, {"api_keys", {kReaderKey}}};
    const kq_test::HttpResponse added =
        kq_test::httpRequest(daemon->port(), "POST", "/api/v1/tenants", reader.dump());
    if (added.status != 201) {
        std::fprintf(stderr, "cannot add the reading tenant: %d %s\n", added.status,
                     added.body.c_str());
        return 1;
    }
    struct Run {
        const char* label;
        const char* source;
        kq_test::HeaderList headers;
    };
    const std::vector<Run> runs = {
        {"sq", "sq", {}}, {"pg", "pg", {}}, {"pg read", "pg", {{"X-API-Key", kReaderKey}}}};
    std::printf("%-8s %16s %16s\n", "source", "SELECT 1 /s", "1000 rows /s");
    int status = 0;
    for (const Run& run : runs) {
        const double one = queriesPerSecond(daemon->port(), run.source, kSelectOne, run.headers);
        const double rows = queriesPerSecond(daemon->port(), run.source, kSelectRows, run.headers);
        if (one < 0 || rows < 0) {
            status = 1;
            continue;
        }
        std::printf("%-8s %16.0f %16.0f\n", run.label, one, rows);
    }
    daemon->stop();
    daemon.reset();

    std::printf("\n%-8s %16s %16s %16s %16s %22s\n", "connector", "SELECT 1 /s", "+ reset /s",
                "1000 rows /s", "+ reset /s", "SELECT 1 + reset + check /s");
    korvax::data::DataSourceConfig config;
    config.access_mode = korvax::data::AccessMode::read_write;
    config.path = file;
    korvax::data::SQLiteConnector sqlite;
    if (!sqlite.connect(config) || !printConnectorRates("sq", sqlite, false)) {
        status = 1;
    }
    config.type = korvax::data::ConnectorType::postgresql;
    config.host = server->host();
    config.port = server->port();
    config.database = server->database();
    config.username = server->user();
    config.password = server->password();
    korvax::data::PostgreSQLConnector postgres;
    if (!postgres.connect(config) || !printConnectorRates("pg", postgres, true)) {
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
