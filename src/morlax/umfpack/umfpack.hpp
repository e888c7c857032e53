// morlax.umfpack: declarations shared by the module's sources.
//
// The module is split by subject: records.cpp (UMFControl, UMFInfo),
// factor.cpp (UMFFactor construction, lifetime, numeric factorization),
// solve.cpp (solving), extract.cpp (L, U, permutations, row scaling,
// determinant), report.cpp (the library's printed reports) and module.cpp
// (start-up, status translation, module functions).
#pragma once

#include "shared/analysed_pattern.hpp"
#include "shared/csc_check.hpp"
#include "shared/csc_input.hpp"
#include "shared/dense_threshold.hpp"
#include "shared/integer_setting.hpp"
#include "shared/owned.hpp"
#include "shared/variants.hpp"
#include "runtime/rt.hpp"
#include "runtime/status.hpp"

// One NumPy C-API table for all sources of the module; module.cpp imports it.
#define PY_ARRAY_UNIQUE_SYMBOL morlax_umfpack_ARRAY_API
#ifndef MORLAX_UMFPACK_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include "shared/numpy_api.hpp"

#include <suitesparse/umfpack.h>

#include <algorithm>
#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace morlax::umfpack {

using complex = std::complex<double>;

// ---------------------------------------------------------------------------
// Owners of the library objects.  Each carries the free routine of the
// variant that made its object, so whatever holds one frees it rightly.

template <class Kind>
struct FreeRoutine {
    void (*routine)(void**) = nullptr;
    void operator()(void*& p) const noexcept { routine(&p); }
};
using SymbolicFree = FreeRoutine<struct SymbolicKind>;
using NumericFree = FreeRoutine<struct NumericKind>;
using SymbolicObject = morlax::Owned<void, SymbolicFree>;
using NumericObject = morlax::Owned<void, NumericFree>;

// ---------------------------------------------------------------------------
// Traits: the entry points of the four library variants.  Complex values
// travel packed (interleaved real and imaginary parts), so every
// imaginary-part argument of the complex entry points is null.

template <class Int, class Value> struct UmfpackTraits;

#define MORLAX_UMF_REAL(P, INT)                                                                            \
    template <> struct UmfpackTraits<INT, double> {                                                       \
        static int symbolic(INT m, INT n, const INT* Ap, const INT* Ai, const double* Ax, void** S,       \
                            const double* C, double* I) {                                                 \
            return umfpack_##P##_symbolic(m, n, Ap, Ai, Ax, S, C, I);                                     \
        }                                                                                                  \
        static int numeric(const INT* Ap, const INT* Ai, const double* Ax, void* S, void** Nu,            \
                           const double* C, double* I) {                                                  \
            return umfpack_##P##_numeric(Ap, Ai, Ax, S, Nu, C, I);                                        \
        }                                                                                                  \
        static int solve(int sys, const INT* Ap, const INT* Ai, const double* Ax, double* X,              \
                         const double* B, void* Nu, const double* C, double* I) {                         \
            return umfpack_##P##_solve(sys, Ap, Ai, Ax, X, B, Nu, C, I);                                  \
        }                                                                                                  \
        static int get_numeric(INT* Lp, INT* Lj, double* Lx, INT* Up, INT* Ui, double* Ux, INT* P_,       \
                               INT* Q, INT* do_recip, double* Rs, void* Nu) {                             \
            return umfpack_##P##_get_numeric(Lp, Lj, Lx, Up, Ui, Ux, P_, Q, nullptr, do_recip, Rs, Nu);   \
        }                                                                                                  \
        static int get_determinant(double* Mx, double* Ex, void* Nu, double* I) {                         \
            return umfpack_##P##_get_determinant(Mx, Ex, Nu, I);                                          \
        }                                                                                                  \
        MORLAX_UMF_COMMON(P, INT)                                                                          \
    };

