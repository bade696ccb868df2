// The science records, the built-in catalogue and its "search" templates, checked against the
// published lists: ids per category, keyed providers, rate limits, base URLs and names.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "science/provider_catalogue.h"
#include "science/scientific_connector.h"

namespace korvax::data {
namespace {

// Builds a fresh map on each call, ordered by id instead of catalogue order. Two entries with the
// same id would collapse into the later one, so the tests that use this map lean on the uniqueness
// check made on the plain list.
std::map<std::string, ScienceProvider> catalogueById() {
    std::map<std::string, ScienceProvider> byId;
    for (const ScienceProvider& provider : builtinProviders()) {
        byId[provider.id] = provider;
    }
    return byId;
}

// Keeps the order and any duplicates, so comparing the result also checks the order.
std::vector<std::string> idsOf(const std::vector<ScienceProvider>& providers) {
    std::vector<std::string> ids;
    for (const auto& provider : providers) {
        ids.push_back(provider.id);
    }
    return ids;
}

TEST(ScienceRecords, CategoryNamesAndUnknownValues) {
    // Plain integers, because the last three rows lie outside the enumeration: 36 is the last
    // named value and 37 the first without a name. The similar names at 2 and 22, and at 11 and
    // 23, would show up a shifted table.
    const std::vector<std::pair<int32_t, std::string>> cases = {
        {0, "Space Agencies"},
        {1, "Space Telescopes & Catalogs"},
        {2, "Particle Physics"},
        {11, "Nuclear & Fusion"},
        {22, "Theoretical & Particle Physics"},
        {23, "Atomic & Nuclear Physics"},
        {35, "Mechatronics & Robotics"},
        {36, "Custom Providers"},
        {37, "Unknown"},
        {-1, "Unknown"},
        {1000, "Unknown"},
    };
    for (const auto& [value, name] : cases) {
        // The number is what identifies the case, as three of them share the name "Unknown".
        SCOPED_TRACE(value);
        EXPECT_EQ(categoryToString(static_cast<ScienceCategory>(value)), name);
    }
}

TEST(ScienceRecords, DefaultsOfEveryRecord) {
    const ScienceProvider provider;
    // Category and the builtin flag are independent: a fresh record is in the custom category and
    // yet marked as built in.
    EXPECT_EQ(provider.category, ScienceCategory::CUSTOM);
    EXPECT_TRUE(provider.enabled);
    EXPECT_TRUE(provider.builtin);
    EXPECT_EQ(provider.rate_limit_rpm, 60);
    EXPECT_EQ(provider.auth.type, AuthType::NONE);
    EXPECT_EQ(provider.response.max_results, 100);
    EXPECT_FALSE(provider.requires_api_key);
    EXPECT_TRUE(provider.queries.empty());

    const ScienceRequest request;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.timeout_ms, 30000);
    EXPECT_TRUE(request.params.empty());
    EXPECT_TRUE(request.body.empty());

    EXPECT_EQ(QueryTemplate{}.method, "GET");
    const ScienceResponse response;
    // A response that nobody has filled in must not pass for a success, hence false, status 0 and
    // null data.
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.status_code, 0);
    EXPECT_TRUE(response.data.is_null());
}

TEST(ScienceRecords, MakeProviderKeepsKeyFlagAndVariableApart) {
    // The last three arguments are the key flag, the name of the environment variable and the
    // requests per minute.
    const ScienceProvider keyless =
        makeProvider("x", "X", "d", "https://x", ScienceCategory::GENOMICS, false, "", 30);
    EXPECT_FALSE(keyless.requires_api_key);
    EXPECT_EQ(keyless.api_key_env, "");
    const ScienceProvider keyed =
        makeProvider("nasa", "NASA", "d", "https://api.nasa.gov", ScienceCategory::SPACE_AGENCIES,
                     true, "NASA_API_KEY", 1000);
    EXPECT_TRUE(keyed.requires_api_key);
    EXPECT_EQ(keyed.api_key_env, "NASA_API_KEY");
    // Needing a key leaves the auth settings untouched: the variable name is stored in
    // api_key_env, while auth stays at NONE with an empty variable, for the keyed provider too.
    for (const ScienceProvider* provider : {&keyless, &keyed}) {
        EXPECT_TRUE(provider->builtin);
        EXPECT_TRUE(provider->enabled);
        EXPECT_EQ(provider->auth.type, AuthType::NONE);
        EXPECT_EQ(provider->auth.env_var, "");
    }
    EXPECT_EQ(keyless.rate_limit_rpm, 30);
    EXPECT_EQ(keyless.category, ScienceCategory::GENOMICS);
}

