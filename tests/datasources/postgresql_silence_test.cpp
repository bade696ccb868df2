// End-to-end: the built daemon talks to a private PostgreSQL server through a relay that stops
// forwarding at a chosen moment, as a crashed or paused host or a dropped route would. Every
// request is answered within its time-out plus the one-second bound the README states, and frees
// what it held: no connector lent, no worker left waiting, and the next request is served once the
// relay forwards again.

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "freezing_relay.h"
#include "json_answer.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "postgres_server.h"
#include "read_only_keys.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvax::test::PostgresServer;
using kq_test::FreezingRelay;
using nlohmann::json;

// The requests' time-out, and the bound past it the README states for a server that stops
// answering.
constexpr int kTimeoutMs = 1500;
// The time-out of the request that shows the source serving again once the link is back: it may
// open a session and check the login's rights anew, which a loaded machine may take seconds for.
constexpr int kAfterResumeTimeoutMs = 30000;
constexpr std::chrono::milliseconds kStatedBound{1000};
// Room for a sanitized daemon on a loaded machine, beyond both.
constexpr std::chrono::milliseconds kSlack{2500};
// How long the daemon may take to give back what a request held once it has answered.
constexpr std::chrono::seconds kSettleWithin{10};

// What the answer of a statement stopped after it was sent as one that may write adds.
constexpr const char* kMayHaveActed =
    "; the statement was sent and may have taken effect: check what it did before repeating it";

// The first bytes of a cancel request (its length, 16, and its code).
const std::string kCancelRequestHead("\x00\x00\x00\x10\x04\xd2\x16\x2e", 8);
// The protocol version a startup message opens with, after its length.
const std::string kStartupVersion("\x00\x03\x00\x00", 4);

class PostgreSQLSilenceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = PostgresServer::create(&setup_error_);
        // The second database has an extension whose connections to other servers outlive a
        // session's reset: its sessions are opened anew each time they are given back.
        ok_ = server_ != nullptr &&
              server_->adminExec("CREATE ROLE kq_silence_locker LOGIN SUPERUSER PASSWORD '" +
                                     std::string(kLockerPassword) + "'",
                                 &setup_error_) &&
              server_->adminExec("CREATE DATABASE kq_silence_fdw OWNER " + server_->user(),
                                 &setup_error_, "postgres") &&
              server_->adminExec("CREATE EXTENSION postgres_fdw", &setup_error_, "kq_silence_fdw");
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "cannot start PostgreSQL: " << setup_error_;
        ASSERT_TRUE(ok_) << setup_error_;
        relay_ = std::make_unique<FreezingRelay>(server_->host(), server_->port());
        ASSERT_NE(relay_->port(), 0);
        daemon_ = std::make_unique<kq_test::DaemonProcess>();
        if (!binary_.empty()) {
            daemon_->setBinary(binary_);
        }
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
        for (const auto& [id, database] :
             {std::pair<std::string, std::string>{"pg", server_->database()},
              {"fdw", "kq_silence_fdw"}}) {
            const json source = {{"id", id},
                                 {"type", "postgresql"},
                                 {"access_mode", "rw"},
                                 {"host", "127.0.0.1"},
                                 {"port", relay_->port()},
                                 {"database", database},
                                 {"username", server_->user()},
                                 {"password", server_->password()},
                                 // The health thread's checks would open sessions of their own at
                                 // moments the test does not choose.
                                 {"pool_config",
                                  {{"min_connections", 1},
                                   {"max_connections", 2},
                                   {"health_check_interval_ms", 600000}}}};
            const kq_test::HttpResponse added = kq_test::httpRequest(
                daemon_->port(), "POST", "/api/v1/data/sources", source.dump());
            ASSERT_EQ(added.status, 201) << added.body;
        }
        kq_test::addTenantsWithKeys(daemon_->port(),
                                    {{"rw", json{"pg:rw", "fdw:rw"}}, {"rd", json{"pg", "fdw"}}});
    }

    void TearDown() override {
        if (relay_ != nullptr) {
            relay_->resume();
        }
        daemon_.reset();
        relay_.reset();
    }

    kq_test::HttpResponse query(const std::string& tenant, const std::string& sql,
                                const std::string& source = "pg", int timeout_ms = kTimeoutMs) {
        const json body = {{"source_id", source}, {"sql", sql}, {"timeout_ms", timeout_ms}};
        return kq_test::requestAs(daemon_->port(), tenant, "POST", "/api/v1/data/query",
                                  body.dump());
    }

    json sourceStatus(const std::string& source) {
        const kq_test::HttpResponse status =
            kq_test::httpRequest(daemon_->port(), "GET", "/api/v1/data/sources/" + source);
        return json::parse(status.body, nullptr, false);
    }

    // The daemon's binary, when not the one built with the tests.
    std::string binary_;
    static constexpr const char* kLockerPassword = "silence-locker-pw-29";
    static std::unique_ptr<PostgresServer> server_;
    static std::string setup_error_;
    static bool ok_;
    std::unique_ptr<FreezingRelay> relay_;
    std::unique_ptr<kq_test::DaemonProcess> daemon_;
};

