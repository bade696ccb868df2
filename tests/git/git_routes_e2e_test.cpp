// End-to-end tests of the git routes: repository records in the requesting tenant's storage and
// forge records in memory, against the built daemon on a free loopback port.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/invisible_characters.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct Reply {
    int status;
    json body;
};

class GitRoutesTest : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }

    void start(std::vector<std::string> extra) {
        daemon_ = std::make_unique<kq_test::DaemonProcess>(std::move(extra));
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }

    kq_test::HttpResponse call(const std::string& method, const std::string& path,
                               const std::string& body = "",
                               const kq_test::HeaderList& headers = {}) {
        return kq_test::httpRequest(daemon_->port(), method, path, body, headers);
    }
    Reply callJson(const std::string& method, const std::string& path, const std::string& body = "",
                   const kq_test::HeaderList& headers = {}) {
        const auto reply = call(method, path, body, headers);
        const json parsed = json::parse(reply.body, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << method << " " << path << ": " << reply.body;
        return {reply.status, parsed};
    }
    json createRepo(const json& request, const kq_test::HeaderList& headers = {}) {
        const Reply reply = callJson("POST", "/api/v1/git/repos", request.dump(), headers);
        EXPECT_EQ(reply.status, 201) << reply.body;
        return reply.body;
    }
    void putFile(const std::string& tenant_path, const std::string& bytes) {
        const auto reply = call("PUT", "/api/v1/storage/" + tenant_path, bytes);
        ASSERT_EQ(reply.status, 201) << reply.body;
    }
    fs::path tenantDir(const std::string& tenant) const {
        return fs::path(daemon_->storageDir()) / "tenants" / tenant;
    }

    std::unique_ptr<kq_test::DaemonProcess> daemon_;
};

std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- Repository records
// ---------------------------------------------------------------------------

TEST_F(GitRoutesTest, RepositoryRecordLivesThroughCreateReadSyncAndDelete) {
    const json created = createRepo({{"url", "https://forge.example/a/b.git"}});
    const std::string id = created.value("id", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("repo-data-[0-9a-f]{3}"))) << id;
    EXPECT_EQ(created["branch"], "main");
    EXPECT_EQ(created["status"], "pending");
    EXPECT_EQ(created["tenant_id"], "default");
    EXPECT_EQ(created["url"], "https://forge.example/a/b.git");
    EXPECT_TRUE(created["created_at"].is_number_integer());
    EXPECT_FALSE(created.contains("last_sync"));

    // The record is stored compact and served back byte for byte as JSON.
    const auto read = call("GET", "/api/v1/git/repos/" + id);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.header("Content-Type"), "application/json");
    EXPECT_EQ(read.body, created.dump());
    EXPECT_EQ(readWhole(tenantDir("default") / "repos" / id / "repo.json"), created.dump());

    const Reply listed = callJson("GET", "/api/v1/git/repos");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, json({{"repos", json::array({created})}}));

    const Reply synced = callJson("POST", "/api/v1/git/repos/" + id + "/sync");
    EXPECT_EQ(synced.status, 200);
    EXPECT_EQ(synced.body, json({{"repo_id", id}, {"synced", true}}));
    json after = json::parse(call("GET", "/api/v1/git/repos/" + id).body);
    EXPECT_EQ(after["status"], "synced");
    EXPECT_TRUE(after["last_sync"].is_number_integer());
    after.erase("last_sync");
    after["status"] = "pending";
    EXPECT_EQ(after, created) << "a sync keeps every other key";

    EXPECT_EQ(callJson("DELETE", "/api/v1/git/repos/" + id).body, json({{"deleted", true}}));
    EXPECT_FALSE(fs::exists(tenantDir("default") / "repos" / id));
    const Reply again = callJson("DELETE", "/api/v1/git/repos/" + id);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, json({{"error", "Repository not found"}}));
    EXPECT_EQ(callJson("GET", "/api/v1/git/repos/" + id).body,
              json({{"error", "Repository not found"}}));
    EXPECT_EQ(callJson("POST", "/api/v1/git/repos/" + id + "/sync").status, 404);
}

