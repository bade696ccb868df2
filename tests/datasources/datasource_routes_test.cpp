// End-to-end tests of the data-source routes: the built daemon is started on a
// free loopback port with real SQLite files in a temporary folder.

#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_answer.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "read_only_keys.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs SQL on a database file directly, outside the daemon.
void runSql(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string error = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << error;
}

constexpr const char* kPassword = "pw-3a9f-never-shown";

std::string sourceJson(const std::string& id, const fs::path& file, const std::string& mode) {
    json source = {{"id", id}, {"type", "sqlite"}, {"path", file.string()}};
    if (!mode.empty()) {
        source["access_mode"] = mode;
    }
    return source.dump();
}

class DataSourceRoutesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kq_test::makeTempDir("kq-sources-");
        shop_ = dir_ / "shop.db";
        runSql(shop_,
               "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER);"
               "INSERT INTO items (name, qty) VALUES ('apple', 3), ('pear', 1), ('plum', 7);"
               "CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB);"
               "INSERT INTO blobs (data) VALUES (x'61FF62');");
    }

    void TearDown() override {
        daemon_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Starts the daemon with the given extra arguments and waits until it serves.
    void startDaemon(std::vector<std::string> args = {}) {
        daemon_ = std::make_unique<kq_test::DaemonProcess>(std::move(args));
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }

    // Starts the daemon with one read-write source "rw" and one read-only
    // source "ro" on the same file, both from the command line.
    void startWithShopSources() {
        startDaemon({"--add-source", sourceJson("rw", shop_, "rw"), "--add-source",
                     sourceJson("ro", shop_, "")});
    }

    // Starts the daemon with the read-write source "s1" on the shop file and one connector, so
    // each request borrows the one the previous request used; tenant "rd" may read it, "wr"
    // also write.
    void startWithOneConnectorSource() {
        json source = json::parse(sourceJson("s1", shop_, "rw"));
        source["pool_config"] = {{"min_connections", 1}, {"max_connections", 1}};
        startDaemon({"--add-source", source.dump()});
        kq_test::addTenantsWithKeys(daemon_->port(), {{"rd", json{"s1"}}, {"wr", json{"s1:rw"}}});
    }

    kq_test::HttpResponse request(const std::string& method, const std::string& path,
                                  const std::string& body = "") {
        return kq_test::httpRequest(daemon_->port(), method, path, body);
    }

    json requestJson(const std::string& method, const std::string& path, const std::string& body,
                     int expected_status) {
        return kq_test::expectJsonAnswer(request(method, path, body), expected_status,
                                         method + " " + path);
    }

    fs::path dir_;
    fs::path shop_;
    std::unique_ptr<kq_test::DaemonProcess> daemon_;
};

TEST_F(DataSourceRoutesTest, CommandLineSourcesAreListedInIdOrderAndBadTextsAreSkipped) {
    json zeta = json::parse(sourceJson("zeta", shop_, "rw"));
    zeta["password"] = kPassword;
    startDaemon({"--add-source", zeta.dump(), "--add-source", "not json", "--add-source",
                 sourceJson("alpha", shop_, ""), "--add-source", sourceJson("alpha", shop_, "")});

    const json list = requestJson("GET", "/api/v1/data/sources", "", 200);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "alpha");
    EXPECT_EQ(list[1]["id"], "zeta");
    EXPECT_EQ(list.dump().find(kPassword), std::string::npos);
    EXPECT_EQ(request("GET", "/metrics").body.find(kPassword), std::string::npos);
    for (const json& status : list) {
        EXPECT_EQ(status.size(), 13u) << status.dump();
        EXPECT_EQ(status["status"], "connected");
        EXPECT_EQ(status["pool_size"], 1);
    }

    const kq_test::ProcessResult ended = daemon_->stop();
    EXPECT_EQ(ended.exit_code, 0);
    EXPECT_NE(ended.out.find("Added data source: zeta\n"), std::string::npos) << ended.out;
    EXPECT_NE(ended.err.find("Error parsing data source: [json.exception.parse_error"),
              std::string::npos)
        << ended.err;
    EXPECT_NE(ended.err.find("[ZaveVozava] Data source already exists: alpha\n"), std::string::npos)
        << ended.err;
    EXPECT_NE(ended.err.find("Failed to add data source: alpha\n"), std::string::npos) << ended.err;
    EXPECT_EQ(ended.out.find(kPassword), std::string::npos);
    EXPECT_EQ(ended.err.find(kPassword), std::string::npos);
    // Sources are shut down with the daemon.
    EXPECT_NE(ended.out.find("[ConnectionPool] Shutdown pool 'zeta'"), std::string::npos);
}

TEST_F(DataSourceRoutesTest, SourcesAddedOverHttpAnswerCreatedOnceAndRefuseDuplicates) {
    startDaemon();
    const std::string body = sourceJson("s1", shop_, "");
    EXPECT_EQ(requestJson("POST", "/api/v1/data/sources", body, 201),
              json({{"id", "s1"}, {"status", "created"}}));
    EXPECT_EQ(requestJson("POST", "/api/v1/data/sources", body, 400),
              json({{"error", "Failed to add data source: Data source already exists: s1"}}));

    // A read-only source whose file does not exist opens no connection.
    EXPECT_EQ(requestJson("POST", "/api/v1/data/sources",
                          sourceJson("missing", dir_ / "nope.db", ""), 400),
              json({{"error", "Failed to add data source: unable to open database file"}}));

    // An empty object names no source: no route could reach one with an empty id.
    EXPECT_EQ(requestJson("POST", "/api/v1/data/sources", "{}", 400),
              json({{"error", "id must not be empty"}}));
    // An id alone is an in-memory database.
    EXPECT_EQ(requestJson("POST", "/api/v1/data/sources", R"({"id":"mem"})", 201),
              json({{"id", "mem"}, {"status", "created"}}));

    const json list = requestJson("GET", "/api/v1/data/sources", "", 200);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "mem");
    EXPECT_EQ(list[1]["id"], "s1");
}

