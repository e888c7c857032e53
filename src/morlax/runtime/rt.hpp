// The morlax runtime: the Python-level behaviour every extension module needs
// (module start-up, function objects with real code objects, argument binding
// with fixed error texts, type-generic dispatch, typed array views, traceback
// entries, records, warnings).  It knows Python, and nothing of sparse
// matrices.  Each module links its own copy; globals here are per module.
// Every owned reference, in a local, an object field or a module table, is
// an rt::Ref: ref.hpp says how each is held.
#pragma once

#include "runtime/ref.hpp"

#include <array>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace rt {

// ---------------------------------------------------------------------------
// Failure convention.  Functions return null / -1 / false with a Python
// exception set.  RT_FAIL records the raising statement (file and line, so a
// helper in a shared header names its own file) for the traceback entry the
// enclosing function object adds.
namespace detail {
struct FailSite {
    const char* file = nullptr;  // null: nothing recorded
    int line = 0;
};
void set_fail_site(const char* file, int line) noexcept;
FailSite take_fail_site() noexcept;
}  // namespace detail

#define RT_FAIL() (::rt::detail::set_fail_site(__FILE__, __LINE__), nullptr)
#define RT_FAIL_INT() (::rt::detail::set_fail_site(__FILE__, __LINE__), -1)

// Add a traceback entry: `name` is the dotted qualified name without the
// module prefix ("KLUFactor.solve"); the module's full name is prepended.
void add_traceback(const char* qualname, const char* file, int line) noexcept;
// The same with a fully qualified name, used verbatim ("init morlax.amd").
void add_traceback_raw(const char* name, const char* file, int line) noexcept;
// The entry of a native-only routine that is failing: at the statement its
// failure recorded with RT_FAIL, else at the given line.  The recorded site
// is used up, so the caller's own entry names the caller's statement.
void add_traceback_at_failure(const char* qualname, const char* file, int line) noexcept;
#define RT_TRACE(qualname) ::rt::add_traceback_at_failure((qualname), __FILE__, __LINE__)

// Project-relative form of a __FILE__ path ("src/morlax/amd.cpp").
const char* source_path(const char* file) noexcept;

// ---------------------------------------------------------------------------
// Module start-up.

struct Init;
using ExecBody = int (*)(Init&);

struct ModuleConfig {
    const char* short_name;  // "amd"
    const char* doc;         // module docstring
    ExecBody body;           // top-level statements
    const char* file;        // __FILE__ of the module source
    // Called before the statements: readies types, imports NumPy's C API...
    int (*prepare)(PyObject* module) = nullptr;
};

// Returns the multi-phase definition object for PyInit_<name>.
PyObject* module_init(const ModuleConfig& config) noexcept;

const char* module_name() noexcept;      // "morlax.amd"
bool assertions_enabled() noexcept;      // sys.flags.optimize == 0 at import

// Whether the module's start-up has run every statement; if not, raises
// RuntimeError naming `type`.  A type is readied, and reachable from Python
// code, before the statements that build what its objects read (tables,
// methods) have run, or after a start-up that failed: its constructor
// refuses until then (records and the types of static_type do).
bool check_started(PyTypeObject* type) noexcept;

// The exec step's statement runner.
struct Init {
    PyObject* module;
    PyObject* dict;
    int steps = 0;  // of the start-up so far: its preparation, then each statement
    // Counts a step; false with an error set when a test build fails it on
    // purpose (MORLAX_TEST_FAIL_STEP, module.cpp).
    bool next_step() noexcept;
    // Adds "init morlax.<name>" at the failing statement; returns -1.  The
    // failed start-up's module is then forgotten, so that an import starts afresh.
    int fail(const char* file, int line) noexcept;
    // Binds `value` (a new reference, may be null) as a module attribute.
    bool bind(const char* name, PyObject* value) noexcept;
    bool bind(const char* name, const Ref& value) noexcept { return bind(name, value.newref()); }
    // import numpy as np  /  from dataclasses import dataclass
    bool import_as(const char* module, const char* as) noexcept;
    bool from_import(const char* module, const char* name, int level = 0,
                     const char* as = nullptr) noexcept;
    // from scipy.sparse import csc_array, issparse, ...
    bool from_import(const char* module, std::initializer_list<const char*> names) noexcept;
    // __all__ = [names...]
    bool bind_all(std::span<const char* const> names) noexcept;
    bool bind_all(std::initializer_list<const char*> names) noexcept {
        return bind_all(std::span(names.begin(), names.size()));
    }
    // __test__ = {"name (line N)": name.__doc__ for each named module
    // function} (docstrings.cpp); no names give an empty registry.
    bool bind_test_registry(std::initializer_list<const char*> names) noexcept;
};

