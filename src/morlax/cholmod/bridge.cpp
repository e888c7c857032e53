// Headers over arrays, result wrappers over CHOLMOD memory and the converter
// table of morlax.cholmod.
#include "cholmod/bridge.hpp"
#include "shared/csc_check.hpp"
#include "shared/index_values.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace morlax::cholmod {

// Maps a CHOLMOD xtype and dtype to the NumPy type number of the values. A pattern has bool values
// and a real matrix float32 or float64 by dtype. Any other xtype gives one of the two complex
// types, e.g. CHOLMOD_COMPLEX with CHOLMOD_DOUBLE gives NPY_COMPLEX128.
int value_typenum(int xtype, int dtype) noexcept {
    if (xtype == CHOLMOD_PATTERN) return NPY_BOOL;
    if (xtype == CHOLMOD_REAL) return dtype == CHOLMOD_SINGLE ? NPY_FLOAT32 : NPY_FLOAT64;
    return dtype == CHOLMOD_SINGLE ? NPY_COMPLEX64 : NPY_COMPLEX128;
}

// Sets a Python error for a failed CHOLMOD call and returns false, so a caller can write `return
// raise_failure(...)`. The generic fallback is raised when the status is not negative, or when
// handle_errors(cm->status) returns 0. Otherwise the error is left to handle_errors.
bool raise_failure(cholmod_common* cm, const char* fallback_class, const char* fallback_text) noexcept {
    if (cm->status >= 0 || handle_errors(cm->status) == 0) rt::raise_global(fallback_class, fallback_text);
    return false;
}

// Returns the same static 16-byte buffer on every call, so its address stays valid for the whole
// process.
void* empty_placeholder() noexcept {
    // Never read: it only keeps the pointers of an empty matrix non-null.
    alignas(16) static unsigned char placeholder[16];
    return placeholder;
}

// ---------------------------------------------------------------------------
// Sparse headers.

namespace {

// Message for the kRowNotAbove fault, a row index that is not above the one before it in its
// column.
constexpr char kUnsortedText[] =
    "The index arrays do not describe a canonical CSC matrix of its shape: row indices must be sorted and unique "
    "within each column.";

// The checks that make the arrays safe for CHOLMOD to read as one matrix.
template <class Int>
bool check_csc_lengths(size_t nrow, size_t ncol, const Int* indptr, Py_ssize_t n_indptr, const Int* indices,
                       Py_ssize_t n_indices, Py_ssize_t n_data) noexcept {
    // The largest value Int can hold; a dimension above it could not be indexed by the arrays. For
    // example, with int32 a shape of (3000000000, 1) is refused here before any array is read.
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<Int>::max());
    if (nrow > limit || ncol > limit) {
        PyErr_SetString(PyExc_ValueError, "shape does not fit the index type of indptr.");
        return false;
    }
    // indptr holds one start per column plus the end of the last one, so a 3 x 2 matrix needs 3
    // pointers.
    if (static_cast<size_t>(n_indptr) != ncol + 1) {
        PyErr_Format(PyExc_ValueError, "indptr must have shape[1] + 1 = %zu entries, got %zd.", ncol + 1, n_indptr);
        return false;
    }
    // CHOLMOD indexes with every pointer and row index it is given, and the
    // header declares each column's rows sorted and unique, which its
    // routines rely on (a repeated or out-of-order row sends them out of
    // bounds or into an endless loop).  A matrix that passed validation once
    // can still have been changed in place since.
    // The pointers' range is refused before the data's length, the rest after it.
    static constexpr csc::FaultText kRangeFaults[] = {
        {csc::kStartNegative | csc::kEndBeforeStart | csc::kEndPastEntries,
         "indptr must lie within 0 .. len(indices) = {available}."},
    };
    // Faults reported only once the data length is known to suffice: a nonzero first pointer, a
    // decreasing pointer, a row out of range, or an unsorted or repeated row.
    static constexpr csc::FaultText kOtherFaults[] = {
        {csc::kStartPositive | csc::kDecrease | csc::kSomeRowOutOfRange, csc::kNotAPatternText},
        {csc::kRowNotAbove, kUnsortedText},
    };
    const size_t available = static_cast<size_t>(n_indices);
    // The quick pattern_ok pass settles the common valid case. diagnose, which works out which
    // faults are present, runs only when that pass fails. An empty Fault means nothing to report.
    const csc::Fault f = csc::pattern_ok<csc::Rows::kSorted>(nrow, ncol, indptr, indices, available)
                             ? csc::Fault{}
                             : csc::diagnose<csc::Rows::kSorted>(nrow, ncol, indptr, indices, available);
    const csc::Extent extent{nrow, ncol, available};
    if (!csc::raise_fault(f, kRangeFaults, extent)) return false;
    // data may be longer than indices, since nzmax is taken from indices and the extra values are
    // never read. It may not be shorter, because CHOLMOD reads one value per stored row index.
    if (n_data < n_indices) {
        PyErr_Format(PyExc_ValueError, "data must have at least len(indices) = %zd entries, got %zd.", n_indices,
                     n_data);
        return false;
    }
    return csc::raise_fault(f, kOtherFaults, extent);
}