TEST_F(GitRoutesTest, RecordsBelongToTheTenantTheRequestNames) {
    ASSERT_EQ(call("POST", "/api/v1/tenants", R"({"id":"t1"})").status, 201);
    const kq_test::HeaderList t1 = {{"X-Tenant-Id", "t1"}};
    const json created =
        createRepo({{"url", "https://forge.example/u.git"}, {"id", "mine"}, {"branch", "dev"}}, t1);
    EXPECT_EQ(created["tenant_id"], "t1");
    EXPECT_EQ(created["branch"], "dev");
    EXPECT_TRUE(fs::exists(tenantDir("t1") / "repos" / "mine" / "repo.json"));

    EXPECT_EQ(callJson("GET", "/api/v1/git/repos").body, json({{"repos", json::array()}}));
    EXPECT_EQ(callJson("GET", "/api/v1/git/repos", "", t1).body["repos"].size(), 1u);
    EXPECT_EQ(call("GET", "/api/v1/git/repos/mine").status, 404);

    // A sync whose stamp cannot be written says so instead of claiming success, answering the
    // quota refusal as the storage route does.
    ASSERT_EQ(call("PUT", "/api/v1/tenants/t1", R"({"id":"t1","storage_quota_bytes":1})").status,
              200);
    const Reply full = callJson("POST", "/api/v1/git/repos/mine/sync", "", t1);
    EXPECT_EQ(full.status, 400);
    EXPECT_EQ(full.body["error"], "Storage quota exceeded for tenant: t1");
    EXPECT_EQ(json::parse(call("GET", "/api/v1/git/repos/mine", "", t1).body)["status"], "pending");

    // A tenant that does not exist cannot store a record.
    const Reply refused =
        callJson("POST", "/api/v1/git/repos", R"({"url":"https://forge.example/u.git"})",
                 {{"X-Tenant-Id", "ghost"}});
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body["error"], "Tenant not found or access denied: ghost");
}

TEST_F(GitRoutesTest, BadCreateBodiesStoreNothing) {
    const std::vector<std::string> bodies = {
        "",
        "not json",
        "[1,2]",
        "{}",
        R"({"url":null})",
        R"({"url":5})",
        R"({"url":"u","id":5})",
        R"({"url":"u","branch":false})",
        R"({"url":"u"} // c)",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const Reply reply = callJson("POST", "/api/v1/git/repos", body);
        EXPECT_EQ(reply.status, 400);
        // The JSON library's own message, e.g. "[json.exception.type_error.302] ...".
        EXPECT_NE(reply.body.value("error", "").find("[json.exception."), std::string::npos)
            << reply.body;
    }
    EXPECT_EQ(callJson("GET", "/api/v1/git/repos").body, json({{"repos", json::array()}}));
}

