// morlax.klu: sparse LU factorization of square matrices with KLU, with
// refactorization, dense and sparse solves and extraction of the factors.
#include "runtime/record_type.hpp"
#include "shared/csc_pattern.hpp"
#include "runtime/status.hpp"
#include "runtime/rt.hpp"

#include <numpy/arrayobject.h>
#include <suitesparse/klu.h>

#include <algorithm>
#include <climits>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using rt::Ref;

// ===========================================================================
// Library entry points.  One traits type per index width and one per (index
// width, value kind); every body below is written once against them.

template <class Int>
struct KluIndex;

// Entry points for 32-bit indices. The library's int32 routines take the order as a 32-bit int, so
// analyze narrows n. check_csc_pattern has already refused every n at or above INT32_MAX before an
// analysis is made, so the narrowing keeps the value.
template <>
struct KluIndex<int32_t> {
    using Common = klu_common;
    using Symbolic = klu_symbolic;
    using Numeric = klu_numeric;
    // Shown as the received width in the mismatch message of require_index_width.
    static constexpr const char* kName = "int32";
    static int defaults(Common* c) { return klu_defaults(c); }
    static Symbolic* analyze(int64_t n, int32_t* Ap, int32_t* Ai, Common* c) {
        return klu_analyze(static_cast<int32_t>(n), Ap, Ai, c);
    }
    static void free_symbolic(Symbolic** s, Common* c) { klu_free_symbolic(s, c); }
    // Allocates through the library's allocator. The deep copy uses it so that the library's own
    // free routines can later release the copied blocks together with the ones the library made.
    static void* malloc(size_t n, size_t size, Common* c) { return klu_malloc(n, size, c); }
    static int extract(Numeric* N, Symbolic* S, int32_t* Lp, int32_t* Li, double* Lx, int32_t* Up, int32_t* Ui,
                       double* Ux, int32_t* Fp, int32_t* Fi, double* Fx, int32_t* P, int32_t* Q, double* Rs,
                       int32_t* R, Common* c) {
        return klu_extract(N, S, Lp, Li, Lx, Up, Ui, Ux, Fp, Fi, Fx, P, Q, Rs, R, c);
    }
    static int z_extract(Numeric* N, Symbolic* S, int32_t* Lp, int32_t* Li, double* Lx, double* Lz, int32_t* Up,
                         int32_t* Ui, double* Ux, double* Uz, int32_t* Fp, int32_t* Fi, double* Fx, double* Fz,
                         int32_t* P, int32_t* Q, double* Rs, int32_t* R, Common* c) {
        return klu_z_extract(N, S, Lp, Li, Lx, Lz, Up, Ui, Ux, Uz, Fp, Fi, Fx, Fz, P, Q, Rs, R, c);
    }
};

// The same entry points for 64-bit indices, through the library's long routines; here the order
// needs no narrowing.
template <>
struct KluIndex<int64_t> {
    using Common = klu_l_common;
    using Symbolic = klu_l_symbolic;
    using Numeric = klu_l_numeric;
    static constexpr const char* kName = "int64";
    static int defaults(Common* c) { return klu_l_defaults(c); }
    static Symbolic* analyze(int64_t n, int64_t* Ap, int64_t* Ai, Common* c) { return klu_l_analyze(n, Ap, Ai, c); }
    static void free_symbolic(Symbolic** s, Common* c) { klu_l_free_symbolic(s, c); }
    static void* malloc(size_t n, size_t size, Common* c) { return klu_l_malloc(n, size, c); }
    static int extract(Numeric* N, Symbolic* S, int64_t* Lp, int64_t* Li, double* Lx, int64_t* Up, int64_t* Ui,
                       double* Ux, int64_t* Fp, int64_t* Fi, double* Fx, int64_t* P, int64_t* Q, double* Rs,
                       int64_t* R, Common* c) {
        return klu_l_extract(N, S, Lp, Li, Lx, Up, Ui, Ux, Fp, Fi, Fx, P, Q, Rs, R, c);
    }
    static int z_extract(Numeric* N, Symbolic* S, int64_t* Lp, int64_t* Li, double* Lx, double* Lz, int64_t* Up,
                         int64_t* Ui, double* Ux, double* Uz, int64_t* Fp, int64_t* Fi, double* Fx, double* Fz,
                         int64_t* P, int64_t* Q, double* Rs, int64_t* R, Common* c) {
        return klu_zl_extract(N, S, Lp, Li, Lx, Lz, Up, Ui, Ux, Uz, Fp, Fi, Fx, Fz, P, Q, Rs, R, c);
    }
};

// Value-kind traits: the KluIndex<IntT> members plus the factor, refactor, estimate, solve and
// free routines of either the real (false) or the complex (true) library.
template <class IntT, bool Complex>
struct Klu;

// The value-kind entry points; `Entry` is the library's entry size.
#define MORLAX_KLU_VALUE_TRAITS(INT, CPLX, P, ...)                                                          \
    template <>                                                                                                      \
    struct Klu<INT, CPLX> : KluIndex<INT> {                                                                          \
        using Int = INT;                                                                                             \
        using Entry = std::conditional_t<CPLX, std::complex<double>, double>;                                       \
        static constexpr bool kComplex = CPLX;                                                                       \
        static Numeric* factor(Int* Ap, Int* Ai, double* Ax, Symbolic* S, Common* c) {                               \
            return P##factor(Ap, Ai, Ax, S, c);                                                                      \
        }                                                                                                            \
        static void refactor(Int* Ap, Int* Ai, double* Ax, Symbolic* S, Numeric* N, Common* c) {                    \
            P##refactor(Ap, Ai, Ax, S, N, c);                                                                        \
        }                                                                                                            \
        static void rgrowth(Int* Ap, Int* Ai, double* Ax, Symbolic* S, Numeric* N, Common* c) {                     \
            P##rgrowth(Ap, Ai, Ax, S, N, c);                                                                         \
        }                                                                                                            \
        static void rcond(Symbolic* S, Numeric* N, Common* c) { P##rcond(S, N, c); }                                 \
        static void flops(Symbolic* S, Numeric* N, Common* c) { P##flops(S, N, c); }                                 \
        static void sort(Symbolic* S, Numeric* N, Common* c) { P##sort(S, N, c); }                                   \
        static void solve(Symbolic* S, Numeric* N, Int ld, Int nrhs, double* B, Common* c) {                         \
            P##solve(S, N, ld, nrhs, B, c);                                                                          \
        }                                                                                                            \
        /* The complex form solves with the conjugate transpose. */                                                 \
        static void tsolve(Symbolic* S, Numeric* N, Int ld, Int nrhs, double* B, Common* c) {                        \
            P##tsolve(S, N, ld, nrhs, B, __VA_ARGS__ c);                                                            \
        }                                                                                                            \
        static void free_numeric(Numeric** N, Common* c) { P##free_numeric(N, c); }                                  \
    };

// The complex instantiations pass `1,` as extra macro arguments. That value lands before c in
// tsolve as the conjugate flag, so a complex transposed solve solves A^H x = b, and solve_dense
// conjugates around it to obtain the plain transpose. The real instantiations pass nothing, so
// their tsolve takes no flag.
MORLAX_KLU_VALUE_TRAITS(int32_t, false, klu_)
MORLAX_KLU_VALUE_TRAITS(int32_t, true, klu_z_, 1, )
MORLAX_KLU_VALUE_TRAITS(int64_t, false, klu_l_)
MORLAX_KLU_VALUE_TRAITS(int64_t, true, klu_zl_, 1, )
#undef MORLAX_KLU_VALUE_TRAITS

// ===========================================================================
// Texts that more than one routine raises.

constexpr const char kNoNumeric[] = "Numeric factorization not present. Run `KLUFactor.factorize(A)` first.";
constexpr const char kNoSymbolic[] = "Symbolic analysis not present. Cannot perform numeric factorization.";
// Raised when a factor that has never been analysed is asked to re-analyse, solve or be copied.
constexpr const char kNotInitialised[] =
    "The factor holds no symbolic analysis; create it with KLUFactor(A).";
// Raised when an input has an entry outside the analysed pattern, or when its data array is too
// short for its own indptr[N].
constexpr const char kPatternMismatch[] =
    "The nonzero pattern of the input matrix does not match the one used for symbolic factorization.";

// ===========================================================================
// Native-only tables (None until their statements run).  Like every module-
// lifetime reference here they are never released: a static destructor
// would run after the interpreter has finished.

Ref& g_klu_errors = *new Ref;      // status -> (class, text)
Ref& g_klu_scales = *new Ref;      // name -> code
Ref& g_klu_orderings = *new Ref;   // name -> code
Ref& g_control_fields = *new Ref;  // the eight KLUControl setting names

// ===========================================================================
// Status translation: every KLU status goes through here.

int translate_status(int status) {
    // Looks status up in the table that build_error_table made: 1 is the singular-matrix warning
    // class, and -2 to -4 are the error subclasses. A status missing from the table raises
    // KLUError with the fallback text. A negative result means an exception is set, and
    // handle_errors relies on that.
    return rt::report_status(g_klu_errors.get(), status, "KLUError", "An unknown KLU error occurred.");
}

// Takes the GIL itself, so a caller does not need to hold it. KLU_OK returns 0 without a table
// lookup. A status whose translation returns 0 also gives 0, and the caller carries on; -1 means
// an exception is set and a traceback frame has been added.
int handle_errors(int status) {
    PyGILState_STATE gil = PyGILState_Ensure();
    int result = 0;
    if (status != KLU_OK && translate_status(status) < 0) {
        RT_TRACE("_handle_errors");
        result = -1;
    }
    PyGILState_Release(gil);
    return result;
}

// Borrowed lookup of the module global, so whatever class is bound under that name is the one
// raised.
PyObject* klu_error_class() { return rt::global_borrowed("KLUError"); }

// Sets nothing when the class lookup returns null.
void raise_klu_error(const char* text) {
    if (PyObject* cls = klu_error_class()) PyErr_SetString(cls, text);
}

// Names of the library's ordering codes, matching g_klu_orderings. Any code outside 0..3 gives an
// empty string. Used by KLUControl.ordering and KLUInfo.ordering.
Ref ordering_name(int code) {
    switch (code) {
        case 0: return rt::str("AMD");
        case 1: return rt::str("COLAMD");
        case 2: return rt::str("user_perm");
        case 3: return rt::str("user_func");
        default: return rt::str("");
    }
}

// Names of the scale codes, matching g_klu_scales. Any code outside -1..2 gives "unknown".
Ref scale_name(int code) {
    switch (code) {
        case -1: return rt::str("none_no_check");
        case 0: return rt::str("none");
        case 1: return rt::str("sum");
        case 2: return rt::str("max");
        default: return rt::str("unknown");
    }
}

}  // namespace

namespace {

// ===========================================================================
// KLUControl: the eight settings a caller may lay over the library defaults.

const char kControlDoc[] = R"(A dataclass to set KLU control parameters.

Every setting starts unset; an unset setting keeps the library's default
when a factor is built.  Assigning None makes a setting unset again.

Attributes
----------
tol : float
    Partial pivoting tolerance for diagonal preference, in [0, 1].
    Default 0.001.
memgrow : float
    Factor by which the memory for L and U grows when it is reallocated;
    greater than 1.  Default 1.2.
initmem_amd : float
    Initial memory for L and U with an AMD ordering, as a multiple of the
    estimated nnz(L) + n; greater than 1.  Default 1.2.
initmem : float
    Initial memory for L and U with other orderings, as a multiple of
    nnz(A) + n; greater than 0.  Default 10.
maxwork : float
    Work limit of the block triangular pre-ordering; 0 or less means no
    limit.  Default 0 (unlimited).
btf : bool
    Whether to permute the matrix to block triangular form first.
    Default True.
ordering : str
    Fill-reducing ordering of each block: "AMD" (default), "COLAMD",
    "user_perm" or "user_func" (the two user orderings are not yet
    supported).
scale : str
    Row scaling: "none_no_check", "none", "sum" or "max" (default).

.. versionadded:: 0.5.0
)";

// Markers for an unset setting. reset_control copies them into each object's none_float and
// none_int, and the getters and init_common compare a field with those per-object copies, not with
// these constants.
constexpr double kUnsetReal = -999.0;
constexpr int32_t kUnsetInt = -999;

// Holds plain numbers only, so the type needs no GC support. Each of the five doubles and three
// ints holds either a value to lay over the library's common block or the object's marker.
struct KLUControlObject {
    PyObject_HEAD
    double none_float;
    int32_t none_int;
    double tol, memgrow, initmem_amd, initmem, maxwork;
    int32_t btf, ordering, scale;
};

extern PyTypeObject KLUControlType;

KLUControlObject* as_control(PyObject* o) { return reinterpret_cast<KLUControlObject*>(o); }

// Marks every setting unset. It runs in tp_new and again at the start of each __init__, so a
// second __init__ call starts from a clean object instead of adding to earlier settings.
void reset_control(KLUControlObject* c) {
    c->none_float = kUnsetReal;
    c->none_int = kUnsetInt;
    c->tol = c->memgrow = c->initmem_amd = c->initmem = c->maxwork = c->none_float;
    c->btf = c->ordering = c->scale = c->none_int;
}

// Because it resets here too, an object made with __new__ alone reads every setting as None.
PyObject* control_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) reset_control(as_control(self));
    return self;
}

// `del control.tol` reaches a setter with a null value. A setting can be returned to unset through
// None, but it cannot be deleted.
int refuse_delete() {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
}

// Real settings: how each one is checked before it is stored.
struct RealSetting {
    size_t offset;
    enum Check { kUnitRange, kAbove, kAny } check;
    double bound;
    const char* message;
};

// tol must lie in [0, 1]. memgrow and initmem_amd must exceed 1 and initmem must exceed 0. maxwork
// accepts any number, since a value of 0 or less means no limit.
const RealSetting kTol{offsetof(KLUControlObject, tol), RealSetting::kUnitRange, 0.0,
                       "tol must be a float in the range [0, 1]."};
const RealSetting kMemgrow{offsetof(KLUControlObject, memgrow), RealSetting::kAbove, 1.0,
                           "memgrow must be a float greater than 1.0."};
const RealSetting kInitmemAmd{offsetof(KLUControlObject, initmem_amd), RealSetting::kAbove, 1.0,
                              "initmem_amd must be a float greater than 1.0."};
const RealSetting kInitmem{offsetof(KLUControlObject, initmem), RealSetting::kAbove, 0.0,
                           "initmem must be a float greater than 0.0."};
const RealSetting kMaxwork{offsetof(KLUControlObject, maxwork), RealSetting::kAny, 0.0, nullptr};

// The field at the setting's offset inside the object; the offset was taken with offsetof on
// KLUControlObject.
double& real_field(PyObject* self, const RealSetting& s) {
    return *reinterpret_cast<double*>(reinterpret_cast<char*>(self) + s.offset);
}

// 1 when `value op bound` is true; a TypeError of the comparison counts as a
// refused value.
int compare_refuses(PyObject* value, double bound, int op, const char* message) {
    Ref limit = Ref::steal(PyFloat_FromDouble(bound));
    if (!limit) return -1;
    Ref result = Ref::steal(PyObject_RichCompare(value, limit.get(), op));
    int refused = result ? PyObject_IsTrue(result.get()) : -1;
    if (refused < 0 && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        refused = 1;
    }
    if (refused == 1) PyErr_SetString(PyExc_ValueError, message);
    return refused;
}

// None when the field holds this object's marker, otherwise the stored float.
PyObject* get_real(PyObject* self, void* closure) {
    const RealSetting& s = *static_cast<const RealSetting*>(closure);
    double v = real_field(self, s);
    if (v == as_control(self)->none_float) Py_RETURN_NONE;
    return PyFloat_FromDouble(v);
}

// Steps in order: deletion is refused, None resets the field, then the value's own comparisons
// run, then the value is converted to double and the same range test runs on the result. Example:
// tol = 1.5 fails 1.5 > 1.0 at the first test. A value that compares in range but converts to a
// number outside it fails the second test. maxwork skips both tests.
int set_real(PyObject* self, PyObject* value, void* closure) {
    const RealSetting& s = *static_cast<const RealSetting*>(closure);
    if (!value) return refuse_delete();
    if (value == Py_None) {
        real_field(self, s) = as_control(self)->none_float;
        return 0;
    }
    if (s.check == RealSetting::kUnitRange) {
        if (compare_refuses(value, 0.0, Py_LT, s.message) != 0) return -1;
        if (compare_refuses(value, 1.0, Py_GT, s.message) != 0) return -1;
    } else if (s.check == RealSetting::kAbove) {
        if (compare_refuses(value, s.bound, Py_LE, s.message) != 0) return -1;
    }
    double v;
    if (!rt::to_double(value, &v)) return -1;
    // The comparisons are the value's own; the number stored is what its
    // conversion gave, so that is checked too (NaN passes, as it compares).
    const bool refused = s.check == RealSetting::kUnitRange ? (v < 0.0 || v > 1.0)
                         : s.check == RealSetting::kAbove   ? v <= s.bound
                                                            : false;
    if (refused) {
        PyErr_SetString(PyExc_ValueError, s.message);
        return -1;
    }
    real_field(self, s) = v;
    return 0;
}

// None when unset, otherwise a bool made from the stored 0 or 1.
PyObject* get_btf(PyObject* self, void*) {
    KLUControlObject* c = as_control(self);
    if (c->btf == c->none_int) Py_RETURN_NONE;
    return PyBool_FromLong(c->btf != 0);
}

// The setters of the integer settings: deleting is refused, None stores the
// "not set" marker and anything else goes through `to_code`.
template <class ToCode>
int set_int_setting(PyObject* self, PyObject* value, int32_t KLUControlObject::*field, ToCode to_code) {
    KLUControlObject* c = as_control(self);
    if (!value) return refuse_delete();
    if (value == Py_None) {
        c->*field = c->none_int;
        return 0;
    }
    int32_t code;
    // to_code returns false with an exception set. The field is written only after it succeeds, so
    // a refused value leaves the old setting in place.
    if (!to_code(value, &code)) return -1;
    c->*field = code;
    return 0;
}

// Any object is accepted through its truth value. rt::truth returns -1 when the object's __bool__
// raises, and that fails the assignment; otherwise 1 or 0 is stored.
int set_btf(PyObject* self, PyObject* value, void*) {
    return set_int_setting(self, value, &KLUControlObject::btf, [](PyObject* v, int32_t* code) {
        int on = rt::truth(v);
        *code = on;
        return on >= 0;
    });
}

PyObject* get_ordering(PyObject* self, void*) { return ordering_name(as_control(self)->ordering).release(); }
PyObject* get_scale(PyObject* self, void*) { return scale_name(as_control(self)->scale).release(); }

// Looks a setting name up in one of the name tables; an unknown name is a
// ValueError that lists the accepted ones.
bool lookup_code(PyObject* table, PyObject* value, const char* setting, int32_t* code) {
    Ref found = Ref::steal(PyObject_GetItem(table, value));
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
        PyObject* key_error = rt::fetch_exception();
        Ref context = Ref::steal(key_error);
        Ref keys = Ref::steal(PySequence_List(table));
        Ref message = keys ? Ref::steal(PyUnicode_FromFormat("Invalid value for '%s': %S. Expected one of %S", setting,
                                                             value, keys.get()))
                           : Ref();
        if (message) rt::raise_with_context(PyExc_ValueError, message.get(), context.get());
        return false;
    }
    long v = PyLong_AsLong(found.get());
    if (v == -1 && PyErr_Occurred()) return false;
    *code = static_cast<int32_t>(v);
    return true;
}

