// Library statuses as Python exceptions and warnings, the raising helpers
// the modules share, and the tables of library codes by name.  A module keeps a table {status: (class, text)} built
// from its module globals and reports a status as "<text> (code <status>)":
// a warning class is warned, any other raised.
#pragma once

#include "runtime/rt.hpp"

#include <span>

namespace rt {

struct StatusRow {
    int status;
    const char* cls;  // name of a module global
    const char* text;
};

// The table {status: (class, text)}; null if a class is not defined.
Ref status_table(std::span<const StatusRow> rows) noexcept;

// Raise `cls(message)` as it is made (the class may return a subclass).
void raise_new(PyObject* cls, PyObject* message) noexcept;
// The same with the module global `class_name` and a text.
void raise_global(const char* class_name, const char* text) noexcept;

// A native function has no frame of its own, so stack level 1 names the
// line of Python code that called it.
constexpr int kCallerLevel = 1;

// warnings.warn(message, cls, stacklevel=kCallerLevel) when `cls` is a
// Warning, else raise it; 0 after a warning that did not fail, -1 otherwise.
int raise_or_warn(PyObject* cls, PyObject* message) noexcept;

// The class and the message "<text> (code <status>)" of `status` in `table`
// (a dict; null or anything else for none), with (global `fallback_cls`,
// `fallback_text`) for a status it lacks.  False with an error set.
bool status_message(PyObject* table, int status, const char* fallback_cls, const char* fallback_text, Ref* cls,
                    Ref* message) noexcept;

// Report that message with raise_or_warn.  0 or -1 as raise_or_warn.
int report_status(PyObject* table, int status, const char* fallback_cls, const char* fallback_text) noexcept;

// The body of every module's handle_errors.  Nothing for status 0;
// otherwise, with the interpreter taken (a caller may have let it go),
// `report(status, context)` runs (the module's translation: 0 after a
// warning, -1 with the error set), and a failure gets the traceback entry
// "_handle_errors" at the module's `file` and `line`.  0 or -1.
using StatusReport = int (*)(int status, PyObject* context) noexcept;
int handle_status(int status, StatusReport report, PyObject* context, const char* file, int line) noexcept;

// {name: code} with the pairs in order.
Ref code_table(std::initializer_list<std::pair<const char*, int>> pairs) noexcept;
// {code: name} from a {name: code} dict, leaving out names whose code is None.
Ref inverse_table(PyObject* table) noexcept;

// ValueError from `format` (two %S: expected, then got) unless `got` equals
// `expected`; false with the error set, also when the comparison fails.
bool require_same(PyObject* got, PyObject* expected, const char* format) noexcept;

}  // namespace rt
