// Symbolic analysis and graph partitioning: symbfact, etree, bisect, nesdis
// and metis.  Each call validates its matrix, answers degenerate inputs
// without CHOLMOD, and otherwise analyses a pattern-only header over the
// validated arrays inside a cholmod_common of its own.
#include "cholmod/parts.hpp"
#include "cholmod/symbolic_lib.hpp"
#include "shared/index_extent.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace morlax::cholmod {

namespace {

using namespace symbolic;

// ===========================================================================
// symbfact

const char kSymbfactDoc[] = R"(Compute the symbolic Cholesky factorization of a sparse matrix.

Finds the structure of the Cholesky factor ``L`` of the analysed matrix
without numeric work: the elimination tree, a postorder of it, the number of
entries in each column of ``L`` and the height of the tree, and on request
the pattern of ``L`` itself.  Only the pattern of ``A`` is read; explicitly
stored zeros count as entries.

Parameters
----------
A : (M, N) sparse array
    The matrix, in CSC form or convertible to it.
kind : str, optional
    Which matrix is analysed:

    * 'sym' (default): ``A``, symmetric, from its upper triangle.
    * 'lo': ``A``, symmetric, from its lower triangle.
    * 'row': ``A @ A.T``; ``A`` may be rectangular.
    * 'col': ``A.T @ A``; ``A`` may be rectangular.

lower : bool, optional
    If True, return the pattern of ``L``; otherwise that of ``L.T``.
return_factor : bool, optional
    If True, also compute the pattern of the factor.

Returns
-------
result : SymbolicCholFactor or tuple
    A named tuple with the fields below; for a matrix without columns or
    entries a plain tuple of the same items, ``L`` included only when
    ``return_factor`` is True:

    count : (n,) ndarray of int
        ``count[j]`` is the number of entries in column ``j`` of ``L``,
        the diagonal included.
    h : int
        Height of the elimination tree (the number of nodes on its
        longest root-to-leaf path).
    parent : (n,) ndarray of int
        ``parent[j]`` is the parent of node ``j`` in the elimination tree,
        -1 for a root.
    post : (n,) ndarray of int
        The nodes in postorder: every node comes after its descendants.
    L : (n, n) csc_array of bool, or None
        The pattern of ``L`` (``lower`` True) or ``L.T``, when
        ``return_factor`` is True; otherwise None.

    ``n`` is ``N`` for ``kind='col'`` and ``M`` otherwise; the index arrays
    have the index dtype of ``A``.

Raises
------
ValueError
    If ``kind`` is unknown, or ``A`` is not square for 'sym' and 'lo'.
CholmodOverflowError
    If ``return_factor`` is true, ``A`` has 32-bit indices and L has more
    entries than 32-bit index arithmetic can address: 64-bit indices lift
    the limit.
CholmodError
    If the analysis fails.

See Also
--------
etree

Notes
-----
A matrix without columns (for ``kind='row'``: without rows) gives empty
arrays, ``h`` 0 and, as ``L``, a copy of ``A``.  A matrix without stored
entries otherwise gives every count 0, ``h`` 1, every node a root and, as
``L``, the identity of order ``n`` with the dtype of ``A``.

References
----------
.. [1] T. A. Davis, "Direct Methods for Sparse Linear Systems", SIAM, 2006.
.. [2] J. R. Gilbert, E. G. Ng, and B. W. Peyton, "An efficient algorithm to
       compute row and column counts for sparse Cholesky factorization",
       SIAM J. Matrix Anal. Appl., 15(4), 1994.

Examples
--------
>>> import numpy as np
>>> from scipy.sparse import coo_array, eye_array
>>> from morlax.cholmod import symbfact
>>> rows = [5, 6, 2, 7, 9, 10, 5, 9, 7, 10, 8, 9, 10, 9, 10, 10]
>>> cols = [0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 7, 9]
>>> B = coo_array((np.ones(16), (rows, cols)), shape=(11, 11))
>>> A = (B + B.T + 11 * eye_array(11)).tocsc()
>>> count, h, parent, post, L = symbfact(A, return_factor=True, lower=True)
>>> count.tolist()
[3, 3, 4, 3, 3, 4, 4, 3, 3, 2, 1]
>>> h
6
>>> parent.tolist()
[5, 2, 7, 5, 7, 6, 8, 9, 9, 10, -1]
>>> post.tolist()
[1, 2, 4, 7, 0, 3, 5, 6, 8, 9, 10]
>>> L.nnz
33
)";

