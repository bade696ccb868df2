// Ids as clients send them: every id a create accepts is read and deleted by the same client,
// percent-encoded (as browsers and the dashboard send it) or plain; ids no path could name are
// refused at creation with the field named; API keys act only in their own tenant.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/resource_ids.h"
#include "daemon/route_scopes.h"
#include "kq_test/daemon_folders.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

namespace {

using json = nlohmann::json;
using kq_test::DaemonProcess;
using kq_test::HeaderList;
using kq_test::HttpResponse;

std::string errorBody(const std::string& message) {
    return json{{"error", message}}.dump();
}

class PathIdsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon_ = std::make_unique<DaemonProcess>();
        // Vector storage on, on its own folder; its embedding server is never called here.
        json config = kq_test::daemonFolders(*daemon_);
        config.update({{"bind_address", "127.0.0.1"},
                       {"port", daemon_->port()},
                       {"data_dir", daemon_->dataDir()},
                       {"vector_enabled", true},
                       {"embedding_url", "http://127.0.0.1:9/"}});
        const std::string path = daemon_->rootDir() + "/config.json";
        std::ofstream(path) << config.dump();
        daemon_->setExactArgs({"--config", path});
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }

    HttpResponse call(const std::string& method, const std::string& path,
                      const std::string& body = "", const HeaderList& headers = {}) {
        return kq_test::httpRequest(daemon_->port(), method, path, body, headers);
    }

    // Tenant "ta" with key "ta.k1" and tenant "tb" without one; the key's header.
    HeaderList tenantWithKeyBesideAnother() {
        EXPECT_EQ(call("POST", "/api/v1/tenants", R"({"id":"ta","api_keys":["ta.k1"]})").status,
                  201);
        EXPECT_EQ(call("POST", "/api/v1/tenants", R"({"id":"tb"})").status, 201);
        return {{"X-API-Key", "ta.k1"}};
    }

    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(PathIdsTest, EveryIdACreateAcceptsIsReadAndDeletedEncodedOrPlain) {
    struct Row {
        const char* kind;
        std::string create_path;
        json create_body;
        std::string item_prefix;  // the item's path is this plus its id
        std::string encoded_id;
        std::string plain_id;  // empty when the id cannot travel unencoded (a blank)
    };
    const std::vector<Row> rows = {
        {"tenant",
         "/api/v1/tenants",
         {{"id", "\xC3\xA9t\xC3\xA9"}},
         "/api/v1/tenants/",
         "%C3%A9t%C3%A9",
         "\xC3\xA9t\xC3\xA9"},
        {"data source",
         "/api/v1/data/sources",
         {{"id", "sales copy"}, {"type", "sqlite"}},
         "/api/v1/data/sources/",
         "sales%20copy",
         ""},
        {"data source",
         "/api/v1/data/sources",
         {{"id", "q3+(draft)"}, {"type", "sqlite"}},
         "/api/v1/data/sources/",
         "q3%2B%28draft%29",
         "q3+(draft)"},
        {"vector namespace",
         "/api/v1/vector/namespaces/default",
         {{"id", "my notes"}},
         "/api/v1/vector/namespaces/default/",
         "my%20notes",
         ""},
        {"vector namespace",
         "/api/v1/vector/namespaces/default",
         {{"id", "n\xC3\xBC"}},
         "/api/v1/vector/namespaces/default/",
         "n%C3%BC",
         "n\xC3\xBC"},
        {"NFS mount",
         "/api/v1/nfs/mounts",
         {{"id", "lab share"}, {"remote_host", "nas"}, {"local_mount_point", "/mnt/lab"}},
         "/api/v1/nfs/mounts/",
         "lab%20share",
         ""},
        {"model",
         "/api/v1/models",
         {{"id", "tiny llama"}, {"name", "Tiny"}},
         "/api/v1/models/",
         "tiny%20llama",
         ""},
        {"model",
         "/api/v1/models",
         {{"id", "q4%_k"}, {"name", "Q4"}},
         "/api/v1/models/",
         "q4%25_k",
         "q4%_k"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.kind) + " " + row.create_body.at("id").get<std::string>());
        const HttpResponse created = call("POST", row.create_path, row.create_body.dump());
        ASSERT_EQ(created.status, 201) << created.body;
        const std::string encoded = row.item_prefix + row.encoded_id;
        const HttpResponse read = call("GET", encoded);
        EXPECT_EQ(read.status, 200) << read.body;
        if (!row.plain_id.empty()) {
            const HttpResponse plain = call("GET", row.item_prefix + row.plain_id);
            EXPECT_EQ(plain.status, 200) << plain.body;
        }
        const HttpResponse deleted = call("DELETE", encoded);
        EXPECT_EQ(deleted.status, 200) << deleted.body;
        EXPECT_EQ(call("GET", encoded).status, 404);
    }
}

TEST_F(PathIdsTest, EncodedTenantIdNamesTheTenantInItsUsage) {
    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"caf\u00e9"})").status, 201);
    const HttpResponse usage = call("GET", "/api/v1/tenants/caf%C3%A9/usage");
    ASSERT_EQ(usage.status, 200) << usage.body;
    EXPECT_EQ(json::parse(usage.body).at("tenant_id"), "caf\xC3\xA9");
}

TEST_F(PathIdsTest, EncodedSegmentsNoIdMayBeAreRefused) {
    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"t1"})").status, 201);
    struct Row {
        const char* method;
        const char* path;
        const char* error;
    };
    const Row rows[] = {
        {"GET", "/api/v1/tenants/%2E%2E/usage", "Encoded path segment may not be \".\" or \"..\""},
        {"DELETE", "/api/v1/data/sources/%2e", "Encoded path segment may not be \".\" or \"..\""},
        {"GET", "/api/v1/storage/t1/..%2F..%2Fetc", "Encoded path segment may not hold \"/\""},
        {"DELETE", "/api/v1/nfs/mounts/a%00b", "Path segment holds a control character"},
        {"GET", "/api/v1/models/a%0Ab", "Path segment holds a control character"},
        {"GET", "/api/v1/tenants/%FF", "Encoded path segment is not valid UTF-8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const HttpResponse reply = call(row.method, row.path);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, errorBody(row.error));
    }
}