// Writes every header field except nrow and ncol, which callers set. The header is marked packed
// and sorted, and z and nz stay null.
template <class Int, class T>
void store_arrays(cholmod_sparse* A, Int* indptr, Int* indices, Py_ssize_t n_indices, T* data, Py_ssize_t n_data,
                  int stype) noexcept {
    A->nzmax = static_cast<size_t>(n_indices);
    A->packed = 1;
    A->itype = CholmodTraits<Int>::kItype;
    // Only the sign of stype is kept: 5 becomes 1, -3 becomes -1, and 0 stays 0.
    A->stype = stype < 0 ? -1 : (stype > 0 ? 1 : 0);
    A->dtype = ValueTraits<T>::kDtype;
    A->sorted = 1;
    A->z = nullptr;
    A->nz = nullptr;
    A->p = indptr;
    // With no stored entries the arrays may have no buffer to point to, so the placeholder keeps i
    // and x non-null. nzmax is 0 then, so neither is read.
    A->i = n_indices > 0 ? static_cast<void*>(indices) : empty_placeholder();
    A->xtype = ValueTraits<T>::kXtype;
    A->x = n_data > 0 ? static_cast<void*>(data) : empty_placeholder();
}

// _cholmod_sparse_from_csc's parameters; the three arrays are consecutive.
struct SparseFromCscArgs {
    // The parameter list read by the generic dispatch; Index and Value are the types over which
    // the implementations are instantiated.
    static constexpr char kParams[] = "shape, Index[::1] indptr, Index[::1] indices, Value[::1] data, stype, A_static";
    RT_POSITIONS(shape, indptr, indices, data, stype, A_static);
};

// Fills the header in the A_static capsule from Python arguments, for the one Int and T picked by
// the dispatch table below. The order is fixed: arrays, stype and capsule are checked first, then
// the header is cleared, then shape and structure are checked. A structure failure clears the
// header again.
template <class Int, class T>
PyObject* sparse_from_csc_impl(PyObject* const* args, PyObject*) {
    using P = SparseFromCscArgs;
    rt::Vec<Int> indptr, indices;
    rt::Vec<T> data;
    // Each Vec views its argument's buffer for the length of this call; acquire fails with a
    // Python error set when the argument cannot be viewed as Int or T.
    if (!indptr.acquire(args[P::indptr]) || !indices.acquire(args[P::indices]) || !data.acquire(args[P::data]))
        return RT_FAIL();
    int stype;
    if (!rt::to_int(args[P::stype], &stype)) return RT_FAIL();
    // Headers are written only through capsules that morlax's native code
    // made around its own live header: Python cannot name an address.
    PyObject* capsule = args[P::A_static];
    if (!PyCapsule_IsValid(capsule, capi::kHeaderCapsule)) {
        PyErr_SetString(PyExc_TypeError, "A_static must be a cholmod_sparse header capsule made by morlax");
        return RT_FAIL();
    }
    auto* A = static_cast<cholmod_sparse*>(PyCapsule_GetPointer(capsule, capi::kHeaderCapsule));
    if (!A) return RT_FAIL();
    // The caller keeps the three arrays exported for as long as it uses the
    // header; the views must lie over the memory the header will point into.
    auto* keep = static_cast<capi::HeaderArrays*>(PyCapsule_GetContext(capsule));
    // A null context is not an error in itself: without a HeaderArrays record no views are taken
    // and only the header is filled.
    if (!keep && PyErr_Occurred()) return RT_FAIL();
    rt::Ref views[3];
    // The addresses the header will store, compared below against a second export of each array.
    const void* starts[3] = {indptr.data(), indices.data(), data.data()};
    for (int k = 0; keep && k < 3; ++k) {
        // Since the argument positions are consecutive, k = 0, 1, 2 reaches indptr, indices and
        // data. Each memoryview is a separate export of the array's buffer that stays alive while
        // it is held.
        views[k] = rt::steal(PyMemoryView_FromObject(args[P::indptr + k]));
        if (!views[k]) return RT_FAIL();
        // If the new export starts at another address, the memory kept alive would not be the
        // memory the header points into, so the call is refused.
        if (PyMemoryView_GET_BUFFER(views[k].get())->buf != starts[k]) {
            PyErr_SetString(PyExc_ValueError, "an array exported different memory on a second request");
            return RT_FAIL();
        }
    }
    PyObject* shape = args[P::shape];
    if (!rt::check_exact_type(shape, &PyTuple_Type, "shape", "tuple", false)) return RT_FAIL();
    if (!rt::check_not_none(args[P::indptr], "indptr") || !rt::check_not_none(args[P::indices], "indices") ||
        !rt::check_not_none(args[P::data], "data"))
        return RT_FAIL();
    // Cleared before any field is written, so a failure from here on leaves a header with no
    // pointers into the arrays; those are set only by store_arrays.
    std::memset(A, 0, sizeof *A);
    if (PyTuple_GET_SIZE(shape) != 2) {
        PyErr_SetString(PyExc_ValueError, "shape must be a tuple of length 2.");
        return RT_FAIL();
    }
    size_t nrow, ncol;
    if (!rt::to_size_t(PyTuple_GET_ITEM(shape, 0), &nrow)) return RT_FAIL();
    A->nrow = nrow;
    if (!rt::to_size_t(PyTuple_GET_ITEM(shape, 1), &ncol)) return RT_FAIL();
    A->ncol = ncol;
    if (!check_csc_lengths(nrow, ncol, indptr.data(), indptr.size(), indices.data(), indices.size(), data.size())) {
        // Cleared again so that the nrow and ncol stored above do not survive a refused structure.
        std::memset(A, 0, sizeof *A);
        return RT_FAIL();
    }
    store_arrays(A, indptr.data(), indices.data(), indices.size(), data.data(), data.size(), stype);
    if (keep) {
        // Swapped in with the header; the views they replace go afterwards.
        std::swap(keep->indptr, views[0]);
        std::swap(keep->indices, views[1]);
        std::swap(keep->data, views[2]);
    }
    // The filled header is the result; the call itself returns None.
    Py_RETURN_NONE;
}

