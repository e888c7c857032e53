// The structure check on a validated csc_array object, for inputs that reach
// SciPy's own kernels (slicing, toarray) rather than a library: a validated
// array changed in place afterwards keeps SciPy's cached canonical flag, and
// those kernels index with what they find.
#pragma once

#include "shared/csc_check.hpp"
#include "runtime/rt.hpp"

namespace morlax {

// ValueError unless the object's indptr and indices describe a pattern of its
// shape (the check of csc_check.hpp).
inline bool csc_object_pattern_valid(PyObject* csc) noexcept {
    rt::Ref shape = rt::attr(csc, "shape");
    rt::Ref indptr = rt::attr(csc, "indptr");
    rt::Ref indices = rt::attr(csc, "indices");
    rt::Ref dims[2];
    Py_ssize_t nrow, ncol;
    if (!shape || !indptr || !indices || !rt::unpack(shape.get(), 2, dims) || !rt::to_ssize(dims[0].get(), &nrow) ||
        !rt::to_ssize(dims[1].get(), &ncol))
        return false;
    auto check = [&]<class Int>(Int) -> int {
        rt::Vec<Int> p, i;
        if (!p.acquire(indptr.get(), false) || !i.acquire(indices.get(), false)) return -1;
        return nrow >= 0 && ncol >= 0 && p.size() == ncol + 1 &&
               csc::pattern_ok(static_cast<size_t>(nrow), static_cast<size_t>(ncol), p.data(), i.data(),
                               static_cast<size_t>(i.size()));
    };
    Py_buffer view;
    if (PyObject_GetBuffer(indptr.get(), &view, PyBUF_RECORDS_RO) < 0) return false;
    const bool wide = view.itemsize == 8;
    PyBuffer_Release(&view);
    int ok = wide ? check(int64_t{}) : check(int32_t{});
    if (ok < 0) return false;
    if (!ok)
        PyErr_SetString(PyExc_ValueError, csc::kNotAPatternText);
    return ok == 1;
}

}  // namespace morlax
