// Dense-row thresholds of the minimum degree orderings (AMD, CAMD, COLAMD,
// CCOLAMD) and of UMFPACK's analysis.  Each library turns a threshold t into
// the count max(16, t * scale * sqrt(n)) of its index type, and a row or
// column with more entries than the count is dense.  Its scale, its n, and
// the most entries a row or column can hold, depend on the formula:
//   AMD, CAMD: scale 1, n = N, the order of A, and at most N entries;
//   COLAMD, CCOLAMD rows: scale 1, n = N, and at most N entries;
//   COLAMD, CCOLAMD columns: scale 1, n = min(M, N), and at most M entries;
//   SYMAMD, CSYMAMD: the dense-row threshold is the column threshold of the
//   matrix they build, with one row per off-diagonal pair of A: scale 1,
//   n = min(pairs, N) <= N, and at most n entries in a column;
//   UMFPACK's dense rows of an M-by-N A: scale 16, n <= N, at most N entries;
//   UMFPACK's dense columns: scale 16, n <= M, at most M entries;
//   UMFPACK's AMD threshold (AMD on A + A' in its symmetric strategy):
//   scale 1, n <= max(M, N), and at most n entries.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

namespace morlax::dense_threshold {

// The nearest single-precision value, widened back to double.  From FLT_MAX
// plus half an ulp upwards the nearest value is infinity, which a plain cast
// does not promise.  A negative threshold asks for another rule than zero
// does (only completely dense rows and columns), and the libraries read -0.0
// as zero: one too small for single precision becomes the negative value
// nearest zero, not -0.0, as AMD, which keeps the double, reads it.
inline double single_precision(double v) {
    constexpr double kOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
    if (std::fabs(v) >= kOverflow) return std::copysign(std::numeric_limits<double>::infinity(), v);
    const float rounded = static_cast<float>(v);
    if (v < 0 && rounded == 0.0f) return -static_cast<double>(std::numeric_limits<float>::denorm_min());
    return static_cast<double>(rounded);
}

// The threshold as the library gets it, for a formula whose n is at most
// `largest_n`.  The conversion of t * scale * sqrt(n) to the index type has
// no defined result beyond the type's range (in practice every row then
// counts as dense, the opposite of what a huge threshold asks for).  Only
// such a t is lowered, to the largest whose product still converts: that
// count is at least every length a row or column can have in the type, as
// is the product it replaces, so no row or column changes side.  Negative
// and NaN thresholds never reach the conversion (NaN is the caller's to
// refuse, or the library's to replace by its default).  The scale is a power
// of two, so multiplying by it rounds nothing.
template <class Int>
double for_library(double t, int64_t largest_n, double scale = 1.0) {
    const double root = std::sqrt(static_cast<double>(std::max<int64_t>(largest_n, 1)));
    // The largest double below 2^digits: it converts, truncated, to Int.
    const double largest_count = std::nextafter(std::ldexp(1.0, std::numeric_limits<Int>::digits), 0.0);
    if (std::isnan(t) || t * scale * root <= largest_count) return t;
    double lowered = largest_count / scale / root;
    while (lowered * scale * root > largest_count) lowered = std::nextafter(lowered, 0.0);
    return lowered;
}

}  // namespace morlax::dense_threshold
