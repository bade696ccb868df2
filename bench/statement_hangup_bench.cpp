// What clients that hang up during long SQL statements cost another client's cheap requests.
// Starts a private PostgreSQL server and the daemon with source "pg" on it (a pool of 40) and
// source "lite", an SQLite file. A second client, from 127.0.0.2,
// loops GET of a 5-byte stored file and GET /health, first with nothing else running, then
// while 10 and 50 clients from 127.0.0.1 each loop: POST /api/v1/data/query of a statement that
// runs 5 s, hang up 0.8 to 1.2 s in, again; on "pg" (select pg_sleep(5)), and on "lite" (a
// recursive count of about as long) as the peer the PostgreSQL phases are read against. Prints
// the second client's answers, p50, p99 and worst latency for each phase and request, and each
// loaded p99 over the idle one. A benchmark, not a test: CI does not run it; on a shared
// machine read the ratios.
//
//   cmake -S . -B build -DKQ_BUILD_BENCH=ON
//   cmake --build build --target statement_hangup_bench
//   build/bench/statement_hangup_bench [--seconds N] [BINARY ...]   (default: the build's daemon)
//
// Several binaries (two builds to compare, each with korvax-quord-supervisor beside it) are
// measured in turn against the same server.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "private_postgresql.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kOtherClient[] = "127.0.0.2";
constexpr char kLoadClient[] = "127.0.0.1";
constexpr int kDefaultPhaseSeconds = 13;
// Connections of source "pg": most of what the private server allows (50, some kept for its
// superuser); the statements of the largest phase beyond wait for one.
constexpr int kPoolConnections = 40;
constexpr int kStatementTimeoutMs = 10000;
// When each hanging-up client closes its connection after sending: uniformly in this range.
constexpr int kHangUpFromMs = 800;
constexpr int kHangUpToMs = 1200;
// The other client's pause between two requests.
constexpr auto kOtherPause = std::chrono::milliseconds(10);
// A request of the other client that is not answered within this counts as failed.
constexpr int kOtherWaitSeconds = 30;
constexpr char kPostgresSleep[] = "select pg_sleep(5)";
// About 5 s of SQLite's work on a common machine, in steps the daemon's stop reaches.
constexpr char kSqliteSleep[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 30000000) "
    "SELECT count(*) FROM c";

double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0;
    }
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(sorted.size() * fraction))];
}

// One client that loops: sends the query of `sql` on `source`, hangs up kHangUpFromMs to
// kHangUpToMs later, until `stop`.
void hangUpLoop(int port, const std::string& source, const std::string& sql,
                const std::atomic<bool>& stop, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> after(kHangUpFromMs, kHangUpToMs);
    const std::string body =
        json{{"source_id", source}, {"sql", sql}, {"timeout_ms", kStatementTimeoutMs}}.dump();
    const std::string request =
        "POST /api/v1/data/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    while (!stop) {
        const int fd = kq_test::connectLoopbackFrom(port, kLoadClient);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(after(random)));
        close(fd);
    }
}

struct Figures {
    std::vector<double> ms;  // sorted latencies
    int failures = 0;
};

void print(const std::string& phase, const char* request, const Figures& f, double idle_p99) {
    const double p99 = percentile(f.ms, 0.99);
    std::printf("%-22s %-8s %7zu %8d %9.1f %9.1f %9.1f %8.1f\n", phase.c_str(), request,
                f.ms.size(), f.failures, percentile(f.ms, 0.5), p99, f.ms.empty() ? 0 : f.ms.back(),
                idle_p99 > 0 ? p99 / idle_p99 : 1.0);
    std::fflush(stdout);
}

