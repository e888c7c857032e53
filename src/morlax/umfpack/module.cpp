// morlax.umfpack: sparse LU factorization P R A Q = L U of square and
// rectangular matrices, and solves with square ones.  This source holds the
// start-up, the status translation and the one-call functions.
#define MORLAX_UMFPACK_IMPORTS_NUMPY
#include "umfpack/umfpack.hpp"

namespace morlax::umfpack {

// The private tables (umfpack.hpp).
rt::ModuleRef g_status_table, g_info_index, g_info_int_fields, g_bool_fields, g_control_index, g_control_int_fields,
    g_control_bool_fields, g_strategy_codes, g_strategy_names, g_scale_codes, g_scale_names, g_ordering_codes,
    g_ordering_names, g_control_enums, g_info_enums, g_trans_codes, g_factor_fields;

namespace {

// Handed to the module as its docstring through kConfig; it is reStructuredText for help() and
// generated docs only, and no code reads it.
const char kModuleDoc[] = R"(
=====================================================================
Unsymmetric Multifrontal LU Decomposition (:mod:`morlax.umfpack`)
=====================================================================

.. currentmodule:: morlax.umfpack

.. versionadded:: 0.5.0

This module is an interface to the SuiteSparse UMFPACK package
(https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/UMFPACK), which
computes the LU factorization and solves systems of equations for sparse,
possibly non-symmetric, indefinite matrices.

Function Interface
==================

.. autosummary::
   :toctree: generated/

   umf_solve - Solve a linear system using the UMFPACK factorization.

Object Interface
================

.. autosummary::
   :toctree: generated/

   umf_factor - Compute the LU factorization of a sparse matrix.
   UMFFactor - An object-oriented interface to UMFPACK.
   UMFInfo - A dataclass to return UMFPACK info.
   UMFControl - A dataclass to set UMFPACK control parameters.

.. _umfpack-exceptions:

Warnings and Exceptions
=======================

.. autosummary::
   :toctree: generated/

   UMFPACKWarning
   UMFPACKSingularMatrixWarning
   UMFPACKDeterminantUnderflowWarning
   UMFPACKDeterminantOverflowWarning

   UMFPACKError
   UMFPACKOutOfMemoryError
   UMFPACKInvalidNumericObjectError
   UMFPACKInvalidSymbolicObjectError
   UMFPACKArgumentMissingError
   UMFPACKNonpositiveError
   UMFPACKInvalidMatrixError
   UMFPACKDifferentPatternError
   UMFPACKInvalidSystemError
   UMFPACKInvalidPermutationError
   UMFPACKInternalError
   UMFPACKFileIOError
   UMFPACKOrderingFailedError
   UMFPACKInvalidBlobError
   UMFPACKSingularMatrixError

References
==========
.. [1] SuiteSparse home page, https://people.engr.tamu.edu/davis/suitesparse.html
.. [2] UMFPACK sources, https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/UMFPACK
)";

// The example both docstrings open with, around their own import line.
constexpr char kExampleIntro[] = R"(Examples
--------
The 8-by-8 unsymmetric example matrix of T. A. Davis, "Direct Methods for
Sparse Linear Systems", SIAM, 2006:

>>> import numpy as np
>>> from scipy.sparse import csc_array
)";
// The row and column arrays hold 23 indices each, and the values are np.arange(1.0, 8.0), which
// gives 7 diagonal entries for positions (0,0) through (6,6), followed by np.ones(16) for the 16
// off-diagonal positions, so 7 + 16 = 23 values pair up with the indices; the int32 dtype is why
// the umf_factor example's repr reports 'int32' indices.
constexpr char kExampleMatrix[] = R"(>>> rows = np.array([0, 1, 2, 3, 4, 5, 6, 3, 6, 1, 6, 0, 2, 5, 7, 4, 7,
...                  0, 1, 3, 7, 5, 6], dtype=np.int32)
>>> cols = np.array([0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 2, 3, 3, 4, 4, 5, 5,
...                  6, 6, 6, 6, 7, 7], dtype=np.int32)
>>> vals = np.r_[np.arange(1.0, 8.0), np.ones(16)]
>>> A = csc_array((vals, (rows, cols)), shape=(8, 8))
)";

