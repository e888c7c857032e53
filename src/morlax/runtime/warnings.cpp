// Warnings through the module global `warnings`, and the capture that
// re-issues only the last warning of a body.
#include "runtime/rt.hpp"

namespace rt {

int warn(PyObject* message, PyObject* category, int stacklevel) noexcept {
    if (detail::refuse_missing(message) || detail::refuse_missing(category)) return -1;
    Ref warnings = global("warnings");
    if (!warnings) return -1;
    Ref fn = attr(warnings.get(), "warn");
    if (!fn) return -1;
    Ref result;
    // Only a positive level is passed as the stacklevel keyword; otherwise warnings.warn uses its
    // own default.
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

// ---- warning capture -------------------------------------------------------

bool WarningCapture::enter() noexcept {
    Ref warnings = global("warnings");
    if (!warnings) return false;
    Ref cls = attr(warnings.get(), "catch_warnings");
    if (!cls) return false;
    // With record=True, __enter__ returns the list that collects the warnings caught in the body.
    manager_ = call(cls.get(), {}, {{"record", Py_True}});
    if (!manager_) return false;
    records_ = call_method(manager_.get(), "__enter__", {});
    if (!records_) return false;
    entered_ = true;
    return true;
}

bool WarningCapture::exit(bool body_ok) noexcept {
    // Without a successful enter, the body's outcome is returned unchanged.
    if (!entered_) return body_ok;
    // The flag is cleared first, so the destructor does not call __exit__ a second time.
    entered_ = false;
    if (!body_ok) {
        PyObject* exc = fetch_exception();
        PyObject* type = exc ? reinterpret_cast<PyObject*>(Py_TYPE(exc)) : Py_None;
        PyObject* tb = exc ? PyException_GetTraceback(exc) : nullptr;
        Ref tb_owned = steal(tb);
        // __exit__ receives the body's exception as a (type, value, traceback) triple, or Nones
        // where there is none.
        Ref suppressed = call_method(manager_.get(), "__exit__", {type, exc ? exc : Py_None, tb ? tb : Py_None});
        if (!suppressed) {
            Py_XDECREF(exc);
            return false;
        }
        int swallow = PyObject_IsTrue(suppressed.get());
        // A true result means the manager suppressed the exception, so its reference is dropped
        // and success is reported.
        if (swallow == 1) {
            Py_XDECREF(exc);
            return true;
        }
        restore_exception(exc);
        return false;
    }
    Ref r = call_method(manager_.get(), "__exit__", {Py_None, Py_None, Py_None});
    if (!r) return false;
    Py_ssize_t n = PyObject_Length(records_.get());
    if (n < 0) return false;
    // With no records, nothing is re-issued. Otherwise only the last record's message and category
    // are warned again, at the default stack level.
    if (n == 0) return true;
    Ref last = steal(PySequence_GetItem(records_.get(), n - 1));
    if (!last) return false;
    Ref message = attr(last.get(), "message");
    Ref category = attr(last.get(), "category");
    if (!message || !category) return false;
    return warn(message.get(), category.get()) == 0;
}

WarningCapture::~WarningCapture() {
    if (entered_) {
        // A pending exception is saved around __exit__ and restored afterwards, so the cleanup
        // cannot replace it, and an error from __exit__ itself is cleared.
        PyObject* exc = fetch_exception();
        Ref r = call_method(manager_.get(), "__exit__", {Py_None, Py_None, Py_None});
        if (!r) PyErr_Clear();
        restore_exception(exc);
    }
}

}  // namespace rt

