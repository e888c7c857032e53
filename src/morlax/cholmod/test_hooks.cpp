// Test builds only (MORLAX_TEST_HOOKS): the `_testing` dict of hooks that let
// the tests reach native-level pieces Python cannot call (the status
// translation, the header fillers, the converters of __capi__), count the
// live allocations of SuiteSparse and make its allocations fail.
#include "cholmod/factor_bytes.hpp"
#include "cholmod/parts.hpp"

#ifdef MORLAX_TEST_HOOKS

#include <suitesparse/SuiteSparse_config.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace morlax::cholmod {
namespace {

// Number of SuiteSparse blocks currently held. It rises on each successful malloc or calloc and on
// a realloc from null, and falls on each free of a non-null pointer. Tests read it through
// live_allocations to find leaks.
std::atomic<long long> g_live{0};

// A budget of allocations: with one of k, the next k allocations succeed and
// every later one fails, until the budget is lifted (fail_allocations).
std::atomic<long long> g_budget{-1};    // -1: none
std::atomic<long long> g_requested{0};  // allocations asked for under it

// A negative budget refuses nothing and counts nothing. Under budget k, fetch_add numbers the
// requests 0, 1, 2, ... and refuses those numbered k or more. With k = 2, the first two succeed
// and the third and later ones fail; refused requests count too.
bool refused() {
    const long long budget = g_budget.load();
    return budget >= 0 && g_requested.fetch_add(1) >= budget;
}

// A refused request returns null, as a real shortage of memory would.
void* counting_malloc(size_t n) {
    void* p = refused() ? nullptr : std::malloc(n);
    if (p) ++g_live;
    return p;
}
void* counting_calloc(size_t n, size_t size) {
    void* p = refused() ? nullptr : std::calloc(n, size);
    if (p) ++g_live;
    return p;
}
// Only a realloc from null makes a new block. Resizing an existing block, or failing and leaving
// it in place, keeps the count unchanged.
void* counting_realloc(void* old, size_t n) {
    void* p = refused() ? nullptr : std::realloc(old, n);
    if (!old && p) ++g_live;
    return p;
}
// Freeing null is a no-op and is not counted.
void counting_free(void* p) {
    if (p) --g_live;
    std::free(p);
}

PyObject* live_allocations(PyObject* const*, PyObject*) { return PyLong_FromLongLong(g_live.load()); }

// fail_allocations(budget) -> the allocations asked for under the budget
// that held until now (0 when none held).  budget k: SuiteSparse's next k
// allocations succeed and every later one fails, in every module (the
// allocator is the process's); None lifts it.
struct FailAllocationsArgs {
    static constexpr char kParams[] = "budget";
    RT_POSITIONS(budget);
};

PyObject* fail_allocations_hook(PyObject* const* args, PyObject*) {
    PyObject* arg = args[FailAllocationsArgs::budget];
    Py_ssize_t budget = -1;
    // None keeps -1, which refused() reads as no budget. A negative count is rejected because it
    // would also read as no budget.
    if (arg != Py_None && !rt::to_ssize(arg, &budget)) return RT_FAIL();
    if (arg != Py_None && budget < 0) {
        PyErr_SetString(PyExc_ValueError, "budget must be None or a count of allocations.");
        return RT_FAIL();
    }
    // Lifting the budget first stops refused() from counting while the counter is read and
    // cleared. The new budget then starts from zero requests.
    g_budget.store(-1);
    const long long requested = g_requested.exchange(0);
    g_budget.store(budget);
    return PyLong_FromLongLong(requested);
}

struct HandleErrorsArgs {
    static constexpr char kParams[] = "status, col=None";
    RT_POSITIONS(status, col);
};

// Passes status, and col (None by default), to handle_errors. A negative return means it raised;
// otherwise the hook returns 0, so tests can see which statuses raise.
PyObject* handle_errors_hook(PyObject* const* args, PyObject*) {
    using P = HandleErrorsArgs;
    int status;
    if (!rt::to_int(args[P::status], &status)) return RT_FAIL();
    if (handle_errors(status, args[P::col]) < 0) return RT_FAIL();
    return PyLong_FromLong(0);
}

// Null pointers become None and others become their integer address, so tests can compare array
// fields with each other and with the placeholder.
PyObject* address(const void* p) { return p ? PyLong_FromVoidPtr(const_cast<void*>(p)) : Py_NewRef(Py_None); }

// Besides the header's fields, reports the address of empty_placeholder(), so tests can check
// whether an array field points at it. Each N hands over the new reference made by address.
PyObject* sparse_fields(const cholmod_sparse& A) {
    return Py_BuildValue("{s:n,s:n,s:n,s:N,s:N,s:N,s:N,s:N,s:i,s:i,s:i,s:i,s:i,s:i,s:N}", "nrow",
                         static_cast<Py_ssize_t>(A.nrow), "ncol", static_cast<Py_ssize_t>(A.ncol), "nzmax",
                         static_cast<Py_ssize_t>(A.nzmax), "p", address(A.p), "i", address(A.i), "x", address(A.x),
                         "nz", address(A.nz), "z", address(A.z), "stype", A.stype, "itype", A.itype, "xtype",
                         A.xtype, "dtype", A.dtype, "sorted", A.sorted, "packed", A.packed, "placeholder",
                         address(empty_placeholder()));
}

// sparse_header(shape, indptr, indices, data, stype) -> (fields, spent capsule)
struct SparseHeaderArgs {
    static constexpr char kParams[] = "shape, indptr, indices, data, stype";
    RT_POSITIONS(shape, indptr, indices, data, stype);
};

PyObject* sparse_header_hook(PyObject* const* args, PyObject*) {
    using P = SparseHeaderArgs;
    // Filling the header with one repeated byte means a field the filler leaves unwritten cannot
    // pass for zero or null in the returned fields.
    static cholmod_sparse header;
    std::memset(&header, 0xAB, sizeof header);
    // The filler receives the module's _cholmod_sparse_from_csc. arrays collects the converted
    // arrays, and capsule is returned alongside: (NO) hands fields over and adds a reference to
    // capsule, which the Ref then drops.
    rt::Ref fill = rt::global("_cholmod_sparse_from_csc");
    rt::Ref capsule;
    capi::HeaderArrays arrays;
    if (!fill || !capi::fill_sparse_header(
                     fill.get(), {args[P::shape], args[P::indptr], args[P::indices], args[P::data], args[P::stype]},
                     &header, &arrays, &capsule))
        return RT_FAIL();
    PyObject* fields = sparse_fields(header);
    return fields ? Py_BuildValue("(NO)", fields, capsule.get()) : RT_FAIL();
}

// csc_header(A, stype, width) -> fields of the native filler; width 0/4/8.
struct CscHeaderArgs {
    static constexpr char kParams[] = "A, stype, width";
    RT_POSITIONS(A, stype, width);
};

PyObject* csc_header_hook(PyObject* const* args, PyObject*) {
    using P = CscHeaderArgs;
    int stype, width;
    if (!rt::to_int(args[P::stype], &stype) || !rt::to_int(args[P::width], &width)) return RT_FAIL();
    CscHeader header;
    // Width 4 picks Int32, 8 picks Int64, and any other value, 0 by the usage above, picks the
    // filler's Own width.
    auto w = width == 4 ? CscHeader::Width::Int32 : (width == 8 ? CscHeader::Width::Int64 : CscHeader::Width::Own);
    if (!header.fill(args[P::A], stype, w)) return RT_FAIL();
    PyObject* fields = sparse_fields(*header.get());
    return fields ? fields : RT_FAIL();
}

// Looks up key in the module's __capi__ dict and unwraps that capsule under signature. The dict
// entry is a borrowed reference, used only while table holds the dict.
template <class T>
void* capi_function(const char* key, const char* signature) {
    rt::Ref table = rt::global("__capi__");
    PyObject* capsule = table ? PyDict_GetItemString(table.get(), key) : nullptr;
    return capsule ? PyCapsule_GetPointer(capsule, signature) : nullptr;
}

template <class T>
PyObject* dense_header_typed(PyObject* array, const char* key) {
    rt::Mat<T> m;
    if (!m.acquire(array)) return nullptr;
    auto fn = reinterpret_cast<capi::DenseFromNdarray>(capi_function<T>(key, capi::kDenseFromNdarraySig));
    if (!fn) return nullptr;
    cholmod_dense out;
    std::memset(&out, 0xAB, sizeof out);
    fn(slice_of(m), &out);
    return Py_BuildValue("{s:n,s:n,s:n,s:n,s:N,s:N,s:i,s:i,s:N}", "nrow", static_cast<Py_ssize_t>(out.nrow), "ncol",
                         static_cast<Py_ssize_t>(out.ncol), "nzmax", static_cast<Py_ssize_t>(out.nzmax), "d",
                         static_cast<Py_ssize_t>(out.d), "x", address(out.x), "z", address(out.z), "xtype", out.xtype,
                         "dtype", out.dtype, "placeholder", address(empty_placeholder()));
}

// dense_header(array) -> fields, through the capsule of the array's dtype.
struct DenseHeaderArgs {
    static constexpr char kParams[] = "array";
    RT_POSITIONS(array);
};

PyObject* dense_header_hook(PyObject* const* args, PyObject*) {
    PyObject* array = args[DenseHeaderArgs::array];
    if (!PyArray_Check(array)) {
        PyErr_SetString(PyExc_TypeError, "array expected");
        return RT_FAIL();
    }
    PyObject* r = nullptr;
    // Each dtype has its own capsule key and converter instance. Any other dtype leaves r null
    // with TypeError set.
    switch (PyArray_TYPE(reinterpret_cast<PyArrayObject*>(array))) {
        case NPY_FLOAT32: r = dense_header_typed<float>(array, "_cholmod_dense_from_ndarray_float32"); break;
        case NPY_FLOAT64: r = dense_header_typed<double>(array, "_cholmod_dense_from_ndarray_float64"); break;
        case NPY_COMPLEX64:
            r = dense_header_typed<std::complex<float>>(array, "_cholmod_dense_from_ndarray_complex64");
            break;
        case NPY_COMPLEX128:
            r = dense_header_typed<std::complex<double>>(array, "_cholmod_dense_from_ndarray_complex128");
            break;
        default: PyErr_SetString(PyExc_TypeError, "unsupported dtype");
    }
    return r ? r : RT_FAIL();
}

// Sums an xtype and a dtype into one code for cholmod_allocate_dense. A name not listed yields
// CHOLMOD_PATTERN.
int xdtype_of(const char* name) {
    std::string n = name;
    if (n == "float32") return CHOLMOD_REAL + CHOLMOD_SINGLE;
    if (n == "float64") return CHOLMOD_REAL + CHOLMOD_DOUBLE;
    if (n == "complex64") return CHOLMOD_COMPLEX + CHOLMOD_SINGLE;
    if (n == "complex128") return CHOLMOD_COMPLEX + CHOLMOD_DOUBLE;
    return CHOLMOD_PATTERN;
}

// dense_result(nrow, ncol, dtype_name, use_int32, null_common=False): a
// CHOLMOD-allocated dense matrix holding 0, 1, 2, ... handed to the
// published converter, with the creator's common or none.
struct DenseResultArgs {
    static constexpr char kParams[] = "nrow, ncol, dtype, use_int32, null_common=False";
    RT_POSITIONS(nrow, ncol, dtype, use_int32, null_common);
};

PyObject* dense_result_hook(PyObject* const* args, PyObject*) {
    using P = DenseResultArgs;
    size_t nrow, ncol;
    // rt::truth is negative on error, and each step passes an earlier failure on. A negative
    // use_int32 makes null_common -1, which leaves name null, so the single check below fails with
    // the first error still set.
    int use_int32 = rt::truth(args[P::use_int32]);
    int null_common = use_int32 < 0 ? -1 : rt::truth(args[P::null_common]);
    const char* name = null_common < 0 ? nullptr : PyUnicode_AsUTF8(args[P::dtype]);
    if (!name || !rt::to_size_t(args[P::nrow], &nrow) || !rt::to_size_t(args[P::ncol], &ncol)) return RT_FAIL();
    auto convert = reinterpret_cast<capi::NdarrayFromDense>(
        capi_function<void>("_ndarray_from_cholmod_dense", capi::kNdarrayFromDenseSig));
    if (!convert) return RT_FAIL();
    // The common's index width follows use_int32, matching the choice between
    // cholmod_allocate_dense and its _l form below.
    CholmodCommon common(use_int32);
    int xdtype = xdtype_of(name);
    cholmod_dense* X = (use_int32 ? cholmod_allocate_dense : cholmod_l_allocate_dense)(nrow, ncol, nrow, xdtype,
                                                                                     common.get());
    if (!X) {
        PyErr_SetString(PyExc_MemoryError, "allocation failed");
        return RT_FAIL();
    }
    // Columns lie back to back, since the leading dimension is nrow, and complex entries take two
    // reals each. A real fill puts i + j*nrow in entry (i, j); a complex 2 by 3 matrix stores
    // 0..11, so entry (0,0) is 0 + 1i.
    size_t n = nrow * ncol * (X->xtype == CHOLMOD_COMPLEX ? 2 : 1);
    for (size_t k = 0; k < n; ++k) {
        if (X->dtype == CHOLMOD_SINGLE)
            static_cast<float*>(X->x)[k] = static_cast<float>(k);
        else
            static_cast<double*>(X->x)[k] = static_cast<double>(k);
    }
    // With null_common the converter gets no common, which tests its path without one.
    PyObject* result = convert(X, use_int32, null_common ? nullptr : common.get());
    return result ? result : RT_FAIL();
}

// sparse_result(A, pattern, null_common=False): a CHOLMOD-allocated copy of
// the CSC matrix A (its pattern only when asked) handed to the published
// converter, with the creator's common or none.
struct SparseResultArgs {
    static constexpr char kParams[] = "A, pattern, null_common=False";
    RT_POSITIONS(A, pattern, null_common);
};

PyObject* sparse_result_hook(PyObject* const* args, PyObject*) {
    using P = SparseResultArgs;
    int pattern = rt::truth(args[P::pattern]);
    int null_common = pattern < 0 ? -1 : rt::truth(args[P::null_common]);
    if (null_common < 0) return RT_FAIL();
    CscHeader header;
    // Fills the header with stype 0 and the default width.
    if (!header.fill(args[P::A], 0)) return RT_FAIL();
    // Making the header a pattern before copying means cholmod_copy_sparse copies only the
    // structure, so the converter receives a matrix with no values.
    if (pattern) {
        header->xtype = CHOLMOD_PATTERN;
        header->x = nullptr;
    }
    auto convert = reinterpret_cast<capi::CscFromSparse>(
        capi_function<void>("_csc_from_cholmod_sparse", capi::kCscFromSparseSig));
    if (!convert) return RT_FAIL();
    // The common's width follows the header's itype, so the int or _l copy routine gets a common
    // that matches.
    CholmodCommon common(header->itype == CHOLMOD_INT);
    cholmod_sparse* copy =
        (header->itype == CHOLMOD_INT ? cholmod_copy_sparse : cholmod_l_copy_sparse)(header.get(), common.get());
    PyObject* result = copy ? convert(copy, null_common ? nullptr : common.get()) : nullptr;
    // On a failed copy, handle_errors translates the common's status into the exception the hook
    // then reports.
    if (!copy) handle_errors(common->status);
    return result ? result : RT_FAIL();
}

// copy_from_intptr(array or None, n, use_int32)
struct CopyFromIntptrArgs {
    static constexpr char kParams[] = "array, n, use_int32";
    RT_POSITIONS(array, n, use_int32);
};

PyObject* copy_from_intptr_hook(PyObject* const* args, PyObject*) {
    using P = CopyFromIntptrArgs;
    void* pointer = nullptr;
    PyObject* array = args[P::array];
    // None passes a null pointer to the converter. Otherwise the array's raw data pointer goes in,
    // and only n and use_int32 tell the converter how many entries to read and at which width.
    if (array != Py_None) {
        if (!PyArray_Check(array)) {
            PyErr_SetString(PyExc_TypeError, "array expected");
            return RT_FAIL();
        }
        pointer = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array));
    }
    size_t n;
    int use_int32 = rt::truth(args[P::use_int32]);
    if (use_int32 < 0 || !rt::to_size_t(args[P::n], &n)) return RT_FAIL();
    auto copy = reinterpret_cast<capi::NdarrayCopyFromIntptr>(
        capi_function<void>("_ndarray_copy_from_intptr", capi::kNdarrayCopyFromIntptrSig));
    if (!copy) return RT_FAIL();
    PyObject* result = copy(pointer, n, use_int32);
    return result ? result : RT_FAIL();
}

