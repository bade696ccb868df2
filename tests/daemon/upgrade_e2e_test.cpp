// An upgrade: folders and a configuration as the earlier build wrote them, started by this build.
// Each row lays its part of the data (or configuration) before the one daemon starts, then checks
// over HTTP that this build serves it as the earlier one did.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "controller_daemon_fixture.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/version_links.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kq_test::HttpResponse;

constexpr size_t kMiB = 1024 * 1024;
// The path the stub controller must see requested; only the last row, on the controller URL, waits
// for it.
constexpr const char* kRegisterPath = "/api/v1/data-workers/register";

// One document of a vector database as the earlier build stored it.
struct StoredDocument {
    // The id becomes the table's primary key, so two documents with one id make the second insert
    // fail.
    std::string id, content, source;
    std::vector<float> embedding;
};

// A vector database file as the earlier build wrote it on the first add to a namespace (its
// table and indexes, embeddings as little-endian 32-bit floats), with no namespace record.
bool writeEarlierVectorDatabase(const fs::path& path, const std::string& namespace_id,
                                const std::vector<StoredDocument>& documents) {
    // The path must be new: a file that already holds a vectors table fails the CREATE TABLE, and
    // false is returned. After a failure ok stays false, so the remaining documents are passed
    // over while the handle is still closed.
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db,
                           "CREATE TABLE vectors (id TEXT PRIMARY KEY, content TEXT, source TEXT, "
                           "namespace_id TEXT, metadata TEXT, embedding BLOB, created_at "
                           "INTEGER, updated_at INTEGER, chunk_index INTEGER, total_chunks "
                           "INTEGER);"
                           "CREATE INDEX idx_source ON vectors(source);"
                           "CREATE INDEX idx_namespace ON vectors(namespace_id);"
                           "CREATE INDEX idx_created ON vectors(created_at);",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const StoredDocument& document : documents) {
        // Four bytes per value, so an embedding of eight floats is a blob of 32 bytes.
        std::string blob;
        for (const float value : document.embedding) {
            uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            // Shifting out the low byte first gives little-endian bytes on a host of either byte
            // order: 1.0f has the bits 0x3F800000 and is stored as 00 00 80 3F.
            for (int b = 0; b < 4; ++b) {
                blob.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
            }
        }
        // Stays null when the prepare is skipped, and finalizing a null statement does nothing.
        sqlite3_stmt* insert = nullptr;
        // The values follow the table's column order. Metadata is the literal '{}', so the
        // embedding is the sixth column but the fifth parameter; the two equal times, chunk 0 and
        // a total of 1 chunk are literals too.
        ok =
            ok && sqlite3_prepare_v2(db,
                                     "INSERT INTO vectors VALUES (?, ?, ?, ?, '{}', ?, 1700000000, "
                                     "1700000000, 0, 1)",
                                     -1, &insert, nullptr) == SQLITE_OK;
        if (ok) {
            // Parameters are numbered from 1. SQLITE_TRANSIENT has SQLite copy each value, so
            // nothing bound depends on how long these strings live.
            sqlite3_bind_text(insert, 1, document.id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, document.content.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, document.source.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 4, namespace_id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert, 5, blob.data(), static_cast<int>(blob.size()),
                              SQLITE_TRANSIENT);
            // An INSERT returns no rows, so a single step must end in SQLITE_DONE; a repeated id
            // ends in a constraint error instead.
            ok = sqlite3_step(insert) == SQLITE_DONE;
        }
        // Finalized in every turn, since sqlite3_close refuses to close a connection that still
        // has open statements.
        sqlite3_finalize(insert);
    }
    sqlite3_close(db);
    return ok;
}

// The tenant table as the earlier build saved it, with one record per id in `ids`.
void writeEarlierTenantTable(const fs::path& storage, const std::vector<std::string>& ids) {
    // 64 bits wide because the shift below needs them: 50 << 30 is 53687091200, past what 32 bits
    // hold.
    constexpr int64_t kQuotaGiB = 50;
    json table = json::array();
    for (const std::string& id : ids) {
        table.push_back({{"id", id},
                         {"name", id},
                         {"description", ""},
                         {"storage_quota_bytes", kQuotaGiB << 30},
                         {"storage_quota_gb", kQuotaGiB},
                         {"retention_days", 30},
                         {"nfs_access", true},
                         {"api_access", true},
                         {"allowed_networks", json::array()},
                         {"db_access", json::array()},
                         {"vector_collections", json::array()},
                         {"enabled", true}});
    }
    fs::create_directories(storage / "system");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the function returns.
    std::ofstream(storage / "system" / "tenants.json") << table.dump(2);
}

