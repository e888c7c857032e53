// The floor for the benchmark: the same SuiteSparse calls that morlax makes,
// made straight from C++ on the same matrix file (a benchmark-only module,
// built by scripts/bench, not part of the package).
//
// Each op mirrors one Python-level operation of morlax: the same library
// routines, settings and allocations of results, and a copy of the
// right-hand side where morlax leaves the caller's b untouched.

#include "../src/morlax/shared/csc_check.hpp"
#include "../src/morlax/cholmod/factor_bytes.hpp"
#include "../src/morlax/cholmod/final_settings.hpp"
#include "../src/morlax/klu/pivots.hpp"

#include <SuiteSparseQR.hpp>
#include <amd.h>
#include <btf.h>
#include <camd.h>
#include <ccolamd.h>
#include <cholmod.h>
#include <colamd.h>
#include <klu.h>
#include <umfpack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Matrix {
    int64_t m = 0, n = 0, nnz = 0;
    int index_bytes = 4;
    bool complex = false;
    std::vector<int32_t> p32, i32;
    std::vector<int64_t> p64, i64;
    std::vector<double> x;  // interleaved real/imaginary parts when complex
};

// File layout written by benchmarks/problems.py: an 8-byte magic, the int64
// sizes m, n, nnz, the int32 index width and complex flag, then indptr,
// indices and values, all little-endian.
Matrix read_matrix(const char* path) {
    // The file is opened in binary mode; every later read goes through ok, so after the first
    // short or mismatched read the others do nothing, and the file is still closed before the
    // error is thrown.
    FILE* f = std::fopen(path, "rb");
    if (!f) throw std::runtime_error(std::string("cannot open ") + path);
    char magic[8];
    Matrix A;
    int32_t width = 0, cplx = 0;
    // The header is checked in order: 8 magic bytes compared with the expected tag, then three
    // 8-byte sizes and two 4-byte fields. The && chain stops at the first failure.
    bool ok = std::fread(magic, 1, 8, f) == 8 && std::memcmp(magic, "MLXCSC01", 8) == 0 &&
              std::fread(&A.m, 8, 1, f) == 1 && std::fread(&A.n, 8, 1, f) == 1 && std::fread(&A.nnz, 8, 1, f) == 1 &&
              std::fread(&width, 4, 1, f) == 1 && std::fread(&cplx, 4, 1, f) == 1;
    // The width chooses which index pair gets filled. 4 fills p32 and i32, 8 fills p64 and i64,
    // and any other value marks the file malformed.
    A.index_bytes = width;
    A.complex = cplx != 0;
    // Each read must return exactly count items, or ok becomes false. Once ok is false, the &&
    // means fread is no longer called.
    auto read = [&](void* dst, size_t size, size_t count) { ok = ok && std::fread(dst, size, count, f) == count; };
    if (ok && width == 4) {
        // The column pointers have n + 1 entries and the row indices have nnz. For example, n = 3
        // and nnz = 5 reads 4 pointers, then 5 indices.
        A.p32.resize(A.n + 1);
        A.i32.resize(A.nnz);
        read(A.p32.data(), 4, A.p32.size());
        read(A.i32.data(), 4, A.i32.size());
    } else if (ok && width == 8) {
        A.p64.resize(A.n + 1);
        A.i64.resize(A.nnz);
        read(A.p64.data(), 8, A.p64.size());
        read(A.i64.data(), 8, A.i64.size());
    } else {
        ok = false;
    }
    // Complex values take two doubles per entry, real then imaginary. For example, nnz = 5 reads
    // 10 doubles when complex and 5 when real.
    A.x.resize(A.nnz * (A.complex ? 2 : 1));
    read(A.x.data(), 8, A.x.size());
    std::fclose(f);
    if (!ok) throw std::runtime_error(std::string("malformed matrix file ") + path);
    return A;
}

using Clock = std::chrono::steady_clock;

// Returns the wall time since t0 in seconds as a double, on the monotonic steady clock, so changes
// to the system time do not affect it.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Right-hand side b = A * ones, the one the Python side uses as well.
std::vector<double> rhs(const Matrix& A, bool complex) {
    // The vector starts at zero and has m rows, or 2m doubles when complex. Every entry of A is
    // then added into its row, which gives the row sums, since each x_j is 1.
    std::vector<double> b(A.m * (complex ? 2 : 1), 0.0);
    for (int64_t j = 0; j < A.n; ++j) {
        // Only the index pair chosen by index_bytes is filled, so each access picks it again by
        // width.
        int64_t start = A.index_bytes == 4 ? A.p32[j] : A.p64[j];
        int64_t end = A.index_bytes == 4 ? A.p32[j + 1] : A.p64[j + 1];
        for (int64_t k = start; k < end; ++k) {
            int64_t i = A.index_bytes == 4 ? A.i32[k] : A.i64[k];
            // Complex entries are interleaved. Entry k has its real part at 2k and its imaginary
            // part at 2k + 1, and these go to b[2i] and b[2i + 1].
            if (complex) {
                b[2 * i] += A.x[2 * k];
                b[2 * i + 1] += A.x[2 * k + 1];
            } else {
                // For example, a column j with entries 3 at row 0 and 4 at row 2 adds 3 to b[0]
                // and 4 to b[2]. Duplicate row entries are each added.
                b[i] += A.x[k];
            }
        }
    }
    return b;
}

using Ops = std::map<std::string, std::function<void()>>;

// Being volatile, each write must happen, so the boolean results of pivot and pattern checks
// cannot be dropped as unused while they are timed.
volatile bool g_sink;  // keeps a result that nothing else reads

// ---------------------------------------------------------------- KLU -----

