// SeparatorTree: the separator tree of a nested dissection ordering and the
// component of every node, with `prune` to collapse it into a smaller tree.
#include "cholmod/parts.hpp"
#include "cholmod/symbolic_lib.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

namespace morlax::cholmod::symbolic {

namespace {

// The text becomes the class's __doc__ in def_separator_tree. The postorder and range rules it
// states on cp and cmember are the ones check_tree enforces when prune runs; __init__ does not
// check them.
const char kSeparatorTreeDoc[] = R"(Separator tree of a nested dissection ordering.

Attributes
----------
cp : (C,) ndarray of int
    The component parent array: ``cp[c]`` is the parent of component ``c``
    in the separator tree, or -1 when ``c`` is a root.  There are at most
    ``N`` components, numbered in postorder: each subtree is a contiguous
    range of components that ends at its root.
cmember : (N,) ndarray of int
    The component membership: ``cmember[i]`` is the component (0 to
    ``C - 1``) of node ``i``; ``N`` is the dimension of the input matrix.

Notes
-----
This object is typically created by :func:`nesdis` with
``return_separator=True``.
)";

// kPrune attaches this text to the public prune method. The OverflowError bound it gives matches
// the int32 limit that prune_variant_impl passes to to_nd_small.
const char kPruneDoc[] = R"(Prune the separator tree.

Collapses the subtrees whose separators are too large or whose subgraphs
are too small into single components.  The tree itself is not changed.

Parameters
----------
nd_oksep : float, optional
    A double between 0 and 1: a separator of ``nsep`` nodes in a subgraph
    of ``n`` nodes is kept when ``nsep < nd_oksep * n``.  Default 1.0.
nd_small : int, optional
    An integer of at least 0: subgraphs with fewer nodes than this are not
    split.  Default 200.

Returns
-------
tree : SeparatorTree
    The pruned tree; its ``cp`` has ``C' <= C`` entries.

Raises
------
ValueError
    If ``cp`` and ``cmember`` do not form a separator tree numbered in
    postorder, as :func:`nesdis` numbers its trees.
OverflowError
    If ``nd_small`` is negative or above 2**31 - 1, the largest the
    library reads.

Notes
-----
This method follows the septree function of CHOLMOD's MATLAB interface.
)";

// The names listed in kParams serve as indices into the argument array, as in args[P::cp] below.
struct TreeInitArgs {
    static constexpr char kParams[] = "self, cp, cmember";
    RT_POSITIONS(self, cp, cmember);
};

// Converts both arguments with numpy's ascontiguousarray and stores them as _cp and _cmember. No
// tree check runs here, so a malformed tree surfaces only when prune reaches check_tree. If the
// second conversion fails, _cp is already set on self.
PyObject* init_impl(PyObject* const* args, PyObject*) {
    using P = TreeInitArgs;
    rt::Ref np = rt::global("np");
    if (!np) return RT_FAIL();
    for (auto [attr, value] : {std::pair{"_cp", args[P::cp]}, std::pair{"_cmember", args[P::cmember]}}) {
        rt::Ref array = rt::call_method(np.get(), "ascontiguousarray", {value});
        if (!array || PyObject_SetAttrString(args[P::self], attr, array.get()) < 0) return RT_FAIL();
    }
    Py_RETURN_NONE;
}

// Returns the object that __init__ stored as _cp; a missing attribute fails the call with the
// lookup's error.
PyObject* cp_impl(PyObject* const* args, PyObject*) {
    rt::Ref cp = rt::attr(args[rt::SelfArgs::self], "_cp");
    return cp ? cp.release() : RT_FAIL();
}

PyObject* cmember_impl(PyObject* const* args, PyObject*) {
    rt::Ref cmember = rt::attr(args[rt::SelfArgs::self], "_cmember");
    return cmember ? cmember.release() : RT_FAIL();
}