// A record's URL is where a clone would go: held to the clone address check when the record is
// made (400 naming why, nothing stored), while records an earlier build stored with such URLs are
// still listed, read, synced and removed.
TEST_F(GitRoutesTest, RecordsTakeOnlyCloneAddressesYetEarlierOnesStayListableAndRemovable) {
    const std::string control =
        "URL must not hold control characters, blanks or invisible characters";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {std::string("https://h/r\0x", 12), control + " (U+0000)"},
        {"https://h/r\xe2\x80\xae.git", control + " (U+202E)"},
        {"https://h/r\xe2\x80\x8b.git", control + " (U+200B)"},
        {"file:///etc/passwd",
         "URL must be an http://, https://, ssh:// or git:// address or host:path"},
        {"ext::sh -c touch% pwned", control + " (U+0020)"},
        {"ext::sh", "URL must be an http://, https://, ssh:// or git:// address or host:path"},
        {"--upload-pack=touch x", control + " (U+0020)"},
        {"--upload-pack=touch", "URL must not start with \"-\""},
        {"javascript:alert(1)",
         "URL must be an http://, https://, ssh:// or git:// address or host:path"},
        {"", "URL must not be empty"},
        {"https://***@forge.example/r.git",
         "URL holds the mask *** in place of its credentials: write them out"},
        {"h.example:ext::x",
         "URL must be an http://, https://, ssh:// or git:// address or host:path"},
        {"ssh://h.example:-p/x", "URL port must be a number from 1 to 65535 (-p)"},
        {"@h:p", "URL user name before \"@\" must not be empty"},
        {"git://h.example:0/x", "URL port must be a number from 1 to 65535 (0)"},
        {"https://h.example:99999/x", "URL port must be a number from 1 to 65535 (99999)"},
        // What libcurl and git read as the port is part of a password holding "/", "#" or "?".
        {"https://u:pa/PW9Qz7@127.0.0.1:1/o/r4.git",
         "URL port must be a number from 1 to 65535 (***)"},
        {"https://u:Pw9#Xq7LkZ@h:0/x", "URL port must be a number from 1 to 65535 (***)"},
        {"https://u:Kx7q?PW9Qz7@127.0.0.1/o/r4.git",
         "URL port must be a number from 1 to 65535 (***)"},
    };
    for (const auto& [url, why] : refused) {
        SCOPED_TRACE(url);
        const Reply reply =
            callJson("POST", "/api/v1/git/repos", json{{"url", url}, {"id", "bad"}}.dump());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, json({{"error", why}}));
    }
    EXPECT_FALSE(fs::exists(tenantDir("default") / "repos" / "bad"));
    for (const std::string url :
         {"https://forge.example/o/r.git", "ssh://forge.example:22/o/r", "git://forge.example/o/r",
          "git@forge.example:o/r.git", "gitea:o/r"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(createRepo({{"url", url}, {"id", "good"}})["url"], url);
    }

    // As an earlier build stored them.
    const std::vector<std::string> stored = {
        std::string("a\0b", 3), "file:///etc/passwd", "--upload-pack=touch x", "",
        "h\xe2\x80\xae",        "h.example:ext::x",   "ssh://h.example:-p/x"};
    for (size_t i = 0; i < stored.size(); ++i) {
        putFile("default/repos/old" + std::to_string(i) + "/repo.json",
                json{{"id", "old" + std::to_string(i)}, {"url", stored[i]}}.dump());
    }
    EXPECT_EQ(callJson("GET", "/api/v1/git/repos").body["repos"].size(), stored.size() + 1);
    for (size_t i = 0; i < stored.size(); ++i) {
        const std::string id = "old" + std::to_string(i);
        SCOPED_TRACE(id);
        const Reply read = callJson("GET", "/api/v1/git/repos/" + id);
        EXPECT_EQ(read.status, 200);
        EXPECT_EQ(read.body["url"], stored[i]);
        EXPECT_EQ(call("POST", "/api/v1/git/repos/" + id + "/sync").status, 200);
        EXPECT_EQ(callJson("DELETE", "/api/v1/git/repos/" + id).body, json({{"deleted", true}}));
    }
    EXPECT_EQ(callJson("GET", "/api/v1/git/repos").body["repos"].size(), 1u);
}

TEST_F(GitRoutesTest, HostileRepositoryIdsReachNothingButTheirOwnRecord) {
    createRepo({{"url", "https://forge.example/u.git"}, {"id", "keep"}});
    for (const std::string id : {"", ".", ".."}) {
        SCOPED_TRACE("id '" + id + "'");
        const Reply refused =
            callJson("POST", "/api/v1/git/repos",
                     json({{"url", "https://forge.example/u.git"}, {"id", id}}).dump());
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body, json({{"error", "Invalid repository id"}}));
        // A dot segment in the path is refused before the route; an empty id names no record.
        const int status = id.empty() ? 404 : 400;
        const json error = id.empty()
                               ? json({{"error", "Repository not found"}})
                               : json({{"error", "Path segment may not be \".\" or \"..\""}});
        for (const char* method : {"GET", "DELETE"}) {
            const Reply reply = callJson(method, "/api/v1/git/repos/" + id);
            EXPECT_EQ(reply.status, status) << method;
            EXPECT_EQ(reply.body, error) << method;
        }
        EXPECT_EQ(callJson("GET", "/api/v1/git/repos/" + id + "/files").status, status);
    }
    for (const std::string id : {"a/b", "a\\b"}) {
        EXPECT_EQ(callJson("POST", "/api/v1/git/repos",
                           json({{"url", "https://forge.example/u.git"}, {"id", id}}).dump())
                      .status,
                  400)
            << id;
    }
    EXPECT_TRUE(fs::exists(tenantDir("default") / "repos" / "keep" / "repo.json"));
    EXPECT_EQ(call("GET", "/api/v1/git/repos/keep").status, 200);
}

