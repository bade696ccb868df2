#pragma once

// The vector store of the daemon: per tenant a list of namespace records, one backend per
// (tenant, namespace) pair kept in a cache, one embedding provider, two JSON files in the storage
// directory ("vector_config.json", "namespaces.json"), counters, and the ingest path (chunking,
// ids, embedding, storing).
//
// Threads: any number of request threads at once, the heartbeat thread (updateConfig) and the
// daemon's main thread (initialize, shutdown). Every operation works in every state; only
// initialize and shutdown look at the running flag.
//
// Ownership: backends and the provider are held by shared pointer, so a request that took one
// keeps it alive while deleteNamespace, updateConfig or shutdown drops the service's reference.
//
// Failures travel by value. No operation throws: file-system errors are logged and reported as
// a false result (or, for deleteNamespace, in its error text).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vector/embedding_provider.h"
#include "vector/vector_backend.h"
#include "vector/vector_types.h"

namespace korvax::data {

class VectorStorageService {
  public:
    VectorStorageService();
    // Runs shutdown; never throws.
    ~VectorStorageService();
    VectorStorageService(const VectorStorageService&) = delete;
    VectorStorageService& operator=(const VectorStorageService&) = delete;

    // Takes the configuration, creates the storage directory, builds the provider, loads the
    // namespaces and writes the configuration file. True at once when already running.
    bool initialize(const VectorStorageConfig& config);
    // Flushes and drops every backend, writes the namespaces, drops the provider. Does nothing
    // unless running.
    void shutdown();
    // Replaces the whole configuration (and the provider when the embedding settings changed)
    // and writes the configuration file into the new storage path. False, with nothing
    // changed, when the new storage directory cannot be created or the embedding dimension is
    // below 1.
    bool updateConfig(const VectorStorageConfig& config);
    VectorStorageConfig getConfig() const;
    bool isRunning() const { return running_; }
    void saveConfig();
    void loadConfig();

    // ---- namespaces ----
    // False when the tenant already has a namespace with that id.
    bool createNamespace(const std::string& tenant_id, const VectorNamespace& ns);
    std::optional<VectorNamespace> getNamespace(const std::string& tenant_id,
                                                const std::string& namespace_id);
    // Copies, their document counts refreshed from the backends.
    std::vector<VectorNamespace> listNamespaces(const std::string& tenant_id);
    // Clears and drops the pair's backend, removes its record and database file, rewrites the
    // namespace file. True when a record was removed. A database file that could not be
    // removed is reported in *filesystem_error (empty otherwise).
    bool deleteNamespace(const std::string& tenant_id, const std::string& namespace_id,
                         std::string* filesystem_error = nullptr);
    void saveNamespaceMeta();
    void loadNamespaceMeta();

    // ---- documents and search ----
    std::optional<VectorDocument> getDocument(const std::string& tenant_id,
                                              const std::string& namespace_id,
                                              const std::string& document_id);
    bool deleteDocuments(const std::string& tenant_id, const std::string& namespace_id,
                         const std::vector<std::string>& ids);
    int32_t deleteBySource(const std::string& tenant_id, const std::string& namespace_id,
                           const std::string& source);
    std::vector<std::string> listSources(const std::string& tenant_id,
                                         const std::string& namespace_id);
    VectorSearchResponse search(const VectorSearchRequest& request);
    VectorSearchResponse textSearch(const std::string& tenant_id, const std::string& namespace_id,
                                    const std::string& query, int32_t limit,
                                    const std::string& field);
    // Empty without a provider.
    Embedding generateEmbedding(const std::string& text);
    std::vector<Embedding> generateEmbeddings(const std::vector<std::string>& texts);

    // ---- ingest ----
    // Cuts text into chunks: sentences joined greedily up to chunk_size with a byte overlap
    // (semantic mode), or fixed byte windows. Always terminates.
    std::vector<std::string> chunkText(const std::string& text) const;
    // "doc-" and 16 random lower-case hex digits; one generator for the process, safe on any
    // thread.
    static std::string generateDocId();
    // Embeds the documents that lack a vector, fills ids and times and stores all of them in one
    // backend call.
    VectorAddResponse addDocuments(const VectorAddRequest& request);
    // One document per chunk of `text`, all with `source` and `metadata`.
    VectorAddResponse addText(const std::string& tenant_id, const std::string& namespace_id,
                              const std::string& text, const std::string& source,
                              const TextMap& metadata);

    // ---- reports ----
    nlohmann::json getMetrics() const;
    // Asks the provider whether it is available (up to 5 s for the remote one).
    nlohmann::json getHealth() const;

    static float cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);
    // Cache key of a pair; injective (the ids are escaped as in file names).
    static std::string getBackendKey(const std::string& tenant_id, const std::string& namespace_id);

  private:
    std::shared_ptr<IVectorBackend> getOrCreateBackend(const std::string& tenant_id,
                                                       const std::string& namespace_id);
    std::unique_ptr<IVectorBackend> createBackend(const std::string& tenant_id,
                                                  const std::string& namespace_id);
    std::shared_ptr<IEmbeddingProvider> provider() const;
    // Writes namespaces.json; the caller holds namespace_mutex_.
    void saveNamespaceMetaLocked();
    std::string filePath(const char* name) const;

    // Lock order: namespace_mutex_, then backend_mutex_, then config_mutex_ (innermost, held
    // only for copies and replacements, never while calling out).
    // Guards namespaces_.
    mutable std::mutex namespace_mutex_;
    std::map<std::string, std::vector<VectorNamespace>> namespaces_;
    // Guards backends_. Backends are opened under it.
    std::mutex backend_mutex_;
    std::map<std::string, std::shared_ptr<IVectorBackend>> backends_;
    // Guards config_ and provider_; held across updateConfig so configuration files are written
    // in the order of the updates.
    mutable std::mutex config_mutex_;
    VectorStorageConfig config_;
    std::shared_ptr<IEmbeddingProvider> provider_;

    std::atomic<bool> running_{false};
    VectorStorageMetrics metrics_;
};

}  // namespace korvax::data