template <class Int, bool Cplx>
struct KluApi;
// The real 32-bit KLU entry points. Each wrapper forwards to the matching klu_ routine with one
// right-hand side, so KluBench can be written once for all four index and value combinations.
template <>
struct KluApi<int32_t, false> {
    using Common = klu_common;
    using Sym = klu_symbolic;
    using Num = klu_numeric;
    static void defaults(Common* c) { klu_defaults(c); }
    static Sym* analyze(int32_t n, int32_t* p, int32_t* i, Common* c) { return klu_analyze(n, p, i, c); }
    static Num* factor(int32_t* p, int32_t* i, double* x, Sym* s, Common* c) { return klu_factor(p, i, x, s, c); }
    static void refactor(int32_t* p, int32_t* i, double* x, Sym* s, Num* u, Common* c) { klu_refactor(p, i, x, s, u, c); }
    static void rgrowth(int32_t* p, int32_t* i, double* x, Sym* s, Num* u, Common* c) { klu_rgrowth(p, i, x, s, u, c); }
    static void rcond(Sym* s, Num* u, Common* c) { klu_rcond(s, u, c); }
    static void solve(Sym* s, Num* u, int32_t n, double* b, Common* c) { klu_solve(s, u, n, 1, b, c); }
    static void free_sym(Sym** s, Common* c) { klu_free_symbolic(s, c); }
    static void free_num(Num** u, Common* c) { klu_free_numeric(u, c); }
};
template <>
struct KluApi<int32_t, true> : KluApi<int32_t, false> {
    static Num* factor(int32_t* p, int32_t* i, double* x, Sym* s, Common* c) { return klu_z_factor(p, i, x, s, c); }
    static void refactor(int32_t* p, int32_t* i, double* x, Sym* s, Num* u, Common* c) { klu_z_refactor(p, i, x, s, u, c); }
    static void rgrowth(int32_t* p, int32_t* i, double* x, Sym* s, Num* u, Common* c) { klu_z_rgrowth(p, i, x, s, u, c); }
    static void rcond(Sym* s, Num* u, Common* c) { klu_z_rcond(s, u, c); }
    static void solve(Sym* s, Num* u, int32_t n, double* b, Common* c) { klu_z_solve(s, u, n, 1, b, c); }
    static void free_num(Num** u, Common* c) { klu_z_free_numeric(u, c); }
};
template <>
struct KluApi<int64_t, false> {
    using Common = klu_l_common;
    using Sym = klu_l_symbolic;
    using Num = klu_l_numeric;
    static void defaults(Common* c) { klu_l_defaults(c); }
    static Sym* analyze(int64_t n, int64_t* p, int64_t* i, Common* c) { return klu_l_analyze(n, p, i, c); }
    static Num* factor(int64_t* p, int64_t* i, double* x, Sym* s, Common* c) { return klu_l_factor(p, i, x, s, c); }
    static void refactor(int64_t* p, int64_t* i, double* x, Sym* s, Num* u, Common* c) { klu_l_refactor(p, i, x, s, u, c); }
    static void rgrowth(int64_t* p, int64_t* i, double* x, Sym* s, Num* u, Common* c) { klu_l_rgrowth(p, i, x, s, u, c); }
    static void rcond(Sym* s, Num* u, Common* c) { klu_l_rcond(s, u, c); }
    static void solve(Sym* s, Num* u, int64_t n, double* b, Common* c) { klu_l_solve(s, u, n, 1, b, c); }
    static void free_sym(Sym** s, Common* c) { klu_l_free_symbolic(s, c); }
    static void free_num(Num** u, Common* c) { klu_l_free_numeric(u, c); }
};
template <>
struct KluApi<int64_t, true> : KluApi<int64_t, false> {
    static Num* factor(int64_t* p, int64_t* i, double* x, Sym* s, Common* c) { return klu_zl_factor(p, i, x, s, c); }
    static void refactor(int64_t* p, int64_t* i, double* x, Sym* s, Num* u, Common* c) { klu_zl_refactor(p, i, x, s, u, c); }
    static void rgrowth(int64_t* p, int64_t* i, double* x, Sym* s, Num* u, Common* c) { klu_zl_rgrowth(p, i, x, s, u, c); }
    static void rcond(Sym* s, Num* u, Common* c) { klu_zl_rcond(s, u, c); }
    static void solve(Sym* s, Num* u, int64_t n, double* b, Common* c) { klu_zl_solve(s, u, n, 1, b, c); }
    static void free_num(Num** u, Common* c) { klu_zl_free_numeric(u, c); }
};

// Times KLU on one matrix. The constructor makes one symbolic and one numeric object, which the
// refactor, pivot-test and solve ops reuse. The analyze, factor and oneshot ops build and free
// their own objects each call.
template <class Int, bool Cplx>
struct KluBench {
    using K = KluApi<Int, Cplx>;
    // A reference to the session's matrix, whose values array A.x every call passes to KLU. The
    // session must outlive this bench.
    Matrix& A;
    // The index arrays of A, already in the width Int.
    Int *p, *i;
    // Shared by sym and num and by every op that reuses them. Its tol is the threshold the pivot
    // test reads.
    typename K::Common common;
    typename K::Sym* sym = nullptr;
    typename K::Num* num = nullptr;
    // b is the right-hand side, which is never changed. x is the buffer that klu_solve overwrites
    // with the solution.
    std::vector<double> b, x;

    // b is built before x in member order, so x(b.size()) sees the filled b.
    KluBench(Matrix& A_, Int* p_, Int* i_) : A(A_), p(p_), i(i_), b(rhs(A_, Cplx)), x(b.size()) {
        K::defaults(&common);
        sym = K::analyze(A.n, p, i, &common);
        num = K::factor(p, i, A.x.data(), sym, &common);
        // A null symbolic or numeric result, for example from a singular matrix, throws. add_bench
        // then catches this and the family gets no ops.
        if (!sym || !num) throw std::runtime_error("KLU factorization failed");
    }
    ~KluBench() {
        // The numeric object is freed before the symbolic one it was made from, both through the
        // same common.
        K::free_num(&num, &common);
        K::free_sym(&sym, &common);
    }
    // factorize() on a fresh object: factor, growth, condition estimate.
    void factor_new(typename K::Sym* s, typename K::Common* c) {
        // A new numeric factor from a given analysis, followed by the growth and condition
        // estimates, then freed. This is the whole cost of one factorize call.
        typename K::Num* u = K::factor(p, i, A.x.data(), s, c);
        K::rgrowth(p, i, A.x.data(), s, u, c);
        K::rcond(s, u, c);
        K::free_num(&u, c);
    }
    void add(Ops& ops) {
        // Each call makes a new common at its defaults, so the timed analysis starts from the same
        // settings each time.
        ops["klu_analyze"] = [this] {
            typename K::Common c;
            K::defaults(&c);
            typename K::Sym* s = K::analyze(A.n, p, i, &c);
            K::free_sym(&s, &c);
        };
        // Analysis plus factorization with a common of its own, freed at the end, as a first
        // factorization does.
        ops["klu_factor"] = [this] {
            typename K::Common c;
            K::defaults(&c);
            typename K::Sym* s = K::analyze(A.n, p, i, &c);
            factor_new(s, &c);
            K::free_sym(&s, &c);
        };
        // Refactorizes the kept num in place with A's values, keeping its pivot order. Growth and
        // condition estimates follow, as in factor_new.
        ops["klu_refactor"] = [this] {
            K::refactor(p, i, A.x.data(), sym, num, &common);
            K::rgrowth(p, i, A.x.data(), sym, num, &common);
            K::rcond(sym, num, &common);
        };
        // The refactorization alone, and morlax's test of its pivots after it
        // (every multiplier of L within 1/tol; the values stay those of the
        // factorization, so the test reads all of L).
        ops["klu_refactor_alone"] = [this] { K::refactor(p, i, A.x.data(), sym, num, &common); };
        // Value is std::complex<double> for complex matrices, so the test reads L's entries as the
        // pairs KLU stores.
        ops["klu_pivot_test"] = [this] {
            using Value = std::conditional_t<Cplx, std::complex<double>, double>;
            // The result goes into g_sink, so the test is timed in full.
            g_sink = morlax::klu::pivots_within_tolerance<Value>(*sym, *num, common.tol);
        };
        // KLU solves in place, overwriting its right-hand side. b is copied into x first, so each
        // call solves the same system and b keeps its values.
        ops["klu_solve"] = [this] {
            std::memcpy(x.data(), b.data(), b.size() * sizeof(double));
            K::solve(sym, num, A.n, x.data(), &common);
        };
        // Analysis, factorization, estimates and solve with objects of its own. y is a new copy of
        // b each call, as the result allocation of a one-shot solve.
        ops["klu_oneshot"] = [this] {
            typename K::Common c;
            K::defaults(&c);
            typename K::Sym* s = K::analyze(A.n, p, i, &c);
            typename K::Num* u = K::factor(p, i, A.x.data(), s, &c);
            K::rgrowth(p, i, A.x.data(), s, u, &c);
            K::rcond(s, u, &c);
            std::vector<double> y(b);
            K::solve(s, u, A.n, y.data(), &c);
            K::free_num(&u, &c);
            K::free_sym(&s, &c);
        };
    }
};