const char kSparseFromCscDoc[] = R"(Fill a CHOLMOD sparse matrix header over the arrays of a CSC matrix.

Nothing is copied: the header points into the arrays' own buffers, so the
arrays must stay alive and unchanged while the header is in use.

Parameters
----------
shape : tuple of 2 int
    The number of rows and columns.
indptr : ndarray of int32 or int64
    The column pointers, ``shape[1] + 1`` entries.
indices : ndarray of the same dtype as indptr
    The row index of each stored entry, sorted and unique within each column.
data : ndarray of float32, float64, complex64 or complex128
    The value of each stored entry.
stype : int
    The symmetry kind: -1 symmetric, lower triangle used; 0 unsymmetric;
    1 symmetric, upper triangle used.
A_static : capsule
    A preallocated header, made by morlax's own native code, whose contents
    need not be initialised; it holds the matrix on return.
)";

const rt::FuncSpec kSparseFromCsc{"_cholmod_sparse_from_csc",
                                  "_cholmod_sparse_from_csc",
                                  SparseFromCscArgs::kParams,
                                  nullptr,
                                  RT_HERE,
                                  rt::kNoneForwards,
                                  kSparseFromCscDoc};
// Dispatch table with one instantiation of sparse_from_csc_impl per pair of index type and value
// type.
constexpr auto kSparseFromCscImpls = rt::variant_impls(
    IndexTypes{}, CholmodValueTypes{}, []<class Int, class T>() { return &sparse_from_csc_impl<Int, T>; });

// Native header filling: the same stores, over arrays already checked.
template <class Int, class T>
bool fill_typed(cholmod_sparse* A, size_t nrow, size_t ncol, PyObject* indptr_obj, PyObject* indices_obj,
                PyObject* data_obj, int stype) noexcept {
    // The same fill for native callers: there is no capsule and no kept views, and the shape
    // arrives as numbers. The header is zeroed before the check, so on failure it holds no
    // pointers.
    rt::Vec<Int> indptr, indices;
    rt::Vec<T> data;
    // Read-only arrays are fine here: CHOLMOD only reads input matrices.
    if (!indptr.acquire(indptr_obj, false) || !indices.acquire(indices_obj, false) || !data.acquire(data_obj, false))
        return false;
    std::memset(A, 0, sizeof *A);
    if (!check_csc_lengths(nrow, ncol, indptr.data(), indptr.size(), indices.data(), indices.size(), data.size())) return false;
    A->nrow = nrow;
    A->ncol = ncol;
    store_arrays(A, indptr.data(), indices.data(), indices.size(), data.data(), data.size(), stype);
    return true;
}

// Picks the value type from data's NumPy type number. indptr and indices are expected in Int's
// width already, which CscHeader::fill arranges. Any data type outside the four listed gets a
// TypeError.
template <class Int>
bool fill_by_value(cholmod_sparse* A, size_t nrow, size_t ncol, PyObject* indptr, PyObject* indices, PyObject* data,
                   int stype) noexcept {
    if (!PyArray_Check(data)) {
        PyErr_SetString(PyExc_TypeError, "data must be a NumPy array.");
        return false;
    }
    switch (PyArray_TYPE(reinterpret_cast<PyArrayObject*>(data))) {
        case NPY_FLOAT32: return fill_typed<Int, float>(A, nrow, ncol, indptr, indices, data, stype);
        case NPY_FLOAT64: return fill_typed<Int, double>(A, nrow, ncol, indptr, indices, data, stype);
        case NPY_COMPLEX64: return fill_typed<Int, std::complex<float>>(A, nrow, ncol, indptr, indices, data, stype);
        case NPY_COMPLEX128:
            return fill_typed<Int, std::complex<double>>(A, nrow, ncol, indptr, indices, data, stype);
        default: PyErr_SetString(PyExc_TypeError, "No matching signature found"); return false;
    }
}

