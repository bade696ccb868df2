// The daemon's built-in NFS endpoint (--nfs) on a free high port: a real RPC client (rpcinfo)
// calls the NULL procedures, a raw socket reads exact reply bytes, the status route reports it
// running, and the daemon stops cleanly while NFS clients are connected.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "nfs_test_support.h"

namespace {

using json = nlohmann::json;
using korvax::data::RpcBytes;
using korvax::data::testing::bytesOf;

class NfsEndpointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        nfs_port_ = korvax::data::testing::freeLoopbackPort();
        ASSERT_NE(nfs_port_, 0);
        daemon_ = std::make_unique<kq_test::DaemonProcess>(
            std::vector<std::string>{"--nfs", "--nfs-port", std::to_string(nfs_port_)});
        // The HTTP listener comes up on its own thread: wait for it as well as for the endpoint.
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
        ASSERT_TRUE(daemon_->waitForOutput("[ZaveVozava] NFS server started on port " +
                                           std::to_string(nfs_port_) + "\n"))
            << daemon_->output();
    }

    int nfs_port_ = 0;
    std::unique_ptr<kq_test::DaemonProcess> daemon_;
};

TEST_F(NfsEndpointTest, RpcinfoReachesBothProgramsVersion3) {
    // The endpoint's universal address (host, then the port as two bytes), so rpcinfo calls it
    // directly without asking a port mapper.
    const std::string address =
        "127.0.0.1." + std::to_string(nfs_port_ / 256) + "." + std::to_string(nfs_port_ % 256);
    struct Row {
        std::vector<std::string> program_and_version;
        int status;
        std::string output;
    };
    const std::vector<Row> rows = {
        {{"100003", "3"}, 0, "program 100003 version 3 ready and waiting\n"},
        {{"100005", "3"}, 0, "program 100005 version 3 ready and waiting\n"},
        // A version the endpoint does not serve: refused with the range it does (3 to 3),
        // which rpcinfo reads to try every served version.
        {{"100003", "2"}, 1, "program 100003 version 2 is not available\n"},
        {{"100003"}, 0, "program 100003 version 3 ready and waiting\n"},
        {{"100005"}, 0, "program 100005 version 3 ready and waiting\n"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv = {KQ_RPCINFO, "-a", address, "-T", "tcp"};
        argv.insert(argv.end(), row.program_and_version.begin(), row.program_and_version.end());
        std::string output;
        EXPECT_EQ(korvax::test::runCommand(argv, &output), row.status) << output;
        EXPECT_EQ(output, row.output);
    }
}

TEST_F(NfsEndpointTest, NullCallOverARawSocketIsAnsweredByteForByte) {
    const int fd = kq_test::connectLoopback(nfs_port_);
    ASSERT_GE(fd, 0);
    const RpcBytes call = bytesOf({0x80000028, 0xCAFEF00D, 0, 2, 100005, 3, 0, 0, 0, 0, 0});
    ASSERT_EQ(send(fd, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
    RpcBytes reply;
    while (reply.size() < 28) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 60000) <= 0) {
            break;
        }
        uint8_t chunk[64];
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            break;
        }
        reply.insert(reply.end(), chunk, chunk + n);
    }
    close(fd);
    EXPECT_EQ(reply, bytesOf({0x80000018, 0xCAFEF00D, 1, 0, 0, 0, 0}));
}

TEST_F(NfsEndpointTest, StatusShowsTheEndpointRunning) {
    const auto reply = kq_test::httpGet(daemon_->port(), "/api/v1/nfs/status");
    ASSERT_EQ(reply.status, 200);
    const json status = json::parse(reply.body);
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["running"], true);
    EXPECT_TRUE(status["ganesha_installed"].is_boolean());
    EXPECT_TRUE(status["ganesha_version"].is_string());
}

