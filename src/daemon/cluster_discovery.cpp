/*
 * Keeps a copy of the controller's cluster inventory and answers lookups from it. A sync fetches
 * the document with libcurl, parses it, builds a separate ClusterResources from it and only then
 * replaces the stored one, so a failure at any of these steps leaves the previous inventory in
 * place. Syncs and lookups of the stored inventory share one mutex, so a lookup can wait for a
 * running transfer. URLs are stored as received and masked only when a document or text is
 * prepared for display. configure has to come before syncResources, which returns false while the
 * controller URL is empty.
 */
#include "daemon/cluster_discovery.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <utility>

#include "common/bounded_json.h"
#include "common/curl_transfer.h"
#include "common/shared_state_change.h"
#include "common/url_credentials.h"
#include "daemon/daemon_log.h"

namespace korvax::discovery {
namespace {

// Thrown (and caught in readClusterDocument) when a value read has the wrong type.
struct MalformedDocument {};

// An absent key and a wrong type differ: {} gives "", while {"id": null} throws, because null is
// present but is not a string. The throw makes readClusterDocument reject the whole document.
std::string readText(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) {
        return "";
    }
    if (!it->is_string()) {
        throw MalformedDocument{};
    }
    return it->get<std::string>();
}

// The string elements of an array member; absent or not an array: empty.
std::vector<std::string> readStrings(const json& value) {
    std::vector<std::string> strings;
    if (!value.is_array()) {
        return strings;
    }
    // Elements of other types are skipped rather than rejected: ["a", 1, "b"] gives "a" and "b".
    // Lists are thus read more leniently than the text fields, which throw.
    for (const auto& element : value) {
        if (element.is_string()) {
            strings.push_back(element.get<std::string>());
        }
    }
    return strings;
}

std::vector<std::string> readStringsMember(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? std::vector<std::string>{} : readStrings(*it);
}

// One wrong scalar field rejects the worker and with it the document, but a wrong "capabilities"
// or "models" value merely leaves that list empty.
DiscoveredWorker readWorker(const json& element) {
    // find on a JSON value that is not an object returns end(), so without this test an element
    // such as 5 would pass as a worker with every field empty.
    if (!element.is_object()) {
        throw MalformedDocument{};
    }
    DiscoveredWorker worker;
    worker.id = readText(element, "id");
    worker.url = readText(element, "url");
    worker.hostname = readText(element, "hostname");
    worker.status = readText(element, "status");
    worker.worker_type = readText(element, "worker_type");
    worker.backend_type = readText(element, "backend_type");
    worker.capabilities = readStringsMember(element, "capabilities");
    worker.models = readStringsMember(element, "models");
    auto embeddings = element.find("supports_embeddings");
    // An absent flag keeps the struct's default, false. Anything present has to be a JSON boolean:
    // 1, "true" and null all throw.
    if (embeddings != element.end()) {
        if (!embeddings->is_boolean()) {
            throw MalformedDocument{};
        }
        worker.supports_embeddings = embeddings->get<bool>();
    }
    return worker;
}

// Follows the same rules as readWorker: text fields are strict, the model list is lenient, and an
// element that is not an object throws.
EmbeddingProvider readProvider(const json& element) {
    if (!element.is_object()) {
        throw MalformedDocument{};
    }
    EmbeddingProvider provider;
    provider.worker_id = readText(element, "worker_id");
    provider.url = readText(element, "url");
    provider.type = readText(element, "type");
    provider.models = readStringsMember(element, "models");
    return provider;
}

using WorkerList = std::vector<DiscoveredWorker> ClusterResources::*;

// The worker lists under their document keys, in document order.
const std::array<std::pair<const char*, WorkerList>, 7> kWorkerLists = {{
    {"inference_workers", &ClusterResources::inference_workers},
    {"cloud_workers", &ClusterResources::cloud_workers},
    {"data_workers", &ClusterResources::data_workers},
    {"media_workers", &ClusterResources::media_workers},
    {"agent_workers", &ClusterResources::agent_workers},
    {"science_workers", &ClusterResources::science_workers},
    {"training_workers", &ClusterResources::training_workers},
}};

// Preferred embedding server kinds, best first.
const std::array<const char*, 3> kPreferredProviderTypes = {"ollama", "vllm", "openai"};

}  // namespace

