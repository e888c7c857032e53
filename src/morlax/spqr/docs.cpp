// Docstrings of morlax.spqr and the templates the start-up fills.
#include "spqr.hpp"

namespace morlax::spqr {

// What the library does with each value of `tol`, the same in every
// docstring that takes one (the library's reading, checked by the tests).
#define MORLAX_SPQR_TOL_RULES \
    "    A column whose remaining 2-norm, once the Householder reflections of the\n" \
    "    columns before it are applied, is at most `tol` is treated as zero: it\n" \
    "    does not count towards the rank.  By value:\n" \
    "\n" \
    "    * ``tol >= 0``: that rule; 0 treats the columns of exactly zero remaining\n" \
    "      norm as zero, and no others.\n" \
    "    * ``-2 < tol < 0``: no tolerance.  No column is treated as zero, not even\n" \
    "      one of zero remaining norm, so R can keep a zero pivot: the rank counts\n" \
    "      it, and a solve can give inf or NaN, with no warning.\n" \
    "    * ``tol <= -2``: the library default\n" \
    "      ``20 * eps * (M + N) * sqrt(max(diag(A^T A)))``.\n" \
    "\n"

// Module docstring in reStructuredText. The raw literal opens with a newline so the overlined
// title starts on a line of its own, and each overline and underline of equals signs runs at least
// as long as the title text above it, which reStructuredText requires. Its autosummary entries
// list the names the module exposes, so a public name added or removed should be added or removed
// here too.
const char kModuleDoc[] = R"(
=================================================
Sparse QR Decomposition (:mod:`morlax.spqr`)
=================================================

.. currentmodule:: morlax.spqr

.. versionadded:: 0.5.0

This module provides an interface to the SuiteSparse `SPQR
<https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/SPQR>`_ package,
which computes the QR factorization of sparse matrices and solves systems of
equations with them.  The matrices may be non-square, non-symmetric and
indefinite.

Function Interface
==================

.. autosummary::
   :toctree: generated/
   :nosignatures:

   spqr - Compute the SPQR factorization of a sparse matrix.
   spqr_qmult - Multiply by Q from the SPQR factorization.
   spqr_solve - Solve a linear system using the SPQR factorization.
   SPQRHouseholder - A class representing the Householder vectors.

Object Interface
================

.. autosummary::
   :toctree: generated/
   :nosignatures:

   spqr_factor - Compute the QR factorization of a sparse matrix.
   SPQRFactor - An object-oriented interface to SPQR.
   SPQRInfo - A dataclass to return SPQR info.

.. _spqr-exceptions:

Warnings and Exceptions
=======================

.. autosummary::
   :toctree: generated/

   SPQRWarning
   SPQRRankDeficiencyWarning

   SPQRError
   SPQRNotInstalledError
   SPQROutOfMemoryError
   SPQROverflowError
   SPQRInvalidInputError
   SPQRGpuProblemError

References
==========
* SuiteSparse home page, https://people.engr.tamu.edu/davis/suitesparse.html
* SPQR sources, https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/SPQR
)";

// Docstring of SPQRInfo. get_info builds a new SPQRInfo on each access of SPQRFactor.info and
// fills it from the factor's CHOLMOD common through info_init_from_common. These fields therefore
// describe whatever library call last ran on that common, whether an analysis, a refactorization,
// a qmult or a solve. The tol entry restates the three bands of MORLAX_SPQR_TOL_RULES and must
// stay in step with them.
const char kInfoDoc[] = R"(A dataclass to hold SPQR info statistics.

Attributes
----------
nnzR_upper_bound : int
    Upper bound on the number of nonzeros in R.
nnzH_upper_bound : int
    Upper bound on the number of nonzeros in H.
nf : int
    Number of frontal matrices.
rank_A_estimate : int
    Estimate of the rank of A.
n1cols : int
    Number of singleton columns.
n1rows : int
    Number of singleton rows.
ordering : str
    Name of the ordering used.
memory : int
    Memory usage in bytes.
flops_upper_bound : int
    Upper bound on the flop count (the backsolve excluded).
tol : float
    Column 2-norm tolerance used: the default the library computed when it
    was asked for (a `tol` of None, or -2 or below), else the `tol` given
    (between -2 and 0: no tolerance, no column treated as zero).
norm_E_fro : float
    Frobenius norm of the dropped diagonal entries of R.
analyze_time : float
    Time of the symbolic analysis, in seconds.