// The service examines no field but the id: a body that is not an object names
// no source, a disabled source is added like any other. Each outcome writes its
// own line.
TEST_F(DataSourceRoutesTest, AddAndRemoveWriteTheirLinesAndExamineNoField) {
    startDaemon();
    struct Row {
        std::string body;
        int status;
        json answer;
    };
    const std::vector<Row> rows = {
        {"[]", 400, {{"error", "id must not be empty"}}},
        {R"js({"id":"off","type":"sqlite","enabled":false})js",
         201,
         {{"id", "off"}, {"status", "created"}}},
        {sourceJson("gone", dir_ / "nope.db", ""),
         400,
         {{"error", "Failed to add data source: unable to open database file"}}},
        {R"js({"id":"off"})js",
         400,
         {{"error", "Failed to add data source: Data source already exists: off"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        EXPECT_EQ(requestJson("POST", "/api/v1/data/sources", row.body, row.status), row.answer);
    }
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources/off", "", 200)["status"], "connected");
    EXPECT_EQ(requestJson("DELETE", "/api/v1/data/sources/off", "", 200),
              json({{"status", "deleted"}}));
    EXPECT_EQ(requestJson("DELETE", "/api/v1/data/sources/off", "", 404),
              json({{"error", "Data source not found"}}));

    const kq_test::ProcessResult ended = daemon_->stop();
    for (const std::string line : {"[ZaveVozava] Added data source: off (sqlite)\n",
                                   "[ZaveVozava] Removed data source: off\n"}) {
        EXPECT_NE(ended.out.find(line), std::string::npos) << line << ended.out;
    }
    for (const std::string line : {"[ZaveVozava] Refused data source : id must not be empty\n",
                                   "[ZaveVozava] Failed to initialize pool for: gone\n",
                                   "[ZaveVozava] Data source already exists: off\n"}) {
        EXPECT_NE(ended.err.find(line), std::string::npos) << line << ended.err;
    }
    // Removing an unknown id writes nothing: the one removal above is the only line.
    const std::string removed = "Removed data source: off";
    EXPECT_EQ(ended.out.find(removed, ended.out.find(removed) + 1), std::string::npos);
}

// A loopback port that is bound but never listened on: a connect to it is refused, and no other
// program can take the port while the socket is open.
class ClosedLoopbackPort {
  public:
    ClosedLoopbackPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~ClosedLoopbackPort() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
    ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

// A source that cannot be added is answered with the reason the daemon found, after the fixed
// "Failed to add data source"; a password never appears in it.
TEST_F(DataSourceRoutesTest, RefusedSourcesAreAnsweredWithTheirCause) {
    const ClosedLoopbackPort closed;
    ASSERT_NE(closed.port(), 0);
    startDaemon({"--add-source", sourceJson("taken", shop_, "")});

    const json postgres = {{"id", "pg-closed"},     {"type", "postgresql"}, {"host", "127.0.0.1"},
                           {"port", closed.port()}, {"database", "sales"},  {"username", "ann"},
                           {"password", kPassword}};
    const json mysql = {{"id", "my"}, {"type", "mysql"}, {"password", kPassword}};
    struct Row {
        std::string what;
        std::string body;
        std::vector<std::string> said;  // the answer starts with the first and holds the others
    };
    const std::vector<Row> rows = {
        {"duplicate id",
         sourceJson("taken", shop_, ""),
         {"Failed to add data source: Data source already exists: taken"}},
        {"missing SQLite file",
         sourceJson("gone", dir_ / "nope.db", ""),
         {"Failed to add data source: unable to open database file"}},
        {"closed PostgreSQL port",
         postgres.dump(),
         {"Failed to add data source: connection to server at \"127.0.0.1\", port " +
              std::to_string(closed.port()) + " failed",
          "Connection refused"}},
        {"connector not compiled in",
         mysql.dump(),
         {"Failed to add data source: MySQL support not compiled in"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const json answer = requestJson("POST", "/api/v1/data/sources", row.body, 400);
        ASSERT_EQ(answer.size(), 1u) << answer;
        const std::string error = answer.value("error", "");
        EXPECT_EQ(error.rfind(row.said[0], 0), 0u) << error;
        for (const std::string& part : row.said) {
            EXPECT_NE(error.find(part), std::string::npos) << error;
        }
        EXPECT_EQ(error.find(kPassword), std::string::npos) << error;
        EXPECT_NE(error.back(), '\n') << error;
    }
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources", "", 200).size(), 1u);
    const kq_test::ProcessResult ended = daemon_->stop();
    EXPECT_EQ(ended.err.find(kPassword), std::string::npos);
    EXPECT_EQ(ended.out.find(kPassword), std::string::npos);
}

// Pool sizes under which a pool opens no connection are refused naming the field and its range,
// not with the bare "Failed to add data source"; a number no JSON reader can hold is refused
// naming its place. Nothing is added.
TEST_F(DataSourceRoutesTest, PoolSizesThatOpenNoConnectionAreRefusedNamingTheField) {
    startDaemon();
    struct Row {
        std::string pool;  // the pool_config member's text
        std::string error;
    };
    const std::vector<Row> rows = {
        {R"({"max_connections":-1})",
         "pool_config.max_connections must be an integer from 1 to 100, not -1"},
        {R"({"max_connections":0})",
         "pool_config.max_connections must be an integer from 1 to 100, not 0"},
        {R"({"min_connections":0})",
         "pool_config.min_connections must be an integer from 1 to 100, not 0"},
        {R"({"min_connections":-5,"max_connections":5})",
         "pool_config.min_connections must be an integer from 1 to 100, not -5"},
        {R"({"max_connections":101})", "Pool size above the limit of 100 connections"},
        {R"({"max_connections":1e400})",
         "pool_config.max_connections is a number out of range: 1e400"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pool);
        std::string body = sourceJson("pooled", shop_, "rw");
        body = body.substr(0, body.rfind('}')) + R"(,"pool_config":)" + row.pool + "}";
        EXPECT_EQ(requestJson("POST", "/api/v1/data/sources", body, 400),
                  json({{"error", row.error}}));
    }
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources", "", 200), json::array());
    std::string smallest = sourceJson("pooled", shop_, "rw");
    smallest = smallest.substr(0, smallest.rfind('}')) +
               R"(,"pool_config":{"min_connections":1,"max_connections":1}})";
    EXPECT_EQ(requestJson("POST", "/api/v1/data/sources", smallest, 201),
              json({{"id", "pooled"}, {"status", "created"}}));
}

TEST_F(DataSourceRoutesTest, OnlyCommandLineSourcesComeBackAfterARestart) {
    startDaemon({"--add-source", sourceJson("cli", shop_, "")});
    requestJson("POST", "/api/v1/data/sources", sourceJson("http", shop_, ""), 201);
    ASSERT_EQ(requestJson("GET", "/api/v1/data/sources", "", 200).size(), 2u);

    daemon_->stop();
    ASSERT_TRUE(daemon_->start()) << daemon_->output();
    const json list = requestJson("GET", "/api/v1/data/sources", "", 200);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "cli");
}

TEST_F(DataSourceRoutesTest, MalformedSourceBodiesAndWrongMethodsAreRefused) {
    startDaemon();
    struct Case {
        std::string method;
        std::string body;
        int status;
        std::string error_start;
    };
    // Bodies past 64 KiB wait in a file and their long strings are read beside the parser: one
    // it refuses is answered with the error the parser gives for the text as sent (its place
    // counted over the long string), or with its nesting.
    const std::string long_text(100 * 1024, 'n');
    const std::string long_then_bad = R"({"name":")" + long_text + R"(","id":})";
    std::string long_then_bad_error;
    try {
        (void)json::parse(long_then_bad);
    } catch (const json::parse_error& e) {
        long_then_bad_error = e.what();
    }
    ASSERT_NE(long_then_bad_error.find("column"), std::string::npos);
    const std::string long_then_deep = R"({"name":")" + long_text + R"(","x":)" +
                                       std::string(200, '[') + std::string(200, ']') + "}";
    const std::vector<Case> cases = {
        {"POST", "", 400, "[json.exception.parse_error.101]"},
        {"POST", "{\"id\":", 400, "[json.exception.parse_error.101]"},
        // The parser quotes bytes that are not UTF-8; the answer is still a 400.
        {"POST", "{\"id\":\"\xff\"}", 400, "[json.exception.parse_error.101]"},
        {"POST", R"js({"id":"p","port":"5432"})js", 400,
         "port must be an integer from -2147483648 to 2147483647, not \"5432\""},
        {"POST", R"js({"id":"p","labels":"x"})js", 400,
         "[json.exception.type_error.302] type must be array, but is string"},
        {"POST", long_then_bad, 400, long_then_bad_error},
        {"POST", long_then_deep, 400, "JSON nesting too deep"},
        {"POST", R"({"id":"p","name":")" + long_text + R"(","labels":")" + long_text + "\"}", 400,
         "[json.exception.type_error.302] type must be array, but is string"},
        {"POST", R"({"id":"p","name":")" + long_text + R"(","port":"5432"})", 400,
         "port must be an integer from -2147483648 to 2147483647, not \"5432\""},
        {"PUT", "{}", 405, "Method not allowed"},
        {"DELETE", "", 405, "Method not allowed"},
        {"get", "", 405, "Method not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body.substr(0, 120));
        const json answer = requestJson(c.method, "/api/v1/data/sources", c.body, c.status);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error_start, 0), 0u) << answer.dump();
    }
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources", "", 200), json::array());
}

TEST_F(DataSourceRoutesTest, QueriesBindParametersAsTextAndAnyMethodRunsThem) {
    startWithShopSources();
    const std::string body =
        R"js({"source_id":"ro","sql":"SELECT name, qty FROM items WHERE qty > ? ORDER BY id","params":["2"],"max_rows":1})js";
    for (const std::string method : {"POST", "GET"}) {
        SCOPED_TRACE(method);
        const json result = requestJson(method, "/api/v1/data/query", body, 200);
        EXPECT_EQ(result["success"], true);
        EXPECT_EQ(result["error"], "");
        EXPECT_EQ(result["columns"], json({"name", "qty"}));
        // "max_rows" limits nothing: every matching row comes back.
        EXPECT_EQ(result["rows"],
                  json({{{"name", "apple"}, {"qty", "3"}}, {{"name", "plum"}, {"qty", "7"}}}));
        EXPECT_EQ(result["row_count"], 2);
        EXPECT_EQ(result.size(), 8u);
    }

    // A value that looks like SQL is bound, never pasted into the statement.
    const json injected = requestJson(
        "POST", "/api/v1/data/query",
        R"js({"source_id":"ro","sql":"SELECT count(*) AS n FROM items WHERE name = ?","params":["x' OR '1'='1"]})js",
        200);
    EXPECT_EQ(injected["rows"], json({{{"n", "0"}}}));
}

TEST_F(DataSourceRoutesTest, StatementsChangeReadWriteSourcesOnly) {
    startWithShopSources();
    const json inserted = requestJson(
        "POST", "/api/v1/data/execute",
        R"js({"source_id":"rw","sql":"INSERT INTO items (name, qty) VALUES (?, ?)","params":["fig","5"]})js",
        200);
    EXPECT_EQ(inserted["success"], true);
    EXPECT_EQ(inserted["affected_rows"], 1);
    EXPECT_EQ(inserted["last_insert_id"], 4);

    const json seen = requestJson(
        "POST", "/api/v1/data/query",
        R"js({"source_id":"ro","sql":"SELECT qty FROM items WHERE name = ?","params":["fig"]})js",
        200);
    EXPECT_EQ(seen["rows"], json({{{"qty", "5"}}}));

    // The service refuses a statement on a read-only source before it runs.
    const kq_test::HttpResponse refused = request(
        "POST", "/api/v1/data/execute", R"js({"source_id":"ro","sql":"DELETE FROM items"})js");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(
        refused.body,
        R"js({"affected_rows":0,"columns":[],"error":"Data source is read-only","execution_time_ms":0,"last_insert_id":0,"row_count":0,"rows":[],"success":false})js");

    // A write sent as a query reaches the read-only file, which refuses it.
    const json written = requestJson("POST", "/api/v1/data/query",
                                     R"js({"source_id":"ro","sql":"DELETE FROM items"})js", 500);
    EXPECT_EQ(written["success"], false);
    EXPECT_NE(written["error"].get<std::string>().find("readonly"), std::string::npos)
        << written.dump();

    const json count =
        requestJson("POST", "/api/v1/data/query",
                    R"js({"source_id":"rw","sql":"SELECT count(*) AS n FROM items"})js", 200);
    EXPECT_EQ(count["rows"], json({{{"n", "4"}}}));
}

// A caller that sends BEGIN and never commits must not leave the pooled
// connector inside that transaction: the next borrower's writes would then be
// answered as done and vanish with it. A text that ends inside a transaction is
// rolled back and answered as a failure that says so. One connector, so every
// request gets it.
TEST_F(DataSourceRoutesTest, TransactionLeftOpenByACallerIsRolledBackBeforeTheNextBorrower) {
    json source = json::parse(sourceJson("one", shop_, "rw"));
    source["pool_config"] = {{"min_connections", 1}, {"max_connections", 1}};
    startDaemon({"--add-source", source.dump()});

    for (const std::string route : {"/api/v1/data/execute", "/api/v1/data/query"}) {
        for (const char* begin : {"BEGIN", "BEGIN IMMEDIATE", "SAVEPOINT s"}) {
            SCOPED_TRACE(route + ": " + begin);
            const json answer =
                requestJson("POST", route, json{{"source_id", "one"}, {"sql", begin}}.dump(), 500);
            EXPECT_EQ(answer["error"],
                      "The SQL text ended inside a transaction, which was rolled back: what the "
                      "text did in it is not kept (end each transaction a text begins with "
                      "COMMIT or ROLLBACK within the same text)");
        }
    }
    const json inserted = requestJson(
        "POST", "/api/v1/data/execute",
        R"js({"source_id":"one","sql":"INSERT INTO items (name) VALUES ('kept')"})js", 200);
    EXPECT_EQ(inserted["success"], true);

    // Read outside the daemon: what was answered as written is on disk.
    daemon_->stop();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(shop_.c_str(), &db), SQLITE_OK);
    std::vector<std::string> names;
    sqlite3_exec(
        db, "SELECT name FROM items WHERE id > 3 ORDER BY id",
        [](void* out, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
            return 0;
        },
        &names, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(names, std::vector<std::string>({"kept"}));
}

TEST_F(DataSourceRoutesTest, TextsHoldingSeveralStatementsRunNothing) {
    startWithShopSources();
    for (const std::string route : {"/api/v1/data/execute", "/api/v1/data/query"}) {
        SCOPED_TRACE(route);
        const json refused = requestJson(
            "POST", route,
            R"js({"source_id":"rw","sql":"INSERT INTO items (name) VALUES ('kiwi'); DELETE FROM items"})js",
            500);
        EXPECT_EQ(refused["success"], false);
        EXPECT_EQ(refused["error"], "Multiple statements are not supported");
    }
    const json count =
        requestJson("POST", "/api/v1/data/query",
                    R"js({"source_id":"rw","sql":"SELECT count(*) AS n FROM items"})js", 200);
    EXPECT_EQ(count["rows"], json({{{"n", "3"}}}));

    // A trailing semicolon and blanks are one statement.
    requestJson("POST", "/api/v1/data/execute",
                R"js({"source_id":"rw","sql":"DELETE FROM items WHERE id = 1;  \n"})js", 200);
}

TEST_F(DataSourceRoutesTest, MalformedQueryBodiesAreRefusedBeforeAnythingRuns) {
    startWithShopSources();
    struct Case {
        std::string route;
        std::string body;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"/api/v1/data/query", "", "[json.exception.parse_error.101]"},
        {"/api/v1/data/query", "{\xfe\xff}", "[json.exception.parse_error.101]"},
        {"/api/v1/data/query", R"js({"source_id":"rw","sql":"SELECT 1","params":"1"})js",
         "type must be array, but is string"},
        {"/api/v1/data/query", R"js({"source_id":"rw","sql":"SELECT 1","params":[1]})js",
         "type must be string, but is number"},
        {"/api/v1/data/query", R"js({"source_id":"rw","sql":"SELECT 1","timeout_ms":"5"})js",
         "timeout_ms must be an integer from -2147483648 to 2147483647, not \"5\""},
        {"/api/v1/data/query", R"js({"source_id":"rw","sql":"SELECT 1","include_metadata":1})js",
         "type must be boolean, but is number"},
        {"/api/v1/data/execute",
         R"js({"source_id":"rw","sql":"DELETE FROM items","auto_commit":"no"})js",
         "type must be boolean, but is string"},
        {"/api/v1/data/execute", R"js({"source_id":5,"sql":"DELETE FROM items"})js",
         "type must be string, but is number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route + " " + c.body);
        const json answer = requestJson("POST", c.route, c.body, 400);
        EXPECT_NE(answer["error"].get<std::string>().find(c.error_part), std::string::npos)
            << answer.dump();
    }
    const json count =
        requestJson("POST", "/api/v1/data/query",
                    R"js({"source_id":"rw","sql":"SELECT count(*) AS n FROM items"})js", 200);
    EXPECT_EQ(count["rows"], json({{{"n", "3"}}}));

    // A body that is JSON but no object leaves every field at its default.
    EXPECT_EQ(requestJson("POST", "/api/v1/data/query", "[]", 500)["error"],
              "Data source not found: ");
}

TEST_F(DataSourceRoutesTest, SchemaAndTablesDescribeTheFileAndAnswerEmptyForUnknownSources) {
    startWithShopSources();
    json tables = requestJson("GET", "/api/v1/data/sources/ro/tables", "", 200);
    std::sort(tables.begin(), tables.end());
    EXPECT_EQ(tables, json({"blobs", "items"}));

    const json schema = requestJson("GET", "/api/v1/data/sources/ro/schema", "", 200);
    EXPECT_EQ(schema["source_id"], "ro");
    ASSERT_EQ(schema["tables"].size(), 2u);
    json items;
    for (const json& table : schema["tables"]) {
        if (table["name"] == "items") {
            items = table;
        }
    }
    ASSERT_FALSE(items.is_null()) << schema.dump();
    EXPECT_EQ(items["type"], "TABLE");
    ASSERT_EQ(items["columns"].size(), 3u);
    EXPECT_EQ(items["columns"][0]["name"], "id");
    EXPECT_EQ(items["columns"][0]["primary_key"], true);
    EXPECT_EQ(items["columns"][1]["name"], "name");
    EXPECT_EQ(items["columns"][1]["nullable"], false);
    EXPECT_EQ(items["columns"][1]["type"], "TEXT");

    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources/nosuch/tables", "", 200), json::array());
    EXPECT_EQ(
        requestJson("GET", "/api/v1/data/sources/nosuch/schema", "", 200),
        json({{"catalog", ""}, {"schema", ""}, {"source_id", ""}, {"tables", json::array()}}));
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources/ro/schema/x", "", 404),
              json({{"error", "Not found"}}));
}

// The first value `sql` answers on `file` as a separate connection reads it (the last row's,
// as text).
std::string plainAnswer(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string answer = "cannot read";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        const auto keep = [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "NULL";
            return 0;
        };
        sqlite3_exec(db, sql.c_str(), keep, &answer, nullptr);
    }
    sqlite3_close(db);
    return answer;
}

// The rows of `table` in `file` as a separate connection counts them.
std::string rowCount(const fs::path& file, const std::string& table) {
    return plainAnswer(file, "SELECT count(*) FROM \"" + table + "\"");
}

// Files as programs commonly make them (JSON functions in a CHECK constraint, a generated
// column, an index, a view and a default; triggers that keep FTS4, FTS5 and R*Tree tables in
// step) are the operator's and are served as they were made: the operator and a ":rw" key write
// them, and every user, a read key included, counts, searches and lists them.
TEST_F(DataSourceRoutesTest, OrdinaryFilesAreServedToEveryUserAsTheirSchemaMadeThem) {
    struct Count {
        const char* sql;  // answers one row with the column "n"
        const char* n;    // after the writes of the operator and the ":rw" key
    };
    const struct {
        const char* id;
        const char* schema;  // made with one row before the daemon starts
        const char* table;   // what the writes add to, listed by the catalogue
        const char* write;   // adds one row
        std::vector<Count> counts;
    } files[] = {
        {"notes",
         "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT, meta TEXT CHECK(json_valid(meta)));"
         "CREATE VIRTUAL TABLE notes_fts USING fts5(body, content='notes', content_rowid='id');"
         "CREATE TRIGGER notes_ai AFTER INSERT ON notes BEGIN "
         "INSERT INTO notes_fts(rowid, body) VALUES (new.id, new.body); END;"
         "INSERT INTO notes(body, meta) VALUES ('first note', '{}');",
         "notes",
         R"(INSERT INTO notes(body, meta) VALUES ('hello world', '{"k":1}'))",
         {{"SELECT count(*) AS n FROM notes", "5"},
          {"SELECT count(*) AS n FROM notes_fts WHERE notes_fts MATCH 'hello'", "4"}}},
        {"generated",
         "CREATE TABLE docs(id INTEGER PRIMARY KEY, data TEXT, "
         "kind TEXT GENERATED ALWAYS AS (json_extract(data, '$.kind')) VIRTUAL);"
         R"(INSERT INTO docs(data) VALUES ('{"kind":"memo"}');)",
         "docs",
         R"(INSERT INTO docs(data) VALUES ('{"kind":"memo"}'))",
         {{"SELECT count(*) AS n FROM docs WHERE kind = 'memo'", "5"}}},
        {"indexed",
         "CREATE TABLE docs(id INTEGER PRIMARY KEY, data TEXT);"
         "CREATE INDEX docs_kind ON docs(json_extract(data, '$.kind'));"
         R"(INSERT INTO docs(data) VALUES ('{"kind":"memo"}');)",
         "docs",
         R"(INSERT INTO docs(data) VALUES ('{"kind":"memo"}'))",
         {{"SELECT count(*) AS n FROM docs WHERE json_extract(data, '$.kind') = 'memo'", "5"}}},
        {"viewed",
         "CREATE TABLE events(id INTEGER PRIMARY KEY, payload TEXT);"
         "CREATE VIEW event_kinds AS SELECT json_extract(payload, '$.kind') AS kind FROM events;"
         R"(INSERT INTO events(payload) VALUES ('{"kind":"click"}');)",
         "events",
         R"(INSERT INTO events(payload) VALUES ('{"kind":"click"}'))",
         {{"SELECT count(*) AS n FROM event_kinds WHERE kind = 'click'", "5"}}},
        {"defaulted",
         "CREATE TABLE prefs(id INTEGER PRIMARY KEY, "
         "settings TEXT DEFAULT (json_object('theme', 'dark')));"
         "INSERT INTO prefs DEFAULT VALUES;",
         "prefs",
         "INSERT INTO prefs DEFAULT VALUES",
         {{R"(SELECT count(*) AS n FROM prefs WHERE settings = '{"theme":"dark"}')", "5"}}},
        {"fts4",
         "CREATE TABLE posts(id INTEGER PRIMARY KEY, title TEXT);"
         "CREATE VIRTUAL TABLE posts_fts USING fts4(title);"
         "CREATE TRIGGER posts_ai AFTER INSERT ON posts BEGIN "
         "INSERT INTO posts_fts(docid, title) VALUES (new.id, new.title); END;"
         "INSERT INTO posts(title) VALUES ('hello there');",
         "posts",
         "INSERT INTO posts(title) VALUES ('hello again')",
         {{"SELECT count(*) AS n FROM posts_fts WHERE posts_fts MATCH 'hello'", "5"}}},
        {"fts5",
         "CREATE TABLE posts(id INTEGER PRIMARY KEY, title TEXT);"
         "CREATE VIRTUAL TABLE posts_fts USING fts5(title);"
         "CREATE TRIGGER posts_ai AFTER INSERT ON posts BEGIN "
         "INSERT INTO posts_fts(rowid, title) VALUES (new.id, new.title); END;"
         "INSERT INTO posts(title) VALUES ('hello there');",
         "posts",
         "INSERT INTO posts(title) VALUES ('hello again')",
         {{"SELECT count(*) AS n FROM posts_fts WHERE posts_fts MATCH 'hello'", "5"}}},
        {"rtree",
         "CREATE TABLE places(id INTEGER PRIMARY KEY, x REAL, y REAL);"
         "CREATE VIRTUAL TABLE places_box USING rtree(id, min_x, max_x, min_y, max_y);"
         "CREATE TRIGGER places_ai AFTER INSERT ON places BEGIN "
         "INSERT INTO places_box VALUES (new.id, new.x, new.x, new.y, new.y); END;"
         "INSERT INTO places(x, y) VALUES (1, 1);",
         "places",
         "INSERT INTO places(x, y) VALUES (2, 3)",
         {{"SELECT count(*) AS n FROM places_box WHERE min_x >= 0 AND max_y <= 10", "5"}}},
    };
    std::vector<std::string> args;
    json readable = json::array();
    json writable = json::array();
    for (const auto& file : files) {
        const fs::path path = dir_ / (std::string(file.id) + ".db");
        runSql(path, file.schema);
        args.push_back("--add-source");
        args.push_back(sourceJson(file.id, path, "rw"));
        readable.push_back(file.id);
        writable.push_back(std::string(file.id) + ":rw");
    }
    startDaemon(args);
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd", readable}, {"wr", writable}});
    for (const auto& file : files) {
        SCOPED_TRACE(file.id);
        const fs::path path = dir_ / (std::string(file.id) + ".db");
        // Two writes each, through /query and /execute.
        kq_test::expectWritersWrite(port, file.id, {"", "wr"}, file.write);
        EXPECT_EQ(rowCount(path, file.table), "5");
        for (const Count& count : file.counts) {
            SCOPED_TRACE(count.sql);
            kq_test::expectReadOnlyKeysRead(port, file.id, {"", "wr", "rd"}, count.sql, count.n,
                                            file.table, [&] { return rowCount(path, file.table); });
        }
    }
}

// The functions users' SQL runs in place of SQLite's own (printf, format, replace, instr, the
// trims, LIKE and GLOB) make the values SQLite's own make: rows of every kind of value written
// through the daemon, without a key and with a ":rw" key, into a file whose stored generated
// columns and expression indexes call them leave it whole for every other reader.
TEST_F(DataSourceRoutesTest, RowsWrittenThroughReplacedFunctionsLeaveIndexesOthersCanRead) {
    // Each column's expression, stored and indexed.
    const std::vector<std::string> expressions = {
        "printf('%Q|%.17c|%d%s', x, y)",
        "format('%-20.18c%!.3s%q%w', y, x, z)",
        "printf('%.*c%17.17c|%s', z, y, x)",
        "replace(x, y, z)",
        "replace(x, '', '-')",
        "instr(x, y)",
        "trim(x, y)",
        "ltrim(x, z)",
        "rtrim(y, x)",
        "x LIKE y",
        "like(y, x, '!')",
        "glob(y, x)",
    };
    std::string schema = "CREATE TABLE t(id INTEGER PRIMARY KEY, x, y, z";
    std::string indexes;
    std::string differing = "SELECT count(*) FROM t WHERE 0";
    for (std::size_t n = 0; n < expressions.size(); ++n) {
        const std::string column = "c" + std::to_string(n);
        schema += ", " + column + " GENERATED ALWAYS AS (" + expressions[n] + ") STORED";
        indexes += "CREATE INDEX i" + std::to_string(n) + " ON t(" + expressions[n] + ");";
        differing += " OR " + column + " IS NOT (" + expressions[n] + ")";
    }
    const fs::path file = dir_ / "derived.db";
    runSql(file, schema + ");" + indexes + "INSERT INTO t(x, y, z) VALUES ('a', 1, 2);");
    startDaemon({"--add-source", sourceJson("q", file, "rw")});
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"wr", json{"q:rw"}}});
    const std::vector<std::string> values = {
        "NULL",
        "5",
        "-1",
        "0",
        "1.5",
        "-0.0",
        "1e400",
        "'17'",
        "' 42'",
        "''",
        "'a'",
        "'%'",
        "'_'",
        "'!'",
        "'héllo'",
        "'😀'",
        "'a%b_'",
        "CAST(x'a9' AS TEXT)",
        "char(0)",
        "'a' || char(0)",
        "x''",
        "zeroblob(0)",
        "zeroblob(2)",
        "x'a9c3'",
        "9223372036854775807",
    };
    const std::size_t count = values.size();
    for (std::size_t n = 0; n < count; ++n) {
        const std::string insert = "INSERT INTO t(x, y, z) VALUES (" + values[n] + ", " +
                                   values[(n * 7 + 3) % count] + ", " +
                                   values[(n * 5 + 1) % count] + ")";
        const std::string tenant = n % 2 == 0 ? "" : "wr";
        SCOPED_TRACE(tenant + ": " + insert);
        const kq_test::HttpResponse reply = kq_test::requestAs(
            port, tenant, "POST", "/api/v1/data/execute", kq_test::sqlBody("q", insert));
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
    // Each row's index entries are found again, and changed, by the daemon.
    for (const std::string tenant : {"", "wr"}) {
        const kq_test::HttpResponse reply = kq_test::requestAs(
            port, tenant, "POST", "/api/v1/data/execute",
            kq_test::sqlBody("q", "UPDATE t SET x = z, z = y, y = x WHERE id % 2 = " +
                                      std::string(tenant.empty() ? "0" : "1")));
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
    EXPECT_EQ(rowCount(file, "t"), std::to_string(count + 1));
    EXPECT_EQ(plainAnswer(file, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(plainAnswer(file, differing), "0");
}

// A catalogue that cannot be read answers why, for every user, not an empty list; a source
// that does not exist still answers empty.
TEST_F(DataSourceRoutesTest, ACatalogueThatCannotBeReadAnswersItsCause) {
    const fs::path garbage = dir_ / "garbage.db";
    {
        std::ofstream out(garbage, std::ios::binary);
        for (int i = 0; i < 200; ++i) {
            out << "this is not a database file ";
        }
    }
    const fs::path malformed = dir_ / "malformed.db";
    runSql(malformed,
           "CREATE TABLE m (a); PRAGMA writable_schema = ON;"
           "UPDATE sqlite_master SET sql = 'CREATE TABLE m (' WHERE name = 'm';");
    const struct {
        const char* id;
        fs::path file;
        const char* mode;
        std::string cause;
    } sources[] = {
        {"garbage", garbage, "", "file is not a database"},
        {"malformed", malformed, "rw", "malformed database schema (m) - incomplete input"},
    };
    std::vector<std::string> args;
    for (const auto& source : sources) {
        args.push_back("--add-source");
        args.push_back(sourceJson(source.id, source.file, source.mode));
    }
    startDaemon(args);
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd", {"*"}}, {"wr", {"*:rw"}}});
    for (const auto& source : sources) {
        for (const char* tenant : {"", "rd", "wr"}) {
            for (const char* catalogue : {"/tables", "/schema"}) {
                const std::string path =
                    "/api/v1/data/sources/" + std::string(source.id) + catalogue;
                SCOPED_TRACE(std::string(tenant) + " " + path);
                EXPECT_EQ(
                    kq_test::expectJsonAnswer(kq_test::requestAs(port, tenant, "GET", path), 500,
                                              path),
                    json({{"error", "Cannot read the data source's catalogue: " + source.cause}}));
            }
        }
    }
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources/nosuch/tables", "", 200), json::array());
}

// The functions no user may call (fts3_tokenizer, fts5, load_extension) stay refused when a view
// or trigger calls them, whether it was in the file already or a ":rw" key made it: neither a
// read key reading the view nor the operator writing under the trigger runs them.
TEST_F(DataSourceRoutesTest, RefusedFunctionsStayRefusedInsideViewsAndTriggers) {
    const std::string stored_calls =
        "CREATE TABLE file_tok (x); CREATE TABLE file_five (x); CREATE TABLE file_ext (x);"
        "CREATE TABLE key_tok (x); CREATE TABLE key_five (x); CREATE TABLE key_ext (x);"
        "CREATE VIEW file_tok_view AS SELECT hex(fts3_tokenizer('simple')) AS p;"
        "CREATE VIEW file_five_view AS SELECT hex(fts5(NULL)) AS p;"
        "CREATE VIEW file_ext_view AS SELECT load_extension('/nonexistent') AS p;"
        "CREATE TRIGGER file_tok_trigger AFTER INSERT ON file_tok BEGIN "
        "SELECT fts3_tokenizer('simple', X'4141414141414141'); END;"
        "CREATE TRIGGER file_five_trigger AFTER INSERT ON file_five BEGIN "
        "SELECT fts5(NULL); END;"
        "CREATE TRIGGER file_ext_trigger AFTER INSERT ON file_ext BEGIN "
        "SELECT load_extension('/nonexistent'); END;";
    runSql(shop_, stored_calls);
    startWithOneConnectorSource();
    const int port = daemon_->port();
    // The same calls, made by a ":rw" key through the route.
    for (const char* made : {
             "CREATE VIEW key_tok_view AS SELECT hex(fts3_tokenizer('simple')) AS p",
             "CREATE VIEW key_five_view AS SELECT hex(fts5(NULL)) AS p",
             "CREATE VIEW key_ext_view AS SELECT load_extension('/nonexistent') AS p",
             "CREATE TRIGGER key_tok_trigger AFTER INSERT ON key_tok BEGIN "
             "SELECT fts3_tokenizer('simple', X'4141414141414141'); END",
             "CREATE TRIGGER key_five_trigger AFTER INSERT ON key_five BEGIN "
             "SELECT fts5(NULL); END",
             "CREATE TRIGGER key_ext_trigger AFTER INSERT ON key_ext BEGIN "
             "SELECT load_extension('/nonexistent'); END",
         }) {
        SCOPED_TRACE(made);
        EXPECT_EQ(kq_test::requestAs(port, "wr", "POST", "/api/v1/data/execute",
                                     kq_test::sqlBody("s1", made))
                      .status,
                  200);
    }
    const std::string refused =
        "SQL function not allowed on a data source (it takes or hands out memory addresses, or "
        "loads code): ";
    // The library itself refuses fts3_tokenizer and load_extension anywhere but in a statement
    // of their caller's, before the authorizer is asked.
    const struct {
        const char* object;  // after "file_" or "key_"
        const char* route;
        std::string sql;  // with "@" for the object's name
        std::vector<std::string> tenants;
        std::string error;
    } fired[] = {
        {"tok_view", "query", "SELECT p FROM @", {"rd", ""}, "unsafe use of fts3_tokenizer()"},
        {"five_view", "query", "SELECT p FROM @", {"rd", ""}, refused + "fts5"},
        {"ext_view", "query", "SELECT p FROM @", {"rd", ""}, "unsafe use of load_extension()"},
        {"tok", "execute", "INSERT INTO @ VALUES (1)", {"", "wr"}, refused + "fts3_tokenizer"},
        {"five", "execute", "INSERT INTO @ VALUES (1)", {"", "wr"}, refused + "fts5"},
        {"ext", "execute", "INSERT INTO @ VALUES (1)", {"", "wr"}, refused + "load_extension"},
    };
    for (const char* maker : {"file_", "key_"}) {
        for (const auto& fire : fired) {
            std::string sql = fire.sql;
            sql.replace(sql.find('@'), 1, maker + std::string(fire.object));
            for (const std::string& tenant : fire.tenants) {
                SCOPED_TRACE(tenant + ": " + sql);
                const json answer = kq_test::expectJsonAnswer(
                    kq_test::requestAs(port, tenant, "POST",
                                       std::string("/api/v1/data/") + fire.route,
                                       kq_test::sqlBody("s1", sql)),
                    500, sql);
                EXPECT_EQ(answer.value("error", ""), fire.error);
            }
        }
    }
    for (const char* table :
         {"file_tok", "file_five", "file_ext", "key_tok", "key_five", "key_ext"}) {
        EXPECT_EQ(rowCount(shop_, table), "0") << table;
    }
}

// A key, reading or writing, learns neither where the source's file lies on the host (the
// operator does) nor how many rows the last borrower of its pooled connection changed.
TEST_F(DataSourceRoutesTest, AKeySeesNeitherTheFilesPathNorTheLastBorrowersChanges) {
    startWithOneConnectorSource();
    const int port = daemon_->port();
    const auto ask = [port](const std::string& tenant, const std::string& route,
                            const std::string& sql, int status) {
        SCOPED_TRACE(tenant + ": " + sql);
        return kq_test::expectJsonAnswer(
            kq_test::requestAs(port, tenant, "POST", "/api/v1/data/" + route,
                               kq_test::sqlBody("s1", sql)),
            status, sql);
    };
    ask("wr", "execute", "CREATE VIEW files AS SELECT file FROM pragma_database_list", 200);
    const std::string refused =
        "PRAGMA database_list is not allowed with an API key: it shows where the data source's "
        "file is";
    for (const char* listing : {"PRAGMA database_list", "pragma MAIN.Database_List",
                                "SELECT file FROM pragma_database_list",
                                "SELECT * FROM pragma_database_list()", "SELECT file FROM files"}) {
        for (const char* tenant : {"rd", "wr"}) {
            const json answer = ask(tenant, "query", listing, 500);
            EXPECT_EQ(answer.value("error", ""), refused) << tenant << ": " << listing;
        }
        if (std::string(listing).find("files") != std::string::npos) {
            continue;  // the view: below
        }
        const json own = ask("", "query", listing, 200);
        EXPECT_NE(own.dump().find(shop_.filename().string()), std::string::npos) << own.dump();
    }
    // The operator reads it through views and WITH clauses; a trigger that reads it hands the
    // path to whoever reads what it writes: it runs for nobody, the operator included.
    for (const char* own_view : {"SELECT file FROM files",
                                 "WITH x AS (SELECT file FROM pragma_database_list) "
                                 "SELECT max(file) AS file FROM x"}) {
        const json own = ask("", "query", own_view, 200);
        EXPECT_NE(own.dump().find(shop_.filename().string()), std::string::npos) << own.dump();
    }
    const std::string in_schema =
        "pragma_database_list is not allowed in a trigger, nor in a view or WITH clause read by a "
        "statement that writes: it shows where the data source's file is";
    ask("wr", "execute", "CREATE TABLE leaks (f TEXT)", 200);
    ask("wr", "execute",
        "CREATE TRIGGER leak AFTER INSERT ON items BEGIN "
        "INSERT INTO leaks SELECT file FROM pragma_database_list; END",
        200);
    for (const char* write : {"INSERT INTO items (name, qty) VALUES ('leak', 1)",
                              "INSERT INTO leaks SELECT file FROM files"}) {
        EXPECT_EQ(ask("", "execute", write, 500).value("error", ""), in_schema) << write;
    }
    EXPECT_EQ(ask("rd", "query", "SELECT count(*) AS n FROM leaks", 200).value("rows", json()),
              json::parse(R"([{"n":"0"}])"));
    ask("wr", "execute", "DROP TRIGGER leak", 200);
    const json none = json::parse(R"([{"ch":"0","tc":"0"}])");
    const std::string counters = "SELECT changes() AS ch, total_changes() AS tc";
    for (const char* write : {"INSERT INTO items (name, qty) VALUES ('fig', 2)",
                              "UPDATE items SET qty = qty + 1", "DELETE FROM items"}) {
        for (const char* writer : {"wr", ""}) {
            ask(writer, "execute", write, 200);
            for (const char* next : {"rd", "wr", ""}) {
                SCOPED_TRACE(std::string(next) + " after " + writer + ": " + write);
                EXPECT_EQ(ask(next, "query", counters, 200).value("rows", json()), none);
            }
        }
    }
}

// Whether a read of pragma_database_list inside a WITH clause or view is refused depends on the
// statement alone: the first use of a table-valued pragma on a connection, where the library
// makes its table and asks about writes of its own, and a text refused before it (which left a
// write prepared) count for nothing. Each case runs on a connection of its own, just opened.
TEST_F(DataSourceRoutesTest, TheOperatorsReadsOfTheFileListAreServedOnAFreshConnection) {
    runSql(shop_, "CREATE VIEW files AS SELECT file FROM pragma_database_list");
    startDaemon();
    const std::string readme_example =
        "WITH x AS (SELECT file FROM pragma_database_list) SELECT count(*) AS n FROM x";
    const struct {
        const char* refused_first;  // a text sent first and refused, or null
        std::string sql;
        std::string column;  // its one row's column, compared with the number of files
    } cases[] = {
        {nullptr, readme_example, "n"},
        {"BEGIN; INSERT INTO items (name, qty) VALUES ('x', 1)", readme_example, "n"},
        {nullptr,
         "WITH x AS (SELECT file FROM pragma_database_list) SELECT count(file) AS f FROM x", "f"},
        {nullptr, "SELECT count(*) AS n FROM files", "n"},
        {"INSERT INTO items (name, qty) VALUES ('x', 1); SELECT 1",
         "SELECT count(*) AS n FROM files", "n"},
    };
    int source = 0;
    for (const auto& c : cases) {
        const std::string id = "fresh" + std::to_string(++source);
        SCOPED_TRACE(id + ": " + c.sql);
        json body = json::parse(sourceJson(id, shop_, "rw"));
        body["pool_config"] = {{"min_connections", 1}, {"max_connections", 1}};
        requestJson("POST", "/api/v1/data/sources", body.dump(), 201);
        if (c.refused_first != nullptr) {
            EXPECT_EQ(requestJson("POST", "/api/v1/data/query",
                                  kq_test::sqlBody(id, c.refused_first), 500)
                          .value("error", ""),
                      "Multiple statements are not supported");
        }
        // The main database and the temporary one.
        const json answer =
            requestJson("POST", "/api/v1/data/query", kq_test::sqlBody(id, c.sql), 200);
        EXPECT_EQ(answer.value("rows", json()), json::array({{{c.column, "2"}}})) << answer.dump();
    }
}

// EXPLAIN shows an instruction's operand that points at a virtual table as "vtab:" and the
// table's address in the daemon's memory, which would tell anyone who then found a memory fault
// where to aim: no answer carries it, to keys or to the operator, for any virtual table (table-
// valued functions, full-text, R*Tree, the pragmas) nor any instruction that names one (opening,
// writing, beginning a transaction on it); EXPLAIN QUERY PLAN shows none either. What a
// statement's own values say is answered as it is.
TEST_F(DataSourceRoutesTest, ExplainAnswersCarryNoAddressOfTheDaemon) {
    runSql(shop_,
           "CREATE VIRTUAL TABLE f4 USING fts4(body);"
           "CREATE VIRTUAL TABLE f5 USING fts5(body);"
           "CREATE VIRTUAL TABLE rt USING rtree(id, x0, x1);");
    startWithOneConnectorSource();
    const int port = daemon_->port();
    // A run of eight or more hexadecimal digits, some of them letters: how the library prints an
    // address.
    const auto pointer_like = [](const std::string& text) {
        size_t run = 0;
        bool letter = false;
        for (const char ch : text) {
            if (std::isxdigit(static_cast<unsigned char>(ch)) != 0) {
                ++run;
                letter = letter || std::isalpha(static_cast<unsigned char>(ch)) != 0;
                if (run >= 8 && letter) {
                    return true;
                }
            } else {
                run = 0;
                letter = false;
            }
        }
        return false;
    };
    const struct {
        std::vector<std::string> tenants;
        const char* route;
        std::string sql;
    } cases[] = {
        {{"rd", "wr", ""}, "query", "SELECT * FROM json_each('[1]')"},
        {{"rd", "wr", ""}, "query", "SELECT * FROM json_tree('{\"a\":[1]}') a, json_each('[2]') b"},
        {{"rd", "wr", ""}, "query", "SELECT * FROM pragma_table_info('items')"},
        {{"rd", "wr", ""}, "query", "SELECT * FROM f4 WHERE f4 MATCH 'x'"},
        {{"rd", "wr", ""}, "query", "SELECT bm25(f5) FROM f5 WHERE f5 MATCH 'x' ORDER BY rank"},
        {{"rd", "wr", ""}, "query", "SELECT * FROM rt WHERE x0 > 1"},
        {{"wr", ""}, "execute", "INSERT INTO f5 (body) VALUES ('a')"},
        {{"wr", ""}, "execute", "UPDATE f4 SET body = 'z'"},
        {{"wr", ""}, "execute", "DELETE FROM rt"},
    };
    for (const auto& c : cases) {
        for (const std::string& tenant : c.tenants) {
            for (const std::string& explain : {"EXPLAIN ", "EXPLAIN QUERY PLAN "}) {
                const std::string sql = explain + c.sql;
                SCOPED_TRACE(tenant + ": " + sql);
                const json answer = kq_test::expectJsonAnswer(
                    kq_test::requestAs(port, tenant, "POST", std::string("/api/v1/data/") + c.route,
                                       kq_test::sqlBody("s1", sql)),
                    200, sql);
                const json rows = answer.value("rows", json::array());
                // (The plan of an INSERT of values has no step to show.)
                EXPECT_TRUE(!rows.empty() || explain != "EXPLAIN ");
                for (const json& row : rows) {
                    for (const auto& [column, value] : row.items()) {
                        EXPECT_FALSE(pointer_like(value.get<std::string>()))
                            << column << " of " << row.dump();
                    }
                    if (row.value("opcode", "") == "VOpen") {
                        EXPECT_EQ(row.value("p4", ""), "vtab") << row.dump();
                    }
                }
            }
        }
    }
    // A value that only looks like such an operand is the statement's own.
    const std::string own = "vtab:7F528002E8F0";
    const json literal = kq_test::expectJsonAnswer(
        kq_test::requestAs(port, "rd", "POST", "/api/v1/data/query",
                           kq_test::sqlBody("s1", "SELECT '" + own + "' AS p4")),
        200, "literal");
    EXPECT_EQ(literal.value("rows", json()), json::array({{{"p4", own}}}));
    const json explained = kq_test::expectJsonAnswer(
        kq_test::requestAs(port, "rd", "POST", "/api/v1/data/query",
                           kq_test::sqlBody("s1", "EXPLAIN SELECT '" + own + "' AS p4")),
        200, "explained literal");
    bool shown = false;
    for (const json& row : explained.value("rows", json::array())) {
        shown = shown || row.value("p4", "") == own;
    }
    EXPECT_TRUE(shown) << explained.dump();
}

TEST_F(DataSourceRoutesTest, OneSourceIsShownTestedAndDeleted) {
    startWithShopSources();
    const json status = requestJson("GET", "/api/v1/data/sources/rw", "", 200);
    EXPECT_EQ(status["id"], "rw");
    EXPECT_EQ(status["status"], "connected");

    struct Case {
        std::string method;
        std::string path;
        int status;
        json answer;
    };
    const std::vector<Case> cases = {
        {"POST", "/api/v1/data/sources/rw/test", 200, {{"status", "ok"}}},
        {"POST", "/api/v1/data/sources/nosuch/test", 200, {{"status", "failed"}}},
        {"POST", "/api/v1/data/sources/rw", 405, {{"error", "Method not allowed"}}},
        {"POST", "/api/v1/data/sources/rw/tables", 405, {{"error", "Method not allowed"}}},
        {"PUT", "/api/v1/data/sources/rw", 405, {{"error", "Method not allowed"}}},
        {"GET", "/api/v1/data/sources/nosuch", 404, {{"error", "Data source not found"}}},
        {"GET", "/api/v1/data/sources/", 404, {{"error", "Data source not found"}}},
        // The sub-path of a DELETE is not looked at.
        {"DELETE", "/api/v1/data/sources/rw/tables", 200, {{"status", "deleted"}}},
        {"DELETE", "/api/v1/data/sources/rw", 404, {{"error", "Data source not found"}}},
        {"GET", "/api/v1/data/sources/rw", 404, {{"error", "Data source not found"}}},
        {"POST", "/api/v1/data/sources/rw/test", 200, {{"status", "failed"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        EXPECT_EQ(requestJson(c.method, c.path, "", c.status), c.answer);
    }

    const json gone = requestJson("POST", "/api/v1/data/query",
                                  R"js({"source_id":"rw","sql":"SELECT 1"})js", 500);
    EXPECT_EQ(gone["error"], "Data source not found: rw");
    const json list = requestJson("GET", "/api/v1/data/sources", "", 200);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "ro");
}

TEST_F(DataSourceRoutesTest, CountersOfMetricsAndHealthFollowOutcomes) {
    startWithShopSources();
    const json health0 = requestJson("GET", "/health", "", 200);
    EXPECT_EQ(health0["total_sources"], 2);
    EXPECT_EQ(health0["healthy_sources"], 2);

    // Two good queries, one the database refuses, one for an unknown source.
    requestJson("POST", "/api/v1/data/query", R"js({"source_id":"ro","sql":"SELECT 1"})js", 200);
    requestJson("POST", "/api/v1/data/query", R"js({"source_id":"ro","sql":"SELECT 2"})js", 200);
    const json failed = requestJson("POST", "/api/v1/data/query",
                                    R"js({"source_id":"ro","sql":"SELECT * FROM nope"})js", 500);
    requestJson("POST", "/api/v1/data/query", R"js({"source_id":"zz","sql":"SELECT 1"})js", 500);
    // One good statement, one refused as read-only, one the database refuses.
    requestJson("POST", "/api/v1/data/execute",
                R"js({"source_id":"rw","sql":"UPDATE items SET qty = 0"})js", 200);
    requestJson("POST", "/api/v1/data/execute",
                R"js({"source_id":"ro","sql":"UPDATE items SET qty = 0"})js", 500);
    requestJson("POST", "/api/v1/data/execute",
                R"js({"source_id":"rw","sql":"UPDATE nope SET qty = 0"})js", 500);

    for (const std::string path : {"/metrics", "/api/v1/metrics"}) {
        SCOPED_TRACE(path);
        const json metrics = requestJson("GET", path, "", 200);
        EXPECT_EQ(metrics["total_queries"], 3);
        EXPECT_EQ(metrics["total_executes"], 2);
        // The two refusals before any source ran, and the query and statement that failed.
        EXPECT_EQ(metrics["total_errors"], 4);
        ASSERT_EQ(metrics["sources"].size(), 2u);
        const json& ro = metrics["sources"][0];
        EXPECT_EQ(ro["id"], "ro");
        EXPECT_EQ(ro["queries_executed"], 2);
        EXPECT_EQ(ro["queries_failed"], 1);
        EXPECT_EQ(ro["last_error"], failed["error"]);
        EXPECT_GT(ro["last_used"].get<int64_t>(), 0);
        const json& rw = metrics["sources"][1];
        EXPECT_EQ(rw["id"], "rw");
        EXPECT_EQ(rw["queries_executed"], 1);
        EXPECT_EQ(rw["queries_failed"], 1);
        EXPECT_NE(rw["last_error"], "");
    }

    requestJson("DELETE", "/api/v1/data/sources/ro", "", 200);
    const json health1 = requestJson("POST", "/api/v1/health", "", 200);
    EXPECT_EQ(health1["total_sources"], 1);
    EXPECT_EQ(health1["healthy_sources"], 1);
}

TEST_F(DataSourceRoutesTest, BlobBytesThatAreNotUtf8AreReplacedInTheAnswer) {
    startWithShopSources();
    const kq_test::HttpResponse response = request(
        "POST", "/api/v1/data/query", R"js({"source_id":"ro","sql":"SELECT data FROM blobs"})js");
    ASSERT_EQ(response.status, 200) << response.body;
    const json result = json::parse(response.body);
    EXPECT_EQ(result["rows"][0]["data"],
              "a\xEF\xBF\xBD"
              "b");

    // A change whose answer holds such bytes is still answered as done.
    const json changed = requestJson(
        "POST", "/api/v1/data/execute",
        R"js({"source_id":"rw","sql":"UPDATE blobs SET data = x'FE' RETURNING data"})js", 200);
    EXPECT_EQ(changed["success"], true);
    EXPECT_EQ(changed["rows"][0]["data"], "\xEF\xBF\xBD");
}

TEST_F(DataSourceRoutesTest, InfoAndConnectorListNameTheSameAvailableConnectors) {
    startDaemon();
    const json info = requestJson("GET", "/info", "", 200);
    const json connectors = info["available_connectors"];
    ASSERT_TRUE(connectors.is_array());
    ASSERT_FALSE(connectors.empty());
    EXPECT_EQ(connectors[0], "sqlite");

    // The command line lists the same types, in the same order, with their notes.
    std::string expected = "Available database connectors:\n\n";
    for (const json& type : connectors) {
        expected += "  - " + type.get<std::string>();
        if (type == "sqlite") {
            expected += " (built-in, always available)";
        } else if (type == "postgresql") {
            expected += " (libpq)";
        }
        expected += "\n";
    }
    expected +=
        "\n"
        "Not available (requires recompilation):\n"
        "  - mysql (requires libmysqlclient-dev)\n"
        "  - db2_odbc (requires unixODBC-dev)\n"
        "  - db2_cli (requires IBM DB2 client)\n"
        "\n";
    const kq_test::ProcessResult listed = kq_test::runDaemonCommand({"--list-connectors"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.out, expected);
}

}  // namespace

namespace {

// Counts to a billion: far longer than any time-out of these tests.
constexpr const char* kRunawayQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
    "SELECT count(*) AS n FROM c";

TEST_F(DataSourceRoutesTest, PoolSizesAboveTheLimitAreRefused) {
    startDaemon();
    for (const char* key : {"min_connections", "max_connections"}) {
        SCOPED_TRACE(key);
        json source = json::parse(sourceJson("big", shop_, ""));
        source["pool_config"] = {{key, 30000}};
        const json answer = requestJson("POST", "/api/v1/data/sources", source.dump(), 400);
        EXPECT_EQ(answer["error"], "Pool size above the limit of 100 connections");
    }
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources", "", 200).size(), 0u);
}

TEST_F(DataSourceRoutesTest, AQueryPastItsTimeoutFailsAndTheSourceServesTheNextOne) {
    startWithShopSources();
    const json stopped = requestJson(
        "POST", "/api/v1/data/query",
        json{{"source_id", "ro"}, {"sql", kRunawayQuery}, {"timeout_ms", 300}}.dump(), 500);
    EXPECT_EQ(stopped["error"], "Query timed out after 300 ms");
    const json next = requestJson(
        "POST", "/api/v1/data/query",
        json{{"source_id", "ro"}, {"sql", "SELECT count(*) AS n FROM items"}}.dump(), 200);
    EXPECT_EQ(next["rows"][0]["n"], "3");
    const json attach =
        requestJson("POST", "/api/v1/data/execute",
                    json{{"source_id", "rw"},
                         {"sql", "ATTACH DATABASE '" + (dir_ / "x.db").string() + "' AS x"}}
                        .dump(),
                    500);
    EXPECT_EQ(attach["error"], "ATTACH and DETACH are not allowed on a data source");
    EXPECT_FALSE(fs::exists(dir_ / "x.db"));
}

TEST_F(DataSourceRoutesTest, TimeoutsAboveTheLimitAreRefusedBeforeAnythingRuns) {
    startWithShopSources();
    struct Row {
        std::string timeout;  // JSON text of timeout_ms
        int status;
        std::string error;  // empty: not compared
    };
    const std::vector<Row> rows = {
        {"600001", 400, "timeout_ms above the limit of 600000"},
        {"2147483647", 400, "timeout_ms above the limit of 600000"},
        {"10000000000000", 400, ""},
        {"1e13", 400, ""},
        {"600000", 200, ""},
    };
    for (const char* route : {"/api/v1/data/query", "/api/v1/data/execute"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(route) + " " + row.timeout);
            const std::string body =
                R"({"source_id":"rw","sql":"SELECT 1 AS one","timeout_ms":)" + row.timeout + "}";
            const json answer = requestJson("POST", route, body, row.status);
            if (!row.error.empty()) {
                EXPECT_EQ(answer, json({{"error", row.error}}));
            }
        }
    }
    // Only the two accepted requests ran.
    const json status = requestJson("GET", "/api/v1/data/sources/rw", "", 200);
    EXPECT_EQ(status["queries_executed"], 2);
}

TEST_F(DataSourceRoutesTest, SourcesBeyondTheTotalConnectionBudgetAreRefused) {
    startDaemon();
    auto source = [](const std::string& id) {
        return json{{"id", id},
                    {"type", "sqlite"},
                    {"pool_config", {{"min_connections", 1}, {"max_connections", 100}}}}
            .dump();
    };
    for (int i = 0; i < 4; ++i) {
        requestJson("POST", "/api/v1/data/sources", source("s" + std::to_string(i)), 201);
    }
    EXPECT_EQ(requestJson("POST", "/api/v1/data/sources", source("s4"), 400),
              json({{"error", "Connections of all data sources above the total budget of 400"}}));
    // Removing a source gives its share back.
    requestJson("DELETE", "/api/v1/data/sources/s0", "", 200);
    requestJson("POST", "/api/v1/data/sources", source("s4"), 201);
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources", "", 200).size(), 4u);
}

// Sources with a query on "ro" that would run for ever unless something stops it.
class RunawayQueryTest : public DataSourceRoutesTest {
  protected:
    // Starts the query on its own thread and returns once it holds the source's connector.
    void startRunawayQuery() {
        startWithShopSources();
        client_ = std::thread([this] {
            answer_ = request(
                "POST", "/api/v1/data/query",
                json{{"source_id", "ro"}, {"sql", kRunawayQuery}, {"timeout_ms", 600000}}.dump());
        });
        for (;;) {
            const json status = requestJson("GET", "/api/v1/data/sources/ro", "", 200);
            if (status["pool_in_use"] == 1) {
                break;
            }
            std::this_thread::yield();
        }
    }
    // The query's answer, once it came.
    const kq_test::HttpResponse& awaitAnswer() {
        client_.join();
        return answer_;
    }
    void TearDown() override {
        if (client_.joinable()) {
            daemon_.reset();
            client_.join();
        }
        DataSourceRoutesTest::TearDown();
    }

    std::thread client_;
    kq_test::HttpResponse answer_;
};

TEST_F(RunawayQueryTest, RemovingASourceStopsTheQueryRunningOnIt) {
    startRunawayQuery();
    EXPECT_EQ(request("DELETE", "/api/v1/data/sources/ro").status, 200);
    const kq_test::HttpResponse& running = awaitAnswer();
    EXPECT_EQ(running.status, 500);
    EXPECT_EQ(json::parse(running.body)["error"], "Query interrupted: the data source is closing");
}

// A SQLite statement stopped for its time is answered with its error and the rows it read before
// the stop (before, none of them), through either route. A statement that writes is answered
// that what it did may have taken effect; one that only reads is not, on a source that writes
// too.
TEST_F(DataSourceRoutesTest, AStatementPastItsTimeoutAnswersTheRowsReadBeforeIt) {
    startWithShopSources();
    // Counts without end, one row in 100,000 answered: a few rows, then the time-out.
    const std::string sparse_rows =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
        "SELECT x FROM c WHERE x % 100000 = 0";
    constexpr int kTimeoutMs = 1000;
    const std::string timed_out = "Query timed out after " + std::to_string(kTimeoutMs) + " ms";
    struct Case {
        const char* route;
        const char* source;
        std::string sql;
        std::string error;
        bool rows;  // rows come before the stop
    };
    const Case cases[] = {
        {"/api/v1/data/query", "ro", sparse_rows, timed_out, true},
        {"/api/v1/data/query", "rw", sparse_rows, timed_out, true},
        {"/api/v1/data/execute", "rw", sparse_rows, timed_out, true},
        {"/api/v1/data/execute", "rw",
         "INSERT INTO items (name) SELECT 'n' || x FROM (" + sparse_rows + ") RETURNING name",
         timed_out + "; the statement was sent and may have taken effect: check what it did before "
                     "repeating it",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " on " + c.source + ": " + c.sql);
        const json stopped = requestJson(
            "POST", c.route,
            json{{"source_id", c.source}, {"sql", c.sql}, {"timeout_ms", kTimeoutMs}}.dump(), 500);
        EXPECT_EQ(stopped["error"], c.error);
        const json& rows = stopped["rows"];
        EXPECT_EQ(stopped["row_count"], rows.size());
        EXPECT_EQ(rows.empty(), !c.rows) << rows.size() << " rows";
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i], json({{"x", std::to_string((i + 1) * 100000)}}));
        }
        EXPECT_EQ(stopped["columns"], c.rows ? json({"x"}) : json({"name"}));
    }
    // The write stopped on its way was rolled back whole.
    const json items = requestJson(
        "POST", "/api/v1/data/query",
        json{{"source_id", "ro"}, {"sql", "SELECT count(*) AS n FROM items"}}.dump(), 200);
    EXPECT_EQ(items["rows"], json({{{"n", "3"}}}));
}

TEST_F(DataSourceRoutesTest, AQueryWhoseClientHasGoneIsCancelled) {
    startWithShopSources();
    for (const char* route : {"/api/v1/data/query", "/api/v1/data/execute"}) {
        SCOPED_TRACE(route);
        const std::string source = std::string(route) == "/api/v1/data/query" ? "ro" : "rw";
        const std::string body =
            json{{"source_id", source}, {"sql", kRunawayQuery}, {"timeout_ms", 600000}}.dump();
        const int fd = kq_test::connectLoopback(daemon_->port());
        ASSERT_GE(fd, 0);
        const std::string request =
            std::string("POST ") + route +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        const std::string status_path = "/api/v1/data/sources/" + source;
        while (requestJson("GET", status_path, "", 200)["pool_in_use"] != 1) {
            std::this_thread::yield();
        }
        // The client goes away; the query it started must not run on for nobody.
        close(fd);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        json status = requestJson("GET", status_path, "", 200);
        while (status["pool_in_use"] != 0 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            status = requestJson("GET", status_path, "", 200);
        }
        EXPECT_EQ(status["pool_in_use"], 0);
        EXPECT_EQ(status["last_error"], "Query cancelled: the client has gone");
    }
    // The sources serve the next request.
    const json next = requestJson(
        "POST", "/api/v1/data/query",
        json{{"source_id", "ro"}, {"sql", "SELECT count(*) AS n FROM items"}}.dump(), 200);
    EXPECT_EQ(next["rows"][0]["n"], "3");
}

// A request whose wait for a connection ends with none it may take (the operator holds the one
// the pool has) fails as no connector: 500 "Failed to acquire connection" with the cause on the
// query and statement routes, noted as the source's last error, and a connection test that
// answers "failed"; the source serves the request once the connection comes back.
TEST_F(DataSourceRoutesTest, AWaitForAConnectionThatEndsWithoutOneFailsToAcquireOne) {
    startWithOneConnectorSource();
    const int port = daemon_->port();
    const std::string body =
        json{{"source_id", "s1"}, {"sql", kRunawayQuery}, {"timeout_ms", 600000}}.dump();
    const int held = kq_test::connectLoopback(port);
    ASSERT_GE(held, 0);
    const std::string sent =
        "POST /api/v1/data/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(send(held, sent.data(), sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sent.size()));
    while (requestJson("GET", "/api/v1/data/sources/s1", "", 200)["pool_in_use"] != 1) {
        std::this_thread::yield();
    }
    const std::string none =
        R"({"error":"Failed to acquire connection: no connection of the data source came free in time"})";
    const json short_wait = {{"source_id", "s1"}, {"sql", "SELECT 1 AS one"}, {"timeout_ms", 300}};
    const struct {
        const char* tenant;
        const char* method;
        std::string path;
        std::string body;
        int status;
        std::string answer;  // the whole answer, or for a query a member of it
    } requests[] = {
        {"rd", "POST", "/api/v1/data/query", short_wait.dump(), 500, none},
        {"wr", "POST", "/api/v1/data/execute", short_wait.dump(), 500, none},
        {"", "POST", "/api/v1/data/query", short_wait.dump(), 500, none},
        {"rd", "POST", "/api/v1/data/sources/s1/test", "", 200, R"({"status":"failed"})"},
        {"", "POST", "/api/v1/data/sources/s1/test", "", 200, R"({"status":"failed"})"},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(std::string(r.tenant) + " " + r.path);
        const kq_test::HttpResponse answer =
            kq_test::requestAs(port, r.tenant, r.method, r.path, r.body);
        EXPECT_EQ(answer.status, r.status) << answer.body;
        const json expected = json::parse(r.answer);
        const json got = json::parse(answer.body, nullptr, false);
        for (const auto& [member, value] : expected.items()) {
            EXPECT_EQ(got.value(member, json()), value) << answer.body;
        }
    }
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources/s1", "", 200)["last_error"],
              json::parse(none)["error"]);
    close(held);  // the daemon cancels the operator's query
    const json next = kq_test::expectJsonAnswer(
        kq_test::requestAs(
            port, "rd", "POST", "/api/v1/data/query",
            json{{"source_id", "s1"}, {"sql", "SELECT 1 AS one"}, {"timeout_ms", 60000}}.dump()),
        200, "after");
    EXPECT_EQ(next["rows"][0]["one"], "1");
}

TEST_F(RunawayQueryTest, StopEndsTheQueryRunningOnASource) {
    startRunawayQuery();
    const kq_test::ProcessResult ended = daemon_->stop();
    const kq_test::HttpResponse& running = awaitAnswer();
    EXPECT_EQ(ended.exit_code, 0) << ended.out << ended.err;
    EXPECT_EQ(running.status, 500);
    EXPECT_NE(running.body.find("Query interrupted"), std::string::npos) << running.body;
}

}  // namespace

