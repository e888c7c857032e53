// The structure check of a compressed-column pattern, run natively before a
// library (or SciPy's compiled code) indexes with it.  Every module uses this
// one check, and turns what it finds into an exception through the one
// diagnose-and-raise at the end of this header, with a table of its own texts.
//
// A pattern is sound when
//   - indptr starts at 0, never decreases, and its last entry lies within the
//     stored row indices (all of indptr is checked before any column is read),
//   - every row index in indices[0 : indptr[ncol]] lies in 0 .. nrow-1,
//   - with Rows::kSorted, the row indices of each column strictly increase.
//
// Two passes.  pattern_ok() only says sound or not: straight-line loops with
// no early exit, which the compiler vectorises, so the check costs about one
// read of the arrays.  diagnose() runs only on a pattern already found bad and
// finds the first offender, for the caller's message.
#pragma once

#if __has_include("runtime/status.hpp")
#include "runtime/status.hpp"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace morlax::csc {

enum class Rows { kAnyOrder, kSorted };

namespace detail {

template <class Int>
using U = std::make_unsigned_t<Int>;

template <class Int>
constexpr unsigned kSignShift = sizeof(Int) * 8 - 1;

// body(k) for k in [begin, end), in blocks of a fixed count.  GCC vectorises
// any such loop at -O3, but at -O2 only one whose trip count it knows to need
// no scalar remainder: the fixed-count inner loop is vectorised at both.
template <class Int, class Body>
inline void blocked(size_t begin, size_t end, Body body) noexcept {
    constexpr size_t kBlock = 256 / sizeof(Int);
    size_t k = begin;
    for (; k + kBlock <= end; k += kBlock)
        for (size_t u = 0; u < kBlock; ++u) body(k + u);
    for (; k < end; ++k) body(k);
}

// The largest valid row index as an unsigned value, or all ones when there is
// no row (then every index counts as out of range below).
template <class Int>
U<Int> top_row(size_t nrow) noexcept {
    constexpr size_t most = static_cast<size_t>(std::numeric_limits<Int>::max());
    return nrow == 0 ? static_cast<U<Int>>(-1) : static_cast<U<Int>>(nrow - 1 < most ? nrow - 1 : most);
}

}  // namespace detail

// indptr[0 .. ncol] starts at 0, never decreases and ends within `available`
// entries.  With every value non-negative, the unsigned difference of two
// neighbours has its top bit set exactly where the pointers decrease; a
// negative value sets it by itself.
template <class Int>
bool indptr_ok(size_t ncol, const Int* indptr, size_t available) noexcept {
    using U = detail::U<Int>;
    if (indptr[0] != 0) return false;
    U acc = 0;
    detail::blocked<Int>(0, ncol, [&](size_t j) {
        const U next = static_cast<U>(indptr[j + 1]);
        acc |= next | (next - static_cast<U>(indptr[j]));
    });
    return (acc >> detail::kSignShift<Int>) == 0 && static_cast<uint64_t>(indptr[ncol]) <= available;
}

// The row indices of a pattern whose indptr passed indptr_ok: an index i is in
// range when neither i nor top - i has its top bit set.
//
// Sorted columns: with every index in range, i - previous - 1 lies in
// -nrow .. nrow-2, so its top bit marks an entry not above its predecessor.
// Such entries are counted over all entries, then those at the start of a
// column are taken back (their predecessor belongs to another column); none
// may remain.  Columns go in blocks so that the second look at the starts
// finds them in cache.
template <Rows order = Rows::kAnyOrder, class Int>
bool rows_ok(size_t nrow, size_t ncol, const Int* indptr, const Int* indices) noexcept {
    using U = detail::U<Int>;
    constexpr unsigned shift = detail::kSignShift<Int>;
    const size_t nnz = static_cast<size_t>(indptr[ncol]);
    const U top = detail::top_row<Int>(nrow);
    U acc = 0;
    if constexpr (order == Rows::kAnyOrder) {
        detail::blocked<Int>(0, nnz, [&](size_t k) {
            const U i = static_cast<U>(indices[k]);
            acc |= i | (top - i);
        });
        return (acc >> shift) == 0;
    } else {
        if (nnz == 0) return true;
        constexpr size_t kColumns = 256;
        acc = static_cast<U>(indices[0]) | (top - static_cast<U>(indices[0]));
        U not_above = 0;
        for (size_t j0 = 0; j0 < ncol; j0 += kColumns) {
            const size_t j1 = ncol - j0 < kColumns ? ncol : j0 + kColumns;
            const size_t begin = static_cast<size_t>(indptr[j0]);
            detail::blocked<Int>(begin > 0 ? begin : 1, static_cast<size_t>(indptr[j1]), [&](size_t k) {
                const U i = static_cast<U>(indices[k]);
                acc |= i | (top - i);
                not_above += (i - static_cast<U>(indices[k - 1]) - 1) >> shift;
            });
            for (size_t j = j0; j < j1; ++j) {
                const Int start = indptr[j];
                if (start > 0 && start < indptr[j + 1]) not_above -= indices[start] <= indices[start - 1];
            }
        }
        return (acc >> shift) == 0 && not_above == 0;
    }
}

