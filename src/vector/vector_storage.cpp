#include "vector/vector_storage.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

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

bool sameEmbeddingSettings(const EmbeddingConfig& a, const EmbeddingConfig& b) {
    return a.url == b.url && a.model == b.model && a.dimension == b.dimension && a.type == b.type;
}

}  // namespace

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
    loadNamespaceMeta();
    saveConfig();
    running_ = true;
    logInfo("[VectorStorage] Initialized with backend: " + std::to_string(config.backend) +
            ", embedding: " + built->getName());
    return true;
}

void VectorStorageService::shutdown() {
    bool expected = true;
    if (!running_.compare_exchange_strong(expected, false)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(backend_mutex_);
        for (auto& [key, backend] : backends_) {
            backend->flush();
        }
        backends_.clear();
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
    std::lock_guard<std::mutex> lock(config_mutex_);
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
    config_ = config;
    if (embedding_changed) {
        provider_ = std::move(built);
        logError("[VectorStorage] Embedding provider reconfigured: " + config.embedding.url +
                 " model=" + config.embedding.model);
    }
    writeJsonFile(config_.storage_path + kConfigFile, config_.toJson());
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
        VectorStorageConfig loaded = VectorStorageConfig::fromJson(json::parse(*text));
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
    const std::optional<std::string> text = readFile(filePath(kNamespaceFile));
    if (!text) {
        return;
    }
    json document;
    try {
        document = json::parse(*text);
    } catch (const std::exception& error) {
        logError(std::string("[VectorStorage] Failed to load namespace meta: ") + error.what());
        return;
    }
    std::lock_guard<std::mutex> lock(namespace_mutex_);
    namespaces_.clear();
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

bool VectorStorageService::createNamespace(const std::string& tenant_id,
                                           const VectorNamespace& ns) {
    const auto current = provider();
    std::lock_guard<std::mutex> lock(namespace_mutex_);
    std::vector<VectorNamespace>& list = namespaces_[tenant_id];
    for (const VectorNamespace& existing : list) {
        if (existing.id == ns.id) {
            return false;
        }
    }
    VectorNamespace record = ns;
    record.tenant_id = tenant_id;
    record.created_at = record.updated_at = epochMillis();
    if (record.embedding_dim == 0) {
        record.embedding_dim = current ? current->getDimension() : kDefaultEmbeddingDimension;
    }
    list.push_back(record);
    saveNamespaceMetaLocked();
    logInfo("[VectorStorage] Created namespace: " + tenant_id + "/" + ns.id);
    return true;
}

std::optional<VectorNamespace> VectorStorageService::getNamespace(const std::string& tenant_id,
                                                                  const std::string& namespace_id) {
    std::lock_guard<std::mutex> lock(namespace_mutex_);
    const auto tenant = namespaces_.find(tenant_id);
    if (tenant == namespaces_.end()) {
        return std::nullopt;
    }
    for (const VectorNamespace& ns : tenant->second) {
        if (ns.id == namespace_id) {
            return ns;
        }
    }
    return std::nullopt;
}

std::vector<VectorNamespace> VectorStorageService::listNamespaces(const std::string& tenant_id) {
    std::lock_guard<std::mutex> lock(namespace_mutex_);
    const auto tenant = namespaces_.find(tenant_id);
    if (tenant == namespaces_.end()) {
        return {};
    }
    for (VectorNamespace& ns : tenant->second) {
        if (auto backend = getOrCreateBackend(tenant_id, ns.id)) {
            // Every stored entry is one chunk (ingestion stores each chunk of a text apart).
            ns.document_count = static_cast<int64_t>(backend->count());
            ns.total_chunks = ns.document_count;
        }
    }
    return tenant->second;
}

bool VectorStorageService::deleteNamespace(const std::string& tenant_id,
                                           const std::string& namespace_id,
                                           std::string* filesystem_error) {
    {
        std::lock_guard<std::mutex> lock(backend_mutex_);
        const auto cached = backends_.find(getBackendKey(tenant_id, namespace_id));
        if (cached != backends_.end()) {
            cached->second->clear();
            backends_.erase(cached);
        }
    }
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(namespace_mutex_);
        const auto tenant = namespaces_.find(tenant_id);
        if (tenant != namespaces_.end()) {
            auto& list = tenant->second;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->id == namespace_id) {
                    list.erase(it);
                    removed = true;
                    break;
                }
            }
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
    saveNamespaceMeta();
    return removed;
}

// ---- backends ----------------------------------------------------------------------------------

std::unique_ptr<IVectorBackend> VectorStorageService::createBackend(
    const std::string& tenant_id, const std::string& namespace_id) {
    const VectorStorageConfig config = getConfig();
    const auto current = provider();
    const int32_t dimension = current ? current->getDimension() : kDefaultEmbeddingDimension;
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
    return backend;
}

std::shared_ptr<IVectorBackend> VectorStorageService::getOrCreateBackend(
    const std::string& tenant_id, const std::string& namespace_id) {
    const std::string key = getBackendKey(tenant_id, namespace_id);
    std::lock_guard<std::mutex> lock(backend_mutex_);
    const auto cached = backends_.find(key);
    if (cached != backends_.end()) {
        return cached->second;
    }
    std::shared_ptr<IVectorBackend> backend = createBackend(tenant_id, namespace_id);
    if (backend) {
        backends_[key] = backend;
    }
    return backend;
}

// ---- documents and search ----------------------------------------------------------------------

std::optional<VectorDocument> VectorStorageService::getDocument(const std::string& tenant_id,
                                                                const std::string& namespace_id,
                                                                const std::string& document_id) {
    const auto backend = getOrCreateBackend(tenant_id, namespace_id);
    if (!backend) {
        return std::nullopt;
    }
    return backend->get(document_id);
}

bool VectorStorageService::deleteDocuments(const std::string& tenant_id,
                                           const std::string& namespace_id,
                                           const std::vector<std::string>& ids) {
    const auto backend = getOrCreateBackend(tenant_id, namespace_id);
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
    const auto backend = getOrCreateBackend(tenant_id, namespace_id);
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
    const auto backend = getOrCreateBackend(tenant_id, namespace_id);
    return backend ? backend->listSources() : std::vector<std::string>{};
}

VectorSearchResponse VectorStorageService::search(const VectorSearchRequest& request) {
    VectorSearchResponse response;
    const auto start = std::chrono::steady_clock::now();
    const auto backend = getOrCreateBackend(request.tenant_id, request.namespace_id);
    if (!backend) {
        response.error = "Namespace not found";
        return response;
    }
    std::vector<float> query = request.query_embedding;
    if (query.empty()) {
        const auto current = provider();
        if (!request.query.empty() && current) {
            query = current->embed(request.query);
        }
        if (query.empty()) {
            response.error = "No query embedding provided";
            return response;
        }
    }
    const auto search_start = std::chrono::steady_clock::now();
    response.results = backend->search(query, request.top_k, request.min_score, request.filter);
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
    response.total_searched = static_cast<int32_t>(backend->count());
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
    const auto backend = getOrCreateBackend(tenant_id, namespace_id);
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

Embedding VectorStorageService::generateEmbedding(const std::string& text) {
    const auto current = provider();
    return current ? current->embed(text) : Embedding{};
}

std::vector<Embedding> VectorStorageService::generateEmbeddings(
    const std::vector<std::string>& texts) {
    const auto current = provider();
    return current ? current->embedBatch(texts) : std::vector<Embedding>{};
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