// A dot segment, raw or encoded, acts on nothing: the storage drops such segments, so
// "sub/.." would name "sub" itself and a DELETE of it would remove the folder. Handlers read a
// query string as part of the path, split at "/" like the rest: its pieces are held to the same
// rules, or "sub/x?/.." would remove "sub/x?" and a workspace file named "a?/../../.." would be
// written elsewhere than named.
TEST_F(PathIdsTest, DotSegmentsAreRefusedOnEveryRoute) {
    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"rd2"})").status, 201);
    ASSERT_EQ(call("PUT", "/api/v1/storage/rd2/sub/a.txt", "kept").status, 201);
    ASSERT_EQ(call("PUT", "/api/v1/storage/rd2/sub/x%3F/f.txt", "kept too").status, 201);
    ASSERT_EQ(call("POST", "/api/v1/workspaces", R"({"id":"w"})").status, 201);
    const std::string raw = "Path segment may not be \".\" or \"..\"";
    const std::string encoded = "Encoded path segment may not be \".\" or \"..\"";
    const std::string not_utf8 = "Path segment is not valid UTF-8";
    struct Row {
        const char* method;
        const char* path;
        const std::string& error;
    };
    const Row rows[] = {
        {"DELETE", "/api/v1/storage/rd2/sub/..", raw},
        {"DELETE", "/api/v1/storage/rd2/sub/.", raw},
        {"DELETE", "/api/v1/storage/rd2/sub/%2E%2E", encoded},
        {"PUT", "/api/v1/storage/rd2/sub/../sub", raw},
        {"GET", "/api/v1/storage/rd2/./sub/a.txt", raw},
        {"DELETE", "/api/v1/tenants/rd2/..", raw},
        {"GET", "/api/v1/swarms/rd2/../x", raw},
        {"DELETE", "/api/v1/workspaces/..", raw},
        {"PUT", "/api/v1/workspaces/w/files/../../agents/x/agent.json", raw},
        {"DELETE", "/api/v1/outputs/.", raw},
        {"DELETE", "/api/v1/agents/..", raw},
        {"DELETE", "/api/v1/skills/../..", raw},
        {"POST", "/api/v1/automations/../enable", raw},
        {"DELETE", "/api/v1/git/repos/..", raw},
        {"GET", "/api/v1/data/sources/..", raw},
        {"DELETE", "/api/v1/nfs/mounts/.", raw},
        {"GET", "/api/v1/vector/namespaces/default/..", raw},
        {"DELETE", "/api/v1/models/..", raw},
        {"GET", "/api/v1/science/pdb/..", raw},
        {"GET", "/dashboard/../health", raw},
        // After a "?".
        {"DELETE", "/api/v1/storage/rd2/sub/x?/..", raw},
        {"DELETE", "/api/v1/storage/rd2/sub?x=1/../..", raw},
        {"GET", "/api/v1/storage/rd2/sub?/./a.txt", raw},
        {"PUT", "/api/v1/workspaces/w/files/a?/../../../agents/x/agent.json", raw},
        {"GET", "/api/v1/swarms/rd2/s?/../../sub", raw},
        {"DELETE", "/api/v1/storage/rd2/sub/x?/\xC0\xAE\xC0\xAE", not_utf8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        const HttpResponse reply = call(row.method, row.path, row.method[0] == 'P' ? "{}" : "");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, errorBody(row.error));
    }
    const HttpResponse kept = call("GET", "/api/v1/storage/rd2/sub/a.txt");
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.body, "kept");
    EXPECT_EQ(call("GET", "/api/v1/tenants/rd2").status, 200);
    EXPECT_EQ(call("GET", "/api/v1/storage/rd2/sub/x%3F/f.txt").body, "kept too");
    EXPECT_EQ(call("GET", "/api/v1/storage/default/workspaces/w/a%3F/").status, 404);
    // A query string of no such piece is read as before.
    EXPECT_EQ(call("PUT", "/api/v1/storage/rd2/sub/b.txt?v=1/2", "b").status, 201);
    EXPECT_EQ(call("GET", "/api/v1/storage/rd2/sub/b.txt%3Fv=1/2").body, "b");
}

// Only well-formed, shortest-form UTF-8 names a record: an overlong "." (%C0%AE) or "/" (%C0%AF),
// a surrogate, a code point beyond U+10FFFF or a cut-off sequence is a bad request on every
// route, never a handler's failure.
TEST_F(PathIdsTest, SegmentsThatAreNotWellFormedUtf8AreRefusedOnEveryRoute) {
    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"t1"})").status, 201);
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"PUT", "/api/v1/agents/"},
        {"DELETE", "/api/v1/agents/"},
        {"PUT", "/api/v1/skills/"},
        {"DELETE", "/api/v1/skills/"},
        {"PUT", "/api/v1/outputs/"},
        {"DELETE", "/api/v1/outputs/"},
        {"PUT", "/api/v1/workspaces/w/files/"},
        {"DELETE", "/api/v1/workspaces/w/files/"},
        {"GET", "/api/v1/git/repos/"},
        {"DELETE", "/api/v1/git/repos/"},
        {"GET", "/api/v1/git/repos/r/files/"},
        {"PUT", "/api/v1/storage/t1/"},
        {"GET", "/api/v1/storage/t1/"},
        {"DELETE", "/api/v1/storage/t1/"},
        {"GET", "/api/v1/tenants/"},
    };
    const std::string encoded = "Encoded path segment is not valid UTF-8";
    const std::string raw = "Path segment is not valid UTF-8";
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"%C0%AE%C0%AE", encoded},
        {"a%C0%AFb", encoded},
        {"%E0%80%AE", encoded},
        {"%ED%A0%80", encoded},
        {"%F4%90%80%80", encoded},
        {"%E2%82", encoded},
        {"a%FFb", encoded},
        {"\xC0\xAE\xC0\xAE", raw},
        {"a\xED\xBF\xBF"
         "b",
         raw},
    };
    for (const auto& [method, prefix] : routes) {
        for (const auto& [id, error] : ids) {
            SCOPED_TRACE(method + " " + prefix + id);
            const HttpResponse reply = call(method, prefix + id, method == "GET" ? "" : "{}");
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, errorBody(error));
        }
    }
    EXPECT_EQ(call("GET", "/api/v1/agents").body, R"({"agents":[]})");
    EXPECT_EQ(call("GET", "/api/v1/skills").body, R"({"skills":[]})");
}

TEST_F(PathIdsTest, CreatesRefuseIdsNoPathCouldNameAndEmptyMountFields) {
    const std::string db = daemon_->rootDir() + "/a.db";
    struct Row {
        const char* method;
        const char* path;
        json body;
        std::string error;
    };
    const char* kIdRule = " must not be \".\" or \"..\" nor hold \"/\" or control characters";
    const json mount = {{"id", "m1"}, {"remote_host", "nas"}, {"local_mount_point", "/mnt/m1"}};
    auto mountWith = [&](const char* key, const char* value) {
        json changed = mount;
        changed[key] = value;
        return changed;
    };
    const std::vector<Row> rows = {
        {"POST",
         "/api/v1/data/sources",
         {{"type", "sqlite"}, {"path", db}},
         "id must not be empty"},
        {"POST",
         "/api/v1/data/sources",
         {{"id", ""}, {"type", "sqlite"}, {"path", db}},
         "id must not be empty"},
        {"POST",
         "/api/v1/data/sources",
         {{"id", "a/b"}, {"type", "sqlite"}, {"path", db}},
         std::string("id") + kIdRule},
        {"POST",
         "/api/v1/data/sources",
         {{"id", ".."}, {"type", "sqlite"}, {"path", db}},
         std::string("id") + kIdRule},
        {"POST", "/api/v1/nfs/mounts", mountWith("id", ""), "id must not be empty"},
        {"POST", "/api/v1/nfs/mounts", mountWith("id", "a/b"), std::string("id") + kIdRule},
        {"POST", "/api/v1/nfs/mounts", mountWith("remote_host", ""),
         "remote_host must not be empty"},
        {"POST", "/api/v1/nfs/mounts", mountWith("local_mount_point", ""),
         "local_mount_point must not be empty"},
        {"POST", "/api/v1/nfs/mounts", json::object(), "id must not be empty"},
        {"PUT",
         "/api/v1/nfs/config",
         {{"remote_mounts", {mountWith("remote_host", "")}}},
         "remote_mounts[0].remote_host must not be empty"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body.dump());
        const HttpResponse reply = call(row.method, row.path, row.body.dump());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, errorBody(row.error));
    }
    EXPECT_EQ(call("GET", "/api/v1/data/sources").body, "[]");
    EXPECT_EQ(call("GET", "/api/v1/nfs/mounts").body, "[]");
}

