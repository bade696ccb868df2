// The /api/v1/models routes against the started daemon with a temporary storage root: the
// registry routes, the start-up and requested scans, uploads and downloads through tenant
// storage, and the GGUF routes on a file the test writes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../datasources/json_answer.h"
#include "gguf_builder.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using korvax::pipeline::testing::GGUFBuilder;
using korvax::pipeline::testing::tinyModel;
using kq_test::expectJsonAnswer;
using kq_test::httpGet;
using kq_test::httpRequest;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void expectError(const kq_test::HttpResponse& response, int status, const std::string& message) {
    EXPECT_EQ(response.status, status) << response.body;
    EXPECT_EQ(response.body, json({{"error", message}}).dump());
}

class ModelsRoutesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon_ = std::make_unique<kq_test::DaemonProcess>();
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }
    int port() const { return daemon_->port(); }
    std::string storage() const { return daemon_->storageDir(); }
    kq_test::HttpResponse post(const std::string& path, const std::string& body) {
        return httpRequest(port(), "POST", path, body);
    }
    // Registers `id` and answers its entry.
    json registerModel(const std::string& id) {
        return expectJsonAnswer(post("/api/v1/models", json({{"id", id}}).dump()), 201, id);
    }

    std::unique_ptr<kq_test::DaemonProcess> daemon_;
};

TEST_F(ModelsRoutesTest, RegisterListShowAndDeleteModels) {
    auto listed = httpGet(port(), "/api/v1/models");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, R"({"count":0,"models":[]})");
    EXPECT_EQ(listed.header("Content-Type"), "application/json");

    expectError(post("/api/v1/models", "{}"), 400, "name or id is required");

    const json named = expectJsonAnswer(post("/api/v1/models", R"({"name":"Llama"})"), 201, "name");
    const std::string id = named.at("id");
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.substr(0, 4), "mdl-");
    json expected = {{"id", id},
                     {"name", "Llama"},
                     {"base_model", ""},
                     {"format", "gguf"},
                     {"backend_hint", "ollama"},
                     {"size_bytes", 0},
                     {"files", json::array()},
                     {"storage_path", "models/" + id + "/"},
                     {"nfs_path", storage() + "/tenants/default/models/" + id + "/"},
                     {"created_by", "upload"},
                     {"created_at", named.at("created_at")},
                     {"tags", json::array()},
                     {"quantization", ""},
                     {"parameters", ""}};
    EXPECT_EQ(named, expected);
    EXPECT_EQ(named.at("created_at").get<std::string>().size(), 20u);
    EXPECT_TRUE(fs::exists(storage() + "/tenants/default/models/" + id + "/.keep"));

    const json m1 = expectJsonAnswer(
        post("/api/v1/models",
             R"({"id":"m1","size_bytes":5000000000,"files":["a.gguf"],"tags":{"k":1},"x":1})"),
        201, "m1");
    EXPECT_EQ(m1.at("name"), "m1");
    EXPECT_EQ(m1.at("size_bytes"), 5000000000ll);
    EXPECT_EQ(m1.at("files"), json::array({"a.gguf"}));
    EXPECT_EQ(m1.at("tags"), json({{"k", 1}}));
    EXPECT_FALSE(m1.contains("x"));

    listed = httpGet(port(), "/api/v1/models/");
    const json list = expectJsonAnswer(listed, 200, "list");
    EXPECT_EQ(list.at("count"), 2);
    EXPECT_EQ(list.at("models").at(0).at("id"), "m1");  // ascending ids: "m1" < "mdl-..."
    EXPECT_EQ(list.at("models").at(1), expected);

    EXPECT_EQ(expectJsonAnswer(httpGet(port(), "/api/v1/models/m1/"), 200, "show"), m1);
    expectError(httpGet(port(), "/api/v1/models?limit=5"), 404, "Model not found: limit=5");
    expectError(httpGet(port(), "/api/v1/models/scan"), 404, "Model not found: scan");
    expectError(httpRequest(port(), "PUT", "/api/v1/models", "{}"), 400, "Model ID required");
    expectError(httpRequest(port(), "PUT", "/api/v1/models/m1", "{}"), 404,
                "Unknown model API endpoint");
    expectError(httpRequest(port(), "GET", "/api/v1/models/m1/nothing"), 404,
                "Unknown model API endpoint");

    // Registering an id again replaces its entry; its files stay.
    writeFile(storage() + "/tenants/default/models/m1/kept.bin", "k");
    const json again =
        expectJsonAnswer(post("/api/v1/models", R"({"id":"m1","name":"n"})"), 201, "again");
    EXPECT_EQ(again.at("files"), json::array());
    EXPECT_EQ(again.at("name"), "n");
    EXPECT_TRUE(fs::exists(storage() + "/tenants/default/models/m1/kept.bin"));

    // Delete removes the model's folder and its entry.
    const auto deleted = httpRequest(port(), "DELETE", "/api/v1/models/m1");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"id":"m1","status":"deleted"})");
    EXPECT_FALSE(fs::exists(storage() + "/tenants/default/models/m1"));
    expectError(httpRequest(port(), "DELETE", "/api/v1/models/m1"), 404, "Model not found: m1");

    // The registry file holds what remains, and a restart brings it back.
    const json file = json::parse(readFile(storage() + "/model_registry.json"));
    EXPECT_EQ(file.at("models").size(), 1u);
    EXPECT_TRUE(file.at("models").contains(id));
    daemon_->stop();
    ASSERT_TRUE(daemon_->start()) << daemon_->output();
    EXPECT_TRUE(daemon_->waitForOutput("[ZaveVozava] Loaded model registry: 1 models"));
    EXPECT_EQ(expectJsonAnswer(httpGet(port(), "/api/v1/models/" + id), 200, "restart"), expected);
}

