// The ingest path of the vector service: chunking, document ids, embedding and storing.
#include <chrono>
#include <mutex>
#include <random>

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

bool isBlank(const std::string& piece) {
    for (char c : piece) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return true;
}

std::vector<std::string> splitSentences(const std::string& text) {
    std::vector<std::string> sentences;
    std::string piece;
    for (char c : text) {
        piece += c;
        if (endsSentence(c)) {
            if (!isBlank(piece)) {
                sentences.push_back(piece);
            }
            piece.clear();
        }
    }
    if (!isBlank(piece)) {
        sentences.push_back(piece);
    }
    return sentences;
}

std::vector<std::string> joinSentences(const std::vector<std::string>& sentences,
                                       int32_t chunk_size, int32_t chunk_overlap,
                                       size_t max_chunks) {
    std::vector<std::string> chunks;
    if (sentences.empty()) {
        return chunks;
    }
    // Sizes compare as unsigned, so a negative chunk size is no limit at all.
    const auto limit = static_cast<size_t>(static_cast<int64_t>(chunk_size));
    std::string chunk;
    for (const std::string& sentence : sentences) {
        if (!chunk.empty() && chunk.size() + sentence.size() > limit) {
            chunks.push_back(chunk);
            if (chunks.size() > max_chunks) {
                return chunks;
            }
            if (chunk_overlap >= 1 && chunk.size() > static_cast<size_t>(chunk_overlap)) {
                chunk = chunk.substr(chunk.size() - static_cast<size_t>(chunk_overlap));
            } else {
                chunk.clear();
            }
        }
        chunk += sentence;
    }
    chunks.push_back(chunk);
    return chunks;
}

// Fixed byte windows. A step below 1 (an overlap as large as the window or larger) ends the walk
// after the first window instead of never advancing.
std::vector<std::string> fixedWindows(const std::string& text, int32_t chunk_size,
                                      int32_t chunk_overlap, size_t max_chunks) {
    std::vector<std::string> chunks;
    const int64_t step = static_cast<int64_t>(chunk_size) - chunk_overlap;
    const size_t window = chunk_size < 0 ? text.size() : static_cast<size_t>(chunk_size);
    size_t start = 0;
    while (true) {
        const size_t end = std::min(start + window, text.size());
        chunks.push_back(text.substr(start, end - start));
        if (end == text.size() || step < 1 || chunks.size() > max_chunks) {
            break;
        }
        start += static_cast<size_t>(step);
        if (start >= text.size()) {
            break;
        }
    }
    return chunks;
}

}  // namespace

std::vector<std::string> VectorStorageService::chunkText(const std::string& text,
                                                         size_t max_chunks) const {
    if (text.empty()) {
        return {};
    }
    const VectorStorageConfig config = getConfig();
    if (config.semantic_chunking) {
        return joinSentences(splitSentences(text), config.chunk_size, config.chunk_overlap,
                             max_chunks);
    }
    return fixedWindows(text, config.chunk_size, config.chunk_overlap, max_chunks);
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
    std::vector<VectorDocument> documents = request.documents;
    const auto current = provider();
    if (request.generate_embeddings && current) {
        std::vector<std::string> texts;
        std::vector<size_t> owners;
        for (size_t i = 0; i < documents.size(); ++i) {
            if (documents[i].embedding.empty()) {
                texts.push_back(documents[i].content);
                owners.push_back(i);
            }
        }
        if (!texts.empty()) {
            const auto embed_start = std::chrono::steady_clock::now();
            std::string cause;
            std::vector<Embedding> vectors = current->embedBatch(texts, &cause);
            metrics_.total_embedding_time_ms += millisSince(embed_start);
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
    const std::vector<std::string> chunks = chunkText(text, kMaxIngestChunks);
    if (chunks.size() > kMaxIngestChunks) {
        VectorAddResponse refused;
        refused.error = "Text gives more than " + std::to_string(kMaxIngestChunks) +
                        " chunks; raise chunk_size or lower chunk_overlap";
        ++metrics_.errors;
        return refused;
    }
    VectorAddRequest request;
    request.tenant_id = tenant_id;
    request.namespace_id = namespace_id;
    request.generate_embeddings = true;
    for (size_t i = 0; i < chunks.size(); ++i) {
        VectorDocument document;
        document.content = chunks[i];
        document.source = source;
        document.metadata = metadata;
        document.chunk_index = static_cast<int32_t>(i);
        document.total_chunks = static_cast<int32_t>(chunks.size());
        request.documents.push_back(std::move(document));
    }
    return addDocuments(request);
}

}  // namespace korvax::data
