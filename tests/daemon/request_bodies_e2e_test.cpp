// End-to-end: large request bodies. Uploads in the JSON form are read as that form at any size
// the raw form takes; vector batches, ingests and task outputs take their own larger limit;
// uploads stream to files instead of memory; request bytes held in memory have one shared
// budget, past which requests are answered 503.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// Sends a request's head and the first `sent` bytes of a body of `declared` bytes, and leaves
// the connection open: the rest comes from sendRest.
int startUpload(int port, const std::string& method, const std::string& path, size_t declared,
                size_t sent, char fill) {
    // Made before the connection is: megabytes take a loaded machine seconds, past the time the
    // daemon waits for a request's first bytes.
    const std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                             "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
    const std::string body(sent, fill);
    const int fd = kq_test::connectLoopback(port);
    if (fd < 0) {
        return -1;
    }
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

// The head of a request declaring `declared` body bytes, with `headers` ("Name: value\r\n" each).
std::string uploadHead(const std::string& method, const std::string& path, uint64_t declared,
                       const std::string& headers = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
}

// Sends `bytes` on a new connection from `source` and leaves it open; -1 when that failed.
int openFrom(int port, const std::string& source, const std::string& bytes) {
    const int fd = kq_test::connectLoopbackFrom(port, source);
    if (fd < 0) {
        return -1;
    }
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        at += static_cast<size_t>(n);
    }
    return fd;
}

// Whether an answer has come on `fd` (or the server closed it), without waiting.
bool answered(int fd) {
    char byte = 0;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

// Sends the remaining bytes and returns the answer. They go from one piece made at once: a body
// of megabytes made first would leave the connection silent for seconds on a loaded machine.
HttpResponse sendRest(int fd, size_t bytes, char fill) {
    constexpr size_t kRestPieceBytes = 256 * 1024;
    const std::string piece(std::min(bytes, kRestPieceBytes), fill);
    size_t left = bytes;
    while (left > 0) {
        const ssize_t n = send(fd, piece.data(), std::min(left, piece.size()), MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        left -= static_cast<size_t>(n);
    }
    HttpResponse reply = kq_test::parseHttpResponse(kq_test::receiveUntilClose(fd));
    close(fd);
    return reply;
}

// Keeps uploads a test holds open arriving: every half second each is sent a piece large enough
// to count as progress, so the daemon never cuts one as silent however long the test's other
// requests take on a busy machine. A piece the socket has no room for waits for the next round
// (the daemon is not reading that connection, and does not count that as silence). Never sends
// a body's last byte, so no held request is answered before the test finishes it.
class KeepArriving {
  public:
    // `piece_bytes`: sent to each every round (bodies held in memory are short: a smaller piece
    // keeps them arriving longer).
    explicit KeepArriving(size_t piece_bytes = kPieceBytes)
        : piece_bytes_(piece_bytes), thread_([this] { run(); }) {}
    ~KeepArriving() {
        done_ = true;
        thread_.join();
    }
    KeepArriving(const KeepArriving&) = delete;
    KeepArriving& operator=(const KeepArriving&) = delete;

    // Keeps `fd` arriving with `fill` bytes, `room` of them at most.
    void add(int fd, char fill, size_t room) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back({fd, fill, room, 0});
    }
    // Stops keeping `fd` (a send under way ends first); returns the bytes it was sent.
    size_t release(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->fd == fd) {
                const size_t sent = it->sent;
                held_.erase(it);
                return sent;
            }
        }
        return 0;
    }

  private:
    static constexpr size_t kPieceBytes =
        16 * 1024;  // well past what the daemon counts as progress
    static constexpr std::chrono::milliseconds kRound{500};

    struct Held {
        int fd;
        char fill;
        size_t room;
        size_t sent;
    };

    void run() {
        while (!done_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (Held& held : held_) {
                    const std::string piece(std::min(piece_bytes_, held.room - held.sent),
                                            held.fill);
                    const ssize_t n = piece.empty() ? 0
                                                    : send(held.fd, piece.data(), piece.size(),
                                                           MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        held.sent += static_cast<size_t>(n);
                    }
                }
            }
            std::this_thread::sleep_for(kRound);
        }
    }

    const size_t piece_bytes_;
    std::mutex mutex_;  // guards held_
    std::vector<Held> held_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(RequestBodiesE2E, JsonFormUploadsOverFourMiBAreReadAsTheForm) {
    DaemonProcess daemon;
    startStorageDaemon(daemon);
    const std::string data(5 * kMiB, 'A');
    ASSERT_EQ(callJson(daemon, "POST", "/api/v1/models", R"({"id":"m1","name":"m1"})").status / 100,
              2);
    const long before_kib = kq_test::peakResidentKiB(daemon.pid());
    const HttpResponse uploaded = callJson(daemon, "POST", "/api/v1/models/m1/upload",
                                           json{{"filename", "w.gguf"}, {"data", data}}.dump());
    const long after_kib = kq_test::peakResidentKiB(daemon.pid());
    ASSERT_EQ(uploaded.status, 201) << uploaded.body;
    const json document = json::parse(uploaded.body);
    EXPECT_EQ(document.value("filename", ""), "w.gguf");
    EXPECT_EQ(document.value("size_bytes", 0U), data.size());
    const HttpResponse model = callJson(daemon, "GET", "/api/v1/models/m1/download");
    EXPECT_TRUE(model.body == data) << "the form's data, not its JSON text";
    std::printf("[ measure  ] JSON-form model upload of %zu bytes: peak RSS %ld -> %ld KiB\n",
                data.size() + 30, before_kib, after_kib);

    const std::string text(5 * kMiB, 'B');
    const HttpResponse stored = callJson(
        daemon, "PUT", "/api/v1/storage/default/big.txt",
        json{{"data", text}, {"content_type", "text/plain"}, {"metadata", {{"k", "v"}}}}.dump());
    ASSERT_EQ(stored.status, 201) << stored.body;
    const HttpResponse read = callJson(daemon, "GET", "/api/v1/storage/default/big.txt");
    EXPECT_TRUE(read.body == text) << "the form's data, not its JSON text";
    EXPECT_EQ(read.header("Content-Type"), "text/plain");
    // A large object that is no form is a file like any other, stored as sent.
    const std::string not_form = json{{"rows", std::string(5 * kMiB, 'C')}}.dump();
    ASSERT_EQ(callJson(daemon, "PUT", "/api/v1/storage/default/rows.json", not_form).status, 201);
    EXPECT_TRUE(callJson(daemon, "GET", "/api/v1/storage/default/rows.json").body == not_form);
}

