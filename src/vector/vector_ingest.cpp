// The ingest path of the vector service: chunking, document ids, embedding and storing.
#include <algorithm>
#include <chrono>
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
// ingest would make of them (each chunk's text plus its embedding), and keeps their texts only
// when asked to. A walk stops as soon as add answers false (one chunk past the limit).
class ChunkCollector {
  public:
    ChunkCollector(const ChunkLimits& limits, bool keep) : limits_(limits), keep_(keep) {}
    bool keeps() const { return keep_; }
    // One chunk of `length` bytes; its text when the collector keeps texts. False once the
    // chunk limit is passed.
    bool add(size_t length, std::string text) {
        result_.made_bytes += length + limits_.bytes_per_chunk;
        ++result_.chunk_count;
        if (keep_) {
            result_.chunks.push_back(std::move(text));
        }
        result_.too_many_chunks = result_.chunk_count > limits_.max_chunks;
        return !result_.too_many_chunks;
    }
    CutText take() { return std::move(result_); }

  private:
    const ChunkLimits limits_;
    const bool keep_;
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

}  // namespace

CutText VectorStorageService::cutText(const std::string& text, const ChunkLimits& limits,
                                      bool keep) const {
    ChunkCollector collector(limits, keep);
    if (!text.empty()) {
        // A stored chunking today's check refuses gives way to the default until replaced.
        const VectorStorageConfig config = usableVectorSettings(getConfig());
        if (config.semantic_chunking) {
            joinSentences(text, config.chunk_size, config.chunk_overlap, collector);
        } else {
            fixedWindows(text, config.chunk_size, config.chunk_overlap, collector);
        }
    }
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
    for (const auto& [id, kind] :
         {std::pair{&request.tenant_id, "Tenant"}, std::pair{&request.namespace_id, "Namespace"}}) {
        if (const std::string error = vectorIdError(*id, kind); !error.empty()) {
            return refuse(error);
        }
    }
    // The dimension every embedding must have: the namespace's; for a namespace this add
    // creates, that of the first embedding the add gives, else the provider's.
    int32_t dimension = 0;
    if (const auto existing = namespaceDimension(request.tenant_id, request.namespace_id)) {
        dimension = *existing;
    } else {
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
        response.success = true;
        response.added_count = static_cast<int32_t>(documents.size());
        metrics_.total_adds += response.added_count;
        metrics_.total_documents += response.added_count;
        metrics_.total_embeddings += response.added_count;
        enforceIndexBudget();  // a loaded index grew
    } else {
        response.error = "Failed to add documents to backend";
        ++metrics_.errors;
    }
    response.process_time_ms = millisSince(start);
    return response;
}

VectorAddResponse VectorStorageService::addText(const std::string& tenant_id,
                                                const std::string& namespace_id,
                                                const std::string& text, const std::string& source,
                                                const TextMap& metadata) {
    // A text that gives too many chunks is refused before any chunk is made or embedded. What
    // the chunks, their embeddings and their copies of the metadata take is charged to the
    // request's memory account as they are made.
    ChunkLimits limits;
    limits.max_chunks = kMaxIngestChunks;
    const CutText counted = cutText(text, limits, /*keep=*/false);
    if (counted.too_many_chunks) {
        VectorAddResponse refused;
        refused.error = "Text gives more than " + std::to_string(kMaxIngestChunks) +
                        " chunks; raise chunk_size or lower chunk_overlap";
        ++metrics_.errors;
        return refused;
    }
    CutText cut = cutText(text, limits, /*keep=*/true);
    std::vector<std::string>& chunks = cut.chunks;
    VectorAddRequest request;
    request.tenant_id = tenant_id;
    request.namespace_id = namespace_id;
    request.generate_embeddings = true;
    for (size_t i = 0; i < chunks.size(); ++i) {
        VectorDocument document;
        document.content = std::move(chunks[i]);
        document.source = source;
        document.metadata = metadata;
        document.chunk_index = static_cast<int32_t>(i);
        document.total_chunks = static_cast<int32_t>(chunks.size());
        request.documents.push_back(std::move(document));
    }
    return addDocuments(std::move(request));
}

}  // namespace korvax::data
