// CholeskyFactor: a CHOLMOD factorization kept for repeated use (analysis,
// numeric factorization, solves, updates, row changes, re-analysis, change of
// kind, determinants, inverse), and the module-level factorization functions.
#include "cholmod/parts.hpp"
#include "runtime/record_type.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <tuple>

namespace morlax::cholmod {
namespace {

// ---------------------------------------------------------------------------
// The object.

struct FactorObject {
    PyObject_HEAD
    cholmod_common common;
    cholmod_common* cm;      // &common once started
    cholmod_factor* factor;  // owned
    int use_int32;
    int stype;
    int is_lower;
    PyObject* sym_kind;
    double rcond;
    // Caches: read-only copies of Perm, ColCount and the factor matrices.
    PyObject* perm;
    PyObject* colcount;
    PyObject* L;
    PyObject* R;
    PyObject* D;
    PyObject* factor_csc;
    // (indptr, indices) of the analysed matrix while the factor is still a
    // supernodal analysis, else None: see analysed_pattern_covers.
    PyObject* analysed_pattern;
};

extern PyTypeObject FactorType;

FactorObject* as_factor(PyObject* self) { return reinterpret_cast<FactorObject*>(self); }

// Objects made by allocation alone, or whose construction failed, have no
// factor: every use of one raises instead of reaching CHOLMOD.
bool require_factor(FactorObject* f) noexcept {
    if (f->factor && f->cm) return true;
    PyErr_SetString(PyExc_ValueError, "The factor pointer is NULL.");
    return false;
}

using rt::attr;
using rt::equals;

const char kSymbolic[] = "Factor is symbolic. Call `factorize` before updating.";

bool raise_class(const char* class_name, const char* text) noexcept;
const char* value_type_name(int xtype, int dtype);

// Checked natively right before a library call: the factor must still be
// numeric and hold values of the type its operand was prepared with, since
// Python code that ran after the checks (a hook, another thread) may have
// reset or refactorized it.  xtype CHOLMOD_PATTERN asks for no value type.
bool factor_accepts(FactorObject* f, int xtype, int dtype, const char* operand) noexcept {
    if (!require_factor(f)) return false;
    const cholmod_factor* L = f->factor;
    if (L->xtype == CHOLMOD_PATTERN) return raise_class("CholmodError", kSymbolic);
    if (xtype == CHOLMOD_PATTERN || (xtype == L->xtype && dtype == L->dtype)) return true;
    PyErr_Format(PyExc_TypeError, "%s must have the dtype of the factor, not %s.", operand,
                 value_type_name(xtype, dtype));
    return false;
}

rt::Ref keys_as_set(PyObject* table) noexcept { return rt::steal(PySet_New(table)); }

bool raise_class(const char* class_name, const char* text) noexcept {
    rt::raise_global(class_name, text);
    return false;
}

// self.<name>(*args) through attribute lookup, so subclass overrides apply.
rt::Ref call_self(PyObject* self, const char* name, std::initializer_list<PyObject*> args = {}) noexcept {
    return rt::call_method(self, name, args);
}

PyObject* new_none() { return Py_NewRef(Py_None); }

// The object members, for allocation, the collector and deallocation.
std::array<PyObject**, 8> object_slots(FactorObject* f) {
    return {&f->sym_kind, &f->perm, &f->colcount, &f->L, &f->R, &f->D, &f->factor_csc, &f->analysed_pattern};
}

// ---------------------------------------------------------------------------
// Allocation, deallocation and garbage collection.

PyObject* factor_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    FactorObject* f = as_factor(self);
    for (PyObject** slot : object_slots(f))
        *slot = new_none();
    return self;
}

int factor_traverse(PyObject* self, visitproc visit, void* arg) {
    FactorObject* f = as_factor(self);
    for (PyObject** slot : object_slots(f)) Py_VISIT(*slot);
    return 0;
}

int factor_clear(PyObject* self) {
    FactorObject* f = as_factor(self);
    for (PyObject** slot : object_slots(f))
        Py_XSETREF(*slot, new_none());
    return 0;
}

void factor_dealloc(PyObject* self) {
    FactorObject* f = as_factor(self);
    PyObject_GC_UnTrack(self);
    PyObject* pending = rt::fetch_exception();
    if (f->cm) {
        by_index(f->use_int32, [&]<class Int>() {
            Chol<Int>::free_factor(&f->factor, f->cm);
            Chol<Int>::finish(f->cm);
        });
        f->cm = nullptr;
    }
    rt::restore_exception(pending);
    for (PyObject** slot : object_slots(f))
        Py_CLEAR(*slot);
    Py_TYPE(self)->tp_free(self);
}

bool clear_cache(FactorObject* f) noexcept {
    for (PyObject** slot : {&f->factor_csc, &f->perm, &f->L, &f->R, &f->D}) Py_XSETREF(*slot, new_none());
    return true;
}

// ---------------------------------------------------------------------------
// Construction.

// The ordering settings of an ordering name, resolved before the analysis
// (comparing a str subclass runs Python code) and written natively.
struct OrderingSettings {
    int nmethods = 0;  // 0: the library's default methods
    int ordering = 0;
    int postorder = 0;
    bool methods_given = false;  // nmethods 1: ordering and postorder below

    void apply(cholmod_common* cm) const noexcept {
        cm->nmethods = nmethods;
        if (!methods_given) return;
        cm->method[0].ordering = ordering;
        cm->postorder = postorder;
    }
};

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
    PyObject* code = PyDict_GetItemWithError(orderings(), name.get());
    if (!code && PyErr_Occurred()) return false;
    int value = 0;
    if (code && code != Py_None && !rt::to_int(code, &value)) return false;
    int natural = equals(name.get(), "natural");
    int given = natural < 0 ? -1 : equals(name.get(), "given");
    if (given < 0) return false;
    out->nmethods = 1;
    out->methods_given = true;
    out->ordering = value;
    out->postorder = postordered ? 1 : !(natural || given);
    return true;
}

// "Unknown <what>: <value>. Must be one of <set of the table's keys>."
bool raise_unknown(const char* what, PyObject* value, PyObject* table) noexcept {
    rt::Ref keys = keys_as_set(table);
    if (!keys) return false;
    PyErr_Format(PyExc_ValueError, "Unknown %s: %S. Must be one of %S.", what, value, keys.get());
    return false;
}

bool refuse_second_init() noexcept {
    // A second construction would leak the first factor or tear it away
    // from views and results that rely on it.
    PyErr_SetString(PyExc_RuntimeError, "CholeskyFactor is already initialized; construct a new object instead.");
    return false;
}

// A plain copy of n entries of CHOLMOD index memory.
rt::Ref index_copy(const void* data, size_t n, int itype) noexcept {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    rt::Ref array = rt::steal(PyArray_SimpleNew(1, dims, index_typenum(itype)));
    if (array && n)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), data,
                    PyArray_NBYTES(reinterpret_cast<PyArrayObject*>(array.get())));
    return array;
}

// (indptr, indices) of a checked header, copied: see analysed_pattern_covers.
rt::Ref pattern_copy(const cholmod_sparse* A) noexcept {
    size_t nnz = A->itype == CHOLMOD_INT ? static_cast<const int32_t*>(A->p)[A->ncol]
                                         : static_cast<const int64_t*>(A->p)[A->ncol];
    rt::Ref indptr = index_copy(A->p, A->ncol + 1, A->itype);
    rt::Ref indices = indptr ? index_copy(A->i, nnz, A->itype) : rt::Ref();
    return indices ? rt::steal(PyTuple_Pack(2, indptr.get(), indices.get())) : rt::Ref();
}

// __init__(self, A, *, lower, order, sym_kind, supernodal_mode).  Every
// argument is converted and compared first; the header over A is filled and
// checked last, and from there to the analysis no Python code runs.  The
// object's fields are written together once the analysis has a factor.
PyObject* init_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    FactorObject* f = as_factor(self);
    PyObject* lower = args[2];
    PyObject* order = args[3];
    rt::Ref sym_kind = rt::borrow(args[4]);
    rt::Ref mode = rt::borrow(args[5]);
    if (f->cm) return refuse_second_init(), RT_FAIL();
    rt::Ref validate = rt::global("validate_csc_input");
    if (!validate) return RT_FAIL();
    rt::Ref checked = rt::call(validate.get(), {args[1]}, {{"ensure_double", Py_False}});
    rt::Ref parts[3];
    if (!checked || !rt::unpack(checked.get(), 3, parts)) return RT_FAIL();
    rt::Ref A = parts[0];
    int use_int32 = rt::truth(parts[1].get());
    if (use_int32 < 0) return RT_FAIL();
    if (sym_kind.get() == Py_None) sym_kind = rt::str("sym");
    if (mode.get() == Py_None) mode = rt::str("auto");
    if (!sym_kind || !mode) return RT_FAIL();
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
    if (is_sym) {
        int square = PyObject_RichCompareBool(dims[0].get(), dims[1].get(), Py_EQ);
        if (square < 0) return RT_FAIL();
        if (!square) {
            PyErr_Format(PyExc_ValueError, "Expected square matrix. Got %S.", shape.get());
            return RT_FAIL();
        }
    }
    int known_mode = PyDict_Contains(supernodal_modes(), mode.get());
    if (known_mode < 0) return RT_FAIL();
    if (!known_mode) return raise_unknown("factorization mode", mode.get(), supernodal_modes()), RT_FAIL();
    if (order != Py_None) {
        int known_order = PyDict_Contains(orderings(), order);
        if (known_order < 0) return RT_FAIL();
        if (!known_order) return raise_unknown("ordering method", order, orderings()), RT_FAIL();
    }
    Py_ssize_t nrow;
    rt::Ref nnz = attr(A.get(), "nnz");
    if (!nnz || !rt::to_ssize(dims[0].get(), &nrow)) return RT_FAIL();
    int no_entries = PyObject_Not(nnz.get());
    if (no_entries < 0) return RT_FAIL();
    if (nrow > 0 && no_entries)
        return raise_class("CholmodNotPositiveDefiniteError", "Input matrix not positive definite."), RT_FAIL();
    int is_lower = rt::truth(lower);
    if (is_lower < 0) return RT_FAIL();
    PyObject* mode_code = PyDict_GetItemWithError(supernodal_modes(), mode.get());
    int supernodal = 0;
    if (!mode_code || !rt::to_int(mode_code, &supernodal)) return RT_FAIL();
    OrderingSettings ordering;
    if (!resolve_ordering(order, &ordering)) return RT_FAIL();
    const int stype = is_sym ? (is_lower ? -1 : 1) : 0;
    CscHeader header;
    if (!header.fill(A.get(), stype, use_int32 ? CscHeader::Width::Int32 : CscHeader::Width::Int64)) return RT_FAIL();
    // A construction that Python code above nested into this one (or another
    // thread's) may have finished first.
    if (f->cm) return refuse_second_init(), RT_FAIL();
    f->use_int32 = use_int32;
    f->cm = &f->common;
    cholmod_factor* factor = by_index(use_int32, [&]<class Int>() -> cholmod_factor* {
        Chol<Int>::start(f->cm);
        f->cm->supernodal = supernodal;
        ordering.apply(f->cm);
        if (!is_col) return Chol<Int>::analyze(header.get(), f->cm);
        Owned<cholmod_sparse> At(Chol<Int>::transpose(header.get(), 0, f->cm), use_int32, f->cm);
        return At ? Chol<Int>::analyze(At.get(), f->cm) : nullptr;
    });
    const int status = f->cm->status;
    // A supernodal analysis keeps the pattern it was made for.
    rt::Ref pattern = factor && factor->is_super ? pattern_copy(header.get()) : rt::borrow(Py_None);
    f->factor = factor;
    f->stype = stype;
    f->is_lower = is_lower;
    f->rcond = -1.0;
    Py_SETREF(f->sym_kind, sym_kind.release());
    if (!pattern) return RT_FAIL();
    Py_SETREF(f->analysed_pattern, pattern.release());
    if (handle_errors_at(status, factor ? static_cast<long long>(factor->minor) : -1) < 0) return RT_FAIL();
    if (!factor) return raise_class("CholmodError", "The analysis returned no factor."), RT_FAIL();
    Py_RETURN_NONE;
}

