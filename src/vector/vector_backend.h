#pragma once

// The store of one tenant namespace: documents by id, similarity search (brute force, cosine),
// text search, deletion by id or by source.
//
// Calling order: construct, `initialize` once before sharing the backend, then any operation
// from any thread (each backend guards itself with its own mutex and takes no other lock), and
// destroy it once no operation runs (the owner holds it by shared pointer for that).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "vector/vector_types.h"

namespace korvax::data {

class IVectorBackend {
  public:
    virtual ~IVectorBackend() = default;
    virtual bool initialize(const std::string& tenant_id, const std::string& namespace_id,
                            const std::string& db_path, int32_t dimension) = 0;
    // Inserts or replaces every document (a later duplicate id wins). False when nothing could
    // be stored; then nothing of the list is stored.
    virtual bool add(const std::vector<VectorDocument>& documents) = 0;
    // Gives the next documents of a change into `batch` (given empty): true with none once every
    // one was given, false when the change cannot go on.
    using DocumentBatches = std::function<bool(std::vector<VectorDocument>& batch)>;
    // Stores every document `next` gives as one change, as add stores a list: all of them, or
    // none (false) when `next` or the store fails. This default gathers them and calls add.
    virtual bool addBatches(const DocumentBatches& next) {
        std::vector<VectorDocument> all;
        std::vector<VectorDocument> batch;
        for (;;) {
            batch.clear();
            if (!next(batch)) {
                return false;
            }
            if (batch.empty()) {
                return add(all);
            }
            all.insert(all.end(), std::make_move_iterator(batch.begin()),
                       std::make_move_iterator(batch.end()));
        }
    }
    // The at most top_k documents that pass `filter` and score at least min_score against
    // `query`, best first, embeddings included.
    virtual std::vector<VectorSearchResult> search(const std::vector<float>& query, int32_t top_k,
                                                   float min_score, const TextMap& filter) = 0;
    virtual std::optional<VectorDocument> get(const std::string& id) = 0;
    virtual bool remove(const std::vector<std::string>& ids) = 0;
    // Number of documents removed.
    virtual int32_t removeBySource(const std::string& source) = 0;
    virtual uint64_t count() = 0;
    // Each distinct source, the empty one included.
    virtual std::vector<std::string> listSources() = 0;
    // Documents whose content or metadata (or only metadata member `field`) contains `query`;
    // score 1, distance 0. Backends without text search find nothing.
    virtual std::vector<VectorSearchResult> textSearch(const std::string& query, int32_t limit,
                                                       const std::string& field) {
        (void)query;
        (void)limit;
        (void)field;
        return {};
    }
    virtual bool clear() = 0;
    virtual void flush() = 0;
    // Closes the backend for good (its namespace is gone): every later operation answers its
    // empty result and touches no file. Waits for operations in progress.
    virtual void close() = 0;
    // Threads one similarity search may split its scan over; backends that scan on the calling
    // thread ignore it.
    virtual void setSearchThreads(int32_t threads) { (void)threads; }
    // Bytes of memory held for similarity search beyond what a closed backend holds (what the
    // service's index budget counts). Any thread; no lock of the caller's needed.
    virtual size_t indexBytes() const { return 0; }
    // Asked by a backend before it reads its search index into memory, with the bytes the index
    // will take: it returns once the owner's memory budget has room for them (the owner may
    // close other namespaces or wait meanwhile). The backend calls the returned function once
    // the load is over, loaded or not; from then on indexBytes() counts what it holds.
    using IndexLoadGate = std::function<std::function<void()>(size_t bytes)>;
    // Set before the backend is shared; backends that load no index ignore it.
    virtual void setIndexLoadGate(IndexLoadGate gate) { (void)gate; }
    // False for a backend whose documents live only in this process (closing it loses them).
    virtual bool keepsFiles() const { return true; }
};

}  // namespace korvax::data