// The two user orderings are present in g_klu_orderings, so they are matched by name before the
// lookup and refused with NotImplementedError. If the comparison itself fails (rt::equals returns
// -1), the assignment fails.
int set_ordering(PyObject* self, PyObject* value, void*) {
    return set_int_setting(self, value, &KLUControlObject::ordering, [](PyObject* v, int32_t* code) {
        for (const char* user : {"user_perm", "user_func"}) {
            int same = rt::equals(v, user);
            if (same < 0) return false;
            if (same) {
                PyErr_Format(PyExc_NotImplementedError, "The ordering method '%S' is not yet supported.", v);
                return false;
            }
        }
        return lookup_code(g_klu_orderings.get(), v, "ordering", code);
    });
}

// Every key of the scale table is accepted; no scale is refused by name.
int set_scale(PyObject* self, PyObject* value, void*) {
    return set_int_setting(self, value, &KLUControlObject::scale, [](PyObject* v, int32_t* code) {
        return lookup_code(g_klu_scales.get(), v, "scale", code);
    });
}

// The closures of the real settings point at their RealSetting; the three integer settings need
// none. Iteration and repr follow the order of g_control_fields, which matches this table.
PyGetSetDef control_getset[] = {
    {"tol", get_real, set_real, nullptr, const_cast<RealSetting*>(&kTol)},
    {"memgrow", get_real, set_real, nullptr, const_cast<RealSetting*>(&kMemgrow)},
    {"initmem_amd", get_real, set_real, nullptr, const_cast<RealSetting*>(&kInitmemAmd)},
    {"initmem", get_real, set_real, nullptr, const_cast<RealSetting*>(&kInitmem)},
    {"maxwork", get_real, set_real, nullptr, const_cast<RealSetting*>(&kMaxwork)},
    {"btf", get_btf, set_btf, nullptr, nullptr},
    {"ordering", get_ordering, set_ordering, nullptr, nullptr},
    {"scale", get_scale, set_scale, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Walks a copy of kwargs, so a setter that runs Python code cannot change the dict being iterated.
// A name counts as a setting only when the type, including a subclass, has a data descriptor for
// it. Anything else raises KeyError listing the eight fields. Example: KLUControl(tol=0.1, foo=1)
// stores tol and then raises KeyError for foo.
PyObject* control_init_impl(PyObject* const* args, PyObject* kwargs) {
    PyObject* self = args[0];
    reset_control(as_control(self));
    if (!kwargs) Py_RETURN_NONE;
    Ref settings = Ref::steal(PyDict_Copy(kwargs));
    if (!settings) return RT_FAIL();
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(settings.get(), &pos, &name, &value)) {
        // Only a settable attribute of the class counts as a setting.
        PyObject* descr = _PyType_Lookup(Py_TYPE(self), name);
        if (!descr || !Py_TYPE(descr)->tp_descr_set) {
            Ref message = Ref::steal(PyUnicode_FromFormat("Invalid control parameter: %S. Expected one of %S", name,
                                                          g_control_fields.get()));
            if (message) PyErr_SetObject(PyExc_KeyError, message.get());
            return RT_FAIL();
        }
        if (PyObject_SetAttr(self, name, value) < 0) return RT_FAIL();
    }
    Py_RETURN_NONE;
}

const rt::FuncSpec kControlInit{"__init__", "KLUControl.__init__", "self, **kwargs", control_init_impl, RT_HERE,
                                rt::kExtMethod};
Ref& g_control_init = *new Ref;

// tp_init runs the function object that prepare made from kControlInit, so KLUControl(...) and an
// explicit __init__ call go through the same argument handling.
int control_init(PyObject* self, PyObject* args, PyObject* kwds) {
    return rt::call_init(g_control_init.get(), self, args, kwds);
}

// Generator step of __iter__. Index k yields (name, value) for the k-th entry of g_control_fields,
// read through getattr so that a subclass property is used. Past the eighth name it returns null
// with no exception set. A failed getattr returns null with its exception set.
PyObject* control_next(PyObject* self, Py_ssize_t index) {
    if (index >= PyList_GET_SIZE(g_control_fields.get())) return nullptr;
    PyObject* name = PyList_GET_ITEM(g_control_fields.get(), index);
    Ref value = Ref::steal(PyObject_GetAttr(self, name));
    if (!value) return nullptr;
    return PyTuple_Pack(2, name, value.get());
}

PyObject* control_iter(PyObject* self) {
    return rt::make_generator("__iter__", "KLUControl.__iter__", self, control_next, RT_HERE).release();
}

// Walks the object's own iterator, so the lines follow g_control_fields or an overriding __iter__.
// The type name shown is the instance's own, subclass included. Example: KLUControl(tol=0.1) gives
// "KLUControl(\n    tol=0.1,\n    memgrow=None,\n ...)", with one line per pair. PyIter_Next
// returns null both at the end and on error, so PyErr_Occurred tells the two apart.
PyObject* control_repr(PyObject* self) {
    Ref lines = Ref::steal(PyList_New(0));
    Ref items = Ref::steal(PyObject_GetIter(self));
    if (!lines || !items) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        Ref pair[2];
        if (!rt::unpack(item.get(), 2, pair)) return nullptr;
        Ref line = Ref::steal(PyUnicode_FromFormat("%S=%R", pair[0].get(), pair[1].get()));
        if (!line || PyList_Append(lines.get(), line.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Ref separator = rt::str(",\n    ");
    Ref body = separator ? Ref::steal(PyUnicode_Join(separator.get(), lines.get())) : Ref();
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__"));
    if (!body || !name) return nullptr;
    return PyUnicode_FromFormat("%S(\n    %U\n)", name.get(), body.get());
}

// str() calls __repr__ by name, so a subclass that overrides __repr__ changes str() as well.
PyObject* call_own_repr(PyObject* self) { return PyObject_CallMethod(self, "__repr__", nullptr); }

// A subclassable static type; bind_type readies it and adds it to the module in prepare.
PyTypeObject KLUControlType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "morlax.klu.KLUControl";
    t.tp_basicsize = sizeof(KLUControlObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = kControlDoc;
    t.tp_new = control_new;
    t.tp_init = control_init;
    t.tp_repr = control_repr;
    t.tp_str = call_own_repr;
    t.tp_iter = control_iter;
    t.tp_getset = control_getset;
    return t;
}();

// ===========================================================================
// KLUInfo: statistics of the last analysis and factorization.

const char kInfoDoc[] = R"(A dataclass to store KLU information.

Attributes
----------
noffdiag : int
    Number of off-diagonal entries in the matrix.
nrealloc : int
    Number of memory reallocations during factorization.
rcond : float
    Estimate of the reciprocal of the condition number.
singular_col : int
    Index of the first singular column, if any.
rgrowth : float
    The reciprocal pivot growth factor.
flops : int
    Estimated number of floating-point operations.
nblocks : int
    Number of blocks in the BTF ordering of the matrix.
ordering : str
    The fill-reducing ordering used.
scale : str
    The row-scaling method used.
lnz : int
    Number of nonzeros in the L factor.
unz : int
    Number of nonzeros in the U factor.
nzoff : int
    Number of nonzeros in the F factor ("offset").
tol : float
    The pivot tolerance used.
mempeak : int
    Peak memory usage in bytes.

.. versionadded:: 0.5.0
)";

// Field positions of KLUInfo, in declaration order.
enum InfoField : Py_ssize_t {
    kInfoNoffdiag, kInfoNrealloc, kInfoRcond, kInfoSingularCol, kInfoRgrowth, kInfoFlops, kInfoNblocks,
    kInfoOrdering, kInfoScale, kInfoLnz, kInfoUnz, kInfoNzoff, kInfoTol, kInfoMempeak,
};

constexpr rt::RecordField kInfoFields[] = {
    {"noffdiag", rt::FieldKind::Int, "int | None"},     {"nrealloc", rt::FieldKind::Int, "int | None"},
    {"rcond", rt::FieldKind::Any, "double | None"},     {"singular_col", rt::FieldKind::Int, "int | None"},
    {"rgrowth", rt::FieldKind::Any, "double | None"},   {"flops", rt::FieldKind::Int, "int | None"},
    {"nblocks", rt::FieldKind::Int, "int | None"},      {"ordering", rt::FieldKind::Str, "str | None"},
    {"scale", rt::FieldKind::Str, "str | None"},        {"lnz", rt::FieldKind::Int, "int | None"},
    {"unz", rt::FieldKind::Int, "int | None"},          {"nzoff", rt::FieldKind::Int, "int | None"},
    {"tol", rt::FieldKind::Any, "double | None"},       {"mempeak", rt::FieldKind::Int, "int | None"},
};

// Name, docstring, fields and the name of the unpickle function of the record type. exec_module
// binds that function under the same name, _unpickle_KLUInfo.
const rt::RecordSpec kInfoSpec{"KLUInfo",
                               kInfoDoc,
                               kInfoFields,
                               "_unpickle_KLUInfo",
                               {0x47289fb, 0xb171846, 0x4a589cc},
                               /*repr_guard=*/true,
                               /*gc_tracks_any_fields=*/true};

// Only the name is set here; rt::record_type_prepare fills in the rest from kInfoSpec during
// prepare.
PyTypeObject KLUInfoType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "morlax.klu.KLUInfo";
    return t;
}();

// Refreshes a record from the library's structures (update_from_klu and
// update_from_l_klu); a null structure leaves its fields as they are.
template <class Int>
bool update_info(PyObject* record, typename KluIndex<Int>::Symbolic* symbolic,
                 typename KluIndex<Int>::Numeric* numeric, typename KluIndex<Int>::Common* common) {
    // Each put stores a new reference in one field and fails if the Python object could not be
    // made. The chain stops at the first failure, so fields written before it keep their new
    // values.
    auto put = [&](Py_ssize_t field, PyObject* value) { return rt::record_put(record, field, Ref::steal(value)); };
    // From the common block come the counts, the rcond and rgrowth estimates, the names of the
    // ordering and scale codes, the tolerance and the peak memory. flops is a double in the
    // library and becomes a Python int through PyLong_FromDouble.
    if (common) {
        if (!put(kInfoNoffdiag, PyLong_FromLongLong(common->noffdiag)) ||
            !put(kInfoNrealloc, PyLong_FromLong(common->nrealloc)) || !put(kInfoRcond, PyFloat_FromDouble(common->rcond)) ||
            !put(kInfoSingularCol, PyLong_FromLongLong(common->singular_col)) ||
            !put(kInfoRgrowth, PyFloat_FromDouble(common->rgrowth)) || !put(kInfoFlops, PyLong_FromDouble(common->flops)) ||
            !rt::record_put(record, kInfoOrdering, ordering_name(common->ordering)) ||
            !rt::record_put(record, kInfoScale, scale_name(common->scale)) ||
            !put(kInfoTol, PyFloat_FromDouble(common->tol)) || !put(kInfoMempeak, PyLong_FromSize_t(common->mempeak)))
            return false;
    }
    // nblocks comes from the symbolic object, and lnz, unz and nzoff from the numeric one. After
    // an analysis without a numeric factorization, those three keep whatever the record held
    // before.
    if (symbolic && !put(kInfoNblocks, PyLong_FromLongLong(symbolic->nblocks))) return false;
    if (numeric) {
        if (!put(kInfoLnz, PyLong_FromLongLong(numeric->lnz)) || !put(kInfoUnz, PyLong_FromLongLong(numeric->unz)) ||
            !put(kInfoNzoff, PyLong_FromLongLong(numeric->nzoff)))
            return false;
    }
    return true;
}

}  // namespace

namespace {

// ===========================================================================
// KLUFactor: one KLU factorization of a square sparse matrix.

// The library objects of one index width.  The owner frees what it holds
// with the library's own routines; `complex_numeric` records which free
// routine the numeric object needs.
template <class Int>
struct Variant {
    using Lib = KluIndex<Int>;
    // The settings and status block of this width. It is zeroed until an analysis or a copy fills
    // it, and the free routines are handed its address.
    typename Lib::Common common;
    // Points at common once an analysis or a copy has set the block up; it stays null in the width
    // not in use. Library calls go through this pointer.
    typename Lib::Common* cm = nullptr;
    typename Lib::Symbolic* symbolic = nullptr;
    typename Lib::Numeric* numeric = nullptr;
    // Set from the value kind each time a numeric object is made, and read when that object is
    // freed.
    bool complex_numeric = false;

    Variant() { std::memset(&common, 0, sizeof common); }
    // Copying is disabled because two Variants would then free the same library objects.
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() { drop_all(); }

    // The numeric object of a complex factorization has to be released by the complex routine.
    // complex_numeric, recorded when the object was made, picks the routine.
    void drop_numeric() noexcept {
        if (!numeric) return;
        if (complex_numeric)
            Klu<Int, true>::free_numeric(&numeric, &common);
        else
            Klu<Int, false>::free_numeric(&numeric, &common);
        numeric = nullptr;
    }
    void drop_symbolic() noexcept {
        if (symbolic) Lib::free_symbolic(&symbolic, &common);
        symbolic = nullptr;
    }
    // The numeric object goes before the symbolic one it was built on.
    void drop_all() noexcept {
        drop_numeric();
        drop_symbolic();
    }
};

// Of two members, the one for index width Int: `narrow` for 32-bit indices.
template <class Int, class Narrow, class Wide>
auto& of_width(Narrow& narrow, Wide& wide) {
    if constexpr (sizeof(Int) == 4)
        return narrow;
    else
        return wide;
}

// A CSC pattern (column pointers and row indices) kept by value.
struct Pattern {
    // Only the two vectors of the analysed index width are filled; the other pair stays empty.
    std::vector<int32_t> indptr32, indices32;
    std::vector<int64_t> indptr64, indices64;

    template <class Int>
    std::vector<Int>& indptr() {
        return of_width<Int>(indptr32, indptr64);
    }
    template <class Int>
    std::vector<Int>& indices() {
        return of_width<Int>(indices32, indices64);
    }

    // The pattern of a valid CSC matrix of order n.
    template <class Int>
    static Pattern of(int64_t n, const rt::Vec<Int>& p, const rt::Vec<Int>& i) {
        Pattern out;
        out.indptr<Int>().assign(p.data(), p.data() + n + 1);
        out.indices<Int>().assign(i.data(), i.data() + static_cast<int64_t>(p[n]));
        return out;
    }

    // Whether the arrays hold exactly this pattern, entries in the same order.
    template <class Int>
    bool same(const rt::Vec<Int>& p, const rt::Vec<Int>& i) {
        const std::vector<Int>& ap = indptr<Int>();
        const std::vector<Int>& ai = indices<Int>();
        return static_cast<size_t>(p.size()) == ap.size() && static_cast<size_t>(i.size()) >= ai.size() &&
               same_bytes(p.data(), ap.data(), ap.size() * sizeof(Int)) &&
               same_bytes(i.data(), ai.data(), ai.size() * sizeof(Int));
    }

    // Whether every entry of a valid CSC pattern of the same order lies in
    // this pattern, each at most once.  With values, they are placed at their
    // positions in `out` (the length of this pattern, zeroed by the caller).
    template <class Int, class Value>
    bool place(const rt::Vec<Int>& p, const rt::Vec<Int>& i, const Value* values, Value* out) {
        const std::vector<Int>& ap = indptr<Int>();
        const std::vector<Int>& ai = indices<Int>();
        const int64_t n = static_cast<int64_t>(ap.size()) - 1;
        if (p.size() != n + 1) return false;
        // where[r] holds the position in this pattern of row r of the current column, and -1
        // otherwise. Example: analysed column j has rows [0, 2, 5] at positions 7, 8 and 9, and
        // the input column has rows [5, 2]. Row 5 puts its value at out[9] and row 2 at out[8];
        // out[7] stays zero and the result is true. An input row 3 finds -1 and gives false, and
        // so does row 2 appearing twice, because its slot was cleared after its first use.
        std::vector<int64_t> where(static_cast<size_t>(n), -1);
        for (int64_t j = 0; j < n; ++j) {
            for (Int k = ap[j]; k < ap[j + 1]; ++k) where[ai[k]] = k;
            for (Int k = p[j]; k < p[j + 1]; ++k) {
                const int64_t at = where[i[k]];
                if (at < 0) return false;  // outside column j, or a duplicate
                if (values) out[at] = values[k];
                where[i[k]] = -1;
            }
            // Clearing only this column's slots leaves where at -1 for the next column at a cost
            // proportional to the column, so the whole check is linear in n plus the number of
            // entries.
            for (Int k = ap[j]; k < ap[j + 1]; ++k) where[ai[k]] = -1;
        }
        return true;
    }