// The documents below are what the cluster route shows: every URL with its credentials masked.
json DiscoveredWorker::toJson() const {
    return json{{"id", id},
                {"url", korvax::data::maskUrlCredentials(url)},
                {"hostname", hostname},
                {"status", status},
                {"worker_type", worker_type},
                {"backend_type", backend_type},
                {"capabilities", capabilities},
                {"models", models},
                {"supports_embeddings", supports_embeddings}};
}

json EmbeddingProvider::toJson() const {
    return json{{"worker_id", worker_id},
                {"url", korvax::data::maskUrlCredentials(url)},
                {"type", type},
                {"models", models}};
}

// Writes the worker lists from the same table readClusterDocument reads them with, so a list added
// to kWorkerLists is both read and shown under one key.
json ClusterResources::toJson() const {
    json document = json::object();
    for (const auto& [key, list] : kWorkerLists) {
        // Created as an array explicitly, since a default json value is null: a list without
        // workers has to appear as [] and not as null.
        json workers = json::array();
        for (const auto& worker : this->*list) {
            workers.push_back(worker.toJson());
        }
        document[key] = std::move(workers);
    }
    json providers = json::array();
    for (const auto& provider : embedding_providers) {
        providers.push_back(provider.toJson());
    }
    document["embedding_providers"] = std::move(providers);
    json model_map = json::object();
    for (const auto& [name, texts] : models) {
        model_map[name] = texts;
    }
    document["models"] = std::move(model_map);
    document["last_sync"] =
        std::chrono::duration_cast<std::chrono::seconds>(last_sync.time_since_epoch()).count();
    return document;
}

json unconfiguredClusterDocument() {
    json document = ClusterResources{}.toJson();
    // A default inventory would show its epoch time as 0, which reads like a real timestamp, so
    // the key is removed instead.
    document.erase("last_sync");
    document["configured"] = false;
    document["synced"] = false;
    document["controller_url"] = "";
    return document;
}

bool readClusterDocument(const json& document, ClusterResources& out) {
    // Cleared first, so nothing from an earlier document survives. Elements read before a failure
    // do remain in `out`, which is why the callers here pass a local object and store it only on
    // true.
    out = ClusterResources{};
    // A document that is not an object, [] for example, counts as an empty inventory and not as
    // malformed.
    if (!document.is_object()) {
        return true;
    }
    try {
        for (const auto& [key, list] : kWorkerLists) {
            auto it = document.find(key);
            if (it == document.end() || !it->is_array()) {
                continue;
            }
            for (const auto& element : *it) {
                (out.*list).push_back(readWorker(element));
            }
        }
        auto providers = document.find("embedding_providers");
        if (providers != document.end() && providers->is_array()) {
            for (const auto& element : *providers) {
                out.embedding_providers.push_back(readProvider(element));
            }
        }
        auto models = document.find("models");
        if (models != document.end() && models->is_object()) {
            for (const auto& [name, value] : models->items()) {
                // A model whose value is not an array is left out, while one with an empty array
                // keeps its name: {"a": [], "b": "x"} yields only "a", with no texts.
                if (value.is_array()) {
                    out.models[name] = readStrings(value);
                }
            }
        }
    } catch (const MalformedDocument&) {
        return false;
    }
    return true;
}

void ClusterDiscovery::configure(const std::string& controller_url, int32_t sync_interval_ms) {
    const korvax::data::SharedStateLock lock(mutex_);
    controller_url_ = controller_url;
    secrets_ = korvax::data::PeerSecrets{};
    // Built with the same join as the URL in fetchResourcesLocked, so the credentials masked are
    // those the request carries. Change the two together.
    secrets_.addUrl(korvax::data::joinUrlPath(controller_url_, kClusterResourcesPath));
    sync_interval_ms_ = sync_interval_ms;
}

