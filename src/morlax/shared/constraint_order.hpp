// The answer of the constrained orderings' shortcuts (no entry to order by,
// or a shape the library is not called for): the nodes stably by constraint
// set, set 0 first, so that constraints[p] is non-decreasing there as on the
// main path, and the identity without constraints.
#pragma once

#include "shared/made_arrays.hpp"
#include "shared/variants.hpp"
#include "runtime/overlap.hpp"
#include "runtime/rt.hpp"

#include <cstddef>
#include <vector>

namespace morlax {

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
