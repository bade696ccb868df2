// End-to-end tests of the data-agents catalogue (/api/v1/data/agents) against the built daemon:
// the SQLite agent store in the data directory (or under HOME), seeding, listing, incremental
// sync, create, update and delete.

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/stub_controller.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The text is built by the JSON library so that quotes in a message are escaped as in the reply
// and bodies can be compared as whole strings.
std::string errorBody(const std::string& message) {
    return json{{"error", message}}.dump();
}

class DataAgentsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon_ = std::make_unique<kq_test::DaemonProcess>();
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }

    kq_test::HttpResponse call(const std::string& method, const std::string& path,
                               const std::string& body = "") {
        return kq_test::httpRequest(daemon_->port(), method, path, body);
    }
    // Status and content type are checked without stopping the test, but a body that is not JSON
    // makes the parse throw and ends it.
    json callJson(const std::string& method, const std::string& path, const std::string& body,
                  int status) {
        const auto reply = call(method, path, body);
        EXPECT_EQ(reply.status, status) << method << " " << path << ": " << reply.body;
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        return json::parse(reply.body);
    }
    // Every use also checks that "count" matches the length of the list. The reply must hold both
    // keys, since operator[] on a const json does not create missing ones.
    std::vector<std::string> ids(const json& reply) {
        std::vector<std::string> out;
        for (const json& agent : reply["agents"]) {
            out.push_back(agent["id"]);
        }
        EXPECT_EQ(reply["count"], out.size());
        return out;
    }
    // Runs `sql` on the store's file beside the daemon, as another program would.
    void runSql(const std::string& sql) {
        // A second connection to the same file lets a test set values that the routes would refuse
        // or stamp themselves, while the daemon keeps running.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((daemon_->dataDir() + "/agent_store.db").c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        // SQLite leaves the message null on success, hence the fallback to empty text.
        EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    std::unique_ptr<kq_test::DaemonProcess> daemon_;
};

TEST_F(DataAgentsTest, SeedCountsStoredElementsAndFillsTheSeedDefaults) {
    // The element without an id is left out of both numbers: "skipped" counts agents that may not
    // be replaced, not malformed elements.
    EXPECT_EQ(call("POST", "/api/v1/data/agents/seed",
                   R"([{"id":"a","name":"A"},{"name":"no id"},{"id":"b"}])")
                  .body,
              R"({"seeded":2,"skipped":0})");
    EXPECT_TRUE(fs::exists(daemon_->dataDir() + "/agent_store.db"));
    const json b = callJson("GET", "/api/v1/data/agents/b", "", 200);
    // Without a name the id takes its place, as in the parameter defaults.
    EXPECT_EQ(b["name"], "b");
    EXPECT_EQ(b["role"], "core");
    EXPECT_EQ(b["scope"], "builtin");
    EXPECT_EQ(b["created_by"], "system");
    EXPECT_EQ(b["version"], "1.0.0");
    EXPECT_EQ(b["allowed_tools"], json::array());
    EXPECT_EQ(b["tags"], json::array());
    EXPECT_EQ(b["temperature"], -1.0);
    // The 16 members are the 14 that a definition supplies plus created_at and updated_at, which
    // the database fills in.
    EXPECT_EQ(b.size(), 16u);

    const json list = callJson("GET", "/api/v1/data/agents", "", 200);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "b"}));  // by role, then name
}

TEST_F(DataAgentsTest, SeedRefusesBodiesThatAreNoArrayOfObjects) {
    // Valid JSON that is not an array gets the route's own message; the bodies below fail inside
    // the JSON library and carry its exception text.
    EXPECT_EQ(call("POST", "/api/v1/data/agents/seed", R"({"id":"a"})").body,
              errorBody("Expected JSON array of agents"));
    // In the last body the first element is valid and the second is not, so the failure comes
    // after something has already been stored.
    for (const char* body : {"not json", R"(["a"])", R"([{"id":"ok"},{"id":"bad","name":1}])"}) {
        SCOPED_TRACE(body);
        const json reply = callJson("POST", "/api/v1/data/agents/seed", body, 400);
        EXPECT_NE(reply["error"].get<std::string>().find("json.exception"), std::string::npos);
    }
    // The element stored before the failing one stays.
    EXPECT_EQ(call("GET", "/api/v1/data/agents/ok").status, 200);
}