// Joined at compile time by rt::join_text from this head, the shared intro, its own import line,
// the shared matrix and its own doctest; kUMFFactor uses .data() of the result as a C string. The
// doctest unpacks the factor as L, U, p, q, r, the same order as the names in g_factor_fields.
constexpr auto kUMFFactorDoc = rt::join_text(R"(Compute the LU factorization of a sparse matrix using UMFPACK.

This function creates a :class:`UMFFactor` for ``A``, computes its numeric
factorization ``L U = P R A Q`` and returns the object.

Parameters
----------
A : (M, N) array_like or sparse array
    The matrix to factor, square or rectangular.
control : UMFControl, optional
    The settings of the factorization. If not provided, default parameters
    are used.
**kwargs
    Keyword arguments passed to :class:`UMFControl` when ``control`` is not
    provided, e.g. ``strategy="symmetric"``.

Returns
-------
factor : UMFFactor
    The factorization, holding a numeric factorization.

Raises
------
UMFPACKSingularMatrixWarning
    If the matrix is exactly singular.

See Also
--------
UMFFactor, UMFControl, umf_solve

Notes
-----
.. versionadded:: 0.5.0

)", kExampleIntro, ">>> from morlax.umfpack import umf_factor\n", kExampleMatrix, R"(>>> lu = umf_factor(A)
>>> lu
<UMFFactor numeric factor of dtype 'float64' with 'int32' indices:
    L: (8, 8) with 15 stored elements
    U: (8, 8) with 16 stored elements>

The factors satisfy ``L U = P R A Q``:

>>> L, U, p, q, r = lu
>>> PRAQ = (r[:, np.newaxis] * A.toarray())[p][:, q]
>>> np.allclose((L @ U).toarray(), PRAQ)
True
>>> b = A @ np.arange(8)
>>> np.allclose(lu.solve(b), np.arange(8))
True
)");

// Built the same way as kUMFFactorDoc. The trans choices "N", "T" and "H" are the keys of
// g_trans_codes, and the rhs_batch_size default of 100 repeats the default in
// UmfSolveArgs::kParams, so a change to either must be made in both places.
constexpr auto kUMFSolveDoc = rt::join_text(R"(Solve a linear system using UMFPACK.

Parameters
----------
A : (N, N) array_like or sparse array
    The square matrix of the system.
b : (N,) or (N, K) ndarray or sparse array
    The right-hand side.
trans : {"N", "T", "H"}, optional
    The system to solve: "N" for :math:`A x = b`, "T" for
    :math:`A^T x = b`, "H" for :math:`A^H x = b`. "T" and "H" are
    equivalent for a real ``A``. Default is "N".
rhs_batch_size : int, optional
    For a 2-D sparse ``b``, the number of columns solved at a time. A larger
    value converts more columns to dense arrays at once. Default is 100.
control : UMFControl, optional
    The settings of the factorization. If not provided, default parameters
    are used.
**kwargs
    Keyword arguments passed to :class:`UMFControl` when ``control`` is not
    provided.

Returns
-------
x : ndarray or sparse array
    The solution, of the same type and shape as ``b``.

Raises
------
UMFPACKSingularMatrixError
    If the matrix is singular: its pivot ratio (``UMFInfo.rcond``) is zero.
UMFPACKSingularMatrixWarning
    If the matrix is nearly singular to working precision (a warning: the
    solution is still returned). Of the warnings raised while factoring and
    solving, only the last one is issued.
ValueError
    If ``A`` is not square, ``trans`` is not one of "N", "T" and "H", or
    ``b`` is not a 1-D or 2-D array or sparse array with N rows.
TypeError
    If ``b``'s dtype does not cast safely to the factored values' dtype
    (float64, or complex128 for a complex ``A``).

See Also
--------
umf_factor, UMFFactor.solve

Notes
-----
UMFPACK solves for one dense column at a time, so each column of a 2-D
``b`` is solved independently. A column-major (Fortran ordered) dense ``b``
saves a copy of each column (about 5% in time).

.. versionadded:: 0.5.0

)", kExampleIntro, ">>> from morlax.umfpack import umf_solve\n", kExampleMatrix, R"(>>> b = A @ np.arange(8)
>>> x = umf_solve(A, b)
>>> np.allclose(x, np.arange(8))
True
)");

// ---- status translation ---------------------------------------------------------

