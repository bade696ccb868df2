// End-to-end tests of PostgreSQL sources: the built daemon talks to a private
// server started by the test, over the HTTP routes a client uses.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_answer.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/storage_daemon.h"
#include "postgres_server.h"
#include "read_only_keys.h"
#include "running_statements.h"

namespace {

using korvax::test::PostgresServer;
using kq_test::statementsRunning;
using nlohmann::json;

class PostgreSQLRoutesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = PostgresServer::create(&setup_error_);
        if (server_ != nullptr) {
            const std::string owner = server_->user();
            ok_ = server_->adminExec(
                "DROP TABLE IF EXISTS items;"
                "CREATE TABLE items (id SERIAL PRIMARY KEY, name TEXT NOT NULL, qty INTEGER);"
                "INSERT INTO items (name, qty) VALUES ('apple', 3), ('pear', NULL), ('plum', 7);"
                "ALTER TABLE items OWNER TO " +
                    owner + ";",
                &setup_error_);
        }
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "cannot start PostgreSQL: " << setup_error_;
        ASSERT_TRUE(ok_) << setup_error_;
        daemon_ = std::make_unique<kq_test::DaemonProcess>();
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }

    static json source(const std::string& id, const std::string& mode) {
        return {{"id", id},
                {"type", "postgresql"},
                {"access_mode", mode},
                {"host", server_->host()},
                {"port", server_->port()},
                {"database", server_->database()},
                {"username", server_->user()},
                {"password", server_->password()},
                {"pool_config", {{"min_connections", 1}, {"max_connections", 1}}}};
    }

    // source() logging in as `user`.
    static std::string loginSource(const std::string& id, const std::string& mode,
                                   const std::string& user, const std::string& password) {
        json body = source(id, mode);
        body["username"] = user;
        body["password"] = password;
        return body.dump();
    }

    kq_test::HttpResponse request(const std::string& method, const std::string& path,
                                  const std::string& body = "") {
        const kq_test::HttpResponse response =
            kq_test::httpRequest(daemon_->port(), method, path, body);
        answers_ += response.body + "\n";
        return response;
    }

    json requestJson(const std::string& method, const std::string& path, const std::string& body,
                     int expected_status) {
        return kq_test::expectJsonAnswer(request(method, path, body), expected_status,
                                         method + " " + path);
    }

    json run(const std::string& route, const std::string& id, const std::string& sql,
             const std::vector<std::string>& params, int expected_status) {
        const json body = {{"source_id", id}, {"sql", sql}, {"params", params}};
        return requestJson("POST", route, body.dump(), expected_status);
    }

    static std::unique_ptr<PostgresServer> server_;
    static std::string setup_error_;
    static bool ok_;
    std::unique_ptr<kq_test::DaemonProcess> daemon_;
    std::string answers_;  // every answer body, to look for the password in
};

// Sends a query of `tenant` ("" sends no key) on a connection of its own, which the caller keeps
// and closes; the socket, or -1. Its answer waits on the socket (readHeldAnswer).
int sendHeldQuery(int port, const std::string& tenant, const json& body) {
    const int fd = kq_test::connectLoopback(port);
    if (fd < 0) {
        return -1;
    }
    const std::string text = body.dump();
    std::string sent = "POST /api/v1/data/query HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!tenant.empty()) {
        sent += "X-API-Key: " + kq_test::tenantKey(tenant) + "\r\n";
    }
    sent += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    if (send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// The answer to a query sent by sendHeldQuery, read to the daemon's close (a bound keeps a
// faulty build from holding the test for ever); closes the socket.
kq_test::HttpResponse readHeldAnswer(int fd) {
    constexpr timeval kAnswerBound{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerBound, sizeof(kAnswerBound));
    const kq_test::HttpResponse answer = kq_test::parseHttpResponse(kq_test::receiveUntilClose(fd));
    close(fd);
    return answer;
}

// A session of the test's own on the server, apart from the daemon's, as the test role, in the
// test database or in `database`: it holds advisory locks that the daemon's statements wait for,
// so that they end when the test says, or stands for another program using the server.
class LockHolder {
  public:
    explicit LockHolder(PostgresServer& server, const std::string& database = "")
        : connection_(nullptr, &PQfinish) {
        const char* const keys[] = {"host", "port", "user", "password", "dbname", nullptr};
        const std::string port = std::to_string(server.port());
        const std::string& dbname = database.empty() ? server.database() : database;
        const char* const values[] = {server.host().c_str(), port.c_str(),
                                      server.user().c_str(), server.password().c_str(),
                                      dbname.c_str(),        nullptr};
        connection_.reset(PQconnectdbParams(keys, values, 0));
    }
    bool connected() const { return PQstatus(connection_.get()) == CONNECTION_OK; }
    std::string error() const { return PQerrorMessage(connection_.get()); }
    // Runs `sql`; whether it returned rows.
    bool exec(const char* sql) {
        std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection_.get(), sql),
                                                             &PQclear);
        return PQresultStatus(result.get()) == PGRES_TUPLES_OK;
    }
    // Runs `sql` (one statement or several); whether its last one succeeded.
    bool succeeds(const std::string& sql) {
        std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection_.get(), sql.c_str()),
                                                             &PQclear);
        const ExecStatusType status = PQresultStatus(result.get());
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }

  private:
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
};

// What a separate session of the test role answers to `sql`, in psql's unaligned form.
std::string psqlAnswer(PostgresServer& server, const std::string& sql) {
    std::string output;
    server.runClientTool({"psql", "-Atc", sql}, &output);
    return output;
}

std::unique_ptr<PostgresServer> PostgreSQLRoutesTest::server_;
std::string PostgreSQLRoutesTest::setup_error_;
bool PostgreSQLRoutesTest::ok_ = false;

TEST_F(PostgreSQLRoutesTest, SourceAddedOverHttpQueriesWritesDescribesAndNeverShowsItsPassword) {
    EXPECT_EQ(requestJson("POST", "/api/v1/data/sources", source("pg", "rw").dump(), 201),
              json({{"id", "pg"}, {"status", "created"}}));
    EXPECT_EQ(requestJson("POST", "/api/v1/data/sources", source("pgro", "").dump(), 201),
              json({{"id", "pgro"}, {"status", "created"}}));

    const json listed = run("/api/v1/data/query", "pgro",
                            "SELECT name, qty FROM items WHERE id <= $1 ORDER BY id", {"2"}, 200);
    EXPECT_EQ(listed["columns"], json({"name", "qty"}));
    EXPECT_EQ(listed["rows"],
              json({{{"name", "apple"}, {"qty", "3"}}, {{"name", "pear"}, {"qty", ""}}}));
    EXPECT_EQ(listed["row_count"], 2);

    const json inserted = run("/api/v1/data/execute", "pg",
                              "INSERT INTO items (name, qty) VALUES ($1, $2)", {"fig", "5"}, 200);
    EXPECT_EQ(inserted["success"], true);
    EXPECT_EQ(inserted["affected_rows"], 1);
    const json seen =
        run("/api/v1/data/query", "pgro", "SELECT qty FROM items WHERE name = $1", {"fig"}, 200);
    EXPECT_EQ(seen["rows"], json({{{"qty", "5"}}}));

    // A read-only source refuses statements, and writes sent as queries, whatever their text.
    EXPECT_EQ(run("/api/v1/data/execute", "pgro", "DELETE FROM items", {}, 500)["error"],
              "Data source is read-only");
    for (const std::string sql :
         {"DELETE FROM items", "SET TRANSACTION READ WRITE; DELETE FROM items"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(run("/api/v1/data/query", "pgro", sql, {}, 500)["success"], false);
    }
    EXPECT_EQ(run("/api/v1/data/query", "pg", "SELECT count(*) AS n FROM items", {}, 200)["rows"],
              json({{{"n", "4"}}}));

    const json tables = requestJson("GET", "/api/v1/data/sources/pg/tables", "", 200);
    EXPECT_NE(std::find(tables.begin(), tables.end(), json("items")), tables.end())
        << tables.dump();
    const json schema = requestJson("GET", "/api/v1/data/sources/pg/schema", "", 200);
    EXPECT_EQ(schema["source_id"], "pg");
    bool described = false;
    for (const json& table : schema["tables"]) {
        if (table["name"] != "items") {
            continue;
        }
        described = true;
        ASSERT_EQ(table["columns"].size(), 3u) << table.dump();
        EXPECT_EQ(table["columns"][0]["name"], "id");
        EXPECT_EQ(table["columns"][0]["primary_key"], true);
        EXPECT_EQ(table["columns"][1]["nullable"], false);
    }
    EXPECT_TRUE(described) << schema.dump();

    EXPECT_EQ(requestJson("POST", "/api/v1/data/sources/pg/test", "", 200),
              json({{"status", "ok"}}));
    request("GET", "/api/v1/data/sources");
    request("GET", "/api/v1/data/sources/pg");
    request("GET", "/metrics");
    request("GET", "/health");
    EXPECT_EQ(answers_.find(server_->password()), std::string::npos) << answers_;

    const kq_test::ProcessResult ended = daemon_->stop();
    EXPECT_EQ(ended.exit_code, 0);
    EXPECT_NE(ended.out.find("Added data source: pg (postgresql)"), std::string::npos) << ended.out;
    EXPECT_EQ(ended.out.find(server_->password()), std::string::npos);
    EXPECT_EQ(ended.err.find(server_->password()), std::string::npos);
}

// A result larger than the request memory budget passes through it a row at a time: streamed
// into a query's answer (200, every row), or, kept whole for a statement's answer, refused where
// it passes one request's share (500: any text of a source that writes may have written, which
// the answer says, so never 413). Either way the daemon's resident memory grows by less than the
// budget while the rows are read, and the pooled connection serves the next request, whose text
// of several statements answers the last one's rows.
TEST_F(PostgreSQLRoutesTest, ResultsBeyondTheRequestMemoryBudgetPassThroughItARowAtATime) {
    constexpr long kMiB = 1024 * 1024;
    constexpr long kBudgetMiB = 64;
    constexpr long kRowBytes = 4000000;
    constexpr long kRows = 48;  // three times the budget
    const std::string sql = "SELECT repeat('x', " + std::to_string(kRowBytes) +
                            ") AS v FROM generate_series(1, " + std::to_string(kRows) + ")";
    // Peak memory is only measured of a daemon built without sanitizers (their allocator keeps
    // freed memory and pads every block).
    const std::string plain = kq_test::plainDaemonBinary();
    kq_test::DaemonProcess budgeted;
    if (!plain.empty()) {
        budgeted.setBinary(plain);
    }
    kq_test::startStorageDaemon(budgeted, {{"request_memory_budget_mb", kBudgetMiB}});
    ASSERT_EQ(
        kq_test::callJson(budgeted, "POST", "/api/v1/data/sources", source("big", "rw").dump())
            .status,
        201);
    struct Case {
        const char* route;
        int status;
    };
    for (const Case& c : {Case{"/api/v1/data/query", 200}, Case{"/api/v1/data/execute", 500}}) {
        SCOPED_TRACE(c.route);
        // "5" resets the peak (VmHWM) to the present size.
        ASSERT_TRUE(static_cast<bool>(
            std::ofstream("/proc/" + std::to_string(budgeted.pid()) + "/clear_refs") << "5"));
        const long before_kib = kq_test::residentKiB(budgeted.pid());
        const kq_test::HttpResponse reply = kq_test::callPatiently(
            budgeted, "POST", c.route,
            json{{"source_id", "big"}, {"sql", sql}, {"timeout_ms", 600000}}.dump());
        const long grown_kib = kq_test::peakResidentKiB(budgeted.pid()) - before_kib;
        EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 300);
        if (c.status == 200) {
            EXPECT_GT(reply.body.size(), static_cast<size_t>(kRows * kRowBytes));
            EXPECT_NE(reply.body.find("\"row_count\":" + std::to_string(kRows)), std::string::npos);
        } else {
            EXPECT_EQ(reply.body,
                      json({{"error",
                             "Request stopped: request memory budget exhausted after its work "
                             "acted outside the daemon (a statement sent to a database, a change "
                             "asked of a peer), which may have taken effect: check what it did "
                             "before repeating it"}})
                          .dump());
        }
        std::printf("[ measure  ] %s: peak resident memory grew by %ld KiB\n", c.route, grown_kib);
        if (!plain.empty()) {
            EXPECT_LT(grown_kib * 1024, kBudgetMiB * kMiB);
        }
        const json next = kq_test::expectJsonAnswer(
            kq_test::callJson(
                budgeted, "POST", "/api/v1/data/query",
                json{{"source_id", "big"}, {"sql", "SELECT 'first' AS v; SELECT 'after' AS w"}}
                    .dump()),
            200, "the next query");
        EXPECT_EQ(next["rows"], json({{{"w", "after"}}}));
    }
}