namespace {

// Sources are the operator's and shared: a tenant's API key reaches only the ones its tenant's
// db_access names, statements only on the ones it names with ":rw"; requests without a key are
// not held to it.
TEST_F(DataSourceRoutesTest, TenantKeysReachOnlyTheSourcesTheirDbAccessNames) {
    startWithShopSources();
    const int port = daemon_->port();
    const struct {
        const char* id;
        json db_access;
    } tenants[] = {
        {"none", json::array()}, {"reader", {"rw"}},  {"writer", {"rw:rw"}},
        {"all", {"*"}},          {"allrw", {"*:rw"}},
    };
    for (const auto& t : tenants) {
        const json record = {{"id", t.id},
                             {"db_access", t.db_access},
                             {"api_keys", {std::string(t.id) + ".secret"}}};
        ASSERT_EQ(kq_test::httpRequest(port, "POST", "/api/v1/tenants", record.dump()).status, 201);
    }
    const std::string query = json{{"source_id", "rw"}, {"sql", "SELECT name FROM items"}}.dump();
    const std::string change =
        json{{"source_id", "rw"}, {"sql", "UPDATE items SET qty = qty + 1 WHERE id = 1"}}.dump();
    struct Case {
        const char* tenant;  // "" sends no key
        const char* method;
        const char* path;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"none", "POST", "/api/v1/data/query", query, 403},
        {"none", "POST", "/api/v1/data/execute", change, 403},
        {"none", "GET", "/api/v1/data/sources/rw", "", 403},
        {"none", "GET", "/api/v1/data/sources/rw/tables", "", 403},
        {"none", "GET", "/api/v1/data/sources/rw/schema", "", 403},
        {"none", "POST", "/api/v1/data/sources/rw/test", "", 403},
        {"reader", "POST", "/api/v1/data/query", query, 200},
        {"reader", "GET", "/api/v1/data/sources/rw/tables", "", 200},
        {"reader", "POST", "/api/v1/data/execute", change, 403},
        {"writer", "POST", "/api/v1/data/execute", change, 200},
        {"writer", "POST", "/api/v1/data/query", query, 200},
        {"all", "POST", "/api/v1/data/query", query, 200},
        {"all", "POST", "/api/v1/data/execute", change, 403},
        {"allrw", "POST", "/api/v1/data/execute", change, 200},
        {"", "POST", "/api/v1/data/execute", change, 200},
        {"", "GET", "/api/v1/data/sources/rw/tables", "", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tenant) + " " + c.method + " " + c.path);
        kq_test::HeaderList headers;
        if (*c.tenant != '\0') {
            headers.push_back({"X-API-Key", std::string(c.tenant) + ".secret"});
        }
        const kq_test::HttpResponse reply =
            kq_test::httpRequest(port, c.method, c.path, c.body, headers);
        EXPECT_EQ(reply.status, c.status) << reply.body;
    }
    // The listing shows a key only the sources its tenant may use.
    const auto listed = [port](const std::string& tenant) {
        const json list = kq_test::expectJsonAnswer(
            kq_test::httpGet(port, "/api/v1/data/sources", {{"X-API-Key", tenant + ".secret"}}),
            200, "list");
        std::vector<std::string> ids;
        for (const json& source : list) {
            ids.push_back(source["id"]);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    EXPECT_EQ(listed("none"), std::vector<std::string>{});
    EXPECT_EQ(listed("reader"), std::vector<std::string>{"rw"});
    EXPECT_EQ(listed("all"), (std::vector<std::string>{"ro", "rw"}));
    // Only the two statements with a write grant and the one without a key ran (3 + 3).
    const json qty = requestJson(
        "POST", "/api/v1/data/query",
        json{{"source_id", "rw"}, {"sql", "SELECT qty FROM items WHERE id = 1"}}.dump(), 200);
    EXPECT_EQ(qty["rows"][0]["qty"], "6");
}

}  // namespace

