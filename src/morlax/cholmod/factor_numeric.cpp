// CholeskyFactor's numeric factorization (factorize) and the reciprocal
// condition estimate that the factorization stores and a solve checks.
#include "cholmod/final_settings.hpp"
#include "cholmod/parts.hpp"
#include "shared/condition.hpp"

#include <utility>

namespace morlax::cholmod {

using rt::attr;

// The threshold is N times the machine epsilon of the factor's dtype.
bool check_rcond_native(PyObject* self) {
    FactorObject* f = as_factor(self);
    rt::Ref dtype = attr(self, "dtype");
    double threshold = 0.0;
    rt::Ref error = dtype && morlax::rcond_threshold(dtype.get(), f->factor->n, &threshold)
                        ? rt::global("CholmodNotPositiveDefiniteError")
                        : rt::Ref();
    rt::Ref warning = error ? rt::global("CholmodWarning") : rt::Ref();
    if (!warning || morlax::check_rcond(f->rcond, threshold, error.get(), nullptr, warning.get()) < 0) {
        RT_TRACE("CholeskyFactor._check_rcond");
        return false;
    }
    return true;
}

namespace {

// The native-method table's _rcond, split in two: the estimate is made and
// stored right after the factorization, before any Python code (a warning
// handler, another thread) can change the factor; its status is translated
// after the factorization's.
int estimate_rcond(FactorObject* f) noexcept {
    cholmod_common* cm = f->common.get();
    double rcond =
        with_index(f->use_int32, [&]<class Int>() { return CholmodTraits<Int>::rcond(f->factor.get(), cm); });
    if (cm->status >= 0) f->rcond = rcond;
    return cm->status;
}

bool translate_rcond_status(int status) {
    if (handle_errors(status) < 0) {
        RT_TRACE("CholeskyFactor._rcond");
        return false;
    }
    return true;
}

// A matrix of another order than the factor's is refused before anything
// changes: for 'sym' an (N, N) one, for 'row' one with N rows (A A^H), for
// 'col' one with N columns (A^H A).  Checked on A's shape first and again on
// the filled header, since Python code runs between.
bool has_factor_order(const FactorObject* f, bool is_col, size_t nrow, size_t ncol) noexcept {
    const size_t n = f->factor->n;
    rt::Ref text;
    if (f->stype != 0) {
        if (nrow == n && ncol == n) return true;
        text = rt::steal(PyUnicode_FromFormat(
            "Input matrix A must have the same shape as L: expected (%zu, %zu), got (%zu, %zu).", n, n, nrow, ncol));
    } else {
        const size_t order = is_col ? ncol : nrow;
        if (order == n) return true;
        text = rt::steal(PyUnicode_FromFormat(
            "Input matrix A must have the same number of %s as L: expected %zu, got %zu.", is_col ? "columns" : "rows",
            n, order));
    }
    rt::Ref cls = text ? rt::global("CholmodInvalidInputError") : rt::Ref();
    if (cls) rt::raise_new(cls.get(), text.get());
    return false;
}

bool shape_has_factor_order(const FactorObject* f, bool is_col, PyObject* A) {
    rt::Ref shape = attr(A, "shape");
    rt::Ref dims[2];
    size_t nrow, ncol;
    return shape && rt::unpack(shape.get(), 2, dims) && rt::to_size_t(dims[0].get(), &nrow) &&
           rt::to_size_t(dims[1].get(), &ncol) && has_factor_order(f, is_col, nrow, ncol);
}

// The value type a numeric factor refactorizes A in: its own, which A must
// convert to exactly (the conversion update makes of C); TypeError otherwise,
// before anything of the factor changes.
rt::Ref refactorization_dtype(PyObject* self, PyObject* A) {
    rt::Ref dtype = rt::steal(get_dtype(self, nullptr));
    rt::Ref A_dtype = dtype ? attr(A, "dtype") : rt::Ref();
    rt::Ref np = A_dtype ? rt::global("np") : rt::Ref();
    rt::Ref answer = np ? rt::call_method(np.get(), "can_cast", {A_dtype.get(), dtype.get()}) : rt::Ref();
    const int exact = answer ? rt::truth(answer.get()) : -1;
    if (exact < 0) return nullptr;
    if (!exact) {
        PyErr_Format(PyExc_TypeError, "Cannot safely cast A.dtype=%R to self.dtype=%R.", A_dtype.get(), dtype.get());
        return nullptr;
    }
    return dtype;
}

// CHOLMOD may report success for a factorization that stopped early, its
// status overwritten by a later step inside the call (a simplicial
// factorization of a matrix with entries outside the pattern the factor was
// laid out for: the one it replaces, or the analysis): a factor whose
// `minor` is below its order is the failure it is.
int factorization_status(const cholmod_factor* L, int status) noexcept {
    return status >= 0 && L->minor < L->n ? CHOLMOD_NOT_POSDEF : status;
}

// The numeric factorization of the factor's matrix (A, or A A^H for 'row',
// or A^H A for 'col', through A's transpose) into the object's factor, from
// a copy of the kept analysis when its pattern covers A.  Returns the
// status; after a failure the factor is left as it stands, which the caller
// makes symbolic.  Runs no Python code.
template <class Int>
int factor_numerically(FactorObject* f, cholmod_sparse* A, bool is_col, bool from_analysis, bool ll,
                       double shift[2]) noexcept {
    using Cm = CholmodTraits<Int>;
    cholmod_common* cm = f->common.get();
    int started = CHOLMOD_OK;
    if (from_analysis) {
        started = start_from_kept_analysis(f);
    } else if (f->factor->is_super) {
        // A simplicial factorization places entries of any pattern; the
        // supernodal one would drop those outside the analysis.
        started = make_simplicial_symbolic(f, f->factor->is_ll);
    }
    if (started < 0) return started;
    CholmodOwned<cholmod_sparse> AT(cm);
    if (is_col) {
        AT.reset(Cm::transpose(A, 2, cm));
        if (!AT) return failure_status(cm);
        A = AT.get();
    }
    auto factorize_L = [&] {
        cholmod_factor* L = f->factor.get();
        Cm::factorize_p(A, shift, L, cm);
        return factorization_status(L, cm->status);
    };
    const bool supernodal = f->factor->is_super;
    int result = factorize_L();
    if (!ll && supernodal && result == CHOLMOD_NOT_POSDEF) {
        // CHOLMOD's supernodal numeric factorization is LL' only, and its LL'
        // factor becomes the LDL' one asked for.  A matrix without an LL'
        // factor (an indefinite one) is factored LDL' by the simplicial
        // method on the same analysis, which then stays simplicial, as every
        // factor is after its factorization.
        const int restarted = make_simplicial_symbolic(f, false);
        result = restarted < 0 ? restarted : factorize_L();
    }
    if (conversion_failed(result)) return result;
    // CHOLMOD keeps a factor whose conversion to the final kind and storage
    // found no memory as it was (supernodal LL'), and reports success: the
    // conversion is made here, and its failure is the factorization's.
    const cholmod_factor* L = f->factor.get();
    if (L->is_super || L->is_ll != ll || !L->is_monotonic) {
        const int finished = finish_simplicial(f, ll, true);
        if (conversion_failed(finished)) return finished;
    }
    return result;
}

struct FactorizeArgs {
    static constexpr char kParams[] = "self, A, ldl=None, beta=0.0";
    RT_POSITIONS(self, A, ldl, beta);
};

// A matrix refused for what it is (its type, order, dtype or index arrays)
// leaves the factor as it was; a factorization that fails leaves it
// symbolic, with no numeric factor of this matrix or of an earlier one.
PyObject* factorize_impl(PyObject* const* args, PyObject*) {
    using P = FactorizeArgs;
    PyObject* self = args[P::self];
    FactorObject* f = as_factor(self);
    double beta;
    if (!rt::to_double(args[P::beta], &beta)) return RT_FAIL();
    if (!RT_ASSERT(f->factor.get() != nullptr, "The factor has not been initialized.")) return nullptr;
    if (!require_factor(f)) return RT_FAIL();
    rt::Ref A = validated_csc(args[P::A]);
    if (!A) return RT_FAIL();
    // sym_kind is compared before the header is filled: a str subclass runs
    // Python code that could change A's arrays after their check.
    const int is_col = reads_transpose(f);
    if (is_col < 0 || !shape_has_factor_order(f, is_col, A.get())) return RT_FAIL();
    rt::Ref ldl = rt::borrow(args[P::ldl]);
    if (ldl.get() == Py_None) {
        int is_numeric = attr_truth(self, "is_numeric");
        if (is_numeric < 0) return RT_FAIL();
        if (is_numeric) {
            int ll = attr_truth(self, "is_ll");
            if (ll < 0) return RT_FAIL();
            ldl = rt::borrow(ll ? Py_False : Py_True);
        } else {
            ldl = rt::borrow(Py_False);
        }
    }
    if (ldl.get() != Py_True && ldl.get() != Py_False) {
        PyErr_SetString(PyExc_ValueError, "ldl must be a boolean value.");
        return RT_FAIL();
    }
    const bool ll = ldl.get() == Py_False;
    rt::Ref value_dtype;
    if (f->factor->xtype != CHOLMOD_PATTERN && !(value_dtype = refactorization_dtype(self, A.get())))
        return RT_FAIL();
    if (!call_self(self, "_clear_cache")) return RT_FAIL();
    CscHeader header;
    if (!header.fill(A.get(), f->stype, header_width(f), value_dtype.get()) ||
        !has_factor_order(f, is_col, header->nrow, header->ncol))
        return RT_FAIL();
    // Python code above (a nested call, another thread) may have refactorized
    // the factor with values of another type.
    if (f->factor->xtype != CHOLMOD_PATTERN && !factor_accepts(f, header->xtype, header->dtype, "A"))
        return RT_FAIL();
    // No Python code runs from here until the status is translated.  The
    // settings are written here, once A is accepted, where no Python code
    // can change them before the library reads them.
    const int from_analysis = f->kept.covers(header.get());
    if (from_analysis < 0) return RT_FAIL();
    cholmod_common* cm = f->common.get();
    write_final_settings(cm, ll);
    double shift[2] = {beta, 0.0};
    long long minor = -1;
    int rcond_status = 0;
    int status = with_index(f->use_int32, [&]<class Int>() {
        return factor_numerically<Int>(f, header.get(), is_col, from_analysis, ll, shift);
    });
    if (conversion_failed(status)) {
        // What a failed factorization leaves is no factor to solve with:
        // back to the symbolic analysis, so later operations refuse it.
        if (status == CHOLMOD_NOT_POSDEF) minor = failed_column(f->factor.get());
        const int cleared = make_symbolic(f);
        if (cleared < 0) status = cleared, minor = -1;
        cm->status = status;
    } else {
        rcond_status = estimate_rcond(f);
    }
    factor_changed(f);
    if (handle_errors_at(status, minor) < 0) return RT_FAIL();
    if (!translate_rcond_status(rcond_status)) return RT_FAIL();
    return Py_NewRef(self);
}

const char kFactorizeDoc[] = R"(Compute the numeric factorization, in place.

Parameters
----------
A : sparse array
    The matrix to factor, with the pattern that was analysed, of the
    factor's order: for sym_kind 'sym' an (N, N) matrix, for 'row' one with
    N rows, whose A A^H is factored, for 'col' one with N columns, whose
    A^H A is.
ldl : bool or None, optional
    True for an LDL' factorization, False for LL'.  None keeps the kind of a
    numeric factor and gives LL' otherwise.
beta : float, optional
    A real shift added to the diagonal of the factored matrix.

Returns
-------
self : CholeskyFactor
    The current object, for method chaining.

Raises
------
CholmodInvalidInputError
    If A is not of the factor's order.  The factor is then kept as it was.
TypeError
    If the factor is numeric and A's dtype does not convert exactly to the
    factor's (a float64 A for a float32 factor, a complex A for a real one).
    The factor is then kept as it was.
CholmodNotPositiveDefiniteError
    If the factorization stops at a column: an LL' one where the matrix is
    not positive definite, an LDL' one at a zero pivot.  The message names
    the column.  The object is then symbolic until a factorization succeeds.
CholmodOutOfMemoryError
    If CHOLMOD runs out of memory.  The object is then symbolic until a
    factorization succeeds.

Notes
-----
A matrix refused for what it is (by its validation, or the errors above
that keep the factor) leaves the factor as it was.  A factorization that
fails, for whatever reason the library gives, leaves the object symbolic,
holding no numeric factor of A or of an earlier matrix: ``is_numeric`` is
False, the operations that need numbers refuse, and ``rcond`` keeps the
estimate of the last factorization that succeeded.
)";

MORLAX_FACTOR_METHOD(kFactorize, "factorize", FactorizeArgs::kParams, factorize_impl, kFactorizeDoc)

}  // namespace

bool def_numeric_methods() noexcept {
    return def_method(kFactorize);
}

}  // namespace morlax::cholmod
