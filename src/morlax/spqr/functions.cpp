// Module functions of morlax.spqr: the one-shot QR `spqr`, the front ends
// `spqr_factor` and `spqr_solve`, and multiplication by a Q given in
// Householder form (`spqr_qmult` and its kernels `_qmult`).
#include "spqr.hpp"
#include "runtime/status.hpp"

#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

namespace morlax::spqr {
namespace {

using rt::attr;
using rt::equals;

// ---------------------------------------------------------------------------
// spqr_factor, spqr_solve

struct SpqrFactorArgs {
    static constexpr char kParams[] = "A, *, use_singletons=False, order=None, tol=None";
    RT_POSITIONS(A, use_singletons, order, tol);
};

PyObject* spqr_factor_impl(PyObject* const* args, PyObject*) {
    using P = SpqrFactorArgs;
    PyObject *A = args[P::A], *order = args[P::order], *tol = args[P::tol];
    int use_singletons = rt::truth(args[P::use_singletons]);
    if (use_singletons < 0) return RT_FAIL();
    rt::Ref cls = rt::global("SPQRFactor");
    if (!cls) return RT_FAIL();
    rt::Ref factor = rt::call(cls.get(), {A},
                              {{"use_singletons", use_singletons ? Py_True : Py_False}, {"order", order}, {"tol", tol}});
    if (!factor) return RT_FAIL();
    if (use_singletons) return factor.release();
    rt::Ref numeric = rt::call_method(factor.get(), "factorize", {A});
    return numeric ? numeric.release() : RT_FAIL();
}

// A^T (not conjugated) as a new CSC array over CHOLMOD's memory.  The
// transposition reads every index: A is checked natively right before it,
// after the last Python code.
rt::Ref transpose_of(PyObject* A) {
    SparseHeader header;
    if (!header.fill(A) || !header.check()) return nullptr;
    return with_variant(header.is_int32(), header.is_real(), [&]<class Int, class Value>() -> rt::Ref {
        using V = SpqrTraits<Int, Value>;
        CholmodCommon common(V::kUseInt32);
        // Mode 1: the values transposed as they are.
        CholmodOwned<cholmod_sparse> T(V::transpose(&header.h, 1, common.get()), common.get());
        if (handle_errors(common->status) < 0) return nullptr;
        return rt::steal(wrap_sparse(T.release(), common.get()));
    });
}

struct SpqrSolveArgs {
    static constexpr char kParams[] = "A, b, *, transpose=False, min2norm=True, rhs_batch_size=100";
    RT_POSITIONS(A, b, transpose, min2norm, rhs_batch_size);
};

PyObject* spqr_solve_impl(PyObject* const* args, PyObject*) {
    using P = SpqrSolveArgs;
    PyObject *b = args[P::b], *min2norm = args[P::min2norm], *batch = args[P::rhs_batch_size];
    Py_ssize_t batch_size;
    if (!rt::to_ssize(batch, &batch_size)) return RT_FAIL();
    rt::Ref A = validate_csc(args[P::A]);
    if (!A) return RT_FAIL();
    rt::Ref shape = attr(A.get(), "shape");
    rt::Ref dims[2];
    if (!shape || !rt::unpack(shape.get(), 2, dims)) return RT_FAIL();
    PyObject* transpose = args[P::transpose];
    int wide = PyObject_RichCompareBool(dims[0].get(), dims[1].get(), Py_LT);
    if (wide < 0) return RT_FAIL();
    bool factors_transpose = false;
    if (wide) {
        int use_min2norm = rt::truth(min2norm);
        int transposed = use_min2norm < 0 ? -1 : rt::truth(transpose);
        if (transposed < 0) return RT_FAIL();
        // A wide A is factored as A^T (tall) both for the minimum-norm
        // solution of A x = b, solved transposed: (A^T)^T x = b, and for the
        // least-squares solution of A^T x = b, solved as it stands.
        if (transposed || use_min2norm) {
            // b is checked first, against A's own shape.
            Py_ssize_t rows;
            RightHandSide rhs;
            if (!rt::to_ssize(dims[transposed ? 1 : 0].get(), &rows) || !check_rhs(b, rows, transposed, A.get(), rhs))
                return RT_FAIL();
            if (!(A = transpose_of(A.get()))) return RT_FAIL();
            transpose = transposed ? Py_False : Py_True;
            factors_transpose = true;
        }
    }
    rt::Ref cls = rt::global("SPQRFactor");
    rt::Ref factor = cls ? rt::call(cls.get(), {A.get()}, {{"use_singletons", Py_True}}) : rt::Ref();
    // The factor of A^T warns naming A's shape, the caller's, and on the
    // minimum-norm path with what that method assumes.
    if (factor && factors_transpose && PyObject_TypeCheck(factor.get(), &SPQRFactorType)) {
        as_factor(factor.get())->reported_shape = shape;
        as_factor(factor.get())->solves_min2norm = transpose == Py_True;
    }
    rt::Ref solve = factor ? attr(factor.get(), "solve") : rt::Ref();
    rt::Ref batch_obj = rt::steal(PyLong_FromSsize_t(batch_size));
    if (!solve || !batch_obj) return RT_FAIL();
    rt::Ref x = rt::call(solve.get(), {b}, {{"transpose", transpose}, {"rhs_batch_size", batch_obj.get()}});
    return x ? x.release() : RT_FAIL();
}

// ---------------------------------------------------------------------------
// spqr

enum class Mode { Full, Economic, R, Householder };

// The factorization of A; index results keep 32 bits when `caller_int32`,
// whatever the library's width.
template <class V>
PyObject* one_shot(Mode mode, int ordering, double tol, cholmod_sparse* A, bool caller_int32) {
    using E = typename V::value_type;
    using I = typename V::index_type;
    // Declared first, finished last: everything below is freed on it.
    CholmodCommon common(V::kUseInt32);
    cholmod_common* cm = common.get();
    CholmodOwned<cholmod_sparse> Qs(cm), Rs(cm), Hs(cm);
    CholmodOwned<cholmod_dense> HTau(cm);
    // Index arrays the library allocates with these counts.
    CholmodArray<I> Es(CholmodArrayFree{cm, A->ncol}), HPinv(CholmodArrayFree{cm, A->nrow});
    const I econ = static_cast<I>(mode == Mode::Economic ? A->ncol : A->nrow);
    const char* routine;
    switch (mode) {
        case Mode::R:
            routine = "_spqr_noQ";
            SuiteSparseQR<E, I>(ordering, tol, econ, A, Rs.out(), Es.out(), cm);
            break;
        case Mode::Full:
        case Mode::Economic:
            routine = "_spqr_full";
            SuiteSparseQR<E, I>(ordering, tol, econ, A, Qs.out(), Rs.out(), Es.out(), cm);
            break;
        case Mode::Householder:
        default:
            routine = "_spqr_householder";
            SuiteSparseQR<E, I>(ordering, tol, econ, A, Rs.out(), Es.out(), Hs.out(), HPinv.out(), HTau.out(), cm);
            break;
    }
    bool missing = !Rs.get() || ((mode == Mode::Full || mode == Mode::Economic) && !Qs.get());
    if (handle_errors(cm->status) < 0 || (missing && !require_result(nullptr))) {
        rt::add_traceback(routine, __FILE__, __LINE__);
        return nullptr;
    }
    // A factorization run with wider indices than A's hands back A's.
    rt::Ref caller_itype = rt::steal(index_dtype(caller_int32));
    if (!caller_itype) return nullptr;
    auto sparse_result = [&](CholmodOwned<cholmod_sparse>& result) {
        rt::Ref wrapped = rt::steal(wrap_sparse(result.release(), cm));
        if (wrapped && caller_int32 != V::kUseInt32 && !retype_indices(wrapped.get(), caller_itype)) return rt::Ref();
        return wrapped;
    };
    rt::Ref Q = Qs.get() ? sparse_result(Qs) : rt::borrow(Py_None);
    if (!Q) return nullptr;
    rt::Ref R = sparse_result(Rs);
    if (!R) return nullptr;
    rt::Ref E_perm = Es.get() ? rt::steal(index_array(Es.get(), A->ncol, V::kUseInt32, caller_int32))
                              : rt::borrow(Py_None);
    if (!E_perm) return nullptr;
    if (mode == Mode::R) return PyTuple_Pack(2, R.get(), E_perm.get());
    if (mode != Mode::Householder) return PyTuple_Pack(3, Q.get(), R.get(), E_perm.get());

    bool has_H = Hs.get() != nullptr;
    rt::Ref H = has_H ? sparse_result(Hs) : rt::borrow(Py_None);
    if (!H) return nullptr;
    rt::Ref v = rt::borrow(Py_None);
    if (has_H && HPinv.get()) {
        rt::Ref shape = attr(H.get(), "shape");
        rt::Ref rows = shape ? rt::steal(PySequence_GetItem(shape.get(), 0)) : rt::Ref();
        Py_ssize_t Mh;
        if (!rows || !rt::to_ssize(rows.get(), &Mh)) return nullptr;
        v = rt::steal(index_array(HPinv.get(), static_cast<size_t>(Mh), V::kUseInt32, caller_int32));
        if (!v) return nullptr;
    }
    rt::Ref tau = rt::borrow(Py_None);
    if (HTau.get()) {
        rt::Ref wrapped = rt::steal(wrap_dense(HTau.release(), V::kUseInt32, cm));
        tau = wrapped ? rt::call_method(wrapped.get(), "squeeze", {}) : rt::Ref();
        if (!tau) return nullptr;
    }
    rt::Ref record = rt::global("SPQRHouseholder");
    rt::Ref house = record ? rt::call(record.get(), {}, {{"H", H.get()}, {"tau", tau.get()}, {"perm", v.get()}})
                           : rt::Ref();
    return house ? PyTuple_Pack(3, house.get(), R.get(), E_perm.get()) : nullptr;
}

}  // namespace

bool ordering_code(PyObject* order, int* out) noexcept {
    *out = kDefaultOrdering;
    if (order == Py_None) return true;
    rt::Ref code = rt::steal(PyObject_GetItem(g_orderings.get(), order));
    if (!code) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
        rt::Ref context = rt::steal(rt::fetch_exception());
        rt::Ref names = rt::steal(PySet_New(g_orderings.get()));
        rt::Ref message = names ? rt::steal(PyUnicode_FromFormat("Unknown ordering method: %S. Must be one of %S.",
                                                                 order, names.get()))
                                : rt::Ref();
        if (message) rt::raise_with_context(PyExc_ValueError, message.get(), context.get());
        return false;
    }
    return rt::to_int(code.get(), out);
}

