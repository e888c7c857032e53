// Constraint sets of the constrained orderings (CAMD, CCOLAMD): their
// conversion and the checks both libraries need, and the answer of the
// shortcuts (no entry to order by, or a shape the library is not called for):
// the nodes stably by constraint set, set 0 first, so that constraints[p] is
// non-decreasing there as on the main path, and the identity without
// constraints.
#pragma once

#include "shared/index_values.hpp"
#include "shared/made_arrays.hpp"
#include "shared/variants.hpp"
#include "runtime/overlap.hpp"
#include "runtime/rt.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morlax {

// The constraint sets as the kernels read them: one per node (column), each
// in 0 .. n-1 (the libraries index their work arrays with them).  None, no
// constraints, passes.
template <class Int>
bool constraint_count_ok(const rt::Vec<Int>& constraints, int64_t n) {
    if (constraints.is_none() || constraints.size() == n) return true;
    PyErr_SetString(PyExc_ValueError, "Constraints must have the same length as the matrix size.");
    return false;
}

// The constraints argument of a parameter list that has one (a struct of
// RT_POSITIONS), else None.
template <class P>
PyObject* constraints_argument(PyObject* const* args) {
    if constexpr (requires { P::constraints; })
        return args[P::constraints];
    else
        return Py_None;
}

// The first node whose set lies outside 0 .. n-1, or -1; each module says
// what is wrong in its own words.
template <class Int>
Py_ssize_t first_set_out_of_range(const rt::Vec<Int>& constraints, int64_t n) {
    for (Py_ssize_t j = 0; j < constraints.size(); ++j)
        if (constraints[j] < 0 || constraints[j] >= n) return j;
    return -1;
}

// The caller's constraint sets as the kernels take them: `np.<how>(constraints,
// dtype=itype)`, with `order=order` when given, through
// convert_index_values with the module's own TypeError text and `check`, the
// module's checks of the sets (which refuse any set outside 0 .. n-1).  The
// libraries only read the sets, but the kernels take writable arrays: a
// read-only result (the caller's own array, which the conversion hands back
// as it is) is copied rather than refused.
template <class Check>
rt::Ref convert_constraints(PyObject* constraints, PyObject* itype, bool use_int32, const char* how, const char* order,
                            Check check) {
    rt::Ref converted = convert_index_values(constraints, itype, use_int32, how, order,
                                             "Constraints must be an array of integers.", check);
    if (!converted) return nullptr;
    // Anything but an array (a replaced `np` may answer anything) goes on as
    // it is, for the kernel's own checks to refuse.
    rt::Ref flags = rt::attr(converted.get(), "flags");
    if (!flags && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return converted;
    }
    rt::Ref writeable = flags ? rt::attr(flags.get(), "writeable") : rt::Ref();
    const int is_writable = writeable ? rt::truth(writeable.get()) : -1;
    if (is_writable < 0) return nullptr;
    return is_writable ? converted : rt::call_method(converted.get(), "copy", {});
}

// np.empty(n, dtype=itype) holding the nodes stably ordered by their set in
// `sets` (an array of the index type `use_int32` names), once
// `check(view of sets)` has passed: the main path's checks of the sets, with
// the module's texts, which must keep every set in 0 .. n-1.
template <class Check>
rt::Ref order_by_set(PyObject* sets, Py_ssize_t n, PyObject* itype, bool use_int32, Check check) {
    // Every piece of Python code first: the sets are read only after it.
    rt::Ref np = rt::global("np");
    rt::Ref empty = np ? rt::attr(np.get(), "empty") : rt::Ref();
    rt::Ref count = rt::steal(PyLong_FromSsize_t(n));
    rt::Ref order = empty && count ? rt::call(empty.get(), {count.get()}, {{"dtype", itype}}) : rt::Ref();
    if (!order) return nullptr;
    const bool ok = with_index(use_int32, [&]<class Int>() {
        rt::Vec<Int> set_of, p;
        if (!set_of.acquire(sets, false) || !rt::check_not_none(set_of.object(), "constraints") ||
            !acquire_made(order.get(), n, "ordering", p) || !check(set_of))
            return false;
        if (!rt::check_apart({{rt::bytes_of(p), "The ordering array made through np"}},
                             {{rt::bytes_of(set_of), "the constraints"}}))
            return false;
        // A counting sort: start[s] is where the next node of set s goes.
        std::vector<size_t> start(static_cast<size_t>(n) + 1, 0);
        for (Int s : set_of.span()) ++start[static_cast<size_t>(s) + 1];
        for (size_t s = 0; s < static_cast<size_t>(n); ++s) start[s + 1] += start[s];
        for (Py_ssize_t j = 0; j < n; ++j) p[static_cast<Py_ssize_t>(start[static_cast<size_t>(set_of[j])]++)] = static_cast<Int>(j);
        return true;
    });
    return ok ? order : rt::Ref();
}

}  // namespace morlax
