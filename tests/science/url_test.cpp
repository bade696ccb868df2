// Building provider URLs: escaping, placeholders, joining endpoints to base URLs, and that no
// request text can move a request to another host or out of the base path.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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

TEST(ScienceUrl, PathsFromRequestsAreEncodedAsPaths) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/planetary/apod", "/planetary/apod"},
        {"/points/38.897700,-77.036500", "/points/38.897700,-77.036500"},
        {"/a b/c", "/a%20b/c"},
        {"/search?q=x#frag", "/search%3Fq=x%23frag"},
        {"/a..b/...", "/a..b/..."},
        {"/already%20encoded/%zz", "/already%20encoded/%25zz"},
        {"/line\r\nbreak", "/line%0D%0Abreak"},
        {"//evil.example/x", "//evil.example/x"},
        {"/back\\slash", "/back%5Cslash"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(encodePath(input), expected);
    }
    EXPECT_EQ(encodePathSegment("a?c"), "a%3Fc");
    EXPECT_EQ(encodePathSegment("4HHB"), "4HHB");
}

// Servers decode "%2E%2E" and "..%2F" before they resolve dot segments (nginx sent
// "/api/records/%2E%2E/%2E%2E/internal-admin" to "/internal-admin"): every spelling is refused.
TEST(ScienceUrl, DotSegmentsAreRefusedInEverySpelling) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/..", true},       {"/.", true},      {"/a/../b", true},
        {"/a/./b", true},    {"..", true},      {"/%2E%2E/x", true},
        {"/%2e%2E/x", true}, {"/.%2e/x", true}, {"/%2E/x", true},
        {"/..%2Fx", true},   {"/..%2fx", true}, {"/x%2F..", true},
        {"/..%5Cx", true},   {"/..\\x", true},  {"/..;jsessionid=1/x", true},
        {"/..%3Bx/y", true}, {"/..%00", true},  {"/%252E%252E/x", true},
        {"/%25252E", true},  {"/a..b", false},  {"/...", false},
        {"/.x", false},      {"/x.", false},    {"/%2E%2Ex", false},
        {"/a%2Fb", false},   {"", false},       {"//", false},
    };
    for (const auto& [path, refused] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(holdsDotSegment(path), refused);
        const BuiltUrl direct = buildUrl("https://h/api/records", path, {});
        EXPECT_EQ(direct.error, refused ? kDotSegmentRefused : "");
        EXPECT_EQ(direct.url.empty(), refused);
        QueryTemplate tmpl;
        tmpl.endpoint = path + "?x=..";  // dots in a template's query are no path
        const BuiltUrl templated = buildUrlFromTemplate("https://h/api", tmpl, {}, false);
        EXPECT_EQ(templated.error, refused ? kDotSegmentRefused : "");
    }
}

// A value meant as one segment never becomes "%2F" (which a server may decode into a
// separator) nor several segments: it is refused.
TEST(ScienceUrl, SegmentValuesHoldingASlashAreRefused) {
    QueryTemplate pdb;
    pdb.endpoint = "/core/entry/{query}";
    for (const std::string value : {"../../x", "a/b", "/", "x/"}) {
        SCOPED_TRACE(value);
        const BuiltUrl built =
            buildUrlFromTemplate("https://h/rest/v1", pdb, {{"query", value}}, true);
        EXPECT_EQ(built.url, "");
        EXPECT_EQ(built.error, "Value of {query} fills one path segment and may not hold '/'");
        EXPECT_EQ(substitutePathVariables("/e/{query}", {{"query", value}}).error, built.error);
    }
    // A value that only fills parameters may hold "/".
    QueryTemplate search;
    search.endpoint = "/search";
    search.params = {{"q", "{query}"}};
    EXPECT_EQ(buildUrlFromTemplate("https://h", search, {{"query", "a/b"}}, false).url,
              "https://h/search?q=a%2Fb");
    // Dot values pass the slash check and meet the dot-segment one.
    EXPECT_EQ(buildUrlFromTemplate("https://h/rest/v1", pdb, {{"query", ".."}}, true).error,
              kDotSegmentRefused);
    EXPECT_EQ(buildUrlFromTemplate("https://h/rest/v1", pdb, {{"query", "%2E%2E"}}, true).error,
              kDotSegmentRefused);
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.endpoint);
        EXPECT_EQ(buildUrl(c.base, c.endpoint, c.params).url, c.expected);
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

