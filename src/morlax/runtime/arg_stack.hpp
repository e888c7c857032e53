// Room for the arguments of one call: on the C stack for the usual few, on
// the heap beyond that.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>

namespace rt {

class ArgStack {
public:
    explicit ArgStack(size_t n) : data_(inline_) {
        if (n > kInline) {
            heap_.reset(new PyObject*[n]);
            data_ = heap_.get();
        }
    }
    ArgStack(const ArgStack&) = delete;
    ArgStack& operator=(const ArgStack&) = delete;
    PyObject** data() noexcept { return data_; }

private:
    static constexpr size_t kInline = 18;
    PyObject* inline_[kInline];
    std::unique_ptr<PyObject*[]> heap_;
    PyObject** data_;
};

}  // namespace rt