const char kInitDoc[] = "Analyse A and keep its symbolic Cholesky factorization.";
const rt::FuncSpec kInit{"__init__", "CholeskyFactor.__init__", "self, A, *, lower, order, sym_kind, supernodal_mode",
                         init_impl, RT_HERE, rt::kExtMethod, kInitDoc};
PyObject* g_init = nullptr;  // the bound-argument form of tp_init

int factor_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return rt::call_init(g_init, self, args, kwargs);
}

// ---------------------------------------------------------------------------
// Properties.

#define GETTER_TRACE(name) rt::add_traceback("CholeskyFactor." name ".__get__", __FILE__, __LINE__)

PyObject* numpy_dtype(const char* type_name) {
    rt::Ref np = rt::global("np");
    rt::Ref cls = np ? attr(np.get(), type_name) : rt::Ref();
    rt::Ref dtype = cls ? attr(np.get(), "dtype") : rt::Ref();
    return dtype ? rt::call(dtype.get(), {cls.get()}).release() : nullptr;
}

const char* value_type_name(int xtype, int dtype) {
    if (xtype == CHOLMOD_PATTERN) return "bool_";
    if (xtype == CHOLMOD_REAL) return dtype == CHOLMOD_SINGLE ? "float32" : "float64";
    return dtype == CHOLMOD_SINGLE ? "complex64" : "complex128";
}

PyObject* get_is_ll(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    if (!require_factor(f)) return GETTER_TRACE("is_ll"), nullptr;
    return PyBool_FromLong(f->factor->is_ll);
}
PyObject* get_is_super(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    if (!require_factor(f)) return GETTER_TRACE("is_super"), nullptr;
    return PyBool_FromLong(f->factor->is_super);
}
PyObject* get_is_numeric(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    if (!require_factor(f)) return GETTER_TRACE("is_numeric"), nullptr;
    return PyBool_FromLong(f->factor->xtype != CHOLMOD_PATTERN);
}
PyObject* get_itype(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    PyObject* r = require_factor(f) ? numpy_dtype(f->factor->itype == CHOLMOD_INT ? "int32" : "int64") : nullptr;
    if (!r) GETTER_TRACE("itype");
    return r;
}
PyObject* get_dtype(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    PyObject* r = require_factor(f) ? numpy_dtype(value_type_name(f->factor->xtype, f->factor->dtype)) : nullptr;
    if (!r) GETTER_TRACE("dtype");
    return r;
}
PyObject* get_N(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    if (!require_factor(f)) return GETTER_TRACE("N"), nullptr;
    return PyLong_FromSize_t(f->factor->n);
}

// A read-only copy of one of the factor's index arrays.  Not a view based on
// the object: NumPy arrays take no part in garbage collection, so a cached
// view whose base is the object would keep the object alive for ever.
PyObject* int_array_from_factor(void* address, size_t length, PyObject* owner) {
    FactorObject* f = as_factor(owner);
    if (!require_factor(f)) return nullptr;
    if (!address) {
        PyErr_SetString(PyExc_ValueError, "The input pointer is NULL.");
        return nullptr;
    }
    npy_intp dims[1] = {static_cast<npy_intp>(length)};
    PyObject* array = PyArray_SimpleNew(1, dims, index_typenum(f->factor->itype));
    if (!array) return nullptr;
    auto* a = reinterpret_cast<PyArrayObject*>(array);
    if (length) std::memcpy(PyArray_DATA(a), address, PyArray_NBYTES(a));
    PyArray_CLEARFLAGS(a, NPY_ARRAY_WRITEABLE);
    return array;
}

// A cached read-only copy of one of the factor's index arrays; `qualname`
// names the getter in the traceback.
PyObject* cached_index_array(PyObject* self, PyObject* FactorObject::*cache, void* cholmod_factor::*array,
                             const char* qualname) {
    FactorObject* f = as_factor(self);
    if (f->*cache == Py_None) {
        PyObject* view = require_factor(f) ? int_array_from_factor(f->factor->*array, f->factor->n, self) : nullptr;
        if (!view) return rt::add_traceback(qualname, __FILE__, __LINE__), nullptr;
        Py_SETREF(f->*cache, view);
    }
    return Py_NewRef(f->*cache);
}

PyObject* get_perm(PyObject* self, void*) {
    return cached_index_array(self, &FactorObject::perm, &cholmod_factor::Perm, "CholeskyFactor.perm.__get__");
}

PyObject* get_colcount(PyObject* self, void*) {
    return cached_index_array(self, &FactorObject::colcount, &cholmod_factor::ColCount,
                              "CholeskyFactor.colcount.__get__");
}

PyObject* get_nnz(PyObject* self, void*) {
    rt::Ref np = rt::global("np");
    rt::Ref colcount = attr(self, "colcount");
    rt::Ref total = np && colcount ? rt::call_method(np.get(), "sum", {colcount.get()}) : rt::Ref();
    if (!total) GETTER_TRACE("nnz");
    return total.release();
}

PyObject* get_order(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    if (!require_factor(f)) return GETTER_TRACE("order"), nullptr;
    rt::Ref code = rt::steal(PyLong_FromLong(f->factor->ordering));
    if (!code) return GETTER_TRACE("order"), nullptr;
    PyObject* name = PyDict_GetItemWithError(ordering_names(), code.get());
    if (!name && PyErr_Occurred()) return GETTER_TRACE("order"), nullptr;
    return name ? Py_NewRef(name) : code.release();
}

// The factor as a CSC matrix over copies of its arrays, after converting it
// in place to simplicial, packed, monotonic storage of the kind asked for
// (to_ll -1 keeps the kind).  Copies, because CHOLMOD reallocates those
// arrays on later updates, re-analyses and changes of kind.
PyObject* factor_csc(PyObject* owner, int to_ll, bool writable) {
    FactorObject* f = as_factor(owner);
    if (!require_factor(f)) return nullptr;
    cholmod_factor* L = f->factor;
    if (L->xtype == CHOLMOD_PATTERN) {
        PyErr_SetString(PyExc_ValueError, "The factor has no numerical values.");
        return nullptr;
    }
    if (to_ll < 0) to_ll = L->is_ll;
    int was_ll = L->is_ll;
    by_index(L->itype == CHOLMOD_INT,
             [&]<class Int>() { Chol<Int>::change_factor(L->xtype, to_ll, 0, 1, 1, L, f->cm); });
    // The arrays are copied before a warning of the status translation runs
    // Python code, which may change the factor again.
    const int status = f->cm->status;
    if (status < 0) return handle_errors(status), nullptr;
    const bool kind_changed = L->is_ll != was_ll;
    size_t n = L->n;
    int itypenum = index_typenum(L->itype);
    size_t nnz = L->itype == CHOLMOD_INT ? static_cast<int32_t*>(L->p)[n] : static_cast<int64_t*>(L->p)[n];
    struct Part {
        void* data;
        size_t length;
        int typenum;
    };
    rt::Ref arrays[3];
    const Part parts[3] = {{L->p, n + 1, itypenum}, {L->i, nnz, itypenum},
                           {L->x, nnz, value_typenum(L->xtype, L->dtype)}};
    for (int k = 0; k < 3; ++k) {
        npy_intp dims[1] = {static_cast<npy_intp>(parts[k].length)};
        arrays[k] = rt::steal(PyArray_SimpleNew(1, dims, parts[k].typenum));
        if (!arrays[k]) return nullptr;
        auto* array = reinterpret_cast<PyArrayObject*>(arrays[k].get());
        if (parts[k].length) std::memcpy(PyArray_DATA(array), parts[k].data, PyArray_NBYTES(array));
        if (!writable) PyArray_CLEARFLAGS(array, NPY_ARRAY_WRITEABLE);
    }
    // The cached matrix shows the storage, which a change of kind replaces.
    if (kind_changed) Py_XSETREF(f->factor_csc, new_none());
    if (handle_errors(status) < 0) return nullptr;
    rt::Ref csc_array = rt::global("csc_array");
    rt::Ref matrix_args = rt::steal(Py_BuildValue("((OOO))", arrays[2].get(), arrays[1].get(), arrays[0].get()));
    rt::Ref kwargs = rt::steal(Py_BuildValue("{s:(nn)}", "shape", static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(n)));
    if (!csc_array || !matrix_args || !kwargs) return nullptr;
    return PyObject_Call(csc_array.get(), matrix_args.get(), kwargs.get());
}

PyObject* get_factor_property(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    if (f->factor_csc == Py_None) {
        PyObject* matrix = factor_csc(self, -1, false);
        if (!matrix) return GETTER_TRACE("factor"), nullptr;
        Py_SETREF(f->factor_csc, matrix);
    }
    return Py_NewRef(f->factor_csc);
}

