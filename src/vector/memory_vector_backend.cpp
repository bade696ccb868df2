/*
 * Keeps vector documents in a map in memory, keyed by id, and answers a search by scoring the
 * documents that pass the filter one after another, without an index. One mutex is held for the
 * whole of each operation, so a search sees no half-added batch. The operations that store or free
 * documents do so while a ServiceMemory object is in scope. After close the map is empty and add
 * refuses, while the other operations still run and find nothing.
 */
#include "vector/memory_vector_backend.h"

#include <set>

#include "common/memory_account.h"
#include "vector/vector_similarity.h"

namespace korvax::data {

namespace {

// Every filter pair must be a metadata entry of exactly that key and value.
bool passesFilter(const VectorDocument& document, const TextMap& filter) {
    // An empty filter passes every document; the first pair that does not match rejects it.
    for (const auto& [key, value] : filter) {
        if (!document.metadata.holds(key, value)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Only the dimension is kept; the three strings are ignored, and stored documents and closed_ stay
// as they are.
bool MemoryVectorBackend::initialize(const std::string&, const std::string&, const std::string&,
                                     int32_t dimension) {
    std::lock_guard<std::mutex> lock(mutex_);
    dimension_ = dimension;
    return true;
}

bool MemoryVectorBackend::add(const std::vector<VectorDocument>& documents) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        return false;
    }
    // The documents live here beyond the request that adds them (the service's memory, not the
    // request's), and a batch is added whole, never refused halfway.
    noteChangeStored();
    const ServiceMemory kept;
    for (const VectorDocument& document : documents) {
        // A document with a known id replaces the stored one; if an id occurs twice in a batch,
        // the later document wins.
        documents_[document.id] = document;
    }
    return true;
}

std::vector<VectorSearchResult> MemoryVectorBackend::search(const std::vector<float>& query,
                                                            int32_t top_k, float min_score,
                                                            const TextMap& filter) {
    // Held until the results are copied, because `kept` points into documents_ and a removal in
    // between would leave those pointers dangling.
    std::lock_guard<std::mutex> lock(mutex_);
    // Light (score, document) pairs first; only the documents that make the top k are copied.
    std::vector<ScoredRef<const VectorDocument*>> kept;
    for (const auto& [id, document] : documents_) {
        if (!passesFilter(document, filter)) {
            continue;
        }
        const float score = cosineSimilarity(query, document.embedding);
        if (score >= min_score) {  // never true for NaN
            // `document` is a reference to the map's own element, so this address stays valid
            // after the loop moves on.
            kept.emplace_back(score, &document);
        }
    }
    keepTopK(kept, top_k);
    std::vector<VectorSearchResult> results;
    results.reserve(kept.size());
    for (const auto& [score, document] : kept) {
        // The last field is the distance, 1 minus the score: 0.75 gives 0.25, and opposite vectors
        // with score -1 give 2.
        results.push_back(VectorSearchResult{*document, score, 1.0f - score});
    }
    return results;
}

std::optional<VectorDocument> MemoryVectorBackend::get(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = documents_.find(id);
    if (found == documents_.end()) {
        return std::nullopt;
    }
    // Returns a copy, which stays valid once the lock is released.
    return found->second;
}

bool MemoryVectorBackend::remove(const std::vector<std::string>& ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    noteChangeStored();
    // The documents were stored under ServiceMemory in add, so they are freed under it too.
    const ServiceMemory kept;
    for (const std::string& id : ids) {
        // An unknown id is skipped and the call still returns true.
        documents_.erase(id);
    }
    return true;
}

int32_t MemoryVectorBackend::removeBySource(const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    noteChangeStored();
    const ServiceMemory kept;
    int32_t removed = 0;
    for (auto it = documents_.begin(); it != documents_.end();) {
        if (it->second.source == source) {
            // erase invalidates the iterator it is given and returns the next one, so only the
            // other branch advances.
            it = documents_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

uint64_t MemoryVectorBackend::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return documents_.size();
}

std::vector<std::string> MemoryVectorBackend::listSources() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The set drops repeated sources and sorts the names.
    std::set<std::string> sources;
    for (const auto& [id, document] : documents_) {
        sources.insert(document.source);
    }
    return {sources.begin(), sources.end()};
}

bool MemoryVectorBackend::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    const ServiceMemory kept;
    // Unlike close, this leaves closed_ alone, so documents can be added again afterwards.
    documents_.clear();
    return true;
}

void MemoryVectorBackend::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    const ServiceMemory kept;
    documents_.clear();
    // Set under the same lock that add takes, so an add either finishes before the map is emptied
    // or is refused.
    closed_ = true;
}

}  // namespace korvax::data
