// SPQRFactor: one SuiteSparseQR factorization A E = Q R with its own CHOLMOD
// common.  Construction (analysis, or analysis and factorization), numeric
// refactorization, multiplication by Q, least-squares and minimum-norm
// solves, properties and lifetime.
#include "spqr.hpp"
#include "shared/csc_pattern.hpp"
#include "shared/factor_input.hpp"
#include "shared/right_hand_side.hpp"
#include "runtime/record_type.hpp"
#include "runtime/status.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace morlax::spqr {

// ---------------------------------------------------------------------------
// Preconditions.

bool has_symbolic(SPQRFactorObject* f) noexcept {
    if (!f->common) return false;
    return with_variant(f->use_int32, f->is_real, [&]<class Int, class Value>() -> bool {
        auto* qr = factor_slot<SpqrTraits<Int, Value>>(f).get();
        return qr && qr->QRsym;
    });
}

bool has_numeric(SPQRFactorObject* f) noexcept {
    if (!f->common) return false;
    return with_variant(f->use_int32, f->is_real, [&]<class Int, class Value>() -> bool {
        auto* qr = factor_slot<SpqrTraits<Int, Value>>(f).get();
        return qr && qr->QRsym && qr->QRnum;
    });
}

namespace {

// The same text either way, so that it says what to do with assertions on
// as well as off.
int refuse(const char* trace, const char* text) {
    if (rt::assertions_enabled())
        PyErr_SetString(PyExc_AssertionError, text);
    else
        raise_spqr_error(text);
    rt::add_traceback(trace, __FILE__, __LINE__);
    return -1;
}

}  // namespace

int require_symbolic(SPQRFactorObject* f) noexcept {
    if (has_symbolic(f)) return 0;
    return refuse("SPQRFactor._require_symbolic",
                  "The SPQRFactor holds no analysis: it was not constructed from a matrix.");
}

int require_numeric(SPQRFactorObject* f) noexcept {
    if (require_symbolic(f) < 0) return -1;
    if (has_numeric(f)) return 0;
    return refuse("SPQRFactor._require_numeric",
                  "The SPQRFactor holds no numeric factorization: call factorize(A) first.");
}

