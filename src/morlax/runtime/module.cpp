// Module start-up (multi-phase init), module globals and traceback entries.
#include "runtime/rt.hpp"

#include <frameobject.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rt {
namespace {

const ModuleConfig* g_config = nullptr;
PyModuleDef g_def{};
PyModuleDef_Slot g_slots[4]{};
std::string g_full_name;
// The module object of the start-up under way or done, empty after a failed
// one.  Made with `new` and never destroyed, like a ModuleRef (ref.hpp), but
// no module table: the start-up's reset of those must not touch it.
Ref& g_module = *new Ref;
// Set once a start-up has run every statement: until then the module's types
// make no objects (check_started), as what they read is not there yet.
std::atomic<bool> g_started{false};
int64_t g_interpreter_id = -1;
bool g_assertions = true;

thread_local detail::FailSite t_fail_site;

// The module's tables (rt::ModuleRef), registered while the library loads:
// held through a function so that a table in any source finds it made.
std::vector<Ref*>& module_tables() noexcept {
    static std::vector<Ref*>& tables = *new std::vector<Ref*>;
    return tables;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return nullptr;
    if (g_interpreter_id == -1) {
        g_interpreter_id = current;
    } else if (g_interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (g_module) return g_module.newref();

    Ref name = attr(spec, "name");
    if (!name) return nullptr;
    Ref module = steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    struct Copy {
        const char* from;
        const char* to;
        bool skip_none;
    };
    for (Copy c : {Copy{"loader", "__loader__", false}, Copy{"origin", "__file__", false},
                   Copy{"parent", "__package__", false},
                   Copy{"submodule_search_locations", "__path__", true}}) {
        Ref value = attr(spec, c.from);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (c.skip_none && value.get() == Py_None) continue;
        if (PyDict_SetItemString(dict, c.to, value.get()) < 0) return nullptr;
    }
    g_module = module;
    return module.release();
}

// A failed start-up's module object is dropped, so that the next import makes
// a new one; whatever else the start-up made is replaced by the next one.
void forget_module() noexcept {
    g_module = nullptr;
    g_started.store(false, std::memory_order_release);
}

int run_start_up(PyObject* module) noexcept;

int exec_module(PyObject* module) noexcept {
    if (g_started.load(std::memory_order_acquire)) {
        if (module == g_module.get()) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     g_config->short_name);
        return -1;
    }
    if (!g_module) g_module = borrow(module);
    if (run_start_up(module) < 0) {
        forget_module();
        return -1;
    }
    g_started.store(true, std::memory_order_release);
    return 0;
}

#ifdef MORLAX_TEST_HOOKS
// Test builds: MORLAX_TEST_FAIL_STEP="<short name>:<k>" in the environment
// fails the k-th step of the module's start-up (its preparation, then each
// statement), so that a test can fail each step in turn and import again.
bool fail_on_purpose(int step) noexcept {
    const char* wanted = std::getenv("MORLAX_TEST_FAIL_STEP");
    const char* colon = wanted ? std::strchr(wanted, ':') : nullptr;
    if (!colon || std::string(wanted, colon) != g_config->short_name || std::atoi(colon + 1) != step) return false;
    PyErr_Format(PyExc_RuntimeError, "start-up step %d of %s failed on purpose", step, module_name());
    return true;
}
#else
bool fail_on_purpose(int) noexcept { return false; }
#endif

int run_start_up(PyObject* module) noexcept {
#if defined(Py_GIL_DISABLED)
    PyUnstable_Module_SetGIL(module, Py_MOD_GIL_USED);
#endif
    Init init{module, PyModule_GetDict(module)};
    // Every module carries the interpreter's builtins, as a module run from
    // Python source does.
    PyObject* builtins_key = name("__builtins__");
    if (!builtins_key || !PyDict_SetDefault(init.dict, builtins_key, PyEval_GetBuiltins()))
        return init.fail(__FILE__, __LINE__);

    // Assertions follow the interpreter's optimisation level at import.
    {
        PyObject* f = PySys_GetObject("flags");
        Ref opt = f ? attr(f, "optimize") : Ref();
        if (!opt) return init.fail(__FILE__, __LINE__);
        long level = PyLong_AsLong(opt.get());
        if (level == -1 && PyErr_Occurred()) return init.fail(__FILE__, __LINE__);
        g_assertions = level == 0;
    }
    // A table read before the statement that builds it has run finds None.
    for (Ref* table : module_tables()) *table = borrow(Py_None);
    if (g_config->prepare) {
        // The entry names the statement of the module's own preparation
        // that failed (it records it with RT_FAIL_INT).
        detail::take_fail_site();
        if (g_config->prepare(module) < 0) {
            detail::FailSite site = detail::take_fail_site();
            return site.file ? init.fail(site.file, site.line) : init.fail(__FILE__, __LINE__);
        }
    }
    if (!init.next_step()) return init.fail(__FILE__, __LINE__);
    return g_config->body(init);
}

struct CodeKey {
    std::string name, file;
    int line;
    bool operator<(const CodeKey& o) const {
        return std::tie(line, name, file) < std::tie(o.line, o.name, o.file);
    }
};

}  // namespace

