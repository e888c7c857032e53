// The right-hand side b of the factor modules' `solve`: the one reading of
// what b is (an ndarray or a sparse array, of one or two dimensions), the
// checks of its length and dtype against the factor's, the refusal of a b
// too large for a library's 32-bit index arithmetic, and the one solve of a
// sparse b, a batch of columns at a time.  A module passes only what
// differs: the length it expects along which axis and its text when b has
// another, and its dense solve of one batch, which keeps its own check of
// the factor between batches.
//
// It uses the NumPy C API through the module's own table: a module source
// includes its module header first.
#pragma once

#ifndef PY_ARRAY_UNIQUE_SYMBOL
#error "include the module's header, which sets up its NumPy C-API table, before right_hand_side.hpp"
#endif

#include "shared/csc_input.hpp"
#include "shared/csc_pattern.hpp"
#include "shared/index_extent.hpp"
#include "shared/index_values.hpp"
#include "runtime/rt.hpp"

#include "shared/numpy_api.hpp"

#include <cstdint>
#include <cstdio>

namespace morlax {

// ValueError "Right-hand side b must have compatible shape with A. ..." with
// b's shape, the factor's shape and the transpose flag; false.
inline bool raise_incompatible_rhs(PyObject* b_shape, PyObject* a_shape, bool transpose) noexcept {
    PyErr_Format(PyExc_ValueError,
                 "Right-hand side b must have compatible shape with A. Got b.shape=%R, but A.shape=%S "
                 "(transpose=%s).",
                 b_shape, a_shape, transpose ? "True" : "False");
    return false;
}

// True when NumPy (`np`) casts b's dtype to the factor's `dtype` safely,
// else TypeError "Cannot safely cast b.dtype=... to self.dtype=...".  Any
// of the three may be null (its lookup failed, the error set): false.
inline bool require_safe_cast(PyObject* np, PyObject* b_dtype, PyObject* dtype) noexcept {
    if (!np || !b_dtype || !dtype) return false;
    rt::Ref answer = rt::call_method(np, "can_cast", {b_dtype, dtype});
    const int castable = answer ? rt::truth(answer.get()) : -1;
    if (castable == 0)
        PyErr_Format(PyExc_TypeError, "Cannot safely cast b.dtype=%R to self.dtype=%R.", b_dtype, dtype);
    return castable > 0;
}

// ---- what b is ------------------------------------------------------------------

// b as every solve reads it.  An ndarray is read through its own dimensions,
// whatever a subclass reports; a sparse array through its `ndim` and `shape`.
struct RightHandSide {
    bool sparse = false;
    bool one_d = false;
    rt::Ref shape;  // b's dimensions, a tuple for an ndarray

