// CHOLMOD for the modules that call it (morlax.cholmod and morlax.spqr): its
// entry points for one index width, and the owners of what it makes: a
// common, the matrices and factors it returns, the arrays it allocates.
// Whatever holds an owner (a local, an object's field) frees its object with
// the routine of the right index width on the common it was made on, so no
// error path needs cleanup code.
#pragma once

#include <suitesparse/cholmod.h>

#include "shared/owned.hpp"
#include "shared/variants.hpp"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace morlax {

// ---------------------------------------------------------------------------
// Index widths: int32_t selects the plain cholmod_* entry points, int64_t the
// cholmod_l_* ones.  A body that talks to CHOLMOD is written once against
// these traits, reached through with_index (shared/variants.hpp).  CHOLMOD
// refuses an entry point of the other width than its common's.

template <class Int> struct CholmodTraits;

// Statuses reach Python as exceptions and warnings only: a common that morlax
// starts has the library's own messages to standard output off.
inline int silenced(cholmod_common* c, int started) noexcept {
    c->print = 0;
    return started;
}

// The status of a CHOLMOD call that made nothing: the error the common
// holds, or out of memory where the call failed without setting one (an
// allocation inside a copy).
inline int failure_status(const cholmod_common* c) noexcept { return c->status < 0 ? c->status : CHOLMOD_OUT_OF_MEMORY; }

