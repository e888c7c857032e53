// morlax.spqr start-up: the converters bound from morlax.cholmod, the status
// translation, the shared helpers around CHOLMOD headers, and the top-level
// statements in the order the module runs them.
#define MORLAX_SPQR_IMPORTS_NUMPY
#include "spqr.hpp"
#include "shared/csc_check.hpp"
#include "shared/index_extent.hpp"
#include "shared/index_values.hpp"
#include "runtime/status.hpp"

#include <climits>
#include <cstring>

namespace morlax::spqr {

// Converter entry points of morlax.cholmod; every field stays null until bind_converters has
// checked all eight capsules, and each is then set in the same pass.
Converters g_capi;
// Status table made by def_errors; translate_status reads it to pick the exception class and text
// for a library status.
rt::ModuleRef g_errors;
// Ordering name to SuiteSparseQR code. It is set by def_orderings together with g_ordering_names,
// so the two tables always come from the same set of pairs.
rt::ModuleRef g_orderings;
rt::ModuleRef g_ordering_names;
// Mode names built by prepare as a tuple of four str.
rt::ModuleRef g_allowed_modes;

namespace {

// ---------------------------------------------------------------------------
// Status translation.

int translate_status(int status, PyObject*) noexcept {
    // Looks the status up in the table def_errors built. SPQRError and the generic text are passed
    // for a status the table does not list.
    return rt::report_status(g_errors.get(), status, "SPQRError", "An unknown SPQR error occurred.");
}

}  // namespace

// Gives 0 to go on, or -1 with the exception set. The null is the unused context that
// translate_status receives as its second argument.
int handle_errors(int status) noexcept { return rt::handle_status(status, translate_status, nullptr, RT_HERE); }

// Finds SPQRError by its module-level name, so it can raise only after def_exceptions has bound
// that class.
void raise_spqr_error(const char* text) noexcept { rt::raise_global("SPQRError", text); }

// ---------------------------------------------------------------------------
// Headers, validation and result wrapping.

namespace {

// SuiteSparseQR reads ncol + 1 column pointers and the row indices they span
// without checks.  validate_csc_input trusts scipy's cached canonical flag,
// which an in-place change of the arrays leaves set, so the pattern is checked
// once more here: one vectorised pass over the entries, small beside the
// library's work.
template <class Int>
bool is_canonical(const cholmod_sparse& A, Py_ssize_t indptr_length) {
    // The length test comes first and short-circuits, so pattern_ok never reads pointers beyond
    // the buffer. For example, ncol = 3 needs exactly 4 column pointers before the row indices are
    // walked.
    return indptr_length == static_cast<Py_ssize_t>(A.ncol) + 1 &&
           csc::pattern_ok<csc::Rows::kSorted>(A.nrow, A.ncol, static_cast<const Int*>(A.p),
                                                static_cast<const Int*>(A.i), A.nzmax);
}

}  // namespace

// Reads shape, indptr, indices and data, then lets the filler write the header and keep the arrays
// it points into. It returns false with the error set at the first failing step.
bool SparseHeader::fill(PyObject* csc) noexcept {
    // Resets the header first, so a failed fill leaves no pointers from an earlier fill for
    // check() to find.
    h = cholmod_sparse{};
    rt::Ref parts[4];
    const char* names[4] = {"shape", "indptr", "indices", "data"};
    for (int k = 0; k < 4; ++k)
        if (!(parts[k] = rt::attr(csc, names[k]))) return false;
    // The filler is the module global that exec_module imports from morlax.cholmod; it must run
    // after that import.
    rt::Ref filler = rt::global("_cholmod_sparse_from_csc");
    if (!filler) return false;
    // stype 0 tells CHOLMOD the matrix is stored whole, with no symmetry assumed.
    rt::Ref stype = rt::steal(PyLong_FromLong(0));
    if (!stype) return false;
    return bool(capi::fill_sparse_header(
        filler.get(), {parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(), stype.get()}, &h, &arrays));
}

namespace {

// Shared by check() and by the narrowing in csc_with_index_type, so a pattern changed after
// validation is refused with the same words either way.
const char kNotCanonicalText[] = "The index arrays of the matrix do not describe a canonical CSC matrix of its shape.";

// The bytes a memoryview held by the header exports, or null.
const Py_buffer* exported(const rt::Ref& view) noexcept {
    // A missing reference or a non-memoryview gives null, which check() treats as an array the
    // header does not lie over.
    return view && PyMemoryView_Check(view.get()) ? PyMemoryView_GET_BUFFER(view.get()) : nullptr;
}

}  // namespace

// Checks in a fixed order: the types first, then whether the pointers lie in the held buffers,
// then the pattern. Each check relies on the one before it. For example, is_canonical trusts the
// buffer sizes that the held test has already confirmed.
bool SparseHeader::check() const noexcept {
    if (!h.p || (h.itype != CHOLMOD_INT && h.itype != CHOLMOD_LONG) ||
        (h.xtype != CHOLMOD_REAL && h.xtype != CHOLMOD_COMPLEX) || h.dtype != CHOLMOD_DOUBLE) {
        PyErr_SetString(PyExc_TypeError,
                        "the matrix must have float64 or complex128 values and int32 or int64 indices");
        return false;
    }
    // The library reads ncol + 1 pointers and nzmax indices and values: all
    // of them must lie in the buffers held here, whatever the filler did.
    const Py_ssize_t index_size = h.itype == CHOLMOD_INT ? 4 : 8;
    const Py_ssize_t value_size = h.xtype == CHOLMOD_REAL ? 8 : 16;
    const Py_buffer *p = exported(arrays.indptr), *i = exported(arrays.indices), *x = exported(arrays.data);
    const auto nz = static_cast<Py_ssize_t>(h.nzmax);
    // The indptr buffer must start at h.p and hold exactly ncol + 1 whole entries; for int32 with
    // ncol = 3 that is 16 bytes. Indices and data are only required when nz > 0, since an empty
    // matrix may have no storage. Those buffers must start at h.i and h.x and hold at least nz
    // entries.
    bool held = p && p->buf == h.p && p->len % index_size == 0 && p->len / index_size >= 1 &&
                static_cast<size_t>(p->len / index_size - 1) == h.ncol &&
                (nz == 0 || (i && i->buf == h.i && i->len / index_size >= nz && x && x->buf == h.x &&
                             x->len / value_size >= nz));
    if (!held) {
        PyErr_SetString(PyExc_ValueError, "The matrix header does not lie over the arrays it was filled from.");
        return false;
    }
    // The pointer count taken from the buffer itself, which the held test has already shown to be
    // ncol + 1.
    const Py_ssize_t indptr_length = p->len / index_size;
    if (!(h.itype == CHOLMOD_INT ? is_canonical<int32_t>(h, indptr_length) : is_canonical<int64_t>(h, indptr_length))) {
        PyErr_SetString(PyExc_ValueError, kNotCanonicalText);
        return false;
    }
    return true;
}

// PyArray_DescrFromType returns a new reference, which passes to the caller.
PyObject* index_dtype(bool int32) noexcept {
    return reinterpret_cast<PyObject*>(PyArray_DescrFromType(int32 ? NPY_INT32 : NPY_INT64));
}

PyObject* value_dtype(bool real) noexcept {
    return reinterpret_cast<PyObject*>(PyArray_DescrFromType(real ? NPY_FLOAT64 : NPY_COMPLEX128));
}

// Reads the input with default options, then gives back only the matrix, plus its index dtype when
// asked.
rt::Ref validate_csc(PyObject* obj, rt::Ref* itype) noexcept {
    CscInput in;
    if (!read_csc_input(obj, {}, in)) return nullptr;
    if (itype) *itype = in.itype;
    return in.A;
}

// Builds a new csc_array from the same data, shape and index arrays, then replaces its indptr and
// indices with converted copies. The sizes are checked only when narrowing to 32 bits.
rt::Ref csc_with_index_type(PyObject* csc, bool want_int32) noexcept {
    rt::Ref np = rt::global("np");
    rt::Ref csc_array = rt::global("csc_array");
    if (!np || !csc_array) return nullptr;
    rt::Ref type = rt::attr(np.get(), want_int32 ? "int32" : "int64");
    rt::Ref shape = rt::attr(csc, "shape");
    rt::Ref indptr = rt::attr(csc, "indptr");
    rt::Ref indices = rt::attr(csc, "indices");
    rt::Ref data = rt::attr(csc, "data");
    if (!type || !shape || !indptr || !indices || !data) return nullptr;
    if (want_int32) {
        // nnz is the length of the indices array; PyObject_Length gives -1 with an error set,
        // which the test below catches.
        Py_ssize_t rows, cols, nnz = PyObject_Length(indices.get());
        rt::Ref dims[2];
        if (nnz < 0 || !rt::unpack(shape.get(), 2, dims) || !rt::to_ssize(dims[0].get(), &rows) ||
            !rt::to_ssize(dims[1].get(), &cols))
            return nullptr;
        // For example, shape (2**31, 1) is refused here with OverflowError before any array is
        // built, because 2**31 exceeds INT32_MAX.
        if (rows > INT32_MAX || cols > INT32_MAX || nnz > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "the sparse matrix is too large for 32-bit indices");
            return nullptr;
        }
    }
    // Tuple order (data, indices, indptr), the order scipy's CSC constructor takes.
    rt::Ref arrays = rt::steal(PyTuple_Pack(3, data.get(), indices.get(), indptr.get()));
    if (!arrays) return nullptr;
    rt::Ref out = rt::call(csc_array.get(), {arrays.get()}, {{"shape", shape.get()}});
    if (!out) return nullptr;
    // Assigned after construction, which would pick its own index width.
    // Narrowed natively: NumPy's cast would wrap a value beyond int32's
    // range into a valid index.  The sizes fit int32 (checked above), so
    // such a value lies outside the matrix, whose arrays were changed after
    // validation: refused as the header check refuses a broken pattern.
    // Widening stays NumPy's conversion.
    auto convert = [&](PyObject* array) -> rt::Ref {
        if (!want_int32) return rt::call_method(array, "astype", {type.get()});
        // narrowed_array calls the lambda for a value that does not fit int32. The lambda sets the
        // ValueError, and the null result then ends the call.
        return narrowed_array(array, [](const Int32Fit&) { PyErr_SetString(PyExc_ValueError, kNotCanonicalText); });
    };
    rt::Ref new_indptr = convert(indptr.get());
    // Indices are converted only after indptr has succeeded, so the first error raised is the one
    // the caller sees.
    rt::Ref new_indices = new_indptr ? convert(indices.get()) : rt::Ref();
    if (!new_indptr || !new_indices || PyObject_SetAttrString(out.get(), "indptr", new_indptr.get()) < 0 ||
        PyObject_SetAttrString(out.get(), "indices", new_indices.get()) < 0)
        return nullptr;
    return out;
}