bool ClusterDiscovery::isConfigured() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !controller_url_.empty();
}

// Tells whether some sync has ever succeeded, not whether the latest one did: no method here sets
// the flag back to false.
bool ClusterDiscovery::hasSynced() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return synced_;
}

bool ClusterDiscovery::syncResources(bool force) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (controller_url_.empty()) {
        return false;
    }
    // The steady clock measures the spacing, so a change of the system time neither delays a sync
    // nor brings it forward.
    const auto now = std::chrono::steady_clock::now();
    if (!force && last_attempt_) {
        const auto elapsed_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_attempt_).count();
        // With an interval of 30000, a call 29999 ms after the last attempt is held back and one
        // at 30000 ms fetches. An interval of zero or less holds nothing back.
        if (sync_interval_ms_ > elapsed_ms) {
            // True here means that an earlier sync stored an inventory, even if the latest attempt
            // failed.
            return synced_;
        }
    }
    // Recorded before fetching, so failed attempts are spaced by the interval too.
    last_attempt_ = now;

    json document;
    if (!fetchResourcesLocked(document)) {
        return false;
    }
    ClusterResources fresh;
    if (!readClusterDocument(document, fresh)) {
        return false;
    }
    resources_ = std::move(fresh);
    // Set after the move because readClusterDocument leaves last_sync at the epoch. It uses the
    // system clock, as toJson shows it in Unix seconds.
    resources_.last_sync = std::chrono::system_clock::now();
    synced_ = true;
    return true;
}

// Hands the parsed document to the caller only: the inventory, the synced flag and the time of the
// last attempt stay as they were.
bool ClusterDiscovery::fetchResources(json& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fetchResourcesLocked(out);
}

// The caller must hold mutex_. syncResources calls this form because going through fetchResources
// would lock the non-recursive mutex a second time.
bool ClusterDiscovery::fetchResourcesLocked(json& out) const {
    korvax::data::initCurlOnce();
    // The unique_ptr cleans up the handle on every return below, including the early ones.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        return false;
    }
    const std::string url = korvax::data::joinUrlPath(controller_url_, kClusterResourcesPath);
    // Taken as sent: the route that shows it masks the URL's credentials (toJson).
    korvax::data::PeerReply reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    korvax::data::applyTransferSafeguards(curl.get(), reply);
    // Limits the whole transfer to 10 seconds, of which connecting may take at most 5. Since
    // mutex_ is held meanwhile, these limits also bound how long a transfer keeps readers waiting.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kFetchTimeoutSeconds);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kFetchConnectTimeoutSeconds);
    const CURLcode code = korvax::data::performPeerTransfer(curl.get(), reply);
    // Tested before the general failure check, which returns without a log line; the other way
    // round, an oversized reply could fail unreported.
    if (korvax::data::replyOverLimit(code, reply)) {
        korvax::data::logError("[Discovery] " + korvax::data::replyTooLargeError(
                                                    "controller " + korvax::data::urlOrigin(url)));
        return false;
    }
    const std::string& body = reply.body;
    if (code != CURLE_OK || body.empty()) {
        return false;
    }
    // An error status is a failed fetch even when it carries JSON: an error
    // document must not replace the last good inventory.
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= kFirstErrorStatus) {
        return false;
    }
    json parsed = korvax::data::parseBoundedJsonOrDiscarded(body);
    if (parsed.is_discarded()) {
        return false;
    }
    // `out` is assigned only here, so a failed fetch leaves the caller's value untouched.
    out = std::move(parsed);
    return true;
}

// Parses into a local object first, so a malformed document cannot damage the stored inventory.
// The synced flag and the time of the last attempt do not change, so this call does not delay the
// next sync.
void ClusterDiscovery::parseResources(const json& document) {
    std::lock_guard<std::mutex> lock(mutex_);
    ClusterResources fresh;
    if (readClusterDocument(document, fresh)) {
        resources_ = std::move(fresh);
    }
}