factorize_time : int
    Time of the numeric factorization, applying Q' included, in seconds.
solve_time : int
    Time of the backsolve only, in seconds.
total_time : int
    Total time, in seconds.
flops : int
    Flops of the factorization and solve, backsolve included.

.. versionadded:: 0.5.0
)";

// Class docstring, the doc slot of SPQRFactorType. Adjacent literals join: the first raw string
// stops after the tol heading, MORLAX_SPQR_TOL_RULES supplies the band text ending in a blank
// line, and the last raw string resumes with four spaces so the None sentence stays inside the tol
// entry. By those bands a tol of -1 means no tolerance, while -2 and -3 both get the default. The
// itype text matches init_impl, which keeps caller_int32 for itype but sets use_int32 only when
// int32_arithmetic_may_overflow says no.
const char kFactorDoc[] = R"(The main object used for creating and manipulating SPQR factorizations.

The constructor computes the symbolic analysis of the QR factorization

.. math::

    Q R = A E

where `E` is a fill-reducing column permutation, `Q` is orthogonal and `R`
is upper trapezoidal.  The numeric factorization is obtained in one of two
ways:

* ``SPQRFactor(A, use_singletons=True)`` computes it at once and exploits
  singleton rows and columns; this suits one matrix and many right-hand
  sides.
* :meth:`SPQRFactor.factorize` computes it after the analysis; this suits
  many matrices of one sparsity pattern.

Parameters
----------
A : (M, N) array_like or sparse array
    The matrix to factor.
use_singletons : bool, optional
    If True, compute the numeric factorization directly, exploiting
    singletons.  Default is False.
order : str, optional
    The fill-reducing ordering, where S is A without its singleton rows and
    columns:

    * "default": COLAMD(S).
    * "fixed": identity permutation, no singletons removed.
    * "natural": singletons removed, no fill-reducing ordering.
    * "colamd": COLAMD(S).
    * "amd": AMD(S^T S).
    * "metis": METIS(S^T S).
    * "best": tries "amd", "colamd" and "metis" and picks the best.
    * "cholmod": the same as "best".
    * "bestamd": tries "amd" and "colamd" and picks the best.

tol : float, optional
)" MORLAX_SPQR_TOL_RULES R"(    None asks for the default, as -2 does.  NaN is refused (ValueError).

Attributes
----------
is_numeric : bool
    Whether the numeric factorization exists.
shape : tuple of int
    The shape of the analysed matrix.
itype : numpy.dtype
    The index type of A, int32 or int64, which every index array returned
    keeps.  A matrix with int32 indices whose sizes could overflow the
    library's 32-bit arithmetic is factorized with 64-bit indices inside.
dtype : numpy.dtype
    The value type, float64 or complex128.
rank : int or None
    The estimated rank of A, None before the numeric factorization.
perm : ndarray
    The column permutation E.
info : SPQRInfo
    Statistics of the last library call.

See Also
--------
spqr_factor, spqr, spqr_qmult, spqr_solve

Notes
-----
This object is an interface to the SuiteSparse SPQR library [1]_.

.. versionadded:: 0.5.0

References
----------
.. [1] SuiteSparse SPQR, https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/SPQR
)";

// Docstring of SPQRFactor.factorize, attached through kFactorize. Its Raises entries follow the
// order of factorize_impl. _check_input_matrix and the native header comparison raise the
// ValueErrors before anything is stored. The singleton refusal comes before the new tol is stored,
// so the factor keeps its old tolerance. The tol is stored just before SuiteSparseQR_numeric, so
// it stays after a library failure. An entry missing from the analysed pattern is allowed:
// on_analysed_pattern pads it with an explicit zero.
const char kFactorizeDoc[] = R"(Compute the numeric QR factorization of a matrix.

The matrix must have the shape, index type, value type and sparsity pattern
of the matrix analysed when the object was built; the stored analysis and
ordering are reused.

Parameters
----------
A : (M, N) array_like or sparse array
    The matrix to factor.
