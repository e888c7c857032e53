// morlax.colamd: column approximate minimum degree orderings (COLAMD for LU
// and QR, SYMAMD for Cholesky).
#include "shared/column_ordering.hpp"

#include <suitesparse/colamd.h>

namespace co = morlax::column_ordering;

// The shared ordering code in column_ordering.hpp sizes the knobs and stats arrays, reads the
// status slot and tests error codes with constants of its own. This assertion ties each of them to
// the library header at compile time. A header whose sizes, slots or error codes differ then stops
// the build, instead of letting the shared code read or write the wrong entries.
static_assert(COLAMD_KNOBS == co::kKnobsSize && COLAMD_STATS == co::kStatsSize && COLAMD_STATUS == co::kStatusEntry &&
              COLAMD_DENSE_ROW == co::kDenseRow && COLAMD_DENSE_COL == co::kDenseCol &&
              COLAMD_AGGRESSIVE == co::kAggressive && COLAMD_ERROR_out_of_memory == co::kStatusOutOfMemory &&
              COLAMD_ERROR_internal_error == co::kStatusInternalError);

namespace {

// Traits type that the shared templates are instantiated with: co::driver<COLAMD>,
// co::public_function<COLAMD, ...>, co::get_defaults<COLAMD>, the kernel lists and the exception
// and stats helpers. It supplies the parameter lists, the Python names of the module's functions
// and exception classes, and one entry point per library routine. Each entry point picks the int32
// or the long routine from the size of the index type.
struct COLAMD {
    // The parameter lists of the driver, of colamd and symamd, and of both
    // kernels (_symamd takes M only to ignore it).
    struct DriverArgs {
        // Everything after the bare `*` is keyword-only, so a driver call passes only A by
        // position. The RT_POSITIONS list on the next line names the same six parameters in the
        // same order as this string, and the other two structs follow the same rule.
        static constexpr char kParams[] =
            "A, *, is_symmetric=False, dense_row_thresh=None, dense_col_thresh=None, aggressive=None, "
            "return_info=False";
        RT_POSITIONS(A, is_symmetric, dense_row_thresh, dense_col_thresh, aggressive, return_info);
    };
    struct PublicArgs {
        static constexpr char kParams[] =
            "A, dense_row_thresh=None, dense_col_thresh=None, aggressive=None, return_info=False";
        RT_POSITIONS(A, dense_row_thresh, dense_col_thresh, aggressive, return_info);
    };
    // One list serves both _colamd and _symamd. The four Index[::1] arrays are contiguous
    // one-dimensional arrays of one index type. perm has room for N + 1 entries, as the kernel
    // docstrings state.
    struct KernelArgs {
        static constexpr char kParams[] =
            "M, N, Index[::1] Ap, Index[::1] Ai, Index[::1] perm, knobs, Index[::1] stats";
        RT_POSITIONS(M, N, Ap, Ai, perm, knobs, stats);
    };
    using UnsymmetricPublicArgs = PublicArgs;
    using SymmetricPublicArgs = PublicArgs;
    using UnsymmetricKernelArgs = KernelArgs;
    using SymmetricKernelArgs = KernelArgs;

    // Names used by the shared templates: the display name, the exception classes they define, the
    // stats record class, and the Python names of the driver and the two kernels. The last three
    // match the FuncSpec names registered in exec_module.
    static constexpr const char* kName = "COLAMD";
    static constexpr const char* klib = "colamd";
    static constexpr bool kConstrained = false;
    static constexpr const char* kBaseError = "COLAMDError";
    static constexpr const char* kValueError = "COLAMDValueError";
    static constexpr const char* kMemoryError = "COLAMDMemoryError";
    static constexpr const char* kInternalError = "COLAMDInternalError";
    static constexpr const char* kStatsClass = "COLAMDStats";
    static constexpr const char* kDriver = "_colamd_base";
    static constexpr const char* kKernel = "_colamd";
    static constexpr const char* kSymmetricKernel = "_symamd";

    // Fills the caller's array of COLAMD_KNOBS doubles with the library defaults. Per the doc
    // template, a knob given as None keeps these values, for example 10 for both dense thresholds.
    static void set_defaults(double* knobs) { colamd_set_defaults(knobs); }