namespace {

// Frees the factorization and the pattern, then finishes the common they
// were made on: the factor is left without an analysis.
void release_factorization(SPQRFactorObject* f) noexcept {
    f->factor_di.reset();
    f->factor_dl.reset();
    f->factor_zi.reset();
    f->factor_zl.reset();
    f->pattern.reset();
    f->common.finish();
}

// ---------------------------------------------------------------------------
// Small Python-level helpers.

using rt::attr;

// isinstance(obj, np.ndarray) or issparse(obj), else ValueError naming the
// operand; false with the error set.
bool require_array_or_sparse(PyObject* obj, const char* name, bool* sparse) {
    rt::Ref np = rt::global("np");
    rt::Ref ndarray = np ? attr(np.get(), "ndarray") : rt::Ref();
    if (!ndarray) return false;
    int is_array = PyObject_IsInstance(obj, ndarray.get());
    if (is_array < 0) return false;
    rt::Ref issparse = rt::global("issparse");
    rt::Ref r = issparse ? rt::call(issparse.get(), {obj}) : rt::Ref();
    if (!r) return false;
    int s = PyObject_IsTrue(r.get());
    if (s < 0) return false;
    *sparse = s;
    if (!is_array && !s) {
        PyErr_Format(PyExc_ValueError, "%s must be an ndarray or sparse matrix.", name);
        return false;
    }
    return true;
}

// obj.ndim, which must be 1 or 2 (else ValueError naming the operand); -1
// with the error set.
int operand_ndim(PyObject* obj, const char* name) {
    rt::Ref ndim = attr(obj, "ndim");
    if (!ndim) return -1;
    long d = PyLong_AsLong(ndim.get());
    if (d == -1 && PyErr_Occurred()) return -1;
    if (d != 1 && d != 2) {
        PyErr_Format(PyExc_ValueError, "%s must be a 1D or 2D array.", name);
        return -1;
    }
    return static_cast<int>(d);
}

// arr[:, 0]
rt::Ref first_column(PyObject* arr) {
    rt::Ref all = rt::steal(PySlice_New(nullptr, nullptr, nullptr));
    rt::Ref key = all ? rt::steal(Py_BuildValue("(Oi)", all.get(), 0)) : rt::Ref();
    return key ? rt::steal(PyObject_GetItem(arr, key.get())) : rt::Ref();
}

rt::Ref shape_tuple(SPQRFactorObject* f) { return rt::steal(Py_BuildValue("(LL)", f->m, f->n)); }

// The matrix the library refactorizes in place of B, in *A: B itself when
// it holds the analysed pattern, else the analysed pattern with B's values
// at their positions and explicit zeros elsewhere (the library's numeric
// objects are laid out for exactly that pattern, and B may lack entries
// whose values became zero, never have others).  B's indices are widened
// first when the library runs with wider ones.  ValueError when B has an
// entry outside the analysed pattern; `widened` and `padded` hold what *A
// points into.
template <class Int, class Value>
bool on_analysed_pattern(Pattern* analysed, const cholmod_sparse& B, cholmod_sparse* A,
                         std::unique_ptr<Pattern>& widened, std::vector<Value>& padded) {
    if (analysed) {
        if (B.itype != (morlax::kInt32<Int> ? CHOLMOD_INT : CHOLMOD_LONG)) {
            if (!(widened = pattern_of<Int>(B))) return false;
            *A = over_pattern<Int>(B, *widened);
        }
        const auto* p = static_cast<const Int*>(A->p);
        const std::span<const Int> indptr(p, B.ncol + 1);
        const std::span<const Int> indices(static_cast<const Int*>(A->i), static_cast<size_t>(p[B.ncol]));
        if (analysed->same<Int>(indptr, indices)) return true;
        bool placed;
        try {
            padded.assign(analysed->indices<Int>().size(), Value{});
            placed = analysed->place<Int, Value>(indptr, indices, static_cast<const Value*>(B.x), padded.data());
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        if (placed) {
            *A = over_pattern<Int>(B, *analysed);
            A->x = padded.data();
            return true;
        }
    }
    PyErr_SetString(PyExc_ValueError,
                    "The sparsity pattern of the input matrix does not match the one used for symbolic "
                    "factorization.");
    return false;
}

// ---------------------------------------------------------------------------
// Construction.

struct InitArgs {
    static constexpr char kParams[] = "self, A, *, use_singletons=False, order=None, tol=None";
    RT_POSITIONS(self, A, use_singletons, order, tol);
};

PyObject* init_impl(PyObject* const* args, PyObject*) {
    using P = InitArgs;
    SPQRFactorObject* f = as_factor(args[P::self]);
    PyObject *order = args[P::order], *tol_arg = args[P::tol];
    // Python-level work first: nothing of the object changes until the new
    // analysis exists, so a failure leaves it as it was.
    int use_singletons = rt::truth(args[P::use_singletons]);
    if (use_singletons < 0) return RT_FAIL();
    rt::Ref A = validate_csc(args[P::A]);
    if (!A) return RT_FAIL();

    int ordering;
    double tol;
    if (!analysis_settings(order, tol_arg, &ordering, &tol)) return RT_FAIL();

    SparseHeader header;
    if (!header.fill(A.get())) return RT_FAIL();

    // From here on no Python code runs until the new state is in place.
    if (!header.check()) return RT_FAIL();
    const bool is_real = header.is_real(), caller_int32 = header.is_int32();
    const bool use_int32 = caller_int32 && !int32_arithmetic_may_overflow(header.h.nrow, header.h.ncol);
    rt::Ref itype = rt::steal(index_dtype(caller_int32));
    rt::Ref dtype = rt::steal(value_dtype(is_real));
    if (!itype || !dtype) return RT_FAIL();
    bool ok = with_variant(use_int32, is_real, [&]<class Int, class Value>() -> bool {
        using V = SpqrTraits<Int, Value>;
        // The analysed pattern in the library's index width: kept for
        // refactorizations, and the matrix the library reads when it runs
        // with wider indices than A's.
        std::unique_ptr<Pattern> pattern = pattern_of<Int>(header.h);
        if (!pattern) return false;
        cholmod_sparse A = caller_int32 == use_int32 ? header.h : over_pattern<Int>(header.h, *pattern);
        CholmodCommon common(use_int32);
        OwnedFactorization<Value, Int> qr(use_singletons
                                              ? SuiteSparseQR_factorize<Value, Int>(ordering, tol, &A, common.get())
                                              : SuiteSparseQR_symbolic<Value, Int>(ordering, 1, &A, common.get()),
                                          common.get());
        const int status = common->status;
        if (status != 0 || !qr || !qr->QRsym) {
            if (handle_errors(status) == 0)
                raise_spqr_error("SuiteSparseQR returned no factorization without reporting an error.");
            return false;
        }
        // With singletons (or an appended B) the library refuses to
        // refactorize: the pattern would never be read.
        if (qr->n1cols > 0 || qr->bncols > 0) pattern.reset();
        // Shape, types and library objects change together, with no Python
        // code in between: the old library objects are released, the new
        // common moves in (see CholmodCommon) and the factorization goes to
        // the owner on it.
        Factorization<Value, Int>* made = qr.release();
        release_factorization(f);
        f->common = std::move(common);
        factor_slot<V>(f) = OwnedFactorization<Value, Int>(made, f->common.get());
        f->use_int32 = use_int32;
        f->caller_int32 = caller_int32;
        f->is_real = is_real;
        f->m = static_cast<int64_t>(header.h.nrow);
        f->n = static_cast<int64_t>(header.h.ncol);
        f->tol = tol;
        f->itype = std::move(itype);
        f->dtype = std::move(dtype);
        f->reported_shape = rt::borrow(Py_None);
        f->solves_min2norm = false;
        f->pattern = std::move(pattern);
        return true;
    });
    if (!ok) return RT_FAIL();
    Py_RETURN_NONE;
}

const rt::FuncSpec kInit{"__init__", "SPQRFactor.__init__", InitArgs::kParams, init_impl, RT_HERE, rt::kExtMethod};
rt::ModuleRef g_init;  // the __init__ function object

// tp_init binds through a function object, so argument errors read like a
// Python __init__'s and failures gain the "SPQRFactor.__init__" entry.
int factor_init(PyObject* self, PyObject* args, PyObject* kwds) {
    return rt::call_init(g_init.get(), self, args, kwds);
}

// ---------------------------------------------------------------------------
// Numeric factorization.

struct CheckInputArgs {
    static constexpr char kParams[] = "self, A, itype";
    RT_POSITIONS(self, A, itype);
};

PyObject* check_input_matrix_impl(PyObject* const* args, PyObject*) {
    using P = CheckInputArgs;
    SPQRFactorObject* f = as_factor(args[P::self]);
    if (!morlax::check_matrix_matches(args[P::self], args[P::A], args[P::itype], f->itype, f->dtype))
        return RT_FAIL();
    Py_RETURN_NONE;
}

const char kSingletonsRefactorizeText[] =
    "The factorization removed singletons (use_singletons=True), so it cannot be refactorized with new values; "
    "build the factor with use_singletons=False to factorize new values.";

struct FactorizeArgs {
    static constexpr char kParams[] = "self, A, *, tol=None";
    RT_POSITIONS(self, A, tol);
};

PyObject* factorize_impl(PyObject* const* args, PyObject*) {
    using P = FactorizeArgs;
    PyObject* self = args[P::self];
    SPQRFactorObject* f = as_factor(self);
    PyObject* tol_arg = args[P::tol];
    rt::Ref itype;
    rt::Ref A = validate_csc(args[P::A], &itype);
    if (!A) return RT_FAIL();
    rt::Ref checked = rt::call_method(self, "_check_input_matrix", {A.get(), itype.get()});
    if (!checked) return RT_FAIL();
    // The tolerance (its conversions, the warning and its handler) is Python
    // code: it runs before the header is filled.
    bool new_tol = tol_arg != Py_None;
    double tol = 0.0;
    if (new_tol) {
        rt::Ref is_numeric = attr(self, "is_numeric");
        int numeric = is_numeric ? PyObject_IsTrue(is_numeric.get()) : -1;
        if (numeric < 0) return RT_FAIL();
        if (numeric) {
            if (!tolerance(tol_arg, &tol)) return RT_FAIL();
            if (!(tol == f->tol) &&
                rt::warn("The tolerance has been changed from the one used during a previous numeric "
                         "factorization. This may lead to inconsistent rank determination.",
                         PyExc_UserWarning) < 0)
                return RT_FAIL();
        }
        if (!tolerance(tol_arg, &tol)) return RT_FAIL();
    }
    SparseHeader header;
    if (!header.fill(A.get())) return RT_FAIL();
    // The filler was the last Python code (and all of it may be overridden):
    // check natively, right before the call, that the library gets the
    // matrix it analysed.
    if (!header.check() || require_symbolic(f) < 0) return RT_FAIL();
    if (header.is_int32() != bool(f->caller_int32) || header.is_real() != bool(f->is_real) ||
        static_cast<int64_t>(header.h.nrow) != f->m || static_cast<int64_t>(header.h.ncol) != f->n) {
        PyErr_SetString(PyExc_ValueError,
                        "The input matrix does not match the one used for symbolic factorization.");
        return RT_FAIL();
    }
    bool ok = with_variant(f->use_int32, f->is_real, [&]<class Int, class Value>() -> bool {
        auto* qr = factor_slot<SpqrTraits<Int, Value>>(f).get();
        // The library refuses to refactorize a factorization that removed
        // singletons, before it touches it, with a status that says neither
        // why nor what to do.  Refused here first, and before the tolerance
        // is stored: the factor stays as it was.
        if (qr->n1cols > 0) {
            rt::raise_global("SPQRInvalidInputError", kSingletonsRefactorizeText);
            return false;
        }
        cholmod_sparse A = header.h;
        std::unique_ptr<Pattern> widened;
        std::vector<Value> padded;
        // An appended B (which no factor of this module has) the library
        // refuses itself, before it reads the matrix.
        if (qr->bncols == 0 && !on_analysed_pattern<Int, Value>(f->pattern.get(), header.h, &A, widened, padded))
            return false;
        // Stored before the call: it stays when the factorization fails.
        if (new_tol) f->tol = tol;
        SuiteSparseQR_numeric<Value, Int>(f->tol, &A, qr, f->common.get());
        return true;
    });
    if (!ok || handle_errors(f->common->status) < 0) return RT_FAIL();
    return Py_NewRef(self);
}

// ---------------------------------------------------------------------------
// Multiplication by Q.

// Rows (codes 0, 1) or columns (codes 2, 3) of X must equal m.
bool check_qmult_extent(SPQRFactorObject* f, int code, int64_t rows, int64_t cols) {
    if (code < 0 || code > 3) {
        PyErr_Format(PyExc_ValueError, "Invalid method code %d. Expected 0, 1, 2 or 3.", code);
        return false;
    }
    int64_t extent = code <= 1 ? rows : cols;
    if (extent != f->m) {
        PyErr_Format(PyExc_ValueError, "Input X must have compatible shape with Q. Expected %lld, got %lld.",
                     static_cast<long long>(f->m), static_cast<long long>(extent));
        return false;
    }
    return true;
}

template <class Value>
bool matches_factor_values(SPQRFactorObject* f, const char* argname) {
    constexpr bool real = kReal<Value>;
    if (real == bool(f->is_real)) return true;
    PyErr_Format(PyExc_ValueError, "Argument '%s' has dtype %s, but the factor's dtype is %s.", argname,
                 real ? "float64" : "complex128", f->is_real ? "float64" : "complex128");
    return false;
}

struct QmultDenseArgs {
    static constexpr char kParams[] = "self, method, Value[::1, :] X";
    RT_POSITIONS(self, method, X);
};

template <class Value>
PyObject* qmult_dense_impl(PyObject* const* args, PyObject*) {
    using P = QmultDenseArgs;
    SPQRFactorObject* f = as_factor(args[P::self]);
    int code;
    if (!rt::to_int(args[P::method], &code) || !rt::check_not_none(args[P::X], "X")) return RT_FAIL();
    rt::Mat<Value> X;
    if (!X.acquire(args[P::X])) return RT_FAIL();
    // Taking the buffer was the last Python code: the factor is read from here.
    if (require_numeric(f) < 0 || !matches_factor_values<Value>(f, "X") ||
        !check_qmult_extent(f, code, X.rows(), X.cols()) ||
        !check_operand_extent(f->use_int32, X.rows(), X.cols(), "X"))
        return RT_FAIL();
    // The library only reads X and writes a product it allocates itself: no
    // memory of the caller's is written, so X may overlap anything.
    cholmod_dense Xd;
    fill_dense_header(X, &Xd);
    // The value type is the factor's (checked above).
    PyObject* Y = with_index(f->use_int32, [&]<class Int>() -> PyObject* {
        using V = SpqrTraits<Int, Value>;
        cholmod_common* cm = f->common.get();
        CholmodOwned<cholmod_dense> result(SuiteSparseQR_qmult<Value, Int>(code, factor_slot<V>(f).get(), &Xd, cm),
                                           cm);
        if (handle_errors(cm->status) < 0) return nullptr;
        return wrap_dense(result.release(), V::kUseInt32, cm);
    });
    return Y ? Y : RT_FAIL();
}

PyObject* qmult_sparse(SPQRFactorObject* f, int code, PyObject* X_arg) {
    rt::Ref X = validate_csc(X_arg);
    if (!X) return nullptr;
    SparseHeader header;
    if (!header.fill(X.get())) return nullptr;
    // The library reads X's indices with the factor's width.
    if (header.is_int32() != bool(f->use_int32)) {
        X = csc_with_index_type(X.get(), f->use_int32);
        if (!X || !header.fill(X.get())) return nullptr;
    }
    // No Python code from here on: the header and the factor are checked as
    // the library will read them.
    if (!header.check()) return nullptr;
    if (header.is_int32() != bool(f->use_int32) || header.is_real() != bool(f->is_real)) {
        PyErr_SetString(PyExc_ValueError, "Input and factor dtypes do not match.");
        return nullptr;
    }
    const auto rows = static_cast<int64_t>(header.h.nrow), cols = static_cast<int64_t>(header.h.ncol);
    if (require_numeric(f) < 0 || !check_qmult_extent(f, code, rows, cols) ||
        !check_operand_extent(f->use_int32, rows, cols, "X"))
        return nullptr;
    const bool narrowed = f->caller_int32 && !f->use_int32;
    rt::Ref Y = rt::steal(with_variant(f->use_int32, f->is_real, [&]<class Int, class Value>() -> PyObject* {
        using V = SpqrTraits<Int, Value>;
        cholmod_common* cm = f->common.get();
        CholmodOwned<cholmod_sparse> result(
            SuiteSparseQR_qmult<Value, Int>(code, factor_slot<V>(f).get(), &header.h, cm), cm);
        if (handle_errors(cm->status) < 0) return nullptr;
        return wrap_sparse(result.release(), cm);
    }));
    // A factor run with wider indices than its matrix's hands back the
    // matrix's.
    if (!Y || (narrowed && !retype_indices(Y.get(), f->itype))) return nullptr;
    return Y.release();
}

struct QmultArgs {
    static constexpr char kParams[] = "self, X, method='QX'";
    RT_POSITIONS(self, X, method);
};

PyObject* qmult_impl(PyObject* const* args, PyObject*) {
    using P = QmultArgs;
    PyObject* self = args[P::self];
    SPQRFactorObject* f = as_factor(self);
    PyObject *X = args[P::X], *method = args[P::method];
    if (!check_method_type(method)) return RT_FAIL();
    if (require_numeric(f) < 0) return RT_FAIL();
    bool sparse = false;
    if (!require_array_or_sparse(X, "X", &sparse)) return RT_FAIL();
    rt::Ref dtype = attr(X, "dtype");
    if (!dtype) return RT_FAIL();
    // Held: the comparison may run Python code that starts the factor afresh.
    rt::Ref own_dtype = f->dtype;
    int differs = PyObject_RichCompareBool(dtype.get(), own_dtype.get(), Py_NE);
    if (differs < 0) return RT_FAIL();
    if (differs) {
        PyErr_Format(PyExc_ValueError, "Input and factor dtypes do not match. self.dtype=%R and X.dtype=%R",
                     own_dtype.get(), dtype.get());
        return RT_FAIL();
    }
    int ndim = operand_ndim(X, "X");
    if (ndim < 0) return RT_FAIL();
    int code = qmult_code_from_str(method);
    if (code < 0) return RT_FAIL();
    rt::Ref shape = attr(X, "shape");
    if (!shape) return RT_FAIL();
    rt::Ref X_dim = rt::steal(PySequence_GetItem(shape.get(), code <= 1 ? 0 : 1));
    if (!X_dim) return RT_FAIL();
    rt::Ref m = rt::steal(PyLong_FromLongLong(f->m));
    if (!m) return RT_FAIL();
    differs = PyObject_RichCompareBool(X_dim.get(), m.get(), Py_NE);
    if (differs < 0) return RT_FAIL();
    if (differs) {
        PyErr_Format(PyExc_ValueError, "Input X must have compatible shape with Q. Expected %S, got %S.", m.get(),
                     X_dim.get());
        return RT_FAIL();
    }
    // An X the library's 32-bit arithmetic cannot address is refused by its
    // shape, before it is laid out column-major or converted to CSC: either
    // may copy it whole (a broadcast view owning no memory included).
    int64_t rows, cols;
    if (!operand_extent(shape.get(), false, &rows, &cols) || !check_operand_extent(f->use_int32, rows, cols, "X"))
        return RT_FAIL();
    rt::Ref operand = rt::borrow(X);
    if (ndim == 1) {
        rt::Ref column = rt::steal(Py_BuildValue("(ii)", -1, 1));
        operand = column ? rt::call_method(X, "reshape", {column.get()}) : rt::Ref();
        if (!operand) return RT_FAIL();
    }
    rt::Ref code_obj = rt::steal(PyLong_FromLong(code));
    if (!code_obj) return RT_FAIL();
    rt::Ref Y;
    if (sparse) {
        Y = rt::steal(qmult_sparse(f, code, operand.get()));
        if (!Y) rt::add_traceback("SPQRFactor._qmult_sparse", __FILE__, __LINE__);
    } else {
        rt::Ref np = rt::global("np");
        rt::Ref fortran = np ? rt::call_method(np.get(), "asfortranarray", {operand.get()}) : rt::Ref();
        if (fortran) Y = rt::call_method(self, "_qmult_dense", {code_obj.get(), fortran.get()});
    }
    if (!Y) return RT_FAIL();
    if (ndim == 1 && !(Y = first_column(Y.get()))) return RT_FAIL();
    return Y.release();
}

// ---------------------------------------------------------------------------
// Solving.

struct SolveDenseArgs {
    static constexpr char kParams[] = "self, Value[::1, :] b, transpose";
    RT_POSITIONS(self, b, transpose);
};

template <class Value>
PyObject* solve_dense_impl(PyObject* const* args, PyObject*) {
    using P = SolveDenseArgs;
    SPQRFactorObject* f = as_factor(args[P::self]);
    if (!rt::check_not_none(args[P::b], "b")) return RT_FAIL();
    rt::Mat<Value> B;
    if (!B.acquire(args[P::b])) return RT_FAIL();
    int transpose = rt::truth(args[P::transpose]);
    if (transpose < 0) return RT_FAIL();
    // The last Python code has run (the buffer held keeps b's shape): the
    // factor is read from here.
    if (require_numeric(f) < 0 || !matches_factor_values<Value>(f, "b")) return RT_FAIL();
    const int64_t rows = transpose ? f->n : f->m;
    if (B.rows() != rows) {
        PyErr_Format(PyExc_ValueError, "Right-hand side b must have %lld rows, got %lld.",
                     static_cast<long long>(rows), static_cast<long long>(B.rows()));
        return RT_FAIL();
    }
    if (!check_operand_extent(f->use_int32, rows, B.cols(), "b") ||
        !check_operand_extent(f->use_int32, transpose ? f->m : f->n, B.cols(), "x"))
        return RT_FAIL();
    // As in _qmult_dense: b is only read, every product is the library's own.
    cholmod_dense Bd;
    fill_dense_header(B, &Bd);
    // The library's transposed solve is the conjugate-transposed one, A^H y =
    // c.  For complex values A^T x = b is solved as A^H conj(x) = conj(b): b
    // is conjugated into a copy, and the library's x in place.
    std::vector<Value> conjugated_b;
    if constexpr (!kReal<Value>) {
        const auto rows_b = static_cast<size_t>(B.rows()), cols_b = static_cast<size_t>(B.cols());
        if (transpose && rows_b * cols_b > 0) {
            try {
                conjugated_b.resize(rows_b * cols_b);
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
                return RT_FAIL();
            }
            const auto* column = reinterpret_cast<const char*>(B.data());
            for (size_t j = 0; j < cols_b; ++j, column += B.stride(1)) {
                const auto* entries = reinterpret_cast<const Value*>(column);
                for (size_t i = 0; i < rows_b; ++i) conjugated_b[j * rows_b + i] = std::conj(entries[i]);
            }
            Bd.x = conjugated_b.data();
            Bd.d = rows_b;
            Bd.nzmax = rows_b * cols_b;
        }
    }
    // The value type is the factor's (checked above).
    PyObject* x = with_index(f->use_int32, [&]<class Int>() -> PyObject* {
        using V = SpqrTraits<Int, Value>;
        auto* qr = factor_slot<V>(f).get();
        cholmod_common* cm = f->common.get();
        CholmodOwned<cholmod_dense> first(cm), second(cm);
        if (!transpose) {
            // x = E (R \ (Q' b))
            first.reset(SuiteSparseQR_qmult<Value, Int>(0, qr, &Bd, cm));
            if (handle_errors(cm->status) < 0 || !require_result(first.get())) return nullptr;
            second.reset(SuiteSparseQR_solve<Value, Int>(1, qr, first.get(), cm));
        } else {
            // x = Q (R' \ (E' b))
            first.reset(SuiteSparseQR_solve<Value, Int>(3, qr, &Bd, cm));
            if (handle_errors(cm->status) < 0 || !require_result(first.get())) return nullptr;
            second.reset(SuiteSparseQR_qmult<Value, Int>(1, qr, first.get(), cm));
        }
        first.reset();
        if (handle_errors(cm->status) < 0 || !require_result(second.get())) return nullptr;
        if constexpr (!kReal<Value>) {
            if (transpose) {
                auto* entries = static_cast<Value*>(second->x);
                for (size_t j = 0; j < second->ncol; ++j)
                    for (size_t i = 0; i < second->nrow; ++i) {
                        Value& entry = entries[j * second->d + i];
                        entry = std::conj(entry);
                    }
            }
        }
        return wrap_dense(second.release(), V::kUseInt32, cm);
    });
    return x ? x : RT_FAIL();
}

// _solve_sparse: b's columns a batch at a time, each solved by _solve_dense
// (looked up once, at the first batch), and x's index arrays of the
// factor's type.
PyObject* solve_sparse(PyObject* self, PyObject* b, bool transpose, Py_ssize_t batch) {
    SPQRFactorObject* f = as_factor(self);
    rt::Ref solve_dense;
    auto solve_batch = [&](PyObject* b_columns, PyObject*, Py_ssize_t) -> rt::Ref {
        if (!solve_dense && !(solve_dense = attr(self, "_solve_dense"))) return nullptr;
        return rt::call(solve_dense.get(), {b_columns, transpose ? Py_True : Py_False});
    };
    rt::Ref x = morlax::solve_sparse_rhs(b, {.batch = batch, .solution_rows = transpose ? f->m : f->n}, solve_batch);
    if (!x || !retype_indices(x.get(), f->itype)) return nullptr;
    return x.release();
}

struct SolveArgs {
    static constexpr char kParams[] = "self, b, *, transpose=False, rhs_batch_size=100";
    RT_POSITIONS(self, b, transpose, rhs_batch_size);
};

PyObject* solve_impl(PyObject* const* args, PyObject*) {
    using P = SolveArgs;
    PyObject* self = args[P::self];
    SPQRFactorObject* f = as_factor(self);
    PyObject* b = args[P::b];
    int transpose = rt::truth(args[P::transpose]);
    Py_ssize_t batch;
    if (transpose < 0 || !rt::to_ssize(args[P::rhs_batch_size], &batch)) return RT_FAIL();
    if (require_numeric(f) < 0) return RT_FAIL();
    RightHandSide rhs;
    if (!check_rhs(b, transpose ? f->n : f->m, transpose, self, rhs)) return RT_FAIL();
    // The cast is to the dtype the check saw: both run Python code, which may
    // start the factor afresh with another dtype (the native solve refuses it).
    rt::Ref dtype = f->dtype;
    rt::Ref np = rt::global("np");
    rt::Ref b_dtype = attr(b, "dtype");
    if (!morlax::require_safe_cast(np.get(), b_dtype.get(), dtype.get())) return RT_FAIL();
    // The sizes _solve_dense refuses, refused before b is cast or laid out
    // anew (or a sparse b's batch buffer made).
    Py_ssize_t K = 1;
    if ((!rhs.one_d && !rhs.extent(1, &K)) ||
        !morlax::check_rhs_extent(rhs, f->use_int32,
                                  {.K = K,
                                   .rows = transpose ? f->n : f->m,
                                   .solution_rows = transpose ? f->m : f->n,
                                   .batch = batch},
                                  "SPQROverflowError"))
        return RT_FAIL();
    rt::Ref astype = attr(b, "astype");
    rt::Ref operand = astype ? rt::call(astype.get(), {dtype.get()}, {{"copy", Py_False}}) : rt::Ref();
    if (!operand) return RT_FAIL();

    rt::Ref rank = attr(self, "rank");
    rt::Ref min_dim = rt::steal(PyLong_FromLongLong(std::min(f->m, f->n)));
    if (!rank || !min_dim) return RT_FAIL();
    int deficient = PyObject_RichCompareBool(rank.get(), min_dim.get(), Py_LT);
    if (deficient < 0) return RT_FAIL();
    if (deficient) {
        rt::Ref reported = f->reported_shape;
        rt::Ref shape = reported.get() != Py_None ? reported : attr(self, "shape");
        rt::Ref cls = rt::global("SPQRRankDeficiencyWarning");
        // The minimum-norm method needs full row rank: with less, x need
        // not even be a least-squares solution.
        const char* note = f->solves_min2norm && transpose
                               ? " The minimum 2-norm solution assumes that A has full row rank: x may be neither a "
                                 "least-squares nor a minimum-norm solution. Pass min2norm=False for a least-squares "
                                 "solution."
                               : "";
        rt::Ref message = shape ? rt::steal(PyUnicode_FromFormat(
                                      "Matrix is rank deficient: rank=%S, A.shape=%S. The solution may not be unique.%s",
                                      rank.get(), shape.get(), note))
                                : rt::Ref();
        if (!cls || !message || rt::warn(message.get(), cls.get()) < 0) return RT_FAIL();
    }
    if (rhs.one_d) {
        rt::Ref column = rt::steal(Py_BuildValue("(ii)", -1, 1));
        operand = column ? rt::call_method(operand.get(), "reshape", {column.get()}) : rt::Ref();
        if (!operand) return RT_FAIL();
    }
    rt::Ref x;
    if (rhs.sparse) {
        x = rt::steal(solve_sparse(self, operand.get(), transpose, batch));
        if (!x) rt::add_traceback("SPQRFactor._solve_sparse", __FILE__, __LINE__);
    } else {
        rt::Ref fortran = rt::call_method(np.get(), "asfortranarray", {operand.get()});
        if (fortran)
            x = rt::call_method(self, "_solve_dense", {fortran.get(), transpose ? Py_True : Py_False});
    }
    if (!x) return RT_FAIL();
    if (rhs.one_d && !(x = first_column(x.get()))) return RT_FAIL();
    return x.release();
}

}  // namespace

bool check_rhs(PyObject* b, int64_t rows, bool transpose, PyObject* shape_owner, RightHandSide& out) noexcept {
    auto incompatible = [&](PyObject* b_shape) {
        rt::Ref shape = attr(shape_owner, "shape");
        if (shape) morlax::raise_incompatible_rhs(b_shape, shape.get(), transpose);
    };
    return morlax::read_rhs(b, {.n = rows}, incompatible, out);
}

namespace {

PyObject* copy_impl(PyObject* const* args, PyObject*) {
    PyObject* copy = copy_factor(as_factor(args[rt::SelfArgs::self]));
    return copy ? copy : RT_FAIL();
}

// ---------------------------------------------------------------------------
// Function objects of the methods.

const rt::FuncSpec kCopy{"copy", "SPQRFactor.copy", rt::SelfArgs::kParams, copy_impl, RT_HERE, rt::kExtMethod,
                         "Return a deep copy of the SPQRFactor object."};
const rt::FuncSpec kFactorize{"factorize", "SPQRFactor.factorize", FactorizeArgs::kParams, factorize_impl, RT_HERE,
                              rt::kExtMethod, kFactorizeDoc};
const rt::FuncSpec kQmultMethod{"qmult", "SPQRFactor.qmult", QmultArgs::kParams, qmult_impl, RT_HERE,
                                rt::kExtMethod};
const char kQmultDenseDoc[] = "Multiply a dense matrix by Q.";
const rt::FuncSpec kQmultDense{"_qmult_dense", "SPQRFactor._qmult_dense", QmultDenseArgs::kParams, nullptr,
                               RT_HERE, rt::kExtMethod | rt::kNoneForwards, kQmultDenseDoc};
constexpr auto kQmultDenseImpls = morlax::value_variants([]<class Value>() { return &qmult_dense_impl<Value>; });
const rt::FuncSpec kSolve{"solve", "SPQRFactor.solve", SolveArgs::kParams, solve_impl, RT_HERE, rt::kExtMethod};
const char kSolveDenseDoc[] = "Solve a linear system with a dense right-hand side.";
const rt::FuncSpec kSolveDense{"_solve_dense", "SPQRFactor._solve_dense", SolveDenseArgs::kParams, nullptr,
                               RT_HERE, rt::kExtMethod | rt::kNoneForwards, kSolveDenseDoc};
constexpr auto kSolveDenseImpls = morlax::value_variants([]<class Value>() { return &solve_dense_impl<Value>; });
const rt::FuncSpec kCheckInput{"_check_input_matrix", "SPQRFactor._check_input_matrix", CheckInputArgs::kParams,
                               check_input_matrix_impl, RT_HERE, rt::kExtMethod,
                               "Check that the input matrix matches the existing factorization."};

// ---------------------------------------------------------------------------
// Properties.

PyObject* fail_get(const char* trace, int line) {
    rt::add_traceback(trace, __FILE__, line);
    return nullptr;
}

PyObject* get_is_numeric(PyObject* self, void*) { return PyBool_FromLong(has_numeric(as_factor(self))); }

PyObject* get_shape(PyObject* self, void*) {
    PyObject* r = shape_tuple(as_factor(self)).release();
    return r ? r : fail_get("SPQRFactor.shape.__get__", __LINE__);
}

PyObject* get_rank(PyObject* self, void*) {
    SPQRFactorObject* f = as_factor(self);
    rt::Ref is_numeric = attr(self, "is_numeric");
    int numeric = is_numeric ? PyObject_IsTrue(is_numeric.get()) : -1;
    if (numeric < 0) return fail_get("SPQRFactor.rank.__get__", __LINE__);
    // The attribute may be overridden: read the rank only where it exists.
    if (!numeric || !has_numeric(f)) Py_RETURN_NONE;
    return with_variant(f->use_int32, f->is_real, [&]<class Int, class Value>() -> PyObject* {
        return PyLong_FromLongLong(static_cast<long long>(factor_slot<SpqrTraits<Int, Value>>(f)->rank));
    });
}

PyObject* get_perm(PyObject* self, void*) {
    SPQRFactorObject* f = as_factor(self);
    if (require_symbolic(f) < 0) return fail_get("SPQRFactor.perm.__get__", __LINE__);
    void* q1fill = with_variant(f->use_int32, f->is_real, [&]<class Int, class Value>() -> void* {
        return factor_slot<SpqrTraits<Int, Value>>(f)->Q1fill;
    });
    PyObject* r = index_array(q1fill, static_cast<size_t>(f->n), f->use_int32, f->caller_int32);
    return r ? r : fail_get("SPQRFactor.perm.__get__", __LINE__);
}

PyObject* get_info(PyObject* self, void*) {
    rt::Ref info = rt::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&SPQRInfoType)));
    if (!info || info_init_from_common(info.get(), as_factor(self)->common.get()) < 0)
        return fail_get("SPQRFactor.info.__get__", __LINE__);
    return info.release();
}