TEST_F(ModelsRoutesTest, BadRegistrationsAreRefusedAndStoreNothing) {
    struct Row {
        const char* name;
        std::string body;
        int status;
        std::string message_start;
    };
    const std::vector<Row> rows = {
        {"not JSON", "{nope", 400, "Invalid JSON: "},
        {"not an object", "[1]", 400, "Invalid JSON: "},
        // A number field is refused naming itself and the value, as every route's integers are.
        {"size as text", R"({"id":"s","size_bytes":"5"})", 400,
         "size_bytes must be an integer from 0 to 9223372036854775807, not \"5\""},
        {"size beyond 64 bits", R"({"id":"s","size_bytes":1e30})", 400,
         "size_bytes must be an integer from 0 to 9223372036854775807, not 1e+30"},
        {"negative size", R"({"id":"s","size_bytes":-1})", 400,
         "size_bytes must be an integer from 0 to 9223372036854775807, not -1"},
        {"fractional size", R"({"id":"s","size_bytes":10.5})", 400,
         "size_bytes must be an integer from 0 to 9223372036854775807, not 10.5"},
        {"name as number", R"({"id":"s","name":5})", 400, "Invalid JSON: "},
        {"dot", R"({"id":"."})", 400, "Invalid model ID"},
        {"dot dot", R"({"id":".."})", 400, "Invalid model ID"},
        {"slash", R"({"id":"../../system"})", 400, "Invalid model ID"},
        {"backslash", R"({"id":"a\\b"})", 400, "Invalid model ID"},
        {"control byte", R"({"id":"a\nb"})", 400, "Invalid model ID"},
        {"NUL", R"({"id":"a\u0000b"})", 400, "Invalid model ID"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto response = post("/api/v1/models", row.body);
        EXPECT_EQ(response.status, row.status) << response.body;
        const std::string error = json::parse(response.body).at("error");
        EXPECT_EQ(error.substr(0, row.message_start.size()), row.message_start) << error;
    }
    EXPECT_EQ(httpGet(port(), "/api/v1/models").body, R"({"count":0,"models":[]})");
    EXPECT_FALSE(fs::exists(storage() + "/tenants/default/models"));
}

TEST_F(ModelsRoutesTest, DeleteNeverReachesBeyondTheModelsOwnFolder) {
    // An edited registry file whose entry points its storage path at the whole tenant.
    writeFile(storage() + "/tenants/default/precious.txt", "keep me");
    daemon_->stop();
    writeFile(
        storage() + "/model_registry.json",
        R"({"models":{"evil":{"storage_path":"models/../"},"other":{"storage_path":"models/evil/"}}})");
    ASSERT_TRUE(daemon_->start()) << daemon_->output();
    EXPECT_EQ(httpRequest(port(), "DELETE", "/api/v1/models/evil").status, 200);
    EXPECT_EQ(httpRequest(port(), "DELETE", "/api/v1/models/other").status, 200);
    EXPECT_EQ(readFile(storage() + "/tenants/default/precious.txt"), "keep me");
    EXPECT_EQ(httpGet(port(), "/api/v1/models").body, R"({"count":0,"models":[]})");
}

TEST_F(ModelsRoutesTest, ModelDirectoryIsScannedAtStartAndOnRequest) {
    daemon_->stop();
    writeFile(storage() + "/models/chat-7b.Q4_K_M.gguf", "gguf");
    writeFile(storage() + "/models/notes.txt", "no");
    writeFile(storage() + "/models/weights.bin", "no");
    ASSERT_TRUE(daemon_->start()) << daemon_->output();
    EXPECT_TRUE(
        daemon_->waitForOutput("[ZaveVozava] Discovered 1 new model files, total: 1 models"));

    json model = expectJsonAnswer(httpGet(port(), "/api/v1/models/mdl-chat-7b-Q4_K_M"), 200, "m");
    EXPECT_EQ(model.at("format"), "gguf");
    EXPECT_EQ(model.at("quantization"), "Q4_K_M");
    EXPECT_EQ(model.at("storage_path"), storage() + "/models/chat-7b.Q4_K_M.gguf");
    EXPECT_EQ(model.at("auto_discovered"), true);

    writeFile(storage() + "/models/pytorch_model.bin", "pt");
    writeFile(storage() + "/models/small.safetensors", "st");
    const auto scanned = post("/api/v1/models/scan/now", "");
    EXPECT_EQ(scanned.status, 200);
    EXPECT_EQ(scanned.body, R"({"models_count":3,"status":"scanned"})");
    EXPECT_TRUE(
        daemon_->waitForOutput("[ZaveVozava] Discovered 2 new model files, total: 3 models"));
    EXPECT_EQ(json::parse(readFile(storage() + "/model_registry.json")).at("models").size(), 3u);

    // A scanned model has no files in storage and no model path.
    expectError(httpGet(port(), "/api/v1/models/mdl-small/download"), 404,
                "No model files available for download");
    expectError(httpGet(port(), "/api/v1/models/mdl-small/metadata"), 404,
                "No GGUF file found for model: mdl-small");
    expectError(httpGet(port(), "/api/v1/models/mdl-small/tensors"), 404,
                "No GGUF file found for model: mdl-small");
    expectError(post("/api/v1/models/mdl-small/pull", "{}"), 404, "No GGUF file found");

    // Deleting it forgets the entry and leaves the file, which the next scan finds again.
    EXPECT_EQ(httpRequest(port(), "DELETE", "/api/v1/models/mdl-small").status, 200);
    EXPECT_TRUE(fs::exists(storage() + "/models/small.safetensors"));
    EXPECT_EQ(post("/api/v1/models/scan", "").body, R"({"models_count":3,"status":"scanned"})");
}

TEST_F(ModelsRoutesTest, FilesAreUploadedAndDownloadedThroughTenantStorage) {
    registerModel("m1");
    expectError(httpGet(port(), "/api/v1/models/m1/download"), 404,
                "No model files available for download");
    expectError(post("/api/v1/models/nope/upload", "x"), 404, "Model not found: nope");

    const std::string raw("raw\0bytes\xff", 10);
    auto uploaded = post("/api/v1/models/m1/upload", raw);
    EXPECT_EQ(uploaded.status, 201) << uploaded.body;
    EXPECT_EQ(uploaded.body,
              R"({"filename":"model.bin","model_id":"m1","size_bytes":10,"status":"uploaded"})");
    EXPECT_EQ(readFile(storage() + "/tenants/default/models/m1/model.bin"), raw);

    const std::string numeric_data = R"({"filename":"x.gguf","data":5})";
    EXPECT_EQ(post("/api/v1/models/m1/upload", numeric_data).status, 201);
    EXPECT_EQ(readFile(storage() + "/tenants/default/models/m1/model.bin"), numeric_data);

    expectError(post("/api/v1/models/m1/upload", R"({"filename":"a.bin"})"), 400,
                "No file data provided");
    expectError(post("/api/v1/models/m1/upload", ""), 400, "No file data provided");

    EXPECT_EQ(post("/api/v1/models/m1/upload", R"({"filename":"b.bin","data":"second"})").status,
              201);
    EXPECT_EQ(post("/api/v1/models/m1/upload", R"({"filename":"b.bin","data":"again!!"})").status,
              201);
    const json entry = expectJsonAnswer(httpGet(port(), "/api/v1/models/m1"), 200, "entry");
    EXPECT_EQ(entry.at("files"), json::array({"model.bin", "b.bin"}));
    EXPECT_EQ(entry.at("size_bytes"), 7);

    const auto downloaded = httpGet(port(), "/api/v1/models/m1/download");
    EXPECT_EQ(downloaded.status, 200);
    EXPECT_EQ(downloaded.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(downloaded.body, numeric_data);

    // A file name that climbs is kept inside the model's folder, where the GGUF routes look.
    EXPECT_EQ(
        post("/api/v1/models/m1/upload", R"({"filename":"../../../x.gguf","data":"z"})").status,
        201);
    EXPECT_EQ(readFile(storage() + "/tenants/default/models/m1/x.gguf"), "z");
    EXPECT_FALSE(fs::exists(storage() + "/tenants/x.gguf"));

    // A file is recorded by the name it is stored under; a name that comes down to none, or
    // holds control characters, is refused and changes nothing.
    struct NameRow {
        std::string sent;
        std::string recorded;  // empty: refused
    };
    const std::vector<NameRow> names = {
        {"", ""},
        {".", ""},
        {"..", ""},
        {"/", ""},
        {"../..", ""},
        {"a\u0001b.gguf", ""},
        {"tab\tx.gguf", ""},
        {"lf\nx.gguf", ""},
        {"../../y.gguf", "y.gguf"},
        {"./z.gguf", "z.gguf"},
    };
    for (const NameRow& row : names) {
        SCOPED_TRACE(json(row.sent).dump());
        const json before = expectJsonAnswer(httpGet(port(), "/api/v1/models/m1"), 200, "entry");
        const auto reply =
            post("/api/v1/models/m1/upload", json({{"filename", row.sent}, {"data", "q"}}).dump());
        if (row.recorded.empty()) {
            expectError(reply, 400,
                        "filename must name a file: not empty, \".\" or \"..\", nor holding "
                        "control characters");
            EXPECT_EQ(expectJsonAnswer(httpGet(port(), "/api/v1/models/m1"), 200, "entry"), before);
            continue;
        }
        EXPECT_EQ(reply.status, 201) << reply.body;
        EXPECT_EQ(json::parse(reply.body).at("filename"), row.recorded);
        const json files =
            expectJsonAnswer(httpGet(port(), "/api/v1/models/m1"), 200, "entry").at("files");
        EXPECT_NE(std::find(files.begin(), files.end(), json(row.recorded)), files.end()) << files;
        EXPECT_EQ(readFile(storage() + "/tenants/default/models/m1/" + row.recorded), "q");
    }
    const json files =
        expectJsonAnswer(httpGet(port(), "/api/v1/models/m1"), 200, "entry").at("files");
    for (const json& name : files) {
        EXPECT_TRUE(fs::exists(storage() + "/tenants/default/models/m1/" + name.get<std::string>()))
            << name;
    }

    fs::remove(storage() + "/tenants/default/models/m1/model.bin");
    expectError(httpGet(port(), "/api/v1/models/m1/download"), 404,
                "Model file not found in storage");
}

// An upload whose file name cannot be stored is the client's mistake: 400 naming what in the name
// is wrong, never 500, and nothing changes.
TEST_F(ModelsRoutesTest, UploadNamesThatCannotBeStoredAre400NamingTheProblem) {
    registerModel("m1");
    ASSERT_EQ(post("/api/v1/models/m1/upload", R"({"filename":"a","data":"file a"})").status, 201);
    ASSERT_EQ(post("/api/v1/models/m1/upload", R"({"filename":"d/inner.bin","data":"d"})").status,
              201);
    const std::string too_long =
        "filename has a part longer than 255 bytes (a name too long for a file)";
    struct Row {
        std::string sent;
        std::string error;
    };
    const std::vector<Row> rows = {
        {std::string(300, 'n'), too_long},
        {std::string(256, 'n') + ".bin", too_long},
        {"dir/" + std::string(300, 'n') + "/c.bin", too_long},
        {"a/./b/../c.bin", "filename's part \"a\" is a file, not a folder"},
        {"a/c.bin", "filename's part \"a\" is a file, not a folder"},
        {"d/inner.bin/x", "filename's part \"d/inner.bin\" is a file, not a folder"},
        {"d", "filename names a folder: \"d\""},
    };
    const json before = expectJsonAnswer(httpGet(port(), "/api/v1/models/m1"), 200, "entry");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sent.substr(0, 40));
        expectError(
            post("/api/v1/models/m1/upload", json({{"filename", row.sent}, {"data", "q"}}).dump()),
            400, row.error);
    }
    EXPECT_EQ(expectJsonAnswer(httpGet(port(), "/api/v1/models/m1"), 200, "entry"), before);
    EXPECT_EQ(readFile(storage() + "/tenants/default/models/m1/a"), "file a");
    // A name of exactly 255 bytes is a name like any other.
    const std::string longest(255, 'x');
    EXPECT_EQ(post("/api/v1/models/m1/upload", json({{"filename", longest}, {"data", "z"}}).dump())
                  .status,
              201);
    EXPECT_EQ(readFile(storage() + "/tenants/default/models/m1/" + longest), "z");
}

