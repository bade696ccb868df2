/*
 * Checks how the daemon judges a raw request head, given as request line and headers joined by
 * CRLF. One rule refuses requests whose Host is not a name in OwnHostNames, an IP literal or
 * localhost, whatever the method. The other needs no list: it compares Origin with Host, or takes
 * the browser's own marking, and lets reads pass. Each rule has a function giving the refusal text
 * or nullopt and a predicate, and the tables of refusal texts also assert that the two agree.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/cross_origin.h"

namespace korvax::data {
namespace {

TEST(OwnHostNames, NamesIpLiteralsLocalhostAndTheListedNamesOnly) {
    // Listed names are normalised on the way in: case is folded, a port is dropped and a final dot
    // is removed. That is why "gw.lab:8080" matches a Host of "gw.lab" and "fqdn.example." matches
    // "fqdn.example".
    const OwnHostNames own({"Dashboard.Example", "gw.lab:8080", "fqdn.example."});
    struct Case {
        std::string host_header;
        bool named;
    };
    // A name must match as a whole, so neither a longer name that starts with a known one nor a
    // subdomain of localhost passes. IPv6 needs its closed brackets, since a bare "::1" cannot be
    // told from a name with a port, and what stands in brackets must be an address. A port has to
    // be numeric, so "80x" spoils an otherwise known name.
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

TEST(RequestToForeignHost, EveryRequestUnderANameThatIsNotTheDaemonsWhateverItsOtherHeaders) {
    const OwnHostNames own({"dash.example"});
    struct Case {
        const char* name;
        std::string block;
        bool refused;
    };
    // Method, path and other headers do not rescue a foreign Host. A missing Host passes only if
    // neither Origin nor a Sec-Fetch header is there, as with a plain HTTP/1.0 tool; an empty Host
    // is refused regardless. Two Host headers are refused even when both are acceptable, because
    // it would be unclear which one counts.
    const Case cases[] = {
        // A rebound page's same-origin GET carries neither Origin nor Sec-Fetch-*.
        {"no browser headers", "GET /api/v1/tenants HTTP/1.1\r\nHost: evil.example", true},
        {"no browser headers, a change", "POST /api/v1/tenants HTTP/1.1\r\nHost: evil.example",
         true},
        {"Origin", "GET /health HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example",
         true},
        {"sec-fetch in lower case",
         "GET /health HTTP/1.1\r\nHost: evil.example\r\nsec-fetch-dest: x", true},
        {"own name", "POST /x HTTP/1.1\r\nHost: dash.example\r\nOrigin: http://dash.example",
         false},
        {"own name without browser headers", "GET /x HTTP/1.1\r\nHost: dash.example:8892", false},
        {"IP literal", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:8892", false},
        {"localhost", "GET /x HTTP/1.1\r\nHost: localhost", false},
        {"dashboard page", "GET /dashboard/vector?x=1 HTTP/1.1\r\nHost: evil.example\r\nOrigin: x",
         true},
        {"root", "HEAD / HTTP/1.1\r\nHost: evil.example\r\nSec-Fetch-Site: none", true},
        {"no Host (an HTTP/1.0 tool)", "GET /api/v1/tenants HTTP/1.0", false},
        {"no Host, a change", "POST /api/v1/tenants HTTP/1.0\r\nContent-Length: 2", false},
        {"no Host but a browser's headers", "GET /health HTTP/1.1\r\nSec-Fetch-Site: none", true},
        {"no Host but an Origin", "GET /health HTTP/1.1\r\nOrigin: http://127.0.0.1", true},
        {"two Hosts", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\nOrigin: x",
         true},
        {"two Hosts without browser headers",
         "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example", true},
        {"empty Host", "GET /health HTTP/1.1\r\nHost: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isRequestToForeignHost(c.block, own), c.refused);
    }
}

// The refusal names the Host it refused and the option that would allow it; what it echoes is
// bounded, printable and quoted, whatever the request sent.
TEST(RequestToForeignHost, RefusalNamesTheHostAndTheOptionThatAllowsIt) {
    const OwnHostNames own({"dash.example"});
    const std::string refused = "Request to a host name this daemon does not know refused: ";
    struct Case {
        std::string block;
        std::optional<std::string> refusal;
    };
    // Longer than the 260 characters the refusal echoes, so the expected text is cut there and
    // ends in "..." inside the quotes.
    const std::string long_name(300, 'a');
    const std::vector<Case> cases = {
        {"GET /x HTTP/1.1\r\nHost: evil.example",
         refused +
             R"("evil.example" (allow it with --allowed-host evil.example or allowed_hosts))"},
        {"GET /x HTTP/1.1\r\nHost: Evil.Example:8892",
         refused + R"("Evil.Example:8892" (allow it with --allowed-host evil.example or )"
                   R"(allowed_hosts))"},
        {"GET /x HTTP/1.1\r\nHost: ev\"il\\x\x01\xc3\xa9",
         refused + R"("ev\"il\\x???" (allow it with --allowed-host NAME or allowed_hosts))"},
        {"GET /x HTTP/1.1\r\nHost: a b;rm",
         refused + R"("a b;rm" (allow it with --allowed-host NAME or allowed_hosts))"},
        {"GET /x HTTP/1.1\r\nHost: " + long_name,
         refused + "\"" + std::string(260, 'a') +
             R"(..." (allow it with --allowed-host NAME or allowed_hosts))"},
        {"GET /x HTTP/1.1\r\nHost: ",
         refused + R"("" (allow it with --allowed-host NAME or allowed_hosts))"},
        {"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example",
         refused + "more than one Host header"},
        {"GET /x HTTP/1.1\r\nOrigin: http://evil.example",
         refused + "no Host header from a browser"},
        {"GET /x HTTP/1.1\r\nHost: dash.example:8892", std::nullopt},
        {"GET /x HTTP/1.0", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        EXPECT_EQ(foreignHostRefusal(c.block, own), c.refusal);
        // The predicate must say yes exactly when there is a refusal text, otherwise a request
        // could be refused without a reason or explained without being refused.
        EXPECT_EQ(isRequestToForeignHost(c.block, own), c.refusal.has_value());
    }
}

// Behind a proxy that passes a Host without the port the browser used, the operator must see
// which two values disagreed.
TEST(CrossOriginRefusal, NamesTheOriginAndTheHostThatDidNotMatch) {
    struct Case {
        const char* name;
        std::string block;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"proxy dropped the port",
         "POST /api/v1/tenants HTTP/1.1\r\nHost: gw.lab\r\nOrigin: http://gw.lab:8080",
         R"(Cross-origin request refused: Origin "http://gw.lab:8080", Host "gw.lab" do not )"
         R"(match (a proxy in front must pass the Host the browser used, port included))"},
        {"no Host at all", "PUT /x HTTP/1.1\r\nOrigin: null",
         R"(Cross-origin request refused: Origin "null", Host (none) do not match (a proxy in )"
         R"(front must pass the Host the browser used, port included))"},
        {"marked by the browser",
         "DELETE /x HTTP/1.1\r\nHost: a:1\r\nSec-Fetch-Site: same-site\r\nOrigin: http://b:1",
         R"(Cross-origin request refused: the browser marked it Sec-Fetch-Site "same-site" )"
         R"((Origin "http://b:1", Host "a:1"))"},
        {"bytes that are not UTF-8 are replaced",
         "POST /x HTTP/1.1\r\nHost: a\xff\r\nOrigin: http://b",
         "Cross-origin request refused: Origin \"http://b\", Host \"a\xEF\xBF\xBD\" do not "
         "match (a proxy in front must pass the Host the browser used, port included)"},
        {"same origin", "POST /x HTTP/1.1\r\nHost: gw.lab:8080\r\nOrigin: http://gw.lab:8080",
         std::nullopt},
        {"a read", "GET /x HTTP/1.1\r\nHost: gw.lab\r\nOrigin: http://gw.lab:8080", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(crossOriginRefusal(c.block), c.refusal);
        EXPECT_EQ(isCrossOriginStateChange(c.block), c.refusal.has_value());
    }
}

TEST(MachineHostNames, TheKernelsNameAndItsFirstLabel) {
    const std::vector<std::string> names = machineHostNames("Node7.Cluster.Example");
    // More names may follow, so only the first two positions are fixed: the full name in lower
    // case, then the part before its first dot. The fatal assertion guards the indexing below.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "node7.cluster.example");
    EXPECT_EQ(names[1], "node7");
    // An empty machine name gives no entry at all, not an empty string in the list.
    EXPECT_TRUE(machineHostNames("").empty());
}

}  // namespace
}  // namespace korvax::data
