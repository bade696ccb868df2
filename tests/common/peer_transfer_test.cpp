// The libcurl safeguards every outgoing transfer shares, checked on each transfer the daemon
// makes (science provider, forge, embedding server, controller POST, cluster discovery) against
// stand-in servers on 127.0.0.1: http and https only, no reply over kMaxPeerReplyBytes nor past
// its request's memory share, and none going on once its request's client has gone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/curl_transfer.h"
#include "common/memory_account.h"
#include "common/peer_gone.h"
#include "daemon/cluster_discovery.h"
#include "daemon/controller_messages.h"
#include "git/forges/git_forge.h"
#include "kq_test/capped_limit.h"
#include "kq_test/daemon_process.h"
#include "kq_test/invisible_characters.h"
#include "kq_test/stub_controller.h"
#include "kq_test/stub_embedder.h"
#include "science/science_transfer.h"
#include "vector/embedding_provider.h"

namespace korvax::data {
namespace {

using nlohmann::json;

TEST(PeerUrls, OnlyHttpAndHttpsUrlsAreAccepted) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1:11434", true},
        {"https://api.example.org/v1", true},
        {"HTTP://Example.org", true},
        {"https://user:secret@host/", true},
        {"gopher://127.0.0.1:70/_raw", false},
        {"file:///etc/hostname", false},
        {"dict://127.0.0.1:11211/stats", false},
        {"ftp://host/x", false},
        {"ldap://host", false},
        {"127.0.0.1:11434", false},
        {"//host/x", false},
        {"http://", false},
        {" http://host", false},
        {"", false},
        {"http://host/x\r\nX-Injected: 1", false},
        {"http://host/a b", false},
        {"http://host/\t", false},
        {"http://host/\x7f", false},
        {std::string("http://host/\0x", 14), false},
        // Blanks and controls of every script (U+00A0, U+2028, U+2029, U+0085, U+009B,
        // U+3000, U+200B, U+202E, U+FEFF, U+1680), bytes that are not UTF-8 (an overlong
        // space among them); letters of other scripts are taken.
        {"http://host/a\xc2\xa0z", false},
        {"http://host/x\xe2\x80\xa8X: 1", false},
        {"http://host/x\xe2\x80\xa9", false},
        {"http://host/\xc2\x85", false},
        {"http://host/\xc2\x9b", false},
        {"http://host\xe3\x80\x80/", false},
        {"http://host\xe2\x80\x8b.example/", false},
        {"http://host/\xe2\x80\xaetxt.exe", false},
        {"http://host/\xef\xbb\xbf", false},
        {"http://host/\xe1\x9a\x80", false},
        {"http://host/\xff", false},
        {"http://host/\xc0\xa0", false},
        {"https://m\xc3\xbcnchen.example/caf\xc3\xa9", true},
        // A host is named.
        {"http:///x", false},
        {"http:////x", false},
        {"https://user:pw@/x", false},
        {"http://:8080/x", false},
        {"http://[::1]:8080/x", true},
        {"http://[]/x", false},
    };
    for (const auto& [url, accepted] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(isHttpUrl(url), accepted);
    }
}