// The pattern of L, row by row: CHOLMOD's row-subtree routine gives the
// columns of the entries of each row, and the column counts known in advance
// give every entry its final slot, so L is allocated once and never sorted.
template <class Int>
cholmod_sparse* cholesky_pattern(cholmod_sparse* A, cholmod_sparse* AT, size_t n, Int* parent, Int* colcount,
                                 bool is_col, cholmod_common* cm) {
    using Cm = CholmodTraits<Int>;
    // The traceback name of the builder.
    constexpr const char* kTrace = Cm::kUseInt32 ? "_cholesky_pattern" : "_cholesky_l_pattern";
    // The builder takes raw pointers from its callers, so null inputs are refused up front with a
    // ValueError, and the traceback names the 32-bit or 64-bit builder through kTrace.
    if (!A || !AT || !cm) {
        PyErr_SetString(PyExc_ValueError, "Input pointer is NULL.");
        RT_TRACE(kTrace);
        return nullptr;
    }
    // The row-subtree routine reads a symmetric matrix from its upper
    // triangle, or forms M M' with F = M'.
    cholmod_sparse* M = A;
    // F stays null for a symmetric A. With stype > 0, M = A is read from its upper triangle; with
    // stype < 0, AT's upper triangle is A's lower one. For stype 0, 'col' takes M = AT, F = A, so
    // M M' is A'A; otherwise M = A, F = AT gives AA'.
    cholmod_sparse* F = nullptr;
    if (A->stype < 0) {
        M = AT;
    } else if (A->stype == 0) {
        M = is_col ? AT : A;
        F = is_col ? A : AT;
    }

    // The total entry count of L is the sum of the column counts. For the docstring example,
    // 3+3+4+3+3+4+4+3+3+2+1 = 33, which is L.nnz.
    size_t nnz = 0;
    for (size_t j = 0; j < n; ++j) nnz += static_cast<size_t>(colcount[j]);
    // Counted in 64 bits, but the 32-bit variant addresses L's entries, and
    // its column pointers hold their running sums, in 32: refused before
    // anything of L's size is allocated.
    if (Cm::kUseInt32 && nnz > static_cast<size_t>(INT32_MAX)) {
        // The message begins with kOverflowText so that it reads like the library's own overflow
        // status; snprintf cuts it to the 192-byte buffer rather than overrunning it.
        char text[192];
        std::snprintf(text, sizeof text,
                      "%s The pattern of L has %zu entries, more than 32-bit index arithmetic can address",
                      kOverflowText, nnz);
        raise_beyond_int32("CholmodOverflowError", text);
        RT_TRACE(kTrace);
        return nullptr;
    }
    // L is n by n with room for exactly nnz entries. CholmodOwned frees it on cm at every early
    // return below, so only the final release hands it out.
    CholmodOwned<cholmod_sparse> L(Cm::allocate_pattern(n, n, nnz, 1, cm), cm);
    if (!check_allocated(L.get(), cm)) {
        RT_TRACE(kTrace);
        return nullptr;
    }
    Int* Lp = static_cast<Int*>(L->p);
    Int* Li = static_cast<Int*>(L->i);
    // Column pointers are the running sums of the counts. Counts [3, 3, 4] give Lp = [0, 3, 6,
    // 10], so column 2 owns slots 6..9.
    Lp[0] = 0;
    for (size_t j = 0; j < n; ++j) Lp[j + 1] = Lp[j] + colcount[j];

    // next_slot is the write cursor of each column. row is a one-column pattern with room for all
    // n possible entries, reused for every row i.
    auto next_slot = cholmod_array<Int>(n, cm);
    CholmodOwned<cholmod_sparse> row(Cm::allocate_pattern(n, 1, n, 0, cm), cm);
    if (!check_allocated(next_slot.get(), cm) || !check_allocated(row.get(), cm)) {
        RT_TRACE(kTrace);
        return nullptr;
    }
    // Each cursor starts at its column's first slot and only moves forward, one step per entry
    // placed.
    Int* slot = next_slot.get();
    std::copy(Lp, Lp + n, slot);
    const Int* row_cols = static_cast<const Int*>(row->i);
    const Int* row_ptr = static_cast<const Int*>(row->p);

    // Column j owns the slots Lp[j] .. Lp[j+1]-1; a pattern that would write
    // past them disagrees with the counts and is refused, never written.
    auto place = [&](Int j, Int i) {
        // A full column means the row patterns produced more entries than colcount promised.
        // Returning false here keeps Li from being written past Lp[j+1].
        if (slot[j] >= Lp[j + 1]) return false;
        Li[slot[j]++] = i;
        return true;
    };
    // Rows are visited in increasing i, and row i writes only into columns j < i and then into its
    // own diagonal. So column j first receives its diagonal (at i = j) and then rows in increasing
    // order, which leaves every column sorted without a sort.
    for (size_t i = 0; i < n; ++i) {
        if (!Cm::row_subtree(M, F, i, parent, row.get(), cm)) {
            raise_failure(cm, "CholmodError", "Finding the pattern of a row of L failed.");
            RT_TRACE(kTrace);
            return nullptr;
        }
        // The row's single column starts at offset 0, so row_ptr[1] is the number of off-diagonal
        // column indices the row-subtree routine produced for row i.
        const Int row_nnz = row_ptr[1];
        // The entry count must fit the row's n slots. Each column index must lie strictly left of
        // the diagonal, so a stray index is refused rather than used to address slot[].
        bool ok = row_nnz >= 0 && static_cast<size_t>(row_nnz) <= n;
        for (Int k = 0; ok && k < row_nnz; ++k) {
            const Int j = row_cols[k];
            ok = j >= 0 && static_cast<size_t>(j) < i && place(j, static_cast<Int>(i));
        }
        // The diagonal is placed after the row's other entries, into column i, whose first slot no
        // earlier row could have taken.
        if (!ok || !place(static_cast<Int>(i), static_cast<Int>(i))) {
            rt::raise_global("CholmodError", "The pattern of L disagrees with its column counts.");
            RT_TRACE(kTrace);
            return nullptr;
        }
    }
    // Ownership of L passes to the caller; next_slot and row are freed on cm as they go out of
    // scope.
    return L.release();
}

// The statuses of the library calls of one analysis: an error raises at
// once, a warning waits until the library is done with the header, since a
// warning handler may change the arrays the header points into.
class Statuses {
public:
    // Statuses holds only a pointer to the common; it reads cm_->status after each call and never
    // resets it.
    explicit Statuses(cholmod_common* cm) noexcept : cm_(cm) {}
    // After a library call: false with the exception set for an error.
    bool check() noexcept {
        // A positive status is a warning and is queued, but only up to kMax. A third warning in
        // one analysis is not held. Zero is success and a negative status is an error.
        const int status = cm_->status;
        if (status > 0 && count_ < kMax) pending_[count_++] = status;
        if (status >= 0) return true;
        // On an error the held warnings go out first. The error itself is handled only if none of
        // them raised, so one exception is set either way and false is returned.
        if (issue()) handle_errors(status);
        return false;
    }
    // The warnings held back, in order.
    bool issue() noexcept {
        // Stops at the first warning whose handling raised. count_ is cleared only when all of
        // them went out, so the queue empties once per successful issue.
        for (int k = 0; k < count_; ++k)
            if (handle_errors(pending_[k]) < 0) return false;
        count_ = 0;
        return true;
    }

private:
    static constexpr int kMax = 2;
    cholmod_common* cm_;
    int pending_[kMax] = {};
    int count_ = 0;
};