    // The size of Int picks the routine: 4 bytes calls the int32 routine, anything wider the _l
    // routine. The result is the length the A workspace should have for nnz entries in an n_row by
    // n_col matrix; colamd uses the extra room as scratch space while it orders.
    template <class Int>
    static size_t recommended(Int nnz, Int n_row, Int n_col) {
        if constexpr (sizeof(Int) == 4)
            return colamd_recommended(nnz, n_row, n_col);
        else
            return colamd_l_recommended(nnz, n_row, n_col);
    }

    // colamd works in place. A, with Alen entries, holds the row indices on entry and is
    // overwritten as workspace. p holds the column pointers on entry and the column permutation on
    // return. The trailing unnamed pointer is ignored here.
    template <class Int>
    static int order(Int n_row, Int n_col, Int Alen, Int* A, Int* p, double* knobs, Int* stats, Int*) {
        if constexpr (sizeof(Int) == 4)
            return colamd(n_row, n_col, Alen, A, p, knobs, stats);
        else
            return colamd_l(n_row, n_col, Alen, A, p, knobs, stats);
    }

    // symamd reads A and p without changing them and gets its own workspace through the calloc and
    // free passed here. perm receives the ordering of the n columns. The trailing unnamed pointer
    // is ignored.
    template <class Int>
    static int symmetric_order(Int n, Int* A, Int* p, Int* perm, double* knobs, Int* stats, Int*) {
        if constexpr (sizeof(Int) == 4)
            return symamd(n, A, p, perm, knobs, stats, &calloc, &free);
        else
            return symamd_l(n, A, p, perm, knobs, stats, &calloc, &free);
    }
};

const char kModuleDoc[] = R"(
==========================================================================
Column Approximate Minimum Degree (COLAMD) Ordering (:mod:`morlax.colamd`)
==========================================================================

.. currentmodule:: morlax.colamd

.. versionadded:: 0.1.0

Python interface to the Column Approximate Minimum Degree (COLAMD) ordering
algorithm of `SuiteSparse <https://github.com/DrTimothyAldenDavis/SuiteSparse>`_.

.. _colamd-interface:

Interface
=========

.. autosummary::
   :toctree: generated/

   colamd - Function to compute the column ordering of any shape sparse matrix.
   symamd - Function to compute the column ordering of a symmetric sparse matrix.
   colamd_get_defaults - Get the default knobs for COLAMD.

.. _colamd-exceptions:

Exceptions and Warnings
=======================

.. autosummary::
   :toctree: generated/

   COLAMDError - Base class for COLAMD errors.
   COLAMDValueError - Raised when COLAMD encounters a value error.
   COLAMDMemoryError - Raised when COLAMD runs out of memory.
   COLAMDInternalError - Raised when COLAMD encounters an internal error.
   COLAMDStats - Dataclass containing statistics about the ordering.

References
==========
.. [1] SuiteSparse home page, https://people.engr.tamu.edu/davis/suitesparse.html
.. [2] COLAMD sources, https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/COLAMD
.. [3] T. A. Davis, J. R. Gilbert, S. Larimore, and E. Ng, "A column
       approximate minimum degree ordering algorithm," ACM Trans. Math.
       Softw., vol. 30, no. 3, pp. 353-376, 2004.
.. [4] T. A. Davis, J. R. Gilbert, S. Larimore, and E. Ng, "Algorithm 836:
       COLAMD, a column approximate minimum degree ordering algorithm," ACM
       Trans. Math. Softw., vol. 30, no. 3, pp. 377-380, 2004.
)";

// Docstring of COLAMDStats.from_array, attached to the stats record through kFromArray.
const char kFromArrayDoc[] = "Create a COLAMDStats instance from an array.";

// Docstring of colamd_get_defaults. Worked example of its rule: with dense_row_thresh 10 and M =
// 400 rows, a row is dense once it has more than max(10 * 20, 16) = 200 entries.
const char kDefaultsDoc[] = R"(Get the default knobs for COLAMD.

Returns
-------
knobs : dict
    A dictionary containing the default knobs for COLAMD, with the keys:

    * 'dense_row_thresh': threshold for considering a row or column dense:
      rows with more than ``max(dense_row_thresh * sqrt(M), 16)`` entries
      are permuted to the end of the matrix.
    * 'dense_col_thresh': like `dense_row_thresh`, but for columns.
    * 'aggressive': default value for the aggressive knob.

.. versionadded:: 0.1.0
)";

