// The ingest path of the vector service: chunking, document ids, embedding and storing.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <string_view>

#include "vector/embedding_defaults.h"
#include "vector/vector_clock.h"
#include "vector/vector_limits.h"
#include "vector/vector_storage.h"

namespace korvax::data {

namespace {

constexpr int kDocIdDigits = 16;
constexpr const char* kDocIdPrefix = "doc-";

bool endsSentence(char c) {
    return c == '.' || c == '!' || c == '?' || c == '\n';
}

bool isBlank(std::string_view piece) {
    for (char c : piece) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return true;
}

// Takes the chunks of one text as the walks below cut them: it counts them and the bytes the
// ingest would make of them (each chunk's text plus its embedding), and keeps their texts or
// hands each to `each` only when asked to. A walk stops as soon as add answers false (one chunk
// past the limit, or `each` answered false).
class ChunkCollector {
  public:
    using Each = std::function<bool(std::string text)>;
    ChunkCollector(const ChunkLimits& limits, bool keep, Each each = nullptr)
        : limits_(limits), keep_(keep), each_(std::move(each)) {}
    bool keeps() const { return keep_ || each_; }
    // One chunk of `length` bytes; its text when the collector keeps texts. False once the
    // chunk limit is passed.
    bool add(size_t length, std::string text) {
        result_.made_bytes += length + limits_.bytes_per_chunk;
        ++result_.chunk_count;
        result_.too_many_chunks = result_.chunk_count > limits_.max_chunks;
        if (each_) {
            return !result_.too_many_chunks && each_(std::move(text));
        }
        if (keep_) {
            result_.chunks.push_back(std::move(text));
        }
        return !result_.too_many_chunks;
    }
    CutText take() { return std::move(result_); }