// What the server sends is charged before libpq holds it. Rows, notices, warnings and error texts
// of 200 MB each, asked for by a key that may only read from four addresses at once, are answered
// for the budget (413: none could ever fit a 64 MiB budget) while the daemon's resident memory
// stays within its idle figure, the budget and kResidentMarginMiB (the README's bound; before,
// each such message was held whole, some several times, and the pooled sessions kept it); it
// comes back near its idle figure, and the source serves on.
TEST_F(PostgreSQLRoutesTest, MessagesPastTheShareAreRefusedBeforeTheyAreHeld) {
    const std::string plain = kq_test::plainDaemonBinary();
    if (plain.empty()) {
        GTEST_SKIP() << "resident memory of a sanitized daemon says nothing; KQ_PLAIN_DAEMON unset";
    }
    constexpr long kBudgetMiB = 64;
    constexpr long kResidentMarginMiB = 64;
    constexpr int kAddresses = 4;
    // How long the resident memory may take to come back once the requests are answered.
    constexpr auto kReturnBound = std::chrono::seconds(30);
    kq_test::DaemonProcess budgeted;
    budgeted.setBinary(plain);
    kq_test::startStorageDaemon(budgeted, {{"request_memory_budget_mb", kBudgetMiB}});
    json pg = source("pg", "rw");
    pg["pool_config"] = {{"min_connections", 1}, {"max_connections", 8}};
    ASSERT_EQ(kq_test::callJson(budgeted, "POST", "/api/v1/data/sources", pg.dump()).status, 201);
    kq_test::addTenantsWithKeys(budgeted.port(), {{"reader", json::array({"pg"})}});
    const auto query = [&budgeted](const std::string& address, const std::string& sql) {
        return kq_test::httpRequestFrom(
            address, budgeted.port(), "POST", "/api/v1/data/query",
            json{{"source_id", "pg"}, {"sql", sql}, {"timeout_ms", 120000}}.dump(),
            {{"X-API-Key", kq_test::tenantKey("reader")}});
    };
    ASSERT_EQ(query("127.0.0.1", "SELECT 1 AS one").status, 200);
    const long idle_kib = kq_test::residentKiB(budgeted.pid());
    struct Row {
        const char* what;
        const char* sql;
    };
    const Row table[] = {
        {"a row", "SELECT repeat('x', 200000000) AS a"},
        {"a notice", "DO $$ BEGIN RAISE NOTICE '%', repeat('N', 200000000); END $$"},
        {"a warning", "DO $$ BEGIN RAISE WARNING '%', repeat('W', 200000000); END $$"},
        {"an error text", "DO $$ BEGIN RAISE EXCEPTION '%', repeat('E', 200000000); END $$"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        // The peak is measured from here ("5" resets VmHWM to the present size).
        ASSERT_TRUE(static_cast<bool>(
            std::ofstream("/proc/" + std::to_string(budgeted.pid()) + "/clear_refs") << "5"));
        std::vector<kq_test::HttpResponse> answers(kAddresses);
        std::vector<std::thread> clients;
        for (int i = 0; i < kAddresses; ++i) {
            clients.emplace_back(
                [&, i] { answers[i] = query("127.0.0." + std::to_string(2 + i), row.sql); });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        const long peak_kib = kq_test::peakResidentKiB(budgeted.pid());
        std::printf("[ measure  ] %s from %d addresses: idle %ld KiB, peak %ld KiB\n", row.what,
                    kAddresses, idle_kib, peak_kib);
        for (const kq_test::HttpResponse& answer : answers) {
            EXPECT_EQ(answer.status, 413) << answer.body.substr(0, 300);
            EXPECT_NE(answer.body.find("Request needs more memory than the request memory budget "
                                       "gives one request"),
                      std::string::npos)
                << answer.body.substr(0, 300);
        }
        EXPECT_LE(peak_kib - idle_kib, (kBudgetMiB + kResidentMarginMiB) * 1024);
    }
    // Nothing of it stays: not in the sessions, not in the allocator.
    const auto returned_by = std::chrono::steady_clock::now() + kReturnBound;
    long resident_kib = kq_test::residentKiB(budgeted.pid());
    while (resident_kib - idle_kib > kResidentMarginMiB * 1024 &&
           std::chrono::steady_clock::now() < returned_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        resident_kib = kq_test::residentKiB(budgeted.pid());
    }
    std::printf("[ measure  ] after: %ld KiB resident\n", resident_kib);
    EXPECT_LE(resident_kib - idle_kib, kResidentMarginMiB * 1024);
    EXPECT_EQ(query("127.0.0.2", "SELECT 1 AS one").status, 200);
}

// libpq never shrinks the buffers a message grew: a session through which a message of more
// than 1 MiB went (sent or received) is closed when it is given back, and the next request is
// served on a fresh one; after small messages the session is kept.
TEST_F(PostgreSQLRoutesTest, SessionsThroughWhichALargeMessageWentAreNotPooled) {
    ASSERT_EQ(requestJson("POST", "/api/v1/data/sources", source("one", "rw").dump(), 201)["id"],
              "one");
    const auto session = [this] {
        return run("/api/v1/data/query", "one", "SELECT pg_backend_pid() AS pid", {},
                   200)["rows"][0]["pid"];
    };
    const std::string large = std::to_string(4 * 1024 * 1024);
    struct Row {
        const char* what;
        std::string sql;
        std::vector<std::string> params;
        bool kept;
    };
    const Row table[] = {
        {"small messages", "DO $$ BEGIN RAISE NOTICE 'hello'; END $$", {}, true},
        {"a large row", "SELECT repeat('r', " + large + ") AS a", {}, false},
        {"a large notice",
         "DO $$ BEGIN RAISE NOTICE '%', repeat('n', " + large + "); END $$",
         {},
         false},
        {"a large error text",
         "DO $$ BEGIN RAISE EXCEPTION '%', repeat('e', " + large + "); END $$",
         {},
         false},
        {"a large value sent",
         "SELECT length($1) AS n",
         {std::string(2 * 1024 * 1024, 'v')},
         false},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        const json before = session();
        const json body = {{"source_id", "one"}, {"sql", row.sql}, {"params", row.params}};
        const kq_test::HttpResponse answer = request("POST", "/api/v1/data/query", body.dump());
        EXPECT_TRUE(answer.status == 200 || answer.status == 500) << answer.body.substr(0, 300);
        EXPECT_EQ(session() == before, row.kept);
    }
}

// The answer to `sql` on `source` sent through /api/v1/data/`route` with the key of `tenant` (""
// sends none), which is expected to have `status` and, when that is 500, the error `error`.
json expectSqlAnswer(int port, const std::string& tenant, const std::string& route,
                     const std::string& source, const std::string& sql, int status,
                     const std::string& error) {
    SCOPED_TRACE(tenant + " " + route + " on " + source + ": " + sql);
    const json answer =
        kq_test::expectJsonAnswer(kq_test::requestAs(port, tenant, "POST", "/api/v1/data/" + route,
                                                     kq_test::sqlBody(source, sql)),
                                  status, sql);
    if (status == 500) {
        EXPECT_EQ(answer.value("error", ""), error);
    }
    return answer;
}

// A request is a session: a text that ends inside a transaction it began is rolled back and
// answered as a failure that says so, for a key that writes and for the operator, through either
// route; what it committed before stays, and the next borrower of the one pooled session writes
// for good.
TEST_F(PostgreSQLRoutesTest, TransactionLeftOpenByACallerIsRolledBackBeforeTheNextBorrower) {
    ASSERT_EQ(requestJson("POST", "/api/v1/data/sources", source("one", "rw").dump(), 201)["id"],
              "one");
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"wr", json{"one:rw"}}});
    const std::string left_open =
        "The SQL text ended inside a transaction, which was rolled back: what the text did in it "
        "is not kept (end each transaction a text begins with COMMIT or ROLLBACK within the same "
        "text)";
    struct Case {
        std::string tenant;
        std::string route;
        std::string sql;
        int status;        // 500: answered as left open
        std::string name;  // the row's name ("": none), and whether it is there afterwards
        bool kept;
    };
    const std::string insert = "INSERT INTO items (name) VALUES ";
    const std::vector<Case> cases = {
        {"", "execute", "BEGIN; " + insert + "('open-1')", 500, "open-1", false},
        {"wr", "execute", "BEGIN; " + insert + "('open-2')", 500, "open-2", false},
        {"wr", "query", "begin transaction; " + insert + "('open-3'); SELECT 1", 500, "open-3",
         false},
        {"", "query", "BEGIN; " + insert + "('open-4'); COMMIT; BEGIN", 500, "open-4", true},
        {"", "execute", "BEGIN", 500, "", false},
        // On the session the BEGIN was sent on: the pool has one connector.
        {"", "execute", insert + "('kept-1')", 200, "kept-1", true},
        {"wr", "execute", "BEGIN; " + insert + "('kept-2'); COMMIT", 200, "kept-2", true},
        {"", "execute", "START TRANSACTION; " + insert + "('gone'); ROLLBACK", 200, "gone", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        expectSqlAnswer(port, c.tenant, c.route, "one", c.sql, c.status, left_open);
        if (!c.name.empty()) {
            EXPECT_EQ(
                psqlAnswer(*server_, "SELECT count(*) FROM items WHERE name = '" + c.name + "'"),
                c.kept ? "1\n" : "0\n");
        }
    }
}

// The pooled session dies with a server restart; the next request is served
// on a fresh one (the pool validates what it lends).
TEST_F(PostgreSQLRoutesTest, QueriesAreServedAgainAfterTheServerRestarts) {
    json with_schema = source("pg", "rw");
    with_schema["schema"] = "public";
    ASSERT_EQ(requestJson("POST", "/api/v1/data/sources", with_schema.dump(), 201)["id"], "pg");
    const std::string sql = "SELECT name FROM items WHERE id = $1";
    EXPECT_EQ(run("/api/v1/data/query", "pg", sql, {"1"}, 200)["rows"],
              json({{{"name", "apple"}}}));

    std::string error;
    ASSERT_TRUE(server_->restart(&error)) << error;
    EXPECT_EQ(run("/api/v1/data/query", "pg", sql, {"1"}, 200)["rows"],
              json({{{"name", "apple"}}}));
    EXPECT_EQ(requestJson("POST", "/api/v1/data/sources/pg/test", "", 200),
              json({{"status", "ok"}}));
}

TEST_F(PostgreSQLRoutesTest, WrongPasswordAndSourcesWithoutClientSupportAreRefusedWith400) {
    json wrong = source("bad", "rw");
    wrong["password"] = "wrong-pw-7c1e";
    const std::string refused =
        requestJson("POST", "/api/v1/data/sources", wrong.dump(), 400)["error"];
    EXPECT_EQ(refused.rfind("Failed to add data source: ", 0), 0u) << refused;
    EXPECT_NE(refused.find("password authentication failed"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("wrong-pw-7c1e"), std::string::npos) << refused;

    struct Row {
        std::string type;
        std::string message;
    };
    const std::vector<Row> rows = {{"mysql", "MySQL support not compiled in"},
                                   {"db2", "No DB2 driver available"},
                                   {"db2_odbc", "ODBC support not compiled in"},
                                   {"db2_cli", "DB2 CLI support not compiled in"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        const json body = {{"id", "x-" + row.type}, {"type", row.type},
                           {"host", "127.0.0.1"},   {"database", "sales"},
                           {"username", "ann"},     {"password", "secret-5d2b"}};
        EXPECT_EQ(requestJson("POST", "/api/v1/data/sources", body.dump(), 400),
                  json({{"error", "Failed to add data source: " + row.message}}));
    }
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources", "", 200), json::array());

    const kq_test::ProcessResult ended = daemon_->stop();
    for (const Row& row : rows) {
        EXPECT_NE(ended.err.find("Failed to connect: " + row.message + "\n"), std::string::npos)
            << ended.err;
    }
    EXPECT_EQ(ended.err.find("wrong-pw-7c1e"), std::string::npos);
    EXPECT_EQ(ended.err.find("secret-5d2b"), std::string::npos);
    EXPECT_EQ(ended.out.find("secret-5d2b"), std::string::npos);
}

TEST_F(PostgreSQLRoutesTest, AQueryWhoseClientHasGoneIsCancelledOnTheServer) {
    ASSERT_EQ(requestJson("POST", "/api/v1/data/sources", source("pg", "").dump(), 201)["id"],
              "pg");
    const std::string body =
        json{{"source_id", "pg"}, {"sql", "SELECT pg_sleep(600)"}, {"timeout_ms", 600000}}.dump();
    const int fd = kq_test::connectLoopback(daemon_->port());
    ASSERT_GE(fd, 0);
    const std::string sent =
        "POST /api/v1/data/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    while (requestJson("GET", "/api/v1/data/sources/pg", "", 200)["pool_in_use"] != 1) {
        std::this_thread::yield();
    }
    // The client goes away: the server's statement is cancelled and the one connector of the
    // source serves the next query (before, it waited for the sleep to end).
    close(fd);
    const json next = requestJson(
        "POST", "/api/v1/data/query",
        json{{"source_id", "pg"}, {"sql", "SELECT 1 AS one"}, {"timeout_ms", 20000}}.dump(), 200);
    EXPECT_EQ(next["rows"], json({{{"one", "1"}}}));
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources/pg", "", 200)["last_error"],
              "Query cancelled: the client has gone");
}

// A tenant key whose db_access names a source without ":rw" only reads it, through every route
// that runs SQL, whatever the statement does first to lift the transaction's mode; the pooled
// session it used writes again for the next borrower that may.
TEST_F(PostgreSQLRoutesTest, ReadOnlyGrantsWriteThroughNoRoute) {
    ASSERT_TRUE(
        server_->adminExec("DROP TABLE IF EXISTS ro_target, made_by_r1;"
                           "CREATE TABLE ro_target (id SERIAL PRIMARY KEY, qty INTEGER);"
                           "INSERT INTO ro_target (qty) VALUES (1), (2);"
                           "ALTER TABLE ro_target OWNER TO " +
                               server_->user() + ";",
                           &setup_error_))
        << setup_error_;
    // One connector: every request below borrows the session a read-only key used before.
    ASSERT_EQ(requestJson("POST", "/api/v1/data/sources", source("pg", "rw").dump(), 201)["id"],
              "pg");
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(
        port, {{"r1", json{"pg"}}, {"every", json{"*"}}, {"writer", json{"pg:rw"}}});
    // What a separate session sees: the table's rows, the schema's tables, the sequence.
    const auto state = [] {
        std::string output;
        server_->runClientTool(
            {"psql", "-Atc",
             "SELECT count(*), sum(qty) FROM ro_target;"
             "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
             "WHERE schemaname = 'public';"
             "SELECT last_value FROM ro_target_id_seq"},
            &output);
        return output;
    };
    const std::string before = state();
    ASSERT_NE(before.find("ro_target"), std::string::npos) << before;
    const std::string insert = "INSERT INTO ro_target (qty) VALUES (100)";
    kq_test::expectReadOnlyKeysWriteNothing(
        port, "pg", {"r1", "every"},
        {
            insert,
            "create table made_by_r1(y int)",
            "UPDATE ro_target SET qty = 0",
            "DELETE FROM ro_target",
            "WITH w AS (INSERT INTO ro_target (qty) VALUES (5) RETURNING 1) SELECT * FROM w",
            "SELECT nextval('ro_target_id_seq')",
            "CREATE TEMP TABLE scratch (a int)",
            "commit; " + insert,
            "commit",
            "end",
            "abort; " + insert,
            "rollback; " + insert,
            "set transaction read write; " + insert,
            "set transaction read write",
            "SET transaction_read_only = off",
            "begin read write",
            "start transaction read write; " + insert,
            "set session characteristics as transaction read write",
            "set session characteristics as transaction read write; " + insert,
            "SET default_transaction_read_only = off",
            "select set_config('transaction_read_only', 'off', false)",
            "select set_config('default_transaction_read_only', 'off', false)",
            "DO $$ BEGIN " + insert + "; END $$",
            "DO $$ BEGIN SET TRANSACTION READ WRITE; " + insert + "; END $$",
            "DO $$ BEGIN PERFORM set_config('transaction_read_only', 'off', false); " + insert +
                "; END $$",
            "DO $$ BEGIN COMMIT; " + insert + "; END $$",
            "prepare sneaky as " + insert,
            "execute sneaky",
            "SELECT pg_advisory_lock(4242)",
            "savepoint s; " + insert,
        },
        insert, state);
    kq_test::expectReadOnlyKeysRead(port, "pg", {"r1", "every"},
                                    "SELECT count(*) AS n FROM ro_target", "2", "ro_target", state);
    // Nor does the session keep what a read-only key prepared or locked beyond its transaction.
    EXPECT_EQ(kq_test::requestAs(port, "", "POST", "/api/v1/data/query",
                                 kq_test::sqlBody("pg", "execute sneaky"))
                  .status,
              500);
    std::string locks;
    ASSERT_TRUE(server_->runClientTool(
        {"psql", "-Atc", "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"}, &locks))
        << locks;
    EXPECT_EQ(locks, "0\n");
    // The session is neither read-only nor left with any characteristic for those who may write.
    for (const char* setting : {"transaction_read_only", "default_transaction_read_only"}) {
        const json shown = kq_test::expectJsonAnswer(
            kq_test::requestAs(port, "", "POST", "/api/v1/data/query",
                               kq_test::sqlBody("pg", std::string("SHOW ") + setting)),
            200, setting);
        EXPECT_EQ(shown["rows"][0][setting], "off") << setting;
    }
    kq_test::expectWritersWrite(port, "pg", {"writer", ""}, insert);
    std::string output;
    ASSERT_TRUE(server_->runClientTool(
        {"psql", "-Atc", "SELECT count(*) FROM ro_target WHERE qty = 100"}, &output))
        << output;
    EXPECT_EQ(output, "4\n");
}