// The header the tree and count routines read: A from its upper triangle for
// "sym", from its lower one for "lo", unsymmetric for "row" and "col".
bool fill_tree_header(const Analysis& in, CscHeader& header) noexcept {
    // stype 1 reads A's upper triangle for 'sym', -1 the lower one for 'lo', and 0 treats A as
    // unsymmetric, so the routines form AA' or A'A.
    return fill_pattern_header(in, in.kind == Kind::Sym ? 1 : in.kind == Kind::Lo ? -1 : 0, header);
}

template <class Int>
PyObject* symbfact_main(const Analysis& in, bool lower, bool return_factor) {
    using Cm = CholmodTraits<Int>;
    // Each call owns its common, started with the index width that matches Int. Everything
    // allocated below is freed on it before it ends.
    CholmodCommon cm(kInt32<Int>);
    CscHeader header;
    if (!fill_tree_header(in, header)) return RT_FAIL();
    const size_t n = static_cast<size_t>(in.n);

    // first and level are outputs of the count routine. Only level is used afterwards, for the
    // tree height.
    auto parent = cholmod_array<Int>(n, cm.get()), post = cholmod_array<Int>(n, cm.get()),
         colcount = cholmod_array<Int>(n, cm.get()), first = cholmod_array<Int>(n, cm.get()),
         level = cholmod_array<Int>(n, cm.get());
    for (const CholmodArray<Int>* w : {&parent, &post, &colcount, &first, &level})
        if (!check_allocated(w->get(), cm.get())) return RT_FAIL();
    // AT is needed by one of the tree or count routines for every kind, and by the pattern
    // builder, so it is made once here.
    CholmodOwned<cholmod_sparse> AT(Cm::transpose(header.get(), 0, cm.get()), cm.get());
    if (!check_allocated(AT.get(), cm.get())) return RT_FAIL();

    // The tree routine reads an upper triangle or forms T'T; the count
    // routine reads a lower triangle or forms K K'.
    cholmod_sparse* tree_input = header.get();
    cholmod_sparse* count_input = AT.get();
    if (in.kind == Kind::Lo || in.kind == Kind::Row) std::swap(tree_input, count_input);

    Statuses statuses(cm.get());
    Cm::etree(tree_input, parent.get(), cm.get());
    if (!statuses.check()) return RT_FAIL();
    // postorder returns how many nodes it ordered; anything short of n is a failure. The held
    // warnings are issued first, and if one of them raised, that exception stands instead of the
    // generic one.
    if (Cm::postorder(parent.get(), n, post.get(), cm.get()) != static_cast<int64_t>(n)) {
        if (statuses.issue()) rt::raise_global("CholmodError", "Postordering failed.");
        return RT_FAIL();
    }
    Cm::rowcolcounts(count_input, parent.get(), post.get(), colcount.get(), first.get(), level.get(), cm.get());
    if (!statuses.check()) return RT_FAIL();

    rt::Ref count = copy_indices(colcount.get(), n);
    if (!count) return RT_FAIL();
    // The height is one more than the deepest level. The docstring example's h of 6 comes from a
    // deepest level of 5.
    Int deepest = 0;
    for (size_t j = 0; j < n; ++j) deepest = std::max(deepest, level.get()[j]);
    rt::Ref height = rt::steal(PyLong_FromLongLong(static_cast<long long>(deepest) + 1));
    rt::Ref parent_out = copy_indices(parent.get(), n);
    rt::Ref post_out = copy_indices(post.get(), n);
    if (!height || !parent_out || !post_out) return RT_FAIL();

    // Without return_factor the record still gets five items, with None as L.
    rt::Ref factor = rt::borrow(Py_None);
    if (return_factor) {
        CholmodOwned<cholmod_sparse> pattern(cholesky_pattern<Int>(header.get(), AT.get(), n, parent.get(),
                                                                   colcount.get(), in.kind == Kind::Col, cm.get()),
                                             cm.get());
        if (!pattern.get()) return RT_FAIL();
        // For lower False the transpose gives the pattern of L.T; reset frees L's own pattern on
        // cm.
        if (!lower) {
            cholmod_sparse* upper = Cm::transpose(pattern.get(), 0, cm.get());
            if (!check_allocated(upper, cm.get())) return RT_FAIL();
            pattern.reset(upper);
        }
        // The header is no longer read by the library here, so the held warnings may run their
        // handlers before conversion.
        if (!statuses.issue()) return RT_FAIL();
        // pattern is released into the converter, which then owns its arrays.
        factor = rt::steal(csc_from_cholmod_sparse(pattern.release(), cm.get()));
        if (!factor) return RT_FAIL();
        // The converter leaves the values of a pattern unset.
        rt::Ref nnz = rt::attr(factor.get(), "nnz");
        rt::Ref np = rt::global("np");
        rt::Ref bool_type = np ? rt::attr(np.get(), "bool_") : rt::Ref();
        rt::Ref ones = np && nnz && bool_type ? rt::call_method(np.get(), "ones", {nnz.get(), bool_type.get()})
                                             : rt::Ref();
        if (!ones || PyObject_SetAttrString(factor.get(), "data", ones.get()) < 0) return RT_FAIL();
    }
    // This covers the path without return_factor. After an earlier issue the queue is empty and
    // this returns true.
    if (!statuses.issue()) return RT_FAIL();
    // SymbolicCholFactor is looked up in the module's globals at call time and built from the five
    // items positionally.
    rt::Ref record = rt::global("SymbolicCholFactor");
    if (!record) return RT_FAIL();
    rt::Ref result = rt::call(record.get(), {count.get(), height.get(), parent_out.get(), post_out.get(),
                                             factor.get()});
    return result ? result.release() : RT_FAIL();
}

