// End-to-end tests of the tenant document routes (workspaces, task outputs, agents, skills,
// automations) against the built daemon on a free loopback port with filesystem storage in a
// temporary folder; the tenant of a request comes from X-Tenant-Id.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Compared as part of an exact reply body, so it has to match the daemon's wording letter for
// letter.
const std::string kNoStorage = "Storage service not available";
// U+FFFD in UTF-8, three bytes that stand in a listing for a byte that is not valid UTF-8.
const std::string kReplacementCharacter = "\xEF\xBF\xBD";

// One request of a table: what is sent and what must come back.
struct Exchange {
    std::string method;
    std::string path;
    // Empty for a request that sends no body.
    std::string body;
    int status;
    std::string reply;  // the whole body, compared exactly
};

// Gives each test its own daemon and the helpers to talk to it. Google Test builds a new fixture
// object per test, so no test sees documents left by another, and checks such as "the list is
// empty before the first create" depend on that. Requests go over HTTP, while tenantDir() lets a
// test look at or plant files behind the daemon's back.
class DocumentRoutesTest : public ::testing::Test {
  protected:
    // Starts the daemon with no extra arguments. A test that needs others calls start() again and
    // gets a new daemon in place of this one.
    void SetUp() override { start({}); }

    // A failed ASSERT leaves this function but not its caller. Called from SetUp(), it makes
    // Google Test skip the test body; called from a test body, the test carries on with its next
    // line.
    void start(std::vector<std::string> args) {
        // The new process object is constructed before the assignment destroys the old one, so for
        // a moment both exist. The start() below runs once the old one is gone.
        daemon_ = std::make_unique<kq_test::DaemonProcess>(std::move(args));
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }

    // Sends one request and returns the reply unchecked. It is also called from many threads at
    // once in the concurrency tests, so it must not change the fixture: it works on local headers
    // and reads daemon_.
    kq_test::HttpResponse call(const std::string& method, const std::string& path,
                               const std::string& body = "", const std::string& tenant = "") {
        kq_test::HeaderList headers;
        // An empty tenant means no header at all, not an empty one. The tests then expect the
        // request to land in the tenant "default".
        if (!tenant.empty()) {
            headers.emplace_back("X-Tenant-Id", tenant);
        }
        return kq_test::httpRequest(daemon_->port(), method, path, body, headers);
    }
    // The reply's body as JSON after checking its status.
    json callJson(const std::string& method, const std::string& path, const std::string& body,
                  int status, const std::string& tenant = "") {
        const auto reply = call(method, path, body, tenant);
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a wrong
        // status the parse below still runs, and it throws if the body is not JSON.
        EXPECT_EQ(reply.status, status) << method << " " << path << ": " << reply.body;
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        return json::parse(reply.body);
    }
    // Sends the rows in the order given, each against the state the earlier ones left, so a row
    // that deletes something can be followed by one that expects 404. A mismatch is recorded and
    // the remaining rows still run. Reordering rows can change what they should answer.
    void expectExchanges(const std::vector<Exchange>& exchanges, const std::string& tenant = "") {
        for (const Exchange& e : exchanges) {
            // Names the failing row in the output, since the line number is the same for each of
            // them.
            SCOPED_TRACE(e.method + " " + e.path + " " + e.body);
            const auto reply = call(e.method, e.path, e.body, tenant);
            EXPECT_EQ(reply.status, e.status);
            EXPECT_EQ(reply.body, e.reply);
        }
    }
    // Needed before a test uses a tenant other than "default": the storage answers an unknown
    // tenant with an error, as the "ghost" test shows.
    void createTenant(const std::string& id) {
        ASSERT_EQ(call("POST", "/api/v1/tenants", json{{"id", id}}.dump()).status, 201);
    }
    // Folder where the filesystem storage keeps one tenant's collections, for example
    // tenants/acme/workspaces/alpha. It means something only while the daemon runs with filesystem
    // storage.
    fs::path tenantDir(const std::string& tenant = "default") const {
        return fs::path(daemon_->storageDir()) / "tenants" / tenant;
    }

    // Owned by the fixture; start() replaces it, so a reference to the old process must not be
    // kept across that call.
    std::unique_ptr<kq_test::DaemonProcess> daemon_;
};

// A raw "." or ".." path segment, refused before any handler.
constexpr const char* kDotSegment = "Path segment may not be \".\" or \"..\"";

// dump() without arguments writes no spaces, so errorBody("Not found") is {"error":"Not found"},
// the exact bytes the replies are compared with.
std::string errorBody(const std::string& message) {
    return json{{"error", message}}.dump();
}

// ---- Workspaces ---------------------------------------------------------------------------------

TEST_F(DocumentRoutesTest, WorkspaceCreatedWithoutIdGetsAGeneratedIdAndADocument) {
    const json created = callJson("POST", "/api/v1/workspaces", "{}", 201);
    const std::string id = created["id"];
    // regex_match has to match the whole string: the prefix followed by exactly 12 lower-case hex
    // digits, with nothing after them.
    EXPECT_TRUE(std::regex_match(id, std::regex("ws-data-[0-9a-f]{12}"))) << id;
    // Comparing the whole object also fails on an extra key. With no name in the request, the id
    // serves as the name.
    EXPECT_EQ(created, (json{{"id", id}, {"name", id}, {"path", "workspaces/" + id}}));

    const auto read = call("GET", "/api/v1/workspaces/" + id);
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(read.header("Content-Type"), "application/json");
    const json document = json::parse(read.body);
    EXPECT_EQ(document["id"], id);
    EXPECT_EQ(document["name"], id);
    EXPECT_EQ(document["tenant_id"], "default");
    // A present-day count of nanoseconds since 1970 has 19 digits, about 1.7e18. A count in
    // milliseconds has 13, which is what the workspace list gives under the same key.
    EXPECT_EQ(std::to_string(document["created_at"].get<int64_t>()).size(), 19u);
    // nlohmann's default object type keeps its keys sorted, so parsing and dumping gives back the
    // same bytes only if the stored text was compact and already in key order.
    EXPECT_EQ(read.body, document.dump());  // stored compact, keys in order
}