TEST(ScienceRecords, CopiedProviderOwnsItsTemplates) {
    ScientificConnector connector;
    // Takes a copy out of the returned optional, so there are three separate records in play: the
    // connector's, this one and the one changed below.
    const ScienceProvider source = *connector.getProvider("uniprot");
    ScienceProvider copy = source;
    // "search" already exists here, so the index operator changes that template and does not add a
    // new one.
    copy.queries["search"].endpoint = "/changed";
    EXPECT_EQ(source.queries.at("search").endpoint, "/uniprotkb/search");
    // Asks the connector again, which shows that the change did not reach its own record either.
    EXPECT_EQ(connector.getProvider("uniprot")->queries.at("search").endpoint, "/uniprotkb/search");
}

TEST(BuiltinCatalogue, IdsByCategoryInCatalogueOrder) {
    // The key is the numeric category, the list its ids in catalogue order. Each number from 0 to
    // 35 has at least one provider; 36, the custom category, has no row because the catalogue puts
    // nothing there. A new provider has to be entered at its exact position.
    const std::map<int32_t, std::vector<std::string>> expected = {
        {0, {"nasa", "esa", "jaxa", "spacex", "iss", "lasp"}},
        {1, {"mast", "exoplanet", "vizier", "simbad", "ned", "sdss"}},
        {2, {"cern", "hepdata"}},
        {3, {"gwosc"}},
        {4, {"usgs", "noaa", "iris"}},
        {5, {"gbif", "obis", "openaq", "inaturalist", "ebird", "copernicus"}},
        {6, {"ncbi", "uniprot", "pdb", "ensembl", "ena", "mygene"}},
        {7,
         {"chembl", "interpro", "reactome", "kegg", "string", "intact", "quickgo", "biogrid",
          "myvariant", "omim"}},
        {8, {"allen"}},
        {9,
         {"pubmed", "clinicaltrials", "openfda", "europepmc", "gwas", "disgenet", "pharmgkb",
          "drugbank"}},
        {10, {"pubchem", "materials", "chemspider", "nist", "cod", "nomad"}},
        {11, {"iaea"}},
        {12, {"arxiv", "semanticscholar", "openalex", "crossref", "datacite", "orcid"}},
        {13, {"faostat", "agris", "agricola", "agrold", "amis", "agrovoc", "agrirxiv"}},
        {14, {"usda_fdc", "dsld", "ods", "openfoodfacts", "usda_ers", "efsa", "foodb", "frida"}},
        {15, {"powo", "ipni", "kew", "tair", "wfo", "tropicos", "bhl", "plantsdb"}},
        {16, {"napralert", "imppat", "tcmsp", "naedb", "mpns"}},
        {17, {"igem", "synbiohub", "bioparts", "addgene", "ice"}},
        {18,
         {"alphafold", "pride", "arrayexpress", "metabolights", "biomodels", "expressionatlas"}},
        {19, {"worldbank", "imf", "oecd", "fred", "eurostat", "bis", "undata", "ecb"}},
        {20, {"dblp", "acm", "ieee", "pwc", "core"}},
        {21, {"icpsr", "cessda", "socarxiv", "datagov", "arda", "ukdata"}},
        {22,
         {"inspirehep", "pdg", "cernopendata", "cds", "ads", "arxiv_physics", "scoap3",
          "fermilab"}},
        {23, {"nist_asd", "iaea_nds", "exfor", "endf", "nndc", "nist_xray", "kaeri", "tendl"}},
        {24, {"usgs_water", "usgs_waterapi", "nhd", "grdc", "glofas", "aquastat", "gems"}},
        {25, {"geotechdata", "casegeodb", "asce", "hazus", "eurocode", "geofabrik"}},
        {26, {"optica", "opticaopen", "spie", "refractiveindex", "rpphotonics", "photonicsdb"}},
        {27, {"zbmath", "oeis", "dlmf", "arxiv_math", "mathworld", "nlab", "lmfdb"}},
        {28, {"quandl", "arxiv_qfin", "ssrn", "alphavantage", "yahoofinance", "openbb", "finra"}},
        {29, {"itu", "3gpp", "ietf", "ieee802", "fcc", "etsi"}},
        {30, {"ros", "rosdistro", "gazebo", "openrobotics", "ifac", "moveit"}},
        {31,
         {"thingspeak", "adafruitio", "openweathermap", "sensorweb", "wunderground",
          "opensensors"}},
        {32, {"cantera", "coolprop", "rmg", "nist_webbook", "ddbst", "prode", "chemsafe"}},
        {33, {"ieee_xplore", "nist_constants", "iec", "openems", "pier"}},
        {34, {"huggingface", "mlcommons", "kaggle", "openml", "wandb", "tensorflow"}},
        {35, {"rosindex", "ieeeras", "robotshop", "robotsdb", "robodk"}},
    };
    std::map<int32_t, std::vector<std::string>> actual;
    std::vector<int32_t> category_order;
    for (const ScienceProvider& provider : builtinProviders()) {
        const auto category = static_cast<int32_t>(provider.category);
        actual[category].push_back(provider.id);
        // Notes a category only when it differs from the one before. A category split into two
        // runs would therefore appear twice and fail the comparison below, which the map alone
        // could not detect.
        if (category_order.empty() || category_order.back() != category) {
            category_order.push_back(category);
        }
    }
    EXPECT_EQ(actual, expected);
    // By category, except that food science comes before agriculture.
    std::vector<int32_t> expected_order;
    for (int32_t c = 0; c <= 35; ++c) {
        // Swaps 13 and 14, so the sequence runs 12, 14, 13, 15.
        expected_order.push_back(c == 13 ? 14 : c == 14 ? 13 : c);
    }
    EXPECT_EQ(category_order, expected_order);
}

