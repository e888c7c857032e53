// The kept supernodal analysis of a CholeskyFactor (kept_analysis.hpp).
#include "cholmod/kept_analysis.hpp"
#include "cholmod/factor_bytes.hpp"

#include <new>
#include <span>
#include <utility>

namespace morlax::cholmod {

namespace {

// The pattern of a checked header, of index width Int.
template <class Int>
std::span<const Int> header_indptr(const cholmod_sparse* A) noexcept {
    // A checked header is assumed to hold ncol + 1 column pointers of width Int.
    return {static_cast<const Int*>(A->p), A->ncol + 1};
}
template <class Int>
std::span<const Int> header_indices(const cholmod_sparse* A) noexcept {
    // The number of row indices is the last column pointer. For example, p = {0, 2, 3, 5} over
    // three columns gives five indices.
    return {static_cast<const Int*>(A->i), static_cast<size_t>(static_cast<const Int*>(A->p)[A->ncol])};
}

// The entries CHOLMOD reads of a matrix of that stype: for a symmetric one
// (stype > 0, < 0) only the upper or the lower triangle, the diagonal with
// it; every entry of an unsymmetric one.  The other triangle decides nothing.
struct ReadEntries {
    // Example: with stype 1, entry (0, 2) is read because 0 <= 2, and entry (2, 0) is not. With
    // stype 0 every entry is read.
    int stype;
    bool operator()(int64_t row, int64_t col) const noexcept {
        return stype == 0 || (stype > 0 ? row <= col : row >= col);
    }
};

}  // namespace

// A simplicial analysis returns OK and leaves the members as they were. with_index picks Int from
// L's index width, and the copy and the pattern are both made before either member is assigned. A
// failure of either therefore keeps any earlier analysis and pattern intact, and a copy made
// before bad_alloc is freed by its owner.
int KeptAnalysis::keep(cholmod_factor* L, const cholmod_sparse* A, cholmod_common* cm) noexcept {
    if (!L->is_super) return CHOLMOD_OK;
    return with_index(L->itype == CHOLMOD_INT, [&]<class Int>() {
        CholmodOwned<cholmod_factor> analysis(CholmodTraits<Int>::copy_factor(L, cm), cm);
        if (!analysis) return failure_status(cm);
        std::shared_ptr<const Pattern> pattern;
        try {
            pattern = std::make_shared<const Pattern>(Pattern::of<Int, Int>(
                static_cast<int64_t>(A->nrow), static_cast<int64_t>(A->ncol), header_indptr<Int>(A),
                header_indices<Int>(A), ReadEntries{A->stype}));
        } catch (const std::bad_alloc&) {
            return CHOLMOD_OUT_OF_MEMORY;
        }
        analysis_ = std::move(analysis);
        pattern_ = std::move(pattern);
        return CHOLMOD_OK;
    });
}

int KeptAnalysis::covers(const cholmod_sparse* A) const noexcept {
    // A missing analysis or a different row count rejects the matrix at once. A must use the kept
    // analysis's index width, since its arrays are read as that Int.
    if (!analysis_ || pattern_->rows != static_cast<int64_t>(A->nrow)) return 0;
    return with_index(analysis_->itype == CHOLMOD_INT, [&]<class Int>() {
        const auto indptr = header_indptr<Int>(A);
        const auto indices = header_indices<Int>(A);
        // An identical pattern is accepted with no allocation; only the subset test, which filters
        // A through the kept stype, can throw bad_alloc.
        if (pattern_->same<Int>(indptr, indices)) return 1;
        try {
            return pattern_->holds<Int>(indptr, indices, ReadEntries{A->stype}) ? 1 : 0;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return -1;
        }
    });
}

// The caller must first check that an analysis is kept, since analysis_ is dereferenced to read
// its width. A failed copy comes back as an empty owner.
CholmodOwned<cholmod_factor> KeptAnalysis::fresh_copy(cholmod_common* cm) const noexcept {
    return CholmodOwned<cholmod_factor>(with_index(analysis_->itype == CHOLMOD_INT, [&]<class Int>() {
        return CholmodTraits<Int>::copy_factor(analysis_.get(), cm);
    }), cm);
}

// The pattern is shared rather than copied because nothing changes it once kept. It is attached
// only when the copy succeeded, so both halves stay set together or empty together.
KeptAnalysis KeptAnalysis::clone(cholmod_common* cm) const noexcept {
    KeptAnalysis out;
    if (!analysis_) return out;
    out.analysis_ = fresh_copy(cm);
    if (out.analysis_) out.pattern_ = pattern_;
    return out;
}

// Each 32-bit index costs 4 bytes and each 64-bit index 8. For example, a 32-bit pattern with 101
// column pointers and 500 row indices adds 2404 bytes to the factor's own.
size_t KeptAnalysis::bytes() const noexcept {
    if (!analysis_) return 0;
    const Pattern& p = *pattern_;
    const size_t pattern_bytes =
        (p.indptr32.size() + p.indices32.size()) * 4 + (p.indptr64.size() + p.indices64.size()) * 8;
    return factor_bytes(analysis_.get()) + pattern_bytes;
}

}  // namespace morlax::cholmod
