// End-to-end: the memory a request's work makes is charged to its own account where it is
// allocated. Ordinary documents up to a route's body limit are taken whatever their shape; work
// past one client's share of the request memory budget is answered 413 (and the budget is whole
// again afterwards); a stored document a listing cannot read within the share is listed as an
// unreadable one. Answers waiting for their clients stay counted in their client's share,
// versions kept alive only by downloads count in their tenant's usage, and a create is stored
// exactly when it is answered as stored.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../models/gguf_builder.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/storage_daemon.h"

namespace {

using json = nlohmann::json;
using kq_test::callJson;
using kq_test::callPatiently;
using kq_test::DaemonProcess;
using kq_test::HttpResponse;
using kq_test::startStorageDaemon;

constexpr size_t kMiB = 1024 * 1024;
constexpr const char* kWorkBeyondShare =
    "Request needs more memory than the request memory budget gives one request (at most 32 MiB "
    "per client of 64 MiB)";

// "[d,d,...,d]" of about `bytes` bytes.
std::string arrayOf(char digit, size_t bytes) {
    std::string text = "[";
    text.reserve(bytes + 2);
    while (text.size() + 2 < bytes) {
        text += digit;
        text += ',';
    }
    text += digit;
    text += ']';
    return text;
}

std::string outputRows(int rows) {
    json document = {{"rows", json::array()}};
    for (int i = 1; i <= rows; ++i) {
        document["rows"].push_back({{"id", i}, {"ok", true}});
    }
    return document.dump();
}

std::string matrix(int side) {
    json rows = json::array();
    for (int r = 0; r < side; ++r) {
        rows.push_back(std::vector<int>(static_cast<size_t>(side), r % 10));
    }
    return rows.dump();
}

// `count` documents of `dimension` values written with `decimals` digits, as a client that
// rounds its embeddings writes them.
std::string roundedBatch(int count, int dimension, int decimals) {
    std::string text = R"({"documents":[)";
    char value[32];
    for (int d = 0; d < count; ++d) {
        text += (d == 0 ? "" : ",");
        text += R"({"id":"doc)" + std::to_string(d) + R"(","content":"text","embedding":[)";
        for (int i = 0; i < dimension; ++i) {
            std::snprintf(value, sizeof value, "%s%.*f", i == 0 ? "" : ",", decimals,
                          ((d * 31 + i * 17) % 1000) / 1000.0 - 0.5);
            text += value;
        }
        text += "]}";
    }
    return text + "]}";
}

std::string sentences(size_t bytes) {
    std::string text;
    text.reserve(bytes + 64);
    while (text.size() < bytes) {
        text += "Sentence number " + std::to_string(text.size()) + " of a long text. ";
    }
    return text;
}

// Vector storage on `backend` (0: SQLite, 3: memory), embedding locally with 768 values.
void enableVectors(const DaemonProcess& daemon, int backend = 0) {
    const HttpResponse enabled = callJson(daemon, "PUT", "/api/v1/vector/config",
                                          json{{"enabled", true},
                                               {"backend", backend},
                                               {"storage_path", daemon.rootDir() + "/vectors"},
                                               {"embedding", {{"type", 1}, {"dimension", 768}}}}
                                              .dump());
    ASSERT_EQ(enabled.status, 200) << enabled.body;
}

TEST(RequestMemoryE2E, OrdinaryDocumentsAreStoredAndReadBack) {
    DaemonProcess daemon;
    startStorageDaemon(daemon);
    struct Output {
        const char* what;
        std::string body;
    };
    const Output outputs[] = {
        {"5,000 rows", outputRows(5000)},
        {"300,000 bytes of one-digit numbers", arrayOf('7', 300000)},
        {"a 1000 x 1000 matrix", matrix(1000)},
        {"20 MB of ones", arrayOf('1', 20 * 1000 * 1000)},
    };
    int n = 0;
    for (const Output& output : outputs) {
        SCOPED_TRACE(output.what);
        const std::string path = "/api/v1/outputs/task" + std::to_string(++n);
        const HttpResponse stored = callPatiently(daemon, "PUT", path, output.body);
        ASSERT_EQ(stored.status, 201) << stored.body.substr(0, 300);
        const HttpResponse read = callJson(daemon, "GET", path);
        ASSERT_EQ(read.status, 200);
        EXPECT_EQ(read.body, output.body);  // compact and sorted, as sent
    }

    enableVectors(daemon);
    struct Batch {
        const char* what;
        std::string body;
    };
    const Batch batches[] = {
        {"2,000 x 768 at 3 decimals", roundedBatch(2000, 768, 3)},
        {"2,000 x 768 at 4 decimals", roundedBatch(2000, 768, 4)},
    };
    for (const Batch& batch : batches) {
        SCOPED_TRACE(batch.what);
        const HttpResponse added =
            callPatiently(daemon, "POST", "/api/v1/vector/documents/default/ns1", batch.body);
        EXPECT_EQ(added.status, 201) << added.body.substr(0, 300);
        EXPECT_EQ(json::parse(added.body, nullptr, false).value("added_count", 0), 2000);
    }

    const HttpResponse ingested =
        callPatiently(daemon, "POST", "/api/v1/vector/ingest",
                      json{{"namespace_id", "ns2"}, {"text", sentences(20 * 1000 * 1000)}}.dump());
    EXPECT_EQ(ingested.status, 201) << ingested.body.substr(0, 300);
}

TEST(RequestMemoryE2E, SwarmResultsReadBackWithKeysInAscendingOrder) {
    DaemonProcess daemon;
    startStorageDaemon(daemon);
    ASSERT_EQ(callJson(daemon, "PUT", "/api/v1/swarms/default/s1/result",
                       R"({"z":1,"k":1,"k":2,"a":{"y":[1,{"c":0,"b":1}],"x":null}})")
                  .status,
              201);
    const HttpResponse read = callJson(daemon, "GET", "/api/v1/swarms/default/s1/result");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, R"({"a":{"x":null,"y":[1,{"b":1,"c":0}]},"k":2,"z":1})");
}

// Documents up to the 64 MiB body limit are stored and read back as they were sent (compact,
// members in ascending order), with a share of the request memory smaller than the document:
// written in one pass from the body's file to the stored file, and read back from it. A result
// an earlier build stored in the order sent (with blanks) reads back in that form too.
TEST(RequestMemoryE2E, LargeSwarmResultsAndOutputsAreStoredAndReadBackWhole) {
    // 62,914,561 bytes: the result an earlier build stored and read back.
    const std::string ones = arrayOf('1', 62914561);
    ASSERT_EQ(ones.size(), 62914561u);
    const std::string twenty_mb = arrayOf('1', 20 * 1000 * 1000);
    for (const int budget_mb : {0, 64}) {  // 0: the default budget
        SCOPED_TRACE("request memory budget " + std::to_string(budget_mb) + " MiB");
        DaemonProcess daemon;
        // Sizes, not memory errors, are what this checks: where a plain daemon is given beside a
        // sanitized suite it serves, as the sanitizers' checks of every value of 200 MB of
        // documents take more than the test's time (the streaming pass meets them in
        // WideDocumentsE2E and CanonicalJsonTest).
        if (const std::string plain = kq_test::plainDaemonBinary(); !plain.empty()) {
            daemon.setBinary(plain);
        }
        startStorageDaemon(
            daemon, budget_mb > 0 ? json{{"request_memory_budget_mb", budget_mb}} : json::object());
        struct Document {
            const char* write_path;
            const char* read_path;
            const std::string& body;
        };
        const Document documents[] = {
            {"/api/v1/swarms/default/s1/result", "/api/v1/swarms/default/s1/result", ones},
            {"/api/v1/outputs/t1", "/api/v1/outputs/t1", twenty_mb},
            {"/api/v1/swarms/default/s2/result", "/api/v1/swarms/default/s2/result", twenty_mb},
        };
        for (const Document& document : documents) {
            SCOPED_TRACE(document.write_path);
            const HttpResponse stored =
                callPatiently(daemon, "PUT", document.write_path, document.body);
            ASSERT_EQ(stored.status, 201) << stored.body.substr(0, 300);
            const HttpResponse read = callPatiently(daemon, "GET", document.read_path, "");
            ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
            EXPECT_EQ(read.header("Content-Type"), "application/json");
            EXPECT_TRUE(read.body == document.body) << "a body of " << read.body.size() << " bytes";
        }
        // Laid out as every swarm document is stored (two spaces a level).
        std::ifstream stored_file(daemon.storageDir() + "/tenants/default/swarms/s2/result.json");
        std::string head(12, '\0');
        stored_file.read(head.data(), 12);
        EXPECT_EQ(head, "[\n  1,\n  1,\n");

        // An earlier build's result, members in the order sent: read back sorted and compact.
        const std::string earlier =
            "{\n  \"z\": " + twenty_mb + ",\n  \"a\": {\"c\": 1, \"b\": 2}\n}";
        ASSERT_EQ(
            callPatiently(daemon, "PUT", "/api/v1/storage/default/swarms/s3/result.json", earlier)
                    .status /
                100,
            2);
        const HttpResponse read =
            callPatiently(daemon, "GET", "/api/v1/swarms/default/s3/result", "");
        ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
        EXPECT_TRUE(read.body == R"({"a":{"b":2,"c":1},"z":)" + twenty_mb + "}")
            << read.body.substr(0, 100);
    }
}

// A batch of vector documents larger than one request's share of the memory budget is stored:
// its documents are read one at a time from the body's file, so the request holds their
// embeddings as numbers, never the body or its parsed tree.
TEST(RequestMemoryE2E, VectorBatchesPastTheShareAreStored) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
    enableVectors(daemon);
    const std::string batch = roundedBatch(6000, 768, 4);
    ASSERT_GT(batch.size(), 32 * kMiB);  // the share of one client
    const HttpResponse added =
        callPatiently(daemon, "POST", "/api/v1/vector/documents/default/ns1", batch);
    ASSERT_EQ(added.status, 201) << added.body.substr(0, 300);
    EXPECT_EQ(json::parse(added.body, nullptr, false).value("added_count", 0), 6000);
    const json sent = json::parse(batch)["documents"][5999];
    const HttpResponse read =
        callJson(daemon, "GET", "/api/v1/vector/documents/default/ns1/doc5999");
    ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
    EXPECT_EQ(json::parse(read.body)["embedding_dim"], 768);
    // Its embedding as sent: a nearest neighbour of itself.
    const HttpResponse found = callJson(daemon, "POST", "/api/v1/vector/search",
                                        json{{"tenant_id", "default"},
                                             {"namespace_id", "ns1"},
                                             {"query_embedding", sent["embedding"]},
                                             {"top_k", 1}}
                                            .dump());
    ASSERT_EQ(found.status, 200) << found.body.substr(0, 300);
    // Documents 1000 apart were sent the same embedding: any of doc999 .. doc5999.
    const json hit = json::parse(found.body)["results"][0];
    const std::string id = hit["id"];
    EXPECT_EQ(id.substr(id.size() - 3), "999") << id;
    EXPECT_NEAR(hit["score"].get<double>(), 1.0, 1e-5);
}

