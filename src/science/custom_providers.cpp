// Catalogue access, custom providers with their JSON form and file, and template changes.
#include <sys/stat.h>

#include <fstream>

#include "common/bounded_json.h"
#include "common/curl_transfer.h"
#include "common/shared_state_change.h"
#include "science/science_files.h"
#include "science/scientific_connector.h"

namespace korvax::data {
namespace {

using nlohmann::json;

// Written under "version" in the saved file. loadCustomProviders does not read it, so changing it
// alone does not change which files are accepted.
constexpr const char* kCustomFileVersion = "1.0";
constexpr mode_t kCustomFileMode = 0644;
constexpr int kCustomFileIndent = 2;

// A custom provider's base URL is reached over http or https only; an empty one reaches nothing.
bool hasUsableBaseUrl(const ScienceProvider& provider) {
    return peerUrlError(provider.base_url, /*required=*/false).empty();
}

// Thrown inside providerFromJson only, where any failure means "not a provider".
struct NotAProvider {};

void requireObject(const json& value) {
    if (!value.is_object()) {
        throw NotAProvider{};
    }
}

// A missing member gives the fallback, but a member that is present with another type rejects the
// whole provider. An explicit null counts as present: "name": null throws, while leaving "name"
// out gives the fallback.
std::string stringMember(const json& object, const char* key, const std::string& fallback) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return fallback;
    }
    if (!found->is_string()) {
        throw NotAProvider{};
    }
    return found->get<std::string>();
}

// A number (fraction dropped toward zero, clamped to 32 bits) or a boolean (0 or 1).
int32_t numberMember(const json& object, const char* key, int32_t fallback) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return fallback;
    }
    // The library does not count a JSON boolean as a number, so without this branch true would
    // fall through to the throw.
    if (found->is_boolean()) {
        return found->get<bool>() ? 1 : 0;
    }
    if (found->is_number()) {
        // Integers and fractions both go through double, so 60 stays 60, 2.9 becomes 2 and -2.9
        // becomes -2.
        return truncateToInt32(found->get<double>());
    }
    throw NotAProvider{};
}

// "params" and "headers" of a template: read only when an object, each value a string.
std::map<std::string, std::string> stringMapMember(const json& object, const char* key) {
    std::map<std::string, std::string> result;
    const auto found = object.find(key);
    // Milder than stringMember: a member of the wrong type reads as an empty map here. Once it is
    // an object, though, one value that is no string, such as {"limit": 5}, rejects the whole
    // provider.
    if (found == object.end() || !found->is_object()) {
        return result;
    }
    for (auto it = found->begin(); it != found->end(); ++it) {
        if (!it->is_string()) {
            throw NotAProvider{};
        }
        result[it.key()] = it->get<std::string>();
    }
    return result;
}

json templateToJson(const QueryTemplate& tmpl) {
    // The library turns a braced list into an object only while each element is a pair that starts
    // with a string. An entry without its name would make the whole value an array.
    return json{{"id", tmpl.id},
                {"name", tmpl.name},
                {"description", tmpl.description},
                {"endpoint", tmpl.endpoint},
                {"method", tmpl.method},
                {"params", json(tmpl.params)},
                {"body_template", tmpl.body_template},
                {"headers", json(tmpl.headers)}};
}

// The template's id falls back to its member name, so "queries": {"search": {}} gives a template
// with id "search" and method "GET". The caller files it under the member name even when "id" says
// something else.
QueryTemplate templateFromJson(const std::string& member_name, const json& value) {
    requireObject(value);
    QueryTemplate tmpl;
    tmpl.id = stringMember(value, "id", member_name);
    tmpl.name = stringMember(value, "name", "");
    tmpl.description = stringMember(value, "description", "");
    tmpl.endpoint = stringMember(value, "endpoint", "");
    tmpl.method = stringMember(value, "method", "GET");
    tmpl.params = stringMapMember(value, "params");
    tmpl.body_template = stringMember(value, "body_template", "");
    tmpl.headers = stringMapMember(value, "headers");
    return tmpl;
}

// Returns copies in ascending id order, the order of the map. The callers hold state_mutex while
// it runs, and the copies stay usable after the lock is released, whatever later happens to the
// map.
template <typename Keep>
std::vector<ScienceProvider> copiesOf(const std::map<std::string, ScienceProvider>& providers,
                                      Keep keep) {
    std::vector<ScienceProvider> result;
    for (const auto& [id, provider] : providers) {
        if (keep(provider)) {
            result.push_back(provider);
        }
    }
    return result;
}

}  // namespace

// ---- Catalogue access -----------------------------------------------------------------------

std::vector<ScienceProvider> ScientificConnector::getProviders() const {
    std::lock_guard<std::mutex> lock(state_mutex);
    return copiesOf(providers, [](const ScienceProvider&) { return true; });
}

std::optional<ScienceProvider> ScientificConnector::getProvider(const std::string& id) const {
    std::lock_guard<std::mutex> lock(state_mutex);
    const auto found = providers.find(id);
    if (found == providers.end()) {
        return std::nullopt;
    }
    // Copied out while the lock is held; a pointer or reference into the map could dangle once
    // another thread removes the provider.
    return found->second;
}