    // b's length along `axis` (0, or 1 for a 2-D b); false with the error set.
    bool extent(Py_ssize_t axis, Py_ssize_t* out) const noexcept {
        rt::Ref length = rt::steal(PySequence_GetItem(shape.get(), axis));
        return length && rt::to_ssize(length.get(), out);
    }
};

// The length a module expects of b along the axis it solves across.
struct RhsLength {
    Py_ssize_t n;
    // A 2-D b holds one right-hand side per row, so its columns are the n
    // (klu's transposed solve, x A = b); else its rows are.
    bool across_columns = false;
};

// `b` read into `out`, in this order: an ndarray, else issparse(b) (ValueError
// "b must be an ndarray or sparse matrix."); one or two dimensions (ValueError
// "b must be a 1D or 2D array."); its length along the solved axis
// `expected.n`, else `raise_mismatch(b_shape)`, which sets the module's own
// error.  False with the error set.
template <class RaiseMismatch>
bool read_rhs(PyObject* b, const RhsLength& expected, RaiseMismatch&& raise_mismatch, RightHandSide& out) noexcept {
    Py_ssize_t ndim;
    if (PyArray_Check(b)) {
        auto* array = reinterpret_cast<PyArrayObject*>(b);
        ndim = PyArray_NDIM(array);
        out.sparse = false;
        out.shape = rt::steal(PyArray_IntTupleFromIntp(PyArray_NDIM(array), PyArray_DIMS(array)));
        if (!out.shape) return false;
    } else {
        rt::Ref issparse = rt::global("issparse");
        rt::Ref answer = issparse ? rt::call(issparse.get(), {b}) : rt::Ref();
        const int sparse = answer ? rt::truth(answer.get()) : -1;
        if (sparse <= 0) {
            if (sparse == 0) PyErr_SetString(PyExc_ValueError, "b must be an ndarray or sparse matrix.");
            return false;
        }
        out.sparse = true;
        rt::Ref ndim_obj = rt::attr(b, "ndim");
        if (!ndim_obj || !rt::to_ssize(ndim_obj.get(), &ndim)) return false;
    }
    if (ndim != 1 && ndim != 2) {
        PyErr_SetString(PyExc_ValueError, "b must be a 1D or 2D array.");
        return false;
    }
    out.one_d = ndim == 1;
    if (out.sparse && !(out.shape = rt::attr(b, "shape"))) return false;
    Py_ssize_t n;
    if (!out.extent(expected.across_columns && !out.one_d ? 1 : 0, &n)) return false;
    if (n == expected.n) return true;
    raise_mismatch(out.shape.get());
    return false;
}

// ---- sizes beyond 32-bit index arithmetic -------------------------------------------

// What a solve hands its library at once: all K right-hand sides of a dense
// b, of `rows` entries each, and their solutions, of `solution_rows`; for a
// sparse b a batch of at most `batch` of each.
struct RhsExtent {
    Py_ssize_t K;
    int64_t rows;
    int64_t solution_rows;
    Py_ssize_t batch;
};

// With 32-bit indices (`library_int32`) the library addresses each of those
// arrays in 32-bit arithmetic: one it cannot is refused with `cls`, the
// calling module's overflow class, after the sentence `lead` (as
// check_int32_extent), naming a dense b by the shape the caller gave it and
// a batch by its width (a smaller rhs_batch_size fits too).  Called once b's
// length and dtype are checked and before b is converted or copied, so
// nothing of its size is made first.  False with the error set.
inline bool check_rhs_extent(const RightHandSide& rhs, bool library_int32, const RhsExtent& e, const char* cls,
                             const char* lead = "") noexcept {
    if (!library_int32) return true;
    if (!rhs.sparse) {
        // As the caller gave it: a transposed solve's b holds a right-hand
        // side per row.
        Py_ssize_t b_rows = e.rows, b_cols = 1;
        if (!rhs.one_d && (!rhs.extent(0, &b_rows) || !rhs.extent(1, &b_cols))) return false;
        return check_int32_extent(cls, lead, "b", b_rows, b_cols) &&
               check_int32_extent(cls, lead, "x", e.solution_rows, e.K);
    }
    const Py_ssize_t width = e.batch < e.K ? e.batch : e.K;
    const bool solutions_longer = e.solution_rows > e.rows;
    const int64_t length = solutions_longer ? e.solution_rows : e.rows;
    // A batch below 1 has its own error once there is a column to solve.
    if (width < 1 || int32_addresses(length, width)) return true;
    char text[256];
    std::snprintf(text, sizeof text, "%s%sA batch of %zd %s with %lld rows has more entries than 32-bit index "
                  "arithmetic can address", lead, *lead ? " " : "", width,
                  solutions_longer ? "solutions" : "right-hand sides", static_cast<long long>(length));
    raise_beyond_int32(cls, text, "a smaller rhs_batch_size");
    return false;
}

// ---- a sparse b, a batch of columns at a time ---------------------------------------

// What a module's solve of a sparse b passes beside b and its dense solve.
struct SparseBatches {
    Py_ssize_t batch;          // rhs_batch_size, as the caller gave it
    Py_ssize_t solution_rows;  // x's rows: b's for a square factor
    // The dense solve writes x apart from b's columns: a second buffer.
    bool separate_x = false;
};

namespace detail {

// obj[:, start:stop]
inline rt::Ref column_range(PyObject* obj, Py_ssize_t start, Py_ssize_t stop) noexcept {
    rt::Ref all = rt::steal(PySlice_New(nullptr, nullptr, nullptr));
    rt::Ref lo = rt::steal(PyLong_FromSsize_t(start));
    rt::Ref hi = rt::steal(PyLong_FromSsize_t(stop));
    rt::Ref part = lo && hi ? rt::steal(PySlice_New(lo.get(), hi.get(), nullptr)) : rt::Ref();
    rt::Ref key = all && part ? rt::steal(PyTuple_Pack(2, all.get(), part.get())) : rt::Ref();
    return key ? rt::steal(PyObject_GetItem(obj, key.get())) : rt::Ref();
}

// A column-major nrow x ncol ndarray of `dtype`, made through NumPy's C API:
// nothing a module global could replace.
inline rt::Ref column_major_buffer(Py_ssize_t nrow, Py_ssize_t ncol, PyObject* dtype) noexcept {
    PyArray_Descr* descr = nullptr;
    if (!PyArray_DescrConverter(dtype, &descr)) return nullptr;
    npy_intp dims[2] = {nrow, ncol};
    return rt::steal(PyArray_Empty(2, dims, descr, 1));  // steals descr
}

}  // namespace detail

// x for a 2-D sparse b of the factor's dtype (a single column becomes CSC
// first), as a CSC array: b validated (read_csc_input) and its pattern
// checked, then its columns densified `how.batch` at a time into one reused
// column-major buffer, `solve_batch(b_columns, x_columns, width)` answering
// each batch with its dense solution (`x_columns` is a view of the second
// buffer when `how.separate_x`, else null), each answer kept as a csc_array
// and all of them stacked.  No columns: an empty solution_rows x 0 array.
// A batch below 1 is refused once there is a column to solve.  The index
// arrays are the stacking's: the module gives them its own type.
template <class SolveBatch>
rt::Ref solve_sparse_rhs(PyObject* b_in, const SparseBatches& how, SolveBatch&& solve_batch) noexcept {
    rt::Ref b = rt::borrow(b_in);
    {
        rt::Ref shape = rt::attr(b.get(), "shape");
        rt::Ref cols = shape ? rt::steal(PySequence_GetItem(shape.get(), 1)) : rt::Ref();
        Py_ssize_t ncols;
        if (!cols || !rt::to_ssize(cols.get(), &ncols)) return nullptr;
        if (ncols == 1 && !(b = rt::call_method(b.get(), "tocsc", {}))) return nullptr;
    }
    CscInput rhs;
    if (!read_csc_input(b.get(), {}, rhs) || !csc_object_pattern_valid(rhs.A.get())) return nullptr;
    rt::Ref dtype = rt::attr(rhs.A.get(), "dtype");
    rt::Ref csc_array = rt::global("csc_array");
    if (!dtype || !csc_array) return nullptr;
    const Py_ssize_t K = rhs.ncol;
    if (K == 0) {
        rt::Ref empty_shape = rt::steal(Py_BuildValue("(nn)", how.solution_rows, Py_ssize_t{0}));
        return empty_shape ? rt::call(csc_array.get(), {empty_shape.get()}, {{"dtype", dtype.get()}}) : rt::Ref();
    }
    if (how.batch < 1) {
        PyErr_SetString(PyExc_ValueError, "rhs_batch_size must be a positive integer.");
        return nullptr;
    }
    const Py_ssize_t width = how.batch < K ? how.batch : K;
    rt::Ref b_buffer = detail::column_major_buffer(rhs.nrow, width, dtype.get());
    rt::Ref x_buffer = how.separate_x && b_buffer ? detail::column_major_buffer(rhs.nrow, width, dtype.get())
                                                  : rt::Ref();
    rt::Ref pieces = rt::steal(PyList_New(0));
    if (!b_buffer || (how.separate_x && !x_buffer) || !pieces) return nullptr;
    for (Py_ssize_t start = 0; start < K;) {
        const Py_ssize_t count = K - start < how.batch ? K - start : how.batch;
        rt::Ref b_columns = detail::column_range(b_buffer.get(), 0, count);
        rt::Ref x_columns = how.separate_x && b_columns ? detail::column_range(x_buffer.get(), 0, count) : rt::Ref();
        if (!b_columns || (how.separate_x && !x_columns)) return nullptr;
        rt::Ref block = detail::column_range(rhs.A.get(), start, start + count);
        rt::Ref toarray = block ? rt::attr(block.get(), "toarray") : rt::Ref();
        if (!toarray || !rt::call(toarray.get(), {}, {{"out", b_columns.get()}})) return nullptr;
        rt::Ref x = solve_batch(b_columns.get(), x_columns.get(), count);
        rt::Ref piece = x ? rt::call(csc_array.get(), {x.get()}, {{"dtype", dtype.get()}}) : rt::Ref();
        if (!piece || PyList_Append(pieces.get(), piece.get()) < 0) return nullptr;
        start += count;
    }
    rt::Ref hstack = rt::global("hstack");
    rt::Ref csc = rt::str("csc");
    return hstack && csc ? rt::call(hstack.get(), {pieces.get()}, {{"format", csc.get()}}) : rt::Ref();
}

// The solution's indptr and indices as `itype`, the factor's index dtype
// (copied only when they are of another): the stacking picks int64 once the
// solution has more entries than int32 counts, and those are refused rather
// than wrapped.
inline bool set_solution_index_type(PyObject* x, PyObject* itype) noexcept {
    return set_index_type(x, itype, [](const Int32Fit&) {
        PyErr_SetString(PyExc_OverflowError,
                        "The solution has indices too large for the 32-bit index type of the factor.");
    });
}

}  // namespace morlax