TEST_F(GitRoutesTest, SameIdReplacesTheRecordButGeneratedIdsNeverDo) {
    createRepo({{"url", "https://forge.example/first.git"}, {"id", "same"}});
    createRepo({{"url", "https://forge.example/second.git"}, {"id", "same"}});
    EXPECT_EQ(json::parse(call("GET", "/api/v1/git/repos/same").body)["url"],
              "https://forge.example/second.git");

    // Take most of the 4096 generated ids: a fresh record must land on a free one.
    const fs::path repos = tenantDir("default") / "repos";
    std::set<std::string> taken;
    for (int n = 0; n < 3000; ++n) {
        char id[32];
        std::snprintf(id, sizeof id, "repo-data-%03x", n);
        fs::create_directories(repos / id);
        std::ofstream(repos / id / "repo.json") << "{\"taken\":true}";
        taken.insert(id);
    }
    for (int n = 0; n < 5; ++n) {
        const std::string id =
            createRepo({{"url", "https://forge.example/fresh.git"}}).value("id", "");
        EXPECT_EQ(taken.count(id), 0u) << id << " replaced a stored record";
        taken.insert(id);
    }
    EXPECT_EQ(readWhole(repos / "repo-data-000" / "repo.json"), "{\"taken\":true}");
}

TEST_F(GitRoutesTest, ListingShowsBrokenRecordsByTheirFolderName) {
    createRepo({{"url", "https://forge.example/u.git"}, {"id", "good"}});
    putFile("default/repos/broken/repo.json", "not json");
    putFile("default/repos/array/repo.json", "[1,2]");
    putFile("default/repos/plain", "a file, not a folder");
    fs::create_directories(tenantDir("default") / "repos" / "empty");

    const Reply listed = callJson("GET", "/api/v1/git/repos");
    ASSERT_EQ(listed.status, 200);
    std::multiset<std::string> items;
    for (const json& item : listed.body["repos"]) {
        items.insert(item.dump());
    }
    EXPECT_EQ(items.count(R"({"id":"broken"})"), 1u);
    EXPECT_EQ(items.count(R"({"id":"array"})"), 1u);
    EXPECT_EQ(items.count(R"({"id":"plain"})"), 1u);
    EXPECT_EQ(items.count(R"({"id":"empty"})"), 1u);

    // A sync or a read cannot parse those records: they are left as they were and never served
    // as their bytes.
    for (const char* id : {"broken", "array"}) {
        for (const char* sub : {"/sync", ""}) {
            const Reply reply =
                callJson(*sub == 0 ? "GET" : "POST", std::string("/api/v1/git/repos/") + id + sub);
            EXPECT_EQ(reply.status, 500) << id << sub;
            EXPECT_EQ(reply.body.value("error", "").rfind("Repository record cannot be read: ", 0),
                      0u)
                << reply.body;
        }
    }
    EXPECT_EQ(readWhole(tenantDir("default") / "repos" / "broken" / "repo.json"), "not json");
    EXPECT_EQ(readWhole(tenantDir("default") / "repos" / "array" / "repo.json"), "[1,2]");
}

// A record nested far beyond any real one, stored through the raw storage route: skipped with a
// log line, the rest listed, its sync refused; the daemon lives, also after a restart.
TEST_F(GitRoutesTest, ARecordNestedTooDeepIsSkippedAndItsSyncRefused) {
    createRepo({{"url", "https://forge.example/u.git"}, {"id", "good"}});
    constexpr int kDepth = 60000;
    putFile("default/repos/deep/repo.json", std::string(kDepth, '[') + std::string(kDepth, ']'));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first start" : "after a restart");
        const Reply listed = callJson("GET", "/api/v1/git/repos");
        ASSERT_EQ(listed.status, 200);
        ASSERT_EQ(listed.body["repos"].size(), 1u) << listed.body;
        EXPECT_EQ(listed.body["repos"][0]["id"], "good");
        const Reply sync = callJson("POST", "/api/v1/git/repos/deep/sync");
        EXPECT_EQ(sync.status, 500);
        EXPECT_EQ(sync.body["error"], "JSON nesting too deep");
        EXPECT_EQ(call("GET", "/health").status, 200);
        daemon_->stop();
        EXPECT_NE(
            daemon_->err().find("[ZaveVozava] Skipping repository record nested too deep: deep"),
            std::string::npos)
            << daemon_->output();
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }
}