// A login role (made once per server) with `attributes` and the grants in `grants`.
void ensureLoginRole(PostgresServer& server, const std::string& role, const std::string& password,
                     const std::string& attributes, const std::string& grants) {
    std::string error;
    ASSERT_TRUE(
        server.adminExec("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE "
                         "rolname = '" +
                             role + "') THEN CREATE ROLE " + role + " LOGIN " + attributes +
                             " PASSWORD '" + password + "'; END IF; END $$;" + grants,
                         &error))
        << error;
}

// One request of a table: with the key of `tenant` ("" sends none), `sql` on `source` through
// /api/v1/data/query answers `status`; a 200 answers one row {"one": "1"}, a 403 the error
// `error`, any other status an error holding it (the database's words around it).
struct QueryRow {
    std::string tenant;
    std::string source;
    std::string sql;
    int status;
    std::string error;
};

void expectQueryRows(int port, const std::vector<QueryRow>& rows) {
    for (const QueryRow& row : rows) {
        SCOPED_TRACE(row.tenant + " on " + row.source + ": " + row.sql);
        const json answer = kq_test::expectJsonAnswer(
            kq_test::requestAs(port, row.tenant, "POST", "/api/v1/data/query",
                               kq_test::sqlBody(row.source, row.sql)),
            row.status, row.sql);
        if (row.status == 200) {
            EXPECT_EQ(answer.value("rows", json()), json({{{"one", "1"}}}));
        } else if (row.status == 403) {
            EXPECT_EQ(answer.value("error", ""), row.error);
        } else {
            EXPECT_NE(answer.value("error", "").find(row.error), std::string::npos)
                << answer.dump();
        }
    }
}

// The source routes at `paths`, asked with the key of tenant "rd", each answer 403 with an error
// that holds `reason`.
void expectReaderRefusedOnRoutes(int port, const std::vector<std::string>& paths,
                                 const std::string& reason) {
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const kq_test::HttpResponse reply = kq_test::requestAs(port, "rd", "GET", path);
        EXPECT_EQ(reply.status, 403);
        EXPECT_NE(reply.body.find(reason), std::string::npos) << reply.body;
    }
}

// A read-only mode holds nothing back from a login role that acts outside transactions: a
// superuser runs programs and reads files on the server, a member of pg_signal_backend ends other
// sessions of its role. A grant that only reads such a source is refused with the reason on every
// route of it; a write grant, and the operator, keep it. COPY is refused to every read-only
// request.
TEST_F(PostgreSQLRoutesTest, ReadGrantsAreRefusedOnSourcesWhoseLoginActsBeyondItsTables) {
    ensureLoginRole(*server_, "kq_super", "super-pw-41", "SUPERUSER", "");
    ensureLoginRole(*server_, "kq_signal", "signal-pw-42", "",
                    "GRANT pg_signal_backend TO kq_signal; GRANT SELECT ON items TO kq_signal;");
    for (const std::string& body :
         {loginSource("super", "rw", "kq_super", "super-pw-41"),
          loginSource("super_ro", "", "kq_super", "super-pw-41"),
          loginSource("signal", "rw", "kq_signal", "signal-pw-42"), source("plain", "rw").dump()}) {
        ASSERT_EQ(request("POST", "/api/v1/data/sources", body).status, 201) << answers_;
    }
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd", json{"super", "super_ro", "signal", "plain"}},
                                       {"wr", json{"super:rw", "super_ro:rw"}}});
    const std::string superuser =
        "A read grant cannot hold on this data source: the login role is a superuser";
    const std::string signaller =
        "A read grant cannot hold on this data source: the login role is a member of "
        "pg_signal_backend";
    const std::string copy_refused = "A read-only request cannot run COPY";
    expectQueryRows(
        port, {
                  {"rd", "super", "COPY (SELECT 1) TO PROGRAM 'id > copy-out.txt'", 403, superuser},
                  {"rd", "super", "SELECT pg_read_file('/etc/hostname')", 403, superuser},
                  {"rd", "super", "SELECT 1 AS one", 403, superuser},
                  {"rd", "super_ro", "SELECT 1 AS one", 403, superuser},
                  {"wr", "super_ro", "SELECT 1 AS one", 403, superuser},
                  {"rd", "signal",
                   "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                   "WHERE usename = current_user AND pid <> pg_backend_pid()",
                   403, signaller},
                  {"rd", "plain", "SELECT 1 AS one", 200, ""},
                  {"rd", "plain", "COPY (SELECT 1) TO STDOUT", 500, copy_refused},
                  {"rd", "plain", "/* first */ -- then\n  copy items TO stdout", 500, copy_refused},
                  {"", "super_ro", "COPY (SELECT 1) TO STDOUT", 500, copy_refused},
                  {"wr", "super", "SELECT 1 AS one", 200, ""},
                  {"", "super", "SELECT 1 AS one", 200, ""},
                  {"", "signal", "SELECT count(*) AS one FROM items WHERE id = 1", 200, ""},
              });
    // Every route of such a source answers the key why.
    expectReaderRefusedOnRoutes(port,
                                {"/api/v1/data/sources/super", "/api/v1/data/sources/super/tables",
                                 "/api/v1/data/sources/signal/schema"},
                                "A read grant cannot hold on this data source");
    // Nothing ran for the refused keys: no file beside the server's data.
    const json written = kq_test::expectJsonAnswer(
        kq_test::requestAs(port, "", "POST", "/api/v1/data/query",
                           kq_test::sqlBody("super",
                                            "SELECT (pg_stat_file('copy-out.txt', true)) "
                                            "IS NULL AS absent")),
        200, "stat");
    EXPECT_EQ(written.value(json::json_pointer("/rows/0/absent"), json()), "t");
}

// A role without LOGIN (made once per server) with `attributes`.
void ensureGroupRole(PostgresServer& server, const std::string& role,
                     const std::string& attributes) {
    std::string error;
    ASSERT_TRUE(server.adminExec(
        "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE "
        "rolname = '" +
            role + "') THEN CREATE ROLE " + role + " NOLOGIN " + attributes + "; END IF; END $$;",
        &error))
        << error;
}

// SET ROLE works for every role the login is a member of, INHERIT or not, and replication slots
// outlive the rolled-back transaction: a read grant is refused where the login, or a role it can
// become, is a superuser or has REPLICATION, before the statement runs. CREATEROLE is not refused:
// the read-only transaction already stops the GRANT that would give it more. A login with none of
// these serves read keys as before.
TEST_F(PostgreSQLRoutesTest, ReadGrantsAreRefusedWhereTheLoginCanBecomeMoreThanAReader) {
    ensureGroupRole(*server_, "kq_boss", "SUPERUSER");
    ensureGroupRole(*server_, "kq_repl_group", "REPLICATION");
    const std::string items = "GRANT SELECT ON items TO ";
    ensureLoginRole(*server_, "kq_boss_heir", "heir-pw-51", "NOINHERIT",
                    "GRANT kq_boss TO kq_boss_heir;");
    ensureLoginRole(*server_, "kq_replicator", "repl-pw-52", "REPLICATION", "");
    ensureLoginRole(*server_, "kq_repl_heir", "repl-heir-pw-53", "NOINHERIT",
                    "GRANT kq_repl_group TO kq_repl_heir;");
    ensureLoginRole(*server_, "kq_creator", "creator-pw-54", "CREATEROLE", items + "kq_creator;");
    ensureLoginRole(*server_, "kq_reader", "reader-pw-55", "", items + "kq_reader;");
    ASSERT_TRUE(server_->adminExec(
        "SELECT pg_create_physical_replication_slot('operator_replica') WHERE NOT EXISTS "
        "(SELECT 1 FROM pg_replication_slots WHERE slot_name = 'operator_replica')",
        &setup_error_))
        << setup_error_;
    for (const std::string& body :
         {loginSource("heir", "rw", "kq_boss_heir", "heir-pw-51"),
          loginSource("repl", "rw", "kq_replicator", "repl-pw-52"),
          loginSource("repl_heir", "rw", "kq_repl_heir", "repl-heir-pw-53"),
          loginSource("creator", "rw", "kq_creator", "creator-pw-54"),
          loginSource("reader", "", "kq_reader", "reader-pw-55")}) {
        ASSERT_EQ(request("POST", "/api/v1/data/sources", body).status, 201) << answers_;
    }
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(
        port,
        {{"rd", json{"heir", "repl", "repl_heir", "creator", "reader"}}, {"wr", json{"heir:rw"}}});
    const std::string refused = "A read grant cannot hold on this data source: ";
    const std::string heir = refused + "the login role can become a superuser (kq_boss)";
    const std::string replicator = refused + "the login role has REPLICATION";
    const std::string repl_heir =
        refused + "the login role can become a role with REPLICATION (kq_repl_group)";
    const std::string read_only_grant = "cannot execute GRANT ROLE in a read-only transaction";
    expectQueryRows(
        port,
        {
            {"rd", "heir",
             "DO $$ BEGIN SET ROLE kq_boss; COPY (SELECT 1) TO PROGRAM 'id > heir-out.txt'; "
             "RAISE EXCEPTION 'done as %', current_user; END $$",
             403, heir},
            {"rd", "heir",
             "DO $$ BEGIN SET ROLE kq_boss; RAISE EXCEPTION '%', pg_read_file('/etc/hostname'); "
             "END $$",
             403, heir},
            {"rd", "repl",
             "SELECT 1 AS one FROM pg_create_physical_replication_slot('kq_read_slot')", 403,
             replicator},
            {"rd", "repl", "SELECT 1 AS one FROM pg_drop_replication_slot('operator_replica')", 403,
             replicator},
            {"rd", "repl_heir",
             "DO $$ BEGIN SET ROLE kq_repl_group; "
             "PERFORM pg_create_physical_replication_slot('kq_heir_slot'); END $$",
             403, repl_heir},
            {"rd", "creator", "GRANT pg_execute_server_program TO kq_creator", 500,
             read_only_grant},
            {"rd", "creator", "DO $$ BEGIN GRANT pg_execute_server_program TO kq_creator; END $$",
             500, read_only_grant},
            {"rd", "creator", "SELECT count(*) AS one FROM items WHERE id = 1", 200, ""},
            {"rd", "reader", "SELECT count(*) AS one FROM items WHERE id = 1", 200, ""},
            {"rd", "reader", "SELECT 1 AS one FROM pg_create_physical_replication_slot('kq_r')",
             500, "must be superuser or replication role"},
            // A grant that writes, and the operator, keep the source.
            {"wr", "heir", "SELECT 1 AS one", 200, ""},
            {"", "repl", "SELECT 1 AS one", 200, ""},
        });
    // The other routes of a refused source say why too; the reader's serve as before.
    for (const std::string id : {"heir", "repl", "repl_heir"}) {
        const kq_test::HttpResponse reply =
            kq_test::requestAs(port, "rd", "GET", "/api/v1/data/sources/" + id + "/tables");
        EXPECT_EQ(reply.status, 403) << id;
        EXPECT_NE(reply.body.find(refused), std::string::npos) << reply.body;
    }
    kq_test::expectReadOnlyKeysRead(
        port, "reader", {"rd"}, "SELECT count(*) AS n FROM items WHERE id = 1", "1", "items",
        [] { return psqlAnswer(*server_, "SELECT count(*) FROM items"); });
    // Nothing ran for the refused keys: no file beside the server's data, the operator's slot
    // alone, no role given.
    std::string error;
    EXPECT_TRUE(
        server_->adminExec("DO $$ BEGIN IF pg_stat_file('heir-out.txt', true) IS NOT NULL "
                           "THEN RAISE EXCEPTION 'written'; END IF; END $$",
                           &error))
        << error;
    EXPECT_EQ(psqlAnswer(*server_, "SELECT string_agg(slot_name, ',') FROM pg_replication_slots"),
              "operator_replica\n");
    EXPECT_EQ(psqlAnswer(*server_,
                         "SELECT pg_has_role('kq_creator', 'pg_execute_server_program', 'MEMBER')"),
              "f\n");
}

// dblink and postgres_fdw connect to other servers, this one included, outside the read-only
// transaction: a read grant is refused where the database has one that the login (or a role it
// can become) may use, by EXECUTE on one of its functions or USAGE on one of its servers, and
// served where it may not.
TEST_F(PostgreSQLRoutesTest, ReadGrantsAreRefusedWhereTheLoginCanReachOtherServers) {
    const std::string links = "kq_links";
    const std::string owner = server_->user();
    ASSERT_TRUE(server_->adminExec("DROP DATABASE IF EXISTS " + links + " WITH (FORCE)",
                                   &setup_error_, "postgres"))
        << setup_error_;
    ASSERT_TRUE(server_->adminExec("CREATE DATABASE " + links + " OWNER " + owner, &setup_error_,
                                   "postgres"))
        << setup_error_;
    ensureGroupRole(*server_, "kq_link_group", "");
    ensureLoginRole(*server_, "kq_linker", "linker-pw-61", "", "");
    ensureLoginRole(*server_, "kq_link_heir", "link-heir-pw-62", "NOINHERIT",
                    "GRANT kq_link_group TO kq_link_heir;");
    ensureLoginRole(*server_, "kq_fdw_user", "fdw-pw-63", "", "");
    ensureLoginRole(*server_, "kq_unlinked", "unlinked-pw-64", "", "");
    const std::string loopback = "OPTIONS (host '" + server_->host() + "', port '" +
                                 std::to_string(server_->port()) + "', dbname '" + links + "')";
    const std::string mapping =
        "SERVER loopsrv OPTIONS (user '" + owner + "', password '" + server_->password() + "')";
    const std::vector<std::string> setup = {
        "CREATE EXTENSION dblink",
        "CREATE EXTENSION postgres_fdw",
        "CREATE TABLE t (x integer)",
        "ALTER TABLE t OWNER TO " + owner,
        "GRANT SELECT ON t TO kq_unlinked",
        // Only the roles named below may run the extensions' functions.
        "DO $$ DECLARE f regprocedure; BEGIN FOR f IN SELECT d.objid::regprocedure "
        "FROM pg_depend d JOIN pg_extension e ON d.refobjid = e.oid "
        "WHERE d.refclassid = 'pg_extension'::regclass AND d.classid = 'pg_proc'::regclass "
        "AND d.deptype = 'e' LOOP "
        "EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', f); END LOOP; END $$",
        "GRANT EXECUTE ON FUNCTION dblink_exec(text, text) TO kq_linker, kq_link_group",
        "CREATE SERVER loopsrv FOREIGN DATA WRAPPER dblink_fdw " + loopback,
        "CREATE USER MAPPING FOR kq_linker " + mapping,
        "CREATE USER MAPPING FOR kq_link_group " + mapping,
        "GRANT USAGE ON FOREIGN SERVER loopsrv TO kq_linker, kq_link_group",
        "CREATE SERVER fdwsrv FOREIGN DATA WRAPPER postgres_fdw " + loopback,
        "GRANT USAGE ON FOREIGN SERVER fdwsrv TO kq_fdw_user",
        "CREATE USER MAPPING FOR kq_fdw_user SERVER fdwsrv OPTIONS (user '" + owner + "')",
    };
    for (const std::string& statement : setup) {
        ASSERT_TRUE(server_->adminExec(statement, &setup_error_, links))
            << statement << ": " << setup_error_;
    }
    const auto linkSource = [&links](const std::string& id, const std::string& user,
                                     const std::string& password) {
        json body = json::parse(loginSource(id, "rw", user, password));
        body["database"] = links;
        return body.dump();
    };
    for (const std::string& body : {linkSource("linker", "kq_linker", "linker-pw-61"),
                                    linkSource("link_heir", "kq_link_heir", "link-heir-pw-62"),
                                    linkSource("fdw", "kq_fdw_user", "fdw-pw-63"),
                                    linkSource("unlinked", "kq_unlinked", "unlinked-pw-64")}) {
        ASSERT_EQ(request("POST", "/api/v1/data/sources", body).status, 201) << answers_;
    }
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd", json{"linker", "link_heir", "fdw", "unlinked"}}});
    const std::string refused = "A read grant cannot hold on this data source: ";
    const std::string insert =
        "SELECT 1 AS one FROM dblink_exec('loopsrv', "
        "'insert into t values (4242)')";
    expectQueryRows(
        port,
        {
            {"rd", "linker", insert, 403, refused + "the login role can use dblink"},
            {"rd", "link_heir",
             "DO $$ BEGIN SET ROLE kq_link_group; "
             "PERFORM dblink_exec('loopsrv', 'insert into t values (4242)'); END $$",
             403, refused + "the login role can use dblink"},
            {"rd", "fdw", "SELECT 1 AS one", 403, refused + "the login role can use postgres_fdw"},
            {"rd", "unlinked", "SELECT count(*) + 1 AS one FROM t", 200, ""},
            {"rd", "unlinked", insert, 500, "permission denied for function dblink_exec"},
        });
    // Nothing reached the table.
    const json rows = kq_test::expectJsonAnswer(
        kq_test::requestAs(port, "", "POST", "/api/v1/data/query",
                           kq_test::sqlBody("unlinked", "SELECT count(*) AS n FROM t")),
        200, "count")["rows"];
    EXPECT_EQ(rows, json({{{"n", "0"}}}));
}

