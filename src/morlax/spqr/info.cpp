// SPQRInfo: the frozen statistics record filled from a CHOLMOD common block,
// with dataclass metadata, value coercion, equality, hashing and pickling
// under a layout checksum.
#include "spqr.hpp"
#include "runtime/record_type.hpp"

namespace morlax::spqr {
namespace {

enum class Kind { Int, Float, Str };

struct Field {
    const char* name;
    Kind kind;
    const char* type;  // the dataclass field type
};

// Declaration order.
constexpr int kFieldCount = 16;
constexpr Field kFields[kFieldCount] = {
    {"nnzR_upper_bound", Kind::Int, "int | None"},  {"nnzH_upper_bound", Kind::Int, "int | None"},
    {"nf", Kind::Int, "int | None"},                {"rank_A_estimate", Kind::Int, "int | None"},
    {"n1cols", Kind::Int, "int | None"},            {"n1rows", Kind::Int, "int | None"},
    {"ordering", Kind::Str, "str | None"},          {"memory", Kind::Int, "int | None"},
    {"flops_upper_bound", Kind::Int, "int | None"}, {"tol", Kind::Float, "float | None"},
    {"norm_E_fro", Kind::Float, "float | None"},    {"analyze_time", Kind::Float, "float | None"},
    {"factorize_time", Kind::Float, "float | None"}, {"solve_time", Kind::Float, "float | None"},
    {"total_time", Kind::Float, "float | None"},    {"flops", Kind::Int, "int | None"},
};
enum FieldIndex {
    kNnzR, kNnzH, kNf, kRank, kN1cols, kN1rows, kOrdering, kMemory,
    kFlopsBound, kTol, kNormE, kAnalyzeTime, kFactorizeTime, kSolveTime, kTotalTime, kFlops,
};

// The pickled state lists the fields in ASCII order of their names.
constexpr int kStateOrder[kFieldCount] = {
    kAnalyzeTime, kFactorizeTime, kFlops, kFlopsBound, kMemory, kN1cols, kN1rows, kNf,
    kNnzH,        kNnzR,          kNormE, kOrdering,   kRank,   kSolveTime, kTol, kTotalTime,
};

constexpr long long kChecksum = 0x4fe1628;
constexpr long long kAcceptedChecksums[] = {0x4fe1628, 0x7e9e7b5, 0xd5b19e3};
constexpr const char kStateFieldList[] =
    "analyze_time, factorize_time, flops, flops_upper_bound, memory, n1cols, n1rows, nf, nnzH_upper_bound, "
    "nnzR_upper_bound, norm_E_fro, ordering, rank_A_estimate, solve_time, tol, total_time";

struct InfoObject {
    PyObject_HEAD
    PyObject* fields[kFieldCount];
};

InfoObject* as_info(PyObject* o) { return reinterpret_cast<InfoObject*>(o); }

// Stores `value` into field i with the field's kind coercion.
bool store(PyObject* self, int i, PyObject* value) {
    rt::Ref coerced;
    switch (kFields[i].kind) {
        case Kind::Int:
            if (value == Py_None || PyLong_CheckExact(value)) {
                coerced = rt::borrow(value);
            } else if (PyNumber_Check(value)) {
                coerced = rt::steal(PyNumber_Long(value));
            } else {
                PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", Py_TYPE(value)->tp_name);
                return false;
            }
            break;
        case Kind::Float:
            if (value == Py_None || PyFloat_CheckExact(value)) {
                coerced = rt::borrow(value);
            } else if (PyNumber_Check(value)) {
                coerced = rt::steal(PyNumber_Float(value));
            } else {
                PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "float", Py_TYPE(value)->tp_name);
                return false;
            }
            break;
        case Kind::Str:
            if (value != Py_None && !PyUnicode_CheckExact(value)) {
                PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(value)->tp_name);
                return false;
            }
            coerced = rt::borrow(value);
            break;
    }
    if (!coerced) return false;
    Py_XSETREF(as_info(self)->fields[i], coerced.release());
    return true;
}

PyObject* info_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    for (PyObject*& f : as_info(self)->fields) f = Py_NewRef(Py_None);
    return self;
}

void info_dealloc(PyObject* self) {
    for (PyObject*& f : as_info(self)->fields) Py_CLEAR(f);
    Py_TYPE(self)->tp_free(self);
}

PyObject* info_init_impl(PyObject* const* args, PyObject*) {
    for (int i = 0; i < kFieldCount; ++i)
        if (!store(args[0], i, args[i + 1])) return RT_FAIL();
    Py_RETURN_NONE;
}

const rt::FuncSpec kInfoInit{
    "__init__", "SPQRInfo.__init__",
    "self, nnzR_upper_bound, nnzH_upper_bound, nf, rank_A_estimate, n1cols, n1rows, ordering, memory, "
    "flops_upper_bound, tol, norm_E_fro, analyze_time, factorize_time, solve_time, total_time, flops",
    info_init_impl, RT_HERE, rt::kExtMethod};
