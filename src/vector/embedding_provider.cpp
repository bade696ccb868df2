#include "vector/embedding_provider.h"

#include <curl/curl.h>

#include <cmath>
#include <iostream>

#include "common/curl_transfer.h"

namespace korvax::data {

namespace {

using json = nlohmann::json;

constexpr long kEmbedTimeoutSeconds = 60;  // whole transfer of one text
constexpr long kProbeTimeoutSeconds = 5;   // whole availability probe
constexpr long kProbeConnectTimeoutSeconds = 2;
constexpr size_t kQuotedReplyBytes = 200;  // of an unexpected reply, in the log line
constexpr uint32_t kFnvOffsetBasis = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

CurlHandle newHandle() {
    initCurlOnce();
    return CurlHandle(curl_easy_init());
}

void logLine(const std::string& line) {
    std::cerr << line + "\n" << std::flush;
}

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// ---- remote ----------------------------------------------------------------------------------

std::unique_ptr<OllamaEmbeddingProvider> OllamaEmbeddingProvider::create(const std::string& url,
                                                                         const std::string& model,
                                                                         int32_t dimension) {
    if (dimension < 1) {
        return nullptr;
    }
    return std::unique_ptr<OllamaEmbeddingProvider>(
        new OllamaEmbeddingProvider(url, model, dimension));
}

OllamaEmbeddingProvider::OllamaEmbeddingProvider(std::string url, std::string model,
                                                 int32_t dimension)
    : url_(std::move(url)), model_(std::move(model)), dimension_(dimension) {}

Embedding OllamaEmbeddingProvider::embed(const std::string& text) {
    std::vector<Embedding> vectors = embedBatch({text});
    return vectors.empty() ? Embedding{} : std::move(vectors.front());
}

std::vector<Embedding> OllamaEmbeddingProvider::embedBatch(const std::vector<std::string>& texts) {
    std::vector<Embedding> vectors;
    if (texts.empty()) {
        return vectors;
    }
    CurlHandle curl = newHandle();
    if (!curl) {
        return vectors;
    }
    const std::string endpoint = url_ + "/api/embeddings";
    // One handle for the whole batch, so the connection can be reused between texts.
    for (const std::string& text : texts) {
        const std::string body = dumpReplacing(json{{"model", model_}, {"prompt", text}});
        PeerReply reply;
        std::unique_ptr<curl_slist, HeaderListDeleter> headers(
            curl_slist_append(nullptr, "Content-Type: application/json"));
        curl_easy_setopt(curl.get(), CURLOPT_URL, endpoint.c_str());
        applyTransferSafeguards(curl.get(), reply);
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kEmbedTimeoutSeconds);
        const CURLcode result = curl_easy_perform(curl.get());
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, nullptr);
        if (replyOverLimit(result, reply)) {
            logLine("[Embedding] " + replyTooLargeError("embedding server " + urlOrigin(endpoint)));
            vectors.emplace_back(static_cast<size_t>(dimension_), 0.0f);
            continue;
        }
        if (result != CURLE_OK) {
            logLine("[Embedding] CURL error connecting to " + endpoint + ": " +
                    curl_easy_strerror(result));
            vectors.emplace_back(static_cast<size_t>(dimension_), 0.0f);
            continue;
        }
        vectors.push_back(parseReply(endpoint, reply.body));
    }
    return vectors;
}

Embedding OllamaEmbeddingProvider::parseReply(const std::string& endpoint,
                                              const std::string& reply) const {
    const Embedding zeros(static_cast<size_t>(dimension_), 0.0f);
    json parsed;
    try {
        parsed = json::parse(reply);
    } catch (const json::exception& error) {
        logLine("[Embedding] Parse error from " + endpoint + ": " + error.what());
        return zeros;
    }
    if (!parsed.is_object() || !parsed.contains("embedding") || !parsed["embedding"].is_array()) {
        logLine("[Embedding] Unexpected response from " + endpoint + ": " +
                reply.substr(0, kQuotedReplyBytes));
        return zeros;
    }
    Embedding vector;
    vector.reserve(parsed["embedding"].size());
    try {
        for (const auto& element : parsed["embedding"]) {
            vector.push_back(floatFromJson(element));
        }
    } catch (const json::exception& error) {
        logLine("[Embedding] Parse error from " + endpoint + ": " + error.what());
        return zeros;
    }
    return vector;
}

bool OllamaEmbeddingProvider::isAvailable() const {
    CurlHandle curl = newHandle();
    if (!curl) {
        return false;
    }
    const std::string probe = url_ + "/api/tags";
    PeerReply reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, probe.c_str());
    applyTransferSafeguards(curl.get(), reply);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kProbeTimeoutSeconds);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kProbeConnectTimeoutSeconds);
    return curl_easy_perform(curl.get()) == CURLE_OK;
}

// ---- local -----------------------------------------------------------------------------------

std::unique_ptr<LocalEmbeddingProvider> LocalEmbeddingProvider::create(int32_t dimension) {
    if (dimension < 1) {
        return nullptr;
    }
    return std::unique_ptr<LocalEmbeddingProvider>(new LocalEmbeddingProvider(dimension));
}

uint32_t LocalEmbeddingProvider::hashString(const std::string& text) const {
    uint32_t hash = kFnvOffsetBasis;
    for (char byte : text) {
        // Sign-extended on purpose: stored vectors depend on this exact hash.
        const auto widened =
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(byte)));
        hash = (hash ^ widened) * kFnvPrime;
    }
    return hash;
}

Embedding LocalEmbeddingProvider::embed(const std::string& text) {
    Embedding vector(static_cast<size_t>(dimension_), 0.0f);
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && isWhiteSpace(text[pos])) {
            ++pos;
        }
        const size_t start = pos;
        while (pos < text.size() && !isWhiteSpace(text[pos])) {
            ++pos;
        }
        if (pos == start) {
            break;
        }
        std::string word = text.substr(start, pos - start);
        for (char& c : word) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        vector[hashString(word) % static_cast<uint32_t>(dimension_)] += 1.0f;
    }
    float sum = 0.0f;
    for (float value : vector) {
        sum += value * value;
    }
    if (sum > 0.0f) {
        const float norm = std::sqrt(sum);
        for (float& value : vector) {
            value /= norm;
        }
    }
    return vector;
}

std::vector<Embedding> LocalEmbeddingProvider::embedBatch(const std::vector<std::string>& texts) {
    std::vector<Embedding> vectors;
    vectors.reserve(texts.size());
    for (const std::string& text : texts) {
        vectors.push_back(embed(text));
    }
    return vectors;
}

std::unique_ptr<IEmbeddingProvider> createEmbeddingProvider(const EmbeddingConfig& config) {
    if (config.type == 0) {
        return OllamaEmbeddingProvider::create(config.url, config.model, config.dimension);
    }
    return LocalEmbeddingProvider::create(config.dimension);
}

}  // namespace korvax::data