// A fresh database `name` owned by the test role, holding table t (x integer) and the statements
// of `setup`, each run there as the cluster's superuser.
void makeDatabase(PostgresServer& server, const std::string& name,
                  const std::vector<std::string>& setup) {
    std::string error;
    ASSERT_TRUE(
        server.adminExec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)", &error, "postgres"))
        << error;
    ASSERT_TRUE(
        server.adminExec("CREATE DATABASE " + name + " OWNER " + server.user(), &error, "postgres"))
        << error;
    std::vector<std::string> statements = {"CREATE TABLE t (x integer)",
                                           "ALTER TABLE t OWNER TO " + server.user()};
    statements.insert(statements.end(), setup.begin(), setup.end());
    for (const std::string& statement : statements) {
        ASSERT_TRUE(server.adminExec(statement, &error, name)) << statement << ": " << error;
    }
}

// pg_read_all_stats (and pg_monitor, which holds it) shows every session's statement in
// pg_stat_activity, another tenant's literals and an ALTER ROLE's password included;
// pg_read_all_settings the server's paths; pg_checkpoint runs CHECKPOINT; pg_stat_scan_tables
// scans every table. Membership of any of them, directly or through a chain of roles the login
// can become, refuses a read grant with the reason on every route of the source, as
// pg_signal_backend does; a grant that writes and the operator keep the source.
TEST_F(PostgreSQLRoutesTest, ReadGrantsAreRefusedWhereTheLoginReadsOtherSessionsOrTheServer) {
    const std::string items = "GRANT SELECT ON items TO ";
    ensureGroupRole(*server_, "kq_watchers", "");
    ASSERT_TRUE(server_->adminExec("GRANT pg_read_all_stats TO kq_watchers", &setup_error_))
        << setup_error_;
    struct Login {
        std::string role;
        std::string grants;
        std::string reason;
    };
    const std::vector<Login> logins = {
        {"kq_monitor", "GRANT pg_monitor TO kq_monitor;",
         "pg_monitor, pg_read_all_settings, pg_read_all_stats, pg_stat_scan_tables"},
        {"kq_stats", "GRANT pg_read_all_stats TO kq_stats;", "pg_read_all_stats"},
        {"kq_settings", "GRANT pg_read_all_settings TO kq_settings;", "pg_read_all_settings"},
        {"kq_checkpointer", "GRANT pg_checkpoint TO kq_checkpointer;", "pg_checkpoint"},
        {"kq_scanner", "GRANT pg_stat_scan_tables TO kq_scanner;", "pg_stat_scan_tables"},
        {"kq_watch_heir", "GRANT kq_watchers TO kq_watch_heir;", "pg_read_all_stats"},
    };
    std::vector<std::string> ids;
    for (const Login& login : logins) {
        const std::string password = login.role + "-pw-81";
        ensureLoginRole(*server_, login.role, password,
                        login.role == "kq_watch_heir" ? "NOINHERIT" : "",
                        login.grants + items + login.role + ";");
        const std::string id = login.role.substr(3);
        ASSERT_EQ(
            request("POST", "/api/v1/data/sources", loginSource(id, "rw", login.role, password))
                .status,
            201)
            << answers_;
        ids.push_back(id);
    }
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd", ids}, {"wr", json{"monitor:rw"}}});
    const std::string refused = "A read grant cannot hold on this data source: ";
    const std::string activity =
        "SELECT count(*) + 1 AS one FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
        "AND query IS NOT NULL";
    const std::string settings =
        "SELECT count(setting) + 1 AS one FROM pg_settings "
        "WHERE name IN ('data_directory', 'config_file', 'hba_file')";
    std::vector<QueryRow> rows;
    for (const Login& login : logins) {
        const std::string id = login.role.substr(3);
        const std::string reason = refused + "the login role is a member of " + login.reason;
        rows.push_back({"rd", id, activity, 403, reason});
        rows.push_back({"rd", id, settings, 403, reason});
        rows.push_back({"rd", id, "CHECKPOINT", 403, reason});
    }
    rows.push_back({"wr", "monitor", "SELECT 1 AS one", 200, ""});
    rows.push_back({"", "stats", "SELECT 1 AS one", 200, ""});
    expectQueryRows(port, rows);
    expectReaderRefusedOnRoutes(
        port,
        {"/api/v1/data/sources/settings", "/api/v1/data/sources/checkpointer/tables",
         "/api/v1/data/sources/watch_heir/schema"},
        refused);
}

// The server's file functions may be granted one by one, to the login, to a role it can become
// (NOINHERIT or not) or to PUBLIC: lo_import and lo_export move files through large objects,
// which the rollback does not take back, and pg_read_file and its kin read any file of the
// server's user. A read grant is refused where the login may execute any of them, naming them;
// a login with none serves read keys, and a write grant and the operator keep the source.
TEST_F(PostgreSQLRoutesTest, ReadGrantsAreRefusedWhereTheLoginMayExecuteTheServersFileFunctions) {
    const std::string items = "GRANT SELECT ON items TO ";
    ensureGroupRole(*server_, "kq_file_group", "");
    ensureLoginRole(*server_, "kq_lo_reader", "lo-pw-91", "",
                    items +
                        "kq_lo_reader; GRANT EXECUTE ON FUNCTION lo_import(text), "
                        "lo_export(oid, text) TO kq_lo_reader;");
    ensureLoginRole(*server_, "kq_file_heir", "heir-pw-92", "NOINHERIT",
                    items +
                        "kq_file_heir; GRANT kq_file_group TO kq_file_heir;"
                        "GRANT EXECUTE ON FUNCTION pg_read_file(text), pg_ls_dir(text) "
                        "TO kq_file_group;");
    ensureLoginRole(*server_, "kq_unfiled", "unfiled-pw-93", "", items + "kq_unfiled;");
    // PUBLIC's grants hold in one database: a database of their own.
    makeDatabase(*server_, "kq_public_files",
                 {"GRANT SELECT ON t TO kq_unfiled",
                  "GRANT EXECUTE ON FUNCTION pg_stat_file(text), pg_read_binary_file(text), "
                  "pg_ls_logdir() TO PUBLIC"});
    json in_public = json::parse(loginSource("public_files", "rw", "kq_unfiled", "unfiled-pw-93"));
    in_public["database"] = "kq_public_files";
    for (const std::string& body :
         {loginSource("lo", "rw", "kq_lo_reader", "lo-pw-91"),
          loginSource("file_heir", "rw", "kq_file_heir", "heir-pw-92"),
          loginSource("unfiled", "rw", "kq_unfiled", "unfiled-pw-93"), in_public.dump()}) {
        ASSERT_EQ(request("POST", "/api/v1/data/sources", body).status, 201) << answers_;
    }
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(
        port, {{"rd", json{"lo", "file_heir", "unfiled", "public_files"}}, {"wr", json{"lo:rw"}}});
    const std::string refused = "A read grant cannot hold on this data source: ";
    const std::string passwd =
        "SELECT convert_from(loread(lo_open(lo_import('/etc/passwd'), 262144), 80), 'UTF8') "
        "AS one";
    expectQueryRows(
        port,
        {
            {"rd", "lo", passwd, 403, refused + "the login role can execute lo_export, lo_import"},
            {"rd", "lo", "SELECT 1 AS one", 403,
             refused + "the login role can execute lo_export, lo_import"},
            {"rd", "file_heir",
             "DO $$ BEGIN SET ROLE kq_file_group; PERFORM pg_read_file('pg_hba.conf'); END $$", 403,
             refused + "the login role can execute pg_ls_dir, pg_read_file"},
            {"rd", "public_files", "SELECT count(*) AS one FROM pg_ls_logdir()", 403,
             refused + "the login role can execute pg_ls_logdir, pg_read_binary_file, "
                       "pg_stat_file"},
            {"rd", "unfiled", "SELECT count(*) AS one FROM items WHERE id = 1", 200, ""},
            {"rd", "unfiled", "SELECT pg_read_file('pg_hba.conf')", 500,
             "permission denied for function pg_read_file"},
            {"wr", "lo", "SELECT 1 AS one", 200, ""},
            {"", "public_files", "SELECT 1 AS one", 200, ""},
        });
    expectReaderRefusedOnRoutes(port,
                                {"/api/v1/data/sources/lo", "/api/v1/data/sources/file_heir/tables",
                                 "/api/v1/data/sources/public_files/schema"},
                                refused + "the login role can execute");
    // Nothing was imported.
    EXPECT_EQ(psqlAnswer(*server_, "SELECT count(*) FROM pg_largeobject_metadata"), "0\n");

    // The functions that show the server's files, their contents or its paths (every setting of
    // its configuration files with their values, its client authentication rules and user name
    // maps, its log's path, its installation's paths), which the server keeps from PUBLIC as it
    // does the file functions: each, granted to the login, to PUBLIC or to a role the login can
    // become (NOINHERIT), refuses a read grant naming it, from the next request on; once the
    // grant is revoked the source serves read keys again.
    ensureLoginRole(*server_, "kq_shown_login", "shown-pw-94", "", items + "kq_shown_login;");
    ensureGroupRole(*server_, "kq_shown_group", "");
    ensureLoginRole(*server_, "kq_shown_heir", "shown-pw-95", "NOINHERIT",
                    items + "kq_shown_heir; GRANT kq_shown_group TO kq_shown_heir;");
    ensureLoginRole(*server_, "kq_shown_public", "shown-pw-96", "", "");
    makeDatabase(*server_, "kq_shown_public", {"GRANT SELECT ON t TO kq_shown_public"});
    json shown_public =
        json::parse(loginSource("shown_public", "rw", "kq_shown_public", "shown-pw-96"));
    shown_public["database"] = "kq_shown_public";
    for (const std::string& body :
         {loginSource("shown_login", "rw", "kq_shown_login", "shown-pw-94"),
          loginSource("shown_heir", "rw", "kq_shown_heir", "shown-pw-95"), shown_public.dump()}) {
        ASSERT_EQ(request("POST", "/api/v1/data/sources", body).status, 201) << answers_;
    }
    kq_test::addTenantsWithKeys(port,
                                {{"shown", json{"shown_login", "shown_heir", "shown_public"}}});
    const struct {
        const char* function;  // as GRANT names it
        const char* name;
    } shown[] = {
        {"pg_show_all_file_settings()", "pg_show_all_file_settings"},
        {"pg_hba_file_rules()", "pg_hba_file_rules"},
        {"pg_ident_file_mappings()", "pg_ident_file_mappings"},
        {"pg_current_logfile()", "pg_current_logfile"},
        {"pg_current_logfile(text)", "pg_current_logfile"},
        {"pg_config()", "pg_config"},
    };
    const struct {
        const char* source;
        const char* grantee;
        std::string database;
    } grantees[] = {
        {"shown_login", "kq_shown_login", ""},
        {"shown_heir", "kq_shown_group", ""},
        {"shown_public", "PUBLIC", "kq_shown_public"},
    };
    for (const auto& function : shown) {
        for (const auto& grantee : grantees) {
            SCOPED_TRACE(std::string(function.function) + " to " + grantee.grantee);
            const std::string on = std::string(" ON FUNCTION ") + function.function;
            std::string error;
            ASSERT_TRUE(server_->adminExec("GRANT EXECUTE" + on + " TO " + grantee.grantee, &error,
                                           grantee.database))
                << error;
            expectQueryRows(port, {{"shown", grantee.source, "SELECT 1 AS one", 403,
                                    refused + "the login role can execute " + function.name}});
            ASSERT_TRUE(server_->adminExec("REVOKE EXECUTE" + on + " FROM " + grantee.grantee,
                                           &error, grantee.database))
                << error;
            expectQueryRows(port, {{"shown", grantee.source, "SELECT 1 AS one", 200, ""}});
        }
    }
}

// adminpack's pg_file_rename(text, text) is a wrapper in SQL, which PUBLIC may call, around the
// C function pg_file_rename(text, text, text), which the extension keeps from PUBLIC: the wrapper
// runs with the caller's rights and renames nothing for a login that may not execute the C
// function. A database with adminpack at its default grants serves read keys; once the C function
// is granted, to the login or to PUBLIC, a read grant is refused naming it.
TEST_F(PostgreSQLRoutesTest, ReadGrantsAreServedWhereAWrapperCannotReachTheFileFunctionItCalls) {
    ensureLoginRole(*server_, "kq_adminpack_login", "adminpack-pw-97", "", "");
    makeDatabase(*server_, "kq_adminpack",
                 {"CREATE EXTENSION adminpack", "GRANT SELECT ON t TO kq_adminpack_login"});
    json body = json::parse(loginSource("admin", "rw", "kq_adminpack_login", "adminpack-pw-97"));
    body["database"] = "kq_adminpack";
    ASSERT_EQ(request("POST", "/api/v1/data/sources", body.dump()).status, 201) << answers_;
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd", json{"admin"}}});
    const std::string refused =
        "A read grant cannot hold on this data source: the login role can execute pg_file_rename";
    expectQueryRows(port, {
                              {"rd", "admin", "SELECT 1 AS one", 200, ""},
                              {"rd", "admin", "SELECT pg_file_rename('t1', 't2')", 500,
                               "permission denied for function pg_file_rename"},
                              {"", "admin", "SELECT 1 AS one", 200, ""},
                          });
    const std::string c_function = " ON FUNCTION pg_file_rename(text, text, text) ";
    for (const std::string grantee : {"kq_adminpack_login", "PUBLIC"}) {
        SCOPED_TRACE(grantee);
        std::string error;
        ASSERT_TRUE(server_->adminExec("GRANT EXECUTE" + c_function + "TO " + grantee, &error,
                                       "kq_adminpack"))
            << error;
        expectQueryRows(port, {{"rd", "admin", "SELECT 1 AS one", 403, refused}});
        ASSERT_TRUE(server_->adminExec("REVOKE EXECUTE" + c_function + "FROM " + grantee, &error,
                                       "kq_adminpack"))
            << error;
        expectQueryRows(port, {{"rd", "admin", "SELECT 1 AS one", 200, ""}});
    }
}

