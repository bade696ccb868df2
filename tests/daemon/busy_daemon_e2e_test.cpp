// The running binary under loads that hold connections: clients that never read their
// downloads, queries that wait on a busy database, request bodies cut at their deadline. While
// each load persists, the status routes and a cheap storage read are still answered, and the
// load takes no worker it does not need.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/test_files.h"

namespace {

using kq_test::DaemonProcess;
using kq_test::HttpResponse;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long a cheap request may take while a load persists before it counts as not answered:
// far beyond any wait a scheduler gives it, and well short of the loads' own ends (the send
// time-out of a non-reader, the acquire wait of a query).
constexpr int kAnswerWithinSeconds = 20;

// GET of `path` as a client with a deadline: status 0 when nothing came within it.
HttpResponse getWithin(int port, const std::string& path) {
    kq_test::RawSendOptions options;
    options.receive_timeout_seconds = kAnswerWithinSeconds;
    return kq_test::sendRaw(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", options);
}

// Opens `count` connections that each send `request` and then read nothing.
std::vector<int> openSilentClients(int port, int count, const std::string& request) {
    std::vector<int> clients;
    for (int i = 0; i < count; ++i) {
        const int fd = kq_test::connectLoopback(port);
        if (fd < 0) {
            break;
        }
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        clients.push_back(fd);
    }
    return clients;
}

void closeAll(const std::vector<int>& clients) {
    for (int fd : clients) {
        close(fd);
    }
}

// The cheap requests that must be answered whatever else the daemon is doing.
void expectCheapRequestsAnswered(int port, const std::string& storage_path) {
    for (const char* path : {"/health", "/info", "/metrics", "/dashboard"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(getWithin(port, path).status, 200);
    }
    if (!storage_path.empty()) {
        SCOPED_TRACE(storage_path);
        const HttpResponse read = getWithin(port, storage_path);
        EXPECT_EQ(read.status, 200);
        EXPECT_EQ(read.body, "small");
    }
}

TEST(BusyDaemon, DownloadsToClientsThatNeverReadHoldNoWorker) {
    constexpr size_t kFileBytes = 32 * 1024 * 1024;  // far beyond what socket buffers take
    constexpr int kNonReaders = 300;                 // more than the daemon has workers
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    const std::string folder = daemon.storageDir() + "/tenants/default";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(kq_test::writeFileOfSize(folder + "/large.bin", kFileBytes));
    std::ofstream(folder + "/small.txt") << "small";
    const int threads_before = kq_test::threadCount(daemon.pid());
    const std::vector<int> clients = openSilentClients(
        daemon.port(), kNonReaders, "GET /api/v1/storage/default/large.bin HTTP/1.1\r\n\r\n");
    ASSERT_EQ(clients.size(), static_cast<size_t>(kNonReaders));
    // Each download has begun and stalls on its client.
    for (int fd : clients) {
        char first[1];
        ASSERT_EQ(recv(fd, first, sizeof(first), 0), 1);
    }
    expectCheapRequestsAnswered(daemon.port(), "/api/v1/storage/default/small.txt");
    // The stalled downloads wait on the event loop, not on workers of their own.
    const int threads_during = kq_test::threadCount(daemon.pid());
    EXPECT_LT(threads_during, threads_before + 32)
        << "threads before " << threads_before << ", with the non-readers " << threads_during;
    closeAll(clients);
}

TEST(BusyDaemon, QueriesWaitingOnABusyDatabaseLeaveCheapRequestsTheirWorkers) {
    constexpr int kQueries = 300;  // beyond every worker the daemon has
    const std::string dir = kq_test::makeTempDir("kq-busy-lanes-");
    const std::string db = dir + "/busy.db";
    ASSERT_TRUE(kq_test::makeDatabase(db));
    // One connection, taken by a query that never ends on its own; every other query waits for
    // it (the longest wait a request may ask for), holding its worker.
    DaemonProcess daemon(
        {"--add-source",
         json{{"id", "busy"},
              {"type", "sqlite"},
              {"path", db},
              {"pool_config",
               {{"min_connections", 1}, {"max_connections", 1}, {"connection_timeout_ms", 600000}}}}
             .dump()});
    ASSERT_TRUE(daemon.start()) << daemon.output();
    const std::string folder = daemon.storageDir() + "/tenants/default";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/small.txt") << "small";
    const std::string body =
        json{{"source_id", "busy"},
             {"timeout_ms", 600000},
             {"sql",
              "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
              "SELECT count(*) FROM c"}}
            .dump();
    const std::string request =
        "POST /api/v1/data/query HTTP/1.1\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::vector<int> clients = openSilentClients(daemon.port(), kQueries, request);
    ASSERT_EQ(clients.size(), static_cast<size_t>(kQueries));
    // The waiting share fills up: its workers are all started, blocked on the database.
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    int threads = 0;
    while ((threads = kq_test::threadCount(daemon.pid())) < 128 && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(threads, 128) << daemon.output();
    expectCheapRequestsAnswered(daemon.port(), "/api/v1/storage/default/small.txt");
    closeAll(clients);
    daemon.stop(SIGKILL);
    std::filesystem::remove_all(dir);
}

TEST(BusyDaemon, ClosingBodiesCutAtTheirDeadlineTakesNoWorker) {
    constexpr int kSlowUploads = 300;
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << daemon.output();
    const int threads_before = kq_test::threadCount(daemon.pid());
    // Each declares 1,000 bytes, sends 3 and goes silent: cut at the receive time-out, then
    // answered and closed while the client still holds its end open.
    const std::vector<int> clients = openSilentClients(
        daemon.port(), kSlowUploads,
        "PUT /api/v1/storage/default/slow.bin HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc");
    ASSERT_EQ(clients.size(), static_cast<size_t>(kSlowUploads));
    // Every one is refused as cut off.
    int refused = 0;
    int most_threads = threads_before;
    for (int fd : clients) {
        timeval wait{kAnswerWithinSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        char answer[64] = {};
        const ssize_t got = recv(fd, answer, sizeof(answer) - 1, 0);
        refused += got > 0 && std::string(answer).rfind("HTTP/1.1 400 ", 0) == 0 ? 1 : 0;
        most_threads = std::max(most_threads, kq_test::threadCount(daemon.pid()));
    }
    EXPECT_EQ(refused, kSlowUploads);
    expectCheapRequestsAnswered(daemon.port(), "");
    // Closing (lingering for the rest of each body) happened on the event loop: no worker was
    // started for any of them.
    EXPECT_LT(most_threads, threads_before + 16)
        << "threads before " << threads_before << ", at most " << most_threads;
    closeAll(clients);
}

}  // namespace
