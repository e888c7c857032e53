// UMFFactor: construction and symbolic analysis, lifetime, copy, properties
// and the numeric factorization.
#include "umfpack/umfpack.hpp"
#include "shared/factor_input.hpp"
#include "runtime/record_type.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace morlax::umfpack {

namespace {

const char kFactorDoc[] = R"(An object-oriented interface to UMFPACK.

The factor object computes the LU factorization

.. math:: L U = P R A Q

of a sparse, possibly rectangular, (M, N) matrix A, where P and Q are
permutation matrices and R is a diagonal matrix of row scale factors.
Construction performs the symbolic analysis (the column pre-ordering); the
numeric factorization is deferred to :meth:`factorize`, which may be called
again to refactor a matrix with the same nonzero pattern.

UMFPACK's row scaling relates to the one of KLU as ``R_klu = P R_umf P^T``.

Parameters
----------
A : (M, N) sparse array
    The matrix, in CSC form or convertible to it.
control : UMFControl, optional
    The settings of the factorization. The object keeps this very record,
    so later changes to it apply to later library calls. If not given, the
    library defaults are used.

Attributes
----------
shape : tuple of int
    The shape (M, N) of the matrix.
is_numeric : bool
    Whether a numeric factorization is present.
lnz, unz, nnz, nz_udiag : int or None
    Entry counts of L, U, both, and the nonzeros on the diagonal of U, as
    the statistics record reports them.
control : UMFControl
    The settings record.
info : UMFInfo
    The statistics record, filled by every library call of the object.
itype, dtype : numpy.dtype
    The index and value types of the analysed matrix.
L, U, perm_r, perm_c, rscale
    The factors, permutations and scale factors (see :meth:`factorize`).

References
----------
.. [1] UMFPACK, https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/UMFPACK
)";

const char kInitDoc[] = R"(Compute the symbolic analysis.

Parameters
----------
A : (M, N) sparse array
    The matrix to analyse, in CSC form or convertible to it.
control : UMFControl, optional
    The settings record. If not given, a record with the library defaults
    is created.
)";

const char kInitSymbolicDoc[] = R"(Compute the symbolic factorization.

Parameters
----------
M, N : int
    The shape of the matrix; it must be the factor's shape.
indptr, indices : ndarray of int32 or int64
    The CSC index arrays.
data : ndarray of float64 or complex128
    The CSC values.
)";

const char kCopyDoc[] = R"(Return a copy of the factor object.

The copy owns new library objects and new copies of the matrix arrays and of
the cached factors. It shares the settings record ``control`` and the
statistics record ``info`` with this object.

Returns
-------
UMFFactor
    The copy.
)";

const char kFactorizeDoc[] = R"(Compute the numeric factorization of a sparse matrix.

The factorization is ``L U = P R A Q`` with the column pre-ordering Q of the
symbolic analysis. A given matrix must have the same shape, index type, value
type and nonzero pattern as the analysed matrix; it then replaces the matrix
that later calls without argument refactor. The pattern is compared with the
analysed one before anything is factored: a matrix with any other pattern
(one that lacks entries of it included), or the matrix given last after its
index arrays were changed in place, is refused and leaves the factor as it
was.

Parameters
----------
A : (M, N) sparse array, optional
    The matrix to factor. If not given, the matrix given last (at
    construction or to this method) is factored again.

Returns
-------
self : UMFFactor
    The current object, for method chaining.

Raises
------
ValueError
    If the shape, the index type or the value type differ from the
    analysed matrix.
UMFPACKDifferentPatternError
    If the nonzero pattern differs from the analysed one. The numeric
    factorization, the matrix later calls refactor and the cached factors
    stay as they were.
)";

const char kFactorizeKernelDoc[] = R"(Compute the numeric factorization given the CSC arrays.

Parameters
----------
indptr, indices : ndarray of int32 or int64
    The CSC index arrays of the factor's index type, holding exactly the
    analysed pattern (else UMFPACKDifferentPatternError, and nothing
    changes).
data : ndarray of float64 or complex128
    The CSC values of the factor's value type.
)";

const char kCheckInputDoc[] = R"(Check that a matrix matches the analysed one.

Parameters
----------
A : sparse array
    A validated CSC matrix.
itype : dtype
    Its index type.

Raises
------
ValueError
    If the shape, the index type or the value type differ.
)";

PyObject* none() { return Py_NewRef(Py_None); }
rt::Ref none_ref() { return rt::borrow(Py_None); }

PyObject* new_descr(int typenum) { return reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)); }