bool tolerance(PyObject* tol_arg, double* tol) noexcept {
    if (!rt::to_double(tol_arg, tol)) return false;
    if (std::isnan(*tol)) {
        PyErr_SetString(PyExc_ValueError, "tol must not be NaN.");
        return false;
    }
    return true;
}

bool analysis_settings(PyObject* order, PyObject* tol_arg, int* ordering, double* tol) noexcept {
    if (!ordering_code(order, ordering)) return false;
    *tol = kDefaultTol;
    return tol_arg == Py_None || tolerance(tol_arg, tol);
}

namespace {

struct SpqrArgs {
    static constexpr char kParams[] = "A, *, mode='full', order=None, tol=None";
    RT_POSITIONS(A, mode, order, tol);
};

PyObject* spqr_impl(PyObject* const* args, PyObject*) {
    using P = SpqrArgs;
    PyObject *mode_arg = args[P::mode], *order = args[P::order], *tol_arg = args[P::tol];
    rt::Ref A = validate_csc(args[P::A]);
    if (!A) return RT_FAIL();
    int allowed = PySequence_Contains(g_allowed_modes.get(), mode_arg);
    if (allowed < 0) return RT_FAIL();
    if (!allowed) {
        PyErr_Format(PyExc_ValueError, "Invalid mode '%S'. Expected one of %S.", mode_arg, g_allowed_modes.get());
        return RT_FAIL();
    }
    Mode mode = Mode::Householder;
    for (auto [text, m] : {std::pair{"full", Mode::Full}, std::pair{"economic", Mode::Economic},
                           std::pair{"r", Mode::R}}) {
        int eq = equals(mode_arg, text);
        if (eq < 0) return RT_FAIL();
        if (eq) {
            mode = m;
            break;
        }
    }
    int ordering;
    double tol;
    if (!analysis_settings(order, tol_arg, &ordering, &tol)) return RT_FAIL();
    SparseHeader header;
    // The filler is the last Python code before the library.
    if (!header.fill(A.get()) || !header.check()) return RT_FAIL();
    const bool caller_int32 = header.is_int32();
    const bool explicit_q = mode == Mode::Full || mode == Mode::Economic;
    const bool use_int32 = caller_int32 && !int32_arithmetic_may_overflow(header.h.nrow, header.h.ncol, explicit_q);
    PyObject* result = with_variant(use_int32, header.is_real(), [&]<class Int, class Value>() -> PyObject* {
        if (caller_int32 == use_int32)
            return one_shot<SpqrTraits<Int, Value>>(mode, ordering, tol, &header.h, caller_int32);
        // Run with 64-bit copies of A's indices.
        std::unique_ptr<Pattern> widened = pattern_of<Int>(header.h);
        if (!widened) return nullptr;
        cholmod_sparse wide = over_pattern<Int>(header.h, *widened);
        return one_shot<SpqrTraits<Int, Value>>(mode, ordering, tol, &wide, caller_int32);
    });
    return result ? result : RT_FAIL();
}

// ---------------------------------------------------------------------------
// Householder multiplication kernels.

template <class T>
bool is_permutation(const rt::Vec<T>& v) {
    const Py_ssize_t n = v.size();
    std::vector<bool> seen(static_cast<size_t>(n), false);
    for (Py_ssize_t i = 0; i < n; ++i) {
        T k = v[i];
        if (k < 0 || k >= n || seen[static_cast<size_t>(k)]) return false;
        seen[static_cast<size_t>(k)] = true;
    }
    return true;
}

// The library indexes the rows of X through v.
template <class T>
bool check_permutation(const rt::Vec<T>& v) {
    if (is_permutation(v)) return true;
    PyErr_SetString(PyExc_ValueError, "v must be a permutation of the rows of H.");
    return false;
}

// Rows (codes 0, 1) or columns (codes 2, 3) of X must equal M.
bool check_extent(int code, int64_t M, int64_t rows, int64_t cols) {
    int64_t extent = code <= 1 ? rows : cols;
    if (extent == M) return true;
    PyErr_Format(PyExc_ValueError, "Input X must have compatible shape with Q. Expected %lld, got %lld.",
                 static_cast<long long>(M), static_cast<long long>(extent));
    return false;
}

// H of the variant's types, one coefficient per column of H and one entry of
// v per row: the sizes the library takes from H.
template <class V>
bool house_sizes_agree(const SparseHeader& H, const rt::Mat<typename V::value_type>& tau,
                       const rt::Vec<typename V::index_type>& v) {
    if (H.is_int32() != V::kUseInt32 || H.is_real() != V::kReal) {
        PyErr_SetString(PyExc_ValueError, "H must have the value type of tau and the index type of v.");
        return false;
    }
    if (tau.rows() != 1 || tau.cols() != static_cast<Py_ssize_t>(H.h.ncol)) {
        PyErr_Format(PyExc_ValueError, "tau must have shape (1, %zu), got (%zd, %zd).", H.h.ncol, tau.rows(),
                     tau.cols());
        return false;
    }
    if (v.size() != static_cast<Py_ssize_t>(H.h.nrow)) {
        PyErr_Format(PyExc_ValueError, "v must have %zu entries, one per row of H, got %zd.", H.h.nrow, v.size());
        return false;
    }
    return true;
}

// Each column of H is one Householder vector, stored from its leading entry
// on: the library's H always holds that entry, a 1, first in its column.  The
// apply routine takes the row of a column's first entry as the vector's
// pivot without looking at the column's count (an empty column sends it
// past H's arrays and hands the BLAS an empty panel) and uses 1 there
// whatever is stored (another value would give a Q other than H's).  Any
// other pattern it applies as given: the pivot rows need not increase, and
// H may have more columns than rows.
template <class V>
bool check_householder_vectors(const cholmod_sparse& H) {
    using I = typename V::index_type;
    using E = typename V::value_type;
    const auto* p = static_cast<const I*>(H.p);
    const auto* x = static_cast<const E*>(H.x);
    for (size_t j = 0; j < H.ncol; ++j) {
        if (p[j] == p[j + 1]) {
            PyErr_Format(PyExc_ValueError,
                         "Each column of H must hold a Householder vector, but column %zu of H is empty.", j);
            return false;
        }
        if (x[p[j]] != E(1)) {
            PyErr_Format(PyExc_ValueError,
                         "Each column of H must start with 1, the leading entry of its Householder vector, but "
                         "column %zu of H starts with another value.", j);
            return false;
        }
    }
    return true;
}

// The Householder form as the library will read it: H a canonical CSC
// matrix of the agreed sizes whose columns are Householder vectors, and v a
// permutation of its rows.  Native only: it runs after the last Python
// code, right before the library call.
template <class V>
bool check_house(const SparseHeader& H, const rt::Mat<typename V::value_type>& tau,
                 const rt::Vec<typename V::index_type>& v) {
    return H.check() && house_sizes_agree<V>(H, tau, v) && check_householder_vectors<V>(H.h) &&
           check_permutation(v);
}

template <class V>
PyObject* householder_dense(int code, const SparseHeader& H, rt::Mat<typename V::value_type>& tau,
                            rt::Vec<typename V::index_type>& v, PyObject* X_arg, cholmod_common* cm) {
    using E = typename V::value_type;
    rt::Mat<E> X;
    if (!X.acquire(X_arg)) return nullptr;
    // Taking X's buffer was the last Python code.
    if (!check_house<V>(H, tau, v) || !check_extent(code, static_cast<int64_t>(H.h.nrow), X.rows(), X.cols()) ||
        !check_operand_extent(V::kUseInt32, X.rows(), X.cols(), "X") || !rt::check_index(0, v.size()))
        return nullptr;
    // H, tau, v and X are only read and Y is the library's own: they may
    // overlap one another.
    cholmod_dense tau_dense, Xd;
    fill_dense_header(tau, &tau_dense);
    fill_dense_header(X, &Xd);
    cholmod_sparse Hs = H.h;
    CholmodOwned<cholmod_dense> Y(
        SuiteSparseQR_qmult<E, typename V::index_type>(code, &Hs, &tau_dense, v.data(), &Xd, cm), cm);
    if (handle_errors(cm->status) < 0) return nullptr;
    return wrap_dense(Y.release(), V::kUseInt32, cm);
}

// A sparse X goes to the library with the index width of H: with 32-bit
// indices its sizes must fit them (SPQROverflowError naming H otherwise).
bool fits_house_indices(int64_t rows, int64_t cols, int64_t entries) {
    if (rows <= INT32_MAX && cols <= INT32_MAX && entries <= INT32_MAX) return true;
    char message[320];
    std::snprintf(message, sizeof message,
                  "X with %lld rows, %lld columns and %lld entries does not fit the 32-bit indices of H, whose index "
                  "type the product takes; pass H with 64-bit index arrays (int64 indptr and indices).",
                  static_cast<long long>(rows), static_cast<long long>(cols), static_cast<long long>(entries));
    rt::raise_global("SPQROverflowError", message);
    return false;
}

template <class V>
PyObject* householder_sparse(int code, const SparseHeader& H, rt::Mat<typename V::value_type>& tau,
                             rt::Vec<typename V::index_type>& v, PyObject* X_arg, cholmod_common* cm) {
    rt::Ref X = validate_csc(X_arg);
    if (!X) return nullptr;
    SparseHeader header;
    if (!header.fill(X.get())) return nullptr;
    // X reaches the library with the index width and value type of H.
    if (header.is_int32() != V::kUseInt32) {
        if (V::kUseInt32 && !fits_house_indices(static_cast<int64_t>(header.h.nrow),
                                                static_cast<int64_t>(header.h.ncol),
                                                static_cast<int64_t>(header.h.nzmax)))
            return nullptr;
        X = csc_with_index_type(X.get(), V::kUseInt32);
        if (!X || !header.fill(X.get())) return nullptr;
    }
    if (header.is_real() != V::kReal) {
        if (V::kReal) {
            PyErr_SetString(PyExc_ValueError, "X has complex values but the Householder vectors are real.");
            return nullptr;
        }
        rt::Ref np = rt::global("np");
        rt::Ref complex_type = np ? attr(np.get(), "complex128") : rt::Ref();
        X = complex_type ? rt::call_method(X.get(), "astype", {complex_type.get()}) : rt::Ref();
        if (!X || !header.fill(X.get())) return nullptr;
    }
    // The filler was the last Python code: everything the library reads is
    // checked from here on, H included.
    if (!check_house<V>(H, tau, v) || !header.check()) return nullptr;
    if (header.is_int32() != V::kUseInt32 || header.is_real() != V::kReal) {
        PyErr_SetString(PyExc_ValueError, "X must have the index type of v and the value type of tau.");
        return nullptr;
    }
    // The library's sparse path works through X a block of columns at a
    // time: with 32-bit indices, rows x columns of a sparse X may pass 2^31
    // (those of a dense X may not).
    if (!check_extent(code, static_cast<int64_t>(H.h.nrow), static_cast<int64_t>(header.h.nrow),
                      static_cast<int64_t>(header.h.ncol)) ||
        !rt::check_index(0, v.size()))
        return nullptr;
    cholmod_dense tau_dense;
    fill_dense_header(tau, &tau_dense);
    cholmod_sparse Hs = H.h;
    CholmodOwned<cholmod_sparse> Y(SuiteSparseQR_qmult<typename V::value_type, typename V::index_type>(
                                       code, &Hs, &tau_dense, v.data(), &header.h, cm),
                                   cm);
    if (handle_errors(cm->status) < 0) return nullptr;
    return wrap_sparse(Y.release(), cm);
}

struct QmultKernelArgs {
    static constexpr char kParams[] = "method, H, Value[::1, :] tau, Index[::1] v, X";
    RT_POSITIONS(method, H, tau, v, X);
};

template <class V>
PyObject* qmult_kernel_impl(PyObject* const* args, PyObject*) {
    using E = typename V::value_type;
    using I = typename V::index_type;
    using P = QmultKernelArgs;
    PyObject *H_arg = args[P::H], *X = args[P::X];
    int code;
    if (!rt::to_int(args[P::method], &code)) return RT_FAIL();
    rt::Mat<E> tau;
    rt::Vec<I> v;
    if (!tau.acquire(args[P::tau]) || !v.acquire(args[P::v])) return RT_FAIL();
    if (!rt::check_not_none(args[P::tau], "tau") || !rt::check_not_none(args[P::v], "v")) return RT_FAIL();
    if (code < 0 || code > 3) {
        PyErr_Format(PyExc_ValueError, "Invalid method code %d. Expected 0, 1, 2 or 3.", code);
        return RT_FAIL();
    }
    // H is anything with the four attributes of a CSC array: the filler
    // checks the arrays' types, the companions check the rest once the
    // Python-level work on X is done too (the library trusts the Householder
    // form completely).
    SparseHeader H;
    // The sizes are compared at once for a plain report, and again with the
    // rest once X is ready.
    if (!H.fill(H_arg) || !house_sizes_agree<V>(H, tau, v)) return RT_FAIL();
    rt::Ref issparse = rt::global("issparse");
    rt::Ref sparse_flag = issparse ? rt::call(issparse.get(), {X}) : rt::Ref();
    int sparse = sparse_flag ? PyObject_IsTrue(sparse_flag.get()) : -1;
    if (sparse < 0) return RT_FAIL();
    CholmodCommon common(V::kUseInt32);
    PyObject* Y;
    if (sparse) {
        Y = householder_sparse<V>(code, H, tau, v, X, common.get());
        if (!Y) rt::add_traceback("_qmult_sparse", __FILE__, __LINE__);
    } else {
        Y = householder_dense<V>(code, H, tau, v, X, common.get());
        if (!Y) rt::add_traceback("_qmult_dense", __FILE__, __LINE__);
    }
    return Y ? Y : RT_FAIL();
}

// ---------------------------------------------------------------------------
// spqr_qmult

const char kHouseError[] =
    "house must be a tuple of (H, tau, v) representing the Householder vectors, coefficients, and "
    "permutation. Got %U.";

// Runs the checks of the Householder triple; false with the error set.
bool normalise_house(PyObject* house, rt::Ref* H, rt::Ref* tau, rt::Ref* v, rt::Ref* itype) {
    rt::Ref parts[3];
    if (!rt::unpack(house, 3, parts)) return false;
    *H = validate_csc(parts[0].get(), itype);
    rt::Ref np = rt::global("np");
    if (!*H || !np) return false;
    rt::Ref fortran_tau = rt::call_method(np.get(), "asfortranarray", {parts[1].get()});
    rt::Ref row = rt::steal(Py_BuildValue("(ii)", 1, -1));
    if (!fortran_tau || !row || !(*tau = rt::call_method(fortran_tau.get(), "reshape", {row.get()}))) return false;
    rt::Ref H_shape = attr(H->get(), "shape");
    rt::Ref H_dtype = attr(H->get(), "dtype");
    rt::Ref tau_shape = attr(tau->get(), "shape");
    rt::Ref tau_dtype = attr(tau->get(), "dtype");
    if (!H_shape || !H_dtype || !tau_shape || !tau_dtype) return false;
    rt::Ref rows = rt::steal(PySequence_GetItem(H_shape.get(), 0));
    rt::Ref cols = rt::steal(PySequence_GetItem(H_shape.get(), 1));
    rt::Ref one = rt::steal(PyLong_FromLong(1));
    if (!rows || !cols || !one) return false;
    auto differs = [](PyObject* a, PyObject* b) { return PyObject_RichCompareBool(a, b, Py_NE); };
    rt::Ref tau_expected = rt::steal(PyTuple_Pack(2, one.get(), cols.get()));
    if (!tau_expected) return false;
    int d = differs(tau_shape.get(), tau_expected.get());
    if (d) return d > 0 ? (PyErr_SetString(PyExc_TypeError, "tau shape mismatch"), false) : false;
    d = differs(tau_dtype.get(), H_dtype.get());
    if (d) return d > 0 ? (PyErr_SetString(PyExc_TypeError, "tau dtype mismatch"), false) : false;
    if (!(*v = rt::call_method(np.get(), "asfortranarray", {parts[2].get()}))) return false;
    rt::Ref v_shape = attr(v->get(), "shape");
    rt::Ref v_dtype = attr(v->get(), "dtype");
    rt::Ref v_expected = rt::steal(PyTuple_Pack(1, rows.get()));
    if (!v_shape || !v_dtype || !v_expected) return false;
    d = differs(v_shape.get(), v_expected.get());
    if (d) return d > 0 ? (PyErr_SetString(PyExc_TypeError, "v shape mismatch"), false) : false;
    d = differs(v_dtype.get(), itype->get());
    if (d) return d > 0 ? (PyErr_SetString(PyExc_TypeError, "v dtype mismatch"), false) : false;
    // The library indexes rows of X through v.
    rt::Ref int32 = attr(np.get(), "int32");
    if (!int32) return false;
    int narrow = PyObject_RichCompareBool(v_dtype.get(), int32.get(), Py_EQ);
    if (narrow < 0) return false;
    bool permutation;
    if (narrow) {
        rt::Vec<int32_t> view;
        if (!view.acquire(v->get(), false)) return false;
        permutation = is_permutation(view);
    } else {
        rt::Vec<int64_t> view;
        if (!view.acquire(v->get(), false)) return false;
        permutation = is_permutation(view);
    }
    if (!permutation) {
        PyErr_SetString(PyExc_TypeError, "v is not a permutation of the rows of H");
        return false;
    }
    return true;
}

// Raises `cls(text % str(house))` with the pending Exception as context;
// anything that is not an Exception passes through.
void replace_error(PyObject* cls, const char* format, PyObject* house) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
    rt::Ref caught = rt::steal(rt::fetch_exception());
    rt::Ref message;
    if (house) {
        rt::Ref text = rt::format_spec(house, "");
        if (!text) return;
        message = rt::steal(PyUnicode_FromFormat(format, text.get()));
    } else {
        message = rt::str(format);
    }
    if (message) rt::raise_with_context(cls, message.get(), caught.get());
}