TEST(BuiltinCatalogue, HoldsEveryProviderOnceWithWellFormedIds) {
    const std::vector<ScienceProvider> providers = builtinProviders();
    // The total of the per-category lists. A new provider changes this number, and also the
    // connector's count and the count of default rates in other tests.
    ASSERT_EQ(providers.size(), 210u);
    std::set<std::string> ids;
    for (const ScienceProvider& provider : providers) {
        SCOPED_TRACE(provider.id);
        // insert reports false in its second member when the id was already there.
        EXPECT_TRUE(ids.insert(provider.id).second);
        // The bound is met exactly by ids such as "semanticscholar", which has 15 characters.
        EXPECT_LE(provider.id.size(), 15u);
        // Spelled-out ranges do not depend on the locale, and they rule out capitals, hyphens and
        // spaces. Look-ups compare ids exactly, so one fixed spelling matters.
        EXPECT_TRUE(std::all_of(provider.id.begin(), provider.id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        }));
        EXPECT_FALSE(provider.name.empty());
        EXPECT_FALSE(provider.description.empty());
        EXPECT_NE(provider.category, ScienceCategory::CUSTOM);
        EXPECT_TRUE(provider.enabled);
        EXPECT_TRUE(provider.builtin);
        EXPECT_EQ(provider.auth.type, AuthType::NONE);
        // The plain catalogue carries no query templates; they are present only on the providers a
        // connector holds, or after addBuiltinQueries.
        EXPECT_TRUE(provider.queries.empty());
    }
    // The set sorts by character code, which places digits before letters.
    EXPECT_EQ(*ids.begin(), "3gpp");
    EXPECT_EQ(*ids.rbegin(), "zbmath");
}

