// End-to-end: what connections hold while their requests arrive counts in their client's share
// of the request memory, and is given back to the system once they end. One address opening
// thousands of connections that each declare a large body and send it slowly keeps the daemon's
// resident memory within the bound the README gives (idle, the budget, and 64 MiB more) while
// other addresses are served; and the memory connections held goes back to the system after they
// close, with no request following.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/storage_daemon.h"

namespace {

using kq_test::DaemonProcess;
using kq_test::HttpResponse;

constexpr long kMarginKiB = 64 * 1024;  // the README's "about 64 MiB more"
constexpr const char* kRequestMemoryBusy =
    "{\"error\":\"Server busy: request memory budget exhausted, try again later\"}";

// Raises this process's descriptor limit (the daemon it starts inherits it) to at least `wanted`;
// false when the hard limit is lower.
bool raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < wanted) {
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Sends what the socket takes now of `bytes`, without waiting.
void sendWhatGoes(int fd, const std::string& bytes) {
    (void)send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// A daemon without sanitizers (their allocator keeps freed memory in quarantine), started with
// `budget_mib` of request memory; empty binary: skip.
bool startPlainDaemon(DaemonProcess& daemon, int budget_mib) {
    const std::string binary = kq_test::plainDaemonBinary();
    if (binary.empty()) {
        return false;
    }
    daemon.setBinary(binary);
    kq_test::startStorageDaemon(daemon, {{"request_memory_budget_mb", budget_mib}});
    return true;
}

HttpResponse smallOutputFrom(const DaemonProcess& daemon, const std::string& source) {
    return kq_test::httpRequestFrom(source, daemon.port(), "POST", "/api/v1/outputs/small",
                                    R"({"x":1})", {{"Content-Type", "application/json"}});
}

// Thousands of connections of one address, each declaring a body far larger than the budget and
// sending a quarter megabyte at once and then a trickle (bodies that go to a file as they come:
// a task output, a storage upload), hold no more memory than the address's share: the daemon
// stays within its bound, and another address is served meanwhile.
TEST(ConnectionMemoryE2E, ConnectionsSendingLargeBodiesSlowlyStayWithinTheirClientsShare) {
    constexpr int kBudgetMiB = 16;
    constexpr int kConnections = 2000;
    constexpr size_t kFirstPiece = 256 * 1024;
    constexpr size_t kTricklePiece = 4200;
    constexpr int kTrickles = 3;
    // The socket and its body's file in the daemon, the socket here, and some to spare.
    if (!raiseDescriptorLimit(3 * kConnections + 1024)) {
        GTEST_SKIP() << "too few descriptors for " << kConnections << " connections";
    }
    struct Case {
        const char* what;
        std::string head;  // %d: the connection's number
    };
    const Case cases[] = {
        {"task outputs",
         "POST /api/v1/outputs/t%d HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/json\r\nContent-Length: 67108000\r\n\r\n{\"x\":\""},
        {"storage uploads",
         "PUT /api/v1/storage/default/up%d.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Length: 1000000000\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonProcess daemon;
        if (!startPlainDaemon(daemon, kBudgetMiB)) {
            GTEST_SKIP() << "resident memory of a sanitized daemon says nothing; "
                            "KQ_PLAIN_DAEMON unset";
        }
        ASSERT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
        const long idle_kib = kq_test::residentKiB(daemon.pid());
        ASSERT_GT(idle_kib, 0);
        const std::string first_piece(kFirstPiece, 'a');
        const std::string trickle(kTricklePiece, 'a');
        std::vector<int> connections;
        for (int n = 0; n < kConnections; ++n) {
            const int fd = kq_test::connectLoopbackFrom(daemon.port(), "127.0.0.1");
            ASSERT_GE(fd, 0) << n;
            char head[512];
            std::snprintf(head, sizeof head, c.head.c_str(), n);
            sendWhatGoes(fd, head + first_piece);
            connections.push_back(fd);
        }
        std::vector<int> same_address;
        for (int round = 0; round < kTrickles; ++round) {
            std::this_thread::sleep_for(std::chrono::seconds(1));  // the trickle's pace
            for (const int fd : connections) {
                sendWhatGoes(fd, trickle);
            }
            // While they hold: this address gets no more than its share, another is served.
            const HttpResponse same = smallOutputFrom(daemon, "127.0.0.1");
            EXPECT_TRUE(same.status == 201 ||
                        (same.status == 503 && same.body == kRequestMemoryBusy))
                << same.status << " " << same.body;
            same_address.push_back(same.status);
            EXPECT_EQ(smallOutputFrom(daemon, "127.0.0.2").status, 201);
        }
        const long peak_kib = kq_test::peakResidentKiB(daemon.pid());
        std::printf("[ measure  ] %s: idle %ld KiB, peak %ld KiB, bound %ld KiB\n", c.what,
                    idle_kib, peak_kib, idle_kib + kBudgetMiB * 1024 + kMarginKiB);
        EXPECT_LE(peak_kib, idle_kib + kBudgetMiB * 1024 + kMarginKiB);
        for (const int fd : connections) {
            ::close(fd);
        }
        EXPECT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
    }
}

// Connections that held request bytes (JSON bodies small enough to be held in memory while they
// arrive, near the most one may be) give that memory back to the system once they close, though
// no request follows to free anything.
TEST(ConnectionMemoryE2E, MemoryOfClosedConnectionsGoesBackWithoutARequest) {
    constexpr int kConnections = 2000;
    constexpr size_t kDeclared = 64 * 1024;  // kept in memory while it arrives
    constexpr size_t kSent = kDeclared - 100;
    constexpr auto kDeadline = std::chrono::seconds(60);  // generous: a state, not a speed
    if (!raiseDescriptorLimit(2 * kConnections + 1024)) {
        GTEST_SKIP() << "too few descriptors for " << kConnections << " connections";
    }
    DaemonProcess daemon;
    if (!startPlainDaemon(daemon, 1024)) {
        GTEST_SKIP() << "resident memory of a sanitized daemon says nothing; KQ_PLAIN_DAEMON unset";
    }
    ASSERT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
    const long idle_kib = kq_test::residentKiB(daemon.pid());
    ASSERT_GT(idle_kib, 0);
    const std::string request =
        "POST /api/v1/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(kDeclared) + "\r\n\r\n{\"id\":\"" + std::string(kSent - 8, 'a');
    std::vector<int> connections;
    for (int n = 0; n < kConnections; ++n) {
        const int fd = kq_test::connectLoopback(daemon.port());
        ASSERT_GE(fd, 0) << n;
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        connections.push_back(fd);
    }
    ASSERT_TRUE(kq_test::awaitAllReadByServer(connections, daemon.port()));
    const long holding_kib = kq_test::residentKiB(daemon.pid());
    // What the connections hold is well past the margin: within it again only if returned.
    ASSERT_GT(holding_kib, idle_kib + kMarginKiB + kMarginKiB / 2) << "idle " << idle_kib << " KiB";
    for (const int fd : connections) {
        ::close(fd);
    }
    long resident_kib = kq_test::residentKiB(daemon.pid());
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (resident_kib > idle_kib + kMarginKiB && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        resident_kib = kq_test::residentKiB(daemon.pid());
    }
    std::printf("[ measure  ] idle %ld KiB, holding %ld KiB, after closing %ld KiB\n", idle_kib,
                holding_kib, resident_kib);
    EXPECT_LE(resident_kib, idle_kib + kMarginKiB) << "holding " << holding_kib << " KiB";
}

}  // namespace