TEST_F(GitRoutesTest, CredentialsInUrlsAreMaskedInEveryReply) {
    const std::string secret_url = "https://user:s3cret-TOKEN@forge.example/org/repo.git";
    const std::string masked = "https://***@forge.example/org/repo.git";
    EXPECT_EQ(createRepo({{"url", secret_url}, {"id", "r"}})["url"], masked);
    EXPECT_EQ(callJson("GET", "/api/v1/git/repos/r").body["url"], masked);
    EXPECT_EQ(callJson("GET", "/api/v1/git/repos").body["repos"][0]["url"], masked);
    // The stored record keeps the URL the clone needs.
    EXPECT_EQ(json::parse(readWhole(tenantDir("default") / "repos" / "r" / "repo.json"))["url"],
              secret_url);

    const Reply added =
        callJson("POST", "/api/v1/git/forges",
                 json{{"type", "gitea"}, {"url", "https://ci:TOKEN@git.example/"}}.dump());
    ASSERT_EQ(added.status, 201) << added.body;
    EXPECT_EQ(added.body["url"], "https://***@git.example/");
    const std::string id = added.body["id"];
    EXPECT_EQ(callJson("GET", "/api/v1/git/forges/" + id).body["url"], "https://***@git.example/");
    const auto listed = call("GET", "/api/v1/git/forges");
    EXPECT_EQ(listed.body.find("TOKEN"), std::string::npos) << listed.body;
    EXPECT_EQ(daemon_->output().find("TOKEN"), std::string::npos);
    EXPECT_EQ(daemon_->output().find("s3cret"), std::string::npos);
}

// A record written again as the answers show it (its URL masked) keeps the stored credentials
// with the same scheme, host and port; the mask is never stored as credentials anywhere else
// (plain http, ssh or git where the credentials went over https, another port or host).
TEST_F(GitRoutesTest, ARecordWrittenBackMaskedKeepsItsCredentialsOnlyOnItsOrigin) {
    const std::string secret_url = "https://user:s3cret-TOKEN@forge.example/org/repo.git";
    const std::string masked = createRepo({{"url", secret_url}, {"id", "r"}})["url"];
    const auto storedUrl = [&] {
        return json::parse(readWhole(tenantDir("default") / "repos" / "r" / "repo.json"))["url"];
    };
    EXPECT_EQ(createRepo({{"url", masked}, {"id", "r"}, {"branch", "dev"}})["branch"], "dev");
    EXPECT_EQ(storedUrl(), secret_url);
    createRepo({{"url", "https://***@forge.example/org/other.git"}, {"id", "r"}});
    EXPECT_EQ(storedUrl(), "https://user:s3cret-TOKEN@forge.example/org/other.git");

    const json why = {
        {"error", "URL holds the mask *** in place of its credentials: write them out"}};
    for (const auto& [url, id] : std::vector<std::pair<std::string, std::string>>{
             {"https://***@elsewhere.example/org/repo.git", "r"},
             {"http://***@forge.example/org/other.git", "r"},
             {"ssh://***@forge.example/org/other.git", "r"},
             {"git://***@forge.example/org/other.git", "r"},
             {"https://***@forge.example:8443/org/other.git", "r"},
             {masked, "fresh"},
             {masked, ""}}) {
        SCOPED_TRACE(url + " as " + id);
        json body = {{"url", url}};
        if (!id.empty()) {
            body["id"] = id;
        }
        const Reply reply = callJson("POST", "/api/v1/git/repos", body.dump());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, why);
    }
    EXPECT_EQ(storedUrl(), "https://user:s3cret-TOKEN@forge.example/org/other.git");
    EXPECT_FALSE(fs::exists(tenantDir("default") / "repos" / "fresh"));
}