// A JSON-form upload of exactly the largest size read as the form is stored on an idle
// daemon: its "data" is decoded from the body's file into a file, not into memory.
TEST(RequestBodiesE2E, AJsonFormUploadOfTheLargestFormSizeIsStored) {
    DaemonProcess daemon;
    startStorageDaemon(daemon);
    const std::string head = R"({"content_type":"text/plain","data":")";
    const std::string tail = "\\n\"}";  // an escape last: the text is decoded, not copied
    const size_t data_bytes = 256 * kMiB - head.size() - tail.size();
    std::string body;
    body.reserve(256 * kMiB);
    body += head;
    body.append(data_bytes, 'A');
    body += tail;
    ASSERT_EQ(body.size(), 256 * kMiB);
    const HttpResponse stored =
        kq_test::httpRequest(daemon.port(), "PUT", "/api/v1/storage/default/form.txt", body, {});
    std::string().swap(body);
    ASSERT_EQ(stored.status, 201) << stored.body;
    const json document = json::parse(stored.body, nullptr, false);
    EXPECT_EQ(document["entry"].value("size_bytes", int64_t{0}),
              static_cast<int64_t>(data_bytes + 1));
    EXPECT_EQ(document["entry"].value("content_type", ""), "text/plain");
    const HttpResponse read_back =
        kq_test::httpRequest(daemon.port(), "GET", "/api/v1/storage/default/form.txt", "", {});
    ASSERT_EQ(read_back.body.size(), data_bytes + 1);
    EXPECT_EQ(read_back.body.back(), '\n');
    EXPECT_EQ(read_back.body.find_first_not_of('A'), data_bytes);
}

