// The request engine against a stand-in server on 127.0.0.1: keys and their placement, the
// response cache, rate windows, transfers and their failures, template requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kq_test/daemon_process.h"
#include "kq_test/silent_peer.h"
#include "kq_test/stub_controller.h"
#include "science_test_support.h"

namespace korvax::data {
namespace {

using science_test::ManualClock;
using std::chrono::seconds;

// Sends requests through a connector to one loopback stub server and checks both the answer that
// comes back and what the stub received. A test scripts replies for a path, executes requests and
// then takes the new part of the stub's log, which shows whether a transfer took place at all. The
// stub, its scripts and its log are shared by the suite, while the connector, its keys and cache
// and the manual clock are new for each test. Because of that sharing, a test drops earlier
// requests before it counts and should use paths of its own or replace its scripts when done.
class ScienceEngine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        stub_ = new kq_test::StubController();
        ASSERT_TRUE(stub_->start()) << stub_->error();
    }
    // The pointer is cleared after the delete so that a second run of the suite in the same
    // process starts from null and not from a dangling address.
    static void TearDownTestSuite() {
        delete stub_;
        stub_ = nullptr;
    }
    void SetUp() override {
        // The variables go before initialize, which reads them: a key exported in the shell that
        // runs the tests would otherwise make nasa available and put an api_key into paths that
        // are compared exactly.
        for (const char* name : {"NASA_API_KEY", "NCBI_API_KEY", "MP_API_KEY", "CUSTOM_KEY_VAR"}) {
            unsetenv(name);
        }
        // The connector takes its time from clock_, so cache ages and rate windows move only when
        // a test advances it. clock_ is declared before connector_ and is therefore destroyed
        // after it; keep that order.
        connector_ = science_test::connectorFor(*stub_, clock_);
        connector_->initialize({}, "");
        // The log still holds the requests of earlier tests, so the mark starts at its present end
        // and not at zero.
        seen_ = stub_->requests().size();
    }

    // Requests the stand-in received since the last call.
    std::vector<kq_test::RecordedRequest> newRequests() {
        // Works on a copy of the whole log: with seen_ at 7 and 9 requests logged, it returns the
        // last two and moves the mark to 9. Reading consumes, so a second call straight after
        // returns nothing; a test that needs the requests twice has to keep the vector.
        auto all = stub_->requests();
        std::vector<kq_test::RecordedRequest> fresh(all.begin() + static_cast<long>(seen_),
                                                    all.end());
        seen_ = all.size();
        return fresh;
    }
    // Also consumes the new requests. The count is checked with EXPECT, so the test goes on after
    // a mismatch; the empty record keeps back() from being called on an empty vector, which would
    // be undefined.
    kq_test::RecordedRequest onlyRequest() {
        auto fresh = newRequests();
        EXPECT_EQ(fresh.size(), 1u);
        return fresh.empty() ? kq_test::RecordedRequest{} : fresh.back();
    }

    // The marker text tells a header that was not sent from one sent with an empty value, which a
    // plain empty default would hide.
    static std::string header(const kq_test::RecordedRequest& request, const std::string& name) {
        return request.headers.value(name, std::string("<absent>"));
    }

    // A custom provider at `path` of the stand-in whose one template is `query`, added.
    void addCustomTemplate(const std::string& id, const std::string& name, const std::string& path,
                           const QueryTemplate& query) {
        // ASSERT_TRUE needs a void function and leaves only this helper when it fails, so callers
        // wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ScienceProvider custom;
        custom.id = id;
        custom.name = name;
        custom.base_url = stub_->url() + path;
        custom.builtin = false;
        custom.queries[query.id] = query;
        ASSERT_TRUE(connector_->addCustomProvider(custom));
        // Drops what the log gained so far, so that the caller's first onlyRequest() sees its own
        // request alone.
        newRequests();
    }

    ScienceRequest request(const std::string& provider, const std::string& endpoint,
                           StringMap params = {}) {
        // Method, body, time-out and cache use keep their defaults, which make a GET that may be
        // answered from the cache. Tests change the returned copy when they need something else.
        ScienceRequest r;
        r.provider = provider;
        r.endpoint = endpoint;
        r.params = std::move(params);
        return r;
    }

    static kq_test::StubController* stub_;
    ManualClock clock_;
    std::unique_ptr<ScientificConnector> connector_;
    // Index into the stub's log of the first request the current test has not yet looked at.
    size_t seen_ = 0;
};

kq_test::StubController* ScienceEngine::stub_ = nullptr;

TEST_F(ScienceEngine, AvailabilityFollowsStoredKeys) {
    EXPECT_FALSE(connector_->isProviderAvailable("nasa"));
    EXPECT_TRUE(connector_->isProviderAvailable("uniprot"));
    EXPECT_FALSE(connector_->isProviderAvailable("no-such-provider"));
    // Availability asks whether the table has an entry for the provider, not whether the key has
    // any text.
    connector_->setApiKey("nasa", "");
    EXPECT_TRUE(connector_->isProviderAvailable("nasa"));  // an empty key counts
    // Storing a key under an unknown id is accepted without an error but does not create a
    // provider.
    connector_->setApiKey("no-such-provider", "k");
    EXPECT_FALSE(connector_->isProviderAvailable("no-such-provider"));
}

TEST_F(ScienceEngine, EnvironmentFillsOnlyKeysTheTableLacks) {
    setenv("NCBI_API_KEY", "from-env", 1);
    setenv("NASA_API_KEY", "env-nasa", 1);
    connector_->initialize({{"nasa", "stored-nasa"}}, "");
    // Unset right after initialize: that the keys still work below shows they were read during
    // that call, and the second initialize at the end must find an empty environment.
    unsetenv("NCBI_API_KEY");
    unsetenv("NASA_API_KEY");
    EXPECT_TRUE(connector_->isProviderAvailable("ncbi"));
    // One variable serves two providers: NCBI_API_KEY fills the key of ncbi and of pubmed.
    EXPECT_TRUE(connector_->isProviderAvailable("pubmed"));

    newRequests();
    connector_->execute(request("nasa", "/planetary/apod"));
    // The stored key wins over env-nasa, which was set at the same moment.
    EXPECT_EQ(onlyRequest().path, "/planetary/apod?api_key=stored-nasa");
    connector_->execute(request("pubmed", "/esearch.fcgi"));
    EXPECT_EQ(onlyRequest().path, "/entrez/eutils/esearch.fcgi?api_key=from-env");

    // initialize replaces the whole table.
    connector_->initialize({}, "");
    EXPECT_FALSE(connector_->isProviderAvailable("nasa"));
}

