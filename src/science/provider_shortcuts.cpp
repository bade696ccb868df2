// The provider shortcuts: one fixed request each, handed to execute. Arguments that land in a
// path fill a "{name}" placeholder as one encoded path segment, so an identifier can neither
// add segments nor start a query string; one holding "/", or spelling "." or "..", is refused.
#include <cstdio>

#include "science/scientific_connector.h"

namespace korvax::data {
namespace {

// Thirty seconds. makeRequest puts it into every request it builds, so a change here reaches all
// the shortcuts at once.
constexpr int32_t kShortcutTimeoutMs = 30000;
// The catalogue URLs of these services point below the service root (where their search
// templates live); their shortcuts are written against the root.
constexpr const char* kPubchemBelowRoot = "/compound/name";
constexpr const char* kCernBelowRoot = "/records";
// Appended after the compound id in pubchemProperties. The commas and slashes are part of the
// endpoint template and not of a placeholder value, so they are meant to stay as path syntax;
// "JSON" as the last segment selects the output format.
constexpr const char* kPubchemProperties =
    "/property/MolecularFormula,MolecularWeight,CanonicalSMILES,IUPACName/JSON";

// Common start of every shortcut's request. Only provider, endpoint, params and timeout are set;
// the other fields keep the defaults of ScienceRequest, and pdbSearch overrides method and body
// afterwards.
ScienceRequest makeRequest(const std::string& provider, const std::string& endpoint,
                           StringMap params = {}) {
    ScienceRequest request;
    request.provider = provider;
    request.endpoint = endpoint;
    request.params = std::move(params);
    request.timeout_ms = kShortcutTimeoutMs;
    return request;
}

// Fixed notation with six decimals: 2.5 gives "2.500000".
std::string sixDecimals(double value) {
    // Fixed notation never yields an exponent, which a path or query value might not accept:
    // 0.00001 becomes "0.000010", not "1e-05". Digits past the sixth decimal are rounded away.
    // snprintf is bounded by the buffer and ends the text with a null.
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// `text` as a JSON string: quotation mark, backslash and control characters escaped, every
// other byte copied.
std::string jsonString(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    // The bytes must be read as unsigned. With a signed char, the bytes of a multi-byte UTF-8
    // character would be negative, pass the "< 0x20" test below and index kHex out of range.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0x0F];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

ScienceResponse ScientificConnector::nasaApod(const std::string& date) {
    StringMap params;
    // An empty date leaves the parameter out altogether instead of sending "date=" with no value.
    if (!date.empty()) {
        params["date"] = date;
    }
    return execute(makeRequest("nasa", "/planetary/apod", params));
}

ScienceResponse ScientificConnector::nasaNeo(const std::string& start_date,
                                             const std::string& end_date) {
    return execute(makeRequest("nasa", "/neo/rest/v1/feed",
                               {{"start_date", start_date}, {"end_date", end_date}}));
}

// The two arguments travel differently: sol is a query parameter, while rover fills the path
// placeholder and is therefore subject to the segment rules.
ScienceResponse ScientificConnector::nasaMarsRover(const std::string& rover,
                                                   const std::string& sol) {
    return executeAt(
        makeRequest("nasa", "/mars-photos/api/v1/rovers/{rover}/photos", {{"sol", sol}}), "",
        {{"rover", rover}});
}

ScienceResponse ScientificConnector::ncbiSearch(const std::string& db, const std::string& term,
                                                int32_t retmax) {
    return execute(makeRequest(
        "ncbi", "/esearch.fcgi",
        {{"db", db}, {"term", term}, {"retmax", std::to_string(retmax)}, {"retmode", "json"}}));
}

ScienceResponse ScientificConnector::pubmedSearch(const std::string& term, int32_t retmax) {
    return ncbiSearch("pubmed", term, retmax);
}

// Asks esummary, which returns a summary of the record as JSON; ncbiEfetch is the call for the
// record itself in a chosen rettype.
ScienceResponse ScientificConnector::ncbiFetch(const std::string& db, const std::string& id) {
    return execute(
        makeRequest("ncbi", "/esummary.fcgi", {{"db", db}, {"id", id}, {"retmode", "json"}}));
}

ScienceResponse ScientificConnector::pubmedAbstract(const std::string& pmid) {
    return ncbiFetch("pubmed", pmid);
}

ScienceResponse ScientificConnector::ncbiEfetch(const std::string& db,
                                                const std::vector<std::string>& ids,
                                                const std::string& rettype) {
    std::string joined;
    for (size_t i = 0; i < ids.size(); ++i) {
        // The separator goes before each id except the first, so {"11", "22", "33"} becomes
        // "11,22,33" and a single request covers them all. An empty list gives an empty id value.
        joined += (i == 0 ? "" : ",") + ids[i];
    }
    return execute(
        makeRequest("ncbi", "/efetch.fcgi",
                    {{"db", db}, {"id", joined}, {"rettype", rettype}, {"retmode", "text"}}));
}

ScienceResponse ScientificConnector::uniprotEntry(const std::string& accession) {
    // The ".json" suffix shares a segment with the placeholder: accession P12345 gives
    // /uniprotkb/P12345.json.
    return executeAt(makeRequest("uniprot", "/uniprotkb/{accession}.json"), "",
                     {{"accession", accession}});
}

ScienceResponse ScientificConnector::uniprotSearch(const std::string& query, int32_t size) {
    return execute(
        makeRequest("uniprot", "/uniprotkb/search",
                    {{"query", query}, {"size", std::to_string(size)}, {"format", "json"}}));
}

ScienceResponse ScientificConnector::pdbEntry(const std::string& id) {
    return executeAt(makeRequest("pdb", "/core/entry/{id}"), "", {{"id", id}});
}

ScienceResponse ScientificConnector::pdbSearch(const std::string& query) {
    ScienceRequest request = makeRequest("pdb", "/core/search");
    request.method = "POST";
    // jsonString supplies the surrounding quotation marks itself, so the literal before it stops
    // right after "value": and the one after it starts with closing braces. The query a"b is sent
    // as "a\"b" and cannot end the string early.
    request.body =
        "{\"query\":{\"type\":\"terminal\",\"service\":\"full_text\",\"parameters\":"
        "{\"value\":" +
        jsonString(query) + "}},\"return_type\":\"entry\"}";
    return execute(request);
}

ScienceResponse ScientificConnector::usgsEarthquakes(const std::string& starttime,
                                                     const std::string& endtime,
                                                     double minmagnitude) {
    return execute(makeRequest("usgs", "/query",
                               {{"format", "geojson"},
                                {"starttime", starttime},
                                {"endtime", endtime},
                                {"minmagnitude", sixDecimals(minmagnitude)}}));
}

ScienceResponse ScientificConnector::noaaWeather(double lat, double lon) {
    // The coordinates are joined straight into the path, without placeholders, because they come
    // from numbers and not from caller text. 39.7456 and -97.0892 give
    // /points/39.745600,-97.089200.
    return execute(makeRequest("noaa", "/points/" + sixDecimals(lat) + "," + sixDecimals(lon)));
}

ScienceResponse ScientificConnector::materialsSearch(const std::string& formula) {
    return execute(makeRequest("materials", "/materials/summary", {{"formula", formula}}));
}

ScienceResponse ScientificConnector::materialsEntry(const std::string& id) {
    return executeAt(makeRequest("materials", "/materials/{id}/summary"), "", {{"id", id}});
}

ScienceResponse ScientificConnector::cernDatasets(const std::string& experiment) {
    // The type filter is always sent; the experiment only narrows it when one is given.
    StringMap params{{"type", "Dataset"}};
    if (!experiment.empty()) {
        params["experiment"] = experiment;
    }
    // The endpoint is written from the service root, so the part that the catalogue URL has below
    // the root is passed along with it. cernRecord has to do the same.
    return executeAt(makeRequest("cern", "/records", params), kCernBelowRoot, {});
}

ScienceResponse ScientificConnector::cernRecord(const std::string& id) {
    return executeAt(makeRequest("cern", "/records/{id}"), kCernBelowRoot, {{"id", id}});
}

ScienceResponse ScientificConnector::gwoscEvents(const std::string& catalog) {
    // The slash after the placeholder belongs to the template, so it ends the path whatever
    // catalog holds.
    return executeAt(makeRequest("gwosc", "/eventapi/json/{catalog}/"), "", {{"catalog", catalog}});
}

ScienceResponse ScientificConnector::gwoscEvent(const std::string& name) {
    return executeAt(makeRequest("gwosc", "/eventapi/json/event/{name}/"), "", {{"name", name}});
}

// Both arguments are path segments: identifier "aspirin" with namespace_ "name" gives
// /compound/name/aspirin/JSON. An identifier that contains "/", as an InChI string does, is
// refused.
ScienceResponse ScientificConnector::pubchemCompound(const std::string& identifier,
                                                     const std::string& namespace_) {
    return executeAt(makeRequest("pubchem", "/compound/{namespace}/{identifier}/JSON"),
                     kPubchemBelowRoot, {{"namespace", namespace_}, {"identifier", identifier}});
}

ScienceResponse ScientificConnector::pubchemProperties(const std::string& cid) {
    // The std::string wrapper is needed because two C strings cannot be joined with +. For cid
    // 2244 the path starts /compound/cid/2244/property/ and ends in /JSON.
    return executeAt(
        makeRequest("pubchem", std::string("/compound/cid/{cid}") + kPubchemProperties),
        kPubchemBelowRoot, {{"cid", cid}});
}

}  // namespace korvax::data