// Reports len(_cp) as components and len(_cmember) as nodes: a cp of 3 entries and a cmember of 10
// give "SeparatorTree(components=3, nodes=10)". PyObject_Length returns a negative value, with an
// error set, for an object without a length.
PyObject* repr_impl(PyObject* const* args, PyObject*) {
    Py_ssize_t sizes[2];
    const char* attrs[2] = {"_cp", "_cmember"};
    for (int k = 0; k < 2; ++k) {
        rt::Ref array = rt::attr(args[rt::SelfArgs::self], attrs[k]);
        if (!array || (sizes[k] = PyObject_Length(array.get())) < 0) return RT_FAIL();
    }
    PyObject* text = PyUnicode_FromFormat("SeparatorTree(components=%zd, nodes=%zd)", sizes[0], sizes[1]);
    return text ? text : RT_FAIL();
}

struct PruneArgs {
    static constexpr char kParams[] = "self, *, nd_oksep=None, nd_small=None";
    RT_POSITIONS(self, nd_oksep, nd_small);
};

// Fills in 1.0 and 200 for omitted arguments, then forwards the stored arrays to _prune.
// make_generic builds _prune from kPruneImpls, so the index type of the arrays picks the
// prune_variant_impl instance.
PyObject* prune_impl(PyObject* const* args, PyObject*) {
    using P = PruneArgs;
    PyObject* self = args[P::self];
    rt::Ref nd_oksep =
        args[P::nd_oksep] == Py_None ? rt::steal(PyFloat_FromDouble(1.0)) : rt::borrow(args[P::nd_oksep]);
    rt::Ref nd_small =
        args[P::nd_small] == Py_None ? rt::steal(PyLong_FromLong(200)) : rt::borrow(args[P::nd_small]);
    rt::Ref cp = rt::attr(self, "_cp");
    rt::Ref cmember = rt::attr(self, "_cmember");
    rt::Ref prune = rt::attr(self, "_prune");
    // One check covers every default and lookup, since each Ref is null when its call failed and
    // that call has already set the exception.
    if (!nd_oksep || !nd_small || !cp || !cmember || !prune) return RT_FAIL();
    rt::Ref tree = rt::call(prune.get(), {cp.get(), cmember.get(), nd_oksep.get(), nd_small.get()});
    return tree ? tree.release() : RT_FAIL();
}

