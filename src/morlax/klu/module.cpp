// morlax.klu: sparse LU factorization of square matrices with KLU, with
// refactorization, dense and sparse solves and extraction of the factors.
// This source holds the start-up, the status translation and the one-call
// functions.
#define MORLAX_KLU_IMPORTS_NUMPY
#include "klu/klu.hpp"
#include "runtime/record_type.hpp"
#ifdef MORLAX_TEST_HOOKS
#include "shared/condition.hpp"
#endif

namespace morlax::klu {

// ===========================================================================
// Native-only tables (module tables, runtime/ref.hpp).

namespace {

// Maps each KLU status code to the exception or warning class name and message used to report it;
// build_error_table fills it during start-up, and until then translate_status sees an empty
// reference.
rt::ModuleRef g_klu_errors;  // status -> (class, text)

}  // namespace

// Maps scale names to KLU scale codes, from -1 ("none_no_check") to 2 ("max"); filled by
// build_name_tables.
rt::ModuleRef g_klu_scales;      // name -> code
// Maps ordering names to KLU ordering codes, from 0 ("AMD") to 3 ("user_func"); filled by
// build_name_tables.
rt::ModuleRef g_klu_orderings;   // name -> code
// A Python list of the eight setting names, in the order build_name_tables writes them.
rt::ModuleRef g_control_fields;  // the eight KLUControl setting names

// ===========================================================================
// Status translation: every KLU status goes through here.

namespace {

// Gives rt::report_status the status table, with KLUError and a generic message as the fallback
// class and text. The second argument is accepted to fit the translator signature but is not used.
int translate_status(int status, PyObject*) noexcept {
    return rt::report_status(g_klu_errors.get(), status, "KLUError", "An unknown KLU error occurred.");
}

}  // namespace

// Called with every status the KLU wrappers get back. The hook below treats a negative return as a
// raised error. No context object is passed, so translate_status receives nullptr as its second
// argument.
int handle_errors(int status) { return rt::handle_status(status, translate_status, nullptr, RT_HERE); }

// Raises KLUError with a fixed message by looking the class up among the module's globals; if that
// lookup returns null, no exception is set here.
void raise_klu_error(const char* text) {
    if (PyObject* cls = rt::global_borrowed("KLUError")) PyErr_SetString(cls, text);
}

namespace {

// ===========================================================================
// Module functions.

// The matrix that the examples of both module functions factor.
#define KLU_EXAMPLE_MATRIX                                                          \
    ">>> rows = np.array([0, 1, 2, 3, 4, 5, 6, 3, 6, 1, 6, 0, 2, 5, 7, 4, 7,\n"     \
    "...                  0, 1, 3, 7, 5, 6], dtype=np.int32)\n"                     \
    ">>> cols = np.array([0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 2, 3, 3, 4, 4, 5, 5,\n"     \
    "...                  6, 6, 6, 6, 7, 7], dtype=np.int32)\n"                     \
    ">>> vals = np.ones(23)\n"                                                      \
    ">>> vals[:7] = np.arange(1.0, 8.0)\n"                                          \
    ">>> A = csc_array((vals, (rows, cols)), shape=(8, 8))\n"                       \
    ">>> A.nnz\n"                                                                   \
    "23\n"

// Docstring of klu_factor. The shared example macro is spliced between the two raw strings, so
// this example and klu_solve's factor the same 8x8 matrix with 23 stored entries.
const char kKluFactorDoc[] = R"(Compute the LU factorization of a sparse matrix using KLU.

Parameters
----------
A : (N, N) sparse array
    The square matrix to factor: any object convertible to a CSC array.
control : KLUControl, optional
    Settings of the analysis and factorization.  When it is given, the
    keyword arguments are ignored.
**kwargs
    Settings of a new :class:`KLUControl` (for example ``tol=0.1`` or
    ``ordering="COLAMD"``), used only when ``control`` is None.

Returns
-------
factor : KLUFactor
    The numeric factorization L U + F = R P A Q of A.

Raises
------
KLUSingularMatrixWarning
    If A is singular (a warning: the factor is still returned).
ValueError
    If A is not square or not a valid sparse matrix.

See Also
--------
klu_solve, KLUFactor, KLUControl

Examples
--------
>>> import numpy as np
>>> from scipy.sparse import csc_array
>>> from morlax.klu import klu_factor
)" KLU_EXAMPLE_MATRIX R"(>>> lu = klu_factor(A)
>>> lu
<KLUFactor numeric factor of dtype 'float64' with 'int32' indices:
    L: (8, 8) with 16 stored elements
    U: (8, 8) with 17 stored elements>
>>> L, U, p, q, r, F, blocks = lu
>>> PAQ = (A[p][:, q] * r[:, np.newaxis]).toarray()
>>> np.allclose((L @ U + F).toarray(), PAQ)
True
>>> x = np.arange(8.0)
>>> np.allclose(lu.solve(A @ x), x)
True
)";

// Docstring of klu_solve; its example reuses the same spliced matrix and checks that solving A @
// arange(8) gives back arange(8).
const char kKluSolveDoc[] = R"(Solve a linear system using KLU.

Factors A and solves A x = b (or x A = b with ``transpose=True``) in one
call.  When the factorization and the solve issue warnings, only the last
one is shown.

Parameters
----------
A : (N, N) sparse array
    The square matrix: any object convertible to a CSC array.
b : (N,) or (N, K) ndarray or sparse array
    The right-hand side; with ``transpose=True`` a 2-D b has shape (K, N).
control : KLUControl, optional
    Settings of the factorization.  When it is given, the keyword arguments
    are ignored.
transpose : bool, optional
    Solve x A = b instead of A x = b.
rhs_batch_size : int, optional
    For a 2-D sparse b, the number of columns solved at a time.
**kwargs
    Settings of a new :class:`KLUControl`, used only when ``control`` is
    None.

Returns
-------
x : ndarray or csc_array
    The solution, with the shape of b; sparse when b is sparse.

Raises
------
ValueError
    If A is not square or not a valid sparse matrix; if b is not an
    ndarray or sparse array of one or two dimensions whose length along
    the solved axis is A's order; if ``rhs_batch_size`` is below 1 for a
    2-D sparse b; or if a setting has an invalid value.
TypeError
    If b's dtype cannot be cast safely to A's, or ``control`` is not a
    :class:`KLUControl`.
KeyError
    If a keyword argument names no :class:`KLUControl` setting.
KLUError
    If A is singular to working precision; its subclasses
    (KLUOutOfMemoryError, KLUInvalidError, KLUOverflowError) if the library
    fails.
KLUOverflowError
    If A has 32-bit indices and b (for a sparse b, a batch of
    ``rhs_batch_size`` right-hand sides) has more entries than 32-bit index
    arithmetic can address: a matrix with 64-bit indices lifts the limit.
KLUSingularMatrixWarning
    If A is nearly singular (a warning: x is still returned).

See Also
--------
klu_factor, KLUFactor.solve

Examples
--------
>>> import numpy as np
>>> from scipy.sparse import csc_array
>>> from morlax.klu import klu_solve
)" KLU_EXAMPLE_MATRIX R"(>>> x = np.arange(8.0)
>>> b = A @ x
>>> np.allclose(klu_solve(A, b), x)
True
)";