    // The pattern test alone: with Value set to char and null arrays, place writes nothing.
    template <class Int>
    bool holds(const rt::Vec<Int>& p, const rt::Vec<Int>& i) {
        return place<Int, char>(p, i, nullptr, nullptr);
    }

private:
    // memcmp of zero bytes still needs valid pointers; empty arrays have none.
    static bool same_bytes(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }
};

// Every analysis and every numeric factorization gets a stamp of its own, so
// that a call which ran Python code can tell whether the factor it started
// with is still the one it holds.
uint64_t g_last_stamp = 0;
uint64_t new_stamp() { return ++g_last_stamp; }

// One analysed system: the order and types it was analysed for, the library
// objects and the pattern they were made from.  A factor replaces its
// analysis only as a whole, so these never fall out of step; calls that run
// Python code between their checks and a library call hold the analysis they
// checked and compare it with the factor's afterwards.
struct Analysis {
    // Order of the analysed matrix; the shape attribute reports (N, N).
    int64_t N = 0;
    // use_int32 selects v32 or v64, and is_real selects the real or the complex entry points;
    // with_library reads both flags.
    bool use_int32 = false;
    bool is_real = false;
    // NumPy dtypes of the indices and the values. They appear in mismatch messages and in
    // np.can_cast, and they set the type of the arrays solve creates.
    Ref itype, dtype;
    Variant<int32_t> v32;
    Variant<int64_t> v64;
    // The analysed pattern: numeric factorizations accept matrices whose
    // entries lie within it.
    Pattern pattern;
    // origin lets factor_init_impl recognise the analysis its own __init__ requested; stamp lets
    // the caches and extraction tell one numeric factorization from the next.
    uint64_t origin = 0;  // the stamp the analysis was made with
    uint64_t stamp = 0;   // changes with every new numeric factorization

    template <class Int>
    Variant<Int>& variant() {
        return of_width<Int>(v32, v64);
    }
    // Reads the numeric pointer of the width in use only.
    bool has_numeric() const { return use_int32 ? v32.numeric != nullptr : v64.numeric != nullptr; }
};

using AnalysisRef = std::shared_ptr<Analysis>;

// The settings __init__ prepares for the analysis that `_init_symbolic` makes
// next (the common block of the width the matrix has).
struct Pending {
    // The stamp factor_init_impl gave these settings. The analysis built from them takes it as its
    // origin, and the token also identifies which call's settings are still pending.
    uint64_t token = 0;
    bool use_int32 = false;
    // Both blocks are held, but only the one named by use_int32 is filled, by init_common or
    // take_settings.
    klu_common c32;
    klu_l_common c64;

    template <class Int>
    typename KluIndex<Int>::Common& common() {
        return of_width<Int>(c32, c64);
    }
};

// Indices into FactorState::caches; kCacheCount is the number of pieces, seven.
enum Cache { kCacheL, kCacheU, kCacheF, kCachePermR, kCachePermC, kCacheRscale, kCacheRblocks, kCacheCount };

using Pieces = Ref[kCacheCount];

// Constructed in place in factor_new and destroyed by an explicit destructor call in
// factor_dealloc.
struct FactorState {
    AnalysisRef analysis;  // null until an analysis succeeded
    // Set by __init__ just before it calls _init_symbolic, consumed by take_settings, and removed
    // afterwards if it is still unconsumed.
    std::optional<Pending> pending;
    // The KLUInfo record, None until info is first read or a copy deep-copies one across.
    Ref info = rt::borrow(Py_None);
    // Extracted pieces in Cache order; None until get_numeric fills them.
    Ref caches[kCacheCount] = {rt::borrow(Py_None), rt::borrow(Py_None), rt::borrow(Py_None), rt::borrow(Py_None),
                               rt::borrow(Py_None), rt::borrow(Py_None), rt::borrow(Py_None)};
    uint64_t cache_stamp = 0;  // the numeric factorization the caches were extracted from

    // False without an analysis, and false once a new numeric factorization has changed the stamp,
    // so pieces of an earlier factorization are not handed out.
    bool caches_current() const { return analysis && cache_stamp == analysis->stamp; }
    // Empties the caches into `dropped`, which the caller releases once the
    // factor is consistent (releasing a cached array may run Python code).
    void take_caches(Pieces& dropped) {
        for (int k = 0; k < kCacheCount; ++k) dropped[k] = std::exchange(caches[k], rt::borrow(Py_None));
    }
};

// The Python object: the standard header followed by the C++ state.
struct KLUFactorObject {
    PyObject_HEAD
    FactorState state;
};

extern PyTypeObject KLUFactorType;

FactorState& state_of(PyObject* self) { return reinterpret_cast<KLUFactorObject*>(self)->state; }

// Runs `body.template operator()<Lib>(variant)` with the entry points the
// analysis's flags choose: index width from use_int32, value kind from is_real.
template <class Body>
decltype(auto) with_library(Analysis& a, Body&& body) {
    // The body is instantiated four times, so it has to return the same type in every
    // instantiation. The variant passed in is the one use_int32 selects.
    if (a.use_int32)
        return a.is_real ? body.template operator()<Klu<int32_t, false>>(a.v32)
                         : body.template operator()<Klu<int32_t, true>>(a.v32);
    return a.is_real ? body.template operator()<Klu<int64_t, false>>(a.v64)
                     : body.template operator()<Klu<int64_t, true>>(a.v64);
}

// The same with the index width only.
template <class Body>
decltype(auto) with_index(Analysis& a, Body&& body) {
    // Used where only the index width matters, as in pattern checks, counts and copying.
    if (a.use_int32) return body.template operator()<int32_t>(a.v32);
    return body.template operator()<int64_t>(a.v64);
}

// tp_alloc zeroes the memory. The FactorState is then constructed in place, because its
// shared_ptr, optional and Ref members need their constructors to run.
PyObject* factor_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&state_of(self)) FactorState();
    return self;
}

// Reports the Python objects the factor owns: the analysis's two dtypes, the info record and the
// seven cached pieces.
int factor_traverse(PyObject* self, visitproc visit, void* arg) {
    FactorState& s = state_of(self);
    if (s.analysis) {
        Py_VISIT(s.analysis->itype.get());
        Py_VISIT(s.analysis->dtype.get());
    }
    Py_VISIT(s.info.get());
    for (Ref& c : s.caches) Py_VISIT(c.get());
    return 0;
}

// Breaks reference cycles through info and the caches. The state already holds None when the
// dropped references are released as the function returns. The analysis and its dtypes stay in
// place.
int factor_clear(PyObject* self) {
    FactorState& s = state_of(self);
    Pieces dropped;
    s.take_caches(dropped);
    Ref info = std::exchange(s.info, rt::borrow(Py_None));
    return 0;
}

// Runs a finalizer first and stops if that resurrected the object. A pending exception is saved
// around the teardown, since releasing Python objects may run code that would replace it.
void factor_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_finalize && PyObject_CallFinalizerFromDealloc(self) < 0) return;
    PyObject_GC_UnTrack(self);
    PyObject* pending = rt::fetch_exception();
    FactorState& s = state_of(self);
    // Library objects first, then the object fields.
    s.analysis.reset();
    s.~FactorState();
    rt::restore_exception(pending);
    type->tp_free(self);
}

// ---- checks shared by the routines Python can call directly -----------------

constexpr const char kChanged[] = "The factorization was changed by Python code run during this call.";

// The factor's analysis, or KLUError `text` when it has none.
Analysis* require_analysis(FactorState& s, const char* text = kNotInitialised) {
    // Returns null with KLUError set when the factor has no analysis. The default text asks the
    // caller to create the factor with KLUFactor(A).
    if (!s.analysis) raise_klu_error(text);
    return s.analysis.get();
}

// KLUError unless the factor still holds `held`, the analysis a call checked
// before it ran Python code.
bool require_unchanged(FactorState& s, const AnalysisRef& held) {
    // Compares pointers, not contents: a fresh analysis of the same matrix still counts as a
    // change.
    if (s.analysis == held) return true;
    raise_klu_error(kChanged);
    return false;
}

template <class Int>
bool require_index_width(const Analysis& a) {
    // Example: a factor analysed with int64 indices and given int32 arrays raises "expected int64,
    // got int32".
    if ((sizeof(Int) == 4) == a.use_int32) return true;
    PyErr_Format(PyExc_ValueError, "The index type of the arrays does not match the factor: expected %s, got %s.",
                 a.use_int32 ? "int32" : "int64", KluIndex<Int>::kName);
    return false;
}

template <class Int, class Value>
bool require_kinds(const Analysis& a) {
    if (!require_index_width<Int>(a)) return false;
    // Any Value other than double counts as complex. is_complex equal to is_real means the array
    // kind and the factor kind disagree.
    constexpr bool is_complex = !std::is_same_v<Value, double>;
    if (is_complex == a.is_real) {
        PyErr_Format(PyExc_ValueError, "The value type of the arrays does not match the factor: expected %s, got %s.",
                     a.is_real ? "float64" : "complex128", is_complex ? "complex128" : "float64");
        return false;
    }
    return true;
}

// The three CSC arrays of _init_symbolic, _factorize, _refactorize, _rgrowth.
template <class Int, class Value>
struct CscArgs {
    rt::Vec<Int> indptr, indices;
    rt::Vec<Value> data;
    // All three buffers are acquired first; then each argument is tested for None, so a None
    // argument is refused under its parameter name.
    bool acquire(PyObject* p, PyObject* i, PyObject* d) {
        return indptr.acquire(p) && indices.acquire(i) && data.acquire(d) && rt::check_not_none(p, "indptr") &&
               rt::check_not_none(i, "indices") && rt::check_not_none(d, "data");
    }
    // Complex data reaches the library as interleaved real and imaginary doubles, the layout
    // std::complex<double> has.
    double* values() const { return reinterpret_cast<double*>(data.data()); }
};

// A valid CSC pattern of order n, so the analysis reads only what exists.
template <class Int>
bool check_csc_pattern(int64_t n, const rt::Vec<Int>& indptr, const rt::Vec<Int>& indices) {
    // N must be below the index type's maximum, which keeps N + 1 within the type. Example: with
    // int32 indices, N = 2147483647 is refused.
    if (n < 0 || static_cast<uint64_t>(n) >= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        PyErr_SetString(PyExc_ValueError, "N is negative or too large for the index type.");
        return false;
    }
    const char* const shape_text = "indptr must have N + 1 entries, starting at 0.";
    if (indptr.size() != n + 1) {
        PyErr_SetString(PyExc_ValueError, shape_text);
        return false;
    }
    const size_t order = static_cast<size_t>(n), available = static_cast<size_t>(indices.size());
    // The quick check decides most inputs; diagnose runs only when it fails, to choose the
    // message. The tests run in this order: a first pointer other than 0, a decreasing pointer,
    // indptr[N] beyond the indices array, and otherwise a row index out of range.
    if (morlax::csc::pattern_ok(order, order, indptr.data(), indices.data(), available)) return true;
    const morlax::csc::Fault f = morlax::csc::diagnose(order, order, indptr.data(), indices.data(), available);
    if (f.start != 0)
        PyErr_SetString(PyExc_ValueError, shape_text);
    else if (f.decrease >= 0)
        PyErr_SetString(PyExc_ValueError, "indptr must be non-decreasing.");
    else if (f.past_end)
        PyErr_SetString(PyExc_ValueError, "indices is shorter than indptr[N].");
    else
        PyErr_SetString(PyExc_ValueError, "row indices must lie in [0, N).");
    return false;
}

// PyArray_DescrFromType returns a new reference, which the Ref takes over.
Ref dtype_of(int typenum) { return Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum))); }

// ---- construction -------------------------------------------------------------

// _init_common: the library defaults, then every set control field, into the
// common block of the width the settings are for.
int init_common(Pending& p, PyObject* control) {
    // defaults returns 0 on failure, which RT_ASSERT reports. None as control keeps the library
    // defaults. Otherwise only the settings that are set overwrite them. Example:
    // KLUControl(tol=0.1) changes common.tol alone, and btf, ordering and scale keep the library's
    // values.
    auto fill = [&]<class Int>(typename KluIndex<Int>::Common& common) -> int {
        int ok = KluIndex<Int>::defaults(&common);
        if (!RT_ASSERT(ok != 0, nullptr)) {
            RT_TRACE("KLUFactor._init_common");
            return -1;
        }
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
    };
    // The caller has set use_int32, so only the matching block is filled.
    return p.use_int32 ? fill.template operator()<int32_t>(p.c32) : fill.template operator()<int64_t>(p.c64);
}

// The settings of the next analysis: those __init__ prepared, else (a direct
// call) those of the factor's current analysis.
bool take_settings(FactorState& s, Pending* out) {
    // Prepared settings are used once. They are taken out before the analysis runs, so a nested
    // _init_symbolic call cannot reuse them.
    if (s.pending) {
        *out = *s.pending;
        s.pending.reset();
        return true;
    }
    // A direct call without prepared settings re-analyses with the current analysis's common block
    // under a fresh token. A factor without an analysis has nothing to reuse and raises KLUError.
    Analysis* a = require_analysis(s);
    if (!a) return false;
    out->token = new_stamp();
    out->use_int32 = a->use_int32;
    if (a->use_int32)
        out->c32 = a->v32.common;
    else
        out->c64 = a->v64.common;
    return true;
}

