// morlax.klu: declarations shared by the module's sources.
//
// The module is split by subject: records.cpp (KLUControl, KLUInfo),
// factor.cpp (KLUFactor construction and symbolic analysis, lifetime,
// properties, the type and its methods), numeric.cpp (numeric
// factorization) with pivots.hpp (the test of a refactorization's pivots,
// free of Python so that the benchmark runs it too), solve.cpp (solving
// with dense and sparse right-hand sides), extract.cpp (L, U, F, the
// permutations, scaling and blocks), copy.cpp (deep copy of the library
// objects) and module.cpp (start-up, status translation, module functions).
#pragma once

#include "shared/analysed_pattern.hpp"
#include "shared/csc_input.hpp"
#include "shared/csc_pattern.hpp"
#include "shared/owned.hpp"
#include "shared/variants.hpp"
#include "runtime/status.hpp"
#include "runtime/rt.hpp"

// One NumPy C-API table for all sources of the module; module.cpp imports it.
#define PY_ARRAY_UNIQUE_SYMBOL morlax_klu_ARRAY_API
#ifndef MORLAX_KLU_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include "shared/numpy_api.hpp"

#include <suitesparse/klu.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace morlax::klu {

using morlax::Owned;
using rt::Ref;

// ===========================================================================
// Library entry points.  One traits type per index width and one per (index
// width, value type); every routine of the module is written once against
// them.

template <class Int>
struct KluIndexTraits;

