// End-to-end: JSON request bodies against a daemon with every service on (storage, NFS, agent
// storage, vector storage with the local embedder, science). Every route that takes a JSON body
// refuses one nested beyond the limit with 400 and keeps serving; document bodies beyond the
// size limit are refused with 413 and nothing of them is stored, while raw file uploads are not
// held to that limit (a JSON-form upload is read as that form at any size).

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

namespace {

using json = nlohmann::json;
using kq_test::DaemonProcess;
using kq_test::HttpResponse;

constexpr int kDeepNesting = 100000;
constexpr const char* kTooDeep = "JSON nesting too deep";
constexpr const char* kTooLarge = "JSON body too large (limit 4 MiB)";
constexpr size_t kJsonBodyLimit = 4 * 1024 * 1024;
constexpr const char* kLargeTooLarge = "JSON body too large (limit 64 MiB)";
constexpr size_t kLargeJsonBodyLimit = 64 * 1024 * 1024;

std::string nestedArrays(int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
}

class JsonBodiesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        daemon_ = new DaemonProcess();
        const json config{{"bind_address", "127.0.0.1"},
                          {"port", daemon_->port()},
                          {"storage_enabled", true},
                          {"storage_path", daemon_->storageDir()},
                          {"data_dir", daemon_->dataDir()},
                          {"nfs_enabled", true},
                          {"nfs_port", kq_test::freeLoopbackPort()},
                          {"ganesha_config_path", daemon_->rootDir() + "/ganesha.conf"},
                          {"agent_storage_enabled", true},
                          {"vector_enabled", false},
                          {"vector_path", daemon_->rootDir() + "/vectors"},
                          {"sandbox_host_exec", false}};
        const std::string path = daemon_->rootDir() + "/config.json";
        std::ofstream(path) << config.dump();
        daemon_->setExactArgs({"--config", path});
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
        // Vector storage with the local (hashing) embedder: no embedding server needed.
        const HttpResponse enabled = call("PUT", "/api/v1/vector/config",
                                          json{{"enabled", true},
                                               {"storage_path", daemon_->rootDir() + "/vectors"},
                                               {"embedding", {{"type", 1}, {"dimension", 8}}}}
                                              .dump());
        ASSERT_EQ(enabled.status, 200) << enabled.body;
        const HttpResponse ns =
            call("POST", "/api/v1/vector/namespaces/t1", R"({"id":"ns1","name":"ns1"})");
        ASSERT_EQ(ns.status / 100, 2) << ns.body;
        // A registered model, so its pull route reads the body.
        const HttpResponse model = call("POST", "/api/v1/models", R"({"id":"m1","name":"m1"})");
        ASSERT_EQ(model.status / 100, 2) << model.body;
        // An agent, so its state route reads the body.
        const HttpResponse agent = call("POST", "/api/v1/agents", R"({"id":"a1","name":"a1"})");
        ASSERT_EQ(agent.status / 100, 2) << agent.body;
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }

    static HttpResponse call(const std::string& method, const std::string& path,
                             const std::string& body = "") {
        return kq_test::httpRequest(daemon_->port(), method, path, body,
                                    {{"Content-Type", "application/json"}});
    }

    static DaemonProcess* daemon_;
};

DaemonProcess* JsonBodiesTest::daemon_ = nullptr;

struct Route {
    const char* method;
    const char* path;
};