TEST(RequestBodiesE2E, VectorBatchesAndIngestsTakeTheirLargerLimit) {
    DaemonProcess daemon;
    startStorageDaemon(daemon);
    const HttpResponse enabled = callJson(daemon, "PUT", "/api/v1/vector/config",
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
        callJson(daemon, "POST", "/api/v1/vector/documents/default/ns1", batch_text);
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
        callJson(daemon, "POST", "/api/v1/vector/ingest",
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

TEST(RequestBodiesE2E, LargeJsonBodiesTakeAtMostTheirBodyAndOneClientsShareInMemory) {
    // Peak memory is only measured of a daemon built without sanitizers (their allocator keeps
    // freed memory and pads every block).
    const std::string binary = kq_test::plainDaemonBinary();
    if (binary.empty()) {
        GTEST_SKIP() << "peak memory of a sanitized daemon says nothing; KQ_PLAIN_DAEMON unset";
    }
    constexpr size_t kBody = 60 * kMiB;  // near the routes' 64 MiB limit
    // What a request's work may hold is one client's share of the budget (half of 1 GiB); the
    // body is held beside it, as its request text and its copy.
    constexpr long kShare = 512L * kMiB;
    constexpr long kBodyCopies = 3;
    const std::string ones = arrayOfOnes(kBody - 64);
    struct Row {
        const char* method;
        const char* path;
        std::string body;
        int status;
    };
    const Row rows[] = {
        // Stored sorted, written in one pass from the body's file to the stored file: no
        // document is built, and the body is never in memory.
        {"PUT", "/api/v1/swarms/default/s1/result", ones, 201},
        {"PUT", "/api/v1/outputs/t1", ones, 201},
        // Worked on as a document: stopped where its memory passes the share.
        {"POST", "/api/v1/vector/documents/default/ns1",
         R"({"documents":[{"id":"d1","embedding":)" + ones + "}]}", 413},
        {"POST", "/api/v1/vector/ingest", R"({"text":"x","metadata":)" + ones + "}", 413},
        // One sentence: one chunk and one embedding.
        {"POST", "/api/v1/vector/ingest", json{{"text", std::string(kBody - 64, 'w')}}.dump(), 201},
        // Sentences at the default chunking: chunks and embeddings of more than a share, cut,
        // embedded and stored a batch at a time (the text and one batch held).
        {"POST", "/api/v1/vector/ingest", json{{"text", words(kBody - 64)}}.dump(), 201},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        DaemonProcess daemon;
        daemon.setBinary(binary);
        startStorageDaemon(daemon);
        ASSERT_EQ(callJson(daemon, "PUT", "/api/v1/vector/config",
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
        const HttpResponse reply = callPatiently(daemon, row.method, row.path, row.body);
        EXPECT_EQ(reply.status, row.status) << reply.body.substr(0, 300);
        const long grown_kib = kq_test::peakResidentKiB(daemon.pid()) - before_kib;
        std::printf("[ measure  ] %s %s, body of %zu KiB: peak grew by %ld KiB (%.1f times)\n",
                    row.method, row.path, row.body.size() / 1024, grown_kib,
                    static_cast<double>(grown_kib) * 1024 / static_cast<double>(row.body.size()));
        EXPECT_LE(grown_kib * 1024, kShare + kBodyCopies * static_cast<long>(row.body.size()));
    }
}

TEST(RequestBodiesE2E, SlowLargeUploadsAreNotHeldInMemory) {
    DaemonProcess daemon;
    startStorageDaemon(daemon);
    ASSERT_EQ(
        callJson(daemon, "POST", "/api/v1/workspaces", R"({"id":"w1","name":"w1"})").status / 100,
        2);
    ASSERT_EQ(callJson(daemon, "POST", "/api/v1/models", R"({"id":"m1","name":"m1"})").status / 100,
              2);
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
    // Each upload sends most of its body at once and then keeps sending a little until it is
    // finished, one after the other.
    KeepArriving keeper;
    std::atomic<int> started{0};
    std::vector<int> fds(std::size(uploads), -1);
    std::vector<std::thread> uploaders;
    for (size_t i = 0; i < std::size(uploads); ++i) {
        uploaders.emplace_back([&, i] {
            fds[i] = startUpload(daemon.port(), uploads[i].method, uploads[i].path, kDeclared,
                                 kSentFirst, 'z');
            if (fds[i] >= 0) {
                keeper.add(fds[i], 'z', kDeclared - kSentFirst - 1);
            }
            ++started;
        });
    }
    for (std::thread& uploader : uploaders) {
        uploader.join();
    }
    ASSERT_EQ(started, static_cast<int>(std::size(uploads)));
    // Everything sent so far has been taken (the event loop reads as it arrives): the daemon
    // would hold 96 MiB of bodies if it kept them in memory.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long during_kib = kq_test::residentKiB(daemon.pid());
    std::printf("[ measure  ] 4 uploads arriving at %zu of %zu bytes: RSS %ld -> %ld KiB\n",
                kSentFirst, kDeclared, before_kib, during_kib);
    EXPECT_LT(during_kib - before_kib, static_cast<long>(kSentFirst / 1024))
        << "the uploads' bodies are not in memory";
    for (size_t i = 0; i < std::size(uploads); ++i) {
        SCOPED_TRACE(uploads[i].path);
        ASSERT_GE(fds[i], 0);
        const size_t kept = keeper.release(fds[i]);
        const HttpResponse reply = sendRest(fds[i], kDeclared - kSentFirst - kept, 'z');
        EXPECT_EQ(reply.status / 100, 2) << reply.body;
        const HttpResponse read = callJson(daemon, "GET", uploads[i].read_back);
        EXPECT_EQ(read.body.size(), kDeclared);
        EXPECT_EQ(read.body.find_first_not_of('z'), std::string::npos);
    }
    // Nothing but the stored files is left in the tenant's tree (no temporary file).
    const HttpResponse listing = callJson(daemon, "GET", "/api/v1/storage/default/");
    EXPECT_EQ(listing.body.find(".kq-tmp-"), std::string::npos) << listing.body;
}

TEST(RequestBodiesE2E, OneClientHoldsAtMostItsShareOfTheMemoryBudget) {
    // A small body is held in memory as it arrives (a large one waits in a file: see
    // DocumentsStillArrivingHoldNoRequestMemory).
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 8}, {"storage_backend", "memory"}});
    // Outputs still arriving from one client, each holding exactly 64 KiB with its head (the
    // room of its whole declared body, all but its last byte sent): the whole budget, were one
    // client allowed to take it.
    constexpr size_t kHogBytes = 64 * 1024;
    constexpr int kHogs = static_cast<int>(8 * kMiB / kHogBytes);
    // All sent before any is awaited: each is cut once silent for the receive time-out.
    std::vector<int> hogs;
    for (int i = 0; i < kHogs; ++i) {
        const std::string path = "/api/v1/outputs/hog" + std::to_string(i);
        const size_t head_bytes = uploadHead("POST", path, kHogBytes).size();
        const std::string sent = uploadHead("POST", path, kHogBytes - head_bytes) +
                                 std::string(kHogBytes - head_bytes - 1, ' ');
        ASSERT_EQ(sent.size() + 1, kHogBytes);
        hogs.push_back(openFrom(daemon.port(), "127.0.0.1", sent));
        ASSERT_GE(hogs.back(), 0);
    }
    // All awaited at once: the held ones are cut once silent for the receive time-out.
    ASSERT_TRUE(kq_test::awaitAllReadByServer(hogs, daemon.port()));
    // The client's share was half the budget: the hogs past it were refused at once.
    int refused = 0;
    for (int& fd : hogs) {
        if (answered(fd)) {
            const HttpResponse reply = kq_test::parseHttpResponse(kq_test::receiveUntilClose(fd));
            EXPECT_EQ(reply.status, 503) << reply.body;
            ++refused;
            close(fd);
            fd = -1;
        }
    }
    EXPECT_EQ(refused, kHogs / 2);
    // The status routes answer to the same client, and other clients are served as usual.
    struct Check {
        const char* source;
        const char* method;
        const char* path;
        const char* body;
        int status;
    };
    const Check checks[] = {
        {"127.0.0.1", "GET", "/health", "", 200},
        {"127.0.0.1", "GET", "/info", "", 200},
        {"127.0.0.1", "GET", "/metrics", "", 200},
        {"127.0.0.1", "GET", "/dashboard", "", 200},
        {"127.0.0.2", "GET", "/api/v1/tenants", "", 200},
        {"127.0.0.2", "PUT", "/api/v1/storage/default/small.txt", "hello", 201},
        {"127.0.0.2", "GET", "/api/v1/storage/default/small.txt", "", 200},
        {"127.0.0.2", "PUT", "/api/v1/outputs/other", "[1]", 201},
    };
    for (const Check& check : checks) {
        SCOPED_TRACE(std::string(check.source) + " " + check.method + " " + check.path);
        const HttpResponse reply = kq_test::httpRequestFrom(check.source, daemon.port(),
                                                            check.method, check.path, check.body);
        EXPECT_EQ(reply.status, check.status) << reply.body;
    }
    for (int fd : hogs) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

TEST(RequestBodiesE2E, RefusedRequestsAreAnsweredFromTheirHead) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 8}});
    ASSERT_EQ(callJson(daemon, "POST", "/api/v1/tenants",
                       R"({"id":"q","api_keys":["q.k1"],"storage_quota_bytes":1048576})")
                  .status,
              201);
    // Only the head is sent: each answer comes before any of the body, which the client then
    // never has to send.
    struct Case {
        const char* name;
        std::string head;
        int status;
        std::string error;
    };
    const std::string cross_site = "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n";
    const Case cases[] = {
        {"wrong key",
         uploadHead("POST", "/api/v1/outputs/hog", 64 * kMiB, "X-API-Key: nobody.wrongkey\r\n"),
         401, "Invalid API key"},
        {"wrong key, upload",
         uploadHead("PUT", "/api/v1/storage/default/a.bin", 2047 * kMiB, "X-API-Key: q.wrong\r\n"),
         401, "Invalid API key"},
        {"cross-site page",
         uploadHead("PUT", "/api/v1/storage/default/a.bin", 2047 * kMiB, cross_site), 403,
         "Cross-origin request refused: the browser marked it Sec-Fetch-Site \"cross-site\" "
         "(Origin \"http://evil.example\", Host \"127.0.0.1\")"},
        {"key of another tenant",
         uploadHead("PUT", "/api/v1/storage/default/a.bin", 2047 * kMiB, "X-API-Key: q.k1\r\n"),
         403, "Access denied"},
        {"key on a route of the whole daemon",
         uploadHead("POST", "/api/v1/tenants", kMiB, "X-API-Key: q.k1\r\n"), 403, "Access denied"},
        {"past the tenant's quota",
         uploadHead("PUT", "/api/v1/storage/q/big.bin", 2047 * kMiB, "X-API-Key: q.k1\r\n"), 400,
         "Storage quota exceeded for tenant: q"},
        // Beyond the size of a JSON form upload, so the body is stored as sent (a smaller one
        // may be the form, whose "data" the quota is held to once read).
        {"past the tenant's quota, no key",
         uploadHead("PUT", "/api/v1/storage/q/big.bin", 256 * kMiB + 1), 400,
         "Storage quota exceeded for tenant: q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse reply = kq_test::sendRaw(daemon.port(), c.head);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", ""), c.error)
            << reply.body;
    }
    // Within the quota the tenant's upload is taken as before.
    const HttpResponse stored =
        kq_test::httpRequest(daemon.port(), "PUT", "/api/v1/storage/q/ok.bin",
                             std::string(kMiB, 'q'), {{"X-API-Key", "q.k1"}});
    EXPECT_EQ(stored.status, 201) << stored.body;
}

