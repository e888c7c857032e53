// morlax.spqr: sparse QR factorization with SuiteSparseQR.  Declarations
// shared by the module's sources: module state, the converters bound from
// morlax.cholmod, the factor and statistics objects, and the traits that pick
// the library entry points for one (index type, value type) pair.
//
// The module is split by subject: factor.cpp (SPQRFactor), copy.cpp (its
// deep copy), info.cpp (SPQRInfo), functions.cpp (the module functions),
// docs.cpp (docstrings), module.cpp (start-up, status translation, the
// helpers around CHOLMOD headers) and test_hooks.cpp (test builds only).
#pragma once

#include "shared/analysed_pattern.hpp"
#include "shared/cholmod_capi.hpp"
#include "shared/cholmod_library.hpp"
#include "shared/csc_input.hpp"
#include "shared/variants.hpp"
#include "runtime/rt.hpp"

// One NumPy C-API table for all sources of the module; module.cpp imports it.
#define PY_ARRAY_UNIQUE_SYMBOL morlax_spqr_ARRAY_API
#ifndef MORLAX_SPQR_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include "shared/numpy_api.hpp"

#include "shared/right_hand_side.hpp"

#include <suitesparse/SuiteSparseQR.hpp>

#include <complex>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace morlax::spqr {

namespace capi = morlax::cholmod_capi;

using Complex = std::complex<double>;
template <class Entry, class Int>
using Factorization = SuiteSparseQR_factorization<Entry, Int>;

// ---------------------------------------------------------------------------
// Module state: built once by the start-up, read-only afterwards.

struct Converters {
    capi::NdarrayFromDense ndarray_from_dense = nullptr;
    capi::NdarrayCopyFromIntptr ndarray_copy_from_intptr = nullptr;
    capi::CscFromSparse csc_from_sparse = nullptr;
    capi::CopyCommon copy_common = nullptr;
    capi::DenseFromNdarray dense_from_float32 = nullptr;
    capi::DenseFromNdarray dense_from_float64 = nullptr;
    capi::DenseFromNdarray dense_from_complex64 = nullptr;
    capi::DenseFromNdarray dense_from_complex128 = nullptr;
};
extern Converters g_capi;

// Native-only tables (module tables, runtime/ref.hpp; module.cpp).
extern rt::ModuleRef g_errors;          // status -> (class, text)
extern rt::ModuleRef g_orderings;       // name -> ordering code
extern rt::ModuleRef g_ordering_names;  // ordering code -> name
extern rt::ModuleRef g_allowed_modes;   // ("full", "economic", "r", "householder")

// The ordering code that `order=None` stands for ("default").
inline constexpr int kDefaultOrdering = 7;
// The tolerance that asks the library for its own default.
inline constexpr double kDefaultTol = -2.0;

// Positions in cholmod_common.SPQR_istat (position 0 is read as a literal).
inline constexpr int kIstatNnzH = 1;
inline constexpr int kIstatNf = 2;
inline constexpr int kIstatRank = 4;
inline constexpr int kIstatN1cols = 5;
inline constexpr int kIstatN1rows = 6;
inline constexpr int kIstatOrdering = 7;

// Status translation: 0 to go on, -1 with an exception set.
int handle_errors(int status) noexcept;

// Ordering name (or None) to SuiteSparseQR code; ValueError for unknown names.
bool ordering_code(PyObject* order, int* out) noexcept;
// The ordering code and the tolerance (None: the library default) of an
// analysis or factorization.
bool analysis_settings(PyObject* order, PyObject* tol_arg, int* ordering, double* tol) noexcept;
// A given tolerance as a double; ValueError for NaN, which the library would
// take as treating no column as negligible.
bool tolerance(PyObject* tol_arg, double* tol) noexcept;

// SPQRError(text), for failures the library does not report by status.
void raise_spqr_error(const char* text) noexcept;

// Library results that come back null while the status says success.
inline bool require_result(const void* result) noexcept {
    if (result) return true;
    raise_spqr_error("SuiteSparseQR returned no result without reporting an error.");
    return false;
}

// ---------------------------------------------------------------------------
// Traits: one (index type, value type) pair, with CHOLMOD's entry points for
// its index width (shared/cholmod_library.hpp).  The code for one pair runs in
//     with_variant(use_int32, is_real, [&]<class Int, class Value>() { ... });
// and a helper templated on the pair takes its traits, `V`.