// A save of 170,000 short science API keys (a body of 3.9 MiB, for ids any provider may have)
// is saved within the 16 MiB share of a 32 MiB budget: the keys are read from the body member
// by member into one packed table that the key file is written from and the connector keeps,
// never as a document or a map of strings (which cost many times the body).
TEST(RequestMemoryE2E, ManyScienceKeysAreSavedWithinASmallShare) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 32}});
    constexpr int kKeys = 170000;
    std::string body = R"({"keys":{)";
    char entry[64];
    for (int i = 0; i < kKeys; ++i) {
        std::snprintf(entry, sizeof entry, R"(%s"label%07d":"value%d")", i == 0 ? "" : ",", i,
                      i % 10);
        body += entry;
    }
    body += "}}";
    const HttpResponse saved = callPatiently(daemon, "POST", "/api/v1/science/api-keys", body);
    ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 300);
    std::ifstream file(daemon.homeDir() + "/.config/korvax/science_api_keys.json");
    const json stored = json::parse(file, nullptr, false);
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored.size(), static_cast<size_t>(kKeys));
    EXPECT_EQ(stored.value("label0169999", ""), "value9");
}

// Documents whose metadata is large (an array of a million numbers: a parsed tree of it would
// cost 16 bytes a number, past the share of a 32 MiB budget) are stored on either backend and
// read back with each metadata value as its compact text (a string as it is), as for small
// metadata: an array by position, a repeated name its last value, null none, a lone value under
// the empty key.
TEST(RequestMemoryE2E, VectorDocumentsWithLargeMetadataAreStoredWithinASmallShare) {
    const std::string numbers = arrayOf('7', 2 * kMiB);
    std::string embedding = "[";
    for (int i = 0; i < 768; ++i) {
        embedding += (i == 0 ? "" : ",") + std::to_string((i % 7) - 3) + ".5";
    }
    embedding += "]";
    struct Document {
        std::string metadata;  // as sent
        json read;             // as read back
    };
    const std::vector<Document> documents = {
        {R"({"values":)" + numbers +
             R"(,"note":"a \"note\"","nested":{"b":1,"a":[1.5,null,true]}})",
         {{"nested", R"({"a":[1.5,null,true],"b":1})"},
          {"note", "a \"note\""},
          {"values", numbers}}},
        {R"([1,"a",{"y":1,"x":2},null])",
         {{"0", "1"}, {"1", "a"}, {"2", R"({"x":2,"y":1})"}, {"3", "null"}}},
        {R"({"k":1,"k":{"z":[],"y":{}}})", {{"k", R"({"y":{},"z":[]})"}}},
        {"null", json::object()},
        {"5e0", {{"", "5.0"}}},
    };
    std::string batch = R"({"documents":[)";
    for (size_t d = 0; d < documents.size(); ++d) {
        batch += (d == 0 ? "" : ",") + std::string(R"({"id":"doc)") + std::to_string(d) +
                 R"(","content":"text","metadata":)" + documents[d].metadata + R"(,"embedding":)" +
                 embedding + "}";
    }
    batch += "]}";
    for (const int backend : {0, 3}) {  // SQLite, memory
        SCOPED_TRACE("backend " + std::to_string(backend));
        DaemonProcess daemon;
        startStorageDaemon(daemon, {{"request_memory_budget_mb", 32}});
        enableVectors(daemon, backend);
        const HttpResponse added =
            callPatiently(daemon, "POST", "/api/v1/vector/documents/default/ns1", batch);
        ASSERT_EQ(added.status, 201) << added.body.substr(0, 300);
        for (size_t d = 0; d < documents.size(); ++d) {
            SCOPED_TRACE("doc" + std::to_string(d));
            const HttpResponse read = callJson(
                daemon, "GET", "/api/v1/vector/documents/default/ns1/doc" + std::to_string(d));
            ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
            const json metadata = json::parse(read.body).at("metadata");
            EXPECT_TRUE(metadata == documents[d].read) << metadata.dump().substr(0, 300);
        }
        // A filter on metadata still reads the stored text.
        const HttpResponse found = callJson(daemon, "POST", "/api/v1/vector/search",
                                            json{{"tenant_id", "default"},
                                                 {"namespace_id", "ns1"},
                                                 {"query_embedding", json::parse(embedding)},
                                                 {"filter", {{"1", "a"}}}}
                                                .dump());
        ASSERT_EQ(found.status, 200) << found.body.substr(0, 300);
        const json results = json::parse(found.body).at("results");
        ASSERT_EQ(results.size(), 1U) << found.body.substr(0, 300);
        EXPECT_EQ(results[0].value("id", ""), "doc1");
    }
}

// An ingest whose chunks and embeddings together are far past one request's share of the
// memory budget is stored whole: its text is read from the body's file, and its chunks are cut,
// embedded, spooled and stored a batch at a time, so the request holds the text and one batch.
TEST(RequestMemoryE2E, AnIngestPastTheShareIsStoredWholeInBatches) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
    enableVectors(daemon);
    // About 13,300 chunks of 500 bytes: 41 MB of embeddings (768 floats each) alone, past the
    // 32 MiB share of one client.
    const std::string text = sentences(6 * 1000 * 1000);
    const HttpResponse ingested = callPatiently(daemon, "POST", "/api/v1/vector/ingest",
                                                json{{"namespace_id", "book"},
                                                     {"text", text},
                                                     {"source", "chapter one"},
                                                     {"metadata", {{"lang", "en"}}}}
                                                    .dump());
    ASSERT_EQ(ingested.status, 201) << ingested.body.substr(0, 300);
    const json answer = json::parse(ingested.body);
    const auto ids = answer.at("ids").get<std::vector<std::string>>();
    ASSERT_GT(ids.size(), 13000u);
    EXPECT_EQ(answer.at("added_count"), ids.size());
    EXPECT_EQ(answer.at("success"), true);
    const HttpResponse listed = callJson(daemon, "GET", "/api/v1/vector/namespaces/default/book");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(json::parse(listed.body).at("document_count"), ids.size());
    // Every chunk in its place, with its source, metadata and a vector; its text the text's.
    for (const size_t index : {size_t{0}, ids.size() / 2, ids.size() - 1}) {
        SCOPED_TRACE(index);
        const HttpResponse read =
            callJson(daemon, "GET", "/api/v1/vector/documents/default/book/" + ids[index]);
        ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
        const json document = json::parse(read.body);
        EXPECT_EQ(document.at("chunk_index"), index);
        EXPECT_EQ(document.at("total_chunks"), ids.size());
        EXPECT_EQ(document.at("source"), "chapter one");
        EXPECT_EQ(document.at("metadata"), json({{"lang", "en"}}));
        EXPECT_EQ(document.at("embedding_dim"), 768);
        const std::string content = document.at("content");
        EXPECT_NE(text.find(content), std::string::npos) << content;
        if (index == ids.size() - 1) {  // the last sentence, without the blank after it
            const std::string sent = text.substr(0, text.find_last_not_of(' ') + 1);
            EXPECT_EQ(sent.substr(sent.size() - content.size()), content);
        }
    }
}

// An ingest whose metadata is large (an array of a million numbers: a parsed tree of it would
// cost 16 bytes a number, past the share of a 32 MiB budget, and a copy in each chunk of a
// batch more) is stored on either backend within the share: the metadata is read into its
// stored text, and every chunk shares that one text. Each chunk shows it as a batch's document
// shows it.
TEST(RequestMemoryE2E, AnIngestWithLargeMetadataIsStoredWithinASmallShare) {
    const std::string numbers = arrayOf('7', 2 * kMiB);
    const std::string text = sentences(3000);
    const std::string body = R"({"namespace_id":"big","text":")" + text +
                             R"(","metadata":{"values":)" + numbers +
                             R"(,"note":"a \"note\"","n":[{"b":1,"a":null}]}})";
    const json shown = {
        {"n", R"([{"a":null,"b":1}])"}, {"note", "a \"note\""}, {"values", numbers}};
    for (const int backend : {0, 3}) {  // SQLite, memory
        SCOPED_TRACE("backend " + std::to_string(backend));
        DaemonProcess daemon;
        startStorageDaemon(daemon, {{"request_memory_budget_mb", 32}});
        enableVectors(daemon, backend);
        const HttpResponse ingested = callPatiently(daemon, "POST", "/api/v1/vector/ingest", body);
        ASSERT_EQ(ingested.status, 201) << ingested.body.substr(0, 300);
        const auto ids = json::parse(ingested.body).at("ids").get<std::vector<std::string>>();
        ASSERT_GT(ids.size(), 2u);
        for (const std::string& id : {ids.front(), ids.back()}) {
            SCOPED_TRACE(id);
            const HttpResponse read =
                callJson(daemon, "GET", "/api/v1/vector/documents/default/big/" + id);
            ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
            const json metadata = json::parse(read.body).at("metadata");
            EXPECT_TRUE(metadata == shown) << metadata.dump().substr(0, 300);
        }
    }
}

// A model whose tensor table makes a large answer: `tensors` records.
void storeLargeModel(DaemonProcess& daemon, int tensors) {
    ASSERT_EQ(callJson(daemon, "POST", "/api/v1/models", json{{"id", "big"}}.dump()).status, 201);
    korvax::pipeline::testing::GGUFBuilder big;
    for (int i = 0; i < tensors; ++i) {
        big.tensor("blk." + std::to_string(i) + ".attn_q.weight", {1}, 0, 0);
    }
    big.write(daemon.storageDir() + "/tenants/default/models/big/big.gguf", 64);
    daemon.stop();
    const std::string registry_path = daemon.storageDir() + "/model_registry.json";
    json registry = json::parse(std::ifstream(registry_path));
    registry["models"]["big"]["files"] = {"big.gguf"};
    std::ofstream(registry_path, std::ios::trunc) << registry.dump();
    ASSERT_TRUE(daemon.start()) << daemon.output();
}

// A model whose registry entry has a name of `bytes` bytes, written into the registry file while
// the daemon is stopped.
void storeLargeEntry(DaemonProcess& daemon, size_t bytes) {
    ASSERT_EQ(callJson(daemon, "POST", "/api/v1/models", json{{"id", "big"}}.dump()).status, 201);
    daemon.stop();
    const std::string registry_path = daemon.storageDir() + "/model_registry.json";
    json registry = json::parse(std::ifstream(registry_path));
    registry["models"]["big"]["name"] = std::string(bytes, 'n');
    std::ofstream(registry_path, std::ios::trunc) << registry.dump();
    ASSERT_TRUE(daemon.start()) << daemon.output();
}