  private:
    const ChunkLimits limits_;
    const bool keep_;
    const Each each_;
    CutText result_;
};

// Semantic mode: sentences (each ending at ".", "!", "?" or a line feed; pieces of white space
// only are dropped) joined greedily up to chunk_size with a byte overlap. Sentences are views of
// the text, never copies, and the chunk's text is built only when it is kept.
void joinSentences(const std::string& text, int32_t chunk_size, int32_t chunk_overlap,
                   ChunkCollector& collector) {
    // Sizes compare as unsigned, so a negative chunk size is no limit at all.
    const auto limit = static_cast<size_t>(static_cast<int64_t>(chunk_size));
    const std::string_view all(text);
    std::string chunk;
    size_t length = 0;  // of the chunk, kept or not
    bool any = false;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = start;
        while (end < all.size() && !endsSentence(all[end])) {
            ++end;
        }
        end = std::min(end + 1, all.size());  // the terminator stays with its sentence
        const std::string_view sentence = all.substr(start, end - start);
        start = end;
        if (isBlank(sentence)) {
            continue;
        }
        any = true;
        if (length > 0 && length + sentence.size() > limit) {
            if (!collector.add(length, chunk)) {
                return;
            }
            if (chunk_overlap >= 1 && length > static_cast<size_t>(chunk_overlap)) {
                if (collector.keeps()) {
                    chunk.erase(0, length - static_cast<size_t>(chunk_overlap));
                }
                length = static_cast<size_t>(chunk_overlap);
            } else {
                chunk.clear();
                length = 0;
            }
        }
        if (collector.keeps()) {
            chunk.append(sentence);
        }
        length += sentence.size();
    }
    if (any) {
        collector.add(length, std::move(chunk));
    }
}

// Fixed byte windows. A step below 1 (an overlap as large as the window or larger) ends the walk
// after the first window instead of never advancing.
void fixedWindows(const std::string& text, int32_t chunk_size, int32_t chunk_overlap,
                  ChunkCollector& collector) {
    const int64_t step = static_cast<int64_t>(chunk_size) - chunk_overlap;
    const size_t window = chunk_size < 0 ? text.size() : static_cast<size_t>(chunk_size);
    size_t start = 0;
    while (true) {
        const size_t end = std::min(start + window, text.size());
        std::string piece = collector.keeps() ? text.substr(start, end - start) : std::string();
        if (!collector.add(end - start, std::move(piece)) || end == text.size() || step < 1) {
            return;
        }
        start += static_cast<size_t>(step);
        if (start >= text.size()) {
            return;
        }
    }
}

// The ids of a pair an add names, by `rule` (vectorIdError for a namespace that exists,
// newVectorIdError for one the add creates): "" when both may be used, else why not.
std::string pairIdsError(const std::string& tenant_id, const std::string& namespace_id,
                         std::string (*rule)(const std::string&, const char*) = vectorIdError) {
    for (const auto& [id, kind] :
         {std::pair{&tenant_id, "Tenant"}, std::pair{&namespace_id, "Namespace"}}) {
        if (std::string error = rule(*id, kind); !error.empty()) {
            return error;
        }
    }
    return "";
}

constexpr const char* kSpoolNotWritten = "Failed to keep the chunks for storing";
constexpr const char* kSpoolNotRead = "Failed to read back the chunks for storing";

// One chunk in an ingest spool: this head, its text, then its embedding's values as they lie in
// memory (the spool is this process's own, read back by the same ingest).
struct SpooledChunkHead {
    uint64_t text_bytes = 0;
    uint64_t values = 0;
};

bool spoolChunk(IngestSpool& spool, const std::string& text, const Embedding& embedding) {
    const SpooledChunkHead head{text.size(), embedding.size()};
    return spool.write(reinterpret_cast<const char*>(&head), sizeof head) &&
           (text.empty() || spool.write(text.data(), text.size())) &&
           (embedding.empty() || spool.write(reinterpret_cast<const char*>(embedding.data()),
                                             embedding.size() * sizeof(float)));
}

// The chunk at *offset into the document's content and embedding; *offset then follows it.
bool readSpooledChunk(IngestSpool& spool, uint64_t* offset, VectorDocument& document) {
    SpooledChunkHead head;
    if (!spool.read(*offset, reinterpret_cast<char*>(&head), sizeof head)) {
        return false;
    }
    *offset += sizeof head;
    document.content.resize(static_cast<size_t>(head.text_bytes));
    if (head.text_bytes > 0 &&
        !spool.read(*offset, document.content.data(), document.content.size())) {
        return false;
    }
    *offset += head.text_bytes;
    document.embedding.resize(static_cast<size_t>(head.values));
    const size_t vector_bytes = document.embedding.size() * sizeof(float);
    if (vector_bytes > 0 &&
        !spool.read(*offset, reinterpret_cast<char*>(document.embedding.data()), vector_bytes)) {
        return false;
    }
    *offset += vector_bytes;
    return true;
}

// The chunks of `text` as the settings cut it, each handed to `collector`.
void walkChunks(const VectorStorageConfig& config, const std::string& text,
                ChunkCollector& collector) {
    if (text.empty()) {
        return;
    }
    if (config.semantic_chunking) {
        joinSentences(text, config.chunk_size, config.chunk_overlap, collector);
    } else {
        fixedWindows(text, config.chunk_size, config.chunk_overlap, collector);
    }
}

}  // namespace

CutText VectorStorageService::cutText(const std::string& text, const ChunkLimits& limits,
                                      bool keep) const {
    ChunkCollector collector(limits, keep);
    // A stored chunking today's check refuses gives way to the default until replaced.
    walkChunks(usableVectorSettings(getConfig()), text, collector);
    return collector.take();
}

std::vector<std::string> VectorStorageService::chunkText(const std::string& text,
                                                         size_t max_chunks) const {
    ChunkLimits limits;
    limits.max_chunks = max_chunks;
    return cutText(text, limits, /*keep=*/true).chunks;
}

std::string VectorStorageService::generateDocId() {
    // One generator for the process, seeded once from the random device.
    static std::mutex generator_mutex;  // guards generator
    static std::mt19937 generator{std::random_device{}()};
    static const char kHex[] = "0123456789abcdef";
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id = kDocIdPrefix;
    std::lock_guard<std::mutex> lock(generator_mutex);
    for (int i = 0; i < kDocIdDigits; ++i) {
        id += kHex[digit(generator)];
    }
    return id;
}