struct SpqrQmultArgs {
    static constexpr char kParams[] = "house, X, method='QX'";
    RT_POSITIONS(house, X, method);
};

PyObject* spqr_qmult_impl(PyObject* const* args, PyObject*) {
    using P = SpqrQmultArgs;
    PyObject *house = args[P::house], *method = args[P::method];
    rt::Ref H, tau, v, itype;
    if (!normalise_house(house, &H, &tau, &v, &itype)) {
        replace_error(PyExc_ValueError, kHouseError, house);
        return RT_FAIL();
    }
    rt::Ref issparse = rt::global("issparse");
    rt::Ref flag = issparse ? rt::call(issparse.get(), {args[P::X]}) : rt::Ref();
    int sparse = flag ? PyObject_IsTrue(flag.get()) : -1;
    if (sparse < 0) return RT_FAIL();
    rt::Ref np = rt::global("np");
    if (!np) return RT_FAIL();
    rt::Ref X = rt::borrow(args[P::X]);
    // An ndarray is laid out column-major once its size is checked below;
    // anything else is converted first, to learn its shape.
    const bool dense_array = !sparse && PyArray_Check(X.get());
    if (!sparse && !dense_array) {
        X = rt::call_method(np.get(), "asfortranarray", {args[P::X]});
        // NumPy says ValueError or TypeError for what cannot be an array;
        // any other failure (running out of memory, an error of X's own
        // conversion) says itself why.
        if (!X) {
            if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError))
                replace_error(PyExc_ValueError, "X must be an ndarray or sparse matrix.", nullptr);
            return RT_FAIL();
        }
    }
    rt::Ref ndim_obj = attr(X.get(), "ndim");
    long ndim = ndim_obj ? PyLong_AsLong(ndim_obj.get()) : -1;
    if (ndim == -1 && PyErr_Occurred()) return RT_FAIL();
    if (ndim != 1 && ndim != 2) {
        PyErr_SetString(PyExc_ValueError, "X must be a 1D or 2D array.");
        return RT_FAIL();
    }
    int code = qmult_code_from_str(method);
    if (code < 0) return RT_FAIL();
    // A vector is a column for QX and QTX and a row for XQ and XQT.
    const bool as_row = ndim == 1 && code >= 2;
    rt::Ref X_shape = attr(X.get(), "shape");
    rt::Ref H_shape = attr(H.get(), "shape");
    if (!X_shape || !H_shape) return RT_FAIL();
    rt::Ref X_dim = rt::steal(PySequence_GetItem(X_shape.get(), code <= 1 || as_row ? 0 : 1));
    rt::Ref M = rt::steal(PySequence_GetItem(H_shape.get(), 0));
    if (!X_dim || !M) return RT_FAIL();
    int differs = PyObject_RichCompareBool(M.get(), X_dim.get(), Py_NE);
    if (differs < 0) return RT_FAIL();
    if (differs) {
        PyErr_Format(PyExc_ValueError, "Input X must have compatible shape with Q. Expected %S, got %S.", M.get(),
                     X_dim.get());
        return RT_FAIL();
    }
    // With an H of 32-bit indices, an X the kernel refuses by its size is
    // refused here by its shape, before it is copied column-major or to CSC.
    rt::Ref int32 = attr(np.get(), "int32");
    int narrow = int32 ? PyObject_RichCompareBool(itype.get(), int32.get(), Py_EQ) : -1;
    if (narrow < 0) return RT_FAIL();
    if (narrow) {
        int64_t rows, cols;
        if (!operand_extent(X_shape.get(), as_row, &rows, &cols)) return RT_FAIL();
        if (!sparse && !check_operand_extent(true, rows, cols, "X")) return RT_FAIL();
        // Refused by its sizes alone (the kernel also counts the entries of
        // the converted X); the text names the entries X stores.
        if (sparse && (rows > INT32_MAX || cols > INT32_MAX)) {
            rt::Ref nnz = attr(X.get(), "nnz");
            Py_ssize_t entries;
            if (!nnz || !rt::to_ssize(nnz.get(), &entries)) return RT_FAIL();
            fits_house_indices(rows, cols, entries);
            return RT_FAIL();
        }
    }
    if (dense_array && !(X = rt::call_method(np.get(), "asfortranarray", {X.get()}))) return RT_FAIL();
    if (ndim == 1) {
        rt::Ref shape = rt::steal(as_row ? Py_BuildValue("(ii)", 1, -1) : Py_BuildValue("(ii)", -1, 1));
        X = shape ? rt::call_method(X.get(), "reshape", {shape.get()}) : rt::Ref();
        if (!X) return RT_FAIL();
    }
    rt::Ref kernel = rt::global("_qmult");
    rt::Ref code_obj = rt::steal(PyLong_FromLong(code));
    if (!kernel || !code_obj) return RT_FAIL();
    rt::Ref Y = rt::call(kernel.get(), {code_obj.get(), H.get(), tau.get(), v.get(), X.get()});
    if (!Y) return RT_FAIL();
    if (ndim == 1) {
        rt::Ref all = rt::steal(PySlice_New(nullptr, nullptr, nullptr));
        rt::Ref key = all ? rt::steal(as_row ? Py_BuildValue("(iO)", 0, all.get()) : Py_BuildValue("(Oi)", all.get(), 0))
                          : rt::Ref();
        Y = key ? rt::steal(PyObject_GetItem(Y.get(), key.get())) : rt::Ref();
        if (!Y) return RT_FAIL();
    }
    return Y.release();
}