// ----------------------------------------------------------- UMFPACK -----

template <class Int, bool Cplx>
struct UmfBench {
    // The matrix whose values every UMFPACK call reads. The session keeps it alive.
    Matrix& A;
    Int *p, *i;
    // Filled once by umfpack_di_defaults in the constructor and reused by the refactor and solve
    // ops. The one-shot ops use arrays of their own.
    double control[UMFPACK_CONTROL], info[UMFPACK_INFO];
    // The symbolic and numeric objects kept for refactor and solve, both opaque handles that only
    // the free_ wrappers release.
    void *sym = nullptr, *num = nullptr;
    std::vector<double> b, x;

    // Chooses the UMFPACK variant at compile time: di or zi for 32-bit indices, dl or zl for
    // 64-bit. A null imaginary pointer makes the complex routines read x as interleaved pairs.
    static int symbolic(Int m, Int n, Int* p, Int* i, double* x, void** s, double* c, double* f) {
        if constexpr (std::is_same_v<Int, int32_t>) {
            if constexpr (Cplx) return umfpack_zi_symbolic(m, n, p, i, x, nullptr, s, c, f);
            else return umfpack_di_symbolic(m, n, p, i, x, s, c, f);
        } else {
            if constexpr (Cplx) return umfpack_zl_symbolic(m, n, p, i, x, nullptr, s, c, f);
            else return umfpack_dl_symbolic(m, n, p, i, x, s, c, f);
        }
    }
    // Numeric factorization on a given symbolic object, with the same choice of variant. It
    // returns UMFPACK's status, where a negative value means failure.
    static int numeric(Int* p, Int* i, double* x, void* s, void** u, double* c, double* f) {
        if constexpr (std::is_same_v<Int, int32_t>) {
            if constexpr (Cplx) return umfpack_zi_numeric(p, i, x, nullptr, s, u, c, f);
            else return umfpack_di_numeric(p, i, x, s, u, c, f);
        } else {
            if constexpr (Cplx) return umfpack_zl_numeric(p, i, x, nullptr, s, u, c, f);
            else return umfpack_dl_numeric(p, i, x, s, u, c, f);
        }
    }
    // Solves A x = b, taking the matrix arrays again because UMFPACK_A may use them for
    // refinement. It writes xx and leaves bx as it is, so no copy of b is needed, unlike with KLU.
    static int solve(Int* p, Int* i, double* ax, double* xx, double* bx, void* u, double* c, double* f) {
        if constexpr (std::is_same_v<Int, int32_t>) {
            if constexpr (Cplx) return umfpack_zi_solve(UMFPACK_A, p, i, ax, nullptr, xx, nullptr, bx, nullptr, u, c, f);
            else return umfpack_di_solve(UMFPACK_A, p, i, ax, xx, bx, u, c, f);
        } else {
            if constexpr (Cplx) return umfpack_zl_solve(UMFPACK_A, p, i, ax, nullptr, xx, nullptr, bx, nullptr, u, c, f);
            else return umfpack_dl_solve(UMFPACK_A, p, i, ax, xx, bx, u, c, f);
        }
    }
    // Frees a symbolic object through the variant that made it.
    static void free_sym(void** s) {
        if constexpr (std::is_same_v<Int, int32_t>) {
            if constexpr (Cplx) umfpack_zi_free_symbolic(s);
            else umfpack_di_free_symbolic(s);
        } else {
            if constexpr (Cplx) umfpack_zl_free_symbolic(s);
            else umfpack_dl_free_symbolic(s);
        }
    }
    // Frees a numeric object through the variant that made it.
    static void free_num(void** u) {
        if constexpr (std::is_same_v<Int, int32_t>) {
            if constexpr (Cplx) umfpack_zi_free_numeric(u);
            else umfpack_di_free_numeric(u);
        } else {
            if constexpr (Cplx) umfpack_zl_free_numeric(u);
            else umfpack_dl_free_numeric(u);
        }
    }

    // The values array is passed to the symbolic step as well as the numeric one. Either step
    // returning a negative status throws, so a singular matrix leaves the family without ops.
    UmfBench(Matrix& A_, Int* p_, Int* i_) : A(A_), p(p_), i(i_), b(rhs(A_, Cplx)), x(b.size()) {
        umfpack_di_defaults(control);
        // The || stops after a failed symbolic step, so numeric never sees a null sym.
        if (symbolic(A.m, A.n, p, i, A.x.data(), &sym, control, info) < 0 ||
            numeric(p, i, A.x.data(), sym, &num, control, info) < 0)
            throw std::runtime_error("UMFPACK factorization failed");
    }
    ~UmfBench() {
        // The numeric object is freed before the symbolic one.
        free_num(&num);
        free_sym(&sym);
    }
    void add(Ops& ops) {
        // A new control array at the defaults and an info array of its own, so only the analysis
        // is timed and the kept objects stay as they are.
        ops["umf_symbolic"] = [this] {
            double c[UMFPACK_CONTROL], f[UMFPACK_INFO];
            umfpack_di_defaults(c);
            void* s = nullptr;
            symbolic(A.m, A.n, p, i, A.x.data(), &s, c, f);
            free_sym(&s);
        };
        // Analysis and factorization from scratch each call, both freed before returning.
        ops["umf_factor"] = [this] {
            double c[UMFPACK_CONTROL], f[UMFPACK_INFO];
            umfpack_di_defaults(c);
            void *s = nullptr, *u = nullptr;
            symbolic(A.m, A.n, p, i, A.x.data(), &s, c, f);
            numeric(p, i, A.x.data(), s, &u, c, f);
            free_num(&u);
            free_sym(&s);
        };
        // Frees the kept numeric factor first, then builds a new one from the kept analysis into
        // num. Without the free, each call would drop the previous factor.
        ops["umf_refactor"] = [this] {
            free_num(&num);
            numeric(p, i, A.x.data(), sym, &num, control, info);
        };
        // Writes the solution into x from b, which UMFPACK only reads, so repeated calls solve the
        // same system.
        ops["umf_solve"] = [this] { solve(p, i, A.x.data(), x.data(), b.data(), num, control, info); };
        // The whole pipeline with objects of its own. y is allocated anew each call as the
        // returned solution.
        ops["umf_oneshot"] = [this] {
            double c[UMFPACK_CONTROL], f[UMFPACK_INFO];
            umfpack_di_defaults(c);
            void *s = nullptr, *u = nullptr;
            symbolic(A.m, A.n, p, i, A.x.data(), &s, c, f);
            numeric(p, i, A.x.data(), s, &u, c, f);
            std::vector<double> y(b.size());
            solve(p, i, A.x.data(), y.data(), b.data(), u, c, f);
            free_num(&u);
            free_sym(&s);
        };
    }
};

