// Index values narrowed from 64 to 32 bits.  NumPy's cast to int32 wraps a
// wider integer (2**32 + 2 becomes 2, a value in range), so every narrowing
// first finds where the values leave int32's range (`int32_fit`, the one scan
// all modules use, each raising its own error), and the caller's index values
// (constraint sets, a column order) reach the index type of the matrix
// through `convert_index_values`.
#pragma once

#include "runtime/rt.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace morlax {

// Where 64-bit values leave int32's range.
struct Int32Fit {
    // Position of the first value int32 cannot hold; -1 when every value fits.
    Py_ssize_t first = -1;
    // Whether some value lies above the range (any other misfit lies below).
    bool above = false;

    bool fits() const noexcept { return first < 0; }
};

inline Int32Fit int32_fit(std::span<const int64_t> values) noexcept {
    constexpr int64_t low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
    Int32Fit fit;
    for (size_t k = 0; k < values.size(); ++k) {
        const int64_t value = values[k];
        if (value >= low && value <= high) continue;
        if (fit.first < 0) fit.first = static_cast<Py_ssize_t>(k);
        // Both answers are known once a value above the range is seen.
        if (value > high) {
            fit.above = true;
            break;
        }
    }
    return fit;
}

// The caller's index values: an int32 array is made through int64 and
// narrowed only once every value fits.  A value that does not fit lies
// outside every range the callers accept: their own check, run on the wide
// values, refuses it with their own text, as it refuses any other value out
// of range.
//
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
        if (const Int32Fit fit = int32_fit(wide.span()); !fit.fits()) {
            if (!check(wide)) return nullptr;
            PyErr_Format(PyExc_OverflowError, "%lld is out of bounds for int32",
                         static_cast<long long>(wide[fit.first]));
            return nullptr;
        }
    }
    return convert_to(converted.get(), itype);
}

}  // namespace morlax