// Every route that reads a JSON body (raw storage, workspace files and model uploads store
// theirs as sent; a sync body that gives no usable "since" means "from the start").
const Route kJsonBodyRoutes[] = {
    {"POST", "/api/v1/data/sources"},
    {"POST", "/api/v1/data/query"},
    {"POST", "/api/v1/data/execute"},
    {"POST", "/api/v1/data/agents"},
    {"POST", "/api/v1/data/agents/seed"},
    {"PUT", "/api/v1/data/agents/a1"},
    {"POST", "/api/v1/tenants"},
    {"PUT", "/api/v1/tenants/default"},
    {"DELETE", "/api/v1/tenants/default"},
    {"PUT", "/api/v1/swarms/t1/s1/result"},
    {"POST", "/api/v1/workspaces"},
    {"PUT", "/api/v1/outputs/t1"},
    {"POST", "/api/v1/agents"},
    {"PUT", "/api/v1/agents/a1"},
    {"PUT", "/api/v1/agents/a1/state"},
    {"POST", "/api/v1/skills"},
    {"PUT", "/api/v1/skills/s1"},
    {"POST", "/api/v1/automations"},
    {"PUT", "/api/v1/automations/u1"},
    {"POST", "/api/v1/models"},
    {"POST", "/api/v1/models/m1/pull"},
    {"POST", "/api/v1/git/repos"},
    {"POST", "/api/v1/git/forges"},
    {"POST", "/api/v1/sandboxes"},
    {"POST", "/api/v1/triage/analyze"},
    {"POST", "/api/v1/cicd/pipelines"},
    {"PUT", "/api/v1/vector/config"},
    {"POST", "/api/v1/vector/namespaces/t1"},
    {"POST", "/api/v1/vector/documents/t1/ns1"},
    {"POST", "/api/v1/vector/search"},
    {"POST", "/api/v1/vector/text-search"},
    {"POST", "/api/v1/vector/embed"},
    {"POST", "/api/v1/vector/ingest"},
    {"DELETE", "/api/v1/vector/sources/t1/ns1"},
    {"PUT", "/api/v1/nfs/config"},
    {"POST", "/api/v1/nfs/exports"},
    {"POST", "/api/v1/nfs/mounts"},
    {"POST", "/api/v1/science/api-keys"},
    {"POST", "/api/v1/science/query"},
    {"POST", "/api/v1/science/ncbi/search"},
    {"POST", "/api/v1/science/pubmed/search"},
    {"POST", "/api/v1/science/noaa/weather"},
};

TEST_F(JsonBodiesTest, EveryJsonBodyRouteRefusesDeepNestingAndKeepsServing) {
    const std::string deep = nestedArrays(kDeepNesting);
    const std::string deep_member = R"({"metadata":)" + deep + "}";
    for (const Route& route : kJsonBodyRoutes) {
        for (const std::string* body : {&deep, &deep_member}) {
            SCOPED_TRACE(std::string(route.method) + " " + route.path +
                         (body == &deep ? " (whole body)" : " (one member)"));
            const HttpResponse reply = call(route.method, route.path, *body);
            EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 200);
            // The message is the limit's own, alone or after the route's "Invalid JSON: ".
            const json parsed = json::parse(reply.body, nullptr, false);
            const std::string error =
                parsed.is_object() ? parsed.value("error", std::string()) : std::string();
            EXPECT_TRUE(error == kTooDeep || error == std::string("Invalid JSON: ") + kTooDeep)
                << reply.body.substr(0, 200);
            ASSERT_EQ(kq_test::httpGet(daemon_->port(), "/health").status, 200)
                << daemon_->output();
        }
    }
}

// A number no double can hold is refused with 400 naming its place in the body and saying it is
// out of range, wherever it stands and whatever the route reads, never with the JSON library's
// own text; the daemon keeps serving.
TEST_F(JsonBodiesTest, EveryJsonBodyRouteRefusesANumberOutOfRangeNamingItsPlace) {
    struct Body {
        std::string text;
        std::string message;
    };
    const std::vector<Body> bodies = {
        {"1e400", "Number out of range: 1e400"},
        {R"({"id":"x","pool_config":{"max_connections":1e400}})",
         "pool_config.max_connections is a number out of range: 1e400"},
        {R"({"id":"x","items":[1,{"size":[0,-1e400]}]})",
         "items[1].size[1] is a number out of range: -1e400"},
        {"{\"" + std::string(100, 'n') + "\":[2E+999]}",
         std::string(64, 'n') + "...[0] is a number out of range: 2E+999"},
    };
    for (const Route& route : kJsonBodyRoutes) {
        for (const Body& body : bodies) {
            SCOPED_TRACE(std::string(route.method) + " " + route.path + " " + body.text);
            const HttpResponse reply = call(route.method, route.path, body.text);
            EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 200);
            const json parsed = json::parse(reply.body, nullptr, false);
            const std::string error =
                parsed.is_object() ? parsed.value("error", std::string()) : std::string();
            // The message alone, or after the route's "Invalid JSON: ".
            EXPECT_TRUE(error == body.message || error == "Invalid JSON: " + body.message)
                << reply.body.substr(0, 200);
            EXPECT_EQ(reply.body.find("json.exception"), std::string::npos) << reply.body;
        }
        ASSERT_EQ(kq_test::httpGet(daemon_->port(), "/health").status, 200) << daemon_->output();
    }
}

