// CholeskyFactor: the object, its construction (the analysis) and lifetime
// (allocation, collection, copy, caches), the checks every method shares and
// the type.  The methods of the other subjects live in the factor_*.cpp
// sources; parts.hpp lists them.
#include "cholmod/parts.hpp"
#include "runtime/record_type.hpp"

#include <memory>
#include <new>
#include <utility>

namespace morlax::cholmod {

// ---------------------------------------------------------------------------
// What the methods share.

bool require_factor(FactorObject* f) noexcept {
    // Both the common and the factor must be set. An object made by allocation alone has neither,
    // so every method that reaches CHOLMOD state calls this first.
    if (f->factor && f->common) return true;
    PyErr_SetString(PyExc_ValueError, "The factor pointer is NULL.");
    return false;
}

// Refuses a factor that is still symbolic with CholmodError, whatever the operand. A pattern
// operand passes with any value type. Any other operand must match both xtype and dtype exactly: a
// float64 operand against a complex128 factor raises TypeError naming the operand and
// "float64"-style type name.
bool factor_accepts(FactorObject* f, int xtype, int dtype, const char* operand) noexcept {
    if (!require_factor(f)) return false;
    const cholmod_factor* L = f->factor.get();
    if (L->xtype == CHOLMOD_PATTERN) return raise_class("CholmodError", kSymbolic);
    if (xtype == CHOLMOD_PATTERN || (xtype == L->xtype && dtype == L->dtype)) return true;
    PyErr_Format(PyExc_TypeError, "%s must have the dtype of the factor, not %s.", operand,
                 value_type_name(xtype, dtype));
    return false;
}

// The cached views stay while `changes` equals the counter recorded when they were made. The first
// call after a change clears them once and records the new counter, so later calls until the next
// change keep the cache.
void drop_stale_views(FactorObject* f) noexcept {
    if (f->views_made_at == f->changes) return;
    f->views_made_at = f->changes;
    CacheFields::clear(*f);
}

// Always returns false, so callers can write `return raise_class(...), RT_FAIL()` or use it in a
// boolean chain.
bool raise_class(const char* class_name, const char* text) noexcept {
    rt::raise_global(class_name, text);
    return false;
}

rt::Ref call_self(PyObject* self, const char* name, std::initializer_list<PyObject*> args) noexcept {
    return rt::call_method(self, name, args);
}

// The message lists the table's keys as a set. If building that set fails, its exception is the
// one left set. False is returned either way.
bool raise_unknown(const char* what, PyObject* value, PyObject* table) noexcept {
    rt::Ref keys = rt::steal(PySet_New(table));
    if (!keys) return false;
    PyErr_Format(PyExc_ValueError, "Unknown %s: %S. Must be one of %S.", what, value, keys.get());
    return false;
}

// -1 when the attribute lookup or its truth test fails. Otherwise 0 or 1.
int attr_truth(PyObject* obj, const char* name) noexcept {
    rt::Ref value = rt::attr(obj, name);
    return value ? rt::truth(value.get()) : -1;
}

// `ensure_double` is false, so the matrix keeps its own value dtype. `use_int32` may be null when
// the caller does not need the index width.
rt::Ref validated_csc(PyObject* A, int* use_int32, bool require_square) noexcept {
    CscInput in;
    if (!read_csc_input(A, {.require_square = require_square, .ensure_double = false}, in)) return nullptr;
    if (use_int32) *use_int32 = in.int32;
    return in.A;
}

// Only unsymmetric factors (stype 0) can read the transpose. A reference to sym_kind is held
// because the string comparison may run Python code that replaces `f->sym_kind`. Result: 1 for
// 'col', 0 otherwise, -1 on error.
int reads_transpose(FactorObject* f) noexcept {
    if (f->stype != 0) return 0;
    rt::Ref sym_kind = f->sym_kind;  // held: the comparison may run Python code
    return rt::equals(sym_kind.get(), "col");
}

// Calls the module's `issparse` global on obj. -1 when the lookup, the call or the truth test
// fails.
int sparse_truth(PyObject* obj) noexcept {
    rt::Ref issparse = rt::global("issparse");
    rt::Ref answer = issparse ? rt::call(issparse.get(), {obj}) : rt::Ref();
    return answer ? rt::truth(answer.get()) : -1;
}

// Compares shape[0] with n by Python equality, so any row count that equals n passes. -1 if any
// step fails.
int has_rows(PyObject* matrix, size_t n) noexcept {
    rt::Ref shape = rt::attr(matrix, "shape");
    rt::Ref rows = shape ? rt::steal(PySequence_GetItem(shape.get(), 0)) : rt::Ref();
    rt::Ref count = rt::steal(PyLong_FromSize_t(n));
    return rows && count ? PyObject_RichCompareBool(rows.get(), count.get(), Py_EQ) : -1;
}

// The operand header is unsymmetric (stype 0), takes the factor's index width and the factor's
// dtype, and is then checked against the factor. A factor whose dtype cannot be read fails before
// the header is filled.
bool fill_operand(PyObject* self, PyObject* csc, const char* operand, CscHeader& header) noexcept {
    FactorObject* f = as_factor(self);
    rt::Ref dtype = rt::steal(get_dtype(self, nullptr));
    return dtype && header.fill(csc, 0, header_width(f), dtype.get()) &&
           factor_accepts(f, header->xtype, header->dtype, operand);
}

namespace {

using rt::attr;
using rt::equals;

// ---------------------------------------------------------------------------
// Allocation, deallocation and garbage collection.

PyObject* factor_new(PyTypeObject* type, PyObject*, PyObject*) {
    // The memory from tp_alloc holds no constructed C++ objects. Each native member is therefore
    // built in place here and destroyed explicitly in factor_dealloc.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    FactorObject* f = as_factor(self);
    new (&f->common) CholmodCommon();
    new (&f->factor) CholmodOwned<cholmod_factor>();
    new (&f->kept) KeptAnalysis();
    // Python-level fields start as None, so traversal, clearing and release never meet unset
    // slots.
    ObjectFields::fill_none(*f);
    return self;
}

void factor_dealloc(PyObject* self) {
    FactorObject* f = as_factor(self);
    // The object is untracked first, so the collector never visits it while its members are being
    // destroyed.
    PyObject_GC_UnTrack(self);
    // Any exception in flight is set aside while the native members are destroyed and restored
    // afterwards, so it survives their destructors.
    PyObject* pending = rt::fetch_exception();
    // The factor and the kept analysis were made on the common: they go first.
    std::destroy_at(&f->factor);
    std::destroy_at(&f->kept);
    std::destroy_at(&f->common);
    rt::restore_exception(pending);
    ObjectFields::release(*f);
    Py_TYPE(self)->tp_free(self);
}

// Clears the cache unconditionally, unlike drop_stale_views, and leaves the change counters alone.
void clear_cache(FactorObject* f) noexcept { CacheFields::clear(*f); }

// ---------------------------------------------------------------------------
// Construction.

// The ordering settings of an ordering name, resolved before the analysis
// (comparing a str subclass runs Python code) and written natively.
struct OrderingSettings {
    int nmethods = 0;  // 0: the library's default methods
    int ordering = 0;
    int postorder = 0;
    bool methods_given = false;  // nmethods 1: ordering and postorder below

