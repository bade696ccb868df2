// The daemon's science routes under /api/v1/science, the connector's start-up with the keys of
// the API-key file, and the in-process access to the connector. The connector does all
// provider work; these turn requests into connector calls and its responses into replies.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>
#include <stdexcept>

#include "common/bounded_json.h"
#include "common/curl_transfer.h"
#include "common/json_numbers.h"
#include "common/memory_account.h"
#include "common/url_credentials.h"
#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"
#include "daemon/request_document.h"
#include "science/api_key_table.h"
#include "science/science_files.h"
#include "science/science_key_file.h"
#include "science/science_time.h"
#include "science/science_transfer.h"
#include "science/scientific_connector.h"

namespace korvax::data {
namespace {

using nlohmann::json;

constexpr const char* kJsonContentType = "application/json";
constexpr const char* kNotInitialized = "Scientific data connector not initialized";
constexpr const char* kMethodNotAllowed = "Method not allowed";
constexpr const char* kNotFound = "Scientific endpoint not found";
// Environment variable that points every built-in provider at another origin (a stand-in
// server in tests); unset in production.
constexpr const char* kOriginVariable = "KORVAX_SCIENCE_ORIGIN";
constexpr double kEarthquakeMinMagnitude = 2.5;
constexpr const char* kDefaultNcbiDb = "nucleotide";
constexpr const char* kGwoscCatalog = "GWTC";
constexpr const char* kQueryTemplateIds[] = {"search", "lookup", "details", "fetch"};

// A reply that is ready to send.
struct Reply {
    int status = 200;
    std::string body;
};

// Replies may carry provider text that is not UTF-8; such bytes become U+FFFD.
std::string dumpReply(const json& document) {
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

Reply errorReply(int status, const std::string& message) {
    return {status, dumpReply(json{{"error", message}})};
}

// Member access with the library's own type errors: a missing required member reads as null.
json member(json& body, const char* key) {
    return body[key];
}

std::string requiredString(json& body, const char* key) {
    return member(body, key).get<std::string>();
}

std::string optionalString(json& body, const char* key, const std::string& fallback) {
    return body.contains(key) ? member(body, key).get<std::string>() : fallback;
}

bool optionalBool(json& body, const char* key, bool fallback) {
    return body.contains(key) ? member(body, key).get<bool>() : fallback;
}

double requiredNumber(json& body, const char* key) {
    return member(body, key).get<double>();
}

// An integer of 32 bits by the one checked reading (integerField), or `fallback` when absent.
int32_t optionalInt(json& body, const char* key, int32_t fallback) {
    return body.contains(key) ? integerField<int32_t>(member(body, key), key) : fallback;
}

// Whether the answer came from the response cache rather than from the provider just now, and
// then how old it is: a cached answer must not pass for the provider's present state.
void addCacheNote(json& document, const ScienceResponse& response) {
    document["cached"] = response.cached;
    if (response.cached) {
        document["cache_age_ms"] = response.cache_age_ms;
    }
}

Reply shortcutReply(const ScienceResponse& response) {
    json document{{"data", response.data}, {"success", response.success}};
    if (!response.error.empty()) {
        document["error"] = response.error;
    }
    return {response.success ? 200 : 400, dumpReply(document)};
}

Reply queryReply(const ScienceResponse& response) {
    json document{{"data", response.data},
                  {"endpoint", response.endpoint},
                  {"provider", response.provider},
                  {"response_time_ms", response.response_time_ms},
                  {"status_code", response.status_code},
                  {"success", response.success}};
    if (!response.error.empty()) {
        document["error"] = response.error;
    }
    addCacheNote(document, response);
    return {response.success ? 200 : 400, dumpReply(document)};
}

Reply connectorList(const ScientificConnector& connector) {
    json list = json::array();
    for (const ScienceProvider& provider : connector.getProviders()) {
        list.push_back({{"available", connector.isProviderAvailable(provider.id)},
                        {"category", categoryToString(provider.category)},
                        {"description", provider.description},
                        {"id", provider.id},
                        {"name", provider.name},
                        {"rate_limit_rpm", provider.rate_limit_rpm},
                        {"requires_api_key", provider.requires_api_key}});
    }
    return {200, dumpReply(list)};
}

// The members of a query's body that are read: any other member is checked and passed over
// unbuilt.
const std::set<std::string> kQueryMembers = {"provider", "endpoint",   "params",   "method",
                                             "body",     "timeout_ms", "use_cache"};
// The same of a key save and of the shortcut searches.
const std::set<std::string> kApiKeysMembers = {"keys"};
const std::set<std::string> kNcbiSearchMembers = {"db", "term", "max_results"};
const std::set<std::string> kPubmedSearchMembers = {"query", "max_results"};
const std::set<std::string> kWeatherMembers = {"lat", "lon"};

Reply runQuery(ScientificConnector& connector, const std::string& text) {
    json body = requestMembers(text, kQueryMembers, UnreadMembers::kDropped).read;
    const std::string provider = requiredString(body, "provider");
    const std::string endpoint = optionalString(body, "endpoint", "");
    std::map<std::string, std::string> params;
    if (body.contains("params")) {
        const json given = member(body, "params");
        if (!given.is_object()) {
            throw std::invalid_argument("'params' must be an object of strings");
        }
        for (auto it = given.begin(); it != given.end(); ++it) {
            params[it.key()] = it.value().get<std::string>();
        }
    }

    // Read in both modes: a template query is bounded by it as a direct one is.
    const int32_t timeout_ms = optionalInt(body, "timeout_ms", kDefaultScienceTimeoutMs);
    bool template_mode = false;
    for (const char* id : kQueryTemplateIds) {
        template_mode = template_mode || endpoint == id;
    }
    if (template_mode) {
        std::map<std::string, std::string> variables;
        for (const char* name : {"q", "query", "term", "search"}) {
            if (params.count(name) > 0) {
                variables["query"] = params[name];
            }
        }
        for (const char* name : {"limit", "max_results"}) {
            if (params.count(name) > 0) {
                variables["limit"] = params[name];
            }
        }
        for (const auto& [name, value] : params) {
            variables.emplace(name, value);
        }
        return queryReply(connector.executeQuery(provider, endpoint, variables, timeout_ms));
    }

    ScienceRequest request;
    request.provider = provider;
    request.endpoint = endpoint;
    request.params = params;
    request.method = optionalString(body, "method", "GET");
    request.body = optionalString(body, "body", "");
    request.timeout_ms = timeout_ms;
    request.use_cache = optionalBool(body, "use_cache", true);
    return queryReply(connector.execute(request));
}

// Key listing: the file's keys, every one masked. A file that cannot be read or parsed lists
// what was read before the failure.
Reply listApiKeys(std::mutex& file_mutex) {
    ApiKeyFileContent content;
    {
        std::lock_guard<std::mutex> lock(file_mutex);
        content = readApiKeyFile(scienceApiKeyFilePath());
    }
    json keys = json::object();
    for (const auto& [id, key] : content.keys) {
        keys[id] = maskApiKey(key);
    }
    return {200, dumpReply(json{{"keys", keys}})};
}

// Empty and masked keys (holding "*", as the listing shows them) are not saved.
bool isSkippedKey(std::string_view key) {
    return key.empty() || key.find('*') != std::string_view::npos;
}

// The first of the body's keys in ascending id order that holds CR, LF or NUL, when no value
// that is no string comes before it; otherwise raises the library's type error of the first such
// value, as reading it as a string does. Nothing when every key passes.
std::optional<std::string> firstRefusedKey(const ApiKeyObjectReader::Result& body) {
    auto fault = body.not_strings.begin();
    std::optional<std::string> refused;
    body.keys.forEach([&](std::string_view id, std::string_view key) {
        if (fault != body.not_strings.end() && fault->first < id) {
            return false;
        }
        if (isSkippedKey(key) || !apiKeyHasLineBreak(key)) {
            return true;
        }
        refused = std::string(id);
        return false;
    });
    if (!refused && fault != body.not_strings.end()) {
        json(fault->second).get<std::string>();
    }
    return refused;
}

// Key save: every member is checked before anything changes, and the connector takes the keys
// only once the file holds them, so a refused request or a failed save leaves the connector and
// the file as they were. Empty and masked values (holding "*") are skipped. The keys are read
// from the body member by member into a packed table, the file is written from that table and
// the one the file held, and the connector takes the table: a long list of keys is held about
// once, never as a document or a map.
Reply saveApiKeys(ScientificConnector& connector, std::mutex& file_mutex, std::string& text) {
    ApiKeyObjectReader::Result body;
    readRequestBody(text, [&body, &text](JsonInput& input) {
        // A long key is read into room set aside for it and taken whole: held once.
        ApiKeyObjectReader reader("keys", std::max(input.stringRoom(), text.size()));
        parseBoundedJsonSax(input.begin(), input.end(), reader);
        body = reader.take();
    });
    std::string().swap(text);  // not held beside the keys and the file's text
    if (!body.object) {
        return errorReply(400, "Missing 'keys' object");
    }
    if (const std::optional<std::string> refused = firstRefusedKey(body)) {
        return errorReply(400, "API key for " + *refused + " holds CR, LF or NUL");
    }
    ApiKeyTable accepted = std::move(body.keys);
    accepted.dropIf(
        [](std::string_view /*id*/, std::string_view key) { return isSkippedKey(key); });

    std::lock_guard<std::mutex> lock(file_mutex);
    const std::string path = scienceApiKeyFilePath();
    ApiKeyFileTable stored = readApiKeyFileTableAt(path);
    bool saved = false;
    if (stored.table) {
        // A key is used only once it is stored: a failed save changes nothing.
        saved = writeApiKeyFile(path, stored.keys, accepted);
    } else {
        // A file holding other values than keys keeps them as they are, as a document (the
        // file mutex is held: it is the text just read).
        std::optional<std::string> existing = readWholeFile(path);
        json document = existing ? parseBoundedJson(*existing) : json::object();
        existing.reset();
        accepted.forEach([&document](std::string_view id, std::string_view key) {
            document[std::string(id)] = std::string(key);  // a document that is no object
                                                           // raises the type error here
            return true;
        });
        saved = writeApiKeyFile(path, document);
    }
    if (!saved) {
        return errorReply(500, "Failed to save API keys to file");
    }
    stored = ApiKeyFileTable{};
    {
        // The connector keeps the keys beyond this request: taken whole, never refused midway
        // (which would leave the file holding keys the connector lacks).
        const ServiceMemory kept;
        connector.setApiKeys(std::move(accepted));
    }
    return {200, dumpReply(json{{"message", "API keys saved"}, {"success", true}})};
}

}  // namespace

void ZaveVozava::startScienceConnector(const std::map<std::string, std::string>& api_keys) {
    ScientificConnectorOptions options;
    if (const char* origin = std::getenv(kOriginVariable)) {
        // Held to the peer URL check; a refused origin is left unused (the providers keep their
        // own addresses) rather than stopping the connector or the daemon.
        if (const std::string refused = peerUrlError(origin, /*required=*/true); !refused.empty()) {
            logError(std::string("[ZaveVozava] ") + kOriginVariable + " refused: " + refused +
                     "; built-in science providers keep their own addresses");
        } else {
            options.builtin_origin = origin;
            logInfo(std::string("[ZaveVozava] Built-in science providers are reached at ") +
                    maskUrlCredentials(origin));
        }
    }
    auto connector = std::make_shared<ScientificConnector>(options);
    connector->initialize(api_keys, "");
    storeService(science_connector, connector);
    logInfo("[ZaveVozava] Scientific data connector initialized with " +
            std::to_string(connector->getProviders().size()) + " providers");
}

std::map<std::string, std::string> ZaveVozava::loadScienceApiKeys(const std::string& key_file) {
    const ApiKeyFileContent content = readApiKeyFile(key_file);
    if (content.failed) {
        logInfo("[ZaveVozava] Failed to parse API keys file");
    } else if (content.found) {
        logInfo("[ZaveVozava] Loaded " + std::to_string(content.keys.size()) + " API keys from " +
                key_file);
    }
    return content.keys;
}

std::vector<ScienceProvider> ZaveVozava::getScientificProviders() const {
    const auto connector = loadService(science_connector);
    return connector ? connector->getProviders() : std::vector<ScienceProvider>{};
}

ScienceResponse ZaveVozava::executeScientificRequest(const ScienceRequest& request) {
    const auto connector = loadService(science_connector);
    if (!connector) {
        ScienceResponse response;
        response.error = "Scientific connector not initialized";
        return response;
    }
    return connector->execute(request);
}

void ZaveVozava::handleScienceApi(int client_fd, const std::string& method, const std::string& path,
                                  std::string& body) {
    const auto connector = loadService(science_connector);
    if (!connector) {
        sendError(client_fd, 503, kNotInitialized);
        return;
    }
    constexpr const char* kBase = "/api/v1/science/";
    const auto is = [&path](const std::string& tail) { return path == kBase + tail; };
    // The identifier of a prefix route: everything after the prefix, query string included.
    std::string identifier;
    const auto under = [&path, &identifier](const std::string& tail) {
        const std::string prefix = kBase + tail;
        if (path.compare(0, prefix.size(), prefix) != 0) {
            return false;
        }
        identifier = path.substr(prefix.size());
        return true;
    };

    Reply reply;
    try {
        ScientificConnector& science = *connector;
        // Each route: its path test, then its method (and, for prefix routes, an identifier).
        const auto allow = [&method](const char* wanted) { return method == wanted; };
        if (is("connectors")) {
            reply = allow("GET") ? connectorList(science) : errorReply(405, kMethodNotAllowed);
        } else if (is("api-keys")) {
            if (method == "GET") {
                reply = listApiKeys(science_api_keys_mutex);
            } else if (method == "POST") {
                reply = saveApiKeys(science, science_api_keys_mutex, body);
            } else {
                reply = errorReply(405, kMethodNotAllowed);
            }
        } else if (is("query")) {
            reply = allow("POST") ? runQuery(science, body) : errorReply(405, kMethodNotAllowed);
        } else if (is("nasa/apod")) {
            reply = allow("GET") ? shortcutReply(science.nasaApod(""))
                                 : errorReply(405, kMethodNotAllowed);
        } else if (is("nasa/neo")) {
            if (allow("GET")) {
                const UtcWindow window = lastWeekDates(std::time(nullptr));
                reply = shortcutReply(science.nasaNeo(window.start, window.end));
            } else {
                reply = errorReply(405, kMethodNotAllowed);
            }
        } else if (is("usgs/earthquakes")) {
            if (allow("GET")) {
                const UtcWindow window = lastDayTimes(std::time(nullptr));
                reply = shortcutReply(
                    science.usgsEarthquakes(window.start, window.end, kEarthquakeMinMagnitude));
            } else {
                reply = errorReply(405, kMethodNotAllowed);
            }
        } else if (is("ncbi/search")) {
            if (allow("POST")) {
                json request =
                    requestMembers(body, kNcbiSearchMembers, UnreadMembers::kDropped).read;
                const std::string db = optionalString(request, "db", kDefaultNcbiDb);
                const std::string term = requiredString(request, "term");
                const int32_t max_results = optionalInt(request, "max_results", kDefaultMaxResults);
                reply = shortcutReply(science.ncbiSearch(db, term, max_results));
            } else {
                reply = errorReply(405, kMethodNotAllowed);
            }
        } else if (under("ncbi/fetch/")) {
            reply = allow("GET") && !identifier.empty()
                        ? shortcutReply(science.ncbiFetch(kDefaultNcbiDb, identifier))
                        : errorReply(405, kMethodNotAllowed);
        } else if (under("uniprot/")) {
            reply = allow("GET") && !identifier.empty()
                        ? shortcutReply(science.uniprotEntry(identifier))
                        : errorReply(405, kMethodNotAllowed);
        } else if (under("pdb/")) {
            reply = allow("GET") && !identifier.empty()
                        ? shortcutReply(science.pdbEntry(identifier))
                        : errorReply(405, kMethodNotAllowed);
        } else if (is("pubmed/search")) {
            if (allow("POST")) {
                json request =
                    requestMembers(body, kPubmedSearchMembers, UnreadMembers::kDropped).read;
                const std::string query = requiredString(request, "query");
                const int32_t max_results = optionalInt(request, "max_results", kDefaultMaxResults);
                reply = shortcutReply(science.pubmedSearch(query, max_results));
            } else {
                reply = errorReply(405, kMethodNotAllowed);
            }
        } else if (under("pubchem/")) {
            reply = allow("GET") && !identifier.empty()
                        ? shortcutReply(science.pubchemCompound(identifier, "name"))
                        : errorReply(405, kMethodNotAllowed);
        } else if (under("materials/")) {
            reply = allow("GET") && !identifier.empty()
                        ? shortcutReply(science.materialsEntry(identifier))
                        : errorReply(405, kMethodNotAllowed);
        } else if (is("cern/datasets")) {
            reply = allow("GET") ? shortcutReply(science.cernDatasets(""))
                                 : errorReply(405, kMethodNotAllowed);
        } else if (is("gwosc/events")) {
            reply = allow("GET") ? shortcutReply(science.gwoscEvents(kGwoscCatalog))
                                 : errorReply(405, kMethodNotAllowed);
        } else if (is("noaa/weather")) {
            if (allow("POST")) {
                json request = requestMembers(body, kWeatherMembers, UnreadMembers::kDropped).read;
                const double lat = requiredNumber(request, "lat");
                const double lon = requiredNumber(request, "lon");
                reply = shortcutReply(science.noaaWeather(lat, lon));
            } else {
                reply = errorReply(405, kMethodNotAllowed);
            }
        } else {
            reply = errorReply(404, kNotFound);
        }
    } catch (const std::exception& e) {
        reply = errorReply(400, sanitize_utf8(e.what()));
    }
    sendResponse(client_fd, reply.status, reply.body, kJsonContentType);
}

}  // namespace korvax::data
