// KLUFactor: construction and symbolic analysis, lifetime, properties, and
// the type with its methods.
#include "klu/klu.hpp"
#include "runtime/record_type.hpp"

namespace morlax::klu {

namespace {

// Counter behind every stamp, shared by each factor in the process. It starts at 0 and new_stamp
// pre-increments it, so no analysis ever gets stamp 0. A fresh state's cache_stamp of 0 therefore
// never matches, and caches_current stays false until extraction records a real stamp.
uint64_t g_last_stamp = 0;

}  // namespace

// Returns 1, 2, 3, … in call order. Every analysis origin, every __init__ token and every numeric
// stamp draws from this one sequence, so no two of them are equal.
uint64_t new_stamp() { return ++g_last_stamp; }

// ---- lifetime -------------------------------------------------------------------

PyObject* factor_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&state_of(self)) FactorState();
    return self;
}

namespace {

// Visits the analysis's itype and dtype first, then the state's info record and cached pieces. The
// first nonzero result from visit is returned at once.
int factor_traverse(PyObject* self, visitproc visit, void* arg) {
    FactorState& s = state_of(self);
    if (s.analysis)
        if (int status = AnalysisFields::traverse(*s.analysis, visit, arg)) return status;
    return StateFields::traverse(s, visit, arg);
}

// Drops only the info record and the cached pieces. The analysis and its library objects stay
// until factor_dealloc.
int factor_clear(PyObject* self) {
    StateFields::clear(state_of(self));
    return 0;
}

void factor_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // A finalizer that resurrects the object makes this call return a negative value. Deallocation
    // then stops and the object stays alive.
    if (type->tp_finalize && PyObject_CallFinalizerFromDealloc(self) < 0) return;
    // Untracked before any teardown, so the collector never traverses a state that is half
    // destroyed.
    PyObject_GC_UnTrack(self);
    // Releasing the library objects and the held references may run code that sets or clears the
    // error indicator. The pending exception is saved here and put back before the memory is
    // freed.
    PyObject* pending = rt::fetch_exception();
    FactorState& s = state_of(self);
    // Library objects first, then the object fields.
    s.analysis.reset();
    // Pairs with the placement new in factor_new. It releases info, the caches and any pending
    // settings.
    s.~FactorState();
    rt::restore_exception(pending);
    type->tp_free(self);
}

}  // namespace

// ---- checks shared by the routines Python can call directly -----------------

Analysis* require_analysis(FactorState& s, const char* text) {
    if (!s.analysis) raise_klu_error(text);
    // Null exactly when the error was raised, so callers test the pointer and not the exception.
    return s.analysis.get();
}

bool require_unchanged(FactorState& s, const AnalysisRef& held) {
    // Compares pointer identity, not contents. Any replacement counts as a change, even one made
    // from the same matrix and settings.
    if (s.analysis == held) return true;
    raise_klu_error(kChanged);
    return false;
}

Ref call_hook(PyObject* self, const char* name, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    Ref method = rt::str(name);
    if (!method) return nullptr;
    // The argument vector has self in slot 0, as PyObject_VectorcallMethod expects, followed by
    // the given arguments. Keyword values must come last, matching kwnames.
    std::vector<PyObject*> stack{self};
    stack.insert(stack.end(), args.begin(), args.end());
    // Positional count is the total minus the keyword names. For example, self plus four arguments
    // and no kwnames gives 5.
    size_t npos = stack.size() - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    return Ref::steal(PyObject_VectorcallMethod(method.get(), stack.data(), npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwnames));
}

namespace {

// PyArray_DescrFromType returns a new reference, so the Ref takes ownership. A null result
// propagates to the caller's check.
Ref dtype_of(int typenum) { return Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum))); }

// ---- construction -------------------------------------------------------------