// Fills _L (and _D of an LDL' factor) from get_factor.
bool fill_L(PyObject* self) {
    FactorObject* f = as_factor(self);
    rt::Ref is_ll = attr(self, "is_ll");
    int ll = is_ll ? rt::truth(is_ll.get()) : -1;
    if (ll < 0) return false;
    rt::Ref get_factor = attr(self, "get_factor");
    if (!get_factor) return false;
    rt::Ref kind = rt::str(ll ? "LL" : "LDL");
    rt::Ref result = kind ? rt::call(get_factor.get(), {}, {{"kind", kind.get()}, {"lower", Py_True}}) : rt::Ref();
    if (!result) return false;
    if (ll) {
        Py_SETREF(f->L, result.release());
        return true;
    }
    rt::Ref pair[2];
    if (!rt::unpack(result.get(), 2, pair)) return false;
    Py_SETREF(f->L, pair[0].release());
    Py_SETREF(f->D, pair[1].release());
    return true;
}

PyObject* get_L(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    if (f->L == Py_None && !fill_L(self)) return GETTER_TRACE("L"), nullptr;
    return Py_NewRef(f->L);
}

PyObject* get_R(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    if (f->R == Py_None) {
        if (f->L == Py_None && !fill_L(self)) return GETTER_TRACE("R"), nullptr;
        rt::Ref transposed = attr(f->L, "T");
        rt::Ref R = transposed ? rt::call_method(transposed.get(), "conj", {}) : rt::Ref();
        if (!R) return GETTER_TRACE("R"), nullptr;
        Py_SETREF(f->R, R.release());
    }
    return Py_NewRef(f->R);
}

PyObject* get_D(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    if (f->D == Py_None) {
        rt::Ref is_ll = attr(self, "is_ll");
        int ll = is_ll ? rt::truth(is_ll.get()) : -1;
        if (ll < 0) return GETTER_TRACE("D"), nullptr;
        if (ll) {
            rt::Ref eye = rt::global("eye_array");
            rt::Ref N = attr(self, "N");
            rt::Ref dtype = attr(self, "dtype");
            rt::Ref D = eye && N && dtype ? rt::call(eye.get(), {N.get()}, {{"dtype", dtype.get()}}) : rt::Ref();
            if (!D) return GETTER_TRACE("D"), nullptr;
            Py_SETREF(f->D, D.release());
        } else if (!fill_L(self)) {
            return GETTER_TRACE("D"), nullptr;
        }
    }
    return Py_NewRef(f->D);
}

PyObject* get_is_lower(PyObject* self, void*) { return PyBool_FromLong(as_factor(self)->is_lower); }
PyObject* get_sym_kind(PyObject* self, void*) { return Py_NewRef(as_factor(self)->sym_kind); }
PyObject* get_rcond(PyObject* self, void*) { return PyFloat_FromDouble(as_factor(self)->rcond); }

