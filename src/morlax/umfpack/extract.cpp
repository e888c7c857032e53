// UMFFactor: what is read out of the numeric factorization: the explicit
// factors L, U, the permutations and the row scale factors (L U = P R A Q),
// and the log-determinant.
#include "umfpack/umfpack.hpp"
#include "runtime/overlap.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace morlax::umfpack {

namespace {

const char kSlogdetDoc[] = R"(Return the determinant of the matrix as (sign, logabsdet).

The determinant equals ``sign * exp(logabsdet)``. For a complex matrix,
``sign`` is a complex number of modulus one.

Returns
-------
sign : scalar of the factor's dtype
    The sign of the determinant: -1, 0 or 1 for a real matrix.
logabsdet : numpy.float64
    The natural logarithm of the absolute value of the determinant; minus
    infinity for a singular matrix.

See Also
--------
numpy.linalg.slogdet
)";

const char kSlogdetKernelDoc[] = R"(Compute the determinant of the matrix.

Parameters
----------
Mx : (1,) ndarray of the factor's dtype
    Receives the mantissa of the determinant.
Ex : (1,) ndarray of float64
    Receives its base-10 exponent.
)";

const char kGetNumericDoc[] = R"(Call the appropriate UMFPACK get_numeric function.

Parameters
----------
Lp, Lj, Lx : ndarray
    Row pointers (M + 1), column indices and values of L (lnz entries).
Up, Ui, Ux : ndarray
    Column pointers (N + 1), row indices and values of U (unz entries).
P, Q : ndarray
    Receive the row (M) and column (N) permutations.
Rs : ndarray of float64
    Receives the M row scale factors, as multipliers.
)";

PyObject* new_array(npy_intp n, PyObject* descr) {
    if (!PyArray_DescrCheck(descr)) {
        PyErr_SetString(PyExc_TypeError, "expected a numpy.dtype");
        return nullptr;
    }
    Py_INCREF(descr);  // stolen by PyArray_Empty
    return PyArray_Empty(1, &n, reinterpret_cast<PyArray_Descr*>(descr), 0);
}

PyObject* new_array(npy_intp n, int typenum) {
    return PyArray_Empty(1, &n, PyArray_DescrFromType(typenum), 0);
}

// A NumPy scalar of the given type holding a copy of *value.
rt::Ref new_scalar(const void* value, int typenum) {
    rt::Ref descr = rt::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)));
    return descr ? rt::steal(PyArray_Scalar(const_cast<void*>(value), reinterpret_cast<PyArray_Descr*>(descr.get()),
                                            nullptr))
                 : rt::Ref();
}

// The shape and entry counts of this object's own Numeric object, from the
// library itself: the statistics record is shared with copies, so its
// counts may belong to another one, and the recorded shape is only as good
// as the code that keeps it in step.
struct NumericSize {
    int64_t lnz = 0, unz = 0, n_row = 0, n_col = 0;
};

bool numeric_size(Factor* f, NumericSize* size) {
    int status = with_variant(f->use_int32, f->is_real, [&]<class Int, class Value>() {
        Int l = 0, u = 0, rows = 0, cols = 0, udiag = 0;
        int s = UmfpackTraits<Int, Value>::get_lunz(&l, &u, &rows, &cols, &udiag, f->numeric.get());
        *size = {l, u, rows, cols};
        return s;
    });
    return handle_errors(status) == 0;
}

// The results in the order of kCachedFields.
enum { kL, kU, kPermR, kPermC, kRscale };

// Caches the five results together, if they still describe the factor's
// Numeric object; what they replace is released once all five are in place.
void store_factors(Factor* f, uint64_t generation, const rt::Ref (&values)[5]) {
    if (f->generation != generation) return;
    rt::Ref old[5];
    for (int i = 0; i < 5; ++i) old[i] = std::exchange(f->*kCachedFields[i], values[i]);
}

rt::Ref shape_of(size_t rows, size_t cols) {
    return rt::steal(Py_BuildValue("(NN)", PyLong_FromSize_t(rows), PyLong_FromSize_t(cols)));
}