// ---------------------------------------------------------------------------
// 32-bit index results.

namespace {

// SPQROverflowError, the class of the library's own overflow status, with
// `text` and the advice to pass 64-bit indices.
void raise_overflow(const char* text) noexcept { raise_beyond_int32("SPQROverflowError", text); }

}  // namespace

// With the 64-bit library nothing is checked. Otherwise, for example, a 50000-by-50000 operand has
// 2.5e9 entries, more than INT32_MAX, and is refused.
bool check_operand_extent(bool library_int32, int64_t rows, int64_t cols, const char* name) noexcept {
    return !library_int32 || check_int32_extent("SPQROverflowError", "", name, rows, cols);
}

// Only the first two axes are read, and missing axes count as 1: shape () gives 1-by-1. Shape (5,)
// gives 5-by-1, or 1-by-5 when as_row swaps the extents.
bool operand_extent(PyObject* shape, bool as_row, int64_t* rows, int64_t* cols) noexcept {
    const Py_ssize_t ndim = PyObject_Length(shape);
    if (ndim < 0) return false;
    Py_ssize_t extents[2] = {1, 1};
    for (Py_ssize_t axis = 0; axis < ndim && axis < 2; ++axis) {
        rt::Ref item = rt::steal(PySequence_GetItem(shape, axis));
        if (!item || !rt::to_ssize(item.get(), &extents[axis])) return false;
    }
    if (ndim == 1 && as_row) std::swap(extents[0], extents[1]);
    *rows = extents[0];
    *cols = extents[1];
    return true;
}