// ----------------------------------------------------------- CHOLMOD -----

template <class Int>
struct Cm {
    // True for 64-bit indices. Each wrapper below then picks the cholmod_l_ routine, or the int
    // routine otherwise.
    static constexpr bool L = std::is_same_v<Int, int64_t>;
    // A conditional expression with two void calls chooses the routine. L is a constant, so only
    // one branch is ever taken.
    static void start(cholmod_common* c) { L ? cholmod_l_start(c) : cholmod_start(c); }
    static void finish(cholmod_common* c) { L ? cholmod_l_finish(c) : cholmod_finish(c); }
    static cholmod_factor* analyze(cholmod_sparse* A, cholmod_common* c) {
        return L ? cholmod_l_analyze(A, c) : cholmod_analyze(A, c);
    }
    static int factorize(cholmod_sparse* A, double* beta, cholmod_factor* F, cholmod_common* c) {
        return L ? cholmod_l_factorize_p(A, beta, nullptr, 0, F, c) : cholmod_factorize_p(A, beta, nullptr, 0, F, c);
    }
    // Returns the condition estimate. The callers here discard it and time only its computation.
    static double rcond(cholmod_factor* F, cholmod_common* c) { return L ? cholmod_l_rcond(F, c) : cholmod_rcond(F, c); }
    static cholmod_factor* copy_factor(cholmod_factor* F, cholmod_common* c) {
        return L ? cholmod_l_copy_factor(F, c) : cholmod_copy_factor(F, c);
    }
    static void free_factor(cholmod_factor** F, cholmod_common* c) {
        L ? cholmod_l_free_factor(F, c) : cholmod_free_factor(F, c);
    }
    // Solves A X = B with the factor and returns a new dense matrix, which the caller must free.
    static cholmod_dense* solve(cholmod_factor* F, cholmod_dense* B, cholmod_common* c) {
        return L ? cholmod_l_solve(CHOLMOD_A, F, B, c) : cholmod_solve(CHOLMOD_A, F, B, c);
    }
    static void free_dense(cholmod_dense** X, cholmod_common* c) { L ? cholmod_l_free_dense(X, c) : cholmod_free_dense(X, c); }
};

// Times CHOLMOD on one symmetric matrix. It keeps three factors under one common: a symbolic
// analysis, a factor refactored from copies of that analysis, and a factor kept for solves. A
// fourth factor under a second common stays at CHOLMOD's defaults.
template <class Int>
struct CholBench {
    using C = Cm<Int>;
    Matrix& A;
    // A header over A's arrays without copying them. CHOLMOD reads the session's indptr, indices
    // and values through it.
    cholmod_sparse header{};
    // A dense one-column header over b, for the solve.
    cholmod_dense bheader{};
    // The common under which analysis, L and Lsolve were made, and with which they must be freed.
    cholmod_common common;
    cholmod_factor* analysis = nullptr;  // the analysis, kept symbolic: chol_refactor factors a copy
    cholmod_factor* L = nullptr;         // refactored by chol_refactor
    cholmod_factor* Lsolve = nullptr;    // factored once, as the factor a morlax solve gets
    // CHOLMOD at its defaults, which nothing here changes: its factor stays
    // supernodal and chol_refactor_in_place refactorizes it in place.
    cholmod_common defaults;
    // Made and refactored under defaults, never under common.
    cholmod_factor* Lsuper = nullptr;
    std::vector<double> b;