TEST_F(ModelsRoutesTest, GGUFRoutesServeTheHeaderOfAnUploadedModel) {
    registerModel("tiny");
    const GGUFBuilder builder = tinyModel();
    const std::string bytes = builder.bytes() + std::string(6100, '\0');
    ASSERT_EQ(post("/api/v1/models/tiny/upload",
                   json({{"filename", "tiny.gguf"}, {"data", bytes}}).dump())
                  .status,
              201);
    const int64_t d = static_cast<int64_t>((builder.tableEnd() + 31) & ~size_t{31});
    const std::string path = storage() + "/tenants/default/models/tiny/tiny.gguf";

    const json metadata =
        expectJsonAnswer(httpGet(port(), "/api/v1/models/tiny/metadata"), 200, "metadata");
    EXPECT_EQ(metadata.at("model_id"), "tiny");
    EXPECT_EQ(metadata.at("gguf_path"), path);
    EXPECT_EQ(metadata.at("filename"), "tiny.gguf");
    EXPECT_EQ(metadata.at("architecture"), "llama");
    EXPECT_EQ(metadata.at("total_layers"), 2);
    EXPECT_EQ(metadata.at("file_size_bytes"), bytes.size());
    EXPECT_EQ(metadata.at("quantization"), "q4_0");
    EXPECT_EQ(metadata.at("embed_offset"), d);
    EXPECT_EQ(metadata.at("output_offset"), d + 5632);
    EXPECT_EQ(metadata.at("output_size"), 400);
    EXPECT_EQ(metadata.at("tensor_count"), 7);
    EXPECT_FALSE(metadata.contains("layer_ranges"));
    EXPECT_TRUE(daemon_->waitForOutput(
        "[ZaveVozava] Parsed GGUF metadata for tiny: 2 layers, hidden_size=64"));

    const json tensors =
        expectJsonAnswer(httpGet(port(), "/api/v1/models/tiny/tensors"), 200, "tensors");
    EXPECT_EQ(tensors.at("model_id"), "tiny");
    EXPECT_EQ(tensors.at("tensor_count"), 7);
    EXPECT_EQ(tensors.at("tensors"), metadata.at("tensors"));
    EXPECT_EQ(tensors.at("tensors").at(1), json({{"name", "blk.0.attn_q.weight"},
                                                 {"offset", d + 512},
                                                 {"size_bytes", 2304},
                                                 {"type", "q4_0"},
                                                 {"dims", {64, 64}}}));

    struct Row {
        const char* body;
        json expected_ranges;
        int64_t total_bytes;
    };
    const json layer0 = {{"type", "layer"}, {"layer", 0}, {"offset", d + 512}, {"size", 2560}};
    const json layer1 = {{"type", "layer"}, {"layer", 1}, {"offset", d + 3072}, {"size", 2560}};
    const json embedding = {{"type", "embedding"}, {"offset", d}, {"size", 512}};
    const json output = {{"type", "output"}, {"offset", d + 5632}, {"size", 400}};
    const std::vector<Row> rows = {
        {"{}", json::array(), 0},
        {R"({"layer_start":0})", json::array(), 0},
        {R"({"layer_end":2})", {layer0, layer1}, 5120},
        {R"({"layer_start":1,"layer_end":9})", {layer1}, 2560},
        {R"({"layer_start":4,"layer_end":4})", json::array(), 0},
        {R"({"layer_start":0,"layer_end":1,"include_embedding":true,"include_output":true})",
         {embedding, layer0, output},
         3472},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        const json pulled =
            expectJsonAnswer(post("/api/v1/models/tiny/pull", row.body), 200, row.body);
        const json request = json::parse(row.body);
        EXPECT_EQ(pulled.at("ranges"), row.expected_ranges);
        EXPECT_EQ(pulled.at("range_count"), row.expected_ranges.size());
        EXPECT_EQ(pulled.at("total_bytes"), row.total_bytes);
        EXPECT_EQ(pulled.at("layer_start"), request.value("layer_start", -1));
        EXPECT_EQ(pulled.at("layer_end"), request.value("layer_end", -1));
        EXPECT_EQ(pulled.at("gguf_path"), path);
        EXPECT_EQ(pulled.at("model_id"), "tiny");
    }
    for (const char* body : {R"({"include_embedding":1})", "", "[]"}) {
        SCOPED_TRACE(body);
        const auto response = post("/api/v1/models/tiny/pull", body);
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(
            json::parse(response.body).at("error").get<std::string>().rfind("Invalid JSON: ", 0),
            0u);
    }
    for (const auto& [body, shown] : std::vector<std::pair<std::string, std::string>>{
             {R"({"layer_end":"2"})", "\"2\""},
             {R"({"layer_end":4294967296})", "4294967296"},
             {R"({"layer_start":1.5})", "1.5"}}) {
        SCOPED_TRACE(body);
        const std::string field = json::parse(body).begin().key();
        expectError(post("/api/v1/models/tiny/pull", body), 400,
                    field + " must be an integer from -2147483648 to 2147483647, not " + shown);
    }
    expectError(post("/api/v1/models/absent/pull", ""), 404, "Model not found: absent");
}