// A prepared transaction outlives the request that made it, and a server restart: it keeps its
// locks (another's UPDATE of the row waits) and a slot of the server's. No text under a key
// prepares one, nor ends one prepared by another, however it is spelled; the operator's texts
// keep two-phase commit, and a key reads the words where they are data.
TEST_F(PostgreSQLRoutesTest, NoTextUnderAKeyPreparesATransactionOrEndsAnothers) {
    ASSERT_EQ(requestJson("POST", "/api/v1/data/sources", source("two", "rw").dump(), 201)["id"],
              "two");
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd", json{"two"}}, {"wr", json{"two:rw"}}});
    const std::string refused =
        "PREPARE TRANSACTION, COMMIT PREPARED and ROLLBACK PREPARED are not allowed with an API "
        "key: a prepared transaction outlives the request, holding its locks and the server's "
        "slots, and one prepared by someone else is theirs to end";
    const std::string lock_row = "BEGIN; UPDATE items SET qty = qty WHERE id = 1; ";
    const std::string continued =
        "LOCK TABLE items IN ACCESS EXCLUSIVE MODE; SELECT E'a'\n'\\' $y$ '; SELECT 'b\\' /* ' "
        "$x$ */; PREPARE TRANSACTION 'g_bypass'; /* $y$ $x$ */";
    struct Case {
        std::string tenant;
        std::string route;
        std::string sql;
        int status;
    };
    const std::vector<Case> cases = {
        {"rd", "query", "PREPARE TRANSACTION 'rk1'", 500},
        {"wr", "execute", lock_row + "PREPARE TRANSACTION 'rwlock'", 500},
        {"wr", "query", lock_row + "Prepare/* between */\n\tTransaction $q$rw2$q$", 500},
        {"wr", "execute", "SELECT 1; -- '\nPREPARE TRANSACTION E'rw3\\''", 500},
        // A literal continued on the next line keeps the rules of the E literal it continues.
        {"wr", "execute", lock_row + continued, 500},
        {"wr", "query", lock_row + continued, 500},
        // The operator prepares one of its own, which no key may end.
        {"", "execute", lock_row + "PREPARE TRANSACTION 'op1'", 200},
        {"wr", "execute", "COMMIT PREPARED 'op1'", 500},
        {"wr", "query", "rollback\nprepared 'op1'", 500},
        {"rd", "query", "SELECT 'prepare transaction' AS one", 200},
        {"wr", "query", "SELECT 1 AS \"commit\", 2 AS \"prepared\"", 200},
    };
    for (const Case& c : cases) {
        expectSqlAnswer(port, c.tenant, c.route, "two", c.sql, c.status, refused);
    }
    EXPECT_EQ(psqlAnswer(*server_, "SELECT gid FROM pg_prepared_xacts ORDER BY gid"), "op1\n");
    EXPECT_EQ(kq_test::requestAs(port, "", "POST", "/api/v1/data/execute",
                                 kq_test::sqlBody("two", "ROLLBACK PREPARED 'op1'"))
                  .status,
              200);
    EXPECT_EQ(psqlAnswer(*server_, "SELECT count(*) FROM pg_prepared_xacts"), "0\n");
}

// dblink runs any command in a session of its own, on any server (this one included) and as any
// role its connection string names: a transaction it prepares there outlives the request, and one
// that someone else prepared can be committed or rolled back there. Nothing of the request's own
// session bounds it: every key, reading or writing, is refused on every route of a source whose
// login, or a role it can become (through a chain of roles, NOINHERIT or not), may run one of
// dblink's functions, as PUBLIC may once it is installed, from the next request on; the operator
// keeps the source, and its prepared transaction stays its own to end. Where the login can run
// none of them, keys are served and the server refuses them dblink; two-phase commands in a key's
// own session are refused however they are spelled, and the words where they are data are served.
TEST_F(PostgreSQLRoutesTest, KeysAreRefusedWhereTheLoginMayRunDblink) {
    ensureGroupRole(*server_, "kq_dbl_top", "");
    ensureGroupRole(*server_, "kq_dbl_mid", "NOINHERIT");
    ensureLoginRole(*server_, "kq_dbl_login", "dbl-pw-71", "NOINHERIT",
                    "GRANT kq_dbl_top TO kq_dbl_mid; GRANT kq_dbl_mid TO kq_dbl_login;");
    const std::string database = "kq_two_phase";
    makeDatabase(*server_, database,
                 {"CREATE EXTENSION dblink", "INSERT INTO t VALUES (1)",
                  "GRANT SELECT, INSERT ON t TO kq_dbl_login"});
    json body = json::parse(loginSource("tp", "rw", "kq_dbl_login", "dbl-pw-71"));
    body["database"] = database;
    ASSERT_EQ(request("POST", "/api/v1/data/sources", body.dump()).status, 201) << answers_;
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"wr", json{"tp:rw"}}, {"rd", json{"tp"}}});
    const std::string own = "'host=" + server_->host() +
                            " port=" + std::to_string(server_->port()) + " dbname=" + database +
                            " user=kq_dbl_login password=dbl-pw-71'";
    const std::string prepare = "SELECT dblink_exec(" + own +
                                ", 'BEGIN; INSERT INTO t VALUES (2); "
                                "PREPARE TRANSACTION ''g_dbl''') AS one";
    const std::string end_operators =
        "SELECT dblink_exec(" + own + ", 'ROLLBACK PREPARED ''op2''') AS one";
    const std::string writer_refused =
        "A write grant cannot hold on this data source: the login role can use dblink";
    const std::string reader_refused =
        "A read grant cannot hold on this data source: the login role can use dblink";
    const std::string two_phase_refused =
        "PREPARE TRANSACTION, COMMIT PREPARED and ROLLBACK PREPARED are not allowed with an API "
        "key: a prepared transaction outlives the request, holding its locks and the server's "
        "slots, and one prepared by someone else is theirs to end";
    const std::string on_dblink = " ON FUNCTION dblink_exec(text, text) ";
    ASSERT_EQ(kq_test::requestAs(port, "", "POST", "/api/v1/data/execute",
                                 kq_test::sqlBody("tp",
                                                  "BEGIN; INSERT INTO t VALUES (3); "
                                                  "PREPARE TRANSACTION 'op2'"))
                  .status,
              200);
    struct Case {
        std::string grants;  // run as the cluster's superuser before the case's request
        std::string tenant;
        std::string route;  // "query", "execute", or "status" (the source's status route)
        std::string sql;
        int status;
        std::string error;  // the whole error of a 403 or a refusal, else a part of it
    };
    const std::vector<Case> cases = {
        // dblink as installed: PUBLIC may run its functions.
        {"", "wr", "execute", prepare, 403, writer_refused},
        {"", "wr", "execute", end_operators, 403, writer_refused},
        {"", "wr", "query", "SELECT 1 AS one", 403, writer_refused},
        {"", "wr", "status", "", 403, writer_refused},
        {"", "rd", "query", "SELECT 1 AS one", 403, reader_refused},
        {"", "", "query", "SELECT 1 AS one", 200, ""},
        // Nobody may: served, and dblink refused by the server.
        {"DO $$ DECLARE f regprocedure; BEGIN FOR f IN SELECT d.objid::regprocedure "
         "FROM pg_depend d JOIN pg_extension e ON d.refobjid = e.oid "
         "WHERE d.refclassid = 'pg_extension'::regclass AND d.classid = 'pg_proc'::regclass "
         "AND d.deptype = 'e' AND e.extname = 'dblink' LOOP "
         "EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', f); END LOOP; END $$",
         "wr", "query", "SELECT 1 AS one", 200, ""},
        {"", "wr", "status", "", 200, ""},
        {"", "wr", "execute", prepare, 500, "permission denied for function dblink_exec"},
        {"", "wr", "execute", end_operators, 500, "permission denied for function dblink_exec"},
        {"", "rd", "query", "SELECT 1 AS one", 200, ""},
        // A role two steps up the login's chain may.
        {"GRANT EXECUTE" + on_dblink + "TO kq_dbl_top", "wr", "query", "SELECT 1 AS one", 403,
         writer_refused},
        {"", "rd", "query", "SELECT 1 AS one", 403, reader_refused},
        {"REVOKE EXECUTE" + on_dblink + "FROM kq_dbl_top", "wr", "query", "SELECT 1 AS one", 200,
         ""},
        // The login itself may.
        {"GRANT EXECUTE" + on_dblink + "TO kq_dbl_login", "wr", "execute", prepare, 403,
         writer_refused},
        {"REVOKE EXECUTE" + on_dblink + "FROM kq_dbl_login", "wr", "execute",
         "INSERT INTO t VALUES (4)", 200, ""},
        // Texts whose words the server reads as a two-phase command are refused before anything
        // runs; those whose words it reads inside a literal or a comment run, and one the server
        // cannot read runs nothing (its error is the server's own).
        {"", "wr", "execute",
         "BEGIN; INSERT INTO t VALUES (5); SELECT E'a'\n'\\' $y$ '; SELECT 'b\\' /* ' $x$ */; "
         "PREPARE TRANSACTION 'g_cont'; /* $y$ $x$ */",
         500, two_phase_refused},
        {"", "wr", "execute", "COMMIT PREPARED 'op2'", 500, two_phase_refused},
        {"", "wr", "query", "SELECT U&'a'\n'\\' $y$ '; PREPARE TRANSACTION 'g_u'; -- $y$", 500, ""},
        {"", "wr", "execute",
         "BEGIN; /* a /* b */ PREPARE TRANSACTION 'g_c' */ SELECT 1 AS one; COMMIT", 200, ""},
        {"", "wr", "query", "SELECT $a$ PREPARE TRANSACTION 'g_d' $a$ AS one", 200, ""},
        {"", "wr", "execute", "BEGIN; SELECT E'\\' PREPARE TRANSACTION ''g_e'' ' AS one; COMMIT",
         200, ""},
        {"", "wr", "execute",
         "BEGIN; SELECT E'a'\n'\\'; PREPARE TRANSACTION ''g_e2''; --' AS one; COMMIT", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grants + " / " + c.tenant + " " + c.route + ": " + c.sql);
        if (!c.grants.empty()) {
            ASSERT_TRUE(server_->adminExec(c.grants, &setup_error_, database)) << setup_error_;
        }
        const kq_test::HttpResponse answer =
            c.route == "status"
                ? kq_test::requestAs(port, c.tenant, "GET", "/api/v1/data/sources/tp")
                : kq_test::requestAs(port, c.tenant, "POST", "/api/v1/data/" + c.route,
                                     kq_test::sqlBody("tp", c.sql));
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 403 || c.error == two_phase_refused) {
            EXPECT_EQ(json::parse(answer.body).value("error", ""), c.error);
        } else if (c.status != 200) {
            EXPECT_NE(json::parse(answer.body).value("error", "").find(c.error), std::string::npos)
                << answer.body;
        }
        // The operator's prepared transaction, alone, stays.
        EXPECT_EQ(psqlAnswer(*server_, "SELECT string_agg(gid, ',') FROM pg_prepared_xacts"),
                  "op2\n");
    }
    EXPECT_EQ(kq_test::requestAs(port, "", "POST", "/api/v1/data/execute",
                                 kq_test::sqlBody("tp", "COMMIT PREPARED 'op2'"))
                  .status,
              200);
    EXPECT_EQ(psqlAnswer(*server_, "SELECT count(*) FROM pg_prepared_xacts"), "0\n");
    EXPECT_EQ(run("/api/v1/data/query", "tp",
                  "SELECT string_agg(x::text, ',' ORDER BY x) AS x FROM t", {}, 200)["rows"],
              json({{{"x", "1,3,4"}}}));
}

