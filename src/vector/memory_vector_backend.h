#pragma once

#include <map>
#include <mutex>

#include "vector/vector_backend.h"

namespace korvax::data {

// Documents in a map in this process, ordered by id; nothing survives the process. Has no text
// search (the interface's empty default).
class MemoryVectorBackend : public IVectorBackend {
  public:
    explicit MemoryVectorBackend(int32_t dimension = 0) : dimension_(dimension) {}

    // Records the dimension; tenant, namespace and path are not used. Always true.
    bool initialize(const std::string& tenant_id, const std::string& namespace_id,
                    const std::string& db_path, int32_t dimension) override;
    bool add(const std::vector<VectorDocument>& documents) override;  // true unless closed
    std::vector<VectorSearchResult> search(const std::vector<float>& query, int32_t top_k,
                                           float min_score, const TextMap& filter) override;
    std::optional<VectorDocument> get(const std::string& id) override;
    bool remove(const std::vector<std::string>& ids) override;  // always true
    int32_t removeBySource(const std::string& source) override;
    uint64_t count() override;
    std::vector<std::string> listSources() override;  // ascending byte order
    bool clear() override;                            // always true
    void flush() override {}
    // Drops every document; later adds are refused.
    void close() override;
    bool keepsFiles() const override { return false; }

  private:
    std::mutex mutex_;  // guards documents_, dimension_ and closed_
    std::map<std::string, VectorDocument> documents_;
    bool closed_ = false;
    int32_t dimension_;  // recorded only: documents are never checked against it
};

}  // namespace korvax::data