TEST(BuiltinCatalogue, KeyedProvidersWithTheirVariablesAndRates) {
    // Maps each id to its environment variable and its requests per minute. Rates other than 60
    // are listed again in the table of the rate test, so a change such as a new rate for "nasa"
    // has to be made in both.
    const std::map<std::string, std::pair<std::string, int32_t>> keyed = {
        {"nasa", {"NASA_API_KEY", 1000}},
        {"openaq", {"OPENAQ_API_KEY", 60}},
        {"ebird", {"EBIRD_API_KEY", 100}},
        {"copernicus", {"CDS_API_KEY", 10}},
        {"ncbi", {"NCBI_API_KEY", 10}},
        {"biogrid", {"BIOGRID_API_KEY", 60}},
        {"omim", {"OMIM_API_KEY", 60}},
        {"pubmed", {"NCBI_API_KEY", 10}},
        {"openfda", {"OPENFDA_API_KEY", 240}},
        {"disgenet", {"DISGENET_API_KEY", 60}},
        {"drugbank", {"DRUGBANK_API_KEY", 60}},
        {"materials", {"MP_API_KEY", 30}},
        {"chemspider", {"CHEMSPIDER_API_KEY", 60}},
        {"semanticscholar", {"S2_API_KEY", 100}},
        {"usda_fdc", {"USDA_API_KEY", 1000}},
        {"usda_ers", {"USDA_API_KEY", 60}},
        {"tropicos", {"TROPICOS_API_KEY", 60}},
        {"bhl", {"BHL_API_KEY", 60}},
        {"napralert", {"NAPRALERT_API_KEY", 30}},
        {"fred", {"FRED_API_KEY", 120}},
        {"ieee", {"IEEE_API_KEY", 200}},
        {"core", {"CORE_API_KEY", 100}},
        {"ads", {"ADS_API_KEY", 60}},
        {"glofas", {"CDS_API_KEY", 10}},
        {"quandl", {"QUANDL_API_KEY", 60}},
        {"alphavantage", {"ALPHAVANTAGE_API_KEY", 5}},
        {"thingspeak", {"THINGSPEAK_API_KEY", 60}},
        {"adafruitio", {"ADAFRUIT_IO_KEY", 60}},
        {"openweathermap", {"OPENWEATHER_API_KEY", 60}},
        {"wunderground", {"WU_API_KEY", 60}},
        {"opensensors", {"OPENSENSORS_API_KEY", 60}},
        {"ieee_xplore", {"IEEE_API_KEY", 200}},
        {"kaggle", {"KAGGLE_KEY", 60}},
        {"openml", {"OPENML_API_KEY", 60}},
        {"wandb", {"WANDB_API_KEY", 60}},
    };
    // A key written twice in the initialiser would be dropped silently by the map; the count
    // brings that to light.
    ASSERT_EQ(keyed.size(), 35u);
    std::set<std::string> variables;
    for (const auto& [id, provider] : catalogueById()) {
        SCOPED_TRACE(id);
        const auto row = keyed.find(id);
        // Checks both directions: each listed provider needs a key, and one that needs a key
        // without being listed fails as well.
        EXPECT_EQ(provider.requires_api_key, row != keyed.end());
        if (row == keyed.end()) {
            // A provider without the key flag must not name a variable either. The remaining
            // checks need a row, so the loop moves on here.
            EXPECT_EQ(provider.api_key_env, "");
            continue;
        }
        EXPECT_EQ(provider.api_key_env, row->second.first);
        EXPECT_EQ(provider.rate_limit_rpm, row->second.second);
        variables.insert(provider.api_key_env);
    }
    // Four variables serve two providers each: NCBI_API_KEY, CDS_API_KEY, USDA_API_KEY and
    // IEEE_API_KEY. That leaves 35 - 4 = 31 distinct names.
    EXPECT_EQ(variables.size(), 31u);
}

TEST(BuiltinCatalogue, RequestsPerMinute) {
    // Lists only the providers whose rate differs from the default of 60, grouped by rate to keep
    // the table short.
    const std::map<int32_t, std::vector<std::string>> rates = {
        {5, {"pubchem", "alphavantage"}},
        {10, {"copernicus", "ncbi", "kegg", "pubmed", "glofas"}},
        {15, {"ensembl"}},
        {30, {"lasp",     "mast",        "materials",   "nist",         "agrold",    "amis",
              "tair",     "napralert",   "imppat",      "tcmsp",        "naedb",     "ice",
              "bis",      "acm",         "icpsr",       "arda",         "fermilab",  "nist_asd",
              "endf",     "nndc",        "nist_xray",   "kaeri",        "tendl",     "grdc",
              "gems",     "geotechdata", "casegeodb",   "asce",         "hazus",     "eurocode",
              "optica",   "spie",        "rpphotonics", "photonicsdb",  "mathworld", "nlab",
              "ssrn",     "itu",         "3gpp",        "ieee802",      "etsi",      "ifac",
              "moveit",   "sensorweb",   "rmg",         "nist_webbook", "ddbst",     "prode",
              "chemsafe", "iec",         "openems",     "pier",         "ieeeras",   "robotshop",
              "robotsdb", "robodk"}},
        {50, {"crossref"}},
        {100,
         {"spacex", "usgs", "ebird", "uniprot", "pdb", "semanticscholar", "openalex",
          "openfoodfacts", "alphafold", "worldbank", "pwc", "core", "datagov", "usgs_water",
          "usgs_waterapi", "zbmath", "huggingface"}},
        {120, {"fred"}},
        {200, {"ieee", "ieee_xplore"}},
        {240, {"openfda"}},
        {1000, {"nasa", "mygene", "myvariant", "usda_fdc"}},
    };
    std::map<std::string, int32_t> expected;
    // Turns the table round to give one rate per id. An id listed under two rates would keep the
    // higher one, as the map runs upwards, and the count below would then fall short of 90.
    for (const auto& [rate, ids] : rates) {
        for (const auto& id : ids) {
            expected[id] = rate;
        }
    }
    ASSERT_EQ(expected.size(), 90u);
    int sixty = 0;
    for (const auto& [id, provider] : catalogueById()) {
        SCOPED_TRACE(id);
        const auto row = expected.find(id);
        // An id missing from the table is expected to have the default, so a provider with a new
        // special rate fails until it is listed.
        EXPECT_EQ(provider.rate_limit_rpm, row == expected.end() ? 60 : row->second);
        sixty += provider.rate_limit_rpm == 60 ? 1 : 0;
    }
    // 210 providers less the 90 listed. This also catches a misspelt id in the table: no provider
    // would match it, and the numbers would no longer add up.
    EXPECT_EQ(sixty, 120);
}