int translate(int status, PyObject*) noexcept {
    // This is the callback that handle_errors passes to rt::handle_status, and its second argument
    // is ignored. It gives report_status the status table, the name of the base error class and a
    // generic message as the fallback.
    return rt::report_status(g_status_table.get(), status, "UMFPACKError",
                             "An unknown UMFPACK error occurred.");
}

// ---- module functions -------------------------------------------------------------

// control, or UMFControl(**kwargs) when control is None.
rt::Ref control_from(PyObject* control, PyObject* kwargs) {
    // A control that is given explicitly is used as it is, and any **kwargs are then silently
    // ignored; keywords only configure a fresh UMFControl.
    if (control != Py_None) return rt::borrow(control);
    // UMFControl is looked up among the module globals by name, where ready_record_types added
    // ControlType.
    rt::Ref cls = rt::global("UMFControl");
    // kwargs is null when the caller passed no keywords, and an empty dict takes its place;
    // otherwise a copy is passed, so the call never holds the caller's own dict.
    rt::Ref kw = kwargs ? rt::steal(PyDict_Copy(kwargs)) : rt::steal(PyDict_New());
    rt::Ref empty = rt::steal(PyTuple_New(0));
    // If any of the three allocations or lookups fails, its Python error is already set, and the
    // null result lets the caller report it.
    if (!cls || !kw || !empty) return nullptr;
    // Calling UMFControl(**kw) runs control_init in records.cpp, which resets every entry to the
    // library defaults and then applies each keyword as an attribute; an unknown name raises
    // KeyError.
    return rt::steal(PyObject_Call(cls.get(), empty.get(), kw.get()));
}

// Builds UMFFactor(A, control) and returns what its factorize() method returns, so umf_factor
// hands back whatever factorize returns. Each step runs only if the previous one succeeded, so a
// null result always has exactly one Python error set.
rt::Ref factored(PyObject* A, PyObject* control) {
    rt::Ref cls = rt::global("UMFFactor");
    rt::Ref factor = cls ? rt::call(cls.get(), {A, control}) : rt::Ref();
    return factor ? rt::call_method(factor.get(), "factorize", {}) : rt::Ref();
}

// A is positional and control is keyword-only with a default of None. Other keywords are collected
// into kwargs for UMFControl, and RT_POSITIONS gives each named parameter its slot in args.
struct UmfFactorArgs {
    static constexpr char kParams[] = "A, *, control=None, **kwargs";
    RT_POSITIONS(A, control);
};

// The factor-only one-call function: it resolves the control, then factors, and returns the new
// reference or the runtime's failure value with the error already set.
PyObject* umf_factor_impl(PyObject* const* args, PyObject* kwargs) {
    using P = UmfFactorArgs;
    rt::Ref control = control_from(args[P::control], kwargs);
    rt::Ref factor = control ? factored(args[P::A], control.get()) : rt::Ref();
    return factor ? factor.release() : RT_FAIL();
}

struct UmfSolveArgs {
    static constexpr char kParams[] = "A, b, *, trans='N', rhs_batch_size=100, control=None, **kwargs";
    RT_POSITIONS(A, b, trans, rhs_batch_size, control);
};

// The order of steps is: parse the batch size, resolve the control, open a warning capture,
// factor, then solve. The capture spans both the factorization and the solve, so warnings from
// either step pass through it.
PyObject* umf_solve_impl(PyObject* const* args, PyObject* kwargs) {
    using P = UmfSolveArgs;
    PyObject *A = args[P::A], *b = args[P::b], *trans = args[P::trans];
    Py_ssize_t batch;
    // Converting first makes a non-integer batch size fail before any factorization work is done.
    // The value is not range-checked here; solve gets whatever integer was passed.
    if (!rt::to_ssize(args[P::rhs_batch_size], &batch)) return RT_FAIL();
    rt::Ref control = control_from(args[P::control], kwargs);
    if (!control) return RT_FAIL();
    // Per the function's docstring, of the warnings raised while factoring and solving only the
    // last one is issued; this capture around both steps is what collects them.
    rt::WarningCapture capture;
    // If entering fails, nothing is factored and no capture is left open.
    if (!capture.enter()) return RT_FAIL();
    rt::Ref factor = factored(A, control.get());
    rt::Ref solve = factor ? rt::attr(factor.get(), "solve") : rt::Ref();
    // Rebuilding the int means solve receives a plain Python int even when the argument was some
    // other integer-like object accepted by to_ssize.
    rt::Ref batch_obj = rt::steal(PyLong_FromSsize_t(batch));
    // This is the equivalent of factor.solve(b, trans=trans, rhs_batch_size=batch). It is skipped
    // if the factor, the bound method or the int is missing, and x then stays null.
    rt::Ref x = solve && batch_obj ? rt::call(solve.get(), {b}, {{"trans", trans}, {"rhs_batch_size", batch_obj.get()}})
                                   : rt::Ref();
    // exit runs on both the success and the failure path, so the capture is always closed. It is
    // told whether x was produced, and if it reports failure, x is dropped and the error is
    // returned instead.
    if (!capture.exit(bool(x))) return RT_FAIL();
    return x.release();
}