// Byte width of a signed-integer NumPy array, or 0 for anything else. An int64 array gives 8,
// while a uint32 array (kind 'u') or a plain list gives 0.
int index_width_of(PyObject* array) noexcept {
    if (!PyArray_Check(array)) return 0;
    PyArray_Descr* d = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array));
    if (d->kind != 'i') return 0;
    return static_cast<int>(PyDataType_ELSIZE(d));
}

// `array` (of the other index width) converted to `to_width` bytes.  Towards
// int32 a wrapped value would pass the structure check as another, valid
// index: a value above the range is one the factor's index type cannot hold;
// no valid pointer or index is negative, so one below it is a broken pattern
// (an array changed in place after validation).
rt::Ref convert_index(PyObject* array, int to_width) noexcept {
    // Towards int32, narrowed_array does the range check and calls the lambda to set the error for
    // a value that does not fit. fit.above tells a too-large value from a negative one.
    if (to_width == 4)
        return narrowed_array(array, [](const Int32Fit& fit) {
            if (fit.above)
                PyErr_SetString(PyExc_OverflowError,
                                "The matrix has indices too large for the 32-bit index type of the factor.");
            else
                PyErr_SetString(PyExc_ValueError, csc::kNotAPatternText);
        });
    // Widening to int64 cannot lose a value, so a plain astype through the module's np is enough;
    // astype returns a new array.
    rt::Ref np = rt::global("np");
    rt::Ref dtype = np ? rt::attr(np.get(), "int64") : rt::Ref();
    if (!dtype) return nullptr;
    return rt::call_method(array, "astype", {dtype.get()});
}

}  // namespace

// Reads a CSC object's shape, indptr, indices and data, converts the index arrays to the requested
// width and data to value_dtype when one is given, then fills header_ over them. The arrays are
// kept in members because header_ points into their buffers. A converted array exists only through
// its member, so the members must outlive every use of header_.
bool CscHeader::fill(PyObject* csc, int stype, Width width, PyObject* value_dtype) noexcept {
    rt::Ref shape = rt::attr(csc, "shape");
    if (!shape) return false;
    indptr_ = rt::attr(csc, "indptr");
    if (!indptr_) return false;
    indices_ = rt::attr(csc, "indices");
    if (!indices_) return false;
    data_ = rt::attr(csc, "data");
    if (!data_) return false;
    rt::Ref dims[2];
    // shape must unpack into exactly two items.
    if (!rt::unpack(shape.get(), 2, dims)) return false;
    size_t nrow, ncol;
    if (!rt::to_size_t(dims[0].get(), &nrow) || !rt::to_size_t(dims[1].get(), &ncol)) return false;
    int own = index_width_of(indptr_.get());
    // Both index arrays must be signed integers of one width, 4 or 8 bytes. An int16 pair is
    // refused, and so is an int32 indptr with int64 indices.
    if (own == 0 || index_width_of(indices_.get()) != own || (own != 4 && own != 8)) {
        PyErr_SetString(PyExc_TypeError, "indptr and indices must be arrays of one signed integer type.");
        return false;
    }
    // Width::Int32 and Width::Int64 force a width, and any other value keeps the matrix's own. For
    // example, int64 arrays with Width::Int32 give want = 4, so both arrays are narrowed.
    int want = width == Width::Int32 ? 4 : (width == Width::Int64 ? 8 : own);
    if (want != own) {
        indptr_ = convert_index(indptr_.get(), want);
        if (!indptr_) return false;
        indices_ = convert_index(indices_.get(), want);
        if (!indices_) return false;
    }
    // data is cast only when its dtype differs from value_dtype. same_kind casting lets float64
    // become complex128 but refuses complex128 to float64.
    if (value_dtype) {
        rt::Ref dtype = rt::attr(data_.get(), "dtype");
        if (!dtype) return false;
        // PyObject_RichCompareBool returns -1 on error and 0 or 1 otherwise.
        int same = PyObject_RichCompareBool(dtype.get(), value_dtype, Py_EQ);
        if (same < 0) return false;
        if (!same) {
            rt::Ref astype = rt::attr(data_.get(), "astype");
            rt::Ref casting = rt::str("same_kind");
            if (!astype || !casting) return false;
            data_ = rt::call(astype.get(), {value_dtype}, {{"casting", casting.get()}});
            if (!data_) return false;
        }
    }
    if (want == 4) return fill_by_value<int32_t>(&header_, nrow, ncol, indptr_.get(), indices_.get(), data_.get(), stype);
    return fill_by_value<int64_t>(&header_, nrow, ncol, indptr_.get(), indices_.get(), data_.get(), stype);
}