int fill_empty(Factor* f, rt::Ref (&values)[5]) {
    // A snapshot of what the results depend on: the calls below run Python
    // code, which may start the factor afresh.
    const uint64_t generation = f->generation;
    const size_t M = f->M, N = f->N, K = f->K;
    rt::Ref itype = f->itype, dtype = f->dtype;
    rt::Ref np = rt::global("np"), csr = rt::global("csr_array"), csc = rt::global("csc_array");
    if (!np || !csr || !csc) return -1;
    rt::Ref l_shape = shape_of(M, K), u_shape = shape_of(K, N);
    if (!l_shape || !u_shape) return -1;
    values[kL] = rt::call(csr.get(), {l_shape.get()}, {{"dtype", dtype.get()}});
    values[kU] = values[kL] ? rt::call(csc.get(), {u_shape.get()}, {{"dtype", dtype.get()}}) : rt::Ref();
    rt::Ref arange = values[kU] ? rt::attr(np.get(), "arange") : rt::Ref();
    rt::Ref rows = rt::steal(PyLong_FromSize_t(M)), cols = rt::steal(PyLong_FromSize_t(N));
    if (!arange || !rows || !cols) return -1;
    values[kPermR] = rt::call(arange.get(), {rows.get()}, {{"dtype", itype.get()}});
    values[kPermC] = values[kPermR] ? rt::call(arange.get(), {cols.get()}, {{"dtype", itype.get()}}) : rt::Ref();
    rt::Ref ones = values[kPermC] ? rt::attr(np.get(), "ones") : rt::Ref();
    rt::Ref float64 = rt::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_FLOAT64)));
    values[kRscale] = ones && float64 ? rt::call(ones.get(), {rows.get()}, {{"dtype", float64.get()}}) : rt::Ref();
    if (!values[kRscale]) return -1;
    store_factors(f, generation, values);
    return 0;
}

// The last entry of a row or column pointer array.
int64_t last_pointer(PyObject* pointers, npy_intp n) {
    auto* a = reinterpret_cast<PyArrayObject*>(pointers);
    const char* p = static_cast<const char*>(PyArray_DATA(a));
    return PyArray_ITEMSIZE(a) == 4 ? reinterpret_cast<const int32_t*>(p)[n] : reinterpret_cast<const int64_t*>(p)[n];
}

void set_last_pointer(PyObject* pointers, npy_intp n, int64_t value) {
    auto* a = reinterpret_cast<PyArrayObject*>(pointers);
    char* p = static_cast<char*>(PyArray_DATA(a));
    if (PyArray_ITEMSIZE(a) == 4)
        reinterpret_cast<int32_t*>(p)[n] = static_cast<int32_t>(value);
    else
        reinterpret_cast<int64_t*>(p)[n] = value;
}