TEST_F(DataAgentsTest, SeedingAnotherIdWithTheSameNameAndVersionReplacesABuiltinRow) {
    // Both seeds leave the version at its default, 1.0.0, so the second agent has a new id but the
    // same pair of name and version as the first.
    call("POST", "/api/v1/data/agents/seed", R"([{"id":"old","name":"N"}])");
    EXPECT_EQ(call("POST", "/api/v1/data/agents/seed", R"([{"id":"new","name":"N"}])").body,
              R"({"seeded":1,"skipped":0})");
    // The pair is unique in the table, so the old row had to make way; being builtin, it could be
    // replaced, and the new one counts as seeded.
    EXPECT_EQ(ids(callJson("GET", "/api/v1/data/agents", "", 200)),
              std::vector<std::string>{"new"});
}

TEST_F(DataAgentsTest, SeedingNeverReplacesOrRemovesAUserAgent) {
    // Without a "scope" the create route stores "user", and that scope is what the seed must
    // respect.
    ASSERT_EQ(call("POST", "/api/v1/data/agents",
                   R"({"id":"mine","name":"Mine","system_prompt":"my prompt"})")
                  .status,
              201);
    // The same id, then another id with the same name and version, then one that is new.
    EXPECT_EQ(call("POST", "/api/v1/data/agents/seed",
                   R"([{"id":"mine","system_prompt":"seeded"},{"id":"other","name":"Mine"},
                       {"id":"fresh"}])")
                  .body,
              R"({"seeded":1,"skipped":2})");
    const json mine = callJson("GET", "/api/v1/data/agents/mine", "", 200);
    // All three values tell the two agents apart: a seed that had gone through would have left
    // scope "builtin", the prompt "seeded" and the name "mine" taken from the id.
    EXPECT_EQ(mine["scope"], "user");
    EXPECT_EQ(mine["system_prompt"], "my prompt");
    EXPECT_EQ(mine["name"], "Mine");
    // The list is sorted by role first: "fresh" has the seed default "core", which comes before
    // "custom", the default of created agents.
    EXPECT_EQ(ids(callJson("GET", "/api/v1/data/agents", "", 200)),
              (std::vector<std::string>{"fresh", "mine"}));
    // The delete works because the agent did not become builtin.
    EXPECT_EQ(call("DELETE", "/api/v1/data/agents/mine").status, 200);
}

