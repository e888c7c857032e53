// Static extension types built from their named slots.
#include "runtime/rt.hpp"

namespace rt {

PyTypeObject static_type(const TypeSlots& slots) noexcept {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = slots.name;
    t.tp_basicsize = slots.basicsize;
    t.tp_doc = slots.doc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | (slots.final ? 0 : Py_TPFLAGS_BASETYPE) |
                 (slots.collected ? Py_TPFLAGS_HAVE_GC : 0);
    t.tp_new = slots.new_;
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
