// KLUFactor: the numeric factorization (factorize and the array-level
// _factorize, _refactorize and _rgrowth), the check of the matrix against
// the analysed one, and the condition estimate.
#include "klu/klu.hpp"
#include "shared/factor_input.hpp"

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
    Ref indptr = Ref::steal(PyObject_GetAttrString(A, "indptr"));
    Ref indices = Ref::steal(PyObject_GetAttrString(A, "indices"));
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
        v.drop_numeric();
        v.complex_numeric = !kReal<Value>;
        v.numeric = K::factor(Ap, Ai, Ax, v.symbolic, v.cm);
    };
    if constexpr (Step == NumericStep::Factor) {
        fresh_factor();
    } else if constexpr (Step == NumericStep::Refactor) {
        K::refactor(Ap, Ai, Ax, v.symbolic, v.numeric, v.cm);
        // Refactorization keeps the old pivot order and cannot recover from a
        // zero pivot; it then leaves a half-updated factor behind.  Factor
        // afresh with pivoting instead.
        if (v.cm->status != KLU_OK) {
            v.cm->status = KLU_OK;
            fresh_factor();
        }
    } else {
        K::rgrowth(Ap, Ai, Ax, v.symbolic, v.numeric, v.cm);
    }
    if (Step != NumericStep::Rgrowth) an->stamp = new_stamp();
    if (handle_errors(v.cm->status) < 0) return RT_FAIL();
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
        KluTraits<Int, Value>::rcond(v.symbolic, v.numeric, v.cm);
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
the pivot order when it stays valid.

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

bool install_numeric_methods(PyTypeObject* t) {
    return rt::type_def(t, kFactorize) &&
           rt::type_def_generic(t, kFactorizeArrays, kStepImpls<NumericStep::Factor>) &&
           rt::type_def_generic(t, kRefactorize, kStepImpls<NumericStep::Refactor>) && rt::type_def(t, kCheckInput) &&
           rt::type_def_generic(t, kRgrowth, kStepImpls<NumericStep::Rgrowth>);
}

}  // namespace morlax::klu
