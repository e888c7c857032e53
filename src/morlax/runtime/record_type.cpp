// Frozen-dataclass records as extension types, with checksummed pickling.
#include "runtime/record_type.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace rt {
namespace {

// The fields are Refs (runtime/ref.hpp), as many as the record type has: a
// count known at run time, so the slots below loop over them.
struct RecordObject {
    PyObject_HEAD
    Ref values[1];  // one per field; the type's basic size makes room
};

// Indexes the fields without checking bounds, so every caller must pass an index below the type's
// nfields; the basic size set in record_type_prepare is what makes that many Refs exist past
// values[0].
Ref* values_of(PyObject* self) { return reinterpret_cast<RecordObject*>(self)->values; }

// Everything the slot functions need to know about one record type.  Made
// by the first start-up that prepares the type and kept for the life of the
// process: a start-up after a failed one finds it again (the type was readied
// with its getters), and the function specs it holds are those of function
// objects the failed start-up made, which may still be reachable.
struct RecordInfo {
    PyTypeObject* type;
    const RecordSpec* spec;
    Py_ssize_t nfields;
    // One getter per field, then an all-null entry that ends the table; tp_getset points at this
    // vector's data, so it must not grow once the type is prepared.
    std::vector<PyGetSetDef> getset;
    std::vector<Py_ssize_t> pickle_order;  // field indices in alphabetical order
    std::string pickle_names;              // "flops, lnz, ..." for the checksum error
    // init_params reads like "self, lnz=None, flops=None", one defaulted parameter per field in
    // spec order; init_spec keeps pointers into both strings, so they must not change afterwards.
    std::string init_params, init_qualname;
    FuncSpec init_spec{};
    // Its names pointer is pickle_names' buffer, which stays put because the RecordInfo lives
    // behind a unique_ptr and the string is not edited after prepare.
    RecordPickling pickling{};
    Ref init_func;  // made by each start-up's record_type_finish
};

// record_type_prepare refuses a fifth record type with SystemError.
constexpr int kMaxRecords = 4;
// Never destroyed: the records hold references that must not be released
// after the interpreter has finished.
std::vector<std::unique_ptr<RecordInfo>>& g_records = *new std::vector<std::unique_ptr<RecordInfo>>;

// Exact match only; a subclass of a record is not registered itself, so info_for_type below walks
// the bases instead.
RecordInfo* registered_record(PyTypeObject* type) {
    for (const auto& r : g_records)
        if (r->type == type) return r.get();
    return nullptr;
}

// A record type is created with Py_TPFLAGS_BASETYPE, so a Python subclass reaches its record's
// info through tp_base; the nearest registered ancestor wins.
const RecordInfo* info_for_type(PyTypeObject* type) {
    for (PyTypeObject* t = type; t; t = t->tp_base)
        if (const RecordInfo* info = registered_record(t)) return info;
    return nullptr;
}

const RecordInfo* info_for(PyObject* self) { return info_for_type(Py_TYPE(self)); }

// ---- coercion --------------------------------------------------------------

Ref coerce(FieldKind kind, PyObject* value) {
    // None passes for every kind, so any field can hold None whatever its kind.
    if (value == Py_None) return borrow(value);
    switch (kind) {
        case FieldKind::Any:
            return borrow(value);
        case FieldKind::Int:
            if (PyLong_CheckExact(value)) return borrow(value);
            // Any other number is converted: 3.7 becomes 3 and True becomes 1, since bool is not
            // exactly int; a failing conversion gives a null Ref with the error already set.
            if (PyNumber_Check(value)) return steal(PyNumber_Long(value));
            PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", Py_TYPE(value)->tp_name);
            return nullptr;
        case FieldKind::Float:
            if (PyFloat_CheckExact(value)) return borrow(value);
            // A non-float number is converted, so 2 is kept as 2.0.
            if (PyNumber_Check(value)) return steal(PyNumber_Float(value));
            PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "float", Py_TYPE(value)->tp_name);
            return nullptr;
        case FieldKind::Str:
            // Only an exact str is kept; a str subclass is refused like any other type.
            if (PyUnicode_CheckExact(value)) return borrow(value);
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(value)->tp_name);
            return nullptr;
    }
    return nullptr;
}