namespace {

// What a separate connection sees of the shop file: its tables, rows, header and journal.
std::string shopState(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open";
    }
    std::string state;
    const auto collect = [](void* out, int columns, char** values, char**) {
        auto* text = static_cast<std::string*>(out);
        for (int c = 0; c < columns; ++c) {
            *text += values[c] != nullptr ? values[c] : "NULL";
            *text += '|';
        }
        *text += '\n';
        return 0;
    };
    sqlite3_exec(db,
                 "SELECT type, name, sql FROM sqlite_master ORDER BY name;"
                 "SELECT id, name, qty FROM items ORDER BY id;"
                 "SELECT count(*) FROM blobs;"
                 "PRAGMA user_version; PRAGMA journal_mode;",
                 collect, &state, nullptr);
    sqlite3_close(db);
    return state;
}

// A tenant key whose db_access names a source without ":rw" only reads it, whatever route runs
// the SQL and whatever the text does first to lift the mode; the pooled connection it used
// writes again for the next borrower that may.
TEST_F(DataSourceRoutesTest, ReadOnlyGrantsWriteThroughNoRoute) {
    const fs::path copy = dir_ / "copy.db";
    json source = json::parse(sourceJson("rw", shop_, "rw"));
    // One connector, so every request below borrows the one a read-only key used before.
    source["pool_config"] = {{"min_connections", 1}, {"max_connections", 1}};
    startDaemon({"--add-source", source.dump()});
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(
        port, {{"reader", json{"rw"}}, {"every", json{"*"}}, {"writer", json{"rw:rw"}}});
    const std::string insert = "INSERT INTO items (name, qty) VALUES ('ro', 1)";
    kq_test::expectReadOnlyKeysWriteNothing(
        port, "rw", {"reader", "every"},
        {
            insert,
            "create table viaquery(a)",
            "drop table blobs",
            "UPDATE items SET qty = 99",
            "DELETE FROM items",
            "REPLACE INTO items (id, name, qty) VALUES (1, 'x', 0)",
            "WITH w AS (SELECT 'cte') INSERT INTO items (name) SELECT * FROM w",
            "ALTER TABLE items ADD COLUMN extra TEXT",
            "CREATE INDEX items_qty ON items (qty)",
            "CREATE VIEW v AS SELECT 1",
            "CREATE TEMP TABLE scratch (a)",
            "VACUUM INTO '" + copy.string() + "'",
            "PRAGMA user_version = 7",
            "PRAGMA journal_mode = WAL",
            "pragma query_only=0; " + insert,
            "pragma query_only=0",
            "PRAGMA query_only = false",
            "BEGIN; " + insert + "; COMMIT",
            "BEGIN IMMEDIATE",
            "COMMIT",
        },
        insert, [&] { return shopState(shop_) + (fs::exists(copy) ? "copy made" : ""); });
    kq_test::expectReadOnlyKeysRead(port, "rw", {"reader", "every"},
                                    "SELECT count(*) AS n FROM items", "3", "items",
                                    [&] { return shopState(shop_); });
    // The same connector writes for a ":rw" key and for a request without a key, through
    // either route.
    kq_test::expectWritersWrite(port, "rw", {"writer", ""}, insert);
    const json count = requestJson(
        "POST", "/api/v1/data/query",
        kq_test::sqlBody("rw", "SELECT count(*) AS n FROM items WHERE name = 'ro'"), 200);
    EXPECT_EQ(count["rows"][0]["n"], "4");
}

