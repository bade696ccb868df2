// End-to-end: the built daemon and a private PostgreSQL server while statements are stopped.
// Clients that hang up during long statements cost another client's cheap requests no more than
// the same hang-ups on an SQLite source cost them, and every statement they leave is cancelled;
// a stop while the server takes no cancel request (a relay holds them) ends within the bound the
// README states, every waiting client answered.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "freezing_relay.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "postgres_server.h"
#include "running_statements.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvax::test::PostgresServer;
using kq_test::FreezingRelay;
using kq_test::statementsRunning;
using nlohmann::json;

constexpr char kOtherClient[] = "127.0.0.2";
constexpr char kLoadClient[] = "127.0.0.1";
// How long each load runs while the other client is measured.
constexpr auto kPhase = std::chrono::seconds(3);
// When a hanging-up client closes its connection after sending its query.
constexpr auto kHangUpAfter = std::chrono::milliseconds(900);
// The other client's p99 under the PostgreSQL hang-ups may be this many times its figure under
// the same hang-ups on SQLite (or idle, when larger), plus what scheduling may add on a loaded
// machine: a few times, as for other slow work the daemon shares out. A sanitized daemon beside
// other builds was seen at 0.6 s where the bound came to 0.5 s; the fault this catches held others
// for seconds (a p99 of 3 s, answers not at all within 30 s).
constexpr double kTimesPeer = 3.0;
constexpr auto kSchedulingAllowance = std::chrono::milliseconds(1000);
// The README's bound on a stop, and the room a sanitized daemon on a loaded machine needs
// beyond it.
constexpr auto kStatedStopBound = std::chrono::seconds(3);
constexpr auto kSlack = std::chrono::milliseconds(2500);
// A bound on what the tests await, so that a faulty build does not hold them for ever.
constexpr auto kPatience = std::chrono::minutes(2);
// How long no left statement may run for all of them to count as stopped: longer than a stop's
// grace and its cancel's bound together.
constexpr auto kNoneRunningFor = std::chrono::seconds(5);
// Connections of the sources: most of what the private server allows (50, some kept for its
// superuser).
constexpr int kPoolConnections = 40;

const char kInterrupted[] = "Query interrupted: the data source is closing";

