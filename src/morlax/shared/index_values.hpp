// Index values of the caller's (constraint sets, a column order) in the index
// type of the matrix.  NumPy's cast to int32 wraps a wider integer (2**32 + 2
// becomes 2, a value in range), so an int32 array is made through int64 and
// narrowed only once every value fits.  A value that does not fit lies
// outside every range the callers accept: their own check, run on the wide
// values, refuses it with their own text, as it refuses any other value out
// of range.
#pragma once

#include "runtime/rt.hpp"

#include <cstdint>
#include <limits>

namespace morlax {

// np.<how>(values, dtype=itype), with `order=order` when given; a TypeError
// of the conversion is replaced by `type_text` (the conversion's error kept
// as its context).  For an int32 `itype` (`use_int32`) anything but an int32
// array, which the conversion hands back as it is, is converted to int64
// first, and `check(view of the int64 values)` must refuse a value int32
// cannot hold.  A replaced `np` may answer anything: what is not a 1-D int64
// array then is refused or goes on as it is, for the kernels' own checks.
template <class Check>
rt::Ref convert_index_values(PyObject* values, PyObject* itype, bool use_int32, const char* how, const char* order,
                             const char* type_text, Check check) {
    rt::Ref np = rt::global("np");
    rt::Ref convert = np ? rt::attr(np.get(), how) : rt::Ref();
    rt::Ref order_name = order ? rt::str(order) : rt::Ref();
    if (!convert || (order && !order_name)) return nullptr;
    auto convert_to = [&](PyObject* source, PyObject* dtype) {
        return order ? rt::call(convert.get(), {source}, {{"dtype", dtype}, {"order", order_name.get()}})
                     : rt::call(convert.get(), {source}, {{"dtype", dtype}});
    };
    rt::Ref wide_type;
    if (use_int32) {
        rt::Ref ndarray = rt::attr(np.get(), "ndarray");
        if (!ndarray) return nullptr;
        int is_int32_array = 0;
        if (PyType_Check(ndarray.get()) && PyObject_TypeCheck(values, reinterpret_cast<PyTypeObject*>(ndarray.get()))) {
            rt::Ref dtype = rt::attr(values, "dtype");
            is_int32_array = dtype ? PyObject_RichCompareBool(dtype.get(), itype, Py_EQ) : -1;
            if (is_int32_array < 0) return nullptr;
        }
        if (!is_int32_array && !(wide_type = rt::attr(np.get(), "int64"))) return nullptr;
    }
    rt::Ref converted = convert_to(values, wide_type ? wide_type.get() : itype);
    if (!converted) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            rt::Ref context = rt::steal(rt::fetch_exception());
            rt::Ref message = rt::str(type_text);
            if (message) rt::raise_with_context(PyExc_TypeError, message.get(), context.get());
        }
        return nullptr;
    }
    if (!wide_type) return converted;
    {
        rt::Vec<int64_t> wide;
        if (!wide.acquire(converted.get(), false)) return nullptr;
        if (wide.is_none()) return converted;
        for (int64_t value : wide.span())
            if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
                if (!check(wide)) return nullptr;
                PyErr_Format(PyExc_OverflowError, "%lld is out of bounds for int32", static_cast<long long>(value));
                return nullptr;
            }
    }
    return convert_to(converted.get(), itype);
}

}  // namespace morlax
