// Python-level calls and attribute access: call(f, args, kwargs) through
// vectorcall, method calls that enter this runtime's functions directly,
// getattr, ==, format() and str().
#include "runtime/arg_stack.hpp"
#include "runtime/rt.hpp"

#include <algorithm>

namespace rt {

namespace detail {
bool refuse_missing(PyObject* obj) noexcept {
    if (obj) return false;
    // A failed lookup handed on: its error stands.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "null object passed to a morlax runtime call");
    return true;
}
}  // namespace detail

Ref str(const char* s) noexcept { return steal(PyUnicode_FromString(s)); }

Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
         std::initializer_list<std::pair<const char*, PyObject*>> kwargs) noexcept {
    if (detail::refuse_missing(callable)) return nullptr;
    // One slot in front, so that a bound method can prepend self in place.
    ArgStack stack(1 + args.size() + kwargs.size());
    PyObject** slots = stack.data() + 1;
    std::copy(args.begin(), args.end(), slots);
    Ref kwnames;
    if (kwargs.size()) {
        kwnames = steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
        if (!kwnames) return nullptr;
        Py_ssize_t i = 0;
        for (auto& [k, v] : kwargs) {
            PyObject* key = name(k);
            if (!key) return nullptr;
            PyTuple_SET_ITEM(kwnames.get(), i, Py_NewRef(key));
            slots[args.size() + static_cast<size_t>(i++)] = v;
        }
    }
    return steal(vectorcall(callable, slots, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

Ref attr(PyObject* obj, const char* text) noexcept {
    if (detail::refuse_missing(obj)) return nullptr;
    PyObject* key = name(text);
    return key ? steal(PyObject_GetAttr(obj, key)) : nullptr;
}

int equals(PyObject* obj, const char* text) noexcept {
    if (detail::refuse_missing(obj)) return -1;
    PyObject* s = name(text);
    return s ? PyObject_RichCompareBool(obj, s, Py_EQ) : -1;
}

Ref call_method(PyObject* obj, const char* text, std::initializer_list<PyObject*> args) noexcept {
    if (detail::refuse_missing(obj)) return nullptr;
    PyObject* key = name(text);
    if (!key) return nullptr;
    // Slot 0 is scratch for the callee, then self and the arguments.
    ArgStack slots(2 + args.size());
    PyObject** stack = slots.data();
    stack[1] = obj;
    std::copy(args.begin(), args.end(), stack + 2);
    const size_t nargsf = (args.size() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    // A method of this runtime found on the type, with no instance dict or
    // attribute hook that could shadow it, is entered directly.
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset == 0) {
        Ref method = steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), key));
        if (method && is_function(method.get())) return steal(vectorcall(method.get(), stack + 1, nargsf, nullptr));
        if (!method) PyErr_Clear();
    }
    return steal(PyObject_VectorcallMethod(key, stack + 1, nargsf, nullptr));
}

Ref format_spec(PyObject* obj, const char* spec) noexcept {
    if (detail::refuse_missing(obj)) return nullptr;
    Ref s = str(spec);
    if (!s) return nullptr;
    return steal(PyObject_Format(obj, s.get()));
}

Ref items(PyObject* dict) noexcept {
    Ref pairs = steal(PyDict_Items(dict));
    return pairs ? steal(PySequence_Tuple(pairs.get())) : nullptr;
}

}  // namespace rt