// The message the JSON library throws from `read` (a reading of a value), as the routes pass it
// on.
template <typename Read>
std::string libraryMessage(Read read) {
    try {
        read();
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

// Routes that read only some members of a body pass the others over, checked: answers and
// refusals are those of the members read, whatever else the body holds, and a seed stores the
// definitions before the first it refuses (and none of a body that is not JSON).
TEST_F(JsonBodiesTest, MembersNotReadAreCheckedAndPassedOverWithTheSameAnswers) {
    const std::string others = R"("x":[0,{"b":[1,2]}],"z":"\u00e9",)";
    const std::string invalid_json = json{{"error", "Invalid JSON"}}.dump();
    const auto error = [](const std::string& message) { return json{{"error", message}}.dump(); };
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        int status;
        std::string answer;  // the whole answer; empty to check it otherwise below
    };
    const Case cases[] = {
        {"POST", "/api/v1/git/forges", "[1]", 400, invalid_json},
        {"POST", "/api/v1/git/forges", "{" + others + R"("type":1,"url":"https://f.example"})", 400,
         invalid_json},
        {"POST", "/api/v1/git/forges", "{" + others + R"("type":"gitea"})", 400,
         error("type and url are required")},
        {"POST", "/api/v1/data/agents/seed", "{" + others + R"("id":"s0"})", 400,
         error("Expected JSON array of agents")},
        {"POST", "/api/v1/data/agents/seed",
         "[{" + others + R"("id":"seed-a","allowed_tools":["t",1]},5,{"id":"seed-b"}])", 400,
         error(libraryMessage([] { return json(5).value("id", std::string()); }))},
        {"POST", "/api/v1/data/agents/seed", R"([{"id":"seed-c"},{"id":"seed-d","name":5}])", 400,
         error(libraryMessage([] { return json(5).get<std::string>(); }))},
        {"POST", "/api/v1/data/agents/seed", R"([{"id":"seed-e"}] trailing)", 400,
         error(libraryMessage([] { return json::parse(R"([{"id":"seed-e"}] trailing)"); }))},
        {"POST", "/api/v1/data/agents/seed", "[{" + others + R"("id":"seed-f"},{"name":"n"}])", 200,
         json{{"seeded", 1}, {"skipped", 0}}.dump()},
        {"POST", "/api/v1/data/sources", "{" + others + R"("id":"","type":"sqlite"})", 400,
         error("id must not be empty")},
        {"POST", "/api/v1/nfs/mounts",
         "{" + others + R"("id":"m-e2e","remote_host":"h","local_mount_point":"/mnt/e2e"})", 201,
         json{{"id", "m-e2e"}, {"status", "created"}}.dump()},
        {"POST", "/api/v1/vector/namespaces/t1", "{" + others + R"("id":"ns-e2e","name":"n"})", 201,
         json{{"id", "ns-e2e"}, {"status", "created"}}.dump()},
        {"DELETE", "/api/v1/vector/sources/t1/ns1", "{" + others + "\"y\":1}", 400,
         error("Missing 'source' field")},
        {"POST", "/api/v1/vector/text-search", "{" + others + R"("tenant_id":"t1"})", 400,
         error("Missing 'query' field")},
        {"POST", "/api/v1/science/api-keys", "{" + others + "\"y\":1}", 400,
         error("Missing 'keys' object")},
        {"POST", "/api/v1/science/api-keys", "{" + others + R"("keys":{"nasa":1}})", 400,
         error(libraryMessage([] { return json(1).get<std::string>(); }))},
        {"POST", "/api/v1/science/api-keys", "{" + others + R"("keys":{"nasa":"k-e2e"}})", 200,
         json{{"message", "API keys saved"}, {"success", true}}.dump()},
        // The answer of a forge add is written from its record's texts, escapes and all.
        {"POST", "/api/v1/git/forges",
         "{" + others +
             R"("type":"gitea","url":"https://u:p@f.example","alias":"a \"q\"\t\u00e9"})",
         201, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 80));
        const HttpResponse reply = call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
        if (!c.answer.empty()) {
            EXPECT_EQ(reply.body, c.answer);
        }
    }
    const HttpResponse forge = call("POST", "/api/v1/git/forges",
                                    R"({"type":"gitea","url":"https://u:p@f.example",)"
                                    R"("alias":"a \"q\"\t\u00e9","x":[1]})");
    ASSERT_EQ(forge.status, 201) << forge.body;
    const json added = json::parse(forge.body);
    EXPECT_EQ(forge.body, added.dump());
    EXPECT_EQ(added.at("alias"), "a \"q\"\t\u00e9");
    EXPECT_EQ(added.at("message"), "Forge added successfully");
    EXPECT_EQ(added.at("type"), "gitea");
    EXPECT_EQ(added.at("url").get<std::string>().find(":p@"), std::string::npos);  // masked
    const HttpResponse listed =
        call("GET", "/api/v1/git/forges/" + added.at("id").get<std::string>());
    ASSERT_EQ(listed.status, 200) << listed.body;
    json shown = added;
    shown.erase("message");
    EXPECT_EQ(json::parse(listed.body), shown);

    // What a seed stored before the element it refused, and nothing of a body that is not JSON.
    const std::pair<const char*, int> seeded[] = {{"seed-a", 200}, {"seed-b", 404},
                                                  {"seed-c", 200}, {"seed-d", 404},
                                                  {"seed-e", 404}, {"seed-f", 200}};
    for (const auto& [id, status] : seeded) {
        SCOPED_TRACE(id);
        const HttpResponse agent = call("GET", std::string("/api/v1/data/agents/") + id);
        EXPECT_EQ(agent.status, status) << agent.body.substr(0, 200);
    }
    EXPECT_EQ(json::parse(call("GET", "/api/v1/data/agents/seed-a").body).at("allowed_tools"),
              json::parse(R"(["t",1])"));
}

