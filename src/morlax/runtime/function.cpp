// Function objects that behave like Python functions (real code objects,
// defaults, writable docs, method binding), the argument binder with its
// fixed error texts, and type-generic dispatch.
#include "runtime/arg_stack.hpp"
#include "runtime/record_type.hpp"
#include "runtime/rt.hpp"
#include "runtime/threads.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rt {
namespace {

struct DispatchEntry {
    Elem parts[4];
    // Held here as well as in __signatures__: Python code may change that
    // dict, never what a call dispatches to.
    Ref variant;
};

struct DispatchTable {
    std::vector<Decider> deciders;
    std::vector<Py_ssize_t> decider_index;  // parameter position, self included
    std::vector<DispatchEntry> entries;
    Py_ssize_t required = 0;
};

// The object fields are Refs (runtime/ref.hpp); empty ones read as absent
// (no defaults, no signatures) or as None.
struct FunctionObject {
    PyObject_HEAD
    const FuncSpec* spec;
    Ref name;
    Ref qualname;
    Ref module;
    Ref doc;
    Ref code;
    Ref defaults;
    Ref kwdefaults;
    Ref annotations;
    Ref dict;        // at tp_dictoffset: the generic __dict__ reads and writes it
    Ref varnames;    // tuple of the parameter names (and **kwargs name)
    Ref signatures;  // dispatcher only
    Py_ssize_t argcount;
    Py_ssize_t kwonlycount;
    bool varkw;
    // Borrowed: the extension type the method was installed in, a static
    // type that outlives its methods.
    PyTypeObject* owner;
    DispatchTable* dispatch;  // dispatcher only; deleted with the function
};

struct BoundDispatcher {
    PyObject_HEAD
    Ref func;
    Ref self;
};

extern PyTypeObject FunctionType;
extern PyTypeObject BoundDispatcherType;

FunctionObject* as_func(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }
BoundDispatcher* as_bound(PyObject* o) { return reinterpret_cast<BoundDispatcher*>(o); }

const char* trace_name(const FunctionObject* f) {
    return f->spec->trace_name ? f->spec->trace_name : f->spec->qualname;
}

// ---- error texts -----------------------------------------------------------

[[gnu::noinline, gnu::cold]] void raise_count(const FunctionObject* f, bool exact, const char* more_or_less,
                                              Py_ssize_t expected, Py_ssize_t given) {
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 f->spec->name, more_or_less, expected, expected == 1 ? "" : "s", given);
}

// ---- binding ---------------------------------------------------------------

// The number of positional defaults in a __defaults__ value (null: none).
Py_ssize_t ndefaults(PyObject* defaults) {
    return defaults && PyTuple_Check(defaults) ? PyTuple_GET_SIZE(defaults) : 0;
}

Py_ssize_t find_param(const FunctionObject* f, PyObject* key, Py_ssize_t total) {
    PyObject* const* names = &PyTuple_GET_ITEM(f->varnames.get(), 0);
    for (Py_ssize_t j = 0; j < total; ++j)
        if (names[j] == key) return j;
    for (Py_ssize_t j = 0; j < total; ++j) {
        int eq = PyUnicode_Compare(names[j], key);
        if (eq == 0) return j;
    }
    if (PyErr_Occurred()) PyErr_Clear();
    return -1;
}

// The defaults one call binds, as they were when it began, held until it
// returns: Python code it runs (a hook, a replaced module global, even a
// keyword's hash while the arguments are bound) may assign new ones, which
// would free the values the implementation is reading.  Holding the tuple
// holds its items, as a tuple cannot change; __kwdefaults__ is a dict that
// may also change in place, so each value taken from it is held itself.
class HeldDefaults {
public:
    HeldDefaults(FunctionObject* f, Py_ssize_t kwonlycount) : values_(static_cast<size_t>(kwonlycount)) {
        CriticalSection section(reinterpret_cast<PyObject*>(f));
        defaults_ = f->defaults;
        kwdefaults_ = f->kwdefaults;
    }
    ~HeldDefaults() {
        for (Py_ssize_t i = 0; i < held_; ++i) Py_DECREF(values_.data()[i]);
    }
    HeldDefaults(const HeldDefaults&) = delete;
    HeldDefaults& operator=(const HeldDefaults&) = delete;

