// The daemon's resident memory while a PostgreSQL server sends it single messages far past the
// request memory budget: a notice, a warning, a row and an error text of 600 MB, each asked for
// by a tenant key that may only read, at a 64 MiB budget, through POST /api/v1/data/query on a
// private server whose login is an ordinary role (pool of 4); then error texts of 300 MB from
// four client addresses at once (pool of 8). Each case runs on a daemon of its own. Prints each
// answer's status and seconds, the daemon's resident memory before, its peak while the answers
// were made (VmHWM, reset before the requests) and what it holds 5 s and 30 s after. A client waits
// at most kAnswerWait for its answer and then hangs up. A benchmark, not a test: CI does not run
// it.
//
//   cmake -S . -B build -DKQ_BUILD_BENCH=ON
//   cmake --build build --target postgresql_message_memory_bench
//   build/bench/postgresql_message_memory_bench [BINARY ...]   (default: the build's daemon)
//
// Several binaries (two builds to compare) are measured in turn on the same server.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kq_test/daemon_folders.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "private_postgresql.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr long kBudgetMiB = 64;
constexpr int kPoolConnections = 4;
constexpr int kManyClientsPoolConnections = 8;
constexpr int kManyClients = 4;
constexpr long kMessageBytes = 600000000;
constexpr long kManyClientsMessageBytes = 300000000;
constexpr auto kAnswerWait = std::chrono::seconds(120);
constexpr int kQueryTimeoutMs = 120000;
// When the resident memory is read again after the last answer.
constexpr auto kSettleShort = std::chrono::seconds(5);
constexpr auto kSettleLong = std::chrono::seconds(30);
constexpr size_t kReadBytes = 1024 * 1024;  // read from an answer at a time
constexpr size_t kHeadBytes = 400;          // of an answer kept, for its status and error
constexpr char kTenant[] = "reader";
constexpr char kTenantKey[] = "reader.secret";

struct Answer {
    bool answered = false;  // the daemon's answer came whole within kAnswerWait
    int status = 0;
    double seconds = 0;
    unsigned long long bytes = 0;
    std::string head;
};

// POSTs `sql` as a query of source "pg" with the tenant's key from the loopback address `from`
// and reads the answer to its end, keeping its first bytes; hangs up after kAnswerWait.
Answer ask(int port, const std::string& from, const std::string& sql) {
    Answer answer;
    const auto started = Clock::now();
    const int fd = kq_test::connectLoopbackFrom(port, from);
    if (fd < 0) {
        answer.head = "cannot connect";
        return answer;
    }
    const std::string body =
        json{{"source_id", "pg"}, {"sql", sql}, {"timeout_ms", kQueryTimeoutMs}}.dump();
    const std::string request =
        "POST /api/v1/data/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nConnection: close\r\nX-API-Key: " +
        std::string(kTenantKey) + "\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    for (size_t at = 0; at < request.size();) {
        const ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            answer.head = "cannot send";
            return answer;
        }
        at += static_cast<size_t>(n);
    }
    const auto deadline = started + kAnswerWait;
    std::vector<char> piece(kReadBytes);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        const ssize_t n = recv(fd, piece.data(), piece.size(), 0);
        if (n <= 0) {
            answer.answered = n == 0;
            break;
        }
        if (answer.head.size() < kHeadBytes) {
            answer.head.append(piece.data(),
                               std::min(static_cast<size_t>(n), kHeadBytes - answer.head.size()));
        }
        answer.bytes += static_cast<unsigned long long>(n);
    }
    close(fd);
    answer.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (answer.head.rfind("HTTP/1.1 ", 0) == 0) {
        answer.status = std::atoi(answer.head.c_str() + 9);
    }
    return answer;
}

// "413 in 0.4 s (152 bytes: {"error":...})", or how long the client waited in vain.
std::string describe(const Answer& answer) {
    char line[200];
    if (!answer.answered) {
        std::snprintf(line, sizeof(line), "no answer within %lld s (%llu bytes came)",
                      static_cast<long long>(kAnswerWait.count()), answer.bytes);
        return line;
    }
    const size_t body = answer.head.find("\r\n\r\n");
    const std::string start = body == std::string::npos ? "" : answer.head.substr(body + 4, 70);
    std::snprintf(line, sizeof(line), "%d in %.1f s (%llu bytes: %s)", answer.status,
                  answer.seconds, answer.bytes, start.c_str());
    return line;
}