// One extraction: 1 when `values` hold the results, 0 when Python code run
// meanwhile replaced the factorization before the library filled the work
// arrays (an attempt to repeat), -1 on error.
int extract_once(Factor* f, rt::Ref (&values)[5]) {
    if (!f->numeric) {
        rt::raise_global("UMFPACKError", "Numeric factorization not present. Run `UMFFactor.factorize(A)` first.");
        return -1;
    }
    // The work arrays are sized from the library's own numbers; the kernel
    // checks them again against the Numeric object it finds.
    const uint64_t generation = f->generation;
    NumericSize size;
    if (!numeric_size(f, &size)) return -1;
    rt::Ref itype = f->itype, dtype = f->dtype;
    const npy_intp M = static_cast<npy_intp>(size.n_row), N = static_cast<npy_intp>(size.n_col);
    const size_t K = static_cast<size_t>(std::min(M, N));
    rt::Ref Lp = rt::steal(new_array(M + 1, itype.get()));
    rt::Ref Lj = Lp ? rt::steal(new_array(size.lnz, itype.get())) : rt::Ref();
    rt::Ref Lx = Lj ? rt::steal(new_array(size.lnz, dtype.get())) : rt::Ref();
    rt::Ref Up = Lx ? rt::steal(new_array(N + 1, itype.get())) : rt::Ref();
    rt::Ref Ui = Up ? rt::steal(new_array(size.unz, itype.get())) : rt::Ref();
    rt::Ref Ux = Ui ? rt::steal(new_array(size.unz, dtype.get())) : rt::Ref();
    values[kPermR] = Ux ? rt::steal(new_array(M, itype.get())) : rt::Ref();
    values[kPermC] = values[kPermR] ? rt::steal(new_array(N, itype.get())) : rt::Ref();
    values[kRscale] = values[kPermC] ? rt::steal(new_array(M, NPY_FLOAT64)) : rt::Ref();
    rt::Ref name = rt::str("_dispatch_get_numeric");
    if (!values[kRscale] || !name) return -1;
    // The library ends the pointer arrays with the entry counts.  Marked
    // here, they show afterwards whether the arrays were filled by a
    // Numeric object of exactly the sizes they were made for.
    set_last_pointer(Lp.get(), M, -1);
    set_last_pointer(Up.get(), N, -1);
    PyObject* call_args[] = {reinterpret_cast<PyObject*>(f), Lp.get(), Lj.get(), Lx.get(), Up.get(), Ui.get(),
                             Ux.get(), values[kPermR].get(), values[kPermC].get(), values[kRscale].get()};
    if (!rt::steal(PyObject_VectorcallMethod(name.get(), call_args, 10, nullptr))) {
        if (f->generation == generation) return -1;
        PyErr_Clear();
        return 0;
    }
    if (last_pointer(Lp.get(), M) != size.lnz || last_pointer(Up.get(), N) != size.unz) {
        if (f->generation == generation) {
            PyErr_SetString(PyExc_RuntimeError, "_dispatch_get_numeric did not fill the factors.");
            return -1;
        }
        return 0;
    }
    rt::Ref csr = rt::global("csr_array"), csc = rt::global("csc_array");
    if (!csr || !csc) return -1;
    rt::Ref l_parts = rt::steal(PyTuple_Pack(3, Lx.get(), Lj.get(), Lp.get()));
    rt::Ref l_shape = shape_of(static_cast<size_t>(M), K);
    values[kL] = l_parts && l_shape ? rt::call(csr.get(), {l_parts.get()}, {{"shape", l_shape.get()}}) : rt::Ref();
    rt::Ref u_parts = values[kL] ? rt::steal(PyTuple_Pack(3, Ux.get(), Ui.get(), Up.get())) : rt::Ref();
    rt::Ref u_shape = shape_of(K, static_cast<size_t>(N));
    values[kU] = u_parts && u_shape ? rt::call(csc.get(), {u_parts.get()}, {{"shape", u_shape.get()}}) : rt::Ref();
    if (!values[kU]) return -1;
    store_factors(f, generation, values);
    return 1;
}

// The results describe one Numeric object throughout; if another replaced
// it while the library was filling them, the extraction starts over, a few
// times at most.
int extract(Factor* f, rt::Ref (&values)[5]) {
    const uint64_t first = f->generation;
    for (int attempt = 0; attempt < 4; ++attempt) {
        int done = extract_once(f, values);
        if (done != 0) return done < 0 ? -1 : 0;
    }
    require_unchanged(f, first);  // raises: every attempt met another factorization
    return -1;
}

struct GetNumericArgs {
    static constexpr char kParams[] = "self, Index[::1] Lp, Index[::1] Lj, Value[::1] Lx, Index[::1] Up, "
                                      "Index[::1] Ui, Value[::1] Ux, Index[::1] P, Index[::1] Q, Rs";
    RT_POSITIONS(self, Lp, Lj, Lx, Up, Ui, Ux, P, Q, Rs);
};