    Py_ssize_t count() const { return ndefaults(defaults_.get()); }
    PyObject* positional(Py_ssize_t i) const { return PyTuple_GET_ITEM(defaults_.get(), i); }
    // The keyword-only default of `name`; null when there is none (with an
    // error set only when the lookup failed).
    PyObject* keyword(PyObject* name) {
        if (!kwdefaults_) return nullptr;
        PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
        if (PyDict_GetItemRef(kwdefaults_.get(), name, &value) < 0) return nullptr;
#else
        value = Py_XNewRef(PyDict_GetItemWithError(kwdefaults_.get(), name));
#endif
        if (value) values_.data()[held_++] = value;
        return value;
    }

private:
    Ref defaults_;
    Ref kwdefaults_;
    ArgStack values_;  // one per keyword-only parameter at most
    Py_ssize_t held_ = 0;
};

PyObject* call_bound(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const FuncSpec& spec = *f->spec;
    const Py_ssize_t offset = (spec.flags & kExtMethod) ? 1 : 0;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

    if (spec.flags & kNoArgs) {
        if (nkw > 0) {
            PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", spec.name);
            return nullptr;
        }
        if (nargs > 0) {
            PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", spec.name, nargs);
            return nullptr;
        }
    }

    if ((spec.flags & kExtMethod) && f->owner) {
        if (nargs == 0) {
            PyErr_Format(PyExc_TypeError, "descriptor '%s' of '%s' object needs an argument", spec.name,
                         f->owner->tp_name);
            return nullptr;
        }
        if (!PyObject_TypeCheck(args[0], f->owner)) {
            PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object",
                         spec.name, f->owner->tp_name, Py_TYPE(args[0])->tp_name);
            return nullptr;
        }
    }

    const Py_ssize_t argcount = f->argcount;
    const Py_ssize_t total = argcount + f->kwonlycount;
    HeldDefaults defaults(f, f->kwonlycount);
    const Py_ssize_t nreq = argcount - defaults.count();
    const bool exact = nreq == argcount;

    if (nargs > argcount) {
        raise_count(f, exact, "at most", argcount - offset, nargs - offset);
        return nullptr;
    }

    ArgStack slots(static_cast<size_t>(total));
    PyObject** bound = slots.data();
    std::fill(bound, bound + total, nullptr);
    std::copy(args, args + nargs, bound);

    // Keywords: match parameter names; the rest go to **kwargs or fail.
    Ref kwargs;
    if (f->varkw) {
        kwargs = steal(PyDict_New());
        if (!kwargs) return nullptr;
    }
    PyObject* const* kwvalues = args + nargs;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
            return nullptr;
        }
        Py_ssize_t j = find_param(f, key, total);
        if (j >= 0 && j >= offset) {
            if (bound[j]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", spec.name,
                             key);
                return nullptr;
            }
            bound[j] = kwvalues[i];
        } else if (kwargs) {
            if (PyDict_SetItem(kwargs.get(), key, kwvalues[i]) < 0) return nullptr;
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name, key);
            return nullptr;
        }
    }

    // Missing positional-or-keyword parameters take defaults or fail.
    for (Py_ssize_t j = nargs; j < argcount; ++j) {
        if (bound[j]) continue;
        if (j >= nreq) {
            bound[j] = defaults.positional(j - nreq);
        } else {
            raise_count(f, exact, "at least", nreq - offset, j - offset);
            return nullptr;
        }
    }
    for (Py_ssize_t j = argcount; j < total; ++j) {
        if (bound[j]) continue;
        PyObject* name = PyTuple_GET_ITEM(f->varnames.get(), j);
        PyObject* value = defaults.keyword(name);
        if (!value) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", spec.name, name);
            return nullptr;
        }
        bound[j] = value;
    }

    detail::take_fail_site();
    PyObject* result = spec.impl(bound, kwargs.get());
    detail::FailSite site = detail::take_fail_site();
    if (!result) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "morlax function failed without setting an exception");
        if (site.file) add_traceback(trace_name(f), site.file, site.line);
        else add_traceback(trace_name(f), spec.file, spec.line);
    }
    return result;
}

// ---- dispatch --------------------------------------------------------------

// Element types an argument can stand for; None matches all.
unsigned candidates(PyObject* arg, const Decider& d) {
    if (arg == Py_None) return 0x3f;
    if (!PyObject_CheckBuffer(arg)) return 0;
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return 0;
    }
    unsigned mask = 0;
    Elem e;
    if (view.ndim == d.ndim && elem_from_format(view.format, view.itemsize, &e)) {
        bool is_index = e == Elem::I32 || e == Elem::I64;
        if (is_index == (d.kind == Kind::Index)) mask = 1u << static_cast<unsigned>(e);
    }
    PyBuffer_Release(&view);
    return mask;
}

