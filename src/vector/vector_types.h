#pragma once

// The plain records of vector storage: stored chunks, hits, namespaces, add and search requests
// and responses, the service's counters and its configuration, with their JSON forms.
//
// Readers (`fromJson`) start from the record's defaults, return them for a value that is not a
// JSON object, read each known key only when present and let the JSON library's type error
// escape for a present key of the wrong type. Integers of what only requests carry (documents to
// add, searches) are read by the one checked reading (integerField); records that are also stored
// (namespaces, the configuration) read them by the rule of the `source` their caller names: the
// routes pass kRequest, stored files are read as earlier builds read them. Writers (`toJson`)
// write every key, always.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_numbers.h"
#include "vector/embedding_defaults.h"
#include "vector/vector_metadata.h"

namespace korvax::data {

class JsonInput;

inline constexpr const char* kDefaultVectorStoragePath = "/var/lib/korvax/vectors";
// Backend value that selects the in-memory backend; every other value selects SQLite.
inline constexpr int32_t kMemoryVectorBackend = 3;

// One stored chunk of text.
struct VectorDocument {
    std::string id;
    std::string content;
    std::string source;
    std::string namespace_id;
    VectorMetadata metadata;
    std::vector<float> embedding;
    int64_t created_at = 0;  // ms since the Unix epoch
    int64_t updated_at = 0;
    int32_t chunk_index = 0;
    int32_t total_chunks = 1;

    // Ten keys; the vector itself is never written, only its length as "embedding_dim".
    nlohmann::json toJson() const;
    static VectorDocument fromJson(const nlohmann::json& j);
};

// One hit of a similarity search (score = cosine, distance = 1 - score) or a text search (1, 0).
struct VectorSearchResult {
    VectorDocument document;
    float score = 0.0f;
    float distance = 0.0f;
};

// The metadata of one namespace of one tenant.
struct VectorNamespace {
    std::string id;
    std::string tenant_id;
    std::string name;
    std::string description;
    int64_t document_count = 0;
    int64_t total_chunks = 0;
    int32_t embedding_dim = 0;
    int32_t metric = 0;  // stored only: searches always use cosine similarity
    int64_t created_at = 0;
    int64_t updated_at = 0;

    nlohmann::json toJson() const;
    // "namespace_id" stands in for "id" when "id" is absent or empty.
    static VectorNamespace fromJson(const nlohmann::json& j,
                                    IntegerSource source = IntegerSource::kStored);
    // As above from a document read for this record alone: its texts are taken out of it, not
    // copied (a long one is held once).
    static VectorNamespace fromJson(nlohmann::json&& j,
                                    IntegerSource source = IntegerSource::kStored);
    // The keys fromJson reads: a request body's other members are passed over unbuilt.
    inline static const std::set<std::string> kMembers = {
        "id",           "namespace_id",  "tenant_id", "name",       "description", "document_count",
        "total_chunks", "embedding_dim", "metric",    "created_at", "updated_at"};
};

struct VectorSearchRequest {
    std::string tenant_id;
    std::string namespace_id;
    std::string query;                   // embedded when query_embedding is empty
    std::vector<float> query_embedding;  // used unchanged when not empty (never empty when sent)
    int32_t top_k = 500;
    float min_score = 0.0f;
    TextMap filter;  // every pair must equal the document's metadata entry
    bool include_content = true;
    bool include_embedding = false;

    static VectorSearchRequest fromJson(const nlohmann::json& j);
    // The keys fromJson reads: a request body's other members are passed over unbuilt.
    inline static const std::set<std::string> kMembers = {
        "tenant_id", "namespace_id", "query",           "query_embedding",  "top_k",
        "min_score", "filter",       "include_content", "include_embedding"};
};

struct VectorSearchResponse {
    bool success = false;
    std::string error;
    std::vector<VectorSearchResult> results;  // best first
    int64_t search_time_ms = 0;
    int32_t total_searched = 0;
    // Whose fault a failure is, set with `error`; the route answers as the other vector routes
    // answer the same failure. Not written.
    enum class Fault {
        kNone,
        kRequest,           // no query, or a query vector of the wrong dimension: 400
        kMissingNamespace,  // 404
        kEmbedder,          // the embedding server failed the query text: 502
    };
    Fault fault = Fault::kNone;