// What placeholderNames counts as a placeholder is exactly what substitution fills: a name may
// hold "-" or "."; JSON and query-language braces hold none, whatever variable names them.
TEST(ScienceUrl, PlaceholdersAreFoundAndFilledAlike) {
    struct Case {
        std::string text;
        std::vector<std::string> names;
        StringMap variables;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/v/{per-page}/{a.b}", {"per-page", "a.b"}, {{"per-page", "5"}, {"a.b", "x"}}, "/v/5/x"},
        {R"({"a":1})", {}, {{R"("a":1)", "X"}}, R"({"a":1})"},
        {"{ viewer {login} }", {"login"}, {{" viewer {login} ", "X"}}, "{ viewer {login} }"},
        {"{ viewer {login} }", {"login"}, {{"login", "me"}}, "{ viewer me }"},
        {"{{id}}", {"id"}, {{"id", "7"}}, "{7}"},
        {"{a b}{}", {}, {{"a b", "X"}, {"", "Y"}}, "{a b}{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(placeholderNames(c.text), c.names);
        EXPECT_EQ(substituteVariables(c.text, c.variables), c.expected);
    }
}

TEST(ScienceUrl, TemplateUrlsEncodeValuesAndJoinOnce) {
    QueryTemplate arxiv;
    arxiv.endpoint = "/query";
    arxiv.params = {{"max_results", "{limit}"}, {"search_query", "all:{query}"}};
    EXPECT_EQ(buildUrlFromTemplate("https://h/api/query", arxiv,
                                   {{"query", "dark matter"}, {"limit", "5"}}, true)
                  .url,
              "https://h/api/query?max_results=5&search_query=all%3Adark%20matter");

    QueryTemplate pdb;
    pdb.endpoint = "/core/entry/{query}";
    EXPECT_EQ(buildUrlFromTemplate("https://h/rest/v1", pdb, {{"query", "4HHB"}}, true).url,
              "https://h/rest/v1/core/entry/4HHB");
    // A value in the path is one segment: it cannot start a query or a fragment.
    EXPECT_EQ(buildUrlFromTemplate("https://h/rest/v1", pdb, {{"query", "x?y#z a&b"}}, true).url,
              "https://h/rest/v1/core/entry/x%3Fy%23z%20a%26b");

    QueryTemplate uniprot;
    uniprot.endpoint = "/uniprotkb/search";
    uniprot.params = {{"format", "json"}, {"query", "{query}"}, {"size", "{limit}"}};
    // A variable not supplied stays as its placeholder, escaped.
    EXPECT_EQ(buildUrlFromTemplate("https://h", uniprot, {{"query", "p53"}}, true).url,
              "https://h/uniprotkb/search?format=json&query=p53&size=%7Blimit%7D");

    QueryTemplate relative;
    relative.endpoint = "x";
    EXPECT_EQ(buildUrlFromTemplate("https://h", relative, {}, false).url, "https://h/x");
    EXPECT_EQ(buildUrlFromTemplate("https://h/", relative, {}, false).url, "https://h/x");
    EXPECT_EQ(buildUrlFromTemplate("", relative, {}, false).url, "/x");
    // Custom providers keep their endpoint whole.
    QueryTemplate works;
    works.endpoint = "/works";
    EXPECT_EQ(buildUrlFromTemplate("https://h/works", works, {}, false).url,
              "https://h/works/works");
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
                                                     search, {{"query", "Q"}}, true)
                                    .url;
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
