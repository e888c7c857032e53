// morlax.cholmod: sparse Cholesky factorization with CHOLMOD.  Start-up, the
// exception family, the status translation and the module's native tables.
#define MORLAX_CHOLMOD_IMPORTS_NUMPY
#include "cholmod/parts.hpp"

#include <tuple>

namespace morlax::cholmod {
namespace {

// The module docstring, handed to the runtime through kConfig.
const char kModuleDoc[] = R"(
=================================================
Cholesky Decomposition (:mod:`morlax.cholmod`)
=================================================

.. currentmodule:: morlax.cholmod

.. versionadded:: 0.1.0

This module is an interface to the CHOLMOD library of SuiteSparse, which
computes the Cholesky factorization of sparse symmetric positive-definite
matrices, solves systems with it and updates it.

Function Interface
==================

.. autosummary::
   :toctree: generated/

   cholesky - Computes the Cholesky factorization of a sparse matrix.
   ldl - Computes the LDL.T factorization of a sparse matrix.
   cho_solve - Solves a linear system using a Cholesky factorization.

Object Interface
================

.. autosummary::
   :toctree: generated/

   cho_factor - Computes the Cholesky factorization of a sparse matrix.
   ldl_factor - Computes the LDL.T factorization of a sparse matrix.
   CholeskyFactor - Class representing a Cholesky factorization.

Symbolic Analysis
=================

.. autosummary::
   :toctree: generated/

   symbfact - Computes the symbolic factorization of a sparse matrix.
   etree - Computes the elimination tree of a sparse matrix.

Graph Partitioning
==================

.. autosummary::
   :toctree: generated/

   bisect - Bisects a graph using nested dissection.
   metis - Computes a fill-reducing ordering using METIS.
   nesdis - Computes a fill-reducing ordering using NESDIS.
   SeparatorTree - Class representing a separator tree.

.. _cholmod-exceptions:

Exceptions and Warnings
=======================

.. autosummary::
   :toctree: generated/

   CholmodWarning
   CholmodSmallDiagonalWarning

   CholmodError
   CholmodNotPositiveDefiniteError
   CholmodNotInstalledError
   CholmodOutOfMemoryError
   CholmodOverflowError
   CholmodInvalidInputError
   CholmodGpuProblemError

References
==========
.. [1] SuiteSparse home page, https://people.engr.tamu.edu/davis/suitesparse.html
.. [2] CHOLMOD sources, https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/CHOLMOD
)";

// ---- exception docstrings -------------------------------------------------

const char kNotPositiveDefiniteDoc[] = R"(Raised when the input matrix is not positive definite.

The column in the message of a failed factorization, "Failed at column k.",
counts in the factor's permuted order: k is the column of P M P^T at which
the factorization stopped, M being the matrix factored (A, or A A^H or
A^H A for sym_kind 'row' or 'col'), that is column ``perm[k]`` of M, with
``perm`` the factor's fill-reducing permutation (:attr:`CholeskyFactor.perm`,
which the analysis gives before any factorization).  It is column k of M
only when the ordering is 'natural' or None.
)";

// ---- docstring templates --------------------------------------------------

const char kDocUpdateTemplate[] = R"(Perform a multiple-rank {direction} of the LDL factorization.

The factorization of :math:`P A P^T` becomes a factorization of
:math:`P (A {sign} C C^H) P^T` [{tag}]_, where :math:`P` is the
fill-reducing permutation of the factor, which is not recomputed.  The
factor is changed in place.  CHOLMOD updates and downdates real factors
only: on a complex factor the call fails with CholmodError.

Parameters
----------
C : (N, K) sparse array
    The matrix of the rank-K change, one rank per column.  A 1-D sparse
    array of length N stands for one column.

Returns
-------
self : CholeskyFactor
    The current object, for method chaining.

References
----------
.. [{tag}] T. A. Davis and W. W. Hager, "Multiple-rank modifications of a
   sparse Cholesky factorization," SIAM J. Matrix Anal. Appl., 22(4),
   pp. 997-1013, 2001.

.. versionadded:: 0.5.0
)";