// Registers _cholmod_sparse_from_csc, with its dispatch table, in the module being initialised.
bool def_sparse_from_csc(rt::Init& init) noexcept {
    return rt::def_generic(init, kSparseFromCsc, kSparseFromCscImpls);
}

// ---------------------------------------------------------------------------
// Result wrappers.

namespace {

// The base object of the NumPy arrays over a matrix that CHOLMOD allocated:
// it owns the matrix, with a common of its own, and frees it when it dies.
// Both are made by tp_new and destroyed by tp_dealloc, the matrix first.
template <class Matrix>
struct Destructor {
    PyObject_HEAD
    CholmodCommon common;
    // Bound by destructor_init to common.get(), the common it is freed through, so it must be
    // destroyed while common is still alive.
    CholmodOwned<Matrix> matrix;
};

// tp_alloc gives zeroed raw memory with no constructors run, so the two C++ members are built in
// place here. The matrix starts empty until destructor_init hands one over.
template <class Matrix>
PyObject* destructor_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* d = reinterpret_cast<Destructor<Matrix>*>(self);
    new (&d->common) CholmodCommon();
    new (&d->matrix) CholmodOwned<Matrix>();
    return self;
}

template <class Matrix>
void destructor_dealloc(PyObject* self) {
    auto* d = reinterpret_cast<Destructor<Matrix>*>(self);
    // A pending Python exception is set aside while the matrix and common are destroyed, then put
    // back, so a dealloc during error unwinding keeps that error.
    PyObject* pending = rt::fetch_exception();
    // The matrix goes first, since freeing it goes through common.
    std::destroy_at(&d->matrix);
    std::destroy_at(&d->common);
    rt::restore_exception(pending);
    Py_TYPE(self)->tp_free(self);
}

// Builds a static type whose instances are Destructor<Matrix> objects using the new and dealloc
// above; one template serves both sparse and dense matrices.
template <class Matrix>
PyTypeObject destructor_type(const char* name, const char* doc) {
    return rt::static_type({
        .name = name,
        .basicsize = sizeof(Destructor<Matrix>),
        .doc = doc,
        .new_ = destructor_new<Matrix>,
        .dealloc = destructor_dealloc<Matrix>,
    });
}

PyTypeObject SparseDestructorType = destructor_type<cholmod_sparse>(
    "morlax.cholmod._CholmodSparseDestructor",
    "A destructor for CHOLMOD sparse matrices.\n\n"
    "It is the base object of the NumPy arrays over a sparse matrix that CHOLMOD\n"
    "allocated, and frees the matrix when the last of those arrays dies.");

PyTypeObject DenseDestructorType = destructor_type<cholmod_dense>(
    "morlax.cholmod._CholmodDenseDestructor",
    "A destructor for CHOLMOD dense matrices.\n\n"
    "It is the base object of the NumPy array over a dense matrix that CHOLMOD\n"
    "allocated, and frees the matrix when the array dies.");

// `init` of the destructor types: take over the matrix `owned` holds and give
// the object a common of its own with the creator's settings.  On failure
// the matrix is freed all the same: by `owned` until the object has a common,
// by the object from then on.  `trace` names the routine.
template <class Matrix>
bool destructor_init(Destructor<Matrix>* d, CholmodOwned<Matrix>& owned, bool use_int32, cholmod_common* cm,
                     const char* trace) noexcept {
    // RT_TRACE adds the given routine name to the traceback of the error RT_ASSERT set.
    if (!RT_ASSERT(owned.get() != nullptr, nullptr) || !RT_ASSERT(cm != nullptr, nullptr)) {
        RT_TRACE(trace);
        return false;
    }
    // The common is started with the requested index width before the matrix is bound to it.
    d->common.start(use_int32);
    // owned is empty after release, so its own destructor frees nothing later.
    d->matrix = CholmodOwned<Matrix>(owned.release(), d->common.get());
    if (copy_cholmod_common(d->common.get(), cm) < 0) {
        RT_TRACE(trace);
        return false;
    }
    return true;
}

// A new object of the destructor type `type` that takes over the matrix
// `owned` holds, which from then on is freed when the object dies.  `trace`
// names the object's init in a traceback.
template <class Matrix>
rt::Ref new_destructor(PyTypeObject* type, CholmodOwned<Matrix>& owned, bool use_int32, cholmod_common* cm,
                       const char* trace) noexcept {
    // Calling the type with no arguments runs destructor_new, giving an object with an empty
    // matrix. If init then fails, dropping owner deallocates it and frees any matrix it took over.
    rt::Ref owner = rt::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(type)));
    if (!owner) return nullptr;
    if (!destructor_init(reinterpret_cast<Destructor<Matrix>*>(owner.get()), owned, use_int32, cm, trace))
        return nullptr;
    return owner;
}

