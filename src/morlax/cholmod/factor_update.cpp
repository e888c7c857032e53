// CholeskyFactor's changes of the factored matrix: rank updates and
// downdates, row additions and deletions, and the re-analysis that drops the
// entries of L they leave unneeded.
#include "cholmod/parts.hpp"

#include <tuple>

namespace morlax::cholmod {

namespace {

using rt::attr;
using rt::equals;

// C must be a 1-D or 2-D sparse array with N rows; returns it as a validated
// CSC array with one column per rank.
rt::Ref check_update_matrix(PyObject* self, PyObject* C, const char* separator) {
    FactorObject* f = as_factor(self);
    if (!require_factor(f)) return nullptr;
    int sparse = sparse_truth(C);
    if (sparse < 0) return nullptr;
    Py_ssize_t ndim = 0;
    if (sparse) {
        rt::Ref ndim_obj = attr(C, "ndim");
        if (!ndim_obj || !rt::to_ssize(ndim_obj.get(), &ndim)) return nullptr;
    }
    if (!sparse || (ndim != 1 && ndim != 2)) {
        rt::Ref type_text = rt::steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(C))));
        if (type_text)
            PyErr_Format(PyExc_ValueError, "Update matrix C is type %U.%sExpected a 1D or 2D sparse array.",
                         type_text.get(), separator);
        return nullptr;
    }
    int same = has_rows(C, f->factor->n);
    if (same < 0) return nullptr;
    if (!same) {
        PyErr_SetString(PyExc_ValueError, "Update matrix C must have the same number of rows as L.");
        return nullptr;
    }
    if (!call_self(self, "_clear_cache")) return nullptr;
    rt::Ref matrix = rt::borrow(C);
    if (ndim == 1) {
        rt::Ref column = rt::steal(Py_BuildValue("(ii)", -1, 1));
        rt::Ref reshaped = column ? rt::call_method(C, "reshape", {column.get()}) : rt::Ref();
        matrix = reshaped ? rt::call_method(reshaped.get(), "tocsc", {}) : rt::Ref();
        if (!matrix) return nullptr;
    }
    return validated_csc(matrix.get());
}

// update and downdate.
struct UpdateArgs {
    static constexpr char kParams[] = "self, C";
    RT_POSITIONS(self, C);
};

// self._update(C, updown=direction), through attribute lookup.
PyObject* call_update(PyObject* const* args, const char* direction) {
    using P = UpdateArgs;
    rt::Ref updown = rt::str(direction);
    rt::Ref method = attr(args[P::self], "_update");
    rt::Ref result =
        method && updown ? rt::call(method.get(), {args[P::C]}, {{"updown", updown.get()}}) : rt::Ref();
    return result ? result.release() : RT_FAIL();
}

PyObject* update_impl(PyObject* const* args, PyObject*) { return call_update(args, "up"); }
PyObject* downdate_impl(PyObject* const* args, PyObject*) { return call_update(args, "down"); }

struct PrivateUpdateArgs {
    static constexpr char kParams[] = "self, C, updown='up'";
    RT_POSITIONS(self, C, updown);
};

PyObject* private_update_impl(PyObject* const* args, PyObject*) {
    using P = PrivateUpdateArgs;
    PyObject* self = args[P::self];
    FactorObject* f = as_factor(self);
    int up = equals(args[P::updown], "up");
    int down = up ? 0 : equals(args[P::updown], "down");
    if (up < 0 || down < 0) return RT_FAIL();
    if (!RT_ASSERT(up || down, nullptr)) return nullptr;
    if (!call_self(self, "_require_factorized")) return RT_FAIL();
    rt::Ref C = check_update_matrix(self, args[P::C], " ");
    if (!C) return RT_FAIL();
    CscHeader header;
    if (!fill_operand(self, C.get(), "C", header)) return RT_FAIL();
    cholmod_common* cm = f->common.get();
    int ok = with_index(f->use_int32, [&]<class Int>() {
        // The factor is of P A P', so the library must be given P C.
        CholmodOwned<cholmod_sparse> permuted(
            CholmodTraits<Int>::submatrix(header.get(), static_cast<Int*>(f->factor->Perm),
                                          static_cast<int64_t>(f->factor->n), nullptr, -1, 1, 1, cm),
            cm);
        if (!permuted) return 0;
        const int updated = CholmodTraits<Int>::updown(up, permuted.get(), f->factor.get(), cm);
        factor_changed(f);
        return updated;
    });
    if (!ok) return raise_class("CholmodError", "Update or downdate failed."), RT_FAIL();
    return Py_NewRef(self);
}

