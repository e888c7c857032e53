// Classes made with type(), dataclass records, warnings, docstring templates,
// assertions, generators and other small Python-level services.
#include "runtime/arg_stack.hpp"
#include "runtime/rt.hpp"

#include <structmember.h>

#include <algorithm>
#include <string>

namespace rt {

// Returns a new str decoded from the C string, or null with the Python error set.
Ref str(const char* s) noexcept { return steal(PyUnicode_FromString(s)); }

// Calls `callable` by vectorcall, positional values first and keyword values after them, with the
// keyword names in a tuple; e.g. call(f, {a, b}, {{"k", v}}) gives the slots [a, b, v], kwnames
// ("k",) and a positional count of 2.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
         std::initializer_list<std::pair<const char*, PyObject*>> kwargs) noexcept {
    // One slot in front, so that a bound method can prepend self in place.
    ArgStack stack(1 + args.size() + kwargs.size());
    // Slot 0 of the stack stays free, which is what PY_VECTORCALL_ARGUMENTS_OFFSET promises the
    // callee, so it may overwrite slots[-1] for a bound self.
    PyObject** slots = stack.data() + 1;
    std::copy(args.begin(), args.end(), slots);
    Ref kwnames;
    if (kwargs.size()) {
        kwnames = steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
        if (!kwnames) return nullptr;
        Py_ssize_t i = 0;
        for (auto& [k, v] : kwargs) {
            // The tuple takes its own reference with Py_NewRef; `key` itself is not released here.
            PyObject* key = name(k);
            if (!key) return nullptr;
            PyTuple_SET_ITEM(kwnames.get(), i, Py_NewRef(key));
            // Keyword values are placed after the positional ones; `i` counts only the keywords.
            slots[args.size() + static_cast<size_t>(i++)] = v;
        }
    }
    // nargsf carries only the positional count; the callee takes the keyword count from the length
    // of kwnames.
    return steal(vectorcall(callable, slots, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

Ref attr(PyObject* obj, const char* text) noexcept {
    PyObject* key = name(text);
    return key ? steal(PyObject_GetAttr(obj, key)) : nullptr;
}

// Returns 1 or 0 for obj == text, or -1 with an error set.
int equals(PyObject* obj, const char* text) noexcept {
    PyObject* s = name(text);
    return s ? PyObject_RichCompareBool(obj, s, Py_EQ) : -1;
}

// Calls obj.text(*args), entering the method directly when the lookup on the type is known to give
// the same result.
Ref call_method(PyObject* obj, const char* text, std::initializer_list<PyObject*> args) noexcept {
    PyObject* key = name(text);
    if (!key) return nullptr;
    // Slot 0 is scratch for the callee, then self and the arguments.
    ArgStack slots(2 + args.size());
    PyObject** stack = slots.data();
    stack[1] = obj;
    std::copy(args.begin(), args.end(), stack + 2);
    // self counts as a positional argument, so one argument gives a count of 2 plus the offset
    // flag.
    const size_t nargsf = (args.size() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    // A method of this runtime found on the type, with no instance dict or
    // attribute hook that could shadow it, is entered directly.
    PyTypeObject* type = Py_TYPE(obj);
    // With the generic attribute lookup and no instance dict, the attribute found on the type is
    // what obj.text would resolve to.
    if (type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset == 0) {
        Ref method = steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), key));
        // A runtime function is called with obj in the first slot, as a bound call would, without
        // building a method object.
        if (method && is_function(method.get())) return steal(vectorcall(method.get(), stack + 1, nargsf, nullptr));
        // The lookup error is dropped so that PyObject_VectorcallMethod makes the lookup again and
        // raises its own error; a non-function attribute also takes that generic path.
        if (!method) PyErr_Clear();
    }
    return steal(PyObject_VectorcallMethod(key, stack + 1, nargsf, nullptr));
}

// Same as format(obj, spec) in Python.
Ref format_spec(PyObject* obj, const char* spec) noexcept {
    Ref s = str(spec);
    if (!s) return nullptr;
    return steal(PyObject_Format(obj, s.get()));
}

static Ref class_namespace(const char* name, const char* doc) {
    // The "z" code turns a null doc into None.
    return steal(Py_BuildValue("{s:s,s:s,s:z}", "__module__", module_name(), "__qualname__", name, "__doc__", doc));
}

// Creates an exception class with type(name, bases, namespace) and binds it under `name` through
// init; a null entry in `bases` returns false without setting an error here.
bool def_exception(Init& init, const char* name, std::initializer_list<PyObject*> bases, const char* doc) noexcept {
    Ref base_tuple = steal(PyTuple_New(static_cast<Py_ssize_t>(bases.size())));
    if (!base_tuple) return false;
    Py_ssize_t i = 0;
    for (PyObject* b : bases) {
        if (!b) return false;
        PyTuple_SET_ITEM(base_tuple.get(), i++, Py_NewRef(b));
    }
    Ref ns = class_namespace(name, doc);
    if (!ns) return false;
    Ref cls = steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", name, base_tuple.get(),
                                          ns.get()));
    return init.bind(name, cls.release());
}