TEST_F(DocumentRoutesTest, SecondCreateReplacesTheDocumentAndKeepsTheFiles) {
    EXPECT_EQ(callJson("POST", "/api/v1/workspaces", R"({"id":"alpha","name":"First"})", 201),
              (json{{"id", "alpha"}, {"name", "First"}, {"path", "workspaces/alpha"}}));
    const json first = callJson("GET", "/api/v1/workspaces/alpha", "", 200);
    // This file lives beside the workspace document, so it shows whether the second create clears
    // the folder.
    ASSERT_EQ(call("PUT", "/api/v1/workspaces/alpha/files/keep.txt", "kept").status, 200);

    // Leaves the name out on purpose. A merge would keep "First"; a replacement falls back to the
    // id, "alpha".
    callJson("POST", "/api/v1/workspaces", R"({"id":"alpha"})", 201);
    const json second = callJson("GET", "/api/v1/workspaces/alpha", "", 200);
    EXPECT_EQ(second["name"], "alpha");
    // Strictly greater works because the stored time is in nanoseconds; two creates within one
    // millisecond would tie on a coarser clock.
    EXPECT_GT(second["created_at"].get<int64_t>(), first["created_at"].get<int64_t>());
    EXPECT_EQ(call("GET", "/api/v1/workspaces/alpha/files/keep.txt").body, "kept");
}

TEST_F(DocumentRoutesTest, WorkspaceCreateWorksInTheTenantItsBodyNames) {
    createTenant("acme");
    // No tenant header is sent, so the tenant can come from the body alone. The read without a
    // header then finds nothing, and the read with "acme" finds the document.
    callJson("POST", "/api/v1/workspaces", R"({"id":"alpha","tenant_id":"acme"})", 201);
    EXPECT_EQ(call("GET", "/api/v1/workspaces/alpha").body, errorBody("Workspace not found"));
    const json document = callJson("GET", "/api/v1/workspaces/alpha", "", 200, "acme");
    EXPECT_EQ(document["tenant_id"], "acme");
    // The document is a hidden file inside the workspace's own folder, which is why it also turns
    // up when the workspace's files are listed.
    EXPECT_TRUE(fs::exists(tenantDir("acme") / "workspaces" / "alpha" / ".workspace.json"));
}

TEST_F(DocumentRoutesTest, BadWorkspaceCreateBodiesAre400AndStoreNothing) {
    // Text that does not parse, an empty body, JSON that is not an object, and then a wrong type
    // for each of id, name and tenant_id. The null shows that a key that is present with null is
    // not treated as absent.
    for (const std::string body :
         {"not json", "", "[1,2]", R"({"id":5})", R"({"name":true})", R"({"tenant_id":null})"}) {
        SCOPED_TRACE(body);
        const json reply = callJson("POST", "/api/v1/workspaces", body, 400);
        EXPECT_FALSE(reply["error"].get<std::string>().empty());
    }
    // Not even the collection folder exists, so the body is checked before anything is written.
    EXPECT_FALSE(fs::exists(tenantDir() / "workspaces"));
}

TEST_F(DocumentRoutesTest, WorkspaceListIsEmptyBeforeTheFirstAndThenListsEachWorkspace) {
    EXPECT_EQ(call("GET", "/api/v1/workspaces").body, R"({"workspaces":[]})");
    callJson("POST", "/api/v1/workspaces", R"({"id":"alpha"})", 201);
    const json list = callJson("GET", "/api/v1/workspaces", "", 200)["workspaces"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "alpha");
    EXPECT_EQ(list[0]["path"], "workspaces/alpha");
    // The size given for the workspace is 0 although its document already takes up bytes in the
    // folder.
    EXPECT_EQ(list[0]["size"], 0);
    // The list gives milliseconds while the document itself holds nanoseconds, so the two
    // created_at values cannot be compared directly.
    EXPECT_EQ(std::to_string(list[0]["created_at"].get<int64_t>()).size(), 13u);  // milliseconds
}

TEST_F(DocumentRoutesTest, WorkspaceFilesAreWrittenReadListedAndDeleted) {
    callJson("POST", "/api/v1/workspaces", R"({"id":"alpha"})", 201);
    // The folder "notes" does not exist yet; writing a file creates the folders above it. The path
    // in the reply starts at the tenant's folder and leaves out the "files" segment of the URL.
    EXPECT_EQ(callJson("PUT", "/api/v1/workspaces/alpha/files/notes/a.txt", "hello", 200),
              (json{{"path", "workspaces/alpha/notes/a.txt"}, {"written", true}}));
    const auto read = call("GET", "/api/v1/workspaces/alpha/files/notes/a.txt");
    EXPECT_EQ(read.body, "hello");
    EXPECT_EQ(read.header("Content-Type"), "text/plain");

    for (const char* listing :
         {"/api/v1/workspaces/alpha/files", "/api/v1/workspaces/alpha/files/"}) {
        SCOPED_TRACE(listing);
        // The listing goes down into subfolders and is flat. The folder comes first, then the
        // files by name whatever their depth: ".workspace.json" before "a.txt", because "." sorts
        // before "a". The checks below use fixed positions and so rely on that order.
        const json files = callJson("GET", listing, "", 200)["files"];
        ASSERT_EQ(files.size(), 3u) << files;
        EXPECT_EQ(files[0]["name"], "notes");
        EXPECT_EQ(files[0]["is_directory"], true);
        EXPECT_EQ(files[1]["name"], ".workspace.json");
        EXPECT_EQ(files[2]["name"], "a.txt");
        EXPECT_EQ(files[2]["path"], "workspaces/alpha/notes/a.txt");
        // The five bytes of "hello".
        EXPECT_EQ(files[2]["size"], 5);
        EXPECT_EQ(files[2]["is_directory"], false);
        EXPECT_TRUE(files[2]["modified"].is_number_integer());
    }

    // The order matters. The folder is refused while a.txt is in it, goes once the file is gone,
    // and then the workspace is deleted although its own document is still inside. So deleting a
    // folder through the files route needs it empty, while deleting a workspace takes its contents
    // along.
    expectExchanges({
        {"DELETE", "/api/v1/workspaces/alpha/files/notes", "", 500,
         errorBody("Directory not empty: workspaces/alpha/notes")},
        {"DELETE", "/api/v1/workspaces/alpha/files/notes/a.txt", "", 200, R"({"deleted":true})"},
        {"DELETE", "/api/v1/workspaces/alpha/files/notes", "", 200, R"({"deleted":true})"},
        {"GET", "/api/v1/workspaces/alpha/files/notes/a.txt", "", 404, errorBody("File not found")},
        {"DELETE", "/api/v1/workspaces/alpha", "", 200, R"({"deleted":true})"},
        {"DELETE", "/api/v1/workspaces/alpha", "", 404, errorBody("Workspace not found")},
        {"GET", "/api/v1/workspaces/alpha", "", 404, errorBody("Workspace not found")},
    });
    EXPECT_FALSE(fs::exists(tenantDir() / "workspaces" / "alpha"));
}