// A key's statement answers for what its own session did and ends nothing it did not make. While
// 16 keys' statements run (reading, and writing rows of their own), transactions are prepared by
// another program's sessions of the same login, in this database and in another one of the
// server, and by the operator through a second spelling of the same server ("localhost" for
// "127.0.0.1"), once by a text that fails after its PREPARE TRANSACTION: every key is answered
// 200 for its own statement, and every transaction prepared meanwhile commits afterwards.
TEST_F(PostgreSQLRoutesTest, KeysLeaveAloneWhatOthersPrepareWhileTheirStatementsRun) {
    const std::string far_database = "kq_prepared_far";
    makeDatabase(*server_, far_database, {});
    ASSERT_TRUE(server_->adminExec(
        "DROP TABLE IF EXISTS kq_prepared_rows, kq_key_rows;"
        "CREATE TABLE kq_prepared_rows (v text); CREATE TABLE kq_key_rows (v integer);"
        "ALTER TABLE kq_prepared_rows OWNER TO " +
            server_->user() + "; ALTER TABLE kq_key_rows OWNER TO " + server_->user() + ";",
        &setup_error_))
        << setup_error_;
    constexpr int kKeysPerTenant = 8;
    json keys = source("keys", "rw");
    keys["pool_config"] = {{"min_connections", 1}, {"max_connections", 4 * kKeysPerTenant}};
    json spelled = source("spelled", "rw");
    spelled["host"] = "localhost";
    for (const json& body : {keys, spelled}) {
        ASSERT_EQ(request("POST", "/api/v1/data/sources", body.dump()).status, 201) << answers_;
    }
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd", json{"keys"}}, {"wr", json{"keys:rw"}}});
    LockHolder holder(*server_);
    LockHolder here(*server_);
    LockHolder far(*server_, far_database);
    for (LockHolder* session : {&holder, &here, &far}) {
        ASSERT_TRUE(session->connected()) << session->error();
    }
    ASSERT_TRUE(holder.exec("SELECT pg_advisory_lock(7300)"));
    const std::string reading =
        "SELECT 1 AS one FROM (SELECT pg_advisory_xact_lock_shared(7300)) l";
    const std::string writing =
        "INSERT INTO kq_key_rows SELECT 1 FROM (SELECT pg_advisory_xact_lock_shared(7300)) l";
    const auto operatorExecutes = [port](const std::string& sql) {
        return kq_test::requestAs(port, "", "POST", "/api/v1/data/execute",
                                  kq_test::sqlBody("spelled", sql));
    };
    for (const std::string round : {"1", "2"}) {
        SCOPED_TRACE("round " + round);
        std::vector<kq_test::HttpResponse> answers(2 * kKeysPerTenant);
        std::vector<std::thread> key_requests;
        for (int k = 0; k < 2 * kKeysPerTenant; ++k) {
            key_requests.emplace_back([&, k] {
                const bool reader = k % 2 == 0;
                answers[k] =
                    kq_test::requestAs(port, reader ? "rd" : "wr", "POST",
                                       reader ? "/api/v1/data/query" : "/api/v1/data/execute",
                                       kq_test::sqlBody("keys", reader ? reading : writing));
            });
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const std::string all = std::to_string(kKeysPerTenant) + "\n";
        while ((statementsRunning(*server_, reading) != all ||
                statementsRunning(*server_, writing) != all) &&
               std::chrono::steady_clock::now() < give_up) {
        }
        // Four prepared at once, within the server's five slots.
        const std::string here_gid = "peer_here_" + round;
        const std::string far_gid = "peer_far_" + round;
        const std::string op_gid = "op_" + round;
        const std::string failed_gid = "op_failed_" + round;
        EXPECT_TRUE(here.succeeds("BEGIN; INSERT INTO kq_prepared_rows VALUES ('" + here_gid +
                                  "'); PREPARE TRANSACTION '" + here_gid + "'"))
            << here.error();
        EXPECT_TRUE(far.succeeds("BEGIN; INSERT INTO t VALUES (" + round +
                                 "); PREPARE TRANSACTION '" + far_gid + "'"))
            << far.error();
        const kq_test::HttpResponse prepared =
            operatorExecutes("BEGIN; INSERT INTO kq_prepared_rows VALUES ('" + op_gid +
                             "'); PREPARE TRANSACTION '" + op_gid + "'");
        EXPECT_EQ(prepared.status, 200) << prepared.body;
        const kq_test::HttpResponse failed =
            operatorExecutes("BEGIN; INSERT INTO kq_prepared_rows VALUES ('" + failed_gid +
                             "'); PREPARE TRANSACTION '" + failed_gid +
                             "'; BEGIN; SELECT 1 / (random() * 0)::integer");
        EXPECT_EQ(failed.status, 500) << failed.body;
        EXPECT_TRUE(holder.exec("SELECT pg_advisory_unlock(7300)"));
        for (std::thread& key_request : key_requests) {
            key_request.join();
        }
        for (const kq_test::HttpResponse& answer : answers) {
            EXPECT_EQ(answer.status, 200) << answer.body;
        }
        EXPECT_TRUE(here.succeeds("COMMIT PREPARED '" + here_gid + "'")) << here.error();
        EXPECT_TRUE(far.succeeds("COMMIT PREPARED '" + far_gid + "'")) << far.error();
        for (const std::string& gid : {op_gid, failed_gid}) {
            const kq_test::HttpResponse committed =
                operatorExecutes("COMMIT PREPARED '" + gid + "'");
            EXPECT_EQ(committed.status, 200) << committed.body;
        }
        ASSERT_TRUE(holder.exec("SELECT pg_advisory_lock(7300)"));
    }
    EXPECT_EQ(psqlAnswer(*server_, "SELECT count(*) FROM pg_prepared_xacts"), "0\n");
    EXPECT_EQ(psqlAnswer(*server_, "SELECT string_agg(v, ',' ORDER BY v) FROM kq_prepared_rows"),
              "op_1,op_2,op_failed_1,op_failed_2,peer_here_1,peer_here_2\n");
    EXPECT_EQ(psqlAnswer(*server_, "SELECT count(*) FROM kq_key_rows"),
              std::to_string(2 * kKeysPerTenant) + "\n");
    EXPECT_TRUE(
        far.succeeds("DO $$ BEGIN IF (SELECT count(*) FROM t WHERE x IN (1, 2)) <> 2 "
                     "THEN RAISE EXCEPTION 'rows lost'; END IF; END $$"))
        << far.error();
}

// Where the server's prepared transactions cannot be read (the view revoked from PUBLIC), keys'
// statements are served as everyone's are.
TEST_F(PostgreSQLRoutesTest, KeysAreServedWherePreparedTransactionsCannotBeRead) {
    ASSERT_EQ(requestJson("POST", "/api/v1/data/sources", source("hidden", "rw").dump(), 201)["id"],
              "hidden");
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd", json{"hidden"}}, {"wr", json{"hidden:rw"}}});
    ASSERT_TRUE(server_->adminExec("REVOKE SELECT ON pg_catalog.pg_prepared_xacts FROM PUBLIC",
                                   &setup_error_))
        << setup_error_;
    struct Restore {
        PostgresServer& server;
        ~Restore() {
            std::string error;
            EXPECT_TRUE(
                server.adminExec("GRANT SELECT ON pg_catalog.pg_prepared_xacts TO PUBLIC", &error))
                << error;
        }
    } restore{*server_};
    for (const std::string tenant : {"rd", "wr", ""}) {
        for (const std::string route : {"query", "execute"}) {
            if (tenant == "rd" && route == "execute") {
                continue;
            }
            const json answer =
                expectSqlAnswer(port, tenant, route, "hidden", "SELECT 1 AS one", 200, "");
            EXPECT_EQ(answer.value("rows", json()), json({{{"one", "1"}}}));
        }
    }
}

// A seed one borrower gives the session's random() (setseed, which DISCARD ALL keeps) reaches
// no later borrower of the pooled session: each finds it seeded afresh.
TEST_F(PostgreSQLRoutesTest, ARandomSeedOneKeySetsDoesNotFixTheNextBorrowersRandomValues) {
    ASSERT_EQ(requestJson("POST", "/api/v1/data/sources", source("seed", "rw").dump(), 201)["id"],
              "seed");
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"sw", json{"seed:rw"}}, {"sr", json{"seed"}}});
    const std::string seeded =
        psqlAnswer(*server_, "SELECT random() FROM (SELECT setseed(0.25)) s");
    ASSERT_FALSE(seeded.empty());
    std::vector<std::string> drawn;
    for (const std::string next : {"sr", "", "sw"}) {
        SCOPED_TRACE("next borrower: " + next);
        expectSqlAnswer(port, "sw", "query", "seed", "SELECT setseed(0.25)::text AS one", 200, "");
        const json answer =
            expectSqlAnswer(port, next, "query", "seed", "SELECT random()::text AS r", 200, "");
        const std::string value = answer["rows"].at(0).value("r", "");
        EXPECT_NE(value + "\n", seeded);
        EXPECT_EQ(std::count(drawn.begin(), drawn.end(), value), 0);
        drawn.push_back(value);
    }
}

// A replication origin a borrower sets up for the pooled session
// (pg_replication_origin_session_setup, which DISCARD ALL keeps) reaches no later borrower: it is
// free for others once the request is answered. A login that may ask and reset it keeps its
// session, the origin reset in it, at every hand-over; one that may only set it up gets a session
// opened anew.
TEST_F(PostgreSQLRoutesTest, AReplicationOriginOneKeySetsUpReachesNoLaterBorrower) {
    ASSERT_TRUE(
        server_->adminExec("SELECT pg_replication_origin_create('kq_origin') "
                           "WHERE pg_replication_origin_oid('kq_origin') IS NULL",
                           &setup_error_))
        << setup_error_;
    const std::string setup = " ON FUNCTION pg_replication_origin_session_setup(text) TO ";
    ensureLoginRole(*server_, "kq_origin_setter", "setter-pw-81", "",
                    "GRANT EXECUTE" + setup + "kq_origin_setter;");
    ensureLoginRole(*server_, "kq_origin_keeper", "keeper-pw-82", "",
                    "GRANT EXECUTE" + setup +
                        "kq_origin_keeper; GRANT EXECUTE ON FUNCTION "
                        "pg_replication_origin_session_is_setup(), "
                        "pg_replication_origin_session_reset() TO kq_origin_keeper;");
    for (const std::string& body :
         {loginSource("setter", "rw", "kq_origin_setter", "setter-pw-81"),
          loginSource("keeper", "rw", "kq_origin_keeper", "keeper-pw-82")}) {
        ASSERT_EQ(request("POST", "/api/v1/data/sources", body).status, 201) << answers_;
    }
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd", json{"setter", "keeper"}}});
    const auto sessionOf = [port](const std::string& source) {
        const json answer =
            expectSqlAnswer(port, "", "query", source, "SELECT pg_backend_pid() AS pid", 200, "");
        return answer["rows"].at(0).value("pid", "");
    };
    const struct {
        std::string admin;  // run as the cluster's superuser first
        std::string source;
        bool session_kept;
    } steps[] = {
        // Twice each: the first hand-over learns what the login may do, later ones go by it.
        {"", "setter", false},
        {"", "setter", false},
        {"", "keeper", true},
        {"", "keeper", true},
        // What the last hand-over learnt no longer holds: asked again.
        {"REVOKE EXECUTE ON FUNCTION pg_replication_origin_session_is_setup(), "
         "pg_replication_origin_session_reset() FROM kq_origin_keeper",
         "keeper", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.admin + " / " + step.source);
        if (!step.admin.empty()) {
            ASSERT_TRUE(server_->adminExec(step.admin, &setup_error_)) << setup_error_;
        }
        const std::string before = sessionOf(step.source);
        expectSqlAnswer(port, "rd", "query", step.source,
                        "SELECT pg_replication_origin_session_setup('kq_origin')::text AS one", 200,
                        "");
        // Free for another session once the session that held it has ended or let it go.
        const std::string take_and_leave =
            "SELECT pg_replication_origin_session_setup('kq_origin'); "
            "SELECT pg_replication_origin_session_reset()";
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string error;
        while (!server_->adminExec(take_and_leave, &error) &&
               std::chrono::steady_clock::now() < give_up) {
        }
        EXPECT_TRUE(server_->adminExec(take_and_leave, &error)) << error;
        const std::string after = sessionOf(step.source);
        EXPECT_EQ(after == before, step.session_kept) << before << " then " << after;
        if (step.session_kept) {
            const json asked = expectSqlAnswer(
                port, "", "query", step.source,
                "SELECT pg_replication_origin_session_is_setup()::text AS set", 200, "");
            EXPECT_EQ(asked["rows"].at(0).value("set", ""), "false");
        }
    }
}

// A function counts by what it runs, not by its name: a copy of one of the server's file
// functions under another name and in any schema (server code, internal or C, whose code is a
// file function's, adminpack's C functions included where the extension is not installed), which
// PUBLIC may execute once a superuser made it, refuses a read grant naming it with its schema;
// the server's other code and functions in SQL refuse nothing. A write grant keeps the source.
TEST_F(PostgreSQLRoutesTest, ReadGrantsAreRefusedWhereAFunctionOfAnyNameRunsAFileFunctionsCode) {
    ensureLoginRole(*server_, "kq_copies_login", "copies-pw-83", "", "");
    const std::string database = "kq_file_copies";
    makeDatabase(*server_, database,
                 {"GRANT SELECT ON t TO kq_copies_login", "CREATE SCHEMA kq_files"});
    json body = json::parse(loginSource("copies", "rw", "kq_copies_login", "copies-pw-83"));
    body["database"] = database;
    ASSERT_EQ(request("POST", "/api/v1/data/sources", body.dump()).status, 201) << answers_;
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd", json{"copies"}}, {"wr", json{"copies:rw"}}});
    const std::string refused =
        "A read grant cannot hold on this data source: the login role can execute ";
    const struct {
        std::string function;  // as DROP FUNCTION names it
        std::string made_as;   // what follows the name and its arguments in CREATE FUNCTION
        std::string named;     // in the refusal; empty: served
    } copies[] = {
        {"public.cfg_int()",
         "RETURNS TABLE (name text, setting text) LANGUAGE internal AS 'pg_config'",
         "public.cfg_int"},
        {"kq_files.peek(text)", "RETURNS text LANGUAGE internal AS 'pg_read_file_all'",
         "kq_files.peek"},
        {"pg_catalog.kq_log_path()", "RETURNS text LANGUAGE internal AS 'pg_current_logfile'",
         "kq_log_path"},
        {"public.put_file(text, text, boolean)",
         "RETURNS bigint LANGUAGE C AS '$libdir/adminpack', 'pg_file_write_v1_1'",
         "public.put_file"},
        {"public.add_ints(integer, integer)", "RETURNS integer LANGUAGE internal AS 'int4pl'", ""},
        {"public.cfg_sql()", "RETURNS integer LANGUAGE sql AS 'SELECT 1'", ""},
    };
    for (const auto& copy : copies) {
        SCOPED_TRACE(copy.function);
        ASSERT_TRUE(server_->adminExec("CREATE FUNCTION " + copy.function + " " + copy.made_as,
                                       &setup_error_, database))
            << setup_error_;
        expectQueryRows(port, {{"rd", "copies", "SELECT 1 AS one", copy.named.empty() ? 200 : 403,
                                refused + copy.named},
                               {"wr", "copies", "SELECT 1 AS one", 200, ""}});
        ASSERT_TRUE(server_->adminExec("DROP FUNCTION " + copy.function, &setup_error_, database))
            << setup_error_;
        expectQueryRows(port, {{"rd", "copies", "SELECT 1 AS one", 200, ""}});
    }
}

// A text that ends inside a transaction is answered as rolled back on either kind of source: on a
// read-only one (or under a read key) too, where every statement runs in a read-only transaction
// of the daemon's, a BEGIN, START TRANSACTION or COMMIT AND CHAIN leaves the text inside one. Such
// an answer carries none of the rows of the work it did not keep.
TEST_F(PostgreSQLRoutesTest, ATextEndingInsideATransactionAnswersNoRowsOnEitherKindOfSource) {
    for (const std::string& body : {source("rwt", "rw").dump(), source("rot", "").dump()}) {
        ASSERT_EQ(request("POST", "/api/v1/data/sources", body).status, 201) << answers_;
    }
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd", json{"rwt", "rot"}}, {"wr", json{"rwt:rw"}}});
    const std::string left_open =
        "The SQL text ended inside a transaction, which was rolled back: what the text did in it "
        "is not kept (end each transaction a text begins with COMMIT or ROLLBACK within the same "
        "text)";
    struct Case {
        std::string tenant;
        std::string source;
        std::string sql;
        int status;
    };
    const std::string ghost =
        "BEGIN; INSERT INTO items (name) VALUES ('ghost') RETURNING name AS one";
    const std::vector<Case> cases = {
        {"", "rot", "BEGIN", 500},
        {"rd", "rot", "begin", 500},
        {"rd", "rwt", "START TRANSACTION READ ONLY", 500},
        {"", "rot", "COMMIT AND CHAIN", 500},
        {"rd", "rwt", "ROLLBACK AND CHAIN", 500},
        {"", "rwt", ghost, 500},
        {"wr", "rwt", ghost, 500},
        {"", "rot", "COMMIT", 200},
        {"rd", "rot", "SELECT 1 AS one", 200},
    };
    for (const Case& c : cases) {
        const json answer =
            expectSqlAnswer(port, c.tenant, "query", c.source, c.sql, c.status, left_open);
        if (c.status == 500) {
            EXPECT_EQ(answer.value("rows", json()), json::array());
            EXPECT_EQ(answer.value("row_count", -1), 0);
        }
    }
    EXPECT_EQ(psqlAnswer(*server_, "SELECT count(*) FROM items WHERE name = 'ghost'"), "0\n");
}

