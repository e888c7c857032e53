// Type-generic routines declared once: the marks of the generic parameters
// in a FuncSpec's parameter list give each variant's qualname, its dispatch
// key and the deciding parameters, from the C++ types of the implementation.
#include "runtime/rt.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace rt {

namespace {

using detail::trim;

// The items of a parameter list (detail::next_param).
std::vector<std::string_view> split_params(std::string_view params) {
    std::vector<std::string_view> items;
    while (!params.empty())
        if (std::string_view item = detail::next_param(params); !item.empty()) items.push_back(item);
    return items;
}

// A marked parameter: "Value[::1, :] x" is (Value, "[::1, :]", 2, "x").
struct Mark {
    Kind kind;
    std::string_view form;
    int ndim;
    std::string_view name;
};

bool read_mark(std::string_view item, Mark* mark) {
    static constexpr std::pair<std::string_view, Kind> kWords[] = {{"Index[", Kind::Index}, {"Value[", Kind::Value}};
    for (auto [word, kind] : kWords) {
        if (!item.starts_with(word)) continue;
        const size_t close = item.find(']');
        if (close == std::string_view::npos) return false;
        mark->kind = kind;
        mark->form = item.substr(word.size() - 1, close - word.size() + 2);
        mark->ndim = 1 + static_cast<int>(std::count(mark->form.begin(), mark->form.end(), ','));
        mark->name = trim(item.substr(close + 1));
        return true;
    }
    return false;
}

Elem type_of(const VariantImpl& impl, Kind kind) { return kind == Kind::Index ? impl.index : impl.value; }

// A variant's spec and the texts it points to.  They live as long as the
// process: a function object keeps its spec's address.
struct GenericVariant {
    std::string qualname, key;
    FuncSpec spec;
};

std::deque<GenericVariant>& variant_store() {
    static auto* store = new std::deque<GenericVariant>;
    return *store;
}

}  // namespace

namespace detail {

std::string python_params(const char* params) {
    std::string plain;
    for (std::string_view item : split_params(params)) {
        Mark mark;
        if (!plain.empty()) plain += ", ";
        plain += read_mark(item, &mark) ? mark.name : item;
    }
    return plain;
}

}  // namespace detail

Ref make_generic(const FuncSpec& base, std::span<const VariantImpl> impls) noexcept {
    std::vector<Mark> marks;
    for (std::string_view item : split_params(base.params)) {
        Mark mark;
        if (read_mark(item, &mark)) marks.push_back(mark);
    }
    // The first parameter of each kind decides it; the names are read while
    // the dispatcher is made.
    std::vector<std::string> names;
    std::vector<Decider> deciders;
    for (const Mark& m : marks)
        if (std::none_of(deciders.begin(), deciders.end(), [&](const Decider& d) { return d.kind == m.kind; })) {
            names.emplace_back(trim(m.name.substr(0, m.name.find('='))));  // without its default
            deciders.push_back({nullptr, m.kind, m.ndim});
        }
    if (deciders.empty()) {
        PyErr_Format(PyExc_SystemError, "%s has no generic parameter", base.qualname);
        return nullptr;
    }
    for (size_t k = 0; k < deciders.size(); ++k) deciders[k].param = names[k].c_str();

    // Keys ordered by the deciding parameters, the first one outermost, the
    // types of each kind in the order the implementations first name them.
    auto rank = [&](Kind kind, Elem e) {
        return std::find_if(impls.begin(), impls.end(), [&](const VariantImpl& v) { return type_of(v, kind) == e; }) -
               impls.begin();
    };
    std::vector<const VariantImpl*> order;
    for (const VariantImpl& impl : impls) order.push_back(&impl);
    std::stable_sort(order.begin(), order.end(), [&](const VariantImpl* a, const VariantImpl* b) {
        for (const Decider& d : deciders) {
            auto ra = rank(d.kind, type_of(*a, d.kind)), rb = rank(d.kind, type_of(*b, d.kind));
            if (ra != rb) return ra < rb;
        }
        return false;
    });

    std::vector<Variant> variants;
    for (const VariantImpl* impl : order) {
        GenericVariant& v = variant_store().emplace_back();
        v.qualname = std::string(base.qualname) + "[";
        for (size_t k = 0; k < marks.size(); ++k) {
            if (k) v.qualname += ',';
            v.qualname += elem_name(type_of(*impl, marks[k].kind));
            v.qualname += marks[k].form;
        }
        v.qualname += ']';
        for (const Decider& d : deciders) {
            if (!v.key.empty()) v.key += '|';
            v.key += elem_name(type_of(*impl, d.kind));
        }
        v.spec = FuncSpec{base.name,
                          v.qualname.c_str(),
                          base.params,
                          impl->impl,
                          base.file,
                          base.line,
                          base.flags & ~kNoneForwards,
                          base.doc,
                          base.trace_name ? base.trace_name : base.qualname};
        variants.push_back({v.key.c_str(), &v.spec});
    }
    return make_dispatcher(base, variants, deciders);
}

bool def_generic(Init& init, const FuncSpec& base, std::span<const VariantImpl> impls) noexcept {
    return init.bind(base.name, make_generic(base, impls).release());
}

bool type_def_generic(PyTypeObject* type, const FuncSpec& base, std::span<const VariantImpl> impls) noexcept {
    Ref dispatcher = make_generic(base, impls);
    if (!dispatcher) return false;
    if ((base.flags & kExtMethod) && !(base.flags & kOwnSelfCheck)) set_owner(dispatcher.get(), type);
    return type_set(type, base.name, dispatcher.release());
}

}  // namespace rt