// The shortcut results, as a plain tuple (count, h, parent, post), with L
// appended on request: the empty result has no nodes, h 0 and a copy of A as
// L; a matrix without entries gives zero counts, h 1, every node a root, and
// the identity of its order, with A's dtype, as L.
template <class Int>
PyObject* symbfact_shortcut(const Analysis& in, bool return_factor) {
    // No library call is made here. The results follow from the shape alone: count is all zeros,
    // parent all -1, post the identity, and h is 0 for the empty path and 1 otherwise.
    const Py_ssize_t n = in.n;
    const bool empty = in.path == Path::Empty;
    // For n = 3 without entries this gives count [0, 0, 0], parent [-1, -1, -1], post [0, 1, 2], h
    // 1, and as L eye_array(3) with A's dtype.
    rt::Ref count = index_array<Int>(n, [](Py_ssize_t) { return 0; });
    rt::Ref height = rt::steal(PyLong_FromLong(empty ? 0 : 1));
    rt::Ref parent = index_array<Int>(n, [](Py_ssize_t) { return -1; });
    rt::Ref post = index_array<Int>(n, [](Py_ssize_t i) { return i; });
    if (!count || !height || !parent || !post) return RT_FAIL();
    // The plain tuple has four items when return_factor is false. The main path instead always
    // gives the five-field record.
    if (!return_factor) return PyTuple_Pack(4, count.get(), height.get(), parent.get(), post.get());
    rt::Ref factor;
    if (empty) {
        // A matrix without columns (or, for 'row', without rows) returns a copy of A itself as L.
        factor = rt::call_method(in.A.get(), "copy", {});
    } else {
        rt::Ref eye = rt::global("eye_array");
        rt::Ref dtype = rt::attr(in.A.get(), "dtype");
        rt::Ref order = rt::steal(PyLong_FromSsize_t(n));
        // eye_array(n, dtype=A.dtype) is built only if every lookup succeeded; otherwise factor
        // stays null and the set exception is returned.
        if (eye && dtype && order) factor = rt::call(eye.get(), {order.get()}, {{"dtype", dtype.get()}});
    }
    if (!factor) return RT_FAIL();
    return PyTuple_Pack(5, count.get(), height.get(), parent.get(), post.get(), factor.get());
}

struct SymbfactArgs {
    // Everything after A is keyword-only. kind None is passed to front_end as is.
    static constexpr char kParams[] = "A, *, kind=None, lower=False, return_factor=False";
    RT_POSITIONS(A, kind, lower, return_factor);
};

PyObject* symbfact_impl(PyObject* const* args, PyObject*) {
    using P = SymbfactArgs;
    Analysis in;
    // front_end validates A against the allowed kinds and picks the path, Main or a shortcut,
    // together with the index width.
    if (!front_end(args[P::A], args[P::kind], {Kind::Sym, Kind::Row, Kind::Col, Kind::Lo}, in)) return RT_FAIL();
    // rt::truth follows bool(): -1 means evaluating the truth raised.
    const int lower = rt::truth(args[P::lower]);
    if (lower < 0) return RT_FAIL();
    const int return_factor = rt::truth(args[P::return_factor]);
    if (return_factor < 0) return RT_FAIL();
    // with_index instantiates the generic lambda for the int32 or int64 index type, so the outputs
    // carry A's index dtype.
    return with_index(in.use_int32, [&]<class Int>() {
        return in.path == Path::Main ? symbfact_main<Int>(in, lower, return_factor)
                                     : symbfact_shortcut<Int>(in, return_factor);
    });
}

// ===========================================================================
// etree

const char kEtreeDoc[] = R"(Compute the elimination tree of a sparse matrix.

Finds the elimination tree of the analysed matrix, and on request a
postorder of it, without computing column counts or a factor.  The results
equal the ``parent`` and ``post`` fields of :func:`symbfact` for the same
arguments.

Parameters
----------
A : (M, N) sparse array
    The matrix, in CSC form or convertible to it.
kind : str, optional
    Which matrix is analysed:

    * 'sym' (default): ``A``, symmetric, from its upper triangle.
    * 'lo': ``A``, symmetric, from its lower triangle.
    * 'row': ``A @ A.T``; ``A`` may be rectangular.
    * 'col': ``A.T @ A``; ``A`` may be rectangular.

return_post : bool, optional
    If True, also return a postorder of the tree.

Returns
-------
parent : (n,) ndarray of int
    ``parent[j]`` is the parent of node ``j``, -1 for a root.  ``n`` is
    ``N`` for ``kind='col'`` and ``M`` otherwise.
post : (n,) ndarray of int
    The nodes in postorder, every node after its descendants; only when
    ``return_post`` is True.

Raises
------
ValueError
    If ``kind`` is unknown, or ``A`` is not square for 'sym' and 'lo'.
CholmodError
    If the analysis fails.

See Also
--------
symbfact

References
----------
.. [1] J. W. H. Liu, "The role of elimination trees in sparse
       factorization", SIAM J. Matrix Anal. Appl., 11(1), 1990.

Examples
--------
>>> import numpy as np
>>> from scipy.sparse import coo_array, eye_array
>>> from morlax.cholmod import etree
>>> rows = [5, 6, 2, 7, 9, 10, 5, 9, 7, 10, 8, 9, 10, 9, 10, 10]
>>> cols = [0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 7, 9]
>>> B = coo_array((np.ones(16), (rows, cols)), shape=(11, 11))
>>> A = (B + B.T + 11 * eye_array(11)).tocsc()
>>> parent, post = etree(A, return_post=True)
>>> parent.tolist()
[5, 2, 7, 5, 7, 6, 8, 9, 9, 10, -1]
>>> post.tolist()
[1, 2, 4, 7, 0, 3, 5, 6, 8, 9, 10]
)";