PyObject* get_itype(PyObject* self, void*) { return as_factor(self)->itype.newref(); }
PyObject* get_dtype(PyObject* self, void*) { return as_factor(self)->dtype.newref(); }

PyGetSetDef g_factor_getset[] = {
    {"is_numeric", get_is_numeric, nullptr, nullptr, nullptr},
    {"shape", get_shape, nullptr, nullptr, nullptr},
    {"rank", get_rank, nullptr, nullptr, nullptr},
    {"perm", get_perm, nullptr, nullptr, nullptr},
    {"info", get_info, nullptr, nullptr, nullptr},
    {"itype", get_itype, nullptr, nullptr, nullptr},
    {"dtype", get_dtype, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Type slots.

using ObjectFields =
    rt::RefFields<&SPQRFactorObject::itype, &SPQRFactorObject::dtype, &SPQRFactorObject::reported_shape>;

PyObject* factor_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    SPQRFactorObject* f = as_factor(self);
    new (&f->common) CholmodCommon();
    new (&f->factor_di) OwnedFactorization<double, int32_t>();
    new (&f->factor_dl) OwnedFactorization<double, int64_t>();
    new (&f->factor_zi) OwnedFactorization<Complex, int32_t>();
    new (&f->factor_zl) OwnedFactorization<Complex, int64_t>();
    new (&f->pattern) std::unique_ptr<Pattern>();
    ObjectFields::fill_none(*f);
    return self;
}

void factor_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    SPQRFactorObject* f = as_factor(self);
    PyObject* pending = rt::fetch_exception();
    // What is made on the common goes first.
    std::destroy_at(&f->factor_di);
    std::destroy_at(&f->factor_dl);
    std::destroy_at(&f->factor_zi);
    std::destroy_at(&f->factor_zl);
    std::destroy_at(&f->pattern);
    std::destroy_at(&f->common);
    rt::restore_exception(pending);
    ObjectFields::release(*as_factor(self));
    Py_TYPE(self)->tp_free(self);
}

