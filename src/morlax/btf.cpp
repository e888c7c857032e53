// morlax.btf: maximum transversal, strongly connected components and block
// triangular form of sparse patterns.
//
// The public functions validate the matrix and answer trivial shapes; the
// private kernels (_maxtrans, _strongcomp, _btf) hand raw index arrays to the
// library.  The kernels are reachable from Python, and the library trusts its
// input completely (it indexes with Ap, Ai and q), so every kernel checks the
// whole pattern and every length before the library runs.
#include "shared/csc_check.hpp"
#include "shared/csc_input.hpp"
#include "shared/index_values.hpp"
#include "shared/made_arrays.hpp"
#include "shared/variants.hpp"
#include "runtime/overlap.hpp"
#include "runtime/rt.hpp"

#include <suitesparse/btf.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace {

namespace csc = morlax::csc;

// ---------------------------------------------------------------------------
// Traits: the library entry points by index type.

template <class Int>
struct BTFTraits {
    // Chooses at compile time between the btf_ (int32) and btf_l_ (int64) entry points. The
    // static_assert rejects any other index type.
    static constexpr bool kInt32 = std::is_same_v<Int, int32_t>;
    static_assert(kInt32 || std::is_same_v<Int, int64_t>);

    // The library takes non-const pointers even for its inputs Ap and Ai, so the callers pass
    // data() straight through.
    static Int maxtrans(Int m, Int n, Int* Ap, Int* Ai, double maxwork, double* work, Int* match, Int* workspace) {
        if constexpr (kInt32)
            return btf_maxtrans(m, n, Ap, Ai, maxwork, work, match, workspace);
        else
            return btf_l_maxtrans(m, n, Ap, Ai, maxwork, work, match, workspace);
    }
    static Int strongcomp(Int n, Int* Ap, Int* Ai, Int* q, Int* p, Int* r, Int* workspace) {
        if constexpr (kInt32)
            return btf_strongcomp(n, Ap, Ai, q, p, r, workspace);
        else
            return btf_l_strongcomp(n, Ap, Ai, q, p, r, workspace);
    }
    // btf_order runs maxtrans and then strongcomp in one call. It returns the block count and
    // writes the matched count to nmatch.
    static Int order(Int n, Int* Ap, Int* Ai, double maxwork, double* work, Int* p, Int* q, Int* r, Int* nmatch,
                     Int* workspace) {
        if constexpr (kInt32)
            return btf_order(n, Ap, Ai, maxwork, work, p, q, r, nmatch, workspace);
        else
            return btf_l_order(n, Ap, Ai, maxwork, work, p, q, r, nmatch, workspace);
    }
};

// ---------------------------------------------------------------------------
// Texts.

const char kModuleDoc[] = R"(
================================================
Block Triangular Form (BTF) (:mod:`morlax.btf`)
================================================

.. currentmodule:: morlax.btf

.. versionadded:: 0.1.0

Python interface to the Block Triangular Format (BTF) library of
`SuiteSparse <https://github.com/DrTimothyAldenDavis/SuiteSparse>`_.

.. _btf-interface:

Interface
=========

.. autosummary::
   :toctree: generated/

   maxtrans - Compute the maximum transversal of a sparse matrix.
   strongcomp - Compute the strongly connected components of a directed graph.
   btf - Permute a square sparse matrix into block upper triangular form.
   btf_q_permutation - Convert a raw BTF column permutation to a valid permutation.

References
==========
.. [1] SuiteSparse home page, https://people.engr.tamu.edu/davis/suitesparse.html
.. [2] BTF sources, https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/BTF
.. [3] I. S. Duff, "On algorithms for obtaining a maximum transversal,"
       ACM Trans. Math. Softw., vol. 7, no. 3, pp. 315-330, 1981.
.. [4] I. S. Duff, "Algorithm 575: Permutations for a zero-free diagonal,"
       ACM Trans. Math. Softw., vol. 7, no. 3, pp. 387-390, 1981.
)";

// The closing sections of the function docstrings, up to each example's own
// import line, and the matrix the block examples build.
constexpr char kDocReferences[] = R"(.. versionadded:: 0.1.0

References
----------
.. [1] BTF header, https://github.com/DrTimothyAldenDavis/SuiteSparse/blob/dev/BTF/Include/btf.h

Examples
--------
>>> import numpy as np
>>> from scipy import sparse
)";
// Shared by the strongcomp and btf docstrings, so both examples order the same two-block matrix.
constexpr char kBlockExample[] = R"(>>> rng = np.random.default_rng(56)
>>> A1 = sparse.random_array((4, 4), density=0.5, format="csc", rng=rng)
>>> A2 = sparse.random_array((7, 7), density=0.5, format="csc", rng=rng)
>>> A = sparse.block_diag((A1, A2), format="csc")
)";

// join_text joins the pieces into one constant text. Its data() is given to the FuncSpec as the
// docstring.
constexpr auto kMaxtransDoc = rt::join_text(R"(Compute the maximum transversal of a sparse matrix.

Finds a permutation of the columns of ``A`` that gives it a zero-free
diagonal, if one exists; otherwise it matches as many rows with columns as
possible.  Only the pattern of ``A`` is read; its values are ignored.

Parameters
----------
A : (M, N) array_like or sparse array
    The matrix, in CSC form or convertible to it.  It need not be square.

Returns
-------
jmatch : (M,) ndarray of int32 or int64
    The matching, in the index dtype of ``A``.  If row ``i`` is matched with
    column ``j``, then ``A[i, j]`` is nonzero and ``jmatch[i] = j``.  If the
    matrix is structurally nonsingular, all entries of ``jmatch`` are
    unique, and for a square ``A`` it is a column permutation:
    ``A[:, jmatch]`` has a zero-free diagonal.  An unmatched row holds -1,
    so the structural rank of ``A`` is ``np.sum(jmatch >= 0)``.

Notes
-----
A matrix with a zero dimension gives an empty array, and a matrix without
stored entries leaves every row unmatched; the library is not called then.

)", kDocReferences, R"(>>> from morlax.btf import maxtrans
>>> rng = np.random.default_rng(56)
>>> A = sparse.random_array((11, 8), density=0.5, format="csc", rng=rng)
>>> jmatch = maxtrans(A)
>>> jmatch
array([ 0,  2,  1,  3,  4,  5,  7, -1,  6, -1, -1], dtype=int32)
)");