// str.format fills each field in braces. The doubled braces in the sym_kind and supernodal_mode
// lines come out as single literal braces.
const char kCholmodDocTemplate[] = R"({intro}

Parameters
----------
A : (N, N) sparse array
    The matrix to factor.  Only the triangle chosen by ``lower`` is used
    when ``sym_kind`` is 'sym'.  The other triangle is never read: by
    default ``cho_factor`` and ``cholesky`` read the upper triangle,
    ``ldl_factor`` and ``ldl`` the lower one, and a matrix that is not
    symmetric (Hermitian), for example one whose boundary rows were replaced
    by rows of the identity, is factored as the symmetric matrix that
    triangle describes, without a warning.
beta : float, optional
    A real shift added to the diagonal: the factored matrix is
    ``A + beta * I``.  Default 0.
lower : bool, optional
    Whether to use (and return) the lower triangle.
order : str or None, optional
    The fill-reducing ordering: one of 'default', 'best', 'natural',
    'amd', 'metis', 'nesdis', 'colamd', 'postordered', or None for no
    permutation.  'default' lets CHOLMOD try AMD (and METIS when AMD gives
    much fill); 'best' tries all methods and keeps the best.
sym_kind : {{'sym', 'row', 'col'}}, optional
    Which matrix to factor: A itself ('sym', the default), A A^H ('row') or
    A^H A ('col').
supernodal_mode : {{'auto', 'simplicial', 'supernodal'}}, optional
    The factorization method.  Default 'auto'.

Returns
-------
{returns}

Raises
------
CholmodNotPositiveDefiniteError
    If the input matrix is not positive definite.

See Also
--------
{see_also}

Notes
-----
This function is an interface to CHOLMOD; see its header file [1]_ for
the details of the methods ({doc_tag}).

{version_notes}

References
----------
.. [1] CHOLMOD header file, https://github.com/DrTimothyAldenDavis/SuiteSparse/blob/dev/CHOLMOD/Include/cholmod.h
   ({doc_tag})

Examples
--------
{example}
)";

// The {ldl_D_output} field is filled with an empty string for cholesky and with _ldl_D_output for
// ldl, so only ldl documents D.
const char kCholeskyReturns[] = R"(R : csc_array
    The triangular factor, with the same dtype as A: upper triangular
    unless ``lower`` is true.
{ldl_D_output}
p : ndarray of int, optional
    The fill-reducing permutation.  Returned only when ``order`` is not
    None.)";

// Serves as the intro for both cho_factor and cholesky.
const char kCholeskyIntro[] = R"(Compute the Cholesky factorization of a sparse matrix.

Compute ``R^H R = P A P^T`` with an upper triangular ``R``, or
``L L^H = P A P^T`` with a lower triangular ``L`` when ``lower`` is true,
where ``P`` is a fill-reducing permutation.  When ``beta`` is given,
``P A P^T + beta I`` is factored instead.)";

// Serves as the returns section for both cho_factor and ldl_factor.
const char kChoFactorReturns[] = R"(factor : CholeskyFactor
    The factorization object, whose methods solve systems with the factor
    and change the factorization.)";

// Serves as the example for both cho_factor and cholesky.
const char kCholeskyExample[] = R"(>>> import numpy as np
>>> from scipy.sparse import csc_array
>>> from morlax.cholmod import cho_factor
>>> A = csc_array(np.array([[4.0, 1.0, 0.0], [1.0, 3.0, 1.0], [0.0, 1.0, 2.0]]))
>>> f = cho_factor(A, order="natural")
>>> x = f.solve(np.array([1.0, 2.0, 3.0]))
>>> np.allclose(A @ x, [1.0, 2.0, 3.0])
True)";

// Used only for cholesky; the other three functions get a single versionadded line.
const char kCholeskyVersionNotes[] = R"(.. versionadded:: 0.1.0

.. versionchanged:: 0.5.0
    The function returns the factor matrix directly instead of a factor
    object, and the permutation vector when an ordering method is given.)";

// Serves as the intro for both ldl_factor and ldl.
const char kLdlIntro[] = R"(Compute the LDL.T factorization of a sparse matrix.

