// A native iterator with the generator surface (__next__, send, throw,
// close, __name__, __qualname__): items are produced lazily by a C++ step,
// and an error gains the "__iter__" traceback entry.
#include "runtime/rt.hpp"

#include <structmember.h>

namespace rt {

namespace {

// The object fields are Refs (runtime/ref.hpp); the member table reads the
// names through their offsets.
struct GeneratorObject {
    PyObject_HEAD
    Ref state;
    Ref name;
    Ref qualname;
    // Produces one item per call from the state and the current index, and returns null at the end
    // or on an error.
    NextFn next;
    // The number of items produced so far: after three items it is 3, so the next step calls
    // next(state, 3).
    Py_ssize_t index;
    // The traceback site used when a failing step recorded no site of its own.
    const char* file;
    int line;
    bool started;
    bool finished;
};

GeneratorObject* as_gen(PyObject* o) { return reinterpret_cast<GeneratorObject*>(o); }

// A finished generator returns null with no error set, which tp_iternext reads as plain
// exhaustion.
PyObject* gen_step(GeneratorObject* g) {
    if (g->finished) return nullptr;
    g->started = true;
    // Clears any site left over from earlier code, so that only one recorded during this step is
    // used below.
    detail::take_fail_site();
    PyObject* item = g->next(g->state.get(), g->index);
    if (!item) {
        // An error and an ordinary end both finish the generator, so later calls return null
        // without calling next again.
        g->finished = true;
        detail::FailSite site = detail::take_fail_site();
        if (PyErr_Occurred()) {
            // The site the step recorded is preferred over the generator's own file and line.
            if (site.file) add_traceback_raw("__iter__", site.file, site.line);
            else add_traceback_raw("__iter__", g->file, g->line);
        }
        return nullptr;
    }
    ++g->index;
    return item;
}

PyObject* gen_iternext(PyObject* self) { return gen_step(as_gen(self)); }

PyObject* gen_send(PyObject* self, PyObject* value) {
    GeneratorObject* g = as_gen(self);
    // The sent value is only checked here and never reaches the step.
    if (!g->started && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    PyObject* r = gen_step(g);
    // Unlike tp_iternext, send must raise StopIteration at the end, so an end without an error is
    // turned into one.
    if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return r;
}

PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    // Marked finished before the error is set, so iteration after a throw ends at once.
    as_gen(self)->finished = true;
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    if (PyExceptionInstance_Check(typ)) {
        // For an instance, its own type is the class and any second argument is ignored.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyErr_SetObject(typ, val == Py_None ? nullptr : val);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not "
                                         "a different object");
    }
    return nullptr;
}

PyObject* gen_close(PyObject* self, PyObject*) {
    as_gen(self)->finished = true;
    Py_RETURN_NONE;
}

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(gen_throw)), METH_FASTCALL, nullptr},
    {"close", gen_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef gen_members[] = {
    {"__name__", T_OBJECT, offsetof(GeneratorObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(GeneratorObject, qualname), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

using AllFields = RefFields<&GeneratorObject::state, &GeneratorObject::name, &GeneratorObject::qualname>;
using StateField = RefFields<&GeneratorObject::state>;

PyTypeObject GeneratorType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "generator";
    t.tp_basicsize = sizeof(GeneratorObject);
    t.tp_dealloc = [](PyObject* self) {
        // Untracked first, so the collector never visits fields while they are being released.
        PyObject_GC_UnTrack(self);
        AllFields::release(*as_gen(self));
        PyObject_GC_Del(self);
    };
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    // The names are strings: only the state can be part of a cycle.
    t.tp_traverse = StateField::traverse_slot;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = gen_iternext;
    t.tp_methods = gen_methods;
    t.tp_members = gen_members;
    return t;
}();

}  // namespace

Ref make_generator(const char* name, const char* qualname, PyObject* state, NextFn next, const char* file,
                   int line) noexcept {
    static bool ready = false;
    // PyType_Ready runs on the first call; after a failure the flag stays false and the next call
    // tries again.
    if (!ready) {
        if (PyType_Ready(&GeneratorType) < 0) return nullptr;
        ready = true;
    }
    // Zero-filled memory: empty fields, index 0, neither started nor finished.
    Ref owned = steal(GeneratorType.tp_alloc(&GeneratorType, 0));
    if (!owned) return nullptr;
    GeneratorObject* g = as_gen(owned.get());
    // The generator holds its own reference to state, separate from the caller's.
    g->state = borrow(state);
    g->name = steal(PyUnicode_FromString(name));
    g->qualname = steal(PyUnicode_FromString(qualname));
    g->next = next;
    g->file = file;
    g->line = line;
    // Checked only after every field is set: returning null drops owned, and dealloc releases
    // whichever names were made, with the string error left set.
    if (!g->name || !g->qualname) return nullptr;
    return owned;
}

}  // namespace rt
