// Index values narrowed from 64 to 32 bits.  NumPy's cast to int32 wraps a
// wider integer (2**32 + 2 becomes 2, a value in range), so every narrowing
// is `narrow_int32`: it copies the values to int32 and says where they leave
// int32's range; the copy is handed on only when every value fits, else each
// caller raises its own error.  It reads each value once, so the value it
// checked is the value it copied, whatever a subclass's methods or Python
// code run meanwhile would make of the array.  Widening to int64 loses
// nothing and stays NumPy's conversion.
//
// The caller's index values (constraint sets, a column order) reach the index
// type of the matrix through `convert_index_values`.  The modules with
// NumPy's C API (a module source includes its module header, which sets up
// the table, first) also narrow NumPy arrays (`narrowed_array`) and the index
// arrays of a matrix they return (`set_index_type`).
#pragma once

#include "shared/made_arrays.hpp"
#include "runtime/overlap.hpp"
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

// `wide` copied into `narrow` (as many entries) as int32; where the values
// leave int32's range.  When some value does not, `narrow` holds no answer.
inline Int32Fit narrow_int32(std::span<const int64_t> wide, int32_t* narrow) noexcept {
    constexpr int64_t low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
    Int32Fit fit;
    for (size_t k = 0; k < wide.size(); ++k) {
        const int64_t value = wide[k];
        if (value >= low && value <= high) {
            narrow[k] = static_cast<int32_t>(value);
            continue;
        }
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
// cannot hold; the int32 array is np.empty's, checked as made through np and
// filled by `narrow_int32`.  A replaced `np` may answer anything: what is not
// a 1-D int64 array then is refused or goes on as it is, for the kernels' own
// checks.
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
    rt::Vec<int64_t> wide;
    if (!wide.acquire(converted.get(), false)) return nullptr;
    if (wide.is_none()) return converted;
    // The values are read after np.empty, the last Python code.
    rt::Ref empty = rt::attr(np.get(), "empty");
    rt::Ref count = rt::steal(PyLong_FromSsize_t(wide.size()));
    rt::Ref narrowed = empty && count ? rt::call(empty.get(), {count.get()}, {{"dtype", itype}}) : rt::Ref();
    rt::Vec<int32_t> narrow;
    if (!narrowed || !acquire_made(narrowed.get(), wide.size(), "int32 index", narrow) ||
        !rt::check_apart({{rt::bytes_of(narrow), "The int32 index array made through np"}},
                         {{rt::bytes_of(wide), "the index values"}}))
        return nullptr;
    if (const Int32Fit fit = narrow_int32(wide.span(), narrow.data()); !fit.fits()) {
        if (!check(wide)) return nullptr;
        PyErr_Format(PyExc_OverflowError, "%lld is out of bounds for int32", static_cast<long long>(wide[fit.first]));
        return nullptr;
    }
    return narrowed;
}

}  // namespace morlax

#ifdef PY_ARRAY_UNIQUE_SYMBOL
#include "shared/numpy_api.hpp"

namespace morlax {

namespace detail {

template <class Refuse>
rt::Ref narrowed_array(std::span<const int64_t> values, int ndim, npy_intp* shape, Refuse& refuse) {
    rt::Ref narrowed = rt::steal(PyArray_SimpleNew(ndim, shape, NPY_INT32));
    if (!narrowed) return nullptr;
    auto* narrow = static_cast<int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(narrowed.get())));
    if (const Int32Fit fit = narrow_int32(values, narrow); !fit.fits()) {
        refuse(fit);
        return nullptr;
    }
    return narrowed;
}

}  // namespace detail

// A new 1-D int32 array of the 64-bit `values`; null with the error that
// `refuse(fit)` raises when some value does not fit.
template <class Refuse>
rt::Ref narrowed_array(std::span<const int64_t> values, Refuse refuse) {
    npy_intp length = static_cast<npy_intp>(values.size());
    return detail::narrowed_array(values, 1, &length, refuse);
}

// A new int32 ndarray of the shape and values of the integer ndarray `array`
// (a plain one, whatever `array`'s class); null with the error that
// `refuse(fit)` raises when some value does not fit, or NumPy's TypeError
// for a type it does not convert to int64 safely (uint64).
template <class Refuse>
rt::Ref narrowed_array(PyObject* array, Refuse refuse) {
    // `array` itself when it is aligned, C-contiguous and native int64, else
    // such a copy, made natively; a plain ndarray, so no method of a subclass
    // runs.
    rt::Ref wide = rt::steal(PyArray_FromAny(array, PyArray_DescrFromType(NPY_INT64), 0, 0,
                                             NPY_ARRAY_CARRAY_RO | NPY_ARRAY_ENSUREARRAY, nullptr));
    if (!wide) return nullptr;
    auto* a = reinterpret_cast<PyArrayObject*>(wide.get());
    const std::span<const int64_t> values(static_cast<const int64_t*>(PyArray_DATA(a)),
                                          static_cast<size_t>(PyArray_SIZE(a)));
    return detail::narrowed_array(values, PyArray_NDIM(a), PyArray_DIMS(a), refuse);
}

// x.indptr and x.indices as `itype`, the index dtype of the matrix a result
// belongs to.  Towards int32 an ndarray of another integer type is
// `narrowed_array`'s (refused through `refuse`); every other conversion is
// the array's astype(itype, copy=False), which hands back an array already
// of the type.
template <class Refuse>
bool set_index_type(PyObject* x, PyObject* itype, Refuse refuse) noexcept {
    const bool to_int32 =
        PyArray_DescrCheck(itype) && reinterpret_cast<PyArray_Descr*>(itype)->type_num == NPY_INT32;
    for (const char* name : {"indptr", "indices"}) {
        rt::Ref array = rt::attr(x, name);
        if (!array) return false;
        auto* a = reinterpret_cast<PyArrayObject*>(array.get());
        rt::Ref converted;
        if (to_int32 && PyArray_Check(array.get()) && PyTypeNum_ISINTEGER(PyArray_TYPE(a)) &&
            !PyArray_EquivTypes(PyArray_DESCR(a), reinterpret_cast<PyArray_Descr*>(itype))) {
            converted = narrowed_array(array.get(), refuse);
        } else {
            rt::Ref astype = rt::attr(array.get(), "astype");
            converted = astype ? rt::call(astype.get(), {itype}, {{"copy", Py_False}}) : rt::Ref();
        }
        if (!converted || PyObject_SetAttrString(x, name, converted.get()) < 0) return false;
    }
    return true;
}

}  // namespace morlax
#endif