// A 1-D array over foreign memory (no copy, no ownership).
rt::Ref array_over(void* data, size_t n, int typenum) noexcept {
    // With data given and no ownership flag, the array neither frees nor copies the memory, so
    // set_base must tie it to the object that frees it.
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    return rt::steal(PyArray_New(&PyArray_Type, 1, dims, typenum, nullptr, data, 0, NPY_ARRAY_CARRAY, nullptr));
}

// Steals `base`; MemoryError for a failure NumPy did not raise.
bool set_base(PyObject* array, PyObject* base) noexcept {
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), base) < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "Failed to set base object for array.");
        return false;
    }
    return true;
}

}  // namespace

// Wraps a CHOLMOD dense matrix as an nrow x ncol NumPy array without copying. A flat array over
// X->x gets a destructor object as its base, then is reshaped in Fortran order to match CHOLMOD's
// column-major storage. For nrow = 2 and ncol = 3, the flat array holds 6 values, and entry (i, j)
// is at i + 2j.
PyObject* ndarray_from_cholmod_dense(cholmod_dense* X, int use_int32, cholmod_common* cm) noexcept {
    constexpr const char* kTrace = "_ndarray_from_cholmod_dense";
    // Ours from here whatever happens: freed below until a destructor holds it.
    CholmodOwned<cholmod_dense> owned(X, cm);
    size_t nrow = X->nrow, ncol = X->ncol;
    rt::Ref flat = array_over(X->x, nrow * ncol, value_typenum(X->xtype, X->dtype));
    // The destructor object owns X once made: releasing it frees X.
    rt::Ref owner =
        flat ? new_destructor(&DenseDestructorType, owned, use_int32, cm, "_CholmodDenseDestructor.init") : rt::Ref();
    // owner.release() hands its reference to set_base, which takes it even on failure, so owner
    // needs no further release here.
    if (!owner || !set_base(flat.get(), owner.release())) {
        RT_TRACE(kTrace);
        return nullptr;
    }
    npy_intp dims[2] = {static_cast<npy_intp>(nrow), static_cast<npy_intp>(ncol)};
    PyArray_Dims shape{dims, 2};
    // The 2-D result is a view of flat, so it keeps flat, and through it the owner, alive after
    // the local reference goes at return.
    PyObject* result = PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &shape, NPY_FORTRANORDER);
    if (!result) RT_TRACE(kTrace);
    return result;
}

// Wraps a CHOLMOD sparse matrix as a csc_array without copying indices or values. Three 1-D arrays
// lie over p, i and x, each with one destructor object as base, so the matrix is freed when the
// last of them dies. With 4 columns and nzmax 7, indptr has 5 entries and indices and data have 7
// each.
PyObject* csc_from_cholmod_sparse(cholmod_sparse* A, cholmod_common* cm) noexcept {
    constexpr const char* kTrace = "_csc_from_cholmod_sparse";
    // The owner's common takes its index width from the matrix: int32 when itype is CHOLMOD_INT.
    const bool use_int32 = A->itype == CHOLMOD_INT;
    CholmodOwned<cholmod_sparse> owned(A, cm);
    int itypenum = index_typenum(A->itype);
    rt::Ref indptr = array_over(A->p, A->ncol + 1, itypenum);
    rt::Ref indices = indptr ? array_over(A->i, A->nzmax, itypenum) : rt::Ref();
    // A pattern matrix has no values, so data gets a null pointer and NumPy allocates its own
    // buffer of nzmax bools.
    rt::Ref data = indices ? array_over(A->xtype == CHOLMOD_PATTERN ? nullptr : A->x, A->nzmax,
                                        value_typenum(A->xtype, A->dtype))
                           : rt::Ref();
    size_t nrow = A->nrow, ncol = A->ncol;
    rt::Ref owner = data ? new_destructor(&SparseDestructorType, owned, use_int32, cm, "_CholmodSparseDestructor.init")
                         : rt::Ref();
    if (!owner) {
        RT_TRACE(kTrace);
        return nullptr;
    }
    // Each array gets its own new reference to owner through newref, which set_base takes.
    for (PyObject* array : {indptr.get(), indices.get(), data.get()})
        if (!set_base(array, owner.newref())) {
            RT_TRACE(kTrace);
            return nullptr;
        }
    // Drops the local reference, leaving owner alive only as the three arrays' base.
    owner.reset();
    PyObject* result = new_csc_array(data.get(), indices.get(), indptr.get(), nrow, ncol);
    if (!result) RT_TRACE(kTrace);
    return result;
}

// Copies n indices from a native pointer into a new int32 or int64 array, chosen by use_int32, so
// the result no longer depends on that memory.
PyObject* ndarray_copy_from_intptr(void* pointer, size_t n, int use_int32) noexcept {
    if (!pointer) {
        PyErr_SetString(PyExc_ValueError, "ptr is NULL, cannot get array");
        RT_TRACE("_ndarray_copy_from_intptr");
        return nullptr;
    }
    rt::Ref copy = array_copy(pointer, n, use_int32 ? NPY_INT32 : NPY_INT64);
    if (!copy) RT_TRACE("_ndarray_copy_from_intptr");
    return copy.release();
}