TEST_F(ScienceEngine, RefusalsMakeNoTransferAndCountNothing) {
    newRequests();
    const ScienceResponse unknown = connector_->execute(request("nope", "/x"));
    EXPECT_FALSE(unknown.success);
    EXPECT_EQ(unknown.error, "Unknown provider: nope");
    EXPECT_EQ(unknown.provider, "nope");
    EXPECT_EQ(unknown.endpoint, "/x");

    // Eight refusals are more than the window of five allows. Had they been counted, the sixth
    // would report the rate limit instead of the missing key, and the five requests after the key
    // is set would fail.
    for (int i = 0; i < 8; ++i) {
        const ScienceResponse refused =
            connector_->execute(request("alphavantage", "/q" + std::to_string(i)));
        EXPECT_EQ(refused.error,
                  "API key required for Alpha Vantage. Set environment variable "
                  "ALPHAVANTAGE_API_KEY");
        // Status 0 means that no HTTP answer was received, as opposed to an error status sent by a
        // provider.
        EXPECT_EQ(refused.status_code, 0);
        EXPECT_TRUE(refused.data.is_null());
    }
    EXPECT_TRUE(newRequests().empty());
    // The refused requests took nothing from the window of five.
    connector_->setApiKey("alphavantage", "k");
    // The paths differ, so each of the five is a request of its own and not a repeat the cache
    // could answer.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(connector_->execute(request("alphavantage", "/q" + std::to_string(i))).success);
    }
}

// Checks where a provider's key travels: in the query or in one particular header, and in no other
// of the known key headers.
TEST_F(ScienceEngine, KeyPlacementPerProvider) {
    struct Case {
        std::string provider;
        StringMap params;
        std::string path;         // as the stand-in saw it
        std::string header_name;  // empty: no key header
        std::string header_value;
    };
    // The plus sign in "K+y" shows the encoding: in a query it must become %2B, since a bare plus
    // is commonly read as a space, while a header carries it unchanged. In the second row api_key
    // follows date although it sorts before it, so the key is appended after the caller's
    // parameters. The prefixes before /x come from each provider's base path.
    const std::vector<Case> cases = {
        {"nasa", {}, "/x?api_key=K%2By", "", ""},
        {"nasa", {{"date", "2024-01-01"}}, "/x?date=2024-01-01&api_key=K%2By", "", ""},
        {"openfda", {}, "/drug/label.json/x?api_key=K%2By", "", ""},
        {"semanticscholar", {}, "/graph/v1/paper/search/x", "Authorization", "Bearer K+y"},
        {"copernicus", {}, "/api/v2/x", "Authorization", "Bearer K+y"},
        {"materials", {}, "/x", "X-API-KEY", "K+y"},
        {"omim", {}, "/api/x", "X-API-KEY", "K+y"},
        {"ebird", {}, "/v2/data/obs/recent/x", "x-ebirdapitoken", "K+y"},
    };
    newRequests();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider);
        connector_->setApiKey(c.provider, "K+y");
        const ScienceResponse response = connector_->execute(request(c.provider, "/x", c.params));
        EXPECT_TRUE(response.success) << response.error;
        const auto sent = onlyRequest();
        EXPECT_EQ(sent.path, c.path);
        EXPECT_EQ(header(sent, "Accept"), "application/json");
        EXPECT_EQ(sent.headers.value("User-Agent", ""), "Korvax-DaveZazore/4.1.0");
        if (!c.header_name.empty()) {
            EXPECT_EQ(header(sent, c.header_name), c.header_value);
        }
        // A key must not turn up in a second place as well; for the rows that use the query, all
        // three headers have to be absent.
        for (const char* other : {"Authorization", "X-API-KEY", "x-ebirdapitoken"}) {
            if (c.header_name != other) {
                EXPECT_EQ(header(sent, other), "<absent>") << other;
            }
        }
    }
    // A key stored for a provider that needs none is never sent.
    connector_->setApiKey("uniprot", "secret");
    connector_->execute(request("uniprot", "/y"));
    EXPECT_EQ(onlyRequest().path, "/y");
}

TEST_F(ScienceEngine, CacheAnswersRepeatsWithoutATransferUntilExpiry) {
    // The stub hands out the two replies in order, so the value of n tells a stored answer (1)
    // from a second transfer (2).
    stub_->script("/cached/a?x=1", {{200, R"({"n":1})"}, {200, R"({"n":2})"}});
    newRequests();
    const ScienceResponse first =
        connector_->execute(request("uniprot", "/cached/a", {{"x", "1"}}));
    ASSERT_TRUE(first.success);
    EXPECT_EQ(first.data, nlohmann::json::parse(R"({"n":1})"));
    EXPECT_EQ(first.content_type, "application/json");
    EXPECT_EQ(newRequests().size(), 1u);

    const ScienceResponse hit = connector_->execute(request("uniprot", "/cached/a", {{"x", "1"}}));
    EXPECT_TRUE(hit.success);
    EXPECT_EQ(hit.status_code, 200);
    EXPECT_EQ(hit.data, first.data);
    // A hit restores the data and the status but leaves the content type empty, and it reports no
    // response time because nothing was transferred.
    EXPECT_EQ(hit.content_type, "");
    EXPECT_EQ(hit.response_time_ms, 0);
    EXPECT_EQ(hit.provider, "uniprot");
    EXPECT_TRUE(newRequests().empty());

    // Fresh until 300 s have passed; an entry expiring right now is stale.
    clock_.advance(seconds(299));
    connector_->execute(request("uniprot", "/cached/a", {{"x", "1"}}));
    EXPECT_TRUE(newRequests().empty());
    // 299 s plus 1 s makes exactly 300 s since the answer was stored. The hit at 299 s did not
    // renew the entry; if it had, this request would still be answered with n = 1.
    clock_.advance(seconds(1));
    const ScienceResponse again =
        connector_->execute(request("uniprot", "/cached/a", {{"x", "1"}}));
    EXPECT_EQ(again.data, nlohmann::json::parse(R"({"n":2})"));
    EXPECT_EQ(newRequests().size(), 1u);
}