#define RT_STMT(init, expr)                                                        \
    do {                                                                           \
        if (!(init).next_step() || !(expr)) return (init).fail(__FILE__, __LINE__); \
    } while (0)

// The interned str for a name (borrowed, kept for the life of the process);
// null with an exception set only when it cannot be made.
PyObject* name(const char* text) noexcept;

// Look a name up in the module dict, then in builtins (new reference).
Ref global(const char* name) noexcept;
PyObject* global_borrowed(const char* name) noexcept;  // null + NameError

// ---------------------------------------------------------------------------
// Function objects.

// Bound arguments: one slot per parameter in code order (self/cls included),
// defaults already applied; `kwargs` is the **kwargs dict or null.
using Impl = PyObject* (*)(PyObject* const* args, PyObject* kwargs);

// An implementation reads its arguments by named position: a struct beside
// it holds its parameter list (defaults included) and, through
// RT_POSITIONS, an enum of the names in that order,
//     struct SolveArgs {
//         static constexpr char kParams[] = "self, b, *, transpose=False";
//         RT_POSITIONS(self, b, transpose);
//     };
// read as args[P::b] after `using P = SolveArgs;`, with SolveArgs::kParams
// as the FuncSpec's params.  Where the list varies with a template
// parameter, the struct holds the positions alone.

namespace detail {

constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Splits off the first item of a parameter list, up to the first comma
// outside brackets, parentheses and quotes (a mark's form, a default).
constexpr std::string_view next_param(std::string_view& params) {
    int depth = 0;
    char quote = 0;
    size_t end = 0;
    for (; end < params.size(); ++end) {
        const char c = params[end];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '[' || c == '(' || c == '{') {
            ++depth;
        } else if (c == ']' || c == ')' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            break;
        }
    }
    const std::string_view item = trim(params.substr(0, end));
    params.remove_prefix(end < params.size() ? end + 1 : end);
    return item;
}

// The name of the next parameter that takes an argument slot ("b" of
// "Value[::1, :] b=None"; "*", "/" and "**kwargs" take none); empty at the end.
constexpr std::string_view next_slot_name(std::string_view& params) {
    while (!params.empty()) {
        std::string_view item = next_param(params);
        if (item.empty() || item.starts_with('*') || item == "/") continue;
        item = trim(item.substr(0, item.find('=')));
        const size_t space = item.rfind(' ');
        return space == std::string_view::npos ? item : item.substr(space + 1);
    }
    return {};
}

}  // namespace detail

// Whether two parameter lists give their argument slots the same names in
// the same order, whatever their defaults and marks.
constexpr bool same_slot_names(std::string_view a, std::string_view b) {
    for (;;) {
        const std::string_view name = detail::next_slot_name(a);
        if (name != detail::next_slot_name(b)) return false;
        if (name.empty()) return true;
    }
}

