// Docstring templates filled from module attributes, and the keys of the
// doctest registry.
#include "runtime/rt.hpp"

#include <string>
#include <string_view>

namespace rt {

namespace {

// func.__doc__ = tmpl.format(**kwargs)
bool apply_doc_template(PyObject* func, PyObject* tmpl, PyObject* kwargs) noexcept {
    // Looks up the template's bound format method and calls it with an empty argument tuple and
    // the keyword dict. Any failed step returns false and leaves the Python error from that step
    // pending.
    Ref format = attr(tmpl, "format");
    Ref empty = steal(PyTuple_New(0));
    if (!format || !empty) return false;
    Ref doc = steal(PyObject_Call(format.get(), empty.get(), kwargs));
    if (!doc) return false;
    return PyObject_SetAttrString(func, "__doc__", doc.get()) == 0;
}

}  // namespace

bool fill_doc(PyObject* func, const char* template_name,
              std::initializer_list<std::pair<const char*, PyObject*>> kwargs) noexcept {
    // Each pair becomes one entry of a fresh keyword dict. A null value stops the fill and returns
    // false; this function sets no error for it.
    Ref tmpl = global(template_name);
    if (!tmpl) return false;
    Ref kw = steal(PyDict_New());
    if (!kw) return false;
    for (auto& [k, v] : kwargs)
        if (!v || PyDict_SetItemString(kw.get(), k, v) < 0) return false;
    return apply_doc_template(func, tmpl.get(), kw.get());
}

// The caller's dict is passed straight through to format. A null dict means format is called with
// no keywords.
bool fill_doc(PyObject* func, const char* template_name, PyObject* kwargs) noexcept {
    Ref tmpl = global(template_name);
    return tmpl && apply_doc_template(func, tmpl.get(), kwargs);
}

Ref test_key(PyObject* func) noexcept {
    Ref name = attr(func, "__name__");
    Ref code = attr(func, "__code__");
    if (!name || !code) return nullptr;
    Ref line = attr(code.get(), "co_firstlineno");
    if (!line) return nullptr;
    return steal(PyUnicode_FromFormat("%U (line %S)", name.get(), line.get()));
}

// Markers are replaced one after another, so later markers also match text that earlier values
// inserted. Each search resumes after the inserted value, so a value that contains its own marker
// is not matched again. For example, "a{x}b" with {x} set to 1 gives "a1b".
std::string substitute(const char* text, std::initializer_list<std::pair<const char*, const char*>> values) {
    std::string out = text;
    for (auto [marker, value] : values) {
        const std::string_view from = marker, to = value;
        for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
            out.replace(at, from.size(), to);
    }
    return out;
}

// Builds a dict from each named global's test key to its __doc__. A missing global or any failed
// lookup returns false with nothing bound.
bool Init::bind_test_registry(std::initializer_list<const char*> names) noexcept {
    Ref registry = steal(PyDict_New());
    if (!registry) return false;
    for (const char* name : names) {
        PyObject* func = global_borrowed(name);
        Ref key = func ? test_key(func) : Ref();
        Ref doc = key ? attr(func, "__doc__") : Ref();
        if (!doc || PyDict_SetItem(registry.get(), key.get(), doc.get()) < 0) return false;
    }
    return bind("__test__", registry.release());
}

}  // namespace rt
