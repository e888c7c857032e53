// What the analysis functions (symbfact, etree, bisect, nesdis, metis) and
// SeparatorTree share: the CHOLMOD entry points for each index type, owners
// for the memory one call allocates, and the front end that validates the
// matrix and its kind.
#pragma once

#include "cholmod/bridge.hpp"

#include <cstdint>
#include <initializer_list>

namespace morlax::cholmod::symbolic {

// ---------------------------------------------------------------------------
// Entry points by index type: int32_t takes the plain routines, int64_t the
// cholmod_l_ ones.
template <class Int>
struct Lib;

template <>
struct Lib<int32_t> {
    static constexpr bool kUseInt32 = true;
    static constexpr const char* kPatternBuilder = "_cholesky_pattern";
    static void start(cholmod_common* cm) { Chol<int32_t>::start(cm); }
    static void finish(cholmod_common* cm) { cholmod_finish(cm); }
    static void* malloc(size_t n, cholmod_common* cm) { return cholmod_malloc(n, sizeof(int32_t), cm); }
    static void free(size_t n, void* p, cholmod_common* cm) { cholmod_free(n, sizeof(int32_t), p, cm); }
    static cholmod_sparse* allocate_sparse(size_t nrow, size_t ncol, size_t nzmax, int sorted, cholmod_common* cm) {
        return cholmod_allocate_sparse(nrow, ncol, nzmax, sorted, 1, 0, CHOLMOD_PATTERN, cm);
    }
    static void free_sparse(cholmod_sparse** A, cholmod_common* cm) { cholmod_free_sparse(A, cm); }
    static cholmod_sparse* transpose(cholmod_sparse* A, cholmod_common* cm) { return cholmod_transpose(A, 0, cm); }
    static int etree(cholmod_sparse* A, int32_t* parent, cholmod_common* cm) { return cholmod_etree(A, parent, cm); }
    static int64_t postorder(int32_t* parent, size_t n, int32_t* post, cholmod_common* cm) {
        return cholmod_postorder(parent, n, nullptr, post, cm);
    }
    static int rowcolcounts(cholmod_sparse* A, int32_t* parent, int32_t* post, int32_t* colcount, int32_t* first,
                            int32_t* level, cholmod_common* cm) {
        return cholmod_rowcolcounts(A, nullptr, 0, parent, post, nullptr, colcount, first, level, cm);
    }
    static int row_subtree(cholmod_sparse* A, cholmod_sparse* F, size_t k, int32_t* parent, cholmod_sparse* R,
                           cholmod_common* cm) {
        return cholmod_row_subtree(A, F, k, parent, R, cm);
    }
    static int64_t bisect(cholmod_sparse* A, int32_t* partition, cholmod_common* cm) {
        return cholmod_bisect(A, nullptr, 0, 1, partition, cm);
    }
    static int64_t nested_dissection(cholmod_sparse* A, int32_t* perm, int32_t* cparent, int32_t* cmember,
                                     cholmod_common* cm) {
        return cholmod_nested_dissection(A, nullptr, 0, perm, cparent, cmember, cm);
    }
    static int metis(cholmod_sparse* A, int32_t* perm, cholmod_common* cm) {
        return cholmod_metis(A, nullptr, 0, 1, perm, cm);
    }
    static int64_t collapse_septree(size_t n, size_t ncomponents, double nd_oksep, size_t nd_small, int32_t* cparent,
                                    int32_t* cmember, cholmod_common* cm) {
        return cholmod_collapse_septree(n, ncomponents, nd_oksep, nd_small, cparent, cmember, cm);
    }
};

template <>
struct Lib<int64_t> {
    static constexpr bool kUseInt32 = false;
    static constexpr const char* kPatternBuilder = "_cholesky_l_pattern";
    static void start(cholmod_common* cm) { Chol<int64_t>::start(cm); }
    static void finish(cholmod_common* cm) { cholmod_l_finish(cm); }
    static void* malloc(size_t n, cholmod_common* cm) { return cholmod_l_malloc(n, sizeof(int64_t), cm); }
    static void free(size_t n, void* p, cholmod_common* cm) { cholmod_l_free(n, sizeof(int64_t), p, cm); }
    static cholmod_sparse* allocate_sparse(size_t nrow, size_t ncol, size_t nzmax, int sorted, cholmod_common* cm) {
        return cholmod_l_allocate_sparse(nrow, ncol, nzmax, sorted, 1, 0, CHOLMOD_PATTERN, cm);
    }
    static void free_sparse(cholmod_sparse** A, cholmod_common* cm) { cholmod_l_free_sparse(A, cm); }
    static cholmod_sparse* transpose(cholmod_sparse* A, cholmod_common* cm) { return cholmod_l_transpose(A, 0, cm); }
    static int etree(cholmod_sparse* A, int64_t* parent, cholmod_common* cm) { return cholmod_l_etree(A, parent, cm); }
    static int64_t postorder(int64_t* parent, size_t n, int64_t* post, cholmod_common* cm) {
        return cholmod_l_postorder(parent, n, nullptr, post, cm);
    }
    static int rowcolcounts(cholmod_sparse* A, int64_t* parent, int64_t* post, int64_t* colcount, int64_t* first,
                            int64_t* level, cholmod_common* cm) {
        return cholmod_l_rowcolcounts(A, nullptr, 0, parent, post, nullptr, colcount, first, level, cm);
    }
    static int row_subtree(cholmod_sparse* A, cholmod_sparse* F, size_t k, int64_t* parent, cholmod_sparse* R,
                           cholmod_common* cm) {
        return cholmod_l_row_subtree(A, F, k, parent, R, cm);
    }
    static int64_t bisect(cholmod_sparse* A, int64_t* partition, cholmod_common* cm) {
        return cholmod_l_bisect(A, nullptr, 0, 1, partition, cm);
    }
    static int64_t nested_dissection(cholmod_sparse* A, int64_t* perm, int64_t* cparent, int64_t* cmember,
                                     cholmod_common* cm) {
        return cholmod_l_nested_dissection(A, nullptr, 0, perm, cparent, cmember, cm);
    }
    static int metis(cholmod_sparse* A, int64_t* perm, cholmod_common* cm) {
        return cholmod_l_metis(A, nullptr, 0, 1, perm, cm);
    }
    static int64_t collapse_septree(size_t n, size_t ncomponents, double nd_oksep, size_t nd_small, int64_t* cparent,
                                    int64_t* cmember, cholmod_common* cm) {
        return cholmod_l_collapse_septree(n, ncomponents, nd_oksep, nd_small, cparent, cmember, cm);
    }
};

// ---------------------------------------------------------------------------
// Owners.  A call declares its Common first, so every array and matrix below
// it is released before the common is finished, on every exit.

template <class Int>
class Common {
public:
    Common() { Lib<Int>::start(&cm_); }
    ~Common() { Lib<Int>::finish(&cm_); }
    Common(const Common&) = delete;
    Common& operator=(const Common&) = delete;
    cholmod_common* get() noexcept { return &cm_; }
    cholmod_common* operator->() noexcept { return &cm_; }

private:
    cholmod_common cm_;
};

// An index array of n entries from CHOLMOD's allocator.
template <class Int>
class WorkArray {
public:
    WorkArray(size_t n, cholmod_common* cm) : n_(n), cm_(cm), p_(static_cast<Int*>(Lib<Int>::malloc(n, cm))) {}
    ~WorkArray() {
        if (p_) Lib<Int>::free(n_, p_, cm_);
    }
    WorkArray(const WorkArray&) = delete;
    WorkArray& operator=(const WorkArray&) = delete;
    Int* get() const noexcept { return p_; }
    Int& operator[](size_t i) const noexcept { return p_[i]; }
    size_t size() const noexcept { return n_; }

private:
    size_t n_;
    cholmod_common* cm_;
    Int* p_;
};

// A cholmod_sparse that CHOLMOD allocated (never a header over NumPy arrays).
template <class Int>
class SparseOwner {
public:
    SparseOwner(cholmod_sparse* A, cholmod_common* cm) : A_(A), cm_(cm) {}
    ~SparseOwner() { reset(); }
    SparseOwner(const SparseOwner&) = delete;
    SparseOwner& operator=(const SparseOwner&) = delete;
    cholmod_sparse* get() const noexcept { return A_; }
    cholmod_sparse* operator->() const noexcept { return A_; }
    // Hands the matrix to a converter that owns it from then on.
    cholmod_sparse* release() noexcept {
        cholmod_sparse* A = A_;
        A_ = nullptr;
        return A;
    }
    void reset(cholmod_sparse* A = nullptr) noexcept {
        if (A_) Lib<Int>::free_sparse(&A_, cm_);
        A_ = A;
    }

private:
    cholmod_sparse* A_;
    cholmod_common* cm_;
};

// ---------------------------------------------------------------------------
// Failures a CHOLMOD routine reports by its result: the exception for the
// status it left in the common, through the status translation; when that
// status raises nothing, `fallback_class` with `fallback_text`.  Returns false.
bool raise_failure(cholmod_common* cm, const char* fallback_class, const char* fallback_text) noexcept;

// A failed CHOLMOD allocation (null `p`) raises as above, out of memory
// when the allocator left no error status.  True when `p` is not null.
inline bool check_allocated(const void* p, cholmod_common* cm) noexcept {
    return p || raise_failure(cm, "CholmodOutOfMemoryError", "CHOLMOD ran out of memory.");
}

// ---------------------------------------------------------------------------
// The front end of the five analysis functions.

enum class Kind { Sym, Lo, Row, Col };

// How a call proceeds after the front end: a matrix without columns (or, for
// "row", without rows) has the empty result, one without entries the result
// of the identity of its order; both are answered without CHOLMOD.
enum class Path { Empty, EntryFree, Main };

struct Analysis {
    rt::Ref A;      // the validated CSC array; headers borrow its arrays
    bool use_int32 = true;
    rt::Ref itype;  // np.int32 or np.int64
    Kind kind = Kind::Sym;
    Py_ssize_t M = 0, N = 0;
    Py_ssize_t n = 0;  // order of the analysed matrix: N for "col", M otherwise; 0 on the empty path
    Path path = Path::Main;
};

// Validates A and kind (None means "sym") against the kinds a function
// accepts, then chooses the path.  False with an exception set.
bool front_end(PyObject* A, PyObject* kind, std::initializer_list<Kind> accepted, Analysis& out);

// Fills `header` with the pattern of the validated matrix (values are never
// read), borrowing its index arrays for as long as `header` lives.  The index
// width and the column pointers are checked against what the call's entry
// points will read.
bool fill_pattern_header(const Analysis& in, int stype, CscHeader& header) noexcept;

// A new 1-D index array of n entries (int32 or int64 by Int), each set by
// fill(i), for results made without CHOLMOD.
template <class Int, class Fill>
rt::Ref index_array(Py_ssize_t n, Fill fill) {
    npy_intp dims[1] = {n};
    rt::Ref array = rt::steal(PyArray_SimpleNew(1, dims, sizeof(Int) == 4 ? NPY_INT32 : NPY_INT64));
    if (!array) return nullptr;
    Int* data = static_cast<Int*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    for (Py_ssize_t i = 0; i < n; ++i) data[i] = static_cast<Int>(fill(i));
    return array;
}

// A new int32 or int64 array holding a copy of CHOLMOD's n indices.
template <class Int>
rt::Ref copy_indices(const Int* p, size_t n) {
    return rt::steal(ndarray_copy_from_intptr(const_cast<Int*>(p), n, Lib<Int>::kUseInt32));
}

// Start-up: the class SeparatorTree and its methods.
bool def_separator_tree(rt::Init& init) noexcept;

}  // namespace morlax::cholmod::symbolic