// _init_common: the library defaults, then every set control field, into the
// common block of the width the settings are for.
int init_common(Pending& p, PyObject* control) {
    // with_index picks the Int type from p.use_int32. Only the common block of that width is
    // filled; the other stays zeroed.
    return with_index(p.use_int32, [&]<class Int>() -> int {
        typename KluIndexTraits<Int>::Common& common = p.common<Int>();
        // The library's defaults routine returns 0 on failure, which is treated as an internal
        // error.
        int ok = KluIndexTraits<Int>::defaults(&common);
        if (!RT_ASSERT(ok != 0, nullptr)) {
            RT_TRACE("KLUFactor._init_common");
            return -1;
        }
        // A None control keeps every library default.
        if (control == Py_None) return 0;
        const KLUControlObject* c = as_control(control);
        auto copy_real = [&](double value, double& field) {
            if (value != c->none_float) field = value;
        };
        auto copy_int = [&](int32_t value, int& field) {
            if (value != c->none_int) field = value;
        };
        copy_real(c->tol, common.tol);
        copy_real(c->memgrow, common.memgrow);
        copy_real(c->initmem_amd, common.initmem_amd);
        copy_real(c->initmem, common.initmem);
        copy_real(c->maxwork, common.maxwork);
        copy_int(c->btf, common.btf);
        copy_int(c->ordering, common.ordering);
        copy_int(c->scale, common.scale);
        return 0;
    });
}

// The settings of the next analysis: those __init__ prepared, else (a direct
// call) those of the factor's current analysis.
bool take_settings(FactorState& s, Pending* out) {
    // Settings left by __init__ are consumed and cleared, so a later direct call cannot reuse
    // them.
    if (s.pending) {
        *out = *s.pending;
        s.pending.reset();
        return true;
    }
    // A direct call with no pending settings reuses the current analysis's width and common block.
    // Without an analysis it raises the "not initialised" KLUError.
    Analysis* a = require_analysis(s);
    if (!a) return false;
    // A fresh token, so the new analysis gets an origin different from every earlier one.
    out->token = new_stamp();
    out->use_int32 = a->use_int32;
    with_index(a->use_int32, [&]<class Int>() { out->common<Int>() = a->objects<Int>().common; });
    return true;
}

// _init_symbolic: the new analysis is built aside and replaces the factor's
// whole analysis (order, types, library objects, pattern) only once it
// succeeded, so a failure leaves the factor as it was.
struct InitSymbolicArgs {
    static constexpr char kParams[] = "self, N, Index[::1] indptr, Index[::1] indices, Value[::1] data";
    // Index names for args, in the order of kParams.
    RT_POSITIONS(self, N, indptr, indices, data);
};