// Builds a class with no bases whose __annotations__ maps each field name to its annotation text,
// adds the given functions as classmethods, and returns dataclass(frozen=True) applied to that
// class.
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
        Ref cm = steal(PyClassMethod_New(func));
        if (!cm || PyDict_SetItemString(ns.get(), method_name, cm.get()) < 0) return nullptr;
    }
    Ref bases = steal(PyTuple_New(0));
    if (!bases) return nullptr;
    Ref cls = steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", name, bases.get(),
                                          ns.get()));
    if (!cls) return nullptr;
    // `dataclass` is read from the module's globals, not imported here.
    Ref dataclass = global("dataclass");
    if (!dataclass) return nullptr;
    Ref decorator = call(dataclass.get(), {}, {{"frozen", Py_True}});
    if (!decorator) return nullptr;
    return call(decorator.get(), {cls.get()});
}

// Builds a dataclasses._DataclassParams describing a frozen dataclass with init, repr and eq but
// no ordering or unsafe hash, for use as a type's dataclass parameters.
Ref dataclass_params() noexcept {
    Ref dataclasses = steal(PyImport_ImportModule("dataclasses"));
    if (!dataclasses) return nullptr;
    Ref params = steal(PyObject_GetAttrString(dataclasses.get(), "_DataclassParams"));
    if (!params) return nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    // On the newer interpreters selected by the version test, the constructor also takes
    // match_args, kw_only, slots and weakref_slot.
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

// Calls warnings.warn(message, category); a stacklevel of 0 or less omits the keyword so
// warnings.warn uses its own default. -1 also results when a filter turns the warning into an
// error.
int warn(PyObject* message, PyObject* category, int stacklevel) noexcept {
    Ref warnings = global("warnings");
    if (!warnings) return -1;
    Ref fn = attr(warnings.get(), "warn");
    if (!fn) return -1;
    Ref result;
    if (stacklevel > 0) {
        Ref level = steal(PyLong_FromLong(stacklevel));
        if (!level) return -1;
        result = call(fn.get(), {message, category}, {{"stacklevel", level.get()}});
    } else {
        result = call(fn.get(), {message, category});
    }
    return result ? 0 : -1;
}

int warn(const char* message, PyObject* category, int stacklevel) noexcept {
    Ref msg = str(message);
    return msg ? warn(msg.get(), category, stacklevel) : -1;
}

// rcond exactly 0 raises error_cls with the optional suffix appended and returns -1; 0 < rcond <
// threshold warns, e.g. rcond 3.4e-17 gives "(rcond=3.40e-17)"; otherwise returns 0. A NaN fails
// both tests and returns 0.
int check_rcond(double rcond, double threshold, PyObject* error_cls, const char* error_suffix,
                PyObject* warning_cls) noexcept {
    if (rcond == 0.0) {
        PyErr_Format(error_cls, "Matrix is indefinite or singular to working precision.%s",
                     error_suffix ? error_suffix : "");
        return -1;
    }
    if (rcond < threshold) {
        rt::Ref value = rt::steal(PyFloat_FromDouble(rcond));
        rt::Ref text = value ? format_spec(value.get(), ".2e") : rt::Ref();
        rt::Ref message = text ? rt::steal(PyUnicode_FromFormat(
                                     "Matrix is nearly singular.  Results may be inaccurate (rcond=%U).", text.get()))
                               : rt::Ref();
        if (!message) return -1;
        return warn(message.get(), warning_cls);
    }
    return 0;
}

// Raises cls(message) with its __context__ set to `context` when one is given; if constructing the
// exception fails, that error is left set instead.
void raise_with_context(PyObject* cls, PyObject* message, PyObject* context) noexcept {
    Ref exc = steal(PyObject_CallOneArg(cls, message));
    if (!exc) return;
    // PyException_SetContext takes over a reference, hence Py_NewRef.
    if (context) PyException_SetContext(exc.get(), Py_NewRef(context));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

// func.__doc__ = tmpl.format(**kwargs)
static bool apply_doc_template(PyObject* func, PyObject* tmpl, PyObject* kwargs) noexcept {
    // format is called with no positional arguments and `kwargs` as its keyword dict.
    Ref format = steal(PyObject_GetAttrString(tmpl, "format"));
    Ref empty = steal(PyTuple_New(0));
    if (!format || !empty) return false;
    Ref doc = steal(PyObject_Call(format.get(), empty.get(), kwargs));
    if (!doc) return false;
    return PyObject_SetAttrString(func, "__doc__", doc.get()) == 0;
}

// Looks up the template by name among the module's globals and fills it from the given pairs; a
// null value returns false before the template is formatted.
bool fill_doc(PyObject* func, const char* template_name,
              std::initializer_list<std::pair<const char*, PyObject*>> kwargs) noexcept {
    Ref tmpl = global(template_name);
    if (!tmpl) return false;
    Ref kw = steal(PyDict_New());
    if (!kw) return false;
    for (auto& [k, v] : kwargs)
        if (!v || PyDict_SetItemString(kw.get(), k, v) < 0) return false;
    return apply_doc_template(func, tmpl.get(), kw.get());
}

bool fill_doc(PyObject* func, const char* template_name, PyObject* kwargs) noexcept {
    Ref tmpl = global(template_name);
    return tmpl && apply_doc_template(func, tmpl.get(), kwargs);
}

Ref test_key(PyObject* func) noexcept {
    Ref name = steal(PyObject_GetAttrString(func, "__name__"));
    Ref code = steal(PyObject_GetAttrString(func, "__code__"));
    if (!name || !code) return nullptr;
    Ref line = steal(PyObject_GetAttrString(code.get(), "co_firstlineno"));
    if (!line) return nullptr;
    return steal(PyUnicode_FromFormat("%U (line %S)", name.get(), line.get()));
}

// Reports the pending exception as unraisable under `qualname`; with nothing pending it does
// nothing.
void report_unraisable(const char* qualname, bool print_tb) noexcept {
    PyObject* exc = fetch_exception();
    if (!exc) return;
    if (print_tb) {
        // PyErr_PrintEx consumes the exception it prints, so it gets a new reference and the
        // original is restored for PyErr_WriteUnraisable, which clears it.
        restore_exception(Py_NewRef(exc));
        PyErr_PrintEx(0);
    }
    restore_exception(exc);
    Ref name = str(qualname);
    PyErr_WriteUnraisable(name.get());
}

// Returns true when the condition holds or assertions are disabled; otherwise sets AssertionError,
// with `text` as its message when given.
bool check_assert(bool cond, const char* text) noexcept {
    if (cond || !assertions_enabled()) return true;
    if (text)
        PyErr_SetString(PyExc_AssertionError, text);
    else
        PyErr_SetNone(PyExc_AssertionError);
    return false;
}

// ---- generator-like iterator -------------------------------------------------

namespace {

// `next(state, index)` produces each item as a new reference, or null to end, with an error set
// for a failure and none for exhaustion; `index` counts the items produced so far, and file/line
// are the traceback location used when no fail site was recorded.
struct GeneratorObject {
    PyObject_HEAD
    PyObject* state;
    PyObject* name;
    PyObject* qualname;
    NextFn next;
    Py_ssize_t index;
    const char* file;
    int line;
    bool started;
    bool finished;
};

GeneratorObject* as_gen(PyObject* o) { return reinterpret_cast<GeneratorObject*>(o); }

// Once finished, returns null with no error, so later next() calls end the iteration at once.
PyObject* gen_step(GeneratorObject* g) {
    if (g->finished) return nullptr;
    g->started = true;
    // Clears any stale fail site so that the one read after a failure comes from this call.
    detail::take_fail_site();
    PyObject* item = g->next(g->state, g->index);
    if (!item) {
        g->finished = true;
        detail::FailSite site = detail::take_fail_site();
        if (PyErr_Occurred()) {
            // The frame added is named "__iter__" and points at the recorded fail site, else at
            // the generator's own file and line.
            if (site.file) add_traceback_raw("__iter__", site.file, site.line);
            else add_traceback_raw("__iter__", g->file, g->line);
        }
        return nullptr;
    }
    ++g->index;
    return item;
}

PyObject* gen_iternext(PyObject* self) { return gen_step(as_gen(self)); }

// Follows generator rules for a first send of a non-None value; the sent value is otherwise not
// passed to `next`, so send just advances.
PyObject* gen_send(PyObject* self, PyObject* value) {
    GeneratorObject* g = as_gen(self);
    if (!g->started && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    PyObject* r = gen_step(g);
    // Unlike tp_iternext, a method must raise StopIteration itself to report exhaustion.
    if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return r;
}

// Finishes the generator and raises the given exception; the `next` callback never sees it. An
// instance is raised as it is, a class with a None value or no value is raised without arguments,
// and a third argument is not read.
PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    as_gen(self)->finished = true;
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    if (PyExceptionInstance_Check(typ)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyErr_SetObject(typ, val == Py_None ? nullptr : val);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not "
                                         "a different object");
    }
    return nullptr;
}

// Marks the generator finished without running the callback; later steps end immediately.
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

// The type is built at static initialisation; PyType_Ready waits for the first make_generator.
PyTypeObject GeneratorType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "generator";
    t.tp_basicsize = sizeof(GeneratorObject);
    t.tp_dealloc = [](PyObject* self) {
        // Untracking first keeps the collector from visiting the object while its references are
        // being cleared.
        PyObject_GC_UnTrack(self);
        GeneratorObject* g = as_gen(self);
        Py_CLEAR(g->state);
        Py_CLEAR(g->name);
        Py_CLEAR(g->qualname);
        PyObject_GC_Del(self);
    };
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
        // Only `state` is visited: name and qualname are strings and cannot form cycles.
        Py_VISIT(as_gen(self)->state);
        return 0;
    };
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = gen_iternext;
    t.tp_methods = gen_methods;
    t.tp_members = gen_members;
    return t;
}();

}  // namespace