// 0 <= k < N, as Python compares them; IndexError otherwise.
bool check_row_index(PyObject* self, PyObject* k) {
    rt::Ref N = attr(self, "N");
    rt::Ref zero = rt::steal(PyLong_FromLong(0));
    if (!N || !zero) return false;
    int in_range = PyObject_RichCompareBool(zero.get(), k, Py_LE);
    if (in_range > 0) in_range = PyObject_RichCompareBool(k, N.get(), Py_LT);
    if (in_range < 0) return false;
    if (!in_range) {
        PyErr_Format(PyExc_IndexError, "Row index k=%S is out of bounds for matrix of size %S.", k, N.get());
        return false;
    }
    return true;
}

// The converted k against the factor's order, natively: __int__ need not
// agree with the comparisons of check_row_index.
bool row_in_factor(FactorObject* f, size_t k) {
    if (k < f->factor->n) return true;
    PyErr_Format(PyExc_IndexError, "Row index k=%zu is out of bounds for matrix of size %zu.", k, f->factor->n);
    return false;
}

bool row_index(PyObject* k, size_t* out) {
    long value;
    if (!rt::to_legacy_int(k, &value)) return false;
    if (value < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
        return false;
    }
    *out = static_cast<size_t>(value);
    return true;
}

// CHOLMOD's rowadd needs row and column k of L to be those of the identity,
// as rowdel leaves them, and on any other factor returns a wrong one as a
// success.  Row k lies scattered over the columns before it: finding it
// reads much of L, several times the work of rowadd itself on a large
// factor, so only column k is checked, a diagonal of 1 and zeros below.
// Every call leaves a numeric factor simplicial (factor_state.cpp).
template <class Int, class T>
bool column_is_identity(const cholmod_factor* L, size_t k) noexcept {
    const Int* Li = static_cast<const Int*>(L->i);
    const T* Lx = static_cast<const T*>(L->x);
    const Int row_k = static_cast<Int>(k);
    const Int begin = static_cast<const Int*>(L->p)[k];
    const Int end = begin + static_cast<const Int*>(L->nz)[k];
    bool diagonal = false;
    for (Int q = begin; q < end; ++q) {
        if (Lx[q] != (Li[q] == row_k ? T(1) : T(0))) return false;
        diagonal = diagonal || Li[q] == row_k;
    }
    return diagonal;
}

struct RowaddArgs {
    static constexpr char kParams[] = "self, k, C";
    RT_POSITIONS(self, k, C);
};

PyObject* rowadd_impl(PyObject* const* args, PyObject*) {
    using P = RowaddArgs;
    PyObject* self = args[P::self];
    FactorObject* f = as_factor(self);
    if (!call_self(self, "_require_factorized") || !check_row_index(self, args[P::k])) return RT_FAIL();
    rt::Ref C = check_update_matrix(self, args[P::C], "");
    // k is converted before the header over C is filled: its __int__ may run
    // Python code that changes C's arrays.
    size_t k;
    if (!C || !row_index(args[P::k], &k)) return RT_FAIL();
    CscHeader header;
    if (!fill_operand(self, C.get(), "C", header) || !row_in_factor(f, k)) return RT_FAIL();
    const cholmod_factor* L = f->factor.get();
    const bool deleted = with_index(f->use_int32, [&]<class Int>() {
        return with_value(L->xtype, L->dtype, [&]<class T>() { return column_is_identity<Int, T>(L, k); });
    });
    if (!deleted) {
        PyErr_Format(PyExc_ValueError,
                     "Row k=%zu has not been deleted: rowadd needs row and column k of the factor to be those of "
                     "the identity, as rowdel leaves them.",
                     k);
        return RT_FAIL();
    }
    int ok = with_index(f->use_int32, [&]<class Int>() {
        return CholmodTraits<Int>::rowadd(k, header.get(), f->factor.get(), f->common.get());
    });
    factor_changed(f);
    if (!ok) return raise_class("CholmodError", "cholmod_rowadd failed."), RT_FAIL();
    return Py_NewRef(self);
}

struct RowdelArgs {
    static constexpr char kParams[] = "self, k";
    RT_POSITIONS(self, k);
};

PyObject* rowdel_impl(PyObject* const* args, PyObject*) {
    using P = RowdelArgs;
    PyObject* self = args[P::self];
    FactorObject* f = as_factor(self);
    if (!call_self(self, "_require_factorized") || !check_row_index(self, args[P::k])) return RT_FAIL();
    if (!call_self(self, "_clear_cache")) return RT_FAIL();
    size_t k;
    if (!row_index(args[P::k], &k) || !factor_accepts(f, CHOLMOD_PATTERN, 0, "") || !row_in_factor(f, k))
        return RT_FAIL();
    int ok = with_index(f->use_int32, [&]<class Int>() {
        return CholmodTraits<Int>::rowdel(k, nullptr, f->factor.get(), f->common.get());
    });
    factor_changed(f);
    if (!ok) return raise_class("CholmodError", "cholmod_rowdel failed."), RT_FAIL();
    return Py_NewRef(self);
}