TEST_F(DocumentRoutesTest, WorkspacePathsAndMethodsOutsideTheRoutesAreRefused) {
    callJson("POST", "/api/v1/workspaces", R"({"id":"alpha"})", 201);
    const std::string not_allowed = errorBody("Method not allowed");
    // The query string counts as part of the path, so "?limit=5" makes the collection unknown
    // instead of being ignored. Writing or deleting without a file name is 400, but an unsupported
    // method on the same path is 405, so the method is judged first. GET on "files" without a name
    // is missing here because it is the listing.
    expectExchanges({
        {"PUT", "/api/v1/workspaces", "{}", 405, not_allowed},
        {"GET", "/api/v1/workspaces?limit=5", "", 404, errorBody("Workspaces endpoint not found")},
        {"GET", "/api/v1/workspacesX", "", 404, errorBody("Workspaces endpoint not found")},
        {"PUT", "/api/v1/workspaces/alpha", "{}", 405, not_allowed},
        {"PATCH", "/api/v1/workspaces/alpha/", "", 405, not_allowed},
        {"PUT", "/api/v1/workspaces/alpha/files", "x", 400, errorBody("File path required")},
        {"POST", "/api/v1/workspaces/alpha/files/", "x", 400, errorBody("File path required")},
        {"DELETE", "/api/v1/workspaces/alpha/files", "", 400, errorBody("File path required")},
        {"PATCH", "/api/v1/workspaces/alpha/files", "", 405, not_allowed},
        {"PATCH", "/api/v1/workspaces/alpha/files/a", "", 405, not_allowed},
        {"GET", "/api/v1/workspaces/alpha/other", "", 404, errorBody("Unknown workspace endpoint")},
        {"GET", "/api/v1/workspaces/alpha/filesX", "", 404,
         errorBody("Unknown workspace endpoint")},
    });
    // With or without a trailing "/", the workspace routes answer the same.
    EXPECT_EQ(call("GET", "/api/v1/workspaces/alpha/").body,
              call("GET", "/api/v1/workspaces/alpha").body);
}

// ---- Task outputs -------------------------------------------------------------------------------

TEST_F(DocumentRoutesTest, OutputDocumentsAreStoredCompactAndReadBack) {
    // The spaces and key order of the request are not kept: the read below returns the keys
    // sorted, "a" before "b", with no spaces.
    EXPECT_EQ(call("POST", "/api/v1/outputs/t1", R"({ "b" : 1 , "a" : [ 2 ] })").body,
              R"({"stored":true,"task_id":"t1"})");
    const auto read = call("GET", "/api/v1/outputs/t1");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, R"({"a":[2],"b":1})");
    EXPECT_EQ(read.header("Content-Type"), "application/json");

    // An output may be any JSON value, not just an object, and each PUT replaces the one before.
    // Keep "3.5" last: the check at the end of the test expects to read it.
    for (const std::string body : {"[1, 2]", "\"text\"", "null", "3.5"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call("PUT", "/api/v1/outputs/t1", body).status, 201);
        // Parsing and dumping the request gives the expected compact form, for example "[1, 2]"
        // becomes "[1,2]".
        EXPECT_EQ(call("GET", "/api/v1/outputs/t1").body, json::parse(body).dump());
    }
    for (const std::string body : {"not json", ""}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call("PUT", "/api/v1/outputs/t9", body).status, 400);
    }
    // A refused body leaves no folder for the task behind.
    EXPECT_FALSE(fs::exists(tenantDir() / "outputs" / "t9"));
    // Whatever follows the task id is ignored.
    EXPECT_EQ(call("GET", "/api/v1/outputs/t1/anything").body, "3.5");
}

TEST_F(DocumentRoutesTest, OutputWithoutDocumentListsItsArtifacts) {
    // Written through the general storage route, whose path names the tenant first, so the output
    // has files but no document of its own. That makes the read fall back to listing them.
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/outputs/t2/logs/run.log", "abc").status, 201);
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/outputs/t2/model.bin", "12345").status, 201);
    const json reply = callJson("GET", "/api/v1/outputs/t2", "", 200);
    EXPECT_EQ(reply["task_id"], "t2");
    // Folders come first, then files by name and not by path: "model.bin" precedes "run.log",
    // although by path outputs/t2/logs/run.log would sort first. The sizes 5 and 3 are the lengths
    // of "12345" and "abc", and the folder has 0.
    EXPECT_EQ(reply["artifacts"], json::parse(R"([{"name":"logs","path":"outputs/t2/logs","size":0},
                              {"name":"model.bin","path":"outputs/t2/model.bin","size":5},
                              {"name":"run.log","path":"outputs/t2/logs/run.log","size":3}])"));

    // A folder with neither a document nor files answers like a task that was never stored, not
    // with an empty artifact list.
    fs::create_directories(tenantDir() / "outputs" / "empty");
    expectExchanges({
        {"GET", "/api/v1/outputs/empty", "", 404, errorBody("Output not found")},
        {"GET", "/api/v1/outputs/none", "", 404, errorBody("Output not found")},
    });
}

TEST_F(DocumentRoutesTest, OutputListDeleteAndRefusedPaths) {
    EXPECT_EQ(call("GET", "/api/v1/outputs").body, R"({"outputs":[]})");
    callJson("POST", "/api/v1/outputs/t1", "{}", 201);
    const json list = callJson("GET", "/api/v1/outputs", "", 200)["outputs"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["task_id"], "t1");
    EXPECT_EQ(list[0]["path"], "outputs/t1");
    EXPECT_TRUE(list[0]["created_at"].is_number_integer());

    // Proves that a delete takes the artifacts as well. If extra.txt survived, the last GET below
    // would list it with status 200 instead of answering 404.
    ASSERT_EQ(call("PUT", "/api/v1/storage/default/outputs/t1/extra.txt", "x").status, 201);
    // The DELETE with "/anything" behind the id removes t1 itself, as text after the task id is
    // ignored. The second DELETE is therefore the one that finds nothing.
    expectExchanges({
        {"POST", "/api/v1/outputs", "{}", 405, errorBody("Method not allowed")},
        {"PATCH", "/api/v1/outputs/t1", "", 405, errorBody("Method not allowed")},
        {"GET", "/api/v1/outputs?x=1", "", 404, errorBody("Outputs endpoint not found")},
        {"DELETE", "/api/v1/outputs/t1/anything", "", 200, R"({"deleted":true})"},
        {"DELETE", "/api/v1/outputs/t1", "", 404, errorBody("Output not found")},
        {"GET", "/api/v1/outputs/t1", "", 404, errorBody("Output not found")},
    });
}