// Equal widths, or a null p, go to the converter's copy. The only other case is a 64-bit library
// array with a caller that expects 32 bits, since the library's width is as wide as the caller's
// or wider. That case is narrowed here, and release() hands the new reference to the caller.
PyObject* index_array(const void* p, size_t n, bool library_int32, bool caller_int32) noexcept {
    // A null array gets the converter's own error.
    if (!p || library_int32 == caller_int32)
        return reinterpret_cast<PyObject*>(g_capi.ndarray_copy_from_intptr(const_cast<void*>(p), n, library_int32));
    // A 64-bit library array handed back with 32 bits: its entries are
    // positions in a dimension of the caller's matrix.
    return narrowed_array({static_cast<const int64_t*>(p), n}, [](const Int32Fit&) {
               // Raises SPQROverflowError with this text plus the advice to pass 64-bit indices.
               raise_overflow("An index of the result does not fit 32 bits");
           }).release();
}

// The conversion may run Python code, so itype is taken by value and stays held until the call
// returns.
bool retype_indices(PyObject* x, rt::Ref itype) noexcept {
    return set_index_type(x, itype.get(), [](const Int32Fit&) {
        raise_overflow("The indices of the result do not fit 32 bits");
    });
}

PyObject* wrap_dense(cholmod_dense* Y, bool use_int32, cholmod_common* cm) noexcept {
    // A null result while the status reports success becomes SPQRError here, and the converter is
    // never called.
    if (!require_result(Y)) return nullptr;
    // The converter owns Y from here on, whatever its outcome.
    return reinterpret_cast<PyObject*>(g_capi.ndarray_from_dense(Y, use_int32 ? 1 : 0, cm));
}

