// morlax.ccolamd: constrained column approximate minimum degree orderings
// (CCOLAMD for LU and QR, CSYMAMD for Cholesky), with constraint sets.
#include "shared/column_ordering.hpp"

#include <suitesparse/ccolamd.h>

namespace co = morlax::column_ordering;

// Pins the shared column_ordering constants to the macros of ccolamd.h, so the shared code's
// indexing of the knobs and stats arrays matches the library. A mismatch stops the build here
// instead of misreading an array at run time.
static_assert(CCOLAMD_KNOBS == co::kKnobsSize && CCOLAMD_STATS == co::kStatsSize && CCOLAMD_STATUS == co::kStatusEntry &&
              CCOLAMD_DENSE_ROW == co::kDenseRow && CCOLAMD_DENSE_COL == co::kDenseCol &&
              CCOLAMD_AGGRESSIVE == co::kAggressive && CCOLAMD_LU == co::kOptLU && CCOLAMD_ERROR_out_of_memory == co::kStatusOutOfMemory &&
              CCOLAMD_ERROR_internal_error == co::kStatusInternalError);

namespace {

// Traits bundle for the shared column_ordering templates (driver, public_function, kernels,
// exceptions, stats record, defaults). It gathers the Python-visible names, parameter lists and
// width-dispatched library entry points.
struct CCOLAMD {
    // The parameter lists of the driver, of ccolamd and csymamd, and of their
    // kernels (_csymamd has no M).
    struct DriverArgs {
        // Superset of both public signatures: the "*" makes every parameter after A keyword-only.
        // is_symmetric selects between the two paths, and opt_lu only matters for the unsymmetric
        // one.
        static constexpr char kParams[] =
            "A, *, constraints=None, is_symmetric=False, dense_row_thresh=None, dense_col_thresh=None, "
            "aggressive=None, opt_lu=None, return_info=False";
        RT_POSITIONS(A, constraints, is_symmetric, dense_row_thresh, dense_col_thresh, aggressive, opt_lu,
                     return_info);
    };
    struct UnsymmetricPublicArgs {
        static constexpr char kParams[] =
            "A, constraints=None, dense_row_thresh=None, dense_col_thresh=None, aggressive=None, opt_lu=None, "
            "return_info=False";
        RT_POSITIONS(A, constraints, dense_row_thresh, dense_col_thresh, aggressive, opt_lu, return_info);
    };
    // Identical to the unsymmetric list except that opt_lu is absent, since csymamd has no
    // LU/Cholesky choice.
    struct SymmetricPublicArgs {
        static constexpr char kParams[] =
            "A, constraints=None, dense_row_thresh=None, dense_col_thresh=None, aggressive=None, return_info=False";
        RT_POSITIONS(A, constraints, dense_row_thresh, dense_col_thresh, aggressive, return_info);
    };
    struct UnsymmetricKernelArgs {
        static constexpr char kParams[] =
            "M, N, Index[::1] Ap, Index[::1] Ai, Index[::1] perm, knobs, Index[::1] stats, Index[::1] constraints=None";
        RT_POSITIONS(M, N, Ap, Ai, perm, knobs, stats, constraints);
    };
    // Same as UnsymmetricKernelArgs minus M: a symmetric matrix has one dimension.
    struct SymmetricKernelArgs {
        static constexpr char kParams[] =
            "N, Index[::1] Ap, Index[::1] Ai, Index[::1] perm, knobs, Index[::1] stats, Index[::1] constraints=None";
        RT_POSITIONS(N, Ap, Ai, perm, knobs, stats, constraints);
    };

    static constexpr const char* kName = "CCOLAMD";
    static constexpr const char* klib = "ccolamd";
    static constexpr bool kConstrained = true;
    static constexpr const char* kBaseError = "CCOLAMDError";
    static constexpr const char* kValueError = "CCOLAMDValueError";
    static constexpr const char* kMemoryError = "CCOLAMDMemoryError";
    static constexpr const char* kInternalError = "CCOLAMDInternalError";
    static constexpr const char* kStatsClass = "CCOLAMDStats";
    static constexpr const char* kDriver = "_ccolamd_base";
    static constexpr const char* kKernel = "_ccolamd";
    static constexpr const char* kSymmetricKernel = "_csymamd";
    // Only the lower triangular part of a symmetric matrix is read.
    static constexpr int kLowerTriangle = -1;

