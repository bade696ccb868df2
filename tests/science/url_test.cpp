// Building provider URLs: escaping, placeholders, joining endpoints to base URLs, and that no
// request text can move a request to another host or out of the base path.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "science/provider_catalogue.h"
#include "science/science_url.h"

namespace korvax::data {
namespace {

TEST(ScienceUrl, PercentEncodingKeepsOnlyUnreservedBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abcXYZ019-._~", "abcXYZ019-._~"},
        {"a b", "a%20b"},
        {"all:dark matter", "all%3Adark%20matter"},
        {"a&b=c", "a%26b%3Dc"},
        {"A1,B2", "A1%2CB2"},
        {"/?#%+", "%2F%3F%23%25%2B"},
        {"\r\n", "%0D%0A"},
        {std::string("\0", 1), "%00"},
        {"\xC3\xA9", "%C3%A9"},
        {"{limit}", "%7Blimit%7D"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(percentEncode(input), expected);
    }
}

TEST(ScienceUrl, PathsFromRequestsStayInsideTheBasePath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/planetary/apod", "/planetary/apod"},
        {"/points/38.897700,-77.036500", "/points/38.897700,-77.036500"},
        {"/a b/c", "/a%20b/c"},
        {"/search?q=x#frag", "/search%3Fq=x%23frag"},
        {"/../../etc/passwd", "/%2E%2E/%2E%2E/etc/passwd"},
        {"/./x/.", "/%2E/x/%2E"},
        {"/a..b/...", "/a..b/..."},
        {"/already%20encoded/%zz", "/already%20encoded/%25zz"},
        {"/line\r\nbreak", "/line%0D%0Abreak"},
        {"//evil.example/x", "//evil.example/x"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(encodePath(input), expected);
    }
    EXPECT_EQ(encodePathSegment(".."), "%2E%2E");
    EXPECT_EQ(encodePathSegment("a/b?c"), "a%2Fb%3Fc");
    EXPECT_EQ(encodePathSegment("4HHB"), "4HHB");
}

TEST(ScienceUrl, DirectUrls) {
    struct Case {
        std::string base;
        std::string endpoint;
        StringMap params;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"https://h", "search", {{"q", "a b"}, {"limit", "5"}}, "https://h/search?limit=5&q=a%20b"},
        {"https://h/p", "/x", {}, "https://h/p/x"},
        {"https://h/p", "", {}, "https://h/p"},
        {"https://h/p", "", {{"a", "1"}}, "https://h/p?a=1"},
        // A base URL ending in "/" and an endpoint without one give "//".
        {"https://h/p/", "x", {}, "https://h/p//x"},
        // A base URL with a query continues it with "&".
        {"https://h/iv/?format=json", "", {{"site", "1"}}, "https://h/iv/?format=json&site=1"},
        // Names from a request are encoded too: no name can add a parameter or a fragment.
        {"https://h", "/s", {{"a&b=c#", "1"}}, "https://h/s?a%26b%3Dc%23=1"},
        // An endpoint cannot name another host.
        {"https://h", "@evil.example", {}, "https://h/@evil.example"},
        {"https://h", "/../x", {}, "https://h/%2E%2E/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.endpoint);
        EXPECT_EQ(buildUrl(c.base, c.endpoint, c.params), c.expected);
    }
}

TEST(ScienceUrl, SubstitutionRules) {
    struct Case {
        std::string text;
        StringMap variables;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"all:{query}", {{"query", "dark matter"}}, "all:dark matter"},
        {"{query}-{query}", {{"query", "x"}}, "x-x"},
        {"{limit}", {{"query", "x"}}, "{limit}"},
        // A value inserted for "id" is searched again by "limit", which comes later.
        {"{id}", {{"id", "{limit}"}, {"limit", "5"}}, "5"},
        // A value is never searched by its own variable.
        {"{q}", {{"q", "{q}{q}"}}, "{q}{q}"},
        {"a&b {x}", {{"x", "&"}}, "a&b &"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(substituteVariables(c.text, c.variables), c.expected);
    }
}

TEST(ScienceUrl, TemplateUrlsEncodeValuesAndJoinOnce) {
    QueryTemplate arxiv;
    arxiv.endpoint = "/query";
    arxiv.params = {{"max_results", "{limit}"}, {"search_query", "all:{query}"}};
    EXPECT_EQ(buildUrlFromTemplate("https://h/api/query", arxiv,
                                   {{"query", "dark matter"}, {"limit", "5"}}, true),
              "https://h/api/query?max_results=5&search_query=all%3Adark%20matter");

    QueryTemplate pdb;
    pdb.endpoint = "/core/entry/{query}";
    EXPECT_EQ(buildUrlFromTemplate("https://h/rest/v1", pdb, {{"query", "4HHB"}}, true),
              "https://h/rest/v1/core/entry/4HHB");
    // A value in the path is one segment: it cannot add segments, a query or a fragment.
    EXPECT_EQ(buildUrlFromTemplate("https://h/rest/v1", pdb, {{"query", "../x?y#z a&b"}}, true),
              "https://h/rest/v1/core/entry/..%2Fx%3Fy%23z%20a%26b");
    EXPECT_EQ(buildUrlFromTemplate("https://h/rest/v1", pdb, {{"query", ".."}}, true),
              "https://h/rest/v1/core/entry/%2E%2E");

    QueryTemplate uniprot;
    uniprot.endpoint = "/uniprotkb/search";
    uniprot.params = {{"format", "json"}, {"query", "{query}"}, {"size", "{limit}"}};
    // A variable not supplied stays as its placeholder, escaped.
    EXPECT_EQ(buildUrlFromTemplate("https://h", uniprot, {{"query", "p53"}}, true),
              "https://h/uniprotkb/search?format=json&query=p53&size=%7Blimit%7D");

    QueryTemplate relative;
    relative.endpoint = "x";
    EXPECT_EQ(buildUrlFromTemplate("https://h", relative, {}, false), "https://h/x");
    EXPECT_EQ(buildUrlFromTemplate("https://h/", relative, {}, false), "https://h/x");
    EXPECT_EQ(buildUrlFromTemplate("", relative, {}, false), "/x");
    // Custom providers keep their endpoint whole.
    QueryTemplate works;
    works.endpoint = "/works";
    EXPECT_EQ(buildUrlFromTemplate("https://h/works", works, {}, false), "https://h/works/works");
}

// The path each built-in "search" template is sent to: never a repeated segment.
TEST(ScienceUrl, BuiltinTemplatesJoinWithoutRepeatingSegments) {
    const std::map<std::string, std::string> expected = {
        {"nasa", "/planetary/apod"},
        {"ncbi", "/entrez/eutils/esearch.fcgi"},
        {"pubmed", "/entrez/eutils/esearch.fcgi"},
        {"uniprot", "/uniprotkb/search"},
        {"pdb", "/rest/v1/core/entry/Q"},
        {"gbif", "/v1/species/search"},
        {"arxiv", "/api/query"},
        {"crossref", "/works"},
        {"openalex", "/works"},
        {"semanticscholar", "/graph/v1/paper/search"},
        {"europepmc", "/europepmc/webservices/rest/search"},
        {"datacite", "/dois"},
        {"ensembl", "/lookup/symbol/homo_sapiens/Q"},
        {"mygene", "/v3/query"},
        {"chembl", "/chembl/api/data/molecule/search"},
        {"clinicaltrials", "/api/v2/studies"},
        {"openfda", "/drug/label.json"},
        {"noaa", "/cdo-web/api/v2/datasets"},
        {"usgs", "/fdsnws/event/1/query"},
        {"obis", "/v3/occurrence"},
        {"inaturalist", "/v1/observations"},
        {"ebird", "/v2/data/obs/recent"},
        {"cern", "/api/records/"},
        {"gwosc", "/catalog/GWTC-3-confident/files/"},
        {"pubchem", "/rest/pug/compound/name/Q/JSON"},
        {"cod", "/cod/result/search"},
    };
    std::map<std::string, ScienceProvider> providers;
    for (ScienceProvider& provider : builtinProviders()) {
        providers[provider.id] = provider;
    }
    addBuiltinQueries(providers);
    for (const auto& [id, path] : expected) {
        SCOPED_TRACE(id);
        const ScienceProvider& provider = providers.at(id);
        QueryTemplate search = provider.queries.at("search");
        search.params.clear();
        const std::string url = buildUrlFromTemplate(replaceOrigin(provider.base_url, "http://o"),
                                                     search, {{"query", "Q"}}, true);
        EXPECT_EQ(url, "http://o" + path);
    }
}

TEST(ScienceUrl, OriginReplacementKeepsPathAndQuery) {
    EXPECT_EQ(replaceOrigin("https://api.nasa.gov", "http://127.0.0.1:9"), "http://127.0.0.1:9");
    EXPECT_EQ(replaceOrigin("https://eutils.ncbi.nlm.nih.gov/entrez/eutils", "http://l:1"),
              "http://l:1/entrez/eutils");
    EXPECT_EQ(replaceOrigin("https://w.gov/nwis/iv/?format=json", "http://l:1"),
              "http://l:1/nwis/iv/?format=json");
    EXPECT_EQ(replaceOrigin("https://x/y", ""), "https://x/y");
    EXPECT_EQ(stripPathSuffix("https://p/rest/pug/compound/name", "/compound/name"),
              "https://p/rest/pug");
    EXPECT_EQ(stripPathSuffix("https://c/api/records", "/records"), "https://c/api");
    EXPECT_EQ(stripPathSuffix("https://c/api/other", "/records"), "https://c/api/other");
}

}  // namespace
}  // namespace korvax::data
