// The supernodal analysis a CholeskyFactor keeps: a symbolic copy of the
// analysis and the pattern of the matrix it was made for, one value with one
// owner.  CHOLMOD factors with its dense (BLAS) kernels only from a
// supernodal analysis, and every factorization here ends with the
// simplicial factor the object keeps, which would refactorize by the
// simplicial method alone; so each factorization of a matrix the pattern
// covers factors a fresh copy of the kept analysis (factor_numeric.cpp).
// The analysis fixes the pattern of L, and the supernodal numeric step
// silently drops entries of A outside it: any other matrix is factored by
// the simplicial method, which places entries of any pattern.  Of a
// symmetric matrix CHOLMOD reads one triangle, so only that triangle's
// pattern is kept and compared: a whole matrix after an analysis of one
// triangle, or one with entries only in the other, still refactorizes from
// the analysis.  Nothing changes the kept analysis once kept, so copies of
// the object share the pattern.
#pragma once

#include "shared/analysed_pattern.hpp"
#include "shared/cholmod_library.hpp"

#include <cstddef>
#include <memory>

namespace morlax::cholmod {

class KeptAnalysis {
public:
    // Nothing kept, as for a simplicial analysis.
    KeptAnalysis() noexcept = default;

    // Keeps a copy of the analysis `L`, made on `cm`, with the pattern of the
    // entries CHOLMOD reads of `A`, the checked header of the matrix it was
    // made for (of L's index width): the triangle of its stype, or all of
    // them; nothing for a simplicial analysis.  Returns CHOLMOD's status (out
    // of memory when a copy failed, which keeps nothing).
    int keep(cholmod_factor* L, const cholmod_sparse* A, cholmod_common* cm) noexcept;

    explicit operator bool() const noexcept { return bool(analysis_); }

    // 1 when an analysis is kept and its pattern holds every entry CHOLMOD
    // reads of `A` (a checked header of the analysis's index width and of
    // the stype it was kept with), 0 when not, -1 with MemoryError set.
    int covers(const cholmod_sparse* A) const noexcept;

    // A symbolic copy of the kept analysis, to factor, on `cm`, the common it
    // was kept on; empty when the copy failed (the common's status says why).
    CholmodOwned<cholmod_factor> fresh_copy(cholmod_common* cm) const noexcept;

    // The same analysis kept on `cm`, another object's common: the symbolic
    // factor copied, the pattern shared.  Empty when nothing is kept or the
    // copy failed (the common's status says which).
    KeptAnalysis clone(cholmod_common* cm) const noexcept;

    // What holding it costs: the bytes of the symbolic factor's arrays and of
    // the pattern's.
    size_t bytes() const noexcept;

    // The kept symbolic factor, for the test hook; null when nothing is kept.
    const cholmod_factor* analysis() const noexcept { return analysis_.get(); }

private:
    // Both halves or neither.
    CholmodOwned<cholmod_factor> analysis_;
    std::shared_ptr<const Pattern> pattern_;
};

}  // namespace morlax::cholmod