// On failure the field keeps its old value and false is returned with the error set.
bool store(PyObject* self, const RecordInfo& info, Py_ssize_t index, PyObject* value) {
    Ref v = coerce(info.spec->fields[index].kind, value);
    if (!v) return false;
    values_of(self)[index] = std::move(v);
    return true;
}

// ---- slots -----------------------------------------------------------------

PyObject* record_new(PyTypeObject* type, PyObject*, PyObject*) {
    // Fails with the error check_started reports when the module has not been set up.
    if (!check_started(type)) return nullptr;
    const RecordInfo* info = info_for_type(type);
    if (!info) {
        PyErr_SetString(PyExc_TypeError, "not a record type");
        return nullptr;
    }
    // Zero extra items: the fields already fit in the basic size record_type_prepare computed.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // Every field starts as None, so getters, repr and comparison never find a null before
    // __init__ runs.
    for (Py_ssize_t i = 0; i < info->nfields; ++i) values_of(self)[i] = borrow(Py_None);
    return self;
}

int record_init(PyObject* self, PyObject* args, PyObject* kwds) {
    const RecordInfo* info = info_for(self);
    // init_func is only made by record_type_finish, so a type that was prepared but never finished
    // cannot be initialized.
    if (!info || !info->init_func) {
        PyErr_Format(PyExc_TypeError, "%s objects cannot be initialized: the type is not finished", Py_TYPE(self)->tp_name);
        return -1;
    }
    return call_init(info->init_func.get(), self, args, kwds);
}

// The positions of __init__'s parameters: self, then one per field in the
// record's order (record_type_finish writes the list).
struct InitArgs {
    // self is argument 0 and the first field argument 1, matching the order record_type_prepare
    // writes into init_params.
    enum { self, first_field };
};

PyObject* init_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[InitArgs::self];
    PyObject* const* values = args + InitArgs::first_field;
    const RecordInfo& info = *info_for(self);
    // Fields are stored in order and the loop stops at the first value that fails coercion, so the
    // fields before it have already been replaced.
    for (Py_ssize_t i = 0; i < info.nfields; ++i)
        if (!store(self, info, i, values[i])) return RT_FAIL();
    Py_RETURN_NONE;
}

int record_traverse(PyObject* self, visitproc visit, void* arg) {
    const RecordInfo* info = info_for(self);
    // Only Any fields are visited: other kinds hold None or an exact int, float or str, which
    // cannot take part in a reference cycle.
    if (info && info->spec->gc_tracks_any_fields)
        for (Py_ssize_t i = 0; i < info->nfields; ++i)
            if (info->spec->fields[i].kind == FieldKind::Any) Py_VISIT(values_of(self)[i].get());
    return 0;
}

int record_clear(PyObject* self) {
    const RecordInfo* info = info_for(self);
    if (info)
        for (Py_ssize_t i = 0; i < info->nfields; ++i)
            if (info->spec->fields[i].kind == FieldKind::Any) values_of(self)[i] = borrow(Py_None);
    return 0;
}

void record_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // A finalizer that resurrects the object makes the call return below zero, and the object must
    // then stay alive.
    if (type->tp_finalize && PyObject_CallFinalizerFromDealloc(self) < 0) return;
    // Untracked before its fields are released, so the collector never traverses a half-emptied
    // record.
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
    const RecordInfo* info = info_for(self);
    for (Py_ssize_t i = 0; info && i < info->nfields; ++i) values_of(self)[i].reset();
    type->tp_free(self);
}

PyObject* record_getter(PyObject* self, void* closure) {
    // The closure is the field's index, stored as a pointer by record_type_prepare; a new
    // reference is returned.
    return values_of(self)[reinterpret_cast<Py_ssize_t>(closure)].newref();
}

// Identities of the records whose repr this thread is building.
thread_local std::vector<PyObject*> t_repr_running;