std::unique_ptr<PostgresServer> PostgreSQLSilenceTest::server_;
std::string PostgreSQLSilenceTest::setup_error_;
bool PostgreSQLSilenceTest::ok_ = false;

// A session of the cluster's superuser, straight to the server, holding a catalogue that the
// daemon's check of the login's rights reads locked: the check waits, and is stopped by a
// cancel request.
class CatalogueLock {
  public:
    CatalogueLock(PostgresServer& server, const char* password) : connection_(nullptr, &PQfinish) {
        const char* const keys[] = {"host", "port", "user", "password", "dbname", nullptr};
        const std::string port = std::to_string(server.port());
        const char* const values[] = {server.host().c_str(),     port.c_str(),
                                      "kq_silence_locker",       password,
                                      server.database().c_str(), nullptr};
        connection_.reset(PQconnectdbParams(keys, values, 0));
        held_ = run("BEGIN") && run("LOCK TABLE pg_catalog.pg_extension IN ACCESS EXCLUSIVE MODE");
    }
    ~CatalogueLock() { run("ROLLBACK"); }
    bool held() const { return held_; }
    std::string error() const { return PQerrorMessage(connection_.get()); }

  private:
    bool run(const char* sql) {
        std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection_.get(), sql),
                                                             &PQclear);
        return PQresultStatus(result.get()) == PGRES_COMMAND_OK;
    }

    std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
    bool held_ = false;
};

// One moment the link goes silent at, for one kind of caller.
struct SilenceCase {
    const char* moment;
    std::string tenant;  // "" sends no key; "rw" writes the source, "rd" only reads it
    std::string sql;
    FreezingRelay::Trigger trigger;
    bool lock_catalogue = false;  // the rights check waits on a lock (the cancel is what freezes)
    bool fresh_session = false;  // the pooled session is ended first: one is opened for the request
    int status = 0;              // the answer expected; 0: any (rows may have gone out already)
    std::string error;           // a part of its error
    std::string source = "pg";   // "fdw": its sessions are opened anew when given back
};