TEST_F(GitRoutesTest, AStoredRecordThatDoesNotParseIsNeverServedAsItsBytes) {
    const std::string secret = "https://bob:SECRET777@forge.example/org/repo.git";
    struct Row {
        const char* id;
        std::string stored;
        std::string error;  // what the reply's error starts with
    };
    const std::string url_member = "{\"url\":\"" + secret + "\",";
    const std::vector<Row> rows = {
        {"deep", url_member + "\"x\":" + std::string(200, '[') + std::string(200, ']') + "}",
         "JSON nesting too deep"},
        {"utf8", "{\"url\":\"" + secret + "\xFF\"}", "Repository record cannot be read: "},
        {"huge", url_member + "\"n\":1e999999}", "Repository record cannot be read: "},
        {"array", "[\"" + secret + "\"]", "Repository record cannot be read: not a JSON object"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        putFile(std::string("default/repos/") + row.id + "/repo.json", row.stored);
        for (const char* route : {"", "/sync"}) {
            const auto reply = call(*route == 0 ? "GET" : "POST",
                                    std::string("/api/v1/git/repos/") + row.id + route);
            EXPECT_EQ(reply.status, 500) << reply.body;
            const json error = json::parse(reply.body, nullptr, false);
            ASSERT_TRUE(error.is_object()) << reply.body;
            EXPECT_EQ(error.value("error", "").rfind(row.error, 0), 0u) << reply.body;
            EXPECT_EQ(reply.body.find("SECRET777"), std::string::npos) << reply.body;
        }
    }
    // The listing shows each of them by its name only.
    const auto listed = call("GET", "/api/v1/git/repos");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body.find("SECRET777"), std::string::npos) << listed.body;
    // A record that parses is served with its URL's credentials masked.
    putFile("default/repos/fine/repo.json", "{\"id\":\"fine\",\"url\":\"" + secret + "\"}");
    const Reply fine = callJson("GET", "/api/v1/git/repos/fine");
    EXPECT_EQ(fine.status, 200);
    EXPECT_EQ(fine.body["url"], "https://***@forge.example/org/repo.git");
}

TEST_F(GitRoutesTest, RepositoryFilesAreListedRecursivelyAndServedAsText) {
    createRepo({{"url", "https://forge.example/u.git"}, {"id", "r1"}});
    // A record never synced has no files yet: an empty listing, not a failure.
    const Reply none = callJson("GET", "/api/v1/git/repos/r1/files");
    EXPECT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(none.body, json({{"files", json::array()}}));
    EXPECT_EQ(callJson("GET", "/api/v1/git/repos/r2/files").status, 404);

    putFile("default/repos/r1/files/a.json", R"({"k":1})");
    putFile("default/repos/r1/files/sub/b.txt", "bee");
    for (const char* path : {"/api/v1/git/repos/r1/files", "/api/v1/git/repos/r1/files/"}) {
        SCOPED_TRACE(path);
        const Reply listed = callJson("GET", path);
        ASSERT_EQ(listed.status, 200);
        std::map<std::string, json> by_name;
        for (const json& file : listed.body["files"]) {
            by_name[file.value("name", "")] = file;
        }
        ASSERT_EQ(by_name.count("b.txt"), 1u) << listed.body;
        EXPECT_EQ(by_name["b.txt"]["size"], 3);
        EXPECT_EQ(by_name["b.txt"]["is_directory"], false);
        EXPECT_NE(by_name["b.txt"]["path"].get<std::string>().find("sub/b.txt"), std::string::npos);
        EXPECT_EQ(by_name["sub"]["is_directory"], true);
        EXPECT_EQ(by_name.count("a.json"), 1u);
    }
    const auto file = call("GET", "/api/v1/git/repos/r1/files/a.json");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.header("Content-Type"), "text/plain");
    EXPECT_EQ(file.body, R"({"k":1})");
    EXPECT_EQ(call("GET", "/api/v1/git/repos/r1/files/sub/b.txt").body, "bee");
    EXPECT_EQ(callJson("GET", "/api/v1/git/repos/r1/files/missing").body,
              json({{"error", "File not found"}}));
}

