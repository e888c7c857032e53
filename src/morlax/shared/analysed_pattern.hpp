// The pattern a factorization was analysed for, kept by value.  A numeric
// factorization is laid out for exactly that pattern, so a matrix whose
// entries are a subset of it (values that became zero and were dropped by
// SciPy arithmetic or eliminate_zeros) reaches the library as the analysed
// pattern with explicit zeros: its values are placed at their positions in
// the analysed pattern.  klu and spqr keep one each; cholmod keeps one with
// a supernodal analysis (of the triangle it reads, for a symmetric matrix),
// which it refactorizes from only a matrix whose entries that it reads the
// pattern holds (`holds`).  umfpack keeps one with its analysis and factors
// only a matrix of exactly that pattern (`same`): UMFPACK places no missing
// entry and notices only some other patterns, so every other one, a subset
// included, is refused before the library; the copy of the factored matrix
// its solves refine against shares the pattern.
#pragma once

#include "runtime/rt.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace morlax {

// Of two members, the one for index width Int: `narrow` for 32-bit indices.
template <class Int, class Narrow, class Wide>
auto& of_width(Narrow& narrow, Wide& wide) {
    if constexpr (sizeof(Int) == 4)
        return narrow;
    else
        return wide;
}

// Which entries of a matrix its factorization reads, by (row, column): every
// one, for all but a symmetric matrix whose library reads one triangle.
struct EveryEntry {
    constexpr bool operator()(int64_t, int64_t) const noexcept { return true; }
};

// A CSC pattern (column pointers and row indices) with its row count.
struct Pattern {
    int64_t rows = 0;
    std::vector<int32_t> indptr32, indices32;
    std::vector<int64_t> indptr64, indices64;

    template <class Int>
    std::vector<Int>& indptr() {
        return of_width<Int>(indptr32, indptr64);
    }
    template <class Int>
    const std::vector<Int>& indptr() const {
        return of_width<Int>(indptr32, indptr64);
    }
    template <class Int>
    std::vector<Int>& indices() {
        return of_width<Int>(indices32, indices64);
    }
    template <class Int>
    const std::vector<Int>& indices() const {
        return of_width<Int>(indices32, indices64);
    }

    // The pattern of the entries `reads` of a valid CSC matrix with `rows`
    // rows and n columns, kept with index type Out (wider than the arrays'
    // own type, or the same).
    template <class Out, class Int, class Reads = EveryEntry>
    static Pattern of(int64_t rows, int64_t n, std::span<const Int> p, std::span<const Int> i, Reads reads = {}) {
        Pattern out;
        out.rows = rows;
        std::vector<Out>& op = out.indptr<Out>();
        std::vector<Out>& oi = out.indices<Out>();
        if constexpr (std::is_same_v<Reads, EveryEntry>) {
            op.assign(p.data(), p.data() + n + 1);
            oi.assign(i.data(), i.data() + static_cast<int64_t>(p[static_cast<size_t>(n)]));
        } else {
            // Counted first, so that the kept arrays take no more than they hold.
            size_t kept = 0;
            for (int64_t j = 0; j < n; ++j)
                for (Int k = p[j]; k < p[j + 1]; ++k) kept += reads(i[k], j);
            op.reserve(static_cast<size_t>(n) + 1);
            oi.reserve(kept);
            op.push_back(0);
            for (int64_t j = 0; j < n; ++j) {
                for (Int k = p[j]; k < p[j + 1]; ++k)
                    if (reads(i[k], j)) oi.push_back(i[k]);
                op.push_back(static_cast<Out>(oi.size()));
            }
        }
        return out;
    }
    // The pattern of a valid CSC matrix of order n.
    template <class Int>
    static Pattern of(int64_t n, const rt::Vec<Int>& p, const rt::Vec<Int>& i) {
        return of<Int, Int>(n, n, std::span<const Int>(p.span()), std::span<const Int>(i.span()));
    }

    // Whether the arrays hold exactly this pattern, entries in the same order.
    template <class Int>
    bool same(std::span<const Int> p, std::span<const Int> i) const {
        const std::vector<Int>& ap = indptr<Int>();
        const std::vector<Int>& ai = indices<Int>();
        return p.size() == ap.size() && i.size() >= ai.size() &&
               same_bytes(p.data(), ap.data(), ap.size() * sizeof(Int)) &&
               same_bytes(i.data(), ai.data(), ai.size() * sizeof(Int));
    }
    template <class Int>
    bool same(const rt::Vec<Int>& p, const rt::Vec<Int>& i) const {
        return same<Int>(p.span(), i.span());
    }

    // Whether every entry `reads` of a valid CSC pattern of the same shape
    // lies in this pattern, each at most once.  With values, they are placed
    // at their positions in `out` (the length of this pattern, zeroed by the
    // caller).
    template <class Int, class Value, class Reads = EveryEntry>
    bool place(std::span<const Int> p, std::span<const Int> i, const Value* values, Value* out,
               Reads reads = {}) const {
        const std::vector<Int>& ap = indptr<Int>();
        const std::vector<Int>& ai = indices<Int>();
        const int64_t n = static_cast<int64_t>(ap.size()) - 1;
        if (static_cast<int64_t>(p.size()) != n + 1) return false;
        std::vector<int64_t> where(static_cast<size_t>(rows), -1);
        for (int64_t j = 0; j < n; ++j) {
            for (Int k = ap[j]; k < ap[j + 1]; ++k) where[ai[k]] = k;
            for (Int k = p[j]; k < p[j + 1]; ++k) {
                if (!reads(i[k], j)) continue;
                const int64_t at = where[i[k]];
                if (at < 0) return false;  // outside column j, or a duplicate
                if (values) out[at] = values[k];
                where[i[k]] = -1;
            }
            for (Int k = ap[j]; k < ap[j + 1]; ++k) where[ai[k]] = -1;
        }
        return true;
    }
    template <class Int, class Value>
    bool place(const rt::Vec<Int>& p, const rt::Vec<Int>& i, const Value* values, Value* out) const {
        return place<Int, Value>(p.span(), i.span(), values, out);
    }

    // Whether every entry `reads` of such a pattern lies in this one, each at
    // most once.
    template <class Int, class Reads = EveryEntry>
    bool holds(std::span<const Int> p, std::span<const Int> i, Reads reads = {}) const {
        return place<Int, char>(p, i, nullptr, nullptr, reads);
    }
    template <class Int>
    bool holds(const rt::Vec<Int>& p, const rt::Vec<Int>& i) const {
        return holds<Int>(p.span(), i.span());
    }

private:
    // memcmp of zero bytes still needs valid pointers; empty arrays have none.
    static bool same_bytes(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }
};

}  // namespace morlax
