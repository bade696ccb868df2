// End-to-end tests of what an SQLite statement holds while it runs: its values, sorts, subqueries
// and temporary tables count against the request's memory budget, in memory and never in
// temporary files, so a statement past the request's share is answered for the budget and the
// source serves the next request. The built daemon with a small budget and real SQLite files.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_answer.h"
#include "kq_test/daemon_folders.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr long kMiB = 1024 * 1024;
// The daemon's request memory budget here: one client alone may hold half of it.
constexpr long kBudgetMiB = 64;
// What the daemon's resident memory may grow by while one statement past the share runs: the
// budget, and as much again for what the budget does not see (the request's text, the
// allocator's own blocks).
constexpr long kMostGrowthBytes = 2 * kBudgetMiB * kMiB;
// A temporary file of SQLite's is named so, in SQLITE_TMPDIR.
constexpr const char* kTemporaryFilePrefix = "etilqs_";
constexpr const char* kQuery = "/api/v1/data/query";
constexpr const char* kExecute = "/api/v1/data/execute";
// The answer of a request refused memory after its statement may have written.
constexpr const char* kActedOutside =
    "Request stopped: request memory budget exhausted after its work acted outside the daemon "
    "(a statement sent to a database, a change asked of a peer), which may have taken effect: "
    "check what it did before repeating it";
constexpr const char* kTemporaryStorageRefused =
    "A request cannot change how SQLite keeps temporary storage (PRAGMA temp_store, "
    "temp.auto_vacuum): it is kept in memory, within the request's memory budget";

// `columns` columns of `bytes` bytes each, made by SQLite alone.
std::string largeColumns(int columns, int bytes) {
    std::string sql = "SELECT ";
    for (int c = 0; c < columns; ++c) {
        sql += (c > 0 ? ", " : "") + std::string("printf('%.*c', ") + std::to_string(bytes) +
               ", 'a') c" + std::to_string(c);
    }
    return sql;
}

// SELECT of `columns` columns, each `bytes` random bytes: each takes long to make, and its memory
// only as it is made.
std::string randomColumns(int columns, int bytes) {
    std::string sql = "SELECT ";
    for (int c = 0; c < columns; ++c) {
        sql += (c > 0 ? ", " : "") + std::string("randomblob(") + std::to_string(bytes) + ") c" +
               std::to_string(c);
    }
    return sql;
}

// The numbers 1 to `count` as the table c(x), for the statement that follows.
std::string numbersUpTo(const std::string& count) {
    return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT " + count + ") ";
}

// `columns` columns, each the length of the text of long_text.x with each letter doubled: a row
// that takes long to compute in one step of SQLite's, each value made by its own allocations.
std::string longComputedRow(int columns) {
    std::string sql = "SELECT ";
    for (int c = 0; c < columns; ++c) {
        sql += (c > 0 ? ", " : "") + std::string("length(replace(x, 'a', 'bb')) c") +
               std::to_string(c);
    }
    return sql + " FROM long_text";
}