PyObject* g_info_init = nullptr;

// Binding goes through a function object so that argument errors read like
// those of a Python __init__.
int info_init(PyObject* self, PyObject* args, PyObject* kwds) {
    return rt::call_init(g_info_init, self, args, kwds);
}

PyObject* info_get(PyObject* self, void* closure) {
    return Py_NewRef(as_info(self)->fields[reinterpret_cast<intptr_t>(closure)]);
}

PyGetSetDef g_info_getset[kFieldCount + 1];

PyObject* info_repr(PyObject* self) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    rt::Ref name = rt::steal(PyObject_GetAttrString(type, "__qualname__"));
    int usable = name ? PyObject_IsTrue(name.get()) : (PyErr_Clear(), 0);
    if (usable < 0) return nullptr;
    if (!usable) name = rt::steal(PyObject_GetAttrString(type, "__name__"));
    if (!name) return nullptr;
    rt::Ref text = rt::steal(PyUnicode_FromFormat("%S", name.get()));
    for (int i = 0; i < kFieldCount && text; ++i) {
        rt::Ref part = rt::steal(PyUnicode_FromFormat("%s%s=%R", i ? ", " : "(", kFields[i].name,
                                                      as_info(self)->fields[i]));
        if (!part) return nullptr;
        text = rt::steal(PyUnicode_Concat(text.get(), part.get()));
    }
    if (!text) return nullptr;
    rt::Ref close = rt::str(")");
    return close ? PyUnicode_Concat(text.get(), close.get()) : nullptr;
}

// 1 equal, 0 different, -1 error, 2 not comparable.
int info_equal(PyObject* self, PyObject* other) {
    if (Py_TYPE(self) != Py_TYPE(other)) return 2;
    for (int i = 0; i < kFieldCount; ++i) {
        int differs = PyObject_RichCompareBool(as_info(self)->fields[i], as_info(other)->fields[i], Py_NE);
        if (differs < 0) return -1;
        // RichCompareBool's identity shortcut must not hide a NaN.
        if (!differs && as_info(self)->fields[i] == as_info(other)->fields[i]) {
            rt::Ref r = rt::steal(PyObject_RichCompare(as_info(self)->fields[i], as_info(other)->fields[i], Py_NE));
            if (!r) return -1;
            differs = PyObject_IsTrue(r.get());
            if (differs < 0) return -1;
        }
        if (differs) return 0;
    }
    return 1;
}

PyObject* info_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    int eq = info_equal(self, other);
    if (eq < 0) return nullptr;
    if (eq == 2) Py_RETURN_NOTIMPLEMENTED;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

rt::Ref field_tuple(PyObject* self) {
    rt::Ref t = rt::steal(PyTuple_New(kFieldCount));
    if (!t) return nullptr;
    for (int i = 0; i < kFieldCount; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(as_info(self)->fields[i]));
    return t;
}

Py_hash_t info_hash(PyObject* self) {
    rt::Ref t = field_tuple(self);
    return t ? PyObject_Hash(t.get()) : -1;
}

// The instance dict of a subclass instance, or null (no error) when absent.
rt::Ref instance_dict(PyObject* self) {
    rt::Ref d = rt::steal(PyObject_GetAttrString(self, "__dict__"));
    if (!d) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    return d;
}

// Restores the fields from a pickled state tuple.
bool set_state(PyObject* self, PyObject* state) {
    for (int i = 0; i < kFieldCount; ++i) {
        rt::Ref item = rt::steal(PySequence_GetItem(state, i));
        if (!item || !store(self, kStateOrder[i], item.get())) return false;
    }
    if (PyTuple_GET_SIZE(state) > kFieldCount) {
        PyObject* extra = PyTuple_GET_ITEM(state, kFieldCount);
        int present = PyObject_IsTrue(extra);
        if (present < 0) return false;
        if (present) {
            rt::Ref dict = rt::steal(PyObject_GetAttrString(self, "__dict__"));
            if (!dict) return false;
            rt::Ref r = rt::call_method(dict.get(), "update", {extra});
            if (!r) return false;
        }
    }
    return true;
}