TEST_F(ScienceEngine, CachedAnswersSayHowOldTheyAreAndATestAsksTheProvider) {
    stub_->script("/aged?x=1", {{200, R"({"n":1})"}, {503, R"({"down":true})"}});
    newRequests();
    const ScienceRequest plain = request("uniprot", "/aged", {{"x", "1"}});
    // A copy that differs in use_cache alone, so both requests stand for the same cache entry and
    // one can refresh what the other reads.
    ScienceRequest test = plain;
    test.use_cache = false;

    const ScienceResponse first = connector_->execute(plain);
    ASSERT_TRUE(first.success);
    EXPECT_FALSE(first.cached);
    EXPECT_EQ(newRequests().size(), 1u);

    // Each row: the time passed since the last row, the request, and what it answers.
    struct Row {
        // An answer that did not come from the cache reports an age of 0, so age_ms is meaningful
        // only where cached is true.
        const char* what;
        seconds later;
        const ScienceRequest* sent;
        bool success;
        bool cached;
        int64_t age_ms;
        size_t transfers;
    };
    // The rows build on each other and must stay in this order. The ages count from the first
    // answer: 42 s, then 42 + 0 + 18 = 60 s, so the failed test in between neither removed the
    // entry nor restarted its age.
    const std::vector<Row> rows = {
        {"a repeat comes from the cache, with its age", seconds(42), &plain, true, true, 42000, 0},
        {"a test asks the provider, which now fails", seconds(0), &test, false, false, 0, 1},
        {"the failure leaves the cached answer", seconds(18), &plain, true, true, 60000, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        clock_.advance(row.later);
        const ScienceResponse response = connector_->execute(*row.sent);
        EXPECT_EQ(response.success, row.success);
        EXPECT_EQ(response.cached, row.cached);
        EXPECT_EQ(response.cache_age_ms, row.age_ms);
        EXPECT_EQ(newRequests().size(), row.transfers);
    }

    // A test that succeeds refreshes the cache: a repeat is as old as the test's answer.
    stub_->script("/aged?x=1", {{200, R"({"n":2})"}});
    clock_.advance(seconds(5));
    EXPECT_TRUE(connector_->execute(test).success);
    clock_.advance(seconds(3));
    const ScienceResponse after = connector_->execute(plain);
    EXPECT_TRUE(after.cached);
    // Counted from the test's answer 3 s ago. Had the first entry stayed in place, the age would
    // be 42 + 18 + 5 + 3 = 68 s and the data n = 1.
    EXPECT_EQ(after.cache_age_ms, 3000);
    EXPECT_EQ(after.data, nlohmann::json::parse(R"({"n":2})"));
}

TEST_F(ScienceEngine, DifferentRequestsNeverShareACacheEntry) {
    newRequests();
    // The clock stands still throughout, so an entry cannot expire and make two colliding requests
    // look distinct.
    const std::vector<ScienceRequest> distinct = [this] {
        std::vector<ScienceRequest> list;
        // Written out without escaping, this value and the two parameters of the next request
        // would both read a=1;b=2, so the cache key has to keep names and values apart.
        list.push_back(request("uniprot", "/k", {{"a", "1;b=2"}}));
        list.push_back(request("uniprot", "/k", {{"a", "1"}, {"b", "2"}}));
        list.push_back(request("uniprot", "/k:a=1;", {}));
        list.push_back(request("pdb", "/k", {{"a", "1"}, {"b", "2"}}));
        // Same provider, path and parameters as the second request. Its method sets it apart from
        // that GET, and the two POSTs differ in the body alone.
        ScienceRequest post = request("uniprot", "/k", {{"a", "1"}, {"b", "2"}});
        post.method = "POST";
        post.body = "one";
        list.push_back(post);
        post.body = "two";
        list.push_back(post);
        return list;
    }();
    for (const ScienceRequest& r : distinct) {
        connector_->execute(r);
    }
    // Six requests, six transfers: a shared entry would have saved one and lowered the count.
    EXPECT_EQ(newRequests().size(), distinct.size());
    // Parameters given in any order are one request.
    connector_->execute(request("uniprot", "/k", {{"b", "2"}, {"a", "1"}}));
    EXPECT_TRUE(newRequests().empty());
}

TEST_F(ScienceEngine, FailedAnswersAreNeverCached) {
    // A single scripted reply serves both rounds, because the stub repeats the last reply of a
    // script.
    stub_->script("/missing", {{404, R"({"detail":"no such entry"})"}});
    newRequests();
    for (int i = 0; i < 2; ++i) {
        const ScienceResponse response = connector_->execute(request("uniprot", "/missing"));
        EXPECT_FALSE(response.success);
        EXPECT_EQ(response.status_code, 404);
        EXPECT_EQ(response.error, "HTTP 404");
        // The body of an error answer is still parsed and handed to the caller, next to success =
        // false.
        EXPECT_EQ(response.data, nlohmann::json::parse(R"({"detail":"no such entry"})"));
    }
    EXPECT_EQ(newRequests().size(), 2u);
}

TEST_F(ScienceEngine, RateWindowOfFixedSixtySeconds) {
    connector_->setApiKey("alphavantage", "k");
    // Uses up the window of five while the clock stands still, so all five fall on its first
    // instant.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(connector_->execute(request("alphavantage", "/r" + std::to_string(i))).success);
    }
    const ScienceResponse refused = connector_->execute(request("alphavantage", "/r9"));
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error, "Rate limit exceeded for Alpha Vantage");
    // Even an answer in the cache is refused while the window is used up.
    EXPECT_EQ(connector_->execute(request("alphavantage", "/r0")).error,
              "Rate limit exceeded for Alpha Vantage");

    // One nanosecond short of the minute, to pin the boundary: the window covers 0 s up to but not
    // including 60 s. The refusals made meanwhile do not extend it.
    clock_.advance(std::chrono::nanoseconds(59'999'999'999));
    EXPECT_FALSE(connector_->execute(request("alphavantage", "/r9")).success);
    clock_.advance(std::chrono::nanoseconds(1));  // exactly 60 s: a new window
    EXPECT_TRUE(connector_->execute(request("alphavantage", "/r9")).success);
}

TEST_F(ScienceEngine, ProviderWithoutRequestsPerMinuteIsAlwaysRefused) {
    ScienceProvider silent;
    silent.id = "silent";
    silent.name = "Silent";
    silent.base_url = stub_->url();
    // Zero is taken literally as no request per minute, not as "no limit".
    silent.rate_limit_rpm = 0;
    ASSERT_TRUE(connector_->addCustomProvider(silent));
    EXPECT_EQ(connector_->execute(request("silent", "/x")).error, "Rate limit exceeded for Silent");
}

TEST_F(ScienceEngine, TransferOutcomes) {
    stub_->script("/text", {{200, "plain <b>text</b>"}});
    stub_->script("/empty", {{200, ""}});
    newRequests();
    const ScienceResponse text = connector_->execute(request("uniprot", "/text"));
    EXPECT_TRUE(text.success);
    // A reply that is not JSON is no failure: its text is delivered as a JSON string. An empty
    // reply likewise becomes an empty string and not null.
    EXPECT_EQ(text.data, nlohmann::json("plain <b>text</b>"));
    const ScienceResponse empty = connector_->execute(request("uniprot", "/empty"));
    EXPECT_TRUE(empty.success);
    EXPECT_EQ(empty.data, nlohmann::json(""));

    // Only "POST" exactly sends a POST; the others go out as GET without body.
    ScienceRequest lower = request("uniprot", "/m");
    lower.method = "post";
    lower.body = "ignored";
    connector_->execute(lower);
    ScienceRequest post = request("uniprot", "/m");
    post.method = "POST";
    post.body = R"({"q":1})";
    connector_->execute(post);
    ScienceRequest empty_post = request("uniprot", "/m2");
    empty_post.method = "POST";
    connector_->execute(empty_post);
    // The log holds the five requests in the order sent: /text, /empty, then the three from index
    // 2 on. The count also shows that the POST to /m was not answered from the entry the GET to
    // the same path had left.
    auto sent = newRequests();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[2].method, "GET");
    EXPECT_EQ(sent[2].body, "");
    EXPECT_EQ(sent[3].method, "POST");
    EXPECT_EQ(sent[3].body, R"({"q":1})");
    EXPECT_EQ(sent[4].method, "POST");
    EXPECT_EQ(sent[4].body, "");

    // A negative time-out means the default one.
    ScienceRequest negative = request("uniprot", "/neg");
    negative.timeout_ms = -5;
    EXPECT_TRUE(connector_->execute(negative).success);
}