// One instance per (index width, value type), chosen from kInitSymbolicImpls by the types of the
// incoming arrays.
template <class Int, class Value>
PyObject* init_symbolic_impl(PyObject* const* args, PyObject*) {
    using P = InitSymbolicArgs;
    PyObject* self = args[P::self];
    FactorState& s = state_of(self);
    int64_t n;
    CscArgs<Int, Value> a;
    if (!rt::to_int64(args[P::N], &n) || !a.acquire(args[P::indptr], args[P::indices], args[P::data]))
        return RT_FAIL();
    // From here on no Python code runs until the new analysis is in place.
    Pending settings;
    // Pending settings are consumed here, before the pattern checks. They are gone even when a
    // later check rejects the input.
    if (!take_settings(s, &settings)) return RT_FAIL();
    auto fresh = std::make_shared<Analysis>();
    fresh->use_int32 = settings.use_int32;
    // The arrays' index width must equal the settings' width. From __init__ that is the input's
    // own width; from a direct call it is the current analysis's width.
    if (!require_index_width<Int>(*fresh)) return RT_FAIL();
    // Besides the range of N, this guarantees indptr has n + 1 entries, so indptr[n] on the next
    // line is in bounds.
    if (!check_csc_pattern(n, a.indptr, a.indices)) return RT_FAIL();
    const int64_t nnz = a.indptr[n];
    // Extra data beyond indptr[N] is accepted. For example, indptr[N] = 5 with four values raises
    // ValueError, while six values pass.
    if (a.data.size() < nnz) {
        PyErr_SetString(PyExc_ValueError, "data is shorter than indptr[N].");
        return RT_FAIL();
    }
    fresh->N = n;
    fresh->is_real = kReal<Value>;
    fresh->itype = dtype_of(fresh->use_int32 ? NPY_INT32 : NPY_INT64);
    fresh->dtype = dtype_of(fresh->is_real ? NPY_FLOAT64 : NPY_COMPLEX128);
    if (!fresh->itype || !fresh->dtype) return RT_FAIL();
    KluObjects<Int>& v = fresh->objects<Int>();
    // The settings are copied into the analysis's own block. cm points into it, which stays valid
    // because the Analysis lives behind a shared_ptr and never moves.
    v.common = settings.common<Int>();
    v.cm = &v.common;
    // A matrix of order 0 has nothing to analyse (and the library refuses one).
    if (n > 0)
        v.symbolic.reset(KluIndexTraits<Int>::analyze(n, a.indptr.data(), a.indices.data(), v.cm));
    else
        v.cm->status = KLU_OK;
    const int status = v.cm->status;
    // A null symbolic object with a nonnegative status is not mapped by handle_errors. In that
    // case the generic KLUError is raised instead.
    if ((n > 0 && !v.symbolic) || status < 0) {
        if (handle_errors(status) == 0) raise_klu_error("An unknown KLU error occurred.");
        return RT_FAIL();
    }
    // Kept so that numeric factorizations can check later matrices against the analysed pattern.
    fresh->pattern = Pattern::of(n, a.indptr, a.indices);
    // origin names the __init__ call whose token made this analysis, and factor_init_impl checks
    // it. stamp starts equal to origin and changes with each numeric factorization.
    fresh->origin = fresh->stamp = settings.token;
    // The earlier analysis and the pieces extracted from it go once the new
    // one is in place.
    AnalysisRef old = std::exchange(s.analysis, std::move(fresh));
    Pieces dropped;
    s.take_caches(dropped);
    // A warning that Python turns into an error fails the call, yet the new analysis stays
    // installed.
    if (handle_errors(status) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

struct FactorInitArgs {
    static constexpr char kParams[] = "self, A, control=None";
    RT_POSITIONS(self, A, control);
};

PyObject* factor_init_impl(PyObject* const* args, PyObject*) {
    using P = FactorInitArgs;
    PyObject* self = args[P::self];
    PyObject* A = args[P::A];
    PyObject* control = args[P::control];
    if (!check_control(control)) return RT_FAIL();
    CscInput in;
    // Only square input is accepted. read_csc_input supplies the CSC arrays and whether their
    // indices are 32-bit.
    if (!read_csc_input(A, {.require_square = true}, in)) return RT_FAIL();
    // N goes to _init_symbolic as a Python int, like the other hook arguments.
    Ref n_obj = Ref::steal(PyLong_FromSsize_t(in.nrow));
    if (!n_obj) return RT_FAIL();

    // The settings go to the analysis `_init_symbolic` makes; the factor
    // itself changes only when that analysis succeeds.
    FactorState& s = state_of(self);
    Pending settings;
    settings.use_int32 = in.int32;
    if (init_common(settings, control) < 0) return RT_FAIL();
    const uint64_t token = settings.token = new_stamp();
    const AnalysisRef before = s.analysis;
    // Left for _init_symbolic to take through take_settings.
    s.pending = settings;
    // Called by name, so a subclass override of _init_symbolic runs instead of the native one.
    Ref result =
        call_hook(self, "_init_symbolic", {n_obj.get(), in.indptr.get(), in.indices.get(), in.data.get()});
    // If the hook never consumed the settings, they are dropped here so no later direct call picks
    // them up. The token check leaves alone settings put in place by a nested __init__.
    if (s.pending && s.pending->token == token) s.pending.reset();
    if (!result) return RT_FAIL();
    // Python code run by the analysis (an override, a buffer exporter) may
    // have started the factor afresh with other settings.
    if (s.analysis != before && (!s.analysis || s.analysis->origin != token)) {
        raise_klu_error(kChanged);
        return RT_FAIL();
    }
    Py_RETURN_NONE;
}

const char kFactorInitDoc[] = R"(Compute the KLU factorization of a sparse matrix.

Parameters
----------
A : (N, N) numpy.ndarray or sparse array
    The square matrix to factor: any object convertible to a CSC array.
control : KLUControl, optional
    Settings of the factorization.  If not provided, default parameters are
    used.
)";

const rt::FuncSpec kFactorInit{"__init__", "KLUFactor.__init__", FactorInitArgs::kParams, factor_init_impl, RT_HERE,
                               rt::kExtMethod, kFactorInitDoc};
// Filled by ready_factor_type. factor_init relies on it, so the type must be readied before any
// KLUFactor is constructed.
rt::ModuleRef g_factor_init;

int factor_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // tp_init forwards to the function made from kFactorInit, so construction parses arguments
    // exactly as the Python-level __init__ does.
    return rt::call_init(g_factor_init.get(), self, args, kwds);
}

}  // namespace