tol : float, optional
)" MORLAX_SPQR_TOL_RULES R"(    None keeps the tolerance used last (the default when none was given).
    Changing it after a numeric factorization warns, since the rank may then
    be determined differently.  NaN is refused.

Returns
-------
self : SPQRFactor
    The factor object, now holding the numeric factorization.

Raises
------
ValueError
    If `A` is not a valid matrix, or differs from the analysed matrix in
    shape, index type or value type, or has entries outside its sparsity
    pattern, or if `tol` is NaN.  The factor is then left as it was.
SPQRInvalidInputError
    If the factor was built with ``use_singletons=True`` and that
    factorization removed singletons: it cannot be refactorized with new
    values.  The factor is left as it was; build it with
    ``use_singletons=False`` to factorize new values.
SPQRError
    If SuiteSparseQR fails, as the subclass says (SPQROutOfMemoryError,
    ...).  The library frees the previous numeric factorization first, so
    the factor then holds none until a `factorize` succeeds.
)";

// Docstring of spqr, built like kFactorDoc from three adjacent literals around
// MORLAX_SPQR_TOL_RULES. Its order list is the same one kFactorDoc and kSpqrFactorDoc give, so a
// change of orderings touches all three. For mode "economic" with M = 5 and N = 3, K = min(5, 3) =
// 3, so Q is 5 by 3 and R is 3 by 3.
const char kSpqrDoc[] = R"(Compute the QR factorization.

Computes the sparse QR factorization ``Q R = A E`` where `Q` is orthogonal,
`R` is upper triangular (trapezoidal) and `E` is a fill-reducing column
permutation.

Parameters
----------
A : (M, N) array_like or sparse array
    The matrix to factor.
mode : str, optional
    What to compute:

    * "full": Q of shape (M, M) and R of shape (M, N).
    * "economic": Q of shape (M, K) and R of shape (K, N), K = min(M, N).
    * "r": only R and E.
    * "householder": the Householder vectors and coefficients that build Q
      instead of Q itself, like the "raw" mode of SciPy's dense QR.

order : str, optional
    The fill-reducing ordering, where S is A without its singleton rows and
    columns:

    * "default": COLAMD(S).
    * "fixed": identity permutation, no singletons removed.
    * "natural": singletons removed, no fill-reducing ordering.
    * "colamd": COLAMD(S).
    * "amd": AMD(S^T S).
    * "metis": METIS(S^T S).
    * "best": tries "amd", "colamd" and "metis" and keeps the best.
    * "cholmod": the same as "best".
    * "bestamd": tries "amd" and "colamd" and keeps the best.

tol : float, optional
)" MORLAX_SPQR_TOL_RULES R"(    None asks for the default, as -2 does.  NaN is refused (ValueError).

Returns
-------
Q : csc_array
    The orthogonal factor; not returned for "r", and replaced by an
    :class:`SPQRHouseholder` for "householder".
R : csc_array
    The upper trapezoidal factor, of shape (M, N), or (K, N) for
    "economic".
P : ndarray of int, shape (N,)
    The column permutation E, or None when it is the identity.

See Also
--------
SPQRFactor, spqr_factor, spqr_qmult, spqr_solve

Notes
-----
This function is part of an interface to the SuiteSparse SPQR library.

.. versionadded:: 0.5.0

References
----------
.. [1] SuiteSparse SPQR, https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/SPQR
)";

// Docstring of spqr_factor. Its use_singletons default of False matches InitArgs, and the reason
// it gives holds in factor.cpp. init_impl keeps the analysed pattern for refactorizations only
// when the library removed no singleton columns (n1cols is zero). factorize_impl raises
// SPQRInvalidInputError for a factor whose n1cols is above zero.
const char kSpqrFactorDoc[] = R"(Compute the SPQR factorization of a sparse matrix.

Computes ``Q R = A E`` where `E` is a column permutation, `Q` is orthogonal
and `R` is upper triangular, and returns an :class:`SPQRFactor` holding the
factorization.  Q and R cannot be extracted from it, but the object solves
linear systems and multiplies by Q.

Parameters
----------
A : (M, N) array_like or sparse array
    The matrix to factor.
use_singletons : bool, optional
    If True, compute the numeric factorization directly, so that singleton
    rows and columns are exploited.  Otherwise only the symbolic analysis is
    computed first.  Default is False, so that the factor can be reused
    efficiently for several numeric factorizations.
order : str, optional
    The fill-reducing ordering, where S is A without its singleton rows and
    columns:

    * "default": COLAMD(S).
    * "fixed": identity permutation, no singletons removed.
    * "natural": singletons removed, no fill-reducing ordering.
    * "colamd": COLAMD(S).
    * "amd": AMD(S^T S).
    * "metis": METIS(S^T S).
    * "best": tries "amd", "colamd" and "metis" and keeps the best.
    * "cholmod": the same as "best".
    * "bestamd": tries "amd" and "colamd" and keeps the best.

