// Whether typed views share memory: a library that writes an output while it
// still reads its inputs (or output pointers it has written) reads something
// else when the output is laid over them, so such outputs are refused.
#pragma once

#include "rt.hpp"

#include <initializer_list>
#include <span>

namespace rt {

// The bytes a view spans, from its lowest element to one past its highest
// (the gaps of a strided view included); empty for None or no elements.
struct Bytes {
    const char* begin = nullptr;
    const char* end = nullptr;
};

template <class T>
Bytes bytes_of(const Vec<T>& v) noexcept {
    if (v.size() == 0) return {};
    auto* first = reinterpret_cast<const char*>(v.data());
    return {first, first + v.size() * sizeof(T)};
}

template <class T>
Bytes bytes_of(const Mat<T>& m) noexcept {
    if (m.rows() == 0 || m.cols() == 0) return {};
    auto* first = reinterpret_cast<const char*>(m.data());
    Py_ssize_t low = 0, high = 0;
    for (int axis = 0; axis < 2; ++axis) {
        const Py_ssize_t reach = ((axis == 0 ? m.rows() : m.cols()) - 1) * m.stride(axis);
        (reach < 0 ? low : high) += reach;
    }
    return {first + low, first + high + static_cast<Py_ssize_t>(sizeof(T))};
}

// True when the two spans have any byte in common.
inline bool share_memory(Bytes a, Bytes b) noexcept {
    return a.begin != a.end && b.begin != b.end && a.begin < b.end && b.begin < a.end;
}

template <class A, class B>
bool share_memory(const A& a, const B& b) noexcept {
    return share_memory(bytes_of(a), bytes_of(b));
}

// A view as an error names it.
struct Named {
    Bytes bytes;
    const char* name;
};

inline constexpr char kApartText[] = "%s and %s must not share memory.";
// The text of the ordering modules, which name the output alone.
inline constexpr char kApartFromOthersText[] = "%s must not share memory with another argument.";

// ValueError "<output> and <other> must not share memory." for the first
// output that shares memory with a later output or with an input; true when
// none does.  A module whose text names the output alone passes its own
// `text`, a format that takes the two names in that order.
inline bool check_apart(std::span<const Named> outputs, std::span<const Named> inputs = {},
                        const char* text = kApartText) noexcept {
    for (size_t i = 0; i < outputs.size(); ++i) {
        const Named* clash = nullptr;
        for (size_t j = i + 1; j < outputs.size() && !clash; ++j)
            if (share_memory(outputs[i].bytes, outputs[j].bytes)) clash = &outputs[j];
        for (size_t j = 0; j < inputs.size() && !clash; ++j)
            if (share_memory(outputs[i].bytes, inputs[j].bytes)) clash = &inputs[j];
        if (clash) {
            PyErr_Format(PyExc_ValueError, text, outputs[i].name, clash->name);
            return false;
        }
    }
    return true;
}

inline bool check_apart(std::initializer_list<Named> outputs, std::initializer_list<Named> inputs = {},
                        const char* text = kApartText) noexcept {
    return check_apart(std::span(outputs.begin(), outputs.size()), std::span(inputs.begin(), inputs.size()), text);
}

}  // namespace rt