#ifdef MORLAX_TEST_HOOKS
// Test builds only: the `_testing` dict reaches native-only routines.
struct HandleErrorsArgs {
    // Parameter spec parsed by the runtime; RT_POSITIONS gives the index of each name in the args
    // array.
    static constexpr char kParams[] = "status";
    RT_POSITIONS(status);
};

// Test hook: converts the status to a C int and runs it through handle_errors, so tests can check
// which exception or warning each code produces.
PyObject* handle_errors_hook(PyObject* const* args, PyObject*) {
    int status;
    if (!rt::to_int(args[HandleErrorsArgs::status], &status) || handle_errors(status) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

struct FailAllocationArgs {
    static constexpr char kParams[] = "n";
    RT_POSITIONS(n);
};

// Test hook: stores n in g_fail_allocation exactly as given, with no range check.
PyObject* fail_allocation_hook(PyObject* const* args, PyObject*) {
    long n;
    if (!rt::to_legacy_int(args[FailAllocationArgs::n], &n)) return RT_FAIL();
    g_fail_allocation = n;
    Py_RETURN_NONE;
}

struct CodeNamesArgs {
    static constexpr char kParams[] = "code";
    RT_POSITIONS(code);
};

// Test hook: looks up the same integer as an ordering name and as a scale name and returns both as
// an (ordering, scale) tuple; if either lookup fails, the whole call fails.
PyObject* names_hook(PyObject* const* args, PyObject*) {
    int code;
    if (!rt::to_int(args[CodeNamesArgs::code], &code)) return RT_FAIL();
    Ref ordering = ordering_name(code), scale = scale_name(code);
    if (!ordering || !scale) return RT_FAIL();
    return PyTuple_Pack(2, ordering.get(), scale.get());
}

// check_rcond(rcond, threshold): the shared condition check, raising
// ArithmeticError with the failing column's suffix, warning RuntimeWarning.
struct CheckRcondArgs {
    static constexpr char kParams[] = "rcond, threshold";
    RT_POSITIONS(rcond, threshold);
};

// Test hook for the shared condition check. It passes ArithmeticError, RuntimeWarning and a fixed
// column suffix, so tests can tell this check's classes apart from the KLU ones.
PyObject* check_rcond_hook(PyObject* const* args, PyObject*) {
    double rcond, threshold;
    if (!rt::to_double(args[CheckRcondArgs::rcond], &rcond) ||
        !rt::to_double(args[CheckRcondArgs::threshold], &threshold) ||
        morlax::check_rcond(rcond, threshold, PyExc_ArithmeticError, " Failed on column 3.", PyExc_RuntimeWarning) < 0)
        return RT_FAIL();
    Py_RETURN_NONE;
}

// Functions published in the `_testing` dict of test builds, each given with its public name,
// qualified name, parameter spec and implementation.
const rt::FuncSpec kHooks[] = {
    {"handle_errors", "_testing.handle_errors", HandleErrorsArgs::kParams, handle_errors_hook, RT_HERE},
    {"check_rcond", "_testing.check_rcond", CheckRcondArgs::kParams, check_rcond_hook, RT_HERE},
    {"fail_allocation", "_testing.fail_allocation", FailAllocationArgs::kParams, fail_allocation_hook, RT_HERE},
    {"code_names", "_testing.code_names", CodeNamesArgs::kParams, names_hook, RT_HERE},
    {"packed_l", "_testing.packed_l", PackedLArgs::kParams, packed_l_hook, RT_HERE},
};
#endif

// Resolves the settings to use. An explicit control is returned as is, and kwargs are ignored.
// When control is None, KLUControl(**kwargs) is built, and a null kwargs gives the defaults.
// Callers run check_control first, because nothing here checks the type of an explicit control.
Ref control_from(PyObject* control, PyObject* kwargs) {
    if (control != Py_None) return rt::borrow(control);
    // PyObject_Call needs a positional tuple even though there are no positional arguments; if
    // creating it fails, the null Ref signals the error.
    Ref empty = Ref::steal(PyTuple_New(0));
    return empty ? Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(&KLUControlType), empty.get(), kwargs))
                 : Ref();
}