    // Writes the library defaults into knobs. The array must hold co::kKnobsSize entries, which
    // the static_assert ties to CCOLAMD_KNOBS.
    static void set_defaults(double* knobs) { ccolamd_set_defaults(knobs); }

    // Returns the library's recommended length for the Alen workspace that order consumes. The
    // integer width picks the routine.
    template <class Int>
    static size_t recommended(Int nnz, Int n_row, Int n_col) {
        // Decided at compile time. Any Int that is not 4 bytes wide takes the _l branch.
        if constexpr (sizeof(Int) == 4)
            return ccolamd_recommended(nnz, n_row, n_col);
        else
            return ccolamd_l_recommended(nnz, n_row, n_col);
    }

    // Dispatches on width like recommended. The library uses A as workspace and overwrites it, so
    // the caller passes a scratch array of Alen entries rather than the user's indices. Per
    // kKernelDoc, p holds N + 1 entries; cmember may be null for the unconstrained case.
    template <class Int>
    static int order(Int n_row, Int n_col, Int Alen, Int* A, Int* p, double* knobs, Int* stats, Int* cmember) {
        if constexpr (sizeof(Int) == 4)
            return ccolamd(n_row, n_col, Alen, A, p, knobs, stats, cmember);
        else
            return ccolamd_l(n_row, n_col, Alen, A, p, knobs, stats, cmember);
    }

    // Passes the C calloc and free as the allocator pair the library uses for its internal matrix.
    // kLowerTriangle is passed as the last argument, so only the lower triangle of A is read.
    template <class Int>
    static int symmetric_order(Int n, Int* A, Int* p, Int* perm, double* knobs, Int* stats, Int* cmember) {
        if constexpr (sizeof(Int) == 4)
            return csymamd(n, A, p, perm, knobs, stats, &calloc, &free, cmember, kLowerTriangle);
        else
            return csymamd_l(n, A, p, perm, knobs, stats, &calloc, &free, cmember, kLowerTriangle);
    }
};

const char kModuleDoc[] = R"(
========================================================================================
Constrained Column Approximate Minimum Degree (CCOLAMD) Ordering (:mod:`morlax.ccolamd`)
========================================================================================

.. currentmodule:: morlax.ccolamd

.. versionadded:: 0.1.0

Python interface to the Constrained Column Approximate Minimum Degree
(CCOLAMD) ordering algorithm of
`SuiteSparse <https://github.com/DrTimothyAldenDavis/SuiteSparse>`_.

.. _ccolamd-interface:

Interface
=========

.. autosummary::
   :toctree: generated/

   ccolamd - Function to compute the column ordering of any shape sparse matrix.
   csymamd - Function to compute the column ordering of a symmetric sparse matrix.
   ccolamd_get_defaults - Function to get the default knobs for CCOLAMD.

.. _ccolamd-exceptions:

Exceptions and Warnings
=======================

.. autosummary::
   :toctree: generated/

   CCOLAMDError - Base class for CCOLAMD errors.
   CCOLAMDValueError - Raised when CCOLAMD encounters a value error.
   CCOLAMDMemoryError - Raised when CCOLAMD runs out of memory.
   CCOLAMDInternalError - Raised when CCOLAMD encounters an internal error.
   CCOLAMDStats - Dataclass containing statistics about the ordering.

References
==========
.. [1] SuiteSparse home page, https://people.engr.tamu.edu/davis/suitesparse.html
.. [2] CCOLAMD sources, https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/CCOLAMD
.. [3] T. A. Davis, J. R. Gilbert, S. Larimore, and E. Ng, "A column
       approximate minimum degree ordering algorithm," ACM Trans. Math.
       Softw., vol. 30, no. 3, pp. 353-376, 2004.
.. [4] T. A. Davis, J. R. Gilbert, S. Larimore, and E. Ng, "Algorithm 836:
       COLAMD, a column approximate minimum degree ordering algorithm," ACM
       Trans. Math. Softw., vol. 30, no. 3, pp. 377-380, 2004.
)";