PyObject* wrap_sparse(cholmod_sparse* Y, cholmod_common* cm) noexcept {
    if (!require_result(Y)) return nullptr;
    // The converter takes Y and the common it was made on.
    return g_capi.csc_from_sparse(Y, cm);
}

// ---------------------------------------------------------------------------
// Method names of the multiplication by Q.

bool check_method_type(PyObject* method) noexcept {
    // Only an exact str passes, so str subclasses get the TypeError. None passes here and is
    // refused by qmult_code_from_str.
    if (method == Py_None || PyUnicode_CheckExact(method)) return true;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(method)->tp_name);
    return false;
}

// None skips the table and reaches the ValueError, whose %S shows 'None'.
int qmult_code_from_str(PyObject* method) noexcept {
    static const struct {
        const char* name;
        int code;
    } kMethods[] = {{"QX", 1}, {"QTX", 0}, {"XQ", 3}, {"XQT", 2}};
    if (!check_method_type(method)) {
        RT_TRACE("_qmult_int_from_str");
        return -1;
    }
    if (method != Py_None)
        for (const auto& m : kMethods)
            if (PyUnicode_CompareWithASCIIString(method, m.name) == 0) return m.code;
    PyErr_Format(PyExc_ValueError, "Invalid method '%S'. Expected one of ['QX', 'QTX', 'XQ', 'XQT'].", method);
    RT_TRACE("_qmult_int_from_str");
    return -1;
}