// copy_common(nmethods, null_argument) -> fields of the copy
struct CopyCommonArgs {
    static constexpr char kParams[] = "nmethods, null_argument";
    RT_POSITIONS(nmethods, null_argument);
};

PyObject* copy_common_hook(PyObject* const* args, PyObject*) {
    using P = CopyCommonArgs;
    int nmethods;
    if (!rt::to_int(args[P::nmethods], &nmethods)) return RT_FAIL();
    int null_argument = rt::truth(args[P::null_argument]);
    if (null_argument < 0) return RT_FAIL();
    auto copy = reinterpret_cast<capi::CopyCommon>(capi_function<void>("_copy_cholmod_common", capi::kCopyCommonSig));
    if (!copy) return RT_FAIL();
    // Two int32 commons: source gets distinct values in many fields, so each field the copy
    // carries over shows in target.
    CholmodCommon source(true), target(true);
    cholmod_common& src = *source.get();
    cholmod_common& dst = *target.get();
    src.nmethods = nmethods;
    // Covers every method slot, the last included (k <= CHOLMOD_MAXMETHODS), with orderings 100,
    // 101, and so on.
    for (int k = 0; k <= CHOLMOD_MAXMETHODS; ++k) src.method[k].ordering = 100 + k;
    src.supernodal = CHOLMOD_SUPERNODAL;
    src.final_ll = 1;
    src.dbound = 0.5;
    src.SPQR_istat[7] = 77;
    src.sbound = 0.25f;
    src.status = 2;
    // useGPU differs between source and target, so the result shows whether the copy carries it
    // over or keeps the target's value.
    src.useGPU = 1;
    dst.useGPU = 0;
    // With null_argument the converter gets a null target. Any nonzero return fails the hook.
    if (copy(null_argument ? nullptr : &dst, &src) != 0) return RT_FAIL();
    rt::Ref orderings = rt::steal(PyList_New(0));
    // A failed conversion or append resets orderings, which ends the loop and leaves result null.
    for (int k = 0; orderings && k <= CHOLMOD_MAXMETHODS; ++k) {
        rt::Ref v = rt::steal(PyLong_FromLong(dst.method[k].ordering));
        if (!v || PyList_Append(orderings.get(), v.get()) < 0) orderings.reset();
    }
    PyObject* result =
        orderings ? Py_BuildValue("{s:i,s:O,s:i,s:i,s:d,s:L,s:d,s:i,s:i}", "nmethods", dst.nmethods, "orderings",
                                  orderings.get(), "supernodal", dst.supernodal, "final_ll", dst.final_ll, "dbound",
                                  dst.dbound, "SPQR_istat_7", static_cast<long long>(dst.SPQR_istat[7]), "sbound",
                                  static_cast<double>(dst.sbound), "status", dst.status, "useGPU", dst.useGPU)
                  : nullptr;
    return result ? result : RT_FAIL();
}