// _init_symbolic: the new analysis is built aside and replaces the factor's
// whole analysis (order, types, library objects, pattern) only once it
// succeeded, so a failure leaves the factor as it was.
template <class Int, class Value>
PyObject* init_symbolic_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    FactorState& s = state_of(self);
    int64_t n;
    CscArgs<Int, Value> a;
    if (!rt::to_int64(args[1], &n) || !a.acquire(args[2], args[3], args[4])) return RT_FAIL();
    // From here on no Python code runs until the new analysis is in place.
    Pending settings;
    // Settings are taken before the arrays are checked, so a call that fails validation has still
    // consumed them.
    if (!take_settings(s, &settings)) return RT_FAIL();
    auto fresh = std::make_shared<Analysis>();
    fresh->use_int32 = settings.use_int32;
    // The arrays must have the width the settings were prepared for. __init__ chose that width
    // from validate_csc_input, while the dispatcher picked this variant from the type of indptr.
    if (!require_index_width<Int>(*fresh)) return RT_FAIL();
    if (!check_csc_pattern(n, a.indptr, a.indices)) return RT_FAIL();
    // data may be longer than indptr[N]; only the first indptr[N] values belong to the matrix.
    const int64_t nnz = a.indptr[n];
    if (a.data.size() < nnz) {
        PyErr_SetString(PyExc_ValueError, "data is shorter than indptr[N].");
        return RT_FAIL();
    }
    fresh->N = n;
    // The value kind follows the type of the data array, so complex128 data gives a complex
    // factor.
    fresh->is_real = std::is_same_v<Value, double>;
    fresh->itype = dtype_of(fresh->use_int32 ? NPY_INT32 : NPY_INT64);
    fresh->dtype = dtype_of(fresh->is_real ? NPY_FLOAT64 : NPY_COMPLEX128);
    if (!fresh->itype || !fresh->dtype) return RT_FAIL();
    Variant<Int>& v = fresh->variant<Int>();
    v.common = settings.common<Int>();
    v.cm = &v.common;
    v.symbolic = KluIndex<Int>::analyze(n, a.indptr.data(), a.indices.data(), v.cm);
    const int status = v.cm->status;
    if (!v.symbolic || status < 0) {
        // The library reports failure through a null result or a negative status. If handle_errors
        // sets no exception for that status, a generic KLUError is raised, so the call does not
        // return null without one.
        if (handle_errors(status) == 0) raise_klu_error("An unknown KLU error occurred.");
        return RT_FAIL();
    }
    fresh->pattern = Pattern::of(n, a.indptr, a.indices);
    // The new analysis takes the token as its origin and as its first stamp; the stamp changes
    // with its first numeric factorization.
    fresh->origin = fresh->stamp = settings.token;
    // The earlier analysis and the pieces extracted from it go once the new
    // one is in place.
    AnalysisRef old = std::exchange(s.analysis, std::move(fresh));
    // The previous analysis (old) and its caches (dropped) are released when this function
    // returns, after the factor is consistent again.
    Pieces dropped;
    s.take_caches(dropped);
    // A non-negative status other than KLU_OK, such as the singular-matrix status, is translated
    // only now, with the new analysis installed.
    if (handle_errors(status) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

PyObject* factor_init_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    PyObject* A = args[1];
    PyObject* control = args[2];
    // control must be None or a KLUControl, subclasses included; anything else raises TypeError
    // before A is looked at.
    if (control != Py_None && !PyObject_TypeCheck(control, &KLUControlType)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "control",
                     KLUControlType.tp_name, Py_TYPE(control)->tp_name);
        return RT_FAIL();
    }
    Ref validate = rt::global("validate_csc_input");
    // validate_csc_input converts A and requires it to be square. The second item of its result
    // decides the index width used for the settings.
    Ref checked = validate ? rt::call(validate.get(), {A}, {{"require_square", Py_True}}) : Ref();
    Ref parts[3];
    if (!checked || !rt::unpack(checked.get(), 3, parts)) return RT_FAIL();
    int use_int32 = rt::truth(parts[1].get());
    if (use_int32 < 0) return RT_FAIL();
    PyObject* csc = parts[0].get();
    Ref shape = Ref::steal(PyObject_GetAttrString(csc, "shape"));
    Ref rows = shape ? Ref::steal(PySequence_GetItem(shape.get(), 0)) : Ref();
    int64_t n;
    if (!rows || !rt::to_int64(rows.get(), &n)) return RT_FAIL();
    Ref n_obj = Ref::steal(PyLong_FromLongLong(n));
    Ref indptr = Ref::steal(PyObject_GetAttrString(csc, "indptr"));
    Ref indices = Ref::steal(PyObject_GetAttrString(csc, "indices"));
    Ref data = Ref::steal(PyObject_GetAttrString(csc, "data"));
    // _init_symbolic is called by name on the instance, so a subclass override or the dispatcher's
    // variant for the arrays' types runs.
    Ref name = rt::str("_init_symbolic");
    if (!n_obj || !indptr || !indices || !data || !name) return RT_FAIL();

    // The settings go to the analysis `_init_symbolic` makes; the factor
    // itself changes only when that analysis succeeds.
    FactorState& s = state_of(self);
    Pending settings;
    settings.use_int32 = use_int32;
    if (init_common(settings, control) < 0) return RT_FAIL();
    const uint64_t token = settings.token = new_stamp();
    const AnalysisRef before = s.analysis;
    // pending sits on the factor for the length of this call only. The token tells this call's
    // settings apart from any that a nested __init__ left behind.
    s.pending = settings;
    PyObject* call_args[] = {self, n_obj.get(), indptr.get(), indices.get(), data.get()};
    Ref result = Ref::steal(
        PyObject_VectorcallMethod(name.get(), call_args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    // Settings this call left unconsumed are removed whether or not it succeeded, so a later
    // direct _init_symbolic call does not pick them up.
    if (s.pending && s.pending->token == token) s.pending.reset();
    if (!result) return RT_FAIL();
    // Python code run by the analysis (an override, a buffer exporter) may
    // have started the factor afresh with other settings.
    if (s.analysis != before && (!s.analysis || s.analysis->origin != token)) {
        // An unchanged analysis passes, as when an override analysed nothing; a changed one must
        // carry this call's token as its origin. Example: if a buffer exporter re-ran __init__
        // during the call, the analysis present afterwards has the nested call's token, and this
        // call raises KLUError.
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

const rt::FuncSpec kFactorInit{"__init__", "KLUFactor.__init__", "self, A, control", factor_init_impl, RT_HERE,
                               rt::kExtMethod, kFactorInitDoc};
// Made in prepare from kFactorInit, with None as the default of control.
Ref& g_factor_init = *new Ref;

int factor_init(PyObject* self, PyObject* args, PyObject* kwds) {
    return rt::call_init(g_factor_init.get(), self, args, kwds);
}

// Calls a method of `self` by name, so that subclass overrides apply.
Ref call_hook(PyObject* self, const char* name, std::initializer_list<PyObject*> args,
              PyObject* kwnames = nullptr) {
    Ref method = rt::str(name);
    if (!method) return nullptr;
    std::vector<PyObject*> stack{self};
    stack.insert(stack.end(), args.begin(), args.end());
    // The last PyTuple_GET_SIZE(kwnames) items of args are keyword values, and npos counts self
    // plus the positional ones. Example: self, two positionals and no kwnames give npos = 3.
    size_t npos = stack.size() - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    return Ref::steal(PyObject_VectorcallMethod(method.get(), stack.data(), npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwnames));
}

}  // namespace

namespace {

// ---- numeric factorization ------------------------------------------------------

PyObject* check_input_matrix_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    PyObject* A = args[1];
    PyObject* itype = args[2];
    FactorState& s = state_of(self);
    // Both shapes are read as attributes, so properties of a subclass of the factor or of A are
    // used. The message shows both shapes.
    Ref own_shape = Ref::steal(PyObject_GetAttrString(self, "shape"));
    Ref shape = Ref::steal(PyObject_GetAttrString(A, "shape"));
    if (!own_shape || !shape ||
        !rt::require_same(shape.get(), own_shape.get(),
                          "The shape of the input matrix does not match the one used for symbolic factorization. "
                          "Expected %S, got %S."))
        return RT_FAIL();
    // held is taken after those reads. The buffers acquired below may run Python code as well,
    // which is why require_unchanged runs after them.
    AnalysisRef held = s.analysis;
    Ref own_itype = held ? held->itype : rt::borrow(Py_None);
    Ref own_dtype = held ? held->dtype : rt::borrow(Py_None);
    // itype is the index type validate_csc_input reported. It is compared with !=, so a NumPy
    // scalar type equal to the stored dtype passes. Without an analysis the stored values are
    // None.
    int differs = PyObject_RichCompareBool(itype, own_itype.get(), Py_NE);
    if (differs < 0) return RT_FAIL();
    if (differs) {
        // The guard hands out scalar types (numpy.int64); name them as dtypes.
        PyArray_Descr* descr = nullptr;
        // If the conversion fails, the object itself is shown and the conversion's error is
        // cleared.
        Ref shown = PyArray_DescrConverter2(itype, &descr) && descr ? Ref::steal(reinterpret_cast<PyObject*>(descr))
                                                                    : rt::borrow(itype);
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError,
                     "The integer size of the input matrix does not match the one used for symbolic factorization. "
                     "Expected '%S', got '%S'.",
                     own_itype.get(), shown.get());
        return RT_FAIL();
    }
    Ref dtype = Ref::steal(PyObject_GetAttrString(A, "dtype"));
    if (!dtype || !rt::require_same(dtype.get(), own_dtype.get(),
                                    "The data type of the input matrix does not match the one used for symbolic "
                                    "factorization. Expected '%S', got '%S'."))
        return RT_FAIL();
    // Numeric factorizations are sized from the analysed pattern: an entry
    // outside it would make the library write past its arrays.
    if (!held) Py_RETURN_NONE;
    Ref indptr = Ref::steal(PyObject_GetAttrString(A, "indptr"));
    Ref indices = Ref::steal(PyObject_GetAttrString(A, "indices"));
    if (!indptr || !indices) return RT_FAIL();
    // The fast path comes first: the exact analysed arrays pass without validation. Otherwise the
    // arrays must form a valid pattern of order N whose entries all lie in the analysed one.
    bool ok = with_index(*held, [&]<class Int>(Variant<Int>&) -> bool {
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

// The three operations that share numeric_step_impl.
enum class NumericStep { Factor, Refactor, Rgrowth };

// Shared body of _factorize, _refactorize and _rgrowth for one index width and value kind. It
// checks its arrays itself, since factorize_impl calls these methods by name and Python code may
// run in between.
template <class Int, class Value, NumericStep Step>
PyObject* numeric_step_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    FactorState& s = state_of(self);
    CscArgs<Int, Value> a;
    if (!a.acquire(args[1], args[2], args[3])) return RT_FAIL();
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
    // Arrays identical to the analysed pattern go straight to the library; any other arrays are
    // validated and scattered onto that pattern.
    const bool on_analysed = an->pattern.same(a.indptr, a.indices);
    if (!on_analysed && !check_csc_pattern(an->N, a.indptr, a.indices)) return RT_FAIL();
    // data must hold at least indptr[N] values of the input's own pattern.
    bool fits = a.data.size() >= static_cast<int64_t>(a.indptr[an->N]);
    if (fits && !on_analysed) {
        // Example: an analysed column with rows [0, 2, 5] and an input column with rows [2, 5]
        // give a padded column with a zero in row 0's slot. The library then reads the analysed
        // indptr and indices together with the padded values.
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
    // Checked after the arrays, so errors in the arrays are reported first.
    if (Step == NumericStep::Refactor && !an->has_numeric()) {
        raise_klu_error(kNoNumeric);
        return RT_FAIL();
    }
    using K = Klu<Int, !std::is_same_v<Value, double>>;
    Variant<Int>& v = an->variant<Int>();
    // Frees any earlier numeric object with the routine of its own value kind before making the
    // new one.
    auto fresh_factor = [&] {
        v.drop_numeric();
        v.complex_numeric = K::kComplex;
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
            // The refactor status is discarded; the status handle_errors sees below is that of the
            // fresh factorization.
            v.cm->status = KLU_OK;
            fresh_factor();
        }
    } else {
        // Leaves the reciprocal pivot growth in the common block, where update_info reads it; the
        // factors themselves are unchanged.
        K::rgrowth(Ap, Ai, Ax, v.symbolic, v.numeric, v.cm);
    }
    // A factor or refactor step takes a new stamp even when the library failed, which marks the
    // caches and any extraction under way as stale. rgrowth changes no factor and keeps the stamp.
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
    int status = with_library(*a, [&]<class K>(Variant<typename K::Int>& v) {
        K::rcond(v.symbolic, v.numeric, v.cm);
        return v.cm->status;
    });
    if (handle_errors(status) < 0) {
        RT_TRACE("KLUFactor._rcond");
        return -1;
    }
    return 0;
}

PyObject* factorize_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    FactorState& s = state_of(self);
    if (!RT_ASSERT(s.analysis != nullptr, kNoSymbolic)) return RT_FAIL();
    Ref validate = rt::global("validate_csc_input");
    Ref checked = validate ? rt::call(validate.get(), {args[1]}, {{"require_square", Py_True}}) : Ref();
    Ref parts[3];
    if (!checked || !rt::unpack(checked.get(), 3, parts)) return RT_FAIL();
    PyObject* A = parts[0].get();
    // _check_input_matrix is called by name with the third item of validate_csc_input's result,
    // the index type, so a subclass may replace the check.
    if (!call_hook(self, "_check_input_matrix", {A, parts[2].get()})) return RT_FAIL();
    Ref indptr = Ref::steal(PyObject_GetAttrString(A, "indptr"));
    Ref indices = Ref::steal(PyObject_GetAttrString(A, "indices"));
    Ref data = Ref::steal(PyObject_GetAttrString(A, "data"));
    if (!indptr || !indices || !data) return RT_FAIL();
    // The steps below run by name, so Python code may run between them; each
    // checks the arrays itself, and the factor must stay the one checked.
    const AnalysisRef held = s.analysis;
    if (!require_analysis(s, kNoSymbolic)) return RT_FAIL();
    Pieces dropped;
    // The caches are emptied before the numeric step, because from here on they could only
    // describe the old factorization.
    s.take_caches(dropped);
    // The first call factors and later calls refactor. numeric_step_impl turns a failed
    // refactorization into a fresh one with pivoting.
    const char* step = held->has_numeric() ? "_refactorize" : "_factorize";
    if (!call_hook(self, step, {indptr.get(), indices.get(), data.get()}) || !require_unchanged(s, held))
        return RT_FAIL();
    // _rgrowth and the rcond call below refresh the estimates in the common block that info and
    // solve's condition check read.
    if (!call_hook(self, "_rgrowth", {indptr.get(), indices.get(), data.get()}) || !require_unchanged(s, held))
        return RT_FAIL();
    if (rcond(self) < 0) return RT_FAIL();
    // Returns self with a new reference, for chaining.
    return Py_NewRef(self);
}

// ---- solving with dense right-hand sides ---------------------------------------

// _check_rcond: a zero estimate raises, a tiny one warns.  It reads the
// estimate the analysis `a` holds; the warning may run Python code.
int check_rcond(Analysis& a) {
    double rc;
    long long col;
    if (a.use_int32) {
        rc = a.v32.cm->rcond;
        col = a.v32.cm->singular_col;
    } else {
        rc = a.v64.cm->rcond;
        col = a.v64.cm->singular_col;
    }
    Ref dtype = a.dtype;
    Ref order = Ref::steal(PyLong_FromLongLong(a.N));
    Ref np = rt::global("np");
    Ref finfo = np && order ? rt::call_method(np.get(), "finfo", {dtype.get()}) : Ref();
    Ref eps = finfo ? Ref::steal(PyObject_GetAttrString(finfo.get(), "eps")) : Ref();
    Ref threshold_obj = eps ? Ref::steal(PyNumber_Multiply(order.get(), eps.get())) : Ref();
    double threshold;
    if (!threshold_obj || !rt::to_double(threshold_obj.get(), &threshold)) return -1;
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, " Failed on column %lld.", col);
    Ref error = rt::global("KLUError");
    Ref warning = error ? rt::global("KLUSingularMatrixWarning") : Ref();
    if (!warning) return -1;
    // A NaN estimate neither raises nor warns; a negative one is none at all
    // (no factorization has made one yet).
    if (rc < 0.0 || (!(rc == 0.0) && !(threshold > rc))) return 0;
    return rt::check_rcond(rc, threshold, error.get(), suffix, warning.get());
}

// Plain-transpose solves of a complex factor: the library's transposed solve
// conjugates, so the right-hand sides are conjugated around it.
void conjugate_in_place(PyObject* array) {
    auto* data = static_cast<std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    npy_intp n = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array));
    for (npy_intp i = 0; i < n; ++i) data[i] = std::conj(data[i]);
}

// _solve_dense: copy b (an ndarray) into `out` (column-major, the factor's
// dtype; a new plain ndarray when none is given) and solve all K right-hand
// sides with one library call.  `held` is the analysis the caller checked b
// against; the factor must still hold it.
Ref solve_dense(PyObject* self, const AnalysisRef& held, Py_ssize_t K, PyObject* b, bool transpose, PyObject* out) {
    FactorState& s = state_of(self);
    if (!require_unchanged(s, held)) return nullptr;
    Ref result;
    // Without out, a new column-major array shaped like b, with the factor's dtype, is made and b
    // is copied into it. With out, out itself is filled and returned.
    if (out == Py_None || !out) {
        if (!PyArray_Check(b)) {
            PyErr_SetString(PyExc_TypeError, "b must be an ndarray.");
            return nullptr;
        }
        PyArray_Descr* descr = reinterpret_cast<PyArray_Descr*>(held->dtype.newref());
        result = Ref::steal(PyArray_NewLikeArray(reinterpret_cast<PyArrayObject*>(b), NPY_FORTRANORDER, descr, 0));
    } else {
        result = rt::borrow(out);
    }
    if (!result) return nullptr;
    if (!PyArray_Check(result.get())) {
        PyErr_SetString(PyExc_TypeError, "out must be an ndarray.");
        return nullptr;
    }
    auto* out_array = reinterpret_cast<PyArrayObject*>(result.get());
    if (!PyArray_IS_F_CONTIGUOUS(out_array)) {
        PyErr_SetString(PyExc_ValueError, "out must be column-major contiguous.");
        return nullptr;
    }
    // When b is out itself, as on the sparse path, no copy is needed. Otherwise CopyInto converts
    // b's values to out's dtype.
    if (result.get() != b && PyArray_CopyInto(out_array, reinterpret_cast<PyArrayObject*>(b)) < 0) return nullptr;
    npy_intp size = PyArray_SIZE(out_array);
    PyArray_Dims flat_shape{&size, 1};
    // A plain ndarray view, whatever subclass `out` is (numpy.matrix stays 2-D).
    Ref plain = Ref::steal(PyArray_View(out_array, nullptr, &PyArray_Type));
    if (!plain) return nullptr;
    Ref flat = Ref::steal(PyArray_Newshape(reinterpret_cast<PyArrayObject*>(plain.get()), &flat_shape,
                                           NPY_FORTRANORDER));
    if (!flat) return nullptr;
    // The flat view must share out's memory. If reshaping had copied, the solve would fill the
    // copy and out would keep b's values.
    if (PyArray_DATA(reinterpret_cast<PyArrayObject*>(flat.get())) != PyArray_DATA(out_array)) {
        PyErr_SetString(PyExc_ValueError, "out must be column-major contiguous.");
        return nullptr;
    }
    // Only a transposed solve of a complex factor into a complex128 array is conjugated around the
    // call.
    bool conjugate = transpose && !held->is_real && PyArray_TYPE(out_array) == NPY_COMPLEX128;
    if (conjugate) conjugate_in_place(flat.get());
    Ref k = Ref::steal(PyLong_FromSsize_t(K));
    // K right-hand sides of N values each, one column after another. The kernel is called by name,
    // so an override applies.
    if (!k || !call_hook(self, transpose ? "_tsolve" : "_solve", {k.get(), flat.get()})) return nullptr;
    if (conjugate) conjugate_in_place(flat.get());
    return result;
}

template <class Value, bool Transposed>
PyObject* solve_kernel_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    FactorState& s = state_of(self);
    size_t K;
    rt::Vec<Value> x;
    // K and x come from solve_dense; x is solved in place.
    if (!rt::to_size_t(args[1], &K) || !x.acquire(args[2]) || !rt::check_not_none(args[2], "x")) return RT_FAIL();
    // From here on no Python code runs until the library has returned.
    Analysis* a = require_analysis(s);
    if (!a) return RT_FAIL();
    constexpr bool is_complex = !std::is_same_v<Value, double>;
    if (is_complex == a->is_real) {
        PyErr_Format(PyExc_ValueError, "x must have the factor's dtype %s.", a->is_real ? "float64" : "complex128");
        return RT_FAIL();
    }
    int status = with_library(*a, [&]<class Lib>(Variant<typename Lib::Int>& v) -> int {
        using Int = typename Lib::Int;
        // The library solves systems of the order it analysed.
        const uint64_t n = static_cast<uint64_t>(v.symbolic->n);
        const uint64_t limit = std::numeric_limits<Int>::max();
        // K * n must fit the library's index type. The test avoids overflow by comparing K with
        // limit / n. Example: with int32 indices and n = 100000, limit / n = 21474, so K = 30000
        // is refused. x must also hold n * K values.
        if (K > limit || (n > 0 && K > limit / n) || static_cast<uint64_t>(x.size()) < n * K) {
            PyErr_SetString(PyExc_ValueError, "x must hold at least N * K values.");
            // INT_MIN is no library status, so it marks an error raised here and skips
            // handle_errors.
            return INT_MIN;
        }
        double* B = reinterpret_cast<double*>(x.data());
        if constexpr (Transposed)
            Lib::tsolve(v.symbolic, v.numeric, static_cast<Int>(n), static_cast<Int>(K), B, v.cm);
        else
            Lib::solve(v.symbolic, v.numeric, static_cast<Int>(n), static_cast<Int>(K), B, v.cm);
        return v.cm->status;
    });
    if (status == INT_MIN || handle_errors(status) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

}  // namespace

