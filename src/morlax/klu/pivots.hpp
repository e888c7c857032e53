// The pivot test of a refactorization, and the reader of the packed factor
// storage it works on.  Library types only (no Python), so that the
// benchmark's direct caller times the very same test.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <type_traits>

namespace morlax::klu {

// Calls visit(k1, k, rows, values, count) for each column k of L, in its
// block of the block triangular form starting at column k1, with the
// column's `count` multipliers (rows local to the block); a false from
// `visit` stops the walk and is returned.
//
// This reads the numeric object's packed storage directly (KLU 2.x; the test
// of this reader against klu_extract keeps it honest):
//   - block b covers columns R[b] to R[b+1] - 1 (R of the symbolic object);
//     a block of one column has no L entries to read;
//   - the L and U of block b live in one array LUbx[b] of units, a unit
//     being one value (double, or two doubles for complex values);
//   - column k of L starts Lip[k] units into that array (Lip indexed by the
//     global column): its Llen[k] row indices (Int) come first, padded to a
//     whole number of units, then its Llen[k] values;
//   - the unit diagonal of L is not stored.
template <class Value, class Symbolic, class Numeric, class Visit>
bool for_each_l_column(const Symbolic& symbolic, const Numeric& numeric, Visit&& visit) {
    using Int = std::remove_cvref_t<decltype(numeric.Lip[0])>;
    const Int nblocks = static_cast<Int>(symbolic.nblocks);
    for (Int b = 0; b < nblocks; ++b) {
        const Int k1 = symbolic.R[b], k2 = symbolic.R[b + 1];
        if (k2 - k1 < 2) continue;
        const Value* block = static_cast<const Value*>(numeric.LUbx[b]);
        for (Int k = k1; k < k2; ++k) {
            const Int count = numeric.Llen[k];
            const Value* column = block + numeric.Lip[k];
            const size_t index_units = (sizeof(Int) * static_cast<size_t>(count) + sizeof(Value) - 1) / sizeof(Value);
            if (!visit(k1, k, reinterpret_cast<const Int*>(column), column + index_units, count)) return false;
        }
    }
    return true;
}

// Whether partial pivoting with tolerance `tol` would accept every pivot of
// the factorization: it takes a pivot no smaller than tol times the largest
// candidate of its column, which holds exactly when every multiplier of L
// is at most 1/tol in magnitude.  Checked per block on the scaled matrix,
// as the factorization pivots; the off-diagonal blocks are not pivoted.
template <class Value, class Symbolic, class Numeric>
bool pivots_within_tolerance(const Symbolic& symbolic, const Numeric& numeric, double tol) {
    // The tolerance as the library uses it: within [0, 1]; a NaN one fails
    // every comparison, so that the largest candidate is always the pivot.
    tol = std::isnan(tol) ? 1.0 : std::clamp(tol, 0.0, 1.0);
    // A pivot taken at exactly tol times the largest candidate may come out
    // a few rounding errors past the bound.
    const double bound = (1.0 + 16 * std::numeric_limits<double>::epsilon()) / tol;  // inf for tol = 0
    return for_each_l_column<Value>(symbolic, numeric, [&](auto, auto, const auto*, const Value* values, auto count) {
        if constexpr (std::is_same_v<Value, double>) {
            for (decltype(count) p = 0; p < count; ++p)
                if (std::fabs(values[p]) > bound) return false;
        } else {
            const double squared = bound * bound;
            for (decltype(count) p = 0; p < count; ++p)
                if (std::norm(values[p]) > squared) return false;
        }
        return true;
    });
}

}  // namespace morlax::klu