// A client that sends its whole body before it reads anything (as many HTTP libraries do) gets
// the answer of a request refused from its head, not a reset connection in the middle of its
// sending: the daemon reads and drops the rest of the body, however far it goes past the route's
// limit (what the socket buffers hold beyond that limit is a few MiB).
TEST(RequestBodiesE2E, RefusalsFromTheHeadReachClientsThatSendTheWholeBodyFirst) {
    DaemonProcess daemon;
    startStorageDaemon(daemon);
    ASSERT_EQ(
        callJson(daemon, "POST", "/api/v1/tenants", R"({"id":"q","api_keys":["q.k1"]})").status,
        201);
    struct Row {
        const char* name;
        std::string method;
        std::string path;
        size_t body_bytes;
        std::string headers;
        int status;
        std::string error;
    };
    const Row rows[] = {
        {"over the route's limit", "POST", "/api/v1/skills", 5 * kMiB, "", 413,
         "JSON body too large (limit 4 MiB)"},
        {"five times the route's limit", "POST", "/api/v1/agents", 20 * kMiB, "", 413,
         "JSON body too large (limit 4 MiB)"},
        {"past a large route's limit", "POST", "/api/v1/outputs/x", 70 * kMiB, "", 413,
         "JSON body too large (limit 64 MiB)"},
        {"wrong key", "POST", "/api/v1/skills", 3 * kMiB, "X-API-Key: q.wrong\r\n", 401,
         "Invalid API key"},
        {"key of another tenant", "PUT", "/api/v1/storage/default/a.bin", 24 * kMiB,
         "X-API-Key: q.k1\r\n", 403, "Access denied"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Made before the connection is: tens of MiB take a loaded machine seconds, past the
        // time the daemon waits for a request's first bytes.
        const std::string request = uploadHead(row.method, row.path, row.body_bytes, row.headers) +
                                    std::string(row.body_bytes, '[');
        const int fd = kq_test::connectLoopback(daemon.port());
        ASSERT_GE(fd, 0);
        size_t at = 0;
        while (at < request.size()) {
            const ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            at += static_cast<size_t>(n);
        }
        EXPECT_EQ(at, request.size()) << "the connection was cut while the body was sent";
        const HttpResponse reply = kq_test::parseHttpResponse(kq_test::receiveUntilClose(fd));
        close(fd);
        EXPECT_EQ(reply.status, row.status) << reply.raw.substr(0, 200);
        EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", ""), row.error);
    }
    EXPECT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
}

// What an upload stores is what its handler reads from the body: in the JSON form only "data",
// fewer bytes than the body (its quotes, escapes and other members). The quota is held to those
// bytes, from the head as at the write.
TEST(RequestBodiesE2E, TheQuotaHoldsAnUploadToWhatItStoresNotToItsBody) {
    DaemonProcess daemon;
    startStorageDaemon(daemon);
    constexpr int64_t kQuota = 4096;
    ASSERT_EQ(
        callJson(
            daemon, "POST", "/api/v1/tenants",
            json{{"id", "fq"}, {"api_keys", {"fq.k1"}}, {"storage_quota_bytes", kQuota}}.dump())
            .status,
        201);
    // Lines of text: every line break is two bytes of the body and one of the file.
    const std::string text(kQuota / 2, '\n');
    const std::string form = json{{"data", text}, {"content_type", "text/plain"}}.dump();
    ASSERT_GT(form.size(), static_cast<size_t>(kQuota));
    const std::string too_much = json{{"data", std::string(kQuota + 1, 'x')}}.dump();
    struct Row {
        const char* name;
        std::string path;
        std::string body;
        kq_test::HeaderList headers;
        int status;
    };
    const std::vector<Row> rows = {
        {"form whose data fits", "/api/v1/storage/fq/lines.txt", form, {}, 201},
        {"same, by the tenant's key",
         "/api/v1/storage/fq/lines2.txt",
         form,
         {{"X-API-Key", "fq.k1"}},
         400},  // the first took the room
        {"form whose data does not fit", "/api/v1/storage/fq/big.txt", too_much, {}, 400},
        {"raw body that does not fit", "/api/v1/storage/fq/raw.txt", too_much, {}, 400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HttpResponse reply =
            kq_test::httpRequest(daemon.port(), "PUT", row.path, row.body, row.headers);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        if (row.status == 400) {
            EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", ""),
                      "Storage quota exceeded for tenant: fq");
        }
    }
    const HttpResponse stored =
        kq_test::httpRequest(daemon.port(), "GET", "/api/v1/storage/fq/lines.txt", "", {});
    EXPECT_EQ(stored.body.size(), text.size());
    EXPECT_TRUE(stored.body == text);
}

TEST(RequestBodiesE2E, BodiesTheMemoryBudgetCouldNeverHoldAre413) {
    // A document is read into memory for its handler: one beyond a client's share of the budget
    // can never pass, so it is not told to try again later. An upload waits in a file and is
    // stored from there, whatever the storage backend: its length is no reason to refuse it; nor
    // is it for the documents their handlers stream from the file (task outputs, swarm results).
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 8}, {"storage_backend", "memory"}});
    const std::string error =
        "Request body too large for the request memory budget (at most 4 MiB per client of 8 MiB)";
    struct Case {
        const char* method;
        const char* path;
        size_t declared;
        int status;
    };
    const Case cases[] = {
        {"POST", "/api/v1/vector/ingest", 9 * kMiB, 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.declared));
        const HttpResponse reply =
            kq_test::sendRaw(daemon.port(), uploadHead(c.method, c.path, c.declared));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", ""), error) << reply.body;
    }
    const Case streamed[] = {
        {"PUT", "/api/v1/outputs/t1", 5 * kMiB, 201},
        {"PUT", "/api/v1/swarms/default/s1/result", 20 * kMiB, 201},
    };
    for (const Case& c : streamed) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.declared));
        std::string ones = "[1";
        while (ones.size() + 3 <= c.declared) {
            ones += ",1";
        }
        ones += "]";
        // Ten million values: minutes on a busy machine under a sanitizer.
        const HttpResponse reply = callPatiently(daemon, c.method, c.path, ones);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        const HttpResponse read = kq_test::httpRequestFrom("", daemon.port(), "GET", c.path, "", {},
                                                           kq_test::kPatientReceiveTimeoutSeconds);
        EXPECT_EQ(read.status, 200);
        EXPECT_TRUE(read.body == ones) << "a body of " << read.body.size() << " bytes";
    }
    // Uploads within a share and beyond it are stored.
    for (const size_t bytes : {3 * kMiB, 9 * kMiB}) {
        SCOPED_TRACE(bytes);
        const std::string data(bytes, 'f');
        const HttpResponse stored =
            callJson(daemon, "PUT", "/api/v1/storage/default/fits.bin", data);
        EXPECT_EQ(stored.status, 201) << stored.body;
        // Read back whole: sent from the stored bytes, not from a copy in the request's memory.
        const HttpResponse read =
            kq_test::httpGet(daemon.port(), "/api/v1/storage/default/fits.bin");
        EXPECT_EQ(read.status, 200);
        EXPECT_TRUE(read.body == data) << "a body of " << read.body.size() << " bytes";
        const json listing =
            json::parse(callJson(daemon, "GET", "/api/v1/storage/default/").body, nullptr, false);
        ASSERT_TRUE(listing.contains("entries")) << listing.dump();
        ASSERT_EQ(listing["entries"].size(), 1U);
        EXPECT_EQ(listing["entries"][0].value("size_bytes", 0U), bytes);
    }
}

