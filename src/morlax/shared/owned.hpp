// The owner of one library object: whatever holds it (a factor's field, a
// local, a set of retired objects) frees it with the routine it was given,
// so no error path needs cleanup code.
#pragma once

#include <utility>

namespace morlax {

// Sole owner of a T made by a library, freed by `free(p)` (p the held
// pointer, an lvalue, so a routine that takes T** can be handed &p) unless
// released first.  `Free` carries whatever freeing needs: the routine of the
// variant that made the object, a common block; it is copied with the object
// when an owner is moved, so the moved-from owner stays usable.  A
// default-constructed owner is empty.
template <class T, class Free>
class Owned {
public:
    Owned() noexcept = default;
    explicit Owned(Free free) noexcept : free_(std::move(free)) {}
    Owned(T* p, Free free) noexcept : p_(p), free_(std::move(free)) {}
    Owned(Owned&& other) noexcept : p_(std::exchange(other.p_, nullptr)), free_(other.free_) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
            free_ = other.free_;
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // The slot a library routine fills with a new object; anything held is
    // freed first.
    T** out() noexcept {
        reset();
        return &p_;
    }
    T* release() noexcept { return std::exchange(p_, nullptr); }
    // Frees what is held and takes `p` (null: nothing) instead.
    void reset(T* p = nullptr) noexcept {
        if (p_) free_(p_);
        p_ = p;
    }

private:
    T* p_ = nullptr;
    [[no_unique_address]] Free free_{};
};

}  // namespace morlax