TEST_F(JsonBodiesTest, DocumentBodiesOverTheLimitAre413AndNothingIsStored) {
    // Refused from the declared length alone, before any of the body is read: the request
    // sends its head and the start of its body only.
    const size_t over_ordinary = kJsonBodyLimit + 1;
    const size_t over_large = kLargeJsonBodyLimit + 1;
    struct Case {
        const char* method;
        const char* path;
        const char* read_back;  // where a stored document would show, "" for none
        size_t declared;
        const char* error;
    };
    const Case cases[] = {
        {"PUT", "/api/v1/outputs/t1", "/api/v1/outputs/t1", over_large, kLargeTooLarge},
        {"POST", "/api/v1/agents", "", over_ordinary, kTooLarge},
        {"POST", "/api/v1/vector/ingest", "", over_large, kLargeTooLarge},
        {"PUT", "/api/v1/swarms/t1/big/result", "/api/v1/swarms/t1/big/result", over_large,
         kLargeTooLarge},
        {"PUT", "/api/v1/swarms/t1/big", "", over_ordinary, kTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const HttpResponse reply = kq_test::sendRaw(
            daemon_->port(), std::string(c.method) + " " + c.path +
                                 " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(c.declared) + "\r\n\r\n[1,2,3,");
        EXPECT_EQ(reply.status, 413);
        EXPECT_EQ(json::parse(reply.body, nullptr, false), json({{"error", c.error}}));
        if (*c.read_back != '\0') {
            EXPECT_EQ(call("GET", c.read_back).status, 404) << "nothing half-stored";
        }
    }
    // Just under the limit is a document like any other.
    std::string fits = "[" + std::string(kJsonBodyLimit - 10, ' ') + "1]";
    EXPECT_EQ(call("PUT", "/api/v1/outputs/t2", fits).status / 100, 2);

    // Files are not documents: raw uploads keep the server's own limit, and one over the JSON
    // limit that is the JSON form is read as that form.
    const std::string file(kJsonBodyLimit + 1024, 'x');
    const std::string json_form = R"({"data":"short","pad":")" + file + R"("})";
    const std::string form_data = "short";
    struct Upload {
        const char* method;
        const char* path;
        const std::string* bytes;
        const char* read_back;
        const std::string* stored;
    };
    EXPECT_EQ(call("POST", "/api/v1/workspaces", R"({"id":"w1","name":"w1"})").status / 100, 2);
    EXPECT_EQ(call("POST", "/api/v1/models", R"({"id":"m2","name":"m2"})").status / 100, 2);
    const Upload uploads[] = {
        {"PUT", "/api/v1/storage/default/big.bin", &file, "/api/v1/storage/default/big.bin", &file},
        {"PUT", "/api/v1/storage/default/form.json", &json_form,
         "/api/v1/storage/default/form.json", &form_data},
        {"PUT", "/api/v1/workspaces/w1/files/big.bin", &file, "", &file},
        {"POST", "/api/v1/models/m2/upload", &json_form, "/api/v1/models/m2/download", &form_data},
    };
    for (const Upload& u : uploads) {
        SCOPED_TRACE(u.path);
        const HttpResponse stored = kq_test::httpRequest(
            daemon_->port(), u.method, u.path, *u.bytes, {{"Content-Type", "application/json"}});
        EXPECT_EQ(stored.status / 100, 2) << stored.body;
        if (*u.read_back != '\0') {
            const HttpResponse read = call("GET", u.read_back);
            EXPECT_EQ(read.status, 200);
            EXPECT_TRUE(read.body == *u.stored) << read.body.substr(0, 100);
        }
    }
    EXPECT_EQ(kq_test::httpGet(daemon_->port(), "/health").status, 200);
}

}  // namespace

// Bodies of more than 64 KiB wait in a file and a forge add reads its texts from there: every
// alias, long or short, plain or escaped, answers and reads back as the record holds it, and a
// body too deep is refused for its nesting, read from its file as from memory.
TEST_F(JsonBodiesTest, ForgeTextsReadFromTheBodysFileAnswerAndReadBackUnchanged) {
    const std::string long_plain(1024 * 1024, 'a');
    const std::string long_escaped = std::string(300 * 1024, 'b') + "\"\t\u00e9" + "\\";
    for (const std::string& alias : {long_plain, long_escaped, std::string("short")}) {
        const json body{{"type", "gitea"},
                        {"url", "https://f.example"},
                        {"alias", alias},
                        {"padding", std::string(100 * 1024, ' ')}};
        const HttpResponse added = call("POST", "/api/v1/git/forges", body.dump());
        ASSERT_EQ(added.status, 201) << added.body.substr(0, 200);
        const json answer = json::parse(added.body);
        EXPECT_EQ(added.body, answer.dump()) << "compact, members in order";
        EXPECT_EQ(answer.at("alias"), alias);
        const std::string id = answer.at("id").get<std::string>();
        const HttpResponse read = call("GET", "/api/v1/git/forges/" + id);
        ASSERT_EQ(read.status, 200);
        json shown = answer;
        shown.erase("message");
        EXPECT_EQ(read.body, shown.dump());
        EXPECT_EQ(call("DELETE", "/api/v1/git/forges/" + id).status, 200);
    }
    const std::string deep = std::string(70 * 1024, ' ') + std::string(kDeepNesting, '[') +
                             std::string(kDeepNesting, ']');
    const HttpResponse refused = call("POST", "/api/v1/git/forges", deep);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body).at("error"), kTooDeep);
}