// TypeError `text`, with the dispatcher's entry at the runtime's raising
// statement `line`.
[[gnu::cold]] PyObject* raise_dispatch_error(const FunctionObject* f, const char* text, int line) {
    PyErr_SetString(PyExc_TypeError, text);
    add_traceback(f->spec->qualname, __FILE__, line);
    return nullptr;
}

PyObject* dispatch_call(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const DispatchTable& table = *f->dispatch;
    unsigned masks[4];
    bool saw_none = false;
    for (size_t k = 0; k < table.deciders.size(); ++k) {
        Py_ssize_t pos = table.decider_index[k];
        PyObject* arg = nullptr;
        if (pos < nargs) {
            arg = args[pos];
        } else if (kwnames) {
            PyObject* name = PyTuple_GET_ITEM(f->varnames.get(), pos);
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, i);
                if (key == name || PyUnicode_Compare(key, name) == 0) {
                    arg = args[nargs + i];
                    break;
                }
            }
            if (PyErr_Occurred()) PyErr_Clear();
        }
        if (!arg) {
            char text[96];
            std::snprintf(text, sizeof text, "Expected at least %zd arguments, got %zd", table.required, nargs);
            return raise_dispatch_error(f, text, __LINE__);
        }
        saw_none |= arg == Py_None;
        masks[k] = candidates(arg, table.deciders[k]);
    }
    PyObject* chosen = nullptr;
    int matches = 0;
    for (const DispatchEntry& entry : table.entries) {
        bool ok = true;
        for (size_t k = 0; k < table.deciders.size() && ok; ++k)
            ok = masks[k] & (1u << static_cast<unsigned>(entry.parts[k]));
        if (!ok) continue;
        if (!chosen) chosen = entry.variant.get();
        ++matches;
    }
    if (matches == 0) return raise_dispatch_error(f, "No matching signature found", __LINE__);
    if (matches > 1 && !(saw_none && (f->spec->flags & kNoneForwards)))
        return raise_dispatch_error(f, "Function call with ambiguous argument types", __LINE__);
    return call_bound(as_func(chosen), args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_func(callable);
    if (f->dispatch) return dispatch_call(f, args, nargsf, kwnames);
    return call_bound(f, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// References to a run of argument slots, released when the call returns.
class HeldSlots {
public:
    explicit HeldSlots(PyObject** first) noexcept : first_(first) {}
    ~HeldSlots() {
        for (Py_ssize_t i = 0; i < count_; ++i) Py_DECREF(first_[i]);
    }
    HeldSlots(const HeldSlots&) = delete;
    HeldSlots& operator=(const HeldSlots&) = delete;
    void hold(PyObject* value) noexcept { first_[count_++] = Py_NewRef(value); }

private:
    PyObject** first_;
    Py_ssize_t count_ = 0;
};

// Calls from Python arrive with a tuple and a dict: the types do not offer
// vectorcall to the interpreter, which would check the keys of a ** dict
// itself, with a text that does not name the function.  `self`, when given,
// goes in front of the arguments.  The keyword values are held until the call
// returns: the dict is the caller's (for `f(**d)` one the interpreter made,
// holding the only references to values made in the call), and Python code
// the call runs (a keyword's hash on its way into **kwargs, an argument's
// conversion or buffer export) may empty it.  The positional values are the
// tuple's, which cannot change and which the caller holds.
PyObject* call_with_dict(PyObject* func, PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* const* items = PySequence_Fast_ITEMS(args);
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0 && !self) return function_vectorcall(func, items, static_cast<size_t>(nargs), nullptr);
    const Py_ssize_t lead = self ? 1 : 0;
    const size_t total = static_cast<size_t>(lead + nargs + nkw);
    ArgStack slots(total);
    PyObject** stack = slots.data();
    if (self) stack[0] = self;
    std::copy(items, items + nargs, stack + lead);
    HeldSlots held(stack + lead + nargs);
    Ref kwnames;
    if (nkw) {
        kwnames = steal(PyTuple_New(nkw));
        if (!kwnames) return nullptr;
        CriticalSection section(kwargs);
        // Read again under the section: another thread may have changed the dict.
        if (PyDict_GET_SIZE(kwargs) != nkw) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return nullptr;
        }
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key))
                return PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", as_func(func)->spec->name);
            PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(key));
            held.hold(value);
        }
    }
    return function_vectorcall(func, stack, static_cast<size_t>(lead + nargs), kwnames.get());
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_with_dict(self, nullptr, args, kwargs);
}