// A provider that sends its answer's headers and then nothing more holds the request no longer
// than its timeout_ms: the transfer's deadline counts from its start, whatever comes meanwhile.
TEST_F(ScienceEngine, AProviderSilentInTheMiddleOfItsAnswerEndsTheRequestAtItsTimeout) {
    // Accepts the connection and starts an answer without finishing it, a state the scripted stub
    // is not used for here.
    kq_test::SilentPeer silent;
    ASSERT_NE(silent.port(), 0);
    ScienceProvider custom;
    custom.id = "stalls";
    custom.name = "Stalls";
    custom.base_url = silent.url();
    custom.builtin = false;
    ASSERT_TRUE(connector_->addCustomProvider(custom));
    ScienceRequest stalled = request("stalls", "/data");
    // Short enough to keep the test quick; with the 5 s of slack below, the request has to be over
    // within 6.5 s.
    stalled.timeout_ms = 1500;
    // Measured on the real clock, because the manual clock stands still here and cannot show how
    // long the transfer blocked.
    const auto started = std::chrono::steady_clock::now();
    const ScienceResponse response = connector_->execute(stalled);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(response.success);
    // The peer did answer once, so the failure comes from the stall and not from a connection that
    // was never made.
    EXPECT_EQ(silent.answered(), 1);
    // Room for a sanitized build on a loaded machine; a transfer the peer holds never ends.
    EXPECT_LT(took, std::chrono::milliseconds(stalled.timeout_ms) + std::chrono::seconds(5));
}

TEST_F(ScienceEngine, UnreachableHostErrorNamesTheUrlWithTheKeyMasked) {
    // A port nobody listens on makes the connection fail at once with libcurl's error 7, "could
    // not connect", without relying on an outside host.
    const int closed_port = kq_test::freeLoopbackPort();
    ScientificConnectorOptions options;
    options.builtin_origin = "http://127.0.0.1:" + std::to_string(closed_port);
    // A connector of its own, since the origin of the built-in providers is an option given at
    // construction and the fixture's connector points at the stub.
    ScientificConnector offline(options);
    offline.initialize({{"nasa", "TOPSECRETKEY1234"}}, "");
    const ScienceResponse response = offline.execute(request("nasa", "/planetary/apod"));
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.status_code, 0);
    EXPECT_TRUE(response.data.is_null());
    // Searches for the front part of the key only, so a message that hid just its last characters
    // would fail too.
    EXPECT_EQ(response.error.find("TOPSECRETKEY"), std::string::npos) << response.error;
    const std::string masked_url = "http://127.0.0.1:" + std::to_string(closed_port) +
                                   "/planetary/apod?api_key=***";  // as every query key
    EXPECT_NE(response.error.find("(curl error 7 for " + masked_url + ")"), std::string::npos)
        << response.error;
}