TEST_F(PathIdsTest, TenantIdsWithCharactersOfTheExportsFormatAreRefused) {
    const std::vector<std::string> refused = {
        "x *(rw,no_root_squash,insecure)",
        "a b",
        "a\tb",
        "a(b",
        "a)b",
        "a,b",
        "a\"b",
        "a'b",
        "a#b",
        "a=b",
        "a*b",
        "a:b",
        "a;b",
        "a\\b",
        "a\xC2\x85",  // a C1 control (NEXT LINE)
        "a\xE2\x80\x8B"
        "b",  // U+200B zero-width space: looks like "ab"
        "a\xC2\xA0"
        "b",  // U+00A0 no-break space: looks like "a b"
        std::string(korvax::data::kMaxTenantIdBytes + 1, 'a'),
    };
    for (const std::string& id : refused) {
        SCOPED_TRACE(id);
        const HttpResponse reply = call("POST", "/api/v1/tenants", json{{"id", id}}.dump());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, errorBody(korvax::data::kTenantIdRule));
    }
    for (const std::string& id : {std::string("acme-1_x.y"), std::string("\xC3\xA9quipe"),
                                  std::string(korvax::data::kMaxTenantIdBytes, 'a')}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(call("POST", "/api/v1/tenants", json{{"id", id}}.dump()).status, 201);
    }
    // Only the accepted tenants (and "default") are listed.
    EXPECT_EQ(json::parse(call("GET", "/api/v1/tenants").body).size(), 4u);
}

TEST_F(PathIdsTest, BodiesThatAreNoJsonAreAnsweredAsBadRequests) {
    for (const char* path :
         {"/api/v1/nfs/config", "/api/v1/nfs/exports", "/api/v1/nfs/mounts", "/api/v1/data/sources",
          "/api/v1/data/query", "/api/v1/data/execute", "/api/v1/tenants"}) {
        SCOPED_TRACE(path);
        const HttpResponse reply =
            call(std::string(path) == "/api/v1/nfs/config" ? "PUT" : "POST", path, "\xff");
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_TRUE(json::accept(reply.body)) << reply.body;
    }
}

