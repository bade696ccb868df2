// A request's work refused memory at each of its allocations in turn, in the daemon's own process
// (so the test can aim the refusal): whatever allocation meets it, the daemon goes on, the answer
// is the route's own or a well-formed 413/503 error, the request memory budget is whole again
// afterwards, and what the request stores is either the version before it or the new one: a
// change answered 413 or 503 is not made, one answered as made is. And every structure shared
// between requests (caches, registries, pools, tables, records held in memory) is as it was or
// whole: the work of later requests that uses what the refused one touched is answered as it
// would be without the refusal.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "../models/gguf_builder.h"
#include "common/memory_account.h"
#include "common/sqlite_memory.h"
#include "daemon/data_daemon.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "stopped_requests.h"

namespace korvax::data {
namespace {

using json = nlohmann::json;
using kq_test::HttpResponse;
using stopped_requests::faultsSoFar;
namespace fs = std::filesystem;

// Refusals tried per route at most: a route with more allocations is refused at every k-th.
constexpr uint64_t kMostRefusalsPerRoute = 400;
// How long a finished request may take to give its memory back (its worker ends after the
// answer has gone).
constexpr auto kBudgetSettleTime = std::chrono::seconds(20);
constexpr int kEmbeddingDimension = 4;
// More namespaces than the vector service keeps open at once, so that its cache closes some of
// them, the ones a refused request touched among them.
constexpr int kNamespacesPastTheCache = 70;
// Refusals tried per route at most where each try is followed by the work that uses what the
// route touched: a route with more allocations is refused at every k-th.
constexpr uint64_t kMostRefusalsPerUsedRoute = 250;

class RequestMemoryRefusals : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // As the daemon's main does: SQLite's allocations are the request's too, refused in turn.
        ASSERT_TRUE(chargeSqliteMemoryToRequests());
        root_ = kq_test::makeTempDir("kq-memory-refusals-");
        ZaveVozavaConfig config = stopped_requests::inProcessConfig(root_, &port_);
        config.storage_enabled = true;
        config.storage_path = root_ + "/storage";
        config.agent_storage_enabled = true;
        config.vector_enabled = true;
        config.vector_path = root_ + "/vectors";
        config.embedding_url = "http://127.0.0.1:1/none";
        config.embedding_dimension = kEmbeddingDimension;
        config.ganesha_config_path = root_ + "/ganesha/ganesha.conf";
        fs::create_directories(root_ + "/ganesha");
        ZaveVozava& daemon = ZaveVozava::getInstance();
        ASSERT_TRUE(daemon.initialize(config));
        ASSERT_TRUE(daemon.start());
    }

    static void TearDownTestSuite() {
        stopMemoryRefusalInjection();
        ZaveVozava::getInstance().stop();
    }

    static HttpResponse call(const std::string& method, const std::string& path,
                             const std::string& body = "") {
        return stopped_requests::jsonRequest(port_, method, path, body);
    }

    static void expectCall(const std::string& method, const std::string& path,
                           const std::string& body, int status) {
        const HttpResponse reply = call(method, path, body);
        ASSERT_EQ(reply.status, status) << method << " " << path << ": " << reply.body;
    }

    // The request made once without refusals; *allocations: how many of its allocations
    // could have been refused.
    static HttpResponse countedCall(const std::string& method, const std::string& path,
                                    const std::string& body, uint64_t* allocations) {
        return stopped_requests::countedRequest(port_, method, path, body, allocations);
    }

    // The request with its `nth` allocation refused (413 and 503 in turn).
    static HttpResponse refusedCall(const std::string& method, const std::string& path,
                                    const std::string& body, uint64_t nth) {
        return stopped_requests::stoppedRequest(
            port_, method, path, body, nth,
            nth % 2 == 0 ? MemoryRefusal::kBusy : MemoryRefusal::kNeverFits);
    }

    // What brings a record to its state before a try: removed (a DELETE of `path`), or made by
    // `method` with `body`.
    static std::function<void()> removedAt(const std::string& path) {
        return [path] { (void)call("DELETE", path); };
    }
    static std::function<void()> madeAt(const std::string& path, const std::string& method,
                                        const std::string& body) {
        return [path, method, body] {
            const HttpResponse reply = call(method, path, body);
            ASSERT_LT(reply.status, 300) << method << " " << path << ": " << reply.body;
        };
    }