namespace {

// ---------------------------------------------------------------------------
// Start-up.

bool bind_converters() {
    // Imports morlax.cholmod and takes eight capsules from its __capi__ mapping by the keys in
    // capi::kKeys. Each capsule's name must equal the matching signature. A missing key becomes
    // ImportError and a wrong name becomes TypeError. The pointers are gathered in slots first, so
    // a failure assigns no field of g_capi.
    rt::Ref cholmod = rt::steal(PyImport_ImportModule("morlax.cholmod"));
    if (!cholmod) return false;
    rt::Ref table = rt::attr(cholmod.get(), "__capi__");
    if (!table) return false;
    void* slots[8] = {};
    for (int i = 0; i < 8; ++i) {
        rt::Ref capsule = rt::steal(PyMapping_GetItemString(table.get(), capi::kKeys[i]));
        if (!capsule) {
            // Only a missing key is turned into ImportError; any other lookup error is passed on
            // unchanged.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", "morlax.cholmod",
                         "function", capi::kKeys[i]);
            return false;
        }
        // A non-capsule gets a null name, and is reported below as a wrong signature with an empty
        // "got".
        const char* name = PyCapsule_CheckExact(capsule.get()) ? PyCapsule_GetName(capsule.get()) : nullptr;
        // PyCapsule_GetName can fail with an exception and still return null; that error is passed
        // on as it is.
        if (PyErr_Occurred()) return false;
        if (!name || std::strcmp(name, capi::kSignatures[i]) != 0) {
            PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                         "function", "morlax.cholmod", capi::kKeys[i], capi::kSignatures[i], name ? name : "");
            return false;
        }
        slots[i] = PyCapsule_GetPointer(capsule.get(), name);
        if (!slots[i]) return false;
    }
    // The slot positions follow capi::kKeys and capi::kSignatures, so these assignments must keep
    // the same order as those tables.
    g_capi.ndarray_from_dense = reinterpret_cast<capi::NdarrayFromDense>(slots[0]);
    g_capi.ndarray_copy_from_intptr = reinterpret_cast<capi::NdarrayCopyFromIntptr>(slots[1]);
    g_capi.csc_from_sparse = reinterpret_cast<capi::CscFromSparse>(slots[2]);
    g_capi.copy_common = reinterpret_cast<capi::CopyCommon>(slots[3]);
    g_capi.dense_from_float32 = reinterpret_cast<capi::DenseFromNdarray>(slots[4]);
    g_capi.dense_from_float64 = reinterpret_cast<capi::DenseFromNdarray>(slots[5]);
    g_capi.dense_from_complex64 = reinterpret_cast<capi::DenseFromNdarray>(slots[6]);
    g_capi.dense_from_complex128 = reinterpret_cast<capi::DenseFromNdarray>(slots[7]);
    return true;
}

// Imports NumPy's C API, builds the mode tuple and readies and adds SPQRInfo and SPQRFactor. It
// then checks the ndarray layout and binds the converters, giving 0 on success.
int prepare(PyObject* module) {
    if (PyArray_ImportNumPyAPI() < 0) return RT_FAIL_INT();
    g_allowed_modes = rt::steal(Py_BuildValue("(ssss)", "full", "economic", "r", "householder"));
    if (!g_allowed_modes) return RT_FAIL_INT();
    if (!ready_info_type() || PyModule_AddObjectRef(module, "SPQRInfo", reinterpret_cast<PyObject*>(&SPQRInfoType)) < 0)
        return RT_FAIL_INT();
    if (!ready_factor_type() ||
        PyModule_AddObjectRef(module, "SPQRFactor", reinterpret_cast<PyObject*>(&SPQRFactorType)) < 0)
        return RT_FAIL_INT();
    // NumPy's array type must have the layout this build was compiled against.
    if (PyArray_Type.tp_basicsize < static_cast<Py_ssize_t>(sizeof(PyArrayObject_fields))) {
        PyErr_SetString(PyExc_ImportError, "numpy.ndarray has an incompatible layout");
        return RT_FAIL_INT();
    }
    if (!bind_converters()) return RT_FAIL_INT();
    return 0;
}

// Maps library statuses -1 to -5 to exception class names and texts. The names must be classes
// def_exceptions has already bound, which exec_module does one statement earlier.
bool def_errors(rt::Init& init) {
    static const rt::StatusRow kEntries[] = {
        {-1, "SPQRNotInstalledError", "SPQR library is not installed or not found."},
        {-2, "SPQROutOfMemoryError", "SPQR ran out of memory."},
        {-3, "SPQROverflowError", "SPQR encountered an integer overflow."},
        {-4, "SPQRInvalidInputError", "SPQR received invalid input."},
        {-5, "SPQRGpuProblemError", "SPQR encountered a problem with CUDA."},
    };
    rt::Ref table = rt::status_table(kEntries);
    if (!table) return false;
    g_errors = table;
    (void)init;
    return true;
}

