// Checks the server makes from a request's header block, through the running binary: header
// lines another server would read differently, refusals sent instead of "100 Continue", and
// state-changing requests that a browser marks as coming from a page of another origin.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kq_test/daemon_folders.h"
#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

namespace {

using kq_test::DaemonProcess;
using kq_test::HttpResponse;
using namespace std::string_literals;

constexpr const char* kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr const char* kTenantWithKey = R"({"id":"rc","api_keys":["rc.right-key"]})";

class RequestChecksTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        daemon_ = std::make_unique<DaemonProcess>();
        ASSERT_TRUE(daemon_->start()) << daemon_->output();
        ASSERT_EQ(kq_test::httpRequest(port(), "POST", "/api/v1/tenants", kTenantWithKey).status,
                  201);
    }
    static void TearDownTestSuite() { daemon_.reset(); }
    static int port() { return daemon_->port(); }
    static std::string hostHeader() { return "127.0.0.1:" + std::to_string(port()); }

    // Sends a PUT of `body` to the tenant "rc"'s file `name` with `headers` (complete lines).
    static HttpResponse put(const std::string& name, const std::string& headers,
                            const std::string& body = "hello") {
        return kq_test::sendRaw(port(), "PUT /api/v1/storage/rc/" + name +
                                            " HTTP/1.1\r\nHost: " + hostHeader() +
                                            "\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\n" + headers + "\r\n" + body);
    }
    static bool stored(const std::string& name) {
        return kq_test::httpGet(port(), "/api/v1/storage/rc/" + name).status == 200;
    }

    static std::unique_ptr<DaemonProcess> daemon_;
};
std::unique_ptr<DaemonProcess> RequestChecksTest::daemon_;

// Every refusal of a foreign Host begins so, then names the refused Host (or what was wrong
// with the Host headers).
constexpr const char* kForeignHostRefused =
    "Request to a host name this daemon does not know refused: ";

std::string errorOf(const HttpResponse& reply) {
    return nlohmann::json::parse(reply.body, nullptr, false).value("error", "");
}

TEST_F(RequestChecksTest, HeaderLinesWithBlanksBeforeTheColonOrFoldedAreRefused) {
    struct Case {
        const char* name;
        std::string headers;
    };
    const Case cases[] = {
        {"blank before the colon", "X-API-Key : rc.wrong\r\n"},
        {"tab before the colon", "X-API-Key\t: rc.wrong\r\n"},
        {"key folded onto the line before", "X-Note: a\r\n X-API-Key: rc.wrong\r\n"},
        {"tab-folded key", "X-Note: a\r\n\tX-API-Key: rc.wrong\r\n"},
        {"folded Content-Length", "X-Note: a\r\n Content-Length: 2\r\n"},
        {"line without a colon", "X-API-Key rc.wrong\r\n"},
        // Another server would end the line at a bare CR or LF, or the value at a NUL.
        {"bare CR in a value", "X-Note: a\rX-API-Key: rc.wrong\r\n"},
        {"bare LF in a value", "X-Note: a\nX-API-Key: rc.wrong\r\n"},
        {"NUL in a value", "X-Note: a\0b\r\n"s},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "folded-" + std::to_string(n++) + ".txt";
        const HttpResponse reply = put(name, c.headers);
        EXPECT_EQ(reply.status, 400) << reply.raw;
        EXPECT_EQ(errorOf(reply), "Malformed header line");
        EXPECT_FALSE(stored(name));
    }
    // The same headers well formed still act as before.
    EXPECT_EQ(put("plain.txt", "X-API-Key: rc.wrong\r\n").status, 401);
    EXPECT_EQ(put("plain.txt", "X-API-Key:rc.right-key\r\n").status, 201);
}

