// The one validate-and-unpack of a matrix argument: validate_csc_input's CSC
// array with its shape and arrays, read once, as every module takes them into
// its native snapshot.  A module passes only its differences (the keywords it
// validates with); the native checks of its own kernels still follow.
//
// SciPy caches the canonical flag, and some changes leave it set over rows
// that are no longer sorted (setdiag inserting diagonal entries on SciPy 1.15
// and 1.16, `A.indices = p[A.indices]` on any version), and then
// sort_indices and sum_duplicates do nothing.  Such a matrix is answered as
// its canonical form: one vectorised pass of the structure check finds the
// rows out of order or repeated, and only then a sorted copy with the
// duplicates summed replaces it (the caller's matrix is never changed).  A
// factor that keeps the pattern it analysed so sees the same canonical
// pattern on every later call with the same matrix.  Every other fault is
// left to the module's own check, which reports it with its own text.  A
// library that takes rows in any order, repeated too, is handed the matrix as
// stored: the pass would be the only extra cost of a call that reads each
// entry about once (its answer is then one of the valid answers, tie-breaking
// aside the canonical form's).
#pragma once

#include "runtime/rt.hpp"
#include "shared/csc_check.hpp"

#include <cstdint>

namespace morlax {

// validate_csc_input's arguments beside the matrix; the defaults are its own
// and are not passed.
struct CscInputOptions {
    bool require_square = false;
    bool ensure_double = true;
    bool pattern_only = false;         // the values are never read
    bool rows_any_order = false;       // rows in any order, repeated too, are read as stored
    PyObject* is_symmetric = nullptr;  // passed along positionally when set
};

// A matrix argument as the modules read it.
struct CscInput {
    rt::Ref A;          // validate_csc_input's CSC array, or its canonical copy
    rt::Ref use_int32;  // validate_csc_input's second item, as it gave it
    rt::Ref itype;      // its third: the index type
    bool int32 = false;  // the truth of use_int32
    rt::Ref shape;
    Py_ssize_t nrow = 0, ncol = 0;
    rt::Ref indptr, indices, data;
};

namespace detail {

// After a failed read of an array: an ordinary exception is the module's own
// reading's to report, so it is cleared (true); any other stays (false).
inline bool clear_ordinary_error() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

// The entries of a 1-D buffer, -1 when `obj` is not one, -2 on an error kept.
inline Py_ssize_t entries_of(PyObject* obj) noexcept {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) return clear_ordinary_error() ? -1 : -2;
    const Py_ssize_t n = view.ndim == 1 ? view.shape[0] : -1;
    PyBuffer_Release(&view);
    return n;
}

// 1 when the arrays describe a pattern of the shape whose only fault is rows
// out of order or repeated within a column, 0 when not (arrays the module
// cannot read as they are included), -1 on an error kept.
template <class Int>
int only_rows_out_of_order(const CscInput& in) noexcept {
    rt::Vec<Int> p, i;
    if (!p.acquire(in.indptr.get(), false) || !i.acquire(in.indices.get(), false))
        return clear_ordinary_error() ? 0 : -1;
    const Py_ssize_t values = entries_of(in.data.get());
    if (values == -2) return -1;
    if (p.is_none() || i.is_none() || values < 0 || in.nrow < 0 || in.ncol < 0 || p.size() != in.ncol + 1) return 0;
    const size_t nrow = static_cast<size_t>(in.nrow), ncol = static_cast<size_t>(in.ncol);
    const size_t available = static_cast<size_t>(i.size() < values ? i.size() : values);
    if (csc::pattern_ok<csc::Rows::kSorted>(nrow, ncol, p.data(), i.data(), available)) return 0;
    return csc::diagnose<csc::Rows::kSorted>(nrow, ncol, p.data(), i.data(), available).kinds() ==
           csc::kRowNotAbove;
}

// validate_csc_input(arg, ...) with the arguments that differ from its
// defaults, keywords in the order of its signature.
inline rt::Ref call_validator(PyObject* arg, const CscInputOptions& options) noexcept {
    rt::Ref validate = rt::global("validate_csc_input");
    if (!validate) return nullptr;
    PyObject* stack[5] = {arg};
    size_t positional = 1;
    if (options.is_symmetric) stack[positional++] = options.is_symmetric;
    const char* keys[3];
    size_t keywords = 0;
    auto keyword = [&](bool passed, const char* key, PyObject* value) {
        if (!passed) return;
        keys[keywords] = key;
        stack[positional + keywords++] = value;
    };
    keyword(options.require_square, "require_square", Py_True);
    keyword(!options.ensure_double, "ensure_double", Py_False);
    keyword(options.pattern_only, "pattern_only", Py_True);
    rt::Ref names;
    if (keywords) {
        names = rt::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords)));
        if (!names) return nullptr;
        for (size_t k = 0; k < keywords; ++k) {
            PyObject* key = rt::name(keys[k]);
            if (!key) return nullptr;
            PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(k), Py_NewRef(key));
        }
    }
    return rt::steal(PyObject_Vectorcall(validate.get(), stack, positional, names.get()));
}

}  // namespace detail

// validate_csc_input(arg, ...), then A.shape, A.indptr, A.indices and A.data,
// each read once, in this order.  A whose rows only are out of order (its
// flag says canonical) becomes its canonical copy, arrays and all.
inline bool read_csc_input(PyObject* arg, const CscInputOptions& options, CscInput& out) noexcept {
    rt::Ref checked = detail::call_validator(arg, options);
    rt::Ref parts[3];
    if (!checked || !rt::unpack(checked.get(), 3, parts)) return false;
    out.A = parts[0];
    out.use_int32 = parts[1];
    out.itype = parts[2];
    const int int32 = rt::truth(out.use_int32.get());
    if (int32 < 0) return false;
    out.int32 = int32;
    out.shape = rt::attr(out.A.get(), "shape");
    rt::Ref dims[2];
    if (!out.shape || !rt::unpack(out.shape.get(), 2, dims) || !rt::to_ssize(dims[0].get(), &out.nrow) ||
        !rt::to_ssize(dims[1].get(), &out.ncol))
        return false;
    auto read_arrays = [&](PyObject* A) {
        return (out.indptr = rt::attr(A, "indptr")) && (out.indices = rt::attr(A, "indices")) &&
               (out.data = rt::attr(A, "data"));
    };
    if (!read_arrays(out.A.get())) return false;
    if (options.rows_any_order) return true;
    const int stale = out.int32 ? detail::only_rows_out_of_order<int32_t>(out)
                                : detail::only_rows_out_of_order<int64_t>(out);
    if (stale <= 0) return stale == 0;
    rt::Ref utils = rt::steal(PyImport_ImportModule("morlax.utils"));
    rt::Ref copy = utils ? rt::call_method(utils.get(), "_canonical_copy", {out.A.get()}) : rt::Ref();
    if (!copy || !read_arrays(copy.get())) return false;
    out.A = std::move(copy);
    return true;
}

}  // namespace morlax