// ---- the function type -----------------------------------------------------

// Every object field, for the collector and deallocation; the collector
// clears those that may hold any object (name, qualname, code and varnames
// hold strings and a code object), so a function it has cleared still binds
// its arguments safely.
using AllFields = RefFields<&FunctionObject::name, &FunctionObject::qualname, &FunctionObject::module,
                            &FunctionObject::doc, &FunctionObject::code, &FunctionObject::defaults,
                            &FunctionObject::kwdefaults, &FunctionObject::annotations, &FunctionObject::dict,
                            &FunctionObject::varnames, &FunctionObject::signatures>;
using OpenFields = RefFields<&FunctionObject::module, &FunctionObject::doc, &FunctionObject::defaults,
                             &FunctionObject::kwdefaults, &FunctionObject::annotations, &FunctionObject::dict,
                             &FunctionObject::signatures>;

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_func(self);
    if (f->dispatch)
        for (DispatchEntry& entry : f->dispatch->entries) Py_VISIT(entry.variant.get());
    return AllFields::traverse(*f, visit, arg);
}

int function_clear(PyObject* self) {
    OpenFields::release(*as_func(self));
    return 0;
}

void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_func(self);
    AllFields::release(*f);
    delete std::exchange(f->dispatch, nullptr);
    Py_TYPE(self)->tp_free(self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    if (as_func(self)->dispatch) {
        PyObject* bound = BoundDispatcherType.tp_alloc(&BoundDispatcherType, 0);
        if (!bound) return nullptr;
        as_bound(bound)->func = borrow(self);
        as_bound(bound)->self = borrow(obj);
        return bound;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_func(self)->qualname.get(), self);
}

// Writable attributes with type checks, like a Python function's.  Reads and
// writes hold the object's critical section, so a reader never takes a
// reference to a value that a concurrent write is releasing.
#define RT_GETTER(field)                                                         \
    [](PyObject* self, void*) -> PyObject* {                                     \
        CriticalSection section(self);                                           \
        PyObject* v = as_func(self)->field.get();                                \
        return Py_NewRef(v ? v : Py_None);                                       \
    }

// Replaces `field` with `value` (may be empty); the old value is released
// after the section ends, as its finalizer may run any code.
void replace_attr(PyObject* self, Ref& field, Ref value) {
    {
        CriticalSection section(self);
        std::swap(field, value);
    }
}

int set_str_attr(PyObject* self, PyObject* value, Ref& field, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    replace_attr(self, field, borrow(value));
    return 0;
}

