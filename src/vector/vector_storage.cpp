#include "vector/vector_storage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/bounded_json.h"
#include "common/log_text.h"
#include "common/memory_account.h"
#include "common/shared_state_change.h"
#include "common/url_credentials.h"
#include "storage/atomic_file.h"
#include "vector/memory_vector_backend.h"
#include "vector/sqlite_vector_backend.h"
#include "vector/vector_clock.h"
#include "vector/vector_file_names.h"
#include "vector/vector_similarity.h"

namespace korvax::data {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kConfigFile = "/vector_config.json";
constexpr const char* kNamespaceFile = "/namespaces.json";
constexpr int kFileIndent = 2;

void logInfo(const std::string& line) {
    writeLogLine(stdout, line);
}

void logError(const std::string& line) {
    writeLogLine(stderr, line);
}

// Replaces the file whole (temporary file, then rename), so a reader never sees it cut short.
// False, logged and with the reason in *error, when it cannot.
bool writeJsonFile(const std::string& path, const json& document, std::string* error = nullptr) {
    std::string why;
    if (!replaceFileAtomically(path, dumpReplacing(document, kFileIndent), false, &why)) {
        logError("[VectorStorage] Failed to write " + path + ": " + why);
        if (error != nullptr) {
            *error = why;
        }
        return false;
    }
    return true;
}

// The whole file, or nothing when it cannot be opened.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Creates the directory with its parents; false with the reason when it cannot or the path
// names something else than a directory.
bool ensureDirectory(const std::string& path, std::string& error) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        if (!fs::is_directory(path, ec)) {
            error = path + " is not a directory";
            return false;
        }
        return true;
    }
    if (ec) {
        error = ec.message();
        return false;
    }
    fs::create_directories(path, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    return true;
}

// The configured search threads; a stored number out of range gives way to the default.
int32_t searchThreads(const VectorStorageConfig& config) {
    return usableVectorSettings(config).search_threads;
}

bool sameEmbeddingSettings(const EmbeddingConfig& a, const EmbeddingConfig& b) {
    return a.url == b.url && a.model == b.model && a.dimension == b.dimension && a.type == b.type;
}

}  // namespace