// Shared template of the colamd and symamd docstrings. co::fill_doc in exec_module replaces the
// five braced fields. Each value comes either from a module global bound just before the call or,
// for see_also, from literal text.
const char kDocTemplate[] = R"(
{intro}

Parameters
----------
{A_param}
dense_row_thresh, dense_col_thresh : float, optional
    Threshold for considering a row or column dense. If None, the library
    default is used, which is 10. A row (column) is considered dense if it
    has more than ``max(dense_row_thresh * sqrt(M), 16)`` entries, where M
    is the number of rows (N, the number of columns, for
    ``dense_col_thresh``). Dense rows and columns are ignored during the
    ordering and moved to the end of the matrix.
aggressive : bool, optional
    If True, use aggressive absorption. If None, the library default is
    used, which is True.

Returns
-------
q : (N,) :class:`~numpy.ndarray`
    The permutation vector.
stats : :class:`COLAMDStats`, optional
    Statistics of the ordering, returned when ``return_info`` is True.

See Also
--------
{see_also}

.. versionadded:: 0.1.0

References
----------
.. {reftag} ``colamd.c``,
   https://github.com/DrTimothyAldenDavis/SuiteSparse/blob/dev/COLAMD/Source/colamd.c

Examples
--------
{example}
)";

// Head and tail of the colamd intro. co::join_intro puts the value of the reftag global between
// them, so the tail's leading `_:` completes a reference such as `[#colamd_c]_:`. That reference
// points at the entry the References section of the template defines under the same tag.
const char kColamdIntroHead[] = R"(Compute the column approximate minimum degree ordering of
a sparse matrix.

Adapted from the COLAMD documentation )";
const char kColamdIntroTail[] = R"(_:

    The ordering is suitable for LU factorization of symmetric or
    unsymmetric matrices, for QR factorization, least squares, interior
    point methods for linear programming problems, and other related
    problems.

    COLAMD computes a permutation Q such that the Cholesky factorization of
    (AQ)^T (AQ) has less fill-in and requires fewer floating point
    operations than the Cholesky factorization of A^T A. It is also a good
    ordering for sparse partial pivoting methods, P(AQ) = LU, where Q is
    computed prior to numerical factorization, and P is computed during
    numerical factorization.)";

// Text for the {A_param} field of the colamd docstring.
const char kColamdAParam[] = R"(A : (M, N) array_like or sparse matrix
    The input matrix for which to compute the column ordering. It must be
    2-D and convertible to CSC format. The matrix need not be square.)";

// The random matrix comes from a seeded generator, so the permutation and statistics printed for
// the doctest are reproducible.
const char kColamdExample[] = R"(>>> import numpy as np
>>> from scipy.sparse import random_array
>>> from morlax.colamd import colamd
>>> A = random_array((11, 8), density=0.5, format='csc',
...                  rng=np.random.default_rng(56))
>>> A.setdiag(11)
>>> q, stats = colamd(A, return_info=True)
>>> q
array([0, 3, 5, 6, 7, 1, 2, 4], dtype=int32)
>>> stats  # doctest: +NORMALIZE_WHITESPACE
COLAMDStats(N_rows_ignored=0, N_cols_ignored=0, Ncmpa=0, status=0,
            info1=-1, info2=-1, info3=0))";

// Head and tail of the symamd intro, joined around the _symamd_reftag value in the same way as the
// colamd pair.
const char kSymamdIntroHead[] = R"(Compute the column approximate minimum degree ordering of
a sparse symmetric matrix.

Adapted from the COLAMD documentation )";
const char kSymamdIntroTail[] = R"(_:

    The symamd routine computes an ordering P of a symmetric sparse matrix
    A such that the Cholesky factorization P A P^T = L L^T has less fill-in
    and requires fewer floating point operations than the Cholesky
    factorization of A.

    symamd constructs a matrix M such that M^T M has the same nonzero
    pattern as A, and then orders the columns of M using colamd. The column
    ordering of M is then returned as the row and column ordering P of A.)";

// Text for the {A_param} field of the symamd docstring. It ends with a blank line, so the
// template's next parameter starts a new paragraph.
const char kSymamdAParam[] = R"(A : (N, N) {array_like, sparse matrix}
    The input matrix. It must be 2-D, square and convertible to CSC format.

    .. note:: The routine only accesses the lower triangular part of A,
              which is assumed to be symmetric. If it is not, the results
              may be incorrect or undefined.

)";