// ---- properties -------------------------------------------------------------------

// The shape (N, N) of an analysis, or (0, 0) without one.
Ref shape_of(const Analysis* a) {
    // The format "(LL)" takes long long, hence the cast. With no analysis the shape is (0, 0).
    const long long n = a ? static_cast<long long>(a->N) : 0;
    return Ref::steal(Py_BuildValue("(LL)", n, n));
}

namespace {

PyObject* count_or_none(int64_t count) {
    // Negative counts mark an unknown value and read as None.
    if (count < 0) Py_RETURN_NONE;
    return PyLong_FromLongLong(count);
}

enum class Count { Lnz, Unz, Nzoff, Nblocks };

// One getter per Count value, selected at compile time.
template <Count C>
PyObject* get_count(PyObject* self, void*) {
    FactorState& s = state_of(self);
    if (!s.analysis) Py_RETURN_NONE;
    const Analysis& a = *s.analysis;
    // An empty factor has no blocks, and no entries once factored.
    if (a.N == 0) return count_or_none(C == Count::Nblocks || a.empty_factored ? 0 : -1);
    int64_t value = with_index(a.use_int32, [&]<class Int>() -> int64_t {
        const KluObjects<Int>& v = a.objects<Int>();
        // nblocks needs only the symbolic object; the other three counts need the numeric one.
        if constexpr (C == Count::Nblocks) return v.symbolic ? v.symbolic->nblocks : -1;
        if (!v.numeric) return -1;
        if constexpr (C == Count::Lnz) return v.numeric->lnz;
        if constexpr (C == Count::Unz) return v.numeric->unz;
        return v.numeric->nzoff;
    });
    return count_or_none(value);
}

// has_numeric also covers order 0 through empty_factored.
PyObject* get_is_numeric(PyObject* self, void*) {
    FactorState& s = state_of(self);
    return PyBool_FromLong(s.analysis && s.analysis->has_numeric());
}

PyObject* get_nnz(PyObject* self, void*) {
    // Read through attributes, so subclass overrides of lnz and unz apply. The sum is None if
    // either count is None.
    Ref lnz = rt::attr(self, "lnz");
    if (!lnz) return nullptr;
    if (lnz.get() == Py_None) Py_RETURN_NONE;
    Ref unz = rt::attr(self, "unz");
    if (!unz) return nullptr;
    if (unz.get() == Py_None) Py_RETURN_NONE;
    return PyNumber_Add(lnz.get(), unz.get());
}

PyObject* get_shape(PyObject* self, void*) { return shape_of(state_of(self).analysis.get()).release(); }

// itype and dtype.
template <Ref Analysis::*Field>
PyObject* get_type(PyObject* self, void*) {
    return type_or_none(state_of(self).analysis.get(), Field).release();
}

// Closure data for one piece property: which cache slot it serves and the name used in tracebacks.
struct PieceGetter {
    Cache cache;
    const char* trace;
};

PyObject* get_piece(PyObject* self, void* closure) {
    const PieceGetter& g = *static_cast<const PieceGetter*>(closure);
    FactorState& s = state_of(self);
    // The cache is used only while its stamp matches the current numeric factorization and the
    // slot is filled. Otherwise get_numeric extracts a fresh set of pieces.
    if (s.caches_current() && s.caches[g.cache].get() != Py_None) return s.caches[g.cache].newref();
    Pieces pieces;
    if (get_numeric(self, pieces) < 0) {
        rt::add_traceback(g.trace, __FILE__, __LINE__);
        return nullptr;
    }
    // Hands over this piece's reference. The other pieces in the local array are released when the
    // function returns.
    return pieces[g.cache].release();
}

const PieceGetter kPieceL{kCacheL, "KLUFactor.L.__get__"};
const PieceGetter kPieceU{kCacheU, "KLUFactor.U.__get__"};
const PieceGetter kPieceF{kCacheF, "KLUFactor.F.__get__"};
const PieceGetter kPiecePermR{kCachePermR, "KLUFactor.perm_r.__get__"};
const PieceGetter kPiecePermC{kCachePermC, "KLUFactor.perm_c.__get__"};
const PieceGetter kPieceRscale{kCacheRscale, "KLUFactor.rscale.__get__"};
const PieceGetter kPieceRblocks{kCacheRblocks, "KLUFactor.rblocks.__get__"};

// info: the factor's one record, refreshed from the library on every read.
PyObject* get_info(PyObject* self, void*) {
    FactorState& s = state_of(self);
    // The record is created once and then reused, so every read returns the same object, refreshed
    // in place.
    if (s.info.get() == Py_None) {
        Ref record = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KLUInfoType)));
        if (!record) {
            rt::add_traceback("KLUFactor.info.__get__", __FILE__, __LINE__);
            return nullptr;
        }
        s.info = record;
    }
    // Local references keep the record and the analysis alive while the update runs, even if the
    // factor drops them meanwhile.
    Ref record = s.info;
    const AnalysisRef held = s.analysis;
    // With no analysis the record is returned as it stands.
    bool ok = !held || with_variant(held->use_int32, held->is_real, [&]<class Int, class Value>() -> bool {
        KluObjects<Int>& v = held->objects<Int>();
        if (held->N == 0) {
            // No library objects: blank ones give the sizes of an empty factor.
            typename KluIndexTraits<Int>::Symbolic no_blocks{};
            typename KluIndexTraits<Int>::Numeric no_entries{};
            // A numeric structure is passed only once empty_factored is set; a null one leaves the
            // numeric fields as they were.
            return update_info<Int>(record.get(), &no_blocks, held->empty_factored ? &no_entries : nullptr, v.cm);
        }
        // The flop count refuses a missing numeric object; that refusal is no
        // failure of this read, so its status is not kept.
        int status = v.cm->status;
        KluTraits<Int, Value>::flops(v.symbolic.get(), v.numeric.get(), v.cm);
        // The status saved before the flop count is restored, so this read leaves the status as it
        // was.
        v.cm->status = status;
        return update_info<Int>(record.get(), v.symbolic.get(), v.numeric.get(), v.cm);
    });
    if (!ok) {
        rt::add_traceback("KLUFactor.info.__get__", __FILE__, __LINE__);
        return nullptr;
    }
    return record.release();
}

