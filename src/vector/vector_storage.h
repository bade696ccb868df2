#pragma once

// The vector store of the daemon: per tenant a list of namespace records, one backend per
// namespace that has a record, kept open in a bounded cache, one embedding provider, two JSON
// files in the storage directory ("vector_config.json", "namespaces.json"), counters, and the
// ingest path (chunking, ids, embedding, storing).
//
// Namespaces: a namespace is a record in "namespaces.json" or a database file of the storage
// directory whose name is a pair's (vectorPairOfFileName) and that holds a `vectors` table; such
// a file gets its record (dimension from its first stored embedding, else the provider's) at
// start, when the storage path changes, or the first time its pair is used. Reads, searches and
// deletes of a pair with neither record nor file find nothing and open or create no file; those
// of a recorded pair without a file find an empty namespace and create no file either. Adds
// and ingests into a namespace without a record create the record first (with the dimension of
// the add's first embedding, else the provider's), so every database has a listed namespace.
// Every embedding stored or searched with has the namespace's dimension and only finite values.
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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vector/embedding_provider.h"
#include "vector/vector_backend.h"
#include "vector/vector_limits.h"
#include "vector/vector_types.h"

namespace korvax::data {

// Most namespace backends kept open at once (each holds one database descriptor and, once
// searched, its embeddings in memory). Beyond it the least recently used one is closed; a backend
// a request still uses closes when that request is done. In-memory backends are never closed
// this way (closing would lose their documents).
inline constexpr size_t kMaxOpenVectorBackends = 64;
// Most bytes the in-memory search indexes of all open namespaces hold together. Beyond it the
// least recently used namespaces are closed (their indexes released) until the rest fit; the
// namespace just used always stays, so one namespace larger than the budget can still be
// searched. A namespace a request still uses releases its index when that request is done.
inline constexpr size_t kVectorIndexMemoryBudget = size_t{4} << 30;

// How old the last known availability of the embedding provider may be before a health answer
// starts a new probe (in the background: the answer never waits for it).
inline constexpr std::chrono::seconds kEmbeddingProbeMaxAge{10};

// The configuration stored in the file at `path` read over `base` (members it lacks keep
// base's values; a member of the wrong type keeps base's value too and is set aside in
// `unreadable`, VectorStorageConfig::fromStoredJson); nothing when the file is missing or is not
// JSON (or nested too deep).
std::optional<VectorStorageConfig> readStoredVectorConfig(const std::string& path,
                                                          const VectorStorageConfig& base);

// Writes `config` whole into the file at `path` (the form readStoredVectorConfig reads); false
// with the reason in *error when it cannot.
bool storeVectorConfig(const std::string& path, const VectorStorageConfig& config,
                       std::string* error);

// The daemon's settings of vector storage live in one place: the running service's
// configuration while it runs, else kVectorSettingsFile in the settings root (the daemon's
// vector path), which every switch (start-up, the configuration route, cluster discovery)
// keeps equal to what it put in force, so a stop and a start restore it exactly.
inline constexpr const char* kVectorSettingsFile = "vector_config.json";
// The settings root of a daemon's vector path ("" gives the default path).
std::string vectorSettingsRoot(const std::string& vector_path);
// The settings kept in the root, read over `base` (base when there are none). A storage path
// that does not lie inside the root (any more) is replaced by the root itself.
VectorStorageConfig storedVectorSettings(const std::string& root, const VectorStorageConfig& base);
// Writes the settings into the root's file; a failure is logged. `set_through_route` replaces
// the record of which settings the configuration route set (kVectorRouteSettingsMember); null
// keeps the one the file holds.
void keepVectorSettings(const std::string& root, const VectorStorageConfig& settings,
                        const std::vector<std::string>* set_through_route = nullptr);

// The settings the daemon's configuration file also gives (`vector_enabled`, `embedding_url`,
// `embedding_model`, `embedding_dimension`), by their names in the settings file. The file fills
// one only while the configuration route never set it; the settings file records, in
// kVectorRouteSettingsMember, the names of those the route set.
inline constexpr const char* kVectorEnabledSetting = "enabled";
inline constexpr const char* kEmbeddingUrlSetting = "embedding.url";
inline constexpr const char* kEmbeddingModelSetting = "embedding.model";
inline constexpr const char* kEmbeddingDimensionSetting = "embedding.dimension";
inline constexpr const char* kVectorRouteSettingsMember = "set_through_route";
// The names of those settings that a PUT body of the configuration route names.
std::vector<std::string> vectorSettingsNamedBy(const nlohmann::json& body);
// The settings a start puts in force: those kept in the root over `daemon` (the daemon's
// configuration file's values, `enabled` its `vector_enabled`), where every one of the settings
// above that the route never set takes daemon's value. *set_through_route receives the names the
// route set. A file an earlier build wrote records none: there, while `daemon` does not switch
// the service on, its "enabled": true and each embedding setting that differs from daemon's count
// as set through the route (that build kept them whatever switched it on), else none does (that
// build put the configuration file's values in force at every start).
VectorStorageConfig vectorSettingsInForce(const std::string& root,
                                          const VectorStorageConfig& daemon,
                                          std::vector<std::string>* set_through_route);

// What cutting a text may make: more than max_chunks chunks stops the cut; each chunk counts its
// text's bytes plus bytes_per_chunk (its embedding) in the bytes the cut would make.
struct ChunkLimits {
    size_t max_chunks = kMaxIngestChunks;
    size_t bytes_per_chunk = 0;
};

// The chunks of a cut (when kept), how many there are and the bytes they make with their
// embeddings; too_many_chunks when the cut stopped one chunk past max_chunks.
struct CutText {
    std::vector<std::string> chunks;
    size_t chunk_count = 0;
    size_t made_bytes = 0;
    bool too_many_chunks = false;
};

// Where an ingest's chunks wait with their embeddings between being embedded and being stored:
// every chunk is embedded before the first is stored (a failed embedding stores nothing), and a
// long text is never held as all its chunks and vectors at once. Written in order, read back by
// offset; one ingest's, on its thread.
class IngestSpool {
  public:
    virtual ~IngestSpool() = default;
    // False when the bytes could not be kept.
    virtual bool write(const char* data, size_t size) = 0;
    // The `size` bytes written at `offset`; false when they cannot be read.
    virtual bool read(uint64_t offset, char* data, size_t size) = 0;
};

// An ingest spool in memory (charged to the current account as it grows, as any allocation).
class MemoryIngestSpool : public IngestSpool {
  public:
    bool write(const char* data, size_t size) override;
    bool read(uint64_t offset, char* data, size_t size) override;

