// End-to-end: what the daemon holds of a peer's reply and how long it keeps a transfer open, with
// every built-in science provider pointed at a stand-in on 127.0.0.1 that answers without end,
// answers large, or trickles, and clients on many loopback addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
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

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kBusyText = "Server busy: request memory budget exhausted, try again later";
constexpr const char* kNeverFitsText =
    "Request needs more memory than the request memory budget gives one request";
constexpr const char* kReplyCapText = "exceeds the 32 MiB limit";

// A stand-in science provider and embedding server: a thread per connection, each answering by
// the request's path: the embedding server's probe ("/api/tags") a small JSON document,
// ".../endless" 200 with a chunked body that never ends, ".../large" 200 with kLargeReplyBytes of
// one JSON document, ".../trickle" 200 declaring kTrickleDeclaredBytes and sending one byte every
// kTrickleInterval, anything else a small JSON document. It counts the connections open now:
// one leaves the count as soon as the daemon closes it.
class StandInProvider {
  public:
    static constexpr size_t kLargeReplyBytes = 30 * 1000 * 1000;
    static constexpr size_t kTrickleDeclaredBytes = 1000 * 1000;
    static constexpr auto kTrickleInterval = std::chrono::milliseconds(500);

    StandInProvider() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            listen(listen_fd_, 512) == 0 &&
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~StandInProvider() {
        stopping_ = true;
        shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread& connection : connections_) {
            connection.join();
        }
        close(listen_fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int open() const { return open_.load(); }
    int accepted() const { return accepted_.load(); }

  private:
    void acceptLoop() {
        while (!stopping_) {
            pollfd waiting{listen_fd_, POLLIN, 0};
            if (poll(&waiting, 1, 100) <= 0) {
                continue;
            }
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            ++open_;
            ++accepted_;
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.emplace_back([this, fd] {
                serve(fd);
                close(fd);
                --open_;
            });
        }
    }

    // Whether the daemon has closed `fd` (waiting up to `wait` for it), or the test ends.
    bool gone(int fd, std::chrono::milliseconds wait) const {
        constexpr auto kSlice = std::chrono::milliseconds(100);  // how soon the test's end is seen
        for (auto left = wait; !stopping_; left -= kSlice) {
            pollfd entry{fd, POLLRDHUP, 0};
            const int slice = static_cast<int>(std::min(left, kSlice).count());
            if (poll(&entry, 1, slice) > 0 &&
                (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                return true;
            }
            if (left <= kSlice) {
                return false;
            }
        }
        return true;
    }
    // Sends all of `bytes` unless the daemon goes or the test ends first.
    bool sendAll(int fd, const std::string& bytes) const {
        size_t sent = 0;
        while (sent < bytes.size()) {
            pollfd entry{fd, POLLOUT, 0};
            if (stopping_ || poll(&entry, 1, 100) < 0) {
                return false;
            }
            if ((entry.revents & (POLLHUP | POLLERR)) != 0) {
                return false;
            }
            if ((entry.revents & POLLOUT) == 0) {
                continue;
            }
            const ssize_t n =
                send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return false;
            }
            sent += n > 0 ? static_cast<size_t>(n) : 0;
        }
        return true;
    }

    void serve(int fd) const {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            request.append(buffer, static_cast<size_t>(n));
        }
        const std::string target = request.substr(0, request.find("\r\n"));
        const auto asks = [&target](const char* what) {
            return target.find(what) != std::string::npos;
        };
        const std::string json_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        if (asks("/api/tags")) {
            sendAll(fd, json_head + "Content-Length: 11\r\n\r\n{\"ok\":true}");
            gone(fd, std::chrono::milliseconds(60000));
        } else if (asks("/endless")) {
            const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
            if (!sendAll(fd, json_head + "Transfer-Encoding: chunked\r\n\r\n10000\r\n[" +
                                 std::string(0xffff, ' ') + "\r\n")) {
                return;
            }
            while (sendAll(fd, chunk)) {
            }
        } else if (asks("/large")) {
            const std::string head = json_head +
                                     "Content-Length: " + std::to_string(kLargeReplyBytes) +
                                     "\r\n\r\n{\"data\":\"";
            constexpr size_t kFraming = 11;  // {"data":""}
            const std::string piece(1 << 20, 'L');
            if (!sendAll(fd, head)) {
                return;
            }
            for (size_t left = kLargeReplyBytes - kFraming; left > 0;) {
                const size_t n = std::min(left, piece.size());
                if (!sendAll(fd, piece.substr(0, n))) {
                    return;
                }
                left -= n;
            }
            sendAll(fd, "\"}");
            gone(fd, std::chrono::milliseconds(60000));
        } else if (asks("/trickle")) {
            if (!sendAll(fd, json_head + "Content-Length: " +
                                 std::to_string(kTrickleDeclaredBytes) + "\r\n\r\n")) {
                return;
            }
            for (size_t sent = 0; sent < kTrickleDeclaredBytes && !gone(fd, kTrickleInterval);
                 ++sent) {
                if (!sendAll(fd, " ")) {
                    return;
                }
            }
        } else {
            sendAll(fd, json_head + "Content-Length: 11\r\n\r\n{\"ok\":true}");
            gone(fd, std::chrono::milliseconds(60000));
        }
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> open_{0};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;  // guards connections_
    std::vector<std::thread> connections_;
};

// A direct query of `provider` for `endpoint`, with `timeout_ms` (-1: the default).
std::string scienceQuery(const std::string& provider, const std::string& endpoint, int timeout_ms) {
    json body = {{"provider", provider},
                 {"endpoint", endpoint},
                 {"params", json::object()},
                 {"use_cache", false}};
    if (timeout_ms >= 0) {
        body["timeout_ms"] = timeout_ms;
    }
    return body.dump();
}

std::string address(int i) {
    return "127.0.0." + std::to_string(2 + i);
}

class PeerReplies : public ::testing::Test {
  protected:
    // Starts the daemon (the plain one where there is one and `plain` is asked) at `budget_mib`,
    // its science providers and its embedding server at the stand-in (the server's replies
    // without end).
    void startDaemon(long budget_mib, bool plain) {
        if (plain && !kq_test::plainDaemonBinary().empty()) {
            daemon_.setBinary(kq_test::plainDaemonBinary());
            plain_ = true;
        }
        daemon_.setEnv("KORVAX_SCIENCE_ORIGIN", provider_.url());
        kq_test::startStorageDaemon(daemon_, {{"request_memory_budget_mb", budget_mib},
                                              {"vector_enabled", true},
                                              {"vector_path", daemon_.rootDir() + "/vectors"},
                                              {"embedding_url", provider_.url() + "/endless"},
                                              {"embedding_dimension", 4}});
        // Each provider's requests are also bounded by its rate window: the queries of a test
        // go to the keyless ones in turn.
        const json list = json::parse(
            kq_test::httpGet(daemon_.port(), "/api/v1/science/connectors").body, nullptr, false);
        ASSERT_TRUE(list.is_array());
        for (const json& entry : list) {
            if (entry.value("available", false)) {
                keyless_.push_back(entry.value("id", ""));
            }
        }
        ASSERT_FALSE(keyless_.empty());
    }
    // The `n`th keyless provider, in turn.
    const std::string& provider(int n) const { return keyless_[n % keyless_.size()]; }
    kq_test::HttpResponse query(const std::string& from, const std::string& endpoint, int n) {
        return kq_test::httpRequestFrom(from, daemon_.port(), "POST", "/api/v1/science/query",
                                        scienceQuery(provider(n), endpoint, -1),
                                        {{"Content-Type", "application/json"}});
    }
    // A tenant of its own ("other", key "other.secret") with a SQLite source of its own.
    void addOtherTenant() {
        const std::string database = daemon_.rootDir() + "/other.db";
        std::ofstream(database).flush();  // an empty file is an empty SQLite database
        ASSERT_EQ(
            kq_test::callJson(daemon_, "POST", "/api/v1/data/sources",
                              json{{"id", "other"}, {"type", "sqlite"}, {"path", database}}.dump())
                .status,
            201);
        const json tenant = {
            {"id", "other"}, {"db_access", json::array({"other"})}, {"api_keys", {"other.secret"}}};
        ASSERT_EQ(kq_test::callJson(daemon_, "POST", "/api/v1/tenants", tenant.dump()).status, 201);
    }
    // Sends the `i`th trickling query from `from` with `timeout_ms` (-1: the default) and leaves
    // its connection open; returns it (-1 when it could not be made).
    int sendTrickleQuery(const std::string& from, int i, int timeout_ms) {
        const int fd = kq_test::connectLoopbackFrom(daemon_.port(), from);
        if (fd < 0) {
            return -1;
        }
        const std::string body =
            scienceQuery(provider(i), "/trickle" + std::to_string(i), timeout_ms);
        const std::string text =
            "POST /api/v1/science/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // The other tenant's SQL query and science query, from addresses of their own, are both
    // answered 200 within `wait_seconds` of silence each.
    void expectOthersAnswered(int wait_seconds) {
        const kq_test::HttpResponse sql = kq_test::httpRequestFrom(
            address(200), daemon_.port(), "POST", "/api/v1/data/query",
            json{{"source_id", "other"}, {"sql", "select 1 AS one"}, {"timeout_ms", 15000}}.dump(),
            {{"X-API-Key", "other.secret"}}, wait_seconds);
        EXPECT_EQ(sql.status, 200) << sql.body;
        const kq_test::HttpResponse science = kq_test::httpRequestFrom(
            address(201), daemon_.port(), "POST", "/api/v1/science/query",
            scienceQuery(provider(static_cast<int>(keyless_.size()) - 1), "/small", -1),
            {{"X-API-Key", "other.secret"}}, wait_seconds);
        EXPECT_EQ(science.status, 200) << science.body;
    }
    // The peak resident memory from here on is measured ("5" resets VmHWM to the present size).
    void resetPeak() {
        ASSERT_TRUE(static_cast<bool>(
            std::ofstream("/proc/" + std::to_string(daemon_.pid()) + "/clear_refs") << "5"));
    }

    StandInProvider provider_;
    kq_test::DaemonProcess daemon_;
    bool plain_ = false;
    std::vector<std::string> keyless_;
};

// Replies without end and of 30 MB from many addresses at once at a 64 MiB budget: each reply
// is charged as it comes and refused past its client's share, so the daemon's resident memory
// stays within its idle figure, the budget and the margin, and each request is answered as the
// budget's rules say (413 past the share of an address alone, 503 while others hold it, 400 for
// a reply past its own cap). One address alone, given the room its reply needs, gets it whole.
TEST_F(PeerReplies, RepliesFromManyAddressesAreHeldWithinTheBudget) {
    constexpr long kBudgetMiB = 64;
    constexpr long kResidentMarginMiB = 64;  // the README's margin
    constexpr int kAddresses = 16;
    startDaemon(kBudgetMiB, true);
    ASSERT_EQ(query(address(0), "/small", 0).status, 200);
    const long idle_kib = kq_test::residentKiB(daemon_.pid());
    const auto science = [this](const char* endpoint) {
        return [this, endpoint](int i) { return query(address(i), endpoint, i); };
    };
    struct Row {
        const char* what;
        std::function<kq_test::HttpResponse(int i)> ask;  // the request of the `i`th address
        std::vector<int> statuses;                        // the answers allowed
    };
    const Row table[] = {
        {"science, endless", science("/endless"), {400, 413, 503}},
        {"science, 30 MB", science("/large"), {413, 503}},
        {"embedding, endless",
         [this](int i) {
             return kq_test::httpRequestFrom(address(i), daemon_.port(), "POST",
                                             "/api/v1/vector/embed", R"({"texts":["words"]})",
                                             {{"Content-Type", "application/json"}});
         },
         {413, 502, 503}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        resetPeak();
        std::vector<kq_test::HttpResponse> answers(kAddresses);
        std::vector<std::thread> clients;
        for (int i = 0; i < kAddresses; ++i) {
            clients.emplace_back([&, i] { answers[i] = row.ask(i); });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        const long peak_kib = kq_test::peakResidentKiB(daemon_.pid());
        std::printf("[ measure  ] %s from %d addresses: idle %ld KiB, peak %ld KiB\n", row.what,
                    kAddresses, idle_kib, peak_kib);
        for (const kq_test::HttpResponse& answer : answers) {
            ASSERT_NE(std::find(row.statuses.begin(), row.statuses.end(), answer.status),
                      row.statuses.end())
                << answer.status << " " << answer.body.substr(0, 300);
            const char* text = answer.status == 503   ? kBusyText
                               : answer.status == 413 ? kNeverFitsText
                                                      : kReplyCapText;  // 400 or 502
            EXPECT_NE(answer.body.find(text), std::string::npos) << answer.body.substr(0, 300);
        }
        if (plain_) {
            EXPECT_LE(peak_kib - idle_kib, (kBudgetMiB + kResidentMarginMiB) * 1024);
        }
    }
    EXPECT_EQ(query(address(0), "/small", 0).status, 200);
}

// A 30 MB reply is answered whole where its address's share has room for what the README says a
// reply takes.
TEST_F(PeerReplies, OneAddressAloneGetsItsLargeReply) {
    constexpr long kBudgetMiB = 512;
    startDaemon(kBudgetMiB, true);
    const kq_test::HttpResponse answer = query(address(0), "/large", 0);
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    const json document = json::parse(answer.body, nullptr, false);
    EXPECT_EQ(document.value(json::json_pointer("/data/data"), json()).get<std::string>().size(),
              StandInProvider::kLargeReplyBytes - 11);
}

// Clients on many addresses hang up while their transfers trickle, with no time limit and with
// the default one: the daemon's connections to the provider are gone soon after, and another
// tenant's SQL query and science query are answered meanwhile, though the transfers were more
// than the waiting lane's workers.
TEST_F(PeerReplies, TransfersEndSoonAfterTheirClientsHangUp) {
    constexpr int kClients = 132;  // past the waiting lane's 128 workers
    // Within a second or two of the hang-ups; room for a sanitized daemon on a busy machine.
    constexpr auto kGoneBound = std::chrono::seconds(15);
    constexpr auto kFillBound = std::chrono::seconds(60);
    startDaemon(1024, false);
    addOtherTenant();

    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(sendTrickleQuery(address(i), i, i % 2 == 0 ? 0 : -1));
        ASSERT_GE(clients.back(), 0);
    }
    // The lane's workers all hold a transfer.
    const auto fill_by = Clock::now() + kFillBound;
    while (provider_.open() < 128 && Clock::now() < fill_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(provider_.open(), 128);
    for (const int fd : clients) {
        close(fd);
    }
    const auto hung_up = Clock::now();
    // Shorter than the default time limit of the transfers that have one, which would give
    // the lane its workers back then.
    constexpr int kOthersWaitSeconds = 25;
    std::thread others([this] { expectOthersAnswered(kOthersWaitSeconds); });
    // Only the small query's connection may stay (the stand-in keeps it open until the daemon
    // closes it).
    while (provider_.open() > 1 && Clock::now() < hung_up + kGoneBound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hung_up);
    std::printf(
        "[ measure  ] %d transfers: %d provider connections open %lld ms after the "
        "hang-ups\n",
        kClients, provider_.open(), static_cast<long long>(took.count()));
    EXPECT_LE(provider_.open(), 1);
    others.join();
}

// One address asks for more slow transfers than the waiting lane has workers, its clients staying
// connected: its transfers step aside from the lane's workers while they wait for the peer, up
// to the address's part of the workers stepped aside, and those beyond are answered 503 at once.
// So another address's SQL query and science query are answered meanwhile.
TEST_F(PeerReplies, OneAddressesSlowTransfersLeaveTheLaneToOthers) {
    // Half of the 512 workers that may be stepped aside, as the README says.
    constexpr int kAddressPart = 256;
    constexpr int kClients = kAddressPart + 4;
    constexpr const char* kRefusedText =
        "Server busy: too many of this client's requests wait for a peer, try again later";
    constexpr auto kFillBound = std::chrono::seconds(60);
    constexpr int kOthersWaitSeconds = 25;
    startDaemon(1024, false);
    addOtherTenant();

    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(sendTrickleQuery(address(0), i, 0));
        ASSERT_GE(clients.back(), 0);
    }
    // The address's part of the transfers is open, and the others are answered.
    std::vector<std::string> answers(kClients);
    const auto answered = [&answers] {
        return std::count_if(answers.begin(), answers.end(),
                             [](const std::string& raw) { return !raw.empty(); });
    };
    const auto fill_by = Clock::now() + kFillBound;
    while ((provider_.open() < kAddressPart || answered() < kClients - kAddressPart) &&
           Clock::now() < fill_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int i = 0; i < kClients; ++i) {
            pollfd entry{clients[i], POLLIN, 0};
            char buffer[4096];
            if (poll(&entry, 1, 0) > 0) {
                const ssize_t n = recv(clients[i], buffer, sizeof buffer, MSG_DONTWAIT);
                answers[i].append(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
            }
        }
    }
    std::printf("[ measure  ] %d transfers of one address: %d open, %ld answered\n", kClients,
                provider_.open(), static_cast<long>(answered()));
    EXPECT_EQ(provider_.open(), kAddressPart);
    EXPECT_EQ(answered(), kClients - kAddressPart);
    for (const std::string& raw : answers) {
        if (!raw.empty()) {
            const kq_test::HttpResponse answer = kq_test::parseHttpResponse(raw);
            EXPECT_EQ(answer.status, 503) << raw;
            EXPECT_NE(answer.body.find(kRefusedText), std::string::npos) << raw;
        }
    }
    expectOthersAnswered(kOthersWaitSeconds);
    for (const int fd : clients) {
        close(fd);
    }
}

}  // namespace