// P is the prefix of the real entry points, ZP of the complex ones.
#define MORLAX_KLU_INDEX_TRAITS(INT, NAME, P, ZP)                                                                    \
    template <>                                                                                                      \
    struct KluIndexTraits<INT> {                                                                                     \
        using Common = P##common;                                                                                    \
        using Symbolic = P##symbolic;                                                                                \
        using Numeric = P##numeric;                                                                                  \
        static constexpr const char* kName = NAME;                                                                   \
        static int defaults(Common* c) { return P##defaults(c); }                                                    \
        static Symbolic* analyze(int64_t n, INT* Ap, INT* Ai, Common* c) {                                           \
            return P##analyze(static_cast<INT>(n), Ap, Ai, c);                                                       \
        }                                                                                                            \
        static void free_symbolic(Symbolic** s, Common* c) { P##free_symbolic(s, c); }                               \
        static void* malloc(size_t n, size_t size, Common* c) { return P##malloc(n, size, c); }                      \
        static int extract(Numeric* N, Symbolic* S, INT* Lp, INT* Li, double* Lx, INT* Up, INT* Ui, double* Ux,      \
                           INT* Fp, INT* Fi, double* Fx, INT* P_, INT* Q, double* Rs, INT* R, Common* c) {           \
            return P##extract(N, S, Lp, Li, Lx, Up, Ui, Ux, Fp, Fi, Fx, P_, Q, Rs, R, c);                            \
        }                                                                                                            \
        static int z_extract(Numeric* N, Symbolic* S, INT* Lp, INT* Li, double* Lx, double* Lz, INT* Up, INT* Ui,    \
                             double* Ux, double* Uz, INT* Fp, INT* Fi, double* Fx, double* Fz, INT* P_, INT* Q,      \
                             double* Rs, INT* R, Common* c) {                                                        \
            return ZP##extract(N, S, Lp, Li, Lx, Lz, Up, Ui, Ux, Uz, Fp, Fi, Fx, Fz, P_, Q, Rs, R, c);               \
        }                                                                                                            \
    };

MORLAX_KLU_INDEX_TRAITS(int32_t, "int32", klu_, klu_z_)
MORLAX_KLU_INDEX_TRAITS(int64_t, "int64", klu_l_, klu_zl_)
#undef MORLAX_KLU_INDEX_TRAITS

// Value is double or std::complex<double>; the library takes either as
// double* (complex values interleaved).
template <class Int, class Value>
struct KluTraits;

#define MORLAX_KLU_VALUE_TRAITS(INT, VALUE, P, ...)                                                                  \
    template <>                                                                                                      \
    struct KluTraits<INT, VALUE> : KluIndexTraits<INT> {                                                             \
        using Int = INT;                                                                                             \
        static Numeric* factor(Int* Ap, Int* Ai, double* Ax, Symbolic* S, Common* c) {                               \
            return P##factor(Ap, Ai, Ax, S, c);                                                                      \
        }                                                                                                            \
        static void refactor(Int* Ap, Int* Ai, double* Ax, Symbolic* S, Numeric* N, Common* c) {                     \
            P##refactor(Ap, Ai, Ax, S, N, c);                                                                        \
        }                                                                                                            \
        static void rgrowth(Int* Ap, Int* Ai, double* Ax, Symbolic* S, Numeric* N, Common* c) {                      \
            P##rgrowth(Ap, Ai, Ax, S, N, c);                                                                         \
        }                                                                                                            \
        static void rcond(Symbolic* S, Numeric* N, Common* c) { P##rcond(S, N, c); }                                 \
        static void flops(Symbolic* S, Numeric* N, Common* c) { P##flops(S, N, c); }                                 \
        static void sort(Symbolic* S, Numeric* N, Common* c) { P##sort(S, N, c); }                                   \
        static void solve(Symbolic* S, Numeric* N, Int ld, Int nrhs, double* B, Common* c) {                         \
            P##solve(S, N, ld, nrhs, B, c);                                                                          \
        }                                                                                                            \
        /* The complex form solves with the conjugate transpose. */                                                  \
        static void tsolve(Symbolic* S, Numeric* N, Int ld, Int nrhs, double* B, Common* c) {                        \
            P##tsolve(S, N, ld, nrhs, B, __VA_ARGS__ c);                                                             \
        }                                                                                                            \
        static void free_numeric(Numeric** N, Common* c) { P##free_numeric(N, c); }                                  \
    };

MORLAX_KLU_VALUE_TRAITS(int32_t, double, klu_)
MORLAX_KLU_VALUE_TRAITS(int32_t, std::complex<double>, klu_z_, 1, )
MORLAX_KLU_VALUE_TRAITS(int64_t, double, klu_l_)
MORLAX_KLU_VALUE_TRAITS(int64_t, std::complex<double>, klu_zl_, 1, )
#undef MORLAX_KLU_VALUE_TRAITS

using morlax::kInt32;
using morlax::kReal;
using morlax::with_index;
using morlax::with_variant;

// ===========================================================================
// Texts that more than one routine raises.

inline constexpr char kNoNumeric[] = "Numeric factorization not present. Run `KLUFactor.factorize(A)` first.";
inline constexpr char kNoSymbolic[] = "Symbolic analysis not present. Cannot perform numeric factorization.";
inline constexpr char kNotInitialised[] =
    "The factor holds no symbolic analysis; create it with KLUFactor(A).";
inline constexpr char kPatternMismatch[] =
    "The nonzero pattern of the input matrix does not match the one used for symbolic factorization.";
inline constexpr char kChanged[] = "The factorization was changed by Python code run during this call.";

// ===========================================================================
// Native-only tables (module tables, runtime/ref.hpp; module.cpp).

extern rt::ModuleRef g_klu_scales;      // name -> code
extern rt::ModuleRef g_klu_orderings;   // name -> code
extern rt::ModuleRef g_control_fields;  // the eight KLUControl setting names

// ===========================================================================
// Status translation (module.cpp): every KLU status goes through here.

// 0 (a warning status only warns), or -1 with the status's exception pending.
int handle_errors(int status);
void raise_klu_error(const char* text);

// ===========================================================================
// The records (records.cpp).

// The settings of a KLUControl; a field equal to none_float or none_int is
// unset and keeps the library's default.
struct KLUControlObject {
    PyObject_HEAD
    double none_float;
    int32_t none_int;
    double tol, memgrow, initmem_amd, initmem, maxwork;
    int32_t btf, ordering, scale;
};

extern PyTypeObject KLUControlType;
extern PyTypeObject KLUInfoType;

inline KLUControlObject* as_control(PyObject* o) { return reinterpret_cast<KLUControlObject*>(o); }

// TypeError unless a `control` argument is None or a KLUControl.
bool check_control(PyObject* control);

// The names of the library's ordering and scaling codes.
Ref ordering_name(int code);
Ref scale_name(int code);

// Refreshes a record from the library's structures (update_from_klu and
// update_from_l_klu); a null structure leaves its fields as they are.
template <class Int>
bool update_info(PyObject* record, typename KluIndexTraits<Int>::Symbolic* symbolic,
                 typename KluIndexTraits<Int>::Numeric* numeric, typename KluIndexTraits<Int>::Common* common);

// ===========================================================================
// KLUFactor: one KLU factorization of a square sparse matrix.

// The owners of the library objects (morlax::Owned): each frees its object
// on the common block of the analysis that made it, the numeric object with
// the free routine of the value type that made it.
template <class Int>
struct SymbolicFree {
    typename KluIndexTraits<Int>::Common* common = nullptr;
    void operator()(typename KluIndexTraits<Int>::Symbolic*& p) const noexcept {
        KluIndexTraits<Int>::free_symbolic(&p, common);
    }
};

template <class Int>
struct NumericFree {
    using Lib = KluIndexTraits<Int>;
    void (*routine)(typename Lib::Numeric**, typename Lib::Common*) = nullptr;
    typename Lib::Common* common = nullptr;
    void operator()(typename Lib::Numeric*& p) const noexcept { routine(&p, common); }
};

// The library objects of one index width.  The common block is declared
// first, so that the owners, which free on it, go before it; the objects
// never move, as the owners point into them.
template <class Int>
struct KluObjects {
    using Lib = KluIndexTraits<Int>;
    typename Lib::Common common{};
    typename Lib::Common* cm = nullptr;
    Owned<typename Lib::Symbolic, SymbolicFree<Int>> symbolic{SymbolicFree<Int>{&common}};
    Owned<typename Lib::Numeric, NumericFree<Int>> numeric;

    KluObjects() = default;
    KluObjects(const KluObjects&) = delete;
    KluObjects& operator=(const KluObjects&) = delete;

    // Frees the numeric object held and gives the slot for a new one, made
    // for value type Value.
    template <class Value>
    typename Lib::Numeric** new_numeric() {
        numeric = decltype(numeric)(NumericFree<Int>{&KluTraits<Int, Value>::free_numeric, &common});
        return numeric.out();
    }
};

// Every analysis and every numeric factorization gets a stamp of its own, so
// that a call which ran Python code can tell whether the factor it started
// with is still the one it holds.
uint64_t new_stamp();


// One analysed system: the order and types it was analysed for, the library
// objects and the pattern they were made from.  A factor replaces its
// analysis only as a whole, so these never fall out of step; calls that run
// Python code between their checks and a library call hold the analysis they
// checked and compare it with the factor's afterwards.
struct Analysis {
    int64_t N = 0;
    bool use_int32 = false;
    bool is_real = false;
    Ref itype, dtype;
    KluObjects<int32_t> objects32;
    KluObjects<int64_t> objects64;
    // The analysed pattern: numeric factorizations accept matrices whose
    // entries lie within it.
    Pattern pattern;
    uint64_t origin = 0;  // the stamp the analysis was made with
    uint64_t stamp = 0;   // changes with every new numeric factorization

    // A matrix of order 0 has nothing for the library to analyse or factor,
    // and the library refuses one: its analysis holds no library objects,
    // and this flag stands for its numeric factorization.
    bool empty_factored = false;

    template <class Int>
    KluObjects<Int>& objects() {
        return of_width<Int>(objects32, objects64);
    }
    template <class Int>
    const KluObjects<Int>& objects() const {
        return of_width<Int>(objects32, objects64);
    }
    bool has_numeric() const {
        if (N == 0) return empty_factored;
        return use_int32 ? bool(objects32.numeric) : bool(objects64.numeric);
    }
};

using AnalysisRef = std::shared_ptr<Analysis>;

// An analysis's itype or dtype (`field`); None without an analysis.
inline Ref type_or_none(const Analysis* a, Ref Analysis::*field) { return a ? a->*field : rt::borrow(Py_None); }

// The settings __init__ prepares for the analysis that `_init_symbolic` makes
// next (the common block of the width the matrix has).
struct Pending {
    uint64_t token = 0;
    bool use_int32 = false;
    klu_common c32{};
    klu_l_common c64{};

    template <class Int>
    typename KluIndexTraits<Int>::Common& common() {
        return of_width<Int>(c32, c64);
    }
};

enum Cache { kCacheL, kCacheU, kCacheF, kCachePermR, kCachePermC, kCacheRscale, kCacheRblocks, kCacheCount };

using Pieces = Ref[kCacheCount];

struct FactorState {
    AnalysisRef analysis;  // null until an analysis succeeded
    std::optional<Pending> pending;
    Ref info = rt::borrow(Py_None);
    Ref caches[kCacheCount] = {rt::borrow(Py_None), rt::borrow(Py_None), rt::borrow(Py_None), rt::borrow(Py_None),
                               rt::borrow(Py_None), rt::borrow(Py_None), rt::borrow(Py_None)};
    uint64_t cache_stamp = 0;  // the numeric factorization the caches were extracted from

    bool caches_current() const { return analysis && cache_stamp == analysis->stamp; }
    // Empties the caches into `dropped`, which the caller releases once the
    // factor is consistent (releasing a cached array may run Python code).
    void take_caches(Pieces& dropped) {
        for (int k = 0; k < kCacheCount; ++k) dropped[k] = std::exchange(caches[k], rt::borrow(Py_None));
    }
};

// The Ref fields the collector visits, of the state and of its analysis.
using StateFields = rt::RefFields<&FactorState::info, &FactorState::caches>;
using AnalysisFields = rt::RefFields<&Analysis::itype, &Analysis::dtype>;

struct KLUFactorObject {
    PyObject_HEAD
    FactorState state;
};

extern PyTypeObject KLUFactorType;

inline FactorState& state_of(PyObject* self) { return reinterpret_cast<KLUFactorObject*>(self)->state; }

// ---- checks shared by the routines Python can call directly -----------------

// The factor's analysis, or KLUError `text` when it has none.
Analysis* require_analysis(FactorState& s, const char* text = kNotInitialised);

// KLUError unless the factor still holds `held`, the analysis a call checked
// before it ran Python code.
bool require_unchanged(FactorState& s, const AnalysisRef& held);

template <class Int>
bool require_index_width(const Analysis& a) {
    if (kInt32<Int> == a.use_int32) return true;
    PyErr_Format(PyExc_ValueError, "The index type of the arrays does not match the factor: expected %s, got %s.",
                 a.use_int32 ? "int32" : "int64", KluIndexTraits<Int>::kName);
    return false;
}

template <class Int, class Value>
bool require_kinds(const Analysis& a) {
    if (!require_index_width<Int>(a)) return false;
    constexpr bool is_complex = !kReal<Value>;
    if (is_complex == a.is_real) {
        PyErr_Format(PyExc_ValueError, "The value type of the arrays does not match the factor: expected %s, got %s.",
                     a.is_real ? "float64" : "complex128", is_complex ? "complex128" : "float64");
        return false;
    }
    return true;
}

// The three CSC arrays of _init_symbolic, _factorize, _refactorize, _rgrowth.
template <class Int, class Value>
struct CscArgs {
    rt::Vec<Int> indptr, indices;
    rt::Vec<Value> data;
    bool acquire(PyObject* p, PyObject* i, PyObject* d) {
        return indptr.acquire(p) && indices.acquire(i) && data.acquire(d) && rt::check_not_none(p, "indptr") &&
               rt::check_not_none(i, "indices") && rt::check_not_none(d, "data");
    }
    double* values() const { return reinterpret_cast<double*>(data.data()); }
};

// A valid CSC pattern of order n, so the analysis reads only what exists.
template <class Int>
bool check_csc_pattern(int64_t n, const rt::Vec<Int>& indptr, const rt::Vec<Int>& indices) {
    if (n < 0 || static_cast<uint64_t>(n) >= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        PyErr_SetString(PyExc_ValueError, "N is negative or too large for the index type.");
        return false;
    }
    static constexpr char shape_text[] = "indptr must have N + 1 entries, starting at 0.";
    if (indptr.size() != n + 1) {
        PyErr_SetString(PyExc_ValueError, shape_text);
        return false;
    }
    namespace csc = morlax::csc;
    static constexpr csc::FaultText kFaults[] = {
        {csc::kStartNonzero, shape_text},
        {csc::kDecrease, "indptr must be non-decreasing."},
        {csc::kEndPastEntries, "indices is shorter than indptr[N]."},
        {csc::kRowOutOfRange, "row indices must lie in [0, N)."},
    };
    const size_t order = static_cast<size_t>(n);
    return csc::check_pattern(order, order, indptr.data(), indices.data(), static_cast<size_t>(indices.size()),
                              kFaults);
}

// Calls a method of `self` by name, so that subclass overrides apply.
Ref call_hook(PyObject* self, const char* name, std::initializer_list<PyObject*> args,
              PyObject* kwnames = nullptr);

// ---- routines more than one source calls -------------------------------------

PyObject* factor_new(PyTypeObject* type, PyObject*, PyObject*);  // factor.cpp
Ref shape_of(const Analysis* a);                                  // factor.cpp: (N, N), or (0, 0) without one
int get_numeric(PyObject* self, Pieces& pieces);                  // extract.cpp: the pieces the caches hold

#ifdef MORLAX_TEST_HOOKS
// Test builds: the copy's allocation this many allocations from now fails
// (-1: none); copy.cpp.
extern long g_fail_allocation;

// Test builds: the entries of L below its diagonal as the pivot test reads
// them from a factor's packed storage, as CSC arrays (Lp, Li, Lx) with the
// rows of the whole matrix; numeric.cpp.
struct PackedLArgs {
    static constexpr char kParams[] = "factor";
    RT_POSITIONS(factor);
};
PyObject* packed_l_hook(PyObject* const* args, PyObject*);
#endif

// ===========================================================================
// The methods: each source defines those of its subject and installs them.

// The steps of the start-up: its preparation readies the types, a statement
// of the module installs the methods.
bool ready_record_types(PyObject* module);  // KLUInfo, KLUControl and its __init__
bool ready_factor_type(PyObject* module);   // KLUFactor and its __init__
bool install_factor_methods();              // every KLUFactor method, through the installers below
bool install_copy_method(PyTypeObject* t);
bool install_numeric_methods(PyTypeObject* t);
bool install_solve_methods(PyTypeObject* t);
bool install_extract_methods(PyTypeObject* t);

// Readies a type and binds it as the module attribute `name` (module.cpp).
bool bind_type(PyObject* module, PyTypeObject* type, const char* name);

}  // namespace morlax::klu