PyGetSetDef kGetSet[] = {
    {"is_ll", get_is_ll, nullptr, "True for an LL' factor, False for LDL'.", nullptr},
    {"is_super", get_is_super, nullptr, "True for supernodal storage, False for simplicial.", nullptr},
    {"is_numeric", get_is_numeric, nullptr, "True once the factor holds numerical values.", nullptr},
    {"itype", get_itype, nullptr, "The index dtype of the factor.", nullptr},
    {"dtype", get_dtype, nullptr, "The value dtype of the factor (bool while it is symbolic).", nullptr},
    {"N", get_N, nullptr, "The order of the factor.", nullptr},
    {"colcount", get_colcount, nullptr, "The number of entries in each column of L (a read-only copy).", nullptr},
    {"nnz", get_nnz, nullptr, "The number of entries of L, the sum of colcount.", nullptr},
    {"order", get_order, nullptr, "The name of the ordering method the analysis used.", nullptr},
    {"perm", get_perm, nullptr, "The fill-reducing permutation (a read-only copy).", nullptr},
    {"factor", get_factor_property, nullptr,
     "The factor in CHOLMOD's storage as a read-only csc_array: L, or for LDL' the\n"
     "strictly lower part of L with D on the diagonal.",
     nullptr},
    {"L", get_L, nullptr, "The lower triangular factor.", nullptr},
    {"R", get_R, nullptr, "The upper triangular factor, the conjugate transpose of L.", nullptr},
    {"D", get_D, nullptr, "The diagonal factor (the identity for an LL' factor).", nullptr},
    {"is_lower", get_is_lower, nullptr, "The `lower` argument of the construction.", nullptr},
    {"sym_kind", get_sym_kind, nullptr, "The symmetry kind: 'sym', 'row' or 'col'.", nullptr},
    {"rcond", get_rcond, nullptr,
     "The reciprocal condition estimate of the last numeric factorization (-1.0 before it).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// repr and str.

// The properties both texts show: N, nnz, is_ll, is_super, itype, dtype and
// order, read through attribute lookup.
bool described_values(PyObject* self, rt::Ref (&values)[7]) {
    const char* names[] = {"N", "nnz", "is_ll", "is_super", "itype", "dtype", "order"};
    for (int k = 0; k < 7; ++k) {
        values[k] = attr(self, names[k]);
        if (!values[k]) return false;
    }
    return true;
}

PyObject* factor_repr(PyObject* self) {
    rt::Ref values[7];
    if (!described_values(self, values)) return nullptr;
    rt::Ref itype_name = attr(values[4].get(), "name");
    rt::Ref dtype_name = itype_name ? attr(values[5].get(), "name") : rt::Ref();
    if (!dtype_name) return nullptr;
    return PyUnicode_FromFormat("CholeskyFactor(N=%S, nnz=%S, is_ll=%S, is_super=%S, itype=np.%S, dtype=np.%S, order=%S)",
                                values[0].get(), values[1].get(), values[2].get(), values[3].get(), itype_name.get(),
                                dtype_name.get(), values[6].get());
}

PyObject* factor_str(PyObject* self) {
    rt::Ref values[7];
    if (!described_values(self, values)) return nullptr;
    int ll = rt::truth(values[2].get());
    int super = ll < 0 ? -1 : rt::truth(values[3].get());
    if (super < 0) return nullptr;
    rt::Ref itype_name = attr(values[4].get(), "name");
    rt::Ref dtype_name = itype_name ? attr(values[5].get(), "name") : rt::Ref();
    if (!dtype_name) return nullptr;
    return PyUnicode_FromFormat(
        "Cholesky factorization of size %Sx%S\n  Nonzeros: %S\n  Form:     %s\n  Triangle: %s\n  Storage:  %s\n"
        "  itype:    np.%S\n  dtype:    np.%S\n  order:    %S",
        values[0].get(), values[0].get(), values[1].get(), ll ? "LL.T" : "LDL.T",
        as_factor(self)->is_lower ? "lower" : "upper", super ? "supernodal" : "simplicial", itype_name.get(),
        dtype_name.get(), values[6].get());
}

// ---------------------------------------------------------------------------
// Methods of the object's own life: _require_factorized, _clear_cache, copy.

PyObject* require_factorized_impl(PyObject* const* args, PyObject*) {
    rt::Ref numeric = attr(args[0], "is_numeric");
    int ok = numeric ? rt::truth(numeric.get()) : -1;
    if (ok < 0) return RT_FAIL();
    if (!ok) return raise_class("CholmodError", kSymbolic), RT_FAIL();
    Py_RETURN_NONE;
}

PyObject* clear_cache_impl(PyObject* const* args, PyObject*) {
    clear_cache(as_factor(args[0]));
    Py_RETURN_NONE;
}

PyObject* copy_impl(PyObject* const* args, PyObject*) {
    FactorObject* self = as_factor(args[0]);
    if (!require_factor(self)) return RT_FAIL();
    rt::Ref empty = rt::steal(PyTuple_New(0));
    if (!empty) return RT_FAIL();
    rt::Ref copy = rt::steal(factor_new(&FactorType, empty.get(), nullptr));
    if (!copy) return RT_FAIL();
    FactorObject* f = as_factor(copy.get());
    f->use_int32 = self->use_int32;
    f->cm = &f->common;
    bool ok = by_index(f->use_int32, [&]<class Int>() {
        Chol<Int>::start(f->cm);
        if (copy_cholmod_common(f->cm, self->cm) < 0) return false;
        f->factor = Chol<Int>::copy_factor(self->factor, f->cm);
        return true;
    });
    // The source's fields go with its factor, before a warning of the
    // status translation can run Python code that changes the source.
    f->is_lower = self->is_lower;
    f->stype = self->stype;
    f->rcond = self->rcond;
    Py_SETREF(f->sym_kind, Py_NewRef(self->sym_kind));
    Py_SETREF(f->analysed_pattern, Py_NewRef(self->analysed_pattern));
    if (!ok || handle_errors(f->cm->status) < 0) return RT_FAIL();
    if (!f->factor) return raise_class("CholmodError", "Copying the factor failed."), RT_FAIL();
    return copy.release();
}

// ---------------------------------------------------------------------------
// Numeric factorization.

// The native-method table's _rcond, split in two: the estimate is made and
// stored right after the factorization, before any Python code (a warning
// handler, another thread) can change the factor; its status is translated
// after the factorization's.
int estimate_rcond(FactorObject* f) noexcept {
    double rcond = by_index(f->use_int32, [&]<class Int>() { return Chol<Int>::rcond(f->factor, f->cm); });
    if (f->cm->status >= 0) f->rcond = rcond;
    return f->cm->status;
}

bool translate_rcond_status(int status) {
    if (handle_errors(status) < 0) {
        RT_TRACE("CholeskyFactor._rcond");
        return false;
    }
    return true;
}

bool check_rcond_native(PyObject* self) {
    FactorObject* f = as_factor(self);
    rt::Ref np = rt::global("np");
    rt::Ref dtype = attr(self, "dtype");
    rt::Ref finfo = np && dtype ? rt::call_method(np.get(), "finfo", {dtype.get()}) : rt::Ref();
    rt::Ref eps = finfo ? attr(finfo.get(), "eps") : rt::Ref();
    rt::Ref n = rt::steal(PyLong_FromSize_t(f->factor->n));
    rt::Ref threshold = eps && n ? rt::steal(PyNumber_Multiply(n.get(), eps.get())) : rt::Ref();
    double limit = threshold ? PyFloat_AsDouble(threshold.get()) : -1.0;
    rt::Ref error = threshold && !PyErr_Occurred() ? rt::global("CholmodNotPositiveDefiniteError") : rt::Ref();
    rt::Ref warning = error ? rt::global("CholmodWarning") : rt::Ref();
    if (!warning || rt::check_rcond(f->rcond, limit, error.get(), "", warning.get()) < 0) {
        RT_TRACE("CholeskyFactor._check_rcond");
        return false;
    }
    return true;
}

// A supernodal analysis fixes the pattern of L before the first numeric
// factorization, and CHOLMOD's supernodal numeric step silently drops entries
// outside it.  True when every entry of `header` is in the analysed pattern.
template <class Int>
bool analysed_pattern_covers(PyObject* pattern, cholmod_sparse* header) {
    // Our own copies, made from a checked header: read without a check.
    auto* indptr_array = reinterpret_cast<PyArrayObject*>(PyTuple_GET_ITEM(pattern, 0));
    auto* indices_array = reinterpret_cast<PyArrayObject*>(PyTuple_GET_ITEM(pattern, 1));
    const Int* indptr = static_cast<const Int*>(PyArray_DATA(indptr_array));
    const Int* indices = static_cast<const Int*>(PyArray_DATA(indices_array));
    const Int* Ap = static_cast<const Int*>(header->p);
    const Int* Ai = static_cast<const Int*>(header->i);
    if (static_cast<size_t>(PyArray_SIZE(indptr_array)) != header->ncol + 1) return false;
    for (size_t j = 0; j < header->ncol; ++j) {
        // Both columns are sorted: walk them together.
        Int q = indptr[j];
        const Int q_end = indptr[j + 1];
        for (Int p = Ap[j]; p < Ap[j + 1]; ++p) {
            while (q < q_end && indices[q] < Ai[p]) ++q;
            if (q == q_end || indices[q] != Ai[p]) return false;
        }
    }
    return true;
}

// The settings every factorization writes into the object's common.
void write_final_settings(cholmod_common* cm, bool ll) noexcept {
    cm->final_asis = 0;
    cm->final_super = 0;
    cm->final_ll = ll;
    cm->final_pack = 1;
    cm->final_monotonic = 1;
    cm->final_resymbol = 1;
    cm->quick_return_if_not_posdef = 1;
}

// factorize(self, A, ldl, beta)
PyObject* factorize_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    FactorObject* f = as_factor(self);
    double beta;
    if (!rt::to_double(args[3], &beta)) return RT_FAIL();
    if (!RT_ASSERT(f->factor != nullptr, "The factor has not been initialized.")) return nullptr;
    if (!require_factor(f)) return RT_FAIL();
    rt::Ref validate = rt::global("validate_csc_input");
    rt::Ref checked = validate ? rt::call(validate.get(), {args[1]}, {{"ensure_double", Py_False}}) : rt::Ref();
    rt::Ref parts[3];
    if (!checked || !rt::unpack(checked.get(), 3, parts)) return RT_FAIL();
    rt::Ref A = parts[0];
    rt::Ref ldl = rt::borrow(args[2]);
    if (ldl.get() == Py_None) {
        rt::Ref numeric = attr(self, "is_numeric");
        int is_numeric = numeric ? rt::truth(numeric.get()) : -1;
        if (is_numeric < 0) return RT_FAIL();
        if (is_numeric) {
            rt::Ref is_ll = attr(self, "is_ll");
            int ll = is_ll ? rt::truth(is_ll.get()) : -1;
            if (ll < 0) return RT_FAIL();
            ldl = rt::borrow(ll ? Py_False : Py_True);
        } else {
            ldl = rt::borrow(Py_False);
        }
    }
    if (ldl.get() != Py_True && ldl.get() != Py_False) {
        PyErr_SetString(PyExc_ValueError, "ldl must be a boolean value.");
        return RT_FAIL();
    }
    const bool ll = ldl.get() == Py_False;
    if (!call_self(self, "_clear_cache")) return RT_FAIL();
    write_final_settings(f->cm, ll);
    // sym_kind is compared before the header is filled: a str subclass runs
    // Python code that could change A's arrays after their check.
    int is_col = 0;
    if (f->stype == 0) {
        is_col = equals(f->sym_kind, "col");
        if (is_col < 0) return RT_FAIL();
    }
    CscHeader header;
    if (!header.fill(A.get(), f->stype, f->use_int32 ? CscHeader::Width::Int32 : CscHeader::Width::Int64))
        return RT_FAIL();
    // No Python code runs from here until the status is translated; the
    // settings are written again since Python code above (a nested call,
    // another thread) may have changed them.
    cholmod_common* cm = f->cm;
    write_final_settings(cm, ll);
    double shift[2] = {beta, 0.0};
    long long minor = -1;
    int rcond_status = 0;
    const int status = by_index(f->use_int32, [&]<class Int>() {
        cholmod_factor* L = f->factor;
        if (f->analysed_pattern != Py_None && L->is_super && L->xtype == CHOLMOD_PATTERN &&
            !analysed_pattern_covers<Int>(f->analysed_pattern, header.get())) {
            // A simplicial factorization places entries of any pattern.
            Chol<Int>::change_factor(CHOLMOD_PATTERN, L->is_ll, 0, 1, 1, L, cm);
        }
        if (is_col) {
            Owned<cholmod_sparse> AT(Chol<Int>::transpose(header.get(), 2, cm), f->use_int32, cm);
            if (AT) Chol<Int>::factorize_p(AT.get(), shift, L, cm);
        } else {
            Chol<Int>::factorize_p(header.get(), shift, L, cm);
        }
        int result = cm->status;
        minor = static_cast<long long>(L->minor);
        if (result < 0 || result == CHOLMOD_NOT_POSDEF) {
            // What a failed factorization leaves is no factor to solve with:
            // back to the symbolic analysis, so later operations refuse it.
            Chol<Int>::change_factor(CHOLMOD_PATTERN, L->is_ll, L->is_super, 1, 1, L, cm);
            cm->status = result;
        } else {
            rcond_status = estimate_rcond(f);
        }
        return result;
    });
    if (!f->factor->is_super) Py_XSETREF(f->analysed_pattern, new_none());
    if (handle_errors_at(status, minor) < 0) return RT_FAIL();
    if (!translate_rcond_status(rcond_status)) return RT_FAIL();
    return Py_NewRef(self);
}

// ---------------------------------------------------------------------------
// Solving.

// The native-method table's _solve_sparse.
PyObject* solve_sparse_native(PyObject* self, PyObject* b_in, int system) {
    FactorObject* f = as_factor(self);
    auto fail = []() -> PyObject* {
        RT_TRACE("CholeskyFactor._solve_sparse");
        return nullptr;
    };
    rt::Ref validate = rt::global("validate_csc_input");
    rt::Ref checked = validate ? rt::call(validate.get(), {b_in}, {{"ensure_double", Py_False}}) : rt::Ref();
    rt::Ref parts[3];
    if (!checked || !rt::unpack(checked.get(), 3, parts)) return fail();
    if (!require_factor(f)) return fail();
    rt::Ref dtype = rt::steal(get_dtype(self, nullptr));
    CscHeader header;
    if (!dtype || !header.fill(parts[0].get(), 0, f->use_int32 ? CscHeader::Width::Int32 : CscHeader::Width::Int64,
                               dtype.get()) ||
        !factor_accepts(f, header->xtype, header->dtype, "b"))
        return fail();
    Owned<cholmod_sparse> X(
        by_index(f->use_int32, [&]<class Int>() { return Chol<Int>::spsolve(system, f->factor, header.get(), f->cm); }),
        f->use_int32, f->cm);
    if (handle_errors(f->cm->status) < 0) return fail();
    if (!X) return raise_class("CholmodError", "The solve returned no solution."), fail();
    PyObject* x = csc_from_cholmod_sparse(X.release(), f->cm);
    return x ? x : fail();
}

PyObject* solve_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    FactorObject* f = as_factor(self);
    rt::Ref b = rt::borrow(args[1]);
    PyObject* system = args[2];
    if (!call_self(self, "_require_factorized") || !require_factor(f)) return RT_FAIL();
    rt::Ref np = rt::global("np");
    rt::Ref ndarray = np ? attr(np.get(), "ndarray") : rt::Ref();
    if (!ndarray) return RT_FAIL();
    int is_array = PyObject_IsInstance(b.get(), ndarray.get());
    if (is_array < 0) return RT_FAIL();
    int is_sparse = 0;
    if (!is_array) {
        rt::Ref issparse = rt::global("issparse");
        rt::Ref answer = issparse ? rt::call(issparse.get(), {b.get()}) : rt::Ref();
        is_sparse = answer ? rt::truth(answer.get()) : -1;
        if (is_sparse < 0) return RT_FAIL();
        if (!is_sparse) {
            PyErr_SetString(PyExc_ValueError, "b must be an ndarray or sparse matrix.");
            return RT_FAIL();
        }
    }
    rt::Ref ndim_obj = attr(b.get(), "ndim");
    Py_ssize_t ndim;
    if (!ndim_obj || !rt::to_ssize(ndim_obj.get(), &ndim)) return RT_FAIL();
    if (ndim != 1 && ndim != 2) {
        PyErr_SetString(PyExc_ValueError, "b must be a 1D or 2D array.");
        return RT_FAIL();
    }
    size_t N = f->factor->n;
    rt::Ref shape = attr(b.get(), "shape");
    rt::Ref rows = shape ? rt::steal(PySequence_GetItem(shape.get(), 0)) : rt::Ref();
    rt::Ref n_obj = rt::steal(PyLong_FromSize_t(N));
    if (!rows || !n_obj) return RT_FAIL();
    int same_rows = PyObject_RichCompareBool(rows.get(), n_obj.get(), Py_EQ);
    if (same_rows < 0) return RT_FAIL();
    if (!same_rows) {
        PyErr_SetString(PyExc_ValueError, "Right-hand side b must have the same number of rows as L.");
        return RT_FAIL();
    }
    rt::Ref b_dtype = attr(b.get(), "dtype");
    rt::Ref dtype = attr(self, "dtype");
    rt::Ref can_cast = b_dtype && dtype ? rt::call_method(np.get(), "can_cast", {b_dtype.get(), dtype.get()}) : rt::Ref();
    int castable = can_cast ? rt::truth(can_cast.get()) : -1;
    if (castable < 0) return RT_FAIL();
    if (!castable) {
        PyErr_Format(PyExc_TypeError, "Cannot safely cast b.dtype=%R to self.dtype=%R.", b_dtype.get(), dtype.get());
        return RT_FAIL();
    }
    rt::Ref astype = attr(b.get(), "astype");
    b = astype ? rt::call(astype.get(), {dtype.get()}, {{"copy", Py_False}}) : rt::Ref();
    if (!b) return RT_FAIL();
    PyObject* code_obj = PyDict_GetItemWithError(solve_systems(), system);
    if (!code_obj) {
        if (PyErr_Occurred()) return RT_FAIL();
        rt::Ref keys = keys_as_set(solve_systems());
        if (keys) PyErr_Format(PyExc_ValueError, "Unknown factorization mode: %S. Must be one of %S.", system, keys.get());
        return RT_FAIL();
    }
    int code;
    if (!rt::to_int(code_obj, &code)) return RT_FAIL();
    if (N == 0) {
        rt::Ref b_shape = attr(b.get(), "shape");
        rt::Ref b_type_dtype = attr(b.get(), "dtype");
        if (!b_shape || !b_type_dtype) return RT_FAIL();
        // A dense x is a plain ndarray whatever b's subclass: a MaskedArray
        // or a matrix takes its data, not its shape, as first argument.
        PyObject* cls = is_sparse ? reinterpret_cast<PyObject*>(Py_TYPE(b.get())) : ndarray.get();
        rt::Ref empty = rt::call(cls, {b_shape.get()}, {{"dtype", b_type_dtype.get()}});
        return empty ? empty.release() : RT_FAIL();
    }
    if (!check_rcond_native(self)) return RT_FAIL();
    if (ndim == 1) {
        rt::Ref new_shape = rt::steal(Py_BuildValue("(ni)", static_cast<Py_ssize_t>(N), 1));
        b = new_shape ? rt::call_method(b.get(), "reshape", {new_shape.get()}) : rt::Ref();
        if (!b) return RT_FAIL();
    }
    rt::Ref x;
    rt::Ref code_arg = rt::steal(PyLong_FromLong(code));
    if (!code_arg) return RT_FAIL();
    if (is_sparse) {
        rt::Ref csc = rt::call_method(b.get(), "tocsc", {});
        if (!csc) return RT_FAIL();
        x = rt::steal(solve_sparse_native(self, csc.get(), code));
    } else {
        rt::Ref fortran = rt::call_method(np.get(), "asfortranarray", {b.get()});
        x = fortran ? call_self(self, "_solve_dense", {fortran.get(), code_arg.get()}) : rt::Ref();
    }
    if (!x) return RT_FAIL();
    if (ndim == 1) {
        rt::Ref index = rt::steal(Py_BuildValue("(Ni)", PySlice_New(nullptr, nullptr, nullptr), 0));
        x = index ? rt::steal(PyObject_GetItem(x.get(), index.get())) : rt::Ref();
        if (!x) return RT_FAIL();
    }
    return x.release();
}