PyObject* info_reduce_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[0];
    bool all_none = true;
    rt::Ref state = rt::steal(PyTuple_New(kFieldCount));
    if (!state) return RT_FAIL();
    for (int i = 0; i < kFieldCount; ++i) {
        PyObject* v = as_info(self)->fields[kStateOrder[i]];
        all_none &= v == Py_None;
        PyTuple_SET_ITEM(state.get(), i, Py_NewRef(v));
    }
    rt::Ref dict = instance_dict(self);
    if (PyErr_Occurred()) return RT_FAIL();
    if (dict && PyDict_Check(dict.get()) && PyDict_GET_SIZE(dict.get()) > 0) {
        rt::Ref extra = rt::steal(Py_BuildValue("(O)", dict.get()));
        if (!extra) return RT_FAIL();
        state = rt::steal(PySequence_Concat(state.get(), extra.get()));
        if (!state) return RT_FAIL();
        all_none = false;
    }
    rt::Ref unpickle = rt::global("_unpickle_SPQRInfo");
    if (!unpickle) return RT_FAIL();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    PyObject* result = all_none
        ? Py_BuildValue("(O(OLO))", unpickle.get(), type, kChecksum, state.get())
        : Py_BuildValue("(O(OLO)O)", unpickle.get(), type, kChecksum, Py_None, state.get());
    return result ? result : RT_FAIL();
}

PyObject* info_setstate_impl(PyObject* const* args, PyObject*) {
    PyObject* state = args[1];
    if (!PyTuple_CheckExact(state)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(state)->tp_name);
        return RT_FAIL();
    }
    if (!set_state(args[0], state)) return RT_FAIL();
    Py_RETURN_NONE;
}

const rt::FuncSpec kInfoReduce{"__reduce__", "SPQRInfo.__reduce__", "self", info_reduce_impl, RT_HERE,
                               rt::kExtMethod};
const rt::FuncSpec kInfoSetstate{"__setstate__", "SPQRInfo.__setstate__", "self, state", info_setstate_impl,
                                 RT_HERE, rt::kExtMethod};

PyObject* unpickle_impl(PyObject* const* args, PyObject*) {
    PyObject* type = args[0];
    PyObject* state = args[2];
    int64_t checksum;
    if (!rt::to_int64(args[1], &checksum)) return RT_FAIL();
    if (!rt::check_exact_type(state, &PyTuple_Type, "state", "tuple", true)) return RT_FAIL();
    bool accepted = false;
    for (long long c : kAcceptedChecksums) accepted |= checksum == c;
    if (!accepted) {
        rt::Ref pickle = rt::steal(PyImport_ImportModule("pickle"));
        rt::Ref error = pickle ? rt::steal(PyObject_GetAttrString(pickle.get(), "PickleError")) : rt::Ref();
        if (!error) return RT_FAIL();
        PyErr_Format(error.get(), "Incompatible checksums (0x%llx vs (0x%llx, 0x%llx, 0x%llx) = (%s))",
                     static_cast<long long>(checksum), kAcceptedChecksums[0], kAcceptedChecksums[1],
                     kAcceptedChecksums[2], kStateFieldList);
        return RT_FAIL();
    }
    rt::Ref result = rt::call_method(reinterpret_cast<PyObject*>(&SPQRInfoType), "__new__", {type});
    if (!result) return RT_FAIL();
    if (state != Py_None && !set_state(result.get(), state)) return RT_FAIL();
    return result.release();
}

}  // namespace

const rt::FuncSpec kUnpickleInfo{"_unpickle_SPQRInfo", "_unpickle_SPQRInfo", "type, checksum, state",
                                 unpickle_impl, RT_HERE};

PyTypeObject SPQRInfoType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "morlax.spqr.SPQRInfo";
    t.tp_basicsize = sizeof(InfoObject);
    t.tp_dealloc = info_dealloc;
    t.tp_repr = info_repr;
    t.tp_hash = info_hash;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = kInfoDoc;
    t.tp_richcompare = info_richcompare;
    t.tp_getset = g_info_getset;
    t.tp_init = info_init;
    t.tp_new = info_new;
    return t;
}();

bool ready_info_type() noexcept {
    for (int i = 0; i < kFieldCount; ++i)
        g_info_getset[i] = {kFields[i].name, info_get, nullptr, nullptr, reinterpret_cast<void*>(intptr_t{i})};
    g_info_getset[kFieldCount] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    if (PyType_Ready(&SPQRInfoType) < 0) return false;
    // Sixteen optional parameters, all None by default.
    rt::Ref defaults = rt::steal(PyTuple_New(kFieldCount));
    if (!defaults) return false;
    for (int i = 0; i < kFieldCount; ++i) PyTuple_SET_ITEM(defaults.get(), i, Py_NewRef(Py_None));
    rt::Ref init = rt::make_function(kInfoInit, defaults.get());
    if (!init) return false;
    rt::set_owner(init.get(), &SPQRInfoType);
    g_info_init = init.release();
    return true;
}

