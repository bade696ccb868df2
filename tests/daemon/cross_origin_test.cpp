#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/cross_origin.h"

namespace korvax::data {
namespace {

TEST(OwnHostNames, NamesIpLiteralsLocalhostAndTheListedNamesOnly) {
    const OwnHostNames own({"Dashboard.Example", "gw.lab:8080", "fqdn.example."});
    struct Case {
        std::string host_header;
        bool named;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8892", true},
        {"10.1.2.3:80", true},
        {"[::1]:8892", true},
        {"[2001:db8::7]", true},
        {"localhost:8892", true},
        {"LocalHost.", true},
        {"dashboard.example", true},
        {"DASHBOARD.EXAMPLE:443", true},
        {"gw.lab", true},
        {"fqdn.example", true},
        {"evil.example:8892", false},
        {"dashboard.example.evil.example", false},
        {"sub.localhost", false},
        {"127.0.0.1.evil.example", false},
        {"[::1", false},
        {"[evil.example]", false},
        {"::1", false},
        {"", false},
        {":8892", false},
        {"dashboard.example:80x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host_header);
        EXPECT_EQ(own.names(c.host_header), c.named);
    }
}

TEST(BrowserRequestToForeignHost, OnlyBrowsersUnderAForeignNameOutsideTheDashboardPages) {
    const OwnHostNames own({"dash.example"});
    struct Case {
        const char* name;
        std::string block;
        bool refused;
    };
    const Case cases[] = {
        {"no browser headers", "POST /api/v1/tenants HTTP/1.1\r\nHost: evil.example", false},
        {"Origin", "GET /health HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example",
         true},
        {"sec-fetch in lower case",
         "GET /health HTTP/1.1\r\nHost: evil.example\r\nsec-fetch-dest: x", true},
        {"a name that only begins like a browser header",
         "GET /health HTTP/1.1\r\nHost: evil.example\r\nX-Sec-Fetch-Site: none", false},
        {"own name", "POST /x HTTP/1.1\r\nHost: dash.example\r\nOrigin: http://dash.example",
         false},
        {"dashboard page", "GET /dashboard/vector?x=1 HTTP/1.1\r\nHost: evil.example\r\nOrigin: x",
         false},
        {"root", "HEAD / HTTP/1.1\r\nHost: evil.example\r\nSec-Fetch-Site: none", false},
        {"a path that only begins like the dashboard",
         "GET /dashboards HTTP/1.1\r\nHost: evil.example\r\nSec-Fetch-Site: none", true},
        {"state change on a dashboard page",
         "PUT /dashboard HTTP/1.1\r\nHost: evil.example\r\nSec-Fetch-Site: none", true},
        {"no Host", "GET /health HTTP/1.1\r\nSec-Fetch-Site: none", true},
        {"two Hosts", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\nOrigin: x",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isBrowserRequestToForeignHost(c.block, own), c.refused);
    }
}

TEST(MachineHostNames, TheKernelsNameAndItsFirstLabel) {
    const std::vector<std::string> names = machineHostNames("Node7.Cluster.Example");
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "node7.cluster.example");
    EXPECT_EQ(names[1], "node7");
    EXPECT_TRUE(machineHostNames("").empty());
}

}  // namespace
}  // namespace korvax::data