    // b must already be filled when bheader.x is set, which member order ensures, since b is built
    // in the initializer list.
    CholBench(Matrix& A_, Int* p, Int* i) : A(A_), b(rhs(A_, A_.complex)) {
        header.nrow = A.m;
        header.ncol = A.n;
        header.nzmax = A.nnz;
        header.p = p;
        header.i = i;
        header.x = A.x.data();
        // stype -1: the matrix is symmetric and only entries of the lower triangle, row >= column,
        // are read.
        header.stype = -1;
        header.itype = C::L ? CHOLMOD_LONG : CHOLMOD_INT;
        header.xtype = A.complex ? CHOLMOD_COMPLEX : CHOLMOD_REAL;
        header.dtype = CHOLMOD_DOUBLE;
        header.sorted = 1;
        header.packed = 1;
        // One column whose leading dimension d equals nrow, over b's m rows (pairs when complex).
        bheader.nrow = A.m;
        bheader.ncol = 1;
        bheader.nzmax = A.m;
        bheader.d = A.m;
        bheader.x = b.data();
        bheader.xtype = header.xtype;
        bheader.dtype = CHOLMOD_DOUBLE;
        C::start(&common);
        // The kept analysis. refactor() then makes L by factoring a copy of it, so analysis itself
        // stays symbolic.
        analysis = C::analyze(&header, &common);
        refactor();
        // Lsolve gets its own analysis and factorization, so chol_refactor replacing L never
        // touches the factor that solves use.
        Lsolve = C::analyze(&header, &common);
        factorize(&common, Lsolve);
        // A second common, started fresh and never given morlax's final settings, so Lsuper keeps
        // the shape the defaults give it.
        C::start(&defaults);
        Lsuper = C::analyze(&header, &defaults);
        factorize_as_is(&defaults, Lsuper);
        // One check of both commons' status after all set-up calls. On failure, add_bench reports
        // the error and adds no CHOLMOD ops.
        if (common.status != CHOLMOD_OK || defaults.status != CHOLMOD_OK)
            throw std::runtime_error("CHOLMOD factorization failed");
    }
    ~CholBench() {
        // Lsuper is freed with defaults before that common is finished. The others are freed with
        // common before it is finished.
        C::free_factor(&Lsuper, &defaults);
        C::finish(&defaults);
        C::free_factor(&Lsolve, &common);
        C::free_factor(&L, &common);
        C::free_factor(&analysis, &common);
        C::finish(&common);
    }
    // The factorization left as the common's settings have it (supernodal
    // at the defaults), then the condition estimate.
    void factorize_as_is(cholmod_common* c, cholmod_factor* F) {
        // beta = 0, so A itself is factored rather than a shifted A.
        double beta[2] = {0.0, 0.0};
        C::factorize(&header, beta, F, c);
        C::rcond(F, c);
    }
    // The settings and calls of CholeskyFactor.factorize: a simplicial,
    // packed, monotonic LL' factor in the end, then the condition estimate.
    void factorize(cholmod_common* c, cholmod_factor* F) {
        // The final settings are written into c before every factorization, so a common that
        // chol_analyze or chol_factor has just started gets them too.
        morlax::cholmod::write_final_settings(c, true);
        factorize_as_is(c, F);
    }
    // The same algorithm as morlax's refactorization: a copy of the
    // supernodal analysis factored with morlax's final settings, so that it
    // ends in the same simplicial state; the previous factor is freed first.
    void refactor() {
        // The previous factor is freed before L takes the new copy, so each call holds just one.
        // On the first call L is null.
        C::free_factor(&L, &common);
        L = C::copy_factor(analysis, &common);
        factorize(&common, L);
    }
    // What holding the analysis costs against the numeric factor: the
    // symbolic copy and the analysed pattern (the indptr and indices of the
    // lower triangle, the one CHOLMOD reads of this header), in bytes.
    void sizes(std::map<std::string, double>& out) const {
        // The header's arrays, read back in the index width of this bench.
        const Int* p = static_cast<const Int*>(header.p);
        const Int* i = static_cast<const Int*>(header.i);
        // Counts the lower-triangle entries. For example, column 1 with rows 0, 1 and 3 adds 2,
        // since only rows 1 and 3 are >= 1.
        size_t lower = 0;
        for (Int j = 0; j < static_cast<Int>(A.n); ++j)
            for (Int k = p[j]; k < p[j + 1]; ++k) lower += i[k] >= j;
        // Stored as 1 or 0 in the double-valued info map.
        out["chol_supernodal"] = analysis->is_super;
        out["chol_analysis_bytes"] = static_cast<double>(morlax::cholmod::factor_bytes(analysis));
        // One Int for each of the n + 1 pointers and each lower entry. For example, int32 with n =
        // 3 and 5 lower entries gives 4 · (4 + 5) = 36 bytes.
        out["chol_pattern_bytes"] = static_cast<double>(sizeof(Int) * (A.n + 1 + lower));
        out["chol_factor_bytes"] = static_cast<double>(morlax::cholmod::factor_bytes(L));
        // nzmax of the refactored factor L, as the entries it has room for.
        out["chol_factor_nnz"] = static_cast<double>(L->nzmax);
    }
    void add(Ops& ops) {
        // A fresh common each call, with the supernodal choice left automatic and nmethods 0,
        // matching chol_factor, so the two ops time the same analysis.
        ops["chol_analyze"] = [this] {
            cholmod_common c;
            C::start(&c);
            c.supernodal = CHOLMOD_AUTO;
            c.nmethods = 0;
            cholmod_factor* F = C::analyze(&header, &c);
            C::free_factor(&F, &c);
            C::finish(&c);
        };
        // Analysis and factorization with morlax's final settings on a common of its own, so the
        // kept factors are not touched.
        ops["chol_factor"] = [this] {
            cholmod_common c;
            C::start(&c);
            c.supernodal = CHOLMOD_AUTO;
            c.nmethods = 0;
            cholmod_factor* F = C::analyze(&header, &c);
            factorize(&c, F);
            C::free_factor(&F, &c);
            C::finish(&c);
        };
        // Not a morlax operation: the factor left supernodal, as a C caller
        // would keep it, to show what the conversion to simplicial costs.
        ops["chol_factor_keep_super"] = [this] {
            // No settings are changed, unlike in chol_factor, so the factor ends as the defaults
            // leave it.
            cholmod_common c;
            C::start(&c);
            cholmod_factor* F = C::analyze(&header, &c);
            factorize_as_is(&c, F);
            C::free_factor(&F, &c);
            C::finish(&c);
        };
        // Frees L, copies the analysis again and factors the copy. This is the full cost of each
        // refactorization.
        ops["chol_refactor"] = [this] { refactor(); };
        // Not a morlax operation: CHOLMOD used with its defaults refactorizes
        // the supernodal numeric factor in place (no copy of the analysis, no
        // conversion to simplicial, no new factor), to show what the
        // simplicial end state of morlax's refactorization costs.
        ops["chol_refactor_in_place"] = [this] { factorize_as_is(&defaults, Lsuper); };
        // Solves with the kept Lsolve from b through bheader, which stays as it is. The new
        // solution matrix is freed every call.
        ops["chol_solve"] = [this] {
            cholmod_dense* X = C::solve(Lsolve, &bheader, &common);
            C::free_dense(&X, &common);
        };
    }
};

// -------------------------------------------------------------- SPQR -----

template <class Int, class E>
struct QrBench {
    // The matrix whose arrays the header below exposes to SPQR.
    Matrix& A;
    cholmod_sparse header{};
    cholmod_dense bheader{};
    cholmod_common common;
    // The factorization kept for spqr_solve, made and freed under common.
    SuiteSparseQR_factorization<E, Int>* QR = nullptr;
    std::vector<double> b;

    // Fills the headers in the same way as CholBench, except that stype is 0, so all entries are
    // read and the matrix may be rectangular.
    QrBench(Matrix& A_, Int* p, Int* i) : A(A_), b(rhs(A_, A_.complex)) {
        header.nrow = A.m;
        header.ncol = A.n;
        header.nzmax = A.nnz;
        header.p = p;
        header.i = i;
        header.x = A.x.data();
        header.stype = 0;
        header.itype = std::is_same_v<Int, int64_t> ? CHOLMOD_LONG : CHOLMOD_INT;
        header.xtype = A.complex ? CHOLMOD_COMPLEX : CHOLMOD_REAL;
        header.dtype = CHOLMOD_DOUBLE;
        header.sorted = 1;
        header.packed = 1;
        bheader.nrow = A.m;
        bheader.ncol = 1;
        bheader.nzmax = A.m;
        bheader.d = A.m;
        bheader.x = b.data();
        bheader.xtype = header.xtype;
        bheader.dtype = CHOLMOD_DOUBLE;
        start(&common);
        // The symbolic analysis with the default ordering and 1 as the allow_tol argument. The
        // numeric step that follows passes -2.0 as the tolerance, the same value spqr_factor and
        // spqr_oneshot use, so all three factorizations match.
        QR = SuiteSparseQR_symbolic<E, Int>(SPQR_ORDERING_DEFAULT, 1, &header, &common);
        SuiteSparseQR_numeric<E, Int>(-2.0, &header, QR, &common);
        // A failed factorization throws, so add_bench adds no SPQR ops for this matrix.
        if (common.status != CHOLMOD_OK) throw std::runtime_error("SPQR factorization failed");
    }
    ~QrBench() {
        // SPQR frees the factorization through the common it was made with, before that common is
        // finished.
        SuiteSparseQR_free<E, Int>(&QR, &common);
        finish(&common);
    }
    // These wrappers choose the int or long CHOLMOD routine by Int, as the Cm wrappers do for
    // CholBench.
    static void start(cholmod_common* c) { std::is_same_v<Int, int64_t> ? cholmod_l_start(c) : cholmod_start(c); }
    static void finish(cholmod_common* c) { std::is_same_v<Int, int64_t> ? cholmod_l_finish(c) : cholmod_finish(c); }
    static void free_dense(cholmod_dense** X, cholmod_common* c) {
        std::is_same_v<Int, int64_t> ? cholmod_l_free_dense(X, c) : cholmod_free_dense(X, c);
    }
    // Computes Y = Q'·b, then solves R X = Y. This is the least-squares solution for m ≥ n. Both
    // dense results are new each call and are freed, and b stays unchanged.
    void solve_with(SuiteSparseQR_factorization<E, Int>* F, cholmod_common* c) {
        cholmod_dense* Y = SuiteSparseQR_qmult<E, Int>(SPQR_QTX, F, &bheader, c);
        cholmod_dense* X = SuiteSparseQR_solve<E, Int>(SPQR_RETX_EQUALS_B, F, Y, c);
        free_dense(&Y, c);
        free_dense(&X, c);
    }
    void add(Ops& ops) {
        // The analysis and numeric steps as two calls on a common of their own, then freed.
        ops["spqr_factor"] = [this] {
            cholmod_common c;
            start(&c);
            auto* F = SuiteSparseQR_symbolic<E, Int>(SPQR_ORDERING_DEFAULT, 1, &header, &c);
            SuiteSparseQR_numeric<E, Int>(-2.0, &header, F, &c);
            SuiteSparseQR_free<E, Int>(&F, &c);
            finish(&c);
        };
        // Reuses the kept factorization and common, so only the two solve steps are timed.
        ops["spqr_solve"] = [this] { solve_with(QR, &common); };
        // One combined SuiteSparseQR_factorize call instead of the two separate steps, then the
        // solve, with everything freed.
        ops["spqr_oneshot"] = [this] {
            cholmod_common c;
            start(&c);
            auto* F = SuiteSparseQR_factorize<E, Int>(SPQR_ORDERING_DEFAULT, -2.0, &header, &c);
            solve_with(F, &c);
            SuiteSparseQR_free<E, Int>(&F, &c);
            finish(&c);
        };
    }
};

