// morlax.camd: approximate minimum degree ordering under constraint sets.
#include "shared/minimum_degree.hpp"

#include <suitesparse/camd.h>

namespace md = morlax::minimum_degree;

namespace {

// Traits bundle passed as the template argument to md::ordering_impl, md::default_control and
// md::exec_statements. It holds the parameter lists, the two index-width entry points into the
// library, and the names and texts of the Python-level classes, errors and functions, so the
// shared templates can be written without naming CAMD.
struct CAMDLib {
    // The parameter lists of camd and _camd_order.
    struct PublicArgs {
        // Signature string of the public camd function. RT_POSITIONS on the next line lists the
        // same names in the same order, so keep the two in step when a parameter is added or
        // moved.
        static constexpr char kParams[] = "A, constraints=None, dense_thresh=None, aggressive=None, return_info=False";
        RT_POSITIONS(A, constraints, dense_thresh, aggressive, return_info);
    };
    struct KernelArgs {
        // Ap, Ai, p and constraints are typed Index[::1], while ctrl and info carry no type
        // annotation. constraints defaults to None, matching the nullable pointer that order
        // passes to the library.
        static constexpr char kParams[] =
            "N, Index[::1] Ap, Index[::1] Ai, Index[::1] p, ctrl, info, Index[::1] constraints=None";
        RT_POSITIONS(N, Ap, Ai, p, ctrl, info, constraints);
    };
    // Fills ctrl with the library's defaults through camd_defaults. The caller owns ctrl and must
    // size it for the library's control array, which kOrderDoc gives as 5 entries.
    static void defaults(double* ctrl) { camd_defaults(ctrl); }
    // 32-bit overload, chosen by overload resolution when the index arrays are int32_t; it
    // forwards to camd_order and returns its status code unchanged. constraints may be null, as in
    // the docstring's "None" case.
    static int order(int32_t n, const int32_t* Ap, const int32_t* Ai, int32_t* p, double* ctrl, double* info,
                     const int32_t* constraints) {
        return camd_order(n, Ap, Ai, p, ctrl, info, constraints);
    }
    // 64-bit twin of the overload above, forwarding to camd_l_order. Both overloads take the same
    // arguments, so only the index type decides which library routine runs.
    static int order(int64_t n, const int64_t* Ap, const int64_t* Ai, int64_t* p, double* ctrl, double* info,
                     const int64_t* constraints) {
        return camd_l_order(n, Ap, Ai, p, ctrl, info, constraints);
    }
    static constexpr bool kHasConstraints = true;
    // Mirrors the docstring's note that dense_thresh is stored in single precision, so a value
    // like 10.1 comes back rounded.
    static constexpr bool kSinglePrecisionThreshold = true;
    static constexpr const char* kKernel = "_camd_order";
    static constexpr const char* kInfoClass = "CAMDInfo";
    static constexpr const char* kMemoryError = "CAMDMemoryError";
    static constexpr const char* kInvalidError = "CAMDInvalidMatrixError";
    static constexpr const char* kOutOfMemoryText = "camd: out of memory";
    // Ends with a colon and a newline, so any detail text that follows starts on its own line.
    static constexpr const char* kInvalidText = "camd: input matrix A is invalid:\n";
    static constexpr const char* kInfoAnnotation = "'CAMDInfo'";
    // The six exported names, matching the autosummary entries of kModuleDoc. The first three are
    // the error classes, in the same order as the three texts of kErrorDocs.
    static constexpr const char* kAll[6] = {"CAMDError", "CAMDInvalidMatrixError", "CAMDMemoryError",
                                            "CAMDInfo",  "camd",                   "camd_default_control"};
    static constexpr const char* kErrorDocs[3] = {"Base class for CAMD-related errors.",
                                                  "Raised when the input matrix is invalid for CAMD.",
                                                  "Raised when CAMD runs out of memory."};
    static constexpr const char* kLib = "CAMD";
    static constexpr const char* klib = "camd";
    // Only declared here; they are defined after the docstrings because kPublic, kKernelSpec and
    // kDefaultControl point at those strings.
    static const rt::FuncSpec kFromArray, kPublic, kKernelSpec, kDefaultControl;
};

const char kModuleDoc[] = R"(
==============================================================================
Constrained Approximate Minimum Degree (CAMD) Ordering (:mod:`morlax.camd`)
==============================================================================

.. versionadded:: 0.1.0

Python interface to the Constrained Approximate Minimum Degree (CAMD) ordering
algorithm of `SuiteSparse <https://github.com/DrTimothyAldenDavis/SuiteSparse>`_.

.. _camd-interface:

Interface
=========

.. autosummary::
   :toctree: generated/

