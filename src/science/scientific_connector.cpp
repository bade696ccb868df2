// The request engine of the scientific data connector: keys, rate windows, the response cache
// and the two ways of addressing a provider (direct requests and templates).
#include "science/scientific_connector.h"

#include <cstdlib>
#include <utility>

#include "common/memory_account.h"
#include "common/shared_state_change.h"
#include "science/provider_catalogue.h"
#include "science/science_transfer.h"

namespace korvax::data {
namespace {

// The age test in checkRateLimit is a strict "greater than", so one nanosecond under 60 s makes a
// window end at exactly 60 s: an age of 59,999,999,999 ns still counts into the old window, one of
// 60,000,000,000 ns opens a new one.
constexpr std::chrono::nanoseconds kRateWindowMaxAge{59'999'999'999};
// Cache size from which an insert first sweeps out expired entries; after a sweep the next
// one waits until the cache has doubled, so inserts stay cheap on average.
constexpr size_t kCacheSweepMinimum = 1024;
constexpr const char* kAcceptHeader = "Accept";
constexpr const char* kJsonMediaType = "application/json";
constexpr const char* kKeyParameter = "api_key";

// A part of a cache key that no other sequence of parts can imitate: its length, ":", itself.
std::string keyPart(const std::string& text) {
    // The length prefix fixes where each part ends. The parts "ab" and "c" give "2:ab1:c", while
    // "a" and "bc" give "1:a2:bc", so two different requests cannot meet under one key even when a
    // URL or body holds digits and colons.
    return std::to_string(text.size()) + ":" + text;
}

// The values a template's placeholders take when a query gives none: the result count of a
// search. A placeholder without one must be given.
const StringMap& templateDefaults() {
    // With kDefaultMaxResults at 20, a template's "{limit}" becomes "20". The map is built once on
    // first use and returned by reference, which lets callers compare an iterator from one call
    // with end() from another.
    static const StringMap kDefaults = {{"limit", std::to_string(kDefaultMaxResults)}};
    return kDefaults;
}

// `variables` with a default for each placeholder of `tmpl` they leave without a value (absent or
// empty), over every text of the template the request is made from; the first placeholder of
// the endpoint, a parameter or a header with neither goes to *missing (empty when none). The
// POST body is free-form (a stored body may hold a query language's "{login}" as it is): its
// placeholders are filled where a variable or a default gives them a value; one that neither
// names stays as written.
StringMap filledTemplateVariables(const QueryTemplate& tmpl, const StringMap& variables,
                                  std::string* missing) {
    // The pointers refer to strings inside `tmpl`, so the list is valid only while the template is
    // neither changed nor destroyed; executeQuery holds state_mutex for that time. The flag says
    // whether an unfilled placeholder refuses the request.
    std::vector<std::pair<const std::string*, bool>> texts = {{&tmpl.endpoint, true}};
    for (const auto& [name, value] : tmpl.params) {
        texts.emplace_back(&value, true);
    }
    for (const auto& [name, value] : tmpl.headers) {
        texts.emplace_back(&value, true);
    }
    if (tmpl.method == "POST") {
        texts.emplace_back(&tmpl.body_template, false);
    }
    // Look-ups below go to this copy rather than to `variables`, so a default put in for one text
    // also serves the same placeholder in later ones, and the caller's map stays as it was.
    StringMap filled = variables;
    missing->clear();
    for (const auto& [text, required] : texts) {
        for (const std::string& name : placeholderNames(*text)) {
            const auto given = filled.find(name);
            // An empty value is treated like an absent one: a given "limit" of "" is overwritten
            // with "20", and any other name with an empty value counts as missing when its text is
            // required.
            if (given != filled.end() && !given->second.empty()) {
                continue;
            }
            const auto fallback = templateDefaults().find(name);
            if (fallback != templateDefaults().end()) {
                filled[name] = fallback->second;
            } else if (required) {
                *missing = name;
                // The map is only partly filled at this point, so the caller has to look at
                // *missing before it uses the result.
                return filled;
            }
        }
    }
    return filled;
}

}  // namespace

std::string maskApiKey(const std::string& key) {
    constexpr size_t kShownTail = 4;
    // This test also keeps the subtractions below from wrapping around, as size_t is unsigned.
    // "abcd" gives "****" and "abcdef" gives "**cdef"; the length of the key stays visible in
    // both.
    if (key.size() <= kShownTail) {
        return std::string(key.size(), '*');
    }
    return std::string(key.size() - kShownTail, '*') + key.substr(key.size() - kShownTail);
}

ScientificConnector::ScientificConnector() : ScientificConnector(ScientificConnectorOptions{}) {}

ScientificConnector::ScientificConnector(ScientificConnectorOptions options)
    : options_(std::move(options)), cache_sweep_at_(kCacheSweepMinimum) {
    // The order matters: options_ is already set, because the providers take builtin_origin from
    // it, and the templates are added to a catalogue that must be filled first. No lock is taken,
    // since no other thread can know the object yet.
    initializeProviders();
    initializeBuiltinQueries();
}

void ScientificConnector::initializeProviders() {
    for (ScienceProvider& provider : builtinProviders()) {
        provider.base_url = replaceOrigin(provider.base_url, options_.builtin_origin);
        // The id is still readable as the map index here, because std::move only casts and the
        // assignment empties `provider` after both sides are evaluated. Should an id occur twice,
        // the later provider replaces the earlier one.
        providers[provider.id] = std::move(provider);
    }
}

void ScientificConnector::initializeBuiltinQueries() {
    addBuiltinQueries(providers);
}

std::chrono::steady_clock::time_point ScientificConnector::now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void ScientificConnector::initialize(const std::map<std::string, std::string>& keys,
                                     const std::string& path) {
    // One lock spans the whole set-up, so no request sees the new key table without the custom
    // providers or the environment keys. The custom file is loaded before the loop so that its
    // providers get their keys from the environment too.
    std::lock_guard<std::mutex> lock(state_mutex);
    api_keys = ApiKeyTable(keys);
    custom_providers_path = path;
    if (!custom_providers_path.empty()) {
        loadCustomProviders(custom_providers_path);
    }
    for (auto& [id, provider] : providers) {
        if (provider.requires_api_key && !provider.api_key_env.empty()) {
            const char* value = std::getenv(provider.api_key_env.c_str());
            // A key passed in by the caller wins over this variable. The test is for presence and
            // not for content, so an empty key in the table also keeps the environment value out.
            if (value != nullptr && !api_keys.contains(id)) {
                api_keys.set(id, value);
            }
        }
        // This step comes second so that its variable has the last word: it replaces both a key
        // from the caller and one set just above. The value also goes into the provider's own auth
        // settings, which template requests fall back on when the table holds no key.
        if (provider.auth.type != AuthType::NONE && !provider.auth.env_var.empty()) {
            const char* value = std::getenv(provider.auth.env_var.c_str());
            if (value != nullptr) {
                api_keys.set(id, value);
                provider.auth.api_key = value;
            }
        }
    }
}

bool ScientificConnector::isProviderAvailable(const std::string& provider_id) const {
    std::lock_guard<std::mutex> lock(state_mutex);
    const auto found = providers.find(provider_id);
    if (found == providers.end()) {
        return false;
    }
    return !found->second.requires_api_key || api_keys.contains(provider_id);
}

void ScientificConnector::setApiKey(const std::string& provider_id, const std::string& key) {
    const SharedStateLock lock(state_mutex);
    api_keys.set(provider_id, key);
}

void ScientificConnector::setApiKeys(ApiKeyTable&& keys) {
    const SharedStateLock lock(state_mutex);
    api_keys.merge(std::move(keys));
}

std::optional<std::string> ScientificConnector::storedKey(const std::string& provider_id) const {
    const std::optional<std::string_view> key = api_keys.find(provider_id);
    return key ? std::optional<std::string>(*key) : std::nullopt;
}

ScienceResponse ScientificConnector::execute(const ScienceRequest& request) {
    return executeAt(request, "", {});
}

ScienceResponse ScientificConnector::executeAt(const ScienceRequest& request,
                                               const std::string& base_suffix,
                                               const StringMap& segments) {
    ScienceResponse response;
    response.provider = request.provider;
    response.endpoint = request.endpoint;
    // Values are encoded here, and buildUrl later leaves well-formed "%XX" escapes alone, so
    // nothing is encoded twice: "a b" becomes "a%20b" and stays so. The filled endpoint is also
    // the one the response reports.
    if (!segments.empty()) {
        BuiltUrl endpoint = substitutePathVariables(request.endpoint, segments);
        if (!endpoint.error.empty()) {
            response.error = std::move(endpoint.error);
            return response;
        }
        response.endpoint = std::move(endpoint.url);
    }

    PreparedTransfer prepared;
    std::shared_ptr<const std::string> cached;
    std::chrono::steady_clock::duration cached_age{};
    {
        // `provider` below refers into the shared catalogue, which another thread may change once
        // the lock is released. Everything the transfer needs is therefore copied into `prepared`
        // within this block.
        std::lock_guard<std::mutex> lock(state_mutex);
        const auto found = providers.find(request.provider);
        if (found == providers.end()) {
            response.error = "Unknown provider: " + request.provider;
            return response;
        }
        const ScienceProvider& provider = found->second;
        const std::optional<std::string> key = storedKey(provider.id);
        if (provider.requires_api_key && !key) {
            response.error = "API key required for " + provider.name +
                             ". Set environment variable " + provider.api_key_env;
            return response;
        }
        BuiltUrl url = buildUrl(stripPathSuffix(provider.base_url, base_suffix), response.endpoint,
                                request.params);
        if (!url.error.empty()) {
            response.error = std::move(url.error);
            return response;
        }
        // The check and the recordRequest call further down happen under the same lock, so two
        // threads cannot both take the last place in a window. The check comes before the cache
        // look-up: a full window refuses even a request the cache could answer, although a hit
        // itself is not counted.
        if (!checkRateLimit(provider.id)) {
            response.error = "Rate limit exceeded for " + provider.name;
            return response;
        }

        prepared.url = std::move(url.url);
        const bool is_post = request.method == "POST";
        // Any method other than exactly "POST" is sent as GET and its body is dropped, which also
        // keeps an unused body from splitting the cache key.
        prepared.method = is_post ? "POST" : "GET";
        prepared.body = is_post ? request.body : std::string();
        prepared.timeout_ms = request.timeout_ms;
        // The cache key must be built before placeKey runs, as that may append the stored API key
        // to the URL. Built later, it would carry the secret into the cache, and a changed API key
        // would miss replies already stored.
        prepared.cache_key = getCacheKey(provider.id, prepared.method, prepared.url, prepared.body);
        if (request.use_cache) {
            cached = getFromCache(prepared.cache_key, &cached_age);
        }
        // `cached` is also null when the caller turned the cache off. Such a request skips only
        // the look-up; its successful reply is still stored below and replaces the older entry.
        if (!cached) {
            prepared.headers[kAcceptHeader] = kJsonMediaType;
            if (provider.requires_api_key) {
                prepared.secrets.push_back(*key);
                placeKey(provider.id, *key, prepared.url, prepared.headers);
            }
            recordRequest(provider.id);
        }
    }

    if (cached) {
        // Parsed outside the lock: a large reply takes a while. It parsed when it was stored.
        response.success = true;
        // An entry keeps only the reply text and its times, so the status is given as 200 and the
        // content type and response time keep their initial values. Text that gave no value when
        // parsed would come out as JSON null.
        response.status_code = 200;
        response.data = replyData(*cached).value_or(nullptr);
        response.cached = true;
        response.cache_age_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(cached_age).count();
        return response;
    }
    std::string reply_text;
    transfer(prepared, response, &reply_text);
    // Only successes are stored, so a failed request is tried again next time. The lock was free
    // during the transfer, so another thread may have stored the same key meanwhile; putInCache
    // then replaces that entry.
    if (response.success) {
        std::lock_guard<std::mutex> lock(state_mutex);
        putInCache(prepared.cache_key, std::move(reply_text));
    }
    return response;
}

ScienceResponse ScientificConnector::executeQuery(const std::string& provider_id,
                                                  const std::string& query_id,
                                                  const std::map<std::string, std::string>& given,
                                                  int32_t timeout_ms) {
    ScienceResponse response;
    response.provider = provider_id;

    PreparedTransfer prepared;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        const auto found = providers.find(provider_id);
        if (found == providers.end()) {
            response.error = "Unknown provider: " + provider_id;
            return response;
        }
        const ScienceProvider& provider = found->second;
        const auto query = provider.queries.find(query_id);
        if (query == provider.queries.end()) {
            response.error = "Unknown query template: " + query_id + " for provider " + provider_id;
            return response;
        }
        const QueryTemplate& tmpl = query->second;
        response.endpoint = tmpl.endpoint;
        std::string missing;
        // Placeholders are settled before the URL is built and the rate window is touched, so a
        // query refused for a missing value costs the provider's window nothing.
        const StringMap variables = filledTemplateVariables(tmpl, given, &missing);
        if (!missing.empty()) {
            response.error = "Missing parameter '" + missing + "' of query template " + query_id +
                             " for provider " + provider_id;
            return response;
        }
        // Built-in base URLs and templates were written apart; joining them drops the path
        // segments that both name.
        BuiltUrl url = buildUrlFromTemplate(provider.base_url, tmpl, variables, provider.builtin);
        if (!url.error.empty()) {
            response.error = std::move(url.error);
            return response;
        }
        prepared.url = std::move(url.url);
        if (!checkRateLimit(provider.id)) {
            response.error = "Rate limit exceeded for " + provider.name;
            return response;
        }

        // Later writes win in this order: authentication headers, then Accept, then the template's
        // own headers, which can override both. A required key placed by placeKey comes last and
        // overrides a header of the same name.
        prepared.headers = getAuthHeaders(provider);
        prepared.headers[kAcceptHeader] = kJsonMediaType;
        for (const auto& [name, value] : tmpl.headers) {
            prepared.headers[name] = substituteVariables(value, variables);
        }
        const std::optional<std::string> key = storedKey(provider.id);
        // A stored key goes before the one in the auth settings even when it is empty. In that
        // case auth_key is empty and no key parameter is added, although auth.api_key may hold a
        // value.
        const std::string auth_key = key.has_value() ? *key : provider.auth.api_key;
        if (provider.auth.type != AuthType::NONE && !auth_key.empty()) {
            prepared.secrets.push_back(auth_key);
        }
        if (provider.auth.type == AuthType::API_KEY_PARAM && !provider.auth.param_name.empty() &&
            !auth_key.empty()) {
            // The separator depends on what the URL already holds: one ending in "/search?q=x"
            // gets "&name=key", one ending in "/search" gets "?name=key". The parameter name goes
            // in as stored, only the key is encoded.
            prepared.url += prepared.url.find('?') == std::string::npos ? '?' : '&';
            prepared.url += provider.auth.param_name + "=" + percentEncode(auth_key);
        }
        // A key the provider cannot do without goes along as direct requests place it.
        if (provider.requires_api_key && key.has_value()) {
            prepared.secrets.push_back(*key);
            placeKey(provider.id, *key, prepared.url, prepared.headers);
        }
        prepared.method = tmpl.method;
        if (tmpl.method == "POST" && !tmpl.body_template.empty()) {
            prepared.body = substituteVariables(tmpl.body_template, variables);
        }
        prepared.timeout_ms = timeout_ms;
        // Counted while the lock of the check is still held, and before the outcome is known, so
        // failed transfers use up the window as well.
        recordRequest(provider.id);
    }