struct ResymbolArgs {
    static constexpr char kParams[] = "self, A, is_permuted=True";
    RT_POSITIONS(self, A, is_permuted);
};

PyObject* resymbol_impl(PyObject* const* args, PyObject*) {
    using P = ResymbolArgs;
    PyObject* self = args[P::self];
    FactorObject* f = as_factor(self);
    int is_permuted = rt::truth(args[P::is_permuted]);
    if (is_permuted < 0) return RT_FAIL();
    if (!call_self(self, "_require_factorized") || !require_factor(f)) return RT_FAIL();
    // A is read as the factorization read it: the triangle of a 'sym' factor,
    // A for A A^H ('row'), A transposed for A^H A ('col'), whose order is
    // A's number of columns.
    const int is_col = reads_transpose(f);
    if (is_col < 0) return RT_FAIL();
    int a_int32;
    rt::Ref A = validated_csc(args[P::A], &a_int32, f->stype != 0);
    if (!A) return RT_FAIL();
    rt::Ref shape = attr(A.get(), "shape");
    rt::Ref order = shape ? rt::steal(PySequence_GetItem(shape.get(), is_col ? 1 : 0)) : rt::Ref();
    rt::Ref N = attr(self, "N");
    int same = order && N ? PyObject_RichCompareBool(order.get(), N.get(), Py_EQ) : -1;
    if (same < 0) return RT_FAIL();
    if (!same) {
        PyErr_Format(PyExc_ValueError, "Input matrix A must have the same number of %s as L.",
                     is_col ? "columns" : "rows");
        return RT_FAIL();
    }
    if (a_int32 != (f->use_int32 != 0)) {
        rt::Ref indptr = attr(A.get(), "indptr");
        rt::Ref dtype = indptr ? attr(indptr.get(), "dtype") : rt::Ref();
        if (dtype)
            PyErr_Format(PyExc_ValueError,
                         "A and factor must have the same integer type. Got A.indptr.dtype=%R, but "
                         "self._use_int32=%s.",
                         dtype.get(), f->use_int32 ? "True" : "False");
        return RT_FAIL();
    }
    if (f->factor->n == 0) return Py_NewRef(self);
    rt::Ref nnz = attr(A.get(), "nnz");
    int empty = nnz ? PyObject_Not(nnz.get()) : -1;
    if (empty < 0) return RT_FAIL();
    if (empty) return raise_class("CholmodNotPositiveDefiniteError", "Input matrix not positive definite."), RT_FAIL();
    if (!call_self(self, "_clear_cache")) return RT_FAIL();
    CscHeader header;
    if (!header.fill(A.get(), f->stype, header_width(f)) || !factor_accepts(f, CHOLMOD_PATTERN, 0, "A"))
        return RT_FAIL();
    // Only the pattern counts: the values are hidden from the library.
    header->x = nullptr;
    header->xtype = CHOLMOD_PATTERN;
    cholmod_common* cm = f->common.get();
    int ok = with_index(f->use_int32, [&]<class Int>() {
        using Cm = CholmodTraits<Int>;
        // The routine without the permutation reads a lower triangle or the
        // A of A A^T only: an upper triangle goes to it transposed, and so
        // does the A of A^H A to either routine (a pattern, so no conjugate).
        cholmod_sparse* pattern = header.get();
        CholmodOwned<cholmod_sparse> transposed(cm);
        if (is_col || (is_permuted && f->stype > 0)) {
            transposed.reset(Cm::transpose(header.get(), 0, cm));
            if (!transposed) return 0;
            pattern = transposed.get();
        }
        // The routine without the permutation sizes its integer workspace
        // for a symmetric A (nrow) and writes past it for an A A^T, which
        // needs nrow + ncol: given ahead, the workspace is used as it is.
        if (is_permuted && pattern->stype == 0 &&
            !Cm::allocate_work(pattern->nrow, pattern->nrow + pattern->ncol, 0, cm))
            return 0;
        const int done = is_permuted ? Cm::resymbol_noperm(pattern, 1, f->factor.get(), cm)
                                     : Cm::resymbol(pattern, 1, f->factor.get(), cm);
        factor_changed(f);
        return done;
    });
    if (!ok) {
        if (cm->status < 0 && handle_errors(cm->status) < 0) return RT_FAIL();
        return raise_class("CholmodError", "cholmod_resymbol failed."), RT_FAIL();
    }
    return Py_NewRef(self);
}

