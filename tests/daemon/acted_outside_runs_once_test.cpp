// A request stopped by others after its work acted outside the daemon, where nothing takes it back
// (a row inserted into a user's database, a POST to a peer), is never run a second time and is
// answered that what it did may have taken effect, never "try again later": the action happens
// once, also for a client that retries as told. One that only read runs again in its client's turn
// and is answered as it would be alone. The daemon runs in the test's own process, so the test can
// aim the refusal at each of the request's allocations in turn.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "common/memory_account.h"
#include "common/sqlite_memory.h"
#include "daemon/data_daemon.h"
#include "daemon/http_request.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/stub_controller.h"
#include "postgres_server.h"
#include "stopped_requests.h"

namespace korvax::data {
namespace {

using json = nlohmann::json;
using kq_test::HttpResponse;
namespace fs = std::filesystem;

// Tries per case at most: a request with more allocations is stopped at every k-th.
constexpr uint64_t kMostStopsPerCase = 80;

// The rows of `table` in the SQLite file at `path`, read beside the daemon; -1 when unreadable.
int64_t rowCount(const std::string& path, const std::string& table) {
    sqlite3* db = nullptr;
    int64_t count = -1;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = "SELECT count(*) FROM " + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            count = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

void runSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string error = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << error;
}

class ActedOutsideRunsOnce : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // As the daemon's main does: SQLite's allocations are the request's too.
        ASSERT_TRUE(chargeSqliteMemoryToRequests());
        peer_ = new kq_test::StubController();
        ASSERT_TRUE(peer_->start()) << peer_->error();
        // Every built-in science provider is reached at the stand-in.
        setenv("KORVAX_SCIENCE_ORIGIN", peer_->url().c_str(), 1);
        root_ = kq_test::makeTempDir("kq-acted-outside-");
        database_ = root_ + "/shop.db";
        runSql(database_,
               "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
               "INSERT INTO items(name) VALUES ('apple'), ('pear');"
               "CREATE TABLE orders(id INTEGER PRIMARY KEY, item TEXT);");
        const ZaveVozavaConfig config = stopped_requests::inProcessConfig(root_, &port_);
        ZaveVozava& daemon = ZaveVozava::getInstance();
        ASSERT_TRUE(daemon.initialize(config));
        ASSERT_TRUE(daemon.start());
        const HttpResponse added = call(
            "POST", "/api/v1/data/sources",
            json{{"id", "shop"}, {"type", "sqlite"}, {"path", database_}, {"access_mode", "rw"}}
                .dump());
        ASSERT_EQ(added.status, 201) << added.body;
        std::string pg_error;
        postgres_ = korvax::test::PostgresServer::create(&pg_error).release();
        ASSERT_NE(postgres_, nullptr) << "cannot start PostgreSQL: " << pg_error;
        ASSERT_TRUE(postgres_->adminExec(
            "CREATE TABLE orders(id SERIAL PRIMARY KEY, item TEXT);"
            "CREATE TABLE items(id INTEGER, name TEXT);"
            "INSERT INTO items VALUES (1, 'apple'), (2, 'pear');"
            "ALTER TABLE orders OWNER TO " +
                postgres_->user() + ";ALTER TABLE items OWNER TO " + postgres_->user() + ";",
            &pg_error))
            << pg_error;
        // The same database read-write and read-only.
        for (const char* mode : {"rw", "ro"}) {
            const json source = {{"id", std::string("pg") + mode},
                                 {"type", "postgresql"},
                                 {"access_mode", mode},
                                 {"host", postgres_->host()},
                                 {"port", postgres_->port()},
                                 {"database", postgres_->database()},
                                 {"username", postgres_->user()},
                                 {"password", postgres_->password()}};
            const HttpResponse pg_added = call("POST", "/api/v1/data/sources", source.dump());
            ASSERT_EQ(pg_added.status, 201) << pg_added.body;
        }
    }