template <class Int, class Value>
struct SpqrTraits : CholmodTraits<Int> {
    using index_type = Int;
    using value_type = Value;
    static constexpr bool kReal = morlax::kReal<Value>;
};

using morlax::with_index;
using morlax::with_variant;

// How a factorization is freed: by the library, on the common it was made on.
struct FactorizationFree {
    cholmod_common* common = nullptr;

    FactorizationFree(cholmod_common* cm = nullptr) noexcept : common(cm) {}

    template <class Entry, class Int>
    void operator()(Factorization<Entry, Int>*& p) const noexcept {
        SuiteSparseQR_free<Entry, Int>(&p, common);
    }
};

// The owner of a factorization of the pair (Value, Int).
template <class Value, class Int>
using OwnedFactorization = morlax::Owned<Factorization<Value, Int>, FactorizationFree>;

// ---------------------------------------------------------------------------
// 32-bit indices.  SuiteSparseQR and the CHOLMOD orderings it calls keep
// counts and offsets in the index type and do not guard all of them (some it
// guards, refusing the valid input).  For an M-by-N matrix those counts stay
// below
//   - M*N for a frontal matrix and for R and H together (parts of one M-by-N
//     array), and twice that for the stack that holds them with the pending
//     contribution blocks and the front being assembled;
//   - N*N for the pattern of S^T S that the AMD and METIS orderings form.
// An explicit Q (spqr's "full" and "economic" modes) is built by factorizing
// A with the M columns of the identity appended: the fronts and the stack
// are those of an M-by-(N+M) matrix (the ordering still sees A alone).
// A matrix with 32-bit indices whose bounds reach half of 2^31 is run through
// the 64-bit variant instead, and its index results go back as int32.

inline constexpr int64_t kInt32Headroom = int64_t{1} << 30;

inline bool int32_arithmetic_may_overflow(uint64_t m, uint64_t n, bool explicit_q = false) noexcept {
    const auto limit = static_cast<uint64_t>(kInt32Headroom);
    if (m >= limit || n >= limit) return true;  // and the products below cannot wrap
    const uint64_t analysed_columns = explicit_q ? n + m : n;
    return m * analysed_columns >= limit || n * n >= limit;
}

// With 32-bit indices the library addresses the entries of an operand (and
// of its result) in 32-bit arithmetic: unless `library_int32` is false, an
// operand of more than INT32_MAX entries is refused with SPQROverflowError
// naming `name` and saying to pass 64-bit indices (the library's own refusal
// of some of them does not say what to do).  Nothing is split.
bool check_operand_extent(bool library_int32, int64_t rows, int64_t cols, const char* name) noexcept;

// The rows and columns of a 1-D or 2-D operand as the library gets it, read
// from its `shape` tuple: a vector is one column, or one row when `as_row`.
// The products check_operand_extent refuses by this before the operand is
// converted or copied.  False with the error set.
bool operand_extent(PyObject* shape, bool as_row, int64_t* rows, int64_t* cols) noexcept;

// A new index array of n entries, copied from the library's array p (32-bit
// entries when `library_int32`), with 32-bit entries when `caller_int32`.
PyObject* index_array(const void* p, size_t n, bool library_int32, bool caller_int32) noexcept;

// x.indptr and x.indices converted to `itype`, a NumPy dtype (held here:
// the conversions run Python code, which may replace a factor's fields);
// SPQROverflowError when an index does not fit it.
bool retype_indices(PyObject* x, rt::Ref itype) noexcept;