TEST_F(NfsEndpointTest, StopsCleanlyWhileClientsAreConnected) {
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        const int fd = kq_test::connectLoopback(nfs_port_);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        ASSERT_TRUE(daemon_->waitForOutput(
            "[NFS] Connection from 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "\n"));
    }
    const kq_test::ProcessResult ended = daemon_->stop();
    EXPECT_EQ(ended.exit_code, 0) << ended.out << ended.err;
    EXPECT_NE(ended.out.find("[NFS] Server stopped\n"), std::string::npos) << ended.out;
    for (int fd : clients) {
        uint8_t byte;
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // the endpoint closed it
        close(fd);
    }
}

size_t countOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// A daemon without sanitizers (which cannot run out of descriptors), with the NFS endpoint on
// `nfs_port`, limited to `descriptor_limit` open descriptors, started and its endpoint
// listening.
class PlainNfsDaemonTest : public ::testing::Test {
  protected:
    void startDaemon(int descriptor_limit) {
        const std::string binary = kq_test::plainDaemonBinary();
        if (binary.empty())
            GTEST_SKIP()
                << "a sanitized daemon cannot run out of descriptors; KQ_PLAIN_DAEMON unset";
        nfs_port = korvax::data::testing::freeLoopbackPort();
        daemon = std::make_unique<kq_test::DaemonProcess>(
            std::vector<std::string>{"--nfs", "--nfs-port", std::to_string(nfs_port)});
        daemon->setBinary(binary);
        daemon->setOpenFileLimit(descriptor_limit);
        ASSERT_TRUE(daemon->start()) << daemon->output();
        ASSERT_TRUE(daemon->waitForOutput("[ZaveVozava] NFS server started on port " +
                                          std::to_string(nfs_port) + "\n"))
            << daemon->output();
    }

    int nfs_port = 0;
    std::unique_ptr<kq_test::DaemonProcess> daemon;
};

TEST_F(PlainNfsDaemonTest, RunningOutOfDescriptorsNeitherSpinsNorFloodsTheLog) {
    constexpr int kDescriptorLimit = 48;
    startDaemon(kDescriptorLimit);
    if (IsSkipped() || HasFatalFailure())
        return;
    kq_test::DaemonProcess& daemon = *this->daemon;
    // NFS clients alone never take every descriptor (their limit is a share of them): silent
    // HTTP connections do; NFS clients beyond that wait in the listen backlog and keep the
    // listening socket readable.
    std::vector<int> clients;
    for (int i = 0; i < kDescriptorLimit + 2; ++i) {
        const int fd = kq_test::connectLoopback(daemon.port());
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    // Only once the HTTP side has taken every descriptor may the NFS clients come: on a busy
    // machine the endpoint could otherwise accept them before the HTTP connections were taken,
    // and never see a failure.
    ASSERT_TRUE(daemon.waitForError("[ZaveVozava] Accept failed: Too many open files"))
        << daemon.output();
    for (int i = 0; i < 2; ++i) {
        const int fd = kq_test::connectLoopback(nfs_port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    const std::string failure = "[NFS] Accept error: Too many open files";
    ASSERT_TRUE(daemon.waitForError(failure)) << daemon.output();
    // Stay out of descriptors for a while: a retry loop without a pause logs hundreds of
    // thousands of failures in this time; a paused one that logs a repeated failure once per
    // interval, one.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int fd : clients) {
        close(fd);
    }
    // Once descriptors are back, a new client is served.
    const int fd = kq_test::connectLoopback(nfs_port);
    ASSERT_GE(fd, 0);
    const RpcBytes call = bytesOf({0x80000028, 7, 0, 2, 100003, 3, 0, 0, 0, 0, 0});
    ASSERT_EQ(send(fd, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
    uint8_t reply[28];
    size_t got = 0;
    while (got < sizeof(reply)) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 60000) <= 0) {
            break;
        }
        const ssize_t n = recv(fd, reply + got, sizeof(reply) - got, 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    EXPECT_EQ(got, sizeof(reply));
    const kq_test::ProcessResult result = daemon.stop();
    const std::string log = result.out + result.err;
    EXPECT_EQ(result.exit_code, 0) << log;
    EXPECT_GE(countOf(log, failure), 1u);
    EXPECT_LT(countOf(log, failure), 10u);
}

TEST_F(PlainNfsDaemonTest, NfsClientsLeaveDescriptorsForHttp) {
    constexpr int kDescriptorLimit = 80;
    constexpr int kNfsClients = 120;
    startDaemon(kDescriptorLimit);
    if (IsSkipped() || HasFatalFailure())
        return;
    kq_test::DaemonProcess& daemon = *this->daemon;
    // The limit is a quarter of the descriptors, fixed at start and logged.
    EXPECT_NE(
        daemon.out().find("[NFS] Client limit: 20 (at most 1/4 of the descriptor limit 80)\n"),
        std::string::npos)
        << daemon.output();
    // Each client sends the first byte of a record mark and then nothing.
    std::vector<int> clients;
    for (int i = 0; i < kNfsClients; ++i) {
        const int fd = kq_test::connectLoopback(nfs_port);
        ASSERT_GE(fd, 0);
        const uint8_t byte = 0x80;
        ASSERT_EQ(send(fd, &byte, 1, MSG_NOSIGNAL), 1);
        clients.push_back(fd);
    }
    const std::string refused = " (max connections reached)\n";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (countOf(daemon.out(), refused) < kNfsClients - 20 &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // HTTP still answers while every NFS client the endpoint admits is held.
    kq_test::RawSendOptions options;
    options.receive_timeout_seconds = 60;
    const kq_test::HttpResponse health = kq_test::sendRaw(
        daemon.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        options);
    EXPECT_EQ(health.status, 200) << daemon.output();
    EXPECT_EQ(countOf(daemon.out(), refused), static_cast<size_t>(kNfsClients - 20));
    for (int fd : clients) {
        close(fd);
    }
    EXPECT_EQ(daemon.stop().exit_code, 0);
}

TEST(NfsEndpointAbsent, WithoutTheOptionNothingListensAndStatusSaysSo) {
    const int nfs_port = korvax::data::testing::freeLoopbackPort();
    kq_test::DaemonProcess daemon({"--nfs-port", std::to_string(nfs_port)});
    ASSERT_TRUE(daemon.start()) << daemon.output();
    const auto reply = kq_test::httpGet(daemon.port(), "/api/v1/nfs/status");
    const json status = json::parse(reply.body);
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["running"], false);
    EXPECT_LT(kq_test::connectLoopback(nfs_port), 0);
}

TEST(NfsEndpointAbsent, BusyPortIsLoggedWithItsReasonAndTheDaemonServesOn) {
    // NFS-Ganesha on the same host holds the same default port.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int busy_port = ntohs(address.sin_port);
    kq_test::DaemonProcess daemon({"--nfs", "--nfs-port", std::to_string(busy_port)});
    ASSERT_TRUE(daemon.start()) << daemon.output();
    EXPECT_TRUE(daemon.waitForOutput("[ZaveVozava] Started on")) << daemon.output();
    EXPECT_NE(daemon.err().find("[NFS] Failed to bind to port " + std::to_string(busy_port) +
                                ": Address already in use\n"),
              std::string::npos)
        << daemon.output();
    EXPECT_NE(daemon.err().find("[ZaveVozava] Failed to start NFS server\n"), std::string::npos)
        << daemon.output();
    const auto reply = kq_test::httpGet(daemon.port(), "/api/v1/nfs/status");
    ASSERT_EQ(reply.status, 200);
    const json status = json::parse(reply.body);
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(kq_test::httpGet(daemon.port(), "/health").status, 200);
    const kq_test::ProcessResult result = daemon.stop();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    close(fd);
}

}  // namespace