    // Waits until no request holds any of the budget.
    static bool budgetWhole() {
        const auto deadline = std::chrono::steady_clock::now() + kBudgetSettleTime;
        while (ZaveVozava::getInstance().requestMemoryInUse() != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The request once as it comes, then with its allocations refused in turn (every one, or at
    // most `most_tries` spread over them), `before` run ahead of each: every answer is the
    // route's own or a well-formed refusal, the budget is whole again, and `after_try` checks
    // what the try left (given the answer without refusals). Ends at the first fault.
    static void refuseInTurn(const char* name, const std::string& method, const std::string& path,
                             const std::string& body, const std::function<void()>& before,
                             uint64_t most_tries,
                             const std::function<void(const HttpResponse& normal)>& after_try);

  public:
    // The stored things the routes read and change, made once.
    static void prepare();
    // Each route of the table with its allocations refused in turn.
    static void refuseEach();

  protected:
    static std::string root_;
    static int port_;
};

std::string RequestMemoryRefusals::root_;
int RequestMemoryRefusals::port_ = 0;

// A route's request, what is set up before each try, and what must hold after it.
struct Route {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    std::function<void()> before = [] {};
    // Checks what is stored after a try; empty when it is as it should be, else why not.
    std::function<std::string()> stored = [] { return std::string(); };
};

// A refusal's answer: 413 or 503 with its error, or, for work that acted outside the daemon before
// it, the answer that says so.
bool wellFormedRefusal(const HttpResponse& reply) {
    if (reply.status == kRequestMemoryActedOutsideStatus) {
        return reply.body == json({{"error", kRequestMemoryActedOutside}}).dump();
    }
    if (reply.status != 413 && reply.status != 503) {
        return false;
    }
    const json parsed = json::parse(reply.body, nullptr, false);
    return parsed.is_object() && parsed.size() == 1 && parsed.contains("error") &&
           parsed["error"].is_string() && !parsed["error"].get<std::string>().empty();
}

// Empty when `reply`'s body is one of `versions`, else what it is.
std::string oneOf(const HttpResponse& reply, const std::vector<std::string>& versions) {
    for (const std::string& version : versions) {
        if (reply.status == 200 && reply.body == version) {
            return "";
        }
    }
    return std::to_string(reply.status) + " " + reply.body.substr(0, 300);
}

// Empty when `field` of the JSON answer is one of `versions`.
std::string fieldOneOf(const HttpResponse& reply, const std::string& field,
                       const std::vector<json>& versions) {
    const json parsed = json::parse(reply.body, nullptr, false);
    if (reply.status == 200 && parsed.is_object() && parsed.contains(field)) {
        for (const json& version : versions) {
            if (parsed[field] == version) {
                return "";
            }
        }
    }
    return std::to_string(reply.status) + " " + reply.body.substr(0, 300);
}

// The JSON file at `path` (null when missing or unreadable).
json fileDocument(const std::string& path) {
    std::ifstream in(path);
    return in ? json::parse(in, nullptr, false) : json();
}

// Empty when tenant `id` is the same in the daemon's table and in the tenant file on disk (both
// with it, the same record, or both without it) and its API key file holds keys exactly for a
// tenant the table holds; else what differs.
std::string tenantKeptWhole(const std::string& storage_root, const std::string& id) {
    const std::optional<TenantConfig> in_memory = ZaveVozava::getInstance().getTenant(id);
    const json tenants = fileDocument(storage_root + "/system/tenants.json");
    json on_disk;
    if (tenants.is_array()) {
        for (const json& tenant : tenants) {
            if (tenant.is_object() && tenant.value("id", "") == id) {
                on_disk = tenant;
            }
        }
    }
    if (in_memory.has_value() != !on_disk.is_null()) {
        return std::string("tenant ") + (in_memory ? "in memory only" : "on disk only");
    }
    if (in_memory && in_memory->toJson() != on_disk) {
        return "tenant in memory " + in_memory->toJson().dump() + ", on disk " + on_disk.dump();
    }
    const json keys = fileDocument(storage_root + "/system/api_keys.json");
    const bool keyed = keys.is_object() && keys.contains(id) && !keys[id].empty();
    if (keyed != in_memory.has_value()) {
        return std::string("API keys ") + (keyed ? "of no tenant" : "missing");
    }
    return "";
}

// Empty when every record of the JSON listing `list` (at `member`, or the whole answer when
// empty) holds each of `expected`'s members with its value: none was kept half-made.
std::string recordsWhole(const HttpResponse& list, const std::string& member,
                         const json& expected) {
    const json parsed = json::parse(list.body, nullptr, false);
    const json records =
        member.empty() || !parsed.is_object() ? parsed : parsed.value(member, json());
    if (list.status != 200 || !records.is_array()) {
        return "no listing: " + std::to_string(list.status) + " " + list.body.substr(0, 300);
    }
    for (const json& record : records) {
        for (const auto& [key, value] : expected.items()) {
            if (!record.is_object() || !record.contains(key) || record[key] != value) {
                return "record kept half-made: " + record.dump().substr(0, 300);
            }
        }
    }
    return "";
}

std::string embedded(const std::string& id, double first) {
    return json{{"id", id}, {"content", "text of " + id}, {"embedding", {first, 0.5, 0.25, 0.125}}}
        .dump();
}

void RequestMemoryRefusals::refuseInTurn(
    const char* name, const std::string& method, const std::string& path, const std::string& body,
    const std::function<void()>& before, uint64_t most_tries,
    const std::function<void(const HttpResponse& normal)>& after_try) {
    before();
    uint64_t allocations = 0;
    const HttpResponse normal = countedCall(method, path, body, &allocations);
    ASSERT_LT(normal.status, 300) << normal.body.substr(0, 300);
    ASSERT_GT(allocations, 0u);
    const uint64_t stride = stopped_requests::strideFor(allocations, most_tries);
    std::printf("%s: %llu allocations, refused at every %llu\n", name,
                static_cast<unsigned long long>(allocations),
                static_cast<unsigned long long>(stride));
    std::fflush(stdout);
    const int faults_before = faultsSoFar();
    for (uint64_t nth = 1; nth <= allocations; nth += stride) {
        SCOPED_TRACE("refused at allocation " + std::to_string(nth));
        before();
        ASSERT_TRUE(budgetWhole());
        const HttpResponse reply = refusedCall(method, path, body, nth);
        EXPECT_TRUE(reply.status == normal.status || wellFormedRefusal(reply))
            << reply.status << " " << reply.body.substr(0, 300);
        EXPECT_TRUE(budgetWhole()) << ZaveVozava::getInstance().requestMemoryInUse();
        after_try(normal);
        if (faultsSoFar() > faults_before) {
            break;  // the first fault of a route is the one to read
        }
    }
}

TEST_F(RequestMemoryRefusals, EveryAllocationOfARouteMayBeRefused) {
    prepare();
    refuseEach();
}

// A request stopped by others (503) before it sent or stored anything runs again in its client's
// turn, whichever allocation others stopped: with its body in memory, or a JSON document read
// from its file into memory or where it lies, it is answered as it is alone and stored once. An
// upload, whose file its handler may already have used, is not run again: 503, and not stored.
TEST_F(RequestMemoryRefusals, ARequestStoppedByOthersRunsAgainWhileItsBodyIsAsItCame) {
    prepare();
    // Past the size of a document body held in memory while it arrives.
    json rows = json::array();
    for (int i = 0; rows.dump().size() < 96 * 1024; ++i) {
        rows.push_back({{"id", i}, {"ok", true}});
    }
    std::string batch = R"({"documents":[)";
    for (int i = 0; batch.size() < 96 * 1024; ++i) {
        batch += (i == 0 ? "" : ",") + embedded("r" + std::to_string(i), 0.5);
    }
    batch += "]}";
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::string body;
        std::string record;  // read back after the try: 200 when stored, 404 when not
        bool runs_again;     // false: answered 503 when stopped
    };
    const Case cases[] = {
        {"body in memory", "POST", "/api/v1/skills", R"({"id":"s9","name":"nine","steps":[1,2]})",
         "/api/v1/skills/s9", true},
        {"document read from its file", "PUT", "/api/v1/outputs/task9", json{{"rows", rows}}.dump(),
         "/api/v1/outputs/task9", true},
        {"document read where it lies", "POST", "/api/v1/vector/documents/t1/ns", batch,
         "/api/v1/vector/documents/t1/ns/r1", true},
        {"upload", "PUT", "/api/v1/storage/t1/docs/c.txt", std::string(3000, 'u'),
         "/api/v1/storage/t1/docs/c.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto remove = [&c] { (void)call("DELETE", c.record); };
        remove();
        uint64_t allocations = 0;
        const HttpResponse normal = countedCall(c.method, c.path, c.body, &allocations);
        ASSERT_LT(normal.status, 300) << normal.body.substr(0, 300);
        ASSERT_GT(allocations, 0u);
        const int faults_before = faultsSoFar();
        int refused = 0;
        // Each try runs the request twice: fewer tries than refuseEach makes.
        constexpr uint64_t kMostStopsPerCase = 60;
        const uint64_t stride = stopped_requests::strideFor(allocations, kMostStopsPerCase);
        for (uint64_t nth = 1; nth <= allocations; nth += stride) {
            SCOPED_TRACE("stopped at allocation " + std::to_string(nth));
            remove();
            ASSERT_TRUE(budgetWhole());
            const HttpResponse reply =
                stopped_requests::stoppedRequest(port_, c.method, c.path, c.body, nth);
            const int read = call("GET", c.record).status;
            if (c.runs_again) {
                EXPECT_EQ(reply.status, normal.status) << reply.body.substr(0, 300);
                EXPECT_EQ(read, 200);
            } else if (reply.status == 503) {
                ++refused;
                EXPECT_EQ(reply.body, json({{"error", kRequestMemoryBusy}}).dump());
                EXPECT_EQ(read, 404);
            } else {
                EXPECT_EQ(reply.status, normal.status) << reply.body.substr(0, 300);
                EXPECT_EQ(read, 200);
            }
            EXPECT_TRUE(budgetWhole()) << ZaveVozava::getInstance().requestMemoryInUse();
            if (faultsSoFar() > faults_before) {
                break;  // the first fault of a case is the one to read
            }
        }
        if (!c.runs_again) {
            EXPECT_GT(refused, 0);
        }
    }
}

// A change of one record (made, or removed) and where the record is read afterwards.
struct RecordChange {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    std::string record;  // GET here answers 200 while the record is kept, 404 once it is not
    bool keeps = true;   // whether the change, made, leaves the record kept (false: a removal)
    // Brings the record to its state before the change (removed for a creation, made for a
    // removal).
    std::function<void()> before;
};

// Each change refused at each of its allocations in turn: an answer 2xx finds the change made,
// a 413 or 503 finds it not made (a refusal that came after the store would make a client that
// retries a create without an id store it twice).
TEST_F(RequestMemoryRefusals, ARefusedChangeIsNeverStoredAndAnAnsweredOneAlways) {
    prepare();
    const auto removed = &removedAt;
    const auto made = &madeAt;
    const std::string agent = R"({"id":"c1","name":"created agent","tags":["a","b"]})";
    const std::string output = R"({"rows":[{"id":1,"ok":true},{"id":2}]})";
    const std::vector<RecordChange> changes = {
        {"output PUT", "PUT", "/api/v1/outputs/c1", output, "/api/v1/outputs/c1", true,
         removed("/api/v1/outputs/c1")},
        {"agent POST", "POST", "/api/v1/agents", agent, "/api/v1/agents/c1", true,
         removed("/api/v1/agents/c1")},
        {"skill POST", "POST", "/api/v1/skills", R"({"id":"c1","steps":[1,2,3]})",
         "/api/v1/skills/c1", true, removed("/api/v1/skills/c1")},
        {"automation POST", "POST", "/api/v1/automations", R"({"id":"c1","trigger":"daily"})",
         "/api/v1/automations/c1", true, removed("/api/v1/automations/c1")},
        {"workspace POST", "POST", "/api/v1/workspaces", R"({"id":"c1","name":"space"})",
         "/api/v1/workspaces/c1", true, removed("/api/v1/workspaces/c1")},
        {"swarm result PUT", "PUT", "/api/v1/swarms/t1/c1/result", R"({"done":true,"n":[1,2]})",
         "/api/v1/swarms/t1/c1/result", true, removed("/api/v1/swarms/t1/c1")},
        {"git record POST", "POST", "/api/v1/git/repos",
         R"({"url":"https://forge.example/c.git","id":"c1"})", "/api/v1/git/repos/c1", true,
         removed("/api/v1/git/repos/c1")},
        {"vector document POST", "POST", "/api/v1/vector/documents/t1/ns",
         "{\"documents\":[" + embedded("c1", 0.3) + "]}", "/api/v1/vector/documents/t1/ns/c1", true,
         removed("/api/v1/vector/documents/t1/ns/c1")},
        {"vector namespace POST", "POST", "/api/v1/vector/namespaces/t1",
         R"({"id":"c1","name":"created namespace"})", "/api/v1/vector/namespaces/t1/c1", true,
         removed("/api/v1/vector/namespaces/t1/c1")},
        {"tenant POST", "POST", "/api/v1/tenants", R"({"id":"c1","name":"created tenant"})",
         "/api/v1/tenants/c1", true, removed("/api/v1/tenants/c1")},
        {"storage PUT", "PUT", "/api/v1/storage/t1/docs/c1.txt", std::string(2000, 'c'),
         "/api/v1/storage/t1/docs/c1.txt", true, removed("/api/v1/storage/t1/docs/c1.txt")},
        {"agent DELETE", "DELETE", "/api/v1/agents/c1", "", "/api/v1/agents/c1", false,
         made("/api/v1/agents", "POST", agent)},
        {"output DELETE", "DELETE", "/api/v1/outputs/c1", "", "/api/v1/outputs/c1", false,
         made("/api/v1/outputs/c1", "PUT", output)},
    };
    for (const RecordChange& change : changes) {
        SCOPED_TRACE(change.name);
        change.before();
        uint64_t allocations = 0;
        const HttpResponse normal =
            countedCall(change.method, change.path, change.body, &allocations);
        ASSERT_LT(normal.status, 300) << normal.body.substr(0, 300);
        ASSERT_EQ(call("GET", change.record).status, change.keeps ? 200 : 404);
        const int faults_before = faultsSoFar();
        const uint64_t stride = stopped_requests::strideFor(allocations, kMostRefusalsPerRoute);
        for (uint64_t nth = 1; nth <= allocations; nth += stride) {
            SCOPED_TRACE("refused at allocation " + std::to_string(nth));
            change.before();
            ASSERT_TRUE(budgetWhole());
            const HttpResponse reply = refusedCall(change.method, change.path, change.body, nth);
            const bool refused = wellFormedRefusal(reply);
            EXPECT_TRUE(reply.status == normal.status || refused)
                << reply.status << " " << reply.body.substr(0, 300);
            const bool kept = refused ? !change.keeps : change.keeps;
            const HttpResponse read = call("GET", change.record);
            EXPECT_EQ(read.status, kept ? 200 : 404)
                << "answered " << reply.status << " " << reply.body.substr(0, 200);
            EXPECT_TRUE(budgetWhole()) << ZaveVozava::getInstance().requestMemoryInUse();
            if (faultsSoFar() > faults_before) {
                break;  // the first fault of a change is the one to read
            }
        }
    }
}

void RequestMemoryRefusals::prepare() {
    static bool prepared = false;
    if (prepared) {
        return;
    }
    prepared = true;
    const std::string sqlite_path = root_ + "/items.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(sqlite_path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE items(id INTEGER, name TEXT);"
                               "INSERT INTO items VALUES (1,'one'),(2,'two'),(3,'three');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    expectCall("POST", "/api/v1/tenants", R"({"id":"t1","name":"t1"})", 201);
    expectCall("POST", "/api/v1/data/sources",
               json{{"id", "items"}, {"type", "sqlite"}, {"path", sqlite_path}}.dump(), 201);
    expectCall("PUT", "/api/v1/storage/t1/docs/b.txt", "another file", 201);
    expectCall("POST", "/api/v1/vector/namespaces/t1", R"({"id":"ns","name":"ns"})", 201);
    expectCall("POST", "/api/v1/vector/documents/t1/ns",
               "{\"documents\":[" + embedded("d0", 0.9) + "]}", 201);
    expectCall("POST", "/api/v1/git/repos", R"({"url":"https://forge.example/a.git","id":"r1"})",
               201);
    expectCall("POST", "/api/v1/models", json{{"id", "small"}, {"files", {"small.gguf"}}}.dump(),
               201);
    {
        korvax::pipeline::testing::GGUFBuilder model;
        for (int i = 0; i < 40; ++i) {
            model.tensor("blk." + std::to_string(i) + ".attn_q.weight", {4, 4}, 0, 0);
        }
        model.write(root_ + "/storage/tenants/default/models/small/small.gguf", 64);
    }
}

void RequestMemoryRefusals::refuseEach() {
    const std::string old_text = "the old version";
    const std::string new_text = std::string(3000, 'n');
    const json old_agent = {{"id", "a1"}, {"name", "old"}};
    const json new_agent = {{"id", "a1"}, {"name", "new"}, {"tags", {"x", "y", "z"}}};
    const json old_output = {{"rows", {1, 2}}};
    const json new_output = {{"rows", json::array({{{"id", 1}, {"ok", true}}, {{"id", 2}}})}};

    const std::string long_text(90, 'l');
    const json new_tenant = {{"id", "t2"},
                             {"name", "tenant two " + long_text},
                             {"description", "kept whole " + long_text},
                             {"api_keys", {"first key of t2"}}};
    const json changed_tenant = {{"name", "renamed " + long_text},
                                 {"description", "changed " + long_text},
                                 {"storage_quota_bytes", 12345678},
                                 {"api_keys", {"second key of t2"}}};
    const json new_forge = {{"type", "gitea"},
                            {"url", "https://forge.example/" + long_text},
                            {"alias", "forge alias " + long_text},
                            {"token", "token " + long_text}};
    const json new_pipeline = {{"forge", "forge " + long_text},
                               {"repo", "repo " + long_text},
                               {"branch", "branch-" + long_text}};
    const json new_source = {{"id", "items2"},
                             {"type", "sqlite"},
                             {"name", "second source " + long_text},
                             {"path", root_ + "/items.db"},
                             {"pool_config", {{"min_connections", 1}, {"max_connections", 100}}}};
    const json new_sandbox = {{"name", "sandbox " + long_text},
                              {"image", "image-" + long_text},
                              {"cpu", "1"},
                              {"memory", "64m"}};
    const json old_nfs = {
        {"exports", {{{"export_id", 31}, {"path", "/srv/old"}, {"pseudo_path", "/old"}}}},
        {"remote_mounts",
         {{{"id", "m-old"}, {"remote_host", "h"}, {"local_mount_point", "/mnt/o"}}}}};
    const json new_nfs = {
        {"enabled", true},
        {"global", {{"nfs_port", 12049}}},
        {"exports",
         {{{"export_id", 32}, {"path", "/srv/" + long_text}, {"pseudo_path", "/a" + long_text}},
          {{"export_id", 33}, {"path", "/srv/b" + long_text}, {"pseudo_path", "/b" + long_text}}}},
        {"remote_mounts",
         {{{"id", "m-new"},
           {"remote_host", "host-" + long_text},
           {"local_mount_point", "/mnt/" + long_text}}}}};
    // Each configuration as the daemon reads it back.
    expectCall("PUT", "/api/v1/nfs/config", new_nfs.dump(), 200);
    const json new_nfs_read = json::parse(call("GET", "/api/v1/nfs/config").body, nullptr, false);
    expectCall("PUT", "/api/v1/nfs/config", old_nfs.dump(), 200);
    const json old_nfs_read = json::parse(call("GET", "/api/v1/nfs/config").body, nullptr, false);
    ASSERT_NE(new_nfs_read, old_nfs_read);

    const std::vector<Route> routes = {
        {"storage PUT", "PUT", "/api/v1/storage/t1/docs/a.txt", new_text,
         [&] { expectCall("PUT", "/api/v1/storage/t1/docs/a.txt", old_text, 201); },
         [&] {
             return oneOf(call("GET", "/api/v1/storage/t1/docs/a.txt"), {old_text, new_text});
         }},
        {"storage JSON-form PUT", "PUT", "/api/v1/storage/t1/docs/a.txt",
         json{{"data", new_text}, {"content_type", "text/plain"}, {"metadata", {{"k", "v"}}}}
             .dump(),
         [&] { expectCall("PUT", "/api/v1/storage/t1/docs/a.txt", old_text, 201); },
         [&] {
             return oneOf(call("GET", "/api/v1/storage/t1/docs/a.txt"), {old_text, new_text});
         }},
        {"storage GET", "GET", "/api/v1/storage/t1/docs/b.txt", ""},
        {"storage listing", "GET", "/api/v1/storage/t1/docs/", ""},
        {"agent PUT", "PUT", "/api/v1/agents/a1", new_agent.dump(),
         [&] {
             (void)call("DELETE", "/api/v1/agents/a1");
             expectCall("POST", "/api/v1/agents", old_agent.dump(), 201);
         },
         [&] {
             return fieldOneOf(call("GET", "/api/v1/agents/a1"), "name", {"old", "new"});
         }},
        {"agents listing", "GET", "/api/v1/agents", ""},
        {"skill POST", "POST", "/api/v1/skills", R"({"id":"s1","name":"skill","steps":[1,2,3]})",
         [&] { (void)call("DELETE", "/api/v1/skills/s1"); },
         [&] {
             const HttpResponse read = call("GET", "/api/v1/skills/s1");
             return read.status == 404 ? std::string() : fieldOneOf(read, "name", {"skill"});
         }},
        {"output PUT", "PUT", "/api/v1/outputs/task1", new_output.dump(),
         [&] { expectCall("PUT", "/api/v1/outputs/task1", old_output.dump(), 201); },
         [&] {
             return fieldOneOf(call("GET", "/api/v1/outputs/task1"), "rows",
                               {old_output["rows"], new_output["rows"]});
         }},
        {"outputs listing", "GET", "/api/v1/outputs", ""},
        {"vector documents POST", "POST", "/api/v1/vector/documents/t1/ns",
         "{\"documents\":[" + embedded("d1", 0.1) + "," + embedded("d2", 0.2) + "]}",
         [&] {
             (void)call("DELETE", "/api/v1/vector/documents/t1/ns/d1");
             (void)call("DELETE", "/api/v1/vector/documents/t1/ns/d2");
         },
         [&] {
             // Both or neither.
             const int one = call("GET", "/api/v1/vector/documents/t1/ns/d1").status;
             const int two = call("GET", "/api/v1/vector/documents/t1/ns/d2").status;
             return one == two && (one == 200 || one == 404)
                        ? std::string()
                        : "d1 " + std::to_string(one) + ", d2 " + std::to_string(two);
         }},
        {"vector search", "POST", "/api/v1/vector/search",
         R"({"tenant_id":"t1","namespace_id":"ns","query_embedding":[1,0,0,0],"top_k":3})"},
        {"data query", "POST", "/api/v1/data/query",
         R"({"source_id":"items","sql":"SELECT id, name FROM items WHERE id > ?","params":["0"]})"},
        {"git records listing", "GET", "/api/v1/git/repos", ""},
        {"git record POST", "POST", "/api/v1/git/repos",
         R"({"url":"https://forge.example/b.git","id":"r2","branch":"dev"})",
         [&] { (void)call("DELETE", "/api/v1/git/repos/r2"); },
         [&] {
             const HttpResponse read = call("GET", "/api/v1/git/repos/r2");
             return read.status == 404 ? std::string() : fieldOneOf(read, "branch", {"dev"});
         }},
        {"model tensors", "GET", "/api/v1/models/small/tensors", ""},
        {"models listing", "GET", "/api/v1/models", ""},
        {"tenant usage", "GET", "/api/v1/tenants/t1/usage", ""},
        {"tenant POST", "POST", "/api/v1/tenants", new_tenant.dump(),
         [&] { (void)call("DELETE", "/api/v1/tenants/t2"); },
         [&] { return tenantKeptWhole(root_ + "/storage", "t2"); }},
        {"tenant PUT", "PUT", "/api/v1/tenants/t2", changed_tenant.dump(),
         [&] {
             (void)call("DELETE", "/api/v1/tenants/t2");
             expectCall("POST", "/api/v1/tenants", new_tenant.dump(), 201);
         },
         [&] {
             std::string problem = tenantKeptWhole(root_ + "/storage", "t2");
             const auto tenant = ZaveVozava::getInstance().getTenant("t2");
             const std::string name = tenant ? tenant->name : "";
             const std::string key =
                 name == new_tenant["name"] ? "first key of t2" : "second key of t2";
             if (problem.empty() && !ZaveVozava::getInstance().verifyTenantApiKey("t2", key)) {
                 problem = "record named " + name + " without its key";
             }
             return problem;
         }},
        {"forge POST", "POST", "/api/v1/git/forges", new_forge.dump(),
         [&] { (void)call("DELETE", "/api/v1/git/forges"); },
         [&] {
             return recordsWhole(call("GET", "/api/v1/git/forges"), "forges",
                                 {{"alias", new_forge["alias"]}, {"url", new_forge["url"]}});
         }},
        {"pipeline POST", "POST", "/api/v1/cicd/pipelines", new_pipeline.dump(),
         [&] {
             const json listed =
                 json::parse(call("GET", "/api/v1/cicd/pipelines").body, nullptr, false);
             for (const json& pipeline : listed.value("pipelines", json::array())) {
                 (void)call("DELETE", "/api/v1/cicd/pipelines/" + pipeline.value("id", ""));
             }
         },
         [&] {
             return recordsWhole(call("GET", "/api/v1/cicd/pipelines"), "pipelines", new_pipeline);
         }},
        {"nfs config PUT", "PUT", "/api/v1/nfs/config", new_nfs.dump(),
         [&] { expectCall("PUT", "/api/v1/nfs/config", old_nfs.dump(), 200); },
         [&] {
             const json stored =
                 json::parse(call("GET", "/api/v1/nfs/config").body, nullptr, false);
             return stored == old_nfs_read || stored == new_nfs_read
                        ? std::string()
                        : "configuration half-replaced: " + stored.dump().substr(0, 400);
         }},
        {"data source POST", "POST", "/api/v1/data/sources", new_source.dump(),
         [&] { (void)call("DELETE", "/api/v1/data/sources/items2"); },
         [&] {
             // Gone whole, or kept whole with its pool; and its connections are counted only
             // while it is kept: with this pool's size, three counted in vain would leave no
             // room for the next try.
             const DataSourceStatusInfo info =
                 ZaveVozava::getInstance().getDataSourceStatus("items2");
             if (!info.id.empty() &&
                 (info.name != new_source["name"] || info.status != ConnectionStatus::connected)) {
                 return "source kept half-made: " + info.name + " status " +
                        std::to_string(static_cast<int>(info.status));
             }
             return std::string();
         }},
        {"vector namespace POST", "POST", "/api/v1/vector/namespaces/t1",
         json{{"id", "ns2"}, {"name", "second namespace " + long_text}}.dump(),
         [&] { (void)call("DELETE", "/api/v1/vector/namespaces/t1/ns2"); },
         [&] {
             // The daemon's record and the namespace file agree.
             const bool listed = call("GET", "/api/v1/vector/namespaces/t1/ns2").status == 200;
             const json records = fileDocument(root_ + "/vectors/namespaces.json");
             bool saved = false;
             if (records.is_object() && records.contains("t1") && records["t1"].is_array()) {
                 for (const json& ns : records["t1"]) {
                     saved = saved || (ns.is_object() && ns.value("id", "") == "ns2");
                 }
             }
             return listed == saved ? std::string()
                                    : std::string("namespace ") +
                                          (listed ? "in memory only" : "in the file only");
         }},
        {"sandbox POST", "POST", "/api/v1/sandboxes", new_sandbox.dump(),
         [&] {
             const json listed = json::parse(call("GET", "/api/v1/sandboxes").body, nullptr, false);
             for (const json& sandbox : listed.value("sandboxes", json::array())) {
                 (void)call("DELETE", "/api/v1/sandboxes/" + sandbox.value("id", ""));
             }
         },
         [&] {
             return recordsWhole(call("GET", "/api/v1/sandboxes"), "sandboxes",
                                 {{"name", new_sandbox["name"]}, {"image", new_sandbox["image"]}});
         }},
        {"nfs export POST", "POST", "/api/v1/nfs/exports",
         R"({"export_id":7,"path":"/srv/seven","pseudo_path":"/seven"})",
         [&] { (void)call("DELETE", "/api/v1/nfs/exports/7"); },
         [&] {
             const json exports =
                 json::parse(call("GET", "/api/v1/nfs/exports").body, nullptr, false);
             if (!exports.is_array()) {
                 return std::string("no listing");
             }
             for (const json& e : exports) {
                 if (e.value("export_id", 0) == 7 && e.value("path", "") != "/srv/seven") {
                     return "export 7 half-written: " + e.dump();
                 }
             }
             return std::string();
         }},
    };

    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        refuseInTurn(route.name, route.method, route.path, route.body, route.before,
                     kMostRefusalsPerRoute,
                     [&route](const HttpResponse&) { EXPECT_EQ(route.stored(), ""); });
    }
    EXPECT_EQ(call("GET", "/health").status, 200);
}

std::string documentBatch(const std::string& id) {
    return json{
        {"documents",
         {{{"id", id}, {"content", "text of " + id}, {"embedding", {0.5, 0.5, 0.25, 0.125}}}}}}
        .dump();
}

// The first document added to a namespace opens its database and puts it in the service's
// cache of open databases; refused at each allocation in turn (a namespace of its own each
// time), and then more namespaces opened than the cache holds, so it closes the least recently
// used ones, those the refused requests touched among them: every namespace stays usable.
TEST_F(RequestMemoryRefusals, ARefusedFirstAddLeavesTheOpenDatabasesWhole) {
    prepare();
    uint64_t allocations = 0;
    const HttpResponse normal =
        countedCall("POST", "/api/v1/vector/documents/t1/x0", documentBatch("a"), &allocations);
    ASSERT_EQ(normal.status, 201) << normal.body;
    ASSERT_GT(allocations, 0u);
    std::printf("first add to a namespace: %llu allocations, each refused\n",
                static_cast<unsigned long long>(allocations));
    std::fflush(stdout);
    const int faults_before = faultsSoFar();
    std::vector<std::string> stored;
    for (uint64_t nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE("refused at allocation " + std::to_string(nth));
        const std::string ns = "x" + std::to_string(nth);
        ASSERT_TRUE(budgetWhole());
        const HttpResponse reply =
            refusedCall("POST", "/api/v1/vector/documents/t1/" + ns, documentBatch("a"), nth);
        EXPECT_TRUE(reply.status == 201 || wellFormedRefusal(reply))
            << reply.status << " " << reply.body.substr(0, 300);
        if (reply.status == 201) {
            stored.push_back(ns);
        }
        if (faultsSoFar() > faults_before) {
            break;  // the first fault is the one to read
        }
    }
    // The namespaces the refused requests touched, used again: each takes its document.
    for (uint64_t nth = 1; nth <= allocations; nth += 7) {
        const std::string ns = "x" + std::to_string(nth);
        const HttpResponse again =
            call("POST", "/api/v1/vector/documents/t1/" + ns, documentBatch("b"));
        EXPECT_EQ(again.status, 201) << ns << ": " << again.body.substr(0, 300);
    }
    for (int i = 0; i < kNamespacesPastTheCache; ++i) {
        const std::string ns = "after" + std::to_string(i);
        const HttpResponse added =
            call("POST", "/api/v1/vector/documents/t1/" + ns, documentBatch("a"));
        ASSERT_EQ(added.status, 201) << ns << ": " << added.body.substr(0, 300);
    }
    for (const std::string& ns : stored) {
        EXPECT_EQ(call("GET", "/api/v1/vector/documents/t1/" + ns + "/a").status, 200) << ns;
    }
    const HttpResponse listed = call("GET", "/api/v1/vector/namespaces/t1");
    EXPECT_EQ(listed.status, 200) << listed.body.substr(0, 300);
    EXPECT_EQ(call("GET", "/api/v1/vector/health").status, 200);
    EXPECT_EQ(call("GET", "/health").status, 200);
}

// A request of one route, what brings the daemon back to the state before it, and the work
// that uses what it touched afterwards (requests answered as they would be without the refusal).
struct SharedRoute {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    std::function<void()> before = [] {};
    // Requests made after each try, with the status each must be answered with.
    std::vector<std::pair<std::string, int>> reads = {};
};

// Each route refused at its allocations in turn (every one, or at most kMostRefusalsPerUsedRoute
// spread over them), each try followed by the route's own request made again unrefused and the
// reads of what it touched: none may find a structure left half changed by the refusal.
TEST_F(RequestMemoryRefusals, EveryRouteRefusedLeavesWhatItTouchedUsable) {
    prepare();
    const auto removed = &removedAt;
    const auto made = &madeAt;
    const std::string source =
        json{{"id", "items2"}, {"type", "sqlite"}, {"name", "items"}, {"path", root_ + "/items.db"}}
            .dump();
    const std::string tenant = R"({"id":"t2","name":"two","api_keys":["key of t2"]})";
    const std::string query =
        R"({"source_id":"items2","sql":"SELECT id, name FROM items WHERE id > ?","params":["0"]})";
    made("/api/v1/data/sources", "POST", source)();
    const std::vector<std::pair<std::string, int>> vector_reads = {
        {"/api/v1/vector/namespaces/t1", 200},
        {"/api/v1/vector/documents/t1/ns/d0", 200},
        {"/api/v1/vector/health", 200},
        {"/api/v1/vector/metrics", 200}};
    const std::vector<SharedRoute> routes = {
        {"vector documents POST", "POST", "/api/v1/vector/documents/t1/ns", documentBatch("d1"),
         removed("/api/v1/vector/documents/t1/ns/d1"), vector_reads},
        {"vector namespace POST", "POST", "/api/v1/vector/namespaces/t1",
         R"({"id":"ns2","name":"second"})", removed("/api/v1/vector/namespaces/t1/ns2"),
         vector_reads},
        {"vector namespace DELETE", "DELETE", "/api/v1/vector/namespaces/t1/ns3", "",
         made("/api/v1/vector/documents/t1/ns3", "POST", documentBatch("d3")), vector_reads},
        {"vector search", "POST", "/api/v1/vector/search",
         R"({"tenant_id":"t1","namespace_id":"ns","query_embedding":[1,0,0,0],"top_k":3})", [] {},
         vector_reads},
        {"vector health", "GET", "/api/v1/vector/health", "", [] {}, vector_reads},
        {"vector config PUT", "PUT", "/api/v1/vector/config", R"({"search_threads":2})", [] {},
         vector_reads},
        {"tenant POST",
         "POST",
         "/api/v1/tenants",
         tenant,
         removed("/api/v1/tenants/t2"),
         {{"/api/v1/tenants", 200}, {"/api/v1/tenants/t1", 200}}},
        {"tenant DELETE",
         "DELETE",
         "/api/v1/tenants/t2",
         "",
         [&tenant] { (void)call("POST", "/api/v1/tenants", tenant); },
         {{"/api/v1/tenants", 200}, {"/api/v1/tenants/t1", 200}}},
        {"data source POST",
         "POST",
         "/api/v1/data/sources",
         source,
         removed("/api/v1/data/sources/items2"),
         {{"/api/v1/data/sources", 200}}},
        {"data query",
         "POST",
         "/api/v1/data/query",
         query,
         [] {},
         {{"/api/v1/data/sources", 200}, {"/api/v1/data/sources/items2", 200}}},
        {"storage PUT",
         "PUT",
         "/api/v1/storage/t1/docs/a.txt",
         std::string(3000, 'n'),
         [] {},
         {{"/api/v1/storage/t1/docs/", 200}, {"/api/v1/tenants/t1/usage", 200}}},
        {"storage listing",
         "GET",
         "/api/v1/storage/t1/docs/",
         "",
         [] {},
         // More listings one after the other than a tenant may run at once.
         {{"/api/v1/storage/t1/docs/", 200},
          {"/api/v1/storage/t1/docs/", 200},
          {"/api/v1/storage/t1/docs/", 200}}},
        {"forge POST",
         "POST",
         "/api/v1/git/forges",
         R"({"type":"gitea","url":"https://forge.example","alias":"f","token":"t"})",
         removed("/api/v1/git/forges"),
         {{"/api/v1/git/forges", 200}}},
        {"pipeline POST",
         "POST",
         "/api/v1/cicd/pipelines",
         R"({"forge":"f","repo":"r","branch":"main"})",
         [] {},
         {{"/api/v1/cicd/pipelines", 200}}},
        {"nfs export POST",
         "POST",
         "/api/v1/nfs/exports",
         R"({"export_id":7,"path":"/srv/seven","pseudo_path":"/seven"})",
         removed("/api/v1/nfs/exports/7"),
         {{"/api/v1/nfs/exports", 200}}},
        {"nfs config PUT",
         "PUT",
         "/api/v1/nfs/config",
         R"({"exports":[{"export_id":8,"path":"/srv/eight","pseudo_path":"/eight"}]})",
         [] {},
         {{"/api/v1/nfs/config", 200}, {"/api/v1/nfs/exports", 200}}},
        {"model POST",
         "POST",
         "/api/v1/models",
         R"({"id":"m1","files":["m1.gguf"]})",
         removed("/api/v1/models/m1"),
         {{"/api/v1/models", 200}}},
        {"agent POST",
         "POST",
         "/api/v1/agents",
         R"({"id":"a1","name":"agent"})",
         removed("/api/v1/agents/a1"),
         {{"/api/v1/agents", 200}}},
    };
    for (const SharedRoute& route : routes) {
        SCOPED_TRACE(route.name);
        refuseInTurn(
            route.name, route.method, route.path, route.body, route.before,
            kMostRefusalsPerUsedRoute, [&route](const HttpResponse& normal) {
                // The same request again, as its client's retry would make it.
                route.before();
                const HttpResponse again = call(route.method, route.path, route.body);
                EXPECT_EQ(again.status, normal.status) << again.body.substr(0, 300);
                for (const auto& [path, status] : route.reads) {
                    const HttpResponse read = call("GET", path);
                    EXPECT_EQ(read.status, status) << path << ": " << read.body.substr(0, 300);
                }
                EXPECT_TRUE(budgetWhole()) << ZaveVozava::getInstance().requestMemoryInUse();
            });
    }
    EXPECT_EQ(call("GET", "/health").status, 200);
    EXPECT_EQ(call("GET", "/metrics").status, 200);
}

}  // namespace
}  // namespace korvax::data