// Creates a generator over `state` (null allowed) and `next`, readying the type on first use; the
// flag is set only after PyType_Ready succeeds, so a failure is retried on the next call.
Ref make_generator(const char* name, const char* qualname, PyObject* state, NextFn next, const char* file,
                   int line) noexcept {
    static bool ready = false;
    if (!ready) {
        if (PyType_Ready(&GeneratorType) < 0) return nullptr;
        ready = true;
    }
    GeneratorObject* g = PyObject_GC_New(GeneratorObject, &GeneratorType);
    if (!g) return nullptr;
    g->state = Py_XNewRef(state);
    g->name = PyUnicode_FromString(name);
    g->qualname = PyUnicode_FromString(qualname);
    g->next = next;
    g->index = 0;
    g->file = file;
    g->line = line;
    g->started = false;
    g->finished = false;
    // Every field is set before tracking, so a collection never traverses an uninitialised
    // `state`.
    PyObject_GC_Track(g);
    Ref owned = steal(reinterpret_cast<PyObject*>(g));
    // If either name string failed, dropping `owned` deallocates the object, and the dealloc
    // clears whatever was set.
    if (!g->name || !g->qualname) return nullptr;
    return owned;
}

// ---- warning capture -------------------------------------------------------

bool WarningCapture::enter() noexcept {
    // Enters warnings.catch_warnings(record=True); __enter__ returns the list that collects the
    // warnings.
    Ref warnings = global("warnings");
    if (!warnings) return false;
    Ref cls = attr(warnings.get(), "catch_warnings");
    if (!cls) return false;
    manager_ = call(cls.get(), {}, {{"record", Py_True}});
    if (!manager_) return false;
    records_ = call_method(manager_.get(), "__enter__", {});
    if (!records_) return false;
    // Set only after both steps succeed, so exit() and the destructor call __exit__ only on an
    // entered manager.
    entered_ = true;
    return true;
}