// The processor time a process has used so far (user and system), in seconds; -1 when unknown.
double processorSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The fields after the command (which may hold spaces) in parentheses: state is the 3rd,
    // utime the 14th, stime the 15th.
    const size_t after_command = text.rfind(')');
    if (after_command == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(after_command + 2));
    std::string field;
    long long ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n >= 14) {
            ticks += std::stoll(field);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Watches the descriptors of a process from its start to its stop for files in `folder`, the
// temporary files SQLite opens there and unlinks at once.
class TemporaryFileWatch {
  public:
    TemporaryFileWatch(pid_t pid, fs::path folder)
        : fd_dir_("/proc/" + std::to_string(pid) + "/fd"),
          folder_(std::move(folder)),
          thread_([this] { watch(); }) {}
    ~TemporaryFileWatch() { stop(); }
    TemporaryFileWatch(const TemporaryFileWatch&) = delete;
    TemporaryFileWatch& operator=(const TemporaryFileWatch&) = delete;

    // The files seen open, by the path their descriptors named.
    std::set<std::string> stop() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return seen_;
    }

  private:
    void watch() {
        const std::string prefix = (folder_ / kTemporaryFilePrefix).string();
        while (!done_) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(fd_dir_, ec)) {
                std::error_code link_error;
                const std::string target = fs::read_symlink(entry.path(), link_error).string();
                if (!link_error && target.rfind(prefix, 0) == 0) {
                    seen_.insert(target);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const std::string fd_dir_;
    const fs::path folder_;
    std::atomic<bool> done_{false};
    std::set<std::string> seen_;  // written by thread_ only until it is joined
    std::thread thread_;
};

class SqliteStatementMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kq_test::makeTempDir("kq-sqlite-memory-");
        temporary_ = dir_ / "tmp";
        fs::create_directories(temporary_);
        db_ = dir_ / "notes.db";
    }

    void TearDown() override {
        daemon_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Starts `binary` (the built daemon when empty) with a budget of `budget_mib`, SQLite's
    // temporary files in temporary_, and the read-write source "s" on db_ with one connector,
    // so that each request borrows the connector the one before used; makes its tables.
    void startDaemon(const std::string& binary = "", long budget_mib = kBudgetMiB) {
        daemon_ = std::make_unique<kq_test::DaemonProcess>();
        if (!binary.empty()) {
            daemon_->setBinary(binary);
        }
        json config = kq_test::daemonFolders(*daemon_);
        config.update({{"bind_address", "127.0.0.1"},
                       {"port", daemon_->port()},
                       {"storage_enabled", false},
                       {"data_dir", daemon_->dataDir()},
                       {"request_memory_budget_mb", budget_mib}});
        const std::string path = daemon_->rootDir() + "/config.json";
        std::ofstream(path) << config.dump();
        const json source = {{"id", "s"},
                             {"type", "sqlite"},
                             {"path", db_.string()},
                             {"access_mode", "rw"},
                             {"pool_config", {{"min_connections", 1}, {"max_connections", 1}}}};
        daemon_->setExactArgs({"--config", path, "--add-source", source.dump()});
        daemon_->setEnv("SQLITE_TMPDIR", temporary_.string());
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
        for (const char* made : {
                 "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, meta TEXT)",
                 "INSERT INTO notes (body, meta) VALUES "
                 "('memory kept in budget', '{\"tags\":[\"a\",\"b\"],\"n\":1}'), "
                 "('disk left alone', '{\"tags\":[],\"n\":2}')",
                 "CREATE VIRTUAL TABLE notes_text USING fts5(body)",
                 "INSERT INTO notes_text (rowid, body) SELECT id, body FROM notes",
             }) {
            kq_test::expectJsonAnswer(run(kExecute, made), 200, made);
        }
    }

    kq_test::HttpResponse run(const std::string& route, const std::string& sql,
                              int timeout_ms = 0) {
        json body = {{"source_id", "s"}, {"sql", sql}};
        if (timeout_ms > 0) {
            body["timeout_ms"] = timeout_ms;
        }
        return kq_test::httpRequest(daemon_->port(), "POST", route, body.dump());
    }

    // Sends the query `sql` and hangs up once the daemon's processor time has reached
    // `hang_up_at` seconds (the statement is under way).
    void queryAndHangUp(const std::string& sql, int timeout_ms, double hang_up_at) {
        const json body = {{"source_id", "s"}, {"sql", sql}, {"timeout_ms", timeout_ms}};
        const std::string text = body.dump();
        const int fd = kq_test::connectLoopback(daemon_->port());
        ASSERT_GE(fd, 0);
        const std::string sent =
            "POST /api/v1/data/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
            std::to_string(text.size()) + "\r\n\r\n" + text;
        ASSERT_EQ(send(fd, sent.data(), sent.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(sent.size()));
        while (processorSeconds(daemon_->pid()) < hang_up_at) {
            std::this_thread::yield();
        }
        close(fd);
    }

    // Reports the processor time the daemon spent since it had spent `before` seconds, for
    // `what`, and expects it below `most`.
    void expectSpentBelow(const char* what, double before, double most) {
        const double spent = processorSeconds(daemon_->pid()) - before;
        std::printf("[ measure  ] %s: the daemon spent %.1f s of processor time\n", what, spent);
        EXPECT_LT(spent, most);
    }

    // Runs `sql` under `row` (answered past its time-out, or its client hanging up once the
    // statement is under way), then `next` (the source's one connector serves it once the
    // statement has ended, with `next_rows`), and expects the daemon to have spent below `most`
    // seconds of processor time on both.
    struct LostRequest {
        const char* what;
        int timeout_ms;
        bool hang_up;
    };
    void expectEndsOnceLost(const LostRequest& row, const std::string& sql, const char* next,
                            const json& next_rows, double most) {
        // How long the client waits for the statement to be under way before it hangs up.
        constexpr double kWorkBeforeHangUp = 0.5;
        const double before = processorSeconds(daemon_->pid());
        ASSERT_GE(before, 0);
        if (!row.hang_up) {
            const kq_test::HttpResponse answer = run(kQuery, sql, row.timeout_ms);
            EXPECT_EQ(answer.status, 500) << answer.body.substr(0, 300);
            EXPECT_EQ(json::parse(answer.body, nullptr, false).value("error", ""),
                      "Query timed out after " + std::to_string(row.timeout_ms) + " ms");
        } else {
            queryAndHangUp(sql, row.timeout_ms, before + kWorkBeforeHangUp);
        }
        EXPECT_EQ(rowsOf(kQuery, next), next_rows);
        expectSpentBelow(row.what, before, most);
    }

    json rowsOf(const std::string& route, const std::string& sql) {
        const json answer = kq_test::expectJsonAnswer(run(route, sql), 200, sql);
        return answer.value("rows", json());
    }

    fs::path dir_;
    fs::path temporary_;
    fs::path db_;
    std::unique_ptr<kq_test::DaemonProcess> daemon_;
};

// Each statement holds far more than the 32 MiB share of one client: in values SQLite makes (the
// C library's allocations, unseen by the budget before), in a sort, in a materialised subquery
// and in a TEMP table (in temporary files before, which no budget bounds). Each is answered 413
// (the budget could never give it; the TEMP table's statement, which writes, is answered that
// what it did may have taken effect) with nothing written to disk and the daemon's memory within
// the budget, and the source's one connector serves the next request.
TEST_F(SqliteStatementMemoryTest, StatementsPastTheShareFailForTheBudgetAndTheSourceServesOn) {
    // Peak memory says nothing of a daemon built with sanitizers (their allocator keeps freed
    // memory and pads every block); the rest holds there too.
    const std::string plain = kq_test::plainDaemonBinary();
    startDaemon(plain);
    struct Row {
        const char* what;
        const char* route;
        std::string sql;
        int timeout_ms;
        int status = 413;
    };
    const Row table[] = {
        {"40 values of 8 MB", kQuery, largeColumns(40, 8000000), 0},
        {"a sort of two billion rows", kQuery,
         numbersUpTo("2000000000") + "SELECT x, printf('%.*c', 200, 'y') p FROM c ORDER BY x DESC",
         20000},
        {"a materialised subquery", kQuery,
         numbersUpTo("100000") +
             ", m AS MATERIALIZED (SELECT x, printf('%.*c', 1000, 'z') p FROM c) "
             "SELECT count(*) AS n FROM m",
         20000},
        {"a TEMP table", kExecute,
         "CREATE TEMP TABLE big AS " + numbersUpTo("100000") +
             "SELECT x, printf('%.*c', 1000, 'z') p FROM c",
         20000, 500},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        // The peak is measured from here ("5" resets VmHWM to the present size).
        const std::string pid = std::to_string(daemon_->pid());
        ASSERT_TRUE(static_cast<bool>(std::ofstream("/proc/" + pid + "/clear_refs") << "5"));
        const long before_kib = kq_test::residentKiB(daemon_->pid());
        TemporaryFileWatch watch(daemon_->pid(), temporary_);
        const kq_test::HttpResponse answer = run(row.route, row.sql, row.timeout_ms);
        const std::set<std::string> files = watch.stop();
        const long grown_kib = kq_test::peakResidentKiB(daemon_->pid()) - before_kib;
        std::printf("[ measure  ] %s: %d, peak resident memory grew by %ld KiB\n", row.what,
                    answer.status, grown_kib);
        EXPECT_EQ(answer.status, row.status) << answer.body.substr(0, 300);
        const json error = json::parse(answer.body, nullptr, false);
        EXPECT_TRUE(error.is_object() && error.contains("error")) << answer.body.substr(0, 300);
        if (row.status == 500) {
            EXPECT_EQ(error.value("error", ""), kActedOutside);
        }
        EXPECT_TRUE(files.empty()) << *files.begin();
        if (!plain.empty()) {
            EXPECT_LE(grown_kib * 1024, kMostGrowthBytes);
        }
        EXPECT_EQ(rowsOf(kQuery, "SELECT 1 AS one"), json::parse(R"([{"one":"1"}])"));
    }
    // A TEMP table within the share is made, and gone for the next borrower.
    const std::string small = "CREATE TEMP TABLE small AS " + numbersUpTo("1000") +
                              "SELECT x, printf('%.*c', 1000, 'z') p FROM c";
    kq_test::expectJsonAnswer(run(kExecute, small), 200, small);
    EXPECT_EQ(rowsOf(kQuery, "SELECT count(*) AS n FROM temp.sqlite_master"),
              json::parse(R"([{"n":"0"}])"));
}

// A write whose statement made its change before its request ran out of memory (its RETURNING
// rows, each within the share, past it as the daemon copies them into the answer; the
// statement's end then commits the change) is answered that what it did may have taken effect
// (500), through either route: before, 413, which tells a client that the request was not done,
// while the rows were there.
TEST_F(SqliteStatementMemoryTest, AWriteRefusedMemoryAfterItsChangeIsAnsweredThatItMayHaveActed) {
    startDaemon(kq_test::plainDaemonBinary());
    struct Row {
        const char* route;
        const char* body;
        int rows;            // inserted, each returned with...
        int returned_bytes;  // ...a value of this size made by SQLite
    };
    const Row table[] = {
        // An execute's answer is held whole: 16 MB of rows, and their copies.
        {kExecute, "landed through execute", 160, 100000},
        // A query's rows go into its answer one by one: one row of 6 MB, and its copies.
        {kQuery, "landed through query", 1, 6000000},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.route);
        const std::string insert = numbersUpTo(std::to_string(row.rows)) +
                                   "INSERT INTO notes (body) SELECT '" + row.body +
                                   "' FROM c RETURNING body, printf('%.*c', " +
                                   std::to_string(row.returned_bytes) + ", 'x') AS padding";
        const kq_test::HttpResponse answer = run(row.route, insert);
        EXPECT_EQ(answer.status, 500) << answer.body.substr(0, 300);
        EXPECT_EQ(answer.body.substr(0, 300), json({{"error", kActedOutside}}).dump());
        EXPECT_EQ(rowsOf(kQuery, "SELECT count(*) AS n FROM notes WHERE body = '" +
                                     std::string(row.body) + "'"),
                  json::parse("[{\"n\":\"" + std::to_string(row.rows) + "\"}]"));
    }
}

// A statement whose one row takes long to compute gives SQLite no step between its values at
// which the time-out or the client's departure could stop it: before, such a row ran to its end,
// for nobody or far past its time-out. Once its time is up or its client has gone, its request's
// next allocation fails at once, and the statement ends there. (The daemon's processor time
// stands for that: a bound on what it spends, not on how long anything takes.)
TEST_F(SqliteStatementMemoryTest, AStatementThatLostItsRequestEndsAtItsNextAllocation) {
    // Room for the whole row (its values' texts stay until it is done): only time and the client
    // stop it.
    constexpr long kRoomyBudgetMiB = 1024;
    startDaemon("", kRoomyBudgetMiB);
    kq_test::expectJsonAnswer(
        run(kExecute, "CREATE TABLE long_text AS SELECT printf('%.*c', 1000000, 'a') AS x"), 200,
        "long_text");
    // Far beyond what the fixed version spends (three seconds at most), below what the row takes
    // whole under a sanitizer, as the suite runs (some 7 s of processor time in a plain build).
    constexpr double kMostProcessorSeconds = 7;
    const std::string long_row = longComputedRow(450);
    const LostRequest table[] = {
        {"a long row past its time-out", 2000, false},
        {"a long row whose client hangs up", 600000, true},
    };
    for (const LostRequest& row : table) {
        SCOPED_TRACE(row.what);
        expectEndsOnceLost(row, long_row, "SELECT 1 AS one", json::parse(R"([{"one":"1"}])"),
                           kMostProcessorSeconds);
    }
    EXPECT_EQ(rowsOf(kQuery, "SELECT count(*) AS n FROM notes"), json::parse(R"([{"n":"2"}])"));
}

// A row of many columns, each one character written tens of millions of times by printf: SQLite
// writes such a character one at a time and, before, went on writing after its buffer had failed,
// with no allocation and no step in between, so each next column took as long as a whole one
// after its request had lost (413 answered after a minute, a core busy long after the client
// left). Once the request's share is gone, its time is up or its client has gone, the next
// column ends the statement at once. (The daemon's processor time stands for that.) Repeated
// characters are now made in one allocation, at the speed of a copy, so the share is what they
// meet first; columns of random bytes, made a byte at a time, are what time and the client stop.
TEST_F(SqliteStatementMemoryTest, RepeatedCharactersEndOnceTheRequestHasLost) {
    // Far beyond what the fixed version spends (some two seconds at most), far below what the
    // columns after the loss took before (some 15 to 45 s of processor time).
    constexpr double kMostProcessorSeconds = 7;
    // How long the client waits for the statement to be under way before it hangs up.
    constexpr double kWorkBeforeHangUp = 0.5;
    // Room for some 100 columns of 20 MB, more than 10 s of making random bytes: only time and
    // the client stop those.
    constexpr long kRoomyBudgetMiB = 4096;
    struct Row {
        const char* what;
        long budget_mib;
        std::string sql;
        int timeout_ms;
        bool hang_up;
    };
    const Row table[] = {
        {"columns past the share", kBudgetMiB, largeColumns(160, 60000000), 0, false},
        {"columns past their time-out", kRoomyBudgetMiB, randomColumns(160, 20000000), 500, false},
        {"columns whose client hangs up", kRoomyBudgetMiB, randomColumns(160, 20000000), 600000,
         true},
    };
    int started = 0;
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        daemon_.reset();
        db_ = dir_ / ("repeated-" + std::to_string(started++) + ".db");
        startDaemon("", row.budget_mib);
        const pid_t pid = daemon_->pid();
        const std::string& sql = row.sql;
        const double before = processorSeconds(pid);
        ASSERT_GE(before, 0);
        if (!row.hang_up) {
            const kq_test::HttpResponse answer = run(kQuery, sql, row.timeout_ms);
            const std::string error = json::parse(answer.body, nullptr, false).value("error", "");
            if (row.timeout_ms > 0) {
                EXPECT_EQ(answer.status, 500) << answer.body.substr(0, 300);
                EXPECT_EQ(error, "Query timed out after " + std::to_string(row.timeout_ms) + " ms");
            } else {
                EXPECT_EQ(answer.status, 413) << answer.body.substr(0, 300);
                EXPECT_FALSE(error.empty()) << answer.body.substr(0, 300);
            }
        } else {
            queryAndHangUp(sql, row.timeout_ms, before + kWorkBeforeHangUp);
        }
        // The source's one connector serves the next query once the statement has ended.
        EXPECT_EQ(rowsOf(kQuery, "SELECT 1 AS one"), json::parse(R"([{"one":"1"}])"));
        expectSpentBelow(row.what, before, kMostProcessorSeconds);
    }
}