std::optional<VectorStorageConfig> readStoredVectorConfig(const std::string& path,
                                                          const VectorStorageConfig& base) {
    const std::optional<std::string> text = readFile(path);
    if (!text) {
        return std::nullopt;
    }
    try {
        return VectorStorageConfig::fromStoredJson(parseBoundedJson(*text), base);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool storeVectorConfig(const std::string& path, const VectorStorageConfig& config,
                       std::string* error) {
    std::string ignored;
    return replaceFileAtomically(path, dumpReplacing(config.toJson(), kFileIndent), false,
                                 error != nullptr ? error : &ignored);
}

std::string vectorSettingsRoot(const std::string& vector_path) {
    return vector_path.empty() ? kDefaultVectorStoragePath : vector_path;
}

VectorStorageConfig storedVectorSettings(const std::string& root, const VectorStorageConfig& base) {
    VectorStorageConfig stored =
        readStoredVectorConfig(root + "/" + kVectorSettingsFile, base).value_or(base);
    // A storage path that no longer lies inside the vector path (moved, or a link changed) or
    // no longer names a folder the daemon can write in (a file an earlier build took for one)
    // is not followed: the vector path itself serves, and the stored one is reported.
    if (stored.storage_path.empty()) {
        stored.storage_path = root;
    } else if (std::string why = storagePathError(root, stored.storage_path); !why.empty()) {
        stored.refused_storage_path =
            VectorStorageConfig::RefusedPath{stored.storage_path, std::move(why)};
        stored.storage_path = root;
    }
    return stored;
}

namespace {

// The names the settings file at `path` records as set through the route; nothing when there
// is no readable file or it has no record (an earlier build's).
std::optional<std::vector<std::string>> readRouteSettings(const std::string& path) {
    const std::optional<std::string> text = readFile(path);
    if (!text) {
        return std::nullopt;
    }
    try {
        const json stored = parseBoundedJson(*text);
        if (!stored.is_object() || !stored.contains(kVectorRouteSettingsMember) ||
            !stored.at(kVectorRouteSettingsMember).is_array()) {
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (const json& name : stored.at(kVectorRouteSettingsMember)) {
            if (name.is_string()) {
                names.push_back(name.get<std::string>());
            }
        }
        return names;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool contains(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Writes the settings file at `path`: `settings`, and the record of what the route set (the
// file's own when `set_through_route` is null, so no write loses it).
bool writeSettingsFile(const std::string& path, const VectorStorageConfig& settings,
                       const std::vector<std::string>* set_through_route, std::string* error) {
    json document = settings.toJson();
    if (set_through_route != nullptr) {
        document[kVectorRouteSettingsMember] = *set_through_route;
    } else if (auto kept = readRouteSettings(path)) {
        document[kVectorRouteSettingsMember] = std::move(*kept);
    }
    return replaceFileAtomically(path, dumpReplacing(document, kFileIndent), false, error);
}

// The service's own copy of its configuration in its storage folder (the settings root's file
// when that folder is the root).
void writeServiceConfig(const std::string& path, const VectorStorageConfig& config) {
    std::string error;
    if (!writeSettingsFile(path, config, nullptr, &error)) {
        logError("[VectorStorage] Failed to write " + path + ": " + error);
    }
}

}  // namespace

void keepVectorSettings(const std::string& root, const VectorStorageConfig& settings,
                        const std::vector<std::string>* set_through_route) {
    std::string error;
    if (!writeSettingsFile(root + "/" + kVectorSettingsFile, settings, set_through_route, &error)) {
        logError("[VectorStorage] Failed to keep settings in " + root + ": " + error);
    }
}

std::vector<std::string> vectorSettingsNamedBy(const json& body) {
    std::vector<std::string> names;
    if (!body.is_object()) {
        return names;
    }
    if (body.contains("enabled")) {
        names.push_back(kVectorEnabledSetting);
    }
    if (body.contains("embedding") && body.at("embedding").is_object()) {
        const json& embedding = body.at("embedding");
        for (const auto& [member, name] :
             {std::pair{"url", kEmbeddingUrlSetting}, std::pair{"model", kEmbeddingModelSetting},
              std::pair{"dimension", kEmbeddingDimensionSetting}}) {
            if (embedding.contains(member)) {
                names.push_back(name);
            }
        }
    }
    return names;
}

VectorStorageConfig vectorSettingsInForce(const std::string& root,
                                          const VectorStorageConfig& daemon,
                                          std::vector<std::string>* set_through_route) {
    const std::string path = root + "/" + kVectorSettingsFile;
    const std::optional<VectorStorageConfig> stored = readStoredVectorConfig(path, daemon);
    std::vector<std::string> set;
    if (auto recorded = readRouteSettings(path)) {
        set = std::move(*recorded);
    } else if (stored && stored->enabled && !daemon.enabled) {
        // An earlier build's file: whatever switched the service on, it stayed on with these.
        set.push_back(kVectorEnabledSetting);
        if (stored->embedding.url != daemon.embedding.url) {
            set.push_back(kEmbeddingUrlSetting);
        }
        if (stored->embedding.model != daemon.embedding.model) {
            set.push_back(kEmbeddingModelSetting);
        }
        if (stored->embedding.dimension != daemon.embedding.dimension) {
            set.push_back(kEmbeddingDimensionSetting);
        }
    }
    VectorStorageConfig settings = storedVectorSettings(root, daemon);
    // What the configuration file fills replaces a stored member of the wrong type too.
    if (!contains(set, kVectorEnabledSetting)) {
        settings.enabled = daemon.enabled;
        settings.unreadable.erase(kVectorEnabledSetting);
    }
    if (!contains(set, kEmbeddingUrlSetting)) {
        settings.embedding.url = daemon.embedding.url;
        settings.unreadable.erase(kEmbeddingUrlSetting);
    }
    if (!contains(set, kEmbeddingModelSetting)) {
        settings.embedding.model = daemon.embedding.model;
        settings.unreadable.erase(kEmbeddingModelSetting);
    }
    if (!contains(set, kEmbeddingDimensionSetting)) {
        settings.embedding.dimension = daemon.embedding.dimension;
        settings.unreadable.erase(kEmbeddingDimensionSetting);
    }
    if (set_through_route != nullptr) {
        *set_through_route = std::move(set);
    }
    return settings;
}

VectorStorageService::VectorStorageService() = default;

VectorStorageService::~VectorStorageService() {
    try {
        shutdown();
    } catch (...) {
        // A destructor must not throw; shutdown reports its own failures.
    }
}

float VectorStorageService::cosineSimilarity(const std::vector<float>& a,
                                             const std::vector<float>& b) {
    return korvax::data::cosineSimilarity(a, b);
}

std::string VectorStorageService::getBackendKey(const std::string& tenant_id,
                                                const std::string& namespace_id) {
    return escapeVectorId(tenant_id) + "/" + escapeVectorId(namespace_id);
}

VectorStorageConfig VectorStorageService::getConfig() const {
    std::lock_guard<std::mutex> lock(config_mutex_);
    return config_;
}

std::shared_ptr<IEmbeddingProvider> VectorStorageService::provider() const {
    std::lock_guard<std::mutex> lock(config_mutex_);
    return provider_;
}

std::string VectorStorageService::filePath(const char* name) const {
    std::lock_guard<std::mutex> lock(config_mutex_);
    return config_.storage_path + name;
}

int32_t VectorStorageService::providerDimension() const {
    const auto current = provider();
    return current ? current->getDimension() : kDefaultEmbeddingDimension;
}

void VectorStorageService::setBackendFactory(BackendFactory factory) {
    backend_factory_ = std::move(factory);
}

size_t VectorStorageService::indexMemoryBytes() {
    std::lock_guard<std::mutex> lock(backend_mutex_);
    return indexMemoryBytesLocked();
}

size_t VectorStorageService::indexMemoryBytesLocked() const {
    size_t bytes = 0;
    for (const auto& [key, cached] : backends_) {
        bytes += cached.backend->indexBytes();
    }
    for (const auto& [key, held] : evicted_) {
        if (const auto backend = held.lock()) {
            bytes += backend->indexBytes();
        }
    }
    return bytes;
}

size_t VectorStorageService::openBackendCount() {
    std::lock_guard<std::mutex> lock(backend_mutex_);
    size_t open = backends_.size();
    for (const auto& [key, held] : evicted_) {
        open += held.expired() ? 0 : 1;
    }
    return open;
}

bool VectorStorageService::initialize(const VectorStorageConfig& config) {
    if (running_) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        config_ = config;
        config_.enabled = true;  // a running service is enabled, however it was started
    }
    std::string error;
    if (!ensureDirectory(config.storage_path, error)) {
        logError("[VectorStorage] Failed to create storage path: " + error);
        return false;
    }
    // A stored dimension today's check refuses gives way to the default (and is reported below).
    std::shared_ptr<IEmbeddingProvider> built =
        createEmbeddingProvider(usableVectorSettings(config).embedding);
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        provider_ = built;
        probe_ = std::make_shared<ProviderProbe>();
    }
    if (!built) {
        logError("[VectorStorage] Failed to create embedding provider");
        return false;
    }
    // A URL, dimension or chunking an earlier build stored and today's check refuses stops
    // nothing: it is reported (the configuration and health answers name it), a URL's peer is
    // never contacted, a number gives way to its default, and the next change replaces it.
    const std::string invalid = vectorConfigError(config, &config);
    if (!invalid.empty()) {
        logError("[VectorStorage] Invalid configuration: " + invalid);
        return false;
    }
    for (const RefusedVectorSetting& refused : refusedVectorSettings(config)) {
        logError("[VectorStorage] Stored setting " + refused.field + " refused (" + refused.value +
                 "): " + refused.reason +
                 (refused.in_force.empty() ? "" : "; " + refused.in_force + " in force") +
                 "; set it anew through /api/v1/vector/config");
    }
    loadNamespaceMeta();
    saveConfig();
    running_ = true;
    refreshProbe(built, probe());  // the first health answer finds a state when it can
    logInfo("[VectorStorage] Initialized with backend: " +
            std::to_string(vectorBackendInForce(config)) + ", embedding: " + built->getName());
    return true;
}

void VectorStorageService::dropBackendsLocked() {
    for (auto& [key, cached] : backends_) {
        cached.backend->flush();
    }
    backends_.clear();
    lru_.clear();
    evicted_.clear();
}

void VectorStorageService::shutdown() {
    bool expected = true;
    if (!running_.compare_exchange_strong(expected, false)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(backend_mutex_);
        dropBackendsLocked();
    }
    {
        std::lock_guard<std::mutex> lock(namespace_mutex_);
        saveNamespaceMetaLocked();
    }
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        provider_.reset();
        probe_.reset();
        config_.enabled = false;
    }
    logInfo("[VectorStorage] Shutdown complete");
}

bool VectorStorageService::updateConfig(const VectorStorageConfig& config, std::string* error) {
    auto refuse = [&](const std::string& why) {
        logError("[VectorStorage] Configuration not changed: " + why);
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    const VectorStorageConfig in_force = getConfig();
    const std::string invalid = vectorConfigError(config, &in_force);
    if (!invalid.empty()) {
        return refuse(invalid);
    }
    // The order of the lock order: a new path swaps records and backends together.
    const SharedStateLock namespace_lock(namespace_mutex_);
    std::lock_guard<std::mutex> backend_lock(backend_mutex_);
    std::unique_lock<std::mutex> lock(config_mutex_);
    std::string unusable;
    if (!ensureDirectory(config.storage_path, unusable)) {
        return refuse(unusable);
    }
    const bool embedding_changed = !sameEmbeddingSettings(config.embedding, config_.embedding);
    std::shared_ptr<IEmbeddingProvider> built;
    if (embedding_changed) {
        built = createEmbeddingProvider(usableVectorSettings(config).embedding);
        if (!built) {
            return refuse("the embedding provider could not be created");
        }
    }
    const bool path_changed = config.storage_path != config_.storage_path;
    config_ = config;
    config_.enabled = running_;  // only initialize and shutdown switch the service
    if (embedding_changed) {
        provider_ = built;
        probe_ = std::make_shared<ProviderProbe>();
        refreshProbe(built, probe_);
        logError("[VectorStorage] Embedding provider reconfigured: " +
                 maskUrlCredentials(config.embedding.url) + " model=" + config.embedding.model);
    }
    writeServiceConfig(config_.storage_path + kConfigFile, config_);
    for (auto& [key, cached] : backends_) {
        cached.backend->setSearchThreads(searchThreads(config));
    }
    if (path_changed) {
        // The namespaces of the new folder are its own: never carry the old list over.
        dropBackendsLocked();
        lock.unlock();
        loadNamespaceMetaLocked(config.storage_path + kNamespaceFile);
    }
    return true;
}

void VectorStorageService::saveConfig() {
    std::lock_guard<std::mutex> lock(config_mutex_);
    writeServiceConfig(config_.storage_path + kConfigFile, config_);
}

void VectorStorageService::loadConfig() {
    const std::optional<std::string> text = readFile(filePath(kConfigFile));
    if (!text) {
        return;
    }
    try {
        VectorStorageConfig loaded = VectorStorageConfig::fromJson(parseBoundedJson(*text));
        std::lock_guard<std::mutex> lock(config_mutex_);
        config_ = std::move(loaded);
    } catch (const std::exception& error) {
        logError(std::string("[VectorStorage] Failed to load config: ") + error.what());
    }
}

// ---- namespaces ------------------------------------------------------------------------------

bool VectorStorageService::saveNamespaceMetaLocked(std::string* error) {
    json document;  // null while there is no tenant
    for (const auto& [tenant, list] : namespaces_) {
        json records = json::array();
        for (const VectorNamespace& ns : list) {
            records.push_back(ns.toJson());
        }
        document[tenant] = std::move(records);
    }
    return writeJsonFile(filePath(kNamespaceFile), document, error);
}

void VectorStorageService::saveNamespaceMeta() {
    std::lock_guard<std::mutex> lock(namespace_mutex_);
    saveNamespaceMetaLocked();
}

void VectorStorageService::loadNamespaceMeta() {
    const std::string path = filePath(kNamespaceFile);
    std::lock_guard<std::mutex> lock(namespace_mutex_);
    loadNamespaceMetaLocked(path);
}

void VectorStorageService::loadNamespaceMetaLocked(const std::string& path) {
    namespaces_.clear();
    const std::optional<std::string> text = readFile(path);
    if (!text) {
        adoptDatabasesLocked();
        return;
    }
    json document;
    try {
        document = parseBoundedJson(*text);
    } catch (const std::exception& error) {
        logError(std::string("[VectorStorage] Failed to load namespace meta: ") + error.what());
        return;  // records unreadable: adopting files would replace them with bare ones
    }
    try {
        for (const auto& item : document.items()) {
            std::vector<VectorNamespace> list;
            for (const auto& record : item.value()) {
                list.push_back(VectorNamespace::fromJson(record));
            }
            namespaces_[item.key()] = std::move(list);
        }
    } catch (const std::exception& error) {
        logError(std::string("[VectorStorage] Failed to load namespace meta: ") + error.what());
        return;
    }
    adoptDatabasesLocked();
}

std::optional<VectorNamespace> VectorStorageService::adoptableRecord(
    const std::string& tenant_id, const std::string& namespace_id) const {
    const VectorStorageConfig config = getConfig();
    if (config.backend == kMemoryVectorBackend || backend_factory_ ||
        !vectorIdError(tenant_id, "Tenant").empty() ||
        !vectorIdError(namespace_id, "Namespace").empty()) {
        return std::nullopt;
    }
    const std::string database =
        config.storage_path + "/" + vectorDatabaseFileName(tenant_id, namespace_id);
    std::error_code ec;
    if (!fs::is_regular_file(database, ec)) {
        return std::nullopt;  // a read of an unknown pair stops here: nothing opened
    }
    const std::optional<int32_t> stored = storedEmbeddingDimension(database);
    if (!stored) {
        return std::nullopt;  // not a namespace's database: left alone
    }
    VectorNamespace record;
    record.id = namespace_id;
    record.tenant_id = tenant_id;
    record.embedding_dim =
        *stored > 0 && *stored <= kMaxEmbeddingDimension ? *stored : providerDimension();
    record.created_at = record.updated_at = epochMillis();
    return record;
}

void VectorStorageService::renameEarlierDatabasesLocked() {
    const VectorStorageConfig config = getConfig();
    if (config.backend == kMemoryVectorBackend || backend_factory_) {
        return;
    }
    // Earlier builds joined the ids unescaped, so ids holding "_" had another file name. Where
    // that name splits into more than one pair, no record can tell whose data it holds (a tenant
    // may have recorded a namespace that merely fits the name), so it goes to nobody: only the
    // operator, knowing the owner, can give it its name of today.
    const fs::path directory = config.storage_path;
    std::error_code ec;
    fs::directory_iterator entries(directory, ec);
    if (ec) {
        return;
    }
    // Names first: the renames below change the folder being listed.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : entries) {
        if (entry.is_regular_file(ec)) {
            names.push_back(entry.path().filename());
        }
    }
    for (const std::string& name : names) {
        // Every split counts, also one whose ids are longer than today's limit: an earlier build
        // may have written the file for it, so the name does not tell its owner either way.
        const std::vector<VectorPair> pairs = earlierVectorPairsOfFileName(name);
        if (pairs.empty()) {
            continue;
        }
        if (pairs.size() > 1) {
            std::string owners;
            for (const VectorPair& pair : pairs) {
                owners += (owners.empty() ? "" : "; ") + std::string("tenant \"") + pair.tenant_id +
                          "\" namespace \"" + pair.namespace_id + "\" as " +
                          vectorDatabaseFileName(pair.tenant_id, pair.namespace_id);
            }
            logError("[VectorStorage] Left alone " + name +
                     ": its name fits more than one tenant and namespace (" + owners +
                     "); rename it to its owner's file name while the daemon is stopped");
            continue;
        }
        if (!vectorIdError(pairs[0].tenant_id, "Tenant").empty() ||
            !vectorIdError(pairs[0].namespace_id, "Namespace").empty()) {
            continue;  // its one owner has ids no request of today can name
        }
        const std::string current =
            vectorDatabaseFileName(pairs[0].tenant_id, pairs[0].namespace_id);
        if (findRecordLocked(pairs[0].tenant_id, pairs[0].namespace_id) == nullptr &&
            !storedEmbeddingDimension((directory / name).string())) {
            continue;  // no record and no vector database: someone else's file
        }
        if (fs::exists(directory / current, ec)) {
            logError("[VectorStorage] Left alone " + name + ": " + current + " exists too");
            continue;
        }
        // Journals first: a database never reaches its new name without them.
        for (const char* suffix : {"-journal", "-wal", "-shm", ""}) {
            if (fs::exists(directory / (name + suffix), ec)) {
                fs::rename(directory / (name + suffix), directory / (current + suffix), ec);
            }
            if (ec) {
                logError("[VectorStorage] Failed to rename " + name + suffix + ": " + ec.message());
                break;
            }
        }
        if (!ec) {
            logInfo("[VectorStorage] Renamed " + name + " to " + current);
        }
    }
}

void VectorStorageService::adoptDatabasesLocked() {
    renameEarlierDatabasesLocked();
    const std::string directory = getConfig().storage_path;
    std::error_code ec;
    fs::directory_iterator entries(directory, ec);
    if (ec) {
        return;
    }
    bool adopted = false;
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename();
        const std::optional<VectorPair> pair = vectorPairOfFileName(name);
        if (!pair || findRecordLocked(pair->tenant_id, pair->namespace_id) != nullptr) {
            continue;
        }
        if (auto record = adoptableRecord(pair->tenant_id, pair->namespace_id)) {
            namespaces_[pair->tenant_id].push_back(std::move(*record));
            logInfo("[VectorStorage] Namespace database without a record listed: " +
                    entry.path().filename().string());
            adopted = true;
        }
    }
    if (adopted) {
        saveNamespaceMetaLocked();
    }
}

VectorNamespace* VectorStorageService::findOrAdoptLocked(const std::string& tenant_id,
                                                         const std::string& namespace_id) {
    if (deleting_.count(getBackendKey(tenant_id, namespace_id)) != 0) {
        return nullptr;
    }
    if (VectorNamespace* found = findRecordLocked(tenant_id, namespace_id)) {
        return found;
    }
    std::optional<VectorNamespace> record = adoptableRecord(tenant_id, namespace_id);
    if (!record) {
        return nullptr;
    }
    logInfo("[VectorStorage] Namespace database without a record listed: " +
            vectorDatabaseFileName(tenant_id, namespace_id));
    const ServiceMemory kept;  // the records and their file, kept beyond the request, together
    auto& list = namespaces_[tenant_id];
    list.push_back(std::move(*record));
    saveNamespaceMetaLocked();
    return &list.back();
}

VectorNamespace* VectorStorageService::findRecordLocked(const std::string& tenant_id,
                                                        const std::string& namespace_id) {
    const auto tenant = namespaces_.find(tenant_id);
    if (tenant == namespaces_.end()) {
        return nullptr;
    }
    for (VectorNamespace& ns : tenant->second) {
        if (ns.id == namespace_id) {
            return &ns;
        }
    }
    return nullptr;
}

bool VectorStorageService::addRecordLocked(const std::string& tenant_id, const VectorNamespace& ns,
                                           std::string* error) {
    VectorNamespace record = ns;
    record.tenant_id = tenant_id;
    record.created_at = record.updated_at = epochMillis();
    if (record.embedding_dim == 0) {
        record.embedding_dim = providerDimension();
    }
    // The records outlive the request, and the file must hold what memory holds: a refusal
    // between the two would list a namespace that the next start no longer knows.
    const ServiceMemory kept;
    auto& list = namespaces_[tenant_id];
    list.push_back(record);
    std::string why;
    if (!saveNamespaceMetaLocked(&why)) {
        // Not kept, so not listed either: the next start would not know it.
        list.pop_back();
        if (list.empty()) {
            namespaces_.erase(tenant_id);
        }
        if (error != nullptr) {
            *error = "Namespace could not be recorded: " + why;
        }
        return false;
    }
    logInfo("[VectorStorage] Created namespace: " + (tenant_id + "/" + ns.id));
    return true;
}

bool VectorStorageService::createNamespace(const std::string& tenant_id, const VectorNamespace& ns,
                                           std::string* error) {
    if (!newVectorIdError(tenant_id, "Tenant").empty() || !namespaceRecordError(ns).empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(namespace_mutex_);
    if (findOrAdoptLocked(tenant_id, ns.id) != nullptr ||
        deleting_.count(getBackendKey(tenant_id, ns.id)) != 0) {
        return false;
    }
    return addRecordLocked(tenant_id, ns, error);
}

std::optional<VectorNamespace> VectorStorageService::getNamespace(const std::string& tenant_id,
                                                                  const std::string& namespace_id) {
    std::optional<VectorNamespace> record;
    {
        std::lock_guard<std::mutex> lock(namespace_mutex_);
        if (const VectorNamespace* found = findOrAdoptLocked(tenant_id, namespace_id)) {
            record = *found;
        }
    }
    if (record) {
        // Every stored entry is one chunk (ingestion stores each chunk of a text apart).
        record->document_count = static_cast<int64_t>(storedCount(tenant_id, namespace_id));
        record->total_chunks = record->document_count;
    }
    return record;
}

std::optional<int32_t> VectorStorageService::namespaceDimension(const std::string& tenant_id,
                                                                const std::string& namespace_id) {
    std::lock_guard<std::mutex> lock(namespace_mutex_);
    if (const VectorNamespace* found = findOrAdoptLocked(tenant_id, namespace_id)) {
        return found->embedding_dim;
    }
    return std::nullopt;
}

uint64_t VectorStorageService::storedCount(const std::string& tenant_id,
                                           const std::string& namespace_id) const {
    const std::string key = getBackendKey(tenant_id, namespace_id);
    std::shared_ptr<IVectorBackend> backend;
    {
        std::lock_guard<std::mutex> lock(backend_mutex_);
        if (const auto cached = backends_.find(key); cached != backends_.end()) {
            backend = cached->second.backend;
        } else if (const auto held = evicted_.find(key); held != evicted_.end()) {
            backend = held->second.lock();
        }
    }
    if (backend) {
        return backend->count();
    }
    const VectorStorageConfig config = getConfig();
    if (config.backend == kMemoryVectorBackend || backend_factory_) {
        return 0;  // nothing of such a namespace lives outside its open backend
    }
    // Read beside the cache: counting closed namespaces neither opens them for good nor closes
    // the ones in use.
    return storedDocumentCount(config.storage_path + "/" +
                               vectorDatabaseFileName(tenant_id, namespace_id))
        .value_or(0);
}

std::vector<VectorNamespace> VectorStorageService::listNamespaces(const std::string& tenant_id) {
    std::vector<VectorNamespace> list;
    {
        std::lock_guard<std::mutex> lock(namespace_mutex_);
        const auto tenant = namespaces_.find(tenant_id);
        if (tenant == namespaces_.end()) {
            return {};
        }
        list = tenant->second;
    }
    for (VectorNamespace& ns : list) {
        // Every stored entry is one chunk (ingestion stores each chunk of a text apart).
        ns.document_count = static_cast<int64_t>(storedCount(tenant_id, ns.id));
        ns.total_chunks = ns.document_count;
    }
    return list;
}

bool VectorStorageService::deleteNamespace(const std::string& tenant_id,
                                           const std::string& namespace_id,
                                           std::string* filesystem_error) {
    const std::string key = getBackendKey(tenant_id, namespace_id);
    std::shared_ptr<IVectorBackend> backend;
    {
        std::lock_guard<std::mutex> lock(namespace_mutex_);
        if (findOrAdoptLocked(tenant_id, namespace_id) == nullptr) {
            return false;  // no namespace: no file of it is touched, whatever lies in the folder
        }
        const ServiceMemory kept;  // as a creation: records, deletions in progress, file
        auto& list = namespaces_[tenant_id];
        const auto found = std::find_if(list.begin(), list.end(), [&](const VectorNamespace& ns) {
            return ns.id == namespace_id;
        });
        const size_t position = static_cast<size_t>(found - list.begin());
        VectorNamespace record = std::move(*found);
        list.erase(found);
        // The file first, so memory never lists what the next start would not know, nor the
        // other way round: a removal the file cannot keep is no removal.
        std::string why;
        if (!saveNamespaceMetaLocked(&why)) {
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(position), std::move(record));
            if (filesystem_error != nullptr) {
                *filesystem_error = "Namespace removal could not be recorded: " + why;
            }
            return false;
        }
        deleting_.insert(key);
        std::lock_guard<std::mutex> backend_lock(backend_mutex_);
        if (const auto cached = backends_.find(key); cached != backends_.end()) {
            backend = cached->second.backend;
            lru_.erase(cached->second.lru);
            backends_.erase(cached);
        }
        if (const auto held = evicted_.find(key); held != evicted_.end()) {
            if (!backend) {
                backend = held->second.lock();
            }
            evicted_.erase(held);
        }
    }
    // Waits for this namespace's operations in progress only; every lock of the service is
    // free meanwhile. Holders then fail instead of writing into a removed file.
    if (backend) {
        backend->close();
        backend.reset();
        index_room_.notify_all();  // its index is gone
    }
    const std::string database =
        getConfig().storage_path + "/" + vectorDatabaseFileName(tenant_id, namespace_id);
    std::error_code ec;
    if (fs::exists(database, ec)) {
        fs::remove(database, ec);
    }
    // A name longer than the file system takes (an id an earlier build stored) names no file:
    // there is none to delete, and the namespace is removed whole.
    if (ec == std::errc::filename_too_long) {
        ec.clear();
    }
    if (ec) {
        logError("[VectorStorage] Failed to delete " + database + ": " + ec.message());
        if (filesystem_error != nullptr) {
            // The record is gone for good already: the answer says so, beside what stays.
            *filesystem_error =
                "Namespace removed, but its database file could not be deleted: " + ec.message();
        }
    }
    std::lock_guard<std::mutex> lock(namespace_mutex_);
    const ServiceMemory kept;
    deleting_.erase(key);
    return true;
}

// ---- backends ----------------------------------------------------------------------------------

std::unique_ptr<IVectorBackend> VectorStorageService::createBackend(const std::string& tenant_id,
                                                                    const std::string& namespace_id,
                                                                    int32_t dimension) {
    const VectorStorageConfig config = getConfig();
    std::unique_ptr<IVectorBackend> backend;
    std::string path;
    if (backend_factory_) {
        backend = backend_factory_(tenant_id, namespace_id, dimension);
        if (!backend) {
            return nullptr;
        }
    } else if (config.backend == kMemoryVectorBackend) {
        backend = std::make_unique<MemoryVectorBackend>();
    } else {
        backend = std::make_unique<SQLiteVectorBackend>();
        path = config.storage_path + "/" + vectorDatabaseFileName(tenant_id, namespace_id);
    }
    if (!backend->initialize(tenant_id, namespace_id, path, dimension)) {
        return nullptr;
    }
    backend->setSearchThreads(searchThreads(config));
    backend->setIndexLoadGate([this, key = getBackendKey(tenant_id, namespace_id)](size_t bytes) {
        return reserveIndexMemory(key, bytes);
    });
    return backend;
}

size_t VectorStorageService::releaseIndexesLocked(
    size_t excess, const std::string& keep,
    std::vector<std::shared_ptr<IVectorBackend>>& released) {
    size_t freed = 0;
    auto candidate = lru_.end();
    while (freed < excess && candidate != lru_.begin()) {
        --candidate;
        if (*candidate == keep) {
            continue;
        }
        const auto cached = backends_.find(*candidate);
        const size_t held = cached->second.backend->indexBytes();
        if (held == 0 || !cached->second.backend->keepsFiles()) {
            continue;
        }
        if (cached->second.backend.use_count() > 1) {
            evicted_[cached->first] = cached->second.backend;  // released when its request ends
        }
        freed += held;
        released.push_back(std::move(cached->second.backend));
        candidate = lru_.erase(candidate);
        backends_.erase(cached);
    }
    return freed;
}

void VectorStorageService::enforceIndexBudget() {
    std::vector<std::shared_ptr<IVectorBackend>> released;  // destroyed after the lock
    {
        const SharedStateLock lock(backend_mutex_);
        const size_t bytes = indexMemoryBytesLocked();
        const size_t budget = index_budget_;
        if (bytes > budget && !lru_.empty()) {
            // The most recently used namespace stays, whatever its size.
            releaseIndexesLocked(bytes - budget, lru_.front(), released);
        }
    }
    released.clear();
    index_room_.notify_all();
}

std::function<void()> VectorStorageService::reserveIndexMemory(const std::string& key,
                                                               size_t bytes) {
    SharedStateLock shared(backend_mutex_);
    std::unique_lock<std::mutex>& lock = shared.lock();
    while (true) {
        const size_t held = indexMemoryBytesLocked() + index_reserved_;
        const size_t budget = index_budget_;
        // Nothing else held: a namespace larger than the whole budget is still loaded, alone.
        if (held == 0 || (bytes <= budget && held <= budget - bytes)) {
            break;
        }
        std::vector<std::shared_ptr<IVectorBackend>> released;
        const size_t excess = bytes > budget ? held : held - (budget - bytes);
        releaseIndexesLocked(excess, key, released);
        if (!released.empty()) {
            // Closed outside the lock; one still in use closes when its request lets go, and
            // wakes this wait then.
            lock.unlock();
            released.clear();
            lock.lock();
            continue;
        }
        // What is held belongs to namespaces in use or to other loads under way.
        index_room_.wait(lock);
    }
    index_reserved_ += bytes;
    return [this, bytes] {
        {
            std::lock_guard<std::mutex> done(backend_mutex_);
            index_reserved_ -= bytes;  // counted by the backend's indexBytes() from now on
        }
        index_room_.notify_all();
    };
}

void VectorStorageService::evictLocked() {
    const SharedStateChange change;  // closed out of the cache and kept as evicted together
    for (auto it = evicted_.begin(); it != evicted_.end();) {
        it = it->second.expired() ? evicted_.erase(it) : std::next(it);
    }
    auto candidate = lru_.end();
    while (backends_.size() > kMaxOpenVectorBackends && candidate != lru_.begin()) {
        --candidate;
        const auto cached = backends_.find(*candidate);
        if (!cached->second.backend->keepsFiles()) {
            continue;  // the only copy of its documents
        }
        if (cached->second.backend.use_count() > 1) {
            evicted_[cached->first] = cached->second.backend;  // closes when its request ends
        }
        candidate = lru_.erase(candidate);
        backends_.erase(cached);
    }
}

std::shared_ptr<IVectorBackend> VectorStorageService::openBackendLocked(
    const std::string& tenant_id, const std::string& namespace_id, int32_t dimension) {
    const std::string key = getBackendKey(tenant_id, namespace_id);
    if (const auto cached = backends_.find(key); cached != backends_.end()) {
        lru_.splice(lru_.begin(), lru_, cached->second.lru);
        return cached->second.backend;
    }
    std::shared_ptr<IVectorBackend> backend;
    if (const auto held = evicted_.find(key); held != evicted_.end()) {
        backend = held->second.lock();
        evicted_.erase(held);
    }
    if (!backend) {
        backend = createBackend(tenant_id, namespace_id, dimension);
        if (!backend) {
            return nullptr;
        }
    }
    // The list and the map change together: a refusal between them would leave a key listed
    // that the map does not hold, for the next eviction to stumble on.
    const SharedStateChange change;
    lru_.push_front(key);
    backends_[key] = CachedBackend{backend, lru_.begin()};
    evictLocked();
    return backend;
}

bool VectorStorageService::databaseExistsLocked(const std::string& tenant_id,
                                                const std::string& namespace_id) const {
    const std::string key = getBackendKey(tenant_id, namespace_id);
    if (backends_.count(key) != 0 || evicted_.count(key) != 0) {
        return true;
    }
    const VectorStorageConfig config = getConfig();
    if (config.backend == kMemoryVectorBackend || backend_factory_) {
        return true;  // such backends are made on first use, with no file to look for
    }
    std::error_code ec;
    return fs::exists(config.storage_path + "/" + vectorDatabaseFileName(tenant_id, namespace_id),
                      ec);
}

VectorStorageService::OpenedBackend VectorStorageService::openBackend(
    const std::string& tenant_id, const std::string& namespace_id, bool create_record,
    int32_t dimension) {
    std::lock_guard<std::mutex> lock(namespace_mutex_);
    if (deleting_.count(getBackendKey(tenant_id, namespace_id)) != 0) {
        return {};
    }
    const VectorNamespace* record = findOrAdoptLocked(tenant_id, namespace_id);
    if (record == nullptr && (!create_record || !newVectorIdError(tenant_id, "Tenant").empty() ||
                              !newVectorIdError(namespace_id, "Namespace").empty())) {
        return {};
    }
    if (record != nullptr) {
        dimension = record->embedding_dim;
    }
    if (dimension <= 0) {
        dimension = providerDimension();
    }
    std::shared_ptr<IVectorBackend> backend;
    {
        std::lock_guard<std::mutex> backend_lock(backend_mutex_);
        if (!create_record && !databaseExistsLocked(tenant_id, namespace_id)) {
            // A recorded namespace nothing was added to yet: a read answers from an empty
            // store and leaves no file behind, so the folder keeps showing only what was
            // written (an earlier build's file this pair might own stays the only one).
            return {std::make_shared<MemoryVectorBackend>(dimension), dimension};
        }
        backend = openBackendLocked(tenant_id, namespace_id, dimension);
    }
    if (!backend) {
        return {};
    }
    if (record == nullptr) {
        // Recorded only once its database opened, so a failed open leaves no record behind.
        VectorNamespace fresh;
        fresh.id = namespace_id;
        fresh.embedding_dim = dimension;
        if (!addRecordLocked(tenant_id, fresh)) {
            return {};
        }
    }
    // The request's hold of the backend: when it lets go (closing a backend evicted meanwhile),
    // index loads waiting for room look again.
    std::shared_ptr<IVectorBackend> lease(backend.get(),
                                          [this, held = backend](IVectorBackend*) mutable {
                                              held.reset();
                                              { std::lock_guard<std::mutex> lock(backend_mutex_); }
                                              index_room_.notify_all();
                                          });
    return {std::move(lease), dimension};
}

// ---- documents and search ----------------------------------------------------------------------

std::optional<VectorDocument> VectorStorageService::getDocument(const std::string& tenant_id,
                                                                const std::string& namespace_id,
                                                                const std::string& document_id) {
    const auto backend = openBackend(tenant_id, namespace_id).backend;
    if (!backend) {
        return std::nullopt;
    }
    return backend->get(document_id);
}

bool VectorStorageService::deleteDocuments(const std::string& tenant_id,
                                           const std::string& namespace_id,
                                           const std::vector<std::string>& ids) {
    const auto backend = openBackend(tenant_id, namespace_id).backend;
    if (!backend || !backend->remove(ids)) {
        return false;
    }
    const auto count = static_cast<int64_t>(ids.size());
    metrics_.total_deletes += count;
    metrics_.total_documents -= count;
    return true;
}

int32_t VectorStorageService::deleteBySource(const std::string& tenant_id,
                                             const std::string& namespace_id,
                                             const std::string& source) {
    const auto backend = openBackend(tenant_id, namespace_id).backend;
    if (!backend) {
        return 0;
    }
    const int32_t removed = backend->removeBySource(source);
    metrics_.total_deletes += removed;
    metrics_.total_documents -= removed;
    return removed;
}

std::vector<std::string> VectorStorageService::listSources(const std::string& tenant_id,
                                                           const std::string& namespace_id) {
    const auto backend = openBackend(tenant_id, namespace_id).backend;
    return backend ? backend->listSources() : std::vector<std::string>{};
}

VectorSearchResponse VectorStorageService::search(const VectorSearchRequest& request) {
    using Fault = VectorSearchResponse::Fault;
    VectorSearchResponse response;
    const auto fail = [&response](Fault fault, std::string error) {
        response.fault = fault;
        response.error = std::move(error);
        return response;
    };
    const auto start = std::chrono::steady_clock::now();
    const OpenedBackend opened = openBackend(request.tenant_id, request.namespace_id);
    if (!opened.backend) {
        return fail(Fault::kMissingNamespace, "Namespace not found");
    }
    std::vector<float> query = request.query_embedding;
    if (!query.empty()) {
        if (std::string error = embeddingValuesError(query, opened.dimension, "query_embedding");
            !error.empty()) {
            return fail(Fault::kRequest, std::move(error));
        }
    } else {
        const auto current = provider();
        if (!request.query.empty() && current) {
            std::string cause;
            query = current->embed(request.query, &cause);
            if (query.empty()) {
                ++metrics_.errors;
                return fail(Fault::kEmbedder, "Embedding generation failed: " + cause);
            }
            if (std::string error =
                    embeddingValuesError(query, opened.dimension, "The query's embedding");
                !error.empty()) {
                return fail(Fault::kEmbedder, std::move(error));
            }
        }
        if (query.empty()) {
            return fail(Fault::kRequest, "No query embedding provided");
        }
    }
    const auto search_start = std::chrono::steady_clock::now();
    response.results =
        opened.backend->search(query, request.top_k, request.min_score, request.filter);
    metrics_.total_search_time_ms += millisSince(search_start);
    enforceIndexBudget();  // the first search of a namespace loads its index
    for (VectorSearchResult& result : response.results) {
        if (!request.include_content) {
            result.document.content.clear();
        }
        if (!request.include_embedding) {
            result.document.embedding.clear();
        }
    }
    response.success = true;
    response.total_searched = static_cast<int32_t>(opened.backend->count());
    response.search_time_ms = millisSince(start);
    ++metrics_.total_searches;
    return response;
}

VectorSearchResponse VectorStorageService::textSearch(const std::string& tenant_id,
                                                      const std::string& namespace_id,
                                                      const std::string& query, int32_t limit,
                                                      const std::string& field) {
    VectorSearchResponse response;
    const auto start = std::chrono::steady_clock::now();
    const auto backend = openBackend(tenant_id, namespace_id).backend;
    if (!backend) {
        response.fault = VectorSearchResponse::Fault::kMissingNamespace;
        response.error = "Namespace not found";
        return response;
    }
    response.results = backend->textSearch(query, limit, field);
    response.success = true;
    response.total_searched = static_cast<int32_t>(backend->count());
    response.search_time_ms = millisSince(start);
    ++metrics_.total_searches;
    return response;
}

Embedding VectorStorageService::generateEmbedding(const std::string& text, std::string* error) {
    const auto current = provider();
    return current ? current->embed(text, error) : Embedding{};
}

std::vector<Embedding> VectorStorageService::generateEmbeddings(
    const std::vector<std::string>& texts, std::string* error) {
    const auto current = provider();
    return current ? current->embedBatch(texts, error) : std::vector<Embedding>{};
}

// ---- reports -----------------------------------------------------------------------------------

json VectorStorageService::getMetrics() const {
    json document = metrics_.toJson();
    const auto current = provider();
    document["backend"] = vectorBackendInForce(getConfig());
    document["embedding_provider"] = current ? current->getName() : "none";
    document["embedding_dimension"] = current ? current->getDimension() : 0;
    size_t namespace_count = 0;
    std::vector<std::pair<std::string, std::string>> pairs;
    {
        std::lock_guard<std::mutex> lock(namespace_mutex_);
        for (const auto& [tenant, list] : namespaces_) {
            namespace_count += list.size();
            for (const VectorNamespace& ns : list) {
                pairs.emplace_back(tenant, ns.id);
            }
        }
    }
    // What is stored, not the adds and deletes this service object has seen.
    uint64_t stored_documents = 0;
    for (const auto& [tenant, ns] : pairs) {
        stored_documents += storedCount(tenant, ns);
    }
    document["namespace_count"] = namespace_count;
    document["total_documents"] = stored_documents;
    // Every stored document holds its embedding (an add embeds those given without one, or
    // stores nothing), so the embeddings stored are the documents stored.
    document["total_embeddings"] = stored_documents;
    return document;
}

std::shared_ptr<VectorStorageService::ProviderProbe> VectorStorageService::probe() const {
    std::lock_guard<std::mutex> lock(config_mutex_);
    return probe_;
}

void VectorStorageService::refreshProbe(const std::shared_ptr<IEmbeddingProvider>& provider,
                                        const std::shared_ptr<ProviderProbe>& probe) {
    if (!provider || !probe) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(probe->mutex);
        const bool fresh =
            probe->available.has_value() &&
            std::chrono::steady_clock::now() - probe->probed_at < kEmbeddingProbeMaxAge;
        if (fresh || probe->probing) {
            return;
        }
        probe->probing = true;
    }
    // Started whatever the request's memory: a refusal here would leave the probe marked as
    // running for good, and no health answer would ask the server again.
    const SharedStateChange change;
    try {
        // Holds what it uses, so it may end after the service: nothing of the service is read.
        std::thread([provider, probe] {
            const bool available = provider->isAvailable();
            std::lock_guard<std::mutex> lock(probe->mutex);
            probe->available = available;
            probe->probed_at = std::chrono::steady_clock::now();
            probe->probing = false;
        }).detach();
    } catch (const std::system_error& error) {
        logError(std::string("[VectorStorage] Failed to start an embedding probe: ") +
                 error.what());
        std::lock_guard<std::mutex> lock(probe->mutex);
        probe->probing = false;
    }
}

json VectorStorageService::getHealth() const {
    const VectorStorageConfig config = getConfig();
    json document{{"backend", vectorBackendInForce(config)},
                  {"enabled", running_.load()},
                  {"status", running_ ? "healthy" : "stopped"}};
    std::shared_ptr<IEmbeddingProvider> current;
    std::shared_ptr<ProviderProbe> state;
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        current = provider_;
        state = probe_;
    }
    if (current && state) {
        refreshProbe(current, state);
        std::lock_guard<std::mutex> lock(state->mutex);
        document["embedding_available"] = state->available.value_or(false);
        document["embedding_provider"] = current->getName();
        // Texts can be neither stored nor searched while the last probe found the embedding
        // server unreachable; before any probe answered nothing is known against it.
        if (running_ && state->available == false) {
            document["status"] = "degraded";
        }
    }
    nlohmann::json refused = refusedVectorSettingsJson(config);
    if (document["status"] == "degraded") {
        // Why texts can be neither stored nor searched: a refused URL is never contacted.
        document["reason"] =
            "Embedding server " + maskUrlCredentials(config.embedding.url) + " does not answer";
        for (const json& setting : refused) {
            if (setting["field"] == kEmbeddingUrlSetting) {
                document["reason"] = setting["reason"];
            }
        }
    }
    if (!refused.empty()) {
        document["refused_settings"] = std::move(refused);
    }
    return document;
}

}  // namespace korvax::data