namespace {

// ---- sparse right-hand sides ------------------------------------------------------

// _solve_sparse: densify at most `batch` columns of b at a time into one
// reused column-major buffer, solve them in place and keep their nonzeros.
Ref solve_sparse(PyObject* self, const AnalysisRef& held, int64_t K, PyObject* b_in, bool transpose, int64_t batch) {
    Ref b = rt::borrow(b_in);
    Ref ndim = Ref::steal(PyObject_GetAttrString(b.get(), "ndim"));
    long nd = ndim ? PyLong_AsLong(ndim.get()) : -1;
    if (nd == -1 && PyErr_Occurred()) return nullptr;
    const bool one_d = nd == 1;
    // A 1-D sparse b becomes an (N, 1) column through reshape((-1, 1)), and the result is cut back
    // to 1-D at the end.
    if (one_d) {
        Ref shape = Ref::steal(Py_BuildValue("(ii)", -1, 1));
        b = shape ? rt::call_method(b.get(), "reshape", {shape.get()}) : Ref();
        if (!b) return nullptr;
    }
    {
        Ref shape = Ref::steal(PyObject_GetAttrString(b.get(), "shape"));
        Ref cols = shape ? Ref::steal(PySequence_GetItem(shape.get(), 1)) : Ref();
        if (!cols) return nullptr;
        long ncols = PyLong_AsLong(cols.get());
        if (ncols == -1 && PyErr_Occurred()) return nullptr;
        if (ncols == 1 && !(b = rt::call_method(b.get(), "tocsc", {}))) return nullptr;
    }
    Ref validate = rt::global("validate_csc_input");
    Ref checked = validate ? rt::call(validate.get(), {b.get()}) : Ref();
    Ref parts[3];
    if (!checked || !rt::unpack(checked.get(), 3, parts)) return nullptr;
    b = parts[0];
    // The values of b pass through SciPy's slicing and toarray, so its index arrays are checked
    // here first.
    if (!morlax::csc_object_pattern_valid(b.get())) return nullptr;
    Ref csc_array = rt::global("csc_array");
    Ref dtype = Ref::steal(PyObject_GetAttrString(b.get(), "dtype"));
    Ref shape = Ref::steal(PyObject_GetAttrString(b.get(), "shape"));
    Ref rows = shape ? Ref::steal(PySequence_GetItem(shape.get(), 0)) : Ref();
    if (!csc_array || !dtype || !rows) return nullptr;
    Ref x;
    if (K == 0) {
        // No right-hand sides: an empty result of the right shape and types.
        Ref empty_shape = Ref::steal(Py_BuildValue("(Oi)", rows.get(), 0));
        x = empty_shape ? rt::call(csc_array.get(), {empty_shape.get()}, {{"dtype", dtype.get()}}) : Ref();
        if (!x) return nullptr;
    } else {
        // rhs_batch_size is checked only when there is at least one right-hand side.
        if (batch <= 0) {
            PyErr_SetString(PyExc_ValueError, "rhs_batch_size must be a positive integer.");
            return nullptr;
        }
        npy_intp dims[2];
        dims[0] = PyLong_AsSsize_t(rows.get());
        if (dims[0] == -1 && PyErr_Occurred()) return nullptr;
        // One buffer of min(K, batch) columns serves every batch, and a short last batch uses a
        // leading view of it. Example: K = 250 and batch = 100 give batches [0, 100), [100, 200)
        // and [200, 250), the last one using 50 columns.
        dims[1] = static_cast<npy_intp>(std::min(K, batch));
        Ref buffer = Ref::steal(PyArray_Empty(2, dims, reinterpret_cast<PyArray_Descr*>(dtype.newref()), 1));
        Ref pieces = Ref::steal(PyList_New(0));
        if (!buffer || !pieces) return nullptr;
        for (int64_t start = 0; start < K; start += batch) {
            int64_t stop = std::min(start + batch, K);
            Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
            Ref lo = Ref::steal(PyLong_FromLongLong(start)), hi = Ref::steal(PyLong_FromLongLong(stop));
            Ref width = Ref::steal(PyLong_FromLongLong(stop - start));
            if (!all || !lo || !hi || !width) return nullptr;
            Ref lead = Ref::steal(Py_BuildValue("(ON)", all.get(), PySlice_New(nullptr, width.get(), nullptr)));
            Ref cols = Ref::steal(Py_BuildValue("(ON)", all.get(), PySlice_New(lo.get(), hi.get(), nullptr)));
            if (!all || !lead || !cols) return nullptr;
            Ref view = Ref::steal(PyObject_GetItem(buffer.get(), lead.get()));
            Ref block = view ? Ref::steal(PyObject_GetItem(b.get(), cols.get())) : Ref();
            Ref toarray = block ? Ref::steal(PyObject_GetAttrString(block.get(), "toarray")) : Ref();
            // toarray writes the batch's columns into the view, and the view is then solved in
            // place, since solve_dense receives it as both b and out.
            Ref filled = toarray ? rt::call(toarray.get(), {}, {{"out", view.get()}}) : Ref();
            if (!filled || !solve_dense(self, held, static_cast<Py_ssize_t>(stop - start), view.get(), transpose,
                                        view.get()))
                return nullptr;
            // csc_array keeps only the nonzeros of the solved batch, so the dense buffer is not
            // carried into the result; hstack joins the pieces afterwards.
            Ref piece = rt::call(csc_array.get(), {view.get()}, {{"dtype", dtype.get()}});
            if (!piece || PyList_Append(pieces.get(), piece.get()) < 0) return nullptr;
        }
        Ref hstack = rt::global("hstack");
        x = hstack ? rt::call(hstack.get(), {pieces.get()}) : Ref();
        if (!x) return nullptr;
    }
    // csc_array and hstack choose their own index type, so the index arrays are cast to the
    // factor's itype, with no copy when they already have it.
    for (const char* name : {"indptr", "indices"}) {
        Ref arr = Ref::steal(PyObject_GetAttrString(x.get(), name));
        Ref astype = arr ? Ref::steal(PyObject_GetAttrString(arr.get(), "astype")) : Ref();
        Ref cast = astype ? rt::call(astype.get(), {held->itype.get()}, {{"copy", Py_False}}) : Ref();
        if (!cast || PyObject_SetAttrString(x.get(), name, cast.get()) < 0) return nullptr;
    }
    // x[:, 0] turns the (N, 1) result back into 1-D.
    if (one_d) {
        Ref index = Ref::steal(Py_BuildValue("(Ni)", PySlice_New(nullptr, nullptr, nullptr), 0));
        x = index ? Ref::steal(PyObject_GetItem(x.get(), index.get())) : Ref();
    }
    return x;
}

// The shape (N, N) of an analysis, or (0, 0) without one.
Ref shape_of(const Analysis* a) {
    // With no analysis the factor reports the shape (0, 0).
    const long long n = a ? static_cast<long long>(a->N) : 0;
    return Ref::steal(Py_BuildValue("(LL)", n, n));
}

PyObject* solve_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    PyObject* b = args[1];
    FactorState& s = state_of(self);
    // transpose is read through its truth value; rhs_batch_size has to convert to a Py_ssize_t.
    int transpose = rt::truth(args[2]);
    Py_ssize_t batch;
    if (transpose < 0 || !rt::to_ssize(args[3], &batch)) return RT_FAIL();
    // b is checked against this analysis; the factor must still hold it when
    // the library solves.
    const AnalysisRef held = s.analysis;
    if (!require_analysis(s)) return RT_FAIL();
    const bool is_array = PyArray_Check(b);
    Py_ssize_t n, K = 1;
    Ref shape;
    bool is_1d;
    Ref x;
    if (is_array) {
        // The array's own dimensions, whatever a subclass reports.
        auto* array = reinterpret_cast<PyArrayObject*>(b);
        const int nd = PyArray_NDIM(array);
        if (nd != 1 && nd != 2) {
            PyErr_SetString(PyExc_ValueError, "b must be a 1D or 2D array.");
            return RT_FAIL();
        }
        is_1d = nd == 1;
        shape = Ref::steal(PyArray_IntTupleFromIntp(nd, PyArray_DIMS(array)));
        if (!shape) return RT_FAIL();
        // For a 2-D b with transpose, the system size is the second dimension and K is the first.
        // Example: A is 8 x 8 and b has shape (3, 8) with transpose=True, giving n = 8 and K = 3.
        // b is solved as its (8, 3) transpose, and the result is turned back to (3, 8).
        n = PyArray_DIM(array, (transpose && !is_1d) ? 1 : 0);
        if (!is_1d) K = PyArray_DIM(array, transpose ? 0 : 1);
    } else {
        // A b that is not an ndarray must be sparse. Its ndim is compared with 1 and 2 through
        // Python, so any sparse object reporting one of those passes.
        Ref issparse = rt::global("issparse");
        Ref sparse = issparse ? rt::call(issparse.get(), {b}) : Ref();
        int yes = sparse ? PyObject_IsTrue(sparse.get()) : -1;
        if (yes < 0) return RT_FAIL();
        if (!yes) {
            PyErr_SetString(PyExc_ValueError, "b must be an ndarray or sparse matrix.");
            return RT_FAIL();
        }
        Ref ndim = Ref::steal(PyObject_GetAttrString(b, "ndim"));
        if (!ndim) return RT_FAIL();
        Ref one = Ref::steal(PyLong_FromLong(1)), two = Ref::steal(PyLong_FromLong(2));
        int eq1 = PyObject_RichCompareBool(ndim.get(), one.get(), Py_EQ);
        int eq2 = eq1 ? 0 : PyObject_RichCompareBool(ndim.get(), two.get(), Py_EQ);
        if (eq1 < 0 || eq2 < 0) return RT_FAIL();
        if (!eq1 && !eq2) {
            PyErr_SetString(PyExc_ValueError, "b must be a 1D or 2D array.");
            return RT_FAIL();
        }
        is_1d = eq1;
        shape = Ref::steal(PyObject_GetAttrString(b, "shape"));
        if (!shape) return RT_FAIL();
        Ref n_obj = Ref::steal(PySequence_GetItem(shape.get(), (transpose && !is_1d) ? 1 : 0));
        if (!n_obj || !rt::to_ssize(n_obj.get(), &n)) return RT_FAIL();
        if (!is_1d) {
            Ref k_obj = Ref::steal(PySequence_GetItem(shape.get(), transpose ? 0 : 1));
            if (!k_obj || !rt::to_ssize(k_obj.get(), &K)) return RT_FAIL();
        }
    }
    if (n != held->N) {
        Ref own_shape = shape_of(held.get());
        if (!own_shape) return RT_FAIL();
        PyErr_Format(PyExc_ValueError,
                     "Right-hand side b must have compatible shape with A. Got b.shape=%R, but A.shape=%S "
                     "(transpose=%s).",
                     shape.get(), own_shape.get(), transpose ? "True" : "False");
        return RT_FAIL();
    }
    Ref np = rt::global("np");
    Ref b_dtype = is_array ? rt::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(b))))
                           : Ref::steal(PyObject_GetAttrString(b, "dtype"));
    // np.can_cast with its default rule. float64 b into a complex factor passes, while complex b
    // into a real factor raises TypeError.
    Ref castable = np && b_dtype ? rt::call_method(np.get(), "can_cast", {b_dtype.get(), held->dtype.get()}) : Ref();
    int can = castable ? PyObject_IsTrue(castable.get()) : -1;
    if (can < 0) return RT_FAIL();
    if (!can) {
        PyErr_Format(PyExc_TypeError, "Cannot safely cast b.dtype=%R to self.dtype=%R.", b_dtype.get(),
                     held->dtype.get());
        return RT_FAIL();
    }
    // Whatever else b needs is done before the condition check: the dense
    // values are read through a plain ndarray (the result is one too, never
    // b's subclass), a transposed 2-D b through its transpose.
    Ref oriented;
    if (is_array) {
        Ref plain = Ref::steal(PyArray_View(reinterpret_cast<PyArrayObject*>(b), nullptr, &PyArray_Type));
        oriented = plain && transpose
                       ? Ref::steal(PyArray_Transpose(reinterpret_cast<PyArrayObject*>(plain.get()), nullptr))
                       : plain;
    } else {
        Ref astype = Ref::steal(PyObject_GetAttrString(b, "astype"));
        // A sparse b is converted to the factor's dtype, with no copy when it already has it, and
        // a transposed one is read through .T.
        oriented = astype ? rt::call(astype.get(), {held->dtype.get()}, {{"copy", Py_False}}) : Ref();
        if (oriented && transpose) oriented = Ref::steal(PyObject_GetAttrString(oriented.get(), "T"));
    }
    if (!oriented) return RT_FAIL();
    // A factorization that found the matrix singular answers with the column
    // it failed on; any other factor without a numeric factorization with
    // the request to make one.
    if (check_rcond(*held) < 0) return RT_FAIL();
    // check_rcond may warn and so run Python code, hence the identity check right after it.
    if (!require_unchanged(s, held)) return RT_FAIL();
    if (!held->has_numeric()) {
        raise_klu_error(kNoNumeric);
        return RT_FAIL();
    }
    x = is_array ? solve_dense(self, held, K, oriented.get(), transpose, nullptr)
                 : solve_sparse(self, held, K, oriented.get(), transpose, batch);
    if (!x) return RT_FAIL();
    // A transposed 2-D result is flipped back to b's orientation; a 1-D result needs nothing.
    if (transpose && !is_1d && !(x = Ref::steal(PyObject_GetAttrString(x.get(), "T")))) return RT_FAIL();
    return x.release();
}

// ---- extraction of the factors -------------------------------------------------------

Ref new_array(npy_intp n, int typenum) { return Ref::steal(PyArray_EMPTY(1, &n, typenum, 0)); }

// Raw data pointer; the caller knows the element type from how the array was made.
template <class T>
T* array_data(const Ref& a) {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
}

// Lx + 1j * Lz as a new complex128 array.
Ref join_complex(const Ref& re, const Ref& im) {
    // re and im have the same length, because get_numeric makes both from one count.
    npy_intp n = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(re.get()));
    Ref out = new_array(n, NPY_COMPLEX128);
    if (!out) return nullptr;
    auto* z = array_data<std::complex<double>>(out);
    const double* x = array_data<double>(re);
    const double* y = array_data<double>(im);
    for (npy_intp i = 0; i < n; ++i) z[i] = {x[i], y[i]};
    return out;
}

// KLUError unless the factor still holds `held` with the numeric
// factorization stamped `stamp`.
bool require_same_numeric(FactorState& s, const AnalysisRef& held, uint64_t stamp) {
    // Both the analysis and its numeric factorization must be the ones held when the arrays were
    // sized.
    if (!require_unchanged(s, held)) return false;
    if (held->stamp == stamp) return true;
    raise_klu_error(kChanged);
    return false;
}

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
    // held and stamp pin the factorization that the arrays below are sized for.
    const AnalysisRef held = s.analysis;
    if (!held || !held->has_numeric()) {
        raise_klu_error(kNoNumeric);
        return fail();
    }
    const uint64_t stamp = held->stamp;
    struct Counts {
        int64_t n, lnz, unz, nzoff, nblocks;
    };
    Counts c = with_index(*held, [&]<class Int>(Variant<Int>& v) {
        return Counts{v.numeric->n, v.numeric->lnz, v.numeric->unz, v.numeric->nzoff, v.symbolic->nblocks};
    });
    const int itype = held->use_int32 ? NPY_INT32 : NPY_INT64;
    // Sizes: n + 1 pointers per factor; lnz, unz and nzoff entries; n for each permutation and for
    // the scale; nblocks + 1 block boundaries. Example: n = 8 and lnz = 16 give Lp 9 entries and
    // Li and Lx 16 each.
    Ref Lp = new_array(c.n + 1, itype), Li = new_array(c.lnz, itype), Lx = new_array(c.lnz, NPY_FLOAT64);
    Ref Up = new_array(c.n + 1, itype), Ui = new_array(c.unz, itype), Ux = new_array(c.unz, NPY_FLOAT64);
    Ref Fp = new_array(c.n + 1, itype), Fi = new_array(c.nzoff, itype), Fx = new_array(c.nzoff, NPY_FLOAT64);
    Ref P = new_array(c.n, itype), Q = new_array(c.n, itype), Rs = new_array(c.n, NPY_FLOAT64);
    Ref R = new_array(c.nblocks + 1, itype);
    Ref Lz, Uz, Fz;
    // A complex factor is extracted as separate real and imaginary arrays, which join_complex
    // merges afterwards.
    if (!held->is_real) {
        Lz = new_array(c.lnz, NPY_FLOAT64);
        Uz = new_array(c.unz, NPY_FLOAT64);
        Fz = new_array(c.nzoff, NPY_FLOAT64);
        if (!Lz || !Uz || !Fz) return fail();
    }
    if (!Lp || !Li || !Lx || !Up || !Ui || !Ux || !Fp || !Fi || !Fx || !P || !Q || !Rs || !R) return fail();
    // The library's sort puts the row indices within each column of the factors in order before
    // extraction.
    int status = with_library(*held, [&]<class K>(Variant<typename K::Int>& v) {
        K::sort(v.symbolic, v.numeric, v.cm);
        return v.cm->status;
    });
    if (handle_errors(status) < 0 || !require_same_numeric(s, held, stamp)) return fail();
    // _extract and _z_extract run by name, so an override fills the arrays.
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
    // The library's Rs divide the rows; inverting them gives the multipliers that rscale
    // documents. Example: 4.0 becomes 0.25.
    double* rs = array_data<double>(Rs);
    for (int64_t i = 0; i < c.n; ++i) rs[i] = 1.0 / rs[i];
    Ref csc_array = rt::global("csc_array");
    Ref shape = Ref::steal(Py_BuildValue("(LL)", static_cast<long long>(c.n), static_cast<long long>(c.n)));
    if (!csc_array || !shape) return fail();
    auto make = [&](const Ref& x, const Ref& i, const Ref& p) -> Ref {
        Ref parts = Ref::steal(PyTuple_Pack(3, x.get(), i.get(), p.get()));
        return parts ? rt::call(csc_array.get(), {parts.get()}, {{"shape", shape.get()}}) : Ref();
    };
    // L, U and F are made in turn, each only if the one before it succeeded. Each is an n x n
    // csc_array built from (data, indices, indptr).
    Ref L = make(Lx, Li, Lp), U = L ? make(Ux, Ui, Up) : Ref(), F = U ? make(Fx, Fi, Fp) : Ref();
    if (!F) return fail();
    pieces[kCacheL] = L;
    pieces[kCacheU] = U;
    pieces[kCacheF] = F;
    pieces[kCachePermR] = P;
    pieces[kCachePermC] = Q;
    pieces[kCacheRscale] = Rs;
    pieces[kCacheRblocks] = R;
    // The pieces are cached only if the factor still holds this factorization; the caller gets
    // them either way.
    if (s.analysis == held && held->stamp == stamp) {
        Pieces dropped;
        s.take_caches(dropped);
        for (int k = 0; k < kCacheCount; ++k) s.caches[k] = pieces[k];
        s.cache_stamp = stamp;
    }
    return 0;
}