// An id of `length` bytes, all `letter`.
std::string longId(char letter, size_t length) {
    // Parentheses matter here: in braces, the two arguments would be taken as a list of
    // characters.
    return std::string(length, letter);
}

// The reply's JSON document; an empty object when the body is not JSON, so a check of a member
// fails rather than throws.
json bodyOf(const HttpResponse& reply) {
    // The false turns parse exceptions off, so bad text comes back as a discarded value. Any valid
    // JSON is returned as it is, arrays included, which the check of the vector sources relies on.
    const json document = json::parse(reply.body, nullptr, false);
    return document.is_discarded() ? json::object() : document;
}

// Adds the earlier build's folders to the controller and daemon fixture. The paths exist before
// the test body runs, so rows can lay files in them before any daemon is started.
class UpgradeTest : public kq_test::ControllerDaemonTest {
  protected:
    void TearDown() override {
        // The base class is torn down first, so the folders outlast whatever it still holds and
        // are removed last.
        kq_test::ControllerDaemonTest::TearDown();
        fs::remove_all(earlier_);
    }

    HttpResponse call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
        // Reads daemon_ at the moment of the call, so this works only once the daemon has been
        // started: from a row's check, not from its lay.
        return kq_test::httpRequest(daemon_->port(), method, path, body,
                                    {{"Content-Type", "application/json"}});
    }

    // The earlier build's folders: storage and vectors.
    const fs::path earlier_ = kq_test::makeTempDir("kq-upgrade-");
    // Members are initialized in the order they are declared, so earlier_ must stay above the two
    // paths built from it.
    const fs::path storage_ = earlier_ / "storage";
    const fs::path vectors_ = earlier_ / "vectors";
};

// A part of the earlier build's data: `lay` writes its files and configuration keys before the
// daemon starts; `check` asks the started daemon.
struct Row {
    const char* name;
    // Every row gets the same config object, so the keys one row sets also hold for the others and
    // must not clash with theirs.
    std::function<void(json& config)> lay;
    // Runs after every row has been laid, not just its own.
    std::function<void()> check;
};