// The example output is p and r, since no q is passed.
constexpr auto kStrongcompDoc = rt::join_text(R"(Compute the strongly connected components of a directed graph.

Finds a symmetric permutation ``p`` such that ``A[p][:, p]`` is in block
upper triangular form.  The diagonal blocks are the strongly connected
components of the directed graph with an edge for each stored off-diagonal
entry of ``A``.  Only the pattern of ``A`` is read; its values are ignored.

Parameters
----------
A : (N, N) array_like or sparse array
    The matrix, in CSC form or convertible to it.  It must be square.
q : (N,) array_like of int, optional
    A column permutation.  If given, the components of ``A[:, qin]`` are
    found, where ``qin`` is the given permutation.  Entries may be flipped
    (``-j - 2`` in place of column ``j``) as :func:`btf` returns them.

Returns
-------
p : (N,) ndarray of int32 or int64
    The row permutation.  Without ``q``, ``A[p][:, p]`` is block upper
    triangular.
q : (N,) ndarray of int32 or int64
    The column permutation, only when ``q`` is given: ``A[p][:, q]`` is
    block upper triangular.  Flipped entries keep their flip.  When ``q``
    is a C-contiguous array of the index dtype of ``A``, it is rewritten in
    place and returned.
r : (Nb + 1,) ndarray of int32 or int64
    The block boundaries: block ``b`` covers rows and columns ``r[b]`` to
    ``r[b + 1] - 1`` of the permuted matrix.  The number of blocks is
    ``len(r) - 1``.

Raises
------
TypeError
    If ``q`` cannot be converted to an integer array.
ValueError
    If ``A`` is not square, or if ``q`` does not have ``N`` entries or is
    not a permutation of ``0 .. N-1`` once flipped entries are unflipped.

)", kDocReferences, ">>> from morlax.btf import strongcomp\n", kBlockExample, R"(>>> p, r = strongcomp(A)
>>> p
array([ 0,  1,  3,  2, 10,  4,  5,  6,  7,  8,  9], dtype=int32)
>>> r
array([ 0,  3,  4,  5, 11], dtype=int32)
)");

// The output of r is elided after the block starts, because its later entries carry no meaning.
constexpr auto kBTFDoc = rt::join_text(R"(Permute the square sparse matrix into Block Triangular Form (BTF).

Finds a row permutation ``p`` and a column permutation ``q`` such that
``A[p][:, q]`` is block upper triangular with a zero-free diagonal, or, when
``A`` is structurally singular, with as many nonzeros on the diagonal as
possible.  Only the pattern of ``A`` is read; its values are ignored.

Parameters
----------
A : (N, N) array_like or sparse array
    The matrix, in CSC form or convertible to it.  It must be square.

Returns
-------
p : (N,) ndarray of int32 or int64
    The row permutation: row ``p[k]`` of ``A`` is row ``k`` of the permuted
    matrix.
q : (N,) ndarray of int32 or int64
    The column permutation.  It has negative (flipped) entries when ``A``
    is structurally singular; use :func:`btf_q_permutation` to turn it into
    a plain permutation.
r : (N + 1,) ndarray of int32 or int64
    The block starts: block ``b`` covers rows and columns ``r[b]`` to
    ``r[b + 1] - 1`` of the permuted matrix.  The number of blocks ``Nb`` is
    the position of the first entry equal to ``N``; the entries after
    ``r[Nb]`` carry no meaning.

Notes
-----
The matrix is first permuted by a maximum matching, as :func:`maxtrans`
finds it.  If the matching is not complete, the column permutation is
completed with the unmatched columns, which are flagged: ``q[k] < 0`` means
that column ``-q[k] - 2`` of ``A`` is column ``k`` of the permuted matrix
and that the diagonal entry ``(k, k)`` of ``A[p][:, btf_q_permutation(q)]``
is zero.  A structurally rank-deficient matrix thus has zeros on the
diagonal of its permuted form, and its structural rank is the number of
non-negative entries of ``q``.  The strongly connected components of the
matched matrix, as :func:`strongcomp` finds them, give the blocks.

)", kDocReferences, ">>> from morlax.btf import btf\n", kBlockExample, R"(>>> p, q, r = btf(A)
>>> p
array([ 0,  3,  1,  2, 10,  4,  5,  6,  7,  8,  9], dtype=int32)
>>> q
array([ 0,  1,  2, -5, 10,  6,  5,  7,  8,  4,  9], dtype=int32)
>>> r  # doctest: +ELLIPSIS
array([ 0,  2,  3,  4,  5, 11, ...], dtype=int32)
)");

// Docstring of btf_q_permutation. The example q is the q of the btf example.
const char kQPermutationDoc[] = R"(Convert a raw BTF column permutation vector to a valid permutation.

