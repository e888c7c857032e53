// Static extension types built from their named slots.
#include "runtime/rt.hpp"

#include <vector>

namespace rt {

namespace {

// The constructor of each type made here, by the type's name (the pointer the
// type object keeps as tp_name).
struct OwnConstructor {
    const char* type_name;
    newfunc new_;
};

// Filled while the library loads, before any start-up: held through a
// function so that a type in any source finds it made.
std::vector<OwnConstructor>& own_constructors() noexcept {
    static std::vector<OwnConstructor>& constructors = *new std::vector<OwnConstructor>;
    return constructors;
}

// Every type made here constructs through this: refused until the module's
// start-up has finished, then the type's own constructor, found through the
// nearest base made here (a subclass inherits this slot).
PyObject* construct_once_started(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    if (!check_started(type)) return nullptr;
    for (PyTypeObject* t = type; t; t = t->tp_base)
        for (const OwnConstructor& c : own_constructors())
            if (c.type_name == t->tp_name) return c.new_(type, args, kwds);
    PyErr_Format(PyExc_SystemError, "%s has no constructor", type->tp_name);
    return nullptr;
}

}  // namespace

PyTypeObject static_type(const TypeSlots& slots) noexcept {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = slots.name;
    t.tp_basicsize = slots.basicsize;
    t.tp_doc = slots.doc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | (slots.final ? 0 : Py_TPFLAGS_BASETYPE) |
                 (slots.collected ? Py_TPFLAGS_HAVE_GC : 0);
    if (slots.new_) {
        own_constructors().push_back({slots.name, slots.new_});
        t.tp_new = construct_once_started;
    }
    t.tp_init = slots.init;
    t.tp_dealloc = slots.dealloc;
    t.tp_traverse = slots.traverse;
    t.tp_clear = slots.clear;
    t.tp_repr = slots.repr;
    t.tp_str = slots.str;
    t.tp_getattro = slots.getattro;
    t.tp_setattro = slots.setattro;
    t.tp_iter = slots.iter;
    t.tp_getset = slots.getset;
    return t;
}

PyObject* str_from_repr(PyObject* self) noexcept { return call_method(self, "__repr__", {}).release(); }

}  // namespace rt
