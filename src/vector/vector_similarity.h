#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvax::data {

// Cosine similarity of two vectors, accumulated in 32-bit floats in ascending index order; where
// a sum of squares overflows or is below n times the smallest normal float (so that products
// rounded in the subnormal range could weigh in it, values below about 1e-19), or the dot
// product overflows, in 64-bit floats, so that a vector of very large or very small values
// scores as its direction says. Always within [-1, 1]: parallel vectors score 1. 0 when the
// lengths differ, when they are empty, or when either has zero norm; NaN elements give NaN.
// Pure; safe on any thread.
float cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);
// The same over raw arrays of equal length n.
float cosineSimilarity(const float* a, const float* b, size_t n);

// A cosine computed with rounding held to its range: the rounding of long sums (or of a dot
// product of rows scaled to length 1) can lift the cosine of parallel vectors a few units in
// the last place past 1, or below -1, and no score a search answers may lie outside [-1, 1].
// NaN stays NaN. Every path that scores a pair applies it.
inline float boundedCosine(float cosine) {
    return cosine > 1.0f ? 1.0f : cosine < -1.0f ? -1.0f : cosine;
}

// A scored candidate of a similarity search: the score and whatever finds the document again.
template <typename Ref>
using ScoredRef = std::pair<float, Ref>;

// Orders `candidates` so that its first min(top_k, size) entries are the highest scores, best
// first, and drops the rest; nothing when top_k < 1. A partial heap sort: O(n log k).
template <typename Ref>
void keepTopK(std::vector<ScoredRef<Ref>>& candidates, int32_t top_k) {
    if (top_k < 1) {
        candidates.clear();
        return;
    }
    const size_t keep = std::min(candidates.size(), static_cast<size_t>(top_k));
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                      candidates.end(), [](const ScoredRef<Ref>& x, const ScoredRef<Ref>& y) {
                          return x.first > y.first;
                      });
    candidates.resize(keep);
}

}  // namespace korvax::data