// The index arrays of a header that check() accepted, kept with the index
// type Int of the library (as wide as the header's or wider); null with
// MemoryError when they cannot be copied.
template <class Int>
std::unique_ptr<Pattern> pattern_of(const cholmod_sparse& h) noexcept {
    try {
        auto keep = [&]<class From>() {
            const auto* p = static_cast<const From*>(h.p);
            const std::span<const From> indptr(p, h.ncol + 1);
            const std::span<const From> indices(static_cast<const From*>(h.i), static_cast<size_t>(p[h.ncol]));
            return std::make_unique<Pattern>(Pattern::of<Int, From>(static_cast<int64_t>(h.nrow),
                                                                    static_cast<int64_t>(h.ncol), indptr, indices));
        };
        if constexpr (morlax::kInt32<Int>)
            return keep.template operator()<int32_t>();
        else
            return h.itype == CHOLMOD_INT ? keep.template operator()<int32_t>() : keep.template operator()<int64_t>();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
}

// `h` with its index arrays replaced by the pattern's of width Int; the
// values stay.
template <class Int>
cholmod_sparse over_pattern(cholmod_sparse h, Pattern& pattern) noexcept {
    // An empty vector may have no storage; the library still wants a pointer.
    static Int no_entries = 0;
    std::vector<Int>& indices = pattern.indices<Int>();
    h.p = pattern.indptr<Int>().data();
    h.i = indices.empty() ? &no_entries : indices.data();
    h.nzmax = indices.size();
    h.itype = morlax::kInt32<Int> ? CHOLMOD_INT : CHOLMOD_LONG;
    return h;
}

// Hands a dense library result to the converter, which adopts it.
PyObject* wrap_dense(cholmod_dense* Y, bool use_int32, cholmod_common* cm) noexcept;
// Hands a sparse library result to the converter, which adopts it.
PyObject* wrap_sparse(cholmod_sparse* Y, cholmod_common* cm) noexcept;

// ---------------------------------------------------------------------------
// A cholmod_sparse header over the arrays of a CSC array, filled by
// morlax.cholmod's `_cholmod_sparse_from_csc` through a header capsule.  The
// header holds the arrays it points into for as long as it is in use.
//
// Filling runs Python code (attribute reads, the filler itself), so nothing
// filled can be trusted until check(), a native pass that must come after the
// last Python code of a call and right before the library reads the header.

struct SparseHeader {
    cholmod_sparse h{};
    capi::HeaderArrays arrays;

    bool fill(PyObject* csc) noexcept;
    // TypeError unless the types are ones SuiteSparseQR takes, ValueError
    // unless the header lies over the arrays it holds and describes a
    // canonical CSC matrix.  No Python code runs here.
    bool check() const noexcept;
    bool is_int32() const noexcept { return h.itype == CHOLMOD_INT; }
    bool is_real() const noexcept { return h.xtype == CHOLMOD_REAL; }
};

// A cholmod_dense header over a column-major array view (no copy), filled by
// the converter of morlax.cholmod for T (float64 or complex128).
template <class T>
void fill_dense_header(const rt::Mat<T>& view, cholmod_dense* out) noexcept {
    const capi::array_slice s = capi::slice_of(view);
    *out = cholmod_dense{};
    if constexpr (std::is_same_v<T, double>)
        g_capi.dense_from_float64(s, out);
    else
        g_capi.dense_from_complex128(s, out);
}

// numpy.dtype(numpy.int32 / int64 / float64 / complex128), through NumPy's
// native interface: no Python code runs.
PyObject* index_dtype(bool int32) noexcept;
PyObject* value_dtype(bool real) noexcept;

// validate_csc_input(obj)[0] through read_csc_input: its canonical copy
// when only its rows are out of order.
rt::Ref validate_csc(PyObject* obj, rt::Ref* itype = nullptr) noexcept;

// A CSC array with the same entries as `csc` and index arrays of 32 bits
// when `want_int32`, else of 64; OverflowError when the sizes do not fit
// 32 bits, ValueError when an index value does not (narrowed by
// `narrowed_array`, shared/index_values.hpp, never wrapped).
rt::Ref csc_with_index_type(PyObject* csc, bool want_int32) noexcept;

// ---------------------------------------------------------------------------
// Extension objects.

struct SPQRFactorObject {
    PyObject_HEAD
    // The library objects, made by tp_new and destroyed by tp_dealloc: the
    // common, started by the analysis, and the factorization of the pair
    // (use_int32, is_real), made and freed on it.
    CholmodCommon common;
    OwnedFactorization<double, int32_t> factor_di;
    OwnedFactorization<double, int64_t> factor_dl;
    OwnedFactorization<Complex, int32_t> factor_zi;
    OwnedFactorization<Complex, int64_t> factor_zl;
    // The index width of the factorization, which selects the library
    // variant, and that of the analysed matrix, which index results keep: a
    // matrix with 32-bit indices runs with 64-bit ones where 32-bit
    // arithmetic may overflow (int32_arithmetic_may_overflow).
    int use_int32;
    int caller_int32;
    int is_real;
    // Dimensions are kept whole: SuiteSparseQR indexes with 64 bits.
    int64_t m;
    int64_t n;
    rt::Ref itype;  // object fields as runtime/ref.hpp says
    rt::Ref dtype;
    // The shape solve's rank-deficiency warning names: None for the
    // factor's own; spqr_solve sets its caller's when it factors the
    // transpose of a wide A.  A new analysis resets it.
    rt::Ref reported_shape;
    // Set by spqr_solve when this factor of A^T gives the minimum 2-norm
    // solution of A x = b through its transposed solve; a new analysis
    // resets it.  The rank-deficiency warning then says what that method
    // assumes.
    bool solves_min2norm;
    double tol;
    // The analysed pattern, with the library's index width, for
    // refactorizations; null where the library refuses those (singletons).
    std::unique_ptr<Pattern> pattern;
};

// The factor's factorization of the pair V stands for.
template <class V>
OwnedFactorization<typename V::value_type, typename V::index_type>& factor_slot(SPQRFactorObject* f) noexcept {
    if constexpr (V::kReal) {
        if constexpr (V::kUseInt32)
            return f->factor_di;
        else
            return f->factor_dl;
    } else {
        if constexpr (V::kUseInt32)
            return f->factor_zi;
        else
            return f->factor_zl;
    }
}

extern PyTypeObject SPQRFactorType;
extern PyTypeObject SPQRInfoType;

inline SPQRFactorObject* as_factor(PyObject* o) noexcept { return reinterpret_cast<SPQRFactorObject*>(o); }

// Preconditions of the factor's operations.  With assertions on they raise
// AssertionError; with assertions off a factor without an analysis (made by
// __new__ or by a failed construction) still raises, SPQRError, rather than
// reaching a null pointer.
int require_symbolic(SPQRFactorObject* f) noexcept;
int require_numeric(SPQRFactorObject* f) noexcept;
// The same conditions as booleans.
bool has_symbolic(SPQRFactorObject* f) noexcept;
bool has_numeric(SPQRFactorObject* f) noexcept;

// SPQRInfo filled from a common block.
int info_init_from_common(PyObject* info, cholmod_common* cm) noexcept;

// The checks of a right-hand side b that come before its dtype, read into
// `out`: an ndarray or sparse array, 1-D or 2-D, with `rows` rows; the shape
// error names `shape_owner.shape` and `transpose`.
bool check_rhs(PyObject* b, int64_t rows, bool transpose, PyObject* shape_owner, RightHandSide& out) noexcept;

// Deep copy of a factor.
PyObject* copy_factor(SPQRFactorObject* src) noexcept;

// Type readying (called by the start-up).
bool ready_info_type() noexcept;
bool ready_factor_type() noexcept;
// Methods, properties and pickling installed by the top-level statements.
bool install_info_metadata() noexcept;
// The module function `_unpickle_SPQRInfo`.
rt::Ref info_unpickle_function() noexcept;
bool install_factor_methods() noexcept;

// Method name to library code: 1 "QX", 0 "QTX", 3 "XQ", 2 "XQT"; -1 with
// ValueError otherwise.  `method` must be a str or None.
int qmult_code_from_str(PyObject* method) noexcept;
// TypeError "Expected str, got <type>" unless `method` is a str or None.
bool check_method_type(PyObject* method) noexcept;

// Module functions (bound by the start-up).
extern const rt::FuncSpec kSpqrFactor, kSpqrSolve, kSpqr, kSpqrQmult;
// The type-generic kernel `_qmult`.
bool def_qmult_kernel(rt::Init& init) noexcept;
bool make_householder_class(rt::Init& init) noexcept;
#ifdef MORLAX_TEST_HOOKS
// Test builds only (test_hooks.cpp): binds the `_testing` hooks.
bool def_test_hooks(rt::Init& init) noexcept;
#endif

// Docstrings.
extern const char kModuleDoc[];
extern const char kInfoDoc[];
extern const char kFactorDoc[];
extern const char kFactorizeDoc[];
extern const char kSpqrDoc[];
extern const char kSpqrFactorDoc[];
extern const char kHouseholderDoc[];
extern const char kSolveDocTemplate[];
extern const char kFactorSolveRaisesDoc[];
extern const char kSpqrSolveRaisesDoc[];
extern const char kFactorTransposedDoc[];
extern const char kADoc[];
extern const char kMin2normDoc[];
extern const char kQmultDocTemplate[];
extern const char kQmultHouseDoc[];

}  // namespace morlax::spqr