bool def_orderings() {
    // Codes for the ordering names; "default" has code 7, the value kDefaultOrdering holds.
    // inverse_table gives the code-to-name table used when reporting an ordering.
    rt::Ref orderings = rt::code_table({{"default", 7}, {"fixed", 0}, {"natural", 1}, {"colamd", 2}, {"cholmod", 4},
                                        {"amd", 5}, {"metis", 6}, {"best", 8}, {"bestamd", 9}});
    rt::Ref names = rt::inverse_table(orderings.get());
    if (!names) return false;
    // Both globals are assigned only after both tables exist, so they never come from different
    // sets of pairs.
    g_orderings = orderings;
    g_ordering_names = names;
    return true;
}

bool def_exceptions(rt::Init& init) {
    // Looks up classes defined earlier in this same chain, so each base must come before its
    // subclasses. The && chain stops at the first failure.
    auto base = [](const char* name) { return rt::global_borrowed(name); };
    return rt::def_exception(init, "SPQRWarning", {PyExc_Warning}, "Base class for SPQR warnings.") &&
           rt::def_exception(init, "SPQRRankDeficiencyWarning", {base("SPQRWarning")},
                             "Raised when SPQR detects a rank-deficient matrix.") &&
           rt::def_exception(init, "SPQRError", {PyExc_Exception}, "Base class for SPQR exceptions.") &&
           rt::def_exception(init, "SPQRNotInstalledError", {base("SPQRError")},
                             "Raised when the SPQR library is not installed.") &&
           rt::def_exception(init, "SPQROutOfMemoryError", {PyExc_MemoryError, base("SPQRError")},
                             "Raised when SPQR runs out of memory.") &&
           rt::def_exception(init, "SPQROverflowError", {base("SPQRError")},
                             "Raised when SPQR encounters an integer overflow.") &&
           rt::def_exception(init, "SPQRInvalidInputError", {base("SPQRError")},
                             "Raised when SPQR receives invalid input.") &&
           rt::def_exception(init, "SPQRGpuProblemError", {base("SPQRError")},
                             "Raised when SPQR encounters a problem with CUDA.");
}

// spqr_qmult takes the tuple of positional defaults of SPQRFactor.qmult: the
// two ways of multiplying by Q share one ("QX",), as one constant would.
bool share_qmult_defaults() {
    // Reads the method from the type dictionary, where install_factor_methods put it, and the
    // module function, which def_functions binds just before this.
    PyObject* qmult = PyDict_GetItemString(SPQRFactorType.tp_dict, "qmult");
    PyObject* spqr_qmult = rt::global_borrowed("spqr_qmult");
    rt::Ref defaults = qmult && spqr_qmult ? rt::attr(qmult, "__defaults__") : rt::Ref();
    // The lookups can return null without an error; SystemError is then set so the failure still
    // carries an exception.
    if (!defaults && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "spqr functions missing");
    return defaults && PyObject_SetAttrString(spqr_qmult, "__defaults__", defaults.get()) == 0;
}

// Module functions, in the order the module binds them.
bool def_functions(rt::Init& init) {
    // The order matters: share_qmult_defaults needs spqr_qmult already bound, so it comes last.
    return rt::def(init, kSpqrFactor) && rt::def(init, kSpqrSolve) && make_householder_class(init) &&
           rt::def(init, kSpqr) && def_qmult_kernel(init) && rt::def(init, kSpqrQmult) && share_qmult_defaults();
}