TEST_F(ScienceEngine, TemplateRequests) {
    newRequests();
    const ScienceResponse unknown = connector_->executeQuery("nope", "search", {});
    EXPECT_EQ(unknown.error, "Unknown provider: nope");
    // No endpoint can be reported before the provider and its template have been found, so it
    // stays empty in both refusals.
    EXPECT_EQ(unknown.endpoint, "");
    const ScienceResponse missing = connector_->executeQuery("nasa", "lookup", {});
    EXPECT_EQ(missing.error, "Unknown query template: lookup for provider nasa");
    EXPECT_EQ(missing.endpoint, "");

    // The template's parameters are sent in name order, max_results before search_query, whatever
    // the order of the variables. The template puts "all:" before the value, and the whole is
    // encoded: the colon becomes %3A and the space %20.
    const ScienceResponse arxiv =
        connector_->executeQuery("arxiv", "search", {{"query", "dark matter"}, {"limit", "5"}});
    EXPECT_TRUE(arxiv.success) << arxiv.error;
    EXPECT_EQ(arxiv.endpoint, "/query");
    EXPECT_EQ(onlyRequest().path, "/api/query?max_results=5&search_query=all%3Adark%20matter");

    // The value fills a segment of the path here. The template has no place for limit, and a
    // variable without a placeholder is ignored, as both are for gwosc below.
    connector_->executeQuery("pdb", "search", {{"query", "4HHB"}, {"limit", "3"}});
    EXPECT_EQ(onlyRequest().path, "/rest/v1/core/entry/4HHB");
    connector_->executeQuery("gwosc", "search", {{"query", "x"}, {"limit", "3"}});
    EXPECT_EQ(onlyRequest().path, "/catalog/GWTC-3-confident/files/");
    // No limit is given, so size takes the default of 20.
    connector_->executeQuery("uniprot", "search", {{"query", "p53"}});
    EXPECT_EQ(onlyRequest().path, "/uniprotkb/search?format=json&query=p53&size=20");

    // Template requests are never cached, and are counted in the rate window.
    connector_->executeQuery("pdb", "search", {{"query", "4HHB"}});
    // The same query as the pdb one above, with no time passed, still causes a transfer.
    EXPECT_EQ(newRequests().size(), 1u);
    // Five different names use up the window of pubchem, so the query after the loop is the sixth.
    for (int i = 0; i < 5; ++i) {
        connector_->executeQuery("pubchem", "search", {{"query", "c" + std::to_string(i)}});
    }
    const ScienceResponse limited = connector_->executeQuery("pubchem", "search", {{"query", "x"}});
    EXPECT_EQ(limited.error, "Rate limit exceeded for PubChem");
    // A query refused by the rate limit reports the endpoint as the template writes it,
    // placeholder included.
    EXPECT_EQ(limited.endpoint, "/rest/pug/compound/name/{query}/JSON");
}

TEST_F(ScienceEngine, TemplateOfAKeyedProviderSendsItsKeyWhenItHasOne) {
    newRequests();
    // A template request goes out without a key here, unlike a direct request to alphavantage,
    // which is refused until a key is stored.
    const ScienceResponse without = connector_->executeQuery("ncbi", "search", {{"query", "x"}});
    EXPECT_TRUE(without.success);
    EXPECT_EQ(onlyRequest().path,
              "/entrez/eutils/esearch.fcgi?db=pubmed&retmax=20&retmode=json&term=x");
    connector_->setApiKey("ncbi", "nk");
    connector_->executeQuery("ncbi", "search", {{"query", "x"}, {"limit", "2"}});
    // The key comes after term, so it is appended behind the sorted parameters, just as for direct
    // requests.
    EXPECT_EQ(onlyRequest().path,
              "/entrez/eutils/esearch.fcgi?db=pubmed&retmax=2&retmode=json&term=x&api_key=nk");
    connector_->setApiKey("semanticscholar", "sk");
    connector_->executeQuery("semanticscholar", "search", {{"query", "x"}, {"limit", "2"}});
    const auto sent = onlyRequest();
    EXPECT_EQ(sent.path, "/graph/v1/paper/search?limit=2&query=x");
    EXPECT_EQ(header(sent, "Authorization"), "Bearer sk");
}

TEST_F(ScienceEngine, TemplateAuthenticationHeadersAndBodies) {
    ScienceProvider custom;
    custom.id = "custom";
    custom.name = "Custom";
    custom.base_url = stub_->url() + "/base";
    custom.builtin = false;
    // The starting scheme; the cases further down change it on this same object and pass the whole
    // provider to updateCustomProvider.
    custom.auth.type = AuthType::BEARER;
    QueryTemplate lookup;
    lookup.id = "lookup";
    lookup.endpoint = "/items/{id}";
    // The id appears in the endpoint, the body and a header, so one value shows how each place
    // treats it.
    lookup.method = "POST";
    lookup.body_template = R"({"id":"{id}"})";
    lookup.headers = {{"Accept", "text/csv"}, {"X-Trace", "t-{id}"}};
    custom.queries["lookup"] = lookup;
    ASSERT_TRUE(connector_->addCustomProvider(custom));
    connector_->setApiKey("custom", "bearer-key");
    newRequests();

    const ScienceResponse response = connector_->executeQuery("custom", "lookup", {{"id", "a b"}});
    EXPECT_TRUE(response.success) << response.error;
    auto sent = onlyRequest();
    EXPECT_EQ(sent.method, "POST");
    // The space is percent-encoded in the path only; the body and the X-Trace header receive "a b"
    // as given.
    EXPECT_EQ(sent.path, "/base/items/a%20b");
    EXPECT_EQ(sent.body, R"({"id":"a b"})");
    EXPECT_EQ(header(sent, "Accept"), "text/csv");  // a template header wins
    EXPECT_EQ(header(sent, "X-Trace"), "t-a b");
    EXPECT_EQ(header(sent, "Authorization"), "Bearer bearer-key");

    // Columns: scheme, the provider's own header name, then the header and value expected. BASIC
    // puts the stored key behind "Basic " as it is, without encoding it, so the key has to be
    // stored in its final form. An empty name for API_KEY_HEADER falls back to X-API-Key.
    const std::vector<std::tuple<AuthType, std::string, std::string, std::string>> auth_cases = {
        {AuthType::BASIC, "", "Authorization", "Basic bearer-key"},
        {AuthType::API_KEY_HEADER, "", "X-API-Key", "bearer-key"},
        {AuthType::API_KEY_HEADER, "X-Own-Key", "X-Own-Key", "bearer-key"},
    };
    for (const auto& [type, header_name, expected_name, expected_value] : auth_cases) {
        custom.auth.type = type;
        custom.auth.header_name = header_name;
        // The key is set once, before the loop, and each update must leave it in place: the
        // requests that follow still carry bearer-key.
        ASSERT_TRUE(connector_->updateCustomProvider(custom));
        connector_->executeQuery("custom", "lookup", {{"id", "1"}});
        EXPECT_EQ(header(onlyRequest(), expected_name), expected_value);
    }
    custom.auth.type = AuthType::API_KEY_PARAM;
    custom.auth.param_name = "token";
    ASSERT_TRUE(connector_->updateCustomProvider(custom));
    connector_->executeQuery("custom", "lookup", {{"id", "1"}});
    sent = onlyRequest();
    // The key becomes a query parameter even for a POST, and its name is the provider's own
    // param_name.
    EXPECT_EQ(sent.path, "/base/items/1?token=bearer-key");
    EXPECT_EQ(header(sent, "Authorization"), "<absent>");

    // A value that would break a header line is refused before anything is sent.
    const ScienceResponse injected =
        connector_->executeQuery("custom", "lookup", {{"id", "1\r\nX-Evil: 1"}});
    // The id also goes into X-Trace, where the CR LF would end that line and start another header.
    // The whole query is refused, so the path and body, which could have carried the value, are
    // not sent either.
    EXPECT_FALSE(injected.success);
    EXPECT_EQ(injected.status_code, 0);
    EXPECT_TRUE(newRequests().empty());
}