// Handlers read a query string as part of the path (the tenant of "/api/v1/storage/ta?eu/x" is
// "ta?eu"), and so does the key check: a tenant an earlier build named with a "?" is not the
// tenant before it, whether the "?" comes as sent or percent-encoded.
TEST_F(PathIdsTest, ApiKeysActOnlyInTheirOwnTenant) {
    daemon_->stop();
    std::filesystem::create_directories(daemon_->storageDir() + "/system");
    std::ofstream(daemon_->storageDir() + "/system/tenants.json") << R"([
  {"api_access": true, "enabled": true, "id": "default", "name": "Default Tenant",
   "storage_quota_bytes": 1073741824},
  {"api_access": true, "enabled": true, "id": "ta?eu", "name": "An earlier build's",
   "storage_quota_bytes": 1073741824}
])";
    ASSERT_TRUE(daemon_->start()) << daemon_->output();
    ASSERT_EQ(call("PUT", "/api/v1/storage/ta%3Feu/kept.txt", "theirs").status, 201);
    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"ta","api_keys":["ta.k1"]})").status, 201);
    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"tb","api_keys":["tb.k1"]})").status, 201);
    const std::string vector_config = call("GET", "/api/v1/vector/config").body;
    // The operator's records, made without a key.
    ASSERT_EQ(
        call("POST", "/api/v1/git/forges", R"({"type":"gitea","url":"http://127.0.0.1:9"})").status,
        201);
    ASSERT_EQ(call("POST", "/api/v1/data/agents", R"({"id":"op-agent","name":"mine"})").status,
              201);
    ASSERT_EQ(call("POST", "/api/v1/cicd/pipelines", R"({"forge":"f","repo":"r"})").status, 201);
    const std::string forges = call("GET", "/api/v1/git/forges").body;
    const std::string pipelines = call("GET", "/api/v1/cicd/pipelines").body;
    const std::string own_record = call("GET", "/api/v1/tenants/ta").body;
    const HeaderList key = {{"X-API-Key", "ta.k1"}};
    const std::string pad(100 * 1024, 'p');
    struct Row {
        const char* method;
        const char* path;
        std::string body;
        int status;  // with ta's key
    };
    const std::vector<Row> rows = {
        // A body naming another tenant, or none where the route would fall back to "default".
        {"POST", "/api/v1/workspaces", R"({"id":"proj","tenant_id":"tb"})", 403},
        {"POST", "/api/v1/workspaces", R"({"id":"proj"})", 403},
        {"POST", "/api/v1/workspaces", R"({"id":"proj","tenant_id":"ta"})", 201},
        // A task output past 64 KiB waits in its file, and its handler streams it from there:
        // the tenant it names is read from the file, with the same checks.
        {"PUT", "/api/v1/outputs/big", R"({"pad":")" + pad + R"(","tenant_id":"tb"})", 403},
        {"PUT", "/api/v1/outputs/big", R"({"tenant_id":{"id":"ta"},"pad":")" + pad + "\"}", 403},
        {"PUT", "/api/v1/outputs/big", "\xEF\xBB\xBF{\"tenant_id\":\"ta\",\"pad\":\"" + pad + "\"}",
         400},
        {"PUT", "/api/v1/outputs/big", R"({"tenant_id":"ta","pad":")" + pad + "\xFF\"}", 400},
        {"PUT", "/api/v1/outputs/big", R"({"tenant_id":"ta","pad":")" + pad, 400},
        {"PUT", "/api/v1/outputs/big",
         R"({"tenant_id":"tb","pad":")" + pad + R"(","tenant_id":"ta"})", 201},
        {"POST", "/api/v1/vector/search", R"({"tenant_id":"tb","query":"x"})", 403},
        {"POST", "/api/v1/vector/ingest", R"({"tenant_id":"tb","text":"x"})", 403},
        {"POST", "/api/v1/vector/text-search", R"({"query":"x"})", 403},
        // Paths naming another tenant.
        {"GET", "/api/v1/tenants/tb", "", 403},
        {"GET", "/api/v1/tenants/ta", "", 200},
        {"GET", "/api/v1/vector/namespaces/tb", "", 403},
        {"POST", "/api/v1/vector/namespaces/tb", R"({"id":"n"})", 403},
        {"DELETE", "/api/v1/vector/documents/tb/n/d1", "", 403},
        {"GET", "/api/v1/vector/sources/tb/n", "", 403},
        {"GET", "/api/v1/vector/namespaces/ta", "", 200},
        {"GET", "/api/v1/storage/tb/", "", 403},
        {"GET", "/api/v1/swarms/tb", "", 403},
        // A "?" in the tenant's segment, as sent or encoded, is part of the tenant's name.
        {"GET", "/api/v1/tenants/ta?eu", "", 403},
        {"GET", "/api/v1/tenants/ta%3Feu", "", 403},
        {"GET", "/api/v1/tenants/ta?eu/usage", "", 403},
        {"PUT", "/api/v1/storage/ta?eu/x.txt", "mine", 403},
        {"PUT", "/api/v1/storage/ta%3Feu/x.txt", "mine", 403},
        {"GET", "/api/v1/storage/ta?eu/kept.txt", "", 403},
        {"DELETE", "/api/v1/storage/ta%3Feu/kept.txt", "", 403},
        {"GET", "/api/v1/swarms/ta?eu", "", 403},
        {"GET", "/api/v1/vector/namespaces/ta?eu", "", 403},
        // The key's own tenant, a query string after the tenant's segment: as before.
        {"PUT", "/api/v1/storage/ta/notes.txt?v=1", "mine", 201},
        {"GET", "/api/v1/storage/ta/notes.txt?v=1", "", 200},
        {"GET", "/api/v1/tenants/ta/usage", "", 200},
        // Routes across tenants and daemon configuration.
        {"GET", "/api/v1/tenants", "", 403},
        {"POST", "/api/v1/tenants", R"({"id":"tc","api_keys":["tc.k1"]})", 403},
        {"GET", "/api/v1/models", "", 403},
        {"POST", "/api/v1/models", R"({"id":"m1"})", 403},
        {"DELETE", "/api/v1/models/m0", "", 403},
        {"PUT", "/api/v1/vector/config", R"({"enabled":false})", 403},
        {"GET", "/api/v1/nfs/config", "", 403},
        {"POST", "/api/v1/nfs/mounts", R"({"id":"m","remote_host":"h","local_mount_point":"/x"})",
         403},
        {"POST", "/api/v1/data/sources", R"({"id":"s","type":"sqlite"})", 403},
        {"DELETE", "/api/v1/data/sources/s0", "", 403},
        // Records of the whole daemon: the operator's forges, sandboxes, agent catalogue and
        // pipelines, and tenant records (its own included).
        {"GET", "/api/v1/git/forges", "", 403},
        {"DELETE", "/api/v1/git/forges", "", 403},
        {"POST", "/api/v1/sandboxes/sb-1/stop", "", 403},
        {"DELETE", "/api/v1/sandboxes/sb-1", "", 403},
        {"PUT", "/api/v1/data/agents/op-agent", R"({"name":"taken"})", 403},
        {"DELETE", "/api/v1/data/agents/op-agent", "", 403},
        {"GET", "/api/v1/cicd/pipelines", "", 403},
        {"PUT", "/api/v1/tenants/ta",
         R"({"storage_quota_gb":100000,"api_keys":["ta.k1"],"db_access":["*"]})", 403},
        {"DELETE", "/api/v1/tenants/ta", R"({"force":true})", 403},
        // Routes of no tenant stay open to it.
        {"GET", "/health", "", 200},
        {"GET", "/api/v1/data/sources", "", 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + row.body);
        const HttpResponse reply = call(row.method, row.path, row.body, key);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        if (row.status == 403) {
            EXPECT_EQ(reply.body, errorBody("Access denied"));
        }
    }
    // Nothing was done in tenants tb or ta?eu, in "default" or in the daemon's configuration.
    EXPECT_EQ(call("GET", "/api/v1/storage/ta%3Feu/kept.txt").body, "theirs");
    EXPECT_EQ(call("GET", "/api/v1/storage/ta%3Feu/x.txt").status, 404);
    EXPECT_EQ(call("GET", "/api/v1/storage/ta/notes.txt%3Fv=1").body, "mine");
    EXPECT_EQ(call("GET", "/api/v1/storage/tb/workspaces/proj").status, 404);
    EXPECT_EQ(call("GET", "/api/v1/storage/default/workspaces/proj").status, 404);
    EXPECT_EQ(call("GET", "/api/v1/tenants/tc").status, 404);
    EXPECT_EQ(call("GET", "/api/v1/nfs/mounts").body, "[]");
    EXPECT_EQ(call("GET", "/api/v1/vector/config").body, vector_config);
    EXPECT_EQ(call("GET", "/api/v1/git/forges").body, forges);
    EXPECT_EQ(call("GET", "/api/v1/cicd/pipelines").body, pipelines);
    EXPECT_EQ(json::parse(call("GET", "/api/v1/data/agents/op-agent").body).value("name", ""),
              "mine");
    EXPECT_EQ(call("GET", "/api/v1/tenants/ta").body, own_record);
    EXPECT_EQ(call("GET", "/health", "", key).status, 200);  // its keys are kept
    // Requests without a key are unchanged: they reach any tenant.
    EXPECT_EQ(call("GET", "/api/v1/tenants").status, 200);
    EXPECT_EQ(call("POST", "/api/v1/workspaces", R"({"id":"proj","tenant_id":"tb"})").status, 201);
}