TEST(BuiltinCatalogue, BaseUrlsSchemesPathsAndSharedEntries) {
    // The exceptions to https. Both sets are exact: a provider that moves to https, or gains a
    // path, has to leave its set.
    const std::set<std::string> plain_http = {"iss", "naedb", "coolprop"};
    const std::set<std::string> host_only = {
        "nasa",    "iss",       "hepdata",  "gwosc",  "noaa",   "uniprot", "ensembl", "kegg",
        "biogrid", "materials", "usda_ers", "ukdata", "zbmath", "oeis",    "wandb"};
    // Reverse indexes from URL and from name to the ids using them, filled in the loop and
    // examined after it.
    std::map<std::string, std::set<std::string>> by_url;
    std::map<std::string, std::set<std::string>> by_name;
    for (const auto& [id, provider] : catalogueById()) {
        SCOPED_TRACE(id);
        const std::string& url = provider.base_url;
        const std::string scheme = plain_http.count(id) ? "http://" : "https://";
        ASSERT_EQ(url.rfind(scheme, 0), 0u) << url;
        // Starts behind the scheme, otherwise the slashes of "://" would be taken for the start of
        // a path.
        const size_t path = url.find('/', scheme.size());
        // Compares two booleans, so a listed provider with a path fails just as an unlisted one
        // without a path does.
        EXPECT_EQ(path == std::string::npos, host_only.count(id) == 1) << url;
        // This base URL is a complete request with a query string of its own, so the rules on the
        // last character and the question mark do not apply to it.
        if (id != "usgs_water") {
            EXPECT_NE(url.back(), '/') << url;
            EXPECT_EQ(url.find('?'), std::string::npos) << url;
        }
        by_url[url].insert(id);
        by_name[provider.name].insert(id);
    }
    // A set of sets makes the comparison independent of the order in which the URLs were visited.
    std::set<std::set<std::string>> shared_urls;
    for (const auto& [url, ids] : by_url) {
        if (ids.size() > 1) {
            shared_urls.insert(ids);
        }
    }
    // These groups share a URL on purpose. A base URL copied by mistake to another provider would
    // appear as an extra group, or enlarge one of these.
    EXPECT_EQ(shared_urls, (std::set<std::set<std::string>>{
                               {"cern", "cernopendata"},
                               {"copernicus", "glofas"},
                               {"ncbi", "pubmed"},
                               {"nist", "nist_webbook"},
                               {"iaea", "iaea_nds"},
                               {"arxiv", "arxiv_math", "arxiv_physics", "arxiv_qfin"}}));
    std::map<std::string, std::set<std::string>> shared_names;
    for (const auto& [name, ids] : by_name) {
        if (ids.size() > 1) {
            shared_names[name] = ids;
        }
    }
    // A shared name need not mean a shared URL: "ieee" and "ieee_xplore" have the same name but
    // different URLs, while "ncbi" and "pubmed" have the same URL under different names.
    EXPECT_EQ(shared_names, (std::map<std::string, std::set<std::string>>{
                                {"CERN Open Data", {"cern", "cernopendata"}},
                                {"NIST WebBook", {"nist", "nist_webbook"}},
                                {"IEEE Xplore", {"ieee", "ieee_xplore"}}}));
    EXPECT_EQ(catalogueById().at("usgs_water").base_url,
              "https://waterservices.usgs.gov/nwis/iv/?format=json&sites=01646500");
}