template <class Int, class Value>
PyObject* get_numeric_kernel_impl(PyObject* const* args, PyObject*) {
    using A = GetNumericArgs;  // not P: P is the row permutation
    Factor* f = factor_arg(args[A::self]);
    if (!f) return RT_FAIL();
    rt::Vec<Int> Lp, Lj, Up, Ui, P, Q;
    rt::Vec<Value> Lx, Ux;
    rt::Vec<double> Rs;
    if (!Lp.acquire(args[A::Lp]) || !Lj.acquire(args[A::Lj]) || !Lx.acquire(args[A::Lx]) ||
        !Up.acquire(args[A::Up]) || !Ui.acquire(args[A::Ui]) || !Ux.acquire(args[A::Ux]) ||
        !P.acquire(args[A::P]) || !Q.acquire(args[A::Q]) || !Rs.acquire(args[A::Rs]))
        return RT_FAIL();
    const char* names[] = {"Lp", "Lj", "Lx", "Up", "Ui", "Ux", "P", "Q", "Rs"};
    for (int i = A::Lp; i <= A::Rs; ++i)
        if (!rt::check_not_none(args[i], names[i - A::Lp])) return RT_FAIL();
    if (!require_initialised(f) || !require_variant(f, kInt32<Int>, kReal<Value>)) return RT_FAIL();
    // The library writes as many entries as its Numeric object holds and is
    // told no lengths: the sizes come from that object, right before the
    // call.
    const uint64_t generation = f->generation;
    NumericSize size;
    if (!numeric_size(f, &size) || !require_unchanged(f, generation)) return RT_FAIL();
    const int64_t M = size.n_row, N = size.n_col;
    if (Lp.size() < M + 1 || Lj.size() < size.lnz || Lx.size() < size.lnz || Up.size() < N + 1 ||
        Ui.size() < size.unz || Ux.size() < size.unz || P.size() < M || Q.size() < N || Rs.size() < M) {
        PyErr_Format(PyExc_ValueError,
                     "The output arrays are too short: Lp needs %lld entries, Lj and Lx %lld, Up %lld, Ui and Ux "
                     "%lld, P and Rs %lld, Q %lld.",
                     static_cast<long long>(M + 1), static_cast<long long>(size.lnz), static_cast<long long>(N + 1),
                     static_cast<long long>(size.unz), static_cast<long long>(M), static_cast<long long>(N));
        return RT_FAIL();
    }
    // Outputs laid over one another would come back as a mix of two results,
    // reported as success.
    if (!rt::check_apart({{rt::bytes_of(Lp), "Lp"},
                          {rt::bytes_of(Lj), "Lj"},
                          {rt::bytes_of(Lx), "Lx"},
                          {rt::bytes_of(Up), "Up"},
                          {rt::bytes_of(Ui), "Ui"},
                          {rt::bytes_of(Ux), "Ux"},
                          {rt::bytes_of(P), "P"},
                          {rt::bytes_of(Q), "Q"},
                          {rt::bytes_of(Rs), "Rs"}}))
        return RT_FAIL();
    Int do_recip = 1;
    int status = UmfpackTraits<Int, Value>::get_numeric(Lp.data(), Lj.data(), Lx.data(), Up.data(), Ui.data(),
                                                        Ux.data(), P.data(), Q.data(), &do_recip, Rs.data(),
                                                        f->numeric.get());
    if (handle_errors(status) < 0) return RT_FAIL();
    // Scale factors that the library divides by become multipliers.
    if (do_recip == 0)
        for (int64_t i = 0; i < M; ++i) Rs[i] = 1.0 / Rs[i];
    Py_RETURN_NONE;
}

// ---- determinant -----------------------------------------------------------------

PyObject* slogdet_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[rt::SelfArgs::self];
    Factor* f = as_factor(self);
    if (f->is_empty) {
        if (f->M != f->N) {
            PyErr_SetString(PyExc_ValueError, "Matrix must be square.");
            return RT_FAIL();
        }
        rt::Ref type = rt::attr(f->dtype.get(), "type");
        rt::Ref one = rt::steal(PyLong_FromLong(1)), zero = rt::steal(PyLong_FromLong(0));
        rt::Ref sign = type && one ? rt::call(type.get(), {one.get()}) : rt::Ref();
        rt::Ref logdet = type && zero ? rt::call(type.get(), {zero.get()}) : rt::Ref();
        if (!sign || !logdet) return RT_FAIL();
        return PyTuple_Pack(2, sign.get(), logdet.get());
    }
    if (!(f->symbolic && f->numeric)) {
        PyErr_SetString(PyExc_ValueError, "Numeric factorization not present. Cannot compute determinant.");
        return RT_FAIL();
    }
    // The mantissa is read by the type it was made with: the call below runs
    // Python code, which may start the factor afresh with the other type.
    const bool is_real = f->is_real;
    rt::Ref Mx = rt::steal(new_array(1, is_real ? NPY_FLOAT64 : NPY_COMPLEX128));
    rt::Ref Ex = Mx ? rt::steal(new_array(1, NPY_FLOAT64)) : rt::Ref();
    rt::Ref name = rt::str("_slogdet");
    if (!Ex || !name) return RT_FAIL();
    PyObject* call_args[] = {self, Mx.get(), Ex.get()};
    if (!rt::steal(PyObject_VectorcallMethod(name.get(), call_args, 3, nullptr))) return RT_FAIL();
    rt::Ref sign;
    if (is_real) {
        rt::Ref mantissa = rt::steal(PySequence_GetItem(Mx.get(), 0));
        rt::Ref np = rt::global("np");
        sign = mantissa && np ? rt::call_method(np.get(), "sign", {mantissa.get()}) : rt::Ref();
        if (!sign) return RT_FAIL();
    }
    const double* m = static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(Mx.get())));
    const double exponent = *static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(Ex.get())));
    const double modulus = is_real ? std::fabs(m[0]) : std::hypot(m[0], m[1]);
    if (!is_real) {
        // The determinant's phase, its mantissa over its modulus (0 for a
        // singular matrix; NaN stays NaN). numpy.sign gives that for a
        // complex number only from NumPy 2 on: 1.x gives the sign of its
        // real part.
        const complex phase = modulus == 0 ? complex() : complex(m[0], m[1]) / modulus;
        if (!(sign = new_scalar(&phase, NPY_COMPLEX128))) return RT_FAIL();
    }
    // log|m| + e ln 10, computed here so that a zero mantissa gives -inf
    // without a division warning.
    const double value = std::log(modulus) + exponent * std::log(10.0);
    rt::Ref logabsdet = new_scalar(&value, NPY_FLOAT64);
    if (!logabsdet) return RT_FAIL();
    return PyTuple_Pack(2, sign.get(), logabsdet.get());
}