   CAMDInfo - Dataclass to hold information statistics returned by the CAMD algorithm.
   camd - Main function to compute the CAMD ordering.
   camd_default_control - Get the default control parameters for CAMD.

.. _camd-exceptions:

Exceptions and Warnings
=======================

.. autosummary::
   :toctree: generated/

   CAMDError - Base class for CAMD-related errors.
   CAMDInvalidMatrixError - Raised when the input matrix is invalid for CAMD.
   CAMDMemoryError - Raised when CAMD runs out of memory.

References
==========
.. [1] `SuiteSparse home page <https://people.engr.tamu.edu/davis/suitesparse.html>`_
.. [2] `CAMD sources <https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/CAMD>`_
.. [3] P. R. Amestoy, T. A. Davis, and I. S. Duff, "An approximate minimum
       degree ordering algorithm," SIAM J. Matrix Anal. Appl., vol. 17,
       no. 4, pp. 886-905, 1996.
)";

// The Examples section is a doctest with exact expected output, so any change to the ordering or
// to the statistics record shows up there.
const char kCAMDDoc[] = R"(Compute the approximate minimum degree ordering of a sparse matrix.

Returns a permutation ``p`` such that the Cholesky factorization of
``A[p][:, p]`` has fewer nonzeros than that of ``A``, optionally under a
constraint set.  If ``A`` is not symmetric, the ordering is computed for the
pattern of ``A + A.T``.  Only the pattern of ``A`` is read.

Parameters
----------
A : (N, N) sparse array
    The matrix, in CSC form or convertible to it.
constraints : (N,) array_like of int, optional
    The set number of each node, in [0, N-1].  All nodes of set 0 are ordered
    first, then those of set 1, and so on, so that ``constraints[p]`` is
    non-decreasing.  None (the default) orders without constraints, like
    ``amd`` but with a different post-ordering.
dense_thresh : float, optional
    Rows or columns with more than ``max(dense_thresh * sqrt(N), 16)``
    entries are considered dense: they are ignored during the ordering and
    placed last in their set.  A negative value means that no row or column
    is dense.  The library's default is 10.  The value is stored in single
    precision.
aggressive : bool, optional
    Whether to use aggressive absorption.  The library's default is True.
return_info : bool, optional
    If True, also return the statistics of the ordering.

Returns
-------
p : (N,) ndarray of int32 or int64
    The fill-reducing permutation, in the index dtype of ``A``.
info : CAMDInfo
    Statistics of the ordering, if ``return_info`` is True.

Raises
------
SparseEfficiencyWarning, ValueError
    From the validation of ``A`` (for example, when it is not square).
TypeError
    If the constraints are not integers.
ValueError
    If the constraints do not have N entries in [0, N-1].
CAMDInvalidMatrixError
    If the library finds the matrix invalid.
CAMDMemoryError
    If the library runs out of memory.

See Also
--------
morlax.amd.amd, morlax.colamd.colamd, morlax.ccolamd.ccolamd

Notes
-----
A matrix without entries, or with a zero dimension, is answered without
calling the library, and then only the permutation is returned: the nodes
set by set, each set in its own order, after the same checks of the
constraints as on the other matrices.

References
----------
.. [1] P. R. Amestoy, T. A. Davis, and I. S. Duff, "An approximate minimum
       degree ordering algorithm," SIAM J. Matrix Anal. Appl., vol. 17,
       no. 4, pp. 886-905, 1996.