std::vector<ScienceProvider> ScientificConnector::getProvidersByCategory(
    ScienceCategory category) const {
    std::lock_guard<std::mutex> lock(state_mutex);
    return copiesOf(providers,
                    [category](const ScienceProvider& p) { return p.category == category; });
}

std::vector<ScienceProvider> ScientificConnector::getCustomProviders() const {
    std::lock_guard<std::mutex> lock(state_mutex);
    return copiesOf(providers, [](const ScienceProvider& p) { return !p.builtin; });
}

std::vector<QueryTemplate> ScientificConnector::getQueryTemplates(const std::string& id) const {
    std::lock_guard<std::mutex> lock(state_mutex);
    std::vector<QueryTemplate> result;
    const auto found = providers.find(id);
    if (found != providers.end()) {
        for (const auto& [key, tmpl] : found->second.queries) {
            // The map key is dropped, so a caller sees just the template's own id. An unknown
            // provider and one without templates both give an empty list.
            result.push_back(tmpl);
        }
    }
    return result;
}

// ---- JSON form -------------------------------------------------------------------------------

json ScientificConnector::providerToJson(const ScienceProvider& provider) const {
    // Starts as an object so that a provider without templates is written as {} rather than null.
    json queries = json::object();
    for (const auto& [key, tmpl] : provider.queries) {
        queries[key] = templateToJson(tmpl);
    }
    return json{
        {"id", provider.id},
        {"name", provider.name},
        {"description", provider.description},
        {"base_url", provider.base_url},
        {"category", static_cast<int32_t>(provider.category)},
        {"rate_limit_rpm", provider.rate_limit_rpm},
        {"enabled", provider.enabled},
        {"auth",
         {{"type", static_cast<int32_t>(provider.auth.type)},
          {"param_name", provider.auth.param_name},
          {"header_name", provider.auth.header_name},
          {"env_var", provider.auth.env_var}}},
        {"queries", queries},
        {"response",
         {{"results_path", provider.response.results_path},
          {"title_field", provider.response.title_field},
          {"description_field", provider.response.description_field},
          {"url_field", provider.response.url_field},
          {"id_field", provider.response.id_field},
          {"max_results", provider.response.max_results}}},
    };
}

// Reads the members that providerToJson writes. Absent members take defaults; a wrong type throws
// NotAProvider, and the catch-all turns that, or an exception from the library, into nullopt. No
// half-read provider gets out.
std::optional<ScienceProvider> ScientificConnector::providerFromJson(const json& value) const {
    try {
        requireObject(value);
        ScienceProvider provider;
        provider.id = stringMember(value, "id", "");
        provider.name = stringMember(value, "name", "");
        provider.description = stringMember(value, "description", "");
        provider.base_url = stringMember(value, "base_url", "");
        provider.category = static_cast<ScienceCategory>(
            numberMember(value, "category", static_cast<int32_t>(ScienceCategory::CUSTOM)));
        const auto enabled = value.find("enabled");
        if (enabled != value.end()) {
            // Stricter than numberMember: 0 or 1 is refused here. When the member is absent, the
            // default of ScienceProvider stays.
            if (!enabled->is_boolean()) {
                throw NotAProvider{};
            }
            provider.enabled = enabled->get<bool>();
        }
        provider.rate_limit_rpm = numberMember(value, "rate_limit_rpm", 60);
        provider.builtin = false;

        const auto auth = value.find("auth");
        if (auth != value.end()) {
            // "auth" and "response" must be objects if present, so "auth": null rejects the
            // provider. "queries" of a wrong type is skipped instead, and the provider is read
            // without templates.
            requireObject(*auth);
            provider.auth.type = static_cast<AuthType>(numberMember(*auth, "type", 0));
            provider.auth.param_name = stringMember(*auth, "param_name", "");
            provider.auth.header_name = stringMember(*auth, "header_name", "");
            provider.auth.env_var = stringMember(*auth, "env_var", "");
        }
        const auto queries = value.find("queries");
        if (queries != value.end() && queries->is_object()) {
            for (auto it = queries->begin(); it != queries->end(); ++it) {
                provider.queries[it.key()] = templateFromJson(it.key(), *it);
            }
        }
        const auto response = value.find("response");
        if (response != value.end()) {
            requireObject(*response);
            provider.response.results_path = stringMember(*response, "results_path", "");
            provider.response.title_field = stringMember(*response, "title_field", "");
            provider.response.description_field = stringMember(*response, "description_field", "");
            provider.response.url_field = stringMember(*response, "url_field", "");
            provider.response.id_field = stringMember(*response, "id_field", "");
            // The 100 applies when "response" is there without "max_results"; with no "response"
            // at all, the defaults of ScienceProvider stay.
            provider.response.max_results = numberMember(*response, "max_results", 100);
        }
        return provider;
    } catch (...) {
        return std::nullopt;
    }
}