PyObject* build_repr(PyObject* self, const RecordInfo& info) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    Ref name = attr(type, "__qualname__");
    // A missing or falsy __qualname__ falls back to __name__; an error from the lookup is cleared
    // at the fallback, while one from the truth test is returned.
    int use_qualname = name ? PyObject_IsTrue(name.get()) : 0;
    if (use_qualname < 0) return nullptr;
    if (!use_qualname) {
        PyErr_Clear();
        name = attr(type, "__name__");
        if (!name) return nullptr;
    }
    Ref parts = steal(PyList_New(0));
    if (!parts || PyList_Append(parts.get(), name.get()) < 0) return nullptr;
    for (Py_ssize_t i = 0; i < info.nfields; ++i) {
        // Held: a field's __repr__ may replace it (through __setstate__).
        Ref field = values_of(self)[i];
        Ref value = steal(PyObject_Repr(field.get()));
        if (!value) return nullptr;
        // The first field opens with "(" and each later one with ", ", so fields lnz=None and
        // flops=1.0 give "Info(lnz=None, flops=1.0)".
        Ref piece = steal(PyUnicode_FromFormat("%s%s=%U", i == 0 ? "(" : ", ", info.spec->fields[i].name,
                                               value.get()));
        if (!piece || PyList_Append(parts.get(), piece.get()) < 0) return nullptr;
    }
    Ref close = str(")");
    Ref empty = str("");
    if (!close || !empty || PyList_Append(parts.get(), close.get()) < 0) return nullptr;
    return PyUnicode_Join(empty.get(), parts.get());
}

PyObject* record_repr(PyObject* self) {
    const RecordInfo& info = *info_for(self);
    // With repr_guard set, a record already being repr'd on this thread prints "..." when one of
    // its own fields reaches it again, which ends the recursion.
    if (!info.spec->repr_guard) return build_repr(self, info);
    if (std::find(t_repr_running.begin(), t_repr_running.end(), self) != t_repr_running.end())
        return PyUnicode_FromString("...");
    t_repr_running.push_back(self);
    PyObject* result = build_repr(self, info);
    // Found again rather than popped: nested reprs of other records push and remove their own
    // entries in between.
    t_repr_running.erase(std::find(t_repr_running.begin(), t_repr_running.end(), self));
    return result;
}

PyObject* record_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    // Only records of the very same type are compared; a subclass instance against its base gets
    // NotImplemented.
    if (Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    const RecordInfo& info = *info_for(self);
    bool equal = true;
    for (Py_ssize_t i = 0; i < info.nfields && equal; ++i) {
        // No identity shortcut: a NaN field makes a record unequal to itself.
        // Held: a field's comparison may replace the fields (through __setstate__).
        Ref a = values_of(self)[i], b = values_of(other)[i];
        // Each pair is tested with != and the loop stops at the first field that differs; an error
        // from the comparison or its truth value is returned.
        Ref r = steal(PyObject_RichCompare(a.get(), b.get(), Py_NE));
        int differs = r ? PyObject_IsTrue(r.get()) : -1;
        if (differs < 0) return nullptr;
        equal = !differs;
    }
    return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
}

Ref fields_tuple(PyObject* self, const RecordInfo& info) {
    Ref t = steal(PyTuple_New(info.nfields));
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < info.nfields; ++i) PyTuple_SET_ITEM(t.get(), i, values_of(self)[i].newref());
    return t;
}

// Hashes the tuple of fields, so records that compare equal hash alike, and an unhashable Any
// field makes hashing raise.
Py_hash_t record_hash(PyObject* self) {
    Ref t = fields_tuple(self, *info_for(self));
    return t ? PyObject_Hash(t.get()) : -1;
}

// ---- pickling ----------------------------------------------------------------

// A record's values, in the order of their names, and whether one of them is
// an object (not None) that __setstate__ must restore.
Ref save_fields(PyObject* record, bool* through_setstate) {
    const RecordInfo& info = *info_for(record);
    Ref values = steal(PyTuple_New(info.nfields));
    if (!values) return nullptr;
    for (Py_ssize_t i = 0; i < info.nfields; ++i) {
        // Values follow pickle_order, the alphabetical field order, so lnz, flops are saved as
        // (flops, lnz).
        PyObject* v = values_of(record)[info.pickle_order[i]].get();
        *through_setstate |= v != Py_None;
        PyTuple_SET_ITEM(values.get(), i, Py_NewRef(v));
    }
    return values;
}

bool restore_fields(PyObject* record, PyObject* state) {
    const RecordInfo& info = *info_for(record);
    for (Py_ssize_t i = 0; i < info.nfields; ++i) {
        // Item i goes to the field pickle_order[i]; a state shorter than the field count fails
        // here with IndexError, leaving the earlier fields already replaced.
        PyObject* item = PyTuple_GetItem(state, i);
        if (!item || !store(record, info, info.pickle_order[i], item)) return false;
    }
    return true;
}