// ---------------------------------------------------------------------------
// SPQRHouseholder

}  // namespace

bool make_householder_class(rt::Init& init) noexcept {
    rt::Ref types = rt::steal(PyImport_ImportModule("types"));
    rt::Ref named_tuple = rt::global("NamedTuple");
    if (!types || !named_tuple) return false;
    rt::Ref bases = rt::steal(PyTuple_Pack(1, named_tuple.get()));
    if (!bases) return false;
    // What types.new_class does, with the namespace filled directly.
    rt::Ref resolved = rt::call_method(types.get(), "resolve_bases", {bases.get()});
    rt::Ref name = rt::str("SPQRHouseholder");
    if (!resolved || !name) return false;
    rt::Ref prepared = rt::call_method(types.get(), "prepare_class", {name.get(), resolved.get()});
    rt::Ref parts[3];
    if (!prepared || !rt::unpack(prepared.get(), 3, parts)) return false;
    PyObject *meta = parts[0].get(), *ns = parts[1].get(), *kwds = parts[2].get();
    rt::Ref annotations = rt::steal(Py_BuildValue("{s:s,s:s,s:s}", "H", "~scipy.sparse.csc_array", "tau",
                                                  "~numpy.ndarray", "perm", "~numpy.ndarray"));
    rt::Ref module = rt::str(rt::module_name());
    rt::Ref doc = rt::str(kHouseholderDoc);
    if (!annotations || !module || !doc || PyObject_SetItem(ns, rt::str("__module__").get(), module.get()) < 0 ||
        PyObject_SetItem(ns, rt::str("__qualname__").get(), name.get()) < 0 ||
        PyObject_SetItem(ns, rt::str("__doc__").get(), doc.get()) < 0 ||
        PyObject_SetItem(ns, rt::str("__annotations__").get(), annotations.get()) < 0)
        return false;
    if (resolved.get() != bases.get() && PyObject_SetItem(ns, rt::str("__orig_bases__").get(), bases.get()) < 0)
        return false;
    rt::Ref call_args = rt::steal(PyTuple_Pack(3, name.get(), resolved.get(), ns));
    if (!call_args) return false;
    rt::Ref cls = rt::steal(PyObject_Call(meta, call_args.get(), kwds));
    return init.bind("SPQRHouseholder", cls.release());
}