// __defaults__ and __kwdefaults__: None (or deletion) empties the slot; any
// other value must pass `is_kind`, else TypeError `message`.
int set_optional_attr(PyObject* self, PyObject* value, Ref& field, int (*is_kind)(PyObject*),
                      const char* message) {
    const bool given = value && value != Py_None;
    if (given && !is_kind(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    replace_attr(self, field, given ? borrow(value) : Ref());
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", RT_GETTER(name),
     [](PyObject* self, PyObject* v, void*) { return set_str_attr(self, v, as_func(self)->name, "__name__"); },
     nullptr, nullptr},
    {"__qualname__", RT_GETTER(qualname),
     [](PyObject* self, PyObject* v, void*) {
         return set_str_attr(self, v, as_func(self)->qualname, "__qualname__");
     },
     nullptr, nullptr},
    {"__doc__", RT_GETTER(doc),
     [](PyObject* self, PyObject* v, void*) {
         replace_attr(self, as_func(self)->doc, borrow(v ? v : Py_None));
         return 0;
     },
     nullptr, nullptr},
    {"__module__", RT_GETTER(module),
     [](PyObject* self, PyObject* v, void*) {
         replace_attr(self, as_func(self)->module, borrow(v ? v : Py_None));
         return 0;
     },
     nullptr, nullptr},
    {"__code__", RT_GETTER(code), nullptr, nullptr, nullptr},
    {"__defaults__", RT_GETTER(defaults),
     [](PyObject* self, PyObject* v, void*) {
         return set_optional_attr(self, v, as_func(self)->defaults, [](PyObject* o) { return PyTuple_Check(o); },
                                  "__defaults__ must be set to a tuple object");
     },
     nullptr, nullptr},
    {"__kwdefaults__", RT_GETTER(kwdefaults),
     [](PyObject* self, PyObject* v, void*) {
         return set_optional_attr(self, v, as_func(self)->kwdefaults, [](PyObject* o) { return PyDict_Check(o); },
                                  "__kwdefaults__ must be set to a dict object");
     },
     nullptr, nullptr},
    {"__annotations__",
     [](PyObject* self, void*) -> PyObject* {
         FunctionObject* f = as_func(self);
         CriticalSection section(self);
         if (!f->annotations && !(f->annotations = steal(PyDict_New()))) return nullptr;
         return f->annotations.newref();
     },
     [](PyObject* self, PyObject* v, void*) {
         if (v && !PyDict_Check(v)) {
             PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
             return -1;
         }
         replace_attr(self, as_func(self)->annotations, borrow(v));
         return 0;
     },
     nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signatures__",
     [](PyObject* self, void*) -> PyObject* {
         FunctionObject* f = as_func(self);
         if (!f->signatures) {
             PyErr_SetString(PyExc_AttributeError, "__signatures__");
             return nullptr;
         }
         return f->signatures.newref();
     },
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* function_getitem(PyObject* self, PyObject* key) {
    FunctionObject* f = as_func(self);
    if (!f->signatures) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not subscriptable", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    PyObject* v = PyDict_GetItemWithError(f->signatures.get(), key);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        return nullptr;
    }
    return Py_NewRef(v);
}

PyMappingMethods function_mapping = {nullptr, function_getitem, nullptr};

PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickled by reference to the module attribute, like a Python function.
    return as_func(self)->qualname.newref();
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject FunctionType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "morlax_function_or_method";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_repr = function_repr;
    t.tp_call = function_call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_methods = function_methods;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    t.tp_as_mapping = &function_mapping;
    return t;
}();

// ---- bound dispatcher ------------------------------------------------------

PyObject* bound_getitem(PyObject* self, PyObject* key) {
    BoundDispatcher* b = as_bound(self);
    Ref variant = steal(function_getitem(b->func.get(), key));
    if (!variant) return nullptr;
    return function_descr_get(variant.get(), b->self.get(), nullptr);
}

PyMappingMethods bound_mapping = {nullptr, bound_getitem, nullptr};

// The signature of the function without its first parameter, as a bound
// method's: inspect reads __signature__ before looking for a code object.
PyObject* bound_signature(PyObject* self, void*) {
    Ref inspect = steal(PyImport_ImportModule("inspect"));
    Ref signature = inspect ? call_method(inspect.get(), "signature", {as_bound(self)->func.get()}) : Ref();
    Ref parameters = signature ? attr(signature.get(), "parameters") : Ref();
    Ref values = parameters ? call_method(parameters.get(), "values", {}) : Ref();
    Ref all = values ? steal(PySequence_Tuple(values.get())) : Ref();
    if (!all) return nullptr;
    Ref rest = steal(PyTuple_GetSlice(all.get(), 1, PyTuple_GET_SIZE(all.get())));
    Ref replace = rest ? attr(signature.get(), "replace") : Ref();
    return replace ? call(replace.get(), {}, {{"parameters", rest.get()}}).release() : nullptr;
}

PyGetSetDef bound_getset[] = {
    {"__doc__", [](PyObject* self, void*) { return attr(as_bound(self)->func.get(), "__doc__").release(); }, nullptr,
     nullptr, nullptr},
    {"__signature__", bound_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

using BoundFields = RefFields<&BoundDispatcher::func, &BoundDispatcher::self>;

PyTypeObject BoundDispatcherType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "morlax_bound_dispatcher";
    t.tp_basicsize = sizeof(BoundDispatcher);
    t.tp_dealloc = [](PyObject* self) {
        PyObject_GC_UnTrack(self);
        BoundFields::release(*as_bound(self));
        PyObject_GC_Del(self);
    };
    t.tp_call = [](PyObject* self, PyObject* args, PyObject* kwargs) {
        return call_with_dict(as_bound(self)->func.get(), as_bound(self)->self.get(), args, kwargs);
    };
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    // No tp_clear, as a bound method has none: the objects it refers to
    // break the cycles it is part of.
    t.tp_traverse = BoundFields::traverse_slot;
    t.tp_as_mapping = &bound_mapping;
    t.tp_getset = bound_getset;
    t.tp_getattro = [](PyObject* self, PyObject* name) -> PyObject* {
        // Attribute reads fall through to the function (__signatures__, __doc__).
        PyObject* r = PyObject_GenericGetAttr(self, name);
        if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
        PyErr_Clear();
        BoundDispatcher* b = as_bound(self);
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__self__") == 0)
            return b->self.newref();
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__func__") == 0)
            return b->func.newref();
        return PyObject_GetAttr(b->func.get(), name);
    };
    return t;
}();

bool ready_types() {
    static bool ready = false;
    if (ready) return true;
    if (PyType_Ready(&FunctionType) < 0 || PyType_Ready(&BoundDispatcherType) < 0) return false;
    ready = true;
    return true;
}

// Code object from a compiled stub `def`, renamed to our source and line.
Ref make_code(const FuncSpec& spec) {
    std::string src = std::string("def ") + spec.name + "(" + detail::python_params(spec.params) + "): pass\n";
    Ref module_code = steal(Py_CompileString(src.c_str(), source_path(spec.file), Py_file_input));
    if (!module_code) return nullptr;
    Ref consts = attr(module_code.get(), "co_consts");
    if (!consts) return nullptr;
    PyObject* stub = nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i)
        if (PyCode_Check(PyTuple_GET_ITEM(consts.get(), i))) stub = PyTuple_GET_ITEM(consts.get(), i);
    if (!stub) {
        PyErr_SetString(PyExc_SystemError, "no code object in stub");
        return nullptr;
    }
    Ref replace = attr(stub, "replace");
    Ref kwargs = steal(Py_BuildValue("{s:s,s:i,s:s,s:s}", "co_filename", source_path(spec.file), "co_firstlineno",
                                     spec.line, "co_name", spec.name, "co_qualname", spec.qualname));
    if (!replace || !kwargs) return nullptr;
    Ref empty = steal(PyTuple_New(0));
    return steal(PyObject_Call(replace.get(), empty.get(), kwargs.get()));
}

// The defaults a parameter list carries ("*, transpose=False"), the only
// defaults a function gets: the stub `def` run with no builtins, so that a
// default can only be a literal.  A list without defaults leaves both null.
bool carried_defaults(const FuncSpec& spec, Ref* defaults, Ref* kwdefaults) {
    if (!std::strchr(spec.params, '=')) return true;
    std::string src = std::string("def ") + spec.name + "(" + detail::python_params(spec.params) + "): pass\n";
    Ref module_code = steal(Py_CompileString(src.c_str(), source_path(spec.file), Py_file_input));
    Ref globals = steal(PyDict_New());
    Ref no_builtins = steal(PyDict_New());
    if (!module_code || !globals || !no_builtins ||
        PyDict_SetItemString(globals.get(), "__builtins__", no_builtins.get()) < 0)
        return false;
    Ref done = steal(PyEval_EvalCode(module_code.get(), globals.get(), globals.get()));
    PyObject* stub = done ? PyDict_GetItemString(globals.get(), spec.name) : nullptr;
    if (!stub) return false;
    Ref positional = attr(stub, "__defaults__"), keyword = attr(stub, "__kwdefaults__");
    if (!positional || !keyword) return false;
    if (positional.get() != Py_None) *defaults = std::move(positional);
    if (keyword.get() != Py_None) *kwdefaults = std::move(keyword);
    return true;
}

// A function object of `spec` with the defaults given (borrowed; null: none).
FunctionObject* new_function(const FuncSpec& spec, PyObject* defaults, PyObject* kwdefaults) {
    if (!ready_types()) return nullptr;
    Ref code = make_code(spec);
    if (!code) return nullptr;
    auto read_int = [&](const char* field, Py_ssize_t* out) {
        Ref v = attr(code.get(), field);
        if (!v) return false;
        *out = PyLong_AsSsize_t(v.get());
        return !(*out == -1 && PyErr_Occurred());
    };
    Py_ssize_t argcount, kwonly, flags;
    if (!read_int("co_argcount", &argcount) || !read_int("co_kwonlyargcount", &kwonly) ||
        !read_int("co_flags", &flags))
        return nullptr;
    Ref varnames_all = attr(code.get(), "co_varnames");
    if (!varnames_all) return nullptr;
    bool varkw = flags & CO_VARKEYWORDS;
    Ref varnames = steal(PyTuple_GetSlice(varnames_all.get(), 0, argcount + kwonly + (varkw ? 1 : 0)));
    if (!varnames) return nullptr;

    // Zero-filled memory: empty fields, no owner, no dispatch table.
    Ref owned = steal(FunctionType.tp_alloc(&FunctionType, 0));
    if (!owned) return nullptr;
    FunctionObject* f = as_func(owned.get());
    f->spec = &spec;
    f->name = steal(PyUnicode_FromString(spec.name));
    f->qualname = steal(PyUnicode_FromString(spec.qualname));
    f->module = steal(PyUnicode_FromString(module_name()));
    f->doc = spec.doc ? steal(PyUnicode_FromString(spec.doc)) : borrow(Py_None);
    f->code = std::move(code);
    if (defaults) f->defaults = borrow(defaults);
    if (kwdefaults) f->kwdefaults = borrow(kwdefaults);
    f->varnames = std::move(varnames);
    f->argcount = argcount;
    f->kwonlycount = kwonly;
    f->varkw = varkw;
    if (!f->name || !f->qualname || !f->module || !f->doc) return nullptr;
    return as_func(owned.release());
}

}  // namespace