// One check for every URL set for a peer: why it is refused, and an empty one only where a URL
// is needed.
TEST(PeerUrls, PeerUrlErrorNamesWhyAUrlIsRefused) {
    struct Case {
        std::string url;
        bool required;
        std::string error;
    };
    const std::string control =
        "URL must not hold control characters, blanks or invisible characters";
    const std::vector<Case> cases = {
        {"https://api.example.org/v1", true, ""},
        {"", false, ""},
        {"", true, "URL must not be empty"},
        {"http://host/x\r\nX: y", false, control + " (U+000D)"},
        {"http://host /x", true, control + " (U+0020)"},
        {"gopher://host/_x", false, "URL must start with http:// or https://"},
        {"host:80", true, "URL must start with http:// or https://"},
        {"http://host/a\xc2\xa0z", false, control + " (U+00A0)"},
        {"http://host/\xe2\x80\xa8", true, control + " (U+2028)"},
        {"http://host/\xff", true, control + " (byte 0xFF)"},
        {"http:///x", false, "URL must name a host"},
        {"http://user@:1/x", true, "URL must name a host"},
        // The last "@" of the authority ends the user information: one before it is the
        // password's own, which libcurl cannot read unless written as %40.
        {"http://user:p@ss@host/x", true,
         "URL user information must not hold \"@\" (write it as %40)"},
        {"http://u@v@host", true, "URL user information must not hold \"@\" (write it as %40)"},
        {"http://user:p%40ss@host/x", true, ""},
        {"http://user:pass@host/x?to=a@b", true, ""},
        {"http://host/x@y", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(peerUrlError(c.url, c.required), c.error);
    }
}

// Every default-ignorable or format character is refused wherever it stands, by name; visible
// letters of other scripts are taken.
TEST(PeerUrls, InvisibleCharactersAreRefusedByName) {
    for (const kq_test::InvisibleCharacter& c : kq_test::invisibleCharacters()) {
        SCOPED_TRACE(c.name);
        const std::string refused =
            "URL must not hold control characters, blanks or invisible characters (" + c.name + ")";
        for (const std::string& url :
             {"http://ho" + c.utf8 + "st/", "http://host/a" + c.utf8 + "b",
              "http://user:pw" + c.utf8 + "@host/", "http://host/?q=" + c.utf8,
              "http://host/#" + c.utf8, "https://" + c.utf8 + "host/"}) {
            EXPECT_EQ(peerUrlError(url, false), refused);
            EXPECT_FALSE(isHttpUrl(url));
        }
    }
    for (uint32_t visible : {0xE9u, 0x4E2Du, 0x1F600u, 0x0627u, 0xAC00u, 0x17B6u, 0xFFFDu}) {
        SCOPED_TRACE(visible);
        EXPECT_EQ(peerUrlError("http://host/" + kq_test::utf8Of(visible), true), "");
    }
}

// The table of invisible characters holds every format character (category Cf) that Python's
// Unicode database knows, and its ranges are ordered and apart.
TEST(PeerUrls, TheInvisibleTableHoldsEveryFormatCharacter) {
    const std::string command = std::string(KQ_PYTHON3) +
                                " -c \"import sys, unicodedata; print(' '.join(str(c) for c in "
                                "range(sys.maxunicode + 1) if unicodedata.category(chr(c)) == "
                                "'Cf'))\"";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listed;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        listed.append(buffer, got);
    }
    ASSERT_EQ(pclose(pipe), 0);
    std::istringstream numbers(listed);
    size_t count = 0;
    for (uint32_t cp; numbers >> cp; ++count) {
        SCOPED_TRACE(cp);
        EXPECT_TRUE(isBlankOrControlCodePoint(cp));
    }
    EXPECT_GT(count, 150u);  // Unicode 14 has 161
    for (size_t i = 0; i < std::size(kInvisibleCodePoints); ++i) {
        EXPECT_LE(kInvisibleCodePoints[i].first, kInvisibleCodePoints[i].last);
        if (i > 0) {
            EXPECT_GT(kInvisibleCodePoints[i].first, kInvisibleCodePoints[i - 1].last + 1);
        }
    }
}

TEST(PeerUrls, AUrlWithoutASchemeMeansHttp) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"controller.local:8080/base", "http://controller.local:8080/base"},
        {"controller.local", "http://controller.local"},
        {"[::1]:8080", "http://[::1]:8080"},
        {"http://host:1", "http://host:1"},
        {"HTTPS://host", "HTTPS://host"},
        // Other schemes stay as they are, to be refused.
        {"gopher://host:70/_x", "gopher://host:70/_x"},
        {"file:/etc/hostname", "file:/etc/hostname"},
        {"mailto:someone", "mailto:someone"},
        {"", ""},
    };
    for (const auto& [url, meant] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(withDefaultHttpScheme(url), meant);
    }
}