// Allocates a fresh 1-D array and copies PyArray_NBYTES bytes into it, n times the item size (3
// int64 values are 24 bytes). The copy is skipped for n = 0, when data may be null. With writable
// false the result is marked read-only.
rt::Ref array_copy(const void* data, size_t n, int typenum, bool writable) noexcept {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    rt::Ref array = rt::steal(PyArray_SimpleNew(1, dims, typenum));
    if (!array) return nullptr;
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    if (n) std::memcpy(PyArray_DATA(a), data, PyArray_NBYTES(a));
    if (!writable) PyArray_CLEARFLAGS(a, NPY_ARRAY_WRITEABLE);
    return array;
}

// Calls the module's csc_array as csc_array((data, indices, indptr), shape=(nrow, ncol)). The
// nested format gives a one-item args tuple holding the triple. The three arrays are referenced,
// not stolen. If any lookup or build fails, null is returned.
PyObject* new_csc_array(PyObject* data, PyObject* indices, PyObject* indptr, size_t nrow, size_t ncol) noexcept {
    rt::Ref csc_array = rt::global("csc_array");
    rt::Ref args = rt::steal(Py_BuildValue("((OOO))", data, indices, indptr));
    rt::Ref kwargs = rt::steal(Py_BuildValue("{s:(nn)}", "shape", static_cast<Py_ssize_t>(nrow),
                                             static_cast<Py_ssize_t>(ncol)));
    return csc_array && args && kwargs ? PyObject_Call(csc_array.get(), args.get(), kwargs.get()) : nullptr;
}

// Copies settings and statistics from src into dst one named field at a time; every field not
// listed keeps dst's own value. Returns 0, or -1 with a Python error when either pointer is null.
int copy_cholmod_common(cholmod_common* dst, cholmod_common* src) noexcept {
    // check_assert reports a null pointer when assertions are active; the test below still covers
    // the case where it lets one through.
    if (!rt::check_assert(dst != nullptr) || !rt::check_assert(src != nullptr)) return -1;
    if (!dst || !src) {
        // Without assertions there is still nothing to copy from or into.
        PyErr_SetString(PyExc_SystemError, "_copy_cholmod_common got a null cholmod_common.");
        return -1;
    }
    // Factorization parameters.
    dst->dbound = src->dbound;
    dst->grow0 = src->grow0;
    dst->grow1 = src->grow1;
    dst->grow2 = src->grow2;
    dst->maxrank = src->maxrank;
    dst->supernodal_switch = src->supernodal_switch;
    dst->supernodal = src->supernodal;
    dst->final_asis = src->final_asis;
    dst->final_super = src->final_super;
    dst->final_ll = src->final_ll;
    dst->final_pack = src->final_pack;
    dst->final_monotonic = src->final_monotonic;
    dst->final_resymbol = src->final_resymbol;
    for (int k = 0; k < 3; ++k) {
        dst->zrelax[k] = src->zrelax[k];
        dst->nrelax[k] = src->nrelax[k];
    }
    dst->prefer_zomplex = src->prefer_zomplex;
    dst->prefer_upper = src->prefer_upper;
    dst->quick_return_if_not_posdef = src->quick_return_if_not_posdef;
    dst->prefer_binary = src->prefer_binary;
    // Printing and error handling.
    dst->print = src->print;
    dst->precise = src->precise;
    dst->try_catch = src->try_catch;
    dst->error_handler = src->error_handler;
    // Ordering.
    dst->nmethods = src->nmethods;
    dst->current = src->current;
    dst->selected = src->selected;
    // Copies the first nmethods ordering methods, never past index CHOLMOD_MAXMETHODS.
    for (int k = 0; k < src->nmethods && k <= CHOLMOD_MAXMETHODS; ++k) {
        auto& d = dst->method[k];
        const auto& s = src->method[k];
        d.lnz = s.lnz;
        d.fl = s.fl;
        d.prune_dense = s.prune_dense;
        d.prune_dense2 = s.prune_dense2;
        d.nd_oksep = s.nd_oksep;
        d.nd_small = s.nd_small;
        d.aggressive = s.aggressive;
        d.order_for_lu = s.order_for_lu;
        d.nd_compress = s.nd_compress;
        d.nd_camd = s.nd_camd;
        d.nd_components = s.nd_components;
        d.ordering = s.ordering;
    }
    dst->postorder = src->postorder;
    dst->default_nesdis = src->default_nesdis;
    // METIS settings.
    dst->metis_memory = src->metis_memory;
    dst->metis_dswitch = src->metis_dswitch;
    dst->metis_nswitch = src->metis_nswitch;
    dst->itype = src->itype;
    dst->no_workspace_reallocate = src->no_workspace_reallocate;
    // src's last status is carried over along with the settings.
    dst->status = src->status;
    // Statistics.
    dst->fl = src->fl;
    dst->lnz = src->lnz;
    dst->anz = src->anz;
    dst->modfl = src->modfl;
    dst->malloc_count = src->malloc_count;
    dst->memory_usage = src->memory_usage;
    dst->memory_inuse = src->memory_inuse;
    dst->nrealloc_col = src->nrealloc_col;
    dst->nrealloc_factor = src->nrealloc_factor;
    dst->ndbounds_hit = src->ndbounds_hit;
    dst->rowfacfl = src->rowfacfl;
    dst->aatfl = src->aatfl;
    dst->called_nd = src->called_nd;
    dst->blas_ok = src->blas_ok;
    // SuiteSparseQR settings and statistics.
    dst->SPQR_grain = src->SPQR_grain;
    dst->SPQR_small = src->SPQR_small;
    dst->SPQR_shrink = src->SPQR_shrink;
    dst->SPQR_nthreads = src->SPQR_nthreads;
    dst->SPQR_flopcount = src->SPQR_flopcount;
    dst->SPQR_analyze_time = src->SPQR_analyze_time;
    dst->SPQR_factorize_time = src->SPQR_factorize_time;
    dst->SPQR_solve_time = src->SPQR_solve_time;
    dst->SPQR_flopcount_bound = src->SPQR_flopcount_bound;
    dst->SPQR_tol_used = src->SPQR_tol_used;
    dst->SPQR_norm_E_fro = src->SPQR_norm_E_fro;
    // SPQR_istat is copied as 8 entries.
    for (int k = 0; k < 8; ++k) dst->SPQR_istat[k] = src->SPQR_istat[k];
    dst->nsbounds_hit = src->nsbounds_hit;
    dst->sbound = src->sbound;
    return 0;
}