Compute ``L D L^H = P A P^T`` with a unit lower triangular ``L`` and a
diagonal ``D``, or ``R^H D R = P A P^T`` with a unit upper triangular ``R``
when ``lower`` is false, where ``P`` is a fill-reducing permutation.  When
``beta`` is given, ``P A P^T + beta I`` is factored instead.)";

// Spliced into _CHOLESKY_RETURNS for ldl alone.
const char kLdlDOutput[] = R"(D : dia_array
    The diagonal factor in sparse DIA format, with the same dtype as A.)";

// Serves as the example for both ldl_factor and ldl.
const char kLdlExample[] = R"(>>> import numpy as np
>>> from scipy.sparse import csc_array
>>> from morlax.cholmod import ldl
>>> A = csc_array(np.array([[4.0, 1.0, 0.0], [1.0, 3.0, 1.0], [0.0, 1.0, 2.0]]))
>>> L, D = ldl(A, order=None)
>>> np.allclose((L @ D @ L.T).toarray(), A.toarray())
True)";

// ---- native-level tables ----------------------------------------------------

// Module tables (runtime/ref.hpp); those the other sources read are below
// the start-up, declared in parts.hpp.
rt::ModuleRef g_errors;  // status -> (class, text)

// Maps each CHOLMOD status to a class name and a message; translate falls back to CholmodError for
// unlisted statuses. exec_module runs this after every named class has been defined.
bool build_error_table() {
    static const rt::StatusRow rows[] = {
        {-1, "CholmodNotInstalledError", "CHOLMOD library is not installed or not found."},
        {-2, "CholmodOutOfMemoryError", "CHOLMOD ran out of memory."},
        {-3, "CholmodOverflowError", kOverflowText},
        {-4, "CholmodInvalidInputError", "CHOLMOD received invalid input."},
        {-5, "CholmodGpuProblemError", "CHOLMOD encountered a problem with CUDA."},
        {1, "CholmodNotPositiveDefiniteError", "Input matrix is not positive definite."},
        {2, "CholmodSmallDiagonalWarning", "A diagonal entry is very small, which may lead to numerical instability."},
    };
    rt::Ref table = rt::status_table(rows);
    if (!table) return false;
    // g_errors is set only when the whole table was built.
    g_errors = std::move(table);
    return true;
}

// Builds name-to-code tables for supernodal modes, solve systems and orderings, each checked
// before the next is built. The ordering table is then inverted to name an ordering from its code.
bool build_tables() {
    g_supernodal_modes = rt::code_table(
        {{"auto", CHOLMOD_AUTO}, {"simplicial", CHOLMOD_SIMPLICIAL}, {"supernodal", CHOLMOD_SUPERNODAL}});
    if (!g_supernodal_modes) return false;
    g_solve_systems = rt::code_table({{"A", CHOLMOD_A},
                                      {"LDLt", CHOLMOD_LDLt},
                                      {"LD", CHOLMOD_LD},
                                      {"DLt", CHOLMOD_DLt},
                                      {"L", CHOLMOD_L},
                                      {"Lt", CHOLMOD_Lt},
                                      {"D", CHOLMOD_D}});
    if (!g_solve_systems) return false;
    // "default" and "best" choose among several methods: they have no code.
    g_orderings = rt::steal(Py_BuildValue("{s:O,s:O,s:i,s:i,s:i,s:i,s:i,s:i,s:i}", "default", Py_None, "best", Py_None,
                                          "natural", CHOLMOD_NATURAL, "given", CHOLMOD_GIVEN, "amd", CHOLMOD_AMD,
                                          "metis", CHOLMOD_METIS, "nesdis", CHOLMOD_NESDIS, "colamd", CHOLMOD_COLAMD,
                                          "postordered", CHOLMOD_POSTORDERED));
    g_ordering_names = rt::inverse_table(g_orderings.get());
    return bool(g_ordering_names);
}

// ---- status translation -----------------------------------------------------