template <class T>
PyObject* solve_dense_impl(PyObject* const* args, PyObject*) {
    FactorObject* f = as_factor(args[0]);
    rt::Mat<T> b;
    int system;
    if (!b.acquire(args[1]) || !rt::to_int(args[2], &system)) return RT_FAIL();
    if (!rt::check_not_none(args[1], "b")) return RT_FAIL();
    if (!factor_accepts(f, ValueTraits<T>::kXtype, ValueTraits<T>::kDtype, "b")) return RT_FAIL();
    cholmod_dense header;
    cholmod_dense_from_ndarray<T>(slice_of(b), &header);
    Owned<cholmod_dense> X(
        by_index(f->use_int32, [&]<class Int>() { return Chol<Int>::solve(system, f->factor, &header, f->cm); }),
        f->use_int32, f->cm);
    if (handle_errors(f->cm->status) < 0) return RT_FAIL();
    if (!X) return raise_class("CholmodError", "The solve returned no solution."), RT_FAIL();
    PyObject* x = ndarray_from_cholmod_dense(X.release(), f->use_int32, f->cm);
    return x ? x : RT_FAIL();
}

// ---------------------------------------------------------------------------
// Updates, downdates and row changes.

// C must be a 1-D or 2-D sparse array with N rows; returns it as a validated
// CSC array with one column per rank.
rt::Ref check_update_matrix(PyObject* self, PyObject* C, const char* separator) {
    FactorObject* f = as_factor(self);
    if (!require_factor(f)) return nullptr;
    rt::Ref issparse = rt::global("issparse");
    rt::Ref answer = issparse ? rt::call(issparse.get(), {C}) : rt::Ref();
    int sparse = answer ? rt::truth(answer.get()) : -1;
    if (sparse < 0) return nullptr;
    Py_ssize_t ndim = 0;
    if (sparse) {
        rt::Ref ndim_obj = attr(C, "ndim");
        if (!ndim_obj || !rt::to_ssize(ndim_obj.get(), &ndim)) return nullptr;
    }
    if (!sparse || (ndim != 1 && ndim != 2)) {
        rt::Ref type_text = rt::steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(C))));
        if (type_text)
            PyErr_Format(PyExc_ValueError, "Update matrix C is type %U.%sExpected a 1D or 2D sparse array.",
                         type_text.get(), separator);
        return nullptr;
    }
    rt::Ref shape = attr(C, "shape");
    rt::Ref rows = shape ? rt::steal(PySequence_GetItem(shape.get(), 0)) : rt::Ref();
    rt::Ref n = rt::steal(PyLong_FromSize_t(f->factor->n));
    int same = rows && n ? PyObject_RichCompareBool(rows.get(), n.get(), Py_EQ) : -1;
    if (same < 0) return nullptr;
    if (!same) {
        PyErr_SetString(PyExc_ValueError, "Update matrix C must have the same number of rows as L.");
        return nullptr;
    }
    if (!call_self(self, "_clear_cache")) return nullptr;
    rt::Ref matrix = rt::borrow(C);
    if (ndim == 1) {
        rt::Ref column = rt::steal(Py_BuildValue("(ii)", -1, 1));
        rt::Ref reshaped = column ? rt::call_method(C, "reshape", {column.get()}) : rt::Ref();
        matrix = reshaped ? rt::call_method(reshaped.get(), "tocsc", {}) : rt::Ref();
        if (!matrix) return nullptr;
    }
    rt::Ref validate = rt::global("validate_csc_input");
    rt::Ref checked = validate ? rt::call(validate.get(), {matrix.get()}, {{"ensure_double", Py_False}}) : rt::Ref();
    rt::Ref parts[3];
    if (!checked || !rt::unpack(checked.get(), 3, parts)) return nullptr;
    return parts[0];
}

// C's header in the factor's index width and value type.
bool fill_update_header(PyObject* self, PyObject* C, CscHeader& header) {
    FactorObject* f = as_factor(self);
    rt::Ref dtype = rt::steal(get_dtype(self, nullptr));
    return dtype && header.fill(C, 0, f->use_int32 ? CscHeader::Width::Int32 : CscHeader::Width::Int64, dtype.get());
}

// self._update(C, updown=direction), through attribute lookup.
PyObject* call_update(PyObject* const* args, const char* direction) {
    rt::Ref updown = rt::str(direction);
    rt::Ref method = attr(args[0], "_update");
    rt::Ref result = method && updown ? rt::call(method.get(), {args[1]}, {{"updown", updown.get()}}) : rt::Ref();
    return result ? result.release() : RT_FAIL();
}

PyObject* update_impl(PyObject* const* args, PyObject*) { return call_update(args, "up"); }
PyObject* downdate_impl(PyObject* const* args, PyObject*) { return call_update(args, "down"); }

PyObject* private_update_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    FactorObject* f = as_factor(self);
    int up = equals(args[2], "up");
    int down = up ? 0 : equals(args[2], "down");
    if (up < 0 || down < 0) return RT_FAIL();
    if (!RT_ASSERT(up || down, nullptr)) return nullptr;
    if (!call_self(self, "_require_factorized")) return RT_FAIL();
    rt::Ref C = check_update_matrix(self, args[1], " ");
    if (!C) return RT_FAIL();
    CscHeader header;
    if (!fill_update_header(self, C.get(), header) || !factor_accepts(f, header->xtype, header->dtype, "C"))
        return RT_FAIL();
    int ok = by_index(f->use_int32, [&]<class Int>() {
        // The factor is of P A P', so the library must be given P C.
        Owned<cholmod_sparse> permuted(
            Chol<Int>::submatrix(header.get(), static_cast<Int*>(f->factor->Perm), static_cast<int64_t>(f->factor->n),
                                 nullptr, -1, 1, 1, f->cm),
            f->use_int32, f->cm);
        return permuted ? Chol<Int>::updown(up, permuted.get(), f->factor, f->cm) : 0;
    });
    if (!ok) return raise_class("CholmodError", "Update or downdate failed."), RT_FAIL();
    return Py_NewRef(self);
}

// 0 <= k < N, as Python compares them; IndexError otherwise.
bool check_row_index(PyObject* self, PyObject* k) {
    rt::Ref N = attr(self, "N");
    rt::Ref zero = rt::steal(PyLong_FromLong(0));
    if (!N || !zero) return false;
    int in_range = PyObject_RichCompareBool(zero.get(), k, Py_LE);
    if (in_range > 0) in_range = PyObject_RichCompareBool(k, N.get(), Py_LT);
    if (in_range < 0) return false;
    if (!in_range) {
        PyErr_Format(PyExc_IndexError, "Row index k=%S is out of bounds for matrix of size %S.", k, N.get());
        return false;
    }
    return true;
}

// The converted k against the factor's order, natively: __int__ need not
// agree with the comparisons of check_row_index.
bool row_in_factor(FactorObject* f, size_t k) {
    if (k < f->factor->n) return true;
    PyErr_Format(PyExc_IndexError, "Row index k=%zu is out of bounds for matrix of size %zu.", k, f->factor->n);
    return false;
}

bool row_index(PyObject* k, size_t* out) {
    long value;
    if (!rt::to_legacy_int(k, &value)) return false;
    if (value < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
        return false;
    }
    *out = static_cast<size_t>(value);
    return true;
}

PyObject* rowadd_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    FactorObject* f = as_factor(self);
    if (!call_self(self, "_require_factorized") || !check_row_index(self, args[1])) return RT_FAIL();
    rt::Ref C = check_update_matrix(self, args[2], "");
    // k is converted before the header over C is filled: its __int__ may run
    // Python code that changes C's arrays.
    size_t k;
    if (!C || !row_index(args[1], &k)) return RT_FAIL();
    CscHeader header;
    if (!fill_update_header(self, C.get(), header) || !factor_accepts(f, header->xtype, header->dtype, "C") ||
        !row_in_factor(f, k))
        return RT_FAIL();
    int ok = by_index(f->use_int32, [&]<class Int>() { return Chol<Int>::rowadd(k, header.get(), f->factor, f->cm); });
    if (!ok) return raise_class("CholmodError", "cholmod_rowadd failed."), RT_FAIL();
    return Py_NewRef(self);
}

