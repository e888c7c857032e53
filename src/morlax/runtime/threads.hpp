// Per-object critical sections for the free-threaded build of CPython.
// Importing a morlax module turns the GIL on, so these only matter when a user
// forces it off (PYTHON_GIL=0); other builds have no per-object locks and
// this compiles to nothing.
#pragma once

#include <Python.h>

namespace rt {

class CriticalSection {
public:
    explicit CriticalSection(PyObject* obj) noexcept : obj_(obj) { begin(); }
    ~CriticalSection() { end(); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    // Leaves the section while it lives: around calls that may run arbitrary
    // Python code (setattr, callbacks), which must not run under the lock.
    class Released {
    public:
        explicit Released(CriticalSection& section) noexcept : section_(section) { section_.end(); }
        ~Released() { section_.begin(); }
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;

    private:
        CriticalSection& section_;
    };

private:
#if defined(Py_GIL_DISABLED)
    void begin() noexcept { PyCriticalSection_Begin(&section_, obj_); }
    void end() noexcept { PyCriticalSection_End(&section_); }
    PyCriticalSection section_;
#else
    void begin() noexcept {}
    void end() noexcept {}
#endif
    [[maybe_unused]] PyObject* obj_;
};

}  // namespace rt