int call_init(PyObject* func, PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    if (detail::refuse_missing(func)) return -1;
    Ref no_args;
    if (!args && !(args = (no_args = steal(PyTuple_New(0))).get())) return -1;
    Ref result = steal(call_with_dict(func, self, args, kwds));
    return result ? 0 : -1;
}

PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    if (detail::refuse_missing(callable)) return nullptr;
    if (Py_IS_TYPE(callable, &FunctionType)) return function_vectorcall(callable, args, nargsf, kwnames);
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

Ref make_function(const FuncSpec& spec) noexcept {
    Ref defaults, kwdefaults;
    if (!carried_defaults(spec, &defaults, &kwdefaults)) return nullptr;
    return steal(reinterpret_cast<PyObject*>(new_function(spec, defaults.get(), kwdefaults.get())));
}

bool def(Init& init, const FuncSpec& spec) noexcept { return init.bind(spec.name, make_function(spec).release()); }

bool bind_testing(Init& init, std::span<const FuncSpec> hooks) noexcept {
    Ref dict = steal(PyDict_New());
    if (!dict) return false;
    for (const FuncSpec& spec : hooks) {
        Ref func = make_function(spec);
        if (!func || PyDict_SetItemString(dict.get(), spec.name, func.get()) < 0) return false;
    }
    return init.bind("_testing", dict);
}