TEST(RequestMemoryE2E, WorkPastItsShareIs413AndTheBudgetIsWholeAfterwards) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
    storeLargeModel(daemon, 400000);
    // Each is within its route's body limit, and makes far more than a client's share: a member
    // the route reads built as a document of about 25 times its body.
    const std::string zeros = arrayOf('0', 4 * kMiB - 64);
    struct Row {
        const char* method;
        const char* path;
        std::string body;
    };
    const Row rows[] = {
        {"POST", "/api/v1/data/query", R"({"params":)" + zeros + "}"},
        {"POST", "/api/v1/models", R"({"name":"m","files":)" + zeros + "}"},
        {"POST", "/api/v1/sandboxes", R"({"volumes":)" + zeros + "}"},
        {"POST", "/api/v1/nfs/exports", R"({"clients":)" + zeros + "}"},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.method) + " " + row.path);
            const HttpResponse reply = callJson(daemon, row.method, row.path, row.body);
            EXPECT_EQ(reply.status, 413) << reply.body.substr(0, 300);
            EXPECT_EQ(reply.body, json({{"error", kWorkBeyondShare}}).dump());
            // What it held is given back: work that needs nearly all of a share still fits.
            const std::string fits = arrayOf('1', 800 * 1000);
            EXPECT_EQ(callJson(daemon, "PUT", "/api/v1/outputs/fits", fits).status, 201);
            EXPECT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
        }
    }
    // Nothing stored.
    EXPECT_EQ(callJson(daemon, "GET", "/api/v1/sandboxes").body, R"({"sandboxes":[]})");
    // A tensor table of some 30 MB in answer is read tensor by tensor into an answer written to
    // a file: within the share, however large the table.
    for (const char* path : {"/api/v1/models/big/tensors", "/api/v1/models/big/metadata"}) {
        SCOPED_TRACE(path);
        const HttpResponse reply = callJson(daemon, "GET", path);
        EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
        EXPECT_GT(reply.body.size(), 30u * 1000 * 1000);
    }
}

// Clients that try again after 503, as they are told to, each get an answer for what their
// request needs, whoever else is running: from six addresses at once, work that could never fit
// one client's share ends 413 for every one of them (never 503 for ever, however they stop each
// other), and work that fits once the others are done ends stored.
TEST(RequestMemoryE2E, ClientsTryingAgainAfter503AreAnsweredForWhatTheirWorkNeeds) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
    // Built as a document of about 25 times its body, as it is read: far past a 32 MiB share.
    const std::string never = R"({"clients":)" + arrayOf('0', 4 * kMiB - 64) + "}";
    const std::string fits = arrayOf('1', 800 * 1000);
    struct Client {
        std::string address;
        const char* method;
        std::string path;
        const std::string* body;
        int expected;
        int status = 0;
        int tries = 0;
        std::string answer;
    };
    std::vector<Client> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(
            {"127.0.0." + std::to_string(11 + i), "POST", "/api/v1/nfs/exports", &never, 413});
    }
    for (int i = 0; i < 2; ++i) {
        clients.push_back({"127.0.0." + std::to_string(21 + i), "PUT",
                           "/api/v1/outputs/fits" + std::to_string(i), &fits, 201});
    }
    // Far more tries than the turns of eight clients take: a client stopped for ever uses them up.
    constexpr int kMostTries = 200;
    std::vector<std::thread> threads;
    for (Client& client : clients) {
        threads.emplace_back([&daemon, &client] {
            while (client.tries < kMostTries && (client.status == 0 || client.status == 503)) {
                ++client.tries;
                const HttpResponse reply = kq_test::httpRequestFrom(
                    client.address, daemon.port(), client.method, client.path, *client.body,
                    {{"Content-Type", "application/json"}});
                client.status = reply.status;
                client.answer = reply.body.substr(0, 300);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const Client& client : clients) {
        SCOPED_TRACE(client.address + " " + client.path);
        EXPECT_EQ(client.status, client.expected)
            << client.tries << " tries, last answer " << client.answer;
        if (client.expected == 413) {
            EXPECT_EQ(client.answer, json({{"error", kWorkBeyondShare}}).dump());
        }
        std::printf("[ measure  ] %s: %d tries\n", client.address.c_str(), client.tries);
    }
    EXPECT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
}

// A request that could never fit one client's share is answered 413 on its first answer,
// whoever else is running: from eight addresses at once, each stopped by the others before it has
// shown its need, every one waits for its client's turn and meets its own need there, never 503.
TEST(RequestMemoryE2E, WorkThatNeverFitsIs413OnItsFirstAnswerBesideOthers) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
    // Built as a document of about 25 times its body, as it is read: far past a 32 MiB share.
    const std::string zeros = arrayOf('0', 4 * kMiB - 64);
    const std::string bodies[] = {R"({"clients":)" + zeros + "}", R"({"volumes":)" + zeros + "}"};
    const char* const paths[] = {"/api/v1/nfs/exports", "/api/v1/sandboxes"};
    constexpr int kClients = 8;
    std::vector<HttpResponse> replies(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            // The eight run one after another, each in its turn: minutes in all on a busy
            // machine under a sanitizer.
            replies[static_cast<size_t>(i)] = kq_test::httpRequestFrom(
                "127.0.0." + std::to_string(31 + i), daemon.port(), "POST", paths[i % 2],
                bodies[i % 2], {{"Content-Type", "application/json"}},
                kq_test::kPatientReceiveTimeoutSeconds);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(std::string(paths[i % 2]) + " from client " + std::to_string(i));
        const HttpResponse& reply = replies[static_cast<size_t>(i)];
        EXPECT_EQ(reply.status, 413) << reply.body.substr(0, 300);
        EXPECT_EQ(reply.body, json({{"error", kWorkBeyondShare}}).dump());
    }
    EXPECT_EQ(callJson(daemon, "GET", "/api/v1/sandboxes").body, R"({"sandboxes":[]})");
}

// What requests freed goes back to the system: after a storm of work that the budget refuses,
// from many threads and addresses at once, the daemon's resident memory comes back to within
// kReturnedMarginMiB of its idle figure, instead of staying at the peak of every thread's arena.
TEST(RequestMemoryE2E, ResidentMemoryComesBackAfterAStorm) {
    // Resident memory is only measured of a daemon built without sanitizers (their allocator
    // keeps freed memory in quarantine).
    const std::string binary = kq_test::plainDaemonBinary();
    if (binary.empty()) {
        GTEST_SKIP() << "resident memory of a sanitized daemon says nothing; KQ_PLAIN_DAEMON unset";
    }
    constexpr long kReturnedMarginMiB = 64;  // the README's bound
    constexpr int kClients = 16;
    constexpr int kRequestsEach = 3;
    constexpr auto kDeadline = std::chrono::seconds(60);  // generous: a state, not a speed
    DaemonProcess daemon;
    daemon.setBinary(binary);
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
    ASSERT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
    const long idle_kib = kq_test::residentKiB(daemon.pid());
    ASSERT_GT(idle_kib, 0);
    // Each request's work passes a client's share (a member the route reads built as a document
    // of about 25 times its body): refused, after it allocated as much as the budget let it.
    const std::string zeros = arrayOf('0', 4 * kMiB - 64);
    const std::string query = R"({"params":)" + zeros + "}";
    const std::string model = R"({"name":"m","files":)" + zeros + "}";
    const std::string sandbox = R"({"volumes":)" + zeros + "}";
    std::mutex statuses_mutex;  // guards statuses
    std::vector<int> statuses;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            const std::string source = "127.0.0." + std::to_string(2 + c % 8);
            for (int r = 0; r < kRequestsEach; ++r) {
                HttpResponse reply;
                switch ((c + r) % 3) {
                    case 0:
                        reply = kq_test::httpRequestFrom(source, daemon.port(), "POST",
                                                         "/api/v1/sandboxes", sandbox,
                                                         {{"Content-Type", "application/json"}});
                        break;
                    case 1:
                        // Task outputs are stored in one streaming pass, and records keep the
                        // members they do not read as text, holding little: a query's
                        // parameters are built as a document.
                        reply = kq_test::httpRequestFrom(source, daemon.port(), "POST",
                                                         "/api/v1/data/query", query,
                                                         {{"Content-Type", "application/json"}});
                        break;
                    default:
                        reply = kq_test::httpRequestFrom(source, daemon.port(), "POST",
                                                         "/api/v1/models", model,
                                                         {{"Content-Type", "application/json"}});
                        break;
                }
                const std::lock_guard<std::mutex> lock(statuses_mutex);
                statuses.push_back(reply.status);
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    for (const int status : statuses) {
        EXPECT_TRUE(status == 413 || status == 503) << status;
    }
    const long peak_kib = kq_test::peakResidentKiB(daemon.pid());
    const long bound_kib = idle_kib + kReturnedMarginMiB * 1024;
    long resident_kib = kq_test::residentKiB(daemon.pid());
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (resident_kib > bound_kib && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        resident_kib = kq_test::residentKiB(daemon.pid());
    }
    std::printf(
        "[ measure  ] resident memory: idle %ld KiB, peak %ld KiB, after the storm %ld KiB\n",
        idle_kib, peak_kib, resident_kib);
    EXPECT_LE(resident_kib, bound_kib)
        << "idle " << idle_kib << " KiB, peak " << peak_kib << " KiB";
    EXPECT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
}

// A stored record whose parsed document would be far larger than one client's share of the
// request memory is listed with its whole text, streamed from its file, beside the ordinary
// one: never left out, never shown by its id alone. A record that is no JSON is shown as the
// family shows one it cannot read.
TEST(RequestMemoryE2E, StoredRecordsPastTheShareAreListedWhole) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
    // Written through storage (a file, not a document): an object of 12 MiB, its members out of
    // order, one of them an array of 6 million zeros (some 300 MiB as a parsed document).
    const std::string zeros = arrayOf('0', 12 * kMiB);
    struct Family {
        const char* collection;
        const char* huge_path;    // of the huge record
        const char* broken_path;  // of a record that is no JSON
        const char* key;          // of the listing's answer
        const char* huge_id;
        json unreadable;  // how the listing shows a record it cannot read
    };
    const Family families[] = {
        {"/api/v1/agents", "agents/agent-big/agent.json", "agents/agent-broken/agent.json",
         "agents", "agent-big", json{{"id", "agent-broken"}}},
        {"/api/v1/skills", "skills/skill-big.json", "skills/skill-broken.json", "skills",
         "skill-big", json()},
        {"/api/v1/automations", "automations/auto-big.json", "automations/auto-broken.json",
         "automations", "auto-big", json()},
    };
    for (const Family& family : families) {
        SCOPED_TRACE(family.collection);
        const std::string huge = std::string(R"({"zeros":)") + zeros + R"(,"name":"big","id":")" +
                                 family.huge_id + R"("})";
        const std::string storage = "/api/v1/storage/default/";
        ASSERT_EQ(callPatiently(daemon, "PUT", storage + family.huge_path, huge).status / 100, 2);
        ASSERT_EQ(callJson(daemon, "PUT", storage + family.broken_path, "{\"cut").status / 100, 2);
        const HttpResponse created =
            callJson(daemon, "POST", family.collection, json{{"name", "ordinary"}}.dump());
        ASSERT_EQ(created.status, 201) << created.body;
        const HttpResponse listed = callPatiently(daemon, "GET", family.collection, "");
        ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 300);
        const json answer = json::parse(listed.body);
        const json& entries = answer.at(family.key);
        ASSERT_TRUE(entries.is_array()) << listed.body.substr(0, 300);
        std::vector<std::string> names;
        bool unreadable_listed = false;
        for (const json& entry : entries) {
            names.push_back(entry.value("name", ""));
            unreadable_listed = unreadable_listed || entry == family.unreadable;
            if (entry.value("name", "") == "big") {
                EXPECT_EQ(entry.at("id"), family.huge_id);
                EXPECT_EQ(entry.at("zeros").size(),
                          static_cast<size_t>(std::count(zeros.begin(), zeros.end(), '0')));
            }
        }
        EXPECT_NE(std::find(names.begin(), names.end(), "big"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "ordinary"), names.end());
        EXPECT_EQ(unreadable_listed, !family.unreadable.is_null());
        // As a parsed document is written: the big record's members in ascending order.
        EXPECT_NE(listed.body.find(std::string(R"({"id":")") + family.huge_id +
                                   R"(","name":"big","zeros":[0,0,)"),
                  std::string::npos);
    }
}