// The enum of a parameter struct's positions, checked when compiled against
// the names of its kParams.
#define RT_POSITIONS(...)     \
    enum { __VA_ARGS__ };     \
    static_assert(::rt::same_slot_names(kParams, #__VA_ARGS__), "the positions differ from kParams")

// The parameters of a method that takes self alone.
struct SelfArgs {
    static constexpr char kParams[] = "self";
    RT_POSITIONS(self);
};

enum FuncFlags : unsigned {
    kPlain = 0,
    // Method of an extension type: the first parameter is self, which argument
    // counts in error messages leave out.
    kExtMethod = 1u << 0,
    // No parameters: "takes no arguments" / "takes no keyword arguments".
    kNoArgs = 1u << 1,
    // Type-generic dispatch forwards None in a deciding argument to a variant
    // instead of calling the call ambiguous.
    kNoneForwards = 1u << 2,
    // A type-generic method whose implementations check self themselves,
    // with a text of their own: type_def_generic gives it no owner.
    kOwnSelfCheck = 1u << 3,
};

struct FuncSpec {
    const char* name;      // __name__
    const char* qualname;  // "KLUFactor.solve"
    // Python parameter list with its defaults, each a Python literal:
    // "self, b, *, transpose=False".  A type-generic routine marks its generic
    // parameters (see make_generic): "self, Index[::1] indptr".
    const char* params;
    Impl impl;
    const char* file;      // __FILE__
    int line;              // __LINE__ of the definition
    unsigned flags = kPlain;
    const char* doc = nullptr;
    // Name used in traceback entries (variants report their base routine).
    const char* trace_name = nullptr;
};

#define RT_HERE __FILE__, __LINE__

// Makes a function object with the defaults its parameter list carries.
Ref make_function(const FuncSpec& spec) noexcept;
// Convenience: make it and bind it in the module dict.
bool def(Init& init, const FuncSpec& spec) noexcept;

// Test builds: binds `_testing`, a dict of a function object per hook, by
// its name.
bool bind_testing(Init& init, std::span<const FuncSpec> hooks) noexcept;

bool is_function(PyObject* obj) noexcept;
// PyObject_Vectorcall that enters this runtime's function objects directly
// (the interpreter reaches them through their tuple-and-dict call slot); a
// null callable fails as rt::call's does (below).
PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;
// The function's type check for extension methods: self must be an instance
// of `owner`.  A dispatcher passes it on to its variants.
void set_owner(PyObject* func, PyTypeObject* owner) noexcept;
bool set_annotations(PyObject* func, std::initializer_list<std::pair<const char*, const char*>> items) noexcept;

// Static extension types (types.cpp).  The slots a type has, by name; the
// type object is built from them with everything else zero.  A type is
// subclassable unless `final`; a `collected` one is tracked by the garbage
// collector (its traverse and clear slots given).  Its constructor `new_`
// runs only once the module's start-up has finished (check_started).
struct TypeSlots {
    const char* name;  // "morlax.spqr.SPQRFactor"
    Py_ssize_t basicsize;
    const char* doc = nullptr;
    bool final = false;
    bool collected = false;
    newfunc new_ = nullptr;
    initproc init = nullptr;
    destructor dealloc = nullptr;
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
    reprfunc repr = nullptr;
    reprfunc str = nullptr;
    getattrofunc getattro = nullptr;
    setattrofunc setattro = nullptr;
    getiterfunc iter = nullptr;
    PyGetSetDef* getset = nullptr;
};
PyTypeObject static_type(const TypeSlots& slots) noexcept;
// tp_str as self.__repr__(), looked up through the instance so that str()
// shows a subclass's __repr__.
PyObject* str_from_repr(PyObject* self) noexcept;

// Install function objects (and other attributes) into an extension type's
// dict after PyType_Ready; the caller then calls finish_type.
bool type_set(PyTypeObject* type, const char* name, PyObject* value) noexcept;  // steals
bool type_def(PyTypeObject* type, const FuncSpec& spec) noexcept;
void finish_type(PyTypeObject* type) noexcept;
// __reduce__ and __setstate__ that refuse pickling with `text`.
bool install_pickle_refusal(PyTypeObject* type, const char* text) noexcept;

// ---------------------------------------------------------------------------
// Argument conversions (all raise the interpreter's own texts).

bool to_ssize(PyObject* obj, Py_ssize_t* out) noexcept;   // index protocol
bool to_int64(PyObject* obj, int64_t* out) noexcept;      // index protocol
bool to_int(PyObject* obj, int* out) noexcept;            // "value too large to convert to int"
bool to_size_t(PyObject* obj, size_t* out) noexcept;      // "can't convert negative value to size_t"
bool to_legacy_int(PyObject* obj, long* out) noexcept;    // int, else __int__
bool to_double(PyObject* obj, double* out) noexcept;      // float protocol
int truth(PyObject* obj) noexcept;                        // -1 on error
// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
bool check_exact_type(PyObject* obj, PyTypeObject* type, const char* argname,
                      const char* expected_name, bool none_ok) noexcept;
bool check_not_none(PyObject* obj, const char* argname) noexcept;
// Unpack exactly n values from an iterable into out[] (new references).
bool unpack(PyObject* obj, Py_ssize_t n, Ref* out) noexcept;

// ---------------------------------------------------------------------------
// Typed array views.

enum class Elem : unsigned char { I32, I64, F32, F64, C64, C128 };

template <class T> struct ElemOf;
template <> struct ElemOf<int32_t> { static constexpr Elem value = Elem::I32; };
template <> struct ElemOf<int64_t> { static constexpr Elem value = Elem::I64; };
template <> struct ElemOf<float> { static constexpr Elem value = Elem::F32; };
template <> struct ElemOf<double> { static constexpr Elem value = Elem::F64; };
template <> struct ElemOf<std::complex<float>> { static constexpr Elem value = Elem::C64; };
template <> struct ElemOf<std::complex<double>> { static constexpr Elem value = Elem::C128; };

const char* elem_name(Elem e) noexcept;  // "int32_t", "double complex", ...
// The element type of a buffer format, or false.
bool elem_from_format(const char* format, Py_ssize_t itemsize, Elem* out) noexcept;

class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { release(); }

    // Acquire `obj` (None gives an empty view) as an array of `elem` with
    // `ndim` dimensions: C-contiguous when ndim == 1, column-major when 2
    // (or any strides when `strided`).
    bool acquire(PyObject* obj, Elem elem, int ndim, bool writable, bool strided = false) noexcept;
    void release() noexcept;

    bool is_none() const noexcept { return !held_; }
    char* raw() const noexcept { return held_ ? static_cast<char*>(buf_.buf) : nullptr; }
    Py_ssize_t shape(int axis) const noexcept { return held_ ? buf_.shape[axis] : 0; }
    Py_ssize_t stride(int axis) const noexcept { return held_ ? buf_.strides[axis] : 0; }
    Py_ssize_t size() const noexcept;
    PyObject* object() const noexcept { return held_ ? buf_.obj : Py_None; }

private:
    Py_buffer buf_{};
    bool held_ = false;
};

// 1-D C-contiguous view of T (null data for None).
template <class T>
class Vec {
public:
    bool acquire(PyObject* obj, bool writable = true) noexcept {
        return view_.acquire(obj, ElemOf<T>::value, 1, writable);
    }
    T* data() const noexcept { return reinterpret_cast<T*>(view_.raw()); }
    Py_ssize_t size() const noexcept { return view_.shape(0); }
    bool is_none() const noexcept { return view_.is_none(); }
    PyObject* object() const noexcept { return view_.object(); }
    T& operator[](Py_ssize_t i) const noexcept { return data()[i]; }
    std::span<T> span() const noexcept { return {data(), static_cast<size_t>(size())}; }

private:
    BufferView view_;
};

// 2-D column-major view of T.
template <class T>
class Mat {
public:
    bool acquire(PyObject* obj, bool writable = true, bool strided = false) noexcept {
        return view_.acquire(obj, ElemOf<T>::value, 2, writable, strided);
    }
    T* data() const noexcept { return reinterpret_cast<T*>(view_.raw()); }
    Py_ssize_t rows() const noexcept { return view_.shape(0); }
    Py_ssize_t cols() const noexcept { return view_.shape(1); }
    Py_ssize_t stride(int axis) const noexcept { return view_.stride(axis); }
    bool is_none() const noexcept { return view_.is_none(); }
    PyObject* object() const noexcept { return view_.object(); }

private:
    BufferView view_;
};

// IndexError "Out of bounds on buffer access (axis %d)" unless 0 <= i < n.
bool check_index(Py_ssize_t i, Py_ssize_t n, int axis = 0) noexcept;

// ---------------------------------------------------------------------------
// Type-generic dispatch (function.cpp).

enum class Kind : unsigned char { Index, Value };
struct Decider {
    const char* param;  // deciding parameter name
    Kind kind;
    int ndim;           // 1, or 2 for column-major operands
};
struct Variant {
    const char* key;    // "int32_t", "int32_t|double"
    const FuncSpec* spec;
};
// The dispatcher reports the base spec's name, qualname, parameters and
// defaults; every variant shares them.
Ref make_dispatcher(const FuncSpec& base, std::span<const Variant> variants,
                    std::span<const Decider> deciders) noexcept;

// Type-generic routines declared once (generic.cpp).  The base spec's
// parameter list marks each generic parameter with its kind and view form:
//     "self, M, N, Index[::1] indptr, Index[::1] indices, Value[::1] data"
// (`Index` the index type, `Value` the value type; `[::1]` a 1-D C-contiguous
// view, `[::1, :]` a 2-D column-major one).  The marks are no part of the
// Python signature.  Each implementation becomes a variant whose qualname is
// the base qualname followed by the marks with the types spelled out
// ("UMFFactor._init_symbolic[int32_t[::1],int32_t[::1],double[::1]]") and
// whose key spells the types of the deciding parameters, the first of each
// kind in parameter order, joined by '|' ("int32_t|double"); the keys are
// ordered by the deciding parameters, the first one outermost.

template <class... T>
struct Types {};

// One implementation of a type-generic routine and the types it is for; the
// type of a kind the routine does not have is not read.
struct VariantImpl {
    Impl impl;
    Elem index;
    Elem value;
};

// make.template operator()<Int, Value>() for every Int of `Ints` and Value of
// `Values`, index-major; when one list is empty, make.template operator()<T>()
// for every type of the other.
template <class... Ints, class... Values, class Make>
constexpr auto variant_impls(Types<Ints...>, Types<Values...>, Make make) {
    if constexpr (sizeof...(Values) == 0) {
        return std::array<VariantImpl, sizeof...(Ints)>{
            {{make.template operator()<Ints>(), ElemOf<Ints>::value, Elem::F64}...}};
    } else if constexpr (sizeof...(Ints) == 0) {
        return std::array<VariantImpl, sizeof...(Values)>{
            {{make.template operator()<Values>(), Elem::I32, ElemOf<Values>::value}...}};
    } else {
        std::array<VariantImpl, sizeof...(Ints) * sizeof...(Values)> impls{};
        size_t k = 0;
        auto row = [&]<class Int>() {
            ((impls[k++] = {make.template operator()<Int, Values>(), ElemOf<Int>::value, ElemOf<Values>::value}),
             ...);
        };
        (row.template operator()<Ints>(), ...);
        return impls;
    }
}

// The dispatcher over `impls`; each variant has the base spec's name,
// parameters, flags (but for kNoneForwards), file, line and doc, and reports
// the base qualname in traceback entries.
Ref make_generic(const FuncSpec& base, std::span<const VariantImpl> impls) noexcept;
// The same, bound in the module dict / installed in an extension type's dict.
bool def_generic(Init& init, const FuncSpec& base, std::span<const VariantImpl> impls) noexcept;
// A method (kExtMethod) gets `type` as owner, so that every variant, as
// __signatures__ hands it out, checks self like type_def's methods; unless
// kOwnSelfCheck.
bool type_def_generic(PyTypeObject* type, const FuncSpec& base, std::span<const VariantImpl> impls) noexcept;

namespace detail {
// The parameter list as Python reads it: the marks of generic parameters removed.
std::string python_params(const char* params);
}  // namespace detail

// ---------------------------------------------------------------------------
// Python-level calls and attribute access (calls.cpp).  The object called or
// looked in may be null, the result of a lookup that failed: the call then
// fails with that lookup's error (SystemError when none is set), so that a
// chain of lookups and calls needs one check at its end.

namespace detail {
// True, with the pending error (or a SystemError) left set, when `obj` is null.
bool refuse_missing(PyObject* obj) noexcept;
}  // namespace detail

Ref str(const char* s) noexcept;
Ref attr(PyObject* obj, const char* name) noexcept;  // getattr(obj, name)
int equals(PyObject* obj, const char* text) noexcept;  // bool(obj == text); -1 on error
Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args) noexcept;
Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
         std::initializer_list<std::pair<const char*, PyObject*>> kwargs = {}) noexcept;