TEST_F(PostgreSQLSilenceTest, ASilentServerOrLinkEndsEachRequestInTimeAndFreesWhatItHeld) {
    const std::string statement = "SELECT 'kq-silent-statement' AS one";
    const std::string rows =
        "SELECT repeat('r', 2000) AS kq_rows_marker FROM generate_series(1, 5000)";
    const std::string timed_out = "Query timed out after " + std::to_string(kTimeoutMs) + " ms";
    const std::string not_checked = "rights could not be checked within the request's time limit";
    const std::vector<SilenceCase> cases = {
        {"before the startup answer",
         "",
         "SELECT 1 AS one",
         {kStartupVersion},
         false,
         true,
         500,
         ""},
        {"before the startup answer",
         "rw",
         "SELECT 1 AS one",
         {kStartupVersion},
         false,
         true,
         500,
         ""},
        {"before the startup answer",
         "rd",
         "SELECT 1 AS one",
         {kStartupVersion},
         false,
         true,
         500,
         ""},
        {"while the pooled session is checked",
         "",
         "SELECT 2 AS two",
         {"SELECT 1"},
         false,
         false,
         500,
         ""},
        {"while the pooled session is checked",
         "rd",
         "SELECT 2 AS two",
         {"SELECT 1"},
         false,
         false,
         500,
         ""},
        {"during the rights check",
         "rd",
         "SELECT 1 AS one",
         {"server_role"},
         false,
         false,
         500,
         not_checked},
        {"while a cancel is sent",
         "rd",
         "SELECT 1 AS one",
         {kCancelRequestHead},
         true,
         false,
         500,
         not_checked},
        {"while a cancel is sent for a session opened for the request",
         "rd",
         "SELECT 1 AS one",
         {kCancelRequestHead},
         true,
         true,
         500,
         not_checked},
        {"during a statement",
         "",
         statement,
         {"kq-silent-statement"},
         false,
         false,
         500,
         timed_out},
        {"during a statement",
         "rw",
         statement,
         {"kq-silent-statement"},
         false,
         false,
         500,
         timed_out},
        {"during a statement",
         "rd",
         statement,
         {"kq-silent-statement"},
         false,
         false,
         500,
         timed_out},
        {"while rows are read", "", rows, {"kq_rows_marker", true, 200000}, false, false, 0, ""},
        {"while rows are read", "rd", rows, {"kq_rows_marker", true, 200000}, false, false, 0, ""},
        {"during the reset at release",
         "",
         "SELECT 1 AS one",
         {"DISCARD ALL"},
         false,
         false,
         200,
         ""},
        {"during the reset at release",
         "rw",
         "SELECT 1 AS one",
         {"DISCARD ALL"},
         false,
         false,
         200,
         ""},
        {"during the reset at release",
         "rd",
         "SELECT 1 AS one",
         {"DISCARD ALL"},
         false,
         false,
         200,
         ""},
        {"while the session is opened anew at release",
         "",
         "SELECT 1 AS one",
         {kStartupVersion},
         false,
         false,
         200,
         "",
         "fdw"},
        {"while the session is opened anew at release",
         "rd",
         "SELECT 1 AS one",
         {kStartupVersion},
         false,
         false,
         200,
         "",
         "fdw"},
    };
    // Every kind of caller served, at once: the workers the daemon keeps for good exist (it
    // starts them as requests overlap).
    {
        std::vector<std::thread> callers;
        const std::vector<std::string> tenants = {"", "rw", "rd"};
        std::vector<int> statuses(tenants.size() * 2, 0);
        for (size_t i = 0; i < statuses.size(); ++i) {
            callers.emplace_back([&, i] {
                statuses[i] =
                    query(tenants[i / 2], "SELECT pg_sleep(0.2)", i % 2 ? "fdw" : "pg").status;
            });
        }
        for (std::thread& caller : callers) {
            caller.join();
        }
        ASSERT_EQ(statuses, std::vector<int>(statuses.size(), 200));
    }
    const int threads_before = kq_test::threadCount(daemon_->pid());
    ASSERT_GT(threads_before, 0);

    for (const SilenceCase& c : cases) {
        SCOPED_TRACE(std::string(c.moment) + ", tenant '" + c.tenant + "'");
        if (c.fresh_session) {
            ASSERT_TRUE(server_->adminExec(
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" +
                server_->user() + "' AND datname = '" + server_->database() + "'"));
        }
        std::unique_ptr<CatalogueLock> lock;
        if (c.lock_catalogue) {
            lock = std::make_unique<CatalogueLock>(*server_, kLockerPassword);
            ASSERT_TRUE(lock->held()) << lock->error();
        }
        relay_->arm(c.trigger);
        const Clock::time_point sent = Clock::now();
        const kq_test::HttpResponse answer = query(c.tenant, c.sql, c.source);
        const auto took = Clock::now() - sent;
        EXPECT_TRUE(relay_->frozen()) << "the relay never froze: the case tests nothing";
        EXPECT_LE(took, std::chrono::milliseconds(kTimeoutMs) + kStatedBound + kSlack)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        if (c.status != 0) {
            EXPECT_EQ(answer.status, c.status) << answer.body;
        }
        EXPECT_NE(answer.body.find(c.error), std::string::npos) << answer.body;

        // Nothing stays held while the relay is still silent.
        json status;
        int threads = 0;
        for (const Clock::time_point give_up = Clock::now() + kSettleWithin; Clock::now() < give_up;
             std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
            status = sourceStatus(c.source);
            threads = kq_test::threadCount(daemon_->pid());
            if (status.value("pool_in_use", -1) == 0 && status.value("pool_waiting", -1) == 0 &&
                threads <= threads_before) {
                break;
            }
        }
        EXPECT_EQ(status.value("pool_in_use", -1), 0) << status.dump();
        EXPECT_EQ(status.value("pool_waiting", -1), 0) << status.dump();
        EXPECT_LE(threads, threads_before);

        lock.reset();
        relay_->resume();
        const kq_test::HttpResponse next =
            query(c.tenant, "SELECT 1 AS one", c.source, kAfterResumeTimeoutMs);
        EXPECT_EQ(next.status, 200) << next.body;
    }
}