struct SlogdetKernelArgs {
    static constexpr char kParams[] = "self, Value[::1] Mx, Ex";
    RT_POSITIONS(self, Mx, Ex);
};

template <class Value>
PyObject* slogdet_kernel_impl(PyObject* const* args, PyObject*) {
    using P = SlogdetKernelArgs;
    Factor* f = factor_arg(args[P::self]);
    if (!f) return RT_FAIL();
    rt::Vec<Value> Mx;
    rt::Vec<double> Ex;
    if (!Mx.acquire(args[P::Mx]) || !Ex.acquire(args[P::Ex])) return RT_FAIL();
    if (!rt::check_not_none(args[P::Mx], "Mx") || !rt::check_not_none(args[P::Ex], "Ex")) return RT_FAIL();
    if (!require_initialised(f) || !require_variant(f, f->use_int32, kReal<Value>)) return RT_FAIL();
    if (Mx.size() < 1 || Ex.size() < 1) {
        PyErr_SetString(PyExc_ValueError, "Mx and Ex must each hold at least one entry.");
        return RT_FAIL();
    }
    if (!rt::check_apart({{rt::bytes_of(Mx), "Mx"}, {rt::bytes_of(Ex), "Ex"}})) return RT_FAIL();
    int status = with_index(f->use_int32, [&]<class Int>() {
        return UmfpackTraits<Int, Value>::get_determinant(Mx.data(), Ex.data(), f->numeric.get(), info_array(f));
    });
    if (handle_errors(status) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

// ---- function objects -------------------------------------------------------------

const rt::FuncSpec kGetNumeric{"_dispatch_get_numeric", "UMFFactor._dispatch_get_numeric", GetNumericArgs::kParams,
                               nullptr, RT_HERE, rt::kExtMethod | rt::kNoneForwards | rt::kOwnSelfCheck,
                               kGetNumericDoc};
constexpr auto kGetNumericImpls =
    morlax::variants([]<class Int, class Value>() { return &get_numeric_kernel_impl<Int, Value>; });

const rt::FuncSpec kSlogdet{"slogdet", "UMFFactor.slogdet", rt::SelfArgs::kParams, slogdet_impl, RT_HERE,
                            rt::kExtMethod, kSlogdetDoc};
const rt::FuncSpec kSlogdetKernel{"_slogdet", "UMFFactor._slogdet", SlogdetKernelArgs::kParams, nullptr, RT_HERE,
                                  rt::kExtMethod | rt::kNoneForwards | rt::kOwnSelfCheck, kSlogdetKernelDoc};
constexpr auto kSlogdetKernelImpls =
    morlax::value_variants([]<class Value>() { return &slogdet_kernel_impl<Value>; });


}  // namespace

int get_numeric(Factor* f, rt::Ref (&values)[5]) {
    int status = f->is_empty ? fill_empty(f, values) : extract(f, values);
    if (status < 0) RT_TRACE("UMFFactor._get_numeric");
    return status;
}

bool install_determinant_methods() noexcept {
    return rt::type_def(&FactorType, kSlogdet) &&
           rt::type_def_generic(&FactorType, kSlogdetKernel, kSlogdetKernelImpls);
}

bool install_get_numeric_method() noexcept {
    return rt::type_def_generic(&FactorType, kGetNumeric, kGetNumericImpls);
}

}  // namespace morlax::umfpack
