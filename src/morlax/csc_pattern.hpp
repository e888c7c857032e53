// The one structural check of a CSC pattern that modules run natively before a
// library indexes with it: column pointers start at 0 and never decrease, and
// every row index lies in 0 .. nrow-1.  Linear in the entries, with no Python
// calls, so it is cheap next to any library call that reads the pattern.
#pragma once

#include <cstddef>

namespace morlax {

template <class Int>
bool csc_pattern_valid(size_t nrow, size_t ncol, const Int* indptr, const Int* indices) noexcept {
    if (indptr[0] != 0) return false;
    const Int rows = static_cast<Int>(nrow);
    for (size_t j = 0; j < ncol; ++j) {
        const Int begin = indptr[j], end = indptr[j + 1];
        if (end < begin) return false;
        for (Int k = begin; k < end; ++k)
            if (indices[k] < 0 || indices[k] >= rows) return false;
    }
    return true;
}

}  // namespace morlax

#include "runtime/rt.hpp"

namespace morlax {

// The same check on a validated csc_array object, for inputs that reach SciPy's
// own kernels (slicing, toarray) rather than a library: a validated array
// changed in place afterwards keeps SciPy's cached canonical flag, and those
// kernels index with what they find.  ValueError unless the pattern holds.
inline bool csc_object_pattern_valid(PyObject* csc) noexcept {
    rt::Ref shape = rt::steal(PyObject_GetAttrString(csc, "shape"));
    rt::Ref indptr = rt::steal(PyObject_GetAttrString(csc, "indptr"));
    rt::Ref indices = rt::steal(PyObject_GetAttrString(csc, "indices"));
    rt::Ref dims[2];
    Py_ssize_t nrow, ncol;
    if (!shape || !indptr || !indices || !rt::unpack(shape.get(), 2, dims) || !rt::to_ssize(dims[0].get(), &nrow) ||
        !rt::to_ssize(dims[1].get(), &ncol))
        return false;
    auto check = [&]<class Int>(Int) -> int {
        rt::Vec<Int> p, i;
        if (!p.acquire(indptr.get(), false) || !i.acquire(indices.get(), false)) return -1;
        return p.size() == ncol + 1 && p[ncol] >= 0 && p[ncol] <= i.size() &&
               csc_pattern_valid(static_cast<size_t>(nrow), static_cast<size_t>(ncol), p.data(), i.data());
    };
    Py_buffer view;
    if (PyObject_GetBuffer(indptr.get(), &view, PyBUF_RECORDS_RO) < 0) return false;
    const bool wide = view.itemsize == 8;
    PyBuffer_Release(&view);
    int ok = wide ? check(int64_t{}) : check(int32_t{});
    if (ok < 0) return false;
    if (!ok)
        PyErr_SetString(PyExc_ValueError,
                        "The index arrays do not describe a CSC matrix of its shape: column pointers must not "
                        "decrease and row indices must lie in 0 .. shape[0]-1.");
    return ok == 1;
}

}  // namespace morlax