// common_settings(factor) -> the settings of a CholeskyFactor's common
struct CommonSettingsArgs {
    static constexpr char kParams[] = "factor";
    RT_POSITIONS(factor);
};

PyObject* common_settings_hook(PyObject* const* args, PyObject*) {
    cholmod_common* cm = factor_common(args[CommonSettingsArgs::factor]);
    if (!cm) return RT_FAIL();
    PyObject* r = Py_BuildValue(
        "{s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i}", "supernodal", cm->supernodal, "nmethods", cm->nmethods,
        "ordering", cm->method[0].ordering, "postorder", cm->postorder, "final_asis", cm->final_asis, "final_super",
        cm->final_super, "final_ll", cm->final_ll, "final_pack", cm->final_pack, "final_monotonic",
        cm->final_monotonic, "final_resymbol", cm->final_resymbol, "quick_return_if_not_posdef",
        cm->quick_return_if_not_posdef);
    return r ? r : RT_FAIL();
}

// set_dbound(factor, dbound): CHOLMOD's bound on the diagonal of D, which
// makes a factorization with a smaller pivot warn.
struct SetDboundArgs {
    static constexpr char kParams[] = "factor, dbound";
    RT_POSITIONS(factor, dbound);
};

// Writes straight into the factor's common, so later factorizations through that common use the
// new bound.
PyObject* set_dbound_hook(PyObject* const* args, PyObject*) {
    using P = SetDboundArgs;
    cholmod_common* cm = factor_common(args[P::factor]);
    double dbound;
    if (!cm || !rt::to_double(args[P::dbound], &dbound)) return RT_FAIL();
    cm->dbound = dbound;
    Py_RETURN_NONE;
}