// The library collapses the subtree of a component as the range of
// components that ends at it, so the tree must be numbered in postorder (as
// nested dissection numbers it, and the collapse keeps it): each subtree a
// contiguous range.  Call with parents already checked to come after their
// children.
template <class Int>
bool check_postorder(const rt::Vec<Int>& cp) {
    // size[c] counts the components found so far in the subtree of c, and first[c] is the lowest
    // of them. Both start with c alone.
    const Py_ssize_t components = cp.size();
    std::vector<Py_ssize_t> size, first;
    // An allocation failure becomes a Python MemoryError instead of a C++ exception escaping into
    // the interpreter.
    try {
        size.assign(static_cast<size_t>(components), 1);
        first.resize(static_cast<size_t>(components));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    std::iota(first.begin(), first.end(), Py_ssize_t{0});
    // Example: cp = [2, 2, -1] ends with size[2] = 3 spanning 0..2 and passes. cp = [2, -1, -1]
    // gives size[2] = 2 with first[2] = 0, so at c = 2 the range 0..2 holds 3 components but the
    // subtree only 2, and it is rejected.
    for (Py_ssize_t c = 0; c < components; ++c) {
        // Its children all come before it: its subtree is complete here.
        if (c - first[c] + 1 != size[c]) {
            PyErr_Format(PyExc_ValueError,
                         "cp is not in postorder: the subtree of component %zd holds %zd components but spans "
                         "components %zd to %zd.",
                         c, size[c], first[c], c);
            return false;
        }
        const Int parent = cp[c];
        if (parent != -1) {
            // Indexing by parent stays in range because check_tree has shown c < parent <
            // components. The parent itself is checked later, once all its children have added to
            // it.
            size[parent] += size[c];
            first[parent] = std::min(first[parent], first[c]);
        }
    }
    return true;
}

// The library indexes its work arrays with every entry of both arrays and
// walks the tree from children to parents, so the tree must be in the form
// nested dissection produces: each parent after its child and the whole in
// postorder, members in range.
template <class Int>
bool check_tree(const rt::Vec<Int>& cp, const rt::Vec<Int>& cmember) {
    const Py_ssize_t components = cp.size();
    const Py_ssize_t nodes = cmember.size();
    // Allows at most one component per node, except that max(nodes, 1) still lets a single root,
    // cp = [-1], stand with an empty cmember.
    if (components > std::max<Py_ssize_t>(nodes, 1)) {
        PyErr_Format(PyExc_ValueError, "cp has %zd components but cmember has only %zd nodes.", components, nodes);
        return false;
    }
    for (Py_ssize_t c = 0; c < components; ++c) {
        const Int parent = cp[c];
        // Requiring parent > c rules out self-parents and cycles, so check_postorder's single
        // forward pass reaches every root.
        if (parent != -1 && (parent <= c || parent >= components)) {
            PyErr_Format(PyExc_ValueError, "cp[%zd] = %lld is neither -1 nor a later component.", c,
                         static_cast<long long>(parent));
            return false;
        }
    }
    // Runs only after every parent has been checked, as check_postorder requires.
    if (!check_postorder(cp)) return false;
    // Each node must name an existing component. A component that no node names is not rejected
    // here.
    for (Py_ssize_t i = 0; i < nodes; ++i) {
        const Int member = cmember[i];
        if (member < 0 || member >= components) {
            PyErr_Format(PyExc_ValueError, "cmember[%zd] = %lld is not a component of cp (0 to %zd).", i,
                         static_cast<long long>(member), components - 1);
            return false;
        }
    }
    return true;
}

struct PruneBaseArgs {
    static constexpr char kParams[] = "self, Index[::1] cp, Index[::1] cmember, nd_oksep, nd_small";
    RT_POSITIONS(self, cp, cmember, nd_oksep, nd_small);
};

template <class Int>
PyObject* prune_variant_impl(PyObject* const* args, PyObject*) {
    using Cm = CholmodTraits<Int>;
    using P = PruneBaseArgs;
    rt::Vec<Int> cp, cmember;
    double nd_oksep;
    size_t nd_small;
    // The library reads nd_small in a 32-bit integer, whatever the index type.
    if (!cp.acquire(args[P::cp]) || !cmember.acquire(args[P::cmember]) ||
        !rt::to_double(args[P::nd_oksep], &nd_oksep) ||
        !to_nd_small(args[P::nd_small], std::numeric_limits<int32_t>::max(), &nd_small) ||
        !rt::check_not_none(args[P::cp], "cp") || !rt::check_not_none(args[P::cmember], "cmember") ||
        !check_tree(cp, cmember))
        return RT_FAIL();
    // Both are lengths and so not negative; the casts only change the type for the library call.
    const size_t components = static_cast<size_t>(cp.size());
    const size_t nodes = static_cast<size_t>(cmember.size());

    // The library rewrites the tree in place: it works on copies, so the
    // caller's arrays are never written.
    CholmodCommon cm(kInt32<Int>);
    // Both copies come from the library's allocator through cm. check_allocated turns a null block
    // into a failure.
    auto cparent = cholmod_array<Int>(components, cm.get()), members = cholmod_array<Int>(nodes, cm.get());
    if (!check_allocated(cparent.get(), cm.get()) || !check_allocated(members.get(), cm.get())) return RT_FAIL();
    // Skipped for empty arrays: memcpy with a null pointer is undefined even for zero bytes, and
    // an empty array's data pointer may be null.
    if (components) std::memcpy(cparent.get(), cp.data(), components * sizeof(Int));
    if (nodes) std::memcpy(members.get(), cmember.data(), nodes * sizeof(Int));
    // kept is the number of components left after the collapse, or negative when the library
    // fails. The rewrite happens in cparent and members.
    const int64_t kept = Cm::collapse_septree(nodes, components, nd_oksep, nd_small,
                                              cparent.get(), members.get(), cm.get());
    if (kept < 0) {
        rt::raise_global("CholmodError", "Pruning the separator tree failed.");
        return RT_FAIL();
    }
    // Only the first kept entries of cparent form the new parent array. members keeps one entry
    // per node, now naming the collapsed components.
    rt::Ref cp_out = copy_indices(cparent.get(), static_cast<size_t>(kept));
    rt::Ref cmember_out = copy_indices(members.get(), nodes);
    // The result is built through the class, so its __init__ makes the arrays contiguous as it
    // does for any caller.
    rt::Ref cls = rt::global("SeparatorTree");
    if (!cp_out || !cmember_out || !cls) return RT_FAIL();
    rt::Ref tree = rt::call(cls.get(), {cp_out.get(), cmember_out.get()});
    return tree ? tree.release() : RT_FAIL();
}

const rt::FuncSpec kInit{"__init__", "SeparatorTree.__init__", TreeInitArgs::kParams, init_impl, RT_HERE};
const rt::FuncSpec kCp{"cp", "SeparatorTree.cp", rt::SelfArgs::kParams, cp_impl, RT_HERE};
const rt::FuncSpec kCmember{"cmember", "SeparatorTree.cmember", rt::SelfArgs::kParams, cmember_impl, RT_HERE};
const rt::FuncSpec kRepr{"__repr__", "SeparatorTree.__repr__", rt::SelfArgs::kParams, repr_impl, RT_HERE};
const rt::FuncSpec kPrune{"prune", "SeparatorTree.prune", PruneArgs::kParams, prune_impl, RT_HERE, rt::kPlain,
                          kPruneDoc};
// Carries no implementation of its own; make_generic pairs it with kPruneImpls in
// def_separator_tree.
const rt::FuncSpec kPruneBase{"_prune", "SeparatorTree._prune", PruneBaseArgs::kParams, nullptr, RT_HERE,
                              rt::kNoneForwards};
// Holds one prune_variant_impl instance for each index type that index_variants lists, so _prune
// has a native routine per type.
constexpr auto kPruneImpls = index_variants([]<class Int>() { return &prune_variant_impl<Int>; });

// A null value means building it already failed with an error set, so the missing entry fails the
// whole definition.
bool put(PyObject* ns, const char* name, const rt::Ref& value) {
    return value && PyDict_SetItemString(ns, name, value.get()) == 0;
}

// Calls the property type on the getter. The cp and cmember attributes therefore read through it
// and have no setter.
rt::Ref property_of(const rt::FuncSpec& getter) {
    rt::Ref func = rt::make_function(getter);
    if (!func) return nullptr;
    return rt::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), func.get()));
}

}  // namespace