namespace detail {
void register_module_table(Ref* table) noexcept { module_tables().push_back(table); }
void set_fail_site(const char* file, int line) noexcept { t_fail_site = FailSite{file, line}; }
FailSite take_fail_site() noexcept { return std::exchange(t_fail_site, FailSite{}); }
}  // namespace detail

const char* source_path(const char* file) noexcept {
    if (!file) return "";
    const char* found = nullptr;
    for (const char* p = std::strstr(file, "src/morlax/"); p; p = std::strstr(p + 1, "src/morlax/"))
        found = p;
    return found ? found : file;
}

PyObject* module_init(const ModuleConfig& config) noexcept {
    g_config = &config;
    g_full_name = std::string("morlax.") + config.short_name;
    int i = 0;
    g_slots[i++] = {Py_mod_create, reinterpret_cast<void*>(&create_module)};
    g_slots[i++] = {Py_mod_exec, reinterpret_cast<void*>(&exec_module)};
#if PY_VERSION_HEX >= 0x030D0000
    g_slots[i++] = {Py_mod_gil, Py_MOD_GIL_USED};
#endif
    g_slots[i++] = {0, nullptr};
    g_def = PyModuleDef{PyModuleDef_HEAD_INIT};
    g_def.m_name = config.short_name;
    g_def.m_doc = config.doc;
    g_def.m_size = 0;
    g_def.m_methods = nullptr;
    g_def.m_slots = g_slots;
    return PyModuleDef_Init(&g_def);
}

const char* module_name() noexcept { return g_full_name.c_str(); }
bool assertions_enabled() noexcept { return g_assertions; }

bool check_started(PyTypeObject* type) noexcept {
    if (g_started.load(std::memory_order_acquire)) return true;
    PyErr_Format(PyExc_RuntimeError, "%s objects cannot be made before the import of %s has finished", type->tp_name,
                 module_name());
    return false;
}

bool Init::next_step() noexcept { return !fail_on_purpose(++steps); }

int Init::fail(const char* file, int line) noexcept {
    std::string entry = std::string("init ") + module_name();
    add_traceback_raw(entry.c_str(), file, line);
    return -1;
}

bool Init::bind(const char* name, PyObject* value) noexcept {
    if (!value) return false;
    Ref owned = steal(value);
    return PyDict_SetItemString(dict, name, owned.get()) == 0;
}

bool Init::import_as(const char* module_name_, const char* as) noexcept {
    PyObject* value = PyImport_ImportModule(module_name_);
    return bind(as, value);
}

