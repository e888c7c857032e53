// Owning handle for PyObject references: every owned reference in morlax
// lives in one of these, so no error path needs cleanup code of its own.
//
// One slot type, wherever the reference is kept:
// - Locals, and members of C++ objects: a Ref like any value.
// - Object fields of an extension type: Ref members of the object struct.
//   An empty Ref is a null pointer, so the zero-filled memory tp_alloc
//   returns holds empty fields and nothing is constructed.  tp_new sets the
//   fields Python can read to None; tp_traverse visits field.get();
//   tp_clear sets them to None again, so a reader still finds an object;
//   tp_dealloc empties them, as the struct's destructor never runs.  The
//   fields are listed once, in an rt::RefFields (below), which does these
//   four jobs.  A field is replaced by assignment, which releases the old
//   value only after the new one is in place (what Py_SETREF does).
// - Module tables (native-only dicts and tuples, function objects the
//   module keeps): an rt::ModuleRef (below) at namespace scope,
//   `rt::ModuleRef g_errors;  // status -> (class, text)`, declared `extern`
//   in the module's header when several of its sources read it.  The
//   runtime sets every one of the module's tables to None when the module's
//   start-up begins; each is then filled by the statement that builds it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <type_traits>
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

// A Ref field has the layout of a PyObject* field, so CPython may read and
// write one through an offset (tp_dictoffset, a PyMemberDef).
static_assert(sizeof(Ref) == sizeof(PyObject*) && std::is_standard_layout_v<Ref>);

// The Ref fields of an object (members, or arrays of them), listed once:
//   using ObjectFields = rt::RefFields<&Factor::control, &Factor::info>;
// and used by the type's slots: fill_none in tp_new, traverse and clear as
// tp_traverse and tp_clear (or inside them), release in tp_dealloc.  clear
// and release release the old values only once every field is replaced, as
// a finalizer they run may read the object.
template <auto... Members>
struct RefFields {
    template <class T>
    static void fill_none(T& object) noexcept {
        (each(object.*Members, [](Ref& field) { field = borrow(Py_None); }), ...);
    }
    template <class T>
    static int traverse(T& object, visitproc visit, void* arg) noexcept {
        int status = 0;
        ((status = status ? status : visit_all(object.*Members, visit, arg)), ...);
        return status;
    }
    template <class T>
    static void clear(T& object) noexcept {
        replace(object, [] { return borrow(Py_None); });
    }
    template <class T>
    static void release(T& object) noexcept {
        replace(object, [] { return Ref(); });
    }

    // The slots themselves, for fields of the object struct.
    static int traverse_slot(PyObject* self, visitproc visit, void* arg) noexcept {
        return traverse(*reinterpret_cast<Object*>(self), visit, arg);
    }
    static int clear_slot(PyObject* self) noexcept {
        clear(*reinterpret_cast<Object*>(self));
        return 0;
    }

private:
    template <class C, class M>
    static C class_of(M C::*);
    using Object = decltype(class_of((Members, ...)));

    static constexpr size_t count(Ref*) { return 1; }
    template <size_t N>
    static constexpr size_t count(Ref (*)[N]) {
        return N;
    }
    static constexpr size_t kCount =
        (count(static_cast<std::remove_reference_t<decltype(std::declval<Object&>().*Members)>*>(nullptr)) + ...);

    template <class F>
    static void each(Ref& field, F&& f) {
        f(field);
    }
    template <size_t N, class F>
    static void each(Ref (&fields)[N], F&& f) {
        for (Ref& field : fields) f(field);
    }
    template <class F>
    static int visit_all(Ref& field, F visit, void* arg) {
        return field ? visit(field.get(), arg) : 0;
    }
    template <size_t N, class F>
    static int visit_all(Ref (&fields)[N], F visit, void* arg) {
        for (Ref& field : fields)
            if (int status = visit_all(field, visit, arg)) return status;
        return 0;
    }
    template <class T, class Make>
    static void replace(T& object, Make make) {
        Ref old[kCount];
        size_t k = 0;
        (each(object.*Members, [&](Ref& field) { old[k++] = std::exchange(field, make()); }), ...);
    }
};

namespace detail {
// Adds a module table to those the start-up sets to None (module.cpp).
void register_module_table(Ref* table) noexcept;
}  // namespace detail

// A reference the module keeps for the life of the process.  Its Ref is
// made with `new` and never destroyed: the module lives as long as the
// process, and a static destructor would run after the interpreter is gone.
// Each one registers itself, so the start-up resets them all in one place
// and no module keeps a list of its own.
class ModuleRef {
public:
    ModuleRef() noexcept : ref_(*new Ref) { detail::register_module_table(&ref_); }
    ModuleRef(const ModuleRef&) = delete;
    ModuleRef& operator=(const ModuleRef&) = delete;

    // Replaces the table; the old value is released once the new one is in place.
    ModuleRef& operator=(Ref value) noexcept {
        ref_ = std::move(value);
        return *this;
    }
    PyObject* get() const noexcept { return ref_.get(); }
    explicit operator bool() const noexcept { return bool(ref_); }
    operator const Ref&() const noexcept { return ref_; }

private:
    Ref& ref_;
};

}  // namespace rt