// The whole check: indptr first, then the rows it spans.
template <Rows order = Rows::kAnyOrder, class Int>
bool pattern_ok(size_t nrow, size_t ncol, const Int* indptr, const Int* indices, size_t available) noexcept {
    return indptr_ok(ncol, indptr, available) && rows_ok<order>(nrow, ncol, indptr, indices);
}

// The kinds of fault a pattern can show, as bits: one pattern may show
// several, and a module's table (below) says which it refuses and in what
// order.  The entry kinds are looked for only when indptr is sound.
enum FaultKind : unsigned {
    kStartNegative = 1u << 0,       // indptr[0] < 0
    kStartPositive = 1u << 1,       // indptr[0] > 0
    kDecrease = 1u << 2,            // some indptr[j+1] < indptr[j]
    kEndBeforeStart = 1u << 3,      // indptr[ncol] < indptr[0]
    kEndPastEntries = 1u << 4,      // indptr[ncol] > the entries available
    kPointerPastEntries = 1u << 5,  // some indptr[j] > the entries available
    kRowOutOfRange = 1u << 6,       // the first bad entry: a row index outside 0 .. nrow-1
    kRowNotAbove = 1u << 7,         // the first bad entry: with Rows::kSorted, not above its predecessor
    kSomeRowOutOfRange = 1u << 8,   // any row index, first bad entry or not, outside 0 .. nrow-1
    kStartNonzero = kStartNegative | kStartPositive,
    kAnyFault = (1u << 9) - 1,
};

// What is wrong with a pattern, for the message.  The indptr facts are always
// filled; the entry fault only when indptr is sound (else no column is read).
struct Fault {
    int64_t start = 0;      // indptr[0]
    int64_t last = 0;       // indptr[ncol]
    int64_t decrease = -1;  // the first j with indptr[j+1] < indptr[j], or -1
    bool past_end = false;  // last > available
    int64_t beyond = -1;    // the first j with indptr[j] > available, or -1
    enum Entry { kNone, kOutOfRange, kNotAbove } entry = kNone;  // the first bad entry
    int64_t row = 0;                                              // its row index
    bool rows_in_range = true;  // false when any row index lies outside 0 .. nrow-1

    bool indptr_sound() const noexcept { return start == 0 && decrease < 0 && !past_end; }

    // The FaultKind bits this fault shows (0 for a sound pattern).
    unsigned kinds() const noexcept {
        unsigned k = 0;
        if (start < 0) k |= kStartNegative;
        if (start > 0) k |= kStartPositive;
        if (decrease >= 0) k |= kDecrease;
        if (last < start) k |= kEndBeforeStart;
        if (past_end) k |= kEndPastEntries;
        if (beyond >= 0) k |= kPointerPastEntries;
        if (entry == kOutOfRange) k |= kRowOutOfRange;
        if (entry == kNotAbove) k |= kRowNotAbove;
        if (!rows_in_range) k |= kSomeRowOutOfRange;
        return k;
    }
};

// The indptr facts alone.
template <class Int>
Fault diagnose_indptr(size_t ncol, const Int* indptr, size_t available) noexcept {
    Fault f;
    f.start = static_cast<int64_t>(indptr[0]);
    f.last = static_cast<int64_t>(indptr[ncol]);
    for (size_t j = 0; j < ncol; ++j)
        if (indptr[j + 1] < indptr[j]) {
            f.decrease = static_cast<int64_t>(j);
            break;
        }
    f.past_end = f.last > 0 && static_cast<uint64_t>(f.last) > available;
    for (size_t j = 0; j <= ncol; ++j)
        if (indptr[j] > 0 && static_cast<uint64_t>(indptr[j]) > available) {
            f.beyond = static_cast<int64_t>(j);
            break;
        }
    return f;
}

// The indptr facts, then (when indptr is sound) the first entry out of range
// or, with Rows::kSorted, not above its predecessor in the column.
template <Rows order = Rows::kAnyOrder, class Int>
Fault diagnose(size_t nrow, size_t ncol, const Int* indptr, const Int* indices, size_t available) noexcept {
    Fault f = diagnose_indptr(ncol, indptr, available);
    if (!f.indptr_sound()) return f;
    f.rows_in_range = rows_ok(nrow, ncol, indptr, indices);
    for (size_t j = 0; j < ncol; ++j)
        for (Int k = indptr[j]; k < indptr[j + 1]; ++k) {
            const int64_t i = static_cast<int64_t>(indices[k]);
            const bool out = i < 0 || static_cast<uint64_t>(i) >= nrow;
            if (out || (order == Rows::kSorted && k > indptr[j] && indices[k] <= indices[k - 1])) {
                f.entry = out ? Fault::kOutOfRange : Fault::kNotAbove;
                f.row = i;
                return f;
            }
        }
    return f;
}

