#pragma once

// Embedding providers: turn text into a vector of 32-bit floats. The remote provider asks an
// Ollama-compatible server, one request per text; the local one hashes words into slots.
//
// Providers are immutable once built, so every operation may run on many threads at once. Both
// are built only through `create`, which refuses a dimension below 1 or above
// kMaxEmbeddingDimension. Every vector a provider hands out has exactly its dimension and only
// finite values; a text it cannot embed fails the whole batch, with the cause.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/peer_secrets.h"
#include "vector/vector_types.h"

namespace korvax::data {

using Embedding = std::vector<float>;

class IEmbeddingProvider {
  public:
    virtual ~IEmbeddingProvider() = default;
    // One vector per text, in input order; or, as soon as one text cannot be embedded, an empty
    // list and the cause in *error (when error is not null).
    virtual std::vector<Embedding> embedBatch(const std::vector<std::string>& texts,
                                              std::string* error) = 0;
    std::vector<Embedding> embedBatch(const std::vector<std::string>& texts) {
        return embedBatch(texts, nullptr);
    }
    // The vector of one text; empty, with the cause in *error, when it cannot be made.
    Embedding embed(const std::string& text, std::string* error = nullptr) {
        std::vector<Embedding> vectors = embedBatch({text}, error);
        return vectors.empty() ? Embedding{} : std::move(vectors.front());
    }
    virtual int32_t getDimension() const = 0;
    virtual std::string getName() const = 0;
    virtual bool isAvailable() const = 0;
};

// Client of an embedding server speaking Ollama's HTTP API: POST url + "/api/embeddings" with
// {"model", "prompt"} per text, GET url + "/api/tags" as the availability probe. A text whose
// transfer fails, whose reply is not HTTP 200, not JSON, holds no "embedding" array, holds a
// value that is not a finite 32-bit float or a number of values other than the dimension fails
// the batch: the cause is logged ("[Embedding] ...") and returned, and no later text is sent.
// The server's replies are read as sent (a credential may stand inside a number of the vector)
// and every cause is masked, the part of a reply it quotes too: no credential of the URL (its
// password, a token parameter, their encoded and Basic forms) reaches a caller or the log. A
// URL that peerUrlError refuses (one an earlier build stored) is never contacted: every batch
// fails naming why and the probe finds the server unavailable, as an unreachable one.
class OllamaEmbeddingProvider : public IEmbeddingProvider {
  public:
    // Null when dimension < 1. No network traffic.
    static std::unique_ptr<OllamaEmbeddingProvider> create(const std::string& url,
                                                           const std::string& model,
                                                           int32_t dimension);

    using IEmbeddingProvider::embedBatch;
    std::vector<Embedding> embedBatch(const std::vector<std::string>& texts,
                                      std::string* error) override;
    int32_t getDimension() const override { return dimension_; }
    std::string getName() const override { return "ollama"; }
    // True when the probe's transfer completed, whatever the HTTP status.
    bool isAvailable() const override;

  private:
    OllamaEmbeddingProvider(std::string url, std::string model, int32_t dimension);

    // The vector of one reply body; empty, with the cause in `error`, when it holds none of the
    // configured dimension. `endpoint` names the server in that cause (its password masked).
    Embedding parseReply(const std::string& endpoint, const std::string& reply,
                         std::string& error) const;

    // The start of `reply` an error quotes, its credentials masked.
    std::string quotedReply(const std::string& reply) const;

    const std::string url_;
    const std::string url_error_;  // why url_ cannot be used; "" when it can
    PeerSecrets secrets_;          // the credentials url_ carries; only read once built
    const std::string model_;
    const int32_t dimension_;
};

// In-process hashed bag of words: each white-space separated word (ASCII letters folded to lower
// case) adds 1 to slot hash(word) mod dimension; the vector is then scaled to length 1.
class LocalEmbeddingProvider : public IEmbeddingProvider {
  public:
    // Null when dimension < 1 or above kMaxEmbeddingDimension.
    static std::unique_ptr<LocalEmbeddingProvider> create(int32_t dimension);

    using IEmbeddingProvider::embedBatch;
    // Never fails.
    std::vector<Embedding> embedBatch(const std::vector<std::string>& texts,
                                      std::string* error) override;
    int32_t getDimension() const override { return dimension_; }
    std::string getName() const override { return "local"; }
    bool isAvailable() const override { return true; }

    // 32-bit FNV-1a over the bytes read as signed chars (bytes from 0x80 up enter with their
    // upper 24 bits set, so they differ from standard FNV-1a).
    uint32_t hashString(const std::string& text) const;

  private:
    explicit LocalEmbeddingProvider(int32_t dimension) : dimension_(dimension) {}
    Embedding embedOne(const std::string& text) const;

    const int32_t dimension_;
};

// The provider the settings name: type 0 the remote one, any other type the local one. Null
// when the dimension is below 1 or above kMaxEmbeddingDimension.
std::unique_ptr<IEmbeddingProvider> createEmbeddingProvider(const EmbeddingConfig& config);

}  // namespace korvax::data
