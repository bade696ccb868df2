#include <gtest/gtest.h>

#include "daemon/data_daemon.h"

namespace korvax::data {
namespace {

std::string requestWith(const std::string& header_lines, const std::string& body = "") {
    return "GET /api/v1/workspaces HTTP/1.1\r\nHost: a\r\n" + header_lines + "\r\n" + body;
}

TEST(RequestIdentity, TenantFollowsTheHeadersInTheirPrecedence) {
    struct Case {
        const char* name;
        std::string request;
        std::string tenant;
    };
    const Case cases[] = {
        {"no headers", requestWith(""), "default"},
        {"tenant header", requestWith("X-Tenant-Id: acme\r\n"), "acme"},
        {"tenant header in lower case", requestWith("x-tenant-id: acme\r\n"), "acme"},
        {"api key before its dot", requestWith("X-API-Key: acme.k1\r\n"), "acme"},
        {"api key starting with a dot gives an empty tenant", requestWith("X-API-Key: .k1\r\n"),
         ""},
        {"api key without dot falls through", requestWith("X-API-Key: k1\r\n"), "default"},
        {"bearer token before its dot", requestWith("Authorization: Bearer acme.t1\r\n"), "acme"},
        {"scheme in any letter case", requestWith("Authorization: bearer acme.t1\r\n"), "acme"},
        {"scheme without its token", requestWith("Authorization: Bearer\r\n"), "default"},
        {"another scheme", requestWith("Authorization: Basic acme.t1\r\n"), "default"},
        {"bearer token without dot", requestWith("Authorization: Bearer t1\r\n"), "default"},
        {"org id alone", requestWith("X-Korvax-Org-Id: o1\r\n"), "o1"},
        {"tenant wins over org", requestWith("X-Korvax-Org-Id: o1\r\nX-Tenant-Id: t1\r\n"), "t1"},
        {"key without dot, then org", requestWith("X-API-Key: k1\r\nX-Korvax-Org-Id: o1\r\n"),
         "o1"},
        {"key wins over bearer", requestWith("Authorization: Bearer b.t\r\nX-API-Key: k.1\r\n"),
         "k"},
        {"user id has no effect", requestWith("X-Korvax-User-Id: u1\r\n"), "default"},
        {"no blank after the colon", requestWith("X-Tenant-Id:acme\r\n"), "acme"},
        {"blanks around the value are no part of it", requestWith("X-Tenant-Id:  acme \r\n"),
         "acme"},
        {"api key without a blank", requestWith("X-API-Key:t1.wrong\r\n"), "t1"},
        {"a longer name is another header", requestWith("X-Tenant-Id-Hint: evil\r\n"), "default"},
        {"a header line in the body is not the request's",
         requestWith("", "\r\nX-Tenant-Id: evil\r\n"), "default"},
        {"header as the last line without a blank line", "GET / HTTP/1.1\r\nX-Tenant-Id: t9", "t9"},
    };
    ZaveVozava& daemon = ZaveVozava::getInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(daemon.extractTenantFromRequest(c.request), c.tenant);
    }
}

TEST(RequestIdentity, MoreThanOneKeyHeaderIsMarkedWhateverTheirOrder) {
    struct Case {
        const char* name;
        std::string request;
        bool repeated;
    };
    const Case cases[] = {
        {"one key", requestWith("X-API-Key: k1.secret\r\n"), false},
        {"one key and one bearer token",
         requestWith("X-API-Key: k1.secret\r\nAuthorization: Bearer k1.t\r\n"), false},
        {"two keys", requestWith("X-API-Key: k1.secret\r\nX-API-Key: k2.wrong\r\n"), true},
        {"two keys in the other order",
         requestWith("X-API-Key: k2.wrong\r\nX-API-Key: k1.secret\r\n"), true},
        {"two keys in other letter cases",
         requestWith("x-api-key: k1.secret\r\nX-Api-Key: k1.secret\r\n"), true},
        {"two Authorization headers",
         requestWith("Authorization: Bearer k1.a\r\nAuthorization: Basic eA==\r\n"), true},
        {"two keys beside a trusted tenant header",
         requestWith("X-Tenant-Id: t\r\nX-API-Key: a.b\r\nX-API-Key: c.d\r\n"), true},
        {"a key header in the body is not the request's",
         requestWith("X-API-Key: k1.secret\r\n", "\r\nX-API-Key: k2.x\r\n"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ZaveVozava::identifyRequest(c.request).repeated_credential, c.repeated);
    }
}

TEST(ParseRequest, SplitsMethodPathAndBody) {
    struct Case {
        std::string request, method, path, body;
    };
    const Case cases[] = {
        {"GET /health?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/health?x=1", ""},
        {"POST /a HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi\r\n\r\nmore", "POST", "/a",
         "hi\r\n\r\nmore"},
        {"GET", "GET", "", ""},
        {"GET\r\nHost: a\r\n\r\n", "GET", "", ""},
        {"GET\t/tabbed HTTP/1.1", "GET", "/tabbed", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string method, path, body;
        ZaveVozava::parseRequest(c.request, method, path, body);
        EXPECT_EQ(method, c.method);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(body, c.body);
    }
}

}  // namespace
}  // namespace korvax::data