TEST(BuiltinCatalogue, NamedEntriesCarryTheirPublishedFields) {
    struct Row {
        const char* id;
        const char* name;
        const char* description;
        const char* path;  // what follows the host; "" for none
        int32_t category;
    };
    // A selection, not the whole catalogue: providers without a row here are covered only by the
    // general checks of the other tests.
    const Row rows[] = {
        {"nasa", "NASA", "NASA Open APIs", "", 0},
        {"ncbi", "NCBI", "National Center for Biotechnology Information", "/entrez/eutils", 6},
        {"pubmed", "PubMed", "Biomedical Literature", "/entrez/eutils", 9},
        {"uniprot", "UniProt", "Universal Protein Resource", "", 6},
        {"pdb", "PDB", "Protein Data Bank (RCSB)", "/rest/v1", 6},
        {"usgs", "USGS", "US Geological Survey Earthquake API", "/fdsnws/event/1", 4},
        {"noaa", "NOAA", "National Oceanic and Atmospheric Administration", "", 4},
        {"materials", "Materials Project", "Materials Science Database", "", 10},
        {"cern", "CERN Open Data", "CERN Open Data Portal", "/api/records", 2},
        {"gwosc", "GWOSC", "Gravitational Wave Open Science Center", "", 3},
        {"pubchem", "PubChem", "Chemical Database", "/rest/pug/compound/name", 10},
        {"arxiv", "arXiv", "Physics/Math/CS Preprints", "/api/query", 12},
        {"semanticscholar", "Semantic Scholar", "AI-Powered Academic Search",
         "/graph/v1/paper/search", 12},
        {"gbif", "GBIF", "Global Biodiversity Information Facility (1.5B+ occurrences)",
         "/v1/species", 5},
        {"crossref", "Crossref", "DOI Metadata Registry", "/works", 12},
        {"openalex", "OpenAlex", "Open Catalog of Scholarly Papers", "/works", 12},
        {"europepmc", "Europe PMC", "European Biomedical Literature",
         "/europepmc/webservices/rest/search", 9},
        {"datacite", "DataCite", "Research Data DOI Registry", "/dois", 12},
        {"ensembl", "Ensembl", "Genome Browser", "", 6},
        {"mygene", "MyGene.info", "Gene Annotation Service", "/v3/query", 6},
        {"chembl", "ChEMBL", "Drug Discovery Database (EBI)", "/chembl/api/data", 7},
        {"clinicaltrials", "ClinicalTrials.gov", "Clinical Trial Registry", "/api/v2/studies", 9},
        {"openfda", "OpenFDA", "FDA Drug and Device Data", "/drug/label.json", 9},
        {"obis", "OBIS", "Ocean Biodiversity Information System", "/v3/occurrence", 5},
        {"inaturalist", "iNaturalist", "Citizen Science Biodiversity Observations",
         "/v1/observations", 5},
        {"ebird", "eBird", "Bird Observation Database (Cornell Lab)", "/v2/data/obs/recent", 5},
        {"cod", "COD", "Crystallography Open Database", "/cod/result", 10},
        {"disgenet", "DisGeNET", "Disease-Gene Associations", "/api", 9},
        {"drugbank", "DrugBank", "Drug & Target Database", "/releases/latest", 9},
        {"copernicus", "Copernicus CDS", "Climate Data Store", "/api/v2", 5},
        {"chemspider", "ChemSpider", "Royal Society of Chemistry", "/compounds/v1", 10},
        {"openaq", "OpenAQ", "Global Air Quality Data", "/v2/locations", 5},
        {"biogrid", "BioGRID", "Protein & Genetic Interactions", "", 7},
        {"omim", "OMIM", "Online Mendelian Inheritance in Man", "/api", 7},
        {"usgs_water", "USGS Water Data", "US Water Resources (REST API)",
         "/nwis/iv/?format=json&sites=01646500", 24},
    };
    // Kept in a variable because the loop holds references into it.
    const auto catalogue = catalogueById();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        // at throws for an unknown id, so a misspelt row fails the test instead of being compared
        // with an empty record.
        const ScienceProvider& provider = catalogue.at(row.id);
        EXPECT_EQ(provider.name, row.name);
        EXPECT_EQ(provider.description, row.description);
        const std::string& url = provider.base_url;
        // Skips "://" and looks for the first slash after it. For usgs_water, "://" is at index 5,
        // the search starts at 8 and finds the slash at 30, behind the 22 characters of the host;
        // the path is everything from there on, query string included.
        const size_t host_end = url.find('/', url.find("://") + 3);
        // Without a slash the host runs to the end of the URL, and the path counts as empty.
        EXPECT_EQ(host_end == std::string::npos ? "" : url.substr(host_end), row.path);
        EXPECT_EQ(static_cast<int32_t>(provider.category), row.category);
    }
}