TEST(RequestBodiesE2E, DeclaredUploadLengthsTakeNoSpoolUntilTheirBytesCome) {
    DaemonProcess daemon;
    startStorageDaemon(daemon);
    // Uploads that declare 2047 MiB each and keep sending a little: the bound on temporary
    // files counts the bytes they wrote, not the lengths they claim, so they leave room for
    // everyone else's uploads.
    constexpr uint64_t kDeclared = 2047 * kMiB;
    const std::string kPiece(16 * 1024, 'k');
    std::vector<int> holders;
    // Each holder sends a piece now and then, so none is cut as stopped meanwhile.
    KeepArriving keeper;
    const char* const sources[] = {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                                   "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"};
    int step_number = 0;
    for (const char* source : sources) {
        SCOPED_TRACE(std::to_string(step_number) + " from " + source);
        const std::string head = uploadHead(
            "PUT", "/api/v1/storage/default/spool" + std::to_string(step_number++) + ".bin",
            kDeclared);
        const int fd = openFrom(daemon.port(), source, head + kPiece);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kq_test::awaitReadByServer(fd, daemon.port()));
        EXPECT_FALSE(answered(fd)) << "taken, its body awaited";
        keeper.add(fd, 'k', kDeclared - kPiece.size() - 1);
        holders.push_back(fd);
    }
    // Another client's upload, and one of a holding client, are stored meanwhile.
    for (const char* source : {"127.0.0.3", "127.0.0.1"}) {
        SCOPED_TRACE(source);
        const HttpResponse stored =
            kq_test::httpRequestFrom(source, daemon.port(), "PUT",
                                     "/api/v1/storage/default/other.bin", std::string(kMiB, 'o'));
        EXPECT_EQ(stored.status, 201) << stored.body;
    }
    for (int fd : holders) {
        keeper.release(fd);
        close(fd);
    }
    EXPECT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
}