template <class Int>
PyObject* etree_main(const Analysis& in, bool return_post) {
    using Cm = CholmodTraits<Int>;
    // etree_main uses its own common, like symbfact_main, with the index width taken from Int.
    CholmodCommon cm(kInt32<Int>);
    CscHeader header;
    if (!fill_tree_header(in, header)) return RT_FAIL();
    const size_t n = static_cast<size_t>(in.n);

    auto parent = cholmod_array<Int>(n, cm.get());
    if (!check_allocated(parent.get(), cm.get())) return RT_FAIL();
    // 'sym' reads the header's upper triangle and 'col' has the routine form A'A from A itself, so
    // only these two kinds need AT. It is freed on leaving the branch, before the status is
    // handled.
    if (in.kind == Kind::Row || in.kind == Kind::Lo) {
        // The tree routine reads an upper triangle or forms T'T: AA' and the
        // lower triangle both need the transpose.
        CholmodOwned<cholmod_sparse> AT(Cm::transpose(header.get(), 0, cm.get()), cm.get());
        if (!check_allocated(AT.get(), cm.get())) return RT_FAIL();
        Cm::etree(AT.get(), parent.get(), cm.get());
    } else {
        Cm::etree(header.get(), parent.get(), cm.get());
    }
    // Unlike symbfact, nothing reads the header after the tree routine, so its status is handled
    // at once, warnings included.
    if (handle_errors(cm->status) < 0) return RT_FAIL();
    rt::Ref parent_out = copy_indices(parent.get(), n);
    if (!parent_out) return RT_FAIL();
    if (!return_post) return parent_out.release();

    // post is allocated only on request, after parent has already been copied out.
    auto post = cholmod_array<Int>(n, cm.get());
    if (!check_allocated(post.get(), cm.get())) return RT_FAIL();
    // Here a short postorder raises directly, since no warnings are held.
    if (Cm::postorder(parent.get(), n, post.get(), cm.get()) != static_cast<int64_t>(n)) {
        rt::raise_global("CholmodError", "Postordering failed.");
        return RT_FAIL();
    }
    rt::Ref post_out = copy_indices(post.get(), n);
    if (!post_out) return RT_FAIL();
    return PyTuple_Pack(2, parent_out.get(), post_out.get());
}

template <class Int>
PyObject* etree_shortcut(const Analysis& in, bool return_post) {
    const Py_ssize_t n = in.n;
    // Every node is a root and the identity is a postorder of such a forest, matching symbfact's
    // shortcut.
    rt::Ref parent = index_array<Int>(n, [](Py_ssize_t) { return -1; });
    if (!parent) return RT_FAIL();
    if (!return_post) return parent.release();
    rt::Ref post = index_array<Int>(n, [](Py_ssize_t i) { return i; });
    if (!post) return RT_FAIL();
    return PyTuple_Pack(2, parent.get(), post.get());
}

struct EtreeArgs {
    static constexpr char kParams[] = "A, *, kind=None, return_post=False";
    RT_POSITIONS(A, kind, return_post);
};

PyObject* etree_impl(PyObject* const* args, PyObject*) {
    using P = EtreeArgs;
    Analysis in;
    if (!front_end(args[P::A], args[P::kind], {Kind::Sym, Kind::Row, Kind::Col, Kind::Lo}, in)) return RT_FAIL();
    const int return_post = rt::truth(args[P::return_post]);
    if (return_post < 0) return RT_FAIL();
    return with_index(in.use_int32, [&]<class Int>() {
        return in.path == Path::Main ? etree_main<Int>(in, return_post) : etree_shortcut<Int>(in, return_post);
    });
}

// ===========================================================================
// The graph that bisect, nesdis and metis partition: A from its lower
// triangle for "sym", AA' for "row", A'A (the pattern of A' as CHOLMOD's
// partitioners take it) for "col".

template <class Int>
class PartitionGraph {
public:
    // transpose_ starts empty and is bound to cm for freeing; graph_ stays null until build.
    PartitionGraph(cholmod_common* cm) : transpose_(cm), cm_(cm) {}

    bool build(const Analysis& in) {
        // 'sym' reads the lower triangle (stype -1); 'row' and 'col' read A unsymmetric. For 'col'
        // the partitioners get A', so the graph is of A'A.
        if (!fill_pattern_header(in, in.kind == Kind::Sym ? -1 : 0, header_)) return false;
        graph_ = header_.get();
        if (in.kind == Kind::Col) {
            transpose_.reset(CholmodTraits<Int>::transpose(header_.get(), 0, cm_));
            if (!check_allocated(transpose_.get(), cm_)) return false;
            graph_ = transpose_.get();
        }
        return true;
    }
    cholmod_sparse* get() const noexcept { return graph_; }
    // The node count is the graph's row count: M for 'sym' and 'row', and for 'col' the
    // transpose's rows, which is N.
    size_t order() const noexcept { return graph_->nrow; }
    // The transpose is not needed once the partitioner has returned.
    void drop_transpose() noexcept { transpose_.reset(); }

private:
    // header_ views the validated arrays and must outlive any call through graph_; graph_ borrows
    // either header_ or transpose_.
    CscHeader header_;
    CholmodOwned<cholmod_sparse> transpose_;
    cholmod_sparse* graph_ = nullptr;
    cholmod_common* cm_;
};

// ===========================================================================
// bisect

const char kBisectDoc[] = R"(Find a node separator that bisects the graph of a sparse matrix.