std::string loadAverage() {
    std::string load;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

long mib(long kib) {
    return kib / 1024;
}

// Starts `daemon` at the bench's budget with source "pg" of `connections` on `server` and the
// tenant that may only read it; its pool is warmed by one query of the tenant. False, having
// said why, when something failed.
bool startDaemon(kq_test::DaemonProcess& daemon, const korvax::test::PostgresServer& server,
                 int connections) {
    json config = kq_test::daemonFolders(daemon);
    config.update({{"bind_address", "127.0.0.1"},
                   {"port", daemon.port()},
                   {"storage_enabled", true},
                   {"data_dir", daemon.dataDir()},
                   {"vector_enabled", false},
                   {"request_memory_budget_mb", kBudgetMiB}});
    const std::string path = daemon.rootDir() + "/config.json";
    std::ofstream(path) << config.dump();
    daemon.setExactArgs({"--config", path});
    if (!daemon.start()) {
        std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.output().c_str());
        return false;
    }
    const auto added = kq_test::httpRequest(
        daemon.port(), "POST", "/api/v1/data/sources",
        postgresqlSourceJson("pg", server, server.database(), connections).dump());
    const json tenant = {{"id", kTenant}, {"db_access", {"pg"}}, {"api_keys", {kTenantKey}}};
    const auto tenant_added =
        kq_test::httpRequest(daemon.port(), "POST", "/api/v1/tenants", tenant.dump());
    const Answer warm = ask(daemon.port(), "127.0.0.1", "SELECT 1 AS one");
    if (added.status != 201 || tenant_added.status != 201 || warm.status != 200) {
        std::fprintf(stderr, "setup failed: source %d %s, tenant %d %s, first query %s\n",
                     added.status, added.body.c_str(), tenant_added.status,
                     tenant_added.body.c_str(), describe(warm).c_str());
        return false;
    }
    return true;
}

void resetPeak(pid_t pid) {
    // "5" resets VmHWM to the present size: the peak is the request's.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// One case: `clients` clients, from 127.0.0.2 on, each asking for `sql` at once on a daemon of
// its own whose source has `connections`.
struct Case {
    std::string what;
    std::string sql;
    int clients;
    int connections;
};

// Runs `c` on `binary` and prints each answer, the daemon's resident memory before, its peak
// and what it holds kSettleShort and kSettleLong after the last answer.
void run(const std::string& binary, const korvax::test::PostgresServer& server, const Case& c) {
    kq_test::DaemonProcess daemon;
    daemon.setBinary(binary);
    if (!startDaemon(daemon, server, c.connections)) {
        return;
    }
    const pid_t pid = daemon.pid();
    const std::string load = loadAverage();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before_kib = kq_test::residentKiB(pid);
    resetPeak(pid);
    std::vector<Answer> answers(c.clients);
    std::vector<std::thread> clients;
    for (int i = 0; i < c.clients; ++i) {
        clients.emplace_back(
            [&, i] { answers[i] = ask(daemon.port(), "127.0.0." + std::to_string(2 + i), c.sql); });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    const long peak_kib = kq_test::peakResidentKiB(pid);
    std::this_thread::sleep_for(kSettleShort);
    const long short_kib = kq_test::residentKiB(pid);
    std::this_thread::sleep_for(kSettleLong - kSettleShort);
    const long long_kib = kq_test::residentKiB(pid);
    std::printf("%s (%d client%s, pool of %d)   load %s\n", c.what.c_str(), c.clients,
                c.clients == 1 ? "" : "s", c.connections, load.c_str());
    for (int i = 0; i < c.clients; ++i) {
        std::printf("  127.0.0.%d %s\n", 2 + i, describe(answers[i]).c_str());
    }
    std::printf("  resident MiB: before %ld, peak %ld, %lld s after %ld, %lld s after %ld\n",
                mib(before_kib), mib(peak_kib), static_cast<long long>(kSettleShort.count()),
                mib(short_kib), static_cast<long long>(kSettleLong.count()), mib(long_kib));
    std::fflush(stdout);
    daemon.stop(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> binaries(argv + 1, argv + argc);
    if (binaries.empty()) {
        binaries.push_back(kq_test::daemonBinary());
    }
    auto server = startPrivatePostgresql();
    if (!server) {
        return 1;
    }
    const std::string bytes = std::to_string(kMessageBytes);
    const std::string many_bytes = std::to_string(kManyClientsMessageBytes);
    const Case table[] = {
        {"a notice", "do $$ begin raise notice '%', repeat('N', " + bytes + "); end $$", 1,
         kPoolConnections},
        {"a warning", "do $$ begin raise warning '%', repeat('W', " + bytes + "); end $$", 1,
         kPoolConnections},
        {"a row", "select repeat('x', " + bytes + ") a", 1, kPoolConnections},
        {"an error text", "do $$ begin raise exception '%', repeat('E', " + bytes + "); end $$", 1,
         kPoolConnections},
        {"error texts of " + std::to_string(kManyClientsMessageBytes / 1000000) + " MB",
         "do $$ begin raise exception '%', repeat('E', " + many_bytes + "); end $$", kManyClients,
         kManyClientsPoolConnections},
    };
    for (const std::string& binary : binaries) {
        std::printf("== %s: %ld MiB request memory budget, messages of %ld MB, %u CPUs\n",
                    binary.c_str(), kBudgetMiB, kMessageBytes / 1000000,
                    std::thread::hardware_concurrency());
        for (const Case& c : table) {
            run(binary, *server, c);
        }
    }
    return 0;
}