int translate(int status, PyObject* col) noexcept {
    // An unlisted status falls back to CholmodError with a generic message. A failed lookup
    // returns -1.
    rt::Ref cls, message;
    if (!rt::status_message(g_errors.get(), status, "CholmodError", "An unknown error occurred.", &cls, &message))
        return -1;
    // A column of None or equal to -1 adds nothing. Any other value appends it; status 1 at column
    // 7 gives "Input matrix is not positive definite. Failed at column 7.".
    if (col && col != Py_None) {
        rt::Ref minus_one = rt::steal(PyLong_FromLong(-1));
        int is_none_column = minus_one ? PyObject_RichCompareBool(col, minus_one.get(), Py_EQ) : -1;
        if (is_none_column < 0) return -1;
        if (!is_none_column) {
            message = rt::steal(PyUnicode_FromFormat("%U Failed at column %S.", message.get(), col));
            if (!message) return -1;
        }
    }
    // The class decides between raising and warning; the result is passed back to the status
    // handler.
    return rt::raise_or_warn(cls.get(), message.get());
}

// ---- start-up -------------------------------------------------------------

int prepare(PyObject* module) {
    // Imports the NumPy C API before anything that uses it, then publishes the C API and readies
    // the native types. The first failure returns through RT_FAIL_INT.
    if (PyArray_ImportNumPyAPI() < 0) return RT_FAIL_INT();
    if (publish_capi(module) < 0) return RT_FAIL_INT();
    if (!ready_destructor_types(module) || !ready_factor_type(module)) return RT_FAIL_INT();
    if (PyType_Ready(&PyArray_Type) < 0) return RT_FAIL_INT();
    return 0;
}

// Binds a module-level string from a C string.
bool bind_str(rt::Init& init, const char* name, const char* value) { return init.bind(name, rt::str(value)); }

// `name = template.format(**kwargs)`, for the Returns fragment of cholesky/ldl.
rt::Ref format_fragment(const char* template_name, const char* key, PyObject* value) {
    rt::Ref tpl = rt::global(template_name);
    rt::Ref format = tpl ? rt::attr(tpl.get(), "format") : rt::Ref();
    if (!format) return nullptr;
    return rt::call(format.get(), {}, {{key, value}});
}

// One factorization function's docstring from _CHOLMOD_DOC_TEMPLATE; the
// intro and example are module globals.
bool fill_cholmod_doc(const char* func_name, const char* intro, PyObject* returns, const char* see_also,
                      PyObject* version_notes, const char* doc_tag, const char* example) {
    // Looks up the function, intro and example by module-level name, and fill_doc reads
    // _CHOLMOD_DOC_TEMPLATE the same way. All of them must be bound before this runs. Any missing
    // piece returns false.
    rt::Ref func = rt::global(func_name);
    rt::Ref intro_value = rt::global(intro);
    rt::Ref example_value = rt::global(example);
    rt::Ref see = rt::str(see_also);
    rt::Ref tag = rt::str(doc_tag);
    if (!func || !intro_value || !example_value || !see || !tag || !returns || !version_notes) return false;
    return rt::fill_doc(func.get(), "_CHOLMOD_DOC_TEMPLATE",
                        {{"intro", intro_value.get()},
                         {"returns", returns},
                         {"see_also", see.get()},
                         {"doc_tag", tag.get()},
                         {"version_notes", version_notes},
                         {"example", example_value.get()}});
}

// Fills cho_factor's docstring, so it must run after def_factor_functions and after the cholesky
// intro, returns and example are bound.
bool fill_factorization_docs() {
    rt::Ref added = rt::str(".. versionadded:: 0.5.0");
    rt::Ref cho_returns = rt::global("_cho_factor_returns");
    if (!added || !cho_returns) return false;
    return fill_cholmod_doc("cho_factor", "_cholesky_intro", cho_returns.get(), "cholesky, ldl, ldl_factor",
                            added.get(), "#cho_factor_h", "_cholesky_example");
}

