// End-to-end: large request bodies. Uploads in the JSON form are read as that form at any size
// the raw form takes; vector batches, ingests and task outputs take their own larger limit;
// uploads stream to files instead of memory; request bytes held in memory have one shared
// budget, past which requests are answered 503.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

namespace {

using json = nlohmann::json;
using kq_test::DaemonProcess;
using kq_test::HttpResponse;

constexpr size_t kMiB = 1024 * 1024;

// A daemon with storage, agent storage and vector storage (local hashing embedder) on, and
// `extra` configuration keys.
void startDaemon(DaemonProcess& daemon, const json& extra = json::object()) {
    json config{{"bind_address", "127.0.0.1"},  {"port", daemon.port()},
                {"storage_enabled", true},      {"storage_path", daemon.storageDir()},
                {"data_dir", daemon.dataDir()}, {"agent_storage_enabled", true},
                {"vector_enabled", false},      {"vector_path", daemon.rootDir() + "/vectors"}};
    config.update(extra);
    const std::string path = daemon.rootDir() + "/config.json";
    std::ofstream(path) << config.dump();
    daemon.setExactArgs({"--config", path});
    ASSERT_TRUE(daemon.start()) << daemon.output();
}

HttpResponse call(const DaemonProcess& daemon, const std::string& method, const std::string& path,
                  const std::string& body = "") {
    return kq_test::httpRequest(daemon.port(), method, path, body,
                                {{"Content-Type", "application/json"}});
}

// Sends a request's head and the first `sent` bytes of a body of `declared` bytes, and leaves
// the connection open: the rest comes from sendRest.
int startUpload(int port, const std::string& method, const std::string& path, size_t declared,
                size_t sent, char fill) {
    const int fd = kq_test::connectLoopback(port);
    if (fd < 0) {
        return -1;
    }
    const std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                             "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
    const std::string body(sent, fill);
    for (const std::string* piece : {&head, &body}) {
        size_t at = 0;
        while (at < piece->size()) {
            const ssize_t n = send(fd, piece->data() + at, piece->size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                close(fd);
                return -1;
            }
            at += static_cast<size_t>(n);
        }
    }
    return fd;
}

// Sends the remaining bytes and returns the answer.
HttpResponse sendRest(int fd, size_t bytes, char fill) {
    const std::string body(bytes, fill);
    size_t at = 0;
    while (at < body.size()) {
        const ssize_t n = send(fd, body.data() + at, body.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        at += static_cast<size_t>(n);
    }
    HttpResponse reply = kq_test::parseHttpResponse(kq_test::receiveUntilClose(fd));
    close(fd);
    return reply;
}

TEST(RequestBodiesE2E, JsonFormUploadsOverFourMiBAreReadAsTheForm) {
    DaemonProcess daemon;
    startDaemon(daemon);
    const std::string data(5 * kMiB, 'A');
    ASSERT_EQ(call(daemon, "POST", "/api/v1/models", R"({"id":"m1","name":"m1"})").status / 100, 2);
    const long before_kib = kq_test::peakResidentKiB(daemon.pid());
    const HttpResponse uploaded = call(daemon, "POST", "/api/v1/models/m1/upload",
                                       json{{"filename", "w.gguf"}, {"data", data}}.dump());
    const long after_kib = kq_test::peakResidentKiB(daemon.pid());
    ASSERT_EQ(uploaded.status, 201) << uploaded.body;
    const json document = json::parse(uploaded.body);
    EXPECT_EQ(document.value("filename", ""), "w.gguf");
    EXPECT_EQ(document.value("size_bytes", 0U), data.size());
    const HttpResponse model = call(daemon, "GET", "/api/v1/models/m1/download");
    EXPECT_TRUE(model.body == data) << "the form's data, not its JSON text";
    std::printf("[ measure  ] JSON-form model upload of %zu bytes: peak RSS %ld -> %ld KiB\n",
                data.size() + 30, before_kib, after_kib);

    const std::string text(5 * kMiB, 'B');
    const HttpResponse stored = call(
        daemon, "PUT", "/api/v1/storage/default/big.txt",
        json{{"data", text}, {"content_type", "text/plain"}, {"metadata", {{"k", "v"}}}}.dump());
    ASSERT_EQ(stored.status, 201) << stored.body;
    const HttpResponse read = call(daemon, "GET", "/api/v1/storage/default/big.txt");
    EXPECT_TRUE(read.body == text) << "the form's data, not its JSON text";
    EXPECT_EQ(read.header("Content-Type"), "text/plain");
    // A large object that is no form is a file like any other, stored as sent.
    const std::string not_form = json{{"rows", std::string(5 * kMiB, 'C')}}.dump();
    ASSERT_EQ(call(daemon, "PUT", "/api/v1/storage/default/rows.json", not_form).status, 201);
    EXPECT_TRUE(call(daemon, "GET", "/api/v1/storage/default/rows.json").body == not_form);
}

TEST(RequestBodiesE2E, VectorBatchesAndIngestsTakeTheirLargerLimit) {
    DaemonProcess daemon;
    startDaemon(daemon);
    const HttpResponse enabled = call(daemon, "PUT", "/api/v1/vector/config",
                                      json{{"enabled", true},
                                           {"storage_path", daemon.rootDir() + "/vectors"},
                                           {"embedding", {{"type", 1}, {"dimension", 768}}}}
                                          .dump());
    ASSERT_EQ(enabled.status, 200) << enabled.body;

    // 300 documents of 768 values: about 4.7 MB of JSON.
    json batch = json::array();
    for (int d = 0; d < 300; ++d) {
        std::vector<double> embedding;
        for (int i = 0; i < 768; ++i) {
            embedding.push_back(-0.1234567890123 - (d * 768 + i) * 1e-9);
        }
        batch.push_back({{"id", "doc" + std::to_string(d)},
                         {"content", "text " + std::to_string(d)},
                         {"embedding", embedding}});
    }
    const std::string batch_text = batch.dump();
    ASSERT_GT(batch_text.size(), 4 * kMiB);
    const long before_batch_kib = kq_test::peakResidentKiB(daemon.pid());
    const HttpResponse added =
        call(daemon, "POST", "/api/v1/vector/documents/default/ns1", batch_text);
    EXPECT_EQ(added.status / 100, 2) << added.body.substr(0, 300);
    std::printf("[ measure  ] vector batch of %zu bytes: peak RSS %ld -> %ld KiB\n",
                batch_text.size(), before_batch_kib, kq_test::peakResidentKiB(daemon.pid()));

    // 5.6 MB of text to chunk and embed.
    std::string words;
    while (words.size() < 5600 * 1000) {
        words += "Sentence number " + std::to_string(words.size()) + " of a long text. ";
    }
    const long before_ingest_kib = kq_test::peakResidentKiB(daemon.pid());
    const HttpResponse ingested =
        call(daemon, "POST", "/api/v1/vector/ingest",
             json{{"namespace_id", "ns2"}, {"text", words}, {"source", "big"}}.dump());
    EXPECT_EQ(ingested.status / 100, 2) << ingested.body.substr(0, 300);
    std::printf("[ measure  ] ingest of %zu bytes of text: peak RSS %ld -> %ld KiB\n", words.size(),
                before_ingest_kib, kq_test::peakResidentKiB(daemon.pid()));

    // Past the larger limit, and past the ordinary one elsewhere, the answer names the limit
    // (decided from the declared length: only the head is sent).
    struct Over {
        const char* path;
        size_t declared;
        const char* error;
    };
    const Over overs[] = {
        {"/api/v1/outputs/t1", 64 * kMiB + 1, "JSON body too large (limit 64 MiB)"},
        {"/api/v1/agents", 4 * kMiB + 1, "JSON body too large (limit 4 MiB)"},
    };
    for (const Over& over : overs) {
        SCOPED_TRACE(over.path);
        const HttpResponse reply = kq_test::sendRaw(
            daemon.port(), std::string("PUT ") + over.path + " HTTP/1.1\r\nContent-Length: " +
                               std::to_string(over.declared) + "\r\n\r\n");
        EXPECT_EQ(reply.status, 413);
        EXPECT_EQ(json::parse(reply.body, nullptr, false), json({{"error", over.error}}));
    }
}

// "[1,1,...,1]" of about `bytes` bytes: the JSON whose document costs the most per byte.
std::string arrayOfOnes(size_t bytes) {
    std::string text = "[";
    text.reserve(bytes + 2);
    while (text.size() + 2 < bytes) {
        text += "1,";
    }
    text += "1]";
    return text;
}

// Short sentences of about `bytes` bytes in all.
std::string words(size_t bytes) {
    std::string text;
    text.reserve(bytes + 16);
    while (text.size() < bytes) {
        text += "A short one. ";
    }
    return text;
}

TEST(RequestBodiesE2E, LargeJsonBodiesTakeAFewTimesTheirSizeInMemory) {
    // Peak memory is only measured of a daemon built without sanitizers (their allocator keeps
    // freed memory and pads every block).
    const std::string binary = kq_test::plainDaemonBinary();
    if (binary.empty()) {
        GTEST_SKIP() << "peak memory of a sanitized daemon says nothing; KQ_PLAIN_DAEMON unset";
    }
    constexpr size_t kBody = 60 * kMiB;  // near the routes' 64 MiB limit
    constexpr long kMostTimesTheBody = 6;
    const std::string ones = arrayOfOnes(kBody - 64);
    struct Row {
        const char* method;
        const char* path;
        std::string body;
        int status;
    };
    const Row rows[] = {
        // Stored as sent: checked and laid out without a document.
        {"PUT", "/api/v1/swarms/default/s1/result", ones, 201},
        // Worked on as a document: refused before it takes more than a few times the body.
        {"POST", "/api/v1/vector/documents/default/ns1",
         R"({"documents":[{"id":"d1","embedding":)" + ones + "}]}", 413},
        {"POST", "/api/v1/vector/ingest", R"({"text":"x","metadata":)" + ones + "}", 413},
        // One sentence: one chunk and one embedding.
        {"POST", "/api/v1/vector/ingest", json{{"text", std::string(kBody - 64, 'w')}}.dump(), 201},
        // Sentences at the default chunking: more than an ingest may make.
        {"POST", "/api/v1/vector/ingest", json{{"text", words(kBody - 64)}}.dump(), 400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        DaemonProcess daemon;
        daemon.setBinary(binary);
        startDaemon(daemon);
        ASSERT_EQ(call(daemon, "PUT", "/api/v1/vector/config",
                       json{{"enabled", true},
                            {"storage_path", daemon.rootDir() + "/vectors"},
                            {"embedding", {{"type", 1}, {"dimension", 768}}}}
                           .dump())
                      .status,
                  200);
        // The peak is measured from here ("5" resets VmHWM to the present size).
        ASSERT_TRUE(static_cast<bool>(
            std::ofstream("/proc/" + std::to_string(daemon.pid()) + "/clear_refs") << "5"));
        const long before_kib = kq_test::residentKiB(daemon.pid());
        const HttpResponse reply = call(daemon, row.method, row.path, row.body);
        EXPECT_EQ(reply.status, row.status) << reply.body.substr(0, 300);
        const long grown_kib = kq_test::peakResidentKiB(daemon.pid()) - before_kib;
        std::printf("[ measure  ] %s %s, body of %zu KiB: peak grew by %ld KiB (%.1f times)\n",
                    row.method, row.path, row.body.size() / 1024, grown_kib,
                    static_cast<double>(grown_kib) * 1024 / static_cast<double>(row.body.size()));
        EXPECT_LE(grown_kib * 1024, kMostTimesTheBody * static_cast<long>(row.body.size()));
    }
}

TEST(RequestBodiesE2E, SlowLargeUploadsAreNotHeldInMemory) {
    DaemonProcess daemon;
    startDaemon(daemon);
    ASSERT_EQ(call(daemon, "POST", "/api/v1/workspaces", R"({"id":"w1","name":"w1"})").status / 100,
              2);
    ASSERT_EQ(call(daemon, "POST", "/api/v1/models", R"({"id":"m1","name":"m1"})").status / 100, 2);
    struct Upload {
        const char* method;
        const char* path;
        const char* read_back;
    };
    const Upload uploads[] = {
        {"PUT", "/api/v1/storage/default/a.bin", "/api/v1/storage/default/a.bin"},
        {"POST", "/api/v1/storage/default/b.bin", "/api/v1/storage/default/b.bin"},
        {"PUT", "/api/v1/workspaces/w1/files/c.bin", "/api/v1/workspaces/w1/files/c.bin"},
        {"POST", "/api/v1/models/m1/upload", "/api/v1/models/m1/download"},
    };
    constexpr size_t kDeclared = 32 * kMiB;
    constexpr size_t kSentFirst = 24 * kMiB;
    const long before_kib = kq_test::residentKiB(daemon.pid());
    // Each upload sends most of its body at once and then trickles a byte every half second
    // (within the receive time-out) until told to finish.
    std::atomic<int> started{0};
    std::atomic<bool> finish{false};
    std::vector<HttpResponse> replies(std::size(uploads));
    std::vector<std::thread> uploaders;
    for (size_t i = 0; i < std::size(uploads); ++i) {
        uploaders.emplace_back([&, i] {
            const int fd = startUpload(daemon.port(), uploads[i].method, uploads[i].path, kDeclared,
                                       kSentFirst, 'z');
            ++started;
            if (fd < 0) {
                return;
            }
            size_t sent = kSentFirst;
            while (!finish) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                if (send(fd, "z", 1, MSG_NOSIGNAL) == 1) {
                    ++sent;
                }
            }
            replies[i] = sendRest(fd, kDeclared - sent, 'z');
        });
    }
    while (started < static_cast<int>(std::size(uploads))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Everything sent so far has been taken (the event loop reads as it arrives): the daemon
    // would hold 96 MiB of bodies if it kept them in memory.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long during_kib = kq_test::residentKiB(daemon.pid());
    std::printf("[ measure  ] 4 uploads trickling at %zu of %zu bytes: RSS %ld -> %ld KiB\n",
                kSentFirst, kDeclared, before_kib, during_kib);
    EXPECT_LT(during_kib - before_kib, static_cast<long>(kSentFirst / 1024))
        << "the uploads' bodies are not in memory";
    finish = true;
    for (std::thread& uploader : uploaders) {
        uploader.join();
    }
    for (size_t i = 0; i < std::size(uploads); ++i) {
        SCOPED_TRACE(uploads[i].path);
        EXPECT_EQ(replies[i].status / 100, 2) << replies[i].body;
        const HttpResponse read = call(daemon, "GET", uploads[i].read_back);
        EXPECT_EQ(read.body.size(), kDeclared);
        EXPECT_EQ(read.body.find_first_not_of('z'), std::string::npos);
    }
    // Nothing but the stored files is left in the tenant's tree (no temporary file).
    const HttpResponse listing = call(daemon, "GET", "/api/v1/storage/default/");
    EXPECT_EQ(listing.body.find(".kq-tmp-"), std::string::npos) << listing.body;
}

TEST(RequestBodiesE2E, RequestsPastTheMemoryBudgetAre503) {
    DaemonProcess daemon;
    startDaemon(daemon, {{"request_memory_budget_mb", 8}});
    // One output still arriving holds most of the budget...
    const int holder = startUpload(daemon.port(), "PUT", "/api/v1/outputs/held",
                                   7 * kMiB + kMiB / 2, 7 * kMiB, ' ');
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(kq_test::awaitReadByServer(holder, daemon.port()))
        << kq_test::unreadByServer(holder, daemon.port());
    // ...so another one that needs more than is left is refused, and /health still passes.
    const HttpResponse refused = call(daemon, "PUT", "/api/v1/outputs/other",
                                      "[" + std::string(kMiB + kMiB / 2, ' ') + "1]");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("request memory budget"), std::string::npos) << refused.body;
    EXPECT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
    // Once the first is answered its bytes are free again.
    const HttpResponse held = sendRest(holder, kMiB / 2, ' ');
    EXPECT_EQ(held.status, 400) << "read whole and answered (blanks are no JSON document)";
    const HttpResponse later =
        call(daemon, "PUT", "/api/v1/outputs/other", "[" + std::string(5 * kMiB, ' ') + "1]");
    EXPECT_EQ(later.status / 100, 2) << later.body;
}

}  // namespace