// _extract and _z_extract: hand the caller's arrays to the library, after
// checking that they fit this factor.
template <class Int, class Value, bool Complex>
PyObject* extract_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    FactorState& s = state_of(self);
    // 16 arrays for complex factors, which have separate real and imaginary parts, and 13 for real
    // ones.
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
        PyObject* arg = args[k + 1];
        // Each argument is acquired with the element type its role calls for: index arrays of Int,
        // value arrays of Value, and Rs as double.
        bool ok = kRoles[k] == 'i' ? idx[k].acquire(arg) : kRoles[k] == 'v' ? val[k].acquire(arg) : rs.acquire(arg);
        if (!ok) return RT_FAIL();
    }
    for (int k = 0; k < kArrays; ++k)
        if (!rt::check_not_none(args[k + 1], kNames[Complex][k])) return RT_FAIL();
    // From here on no Python code runs until the library has returned.
    Analysis* a = s.analysis.get();
    // Checked only after every buffer has been acquired.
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
    // The dispatcher's complex variants also reach this point. The library takes the real and
    // imaginary parts as separate double arrays, so any Value other than double is refused.
    if constexpr (!std::is_same_v<Value, double>) {
        PyErr_SetString(PyExc_ValueError, "The value arrays must be float64.");
        return RT_FAIL();
    } else {
        Variant<Int>& v = a->variant<Int>();
        // Entries the library writes into each array, in parameter order.
        const int64_t n = v.numeric->n, lnz = v.numeric->lnz, unz = v.numeric->unz, nzoff = v.numeric->nzoff,
                      nblocks = v.symbolic->nblocks;
        // Minimum lengths in parameter order. Example: n = 8, lnz = 16, unz = 17, nzoff = 0 and
        // nblocks = 3 ask for Lp 9, Li and Lx 16, Up 9, Ui and Ux 17, Fp 9, Fi and Fx 0, P, Q and
        // Rs 8, and R 4.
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
        auto I = [&](int k) { return idx[k].data(); };
        auto V = [&](int k) { return val[k].data(); };
        // In the complex call, positions 2 and 3 are the real and imaginary parts of L, 6 and 7
        // those of U, 10 and 11 those of F, followed by P, Q, Rs and R.
        if constexpr (Complex)
            KluIndex<Int>::z_extract(v.numeric, v.symbolic, I(0), I(1), V(2), V(3), I(4), I(5), V(6), V(7), I(8),
                                     I(9), V(10), V(11), I(12), I(13), rs.data(), I(15), v.cm);
        else
            KluIndex<Int>::extract(v.numeric, v.symbolic, I(0), I(1), V(2), I(3), I(4), V(5), I(6), I(7), V(8),
                                   I(9), I(10), rs.data(), I(12), v.cm);
        if (handle_errors(v.cm->status) < 0) return RT_FAIL();
        Py_RETURN_NONE;
    }
}

}  // namespace

namespace {

// ---- deep copy ---------------------------------------------------------------

#ifdef MORLAX_TEST_HOOKS
// Test builds: the allocation this many allocations from now fails (-1: none).
long g_fail_allocation = -1;
#endif

// Every block of a copy comes from the library's allocator, so that the
// library's free routines can release it.
template <class Int>
void* copy_malloc(size_t count, size_t size, typename KluIndex<Int>::Common* cm) {
#ifdef MORLAX_TEST_HOOKS
    // Counts down by one per allocation. Set to 2, the first two allocations succeed and the third
    // fails, leaving the counter at -1. The failure sets the out-of-memory status that the
    // library's allocator reports.
    if (g_fail_allocation >= 0 && g_fail_allocation-- == 0) {
        cm->status = KLU_OUT_OF_MEMORY;
        return nullptr;
    }
#endif
    return KluIndex<Int>::malloc(count, size, cm);
}

// _malloc_copy: a new library block holding `count` items of `size` bytes
// from `src`, stored into `dst` at once; a null source gives a null block.
template <class Int, class T>
bool malloc_copy(T*& dst, const void* src, size_t count, size_t size, typename KluIndex<Int>::Common* cm) {
    if (!RT_ASSERT(cm != nullptr, nullptr)) {
        RT_TRACE("_malloc_copy");
        return false;
    }
    // dst is nulled first, so a copy that stops here leaves a null pointer, and the library's free
    // routines have nothing to release in that slot.
    dst = nullptr;
    if (!src) return true;
    void* block = copy_malloc<Int>(count, size, cm);
    dst = static_cast<T*>(block);
    // A status the allocator already set takes precedence; a null block with status KLU_OK counts
    // as out of memory.
    int status = cm->status != KLU_OK ? cm->status : (block ? KLU_OK : KLU_OUT_OF_MEMORY);
    if (handle_errors(status) < 0) {
        RT_TRACE("_malloc_copy");
        return false;
    }
    // A count of 0 copies nothing.
    if (count) std::memcpy(block, src, count * size);
    return true;
}

// One zeroed library structure, so that a copy stopped half-way is released
// without following garbage pointers.
template <class Int, class T>
bool alloc_struct(T*& dst, typename KluIndex<Int>::Common* cm) {
    // The block is zeroed only after the status check, so a failure returns before the memset.
    void* block = copy_malloc<Int>(1, sizeof(T), cm);
    dst = static_cast<T*>(block);
    int status = cm->status != KLU_OK ? cm->status : (block ? KLU_OK : KLU_OUT_OF_MEMORY);
    if (handle_errors(status) < 0) return false;
    std::memset(block, 0, sizeof(T));
    return true;
}

template <class Int>
bool copy_symbolic(typename KluIndex<Int>::Symbolic* dst, const typename KluIndex<Int>::Symbolic* src,
                   typename KluIndex<Int>::Common* cm) {
    if (!RT_ASSERT(dst != nullptr, nullptr) || !RT_ASSERT(src != nullptr, nullptr) ||
        !RT_ASSERT(cm != nullptr, nullptr)) {
        RT_TRACE("_copy_symbolic_base");
        RT_TRACE("_copy_symbolic");
        return false;
    }
    // Scalar fields first, then the arrays: Lnz holds n doubles, P and Q hold n indices each, and
    // R holds n + 1 block boundaries.
    dst->symmetry = src->symmetry;
    dst->est_flops = src->est_flops;
    dst->lnz = src->lnz;
    dst->unz = src->unz;
    dst->n = src->n;
    dst->nz = src->nz;
    dst->nzoff = src->nzoff;
    dst->nblocks = src->nblocks;
    dst->maxblock = src->maxblock;
    dst->ordering = src->ordering;
    dst->do_btf = src->do_btf;
    dst->structural_rank = src->structural_rank;
    const size_t n = static_cast<size_t>(src->n);
    if (!malloc_copy<Int>(dst->Lnz, src->Lnz, n, sizeof(double), cm) ||
        !malloc_copy<Int>(dst->P, src->P, n, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Q, src->Q, n, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->R, src->R, n + 1, sizeof(Int), cm)) {
        RT_TRACE("_copy_symbolic_base");
        RT_TRACE("_copy_symbolic");
        return false;
    }
    return true;
}

template <class Int, class Entry>
bool copy_numeric_base(typename KluIndex<Int>::Numeric* dst, const typename KluIndex<Int>::Numeric* src,
                       typename KluIndex<Int>::Common* cm) {
    if (!RT_ASSERT(dst != nullptr, nullptr) || !RT_ASSERT(src != nullptr, nullptr) ||
        !RT_ASSERT(cm != nullptr, nullptr))
        return false;
    dst->n = src->n;
    dst->nblocks = src->nblocks;
    dst->lnz = src->lnz;
    dst->unz = src->unz;
    dst->max_lnz_block = src->max_lnz_block;
    dst->max_unz_block = src->max_unz_block;
    dst->nzoff = src->nzoff;
    dst->worksize = src->worksize;
    const size_t n = static_cast<size_t>(src->n);
    const size_t nblocks = static_cast<size_t>(src->nblocks);
    const size_t nzoff = static_cast<size_t>(src->nzoff);
    // Per-column arrays of n entries each. Udiag holds n Entry values, whose size depends on the
    // value kind.
    if (!malloc_copy<Int>(dst->Pnum, src->Pnum, n, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Pinv, src->Pinv, n, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Lip, src->Lip, n, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Uip, src->Uip, n, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Llen, src->Llen, n, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Ulen, src->Ulen, n, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Udiag, src->Udiag, n, sizeof(Entry), cm) ||
        !malloc_copy<Int>(dst->LUsize, src->LUsize, nblocks, sizeof(size_t), cm))
        return false;
    // LUbx holds one pointer per block. The pointers are zeroed before filling, so a copy that
    // stops half-way leaves null pointers in the slots not yet filled.
    void* blocks = copy_malloc<Int>(nblocks, sizeof(void*), cm);
    dst->LUbx = static_cast<void**>(blocks);
    if (handle_errors(cm->status != KLU_OK ? cm->status : (blocks ? KLU_OK : KLU_OUT_OF_MEMORY)) < 0) return false;
    std::memset(blocks, 0, std::max<size_t>(nblocks, 1) * sizeof(void*));
    // Block k holds LUsize[k] Entry values.
    if (src->LUbx && src->LUsize)
        for (size_t k = 0; k < nblocks; ++k)
            if (!malloc_copy<Int>(dst->LUbx[k], src->LUbx[k], src->LUsize[k], sizeof(Entry), cm)) return false;
    // Offi and Offx are copied with nzoff + 1 entries, and Work as worksize raw bytes.
    if (!malloc_copy<Int>(dst->Offp, src->Offp, n + 1, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Offi, src->Offi, nzoff + 1, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Offx, src->Offx, nzoff + 1, sizeof(Entry), cm) ||
        !malloc_copy<Int>(dst->Rs, src->Rs, n, sizeof(double), cm) ||
        !malloc_copy<Int>(dst->Work, src->Work, src->worksize, 1, cm))
        return false;
    // Xwork and Iwork point into Work, Xwork at its start and Iwork after n Entry values, so they
    // are set again for the copy's own Work.
    dst->Xwork = dst->Work;
    dst->Iwork = dst->Work ? reinterpret_cast<Int*>(static_cast<char*>(dst->Work) + n * sizeof(Entry)) : nullptr;
    return true;
}

template <class Int>
bool copy_numeric(typename KluIndex<Int>::Numeric* dst, const typename KluIndex<Int>::Numeric* src,
                  typename KluIndex<Int>::Common* cm, bool is_real) {
    // is_real picks the Entry size used for Udiag, the LU blocks and Offx.
    bool ok = is_real ? copy_numeric_base<Int, double>(dst, src, cm)
                      : copy_numeric_base<Int, std::complex<double>>(dst, src, cm);
    if (!ok) {
        RT_TRACE("_copy_numeric_base");
        RT_TRACE("_copy_numeric");
    }
    return ok;
}

PyObject* copy_impl(PyObject* const* args, PyObject*) {
    FactorState& src = state_of(args[0]);
    Ref deepcopy = rt::global("deepcopy");
    Ref src_info = src.info;
    // info is deep-copied first, because that runs Python code; the analysis is read only
    // afterwards.
    Ref info = deepcopy ? rt::call(deepcopy.get(), {src_info.get()}) : Ref();
    if (!info) return RT_FAIL();
    if (info.get() != Py_None && !PyObject_TypeCheck(info.get(), &KLUInfoType)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(info.get())->tp_name,
                     KLUInfoType.tp_name);
        return RT_FAIL();
    }
    // The copy is a plain KLUFactor made through factor_new, not an instance of the source's
    // subclass, and no __init__ runs for it.
    Ref copy = Ref::steal(factor_new(&KLUFactorType, nullptr, nullptr));
    if (!copy) return RT_FAIL();
    FactorState& dst = state_of(copy.get());
    dst.info = info;
    // The source's analysis and the pieces extracted from it are taken
    // together, with no Python code in between.
    const AnalysisRef held = src.analysis;
    if (!RT_ASSERT(held != nullptr, nullptr)) return RT_FAIL();
    if (!held) {
        raise_klu_error(kNotInitialised);
        return RT_FAIL();
    }
    Pieces cached;
    // Pieces are taken along only if they belong to the source's current numeric factorization.
    if (src.caches_current())
        for (int k = 0; k < kCacheCount; ++k) cached[k] = src.caches[k];
    auto fresh = std::make_shared<Analysis>();
    fresh->N = held->N;
    fresh->use_int32 = held->use_int32;
    fresh->is_real = held->is_real;
    fresh->itype = held->itype;
    fresh->dtype = held->dtype;
    bool ok = with_index(*held, [&]<class Int>(Variant<Int>& sv) -> bool {
        Variant<Int>& dv = fresh->variant<Int>();
        // The copy starts from the source's common block, with its settings and last statistics.
        dv.common = *sv.cm;
        dv.cm = &dv.common;
        // A status left by the source's last call is not the copy's concern.
        dv.cm->status = KLU_OK;
        if (!alloc_struct<Int>(dv.symbolic, dv.cm) || !copy_symbolic<Int>(dv.symbolic, sv.symbolic, dv.cm))
            return false;
        // A factor with only a symbolic analysis is copied without a numeric object.
        if (!sv.numeric) return true;
        dv.complex_numeric = sv.complex_numeric;
        return alloc_struct<Int>(dv.numeric, dv.cm) &&
               copy_numeric<Int>(dv.numeric, sv.numeric, dv.cm, held->is_real);
    });
    // On failure, fresh is released as it goes out of scope, and its Variants free the partly
    // copied library objects.
    if (!ok) return RT_FAIL();
    fresh->pattern = held->pattern;
    // A new stamp, with cache_stamp set to match, makes the copied pieces current for the copy.
    fresh->origin = fresh->stamp = new_stamp();
    dst.analysis = std::move(fresh);
    dst.cache_stamp = dst.analysis->stamp;
    for (int k = 0; k < kCacheCount; ++k) {
        if (!cached[k] || cached[k].get() == Py_None) continue;
        // Each cached piece is copied through its .copy method, so the two factors share no
        // arrays.
        Ref duplicate = rt::call_method(cached[k].get(), "copy", {});
        if (!duplicate) return RT_FAIL();
        dst.caches[k] = duplicate;
    }
    return copy.release();
}

// ---- descriptors and factor pieces -------------------------------------------------

PyObject* count_or_none(int64_t count) {
    // Negative counts stand for "not available" and read as None.
    if (count < 0) Py_RETURN_NONE;
    return PyLong_FromLongLong(count);
}

enum class Count { Lnz, Unz, Nzoff, Nblocks };

template <Count C>
PyObject* get_count(PyObject* self, void*) {
    FactorState& s = state_of(self);
    if (!s.analysis) Py_RETURN_NONE;
    int64_t value = with_index(*s.analysis, [&]<class Int>(Variant<Int>& v) -> int64_t {
        // nblocks needs only the symbolic object. The other counts need the numeric object and
        // read as None without one.
        if constexpr (C == Count::Nblocks) return v.symbolic ? v.symbolic->nblocks : -1;
        if (!v.numeric) return -1;
        if constexpr (C == Count::Lnz) return v.numeric->lnz;
        if constexpr (C == Count::Unz) return v.numeric->unz;
        return v.numeric->nzoff;
    });
    return count_or_none(value);
}

PyObject* get_is_numeric(PyObject* self, void*) {
    FactorState& s = state_of(self);
    return PyBool_FromLong(s.analysis && s.analysis->has_numeric());
}

// lnz and unz are read as attributes, so overrides apply; the result is None if either is None.
PyObject* get_nnz(PyObject* self, void*) {
    Ref lnz = Ref::steal(PyObject_GetAttrString(self, "lnz"));
    if (!lnz) return nullptr;
    if (lnz.get() == Py_None) Py_RETURN_NONE;
    Ref unz = Ref::steal(PyObject_GetAttrString(self, "unz"));
    if (!unz) return nullptr;
    if (unz.get() == Py_None) Py_RETURN_NONE;
    return PyNumber_Add(lnz.get(), unz.get());
}

PyObject* get_shape(PyObject* self, void*) { return shape_of(state_of(self).analysis.get()).release(); }

PyObject* get_itype(PyObject* self, void*) {
    FactorState& s = state_of(self);
    return s.analysis ? s.analysis->itype.newref() : Py_NewRef(Py_None);
}

PyObject* get_dtype(PyObject* self, void*) {
    FactorState& s = state_of(self);
    return s.analysis ? s.analysis->dtype.newref() : Py_NewRef(Py_None);
}

struct PieceGetter {
    Cache cache;
    const char* trace;
};