TEST(PeerUrls, RedirectsKeepToTheOriginButForTheSameHostsUpgradeToHttps) {
    struct Case {
        std::string from;
        std::string to;
        bool followed;
    };
    const std::vector<Case> cases = {
        {"http://data.example.org/a", "http://data.example.org/b", true},
        {"http://data.example.org/a", "https://data.example.org/a", true},
        {"http://data.example.org:80/a", "https://DATA.example.org:443/a", true},
        {"http://user:pw@data.example.org/a", "https://data.example.org/a", true},
        // Not an upgrade of the same host on the default ports.
        {"https://data.example.org/a", "http://data.example.org/a", false},
        {"http://data.example.org/a", "https://other.example.org/a", false},
        {"http://data.example.org/a", "https://data.example.org:8443/a", false},
        {"http://data.example.org:8080/a", "https://data.example.org/a", false},
        {"http://data.example.org:8080/a", "https://data.example.org:8443/a", false},
        {"http://data.example.org/a", "https://data.example.org.evil.test/a", false},
        {"http://data.example.org/a", "ftp://data.example.org/a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        EXPECT_EQ(isSameOriginRedirect(urlOrigin(c.from), c.to), c.followed);
    }
}

// The follow itself: a walk that keeps to its origin goes on from http://host/ to
// https://host/ and is answered over TLS. The host's default ports are pointed at a local
// stand-in that answers http on one port and https on another (with a certificate made here).
TEST(PeerTransfers, SameOriginWalkFollowsTheHostsUpgradeToHttps) {
    const std::string dir = kq_test::makeTempDir("kq-upgrade-tls-");
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=upgrade.test "
        "-addext subjectAltName=DNS:upgrade.test,DNS:other.test -keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
    kq_test::StubController stand_in;
    ASSERT_TRUE(stand_in.start(dir + "/cert.pem", dir + "/key.pem")) << stand_in.error();
    const std::string plain = std::to_string(stand_in.port());
    const std::string tls = std::to_string(stand_in.tlsPort());
    struct Case {
        std::string location;
        bool followed;
    };
    const std::vector<Case> cases = {
        {"https://upgrade.test/landed", true},
        {"https://upgrade.test:8443/landed", false},
        {"https://other.test/landed", false},
    };
    initCurlOnce();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        ASSERT_TRUE(stand_in.script("/moved", {{302, "", {{"Location", c.location}}}}));
        ASSERT_TRUE(stand_in.script("/landed", {{200, R"({"landed":true})"}}));
        std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
        curl_slist* routes = nullptr;
        for (const std::string& route :
             {"upgrade.test:80:127.0.0.1:" + plain, "upgrade.test:443:127.0.0.1:" + tls,
              "upgrade.test:8443:127.0.0.1:" + tls, "other.test:443:127.0.0.1:" + tls}) {
            routes = curl_slist_append(routes, route.c_str());
        }
        const std::string ca = dir + "/cert.pem";
        PeerReply reply;
        const RedirectWalk walk =
            walkRedirects(handle.get(), TransferHop{"http://upgrade.test/moved", "GET", false},
                          /*same_origin_only=*/true, reply, [&](CURL* h, const TransferHop&) {
                              curl_easy_setopt(h, CURLOPT_CONNECT_TO, routes);
                              curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
                              curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
                          });
        curl_slist_free_all(routes);
        EXPECT_EQ(walk.code, CURLE_OK);
        if (c.followed) {
            EXPECT_EQ(walk.refused_redirect, "");
            EXPECT_EQ(walk.status, 200);
            EXPECT_EQ(reply.body, R"({"landed":true})");
            const auto landed = stand_in.waitForRequests("/landed", 1);
            ASSERT_EQ(landed.size(), 1u);
            EXPECT_TRUE(landed[0].tls);
        } else {
            EXPECT_EQ(walk.refused_redirect, c.location);
            EXPECT_EQ(walk.status, 302);
        }
    }
    EXPECT_EQ(stand_in.waitForRequests("/landed", 2, std::chrono::milliseconds(200)).size(), 1u);
    std::filesystem::remove_all(dir);
}

