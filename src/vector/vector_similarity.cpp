#include "vector/vector_similarity.h"

#include <cmath>

namespace korvax::data {

float cosineSimilarity(const float* a, const float* b, size_t n) {
    if (n == 0) {
        return 0.0f;
    }
    float dot = 0.0f;
    float norm_a = 0.0f;
    float norm_b = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        norm_a += a[i] * a[i];
        norm_b += b[i] * b[i];
    }
    if (norm_a == 0.0f || norm_b == 0.0f) {
        return 0.0f;
    }
    return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

float cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) {
        return 0.0f;
    }
    return cosineSimilarity(a.data(), b.data(), a.size());
}

}  // namespace korvax::data
