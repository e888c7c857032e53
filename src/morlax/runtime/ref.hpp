// Owning handle for PyObject references: every owned reference in morlax
// lives in one of these, so no error path needs cleanup code of its own.
//
// One slot type, wherever the reference is kept:
// - Locals, and members of C++ objects: a Ref like any value.
// - Object fields of an extension type: Ref members of the object struct.
//   An empty Ref is a null pointer, so the zero-filled memory tp_alloc
//   returns holds empty fields and nothing is constructed.  tp_new sets the
//   fields Python can read to None; tp_traverse visits field.get();
//   tp_clear sets them to None again (`field = rt::borrow(Py_None)`), so a
//   reader still finds an object; tp_dealloc empties them (`field.reset()`),
//   as the struct's destructor never runs.  A field is replaced by
//   assignment, which releases the old value only after the new one is in
//   place (what Py_SETREF does).
// - Module tables (native-only dicts and tuples, function objects the
//   module keeps): a Ref, or a struct of Refs, made with `*new` and never
//   destroyed, `rt::Ref& g_errors = *new rt::Ref;`.  The module lives as long
//   as the process, and a static destructor would run after the interpreter
//   is gone.  A module with a prepare step sets its tables to None there;
//   each is filled by the statement that builds it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace rt {

class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ~Ref() { Py_XDECREF(p_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    // Take over a new reference (may be null, as returned by a failing call).
    static Ref steal(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Add a reference to a borrowed one.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    // A new reference for returning to Python while keeping ours.
    PyObject* newref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyObject* operator->() const noexcept { return p_; }
    void reset(PyObject* stolen = nullptr) noexcept { Py_XSETREF(p_, stolen); }

private:
    PyObject* p_ = nullptr;
};

inline Ref steal(PyObject* p) noexcept { return Ref::steal(p); }
inline Ref borrow(PyObject* p) noexcept { return Ref::borrow(p); }

}  // namespace rt