tol : float, optional
)" MORLAX_SPQR_TOL_RULES R"(    None asks for the default, as -2 does.  NaN is refused (ValueError).

Returns
-------
factor : SPQRFactor
    The numeric factorization.

See Also
--------
SPQRFactor, spqr, spqr_qmult, spqr_solve

Notes
-----
This function is part of an interface to the SuiteSparse SPQR library.

.. versionadded:: 0.5.0

References
----------
.. [1] SuiteSparse SPQR, https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/SPQR
)";

// Docstring of SPQRHouseholder. The three attributes come in the order H, tau, perm, the same
// order in which kQmultHouseDoc reads a plain tuple (H, tau, v), so either form can be handed to
// qmult.
const char kHouseholderDoc[] = R"(A class to hold the Householder representation of Q.

Attributes
----------
H : ~scipy.sparse.csc_array
    The Householder vectors stored in a sparse matrix.
tau : ~numpy.ndarray of float
    The Householder coefficients.
perm : ~numpy.ndarray of int
    The column permutation vector.

.. versionadded:: 0.5.0
)";

// Template of the solve docstrings, with the slots A_doc, transposed, min2norm and raises. Literal
// braces are doubled, so A^{{T}} comes out as A^{T} after formatting; a single brace pair there
// would be taken for a slot. The plain rather than conjugate transpose is what _solve_dense
// delivers: it conjugates b into a copy and conjugates the library's x, because the library's
// transposed solve is the conjugate-transposed one. {raises} sits directly above See Also because
// each Raises text ends in a newline.
const char kSolveDocTemplate[] = R"(
Solve a linear system using the SPQR factorization.

Computes the solution `x` for a right-hand side `b`, given as a vector or as
a matrix of several right-hand sides.  When `transpose` is False it solves

.. math::

    A x = b

and when it is True

.. math::

    A^{{T}} x = b

where :math:`A^{{T}}` is the transpose of A, for complex data too: not the
conjugate transpose.

Parameters
----------
{A_doc}
b : (M,) or (M, K) numpy.ndarray
    The right-hand side; M is the number of rows of A, or of columns when
    transposing.
transpose : bool, optional
    Whether to solve the transposed system. Default is False.{transposed}
{min2norm}
rhs_batch_size : int, optional
    For a 2-D sparse `b`, the number of columns solved at once.  More
    columns use more memory and may run faster.

Returns
-------
x : (N,) or (N, K) numpy.ndarray or sparse array
    The solution: 1-D for a 1-D `b`, K columns for K columns, sparse for a
    sparse `b`; N is the number of columns of A, or of rows when
    transposing.

Raises
------
{raises}
See Also
--------
SPQRFactor, spqr_factor, spqr, spqr_qmult

Notes
-----
This function uses the SuiteSparse SPQR library [spqr_url]_.

.. versionadded:: 0.5.0

References
----------
.. [spqr_url] SuiteSparse SPQR,
   https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/SPQR
)";

// The Raises entries of SPQRFactor.solve and spqr_solve.
const char kFactorSolveRaisesDoc[] = R"(ValueError
    If `b` is not an ndarray or sparse array, has neither one nor two
    dimensions, or has not the number of rows said above.
TypeError
    If the dtype of `b` does not cast safely to the factor's dtype.
AssertionError
    If the factor holds no numeric factorization (SPQRError when Python
    runs without assertions).
SPQROverflowError
    If the factorization has 32-bit indices and `b` or `x` has more entries
    than 32-bit index arithmetic can address.
SPQRError
    If SuiteSparseQR fails, as the subclass says (SPQROutOfMemoryError, ...).
SPQRRankDeficiencyWarning
    If the estimated rank of A is below min(M, N), on every call: a warning,
    the solution is still returned.
)";

// Raises text of spqr_solve, filling the template's raises slot. Unlike kFactorSolveRaisesDoc, it
// has no AssertionError entry and adds a TypeError for A's values. Its closing newline plus the
// template's own leaves the blank line before See Also; without it the last entry would run into
// that heading.
const char kSpqrSolveRaisesDoc[] = R"(ValueError
    If `A` is not a valid matrix, or `b` is not an ndarray or sparse array,
    has neither one nor two dimensions, or has not the number of rows said
    above.
