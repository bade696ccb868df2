#include "vector/vector_storage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/bounded_json.h"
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
    std::cout << line + "\n" << std::flush;
}

void logError(const std::string& line) {
    std::cerr << line + "\n" << std::flush;
}

// Replaces the file whole (temporary file, then rename), so a reader never sees it cut short.
void writeJsonFile(const std::string& path, const json& document) {
    std::string error;
    if (!replaceFileAtomically(path, dumpReplacing(document, kFileIndent), false, &error)) {
        logError("[VectorStorage] Failed to write " + path + ": " + error);
    }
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

// Creates the directory with its parents; false with the reason when it cannot.
bool ensureDirectory(const std::string& path, std::string& error) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        return true;  // an existing path is accepted whatever it is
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

// The configured search threads, held within 1 and kMaxSearchThreads.
int32_t searchThreads(const VectorStorageConfig& config) {
    return std::clamp(config.search_threads, 1, kMaxSearchThreads);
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
        return VectorStorageConfig::fromJson(parseBoundedJson(*text), base);
    } catch (const std::exception&) {
        return std::nullopt;
    }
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
    }
    std::string error;
    if (!ensureDirectory(config.storage_path, error)) {
        logError("[VectorStorage] Failed to create storage path: " + error);
        return false;
    }
    std::shared_ptr<IEmbeddingProvider> built = createEmbeddingProvider(config.embedding);
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        provider_ = built;
    }
    if (!built) {
        logError("[VectorStorage] Failed to create embedding provider");
        return false;
    }
    const std::string invalid = vectorConfigError(config);
    if (!invalid.empty()) {
        logError("[VectorStorage] Invalid configuration: " + invalid);
        return false;
    }
    loadNamespaceMeta();
    saveConfig();
    running_ = true;
    logInfo("[VectorStorage] Initialized with backend: " + std::to_string(config.backend) +
            ", embedding: " + built->getName());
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
    }
    logInfo("[VectorStorage] Shutdown complete");
}