// All properties are read-only, with no setters. Each piece entry passes its PieceGetter as the
// void* closure, hence the const_cast.
PyGetSetDef factor_getset[] = {
    {"is_numeric", get_is_numeric, nullptr, nullptr, nullptr},
    {"lnz", get_count<Count::Lnz>, nullptr, nullptr, nullptr},
    {"unz", get_count<Count::Unz>, nullptr, nullptr, nullptr},
    {"nzoff", get_count<Count::Nzoff>, nullptr, nullptr, nullptr},
    {"nblocks", get_count<Count::Nblocks>, nullptr, nullptr, nullptr},
    {"nnz", get_nnz, nullptr, nullptr, nullptr},
    {"shape", get_shape, nullptr, nullptr, nullptr},
    {"itype", get_type<&Analysis::itype>, nullptr, nullptr, nullptr},
    {"dtype", get_type<&Analysis::dtype>, nullptr, nullptr, nullptr},
    {"L", get_piece, nullptr, nullptr, const_cast<PieceGetter*>(&kPieceL)},
    {"U", get_piece, nullptr, nullptr, const_cast<PieceGetter*>(&kPieceU)},
    {"F", get_piece, nullptr, nullptr, const_cast<PieceGetter*>(&kPieceF)},
    {"perm_r", get_piece, nullptr, nullptr, const_cast<PieceGetter*>(&kPiecePermR)},
    {"perm_c", get_piece, nullptr, nullptr, const_cast<PieceGetter*>(&kPiecePermC)},
    {"rscale", get_piece, nullptr, nullptr, const_cast<PieceGetter*>(&kPieceRscale)},
    {"rblocks", get_piece, nullptr, nullptr, const_cast<PieceGetter*>(&kPieceRblocks)},
    {"info", get_info, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* factor_repr(PyObject* self) {
    FactorState& s = state_of(self);
    Ref name = rt::attr(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
    // Each lookup runs only if the one before it succeeded. A failure anywhere along the chain
    // ends at the null return with its exception set.
    Ref numeric = name ? rt::attr(self, "is_numeric") : Ref();
    int is_numeric = numeric ? PyObject_IsTrue(numeric.get()) : -1;
    if (is_numeric < 0) return nullptr;
    Ref shape = rt::attr(self, "shape");
    Ref lnz = shape ? rt::attr(self, "lnz") : Ref();
    Ref unz = lnz ? rt::attr(self, "unz") : Ref();
    if (!unz) return nullptr;
    // Without an analysis both types are None, which %S prints as None.
    Ref dtype = type_or_none(s.analysis.get(), &Analysis::dtype);
    Ref itype = type_or_none(s.analysis.get(), &Analysis::itype);
    return PyUnicode_FromFormat(
        "<%S %s factor of dtype '%S' with '%S' indices:\n    L: %S with %S stored elements\n    U: %S with %S "
        "stored elements>",
        name.get(), is_numeric ? "numeric" : "symbolic", dtype.get(), itype.get(), shape.get(), lnz.get(),
        shape.get(), unz.get());
}

PyObject* factor_next(PyObject* self, Py_ssize_t index) {
    static const char* const kPieces[] = {"L", "U", "perm_r", "perm_c", "rscale", "F", "rblocks"};
    // Seven names exist. Once index reaches 7, null is returned without setting an exception.
    if (index >= 7) return nullptr;
    return rt::attr(self, kPieces[index]).release();
}

PyObject* factor_iter(PyObject* self) {
    // The generator yields the pieces in kPieces order by attribute lookup, so overrides apply and
    // each read may trigger extraction.
    return rt::make_generator("__iter__", "KLUFactor.__iter__", self, factor_next, RT_HERE).release();
}

// ---- the KLUFactor type ---------------------------------------------------------------

const char kFactorDoc[] = R"(Class to compute and store the KLU factorization of a sparse matrix.

The constructor performs the symbolic analysis: it determines a
fill-reducing ordering, optionally after a permutation to block triangular
form, such that

    L U + F = R P A Q

where P and Q are permutations, R is the diagonal row scaling and F holds
the entries outside the diagonal blocks.  The numeric factorization waits
for :meth:`factorize`.

.. note::

    UMFPACK's scale factor differs from KLU's: UMFPACK computes
    L U = P R_umf A Q, KLU computes L U + F = R_klu P A Q, and the two are
    related by R_klu = P R_umf P^T.

Attributes
----------
is_numeric : bool
    Whether a numeric factorization is present.
lnz, unz, nzoff : int or None
    Numbers of entries of L, U and F (None before a numeric factorization).
nblocks : int or None
    Number of diagonal blocks of the block triangular form.
nnz : int or None
    ``lnz + unz``.
shape : tuple of int
    The shape (N, N) of the matrix.
dtype : numpy.dtype
    The value type, float64 or complex128.
itype : numpy.dtype
    The index type, int32 or int64.
L, U, F : csc_array
    The factors and the off-diagonal block part.
perm_r, perm_c : ndarray
    The row and column permutations P and Q.
rscale : ndarray
    The row scale factors R (as multipliers).
rblocks : ndarray
    The block boundaries: block k holds rows and columns
    ``rblocks[k]:rblocks[k+1]`` of the permuted matrix.
info : KLUInfo
    Statistics of the analysis and the factorization.

Notes
-----
This is an interface to the KLU library of SuiteSparse.

.. versionadded:: 0.5.0

References
----------
.. [1] SuiteSparse KLU, https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/KLU
)";

const char kInitSymbolicDoc[] = R"(Compute the symbolic factorization.

Parameters
----------
N : int
    Order of the matrix.
indptr, indices : ndarray of int32 or int64
    CSC column pointers and row indices; their index type must be the
    factor's.
data : ndarray of float64 or complex128
    CSC values; their type decides the value type of the factor.
)";

// No single implementation is given here. install_factor_methods supplies one per type pair
// through kInitSymbolicImpls.
const rt::FuncSpec kInitSymbolic{"_init_symbolic", "KLUFactor._init_symbolic", InitSymbolicArgs::kParams, nullptr,
                                 RT_HERE, rt::kExtMethod, kInitSymbolicDoc};
// Table of init_symbolic_impl for every (Int, Value) pair that variants enumerates.
constexpr auto kInitSymbolicImpls =
    morlax::variants([]<class Int, class Value>() { return &init_symbolic_impl<Int, Value>; });

}  // namespace