TEST_F(GitRoutesTest, DispatchAnswersEveryOtherPathAndMethod) {
    createRepo({{"url", "https://forge.example/u.git"}, {"id", "r1"}});
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {"PUT", "/api/v1/git/repos", 405, "Method not allowed"},
        {"PUT", "/api/v1/git/repos/r1", 405, "Method not allowed"},
        {"GET", "/api/v1/git/repos/r1/sync", 405, "Method not allowed"},
        {"POST", "/api/v1/git/repos/r1/files", 405, "Method not allowed"},
        {"PUT", "/api/v1/git/repos/r1/branches", 404, "Unknown git endpoint"},
        {"GET", "/api/v1/git/repos/r1/filesx", 404, "Unknown git endpoint"},
        {"GET", "/api/v1/git/repos?x=1", 404, "Git endpoint not found"},
        {"GET", "/api/v1/git/repos/r1?x=1", 404, "Repository not found"},
        {"GET", "/api/v1/git", 404, "Git endpoint not found"},
        {"GET", "/api/v1/git/", 404, "Git endpoint not found"},
        {"GET", "/api/v1/gitx", 404, "Git endpoint not found"},
        {"PATCH", "/api/v1/git/forges", 405, "Method not allowed"},
        {"POST", "/api/v1/git/forges/x", 405, "Method not allowed"},
        {"get", "/api/v1/git/repos", 405, "Method not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const Reply reply = callJson(c.method, c.path);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, json({{"error", c.error}}));
    }
}

// ---- Forge records ------------------------------------------------------------------------------

TEST_F(GitRoutesTest, ForgesAreAddedListedAndRemovedWithoutEverShowingTheirToken) {
    const std::string token = "tok-Secret-123";
    const Reply first = callJson(
        "POST", "/api/v1/git/forges",
        json({{"type", "gitea"}, {"url", "https://git.example"}, {"token", token}}).dump());
    ASSERT_EQ(first.status, 201);
    const std::string id = first.body.value("id", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("gitea-[0-9]+"))) << id;
    EXPECT_EQ(first.body, json({{"alias", "gitea"},
                                {"id", id},
                                {"message", "Forge added successfully"},
                                {"type", "gitea"},
                                {"url", "https://git.example"}}));

    // A second forge of the same type in the same second keeps the first.
    const Reply second =
        callJson("POST", "/api/v1/git/forges",
                 json({{"type", "gitea"}, {"url", "https://other"}, {"alias", "o"}}).dump(),
                 {{"X-Tenant-Id", "anyone"}});
    ASSERT_EQ(second.status, 201);
    EXPECT_NE(second.body["id"], id);
    EXPECT_EQ(second.body["alias"], "o");

    const auto listed = call("GET", "/api/v1/git/forges");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(json::parse(listed.body)["forges"].size(), 2u);
    const auto one = call("GET", "/api/v1/git/forges/" + id);
    EXPECT_EQ(
        json::parse(one.body),
        json({{"alias", "gitea"}, {"id", id}, {"type", "gitea"}, {"url", "https://git.example"}}));
    for (const auto& reply : {first.body.dump(), second.body.dump(), listed.body, one.body}) {
        EXPECT_EQ(reply.find(token), std::string::npos);
    }

    EXPECT_EQ(callJson("DELETE", "/api/v1/git/forges/" + id).body,
              json({{"message", "Forge deleted"}}));
    for (const char* method : {"GET", "DELETE"}) {
        EXPECT_EQ(callJson(method, "/api/v1/git/forges/" + id).body,
                  json({{"error", "Forge not found"}}));
    }
    EXPECT_EQ(callJson("DELETE", "/api/v1/git/forges").body,
              json({{"message", "All forges deleted"}}));
    EXPECT_EQ(callJson("GET", "/api/v1/git/forges").body, json({{"forges", json::array()}}));
    EXPECT_EQ(callJson("DELETE", "/api/v1/git/forges").status, 200);

    const kq_test::ProcessResult ended = daemon_->stop();
    EXPECT_EQ((ended.out + ended.err).find(token), std::string::npos);
}