Ref format_spec(PyObject* obj, const char* spec) noexcept;  // format(obj, spec)
// tuple(d.items()): the pairs of a dict, which Python code run while they are
// read (a value's conversion) cannot change, as it may change any dict that
// holds them, the **kwargs dict a binder made included.
Ref items(PyObject* dict) noexcept;

// ---------------------------------------------------------------------------
// Classes made with type() (classes.cpp).

// type(name, bases, {"__module__", "__qualname__", "__doc__"}), bound in the
// module.  `bases` entries are borrowed.
bool def_exception(Init& init, const char* name, std::initializer_list<PyObject*> bases,
                   const char* doc) noexcept;

struct FieldSpec {
    const char* name;
    const char* annotation;  // "int", "float"
};
// A frozen dataclass made with type() and the module-global `dataclass`;
// `classmethods` are function objects put in the namespace as classmethods.
Ref make_frozen_dataclass(const char* name, const char* doc, std::span<const FieldSpec> fields,
                          std::initializer_list<std::pair<const char*, PyObject*>> classmethods) noexcept;
// cls(**{field.name: items[i]}) over the fields in order, each item through
// float() when its annotation is "float", else through int() (an exact int
// or float passes as it is): the from_array classmethod of such a record.
Ref record_from_items(PyObject* cls, PyObject* items, std::span<const FieldSpec> fields) noexcept;