// A LIKE or GLOB of a 60 MB text with a pattern of the source's longest (1,000 bytes) that
// matches nowhere: SQLite's own compares each place of the text with the whole pattern, a minute
// of one core per call, in one call that neither allocates nor gives the statement a step, so
// before, the row's calls ran to their end for nobody or far past the time-out. Once the time is
// up or the client has gone, the call under way ends, and the statement with it. (The daemon's
// processor time stands for that.)
TEST_F(SqliteStatementMemoryTest, LongPatternComparisonsEndOnceTheRequestHasLost) {
    // Room for the text and its copies: only time and the client stop the statement.
    constexpr long kRoomyBudgetMiB = 1024;
    startDaemon("", kRoomyBudgetMiB);
    kq_test::expectJsonAnswer(
        run(kExecute, "CREATE TABLE long_text AS SELECT printf('%.*c', 60000000, 'a') AS x"), 200,
        "long_text");
    // Far beyond what the fixed version spends (about a second), far below one call of SQLite's
    // own.
    constexpr double kMostProcessorSeconds = 7;
    const std::string run_of_a(998, 'a');
    const std::string sql = "SELECT x LIKE '%" + run_of_a + "b' AS l, x GLOB '*" + run_of_a +
                            "b' AS g, x LIKE '%" + run_of_a + "b' AS l2 FROM long_text";
    const LostRequest table[] = {
        {"comparisons past their time-out", 1000, false},
        {"comparisons whose client hangs up", 600000, true},
    };
    for (const LostRequest& row : table) {
        SCOPED_TRACE(row.what);
        expectEndsOnceLost(row, sql, "SELECT 'Abc' LIKE 'a%' AS one",
                           json::parse(R"([{"one":"1"}])"), kMostProcessorSeconds);
    }
}