// KLUFactor(A, control).factorize(A)
Ref new_factored(PyObject* A, PyObject* control) {
    // Builds KLUFactor(A, control) and then calls its factorize(A), so A is passed twice. The
    // caller gets factorize's return value, not the object built here.
    Ref factor = Ref::steal(
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&KLUFactorType), A, control, nullptr));
    return factor ? rt::call_method(factor.get(), "factorize", {A}) : Ref();
}

struct KluFactorArgs {
    static constexpr char kParams[] = "A, *, control=None, **kwargs";
    RT_POSITIONS(A, control);
};

// Implements klu_factor: it validates the control argument, resolves the settings, then factors A.
// Each step runs only if the one before it succeeded, and release() hands the new reference to the
// caller.
PyObject* klu_factor_impl(PyObject* const* args, PyObject* kwargs) {
    using P = KluFactorArgs;
    if (!check_control(args[P::control])) return RT_FAIL();
    Ref control = control_from(args[P::control], kwargs);
    Ref result = control ? new_factored(args[P::A], control.get()) : Ref();
    return result ? result.release() : RT_FAIL();
}

struct KluSolveArgs {
    static constexpr char kParams[] = "A, b, *, control=None, transpose=False, rhs_batch_size=100, **kwargs";
    RT_POSITIONS(A, b, control, transpose, rhs_batch_size);
};