// A repository record far larger than one client's share of the request memory is listed whole,
// streamed from its file, the credentials of its URL masked as in every reply; an ordinary
// record is listed exactly as its own read shows it, and a record that is no object by its name.
TEST(RequestMemoryE2E, RepositoryRecordsPastTheShareAreListedWholeAndMasked) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
    const std::string zeros = arrayOf('0', 12 * kMiB);
    const std::string storage = "/api/v1/storage/default/repos/";
    const std::string huge = R"({"zeros":)" + zeros +
                             R"(,"url":"https://someone:secret@forge.example/o/big.git",)"
                             R"("name":"big","id":"repo-big"})";
    ASSERT_EQ(callPatiently(daemon, "PUT", storage + "repo-big/repo.json", huge).status / 100, 2);
    ASSERT_EQ(callJson(daemon, "PUT", storage + "repo-list/repo.json", "[1,2]").status / 100, 2);
    ASSERT_EQ(callJson(daemon, "POST", "/api/v1/git/repos",
                       json{{"id", "repo-small"},
                            {"url", "https://someone:secret@forge.example/o/small.git"}}
                           .dump())
                  .status,
              201);
    const HttpResponse small = callJson(daemon, "GET", "/api/v1/git/repos/repo-small");
    ASSERT_EQ(small.status, 200) << small.body;

    const HttpResponse listed = callPatiently(daemon, "GET", "/api/v1/git/repos", "");
    ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 300);
    EXPECT_EQ(listed.body.find("secret"), std::string::npos);
    EXPECT_NE(listed.body.find(small.body), std::string::npos) << "as its own read shows it";
    EXPECT_NE(listed.body.find(R"({"id":"repo-list"})"), std::string::npos);
    EXPECT_NE(listed.body.find(R"({"id":"repo-big","name":"big",)"
                               R"("url":"https://***@forge.example/o/big.git","zeros":[0,0,)"),
              std::string::npos);
    const json answer = json::parse(listed.body);
    ASSERT_EQ(answer.at("repos").size(), 3u) << listed.body.substr(0, 300);
    for (const json& entry : answer.at("repos")) {
        if (entry.at("id") == "repo-big") {
            EXPECT_EQ(entry.at("zeros").size(),
                      static_cast<size_t>(std::count(zeros.begin(), zeros.end(), '0')));
        }
    }
}

// Objects of two million small members (some 38 MB, members in descending order) are stored as
// a swarm result and a task output and read back sorted, with a share of the request memory
// (32 MiB of 64) far smaller than an index of their members: they are sorted in runs in a file.
TEST(RequestMemoryE2E, ObjectsOfMillionsOfMembersPastTheShareAreStoredAndReadBack) {
    constexpr int kMembers = 2000000;
    std::string sent = "{";
    std::string sorted = "{";
    char member[48];
    for (int i = 0; i < kMembers; ++i) {
        const int descending = kMembers - 1 - i;
        std::snprintf(member, sizeof member, "%s\"k%07d\":{\"v\":%d}", i == 0 ? "" : ",",
                      descending, descending % 10);
        sent += member;
        std::snprintf(member, sizeof member, "%s\"k%07d\":{\"v\":%d}", i == 0 ? "" : ",", i,
                      i % 10);
        sorted += member;
    }
    sent += "}";
    sorted += "}";
    DaemonProcess daemon;
    // As the large documents above: sizes, not memory errors, are what this checks.
    if (const std::string plain = kq_test::plainDaemonBinary(); !plain.empty()) {
        daemon.setBinary(plain);
    }
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
    for (const char* path : {"/api/v1/swarms/default/s1/result", "/api/v1/outputs/t1"}) {
        SCOPED_TRACE(path);
        const HttpResponse stored = callPatiently(daemon, "PUT", path, sent);
        ASSERT_EQ(stored.status, 201) << stored.body.substr(0, 300);
        const HttpResponse read = callPatiently(daemon, "GET", path, "");
        ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
        EXPECT_TRUE(read.body == sorted) << "a body of " << read.body.size() << " bytes";
    }
    // Nothing of the request budget stays held: work of nearly a share still fits.
    EXPECT_EQ(callJson(daemon, "PUT", "/api/v1/outputs/fits", arrayOf('1', 800 * 1000)).status,
              201);
}

// Records near the 4 MiB body limit whose free-form members would take far more than one
// client's share as a parsed document (an array of 2 million zeros: some 45 MiB, against 16 MiB
// of a 32 MiB budget) are stored, answered and read back as a parsed document is written
// (compact, members in ascending order, the id set): only the members a route reads are built,
// the others kept as their text. An agent's state is checked without being built, a data
// agent's tool list kept as its text; a workspace create passes the members it does not read
// over.
TEST(RequestMemoryE2E, RecordsNearTheBodyLimitAreStoredWithinASmallShare) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 32}});
    const std::string zeros = arrayOf('0', 3900 * 1024);
    const std::string extra = R"({"k2":{"b":1,"a":2},"k1":[]})";
    // The body with `id` given (or none), and the record as stored with `stored_id`.
    const auto body = [&](const std::string& id) {
        return R"({"x":)" + zeros + R"(,"name":"big","extra":)" + extra +
               (id.empty() ? "" : R"(,"id":")" + id + "\"") + "}";
    };
    const auto stored = [&](const std::string& id) {
        return R"({"extra":{"k1":[],"k2":{"a":2,"b":1}},"id":")" + id + R"(","name":"big","x":)" +
               zeros + "}";
    };
    struct Write {
        const char* method;
        const char* path;
        std::string id;  // given in the body
        int status;
        const char* read_path;  // of the record written
        std::string stored_id;
    };
    const Write writes[] = {
        {"POST", "/api/v1/agents", "agent-big", 201, "/api/v1/agents/agent-big", "agent-big"},
        {"POST", "/api/v1/skills", "skill-big", 201, "/api/v1/skills/skill-big", "skill-big"},
        {"POST", "/api/v1/automations", "", 201, nullptr, ""},
        {"PUT", "/api/v1/skills/skill-put", "other", 200, "/api/v1/skills/skill-put", "skill-put"},
        {"PUT", "/api/v1/automations/auto-put", "", 200, "/api/v1/automations/auto-put",
         "auto-put"},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(std::string(write.method) + " " + write.path);
        const HttpResponse answered =
            callPatiently(daemon, write.method, write.path, body(write.id));
        ASSERT_EQ(answered.status, write.status) << answered.body.substr(0, 300);
        std::string id = write.stored_id;
        if (id.empty()) {  // generated
            const size_t at = answered.body.find(R"("id":")");
            ASSERT_NE(at, std::string::npos) << answered.body.substr(0, 300);
            id = answered.body.substr(at + 6, answered.body.find('"', at + 6) - at - 6);
        }
        EXPECT_TRUE(answered.body == stored(id)) << answered.body.substr(0, 100);
        const std::string read_path =
            write.read_path != nullptr ? write.read_path : std::string(write.path) + "/" + id;
        const HttpResponse read = callPatiently(daemon, "GET", read_path, "");
        ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
        EXPECT_TRUE(read.body == stored(id)) << read.body.substr(0, 100);
    }

    // An agent's state is stored as sent, checked as JSON without being built.
    const HttpResponse state =
        callPatiently(daemon, "PUT", "/api/v1/agents/agent-big/state", body("state"));
    ASSERT_EQ(state.status, 200) << state.body.substr(0, 300);
    const HttpResponse state_read =
        callPatiently(daemon, "GET", "/api/v1/agents/agent-big/state", "");
    ASSERT_EQ(state_read.status, 200) << state_read.body.substr(0, 300);
    EXPECT_TRUE(state_read.body == body("state")) << state_read.body.substr(0, 100);

    // A data agent's tool list is stored as its compact text, kept as text while it is read: a
    // create and an update of a definition whose members come near the limit are taken, and the
    // list (of a size whose parsed answer fits the share) reads back as sent.
    const std::string tools = arrayOf('0', kMiB);
    const std::string definition = R"({"x":)" + arrayOf('0', 2800 * 1024) + R"(,"allowed_tools":)" +
                                   tools + R"(,"id":"data-big"})";
    const HttpResponse defined = callPatiently(daemon, "POST", "/api/v1/data/agents", definition);
    ASSERT_EQ(defined.status, 201) << defined.body.substr(0, 300);
    const HttpResponse updated =
        callPatiently(daemon, "PUT", "/api/v1/data/agents/data-big", definition);
    ASSERT_EQ(updated.status, 200) << updated.body.substr(0, 300);
    const HttpResponse agent = callPatiently(daemon, "GET", "/api/v1/data/agents/data-big", "");
    ASSERT_EQ(agent.status, 200) << agent.body.substr(0, 300);
    EXPECT_TRUE(json::parse(agent.body).at("allowed_tools").dump() == tools);

    const HttpResponse workspace =
        callPatiently(daemon, "POST", "/api/v1/workspaces", body("ws-big"));
    ASSERT_EQ(workspace.status, 201) << workspace.body.substr(0, 300);
    EXPECT_EQ(json::parse(workspace.body),
              (json{{"id", "ws-big"}, {"name", "big"}, {"path", "workspaces/ws-big"}}));
}