// A placeholder the variables leave without a value (absent or empty) takes its default
// ("{limit}") or refuses the query, naming it, before anything is sent: no provider receives a
// placeholder as text. Braces that are no placeholder (a JSON body's) stay as they are.
TEST_F(ScienceEngine, TemplatePlaceholdersWithoutAValueTakeTheirDefaultOrRefuseTheQuery) {
    QueryTemplate lookup;
    lookup.id = "lookup";
    lookup.endpoint = "/items/{id}";
    lookup.method = "POST";
    // Holds three kinds of braces: a placeholder without a default, one with a default, and an
    // empty JSON object that must come through untouched.
    lookup.body_template = R"({"id":"{id}","n":{limit},"o":{}})";
    lookup.headers = {{"X-Region", "{region}"}};
    ASSERT_NO_FATAL_FAILURE(addCustomTemplate("regional", "Regional", "/base", lookup));

    // Exactly one of sent and missing is filled in a row; a non-empty missing marks a query that
    // must be refused.
    struct Row {
        const char* provider;
        const char* query_id;
        StringMap variables;
        std::string sent;     // the path the provider receives, or
        std::string missing;  // the placeholder the query is refused for
    };
    // The arxiv rows cover limit absent, empty and given: the first two send 20, the third 5. An
    // empty query is refused just like an absent one, since query has no default. The regional
    // rows leave out one variable at a time, so the error has to name the one that is missing.
    const std::vector<Row> rows = {
        {"arxiv", "search", {{"query", "x"}}, "/api/query?max_results=20&search_query=all%3Ax", ""},
        {"arxiv",
         "search",
         {{"query", "x"}, {"limit", ""}},
         "/api/query?max_results=20&search_query=all%3Ax",
         ""},
        {"arxiv",
         "search",
         {{"query", "x"}, {"limit", "5"}},
         "/api/query?max_results=5&search_query=all%3Ax",
         ""},
        {"arxiv", "search", {}, "", "query"},
        {"arxiv", "search", {{"query", ""}, {"limit", "5"}}, "", "query"},
        {"semanticscholar",
         "search",
         {{"query", "x"}},
         "/graph/v1/paper/search?limit=20&query=x",
         ""},
        {"semanticscholar", "search", {{"limit", "3"}}, "", "query"},
        {"crossref", "search", {{"query", "x"}}, "/works?query=x&rows=20", ""},
        {"pdb", "search", {}, "", "query"},  // a placeholder of the endpoint
        {"usgs", "search", {}, "/fdsnws/event/1/query?format=geojson&limit=20", ""},
        {"gwosc", "search", {}, "/catalog/GWTC-3-confident/files/", ""},
        {"regional", "lookup", {{"id", "1"}}, "", "region"},  // a placeholder of a header
        {"regional", "lookup", {{"region", "eu"}}, "", "id"},
        {"regional", "lookup", {{"id", "1"}, {"region", "eu"}}, "/base/items/1", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.provider) + " " + testing::PrintToString(row.variables));
        const ScienceResponse response =
            connector_->executeQuery(row.provider, row.query_id, row.variables);
        if (!row.missing.empty()) {
            EXPECT_FALSE(response.success);
            EXPECT_EQ(response.status_code, 0);
            EXPECT_EQ(response.error, "Missing parameter '" + row.missing + "' of query template " +
                                          row.query_id + " for provider " + row.provider);
            EXPECT_TRUE(newRequests().empty());
            // A refused query has no request to compare; going on to onlyRequest() would report a
            // second, misleading failure.
            continue;
        }
        EXPECT_TRUE(response.success) << response.error;
        const kq_test::RecordedRequest sent = onlyRequest();
        EXPECT_EQ(sent.path, row.sent);
        // An unfilled placeholder in the path would show up as %7B, the encoded opening brace.
        EXPECT_EQ(sent.path.find("%7B"), std::string::npos);
        // The regional template is the one with a body and a header of its own. Its limit is not
        // given in any row, so n is the default 20.
        if (std::string(row.provider) == "regional") {
            EXPECT_EQ(sent.body, R"({"id":"1","n":20,"o":{}})");
            EXPECT_EQ(header(sent, "X-Region"), "eu");
        }
    }
}

