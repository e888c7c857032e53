// KLUFactor: extraction of the factors L, U and F, the permutations, the
// row scaling and the block boundaries (L U + F = R P A Q), cached until the
// next numeric factorization.
#include "klu/klu.hpp"
#include "runtime/overlap.hpp"

namespace morlax::klu {

namespace {

Ref new_array(npy_intp n, int typenum) { return Ref::steal(PyArray_EMPTY(1, &n, typenum, 0)); }

template <class T>
T* array_data(const Ref& a) {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
}

// Lx + 1j * Lz as a new complex128 array.
Ref join_complex(const Ref& re, const Ref& im) {
    npy_intp n = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(re.get()));
    Ref out = new_array(n, NPY_COMPLEX128);
    if (!out) return nullptr;
    auto* z = array_data<std::complex<double>>(out);
    const double* x = array_data<double>(re);
    const double* y = array_data<double>(im);
    for (npy_intp i = 0; i < n; ++i) z[i] = {x[i], y[i]};
    return out;
}

// The sizes of a numeric factorization: its order, the entries of L, U and
// F, and the number of blocks.
struct Sizes {
    int64_t n, lnz, unz, nzoff, nblocks;
};

// An empty factor has no library objects, and all its sizes are 0.
Sizes sizes_of(Analysis& a) {
    if (a.N == 0) return {0, 0, 0, 0, 0};
    return with_index(a.use_int32, [&]<class Int>() -> Sizes {
        const KluObjects<Int>& v = a.objects<Int>();
        return {v.numeric->n, v.numeric->lnz, v.numeric->unz, v.numeric->nzoff, v.symbolic->nblocks};
    });
}

// KLUError unless the factor still holds `held` with the numeric
// factorization stamped `stamp`.
bool require_same_numeric(FactorState& s, const AnalysisRef& held, uint64_t stamp) {
    if (!require_unchanged(s, held)) return false;
    if (held->stamp == stamp) return true;
    raise_klu_error(kChanged);
    return false;
}

}  // namespace

// _get_numeric: extract L, U, F, the permutations, the scaling and the block
// boundaries into `pieces`.  The arrays are sized from what the library
// holds; the caches take the pieces only if the factor still holds that
// factorization once they are made.
int get_numeric(PyObject* self, Pieces& pieces) {
    FactorState& s = state_of(self);
    auto fail = [] {
        RT_TRACE("KLUFactor._get_numeric");
        return -1;
    };
    const AnalysisRef held = s.analysis;
    if (!held || !held->has_numeric()) {
        raise_klu_error(kNoNumeric);
        return fail();
    }
    const uint64_t stamp = held->stamp;
    const Sizes c = sizes_of(*held);
    const int itype = held->use_int32 ? NPY_INT32 : NPY_INT64;
    Ref Lp = new_array(c.n + 1, itype), Li = new_array(c.lnz, itype), Lx = new_array(c.lnz, NPY_FLOAT64);
    Ref Up = new_array(c.n + 1, itype), Ui = new_array(c.unz, itype), Ux = new_array(c.unz, NPY_FLOAT64);
    Ref Fp = new_array(c.n + 1, itype), Fi = new_array(c.nzoff, itype), Fx = new_array(c.nzoff, NPY_FLOAT64);
    Ref P = new_array(c.n, itype), Q = new_array(c.n, itype), Rs = new_array(c.n, NPY_FLOAT64);
    Ref R = new_array(c.nblocks + 1, itype);
    Ref Lz, Uz, Fz;
    if (!held->is_real) {
        Lz = new_array(c.lnz, NPY_FLOAT64);
        Uz = new_array(c.unz, NPY_FLOAT64);
        Fz = new_array(c.nzoff, NPY_FLOAT64);
        if (!Lz || !Uz || !Fz) return fail();
    }
    if (!Lp || !Li || !Lx || !Up || !Ui || !Ux || !Fp || !Fi || !Fx || !P || !Q || !Rs || !R) return fail();
    int status = held->N == 0 ? KLU_OK : with_variant(held->use_int32, held->is_real, [&]<class Int, class Value>() {
        KluObjects<Int>& v = held->objects<Int>();
        KluTraits<Int, Value>::sort(v.symbolic.get(), v.numeric.get(), v.cm);
        return v.cm->status;
    });
    if (handle_errors(status) < 0 || !require_same_numeric(s, held, stamp)) return fail();
    Ref extracted = held->is_real ? call_hook(self, "_extract", {Lp.get(), Li.get(), Lx.get(), Up.get(), Ui.get(),
                                                                 Ux.get(), Fp.get(), Fi.get(), Fx.get(), P.get(),
                                                                 Q.get(), Rs.get(), R.get()})
                                  : call_hook(self, "_z_extract",
                                              {Lp.get(), Li.get(), Lx.get(), Lz.get(), Up.get(), Ui.get(), Ux.get(),
                                               Uz.get(), Fp.get(), Fi.get(), Fx.get(), Fz.get(), P.get(), Q.get(),
                                               Rs.get(), R.get()});
    // Python code run by the extraction would have filled the arrays from
    // another factorization than the one they were sized for.
    if (!extracted || !require_same_numeric(s, held, stamp)) return fail();
    if (!held->is_real &&
        (!(Lx = join_complex(Lx, Lz)) || !(Ux = join_complex(Ux, Uz)) || !(Fx = join_complex(Fx, Fz))))
        return fail();
    double* rs = array_data<double>(Rs);
    for (int64_t i = 0; i < c.n; ++i) rs[i] = 1.0 / rs[i];
    Ref csc_array = rt::global("csc_array");
    Ref shape = Ref::steal(Py_BuildValue("(LL)", static_cast<long long>(c.n), static_cast<long long>(c.n)));
    if (!csc_array || !shape) return fail();
    auto make = [&](const Ref& x, const Ref& i, const Ref& p) -> Ref {
        Ref parts = Ref::steal(PyTuple_Pack(3, x.get(), i.get(), p.get()));
        return parts ? rt::call(csc_array.get(), {parts.get()}, {{"shape", shape.get()}}) : Ref();
    };
    Ref L = make(Lx, Li, Lp), U = L ? make(Ux, Ui, Up) : Ref(), F = U ? make(Fx, Fi, Fp) : Ref();
    if (!F) return fail();
    pieces[kCacheL] = L;
    pieces[kCacheU] = U;
    pieces[kCacheF] = F;
    pieces[kCachePermR] = P;
    pieces[kCachePermC] = Q;
    pieces[kCacheRscale] = Rs;
    pieces[kCacheRblocks] = R;
    if (s.analysis == held && held->stamp == stamp) {
        Pieces dropped;
        s.take_caches(dropped);
        for (int k = 0; k < kCacheCount; ++k) s.caches[k] = pieces[k];
        s.cache_stamp = stamp;
    }
    return 0;
}

