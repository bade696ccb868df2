// What the check of the login's rights costs a request under a read grant on PostgreSQL: the
// connector's refreshLoginRights alone on one session, and a query through /api/v1/data/query
// with a read key against the same query without a key (which runs no check), each on a plain
// database and on one where postgres_fdw is installed (where the check asks a second question).
// Prints the mean time of each and the difference per read-key request.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "datasources/postgresql_connector.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "postgres_server.h"
#include "private_postgresql.h"

namespace {

using korvax::data::AccessMode;
using korvax::data::DataSourceConfig;
using korvax::data::PostgreSQLConnector;
using korvax::test::PostgresServer;

constexpr int kChecks = 2000;    // refreshLoginRights calls per database
constexpr int kRequests = 1000;  // queries per database and caller
constexpr char kFdwDatabase[] = "kq_rights_fdw";
constexpr char kTenantKey[] = "bench.secret";

// Mean time in microseconds of `runs` calls of `run`, or a negative number when one failed.
double meanMicros(int runs, const std::function<bool()>& run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        if (!run()) {
            return -1;
        }
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::micro>(spent).count() / runs;
}

DataSourceConfig sourceOn(const PostgresServer& server, const std::string& database) {
    DataSourceConfig config;
    config.host = server.host();
    config.port = server.port();
    config.database = database;
    config.username = server.user();
    config.password = server.password();
    config.access_mode = AccessMode::read_write;
    return config;
}

}  // namespace

int main() {
    auto server = startPrivatePostgresql();
    if (!server) {
        return 1;
    }
    std::string error;
    const std::string fdw = kFdwDatabase;
    if (!server->adminExec("CREATE DATABASE " + fdw + " OWNER " + server->user(), &error,
                           "postgres") ||
        !server->adminExec("CREATE EXTENSION postgres_fdw", &error, fdw)) {
        std::fprintf(stderr, "setup failed: %s\n", error.c_str());
        return 1;
    }
    const std::vector<std::pair<std::string, std::string>> databases = {
        {"plain", server->database()}, {"fdw", fdw}};

    kq_test::DaemonProcess daemon;
    if (!daemon.start()) {
        std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.output().c_str());
        return 1;
    }
    const int port = daemon.port();
    nlohmann::json access = nlohmann::json::array();
    for (const auto& [id, database] : databases) {
        const auto added =
            kq_test::httpRequest(port, "POST", "/api/v1/data/sources",
                                 postgresqlSourceJson(id, *server, database, 1).dump());
        if (added.status != 201) {
            std::fprintf(stderr, "source %s not added: %s\n", id.c_str(), added.body.c_str());
            return 1;
        }
        access.push_back(id);
    }
    const nlohmann::json tenant = {
        {"id", "bench"}, {"db_access", access}, {"api_keys", {kTenantKey}}};
    if (kq_test::httpRequest(port, "POST", "/api/v1/tenants", tenant.dump()).status != 201) {
        std::fprintf(stderr, "tenant not added\n");
        return 1;
    }

    std::printf("%-6s %12s %12s %12s %12s %12s\n", "db", "check us", "bounded us", "keyless us",
                "read key us", "added us");
    for (const auto& [id, database] : databases) {
        PostgreSQLConnector connector;
        if (!connector.connect(sourceOn(*server, database))) {
            std::fprintf(stderr, "connect failed: %s\n", connector.getLastError().c_str());
            return 1;
        }
        const double check = meanMicros(kChecks, [&connector] {
            connector.refreshLoginRights();
            return true;
        });
        // As a borrower's connector asks: bounded by its ready-by time.
        connector.setReadyBy(std::chrono::steady_clock::now() + std::chrono::hours(1));
        const double bounded = meanMicros(kChecks, [&connector] {
            connector.refreshLoginRights();
            return !connector.readyTimedOut();
        });
        const std::string body =
            nlohmann::json{{"source_id", id}, {"sql", "SELECT 1 AS one"}}.dump();
        const auto ask = [&](bool with_key) {
            kq_test::HeaderList headers;
            if (with_key) {
                headers.push_back({"X-API-Key", kTenantKey});
            }
            return kq_test::httpRequest(port, "POST", "/api/v1/data/query", body, headers).status;
        };
        const double keyless = meanMicros(kRequests, [&] { return ask(false) == 200; });
        // A read key the check refuses is answered 403 after the same check.
        const int key_status = ask(true);
        const double keyed = meanMicros(kRequests, [&] { return ask(true) == key_status; });
        std::printf("%-6s %12.1f %12.1f %12.1f %12.1f %12.1f   (read key answered %d)\n",
                    id.c_str(), check, bounded, keyless, keyed, keyed - keyless, key_status);
    }
    daemon.stop();
    return 0;
}
