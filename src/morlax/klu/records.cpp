// KLUControl and KLUInfo: the settings a caller lays over the library's
// defaults, and the statistics of the last analysis and factorization.
#include "klu/klu.hpp"
#include "runtime/record_type.hpp"

namespace morlax::klu {

// The names the records show for the library's codes.
Ref ordering_name(int code) {
    // Maps the library's ordering codes 0 to 3 to their names; any other code gives the empty
    // string. Both the KLUControl getter and update_info show orderings through this.
    switch (code) {
        case 0: return rt::str("AMD");
        case 1: return rt::str("COLAMD");
        case 2: return rt::str("user_perm");
        case 3: return rt::str("user_func");
        default: return rt::str("");
    }
}

// Maps the scale codes -1 to 2 to their names. Any other code, including a setting's "not set"
// marker, shows as "unknown".
Ref scale_name(int code) {
    switch (code) {
        case -1: return rt::str("none_no_check");
        case 0: return rt::str("none");
        case 1: return rt::str("sum");
        case 2: return rt::str("max");
        default: return rt::str("unknown");
    }
}

namespace {

// ===========================================================================
// KLUControl: the eight settings a caller may lay over the library defaults.

const char kControlDoc[] = R"(A dataclass to set KLU control parameters.

Every setting starts unset; an unset setting keeps the library's default
when a factor is built.  Assigning None makes a setting unset again.  A
value outside a setting's range, NaN included, is refused (ValueError)
when it is set.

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
    estimated nnz(L) + n; greater than 1.  Default 1.2.  A multiple whose
    memory the index type cannot count (infinity included) acts as the
    largest it can.
initmem : float
    Initial memory for L and U with other orderings, as a multiple of
    nnz(A) + n; greater than 0.  Default 10.  A multiple whose memory the
    index type cannot count (infinity included) acts as the largest it can.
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

// Markers a field holds while unset. reset_control copies them into the object's none_float and
// none_int, and the getters and setters compare against those copies rather than against these
// constants.
constexpr double kUnsetReal = -999.0;
constexpr int32_t kUnsetInt = -999;
// Stores the markers first and then copies them into every field, so each setting reads back as
// None. Both control_new and __init__ call this, so running __init__ again drops the settings made
// before.
void reset_control(KLUControlObject* c) {
    c->none_float = kUnsetReal;
    c->none_int = kUnsetInt;
    c->tol = c->memgrow = c->initmem_amd = c->initmem = c->maxwork = c->none_float;
    c->btf = c->ordering = c->scale = c->none_int;
}

// Resets right after allocation, so an object that never runs __init__ still shows every setting
// as unset.
PyObject* control_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) reset_control(as_control(self));
    return self;
}

// Deleting a setting's attribute is refused with NotImplementedError; the -1 is the setter
// protocol's failure value.
int refuse_delete() {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
}

// Real settings: how each one is checked before it is stored.
struct RealSetting {
    // Byte offset of the double field within KLUControlObject; real_field reads and writes through
    // it.
    size_t offset;
    // kUnitRange checks the fixed range [0, 1] and ignores bound; kAbove requires the value to be
    // strictly greater than bound; kAny accepts every value, so it needs no message.
    enum Check { kUnitRange, kAbove, kAny } check;
    double bound;
    const char* message;
};

// Each of these tables reaches get_real and set_real as the getset closure of its attribute.
const RealSetting kTol{offsetof(KLUControlObject, tol), RealSetting::kUnitRange, 0.0,
                       "tol must be a float in the range [0, 1]."};
const RealSetting kMemgrow{offsetof(KLUControlObject, memgrow), RealSetting::kAbove, 1.0,
                           "memgrow must be a float greater than 1.0."};
const RealSetting kInitmemAmd{offsetof(KLUControlObject, initmem_amd), RealSetting::kAbove, 1.0,
                              "initmem_amd must be a float greater than 1.0."};
const RealSetting kInitmem{offsetof(KLUControlObject, initmem), RealSetting::kAbove, 0.0,
                           "initmem must be a float greater than 0.0."};
const RealSetting kMaxwork{offsetof(KLUControlObject, maxwork), RealSetting::kAny, 0.0, nullptr};

// Turns the object pointer plus the setting's offset into a reference to its double. It relies on
// self being a KLUControlObject.
double& real_field(PyObject* self, const RealSetting& s) {
    return *reinterpret_cast<double*>(reinterpret_cast<char*>(self) + s.offset);
}