// kept_analysis(factor) -> None when the factor keeps no supernodal
// analysis, else what holding it costs in bytes (the symbolic factor's
// arrays and the analysed pattern's), the bytes of the factor's own arrays
// (the numeric factor, once factorized) and the kept factor's kind.
struct KeptAnalysisArgs {
    static constexpr char kParams[] = "factor";
    RT_POSITIONS(factor);
};

PyObject* kept_analysis_hook(PyObject* const* args, PyObject*) {
    PyObject* obj = args[KeptAnalysisArgs::factor];
    // factor_common only guards here: an object it rejects fails the call before as_factor reads
    // it.
    if (!factor_common(obj)) return RT_FAIL();
    const FactorObject* f = as_factor(obj);
    const cholmod_factor* kept = f->kept.analysis();
    if (!kept) Py_RETURN_NONE;
    // is_numeric is true when the kept factor's xtype is anything but pattern, that is, when it
    // holds values.
    PyObject* r = Py_BuildValue("{s:n,s:n,s:O,s:O}", "bytes", static_cast<Py_ssize_t>(f->kept.bytes()),
                                "factor_bytes", static_cast<Py_ssize_t>(factor_bytes(f->factor.get())), "is_super",
                                kept->is_super ? Py_True : Py_False, "is_numeric",
                                kept->xtype != CHOLMOD_PATTERN ? Py_True : Py_False);
    return r ? r : RT_FAIL();
}