VectorAddResponse VectorStorageService::addDocuments(const VectorAddRequest& request) {
    return addDocuments(VectorAddRequest(request));
}

VectorAddResponse VectorStorageService::addDocuments(VectorAddRequest&& request) {
    VectorAddResponse response;
    const auto start = std::chrono::steady_clock::now();
    if (request.documents.empty()) {
        response.success = true;
        return response;
    }
    auto refuse = [&](const std::string& error) {
        response.error = error;
        ++metrics_.errors;
        return response;
    };
    if (const std::string error = pairIdsError(request.tenant_id, request.namespace_id);
        !error.empty()) {
        return refuse(error);
    }
    // The dimension every embedding must have: the namespace's; for a namespace this add
    // creates, that of the first embedding the add gives, else the provider's.
    int32_t dimension = 0;
    if (const auto existing = namespaceDimension(request.tenant_id, request.namespace_id)) {
        dimension = *existing;
    } else {
        if (const std::string error =
                pairIdsError(request.tenant_id, request.namespace_id, newVectorIdError);
            !error.empty()) {
            return refuse(error);
        }
        for (const VectorDocument& document : request.documents) {
            if (!document.embedding.empty()) {
                if (document.embedding.size() > static_cast<size_t>(kMaxEmbeddingDimension)) {
                    return refuse("Embedding of a new namespace has " +
                                  std::to_string(document.embedding.size()) + " values; at most " +
                                  std::to_string(kMaxEmbeddingDimension));
                }
                dimension = static_cast<int32_t>(document.embedding.size());
                break;
            }
        }
    }
    if (dimension <= 0) {
        dimension = providerDimension();
    }
    std::vector<VectorDocument> documents = std::move(request.documents);
    const auto current = provider();
    if (request.generate_embeddings && current) {
        std::vector<std::string> texts;
        std::vector<size_t> owners;
        for (size_t i = 0; i < documents.size(); ++i) {
            if (documents[i].embedding.empty()) {
                // Lent to the provider and given back: a text is never held twice.
                texts.push_back(std::move(documents[i].content));
                owners.push_back(i);
            }
        }
        if (!texts.empty()) {
            const auto embed_start = std::chrono::steady_clock::now();
            std::string cause;
            std::vector<Embedding> vectors = current->embedBatch(texts, &cause);
            metrics_.total_embedding_time_ms += millisSince(embed_start);
            for (size_t i = 0; i < owners.size(); ++i) {
                documents[owners[i]].content = std::move(texts[i]);
            }
            if (vectors.size() != texts.size()) {
                return refuse("Embedding generation failed: " +
                              (cause.empty() ? std::string("no vectors") : cause));
            }
            for (size_t i = 0; i < owners.size(); ++i) {
                documents[owners[i]].embedding = std::move(vectors[i]);
            }
        }
    }
    auto embeddingsError = [&documents](int32_t wanted) {
        for (size_t i = 0; i < documents.size(); ++i) {
            if (documents[i].embedding.empty()) {
                continue;  // stored without a vector: never found by a similarity search
            }
            std::string error = embeddingValuesError(documents[i].embedding, wanted,
                                                     "Embedding of document " + std::to_string(i));
            if (!error.empty()) {
                return error;
            }
        }
        return std::string();
    };
    if (const std::string error = embeddingsError(dimension); !error.empty()) {
        return refuse(error);
    }
    const OpenedBackend opened =
        openBackend(request.tenant_id, request.namespace_id, /*create_record=*/true, dimension);
    if (!opened.backend) {
        return refuse("Failed to get vector backend");
    }
    if (opened.dimension != dimension) {
        // Another request created the namespace meanwhile, with its own dimension.
        if (const std::string error = embeddingsError(opened.dimension); !error.empty()) {
            return refuse(error);
        }
    }
    const auto& backend = opened.backend;
    const int64_t now = epochMillis();
    for (VectorDocument& document : documents) {
        if (document.id.empty()) {
            document.id = generateDocId();
        }
        document.namespace_id = request.namespace_id;
        if (document.created_at == 0) {
            document.created_at = now;
        }
        document.updated_at = now;
        response.ids.push_back(document.id);
    }
    if (backend->add(documents)) {
        countAdded(response, documents.size());
    } else {
        response.error = "Failed to add documents to backend";
        ++metrics_.errors;
    }
    response.process_time_ms = millisSince(start);
    return response;
}