// A write whose statement reached the server before the link froze (the server ran it and
// committed; its answer never came back) is answered within the bound with the time-out and that
// it may have taken effect, through both routes, with and without a key that writes; the row is
// there once the server has committed it. Before, the answer was the time-out alone, which reads
// as not done. A read-only key's statement, which writes nothing, is answered with the time-out
// alone.
TEST_F(PostgreSQLSilenceTest, AWriteWhoseAnswerTheLinkLostIsAnsweredThatItMayHaveTakenEffect) {
    ASSERT_TRUE(
        server_->adminExec("CREATE TABLE IF NOT EXISTS kq_landed(v TEXT); ALTER TABLE "
                           "kq_landed OWNER TO " +
                           server_->user()));
    // How long the server may take to commit what reached it.
    constexpr auto kCommitWithin = std::chrono::seconds(20);
    struct Case {
        const char* route;
        std::string tenant;
        std::string sql;
        std::string error_end;  // what follows the time-out's text
        long rows;              // rows of the statement's value once the server is done
    };
    const std::string timed_out = "Query timed out after " + std::to_string(kTimeoutMs) +
                                  " ms: the database server did not answer";
    const auto insert = [](const std::string& value) {
        return "INSERT INTO kq_landed(v) VALUES ('" + value + "')";
    };
    const std::vector<Case> cases = {
        {"/api/v1/data/execute", "", insert("execute keyless"), kMayHaveActed, 1},
        {"/api/v1/data/execute", "rw", insert("execute rw"), kMayHaveActed, 1},
        {"/api/v1/data/query", "", insert("query keyless") + " RETURNING v", kMayHaveActed, 1},
        {"/api/v1/data/query", "rw", insert("query rw") + " RETURNING v", kMayHaveActed, 1},
        {"/api/v1/data/query", "rd", "SELECT v FROM kq_landed WHERE v = 'read'", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.route) + ", tenant '" + c.tenant + "': " + c.sql);
        relay_->arm({"kq_landed", true});
        const json body = {{"source_id", "pg"}, {"sql", c.sql}, {"timeout_ms", kTimeoutMs}};
        const Clock::time_point sent = Clock::now();
        const kq_test::HttpResponse answer =
            kq_test::requestAs(daemon_->port(), c.tenant, "POST", c.route, body.dump());
        const auto took = Clock::now() - sent;
        EXPECT_TRUE(relay_->frozen()) << "the relay never froze: the case tests nothing";
        EXPECT_LE(took, std::chrono::milliseconds(kTimeoutMs) + kStatedBound + kSlack)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(answer.status, 500) << answer.body;
        const json error = json::parse(answer.body, nullptr, false);
        EXPECT_EQ(error.is_object() ? error.value("error", "") : "", timed_out + c.error_end)
            << answer.body;
        // The server, reached straight, commits what it was sent whatever the link does.
        const std::string value = c.sql.substr(c.sql.find('\'') + 1);
        const std::string count =
            "SELECT count(*) FROM kq_landed WHERE v = '" + value.substr(0, value.find('\'')) + "'";
        long rows = -1;
        for (const Clock::time_point give_up = Clock::now() + kCommitWithin;
             rows != c.rows && Clock::now() < give_up;
             std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
            std::string found;
            rows = server_->runClientTool({"psql", "-Atc", count}, &found)
                       ? std::atol(found.c_str())
                       : -1;
        }
        EXPECT_EQ(rows, c.rows);
        relay_->resume();
        const kq_test::HttpResponse next =
            query(c.tenant, "SELECT 1 AS one", "pg", kAfterResumeTimeoutMs);
        EXPECT_EQ(next.status, 200) << next.body;
    }
}

}  // namespace

