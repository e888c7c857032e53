// morlax.amd: approximate minimum degree ordering of symmetric patterns.
#include "shared/minimum_degree.hpp"

#include <suitesparse/amd.h>

namespace md = morlax::minimum_degree;

namespace {

// Traits read by the shared minimum-degree templates (md::ordering_impl, md::default_control,
// md::exec_statements): they take from it the argument lists, the two library entry points, the
// names of the Python objects to make and the error texts.
struct AMDLib {
    // The parameter lists of amd and _amd_order.
    struct PublicArgs {
        // The Python signature of the public function. RT_POSITIONS gives each parameter, in this
        // order, a named index into the args array.
        static constexpr char kParams[] = "A, dense_thresh=None, aggressive=None, return_info=False";
        RT_POSITIONS(A, dense_thresh, aggressive, return_info);
    };
    struct KernelArgs {
        // Index[::1] marks a C-contiguous array of the index type. The order matches kOrderDoc:
        // ctrl and info may be None.
        static constexpr char kParams[] = "N, Index[::1] Ap, Index[::1] Ai, Index[::1] p, ctrl, info";
        RT_POSITIONS(N, Ap, Ai, p, ctrl, info);
    };
    // Fills ctrl with the library's defaults. The shared code calls it when no control array is
    // given.
    static void defaults(double* ctrl) { amd_defaults(ctrl); }
    // Overload resolution picks amd_order or amd_l_order from the index type of the arrays. The
    // trailing pointer is unnamed and ignored, because AMD takes no constraint array
    // (kHasConstraints is false).
    static int order(int32_t n, const int32_t* Ap, const int32_t* Ai, int32_t* p, double* ctrl, double* info,
                     const int32_t*) {
        return amd_order(n, Ap, Ai, p, ctrl, info);
    }
    static int order(int64_t n, const int64_t* Ap, const int64_t* Ai, int64_t* p, double* ctrl, double* info,
                     const int64_t*) {
        return amd_l_order(n, Ap, Ai, p, ctrl, info);
    }
    // Switches read by the shared templates.
    static constexpr bool kHasConstraints = false;
    static constexpr bool kSinglePrecisionThreshold = false;
    // These names must match the Python objects the shared code creates: the kernel, the info
    // class, the two error classes, and the annotation text of the info return.
    static constexpr const char* kKernel = "_amd_order";
    static constexpr const char* kInfoClass = "AMDInfo";
    static constexpr const char* kMemoryError = "AMDMemoryError";
    static constexpr const char* kInvalidError = "AMDInvalidMatrixError";
    static constexpr const char* kOutOfMemoryText = "amd: out of memory";
    static constexpr const char* kInvalidText = "amd: input matrix A is invalid:\n";
    static constexpr const char* kInfoAnnotation = "'AMDInfo'";
    // The module's six public names. kErrorDocs gives, in the same order, the docstrings of the
    // first three of them, the error classes.
    static constexpr const char* kAll[6] = {"AMDError", "AMDInvalidMatrixError", "AMDMemoryError",
                                            "AMDInfo",  "amd",                   "amd_default_control"};
    static constexpr const char* kErrorDocs[3] = {"Base class for AMD-related errors.",
                                                  "Raised when the input matrix is invalid for AMD.",
                                                  "Raised when AMD runs out of memory."};
    // The library name in two casings, for texts that need either one.
    static constexpr const char* kLib = "AMD";
    static constexpr const char* klib = "amd";
    // Declared here and defined below, after the docstrings they point to.
    static const rt::FuncSpec kFromArray, kPublic, kKernelSpec, kDefaultControl;
};

// The module docstring.
const char kModuleDoc[] = R"(
===============================================================
Approximate Minimum Degree (AMD) Ordering (:mod:`morlax.amd`)
===============================================================

.. currentmodule:: morlax.amd

.. versionadded:: 0.1.0

Python interface to the Approximate Minimum Degree (AMD) ordering algorithm
of `SuiteSparse <https://github.com/DrTimothyAldenDavis/SuiteSparse>`_.

.. _amd-interface:

Interface
=========

.. autosummary::
   :toctree: generated/

   AMDInfo - Dataclass to hold information statistics returned by the AMD algorithm.
   amd - Main function to compute the AMD ordering.
   amd_default_control - Get the default control parameters for AMD.

.. _amd-exceptions:

Exceptions and Warnings
=======================

.. autosummary::
   :toctree: generated/

   AMDError - Base class for AMD-related errors.
   AMDInvalidMatrixError - Raised when the input matrix is invalid for AMD.
   AMDMemoryError - Raised when AMD runs out of memory.

References
==========
.. [1] SuiteSparse home page, https://people.engr.tamu.edu/davis/suitesparse.html
.. [2] AMD sources, https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/AMD
.. [3] P. R. Amestoy, T. A. Davis, and I. S. Duff, "An approximate minimum
       degree ordering algorithm," SIAM J. Matrix Anal. Appl., vol. 17,
       no. 4, pp. 886-905, 1996.
)";