// dataclasses._DataclassParams with the keywords this interpreter accepts.
Ref dataclass_params() noexcept;

// ---------------------------------------------------------------------------
// Errors: raising while handling, unraisable reports, assertions (errors.cpp).

// Raise `cls(message)` while `context` (may be null) is being handled.
void raise_with_context(PyObject* cls, PyObject* message, PyObject* context) noexcept;
// Fetch / restore the pending exception (3.11 shim).
PyObject* fetch_exception() noexcept;
void restore_exception(PyObject* exc) noexcept;

// Reports the pending exception as unraisable in `qualname`.
void report_unraisable(const char* qualname, bool print_tb) noexcept;

// Raise AssertionError when assertions are on and `cond` is false.
bool check_assert(bool cond, const char* text = nullptr) noexcept;
#define RT_ASSERT(cond, text) \
    (::rt::check_assert((cond), (text)) ? true : (::rt::detail::set_fail_site(__FILE__, __LINE__), false))

// ---------------------------------------------------------------------------
// Docstring templates and the doctest registry (docstrings.cpp).

// template.format(**kwargs) from module attributes, assigned to func.__doc__.
bool fill_doc(PyObject* func, const char* template_name,
              std::initializer_list<std::pair<const char*, PyObject*>> kwargs) noexcept;