  private:
    std::string bytes_;
};

// Chunks an ingest embeds with one call of the provider, and chunk text of one such call (a
// chunk longer than that goes alone): the chunks and vectors an ingest holds at once.
inline constexpr size_t kIngestBatchChunks = 64;
inline constexpr size_t kIngestBatchBytes = 1024 * 1024;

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
    // and writes the configuration file into the new storage path. A new storage path closes
    // every backend and loads that path's namespace records. False, with nothing changed, when
    // the new storage directory cannot be created or vectorConfigError refuses the settings;
    // then the reason is in *error.
    bool updateConfig(const VectorStorageConfig& config, std::string* error = nullptr);
    VectorStorageConfig getConfig() const;
    bool isRunning() const { return running_; }
    void saveConfig();
    void loadConfig();

    // ---- namespaces ----
    // False when the tenant already has a namespace with that id, or when the ids
    // (newVectorIdError), name or
    // description pass their limits (vector_limits.h); also when the record cannot be written
    // to the namespace file, then with the reason in *error (the namespace is not created).
    bool createNamespace(const std::string& tenant_id, const VectorNamespace& ns,
                         std::string* error = nullptr);
    // A copy, its document count (and total_chunks: each stored entry is one chunk) read from
    // what is stored.
    std::optional<VectorNamespace> getNamespace(const std::string& tenant_id,
                                                const std::string& namespace_id);
    // Copies, their document counts refreshed from the backends; namespaces an earlier build
    // created under ids no creation takes today are listed (and removed) like any other.
    std::vector<VectorNamespace> listNamespaces(const std::string& tenant_id);
    // Removes the record, closes the backend (requests still holding it get failures, never a
    // write into a removed file), removes the database file and rewrites the namespace file.
    // While it waits for the namespace's operations in progress it holds no lock of the
    // service: other namespaces are served meanwhile, and this one answers as absent (no open,
    // no create) until the deletion is done. False, with nothing touched, when the namespace
    // does not exist, or when the namespace file cannot be rewritten without it (then with the
    // reason in *filesystem_error: the namespace stays, in memory as in the file). A database
    // file that could not be removed is reported in *filesystem_error too (empty otherwise).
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
    // Empty without a provider, or with the cause in *error when the provider failed.
    Embedding generateEmbedding(const std::string& text, std::string* error = nullptr);
    std::vector<Embedding> generateEmbeddings(const std::vector<std::string>& texts,
                                              std::string* error = nullptr);