// 1 when `value op bound` is true; a TypeError of the comparison counts as a
// refused value.
int compare_refuses(PyObject* value, double bound, int op, const char* message) {
    // Returns 1 when the value is refused (with ValueError set), 0 when it passes, and -1 on any
    // other error. For example, "abc" < 0.0 raises TypeError, which is cleared and reported as the
    // setting's ValueError instead.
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

// A field still holding the marker reads as None. Any other value is returned as a float.
PyObject* get_real(PyObject* self, void* closure) {
    const RealSetting& s = *static_cast<const RealSetting*>(closure);
    double v = real_field(self, s);
    if (v == as_control(self)->none_float) Py_RETURN_NONE;
    return PyFloat_FromDouble(v);
}

// The value is compared in its own Python type before it is converted. For tol=1.5 the check 1.5 >
// 1.0 is true, so the setter refuses it; for memgrow=1 the check 1 <= 1.0 refuses it.
int set_real(PyObject* self, PyObject* value, void* closure) {
    const RealSetting& s = *static_cast<const RealSetting*>(closure);
    if (!value) return refuse_delete();
    if (value == Py_None) {
        real_field(self, s) = as_control(self)->none_float;
        return 0;
    }
    // The unit range takes two comparisons, the lower bound first. Any nonzero result, whether a
    // refusal or an error, stops the setter.
    if (s.check == RealSetting::kUnitRange) {
        if (compare_refuses(value, 0.0, Py_LT, s.message) != 0) return -1;
        if (compare_refuses(value, 1.0, Py_GT, s.message) != 0) return -1;
    } else if (s.check == RealSetting::kAbove) {
        if (compare_refuses(value, s.bound, Py_LE, s.message) != 0) return -1;
    }
    // A failed conversion returns -1 straight away, leaving the field holding its earlier value.
    double v;
    if (!rt::to_double(value, &v)) return -1;
    // The comparisons are the value's own; the number stored is what its
    // conversion gave, so that is checked too, as a range it must lie in:
    // NaN compares neither below nor above a bound, and the library would
    // take it for a setting (a NaN tol pivots as 1.0).
    const bool in_range = s.check == RealSetting::kUnitRange ? (v >= 0.0 && v <= 1.0)
                          : s.check == RealSetting::kAbove   ? v > s.bound
                                                             : true;
    if (!in_range) {
        PyErr_SetString(PyExc_ValueError, s.message);
        return -1;
    }
    // The field is written only after every check has passed, so a refused value never replaces
    // the earlier setting.
    real_field(self, s) = v;
    return 0;
}

// Any nonzero stored code reads as True, and the marker reads as None.
PyObject* get_btf(PyObject* self, void*) {
    KLUControlObject* c = as_control(self);
    if (c->btf == c->none_int) Py_RETURN_NONE;
    return PyBool_FromLong(c->btf != 0);
}

// The setters of the integer settings: deleting is refused, None stores the
// "not set" marker and anything else goes through `to_code`.
template <class ToCode>
int set_int_setting(PyObject* self, PyObject* value, int32_t KLUControlObject::*field, ToCode to_code) {
    // The field is written only after to_code has succeeded, so a failed conversion leaves the old
    // value in place.
    KLUControlObject* c = as_control(self);
    if (!value) return refuse_delete();
    if (value == Py_None) {
        c->*field = c->none_int;
        return 0;
    }
    int32_t code;
    if (!to_code(value, &code)) return -1;
    c->*field = code;
    return 0;
}

// Uses the object's truth value, so any object is accepted; "yes" stores 1 and 0 stores 0. A -1
// from rt::truth is an error and stores nothing.
int set_btf(PyObject* self, PyObject* value, void*) {
    return set_int_setting(self, value, &KLUControlObject::btf, [](PyObject* v, int32_t* code) {
        int on = rt::truth(v);
        *code = on;
        return on >= 0;
    });
}

// release hands the new string reference to the caller, as the getter protocol requires.
PyObject* get_ordering(PyObject* self, void*) { return ordering_name(as_control(self)->ordering).release(); }
PyObject* get_scale(PyObject* self, void*) { return scale_name(as_control(self)->scale).release(); }

// Looks a setting name up in one of the name tables; an unknown name is a
// ValueError that lists the accepted ones.
bool lookup_code(PyObject* table, PyObject* value, const char* setting, int32_t* code) {
    // The table maps names to codes. An error other than KeyError, such as TypeError for an
    // unhashable value, passes through unchanged.
    Ref found = Ref::steal(PyObject_GetItem(table, value));
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
        // The KeyError is taken off the error state and kept as the context of the ValueError
        // raised next.
        PyObject* key_error = rt::fetch_exception();
        Ref context = Ref::steal(key_error);
        Ref keys = Ref::steal(PySequence_List(table));
        Ref message = keys ? Ref::steal(PyUnicode_FromFormat("Invalid value for '%s': %S. Expected one of %S", setting,
                                                             value, keys.get()))
                           : Ref();
        // If the list of keys or the message cannot be built, that failure's own error is reported
        // instead of the ValueError.
        if (message) rt::raise_with_context(PyExc_ValueError, message.get(), context.get());
        return false;
    }
    // The code found in the table must be a Python int. It is narrowed to int32 for the field.
    long v = PyLong_AsLong(found.get());
    if (v == -1 && PyErr_Occurred()) return false;
    *code = static_cast<int32_t>(v);
    return true;
}