const char kFromArrayDoc[] = "Create a CCOLAMDStats instance from an array.";

const char kDefaultsDoc[] = R"(Get the default knobs for CCOLAMD.

Returns
-------
knobs : dict
    A dictionary containing the default knobs for CCOLAMD, as the
    library's ``ccolamd_set_defaults`` sets them, with the keys:

    * 'dense_row_thresh': threshold for considering a row or column dense:
      rows with more than ``max(dense_row_thresh * sqrt(M), 16)`` entries
      are permuted to the end of the matrix.
    * 'dense_col_thresh': like `dense_row_thresh`, but for columns.
    * 'aggressive': default value for the aggressive knob.
    * 'opt_lu': 'lu' if the ordering is optimised for the LU factorization
      of A, 'cholesky' if for the Cholesky factorization of A^T A.

.. versionadded:: 0.1.0
)";

// Shared docstring for ccolamd and csymamd, with its placeholders filled by co::fill_doc.
// {opt_lu_param} sits on its own line right before "Returns". With the ccolamd text, whose
// trailing newline ends its last line, or with the empty string used for csymamd, exactly one
// blank line precedes "Returns".
const char kDocTemplate[] = R"(
{intro}

Parameters
----------
{A_param}
constraints : (N,) array_like, optional
    The constraint set of each column of A, in the range [0, N-1]. Columns
    with constraint 0 are ordered first, then those with constraint 1, and
    so on, so that ``constraints[p]`` is non-decreasing. If None, no
    constraints are applied, and the ordering is similar to that of
    ``colamd``, except that the library defaults of the thresholds and of
    ``aggressive`` may differ.
dense_row_thresh, dense_col_thresh : float, optional
    Threshold for considering a row or column dense. If None, the CCOLAMD
    default is used, which is 10. A row (column) is considered dense if it
    has more than ``max(dense_row_thresh * sqrt(M), 16)`` entries, where M
    is the number of rows (N, the number of columns, for
    ``dense_col_thresh``). Dense rows and columns are ignored during the
    ordering and moved to the end of the matrix.
aggressive : bool, optional
    If True, use aggressive absorption. If None, the CCOLAMD default is
    used, which is True.
{opt_lu_param}
Returns
-------
q : (N,) :class:`~numpy.ndarray`
    The permutation vector.
stats : :class:`CCOLAMDStats`, optional
    Statistics of the ordering, returned when ``return_info`` is True.

See Also
--------
{see_also}

.. versionadded:: 0.1.0

References
----------
.. {reftag} ``ccolamd.c``,
   https://github.com/DrTimothyAldenDavis/SuiteSparse/blob/dev/CCOLAMD/Source/ccolamd.c

Examples
--------
{example}
)";

// Head and tail are given to co::join_intro around the name of a bound reftag string such as
// "[#ccolamd_c]". The tail starts with "_:" so that, directly after the tag, it forms a reST
// footnote reference to the ".. {reftag}" target at the end of the template.
const char kCcolamdIntroHead[] = R"(Compute the column approximate minimum degree ordering of
a sparse matrix.

Adapted from the CCOLAMD documentation )";
const char kCcolamdIntroTail[] = R"(_:

    The ordering is suitable for LU factorization of symmetric or
    unsymmetric matrices, for QR factorization, least squares, interior
    point methods for linear programming problems, and other related
    problems.

    CCOLAMD computes a permutation Q such that the Cholesky factorization
    of (AQ)^T (AQ) has less fill-in and requires fewer floating point
    operations than the Cholesky factorization of A^T A. It is also a good
    ordering for sparse partial pivoting methods, P(AQ) = LU, where Q is
    computed prior to numerical factorization, and P is computed during
    numerical factorization.)";