TEST_F(DataAgentsTest, SyncReturnsRowsUpdatedSinceTheGivenTimeInEitherForm) {
    call("POST", "/api/v1/data/agents/seed", R"([{"id":"a"},{"id":"b"},{"id":"c"}])");
    // The update times are set by hand because the daemon would stamp all three rows with nearly
    // the same moment. In time order they are a, c, b, so the expected lists also show that the
    // sort is by time and not by id.
    runSql(
        "UPDATE agents SET updated_at = '2026-01-02 09:00:00' WHERE id = 'a';"
        "UPDATE agents SET updated_at = '2026-01-03 00:00:00' WHERE id = 'b';"
        "UPDATE agents SET updated_at = '2026-01-02 11:00:00' WHERE id = 'c';");
    struct Case {
        std::string body;
        std::vector<std::string> expected;
    };
    // A body that is missing, unreadable or has no text in "since" lists everything. 12:00 at
    // +02:00 is 10:00 UTC, which leaves out a (09:00) and keeps c (11:00). The fraction in
    // 11:00:00.500Z does not push out the row stored at 11:00:00. A bare date is compared as text
    // and, being a prefix of the stored times, sorts before them.
    const std::vector<Case> cases = {
        {"", {"a", "c", "b"}},
        {"not json", {"a", "c", "b"}},
        {R"({"since":5})", {"a", "c", "b"}},
        {R"({"since":"2026-01-02 10:00:00"})", {"c", "b"}},
        {R"({"since":"2026-01-02T10:00:00Z"})", {"c", "b"}},
        {R"({"since":"2026-01-02T10:00:00"})", {"c", "b"}},
        {R"({"since":"2026-01-02T12:00:00+02:00"})", {"c", "b"}},
        {R"({"since":"2026-01-02T11:00:00.500Z"})", {"c", "b"}},
        {R"({"since":"2026-01-02"})", {"a", "c", "b"}},
        {R"({"since":"2027-01-01 00:00:00"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(ids(callJson("GET", "/api/v1/data/agents/sync", c.body, 200)), c.expected);
    }
    // A "since" far longer than any time is compared as text, and the daemon lives on.
    const std::string long_since = "2024-01-01T00:00:00." + std::string(30000, '7');
    EXPECT_EQ(
        ids(callJson("GET", "/api/v1/data/agents/sync", json{{"since", long_since}}.dump(), 200)),
        (std::vector<std::string>{"a", "c", "b"}));
    // A separate request shows that the daemon outlived the long value and did not just answer it.
    EXPECT_EQ(call("GET", "/health").status, 200);
    // A query string makes the rest of the path an agent id.
    EXPECT_EQ(call("GET", "/api/v1/data/agents/sync?since=x").body, errorBody("Agent not found"));
}

TEST_F(DataAgentsTest, CreatedDefinitionsComeBackWithTheCreateDefaults) {
    EXPECT_EQ(call("POST", "/api/v1/data/agents",
                   R"({"id":"x","allowed_tools":["read","write"],"temperature":0.7})")
                  .body,
              R"({"created":true,"id":"x"})");
    const auto reply = call("GET", "/api/v1/data/agents/x");
    ASSERT_EQ(reply.status, 200);
    const json x = json::parse(reply.body);
    EXPECT_EQ(x["allowed_tools"], json::parse(R"(["read","write"])"));
    EXPECT_EQ(x["tags"], json::array());
    // The raw body is searched because parsing would hide how the number was printed. The comma
    // belongs to the match: it rules out a longer number that merely starts with 0.7.
    EXPECT_NE(reply.body.find(R"("temperature":0.7,)"), std::string::npos) << reply.body;
    EXPECT_EQ(x["role"], "custom");
    EXPECT_EQ(x["scope"], "user");
    EXPECT_EQ(x["created_by"], "user");
    EXPECT_EQ(x["name"], "x");

    const auto again = call("POST", "/api/v1/data/agents", R"({"id":"x"})");
    EXPECT_EQ(again.status, 409);
    // rfind with position 0 tests for a prefix, so the whole status line is checked, reason phrase
    // included.
    EXPECT_EQ(again.raw.rfind("HTTP/1.1 409 Conflict\r\n", 0), 0u);
    EXPECT_EQ(again.body, errorBody("Agent already exists or insert failed"));
    // The id is new, but agent "x" took its id as name and both have the default version, so the
    // pair of name and version is already in use.
    EXPECT_EQ(call("POST", "/api/v1/data/agents", R"({"id":"y","name":"x"})").status, 409);
    EXPECT_EQ(call("POST", "/api/v1/data/agents", R"({"name":"n"})").body,
              errorBody("Agent 'id' is required"));
    // SQLite would keep the text only up to the NUL: refused instead of stored cut.
    EXPECT_EQ(call("POST", "/api/v1/data/agents", R"({"id":"nul\u0000cut"})").body,
              errorBody("Agent fields must not hold a NUL byte"));
    // An agent stored under the cut id would be found here.
    EXPECT_EQ(call("GET", "/api/v1/data/agents/nul").status, 404);
    // These are an empty body, broken JSON, two members of the wrong type and an array. They are
    // errors of the request and give 400, unlike the 409 for a conflict in the table.
    for (const char* body : {"", "{", R"({"id":"z","name":null})", R"({"id":3})", "[]"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call("POST", "/api/v1/data/agents", body).status, 400);
    }
    const std::string hostile = "q'); DROP TABLE agents; --";
    EXPECT_EQ(call("POST", "/api/v1/data/agents", json{{"id", hostile}}.dump()).status, 201);
    // The agents are "x" and the one with the odd id, so the table is still there and the refused
    // bodies left no rows.
    EXPECT_EQ(ids(callJson("GET", "/api/v1/data/agents", "", 200)).size(), 2u);
}

TEST_F(DataAgentsTest, UpdateChangesOnlyTheMembersTheBodyNamesAndKeepsTheScope) {
    // Every member set here differs from its default, so an update that filled in defaults for
    // absent keys would be noticed below.
    call("POST", "/api/v1/data/agents",
         R"({"id":"x","name":"Named","role":"r","scope":"s","tags":["t"],"created_by":"me",
             "system_prompt":"p","temperature":0.5})");
    // A body that names nothing is still a successful update, provided the agent exists.
    EXPECT_EQ(call("PUT", "/api/v1/data/agents/x", "{}").body, R"({"id":"x","updated":true})");
    // The scope in the body is ignored and not refused: the reply is a plain success, and the
    // agent read back below still has scope "s".
    EXPECT_EQ(
        call("PUT", "/api/v1/data/agents/x", R"({"role":"q","tags":[],"scope":"builtin"})").body,
        R"({"id":"x","updated":true})");
    const json x = callJson("GET", "/api/v1/data/agents/x", "", 200);
    EXPECT_EQ(x["name"], "Named");
    EXPECT_EQ(x["role"], "q");
    EXPECT_EQ(x["scope"], "s");
    EXPECT_EQ(x["tags"], json::array());
    EXPECT_EQ(x["system_prompt"], "p");
    EXPECT_EQ(x["temperature"], 0.5);
    EXPECT_EQ(x["created_by"], "me");

    // A builtin agent stays builtin, with its prompt, and stays undeletable.
    call("POST", "/api/v1/data/agents/seed", R"([{"id":"core","system_prompt":"built in"}])");
    EXPECT_EQ(call("PUT", "/api/v1/data/agents/core", R"({"name":"x2"})").status, 200);
    const json core = callJson("GET", "/api/v1/data/agents/core", "", 200);
    EXPECT_EQ(core["name"], "x2");
    EXPECT_EQ(core["scope"], "builtin");
    EXPECT_EQ(core["system_prompt"], "built in");
    // The refusal shows that the stored scope survived the rename, since the delete decides by
    // that value.
    EXPECT_EQ(call("DELETE", "/api/v1/data/agents/core").status, 403);

    // Both agents have the default version, so giving "x" the name "taken" would break the unique
    // pair of name and version.
    call("POST", "/api/v1/data/agents", R"({"id":"other","name":"taken"})");
    EXPECT_EQ(call("PUT", "/api/v1/data/agents/x", R"({"name":"taken"})").body,
              errorBody("Update failed"));
    // An update does not create an agent that is missing; the read after it confirms this.
    EXPECT_EQ(call("PUT", "/api/v1/data/agents/missing", "{}").body, errorBody("Agent not found"));
    EXPECT_EQ(call("GET", "/api/v1/data/agents/missing").status, 404);
    // {"scope":1} is refused although a text there would be ignored: types are checked before it
    // is decided what to change.
    for (const char* body : {"", "[1]", "null", R"({"temperature":"x"})", R"({"scope":1})",
                             R"({"name":"a\u0000b"})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call("PUT", "/api/v1/data/agents/x", body).status, 400);
    }
}

TEST_F(DataAgentsTest, BuiltinDefinitionsCannotBeDeleted) {
    call("POST", "/api/v1/data/agents/seed", R"([{"id":"core"}])");
    call("POST", "/api/v1/data/agents", R"({"id":"x"})");
    const auto refused = call("DELETE", "/api/v1/data/agents/core");
    // The raw reply is compared from its start so that the reason phrase is covered as well as the
    // code.
    EXPECT_EQ(refused.raw.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    EXPECT_EQ(refused.body, errorBody("Cannot delete builtin agents"));
    EXPECT_EQ(call("DELETE", "/api/v1/data/agents/x").body, R"({"deleted":true,"id":"x"})");
    // A repeated delete reports a missing agent, so a client can tell it from the first one.
    EXPECT_EQ(call("DELETE", "/api/v1/data/agents/x").body, errorBody("Agent not found"));
    EXPECT_EQ(call("GET", "/api/v1/data/agents/core").status, 200);
}

TEST_F(DataAgentsTest, OnlyTheSeedMakesBuiltinAgents) {
    // Create refuses this scope openly, where an update just ignores it. Otherwise a client could
    // make agents that the delete route would then not remove.
    const auto refused = call("POST", "/api/v1/data/agents", R"({"id":"fake","scope":"builtin"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body,
              errorBody("Only the seed route makes built-in agents: \"scope\" must not be "
                        "\"builtin\""));
    EXPECT_EQ(call("GET", "/api/v1/data/agents/fake").status, 404);
    // Other scopes are the creator's to name, and such agents can be deleted.
    ASSERT_EQ(call("POST", "/api/v1/data/agents", R"({"id":"team","scope":"team"})").status, 201);
    EXPECT_EQ(call("DELETE", "/api/v1/data/agents/team").status, 200);
    // The seed still makes them.
    EXPECT_EQ(call("POST", "/api/v1/data/agents/seed", R"([{"id":"core","scope":"builtin"}])").body,
              R"({"seeded":1,"skipped":0})");
}

TEST_F(DataAgentsTest, PathsAndMethodsOutsideTheRoutes) {
    struct Case {
        const char* method;
        const char* path;
        int status;
        std::string body;
    };
    // Anything after "agents/" that is not a route for the given method is taken as an agent id.
    // So POST on "sync" is an unsupported method on an id, and GET on "seed" looks for an agent of
    // that name. The query string is not split off, so "agents?x=1" does not match the catalogue
    // at all and gets the daemon's general answer.
    const Case cases[] = {
        {"PATCH", "/api/v1/data/agents/x", 405, errorBody("Method not allowed")},
        {"POST", "/api/v1/data/agents/sync", 405, errorBody("Method not allowed")},
        {"GET", "/api/v1/data/agents/seed", 404, errorBody("Agent not found")},
        {"PUT", "/api/v1/data/agents", 404, errorBody("Data agents endpoint not found")},
        {"GET", "/api/v1/data/agents?x=1", 404, errorBody("Not found")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto reply = call(c.method, c.path, "{}");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(DataAgentsTest, ListsTextThatIsNoJsonAsAPlainString) {
    call("POST", "/api/v1/data/agents", R"({"id":"x"})");
    // The PUT and POST routes refuse a temperature that is text, so it is written directly. The
    // REAL column keeps "warm" as text because it cannot be converted to a number.
    runSql("UPDATE agents SET allowed_tools = 'read, write', temperature = 'warm' WHERE id = 'x'");
    const json x = callJson("GET", "/api/v1/data/agents", "", 200)["agents"][0];
    // The listing stays usable with such a row: the list column comes back as its raw text and the
    // temperature as -1.0.
    EXPECT_EQ(x["allowed_tools"], "read, write");
    EXPECT_EQ(x["temperature"], -1.0);
}

// ---- Where the store lies ---------------------------------------------------------------------

// A --data-dir shared with a service group (0775) or given as a link the operator made serves the
// agent catalogue; a folder every user may write to is refused with the reason in the log.
TEST(DataAgentsStoreLocation, OperatorFoldersServeTheCatalogue) {
    const std::string root = kq_test::makeTempDir("kq-agents-dirs-");
    const std::string shared = root + "/shared";
    fs::create_directory(shared);
    // The modes are set explicitly because the umask would take away the group and other write
    // bits that these cases depend on.
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all | fs::perms::set_gid |
                                fs::perms::others_read | fs::perms::others_exec);
    const std::string linked = root + "/current";
    fs::create_directory_symlink(shared, linked);
    const std::string open_to_all = root + "/open";
    fs::create_directory(open_to_all);
    fs::permissions(open_to_all, fs::perms::all);
    struct Case {
        std::string data_dir;
        int status;
    };
    // The link leads to the folder of the first case, so both daemons serve the same database
    // file, one after the other.
    for (const Case& c : {Case{shared, 200}, Case{linked, 200}, Case{open_to_all, 500}}) {
        SCOPED_TRACE(c.data_dir);
        kq_test::DaemonProcess daemon;
        daemon.setExactArgs({"--bind", "127.0.0.1", "--port", std::to_string(daemon.port()),
                             "--storage-path", daemon.storageDir(), "--data-dir", c.data_dir});
        // The daemon starts even with the refused folder; the trouble shows only in the answers of
        // the agent routes and in the log.
        ASSERT_TRUE(daemon.start()) << daemon.output();
        const auto reply = kq_test::httpGet(daemon.port(), "/api/v1/data/agents");
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 500) {
            // The client gets a bare 500, and the reason is given only on the daemon's error
            // output.
            EXPECT_NE(daemon.err().find(open_to_all + "/agent_store.db: folder is writable by "
                                                      "every user"),
                      std::string::npos)
                << daemon.output();
        }
    }
    EXPECT_TRUE(fs::exists(shared + "/agent_store.db"));
    // The link was resolved when the path was read and was not replaced by a folder or file.
    EXPECT_TRUE(fs::is_symlink(linked));
}

TEST(DataAgentsStoreLocation, UnderHomeWithoutDataDirAndOnlyOnceTheDirectoryExists) {
    kq_test::DaemonProcess daemon;
    const std::string home = kq_test::makeTempDir("kq-agents-home-");
    // A temporary HOME keeps the real configuration folder of the user running the tests out of
    // play.
    daemon.setEnv("HOME", home);
    // There is no --data-dir among the arguments, which is what makes the daemon fall back to
    // HOME.
    daemon.setExactArgs({"--bind", "127.0.0.1", "--port", std::to_string(daemon.port()),
                         "--storage-path", daemon.storageDir()});
    ASSERT_TRUE(daemon.start()) << daemon.output();
    // The last path matches no route, yet it gets the same 500: the store is opened before the
    // path is looked at any further.
    for (const char* path : {"/api/v1/data/agents", "/api/v1/data/agents/sync",
                             "/api/v1/data/agents/x", "/api/v1/data/agents/nothing/else"}) {
        SCOPED_TRACE(path);
        const auto reply = kq_test::httpGet(daemon.port(), path);
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, errorBody("Agent storage not available"));
    }
    EXPECT_NE(daemon.err().find("[ZaveVozava] Failed to open agent storage: " + home +
                                "/.config/korvax/agent_store.db"),
              std::string::npos)
        << daemon.output();

    // The folder appears while the daemon is running. The next request tries the open again and
    // succeeds, so no restart is needed.
    fs::create_directories(home + "/.config/korvax");
    fs::permissions(home + "/.config/korvax", fs::perms::owner_all);
    EXPECT_EQ(kq_test::httpGet(daemon.port(), "/api/v1/data/agents").body,
              R"({"agents":[],"count":0})");
    EXPECT_TRUE(fs::exists(home + "/.config/korvax/agent_store.db"));
    // The daemon is stopped first so that it no longer uses the database when its folder is
    // removed.
    daemon.stop();
    fs::remove_all(home);
}

TEST(DataAgentsStoreLocation, RegistrationOpensTheStoreWhenAgentStorageIsOn) {
    kq_test::StubController controller;
    ASSERT_TRUE(controller.start()) << controller.error();
    kq_test::DaemonProcess daemon({"--controller", controller.url(), "--agent-storage"});
    // No agent route is called here, so the log line can only come from the daemon's own start and
    // registration with the controller.
    ASSERT_TRUE(daemon.startAndWaitForOutput(
        "[ZaveVozava] Agent storage initialized: " + daemon.dataDir() + "/agent_store.db"))
        << daemon.output();
    const auto registrations = controller.waitForRequests("/api/v1/data-workers/register", 1);
    ASSERT_EQ(registrations.size(), 1u);
    // The capability tells the controller that this daemon offers agent storage; the other entries
    // of the list are left open.
    const json capabilities = json::parse(registrations[0].body)["capabilities"];
    EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), "agent-storage"),
              capabilities.end())
        << capabilities;
}

}  // namespace