// A custom template's POST body is free-form, as an earlier build stored it: a query language's
// braces ("{login}") are sent as written when no variable names them, never refused, while the
// endpoint's placeholders still are; a body placeholder given a value is filled.
TEST_F(ScienceEngine, APostBodysUnfilledBracesAreSentAsWritten) {
    QueryTemplate query;
    query.id = "viewer";
    query.endpoint = "/{version}";
    query.method = "POST";
    // Mixes plain braces, a name without a default ({login}), one with a default ({limit}) and
    // {query}, which is refused elsewhere when it has no value.
    query.body_template = R"({"query":"{ viewer {login} }","n":{limit},"q":"{query}"})";
    ASSERT_NO_FATAL_FAILURE(addCustomTemplate("graph", "Graph", "/gql", query));

    struct Row {
        StringMap variables;
        std::string body;  // sent; "" when refused for the endpoint's placeholder
    };
    // First row: {login} and {query} stay as written while {limit} still becomes 20. Second row:
    // both are given, so "{ viewer {login} }" turns into "{ viewer name }" and the outer braces
    // remain. Third row: the endpoint lacks its version, and the query is refused although its
    // body could have been sent.
    const std::vector<Row> rows = {
        {{{"version", "v4"}}, R"({"query":"{ viewer {login} }","n":20,"q":"{query}"})"},
        {{{"version", "v4"}, {"query", "x"}, {"login", "name"}},
         R"({"query":"{ viewer name }","n":20,"q":"x"})"},
        {{{"query", "x"}}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.variables));
        const ScienceResponse response = connector_->executeQuery("graph", "viewer", row.variables);
        if (row.body.empty()) {
            EXPECT_EQ(response.error,
                      "Missing parameter 'version' of query template viewer for "
                      "provider graph");
            EXPECT_TRUE(newRequests().empty());
            continue;
        }
        EXPECT_TRUE(response.success) << response.error;
        const kq_test::RecordedRequest sent = onlyRequest();
        EXPECT_EQ(sent.path, "/gql/v4");
        EXPECT_EQ(sent.body, row.body);
    }
}

TEST_F(ScienceEngine, DirectEndpointsCannotLeaveTheBasePath) {
    newRequests();
    connector_->execute(request("pdb", "/x?y=1#f"));
    // The question mark and the hash are encoded, so they stay part of the path and cannot begin a
    // query or a fragment.
    EXPECT_EQ(onlyRequest().path, "/rest/v1/x%3Fy=1%23f");
    connector_->execute(request("pdb", "@127.0.0.2/x"));
    // An endpoint without a leading slash gets one. The text after the @ thus remains a path below
    // /rest/v1 and is not read as a host name.
    EXPECT_EQ(onlyRequest().path, "/rest/v1/@127.0.0.2/x");
    // A step up in any spelling is refused, sends nothing and counts nothing.
    for (const std::string endpoint :
         {"/../../admin", "/records/%2E%2E/%2E%2E/internal-admin", "/..%2f..%2fadmin", "/./x"}) {
        SCOPED_TRACE(endpoint);
        // The four spellings are plain dots, encoded dots, encoded slashes and a single dot; the
        // last climbs nowhere but is refused as a dot segment too.
        const ScienceResponse refused = connector_->execute(request("pdb", endpoint));
        EXPECT_FALSE(refused.success);
        EXPECT_EQ(refused.status_code, 0);
        EXPECT_EQ(refused.error, kDotSegmentRefused);
    }
    EXPECT_TRUE(newRequests().empty());
    ScienceProvider once;
    once.id = "once";
    once.name = "Once";
    once.base_url = stub_->url();
    // One request per minute makes the count visible: had the refused "/.." used the window,
    // "/fine" would be over the limit.
    once.rate_limit_rpm = 1;
    ASSERT_TRUE(connector_->addCustomProvider(once));
    EXPECT_EQ(connector_->execute(request("once", "/..")).error, kDotSegmentRefused);
    EXPECT_TRUE(connector_->execute(request("once", "/fine")).success);
}

// A template value meant as one path segment cannot step out of the base path either.
TEST_F(ScienceEngine, TemplateValuesCannotLeaveTheBasePath) {
    newRequests();
    // The pdb template puts the value into its path. The values are refused rather than encoded
    // and sent, also when the dots or the slash are already percent-encoded.
    for (const std::string value : {"../../x", "..", "%2E%2E", "..%2Fx"}) {
        SCOPED_TRACE(value);
        const ScienceResponse refused =
            connector_->executeQuery("pdb", "search", {{"query", value}});
        EXPECT_FALSE(refused.success);
        // The wording of the error is left open here; a message merely has to be there.
        EXPECT_FALSE(refused.error.empty());
    }
    EXPECT_TRUE(newRequests().empty());
}

// Key headers (X-API-KEY, x-ebirdapitoken) went along when libcurl followed a redirect to
// another host. A redirect is followed within the provider's scheme, host and port only; one to
// anywhere else is not followed, with or without a key, and fails the request.
TEST_F(ScienceEngine, RedirectsAreFollowedOnlyWithinTheProviderOrigin) {
    // A second server on another port. Its log is the evidence that a redirect was not followed,
    // with or without a key.
    kq_test::StubController elsewhere;
    ASSERT_TRUE(elsewhere.start()) << elsewhere.error();
    const std::string own_port = std::to_string(stub_->port());
    connector_->setApiKey("materials", "MATKEY42");
    // Each target differs from the provider's origin in one respect at least: port, host name or
    // scheme. The localhost entry reaches the same stub on most systems, so host names are
    // compared as written and not by the address behind them.
    const std::vector<std::string> foreign = {
        elsewhere.url() + "/landing",
        "http://localhost:" + own_port + "/landing",  // same port, another host name
        "gopher://127.0.0.1:" + own_port + "/_raw",
        "file:///etc/hostname",
    };
    for (const std::string& target : foreign) {
        for (const std::string provider : {"materials", "uniprot"}) {
            SCOPED_TRACE(provider + " to " + target);
            // Set anew in each round because the target changes; the same path is used for the
            // provider with a key and the one without.
            stub_->script("/moved", {{302, "", {{"Location", target}}}});
            newRequests();
            const ScienceResponse response = connector_->execute(request(provider, "/moved"));
            EXPECT_FALSE(response.success);
            // The caller still sees the provider's own 302 together with the target in the error
            // text, so the cause can be found.
            EXPECT_EQ(response.status_code, 302);
            EXPECT_EQ(response.error, "Redirect to another origin not followed: " + target);
            EXPECT_TRUE(response.data.is_null());
            // One request, the redirect itself. For the localhost target a followed redirect would
            // land on this same stub and show up as a second entry.
            EXPECT_EQ(newRequests().size(), 1u);
        }
    }
    EXPECT_TRUE(elsewhere.requests().empty());

    // Within the origin the redirect is followed, key header and all; a POST answered 302
    // goes on as a GET.
    stub_->script("/old", {{301, "", {{"Location", "/new"}}}});
    stub_->script("/new", {{200, R"({"moved":true})"}});
    newRequests();
    ScienceRequest post = request("materials", "/old");
    post.method = "POST";
    post.body = "{}";
    const ScienceResponse followed = connector_->execute(post);
    ASSERT_TRUE(followed.success) << followed.error;
    EXPECT_EQ(followed.data, nlohmann::json::parse(R"({"moved":true})"));
    const auto hops = newRequests();
    ASSERT_EQ(hops.size(), 2u);
    // The Location was the bare path "/new", which is resolved against the provider's own origin.
    EXPECT_EQ(hops[1].path, "/new");
    // The POST was answered 301 and the second hop is a GET.
    EXPECT_EQ(hops[1].method, "GET");
    EXPECT_EQ(header(hops[1], "X-API-KEY"), "MATKEY42");

    // Template requests walk redirects the same way.
    stub_->script("/rest/v1/core/entry/4HHB", {{307, "", {{"Location", elsewhere.url() + "/x"}}}});
    // The 307 sits on the path that the query 4HHB fills in, so the refusal is reached through
    // executeQuery.
    const ScienceResponse templated =
        connector_->executeQuery("pdb", "search", {{"query", "4HHB"}});
    EXPECT_EQ(templated.error,
              "Redirect to another origin not followed: " + elsewhere.url() + "/x");
    EXPECT_TRUE(elsewhere.requests().empty());
    // An empty script replaces the redirect. The stub outlives this test, and another one queries
    // the same pdb entry.
    stub_->script("/rest/v1/core/entry/4HHB", {});
}