// Leaves the capture; when the body failed, its exception goes to __exit__, and a true result
// swallows it and returns true.
bool WarningCapture::exit(bool body_ok) noexcept {
    if (!entered_) return body_ok;
    entered_ = false;
    if (!body_ok) {
        PyObject* exc = fetch_exception();
        PyObject* type = exc ? reinterpret_cast<PyObject*>(Py_TYPE(exc)) : Py_None;
        PyObject* tb = exc ? PyException_GetTraceback(exc) : nullptr;
        Ref tb_owned = steal(tb);
        Ref suppressed = call_method(manager_.get(), "__exit__", {type, exc ? exc : Py_None, tb ? tb : Py_None});
        // An error from __exit__ itself replaces the body's exception, which is released.
        if (!suppressed) {
            Py_XDECREF(exc);
            return false;
        }
        int swallow = PyObject_IsTrue(suppressed.get());
        if (swallow == 1) {
            Py_XDECREF(exc);
            return true;
        }
        restore_exception(exc);
        return false;
    }
    // After a clean exit only the last recorded warning is issued again, outside the capture, so
    // the active filters apply to it; e.g. with three recorded, only the third is reissued.
    Ref r = call_method(manager_.get(), "__exit__", {Py_None, Py_None, Py_None});
    if (!r) return false;
    Py_ssize_t n = PyObject_Length(records_.get());
    if (n < 0) return false;
    if (n == 0) return true;
    Ref last = steal(PySequence_GetItem(records_.get(), n - 1));
    if (!last) return false;
    Ref message = attr(last.get(), "message");
    Ref category = attr(last.get(), "category");
    if (!message || !category) return false;
    return warn(message.get(), category.get()) == 0;
}

// Closes a capture that exit() never closed, keeping any pending exception around the __exit__
// call and discarding errors from __exit__.
WarningCapture::~WarningCapture() {
    if (entered_) {
        PyObject* exc = fetch_exception();
        Ref r = call_method(manager_.get(), "__exit__", {Py_None, Py_None, Py_None});
        if (!r) PyErr_Clear();
        restore_exception(exc);
    }
}

}  // namespace rt