Splits the nodes of the graph into two parts and a separator, so that no
edge joins a node of one part to a node of the other.

Parameters
----------
A : (M, N) sparse array
    The matrix, in CSC form or convertible to it.
kind : str, optional
    Which graph is bisected:

    * 'sym' (default): the graph of ``A``, from its lower triangle (entries
      above the diagonal are ignored).
    * 'row': the graph of ``A @ A.T``; ``A`` may be rectangular.
    * 'col': the graph of ``A.T @ A``; ``A`` may be rectangular.

Returns
-------
s : (n,) ndarray of int
    The part of each node: 0 for the left part, 1 for the right part and 2
    for the separator.  ``n`` is ``N`` for ``kind='col'`` and ``M``
    otherwise.

Raises
------
ValueError
    If ``kind`` is unknown, or ``A`` is not square for 'sym'.
CholmodError
    If the bisection fails.

See Also
--------
nesdis, metis

Notes
-----
The separator is computed by METIS on a compressed graph.  A graph without
edges is split without the library: the first ``n // 2`` nodes form the left
part, the last node the separator, and the nodes between the right part.

References
----------
.. [1] G. Karypis and V. Kumar, "A fast and high quality multilevel scheme
       for partitioning irregular graphs", SIAM J. Sci. Comput., 20(1), 1998.

Examples
--------
>>> import numpy as np
>>> from scipy.sparse import coo_array, eye_array
>>> from morlax.cholmod import bisect
>>> rows = [5, 6, 2, 7, 9, 10, 5, 9, 7, 10, 8, 9, 10, 9, 10, 10]
>>> cols = [0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 7, 9]
>>> B = coo_array((np.ones(16), (rows, cols)), shape=(11, 11))
>>> A = (B + B.T + 11 * eye_array(11)).tocsc()
>>> bisect(A).tolist()
[0, 1, 1, 0, 1, 0, 0, 1, 0, 2, 2]
)";

// One index per node from a partitioning routine of the graph: `run(graph,
// out, cm)` fills `out` and tells whether it succeeded.
template <class Int, class Run>
PyObject* partition_main(const Analysis& in, Run run, const char* failure) {
    // Settings are not written here, so the partitioner runs with the defaults cholmod_start gave
    // the common.
    CholmodCommon cm(kInt32<Int>);
    PartitionGraph<Int> graph(cm.get());
    if (!graph.build(in)) return RT_FAIL();
    const size_t n = graph.order();
    auto out = cholmod_array<Int>(n, cm.get());
    if (!check_allocated(out.get(), cm.get())) return RT_FAIL();
    // run is called once, with the graph, the output array of graph.order() entries and the
    // common.
    const bool ok = run(graph.get(), out.get(), cm.get());
    // The transpose is freed on cm whether or not the partitioner succeeded, before any exception
    // is raised.
    graph.drop_transpose();
    if (!ok) {
        // A failure raises the caller's fixed message, not the common's status text.
        rt::raise_global("CholmodError", failure);
        return RT_FAIL();
    }
    rt::Ref p = copy_indices(out.get(), n);
    return p ? p.release() : RT_FAIL();
}

template <class Int>
PyObject* bisect_main(const Analysis& in) {
    auto run = [](cholmod_sparse* A, Int* partition, cholmod_common* cm) {
        // A negative result from bisect is taken as failure.
        return CholmodTraits<Int>::bisect(A, partition, cm) >= 0;
    };
    return partition_main<Int>(in, run, "Bisecting failed.");
}

template <class Int>
PyObject* bisect_shortcut(const Analysis& in) {
    const Py_ssize_t n = in.n;
    // Example for n = 5: left = 2, giving [0, 0, 1, 1, 2]. For n = 2 the result is [0, 2], for n =
    // 1 it is [2], and for n = 0 it is empty.
    const Py_ssize_t left = n / 2;
    rt::Ref s = index_array<Int>(n, [&](Py_ssize_t i) { return i == n - 1 ? 2 : i < left ? 0 : 1; });
    return s ? s.release() : RT_FAIL();
}

// bisect and metis.
struct PartitionArgs {
    // bisect and metis take only A and kind; 'lo' is not among their kinds.
    static constexpr char kParams[] = "A, *, kind=None";
    RT_POSITIONS(A, kind);
};

PyObject* bisect_impl(PyObject* const* args, PyObject*) {
    using P = PartitionArgs;
    Analysis in;
    // 'lo' is absent here, so front_end refuses it for bisect.
    if (!front_end(args[P::A], args[P::kind], {Kind::Sym, Kind::Row, Kind::Col}, in)) return RT_FAIL();
    return with_index(in.use_int32, [&]<class Int>() {
        return in.path == Path::Main ? bisect_main<Int>(in) : bisect_shortcut<Int>(in);
    });
}

// ===========================================================================
// nesdis

const char kNesdisDoc[] = R"(Nested dissection ordering of a sparse matrix.

Orders the graph of the matrix by recursive node bisection, each subgraph
ordered last by its separator, with a constrained minimum degree ordering of
the smallest subgraphs.

Parameters
----------
A : (M, N) sparse array
    The matrix, in CSC form or convertible to it.
kind : str, optional
    Which graph is ordered:

    * 'sym' (default): the graph of ``A``, from its lower triangle.
    * 'row': the graph of ``A @ A.T``; ``A`` may be rectangular.
    * 'col': the graph of ``A.T @ A``; ``A`` may be rectangular.

return_separator : bool, optional
    If True, also return the separator tree.

Returns
-------
p : (M,) or (N,) ndarray of int
    The permutation: ``p[k]`` is the node placed ``k``-th.  Its length is
    ``N`` for ``kind='col'`` and ``M`` otherwise.
septree : SeparatorTree
    The separator tree and the component of every node; only when
    ``return_separator`` is True.