TEST_F(ModelsRoutesTest, BadGGUFFilesAreAnsweredAndTheDaemonServesOn) {
    registerModel("bad");
    ASSERT_EQ(
        post("/api/v1/models/bad/upload", R"({"filename":"bad.gguf","data":"GGUF but no"})").status,
        201);
    const std::string path = storage() + "/tenants/default/models/bad/bad.gguf";
    expectError(httpGet(port(), "/api/v1/models/bad/metadata"), 500,
                "Failed to parse GGUF file: " + path);
    expectError(httpGet(port(), "/api/v1/models/bad/tensors"), 500, "Failed to parse GGUF file");
    expectError(post("/api/v1/models/bad/pull", "{}"), 500, "Failed to parse GGUF metadata");

    // Texts from the file that are not valid UTF-8, and a block number that is no number.
    registerModel("odd");
    GGUFBuilder odd;
    odd.text("general.architecture", "\xff\xfe")
        .text("general.name", "caf\xe9")
        .tensor("t\xff", {1}, 0, 0);
    writeFile(storage() + "/tenants/default/models/odd/odd.gguf", odd.bytes());
    registerModel("blk");
    GGUFBuilder blk;
    blk.uint32("a.block_count", 2).tensor("blk.x.w", {1}, 0, 0);
    writeFile(storage() + "/tenants/default/models/blk/blk.gguf", blk.bytes());
    daemon_->stop();
    json registry = json::parse(readFile(storage() + "/model_registry.json"));
    registry["models"]["odd"]["files"] = {"odd.gguf"};
    registry["models"]["blk"]["files"] = {"blk.gguf"};
    registry["models"]["plain"] = {{"model_path", storage() + "/plain.bin"}};
    writeFile(storage() + "/model_registry.json", registry.dump());
    writeFile(storage() + "/plain.bin", "not a model");
    ASSERT_TRUE(daemon_->start()) << daemon_->output();

    // Shown with U+FFFD for each byte that is not UTF-8, as every other answer shows them.
    const json odd_metadata =
        expectJsonAnswer(httpGet(port(), "/api/v1/models/odd/metadata"), 200, "odd metadata");
    EXPECT_EQ(odd_metadata.at("architecture"), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(odd_metadata.at("model_type"), "caf\xef\xbf\xbd");
    EXPECT_EQ(odd_metadata.at("tensors").at(0).at("name"), "t\xef\xbf\xbd");
    const json odd_tensors =
        expectJsonAnswer(httpGet(port(), "/api/v1/models/odd/tensors"), 200, "odd tensors");
    EXPECT_EQ(odd_tensors.at("tensors"), odd_metadata.at("tensors"));
    expectError(httpGet(port(), "/api/v1/models/blk/metadata"), 500,
                "Failed to parse GGUF file: " + storage() + "/tenants/default/models/blk/blk.gguf");

    // A model path without ".gguf" is only tried by the tensors and pull routes.
    expectError(httpGet(port(), "/api/v1/models/plain/metadata"), 404,
                "No GGUF file found for model: plain");
    expectError(httpGet(port(), "/api/v1/models/plain/tensors"), 500, "Failed to parse GGUF file");
    expectError(post("/api/v1/models/plain/pull", "{}"), 500, "Failed to parse GGUF metadata");

    EXPECT_EQ(httpGet(port(), "/health").status, 200);
    EXPECT_EQ(httpGet(port(), "/api/v1/models").status, 200);
}

// A well-formed file that passes a limit of the reader is refused naming the limit, not as a
// file that does not parse.
TEST_F(ModelsRoutesTest, GGUFFilesPastAReaderLimitAreRefusedNamingIt) {
    constexpr uint64_t kTensorLimit = 1048576;
    registerModel("many");
    GGUFBuilder many;
    many.text("general.architecture", "llama");
    for (uint64_t i = 0; i <= kTensorLimit; ++i) {
        many.tensor("t", {1}, 0, 0);
    }
    const std::string path = storage() + "/tenants/default/models/many/many.gguf";
    writeFile(path, many.bytes());
    daemon_->stop();
    json registry = json::parse(readFile(storage() + "/model_registry.json"));
    registry["models"]["many"]["files"] = {"many.gguf"};
    writeFile(storage() + "/model_registry.json", registry.dump());
    ASSERT_TRUE(daemon_->start()) << daemon_->output();

    const std::string refusal =
        "GGUF file holds more tensors than this server reads (limit 1048576): " + path;
    expectError(httpGet(port(), "/api/v1/models/many/metadata"), 500, refusal);
    expectError(httpGet(port(), "/api/v1/models/many/tensors"), 500, refusal);
    expectError(post("/api/v1/models/many/pull", "{}"), 500, refusal);
}

// Ranges past the end of the file, a file that is missing, and a link in the model's folder that
// leads out of the tenant's tree: each answered as what it is, nothing read beyond the tree.
TEST_F(ModelsRoutesTest, GGUFRoutesCheckRangesMissingFilesAndLinksOutOfTheTree) {
    // Header only: every tensor's data lies past the end of the file.
    registerModel("short");
    ASSERT_EQ(post("/api/v1/models/short/upload",
                   json({{"filename", "short.gguf"}, {"data", tinyModel().bytes()}}).dump())
                  .status,
              201);
    expectError(post("/api/v1/models/short/pull", R"({"layer_start":0,"layer_end":2})"), 400,
                "Byte range beyond the end of the GGUF file");
    expectError(post("/api/v1/models/short/pull", R"({"include_output":true})"), 400,
                "Byte range beyond the end of the GGUF file");
    EXPECT_EQ(post("/api/v1/models/short/pull", "{}").status, 200);  // no range asked

    registerModel("gone");
    registerModel("link");
    // Another tenant's file, and a link to it in the model's folder.
    const std::string other = storage() + "/tenants/other/secret.gguf";
    tinyModel().write(other, 6100);
    fs::create_directories(storage() + "/tenants/default/models/link");
    fs::create_symlink(other, storage() + "/tenants/default/models/link/link.gguf");
    fs::create_symlink("../../../other/secret.gguf",
                       storage() + "/tenants/default/models/link/relative.gguf");
    daemon_->stop();
    json registry = json::parse(readFile(storage() + "/model_registry.json"));
    registry["models"]["gone"]["files"] = {"gone.gguf"};
    registry["models"]["link"]["files"] = {"link.gguf"};
    registry["models"]["relative"] = registry["models"]["link"];
    registry["models"]["relative"]["files"] = {"relative.gguf"};
    writeFile(storage() + "/model_registry.json", registry.dump());
    ASSERT_TRUE(daemon_->start()) << daemon_->output();

    expectError(httpGet(port(), "/api/v1/models/gone/metadata"), 404,
                "GGUF file not found for model: gone");
    expectError(httpGet(port(), "/api/v1/models/gone/tensors"), 404,
                "GGUF file not found for model: gone");
    expectError(post("/api/v1/models/gone/pull", "{}"), 404, "GGUF file not found for model: gone");
    for (const std::string id : {"link", "relative"}) {
        SCOPED_TRACE(id);
        const std::string refused = "GGUF file leads outside the model storage of model: " + id;
        expectError(httpGet(port(), "/api/v1/models/" + id + "/metadata"), 403, refused);
        expectError(httpGet(port(), "/api/v1/models/" + id + "/tensors"), 403, refused);
        expectError(post("/api/v1/models/" + id + "/pull", "{}"), 403, refused);
    }
}

// A GGUF file the scan found (its entry names the file by its full path, with neither "files"
// nor "model_path") is read from where the scan found it, below its model directory: a link
// there that leads out, or a recorded path outside the model directories, is refused.
TEST_F(ModelsRoutesTest, ScannedGGUFFilesAreReadWhereTheScanFoundThem) {
    daemon_->stop();
    const std::string path = storage() + "/models/scan.gguf";
    fs::create_directories(storage() + "/models");
    fs::create_directories(storage() + "/tenants/other");
    tinyModel().write(path, 6100);
    const std::string other = storage() + "/tenants/other/secret.gguf";
    tinyModel().write(other, 6100);
    fs::create_symlink(other, storage() + "/models/away.gguf");
    ASSERT_TRUE(daemon_->start()) << daemon_->output();
    ASSERT_TRUE(
        daemon_->waitForOutput("[ZaveVozava] Discovered 2 new model files, total: 2 models"));

    const json metadata =
        expectJsonAnswer(httpGet(port(), "/api/v1/models/mdl-scan/metadata"), 200, "metadata");
    EXPECT_EQ(metadata.at("gguf_path"), path);
    EXPECT_EQ(metadata.at("architecture"), "llama");
    EXPECT_EQ(metadata.at("total_layers"), 2);
    const json tensors =
        expectJsonAnswer(httpGet(port(), "/api/v1/models/mdl-scan/tensors"), 200, "tensors");
    EXPECT_EQ(tensors.at("tensor_count"), 7);
    const json pulled = expectJsonAnswer(
        post("/api/v1/models/mdl-scan/pull", R"({"layer_start":0,"layer_end":2})"), 200, "pull");
    EXPECT_EQ(pulled.at("gguf_path"), path);
    EXPECT_EQ(pulled.at("range_count"), 2);

    // Entries that name a file outside the model directories, as an edited registry or one of an
    // earlier storage root may.
    daemon_->stop();
    json registry = json::parse(readFile(storage() + "/model_registry.json"));
    const json scanned = registry["models"]["mdl-scan"];
    for (const auto& [id, recorded] :
         {std::pair<std::string, std::string>{"elsewhere", other},
          {"dotdot", storage() + "/models/../tenants/other/secret.gguf"},
          {"below", storage() + "/models/sub/scan.gguf"}}) {
        registry["models"][id] = scanned;
        registry["models"][id]["storage_path"] = recorded;
    }
    writeFile(storage() + "/models/sub/scan.gguf", readFile(path));
    writeFile(storage() + "/model_registry.json", registry.dump());
    ASSERT_TRUE(daemon_->start()) << daemon_->output();
    for (const std::string id : {"mdl-away", "elsewhere", "dotdot", "below"}) {
        SCOPED_TRACE(id);
        const std::string refused = "GGUF file leads outside the model storage of model: " + id;
        expectError(httpGet(port(), "/api/v1/models/" + id + "/metadata"), 403, refused);
        expectError(httpGet(port(), "/api/v1/models/" + id + "/tensors"), 403, refused);
        expectError(post("/api/v1/models/" + id + "/pull", "{}"), 403, refused);
    }
}

// A client that reads a large metadata reply slowly holds no lock the other routes need.
TEST_F(ModelsRoutesTest, ASlowReaderOfALargeReplyDoesNotHoldUpTheRegistry) {
    registerModel("big");
    GGUFBuilder big;
    constexpr int kTensors = 200000;  // a reply of some 15 MB, far beyond the socket buffers
    for (int i = 0; i < kTensors; ++i) {
        big.tensor("t" + std::to_string(i), {1}, 0, 0);
    }
    big.write(storage() + "/tenants/default/models/big/big.gguf", 64);
    daemon_->stop();
    json registry = json::parse(readFile(storage() + "/model_registry.json"));
    registry["models"]["big"]["files"] = {"big.gguf"};
    writeFile(storage() + "/model_registry.json", registry.dump());
    ASSERT_TRUE(daemon_->start()) << daemon_->output();

    const int slow = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(slow, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request =
        "GET /api/v1/models/big/metadata HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(slow, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    // Wait until the reply has begun (the daemon is sending, and blocks on the full socket).
    char first[1];
    ASSERT_EQ(::recv(slow, first, 1, 0), 1);

    EXPECT_EQ(httpGet(port(), "/api/v1/models").status, 200);
    EXPECT_EQ(httpGet(port(), "/api/v1/models/big").status, 200);

    // The slow reply still comes whole.
    std::string raw(first, 1);
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(slow, buffer, sizeof buffer, 0)) > 0) {
        raw.append(buffer, static_cast<size_t>(n));
    }
    ::close(slow);
    const size_t body = raw.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    const json metadata = json::parse(raw.substr(body + 4), nullptr, false);
    ASSERT_FALSE(metadata.is_discarded()) << raw.size();
    EXPECT_EQ(metadata.at("tensor_count"), kTensors);
    EXPECT_EQ(metadata.at("tensors").size(), static_cast<size_t>(kTensors));
}