// The request of a query of `sql` on `source`.
std::string queryRequest(const std::string& source, const std::string& sql, int timeout_ms) {
    const std::string body =
        json{{"source_id", source}, {"sql", sql}, {"timeout_ms", timeout_ms}}.dump();
    return "POST /api/v1/data/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
           "application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends `request` from kLoadClient on a connection of its own; the socket, or -1.
int sendHeld(int port, const std::string& request) {
    const int fd = kq_test::connectLoopbackFrom(port, kLoadClient);
    if (fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                       static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

double p99(std::vector<double> ms) {
    if (ms.empty()) {
        return 0;
    }
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

class PostgreSQLHangUpTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = PostgresServer::create(&setup_error_); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "cannot start PostgreSQL: " << setup_error_;
    }

    // Adds PostgreSQL source `id` at `port` (the server's, or a relay's) to `daemon`.
    static void addPostgres(kq_test::DaemonProcess& daemon, const std::string& id, int port) {
        const json source = {{"id", id},
                             {"type", "postgresql"},
                             {"access_mode", "rw"},
                             {"host", "127.0.0.1"},
                             {"port", port},
                             {"database", server_->database()},
                             {"username", server_->user()},
                             {"password", server_->password()},
                             {"pool_config",
                              {{"min_connections", 1},
                               {"max_connections", kPoolConnections},
                               {"health_check_interval_ms", 600000}}}};
        const kq_test::HttpResponse added =
            kq_test::httpRequest(daemon.port(), "POST", "/api/v1/data/sources", source.dump());
        ASSERT_EQ(added.status, 201) << added.body;
    }

    static std::unique_ptr<PostgresServer> server_;
    static std::string setup_error_;
};

std::unique_ptr<PostgresServer> PostgreSQLHangUpTest::server_;
std::string PostgreSQLHangUpTest::setup_error_;

// 10 and 50 clients loop sending a long statement and hanging up during it, on PostgreSQL and on
// SQLite. Meanwhile another client's GET of a small file and /health are each answered, with a
// p99 within a few times what the same hang-ups on SQLite leave them; and every PostgreSQL
// statement the clients left is cancelled (none still runs once the hang-ups stop).
TEST_F(PostgreSQLHangUpTest, ClientsHangingUpDuringStatementsDelayNoOtherClient) {
    kq_test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    const int port = daemon.port();
    addPostgres(daemon, "pg", server_->port());
    const json lite = {{"id", "lite"},
                       {"type", "sqlite"},
                       {"path", daemon.rootDir() + "/lite.db"},
                       {"access_mode", "rw"},
                       {"pool_config", {{"max_connections", kPoolConnections}}}};
    ASSERT_EQ(kq_test::httpRequest(port, "POST", "/api/v1/data/sources", lite.dump()).status, 201);
    const int stored = kq_test::httpRequestFrom(kOtherClient, port, "PUT",
                                                "/api/v1/storage/default/small.txt", "small")
                           .status;
    ASSERT_TRUE(stored == 200 || stored == 201) << stored;
    const std::string pg_sleep = "select pg_sleep(600) /* left by its client */";
    const std::string lite_sleep =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
        "SELECT count(*) FROM c";

    struct Figures {
        double get_p99 = 0;
        double health_p99 = 0;
    };
    // The other client's figures while `clients` loop hanging up on `source`.
    const auto measure = [&](int clients, const std::string& source, const std::string& sql) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> load;
        const std::string request = queryRequest(source, sql, 600000);
        for (int i = 0; i < clients; ++i) {
            load.emplace_back([&] {
                while (!stop) {
                    const int fd = sendHeld(port, request);
                    std::this_thread::sleep_for(kHangUpAfter);
                    if (fd >= 0) {
                        close(fd);
                    }
                }
            });
        }
        if (clients > 0) {
            std::this_thread::sleep_for(kHangUpAfter * 2);  // the hang-ups are under way
        }
        std::vector<double> get;
        std::vector<double> health;
        const auto end = Clock::now() + kPhase;
        while (Clock::now() < end) {
            for (auto [times, path, body] :
                 {std::tuple{&get, "/api/v1/storage/default/small.txt", "small"},
                  std::tuple{&health, "/health", ""}}) {
                const auto began = Clock::now();
                const kq_test::HttpResponse reply =
                    kq_test::httpRequestFrom(kOtherClient, port, "GET", path);
                times->push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - began).count());
                EXPECT_EQ(reply.status, 200) << path;
                if (*body != '\0') {
                    EXPECT_EQ(reply.body, body);
                }
            }
        }
        stop = true;
        for (std::thread& t : load) {
            t.join();
        }
        return Figures{p99(get), p99(health)};
    };

    const Figures idle = measure(0, "", "");
    for (const int clients : {10, 50}) {
        SCOPED_TRACE(std::to_string(clients) + " clients");
        const Figures peer = measure(clients, "lite", lite_sleep);
        const Figures pg = measure(clients, "pg", pg_sleep);
        std::printf(
            "[ measure  ] %d clients: GET p99 idle %.1f ms, sqlite %.1f ms, pg %.1f ms; "
            "/health p99 idle %.1f ms, sqlite %.1f ms, pg %.1f ms\n",
            clients, idle.get_p99, peer.get_p99, pg.get_p99, idle.health_p99, peer.health_p99,
            pg.health_p99);
        const double allowance =
            std::chrono::duration<double, std::milli>(kSchedulingAllowance).count();
        EXPECT_LE(pg.get_p99, kTimesPeer * std::max(idle.get_p99, peer.get_p99) + allowance);
        EXPECT_LE(pg.health_p99,
                  kTimesPeer * std::max(idle.health_p99, peer.health_p99) + allowance);
        // Every statement a client left was stopped: none runs on once the hang-ups end. Requests
        // the hung-up clients left queued may still start (and be stopped) after the load ends,
        // so none running is awaited until it holds for a while.
        const auto give_up = Clock::now() + kPatience;
        auto none_since = Clock::now();
        bool none_held = false;
        while (!none_held && Clock::now() < give_up) {
            if (statementsRunning(*server_, pg_sleep) != "0\n") {
                none_since = Clock::now();
            }
            none_held = Clock::now() - none_since >= kNoneRunningFor;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(none_held) << statementsRunning(*server_, pg_sleep) << " statements still run";
    }
    // What a faulty build left running is not held for the next test.
    server_->adminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = '" +
                       pg_sleep + "'");
}

// 20 statements run through a relay that holds every cancel request: at SIGTERM the daemon
// stops within the README's bound, and each of the 20 clients is answered that its query was
// interrupted.
TEST_F(PostgreSQLHangUpTest, AStopWhoseCancelsAreHeldEndsWithinTheBoundAnsweringEveryClient) {
    constexpr int kStatements = 20;
    FreezingRelay relay(server_->host(), server_->port());
    ASSERT_NE(relay.port(), 0);
    relay.holdCancelRequests();
    kq_test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    addPostgres(daemon, "held", relay.port());
    const std::string sleep = "select pg_sleep(120) /* cancel held */";
    std::vector<int> clients;
    for (int i = 0; i < kStatements; ++i) {
        clients.push_back(sendHeld(daemon.port(), queryRequest("held", sleep, 120000)));
        ASSERT_GE(clients.back(), 0);
    }
    const auto give_up = Clock::now() + kPatience;
    while (statementsRunning(*server_, sleep) != std::to_string(kStatements) + "\n") {
        ASSERT_LT(Clock::now(), give_up) << statementsRunning(*server_, sleep);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const auto stopping = Clock::now();
    const kq_test::ProcessResult ended = daemon.stop(SIGTERM, std::chrono::seconds(120));
    const auto took = Clock::now() - stopping;
    std::printf("[ measure  ] stopped in %.2f s\n", std::chrono::duration<double>(took).count());
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_LE(took, kStatedStopBound + kSlack);
    EXPECT_EQ(relay.cancelsHeld(), static_cast<size_t>(kStatements))
        << "the cancel requests did not all go (or were not held): the case tests nothing";
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const kq_test::HttpResponse answer =
            kq_test::parseHttpResponse(kq_test::receiveUntilClose(clients[i]));
        close(clients[i]);
        EXPECT_NE(answer.status, 0) << "no answer";
        EXPECT_NE(answer.body.find(kInterrupted), std::string::npos) << answer.body;
    }
    // The server's own statement_timeout would end them; not held for the next test.
    server_->adminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = '" +
                       sleep + "'");
}

}  // namespace
