// The one structural check of a CSC pattern that modules run natively before a
// library indexes with it: column pointers start at 0 and never decrease, and
// every row index lies in 0 .. nrow-1.  Linear in the entries, with no Python
// calls, so it is cheap next to any library call that reads the pattern.
#pragma once

#include <cstddef>

namespace morlax {

template <class Int>
bool csc_pattern_valid(size_t nrow, size_t ncol, const Int* indptr, const Int* indices) noexcept {
    if (indptr[0] != 0) return false;
    const Int rows = static_cast<Int>(nrow);
    for (size_t j = 0; j < ncol; ++j) {
        const Int begin = indptr[j], end = indptr[j + 1];
        if (end < begin) return false;
        for (Int k = begin; k < end; ++k)
            if (indices[k] < 0 || indices[k] >= rows) return false;
    }
    return true;
}

}  // namespace morlax
