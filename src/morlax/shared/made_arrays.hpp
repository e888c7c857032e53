// Arrays a routine makes for itself through Python code.  The module's `np`
// is a module global like any other, replaceable at run time, so what its
// allocations return is checked like an argument before C writes it: the
// dtype and layout by the view, here that it is an array at all and has
// exactly the entries asked for.
#pragma once

#include "runtime/rt.hpp"

namespace morlax {

// `view` over `array`, the `what` array a routine asked np for with `count`
// entries; false with an exception set when it is not that.
template <class T>
bool acquire_made(PyObject* array, Py_ssize_t count, const char* what, rt::Vec<T>& view) {
    if (!view.acquire(array)) return false;
    if (view.is_none()) {
        PyErr_Format(PyExc_TypeError, "The %s array made through np is None.", what);
        return false;
    }
    if (view.size() != count) {
        PyErr_Format(PyExc_ValueError, "The %s array made through np must have %zd entries, got %zd.", what, count,
                     view.size());
        return false;
    }
    return true;
}

}  // namespace morlax