void VectorStorageService::countAdded(VectorAddResponse& response, size_t count) {
    response.success = true;
    response.added_count = static_cast<int32_t>(count);
    metrics_.total_adds += response.added_count;
    metrics_.total_documents += response.added_count;
    metrics_.total_embeddings += response.added_count;
    enforceIndexBudget();  // a loaded index grew
}

bool MemoryIngestSpool::write(const char* data, size_t size) {
    bytes_.append(data, size);
    return true;
}

bool MemoryIngestSpool::read(uint64_t offset, char* data, size_t size) {
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
        return false;
    }
    if (size > 0) {
        std::memcpy(data, bytes_.data() + offset, size);
    }
    return true;
}

VectorAddResponse VectorStorageService::addText(const std::string& tenant_id,
                                                const std::string& namespace_id, std::string text,
                                                const std::string& source,
                                                const VectorMetadata& metadata,
                                                IngestSpool* spool) {
    // A text that gives too many chunks is refused before any chunk is made or embedded. Both
    // walks cut with the same settings (a stored chunking today's check refuses gives way to
    // the default until replaced).
    const VectorStorageConfig chunking = usableVectorSettings(getConfig());
    ChunkLimits limits;
    limits.max_chunks = kMaxIngestChunks;
    ChunkCollector counter(limits, /*keep=*/false);
    walkChunks(chunking, text, counter);
    const CutText counted = counter.take();
    VectorAddResponse response;
    if (counted.too_many_chunks) {
        response.error = "Text gives more than " + std::to_string(kMaxIngestChunks) +
                         " chunks; raise chunk_size or lower chunk_overlap";
        ++metrics_.errors;
        return response;
    }
    // From here as addDocuments stores the chunks as documents without embeddings, with the same
    // checks in the same order, answers and errors; only a batch of chunks and their vectors is
    // in memory at a time (what it allocates is charged to the request's memory account).
    const auto start = std::chrono::steady_clock::now();
    if (counted.chunk_count == 0) {
        response.success = true;
        return response;
    }
    auto refuse = [&](const std::string& error) {
        response.ids.clear();  // nothing of them is stored
        response.error = error;
        ++metrics_.errors;
        return response;
    };
    if (const std::string error = pairIdsError(tenant_id, namespace_id); !error.empty()) {
        return refuse(error);
    }
    const std::optional<int32_t> existing = namespaceDimension(tenant_id, namespace_id);
    if (!existing) {
        if (const std::string error = pairIdsError(tenant_id, namespace_id, newVectorIdError);
            !error.empty()) {
            return refuse(error);
        }
    }
    int32_t dimension = existing.value_or(0);
    if (dimension <= 0) {
        dimension = providerDimension();
    }
    // Each chunk stores the metadata's text; in memory the chunks share it.
    const uint64_t metadata_bytes = metadata.text().size();
    const uint64_t stored_bytes =
        counted.made_bytes +
        counted.chunk_count *
            (metadata_bytes + static_cast<uint64_t>(std::max(dimension, 0)) * sizeof(float));
    if (stored_bytes > kMaxIngestStoredBytes) {
        return refuse("Text and metadata would store " + std::to_string(stored_bytes) +
                      " bytes in " + std::to_string(counted.chunk_count) +
                      " chunks (each with its embedding and a copy of the metadata), more than "
                      "one ingest may store (limit 1 GiB); shorten the metadata or the text");
    }

    // Cut, embedded and spooled a batch at a time. An embedding that cannot be made ends the
    // walk; one of another length than the dimension is reported once every chunk is embedded,
    // as addDocuments reports it after its one call of the provider.
    MemoryIngestSpool in_memory;
    IngestSpool& kept = spool != nullptr ? *spool : in_memory;
    const auto current = provider();
    std::vector<std::string> batch;
    size_t batch_bytes = 0;
    size_t embedded = 0;
    std::string failure;
    std::string dimension_error;
    auto embedBatch = [&]() {
        std::vector<Embedding> vectors;
        if (current && !batch.empty()) {
            const auto embed_start = std::chrono::steady_clock::now();
            std::string cause;
            vectors = current->embedBatch(batch, &cause);
            metrics_.total_embedding_time_ms += millisSince(embed_start);
            if (vectors.size() != batch.size()) {
                failure = "Embedding generation failed: " +
                          (cause.empty() ? std::string("no vectors") : cause);
                return false;
            }
        }
        const Embedding none;
        for (size_t i = 0; i < batch.size(); ++i) {
            const Embedding& vector = vectors.empty() ? none : vectors[i];
            if (dimension_error.empty() && !vector.empty()) {
                dimension_error = embeddingValuesError(
                    vector, dimension, "Embedding of document " + std::to_string(embedded + i));
            }
            if (dimension_error.empty() && !spoolChunk(kept, batch[i], vector)) {
                failure = kSpoolNotWritten;
                return false;
            }
        }
        embedded += batch.size();
        batch.clear();
        batch_bytes = 0;
        return true;
    };
    ChunkCollector cutter(limits, /*keep=*/false, [&](std::string chunk) {
        if (!batch.empty() && batch_bytes + chunk.size() > kIngestBatchBytes && !embedBatch()) {
            return false;
        }
        batch_bytes += chunk.size();
        batch.push_back(std::move(chunk));
        return batch.size() < kIngestBatchChunks || embedBatch();
    });
    walkChunks(chunking, text, cutter);
    if (failure.empty()) {
        embedBatch();
    }
    text = std::string();  // the chunks are in the spool
    if (!failure.empty()) {
        return refuse(failure);
    }
    if (!dimension_error.empty()) {
        return refuse(dimension_error);
    }

    // Read back and stored a batch at a time, as one change of the backend.
    const OpenedBackend opened =
        openBackend(tenant_id, namespace_id, /*create_record=*/true, dimension);
    if (!opened.backend) {
        return refuse("Failed to get vector backend");
    }
    const int64_t now = epochMillis();
    const auto total = static_cast<int32_t>(counted.chunk_count);
    uint64_t offset = 0;
    size_t stored = 0;
    std::string store_error;
    const bool added = opened.backend->addBatches([&](std::vector<VectorDocument>& next) {
        size_t bytes = 0;
        while (stored < counted.chunk_count && next.size() < kIngestBatchChunks &&
               bytes < kIngestBatchBytes) {
            VectorDocument document;
            if (!readSpooledChunk(kept, &offset, document)) {
                store_error = kSpoolNotRead;
                return false;
            }
            if (opened.dimension != dimension && !document.embedding.empty()) {
                // Another request created the namespace meanwhile, with its own dimension.
                store_error =
                    embeddingValuesError(document.embedding, opened.dimension,
                                         "Embedding of document " + std::to_string(stored));
                if (!store_error.empty()) {
                    return false;
                }
            }
            document.id = generateDocId();
            document.source = source;
            document.metadata = metadata;
            document.namespace_id = namespace_id;
            document.chunk_index = static_cast<int32_t>(stored);
            document.total_chunks = total;
            document.created_at = now;
            document.updated_at = now;
            bytes += document.content.size();
            response.ids.push_back(document.id);
            next.push_back(std::move(document));
            ++stored;
        }
        return true;
    });
    if (!store_error.empty()) {
        return refuse(store_error);
    }
    if (added) {
        countAdded(response, stored);
    } else {
        response.ids.clear();
        response.error = "Failed to add documents to backend";
        ++metrics_.errors;
    }
    response.process_time_ms = millisSince(start);
    return response;
}

}  // namespace korvax::data
