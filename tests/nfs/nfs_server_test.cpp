// The built-in NFS endpoint in-process, on a real storage service in a temporary folder, talked
// to over raw loopback sockets: exact reply bytes, framing, the connection limit, the allow-list,
// metrics, stopping with clients connected, and the two generated texts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nfs/nfs_server.h"
#include "nfs/rpc_replies.h"
#include "nfs_test_support.h"
#include "storage/storage_config.h"
#include "storage/storage_service.h"
#include "test_support.h"

namespace korvax::data {
namespace {

using Words = std::vector<uint32_t>;
using testing::bytesOf;
using testing::fragmented;

// How long a client waits for the server to answer or close, and a test for a state of the
// endpoint: generous enough for a sanitized build on a few busy cores, and each wait ends as
// soon as what it awaits is there.
constexpr int kSilenceLimitMs = 60000;
constexpr std::chrono::seconds kStateWait{60};

RpcBytes callRecord(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                    uint32_t rpc_version = 2) {
    RpcBytes record = bytesOf({xid, 0, rpc_version, program, version, procedure, 0, 0, 0, 0});
    RpcBytes out = bytesOf({kRpcLastFragment | static_cast<uint32_t>(record.size())});
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

// One client connection on loopback.
class Client {
  public:
    // `receive_buffer` > 0 shrinks the socket's receive buffer before it connects.
    explicit Client(int port, int receive_buffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void send(const RpcBytes& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Exactly `count` bytes, or fewer when the server closed or nothing came within
    // kSilenceLimitMs.
    RpcBytes receive(size_t count) {
        RpcBytes bytes;
        while (bytes.size() < count) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, kSilenceLimitMs) <= 0) {
                break;
            }
            uint8_t chunk[4096];
            const ssize_t n = recv(fd_, chunk, std::min(sizeof(chunk), count - bytes.size()), 0);
            if (n <= 0) {
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }
    // Sends `record` again and again without reading any reply, until sending would block (the
    // server no longer reads: its replies have nowhere to go) or the server dropped the
    // connection; gives up after `limit` bytes. Returns the bytes sent.
    size_t flood(const RpcBytes& record, size_t limit) {
        size_t sent = 0;
        while (sent < limit) {
            const ssize_t n =
                ::send(fd_, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        return sent;
    }
    // True when the server closed the connection (read gives end of file within
    // kSilenceLimitMs).
    bool closedByServer() {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, kSilenceLimitMs) <= 0) {
            return false;
        }
        uint8_t byte;
        return recv(fd_, &byte, 1, 0) == 0;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

class NfsServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        StorageServiceConfig storage_config;
        storage_config.base_path = dir_.path();
        ASSERT_TRUE(storage_.initialize(storage_config));
        config_.port = testing::freeLoopbackPort();
        config_.bind_address = "127.0.0.1";
    }
    void TearDown() override {
        server_.reset();
        storage_.shutdown();
    }
    void startServer() {
        server_ = std::make_unique<NFSServer>(storage_);
        ASSERT_TRUE(server_->initialize(config_));
        ASSERT_TRUE(server_->start());
    }
    // Waits until `holds` is true; false when it is not within kStateWait.
    static bool awaitState(const std::function<bool()>& holds) {
        const auto give_up = std::chrono::steady_clock::now() + kStateWait;
        while (!holds()) {
            if (std::chrono::steady_clock::now() > give_up) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Waits until the endpoint's table holds `count` connections.
    bool waitForConnections(size_t count) {
        return awaitState([&] { return server_->getConnections().size() == count; });
    }

    testing::TempDir dir_;
    StorageService storage_;
    NFSServerConfig config_;
    std::unique_ptr<NFSServer> server_;
};

TEST_F(NfsServerTest, StartNeedsInitializeAndASecondStartOpensNothing) {
    NFSServer server(storage_);
    EXPECT_FALSE(server.start());
    EXPECT_FALSE(server.isRunning());
    ASSERT_TRUE(server.initialize(config_));
    EXPECT_TRUE(server.start());
    EXPECT_TRUE(server.start());
    EXPECT_TRUE(server.isRunning());
    server.stop();
    EXPECT_FALSE(server.isRunning());
    // Stopped, it may start again on a new socket.
    EXPECT_TRUE(server.start());
    Client client(config_.port);
    EXPECT_TRUE(client.connected());
}

TEST_F(NfsServerTest, EmptyExportPathBecomesTheStorageBasePath) {
    config_.export_path = "";
    startServer();
    EXPECT_EQ(server_->getConfig().export_path, dir_.path());
    Client client(config_.port);
    client.send(callRecord(9, 100005, 3, 5));
    RpcBytes expected = bytesOf({9, 1, 0, 0, 0, 0, 1});
    appendString(expected, dir_.path());
    const RpcBytes rest = bytesOf({1, 1, 0x2A000000, 0, 0});
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(client.receive(4),
              bytesOf({kRpcLastFragment | static_cast<uint32_t>(expected.size())}));
    EXPECT_EQ(client.receive(expected.size()), expected);
}

TEST_F(NfsServerTest, RepliesArriveFramedOnOneConnection) {
    config_.read_only = true;
    startServer();
    Client client(config_.port);
    struct Row {
        RpcBytes call;
        RpcBytes reply;
    };
    const std::vector<Row> rows = {
        {callRecord(1, 100003, 3, 0), bytesOf({1, 1, 0, 0, 0, 0})},
        {callRecord(2, 100003, 3, 7), bytesOf({2, 1, 0, 0, 0, 0, 30, 0, 0})},
        // The wrong RPC version is answered and the connection stays open.
        {callRecord(3, 100003, 3, 0, 3), bytesOf({3, 1, 1, 0, 2, 2})},
        {callRecord(4, 100005, 3, 1), buildMountReply(4)},
        {callRecord(5, 100003, 3, 21), bytesOf({5, 1, 0, 0, 0, 0, 10006, 0, 0})},
    };
    for (const Row& row : rows) {
        client.send(row.call);
        EXPECT_EQ(client.receive(4),
                  bytesOf({kRpcLastFragment | static_cast<uint32_t>(row.reply.size())}));
        EXPECT_EQ(client.receive(row.reply.size()), row.reply);
    }
    // A 20-byte record gets no reply; the next call is answered.
    client.send(bytesOf({kRpcLastFragment | 20, 6, 0, 2, 100003, 3}));
    client.send(callRecord(7, 100003, 3, 0));
    RpcBytes null_reply = bytesOf({kRpcLastFragment | 24});
    const RpcBytes reply7 = buildNfsNullReply(7);
    null_reply.insert(null_reply.end(), reply7.begin(), reply7.end());
    EXPECT_EQ(client.receive(28), null_reply);

    // Sent, without the version mismatch reply: 24, 36, 72, 36 and 24 bytes plus marks. A reply
    // is counted once it went, which can be after the client read it.
    constexpr int64_t kBytesWritten = 24 + 36 + 72 + 36 + 24 + 5 * 4;
    EXPECT_TRUE(
        awaitState([this] { return server_->getMetrics().bytes_written.load() >= kBytesWritten; }));
    const nlohmann::json metrics = server_->getMetrics().toJson();
    EXPECT_EQ(metrics["total_reads"], 7);
    EXPECT_EQ(metrics["total_connections"], 1);
    EXPECT_EQ(metrics["active_connections"], 1);
    EXPECT_EQ(metrics["errors"], 0);
    EXPECT_EQ(metrics["total_writes"], 0);
    // Received: six 44-byte records and one 24-byte record, each plus its mark.
    EXPECT_EQ(metrics["bytes_read"], 6 * (40 + 4) + 24);
    EXPECT_EQ(metrics["bytes_written"], kBytesWritten);
    const std::vector<NFSConnection> connections = server_->getConnections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].client_address, "127.0.0.1");
    EXPECT_EQ(connections[0].requests, 7u);
    EXPECT_EQ(connections[0].bytes_received, 6u * 44 + 24);
}

TEST_F(NfsServerTest, RecordMarksUpTo65536AreReadAndLargerOnesCloseTheConnection) {
    startServer();
    Client largest(config_.port);
    RpcBytes record = bytesOf({kRpcLastFragment | 65536});
    const RpcBytes header = bytesOf({11, 0, 2, 100003, 3, 0});
    record.insert(record.end(), header.begin(), header.end());
    record.resize(4 + 65536, 0);
    largest.send(record);
    EXPECT_EQ(largest.receive(28).size(), 28u);

    Client too_large(config_.port);
    too_large.send(bytesOf({kRpcLastFragment | 65537}));
    EXPECT_TRUE(too_large.closedByServer());
    // A record cut short by the client's close ends only that connection.
    {
        Client short_record(config_.port);
        short_record.send(bytesOf({kRpcLastFragment | 100, 1, 2}));
    }
    EXPECT_TRUE(waitForConnections(1));
    largest.send(callRecord(12, 100003, 3, 0));
    EXPECT_EQ(largest.receive(28).size(), 28u);
}

// Sends all of `bytes`, whatever the server does meanwhile (it may close while they go).
void sendIgnoringErrors(int port_fd, const RpcBytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd entry{port_fd, POLLOUT, 0};
        if (poll(&entry, 1, kSilenceLimitMs) <= 0) {
            return;
        }
        const ssize_t n = ::send(port_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

TEST_F(NfsServerTest, FragmentsAreJoinedIntoOneRecordAndTheLimitHoldsForTheWhole) {
    startServer();
    // A NULL call whose first fragment holds only its xid and message type: one call, answered
    // once, counted as one request with both marks.
    const RpcBytes null_call = bytesOf({21, 0, 2, 100003, 3, 0, 0, 0, 0, 0});
    Client split(config_.port);
    split.send(fragmented(null_call, {8, null_call.size() - 8}));
    EXPECT_EQ(split.receive(28), bytesOf({kRpcLastFragment | 24, 21, 1, 0, 0, 0, 0}));
    const auto connections = server_->getConnections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].requests, 1u);
    EXPECT_EQ(connections[0].bytes_received, 8u + null_call.size());

    // 80,000 bytes in three fragments, each under the limit, the first a whole NULL call: the
    // record passes the limit, so none of it is answered and the connection ends.
    RpcBytes large_call = bytesOf({22, 0, 2, 100003, 3, 0, 0, 0, 0, 0});
    large_call.resize(80000, 0);
    Client too_large(config_.port);
    sendIgnoringErrors(too_large.fd(), fragmented(large_call, {30000, 30000, 20000}));
    EXPECT_EQ(too_large.receive(28), RpcBytes{});
    ASSERT_TRUE(waitForConnections(1));
    // The first client is served on.
    split.send(callRecord(23, 100003, 3, 0));
    EXPECT_EQ(split.receive(28), bytesOf({kRpcLastFragment | 24, 23, 1, 0, 0, 0, 0}));
}

TEST_F(NfsServerTest, ConnectionLimitRefusesAndCountsTheExtraClient) {
    config_.max_connections = 1;
    startServer();
    auto first = std::make_unique<Client>(config_.port);
    ASSERT_TRUE(waitForConnections(1));
    Client second(config_.port);
    EXPECT_TRUE(second.closedByServer());
    EXPECT_EQ(server_->getMetrics().errors.load(), 1);
    first.reset();
    ASSERT_TRUE(waitForConnections(0));
    Client third(config_.port);
    third.send(callRecord(1, 100005, 3, 0));
    EXPECT_EQ(third.receive(28).size(), 28u);
}

TEST_F(NfsServerTest, ClientsThatStallInsideARecordOrTakeNoRepliesAreDropped) {
    config_.max_connections = 3;
    config_.client_idle_ms = 300;
    startServer();
    // Half a record mark, then nothing; a mark and part of its record, then nothing.
    Client half_mark(config_.port);
    half_mark.send(RpcBytes{0x80, 0x00});
    Client half_record(config_.port);
    half_record.send(bytesOf({kRpcLastFragment | 40, 1, 0}));
    // Calls sent on and on while no reply is read, until the server stops taking them.
    Client no_reader(config_.port, 4096);
    no_reader.flood(callRecord(1, 100003, 3, 0), size_t{256} << 20);
    // All three held every connection the endpoint allows; each is dropped (once all three
    // were taken: an empty table before that proves nothing).
    ASSERT_TRUE(awaitState([this] { return server_->getMetrics().total_connections.load() == 3; }));
    ASSERT_TRUE(waitForConnections(0));
    EXPECT_TRUE(half_mark.closedByServer());
    EXPECT_TRUE(half_record.closedByServer());
    Client next(config_.port);
    next.send(callRecord(2, 100003, 3, 0));
    EXPECT_EQ(next.receive(28).size(), 28u);
}

TEST_F(NfsServerTest, RefusedAddressIsClosedAndCounted) {
    config_.allowed_networks = {"10.0.0.0/8"};
    startServer();
    Client client(config_.port);
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(server_->getMetrics().errors.load(), 1);
    EXPECT_EQ(server_->getMetrics().total_connections.load(), 0);
}

TEST_F(NfsServerTest, AllowListMatchesExactAddressesAndRealCidrRanges) {
    struct Row {
        std::vector<std::string> list;
        const char* address;
        bool allowed;
    };
    const std::vector<Row> rows = {
        {{}, "203.0.113.5", true},
        {{"192.168.1.0/24"}, "192.168.1.9", true},
        {{"192.168.1.0/24"}, "192.168.10.9", false},
        {{"192.168.1.0/24"}, "192.168.2.9", false},
        {{"10.1.2.0/8"}, "10.200.3.4", true},
        {{"10.1.2.0/8"}, "11.1.2.3", false},
        {{"10.1.2.0/23"}, "10.1.3.255", true},
        {{"10.1.2.0/23"}, "10.1.4.0", false},
        {{"0.0.0.0/0"}, "8.8.8.8", true},
        {{"10.0.0.7/32"}, "10.0.0.7", true},
        {{"10.0.0.7/32"}, "10.0.0.70", false},
        {{"10.0.0.7"}, "10.0.0.7", true},
        {{"10.0.0.7"}, "10.0.0.70", false},
        {{"10.0.0.0/33"}, "10.0.0.1", false},
        {{"10.0.0.0/x"}, "10.0.0.1", false},
        {{"10.0.0.0/"}, "10.0.0.1", false},
        {{"10.0.0/8"}, "10.0.0.1", false},
        {{"10.0.0.0/-1"}, "10.0.0.1", false},
        {{"10.0.0.0/8"}, "not an address", false},
        {{"192.168.1.0/24", "127.0.0.1"}, "127.0.0.1", true},
    };
    for (const Row& row : rows) {
        NFSServerConfig config;
        config.allowed_networks = row.list;
        NFSServer server(storage_);
        server.initialize(config);
        EXPECT_EQ(server.isNetworkAllowed(row.address), row.allowed)
            << row.address << " in " << (row.list.empty() ? "" : row.list[0]);
    }
}

TEST_F(NfsServerTest, StopEndsClientsThatAreConnectedAndIdle) {
    startServer();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<Client>(config_.port));
    }
    ASSERT_TRUE(waitForConnections(5));
    clients[0]->send(callRecord(1, 100003, 3, 0));
    EXPECT_EQ(clients[0]->receive(28).size(), 28u);
    // stop returns only once every client thread has ended, well before the idle time-out.
    const auto started = std::chrono::steady_clock::now();
    server_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
    EXPECT_TRUE(server_->getConnections().empty());
    EXPECT_EQ(server_->getMetrics().active_connections.load(), 0);
    for (auto& client : clients) {
        EXPECT_TRUE(client->closedByServer());
    }
    server_.reset();  // the object goes while no thread of it runs
}

TEST_F(NfsServerTest, FreshMetricsDocument) {
    NFSServer server(storage_);
    EXPECT_EQ(server.getMetrics().toJson().dump(),
              R"({"active_connections":0,"bytes_read":0,"bytes_read_gb":0.0,"bytes_written":0,)"
              R"("bytes_written_gb":0.0,"errors":0,"total_connections":0,"total_reads":0,)"
              R"("total_writes":0})");
}

TEST_F(NfsServerTest, ExportsFileListsTenantsThenTheRoot) {
    TenantConfig acme;
    acme.id = "acme";
    acme.name = "Acme\nnew line";
    ASSERT_TRUE(storage_.createTenant(acme));
    config_.export_path = "/srv/nfs";
    NFSServer server(storage_);
    server.initialize(config_);
    EXPECT_EQ(server.generateExportsFile(),
              "# Korvax NFS exports file\n"
              "# Generated by korvax-quord\n"
              "# Copy to /etc/exports and run: exportfs -ra\n"
              "\n"
              "# Tenant: Acme new line (acme)\n"
              "/srv/nfs/acme *(rw,sync,root_squash,anonuid=65534,anongid=65534)\n"
              "# Tenant: Default Tenant (default)\n"
              "/srv/nfs/default *(rw,sync,root_squash,anonuid=65534,anongid=65534)\n"
              "\n"
              "# Root storage path\n"
              "/srv/nfs *(rw,sync,no_subtree_check,root_squash)\n");

    NFSServerConfig other = config_;
    other.read_only = true;
    other.root_squash = false;
    other.anon_uid = 1000;
    other.anon_gid = 100;
    other.allowed_networks = {"10.0.0.0/8", "host1"};
    NFSServer restricted(storage_);
    restricted.initialize(other);
    const std::string text = restricted.generateExportsFile();
    EXPECT_NE(text.find("/srv/nfs/acme 10.0.0.0/8(ro,sync,no_root_squash,anonuid=1000,"
                        "anongid=100) host1(ro,sync,no_root_squash,anonuid=1000,anongid=100)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n/srv/nfs 10.0.0.0/8(rw,sync,no_subtree_check,no_root_squash) "
                        "host1(rw,sync,no_subtree_check,no_root_squash)\n"),
              std::string::npos)
        << text;
}

TEST_F(NfsServerTest, MountUnitForTheEndpoint) {
    const std::string expected =
        "# Systemd mount unit for Korvax NFS storage\n"
        "# Save as: /etc/systemd/system/mnt-data-x.mount\n"
        "# Enable: systemctl enable --now mnt-data-x.mount\n"
        "\n"
        "[Unit]\n"
        "Description=Korvax NFS Storage Mount\n"
        "After=network-online.target\n"
        "Wants=network-online.target\n"
        "\n"
        "[Mount]\n"
        "What=nfs1:/\n"
        "Where=/mnt/data/x\n"
        "Type=nfs\n"
        "Options=rw,soft,intr,timeo=30,retrans=3\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
    EXPECT_EQ(NFSServer::generateMountUnit("/mnt/data/x", "nfs1", 2049), expected);
    std::string with_port = expected;
    with_port.replace(with_port.find("retrans=3\n"), 10, "retrans=3,port=20490\n");
    EXPECT_EQ(NFSServer::generateMountUnit("/mnt/data/x", "nfs1", 20490), with_port);
    EXPECT_EQ(NFSServer::generateMountUnit("/mnt/x\nExecStart=/bin/sh", "nfs1", 2049), "");
}

TEST_F(NfsServerTest, BindFailureIsReportedAndLeavesItStopped) {
    startServer();
    NFSServer second(storage_);
    second.initialize(config_);
    EXPECT_FALSE(second.start());
    EXPECT_FALSE(second.isRunning());
}

}  // namespace
}  // namespace korvax::data
