// KLUFactor: the numeric factorization (factorize and the array-level
// _factorize, _refactorize and _rgrowth), the check of the matrix against
// the analysed one, and the condition estimate.
#include "klu/klu.hpp"
#include "klu/pivots.hpp"
#include "shared/factor_input.hpp"

#include <algorithm>
#include <limits>

namespace morlax::klu {

namespace {

struct CheckInputArgs {
    static constexpr char kParams[] = "self, A, itype";
    RT_POSITIONS(self, A, itype);
};

PyObject* check_input_matrix_impl(PyObject* const* args, PyObject*) {
    using P = CheckInputArgs;
    PyObject* self = args[P::self];
    PyObject* A = args[P::A];
    PyObject* itype = args[P::itype];
    FactorState& s = state_of(self);
    const AnalysisRef held = s.analysis;
    if (!morlax::check_matrix_matches(self, A, itype, type_or_none(held.get(), &Analysis::itype),
                                      type_or_none(held.get(), &Analysis::dtype)))
        return RT_FAIL();
    // Numeric factorizations are sized from the analysed pattern: an entry
    // outside it would make the library write past its arrays.
    if (!held) Py_RETURN_NONE;
    Ref indptr = rt::attr(A, "indptr");
    Ref indices = rt::attr(A, "indices");
    if (!indptr || !indices) return RT_FAIL();
    bool ok = with_index(held->use_int32, [&]<class Int>() -> bool {
        rt::Vec<Int> p, i;
        if (!p.acquire(indptr.get(), false) || !i.acquire(indices.get(), false)) return false;
        if (!require_unchanged(s, held)) return false;
        if (held->pattern.same(p, i)) return true;
        if (!check_csc_pattern(held->N, p, i)) return false;
        // Entries may be missing (values that became zero and were dropped),
        // but none may lie outside the analysed pattern.
        if (held->pattern.holds(p, i)) return true;
        PyErr_SetString(PyExc_ValueError, kPatternMismatch);
        return false;
    });
    if (!ok) return RT_FAIL();
    Py_RETURN_NONE;
}

enum class NumericStep { Factor, Refactor, Rgrowth };

// What the factorization of a matrix of order 0 leaves in the common block:
// no pivot off the diagonal, none singular (the singular column is N), no
// flops.
template <class Common>
void record_empty_factorization(Common& common) {
    common.status = KLU_OK;
    common.noffdiag = 0;
    common.numerical_rank = 0;
    common.singular_col = 0;
    common.flops = 0;
}

// The pivot growth and the condition estimate need a numeric factorization
// of a nonempty matrix.  Without one (a factorization that found the matrix
// singular leaves none, and has said so) each is 0, as the library reports
// it, without the library's repeating that the matrix is singular; an empty
// factorization has neither growth nor conditioning to speak of, so 1.
// True when the library is to measure.
template <class Common>
bool measure_in_library(const Analysis& a, double Common::*field, Common& common) {
    if (a.N != 0 && a.has_numeric()) return true;
    common.*field = a.has_numeric() ? 1.0 : 0.0;
    return false;
}

// The first allocation of a block's L and U is initmem_amd times the
// analysis's estimate of the block's nnz(L), plus the block's order (after
// COLAMD: initmem times nnz(A), plus the order), which the library converts
// to its index type before capping it at a dense triangle.  A product past
// the type has no defined conversion (in practice it gave the smallest first
// allocation, the opposite of what a huge factor asks for).  For the length
// of a factorization, a factor larger than the largest whose product with
// every estimate of this analysis stays within half the type is lowered to
// that one; the common keeps the settings given, for a later analysis.
template <class Int>
class FittedInitialMemory {
public:
    FittedInitialMemory(typename KluIndexTraits<Int>::Common& common,
                        const typename KluIndexTraits<Int>::Symbolic& symbolic) noexcept
        : common_(common), initmem_amd_(common.initmem_amd), initmem_(common.initmem) {
        double estimate = std::max(1.0, static_cast<double>(symbolic.nz));
        if (symbolic.ordering == 0 && symbolic.Lnz)
            for (Int block = 0; block < symbolic.nblocks; ++block) estimate = std::max(estimate, symbolic.Lnz[block]);
        const double room = (static_cast<double>(std::numeric_limits<Int>::max()) - static_cast<double>(symbolic.n)) / 2;
        if (!(room > 0)) return;
        const double largest = room / estimate;
        if (common.initmem_amd > largest) common.initmem_amd = largest;
        if (common.initmem > largest) common.initmem = largest;
    }
    ~FittedInitialMemory() {
        common_.initmem_amd = initmem_amd_;
        common_.initmem = initmem_;
    }
    FittedInitialMemory(const FittedInitialMemory&) = delete;
    FittedInitialMemory& operator=(const FittedInitialMemory&) = delete;

private:
    typename KluIndexTraits<Int>::Common& common_;
    const double initmem_amd_, initmem_;
};

// _factorize, _refactorize and _rgrowth.
struct NumericStepArgs {
    static constexpr char kParams[] = "self, Index[::1] indptr, Index[::1] indices, Value[::1] data";
    RT_POSITIONS(self, indptr, indices, data);
};

template <class Int, class Value, NumericStep Step>
PyObject* numeric_step_impl(PyObject* const* args, PyObject*) {
    using P = NumericStepArgs;
    FactorState& s = state_of(args[P::self]);
    CscArgs<Int, Value> a;
    if (!a.acquire(args[P::indptr], args[P::indices], args[P::data])) return RT_FAIL();
    // From here on no Python code runs until the library has returned.
    Analysis* an = require_analysis(s, kNoSymbolic);
    if (!an || !require_kinds<Int, Value>(*an)) return RT_FAIL();
    // A matrix that lacks entries of the analysed pattern (values that became
    // zero and were dropped) reaches the library as the analysed pattern with
    // explicit zeros: the library's numeric objects are laid out for exactly
    // that pattern, and a refactorization reads the values in its order.
    Int* Ap = a.indptr.data();
    Int* Ai = a.indices.data();
    double* Ax = a.values();
    std::vector<Value> padded;
    const bool on_analysed = an->pattern.same(a.indptr, a.indices);
    if (!on_analysed && !check_csc_pattern(an->N, a.indptr, a.indices)) return RT_FAIL();
    bool fits = a.data.size() >= static_cast<int64_t>(a.indptr[an->N]);
    if (fits && !on_analysed) {
        padded.assign(an->pattern.indices<Int>().size(), Value{});
        fits = an->pattern.place(a.indptr, a.indices, a.data.data(), padded.data());
        Ap = an->pattern.indptr<Int>().data();
        Ai = an->pattern.indices<Int>().data();
        Ax = reinterpret_cast<double*>(padded.data());
    }
    if (!fits) {
        PyErr_SetString(PyExc_ValueError, kPatternMismatch);
        return RT_FAIL();
    }
    if (Step == NumericStep::Refactor && !an->has_numeric()) {
        raise_klu_error(kNoNumeric);
        return RT_FAIL();
    }
    using K = KluTraits<Int, Value>;
    KluObjects<Int>& v = an->objects<Int>();
    auto fresh_factor = [&] {
        const FittedInitialMemory<Int> fitted(*v.cm, *v.symbolic.get());
        typename KluIndexTraits<Int>::Numeric** slot = v.template new_numeric<Value>();
        *slot = K::factor(Ap, Ai, Ax, v.symbolic.get(), v.cm);
    };
    int status = KLU_OK;
    if constexpr (Step == NumericStep::Rgrowth) {
        if (measure_in_library(*an, &KluIndexTraits<Int>::Common::rgrowth, *v.cm)) {
            K::rgrowth(Ap, Ai, Ax, v.symbolic.get(), v.numeric.get(), v.cm);
            status = v.cm->status;
        }
    } else {
        if (an->N == 0) {
            an->empty_factored = true;
            record_empty_factorization(*v.cm);
        } else if (Step == NumericStep::Factor) {
            fresh_factor();
        } else {
            K::refactor(Ap, Ai, Ax, v.symbolic.get(), v.numeric.get(), v.cm);
            // Refactorization keeps the old pivot order.  It cannot recover
            // from a zero pivot (it then leaves a half-updated factor behind),
            // and new values can make an old pivot tiny against its column,
            // which loses digits silently.  Factor afresh with pivoting when
            // either happens, so that every pivot kept is one partial pivoting
            // with the factor's tolerance would have taken.
            if (v.cm->status != KLU_OK ||
                !pivots_within_tolerance<Value>(*v.symbolic.get(), *v.numeric.get(), v.cm->tol)) {
                v.cm->status = KLU_OK;
                fresh_factor();
            }
        }
        status = v.cm->status;
        an->stamp = new_stamp();
    }
    if (handle_errors(status) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

// _rcond: the condition estimate, left in the common block.
int rcond(PyObject* self) {
    FactorState& s = state_of(self);
    Analysis* a = require_analysis(s, kNoSymbolic);
    if (!a) {
        RT_TRACE("KLUFactor._rcond");
        return -1;
    }
    int status = with_variant(a->use_int32, a->is_real, [&]<class Int, class Value>() {
        KluObjects<Int>& v = a->objects<Int>();
        if (!measure_in_library(*a, &KluIndexTraits<Int>::Common::rcond, *v.cm)) return KLU_OK;
        KluTraits<Int, Value>::rcond(v.symbolic.get(), v.numeric.get(), v.cm);
        return v.cm->status;
    });
    if (handle_errors(status) < 0) {
        RT_TRACE("KLUFactor._rcond");
        return -1;
    }
    return 0;
}

struct FactorizeArgs {
    static constexpr char kParams[] = "self, A";
    RT_POSITIONS(self, A);
};

PyObject* factorize_impl(PyObject* const* args, PyObject*) {
    using P = FactorizeArgs;
    PyObject* self = args[P::self];
    FactorState& s = state_of(self);
    if (!RT_ASSERT(s.analysis != nullptr, kNoSymbolic)) return RT_FAIL();
    CscInput in;
    if (!read_csc_input(args[P::A], {.require_square = true}, in) ||
        !call_hook(self, "_check_input_matrix", {in.A.get(), in.itype.get()}))
        return RT_FAIL();
    // The steps below run by name, so Python code may run between them; each
    // checks the arrays itself, and the factor must stay the one checked.
    const AnalysisRef held = s.analysis;
    if (!require_analysis(s, kNoSymbolic)) return RT_FAIL();
    Pieces dropped;
    s.take_caches(dropped);
    const char* step = held->has_numeric() ? "_refactorize" : "_factorize";
    for (const char* name : {step, "_rgrowth"})
        if (!call_hook(self, name, {in.indptr.get(), in.indices.get(), in.data.get()}) ||
            !require_unchanged(s, held))
            return RT_FAIL();
    if (rcond(self) < 0) return RT_FAIL();
    return Py_NewRef(self);
}

const char kFactorizeDoc[] = R"(Compute the numeric factorization of the matrix.

Computes L U + F = R P A Q on the symbolic analysis made at construction.
The first call factors; later calls refactor with the new values, reusing
the pivot order when it stays valid.  It stays valid while every pivot is
one that partial pivoting with the pivot tolerance ``tol`` (see
:class:`KLUControl`) would accept: at least ``tol`` times the largest
entry of its column that it could have been chosen from, so that no entry
of L exceeds 1/tol in magnitude.  When the new values make a pivot zero or
too small by this test, the matrix is factored afresh with new pivots, on
the same ordering and blocks.

Parameters
----------
A : (N, N) sparse array
    The matrix.  It must have the shape, index type and value type of the
    matrix given at construction, and its entries must lie within that
    matrix's nonzero pattern: entries may be missing (for example values
    that became zero and were dropped), but a matrix with an entry outside
    the pattern raises ValueError.

Returns
-------
self : KLUFactor
    The current object, for method chaining.

Raises
------
ValueError
    If A does not match the analysed matrix.
KLUError
    If the library fails.
)";

const char kFactorizeArraysDoc[] = "Compute the numeric factorization given the CSC arrays.";
const char kRefactorizeDoc[] = "Re-compute the numeric factorization given the CSC arrays.";
const char kRgrowthDoc[] = "Compute the growth factor of the LU factorization.";
const char kCheckInputDoc[] = "Check that the input matrix matches the existing factorization.";

// The implementations of one step, a variant per index and value type.
template <NumericStep Step>
constexpr auto kStepImpls =
    morlax::variants([]<class Int, class Value>() { return &numeric_step_impl<Int, Value, Step>; });

const rt::FuncSpec kFactorize{"factorize", "KLUFactor.factorize", FactorizeArgs::kParams, factorize_impl, RT_HERE,
                              rt::kExtMethod, kFactorizeDoc};
const rt::FuncSpec kFactorizeArrays{"_factorize", "KLUFactor._factorize", NumericStepArgs::kParams, nullptr, RT_HERE,
                                    rt::kExtMethod, kFactorizeArraysDoc};
const rt::FuncSpec kRefactorize{"_refactorize", "KLUFactor._refactorize", NumericStepArgs::kParams, nullptr,
                                RT_HERE, rt::kExtMethod, kRefactorizeDoc};
const rt::FuncSpec kCheckInput{"_check_input_matrix", "KLUFactor._check_input_matrix", CheckInputArgs::kParams,
                               check_input_matrix_impl, RT_HERE, rt::kExtMethod, kCheckInputDoc};
const rt::FuncSpec kRgrowth{"_rgrowth", "KLUFactor._rgrowth", NumericStepArgs::kParams, nullptr, RT_HERE,
                            rt::kExtMethod, kRgrowthDoc};

}  // namespace

#ifdef MORLAX_TEST_HOOKS
PyObject* packed_l_hook(PyObject* const* args, PyObject*) {
    PyObject* factor = args[PackedLArgs::factor];
    if (!PyObject_TypeCheck(factor, &KLUFactorType)) {
        PyErr_SetString(PyExc_TypeError, "factor must be a KLUFactor.");
        return RT_FAIL();
    }
    const AnalysisRef held = state_of(factor).analysis;
    if (!held || !held->has_numeric() || held->N == 0) {
        raise_klu_error(kNoNumeric);
        return RT_FAIL();
    }
    Ref parts[3];
    bool ok = with_variant(held->use_int32, held->is_real, [&]<class Int, class Value>() -> bool {
        KluObjects<Int>& v = held->objects<Int>();
        std::vector<Int> Lp(static_cast<size_t>(held->N) + 1, 0), Li;
        std::vector<Value> Lx;
        for_each_l_column<Value>(*v.symbolic.get(), *v.numeric.get(), [&](Int k1, Int k, const Int* rows, const Value* values,
                                                            Int count) {
            for (Int p = 0; p < count; ++p) {
                Li.push_back(k1 + rows[p]);
                Lx.push_back(values[p]);
            }
            Lp[k + 1] = count;
            return true;
        });
        for (size_t k = 1; k < Lp.size(); ++k) Lp[k] += Lp[k - 1];
        auto array = [](const auto& values, int typenum) -> Ref {
            npy_intp n = static_cast<npy_intp>(values.size());
            Ref out = Ref::steal(PyArray_SimpleNew(1, &n, typenum));
            if (out && n) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())), values.data(),
                                      values.size() * sizeof(values[0]));
            return out;
        };
        const int itype = kInt32<Int> ? NPY_INT32 : NPY_INT64;
        parts[0] = array(Lp, itype);
        parts[1] = array(Li, itype);
        parts[2] = array(Lx, kReal<Value> ? NPY_FLOAT64 : NPY_COMPLEX128);
        return parts[0] && parts[1] && parts[2];
    });
    if (!ok) return RT_FAIL();
    return PyTuple_Pack(3, parts[0].get(), parts[1].get(), parts[2].get());
}
#endif

bool install_numeric_methods(PyTypeObject* t) {
    return rt::type_def(t, kFactorize) &&
           rt::type_def_generic(t, kFactorizeArrays, kStepImpls<NumericStep::Factor>) &&
           rt::type_def_generic(t, kRefactorize, kStepImpls<NumericStep::Refactor>) && rt::type_def(t, kCheckInput) &&
           rt::type_def_generic(t, kRgrowth, kStepImpls<NumericStep::Rgrowth>);
}

}  // namespace morlax::klu