    // nmethods is always written. The single method's ordering and the postorder flag are written
    // only for a named ordering; otherwise the common keeps its own.
    void apply(cholmod_common* cm) const noexcept {
        cm->nmethods = nmethods;
        if (!methods_given) return;
        cm->method[0].ordering = ordering;
        cm->postorder = postorder;
    }
};

// Cases: 'default' leaves nmethods 0. 'best' sets 9 methods. None becomes 'natural' without
// postordering. 'postordered' becomes 'natural' with postordering. Any other name takes its code
// from g_orderings and is postordered unless it is 'natural' or 'given'. For example, 'amd' gives
// nmethods 1, the table's amd code, and postorder 1.
bool resolve_ordering(PyObject* order, OrderingSettings* out) noexcept {
    if (order != Py_None) {
        int is_default = equals(order, "default");
        if (is_default < 0) return false;
        if (is_default) return true;
        int is_best = equals(order, "best");
        if (is_best < 0) return false;
        if (is_best) {
            out->nmethods = 9;
            return true;
        }
    }
    int postordered = order == Py_None ? 0 : equals(order, "postordered");
    if (postordered < 0) return false;
    rt::Ref name = order == Py_None || postordered ? rt::str("natural") : rt::borrow(order);
    if (!name) return false;
    PyObject* code = PyDict_GetItemWithError(g_orderings.get(), name.get());
    // A name missing from the table, or mapped to None, leaves ordering code 0.
    if (!code && PyErr_Occurred()) return false;
    int value = 0;
    if (code && code != Py_None && !rt::to_int(code, &value)) return false;
    int natural = equals(name.get(), "natural");
    // 'given' is compared only when the 'natural' comparison succeeded, so an error from either
    // ends here as -1.
    int given = natural < 0 ? -1 : equals(name.get(), "given");
    if (given < 0) return false;
    out->nmethods = 1;
    out->methods_given = true;
    out->ordering = value;
    out->postorder = postordered ? 1 : !(natural || given);
    return true;
}

bool refuse_second_init() noexcept {
    // A second construction would leak the first factor or tear it away
    // from views and results that rely on it.
    PyErr_SetString(PyExc_RuntimeError, "CholeskyFactor is already initialized; construct a new object instead.");
    return false;
}

struct InitArgs {
    // RT_POSITIONS gives each parameter's index into the args array that init_impl receives, in
    // this order.
    static constexpr char kParams[] = "self, A, *, lower=True, order='default', sym_kind=None, supernodal_mode=None";
    RT_POSITIONS(self, A, lower, order, sym_kind, supernodal_mode);
};

// Every argument is converted and compared first; the header over A is
// filled and checked last, and from there to the analysis no Python code
// runs.  The object's fields are written together once the analysis has a
// factor.
PyObject* init_impl(PyObject* const* args, PyObject*) {
    using P = InitArgs;
    FactorObject* f = as_factor(args[P::self]);
    PyObject* lower = args[P::lower];
    PyObject* order = args[P::order];
    rt::Ref sym_kind = rt::borrow(args[P::sym_kind]);
    rt::Ref mode = rt::borrow(args[P::supernodal_mode]);
    // A started common marks an initialized object. The check comes before any argument work.
    if (f->common) return refuse_second_init(), RT_FAIL();
    int use_int32;
    rt::Ref A = validated_csc(args[P::A], &use_int32);
    if (!A) return RT_FAIL();
    if (sym_kind.get() == Py_None) sym_kind = rt::str("sym");
    if (mode.get() == Py_None) mode = rt::str("auto");
    if (!sym_kind || !mode) return RT_FAIL();
    // Each comparison runs only when the earlier ones failed to match. Any of them can run Python
    // code and return -1.
    int is_sym = equals(sym_kind.get(), "sym");
    int is_row = is_sym ? 0 : equals(sym_kind.get(), "row");
    int is_col = is_sym || is_row ? 0 : equals(sym_kind.get(), "col");
    if (is_sym < 0 || is_row < 0 || is_col < 0) return RT_FAIL();
    if (!is_sym && !is_row && !is_col) {
        PyErr_Format(PyExc_ValueError, "Unknown symmetry kind: %S. Must be one of 'sym', 'row', 'col'.",
                     sym_kind.get());
        return RT_FAIL();
    }
    rt::Ref shape = attr(A.get(), "shape");
    if (!shape) return RT_FAIL();
    rt::Ref dims[2];
    if (!rt::unpack(shape.get(), 2, dims)) return RT_FAIL();
    // Only 'sym' needs a square matrix; 'row' and 'col' accept rectangular ones.
    if (is_sym) {
        int square = PyObject_RichCompareBool(dims[0].get(), dims[1].get(), Py_EQ);
        if (square < 0) return RT_FAIL();
        if (!square) {
            PyErr_Format(PyExc_ValueError, "Expected square matrix. Got %S.", shape.get());
            return RT_FAIL();
        }
    }
    int known_mode = PyDict_Contains(g_supernodal_modes.get(), mode.get());
    if (known_mode < 0) return RT_FAIL();
    if (!known_mode) return raise_unknown("factorization mode", mode.get(), g_supernodal_modes.get()), RT_FAIL();
    // Mode names are always validated. The ordering is validated only when it is not None, which
    // resolve_ordering treats as natural.
    if (order != Py_None) {
        int known_order = PyDict_Contains(g_orderings.get(), order);
        if (known_order < 0) return RT_FAIL();
        if (!known_order) return raise_unknown("ordering method", order, g_orderings.get()), RT_FAIL();
    }
    Py_ssize_t nrow;
    rt::Ref nnz = attr(A.get(), "nnz");
    if (!nnz || !rt::to_ssize(dims[0].get(), &nrow)) return RT_FAIL();
    int no_entries = PyObject_Not(nnz.get());
    if (no_entries < 0) return RT_FAIL();
    // A matrix with rows but no stored entries is refused before CHOLMOD sees it. A 0-by-0 matrix
    // passes.
    if (nrow > 0 && no_entries)
        return raise_class("CholmodNotPositiveDefiniteError", "Input matrix not positive definite."), RT_FAIL();
    int is_lower = rt::truth(lower);
    if (is_lower < 0) return RT_FAIL();
    PyObject* mode_code = PyDict_GetItemWithError(g_supernodal_modes.get(), mode.get());
    int supernodal = 0;
    if (!mode_code || !rt::to_int(mode_code, &supernodal)) return RT_FAIL();
    OrderingSettings ordering;
    if (!resolve_ordering(order, &ordering)) return RT_FAIL();
    // The triangle CHOLMOD reads: -1 for lower, 1 for upper. 'row' and 'col' use 0, unsymmetric.
    const int stype = is_sym ? (is_lower ? -1 : 1) : 0;
    CscHeader header;
    // The index arrays are converted to the width chosen above, the same width the common is
    // started with below.
    if (!header.fill(A.get(), stype, use_int32 ? CscHeader::Width::Int32 : CscHeader::Width::Int64)) return RT_FAIL();
    // A construction that Python code above nested into this one (or another
    // thread's) may have finished first.
    if (f->common) return refuse_second_init(), RT_FAIL();
    f->use_int32 = use_int32;
    // The common is started with the matrix's index width. Every CHOLMOD call on this object must
    // use that width.
    f->common.start(use_int32);
    cholmod_common* cm = f->common.get();
    cm->supernodal = supernodal;
    ordering.apply(cm);
    // For an unsymmetric matrix, CHOLMOD's analysis orders A A^H, so 'col' analyses the transpose
    // to get A^H A. Values 0 transposes only the pattern. The transpose is freed when the lambda
    // returns.
    f->factor = CholmodOwned<cholmod_factor>(with_index(use_int32, [&]<class Int>() -> cholmod_factor* {
        if (!is_col) return CholmodTraits<Int>::analyze(header.get(), cm);
        CholmodOwned<cholmod_sparse> At(CholmodTraits<Int>::transpose(header.get(), 0, cm), cm);
        return At ? CholmodTraits<Int>::analyze(At.get(), cm) : nullptr;
    }), cm);
    const cholmod_factor* factor = f->factor.get();
    int status = cm->status;
    // The analysis is kept only when a factor exists and the status is OK or a warning. A failure
    // to keep it replaces the status, so it is reported below.
    if (factor && status >= CHOLMOD_OK) {
        const int kept = f->kept.keep(f->factor.get(), header.get(), cm);
        if (kept != CHOLMOD_OK) status = kept;
    }
    // These fields are written even when the analysis failed, before the status translation, whose
    // warnings may run Python code. rcond starts at -1.0.
    f->stype = stype;
    f->is_lower = is_lower;
    f->rcond = -1.0;
    f->sym_kind = std::move(sym_kind);
    // failed_column gives -1 when the analysis did not stop at a column.
    if (handle_errors_at(status, failed_column(factor)) < 0) return RT_FAIL();
    // Reached when CHOLMOD returned no factor yet left a status that raised nothing.
    if (!factor) return raise_class("CholmodError", "The analysis returned no factor."), RT_FAIL();
    Py_RETURN_NONE;
}

const char kInitDoc[] = "Analyse A and keep its symbolic Cholesky factorization.";
// The __init__ function object is built from this spec in ready_factor_type. tp_init forwards to
// it, so arguments are parsed by kParams.
const rt::FuncSpec kInit{"__init__", "CholeskyFactor.__init__", InitArgs::kParams, init_impl, RT_HERE, rt::kExtMethod,
                         kInitDoc};
rt::ModuleRef g_init;  // the __init__ function object

int factor_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return rt::call_init(g_init.get(), self, args, kwargs);
}

// ---------------------------------------------------------------------------
// Methods of the object's own life: _require_factorized, _clear_cache, copy.

PyObject* require_factorized_impl(PyObject* const* args, PyObject*) {
    // Reads is_numeric through ordinary attribute lookup, so any failure there propagates as -1.
    int ok = attr_truth(args[rt::SelfArgs::self], "is_numeric");
    if (ok < 0) return RT_FAIL();
    if (!ok) return raise_class("CholmodError", kSymbolic), RT_FAIL();
    Py_RETURN_NONE;
}

PyObject* clear_cache_impl(PyObject* const* args, PyObject*) {
    clear_cache(as_factor(args[rt::SelfArgs::self]));
    Py_RETURN_NONE;
}

// The copy is allocated through factor_new directly, not through construction, so its common is
// started here with the source's index width. copy_cholmod_common returns 0 on success.
PyObject* copy_impl(PyObject* const* args, PyObject*) {
    FactorObject* self = as_factor(args[rt::SelfArgs::self]);
    if (!require_factor(self)) return RT_FAIL();
    rt::Ref empty = rt::steal(PyTuple_New(0));
    if (!empty) return RT_FAIL();
    rt::Ref copy = rt::steal(factor_new(&FactorType, empty.get(), nullptr));
    if (!copy) return RT_FAIL();
    FactorObject* f = as_factor(copy.get());
    f->use_int32 = self->use_int32;
    f->common.start(f->use_int32);
    cholmod_common* cm = f->common.get();
    // The factor is copied only when the common's settings were copied. On failure the copy keeps
    // a null factor.
    const bool ok = copy_cholmod_common(cm, self->common.get()) == 0;
    if (ok) {
        f->factor = CholmodOwned<cholmod_factor>(with_index(f->use_int32, [&]<class Int>() {
            return CholmodTraits<Int>::copy_factor(self->factor.get(), cm);
        }), cm);
    }
    // The kept analysis goes with the factor, so that the copy refactorizes
    // as fast.
    if (f->factor) f->kept = self->kept.clone(cm);
    // The source's fields go with its factor, before a warning of the
    // status translation can run Python code that changes the source.
    f->is_lower = self->is_lower;
    f->stype = self->stype;
    f->rcond = self->rcond;
    f->sym_kind = self->sym_kind;
    if (!ok || handle_errors(cm->status) < 0) return RT_FAIL();
    // Fails when the factor was not copied, or when the source had a kept analysis that the clone
    // did not reproduce.
    if (!f->factor || (self->kept && !f->kept))
        return raise_class("CholmodError", "Copying the factor failed."), RT_FAIL();
    return copy.release();
}

// ---------------------------------------------------------------------------
// Docstrings, function specs, the type and its start-up.

const char kFactorDoc[] = R"(Class representing a Cholesky factorization.

Construction analyses the matrix: it chooses a fill-reducing ordering and
computes the symbolic factorization.  :meth:`factorize` then computes the
numeric factorization, after which the object solves systems, changes the
factorization and hands out its factors.

Parameters
----------
A : (M, N) sparse array
    The matrix to analyse.  It must be square for ``sym_kind='sym'``.
lower : bool, optional
    Whether the lower (default) or the upper triangle of A is used when
    ``sym_kind`` is 'sym'; also the triangle that :meth:`get_factor` returns.
    The other triangle is never read: a matrix that is not symmetric
    (Hermitian), for example one whose boundary rows were replaced by rows of
    the identity, is factored as the symmetric matrix the chosen triangle
    describes, without a warning.
order : str or None, optional
    The fill-reducing ordering: 'default' (AMD, then METIS if AMD gives much
    fill), 'best' (try all methods), 'natural', 'amd', 'metis', 'nesdis',
    'colamd', 'postordered', or None for no permutation.  'given' asks for a
    user permutation, which cannot be passed here: CHOLMOD then uses AMD, and
    the ``order`` attribute says so.
sym_kind : {'sym', 'row', 'col'}, optional
    Factor A itself ('sym', the default), A A^H ('row') or A^H A ('col').
supernodal_mode : {'auto', 'simplicial', 'supernodal'}, optional
    The factorization method; default 'auto'.

Attributes
----------
N : int
    The order of the factor.
is_ll : bool
    True for an LL' factor, False for LDL'.
is_super : bool
    True for supernodal storage.
itype, dtype : numpy.dtype
    The index and value types of the factor (dtype is bool while the factor
    is symbolic).
sym_kind : str
    The symmetry kind.
rcond : float
    Reciprocal condition estimate of the last numeric factorization.
colcount : ndarray
    Number of entries in each column of L.
nnz : int
    Number of entries of L.
order : str
    The ordering method the analysis actually used.
perm : ndarray
    The fill-reducing permutation P.
factor : csc_array
    The factor in CHOLMOD's own storage (a read-only copy).
L, R, D : sparse arrays
    The lower and upper triangular factors and the diagonal factor.

Raises
------
CholmodNotPositiveDefiniteError
    If the matrix is not positive definite.

See Also
--------
cholesky, ldl, cho_factor, ldl_factor

Notes
-----
An object made by allocation alone (``CholeskyFactor.__new__(CholeskyFactor)``)
has no initialized CHOLMOD structures: its methods and properties raise
ValueError "The factor pointer is NULL.".
)";