bool is_function(PyObject* obj) noexcept { return ready_types() && Py_IS_TYPE(obj, &FunctionType); }

void set_owner(PyObject* func, PyTypeObject* owner) noexcept {
    FunctionObject* f = as_func(func);
    f->owner = owner;
    if (f->dispatch)
        for (DispatchEntry& entry : f->dispatch->entries) as_func(entry.variant.get())->owner = owner;
}

bool set_annotations(PyObject* func, std::initializer_list<std::pair<const char*, const char*>> items) noexcept {
    Ref dict = steal(PyDict_New());
    if (!dict) return false;
    for (auto& [k, v] : items) {
        Ref value = steal(PyUnicode_FromString(v));
        if (!value || PyDict_SetItemString(dict.get(), k, value.get()) < 0) return false;
    }
    as_func(func)->annotations = std::move(dict);
    return true;
}

Ref make_dispatcher(const FuncSpec& base, std::span<const Variant> variants,
                    std::span<const Decider> deciders) noexcept {
    // The variants share the dispatcher's defaults: the base's parameter list
    // is theirs.  Dispatchers and their variants report () when they have no
    // positional defaults.
    Ref defaults, kwdefaults;
    if (!carried_defaults(base, &defaults, &kwdefaults)) return nullptr;
    if (!defaults) defaults = steal(PyTuple_New(0));
    if (!defaults) return nullptr;
    Ref dispatcher = steal(reinterpret_cast<PyObject*>(new_function(base, defaults.get(), kwdefaults.get())));
    if (!dispatcher) return nullptr;
    FunctionObject* f = as_func(dispatcher.get());
    auto table = std::make_unique<DispatchTable>();
    table->deciders.assign(deciders.begin(), deciders.end());
    table->required = f->argcount - ndefaults(f->defaults.get());
    for (const Decider& d : deciders) {
        Ref key = steal(PyUnicode_FromString(d.param));
        Py_ssize_t pos = key ? find_param(f, key.get(), f->argcount + f->kwonlycount) : -1;
        if (pos < 0) {
            PyErr_Format(PyExc_SystemError, "unknown deciding parameter %s", d.param);
            return nullptr;
        }
        table->decider_index.push_back(pos);
    }
    // From here on a decider is known by its position; its name may not outlive the call.
    for (Decider& d : table->deciders) d.param = nullptr;
    Ref signatures = steal(PyDict_New());
    if (!signatures) return nullptr;
    for (const Variant& v : variants) {
        Ref func = steal(reinterpret_cast<PyObject*>(new_function(*v.spec, defaults.get(), kwdefaults.get())));
        if (!func || PyDict_SetItemString(signatures.get(), v.key, func.get()) < 0) return nullptr;
        DispatchEntry entry{};
        entry.variant = func;
        std::string key = v.key;
        size_t start = 0;
        for (size_t k = 0; k < table->deciders.size(); ++k) {
            size_t bar = key.find('|', start);
            std::string part = key.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            start = bar == std::string::npos ? key.size() : bar + 1;
            bool found = false;
            for (Elem e : {Elem::I32, Elem::I64, Elem::F32, Elem::F64, Elem::C64, Elem::C128})
                if (part == elem_name(e)) {
                    entry.parts[k] = e;
                    found = true;
                }
            if (!found) {
                PyErr_Format(PyExc_SystemError, "bad signature key %s", v.key);
                return nullptr;
            }
        }
        table->entries.push_back(std::move(entry));
    }
    f->signatures = std::move(signatures);
    f->dispatch = table.release();
    return dispatcher;
}

