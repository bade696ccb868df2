#pragma once

#include <memory>

#include "vector/embedding_index.h"
#include "vector/shared_search_pass.h"
#include "vector/vector_backend.h"

namespace korvax::data {

// One SQLite database file per tenant namespace, table `vectors` (id, content, source,
// namespace_id, metadata as compact JSON text, embedding as little-endian float32 blob, times,
// chunk position). Every change is committed before the operation returns; an add or remove
// either stores all of its list or, after a failed step, rolls back and reports false.
//
// Closed until `initialize` succeeds; a closed backend answers every operation with its empty
// result. Filter keys, filter values and JSON paths always reach SQLite as bound parameters.
//
// Similarity search runs over an EmbeddingIndex of the namespace's embeddings (loaded at the
// first search, kept in step with every add and removal) of the dimension given to
// `initialize`; only the hits are read from the file. Searches run concurrently with each
// other (a reader-writer lock) and share one scan of the embeddings (SharedSearchPass); adds
// and removals wait for them. A query of another length is
// scored from the table as a whole.
class SQLiteVectorBackend : public IVectorBackend {
  public:
    SQLiteVectorBackend();
    ~SQLiteVectorBackend() override;
    SQLiteVectorBackend(const SQLiteVectorBackend&) = delete;
    SQLiteVectorBackend& operator=(const SQLiteVectorBackend&) = delete;

    // Opens (creating) the file and creates the table and indexes when missing. False, with a
    // "[SQLiteVector] ..." line on standard error, when either fails.
    bool initialize(const std::string& tenant_id, const std::string& namespace_id,
                    const std::string& db_path, int32_t dimension) override;
    bool add(const std::vector<VectorDocument>& documents) override;
    // One transaction for every batch, so the file holds all or none of them; searches of the
    // namespace wait meanwhile, as for an add (give batches that are ready, not still made).
    bool addBatches(const DocumentBatches& next) override;
    std::vector<VectorSearchResult> search(const std::vector<float>& query, int32_t top_k,
                                           float min_score, const TextMap& filter) override;
    std::optional<VectorDocument> get(const std::string& id) override;
    bool remove(const std::vector<std::string>& ids) override;
    int32_t removeBySource(const std::string& source) override;
    uint64_t count() override;
    std::vector<std::string> listSources() override;
    // LIKE '%query%' (case-insensitive for ASCII; "%" and "_" in the query act as wildcards)
    // over content and metadata text, or over the metadata member `field`. A negative limit is
    // no limit. Hits come without their embedding.
    std::vector<VectorSearchResult> textSearch(const std::string& query, int32_t limit,
                                               const std::string& field) override;
    bool clear() override;
    void flush() override {}  // nothing is ever left uncommitted
    void close() override;
    // Threads one similarity search may split its scan over (at least 1).
    void setSearchThreads(int32_t threads) override;
    // The in-memory index's bytes (0 until the first similarity search loads it).
    size_t indexBytes() const override;
    // Asked with the index's size (from the row count) before the index is read.
    void setIndexLoadGate(IndexLoadGate gate) override;

  private:
    // The documents of the hits, in their order; the caller holds the table lock.
    std::vector<VectorSearchResult> fetchHits(const std::vector<IndexHit>& hits);
    // Scores every row from the table; the caller holds the table lock.
    std::vector<VectorSearchResult> scanTable(const std::vector<float>& query, int32_t top_k,
                                              float min_score, const TextMap& filter);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What a database file of a namespace holds, read through a read-only connection of its own
// (the file is never created or changed). Nothing when the file cannot be opened or has no
// `vectors` table. The dimension is that of the first stored embedding, 0 when none has one.
std::optional<int32_t> storedEmbeddingDimension(const std::string& db_path);
std::optional<uint64_t> storedDocumentCount(const std::string& db_path);

// The blob form of an embedding: 4 little-endian bytes per float, no header. Empty for none.
std::string encodeEmbedding(const std::vector<float>& embedding);
// floor(size / 4) floats from the blob; up to three trailing bytes are ignored.
std::vector<float> decodeEmbedding(const void* data, size_t size);
// The same into `embedding`, reusing its storage.
void decodeEmbeddingInto(const void* data, size_t size, std::vector<float>& embedding);

}  // namespace korvax::data