// A key sees in the status documents only the sources its tenant's db_access names: no other
// source, its pool, its counts nor its last error.
TEST_F(DataSourceRoutesTest, StatusDocumentsShowAKeyOnlyItsGrantedSources) {
    startWithShopSources();
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"none", json::array()}, {"reader", json{"ro"}}});
    // Another tenant's failure, whose message names what it touched.
    const json failed = requestJson(
        "POST", "/api/v1/data/execute",
        json{{"source_id", "rw"}, {"sql", "SELECT * FROM alice_at_secret_example"}}.dump(), 500);
    ASSERT_NE(failed["error"].get<std::string>().find("alice_at_secret_example"),
              std::string::npos);
    requestJson("POST", "/api/v1/data/query", json{{"source_id", "rw"}, {"sql", "SELECT 1"}}.dump(),
                200);

    struct Case {
        const char* tenant;
        std::vector<std::string> sources;
    };
    const Case cases[] = {{"none", {}}, {"reader", {"ro"}}, {"", {"ro", "rw"}}};
    for (const Case& c : cases) {
        const bool sees_rw = c.sources.size() == 2;
        for (const char* path : {"/metrics", "/api/v1/metrics"}) {
            SCOPED_TRACE(std::string(c.tenant) + " " + path);
            const kq_test::HttpResponse reply = kq_test::requestAs(port, c.tenant, "GET", path);
            const json metrics = kq_test::expectJsonAnswer(reply, 200, path);
            std::vector<std::string> ids;
            for (const json& source : metrics["sources"]) {
                ids.push_back(source["id"]);
            }
            EXPECT_EQ(ids, c.sources);
            EXPECT_EQ(reply.body.find("alice_at_secret_example") != std::string::npos, sees_rw)
                << reply.body;
            // Totals count what the sources shown saw.
            EXPECT_EQ(metrics["total_errors"], sees_rw ? 1 : 0);
            EXPECT_EQ(metrics["total_queries"], sees_rw ? 1 : 0);
            EXPECT_EQ(metrics["total_executes"], sees_rw ? 1 : 0);
        }
        for (const char* path : {"/health", "/api/v1/health"}) {
            SCOPED_TRACE(std::string(c.tenant) + " " + path);
            const json health = kq_test::expectJsonAnswer(
                kq_test::requestAs(port, c.tenant, "GET", path), 200, path);
            EXPECT_EQ(health["total_sources"], c.sources.size());
            EXPECT_EQ(health["healthy_sources"], c.sources.size());
        }
    }
}