// Handlers skip a byte-order mark and replace bytes that are not UTF-8 before they parse: a
// key's body that needs either is refused before any handler, so no body names one tenant to
// the check and another to the handler.
TEST_F(PathIdsTest, KeyBodiesTheCheckCouldReadOtherwiseThanTheHandlerAreRefused) {
    const HeaderList key = tenantWithKeyBesideAnother();
    const std::string bom = "\xEF\xBB\xBF";
    const std::string bad_byte = "\xFF";
    const std::string mark = "Request body starts with a byte-order mark";
    const std::string not_utf8 = "Request body is not valid UTF-8";
    struct Row {
        const char* path;
        std::string body;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"/api/v1/workspaces", bom + R"({"id":"wsB","tenant_id":"tb"})", mark},
        {"/api/v1/workspaces", R"({"id":"wsC","tenant_id":"tb","name":"a)" + bad_byte + R"("})",
         not_utf8},
        {"/api/v1/vector/text-search",
         bom + R"({"tenant_id":"tb","namespace_id":"notes","query":"merger"})", mark},
        {"/api/v1/vector/text-search",
         R"({"tenant_id":"tb","namespace_id":"notes","query":"merger)" + bad_byte + R"("})",
         not_utf8},
        {"/api/v1/vector/search", R"({"tenant_id":"tb","query":")" + bad_byte + R"("})", not_utf8},
        {"/api/v1/vector/ingest", bom + R"({"tenant_id":"tb","text":"x"})", mark},
        // An overlong "/" and an encoded surrogate are no UTF-8 either.
        {"/api/v1/agents", R"({"id":"a1","tenant_id":"tb","name":")" + std::string("\xC0\xAF\"}"),
         not_utf8},
        {"/api/v1/agents",
         R"({"id":"a2","tenant_id":"tb","name":")" + std::string("\xED\xA0\x80\"}"), not_utf8},
        {"/api/v1/skills", bom + R"({"tenant_id":"tb","name":"s"})", mark},
        {"/api/v1/data/query", bom + R"({"source_id":"s","sql":"select 1"})", mark},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " " + row.body);
        const HttpResponse reply = call("POST", row.path, row.body, key);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(reply.body, errorBody(row.error));
    }
    EXPECT_EQ(call("GET", "/api/v1/storage/tb/workspaces/wsB").status, 404);
    EXPECT_EQ(call("GET", "/api/v1/storage/tb/workspaces/wsC").status, 404);
    // The same bodies without the mark or the bad byte are judged as before.
    EXPECT_EQ(call("POST", "/api/v1/workspaces", R"({"id":"wsB","tenant_id":"tb"})", key).status,
              403);
    EXPECT_EQ(call("POST", "/api/v1/workspaces", R"({"id":"wsB","tenant_id":"ta"})", key).status,
              201);
    // Requests without a key are read as before.
    EXPECT_EQ(call("POST", "/api/v1/workspaces", bom + R"({"id":"wsD","tenant_id":"tb"})").status,
              201);
}

// A key's body on a route where it may name the tenant is read once, before any handler, and
// that reading is handed on: a body the check cannot read as JSON is refused with what kept it
// from reading it (a number out of range named by its place), whichever handler the route has,
// and nothing of it is stored.
TEST_F(PathIdsTest, KeyBodiesTheCheckCannotReadAsJsonAreRefusedBeforeAnyHandler) {
    const HeaderList key = tenantWithKeyBesideAnother();
    const std::string not_json = "Request body is not valid JSON";
    const std::string too_deep = "JSON nesting too deep";
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    struct Row {
        const char* method;
        const char* path;
        std::string body;
        int status;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"POST", "/api/v1/vector/text-search", R"({"tenant_id":"tb","namespace_id":)", 400,
         not_json},
        {"POST", "/api/v1/vector/search", R"({"tenant_id":"tb","query":"x"} trailing)", 400,
         not_json},
        {"POST", "/api/v1/workspaces", R"({"id":"wsE","tenant_id":"tb",})", 400, not_json},
        {"POST", "/api/v1/agents", "name=a1", 400, not_json},
        {"PUT", "/api/v1/outputs/o1", R"({"tenant_id":"tb")", 400, not_json},
        {"POST", "/api/v1/data/query", R"({"source_id":"s","sql":)" + deep + "}", 400, too_deep},
        {"POST", "/api/v1/git/repos", deep, 400, too_deep},
        {"POST", "/api/v1/workspaces", R"({"id":"wsE","tenant_id":"tb","quota":{"gb":1e400}})", 400,
         "quota.gb is a number out of range: 1e400"},
        {"POST", "/api/v1/vector/search", R"({"tenant_id":"tb","top_k":[0,-1e400]})", 400,
         "top_k[1] is a number out of range: -1e400"},
        {"PUT", "/api/v1/outputs/nul", R"({"a\u0000b":1e400})", 400,
         R"(a\u0000b is a number out of range: 1e400)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + row.body.substr(0, 80));
        const HttpResponse reply = call(row.method, row.path, row.body, key);
        EXPECT_EQ(reply.status, row.status) << reply.body.substr(0, 200);
        EXPECT_EQ(reply.body, errorBody(row.error));
    }
    EXPECT_EQ(call("GET", "/api/v1/storage/tb/workspaces/wsE").status, 404);
    EXPECT_EQ(call("GET", "/api/v1/outputs/o1", "", key).status, 404);
    // Well-formed bodies reach their handlers as before, which read the check's document.
    EXPECT_EQ(call("POST", "/api/v1/workspaces", R"({"id":"wsE","tenant_id":"ta"})", key).status,
              201);
    EXPECT_EQ(call("POST", "/api/v1/workspaces", R"({"id":"wsF","tenant_id":"tb"})", key).status,
              403);
    const HttpResponse search =
        call("POST", "/api/v1/vector/text-search", R"({"namespace_id":"n","query":"q"})", key);
    EXPECT_EQ(search.status, 403) << search.body;  // no tenant named: the route means "default"
    // A request without a key is its handler's to answer, as before.
    EXPECT_EQ(call("POST", "/api/v1/workspaces", R"({"id":"wsG",)").status, 400);
}

// A file's bytes are no document: a key's upload of a workspace file is stored as sent, whatever
// it holds (bytes that are not UTF-8, a byte-order mark, JSON naming another tenant), also where
// the body is held in memory rather than spooled to a file.
TEST(KeyUploads, WorkspaceFilesAreStoredAsSentWhateverTheirBytes) {
    for (const char* backend : {"filesystem", "memory"}) {
        SCOPED_TRACE(backend);
        DaemonProcess daemon;
        json config = kq_test::daemonFolders(daemon);
        config.update({{"bind_address", "127.0.0.1"},
                       {"port", daemon.port()},
                       {"storage_backend", backend},
                       {"data_dir", daemon.dataDir()}});
        const std::string path = daemon.rootDir() + "/config.json";
        std::ofstream(path) << config.dump();
        daemon.setExactArgs({"--config", path});
        ASSERT_TRUE(daemon.start()) << daemon.output();
        auto call = [&daemon](const std::string& method, const std::string& target,
                              const std::string& body, const HeaderList& headers) {
            return kq_test::httpRequest(daemon.port(), method, target, body, headers);
        };
        ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"ta","api_keys":["ta.k1"]})", {}).status,
                  201);
        const HeaderList key = {{"X-API-Key", "ta.k1"}};
        ASSERT_EQ(call("POST", "/api/v1/workspaces", R"({"id":"w","tenant_id":"ta"})", key).status,
                  201);
        const std::vector<std::pair<const char*, std::string>> files = {
            {"binary.bin", std::string("\xFF\xFE\x00\x01 raw", 8)},
            {"marked.txt", "\xEF\xBB\xBFtext"},
            {"other.json", R"({"tenant_id":"tb","note":"a file, not a request"})"},
            {"broken.json", R"({"tenant_id":)"},
        };
        for (const auto& [name, content] : files) {
            SCOPED_TRACE(name);
            const std::string target = std::string("/api/v1/workspaces/w/files/") + name;
            const HttpResponse put = call("PUT", target, content, key);
            EXPECT_EQ(put.status, 200) << put.body;
            const HttpResponse got = call("GET", target, "", key);
            EXPECT_EQ(got.status, 200);
            EXPECT_EQ(got.body, content);
        }
    }
}