// A^T A of the same seeded matrix is symmetric, which meets the input note of symamd.
const char kSymamdExample[] = R"(>>> import numpy as np
>>> from scipy.sparse import random_array
>>> from morlax.colamd import symamd
>>> A = random_array((11, 8), density=0.5, format='csc',
...                  rng=np.random.default_rng(56))
>>> A.setdiag(11)
>>> A = (A.T @ A).tocsc()
>>> p, stats = symamd(A, return_info=True)
>>> p
array([4, 6, 7, 0, 1, 2, 3, 5], dtype=int32)
>>> stats  # doctest: +NORMALIZE_WHITESPACE
COLAMDStats(N_rows_ignored=0, N_cols_ignored=0, Ncmpa=0, status=0,
            info1=-1, info2=-1, info3=0))";

// Docstring of the _colamd kernel. The kernel itself is defined through kKernel and
// co::unsymmetric_kernels.
const char kKernelDoc[] = R"(Internal wrapper for COLAMD.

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
    Knobs array of size (COLAMD_KNOBS,).
stats : ndarray
    Stats array of size (COLAMD_STATS,).
)";

const char kSymmetricKernelDoc[] = R"(Internal wrapper for SYMAMD.

Parameters
----------
M : int
    Number of rows in the matrix.
N : int
    Number of columns in the matrix.
Ap : ndarray
    Column pointer array of size (N + 1,).
Ai : ndarray
    Row index array of size (nnz,).
perm : ndarray
    Output permutation array of size (N + 1,).
knobs : ndarray
    Knobs array of size (COLAMD_KNOBS,).
stats : ndarray
    Stats array of size (COLAMD_STATS,).
)";

// Spec of COLAMDStats.from_array, which co::def_stats_record attaches to the record class in
// exec_module.
const rt::FuncSpec kFromArray{"from_array", "COLAMDStats.from_array", co::StatsFromArrayArgs::kParams,
                              co::stats_from_array, RT_HERE, rt::kPlain, kFromArrayDoc};
// Spec of the common driver. Its implementation is the shared co::driver, instantiated with this
// module's traits.
const rt::FuncSpec kDriver{"_colamd_base", "_colamd_base", COLAMD::DriverArgs::kParams, co::driver<COLAMD>,
                           RT_HERE, rt::kPlain, "A common base function for colamd and symamd."};
// No implementation pointer: rt::def_generic in exec_module supplies the variants from
// co::unsymmetric_kernels<COLAMD>(). This spec gives only the name, the parameters and the
// docstring. kSymKernel works the same way with the symmetric kernel list.
const rt::FuncSpec kKernel{"_colamd", "_colamd", COLAMD::UnsymmetricKernelArgs::kParams, nullptr, RT_HERE,
                           rt::kPlain, kKernelDoc};
const rt::FuncSpec kSymKernel{"_symamd", "_symamd", COLAMD::SymmetricKernelArgs::kParams, nullptr, RT_HERE,
                              rt::kPlain, kSymmetricKernelDoc};
// The public colamd. The bool template argument selects the unsymmetric (false) or symmetric
// (true) path of the shared public function. The docstring is left out here because fill_doc sets
// it after the function is defined.
const rt::FuncSpec kColamd{"colamd", "colamd", COLAMD::UnsymmetricPublicArgs::kParams,
                           co::public_function<COLAMD, false>, RT_HERE};
const rt::FuncSpec kSymamd{"symamd", "symamd", COLAMD::SymmetricPublicArgs::kParams,
                           co::public_function<COLAMD, true>, RT_HERE};
// rt::kNoArgs matches the empty parameter string; the function returns the defaults described in
// kDefaultsDoc.
const rt::FuncSpec kGetDefaults{"colamd_get_defaults", "colamd_get_defaults", "", co::get_defaults<COLAMD>, RT_HERE,
                                rt::kNoArgs, kDefaultsDoc};

#ifdef MORLAX_TEST_HOOKS
// Test builds only: exposes the shared status handling as _testing.handle_errors.
const rt::FuncSpec kHooks[] = {
    {"handle_errors", "_testing.handle_errors", co::HandleErrorsArgs::kParams, co::handle_errors_hook<COLAMD>,
     RT_HERE},
};
#endif