TEST(BuiltinCatalogue, ConnectorHoldsTheCatalogueByIdAndCategory) {
    ScientificConnector connector;
    const auto providers = connector.getProviders();
    ASSERT_EQ(providers.size(), 210u);
    // The connector returns its providers sorted by id, not in catalogue order, where "nasa" comes
    // first.
    EXPECT_EQ(providers.front().id, "3gpp");
    EXPECT_EQ(providers.back().id, "zbmath");
    // A new connector has no custom providers, whether asked by category or through the separate
    // call.
    EXPECT_TRUE(connector.getProvidersByCategory(ScienceCategory::CUSTOM).empty());
    EXPECT_TRUE(connector.getCustomProviders().empty());
    EXPECT_EQ(idsOf(connector.getProvidersByCategory(ScienceCategory::GRAVITATIONAL_WAVES)),
              std::vector<std::string>{"gwosc"});
    EXPECT_EQ(idsOf(connector.getProvidersByCategory(ScienceCategory::NEUROSCIENCE)),
              std::vector<std::string>{"allen"});
    EXPECT_EQ(idsOf(connector.getProvidersByCategory(ScienceCategory::NUCLEAR)),
              std::vector<std::string>{"iaea"});
    // Look-ups are exact.
    EXPECT_TRUE(connector.getProvider("nasa").has_value());
    // The wrong case, a trailing space and an empty id each find nothing: the connector neither
    // trims nor folds what it is given. The strings are built from literals, so that they can be
    // appended to the failure message.
    for (const std::string id : {"NASA", "nasa ", ""}) {
        EXPECT_FALSE(connector.getProvider(id).has_value()) << id;
    }
    // Copies: changing one changes nothing inside.
    auto copy = connector.getProviders();
    copy.front().name = "changed";
    // A second call must still give the stored name, although the first list was altered.
    EXPECT_EQ(connector.getProviders().front().name, "3GPP");
}