// ---------------------------------------------------------------------------
// Start-up pieces.

bool ready_destructor_types(PyObject* module) noexcept {
    // Each destructor type is readied, added to the module under its short name, made to refuse
    // pickling with its message, then finished. The first failing step returns false, leaving any
    // type handled before it in place.
    struct Entry {
        PyTypeObject* type;
        const char* name;
        const char* refusal;
    };
    for (Entry e : {Entry{&SparseDestructorType, "_CholmodSparseDestructor",
                          "self._cm,self._common,self._sparse cannot be converted to a Python object for pickling"},
                    Entry{&DenseDestructorType, "_CholmodDenseDestructor",
                          "self._cm,self._common,self._dense cannot be converted to a Python object for pickling"}}) {
        // PyType_Ready must run before the type is added to the module or given attributes.
        if (PyType_Ready(e.type) < 0) return false;
        if (PyModule_AddObjectRef(module, e.name, reinterpret_cast<PyObject*>(e.type)) < 0) return false;
        if (!rt::install_pickle_refusal(e.type, e.refusal)) return false;
        rt::finish_type(e.type);
    }
    return true;
}

// Publishes eight native functions as capsules in the module's __capi__ dict, reusing that dict
// when it already exists. Each pointer is cast to its declared signature type, then to void*.
// Capsule k is named by capi::kSignatures[k] and stored under capi::kKeys[k], so this array's
// order must match both tables. Returns 0, or -1 with a Python error.
int publish_capi(PyObject* module) noexcept {
    void* functions[8] = {
        reinterpret_cast<void*>(static_cast<capi::NdarrayFromDense>(ndarray_from_cholmod_dense)),
        reinterpret_cast<void*>(static_cast<capi::NdarrayCopyFromIntptr>(ndarray_copy_from_intptr)),
        reinterpret_cast<void*>(static_cast<capi::CscFromSparse>(csc_from_cholmod_sparse)),
        reinterpret_cast<void*>(static_cast<capi::CopyCommon>(copy_cholmod_common)),
        reinterpret_cast<void*>(static_cast<capi::DenseFromNdarray>(cholmod_dense_from_ndarray<float>)),
        reinterpret_cast<void*>(static_cast<capi::DenseFromNdarray>(cholmod_dense_from_ndarray<double>)),
        reinterpret_cast<void*>(
            static_cast<capi::DenseFromNdarray>(cholmod_dense_from_ndarray<std::complex<float>>)),
        reinterpret_cast<void*>(
            static_cast<capi::DenseFromNdarray>(cholmod_dense_from_ndarray<std::complex<double>>)),
    };
    PyObject* dict = PyModule_GetDict(module);
    // PyDict_GetItemString gives a borrowed reference, or null when the key is absent.
    rt::Ref table = rt::borrow(PyDict_GetItemString(dict, "__capi__"));
    if (!table) {
        table = rt::steal(PyDict_New());
        if (!table || PyDict_SetItemString(dict, "__capi__", table.get()) < 0) return -1;
    }
    for (int k = 0; k < 8; ++k) {
        rt::Ref capsule = rt::steal(PyCapsule_New(functions[k], capi::kSignatures[k], nullptr));
        if (!capsule || PyDict_SetItemString(table.get(), capi::kKeys[k], capsule.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace morlax::cholmod
