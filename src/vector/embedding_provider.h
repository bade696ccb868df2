#pragma once

// Embedding providers: turn text into a vector of 32-bit floats. The remote provider asks an
// Ollama-compatible server, one request per text; the local one hashes words into slots.
//
// Providers are immutable once built, so every operation may run on many threads at once. Both
// are built only through `create`, which refuses a dimension below 1 (no slot to count a word
// in, no size for the zero vector that stands for a failed text).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vector/vector_types.h"

namespace korvax::data {

using Embedding = std::vector<float>;

class IEmbeddingProvider {
  public:
    virtual ~IEmbeddingProvider() = default;
    virtual Embedding embed(const std::string& text) = 0;
    // One vector per text, in input order.
    virtual std::vector<Embedding> embedBatch(const std::vector<std::string>& texts) = 0;
    virtual int32_t getDimension() const = 0;
    virtual std::string getName() const = 0;
    virtual bool isAvailable() const = 0;
};

// Client of an embedding server speaking Ollama's HTTP API: POST url + "/api/embeddings" with
// {"model", "prompt"} per text, GET url + "/api/tags" as the availability probe. Never fails
// towards its caller: a text whose request fails is logged ("[Embedding] ...") and gets a vector
// of `dimension` zeros. Only when no HTTP handle can be made is the batch empty.
class OllamaEmbeddingProvider : public IEmbeddingProvider {
  public:
    // Null when dimension < 1. No network traffic.
    static std::unique_ptr<OllamaEmbeddingProvider> create(const std::string& url,
                                                           const std::string& model,
                                                           int32_t dimension);

    Embedding embed(const std::string& text) override;
    std::vector<Embedding> embedBatch(const std::vector<std::string>& texts) override;
    int32_t getDimension() const override { return dimension_; }
    std::string getName() const override { return "ollama"; }
    // True when the probe's transfer completed, whatever the HTTP status.
    bool isAvailable() const override;

  private:
    OllamaEmbeddingProvider(std::string url, std::string model, int32_t dimension);

    // The vector of one reply body; a zero vector (and a log line) when it holds none.
    Embedding parseReply(const std::string& endpoint, const std::string& reply) const;

    const std::string url_;
    const std::string model_;
    const int32_t dimension_;
};

// In-process hashed bag of words: each white-space separated word (ASCII letters folded to lower
// case) adds 1 to slot hash(word) mod dimension; the vector is then scaled to length 1.
class LocalEmbeddingProvider : public IEmbeddingProvider {
  public:
    // Null when dimension < 1.
    static std::unique_ptr<LocalEmbeddingProvider> create(int32_t dimension);

    Embedding embed(const std::string& text) override;
    std::vector<Embedding> embedBatch(const std::vector<std::string>& texts) override;
    int32_t getDimension() const override { return dimension_; }
    std::string getName() const override { return "local"; }
    bool isAvailable() const override { return true; }

    // 32-bit FNV-1a over the bytes read as signed chars (bytes from 0x80 up enter with their
    // upper 24 bits set, so they differ from standard FNV-1a).
    uint32_t hashString(const std::string& text) const;

  private:
    explicit LocalEmbeddingProvider(int32_t dimension) : dimension_(dimension) {}

    const int32_t dimension_;
};

// The provider the settings name: type 0 the remote one, any other type the local one. Null
// when the dimension is below 1.
std::unique_ptr<IEmbeddingProvider> createEmbeddingProvider(const EmbeddingConfig& config);

}  // namespace korvax::data