// --------------------------------------------------------- orderings -----

// How a C caller of the btf family prepares its call (see OrderBench).
enum class BtfCaller { kMinimal, kZeroed, kChecked };

// An index array as a C caller allocates it: malloc'd, zero-filled or left
// as it comes.
template <class Int>
struct Scratch {
    // The array from malloc, owned by this object and freed when it is destroyed.
    Int* data;
    // count is in entries, so the byte size is count · sizeof(Int). For example, 5n entries of
    // int64 for n = 10 is 400 bytes.
    Scratch(int64_t count, bool zeroed) : data(static_cast<Int*>(std::malloc(count * sizeof(Int)))) {
        // A failed malloc throws std::bad_alloc instead of giving the library a null array.
        if (!data) throw std::bad_alloc();
        if (zeroed) std::memset(data, 0, count * sizeof(Int));
    }
    ~Scratch() { std::free(data); }
    // Copying is disabled, so no two objects can free the same array.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// Times the ordering libraries and the pattern checks on A's own arrays. These calls read the
// pattern only, so no set-up can fail, and rectangular matrices get the ops that accept them.
template <class Int>
struct OrderBench {
    // True for 64-bit indices. The casts below are then exact, since Int and the chosen routine's
    // index type are the same.
    static constexpr bool L = std::is_same_v<Int, int64_t>;
    Matrix& A;
    Int *p, *i;
    // The pattern as an analysis keeps it: umfpack compares the arrays of
    // every matrix it refactorizes with it.
    std::vector<Int> analysed_p, analysed_i;
    // Copies the n + 1 pointers and nnz indices when the bench is built, so later comparisons run
    // against separate memory.
    OrderBench(Matrix& A_, Int* p_, Int* i_)
        : A(A_), p(p_), i(i_), analysed_p(p_, p_ + A_.n + 1), analysed_i(i_, i_ + A_.nnz) {}