// Bound as a module function by rt::def in exec_module. The name, the qualified name and the
// parameter text must match what the docstring documents.
const rt::FuncSpec kUMFFactor{"umf_factor", "umf_factor", UmfFactorArgs::kParams, umf_factor_impl, RT_HERE,
                              rt::kPlain, kUMFFactorDoc.data()};
const rt::FuncSpec kUMFSolve{"umf_solve", "umf_solve", UmfSolveArgs::kParams, umf_solve_impl, RT_HERE, rt::kPlain,
                             kUMFSolveDoc.data()};

#ifdef MORLAX_TEST_HOOKS
// Test builds only: the `_testing` dict reaches the native-only status
// translation and private tables.
struct HandleErrorsArgs {
    // The hook takes one positional status code.
    static constexpr char kParams[] = "status";
    RT_POSITIONS(status);
};

// Converts the status to a C int and runs it through handle_errors, so tests can observe the
// warning or exception each status produces; a negative result means an exception is set.
PyObject* handle_errors_hook(PyObject* const* args, PyObject*) {
    int status;
    if (!rt::to_int(args[HandleErrorsArgs::status], &status) || handle_errors(status) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

PyObject* tables_hook(PyObject* const*, PyObject*) {
    // The format string has one "sO" pair for each key/table pair, in the order of the arguments
    // that follow, so adding a table means extending both. "O" adds a reference, so the returned
    // dict never takes the globals' own references.
    return Py_BuildValue("{sOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsO}", "_STATUS_TABLE", g_status_table.get(), "_INFO_INDEX",
                         g_info_index.get(), "_INFO_INT_FIELDS", g_info_int_fields.get(), "_BOOL_FIELDS",
                         g_bool_fields.get(), "_CONTROL_INDEX", g_control_index.get(), "_CONTROL_INT_FIELDS",
                         g_control_int_fields.get(), "_CONTROL_BOOL_FIELDS", g_control_bool_fields.get(),
                         "_STRATEGY_CODES", g_strategy_codes.get(), "_STRATEGY_NAMES", g_strategy_names.get(),
                         "_SCALE_CODES", g_scale_codes.get(), "_SCALE_NAMES", g_scale_names.get(), "_ORDERING_CODES",
                         g_ordering_codes.get(), "_ORDERING_NAMES", g_ordering_names.get(), "_CONTROL_ENUMS",
                         g_control_enums.get(), "_INFO_ENUMS", g_info_enums.get(), "_TRANS_CODES",
                         g_trans_codes.get());
}

// bind_testing exposes these under the module's _testing namespace only in builds that define
// MORLAX_TEST_HOOKS.
const rt::FuncSpec kHooks[] = {
    {"handle_errors", "_testing.handle_errors", HandleErrorsArgs::kParams, handle_errors_hook, RT_HERE},
    {"tables", "_testing.tables", "", tables_hook, RT_HERE, rt::kNoArgs},
};
#endif

// ---- start-up ------------------------------------------------------------------------

struct ClassDef {
    const char* name;
    const char* bases[2];  // module classes by name, or builtins; unused slot null
    // doc becomes the docstring of the exception or warning class.
    const char* doc;
};

// Creates and binds each warning and exception class in table order through rt::def_exception, and
// stops at the first failure with the error set.
bool def_classes(rt::Init& init) {
    // The class names must match the names used in build_status_table's rows.
    // UMFPACKOutOfMemoryError also derives from MemoryError, so `except MemoryError` catches it,
    // and every warning derives from Warning, so the warnings filters apply to it.
    static const ClassDef classes[] = {
        {"UMFPACKWarning", {"Warning"}, "A warning occurred in a UMFPACK routine."},
        {"UMFPACKSingularMatrixWarning", {"UMFPACKWarning"}, "A singular matrix was encountered in a UMFPACK routine."},
        {"UMFPACKDeterminantUnderflowWarning", {"UMFPACKWarning"},
         "A determinant underflow was encountered in a UMFPACK routine."},
        {"UMFPACKDeterminantOverflowWarning", {"UMFPACKWarning"},
         "A determinant overflow was encountered in a UMFPACK routine."},
        {"UMFPACKError", {"Exception"}, "An error occurred in a UMFPACK routine."},
        {"UMFPACKOutOfMemoryError", {"MemoryError", "UMFPACKError"}, "UMFPACK ran out of memory."},
        {"UMFPACKInvalidNumericObjectError", {"UMFPACKError"},
         "An invalid Numeric object was passed to a UMFPACK routine."},
        {"UMFPACKInvalidSymbolicObjectError", {"UMFPACKError"},
         "An invalid Symbolic object was passed to a UMFPACK routine."},
        {"UMFPACKArgumentMissingError", {"UMFPACKError"}, "A required argument was missing in a UMFPACK routine."},
        {"UMFPACKNonpositiveError", {"UMFPACKError"}, "A non-positive value for n was passed to a UMFPACK routine."},
        {"UMFPACKInvalidMatrixError", {"UMFPACKError"}, "An invalid matrix was passed to a UMFPACK routine."},
        {"UMFPACKDifferentPatternError", {"UMFPACKError"},
         "A matrix with a different nonzero pattern was passed to a UMFPACK routine."},
        {"UMFPACKInvalidSystemError", {"UMFPACKError"}, "An invalid system type was passed to a UMFPACK routine."},
        {"UMFPACKInvalidPermutationError", {"UMFPACKError"}, "An invalid permutation was passed to a UMFPACK routine."},
        {"UMFPACKInternalError", {"UMFPACKError"}, "An internal error occurred in a UMFPACK routine."},
        {"UMFPACKFileIOError", {"UMFPACKError"}, "A file I/O error occurred in a UMFPACK routine."},
        {"UMFPACKOrderingFailedError", {"UMFPACKError"}, "The ordering algorithm failed in a UMFPACK routine."},
        {"UMFPACKInvalidBlobError", {"UMFPACKError"}, "An invalid blob was passed to a UMFPACK routine."},
        {"UMFPACKSingularMatrixError", {"UMFPACKError"}, "A singular matrix was encountered in a UMFPACK routine."},
    };
    for (const ClassDef& c : classes) {
        // Bound one by one: later classes name earlier ones as bases.
        PyObject* first = rt::global_borrowed(c.bases[0]);
        // Rows that list a single base leave bases[1] zero-initialised by the aggregate, and that
        // null is what selects the single-base branch.
        PyObject* second = c.bases[1] ? rt::global_borrowed(c.bases[1]) : nullptr;
        // The two-base form gives multiple inheritance, for example
        // UMFPACKOutOfMemoryError(MemoryError, UMFPACKError). Bases are looked up by name, so a
        // builtin such as Warning or a class defined by an earlier row both resolve.
        bool ok = c.bases[1] ? rt::def_exception(init, c.name, {first, second}, c.doc)
                             : rt::def_exception(init, c.name, {first}, c.doc);
        // Stopping here leaves the classes already defined bound and returns false to exec_module.
        if (!ok) return false;
    }
    return true;
}

// Maps each library status code to the name of the class that reports it and to a message. The
// library's warning codes are positive and its error codes negative. UMFPACKSingularMatrixError
// has no row, so no status maps to it through this table.
bool build_status_table() {
    static const rt::StatusRow entries[] = {
        {UMFPACK_WARNING_singular_matrix, "UMFPACKSingularMatrixWarning", "Matrix is singular."},
        {UMFPACK_WARNING_determinant_underflow, "UMFPACKDeterminantUnderflowWarning", "Determinant underflow."},
        {UMFPACK_WARNING_determinant_overflow, "UMFPACKDeterminantOverflowWarning", "Determinant overflow."},
        {UMFPACK_ERROR_out_of_memory, "UMFPACKOutOfMemoryError", "Out of memory."},
        {UMFPACK_ERROR_invalid_Numeric_object, "UMFPACKInvalidNumericObjectError", "Invalid Numeric object."},
        {UMFPACK_ERROR_invalid_Symbolic_object, "UMFPACKInvalidSymbolicObjectError", "Invalid Symbolic object."},
        {UMFPACK_ERROR_argument_missing, "UMFPACKArgumentMissingError", "A required argument is missing."},
        {UMFPACK_ERROR_n_nonpositive, "UMFPACKNonpositiveError", "Input N is non-positive."},
        {UMFPACK_ERROR_invalid_matrix, "UMFPACKInvalidMatrixError", "Invalid matrix."},
        {UMFPACK_ERROR_different_pattern, "UMFPACKDifferentPatternError",
         "Matrix has different nonzero pattern than the matrix that was usedfor the symbolic analysis."},
        {UMFPACK_ERROR_invalid_system, "UMFPACKInvalidSystemError",
         "Invalid system type argument, or the matrix is not square."},
        {UMFPACK_ERROR_invalid_permutation, "UMFPACKInvalidPermutationError", "Invalid permutation."},
        {UMFPACK_ERROR_internal_error, "UMFPACKInternalError", "An internal error occurred."},
        {UMFPACK_ERROR_file_IO, "UMFPACKFileIOError", "A file I/O error occurred."},
        {UMFPACK_ERROR_ordering_failed, "UMFPACKOrderingFailedError", "The ordering algorithm failed."},
        {UMFPACK_ERROR_invalid_blob, "UMFPACKInvalidBlobError", "Invalid blob."},
    };
    // rt::status_table builds the Python-side table from the rows; translate later reads it
    // through g_status_table.
    rt::Ref table = rt::status_table(entries);
    if (!table) return false;
    // The global is set only on success, so a failed build leaves it empty rather than
    // half-filled.
    g_status_table = table;
    return true;
}

bool build_trans_codes() {
    // "N" maps to UMFPACK_A (A x = b), "T" to UMFPACK_Aat, the array transpose, and "H" to
    // UMFPACK_At, the conjugate transpose. For a real A the last two give the same system, as the
    // solve docstring says.
    g_trans_codes = rt::steal(Py_BuildValue("{sisisi}", "N", UMFPACK_A, "T", UMFPACK_Aat, "H", UMFPACK_At));
    // These are the five field names of a factor, in the order the umf_factor example unpacks
    // them: L, U, perm_r, perm_c, rscale.
    g_factor_fields = rt::steal(Py_BuildValue("(sssss)", "L", "U", "perm_r", "perm_c", "rscale"));
    // Both calls run before the check; either one being null means Py_BuildValue left an error
    // set.
    return g_trans_codes && g_factor_fields;
}

// Formats the shared _REPORT_DOC template into the docstrings of UMFFactor.report_symbolic and
// UMFFactor.report_numeric, with kind set to "symbolic" and "numeric" respectively. exec_module
// binds _REPORT_DOC just before calling this function.
bool fill_report_docs() {
    PyObject* factor = reinterpret_cast<PyObject*>(&FactorType);
    rt::Ref symbolic = rt::attr(factor, "report_symbolic");
    rt::Ref numeric = rt::attr(factor, "report_numeric");
    // Each of these may be null, and the chained && below checks them before any of them is used.
    rt::Ref word_symbolic = rt::str("symbolic"), word_numeric = rt::str("numeric");
    return symbolic && numeric && word_symbolic && word_numeric &&
           rt::fill_doc(symbolic.get(), "_REPORT_DOC", {{"kind", word_symbolic.get()}}) &&
           rt::fill_doc(numeric.get(), "_REPORT_DOC", {{"kind", word_numeric.get()}});
}

// Gives UMFFactor.report_control the same docstring as UMFControl.report. It needs report
// installed on ControlType (install_record_methods) and report_control on FactorType
// (install_factor_methods), and exec_module runs both of those first.
bool share_control_report_doc() {
    rt::Ref report = rt::attr(reinterpret_cast<PyObject*>(&ControlType), "report");
    rt::Ref doc = report ? rt::attr(report.get(), "__doc__") : rt::Ref();
    rt::Ref target = rt::attr(reinterpret_cast<PyObject*>(&FactorType), "report_control");
    // The setattr is tried only after all three lookups have succeeded, so a failed lookup reports
    // its own error.
    return doc && target && PyObject_SetAttrString(target.get(), "__doc__", doc.get()) == 0;
}

// Start-up runs these steps in this order because later steps read what earlier ones bind: the
// imports come before any code that looks the names up, the classes before the status table that
// names them, the record tables before the record methods, and the report docstrings after both
// method sets are installed.
int exec_module(rt::Init& init) {
    // numpy and the scipy.sparse names are bound as module globals, for code that looks them up by
    // name.
    RT_STMT(init, init.import_as("numpy", "np"));
    RT_STMT(init, init.from_import("scipy.sparse",
                                   {"issparse", "csr_array", "csc_array", "hstack", "SparseEfficiencyWarning"}));
    RT_STMT(init, init.import_as("warnings", "warnings"));
    // Binds validate_csc_input from the package's utils module into the module's globals.
    RT_STMT(init, init.from_import("utils", "validate_csc_input", 1));
    // The exception classes must exist before build_status_table, whose rows name them.
    RT_STMT(init, def_classes(init));
    RT_STMT(init, build_status_table());
    // The index and enum tables built here are what control_read, info_read and control_setattro
    // look fields up in.
    RT_STMT(init, build_record_tables(init));
    RT_STMT(init, install_record_methods());
    RT_STMT(init, build_trans_codes());
    RT_STMT(init, install_factor_methods());
    // _REPORT_DOC must be bound before fill_report_docs on the next line formats it.
    RT_STMT(init, init.bind("_REPORT_DOC", rt::str(kReportDoc)));
    RT_STMT(init, fill_report_docs());
    RT_STMT(init, share_control_report_doc());
    RT_STMT(init, rt::def(init, kUMFFactor));
    RT_STMT(init, rt::def(init, kUMFSolve));
    // The name matches the first entry of kInfoPickling, so a pickled UMFInfo finds its unpickler
    // as this module attribute.
    RT_STMT(init, init.bind("_unpickle_UMFInfo", info_unpickle_function()));
    // Registers the public one-call functions for the runtime's test registry.
    RT_STMT(init, init.bind_test_registry({"umf_factor", "umf_solve"}));
#ifdef MORLAX_TEST_HOOKS
    RT_STMT(init, rt::bind_testing(init, kHooks));
#endif
    return 0;
}

// Imports the NumPy C API and readies the factor and record types before exec_module uses them.
// ready_record_types also adds UMFInfo and UMFControl to the module.
int prepare(PyObject* module) {
    if (PyArray_ImportNumPyAPI() < 0) return RT_FAIL_INT();
    // A failure here returns before the size check, with the failing step's error set.
    if (!ready_record_types(module) || !ready_factor_type(module)) return RT_FAIL_INT();
    // The arrays this module builds and reads must be the running NumPy's.
    if (PyArray_Type.tp_basicsize < static_cast<Py_ssize_t>(sizeof(PyArrayObject_fields))) {
        // A running ndarray type smaller than the compiled PyArrayObject_fields layout would make
        // field reads through that layout go past the end of the object, so import stops here.
        PyErr_SetString(PyExc_ImportError, "numpy.ndarray or numpy.dtype has an incompatible size");
        return RT_FAIL_INT();
    }
    return 0;
}

// The module is named "umfpack", with exec_module as its execution step and prepare as the
// preparation step passed to the runtime.
const rt::ModuleConfig kConfig{"umfpack", kModuleDoc, exec_module, __FILE__, prepare};

}  // namespace

// The shared entry point that turns a library status into a Python warning or exception. translate
// is given a null context, and a negative return means an exception is set, which is how the test
// hook reads it.
int handle_errors(int status) noexcept { return rt::handle_status(status, translate, nullptr, RT_HERE); }

}  // namespace morlax::umfpack

// Python finds this function by the extension's name, so "umfpack" here must match the module's
// file name.
PyMODINIT_FUNC PyInit_umfpack(void) { return rt::module_init(morlax::umfpack::kConfig); }