const char kRequireFactorizedDoc[] = "Raise CholmodError unless the factor holds numerical values.";
const char kClearCacheDoc[] = "Drop the cached factor matrices and permutation view.";
const char kCopyDoc[] = R"(Return an independent copy of the factorization.

Returns
-------
factor : CholeskyFactor
    A new object with its own CHOLMOD common and factor.
)";

MORLAX_FACTOR_METHOD(kRequireFactorized, "_require_factorized", rt::SelfArgs::kParams, require_factorized_impl,
                     kRequireFactorizedDoc)
MORLAX_FACTOR_METHOD(kClearCache, "_clear_cache", rt::SelfArgs::kParams, clear_cache_impl, kClearCacheDoc)
MORLAX_FACTOR_METHOD(kCopy, "copy", rt::SelfArgs::kParams, copy_impl, kCopyDoc)

}  // namespace

// Collected by the garbage collector. Traversal and clearing cover only the Python-level fields;
// the native members are released in factor_dealloc.
PyTypeObject FactorType = rt::static_type({
    .name = "morlax.cholmod.CholeskyFactor",
    .basicsize = sizeof(FactorObject),
    .doc = kFactorDoc,
    .collected = true,
    .new_ = factor_new,
    .init = factor_init,
    .dealloc = factor_dealloc,
    .traverse = ObjectFields::traverse_slot,
    .clear = ObjectFields::clear_slot,
    .repr = factor_repr,
    .str = factor_str,
    .getset = kFactorGetSet,
});