PyObject* rowdel_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    FactorObject* f = as_factor(self);
    if (!call_self(self, "_require_factorized") || !check_row_index(self, args[1])) return RT_FAIL();
    if (!call_self(self, "_clear_cache")) return RT_FAIL();
    size_t k;
    if (!row_index(args[1], &k) || !factor_accepts(f, CHOLMOD_PATTERN, 0, "") || !row_in_factor(f, k))
        return RT_FAIL();
    int ok = by_index(f->use_int32, [&]<class Int>() { return Chol<Int>::rowdel(k, nullptr, f->factor, f->cm); });
    if (!ok) return raise_class("CholmodError", "cholmod_rowdel failed."), RT_FAIL();
    return Py_NewRef(self);
}

// ---------------------------------------------------------------------------
// Re-analysis.

PyObject* resymbol_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    FactorObject* f = as_factor(self);
    int is_permuted = rt::truth(args[2]);
    if (is_permuted < 0) return RT_FAIL();
    if (!call_self(self, "_require_factorized") || !require_factor(f)) return RT_FAIL();
    rt::Ref validate = rt::global("validate_csc_input");
    rt::Ref checked = validate ? rt::call(validate.get(), {args[1]}, {{"require_square", Py_True},
                                                                     {"ensure_double", Py_False}})
                               : rt::Ref();
    rt::Ref parts[3];
    if (!checked || !rt::unpack(checked.get(), 3, parts)) return RT_FAIL();
    rt::Ref A = parts[0];
    int a_int32 = rt::truth(parts[1].get());
    if (a_int32 < 0) return RT_FAIL();
    rt::Ref shape = attr(A.get(), "shape");
    rt::Ref rows = shape ? rt::steal(PySequence_GetItem(shape.get(), 0)) : rt::Ref();
    rt::Ref N = attr(self, "N");
    int same = rows && N ? PyObject_RichCompareBool(rows.get(), N.get(), Py_EQ) : -1;
    if (same < 0) return RT_FAIL();
    if (!same) {
        PyErr_SetString(PyExc_ValueError, "Input matrix A must have the same number of rows as L.");
        return RT_FAIL();
    }
    if (a_int32 != (f->use_int32 != 0)) {
        rt::Ref indptr = attr(A.get(), "indptr");
        rt::Ref dtype = indptr ? attr(indptr.get(), "dtype") : rt::Ref();
        if (dtype)
            PyErr_Format(PyExc_ValueError,
                         "A and factor must have the same integer type. Got A.indptr.dtype=%R, but "
                         "self._use_int32=%s.",
                         dtype.get(), f->use_int32 ? "True" : "False");
        return RT_FAIL();
    }
    if (f->factor->n == 0) return Py_NewRef(self);
    rt::Ref nnz = attr(A.get(), "nnz");
    int empty = nnz ? PyObject_Not(nnz.get()) : -1;
    if (empty < 0) return RT_FAIL();
    if (empty) return raise_class("CholmodNotPositiveDefiniteError", "Input matrix not positive definite."), RT_FAIL();
    if (!call_self(self, "_clear_cache")) return RT_FAIL();
    CscHeader header;
    if (!header.fill(A.get(), -1, f->use_int32 ? CscHeader::Width::Int32 : CscHeader::Width::Int64) ||
        !factor_accepts(f, CHOLMOD_PATTERN, 0, "A"))
        return RT_FAIL();
    // Only the pattern counts: the values are hidden from the library.
    header->x = nullptr;
    header->xtype = CHOLMOD_PATTERN;
    int ok = by_index(f->use_int32, [&]<class Int>() {
        return is_permuted ? Chol<Int>::resymbol_noperm(header.get(), 1, f->factor, f->cm)
                           : Chol<Int>::resymbol(header.get(), 1, f->factor, f->cm);
    });
    if (!ok) {
        if (f->cm->status < 0 && handle_errors(f->cm->status) < 0) return RT_FAIL();
        return raise_class("CholmodError", "cholmod_resymbol failed."), RT_FAIL();
    }
    return Py_NewRef(self);
}

// ---------------------------------------------------------------------------
// Change of kind and extraction.

// kind None -> default_kind; ValueError unless "LL" or "LDL".  Returns 1 for
// "LL", 0 for "LDL", -1 on error.
int parse_kind(PyObject* kind) {
    int ll = equals(kind, "LL");
    if (ll < 0) return -1;
    if (ll) return 1;
    int ldl = equals(kind, "LDL");
    if (ldl < 0) return -1;
    if (ldl) return 0;
    PyErr_SetString(PyExc_ValueError, "kind must be 'LL' or 'LDL'.");
    return -1;
}

int current_is_ll(PyObject* self) {
    rt::Ref is_ll = attr(self, "is_ll");
    return is_ll ? rt::truth(is_ll.get()) : -1;
}

PyObject* change_factor_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    FactorObject* f = as_factor(self);
    if (!call_self(self, "_require_factorized")) return RT_FAIL();
    int to_ll;
    if (args[1] == Py_None) {
        int ll = current_is_ll(self);
        if (ll < 0) return RT_FAIL();
        to_ll = !ll;
    } else {
        to_ll = parse_kind(args[1]);
        if (to_ll < 0) return RT_FAIL();
    }
    if (!call_self(self, "_clear_cache") || !factor_accepts(f, CHOLMOD_PATTERN, 0, "")) return RT_FAIL();
    cholmod_factor* L = f->factor;
    by_index(L->itype == CHOLMOD_INT, [&]<class Int>() {
        Chol<Int>::change_factor(L->xtype, to_ll, L->is_super, 1, L->is_monotonic, L, f->cm);
    });
    if (handle_errors(f->cm->status) < 0) return RT_FAIL();
    return Py_NewRef(self);
}

rt::Ref conj_transpose(PyObject* matrix) {
    rt::Ref transposed = attr(matrix, "T");
    return transposed ? rt::call_method(transposed.get(), "conj", {}) : rt::Ref();
}

PyObject* get_factor_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    FactorObject* f = as_factor(self);
    int to_ll;
    if (args[1] == Py_None) {
        to_ll = current_is_ll(self);
    } else {
        to_ll = parse_kind(args[1]);
    }
    if (to_ll < 0) return RT_FAIL();
    int lower = args[2] == Py_None ? f->is_lower : rt::truth(args[2]);
    if (lower < 0) return RT_FAIL();
    rt::Ref LD = rt::steal(factor_csc(self, to_ll, true));
    if (!LD) return RT_FAIL();
    if (to_ll) {
        if (!rt::call_method(LD.get(), "eliminate_zeros", {})) return RT_FAIL();
        rt::Ref result = lower ? LD : conj_transpose(LD.get());
        return result ? result.release() : RT_FAIL();
    }
    rt::Ref diagonal = rt::call_method(LD.get(), "diagonal", {});
    rt::Ref diags = rt::global("diags_array");
    rt::Ref D = diagonal && diags ? rt::call(diags.get(), {diagonal.get()}) : rt::Ref();
    rt::Ref one = rt::steal(PyFloat_FromDouble(1.0));
    if (!D || !one || !rt::call_method(LD.get(), "setdiag", {one.get()}) ||
        !rt::call_method(LD.get(), "eliminate_zeros", {}))
        return RT_FAIL();
    rt::Ref triangle = lower ? LD : conj_transpose(LD.get());
    if (!triangle) return RT_FAIL();
    return PyTuple_Pack(2, triangle.get(), D.get());
}

PyObject* get_perm_impl(PyObject* const* args, PyObject*) {
    rt::Ref perm = attr(args[0], "perm");
    rt::Ref copy = perm ? rt::call_method(perm.get(), "copy", {}) : rt::Ref();
    return copy ? copy.release() : RT_FAIL();
}

// ---------------------------------------------------------------------------
// Determinants and inverse.

// The diagonal the determinant is read from: L's (squared in the
// determinant, *of_L true) for an LL' factor, D's for LDL'.  The form is the
// one get_factor answered in, so a change of kind by another thread between
// the two reads cannot mix them up.
rt::Ref determinant_diagonal(PyObject* self, bool* of_L) {
    if (!call_self(self, "_require_factorized")) return nullptr;
    int ll = current_is_ll(self);
    if (ll < 0) return nullptr;
    rt::Ref result = call_self(self, "get_factor");
    if (!result) return nullptr;
    rt::Ref matrix = result;
    *of_L = ll && !PyTuple_Check(result.get());
    if (!*of_L) {
        rt::Ref pair[2];
        if (!rt::unpack(result.get(), 2, pair)) return nullptr;
        matrix = pair[1];
    }
    return rt::call_method(matrix.get(), "diagonal", {});
}

PyObject* logdet_impl(PyObject* const* args, PyObject*) {
    bool of_L = false;
    rt::Ref diagonal = determinant_diagonal(args[0], &of_L);
    rt::Ref np = diagonal ? rt::global("np") : rt::Ref();
    rt::Ref logs = np ? rt::call_method(np.get(), "log", {diagonal.get()}) : rt::Ref();
    rt::Ref total = logs ? rt::call_method(np.get(), "sum", {logs.get()}) : rt::Ref();
    if (!total) return RT_FAIL();
    if (!of_L) return total.release();
    rt::Ref two = rt::steal(PyLong_FromLong(2));
    PyObject* doubled = two ? PyNumber_Multiply(two.get(), total.get()) : nullptr;
    return doubled ? doubled : RT_FAIL();
}

// Sign and log|det| from the diagonal of L (twice) or of D, accumulated in
// double precision: the sign of an indefinite LDL' factor is the product of
// the signs of D, and a zero pivot gives sign 0 and -inf.
template <class T>
bool sign_and_logabs(PyObject* diagonal, bool squared, std::complex<double>* sign, double* logabs) {
    rt::Vec<T> d;
    if (!d.acquire(diagonal, false)) return false;
    std::complex<double> s = 1.0;
    double total = 0.0;
    for (Py_ssize_t k = 0; k < d.size(); ++k) {
        std::complex<double> value(d[k]);
        double magnitude = std::abs(value);
        if (magnitude == 0.0) {
            *sign = 0.0;
            *logabs = -INFINITY;
            return true;
        }
        total += std::log(magnitude);
        s *= value / magnitude;
    }
    if (squared) {
        s *= std::conj(s);
        total *= 2;
    }
    *sign = s;
    *logabs = total;
    return true;
}

// NumPy's scalar type of an element type (a static type object: borrowed).
PyObject* scalar_type(int typenum) {
    PyArray_Descr* descr = PyArray_DescrFromType(typenum);
    PyObject* type = reinterpret_cast<PyObject*>(descr->typeobj);
    Py_DECREF(descr);
    return type;
}

