#pragma once

// The gateway to public science data services: the provider catalogue with its templates, the
// API keys, a request window per provider, a response cache and the HTTP transfer of each
// request. One object per daemon, shared by every connection thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "science/api_key_table.h"
#include "science/science_transfer.h"
#include "science/science_types.h"
#include "science/science_url.h"

namespace korvax::data {

// Bytes of reply text (and cache keys) the response cache holds at most: past it the oldest
// entries go first. A parsed reply costs several times its text, so the cache keeps the text and
// parses it again on each hit.
inline constexpr size_t kScienceCacheBudgetBytes = size_t{64} * 1024 * 1024;

// Results a search asks its provider for when the caller names no count: the shortcut searches'
// `max_results` and the value a template's "{limit}" takes when the query gives none.
inline constexpr int32_t kDefaultMaxResults = 20;

// Settings the connector is built with. The defaults are those of a production daemon.
struct ScientificConnectorOptions {
    // Replaces the scheme, host and port of every built-in provider's base URL, paths kept
    // ("http://127.0.0.1:8080"), so a stand-in server can answer for all of them. Empty: off.
    std::string builtin_origin;
    // The monotonic clock of rate windows and cache expiry; steady_clock::now when empty.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// `key` as the key listing shows it: "*" for every byte but the last four, which stay when the
// key is longer than four bytes; a key of four bytes or fewer is all "*".
std::string maskApiKey(const std::string& key);

// Thread-safe: every operation takes state_mutex for its look-ups and changes and releases it
// for the HTTP transfer. No operation throws for a refused or failed request; every outcome is
// a ScienceResponse.
class ScientificConnector {
  public:
    // Fills the built-in catalogue and its "search" templates; no key is known yet.
    ScientificConnector();
    explicit ScientificConnector(ScientificConnectorOptions options);
    ScientificConnector(const ScientificConnector&) = delete;
    ScientificConnector& operator=(const ScientificConnector&) = delete;

    // Replaces the key table by `api_keys`, loads the custom-provider file when a path is given
    // (its changes are saved there from then on), then fills keys from the environment: a
    // built-in provider's `api_key_env` fills only ids the table lacks; an `auth.env_var` of a
    // provider with authentication replaces the stored key.
    void initialize(const std::map<std::string, std::string>& api_keys,
                    const std::string& custom_providers_path);

    // Known and either keyless or holding a stored key (an empty key counts).
    bool isProviderAvailable(const std::string& provider_id) const;
    // Stores a key under any id, replacing the one it had.
    void setApiKey(const std::string& provider_id, const std::string& key);
    // Stores every key of `keys` as setApiKey does, taking the table's storage rather than
    // copying it where the connector holds fewer keys.
    void setApiKeys(ApiKeyTable&& keys);

    // One direct request: provider and key checks, the path check (no dot segment in any
    // spelling), rate window, the five-minute cache (skipped when `use_cache` is false; an
    // answer from it says so and how old it is), the provider's fixed key placement, one
    // transfer.
    ScienceResponse execute(const ScienceRequest& request);
    // One template request with `variables` put into its placeholders (a value filling a path
    // segment may not hold "/"; no dot segment in any spelling); never cached. A placeholder
    // the variables leave without a value (absent or empty) takes its default ("{limit}":
    // kDefaultMaxResults; no other has one) or refuses the request, naming it, before anything
    // is sent: no provider ever receives a placeholder as text. `timeout_ms` bounds the transfer as
    // a direct request's does (0 no limit, negative the default).
    ScienceResponse executeQuery(const std::string& provider_id, const std::string& query_id,
                                 const std::map<std::string, std::string>& variables,
                                 int32_t timeout_ms = kDefaultScienceTimeoutMs);

    // ---- Provider shortcuts: one fixed request each, through execute. Arguments inserted into
    // a path are encoded as one path segment; one holding "/", or that is "." or "..", is
    // refused.
    ScienceResponse nasaApod(const std::string& date);
    ScienceResponse nasaNeo(const std::string& start_date, const std::string& end_date);
    ScienceResponse nasaMarsRover(const std::string& rover, const std::string& sol);
    ScienceResponse ncbiSearch(const std::string& db, const std::string& term, int32_t retmax);
    ScienceResponse pubmedSearch(const std::string& term, int32_t retmax);
    ScienceResponse ncbiFetch(const std::string& db, const std::string& id);
    ScienceResponse pubmedAbstract(const std::string& pmid);
    ScienceResponse ncbiEfetch(const std::string& db, const std::vector<std::string>& ids,
                               const std::string& rettype);
    ScienceResponse uniprotEntry(const std::string& accession);
    ScienceResponse uniprotSearch(const std::string& query, int32_t size);
    ScienceResponse pdbEntry(const std::string& id);
    ScienceResponse pdbSearch(const std::string& query);
    ScienceResponse usgsEarthquakes(const std::string& starttime, const std::string& endtime,
                                    double minmagnitude);
    ScienceResponse noaaWeather(double lat, double lon);
    ScienceResponse materialsSearch(const std::string& formula);
    ScienceResponse materialsEntry(const std::string& id);
    ScienceResponse cernDatasets(const std::string& experiment);
    ScienceResponse cernRecord(const std::string& id);
    ScienceResponse gwoscEvents(const std::string& catalog);
    ScienceResponse gwoscEvent(const std::string& name);
    ScienceResponse pubchemCompound(const std::string& identifier, const std::string& namespace_);
    ScienceResponse pubchemProperties(const std::string& cid);