// library_errors(factor) -> the errors CHOLMOD reported on the factor's
// common since the last call, as (status, message) pairs, oldest first;
// the first call starts recording them.  The library reports every refused
// call and every warning this way, whatever its printing is set to.
struct LibraryErrorsArgs {
    static constexpr char kParams[] = "factor";
    RT_POSITIONS(factor);
};

// Process-wide: errors from every common whose handler has been set land here in the order
// reported. Each library_errors call empties it.
std::vector<std::pair<int, std::string>> g_library_errors;

// Has the library's handler signature; the file and line arguments are dropped. No exception may
// cross back into the library, so every one is caught.
void record_library_error(int status, const char*, int, const char* message) {
    try {
        g_library_errors.emplace_back(status, message ? message : "");
    } catch (...) {
        // A report lost for memory shows as a missing row.
    }
}

PyObject* library_errors_hook(PyObject* const* args, PyObject*) {
    cholmod_common* cm = factor_common(args[LibraryErrorsArgs::factor]);
    if (!cm) return RT_FAIL();
    // The handler is set again on each call, so recording stays on. Errors reported before the
    // first call are not in the list.
    cm->error_handler = record_library_error;
    rt::Ref reported = rt::steal(PyList_New(0));
    if (!reported) return RT_FAIL();
    for (const auto& [status, message] : g_library_errors) {
        rt::Ref row = rt::steal(Py_BuildValue("(is)", status, message.c_str()));
        if (!row || PyList_Append(reported.get(), row.get()) < 0) return RT_FAIL();
    }
    // Cleared only after every row is copied; a failure part way leaves all rows for the next
    // call.
    g_library_errors.clear();
    return reported.release();
}