// Implements klu_solve by building a factor the same way klu_factor does and then calling its
// solve method with b, transpose and rhs_batch_size as keywords.
PyObject* klu_solve_impl(PyObject* const* args, PyObject* kwargs) {
    using P = KluSolveArgs;
    PyObject* A = args[P::A];
    PyObject* b = args[P::b];
    // rt::truth returns a negative value when evaluating truthiness raises, and that case is
    // rejected together with the other argument checks below.
    int transpose = rt::truth(args[P::transpose]);
    int64_t batch;
    // All arguments are converted and checked before any factoring starts, so a bad transpose or
    // batch value fails without doing any numeric work.
    if (transpose < 0 || !rt::to_int64(args[P::rhs_batch_size], &batch) || !check_control(args[P::control]))
        return RT_FAIL();
    Ref control = control_from(args[P::control], kwargs);
    if (!control) return RT_FAIL();
    // Warnings from both the factorization and the solve are captured between enter and exit; this
    // is how only the last warning is shown, as the docstring states.
    rt::WarningCapture capture;
    if (!capture.enter()) return RT_FAIL();
    Ref x;
    {
        Ref factored = new_factored(A, control.get());
        Ref solve = factored ? rt::attr(factored.get(), "solve") : Ref();
        // The batch size is turned back into a Python int here with no range check; a value below
        // 1 is rejected, if at all, inside solve.
        Ref batch_obj = Ref::steal(PyLong_FromLongLong(batch));
        if (solve && batch_obj)
            x = rt::call(solve.get(), {b},
                         {{"transpose", transpose ? Py_True : Py_False}, {"rhs_batch_size", batch_obj.get()}});
    }
    // exit is told whether the solve produced a result, and a false return from exit fails the
    // call even when x was computed.
    if (!capture.exit(bool(x))) return RT_FAIL();
    return x.release();
}

// Registration entries for the two public functions, each pairing its name, parameter spec and
// implementation with its docstring.
const rt::FuncSpec kKluFactor{"klu_factor", "klu_factor", KluFactorArgs::kParams, klu_factor_impl, RT_HERE,
                              rt::kPlain, kKluFactorDoc};
const rt::FuncSpec kKluSolve{"klu_solve", "klu_solve", KluSolveArgs::kParams, klu_solve_impl, RT_HERE, rt::kPlain,
                             kKluSolveDoc};

// ===========================================================================
// Module start-up.

const char kModuleDoc[] = R"(
===========================================================
KLU Sparse LU Decomposition (:mod:`morlax.klu`)
===========================================================

.. currentmodule:: morlax.klu

.. versionadded:: 0.5.0

An interface to the SuiteSparse `KLU <https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/KLU>`_
package, which computes the LU factorization and solves systems of equations
for sparse, possibly non-symmetric, indefinite matrices.

Function Interface
==================