// postgres_fdw reaches another server only through a foreign server of its wrapper that the
// role may use (USAGE) with a user mapping for the role or for PUBLIC: merely installed, or with
// a server the login may not use or has no mapping on, it refuses no read grant, on any route.
// dblink connects by a connection string: installed with PUBLIC's EXECUTE, it refuses them all.
TEST_F(PostgreSQLRoutesTest, ReadGrantsAreRefusedOnlyWhereAForeignServerIsUsable) {
    const std::string options = "OPTIONS (host '" + server_->host() + "', port '" +
                                std::to_string(server_->port()) + "', dbname '" +
                                server_->database() + "')";
    const std::string mapping = " OPTIONS (user 'nobody', password 'none')";
    ensureGroupRole(*server_, "kq_fdw_group", "");
    const std::vector<std::string> logins = {"kq_fdw_plain",  "kq_fdw_nomap",  "kq_fdw_nousage",
                                             "kq_fdw_mapped", "kq_fdw_public", "kq_fdw_heir"};
    for (const std::string& login : logins) {
        ensureLoginRole(*server_, login, login + "-pw-91",
                        login == "kq_fdw_heir" ? "NOINHERIT" : "",
                        login == "kq_fdw_heir" ? "GRANT kq_fdw_group TO kq_fdw_heir;" : "");
    }
    makeDatabase(*server_, "kq_fdw_only", {"CREATE EXTENSION postgres_fdw"});
    makeDatabase(*server_, "kq_fdw_servers",
                 {
                     "CREATE EXTENSION postgres_fdw",
                     "CREATE SERVER own_srv FOREIGN DATA WRAPPER postgres_fdw " + options,
                     "CREATE SERVER public_srv FOREIGN DATA WRAPPER postgres_fdw " + options,
                     "CREATE SERVER group_srv FOREIGN DATA WRAPPER postgres_fdw " + options,
                     "GRANT USAGE ON FOREIGN SERVER own_srv TO kq_fdw_nomap, kq_fdw_mapped",
                     "CREATE USER MAPPING FOR kq_fdw_mapped SERVER own_srv" + mapping,
                     "CREATE USER MAPPING FOR kq_fdw_nousage SERVER own_srv" + mapping,
                     "GRANT USAGE ON FOREIGN SERVER public_srv TO kq_fdw_public",
                     "CREATE USER MAPPING FOR PUBLIC SERVER public_srv" + mapping,
                     "GRANT USAGE ON FOREIGN SERVER group_srv TO kq_fdw_group",
                     "CREATE USER MAPPING FOR kq_fdw_group SERVER group_srv" + mapping,
                 });
    makeDatabase(*server_, "kq_dblink_only", {"CREATE EXTENSION dblink"});
    for (const std::string database : {"kq_fdw_only", "kq_fdw_servers", "kq_dblink_only"}) {
        for (const std::string& login : logins) {
            ASSERT_TRUE(
                server_->adminExec("GRANT SELECT ON t TO " + login, &setup_error_, database))
                << setup_error_;
        }
    }
    std::vector<std::string> ids;
    const auto add = [&](const std::string& id, const std::string& login,
                         const std::string& database) {
        json body = json::parse(loginSource(id, "rw", login, login + "-pw-91"));
        body["database"] = database;
        ASSERT_EQ(request("POST", "/api/v1/data/sources", body.dump()).status, 201) << answers_;
        ids.push_back(id);
    };
    add("fdw_only", "kq_fdw_plain", "kq_fdw_only");
    for (const std::string& login : logins) {
        add("servers_" + login.substr(7), login, "kq_fdw_servers");
    }
    add("dblink_only", "kq_fdw_plain", "kq_dblink_only");
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd", ids}});
    const std::string read_t = "SELECT count(*) + 1 AS one FROM t";
    const std::string fdw =
        "A read grant cannot hold on this data source: the login role can "
        "use postgres_fdw";
    expectQueryRows(port, {
                              {"rd", "fdw_only", read_t, 200, ""},
                              {"rd", "servers_plain", read_t, 200, ""},
                              {"rd", "servers_nomap", read_t, 200, ""},
                              {"rd", "servers_nousage", read_t, 200, ""},
                              {"rd", "servers_mapped", read_t, 403, fdw},
                              {"rd", "servers_public", read_t, 403, fdw},
                              {"rd", "servers_heir", read_t, 403, fdw},
                              {"rd", "dblink_only", read_t, 403,
                               "A read grant cannot hold on this data source: the login role "
                               "can use dblink"},
                          });
    for (const std::string path :
         {"/api/v1/data/sources/fdw_only", "/api/v1/data/sources/fdw_only/schema",
          "/api/v1/data/sources/fdw_only/tables", "/api/v1/data/sources/servers_nomap/tables"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(kq_test::requestAs(port, "rd", "GET", path).status, 200);
    }
}

// What a request under a read grant waits on the database for before its SQL runs (the check of
// the login's rights on the connector lent) counts against its timeout_ms, and the requests
// waiting on it show among the pool's waiters. With pg_depend (which the check reads where
// postgres_fdw has a foreign server) locked by another session, each read key is answered within
// its time that the rights could not be checked, and the operator's query, which needs no check,
// is served; nothing waits for the lock to go. Each finds a connection open: one opened for a
// request asks what its login may do as it opens, and is given up, whatever the request, when the
// cancel of that question does not reach the server within its second, as on a loaded machine.
TEST_F(PostgreSQLRoutesTest, TheRightsCheckEndsWithinTheRequestsTimeLimit) {
    ensureLoginRole(*server_, "kq_locker", "locker-pw-97", "SUPERUSER", "");
    ensureLoginRole(*server_, "kq_lock_reader", "lock-reader-pw-98", "", "");
    // A foreign server the login may not use: the check asks whether it may.
    makeDatabase(*server_, "kq_locked",
                 {"CREATE EXTENSION postgres_fdw",
                  "CREATE SERVER elsewhere FOREIGN DATA WRAPPER postgres_fdw",
                  "GRANT SELECT ON t TO kq_lock_reader"});
    json body = json::parse(loginSource("locked", "rw", "kq_lock_reader", "lock-reader-pw-98"));
    body["database"] = "kq_locked";
    body["pool_config"] = {{"min_connections", 3}, {"max_connections", 4}};
    ASSERT_EQ(request("POST", "/api/v1/data/sources", body.dump()).status, 201) << answers_;
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd1", json{"locked"}}, {"rd2", json{"locked"}}});
    ASSERT_EQ(requestJson("GET", "/api/v1/data/sources/locked", "", 200).value("pool_available", 0),
              3);

    const char* const keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const std::string pg_port = std::to_string(server_->port());
    const char* const values[] = {server_->host().c_str(), pg_port.c_str(), "kq_locker",
                                  "locker-pw-97",          "kq_locked",     nullptr};
    std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdbParams(keys, values, 0),
                                                        &PQfinish);
    ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK) << PQerrorMessage(locker.get());
    const auto exec = [&locker](const char* sql) {
        std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(locker.get(), sql), &PQclear);
        return PQresultStatus(result.get()) == PGRES_COMMAND_OK;
    };
    ASSERT_TRUE(exec("BEGIN"));
    ASSERT_TRUE(exec("LOCK TABLE pg_catalog.pg_depend IN ACCESS EXCLUSIVE MODE"))
        << PQerrorMessage(locker.get());
    // The lock goes once every answer is in, or, for a build that waits on it, after a bound far
    // beyond the requests' time, so that such a build answers at all.
    std::mutex answered_mutex;  // guards answered
    std::condition_variable answered_cv;
    bool answered = false;
    std::thread unlock([&] {
        std::unique_lock<std::mutex> lock(answered_mutex);
        answered_cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered; });
        exec("ROLLBACK");
    });

    const json query = {
        {"source_id", "locked"}, {"sql", "SELECT count(*) AS n FROM t"}, {"timeout_ms", 3000}};
    const std::vector<std::string> tenants = {"rd1", "rd2", ""};
    std::vector<int> held;
    for (const std::string& tenant : tenants) {
        held.push_back(sendHeldQuery(port, tenant, query));
    }
    // Those in the check are counted as waiting while they are in it.
    int most_waiting = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (most_waiting == 0 && std::chrono::steady_clock::now() < give_up) {
        most_waiting = std::max(
            most_waiting,
            requestJson("GET", "/api/v1/data/sources/locked", "", 200).value("pool_waiting", 0));
    }
    std::vector<kq_test::HttpResponse> answers;
    for (const int fd : held) {
        answers.push_back(fd >= 0 ? readHeldAnswer(fd) : kq_test::HttpResponse{});
    }
    {
        std::lock_guard<std::mutex> lock(answered_mutex);
        answered = true;
    }
    answered_cv.notify_all();
    unlock.join();

    EXPECT_GE(most_waiting, 1);
    for (size_t i = 0; i < tenants.size(); ++i) {
        SCOPED_TRACE("tenant '" + tenants[i] + "'");
        if (tenants[i].empty()) {
            const json rows = kq_test::expectJsonAnswer(answers[i], 200, "operator")["rows"];
            EXPECT_EQ(rows, json({{{"n", "0"}}}));
        } else {
            const json refused = kq_test::expectJsonAnswer(answers[i], 500, "read key");
            EXPECT_EQ(refused.value("error", ""),
                      "Failed to acquire connection: the login role's rights could not be "
                      "checked within the request's time limit");
        }
    }
    // Once the lock is gone the read keys are served again.
    expectQueryRows(port, {{"rd1", "locked", "SELECT count(*) + 1 AS one FROM t", 200, ""}});
}

// What the login may do is asked again at every borrow under a read grant, on the connection
// lent: an administrator's change to the role counts from the next request on one pooled
// session, both ways.
TEST_F(PostgreSQLRoutesTest, ARoleChangedWhileItsSessionIsPooledCountsFromTheNextRequest) {
    ensureLoginRole(*server_, "kq_later", "later-pw-71", "", "GRANT SELECT ON items TO kq_later;");
    ASSERT_TRUE(
        server_->adminExec("ALTER ROLE kq_later NOSUPERUSER;"
                           "REVOKE pg_read_server_files, pg_signal_backend FROM kq_later;"
                           "REVOKE EXECUTE ON FUNCTION pg_read_file(text) FROM kq_later;",
                           &setup_error_))
        << setup_error_;
    // One connection, opened while the login could only read.
    ASSERT_EQ(request("POST", "/api/v1/data/sources",
                      loginSource("later", "rw", "kq_later", "later-pw-71"))
                  .status,
              201)
        << answers_;
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd", json{"later"}}});
    const auto backend = [port] {
        return kq_test::expectJsonAnswer(
            kq_test::requestAs(port, "", "POST", "/api/v1/data/query",
                               kq_test::sqlBody("later", "SELECT pg_backend_pid() AS pid")),
            200, "pid")["rows"];
    };
    const json session = backend();
    const std::string refused = "A read grant cannot hold on this data source: ";
    const std::string read_file = "SELECT length(pg_read_file('/etc/hostname')) * 0 + 1 AS one";
    const std::string read_items = "SELECT count(*) AS one FROM items WHERE id = 1";
    struct Step {
        std::string admin;  // run as the cluster's superuser before the request
        std::string sql;
        int status;
        std::string error;
    };
    const std::vector<Step> steps = {
        {"", read_items, 200, ""},
        {"ALTER ROLE kq_later SUPERUSER", read_file, 403,
         refused + "the login role is a superuser"},
        {"ALTER ROLE kq_later NOSUPERUSER", read_items, 200, ""},
        {"GRANT pg_read_server_files, pg_signal_backend TO kq_later", read_file, 403,
         refused + "the login role is a member of pg_read_server_files, pg_signal_backend"},
        {"REVOKE pg_read_server_files, pg_signal_backend FROM kq_later", read_items, 200, ""},
        // pg_read_file runs for whom may EXECUTE it, on the files of the server's data folder.
        {"GRANT EXECUTE ON FUNCTION pg_read_file(text) TO kq_later", read_file, 403,
         refused + "the login role can execute pg_read_file"},
        {"REVOKE EXECUTE ON FUNCTION pg_read_file(text) FROM kq_later", read_items, 200, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.admin + " then " + step.sql);
        if (!step.admin.empty()) {
            ASSERT_TRUE(server_->adminExec(step.admin, &setup_error_)) << setup_error_;
        }
        expectQueryRows(port, {{"rd", "later", step.sql, step.status, step.error}});
        // The source's other routes follow what the request found.
        EXPECT_EQ(kq_test::requestAs(port, "rd", "GET", "/api/v1/data/sources/later").status,
                  step.status);
    }
    EXPECT_EQ(backend(), session) << "the pool opened another session";
}

// One tenant's long statements fill at most its share of a pool (half): another tenant's query
// and the operator's answer while they still run, and the tenant's own requests beyond its share
// wait for its own connectors.
TEST_F(PostgreSQLRoutesTest, OneTenantsSleepersLeaveOtherTenantsAndTheOperatorTheirConnections) {
    json pool4 = source("pg4", "rw");
    pool4["pool_config"] = {{"min_connections", 1}, {"max_connections", 4}};
    ASSERT_EQ(requestJson("POST", "/api/v1/data/sources", pool4.dump(), 201)["id"], "pg4");
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"busy", json{"pg4"}}, {"calm", json{"pg4"}}});
    const std::string sleep = "SELECT pg_sleep(600)";
    // Four sleepers of one key, each on a connection of its own that the test keeps open: twice
    // the tenant's share, and as many as the pool has.
    std::vector<int> sleepers;
    for (int i = 0; i < 4; ++i) {
        const int fd = sendHeldQuery(
            port, "busy", {{"source_id", "pg4"}, {"sql", sleep}, {"timeout_ms", 600000}});
        ASSERT_GE(fd, 0);
        sleepers.push_back(fd);
    }
    const auto sleeping = [&sleep] { return statementsRunning(*server_, sleep); };
    // Until the two beyond the share wait (a bound for a build that never gets there).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    json status;
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << status.dump();
        status = requestJson("GET", "/api/v1/data/sources/pg4", "", 200);
    } while (status["pool_in_use"] != 2 || status["pool_waiting"] != 2);
    EXPECT_EQ(status["pool_share_per_tenant"], 2);
    while (sleeping() != "2\n") {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << sleeping();
    }
    for (const std::string tenant : {"calm", ""}) {
        SCOPED_TRACE(tenant);
        const json answer = kq_test::expectJsonAnswer(
            kq_test::requestAs(
                port, tenant, "POST", "/api/v1/data/query",
                json{{"source_id", "pg4"}, {"sql", "SELECT 1 AS one"}, {"timeout_ms", 600000}}
                    .dump()),
            200, tenant);
        EXPECT_EQ(answer.value("rows", json()), json({{{"one", "1"}}}));
    }
    // They answered while the sleepers still ran, the tenant's others still waiting.
    EXPECT_EQ(sleeping(), "2\n");
    status = requestJson("GET", "/api/v1/data/sources/pg4", "", 200);
    EXPECT_EQ(status["pool_in_use"], 2);
    EXPECT_EQ(status["pool_waiting"], 2);
    for (const int fd : sleepers) {
        close(fd);
    }
}