TEST_F(PathIdsTest, IdsLongerThanTheRecordIdLimitAreRefusedOnEveryCreate) {
    const std::string too_long(korvax::data::kMaxRecordIdBytes + 100, 'a');  // 355 bytes
    const std::string limit = "longer than the limit of ";
    const json with_id = {{"id", too_long}};
    struct Row {
        const char* method;
        std::string path;
        std::string body;
    };
    const std::vector<Row> rows = {
        {"POST", "/api/v1/agents", with_id.dump()},
        {"PUT", "/api/v1/agents/" + too_long, "{}"},
        {"PUT", "/api/v1/agents/" + too_long + "/state", "{}"},
        {"POST", "/api/v1/skills", with_id.dump()},
        {"PUT", "/api/v1/skills/" + too_long, "{}"},
        {"POST", "/api/v1/automations", with_id.dump()},
        {"POST", "/api/v1/workspaces", with_id.dump()},
        {"PUT", "/api/v1/workspaces/" + too_long + "/files/f.txt", "x"},
        // A file name within a workspace becomes a file name on disk just as an id does.
        {"PUT", "/api/v1/workspaces/w/files/" + too_long, "x"},
        {"PUT", "/api/v1/workspaces/w/files/sub/" + too_long + "/f.txt", "x"},
        {"PUT", "/api/v1/outputs/" + too_long, "{}"},
        {"PUT", "/api/v1/swarms/default/" + too_long + "/result", "{}"},
        {"POST", "/api/v1/git/repos", json{{"id", too_long}, {"url", "https://h/r.git"}}.dump()},
        {"POST", "/api/v1/data/agents", with_id.dump()},
        {"POST", "/api/v1/models", with_id.dump()},
        {"POST", "/api/v1/data/sources", json{{"id", too_long}, {"type", "sqlite"}}.dump()},
        {"POST", "/api/v1/nfs/mounts",
         json{{"id", too_long}, {"remote_host", "h"}, {"local_mount_point", "/x"}}.dump()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path.substr(0, 40));
        const HttpResponse reply = call(row.method, row.path, row.body);
        EXPECT_EQ(reply.status, 400) << reply.body;
        const json error = json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(error.is_object()) << reply.body;
        EXPECT_NE(error.value("error", "").find(limit), std::string::npos) << reply.body;
    }
    // Ids of 200 bytes are taken.
    const std::string longest(200, 'b');
    EXPECT_EQ(call("POST", "/api/v1/agents", json{{"id", longest}}.dump()).status, 201);
    EXPECT_EQ(call("POST", "/api/v1/skills", json{{"id", longest}}.dump()).status, 201);
    EXPECT_EQ(call("PUT", "/api/v1/swarms/default/" + longest + "/result", "{}").status, 201);
    EXPECT_EQ(call("PUT", "/api/v1/outputs/" + longest, "{}").status, 201);
}

// A path segment holding a control byte is refused, so an id holding one could be stored but
// never read or removed: every create refuses it by the same rule, naming the field.
TEST_F(PathIdsTest, IdsHoldingControlCharactersAreRefusedOnEveryCreate) {
    struct Row {
        const char* collection;
        json extra;  // the other fields a create needs
        // What the refusal says: models held such ids to their own rule already.
        std::string refusal = "control characters";
    };
    const std::vector<Row> rows = {
        {"/api/v1/agents", json::object()},
        {"/api/v1/skills", json::object()},
        {"/api/v1/automations", json::object()},
        {"/api/v1/workspaces", json::object()},
        {"/api/v1/git/repos", {{"url", "https://h/r.git"}}},
        {"/api/v1/data/agents", json::object()},
        {"/api/v1/models", {{"name", "m"}}, "Invalid model ID"},
        {"/api/v1/data/sources", {{"type", "sqlite"}}},
        {"/api/v1/nfs/mounts", {{"remote_host", "h"}, {"local_mount_point", "/mnt/x"}}},
    };
    for (const std::string id : {"tab\tx", "lf\nx", "cr\rx", "del\x7fx", "esc\x1bx"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.collection) + " " + json(id).dump());
            json body = row.extra;
            body["id"] = id;
            const HttpResponse reply = call("POST", row.collection, body.dump());
            EXPECT_EQ(reply.status, 400) << reply.body;
            const json error = json::parse(reply.body, nullptr, false);
            ASSERT_TRUE(error.is_object()) << reply.body;
            EXPECT_NE(error.value("error", "").find(row.refusal), std::string::npos) << reply.body;
        }
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.collection);
        const HttpResponse listing = call("GET", row.collection);
        EXPECT_EQ(listing.status, 200);
        EXPECT_EQ(listing.body.find("\\t"), std::string::npos) << listing.body;
        EXPECT_EQ(listing.body.find("\\n"), std::string::npos) << listing.body;
    }
    // A record an earlier build stored under such an id stays listed.
    const std::filesystem::path skills =
        std::filesystem::path(daemon_->storageDir()) / "tenants" / "default" / "skills";
    std::filesystem::create_directories(skills);
    std::ofstream(skills / "old\tid.json") << json{{"id", "old\tid"}, {"name", "old"}}.dump();
    const HttpResponse listed = call("GET", "/api/v1/skills");
    EXPECT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find(R"("old\tid")"), std::string::npos) << listed.body;
    std::filesystem::remove(skills / "old\tid.json");

    // The same ids with a blank in place of the control byte are taken and read back.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.collection);
        json body = row.extra;
        body["id"] = "tab x";
        EXPECT_EQ(call("POST", row.collection, body.dump()).status, 201);
        EXPECT_EQ(call("GET", std::string(row.collection) + "/tab%20x").status, 200);
    }
}