// (sign, logabs) as Python objects in the factor's precision.
bool slogdet_parts(PyObject* self, rt::Ref* sign_out, rt::Ref* logabs_out) {
    bool ll = false;
    rt::Ref diagonal = determinant_diagonal(self, &ll);
    rt::Ref np = diagonal ? rt::global("np") : rt::Ref();
    rt::Ref contiguous = np ? rt::call_method(np.get(), "ascontiguousarray", {diagonal.get()}) : rt::Ref();
    if (!contiguous) return false;
    if (!PyArray_Check(contiguous.get())) {
        PyErr_SetString(PyExc_TypeError, "the diagonal of the factor is not an array");
        return false;
    }
    std::complex<double> sign;
    double logabs;
    int typenum = PyArray_TYPE(reinterpret_cast<PyArrayObject*>(contiguous.get()));
    bool ok = false;
    switch (typenum) {
        case NPY_FLOAT32: ok = sign_and_logabs<float>(contiguous.get(), ll, &sign, &logabs); break;
        case NPY_FLOAT64: ok = sign_and_logabs<double>(contiguous.get(), ll, &sign, &logabs); break;
        case NPY_COMPLEX64: ok = sign_and_logabs<std::complex<float>>(contiguous.get(), ll, &sign, &logabs); break;
        case NPY_COMPLEX128: ok = sign_and_logabs<std::complex<double>>(contiguous.get(), ll, &sign, &logabs); break;
        default: PyErr_SetString(PyExc_TypeError, "unexpected factor dtype");
    }
    if (!ok) return false;
    // The scalar types follow the diagonal just read, not a second read of
    // the factor, which another thread may have refactorized since.
    bool complex = typenum == NPY_COMPLEX64 || typenum == NPY_COMPLEX128;
    bool single = typenum == NPY_FLOAT32 || typenum == NPY_COMPLEX64;
    rt::Ref sign_value = rt::steal(complex ? PyComplex_FromDoubles(sign.real(), sign.imag())
                                           : PyFloat_FromDouble(sign.real()));
    rt::Ref logabs_value = rt::steal(PyFloat_FromDouble(logabs));
    if (!sign_value || !logabs_value) return false;
    *sign_out = rt::call(scalar_type(typenum), {sign_value.get()});
    if (!*sign_out) return false;
    *logabs_out = rt::call(scalar_type(single ? NPY_FLOAT32 : NPY_FLOAT64), {logabs_value.get()});
    return bool(*logabs_out);
}

PyObject* slogdet_impl(PyObject* const* args, PyObject*) {
    rt::Ref sign, logabs;
    if (!slogdet_parts(args[0], &sign, &logabs)) return RT_FAIL();
    return PyTuple_Pack(2, sign.get(), logabs.get());
}

PyObject* det_impl(PyObject* const* args, PyObject*) {
    rt::Ref sign, logabs;
    if (!slogdet_parts(args[0], &sign, &logabs)) return RT_FAIL();
    rt::Ref np = rt::global("np");
    rt::Ref magnitude = np ? rt::call_method(np.get(), "exp", {logabs.get()}) : rt::Ref();
    PyObject* det = magnitude ? PyNumber_Multiply(sign.get(), magnitude.get()) : nullptr;
    return det ? det : RT_FAIL();
}

PyObject* inv_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    rt::Ref N = attr(self, "N");
    rt::Ref dtype = N ? attr(self, "dtype") : rt::Ref();
    rt::Ref eye = dtype ? rt::global("eye_array") : rt::Ref();
    rt::Ref format = rt::str("csc");
    rt::Ref identity = eye && format ? rt::call(eye.get(), {N.get()}, {{"format", format.get()}, {"dtype", dtype.get()}})
                                     : rt::Ref();
    rt::Ref x = identity ? call_self(self, "solve", {identity.get()}) : rt::Ref();
    return x ? x.release() : RT_FAIL();
}

// ---------------------------------------------------------------------------
// Module functions.

rt::Ref construct(PyObject* A, PyObject* lower, PyObject* order, PyObject* sym_kind, PyObject* mode) {
    rt::Ref cls = rt::global("CholeskyFactor");
    if (!cls) return nullptr;
    return rt::call(cls.get(), {A}, {{"lower", lower}, {"order", order}, {"sym_kind", sym_kind},
                                    {"supernodal_mode", mode}});
}

PyObject* factor_function(PyObject* const* args, PyObject* ldl) {
    rt::Ref f = construct(args[0], args[2], args[3], args[4], args[5]);
    rt::Ref factorize = f ? attr(f.get(), "factorize") : rt::Ref();
    rt::Ref result = factorize ? rt::call(factorize.get(), {args[0]}, {{"ldl", ldl}, {"beta", args[1]}}) : rt::Ref();
    return result ? result.release() : RT_FAIL();
}

// cho_factor(A, beta, *, lower, order, sym_kind, supernodal_mode)
PyObject* cho_factor_impl(PyObject* const* args, PyObject*) { return factor_function(args, Py_False); }
PyObject* ldl_factor_impl(PyObject* const* args, PyObject*) { return factor_function(args, Py_True); }

rt::Ref call_factor_function(const char* name, PyObject* const* args) {
    rt::Ref func = rt::global(name);
    if (!func) return nullptr;
    return rt::call(func.get(), {args[0]}, {{"beta", args[1]}, {"lower", args[2]}, {"order", args[3]},
                                          {"sym_kind", args[4]}, {"supernodal_mode", args[5]}});
}

PyObject* cholesky_impl(PyObject* const* args, PyObject*) {
    rt::Ref f = call_factor_function("cho_factor", args);
    rt::Ref R = f ? call_self(f.get(), "get_factor") : rt::Ref();
    rt::Ref p = R ? call_self(f.get(), "get_perm") : rt::Ref();
    if (!p) return RT_FAIL();
    if (args[3] == Py_None) return R.release();
    return PyTuple_Pack(2, R.get(), p.get());
}

PyObject* ldl_impl(PyObject* const* args, PyObject*) {
    rt::Ref f = call_factor_function("ldl_factor", args);
    rt::Ref result = f ? call_self(f.get(), "get_factor") : rt::Ref();
    rt::Ref pair[2];
    if (!result || !rt::unpack(result.get(), 2, pair)) return RT_FAIL();
    rt::Ref p = call_self(f.get(), "get_perm");
    if (!p) return RT_FAIL();
    if (args[3] == Py_None) return PyTuple_Pack(2, pair[0].get(), pair[1].get());
    return PyTuple_Pack(3, pair[0].get(), pair[1].get(), p.get());
}

PyObject* cho_solve_impl(PyObject* const* args, PyObject*) {
    rt::Ref func = rt::global("cho_factor");
    rt::Ref f = func ? rt::call(func.get(), {args[0]}, {{"lower", args[2]}, {"order", args[3]}}) : rt::Ref();
    rt::Ref x = f ? call_self(f.get(), "solve", {args[1]}) : rt::Ref();
    return x ? x.release() : RT_FAIL();
}

// ---------------------------------------------------------------------------
// Docstrings and function specs.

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
const char kChangeFactorDoc[] = R"(Change the factor between the LL' and LDL' forms, in place.

Parameters
----------
kind : {'LL', 'LDL'} or None, optional
    The form wanted; None toggles the current form.

Returns
-------
self : CholeskyFactor
    The current object, for method chaining.
)";
const char kGetFactorDoc[] = R"(Return the factor matrices.

Parameters
----------
kind : {'LL', 'LDL'} or None, optional
    'LL' returns the one triangular factor of L L^H = P A P^T; 'LDL' returns
    the unit triangular factor and the diagonal D of L D L^H = P A P^T.  None
    gives the form the factor has now.
lower : bool or None, optional
    Return L (lower) or its conjugate transpose R (upper); None uses the
    triangle chosen at construction.

Returns
-------
L or R : sparse array
    The triangular factor.
D : dia_array
    The diagonal factor, for kind 'LDL' only.

Notes
-----
The factor is converted in place to simplicial storage of the kind asked for.
)";
const char kGetPermDoc[] = "Return a copy of the fill-reducing permutation.";
const char kFactorizeDoc[] = R"(Compute the numeric factorization, in place.

Parameters
----------
A : sparse array
    The matrix to factor, with the pattern that was analysed.  For sym_kind
    'row' the factored matrix is A A^H, for 'col' A^H A.
ldl : bool or None, optional
    True for an LDL' factorization, False for LL'.  None keeps the kind of a
    numeric factor and gives LL' otherwise.
beta : float, optional
    A real shift added to the diagonal of the factored matrix.

Returns
-------
self : CholeskyFactor
    The current object, for method chaining.

Raises
------
CholmodNotPositiveDefiniteError
    If an LL' factorization meets a matrix that is not positive definite.
    The object is then symbolic again until a factorization succeeds.
)";
const char kSolveDoc[] = R"(Solve a linear system with the factorization.

Parameters
----------
b : ndarray or sparse array, shape (N,) or (N, K)
    The right-hand side.
system : str, optional
    The system to solve: 'A' (A x = b, the default), 'LDLt' (L D L^H x = b),
    'LD', 'DLt', 'L', 'Lt' or 'D'.  Only 'A' applies the fill-reducing
    permutation; the others use the factors L and D directly.

Returns
-------
x : ndarray or csc_array
    The solution, dense for a dense b and sparse for a sparse b, with the
    factor's dtype.

Raises
------
CholmodNotPositiveDefiniteError
    If the matrix is singular to working precision.
)";
const char kSolveDenseDoc[] = "Solve the system A x = b with a dense right-hand side.";
const char kRowaddDoc[] = R"(Add a row to a sparse LDL factorization.

Row and column k of the factored matrix P A P^T become C.

Parameters
----------
k : int
    The row and column, in [0, N), in the factor's own order.
C : (N, 1) sparse array
    The new row and column.

Returns
-------
self : CholeskyFactor
    The current object, for method chaining.
)";
const char kRowdelDoc[] = R"(Delete a row from a sparse LDL factorization.

Row and column k of the factored matrix P A P^T become those of the
identity.

Parameters
----------
k : int
    The row and column, in [0, N), in the factor's own order.

Returns
-------
self : CholeskyFactor
    The current object, for method chaining.
)";
const char kResymbolDoc[] = R"(Recompute the symbolic Cholesky factorization of a sparse matrix.

Entries of L that the pattern of A no longer needs (for example after
downdates or row deletions) are removed.

Parameters
----------
A : (N, N) csc_array
    A square, symmetric matrix; only its lower triangle and only its pattern
    are used.
is_permuted : bool, optional
    True (default) if A is already permuted, that is P A P^T; False lets the
    library apply the factor's permutation.