// Returns the common of a CholeskyFactor; the pointer belongs to that object and lives only as
// long as it does. TypeError for other objects, ValueError for an uninitialized one, and null in
// both cases.
cholmod_common* factor_common(PyObject* obj) noexcept {
    if (!PyObject_TypeCheck(obj, &FactorType)) {
        PyErr_SetString(PyExc_TypeError, "a CholeskyFactor is required");
        return nullptr;
    }
    FactorObject* f = as_factor(obj);
    if (!require_factor(f)) return nullptr;
    return f->common.get();
}

// The type must be ready before it is added to the module and before the __init__ function is made
// with FactorType as its owner. Pickling is refused with the given message.
bool ready_factor_type(PyObject* module) noexcept {
    if (PyType_Ready(&FactorType) < 0) return false;
    if (PyModule_AddObjectRef(module, "CholeskyFactor", reinterpret_cast<PyObject*>(&FactorType)) < 0) return false;
    if (!rt::install_pickle_refusal(&FactorType,
                                    "self._Common,self._cm,self._factor cannot be converted to a Python object for "
                                    "pickling"))
        return false;
    g_init = rt::make_function(kInit);
    if (!g_init) return false;
    rt::set_owner(g_init.get(), &FactorType);
    rt::finish_type(&FactorType);
    return true;
}

// The method groups are joined by &&, so definition stops at the first failure. finish_type runs
// whatever the outcome, and the result reports whether every group was defined.
bool def_factor_methods(rt::Init&) noexcept {
    const bool ok = def_method(kRequireFactorized) && def_method(kClearCache) && def_method(kCopy) &&
                    def_kind_methods() && def_numeric_methods() && def_solve_methods() && def_update_methods() &&
                    def_det_methods();
    rt::finish_type(&FactorType);
    return ok;
}

}  // namespace morlax::cholmod