bool install_info_metadata() noexcept {
    PyTypeObject* type = &SPQRInfoType;
    rt::Ref params = rt::dataclass_params();
    rt::Ref dataclasses = rt::steal(PyImport_ImportModule("dataclasses"));
    if (!params || !dataclasses) return false;
    rt::Ref field = rt::steal(PyObject_GetAttrString(dataclasses.get(), "field"));
    rt::Ref plain = rt::steal(PyObject_GetAttrString(dataclasses.get(), "_FIELD"));
    rt::Ref fields = rt::steal(PyDict_New());
    rt::Ref match_args = rt::steal(PyTuple_New(kFieldCount));
    if (!field || !plain || !fields || !match_args) return false;
    for (int i = 0; i < kFieldCount; ++i) {
        rt::Ref f = rt::call(field.get(), {},
                             {{"default", Py_None}, {"init", Py_True}, {"repr", Py_True}, {"hash", Py_None},
                              {"compare", Py_True}, {"metadata", Py_None}});
        rt::Ref name = rt::str(kFields[i].name);
        rt::Ref ftype = rt::str(kFields[i].type);
        if (!f || !name || !ftype || PyObject_SetAttrString(f.get(), "name", name.get()) < 0 ||
            PyObject_SetAttrString(f.get(), "type", ftype.get()) < 0 ||
            PyObject_SetAttrString(f.get(), "_field_type", plain.get()) < 0 ||
            PyDict_SetItem(fields.get(), name.get(), f.get()) < 0)
            return false;
        PyTuple_SET_ITEM(match_args.get(), i, name.release());
    }
    if (!rt::type_set(type, "__dataclass_params__", params.release()) ||
        !rt::type_set(type, "__dataclass_fields__", fields.release()) ||
        !rt::type_set(type, "__match_args__", match_args.release()) || !rt::type_def(type, kInfoReduce) ||
        !rt::type_def(type, kInfoSetstate))
        return false;
    rt::finish_type(type);
    return true;
}

int info_init_from_common(PyObject* info, cholmod_common* cm) noexcept {
    // A factor whose common never started has nothing to report; without
    // assertions this is refused as well rather than read through null.
    if (!cm) {
        if (rt::check_assert(false)) raise_spqr_error("The factor holds no statistics: it was never constructed.");
        RT_TRACE("SPQRInfo._init_from_common");
        return -1;
    }
    auto fail = [] {
        RT_TRACE("SPQRInfo._init_from_common");
        return -1;
    };
    auto set = [&](int field, PyObject* value) {
        rt::Ref owned = rt::steal(value);
        return owned && store(info, field, owned.get());
    };
    const int64_t* istat = cm->SPQR_istat;
    if (!set(kNnzR, PyLong_FromLongLong(istat[0])) || !set(kNnzH, PyLong_FromLongLong(istat[kIstatNnzH])) ||
        !set(kNf, PyLong_FromLongLong(istat[kIstatNf])) || !set(kRank, PyLong_FromLongLong(istat[kIstatRank])) ||
        !set(kN1cols, PyLong_FromLongLong(istat[kIstatN1cols])) ||
        !set(kN1rows, PyLong_FromLongLong(istat[kIstatN1rows])))
        return fail();
    int code = static_cast<int>(istat[kIstatOrdering]);
    rt::Ref fallback = rt::steal(PyUnicode_FromFormat("unknown %d", code));
    rt::Ref key = rt::steal(PyLong_FromLong(code));
    if (!fallback || !key) return fail();
    rt::Ref name = fallback;
    if (PyDict_Check(g_ordering_names)) {
        PyObject* found = PyDict_GetItemWithError(g_ordering_names, key.get());
        if (!found && PyErr_Occurred()) return fail();
        if (found) name = rt::borrow(found);
    }
    if (!store(info, kOrdering, name.get())) return fail();
    auto to_int = [](double v) -> PyObject* {
        rt::Ref f = rt::steal(PyFloat_FromDouble(v));
        return f ? PyNumber_Long(f.get()) : nullptr;
    };
    if (!set(kMemory, PyLong_FromSize_t(cm->memory_usage)) || !set(kFlopsBound, to_int(cm->SPQR_flopcount_bound)) ||
        !set(kTol, PyFloat_FromDouble(cm->SPQR_tol_used)) || !set(kNormE, PyFloat_FromDouble(cm->SPQR_norm_E_fro)) ||
        !set(kAnalyzeTime, PyFloat_FromDouble(cm->SPQR_analyze_time)) ||
        !set(kFactorizeTime, PyFloat_FromDouble(cm->SPQR_factorize_time)) ||
        !set(kSolveTime, PyFloat_FromDouble(cm->SPQR_solve_time)))
        return fail();
    InfoObject* self = as_info(info);
    rt::Ref partial = rt::steal(PyNumber_Add(self->fields[kAnalyzeTime], self->fields[kFactorizeTime]));
    if (!partial || !set(kTotalTime, PyNumber_Add(partial.get(), self->fields[kSolveTime])) ||
        !set(kFlops, to_int(cm->SPQR_flopcount)))
        return fail();
    return 0;
}

}  // namespace morlax::spqr