Returns
-------
self : CholeskyFactor
    The current object, for method chaining.
)";
const char kLogdetDoc[] = "Return the natural logarithm of the determinant of the factored matrix.";
const char kSlogdetDoc[] = R"(Return the sign and the natural log of the absolute determinant.

Returns
-------
sign : scalar
    1 or -1 (a unit complex number for complex matrices), 0 for a singular
    factor.
logabsdet : float
    The natural logarithm of the absolute value of the determinant; -inf
    for a singular factor.
)";
const char kDetDoc[] = "Return the determinant of the factored matrix, sign * exp(logabsdet).";
const char kInvDoc[] = "Return the inverse of the factored matrix as a sparse array.";
const char kChoSolveDoc[] = R"(Solve a linear system using a Cholesky factorization.

Parameters
----------
A : (N, N) sparse array
    A symmetric positive definite matrix.
b : ndarray or sparse array
    The right-hand side, with N rows.
lower : bool, optional
    Whether to use the lower triangle of A.
order : str or None, optional
    The fill-reducing ordering (see :func:`cho_factor`).

Returns
-------
x : ndarray or csc_array
    The solution of A x = b.
)";

#define METHOD(id, name, params, impl, doc) \
    const rt::FuncSpec id{name, "CholeskyFactor." name, params, impl, RT_HERE, rt::kExtMethod, doc};

METHOD(kRequireFactorized, "_require_factorized", "self", require_factorized_impl, kRequireFactorizedDoc)
METHOD(kClearCache, "_clear_cache", "self", clear_cache_impl, kClearCacheDoc)
METHOD(kCopy, "copy", "self", copy_impl, kCopyDoc)
METHOD(kChangeFactor, "change_factor", "self, kind", change_factor_impl, kChangeFactorDoc)
METHOD(kGetFactor, "get_factor", "self, kind, lower", get_factor_impl, kGetFactorDoc)
METHOD(kGetPerm, "get_perm", "self", get_perm_impl, kGetPermDoc)
METHOD(kFactorize, "factorize", "self, A, ldl, beta", factorize_impl, kFactorizeDoc)
METHOD(kSolve, "solve", "self, b, system", solve_impl, kSolveDoc)
METHOD(kSolveDense, "_solve_dense", "self, b, system", nullptr, kSolveDenseDoc)
METHOD(kUpdate, "update", "self, C", update_impl, nullptr)
METHOD(kDowndate, "downdate", "self, C", downdate_impl, nullptr)
METHOD(kPrivateUpdate, "_update", "self, C, updown", private_update_impl, nullptr)
METHOD(kRowadd, "rowadd", "self, k, C", rowadd_impl, kRowaddDoc)
METHOD(kRowdel, "rowdel", "self, k", rowdel_impl, kRowdelDoc)
METHOD(kResymbol, "resymbol", "self, A, is_permuted", resymbol_impl, kResymbolDoc)
METHOD(kLogdet, "logdet", "self", logdet_impl, kLogdetDoc)
METHOD(kSlogdet, "slogdet", "self", slogdet_impl, kSlogdetDoc)
METHOD(kDet, "det", "self", det_impl, kDetDoc)
METHOD(kInv, "inv", "self", inv_impl, kInvDoc)
#undef METHOD

#define DENSE_VARIANT(id, T, key)                                                                              \
    const rt::FuncSpec id{"_solve_dense", "CholeskyFactor._solve_dense[" key "[::1, :]]", "self, b, system", \
                          solve_dense_impl<T>, RT_HERE, rt::kExtMethod, kSolveDenseDoc, "CholeskyFactor._solve_dense"};
DENSE_VARIANT(kSolveDenseF32, float, "float")
DENSE_VARIANT(kSolveDenseF64, double, "double")
DENSE_VARIANT(kSolveDenseC64, std::complex<float>, "float complex")
DENSE_VARIANT(kSolveDenseC128, std::complex<double>, "double complex")
#undef DENSE_VARIANT

const char* const kFactorParams = "A, beta, *, lower, order, sym_kind, supernodal_mode";
const rt::FuncSpec kChoFactor{"cho_factor", "cho_factor", kFactorParams, cho_factor_impl, RT_HERE};
const rt::FuncSpec kLdlFactor{"ldl_factor", "ldl_factor", kFactorParams, ldl_factor_impl, RT_HERE};
const rt::FuncSpec kCholesky{"cholesky", "cholesky", kFactorParams, cholesky_impl, RT_HERE};
const rt::FuncSpec kLdl{"ldl", "ldl", kFactorParams, ldl_impl, RT_HERE};
const rt::FuncSpec kChoSolve{"cho_solve", "cho_solve", "A, b, *, lower, order", cho_solve_impl, RT_HERE, rt::kPlain,
                             kChoSolveDoc};

PyTypeObject FactorType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "morlax.cholmod.CholeskyFactor";
    t.tp_basicsize = sizeof(FactorObject);
    t.tp_dealloc = factor_dealloc;
    t.tp_repr = factor_repr;
    t.tp_str = factor_str;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = kFactorDoc;
    t.tp_traverse = factor_traverse;
    t.tp_clear = factor_clear;
    t.tp_getset = kGetSet;
    t.tp_init = factor_init;
    t.tp_new = factor_new;
    return t;
}();

bool def_method(const rt::FuncSpec& spec, PyObject* defaults = nullptr) {
    return rt::type_def(&FactorType, spec, defaults);
}

}  // namespace

cholmod_common* factor_common(PyObject* obj) noexcept {
    if (!PyObject_TypeCheck(obj, &FactorType)) {
        PyErr_SetString(PyExc_TypeError, "a CholeskyFactor is required");
        return nullptr;
    }
    FactorObject* f = as_factor(obj);
    if (!require_factor(f)) return nullptr;
    return f->cm;
}

bool ready_factor_type(PyObject* module) noexcept {
    if (PyType_Ready(&FactorType) < 0) return false;
    if (PyModule_AddObjectRef(module, "CholeskyFactor", reinterpret_cast<PyObject*>(&FactorType)) < 0) return false;
    if (!rt::install_pickle_refusal(&FactorType,
                                    "self._Common,self._cm,self._factor cannot be converted to a Python object for "
                                    "pickling"))
        return false;
    rt::Ref kwdefaults = rt::steal(Py_BuildValue("{s:O,s:s,s:O,s:O}", "lower", Py_True, "order", "default", "sym_kind",
                                                 Py_None, "supernodal_mode", Py_None));
    if (!kwdefaults) return false;
    rt::Ref init = rt::make_function(kInit, nullptr, kwdefaults.get());
    if (!init) return false;
    rt::set_owner(init.get(), &FactorType);
    g_init = init.release();
    rt::finish_type(&FactorType);
    return true;
}

bool def_factor_methods(rt::Init&) noexcept {
    rt::Ref none1 = rt::steal(Py_BuildValue("(O)", Py_None));
    rt::Ref none2 = rt::steal(Py_BuildValue("(OO)", Py_None, Py_None));
    rt::Ref factorize_defaults = rt::steal(Py_BuildValue("(Od)", Py_None, 0.0));
    rt::Ref solve_defaults = rt::steal(Py_BuildValue("(s)", "A"));
    rt::Ref update_defaults = rt::steal(Py_BuildValue("(s)", "up"));
    rt::Ref resymbol_defaults = rt::steal(Py_BuildValue("(O)", Py_True));
    if (!none1 || !none2 || !factorize_defaults || !solve_defaults || !update_defaults || !resymbol_defaults)
        return false;
    bool ok = def_method(kRequireFactorized) && def_method(kClearCache) && def_method(kCopy) &&
              def_method(kChangeFactor, none1.get()) && def_method(kGetFactor, none2.get()) && def_method(kGetPerm) &&
              def_method(kFactorize, factorize_defaults.get()) && def_method(kSolve, solve_defaults.get());
    if (!ok) return false;
    rt::Ref dense = rt::make_dispatcher(kSolveDense,
                                        {{"float", &kSolveDenseF32},
                                         {"double", &kSolveDenseF64},
                                         {"float complex", &kSolveDenseC64},
                                         {"double complex", &kSolveDenseC128}},
                                        {{"b", rt::Kind::Value, 2}});
    if (!dense) return false;
    rt::set_owner(dense.get(), &FactorType);
    if (!rt::type_set(&FactorType, "_solve_dense", dense.release())) return false;
    ok = def_method(kUpdate) && def_method(kDowndate) && def_method(kPrivateUpdate, update_defaults.get()) &&
         def_method(kRowadd) && def_method(kRowdel) && def_method(kResymbol, resymbol_defaults.get()) &&
         def_method(kLogdet) && def_method(kSlogdet) && def_method(kDet) && def_method(kInv);
    rt::finish_type(&FactorType);
    return ok;
}

bool fill_update_docs(rt::Init&) noexcept {
    PyObject* dict = FactorType.tp_dict;
    for (auto [name, direction, sign, tag] : {std::tuple{"update", "update", "+", "update_c"},
                                              std::tuple{"downdate", "downdate", "-", "downdate_c"}}) {
        PyObject* func = PyDict_GetItemString(dict, name);
        rt::Ref d = rt::str(direction), s = rt::str(sign), t = rt::str(tag);
        if (!func || !d || !s || !t ||
            !rt::fill_doc(func, "_DOC_UPDATE_TEMPLATE", {{"direction", d.get()}, {"sign", s.get()}, {"tag", t.get()}}))
            return false;
    }
    return true;
}

bool def_factor_functions(rt::Init& init) noexcept {
    rt::Ref beta = rt::steal(Py_BuildValue("(d)", 0.0));
    auto kwdefaults = [](PyObject* lower) {
        return rt::steal(Py_BuildValue("{s:O,s:s,s:O,s:O}", "lower", lower, "order", "default", "sym_kind", Py_None,
                                       "supernodal_mode", Py_None));
    };
    rt::Ref upper = kwdefaults(Py_False), lower = kwdefaults(Py_True);
    rt::Ref solve_kw = rt::steal(Py_BuildValue("{s:O,s:s}", "lower", Py_False, "order", "default"));
    if (!beta || !upper || !lower || !solve_kw) return false;
    return rt::def(init, kChoFactor, beta.get(), upper.get()) && rt::def(init, kLdlFactor, beta.get(), lower.get()) &&
           rt::def(init, kCholesky, beta.get(), upper.get()) && rt::def(init, kLdl, beta.get(), lower.get()) &&
           rt::def(init, kChoSolve, nullptr, solve_kw.get());
}

}  // namespace morlax::cholmod