.. autosummary::
   :toctree: generated/
   :nosignatures:

   klu_solve - Solve a linear system using the KLU factorization.

Object Interface
================

.. autosummary::
   :toctree: generated/
   :nosignatures:

   klu_factor - Compute the LU factorization of a sparse matrix.
   KLUFactor - An object-oriented interface to KLU.
   KLUInfo - A dataclass to return KLU info.
   KLUControl - A dataclass to set KLU control parameters.

.. _klu-exceptions:

Warnings and Exceptions
=======================

.. autosummary::
   :toctree: generated/

   KLUWarning
   KLUSingularMatrixWarning

   KLUError
   KLUOutOfMemoryError
   KLUInvalidError
   KLUOverflowError

References
==========

* `SuiteSparse homepage <https://people.engr.tamu.edu/davis/suitesparse.html>`_
* `SuiteSparse KLU <https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/KLU>`_
)";

}  // namespace

// Readies a type and adds it to the module under name. PyModule_AddObjectRef adds a new reference
// and does not steal one. Returns false with an exception set.
bool bind_type(PyObject* module, PyTypeObject* type, const char* name) {
    if (PyType_Ready(type) < 0) return false;
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

namespace {

// Start-up step: imports NumPy's C API, readies the record and factor types, then checks that the
// running numpy's ndarray and dtype are the very type objects the C API refers to.
int prepare(PyObject* module) {
    if (PyArray_ImportNumPyAPI() < 0) return RT_FAIL_INT();
    if (!ready_record_types(module) || !ready_factor_type(module)) return RT_FAIL_INT();
    // The arrays this module makes and reads must be the running NumPy's.
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    Ref ndarray = numpy ? rt::attr(numpy.get(), "ndarray") : Ref();
    Ref dtype = numpy ? rt::attr(numpy.get(), "dtype") : Ref();
    if (!ndarray || !dtype) return RT_FAIL_INT();
    // The types are compared by identity, so a different NumPy loaded at run time fails the import
    // instead of producing mismatched arrays.
    if (ndarray.get() != reinterpret_cast<PyObject*>(&PyArray_Type) ||
        dtype.get() != reinterpret_cast<PyObject*>(&PyArrayDescr_Type)) {
        PyErr_SetString(PyExc_ImportError, "numpy.ndarray or numpy.dtype is not the type this module was built for.");
        return RT_FAIL_INT();
    }
    return 0;
}

// Builds the status table from KLU's status codes: 1 (singular) maps to a warning class, and -2,
// -3 and -4 map to error classes. Status 0 has no row. The global is assigned only if building the
// table succeeds.
bool build_error_table() {
    // Static, so the rows live for the whole process and not just this call.
    static const rt::StatusRow entries[] = {
        {1, "KLUSingularMatrixWarning", "The matrix is singular."},
        {-2, "KLUOutOfMemoryError", "KLU ran out of memory."},
        {-3, "KLUInvalidError", "An invalid input was provided to KLU."},
        {-4, "KLUOverflowError", "The matrix is too large for KLU to handle."},
    };
    Ref table = rt::status_table(entries);
    if (!table) return false;
    g_klu_errors = table;
    return true;
}

// Fills the scale, ordering and setting-name tables, and succeeds only if all three objects were
// created.
bool build_name_tables() {
    g_klu_scales = rt::code_table({{"none_no_check", -1}, {"none", 0}, {"sum", 1}, {"max", 2}});
    g_klu_orderings = rt::code_table({{"AMD", 0}, {"COLAMD", 1}, {"user_perm", 2}, {"user_func", 3}});
    g_control_fields = Ref::steal(Py_BuildValue("[ssssssss]", "tol", "memgrow", "initmem_amd", "initmem", "maxwork",
                                                "btf", "ordering", "scale"));
    return g_klu_scales && g_klu_orderings && g_control_fields;
}

// Builds the module namespace. Each RT_STMT step stops start-up at the first failure, and their
// order matters: each base exception is defined before any subclass that looks it up by name.
int exec_module(rt::Init& init) {
    RT_STMT(init, init.from_import("copy", "deepcopy"));
    RT_STMT(init, init.import_as("numpy", "np"));
    RT_STMT(init, init.from_import("scipy.sparse", {"issparse", "csc_array", "hstack"}));
    RT_STMT(init, init.import_as("warnings", "warnings"));
    RT_STMT(init, init.from_import("utils", "validate_csc_input", 1));
    RT_STMT(init, init.bind_all({"KLUWarning", "KLUSingularMatrixWarning", "KLUError", "KLUOutOfMemoryError",
                                 "KLUInvalidError", "KLUOverflowError", "KLUInfo", "KLUControl", "KLUFactor",
                                 "klu_factor", "klu_solve"}));
    // KLUWarning must exist before KLUSingularMatrixWarning, whose base is found with
    // rt::global_borrowed.
    RT_STMT(init, rt::def_exception(init, "KLUWarning", {PyExc_Warning}, "Base warning for KLU-related warnings."));
    RT_STMT(init, rt::def_exception(init, "KLUSingularMatrixWarning", {rt::global_borrowed("KLUWarning")},
                                    "Warning raised when a singular matrix is encountered."));
    RT_STMT(init, rt::def_exception(init, "KLUError", {PyExc_Exception}, "Base exception for KLU-related errors."));
    // The KLU errors also inherit from the matching built-in class, so for example
    // KLUOutOfMemoryError can be caught as MemoryError or as KLUError.
    RT_STMT(init, rt::def_exception(init, "KLUOutOfMemoryError", {PyExc_MemoryError, rt::global_borrowed("KLUError")},
                                    "Exception raised when KLU runs out of memory."));
    RT_STMT(init, rt::def_exception(init, "KLUInvalidError", {rt::global_borrowed("KLUError")},
                                    "Exception raised for invalid inputs to KLU."));
    RT_STMT(init, rt::def_exception(init, "KLUOverflowError", {PyExc_OverflowError, rt::global_borrowed("KLUError")},
                                    "Exception raised when KLU encounters an overflow."));
    // The table is built only after every class it names has been defined.
    RT_STMT(init, build_error_table());
    // The record's repr guard is per thread; the module needs threading.
    RT_STMT(init, Ref::steal(PyImport_ImportModule("threading")) && rt::record_type_finish(&KLUInfoType));
    RT_STMT(init, build_name_tables());
    // Makes attempts to pickle KLUControl fail before the type is finished; the return value of
    // finish_type is not checked.
    RT_STMT(init, rt::install_pickle_refusal(&KLUControlType, "no default __reduce__ due to non-trivial construction"));
    rt::finish_type(&KLUControlType);
    // The factor methods are installed before the two functions that construct and call KLUFactor
    // are defined.
    RT_STMT(init, install_factor_methods());
    RT_STMT(init, rt::def(init, kKluFactor));
    RT_STMT(init, rt::def(init, kKluSolve));
    // Binds the function used when unpickling KLUInfo records.
    RT_STMT(init, init.bind("_unpickle_KLUInfo", rt::record_unpickle_function(&KLUInfoType)));
    RT_STMT(init, init.bind_test_registry({"klu_factor", "klu_solve"}));
#ifdef MORLAX_TEST_HOOKS
    RT_STMT(init, rt::bind_testing(init, kHooks));
#endif
    return 0;
}

// Module configuration: its name, docstring, exec step, source file and prepare step.
const rt::ModuleConfig kConfig{"klu", kModuleDoc, exec_module, __FILE__, prepare};

}  // namespace

}  // namespace morlax::klu

// CPython finds this initializer by the module name "klu"; all of the work happens in
// rt::module_init with the config above.
PyMODINIT_FUNC PyInit_klu(void) { return rt::module_init(morlax::klu::kConfig); }