// ---- Agent documents ----------------------------------------------------------------------------

TEST_F(DocumentRoutesTest, AgentCreatedWithoutIdIsReadBackByteForByte) {
    const auto created = call("POST", "/api/v1/agents", R"({"name":"Helper"})");
    ASSERT_EQ(created.status, 201);
    const json document = json::parse(created.body);
    const std::string id = document["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("agent-data-[0-9a-f]{12}"))) << id;
    EXPECT_EQ(document["name"], "Helper");
    // The create reply is the stored document itself, so it can be compared as text without
    // parsing.
    EXPECT_EQ(call("GET", "/api/v1/agents/" + id).body, created.body);

    // The keys come back sorted, and no name is filled in, unlike for a workspace.
    EXPECT_EQ(call("POST", "/api/v1/agents", R"({"role":"x","id":"a1"})").body,
              R"({"id":"a1","role":"x"})");
    // A body of null is refused here, while an update of an agent accepts it as an empty document.
    for (const std::string body : {"[1]", "", "null", R"({"id":7})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call("POST", "/api/v1/agents", body).status, 400);
    }
}

TEST_F(DocumentRoutesTest, AgentListShowsPlaceholdersForEntriesWithoutADocument) {
    EXPECT_EQ(call("GET", "/api/v1/agents").body, R"({"agents":[]})");
    callJson("POST", "/api/v1/agents", R"({"id":"a1","n":1})", 201);
    // An agent folder without a document, made directly on disk.
    fs::create_directories(tenantDir() / "agents" / "bare");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next request reads the folder.
    std::ofstream(tenantDir() / "agents" / "loose.txt") << "x";
    // An unreadable state must not affect the list, which shows a1's document and not its state.
    std::ofstream(tenantDir() / "agents" / "a1" / "state.json") << "{";
    // Arrays compare in order, so this also fixes the order a1, bare, loose.txt. A plain file in
    // the collection gets a placeholder just as a folder does.
    EXPECT_EQ(callJson("GET", "/api/v1/agents", "", 200),
              json::parse(R"({"agents":[{"id":"a1","n":1},{"id":"bare"},{"id":"loose.txt"}]})"));
}

TEST_F(DocumentRoutesTest, AgentUpdateReplacesTheWholeDocument) {
    callJson("POST", "/api/v1/agents", R"({"id":"a1","old":true})", 201);
    // The key "old" disappears, so nothing is merged, and the id in the path wins over "other" in
    // the body.
    EXPECT_EQ(call("PUT", "/api/v1/agents/a1", R"({"x":1,"id":"other"})").body,
              R"({"id":"a1","x":1})");
    EXPECT_EQ(call("GET", "/api/v1/agents/a1").body, R"({"id":"a1","x":1})");
    // null counts as an empty object, to which the id from the path is then added.
    EXPECT_EQ(call("PUT", "/api/v1/agents/a1", "null").body, R"({"id":"a1"})");
    for (const std::string body : {"[1]", "\"s\"", "3", "true", "oops"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call("PUT", "/api/v1/agents/a1", body).status, 400);
    }
    // Still the document written by the null update, so none of the refused bodies touched it.
    EXPECT_EQ(call("GET", "/api/v1/agents/a1").body, R"({"id":"a1"})");
}

TEST_F(DocumentRoutesTest, AgentStateDefaultsToEmptyAndGoesWithTheAgent) {
    callJson("POST", "/api/v1/agents", R"({"id":"a1"})", 201);
    // The default is wrapped in a "state" key, but a saved state comes back bare and as sent: the
    // space in {"step": 2} survives, unlike in documents, which are rewritten compactly. Once the
    // agent is deleted, reading its state is 404 and no longer the default.
    expectExchanges({
        {"GET", "/api/v1/agents/a1/state", "", 200, R"({"state":{}})"},
        {"POST", "/api/v1/agents/a1/state", R"({"step": 2})", 200, R"({"saved":true})"},
        {"GET", "/api/v1/agents/a1/state", "", 200, R"({"step": 2})"},
        {"PUT", "/api/v1/agents/a1/state", "[1]", 200, R"({"saved":true})"},
        {"GET", "/api/v1/agents/a1/state", "", 200, "[1]"},
        {"DELETE", "/api/v1/agents/a1/state", "", 405, errorBody("Method not allowed")},
        {"DELETE", "/api/v1/agents/a1", "", 200, R"({"deleted":true})"},
        {"GET", "/api/v1/agents/a1", "", 404, errorBody("Agent not found")},
        // A deleted agent has no state, and deleting it again finds nothing.
        {"GET", "/api/v1/agents/a1/state", "", 404, errorBody("Agent not found")},
        {"GET", "/api/v1/agents/never/state", "", 404, errorBody("Agent not found")},
        {"DELETE", "/api/v1/agents/a1", "", 404, errorBody("Agent not found")},
    });
}

TEST_F(DocumentRoutesTest, StateIsJsonOfAnExistingAgentAndRepliesNameWhatWasWritten) {
    callJson("POST", "/api/v1/agents", R"({"id":"a1"})", 201);
    callJson("POST", "/api/v1/workspaces", R"({"id":"w"})", 201);
    // The length is given because a constructor taking just the literal would stop at the NUL and
    // yield "nul". These seven bytes are "nul", the NUL itself and "cut"; dump() sends the NUL as
    // an escape inside valid JSON.
    const std::string nul_id = std::string("nul\0cut", 7);
    // An empty reply here means that the error text is not compared, just the status.
    const std::vector<Exchange> refused = {
        {"PUT", "/api/v1/agents/a1/state", "not json", 400, ""},
        {"POST", "/api/v1/agents/a1/state", "", 400, ""},
        {"PUT", "/api/v1/agents/ghost/state", "{}", 404, errorBody("Agent not found")},
        {"POST", "/api/v1/agents/ghost/state", "{}", 404, errorBody("Agent not found")},
        {"POST", "/api/v1/agents", json{{"id", nul_id}}.dump(), 400, errorBody("Invalid agent id")},
        {"POST", "/api/v1/skills", json{{"id", nul_id}}.dump(), 400, errorBody("Invalid skill id")},
        {"POST", "/api/v1/workspaces", json{{"id", nul_id}}.dump(), 400,
         errorBody("Invalid workspace id")},
    };
    // Not done with expectExchanges(), which would compare the empty replies literally and fail on
    // the first two rows.
    for (const Exchange& e : refused) {
        SCOPED_TRACE(e.method + " " + e.path + " " + e.body);
        const auto reply = call(e.method, e.path, e.body);
        EXPECT_EQ(reply.status, e.status);
        if (!e.reply.empty()) {
            EXPECT_EQ(reply.body, e.reply);
        }
    }
    // Still the default, so neither refused write left a state behind.
    EXPECT_EQ(call("GET", "/api/v1/agents/a1/state").body, R"({"state":{}})");
    EXPECT_EQ(callJson("GET", "/api/v1/agents", "", 200),
              json::parse(R"({"agents":[{"id":"a1"}]})"));
    EXPECT_FALSE(fs::exists(tenantDir() / "agents" / "ghost"));
    // The place an id cut off at its NUL byte would have written to; the skill check below looks
    // for the same thing as a file name.
    EXPECT_FALSE(fs::exists(tenantDir() / "agents" / "nul"));
    EXPECT_FALSE(fs::exists(tenantDir() / "skills" / "nul.json"));

    // A ".." segment never reaches the storage, which would drop it and write elsewhere.
    EXPECT_EQ(call("PUT", "/api/v1/workspaces/w/files/../../agents/x/agent.json", "{}").body,
              errorBody(kDotSegment));
    // The two places the write could have landed. Dropping the ".." segments gives
    // workspaces/w/agents/x/agent.json; following them from workspaces/w climbs to the tenant's
    // folder and gives agents/x/agent.json.
    EXPECT_FALSE(fs::exists(tenantDir() / "workspaces" / "w" / "agents"));
    EXPECT_FALSE(fs::exists(tenantDir() / "agents" / "x"));
}

TEST_F(DocumentRoutesTest, AgentPathsAndMethodsOutsideTheRoutesAreRefused) {
    callJson("POST", "/api/v1/agents", R"({"id":"a1"})", 201);
    const std::string unknown = errorBody("Unknown agent endpoint");
    // A trailing "/" is not dropped here as it is for workspaces, so DELETE on "a1/" is an unknown
    // endpoint and does not delete a1. "agentsX" and "agents-x" are both 404 but with different
    // messages, so the wording of each row matters.
    expectExchanges({
        {"PUT", "/api/v1/agents", "{}", 405, errorBody("Method not allowed")},
        {"PATCH", "/api/v1/agents/a1", "", 405, errorBody("Method not allowed")},
        {"GET", "/api/v1/agents?x=1", "", 404, errorBody("Agents endpoint not found")},
        {"GET", "/api/v1/agentsX", "", 404, errorBody("Agents endpoint not found")},
        {"GET", "/api/v1/agents-x", "", 404, errorBody("Not found")},
        {"GET", "/api/v1/agents/a1/", "", 404, unknown},
        {"DELETE", "/api/v1/agents/a1/", "", 404, unknown},
        {"POST", "/api/v1/agents/a1/run", "", 404, unknown},
    });
}

// ---- Skills and automations ---------------------------------------------------------------------

// Busy clients creating documents with generated ids: every 201 is a document of its own.
TEST_F(DocumentRoutesTest, ConcurrentCreatesWithGeneratedIdsEachKeepTheirDocument) {
    constexpr int kClients = 50;
    constexpr int kCreatesPerClient = 40;  // 2,000 creates
    // Every family creates through the same code; the in-process collision test covers each.
    for (const std::string collection : {"skills"}) {
        SCOPED_TRACE(collection);
        // Sized in advance, one list per client. Each thread appends to its own list and the outer
        // vector never grows meanwhile, so no lock is needed.
        std::vector<std::vector<std::string>> ids(kClients);
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            // c is copied because the loop changes it while the threads run. The rest is captured
            // by reference, which holds because the threads are joined before those variables go
            // out of scope.
            clients.emplace_back([&, c] {
                for (int i = 0; i < kCreatesPerClient; ++i) {
                    const auto reply = call("POST", "/api/v1/" + collection, R"({"n":1})");
                    // Other answers are skipped here and show up later as a total below 2,000.
                    if (reply.status == 201) {
                        ids[c].push_back(json::parse(reply.body)["id"].get<std::string>());
                    }
                }
            });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        // Two creates given the same id would both answer 201 but count once in the set, making it
        // smaller than created.
        std::set<std::string> distinct;
        size_t created = 0;
        for (const auto& list : ids) {
            created += list.size();
            distinct.insert(list.begin(), list.end());
        }
        EXPECT_EQ(created, static_cast<size_t>(kClients * kCreatesPerClient));
        EXPECT_EQ(distinct.size(), created);
        size_t documents = 0;
        // Counts what is really on disk: if one create had overwritten another's document, there
        // would be fewer files than 201 answers. The iterator does not enter subfolders, which
        // suffices as generated ids contain no slash.
        for (const auto& entry : fs::directory_iterator(tenantDir() / collection)) {
            documents += entry.path().extension() == ".json" ? 1 : 0;
        }
        EXPECT_EQ(documents, created);
    }
}

// Creates and deletes of one id at the same time: a delete that finds nothing (another delete
// came first) answers 404 however soon a create puts the id back; no answer is a 500.
TEST_F(DocumentRoutesTest, DeletesRacingCreatesOfTheSameIdAnswerNotFoundNeverAServerError) {
    constexpr int kThreadsEach = 8;
    constexpr int kRoundsEach = 25;
    struct Row {
        std::string collection;
        std::string body;
    };
    // A create answers 201, or 200 or 409 where the id is taken (as each route does).
    const std::vector<int> create_statuses = {200, 201, 409};
    // The same fixed id in each row makes creates and deletes collide. The git repository row also
    // sends a url; ".invalid" is a reserved name that never resolves.
    const std::vector<Row> rows = {
        {"/api/v1/agents", R"({"id":"cd"})"},
        {"/api/v1/skills", R"({"id":"cd"})"},
        {"/api/v1/automations", R"({"id":"cd"})"},
        {"/api/v1/workspaces", R"({"id":"cd"})"},
        {"/api/v1/git/repos", R"({"id":"cd","url":"https://example.invalid/r.git"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.collection);
        std::mutex answers_mutex;  // guards answers
        std::vector<std::string> answers;
        std::vector<std::thread> clients;
        // Even numbers create and odd ones delete, so 8 threads of each kind with 25 rounds send
        // 400 requests per collection, half of them deletes.
        for (int t = 0; t < 2 * kThreadsEach; ++t) {
            const bool creator = t % 2 == 0;
            clients.emplace_back([&, creator] {
                for (int round = 0; round < kRoundsEach; ++round) {
                    const auto reply = creator ? call("POST", row.collection, row.body)
                                               : call("DELETE", row.collection + "/cd");
                    // Which of the allowed answers comes depends on timing, so the check accepts a
                    // set of statuses rather than a sequence.
                    const bool expected =
                        creator ? std::find(create_statuses.begin(), create_statuses.end(),
                                            reply.status) != create_statuses.end()
                                : reply.status == 200 || reply.status == 404;
                    if (!expected) {
                        std::lock_guard<std::mutex> lock(answers_mutex);
                        answers.push_back(std::string(creator ? "POST " : "DELETE ") +
                                          std::to_string(reply.status) + " " + reply.body);
                    }
                }
            });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        // The streamed part is evaluated only when the check fails, so answers[0] is not touched
        // while the list is empty.
        EXPECT_TRUE(answers.empty()) << answers.size() << " unexpected, first: " << answers[0];
    }
}

TEST_F(DocumentRoutesTest, SkillsAndAutomationsGetGeneratedIdsAndReadBackByteForByte) {
    struct Family {
        std::string collection;
        std::string pattern;
    };
    // Both families share the same behaviour and differ in the id prefix. The local struct pairs
    // each route with its pattern.
    for (const Family& family : {Family{"/api/v1/skills", "skill-data-[0-9a-f]{12}"},
                                 Family{"/api/v1/automations", "auto-data-[0-9a-f]{12}"}}) {
        SCOPED_TRACE(family.collection);
        const auto created = call("POST", family.collection, R"({"name":"n"})");
        ASSERT_EQ(created.status, 201);
        const std::string id = json::parse(created.body)["id"];
        EXPECT_TRUE(std::regex_match(id, std::regex(family.pattern))) << id;
        EXPECT_EQ(call("GET", family.collection + "/" + id).body, created.body);
        EXPECT_EQ(call("POST", family.collection, "[]").status, 400);
    }
}

TEST_F(DocumentRoutesTest, SkillListHoldsOnlyParsableTopLevelDocuments) {
    EXPECT_EQ(call("GET", "/api/v1/skills").body, R"({"skills":[]})");
    callJson("POST", "/api/v1/skills", R"({"id":"good"})", 201);
    // Has the right extension but does not parse; notes.txt below is the reverse, valid JSON under
    // another extension. Both are left out of the list without an error.
    std::ofstream(tenantDir() / "skills" / "broken.json") << "{nope";
    std::ofstream(tenantDir() / "skills" / "notes.txt") << "{}";
    // A skill id may contain a slash when it comes from the path: "a/b" is stored as
    // skills/a/b.json. The PUT also creates a skill that did not exist, and answers 200, not 201.
    EXPECT_EQ(callJson("PUT", "/api/v1/skills/a/b", "{}", 200), (json{{"id", "a/b"}}));
    EXPECT_TRUE(fs::exists(tenantDir() / "skills" / "a" / "b.json"));
    // Neither the planted files nor a/b appear, since the list stays at the top level of the
    // folder.
    EXPECT_EQ(call("GET", "/api/v1/skills").body, R"({"skills":[{"id":"good"}]})");

    expectExchanges({
        {"DELETE", "/api/v1/skills/good", "", 200, R"({"deleted":true})"},
        {"DELETE", "/api/v1/skills/good", "", 404, errorBody("Skill not found")},
        {"GET", "/api/v1/skills/good", "", 404, errorBody("Skill not found")},
        {"GET", "/api/v1/skills?x=1", "", 404, errorBody("Skills endpoint not found")},
        {"PATCH", "/api/v1/skills", "", 405, errorBody("Method not allowed")},
        {"PATCH", "/api/v1/skills/a/b", "", 405, errorBody("Method not allowed")},
    });
}

TEST_F(DocumentRoutesTest, AutomationsAreSwitchedAndTriggered) {
    callJson("POST", "/api/v1/automations", R"({"id":"nightly","rule":"r"})", 201);
    // Switching sets both "enabled" and "status" and keeps the other keys, here "rule", unlike an
    // update that replaces the document. The reply is the new document.
    EXPECT_EQ(call("POST", "/api/v1/automations/nightly/enable").body,
              R"({"enabled":true,"id":"nightly","rule":"r","status":"enabled"})");
    EXPECT_EQ(call("GET", "/api/v1/automations/nightly").body,
              R"({"enabled":true,"id":"nightly","rule":"r","status":"enabled"})");
    EXPECT_EQ(call("POST", "/api/v1/automations/nightly/disable").body,
              R"({"enabled":false,"id":"nightly","rule":"r","status":"disabled"})");

    // Taken before the trigger so that the text can be compared afterwards: a trigger reports its
    // time in the reply and writes nothing into the document.
    const std::string before = call("GET", "/api/v1/automations/nightly").body;
    const json trigger = callJson("POST", "/api/v1/automations/nightly/trigger", "", 200);
    EXPECT_EQ(trigger["automation_id"], "nightly");
    EXPECT_EQ(trigger["triggered"], true);
    EXPECT_EQ(std::to_string(trigger["timestamp"].get<int64_t>()).size(), 19u);  // nanoseconds
    EXPECT_EQ(call("GET", "/api/v1/automations/nightly").body, before);

    EXPECT_EQ(
        call("GET", "/api/v1/automations").body,
        R"({"automations":[{"enabled":false,"id":"nightly","rule":"r","status":"disabled"}]})");

    // Valid JSON but not an object, so it can be read and then fails when enable tries to set a
    // key in it.
    std::ofstream(tenantDir() / "automations" / "broken.json") << "[1]";
    // A folder in an automation's place is no automation: a trigger finds it as GET does.
    fs::create_directories(tenantDir() / "automations" / "folder.json");
    const std::string not_found = errorBody("Automation not found");
    // The 500 row carries nlohmann's own exception text, so it changes if the library words that
    // message differently. The folder rows expect 404, although an entry named folder.json does
    // exist on disk.
    expectExchanges({
        {"GET", "/api/v1/automations/nightly/enable", "", 405, errorBody("Method not allowed")},
        {"POST", "/api/v1/automations/missing/enable", "", 404, not_found},
        {"POST", "/api/v1/automations/missing/trigger", "", 404, not_found},
        {"GET", "/api/v1/automations/folder", "", 404, not_found},
        {"POST", "/api/v1/automations/folder/trigger", "", 404, not_found},
        {"POST", "/api/v1/automations/broken/enable", "", 500,
         errorBody("[json.exception.type_error.303] incompatible ReferenceType for get_ref, "
                   "actual type is array")},
        {"POST", "/api/v1/automations/nightly/run", "", 404,
         errorBody("Unknown automation endpoint")},
        {"GET", "/api/v1/automations/nightly/", "", 404, errorBody("Unknown automation endpoint")},
        {"GET", "/api/v1/automations?x=1", "", 404, errorBody("Automations endpoint not found")},
    });
}

// ---- Hostile ids, foreign bytes, no storage
// ------------------------------------------------------

TEST_F(DocumentRoutesTest, IdsThatNameNoDocumentNeverReachTheCollection) {
    // One document in each collection, as something to lose: if a refused id below were taken for
    // the collection itself, a DELETE would remove these.
    callJson("POST", "/api/v1/workspaces", R"({"id":"alpha"})", 201);
    callJson("POST", "/api/v1/outputs/t1", "{}", 201);
    callJson("POST", "/api/v1/agents", R"({"id":"a1"})", 201);
    callJson("POST", "/api/v1/skills", R"({"id":"s1"})", 201);
    callJson("POST", "/api/v1/automations", R"({"id":"r1"})", 201);

    // Dot segments in the URL are stopped with one common message before the body is looked at:
    // the POST to "../state" sends "x", which is not JSON, and still gets the path error. An id in
    // a JSON body reaches the route instead, which names its own kind. An empty id is 404 for
    // DELETE but 400 for PUT, where it would have to name a new document.
    const std::vector<Exchange> refused = {
        {"DELETE", "/api/v1/workspaces/", "", 404, errorBody("Workspace not found")},
        {"DELETE", "/api/v1/workspaces/..", "", 400, errorBody(kDotSegment)},
        {"DELETE", "/api/v1/workspaces/./", "", 400, errorBody(kDotSegment)},
        {"GET", "/api/v1/workspaces/../files", "", 400, errorBody(kDotSegment)},
        {"GET", "/api/v1/workspaces/../files/alpha/.workspace.json", "", 400,
         errorBody(kDotSegment)},
        {"DELETE", "/api/v1/workspaces/../files/alpha", "", 400, errorBody(kDotSegment)},
        {"PUT", "/api/v1/workspaces/../files/x", "x", 400, errorBody(kDotSegment)},
        {"DELETE", "/api/v1/workspaces/alpha/files/..", "", 400, errorBody(kDotSegment)},
        {"DELETE", "/api/v1/workspaces/alpha/files/./..", "", 400, errorBody(kDotSegment)},
        {"POST", "/api/v1/workspaces", R"({"id":".."})", 400, errorBody("Invalid workspace id")},
        {"POST", "/api/v1/workspaces", R"({"id":""})", 400, errorBody("Invalid workspace id")},
        {"DELETE", "/api/v1/outputs/", "", 404, errorBody("Output not found")},
        {"DELETE", "/api/v1/outputs/..", "", 400, errorBody(kDotSegment)},
        {"DELETE", "/api/v1/outputs/./x", "", 400, errorBody(kDotSegment)},
        {"PUT", "/api/v1/outputs/..", "{}", 400, errorBody(kDotSegment)},
        {"DELETE", "/api/v1/agents/", "", 404, errorBody("Agent not found")},
        {"DELETE", "/api/v1/agents/..", "", 400, errorBody(kDotSegment)},
        {"PUT", "/api/v1/agents/..", "{}", 400, errorBody(kDotSegment)},
        {"POST", "/api/v1/agents/../state", "x", 400, errorBody(kDotSegment)},
        {"GET", "/api/v1/agents/../state", "", 400, errorBody(kDotSegment)},
        {"POST", "/api/v1/agents", R"({"id":"../."})", 400, errorBody("Invalid agent id")},
        {"DELETE", "/api/v1/skills/", "", 404, errorBody("Skill not found")},
        {"DELETE", "/api/v1/skills/../..", "", 400, errorBody(kDotSegment)},
        {"POST", "/api/v1/skills", R"({"id":""})", 400, errorBody("Invalid skill id")},
        {"DELETE", "/api/v1/automations/..", "", 400, errorBody(kDotSegment)},
        {"POST", "/api/v1/automations/../enable", "", 400, errorBody(kDotSegment)},
        {"PUT", "/api/v1/automations/", "{}", 400, errorBody("Invalid automation id")},
    };
    expectExchanges(refused);

    // Reads back the five documents created at the start to show that the refused deletes left
    // them alone.
    EXPECT_EQ(call("GET", "/api/v1/workspaces/alpha").status, 200);
    EXPECT_EQ(call("GET", "/api/v1/outputs/t1").status, 200);
    EXPECT_EQ(call("GET", "/api/v1/agents/a1").status, 200);
    EXPECT_EQ(call("GET", "/api/v1/skills/s1").status, 200);
    EXPECT_EQ(call("GET", "/api/v1/automations/r1").status, 200);
    // Where the refused writes would have ended up with the ".." dropped: PUT on agents/.. as
    // agents/agent.json, PUT on outputs/.. as outputs/output.json, and PUT on
    // workspaces/../files/x as workspaces/x.
    EXPECT_FALSE(fs::exists(tenantDir() / "agents" / "agent.json"));
    EXPECT_FALSE(fs::exists(tenantDir() / "outputs" / "output.json"));
    EXPECT_FALSE(fs::exists(tenantDir() / "workspaces" / "x"));
}

TEST_F(DocumentRoutesTest, NamesThatAreNotUtf8AreRefusedWhenWrittenAndReplacedWhenListed) {
    // The byte FF cannot occur anywhere in UTF-8. The test needs a filesystem that accepts such
    // names, as the usual Linux ones do.
    const std::string raw_name = "n\xFF";
    callJson("POST", "/api/v1/workspaces", R"({"id":"alpha"})", 201);
    // A path that is not UTF-8 names no document: refused before any handler.
    const auto refused = call("PUT", "/api/v1/workspaces/alpha/files/" + raw_name, "bytes");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, errorBody("Path segment is not valid UTF-8"));
    EXPECT_FALSE(fs::exists(tenantDir() / "workspaces" / "alpha" / raw_name));

    // Names made on disk by other means (over NFS, say) are shown with replacement characters.
    std::ofstream(tenantDir() / "workspaces" / "alpha" / raw_name) << "bytes";
    // The file now exists, yet it still cannot be read by its name: the path is refused before
    // anything is looked up.
    EXPECT_EQ(call("GET", "/api/v1/workspaces/alpha/files/" + raw_name).status, 400);
    // By default nlohmann's dump() throws on a string that is not UTF-8, so the raw name could not
    // be put into a reply as it is.
    const json files = callJson("GET", "/api/v1/workspaces/alpha/files", "", 200)["files"];
    bool listed = false;
    for (const json& file : files) {
        // The position in the list is left open; one matching name is enough. The single bad byte
        // becomes a single replacement character.
        listed = listed || file.value("name", "") == "n" + kReplacementCharacter;
    }
    EXPECT_TRUE(listed) << files.dump();

    fs::create_directories(tenantDir() / "agents" / raw_name);
    // Index 0 works because this is the only entry in the tenant's agents folder.
    EXPECT_EQ(callJson("GET", "/api/v1/agents", "", 200)["agents"][0]["id"],
              "n" + kReplacementCharacter);
    // Shows that the daemon still answers after handling the bad names.
    EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST_F(DocumentRoutesTest, WithoutStorageEveryRouteAnswersItsOwnError) {
    // Replaces the daemon that SetUp() started.
    start({"--no-storage"});
    const std::string unavailable = errorBody(kNoStorage);
    // Without storage the routes differ. Writes and deletes give 500, and so do the lists of
    // workspaces and outputs, but the lists of agents, skills and automations are empty with 200.
    // Reading a single document is 404, as if it were missing, and enable and trigger follow that.
    // An agent's state gives the default with 200, although with storage an unknown agent is 404.
    expectExchanges({
        {"GET", "/api/v1/workspaces", "", 500, unavailable},
        {"POST", "/api/v1/workspaces", "{}", 500, unavailable},
        {"GET", "/api/v1/workspaces/w", "", 404, errorBody("Workspace not found")},
        {"DELETE", "/api/v1/workspaces/w", "", 500, unavailable},
        {"GET", "/api/v1/workspaces/w/files", "", 500, unavailable},
        {"GET", "/api/v1/workspaces/w/files/f", "", 404, errorBody("File not found")},
        {"PUT", "/api/v1/workspaces/w/files/f", "x", 500, unavailable},
        {"DELETE", "/api/v1/workspaces/w/files/f", "", 500, unavailable},
        {"GET", "/api/v1/outputs", "", 500, unavailable},
        {"GET", "/api/v1/outputs/t", "", 404, errorBody("Output not found")},
        {"POST", "/api/v1/outputs/t", "{}", 500, unavailable},
        {"DELETE", "/api/v1/outputs/t", "", 500, unavailable},
        {"GET", "/api/v1/agents", "", 200, R"({"agents":[]})"},
        {"POST", "/api/v1/agents", "{}", 500, unavailable},
        {"GET", "/api/v1/agents/a", "", 404, errorBody("Agent not found")},
        {"PUT", "/api/v1/agents/a", "{}", 500, unavailable},
        {"DELETE", "/api/v1/agents/a", "", 500, unavailable},
        {"GET", "/api/v1/agents/a/state", "", 200, R"({"state":{}})"},
        {"PUT", "/api/v1/agents/a/state", "{}", 500, unavailable},
        {"GET", "/api/v1/skills", "", 200, R"({"skills":[]})"},
        {"POST", "/api/v1/skills", "{}", 500, unavailable},
        {"GET", "/api/v1/skills/s", "", 404, errorBody("Skill not found")},
        {"DELETE", "/api/v1/skills/s", "", 500, unavailable},
        {"GET", "/api/v1/automations", "", 200, R"({"automations":[]})"},
        {"POST", "/api/v1/automations/a/enable", "", 404, errorBody("Automation not found")},
        {"POST", "/api/v1/automations/a/trigger", "", 404, errorBody("Automation not found")},
    });
}

TEST_F(DocumentRoutesTest, TenantsTheStorageRefusesFailEveryStorageCall) {
    const std::string refused = errorBody("Tenant not found or access denied: ghost");
    // "ghost" is never created, and it goes out as the tenant header of each row through the last
    // argument. The agent list hides the refusal behind an empty result, while the workspace and
    // output lists and the skill create report it.
    expectExchanges(
        {
            {"GET", "/api/v1/workspaces", "", 500, refused},
            {"GET", "/api/v1/outputs", "", 500, refused},
            {"GET", "/api/v1/agents", "", 200, R"({"agents":[]})"},
            {"POST", "/api/v1/skills", "{}", 500, refused},
        },
        "ghost");
}

TEST_F(DocumentRoutesTest, MemoryBackendListsCollectionsLikeTheFilesystem) {
    // Nothing is looked up on disk in this test; the checks go through the routes alone. The
    // expected ids, paths and empty lists are those of the filesystem tests.
    start({"--storage-backend", "memory"});
    EXPECT_EQ(call("GET", "/api/v1/workspaces").body, R"({"workspaces":[]})");
    EXPECT_EQ(call("GET", "/api/v1/outputs").body, R"({"outputs":[]})");
    callJson("POST", "/api/v1/workspaces", R"({"id":"alpha"})", 201);
    const json list = callJson("GET", "/api/v1/workspaces", "", 200)["workspaces"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "alpha");
    EXPECT_EQ(list[0]["path"], "workspaces/alpha");
    callJson("POST", "/api/v1/skills", R"({"id":"s1"})", 201);
    EXPECT_EQ(call("GET", "/api/v1/skills").body, R"({"skills":[{"id":"s1"}]})");
}

}  // namespace