    // ---- ingest ----
    // Cuts text into chunks: sentences joined greedily up to chunk_size with a byte overlap
    // (semantic mode), or fixed byte windows. Always terminates. Stops after max_chunks + 1
    // chunks, so a caller can tell a text that gives too many.
    std::vector<std::string> chunkText(const std::string& text,
                                       size_t max_chunks = kMaxIngestChunks) const;
    // "doc-" and 16 random lower-case hex digits; one generator for the process, safe on any
    // thread.
    static std::string generateDocId();
    // Embeds the documents that lack a vector, fills ids and times and stores all of them in one
    // backend call. Fails, storing nothing, when an embedding cannot be made, or one (made or
    // given) has another length than the namespace's dimension or a value that is not finite.
    VectorAddResponse addDocuments(const VectorAddRequest& request);
    // As above, taking the request's documents instead of copying them.
    VectorAddResponse addDocuments(VectorAddRequest&& request);
    // As chunkText, counting the chunks and the bytes they make within `limits`; the chunks'
    // texts are made only with `keep` (without it the cut costs nothing but the walk).
    CutText cutText(const std::string& text, const ChunkLimits& limits, bool keep) const;
    // One document per chunk of `text`, all with `source` and `metadata`, as addDocuments
    // stores them (the same checks, answers and errors); refused, before any chunk is made, when
    // the text gives more than kMaxIngestChunks chunks. The chunks are cut, embedded and written
    // to `spool` (a MemoryIngestSpool when null) a batch at a time (kIngestBatchChunks), then
    // read back from it and stored in batches as one change of the backend
    // (IVectorBackend::addBatches): all or, after any failure, none.
    // The text is let go once every chunk is spooled.
    VectorAddResponse addText(const std::string& tenant_id, const std::string& namespace_id,
                              std::string text, const std::string& source,
                              const VectorMetadata& metadata, IngestSpool* spool = nullptr);

    // ---- reports ----
    // The counters, with total_documents the number of documents stored in all namespaces.
    nlohmann::json getMetrics() const;
    // The service's state and the last known availability of the provider, without waiting
    // on it: a known state older than kEmbeddingProbeMaxAge, or none yet, starts one probe in
    // the background (up to 5 s for the remote provider); until a probe has answered,
    // "embedding_available" is false.
    nlohmann::json getHealth() const;

    // Backends open now (cached, or closed out of the cache but still in use).
    size_t openBackendCount();
    // Bytes the in-memory indexes of the open backends hold now.
    size_t indexMemoryBytes();
    // Replaces kVectorIndexMemoryBudget for this service.
    void setIndexMemoryBudget(size_t bytes) { index_budget_ = bytes; }

    // Makes the backends of namespaces instead of the configured kind (tests put in backends
    // that hold an operation); call before the first operation. Null restores the default.
    using BackendFactory = std::function<std::unique_ptr<IVectorBackend>(
        const std::string& tenant_id, const std::string& namespace_id, int32_t dimension)>;
    void setBackendFactory(BackendFactory factory);