// The text of the sites that name no single offender.
inline constexpr char kNotAPatternText[] =
    "The index arrays do not describe a CSC matrix of its shape: column pointers must not decrease and row "
    "indices must lie in 0 .. shape[0]-1.";

// ---------------------------------------------------------------------------
// Diagnose and raise: every module turns a fault into its own exception
// through its own table of texts, read by the one routine below.
//
// A row answers the fault kinds of its mask; the first row (in table order)
// that answers a fault raises.  A fault no row answers passes: the module
// leaves it to its library, which reports it with a status of its own.  A
// text may name facts in braces: {start} {last} {row} (the offending row
// index) {nrow} {top_row} (nrow - 1) {ncol} {available}, and any value the
// call adds ({indices}, {data}, ...).

struct FaultText {
    unsigned kinds;               // the FaultKind bits this row answers
    const char* text;             // the message, with {facts}
    const char* error = nullptr;  // the module global raised; ValueError when null
};

// A fact a call adds to the texts, by name.
struct Fact {
    const char* name;
    int64_t value;
};

// The shape and size of a pattern as the texts name them.
struct Extent {
    size_t nrow = 0, ncol = 0, available = 0;
};

// The row that answers the fault, or null.
inline const FaultText* answering_row(const Fault& f, std::span<const FaultText> table) noexcept {
    const unsigned kinds = f.kinds();
    for (const FaultText& row : table)
        if (row.kinds & kinds) return &row;
    return nullptr;
}

// The row's text with the facts filled in.
inline std::string fault_text(const FaultText& row, const Fault& f, Extent e, std::initializer_list<Fact> facts = {}) {
    const auto number = [](int64_t v) { return std::to_string(v); };
    std::string out;
    for (const char* c = row.text; *c;) {
        const char* close = *c == '{' ? std::strchr(c, '}') : nullptr;
        if (!close) {
            out += *c++;
            continue;
        }
        const std::string_view name(c + 1, static_cast<size_t>(close - c - 1));
        std::string value;
        if (name == "start") value = number(f.start);
        else if (name == "last") value = number(f.last);
        else if (name == "row") value = number(f.row);
        else if (name == "nrow") value = std::to_string(e.nrow);
        else if (name == "top_row") value = number(static_cast<int64_t>(e.nrow) - 1);
        else if (name == "ncol") value = std::to_string(e.ncol);
        else if (name == "available") value = std::to_string(e.available);
        else
            for (const Fact& fact : facts)
                if (name == fact.name) value = number(fact.value);
        out += value.empty() ? std::string(c, close + 1) : value;
        c = close + 1;
    }
    return out;
}

// The raising half needs the runtime; the benchmark's plain C++ baseline
// includes this header for the check alone.
#if __has_include("runtime/status.hpp")

// Raises the exception of the row that answers `f`: false when it raised (or
// failed to), true when no row answers.
inline bool raise_fault(const Fault& f, std::span<const FaultText> table, Extent e,
                        std::initializer_list<Fact> facts = {}) {
    const FaultText* row = answering_row(f, table);
    if (!row) return true;
    const std::string text = fault_text(*row, f, e, facts);
    if (row->error)
        rt::raise_global(row->error, text.c_str());
    else
        PyErr_SetString(PyExc_ValueError, text.c_str());
    return false;
}

// The whole check with a module's texts: true when the pattern is sound or
// shows only faults the table leaves to the library.
template <Rows order = Rows::kAnyOrder, class Int>
bool check_pattern(size_t nrow, size_t ncol, const Int* indptr, const Int* indices, size_t available,
                   std::span<const FaultText> table, std::initializer_list<Fact> facts = {}) {
    if (pattern_ok<order>(nrow, ncol, indptr, indices, available)) return true;
    return raise_fault(diagnose<order>(nrow, ncol, indptr, indices, available), table, {nrow, ncol, available},
                       facts);
}

// indptr alone, for a library that checks the row indices itself.
template <class Int>
bool check_indptr(size_t ncol, const Int* indptr, size_t available, std::span<const FaultText> table,
                  std::initializer_list<Fact> facts = {}) {
    if (indptr_ok(ncol, indptr, available)) return true;
    return raise_fault(diagnose_indptr(ncol, indptr, available), table, {0, ncol, available}, facts);
}

#endif

}  // namespace morlax::csc