// Fills both templates twice. The SPQRFactor methods get empty A_doc and min2norm sections, while
// the module functions get an empty transposed section. qmult points to spqr_qmult and spqr_qmult
// gets the Householder text. The template and fragment globals must be bound first.
bool fill_docs() {
    rt::Ref empty = rt::str("");
    rt::Ref see_also = rt::str(", spqr_qmult");
    rt::Ref A_doc = rt::global("_A_doc");
    rt::Ref min2norm = rt::global("_min2norm_doc");
    rt::Ref house_doc = rt::global("_qmult_house_doc");
    rt::Ref factor_raises = rt::str(kFactorSolveRaisesDoc);
    rt::Ref spqr_solve_raises = rt::str(kSpqrSolveRaisesDoc);
    rt::Ref factor_transposed = rt::str(kFactorTransposedDoc);
    if (!empty || !see_also || !A_doc || !min2norm || !house_doc || !factor_raises || !spqr_solve_raises ||
        !factor_transposed)
        return false;
    PyObject* type_dict = SPQRFactorType.tp_dict;
    PyObject* solve = PyDict_GetItemString(type_dict, "solve");
    PyObject* qmult = PyDict_GetItemString(type_dict, "qmult");
    PyObject* spqr_solve = rt::global_borrowed("spqr_solve");
    PyObject* spqr_qmult = rt::global_borrowed("spqr_qmult");
    // A lookup can give null without an error; SystemError is set in that case.
    if (!solve || !qmult || !spqr_solve || !spqr_qmult) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "spqr functions missing");
        return false;
    }
    return rt::fill_doc(solve, "_SOLVE_DOC_TEMPLATE",
                        {{"A_doc", empty.get()},
                         {"transposed", factor_transposed.get()},
                         {"min2norm", empty.get()},
                         {"raises", factor_raises.get()}}) &&
           rt::fill_doc(spqr_solve, "_SOLVE_DOC_TEMPLATE",
                        {{"A_doc", A_doc.get()},
                         {"transposed", empty.get()},
                         {"min2norm", min2norm.get()},
                         {"raises", spqr_solve_raises.get()}}) &&
           rt::fill_doc(qmult, "_QMULT_DOC_TEMPLATE", {{"house_doc", empty.get()}, {"see_also", see_also.get()}}) &&
           rt::fill_doc(spqr_qmult, "_QMULT_DOC_TEMPLATE",
                        {{"house_doc", house_doc.get()}, {"see_also", empty.get()}});
}

// Runs the statements in order. The imports come first because later helpers read np, csc_array
// and _cholmod_sparse_from_csc as globals. Exceptions come before the status table, and the
// methods and functions come before fill_docs. The doc globals are bound right before fill_docs
// reads them.
int exec_module(rt::Init& init) {
    RT_STMT(init, init.import_as("numpy", "np"));
    RT_STMT(init, init.from_import("scipy.sparse", {"csc_array", "issparse", "hstack"}));
    RT_STMT(init, init.from_import("typing", "NamedTuple"));
    RT_STMT(init, init.import_as("warnings", "warnings"));
    RT_STMT(init, init.from_import("morlax.cholmod", "_cholmod_sparse_from_csc"));
    RT_STMT(init, init.from_import("utils", "validate_csc_input", 1));
    RT_STMT(init, init.bind_all({"SPQRError", "SPQRNotInstalledError", "SPQROutOfMemoryError", "SPQROverflowError",
                                 "SPQRInvalidInputError", "SPQRGpuProblemError", "SPQRFactor", "spqr_factor",
                                 "spqr_solve"}));
    RT_STMT(init, def_exceptions(init));
    RT_STMT(init, def_errors(init));
    RT_STMT(init, def_orderings());
    RT_STMT(init, install_info_metadata());
    RT_STMT(init, install_factor_methods());
    RT_STMT(init, def_functions(init));
    RT_STMT(init, init.bind("_SOLVE_DOC_TEMPLATE", PyUnicode_FromString(kSolveDocTemplate)));
    RT_STMT(init, init.bind("_A_doc", PyUnicode_FromString(kADoc)));
    RT_STMT(init, init.bind("_min2norm_doc", PyUnicode_FromString(kMin2normDoc)));
    RT_STMT(init, init.bind("_QMULT_DOC_TEMPLATE", PyUnicode_FromString(kQmultDocTemplate)));
    RT_STMT(init, init.bind("_qmult_house_doc", PyUnicode_FromString(kQmultHouseDoc)));
    RT_STMT(init, fill_docs());
    RT_STMT(init, init.bind("_unpickle_SPQRInfo", info_unpickle_function()));
    RT_STMT(init, init.bind_test_registry({}));
#ifdef MORLAX_TEST_HOOKS
    RT_STMT(init, def_test_hooks(init));
#endif
    return 0;
}

// Names the module and gives its doc, exec function, source file and prepare step to the runtime.
const rt::ModuleConfig kConfig{"spqr", kModuleDoc, exec_module, __FILE__, prepare};

}  // namespace
}  // namespace morlax::spqr

// Entry point Python calls when importing morlax.spqr; rt::module_init builds the module from
// kConfig.
PyMODINIT_FUNC PyInit_spqr(void) { return rt::module_init(morlax::spqr::kConfig); }