#define MORLAX_UMF_COMPLEX(P, INT)                                                                         \
    template <> struct UmfpackTraits<INT, complex> {                                                      \
        static const double* in(const complex* p) { return reinterpret_cast<const double*>(p); }          \
        static double* out(complex* p) { return reinterpret_cast<double*>(p); }                            \
        static int symbolic(INT m, INT n, const INT* Ap, const INT* Ai, const complex* Ax, void** S,      \
                            const double* C, double* I) {                                                 \
            return umfpack_##P##_symbolic(m, n, Ap, Ai, in(Ax), nullptr, S, C, I);                        \
        }                                                                                                  \
        static int numeric(const INT* Ap, const INT* Ai, const complex* Ax, void* S, void** Nu,           \
                           const double* C, double* I) {                                                  \
            return umfpack_##P##_numeric(Ap, Ai, in(Ax), nullptr, S, Nu, C, I);                           \
        }                                                                                                  \
        static int solve(int sys, const INT* Ap, const INT* Ai, const complex* Ax, complex* X,            \
                         const complex* B, void* Nu, const double* C, double* I) {                        \
            return umfpack_##P##_solve(sys, Ap, Ai, in(Ax), nullptr, out(X), nullptr, in(B), nullptr, Nu, \
                                       C, I);                                                              \
        }                                                                                                  \
        static int get_numeric(INT* Lp, INT* Lj, complex* Lx, INT* Up, INT* Ui, complex* Ux, INT* P_,     \
                               INT* Q, INT* do_recip, double* Rs, void* Nu) {                             \
            return umfpack_##P##_get_numeric(Lp, Lj, out(Lx), nullptr, Up, Ui, out(Ux), nullptr, P_, Q,   \
                                             nullptr, nullptr, do_recip, Rs, Nu);                         \
        }                                                                                                  \
        static int get_determinant(complex* Mx, double* Ex, void* Nu, double* I) {                        \
            return umfpack_##P##_get_determinant(out(Mx), nullptr, Ex, Nu, I);                            \
        }                                                                                                  \
        MORLAX_UMF_COMMON(P, INT)                                                                          \
    };