Parameters
----------
q : (N,) array_like of int
    The raw column permutation, as :func:`btf` returns it, with negative
    entries for the unmatched columns.

Returns
-------
q_perm : (N,) ndarray
    The valid permutation, with only non-negative entries.  When ``q`` is
    an ndarray, it is changed in place and returned.

Raises
------
ValueError
    If ``q`` is not one-dimensional.

Notes
-----
This is the Python equivalent of the library's ``BTF_UNFLIP`` macro, which
maps a negative entry ``v`` to ``-v - 2`` and keeps the other entries.

.. versionadded:: 0.1.0

Examples
--------
>>> import numpy as np
>>> from morlax.btf import btf_q_permutation
>>> q = np.array([0, 1, 2, -5, 10, 6, 5, 7, 8, 4, 9], dtype=np.int32)
>>> btf_q_permutation(q)
array([ 0,  1,  2,  3, 10,  6,  5,  7,  8,  4,  9], dtype=int32)
)";

// ---------------------------------------------------------------------------
// Python-level helpers of the public functions.

// np.<name>(arg, dtype=dtype)
rt::Ref np_call(const char* name, PyObject* arg, PyObject* dtype) {
    // The lookup goes through the module global np, which exec_module binds before any function
    // can run. If np or the attribute is missing, the result is an empty Ref.
    rt::Ref np = rt::global("np");
    rt::Ref func = np ? rt::attr(np.get(), name) : rt::Ref();
    if (!func) return nullptr;
    return rt::call(func.get(), {arg}, {{"dtype", dtype}});
}

// Calls np.<name>(n, dtype=dtype), for zeros and arange of a given length.
rt::Ref np_call(const char* name, Py_ssize_t n, PyObject* dtype) {
    rt::Ref count = rt::steal(PyLong_FromSsize_t(n));
    return count ? np_call(name, count.get(), dtype) : rt::Ref();
}

// np.array([], dtype=dtype): a zero-length array in the matrix's index dtype.
rt::Ref empty_index_array(PyObject* dtype) {
    rt::Ref items = rt::steal(PyList_New(0));
    return items ? np_call("array", items.get(), dtype) : rt::Ref();
}

// The validated CSC array with the facts every public function needs.
struct Pattern {
    // indptr and indices are set only for a matrix with both dimensions nonzero and at least one
    // stored entry. Otherwise they stay empty Refs.
    rt::Ref A, use_int32, dtype, indptr, indices;
    Py_ssize_t rows = 0, cols = 0;
    bool empty = false;  // no stored entries
};

// Returns false when reading fails, and each caller then returns RT_FAIL(). require_square is true
// for strongcomp and btf only.
bool read_pattern(PyObject* A_in, bool require_square, Pattern& pat) {
    // Only the pattern is read: values of any numeric type are taken.  The
    // library takes rows in any order and repeated, so a matrix whose stale
    // flag hides rows out of order is read as stored, with no sorting pass.
    morlax::CscInput in;
    if (!morlax::read_csc_input(A_in, {.require_square = require_square, .pattern_only = true,
                                       .rows_any_order = true},
                                in))
        return false;
    pat.A = in.A;
    pat.use_int32 = in.use_int32;
    pat.dtype = in.itype;
    pat.rows = in.nrow;
    pat.cols = in.ncol;
    // With a zero dimension, empty stays false and nnz is never read. Callers must therefore test
    // the dimensions before testing empty.
    if (pat.rows == 0 || pat.cols == 0) return true;
    // nnz is compared as a Python object, so any integer type it comes back as works. A failed
    // comparison (-1) fails the read.
    rt::Ref nnz = rt::attr(pat.A.get(), "nnz");
    rt::Ref zero = rt::steal(PyLong_FromLong(0));
    if (!nnz || !zero) return false;
    int is_empty = PyObject_RichCompareBool(nnz.get(), zero.get(), Py_EQ);
    if (is_empty < 0) return false;
    pat.empty = is_empty;
    // An empty matrix needs no index arrays, because no kernel is called for it.
    if (pat.empty) return true;
    pat.indptr = in.indptr;
    pat.indices = in.indices;
    return true;
}

// -np.arange(n, dtype=dtype) - 2: every column flipped in place.
rt::Ref flipped_identity(Py_ssize_t n, PyObject* dtype) {
    // For n = 3 this gives [-2, -3, -4]. Unflipping maps each entry v to -v - 2, which gives back
    // 0, 1, 2.
    rt::Ref identity = np_call("arange", n, dtype);
    rt::Ref negated = identity ? rt::steal(PyNumber_Negative(identity.get())) : rt::Ref();
    rt::Ref two = rt::steal(PyLong_FromLong(2));
    if (!negated || !two) return nullptr;
    return rt::steal(PyNumber_Subtract(negated.get(), two.get()));
}

// ---------------------------------------------------------------------------
// The status translation.  BTF's routines return a count, not a status, and
// report a failure as a negative count: "<routine> failed with error code:
// <count>".  0, or -1 with ValueError.

int handle_errors(long long count, const char* routine) noexcept {
    // Any non-negative count is success. For example, -1 from maxtrans raises ValueError "BTF
    // maxtrans failed with error code: -1".
    if (count >= 0) return 0;
    PyErr_Format(PyExc_ValueError, "%s failed with error code: %lld", routine, count);
    return -1;
}

// ---------------------------------------------------------------------------
// Kernel argument checks.  Texts are ours; the library would read or write
// out of bounds on any of these.