    void add(Ops& ops) {
        // Copied as Int and captured by value, so each op lambda holds its own sizes.
        const Int m = A.m, n = A.n, nnz = A.nnz;
        // umfpack's comparison with the analysed pattern alone.
        ops["pattern_same"] = [=, this] {
            // The pointers are compared first, and the && skips the index comparison once they
            // differ.
            g_sink = std::memcmp(p, analysed_p.data(), analysed_p.size() * sizeof(Int)) == 0 &&
                     std::memcmp(i, analysed_i.data(), analysed_i.size() * sizeof(Int)) == 0;
        };
        // morlax's structure check alone, as the modules run it before a
        // library call: any row order (btf, klu, cholmod) and sorted columns
        // (umfpack, before every solve too; spqr).
        ops["pattern_check"] = [=, this] { g_sink = morlax::csc::pattern_ok(m, n, p, i, nnz); };
        // The same check, with each column's row indices also required to be in sorted order.
        ops["pattern_check_sorted"] = [=, this] {
            g_sink = morlax::csc::pattern_ok<morlax::csc::Rows::kSorted>(m, n, p, i, nnz);
        };
        // AMD, CAMD, SYMAMD and CSYMAMD order square matrices only, so these ops exist only when m
        // equals n.
        if (m == n) {
            // The permutation has n entries, allocated each call as a result would be.
            ops["amd"] = [=, this] {
                double control[AMD_CONTROL], info[AMD_INFO];
                amd_defaults(control);
                std::vector<Int> perm(n);
                L ? amd_l_order(n, (int64_t*)p, (int64_t*)i, (int64_t*)perm.data(), control, info)
                  : amd_order(n, (int32_t*)p, (int32_t*)i, (int32_t*)perm.data(), control, info);
            };
            ops["camd"] = [=, this] {
                double control[CAMD_CONTROL], info[CAMD_INFO];
                camd_defaults(control);
                std::vector<Int> perm(n);
                // The final null argument gives CAMD no constraint set, so it runs like AMD.
                L ? camd_l_order(n, (int64_t*)p, (int64_t*)i, (int64_t*)perm.data(), control, info, nullptr)
                  : camd_order(n, (int32_t*)p, (int32_t*)i, (int32_t*)perm.data(), control, info, nullptr);
            };
            ops["symamd"] = [=, this] {
                double knobs[COLAMD_KNOBS];
                Int stats[COLAMD_STATS];
                // symamd's permutation has n + 1 entries. The calls take the row indices before
                // the column pointers, and calloc and free allocate the library's own work space.
                std::vector<Int> perm(n + 1);
                L ? colamd_l_set_defaults(knobs) : colamd_set_defaults(knobs);
                L ? symamd_l(n, (int64_t*)i, (int64_t*)p, (int64_t*)perm.data(), knobs, (int64_t*)stats, &calloc, &free)
                  : symamd(n, (int32_t*)i, (int32_t*)p, (int32_t*)perm.data(), knobs, (int32_t*)stats, &calloc, &free);
            };
            // CSYMAMD with no constraint set (null) and -1 as the last argument.
            ops["csymamd"] = [=, this] {
                double knobs[CCOLAMD_KNOBS];
                Int stats[CCOLAMD_STATS];
                std::vector<Int> perm(n + 1);
                L ? ccolamd_l_set_defaults(knobs) : ccolamd_set_defaults(knobs);
                L ? csymamd_l(n, (int64_t*)i, (int64_t*)p, (int64_t*)perm.data(), knobs, (int64_t*)stats, &calloc, &free,
                              nullptr, -1)
                  : csymamd(n, (int32_t*)i, (int32_t*)p, (int32_t*)perm.data(), knobs, (int32_t*)stats, &calloc, &free,
                            nullptr, -1);
            };
        }
        // The btf family as three C callers, to split morlax's time over the
        // plainest caller into its parts. "_minimal" leaves the arrays as
        // malloc returns them (the library writes each entry before reading
        // it); the plain op zero-fills them, as morlax's arrays come from
        // np.zeros (the baseline of the ratio targets); "_checked" also runs
        // morlax's structure check before the call, as morlax's kernels do.
        const std::pair<BtfCaller, const char*> callers[] = {
            {BtfCaller::kMinimal, "_minimal"}, {BtfCaller::kZeroed, ""}, {BtfCaller::kChecked, "_checked"}};
        // Each pass registers the ops of one caller under its suffix. zeroed and checked are
        // captured by value, so each op keeps its own caller's settings.
        for (const auto& [caller, suffix] : callers) {
            const bool zeroed = caller != BtfCaller::kMinimal, checked = caller == BtfCaller::kChecked;
            // Runs the structure check only for the checked caller. The other callers always go on
            // to the library call.
            auto sound = [=, this] { return !checked || morlax::csc::pattern_ok(m, n, p, i, nnz); };
            if (m == n) {
                // btf_order needs n entries for each of P and Q, n + 1 for R and 5n of work. The
                // arrays are allocated before the check, so the checked caller's time includes
                // allocation as well.
                ops[std::string("btf") + suffix] = [=, this] {
                    double work;
                    Int nmatch;
                    Scratch<Int> P(n, zeroed), Q(n, zeroed), R(n + 1, zeroed), W(5 * n, zeroed);
                    // If the check fails, the op returns before calling the library.
                    if (!sound()) return;
                    // nmatch is declared as Int, so the cast to the routine's index pointer keeps
                    // its width.
                    L ? btf_l_order(n, (int64_t*)p, (int64_t*)i, 0.0, &work, (int64_t*)P.data, (int64_t*)Q.data,
                                    (int64_t*)R.data, (int64_t*)&nmatch, (int64_t*)W.data)
                      : btf_order(n, (int32_t*)p, (int32_t*)i, 0.0, &work, (int32_t*)P.data, (int32_t*)Q.data,
                                  (int32_t*)R.data, (int32_t*)&nmatch, (int32_t*)W.data);
                };
                ops[std::string("strongcomp") + suffix] = [=, this] {
                    // Strongly connected components alone: no column permutation (null Q), with n
                    // + 1 entries for R and 4n of work.
                    Scratch<Int> P(n, zeroed), R(n + 1, zeroed), W(4 * n, zeroed);
                    if (!sound()) return;
                    L ? btf_l_strongcomp(n, (int64_t*)p, (int64_t*)i, nullptr, (int64_t*)P.data, (int64_t*)R.data,
                                         (int64_t*)W.data)
                      : btf_strongcomp(n, (int32_t*)p, (int32_t*)i, nullptr, (int32_t*)P.data, (int32_t*)R.data,
                                       (int32_t*)W.data);
                };
            }
            // Maximum transversal accepts rectangular matrices, so it is registered whatever the
            // shape. match has m entries and work has 5n.
            ops[std::string("maxtrans") + suffix] = [=, this] {
                double work;
                Scratch<Int> match(m, zeroed), W(5 * n, zeroed);
                if (!sound()) return;
                L ? btf_l_maxtrans(m, n, (int64_t*)p, (int64_t*)i, 0.0, &work, (int64_t*)match.data,
                                   (int64_t*)W.data)
                  : btf_maxtrans(m, n, (int32_t*)p, (int32_t*)i, 0.0, &work, (int32_t*)match.data,
                                 (int32_t*)W.data);
            };
        }
        // colamd and ccolamd reorder the row indices they are given and use extra room while
        // ordering, so each call copies A's indices into a work array of the length the library
        // recommends. That copy is part of the timed cost.
        auto column = [=, this](bool constrained) {
            double knobs[CCOLAMD_KNOBS];
            Int stats[CCOLAMD_STATS];
            size_t alen = constrained ? (L ? ccolamd_l_recommended(nnz, m, n) : ccolamd_recommended(nnz, m, n))
                                      : (L ? colamd_l_recommended(nnz, m, n) : colamd_recommended(nnz, m, n));
            // the work array zeroed, as morlax's; perm is overwritten whole
            std::unique_ptr<Int[]> work(new Int[alen]()), perm(new Int[n + 1]);
            std::copy_n(i, nnz, work.get());
            // The column pointers are copied into perm, which the library reads as pointers and
            // then overwrites with the column permutation. A's own p is left unchanged.
            std::copy_n(p, n + 1, perm.get());
            if (constrained) {
                L ? ccolamd_l_set_defaults(knobs) : ccolamd_set_defaults(knobs);
                // ccolamd with no constraint set (null), so it orders the columns freely.
                L ? ccolamd_l(m, n, alen, (int64_t*)work.get(), (int64_t*)perm.get(), knobs, (int64_t*)stats, nullptr)
                  : ccolamd(m, n, alen, (int32_t*)work.get(), (int32_t*)perm.get(), knobs, (int32_t*)stats, nullptr);
            } else {
                L ? colamd_l_set_defaults(knobs) : colamd_set_defaults(knobs);
                L ? colamd_l(m, n, alen, (int64_t*)work.get(), (int64_t*)perm.get(), knobs, (int64_t*)stats)
                  : colamd(m, n, alen, (int32_t*)work.get(), (int32_t*)perm.get(), knobs, (int32_t*)stats);
            }
        };
        // Each op holds its own copy of the lambda and chooses which library it runs.
        ops["colamd"] = [=] { column(false); };
        ops["ccolamd"] = [=] { column(true); };
    }
};

// Everything one matrix needs: the matrix, the library objects made ahead
// of the timed calls, and the calls themselves by name.
struct Session {
    // Declared first, so it is destroyed last, after the benches in keep, which hold references to
    // it.
    Matrix A;
    // Sorted by name, since it is a std::map. The lambdas hold raw pointers into the benches in
    // keep.
    Ops ops;
    std::map<std::string, double> info;       // what the benches report of their set-up
    // Type-erased shared pointers, which still destroy each bench as its own type, so each
    // destructor frees its library objects when the session is deleted.
    std::vector<std::shared_ptr<void>> keep;  // the benches the ops point into
};

// A family whose set-up fails (a singular matrix) just has no ops.
template <class Int, class Bench>
void add_bench(Session& s, Int* p, Int* i) {
    // The bench's ops are added only after its constructor succeeds, so a singular matrix leaves
    // no half-built entries. For example, a failed KLU factorization prints one line and no klu_
    // ops exist.
    try {
        auto bench = std::make_shared<Bench>(s.A, p, i);
        bench->add(s.ops);
        // Checked at compile time: only benches that have sizes() report into info, which here
        // means CholBench.
        if constexpr (requires { bench->sizes(s.info); }) bench->sizes(s.info);
        // The bench is stored in keep, so it lives as long as the session that its ops point into.
        s.keep.push_back(bench);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "direct: %s\n", e.what());
    }
}

