// The deep copies of library structures (KLUFactor.copy, SPQRFactor.copy)
// take the plain (non-pointer) fields of a structure over by member, listed
// once: copy_fields(dst, src, &Symbolic::n, &Symbolic::nz).
#pragma once

namespace morlax {

template <class T, class... Field>
void copy_fields(T* dst, const T* src, Field T::*... fields) noexcept {
    ((dst->*fields = src->*fields), ...);
}

}  // namespace morlax