template <class Int>
bool check_size(Py_ssize_t value, const char* name) {
    // A negative size is rejected here, so the unsigned comparison below sees only values of zero
    // or more.
    if (value < 0) {
        PyErr_Format(PyExc_ValueError, "%s must be non-negative, got %zd.", name, value);
        return false;
    }
    // The library counts to N + 1 (Ap, r) in the index type.
    if (static_cast<uint64_t>(value) >= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        PyErr_Format(PyExc_ValueError, "%s = %zd is too large for the index type of the arrays.", name, value);
        return false;
    }
    return true;
}

// A None array is refused before its size is read, since rt::Vec can hold None.
template <class Int>
bool check_length(const rt::Vec<Int>& v, const char* name, Py_ssize_t expected, const char* expected_text) {
    if (!rt::check_not_none(v.object(), name)) return false;
    if (v.size() != expected) {
        PyErr_Format(PyExc_ValueError, "%s must have %s = %zd entries, got %zd.", name, expected_text, expected,
                     v.size());
        return false;
    }
    return true;
}

// What the structure check says of a pattern the library cannot walk.
constexpr csc::FaultText kPatternFaults[] = {
    {csc::kStartNonzero, "Ap[0] must be 0."},
    {csc::kDecrease, "Ap must be non-decreasing."},
    {csc::kEndPastEntries, "Ap[N] = {last} exceeds the {available} entries of Ai."},
    {csc::kRowOutOfRange, "Ai holds the row index {row} outside 0 .. {top_row}."},
};

// A column-compressed pattern of `rows` rows and `cols` columns that the
// library can walk: Ap has cols + 1 non-decreasing offsets from 0 into Ai,
// and every row index it reaches lies in 0 .. rows-1.  The caller has checked
// the length of Ap.
template <class Int>
bool check_pattern(Py_ssize_t rows, Py_ssize_t cols, const rt::Vec<Int>& Ap, const rt::Vec<Int>& Ai) {
    // Ap's length is already checked by the caller, so the shared check may read cols + 1 offsets.
    // Only Ai can still be None here.
    if (!rt::check_not_none(Ai.object(), "Ai")) return false;
    return csc::check_pattern(static_cast<size_t>(rows), static_cast<size_t>(cols), Ap.data(), Ai.data(),
                              static_cast<size_t>(Ai.size()), kPatternFaults);
}

// The library indexes with the unflipped entries of an input permutation.
template <class Int>
bool check_column_permutation(const rt::Vec<Int>& q) {
    // Flipped entries map back to their column. For example, q[k] = -5 gives j = 3, while -1 stays
    // negative and is refused. The seen flags refuse a column that appears twice, flipped or not.
    const Py_ssize_t n = q.size();
    std::vector<bool> seen(static_cast<size_t>(n), false);
    for (Py_ssize_t k = 0; k < n; ++k) {
        // -(v + 2) rather than the macro's -v - 2: no overflow for the most negative v.
        const Int j = q[k] < -1 ? -(q[k] + 2) : q[k];
        if (j < 0 || j >= n || seen[static_cast<size_t>(j)]) {
            PyErr_SetString(PyExc_ValueError,
                            "qin must be a permutation of 0 .. N-1 (flipped entries -j-2 count as j).");
            return false;
        }
        seen[static_cast<size_t>(j)] = true;
    }
    return true;
}

// The library reads its inputs while it writes its outputs and its work
// array; one laid over another would change what it reads mid-call.
const char kWorkArray[] = "The work array made through np";
using rt::bytes_of;

// Shared by check_q and strongcomp_kernel, so the trivial shapes and the kernel give the same
// message for a wrong length.
const char kQLengthText[] = "qin must have the same lengthas the number of columns in A.";

// A given q of strongcomp's trivial shapes: what the kernel checks of it.
template <class Int>
bool check_q(const rt::Vec<Int>& q, Py_ssize_t n) {
    // No q means nothing to check.
    if (q.is_none()) return true;
    if (q.size() != n) {
        PyErr_SetString(PyExc_ValueError, kQLengthText);
        return false;
    }
    return check_column_permutation(q);
}

// The work array of a routine whose btf.h entry documents `documented`
// entries (5 * ncol for maxtrans, 4N for strongcomp, 5N for btf_order):
// np.zeros(entries, dtype=np.int32 / np.int64), viewed as `view`.  The
// library writes the first entry even when it documents none (strongcomp and
// btf_order with N = 0), so there is always one.
template <class Int>
rt::Ref make_workspace(Py_ssize_t documented, rt::Vec<Int>& view) {
    // For example, strongcomp with N = 0 documents 4 * 0 = 0 entries but still gets one.
    const Py_ssize_t count = std::max<Py_ssize_t>(documented, 1);
    rt::Ref np = rt::global("np");
    // The element size of Int picks the dtype, so the view binds to an array of exactly Int.
    rt::Ref itype = np ? rt::attr(np.get(), sizeof(Int) == 4 ? "int32" : "int64")
                       : rt::Ref();
    rt::Ref array = itype ? np_call("zeros", count, itype.get()) : rt::Ref();
    // The returned reference owns the array that the view points into, so callers hold it until
    // the library call is done.
    if (!array || !morlax::acquire_made(array.get(), count, "work", view)) return nullptr;
    return array;
}

// ---------------------------------------------------------------------------
// maxtrans

// maxtrans and btf.
struct MatrixArgs {
    // The single matrix argument, shared by maxtrans and btf.
    static constexpr char kParams[] = "A";
    RT_POSITIONS(A);
};