#define MORLAX_CHOLMOD_FAMILY(Int, P, ITYPE)                                                                     \
    template <> struct CholmodTraits<Int> {                                                                      \
        static constexpr int kItype = ITYPE;                                                                     \
        static constexpr bool kUseInt32 = ITYPE == CHOLMOD_INT;                                                  \
        static int start(cholmod_common* c) { return silenced(c, P##start(c)); }                                 \
        static int finish(cholmod_common* c) { return P##finish(c); }                                            \
        static int free_sparse(cholmod_sparse** A, cholmod_common* c) { return P##free_sparse(A, c); }           \
        static int free_dense(cholmod_dense** X, cholmod_common* c) { return P##free_dense(X, c); }              \
        static int free_factor(cholmod_factor** L, cholmod_common* c) { return P##free_factor(L, c); }           \
        /* Memory from CHOLMOD's allocator: n elements of `size` bytes. */                                       \
        static void* malloc(size_t n, size_t size, cholmod_common* c) { return P##malloc(n, size, c); }          \
        static void* calloc(size_t n, size_t size, cholmod_common* c) { return P##calloc(n, size, c); }          \
        static void free(size_t n, size_t size, void* p, cholmod_common* c) { P##free(n, size, p, c); }          \
        /* The common's workspace, grown to at least these sizes. */                                             \
        static int allocate_work(size_t nrow, size_t iworksize, size_t xworksize, cholmod_common* c) {           \
            return P##allocate_work(nrow, iworksize, xworksize, c);                                              \
        }                                                                                                        \
        static cholmod_sparse* transpose(cholmod_sparse* A, int mode, cholmod_common* c) {                       \
            return P##transpose(A, mode, c);                                                                     \
        }                                                                                                        \
        static cholmod_sparse* submatrix(cholmod_sparse* A, Int* rset, int64_t rsize, Int* cset, int64_t csize,  \
                                         int mode, int sorted, cholmod_common* c) {                              \
            return P##submatrix(A, rset, rsize, cset, csize, mode, sorted, c);                                   \
        }                                                                                                        \
        static cholmod_factor* analyze(cholmod_sparse* A, cholmod_common* c) { return P##analyze(A, c); }        \
        static int factorize_p(cholmod_sparse* A, double beta[2], cholmod_factor* L, cholmod_common* c) {        \
            return P##factorize_p(A, beta, nullptr, 0, L, c);                                                    \
        }                                                                                                        \
        static double rcond(cholmod_factor* L, cholmod_common* c) { return P##rcond(L, c); }                     \
        static cholmod_dense* solve(int sys, cholmod_factor* L, cholmod_dense* B, cholmod_common* c) {           \
            return P##solve(sys, L, B, c);                                                                       \
        }                                                                                                        \
        static cholmod_sparse* spsolve(int sys, cholmod_factor* L, cholmod_sparse* B, cholmod_common* c) {       \
            return P##spsolve(sys, L, B, c);                                                                     \
        }                                                                                                        \
        static int change_factor(int xtype, int ll, int super, int packed, int monotonic, cholmod_factor* L,     \
                                 cholmod_common* c) {                                                            \
            return P##change_factor(xtype, ll, super, packed, monotonic, L, c);                                  \
        }                                                                                                        \
        static cholmod_factor* copy_factor(cholmod_factor* L, cholmod_common* c) { return P##copy_factor(L, c); } \
        static int updown(int up, cholmod_sparse* C, cholmod_factor* L, cholmod_common* c) {                     \
            return P##updown(up, C, L, c);                                                                       \
        }                                                                                                        \
        static int rowadd(size_t k, cholmod_sparse* R, cholmod_factor* L, cholmod_common* c) {                   \
            return P##rowadd(k, R, L, c);                                                                        \
        }                                                                                                        \
        static int rowdel(size_t k, cholmod_sparse* R, cholmod_factor* L, cholmod_common* c) {                   \
            return P##rowdel(k, R, L, c);                                                                        \
        }                                                                                                        \
        static int resymbol(cholmod_sparse* A, int pack, cholmod_factor* L, cholmod_common* c) {                 \
            return P##resymbol(A, nullptr, 0, pack, L, c);                                                       \
        }                                                                                                        \
        static int resymbol_noperm(cholmod_sparse* A, int pack, cholmod_factor* L, cholmod_common* c) {          \
            return P##resymbol_noperm(A, nullptr, 0, pack, L, c);                                                \
        }                                                                                                        \
        /* The analysis functions: index arrays, pattern matrices, trees and partitions. */                      \
        static cholmod_sparse* allocate_pattern(size_t nrow, size_t ncol, size_t nzmax, int sorted,              \
                                                cholmod_common* c) {                                             \
            return P##allocate_sparse(nrow, ncol, nzmax, sorted, 1, 0, CHOLMOD_PATTERN, c);                      \
        }                                                                                                        \
        static int etree(cholmod_sparse* A, Int* parent, cholmod_common* c) { return P##etree(A, parent, c); }   \
        static int64_t postorder(Int* parent, size_t n, Int* post, cholmod_common* c) {                          \
            return P##postorder(parent, n, nullptr, post, c);                                                    \
        }                                                                                                        \
        static int rowcolcounts(cholmod_sparse* A, Int* parent, Int* post, Int* colcount, Int* first, Int* level, \
                                cholmod_common* c) {                                                             \
            return P##rowcolcounts(A, nullptr, 0, parent, post, nullptr, colcount, first, level, c);             \
        }                                                                                                        \
        static int row_subtree(cholmod_sparse* A, cholmod_sparse* F, size_t k, Int* parent, cholmod_sparse* R,   \
                               cholmod_common* c) {                                                              \
            return P##row_subtree(A, F, k, parent, R, c);                                                        \
        }                                                                                                        \
        static int64_t bisect(cholmod_sparse* A, Int* partition, cholmod_common* c) {                            \
            return P##bisect(A, nullptr, 0, 1, partition, c);                                                    \
        }                                                                                                        \
        static int64_t nested_dissection(cholmod_sparse* A, Int* perm, Int* cparent, Int* cmember,               \
                                         cholmod_common* c) {                                                    \
            return P##nested_dissection(A, nullptr, 0, perm, cparent, cmember, c);                               \
        }                                                                                                        \
        static int metis(cholmod_sparse* A, Int* perm, cholmod_common* c) {                                      \
            return P##metis(A, nullptr, 0, 1, perm, c);                                                          \
        }                                                                                                        \
        static int64_t collapse_septree(size_t n, size_t ncomponents, double nd_oksep, size_t nd_small,          \
                                        Int* cparent, Int* cmember, cholmod_common* c) {                         \
            return P##collapse_septree(n, ncomponents, nd_oksep, nd_small, cparent, cmember, c);                 \
        }                                                                                                        \
    };

MORLAX_CHOLMOD_FAMILY(int32_t, cholmod_, CHOLMOD_INT)
MORLAX_CHOLMOD_FAMILY(int64_t, cholmod_l_, CHOLMOD_LONG)
#undef MORLAX_CHOLMOD_FAMILY

// fn.template operator()<Int>() for the index width of a started common.
template <class Fn>
decltype(auto) with_common_index(const cholmod_common* cm, Fn&& fn) {
    return with_index(cm->itype == CHOLMOD_INT, std::forward<Fn>(fn));
}

// ---------------------------------------------------------------------------
// The owner of a cholmod_common: started (printing off) for one index width,
// finished when the owner dies or starts another.  A local one is declared
// before everything made on it, so all of that is freed before it finishes;
// an object's field is finished after the object's library objects.
//
// The owners below hold the address of the common they free with.  A common
// moves by value (nothing in it points into itself), so one built aside can
// replace an object's, but only while no owner holds its address: release
// those first and hand their objects to owners on the common's new place.
class CholmodCommon {
public:
    // Not started: get() is null.
    CholmodCommon() noexcept = default;
    explicit CholmodCommon(bool use_int32) noexcept { start(use_int32); }
    CholmodCommon(CholmodCommon&& other) noexcept { take(other); }
    CholmodCommon& operator=(CholmodCommon&& other) noexcept {
        if (this != &other) {
            finish();
            take(other);
        }
        return *this;
    }
    CholmodCommon(const CholmodCommon&) = delete;
    CholmodCommon& operator=(const CholmodCommon&) = delete;
    ~CholmodCommon() { finish(); }

    // Finishes a common held and starts a new one.
    void start(bool use_int32) noexcept {
        finish();
        with_index(use_int32, [&]<class Int>() { CholmodTraits<Int>::start(&common_); });
        started_ = true;
    }
    void finish() noexcept {
        if (!std::exchange(started_, false)) return;
        with_common_index(&common_, [&]<class Int>() { CholmodTraits<Int>::finish(&common_); });
    }

    cholmod_common* get() noexcept { return started_ ? &common_ : nullptr; }
    cholmod_common* operator->() noexcept { return &common_; }
    explicit operator bool() const noexcept { return started_; }

private:
    void take(CholmodCommon& other) noexcept {
        common_ = other.common_;
        started_ = std::exchange(other.started_, false);
    }

    cholmod_common common_{};
    bool started_ = false;
};

// How a matrix or factor that CHOLMOD allocated (never a header over NumPy
// arrays) is freed: with the routine of its common's index width, on that
// common.  Without one (a converter handed a null common) a common of its
// own serves, of the object's width (any for a dense matrix, which has none).
struct CholmodFree {
    cholmod_common* common = nullptr;

    CholmodFree(cholmod_common* cm = nullptr) noexcept : common(cm) {}

    template <class Obj>
    void operator()(Obj*& p) const noexcept {
        static_assert(std::is_same_v<Obj, cholmod_sparse> || std::is_same_v<Obj, cholmod_dense> ||
                          std::is_same_v<Obj, cholmod_factor>,
                      "a CHOLMOD matrix or factor");
        auto free = [&](cholmod_common* cm) {
            with_common_index(cm, [&]<class Int>() {
                if constexpr (std::is_same_v<Obj, cholmod_sparse>) CholmodTraits<Int>::free_sparse(&p, cm);
                else if constexpr (std::is_same_v<Obj, cholmod_factor>) CholmodTraits<Int>::free_factor(&p, cm);
                else CholmodTraits<Int>::free_dense(&p, cm);
            });
        };
        if (common) return free(common);
        bool use_int32 = true;
        if constexpr (!std::is_same_v<Obj, cholmod_dense>) use_int32 = p->itype == CHOLMOD_INT;
        CholmodCommon own(use_int32);
        free(own.get());
    }
};

// The owner of a cholmod_sparse, cholmod_dense or cholmod_factor:
//     CholmodOwned<cholmod_sparse> At(transpose(A, 0, cm), cm);
template <class Obj>
using CholmodOwned = Owned<Obj, CholmodFree>;

// How an array of n elements from CHOLMOD's allocator is freed: with its
// count, on the common it was allocated on.
struct CholmodArrayFree {
    cholmod_common* common = nullptr;
    size_t n = 0;

    template <class T>
    void operator()(T*& p) const noexcept {
        with_common_index(common, [&]<class Int>() { CholmodTraits<Int>::free(n, sizeof(T), p, common); });
    }
};

// The owner of such an array: empty, for a library routine to fill through
// out() with n elements, or allocated by cholmod_array.
template <class T>
using CholmodArray = Owned<T, CholmodArrayFree>;

// n elements of T from CHOLMOD's allocator on `cm`; null when the allocation
// failed (the common's status says so).
template <class T>
CholmodArray<T> cholmod_array(size_t n, cholmod_common* cm) noexcept {
    void* p = with_common_index(cm, [&]<class Int>() { return CholmodTraits<Int>::malloc(n, sizeof(T), cm); });
    return CholmodArray<T>(static_cast<T*>(p), CholmodArrayFree{cm, n});
}

}  // namespace morlax