Examples
--------
>>> import numpy as np
>>> from scipy.sparse import coo_array, eye_array
>>> from morlax.camd import camd
>>> rows = [5, 6, 2, 7, 9, 10, 5, 9, 7, 10, 8, 9, 10, 9, 10, 10]
>>> cols = [0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 7, 9]
>>> L = coo_array((np.ones(16), (rows, cols)), shape=(11, 11))
>>> A = (L + L.T + eye_array(11)).tocsc()
>>> C = [0, 1, 2, 3, 4, 4, 4, 4, 4, 4, 4]
>>> p, info = camd(A, constraints=C, return_info=True)
>>> print(p)
[ 0  1  2  3  8  5  6  9  4 10  7]
>>> info
CAMDInfo(status=0, N=11, nz=43, symmetry=1.0, nzdiag=11, nz_A_plus_AT=32, Ndense=0, memory=1248.0, Ncmpa=0, Lnz=19, Ndiv=19, Nmultsubs_LDL=29, Nmultsubs_LU=39, dmax=4)
)";

// The sizes given here (5 control entries, 20 info entries) are what a direct caller of
// _camd_order must supply when it passes arrays instead of None.
const char kOrderDoc[] = R"(Internal wrapper of ``camd_order`` and ``camd_l_order``.

Parameters
----------
N : int
    Order of the matrix.
Ap : ndarray of int32 or int64
    Column pointers (N + 1 entries).
Ai : ndarray of int32 or int64
    Row indices (Ap[N] entries).
p : ndarray of int32 or int64
    Output permutation (N entries), filled in place.
ctrl : ndarray of float64
    Control settings (5 entries), or None for the defaults.
info : ndarray of float64
    Output statistics (20 entries), or None.
constraints : ndarray of int32 or int64, optional
    Set number of each node (N entries, in [0, N-1]), or None.
)";

const char kDefaultControlDoc[] = R"(Get the default control parameters for CAMD.

Returns
-------
control : dict
    The library's defaults, under the keywords that :func:`camd` takes:

    * "dense_thresh": rows or columns with more than
      ``max(dense_thresh * sqrt(N), 16)`` entries count as dense and are
      permuted to the end.
    * "aggressive": whether aggressive absorption is used.

.. versionadded:: 0.1.0
)";

// Binds CAMDInfo.from_array to the shared md::info_from_array, which is common to the
// minimum-degree modules.
const rt::FuncSpec CAMDLib::kFromArray{"from_array", "CAMDInfo.from_array", md::InfoFromArrayArgs::kParams,
                                       md::info_from_array, RT_HERE};
const rt::FuncSpec CAMDLib::kPublic{"camd", "camd", CAMDLib::PublicArgs::kParams,
                                    md::ordering_impl<CAMDLib>, RT_HERE, rt::kPlain, kCAMDDoc};
// Carries a null function pointer, unlike the other specs in this file. In ccolamd.cpp, specs
// built the same way are passed to rt::def_generic together with per-index-type kernels.
const rt::FuncSpec CAMDLib::kKernelSpec{"_camd_order", "_camd_order", CAMDLib::KernelArgs::kParams, nullptr,
                                        RT_HERE, rt::kPlain, kOrderDoc};
// Empty parameter list combined with rt::kNoArgs: camd_default_control takes no arguments.
const rt::FuncSpec CAMDLib::kDefaultControl{"camd_default_control", "camd_default_control", "",
                                           md::default_control<CAMDLib>, RT_HERE, rt::kNoArgs,
                                           kDefaultControlDoc};

// Module configuration. md::exec_statements<CAMDLib> supplies the statements run when the module
// is executed.
const rt::ModuleConfig kConfig{"camd", kModuleDoc, md::exec_statements<CAMDLib>, __FILE__};

}  // namespace

// Python locates the extension by this symbol name, so it must stay PyInit_ followed by the module
// name "camd" given in kConfig.
PyMODINIT_FUNC PyInit_camd(void) { return rt::module_init(kConfig); }