// Factorizations are only set up for the families asked for: they take time
// and may not apply (a rectangular or singular matrix).
template <class Int>
void prepare(Session& s, Int* p, Int* i, const std::vector<std::string>& families) {
    // The session's matrix, whose shape and value type choose the benches.
    Matrix& A = s.A;
    // Asking for the same family twice has no extra effect, since this is a membership test.
    auto wants = [&](const char* f) { return std::find(families.begin(), families.end(), f) != families.end(); };
    if (wants("order")) add_bench<Int, OrderBench<Int>>(s, p, i);
    // KLU, UMFPACK and CHOLMOD are set up only for square matrices. For any other shape these
    // families have no ops, and no error is printed.
    if (wants("klu") && A.m == A.n) {
        if (A.complex) add_bench<Int, KluBench<Int, true>>(s, p, i);
        else add_bench<Int, KluBench<Int, false>>(s, p, i);
    }
    if (wants("umf") && A.m == A.n) {
        if (A.complex) add_bench<Int, UmfBench<Int, true>>(s, p, i);
        else add_bench<Int, UmfBench<Int, false>>(s, p, i);
    }
    if (wants("chol") && A.m == A.n) add_bench<Int, CholBench<Int>>(s, p, i);
    // SPQR accepts any shape, and its value type follows A's complex flag.
    if (wants("spqr")) {
        if (A.complex) add_bench<Int, QrBench<Int, std::complex<double>>>(s, p, i);
        else add_bench<Int, QrBench<Int, double>>(s, p, i);
    }
}

}  // namespace

// ------------------------------------------------------ Python module -----
//
// _direct.open(path, families) -> session      families: "order", "klu", "umf", "chol", "spqr"
// _direct.ops(session) -> list of op names
// _direct.info(session) -> dict: what the set-up reports (CHOLMOD's sizes)
// _direct.run(session, op, inner) -> mean seconds of one call over `inner` calls
//
// Living in the same process as morlax lets the harness alternate the two
// sides repetition by repetition, so both see the same machine load.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

// The capsule's destructor deletes the session, which destroys its benches and frees their library
// objects.
void free_session(PyObject* capsule) { delete static_cast<Session*>(PyCapsule_GetPointer(capsule, "direct.session")); }

// Returns null with a Python error set if obj is not a capsule with this name, and every caller
// checks for that.
Session* session_of(PyObject* obj) { return static_cast<Session*>(PyCapsule_GetPointer(obj, "direct.session")); }

PyObject* py_open(PyObject*, PyObject* args) {
    const char* path;
    PyObject* families_obj;
    // path must be a str. families can be any object here, and it is checked as a sequence below.
    if (!PyArg_ParseTuple(args, "sO", &path, &families_obj)) return nullptr;
    std::vector<std::string> families;
    // Gives a list or tuple view of families, or null with the given message as the TypeError.
    PyObject* seq = PySequence_Fast(families_obj, "families must be a sequence of str");
    if (!seq) return nullptr;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq); ++k) {
        // Fails, with the error already set, for an item that is not a str. The view is released
        // before returning.
        const char* f = PyUnicode_AsUTF8(PySequence_Fast_GET_ITEM(seq, k));
        if (!f) {
            Py_DECREF(seq);
            return nullptr;
        }
        families.emplace_back(f);
    }
    Py_DECREF(seq);
    // The unique_ptr owns the session until a capsule takes it over, so any early return below
    // deletes it.
    auto s = std::make_unique<Session>();
    try {
        // A file that cannot be opened or is malformed throws and becomes a RuntimeError. A failed
        // family set-up does not reach here, since add_bench catches it.
        s->A = read_matrix(path);
        if (s->A.index_bytes == 4) prepare<int32_t>(*s, s->A.p32.data(), s->A.i32.data(), families);
        else prepare<int64_t>(*s, s->A.p64.data(), s->A.i64.data(), families);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    PyObject* capsule = PyCapsule_New(s.get(), "direct.session", free_session);
    // Ownership moves to the capsule only when it was created. On failure, the unique_ptr still
    // deletes the session.
    if (capsule) s.release();
    return capsule;
}

// The names come out in the map's sorted order.
PyObject* py_ops(PyObject*, PyObject* arg) {
    Session* s = session_of(arg);
    if (!s) return nullptr;
    PyObject* out = PyList_New(0);
    for (const auto& [name, _] : s->ops) {
        PyObject* str = PyUnicode_FromString(name.c_str());
        // If either the string or the append fails, both the string and the list are released and
        // the error is passed on.
        if (!str || PyList_Append(out, str) < 0) {
            Py_XDECREF(str);
            Py_DECREF(out);
            return nullptr;
        }
        Py_DECREF(str);
    }
    return out;
}

// Runs one op inner times back to back and returns the mean seconds per call.
PyObject* py_run(PyObject*, PyObject* args) {
    PyObject* capsule;
    const char* op;
    long inner;
    if (!PyArg_ParseTuple(args, "Osl", &capsule, &op, &inner)) return nullptr;
    Session* s = session_of(capsule);
    if (!s) return nullptr;
    // The op is looked up before the clock starts, so finding it is not timed. An unknown name
    // raises KeyError.
    auto it = s->ops.find(op);
    if (it == s->ops.end()) {
        PyErr_Format(PyExc_KeyError, "%s", op);
        return nullptr;
    }
    // inner is raised to at least 1, so the division below never divides by zero. For example,
    // inner = 0 runs and divides by 1.
    inner = std::max(1L, inner);
    auto t0 = Clock::now();
    try {
        // One time span covers the whole loop. For example, 10 calls in 0.5 s return 0.05.
        for (long k = 0; k < inner; ++k) it->second();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    return PyFloat_FromDouble(seconds_since(t0) / inner);
}

// Each value of info becomes a float, so a flag such as chol_supernodal comes out as 0.0 or 1.0.
PyObject* py_info(PyObject*, PyObject* arg) {
    Session* s = session_of(arg);
    if (!s) return nullptr;
    PyObject* out = PyDict_New();
    for (const auto& [name, value] : s->info) {
        PyObject* v = PyFloat_FromDouble(value);
        // A failed dict creation, value creation or insertion releases whatever was made and
        // passes the error on.
        if (!out || !v || PyDict_SetItemString(out, name.c_str(), v) < 0) {
            Py_XDECREF(v);
            Py_XDECREF(out);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return out;
}

// The null entry at the end marks where Python stops reading the table.
PyMethodDef methods[] = {
    {"open", py_open, METH_VARARGS, "open(path, families) -> session"},
    {"ops", py_ops, METH_O, "ops(session) -> list of op names"},
    {"info", py_info, METH_O, "info(session) -> dict of what the set-up reports (sizes in bytes)"},
    {"run", py_run, METH_VARARGS, "run(session, op, inner) -> seconds per call"},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 means the module keeps no per-module state.
PyModuleDef module = {PyModuleDef_HEAD_INIT, "_direct", "SuiteSparse called directly, for the benchmark.", -1, methods};

}  // namespace

// Python finds this init function by the module's name, so PyInit__direct must match the "_direct"
// given in the module definition.
PyMODINIT_FUNC PyInit__direct(void) { return PyModule_Create(&module); }