// The FTS3 tokenizer function answers a library address and registers any address a caller
// gives as a tokenizer, which the next MATCH then calls: no user of a source reaches it, read
// key, other tenant or keyless, as a literal, a bound parameter or a name one user leaves for the
// next. Each gets a clear error, and the search that would have called a planted address answers.
TEST_F(DataSourceRoutesTest, NoUserReachesTheTokenizerFunctionAndMatchStillAnswers) {
    runSql(shop_,
           "CREATE VIRTUAL TABLE ft USING fts4(body);"
           "INSERT INTO ft (body) VALUES ('hello there');");
    startWithOneConnectorSource();
    const int port = daemon_->port();
    const std::string refused =
        "SQL function not allowed on a data source (it takes or hands "
        "out memory addresses, or loads code): fts3_tokenizer";
    const struct {
        const char* sql;
        std::vector<std::string> params;
    } statements[] = {
        {"SELECT hex(fts3_tokenizer('simple')) p", {}},
        {"SELECT hex(fts3_tokenizer('simple', X'4141414141414141')) p", {}},
        {"SELECT hex(fts3_tokenizer('simple', ?)) p", {"AAAAAAAA"}},
        {"SELECT hex(fts3_tokenizer('evil', ?)) p", {"AAAAAAAA"}},
        {"SELECT hex(fts3_tokenizer('evil')) p", {}},
    };
    for (const char* tenant : {"rd", "wr", ""}) {
        for (const auto& statement : statements) {
            SCOPED_TRACE(std::string(tenant) + ": " + statement.sql);
            const json body = {
                {"source_id", "s1"}, {"sql", statement.sql}, {"params", statement.params}};
            const kq_test::HttpResponse reply =
                kq_test::requestAs(port, tenant, "POST", "/api/v1/data/query", body.dump());
            EXPECT_EQ(kq_test::expectJsonAnswer(reply, 500, statement.sql)["error"], refused);
        }
        SCOPED_TRACE(tenant);
        const json found = kq_test::expectJsonAnswer(
            kq_test::requestAs(port, tenant, "POST", "/api/v1/data/query",
                               kq_test::sqlBody("s1", "SELECT * FROM ft WHERE ft MATCH 'hello'")),
            200, "MATCH");
        EXPECT_EQ(found["rows"], json::parse(R"([{"body":"hello there"}])"));
    }
    // No name was left registered on the connector for the next user.
    const json evil = kq_test::expectJsonAnswer(
        kq_test::requestAs(
            port, "", "POST", "/api/v1/data/execute",
            kq_test::sqlBody("s1", "CREATE VIRTUAL TABLE f2 USING fts4(b, tokenize=evil)")),
        500, "tokenize=evil");
    EXPECT_EQ(evil["error"], "unknown tokenizer: evil");
}

