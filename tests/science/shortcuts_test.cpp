// The provider shortcuts: the exact request each one sends to the stand-in server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kq_test/stub_controller.h"
#include "science_test_support.h"

namespace korvax::data {
namespace {

using science_test::ManualClock;

// Calls the connector's shortcut methods and compares what reaches a local stub server with the
// expected requests. Each test starts with a fresh server, a clock that no test here advances, and
// a connector built from both and given three keys. The tests read the server's request list
// before and after a call. The growth in its length shows whether the call was sent, refused
// beforehand or answered from the cache.
class ScienceShortcuts : public ::testing::Test {
  protected:
    void SetUp() override {
        // The server must run before its URL is handed to the connector. A fatal failure here
        // leaves SetUp, and GoogleTest then skips the test body, so no test dereferences a null
        // connector_.
        ASSERT_TRUE(stub_.start()) << stub_.error();
        connector_ = science_test::connectorFor(stub_, clock_);
        // The short values reappear in the expected targets: "nk" in the NASA requests, and "ck"
        // in the NCBI ones, PubMed included.
        connector_->initialize({{"nasa", "nk"}, {"ncbi", "ck"}, {"materials", "mk"}}, "");
    }

    // Members are destroyed in reverse order, so the connector is gone before the clock and the
    // server it was built from.
    kq_test::StubController stub_;
    ManualClock clock_;
    std::unique_ptr<ScientificConnector> connector_;
};

// All cases run in order on one connector, so each must differ from those before it: a repeated
// GET could come from the cache and fail the count check.
TEST_F(ScienceShortcuts, EachSendsItsFixedRequest) {
    using Call = std::function<ScienceResponse(ScientificConnector&)>;
    struct Case {
        const char* name;
        Call call;
        const char* method;
        std::string target;  // path and query as the stand-in saw them
    };
    // Expected parameters are in name order, with api_key appended last where it is sent: db,
    // retmax, retmode, term, api_key.
    const std::vector<Case> cases = {
        {"nasaApod empty", [](auto& c) { return c.nasaApod(""); }, "GET",
         "/planetary/apod?api_key=nk"},
        {"nasaApod date", [](auto& c) { return c.nasaApod("2024-01-01"); }, "GET",
         "/planetary/apod?date=2024-01-01&api_key=nk"},
        {"nasaNeo empty", [](auto& c) { return c.nasaNeo("", ""); }, "GET",
         "/neo/rest/v1/feed?end_date=&start_date=&api_key=nk"},
        {"nasaMarsRover", [](auto& c) { return c.nasaMarsRover("curiosity", "1000"); }, "GET",
         "/mars-photos/api/v1/rovers/curiosity/photos?sol=1000&api_key=nk"},
        {"ncbiSearch", [](auto& c) { return c.ncbiSearch("nucleotide", "BRCA1 human", 20); }, "GET",
         "/entrez/eutils/esearch.fcgi?db=nucleotide&retmax=20&retmode=json&term=BRCA1%20human"
         "&api_key=ck"},
        {"pubmedSearch", [](auto& c) { return c.pubmedSearch("cancer", 5); }, "GET",
         "/entrez/eutils/esearch.fcgi?db=pubmed&retmax=5&retmode=json&term=cancer&api_key=ck"},
        {"ncbiFetch", [](auto& c) { return c.ncbiFetch("nucleotide", "NM_000546"); }, "GET",
         "/entrez/eutils/esummary.fcgi?db=nucleotide&id=NM_000546&retmode=json&api_key=ck"},
        {"pubmedAbstract", [](auto& c) { return c.pubmedAbstract("123"); }, "GET",
         "/entrez/eutils/esummary.fcgi?db=pubmed&id=123&retmode=json&api_key=ck"},
        {"ncbiEfetch",
         [](auto& c) {
             // The ids are joined with a comma into one parameter, and the comma is escaped:
             // "A1,B2" arrives as A1%2CB2. An empty list still sends "id=" with no value.
             return c.ncbiEfetch("nucleotide", {"A1", "B2"}, "fasta");
         },
         "GET",
         "/entrez/eutils/efetch.fcgi?db=nucleotide&id=A1%2CB2&retmode=text&rettype=fasta"
         "&api_key=ck"},
        {"ncbiEfetch none", [](auto& c) { return c.ncbiEfetch("protein", {}, "gb"); }, "GET",
         "/entrez/eutils/efetch.fcgi?db=protein&id=&retmode=text&rettype=gb&api_key=ck"},
        {"uniprotEntry", [](auto& c) { return c.uniprotEntry("P69905"); }, "GET",
         "/uniprotkb/P69905.json"},
        {"uniprotSearch", [](auto& c) { return c.uniprotSearch("insulin", 10); }, "GET",
         "/uniprotkb/search?format=json&query=insulin&size=10"},
        {"pdbEntry", [](auto& c) { return c.pdbEntry("4HHB"); }, "GET", "/rest/v1/core/entry/4HHB"},
        {"pdbSearch", [](auto& c) { return c.pdbSearch("x"); }, "POST", "/rest/v1/core/search"},
        {"usgsEarthquakes",
         [](auto& c) {
             // Floating-point arguments are sent with six decimals, so 2.5 becomes 2.500000. The
             // colons of the times become %3A in the query, while the comma between the weather
             // coordinates stays plain in its path.
             return c.usgsEarthquakes("2026-01-01T00:00:00", "2026-01-02T00:00:00", 2.5);
         },
         "GET",
         "/fdsnws/event/1/query?endtime=2026-01-02T00%3A00%3A00&format=geojson"
         "&minmagnitude=2.500000&starttime=2026-01-01T00%3A00%3A00"},
        {"noaaWeather", [](auto& c) { return c.noaaWeather(38.8977, -77.0365); }, "GET",
         "/points/38.897700,-77.036500"},
        {"materialsSearch", [](auto& c) { return c.materialsSearch("Fe2O3"); }, "GET",
         "/materials/summary?formula=Fe2O3"},
        {"materialsEntry", [](auto& c) { return c.materialsEntry("mp-149"); }, "GET",
         "/materials/mp-149/summary"},
        {"cernDatasets empty", [](auto& c) { return c.cernDatasets(""); }, "GET",
         "/api/records?type=Dataset"},
        {"cernDatasets CMS", [](auto& c) { return c.cernDatasets("CMS"); }, "GET",
         "/api/records?experiment=CMS&type=Dataset"},
        {"cernRecord", [](auto& c) { return c.cernRecord("5500"); }, "GET", "/api/records/5500"},
        {"gwoscEvents", [](auto& c) { return c.gwoscEvents("GWTC"); }, "GET",
         "/eventapi/json/GWTC/"},
        {"gwoscEvent", [](auto& c) { return c.gwoscEvent("GW150914"); }, "GET",
         "/eventapi/json/event/GW150914/"},
        {"pubchemCompound", [](auto& c) { return c.pubchemCompound("aspirin", "name"); }, "GET",
         "/rest/pug/compound/name/aspirin/JSON"},
        {"pubchemProperties", [](auto& c) { return c.pubchemProperties("2244"); }, "GET",
         "/rest/pug/compound/cid/2244/property/"
         "MolecularFormula,MolecularWeight,CanonicalSMILES,IUPACName/JSON"},
    };
    // Counting starts from what the server has already recorded, so the check does not assume that
    // setup sent nothing.
    size_t seen = stub_.requests().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScienceResponse response = c.call(*connector_);
        EXPECT_TRUE(response.success) << response.error;
        const auto all = stub_.requests();
        // This must be fatal: without exactly one new request, all.back() would belong to an
        // earlier case or read an empty list.
        ASSERT_EQ(all.size(), seen + 1);
        seen = all.size();
        EXPECT_EQ(all.back().method, c.method);
        EXPECT_EQ(all.back().path, c.target);
    }
}

// An identifier fills one path segment: it can start no query or fragment, and one that would
// add segments or step up ("/", "." or "..", in any spelling) is refused before anything is sent.
TEST_F(ScienceShortcuts, IdentifiersStayOnePathSegment) {
    struct Case {
        std::function<ScienceResponse(ScientificConnector&)> call;
        std::string target;  // the path sent; empty: refused with `error`
        std::string error;
    };
    const std::string slash_error = "fills one path segment and may not hold '/'";
    // A literal slash is reported ahead of a dot segment: "../../admin" holds both and gets the
    // slash error. "..%2F" has no literal slash, so it passes that check and is refused as a dot
    // segment.
    const std::vector<Case> cases = {
        {[](auto& c) { return c.uniprotEntry("P1?x=1#y"); }, "/uniprotkb/P1%3Fx%3D1%23y.json", ""},
        {[](auto& c) { return c.pdbEntry("1 a%b"); }, "/rest/v1/core/entry/1%20a%25b", ""},
        {[](auto& c) { return c.pdbEntry("../../admin"); }, "", "Value of {id} " + slash_error},
        {[](auto& c) { return c.materialsEntry("a/b"); }, "", "Value of {id} " + slash_error},
        {[](auto& c) { return c.cernRecord("x/"); }, "", "Value of {id} " + slash_error},
        {[](auto& c) { return c.pubchemCompound("..", "name"); }, "", kDotSegmentRefused},
        {[](auto& c) { return c.gwoscEvent("."); }, "", kDotSegmentRefused},
        {[](auto& c) { return c.pdbEntry("%2E%2E"); }, "", kDotSegmentRefused},
        {[](auto& c) { return c.nasaMarsRover("..%2F", "1"); }, "", kDotSegmentRefused},
    };
    for (const Case& c : cases) {
        // Each case fills just one of the two strings, so their concatenation labels it either
        // way.
        SCOPED_TRACE(c.target + c.error);
        const size_t before = stub_.requests().size();
        const ScienceResponse response = c.call(*connector_);
        const auto sent = stub_.requests();
        if (c.target.empty()) {
            EXPECT_FALSE(response.success);
            EXPECT_EQ(response.error, c.error);
            // The error text alone would not show that the refusal came before sending; the
            // unchanged count does.
            EXPECT_EQ(sent.size(), before);
        } else {
            EXPECT_TRUE(response.success) << response.error;
            ASSERT_EQ(sent.size(), before + 1);
            EXPECT_EQ(sent.back().path, c.target);
        }
    }
}

// The text mixes what JSON must escape (quotes, a backslash, a newline, a control byte) with a
// two-byte UTF-8 character that must survive unchanged.
TEST_F(ScienceShortcuts, PdbSearchSendsAWellFormedBody) {
    connector_->pdbSearch("say \"hi\"\\ \n\x01 h\xC3\xA9");
    const auto sent = stub_.requests().back();
    const std::string prefix =
        R"({"query":{"type":"terminal","service":"full_text","parameters":{"value":)";
    // rfind with position 0 can match only at the start, which makes this a prefix test. It pins
    // the key order, which the parsed comparison below cannot see.
    EXPECT_EQ(sent.body.rfind(prefix, 0), 0u) << sent.body;
    // parse throws on malformed JSON, so an unescaped newline or control byte in the body fails
    // the test here.
    const auto body = nlohmann::json::parse(sent.body);
    EXPECT_EQ(body["query"]["parameters"]["value"], "say \"hi\"\\ \n\x01 h\xC3\xA9");
    EXPECT_EQ(body["return_type"], "entry");
    // Each search text is its own request: a second query is not answered from the first.
    connector_->pdbSearch("other");
    // If the cache had answered, the last recorded request would still be the first search and
    // hold its text.
    EXPECT_EQ(nlohmann::json::parse(stub_.requests().back().body)["query"]["parameters"]["value"],
              "other");
}

// Both calls amount to the same request (db=pubmed, term=flu, retmax=7), so the second succeeds
// without reaching the server. The clock stands still, so no time passes for the cached entry
// between them.
TEST_F(ScienceShortcuts, PubmedSearchSharesTheNcbiCacheEntry) {
    const size_t before = stub_.requests().size();
    EXPECT_TRUE(connector_->ncbiSearch("pubmed", "flu", 7).success);
    EXPECT_TRUE(connector_->pubmedSearch("flu", 7).success);
    EXPECT_EQ(stub_.requests().size(), before + 1);
}

TEST_F(ScienceShortcuts, KeyedShortcutsWithoutKeySayWhichVariable) {
    for (const char* name : {"NASA_API_KEY", "NCBI_API_KEY", "MP_API_KEY"}) {
        // A key set on the machine running the tests could otherwise stand in for the missing one.
        // The removal lasts for the rest of the process; the fixture passes its own keys
        // explicitly.
        unsetenv(name);
    }
    // The fixture's connector already holds keys, so this case needs a second one on the same
    // server.
    auto keyless = science_test::connectorFor(stub_, clock_);
    keyless->initialize({}, "");
    const size_t before = stub_.requests().size();
    EXPECT_EQ(keyless->nasaApod("").error,
              "API key required for NASA. Set environment variable NASA_API_KEY");
    EXPECT_EQ(keyless->pubmedAbstract("1").error,
              "API key required for NCBI. Set environment variable NCBI_API_KEY");
    EXPECT_EQ(keyless->materialsEntry("mp-1").error,
              "API key required for Materials Project. Set environment variable MP_API_KEY");
    // One count covers all three calls: a missing key is reported without any request being sent.
    EXPECT_EQ(stub_.requests().size(), before);
}

}  // namespace
}  // namespace korvax::data