bool Init::from_import(const char* module_name_, const char* name, int level, const char* as) noexcept {
    Ref fromlist = steal(Py_BuildValue("(s)", name));
    if (!fromlist) return false;
    Ref mod = steal(PyImport_ImportModuleLevel(module_name_, dict, dict, fromlist.get(), level));
    if (!mod) return false;
    Ref value = attr(mod.get(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        // A loaded submodule of that name serves as well.
        Ref pkg = attr(mod.get(), "__name__");
        if (!pkg) return false;
        Ref full = steal(PyUnicode_FromFormat("%U.%s", pkg.get(), name));
        if (!full) return false;
        PyObject* found = PyImport_GetModule(full.get());
        if (!found) {
            if (PyErr_Occurred()) return false;
            Ref text = steal(PyUnicode_FromString(name));
            PyErr_Format(PyExc_ImportError, "cannot import name %S", text.get());
            return false;
        }
        value = steal(found);
    }
    return bind(as ? as : name, value.release());
}

bool Init::from_import(const char* module_name_, std::initializer_list<const char*> names) noexcept {
    for (const char* name : names)
        if (!from_import(module_name_, name)) return false;
    return true;
}

bool Init::bind_all(std::span<const char* const> names) noexcept {
    Ref all = steal(PyList_New(0));
    if (!all) return false;
    for (const char* name : names) {
        Ref text = str(name);
        if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
    }
    return bind("__all__", all.release());
}

PyObject* global_borrowed(const char* text) noexcept {
    PyObject* key = name(text);
    if (!key) return nullptr;
    PyObject* dict = g_module ? PyModule_GetDict(g_module.get()) : nullptr;
    PyObject* value = dict ? PyDict_GetItemWithError(dict, key) : nullptr;
    if (!value && !PyErr_Occurred()) value = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
    if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", text);
    return value;
}

Ref global(const char* text) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    // A strong reference straight from the dict: safe against a concurrent
    // rebinding when a user runs without the GIL.
    PyObject* key = name(text);
    if (!key) return nullptr;
    PyObject* value = nullptr;
    PyObject* dict = g_module ? PyModule_GetDict(g_module.get()) : nullptr;
    if (dict && PyDict_GetItemRef(dict, key, &value) < 0) return nullptr;
    if (!value && PyDict_GetItemRef(PyEval_GetBuiltins(), key, &value) < 0) return nullptr;
    if (!value) PyErr_Format(PyExc_NameError, "name '%s' is not defined", text);
    return steal(value);
#else
    return borrow(global_borrowed(text));
#endif
}

void add_traceback_raw(const char* name, const char* file, int line) noexcept {
    // Code objects are cached per (name, file, line): building one is slow and
    // error paths inside loops must stay cheap.
    static std::map<CodeKey, PyCodeObject*> cache;
    PyObject* exc = fetch_exception();
    const char* path = source_path(file);
    CodeKey key{name, path, line};
    PyCodeObject* code = nullptr;
    if (auto it = cache.find(key); it != cache.end()) {
        code = it->second;
    } else {
        code = PyCode_NewEmpty(path, name, line);
        if (!code) {
            PyErr_Clear();
            restore_exception(exc);
            return;
        }
        cache.emplace(std::move(key), code);
    }
    PyObject* globals = g_module ? PyModule_GetDict(g_module.get()) : nullptr;
    Ref empty;
    if (!globals) {
        empty = steal(PyDict_New());
        globals = empty.get();
    }
    if (!globals) {
        PyErr_Clear();
        restore_exception(exc);
        return;
    }
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    restore_exception(exc);
    if (!frame) return;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

void add_traceback(const char* qualname, const char* file, int line) noexcept {
    std::string full = std::string(module_name()) + "." + qualname;
    add_traceback_raw(full.c_str(), file, line);
}

void add_traceback_at_failure(const char* qualname, const char* file, int line) noexcept {
    detail::FailSite site = detail::take_fail_site();
    if (site.file) add_traceback(qualname, site.file, site.line);
    else add_traceback(qualname, file, line);
}

}  // namespace rt