// A data source whose labels come near the 4 MiB body limit (270,000 short ones, past one
// client's share as a parsed list: 16 MiB of a 32 MiB budget) is added within the share: its
// labels are read apart from the body's other members and kept packed, once, by the service and
// the source's pool alike. The source is listed and answers queries as any other.
TEST(RequestMemoryE2E, ADataSourceWithLabelsNearTheBodyLimitIsAddedWithinASmallShare) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 32}});
    json labels = json::array();
    char label[16];
    for (int i = 0; i < 270000; ++i) {
        std::snprintf(label, sizeof label, "label%07d", i);
        labels.push_back(label);
    }
    const std::string body =
        json{{"id", "big"}, {"type", "sqlite"}, {"path", ":memory:"}, {"labels", labels}}.dump();
    ASSERT_LT(body.size(), 4 * kMiB);
    const HttpResponse added = callPatiently(daemon, "POST", "/api/v1/data/sources", body);
    ASSERT_EQ(added.status, 201) << added.body.substr(0, 300);
    EXPECT_EQ(json::parse(added.body), (json{{"id", "big"}, {"status", "created"}}));

    const HttpResponse listed = callPatiently(daemon, "GET", "/api/v1/data/sources", "");
    ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 300);
    const json list = json::parse(listed.body);
    ASSERT_EQ(list.size(), 1u) << listed.body.substr(0, 300);
    EXPECT_EQ(list[0].at("id"), "big");
    const HttpResponse one = callPatiently(daemon, "GET", "/api/v1/data/sources/big", "");
    ASSERT_EQ(one.status, 200) << one.body.substr(0, 300);
    EXPECT_EQ(json::parse(one.body), list[0]);
    const HttpResponse queried = callPatiently(daemon, "POST", "/api/v1/data/query",
                                               R"({"source_id":"big","sql":"SELECT 7 AS n"})");
    ASSERT_EQ(queried.status, 200) << queried.body.substr(0, 300);
    EXPECT_EQ(json::parse(queried.body).at("rows"), (json::array({{{"n", "7"}}})));
}

// A data source whose one setting is a text of 2 MiB is added within a share of 4 MiB (an 8 MiB
// budget): its body is read from its file, the long text decoded once beside the parser and
// taken into the configuration, which the service and the pool share; read into memory first,
// the body, the parser's two texts of the string and the document's copy would pass the share.
// Wherever the text stands (a setting of its own or inside pool_config), the source is stored
// and answers queries.
TEST(RequestMemoryE2E, ADataSourceWithALongSettingIsAddedWithinAShareNearItsBody) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 8}});
    const std::string long_text(2 * kMiB, 'n');
    const struct {
        const char* id;
        json extra;  // the members beside id, type and path
    } sources[] = {
        {"long-name", {{"name", long_text}}},
        {"long-dsn", {{"dsn", long_text}}},
        {"long-location", {{"location", long_text}, {"ssl_cert_path", "/etc/c.pem"}}},
        {"long-ssl", {{"ssl_cert_path", long_text}, {"labels", {"a", "b"}}}},
        {"long-query", {{"pool_config", {{"validation_query", long_text}}}}},
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source.id);
        json body = source.extra;
        body["id"] = source.id;
        body["type"] = "sqlite";
        body["path"] = ":memory:";
        const HttpResponse added =
            callPatiently(daemon, "POST", "/api/v1/data/sources", body.dump());
        ASSERT_EQ(added.status, 201) << added.body.substr(0, 300);
        EXPECT_EQ(json::parse(added.body), (json{{"id", source.id}, {"status", "created"}}));
        const HttpResponse queried =
            callPatiently(daemon, "POST", "/api/v1/data/query",
                          json{{"source_id", source.id}, {"sql", "SELECT 7 AS n"}}.dump());
        ASSERT_EQ(queried.status, 200) << queried.body.substr(0, 300);
        EXPECT_EQ(json::parse(queried.body).at("rows"), (json::array({{{"n", "7"}}})));
        const HttpResponse again =
            callPatiently(daemon, "POST", "/api/v1/data/sources", body.dump());
        ASSERT_EQ(again.status, 400) << again.body.substr(0, 300);
        EXPECT_EQ(
            json::parse(again.body).at("error"),
            std::string("Failed to add data source: Data source already exists: ") + source.id);
        EXPECT_EQ(
            callPatiently(daemon, "DELETE", std::string("/api/v1/data/sources/") + source.id, "")
                .status,
            200);
    }
}

// A body near the 4 MiB limit whose one long member is a string is answered as before within a
// share of three times the body (12 MiB of a 24 MiB budget): the body is read into memory, the
// string decoded once beside the parser at its size and taken into the record (or, for an
// agent's state stored as sent, checked and not held). The parser reading it itself would hold
// it again in a text that grows by copying itself (up to twice its length at once) and pass the
// share. A mount is kept (its listing, which copies every mount, is not this test's); a
// namespace's description past its own limit is refused naming that limit.
TEST(RequestMemoryE2E, BodiesWithOneLongStringNearTheBodyLimitAreReadWithinASmallShare) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 24}});
    enableVectors(daemon);
    ASSERT_EQ(callJson(daemon, "POST", "/api/v1/agents", R"({"id":"a1","name":"a"})").status, 201);
    const std::string long_text(3900 * 1024, 'a');
    const std::string state = json{{"step", long_text}, {"n", 1}}.dump();
    const struct {
        const char* method;
        const char* path;
        std::string body;
        int status;
        json answer;
    } requests[] = {
        {"POST", "/api/v1/nfs/mounts",
         json{{"id", "m1"},
              {"remote_host", "nfs.example"},
              {"local_mount_point", "/mnt/m1"},
              {"remote_path", "/" + long_text}}
             .dump(),
         201, json{{"id", "m1"}, {"status", "created"}}},
        {"POST", "/api/v1/vector/namespaces/default",
         json{{"id", "big"}, {"description", long_text}}.dump(), 400,
         json{{"error", "Namespace description too long (at most 4096 bytes)"}}},
        {"PUT", "/api/v1/agents/a1/state", state, 200, json{{"saved", true}}},
        // The name is echoed: the stored document and the answer each hold it once.
        {"POST", "/api/v1/workspaces", json{{"id", "w1"}, {"name", long_text}}.dump(), 201,
         json{{"id", "w1"}, {"name", long_text}, {"path", "workspaces/w1"}}},
        // The keywords are found in the text as sent, upper case included, never a lowered copy.
        {"POST", "/api/v1/triage/analyze", json{{"issue_text", long_text + " Login CRASH"}}.dump(),
         200,
         json{{"analysis",
               "Keyword-based analysis (LLM integration available with inference worker)"},
              {"confidence", 0.75},
              {"labels", {"bug"}},
              {"priority", "P2"},
              {"suggestions",
               {"Add error handling around the crash location",
                "Check for null pointer dereferences", "Review authentication flow",
                "Check session management"}}}},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.path);
        const HttpResponse answered =
            callPatiently(daemon, request.method, request.path, request.body);
        ASSERT_EQ(answered.status, request.status) << answered.body.substr(0, 300);
        EXPECT_TRUE(answered.body == request.answer.dump()) << answered.body.substr(0, 300);
    }
    const HttpResponse workspace = callPatiently(daemon, "GET", "/api/v1/workspaces/w1", "");
    ASSERT_EQ(workspace.status, 200) << workspace.body.substr(0, 300);
    const json stored_workspace = json::parse(workspace.body);
    EXPECT_TRUE(stored_workspace.at("name") == long_text);
    const std::string stored_text = json{
        {"created_at", stored_workspace.at("created_at")},
        {"id", "w1"},
        {"name", long_text},
        {"tenant_id", "default"}}.dump();
    EXPECT_TRUE(workspace.body == stored_text) << workspace.body.substr(0, 300);
    // The mount is kept: the same one again is refused as a mount already there.
    const HttpResponse again = callPatiently(daemon, "POST", requests[0].path, requests[0].body);
    ASSERT_EQ(again.status, 400) << again.body.substr(0, 300);
    EXPECT_EQ(json::parse(again.body), (json{{"error", "Mount ID already exists"}}));
    const HttpResponse stored = callPatiently(daemon, "GET", "/api/v1/agents/a1/state", "");
    ASSERT_EQ(stored.status, 200) << stored.body.substr(0, 300);
    EXPECT_TRUE(stored.body == state) << stored.body.substr(0, 100);
}

// A record near the 4 MiB body limit made of some 270,000 tiny members (sent in descending order
// of their names, some names repeated) is stored and read back as a parsed document is written,
// within a share (16 MiB of a 32 MiB budget) that a name and an index entry of tens of bytes per
// member would pass: the members not read cost about their text.
TEST(RequestMemoryE2E, RecordsOfManyTinyMembersNearTheBodyLimitAreStoredWithinASmallShare) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 32}});
    constexpr int kMembers = 270000;
    // The name of the i-th member: every thousandth name comes again, its earlier value
    // replaced.
    const auto sent_name = [](int i) { return i % 1000 == 999 ? i + 1 : i; };
    // The body with `id` given (or none), and the record as stored with `stored_id`.
    const auto body = [&](const std::string& id) {
        std::string text = "{";
        text.reserve(4 * kMiB);
        char member[32];
        for (int i = kMembers - 1; i >= 0; --i) {
            const int name = sent_name(i);
            std::snprintf(member, sizeof member, "%s\"k%07d\":[%d]", i == kMembers - 1 ? "" : ",",
                          name, i % 10);
            text += member;
        }
        return text + (id.empty() ? "" : R"(,"id":")" + id + "\"") + "}";
    };
    std::map<int, int> last_values;  // of each name, in ascending order
    for (int i = kMembers - 1; i >= 0; --i) {
        last_values[sent_name(i)] = i % 10;
    }
    std::string members;
    members.reserve(4 * kMiB);
    char member[32];
    for (const auto& [name, value] : last_values) {
        std::snprintf(member, sizeof member, ",\"k%07d\":[%d]", name, value);
        members += member;
    }
    const auto stored = [&](const std::string& id) {
        return R"({"id":")" + id + "\"" + members + "}";
    };
    ASSERT_GT(body("tiny").size(), 3900 * 1024);
    ASSERT_LT(body("tiny").size(), 4 * kMiB);
    struct Write {
        const char* method;
        const char* path;
        std::string id;  // given in the body
        int status;
        const char* read_path;
        std::string stored_id;
    };
    const Write writes[] = {
        {"POST", "/api/v1/skills", "skill-tiny", 201, "/api/v1/skills/skill-tiny", "skill-tiny"},
        {"PUT", "/api/v1/automations/auto-tiny", "", 200, "/api/v1/automations/auto-tiny",
         "auto-tiny"},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(std::string(write.method) + " " + write.path);
        const HttpResponse answered =
            callPatiently(daemon, write.method, write.path, body(write.id));
        ASSERT_EQ(answered.status, write.status) << answered.body.substr(0, 300);
        EXPECT_TRUE(answered.body == stored(write.stored_id)) << answered.body.substr(0, 100);
        const HttpResponse read = callPatiently(daemon, "GET", write.read_path, "");
        ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
        EXPECT_TRUE(read.body == stored(write.stored_id)) << read.body.substr(0, 100);
    }
}