TEST(BuiltinTemplates, TwentySixSearchTemplatesWithTheirEndpointsAndParameters) {
    struct Row {
        const char* id;
        const char* endpoint;
        // A sorted map, so the order in which the parameters are written below does not matter.
        std::map<std::string, std::string> params;
    };
    // {query} and {limit} stand in the templates literally. {query} may be part of the endpoint,
    // as for "pdb", or of a value with a prefix, as in "all:{query}" for "arxiv". Some templates
    // lack one or both: "noaa" and "usgs" take only a limit, and "nasa", "ebird" and "gwosc" are
    // fixed requests.
    const std::vector<Row> rows = {
        {"nasa", "/planetary/apod", {}},
        {"ncbi",
         "/esearch.fcgi",
         {{"db", "pubmed"}, {"retmax", "{limit}"}, {"retmode", "json"}, {"term", "{query}"}}},
        {"pubmed",
         "/esearch.fcgi",
         {{"db", "pubmed"}, {"retmax", "{limit}"}, {"retmode", "json"}, {"term", "{query}"}}},
        {"uniprot",
         "/uniprotkb/search",
         {{"format", "json"}, {"query", "{query}"}, {"size", "{limit}"}}},
        {"pdb", "/core/entry/{query}", {}},
        {"gbif", "/species/search", {{"limit", "{limit}"}, {"q", "{query}"}}},
        {"arxiv", "/query", {{"max_results", "{limit}"}, {"search_query", "all:{query}"}}},
        {"crossref", "/works", {{"query", "{query}"}, {"rows", "{limit}"}}},
        {"openalex", "/works", {{"per_page", "{limit}"}, {"search", "{query}"}}},
        {"semanticscholar", "/paper/search", {{"limit", "{limit}"}, {"query", "{query}"}}},
        {"europepmc",
         "/search",
         {{"format", "json"}, {"pageSize", "{limit}"}, {"query", "{query}"}}},
        {"datacite", "/dois", {{"page[size]", "{limit}"}, {"query", "{query}"}}},
        {"ensembl", "/lookup/symbol/homo_sapiens/{query}", {}},
        {"mygene", "/v3/query", {{"q", "{query}"}, {"size", "{limit}"}}},
        {"chembl", "/molecule/search", {{"limit", "{limit}"}, {"q", "{query}"}}},
        {"clinicaltrials",
         "/studies",
         {{"format", "json"}, {"pageSize", "{limit}"}, {"query.term", "{query}"}}},
        {"openfda", "/drug/label.json", {{"limit", "{limit}"}, {"search", "{query}"}}},
        {"noaa", "/cdo-web/api/v2/datasets", {{"limit", "{limit}"}}},
        {"usgs", "/fdsnws/event/1/query", {{"format", "geojson"}, {"limit", "{limit}"}}},
        {"obis", "/occurrence", {{"scientificname", "{query}"}, {"size", "{limit}"}}},
        {"inaturalist", "/v1/observations", {{"per_page", "{limit}"}, {"q", "{query}"}}},
        {"ebird", "/v2/data/obs/recent", {}},
        {"cern", "/api/records/", {{"q", "{query}"}, {"size", "{limit}"}}},
        {"gwosc", "/catalog/GWTC-3-confident/files/", {}},
        {"pubchem", "/rest/pug/compound/name/{query}/JSON", {}},
        {"cod", "/search", {{"format", "json"}, {"text", "{query}"}}},
    };
    ScientificConnector connector;
    // Together with the 26 rows, each of which must have exactly one template, this count proves
    // that no provider outside the table has any.
    int with_templates = 0;
    for (const ScienceProvider& provider : connector.getProviders()) {
        with_templates += provider.queries.empty() ? 0 : 1;
    }
    EXPECT_EQ(with_templates, 26);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const auto templates = connector.getQueryTemplates(row.id);
        // Stops the test before front() is called on an empty list.
        ASSERT_EQ(templates.size(), 1u);
        const QueryTemplate& search = templates.front();
        EXPECT_EQ(search.id, "search");
        EXPECT_EQ(search.name, "Search");
        // The description is put together from the provider's name, so renaming a provider changes
        // this text too.
        EXPECT_EQ(search.description, "Search " + connector.getProvider(row.id)->name);
        EXPECT_EQ(search.endpoint, row.endpoint);
        EXPECT_EQ(search.method, "GET");
        EXPECT_EQ(search.params, row.params);
        EXPECT_EQ(search.body_template, "");
        EXPECT_TRUE(search.headers.empty());
    }
    // A literal value, to back up the loop, which takes the name from the same connector it is
    // checking.
    EXPECT_EQ(connector.getQueryTemplates("uniprot").front().description, "Search UniProt");
    // A known provider without templates and an unknown id give the same answer, an empty list.
    // Callers who need to tell them apart have to ask getProvider.
    EXPECT_TRUE(connector.getQueryTemplates("esa").empty());
    EXPECT_TRUE(connector.getQueryTemplates("no-such-provider").empty());
}

TEST(BuiltinTemplates, OnlyExactIdsWithoutTemplatesReceiveOne) {
    std::map<std::string, ScienceProvider> providers;
    // None of the records here has its id set, so the templates can be matched only by the map
    // key.
    providers["NASA"] = ScienceProvider{};
    providers["nasa "] = ScienceProvider{};
    ScienceProvider with_template;
    // "uniprot" is an id that has a built-in template, but this record already brings one of its
    // own under another name.
    with_template.queries["own"] = QueryTemplate{};
    providers["uniprot"] = with_template;
    providers["nasa"] = ScienceProvider{};
    // Changes the map in place; it returns nothing that the test would need.
    addBuiltinQueries(providers);
    EXPECT_TRUE(providers["NASA"].queries.empty());
    EXPECT_TRUE(providers["nasa "].queries.empty());
    // One existing template of whatever name is enough for the provider to be passed over:
    // "search" is not added beside "own".
    EXPECT_EQ(providers["uniprot"].queries.size(), 1u);
    EXPECT_EQ(providers["uniprot"].queries.count("own"), 1u);
    // The control case: the exact id with no templates does receive one, so the empty results
    // above come from the spelling of the keys.
    EXPECT_EQ(providers["nasa"].queries.count("search"), 1u);
}

}  // namespace
}  // namespace korvax::data