// What the daemon's own work asks of SQLite within a request is still served: full-text search,
// JSON functions, a sort and a subquery within the share (in memory now), TEMP objects.
TEST_F(SqliteStatementMemoryTest, OrdinaryStatementsRunWithinTheShare) {
    startDaemon();
    const std::string numbers = numbersUpTo("20000");
    struct Row {
        const char* route;
        std::string sql;
        json rows;
    };
    const Row table[] = {
        {kQuery, "SELECT rowid AS id FROM notes_text WHERE notes_text MATCH 'budget'",
         json::parse(R"([{"id":"1"}])")},
        {kQuery,
         "SELECT id, json_extract(meta, '$.tags[1]') AS tag, json_array_length(meta, '$.tags') "
         "AS n FROM notes ORDER BY id",
         json::parse(R"([{"id":"1","tag":"b","n":"2"},{"id":"2","tag":"","n":"0"}])")},
        {kQuery, "SELECT value FROM notes, json_each(notes.meta, '$.tags') WHERE notes.id = 1",
         json::parse(R"([{"value":"a"},{"value":"b"}])")},
        {kQuery,
         numbers + "SELECT x FROM (SELECT x, printf('%.*c', 200, 'y') p FROM c ORDER BY x DESC) "
                   "LIMIT 2",
         json::parse(R"([{"x":"20000"},{"x":"19999"}])")},
        {kQuery,
         numbers + ", m AS MATERIALIZED (SELECT DISTINCT x % 7 AS r FROM c) "
                   "SELECT count(*) AS n FROM m",
         json::parse(R"([{"n":"7"}])")},
        {kExecute,
         "CREATE TEMP TABLE scratch AS " + numbers + "SELECT x, printf('%.*c', 100, 'z') p FROM c",
         json::array()},
        {kQuery, "SELECT count(*) AS n FROM temp.sqlite_master", json::parse(R"([{"n":"0"}])")},
        {kQuery, "PRAGMA temp_store", json::parse(R"([{"temp_store":"2"}])")},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.sql);
        EXPECT_EQ(rowsOf(row.route, row.sql), row.rows);
    }
    EXPECT_TRUE(fs::is_empty(temporary_));
}

