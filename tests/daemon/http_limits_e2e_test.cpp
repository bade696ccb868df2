// The HTTP server of the running binary against sloppy, slow and hostile clients: exact body
// framing, header lookup by name, size limits, deadlines, "Expect: 100-continue", bursts of
// connections, JSON nesting and a stop that ends while a handler is still busy.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "kq_test/daemon_process.h"
#include "kq_test/test_files.h"

namespace {

using kq_test::DaemonProcess;
using kq_test::httpGet;
using kq_test::httpRequest;
using kq_test::HttpResponse;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string jsonError(const std::string& status_line, const std::string& message) {
    return kq_test::jsonResponseBytes(status_line, json{{"error", message}}.dump());
}

// One daemon with storage for the tests of this suite that do not stop it.
class HttpLimitsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        daemon_ = std::make_unique<DaemonProcess>();
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
    }
    static void TearDownTestSuite() { daemon_.reset(); }
    static int port() { return daemon_->port(); }

    static std::unique_ptr<DaemonProcess> daemon_;
};
std::unique_ptr<DaemonProcess> HttpLimitsTest::daemon_;

TEST_F(HttpLimitsTest, BodiesAreFramedByTheirOneTrueContentLength) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string reply;  // the whole answer; empty: only the status is checked
        int status;
        const char* stored;  // the file's content afterwards; nullptr: no such file
    };
    const std::string kPut = "PUT /api/v1/storage/default/framing/";
    const std::string kTooLong = "X-Filler: " + std::string(70 * 1024, 'f') + "\r\n";
    const Case cases[] = {
        {"a longer header name holding Content-Length is another header",
         kPut + "a.txt HTTP/1.1\r\nX-Original-Content-Length: 4\r\nContent-Length: 12\r\n\r\n"
                "hello world!",
         "", 201, "hello world!"},
        {"a pipelined request after the body is not stored with it",
         kPut + "b.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /health HTTP/1.1\r\n\r\n", "",
         201, "hello"},
        {"the length header in capitals", kPut + "c.txt HTTP/1.1\r\nCONTENT-LENGTH: 3\r\n\r\nabc",
         "", 201, "abc"},
        {"two lengths that disagree",
         kPut + "d.txt HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nhello",
         jsonError("400 Bad Request", "Invalid Content-Length"), 400, nullptr},
        {"a length that is not all digits",
         kPut + "e.txt HTTP/1.1\r\nContent-Length: 5abc\r\n\r\nhello",
         jsonError("400 Bad Request", "Invalid Content-Length"), 400, nullptr},
        {"a length beyond the request cap",
         kPut + "f.txt HTTP/1.1\r\nContent-Length: 9000000000\r\n\r\nhello",
         jsonError("413 Content Too Large", "Request body too large"), 413, nullptr},
        {"a header block beyond its limit that never ends", kPut + "g.txt HTTP/1.1\r\n" + kTooLong,
         jsonError("431 Request Header Fields Too Large", "Request header fields too large"), 431, nullptr},
        {"a header block beyond its limit",
         kPut + "h.txt HTTP/1.1\r\nContent-Length: 1\r\n" + kTooLong + "\r\nx",
         jsonError("431 Request Header Fields Too Large", "Request header fields too large"), 431, nullptr},
        {"an API key written without a blank is still checked",
         "GET /health HTTP/1.1\r\nX-API-Key:t1.wrong\r\n\r\n",
         jsonError("401 Unauthorized", "Invalid API key"), 401, nullptr},
        {"a bearer token with the scheme in lower case is still checked",
         "GET /health HTTP/1.1\r\nAuthorization: bearer t1.wrong\r\n\r\n",
         jsonError("401 Unauthorized", "Invalid API key"), 401, nullptr},
    };
    char name = 'a';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse reply = kq_test::sendRaw(port(), c.bytes);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        if (!c.reply.empty()) {
            EXPECT_EQ(reply.raw, c.reply);
        }
        if (c.bytes.rfind(kPut, 0) == 0) {
            const HttpResponse stored =
                httpGet(port(), "/api/v1/storage/default/framing/" + std::string(1, name) + ".txt");
            if (c.stored != nullptr) {
                EXPECT_EQ(stored.status, 200);
                EXPECT_EQ(stored.body, c.stored);
            } else {
                EXPECT_EQ(stored.status, 404) << stored.body;
            }
            ++name;
        }
    }
}