    transfer(prepared, response);
    return response;
}

void ScientificConnector::transfer(const PreparedTransfer& prepared, ScienceResponse& response,
                                   std::string* reply_text) const {
    // A provider may echo what it was asked (the key in the path, a header): no answer, cached
    // reply or error passes a key or a credential of the URL on.
    PeerSecrets secrets;
    // The secrets have to be complete before httpRequest runs, since it does the masking while it
    // produces the outcome. The URL is added as well because a key may have been placed in it.
    for (const std::string& secret : prepared.secrets) {
        secrets.add(secret);
    }
    secrets.addUrl(prepared.url);
    ScienceResponse outcome = httpRequest(prepared.url, prepared.method, prepared.headers,
                                          prepared.body, prepared.timeout_ms, secrets, reply_text);
    // The fields are copied one by one instead of assigning the whole outcome, which would wipe
    // the provider and endpoint the caller has already set in `response`.
    response.success = outcome.success;
    response.status_code = outcome.status_code;
    response.error = std::move(outcome.error);
    response.data = std::move(outcome.data);
    response.content_type = std::move(outcome.content_type);
    response.response_time_ms = outcome.response_time_ms;
}

void ScientificConnector::placeKey(const std::string& provider_id, const std::string& key,
                                   std::string& url, StringMap& headers) {
    static const std::map<std::string, std::pair<std::string, std::string>> kHeaderPlacement = {
        {"semanticscholar", {"Authorization", "Bearer "}},
        {"disgenet", {"Authorization", "Bearer "}},
        {"drugbank", {"Authorization", "Bearer "}},
        {"copernicus", {"Authorization", "Bearer "}},
        {"materials", {"X-API-KEY", ""}},
        {"chemspider", {"X-API-KEY", ""}},
        {"openaq", {"X-API-KEY", ""}},
        {"biogrid", {"X-API-KEY", ""}},
        {"omim", {"X-API-KEY", ""}},
        {"ebird", {"x-ebirdapitoken", ""}},
    };
    // Ids in the table get their key as a header, exactly as stored behind the prefix; all others
    // get it as a query parameter. Since this changes the URL or the headers in place, it must run
    // after the URL is built.
    const auto placement = kHeaderPlacement.find(provider_id);
    if (placement != kHeaderPlacement.end()) {
        headers[placement->second.first] = placement->second.second + key;
        return;
    }
    // Encoded, so that no key can end the parameter early or add others.
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += std::string(kKeyParameter) + "=" + percentEncode(key);
}

StringMap ScientificConnector::getAuthHeaders(const ScienceProvider& provider) const {
    StringMap headers;
    const std::optional<std::string> stored = storedKey(provider.id);
    const std::string key = stored ? *stored : provider.auth.api_key;
    if (key.empty()) {
        return headers;
    }
    switch (provider.auth.type) {
        case AuthType::BEARER:
            headers["Authorization"] = "Bearer " + key;
            break;
        case AuthType::BASIC:
            // The key is not encoded here. Basic authentication expects the Base64 form of
            // "user:password", so the stored key must already be in that form.
            headers["Authorization"] = "Basic " + key;
            break;
        case AuthType::API_KEY_HEADER:
            headers[provider.auth.header_name.empty() ? "X-API-Key" : provider.auth.header_name] =
                key;
            break;
        case AuthType::NONE:
        // No header for this type: executeQuery itself appends the key to the URL.
        case AuthType::API_KEY_PARAM:
        default:
            break;
    }
    return headers;
}

// ---- Response cache and rate windows ------------------------------------------------------

std::string ScientificConnector::getCacheKey(const std::string& provider_id,
                                             const std::string& method, const std::string& url,
                                             const std::string& body) const {
    // The URL holds the endpoint and every parameter, each encoded, before any key is placed.
    return keyPart(provider_id) + keyPart(method) + keyPart(url) + keyPart(body);
}

std::shared_ptr<const std::string> ScientificConnector::getFromCache(
    const std::string& key, std::chrono::steady_clock::duration* age) {
    const auto found = cache.find(key);
    if (found == cache.end()) {
        return nullptr;
    }
    const auto current = now();
    // An entry is stale at the very moment it expires: with a lifetime of 300 s, an age of 299 s
    // is a hit and one of exactly 300 s is not. A hit does not extend the lifetime or change the
    // order of removal.
    if (found->second.expires > current) {
        *age = current - found->second.stored;
        return found->second.reply;
    }
    eraseFromCache(found);
    return nullptr;
}

void ScientificConnector::eraseFromCache(std::map<std::string, CacheEntry>::iterator entry) {
    const ServiceMemory cached;  // credits no request
    // The size and the sequence number are read from the entry, so both must be used before it is
    // erased. The cache_age record goes first because it points to the key inside that entry and
    // would otherwise be left dangling.
    cache_bytes -= entry->first.size() + entry->second.reply->size();
    cache_age.erase(entry->second.sequence);
    cache.erase(entry);
}

void ScientificConnector::putInCache(const std::string& key, std::string reply) {
    // The cache outlives the request whose answer fills it, within its own byte budget.
    const ServiceMemory cached;
    const auto current = now();
    const auto old = cache.find(key);
    // The old entry is removed first because emplace would leave an existing one untouched. It
    // also goes when the new reply turns out too large to store, so the key then has no entry
    // rather than an outdated one.
    if (old != cache.end()) {
        eraseFromCache(old);
    }
    // Measured before the reply is moved into its entry, after which its size could no longer be
    // relied on. The sum matches what eraseFromCache later subtracts, which keeps cache_bytes
    // exact.
    const size_t cost = key.size() + reply.size();
    if (cost > kScienceCacheBudgetBytes) {
        return;
    }
    const uint64_t sequence = ++cache_sequence;
    const auto stored =
        cache
            .emplace(key, CacheEntry{std::make_shared<const std::string>(std::move(reply)), current,
                                     current + std::chrono::seconds(cache_ttl_seconds), sequence})
            .first;
    // Map nodes do not move when others are added or removed, so the pointer to the key stays good
    // until this entry is erased.
    cache_age.emplace(sequence, &stored->first);
    cache_bytes += cost;
    // The budget is 67,108,864 bytes: with 67,108,000 held, a new entry of 1,000 makes 67,109,000,
    // so the oldest is dropped. The new entry has the highest sequence and fits the budget alone,
    // so the loop ends before reaching it.
    while (cache_bytes > kScienceCacheBudgetBytes) {
        eraseFromCache(cache.find(*cache_age.begin()->second));
    }
    if (cache.size() <= cache_sweep_at_) {
        return;
    }
    for (auto it = cache.begin(); it != cache.end();) {
        if (it->second.expires > current) {
            ++it;
        } else {
            // The iterator moves on before the erase, which invalidates only the position handed
            // over.
            eraseFromCache(it++);
        }
    }
    // If 900 entries survive, the next sweep waits until the cache holds more than 1,800; if 100
    // survive, the minimum of 1,024 applies.
    cache_sweep_at_ = std::max(kCacheSweepMinimum, 2 * cache.size());
}

bool ScientificConnector::checkRateLimit(const std::string& provider_id) {
    const auto provider = providers.find(provider_id);
    if (provider == providers.end()) {
        return false;
    }
    const auto current = now();
    // The first check of a provider creates its state here, with a count of zero. An unknown id
    // has returned above, so it leaves no state behind.
    RateLimitState& state = rate_limits[provider_id];
    if (current - state.window_start > kRateWindowMaxAge) {
        state.window_start = current;
        state.count = 0;
    }
    // This only asks and does not count; recordRequest must follow under the same lock. With a
    // limit of 3, counts of 0, 1 and 2 pass and 3 is refused; a limit of 0 refuses every request.
    return provider->second.rate_limit_rpm > state.count;
}

void ScientificConnector::recordRequest(const std::string& provider_id) {
    // The count goes into the window that checkRateLimit has just confirmed or opened, so it must
    // be called after that check, once for each transfer.
    rate_limits[provider_id].count += 1;
}

}  // namespace korvax::data