const rt::FuncSpec kSpqrFactor{"spqr_factor", "spqr_factor", SpqrFactorArgs::kParams, spqr_factor_impl, RT_HERE,
                               rt::kPlain, kSpqrFactorDoc};
const rt::FuncSpec kSpqrSolve{"spqr_solve", "spqr_solve", SpqrSolveArgs::kParams, spqr_solve_impl, RT_HERE};
const rt::FuncSpec kSpqr{"spqr", "spqr", SpqrArgs::kParams, spqr_impl, RT_HERE, rt::kPlain, kSpqrDoc};
const char kQmultKernelDoc[] = "Dispatch the correct typed qmult function.";
const rt::FuncSpec kQmult{"_qmult", "_qmult", QmultKernelArgs::kParams, nullptr, RT_HERE, rt::kPlain,
                          kQmultKernelDoc};
constexpr auto kQmultImpls =
    morlax::variants([]<class Int, class Value>() { return &qmult_kernel_impl<SpqrTraits<Int, Value>>; });
const rt::FuncSpec kSpqrQmult{"spqr_qmult", "spqr_qmult", SpqrQmultArgs::kParams, spqr_qmult_impl, RT_HERE};

bool def_qmult_kernel(rt::Init& init) noexcept { return rt::def_generic(init, kQmult, kQmultImpls); }

}  // namespace morlax::spqr