// Builds the class as type("SeparatorTree", (object,), ns), as a class statement would, with
// __module__, __qualname__ and __doc__ preset in ns. prune_variant_impl later looks the class up
// by this name through rt::global.
bool def_separator_tree(rt::Init& init) noexcept {
    rt::Ref ns = rt::steal(Py_BuildValue("{s:s,s:s,s:s}", "__module__", rt::module_name(), "__qualname__",
                                         "SeparatorTree", "__doc__", kSeparatorTreeDoc));
    if (!ns) return false;
    // The chain stops at the first entry that cannot be built or stored.
    if (!put(ns.get(), "__init__", rt::make_function(kInit)) || !put(ns.get(), "cp", property_of(kCp)) ||
        !put(ns.get(), "cmember", property_of(kCmember)) || !put(ns.get(), "__repr__", rt::make_function(kRepr)) ||
        !put(ns.get(), "prune", rt::make_function(kPrune)) ||
        !put(ns.get(), "_prune", rt::make_generic(kPruneBase, kPruneImpls)))
        return false;
    rt::Ref bases = rt::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    rt::Ref name = rt::str("SeparatorTree");
    if (!bases || !name) return false;
    return init.bind("SeparatorTree",
                     rt::call(reinterpret_cast<PyObject*>(&PyType_Type), {name.get(), bases.get(), ns.get()}));
}

}  // namespace morlax::cholmod::symbolic