namespace {

// _extract and _z_extract: hand the caller's arrays to the library, after
// checking that they fit this factor.
template <class Int, class Value, bool Complex>
PyObject* extract_impl(PyObject* const* args, PyObject*) {
    // Positions: self, then the arrays in the order of kNames.
    enum { self_arg, first_array };
    PyObject* self = args[self_arg];
    PyObject* const* arrays = args + first_array;
    FactorState& s = state_of(self);
    constexpr int kArrays = Complex ? 16 : 13;
    // Parameter roles in order: i index, v value, r the double Rs.
    constexpr const char* kRoles = Complex ? "iivviivviivviiri" : "iiviiviiviiri";
    constexpr const char* kNames[2][16] = {
        {"Lp", "Li", "Lx", "Up", "Ui", "Ux", "Fp", "Fi", "Fx", "P", "Q", "Rs", "R"},
        {"Lp", "Li", "Lx", "Lz", "Up", "Ui", "Ux", "Uz", "Fp", "Fi", "Fx", "Fz", "P", "Q", "Rs", "R"}};
    rt::Vec<Int> idx[kArrays];
    rt::Vec<Value> val[kArrays];
    rt::Vec<double> rs;
    for (int k = 0; k < kArrays; ++k) {
        PyObject* arg = arrays[k];
        bool ok = kRoles[k] == 'i' ? idx[k].acquire(arg) : kRoles[k] == 'v' ? val[k].acquire(arg) : rs.acquire(arg);
        if (!ok) return RT_FAIL();
    }
    for (int k = 0; k < kArrays; ++k)
        if (!rt::check_not_none(arrays[k], kNames[Complex][k])) return RT_FAIL();
    // From here on no Python code runs until the library has returned.
    Analysis* a = s.analysis.get();
    if (!a || !a->has_numeric()) {
        raise_klu_error(kNoNumeric);
        return RT_FAIL();
    }
    if (a->is_real == Complex) {
        PyErr_Format(PyExc_ValueError, "%s is for %s factors.", Complex ? "_z_extract" : "_extract",
                     Complex ? "complex" : "real");
        return RT_FAIL();
    }
    if (!require_index_width<Int>(*a)) return RT_FAIL();
    if constexpr (!std::is_same_v<Value, double>) {
        PyErr_SetString(PyExc_ValueError, "The value arrays must be float64.");
        return RT_FAIL();
    } else {
        KluObjects<Int>& v = a->objects<Int>();
        // Entries the library writes into each array, in parameter order.
        const auto [n, lnz, unz, nzoff, nblocks] = sizes_of(*a);
        const int64_t real_need[13] = {n + 1, lnz, lnz, n + 1, unz, unz, n + 1, nzoff, nzoff, n, n, n, nblocks + 1};
        const int64_t cplx_need[16] = {n + 1, lnz, lnz, lnz, n + 1, unz, unz, unz,
                                       n + 1, nzoff, nzoff, nzoff, n, n, n, nblocks + 1};
        const int64_t* need = Complex ? cplx_need : real_need;
        for (int k = 0; k < kArrays; ++k) {
            Py_ssize_t have = kRoles[k] == 'i' ? idx[k].size() : kRoles[k] == 'v' ? val[k].size() : rs.size();
            if (have < need[k]) {
                PyErr_Format(PyExc_ValueError, "%s must have at least %lld entries.", kNames[Complex][k],
                             static_cast<long long>(need[k]));
                return RT_FAIL();
            }
        }
        // Outputs laid over one another would come back as a mix of two
        // results, reported as success.
        rt::Named outputs[kArrays];
        for (int k = 0; k < kArrays; ++k) {
            const rt::Bytes bytes = kRoles[k] == 'i'   ? rt::bytes_of(idx[k])
                                    : kRoles[k] == 'v' ? rt::bytes_of(val[k])
                                                       : rt::bytes_of(rs);
            outputs[k] = {bytes, kNames[Complex][k]};
        }
        if (!rt::check_apart(outputs)) return RT_FAIL();
        if (a->N == 0) {
            // An empty factor, without library objects: the column pointers of
            // L, U and F and the block boundaries are a single 0 each, and
            // nothing else has entries.
            for (int k = 0; k < kArrays; ++k)
                if (kRoles[k] == 'i' && need[k] > 0) idx[k].data()[0] = 0;
            Py_RETURN_NONE;
        }
        auto I = [&](int k) { return idx[k].data(); };
        auto V = [&](int k) { return val[k].data(); };
        if constexpr (Complex)
            KluIndexTraits<Int>::z_extract(v.numeric.get(), v.symbolic.get(), I(0), I(1), V(2), V(3), I(4), I(5), V(6), V(7), I(8),
                                     I(9), V(10), V(11), I(12), I(13), rs.data(), I(15), v.cm);
        else
            KluIndexTraits<Int>::extract(v.numeric.get(), v.symbolic.get(), I(0), I(1), V(2), I(3), I(4), V(5), I(6), I(7), V(8),
                                   I(9), I(10), rs.data(), I(12), v.cm);
        if (handle_errors(v.cm->status) < 0) return RT_FAIL();
        Py_RETURN_NONE;
    }
}

const char kExtractDoc[] = R"(Call the appropriate KLU extract function.

Parameters
----------
Lp, Li, Lx : arrays for the L factor
    The output arrays for the L factor in CSC format.
Up, Ui, Ux : arrays for the U factor
    The output arrays for the U factor in CSC format.
Fp, Fi, Fx : arrays for the F factor
    The output arrays for the F factor in CSC format.
P : array of index_t
    The output row permutation array.
Q : array of index_t
    The output column permutation array.
Rs : array of double
    The output row scaling factors.
R : array of index_t
    The output block boundaries.
)";