TEST_F(GitRoutesTest, BadForgeBodiesChangeNothing) {
    struct Case {
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {"", "Invalid JSON"},
        {"{", "Invalid JSON"},
        {"null", "Invalid JSON"},
        {"[]", "Invalid JSON"},
        {R"({"type":5,"url":"u"})", "Invalid JSON"},
        {R"({"type":"t","url":"u","token":{}})", "Invalid JSON"},
        {R"({"url":"u"})", "type and url are required"},
        {R"({"type":"t","url":""})", "type and url are required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Reply reply = callJson("POST", "/api/v1/git/forges", c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, json({{"error", c.error}}));
    }
    EXPECT_EQ(callJson("GET", "/api/v1/git/forges").body, json({{"forges", json::array()}}));
}

// ---- Without storage -------------------------------------------------------------------------

TEST(GitRoutesWithoutStorage, EachRouteAnswersAsItsStorageCallFails) {
    kq_test::DaemonProcess daemon({"--no-storage"});
    ASSERT_TRUE(daemon.start()) << daemon.output();
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        json answer;
    };
    const json unavailable = {{"error", "Storage service not available"}};
    const Case cases[] = {
        {"GET", "/api/v1/git/repos", "", 200, {{"repos", json::array()}}},
        {"POST", "/api/v1/git/repos", R"({"url":"https://forge.example/u.git"})", 500, unavailable},
        {"DELETE", "/api/v1/git/repos/r1", "", 500, unavailable},
        {"GET", "/api/v1/git/repos/r1/files", "", 500, unavailable},
        {"GET", "/api/v1/git/repos/r1", "", 404, {{"error", "Repository not found"}}},
        {"POST", "/api/v1/git/repos/r1/sync", "", 404, {{"error", "Repository not found"}}},
        {"GET", "/api/v1/git/repos/r1/files/a", "", 404, {{"error", "File not found"}}},
        {"GET", "/api/v1/git/forges", "", 200, {{"forges", json::array()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto reply = kq_test::httpRequest(daemon.port(), c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(json::parse(reply.body, nullptr, false), c.answer);
    }
    const auto added = kq_test::httpRequest(daemon.port(), "POST", "/api/v1/git/forges",
                                            R"({"type":"github","url":"https://api"})");
    EXPECT_EQ(added.status, 201);
    // A forge is reached over http or https only: other schemes are refused when set, and so
    // are URLs holding control bytes or blanks.
    const std::string scheme = "URL must start with http:// or https://";
    const std::string control =
        "URL must not hold control characters, blanks or invisible characters";
    std::vector<std::pair<std::string, std::string>> refusals = {
        {"gopher://127.0.0.1:70/_x", scheme},
        {"file:///etc/hostname", scheme},
        {"ftp://host", scheme},
        {"host.example", scheme},
        {"https://host/x\r\nX-Injected: 1", control + " (U+000D)"},
        {"https://host/a b", control + " (U+0020)"},
        {"https://host/\x7f", control + " (U+007F)"},
        {"https://host/a\xc2\xa0z", control + " (U+00A0)"},
        {"https://host/x\xe2\x80\xa8X-Injected: 1", control + " (U+2028)"},
        {"https://host\xe2\x80\x8b.example/", control + " (U+200B)"},
        {"http:///x", "URL must name a host"},
        {"https://user@/x", "URL must name a host"},
        {"https://user:p@ss@host/x", "URL user information must not hold \"@\" (write it as %40)"},
        // Whatever stands before the last "@" may be a password: never quoted.
        {"https://u:Kx7q?PW9Qz7@127.0.0.1/o", "URL port must be a number from 1 to 65535 (***)"},
        {"https://u:Pw9#Xq7LkZ@h:0/x", "URL port must be a number from 1 to 65535 (***)"},
    };
    for (const kq_test::InvisibleCharacter& c : kq_test::invisibleCharacters()) {
        refusals.push_back({"https://host/a" + c.utf8 + "b", control + " (" + c.name + ")"});
    }
    for (const auto& [url, error] : refusals) {
        SCOPED_TRACE(url);
        const auto refused = kq_test::httpRequest(daemon.port(), "POST", "/api/v1/git/forges",
                                                  json{{"type", "gitea"}, {"url", url}}.dump());
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(json::parse(refused.body, nullptr, false), json({{"error", error}}));
    }
    const auto listed = kq_test::httpRequest(daemon.port(), "GET", "/api/v1/git/forges");
    EXPECT_EQ(json::parse(listed.body, nullptr, false)["forges"].size(), 1u);
}

}  // namespace
