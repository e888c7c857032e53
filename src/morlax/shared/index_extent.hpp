// Sizes beyond 32-bit index arithmetic.  With 32-bit indices the libraries
// count and address the entries of what they work on in 32-bit integers, so
// an operand or result of more than INT32_MAX entries is refused, with the
// calling module's overflow class, before anything of its size is made or
// copied.  Nothing is split: 64-bit indices lift the limit, and every
// refusal says so.
#pragma once

#include "runtime/status.hpp"

#include <cstdint>
#include <cstdio>

namespace morlax {

// Whether 32-bit index arithmetic addresses rows x cols entries (the product
// is never formed, so it cannot wrap).
inline bool int32_addresses(int64_t rows, int64_t cols) noexcept {
    return rows <= 0 || cols <= INT32_MAX / rows;
}

// `cls`, a class of the calling module's globals, raised with `text` and the
// advice "; pass a matrix with 64-bit index arrays (int64 indptr and
// indices).", `alternative` (when given) offered first: "; pass <alternative>
// or a matrix with ...".
inline void raise_beyond_int32(const char* cls, const char* text, const char* alternative = nullptr) noexcept {
    char message[512];
    std::snprintf(message, sizeof message, "%s; pass %s%sa matrix with 64-bit index arrays (int64 indptr and indices).",
                  text, alternative ? alternative : "", alternative ? " or " : "");
    rt::raise_global(cls, message);
}

// Unless 32-bit index arithmetic addresses its entries, `cls` raised for the
// operand `name` of rows x cols entries: "<name> with R rows and C columns
// has more entries than 32-bit index arithmetic can address; pass ...",
// after the sentence `lead` when one is given (a module's own words for the
// overflow).  False then.
inline bool check_int32_extent(const char* cls, const char* lead, const char* name, int64_t rows,
                               int64_t cols) noexcept {
    if (int32_addresses(rows, cols)) return true;
    char text[256];
    std::snprintf(text, sizeof text, "%s%s%s with %lld rows and %lld columns has more entries than 32-bit index "
                  "arithmetic can address", lead, *lead ? " " : "", name, static_cast<long long>(rows),
                  static_cast<long long>(cols));
    raise_beyond_int32(cls, text);
    return false;
}

}  // namespace morlax