const char kRowaddDoc[] = R"(Add a row to a sparse LDL factorization.

Row and column k of the factored matrix P A P^T become C.  Row k must have
been deleted first, with :meth:`rowdel`: the update is right only when row
and column k of L are those of the identity.  Column k of L is checked
(ValueError otherwise); row k is not, since finding it would cost more than
the update itself.  CHOLMOD adds rows to real factors only: on a complex
factor the call fails with CholmodError.

Parameters
----------
k : int
    The row and column, in [0, N), in the factor's own order.
C : (N, 1) sparse array
    The new row and column.

Returns
-------
self : CholeskyFactor
    The current object, for method chaining.
)";
const char kRowdelDoc[] = R"(Delete a row from a sparse LDL factorization.

Row and column k of the factored matrix P A P^T become those of the
identity.  CHOLMOD deletes rows of real factors only: on a complex factor
the call fails with CholmodError.

Parameters
----------
k : int
    The row and column, in [0, N), in the factor's own order.

Returns
-------
self : CholeskyFactor
    The current object, for method chaining.
)";
const char kResymbolDoc[] = R"(Recompute the symbolic Cholesky factorization of a sparse matrix.

Entries of L that the pattern of A no longer needs (for example after
downdates or row deletions) are removed.

Parameters
----------
A : sparse array
    The matrix the pattern of L is recomputed from, of the factor's kind:
    for sym_kind 'sym' an (N, N) symmetric matrix, of which only the
    triangle chosen at construction is used; for 'row' a matrix with N rows,
    whose A A^H is analysed; for 'col' one with N columns, whose A^H A is.
    Only its pattern is used.
is_permuted : bool, optional
    True (default) if A is already permuted, that is P A P^T for 'sym', P A
    for 'row' and A P^T for 'col'; False lets the library apply the factor's
    permutation.

Returns
-------
self : CholeskyFactor
    The current object, for method chaining.

Notes
-----
With the default ``is_permuted=True``, A must be the permuted matrix.
``f.resymbol(A)`` with the matrix that was factorized, as it stands, is
wrong unless the factor's permutation is the identity: L is pruned to the
pattern of another matrix, which drops entries that L still needs, and
later solves return wrong results without a warning.  Pass the unpermuted
matrix as ``f.resymbol(A, is_permuted=False)``, or permute it first, with
``p = f.perm``: ``f.resymbol(A[p][:, p])`` for 'sym' (the whole symmetric
A), ``A[p, :]`` for 'row', ``A[:, p]`` for 'col'.
)";

MORLAX_FACTOR_METHOD(kUpdate, "update", UpdateArgs::kParams, update_impl, nullptr)
MORLAX_FACTOR_METHOD(kDowndate, "downdate", UpdateArgs::kParams, downdate_impl, nullptr)
MORLAX_FACTOR_METHOD(kPrivateUpdate, "_update", PrivateUpdateArgs::kParams, private_update_impl, nullptr)
MORLAX_FACTOR_METHOD(kRowadd, "rowadd", RowaddArgs::kParams, rowadd_impl, kRowaddDoc)
MORLAX_FACTOR_METHOD(kRowdel, "rowdel", RowdelArgs::kParams, rowdel_impl, kRowdelDoc)
MORLAX_FACTOR_METHOD(kResymbol, "resymbol", ResymbolArgs::kParams, resymbol_impl, kResymbolDoc)

}  // namespace

bool def_update_methods() noexcept {
    return def_method(kUpdate) && def_method(kDowndate) && def_method(kPrivateUpdate) && def_method(kRowadd) &&
           def_method(kRowdel) && def_method(kResymbol);
}

bool fill_update_docs(rt::Init&) noexcept {
    PyObject* dict = FactorType.tp_dict;
    for (auto [name, direction, sign, tag] : {std::tuple{"update", "update", "+", "update_c"},
                                              std::tuple{"downdate", "downdate", "-", "downdate_c"}}) {
        PyObject* func = PyDict_GetItemString(dict, name);
        rt::Ref d = rt::str(direction), s = rt::str(sign), t = rt::str(tag);
        if (!func || !d || !s || !t ||
            !rt::fill_doc(func, "_DOC_UPDATE_TEMPLATE", {{"direction", d.get()}, {"sign", s.get()}, {"tag", t.get()}}))
            return false;
    }
    return true;
}

}  // namespace morlax::cholmod