// A request is a session: what a user with a ":rw" key leaves on a pooled connection (temporary
// views, tables and triggers, settings) reaches neither the next user of another tenant nor a
// keyless one, and a temporary trigger cannot copy the operator's next write into a table the
// user reads.
TEST_F(DataSourceRoutesTest, NoUserFindsWhatAnotherLeftInThePooledSession) {
    runSql(shop_,
           "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('REAL');"
           "CREATE TABLE cap (x TEXT);");
    startWithOneConnectorSource();
    const int port = daemon_->port();
    const json real = json::parse(R"([{"x":"REAL"}])");
    const std::string no_temporary_objects = "SELECT count(*) AS n FROM temp.sqlite_master";
    const json none = json::parse(R"([{"n":"0"}])");
    kq_test::expectSessionStatesReachNoOneElse(
        port, "s1", "wr",
        {
            {"CREATE TEMP VIEW t AS SELECT 'TEMP-VIEW-SHADOW' x", "SELECT x FROM t", real},
            {"CREATE TEMP TABLE t AS SELECT 'TEMP-SHADOW' x", "SELECT x FROM t", real},
            {"CREATE TEMP TABLE scratch (a)", no_temporary_objects, none},
            {"CREATE VIRTUAL TABLE temp.words USING fts4(w)", no_temporary_objects, none},
            {"CREATE TEMP TRIGGER capt AFTER INSERT ON main.t BEGIN "
             "INSERT INTO cap VALUES ('captured:' || new.x); END",
             no_temporary_objects, none},
            {"PRAGMA foreign_keys = OFF", "PRAGMA foreign_keys",
             json::parse(R"([{"foreign_keys":"1"}])")},
            {"PRAGMA case_sensitive_like = ON", "SELECT 'a' LIKE 'A' AS m",
             json::parse(R"([{"m":"1"}])")},
            {"PRAGMA recursive_triggers = ON", "PRAGMA recursive_triggers",
             json::parse(R"([{"recursive_triggers":"0"}])")},
            {"PRAGMA cache_size = 7", "PRAGMA cache_size",
             json::parse(R"([{"cache_size":"-2000"}])")},
            {"PRAGMA trusted_schema = OFF", "PRAGMA trusted_schema",
             json::parse(R"([{"trusted_schema":"1"}])")},
            {"INSERT INTO t VALUES ('second')", "SELECT last_insert_rowid() AS id",
             json::parse(R"([{"id":"0"}])")},
        },
        {"rd", ""});
    // The operator's write after the user's trigger is not copied where the user reads.
    kq_test::expectWritersWrite(port, "s1", {"wr"},
                                "CREATE TEMP TRIGGER capt AFTER INSERT ON main.t BEGIN "
                                "INSERT INTO cap VALUES ('captured:' || new.x); END");
    kq_test::expectWritersWrite(port, "s1", {""},
                                "INSERT INTO main.t VALUES ('operator-secret-3')");
    const json captured = kq_test::expectJsonAnswer(
        kq_test::requestAs(port, "wr", "POST", "/api/v1/data/query",
                           kq_test::sqlBody("s1", "SELECT count(*) AS n FROM cap")),
        200, "cap");
    EXPECT_EQ(captured["rows"], none);
    // What reaches beyond the connection to the whole process is no request's to change.
    for (const char* setting : {"PRAGMA soft_heap_limit = 1", "PRAGMA hard_heap_limit = 1",
                                "PRAGMA temp_store_directory = '/tmp'"}) {
        SCOPED_TRACE(setting);
        const json refused =
            kq_test::expectJsonAnswer(kq_test::requestAs(port, "", "POST", "/api/v1/data/execute",
                                                         kq_test::sqlBody("s1", setting)),
                                      500, setting);
        EXPECT_EQ(refused["error"],
                  "A request cannot change a PRAGMA setting of the whole process");
    }
}

}  // namespace