// Reads the pattern without requiring a square matrix. Trivial shapes are answered here. Otherwise
// it calls the module global _maxtrans with maxwork 0.0, which BTF takes as no limit on the work,
// so the kernel variant for the index type does the library call.
PyObject* maxtrans_impl(PyObject* const* args, PyObject*) {
    Pattern pat;
    if (!read_pattern(args[MatrixArgs::A], false, pat)) return RT_FAIL();
    // The dimensions are tested before empty, because read_pattern leaves empty false when a
    // dimension is zero.
    if (pat.rows == 0 || pat.cols == 0) {
        PyObject* empty = empty_index_array(pat.dtype.get()).release();
        return empty ? empty : RT_FAIL();
    }
    // np.full(rows, -1, dtype=dtype): with no entries, every row is unmatched.
    if (pat.empty) {
        rt::Ref np = rt::global("np");
        rt::Ref full = np ? rt::attr(np.get(), "full") : rt::Ref();
        rt::Ref rows = rt::steal(PyLong_FromSsize_t(pat.rows));
        rt::Ref unmatched = rt::steal(PyLong_FromLong(-1));
        if (!full || !rows || !unmatched) return RT_FAIL();
        PyObject* result = rt::call(full.get(), {rows.get(), unmatched.get()}, {{"dtype", pat.dtype.get()}}).release();
        return result ? result : RT_FAIL();
    }
    // jmatch is made in the matrix's index dtype, so it fits the same kernel variant as indptr and
    // indices, which fill it in place.
    rt::Ref jmatch = np_call("zeros", pat.rows, pat.dtype.get());
    rt::Ref kernel = rt::global("_maxtrans");
    rt::Ref rows = rt::steal(PyLong_FromSsize_t(pat.rows));
    rt::Ref cols = rt::steal(PyLong_FromSsize_t(pat.cols));
    rt::Ref maxwork = rt::steal(PyFloat_FromDouble(0.0));
    if (!jmatch || !kernel || !rows || !cols || !maxwork) return RT_FAIL();
    // The kernel returns None, and jmatch already holds the matching when the call succeeds.
    if (!rt::call(kernel.get(), {rows.get(), cols.get(), pat.indptr.get(), pat.indices.get(), maxwork.get(),
                                 jmatch.get()}))
        return RT_FAIL();
    return jmatch.release();
}

struct MaxtransKernelArgs {
    static constexpr char kParams[] = "M, N, Index[::1] Ap, Index[::1] Ai, maxwork, Index[::1] jmatch";
    RT_POSITIONS(M, N, Ap, Ai, maxwork, jmatch);
};

