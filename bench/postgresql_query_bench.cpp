// What the PostgreSQL connector adds to a query: pgbench's SELECT-only
// transaction (extended protocol) run by pgbench itself against a private
// server, then the same SELECT through PostgreSQLConnector at the same
// concurrency, on a read-write source and on a read-only one (whose
// statements each run inside BEGIN READ ONLY ... ROLLBACK). Prints the mean
// latency per query of each and what the connector adds.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "datasources/postgresql_connector.h"
#include "postgres_server.h"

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

// Mean latency in ms of the SELECT through the connector, each client its
// own connector, or a negative number.
double connectorLatencyMs(PostgresServer& server, int clients, AccessMode mode) {
    DataSourceConfig config;
    config.host = server.host();
    config.port = server.port();
    config.database = server.database();
    config.username = server.user();
    config.password = server.password();
    config.access_mode = mode;

    std::atomic<long long> queries{0};
    std::atomic<long long> busy_ns{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            PostgreSQLConnector connector;
            if (!connector.connect(config)) {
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
                if (!connector.query(kSelect, {std::to_string(aid(gen))}).success) {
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

}  // namespace

int main() {
    std::string error;
    auto server = PostgresServer::create(&error);
    if (!server) {
        std::fprintf(stderr, "cannot start PostgreSQL: %s\n", error.c_str());
        return 1;
    }
    std::string output;
    if (!server->runClientTool({"pgbench", "-i", "-q", "-s", std::to_string(kScale)}, &output)) {
        std::fprintf(stderr, "pgbench -i failed:\n%s\n", output.c_str());
        return 1;
    }
    std::printf("%-8s %14s %16s %16s %14s %14s\n", "clients", "pgbench ms", "connector rw ms",
                "connector ro ms", "added rw ms", "added ro ms");
    for (const int clients : kConcurrency) {
        const double direct = pgbenchLatencyMs(*server, clients);
        const double rw = connectorLatencyMs(*server, clients, AccessMode::read_write);
        const double ro = connectorLatencyMs(*server, clients, AccessMode::read_only);
        if (direct < 0 || rw < 0 || ro < 0) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
        }
        std::printf("%-8d %14.4f %16.4f %16.4f %14.4f %14.4f\n", clients, direct, rw, ro,
                    rw - direct, ro - direct);
    }
    return 0;
}
