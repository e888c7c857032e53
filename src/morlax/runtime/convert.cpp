// Argument conversions and typed array views over the buffer protocol.
#include "runtime/rt.hpp"

#include <climits>
#include <cstdint>
#include <cstring>

namespace rt {

// Goes through __index__, so floats are refused. PyLong_AsSsize_t raises OverflowError when out of
// range, and the PyErr_Occurred check tells that failure apart from a genuine -1.
bool to_ssize(PyObject* obj, Py_ssize_t* out) noexcept {
    Ref index = steal(PyNumber_Index(obj));
    if (!index) return false;
    *out = PyLong_AsSsize_t(index.get());
    return !(*out == -1 && PyErr_Occurred());
}

bool to_int64(PyObject* obj, int64_t* out) noexcept {
    Ref index = steal(PyNumber_Index(obj));
    if (!index) return false;
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// The overflow flag reports values beyond long long without raising, so those and values beyond
// int both end in the same OverflowError. Example: 2**31 gives v = 2147483648 > INT_MAX.
bool to_int(PyObject* obj, int* out) noexcept {
    Ref index = steal(PyNumber_Index(obj));
    if (!index) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow || v > INT_MAX || v < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

bool to_size_t(PyObject* obj, size_t* out) noexcept {
    Ref index = steal(PyNumber_Index(obj));
    if (!index) return false;
    // False compares as 0, so this is index < 0; a negative value gets its own size_t message
    // rather than the library's.
    int sign = PyObject_RichCompareBool(index.get(), Py_False, Py_LT);
    if (sign < 0) return false;
    if (sign) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
        return false;
    }
    size_t v = PyLong_AsSize_t(index.get());
    if (v == static_cast<size_t>(-1) && PyErr_Occurred()) {
        // Only the overflow message is replaced; any other error passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to size_t");
        }
        return false;
    }
    *out = v;
    return true;
}

// Accepts int subclasses such as bool as they are, and anything else only through __int__ (not
// __index__), so 2.9 becomes 2; an __int__ that returns a non-int raises TypeError.
bool to_legacy_int(PyObject* obj, long* out) noexcept {
    Ref value;
    if (PyLong_Check(obj)) {
        value = borrow(obj);
    } else {
        PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
        if (!nb || !nb->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        value = steal(nb->nb_int(obj));
        if (!value) return false;
        if (!PyLong_Check(value.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(value.get())->tp_name);
            return false;
        }
    }
    long v = PyLong_AsLong(value.get());
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

bool to_double(PyObject* obj, double* out) noexcept {
    // Exact floats are read directly; anything else goes through PyFloat_AsDouble, where -1.0 is
    // ambiguous until PyErr_Occurred is checked.
    double v = PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// True, False and None are answered without a call; anything else returns 1, 0 or -1 on error.
int truth(PyObject* obj) noexcept {
    if (obj == Py_True) return 1;
    if (obj == Py_False || obj == Py_None) return 0;
    return PyObject_IsTrue(obj);
}

bool check_exact_type(PyObject* obj, PyTypeObject* type, const char* argname, const char* expected_name,
                      bool none_ok) noexcept {
    // Only the exact type passes, never a subclass; None passes only when none_ok is set.
    if (Py_IS_TYPE(obj, type) || (none_ok && obj == Py_None)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 expected_name, Py_TYPE(obj)->tp_name);
    return false;
}

bool check_not_none(PyObject* obj, const char* argname) noexcept {
    if (obj != Py_None) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' must not be None", argname);
    return false;
}

// Fills out[0..n) with exactly n items. Fewer give "need more than i values" (the %.1s drops the
// "s" when i is 1), more give "too many values". The final check catches an error the iterator
// raised when asked for the extra item. Entries filled before a failure stay set.
bool unpack(PyObject* obj, Py_ssize_t n, Ref* out) noexcept {
    Ref it = steal(PyObject_GetIter(obj));
    if (!it) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = steal(PyIter_Next(it.get()));
        if (!out[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", i, i == 1 ? "" : "s");
            return false;
        }
    }
    Ref extra = steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        return false;
    }
    return !PyErr_Occurred();
}

const char* elem_name(Elem e) noexcept {
    switch (e) {
        case Elem::I32: return "int32_t";
        case Elem::I64: return "int64_t";
        case Elem::F32: return "float";
        case Elem::F64: return "double";
        case Elem::C64: return "float complex";
        case Elem::C128: return "double complex";
    }
    return "?";
}

namespace {
// Native byte order at compile time, from the compiler's predefined macros.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Skip a byte-order prefix; false when it names the non-native order.
bool skip_order(const char*& f) {
    // A null format means unsigned bytes and carries no prefix. '@', '=' and '^' are native; '<'
    // is little-endian and '>' and '!' are big-endian.
    if (!f) return true;
    switch (*f) {
        case '@': case '=': case '^': ++f; return true;
        case '<': ++f; return kLittleEndian;
        case '>': case '!': ++f; return !kLittleEndian;
        default: return true;
    }
}

// Names a format for error messages only. The prefix is skipped whatever order it names, and any
// code not listed, multi-character formats included, reads as "a struct".
const char* describe_format(const char* f) {
    if (!f) return "'unsigned char'";
    const char* p = f;
    skip_order(p);
    if (p[0] == 'Z') {
        switch (p[1]) {
            case 'f': return "'complex float'";
            case 'd': return "'complex double'";
            case 'g': return "'complex long double'";
        }
    }
    switch (p[0]) {
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case '?': return "'bool'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'e': return "'half'";
        case 'f': return "'float'";
        case 'd': return "'double'";
        case 'g': return "'long double'";
        case 'O': return "'Python object'";
    }
    return "a struct";
}
}  // namespace

// Accepts a single type code after the prefix, or Z followed by one code. Signed integer codes map
// by itemsize ('l' with 8 bytes gives I64, 'i' with 4 gives I32). Unsigned codes and a non-native
// order are refused.
bool elem_from_format(const char* format, Py_ssize_t itemsize, Elem* out) noexcept {
    const char* f = format ? format : "B";
    if (!skip_order(f)) return false;
    if (f[0] == 'Z' && f[2] == '\0') {
        if (f[1] == 'f' && itemsize == 8) return *out = Elem::C64, true;
        if (f[1] == 'd' && itemsize == 16) return *out = Elem::C128, true;
        return false;
    }
    // Multi-character formats such as "2i" or "T{...}" are refused here.
    if (f[1] != '\0') return false;
    switch (f[0]) {
        case 'h': case 'i': case 'l': case 'q': case 'n':
            if (itemsize == 4) return *out = Elem::I32, true;
            if (itemsize == 8) return *out = Elem::I64, true;
            return false;
        case 'f':
            return itemsize == 4 ? (*out = Elem::F32, true) : false;
        case 'd':
            return itemsize == 8 ? (*out = Elem::F64, true) : false;
    }
    return false;
}

// Releases any earlier buffer first, so one view can be reused; None succeeds with no buffer held.
// It then checks, in order, dimensions, element type, alignment and contiguity, releasing the
// buffer on each failure.
bool BufferView::acquire(PyObject* obj, Elem elem, int ndim, bool writable, bool strided) noexcept {
    release();
    if (obj == Py_None) return true;
    // RECORDS_RO asks for strides and the format string, which the element and layout checks below
    // need.
    int flags = PyBUF_RECORDS_RO | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, &buf_, flags) < 0) return false;
    held_ = true;
    if (buf_.ndim != ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim,
                     buf_.ndim);
        release();
        return false;
    }
    Elem got;
    if (!elem_from_format(buf_.format, buf_.itemsize, &got) || got != elem) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got %s", elem_name(elem),
                     describe_format(buf_.format));
        release();
        return false;
    }
    const Py_ssize_t item = buf_.itemsize;
    // NumPy makes unaligned views (a slice of a byte buffer reinterpreted, odd
    // strides); C reads them through typed pointers, which must be aligned.
    const auto align = static_cast<uintptr_t>(elem == Elem::C64 || elem == Elem::C128 ? item / 2 : item);
    bool aligned = reinterpret_cast<uintptr_t>(buf_.buf) % align == 0;
    // Axes of length 0 or 1 never step, so their stride is not checked. Example: doubles with
    // stride 12 on an axis of length 3 fail, since 12 % 8 != 0.
    for (int axis = 0; axis < ndim; ++axis)
        aligned = aligned && (buf_.shape[axis] <= 1 || static_cast<uintptr_t>(buf_.strides[axis]) % align == 0);
    if (!aligned) {
        PyErr_SetString(PyExc_ValueError, "Buffer not aligned to its element type.");
        release();
        return false;
    }
    if (ndim == 1) {
        // A 1-D buffer with more than one element must step by exactly one item, so strided and
        // reversed slices are refused.
        if (buf_.shape[0] > 1 && buf_.strides[0] != item) {
            PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
            release();
            return false;
        }
    } else if (!strided) {
        // An array without elements is contiguous whatever its strides.
        bool empty = buf_.shape[0] == 0 || buf_.shape[1] == 0;
        // Column-major order: the first axis steps one item and the second a whole column.
        // Example: 3x2 doubles need strides (8, 24).
        bool ok = empty || ((buf_.shape[0] <= 1 || buf_.strides[0] == item) &&
                            (buf_.shape[1] <= 1 || buf_.strides[1] == item * buf_.shape[0]));
        if (!ok) {
            PyErr_SetString(PyExc_ValueError, "Buffer not fortran contiguous.");
            release();
            return false;
        }
    }
    return true;
}

// held_ makes a second release a no-op.
void BufferView::release() noexcept {
    if (held_) PyBuffer_Release(&buf_);
    held_ = false;
}

// The product of the shape; 0 when no buffer is held, as after acquiring None.
Py_ssize_t BufferView::size() const noexcept {
    if (!held_) return 0;
    Py_ssize_t n = 1;
    for (int i = 0; i < buf_.ndim; ++i) n *= buf_.shape[i];
    return n;
}

bool check_index(Py_ssize_t i, Py_ssize_t n, int axis) noexcept {
    // Negative indices are not wrapped; they fail like any other index outside [0, n).
    if (i >= 0 && i < n) return true;
    PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", axis);
    return false;
}

}  // namespace rt