// Each entry becomes a hook in the _testing dict under its first name, bound by def_test_hooks.
const rt::FuncSpec kHooks[] = {
    {"library_errors", "_testing.library_errors", LibraryErrorsArgs::kParams, library_errors_hook, RT_HERE},
    {"kept_analysis", "_testing.kept_analysis", KeptAnalysisArgs::kParams, kept_analysis_hook, RT_HERE},
    {"set_dbound", "_testing.set_dbound", SetDboundArgs::kParams, set_dbound_hook, RT_HERE},
    {"common_settings", "_testing.common_settings", CommonSettingsArgs::kParams, common_settings_hook, RT_HERE},
    {"live_allocations", "_testing.live_allocations", "", live_allocations, RT_HERE, rt::kNoArgs},
    {"fail_allocations", "_testing.fail_allocations", FailAllocationsArgs::kParams, fail_allocations_hook, RT_HERE},
    {"handle_errors", "_testing.handle_errors", HandleErrorsArgs::kParams, handle_errors_hook, RT_HERE},
    {"sparse_header", "_testing.sparse_header", SparseHeaderArgs::kParams, sparse_header_hook, RT_HERE},
    {"csc_header", "_testing.csc_header", CscHeaderArgs::kParams, csc_header_hook, RT_HERE},
    {"dense_header", "_testing.dense_header", DenseHeaderArgs::kParams, dense_header_hook, RT_HERE},
    {"dense_result", "_testing.dense_result", DenseResultArgs::kParams, dense_result_hook, RT_HERE},
    {"sparse_result", "_testing.sparse_result", SparseResultArgs::kParams, sparse_result_hook, RT_HERE},
    {"copy_from_intptr", "_testing.copy_from_intptr", CopyFromIntptrArgs::kParams, copy_from_intptr_hook, RT_HERE},
    {"copy_common", "_testing.copy_common", CopyCommonArgs::kParams, copy_common_hook, RT_HERE},
};

}  // namespace

// Installs the counting allocator in SuiteSparse's process-wide configuration before binding the
// hooks. From then on every SuiteSparse allocation in the process passes through refused() and the
// live count.
bool def_test_hooks(rt::Init& init) noexcept {
    SuiteSparse_config_malloc_func_set(counting_malloc);
    SuiteSparse_config_calloc_func_set(counting_calloc);
    SuiteSparse_config_realloc_func_set(counting_realloc);
    SuiteSparse_config_free_func_set(counting_free);
    return rt::bind_testing(init, kHooks);
}

}  // namespace morlax::cholmod

#endif