// A request of an API key reads its body for the tenant it names before the handler runs, and
// that reading holds only the tenant: records near the body limit whose document would pass one
// client's share (16 MiB of a 32 MiB budget) are stored for a key as for a request without one,
// and one naming another tenant is still refused.
TEST(RequestMemoryE2E, KeyRequestsWithRecordsNearTheBodyLimitAreStoredWithinASmallShare) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 32}});
    ASSERT_EQ(
        callJson(daemon, "POST", "/api/v1/tenants", R"({"id":"ta","api_keys":["ta.k1"]})").status,
        201);
    ASSERT_EQ(callJson(daemon, "POST", "/api/v1/tenants", R"({"id":"tb"})").status, 201);
    const kq_test::HeaderList key = {{"X-API-Key", "ta.k1"}};
    const std::string zeros = arrayOf('0', 3900 * 1024);
    struct Write {
        const char* path;
        std::string tenant_member;  // the body's "tenant_id" member and its comma, if any
        std::string id;
        int status;
    };
    const Write writes[] = {
        {"/api/v1/skills", "", "skill-key", 201},
        {"/api/v1/agents", R"("tenant_id":"ta",)", "agent-key", 201},
        {"/api/v1/automations", R"("tenant_id":"tb",)", "auto-key", 403},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(write.path);
        const std::string stored = R"({"id":")" + write.id + R"(","name":"big",)" +
                                   write.tenant_member + R"("x":)" + zeros + "}";
        const std::string sent = R"({"x":)" + zeros + R"(,"name":"big",)" + write.tenant_member +
                                 R"("id":")" + write.id + "\"}";
        const HttpResponse answered = callPatiently(daemon, "POST", write.path, sent, key);
        ASSERT_EQ(answered.status, write.status) << answered.body.substr(0, 300);
        const std::string read_path = std::string(write.path) + "/" + write.id;
        const HttpResponse read = callPatiently(daemon, "GET", read_path, "", key);
        if (write.status != 201) {
            EXPECT_EQ(read.status, 404) << read.body.substr(0, 300);
            continue;
        }
        EXPECT_TRUE(answered.body == stored) << answered.body.substr(0, 100);
        ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
        EXPECT_TRUE(read.body == stored) << read.body.substr(0, 100);
    }
}

// The record writes of agents, skills and automations read a body past 64 KiB from the file it
// waits in, so the body is not held beside the members they keep as text: a record near the 4 MiB
// body limit is written, answered and read back within a share (8 MiB of a 16 MiB budget) that
// the body and its kept text together pass.
TEST(RequestMemoryE2E, RecordWritesNearTheBodyLimitFitAShareOfTwiceTheBody) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 16}});
    ASSERT_EQ(callJson(daemon, "POST", "/api/v1/agents", R"({"id":"agent-put"})").status, 201);
    const std::string zeros = arrayOf('0', 3900 * 1024);
    // No "id" member: the room the reader of a body's file gives a member it reads is another
    // matter than the body held beside the kept text.
    const std::string sent = R"({"x":)" + zeros + R"(,"name":"big"})";
    struct Write {
        const char* method;
        const char* path;  // of the write, and (a POST) the collection its record is read from
        int status;
    };
    const Write writes[] = {
        {"POST", "/api/v1/agents", 201},          {"POST", "/api/v1/skills", 201},
        {"POST", "/api/v1/automations", 201},     {"PUT", "/api/v1/agents/agent-put", 200},
        {"PUT", "/api/v1/skills/skill-put", 200}, {"PUT", "/api/v1/automations/auto-put", 200},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(std::string(write.method) + " " + write.path);
        const HttpResponse answered = callPatiently(daemon, write.method, write.path, sent);
        ASSERT_EQ(answered.status, write.status) << answered.body.substr(0, 300);
        std::string read_path = write.path;
        std::string id = read_path.substr(read_path.rfind('/') + 1);
        if (std::string(write.method) == "POST") {  // a generated id
            const size_t at = answered.body.find(R"("id":")");
            ASSERT_NE(at, std::string::npos) << answered.body.substr(0, 300);
            id = answered.body.substr(at + 6, answered.body.find('"', at + 6) - at - 6);
            read_path += "/" + id;
        }
        const std::string stored = R"({"id":")" + id + R"(","name":"big","x":)" + zeros + "}";
        EXPECT_TRUE(answered.body == stored) << answered.body.substr(0, 100);
        const HttpResponse read = callPatiently(daemon, "GET", read_path, "");
        ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
        EXPECT_TRUE(read.body == stored) << read.body.substr(0, 100);
    }
    // An agent's state is stored as sent, from the body in memory, as before.
    const std::string state = R"({"x":)" + arrayOf('0', 200 * 1024) + "}";
    ASSERT_EQ(callPatiently(daemon, "PUT", "/api/v1/agents/agent-put/state", state).status, 200);
    const HttpResponse state_read =
        callPatiently(daemon, "GET", "/api/v1/agents/agent-put/state", "");
    ASSERT_EQ(state_read.status, 200) << state_read.body.substr(0, 300);
    EXPECT_TRUE(state_read.body == state) << state_read.body.substr(0, 100);
}

// A stored document that a listing reads within the share, but whose release takes as much
// memory again as the document holds, is answered whole or refused with a clear status: never an
// answer cut short, never a daemon gone. The sizes span the edge of one client's share (32 MiB of
// 64) for a document of zeros read and released.
TEST(RequestMemoryE2E, ListingsOfLargeStoredDocumentsAreAnsweredWholeOrRefused) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
    struct Collection {
        const char* path;
        const char* stored_path;  // of the large document
    };
    const Collection collections[] = {
        {"/api/v1/agents", "agents/a0/agent.json"},
        {"/api/v1/skills", "skills/skill-large.json"},
        {"/api/v1/automations", "automations/auto-large.json"},
        {"/api/v1/git/repos", "repos/repo-large/repo.json"},
    };
    for (const size_t values : {size_t{600000}, size_t{800000}, size_t{950000}}) {
        const std::string document = arrayOf('0', 2 * values + 1);
        for (const Collection& collection : collections) {
            SCOPED_TRACE(std::string(collection.path) + " with a document of " +
                         std::to_string(values) + " values");
            const HttpResponse put = callJson(
                daemon, "PUT", std::string("/api/v1/storage/default/") + collection.stored_path,
                document);
            ASSERT_EQ(put.status / 100, 2) << put.body;
            const HttpResponse listed = callJson(daemon, "GET", collection.path);
            ASSERT_NE(listed.status, 0) << "no answer: " << daemon.output().substr(0, 2000);
            EXPECT_EQ(listed.header("Content-Length"), std::to_string(listed.body.size()))
                << "an answer cut short";
            const json answer = json::parse(listed.body, nullptr, false);
            EXPECT_FALSE(answer.is_discarded()) << listed.body.substr(0, 300);
            if (listed.status != 200) {
                EXPECT_TRUE(listed.status == 413 || listed.status == 503) << listed.status;
                EXPECT_TRUE(answer.is_object() && answer.contains("error"))
                    << listed.body.substr(0, 300);
            }
            ASSERT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200)
                << daemon.output().substr(0, 2000);
        }
    }
}

// Bytes of every value, `bytes` long: a download that drops, repeats or reorders a piece shows.
std::string fileBytes(size_t bytes, char salt) {
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<char>((i * 131 + i / 4093 + static_cast<size_t>(salt)) & 0xFF);
    }
    return data;
}

// A stored file larger than one client's share of the request memory is downloaded whole by
// every route that answers with a stored file, whatever the storage keeps it in: the answer is
// sent from the stored file or bytes, never from a copy in the request's memory.
TEST(RequestMemoryE2E, StoredFilesPastTheShareAreDownloadedWhole) {
    const std::string data = fileBytes(40 * kMiB, 'd');  // a share is 32 MiB of 64
    struct Route {
        const char* what;
        const char* prepare;  // a POST made first, or nullptr
        const char* prepare_body;
        const char* store_method;
        const char* store_path;
        const char* download_path;
        const char* content_type;
    };
    const Route routes[] = {
        {"storage", nullptr, nullptr, "PUT", "/api/v1/storage/default/big.bin",
         "/api/v1/storage/default/big.bin", "application/octet-stream"},
        {"workspace file", nullptr, nullptr, "PUT", "/api/v1/workspaces/w1/files/big.bin",
         "/api/v1/workspaces/w1/files/big.bin", "text/plain"},
        {"model", "/api/v1/models", R"({"id":"big"})", "POST", "/api/v1/models/big/upload",
         "/api/v1/models/big/download", "application/octet-stream"},
        {"task output written as a file", nullptr, nullptr, "PUT",
         "/api/v1/storage/default/outputs/t1/output.json", "/api/v1/outputs/t1",
         "application/json"},
    };
    for (const char* backend : {"memory", "filesystem"}) {
        SCOPED_TRACE(backend);
        DaemonProcess daemon;
        startStorageDaemon(daemon,
                           {{"request_memory_budget_mb", 64}, {"storage_backend", backend}});
        for (const Route& route : routes) {
            SCOPED_TRACE(route.what);
            if (route.prepare != nullptr) {
                ASSERT_EQ(callJson(daemon, "POST", route.prepare, route.prepare_body).status, 201);
            }
            const HttpResponse stored =
                kq_test::httpRequest(daemon.port(), route.store_method, route.store_path, data);
            ASSERT_EQ(stored.status / 100, 2) << stored.body;
            for (int round = 0; round < 2; ++round) {
                const HttpResponse read = kq_test::httpGet(daemon.port(), route.download_path);
                EXPECT_EQ(read.status, 200) << read.body.substr(0, 300);
                EXPECT_EQ(read.header("Content-Type"), route.content_type);
                EXPECT_EQ(read.header("Content-Length"), std::to_string(data.size()));
                EXPECT_TRUE(read.body == data) << "a body of " << read.body.size() << " bytes";
            }
            // Nothing of the request budget stays held: work of nearly a share still fits.
            EXPECT_EQ(
                callJson(daemon, "PUT", "/api/v1/outputs/fits", arrayOf('1', 800 * 1000)).status,
                201);
        }
    }
}

