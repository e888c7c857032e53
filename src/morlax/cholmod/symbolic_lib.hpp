// What the analysis functions (symbfact, etree, bisect, nesdis, metis) and
// SeparatorTree share: the front end that validates the matrix and its kind,
// and the makers of their index results.  CHOLMOD's entry points and the
// owners of what it allocates are shared/cholmod_library.hpp's, through the
// bridge.
#pragma once

#include "cholmod/bridge.hpp"
#include "shared/csc_input.hpp"

#include <cstdint>
#include <initializer_list>

namespace morlax::cholmod::symbolic {

// ---------------------------------------------------------------------------
// The front end of the five analysis functions.

enum class Kind { Sym, Lo, Row, Col };

// How a call proceeds after the front end: an analysed matrix of order 0
// (no columns; for "row", no rows) has the empty result, one without entries
// the result of the identity of its order; both are answered without CHOLMOD.
enum class Path { Empty, EntryFree, Main };

struct Analysis {
    rt::Ref A;      // the validated CSC array; headers borrow its arrays
    bool use_int32 = true;
    rt::Ref itype;  // np.int32 or np.int64
    Kind kind = Kind::Sym;
    Py_ssize_t M = 0, N = 0;
    Py_ssize_t n = 0;  // order of the analysed matrix: N for "col", M otherwise; 0 on the empty path
    Path path = Path::Main;
};

// Validates A and kind (None means "sym") against the kinds a function
// accepts, then chooses the path.  False with an exception set.
bool front_end(PyObject* A, PyObject* kind, std::initializer_list<Kind> accepted, Analysis& out);

// Fills `header` with the pattern of the validated matrix (values are never
// read), borrowing its index arrays for as long as `header` lives.  The index
// width and the column pointers are checked against what the call's entry
// points will read.
bool fill_pattern_header(const Analysis& in, int stype, CscHeader& header) noexcept;

// nd_small as the library reads it, in an integer of `largest` at most: a
// negative value raises OverflowError "can't convert negative value to
// size_t", one above `largest` (which the library would wrap) OverflowError
// "nd_small must be at most <largest>, got <value>.".
bool to_nd_small(PyObject* value, size_t largest, size_t* out) noexcept;

// A new 1-D index array of n entries (int32 or int64 by Int), each set by
// fill(i), for results made without CHOLMOD.
template <class Int, class Fill>
rt::Ref index_array(Py_ssize_t n, Fill fill) {
    npy_intp dims[1] = {n};
    rt::Ref array = rt::steal(PyArray_SimpleNew(1, dims, sizeof(Int) == 4 ? NPY_INT32 : NPY_INT64));
    if (!array) return nullptr;
    Int* data = static_cast<Int*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    for (Py_ssize_t i = 0; i < n; ++i) data[i] = static_cast<Int>(fill(i));
    return array;
}

// A new int32 or int64 array holding a copy of CHOLMOD's n indices.
template <class Int>
rt::Ref copy_indices(const Int* p, size_t n) {
    return rt::steal(ndarray_copy_from_intptr(const_cast<Int*>(p), n, CholmodTraits<Int>::kUseInt32));
}

// Start-up: the class SeparatorTree and its methods.
bool def_separator_tree(rt::Init& init) noexcept;

}  // namespace morlax::cholmod::symbolic