namespace {

// As PostgreSQLSilenceTest, with the daemon built without sanitizers where there is one
// (KQ_PLAIN_DAEMON): it reads rows at the speed a user's daemon does, so that the megabytes a
// link brings before it freezes come well within the request's time-out on a loaded machine.
class PostgreSQLSilenceTestFastReader : public PostgreSQLSilenceTest {
  protected:
    void SetUp() override {
        binary_ = kq_test::plainDaemonBinary();
        PostgreSQLSilenceTest::SetUp();
    }
};

// A link that freezes while large rows arrive (200 KB each, 400 MB in all) is answered with the
// time-out alone, within the request's time-out and the stated bound, as a freeze during a
// statement is, however many rows came before it. A statement of a caller that may write (outside
// a read-only transaction) may have written, which its answer adds. The link freezes once it has
// brought a number of rows, on any machine; each time-out leaves a loaded one room to bring them
// first.
TEST_F(PostgreSQLSilenceTestFastReader, ALinkFrozenWhileLargeRowsAreReadIsAnsweredWithinTheBound) {
    constexpr size_t kRowBytes = 200000;
    const std::string rows = "SELECT repeat('x', " + std::to_string(kRowBytes) +
                             ") AS kq_large_rows FROM generate_series(1, 2000)";
    struct Case {
        int timeout_ms;
        size_t rows_before;  // rows the link brings before it freezes inside the next
        std::string tenant;
    };
    const std::vector<Case> cases = {
        {10000, 100, ""},
        {3000, 2, "rw"},
        {1500, 10, ""},
        {1500, 2, "rd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("time-out " + std::to_string(c.timeout_ms) + " ms, frozen after " +
                     std::to_string(c.rows_before) + " rows, tenant '" + c.tenant + "'");
        // Each row's message holds a little more than its value: the link freezes inside the
        // row after the last it brings whole.
        relay_->arm({"kq_large_rows", true, (c.rows_before + 1) * kRowBytes});
        const Clock::time_point sent = Clock::now();
        const kq_test::HttpResponse answer = query(c.tenant, rows, "pg", c.timeout_ms);
        const auto took = Clock::now() - sent;
        EXPECT_TRUE(relay_->frozen()) << "the relay never froze: the case tests nothing";
        EXPECT_LE(took, std::chrono::milliseconds(c.timeout_ms) + kStatedBound + kSlack)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(answer.status, 500) << answer.body.substr(0, 300);
        const json error = json::parse(answer.body, nullptr, false);
        EXPECT_EQ(error.is_object() ? error.value("error", "") : "",
                  "Query timed out after " + std::to_string(c.timeout_ms) +
                      " ms: the database server did not answer" +
                      (c.tenant == "rd" ? "" : kMayHaveActed))
            << answer.body.substr(0, 300);
        // Without the rows read before the freeze, however many.
        const json carried = error.is_object() ? error.value("rows", json()) : json();
        EXPECT_TRUE(carried.is_array() && carried.empty()) << carried.size() << " rows answered";
        relay_->resume();
        const kq_test::HttpResponse next =
            query(c.tenant, "SELECT 1 AS one", "pg", kAfterResumeTimeoutMs);
        EXPECT_EQ(next.status, 200) << next.body;
    }
}

}  // namespace