// A download is the file as it was when the request opened it: a slow reader gets those bytes
// whole, while the file is overwritten and then removed before it has read them.
TEST(RequestMemoryE2E, ADownloadSendsTheFileAsOpenedWhateverHappensToItMeanwhile) {
    const std::string data = fileBytes(40 * kMiB, 'o');
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}, {"storage_backend", "memory"}});
    const char* kPath = "/api/v1/storage/default/changing.bin";
    ASSERT_EQ(kq_test::httpRequest(daemon.port(), "PUT", kPath, data).status, 201);

    const int fd = kq_test::connectLoopback(daemon.port());
    ASSERT_GE(fd, 0);
    const std::string request =
        std::string("GET ") + kPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // The head comes with the first bytes of the body: the file is open once it is here. The
    // rest waits for this reader, far more than the sockets hold.
    std::string received;
    char buffer[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << "no answer";
        received.append(buffer, static_cast<size_t>(n));
    }
    const std::string other = fileBytes(40 * kMiB, 'x');
    EXPECT_EQ(kq_test::httpRequest(daemon.port(), "PUT", kPath, other).status, 201);
    EXPECT_EQ(kq_test::httpRequest(daemon.port(), "DELETE", kPath).status, 200);
    received += kq_test::receiveUntilClose(fd);
    ::close(fd);

    const HttpResponse read = kq_test::parseHttpResponse(received);
    EXPECT_EQ(read.status, 200);
    EXPECT_TRUE(read.body == data) << "a body of " << read.body.size() << " bytes";
    EXPECT_EQ(kq_test::httpGet(daemon.port(), kPath).status, 404);
}

// A download of `path` from `source` that has read its head and reads nothing more (its socket
// takes little): the rest of the answer waits in the daemon. fd -1 when it could not be made;
// status 0 when no head came.
struct StalledDownload {
    int fd = -1;
    int status = 0;
};
StalledDownload stalledDownload(int port, const std::string& source, const std::string& path) {
    StalledDownload download;
    download.fd = kq_test::connectLoopbackFrom(port, source);
    if (download.fd < 0) {
        return download;
    }
    const int small = 4096;
    (void)::setsockopt(download.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(download.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return download;
    }
    std::string head;
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(download.fd, &byte, 1, 0) == 1) {
        head += byte;
    }
    download.status = kq_test::parseHttpResponse(head).status;
    return download;
}

// Opens downloads of the model "big" (see storeLargeEntry) from `source` that it does not read,
// until its share of the request memory budget is full: the download itself, or a small
// request after it, is refused (*probe: 503; 200 when kMostReaders did not fill it). Returns
// their connections, to be closed by the caller.
std::vector<int> fillShareWithUnreadAnswers(const DaemonProcess& daemon, const std::string& source,
                                            int* probe) {
    constexpr size_t kMostReaders = 40;  // 240 MB of answers: far past a 32 MiB share
    std::vector<int> readers;
    *probe = 0;
    while (readers.size() < kMostReaders && *probe != 503) {
        const StalledDownload reader = stalledDownload(daemon.port(), source, "/api/v1/models/big");
        if (reader.fd < 0) {
            ADD_FAILURE() << "no connection from " << source;
            break;
        }
        readers.push_back(reader.fd);
        *probe =
            reader.status != 200
                ? reader.status
                : kq_test::httpRequestFrom(source, daemon.port(), "GET", "/api/v1/skills").status;
        if (*probe != 200 && *probe != 503) {
            ADD_FAILURE() << *probe;
            break;
        }
    }
    return readers;
}

// Creates with fresh ids on the record routes from many threads of one client, under a budget
// that refuses some of them: every create answered 413 or 503 is not stored, every one answered
// 2xx is.
TEST(RequestMemoryE2E, ConcurrentCreatesAreStoredExactlyWhenAnsweredAsStored) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
    // Where a record of `id` is created (method, path, body) and read back.
    struct Route {
        const char* method;
        std::function<std::string(const std::string& id)> path;
        std::function<std::string(const std::string& id)> body;
        std::function<std::string(const std::string& id)> read;
    };
    // About 150 KB of one-digit numbers: some 4 MB of work to parse, so a few at once fill the
    // budget.
    const std::string digits = arrayOf('3', 150 * 1000);
    const auto withId = [&digits](const std::string& id) {
        return R"({"id":")" + id + R"(","x":)" + digits + "}";
    };
    const std::vector<Route> routes = {
        {"PUT", [](const std::string& id) { return "/api/v1/outputs/" + id; },
         [&digits](const std::string&) { return digits; },
         [](const std::string& id) { return "/api/v1/outputs/" + id; }},
        {"POST", [](const std::string&) { return std::string("/api/v1/agents"); }, withId,
         [](const std::string& id) { return "/api/v1/agents/" + id; }},
        {"POST", [](const std::string&) { return std::string("/api/v1/skills"); }, withId,
         [](const std::string& id) { return "/api/v1/skills/" + id; }},
        {"POST", [](const std::string&) { return std::string("/api/v1/automations"); }, withId,
         [](const std::string& id) { return "/api/v1/automations/" + id; }},
        {"POST", [](const std::string&) { return std::string("/api/v1/workspaces"); }, withId,
         [](const std::string& id) { return "/api/v1/workspaces/" + id; }},
        {"PUT", [](const std::string& id) { return "/api/v1/swarms/default/" + id + "/result"; },
         [&digits](const std::string&) { return R"({"x":)" + digits + "}"; },
         [](const std::string& id) { return "/api/v1/swarms/default/" + id + "/result"; }},
    };
    constexpr int kThreads = 12;
    constexpr int kCreatesPerThread = 12;
    struct Create {
        size_t route = 0;
        std::string id;
        int status = 0;
    };
    std::vector<std::vector<Create>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCreatesPerThread; ++i) {
                Create create;
                create.route = static_cast<size_t>(t + i) % routes.size();
                create.id = "r" + std::to_string(t) + "_" + std::to_string(i);
                const Route& route = routes[create.route];
                create.status = kq_test::httpRequest(daemon.port(), route.method,
                                                     route.path(create.id), route.body(create.id))
                                    .status;
                made[static_cast<size_t>(t)].push_back(create);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    int refused = 0;
    for (const std::vector<Create>& creates : made) {
        for (const Create& create : creates) {
            SCOPED_TRACE(create.id + " answered " + std::to_string(create.status));
            const bool stored = create.status / 100 == 2;
            ASSERT_TRUE(stored || create.status == 503 || create.status == 413);
            refused += stored ? 0 : 1;
            const Route& route = routes[create.route];
            EXPECT_EQ(callJson(daemon, "GET", route.read(create.id)).status, stored ? 200 : 404);
        }
    }
    std::printf("%d of %d creates refused\n", refused, kThreads * kCreatesPerThread);
}

// A request that fits its client's share, stopped by another client's answers that fill the
// budget, is not answered 503: it waits for its client's turn and, once those answers have gone,
// runs again from its body as it came and is answered as it would be alone.
TEST(RequestMemoryE2E, WorkStoppedByOthersIsAnsweredOnceTheyLetGo) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
    // Answers of some 6 MB that wait in the daemon for a reader that does not read (see
    // UnsentAnswersCountInTheirClientsShareUntilTheyHaveGone).
    storeLargeEntry(daemon, 6 * kMiB);
    int probe = 0;
    const std::vector<int> readers = fillShareWithUnreadAnswers(daemon, "127.0.0.2", &probe);
    ASSERT_EQ(probe, 503) << "the reader's share is full";
    // A model of 235,000 file names, built as a document as it is read: within a share of
    // 32 MiB alone, past the 16 MiB that the reader's answers leave another address.
    json files = json::array();
    while (files.size() < 235000) {
        files.push_back("f");
    }
    const std::string body = json{{"id", "stopped"}, {"files", files}}.dump();
    HttpResponse created;
    std::thread client([&] {
        created = kq_test::httpRequestFrom("127.0.0.3", daemon.port(), "POST", "/api/v1/models",
                                           body, {{"Content-Type", "application/json"}});
    });
    // The request meets the full budget first (whenever it does, its answer is the same).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (const int fd : readers) {
        ::close(fd);
    }
    client.join();
    // Created once: a second store of the same id would have answered 409.
    EXPECT_EQ(created.status, 201) << created.body.substr(0, 300);
    const json model =
        json::parse(callJson(daemon, "GET", "/api/v1/models/stopped").body, nullptr, false);
    EXPECT_EQ(model.value("files", json()).size(), files.size()) << "stored as sent";
}

// Sends `method` `path` with the JSON `body` from the local address `source` on a connection of
// its own, which the caller keeps (its answer waits on it: heldAnswer); -1 when it cannot.
int sendHeld(int port, const std::string& source, const std::string& method,
             const std::string& path, const std::string& body) {
    const int fd = kq_test::connectLoopbackFrom(port, source);
    if (fd < 0) {
        return -1;
    }
    const std::string request = method + " " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The answer waiting on a connection of sendHeld, read to its end; closes it.
HttpResponse heldAnswer(int fd) {
    constexpr timeval kAnswerBound{120, 0};  // a faulty build does not hold the test for ever
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerBound, sizeof(kAnswerBound));
    const HttpResponse answer = kq_test::parseHttpResponse(kq_test::receiveUntilClose(fd));
    ::close(fd);
    return answer;
}

// Whether an answer has come on `fd` (or it was closed), without taking it.
bool answerCame(int fd) {
    pollfd polled{fd, POLLIN, 0};
    return ::poll(&polled, 1, 0) > 0;
}

// A source's figures as /metrics gives them (a status route: answered however full the budget
// is); an empty object when there is no such source.
json sourceFigures(const DaemonProcess& daemon, const std::string& id) {
    const json metrics =
        json::parse(kq_test::httpGet(daemon.port(), "/metrics").body, nullptr, false);
    for (const json& source : metrics.value("sources", json::array())) {
        if (source.value("id", "") == id) {
            return source;
        }
    }
    return json::object();
}

// The queries of heldRoom that hold the budget.
constexpr int kRoomHolders = 3;