TEST_F(PathIdsTest, IdsAsLongAsTheFileSystemHoldsAreTakenAlikeOnEveryRouteThatWrites) {
    // The longest id of a record named by a folder, and of one kept in "<id>.json".
    constexpr size_t kFolderLimit = 255;
    constexpr size_t kJsonFileLimit = 250;
    struct Row {
        const char* what;
        size_t limit;
        std::string method;
        std::function<std::string(const std::string&)> path;
        std::function<std::string(const std::string&)> body;
        int status;  // of a write at the limit
        // Made before the write, for an id (the record that a write under it belongs to).
        std::function<void(const std::string&)> before = nullptr;
    };
    const auto withId = [](const std::string& id) { return json{{"id", id}}.dump(); };
    const auto empty = [](const std::string&) { return std::string("{}"); };
    const auto agent = [this](const std::string& id) {
        ASSERT_EQ(call("PUT", "/api/v1/agents/" + id, "{}").status, 200);
    };
    const auto automation = [this](const std::string& id) {
        ASSERT_EQ(call("PUT", "/api/v1/automations/" + id, "{}").status, 200);
    };
    const auto workspace = [this](const std::string& id) {
        ASSERT_EQ(call("POST", "/api/v1/workspaces", json{{"id", id}}.dump()).status, 201);
    };
    const auto at = [](std::string prefix, std::string suffix = "") {
        return [=](const std::string& id) { return prefix + id + suffix; };
    };
    const auto fixed = [](std::string path) { return [=](const std::string&) { return path; }; };
    const std::vector<Row> rows = {
        {"agent create", kFolderLimit, "POST", fixed("/api/v1/agents"), withId, 201},
        {"agent replace", kFolderLimit, "PUT", at("/api/v1/agents/"), empty, 200},
        {"agent state", kFolderLimit, "PUT", at("/api/v1/agents/", "/state"), empty, 200, agent},
        {"skill create", kJsonFileLimit, "POST", fixed("/api/v1/skills"), withId, 201},
        {"skill replace", kJsonFileLimit, "PUT", at("/api/v1/skills/"), empty, 200},
        {"automation create", kJsonFileLimit, "POST", fixed("/api/v1/automations"), withId, 201},
        {"automation replace", kJsonFileLimit, "PUT", at("/api/v1/automations/"), empty, 200},
        {"automation enable", kJsonFileLimit, "POST", at("/api/v1/automations/", "/enable"), empty,
         200, automation},
        {"workspace create", kFolderLimit, "POST", fixed("/api/v1/workspaces"), withId, 201},
        {"workspace file", kFolderLimit, "PUT", at("/api/v1/workspaces/", "/files/f.txt"),
         [](const std::string&) { return std::string("x"); }, 200, workspace},
        {"name in a workspace file's path", kFolderLimit, "PUT", at("/api/v1/workspaces/w/files/"),
         [](const std::string&) { return std::string("x"); }, 200,
         [&](const std::string&) { workspace("w"); }},
        {"task output", kFolderLimit, "PUT", at("/api/v1/outputs/"), empty, 201},
        {"swarm result", kFolderLimit, "PUT", at("/api/v1/swarms/default/", "/result"), empty, 201},
        {"agent definition", kFolderLimit, "POST", fixed("/api/v1/data/agents"), withId, 201},
    };
    char fill = 'a';
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row its own letter: no row meets a record another row made.
        const std::string longest(row.limit, fill);
        const std::string too_long(row.limit + 1, fill);
        ++fill;
        if (row.before) {
            row.before(longest);
            ASSERT_FALSE(HasFatalFailure());
        }
        const HttpResponse taken = call(row.method, row.path(longest), row.body(longest));
        EXPECT_EQ(taken.status, row.status) << taken.body;
        const HttpResponse refused = call(row.method, row.path(too_long), row.body(too_long));
        EXPECT_EQ(refused.status, 400) << refused.body;
        EXPECT_NE(refused.body.find("longer than the limit of " + std::to_string(row.limit) +
                                    " bytes for record ids"),
                  std::string::npos)
            << refused.body;
    }
    // What was written under the longest ids is read and deleted like any other record.
    const std::string skill(kJsonFileLimit, 'd');
    EXPECT_EQ(json::parse(call("GET", "/api/v1/skills/" + skill).body).value("id", ""), skill);
    EXPECT_EQ(call("DELETE", "/api/v1/skills/" + skill).status, 200);
    const std::string agent_id(kFolderLimit, 'b');
    EXPECT_EQ(call("GET", "/api/v1/agents/" + agent_id).status, 200);
    EXPECT_EQ(call("DELETE", "/api/v1/agents/" + agent_id).status, 200);
    // A repository's sync writes its record: an id no record can have is refused the same way.
    const HttpResponse sync =
        call("POST", "/api/v1/git/repos/" + std::string(kFolderLimit + 1, 'r') + "/sync");
    EXPECT_EQ(sync.status, 400) << sync.body;
    EXPECT_NE(sync.body.find("longer than the limit of 255 bytes"), std::string::npos) << sync.body;
}

TEST_F(PathIdsTest, MissingRecordsAndNumbersOutOfRangeAreTheClientsErrors) {
    ASSERT_EQ(call("POST", "/api/v1/workspaces", R"({"id":"w1"})").status, 201);
    struct Row {
        const char* method;
        const char* path;
        const char* error;
    };
    const std::vector<Row> rows = {
        {"DELETE", "/api/v1/workspaces/missing", "Workspace not found"},
        {"GET", "/api/v1/workspaces/missing/files", "Workspace not found"},
        {"DELETE", "/api/v1/workspaces/w1/files/missing.txt", "File not found"},
        {"DELETE", "/api/v1/git/repos/missing", "Repository not found"},
        {"GET", "/api/v1/git/repos/missing/files", "Repository not found"},
        {"DELETE", "/api/v1/agents/missing", "Agent not found"},
        {"DELETE", "/api/v1/skills/missing", "Skill not found"},
        {"DELETE", "/api/v1/automations/missing", "Automation not found"},
        {"DELETE", "/api/v1/outputs/missing", "Output not found"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        const HttpResponse reply = call(row.method, row.path);
        EXPECT_EQ(reply.status, 404) << reply.body;
        EXPECT_EQ(reply.body, errorBody(row.error));
    }

    const HttpResponse query =
        call("POST", "/api/v1/data/query",
             R"({"source_id":"s","sql":"SELECT 1","timeout_ms":2147483648})");
    EXPECT_EQ(query.status, 400);
    EXPECT_EQ(
        query.body,
        errorBody("timeout_ms must be an integer from -2147483648 to 2147483647, not 2147483648"));
}

// A path for a row of the route table: "{tenant}" named `tenant`, "*" one segment, and a final
// "**" either nothing or one more segment.
std::string concretePath(const std::string& pattern, const std::string& tenant, bool deeper) {
    std::string path = pattern;
    for (size_t at = path.find("{tenant}"); at != std::string::npos; at = path.find("{tenant}")) {
        path.replace(at, 8, tenant);
    }
    const bool any_rest = path.size() >= 3 && path.compare(path.size() - 3, 3, "/**") == 0;
    if (any_rest) {
        path.erase(path.size() - 3);
        if (deeper || path.empty()) {
            path += "/x";
        }
    }
    for (size_t at = path.find("/*"); at != std::string::npos; at = path.find("/*")) {
        path.replace(at, 2, "/x");
    }
    return path;
}

TEST_F(PathIdsTest, EveryRouteOfTheTableKeepsATenantKeyInItsTenant) {
    using korvax::data::RouteScope;
    // Every shared data source granted, so that only the tenant scope decides here.
    ASSERT_EQ(
        call("POST", "/api/v1/tenants", R"({"id":"ta","api_keys":["ta.k1"],"db_access":["*"]})")
            .status,
        201);
    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"tb"})").status, 201);
    ASSERT_EQ(call("PUT", "/api/v1/storage/tb/x", "tb's").status, 201);
    const HeaderList key = {{"X-API-Key", "ta.k1"}};
    const std::string other_tenant_body = R"({"tenant_id":"tb","id":"x"})";
    int walked = 0;
    for (const korvax::data::RouteScopeRule& rule : korvax::data::routeScopeRules()) {
        const std::vector<std::string> methods =
            std::string(rule.method) == "*"
                ? std::vector<std::string>{"GET", "POST", "PUT", "DELETE"}
                : std::vector<std::string>{rule.method};
        for (const bool deeper : {false, true}) {
            const std::string path = concretePath(rule.pattern, "tb", deeper);
            for (const std::string& method : methods) {
                const RouteScope scope = korvax::data::routeScopeOf(method, path).scope;
                SCOPED_TRACE(method + " " + path + " (" + korvax::data::routeScopeName(scope) +
                             ")");
                const bool read = method == "GET";
                const HttpResponse reply = call(method, path, read ? "" : other_tenant_body, key);
                ++walked;
                switch (scope) {
                    case RouteScope::kDaemonWide:
                    case RouteScope::kTenantInPath:   // tenant tb, not the key's
                    case RouteScope::kDefaultTenant:  // tenant "default", not the key's
                        EXPECT_EQ(reply.status, 403) << reply.body;
                        EXPECT_EQ(reply.body, errorBody("Access denied"));
                        break;
                    case RouteScope::kRequestTenant:
                    case RouteScope::kBodyTenant:
                    case RouteScope::kShared:
                        // Reads act in the key's tenant; a body naming another goes no further.
                        EXPECT_EQ(reply.status == 403, !read) << reply.body;
                        break;
                    case RouteScope::kStatus:
                        EXPECT_NE(reply.status, 403) << reply.body;
                        break;
                }
            }
        }
    }
    EXPECT_GT(walked, 100);
    // Tenant tb's files and record are as they were; its own path still serves the key.
    EXPECT_EQ(call("GET", "/api/v1/storage/tb/x").body, "tb's");
    EXPECT_EQ(call("GET", "/api/v1/tenants/tb").status, 200);
    EXPECT_NE(call("GET", "/api/v1/storage/ta/", "", key).status, 403);
}

}  // namespace