// Reads from `fd` until `wanted` bytes came or the peer closed.
std::string receiveExactly(int fd, size_t wanted) {
    std::string bytes;
    char buffer[256];
    while (bytes.size() < wanted) {
        const ssize_t n = recv(fd, buffer, std::min(sizeof(buffer), wanted - bytes.size()), 0);
        if (n <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

TEST_F(HttpLimitsTest, ExpectContinueGetsTheInterimLineBeforeTheBodyIsSent) {
    const int fd = kq_test::connectLoopback(port());
    ASSERT_GE(fd, 0);
    const std::string head =
        "PUT /api/v1/storage/default/continued.txt HTTP/1.1\r\nContent-Length: 5\r\n"
        "Expect: 100-continue\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(receiveExactly(fd, interim.size()), interim);
    ASSERT_EQ(send(fd, "hello", 5, MSG_NOSIGNAL), 5);
    const HttpResponse reply = kq_test::parseHttpResponse(kq_test::receiveUntilClose(fd));
    close(fd);
    EXPECT_EQ(reply.status, 201) << reply.raw;
    EXPECT_EQ(httpGet(port(), "/api/v1/storage/default/continued.txt").body, "hello");
}

TEST_F(HttpLimitsTest, DeeplyNestedJsonIsRefusedBeforeAnythingIsStored) {
    const std::string kDeep = std::string(20000, '[') + std::string(20000, ']');
    const std::string kRefused = jsonError("400 Bad Request", "JSON nesting too deep");
    struct Case {
        const char* method;
        const char* path;
        std::string body;
    };
    const Case cases[] = {
        {"PUT", "/api/v1/swarms/default/deep/result", kDeep},
        {"POST", "/api/v1/tenants", R"({"id":"deep","metadata":)" + kDeep + "}"},
        {"PUT", "/api/v1/tenants/default", R"({"name":"x","labels":)" + kDeep + "}"},
        {"DELETE", "/api/v1/tenants/default", R"({"force":true,"why":)" + kDeep + "}"},
        {"POST", "/api/v1/data/sources", kDeep},
        {"POST", "/api/v1/data/query",
         R"({"source_id":"s","sql":"SELECT 1","params":)" + kDeep + "}"},
        {"POST", "/api/v1/data/execute", kDeep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(httpRequest(port(), c.method, c.path, c.body).raw, kRefused);
    }
    EXPECT_EQ(httpGet(port(), "/api/v1/swarms/default/deep/result").status, 404);
    EXPECT_EQ(httpGet(port(), "/api/v1/tenants/deep").status, 404);
    EXPECT_EQ(httpGet(port(), "/api/v1/tenants/default").status, 200);
    // A raw upload is a file, whatever it holds: stored as sent.
    ASSERT_EQ(httpRequest(port(), "PUT", "/api/v1/storage/default/deep.json", kDeep).status, 201);
    EXPECT_EQ(httpGet(port(), "/api/v1/storage/default/deep.json").body, kDeep);
}

TEST_F(HttpLimitsTest, ListensWithAQueueLongEnoughForBursts) {
    // A short accept queue drops the SYNs of a burst; the clients then wait a SYN retry (a
    // second or more) and still get answered, so only the queue's length shows the fault.
    std::string listing;
    const int code =
        korvax::test::runCommand({"ss", "-Hltn", "sport = :" + std::to_string(port())}, &listing);
    if (code != 0) {
        GTEST_SKIP() << "ss (iproute2) is not available";
    }
    // State, Recv-Q, then Send-Q: for a listening socket, the length of its accept queue.
    std::istringstream columns(listing);
    std::string state;
    long queued = -1;
    long backlog = -1;
    columns >> state >> queued >> backlog;
    EXPECT_GE(backlog, 511) << listing;
}

TEST_F(HttpLimitsTest, BurstOfSimultaneousConnectionsIsAllAnswered) {
    constexpr int kClients = 200;
    std::mutex mutex;  // guards ready and go
    std::condition_variable start;
    int ready = 0;
    bool go = false;
    std::vector<int> statuses(kClients, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++ready;
                start.notify_all();
                start.wait(lock, [&] { return go; });
            }
            statuses[i] = httpGet(port(), "/health").status;
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        start.wait(lock, [&] { return ready == kClients; });
        go = true;
        start.notify_all();
    }
    for (std::thread& client : clients)
        client.join();
    int answered = 0;
    for (int status : statuses)
        answered += status == 200 ? 1 : 0;
    EXPECT_EQ(answered, kClients);
}

// The TCP state of a client socket (TCP_ESTABLISHED, TCP_CLOSE, ...).
int tcpState(int fd) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return -1;
    }
    return info.tcpi_state;
}

TEST_F(HttpLimitsTest, SlowSendersAndNonReadersAreLetGoWhileHealthIsAnswered) {
    // A file far larger than the socket buffers, for a client that never reads it.
    const std::string file(24 * 1024 * 1024, 'z');
    ASSERT_EQ(httpRequest(port(), "PUT", "/api/v1/storage/default/big.bin", file).status, 201);
    const int non_reader = kq_test::connectLoopback(port());
    ASSERT_GE(non_reader, 0);
    const std::string get = "GET /api/v1/storage/default/big.bin HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(non_reader, get.data(), get.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(get.size()));

    // A client that sends its header one byte a second: each byte within the receive
    // time-out, the whole never ending.
    const int slow = kq_test::connectLoopback(port());
    ASSERT_GE(slow, 0);
    std::atomic<bool> slow_answered{false};
    std::string slow_reply;
    std::thread slow_sender([&] {
        const std::string start = "GET /health HTTP/1.1\r\nX-Slow: ";
        send(slow, start.data(), start.size(), MSG_NOSIGNAL);
        const auto give_up = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < give_up) {
            pollfd watched{slow, POLLIN, 0};
            if (poll(&watched, 1, 1000) > 0) {
                slow_reply = kq_test::receiveUntilClose(slow);
                slow_answered = true;
                return;
            }
            send(slow, "a", 1, MSG_NOSIGNAL);
        }
    });

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(httpGet(port(), "/health").status, 200);
    }
    slow_sender.join();
    EXPECT_TRUE(slow_answered);
    EXPECT_EQ(slow_reply, jsonError("400 Bad Request", "Incomplete request"));
    close(slow);

    // The non-reader is cut off (reset) once its answer makes no progress for a while.
    const auto give_up = Clock::now() + std::chrono::seconds(120);
    while (tcpState(non_reader) == TCP_ESTABLISHED && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_NE(tcpState(non_reader), TCP_ESTABLISHED);
    close(non_reader);
    EXPECT_EQ(httpGet(port(), "/health").status, 200);
}