// Adds the SQLite sources "held" and "wanted" (read-write, up to 8 connections each) to a daemon
// of a 64 MiB budget, and starts on "held", from three addresses, queries that run until they
// are stopped, each holding some 10 MiB (its parameter of 3.5 MB as sent, as parsed and as
// bound): together they leave less than the share of an address alone (32 MiB) of the 60 MiB
// outside the status reserve, and about 16 MiB to another address beside them. Returns their
// connections once all three run; closing one ends its query.
std::vector<int> heldRoom(const DaemonProcess& daemon) {
    for (const char* id : {"held", "wanted"}) {
        const json source = {{"id", id},
                             {"type", "sqlite"},
                             {"path", daemon.rootDir() + "/" + id + ".db"},
                             {"access_mode", "rw"},
                             {"pool_config", {{"min_connections", 1}, {"max_connections", 8}}}};
        EXPECT_EQ(callJson(daemon, "POST", "/api/v1/data/sources", source.dump()).status, 201);
    }
    const std::string holding = json{
        {"source_id", "held"},
        {"sql",
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
         "SELECT count(*) AS n FROM c WHERE ?1 IS NOT NULL"},
        {"params", {std::string(3500 * 1024, 'p')}},
        {"timeout_ms", 600000}}.dump();
    std::vector<int> holders;
    for (int i = 0; i < kRoomHolders; ++i) {
        holders.push_back(sendHeld(daemon.port(), "127.0.3." + std::to_string(1 + i), "POST",
                                   "/api/v1/data/query", holding));
        EXPECT_GE(holders.back(), 0);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (sourceFigures(daemon, "held").value("pool_in_use", 0) != kRoomHolders &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(sourceFigures(daemon, "held").value("pool_in_use", 0), kRoomHolders);
    return holders;
}

// A query on "wanted" that needs about `bytes` of memory.
std::string wantingQuery(int bytes) {
    return json{{"source_id", "wanted"},
                {"sql", "SELECT length(randomblob(" + std::to_string(bytes) + ")) AS n"}}
        .dump();
}

constexpr const char* kRequestMemoryBusyAnswer =
    R"({"error":"Server busy: request memory budget exhausted, try again later"})";
// The answer of a request stopped after its work acted outside the daemon (a statement sent).
constexpr int kActedOutsideStatus = 500;
constexpr const char* kActedOutsideAnswer =
    R"({"error":"Request stopped: request memory budget exhausted after its work acted outside )"
    R"(the daemon (a statement sent to a database, a change asked of a peer), which may have )"
    R"(taken effect: check what it did before repeating it"})";

// The turn of a request stopped by others is given up as soon as that request is answered (an
// error included) or its client has gone while it waits: the room of an address alone that the
// turn kept from the others is theirs again at once, not once the turn's lifetime (10 s,
// kMemoryTurnLifetime) has passed. Beside queries that hold the budget, a request of some 8 MB
// from another address, which fits beside them, is answered 200 (trying again after a 503 for
// half that lifetime, generous for what takes a moment), never refused for a turn nobody uses.
TEST(RequestMemoryE2E, ATurnNobodyUsesKeepsNoRoomFromOthers) {
    constexpr auto kTriesFor = std::chrono::seconds(5);  // half of kMemoryTurnLifetime
    struct Case {
        const char* name;
        bool hangs_up;  // its client hangs up while it waits, instead of its being answered
    };
    const Case cases[] = {
        // A statement that writes may not run again: answered as soon as others stop it.
        {"answered at once", false},
        {"client gone while waiting", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonProcess daemon;
        startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
        const std::vector<int> holders = heldRoom(daemon);
        const std::string stopped_from = "127.0.4.1";
        if (!c.hangs_up) {
            ASSERT_EQ(
                callJson(daemon, "POST", "/api/v1/data/execute",
                         json{{"source_id", "wanted"}, {"sql", "CREATE TABLE t (b BLOB)"}}.dump())
                    .status,
                200);
            const HttpResponse stopped = kq_test::httpRequestFrom(
                stopped_from, daemon.port(), "POST", "/api/v1/data/execute",
                json{{"source_id", "wanted"},
                     {"sql", "INSERT INTO t (b) VALUES (randomblob(20000000))"}}
                    .dump(),
                {{"Content-Type", "application/json"}});
            EXPECT_EQ(stopped.status, kActedOutsideStatus) << stopped.body;
            EXPECT_EQ(stopped.body, kActedOutsideAnswer);
        } else {
            const int waiting = sendHeld(daemon.port(), stopped_from, "POST", "/api/v1/data/query",
                                         wantingQuery(20000000));
            ASSERT_GE(waiting, 0);
            // Until it has run once (its query failed on the source) and waits.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (sourceFigures(daemon, "wanted").value("queries_failed", 0) < 1) {
                ASSERT_LT(std::chrono::steady_clock::now(), give_up);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_FALSE(answerCame(waiting));
            ::close(waiting);
        }
        const auto until = std::chrono::steady_clock::now() + kTriesFor;
        HttpResponse fits;
        int tries = 0;
        do {
            ++tries;
            fits = kq_test::httpRequestFrom("127.0.4.2", daemon.port(), "POST",
                                            "/api/v1/data/query", wantingQuery(8000000),
                                            {{"Content-Type", "application/json"}});
            if (fits.status == 503) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        } while (fits.status == 503 && std::chrono::steady_clock::now() < until);
        EXPECT_EQ(fits.status, 200) << tries << " tries: " << fits.body.substr(0, 300);
        EXPECT_EQ(json::parse(fits.body, nullptr, false).value("rows", json()),
                  json({{{"n", "8000000"}}}));
        for (const int fd : holders) {
            ::close(fd);
        }
    }
}

// When the daemon stops while requests stopped by others wait for their clients' turns, every
// one of them is answered 503 at once, as stopped by others, and none runs again: the memory
// that the stop frees as it interrupts the statements running (here the queries holding the
// room the turns need) wakes no waiting request to run on sources that are closing.
TEST(RequestMemoryE2E, StoppingAnswersEveryRequestWaitingForItsTurnAndRunsNone) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
    const std::vector<int> holders = heldRoom(daemon);
    // Six queries of some 20 MB each from six addresses: each fits alone, none beside those.
    constexpr int kWaiting = 6;
    std::vector<int> waiters;
    for (int i = 0; i < kWaiting; ++i) {
        waiters.push_back(sendHeld(daemon.port(), "127.0.3." + std::to_string(11 + i), "POST",
                                   "/api/v1/data/query", wantingQuery(20000000)));
        ASSERT_GE(waiters.back(), 0);
    }
    // Until each has run once (its query failed on the source) and waits, unanswered.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    json wanted;
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << wanted.dump();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wanted = sourceFigures(daemon, "wanted");
    } while (wanted.value("queries_failed", 0) < kWaiting);
    for (const int fd : waiters) {
        ASSERT_FALSE(answerCame(fd)) << "answered before the stop";
    }

    const kq_test::ProcessResult stopped = daemon.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    for (size_t i = 0; i < waiters.size(); ++i) {
        SCOPED_TRACE(i);
        const HttpResponse answer = heldAnswer(waiters[i]);
        EXPECT_EQ(answer.status, 503) << answer.body;
        EXPECT_EQ(answer.body, kRequestMemoryBusyAnswer);
    }
    for (const int fd : holders) {
        ::close(fd);
    }
}

// How long the daemon may take to let go of what closed connections held.
constexpr auto kLetGoTime = std::chrono::seconds(60);

// Answers waiting for clients that do not read stay charged to their client's share until they
// have gone: once they fill it, that client's next request is refused 503 while another
// client is served, and closing those connections gives the memory back.
TEST(RequestMemoryE2E, UnsentAnswersCountInTheirClientsShareUntilTheyHaveGone) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
    // A registry entry of some 6 MB, copied and written in memory for each request (record
    // listings and tensor tables are written through files and hold nothing while they wait):
    // half again what a socket's send buffer grows to (4 MiB), so that much of each answer waits
    // in the daemon whatever the kernel's buffers take, while the request's own work stays
    // within its share.
    storeLargeEntry(daemon, 6 * kMiB);
    int probe = 0;
    const std::vector<int> readers = fillShareWithUnreadAnswers(daemon, "127.0.0.1", &probe);
    EXPECT_EQ(probe, 503) << readers.size() << " answers waiting";
    EXPECT_EQ(kq_test::httpRequestFrom("127.0.0.2", daemon.port(), "GET", "/api/v1/skills").status,
              200);
    for (const int fd : readers) {
        ::close(fd);
    }
    const auto deadline = std::chrono::steady_clock::now() + kLetGoTime;
    while (probe != 200 && std::chrono::steady_clock::now() < deadline) {
        probe =
            kq_test::httpRequestFrom("127.0.0.1", daemon.port(), "GET", "/api/v1/skills").status;
    }
    EXPECT_EQ(probe, 200);
}

// The tenant's measured usage, in bytes (-1 when unreadable).
int64_t usedBytes(const DaemonProcess& daemon, const std::string& tenant) {
    const HttpResponse usage = callJson(daemon, "GET", "/api/v1/tenants/" + tenant + "/usage");
    const json parsed = json::parse(usage.body, nullptr, false);
    return usage.status == 200 && parsed.is_object()
               ? parsed.value("storage_used_bytes", int64_t{-1})
               : -1;
}

// Versions of a stored file that only downloads keep alive (replaced or removed meanwhile)
// count in the tenant's usage, and so against its quota, until the downloads let them go.
TEST(RequestMemoryE2E, VersionsKeptOnlyByDownloadsCountInTheTenantsUsage) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"storage_backend", "memory"}});
    constexpr int64_t kVersionBytes = 8 * kMiB;
    constexpr int64_t kQuota = 4 * kVersionBytes + kMiB;  // four versions fit, five do not
    ASSERT_EQ(callJson(daemon, "POST", "/api/v1/tenants",
                       json{{"id", "t1"}, {"name", "t1"}, {"storage_quota_bytes", kQuota}}.dump())
                  .status,
              201);
    const char* kPath = "/api/v1/storage/t1/kept.bin";
    std::vector<int> downloads;
    std::vector<int> statuses;
    for (int version = 0; version < 7; ++version) {
        const int status = kq_test::httpRequest(daemon.port(), "PUT", kPath,
                                                fileBytes(kVersionBytes, 'a' + version))
                               .status;
        statuses.push_back(status);
        if (status != 201) {
            break;
        }
        const StalledDownload download = stalledDownload(daemon.port(), "127.0.0.1", kPath);
        ASSERT_GE(download.fd, 0);
        downloads.push_back(download.fd);
        ASSERT_EQ(download.status, 200);
    }
    // Versions 1 to 4 are stored, each kept by its download as the next replaces it; the fifth
    // would pass the quota.
    EXPECT_EQ(statuses, (std::vector<int>{201, 201, 201, 201, 400})) << "while downloads wait";
    EXPECT_EQ(usedBytes(daemon, "t1"), 4 * kVersionBytes);
    EXPECT_EQ(kq_test::httpRequest(daemon.port(), "DELETE", kPath).status, 200);
    EXPECT_EQ(usedBytes(daemon, "t1"), 4 * kVersionBytes);
    for (const int fd : downloads) {
        ::close(fd);
    }
    const auto deadline = std::chrono::steady_clock::now() + kLetGoTime;
    int64_t used = usedBytes(daemon, "t1");
    while (used != 0 && std::chrono::steady_clock::now() < deadline) {
        used = usedBytes(daemon, "t1");
    }
    EXPECT_EQ(used, 0);
}

}  // namespace
