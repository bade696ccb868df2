#include "vector/vector_similarity.h"

#include <cmath>
#include <limits>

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
    return boundedCosine(static_cast<float>(dot / (std::sqrt(norm_a) * std::sqrt(norm_b))));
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
    // Single-precision sums overflow for values above about 1.8e19, and a product below the
    // normal range (values below about 1e-19) keeps only part of its digits, down to none: each
    // such term is off by up to half the smallest subnormal, 2^-150. Over n terms that stays
    // within the sums' own rounding only while a sum of squares is at least n times the smallest
    // normal float (then n * 2^-150 <= 2^-24 of it, and the dot product's error is as small next
    // to the two norms). Below that, or on overflow, the pair is scored again with wide sums;
    // every other keeps the single-precision score it always had.
    const float normal_floor = static_cast<float>(n) * std::numeric_limits<float>::min();
    if (!(norm_a >= normal_floor) || !(norm_b >= normal_floor) || !std::isfinite(norm_a) ||
        !std::isfinite(norm_b) || !std::isfinite(dot)) {
        return wideCosineSimilarity(a, b, n);
    }
    return boundedCosine(dot / (std::sqrt(norm_a) * std::sqrt(norm_b)));
}

float cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) {
        return 0.0f;
    }
    return cosineSimilarity(a.data(), b.data(), a.size());
}

}  // namespace korvax::data