std::string ClusterDiscovery::getBestEmbeddingUrl() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& providers = resources_.embedding_providers;
    if (providers.empty()) {
        return "";
    }
    // The kind is the outer loop, so it outranks the position in the list: with a "vllm" provider
    // listed before an "ollama" one, the "ollama" URL wins. A preferred provider with an empty URL
    // is passed over.
    for (const char* type : kPreferredProviderTypes) {
        for (const auto& provider : providers) {
            if (provider.type == type && !provider.url.empty()) {
                return provider.url;
            }
        }
    }
    // Reached when no preferred kind has a URL. The first provider is taken whatever its kind, and
    // its URL may itself be empty, so callers have to test the result for "".
    return providers.front().url;
}

// The comparison is on the stored text, so pass a URL as getBestEmbeddingUrl returned it, not a
// masked one. The lock is released between the two calls; if a sync removes the provider in
// between, the result is empty.
std::vector<std::string> ClusterDiscovery::getEmbeddingModels(const std::string& url) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& provider : resources_.embedding_providers) {
        if (provider.url == url) {
            return provider.models;
        }
    }
    return {};
}

std::map<std::string, std::vector<std::string>> ClusterDiscovery::getAvailableModels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resources_.models;
}

// The URLs in these copies are unmasked, ready for connecting; mask them before showing or logging
// them.
std::vector<EmbeddingProvider> ClusterDiscovery::getEmbeddingProviders() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resources_.embedding_providers;
}

// Workers without a URL are dropped, so an index in the result need not match the index in
// `workers`.
std::vector<std::string> ClusterDiscovery::extractUrls(
    const std::vector<DiscoveredWorker>& workers) {
    std::vector<std::string> urls;
    for (const auto& worker : workers) {
        if (!worker.url.empty()) {
            urls.push_back(worker.url);
        }
    }
    return urls;
}

// The getters below differ only in the list they name. The lock is taken here and held while
// extractUrls, which takes none, walks the list.
std::vector<std::string> ClusterDiscovery::urlsOf(WorkerList list) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return extractUrls(resources_.*list);
}

std::vector<std::string> ClusterDiscovery::getInferenceWorkerUrls() const {
    return urlsOf(&ClusterResources::inference_workers);
}
std::vector<std::string> ClusterDiscovery::getCloudWorkerUrls() const {
    return urlsOf(&ClusterResources::cloud_workers);
}
// Returns the URLs of the data_workers list.
std::vector<std::string> ClusterDiscovery::getDaveZazoreUrls() const {
    return urlsOf(&ClusterResources::data_workers);
}
std::vector<std::string> ClusterDiscovery::getMediaWorkerUrls() const {
    return urlsOf(&ClusterResources::media_workers);
}
std::vector<std::string> ClusterDiscovery::getAgentWorkerUrls() const {
    return urlsOf(&ClusterResources::agent_workers);
}
std::vector<std::string> ClusterDiscovery::getScienceWorkerUrls() const {
    return urlsOf(&ClusterResources::science_workers);
}
std::vector<std::string> ClusterDiscovery::getTrainingWorkerUrls() const {
    return urlsOf(&ClusterResources::training_workers);
}

json ClusterDiscovery::toJson() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Two maskings apply: the inventory's own toJson hides the credentials within each worker and
    // provider URL, then maskTexts hides the controller URL's credentials wherever they recur in
    // the texts. controller_url is added afterwards and therefore masked separately.
    json document = secrets_.maskTexts(resources_.toJson());
    document["configured"] = !controller_url_.empty();
    document["synced"] = synced_;
    document["controller_url"] = korvax::data::maskUrlCredentials(controller_url_);
    return document;
}

// Covers only the controller URL's credentials. For a discovered URL, apply maskUrlCredentials as
// well, as syncClusterResources does for its log line.
std::string ClusterDiscovery::maskShown(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return secrets_.mask(text);
}

}  // namespace korvax::discovery