    // ---- Catalogue access: copies, in ascending id (or template key) order.
    std::vector<ScienceProvider> getProviders() const;
    std::optional<ScienceProvider> getProvider(const std::string& provider_id) const;
    std::vector<ScienceProvider> getProvidersByCategory(ScienceCategory category) const;
    std::vector<ScienceProvider> getCustomProviders() const;
    std::vector<QueryTemplate> getQueryTemplates(const std::string& provider_id) const;

    // ---- Custom providers and template changes. A successful change of a custom provider is
    // saved to the custom-provider file when a path was given (the change stays either way).
    // A provider whose base URL is set but is not an http or https URL is refused (false), and
    // skipped when the file is loaded.
    // Adds under a new id only; the copy is stored as custom (builtin false, category CUSTOM).
    bool addCustomProvider(const ScienceProvider& provider);
    // Replaces a custom provider whole, as passed; false for built-in or unknown ids.
    bool updateCustomProvider(const ScienceProvider& provider);
    bool removeCustomProvider(const std::string& provider_id);
    // Adds or replaces the template stored under `tmpl.id`, for any provider.
    bool addQueryTemplate(const std::string& provider_id, const QueryTemplate& tmpl);
    bool removeQueryTemplate(const std::string& provider_id, const std::string& template_id);

    // The JSON form of a provider (no keys, no built-in or key-requirement flags) and back;
    // nothing when the value is not a provider's form.
    nlohmann::json providerToJson(const ScienceProvider& provider) const;
    std::optional<ScienceProvider> providerFromJson(const nlohmann::json& value) const;

  private:
    struct RateLimitState {
        std::chrono::steady_clock::time_point window_start{};  // the clock's epoch when new
        int32_t count = 0;  // transfers started in the current window
    };
    struct CacheEntry {
        // The reply body as received, shared with readers that parse it outside the lock.
        std::shared_ptr<const std::string> reply;
        std::chrono::steady_clock::time_point stored;   // when the provider gave it
        std::chrono::steady_clock::time_point expires;  // fresh while strictly in the future
        uint64_t sequence = 0;                          // insertion order: its key in cache_age
    };
    // A transfer worked out under the lock, made without it.
    struct PreparedTransfer {
        std::string url;
        std::string method;
        StringMap headers;
        std::string body;
        int32_t timeout_ms = 0;
        std::vector<std::string> secrets;  // keys sent along, masked out of every reply text
        std::string cache_key;             // empty: the answer is not cached
    };

    void initializeProviders();
    void initializeBuiltinQueries();

    // execute, with the provider's base URL cut back by `base_suffix` when it ends with it (the
    // shortcuts of services whose catalogue URL points below the service root), and with the
    // "{name}" placeholders of the endpoint filled from `segments`, each value one path segment
    // (substitutePathVariables; none filled when `segments` is empty).
    ScienceResponse executeAt(const ScienceRequest& request, const std::string& base_suffix,
                              const StringMap& segments);
    // Makes the transfer and copies its outcome into `response`, with every key it carries and
    // every credential of its URL masked in the data and the error (PeerSecrets); the reply
    // body of a success goes to `reply_text` when given, masked as well.
    void transfer(const PreparedTransfer& prepared, ScienceResponse& response,
                  std::string* reply_text = nullptr) const;
    // Header map for executeQuery from the provider's AuthConfig.
    StringMap getAuthHeaders(const ScienceProvider& provider) const;
    // The key stored for `provider_id` (a copy: the table may change once the lock is let go).
    // Called with state_mutex held.
    std::optional<std::string> storedKey(const std::string& provider_id) const;
    // Places a required key of `provider_id` by the fixed per-provider rule.
    static void placeKey(const std::string& provider_id, const std::string& key, std::string& url,
                         StringMap& headers);

    // Caller holds state_mutex.
    std::string getCacheKey(const std::string& provider_id, const std::string& method,
                            const std::string& url, const std::string& body) const;
    // The fresh entry under `key` (a stale one is removed), with how long ago it was stored.
    std::shared_ptr<const std::string> getFromCache(const std::string& key,
                                                    std::chrono::steady_clock::duration* age);
    // Stores `reply` under `key`, then drops the oldest entries until the cache is within
    // kScienceCacheBudgetBytes; a reply larger than the whole budget is not stored.
    void putInCache(const std::string& key, std::string reply);
    void eraseFromCache(std::map<std::string, CacheEntry>::iterator entry);
    bool checkRateLimit(const std::string& provider_id);
    void recordRequest(const std::string& provider_id);
    bool saveCustomProviders(const std::string& path) const;
    bool loadCustomProviders(const std::string& path);
    void saveIfCustom(const ScienceProvider& provider) const;

    std::chrono::steady_clock::time_point now() const;

    const ScientificConnectorOptions options_;

    // Guards every member below. Held for look-ups, checks, URL building and counting, never
    // during an HTTP transfer. Callers that also keep the API-key file take that file's lock
    // first.
    mutable std::mutex state_mutex;
    std::map<std::string, ScienceProvider> providers;
    ApiKeyTable api_keys;
    std::string custom_providers_path;
    std::map<std::string, RateLimitState> rate_limits;
    std::map<std::string, CacheEntry> cache;
    // The keys of `cache` by insertion sequence, oldest first (pointers into cache's nodes).
    std::map<uint64_t, const std::string*> cache_age;
    uint64_t cache_sequence = 0;
    // Bytes of the keys and replies in `cache`; at most kScienceCacheBudgetBytes.
    size_t cache_bytes = 0;
    int32_t cache_ttl_seconds = 300;
    // Cache size at which the next insert sweeps out expired entries.
    size_t cache_sweep_at_;
};

}  // namespace korvax::data