// collected marks the type for the cyclic collector, which uses factor_traverse and factor_clear.
PyTypeObject KLUFactorType = rt::static_type({
    .name = "morlax.klu.KLUFactor",
    .basicsize = sizeof(KLUFactorObject),
    .doc = kFactorDoc,
    .collected = true,
    .new_ = factor_new,
    .init = factor_init,
    .dealloc = factor_dealloc,
    .traverse = factor_traverse,
    .clear = factor_clear,
    .repr = factor_repr,
    .str = rt::str_from_repr,
    .iter = factor_iter,
    .getset = factor_getset,
});

bool install_factor_methods() {
    PyTypeObject* t = &KLUFactorType;
    // The installers run in order and stop at the first failure. The pickle refusal names the
    // library-object fields that cannot be pickled.
    bool ok = rt::type_def_generic(t, kInitSymbolic, kInitSymbolicImpls) &&
              install_copy_method(t) && install_numeric_methods(t) && install_solve_methods(t) &&
              install_extract_methods(t) &&
              rt::install_pickle_refusal(t,
                                         "self._cm,self._l_cm,self._l_numeric,self._l_symbolic,self._numeric,"
                                         "self._symbolic cannot be converted to a Python object for pickling");
    // The type is finished only when every method was installed.
    if (ok) rt::finish_type(t);
    return ok;
}

bool ready_factor_type(PyObject* module) {
    // The type must be bound to the module before its __init__ function is made and attached to
    // it.
    if (!bind_type(module, &KLUFactorType, "KLUFactor") || !rt::set_init_doc(&KLUFactorType, kFactorInitDoc))
        return false;
    g_factor_init = rt::make_function(kFactorInit);
    if (!g_factor_init) return false;
    // Attaches the __init__ function to KLUFactorType.
    rt::set_owner(g_factor_init.get(), &KLUFactorType);
    return true;
}

}  // namespace morlax::klu