const char kZExtractDoc[] = R"(Call the appropriate KLU extract function.

Parameters
----------
Lp, Li, Lx, Lz : arrays for the L factor
    The output arrays for the L factor in CSC format.
Up, Ui, Ux, Uz : arrays for the U factor
    The output arrays for the U factor in CSC format.
Fp, Fi, Fx, Fz : arrays for the F factor
    The output arrays for the F factor in CSC format.
P : array of index_t
    The output row permutation array.
Q : array of index_t
    The output column permutation array.
Rs : array of double
    The output row scaling factors.
R : array of index_t
    The output block boundaries.
)";

// The implementations of _extract (Complex false) or _z_extract.
template <bool Complex>
constexpr auto kExtractImpls =
    morlax::variants([]<class Int, class Value>() { return &extract_impl<Int, Value, Complex>; });

const rt::FuncSpec kExtract{"_extract", "KLUFactor._extract",
                            "self, Index[::1] Lp, Index[::1] Li, Value[::1] Lx, Index[::1] Up, Index[::1] Ui, "
                            "Value[::1] Ux, Index[::1] Fp, Index[::1] Fi, Value[::1] Fx, Index[::1] P, Index[::1] Q, "
                            "Rs, Index[::1] R",
                            nullptr, RT_HERE, rt::kExtMethod, kExtractDoc};
const rt::FuncSpec kZExtract{"_z_extract", "KLUFactor._z_extract",
                             "self, Index[::1] Lp, Index[::1] Li, Value[::1] Lx, Value[::1] Lz, Index[::1] Up, "
                             "Index[::1] Ui, Value[::1] Ux, Value[::1] Uz, Index[::1] Fp, Index[::1] Fi, "
                             "Value[::1] Fx, Value[::1] Fz, Index[::1] P, Index[::1] Q, Rs, Index[::1] R",
                             nullptr, RT_HERE, rt::kExtMethod, kZExtractDoc};

}  // namespace

bool install_extract_methods(PyTypeObject* t) {
    return rt::type_def_generic(t, kExtract, kExtractImpls<false>) && rt::type_def_generic(t, kZExtract, kExtractImpls<true>);
}

}  // namespace morlax::klu
