// Checks the server makes from a request's header block, through the running binary: header
// lines another server would read differently, refusals sent instead of "100 Continue", and
// state-changing requests that a browser marks as coming from a page of another origin.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"

namespace {

using kq_test::DaemonProcess;
using kq_test::HttpResponse;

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
        {"wrong key", "X-API-Key: rc.wrong\r\n", "HTTP/1.1 401 Unknown"},
        {"wrong bearer token", "Authorization: Bearer rc.wrong\r\n", "HTTP/1.1 401 Unknown"},
        {"two keys", "X-API-Key: rc.right-key\r\nX-API-Key: rc.wrong\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"page of another origin", "Sec-Fetch-Site: cross-site\r\n", "HTTP/1.1 403 Unknown"},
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
    EXPECT_EQ(too_large.substr(0, too_large.find("\r\n")), "HTTP/1.1 413 Unknown") << too_large;
}

TEST_F(RequestChecksTest, NoContinueForHttp10Clients) {
    const int fd = kq_test::connectLoopback(port());
    ASSERT_GE(fd, 0);
    const std::string head =
        "PUT /api/v1/storage/rc/old-client.txt HTTP/1.0\r\nContent-Length: 5\r\n"
        "Expect: 100-continue\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // An HTTP/1.0 client sends its body without waiting; give the server the moment in which it
    // would have answered the header block alone.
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
            EXPECT_EQ(errorOf(reply), "Cross-origin request refused");
        }
    }
    // Behind a proxy that serves the dashboard and the API from one origin and passes its Host.
    const HttpResponse proxied = kq_test::sendRaw(
        port(),
        "DELETE /api/v1/storage/rc/origin-2.txt HTTP/1.1\r\nHost: dashboard.example\r\n"
        "Origin: https://dashboard.example\r\n\r\n");
    EXPECT_EQ(proxied.status, 200) << proxied.raw;
    // Reads stay open to every page, as before.
    const HttpResponse read = kq_test::sendRaw(
        port(), "GET /health HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\nOrigin: null\r\n\r\n");
    EXPECT_EQ(read.status, 200);
}

}  // namespace