// What a change of a factor's state takes out of it, released when this
// goes out of scope.  Declared before a routine's checks, it outlives the
// routine's library calls: releasing a Python object can run Python code (a
// finalizer, a weakref callback), which must not run between a check and the
// library call that relies on it.
class Retired {
public:
    Retired() = default;
    Retired(const Retired&) = delete;
    Retired& operator=(const Retired&) = delete;

    // The library objects, each with the free routine of its variant, the
    // pattern of the analysis and the matrix the numeric one was made from.
    void library_objects(Factor* f) noexcept {
        symbolic_ = std::move(f->symbolic);
        analysed_ = std::move(f->analysed);
        numeric_ = std::move(f->numeric);
        factored_ = std::exchange(f->factored, FactoredMatrix());
    }
    // Stores `value` in `field` and keeps the old value.
    void replace(rt::Ref& field, rt::Ref value) noexcept {
        objects_[count_++] = std::exchange(field, std::move(value));
    }
    void caches(Factor* f) noexcept {
        for (auto field : kCachedFields) replace(f->*field, none_ref());
    }

private:
    rt::Ref objects_[12];  // the factor's twelve object fields at most
    int count_ = 0;
    // Declared last, so freed first: freeing them runs no Python code.
    SymbolicObject symbolic_;
    std::shared_ptr<const morlax::Pattern> analysed_;
    NumericObject numeric_;
    FactoredMatrix factored_;
};

// "Cannot convert <type> to numpy.ndarray" unless obj is an array or None.
bool check_array_field(PyObject* obj) {
    if (obj == Py_None || PyArray_Check(obj)) return true;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name, "numpy.ndarray");
    return false;
}

bool check_control_field(PyObject* obj) {
    if (obj == Py_None || is_control(obj)) return true;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name,
                 "morlax.umfpack.UMFControl");
    return false;
}

// validate_csc_input(A) and A's arrays, each a NumPy array or None.
bool read_matrix(PyObject* A_in, morlax::CscInput& in, rt::Ref (&arrays)[3]) {
    if (!morlax::read_csc_input(A_in, {}, in)) return false;
    arrays[0] = in.indptr;
    arrays[1] = in.indices;
    arrays[2] = in.data;
    for (const rt::Ref& array : arrays)
        if (!check_array_field(array.get())) return false;
    return true;
}

void store_arrays(Factor* f, rt::Ref (&arrays)[3], Retired& retired) {
    retired.replace(f->indptr, std::move(arrays[0]));
    retired.replace(f->indices, std::move(arrays[1]));
    retired.replace(f->data, std::move(arrays[2]));
}

// ---- construction ------------------------------------------------------------

struct InitArgs {
    static constexpr char kParams[] = "self, A, control=None";
    RT_POSITIONS(self, A, control);
};

PyObject* init_impl(PyObject* const* args, PyObject*) {
    using P = InitArgs;
    Retired retired;
    PyObject* self = args[P::self];
    PyObject *A_in = args[P::A], *control_arg = args[P::control];
    Factor* f = as_factor(self);
    // Everything the new state needs is made first, in locals: a failure
    // leaves the object as it was.
    morlax::CscInput in;
    rt::Ref arrays[3];
    if (!read_matrix(A_in, in, arrays)) return RT_FAIL();
    const rt::Ref& A = in.A;
    rt::Ref rows = rt::steal(PyLong_FromSsize_t(in.nrow));
    rt::Ref cols = rows ? rt::steal(PyLong_FromSsize_t(in.ncol)) : rt::Ref();
    size_t M, N;
    if (!cols || !rt::to_size_t(rows.get(), &M) || !rt::to_size_t(cols.get(), &N)) return RT_FAIL();
    rt::Ref control;
    if (control_arg == Py_None) {
        control = rt::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&ControlType)));
        if (!control) return RT_FAIL();
    } else {
        if (!check_control_field(control_arg)) return RT_FAIL();
        control = rt::borrow(control_arg);
    }
    rt::Ref info = rt::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&InfoType)));
    if (!info) return RT_FAIL();

    if (M == 0 || N == 0) {
        // Nothing to analyse: the library refuses empty matrices.
        rt::Ref itype = rt::attr(arrays[0].get(), "dtype");
        rt::Ref dtype = itype ? rt::attr(A.get(), "dtype") : rt::Ref();
        if (!dtype) return RT_FAIL();
        double* data = reinterpret_cast<Info*>(info.get())->data;
        data[UMFPACK_LNZ] = data[UMFPACK_UNZ] = data[UMFPACK_UDIAG_NZ] = 0.0;
        // The whole new state at once.
        retired.library_objects(f);
        f->use_int32 = f->is_real = 0;
        f->is_empty = 1;
        f->M = M;
        f->N = N;
        f->K = std::min(M, N);
        f->rcond = 0.0;
        retired.replace(f->itype, std::move(itype));
        retired.replace(f->dtype, std::move(dtype));
        retired.replace(f->control, std::move(control));
        retired.replace(f->info, std::move(info));
        store_arrays(f, arrays, retired);
        retired.caches(f);
        ++f->generation;
        Py_RETURN_NONE;
    }
    // The analysis reads the new settings and writes the new statistics, and
    // the arrays become those of the matrix given last: all are in place for
    // it.  A failed analysis puts the old values back, where Python code run
    // meanwhile has not replaced them again.
    rt::Ref* const fields[] = {&f->control, &f->info, &f->indptr, &f->indices, &f->data};
    rt::Ref placed[] = {control, info, arrays[0], arrays[1], arrays[2]};
    rt::Ref old[5];
    for (int i = 0; i < 5; ++i) old[i] = std::exchange(*fields[i], placed[i]);
    rt::Ref name = rt::str("_init_symbolic");
    if (!name) return RT_FAIL();
    PyObject* call_args[] = {self, rows.get(), cols.get(), arrays[0].get(), arrays[1].get(), arrays[2].get()};
    rt::Ref done = rt::steal(PyObject_VectorcallMethod(name.get(), call_args, 6, nullptr));
    if (!done) {
        for (int i = 0; i < 5; ++i)
            if (fields[i]->get() == placed[i].get()) retired.replace(*fields[i], std::move(old[i]));
        return RT_FAIL();
    }
    Py_RETURN_NONE;
}