// Reading one piece when the caches are stale extracts all seven and caches them, so later reads
// of the others come from the cache.
PyObject* get_piece(PyObject* self, void* closure) {
    const PieceGetter& g = *static_cast<const PieceGetter*>(closure);
    FactorState& s = state_of(self);
    if (s.caches_current() && s.caches[g.cache].get() != Py_None) return s.caches[g.cache].newref();
    Pieces pieces;
    if (get_numeric(self, pieces) < 0) {
        rt::add_traceback(g.trace, __FILE__, __LINE__);
        return nullptr;
    }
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
    // The record is made on the first read and kept, so later reads return the same object,
    // updated in place.
    if (s.info.get() == Py_None) {
        Ref record = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&KLUInfoType)));
        if (!record) {
            rt::add_traceback("KLUFactor.info.__get__", __FILE__, __LINE__);
            return nullptr;
        }
        s.info = record;
    }
    Ref record = s.info;
    const AnalysisRef held = s.analysis;
    bool ok = !held || with_library(*held, [&]<class K>(Variant<typename K::Int>& v) -> bool {
        // The flop count refuses a missing numeric object; that refusal is no
        // failure of this read, so its status is not kept.
        int status = v.cm->status;
        K::flops(v.symbolic, v.numeric, v.cm);
        v.cm->status = status;
        // The record is refreshed from whichever of the symbolic and numeric objects exist.
        return update_info<typename K::Int>(record.get(), v.symbolic, v.numeric, v.cm);
    });
    if (!ok) {
        rt::add_traceback("KLUFactor.info.__get__", __FILE__, __LINE__);
        return nullptr;
    }
    return record.release();
}

// Read-only attributes: no entry has a setter.
PyGetSetDef factor_getset[] = {
    {"is_numeric", get_is_numeric, nullptr, nullptr, nullptr},
    {"lnz", get_count<Count::Lnz>, nullptr, nullptr, nullptr},
    {"unz", get_count<Count::Unz>, nullptr, nullptr, nullptr},
    {"nzoff", get_count<Count::Nzoff>, nullptr, nullptr, nullptr},
    {"nblocks", get_count<Count::Nblocks>, nullptr, nullptr, nullptr},
    {"nnz", get_nnz, nullptr, nullptr, nullptr},
    {"shape", get_shape, nullptr, nullptr, nullptr},
    {"itype", get_itype, nullptr, nullptr, nullptr},
    {"dtype", get_dtype, nullptr, nullptr, nullptr},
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

// is_numeric, shape, lnz and unz are read as attributes, so subclasses can change them; before a
// numeric factorization lnz and unz show as None. Example: "<KLUFactor numeric factor of dtype
// 'float64' with 'int32' indices:\n    L: (8, 8) with 16 stored elements ...>".
PyObject* factor_repr(PyObject* self) {
    FactorState& s = state_of(self);
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__"));
    Ref numeric = name ? Ref::steal(PyObject_GetAttrString(self, "is_numeric")) : Ref();
    int is_numeric = numeric ? PyObject_IsTrue(numeric.get()) : -1;
    if (is_numeric < 0) return nullptr;
    Ref shape = Ref::steal(PyObject_GetAttrString(self, "shape"));
    Ref lnz = shape ? Ref::steal(PyObject_GetAttrString(self, "lnz")) : Ref();
    Ref unz = lnz ? Ref::steal(PyObject_GetAttrString(self, "unz")) : Ref();
    if (!unz) return nullptr;
    Ref dtype = s.analysis ? s.analysis->dtype : rt::borrow(Py_None);
    Ref itype = s.analysis ? s.analysis->itype : rt::borrow(Py_None);
    return PyUnicode_FromFormat(
        "<%S %s factor of dtype '%S' with '%S' indices:\n    L: %S with %S stored elements\n    U: %S with %S "
        "stored elements>",
        name.get(), is_numeric ? "numeric" : "symbolic", dtype.get(), itype.get(), shape.get(), lnz.get(),
        shape.get(), unz.get());
}

// This order lets `L, U, p, q, r, F, blocks = lu` unpack a factor. The generator ends after the
// seventh item.
PyObject* factor_next(PyObject* self, Py_ssize_t index) {
    static const char* const kPieces[] = {"L", "U", "perm_r", "perm_c", "rscale", "F", "rblocks"};
    if (index >= 7) return nullptr;
    return PyObject_GetAttrString(self, kPieces[index]);
}

PyObject* factor_iter(PyObject* self) {
    return rt::make_generator("__iter__", "KLUFactor.__iter__", self, factor_next, RT_HERE).release();
}

}  // namespace

namespace {

// ---- the KLUFactor type and its methods ---------------------------------------------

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

// Docstring of the dispatcher that _init_symbolic's four variants share.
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

const char kCopyDoc[] = "Return a deep copy of the current KLUFactor object.";

// Docstring of the public factorize method.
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
const char kSolveKernelDoc[] = "Solve Ax = b.";
const char kTsolveKernelDoc[] = "Solve xA = b.";

const char kSolveDoc[] = R"(Solve a linear system using the KLU factorization.

Solves A x = b, or x A = b (that is, A^T x^T = b^T) with ``transpose=True``.

Parameters
----------
b : (N,) or (N, K) ndarray or sparse array
    The right-hand side; with ``transpose=True`` a 2-D b has shape (K, N),
    one right-hand side per row.
transpose : bool, optional
    Solve x A = b instead of A x = b.  For complex matrices this is the
    plain transpose.
rhs_batch_size : int, optional
    Only for a 2-D sparse b: the number of columns densified and solved at
    a time.  Larger batches trade memory for speed.

Returns
-------
x : ndarray or csc_array
    The solution, with the shape of b; sparse when b is sparse and 1-D when
    b is 1-D.
)";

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

#define KLU_I32 "int32_t[::1]"
#define KLU_I64 "int64_t[::1]"
#define KLU_D "double[::1]"
#define KLU_Z "double complex[::1]"
#define KLU_SIG_CSC(I, V) I "," I "," V
// The extraction signatures list the index and value arrays in parameter order. Rs is a double
// array in every variant and has no entry.
#define KLU_SIG_EXTRACT(I, V) I "," I "," V "," I "," I "," V "," I "," I "," V "," I "," I "," I
#define KLU_SIG_Z_EXTRACT(I, V) \
    I "," I "," V "," V "," I "," I "," V "," V "," I "," I "," V "," V "," I "," I "," I

// The four index|value variants of a type-generic method.
#define KLU_FOUR(var, name, qual, params, SIG, impl, doc)                                                           \
    const rt::FuncSpec var##_base{name, qual, params, nullptr, RT_HERE, rt::kExtMethod, doc};                        \
    const rt::FuncSpec var##_32d{name, qual "[" SIG(KLU_I32, KLU_D) "]", params, impl<int32_t, double>, RT_HERE,     \
                                 rt::kExtMethod, doc, qual};                                                         \
    const rt::FuncSpec var##_32z{name, qual "[" SIG(KLU_I32, KLU_Z) "]", params,                                    \
                                 impl<int32_t, std::complex<double>>, RT_HERE, rt::kExtMethod, doc, qual};           \
    const rt::FuncSpec var##_64d{name, qual "[" SIG(KLU_I64, KLU_D) "]", params, impl<int64_t, double>, RT_HERE,     \
                                 rt::kExtMethod, doc, qual};                                                         \
    const rt::FuncSpec var##_64z{name, qual "[" SIG(KLU_I64, KLU_Z) "]", params,                                    \
                                 impl<int64_t, std::complex<double>>, RT_HERE, rt::kExtMethod, doc, qual};

// Wrappers that give each implementation the <Int, Value> template form that KLU_FOUR
// instantiates.
template <class Int, class Value>
PyObject* factorize_arrays_impl(PyObject* const* a, PyObject* k) {
    return numeric_step_impl<Int, Value, NumericStep::Factor>(a, k);
}
template <class Int, class Value>
PyObject* refactorize_arrays_impl(PyObject* const* a, PyObject* k) {
    return numeric_step_impl<Int, Value, NumericStep::Refactor>(a, k);
}
template <class Int, class Value>
PyObject* rgrowth_arrays_impl(PyObject* const* a, PyObject* k) {
    return numeric_step_impl<Int, Value, NumericStep::Rgrowth>(a, k);
}
template <class Int, class Value>
PyObject* real_extract_impl(PyObject* const* a, PyObject* k) {
    return extract_impl<Int, Value, false>(a, k);
}
template <class Int, class Value>
PyObject* complex_extract_impl(PyObject* const* a, PyObject* k) {
    return extract_impl<Int, Value, true>(a, k);
}

const char kCscParams[] = "self, indptr, indices, data";
const char kExtractParams[] = "self, Lp, Li, Lx, Up, Ui, Ux, Fp, Fi, Fx, P, Q, Rs, R";
const char kZExtractParams[] = "self, Lp, Li, Lx, Lz, Up, Ui, Ux, Uz, Fp, Fi, Fx, Fz, P, Q, Rs, R";

KLU_FOUR(kInitSymbolic, "_init_symbolic", "KLUFactor._init_symbolic", "self, N, indptr, indices, data", KLU_SIG_CSC,
         init_symbolic_impl, kInitSymbolicDoc)
const rt::FuncSpec kCopy{"copy", "KLUFactor.copy", "self", copy_impl, RT_HERE, rt::kExtMethod, kCopyDoc};
const rt::FuncSpec kFactorize{"factorize", "KLUFactor.factorize", "self, A", factorize_impl, RT_HERE,
                              rt::kExtMethod, kFactorizeDoc};
KLU_FOUR(kFactorizeArrays, "_factorize", "KLUFactor._factorize", kCscParams, KLU_SIG_CSC, factorize_arrays_impl,
         kFactorizeArraysDoc)
KLU_FOUR(kRefactorize, "_refactorize", "KLUFactor._refactorize", kCscParams, KLU_SIG_CSC, refactorize_arrays_impl,
         kRefactorizeDoc)
const rt::FuncSpec kSolve{"solve", "KLUFactor.solve", "self, b, *, transpose, rhs_batch_size", solve_impl, RT_HERE,
                          rt::kExtMethod, kSolveDoc};
// The solve kernels dispatch on the value type of x alone; the index width comes from the analysis
// inside solve_kernel_impl.
const rt::FuncSpec kSolveKernel{"_solve", "KLUFactor._solve", "self, K, x", nullptr, RT_HERE,
                                rt::kExtMethod | rt::kNoneForwards, kSolveKernelDoc};
const rt::FuncSpec kSolveKernelD{"_solve", "KLUFactor._solve[" KLU_D "]", "self, K, x",
                                 solve_kernel_impl<double, false>, RT_HERE, rt::kExtMethod, kSolveKernelDoc,
                                 "KLUFactor._solve"};
const rt::FuncSpec kSolveKernelZ{"_solve", "KLUFactor._solve[" KLU_Z "]", "self, K, x",
                                 solve_kernel_impl<std::complex<double>, false>, RT_HERE, rt::kExtMethod,
                                 kSolveKernelDoc, "KLUFactor._solve"};
const rt::FuncSpec kTsolveKernel{"_tsolve", "KLUFactor._tsolve", "self, K, x", nullptr, RT_HERE,
                                 rt::kExtMethod | rt::kNoneForwards, kTsolveKernelDoc};
const rt::FuncSpec kTsolveKernelD{"_tsolve", "KLUFactor._tsolve[" KLU_D "]", "self, K, x",
                                  solve_kernel_impl<double, true>, RT_HERE, rt::kExtMethod, kTsolveKernelDoc,
                                  "KLUFactor._tsolve"};
const rt::FuncSpec kTsolveKernelZ{"_tsolve", "KLUFactor._tsolve[" KLU_Z "]", "self, K, x",
                                  solve_kernel_impl<std::complex<double>, true>, RT_HERE, rt::kExtMethod,
                                  kTsolveKernelDoc, "KLUFactor._tsolve"};
const rt::FuncSpec kCheckInput{"_check_input_matrix", "KLUFactor._check_input_matrix", "self, A, itype",
                               check_input_matrix_impl, RT_HERE, rt::kExtMethod, kCheckInputDoc};
KLU_FOUR(kRgrowth, "_rgrowth", "KLUFactor._rgrowth", kCscParams, KLU_SIG_CSC, rgrowth_arrays_impl, kRgrowthDoc)
KLU_FOUR(kExtract, "_extract", "KLUFactor._extract", kExtractParams, KLU_SIG_EXTRACT, real_extract_impl,
         kExtractDoc)
KLU_FOUR(kZExtract, "_z_extract", "KLUFactor._z_extract", kZExtractParams, KLU_SIG_Z_EXTRACT,
         complex_extract_impl, kZExtractDoc)

PyTypeObject KLUFactorType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "morlax.klu.KLUFactor";
    t.tp_basicsize = sizeof(KLUFactorObject);
    // GC support is needed because a factor holds Python objects: info, the caches and the
    // analysis's dtypes.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = kFactorDoc;
    t.tp_new = factor_new;
    t.tp_init = factor_init;
    t.tp_dealloc = factor_dealloc;
    t.tp_traverse = factor_traverse;
    t.tp_clear = factor_clear;
    t.tp_repr = factor_repr;
    t.tp_str = call_own_repr;
    t.tp_iter = factor_iter;
    t.tp_getset = factor_getset;
    return t;
}();

// Installs a dispatcher as a method; its variants check that self is a
// KLUFactor, like the plain methods.
bool install_dispatcher(PyTypeObject* type, const rt::FuncSpec& base, std::initializer_list<rt::Variant> variants,
                        std::initializer_list<rt::Decider> deciders) {
    // make_dispatcher builds one callable from the base spec and the variants; the deciders name
    // the parameters whose types select a variant.
    Ref dispatcher = rt::make_dispatcher(base, variants, deciders);
    if (!dispatcher) return false;
    Ref signatures = Ref::steal(PyObject_GetAttrString(dispatcher.get(), "__signatures__"));
    if (!signatures) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *variant;
    while (PyDict_Next(signatures.get(), &pos, &key, &variant)) rt::set_owner(variant, type);
    // The dispatcher is stored on the type under the base name; type_set takes the new reference.
    return rt::type_set(type, base.name, dispatcher.release());
}

bool install_generic(PyTypeObject* type, const rt::FuncSpec& base, const rt::FuncSpec& v32d,
                     const rt::FuncSpec& v32z, const rt::FuncSpec& v64d, const rt::FuncSpec& v64z,
                     std::initializer_list<rt::Decider> deciders) {
    // The keys pair an index type with a value type in the order the deciders list them.
    return install_dispatcher(type, base,
                              {{"int32_t|double", &v32d},
                               {"int32_t|double complex", &v32z},
                               {"int64_t|double", &v64d},
                               {"int64_t|double complex", &v64z}},
                              deciders);
}

// The CSC methods dispatch on indptr for the index width and on data for the value kind; the
// extraction methods dispatch on Lp and Lx. finish_type runs only when every installation
// succeeded. Pickling is refused because a factor holds library objects.
bool install_factor_methods() {
    PyTypeObject* t = &KLUFactorType;
    const rt::Decider csc[] = {{"indptr", rt::Kind::Index, 1}, {"data", rt::Kind::Value, 1}};
    // solve's keyword defaults: transpose False and rhs_batch_size 100.
    Ref solve_kwdefaults = Ref::steal(Py_BuildValue("{s:O,s:i}", "transpose", Py_False, "rhs_batch_size", 100));
    if (!solve_kwdefaults) return false;
    auto kernel = [&](const rt::FuncSpec& base, const rt::FuncSpec& d, const rt::FuncSpec& z) {
        return install_dispatcher(t, base, {{"double", &d}, {"double complex", &z}}, {{"x", rt::Kind::Value, 1}});
    };
    bool ok = install_generic(t, kInitSymbolic_base, kInitSymbolic_32d, kInitSymbolic_32z, kInitSymbolic_64d,
                              kInitSymbolic_64z, {csc[0], csc[1]}) &&
              rt::type_def(t, kCopy) && rt::type_def(t, kFactorize) &&
              install_generic(t, kFactorizeArrays_base, kFactorizeArrays_32d, kFactorizeArrays_32z,
                              kFactorizeArrays_64d, kFactorizeArrays_64z, {csc[0], csc[1]}) &&
              install_generic(t, kRefactorize_base, kRefactorize_32d, kRefactorize_32z, kRefactorize_64d,
                              kRefactorize_64z, {csc[0], csc[1]}) &&
              rt::type_def(t, kSolve, nullptr, solve_kwdefaults.get()) &&
              kernel(kSolveKernel, kSolveKernelD, kSolveKernelZ) &&
              kernel(kTsolveKernel, kTsolveKernelD, kTsolveKernelZ) && rt::type_def(t, kCheckInput) &&
              install_generic(t, kRgrowth_base, kRgrowth_32d, kRgrowth_32z, kRgrowth_64d, kRgrowth_64z,
                              {csc[0], csc[1]}) &&
              install_generic(t, kExtract_base, kExtract_32d, kExtract_32z, kExtract_64d, kExtract_64z,
                              {{"Lp", rt::Kind::Index, 1}, {"Lx", rt::Kind::Value, 1}}) &&
              install_generic(t, kZExtract_base, kZExtract_32d, kZExtract_32z, kZExtract_64d, kZExtract_64z,
                              {{"Lp", rt::Kind::Index, 1}, {"Lx", rt::Kind::Value, 1}}) &&
              rt::install_pickle_refusal(t,
                                         "self._cm,self._l_cm,self._l_numeric,self._l_symbolic,self._numeric,"
                                         "self._symbolic cannot be converted to a Python object for pickling");
    if (ok) rt::finish_type(t);
    return ok;
}

}  // namespace