// JSON bodies are not held in memory while they arrive: clients that trickle large documents
// take none of the request memory budget another client's request needs.
TEST(RequestBodiesE2E, DocumentsStillArrivingHoldNoRequestMemory) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 64}});
    constexpr size_t kDeclared = 30 * kMiB;
    constexpr size_t kSent = 20 * kMiB;  // of each; three of them pass most of the budget
    std::vector<int> holders;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        SCOPED_TRACE(source);
        const int fd =
            openFrom(daemon.port(), source,
                     uploadHead("PUT", std::string("/api/v1/outputs/held") + source, kDeclared) +
                         "[" + std::string(kSent, ' '));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kq_test::awaitReadByServer(fd, daemon.port()));
        EXPECT_FALSE(answered(fd)) << "taken, its body awaited";
        holders.push_back(fd);
    }
    KeepArriving keeper;
    for (int fd : holders) {
        keeper.add(fd, ' ', kDeclared - kSent - 2);
    }
    const HttpResponse stored = kq_test::httpRequestFrom(
        "127.0.0.5", daemon.port(), "PUT", "/api/v1/outputs/fourth",
        "[" + std::string(6 * kMiB, ' ') + "1]", {{"Content-Type", "application/json"}});
    EXPECT_EQ(stored.status / 100, 2) << stored.body;
    const HttpResponse read_back = callJson(daemon, "GET", "/api/v1/outputs/fourth");
    EXPECT_EQ(read_back.status, 200) << read_back.body;
    // A held document, once whole, is read and stored as any other.
    const size_t kept = keeper.release(holders.front());
    const HttpResponse held = sendRest(holders.front(), kDeclared - kSent - 1 - kept, ']');
    EXPECT_EQ(held.status, 400) << "read whole and parsed: \"[ ...]]]\" is no JSON";
    for (size_t i = 1; i < holders.size(); ++i) {
        keeper.release(holders[i]);
        close(holders[i]);
    }
    EXPECT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
}