TEST(PeerUrls, OriginsNameSchemeHostAndPortButNoCredentials) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:8080/a?b", "http://127.0.0.1:8080"},
        {"https://Host.example/x", "https://host.example:443"},
        {"http://user:TOKEN@host/x", "http://host:80"},
        {"not a url", ""},
    };
    for (const auto& [url, origin] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(urlOrigin(url), origin);
    }
}

// One transfer of each kind the daemon makes, to `url` (a base URL the transfer adds its own
// path to); what it reported: an error text, or "" when it succeeded.
struct PeerTransfer {
    std::string name;
    std::string path;  // the path the transfer asks for below the base URL
    std::function<std::string(const std::string& url)> run;
};

// The science request's own timeout: the reply's limit, not the clock, must end the transfer, and
// a busy machine takes many seconds over the 32 MiB a stand-in sends before the limit is met.
constexpr int32_t kScienceTimeoutMs = 300 * 1000;

std::vector<PeerTransfer> everyTransfer() {
    return {
        {"science provider", "/data",
         [](const std::string& url) {
             const ScienceResponse response =
                 httpRequest(url + "/data", "GET", {}, "", kScienceTimeoutMs, PeerSecrets{});
             return response.success ? std::string() : response.error;
         }},
        {"forge", "/api/v1/user",
         [](const std::string& url) {
             git::ForgeConfig config;
             config.type = git::ForgeType::Gitea;
             config.api_url = url + "/api/v1";
             std::string error;
             const json reply = git::forgeRequest(config, "GET", "/user", nullptr, 0, error);
             return reply.is_null() ? error : std::string();
         }},
        {"controller", "/api/v1/cluster/register",
         [](const std::string& url) {
             json reply;
             std::string error;
             const bool posted =
                 postJson(url + "/api/v1/cluster/register", json::object(), reply, &error);
             return posted ? std::string() : error.empty() ? "failed" : error;
         }},
        {"cluster discovery", korvax::discovery::kClusterResourcesPath,
         [](const std::string& url) {
             korvax::discovery::ClusterDiscovery discovery;
             discovery.configure(url, 1000);
             json document;
             return discovery.fetchResources(document) ? std::string() : std::string("failed");
         }},
        {"embedding server", "/api/embeddings",
         [](const std::string& url) {
             auto provider = OllamaEmbeddingProvider::create(url, "m", 4);
             std::string error;
             const Embedding vector = provider->embed("some words", &error);
             return vector.empty() ? (error.empty() ? "failed" : error) : std::string();
         }},
        {"embedding probe", "/api/tags",
         [](const std::string& url) {
             auto provider = OllamaEmbeddingProvider::create(url, "m", 4);
             return provider->isAvailable() ? std::string() : std::string("failed");
         }},
    };
}