// Module body, run one statement after another. The order matters where a step reads what an
// earlier one bound. The exception classes and the stats record come before the functions that
// raise and return them. colamd and symamd are defined before fill_doc sets their docstrings. The
// template and its pieces are bound as globals before each fill_doc call reads them.
int exec_module(rt::Init& init) {
    RT_STMT(init, init.import_as("numpy", "np"));
    RT_STMT(init, init.from_import("dataclasses", "dataclass"));
    RT_STMT(init, init.from_import("utils", "validate_csc_input", 1));
    // The public names of the module, which make up its __all__.
    RT_STMT(init, init.bind_all({"COLAMDError", "COLAMDValueError", "COLAMDMemoryError", "COLAMDInternalError",
                                 "COLAMDStats", "colamd", "symamd", "colamd_get_defaults"}));
    RT_STMT(init, co::def_exceptions<COLAMD>(init));
    RT_STMT(init, co::build_status_messages());
    RT_STMT(init, co::def_stats_record<COLAMD>(init, kFromArray));

    RT_STMT(init, rt::def(init, kDriver));
    RT_STMT(init, rt::def_generic(init, kKernel, co::unsymmetric_kernels<COLAMD>()));
    RT_STMT(init, rt::def_generic(init, kSymKernel, co::symmetric_kernels<COLAMD>()));
    RT_STMT(init, rt::def(init, kColamd));
    RT_STMT(init, rt::def(init, kSymamd));

    // The template is bound once under a private name and read by both fill_doc calls.
    RT_STMT(init, init.bind("_COLAMD_DOC_TEMPLATE", rt::str(kDocTemplate)));
    RT_STMT(init, init.bind("_colamd_reftag", rt::str("[#colamd_c]")));
    RT_STMT(init, init.bind("_colamd_intro", co::join_intro(kColamdIntroHead, "_colamd_reftag", kColamdIntroTail)));
    RT_STMT(init, init.bind("_colamd_A_param", rt::str(kColamdAParam)));
    RT_STMT(init, init.bind("_colamd_example", rt::str(kColamdExample)));
    // Pairs with a null global name carry their text directly; here that is the see_also list,
    // which differs between colamd and symamd.
    RT_STMT(init, co::fill_doc("colamd", "_COLAMD_DOC_TEMPLATE",
                               {{"intro", "_colamd_intro"},
                                {"A_param", "_colamd_A_param"},
                                {"see_also", nullptr, "symamd, ~morlax.ccolamd.ccolamd, ~morlax.ccolamd.csymamd"},
                                {"reftag", "_colamd_reftag"},
                                {"example", "_colamd_example"}}));

    // symamd reuses the template bound for colamd and only binds its own tag, intro, parameter
    // text and example.
    RT_STMT(init, init.bind("_symamd_reftag", rt::str("[#symamd_c]")));
    RT_STMT(init, init.bind("_symamd_intro", co::join_intro(kSymamdIntroHead, "_symamd_reftag", kSymamdIntroTail)));
    RT_STMT(init, init.bind("_symamd_A_param", rt::str(kSymamdAParam)));
    RT_STMT(init, init.bind("_symamd_example", rt::str(kSymamdExample)));
    RT_STMT(init, co::fill_doc("symamd", "_COLAMD_DOC_TEMPLATE",
                               {{"intro", "_symamd_intro"},
                                {"A_param", "_symamd_A_param"},
                                {"see_also", nullptr, "colamd, ~morlax.ccolamd.ccolamd, ~morlax.ccolamd.csymamd"},
                                {"reftag", "_symamd_reftag"},
                                {"example", "_symamd_example"}}));

    RT_STMT(init, rt::def(init, kGetDefaults));
    // An empty registry: no docstring of this module is registered for doctests here.
    RT_STMT(init, init.bind_test_registry({}));
#ifdef MORLAX_TEST_HOOKS
    RT_STMT(init, rt::bind_testing(init, kHooks));
#endif
    return 0;
}

// Module name, docstring, body and source file handed to the runtime's module set-up.
const rt::ModuleConfig kConfig{"colamd", kModuleDoc, exec_module, __FILE__};

}  // namespace

// Entry point that the interpreter looks up by the module name.
PyMODINIT_FUNC PyInit_colamd(void) { return rt::module_init(kConfig); }