// Whatever keeps the tenants' files (memory, an object store, none at all), large bodies wait
// in files while they arrive: clients that trickle them take none of the request memory another
// client's request needs, and their uploads are stored once whole.
TEST(RequestBodiesE2E, BodiesStillArrivingHoldNoRequestMemoryWhateverTheStorage) {
    struct Row {
        const char* name;
        json config;
        bool stores;  // the daemon has a storage service to store outputs and uploads in
    };
    // The S3 backend gets none of its settings from the daemon's configuration: the daemon
    // runs without storage, as with storage off.
    const std::vector<Row> rows = {
        {"memory backend", {{"storage_backend", "memory"}}, true},
        {"S3 backend", {{"storage_backend", "s3"}}, false},
        {"storage off", {{"storage_enabled", false}}, false},
    };
    constexpr size_t kDeclared = 30 * kMiB;
    constexpr size_t kSent = 20 * kMiB;  // of each; three of them pass most of the budget
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DaemonProcess daemon;
        json config = row.config;
        config["request_memory_budget_mb"] = 64;
        startStorageDaemon(daemon, config);
        // A task output, an upload and an upload in the JSON form, each from its own address.
        const std::vector<std::pair<const char*, std::string>> held = {
            {"127.0.0.2", uploadHead("PUT", "/api/v1/outputs/held", kDeclared) + "[" +
                              std::string(kSent - 1, ' ')},
            {"127.0.0.3", uploadHead("PUT", "/api/v1/storage/default/held.bin", kDeclared) +
                              std::string(kSent, 'u')},
            {"127.0.0.4", uploadHead("POST", "/api/v1/storage/default/form.bin", kDeclared) +
                              "{\"data\": \"" + std::string(kSent - 10, 'f')},
        };
        std::vector<int> holders;
        for (const auto& [source, bytes] : held) {
            SCOPED_TRACE(source);
            const int fd = openFrom(daemon.port(), source, bytes);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(kq_test::awaitReadByServer(fd, daemon.port()));
            EXPECT_FALSE(answered(fd)) << "taken, its body awaited";
            holders.push_back(fd);
        }
        // Each keeps arriving (the output with blanks, the form with its string's letters).
        KeepArriving keeper;
        const char fills[] = {' ', 'u', 'f'};
        for (size_t i = 0; i < holders.size(); ++i) {
            keeper.add(holders[i], fills[i], kDeclared - kSent - 1);
        }
        const std::string document = "[" + std::string(6 * kMiB, ' ') + "1]";
        const std::string upload(6 * kMiB, 'o');
        const HttpResponse output =
            kq_test::httpRequestFrom("127.0.0.5", daemon.port(), "PUT", "/api/v1/outputs/fourth",
                                     document, {{"Content-Type", "application/json"}});
        const HttpResponse stored = kq_test::httpRequestFrom(
            "127.0.0.5", daemon.port(), "PUT", "/api/v1/storage/default/fourth.bin", upload);
        for (const HttpResponse* reply : {&output, &stored}) {
            if (row.stores) {
                EXPECT_EQ(reply->status / 100, 2) << reply->body;
            } else {
                // Taken whole and answered by its route, which has nowhere to store it.
                EXPECT_NE(reply->body.find("not available"), std::string::npos)
                    << reply->status << " " << reply->body;
            }
        }
        if (row.stores) {
            EXPECT_EQ(callJson(daemon, "GET", "/api/v1/outputs/fourth").status, 200);
            EXPECT_TRUE(callJson(daemon, "GET", "/api/v1/storage/default/fourth.bin").body ==
                        upload);
            // A held upload, once whole, is stored as any other.
            const size_t kept = keeper.release(holders[1]);
            const HttpResponse whole = sendRest(holders[1], kDeclared - kSent - kept, 'u');
            EXPECT_EQ(whole.status, 201) << whole.body;
            const HttpResponse read_back =
                callJson(daemon, "GET", "/api/v1/storage/default/held.bin");
            EXPECT_EQ(read_back.body.size(), kDeclared);
            EXPECT_EQ(read_back.body.find_first_not_of('u'), std::string::npos);
            holders[1] = -1;
        }
        for (int fd : holders) {
            if (fd >= 0) {
                keeper.release(fd);
                close(fd);
            }
        }
        EXPECT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
    }
}

TEST(RequestBodiesE2E, BodiesThatStopArrivingAreCutAtTheReceiveTimeOut) {
    DaemonProcess daemon;
    startStorageDaemon(daemon);
    // 16 MiB sent at once earn minutes of deadline; then a byte a second, well within the
    // receive time-out each. The connection is cut as silent, long before that deadline.
    constexpr size_t kDeclared = 32 * kMiB;
    constexpr size_t kSentFirst = 16 * kMiB;
    const char* const paths[] = {"/api/v1/outputs/slow", "/api/v1/storage/default/slow.bin"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        const int fd = startUpload(daemon.port(), "PUT", path, kDeclared, kSentFirst, ' ');
        ASSERT_GE(fd, 0);
        // Far below the deadline those bytes earned (about 4 minutes and a half).
        timeval wait{120, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        std::atomic<bool> answered_now{false};
        std::thread trickler([&] {
            while (!answered_now && send(fd, " ", 1, MSG_NOSIGNAL) == 1) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
        const HttpResponse reply = kq_test::parseHttpResponse(kq_test::receiveUntilClose(fd));
        answered_now = true;
        trickler.join();
        close(fd);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", ""),
                  "Incomplete request body");
    }
}

// An address's share of the request memory budget shrinks as other addresses hold more of it:
// two clients, each holding as many requests still arriving as the budget lets it, leave room
// for a third one's small upload and small create.
TEST(RequestBodiesE2E, TwoClientsHoldingTheirSharesLeaveRoomForANewcomer) {
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 32}, {"storage_backend", "memory"}});
    // Each held request: 24 KiB of a 64 KiB body (held in memory as it arrives), growing by the
    // keeper's pieces. 700 of them pass half of the budget, the most one address may hold.
    constexpr int kHeldPerClient = 700;
    constexpr size_t kDeclared = 64 * 1024;
    constexpr size_t kSent = 24 * 1024;
    KeepArriving keeper(1024);  // 10 KiB each 5 s: never silent, for 20 s
    std::vector<int> held;
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(source);
        std::vector<int> opened;
        for (int i = 0; i < kHeldPerClient; ++i) {
            const std::string path = "/api/v1/outputs/held" + std::to_string(i);
            opened.push_back(
                openFrom(daemon.port(), source,
                         uploadHead("PUT", path, kDeclared) + "[" + std::string(kSent - 1, ' ')));
            ASSERT_GE(opened.back(), 0);
            keeper.add(opened.back(), ' ', kDeclared - kSent - 1);
        }
        ASSERT_TRUE(kq_test::awaitAllReadByServer(opened, daemon.port()));
        int refused = 0;
        for (int fd : opened) {
            if (answered(fd)) {
                keeper.release(fd);
                const HttpResponse reply =
                    kq_test::parseHttpResponse(kq_test::receiveUntilClose(fd));
                EXPECT_EQ(reply.status, 503) << reply.body;
                ++refused;
                close(fd);
            } else {
                held.push_back(fd);
            }
        }
        EXPECT_GT(refused, 0) << "the client held all its share";
    }
    // The newcomer's upload and create, each with a body held in memory as it arrives (more
    // than one held request gives back when it is refused), are both taken.
    const HttpResponse stored =
        kq_test::httpRequestFrom("127.0.0.4", daemon.port(), "PUT",
                                 "/api/v1/storage/default/newcomer.bin", std::string(kSent, 'n'));
    EXPECT_EQ(stored.status, 201) << stored.body;
    const HttpResponse created = kq_test::httpRequestFrom(
        "127.0.0.4", daemon.port(), "POST", "/api/v1/agents",
        R"({"id":"newcomer","name":"newcomer"})" + std::string(60 * 1024, ' '),
        {{"Content-Type", "application/json"}});
    EXPECT_EQ(created.status, 201) << created.body;
    for (int fd : held) {
        keeper.release(fd);
        close(fd);
    }
    EXPECT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
}