// A provider answering 100,000 nested arrays killed the daemon: the reply is parsed with the
// nesting limit and the request fails, uncached.
TEST_F(ScienceEngine, DeeplyNestedRepliesFailTheRequest) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    stub_->script("/deep", {{200, deep}});
    // 128 levels is the deepest nesting still accepted, so this reply pins the boundary from the
    // inside.
    const std::string at_limit = std::string(128, '[') + std::string(128, ']');
    stub_->script("/limit", {{200, at_limit}});
    newRequests();
    // Two rounds, because a stored failure would show only on the second: both must reach the
    // stub.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ScienceResponse response = connector_->execute(request("uniprot", "/deep"));
        EXPECT_FALSE(response.success);
        // The HTTP exchange itself went well, so the status stays 200 while success is false;
        // callers have to look at success and not at the status alone.
        EXPECT_EQ(response.status_code, 200);
        EXPECT_EQ(response.error, "Reply from " + stub_->url() + ": JSON nesting too deep");
        EXPECT_TRUE(response.data.is_null());
    }
    EXPECT_EQ(newRequests().size(), 2u);
    const ScienceResponse fits = connector_->execute(request("uniprot", "/limit"));
    EXPECT_TRUE(fits.success) << fits.error;
    EXPECT_EQ(fits.data, nlohmann::json::parse(at_limit));
}

// Ten 20 MiB replies kept 864 MB for five minutes. The cache holds at most
// kScienceCacheBudgetBytes of reply text and drops the oldest entries first.
TEST_F(ScienceEngine, ResponseCacheKeepsABoundedNumberOfBytes) {
    constexpr size_t kReplyMiB = 20;
    // Derived from the budget, so the test follows when the constant changes. A shift by 20 turns
    // MiB into bytes: 20 MiB are 20,971,520 bytes, and the division rounds down to whole replies.
    const size_t kept = kScienceCacheBudgetBytes / (kReplyMiB << 20);  // whole replies that fit
    // Both halves of the test need this: at least one reply must fit, and not all ten, or there
    // would be no hit or no dropped entry to look at.
    ASSERT_GE(kept, 1u);
    ASSERT_LT(kept, 10u);
    // The script holds a body of 1 MiB that the stub sends 20 times over, so ten scripts do not
    // need 200 MiB in the test process.
    kq_test::StubReply big{200, std::string(size_t{1} << 20, 'x')};
    big.repeat = kReplyMiB;
    for (int i = 0; i < 10; ++i) {
        stub_->script("/big/" + std::to_string(i), {big});
    }
    newRequests();
    // Fetched in rising order, which makes /big/0 the oldest entry and /big/9 the newest.
    for (int i = 0; i < 10; ++i) {
        const ScienceResponse response =
            connector_->execute(request("uniprot", "/big/" + std::to_string(i)));
        ASSERT_TRUE(response.success) << response.error;
        // get_ref reads the string in place and saves a copy of 20 MiB; it throws if the data is
        // not a string.
        ASSERT_EQ(response.data.get_ref<const std::string&>().size(), kReplyMiB << 20);
    }
    EXPECT_EQ(newRequests().size(), 10u);
    // The newest replies are answered from the cache, whole...
    for (size_t i = 10 - kept; i < 10; ++i) {
        // If kept were 3, this loop would read 7, 8 and 9, and /big/6 would be the newest entry
        // dropped. The hits have to be checked before any dropped reply is fetched again, since
        // storing that one pushes out another.
        SCOPED_TRACE(i);
        const ScienceResponse hit =
            connector_->execute(request("uniprot", "/big/" + std::to_string(i)));
        EXPECT_EQ(hit.data.get_ref<const std::string&>().size(), kReplyMiB << 20);
        EXPECT_TRUE(newRequests().empty());
    }
    // ...the older ones were dropped to stay within the budget.
    connector_->execute(request("uniprot", "/big/" + std::to_string(9 - kept)));
    // One transfer: the entry just below the kept ones is gone, so the cache holds no more than
    // the computed number.
    EXPECT_EQ(newRequests().size(), 1u);
    connector_->execute(request("uniprot", "/big/0"));
    EXPECT_EQ(newRequests().size(), 1u);
    // Removes the large scripted replies from the shared stub, which would otherwise keep them
    // until the suite ends.
    for (int i = 0; i < 10; ++i) {
        stub_->script("/big/" + std::to_string(i), {});
    }
}

}  // namespace
}  // namespace korvax::data