    static float cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);
    // Cache key of a pair; injective (the ids are escaped as in file names).
    static std::string getBackendKey(const std::string& tenant_id, const std::string& namespace_id);

  private:
    // A namespace's backend and the dimension of its record.
    struct OpenedBackend {
        std::shared_ptr<IVectorBackend> backend;
        int32_t dimension = 0;
    };
    // The backend of a namespace (opened when it is not open); an empty backend when there is
    // no namespace, it is being deleted or the database cannot be opened. With create_record a
    // missing record is created first, with `dimension` (the provider's when 0), when its ids
    // pass newVectorIdError. Without it (reads
    // and deletes) a recorded namespace whose database file does not exist yet gets an empty
    // in-memory backend of its own, so no read creates a file.
    OpenedBackend openBackend(const std::string& tenant_id, const std::string& namespace_id,
                              bool create_record = false, int32_t dimension = 0);
    // Whether the pair's backend is open or its database file exists (always for backend kinds
    // without files). Caller holds backend_mutex_.
    bool databaseExistsLocked(const std::string& tenant_id, const std::string& namespace_id) const;
    // The record of the pair, adopting its database file when it has none; null when there is
    // neither or the pair is being deleted. Caller holds namespace_mutex_.
    VectorNamespace* findOrAdoptLocked(const std::string& tenant_id,
                                       const std::string& namespace_id);
    // The record a database file of the pair is given, or nothing when the pair has no such
    // file (or the ids are not valid, or the backend kind keeps no files).
    std::optional<VectorNamespace> adoptableRecord(const std::string& tenant_id,
                                                   const std::string& namespace_id) const;
    // The dimension of the namespace's record (adopting its file), or nothing without one.
    std::optional<int32_t> namespaceDimension(const std::string& tenant_id,
                                              const std::string& namespace_id);
    // Moves the databases an earlier build named (ids joined unescaped) to their names of today
    // where the name fits exactly one pair; a name that fits several is never moved, whatever is
    // recorded, and is logged with every pair it fits at each call. Caller holds
    // namespace_mutex_.
    void renameEarlierDatabasesLocked();
    // Gives every database file of the storage directory without a record its record; caller
    // holds namespace_mutex_.
    void adoptDatabasesLocked();
    // Documents stored in the namespace: from its open backend, else read from its file.
    uint64_t storedCount(const std::string& tenant_id, const std::string& namespace_id) const;
    // indexMemoryBytes; caller holds backend_mutex_.
    size_t indexMemoryBytesLocked() const;
    // Closes least recently used backends until the indexes fit the budget.
    void enforceIndexBudget();
    // Closes least recently used backends with a loaded index, never `keep`'s, until `excess`
    // bytes are freed or none is left; the closed ones go to `released` (to be dropped after
    // the lock), those still in use to evicted_. The bytes freed; caller holds backend_mutex_.
    size_t releaseIndexesLocked(size_t excess, const std::string& keep,
                                std::vector<std::shared_ptr<IVectorBackend>>& released);
    // The index load gate of every backend (IVectorBackend::IndexLoadGate): takes `bytes` for
    // the namespace `key` out of the index budget before its index is read, closing least
    // recently used namespaces (never `key`) or waiting until loads under way end or requests
    // let go of closed namespaces; alone, a namespace larger than the budget is let through.
    // Returns what gives the bytes back once the load is over.
    std::function<void()> reserveIndexMemory(const std::string& key, size_t bytes);
    // The caller holds namespace_mutex_ and backend_mutex_.
    std::shared_ptr<IVectorBackend> openBackendLocked(const std::string& tenant_id,
                                                      const std::string& namespace_id,
                                                      int32_t dimension);
    // Closes least recently used backends beyond kMaxOpenVectorBackends; caller holds
    // backend_mutex_.
    void evictLocked();
    // Flushes and forgets every backend; caller holds backend_mutex_.
    void dropBackendsLocked();
    std::unique_ptr<IVectorBackend> createBackend(const std::string& tenant_id,
                                                  const std::string& namespace_id,
                                                  int32_t dimension);
    // The record, or null; caller holds namespace_mutex_.
    VectorNamespace* findRecordLocked(const std::string& tenant_id,
                                      const std::string& namespace_id);
    // Adds a record (times and dimension filled in) and writes the namespace file; when the file
    // cannot be written the record is dropped again and false returned, with the reason in
    // *error. Caller holds namespace_mutex_.
    bool addRecordLocked(const std::string& tenant_id, const VectorNamespace& ns,
                         std::string* error = nullptr);
    std::shared_ptr<IEmbeddingProvider> provider() const;
    int32_t providerDimension() const;
    // Notes `count` documents stored by an add: its answer and the counters.
    void countAdded(VectorAddResponse& response, size_t count);
    // Writes namespaces.json (a failure logged, and its reason in *error); the caller holds
    // namespace_mutex_.
    bool saveNamespaceMetaLocked(std::string* error = nullptr);
    // Replaces the records with those of the file; the caller holds namespace_mutex_.
    void loadNamespaceMetaLocked(const std::string& path);
    std::string filePath(const char* name) const;

    // Lock order: namespace_mutex_, then backend_mutex_, then config_mutex_ (innermost, held
    // only for copies and replacements, never while calling out).
    // Guards namespaces_, and is held across every open and every deletion of a backend, so a
    // namespace is never opened while it is being deleted.
    mutable std::mutex namespace_mutex_;
    std::map<std::string, std::vector<VectorNamespace>> namespaces_;
    // Pairs (getBackendKey) whose deletion is waiting for their operations; guarded by
    // namespace_mutex_. Never opened, adopted or created while listed.
    std::set<std::string> deleting_;
    // Guards backends_, lru_, evicted_ and index_reserved_. Backends are opened under it; it is
    // never held while waiting for a backend's operations (a backend loading its index may
    // wait for it while holding its own locks).
    mutable std::mutex backend_mutex_;
    struct CachedBackend {
        std::shared_ptr<IVectorBackend> backend;
        std::list<std::string>::iterator lru;
    };
    std::map<std::string, CachedBackend> backends_;
    std::list<std::string> lru_;  // keys of backends_, most recently used first
    // Backends closed out of the cache that requests still hold: taken back while they live, so
    // one namespace never has two open backends.
    std::map<std::string, std::weak_ptr<IVectorBackend>> evicted_;
    // Bytes taken from the index budget by loads under way; guarded by backend_mutex_.
    size_t index_reserved_ = 0;
    // Signalled (with backend_mutex_) whenever index memory may have been freed: a load over, a
    // backend closed, a request letting go of one. Loads waiting for room wait on it.
    std::condition_variable index_room_;
    // The availability of one provider as its probes found it. Shared with the probe's thread,
    // which may end after the service or the provider was replaced.
    struct ProviderProbe {
        std::mutex mutex;               // guards the members below
        std::optional<bool> available;  // nothing until a probe has answered
        std::chrono::steady_clock::time_point probed_at;
        bool probing = false;  // a probe thread runs
    };
    // Starts a probe of `provider` in the background unless one runs or the state is fresh.
    static void refreshProbe(const std::shared_ptr<IEmbeddingProvider>& provider,
                             const std::shared_ptr<ProviderProbe>& probe);
    std::shared_ptr<ProviderProbe> probe() const;

    // Guards config_, provider_ and probe_; held across updateConfig so configuration files are
    // written in the order of the updates.
    mutable std::mutex config_mutex_;
    VectorStorageConfig config_;
    std::shared_ptr<IEmbeddingProvider> provider_;
    // The probe state of provider_, replaced with it.
    std::shared_ptr<ProviderProbe> probe_;

    BackendFactory backend_factory_;  // set before use; read under no lock
    std::atomic<size_t> index_budget_{kVectorIndexMemoryBudget};
    std::atomic<bool> running_{false};
    VectorStorageMetrics metrics_;
};

}  // namespace korvax::data