TypeError
    If the values of `A` are of an unsupported type, or the dtype of `b`
    does not cast safely to that of A's factorization (float64 or
    complex128).
SPQROverflowError
    If A is factorized with its 32-bit indices and `b` or `x` has more
    entries than 32-bit index arithmetic can address.
SPQRError
    If SuiteSparseQR fails, as the subclass says (SPQROutOfMemoryError, ...).
SPQRRankDeficiencyWarning
    If the estimated rank of A is below min(M, N): a warning, the solution
    is still returned.
)";

// What the transposed solve of SPQRFactor.solve returns (spqr_solve's
// `min2norm` says what its own does).
const char kFactorTransposedDoc[] = R"(
    The transposed solve returns an x that satisfies `rank` of the N
    equations of A^T x = b exactly, those of `rank` linearly independent
    columns of A that the factorization keeps, and leaves the other
    equations out.  For an A with at least as many rows as columns
    (M >= N) and full column rank, x is then the minimum 2-norm
    solution.  For a wide A (M < N) the transposed system is
    overdetermined and x is not its least-squares solution: its residual
    is larger in general.  ``spqr_solve(A, b, transpose=True)`` returns a
    least-squares solution.)";

// Fills the A_doc slot of the solve template. It has no leading newline or indent because the slot
// starts a line in Parameters, and no trailing newline because the template adds one before b.
const char kADoc[] = R"(A : (M, N) array_like or sparse array
    An array convertible to a sparse matrix.)";

// Fills the min2norm slot, which sits on its own line between transpose and rhs_batch_size, hence
// no surrounding newlines. Its advice to pass False for a rank-deficient A is repeated by
// solve_impl. That method appends the same note to its SPQRRankDeficiencyWarning when
// solves_min2norm is set and the solve is transposed.
const char kMin2normDoc[] = R"(min2norm : bool, optional
    If True, compute the minimum 2-norm solution when A x = b is
    underdetermined (A has fewer rows than columns).  Default is True.  The
    method assumes that such an A has full row rank: when A is rank
    deficient (SPQRRankDeficiencyWarning) and b is not in the range of A,
    the x it returns may be neither a least-squares nor a minimum-norm
    solution; pass False for a least-squares solution then.  If False, the
    solution of such a system is not guaranteed to be the minimum 2-norm
    solution.  With `transpose` True and such an A, the transposed system is
    overdetermined and its least-squares solution is returned whatever
    `min2norm` says.)";

// Template of the qmult docstrings, with house_doc and see_also slots and the same doubled braces
// as the solve template. Here the transpose stays the conjugate one for complex data. qmult_impl
// passes the code from qmult_code_from_str to SuiteSparseQR_qmult unchanged, with no conjugation
// like the one _solve_dense does. For codes 0 and 1, check_qmult_extent checks X's rows; for codes
// 2 and 3, it checks X's columns.
const char kQmultDocTemplate[] = R"(
Multiply by `Q` using the Householder representation.

Parameters
----------
{house_doc}
X : (M, N) numpy.ndarray or sparse array
    The matrix to be multiplied, of a shape compatible with Q.
method : str , optional
    The product to compute:

    * "QX": :math:`Q X`
    * "QTX": :math:`Q^{{T}} X`
    * "XQ": :math:`X Q`
    * "XQT": :math:`X Q^{{T}}`

    Default is "QX".  For complex data the transpose is the conjugate
    transpose.

Returns
-------
Y : (M, N) numpy.ndarray or sparse array
    The product; sparse when `X` is sparse.

See Also
--------
SPQRFactor, spqr_factor, spqr, spqr_solve{see_also}

Notes
-----
This function is part of an interface to the SuiteSparse SPQR library
[spqr_url]_.

.. versionadded:: 0.5.0

References
----------
.. [spqr_url] SuiteSparse SPQR,
   https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/SPQR
)";

// Fills the house_doc slot and has no trailing newline, since the template puts X on the next
// line. The tuple order (H, tau, v) matches the attribute order of SPQRHouseholder and the first
// value unpacked from spqr in mode "householder".
const char kQmultHouseDoc[] = R"(house : SPQRHouseholder or tuple
    A tuple (H, tau, v) of the Householder vectors H, the coefficients tau
    and the column permutation vector v, typically made by unpacking
    ``Ht, R, p = spqr(A, mode='householder')``.)";

}  // namespace morlax::spqr
