// End-to-end: query answers of many rows from a real SQLite file, at the default request memory
// budget. The rows go into the answer as they are read (past a size, into a file it is sent
// from), so a result far larger than what its parsed form may hold in memory is answered whole,
// in the same shape as a small one.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/test_files.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kRows = 600000;

// Row n (from 1) of big2: four short columns.
json bigRow(int n) {
    return {{"a", std::to_string(n)},
            {"b", "name-" + std::to_string(n % 1000)},
            {"c", n % 2 == 0 ? "even" : "odd"},
            {"d", std::to_string(n % 7)}};
}

class LargeQueryAnswersTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(kq_test::makeTempDir("kq-big-query-"));
        const fs::path file = *dir_ / "big.db";
        ASSERT_TRUE(kq_test::makeDatabase(
            file.string(),
            "CREATE TABLE big2 (a INTEGER, b TEXT, c TEXT, d INTEGER);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600000) "
            "INSERT INTO big2 SELECT i, 'name-' || (i % 1000), CASE i % 2 WHEN 0 THEN 'even' "
            "ELSE 'odd' END, i % 7 FROM n;"));
        daemon_ = new kq_test::DaemonProcess(
            {"--add-source",
             json{{"id", "big"}, {"type", "sqlite"}, {"path", file.string()}}.dump()});
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
        std::error_code ignored;
        fs::remove_all(*dir_, ignored);
        delete dir_;
    }

    static json query(const std::string& sql, int status) {
        kq_test::RawSendOptions options;
        options.receive_timeout_seconds = 600;
        // The longest a query may run: a sanitized build on a busy machine takes minutes.
        const std::string body =
            json{{"source_id", "big"}, {"sql", sql}, {"timeout_ms", 600000}}.dump();
        const kq_test::HttpResponse reply =
            kq_test::sendRaw(daemon_->port(),
                             "POST /api/v1/data/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/json\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body,
                             options);
        EXPECT_EQ(reply.status, status) << reply.body.substr(0, 300);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        return json::parse(reply.body, nullptr, false);
    }

    static fs::path* dir_;
    static kq_test::DaemonProcess* daemon_;
};

fs::path* LargeQueryAnswersTest::dir_ = nullptr;
kq_test::DaemonProcess* LargeQueryAnswersTest::daemon_ = nullptr;

// Answers small and large: every row, in order, with the members a small answer has.
TEST_F(LargeQueryAnswersTest, EveryRowIsAnsweredWhateverTheResultsSize) {
    struct Case {
        int limit;
    };
    const Case cases[] = {{1}, {1000}, {100000}, {kRows}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        const json answer = query("SELECT * FROM big2 LIMIT " + std::to_string(c.limit), 200);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer.size(), 8u);
        EXPECT_EQ(answer["success"], true);
        EXPECT_EQ(answer["error"], "");
        EXPECT_EQ(answer["columns"], json({"a", "b", "c", "d"}));
        EXPECT_EQ(answer["affected_rows"], 0);
        EXPECT_EQ(answer["last_insert_id"], 0);
        EXPECT_TRUE(answer["execution_time_ms"].is_number_integer());
        EXPECT_EQ(answer["row_count"], c.limit);
        const json& rows = answer["rows"];
        ASSERT_EQ(rows.size(), static_cast<size_t>(c.limit));
        for (int n = 1; n <= c.limit; n += 4999) {
            EXPECT_EQ(rows[static_cast<size_t>(n - 1)], bigRow(n));
        }
        EXPECT_EQ(rows.back(), bigRow(c.limit));
    }
}

// A query that fails after many rows were read answers as before: 500, the error, and the rows
// read until then.
TEST_F(LargeQueryAnswersTest, AQueryFailingLateAnswersTheRowsReadUntilThen) {
    const json answer = query(
        "SELECT a, CASE WHEN a = 500000 THEN abs(-9223372036854775807 - 1) ELSE 1 END AS x "
        "FROM big2",
        500);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"], "integer overflow");
    EXPECT_EQ(answer["row_count"], 499999);
    ASSERT_EQ(answer["rows"].size(), 499999u);
    EXPECT_EQ(answer["rows"].back(), json({{"a", "499999"}, {"x", "1"}}));
}

}  // namespace