// The steps must run in this order: convert the arguments, check the sizes and lengths, make the
// work array, check the contents and overlaps, then call the library. No Python code runs between
// the last checks and the call.
template <class Int>
PyObject* maxtrans_kernel(PyObject* const* args, PyObject*) {
    using P = MaxtransKernelArgs;
    Py_ssize_t rows, cols;
    double maxwork;
    rt::Vec<Int> Ap, Ai, jmatch;
    if (!rt::to_ssize(args[P::M], &rows) || !rt::to_ssize(args[P::N], &cols) || !Ap.acquire(args[P::Ap]) ||
        !Ai.acquire(args[P::Ai]) || !rt::to_double(args[P::maxwork], &maxwork) || !jmatch.acquire(args[P::jmatch]))
        return RT_FAIL();
    // The sizes are checked before cols + 1 and 5 * cols are formed and before any array is read.
    if (!check_size<Int>(rows, "M") || !check_size<Int>(cols, "N") || !check_length(Ap, "Ap", cols + 1, "N + 1") ||
        !check_length(jmatch, "jmatch", rows, "M"))
        return RT_FAIL();
    // The work array comes before the checks of what the arrays hold: it is
    // made through the module's `np`, which may run Python code.
    rt::Vec<Int> workspace;
    // 5 * cols entries, the amount btf.h documents for maxtrans.
    rt::Ref workspace_owner = make_workspace<Int>(5 * cols, workspace);
    if (!workspace_owner) return RT_FAIL();
    // The work array and jmatch, which the library writes, are checked against Ap and Ai, which it
    // reads.
    if (!check_pattern(rows, cols, Ap, Ai) ||
        !rt::check_apart({{bytes_of(workspace), kWorkArray}, {bytes_of(jmatch), "jmatch"}},
                         {{bytes_of(Ap), "Ap"}, {bytes_of(Ai), "Ai"}}))
        return RT_FAIL();
    // work receives the library's work count and is not used afterwards.
    double work = 0.0;
    const Int matched = BTFTraits<Int>::maxtrans(static_cast<Int>(rows), static_cast<Int>(cols), Ap.data(),
                                                 Ai.data(), maxwork, &work, jmatch.data(), workspace.data());
    // matched is the structural rank. Only its sign matters here, and the matching itself is in
    // jmatch.
    if (handle_errors(matched, "BTF maxtrans") < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// strongcomp

struct StrongcompArgs {
    // q defaults to None, and then no column permutation is applied.
    static constexpr char kParams[] = "A, q=None";
    RT_POSITIONS(A, q);
};

// Reads a square pattern and converts any given q to the matrix's index dtype, checking it. It
// then answers the trivial shapes, or calls the module global _strongcomp and trims r to its
// nblocks + 1 block starts.
PyObject* strongcomp_impl(PyObject* const* args, PyObject*) {
    PyObject* q_in = args[StrongcompArgs::q];
    Pattern pat;
    if (!read_pattern(args[StrongcompArgs::A], true, pat)) return RT_FAIL();
    const Py_ssize_t n = pat.rows;
    // use_int32 is a Python object. A failing truth test (-1) stops the call.
    int use_int32 = rt::truth(pat.use_int32.get());
    if (use_int32 < 0) return RT_FAIL();
    rt::Ref q = rt::borrow(q_in);
    if (q_in != Py_None) {
        // The conversion goes through np.ascontiguousarray into the index dtype. The lambda runs
        // check_q on the converted view, so a wrong length or a non-permutation is refused before
        // any shape is answered.
        q = morlax::convert_index_values(q_in, pat.dtype.get(), use_int32, "ascontiguousarray", nullptr,
                                         "qin must be an integer array.",
                                         [&]<class Int>(const rt::Vec<Int>& view) { return check_q(view, n); });
        if (!q) return RT_FAIL();
    }
    // Example: n = 3 with no entries gives p = [0, 1, 2] and r = [0, 1, 2, 3], three one-row
    // blocks. With n = 0 it gives p = [] and r = [0].
    if (n == 0 || pat.empty) {
        // Trivial shapes: one block per row, in order.  A given q is checked
        // as the kernel checks it and comes back as it is: the identity
        // order keeps every column (and its flip) in place.
        rt::Ref p = n == 0 ? empty_index_array(pat.dtype.get()) : np_call("arange", n, pat.dtype.get());
        rt::Ref r = n == 0 ? np_call("zeros", 1, pat.dtype.get()) : np_call("arange", n + 1, pat.dtype.get());
        if (!p || !r) return RT_FAIL();
        if (q_in == Py_None) return PyTuple_Pack(2, p.get(), r.get());
        // The view is taken of the converted q, in the dtype chosen by use_int32. It is checked
        // again against n before q is handed back.
        const bool q_ok = morlax::with_index(use_int32, [&]<class Int>() {
            rt::Vec<Int> view;
            return view.acquire(q.get(), false) && check_q(view, n);
        });
        if (!q_ok) return RT_FAIL();
        return PyTuple_Pack(3, p.get(), q.get(), r.get());
    }
    // r gets n + 1 entries, room for the most blocks there can be (one per row).
    rt::Ref p = np_call("zeros", n, pat.dtype.get());
    rt::Ref r = np_call("zeros", n + 1, pat.dtype.get());
    rt::Ref kernel = rt::global("_strongcomp");
    rt::Ref order = rt::steal(PyLong_FromSsize_t(n));
    if (!p || !r || !kernel || !order) return RT_FAIL();
    // q may be None here, and the kernel takes None for q. The kernel returns the block count as a
    // Python int.
    rt::Ref nblocks = rt::call(kernel.get(), {order.get(), pat.indptr.get(), pat.indices.get(), q.get(), p.get(), r.get()});
    if (!nblocks) return RT_FAIL();
    rt::Ref one = rt::steal(PyLong_FromLong(1));
    // r is cut to its first nblocks + 1 entries. For the docstring's example, nblocks = 4 gives
    // r[:5] = [0, 3, 4, 5, 11].
    rt::Ref stop = one ? rt::steal(PyNumber_Add(nblocks.get(), one.get())) : rt::Ref();
    rt::Ref bounds = stop ? rt::steal(PySlice_New(nullptr, stop.get(), nullptr)) : rt::Ref();
    rt::Ref head = bounds ? rt::steal(PyObject_GetItem(r.get(), bounds.get())) : rt::Ref();
    rt::Ref np = rt::global("np");
    rt::Ref starts = head && np ? rt::call_method(np.get(), "asarray", {head.get()}) : rt::Ref();
    if (!starts) return RT_FAIL();
    if (q_in == Py_None) return PyTuple_Pack(2, p.get(), starts.get());
    return PyTuple_Pack(3, p.get(), q.get(), starts.get());
}

// q may be None, but Ap, Ai, p and r must be C-contiguous index arrays.
struct StrongcompKernelArgs {
    static constexpr char kParams[] = "N, Index[::1] Ap, Index[::1] Ai, Index[::1] q, Index[::1] p, Index[::1] r";
    RT_POSITIONS(N, Ap, Ai, q, p, r);
};

// Follows the same order of steps as maxtrans_kernel. The length of q is checked before the other
// lengths, so a q of the wrong length gets kQLengthText.
template <class Int>
PyObject* strongcomp_kernel(PyObject* const* args, PyObject*) {
    using P = StrongcompKernelArgs;
    Py_ssize_t n;
    rt::Vec<Int> Ap, Ai, q, p, r;
    if (!rt::to_ssize(args[P::N], &n) || !Ap.acquire(args[P::Ap]) || !Ai.acquire(args[P::Ai]) ||
        !q.acquire(args[P::q]) || !p.acquire(args[P::p]) || !r.acquire(args[P::r]))
        return RT_FAIL();
    if (!q.is_none() && q.size() != n) {
        PyErr_SetString(PyExc_ValueError, kQLengthText);
        return RT_FAIL();
    }
    if (!check_size<Int>(n, "N") || !check_length(Ap, "Ap", n + 1, "N + 1") || !check_length(p, "p", n, "N") ||
        !check_length(r, "r", n + 1, "N + 1"))
        return RT_FAIL();
    // Made before the checks of what the arrays hold, as in _maxtrans.
    rt::Vec<Int> workspace;
    // 4 * n entries, the amount btf.h documents for strongcomp.
    rt::Ref workspace_owner = make_workspace<Int>(4 * n, workspace);
    if (!workspace_owner) return RT_FAIL();
    if (!check_pattern(n, n, Ap, Ai) ||
        !rt::check_apart({{bytes_of(workspace), kWorkArray}, {bytes_of(q), "q"}, {bytes_of(p), "p"},
                          {bytes_of(r), "r"}},
                         {{bytes_of(Ap), "Ap"}, {bytes_of(Ai), "Ai"}}))
        return RT_FAIL();
    // The permutation is checked after the pattern. A flipped entry counts as its own column, as
    // the library reads it.
    if (!q.is_none() && !check_column_permutation(q)) return RT_FAIL();
    const Int nblocks = BTFTraits<Int>::strongcomp(static_cast<Int>(n), Ap.data(), Ai.data(), q.data(), p.data(),
                                                   r.data(), workspace.data());
    if (handle_errors(nblocks, "BTF strongcomp") < 0) return RT_FAIL();
    // The block count goes back as a Python int, which strongcomp_impl uses to slice r.
    PyObject* result = PyLong_FromLongLong(nblocks);
    return result ? result : RT_FAIL();
}

// ---------------------------------------------------------------------------
// btf

PyObject* btf_impl(PyObject* const* args, PyObject*) {
    // Reads a square pattern and answers the trivial shapes. Otherwise it calls the module global
    // _btf with maxwork 0.0, which fills p, q and r in place.
    Pattern pat;
    if (!read_pattern(args[MatrixArgs::A], true, pat)) return RT_FAIL();
    const Py_ssize_t n = pat.rows;
    // n = 0 gives p = [], q = [] and r = [0]: no blocks.
    if (n == 0) {
        rt::Ref p = empty_index_array(pat.dtype.get());
        rt::Ref q = empty_index_array(pat.dtype.get());
        rt::Ref r = np_call("zeros", 1, pat.dtype.get());
        if (!p || !q || !r) return RT_FAIL();
        return PyTuple_Pack(3, p.get(), q.get(), r.get());
    }
    // Example: n = 2 gives p = [0, 1], q = [-2, -3] and r = [0, 1, 2]. btf_q_permutation turns
    // this q into [0, 1].
    if (pat.empty) {
        // Nothing to match: every column is flipped in place and stands alone.
        rt::Ref p = np_call("arange", n, pat.dtype.get());
        rt::Ref q = flipped_identity(n, pat.dtype.get());
        rt::Ref r = np_call("arange", n + 1, pat.dtype.get());
        if (!p || !q || !r) return RT_FAIL();
        return PyTuple_Pack(3, p.get(), q.get(), r.get());
    }
    // Made in the matrix's index dtype, so all of them bind to the same kernel variant as indptr
    // and indices.
    rt::Ref p = np_call("zeros", n, pat.dtype.get());
    rt::Ref q = np_call("zeros", n, pat.dtype.get());
    rt::Ref r = np_call("zeros", n + 1, pat.dtype.get());
    rt::Ref kernel = rt::global("_btf");
    rt::Ref order = rt::steal(PyLong_FromSsize_t(n));
    rt::Ref maxwork = rt::steal(PyFloat_FromDouble(0.0));
    if (!p || !q || !r || !kernel || !order || !maxwork) return RT_FAIL();
    // The kernel returns None, and p, q and r hold the result once the call succeeds.
    if (!rt::call(kernel.get(), {order.get(), pat.indptr.get(), pat.indices.get(), maxwork.get(), p.get(), q.get(),
                                 r.get()}))
        return RT_FAIL();
    return PyTuple_Pack(3, p.get(), q.get(), r.get());
}

struct BtfKernelArgs {
    static constexpr char kParams[] =
        "N, Index[::1] Ap, Index[::1] Ai, maxwork, Index[::1] p, Index[::1] q, Index[::1] r";
    RT_POSITIONS(N, Ap, Ai, maxwork, p, q, r);
};

// Follows the same order of steps as maxtrans_kernel, with q as one more output of length N.
template <class Int>
PyObject* btf_kernel(PyObject* const* args, PyObject*) {
    using P = BtfKernelArgs;
    Py_ssize_t n;
    double maxwork;
    rt::Vec<Int> Ap, Ai, p, q, r;
    if (!rt::to_ssize(args[P::N], &n) || !Ap.acquire(args[P::Ap]) || !Ai.acquire(args[P::Ai]) ||
        !rt::to_double(args[P::maxwork], &maxwork) || !p.acquire(args[P::p]) || !q.acquire(args[P::q]) ||
        !r.acquire(args[P::r]))
        return RT_FAIL();
    if (!check_size<Int>(n, "N") || !check_length(Ap, "Ap", n + 1, "N + 1") || !check_length(p, "p", n, "N") ||
        !check_length(q, "q", n, "N") || !check_length(r, "r", n + 1, "N + 1"))
        return RT_FAIL();
    // Made before the checks of what the arrays hold, as in _maxtrans.
    rt::Vec<Int> workspace;
    // 5 * n entries, the amount btf.h documents for btf_order.
    rt::Ref workspace_owner = make_workspace<Int>(5 * n, workspace);
    if (!workspace_owner) return RT_FAIL();
    if (!check_pattern(n, n, Ap, Ai) ||
        !rt::check_apart({{bytes_of(workspace), kWorkArray}, {bytes_of(p), "p"}, {bytes_of(q), "q"},
                          {bytes_of(r), "r"}},
                         {{bytes_of(Ap), "Ap"}, {bytes_of(Ai), "Ai"}}))
        return RT_FAIL();
    // work and nmatch receive the library's work count and matched count, and neither is used
    // afterwards.
    double work = 0.0;
    Int nmatch = 0;
    const Int nblocks = BTFTraits<Int>::order(static_cast<Int>(n), Ap.data(), Ai.data(), maxwork, &work, p.data(),
                                              q.data(), r.data(), &nmatch, workspace.data());
    // Only the sign of the block count is checked here, since r carries the blocks.
    if (handle_errors(nblocks, "BTF") < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// btf_q_permutation

struct QPermutationArgs {
    static constexpr char kParams[] = "q";
    RT_POSITIONS(q);
};

// np.asarray returns an ndarray argument unchanged, so an ndarray q is changed in place as the
// docstring states. Other inputs give a new array.
PyObject* q_permutation_impl(PyObject* const* args, PyObject*) {
    rt::Ref np = rt::global("np");
    rt::Ref q = np ? rt::call_method(np.get(), "asarray", {args[QPermutationArgs::q]}) : rt::Ref();
    rt::Ref ndim = q ? rt::attr(q.get(), "ndim") : rt::Ref();
    rt::Ref one = rt::steal(PyLong_FromLong(1));
    if (!ndim || !one) return RT_FAIL();
    int is_vector = PyObject_RichCompareBool(ndim.get(), one.get(), Py_EQ);
    if (is_vector < 0) return RT_FAIL();
    if (!is_vector) {
        PyErr_SetString(PyExc_ValueError, "Input must be a 1D array.");
        return RT_FAIL();
    }
    rt::Ref zero = rt::steal(PyLong_FromLong(0));
    rt::Ref two = rt::steal(PyLong_FromLong(2));
    // A boolean mask picks the negative entries, and each value v among them is replaced by -v -
    // 2. For example, -5 becomes 3 and the other entries stay as they are.
    rt::Ref flipped = zero ? rt::steal(PyObject_RichCompare(q.get(), zero.get(), Py_LT)) : rt::Ref();
    rt::Ref values = flipped ? rt::steal(PyObject_GetItem(q.get(), flipped.get())) : rt::Ref();
    rt::Ref negated = values ? rt::steal(PyNumber_Negative(values.get())) : rt::Ref();
    rt::Ref unflipped = negated && two ? rt::steal(PyNumber_Subtract(negated.get(), two.get())) : rt::Ref();
    if (!unflipped || PyObject_SetItem(q.get(), flipped.get(), unflipped.get()) < 0) return RT_FAIL();
    return q.release();
}

// ---------------------------------------------------------------------------
// Function objects and start-up.

const rt::FuncSpec kMaxtrans{"maxtrans", "maxtrans", MatrixArgs::kParams, maxtrans_impl, RT_HERE, rt::kPlain,
                             kMaxtransDoc.data()};
// The kernel spec has no plain implementation pointer. def_generic pairs it with kMaxtransKernels,
// one function per index type.
const rt::FuncSpec kMaxtransKernel{"_maxtrans", "_maxtrans", MaxtransKernelArgs::kParams, nullptr, RT_HERE};
// The generic lambda yields maxtrans_kernel for a given Int, and index_variants collects these
// pointers.
constexpr auto kMaxtransKernels = morlax::index_variants([]<class Int>() { return &maxtrans_kernel<Int>; });

const rt::FuncSpec kStrongcomp{"strongcomp", "strongcomp", StrongcompArgs::kParams, strongcomp_impl, RT_HERE,
                               rt::kPlain, kStrongcompDoc.data()};
const rt::FuncSpec kStrongcompKernel{"_strongcomp", "_strongcomp", StrongcompKernelArgs::kParams, nullptr, RT_HERE};
constexpr auto kStrongcompKernels = morlax::index_variants([]<class Int>() { return &strongcomp_kernel<Int>; });

const rt::FuncSpec kBTF{"btf", "btf", MatrixArgs::kParams, btf_impl, RT_HERE, rt::kPlain, kBTFDoc.data()};
const rt::FuncSpec kBTFKernel{"_btf", "_btf", BtfKernelArgs::kParams, nullptr, RT_HERE};
constexpr auto kBTFKernels = morlax::index_variants([]<class Int>() { return &btf_kernel<Int>; });

const rt::FuncSpec kQPermutation{"btf_q_permutation", "btf_q_permutation", QPermutationArgs::kParams,
                                 q_permutation_impl, RT_HERE, rt::kPlain, kQPermutationDoc};

// np is bound first, because every helper above looks up the global np. A failing statement ends
// the setup.
int exec_module(rt::Init& init) {
    RT_STMT(init, init.import_as("numpy", "np"));
    // The relative import (level 1) gives this module validate_csc_input from its package's utils.
    RT_STMT(init, init.from_import("utils", "validate_csc_input", 1));
    RT_STMT(init, init.bind_all({"maxtrans", "strongcomp", "btf", "btf_q_permutation"}));
    RT_STMT(init, rt::def(init, kMaxtrans));
    // Each kernel is defined right after its public function, since the public functions reach the
    // kernels through module globals by name.
    RT_STMT(init, rt::def_generic(init, kMaxtransKernel, kMaxtransKernels));
    RT_STMT(init, rt::def(init, kStrongcomp));
    RT_STMT(init, rt::def_generic(init, kStrongcompKernel, kStrongcompKernels));
    RT_STMT(init, rt::def(init, kBTF));
    RT_STMT(init, rt::def_generic(init, kBTFKernel, kBTFKernels));
    RT_STMT(init, rt::def(init, kQPermutation));
    // Registers the same four public names as bind_all.
    RT_STMT(init, init.bind_test_registry({"maxtrans", "strongcomp", "btf", "btf_q_permutation"}));
    return 0;
}

// The module name, its docstring, the setup function above, and the source path.
const rt::ModuleConfig kConfig{"btf", kModuleDoc, exec_module, __FILE__};

}  // namespace

// Module entry point. All of the setup goes through kConfig.
PyMODINIT_FUNC PyInit_btf(void) { return rt::module_init(kConfig); }