const rt::FuncSpec kInit{"__init__", "UMFFactor.__init__", InitArgs::kParams, init_impl, RT_HERE, rt::kExtMethod,
                         kInitDoc};
rt::ModuleRef g_init;  // the __init__ function object

int factor_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return rt::call_init(g_init.get(), self, args, kwargs);
}

// The pattern of a checked matrix with n_col columns, kept by value (the
// caller's arrays may change in place); null with MemoryError set.
template <class Int>
std::shared_ptr<const morlax::Pattern> pattern_of(int n_row, int n_col, const rt::Vec<Int>& Ap,
                                                  const rt::Vec<Int>& Ai) noexcept {
    try {
        return std::make_shared<const morlax::Pattern>(
            morlax::Pattern::of<Int, Int>(n_row, n_col, Ap.span(), Ai.span()));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
}

struct InitSymbolicArgs {
    static constexpr char kParams[] = "self, M, N, Index[::1] indptr, Index[::1] indices, Value[::1] data";
    RT_POSITIONS(self, M, N, indptr, indices, data);
};

template <class Int, class Value>
PyObject* init_symbolic_impl(PyObject* const* args, PyObject*) {
    using P = InitSymbolicArgs;
    Retired retired;
    PyObject *indptr = args[P::indptr], *indices = args[P::indices], *data = args[P::data];
    Factor* f = factor_arg(args[P::self]);
    if (!f) return RT_FAIL();
    int M, N;
    if (!rt::to_int(args[P::M], &M) || !rt::to_int(args[P::N], &N)) return RT_FAIL();
    rt::Vec<Int> Ap, Ai;
    rt::Vec<Value> Ax;
    if (!Ap.acquire(indptr, false) || !Ai.acquire(indices, false) || !Ax.acquire(data, false)) return RT_FAIL();
    if (!rt::check_not_none(indptr, "indptr") || !rt::check_not_none(indices, "indices") ||
        !rt::check_not_none(data, "data") || !require_initialised(f))
        return RT_FAIL();
    rt::Ref itype = rt::steal(new_descr(kInt32<Int> ? NPY_INT32 : NPY_INT64));
    rt::Ref dtype = rt::steal(new_descr(kReal<Value> ? NPY_FLOAT64 : NPY_COMPLEX128));
    if (!itype || !dtype) return RT_FAIL();
    // The library answers a shape without rows or columns before it reads
    // any array; with rows and columns the arrays must fit the shape.
    if (M <= 0 || N <= 0) return handle_errors(UMFPACK_ERROR_n_nonpositive), RT_FAIL();
    if (!check_matrix(M, N, Ap, Ai, Ax)) return RT_FAIL();
    std::shared_ptr<const morlax::Pattern> analysed = pattern_of(M, N, Ap, Ai);
    if (!analysed) return RT_FAIL();
    LibraryControl control(control_array(f));
    control.for_analysis<Int>(M, N);
    SymbolicObject symbolic = UmfpackTraits<Int, Value>::symbolic_owner();
    int status = UmfpackTraits<Int, Value>::symbolic(M, N, Ap.data(), Ai.data(), Ax.data(), symbolic.out(),
                                                     control.get(), info_array(f));
    // A failed analysis leaves the factor as it was.
    if (status < 0) return handle_errors(status), RT_FAIL();
    // The new analysis replaces the shape, the types and every library
    // object at once; the old objects are freed with the variant that made
    // them.
    retired.library_objects(f);
    f->symbolic = std::move(symbolic);
    f->analysed = std::move(analysed);
    f->use_int32 = kInt32<Int>;
    f->is_real = kReal<Value>;
    f->is_empty = 0;
    f->M = static_cast<size_t>(M);
    f->N = static_cast<size_t>(N);
    f->K = std::min(f->M, f->N);
    f->rcond = 0.0;
    retired.replace(f->itype, std::move(itype));
    retired.replace(f->dtype, std::move(dtype));
    retired.caches(f);
    ++f->generation;
    if (handle_errors(status) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

// ---- copy --------------------------------------------------------------------

rt::Ref copy_of(PyObject* obj) {
    if (obj == Py_None) return none_ref();
    return rt::call_method(obj, "copy", {});
}

PyObject* copy_impl(PyObject* const* args, PyObject*) {
    Factor* src = as_factor(args[rt::SelfArgs::self]);
    rt::Ref empty = rt::steal(PyTuple_New(0));
    if (!empty) return RT_FAIL();
    rt::Ref obj = rt::steal(FactorType.tp_new(&FactorType, empty.get(), nullptr));
    if (!obj) return RT_FAIL();
    Factor* dst = as_factor(obj.get());
    // One snapshot of the source, with no Python code in between: its state,
    // the objects it refers to and copies of its library objects.  Only the
    // library objects that exist are copied: an analysis that never ran or a
    // missing numeric factorization has nothing to copy.
    constexpr rt::Ref Factor::*kFields[] = {&Factor::itype,   &Factor::dtype,   &Factor::control, &Factor::info,
                                            &Factor::indptr,  &Factor::indices, &Factor::data,    &Factor::L,
                                            &Factor::U,       &Factor::perm_r,  &Factor::perm_c,  &Factor::rscale};
    constexpr size_t kShared = 4;  // itype, dtype and the two records are shared; the rest is copied
    rt::Ref taken[std::size(kFields)];
    for (size_t i = 0; i < std::size(kFields); ++i) taken[i] = src->*kFields[i];
    dst->use_int32 = src->use_int32;
    dst->is_real = src->is_real;
    dst->is_empty = src->is_empty;
    dst->M = src->M;
    dst->N = src->N;
    dst->K = src->K;
    dst->rcond = src->rcond;
    int status = with_variant(src->use_int32, src->is_real, [&]<class Int, class Value>() {
        using Lib = UmfpackTraits<Int, Value>;
        dst->symbolic = Lib::symbolic_owner();
        dst->numeric = Lib::numeric_owner();
        int s = src->symbolic ? Lib::copy_symbolic(dst->symbolic.out(), src->symbolic.get()) : 0;
        if (s == 0 && src->numeric) s = Lib::copy_numeric(dst->numeric.out(), src->numeric.get());
        return s;
    });
    // Nothing changes a kept pattern: the copy's analysis shares it.
    if (dst->symbolic) dst->analysed = src->analysed;
    // The copy's solves refine against the matrix its numeric object was
    // made from.
    if (dst->numeric && !dst->factored.copy_from(src->factored)) return RT_FAIL();
    if (handle_errors(status) < 0) return RT_FAIL();
    for (size_t i = 0; i < kShared; ++i) dst->*kFields[i] = std::move(taken[i]);
    for (size_t i = kShared; i < std::size(kFields); ++i) {
        rt::Ref copied = copy_of(taken[i].get());
        if (!copied) return RT_FAIL();
        dst->*kFields[i] = copied;
        if (i < kShared + 3 && !check_array_field(copied.get())) return RT_FAIL();
    }
    return obj.release();
}

// ---- numeric factorization ---------------------------------------------------

struct CheckInputArgs {
    static constexpr char kParams[] = "self, A, itype";
    RT_POSITIONS(self, A, itype);
};

PyObject* check_input_matrix_impl(PyObject* const* args, PyObject*) {
    using P = CheckInputArgs;
    Factor* f = as_factor(args[P::self]);
    if (!morlax::check_matrix_matches(args[P::self], args[P::A], args[P::itype], f->itype, f->dtype)) return RT_FAIL();
    Py_RETURN_NONE;
}

struct FactorizeArgs {
    static constexpr char kParams[] = "self, A=None";
    RT_POSITIONS(self, A);
};

PyObject* factorize_impl(PyObject* const* args, PyObject*) {
    using P = FactorizeArgs;
    Retired retired;
    PyObject *self = args[P::self], *A_in = args[P::A];
    Factor* f = as_factor(self);
    if (!RT_ASSERT(f->is_empty || f->symbolic,
                   "Symbolic factorization not present. Cannot perform numeric factorization."))
        return nullptr;
    if (!f->is_empty && !require_initialised(f)) return RT_FAIL();
    rt::Ref* const fields[] = {&f->indptr, &f->indices, &f->data};
    rt::Ref old[3];
    if (A_in != Py_None) {
        morlax::CscInput in;
        rt::Ref arrays[3];
        if (!read_matrix(A_in, in, arrays) ||
            !rt::call_method(self, "_check_input_matrix", {in.A.get(), in.itype.get()}))
            return RT_FAIL();
        for (int i = 0; i < 3; ++i) old[i] = *fields[i];
        store_arrays(f, arrays, retired);
    }
    if (f->is_empty) return Py_NewRef(self);
    // The arrays are held for the call: Python code run by it may replace
    // the fields.  The kernel checks them against the factor it finds, and
    // empties the caches when it replaces the numeric factorization.
    rt::Ref indptr = f->indptr, indices = f->indices, data = f->data;
    rt::Ref name = rt::str("_factorize");
    if (!name) return RT_FAIL();
    const uint64_t generation = f->generation;
    PyObject* call_args[] = {self, indptr.get(), indices.get(), data.get()};
    rt::Ref done = rt::steal(PyObject_VectorcallMethod(name.get(), call_args, 4, nullptr));
    if (!done) {
        // A matrix refused before the library ran (the kernel's structure
        // check, or a pattern other than the analysed one) changes nothing:
        // the Numeric object is still the old matrix's, and so are the
        // arrays a later factorize() refactors and the cached factors.
        // Fields Python code replaced meanwhile are left as it made them.
        if (A_in != Py_None && f->generation == generation) {
            const rt::Ref placed[] = {indptr, indices, data};
            for (int i = 0; i < 3; ++i)
                if (fields[i]->get() == placed[i].get()) retired.replace(*fields[i], std::move(old[i]));
        }
        return RT_FAIL();
    }
    return Py_NewRef(self);
}

struct FactorizeKernelArgs {
    static constexpr char kParams[] = "self, Index[::1] indptr, Index[::1] indices, Value[::1] data";
    RT_POSITIONS(self, indptr, indices, data);
};

// UMFPACK's numeric factorization is laid out for exactly the analysed
// pattern and notices only some other patterns: it accepts some of them, and
// writes outside its memory on others.  So every matrix it gets is compared
// with the analysed pattern first.  A broken matrix gets the structure
// check's answer, any other pattern the library's own status for it: a
// matrix whose entries are a subset of the pattern too, which the library
// refuses as well, since it places no missing entry.
template <class Int, class Value>
bool require_analysed_pattern(const morlax::Pattern& analysed, size_t n_row, size_t n_col, const rt::Vec<Int>& Ap,
                              const rt::Vec<Int>& Ai, const rt::Vec<Value>& Ax) noexcept {
    const size_t entries = analysed.indices<Int>().size();
    if (analysed.same(Ap, Ai) && static_cast<size_t>(Ax.size()) >= entries) return true;
    if (check_matrix(n_row, n_col, Ap, Ai, Ax)) handle_errors(UMFPACK_ERROR_different_pattern);
    return false;
}

template <class Int, class Value>
PyObject* factorize_kernel_impl(PyObject* const* args, PyObject*) {
    using P = FactorizeKernelArgs;
    Retired retired;
    Factor* f = factor_arg(args[P::self]);
    if (!f) return RT_FAIL();
    rt::Vec<Int> Ap, Ai;
    rt::Vec<Value> Ax;
    if (!Ap.acquire(args[P::indptr], false) || !Ai.acquire(args[P::indices], false) ||
        !Ax.acquire(args[P::data], false))
        return RT_FAIL();
    if (!require_initialised(f) || !require_variant(f, kInt32<Int>, kReal<Value>)) return RT_FAIL();
    // A missing array reaches the library as null, which it reports; then
    // none of the three is handed over, so nothing unchecked is read.
    const bool complete = !Ap.is_none() && !Ai.is_none() && !Ax.is_none();
    // The library factors a copy of the values on the analysed pattern,
    // which the solves refine against.  Without an analysis it refuses
    // before it reads the arrays, checked all the same.
    FactoredMatrix matrix;
    const bool on_analysed = complete && f->analysed;
    if (on_analysed) {
        if (!require_analysed_pattern(*f->analysed, f->M, f->N, Ap, Ai, Ax) ||
            !FactoredMatrix::of<Int>(f->analysed, Ax, &matrix))
            return RT_FAIL();
    } else if (complete && !check_matrix(f->M, f->N, Ap, Ai, Ax)) {
        return RT_FAIL();
    }
    // The numeric object, its matrix and what was derived from them change
    // together.
    ++f->generation;
    f->numeric = UmfpackTraits<Int, Value>::numeric_owner();
    f->factored = std::move(matrix);
    FactoredMatrix& A = f->factored;
    const Int* indptr = on_analysed ? A.indptr<Int>() : complete ? Ap.data() : nullptr;
    const Int* indices = on_analysed ? A.indices<Int>() : complete ? Ai.data() : nullptr;
    const Value* data = on_analysed ? A.data<Value>() : complete ? Ax.data() : nullptr;
    int status = UmfpackTraits<Int, Value>::numeric(indptr, indices, data, f->symbolic.get(), f->numeric.out(),
                                                    LibraryControl(control_array(f)).for_numeric<Int>().get(),
                                                    info_array(f));
    f->rcond = info_array(f)[UMFPACK_RCOND];
    retired.caches(f);
    if (handle_errors(status) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

// ---- properties ----------------------------------------------------------------

// An Info count: an int when the entry is 0 or more, else None.
PyObject* info_count(Factor* f, int index) {
    if (!is_info(f->info.get())) return none();
    double v = info_array(f)[index];
    if (!(v >= 0.0)) return none();
    return PyLong_FromDouble(v);
}

// One of the five cached results (index into kCachedFields).
PyObject* cached(PyObject* self, int which, const char* name) {
    Factor* f = as_factor(self);
    const rt::Ref& value = f->*kCachedFields[which];
    if (value.get() != Py_None) return value.newref();
    rt::Ref values[5];
    if (get_numeric(f, values) < 0) {
        std::string entry = std::string("UMFFactor.") + name + ".__get__";
        rt::add_traceback(entry.c_str(), __FILE__, __LINE__);
        return nullptr;
    }
    return values[which].release();
}

int set_control(PyObject* self, PyObject* value, void*) {
    if (!value) value = Py_None;
    if (!check_control_field(value)) return -1;
    as_factor(self)->control = rt::borrow(value);
    return 0;
}

PyGetSetDef factor_getset[] = {
    {"is_numeric",
     [](PyObject* self, void*) -> PyObject* {
         Factor* f = as_factor(self);
         return PyBool_FromLong(f->is_empty || (f->symbolic && f->numeric));
     },
     nullptr, "Whether a numeric factorization is present.", nullptr},
    {"lnz", [](PyObject* self, void*) { return info_count(as_factor(self), UMFPACK_LNZ); }, nullptr,
     "Number of entries of L, or None.", nullptr},
    {"unz", [](PyObject* self, void*) { return info_count(as_factor(self), UMFPACK_UNZ); }, nullptr,
     "Number of entries of U, or None.", nullptr},
    {"nnz",
     [](PyObject* self, void*) -> PyObject* {
         rt::Ref lnz = rt::attr(self, "lnz");
         rt::Ref unz = lnz ? rt::attr(self, "unz") : rt::Ref();
         if (!unz) return nullptr;
         if (lnz.get() == Py_None || unz.get() == Py_None) return none();
         return PyNumber_Add(lnz.get(), unz.get());
     },
     nullptr, "Number of entries of L and U, or None.", nullptr},
    {"shape",
     [](PyObject* self, void*) -> PyObject* {
         Factor* f = as_factor(self);
         return Py_BuildValue("(NN)", PyLong_FromSize_t(f->M), PyLong_FromSize_t(f->N));
     },
     nullptr, "Shape of the factored matrix.", nullptr},
    {"nz_udiag", [](PyObject* self, void*) { return info_count(as_factor(self), UMFPACK_UDIAG_NZ); }, nullptr,
     "Number of nonzero entries on the diagonal of U, or None.", nullptr},
    {"control", [](PyObject* self, void*) { return as_factor(self)->control.newref(); }, set_control,
     "The settings record (UMFControl).", nullptr},
    {"info", [](PyObject* self, void*) { return as_factor(self)->info.newref(); }, nullptr,
     "The statistics record (UMFInfo).", nullptr},
    {"itype", [](PyObject* self, void*) { return as_factor(self)->itype.newref(); }, nullptr,
     "Index type of the analysed matrix.", nullptr},
    {"dtype", [](PyObject* self, void*) { return as_factor(self)->dtype.newref(); }, nullptr,
     "Value type of the analysed matrix.", nullptr},
    {"L", [](PyObject* self, void*) { return cached(self, 0, "L"); }, nullptr,
     "The lower factor L, a csr_array of shape (M, min(M, N)).", nullptr},
    {"U", [](PyObject* self, void*) { return cached(self, 1, "U"); }, nullptr,
     "The upper factor U, a csc_array of shape (min(M, N), N).", nullptr},
    {"perm_r", [](PyObject* self, void*) { return cached(self, 2, "perm_r"); }, nullptr,
     "The row permutation P: entry k is the row of A that became pivot row k.", nullptr},
    {"perm_c", [](PyObject* self, void*) { return cached(self, 3, "perm_c"); }, nullptr,
     "The column permutation Q: entry k is the column of A that became pivot column k.", nullptr},
    {"rscale", [](PyObject* self, void*) { return cached(self, 4, "rscale"); }, nullptr,
     "The row scale factors: row i of A is multiplied by rscale[i].", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- type slots ---------------------------------------------------------------

// The twelve object fields, in layout order: what the collector visits.
using ObjectFields = rt::RefFields<&Factor::control, &Factor::info, &Factor::itype, &Factor::dtype, &Factor::indptr,
                                   &Factor::indices, &Factor::data, &Factor::L, &Factor::U, &Factor::perm_r,
                                   &Factor::perm_c, &Factor::rscale>;

PyObject* factor_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    Factor* f = as_factor(self);
    new (&f->symbolic) SymbolicObject();
    new (&f->analysed) std::shared_ptr<const morlax::Pattern>();
    new (&f->numeric) NumericObject();
    new (&f->factored) FactoredMatrix();
    ObjectFields::fill_none(*f);
    return self;
}

void factor_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Factor* f = as_factor(self);
    PyObject* exc = rt::fetch_exception();
    f->factored.~FactoredMatrix();
    f->numeric.~NumericObject();
    std::destroy_at(&f->analysed);
    f->symbolic.~SymbolicObject();
    rt::restore_exception(exc);
    ObjectFields::release(*f);
    Py_TYPE(self)->tp_free(self);
}

PyObject* factor_repr(PyObject* self) {
    Factor* f = as_factor(self);
    rt::Ref numeric = rt::attr(self, "is_numeric");
    if (!numeric) return nullptr;
    int is_numeric = PyObject_IsTrue(numeric.get());
    rt::Ref lnz = is_numeric >= 0 ? rt::attr(self, "lnz") : rt::Ref();
    rt::Ref unz = lnz ? rt::attr(self, "unz") : rt::Ref();
    if (!unz) return nullptr;
    // One snapshot: formatting runs Python code, which may change the fields.
    rt::Ref dtype = f->dtype, itype = f->itype;
    const size_t M = f->M, N = f->N, K = f->K;
    return PyUnicode_FromFormat(
        "<%s %s factor of dtype '%S' with '%S' indices:\n    L: (%zu, %zu) with %S stored elements\n"
        "    U: (%zu, %zu) with %S stored elements>",
        _PyType_Name(Py_TYPE(self)), is_numeric ? "numeric" : "symbolic", dtype.get(), itype.get(), M, K, lnz.get(),
        K, N, unz.get());
}

PyObject* factor_iter_next(PyObject* state, Py_ssize_t i) {
    if (i >= PyTuple_GET_SIZE(g_factor_fields.get())) return nullptr;
    return PyObject_GetAttr(state, PyTuple_GET_ITEM(g_factor_fields.get(), i));
}

PyObject* factor_iter(PyObject* self) {
    return rt::make_generator("__iter__", "UMFFactor.__iter__", self, factor_iter_next, __FILE__, __LINE__)
        .release();
}

// ---- function objects -----------------------------------------------------------

const rt::FuncSpec kInitSymbolic{"_init_symbolic", "UMFFactor._init_symbolic", InitSymbolicArgs::kParams, nullptr,
                                 RT_HERE, rt::kExtMethod | rt::kOwnSelfCheck, kInitSymbolicDoc};
constexpr auto kInitSymbolicImpls =
    morlax::variants([]<class Int, class Value>() { return &init_symbolic_impl<Int, Value>; });
const rt::FuncSpec kCopy{"copy", "UMFFactor.copy", rt::SelfArgs::kParams, copy_impl, RT_HERE, rt::kExtMethod,
                         kCopyDoc};
const rt::FuncSpec kFactorize{"factorize", "UMFFactor.factorize", FactorizeArgs::kParams, factorize_impl, RT_HERE,
                              rt::kExtMethod, kFactorizeDoc};
const rt::FuncSpec kFactorizeKernel{"_factorize", "UMFFactor._factorize", FactorizeKernelArgs::kParams, nullptr,
                                    RT_HERE, rt::kExtMethod | rt::kOwnSelfCheck, kFactorizeKernelDoc};
constexpr auto kFactorizeKernelImpls =
    morlax::variants([]<class Int, class Value>() { return &factorize_kernel_impl<Int, Value>; });
const rt::FuncSpec kCheckInput{"_check_input_matrix", "UMFFactor._check_input_matrix", CheckInputArgs::kParams,
                               check_input_matrix_impl, RT_HERE, rt::kExtMethod, kCheckInputDoc};

}  // namespace

// ---- shared helpers ----------------------------------------------------------------

Factor* factor_arg(PyObject* self) noexcept {
    if (PyObject_TypeCheck(self, &FactorType)) return as_factor(self);
    PyErr_Format(PyExc_TypeError, "Argument 'self' has incorrect type (expected %.200s, got %.200s)",
                 FactorType.tp_name, Py_TYPE(self)->tp_name);
    return nullptr;
}

bool require_initialised(Factor* f) noexcept {
    if (is_info(f->info.get())) return true;
    rt::raise_global("UMFPACKError", "The UMFFactor object is not initialized: construct it with UMFFactor(A).");
    return false;
}

bool require_variant(Factor* f, bool int32, bool real) noexcept {
    if (f->use_int32 == int32 && f->is_real == real) return true;
    PyErr_Format(PyExc_ValueError,
                 "The arrays (%s indices, %s values) do not match the analysed matrix (%s indices, %s values).",
                 int32 ? "int32" : "int64", real ? "float64" : "complex128", f->use_int32 ? "int32" : "int64",
                 f->is_real ? "float64" : "complex128");
    return false;
}

void raise_as_invalid_matrix() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return;
    rt::Ref error = rt::steal(rt::fetch_exception());
    rt::Ref text = rt::steal(PyObject_Str(error.get()));
    PyObject* cls = text ? rt::global_borrowed("UMFPACKInvalidMatrixError") : nullptr;
    if (cls) rt::raise_new(cls, text.get());
}

bool require_unchanged(const Factor* f, uint64_t generation) noexcept {
    if (f->generation == generation) return true;
    rt::raise_global("UMFPACKError", "The factorization was changed by Python code run during this call.");
    return false;
}

const double* control_array(Factor* f) noexcept {
    return is_control(f->control.get()) ? reinterpret_cast<Control*>(f->control.get())->data : nullptr;
}

PyTypeObject FactorType = rt::static_type({
    .name = "morlax.umfpack.UMFFactor",
    .basicsize = sizeof(Factor),
    .doc = kFactorDoc,
    .collected = true,
    .new_ = factor_new,
    .init = factor_init,
    .dealloc = factor_dealloc,
    .traverse = ObjectFields::traverse_slot,
    .clear = ObjectFields::clear_slot,
    .repr = factor_repr,
    .str = rt::str_from_repr,
    .iter = factor_iter,
    .getset = factor_getset,
});


bool ready_factor_type(PyObject* module) noexcept {
    if (PyType_Ready(&FactorType) < 0 ||
        PyModule_AddObjectRef(module, "UMFFactor", reinterpret_cast<PyObject*>(&FactorType)) < 0)
        return false;
    g_init = rt::make_function(kInit);
    if (!g_init) return false;
    rt::set_owner(g_init.get(), &FactorType);
    return rt::set_init_doc(&FactorType, kInitDoc);
}

bool install_factor_methods() noexcept {
    bool ok = rt::type_def_generic(&FactorType, kInitSymbolic, kInitSymbolicImpls) &&
              rt::type_def(&FactorType, kCopy) && rt::type_def(&FactorType, kFactorize) &&
              rt::type_def_generic(&FactorType, kFactorizeKernel, kFactorizeKernelImpls) &&
              install_solve_methods() && install_determinant_methods() && install_report_methods() &&
              rt::type_def(&FactorType, kCheckInput) && install_get_numeric_method() &&
              rt::install_pickle_refusal(&FactorType,
                                         "self._numeric,self._symbolic cannot be converted to a Python object for "
                                         "pickling");
    rt::finish_type(&FactorType);
    return ok;
}

}  // namespace morlax::umfpack
