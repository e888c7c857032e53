// The index width x value kind variants of the modules: 32- or 64-bit
// indices, real (double) or complex (std::complex<double>) values.
//
// One form everywhere: the index width comes first, then the value kind, and
// the code for one variant is a lambda templated on both,
//     with_variant(use_int32, is_real, [&]<class Int, class Value>() { ... });
// A table of library entry points chosen by these types is a traits struct,
// `<Library>Traits<Int, Value>`; a holder of library objects is named for
// what it owns, never "traits" or "variant".
#pragma once

#include "runtime/rt.hpp"

#include <complex>
#include <cstdint>
#include <type_traits>

namespace morlax {

// The types, in the order of the dispatch keys ("int32_t" before "int64_t",
// "double" before "double complex").
using IndexTypes = rt::Types<int32_t, int64_t>;
using ValueTypes = rt::Types<double, std::complex<double>>;

template <class Int>
constexpr bool kInt32 = sizeof(Int) == 4;
template <class Value>
constexpr bool kReal = std::is_same_v<Value, double>;

// fn.template operator()<Int, Value>() for the variant the flags select.
template <class Fn>
decltype(auto) with_variant(bool int32, bool real, Fn&& fn) {
    using Complex = std::complex<double>;
    if (int32)
        return real ? fn.template operator()<int32_t, double>() : fn.template operator()<int32_t, Complex>();
    return real ? fn.template operator()<int64_t, double>() : fn.template operator()<int64_t, Complex>();
}

// fn.template operator()<Int>() for the index width alone.
template <class Fn>
decltype(auto) with_index(bool int32, Fn&& fn) {
    if (int32) return fn.template operator()<int32_t>();
    return fn.template operator()<int64_t>();
}

// The implementations of a type-generic routine (rt::make_generic), from
//     [&]<class Int, class Value>() { return &impl<Int, Value>; }
// or, for a routine with one kind only, a lambda templated on that type.
template <class Make>
constexpr auto variants(Make make) {
    return rt::variant_impls(IndexTypes{}, ValueTypes{}, make);
}
template <class Make>
constexpr auto index_variants(Make make) {
    return rt::variant_impls(IndexTypes{}, rt::Types<>{}, make);
}
template <class Make>
constexpr auto value_variants(Make make) {
    return rt::variant_impls(rt::Types<>{}, ValueTypes{}, make);
}

}  // namespace morlax