// Docstring of the public amd function. Its example output depends on the library's ordering.
const char kAMDDoc[] = R"(Compute the approximate minimum degree ordering of a sparse matrix.

Returns a permutation ``p`` such that the Cholesky factorization of
``A[p][:, p]`` has fewer nonzeros than that of ``A``.  If ``A`` is not
symmetric, the ordering is computed for the pattern of ``A + A.T``.  Only the
pattern of ``A`` is read; its values are ignored.

Parameters
----------
A : (N, N) sparse array
    The matrix, in CSC form or convertible to it.
dense_thresh : float, optional
    Rows or columns with more than ``max(dense_thresh * sqrt(N), 16)``
    entries are considered dense: they are ignored during the ordering and
    placed last in the permutation.  A negative value means that no row or
    column is dense.  The library's default is 10.
aggressive : bool, optional
    Whether to use aggressive absorption.  The library's default is True.
return_info : bool, optional
    If True, also return the statistics of the ordering.

Returns
-------
p : (N,) ndarray of int32 or int64
    The fill-reducing permutation, in the index dtype of ``A``.
info : AMDInfo
    Statistics of the ordering, if ``return_info`` is True.

Raises
------
SparseEfficiencyWarning, ValueError
    From the validation of ``A`` (for example, when it is not square).
AMDInvalidMatrixError
    If the library finds the matrix invalid.
AMDMemoryError
    If the library runs out of memory.

See Also
--------
morlax.camd.camd, morlax.colamd.colamd, morlax.ccolamd.ccolamd

Notes
-----
A matrix without entries, or with a zero dimension, is answered without
calling the library, and then only the permutation is returned.

References
----------
.. [1] P. R. Amestoy, T. A. Davis, and I. S. Duff, "An approximate minimum
       degree ordering algorithm," SIAM J. Matrix Anal. Appl., vol. 17,
       no. 4, pp. 886-905, 1996.

Examples
--------
>>> import numpy as np
>>> from scipy.sparse import coo_array, eye_array
>>> from morlax.amd import amd
>>> rows = [5, 6, 2, 7, 9, 10, 5, 9, 7, 10, 8, 9, 10, 9, 10, 10]
>>> cols = [0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 7, 9]
>>> L = coo_array((np.ones(16), (rows, cols)), shape=(11, 11))
>>> A = (L + L.T + eye_array(11)).tocsc()
>>> p, info = amd(A, return_info=True)
>>> print(p)
[ 1  4  8  6  0  3  5  2  9 10  7]
>>> info
AMDInfo(status=0, N=11, nz=43, symmetry=1.0, nzdiag=11, nz_A_plus_AT=32, Ndense=0, memory=1096.0, Ncmpa=0, Lnz=19, Ndiv=19, Nmultsubs_LDL=29, Nmultsubs_LU=39, dmax=4)
)";

// Docstring of the private kernel. The lengths it states (N + 1, Ap[N], N, 5, 20) are the ones the
// arrays must have.
const char kOrderDoc[] = R"(Internal wrapper of ``amd_order`` and ``amd_l_order``.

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
)";

// Docstring of amd_default_control. Its keys are the keywords of amd, not the library's control
// indices.
const char kDefaultControlDoc[] = R"(Get the default control parameters for AMD.

Returns
-------
control : dict
    The library's defaults, under the keywords that :func:`amd` takes:

    * "dense_thresh": rows or columns with more than
      ``max(dense_thresh * sqrt(N), 16)`` entries count as dense and are
      permuted to the end.
    * "aggressive": whether aggressive absorption is used.

.. versionadded:: 0.1.0
)";

// The from_array classmethod of AMDInfo, which builds the info object from the library's
// statistics array.
const rt::FuncSpec AMDLib::kFromArray{"from_array", "AMDInfo.from_array", md::InfoFromArrayArgs::kParams,
                                      md::info_from_array, RT_HERE};
// The public amd function. The whole path, from validation through trivial shapes to the kernel
// call, lives in md::ordering_impl<AMDLib>.
const rt::FuncSpec AMDLib::kPublic{"amd", "amd", AMDLib::PublicArgs::kParams, md::ordering_impl<AMDLib>,
                                   RT_HERE, rt::kPlain, kAMDDoc};
// The kernel spec carries no plain implementation pointer.
const rt::FuncSpec AMDLib::kKernelSpec{"_amd_order", "_amd_order", AMDLib::KernelArgs::kParams, nullptr, RT_HERE,
                                       rt::kPlain, kOrderDoc};
// Takes no arguments (rt::kNoArgs, empty parameter list).
const rt::FuncSpec AMDLib::kDefaultControl{"amd_default_control", "amd_default_control", "",
                                           md::default_control<AMDLib>, RT_HERE, rt::kNoArgs,
                                           kDefaultControlDoc};

// The module name, its docstring, the statement runner that defines the module's objects, and the
// source path.
const rt::ModuleConfig kConfig{"amd", kModuleDoc, md::exec_statements<AMDLib>, __FILE__};

}  // namespace

// Module entry point. All of the setup goes through kConfig.
PyMODINIT_FUNC PyInit_amd(void) { return rt::module_init(kConfig); }