PyObject* factor_repr(PyObject* self) {
    rt::Ref is_numeric = attr(self, "is_numeric");
    int numeric = is_numeric ? PyObject_IsTrue(is_numeric.get()) : -1;
    if (numeric < 0) return nullptr;
    rt::Ref shape = attr(self, "shape");
    rt::Ref rank = attr(self, "rank");
    rt::Ref name = rt::steal(PyType_GetName(Py_TYPE(self)));
    if (!shape || !rank || !name) return nullptr;
    return PyUnicode_FromFormat("<%U %s factor of dtype '%S' with '%S' indices\n    A: shape=%S, rank=%S>",
                                name.get(), numeric ? "numeric" : "symbolic", as_factor(self)->dtype.get(),
                                as_factor(self)->itype.get(), shape.get(), rank.get());
}

}  // namespace

PyTypeObject SPQRFactorType = rt::static_type({
    .name = "morlax.spqr.SPQRFactor",
    .basicsize = sizeof(SPQRFactorObject),
    .doc = kFactorDoc,
    .collected = true,
    .new_ = factor_new,
    .init = factor_init,
    .dealloc = factor_dealloc,
    .traverse = ObjectFields::traverse_slot,
    .clear = ObjectFields::clear_slot,
    .repr = factor_repr,
    .str = rt::str_from_repr,
    .getset = g_factor_getset,
});


bool ready_factor_type() noexcept {
    if (PyType_Ready(&SPQRFactorType) < 0) return false;
    rt::Ref init = rt::make_function(kInit);
    if (!init) return false;
    rt::set_owner(init.get(), &SPQRFactorType);
    g_init = init;
    return rt::set_init_doc(&SPQRFactorType, "Initialize the SPQRFactor object and perform symbolic analysis.");
}

bool install_factor_methods() noexcept {
    PyTypeObject* type = &SPQRFactorType;
    bool ok =
        rt::type_def(type, kCopy) && rt::type_def(type, kFactorize) && rt::type_def(type, kQmultMethod) &&
        rt::type_def_generic(type, kQmultDense, kQmultDenseImpls) && rt::type_def(type, kSolve) &&
        rt::type_def_generic(type, kSolveDense, kSolveDenseImpls) &&
        rt::type_def(type, kCheckInput) &&
        rt::install_pickle_refusal(type, "self._cm,self._common,self._factor_di,self._factor_dl,self._factor_zi,"
                                         "self._factor_zl cannot be converted to a Python object for pickling");
    if (ok) rt::finish_type(type);
    return ok;
}

}  // namespace morlax::spqr