TEST_F(UpgradeTest, TheEarlierBuildsDataIsServedByThisBuild) {
    const std::vector<Row> rows = {
        {"links inside a tenant folder are followed",
         [&](json&) {
             // The table is written once for the whole test: "default" is listed here because
             // later rows store and read under that tenant.
             writeEarlierTenantTable(storage_, {"default", "acme", "other"});
             kq_test::layVersionLinks(storage_ / "tenants" / "acme",
                                      storage_ / "tenants" / "other");
         },
         [&] { kq_test::expectVersionLinksFollowed(daemon_->port(), "acme"); }},

        {"JSON-form uploads over 4 MiB are stored as their data", [](json&) {},
         [&] {
             // 5242880 bytes, over the 4 MiB of the row's name. The letter needs no escaping in
             // JSON, so the form is only slightly longer than its data.
             const std::string weights(5 * kMiB, 'A');
             ASSERT_EQ(call("POST", "/api/v1/models", R"({"id":"m","name":"m"})").status / 100, 2);
             const HttpResponse uploaded =
                 call("POST", "/api/v1/models/m/upload",
                      json{{"filename", "w.gguf"}, {"data", weights}}.dump());
             ASSERT_EQ(uploaded.status, 201) << uploaded.body;
             // Equal only if the form was unpacked: storing the JSON text would count its braces
             // and names too. A missing member reads as 0 and fails.
             EXPECT_EQ(bodyOf(uploaded).value("size_bytes", 0U), weights.size());
             // Compared inside EXPECT_TRUE so that a failure does not print two strings of 5 MiB.
             EXPECT_TRUE(call("GET", "/api/v1/models/m/download").body == weights)
                 << "the form's data, not its JSON text";

             const std::string text(5 * kMiB, 'B');
             const HttpResponse stored =
                 call("PUT", "/api/v1/storage/default/big.txt",
                      json{{"data", text}, {"content_type", "text/plain"}}.dump());
             ASSERT_EQ(stored.status, 201) << stored.body;
             const HttpResponse read = call("GET", "/api/v1/storage/default/big.txt");
             EXPECT_TRUE(read.body == text) << "the form's data, not its JSON text";
             // The type named inside the form, not the application/json that the request itself
             // was sent with.
             EXPECT_EQ(read.header("Content-Type"), "text/plain");
         }},

        {"a namespace database without a namespace record is that namespace",
         [&](json& config) {
             // SQLite creates a missing database file but not a missing folder.
             fs::create_directories(vectors_);
             ASSERT_TRUE(writeEarlierVectorDatabase(
                 vectors_ / "default_ns1.db", "ns1",
                 {{"d1", "alpha words", "paper.pdf", {1, 0, 0, 0, 0, 0, 0, 0}},
                  {"d2", "beta words", "notes.txt", {0, 1, 0, 0, 0, 0, 0, 0}}}));
             // Merges into the shared configuration, keeping the storage keys. The dimension
             // matches the eight floats of each document laid above.
             config.update({{"vector_enabled", true},
                            {"vector_path", vectors_.string()},
                            {"embedding_dimension", 8}});
         },
         [&] {
             // The query is d2's own embedding and is orthogonal to d1's, so the one result must
             // be d2; d2 was inserted second, so merely returning the first row would fail.
             const HttpResponse search = call("POST", "/api/v1/vector/search",
                                              json{{"tenant_id", "default"},
                                                   {"namespace_id", "ns1"},
                                                   {"query_embedding", {0, 1, 0, 0, 0, 0, 0, 0}},
                                                   {"top_k", 1}}
                                                  .dump());
             EXPECT_EQ(search.status, 200) << search.body;
             EXPECT_EQ(bodyOf(search)["results"][0]["id"], "d2") << search.body;
             const HttpResponse text_search =
                 call("POST", "/api/v1/vector/text-search",
                      json{{"tenant_id", "default"}, {"namespace_id", "ns1"}, {"query", "alpha"}}
                          .dump());
             EXPECT_EQ(bodyOf(text_search)["success"], true) << text_search.body;
             const HttpResponse document = call("GET", "/api/v1/vector/documents/default/ns1/d1");
             EXPECT_EQ(document.status, 200) << document.body;
             EXPECT_EQ(bodyOf(document)["content"], "alpha words");
             // The names are expected in ascending order, though paper.pdf was inserted first. The
             // outer parentheses keep the macro from splitting the list at its comma.
             EXPECT_EQ(bodyOf(call("GET", "/api/v1/vector/sources/default/ns1")),
                       (json{"notes.txt", "paper.pdf"}));
             // Comes last in the row because it removes the data that the requests above read.
             const HttpResponse deleted = call("DELETE", "/api/v1/vector/namespaces/default/ns1");
             EXPECT_EQ(deleted.status, 200) << deleted.body;
             EXPECT_FALSE(fs::exists(vectors_ / "default_ns1.db"));
         }},

        {"records stored under ids of 201 to 255 bytes are read, written and deleted",
         [&](json&) {
             // As the earlier build laid them out: a folder per agent, workspace, task output
             // and swarm, one "<id>.json" per skill and automation.
             const fs::path tenant = storage_ / "tenants" / "default";
             const auto lay = [](const fs::path& file, const std::string& text) {
                 fs::create_directories(file.parent_path());
                 std::ofstream(file) << text;
             };
             // 230 bytes leave room for the ".json" of skills and automations, so one id serves
             // every kind of record.
             const std::string id = longId('L', 230);
             lay(tenant / "agents" / id / "agent.json", json{{"id", id}, {"name", "old"}}.dump());
             // A single file name is commonly limited to 255 bytes. An agent's id is a folder name
             // and can use them all; a skill's file also needs the five of ".json", so the longest
             // skill id laid here has 250.
             lay(tenant / "agents" / longId('A', 255) / "agent.json",
                 json{{"id", longId('A', 255)}}.dump());
             lay(tenant / "skills" / (id + ".json"), json{{"id", id}}.dump());
             lay(tenant / "skills" / (longId('S', 250) + ".json"),
                 json{{"id", longId('S', 250)}}.dump());
             lay(tenant / "automations" / (id + ".json"), json{{"id", id}}.dump());
             lay(tenant / "outputs" / id / "output.json", R"({"done":true})");
             lay(tenant / "workspaces" / id / ".workspace.json",
                 json{{"id", id}, {"name", id}, {"tenant_id", "default"}}.dump());
             lay(tenant / "swarms" / id / "result.json", R"({"answer":1})");
         },
         [&] {
             const std::string id = longId('L', 230);
             struct Step {
                 const char* method;
                 std::string path;
                 std::string body;
                 int status;
             };
             // The order counts: state and notes.txt are written before they are read, and the
             // deletes come after every other use of their records. Replacing an output or a swarm
             // result is expected to answer 201, replacing an agent or a skill 200.
             const std::vector<Step> steps = {
                 {"GET", "/api/v1/agents/" + id, "", 200},
                 {"PUT", "/api/v1/agents/" + id, R"({"name":"new"})", 200},
                 {"PUT", "/api/v1/agents/" + id + "/state", R"({"step":2})", 200},
                 {"GET", "/api/v1/agents/" + id + "/state", "", 200},
                 {"PUT", "/api/v1/agents/" + longId('A', 255), "{}", 200},
                 {"GET", "/api/v1/skills/" + id, "", 200},
                 {"PUT", "/api/v1/skills/" + id, R"({"name":"new"})", 200},
                 {"PUT", "/api/v1/skills/" + longId('S', 250), R"({"name":"new"})", 200},
                 {"POST", "/api/v1/automations/" + id + "/enable", "", 200},
                 {"GET", "/api/v1/outputs/" + id, "", 200},
                 {"PUT", "/api/v1/outputs/" + id, R"({"done":false})", 201},
                 {"PUT", "/api/v1/workspaces/" + id + "/files/notes.txt", "text", 200},
                 {"GET", "/api/v1/workspaces/" + id + "/files/notes.txt", "", 200},
                 {"PUT", "/api/v1/swarms/default/" + id + "/result", R"({"answer":2})", 201},
                 {"GET", "/api/v1/swarms/default/" + id + "/result", "", 200},
                 {"DELETE", "/api/v1/agents/" + id, "", 200},
                 {"DELETE", "/api/v1/agents/" + longId('A', 255), "", 200},
                 {"DELETE", "/api/v1/skills/" + id, "", 200},
                 {"DELETE", "/api/v1/skills/" + longId('S', 250), "", 200},
                 {"DELETE", "/api/v1/automations/" + id, "", 200},
                 {"DELETE", "/api/v1/outputs/" + id, "", 200},
                 {"DELETE", "/api/v1/workspaces/" + id, "", 200},
                 {"DELETE", "/api/v1/swarms/default/" + id, "", 200},
             };
             for (const Step& step : steps) {
                 // The cut keeps the trace short: of an agent's path, the 15 bytes of
                 // "/api/v1/agents/" and 25 letters of the id remain.
                 SCOPED_TRACE(std::string(step.method) + " " + step.path.substr(0, 40));
                 const HttpResponse reply = call(step.method, step.path, step.body);
                 EXPECT_EQ(reply.status, step.status) << reply.body;
             }
             // Confirms that the delete answered with 200 above really removed the record.
             EXPECT_EQ(call("GET", "/api/v1/skills/" + longId('S', 250)).status, 404);
         }},

        {"a controller URL without a scheme means http",
         [&](json& config) {
             // The port is read while laying, so the stub must already have one before the daemon
             // starts.
             config["controller_url"] = "127.0.0.1:" + std::to_string(stub_.port());
         },
         [&] {
             // Both ends are checked: the stub received a registration, and the daemon reported
             // that it succeeded.
             EXPECT_EQ(stub_.waitForRequests(kRegisterPath, 1).size(), 1u) << daemon_->output();
             EXPECT_TRUE(daemon_->waitForOutput("[ZaveVozava] Registered with controller"));
         }},
    };

    json config{{"storage_enabled", true}, {"storage_path", storage_.string()}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.lay(config);
    }
    // A failed ASSERT inside a row's lay leaves only that lambda, so the loop goes on; this stops
    // the test before a daemon is started on half-laid data.
    ASSERT_FALSE(HasFatalFailure());
    startDaemonWithConfig(config);
    // The same holds for a fatal failure while starting: the checks use daemon_ and need it
    // running.
    ASSERT_FALSE(HasFatalFailure());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fatal failure here ends only this row's check, so the remaining rows are still tried
        // against the same daemon.
        row.check();
    }
}

}  // namespace