Other Parameters
----------------
nd_small : int, optional
    Subgraphs with fewer nodes are not partitioned further.  Default 200.
nd_components : bool, optional
    Whether the connected components of a subgraph are split independently.
    Default False.
nd_oksep : float, optional
    A separator of ``nsep`` nodes in a subgraph of ``n`` nodes is accepted
    when ``nsep < nd_oksep * n``.  Default 1.
nd_camd : int, optional
    How the smallest subgraphs are ordered: 0 not at all; for 'sym' 1 by
    CAMD and 2 by CSYMAMD; for 'row' and 'col' 0 naturally and 1 by COLAMD.
    Default 1.

Raises
------
ValueError
    If ``kind`` is unknown, or ``A`` is not square for 'sym'.
OverflowError
    If ``nd_small`` is negative or larger than the index type of ``A``
    holds.
CholmodError
    If the ordering fails.

See Also
--------
bisect, metis

Notes
-----
This function follows the nesdis function of CHOLMOD's MATLAB interface.

Examples
--------
>>> import numpy as np
>>> from scipy.sparse import coo_array, eye_array
>>> from morlax.cholmod import nesdis
>>> rows = [5, 6, 2, 7, 9, 10, 5, 9, 7, 10, 8, 9, 10, 9, 10, 10]
>>> cols = [0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 7, 9]
>>> B = coo_array((np.ones(16), (rows, cols)), shape=(11, 11))
>>> A = (B + B.T + 11 * eye_array(11)).tocsc()
>>> p, tree = nesdis(A, return_separator=True)
>>> p.tolist()
[1, 4, 6, 8, 0, 3, 5, 2, 9, 10, 7]
>>> tree
SeparatorTree(components=1, nodes=11)
)";

struct NesdisSettings {
    // Borrowed argument objects; None leaves the matching setting at its default.
    PyObject* nd_small;
    PyObject* nd_components;
    PyObject* nd_oksep;
    PyObject* nd_camd;
};

// Settings left at None keep the defaults cholmod_start gave the common;
// method[0] is the slot the nested dissection of a fresh common reads, with
// nd_small in the index type.
template <class Int>
bool write_settings(const NesdisSettings& s, cholmod_common* cm) {
    // Checked settings are written in order. A failure leaves earlier ones written, but the common
    // is discarded with the call.
    auto& method = cm->method[0];
    // nd_small is bounded by the largest Int, so it is refused (the docstring's OverflowError)
    // when the index type cannot hold it.
    if (s.nd_small != Py_None && !to_nd_small(s.nd_small, std::numeric_limits<Int>::max(), &method.nd_small))
        return false;
    if (s.nd_components != Py_None && !rt::to_int(s.nd_components, &method.nd_components)) return false;
    if (s.nd_oksep != Py_None && !rt::to_double(s.nd_oksep, &method.nd_oksep)) return false;
    if (s.nd_camd != Py_None && !rt::to_int(s.nd_camd, &method.nd_camd)) return false;
    return true;
}

// SeparatorTree is looked up in the module's globals at call time, so def_separator_tree must have
// run before any nesdis call.
rt::Ref make_separator_tree(PyObject* cp, PyObject* cmember) {
    rt::Ref cls = rt::global("SeparatorTree");
    if (!cls) return nullptr;
    return rt::call(cls.get(), {cp, cmember});
}

template <class Int>
PyObject* nesdis_main(const Analysis& in, const NesdisSettings& settings, bool return_separator) {
    // Settings are written before the graph is built, so invalid settings fail before any analysis
    // work is done.
    CholmodCommon cm(kInt32<Int>);
    if (!write_settings<Int>(settings, cm.get())) return RT_FAIL();
    PartitionGraph<Int> graph(cm.get());
    if (!graph.build(in)) return RT_FAIL();
    const size_t n = graph.order();
    auto perm = cholmod_array<Int>(n, cm.get()), cparent = cholmod_array<Int>(n, cm.get()),
         cmember = cholmod_array<Int>(n, cm.get());
    for (const CholmodArray<Int>* w : {&perm, &cparent, &cmember})
        if (!check_allocated(w->get(), cm.get())) return RT_FAIL();
    // A non-negative result is the number of components, which sizes the cparent output below.
    const int64_t ncomponents =
        CholmodTraits<Int>::nested_dissection(graph.get(), perm.get(), cparent.get(), cmember.get(), cm.get());
    graph.drop_transpose();
    if (ncomponents < 0) {
        rt::raise_global("CholmodError", "Nested dissection failed.");
        return RT_FAIL();
    }
    rt::Ref p = copy_indices(perm.get(), n);
    if (!p) return RT_FAIL();
    if (!return_separator) return p.release();
    // Only the first ncomponents entries of cparent are meaningful and copied; cmember keeps one
    // component number per node.
    rt::Ref cp = copy_indices(cparent.get(), static_cast<size_t>(ncomponents));
    rt::Ref members = copy_indices(cmember.get(), n);
    rt::Ref tree = cp && members ? make_separator_tree(cp.get(), members.get()) : rt::Ref();
    if (!tree) return RT_FAIL();
    return PyTuple_Pack(2, p.get(), tree.get());
}

// One root component holding every node.
template <class Int>
PyObject* nesdis_shortcut(const Analysis& in, bool return_separator) {
    // Example for n = 3: p [0, 1, 2], cparent [-1] and cmember [0, 0, 0], which is a single root
    // component.
    const Py_ssize_t n = in.n;
    rt::Ref p = index_array<Int>(n, [](Py_ssize_t i) { return i; });
    if (!p) return RT_FAIL();
    if (!return_separator) return p.release();
    rt::Ref cp = index_array<Int>(1, [](Py_ssize_t) { return -1; });
    rt::Ref members = index_array<Int>(n, [](Py_ssize_t) { return 0; });
    rt::Ref tree = cp && members ? make_separator_tree(cp.get(), members.get()) : rt::Ref();
    if (!tree) return RT_FAIL();
    return PyTuple_Pack(2, p.get(), tree.get());
}