// Temporary storage stays in memory for every borrower: setting temp_store (whatever its
// spelling) or the temp database's auto_vacuum is refused by name; reading them is not, and the
// main database's auto_vacuum is the file's own.
TEST_F(SqliteStatementMemoryTest, TemporaryStorageCannotBeSetBackToFiles) {
    startDaemon();
    for (const char* setting : {"PRAGMA temp_store = FILE", "PRAGMA temp_store = 1",
                                "PRAGMA main.TEMP_STORE = default", "PRAGMA temp_store = memory",
                                "PRAGMA temp.auto_vacuum = NONE", "PRAGMA TEMP.auto_vacuum = 0"}) {
        for (const char* route : {kExecute, kQuery}) {
            SCOPED_TRACE(std::string(route) + " " + setting);
            const json refused = kq_test::expectJsonAnswer(run(route, setting), 500, setting);
            EXPECT_EQ(refused.value("error", ""), kTemporaryStorageRefused);
        }
    }
    EXPECT_EQ(rowsOf(kQuery, "PRAGMA temp_store"), json::parse(R"([{"temp_store":"2"}])"));
    EXPECT_EQ(rowsOf(kQuery, "PRAGMA temp.auto_vacuum"), json::parse(R"([{"auto_vacuum":"1"}])"));
    EXPECT_EQ(rowsOf(kExecute, "PRAGMA main.auto_vacuum = FULL"), json::array());
}

}  // namespace