namespace {

// Every integer a route takes is read by one rule: a value that is no integer of the field's
// range (a fraction, a boolean, a text, null, a number beyond it) is refused with 400 naming the
// field, its range and the value as sent, never cut, wrapped, held at an end or read as 1 and 0.
TEST_F(PathIdsTest, IntegersOfEveryRouteAreReadByOneRule) {
    const std::string kInt32 = "-2147483648 to 2147483647";
    const std::string kInt64 = "-9223372036854775808 to 9223372036854775807";
    struct Row {
        const char* method;
        const char* path;
        std::string body;  // "@" stands for the value sent
        std::string field;
        std::string range;
    };
    const std::vector<Row> rows = {
        {"POST", "/api/v1/nfs/mounts",
         R"({"id":"m1","remote_host":"h","local_mount_point":"/mnt/m1","remote_port":@})",
         "remote_port", kInt32},
        {"PUT", "/api/v1/nfs/config", R"({"global":{"nfs_port":@}})", "global.nfs_port", kInt32},
        {"POST", "/api/v1/nfs/exports", R"({"export_id":@})", "export_id", "0 to 2147483647"},
        {"POST", "/api/v1/vector/search", R"({"namespace_id":"n","query_embedding":[1],"top_k":@})",
         "top_k", kInt32},
        {"POST", "/api/v1/vector/text-search", R"({"query":"q","limit":@})", "limit", kInt32},
        {"POST", "/api/v1/vector/namespaces/t1", R"({"id":"n","embedding_dim":@})", "embedding_dim",
         kInt32},
        {"POST", "/api/v1/vector/documents/t1/n",
         R"({"documents":[{"id":"d","content":"c","chunk_index":@}]})", "chunk_index", kInt32},
        {"PUT", "/api/v1/vector/config", R"({"chunk_size":@})", "chunk_size", kInt32},
        {"PUT", "/api/v1/vector/config", R"({"search_threads":@})", "search_threads", kInt32},
        {"PUT", "/api/v1/vector/config", R"({"embedding":{"dimension":@}})", "dimension", kInt32},
        {"POST", "/api/v1/tenants", R"({"id":"n1","retention_days":@})", "retention_days", kInt32},
        {"POST", "/api/v1/tenants", R"({"id":"n1","storage_quota_bytes":@})", "storage_quota_bytes",
         kInt64},
        {"POST", "/api/v1/data/sources", R"({"id":"s1","type":"sqlite","port":@})", "port", kInt32},
        {"POST", "/api/v1/data/sources",
         R"({"id":"s1","type":"sqlite","pool_config":{"max_connections":@}})", "max_connections",
         kInt32},
        {"POST", "/api/v1/data/query", R"({"source_id":"s","sql":"SELECT 1","timeout_ms":@})",
         "timeout_ms", kInt32},
        {"POST", "/api/v1/data/query", R"({"source_id":"s","sql":"SELECT 1","max_rows":@})",
         "max_rows", kInt32},
        {"POST", "/api/v1/models", R"({"id":"m1","size_bytes":@})", "size_bytes",
         "0 to 9223372036854775807"},
        {"POST", "/api/v1/science/query", R"({"provider":"uniprot","timeout_ms":@})", "timeout_ms",
         kInt32},
        {"POST", "/api/v1/sandboxes", R"({"image":"img","timeout":@})", "timeout", kInt32},
        {"POST", "/api/v1/cicd/analyze", R"({"log":"x","run_id":@})", "run_id", kInt32},
    };
    const std::vector<std::string> sent = {"1.5",  "true", "false",  "\"7\"",
                                           "null", "[3]",  "-1e300", "18446744073709551616"};
    for (const Row& row : rows) {
        for (const std::string& value : sent) {
            std::string body = row.body;
            body.replace(body.find('@'), 1, value);
            SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + body);
            const HttpResponse reply = call(row.method, row.path, body);
            EXPECT_EQ(reply.status, 400);
            const json shown = json::parse(value);
            EXPECT_EQ(
                json::parse(reply.body).value("error", ""),
                row.field + " must be an integer from " + row.range + ", not " + shown.dump());
        }
    }
    // Values beyond 32 bits that wrapped to small numbers are refused where 32 bits are the range.
    for (const Row& row : rows) {
        if (row.range != kInt32) {
            continue;
        }
        std::string body = row.body;
        body.replace(body.find('@'), 1, "4294967297");
        SCOPED_TRACE(body);
        EXPECT_EQ(call(row.method, row.path, body).status, 400);
    }
    // Nothing was made by the refused creates.
    EXPECT_EQ(call("GET", "/api/v1/tenants/n1").status, 404);
    EXPECT_EQ(call("GET", "/api/v1/models/m1").status, 404);
    EXPECT_EQ(json::parse(call("GET", "/api/v1/nfs/mounts").body), json::array());
    EXPECT_EQ(call("GET", "/api/v1/vector/namespaces/t1/n").status, 404);
}

}  // namespace