bool VectorStorageService::updateConfig(const VectorStorageConfig& config) {
    const std::string invalid = vectorConfigError(config);
    if (!invalid.empty()) {
        logError("[VectorStorage] Invalid configuration: " + invalid);
        return false;
    }
    // The order of the lock order: a new path swaps records and backends together.
    std::lock_guard<std::mutex> namespace_lock(namespace_mutex_);
    std::lock_guard<std::mutex> backend_lock(backend_mutex_);
    std::unique_lock<std::mutex> lock(config_mutex_);
    std::string error;
    if (!ensureDirectory(config.storage_path, error)) {
        logError("[VectorStorage] Failed to create storage path: " + error);
        return false;
    }
    const bool embedding_changed = !sameEmbeddingSettings(config.embedding, config_.embedding);
    std::shared_ptr<IEmbeddingProvider> built;
    if (embedding_changed) {
        built = createEmbeddingProvider(config.embedding);
        if (!built) {
            logError("[VectorStorage] Failed to create embedding provider");
            return false;
        }
    }
    const bool path_changed = config.storage_path != config_.storage_path;
    config_ = config;
    if (embedding_changed) {
        provider_ = std::move(built);
        logError("[VectorStorage] Embedding provider reconfigured: " + config.embedding.url +
                 " model=" + config.embedding.model);
    }
    writeJsonFile(config_.storage_path + kConfigFile, config_.toJson());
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
    writeJsonFile(config_.storage_path + kConfigFile, config_.toJson());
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

void VectorStorageService::saveNamespaceMetaLocked() {
    json document;  // null while there is no tenant
    for (const auto& [tenant, list] : namespaces_) {
        json records = json::array();
        for (const VectorNamespace& ns : list) {
            records.push_back(ns.toJson());
        }
        document[tenant] = std::move(records);
    }
    writeJsonFile(filePath(kNamespaceFile), document);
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
        return;
    }
    json document;
    try {
        document = parseBoundedJson(*text);
    } catch (const std::exception& error) {
        logError(std::string("[VectorStorage] Failed to load namespace meta: ") + error.what());
        return;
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
    }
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

VectorNamespace VectorStorageService::addRecordLocked(const std::string& tenant_id,
                                                      const VectorNamespace& ns) {
    VectorNamespace record = ns;
    record.tenant_id = tenant_id;
    record.created_at = record.updated_at = epochMillis();
    if (record.embedding_dim == 0) {
        record.embedding_dim = providerDimension();
    }
    namespaces_[tenant_id].push_back(record);
    saveNamespaceMetaLocked();
    logInfo("[VectorStorage] Created namespace: " + tenant_id + "/" + ns.id);
    return record;
}

bool VectorStorageService::createNamespace(const std::string& tenant_id,
                                           const VectorNamespace& ns) {
    if (!vectorIdError(tenant_id, "Tenant").empty() || !namespaceRecordError(ns).empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(namespace_mutex_);
    if (findRecordLocked(tenant_id, ns.id) != nullptr) {
        return false;
    }
    addRecordLocked(tenant_id, ns);
    return true;
}

std::optional<VectorNamespace> VectorStorageService::getNamespace(const std::string& tenant_id,
                                                                  const std::string& namespace_id) {
    std::optional<VectorNamespace> record;
    {
        std::lock_guard<std::mutex> lock(namespace_mutex_);
        if (const VectorNamespace* found = findRecordLocked(tenant_id, namespace_id)) {
            record = *found;
        }
    }
    if (record) {
        if (const auto opened = openBackend(tenant_id, namespace_id); opened.backend) {
            record->document_count = static_cast<int64_t>(opened.backend->count());
        }
    }
    return record;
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
        if (const auto opened = openBackend(tenant_id, ns.id); opened.backend) {
            // Every stored entry is one chunk (ingestion stores each chunk of a text apart).
            ns.document_count = static_cast<int64_t>(opened.backend->count());
            ns.total_chunks = ns.document_count;
        }
    }
    return list;
}

bool VectorStorageService::deleteNamespace(const std::string& tenant_id,
                                           const std::string& namespace_id,
                                           std::string* filesystem_error) {
    std::lock_guard<std::mutex> lock(namespace_mutex_);
    const auto tenant = namespaces_.find(tenant_id);
    if (tenant == namespaces_.end()) {
        return false;
    }
    auto& list = tenant->second;
    const auto record = std::find_if(
        list.begin(), list.end(), [&](const VectorNamespace& ns) { return ns.id == namespace_id; });
    if (record == list.end()) {
        return false;  // no record: no file of it is touched, whatever lies in the folder
    }
    list.erase(record);
    {
        std::lock_guard<std::mutex> backend_lock(backend_mutex_);
        const std::string key = getBackendKey(tenant_id, namespace_id);
        std::shared_ptr<IVectorBackend> backend;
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
        if (backend) {
            backend->close();  // holders now fail instead of writing into a removed file
        }
    }
    const std::string database =
        getConfig().storage_path + "/" + vectorDatabaseFileName(tenant_id, namespace_id);
    std::error_code ec;
    if (fs::exists(database, ec)) {
        fs::remove(database, ec);
    }
    if (ec) {
        logError("[VectorStorage] Failed to delete " + database + ": " + ec.message());
        if (filesystem_error != nullptr) {
            *filesystem_error = "Failed to delete namespace database: " + ec.message();
        }
    }
    saveNamespaceMetaLocked();
    return true;
}

// ---- backends ----------------------------------------------------------------------------------

std::unique_ptr<IVectorBackend> VectorStorageService::createBackend(const std::string& tenant_id,
                                                                    const std::string& namespace_id,
                                                                    int32_t dimension) {
    const VectorStorageConfig config = getConfig();
    std::unique_ptr<IVectorBackend> backend;
    std::string path;
    if (config.backend == kMemoryVectorBackend) {
        backend = std::make_unique<MemoryVectorBackend>();
    } else {
        backend = std::make_unique<SQLiteVectorBackend>();
        path = config.storage_path + "/" + vectorDatabaseFileName(tenant_id, namespace_id);
    }
    if (!backend->initialize(tenant_id, namespace_id, path, dimension)) {
        return nullptr;
    }
    backend->setSearchThreads(searchThreads(config));
    return backend;
}

void VectorStorageService::evictLocked() {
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
    lru_.push_front(key);
    backends_[key] = CachedBackend{backend, lru_.begin()};
    evictLocked();
    return backend;
}

VectorStorageService::OpenedBackend VectorStorageService::openBackend(
    const std::string& tenant_id, const std::string& namespace_id, bool create_record) {
    std::lock_guard<std::mutex> lock(namespace_mutex_);
    const VectorNamespace* record = findRecordLocked(tenant_id, namespace_id);
    if (record == nullptr && (!create_record || !vectorIdError(tenant_id, "Tenant").empty() ||
                              !vectorIdError(namespace_id, "Namespace").empty())) {
        return {};
    }
    int32_t dimension = record != nullptr ? record->embedding_dim : 0;
    if (dimension <= 0) {
        dimension = providerDimension();
    }
    std::shared_ptr<IVectorBackend> backend;
    {
        std::lock_guard<std::mutex> backend_lock(backend_mutex_);
        backend = openBackendLocked(tenant_id, namespace_id, dimension);
    }
    if (backend && record == nullptr) {
        // Recorded only once its database opened, so a failed open leaves no record behind.
        VectorNamespace fresh;
        fresh.id = namespace_id;
        fresh.embedding_dim = dimension;
        addRecordLocked(tenant_id, fresh);
    }
    return {backend, dimension};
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
    VectorSearchResponse response;
    const auto start = std::chrono::steady_clock::now();
    const OpenedBackend opened = openBackend(request.tenant_id, request.namespace_id);
    if (!opened.backend) {
        response.error = "Namespace not found";
        return response;
    }
    std::vector<float> query = request.query_embedding;
    if (!query.empty()) {
        response.error = embeddingValuesError(query, opened.dimension, "query_embedding");
        if (!response.error.empty()) {
            response.bad_request = true;
            return response;
        }
    } else {
        const auto current = provider();
        if (!request.query.empty() && current) {
            std::string cause;
            query = current->embed(request.query, &cause);
            if (query.empty()) {
                response.error = "Embedding generation failed: " + cause;
                ++metrics_.errors;
                return response;
            }
            response.error = embeddingValuesError(query, opened.dimension, "The query's embedding");
            if (!response.error.empty()) {
                return response;
            }
        }
        if (query.empty()) {
            response.error = "No query embedding provided";
            return response;
        }
    }
    const auto search_start = std::chrono::steady_clock::now();
    response.results =
        opened.backend->search(query, request.top_k, request.min_score, request.filter);
    metrics_.total_search_time_ms += millisSince(search_start);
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
    document["backend"] = getConfig().backend;
    document["embedding_provider"] = current ? current->getName() : "none";
    document["embedding_dimension"] = current ? current->getDimension() : 0;
    size_t namespace_count = 0;
    {
        std::lock_guard<std::mutex> lock(namespace_mutex_);
        for (const auto& [tenant, list] : namespaces_) {
            namespace_count += list.size();
        }
    }
    document["namespace_count"] = namespace_count;
    return document;
}

json VectorStorageService::getHealth() const {
    const VectorStorageConfig config = getConfig();
    json document{{"backend", config.backend},
                  {"enabled", config.enabled},
                  {"status", running_ ? "healthy" : "stopped"}};
    if (const auto current = provider()) {
        document["embedding_available"] = current->isAvailable();
        document["embedding_provider"] = current->getName();
    }
    return document;
}

}  // namespace korvax::data