namespace {

// ===========================================================================
// Module functions.

const char kKluFactorDoc[] = R"(Compute the LU factorization of a sparse matrix using KLU.

Parameters
----------
A : (N, N) sparse array
    The square matrix to factor: any object convertible to a CSC array.
control : KLUControl, optional
    Settings of the analysis and factorization.  When it is given, the
    keyword arguments are ignored.
**kwargs
    Settings of a new :class:`KLUControl` (for example ``tol=0.1`` or
    ``ordering="COLAMD"``), used only when ``control`` is None.

Returns
-------
factor : KLUFactor
    The numeric factorization L U + F = R P A Q of A.

Raises
------
KLUSingularMatrixWarning
    If A is singular (a warning: the factor is still returned).
ValueError
    If A is not square or not a valid sparse matrix.

See Also
--------
klu_solve, KLUFactor, KLUControl

Examples
--------
>>> import numpy as np
>>> from scipy.sparse import csc_array
>>> from morlax.klu import klu_factor
>>> rows = np.array([0, 1, 2, 3, 4, 5, 6, 3, 6, 1, 6, 0, 2, 5, 7, 4, 7,
...                  0, 1, 3, 7, 5, 6], dtype=np.int32)
>>> cols = np.array([0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 2, 3, 3, 4, 4, 5, 5,
...                  6, 6, 6, 6, 7, 7], dtype=np.int32)
>>> vals = np.ones(23)
>>> vals[:7] = np.arange(1.0, 8.0)
>>> A = csc_array((vals, (rows, cols)), shape=(8, 8))
>>> A.nnz
23
>>> lu = klu_factor(A)
>>> lu
<KLUFactor numeric factor of dtype 'float64' with 'int32' indices:
    L: (8, 8) with 16 stored elements
    U: (8, 8) with 17 stored elements>
>>> L, U, p, q, r, F, blocks = lu
>>> PAQ = (A[p][:, q] * r[:, np.newaxis]).toarray()
>>> np.allclose((L @ U + F).toarray(), PAQ)
True
>>> x = np.arange(8.0)
>>> np.allclose(lu.solve(A @ x), x)
True
)";

const char kKluSolveDoc[] = R"(Solve a linear system using KLU.

Factors A and solves A x = b (or x A = b with ``transpose=True``) in one
call.  When the factorization and the solve issue warnings, only the last
one is shown.

Parameters
----------
A : (N, N) sparse array
    The square matrix: any object convertible to a CSC array.
b : (N,) or (N, K) ndarray or sparse array
    The right-hand side; with ``transpose=True`` a 2-D b has shape (K, N).
control : KLUControl, optional
    Settings of the factorization.  When it is given, the keyword arguments
    are ignored.
transpose : bool, optional
    Solve x A = b instead of A x = b.
rhs_batch_size : int, optional
    For a 2-D sparse b, the number of columns solved at a time.
**kwargs
    Settings of a new :class:`KLUControl`, used only when ``control`` is
    None.

Returns
-------
x : ndarray or csc_array
    The solution, with the shape of b; sparse when b is sparse.

See Also
--------
klu_factor, KLUFactor.solve

Examples
--------
>>> import numpy as np
>>> from scipy.sparse import csc_array
>>> from morlax.klu import klu_solve
>>> rows = np.array([0, 1, 2, 3, 4, 5, 6, 3, 6, 1, 6, 0, 2, 5, 7, 4, 7,
...                  0, 1, 3, 7, 5, 6], dtype=np.int32)
>>> cols = np.array([0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 2, 3, 3, 4, 4, 5, 5,
...                  6, 6, 6, 6, 7, 7], dtype=np.int32)
>>> vals = np.ones(23)
>>> vals[:7] = np.arange(1.0, 8.0)
>>> A = csc_array((vals, (rows, cols)), shape=(8, 8))
>>> A.nnz
23
>>> x = np.arange(8.0)
>>> b = A @ x
>>> np.allclose(klu_solve(A, b), x)
True
)";

#ifdef MORLAX_TEST_HOOKS
// Test builds only: the `_testing` dict reaches native-only routines.
PyObject* handle_errors_hook(PyObject* const* args, PyObject*) {
    int status;
    // Lets a test pass any status through the translation.
    if (!rt::to_int(args[0], &status) || handle_errors(status) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

PyObject* fail_allocation_hook(PyObject* const* args, PyObject*) {
    long n;
    if (!rt::to_legacy_int(args[0], &n)) return RT_FAIL();
    // Arms the allocation counter that copy_malloc reads.
    g_fail_allocation = n;
    Py_RETURN_NONE;
}

PyObject* names_hook(PyObject* const* args, PyObject*) {
    int code;
    if (!rt::to_int(args[0], &code)) return RT_FAIL();
    // Translates one code with both name functions at once.
    Ref ordering = ordering_name(code), scale = scale_name(code);
    if (!ordering || !scale) return RT_FAIL();
    return PyTuple_Pack(2, ordering.get(), scale.get());
}

const rt::FuncSpec kHandleErrorsHook{"handle_errors", "_testing.handle_errors", "status", handle_errors_hook,
                                     RT_HERE};
const rt::FuncSpec kFailAllocationHook{"fail_allocation", "_testing.fail_allocation", "n", fail_allocation_hook,
                                       RT_HERE};
const rt::FuncSpec kNamesHook{"code_names", "_testing.code_names", "code", names_hook, RT_HERE};

bool bind_test_hooks(rt::Init& init) {
    Ref handle = rt::make_function(kHandleErrorsHook);
    Ref fail = rt::make_function(kFailAllocationHook);
    Ref names = rt::make_function(kNamesHook);
    if (!handle || !fail || !names) return false;
    return init.bind("_testing", Py_BuildValue("{s:O,s:O,s:O}", "handle_errors", handle.get(), "fail_allocation",
                                               fail.get(), "code_names", names.get()));
}
#endif

bool check_control(PyObject* control) {
    // None or any KLUControl, subclasses included, is accepted.
    if (control == Py_None || PyObject_TypeCheck(control, &KLUControlType)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "control",
                 KLUControlType.tp_name, Py_TYPE(control)->tp_name);
    return false;
}

Ref control_from(PyObject* control, PyObject* kwargs) {
    // A given control is used as it is, and the keyword arguments are dropped. Otherwise
    // KLUControl(**kwargs) is built, so an unknown name raises that constructor's KeyError.
    if (control != Py_None) return rt::borrow(control);
    Ref empty = Ref::steal(PyTuple_New(0));
    return empty ? Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(&KLUControlType), empty.get(), kwargs))
                 : Ref();
}

Ref new_factor(PyObject* A, PyObject* control) {
    // Calling the type runs tp_new and tp_init, and tp_init makes the analysis.
    return Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&KLUFactorType), A, control, nullptr));
}

PyObject* klu_factor_impl(PyObject* const* args, PyObject* kwargs) {
    PyObject* A = args[0];
    if (!check_control(args[1])) return RT_FAIL();
    Ref control = control_from(args[1], kwargs);
    Ref factor = control ? new_factor(A, control.get()) : Ref();
    // factorize returns the factor, which becomes the result.
    Ref result = factor ? rt::call_method(factor.get(), "factorize", {A}) : Ref();
    return result ? result.release() : RT_FAIL();
}

PyObject* klu_solve_impl(PyObject* const* args, PyObject* kwargs) {
    PyObject* A = args[0];
    PyObject* b = args[1];
    int transpose = rt::truth(args[3]);
    int64_t batch;
    if (transpose < 0 || !rt::to_int64(args[4], &batch) || !check_control(args[2])) return RT_FAIL();
    Ref control = control_from(args[2], kwargs);
    if (!control) return RT_FAIL();
    // Warnings from the factorization and the solve are captured together; capture.exit is told
    // whether the solve produced a result.
    rt::WarningCapture capture;
    if (!capture.enter()) return RT_FAIL();
    Ref x;
    {
        // The factor and the intermediate objects are released at the end of this block, before
        // the capture ends.
        Ref factor = new_factor(A, control.get());
        Ref factored = factor ? rt::call_method(factor.get(), "factorize", {A}) : Ref();
        Ref solve = factored ? Ref::steal(PyObject_GetAttrString(factored.get(), "solve")) : Ref();
        Ref batch_obj = Ref::steal(PyLong_FromLongLong(batch));
        if (solve && batch_obj)
            x = rt::call(solve.get(), {b},
                         {{"transpose", transpose ? Py_True : Py_False}, {"rhs_batch_size", batch_obj.get()}});
    }
    if (!capture.exit(bool(x))) return RT_FAIL();
    return x.release();
}

const rt::FuncSpec kKluFactor{"klu_factor", "klu_factor", "A, *, control, **kwargs", klu_factor_impl, RT_HERE,
                              rt::kPlain, kKluFactorDoc};
const rt::FuncSpec kKluSolve{"klu_solve", "klu_solve",
                             "A, b, *, control, transpose, rhs_batch_size, **kwargs", klu_solve_impl, RT_HERE,
                             rt::kPlain, kKluSolveDoc};

// ===========================================================================
// Module start-up.

const char kModuleDoc[] = R"(
===========================================================
KLU Sparse LU Decomposition (:mod:`morlax.klu`)
===========================================================

.. currentmodule:: morlax.klu

.. versionadded:: 0.5.0

An interface to the SuiteSparse `KLU <https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/KLU>`_
package, which computes the LU factorization and solves systems of equations
for sparse, possibly non-symmetric, indefinite matrices.

Function Interface
==================

.. autosummary::
   :toctree: generated/
   :nosignatures:

   klu_solve - Solve a linear system using the KLU factorization.

Object Interface
================

.. autosummary::
   :toctree: generated/
   :nosignatures:

   klu_factor - Compute the LU factorization of a sparse matrix.
   KLUFactor - An object-oriented interface to KLU.
   KLUInfo - A dataclass to return KLU info.
   KLUControl - A dataclass to set KLU control parameters.

.. _klu-exceptions:

Warnings and Exceptions
=======================

.. autosummary::
   :toctree: generated/

   KLUWarning
   KLUSingularMatrixWarning

   KLUError
   KLUOutOfMemoryError
   KLUInvalidError
   KLUOverflowError

References
==========

* `SuiteSparse homepage <https://people.engr.tamu.edu/davis/suitesparse.html>`_
* `SuiteSparse KLU <https://github.com/DrTimothyAldenDavis/SuiteSparse/tree/dev/KLU>`_
)";

// Readies the type and adds it to the module under name with a new reference.
bool bind_type(PyObject* module, PyTypeObject* type, const char* name) {
    if (PyType_Ready(type) < 0) return false;
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

int prepare(PyObject* module) {
    // The tables hold None until exec_module fills them.
    g_klu_errors = g_klu_scales = g_klu_orderings = g_control_fields = rt::borrow(Py_None);
    if (PyArray_ImportNumPyAPI() < 0) return RT_FAIL_INT();
    if (!rt::record_type_prepare(&KLUInfoType, kInfoSpec) || !bind_type(module, &KLUInfoType, "KLUInfo") ||
        !bind_type(module, &KLUControlType, "KLUControl") || !bind_type(module, &KLUFactorType, "KLUFactor"))
        return RT_FAIL_INT();
    if (!rt::set_init_doc(&KLUFactorType, kFactorInitDoc)) return RT_FAIL_INT();
    g_control_init = rt::make_function(kControlInit);
    // KLUFactor.__init__ takes a tuple of defaults, which makes control default to None.
    g_factor_init = rt::make_function(kFactorInit, Py_BuildValue("(O)", Py_None));
    if (!g_control_init || !g_factor_init) return RT_FAIL_INT();
    // Records the owning type of each __init__ function.
    rt::set_owner(g_control_init.get(), &KLUControlType);
    rt::set_owner(g_factor_init.get(), &KLUFactorType);
    // The arrays this module makes and reads must be the running NumPy's.
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    Ref ndarray = numpy ? Ref::steal(PyObject_GetAttrString(numpy.get(), "ndarray")) : Ref();
    Ref dtype = numpy ? Ref::steal(PyObject_GetAttrString(numpy.get(), "dtype")) : Ref();
    if (!ndarray || !dtype) return RT_FAIL_INT();
    if (ndarray.get() != reinterpret_cast<PyObject*>(&PyArray_Type) ||
        dtype.get() != reinterpret_cast<PyObject*>(&PyArrayDescr_Type)) {
        PyErr_SetString(PyExc_ImportError, "numpy.ndarray or numpy.dtype is not the type this module was built for.");
        return RT_FAIL_INT();
    }
    return 0;
}

bool build_error_table() {
    // Status 1 maps to the singular-matrix warning and -2 to -4 to the error subclasses; any other
    // status falls to the KLUError text in translate_status.
    static const rt::StatusRow entries[] = {
        {1, "KLUSingularMatrixWarning", "The matrix is singular."},
        {-2, "KLUOutOfMemoryError", "KLU ran out of memory."},
        {-3, "KLUInvalidError", "An invalid input was provided to KLU."},
        {-4, "KLUOverflowError", "The matrix is too large for KLU to handle."},
    };
    Ref table = rt::status_table(entries);
    if (!table) return false;
    g_klu_errors = table;
    return true;
}

bool build_name_tables() {
    // The codes match ordering_name and scale_name. lookup_code lists these keys in its messages,
    // and control_init_impl and the KLUControl iterator use g_control_fields.
    g_klu_scales = Ref::steal(Py_BuildValue("{s:i,s:i,s:i,s:i}", "none_no_check", -1, "none", 0, "sum", 1, "max", 2));
    g_klu_orderings =
        Ref::steal(Py_BuildValue("{s:i,s:i,s:i,s:i}", "AMD", 0, "COLAMD", 1, "user_perm", 2, "user_func", 3));
    g_control_fields = Ref::steal(Py_BuildValue("[ssssssss]", "tol", "memgrow", "initmem_amd", "initmem", "maxwork",
                                                "btf", "ordering", "scale"));
    return g_klu_scales && g_klu_orderings && g_control_fields;
}

bool build_test_registry(rt::Init& init) {
    // Maps the test keys of klu_factor and klu_solve to their docstrings under __test__, where
    // doctest finds their examples.
    Ref registry = Ref::steal(PyDict_New());
    if (!registry) return false;
    for (const char* name : {"klu_factor", "klu_solve"}) {
        PyObject* func = rt::global_borrowed(name);
        Ref key = func ? rt::test_key(func) : Ref();
        Ref doc = func ? Ref::steal(PyObject_GetAttrString(func, "__doc__")) : Ref();
        if (!key || !doc || PyDict_SetItem(registry.get(), key.get(), doc.get()) < 0) return false;
    }
    return init.bind("__test__", registry);
}

// Exception classes are defined before build_error_table, and base classes before subclasses,
// because each subclass looks its base up among the module globals. KLUOutOfMemoryError and
// KLUOverflowError also derive from the built-in MemoryError and OverflowError.
int exec_module(rt::Init& init) {
    RT_STMT(init, init.from_import("copy", "deepcopy"));
    RT_STMT(init, init.import_as("numpy", "np"));
    RT_STMT(init, init.from_import("scipy.sparse", "issparse") && init.from_import("scipy.sparse", "csc_array") &&
                      init.from_import("scipy.sparse", "hstack"));
    RT_STMT(init, init.import_as("warnings", "warnings"));
    RT_STMT(init, init.from_import("utils", "validate_csc_input", 1));
    RT_STMT(init, init.bind("__all__", Py_BuildValue("[sssssssssss]", "KLUWarning", "KLUSingularMatrixWarning",
                                                     "KLUError", "KLUOutOfMemoryError", "KLUInvalidError",
                                                     "KLUOverflowError", "KLUInfo", "KLUControl", "KLUFactor",
                                                     "klu_factor", "klu_solve")));
    RT_STMT(init, rt::def_exception(init, "KLUWarning", {PyExc_Warning}, "Base warning for KLU-related warnings."));
    RT_STMT(init, rt::def_exception(init, "KLUSingularMatrixWarning", {rt::global_borrowed("KLUWarning")},
                                    "Warning raised when a singular matrix is encountered."));
    RT_STMT(init, rt::def_exception(init, "KLUError", {PyExc_Exception}, "Base exception for KLU-related errors."));
    RT_STMT(init, rt::def_exception(init, "KLUOutOfMemoryError", {PyExc_MemoryError, rt::global_borrowed("KLUError")},
                                    "Exception raised when KLU runs out of memory."));
    RT_STMT(init, rt::def_exception(init, "KLUInvalidError", {rt::global_borrowed("KLUError")},
                                    "Exception raised for invalid inputs to KLU."));
    RT_STMT(init, rt::def_exception(init, "KLUOverflowError", {PyExc_OverflowError, rt::global_borrowed("KLUError")},
                                    "Exception raised when KLU encounters an overflow."));
    RT_STMT(init, build_error_table());
    // The record's repr guard is per thread; the module needs threading.
    RT_STMT(init, Ref::steal(PyImport_ImportModule("threading")) && rt::record_type_finish(&KLUInfoType));
    RT_STMT(init, build_name_tables());
    // KLUControl is made to refuse pickling before finish_type.
    RT_STMT(init, rt::install_pickle_refusal(&KLUControlType, "no default __reduce__ due to non-trivial construction"));
    rt::finish_type(&KLUControlType);
    RT_STMT(init, install_factor_methods());
    {
        // control defaults to None for klu_factor; klu_solve below also defaults transpose to
        // False and rhs_batch_size to 100.
        Ref kw = Ref::steal(Py_BuildValue("{s:O}", "control", Py_None));
        RT_STMT(init, kw && rt::def(init, kKluFactor, nullptr, kw.get()));
    }
    {
        Ref kw = Ref::steal(Py_BuildValue("{s:O,s:O,s:i}", "control", Py_None, "transpose", Py_False,
                                          "rhs_batch_size", 100));
        RT_STMT(init, kw && rt::def(init, kKluSolve, nullptr, kw.get()));
    }
    RT_STMT(init, init.bind("_unpickle_KLUInfo", rt::record_unpickle_function(&KLUInfoType)));
    RT_STMT(init, build_test_registry(init));
#ifdef MORLAX_TEST_HOOKS
    RT_STMT(init, bind_test_hooks(init));
#endif
    return 0;
}

// Besides the body, the config carries prepare, which readies the types and checks the NumPy
// types.
const rt::ModuleConfig kConfig{"klu", kModuleDoc, exec_module, __FILE__, prepare};

}  // namespace

// Entry point that the interpreter looks up by the module name.
PyMODINIT_FUNC PyInit_klu(void) { return rt::module_init(kConfig); }