bool type_set(PyTypeObject* type, const char* name, PyObject* value) noexcept {
    Ref owned = steal(value);
    if (!owned) return false;
    return PyDict_SetItemString(type->tp_dict, name, owned.get()) == 0;
}

bool type_def(PyTypeObject* type, const FuncSpec& spec) noexcept {
    Ref func = make_function(spec);
    if (!func) return false;
    if (spec.flags & kExtMethod) set_owner(func.get(), type);
    return type_set(type, spec.name, func.release());
}

void finish_type(PyTypeObject* type) noexcept { PyType_Modified(type); }

namespace {
// A type's refusal: its text and the specs of the two refusing methods (made
// once per type and kept, as the function objects of a failed start-up may
// still be reachable).
struct PickleRefusal {
    PyTypeObject* type;
    std::string text, reduce_qualname, setstate_qualname;
    FuncSpec reduce, setstate;
};
std::vector<std::unique_ptr<PickleRefusal>>& g_refusals = *new std::vector<std::unique_ptr<PickleRefusal>>;

// __reduce__(self) and __setstate__(self, state) alike refuse their self,
// with the text of the nearest refusing type it is an instance of.
PyObject* refuse_pickling(PyObject* const* args, PyObject*) {
    for (PyTypeObject* t = Py_TYPE(args[SelfArgs::self]); t; t = t->tp_base)
        for (const auto& r : g_refusals)
            if (r->type == t) {
                PyErr_SetString(PyExc_TypeError, r->text.c_str());
                return nullptr;
            }
    PyErr_SetString(PyExc_TypeError, "cannot pickle this object");
    return nullptr;
}
}  // namespace

bool install_pickle_refusal(PyTypeObject* type, const char* text) noexcept {
    PickleRefusal* refusal = nullptr;
    for (const auto& r : g_refusals)
        if (r->type == type) refusal = r.get();
    if (!refusal) {
        auto made = std::make_unique<PickleRefusal>();
        made->type = type;
        std::string cls = type->tp_name;
        cls = cls.substr(cls.rfind('.') + 1);
        made->reduce_qualname = cls + ".__reduce__";
        made->setstate_qualname = cls + ".__setstate__";
        made->reduce = FuncSpec{"__reduce__", made->reduce_qualname.c_str(), SelfArgs::kParams, refuse_pickling,
                                __FILE__, __LINE__, kExtMethod};
        made->setstate = FuncSpec{"__setstate__", made->setstate_qualname.c_str(), "self, state", refuse_pickling,
                                  __FILE__, __LINE__, kExtMethod};
        refusal = made.get();
        g_refusals.push_back(std::move(made));
    }
    refusal->text = text;
    return type_def(type, refusal->reduce) && type_def(type, refusal->setstate);
}

}  // namespace rt
