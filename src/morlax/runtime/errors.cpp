// The pending exception across interpreter versions, raising while handling,
// unraisable reports and assertions.
#include "runtime/rt.hpp"

namespace rt {

// Takes the pending exception as a new reference and clears it, or returns null if none is
// pending. Before 3.12 the triple is normalized so the value is an instance that carries the
// traceback, and the type and traceback references are dropped.
PyObject* fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Consumes the reference to exc. Before 3.12 the type and traceback are rebuilt from the instance,
// and PyErr_Restore takes all three references.
void restore_exception(PyObject* exc) noexcept {
    if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject* tb = PyException_GetTraceback(exc);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, tb);
#endif
}

// The context is set on the new exception before it is raised.
void raise_with_context(PyObject* cls, PyObject* message, PyObject* context) noexcept {
    Ref exc = steal(PyObject_CallOneArg(cls, message));
    if (!exc) return;
    if (context) PyException_SetContext(exc.get(), Py_NewRef(context));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

// PyErr_PrintEx consumes what it prints, so it gets its own reference. The original is then
// restored for PyErr_WriteUnraisable, which reports it under qualname.
void report_unraisable(const char* qualname, bool print_tb) noexcept {
    PyObject* exc = fetch_exception();
    if (!exc) return;
    if (print_tb) {
        restore_exception(Py_NewRef(exc));
        PyErr_PrintEx(0);
    }
    restore_exception(exc);
    Ref name = str(qualname);
    PyErr_WriteUnraisable(name.get());
}

// Returns true when cond holds or assertions are off. Otherwise it sets AssertionError, with text
// when given, and returns false.
bool check_assert(bool cond, const char* text) noexcept {
    if (cond || !assertions_enabled()) return true;
    if (text)
        PyErr_SetString(PyExc_AssertionError, text);
    else
        PyErr_SetNone(PyExc_AssertionError);
    return false;
}

}  // namespace rt
