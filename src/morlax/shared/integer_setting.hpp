// Settings a library reads as doubles and converts to an integer of its own
// (a block size, a number of refinement steps, a print level).  The
// conversion of a double beyond the integer's range has no defined result:
// in practice it gives the type's most negative value, which the library then
// raises to its smallest setting or reads as none, the opposite of what a huge
// value asks for.  Every such setting means at INT32_MAX what it means at any
// larger value (the libraries cap block sizes, levels and counts far below
// it), so a value past the int32 range is brought to its nearest end, whatever
// the library's index type; the caller's record keeps the value it was given.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace morlax::integer_setting {

// The largest double that converts, truncated, to Int.
template <class Int>
double largest_convertible() noexcept {
    return std::nextafter(std::ldexp(1.0, std::numeric_limits<Int>::digits), 0.0);
}

// The value as the library is to get it.  NaN is left alone: it never reaches
// the conversion (the library reads it as the setting's default).
inline double fit_int32(double v) noexcept {
    if (std::isnan(v)) return v;
    return std::clamp(v, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX));
}

}  // namespace morlax::integer_setting