const char kCcolamdAParam[] = R"(A : (M, N) {array_like, sparse matrix}
    The input matrix for which to compute the column ordering. It must be
    2-D and convertible to CSC format. The matrix need not be square.)";

const char kCcolamdOptLUParam[] = R"(opt_lu : {'lu', 'cholesky'}, optional
    If 'lu', the ordering is optimised for the LU factorization of A. If
    'cholesky', it is optimised for the Cholesky factorization of A^T A. If
    None, the library default is used, which is 'cholesky'.
)";

// Doctest with exact expected output, tied to the fixed rng seed 56. Changing the seed, the
// density or the constraint vector changes the printed permutation and stats.
const char kCcolamdExample[] = R"(>>> import numpy as np
>>> from scipy.sparse import random_array
>>> from morlax.ccolamd import ccolamd
>>> A = random_array((11, 8), density=0.5, format='csc',
...                  rng=np.random.default_rng(56))
>>> A.setdiag(11)
>>> C = np.full(A.shape[1], 4)
>>> C[:4] = np.arange(4)  # the first four columns come first, in order
>>> q, stats = ccolamd(A, constraints=C, return_info=True)
>>> q
array([0, 1, 2, 3, 4, 7, 6, 5], dtype=int32)
>>> stats  # doctest: +NORMALIZE_WHITESPACE
CCOLAMDStats(N_rows_ignored=0, N_cols_ignored=0, Ncmpa=0, status=0,
             info1=-1, info2=-1, info3=0))";

const char kCsymamdIntroHead[] = R"(Compute the column approximate minimum degree ordering of
a sparse symmetric matrix.

Adapted from the CCOLAMD documentation )";
const char kCsymamdIntroTail[] = R"(_:

    The csymamd routine computes an ordering P of a symmetric sparse
    matrix A such that the Cholesky factorization P A P^T = L L^T has less
    fill-in and requires fewer floating point operations than the Cholesky
    factorization of A.

    csymamd constructs a matrix M such that M^T M has the same nonzero
    pattern as A, and then orders the columns of M using ccolamd. The
    column ordering of M is then returned as the row and column ordering P
    of A.)";

// Ends with a blank line. In the template, {A_param} is followed directly by the constraints
// entry, so this blank line separates the two.
const char kCsymamdAParam[] = R"(A : (N, N) array_like or sparse matrix
    The input matrix. It must be 2-D, square and convertible to CSC format.

    .. note:: The routine only accesses the lower triangular part of A,
              which is assumed to be symmetric. If it is not, the results
              may be incorrect or undefined.

)";

// Builds A^T A from the same seeded random matrix as kCcolamdExample, so the result is symmetric
// as csymamd requires.
const char kCsymamdExample[] = R"(>>> import numpy as np
>>> from scipy.sparse import random_array
>>> from morlax.ccolamd import csymamd
>>> A = random_array((11, 8), density=0.5, format='csc',
...                  rng=np.random.default_rng(56))
>>> A.setdiag(11)
>>> A = (A.T @ A).tocsc()
>>> C = np.full(A.shape[1], 4)
>>> C[:4] = np.arange(4)  # the first four columns come first, in order
>>> p, stats = csymamd(A, constraints=C, return_info=True)
>>> p
array([0, 1, 2, 3, 7, 6, 5, 4], dtype=int32)
>>> stats  # doctest: +NORMALIZE_WHITESPACE
CCOLAMDStats(N_rows_ignored=0, N_cols_ignored=0, Ncmpa=0, status=0,
             info1=-1, info2=-1, info3=0))";

// Describes perm as N + 1 entries, one more than the permutation the public function returns.
const char kKernelDoc[] = R"(Internal wrapper for CCOLAMD.

Parameters
----------
M : int
    Number of rows.
N : int
    Number of columns.
Ap : ndarray
    Column pointer array of size (N + 1,).
Ai : ndarray
    Row index array of size (nnz,).
perm : ndarray
    Output permutation array of size (N + 1,).
knobs : ndarray
    Knobs array of size (CCOLAMD_KNOBS,).
