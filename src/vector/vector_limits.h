#pragma once

// Limits of what a client may store in vector storage and the checks that enforce them. Each
// check returns the empty text when the value is within its limits, else the message a request
// is refused with (it names the limit).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vector/vector_types.h"

namespace korvax::data {

// Longest tenant or namespace id, counted in its file-name form (escapeVectorId: "/", "\",
// "_", "%" and control bytes take three bytes each). Two such ids, "_", ".db" and the
// "-journal" SQLite adds for its journal stay within the 255-byte limit of a file name, so
// every id within it names a database that can be opened.
inline constexpr size_t kMaxVectorIdFileBytes = 121;
inline constexpr size_t kMaxNamespaceNameBytes = 256;
inline constexpr size_t kMaxNamespaceDescriptionBytes = 4096;
// Most chunks one ingest may cut its text into; each chunk is one embedding request and one
// stored document. A text as large as the ingest route's body limit (64 MiB) at the default
// chunking (500 bytes, 50 overlapping) gives about 149,000: it must pass, while a tiny step
// (an overlap just below the size) over the same text is refused before any embedding is made.
inline constexpr size_t kMaxIngestChunks = 150000;
// Most bytes one ingest may store: its chunks' text, their embeddings and the copy of its
// metadata every chunk carries. The route's largest text at the default chunking makes about
// 530 MB with small metadata; large metadata copied into every chunk would otherwise write
// thousands of times the body to the namespace's file (the batches bound memory, not disk).
inline constexpr uint64_t kMaxIngestStoredBytes = 1ULL << 30;
// Most threads one similarity search splits its scan over (the configured `search_threads`
// is held within 1 and this).
inline constexpr int32_t kMaxSearchThreads = 64;

// An id of a pair already kept (a record or a database file): within kMaxVectorIdFileBytes in
// its file-name form. `kind` is "Tenant" or "Namespace".
std::string vectorIdError(const std::string& id, const char* kind);
// An id a namespace is created under (its own, and its tenant's): vectorIdError, then the rule
// every record id follows (pathIdProblem: not empty, not "." or "..", no "/" or control
// characters, which no request path could name again). Namespaces an earlier build created under
// other ids stay listed and can be removed; none is created under them any more.
std::string newVectorIdError(const std::string& id, const char* kind);
// The id, name and description of a namespace to be created.
std::string namespaceRecordError(const VectorNamespace& ns);
// A configuration to be taken: embedding dimension within 1..kMaxEmbeddingDimension, an
// embedding URL and a chromadb_url (each when not empty) that peerUrlError accepts, and a chunk
// overlap below the chunk size (a negative chunk size means no limit and takes any overlap).
// Where `kept` is given (the settings in force), a URL, a dimension or a chunking equal to the one
// kept is not judged again: a stored value refused by today's check is reported
// (refusedVectorSettings) and stood in for (usableVectorSettings), never a reason to refuse a
// change of other settings or to stop the service at start.
std::string vectorConfigError(const VectorStorageConfig& config,
                              const VectorStorageConfig* kept = nullptr);
// A stored setting the check refuses: which ("embedding.url", "chromadb_url",
// "embedding.dimension", "chunk_overlap"), its value as answers show it (credentials masked) and
// why.
struct RefusedVectorSetting {
    std::string field;
    std::string value;
    std::string reason;
};
// The settings of `config` that vectorConfigError refuses: the URLs, then the embedding dimension
// ("embedding.dimension") and the chunking ("chunk_overlap", with chunk_size below it).
std::vector<RefusedVectorSetting> refusedVectorSettings(const VectorStorageConfig& config);
// `config` as the service works with it: a refused dimension or chunking gives way to the
// default (768; 500 bytes with 50 overlapping) until a change replaces it. Refused URLs stay: their
// peers are never reached.
VectorStorageConfig usableVectorSettings(const VectorStorageConfig& config);
// The same as the configuration and health answers show them: [{"field", "value", "reason"}].
nlohmann::json refusedVectorSettingsJson(const VectorStorageConfig& config);
// An embedding to be stored or searched with: exactly `dimension` values, each finite. `what`
// names it in the message ("query_embedding", "Embedding of document 3").
std::string embeddingValuesError(const std::vector<float>& embedding, int32_t dimension,
                                 const std::string& what);
// A storage path a request asks for: inside `root` (the folder itself or below it) once ".",
// ".." and the symbolic links of the part that exists are resolved.
std::string storagePathError(const std::string& root, const std::string& path);

}  // namespace korvax::data