// The same with the keyword arguments in a dict.
bool fill_doc(PyObject* func, const char* template_name, PyObject* kwargs) noexcept;

// __test__ key: "name (line N)".
Ref test_key(PyObject* func) noexcept;

// Docstring pieces joined at compile time: join_text(head, example, tail)
// holds their characters, zero-terminated; .data() is the text.
template <size_t... N>
constexpr auto join_text(const char (&... parts)[N]) {
    std::array<char, (N + ...) - sizeof...(N) + 1> out{};
    size_t at = 0;
    auto add = [&](const char* part, size_t size) {
        for (size_t i = 0; i + 1 < size; ++i) out[at++] = part[i];
    };
    (add(parts, N), ...);
    return out;
}

// `text` with each marker replaced by its value, for the docstrings sibling
// modules share: substitute(doc, {{"{LIB}", "CAMD"}, {"{lib}", "camd"}}).
std::string substitute(const char* text, std::initializer_list<std::pair<const char*, const char*>> values);

// ---------------------------------------------------------------------------
// Warnings (warnings.cpp).

// warnings.warn(message, category[, stacklevel]) through the module global
// `warnings`, so rebinding it takes effect.  stacklevel <= 0: default level.
int warn(PyObject* message, PyObject* category, int stacklevel = 0) noexcept;
int warn(const char* message, PyObject* category, int stacklevel = 0) noexcept;

// Warnings captured with warnings.catch_warnings(record=True): only the last
// one is issued again, after a successful body.
class WarningCapture {
public:
    bool enter() noexcept;
    // Call with the body's outcome; returns false if an exception is pending.
    bool exit(bool body_ok) noexcept;
    ~WarningCapture();

private:
    Ref manager_, records_;
    bool entered_ = false;
};

// ---------------------------------------------------------------------------
// Iterator with the generator surface (__next__, send, throw, close) (generator.cpp).
using NextFn = PyObject* (*)(PyObject* state, Py_ssize_t index);  // null + no error: stop
Ref make_generator(const char* name, const char* qualname, PyObject* state, NextFn next,
                   const char* file, int line) noexcept;

}  // namespace rt
