// What the PostgreSQL connector and the daemon add to a query: pgbench's
// SELECT-only transaction (extended protocol) run by pgbench itself against a
// private server, then the same SELECT at the same concurrency through
// PostgreSQLConnector, on a read-write source and on a read-only one (whose
// statements each run inside BEGIN READ ONLY ... ROLLBACK), and through
// POST /api/v1/data/query of a running daemon with a read-write source on
// that server (one request per connection, as the server serves them).
// Prints the mean latency per query of each and what each adds to pgbench's.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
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

constexpr int kScale = 1;  // pgbench scale: 100000 accounts
constexpr int kAccounts = 100000 * kScale;
constexpr int kSeconds = 5;  // length of each run
constexpr int kConcurrency[] = {1, 4};
constexpr char kSelect[] = "SELECT abalance FROM pgbench_accounts WHERE aid = $1";

// Mean latency in ms that pgbench reports, or a negative number.
double pgbenchLatencyMs(PostgresServer& server, int clients) {
    std::string output;
    const std::string c = std::to_string(clients);
    if (!server.runClientTool({"pgbench", "-n", "-S", "-M", "extended", "-c", c, "-j", c, "-T",
                               std::to_string(kSeconds)},
                              &output)) {
        std::fprintf(stderr, "pgbench failed:\n%s\n", output.c_str());
        return -1;
    }
    std::smatch m;
    const std::regex latency("latency average = ([0-9.]+) ms");
    return std::regex_search(output, m, latency) ? std::stod(m[1]) : -1;
}

// Runs one SELECT for an account id; false when it failed.
using QueryFn = std::function<bool(int aid)>;

// Mean latency in ms of `clients` threads each running queries for kSeconds,
// or a negative number when a client could not start or a query failed.
// `make_client` gives each thread its own query function (null: failed).
double meanLatencyMs(int clients, const std::function<QueryFn()>& make_client) {
    std::atomic<long long> queries{0};
    std::atomic<long long> busy_ns{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            const QueryFn run = make_client();
            if (!run) {
                failed = true;
                return;
            }
            std::mt19937 gen(static_cast<unsigned>(t) + 1);
            std::uniform_int_distribution<int> aid(1, kAccounts);
            long long n = 0;
            const auto start = std::chrono::steady_clock::now();
            const auto end = start + std::chrono::seconds(kSeconds);
            auto now = start;
            while (now < end) {
                if (!run(aid(gen))) {
                    failed = true;
                    return;
                }
                ++n;
                now = std::chrono::steady_clock::now();
            }
            queries += n;
            busy_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    if (failed || queries == 0) {
        return -1;
    }
    return static_cast<double>(busy_ns) / static_cast<double>(queries) / 1e6;
}

DataSourceConfig serverSource(const PostgresServer& server, AccessMode mode) {
    DataSourceConfig config;
    config.host = server.host();
    config.port = server.port();
    config.database = server.database();
    config.username = server.user();
    config.password = server.password();
    config.access_mode = mode;
    return config;
}

// The SELECT through the connector, each client its own connector.
double connectorLatencyMs(const PostgresServer& server, int clients, AccessMode mode) {
    const DataSourceConfig config = serverSource(server, mode);
    return meanLatencyMs(clients, [&config]() -> QueryFn {
        auto connector = std::make_shared<PostgreSQLConnector>();
        if (!connector->connect(config)) {
            return nullptr;
        }
        return [connector](int aid) {
            return connector->query(kSelect, {std::to_string(aid)}).success;
        };
    });
}

// The SELECT through the daemon's query route, on the source "pg".
double httpLatencyMs(int port, int clients) {
    return meanLatencyMs(clients, [port]() -> QueryFn {
        return [port](int aid) {
            const nlohmann::json body = {
                {"source_id", "pg"}, {"sql", kSelect}, {"params", {std::to_string(aid)}}};
            return kq_test::httpRequest(port, "POST", "/api/v1/data/query", body.dump()).status ==
                   200;
        };
    });
}

// Starts a daemon with the read-write source "pg" on the server, its pool
// large enough for every client; null when it did not start.
std::unique_ptr<kq_test::DaemonProcess> startDaemon(const PostgresServer& server) {
    int most_clients = 1;
    for (const int clients : kConcurrency) {
        most_clients = std::max(most_clients, clients);
    }
    const nlohmann::json source =
        postgresqlSourceJson("pg", server, server.database(), most_clients);
    auto daemon = std::make_unique<kq_test::DaemonProcess>(
        std::vector<std::string>{"--no-storage", "--add-source", source.dump()});
    if (!daemon->start()) {
        std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon->output().c_str());
        return nullptr;
    }
    return daemon;
}

}  // namespace

int main() {
    auto server = startPrivatePostgresql();
    if (!server) {
        return 1;
    }
    std::string output;
    if (!server->runClientTool({"pgbench", "-i", "-q", "-s", std::to_string(kScale)}, &output)) {
        std::fprintf(stderr, "pgbench -i failed:\n%s\n", output.c_str());
        return 1;
    }
    auto daemon = startDaemon(*server);
    if (!daemon) {
        return 1;
    }
    std::printf("%-8s %12s %14s %14s %12s %14s %14s %12s\n", "clients", "pgbench ms",
                "connector rw", "connector ro", "http ms", "added rw ms", "added ro ms",
                "added http");
    for (const int clients : kConcurrency) {
        const double direct = pgbenchLatencyMs(*server, clients);
        const double rw = connectorLatencyMs(*server, clients, AccessMode::read_write);
        const double ro = connectorLatencyMs(*server, clients, AccessMode::read_only);
        const double http = httpLatencyMs(daemon->port(), clients);
        if (direct < 0 || rw < 0 || ro < 0 || http < 0) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
        }
        std::printf("%-8d %12.4f %14.4f %14.4f %12.4f %14.4f %14.4f %12.4f\n", clients, direct, rw,
                    ro, http, rw - direct, ro - direct, http - direct);
    }
    daemon->stop();
    return 0;
}
