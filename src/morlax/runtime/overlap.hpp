// Whether two typed views share memory: the ordering kernels write their
// outputs while the library still reads its inputs, so an output laid over an
// input changes what the library reads mid-call.
#pragma once

#include "rt.hpp"

namespace rt {

// True when the two views have any byte in common (None or empty views share none).
template <class A, class B>
bool share_memory(const Vec<A>& a, const Vec<B>& b) noexcept {
    if (a.size() == 0 || b.size() == 0) return false;
    auto* a0 = reinterpret_cast<const char*>(a.data());
    auto* b0 = reinterpret_cast<const char*>(b.data());
    return a0 < b0 + b.size() * sizeof(B) && b0 < a0 + a.size() * sizeof(A);
}

}  // namespace rt
