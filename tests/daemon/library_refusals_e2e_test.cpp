// End-to-end: a request's memory refused at any one of its allocations, the C libraries' among
// them (glibc's resolver, OpenSSL and libcurl, SQLite, libpq), never outlasts the request. Each
// route that calls a library is swept in a daemon of its own for every point (the library's first
// use in the process) and again in a warm one: each refused request is answered in time, the
// same request without the refusal is answered then as a daemon that never met one answers it,
// and /health answers throughout. Runs the daemon built without sanitizers, the one whose C
// libraries allocate through the daemon's accounts.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/stub_controller.h"
#include "postgres_server.h"

namespace {

using json = nlohmann::json;
using kq_test::DaemonProcess;
using kq_test::HttpResponse;

// The daemon's failure injection: the variable turns it on, the header names the allocation.
constexpr const char* kRefusalHook = "KQ_TEST_REFUSAL_HOOK";
constexpr const char* kRefusalHeader = "X-Test-Refuse-Allocation";
// Seconds of silence after which a request counts as never answered: far past every route's own
// deadline here (the transfers' time-outs, a statement's), yet short of a hang's for ever.
constexpr int kAnswerWaitSeconds = 60;
// Points of a sweep: the first allocations one by one (a library's first steps), then growing by
// half each time up to kLastPoint, past the count of every route's work here.
constexpr uint64_t kOneByOne = 4;
constexpr uint64_t kLastPoint = 40000;

std::vector<uint64_t> sweepPoints(uint64_t last) {
    std::vector<uint64_t> points;
    for (uint64_t nth = 1; nth <= last; nth = nth < kOneByOne ? nth + 1 : nth + nth / 2) {
        points.push_back(nth);
    }
    return points;
}

// The failures the running test has met so far.
int faultsSoFar() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// A route that calls a library, and what makes a daemon ready for it.
struct Route {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    // The last point swept in a daemon of its own for each (the first use's allocations lie
    // early; warm sweeps go to kLastPoint).
    uint64_t fresh_last;
    // Whether it reads the data sources (added before its first use; others go without them,
    // so that nothing else uses a library first).
    bool reads_sources = false;
    // Whether a refused run of it runs again in its client's turn, to be answered as it is
    // unrefused: it only reads and is no status route.
    bool runs_again = true;
};

HttpResponse ask(const DaemonProcess& daemon, const Route& route, uint64_t refused = 0) {
    kq_test::HeaderList headers = {{"Content-Type", "application/json"}};
    if (refused > 0) {
        headers.emplace_back(kRefusalHeader, std::to_string(refused));
    }
    return kq_test::httpRequestFrom("", daemon.port(), route.method, route.path, route.body,
                                    headers, kAnswerWaitSeconds);
}

// What of an answer any daemon gives alike: its status and body, less what names the process.
std::string comparable(const HttpResponse& reply) {
    json body = json::parse(reply.body, nullptr, false);
    if (body.is_object()) {
        body.erase("daemon_id");
        body.erase("port");
        body.erase("execution_time_ms");
        body.erase("response_time_ms");
    }
    return std::to_string(reply.status) + " " + (body.is_discarded() ? reply.body : body.dump());
}

// The first column of the first row `sql` answers on the SQLite file at `path` (0 for none, -1
// when it fails).
long sqliteCount(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    long count = -1;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        const int stepped = sqlite3_step(stmt);
        count = stepped == SQLITE_ROW    ? static_cast<long>(sqlite3_column_int64(stmt, 0))
                : stepped == SQLITE_DONE ? 0
                                         : -1;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return count;
}

class LibraryRefusals : public ::testing::Test {
  protected:
    void SetUp() override {
        binary_ = kq_test::plainDaemonBinary();
        if (binary_.empty()) {
            GTEST_SKIP() << "a sanitized daemon's C libraries allocate outside its accounts; "
                            "KQ_PLAIN_DAEMON unset";
        }
        // An https stand-in with a certificate made here: the daemon does not trust it, so each
        // transfer runs a whole handshake and ends at the check of the certificate.
        dir_ = kq_test::makeTempDir("kq-library-refusals-");
        const std::string command =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
            dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
        ASSERT_TRUE(peer_.start(dir_ + "/cert.pem", dir_ + "/key.pem")) << peer_.error();
        std::string error;
        postgres_ = korvax::test::PostgresServer::create(&error);
        ASSERT_NE(postgres_, nullptr) << "cannot start PostgreSQL: " << error;
        ASSERT_TRUE(
            postgres_->adminExec("CREATE TABLE items(id INTEGER, name TEXT);"
                                 "INSERT INTO items VALUES (1, 'apple'), (2, 'pear');"
                                 "ALTER TABLE items OWNER TO " +
                                     postgres_->user() + ";",
                                 &error))
            << error;
        const std::string database = dir_ + "/shop.db";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
        const int made = sqlite3_exec(db,
                                      "CREATE TABLE items(id INTEGER, name TEXT);"
                                      "INSERT INTO items VALUES (1, 'apple'), (2, 'pear');",
                                      nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_EQ(made, SQLITE_OK);
        sources_ = {
            json{{"id", "shop"}, {"type", "sqlite"}, {"path", database}, {"access_mode", "ro"}},
            json{{"id", "pg"},
                 {"type", "postgresql"},
                 {"access_mode", "ro"},
                 {"host", postgres_->host()},
                 {"port", postgres_->port()},
                 {"database", postgres_->database()},
                 {"username", postgres_->user()},
                 {"password", postgres_->password()}},
        };
    }
    void TearDown() override {
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    // A daemon with the hook on, every built-in science provider reached at the https stand-in,
    // and `with_sources`, the SQLite and PostgreSQL sources added (their first connections made
    // outside the sweep's requests).
    std::unique_ptr<DaemonProcess> startDaemon(bool with_sources) {
        auto daemon = std::make_unique<DaemonProcess>(std::vector<std::string>{"--no-storage"});
        daemon->setBinary(binary_);
        daemon->setEnv(kRefusalHook, "1");
        daemon->setEnv("KORVAX_SCIENCE_ORIGIN",
                       "https://127.0.0.1:" + std::to_string(peer_.tlsPort()));
        EXPECT_TRUE(daemon->start()) << daemon->output();
        for (const json& source : with_sources ? sources_ : std::vector<json>{}) {
            const HttpResponse added =
                kq_test::httpRequest(daemon->port(), "POST", "/api/v1/data/sources", source.dump(),
                                     {{"Content-Type", "application/json"}});
            EXPECT_EQ(added.status, 201) << added.body;
        }
        return daemon;
    }

    // The point `nth` of `route` in `daemon`: answered in time, the request without the refusal
    // answered as `expected`, /health answering.
    void checkPoint(const DaemonProcess& daemon, const Route& route, uint64_t nth,
                    const std::string& expected) {
        SCOPED_TRACE(std::string(route.name) + ", allocation " + std::to_string(nth) + " refused");
        const HttpResponse refused = ask(daemon, route, nth);
        EXPECT_NE(refused.status, 0) << "never answered";
        if (route.runs_again) {
            EXPECT_EQ(comparable(refused), expected);
        }
        EXPECT_EQ(comparable(ask(daemon, route)), expected);
        EXPECT_EQ(kq_test::httpRequestFrom("", daemon.port(), "GET", "/health", "", {},
                                           kAnswerWaitSeconds)
                      .status,
                  200);
    }

    std::vector<Route> routes() const {
        return {
            {"the host's address in /info", "GET", "/info", "", 8, false, false},
            {"a science query over https", "POST", "/api/v1/science/query",
             json{{"provider", "mygene"},
                  {"endpoint", "query"},
                  {"method", "GET"},
                  {"use_cache", false}}
                 .dump(),
             2000},
            {"a SQLite query", "POST", "/api/v1/data/query",
             R"({"source_id":"shop","sql":"SELECT id, name FROM items ORDER BY id"})", 8, true},
            {"a PostgreSQL query", "POST", "/api/v1/data/query",
             R"({"source_id":"pg","sql":"SELECT id, name FROM items ORDER BY id"})", 8, true},
        };
    }

    std::string binary_;
    std::string dir_;
    kq_test::StubController peer_;
    std::unique_ptr<korvax::test::PostgresServer> postgres_;
    std::vector<json> sources_;
};

// The library's first use in the process: a daemon of its own for each point.
TEST_F(LibraryRefusals, ARefusalInAFirstUseLastsNoLongerThanItsRequest) {
    for (const Route& route : routes()) {
        std::string expected;
        {
            const auto daemon = startDaemon(route.reads_sources);
            expected = comparable(ask(*daemon, route));
        }
        ASSERT_NE(expected.rfind("0 ", 0), 0u) << route.name << " never answered";
        for (const uint64_t nth : sweepPoints(route.fresh_last)) {
            const auto daemon = startDaemon(route.reads_sources);
            const int faults = faultsSoFar();
            checkPoint(*daemon, route, nth, expected);
            if (faultsSoFar() > faults) {
                break;  // the first fault of a route is the one to read
            }
        }
    }
}

// The same routes in a daemon that used each library before.
TEST_F(LibraryRefusals, ARefusalInAWarmProcessLastsNoLongerThanItsRequest) {
    const auto daemon = startDaemon(/*with_sources=*/true);
    for (const Route& route : routes()) {
        const std::string expected = comparable(ask(*daemon, route));
        ASSERT_NE(expected.rfind("0 ", 0), 0u) << route.name << " never answered";
        const int faults = faultsSoFar();
        for (const uint64_t nth : sweepPoints(kLastPoint)) {
            checkPoint(*daemon, route, nth, expected);
            if (faultsSoFar() > faults) {
                break;
            }
        }
    }
}

// The answers of a request refused memory: before anything acted (its client is to try again),
// and after its statement may have reached a database (its client is to look first).
constexpr const char* kTryAgainLater = "try again later";
constexpr const char* kActedOutside =
    "Request stopped: request memory budget exhausted after its work acted outside the daemon "
    "(a statement sent to a database, a change asked of a peer), which may have taken effect: "
    "check what it did before repeating it";
// Points swept one by one for a writing statement: past every refusable allocation of its
// request in a warm daemon (the rest are answered 200).
constexpr uint64_t kWritePoints = 40;

// A writing statement refused at each of its request's C library allocations in turn, through
// each route and caller that may write, on PostgreSQL and on SQLite: a refusal before the statement
// was sent leaves no row and is answered "try again later" (or the request runs again in its turn:
// one row, 200), and the client's retry then leaves one row; a refusal once it was sent is answered
// for that, never with "try again later". No answer leaves two rows.
TEST_F(LibraryRefusals, ARefusedWriteIsSentNeverOrOnceAndItsAnswerSaysWhich) {
    std::string error;
    ASSERT_TRUE(postgres_->adminExec(
        "CREATE TABLE log(v TEXT); ALTER TABLE log OWNER TO " + postgres_->user() + ";", &error))
        << error;
    auto daemon = std::make_unique<DaemonProcess>();
    daemon->setBinary(binary_);
    daemon->setEnv(kRefusalHook, "1");
    ASSERT_TRUE(daemon->start()) << daemon->output();
    // The same databases as the fixture's sources, written.
    const std::string database = dir_ + "/shop.db";
    ASSERT_EQ(sqliteCount(database, "CREATE TABLE log(v TEXT)"), 0);
    json pg_source = sources_.back();
    pg_source["id"] = "pgrw";
    pg_source["access_mode"] = "rw";
    const json sqlite_source = {
        {"id", "shoprw"}, {"type", "sqlite"}, {"path", database}, {"access_mode", "rw"}};
    for (const json& source : {pg_source, sqlite_source}) {
        const HttpResponse added =
            kq_test::httpRequest(daemon->port(), "POST", "/api/v1/data/sources", source.dump(),
                                 {{"Content-Type", "application/json"}});
        ASSERT_EQ(added.status, 201) << added.body;
    }
    const json writer = {
        {"id", "writer"}, {"db_access", {"pgrw:rw", "shoprw:rw"}}, {"api_keys", {"writer.secret"}}};
    const HttpResponse tenant =
        kq_test::httpRequest(daemon->port(), "POST", "/api/v1/tenants", writer.dump(),
                             {{"Content-Type", "application/json"}});
    ASSERT_EQ(tenant.status, 201) << tenant.body;

    const auto rows = [&](const std::string& source, const std::string& value) {
        const std::string count = "SELECT count(*) FROM log WHERE v = '" + value + "'";
        if (source == "shoprw") {
            return sqliteCount(database, count);
        }
        std::string found;
        const bool read = postgres_->runClientTool({"psql", "-Atc", count}, &found);
        return read ? std::atol(found.c_str()) : -1L;
    };
    const auto send = [&](const std::string& source, const std::string& path,
                          const std::string& key, const std::string& value, uint64_t refused) {
        kq_test::HeaderList headers = {{"Content-Type", "application/json"}};
        if (!key.empty()) {
            headers.emplace_back("X-API-Key", key);
        }
        if (refused > 0) {
            headers.emplace_back(kRefusalHeader, std::to_string(refused));
        }
        const json body = {{"source_id", source},
                           {"sql", "INSERT INTO log(v) VALUES ('" + value + "')"}};
        return kq_test::httpRequestFrom("", daemon->port(), "POST", path, body.dump(), headers,
                                        kAnswerWaitSeconds);
    };
    struct Case {
        const char* name;
        const char* source;
        const char* path;
        std::string key;
    };
    const Case cases[] = {
        {"PostgreSQL execute without a key", "pgrw", "/api/v1/data/execute", ""},
        {"PostgreSQL execute with a :rw key", "pgrw", "/api/v1/data/execute", "writer.secret"},
        {"PostgreSQL query without a key", "pgrw", "/api/v1/data/query", ""},
        {"PostgreSQL query with a :rw key", "pgrw", "/api/v1/data/query", "writer.secret"},
        {"SQLite execute without a key", "shoprw", "/api/v1/data/execute", ""},
        {"SQLite query with a :rw key", "shoprw", "/api/v1/data/query", "writer.secret"},
    };
    for (const Case& c : cases) {
        int refused_unsent = 0;
        int refused_sent = 0;
        for (uint64_t nth = 1; nth <= kWritePoints; ++nth) {
            const std::string value = std::string(c.name) + " " + std::to_string(nth);
            SCOPED_TRACE(value + ": allocation refused");
            const HttpResponse answer = send(c.source, c.path, c.key, value, nth);
            ASSERT_NE(answer.status, 0) << "never answered";
            const long written = rows(c.source, value);
            if (answer.status == 200) {
                EXPECT_EQ(written, 1) << answer.body;
                continue;
            }
            if (answer.body.find(kTryAgainLater) != std::string::npos) {
                // Refused before the statement was sent: nothing ran, and the retry runs it once.
                ++refused_unsent;
                EXPECT_EQ(answer.status, 503) << answer.body;
                EXPECT_EQ(written, 0) << answer.body;
                const HttpResponse again = send(c.source, c.path, c.key, value, 0);
                EXPECT_EQ(again.status, 200) << again.body;
                EXPECT_EQ(rows(c.source, value), 1);
                continue;
            }
            // Refused once the statement may have reached the server: the answer says so.
            ++refused_sent;
            EXPECT_EQ(answer.status, 500) << answer.body;
            EXPECT_EQ(answer.body, json({{"error", kActedOutside}}).dump());
            EXPECT_LE(written, 1) << answer.body;
        }
        SCOPED_TRACE(c.name);
        // The sweep met refusals on both sides of the sending (else it tests nothing).
        EXPECT_GT(refused_sent, 0);
    }
}

// The session running the sleeping statement below, as psql finds it.
constexpr const char* kSleepingSession =
    "SELECT pid FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'SELECT pg_sleep%' "
    "AND pid <> pg_backend_pid()";
// A statement that outlasts its time-out, and how long its server stays frozen once it runs:
// past the time-out and the grace after it (2.5 s).
constexpr const char* kSleepingStatement =
    R"json({"source_id":"pg","sql":"SELECT pg_sleep(5)","timeout_ms":2000})json";
constexpr std::chrono::seconds kServerFrozen{4};
// How long the statement may take to start running on a busy machine.
constexpr std::chrono::seconds kStatementStart{20};

// A PostgreSQL statement whose server froze past its time-out (its libraries stopped 0.5 s
// after it, while the server said nothing) is answered with the time-out, whatever libpq said
// when the server came back (its want of memory for the result); the next one is answered as
// usual.
TEST_F(LibraryRefusals, AStatementStoppedForItsTimeIsAnsweredWithTheTimeOut) {
    const auto daemon = startDaemon(/*with_sources=*/true);
    const Route route = routes().back();
    const std::string expected = comparable(ask(*daemon, route));
    ASSERT_EQ(expected.rfind("200 ", 0), 0u) << expected;
    const Route sleeping = {"a sleeping statement", "POST", "/api/v1/data/query",
                            kSleepingStatement,     0,      true};
    HttpResponse stopped;
    std::thread client([&] { stopped = ask(*daemon, sleeping); });
    long backend = 0;
    const auto give_up = std::chrono::steady_clock::now() + kStatementStart;
    while (backend == 0 && std::chrono::steady_clock::now() < give_up) {
        std::string found;
        if (postgres_->runClientTool({"psql", "-Atc", kSleepingSession}, &found)) {
            backend = std::atol(found.c_str());
        }
    }
    if (backend > 0) {
        kill(static_cast<pid_t>(backend), SIGSTOP);
        std::this_thread::sleep_for(kServerFrozen);
        kill(static_cast<pid_t>(backend), SIGCONT);
    }
    client.join();
    ASSERT_GT(backend, 0) << "the statement never ran";
    EXPECT_EQ(stopped.status, 500) << stopped.body;
    const json answer = json::parse(stopped.body, nullptr, false);
    // The time-out's text, whatever the library said after the stop (a server that stays silent
    // past the time-out adds that it did not answer).
    const std::string error = answer.is_object() ? answer.value("error", "") : "";
    EXPECT_EQ(error.rfind("Query timed out after 2000 ms", 0), 0u) << stopped.body;
    EXPECT_EQ(comparable(ask(*daemon, route)), expected);
}

}  // namespace