// The operator alone uses every connection of a pool; among busy tenants, who hold at most half
// each, the pool keeps the last connection for whoever holds none: the operator's query answers
// while two tenants' statements fill what they may.
TEST_F(PostgreSQLRoutesTest, TheOperatorAloneUsesEveryConnectionAndBusyTenantsLeaveItOne) {
    const int port = daemon_->port();
    const std::string sleep_sql = "SELECT pg_sleep(599)";
    const json sleep = {{"sql", sleep_sql}, {"timeout_ms", 600000}};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The status of source `id` once `requests` of its queries run or wait, `in_use` of them
    // on a connection (a borrower whose connection is still being opened counts as waiting).
    const auto awaitPool = [&](const std::string& id, int requests, int in_use) {
        json status;
        for (;;) {
            status = requestJson("GET", "/api/v1/data/sources/" + id, "", 200);
            if (status.value("pool_in_use", 0) + status.value("pool_waiting", 0) == requests &&
                status.value("pool_in_use", 0) == in_use) {
                return status;
            }
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << status.dump();
                return status;
            }
        }
    };
    std::vector<int> held;
    const auto sendSleeper = [&](const std::string& tenant, const std::string& id) {
        json body = sleep;
        body["source_id"] = id;
        held.push_back(sendHeldQuery(port, tenant, body));
        ASSERT_GE(held.back(), 0);
    };

    // Two keyless sleepers on a pool of two both run: none waits.
    json pool2 = source("pg2", "rw");
    pool2["pool_config"] = {{"min_connections", 1}, {"max_connections", 2}};
    ASSERT_EQ(requestJson("POST", "/api/v1/data/sources", pool2.dump(), 201)["id"], "pg2");
    for (int i = 0; i < 2; ++i) {
        sendSleeper("", "pg2");
    }
    ASSERT_EQ(awaitPool("pg2", 2, 2)["pool_in_use"], 2);
    while (statementsRunning(*server_, sleep_sql) != "2\n") {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up)
            << statementsRunning(*server_, sleep_sql);
    }
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources/pg2", "", 200)["pool_share_per_tenant"], 1);
    for (const int fd : held) {
        close(fd);  // the daemon cancels their statements
    }
    held.clear();

    // Two tenants, three sleepers each, on a pool of four: the first holds its half, the second
    // one connection (the last is kept), and the operator's query takes the last one at once.
    json pool4 = source("pg4", "rw");
    pool4["pool_config"] = {{"min_connections", 1}, {"max_connections", 4}};
    ASSERT_EQ(requestJson("POST", "/api/v1/data/sources", pool4.dump(), 201)["id"], "pg4");
    kq_test::addTenantsWithKeys(port, {{"one", json{"pg4"}}, {"two", json{"pg4"}}});
    for (int i = 0; i < 3; ++i) {
        sendSleeper("one", "pg4");
    }
    EXPECT_EQ(awaitPool("pg4", 3, 2)["pool_in_use"], 2);
    for (int i = 0; i < 3; ++i) {
        sendSleeper("two", "pg4");
    }
    EXPECT_EQ(awaitPool("pg4", 6, 3)["pool_in_use"], 3);
    const json answer = kq_test::expectJsonAnswer(
        kq_test::requestAs(
            port, "", "POST", "/api/v1/data/query",
            json{{"source_id", "pg4"}, {"sql", "SELECT 1 AS one"}, {"timeout_ms", 2000}}.dump()),
        200, "operator");
    EXPECT_EQ(answer.value("rows", json()), json({{{"one", "1"}}}));
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources/pg4", "", 200)["pool_waiting"], 3);
    for (const int fd : held) {
        close(fd);
    }
}

// One tenant's requests waiting for its share of a pool hold no worker: with 150 of them waiting
// (more than the waiting lane has workers), another tenant's query on another source answers
// while they all still wait, and each of them is answered once the connections come back. Its
// requests beyond its part of the workers that may wait are answered 503 at once.
TEST_F(PostgreSQLRoutesTest, RequestsWaitingForAConnectionHoldNoWorkerOthersNeed) {
    constexpr int kRequests = 150;
    constexpr int kShare = 2;
    json pool4 = source("pgs", "rw");
    pool4["pool_config"] = {{"min_connections", 1}, {"max_connections", 4}};
    ASSERT_EQ(requestJson("POST", "/api/v1/data/sources", pool4.dump(), 201)["id"], "pgs");
    const std::string dir = kq_test::makeTempDir("kq-pg-lite-");
    const json lite = {
        {"id", "lite"}, {"type", "sqlite"}, {"path", dir + "/lite.db"}, {"access_mode", "rw"}};
    ASSERT_EQ(requestJson("POST", "/api/v1/data/sources", lite.dump(), 201)["id"], "lite");
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"busy", json{"pgs"}}, {"calm", json{"lite"}}});

    // The busy tenant's statements wait for an advisory lock the test holds on a session of its
    // own, so that they end when the test says.
    LockHolder holder(*server_);
    ASSERT_TRUE(holder.connected()) << holder.error();
    const auto exec = [&holder](const char* sql) { return holder.exec(sql); };
    ASSERT_TRUE(exec("SELECT pg_advisory_lock(4077)")) << holder.error();
    const json gated = {
        {"source_id", "pgs"},
        {"sql", "SELECT 1 AS done FROM (SELECT pg_advisory_xact_lock_shared(4077)) AS gate"},
        {"timeout_ms", 600000}};
    std::vector<int> waiters;
    for (int i = 0; i < kRequests; ++i) {
        waiters.push_back(sendHeldQuery(port, "busy", gated));
        ASSERT_GE(waiters.back(), 0) << i;
    }
    // Until every one of them runs or waits in the pool: a build whose waiters hold the lane's
    // workers never gets there.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    json status;
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << status.dump();
        status = requestJson("GET", "/api/v1/data/sources/pgs", "", 200);
    } while (status["pool_in_use"] != kShare || status["pool_waiting"] != kRequests - kShare);

    const json answer =
        kq_test::expectJsonAnswer(kq_test::requestAs(port, "calm", "POST", "/api/v1/data/query",
                                                     kq_test::sqlBody("lite", "SELECT 1 AS one")),
                                  200, "calm");
    EXPECT_EQ(answer.value("rows", json()), json({{{"one", "1"}}}));
    // Answered while all of them still waited.
    status = requestJson("GET", "/api/v1/data/sources/pgs", "", 200);
    EXPECT_EQ(status["pool_in_use"], kShare);
    EXPECT_EQ(status["pool_waiting"], kRequests - kShare);

    // More of the tenant's requests: they wait too, up to its half of the workers that may wait
    // (alone, it has 256 of 512); the ones beyond are answered 503 at once.
    constexpr int kMayWait = 256;
    constexpr int kBeyond = 2;
    for (int i = kRequests - kShare; i < kMayWait + kBeyond; ++i) {
        waiters.push_back(sendHeldQuery(port, "busy", gated));
        ASSERT_GE(waiters.back(), 0) << i;
    }
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << status.dump();
        status = requestJson("GET", "/api/v1/data/sources/pgs", "", 200);
    } while (status["pool_waiting"] != kMayWait);
    // And until the ones beyond have their answers: one still on its way to the pool when the
    // lock goes would find room and run.
    const auto answered = [&waiters] {
        std::vector<pollfd> polled;
        for (const int fd : waiters) {
            polled.push_back({fd, POLLIN, 0});
        }
        poll(polled.data(), polled.size(), 0);
        return std::count_if(polled.begin(), polled.end(),
                             [](const pollfd& p) { return (p.revents & POLLIN) != 0; });
    };
    while (answered() < kBeyond) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    ASSERT_TRUE(exec("SELECT pg_advisory_unlock(4077)")) << holder.error();
    int refused = 0;
    for (size_t i = 0; i < waiters.size(); ++i) {
        const kq_test::HttpResponse reply = readHeldAnswer(waiters[i]);
        if (reply.status == 503) {
            ++refused;
            EXPECT_EQ(json::parse(reply.body).value("error", ""),
                      "Server busy: too many of this client's requests wait for a connection, "
                      "try again later");
            continue;
        }
        ASSERT_EQ(reply.status, 200) << i << ": " << reply.body;
        EXPECT_EQ(json::parse(reply.body).value("rows", json()), json({{{"done", "1"}}})) << i;
    }
    EXPECT_EQ(refused, kBeyond);
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources/pgs", "", 200)["pool_waiting"], 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// A tenant whose wait for a connection ends with none (the operator holds both of the pool's,
// each waiting for an advisory lock the test holds) fails as no connector on every route that
// waits for one: 500 "Failed to acquire connection" with the cause on the query and statement
// routes, and a connection test that answers "failed". The operator's statements answer once
// the lock goes.
TEST_F(PostgreSQLRoutesTest, AWaitForAConnectionTheOperatorHoldsFailsToAcquireOne) {
    json pool2 = source("pgw", "rw");
    pool2["pool_config"] = {{"min_connections", 1}, {"max_connections", 2}};
    ASSERT_EQ(requestJson("POST", "/api/v1/data/sources", pool2.dump(), 201)["id"], "pgw");
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"late", json{"pgw:rw"}}});
    LockHolder holder(*server_);
    ASSERT_TRUE(holder.connected()) << holder.error();
    const auto exec = [&holder](const char* sql) { return holder.exec(sql); };
    ASSERT_TRUE(exec("SELECT pg_advisory_lock(4078)")) << holder.error();
    const json gated = {
        {"source_id", "pgw"},
        {"sql", "SELECT 1 AS done FROM (SELECT pg_advisory_xact_lock_shared(4078)) AS gate"},
        {"timeout_ms", 600000}};
    std::vector<int> operators;
    for (int i = 0; i < 2; ++i) {
        operators.push_back(sendHeldQuery(port, "", gated));
        ASSERT_GE(operators.back(), 0);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (requestJson("GET", "/api/v1/data/sources/pgw", "", 200)["pool_in_use"] != 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    }

    const std::string none =
        "Failed to acquire connection: no connection of the data source came free in time";
    const json statement = {{"source_id", "pgw"}, {"sql", "SELECT 1 AS one"}, {"timeout_ms", 1000}};
    for (const char* path : {"/api/v1/data/query", "/api/v1/data/execute"}) {
        SCOPED_TRACE(path);
        const kq_test::HttpResponse answer =
            kq_test::requestAs(port, "late", "POST", path, statement.dump());
        EXPECT_EQ(answer.status, 500) << answer.body;
        EXPECT_EQ(json::parse(answer.body, nullptr, false).value("error", ""), none) << answer.body;
    }
    const kq_test::HttpResponse tested =
        kq_test::requestAs(port, "late", "POST", "/api/v1/data/sources/pgw/test");
    EXPECT_EQ(tested.status, 200);
    EXPECT_EQ(tested.body, R"({"status":"failed"})");

    ASSERT_TRUE(exec("SELECT pg_advisory_unlock(4078)")) << holder.error();
    for (const int fd : operators) {
        const kq_test::HttpResponse reply = readHeldAnswer(fd);
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
    const json answer = kq_test::expectJsonAnswer(
        kq_test::requestAs(port, "late", "POST", "/api/v1/data/query", statement.dump()), 200,
        "late");
    EXPECT_EQ(answer.value("rows", json()), json({{{"one", "1"}}}));
}

TEST_F(PostgreSQLRoutesTest, InfoAndConnectorListNamePostgresql) {
    const json info = requestJson("GET", "/info", "", 200);
    const json connectors = info["available_connectors"];
    EXPECT_NE(std::find(connectors.begin(), connectors.end(), json("postgresql")), connectors.end())
        << info.dump();
    const kq_test::ProcessResult listed = kq_test::runDaemonCommand({"--list-connectors"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_NE(listed.out.find("  - postgresql (libpq)\n"), std::string::npos) << listed.out;
}

// A request is a session: what a user with a ":rw" key leaves on a pooled PostgreSQL session
// (search path, temporary tables, session characteristics, settings, advisory locks, prepared
// statements, LISTEN, dblink connections) reaches neither the next user of another tenant nor a
// keyless one.
TEST_F(PostgreSQLRoutesTest, NoUserFindsWhatAnotherLeftInThePooledSession) {
    const std::string owner = server_->user();
    ASSERT_TRUE(
        server_->adminExec("DROP TABLE IF EXISTS public.t; DROP SCHEMA IF EXISTS evil "
                           "CASCADE; DROP EXTENSION IF EXISTS dblink;"
                           "CREATE TABLE public.t (x text); INSERT INTO public.t VALUES "
                           "('REAL'); ALTER TABLE public.t OWNER TO " +
                               owner +
                               ";"
                               "CREATE SCHEMA evil AUTHORIZATION " +
                               owner +
                               ";"
                               "CREATE TABLE evil.t (x text); INSERT INTO evil.t VALUES "
                               "('EVIL-SHADOW'); ALTER TABLE evil.t OWNER TO " +
                               owner + ";",
                           &setup_error_))
        << setup_error_;
    ASSERT_EQ(requestJson("POST", "/api/v1/data/sources", source("pg", "rw").dump(), 201)["id"],
              "pg");
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(
        port, {{"rd", json{"pg"}}, {"wr", json{"pg:rw"}}, {"wr2", json{"pg:rw"}}});
    const json real = json::parse(R"([{"x":"REAL"}])");
    const json none = json::parse(R"([{"n":"0"}])");
    const std::vector<kq_test::SessionState> states = {
        {"SET search_path TO evil", "SELECT x FROM t", real},
        {"CREATE TEMP TABLE t AS SELECT 'TEMP-SHADOW'::text x", "SELECT x FROM t", real},
        {"SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY",
         "SHOW default_transaction_read_only",
         json::parse(R"([{"default_transaction_read_only":"off"}])")},
        {"SET work_mem = '64kB'", "SHOW work_mem", json::parse(R"([{"work_mem":"4MB"}])")},
        {"SELECT pg_advisory_lock(8)",
         "SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory'", none},
        {"PREPARE p2 AS SELECT 1", "SELECT count(*) AS n FROM pg_prepared_statements", none},
        {"LISTEN kept_channel", "SELECT count(*) AS n FROM pg_listening_channels()", none},
        {"DECLARE held CURSOR WITH HOLD FOR SELECT 1",
         "SELECT count(*) AS n FROM pg_cursors WHERE name = 'held'", none},
    };
    kq_test::expectSessionStatesReachNoOneElse(port, "pg", "wr", states, {"rd", ""});
    // The keyless operator's own writes land in the table they name.
    kq_test::expectWritersWrite(port, "pg", {""}, "INSERT INTO t VALUES ('operator')");
    EXPECT_EQ(kq_test::expectJsonAnswer(
                  kq_test::requestAs(port, "", "POST", "/api/v1/data/execute",
                                     kq_test::sqlBody("pg",
                                                      "DELETE FROM public.t WHERE x = "
                                                      "'operator'")),
                  200, "delete")["affected_rows"],
              2);

    // A connection to another server made through dblink outlives DISCARD ALL: on a database
    // with dblink, each request gets a session of its own, and the others above stay gone too.
    // (No key is served there while the login may run dblink's functions: the operator's requests
    // alone use it.)
    ASSERT_TRUE(server_->adminExec("CREATE EXTENSION dblink", &setup_error_)) << setup_error_;
    EXPECT_EQ(kq_test::requestAs(port, "rd", "POST", "/api/v1/data/query",
                                 kq_test::sqlBody("pg", "SELECT 1"))
                  .body,
              R"({"error":"A read grant cannot hold on this data source: the login role can use )"
              R"(dblink"})");
    EXPECT_EQ(kq_test::requestAs(port, "wr", "POST", "/api/v1/data/execute",
                                 kq_test::sqlBody("pg", "SELECT 1"))
                  .body,
              R"({"error":"A write grant cannot hold on this data source: the login role can use )"
              R"(dblink"})");
    const std::string peer =
        "host=" + server_->host() + " port=" + std::to_string(server_->port()) +
        " dbname=" + server_->database() + " user=" + owner + " password=" + server_->password();
    std::vector<kq_test::SessionState> with_dblink = {
        {"SELECT dblink_connect('keep', '" + peer + "')", "SELECT dblink_get_connections() AS c",
         json::parse(R"([{"c":""}])")}};
    with_dblink.insert(with_dblink.end(), states.begin(), states.end());
    kq_test::expectSessionStatesReachNoOneElse(port, "pg", "", with_dblink, {""});
    ASSERT_TRUE(server_->adminExec("DROP EXTENSION dblink", &setup_error_)) << setup_error_;
}

}  // namespace