struct NesdisArgs {
    static constexpr char kParams[] =
        "A, *, kind=None, return_separator=False, nd_small=None, nd_components=None, nd_oksep=None, nd_camd=None";
    RT_POSITIONS(A, kind, return_separator, nd_small, nd_components, nd_oksep, nd_camd);
};

PyObject* nesdis_impl(PyObject* const* args, PyObject*) {
    using P = NesdisArgs;
    // return_separator is evaluated before A is validated, so an error in its truth is raised
    // first.
    const int return_separator = rt::truth(args[P::return_separator]);
    if (return_separator < 0) return RT_FAIL();
    Analysis in;
    if (!front_end(args[P::A], args[P::kind], {Kind::Sym, Kind::Row, Kind::Col}, in)) return RT_FAIL();
    // The settings stay as objects here and are converted inside nesdis_main, where the index type
    // is known.
    const NesdisSettings settings{args[P::nd_small], args[P::nd_components], args[P::nd_oksep], args[P::nd_camd]};
    return with_index(in.use_int32, [&]<class Int>() {
        return in.path == Path::Main ? nesdis_main<Int>(in, settings, return_separator)
                                     : nesdis_shortcut<Int>(in, return_separator);
    });
}

// ===========================================================================
// metis

const char kMetisDoc[] = R"(Nested dissection ordering of a sparse matrix using METIS.

Orders the graph of the matrix with METIS's nested dissection, followed by
a postorder of the elimination tree of the permuted matrix.  For tuning
settings and the separator tree, see :func:`nesdis`.

Parameters
----------
A : (M, N) sparse array
    The matrix, in CSC form or convertible to it.
kind : str, optional
    Which graph is ordered:

    * 'sym' (default): the graph of ``A``, from its lower triangle.
    * 'row': the graph of ``A @ A.T``; ``A`` may be rectangular.
    * 'col': the graph of ``A.T @ A``; ``A`` may be rectangular.

Returns
-------
p : (M,) or (N,) ndarray of int
    The permutation: ``p[k]`` is the node placed ``k``-th.  Its length is
    ``N`` for ``kind='col'`` and ``M`` otherwise.

Raises
------
ValueError
    If ``kind`` is unknown, or ``A`` is not square for 'sym'.
CholmodError
    If the ordering fails.

See Also
--------
bisect, nesdis

Notes
-----
This function follows the metis function of CHOLMOD's MATLAB interface.

Examples
--------
>>> import numpy as np
>>> from scipy.sparse import coo_array, eye_array
>>> from morlax.cholmod import metis
>>> rows = [5, 6, 2, 7, 9, 10, 5, 9, 7, 10, 8, 9, 10, 9, 10, 10]
>>> cols = [0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 7, 9]
>>> B = coo_array((np.ones(16), (rows, cols)), shape=(11, 11))
>>> A = (B + B.T + 11 * eye_array(11)).tocsc()
>>> metis(A).tolist()
[8, 3, 6, 0, 5, 2, 4, 7, 1, 9, 10]
)";

template <class Int>
PyObject* metis_main(const Analysis& in) {
    auto run = [](cholmod_sparse* A, Int* perm, cholmod_common* cm) {
        // metis reports success as a nonzero result, unlike bisect's non-negative convention.
        return CholmodTraits<Int>::metis(A, perm, cm) != 0;
    };
    return partition_main<Int>(in, run, "metis failed.");
}

PyObject* metis_impl(PyObject* const* args, PyObject*) {
    using P = PartitionArgs;
    Analysis in;
    if (!front_end(args[P::A], args[P::kind], {Kind::Sym, Kind::Row, Kind::Col}, in)) return RT_FAIL();
    // Without entries the shortcut is the identity order, as for nesdis.
    return with_index(in.use_int32, [&]<class Int>() -> PyObject* {
        if (in.path == Path::Main) return metis_main<Int>(in);
        rt::Ref p = index_array<Int>(in.n, [](Py_ssize_t i) { return i; });
        return p ? p.release() : RT_FAIL();
    });
}

// ===========================================================================
// Function objects

const rt::FuncSpec kSymbfact{"symbfact", "symbfact", SymbfactArgs::kParams, symbfact_impl, RT_HERE,
                             rt::kPlain, kSymbfactDoc};
// Plain module functions, each with its qualname equal to its name.
const rt::FuncSpec kEtree{"etree", "etree", EtreeArgs::kParams, etree_impl, RT_HERE, rt::kPlain, kEtreeDoc};
const rt::FuncSpec kBisect{"bisect", "bisect", PartitionArgs::kParams, bisect_impl, RT_HERE, rt::kPlain, kBisectDoc};
const rt::FuncSpec kNesdis{"nesdis", "nesdis", NesdisArgs::kParams, nesdis_impl, RT_HERE, rt::kPlain, kNesdisDoc};
const rt::FuncSpec kMetis{"metis", "metis", PartitionArgs::kParams, metis_impl, RT_HERE, rt::kPlain, kMetisDoc};

}  // namespace

// Each RT_STMT stops at the first failing definition with the exception set. The order follows the
// module's statements, with SeparatorTree defined between bisect and nesdis.
int exec_symbolic_statements(rt::Init& init) {
    RT_STMT(init, rt::def(init, kSymbfact));
    RT_STMT(init, rt::def(init, kEtree));
    RT_STMT(init, rt::def(init, kBisect));
    RT_STMT(init, symbolic::def_separator_tree(init));
    RT_STMT(init, rt::def(init, kNesdis));
    RT_STMT(init, rt::def(init, kMetis));
    return 0;
}

}  // namespace morlax::cholmod
