/*
 * Turns nonzero library statuses into Python exceptions or warnings. A module builds a dict
 * {status: (class, text)} with status_table from rows that name its globals. handle_status takes
 * the GIL, clears any stale failure site and runs the module's report function, which may call
 * report_status. report_status has status_message look the status up, or build the fallback pair,
 * and format "<text> (code <status>)"; raise_or_warn then warns for Warning subclasses and raises
 * otherwise. code_table and inverse_table build the {name: code} dict and its {code: name}
 * reverse.
 */
#include "runtime/status.hpp"

namespace rt {

Ref status_table(std::span<const StatusRow> rows) noexcept {
    Ref table = steal(PyDict_New());
    if (!table) return nullptr;
    for (const StatusRow& row : rows) {
        // A row whose class name has no module global makes the whole table null, not a table with
        // that row missing.
        PyObject* cls = global_borrowed(row.cls);
        if (!cls) return nullptr;
        Ref key = steal(PyLong_FromLong(row.status));
        // Each value has the same (class, text) shape that status_message unpacks later, with the
        // text turned from a C string into a str.
        Ref value = steal(Py_BuildValue("(Os)", cls, row.text));
        if (!key || !value || PyDict_SetItem(table.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return table;
}

void raise_new(PyObject* cls, PyObject* message) noexcept {
    Ref exc = call(cls, {message});
    // The error is set with the instance's own type, not `cls`, since `cls(message)` may return a
    // subclass instance. If the construction fails, its own error stays set.
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

void raise_global(const char* class_name, const char* text) noexcept {
    Ref cls = global(class_name);
    if (!cls) return;
    Ref message = str(text);
    if (!message) return;
    raise_new(cls.get(), message.get());
}

int raise_or_warn(PyObject* cls, PyObject* message) noexcept {
    int is_warning = PyObject_IsSubclass(cls, PyExc_Warning);
    if (is_warning < 0) return -1;
    // PyObject_IsSubclass fails with -1 when `cls` is not a class. For a Warning subclass, warn
    // can still fail, for instance when a filter turns the warning into an error, and then -1 is
    // returned.
    if (is_warning) return warn(message, cls, kCallerLevel) < 0 ? -1 : 0;
    raise_new(cls, message);
    return -1;
}

bool status_message(PyObject* table, int status, const char* fallback_cls, const char* fallback_text, Ref* cls,
                    Ref* message) noexcept {
    Ref key = steal(PyLong_FromLong(status));
    if (!key) return false;
    Ref entry;
    if (table && PyDict_Check(table)) {
        entry = borrow(PyDict_GetItemWithError(table, key.get()));
        // A null result means either a missing key or a lookup error, and only PyErr_Occurred
        // tells them apart; a missing key falls through to the fallback.
        if (!entry && PyErr_Occurred()) return false;
    }
    if (!entry) {
        Ref fallback = global(fallback_cls);
        if (!fallback) return false;
        // The fallback is built in the table's (class, text) shape so that the unpacking below
        // treats both cases alike.
        entry = steal(Py_BuildValue("(Os)", fallback.get(), fallback_text));
        if (!entry) return false;
    }
    Ref parts[2];
    // An entry that is not exactly two items fails here with the error set by unpack.
    if (!unpack(entry.get(), 2, parts)) return false;
    *message = steal(PyUnicode_FromFormat("%S (code %d)", parts[1].get(), status));
    *cls = parts[0];
    // For example, the entry (ValueError, "bad shape") with status -3 gives "bad shape (code -3)".
    // If formatting failed, `*cls` is set anyway, but the caller sees false.
    return bool(*message);
}

int report_status(PyObject* table, int status, const char* fallback_cls, const char* fallback_text) noexcept {
    Ref cls, message;
    if (!status_message(table, status, fallback_cls, fallback_text, &cls, &message)) return -1;
    return raise_or_warn(cls.get(), message.get());
}

int handle_status(int status, StatusReport report, PyObject* context, const char* file, int line) noexcept {
    // Success returns at once, without taking the GIL, so a caller that released it pays nothing.
    if (status == 0) return 0;
    PyGILState_STATE gil = PyGILState_Ensure();
    // A site left by an earlier failure that was handled must not name this entry.
    detail::take_fail_site();
    int result = report(status, context);
    // The traceback entry is added only on failure; after a warning, `result` is 0 and nothing is
    // added.
    if (result < 0) add_traceback_at_failure("_handle_errors", file, line);
    PyGILState_Release(gil);
    return result;
}

bool require_same(PyObject* got, PyObject* expected, const char* format) noexcept {
    // Py_NE is used, so an equal but distinct object passes, and the same object passes without
    // calling its comparison.
    int differs = PyObject_RichCompareBool(got, expected, Py_NE);
    if (differs < 0) return false;
    if (differs) {
        // `format` receives `expected` first, then `got`.
        PyErr_Format(PyExc_ValueError, format, expected, got);
        return false;
    }
    return true;
}

Ref code_table(std::initializer_list<std::pair<const char*, int>> pairs) noexcept {
    Ref table = steal(PyDict_New());
    if (!table) return nullptr;
    for (auto [name, code] : pairs) {
        Ref value = steal(PyLong_FromLong(code));
        // With duplicate names, the later pair overwrites the earlier one, yet the dict keeps the
        // first one's position.
        if (!value || PyDict_SetItemString(table.get(), name, value.get()) < 0) return nullptr;
    }
    return table;
}

Ref inverse_table(PyObject* table) noexcept {
    if (!table) return nullptr;
    Ref inverse = steal(PyDict_New());
    if (!inverse) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *name, *code;
    // Entries whose code is None are skipped. If two names share a code, the one met later in the
    // dict's order wins.
    while (PyDict_Next(table, &pos, &name, &code))
        if (code != Py_None && PyDict_SetItem(inverse.get(), code, name) < 0) return nullptr;
    return inverse;
}

}  // namespace rt