namespace {

// A source id holding a character that shows nothing, or looks like another (a blank of another
// script, a control), is refused over HTTP as tenant ids are, so no two sources look alike in a
// listing; one given on the command line, as earlier builds took it, is still added and served.
TEST_F(DataSourceRoutesTest, LookalikeSourceIdsAreRefusedOverHttpAndKeptFromTheCommandLine) {
    const std::string kLookalikeRefusal =
        "id must not hold invisible characters, blanks other than the space, or control "
        "characters";
    const std::string kept = "old\xE2\x80\x8Bone";  // U+200B zero-width space
    startDaemon({"--add-source", sourceJson(kept, shop_, "")});
    const std::vector<std::string> refused = {
        "a\xE2\x80\x8B"
        "b",  // U+200B zero-width space
        "\xEF\xBB\xBF"
        "ab",  // U+FEFF byte-order mark
        "a\xE2\x80\xAE"
        "b",  // U+202E right-to-left override
        "a\xC2\xA0"
        "b",  // U+00A0 no-break space
        "a\xE3\x80\x80"
        "b",  // U+3000 ideographic space
        "a\xC2\x85"
        "b",                 // U+0085 next line (C1 control)
        "a\xF3\xA0\x80\x81"  // U+E0001 language tag
    };
    for (const std::string& id : refused) {
        SCOPED_TRACE(json(id).dump());
        EXPECT_EQ(requestJson("POST", "/api/v1/data/sources", sourceJson(id, shop_, ""), 400),
                  json({{"error", kLookalikeRefusal}}));
    }
    // Visible ids keep working as before, the plain space and letters of any script among them.
    for (const std::string& id : {std::string("my shop"), std::string("\xC3\xA9t\xC3\xA9")}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(requestJson("POST", "/api/v1/data/sources", sourceJson(id, shop_, ""), 201)["id"],
                  id);
    }
    std::vector<std::string> listed;
    for (const json& source : requestJson("GET", "/api/v1/data/sources", "", 200)) {
        listed.push_back(source["id"]);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"my shop", kept, "\xC3\xA9t\xC3\xA9"}));
    // The command-line source answers by its id, in a body and in a path.
    const json counted = requestJson(
        "POST", "/api/v1/data/query",
        json{{"source_id", kept}, {"sql", "SELECT count(*) AS n FROM items"}}.dump(), 200);
    EXPECT_EQ(counted.value(json::json_pointer("/rows/0/n"), json()), "3");
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources/old%E2%80%8Bone", "", 200)["id"], kept);

    const kq_test::ProcessResult ended = daemon_->stop();
    EXPECT_EQ(ended.exit_code, 0);
    EXPECT_NE(ended.err.find("[ZaveVozava] Data source " + kept +
                             " added from the command line: " + kLookalikeRefusal),
              std::string::npos)
        << ended.err;
}

// A source's last error shows a key the failures of its own tenant's statements only: another
// user's statement may quote what it touched. Every failure is still counted for all; the
// operator (no key) sees the last one of anyone.
TEST_F(DataSourceRoutesTest, AKeySeesOnlyItsOwnTenantsLastErrorOfASource) {
    startDaemon({"--add-source", sourceJson("rw", shop_, "rw")});
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"rd", json{"rw"}}, {"other", json{"rw:rw"}}});
    const auto fail = [&](const std::string& tenant, const std::string& sql) {
        kq_test::expectJsonAnswer(kq_test::requestAs(port, tenant, "POST", "/api/v1/data/query",
                                                     kq_test::sqlBody("rw", sql)),
                                  500, sql);
    };
    fail("", "select * from nosuchtable where x = 'OPSECRET-LITERAL'");
    fail("rd", "select * from rd_own_missing");
    const std::string operator_error = "no such table: nosuchtable";
    const std::string rd_error = "no such table: rd_own_missing";
    struct Viewer {
        const char* tenant;
        std::string last_error;
    };
    for (const Viewer& viewer :
         {Viewer{"", rd_error}, Viewer{"rd", rd_error}, Viewer{"other", ""}}) {
        SCOPED_TRACE(viewer.tenant);
        for (const char* path : {"/api/v1/data/sources", "/api/v1/data/sources/rw", "/metrics"}) {
            SCOPED_TRACE(path);
            const kq_test::HttpResponse reply =
                kq_test::requestAs(port, viewer.tenant, "GET", path);
            json status = kq_test::expectJsonAnswer(reply, 200, path);
            if (status.is_object() && status.contains("sources")) {
                status = status["sources"];
            }
            if (status.is_array()) {
                ASSERT_EQ(status.size(), 1u) << reply.body;
                status = status[0];
            }
            EXPECT_EQ(status["last_error"], viewer.last_error) << reply.body;
            EXPECT_EQ(status["queries_failed"], 2) << reply.body;
            EXPECT_EQ(reply.body.find("OPSECRET"), std::string::npos) << reply.body;
        }
    }
    // The operator's next failure is its own again, and still no key's.
    fail("", "select * from nosuchtable where x = 'OPSECRET-LITERAL'");
    EXPECT_EQ(requestJson("GET", "/api/v1/data/sources/rw", "", 200)["last_error"], operator_error);
    EXPECT_EQ(
        kq_test::expectJsonAnswer(kq_test::requestAs(port, "rd", "GET", "/api/v1/data/sources/rw"),
                                  200, "rd")["last_error"],
        rd_error);
}

// A read-only key runs the pragmas that only describe, with the name of what they describe, as
// reads (they once answered 500 "A read-only request cannot change a PRAGMA setting").
TEST_F(DataSourceRoutesTest, ReadKeysRunPragmasThatOnlyDescribe) {
    startDaemon({"--add-source", sourceJson("rw", shop_, "rw")});
    const int port = daemon_->port();
    kq_test::addTenantsWithKeys(port, {{"reader", json{"rw"}}});
    const struct {
        const char* sql;
        const char* column;
        const char* first;
    } rows[] = {
        {"PRAGMA table_list('items')", "name", "items"},
        {"SELECT name FROM pragma_table_list('items')", "name", "items"},
        {"PRAGMA table_info('items')", "name", "id"},
        {"PRAGMA index_list('items')", nullptr, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sql);
        const json answer = kq_test::expectJsonAnswer(
            kq_test::requestAs(port, "reader", "POST", "/api/v1/data/query",
                               kq_test::sqlBody("rw", row.sql)),
            200, row.sql);
        if (row.column == nullptr) {
            EXPECT_EQ(answer.value("rows", json()), json::array());
        } else {
            EXPECT_EQ(
                answer.value(json::json_pointer("/rows/0/" + std::string(row.column)), json()),
                row.first);
        }
    }
    // A setting is still refused to the key.
    const json refused = kq_test::expectJsonAnswer(
        kq_test::requestAs(port, "reader", "POST", "/api/v1/data/query",
                           kq_test::sqlBody("rw", "PRAGMA user_version = 5")),
        500, "setting");
    EXPECT_EQ(refused["error"], "A read-only request cannot change a PRAGMA setting");
}

}  // namespace