stats : ndarray
    Stats array of size (CCOLAMD_STATS,).
)";

const char kSymmetricKernelDoc[] = R"(Internal wrapper for CSYMAMD.

Parameters
----------
N : int
    Number of columns in the matrix.
Ap : ndarray
    Column pointer array of size (N + 1,).
Ai : ndarray
    Row index array of size (nnz,).
perm : ndarray
    Output permutation array of size (N + 1,).
knobs : ndarray
    Knobs array of size (CCOLAMD_KNOBS,).
stats : ndarray
    Stats array of size (CCOLAMD_STATS,).
)";

const rt::FuncSpec kFromArray{"from_array", "CCOLAMDStats.from_array", co::StatsFromArrayArgs::kParams,
                              co::stats_from_array, RT_HERE, rt::kPlain, kFromArrayDoc};
// Single implementation behind both public functions. Its is_symmetric keyword decides whether the
// unsymmetric or the symmetric path is taken.
const rt::FuncSpec kDriver{"_ccolamd_base", "_ccolamd_base", CCOLAMD::DriverArgs::kParams,
                           co::driver<CCOLAMD>, RT_HERE, rt::kPlain, "A common base function for ccolamd and csymamd."};
// Null function pointer: the callable is built in exec_module by rt::def_generic from
// co::unsymmetric_kernels<CCOLAMD>(). The same holds for kSymKernel with the symmetric kernels.
const rt::FuncSpec kKernel{"_ccolamd", "_ccolamd", CCOLAMD::UnsymmetricKernelArgs::kParams, nullptr, RT_HERE,
                           rt::kPlain, kKernelDoc};
const rt::FuncSpec kSymKernel{"_csymamd", "_csymamd", CCOLAMD::SymmetricKernelArgs::kParams, nullptr, RT_HERE,
                              rt::kPlain, kSymmetricKernelDoc};
// The bool template argument selects the variant: false builds ccolamd with UnsymmetricPublicArgs,
// and true builds csymamd with SymmetricPublicArgs.
const rt::FuncSpec kCcolamd{"ccolamd", "ccolamd", CCOLAMD::UnsymmetricPublicArgs::kParams,
                            co::public_function<CCOLAMD, false>, RT_HERE};
const rt::FuncSpec kCsymamd{"csymamd", "csymamd", CCOLAMD::SymmetricPublicArgs::kParams,
                            co::public_function<CCOLAMD, true>, RT_HERE};
const rt::FuncSpec kGetDefaults{"ccolamd_get_defaults", "ccolamd_get_defaults", "", co::get_defaults<CCOLAMD>,
                                RT_HERE, rt::kNoArgs, kDefaultsDoc};

#ifdef MORLAX_TEST_HOOKS
// Compiled only when MORLAX_TEST_HOOKS is defined. It exposes co::handle_errors_hook as
// _testing.handle_errors, and exec_module binds it under the same macro.
const rt::FuncSpec kHooks[] = {
    {"handle_errors", "_testing.handle_errors", co::HandleErrorsArgs::kParams, co::handle_errors_hook<CCOLAMD>,
     RT_HERE},
};
#endif

