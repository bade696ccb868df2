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

// Ranges of the integer settings of vector storage (each also in the README). The backend: 0 to 2
// name SQLite as earlier builds numbered its kinds, kMemoryVectorBackend the in-memory one. The
// embedding type: 0 the remote server, kLocalEmbeddingType the local hashing provider. The batch
// sizes are stored only.
inline constexpr int32_t kMaxVectorBackend = kMemoryVectorBackend;
inline constexpr int32_t kLocalEmbeddingType = 1;
inline constexpr int32_t kMaxStoredBatchSize = 65536;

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
// embedding URL and a chromadb_url (each when not empty) that peerUrlError accepts, a chunk
// overlap below the chunk size (a negative chunk size means no limit and takes any overlap), and
// each integer setting within its range (search_threads 1..kMaxSearchThreads, backend
// 0..kMaxVectorBackend, embedding.type 0..kLocalEmbeddingType, embedding.batch_size and
// max_batch_size 1..kMaxStoredBatchSize; the message names the member). Where `kept` is given (the
// settings in force), a setting equal to the one kept is not judged again: a stored value refused
// by today's check is reported (refusedVectorSettings) and stood in for (usableVectorSettings),
// never a reason to refuse a change of other settings or to stop the service at start.
std::string vectorConfigError(const VectorStorageConfig& config,
                              const VectorStorageConfig* kept = nullptr);
// A stored setting the check refuses, or a stored member of the wrong type
// (VectorStorageConfig::unreadable): which ("embedding.url", "chromadb_url",
// "embedding.dimension", "chunk_overlap", "search_threads", ...), its value as answers show it
// (credentials masked; a member of the wrong type as its JSON text), why, and the value the
// service works with in its place (usableVectorSettings; empty for a URL, whose peer is never
// reached).
struct RefusedVectorSetting {
    std::string field;
    std::string value;
    std::string reason;
    std::string in_force;
};
// The settings of `config` that vectorConfigError refuses: the members of the wrong type, the
// URLs, the embedding dimension ("embedding.dimension"), the chunking ("chunk_overlap", with
// chunk_size below it), then the integer settings out of their ranges.
std::vector<RefusedVectorSetting> refusedVectorSettings(const VectorStorageConfig& config);
// `config` as the service works with it: a refused dimension, chunking or integer setting gives
// way to its default (768; 500 bytes with 50 overlapping; 4 search threads, ...) until a change
// replaces it; an embedding type out of range keeps the local provider earlier builds made of it.
// A member of the wrong type already holds the value it was read over. Refused URLs stay: their
// peers are never reached.
VectorStorageConfig usableVectorSettings(const VectorStorageConfig& config);
// The backend kind the service works with for `config` (usableVectorSettings): what the health
// and metrics answers and the start's log line report, never a refused stored value.
int32_t vectorBackendInForce(const VectorStorageConfig& config);
// The same as the configuration and health answers show them:
// [{"field", "value", "reason", "in_force"}] ("in_force" left out for a URL).
nlohmann::json refusedVectorSettingsJson(const VectorStorageConfig& config);
// An embedding to be stored or searched with: exactly `dimension` values, each finite. `what`
// names it in the message ("query_embedding", "Embedding of document 3").
std::string embeddingValuesError(const std::vector<float>& embedding, int32_t dimension,
                                 const std::string& what);
// Why `path` cannot serve as the storage directory: it exists and is no directory, or the daemon
// cannot write in it (or, where it does not exist yet, in the nearest folder above that does).
// Empty when it can. Part of storagePathError.
std::string storageDirectoryError(const std::string& path);
// A storage path asked for or stored: inside `root` (the folder itself or below it) once ".",
// ".." and the symbolic links of the part that exists are resolved, and a directory the daemon
// can write in (storageDirectoryError). A stored one refused gives way to `root`
// (VectorStorageConfig::refused_storage_path).
std::string storagePathError(const std::string& root, const std::string& path);

}  // namespace korvax::data