TEST(RequestBodiesE2E, RequestsPastTheMemoryBudgetAre503) {
    // Small bodies (a large one waits in a file) are held in memory as they arrive.
    DaemonProcess daemon;
    startStorageDaemon(daemon, {{"request_memory_budget_mb", 8}});
    ASSERT_EQ(callJson(daemon, "POST", "/api/v1/agents", R"({"id":"other","name":"o"})").status,
              201);
    // Documents still arriving hold most of their client's share (half the budget)...
    constexpr size_t kHolders = 56;
    constexpr size_t kDeclared = 64 * 1024;
    constexpr size_t kSent = kDeclared - 1024;
    std::vector<int> holders;
    for (size_t i = 0; i < kHolders; ++i) {
        const int holder =
            startUpload(daemon.port(), "PUT", "/api/v1/outputs/held" + std::to_string(i), kDeclared,
                        kSent, ' ');
        ASSERT_GE(holder, 0);
        ASSERT_TRUE(kq_test::awaitReadByServer(holder, daemon.port()))
            << kq_test::unreadByServer(holder, daemon.port());
        holders.push_back(holder);
    }
    // ...so another one that needs more than is left is refused, and /health still passes. (An
    // agent's state is stored as sent, so its body is read whole; task outputs and records pass
    // from their body's file.)
    const std::string other = R"({"step":)" + std::string(kMiB, ' ') + "1}";
    const std::string state_path = "/api/v1/agents/other/state";
    const HttpResponse refused = callJson(daemon, "PUT", state_path, other);
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("request memory budget"), std::string::npos) << refused.body;
    EXPECT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
    // Once they are answered their bytes are free again: the same request is taken.
    for (const int holder : holders) {
        const HttpResponse held = sendRest(holder, kDeclared - kSent, ' ');
        EXPECT_EQ(held.status, 400) << "read whole and answered (blanks are no JSON document)";
    }
    const HttpResponse later = callJson(daemon, "PUT", state_path, other);
    EXPECT_EQ(later.status / 100, 2) << later.body;
}

// A client that sends a large task output whole and then resets its connection wants no answer:
// the pass that stores the body in its stored form stops once it finds the client gone, instead of
// sorting and writing tens of megabytes for nobody, and nothing of it is stored.
TEST(RequestBodiesE2E, AStoredBodysPassStopsOnceItsClientHasGone) {
    DaemonProcess daemon;
    startStorageDaemon(daemon);
    // Some 50 MB of members in descending order: every one is sorted in runs in a file and
    // merged, seconds of work for the pass.
    std::string body = "{";
    char name[32];
    constexpr int kMembers = 1800000;
    for (int i = kMembers; i > 0; --i) {
        std::snprintf(name, sizeof name, "member %07d", i);
        body += (i < kMembers ? "," : "") + std::string("\"") + name + "\":[" + std::to_string(i) +
                ",true]";
    }
    body += "}";
    ASSERT_LT(body.size(), 64 * kMiB);  // within the route's body limit
    const int fd = kq_test::connectLoopback(daemon.port());
    ASSERT_GE(fd, 0);
    const std::string request =
        "POST /api/v1/outputs/gone HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t at = 0;
    while (at < request.size()) {
        const ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        at += static_cast<size_t>(n);
    }
    // The whole body has arrived; then the connection is reset.
    ASSERT_TRUE(kq_test::awaitReadByServer(fd, daemon.port()));
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    close(fd);
    EXPECT_TRUE(daemon.waitForOutput("Stopped storing a request body: the client has gone"))
        << daemon.output();
    EXPECT_EQ(callJson(daemon, "GET", "/api/v1/outputs/gone").status, 404);
    // The same body from a client that stays is stored.
    const HttpResponse stored = callPatiently(daemon, "POST", "/api/v1/outputs/kept", body);
    EXPECT_EQ(stored.status, 201) << stored.body.substr(0, 300);
}

}  // namespace