// Answers past the size an answer keeps in memory (they are written to a file and sent from
// there) are byte for byte the document of the whole table as the JSON library writes it, names
// that are not UTF-8 shown with U+FFFD as in any answer.
TEST_F(ModelsRoutesTest, LargeGGUFAnswersAreTheWholeTablesDocument) {
    constexpr size_t kAnswerInMemoryBytes = 1024 * 1024;  // the daemon's, past which it spools
    constexpr int kTensors = 20000;
    struct Case {
        const char* id;
        std::string architecture;
        std::string name_part;  // in every generated tensor name
    };
    const std::vector<Case> cases = {
        {"long", "llama", std::string(72, 'n')},
        {"odd",
         "ll\xff"
         "ama",
         "\xff\xfe" + std::string(60, 'x') + "\xc3"},
    };
    const auto dump = [](const json& document) {
        return document.dump(-1, ' ', false, json::error_handler_t::replace);
    };
    std::vector<json> expected_metadata;
    std::vector<json> expected_tensors;
    for (const Case& c : cases) {
        registerModel(c.id);
        GGUFBuilder b;
        b.text("general.architecture", c.architecture)
            .text("general.name", "big")
            .uint32("llama.block_count", 4)
            .uint32("llama.embedding_length", 64)
            .uint32("llama.attention.head_count", 8)
            .uint32("llama.attention.head_count_kv", 2)
            .uint32("llama.context_length", 4096);
        // An f16 embedding, q4_0 block weights of 64 values (36 bytes each, 64 apart), an f32
        // output.
        struct Tensor {
            std::string name;
            std::vector<uint64_t> dims;
            uint32_t type;
            uint64_t offset;
            int64_t size;
            const char* type_name;
        };
        std::vector<Tensor> list = {{"token_embd.weight", {64, 16}, 1, 0, 2048, "f16"}};
        for (int i = 0; i < kTensors; ++i) {
            list.push_back({"blk." + std::to_string(i % 4) + "." + c.name_part + std::to_string(i),
                            {64},
                            2,
                            2048 + 64 * static_cast<uint64_t>(i),
                            36,
                            "q4_0"});
        }
        const uint64_t output_offset = 2048 + 64 * static_cast<uint64_t>(kTensors);
        list.push_back({"output.weight", {64}, 0, output_offset, 256, "f32"});
        for (const Tensor& t : list) {
            b.tensor(t.name, t.dims, t.type, t.offset);
        }
        const std::string path =
            storage() + "/tenants/default/models/" + c.id + "/" + c.id + ".gguf";
        const size_t data_bytes = output_offset + 256;
        b.write(path, data_bytes);
        const int64_t d = static_cast<int64_t>((b.tableEnd() + 31) & ~size_t{31});

        json tensors = json::array();
        for (const Tensor& t : list) {
            tensors.push_back({{"dims", t.dims},
                               {"name", t.name},
                               {"offset", d + static_cast<int64_t>(t.offset)},
                               {"size_bytes", t.size},
                               {"type", t.type_name}});
        }
        const json summary = {{"architecture", c.architecture},
                              {"context_length", 4096},
                              {"embed_offset", d},
                              {"embed_size", 2048},
                              {"file_size_bytes", b.tableEnd() + data_bytes},
                              {"filename", std::string(c.id) + ".gguf"},
                              {"head_count", 8},
                              {"head_count_kv", 2},
                              {"hidden_size", 64},
                              {"model_type", "big"},
                              {"output_offset", d + static_cast<int64_t>(output_offset)},
                              {"output_size", 256},
                              {"quantization", "q4_0"},
                              {"tensor_count", list.size()},
                              {"total_layers", 4},
                              {"vocab_size", 0}};
        json metadata = summary;
        metadata["model_id"] = c.id;
        metadata["gguf_path"] = path;
        metadata["tensors"] = tensors;
        expected_metadata.push_back(std::move(metadata));
        expected_tensors.push_back(
            {{"model_id", c.id}, {"tensor_count", list.size()}, {"tensors", std::move(tensors)}});
    }
    daemon_->stop();
    json registry = json::parse(readFile(storage() + "/model_registry.json"));
    for (const Case& c : cases) {
        registry["models"][c.id]["files"] = {std::string(c.id) + ".gguf"};
    }
    writeFile(storage() + "/model_registry.json", registry.dump());
    ASSERT_TRUE(daemon_->start()) << daemon_->output();

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].id);
        const std::string models = std::string("/api/v1/models/") + cases[i].id;
        for (const auto& [route, expected] :
             {std::pair{"/metadata", &expected_metadata[i]}, {"/tensors", &expected_tensors[i]}}) {
            SCOPED_TRACE(route);
            const kq_test::HttpResponse answer = httpGet(port(), models + route);
            EXPECT_EQ(answer.status, 200);
            EXPECT_GT(answer.body.size(), kAnswerInMemoryBytes);
            EXPECT_TRUE(answer.body == dump(*expected))  // not printed: megabytes
                << answer.body.size() << " bytes, expected " << dump(*expected).size();
        }
    }
}

TEST(ModelsWithoutStorageTest, EveryModelsRouteAnswers503) {
    kq_test::DaemonProcess daemon({"--no-storage"});
    ASSERT_TRUE(daemon.start()) << daemon.output();
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/models"},
                                                          {"POST", "/api/v1/models/scan"},
                                                          {"POST", "/api/v1/models"},
                                                          {"GET", "/api/v1/models/m1/metadata"},
                                                          {"DELETE", "/api/v1/models/m1"}}) {
        expectError(httpRequest(daemon.port(), method, path, "{}"), 503,
                    "Storage service not available");
    }
    EXPECT_FALSE(fs::exists(daemon.storageDir() + "/model_registry.json"));
}

}  // namespace