// A type pickled through here, and the specs of its pickling functions (made
// once and kept, as RecordInfo's).
struct PickledType {
    PyTypeObject* type;
    RecordPickling how;
    std::string reduce_qualname, setstate_qualname;
    FuncSpec reduce_spec{}, setstate_spec{}, unpickle_spec{};
};

// Four, matching the four unpickle_impl instantiations in kUnpickleImpls; install_record_pickling
// refuses a fifth type.
constexpr int kMaxPickled = 4;
std::vector<std::unique_ptr<PickledType>>& g_pickled = *new std::vector<std::unique_ptr<PickledType>>;

const PickledType* pickled_for(PyObject* self) {
    // Walks the bases, so a subclass of a pickled record uses its base's pickling.
    for (PyTypeObject* t = Py_TYPE(self); t; t = t->tp_base)
        for (const auto& p : g_pickled)
            if (p->type == t) return p.get();
    return nullptr;
}

// Restores the record's values and, from the item after them, its instance
// dictionary.
bool set_state(PyObject* record, const RecordPickling& how, PyObject* state) {
    if (!how.restore(record, state)) return false;
    // Only an item past the count values is read as instance state; a falsy one, such as an empty
    // dict, is skipped.
    if (PyTuple_GET_SIZE(state) > how.count) {
        PyObject* extra = PyTuple_GET_ITEM(state, how.count);
        int want = PyObject_IsTrue(extra);
        if (want < 0) return false;
        if (want) {
            Ref dict = attr(record, "__dict__");
            if (!dict) {
                // When the record has no __dict__ and extra_state_needs_no_dict is set, the
                // AttributeError is dropped together with the extra state.
                if (!how.extra_state_needs_no_dict || !PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
                PyErr_Clear();
            } else if (!call_method(dict.get(), "update", {extra})) {
                return false;
            }
        }
    }
    return true;
}

PyObject* reduce_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[SelfArgs::self];
    const RecordPickling& how = pickled_for(self)->how;
    bool through_setstate = false;
    Ref state = how.save(self, &through_setstate);
    if (!state) return RT_FAIL();
    // A missing __dict__ (AttributeError) counts as none; any other error is returned.
    Ref dict = attr(self, "__dict__");
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return RT_FAIL();
        PyErr_Clear();
    }
    bool with_dict = false;
    if (dict && dict.get() != Py_None) {
        Py_ssize_t n = PyObject_Length(dict.get());
        if (n < 0) return RT_FAIL();
        with_dict = n > 0;
    }
    if (with_dict) {
        Ref one = steal(PyTuple_Pack(1, dict.get()));
        if (!one) return RT_FAIL();
        // The state becomes the values plus a last dict item, count+1 items in all, which
        // set_state reads back.
        state = steal(PySequence_Concat(state.get(), one.get()));
        if (!state) return RT_FAIL();
    }
    Ref unpickle = global(how.unpickle_name);
    // Only the first checksum is written; unpickling accepts any of the three.
    Ref checksum = steal(PyLong_FromLongLong(how.checksums[0]));
    if (!unpickle || !checksum) return RT_FAIL();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    // When state must go through __setstate__, the unpickle function gets None and pickle passes
    // the state to __setstate__ afterwards; otherwise, as with every field None and no dict, the
    // unpickle function gets it as its third argument.
    PyObject* result = (with_dict || through_setstate)
                           ? Py_BuildValue("(O(OOO)O)", unpickle.get(), type, checksum.get(), Py_None, state.get())
                           : Py_BuildValue("(O(OOO))", unpickle.get(), type, checksum.get(), state.get());
    return result ? result : RT_FAIL();
}

struct SetstateArgs {
    static constexpr char kParams[] = "self, state";
    RT_POSITIONS(self, state);
};

PyObject* setstate_impl(PyObject* const* args, PyObject*) {
    using P = SetstateArgs;
    PyObject* self = args[P::self];
    PyObject* state = args[P::state];
    const RecordPickling& how = pickled_for(self)->how;
    // The flag only selects the message: without it, None fails the tuple check just below.
    if (state == Py_None && how.setstate_state_not_none) {
        PyErr_SetString(PyExc_TypeError, "cannot pass None into a C function argument that is declared 'not None'");
        return RT_FAIL();
    }
    if (!PyTuple_CheckExact(state)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(state)->tp_name);
        return RT_FAIL();
    }
    if (!set_state(self, how, state)) return RT_FAIL();
    Py_RETURN_NONE;
}