#define MORLAX_UMF_COMMON(P, INT)                                                                          \
    using Int = INT;                                                                                       \
    /* Empty owners, freeing with this variant's routines. */                                              \
    static SymbolicObject symbolic_owner() {                                                               \
        return SymbolicObject(SymbolicFree{&umfpack_##P##_free_symbolic});                                 \
    }                                                                                                      \
    static NumericObject numeric_owner() {                                                                 \
        return NumericObject(NumericFree{&umfpack_##P##_free_numeric});                                    \
    }                                                                                                      \
    static int copy_symbolic(void** dst, void* src) { return umfpack_##P##_copy_symbolic(dst, src); }     \
    static int copy_numeric(void** dst, void* src) { return umfpack_##P##_copy_numeric(dst, src); }       \
    static int get_lunz(INT* lnz, INT* unz, INT* n_row, INT* n_col, INT* nz_udiag, void* Nu) {            \
        return umfpack_##P##_get_lunz(lnz, unz, n_row, n_col, nz_udiag, Nu);                              \
    }                                                                                                      \
    static int report_symbolic(void* S, const double* C) { return umfpack_##P##_report_symbolic(S, C); } \
    static int report_numeric(void* Nu, const double* C) { return umfpack_##P##_report_numeric(Nu, C); }

MORLAX_UMF_REAL(di, int32_t)
MORLAX_UMF_REAL(dl, int64_t)
MORLAX_UMF_COMPLEX(zi, int32_t)
MORLAX_UMF_COMPLEX(zl, int64_t)

#undef MORLAX_UMF_REAL
#undef MORLAX_UMF_COMPLEX
#undef MORLAX_UMF_COMMON

// ---------------------------------------------------------------------------
// The matrix a numeric factorization was made from, kept by value: the
// analysed pattern, shared with the analysis (the library factors only a
// matrix of exactly that pattern), and a copy of the values.  The library's
// iterative refinement reads the factored matrix again at every solve and
// cannot tell whether it still holds the values that were factored; the
// arrays a factor keeps to refactor later are the caller's, which may change
// in place, and Python code run between two batches of a solve may refactor
// with other values.  So the library factors this copy and refines every
// solve against it.

struct FactoredMatrix {
    std::shared_ptr<const morlax::Pattern> pattern;
    std::vector<double> real_values;
    std::vector<complex> complex_values;

    // The values of a checked matrix on `pattern`; false with MemoryError set.
    template <class Int, class Value>
    static bool of(std::shared_ptr<const morlax::Pattern> pattern, const rt::Vec<Value>& Ax,
                   FactoredMatrix* out) noexcept {
        try {
            FactoredMatrix copy;
            copy.values<Value>().assign(Ax.data(), Ax.data() + pattern->indices<Int>().size());
            copy.pattern = std::move(pattern);
            *out = std::move(copy);
            return true;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
    }

    // *this = other; false with MemoryError set.
    bool copy_from(const FactoredMatrix& other) noexcept {
        try {
            *this = other;
            return true;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
    }

    template <class Value>
    std::vector<Value>& values() noexcept {
        if constexpr (kReal<Value>)
            return real_values;
        else
            return complex_values;
    }

    // The arrays handed to the library.  An empty vector may have no
    // storage, and the library wants a pointer even where it reads nothing.
    template <class Int>
    const Int* indptr() noexcept {
        return entries(pattern->indptr<Int>());
    }
    template <class Int>
    const Int* indices() noexcept {
        return entries(pattern->indices<Int>());
    }
    template <class Value>
    const Value* data() noexcept {
        return entries(values<Value>());
    }

private:
    template <class T>
    static const T* entries(const std::vector<T>& v) noexcept {
        static const T none{};
        return v.empty() ? &none : v.data();
    }
};

// ---------------------------------------------------------------------------
// Extension types.

struct Control {
    PyObject_HEAD
    double data[UMFPACK_CONTROL];
};

struct Info {
    PyObject_HEAD
    double data[UMFPACK_INFO];
};

// The Control array as a library call gets it: a copy of the record's, made
// at the call (so later assignments to the record apply).  UMFPACK converts
// its integer settings to its own integer type, and the record holds any
// finite number, so each is brought into the int32 range
// (shared/integer_setting.hpp): a block size past it still means the
// largest block, a number of refinement steps past it as many as help.  The
// record keeps the value it was given.  Without a record the library uses
// its defaults.
class LibraryControl {
public:
    explicit LibraryControl(const double* given) noexcept : given_(given) {
        if (!given) return;
        std::copy_n(given, UMFPACK_CONTROL, values_);
        for (int i : {UMFPACK_PRL, UMFPACK_BLOCK_SIZE, UMFPACK_IRSTEP, UMFPACK_FIXQ})
            values_[i] = integer_setting::fit_int32(values_[i]);
    }
    // The settings the analysis reads.  UMFPACK turns its dense thresholds
    // into counts of its index type (rows with more than dense_row * 16 *
    // sqrt(N) entries are dense, columns with more than dense_col * 16 *
    // sqrt(M), and rows and columns of A + A' with more than amd_dense *
    // sqrt(n) for AMD), and a count beyond the type makes every row or column
    // dense; such a threshold is lowered to one whose count fits and still
    // exceeds every length (shared/dense_threshold.hpp).  The numeric
    // factorization reads none of the three.
    template <class Int>
    LibraryControl& for_analysis(int64_t M, int64_t N) noexcept {
        if (!given_) return *this;
        values_[UMFPACK_DENSE_ROW] = dense_threshold::for_library<Int>(values_[UMFPACK_DENSE_ROW], N, 16.0);
        values_[UMFPACK_DENSE_COL] = dense_threshold::for_library<Int>(values_[UMFPACK_DENSE_COL], M, 16.0);
        values_[UMFPACK_AMD_DENSE] = dense_threshold::for_library<Int>(values_[UMFPACK_AMD_DENSE], std::max(M, N));
        return *this;
    }
    // The settings the numeric factorization reads.  A negative
    // front_alloc_init asks for a first front of -front_alloc_init entries,
    // a count UMFPACK converts to its index type; past the type it got the
    // default front instead of the largest.  Such a value is raised to the
    // largest count that converts (the library caps a front at the largest
    // it can need).
    template <class Int>
    LibraryControl& for_numeric() noexcept {
        if (!given_) return *this;
        values_[UMFPACK_FRONT_ALLOC_INIT] =
            std::max(values_[UMFPACK_FRONT_ALLOC_INIT], -integer_setting::largest_convertible<Int>());
        return *this;
    }
    const double* get() const noexcept { return given_ ? values_ : nullptr; }

private:
    const double* given_;
    double values_[UMFPACK_CONTROL];
};

// Object fields are rt::Ref slots (the rule is in runtime/ref.hpp).
struct Factor {
    PyObject_HEAD
    // Constructed in tp_new, destroyed in tp_dealloc.
    SymbolicObject symbolic;
    // The pattern `symbolic` was made for, present with it: every matrix the
    // numeric factorization gets is compared with it first.
    std::shared_ptr<const morlax::Pattern> analysed;
    NumericObject numeric;
    FactoredMatrix factored;  // the matrix `numeric` was made from
    rt::Ref control;  // UMFControl or None
    rt::Ref info;     // UMFInfo, None until __init__ runs
    int use_int32;
    int is_real;
    int is_empty;
    size_t M, N, K;
    rt::Ref itype;
    rt::Ref dtype;
    rt::Ref indptr;
    rt::Ref indices;
    rt::Ref data;
    rt::Ref L;
    rt::Ref U;
    rt::Ref perm_r;
    rt::Ref perm_c;
    rt::Ref rscale;
    // Condition estimate of this object's own Numeric object: the statistics
    // record is shared with copies, so its rcond may describe another one.
    double rcond;
    // Bumped whenever a library object is freed or replaced, so a routine
    // that ran Python code (a warning) between library calls can tell that
    // its checks no longer hold.
    uint64_t generation;
};

// The five cached results (L, U, perm_r, perm_c, rscale), in the order of
// iteration.
inline constexpr rt::Ref Factor::*kCachedFields[5] = {&Factor::L, &Factor::U, &Factor::perm_r, &Factor::perm_c,
                                                      &Factor::rscale};

// UMFPACKError unless the factor's library objects are still those a
// routine checked (generation taken before the checks).
bool require_unchanged(const Factor* f, uint64_t generation) noexcept;

extern PyTypeObject ControlType;
extern PyTypeObject InfoType;
extern PyTypeObject FactorType;

inline bool is_control(PyObject* o) { return PyObject_TypeCheck(o, &ControlType); }
inline bool is_info(PyObject* o) { return PyObject_TypeCheck(o, &InfoType); }

// ---------------------------------------------------------------------------
// Private module tables: never module attributes (module tables,
// runtime/ref.hpp; module.cpp).

extern rt::ModuleRef g_status_table;  // _STATUS_TABLE: status -> (class, text)
extern rt::ModuleRef g_info_index;    // _INFO_INDEX: UMFInfo field -> position
extern rt::ModuleRef g_info_int_fields;
extern rt::ModuleRef g_bool_fields;
extern rt::ModuleRef g_control_index;  // _CONTROL_INDEX: UMFControl field -> position
extern rt::ModuleRef g_control_int_fields;
extern rt::ModuleRef g_control_bool_fields;
extern rt::ModuleRef g_strategy_codes;
extern rt::ModuleRef g_strategy_names;
extern rt::ModuleRef g_scale_codes;
extern rt::ModuleRef g_scale_names;
extern rt::ModuleRef g_ordering_codes;
extern rt::ModuleRef g_ordering_names;
extern rt::ModuleRef g_control_enums;
extern rt::ModuleRef g_info_enums;
extern rt::ModuleRef g_trans_codes;    // _TRANS_CODES: "N", "T", "H" -> system
extern rt::ModuleRef g_factor_fields;  // ("L", "U", "perm_r", "perm_c", "rscale")

// The native-level extraction of the five cached factors (extract.cpp):
// fills `values` and caches them, unless Python code run meanwhile has
// replaced the factorization they come from; then they are only returned.
int get_numeric(Factor* f, rt::Ref (&values)[5]);

// Status translation: 0, or -1 with an exception pending.
int handle_errors(int status) noexcept;

// ---------------------------------------------------------------------------
// Record fields.

enum class Kind : unsigned char { Int, Float, Bool, Strategy, Scale, Ordering };

struct FieldDef {
    const char* name;
    int index;
    Kind kind;
    const char* meaning;
};

extern const FieldDef kControlFields[20];
extern const FieldDef kInfoFields[82];

// Builders used by the start-up, in its order of statements.
bool build_record_tables(rt::Init& init) noexcept;  // Info, then Control, then code tables, enums
bool install_record_methods() noexcept;             // UMFInfo pickling, UMFControl.report
bool install_factor_methods() noexcept;             // UMFFactor's methods
bool install_solve_methods() noexcept;
bool install_determinant_methods() noexcept;        // slogdet, _slogdet
bool install_report_methods() noexcept;             // report_info, report_control, report_symbolic, report_numeric
bool install_get_numeric_method() noexcept;
bool ready_record_types(PyObject* module) noexcept;
bool ready_factor_type(PyObject* module) noexcept;
rt::Ref info_unpickle_function() noexcept;  // _unpickle_UMFInfo
extern const char kReportDoc[];

// ---------------------------------------------------------------------------
// Helpers shared by the factor sources.

// self as a factor, or TypeError "Argument 'self' has incorrect type ...":
// the check of the type-generic methods (kOwnSelfCheck), whose variants
// __signatures__ hands out to be called with any first argument.
Factor* factor_arg(PyObject* self) noexcept;
// self as a factor, where the method's binding has checked its type.
inline Factor* as_factor(PyObject* self) noexcept { return reinterpret_cast<Factor*>(self); }
// UMFPACKError unless __init__ has given the object its records.
bool require_initialised(Factor* f) noexcept;
// ValueError unless the arrays' types are those of the analysed matrix.
bool require_variant(Factor* f, bool int32, bool real) noexcept;
const double* control_array(Factor* f) noexcept;  // null (library defaults) when control is None
inline double* info_array(Factor* f) noexcept { return reinterpret_cast<Info*>(f->info.get())->data; }

// ValueError unless (Ap, Ai, Ax) is a valid compressed-column matrix with
// n_col columns and row indices in [0, n_row), sorted within each column.
// It runs on the arrays every kernel is given, before any library call
// (a solve's included, though the library refines against the factor's own
// copy of the matrix).
template <class Int, class Value>
bool check_csc(size_t n_row, size_t n_col, const rt::Vec<Int>& Ap, const rt::Vec<Int>& Ai,
               const rt::Vec<Value>& Ax) noexcept {
    if (static_cast<size_t>(Ap.size()) != n_col + 1) {
        PyErr_Format(PyExc_ValueError, "indptr must have %zu entries (columns + 1), got %zd.", n_col + 1,
                     Ap.size());
        return false;
    }
    namespace csc = morlax::csc;
    static constexpr csc::FaultText kFaults[] = {
        {csc::kStartNonzero, "indptr must start with 0."},
        {csc::kDecrease, "indptr must be non-decreasing."},
        {csc::kEndPastEntries, "indices and data must hold indptr[-1] = {last} entries, got {indices} and {data}."},
        {csc::kRowOutOfRange, "row index {row} out of range for {nrow} rows."},
        {csc::kRowNotAbove, "row indices must be sorted and unique within each column."},
    };
    const size_t available = static_cast<size_t>(Ai.size() < Ax.size() ? Ai.size() : Ax.size());
    return csc::check_pattern<csc::Rows::kSorted>(n_row, n_col, Ap.data(), Ai.data(), available, kFaults,
                                                  {{"indices", Ai.size()}, {"data", Ax.size()}});
}

// Turns a pending ValueError into UMFPACKInvalidMatrixError with its text.
void raise_as_invalid_matrix() noexcept;

// The structure check of the matrix arrays a kernel hands to the library; a
// refusal is UMFPACKInvalidMatrixError, as the library's own is.
template <class Int, class Value>
bool check_matrix(size_t n_row, size_t n_col, const rt::Vec<Int>& Ap, const rt::Vec<Int>& Ai,
                  const rt::Vec<Value>& Ax) noexcept {
    if (check_csc(n_row, n_col, Ap, Ai, Ax)) return true;
    raise_as_invalid_matrix();
    return false;
}

}  // namespace morlax::umfpack
