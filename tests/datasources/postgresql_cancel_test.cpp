// The cancel requests the daemon writes itself for PostgreSQL statements: the same bytes libpq's
// PQcancel sends for the same session, to the same address the session is connected to (over
// TCP and over a unix socket), read from libpq's handle only where its layout is known; and a
// statement stopped on a server that never takes the request still ends within kStopGrace; a stop
// leaves the account of the thread that makes it as it was.

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/kq_test/capped_limit.h"
#include "common/memory_account.h"
#include "datasources/postgresql_cancel.h"
#include "datasources/postgresql_connector.h"
#include "freezing_relay.h"
#include "postgres_server.h"
#include "running_statements.h"

namespace korvax::data {
namespace {

using Clock = std::chrono::steady_clock;
using korvax::test::PostgresServer;

// A generous bound on what the tests wait for (a sanitized build on a loaded machine); never
// what they measure.
constexpr auto kPatience = std::chrono::seconds(30);
// The time-out of the statements stopped here: far past any wait the stop may take.
constexpr int32_t kStatementTimeoutMs = 60000;

// Stands where the server's address would be, on TCP or on a unix socket: the first connection
// (the session) is forwarded to the real server; each later one is a cancel request, read to
// its end or its 16th byte and then either closed (taken) or, when `hold`, kept open unanswered.
class CancelCatcher {
  public:
    CancelCatcher(const std::string& host, int server_port, const std::string& unix_folder,
                  bool hold)
        : host_(host), server_port_(server_port), hold_(hold) {
        if (unix_folder.empty()) {
            listen_fd_ = kq_test::listenOnLoopback(port_, kBacklog);
        } else {
            // libpq finds a server's socket in a folder by its port: ".s.PGSQL.<port>".
            port_ = server_port;
            listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = unix_folder + "/.s.PGSQL." + std::to_string(port_);
            std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
            if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                listen(listen_fd_, kBacklog) != 0) {
                port_ = 0;
                return;
            }
        }
        if (listen_fd_ < 0) {
            port_ = 0;
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~CancelCatcher() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int fd : {listen_fd_, session_client_, session_server_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        for (const Caught& c : cancels_) {
            close(c.fd);
        }
    }
    CancelCatcher(const CancelCatcher&) = delete;
    CancelCatcher& operator=(const CancelCatcher&) = delete;

    int port() const { return port_; }
    // The bytes of each cancel request read to its end so far, in arrival order.
    std::vector<std::string> caught() {
        std::lock_guard<std::mutex> lock(mutex_);
        return caught_;
    }
    // Sends each request held so far on to the server, as a link that held it would deliver it
    // late, and once the server has taken it (closed its connection) closes the sender's: the
    // sender then sees it taken. Returns once they have all gone.
    void forwardHeld() {
        forward_ = true;
        const auto give_up = Clock::now() + kPatience;
        while (forward_ && Clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Waits until `count` requests have been read whole.
    bool awaitCaught(size_t count) {
        const auto give_up = Clock::now() + kPatience;
        while (caught().size() < count) {
            if (Clock::now() > give_up) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

  private:
    static constexpr int kBacklog = 16;

    struct Caught {
        int fd;
        std::string bytes;
        bool whole = false;
    };

    // Moves what `from` has to `to`; false at its end.
    static bool pump(int from, int to) {
        char buffer[16384];
        const ssize_t n = recv(from, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return false;
        }
        for (ssize_t at = 0; at < n;) {
            const ssize_t sent = send(to, buffer + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            at += sent;
        }
        return true;
    }

    // Sends `request` to the server on a connection of its own and waits for the server to
    // close it.
    void deliver(const std::string& request) {
        const int fd = kq_test::connectTcp(host_, server_port_);
        if (fd < 0) {
            return;
        }
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char byte = 0;
            while (recv(fd, &byte, 1, 0) > 0) {
            }
        }
        close(fd);
    }

    void run() {
        while (!stop_) {
            if (forward_) {
                for (const Caught& c : cancels_) {
                    deliver(c.bytes);
                    close(c.fd);  // taken
                }
                cancels_.clear();
                forward_ = false;
            }
            std::vector<pollfd> watched{{listen_fd_, POLLIN, 0}};
            if (session_client_ >= 0) {
                watched.push_back({session_client_, POLLIN, 0});
                watched.push_back({session_server_, POLLIN, 0});
            }
            const size_t first_cancel = watched.size();
            for (const Caught& c : cancels_) {
                watched.push_back({c.fd, static_cast<short>(c.whole ? 0 : POLLIN), 0});
            }
            if (poll(watched.data(), watched.size(), 20) <= 0) {
                continue;
            }
            if (session_client_ >= 0 && ((watched[1].revents & (POLLIN | POLLHUP)) != 0 ||
                                         (watched[2].revents & (POLLIN | POLLHUP)) != 0)) {
                const bool on =
                    (watched[1].revents == 0 || pump(session_client_, session_server_)) &&
                    (watched[2].revents == 0 || pump(session_server_, session_client_));
                if (!on) {
                    close(session_client_);
                    close(session_server_);
                    session_client_ = session_server_ = -1;
                    continue;
                }
            }
            for (size_t i = first_cancel; i < watched.size(); ++i) {
                Caught& c = cancels_[i - first_cancel];
                if ((watched[i].revents & (POLLIN | POLLHUP)) == 0) {
                    continue;
                }
                char buffer[64];
                const ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
                if (n > 0) {
                    c.bytes.append(buffer, static_cast<size_t>(n));
                }
                if (n <= 0 || c.bytes.size() >= kCancelRequestBytes) {
                    c.whole = true;
                    std::lock_guard<std::mutex> lock(mutex_);
                    caught_.push_back(c.bytes);
                }
            }
            if (!hold_) {
                for (auto it = cancels_.begin(); it != cancels_.end();) {
                    if (it->whole) {
                        close(it->fd);  // taken
                        it = cancels_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            if ((watched[0].revents & POLLIN) != 0) {
                const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0 && !session_taken_) {
                    session_taken_ = true;
                    session_client_ = fd;
                    session_server_ = kq_test::connectTcp(host_, server_port_);
                } else if (fd >= 0) {
                    cancels_.push_back({fd, "", false});
                }
            }
        }
    }

    const std::string host_;
    const int server_port_;
    const bool hold_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> forward_{false};  // forwardHeld asks; the catcher thread clears
    // The catcher thread's own.
    int session_client_ = -1;
    int session_server_ = -1;
    bool session_taken_ = false;
    std::vector<Caught> cancels_;
    std::mutex mutex_;  // guards caught_
    std::vector<std::string> caught_;
    std::thread thread_;
};

class PostgreSQLCancelTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = PostgresServer::create(&setup_error_); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "cannot start PostgreSQL: " << setup_error_;
        folder_ = std::filesystem::temp_directory_path() /
                  ("kq-cancel-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // A session of the test's login through `catcher`; `host` a folder for a unix socket.
    std::unique_ptr<PGconn, decltype(&PQfinish)> openThrough(const std::string& host, int port) {
        const std::string port_text = std::to_string(port);
        const char* const keys[] = {"host", "port", "user", "password", "dbname", nullptr};
        const char* const values[] = {host.c_str(),
                                      port_text.c_str(),
                                      server_->user().c_str(),
                                      server_->password().c_str(),
                                      server_->database().c_str(),
                                      nullptr};
        return {PQconnectdbParams(keys, values, 0), &PQfinish};
    }

    static std::unique_ptr<PostgresServer> server_;
    static std::string setup_error_;
    std::filesystem::path folder_;
};

std::unique_ptr<PostgresServer> PostgreSQLCancelTest::server_;
std::string PostgreSQLCancelTest::setup_error_;

// The daemon's request and libpq's PQcancel, for the same session, over TCP and over a unix
// socket: the same 16 bytes (length 16, code 80877102, the session's backend and key), at the
// address the session is connected to.
TEST_F(PostgreSQLCancelTest, TheRequestIsLibpqsOwnBytesAtTheSessionsAddress) {
    struct Case {
        const char* name;
        bool unix_socket;
    };
    for (const Case& c : {Case{"TCP", false}, Case{"unix socket", true}}) {
        SCOPED_TRACE(c.name);
        const std::string folder = c.unix_socket ? folder_.string() : "";
        CancelCatcher catcher(server_->host(), server_->port(), folder, false);
        ASSERT_NE(catcher.port(), 0);
        const auto session =
            openThrough(c.unix_socket ? folder : std::string("127.0.0.1"), catcher.port());
        ASSERT_EQ(PQstatus(session.get()), CONNECTION_OK) << PQerrorMessage(session.get());
        const std::unique_ptr<PGcancel, decltype(&PQfreeCancel)> handle(PQgetCancel(session.get()),
                                                                        &PQfreeCancel);
        ASSERT_NE(handle, nullptr);
        const int backend = PQbackendPID(session.get());
        const auto target = cancelTargetOf(handle.get(), backend, PQlibVersion());
        ASSERT_TRUE(target.has_value()) << "libpq " << PQlibVersion();

        // Where the request goes is where the session went.
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof(peer);
        ASSERT_EQ(
            getpeername(PQsocket(session.get()), reinterpret_cast<sockaddr*>(&peer), &peer_length),
            0);
        ASSERT_EQ(target->address.ss_family, peer.ss_family);
        if (peer.ss_family == AF_UNIX) {
            // libpq keeps the whole structure's length; the kernel tells the path's.
            EXPECT_STREQ(reinterpret_cast<const sockaddr_un&>(target->address).sun_path,
                         reinterpret_cast<const sockaddr_un&>(peer).sun_path);
        } else {
            ASSERT_EQ(target->address_length, peer_length);
            EXPECT_EQ(std::memcmp(&target->address, &peer, peer_length), 0);
        }

        char reason[256] = {};
        ASSERT_EQ(PQcancel(handle.get(), reason, sizeof(reason)), 1) << reason;
        ASSERT_TRUE(catcher.awaitCaught(1));
        EXPECT_EQ(sendCancelWithin(*target, Clock::now() + kPatience), CancelOutcome::kTaken);
        ASSERT_TRUE(catcher.awaitCaught(2));
        const std::vector<std::string> caught = catcher.caught();
        ASSERT_EQ(caught[0].size(), kCancelRequestBytes);
        EXPECT_EQ(caught[1], caught[0]);
        const auto field = [&](size_t at) {
            uint32_t value = 0;
            std::memcpy(&value, caught[0].data() + at, sizeof(value));
            return ntohl(value);
        };
        EXPECT_EQ(field(0), kCancelRequestBytes);
        EXPECT_EQ(field(4), kCancelRequestCode);
        EXPECT_EQ(field(8), static_cast<uint32_t>(backend));
    }
}

// The key is read from libpq's handle only for the releases whose layout is known, and only when
// the process id read with it is the session's.
TEST_F(PostgreSQLCancelTest, TheHandleIsReadOnlyWhereItsLayoutIsKnown) {
    const auto session = openThrough(server_->host(), server_->port());
    ASSERT_EQ(PQstatus(session.get()), CONNECTION_OK) << PQerrorMessage(session.get());
    const std::unique_ptr<PGcancel, decltype(&PQfreeCancel)> handle(PQgetCancel(session.get()),
                                                                    &PQfreeCancel);
    const int backend = PQbackendPID(session.get());
    struct Case {
        const char* name;
        const PGcancel* handle;
        int backend;
        int version;
        bool read;
    };
    const Case cases[] = {
        {"this libpq", handle.get(), backend, PQlibVersion(), true},
        {"first known release", handle.get(), backend, kFirstKnownCancelLayout * 10000, true},
        {"last known release", handle.get(), backend, kLastKnownCancelLayout * 10000 + 99, true},
        {"older release", handle.get(), backend, (kFirstKnownCancelLayout - 1) * 10000 + 6, false},
        {"newer release", handle.get(), backend, (kLastKnownCancelLayout + 1) * 10000, false},
        {"another backend", handle.get(), backend + 1, PQlibVersion(), false},
        {"no handle", nullptr, backend, PQlibVersion(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cancelTargetOf(c.handle, c.backend, c.version).has_value(), c.read);
    }
}

// A statement stopped from another thread while the server never takes the cancel request (it
// is held unanswered): the stop returns at once, and the statement ends with the stop's error
// within kStopGrace, its session given up; stopping many at once costs each no more.
TEST_F(PostgreSQLCancelTest, AStatementWhoseCancelIsHeldEndsWithinTheGrace) {
    constexpr int kStatements = 8;
    struct Running {
        std::unique_ptr<CancelCatcher> catcher;
        std::unique_ptr<PostgreSQLConnector> connector;
        QueryResult result;
        Clock::time_point ended;
    };
    std::vector<Running> running(kStatements);
    for (Running& r : running) {
        r.catcher = std::make_unique<CancelCatcher>(server_->host(), server_->port(), "", true);
        ASSERT_NE(r.catcher->port(), 0);
        DataSourceConfig config;
        config.id = "held";
        config.type = ConnectorType::postgresql;
        config.host = "127.0.0.1";
        config.port = r.catcher->port();
        config.database = server_->database();
        config.username = server_->user();
        config.password = server_->password();
        config.access_mode = AccessMode::read_write;
        r.connector = std::make_unique<PostgreSQLConnector>();
        ASSERT_TRUE(r.connector->connect(config)) << r.connector->getLastError();
        // Bounds a build whose stop never ends the statement.
        r.connector->setStatementTimeout(kStatementTimeoutMs);
    }
    const std::string sleep = "SELECT pg_sleep(300) /* held cancel */";
    std::vector<std::thread> borrowers;
    for (Running& r : running) {
        borrowers.emplace_back([&r, &sleep] {
            r.result = r.connector->query(sleep, {});
            r.ended = Clock::now();
        });
    }
    // Until every statement runs on the server.
    const auto give_up = Clock::now() + kPatience;
    while (kq_test::statementsRunning(*server_, sleep) != std::to_string(kStatements) + "\n" &&
           Clock::now() < give_up) {
    }
    ASSERT_EQ(kq_test::statementsRunning(*server_, sleep), std::to_string(kStatements) + "\n");
    const auto stopped = Clock::now();
    for (Running& r : running) {
        r.connector->cancelStatement();
    }
    const auto returned = Clock::now();
    for (std::thread& borrower : borrowers) {
        borrower.join();
    }
    // Generous for scheduling: what counts is that no stop waited for the server.
    EXPECT_LT(returned - stopped, kCancelSendBound / 2);
    for (Running& r : running) {
        EXPECT_TRUE(r.catcher->awaitCaught(1)) << "no cancel request was sent";
        EXPECT_FALSE(r.result.success);
        // A read-write session's statement may have written before its stop.
        EXPECT_EQ(r.result.error, korvax::data::stoppedAfterSending(kClientGoneError));
        EXPECT_GE(r.ended - stopped, kStopGrace - std::chrono::milliseconds(50));
        EXPECT_LT(r.ended - stopped, kStopGrace + std::chrono::seconds(3));
        EXPECT_FALSE(r.connector->isConnected());
    }
    server_->adminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = '" +
                       sleep + "'");
}

// A cancel request for a stopped statement that reaches the server late (the link held it) stops
// no later statement of the session: the next statement waits for word of the request and goes
// once it was taken, or, where the request may still land, is not sent and the session is
// closed (a pool then lends it to no one). A statement runs on, its session unchanged, where the
// request was taken. On a read-only source the stopped statement's own closing ROLLBACK is such a
// later statement: there the session closes before the stopped statement returns, and the next
// statement is told why.
TEST_F(PostgreSQLCancelTest, ACancelRequestThatLandsLateStopsNoLaterStatement) {
    struct Case {
        const char* name;
        bool delivered;  // the held request reaches the server while the next statement is due
        AccessMode mode;
    };
    // Waits on a lock the test holds, so that it still runs when it is stopped and ends by itself
    // as soon as the test lets it go.
    constexpr char kLock[] = "7301";
    const std::string stopped =
        std::string("SELECT pg_advisory_xact_lock(") + kLock + ") /* stopped, ends by itself */";
    const std::string next = "SELECT 42 AS said, pg_sleep(0.5) /* after the stop */";
    constexpr char kCanceledByServer[] = "canceling statement due to user request";
    const Case cases[] = {
        {"read-write, delivered late", true, AccessMode::read_write},
        {"read-write, never answered", false, AccessMode::read_write},
        {"read-only, delivered late", true, AccessMode::read_only},
        {"read-only, never answered", false, AccessMode::read_only},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CancelCatcher catcher(server_->host(), server_->port(), "", true);
        ASSERT_NE(catcher.port(), 0);
        DataSourceConfig config;
        config.id = "late";
        config.type = ConnectorType::postgresql;
        config.host = "127.0.0.1";
        config.port = catcher.port();
        config.database = server_->database();
        config.username = server_->user();
        config.password = server_->password();
        config.access_mode = c.mode;
        PostgreSQLConnector connector;
        ASSERT_TRUE(connector.connect(config)) << connector.getLastError();
        connector.setStatementTimeout(kStatementTimeoutMs);

        const auto holder = openThrough(server_->host(), server_->port());
        ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK) << PQerrorMessage(holder.get());
        const auto run = [&holder](const std::string& sql) {
            PQclear(PQexec(holder.get(), sql.c_str()));
        };
        run(std::string("SELECT pg_advisory_lock(") + kLock + ")");
        QueryResult first;
        QueryResult second;
        std::thread borrower([&] {
            first = connector.query(stopped, {});
            second = connector.query(next, {});
        });
        const auto give_up = Clock::now() + kPatience;
        while (kq_test::statementsRunning(*server_, stopped) != "1\n" && Clock::now() < give_up) {
        }
        connector.cancelStatement();
        run(std::string("SELECT pg_advisory_unlock(") + kLock + ")");
        EXPECT_TRUE(catcher.awaitCaught(1)) << "no cancel request was sent";
        // Until the next statement runs on the server, where it is sent as soon as the stopped
        // one has ended by itself.
        const auto sent_by = Clock::now() + std::chrono::milliseconds(500);
        while (kq_test::statementsRunning(*server_, next) != "1\n" && Clock::now() < sent_by) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (c.delivered) {
            catcher.forwardHeld();
        }
        borrower.join();

        EXPECT_EQ(second.error.find(kCanceledByServer), std::string::npos) << second.error;
        if (c.delivered && second.success) {
            ASSERT_EQ(second.rows.size(), 1u);
            EXPECT_EQ(second.rows[0].at("said"), "42");
            EXPECT_TRUE(connector.isConnected());
        } else {
            // Never taken, or (on a machine slow enough) taken past the sender's bound.
            EXPECT_NE(second.error.find(kLateCancelMayLand), std::string::npos) << second.error;
            EXPECT_FALSE(connector.isConnected());
            EXPECT_EQ(kq_test::statementsRunning(*server_, next), "0\n");
        }
    }
}

// A stop made on a thread whose request's account is current (a source closed by a request
// interrupts the statements of its borrowers; a client's watch cancels) neither charges nor
// credits that account: what the stop queues for the sender, and what it drops itself, is the
// service's.
TEST_F(PostgreSQLCancelTest, AStopLeavesTheAccountOfTheStoppingThreadAsItWas) {
    struct Case {
        const char* name;
        void (PostgreSQLConnector::*stop)();
    };
    const Case cases[] = {
        {"the source closing", &PostgreSQLConnector::interrupt},
        {"the client gone", &PostgreSQLConnector::cancelStatement},
    };
    const std::string sleep = "SELECT pg_sleep(300) /* stopped under an account */";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataSourceConfig config;
        config.id = "accounted";
        config.type = ConnectorType::postgresql;
        config.host = server_->host();
        config.port = server_->port();
        config.database = server_->database();
        config.username = server_->user();
        config.password = server_->password();
        config.access_mode = AccessMode::read_write;
        PostgreSQLConnector connector;
        ASSERT_TRUE(connector.connect(config)) << connector.getLastError();
        connector.setStatementTimeout(kStatementTimeoutMs);
        QueryResult result;
        std::thread borrower([&] { result = connector.query(sleep, {}); });
        const auto give_up = Clock::now() + kPatience;
        while (kq_test::statementsRunning(*server_, sleep) != "1\n" && Clock::now() < give_up) {
        }
        int64_t before = 0;
        int64_t after = 0;
        {
            auto account = std::make_shared<MemoryAccount>(std::make_unique<CappedLimit>(1u << 30));
            const MemoryAccountScope scope(account);
            // Held throughout, so that a credit the account was never charged shows.
            const std::vector<char> held(64 * 1024, 'h');
            settleThreadMemory();
            before = account->used();
            (connector.*c.stop)();
            settleThreadMemory();
            after = account->used();
        }
        borrower.join();
        EXPECT_FALSE(result.success);
        EXPECT_GT(before, 0);
        EXPECT_EQ(after, before);
    }
}

}  // namespace
}  // namespace korvax::data