// Each RT_STMT stops initialisation at the first failing step. The order matters: classes are
// defined before the error table names them, functions before their docstrings are filled, and
// templates before the fills that format them.
int exec_module(rt::Init& init) {
    RT_STMT(init, init.from_import("collections", "namedtuple"));
    RT_STMT(init, init.import_as("numpy", "np"));
    RT_STMT(init, init.from_import("scipy.sparse", {"csc_array", "diags_array", "eye_array", "issparse"}));
    RT_STMT(init, init.import_as("warnings", "warnings"));
    RT_STMT(init, init.from_import("utils", "validate_csc_input", 1));
    RT_STMT(init, init.bind_all({"CholeskyFactor",
                                 "CholmodError",
                                 "CholmodGpuProblemError",
                                 "CholmodInvalidInputError",
                                 "CholmodNotInstalledError",
                                 "CholmodNotPositiveDefiniteError",
                                 "CholmodOutOfMemoryError",
                                 "CholmodOverflowError",
                                 "CholmodSmallDiagonalWarning",
                                 "CholmodWarning",
                                 "SeparatorTree",
                                 "bisect",
                                 "cho_factor",
                                 "cho_solve",
                                 "cholesky",
                                 "etree",
                                 "ldl",
                                 "ldl_factor",
                                 "metis",
                                 "nesdis",
                                 "symbfact"}));
    // CholmodError is defined first because the classes below look it up as their base.
    RT_STMT(init, rt::def_exception(init, "CholmodError", {PyExc_Exception}, "Base class for CHOLMOD-related errors."));
    RT_STMT(init, rt::def_exception(init, "CholmodNotPositiveDefiniteError", {rt::global_borrowed("CholmodError")},
                                    kNotPositiveDefiniteDoc));
    RT_STMT(init, rt::def_exception(init, "CholmodNotInstalledError", {rt::global_borrowed("CholmodError")},
                                    "Raised when the CHOLMOD library is not installed."));
    // CholmodOutOfMemoryError also derives from MemoryError, so handlers for either class catch
    // it.
    RT_STMT(init, rt::def_exception(init, "CholmodOutOfMemoryError",
                                    {PyExc_MemoryError, rt::global_borrowed("CholmodError")},
                                    "Raised when CHOLMOD runs out of memory."));
    RT_STMT(init, rt::def_exception(init, "CholmodOverflowError", {rt::global_borrowed("CholmodError")},
                                    "Raised when CHOLMOD encounters an integer overflow."));
    RT_STMT(init, rt::def_exception(init, "CholmodInvalidInputError", {rt::global_borrowed("CholmodError")},
                                    "Raised when CHOLMOD receives invalid input."));
    RT_STMT(init, rt::def_exception(init, "CholmodGpuProblemError", {rt::global_borrowed("CholmodError")},
                                    "Raised when CHOLMOD encounters a problem with CUDA."));
    // The warnings derive from Warning, not from CholmodError.
    RT_STMT(init, rt::def_exception(init, "CholmodWarning", {PyExc_Warning}, "Base class for CHOLMOD-related warnings."));
    RT_STMT(init, rt::def_exception(init, "CholmodSmallDiagonalWarning", {rt::global_borrowed("CholmodWarning")},
                                    "Warning for small diagonal entries."));
    // Built here because its rows name the classes defined just above.
    RT_STMT(init, build_error_table());
    RT_STMT(init, def_sparse_from_csc(init));
    RT_STMT(init, build_tables());
    RT_STMT(init, def_factor_methods(init));
    // The update template is bound before fill_update_docs reads it.
    RT_STMT(init, bind_str(init, "_DOC_UPDATE_TEMPLATE", kDocUpdateTemplate));
    RT_STMT(init, fill_update_docs(init));
    RT_STMT(init, def_factor_functions(init));
    RT_STMT(init, bind_str(init, "_CHOLMOD_DOC_TEMPLATE", kCholmodDocTemplate));
    RT_STMT(init, bind_str(init, "_CHOLESKY_RETURNS", kCholeskyReturns));
    RT_STMT(init, bind_str(init, "_cholesky_intro", kCholeskyIntro));
    RT_STMT(init, bind_str(init, "_cho_factor_returns", kChoFactorReturns));
    RT_STMT(init, bind_str(init, "_cholesky_example", kCholeskyExample));
    RT_STMT(init, fill_factorization_docs());
    RT_STMT(init, bind_str(init, "_cholesky_version_notes", kCholeskyVersionNotes));
    {
        // Formats cholesky's returns with an empty D field, leaving R and p.
        rt::Ref empty = rt::str("");
        rt::Ref returns = empty ? format_fragment("_CHOLESKY_RETURNS", "ldl_D_output", empty.get()) : rt::Ref();
        rt::Ref notes = rt::global("_cholesky_version_notes");
        RT_STMT(init, returns && notes &&
                          fill_cholmod_doc("cholesky", "_cholesky_intro", returns.get(), "cho_factor, ldl, ldl_factor",
                                           notes.get(), "#cholesky_h", "_cholesky_example"));
    }
    RT_STMT(init, bind_str(init, "_ldl_intro", kLdlIntro));
    RT_STMT(init, bind_str(init, "_ldl_D_output", kLdlDOutput));
    RT_STMT(init, bind_str(init, "_ldl_example", kLdlExample));
    // ldl_factor reuses cho_factor's returns text, which names the factor object. ldl formats the
    // D output into the shared returns template. Each gets a fresh versionadded note.
    for (auto [name, see_also, tag, with_d] :
         {std::tuple{"ldl_factor", "ldl, cholesky, cho_factor", "#ldl_factor_h", false},
          std::tuple{"ldl", "ldl_factor, cholesky, cho_factor", "#ldl_h", true}}) {
        rt::Ref returns;
        if (with_d) {
            rt::Ref d_output = rt::global("_ldl_D_output");
            returns = d_output ? format_fragment("_CHOLESKY_RETURNS", "ldl_D_output", d_output.get()) : rt::Ref();
        } else {
            returns = rt::global("_cho_factor_returns");
        }
        rt::Ref notes = rt::str(".. versionadded:: 0.5.0");
        RT_STMT(init, returns && notes &&
                          fill_cholmod_doc(name, "_ldl_intro", returns.get(), see_also, notes.get(), tag, "_ldl_example"));
    }
    {
        rt::Ref namedtuple = rt::global("namedtuple");
        // Defines the namedtuple with the fields count, h, parent, post and L.
        rt::Ref fields = rt::steal(Py_BuildValue("[sssss]", "count", "h", "parent", "post", "L"));
        rt::Ref name = rt::str("SymbolicCholFactor");
        // Named after this module, so that pickle finds the class again.
        rt::Ref module_name = rt::str("morlax.cholmod");
        RT_STMT(init, namedtuple && fields && name && module_name &&
                          init.bind("SymbolicCholFactor", rt::call(namedtuple.get(), {name.get(), fields.get()},
                                                                   {{"module", module_name.get()}})));
    }
    // Reports failure through its return value, so it is checked directly rather than through
    // RT_STMT.
    if (exec_symbolic_statements(init) < 0) return -1;
    // The analysis functions are the ones whose docstrings carry doctests.
    RT_STMT(init, init.bind_test_registry({"symbfact", "etree", "bisect", "nesdis", "metis"}));
#ifdef MORLAX_TEST_HOOKS
    // Defined only in builds with MORLAX_TEST_HOOKS.
    RT_STMT(init, def_test_hooks(init));
#endif
    return 0;
}

// Bundles the module name, docstring, exec and prepare callbacks and this source file for
// rt::module_init.
const rt::ModuleConfig kConfig{"cholmod", kModuleDoc, exec_module, __FILE__, prepare};

}  // namespace

// Module tables the other sources read; they are set by build_tables during exec_module.
rt::ModuleRef g_supernodal_modes;
rt::ModuleRef g_solve_systems;
rt::ModuleRef g_orderings;
rt::ModuleRef g_ordering_names;

// Sends the status and column to rt::handle_status, with translate turning a status into the
// matching exception or warning.
int handle_errors(int status, PyObject* col) noexcept { return rt::handle_status(status, translate, col, RT_HERE); }

// Status 0 returns without creating an int. Otherwise the column is boxed for translate, which
// omits it when it equals -1.
int handle_errors_at(int status, long long col) noexcept {
    if (status == 0) return 0;
    rt::Ref column = rt::steal(PyLong_FromLongLong(col));
    if (!column) return -1;
    return handle_errors(status, column.get());
}

}  // namespace morlax::cholmod

// The module's init entry point, which hands the configuration to rt::module_init.
PyMODINIT_FUNC PyInit_cholmod(void) { return rt::module_init(morlax::cholmod::kConfig); }
