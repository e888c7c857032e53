// Classes made with type(): the exception families and the frozen dataclass
// records (with the records' from_array), and dataclasses._DataclassParams
// for the emulated records.
#include "runtime/rt.hpp"

#include <string_view>

namespace rt {

namespace {

// Builds the namespace dict handed to type(): __module__ from module_name(), __qualname__ set to
// the bare name, and __doc__, where the "z" format turns a null doc into None.
Ref class_namespace(const char* name, const char* doc) {
    return steal(Py_BuildValue("{s:s,s:s,s:z}", "__module__", module_name(), "__qualname__", name, "__doc__", doc));
}

}  // namespace

bool def_exception(Init& init, const char* name, std::initializer_list<PyObject*> bases, const char* doc) noexcept {
    Ref base_tuple = steal(PyTuple_New(static_cast<Py_ssize_t>(bases.size())));
    if (!base_tuple) return false;
    Py_ssize_t i = 0;
    for (PyObject* b : bases) {
        // A null base stops the loop before type() is called; this line sets no error of its own.
        if (!b) return false;
        PyTuple_SET_ITEM(base_tuple.get(), i++, Py_NewRef(b));
    }
    Ref ns = class_namespace(name, doc);
    if (!ns) return false;
    // Calls type(name, bases, ns) as a class statement would, and releases the new reference to
    // init.bind.
    Ref cls = steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", name, base_tuple.get(),
                                          ns.get()));
    return init.bind(name, cls.release());
}

// Builds a class with no bases, records the fields as string annotations in span order (dicts keep
// insertion order, so the dataclass fields follow it), adds the classmethods, then applies
// dataclass(frozen=True) and returns the decorated class.
Ref make_frozen_dataclass(const char* name, const char* doc, std::span<const FieldSpec> fields,
                          std::initializer_list<std::pair<const char*, PyObject*>> classmethods) noexcept {
    Ref ns = class_namespace(name, doc);
    Ref annotations = steal(PyDict_New());
    if (!ns || !annotations) return nullptr;
    for (const FieldSpec& f : fields) {
        Ref ann = str(f.annotation);
        if (!ann || PyDict_SetItemString(annotations.get(), f.name, ann.get()) < 0) return nullptr;
    }
    if (PyDict_SetItemString(ns.get(), "__annotations__", annotations.get()) < 0) return nullptr;
    for (auto& [method_name, func] : classmethods) {
        // Each callable is wrapped so that it receives the class as its first argument.
        Ref cm = steal(PyClassMethod_New(func));
        if (!cm || PyDict_SetItemString(ns.get(), method_name, cm.get()) < 0) return nullptr;
    }
    Ref bases = steal(PyTuple_New(0));
    if (!bases) return nullptr;
    Ref cls = steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", name, bases.get(),
                                          ns.get()));
    if (!cls) return nullptr;
    Ref dataclass = global("dataclass");
    if (!dataclass) return nullptr;
    // dataclass(frozen=True) returns a decorator, which is then called with the class.
    Ref decorator = call(dataclass.get(), {}, {{"frozen", Py_True}});
    if (!decorator) return nullptr;
    return call(decorator.get(), {cls.get()});
}

// Reads items[0], items[1] and so on, one per field in field order. A "float" annotation converts
// through float() and any other annotation through int(); exact floats and ints pass unchanged.
// Example: fields (a: float, n: int) with items (1, 2.7) give cls(a=1.0, n=2). Items beyond the
// fields are ignored; fewer raise from the indexing.
Ref record_from_items(PyObject* cls, PyObject* items, std::span<const FieldSpec> fields) noexcept {
    Ref kwargs = steal(PyDict_New());
    if (!kwargs) return nullptr;
    Py_ssize_t i = 0;
    for (const FieldSpec& field : fields) {
        Ref index = steal(PyLong_FromSsize_t(i++));
        Ref item = index ? steal(PyObject_GetItem(items, index.get())) : Ref();
        if (!item) return nullptr;
        Ref value;
        if (std::string_view(field.annotation) == "float")
            value = PyFloat_CheckExact(item.get()) ? item : steal(PyNumber_Float(item.get()));
        else
            value = PyLong_CheckExact(item.get()) ? item : steal(PyNumber_Long(item.get()));
        if (!value || PyDict_SetItemString(kwargs.get(), field.name, value.get()) < 0) return nullptr;
    }
    Ref empty = steal(PyTuple_New(0));
    return empty ? steal(PyObject_Call(cls, empty.get(), kwargs.get())) : nullptr;
}

// Builds a _DataclassParams with the settings of a frozen dataclass.
Ref dataclass_params() noexcept {
    Ref dataclasses = steal(PyImport_ImportModule("dataclasses"));
    if (!dataclasses) return nullptr;
    Ref params = attr(dataclasses.get(), "_DataclassParams");
    if (!params) return nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    return call(params.get(), {},
                {{"init", Py_True}, {"repr", Py_True}, {"eq", Py_True}, {"order", Py_False},
                 {"unsafe_hash", Py_False}, {"frozen", Py_True}, {"match_args", Py_True}, {"kw_only", Py_False},
                 {"slots", Py_False}, {"weakref_slot", Py_False}});
#else
    return call(params.get(), {},
                {{"init", Py_True}, {"repr", Py_True}, {"eq", Py_True}, {"order", Py_False},
                 {"unsafe_hash", Py_False}, {"frozen", Py_True}});
#endif
}

}  // namespace rt
