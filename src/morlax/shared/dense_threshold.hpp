// Dense-row thresholds of the minimum degree orderings (AMD, CAMD, COLAMD,
// CCOLAMD).  Each library turns a threshold t into the count
// max(16, t * sqrt(n)) of its index type.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace morlax::dense_threshold {

// The nearest single-precision value, widened back to double.  From FLT_MAX
// plus half an ulp upwards the nearest value is infinity, which a plain cast
// does not promise.
inline double single_precision(double v) {
    constexpr double kOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
    if (std::fabs(v) >= kOverflow) return std::copysign(std::numeric_limits<double>::infinity(), v);
    return static_cast<double>(static_cast<float>(v));
}

// The threshold as the library gets it.  Beyond the index type's range the
// library's conversion to a count has no defined result (in practice every
// row then counts as dense, the opposite of what a huge threshold asks for).
// Capping t at a value whose count still fits, and exceeds any possible
// degree, keeps the meaning: nothing is dense.  NaN is the caller's to refuse.
template <class Int>
double for_library(double t) {
    const double ceiling = 0.99 * std::floor(std::sqrt(static_cast<double>(std::numeric_limits<Int>::max())));
    return std::min(t, ceiling);
}

}  // namespace morlax::dense_threshold