int set_ordering(PyObject* self, PyObject* value, void*) {
    return set_int_setting(self, value, &KLUControlObject::ordering, [](PyObject* v, int32_t* code) {
        // The two user orderings are caught by name before the table lookup, so they raise
        // NotImplementedError whether or not the table lists them.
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

// An unknown scale name raises ValueError listing the accepted names.
int set_scale(PyObject* self, PyObject* value, void*) {
    return set_int_setting(self, value, &KLUControlObject::scale, [](PyObject* v, int32_t* code) {
        return lookup_code(g_klu_scales.get(), v, "scale", code);
    });
}

// The const_cast is needed only because the closure slot is void*; set_real reads through it and
// never writes.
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

// self is the only positional parameter; every setting must arrive as a keyword.
struct ControlInitArgs {
    static constexpr char kParams[] = "self, **kwargs";
    RT_POSITIONS(self);
};

PyObject* control_init_impl(PyObject* const* args, PyObject* kwargs) {
    PyObject* self = args[ControlInitArgs::self];
    // Every call starts from all settings unset, so KLUControl(tol=0.01) keeps nothing from an
    // earlier initialisation.
    reset_control(as_control(self));
    if (!kwargs) Py_RETURN_NONE;
    Ref settings = rt::items(kwargs);
    if (!settings) return RT_FAIL();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(settings.get()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(PyTuple_GET_ITEM(settings.get(), i), 0);
        PyObject* value = PyTuple_GET_ITEM(PyTuple_GET_ITEM(settings.get(), i), 1);
        // Only a settable attribute of the class counts as a setting.
        PyObject* descr = _PyType_Lookup(Py_TYPE(self), name);
        if (!descr || !Py_TYPE(descr)->tp_descr_set) {
            Ref message = Ref::steal(PyUnicode_FromFormat("Invalid control parameter: %S. Expected one of %S", name,
                                                          g_control_fields.get()));
            if (message) PyErr_SetObject(PyExc_KeyError, message.get());
            return RT_FAIL();
        }
        // Settings are applied in keyword order through the same setters as attribute assignment.
        // If one fails, the settings applied before it remain.
        if (PyObject_SetAttr(self, name, value) < 0) return RT_FAIL();
    }
    Py_RETURN_NONE;
}

const rt::FuncSpec kControlInit{"__init__", "KLUControl.__init__", ControlInitArgs::kParams, control_init_impl,
                                RT_HERE, rt::kExtMethod};
rt::ModuleRef g_control_init;

// tp_init forwards to the function object built in ready_record_types, so that object must exist
// before any KLUControl is initialised.
int control_init(PyObject* self, PyObject* args, PyObject* kwds) {
    return rt::call_init(g_control_init.get(), self, args, kwds);
}

// Produces one (name, value) pair per field, in the order of g_control_fields. Past the last field
// it returns null with no error set; a failed getattr returns null with the error set.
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

// Builds "Name(\n    tol=None,\n    ...\n)" from the iteration pairs. The type's __name__ is used,
// so a subclass shows its own name.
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
    // PyIter_Next returns null both at the end and on error, so this check tells the two apart.
    if (PyErr_Occurred()) return nullptr;
    Ref separator = rt::str(",\n    ");
    Ref body = separator ? Ref::steal(PyUnicode_Join(separator.get(), lines.get())) : Ref();
    Ref name = rt::attr(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
    if (!body || !name) return nullptr;
    return PyUnicode_FromFormat("%S(\n    %U\n)", name.get(), body.get());
}

}  // namespace

bool check_control(PyObject* control) {
    // Accepts None or an instance of KLUControl, subclasses included. The %.200s format truncates
    // very long type names in the TypeError.
    if (control == Py_None || PyObject_TypeCheck(control, &KLUControlType)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "control",
                 KLUControlType.tp_name, Py_TYPE(control)->tp_name);
    return false;
}

// str delegates to repr, so print shows the multi-line form.
PyTypeObject KLUControlType = rt::static_type({
    .name = "morlax.klu.KLUControl",
    .basicsize = sizeof(KLUControlObject),
    .doc = kControlDoc,
    .new_ = control_new,
    .init = control_init,
    .repr = control_repr,
    .str = rt::str_from_repr,
    .iter = control_iter,
    .getset = control_getset,
});

namespace {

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
    The ratio of the smallest to the largest pivot magnitude,
    min(abs(diag(U))) / max(abs(diag(U))), of the scaled matrix: a cheap
    proxy for the reciprocal of the condition number, not an estimate of
    it.  It reads the pivots only and can be far off: an ill-conditioned
    matrix may have pivots of one size and a ratio near 1, and then no
    warning.  A solve warns when it is below N times the machine epsilon,
    and raises when it is zero.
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
    // The order of these positions must match kInfoFields, because update_info writes fields by
    // position.
    kInfoNoffdiag, kInfoNrealloc, kInfoRcond, kInfoSingularCol, kInfoRgrowth, kInfoFlops, kInfoNblocks,
    kInfoOrdering, kInfoScale, kInfoLnz, kInfoUnz, kInfoNzoff, kInfoTol, kInfoMempeak,
};

// rcond, rgrowth and tol have kind Any and are annotated as double | None; the other fields are
// ints or strings.
constexpr rt::RecordField kInfoFields[] = {
    {"noffdiag", rt::FieldKind::Int, "int | None"},     {"nrealloc", rt::FieldKind::Int, "int | None"},
    {"rcond", rt::FieldKind::Any, "double | None"},     {"singular_col", rt::FieldKind::Int, "int | None"},
    {"rgrowth", rt::FieldKind::Any, "double | None"},   {"flops", rt::FieldKind::Int, "int | None"},
    {"nblocks", rt::FieldKind::Int, "int | None"},      {"ordering", rt::FieldKind::Str, "str | None"},
    {"scale", rt::FieldKind::Str, "str | None"},        {"lnz", rt::FieldKind::Int, "int | None"},
    {"unz", rt::FieldKind::Int, "int | None"},          {"nzoff", rt::FieldKind::Int, "int | None"},
    {"tol", rt::FieldKind::Any, "double | None"},       {"mempeak", rt::FieldKind::Int, "int | None"},
};

// record_type_prepare consumes this spec in ready_record_types, together with the unpickle
// function's name.
const rt::RecordSpec kInfoSpec{"KLUInfo",
                               kInfoDoc,
                               kInfoFields,
                               "_unpickle_KLUInfo",
                               {0x47289fb, 0xb171846, 0x4a589cc},
                               /*repr_guard=*/true,
                               /*gc_tracks_any_fields=*/true};

}  // namespace

PyTypeObject KLUInfoType = [] {
    // Only the name is set here. record_type_prepare fills in the rest of the type from kInfoSpec
    // before the type is bound to the module.
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "morlax.klu.KLUInfo";
    return t;
}();

template <class Int>
bool update_info(PyObject* record, typename KluIndexTraits<Int>::Symbolic* symbolic,
                 typename KluIndexTraits<Int>::Numeric* numeric, typename KluIndexTraits<Int>::Common* common) {
    // Writes each field from whichever of common, symbolic and numeric is non-null; a null pointer
    // leaves its fields as they were. The first failed write returns false, and fields written
    // before it keep their new values.
    auto put = [&](Py_ssize_t field, PyObject* value) { return rt::record_put(record, field, Ref::steal(value)); };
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
    if (symbolic && !put(kInfoNblocks, PyLong_FromLongLong(symbolic->nblocks))) return false;
    if (numeric) {
        if (!put(kInfoLnz, PyLong_FromLongLong(numeric->lnz)) || !put(kInfoUnz, PyLong_FromLongLong(numeric->unz)) ||
            !put(kInfoNzoff, PyLong_FromLongLong(numeric->nzoff)))
            return false;
    }
    return true;
}

// Explicit instantiations for both index widths. They let other translation units call update_info
// without seeing its definition.
template bool update_info<int32_t>(PyObject*, KluIndexTraits<int32_t>::Symbolic*,
                                   KluIndexTraits<int32_t>::Numeric*, KluIndexTraits<int32_t>::Common*);
template bool update_info<int64_t>(PyObject*, KluIndexTraits<int64_t>::Symbolic*,
                                   KluIndexTraits<int64_t>::Numeric*, KluIndexTraits<int64_t>::Common*);

bool ready_record_types(PyObject* module) {
    // The KLUInfo type is prepared from its spec before it is bound. Any failure stops the setup,
    // and the remaining steps are skipped.
    if (!rt::record_type_prepare(&KLUInfoType, kInfoSpec) || !bind_type(module, &KLUInfoType, "KLUInfo") ||
        !bind_type(module, &KLUControlType, "KLUControl"))
        return false;
    g_control_init = rt::make_function(kControlInit);
    if (!g_control_init) return false;
    // Ties the __init__ function to KLUControlType, after which control_init can forward every
    // construction to it.
    rt::set_owner(g_control_init.get(), &KLUControlType);
    return true;
}

}  // namespace morlax::klu