// A listening socket on 127.0.0.1 that only tells whether anyone connected to it.
class SilentListener {
  public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~SilentListener() { close(fd_); }
    int port() const { return port_; }
    bool connected() const {
        pollfd waiting{fd_, POLLIN, 0};
        return poll(&waiting, 1, 0) > 0;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// "gopher://127.0.0.1:PORT/_..." delivered raw bytes to a local service and "file:///..." told
// whether a file exists: no transfer may use any scheme but http and https.
TEST(PeerTransfers, NoTransferUsesASchemeOtherThanHttpOrHttps) {
    SilentListener local_service;
    ASSERT_GT(local_service.port(), 0);
    const std::string port = std::to_string(local_service.port());
    for (const PeerTransfer& transfer : everyTransfer()) {
        for (const std::string& base : std::vector<std::string>{
                 "gopher://127.0.0.1:" + port + "/_x", "dict://127.0.0.1:" + port, "file:///etc"}) {
            SCOPED_TRACE(transfer.name + " to " + base);
            testing::internal::CaptureStderr();
            EXPECT_NE(transfer.run(base), "");
            testing::internal::GetCapturedStderr();
            EXPECT_FALSE(local_service.connected());
        }
    }
}

// A reply over the limit fails its request with an error naming the peer, and the transfer is
// cut when the limit is passed: with a Content-Length before the body is read, without one in
// the write callback (the stand-in would otherwise send 40 MiB).
TEST(PeerTransfers, RepliesOverTheLimitFailNamingThePeer) {
    constexpr int kTransferAttempts = 5;
    kq_test::StubController stub;
    ASSERT_TRUE(stub.start()) << stub.error();
    const std::string origin = stub.url();
    constexpr int kMiB = 1024 * 1024;
    const std::string megabyte(kMiB, 'x');
    struct Expected {
        std::string name;
        std::string error;  // returned by the transfer; "" when only logged
        std::string logged;
    };
    const std::vector<Expected> expected = {
        {"science provider", "Reply from " + origin + " exceeds the 32 MiB limit", ""},
        {"forge", "Reply from forge " + origin + " exceeds the 32 MiB limit", ""},
        {"controller", "Reply from controller " + origin + " exceeds the 32 MiB limit", ""},
        {"cluster discovery", "failed",
         "Reply from controller " + origin + " exceeds the 32 MiB limit"},
        {"embedding server", "Reply from embedding server " + origin + " exceeds the 32 MiB limit",
         "Reply from embedding server " + origin + " exceeds the 32 MiB limit"},
    };
    const std::vector<PeerTransfer> transfers = everyTransfer();
    for (bool announce_length : {true, false}) {
        for (const Expected& want : expected) {
            const auto transfer = std::find_if(transfers.begin(), transfers.end(),
                                               [&](const auto& t) { return t.name == want.name; });
            ASSERT_NE(transfer, transfers.end());
            SCOPED_TRACE(want.name + (announce_length ? " with length" : " without length"));
            kq_test::StubReply big{200, megabyte};
            big.repeat = 40;
            big.announce_length = announce_length;
            ASSERT_TRUE(stub.script(transfer->path, {big}));
            // The peers' own timeouts (ten seconds for the controller) are fixed: a machine too
            // busy to pass 32 MiB through loopback within one says nothing of the limit, so a
            // transfer that ends otherwise is tried again before its answer counts.
            std::string error;
            std::string log;
            for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
                testing::internal::CaptureStderr();
                error = transfer->run(origin);
                log = testing::internal::GetCapturedStderr();
                if (error == want.error) {
                    break;
                }
            }
            EXPECT_EQ(error, want.error);
            if (!want.logged.empty()) {
                EXPECT_NE(log.find(want.logged), std::string::npos) << log.substr(0, 500);
            }
            ASSERT_TRUE(stub.script(transfer->path, {}));
        }
    }
    // A reply within the limit still arrives whole.
    kq_test::StubReply fits{200, "\"" + std::string(2 * kMiB, 'y') + "\""};
    ASSERT_TRUE(stub.script("/data", {fits}));
    const ScienceResponse response = httpRequest(origin + "/data", "GET", {}, "", 0, PeerSecrets{});
    ASSERT_TRUE(response.success) << response.error;
    EXPECT_EQ(response.data.get_ref<const std::string&>().size(), size_t{2} * kMiB);
}

// Runs `transfer` to `url` as a request's work: under the armed `account`, for the client on
// `client_fd` (-1: none). What it reported; a refusal thrown by its own allocations counts as
// an error.
std::string runForRequest(const PeerTransfer& transfer, const std::string& url,
                          const std::shared_ptr<MemoryAccount>& account, int client_fd = -1) {
    const RequestClientScope client(client_fd);
    const MemoryAccountScope scope(account);
    const ArmedMemoryAccount armed;
    try {
        return transfer.run(url);
    } catch (const MemoryLimitExceeded& refused) {
        return refused.what();
    }
}

// The bytes of a reply are charged to its request as they come and refused past its share: the
// transfer is cut there, the request's account notes the refusal that answers it (413 where the
// reply could never fit), and it never held the rest. With a length announced the room is asked
// for at the first bytes; without one it grows until refused.
TEST(PeerTransfers, RepliesPastTheRequestsShareAreCutWhereTheShareEnds) {
    constexpr uint64_t kShare = uint64_t{8} << 20;
    // What the account may hold past the share: its chunks, and the error text built after.
    constexpr int64_t kSlack = int64_t{2} << 20;
    kq_test::StubController stub;
    ASSERT_TRUE(stub.start()) << stub.error();
    for (bool announce_length : {true, false}) {
        for (const PeerTransfer& transfer : everyTransfer()) {
            SCOPED_TRACE(transfer.name + (announce_length ? " with length" : " without length"));
            kq_test::StubReply big{200, std::string(1 << 20, 'x')};
            big.repeat = 20;
            big.announce_length = announce_length;
            ASSERT_TRUE(stub.script(transfer.path, {big}));
            auto account = std::make_shared<MemoryAccount>(std::make_unique<CappedLimit>(kShare));
            testing::internal::CaptureStderr();
            const std::string error = runForRequest(transfer, stub.url(), account);
            testing::internal::GetCapturedStderr();
            EXPECT_NE(error, "");
            EXPECT_EQ(account->refusal(), MemoryRefusal::kNeverFits);
            EXPECT_LE(account->peak(), static_cast<int64_t>(kShare) + kSlack);
            ASSERT_TRUE(stub.script(transfer.path, {}));
        }
    }
}

// A transfer made for a request ends soon after the request's client has gone, though the peer
// sends nothing and the transfer has no time limit of its own (or a long one); the request's
// libraries are stopped with it.
TEST(PeerTransfers, ATransferEndsSoonAfterItsRequestsClientHasGone) {
    // How long after its client went a transfer may take to end: within about a second, and
    // room for a busy machine under a sanitizer; far below the silent peer's wait.
    constexpr auto kEndBound = std::chrono::seconds(8);
    constexpr int kSilentPeerMs = 120 * 1000;
    constexpr auto kClientStays = std::chrono::milliseconds(300);
    kq_test::StubController stub;
    ASSERT_TRUE(stub.start()) << stub.error();
    std::vector<PeerTransfer> transfers = everyTransfer();
    transfers.push_back(
        {"science provider without a time limit", "/data", [](const std::string& url) {
             const ScienceResponse response =
                 httpRequest(url + "/data", "GET", {}, "", 0, PeerSecrets{});
             return response.success ? std::string() : response.error;
         }});
    for (const PeerTransfer& transfer : transfers) {
        SCOPED_TRACE(transfer.name);
        kq_test::StubReply silent{200, "{}"};
        silent.delay_ms = kSilentPeerMs;
        ASSERT_TRUE(stub.script(transfer.path, {silent}));
        int client[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0);
        std::thread hang_up([&client, kClientStays] {
            std::this_thread::sleep_for(kClientStays);
            close(client[1]);
        });
        auto account = std::make_shared<MemoryAccount>(std::make_unique<CappedLimit>(1u << 30));
        const auto started = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        const std::string error = runForRequest(transfer, stub.url(), account, client[0]);
        testing::internal::GetCapturedStderr();
        const auto took = std::chrono::steady_clock::now() - started;
        hang_up.join();
        close(client[0]);
        EXPECT_NE(error, "");
        EXPECT_LT(took, kClientStays + kEndBound);
        EXPECT_TRUE(account->librariesStopped());
        ASSERT_TRUE(stub.script(transfer.path, {}));
    }
}

}  // namespace
}  // namespace korvax::data