// Runs once when the module executes. Each statement is wrapped in RT_STMT. Imports come first,
// then the exceptions, status messages and stats record, then the functions. The documentation
// pieces are bound before each fill_doc call reads them by name.
int exec_module(rt::Init& init) {
    RT_STMT(init, init.import_as("numpy", "np"));
    RT_STMT(init, init.from_import("dataclasses", "dataclass"));
    RT_STMT(init, init.from_import("utils", "validate_csc_input", 1));
    // The eight public names, matching the autosummary entries of kModuleDoc.
    RT_STMT(init, init.bind_all({"CCOLAMDError", "CCOLAMDValueError", "CCOLAMDMemoryError", "CCOLAMDInternalError",
                                 "CCOLAMDStats", "ccolamd", "csymamd", "ccolamd_get_defaults"}));
    RT_STMT(init, co::def_exceptions<CCOLAMD>(init));
    RT_STMT(init, co::build_status_messages());
    // Takes kFromArray so that the generated CCOLAMDStats class carries the from_array method.
    RT_STMT(init, co::def_stats_record<CCOLAMD>(init, kFromArray));

    RT_STMT(init, rt::def(init, kDriver));
    // Registers _ccolamd from a spec without a function pointer plus a list of index-type-specific
    // kernels. _csymamd on the next line is registered the same way.
    RT_STMT(init, rt::def_generic(init, kKernel, co::unsymmetric_kernels<CCOLAMD>()));
    RT_STMT(init, rt::def_generic(init, kSymKernel, co::symmetric_kernels<CCOLAMD>()));
    RT_STMT(init, rt::def(init, kCcolamd));
    RT_STMT(init, rt::def(init, kCsymamd));

    // The template and its pieces are bound as module names because co::fill_doc looks them up by
    // name.
    RT_STMT(init, init.bind("_CCOLAMD_DOC_TEMPLATE", rt::str(kDocTemplate)));
    RT_STMT(init, init.bind("ccolamd_reftag", rt::str("[#ccolamd_c]")));
    RT_STMT(init, init.bind("ccolamd_intro", co::join_intro(kCcolamdIntroHead, "ccolamd_reftag", kCcolamdIntroTail)));
    RT_STMT(init, init.bind("ccolamd_A_param", rt::str(kCcolamdAParam)));
    RT_STMT(init, init.bind("ccolamd_opt_lu_param", rt::str(kCcolamdOptLUParam)));
    RT_STMT(init, init.bind("_ccolamd_example", rt::str(kCcolamdExample)));
    // Each entry maps a template field to a bound module name. Entries with nullptr as the name
    // use the literal third string instead, as for see_also here.
    RT_STMT(init, co::fill_doc("ccolamd", "_CCOLAMD_DOC_TEMPLATE",
                               {{"intro", "ccolamd_intro"},
                                {"A_param", "ccolamd_A_param"},
                                {"opt_lu_param", "ccolamd_opt_lu_param"},
                                {"see_also", nullptr, "csymamd, ~morlax.colamd.colamd, ~morlax.colamd.symamd"},
                                {"reftag", "ccolamd_reftag"},
                                {"example", "_ccolamd_example"}}));

    RT_STMT(init, init.bind("csymamd_reftag", rt::str("[#csymamd_c]")));
    RT_STMT(init, init.bind("csymamd_intro", co::join_intro(kCsymamdIntroHead, "csymamd_reftag", kCsymamdIntroTail)));
    RT_STMT(init, init.bind("csymamd_A_param", rt::str(kCsymamdAParam)));
    RT_STMT(init, init.bind("_csymamd_example", rt::str(kCsymamdExample)));
    RT_STMT(init, co::fill_doc("csymamd", "_CCOLAMD_DOC_TEMPLATE",
                               {{"intro", "csymamd_intro"},
                                {"A_param", "csymamd_A_param"},
                                {"opt_lu_param", nullptr, ""},
                                {"see_also", nullptr, "ccolamd, ~morlax.colamd.colamd, ~morlax.colamd.symamd"},
                                {"reftag", "csymamd_reftag"},
                                {"example", "_csymamd_example"}}));

    // Defined after the doc filling. Its docstring comes from kDefaultsDoc, not from the template.
    RT_STMT(init, rt::def(init, kGetDefaults));
    // Binds an empty test registry.
    RT_STMT(init, init.bind_test_registry({}));
#ifdef MORLAX_TEST_HOOKS
    RT_STMT(init, rt::bind_testing(init, kHooks));
#endif
    // Returning 0 reports successful module execution.
    return 0;
}

// Module configuration. Unlike camd.cpp, this module supplies its own exec_module rather than a
// shared template.
const rt::ModuleConfig kConfig{"ccolamd", kModuleDoc, exec_module, __FILE__};

}  // namespace

// The symbol name must be PyInit_ followed by "ccolamd", the module name in kConfig, for Python to
// find the extension.
PyMODINIT_FUNC PyInit_ccolamd(void) { return rt::module_init(kConfig); }