// The other client's requests for `seconds` while `loopers` clients hang up on `source`.
std::pair<Figures, Figures> phase(int port, int seconds, int loopers, const std::string& source,
                                  const std::string& sql) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < loopers; ++i) {
        load.emplace_back(hangUpLoop, port, source, sql, std::cref(stop), 7919u * (i + 1));
    }
    if (loopers > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the hang-ups are under way
    }
    Figures get;
    Figures health;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        for (auto [figures, path, expected] :
             {std::tuple{&get, "/api/v1/storage/default/small.txt", "hello"},
              std::tuple{&health, "/health", ""}}) {
            const auto began = Clock::now();
            const kq_test::HttpResponse reply = kq_test::httpRequestFrom(
                kOtherClient, port, "GET", path, "", {}, kOtherWaitSeconds);
            figures->ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - began).count());
            if (reply.status != 200 || (*expected != '\0' && reply.body != expected)) {
                ++figures->failures;
            }
            std::this_thread::sleep_for(kOtherPause);
        }
    }
    stop = true;
    for (std::thread& t : load) {
        t.join();
    }
    std::sort(get.ms.begin(), get.ms.end());
    std::sort(health.ms.begin(), health.ms.end());
    return {get, health};
}

void measure(const std::string& binary, const korvax::test::PostgresServer& server, int seconds) {
    kq_test::DaemonProcess daemon;
    daemon.setBinary(binary);
    if (!daemon.start()) {
        std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.output().c_str());
        return;
    }
    const int port = daemon.port();
    const json lite = {{"id", "lite"},
                       {"type", "sqlite"},
                       {"path", daemon.rootDir() + "/lite.db"},
                       {"access_mode", "rw"},
                       {"pool_config", {{"max_connections", kPoolConnections}}}};
    const int pg_added =
        kq_test::httpRequest(
            port, "POST", "/api/v1/data/sources",
            postgresqlSourceJson("pg", server, server.database(), kPoolConnections).dump())
            .status;
    const int lite_added =
        kq_test::httpRequest(port, "POST", "/api/v1/data/sources", lite.dump()).status;
    const int stored = kq_test::httpRequestFrom(kOtherClient, port, "PUT",
                                                "/api/v1/storage/default/small.txt", "hello")
                           .status;
    if (pg_added != 201 || lite_added != 201 || (stored != 200 && stored != 201)) {
        std::fprintf(stderr, "setup failed: pg %d, lite %d, file %d\n", pg_added, lite_added,
                     stored);
        return;
    }
    std::printf("%s\n%-22s %-8s %7s %8s %9s %9s %9s %8s\n", binary.c_str(), "phase", "request",
                "answers", "failures", "p50 ms", "p99 ms", "worst ms", "p99/idle");
    const auto [idle_get, idle_health] = phase(port, seconds, 0, "", "");
    const double get_p99 = percentile(idle_get.ms, 0.99);
    const double health_p99 = percentile(idle_health.ms, 0.99);
    print("idle", "GET", idle_get, get_p99);
    print("idle", "/health", idle_health, health_p99);
    struct Load {
        const char* name;
        int clients;
        const char* source;
        const char* sql;
    };
    for (const Load& load : {Load{"10 hang-ups, pg", 10, "pg", kPostgresSleep},
                             Load{"50 hang-ups, pg", 50, "pg", kPostgresSleep},
                             Load{"10 hang-ups, sqlite", 10, "lite", kSqliteSleep},
                             Load{"50 hang-ups, sqlite", 50, "lite", kSqliteSleep}}) {
        const auto [get, health] = phase(port, seconds, load.clients, load.source, load.sql);
        print(load.name, "GET", get, get_p99);
        print(load.name, "/health", health, health_p99);
    }
    const auto stopping = Clock::now();
    const kq_test::ProcessResult ended = daemon.stop(SIGTERM);
    std::printf("stopped with status %d in %.1f s\n\n", ended.exit_code,
                std::chrono::duration<double>(Clock::now() - stopping).count());
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = kDefaultPhaseSeconds;
    std::vector<std::string> binaries;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else {
            binaries.push_back(std::filesystem::absolute(arg).string());
        }
    }
    if (binaries.empty()) {
        binaries.push_back(kq_test::daemonBinary());
    }
    const auto server = startPrivatePostgresql();
    if (!server) {
        return 1;
    }
    std::printf("%d s a phase; the other client's GET of a 5-byte file and /health\n", seconds);
    for (const std::string& binary : binaries) {
        measure(binary, *server, seconds);
    }
    return 0;
}