    static void TearDownTestSuite() {
        stopMemoryRefusalInjection();
        ZaveVozava::getInstance().stop();
        delete peer_;
        peer_ = nullptr;
        delete postgres_;
        postgres_ = nullptr;
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static HttpResponse call(const std::string& method, const std::string& path,
                             const std::string& body = "") {
        return stopped_requests::jsonRequest(port_, method, path, body);
    }

    static size_t peerPosts() {
        size_t posts = 0;
        for (const kq_test::RecordedRequest& request : peer_->requests()) {
            posts += request.method == "POST" ? 1 : 0;
        }
        return posts;
    }

    // The rows of the PostgreSQL table `table`, read through the daemon; -1 when unreadable.
    static int64_t pgRowCount(const std::string& table) {
        const HttpResponse counted =
            call("POST", "/api/v1/data/query",
                 json{{"source_id", "pgro"}, {"sql", "SELECT count(*) AS n FROM " + table}}.dump());
        const json rows = json::parse(counted.body, nullptr, false);
        if (counted.status != 200 || !rows.is_object() || !rows.contains("rows") ||
            rows["rows"].empty()) {
            return -1;
        }
        return std::stoll(rows["rows"][0]["n"].get<std::string>());
    }

    static kq_test::StubController* peer_;
    static korvax::test::PostgresServer* postgres_;
    static std::string root_;
    static std::string database_;
    static int port_;
};

kq_test::StubController* ActedOutsideRunsOnce::peer_ = nullptr;
korvax::test::PostgresServer* ActedOutsideRunsOnce::postgres_ = nullptr;
std::string ActedOutsideRunsOnce::root_;
std::string ActedOutsideRunsOnce::database_;
int ActedOutsideRunsOnce::port_ = 0;

// Each request stopped by others at each of its allocations in turn (as many as there are, or
// kMostStopsPerCase spread over them). An action outside happens at most once whatever allocation
// was stopped, and once for every answer 2xx; 503 ("try again later") only where it did not
// happen; some stop came after it (answered that it may have taken effect, the action made once).
// A read is answered as it is alone every time.
TEST_F(ActedOutsideRunsOnce, ARequestThatActedOutsideIsNeverToldToTryAgainNorRunAgain) {
    const std::string insert = json{
        {"source_id", "shop"},
        {"sql", "INSERT INTO orders(item) VALUES (?)"},
        {"params", {"apple"}}}.dump();
    const std::string select =
        json{{"source_id", "shop"}, {"sql", "SELECT id, name FROM items ORDER BY id"}}.dump();
    // A provider whose rate (a thousand a minute) takes every stop below and each run again.
    const std::string peer_post = json{
        {"provider", "mygene"},
        {"endpoint", "query"},
        {"method", "POST"},
        {"body", "b=1"},
        {"use_cache", false}}.dump();
    const auto orders = [] { return rowCount(database_, "orders"); };
    const auto no_orders = [] { runSql(database_, "DELETE FROM orders"); };
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        bool acts;  // false: the request only reads, and runs again when stopped
        // Brings the place it acts on back to nothing done (nullptr for a read).
        std::function<void()> reset;
        // How many times the action happened since the reset.
        std::function<int64_t()> actions;
    };
    int64_t posts_at_reset = 0;
    const Case cases[] = {
        {"INSERT through the execute route", "/api/v1/data/execute", insert, true, no_orders,
         orders},
        {"INSERT through the query route", "/api/v1/data/query", insert, true, no_orders, orders},
        {"SELECT through the query route", "/api/v1/data/query", select, false, nullptr, nullptr},
        {"PostgreSQL INSERT", "/api/v1/data/execute",
         json{{"source_id", "pgrw"},
              {"sql", "INSERT INTO orders(item) VALUES ($1)"},
              {"params", {"apple"}}}
             .dump(),
         true,
         [] {
             (void)call("POST", "/api/v1/data/execute",
                        R"({"source_id":"pgrw","sql":"DELETE FROM orders"})");
         },
         [] { return pgRowCount("orders"); }},
        {"PostgreSQL SELECT of a read-only source", "/api/v1/data/query",
         json{{"source_id", "pgro"}, {"sql", "SELECT id, name FROM items ORDER BY id"}}.dump(),
         false, nullptr, nullptr},
        {"POST to a peer", "/api/v1/science/query", peer_post, true,
         [&] { posts_at_reset = static_cast<int64_t>(peerPosts()); },
         [&] { return static_cast<int64_t>(peerPosts()) - posts_at_reset; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reset) {
            c.reset();
        }
        uint64_t allocations = 0;
        const HttpResponse normal =
            stopped_requests::countedRequest(port_, "POST", c.path, c.body, &allocations);
        ASSERT_LT(normal.status, 300) << normal.body;
        ASSERT_GT(allocations, 0u);
        if (c.acts) {
            ASSERT_EQ(c.actions(), 1);
        }
        int stopped_after_acting = 0;
        stopped_requests::stopInTurn(allocations, kMostStopsPerCase, [&](uint64_t nth) {
            if (c.reset) {
                c.reset();
            }
            const HttpResponse reply =
                stopped_requests::stoppedRequest(port_, "POST", c.path, c.body, nth);
            if (!c.acts) {
                EXPECT_EQ(reply.status, normal.status) << reply.body;
                const json rows = json::parse(reply.body, nullptr, false);
                EXPECT_EQ(rows.is_object() ? rows.value("rows", json()) : json(),
                          json::parse(normal.body).at("rows"));
                return;
            }
            const int64_t actions = c.actions();
            EXPECT_LE(actions, 1) << reply.status << " " << reply.body;
            if (reply.status == 503) {
                // "Try again later" only where nothing acted: the retry acts once.
                EXPECT_EQ(reply.body, json({{"error", kRequestMemoryBusy}}).dump());
                EXPECT_EQ(actions, 0) << reply.body;
            } else if (reply.status == kRequestMemoryActedOutsideStatus) {
                EXPECT_EQ(reply.body, json({{"error", kRequestMemoryActedOutside}}).dump());
                stopped_after_acting += actions == 1 ? 1 : 0;
            } else {
                EXPECT_EQ(reply.status, normal.status) << reply.body;
                EXPECT_EQ(actions, 1);
            }
        });
        if (c.acts) {
            EXPECT_GT(stopped_after_acting, 0);
        }
    }
}

}  // namespace
}  // namespace korvax::data