    nlohmann::json toJson() const;
};

struct VectorAddRequest {
    std::string tenant_id;
    std::string namespace_id;
    std::vector<VectorDocument> documents;
    bool generate_embeddings = true;

    static VectorAddRequest fromJson(const nlohmann::json& j);
    // The request a JSON text gives, read as the text is parsed (with the nesting limit): the
    // same request, and the same errors in the same order, as fromJson of the parsed text, but
    // each element of an array of "documents" is a JSON tree only until it is read, so a batch
    // costs its documents' values, not its text's tree. Throws the library's parse error,
    // JsonNestingTooDeep, JsonInputUnreadable and what fromJson throws.
    static VectorAddRequest fromJsonText(JsonInput& input);
    // fromJsonText of the text of a file, its long strings read aside (a metadata string of
    // megabytes is held once, as its stored text); a text that does not read so is read again
    // as fromJsonText reads it, so what it throws is the same.
    static VectorAddRequest fromJsonFile(int fd);
};

// The members of an ingest body that its route reads.
struct IngestBody {
    // "tenant_id", "namespace_id", "text" and "source": an object of those present, each the
    // value the parsed text holds (the last of a name); for a text that is no object, an empty
    // value of its kind, so reading a member fails as on the parsed text.
    nlohmann::json members;
    // "metadata" when present (the last of the name), as VectorMetadata of readTextMap(value,
    // metadataValueText) of the parsed value.
    std::optional<VectorMetadata> metadata;
};

// The members of an ingest body in the file `fd` that its route reads, read as the text is
// parsed (with the nesting limit), every other member passed over. The string of "text" is
// decoded by itself into exactly its room, so a long text costs its length once, not the
// parser's copies of it; "metadata" is read into its stored text, never into a tree. Throws the
// library's parse error, JsonNestingTooDeep and JsonInputUnreadable.
IngestBody ingestBodyMembers(int fd);

struct VectorAddResponse {
    bool success = false;
    std::string error;
    std::vector<std::string> ids;  // request order, generated ids included
    int32_t added_count = 0;
    int32_t skipped_count = 0;  // never set: the service skips nothing
    int64_t process_time_ms = 0;

    nlohmann::json toJson() const;
};

// The service's counters, changed by request threads with atomic additions and no lock. The
// document they write is therefore no consistent snapshot across counters.
struct VectorStorageMetrics {
    std::atomic<int64_t> total_documents{0};  // added minus deleted; may go below zero
    std::atomic<int64_t> total_embeddings{0};
    std::atomic<int64_t> total_searches{0};
    std::atomic<int64_t> total_adds{0};
    std::atomic<int64_t> total_deletes{0};
    std::atomic<int64_t> total_embedding_time_ms{0};
    std::atomic<int64_t> total_search_time_ms{0};
    std::atomic<int64_t> errors{0};

    nlohmann::json toJson() const;
};

// Which embedding provider the service builds.
struct EmbeddingConfig {
    int32_t type = 0;  // 0: remote server ("ollama"); anything else: local hashing ("local")
    std::string url = kDefaultEmbeddingUrl;
    std::string model = kDefaultEmbeddingModel;
    std::string api_key;  // kept in memory only: never written, used by no provider
    int32_t dimension = kDefaultEmbeddingDimension;
    int32_t batch_size = 32;  // stored only