// The positions of the unpickle function's parameters (its RecordPickling's
// unpickle_params names them).
struct UnpickleArgs {
    // Positions 0 to 2, in the order the unpickle function's parameters take.
    enum { type, checksum, state };
};

// One instantiation per slot, so each unpickle function finds its PickledType by the index it was
// compiled with and needs no closure.
template <int Slot>
PyObject* unpickle_impl(PyObject* const* args, PyObject*) {
    using P = UnpickleArgs;
    const PickledType& pickled = *g_pickled[Slot];
    PyObject* state = args[P::state];
    if (!check_unpickle_args(args[P::checksum], state, pickled.how.checksums, pickled.how.names)) return RT_FAIL();
    // Calls the registered type's __new__ with the class passed in, which gives a record whose
    // fields are all None; a None state leaves them so.
    Ref record = call_method(reinterpret_cast<PyObject*>(pickled.type), "__new__", {args[P::type]});
    if (!record) return RT_FAIL();
    if (state != Py_None && !set_state(record.get(), pickled.how, state)) return RT_FAIL();
    return record.release();
}

constexpr Impl kUnpickleImpls[kMaxPickled] = {unpickle_impl<0>, unpickle_impl<1>, unpickle_impl<2>,
                                              unpickle_impl<3>};

// The class name in a type's dotted name ("KLUInfo" of "morlax.klu.KLUInfo").
std::string class_name(const PyTypeObject* type) {
    std::string name = type->tp_name;
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

// A type found here already reuses its specs, and the how passed in is then ignored; only a new
// type takes the next slot and the unpickle_impl of the same index.
bool install_record_pickling(PyTypeObject* type, const RecordPickling& how) noexcept {
    PickledType* pickled = nullptr;
    for (size_t slot = 0; slot < g_pickled.size() && !pickled; ++slot)
        if (g_pickled[slot]->type == type) pickled = g_pickled[slot].get();
    if (!pickled) {
        if (g_pickled.size() >= kMaxPickled) {
            PyErr_SetString(PyExc_SystemError, "too many pickled record types in one module");
            return false;
        }
        auto made = std::make_unique<PickledType>();
        made->type = type;
        made->how = how;
        const std::string cls = class_name(type);
        made->reduce_qualname = cls + ".__reduce__";
        made->setstate_qualname = cls + ".__setstate__";
        // The qualnames live in the PickledType, whose address stays fixed inside its unique_ptr,
        // so the specs' pointers stay valid as g_pickled grows.
        made->reduce_spec = FuncSpec{"__reduce__", made->reduce_qualname.c_str(), SelfArgs::kParams, reduce_impl,
                                     __FILE__, __LINE__, kExtMethod};
        made->setstate_spec = FuncSpec{"__setstate__", made->setstate_qualname.c_str(), SetstateArgs::kParams,
                                       setstate_impl, __FILE__, __LINE__, kExtMethod};
        made->unpickle_spec = FuncSpec{how.unpickle_name, how.unpickle_name, how.unpickle_params,
                                       kUnpickleImpls[g_pickled.size()], __FILE__, __LINE__};
        pickled = made.get();
        g_pickled.push_back(std::move(made));
    }
    // The methods are defined again on every call, also when the specs were found from an earlier
    // start-up.
    return type_def(type, pickled->reduce_spec) && type_def(type, pickled->setstate_spec);
}

Ref record_unpickle_function(PyTypeObject* type) noexcept {
    for (const auto& pickled : g_pickled)
        if (pickled->type == type) return make_function(pickled->unpickle_spec);
    PyErr_SetString(PyExc_SystemError, "not a pickled record type");
    return nullptr;
}

bool record_type_prepare(PyTypeObject* type, const RecordSpec& spec) noexcept {
    // Prepared and readied by an earlier start-up that failed: a ready type
    // keeps its slots.
    if (registered_record(type)) return true;
    if (g_records.size() >= kMaxRecords) {
        PyErr_SetString(PyExc_SystemError, "too many record types in one module");
        return false;
    }
    auto info = std::make_unique<RecordInfo>();
    info->type = type;
    info->spec = &spec;
    info->nfields = static_cast<Py_ssize_t>(spec.fields.size());
    // The getter's closure is the field's index, read back by record_getter.
    for (Py_ssize_t i = 0; i < info->nfields; ++i)
        info->getset.push_back({spec.fields[i].name, record_getter, nullptr, nullptr,
                                reinterpret_cast<void*>(i)});
    info->getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    for (Py_ssize_t i = 0; i < info->nfields; ++i) info->pickle_order.push_back(i);
    // Sorted by name with strcmp: fields (lnz, flops) give pickle_order [1, 0] and pickle_names
    // "flops, lnz".
    std::sort(info->pickle_order.begin(), info->pickle_order.end(), [&](Py_ssize_t a, Py_ssize_t b) {
        return std::strcmp(spec.fields[a].name, spec.fields[b].name) < 0;
    });
    for (Py_ssize_t i : info->pickle_order) {
        if (!info->pickle_names.empty()) info->pickle_names += ", ";
        info->pickle_names += spec.fields[i].name;
    }
    info->init_params = "self";
    for (const RecordField& f : spec.fields) info->init_params += std::string(", ") + f.name + "=None";
    info->init_qualname = std::string(spec.name) + ".__init__";
    info->init_spec = FuncSpec{"__init__", info->init_qualname.c_str(), info->init_params.c_str(), init_impl,
                               __FILE__, __LINE__, kExtMethod};
    info->pickling = RecordPickling{spec.unpickle_name,
                                    spec.unpickle_params,
                                    {spec.checksums[0], spec.checksums[1], spec.checksums[2]},
                                    info->pickle_names.c_str(),
                                    info->nfields,
                                    save_fields,
                                    restore_fields,
                                    spec.setstate_state_not_none,
                                    spec.extra_state_needs_no_dict};

    // The header plus one Ref per field: with three fields that is the offset of values plus three
    // Refs.
    type->tp_basicsize = static_cast<Py_ssize_t>(offsetof(RecordObject, values) +
                                                 sizeof(Ref) * static_cast<size_t>(info->nfields));
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE |
                     (spec.gc_tracks_any_fields ? Py_TPFLAGS_HAVE_GC : 0);
    type->tp_doc = spec.doc;
    type->tp_new = record_new;
    type->tp_init = record_init;
    type->tp_dealloc = record_dealloc;
    type->tp_repr = record_repr;
    type->tp_richcompare = record_richcompare;
    type->tp_hash = record_hash;
    type->tp_getset = info->getset.data();
    // tp_free must match the GC flag just set: GC objects are freed with PyObject_GC_Del.
    type->tp_free = spec.gc_tracks_any_fields ? PyObject_GC_Del : PyObject_Free;
    if (spec.gc_tracks_any_fields) {
        type->tp_traverse = record_traverse;
        type->tp_clear = record_clear;
    }
    // Registered only once everything is filled in, so a failure before this point leaves nothing
    // behind.
    g_records.push_back(std::move(info));
    return true;
}

bool record_type_finish(PyTypeObject* type) noexcept {
    RecordInfo* info = registered_record(type);
    if (!info) {
        PyErr_SetString(PyExc_SystemError, "not a record type");
        return false;
    }
    const RecordSpec& spec = *info->spec;
    // Each start-up makes its own init function and replaces the one a failed start-up left.
    info->init_func = make_function(info->init_spec);
    if (!info->init_func) return false;
    set_owner(info->init_func.get(), type);

    Ref dataclasses = steal(PyImport_ImportModule("dataclasses"));
    if (!dataclasses) return false;
    Ref field_fn = attr(dataclasses.get(), "field");
    Ref field_marker = attr(dataclasses.get(), "_FIELD");
    Ref params = dataclass_params();
    Ref fields = steal(PyDict_New());
    Ref match_args = steal(PyTuple_New(info->nfields));
    if (!field_fn || !field_marker || !params || !fields || !match_args) return false;
    Py_ssize_t i = 0;
    // Each field becomes a dataclasses.Field defaulting to None, with its name, type and field
    // marker set by hand, so tools that read __dataclass_fields__ treat the record as a dataclass.
    for (const RecordField& f : spec.fields) {
        Ref field = call(field_fn.get(), {},
                         {{"repr", Py_True}, {"hash", Py_None}, {"init", Py_True}, {"compare", Py_True},
                          {"metadata", Py_None}, {"default", Py_None}});
        Ref name = str(f.name);
        Ref annotation = str(f.annotation);
        if (!field || !name || !annotation || PyObject_SetAttrString(field.get(), "name", name.get()) < 0 ||
            PyObject_SetAttrString(field.get(), "type", annotation.get()) < 0 ||
            PyObject_SetAttrString(field.get(), "_field_type", field_marker.get()) < 0 ||
            PyDict_SetItem(fields.get(), name.get(), field.get()) < 0)
            return false;
        // Ownership of the name passes to the tuple; __match_args__ keeps the spec's order, not
        // the pickle order.
        PyTuple_SET_ITEM(match_args.get(), i++, name.release());
    }
    // Each value is handed over by release, so type_set receives a reference it takes over.
    if (!type_set(type, "__dataclass_params__", params.release()) ||
        !type_set(type, "__dataclass_fields__", fields.release()) ||
        !type_set(type, "__match_args__", match_args.release()) || !install_record_pickling(type, info->pickling))
        return false;
    finish_type(type);
    return true;
}

bool check_unpickle_args(PyObject* checksum_obj, PyObject* state, const int64_t (&accepted)[3],
                         const char* names) noexcept {
    int64_t checksum;
    if (!to_int64(checksum_obj, &checksum) || !check_exact_type(state, &PyTuple_Type, "state", "tuple", true))
        return false;
    // Any of the three accepted checksums passes.
    if (checksum == accepted[0] || checksum == accepted[1] || checksum == accepted[2]) return true;
    // Formatted here: PyErr_Format learned %llx only in 3.12.
    char text[512];
    std::snprintf(text, sizeof text, "Incompatible checksums (0x%llx vs (0x%llx, 0x%llx, 0x%llx) = (%s))",
                  static_cast<unsigned long long>(checksum), static_cast<unsigned long long>(accepted[0]),
                  static_cast<unsigned long long>(accepted[1]), static_cast<unsigned long long>(accepted[2]), names);
    Ref pickle = steal(PyImport_ImportModule("pickle"));
    // If pickle or its PickleError cannot be had, the error from that lookup is the one left set.
    Ref error = pickle ? attr(pickle.get(), "PickleError") : Ref();
    if (error) PyErr_SetString(error.get(), text);
    return false;
}

// Borrowed reference; the index must be below the field count.
PyObject* record_get(PyObject* record, Py_ssize_t index) noexcept { return values_of(record)[index].get(); }

bool record_store(PyObject* record, Py_ssize_t index, PyObject* value) noexcept {
    return store(record, *info_for(record), index, value);
}

// Stores the value as given, with no coercion; a null Ref returns false and leaves the error
// whoever made it set.
bool record_put(PyObject* record, Py_ssize_t index, Ref value) noexcept {
    if (!value) return false;
    values_of(record)[index] = std::move(value);
    return true;
}

bool set_init_doc(PyTypeObject* type, const char* doc) noexcept {
    // Without its own __init__, the type's dict holds the slot wrapper CPython made for tp_init.
    PyObject* descr = PyDict_GetItemString(type->tp_dict, "__init__");
    if (!descr || !PyObject_TypeCheck(descr, &PyWrapperDescr_Type)) {
        PyErr_SetString(PyExc_SystemError, "type has no __init__ slot wrapper");
        return false;
    }
    auto* wrapper = reinterpret_cast<PyWrapperDescrObject*>(descr);
    // The slot table entry is shared by every type: give this one its own
    // copy, once (a start-up after a failed one finds it made).
    static std::vector<std::unique_ptr<wrapperbase>>& copies = *new std::vector<std::unique_ptr<wrapperbase>>;
    // A wrapper that already points at one of these copies, as on a second call or a later
    // start-up, just gets the new doc.
    for (const auto& copy : copies)
        if (copy.get() == wrapper->d_base) {
            copy->doc = doc;
            return true;
        }
    auto copy = std::make_unique<wrapperbase>(*wrapper->d_base);
    copy->doc = doc;
    // The copy is kept for the life of the process, because the wrapper now points at it.
    wrapper->d_base = copy.get();
    copies.push_back(std::move(copy));
    return true;
}

}  // namespace rt