// Sends a header block that asks for "100 Continue" and returns the first answer the server
// gives to it, without sending the body.
std::string firstAnswerToExpect(int port, const std::string& head) {
    const int fd = kq_test::connectLoopback(port);
    if (fd < 0) {
        return "";
    }
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // The interim line or a whole refusal; a refusal ends with the server's close.
    while (answer.find(kContinueLine) != 0 && answer.find("\r\n\r\n{") == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

TEST_F(RequestChecksTest, MoreThanOneKeyHeaderIsRefusedWhicheverComesFirst) {
    ASSERT_EQ(kq_test::httpRequest(port(), "POST", "/api/v1/tenants",
                                   R"({"id":"rc2","api_keys":["rc2.other-key"]})")
                  .status,
              201);
    struct Case {
        const char* name;
        std::string headers;
    };
    const Case cases[] = {
        {"right key, then a wrong one", "X-API-Key: rc.right-key\r\nX-API-Key: rc.wrong\r\n"},
        {"wrong key, then the right one", "X-API-Key: rc.wrong\r\nX-API-Key: rc.right-key\r\n"},
        {"keys of two tenants", "X-API-Key: rc.right-key\r\nx-api-key: rc2.other-key\r\n"},
        {"the same key twice", "X-API-Key: rc.right-key\r\nX-API-Key: rc.right-key\r\n"},
        {"two bearer tokens",
         "Authorization: Bearer rc.right-key\r\nAuthorization: Bearer rc2.other-key\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse reply = put("twice.txt", c.headers);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(errorOf(reply), "More than one X-API-Key or Authorization header");
        EXPECT_FALSE(stored("twice.txt"));
    }
    // One key alone still acts.
    EXPECT_EQ(put("once.txt", "X-API-Key: rc.right-key\r\n").status, 201);
}

TEST_F(RequestChecksTest, RefusalsDecidedByTheHeadersComeInsteadOfContinue) {
    struct Case {
        const char* name;
        std::string headers;
        std::string status_line;  // the first line of the first answer
    };
    const Case cases[] = {
        {"wrong key", "X-API-Key: rc.wrong\r\n", "HTTP/1.1 401 Unauthorized"},
        {"wrong bearer token", "Authorization: Bearer rc.wrong\r\n", "HTTP/1.1 401 Unauthorized"},
        {"two keys", "X-API-Key: rc.right-key\r\nX-API-Key: rc.wrong\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"page of another origin", "Sec-Fetch-Site: cross-site\r\n", "HTTP/1.1 403 Forbidden"},
        {"right key", "X-API-Key: rc.right-key\r\n", "HTTP/1.1 100 Continue"},
        {"no key", "", "HTTP/1.1 100 Continue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head =
            "PUT /api/v1/storage/rc/continued.txt HTTP/1.1\r\nHost: " + hostHeader() +
            "\r\nContent-Length: 1000000\r\n" + c.headers + "Expect: 100-continue\r\n\r\n";
        const std::string answer = firstAnswerToExpect(port(), head);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << answer;
    }
    // A body larger than the server takes is refused at its header block too.
    const std::string too_large = firstAnswerToExpect(
        port(),
        "PUT /api/v1/storage/rc/big.bin HTTP/1.1\r\nContent-Length: 99999999999\r\n"
        "Expect: 100-continue\r\n\r\n");
    EXPECT_EQ(too_large.substr(0, too_large.find("\r\n")), "HTTP/1.1 413 Content Too Large")
        << too_large;
}

TEST_F(RequestChecksTest, NoContinueForHttp10Clients) {
    const int fd = kq_test::connectLoopback(port());
    ASSERT_GE(fd, 0);
    const std::string head =
        "PUT /api/v1/storage/rc/old-client.txt HTTP/1.0\r\nContent-Length: 5\r\n"
        "Expect: 100-continue\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // An HTTP/1.0 client sends its body without waiting; give the server the moment in which it
    // would have answered the header block alone (once it has read it).
    EXPECT_TRUE(kq_test::awaitReadByServer(fd, port()));
    pollfd watched{fd, POLLIN, 0};
    poll(&watched, 1, 1000);
    ASSERT_EQ(send(fd, "hello", 5, MSG_NOSIGNAL), 5);
    const std::string answer = kq_test::receiveUntilClose(fd);
    close(fd);
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    EXPECT_EQ(kq_test::parseHttpResponse(answer).status, 201) << answer;
}

TEST_F(RequestChecksTest, StateChangesFromPagesOfAnotherOriginAreRefusedAndDoNothing) {
    const std::string self = "http://" + hostHeader();
    struct Case {
        const char* name;
        std::string headers;
        int status;
    };
    const Case cases[] = {
        {"cross-site fetch", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"same-site fetch (another port or subdomain)", "Sec-Fetch-Site: same-site\r\n", 403},
        {"same-origin fetch", "Sec-Fetch-Site: same-origin\r\n", 201},
        {"typed or bookmarked", "Sec-Fetch-Site: none\r\n", 201},
        {"Sec-Fetch-Site decides over Origin",
         "Sec-Fetch-Site: same-origin\r\nOrigin: https://dashboard.example\r\n", 201},
        {"Origin of another host", "Origin: http://attacker.example\r\n", 403},
        {"Origin of another port", "Origin: http://127.0.0.1:1\r\n", 403},
        {"opaque Origin", "Origin: null\r\n", 403},
        {"Origin of the daemon itself", "Origin: " + self + "\r\n", 201},
        {"no browser headers", "", 201},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "origin-" + std::to_string(n++) + ".txt";
        const HttpResponse reply = put(name, c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_EQ(stored(name), c.status == 201);
        if (c.status == 403) {
            EXPECT_EQ(errorOf(reply).rfind("Cross-origin request refused: ", 0), 0u);
        }
    }
    // Reads stay open to every page that reaches the daemon by one of its names, as before (the
    // browser keeps the answer from a page of another origin).
    const HttpResponse read =
        kq_test::sendRaw(port(), "GET /health HTTP/1.1\r\nHost: " + hostHeader() +
                                     "\r\nSec-Fetch-Site: cross-site\r\nOrigin: null\r\n\r\n");
    EXPECT_EQ(read.status, 200);
}

// A request line is read as exactly three words; one that another server would split
// differently acts on nothing.
TEST_F(RequestChecksTest, RequestLinesOtherThanMethodTargetVersionActOnNothing) {
    ASSERT_EQ(put("victim.txt", "", "original").status, 201);
    ASSERT_EQ(
        kq_test::httpRequest(port(), "POST", "/api/v1/tenants", R"({"id":"victimtenant"})").status,
        201);
    const std::string victim = "/api/v1/storage/rc/victim.txt";
    struct Case {
        const char* name;
        std::string line;
        std::string body;
    };
    const Case cases[] = {
        {"a fourth word", "DELETE " + victim + " x HTTP/1.1", ""},
        {"tab inside the target", "DELETE " + victim + "\tother HTTP/1.1", ""},
        {"vertical tab inside the target", "DELETE " + victim + "\vother HTTP/1.1", ""},
        {"form feed inside the target", "DELETE " + victim + "\fother HTTP/1.1", ""},
        {"tab between method and target", "DELETE\t" + victim + " HTTP/1.1", ""},
        {"two spaces", "DELETE  " + victim + " HTTP/1.1", ""},
        {"a word after the version", "DELETE " + victim + " HTTP/1.1 x", ""},
        {"another version", "DELETE " + victim + " HTTP/2.0", ""},
        {"no version", "DELETE " + victim, ""},
        {"overwrite by a fourth word", "PUT " + victim + " x HTTP/1.1", "overwritten"},
        {"read of the first word of a blank name", "GET /api/v1/storage/rc/victim.txt b HTTP/1.1",
         ""},
        {"tenant deletion with a tab", "DELETE /api/v1/tenants/victimtenant\tsomeone-else HTTP/1.1",
         R"({"force":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse reply =
            kq_test::sendRaw(port(), c.line + "\r\nHost: " + hostHeader() + "\r\nContent-Length: " +
                                         std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
        EXPECT_EQ(reply.status, 400) << reply.raw;
        EXPECT_EQ(errorOf(reply), "Malformed request line");
    }
    const HttpResponse kept = kq_test::httpGet(port(), victim);
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.body, "original");
    EXPECT_EQ(kq_test::httpGet(port(), "/api/v1/tenants/victimtenant").status, 200);
}

// A page of a name that an attacker points at the daemon's address (DNS rebinding) is
// same-origin with it: the Host header, which names the attacker's name, tells it apart, and
// it is the only header such a page's reads are sure to carry.
TEST_F(RequestChecksTest, RequestsUnderANameThatIsNotTheDaemonsAreRefused) {
    const std::string p = std::to_string(port());
    const std::string rebound = "Host: evil.example:" + p + "\r\nOrigin: http://evil.example:" + p +
                                "\r\nSec-Fetch-Site: same-origin\r\n";
    char own_name[256] = {};
    ASSERT_EQ(gethostname(own_name, sizeof(own_name) - 1), 0);
    struct Case {
        const char* name;
        std::string request_line;
        std::string headers;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"tenant created by a rebound page", "POST /api/v1/tenants HTTP/1.1", rebound,
         R"({"id":"rebound"})", 403},
        {"file read by a rebound page", "GET /api/v1/storage/rc/victim.txt HTTP/1.1", rebound, "",
         403},
        {"Origin alone marks a browser", "GET /api/v1/tenants HTTP/1.1",
         "Host: evil.example\r\nOrigin: http://evil.example\r\n", "", 403},
        {"any Sec-Fetch header marks a browser", "GET /health HTTP/1.1",
         "Host: evil.example\r\nSec-Fetch-Mode: cors\r\n", "", 403},
        {"no Host at all", "GET /health HTTP/1.1", "Origin: http://evil.example\r\n", "", 403},
        {"two Host headers", "GET /health HTTP/1.1",
         "Host: 127.0.0.1\r\nHost: evil.example\r\nSec-Fetch-Site: none\r\n", "", 403},
        {"a state change on the dashboard's path", "POST /dashboard HTTP/1.1", rebound, "", 403},
        {"the dashboard's pages", "GET /dashboard HTTP/1.1", rebound, "", 403},
        {"a dashboard page", "GET /dashboard/storage HTTP/1.1", rebound, "", 403},
        // A rebound page's same-origin GET carries neither Origin nor any Sec-Fetch header.
        {"a read without browser headers", "GET /api/v1/tenants HTTP/1.1",
         "Host: evil.example:" + p + "\r\n", "", 403},
        {"a file read without browser headers", "GET /api/v1/storage/rc/victim.txt HTTP/1.1",
         "Host: evil.example:" + p + "\r\n", "", 403},
        {"two Host headers without browser headers", "GET /health HTTP/1.1",
         "Host: 127.0.0.1\r\nHost: evil.example\r\n", "", 403},
        {"no Host and no browser headers (an HTTP/1.0 tool)", "GET /api/v1/tenants HTTP/1.0", "",
         "", 200},
        {"localhost", "POST /api/v1/tenants HTTP/1.1",
         "Host: localhost:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n",
         R"({"id":"by-localhost"})", 201},
        {"localhost in capitals, fully qualified", "GET /health HTTP/1.1",
         "Host: LOCALHOST.:" + p + "\r\nSec-Fetch-Site: none\r\n", "", 200},
        {"IPv4 literal", "POST /api/v1/tenants HTTP/1.1",
         "Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n",
         R"({"id":"by-ipv4"})", 201},
        {"IPv6 literal", "GET /health HTTP/1.1",
         "Host: [::1]:" + p + "\r\nOrigin: http://[::1]:" + p + "\r\n", "", 200},
        {"the machine's host name", "GET /health HTTP/1.1",
         "Host: " + std::string(own_name) + ":" + p + "\r\nSec-Fetch-Site: none\r\n", "", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse reply = kq_test::sendRaw(
            port(), c.request_line + "\r\n" + c.headers +
                        "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        if (c.status == 403) {
            EXPECT_EQ(errorOf(reply).rfind(kForeignHostRefused, 0), 0u) << reply.body;
        }
    }
    // The refusal names the Host it refused and the option that allows it.
    const HttpResponse refused =
        kq_test::sendRaw(port(), "GET /health HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n");
    EXPECT_EQ(errorOf(refused), std::string(kForeignHostRefused) + "\"evil.example:" + p +
                                    "\" (allow it with --allowed-host evil.example or "
                                    "allowed_hosts)");
    EXPECT_EQ(kq_test::httpGet(port(), "/api/v1/tenants/rebound").status, 404);
    // Decided from the header block: no "100 Continue", the body is never read.
    const std::string answer =
        firstAnswerToExpect(port(), "PUT /api/v1/storage/rc/rebound.txt HTTP/1.1\r\n" + rebound +
                                        "Content-Length: 1000000\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 403 Forbidden") << answer;
    EXPECT_FALSE(stored("rebound.txt"));
}

// Headers that name the tenant, or the credential, twice in ways that could be read either way
// act on nothing.
TEST_F(RequestChecksTest, RepeatedTenantHeadersAndKeyAndTokenThatDisagreeAreRefused) {
    ASSERT_EQ(kq_test::httpRequest(port(), "POST", "/api/v1/tenants",
                                   R"({"id":"rc3","api_keys":["rc3.third-key"]})")
                  .status,
              201);
    struct Case {
        const char* name;
        std::string headers;
        int status;
        std::string error;
    };
    const std::string repeated = "More than one X-Tenant-Id or X-Korvax-Org-Id header";
    const std::string disagree =
        "X-API-Key and Authorization bearer token are not the same credential";
    const Case cases[] = {
        {"two X-Tenant-Id", "X-Tenant-Id: rc\r\nX-Tenant-Id: rc\r\n", 400, repeated},
        {"two X-Tenant-Id of two tenants", "X-Tenant-Id: rc\r\nx-tenant-id: rc3\r\n", 400,
         repeated},
        {"two X-Korvax-Org-Id", "X-Korvax-Org-Id: rc\r\nX-Korvax-Org-Id: rc3\r\n", 400, repeated},
        {"key and a wrong token", "X-API-Key: rc.right-key\r\nAuthorization: Bearer zz.wrong\r\n",
         401, disagree},
        {"key and a token of another tenant",
         "X-API-Key: rc.right-key\r\nAuthorization: Bearer rc3.third-key\r\n", 401, disagree},
        {"token first, then another key",
         "Authorization: Bearer rc.right-key\r\nX-API-Key: rc.wrong\r\n", 401, disagree},
        {"key and the same token",
         "X-API-Key: rc.right-key\r\nAuthorization: bearer rc.right-key\r\n", 201, ""},
        {"one of each tenant header", "X-Tenant-Id: rc\r\nX-Korvax-Org-Id: rc\r\n", 201, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "credential-" + std::to_string(n++) + ".txt";
        const HttpResponse reply = put(name, c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_EQ(stored(name), c.status == 201);
        if (!c.error.empty()) {
            EXPECT_EQ(errorOf(reply), c.error);
        }
    }
}

// A tenant that is switched off (disabled, or its API access off) acts nowhere by its keys:
// they are refused before any route, reads of its own record included.
TEST_F(RequestChecksTest, KeysOfADisabledTenantOrOneWithoutApiAccessAreRefused) {
    struct Case {
        const char* id;
        const char* change;  // the PUT that switches it off
    };
    const Case cases[] = {
        {"off1", R"({"name":"off1","enabled":false,"api_keys":["off1.secret"]})"},
        {"off2", R"({"name":"off2","api_access":false,"api_keys":["off2.secret"]})"},
        {"off3",
         R"({"name":"off3","enabled":false,"api_access":false,"api_keys":["off3.secret"]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string id = c.id;
        const kq_test::HeaderList key = {{"X-API-Key", id + ".secret"}};
        ASSERT_EQ(
            kq_test::httpRequest(port(), "POST", "/api/v1/tenants",
                                 R"({"id":")" + id + R"(","api_keys":[")" + id + R"(.secret"]})")
                .status,
            201);
        ASSERT_EQ(kq_test::httpGet(port(), "/api/v1/tenants/" + id, key).status, 200);
        ASSERT_EQ(kq_test::httpRequest(port(), "PUT", "/api/v1/tenants/" + id, c.change).status,
                  200);
        for (const char* path : {"/api/v1/tenants/", "/api/v1/storage/", "/api/v1/swarms/"}) {
            const HttpResponse reply = kq_test::httpGet(port(), path + id, key);
            EXPECT_EQ(reply.status, 403) << path << ": " << reply.raw;
            EXPECT_EQ(errorOf(reply), "API access disabled for tenant");
        }
        const HttpResponse query = kq_test::httpRequest(
            port(), "POST", "/api/v1/data/query", R"({"source_id":"x","sql":"select 1"})", key);
        EXPECT_EQ(query.status, 403) << query.raw;
        const HttpResponse workspace =
            kq_test::httpRequest(port(), "POST", "/api/v1/workspaces", R"({"id":"w1"})", key);
        EXPECT_EQ(workspace.status, 403) << workspace.raw;
        // A wrong key of such a tenant is still just a wrong key.
        EXPECT_EQ(kq_test::httpGet(port(), "/api/v1/tenants/" + id, {{"X-API-Key", id + ".wrong"}})
                      .status,
                  401);
        // Without a key the operator still reads and changes it.
        EXPECT_EQ(kq_test::httpGet(port(), "/api/v1/tenants/" + id).status, 200);
    }
}

// Names the operator lists in "allowed_hosts" (a proxy's, a DNS alias of the machine) are the
// daemon's own too.
TEST(AllowedHosts, NamesTheOperatorListsReachTheDaemonFromBrowsers) {
    DaemonProcess daemon;
    nlohmann::json config = kq_test::daemonFolders(daemon);
    config.update({{"bind_address", "127.0.0.1"},
                   {"port", daemon.port()},
                   {"data_dir", daemon.dataDir()},
                   {"allowed_hosts", {"Dashboard.Example", "gw.lab:8080"}}});
    const std::string path = daemon.rootDir() + "/config.json";
    std::ofstream(path) << config.dump();
    daemon.setExactArgs({"--config", path});
    ASSERT_TRUE(daemon.start()) << daemon.output();
    ASSERT_EQ(
        kq_test::httpRequest(daemon.port(), "POST", "/api/v1/tenants", R"({"id":"ah"})").status,
        201);
    struct Case {
        const char* host;
        int status;
    };
    // Behind a proxy that serves the dashboard and the API from one origin and passes its Host.
    const Case cases[] = {
        {"dashboard.example", 201},
        {"dashboard.example:443", 201},
        {"gw.lab", 201},
        {"other.example", 403},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const HttpResponse reply = kq_test::sendRaw(
            daemon.port(), "PUT /api/v1/storage/ah/f" + std::to_string(n++) +
                               " HTTP/1.1\r\nHost: " + c.host + "\r\nOrigin: https://" + c.host +
                               "\r\nContent-Length: 1\r\n\r\nx");
        EXPECT_EQ(reply.status, c.status) << reply.raw;
    }
}

}  // namespace
