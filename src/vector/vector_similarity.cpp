#include "vector/vector_similarity.h"

#include <cmath>

namespace korvax::data {

namespace {

// The cosine with its sums in double precision, where no finite float can overflow or underflow
// them: a square lies between about 2e-90 and 1.2e77, far inside the double range even summed
// over any dimension a vector can have.
float wideCosineSimilarity(const float* a, const float* b, size_t n) {
    double dot = 0.0;
    double norm_a = 0.0;
    double norm_b = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double x = a[i];
        const double y = b[i];
        dot += x * y;
        norm_a += x * x;
        norm_b += y * y;
    }
    if (norm_a == 0.0 || norm_b == 0.0) {
        return 0.0f;
    }
    return static_cast<float>(dot / (std::sqrt(norm_a) * std::sqrt(norm_b)));
}

}  // namespace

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
    // Single-precision sums overflow for values above about 1.8e19 and lose everything below
    // about 1e-19: the direction is gone (a score of 0, or NaN). Such a vector is scored again
    // with wide sums; every other keeps the single-precision score it always had.
    if (!std::isnormal(norm_a) || !std::isnormal(norm_b) || !std::isfinite(dot)) {
        return wideCosineSimilarity(a, b, n);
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