// ---- The custom-provider file ---------------------------------------------------------------

bool ScientificConnector::saveCustomProviders(const std::string& path) const {
    // Takes no lock, because the changing methods below call it with state_mutex already held and
    // locking again here would deadlock. The text is complete before the file is touched, so a
    // failure while building it, such as dump throwing on invalid UTF-8, leaves the old file as it
    // was.
    std::string text;
    try {
        json document{{"providers", json::array()}, {"version", kCustomFileVersion}};
        for (const auto& [id, provider] : providers) {
            if (!provider.builtin) {
                document["providers"].push_back(providerToJson(provider));
            }
        }
        text = document.dump(kCustomFileIndent);
    } catch (...) {
        return false;
    }
    return replaceFileWith(path, text, kCustomFileMode, false);
}

// Adds to the providers already held and removes none. False means that the file could not be
// opened or parsed; a document without a "providers" array, or with elements that are skipped,
// still gives true. Takes no lock of its own.
bool ScientificConnector::loadCustomProviders(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        return false;
    }
    json document;
    try {
        // One value from the start of the file; whatever follows it is not read.
        document = parseBoundedJsonPrefix(file);
    } catch (...) {
        return false;
    }
    // Both branches give an iterator of the same document, so the comparison with end() below is
    // valid for a document of any kind.
    const auto list = document.is_object() ? document.find("providers") : document.end();
    if (document.is_object() && list != document.end() && list->is_array()) {
        for (const json& element : *list) {
            auto provider = providerFromJson(element);
            if (provider && hasUsableBaseUrl(*provider)) {
                // The move happens inside the assignment, after the id has been used to find or
                // create the entry, so the key is intact. Of two elements with one id, the later
                // one stays.
                providers[provider->id] = std::move(*provider);
            }
        }
    }
    return true;
}

// For template changes, which built-in providers accept too: theirs stay in memory and are not
// written. An empty path turns saving off. The caller holds state_mutex.
void ScientificConnector::saveIfCustom(const ScienceProvider& provider) const {
    if (!custom_providers_path.empty() && !provider.builtin) {
        saveCustomProviders(custom_providers_path);
    }
}

// ---- Custom providers and template changes -------------------------------------------------

bool ScientificConnector::addCustomProvider(const ScienceProvider& provider) {
    const SharedStateLock lock(state_mutex);
    // The id is checked against built-in providers as well, so a custom one cannot take the place
    // of "nasa".
    if (providers.count(provider.id) > 0 || !hasUsableBaseUrl(provider)) {
        return false;
    }
    ScienceProvider stored = provider;
    // Set here whatever the caller passed: a provider still marked builtin would be left out of
    // the saved file and refused by updateCustomProvider and removeCustomProvider.
    stored.builtin = false;
    stored.category = ScienceCategory::CUSTOM;
    providers[stored.id] = stored;
    if (!custom_providers_path.empty()) {
        saveCustomProviders(custom_providers_path);
    }
    // True reports the change in memory; the result of the save is not part of it. The same holds
    // for the other changing methods below.
    return true;
}

bool ScientificConnector::updateCustomProvider(const ScienceProvider& provider) {
    const SharedStateLock lock(state_mutex);
    const auto found = providers.find(provider.id);
    // The stored entry decides whether this is a custom provider, not the builtin flag of the
    // argument. An unknown id is refused rather than added.
    if (found == providers.end() || found->second.builtin || !hasUsableBaseUrl(provider)) {
        return false;
    }
    found->second = provider;
    if (!custom_providers_path.empty()) {
        saveCustomProviders(custom_providers_path);
    }
    return true;
}

bool ScientificConnector::removeCustomProvider(const std::string& provider_id) {
    const SharedStateLock lock(state_mutex);
    const auto found = providers.find(provider_id);
    if (found == providers.end() || found->second.builtin) {
        return false;
    }
    providers.erase(found);
    if (!custom_providers_path.empty()) {
        saveCustomProviders(custom_providers_path);
    }
    return true;
}

bool ScientificConnector::addQueryTemplate(const std::string& provider_id,
                                           const QueryTemplate& tmpl) {
    const SharedStateLock lock(state_mutex);
    const auto found = providers.find(provider_id);
    if (found == providers.end()) {
        return false;
    }
    // Replaces a template that has the same id. The key is the template's own id, which is what
    // removeQueryTemplate takes.
    found->second.queries[tmpl.id] = tmpl;
    saveIfCustom(found->second);
    return true;
}

bool ScientificConnector::removeQueryTemplate(const std::string& provider_id,
                                              const std::string& template_id) {
    const SharedStateLock lock(state_mutex);
    const auto found = providers.find(provider_id);
    // The erase is part of the test: it runs just for a known provider, and a count of 0 means
    // that no such template was there, so nothing is saved.
    if (found == providers.end() || found->second.queries.erase(template_id) == 0) {
        return false;
    }
    saveIfCustom(found->second);
    return true;
}

}  // namespace korvax::data