TEST(HttpStop, EndsWhileAHandlerIsStillBusy) {
    const std::string dir = kq_test::makeTempDir("kq-busy-db-");
    const std::string db = dir + "/busy.db";
    ASSERT_TRUE(kq_test::makeDatabase(db));
    DaemonProcess busy({"--no-storage", "--add-source",
                        json{{"id", "busy"}, {"type", "sqlite"}, {"path", db}}.dump()});
    ASSERT_TRUE(busy.start()) << busy.output();
    // A query that never ends on its own.
    std::thread client([&] {
        httpRequest(busy.port(), "POST", "/api/v1/data/query",
                    R"({"source_id":"busy","sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL )"
                    R"(SELECT x + 1 FROM c) SELECT count(*) FROM c"})");
    });
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    bool running = false;
    while (!running && Clock::now() < give_up) {
        const HttpResponse status = httpGet(busy.port(), "/api/v1/data/sources/busy");
        running = status.status == 200 && json::parse(status.body).value("pool_in_use", 0) == 1;
        if (!running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(running) << busy.output();
    // Ended by its own stop, not by the fixture's kill after its wait.
    const kq_test::ProcessResult result = busy.stop(SIGTERM, std::chrono::seconds(90));
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[ZaveVozava] Stopped\n"), std::string::npos) << result.out;
    client.join();
    std::filesystem::remove_all(dir);
}

}  // namespace

TEST(HttpDownloads, SlowReadersOfALargeFileHoldOnlyABoundedPieceEach) {
    constexpr size_t kFileBytes = 64 * 1024 * 1024;
    constexpr int kClients = 4;
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    const std::string folder = daemon.storageDir() + "/tenants/default";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(kq_test::writeFileOfSize(folder + "/large.bin", kFileBytes));
    // Whole downloads still arrive intact.
    const HttpResponse whole = httpGet(daemon.port(), "/api/v1/storage/default/large.bin");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), kFileBytes);
    EXPECT_EQ(whole.body.find_first_not_of('x'), std::string::npos);

    const long before = kq_test::residentKiB(daemon.pid());
    ASSERT_GT(before, 0);
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = kq_test::connectLoopback(daemon.port());
        ASSERT_GE(fd, 0);
        const std::string request = "GET /api/v1/storage/default/large.bin HTTP/1.1\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // The answer has begun: the daemon is in the middle of sending it, and stays there
        // while this client reads nothing more.
        char first[1];
        ASSERT_EQ(recv(fd, first, sizeof(first), 0), 1);
        clients.push_back(fd);
    }
    const long during = kq_test::residentKiB(daemon.pid());
    for (int fd : clients) {
        close(fd);
    }
    // Each file held whole would add 64 MiB per client; streamed, all four add far less than one.
    EXPECT_LT(during - before, static_cast<long>(kFileBytes / 1024))
        << "resident KiB before " << before << ", with " << kClients << " readers " << during;
}
