#include "vector/sqlite_vector_backend.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "common/bounded_json.h"
#include "common/library_refusal_suspended.h"
#include "common/log_text.h"
#include "common/memory_account.h"
#include "common/resource_shortage.h"
#include "common/sqlite_defences.h"
#include "vector/vector_similarity.h"

namespace korvax::data {

namespace {

using json = nlohmann::json;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS vectors ("
    "id TEXT PRIMARY KEY, content TEXT, source TEXT, namespace_id TEXT, metadata TEXT, "
    "embedding BLOB, created_at INTEGER, updated_at INTEGER, chunk_index INTEGER, "
    "total_chunks INTEGER);"
    "CREATE INDEX IF NOT EXISTS idx_source ON vectors(source);"
    "CREATE INDEX IF NOT EXISTS idx_namespace ON vectors(namespace_id);"
    "CREATE INDEX IF NOT EXISTS idx_created ON vectors(created_at);";
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO vectors"
    "(id, content, source, namespace_id, metadata, embedding, created_at, updated_at, "
    "chunk_index, total_chunks)"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kFullColumns =
    "SELECT id, content, source, namespace_id, metadata, embedding, created_at, updated_at, "
    "chunk_index, total_chunks FROM vectors";
constexpr const char* kTextColumns =
    "SELECT id, content, source, namespace_id, metadata, created_at, updated_at, chunk_index, "
    "total_chunks FROM vectors";
constexpr const char* kRowidOfId = "SELECT rowid FROM vectors WHERE id = ?";
// One filter pair: the metadata member named exactly by the key (a "." in it is part of the
// name, not a path) has exactly the value.
constexpr const char* kFilterCondition =
    " AND EXISTS (SELECT 1 FROM json_each(vectors.metadata) WHERE json_each.key = ? AND "
    "json_each.value = ?)";
constexpr size_t kFloatBytes = 4;
// Page cache of each namespace's connection, in KiB (SQLite's default is 2 MiB). The cache
// mostly holds pages that loading the embeddings once read in and that no later read needs
// (searches score from memory and fetch only their hits), so the default added half as much
// again to the memory of a searched namespace of 1,000 documents of 1,024 values.
constexpr int kPageCacheKiB = 256;
// How long a reader of a database another connection is writing waits for it.
constexpr int kBusyTimeoutMs = 5000;

void logLine(const std::string& line) {
    writeLogLine(stderr, line);
}

// A namespace's connection is used holding its mutex with SQLite's allocations counted against
// the request but never refused. The statements of a write go on when one of them fails (a
// lookup whose failure ends the transaction, a value bound without its copy), so one refused
// halfway could leave a batch half-stored; what a request's documents take is refused before, as
// they are read and built.
using DatabaseLock = UnrefusedDatabaseLock;

// A prepared statement, finalised when it goes out of scope.
class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    void bindText(int index, const std::string& text) {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

std::string columnText(sqlite3_stmt* stmt, int column) {
    const auto* text = sqlite3_column_text(stmt, column);
    if (text == nullptr) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// Members whose value is a JSON string; text that does not parse gives no metadata.
TextMap parseMetadata(const std::string& text) {
    TextMap metadata;
    const json parsed = parseBoundedJsonOrDiscarded(text);
    if (!parsed.is_object()) {
        return metadata;
    }
    for (const auto& [key, value] : parsed.items()) {
        if (value.is_string()) {
            metadata[key] = value.get<std::string>();
        }
    }
    return metadata;
}

// One row of kFullColumns (with_embedding) or kTextColumns.
VectorDocument readRow(sqlite3_stmt* stmt, bool with_embedding) {
    VectorDocument document;
    document.id = columnText(stmt, 0);
    document.content = columnText(stmt, 1);
    document.source = columnText(stmt, 2);
    document.namespace_id = columnText(stmt, 3);
    if (sqlite3_column_type(stmt, 4) != SQLITE_NULL) {
        // Written anew from its string members: a row another program wrote is shown as
        // earlier builds showed it.
        document.metadata = VectorMetadata(parseMetadata(columnText(stmt, 4)));
    }
    int column = 5;
    if (with_embedding) {
        const void* blob = sqlite3_column_blob(stmt, column);
        const int bytes = sqlite3_column_bytes(stmt, column);
        if (blob != nullptr && bytes > 0) {
            document.embedding = decodeEmbedding(blob, static_cast<size_t>(bytes));
        }
        ++column;
    }
    document.created_at = sqlite3_column_int64(stmt, column);
    document.updated_at = sqlite3_column_int64(stmt, column + 1);
    document.chunk_index = sqlite3_column_int(stmt, column + 2);
    document.total_chunks = sqlite3_column_int(stmt, column + 3);
    return document;
}

}  // namespace

std::string encodeEmbedding(const std::vector<float>& embedding) {
    std::string blob(embedding.size() * kFloatBytes, '\0');
    for (size_t i = 0; i < embedding.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &embedding[i], sizeof bits);
        for (size_t b = 0; b < kFloatBytes; ++b) {
            blob[i * kFloatBytes + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
        }
    }
    return blob;
}

std::vector<float> decodeEmbedding(const void* data, size_t size) {
    std::vector<float> embedding;
    decodeEmbeddingInto(data, size, embedding);
    return embedding;
}

void decodeEmbeddingInto(const void* data, size_t size, std::vector<float>& embedding) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    embedding.resize(size / kFloatBytes);
    if (embedding.empty()) {
        return;
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The blob's byte order is the host's: copy the floats as they are.
    std::memcpy(embedding.data(), bytes, embedding.size() * kFloatBytes);
#else
    for (size_t i = 0; i < embedding.size(); ++i) {
        uint32_t bits = 0;
        for (size_t b = 0; b < kFloatBytes; ++b) {
            bits |= static_cast<uint32_t>(bytes[i * kFloatBytes + b]) << (8 * b);
        }
        std::memcpy(&embedding[i], &bits, sizeof bits);
    }
#endif
}

struct SQLiteVectorBackend::Impl {
    // Set by initialize before the backend is shared, reset by close; null while closed.
    sqlite3* db = nullptr;
    std::string tenant_id;
    std::string namespace_id;
    int32_t dimension = 0;  // of the in-memory index
    std::atomic<int> search_threads{1};
    // Guards index and index_loaded: similarity searches share it, every change of the table
    // takes it alone, so the index and the table never differ while a search runs. Taken
    // before `mutex`.
    std::shared_mutex index_mutex;
    // Held by a change while it waits for index_mutex, and briefly by every search before it
    // takes its share: a steady stream of searches can then never starve a change (the
    // platform's reader-writer lock prefers readers).
    std::mutex index_gate;
    std::shared_lock<std::shared_mutex> shareIndex() {
        std::lock_guard<std::mutex> gate(index_gate);
        return std::shared_lock<std::shared_mutex>(index_mutex);
    }
    std::unique_lock<std::shared_mutex> ownIndex() {
        std::lock_guard<std::mutex> gate(index_gate);
        return std::unique_lock<std::shared_mutex>(index_mutex);
    }
    // The embeddings, loaded from the table at the first similarity search, then kept in step
    // with every add and removal.
    EmbeddingIndex index;
    bool index_loaded = false;
    std::atomic<size_t> index_bytes{0};  // index.memoryBytes() while loaded, else 0
    IndexLoadGate load_gate;             // set before the backend is shared; may be empty
    // Lets concurrent searches of the index share one scan of it. Its own mutex guards only the
    // scan's bookkeeping; the index stays guarded by index_mutex, which every search holds
    // shared while it is in the scan (or waits for a place in it). A change waiting at
    // index_gate therefore waits until those searches are served, and the scan needs nothing
    // the change holds (the gate, index_mutex, mutex), so the two never wait on each other.
    SharedSearchPass passes;
    // Guards every use of db after initialize: one statement sequence at a time.
    std::mutex mutex;

    // A change of the table the index must follow once the transaction commits.
    struct IndexChange {
        int64_t rowid;
        // The row's embedding while the change lasts; null for a row added (read back from
        // the table, its batch being gone by then) or gone.
        const std::vector<float>* embedding;
        bool added = false;
    };
    // The row id of document `id`, or nothing; the caller holds `mutex`.
    std::optional<int64_t> rowidOf(sqlite3_stmt* lookup, const std::string& id) {
        sqlite3_bind_text(lookup, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        std::optional<int64_t> rowid;
        if (sqlite3_step(lookup) == SQLITE_ROW) {
            rowid = sqlite3_column_int64(lookup, 0);
        }
        sqlite3_reset(lookup);
        return rowid;
    }
    // Applies committed changes; the caller holds index_mutex alone.
    void follow(const std::vector<IndexChange>& changes) {
        if (!index_loaded) {
            return;  // loaded whole at the next search
        }
        // The index outlives the request (bounded by the index budget), and the changes are
        // committed: following them is never refused halfway.
        const ServiceMemory kept;
        Statement stored(db, "SELECT embedding FROM vectors WHERE rowid = ?");
        std::vector<float> read;
        for (const IndexChange& change : changes) {
            if (change.embedding != nullptr) {
                index.put(change.rowid, change.embedding->data(), change.embedding->size());
            } else if (!change.added) {
                index.erase(change.rowid);
            } else if (stored.ok()) {
                // A row replaced later in the same change is gone: its removal follows.
                sqlite3_bind_int64(stored.get(), 1, change.rowid);
                if (sqlite3_step(stored.get()) == SQLITE_ROW) {
                    const void* blob = sqlite3_column_blob(stored.get(), 0);
                    const auto bytes = static_cast<size_t>(sqlite3_column_bytes(stored.get(), 0));
                    read.clear();
                    if (blob != nullptr && bytes > 0) {
                        decodeEmbeddingInto(blob, bytes, read);
                    }
                    index.put(change.rowid, read.data(), read.size());
                }
                sqlite3_reset(stored.get());
            }
        }
        noteIndexSize();
    }
    // Inserts (or replaces) every document `walk` hands to the function it is given, in one
    // transaction, and follows them in the index once committed: all of them, or none (false)
    // when walk or an insert fails (or throws). `kept` says whether a document's embedding
    // lasts until walk returns. False for no document. The caller holds index_mutex alone and
    // `mutex`.
    using InsertOne = std::function<bool(const VectorDocument& document, bool kept)>;
    bool store(const std::function<bool(const InsertOne& insert)>& walk);
    // Reads every embedding into the index; the caller holds index_mutex alone. False when
    // the backend is closed.
    bool loadIndex() {
        const auto width = static_cast<size_t>(std::max(dimension, 0));
        size_t rows = 0;
        {
            const DatabaseLock lock(mutex);
            if (db == nullptr) {
                return false;
            }
            if (index_loaded) {
                return true;
            }
            Statement counting(db, "SELECT COUNT(*) FROM vectors");
            if (counting.ok() && sqlite3_step(counting.get()) == SQLITE_ROW) {
                rows = static_cast<size_t>(
                    std::max<sqlite3_int64>(sqlite3_column_int64(counting.get(), 0), 0));
            }
        }
        // The index's bytes are taken from the owner's budget before any of them is read. The
        // gate may wait, so `mutex` is free meanwhile (reads of the file go on); the table
        // cannot change before the read, since every change needs index_mutex, held here.
        std::function<void()> loaded;
        if (load_gate) {
            loaded = load_gate(EmbeddingIndex::bytesFor(rows, width));
        }
        struct LoadOver {
            std::function<void()>& done;
            ~LoadOver() {
                if (done) {
                    done();
                }
            }
        };
        const LoadOver over{loaded};
        // Held by the index budget, not by the request whose search happens to load it.
        const ServiceMemory kept;
        const DatabaseLock lock(mutex);
        if (db == nullptr) {
            return false;
        }
        index = EmbeddingIndex(width);
        index.reserve(rows);
        sqlite3_stmt* scan = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT rowid, embedding FROM vectors", -1, &scan, nullptr) !=
            SQLITE_OK) {
            sqlite3_finalize(scan);
            return false;
        }
        std::vector<float> stored;
        while (sqlite3_step(scan) == SQLITE_ROW) {
            const void* blob = sqlite3_column_blob(scan, 1);
            const auto bytes = static_cast<size_t>(sqlite3_column_bytes(scan, 1));
            stored.clear();
            if (blob != nullptr && bytes > 0) {
                decodeEmbeddingInto(blob, bytes, stored);
            }
            index.put(sqlite3_column_int64(scan, 0), stored.data(), stored.size());
        }
        sqlite3_finalize(scan);
        index_loaded = true;
        noteIndexSize();
        return true;
    }
    // Publishes the index's size for indexBytes; the caller holds index_mutex alone.
    void noteIndexSize() { index_bytes = index_loaded ? index.memoryBytes() : 0; }

    bool exec(const char* sql) {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // Ends a failed write: logs why, rolls back what the transaction did.
    bool fail(const std::string& what) {
        logLine("[SQLiteVector] " + what + ": " + sqlite3_errmsg(db));
        exec("ROLLBACK");
        return false;
    }
};

SQLiteVectorBackend::SQLiteVectorBackend() : impl_(std::make_unique<Impl>()) {}

SQLiteVectorBackend::~SQLiteVectorBackend() {
    close();
}

void SQLiteVectorBackend::close() {
    auto index_lock = impl_->ownIndex();
    const DatabaseLock lock(impl_->mutex);
    if (impl_->db != nullptr) {
        sqlite3_close(impl_->db);
        impl_->db = nullptr;
    }
    const ServiceMemory kept;  // the index's memory, given back to no request
    impl_->index.clear();
    impl_->index_loaded = false;
    impl_->noteIndexSize();
}

size_t SQLiteVectorBackend::indexBytes() const {
    return impl_->index_bytes;
}

void SQLiteVectorBackend::setIndexLoadGate(IndexLoadGate gate) {
    impl_->load_gate = std::move(gate);
}

void SQLiteVectorBackend::setSearchThreads(int32_t threads) {
    impl_->search_threads = std::max(threads, 1);
}

bool SQLiteVectorBackend::initialize(const std::string& tenant_id, const std::string& namespace_id,
                                     const std::string& db_path, int32_t dimension) {
    auto index_lock = impl_->ownIndex();
    const DatabaseLock lock(impl_->mutex);
    impl_->tenant_id = tenant_id;
    impl_->namespace_id = namespace_id;
    impl_->dimension = dimension;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        // Out of descriptors or memory: the request that asked is answered as such.
        if (db == nullptr) {
            noteResourceShortage();
        } else {
            noteIfResourceShortage(sqlite3_system_errno(db));
        }
        logLine(std::string("[SQLiteVector] Failed to open database: ") +
                (db ? sqlite3_errmsg(db) : "out of memory"));
        sqlite3_close(db);
        return false;
    }
    // A namespace's file lies in its tenant's tree: what it holds is not trusted.
    if (!applySqliteDefences(db)) {
        logLine("[SQLiteVector] Failed to open database: SQLite did not take its defences");
        sqlite3_close(db);
        return false;
    }
    sqlite3_set_authorizer(db, &refuseUnsafeSqliteFunctions, nullptr);
    char* message = nullptr;
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        logLine(std::string("[SQLiteVector] Failed to create table: ") +
                (message ? message : sqlite3_errmsg(db)));
        sqlite3_free(message);
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    const std::string cache = "PRAGMA cache_size = -" + std::to_string(kPageCacheKiB);
    sqlite3_exec(db, cache.c_str(), nullptr, nullptr, nullptr);  // a hint: refused, it stays
    impl_->db = db;
    return true;
}

namespace {

// Rolls back a transaction the function leaves open (an exception between its statements, such
// as a refused allocation), so that no batch is ever half-written nor joined by the next one.
struct RollbackUnlessEnded {
    sqlite3* db;
    ~RollbackUnlessEnded() {
        if (sqlite3_get_autocommit(db) == 0) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
};

}  // namespace

bool SQLiteVectorBackend::Impl::store(const std::function<bool(const InsertOne& insert)>& walk) {
    Statement insert(db, kInsert);
    Statement lookup(db, kRowidOfId);
    if (!insert.ok() || !lookup.ok()) {
        return false;
    }
    std::vector<IndexChange> changes;
    if (!exec("BEGIN TRANSACTION")) {
        return fail("Failed to begin transaction");
    }
    const RollbackUnlessEnded unless_ended{db};
    sqlite3_stmt* stmt = insert.get();
    size_t inserted = 0;
    const bool walked = walk([&](const VectorDocument& document, bool kept) {
        if (index_loaded) {
            // INSERT OR REPLACE gives a replaced document a new row id.
            if (const auto replaced = rowidOf(lookup.get(), document.id)) {
                changes.push_back({*replaced, nullptr});
            }
        }
        insert.bindText(1, document.id);
        insert.bindText(2, document.content);
        insert.bindText(3, document.source);
        insert.bindText(4, document.namespace_id);
        // The document's stored text, bound without SQLite's copy of it (the chunks of an
        // ingest share one); unbound once the row is written.
        const std::string& metadata = document.metadata.text();
        sqlite3_bind_text(stmt, 5, metadata.data(), static_cast<int>(metadata.size()),
                          SQLITE_STATIC);
        if (document.embedding.empty()) {
            sqlite3_bind_null(stmt, 6);
        } else {
            const std::string blob = encodeEmbedding(document.embedding);
            sqlite3_bind_blob(stmt, 6, blob.data(), static_cast<int>(blob.size()),
                              SQLITE_TRANSIENT);
        }
        sqlite3_bind_int64(stmt, 7, document.created_at);
        sqlite3_bind_int64(stmt, 8, document.updated_at);
        sqlite3_bind_int(stmt, 9, document.chunk_index);
        sqlite3_bind_int(stmt, 10, document.total_chunks);
        const int stepped = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (stepped != SQLITE_DONE) {
            return fail("Failed to add documents");  // the statement ends with this call
        }
        sqlite3_bind_null(stmt, 5);  // after the error is read: binding clears it
        ++inserted;
        if (index_loaded) {
            changes.push_back({sqlite3_last_insert_rowid(db), kept ? &document.embedding : nullptr,
                               /*added=*/true});
        }
        return true;
    });
    if (!walked || inserted == 0) {
        return false;  // rolled back as the function ends
    }
    noteChangeStored();  // answered as stored from the commit on
    if (!exec("COMMIT")) {
        return fail("Failed to commit documents");
    }
    follow(changes);
    return true;
}

bool SQLiteVectorBackend::add(const std::vector<VectorDocument>& documents) {
    auto index_lock = impl_->ownIndex();
    const DatabaseLock lock(impl_->mutex);
    if (impl_->db == nullptr || documents.empty()) {
        return false;
    }
    return impl_->store([&documents](const Impl::InsertOne& insert) {
        for (const VectorDocument& document : documents) {
            if (!insert(document, /*kept=*/true)) {
                return false;
            }
        }
        return true;
    });
}

bool SQLiteVectorBackend::addBatches(const DocumentBatches& next) {
    auto index_lock = impl_->ownIndex();
    const DatabaseLock lock(impl_->mutex);
    if (impl_->db == nullptr) {
        return false;
    }
    std::vector<VectorDocument> batch;
    return impl_->store([&](const Impl::InsertOne& insert) {
        for (;;) {
            batch.clear();
            if (!next(batch)) {
                return false;
            }
            if (batch.empty()) {
                return true;
            }
            for (const VectorDocument& document : batch) {
                if (!insert(document, /*kept=*/false)) {
                    return false;
                }
            }
        }
    });
}

std::vector<VectorSearchResult> SQLiteVectorBackend::search(const std::vector<float>& query,
                                                            int32_t top_k, float min_score,
                                                            const TextMap& filter) {
    std::vector<VectorSearchResult> results;
    if (query.empty()) {
        return results;
    }
    auto shared = impl_->shareIndex();
    if (!impl_->index_loaded) {
        shared.unlock();
        {
            auto exclusive = impl_->ownIndex();
            if (!impl_->loadIndex()) {
                return results;  // closed
            }
        }
        shared = impl_->shareIndex();
        if (!impl_->index_loaded) {
            return results;  // closed meanwhile
        }
    }
    if (query.size() != impl_->index.dimension()) {
        // A query of another length than the namespace's: every document of that length is
        // scored from the table (the rest score 0).
        const DatabaseLock lock(impl_->mutex);
        return scanTable(query, top_k, min_score, filter);
    }
    std::unordered_set<int64_t> allowed;
    if (!filter.empty()) {
        const DatabaseLock lock(impl_->mutex);
        if (impl_->db == nullptr) {
            return results;
        }
        std::string sql = "SELECT rowid FROM vectors WHERE 1=1";
        for (size_t i = 0; i < filter.size(); ++i) {
            sql += kFilterCondition;
        }
        Statement passing(impl_->db, sql);
        if (!passing.ok()) {
            return results;
        }
        int index = 1;
        for (const auto& [key, value] : filter) {
            passing.bindText(index++, key);
            passing.bindText(index++, value);
        }
        while (sqlite3_step(passing.get()) == SQLITE_ROW) {
            allowed.insert(sqlite3_column_int64(passing.get(), 0));
        }
    }
    // The scan runs with the table lock free: other searches and reads go on meanwhile.
    const std::vector<IndexHit> hits =
        impl_->passes.search(impl_->index, query, top_k, min_score,
                             filter.empty() ? nullptr : &allowed, impl_->search_threads);
    const DatabaseLock lock(impl_->mutex);
    return fetchHits(hits);
}

std::vector<VectorSearchResult> SQLiteVectorBackend::fetchHits(const std::vector<IndexHit>& hits) {
    std::vector<VectorSearchResult> results;
    if (impl_->db == nullptr || hits.empty()) {
        return results;
    }
    Statement fetch(impl_->db, std::string(kFullColumns) + " WHERE rowid = ?");
    if (!fetch.ok()) {
        return results;
    }
    for (const IndexHit& hit : hits) {
        sqlite3_bind_int64(fetch.get(), 1, hit.rowid);
        if (sqlite3_step(fetch.get()) == SQLITE_ROW) {
            results.push_back(
                VectorSearchResult{readRow(fetch.get(), true), hit.score, 1.0f - hit.score});
        }
        sqlite3_reset(fetch.get());
    }
    return results;
}

std::vector<VectorSearchResult> SQLiteVectorBackend::scanTable(const std::vector<float>& query,
                                                               int32_t top_k, float min_score,
                                                               const TextMap& filter) {
    if (impl_->db == nullptr) {
        return {};
    }
    std::string sql = "SELECT rowid, embedding FROM vectors WHERE 1=1";
    for (size_t i = 0; i < filter.size(); ++i) {
        sql += kFilterCondition;
    }
    Statement scan(impl_->db, sql);
    if (!scan.ok()) {
        return {};
    }
    int index = 1;
    for (const auto& [key, value] : filter) {
        scan.bindText(index++, key);
        scan.bindText(index++, value);
    }
    std::vector<IndexHit> kept;
    std::vector<float> stored;
    while (sqlite3_step(scan.get()) == SQLITE_ROW) {
        const void* blob = sqlite3_column_blob(scan.get(), 1);
        const size_t bytes = static_cast<size_t>(sqlite3_column_bytes(scan.get(), 1));
        float score = 0.0f;
        if (blob != nullptr && bytes / kFloatBytes == query.size()) {
            decodeEmbeddingInto(blob, bytes, stored);  // one buffer for the whole scan
            score = cosineSimilarity(query, stored);
        }
        if (score >= min_score) {  // never true for NaN
            kept.push_back({score, sqlite3_column_int64(scan.get(), 0)});
        }
    }
    if (top_k < 1) {
        return {};
    }
    const auto better = [](const IndexHit& a, const IndexHit& b) {
        return a.score > b.score || (a.score == b.score && a.rowid < b.rowid);
    };
    const size_t keep = std::min(kept.size(), static_cast<size_t>(top_k));
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep), kept.end(),
                      better);
    kept.resize(keep);
    return fetchHits(kept);
}

std::optional<VectorDocument> SQLiteVectorBackend::get(const std::string& id) {
    const DatabaseLock lock(impl_->mutex);
    if (impl_->db == nullptr) {
        return std::nullopt;
    }
    Statement lookup(impl_->db, std::string(kFullColumns) + " WHERE id = ?");
    if (!lookup.ok()) {
        return std::nullopt;
    }
    lookup.bindText(1, id);
    if (sqlite3_step(lookup.get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    return readRow(lookup.get(), true);
}

bool SQLiteVectorBackend::remove(const std::vector<std::string>& ids) {
    auto index_lock = impl_->ownIndex();
    const DatabaseLock lock(impl_->mutex);
    if (impl_->db == nullptr) {
        return false;
    }
    if (ids.empty()) {
        return false;
    }
    Statement erase(impl_->db, "DELETE FROM vectors WHERE id = ?");
    Statement lookup(impl_->db, kRowidOfId);
    if (!erase.ok() || !lookup.ok()) {
        return false;
    }
    std::vector<Impl::IndexChange> changes;
    if (!impl_->exec("BEGIN TRANSACTION")) {
        return impl_->fail("Failed to begin transaction");
    }
    const RollbackUnlessEnded unless_ended{impl_->db};
    for (const std::string& id : ids) {
        if (impl_->index_loaded) {
            if (const auto rowid = impl_->rowidOf(lookup.get(), id)) {
                changes.push_back({*rowid, nullptr});
            }
        }
        erase.bindText(1, id);
        const int stepped = sqlite3_step(erase.get());
        sqlite3_reset(erase.get());
        if (stepped != SQLITE_DONE) {
            return impl_->fail("Failed to remove documents");
        }
    }
    noteChangeStored();  // answered as stored from the commit on
    if (!impl_->exec("COMMIT")) {
        return impl_->fail("Failed to commit removal");
    }
    impl_->follow(changes);
    return true;
}

int32_t SQLiteVectorBackend::removeBySource(const std::string& source) {
    auto index_lock = impl_->ownIndex();
    const DatabaseLock lock(impl_->mutex);
    if (impl_->db == nullptr) {
        return 0;
    }
    Statement erase(impl_->db, "DELETE FROM vectors WHERE source = ? RETURNING rowid");
    if (!erase.ok()) {
        return 0;
    }
    erase.bindText(1, source);
    std::vector<Impl::IndexChange> changes;
    noteChangeStored();
    int stepped;
    while ((stepped = sqlite3_step(erase.get())) == SQLITE_ROW) {
        changes.push_back({sqlite3_column_int64(erase.get(), 0), nullptr});
    }
    if (stepped != SQLITE_DONE) {
        return 0;  // the statement's changes are undone as a whole
    }
    impl_->follow(changes);
    return static_cast<int32_t>(changes.size());
}

uint64_t SQLiteVectorBackend::count() {
    auto index_lock = impl_->shareIndex();
    if (impl_->index_loaded) {
        return impl_->index.size();
    }
    const DatabaseLock lock(impl_->mutex);
    if (impl_->db == nullptr) {
        return 0;
    }
    Statement counting(impl_->db, "SELECT COUNT(*) FROM vectors");
    if (!counting.ok() || sqlite3_step(counting.get()) != SQLITE_ROW) {
        return 0;
    }
    return static_cast<uint64_t>(sqlite3_column_int64(counting.get(), 0));
}

std::vector<std::string> SQLiteVectorBackend::listSources() {
    std::vector<std::string> sources;
    const DatabaseLock lock(impl_->mutex);
    if (impl_->db == nullptr) {
        return sources;
    }
    Statement listing(impl_->db, "SELECT DISTINCT source FROM vectors");
    if (!listing.ok()) {
        return sources;
    }
    while (sqlite3_step(listing.get()) == SQLITE_ROW) {
        sources.push_back(columnText(listing.get(), 0));
    }
    return sources;
}

std::vector<VectorSearchResult> SQLiteVectorBackend::textSearch(const std::string& query,
                                                                int32_t limit,
                                                                const std::string& field) {
    std::vector<VectorSearchResult> results;
    const DatabaseLock lock(impl_->mutex);
    if (impl_->db == nullptr || query.empty()) {
        return results;
    }
    const std::string pattern = "%" + query + "%";
    const std::string condition =
        field.empty()
            ? " WHERE (metadata LIKE ? COLLATE NOCASE OR content LIKE ? COLLATE NOCASE) LIMIT ?"
            : " WHERE EXISTS (SELECT 1 FROM json_each(vectors.metadata) WHERE json_each.key = ? "
              "AND json_each.value LIKE ? COLLATE NOCASE) LIMIT ?";
    Statement lookup(impl_->db, kTextColumns + condition);
    if (!lookup.ok()) {
        logLine(std::string("[SQLiteVector] textSearch prepare failed: ") +
                sqlite3_errmsg(impl_->db));
        return results;
    }
    lookup.bindText(1, field.empty() ? pattern : field);
    lookup.bindText(2, pattern);
    sqlite3_bind_int(lookup.get(), 3, limit);
    while (sqlite3_step(lookup.get()) == SQLITE_ROW) {
        results.push_back(VectorSearchResult{readRow(lookup.get(), false), 1.0f, 0.0f});
    }
    return results;
}

bool SQLiteVectorBackend::clear() {
    auto index_lock = impl_->ownIndex();
    const DatabaseLock lock(impl_->mutex);
    if (impl_->db == nullptr || !impl_->exec("DELETE FROM vectors")) {
        return false;
    }
    const ServiceMemory kept;  // the index's memory, given back to no request
    impl_->index.clear();
    impl_->noteIndexSize();
    return true;
}

namespace {

// A read-only connection to the file at `path` (never created); null when it cannot be opened.
// As a namespace's connection, its SQLite allocations are never refused.
struct ReadOnlyDatabase {
    explicit ReadOnlyDatabase(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
            !applySqliteDefences(db)) {
            sqlite3_close(db);
            db = nullptr;
        } else {
            sqlite3_set_authorizer(db, &refuseUnsafeSqliteFunctions, nullptr);
            sqlite3_busy_timeout(db, kBusyTimeoutMs);
        }
    }
    ~ReadOnlyDatabase() { sqlite3_close(db); }
    ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
    ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;
    const LibraryRefusalSuspended unrefused;  // first: made before the connection, gone after
    sqlite3* db = nullptr;
};

}  // namespace

std::optional<int32_t> storedEmbeddingDimension(const std::string& db_path) {
    ReadOnlyDatabase file(db_path);
    if (file.db == nullptr) {
        return std::nullopt;
    }
    Statement first(file.db,
                    "SELECT length(embedding) FROM vectors WHERE length(embedding) > 0 LIMIT 1");
    if (!first.ok()) {
        return std::nullopt;  // not a database, or no vectors table: not a namespace's file
    }
    const int stepped = sqlite3_step(first.get());
    if (stepped == SQLITE_DONE) {
        return 0;
    }
    if (stepped != SQLITE_ROW) {
        return std::nullopt;
    }
    return static_cast<int32_t>(sqlite3_column_int64(first.get(), 0) /
                                static_cast<int64_t>(kFloatBytes));
}

std::optional<uint64_t> storedDocumentCount(const std::string& db_path) {
    ReadOnlyDatabase file(db_path);
    if (file.db == nullptr) {
        return std::nullopt;
    }
    Statement counting(file.db, "SELECT COUNT(*) FROM vectors");
    if (!counting.ok() || sqlite3_step(counting.get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(sqlite3_column_int64(counting.get(), 0));
}

}  // namespace korvax::data