    // Five keys; never "api_key".
    nlohmann::json toJson() const;
    static EmbeddingConfig fromJson(const nlohmann::json& j);
    // The members present in `j` read over `base`; the rest keep base's values.
    static EmbeddingConfig fromJson(const nlohmann::json& j, const EmbeddingConfig& base,
                                    IntegerSource source = IntegerSource::kStored);
};

struct VectorStorageConfig {
    bool enabled = false;
    int32_t backend = 0;  // kMemoryVectorBackend: memory; anything else: SQLite
    std::string storage_path = kDefaultVectorStoragePath;
    EmbeddingConfig embedding;
    std::string chromadb_url;       // stored only
    int32_t chunk_size = 500;       // bytes
    int32_t chunk_overlap = 50;     // bytes
    bool semantic_chunking = true;  // cut at sentence ends instead of fixed windows
    int32_t max_batch_size = 100;   // stored only
    int32_t search_threads = 4;     // threads one similarity search may split its scan over
    // Members a stored file held with a value of the wrong type, by setting name ("enabled",
    // "search_threads", "embedding.dimension", ...), each as the file held it; the setting itself
    // keeps the value it was read over. toJson writes each back in its place, so no write drops a
    // stored value, until a reading that names the setting replaces it. Filled only by
    // fromStoredJson.
    std::map<std::string, nlohmann::json> unreadable;
    // A stored storage_path the service does not follow (outside the vector path, a file, a
    // folder it cannot write in: storagePathError), with why; storage_path holds the vector path
    // in its place. Listed among the refused settings and written back as stored (toJson) until
    // a change names the storage path. Filled only where the stored settings are read
    // (storedVectorSettings).
    struct RefusedPath {
        std::string path;
        std::string reason;
    };
    std::optional<RefusedPath> refused_storage_path;

    // Ten keys; a member of `unreadable` as it was stored, and a refused storage path as it was
    // stored.
    nlohmann::json toJson() const;
    // A present "embedding" replaces the whole nested record with its own reading.
    static VectorStorageConfig fromJson(const nlohmann::json& j);
    // The members present in `j` read over `base` (the nested "embedding" member by member);
    // every absent member keeps base's value. `base` for a value that is not an object.
    static VectorStorageConfig fromJson(const nlohmann::json& j, const VectorStorageConfig& base,
                                        IntegerSource source = IntegerSource::kStored);
    // A stored file read as fromJson(j, base) reads it, except that a member of the wrong type
    // (an "embedding" that is no object included) stops nothing: the setting keeps base's value
    // and the member goes into `unreadable`; every other member is read.
    static VectorStorageConfig fromStoredJson(const nlohmann::json& j,
                                              const VectorStorageConfig& base);
    // The keys fromJson reads: a request body's other members are passed over unbuilt.
    inline static const std::set<std::string> kMembers = {
        "enabled",    "backend",       "storage_path",      "embedding",      "chromadb_url",
        "chunk_size", "chunk_overlap", "semantic_chunking", "max_batch_size", "search_threads"};
};

// Where the setting `name` ("search_threads", "embedding.dimension") lies in a configuration
// document.
nlohmann::json::json_pointer vectorSettingPointer(const std::string& name);
// Writes each member of `unreadable` into `document` (a configuration document) in its place, as
// it was stored; a member of "embedding" only while that is an object there.
void putUnreadableSettings(const std::map<std::string, nlohmann::json>& unreadable,
                           nlohmann::json& document);

// Reads a text map: an object gives one entry per member, an array one per element keyed by
// its position, null none, any other value one entry under the empty key. `value_text` turns
// each item's value into text.
template <typename ValueText>
TextMap readTextMap(const nlohmann::json& value, ValueText value_text) {
    TextMap map;
    for (const auto& item : value.items()) {
        map[item.key()] = value_text(item.value());
    }
    return map;
}

// A metadata value as text: a string as it is, any other value as its compact JSON text with
// invalid UTF-8 written as U+FFFD.
std::string metadataValueText(const nlohmann::json& value);

// A JSON number, true or false as a 32-bit float (the nearest one; beyond the float range,
// infinite). Any other value raises the JSON library's type error.
float floatFromJson(const nlohmann::json& value);

// Compact JSON that never throws on invalid UTF-8 (written as U+FFFD).
std::string dumpReplacing(const nlohmann::json& value, int indent = -1);

}  // namespace korvax::data
