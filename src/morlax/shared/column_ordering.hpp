// Shared body of the COLAMD and CCOLAMD modules.  The two libraries have the
// same knobs and stats layouts, the same status codes and the same calling
// conventions (CCOLAMD adds constraint sets and an LU switch); each module
// supplies a traits type naming its library entries, classes, texts and
// parameter lists (DriverArgs, UnsymmetricPublicArgs, SymmetricPublicArgs,
// UnsymmetricKernelArgs, SymmetricKernelArgs: structs of RT_POSITIONS, in the
// module's source so that they have internal linkage, which the compile-time
// check of a list with defaults needs under the sanitizers).
//
// Function bodies fail through RT_FAIL, so that their traceback entries name
// the failing statement in this header.
#pragma once

#include "shared/constraint_order.hpp"
#include "shared/csc_check.hpp"
#include "shared/csc_input.hpp"
#include "shared/dense_threshold.hpp"
#include "shared/made_arrays.hpp"
#include "shared/variants.hpp"
#include "runtime/overlap.hpp"
#include "runtime/rt.hpp"
#include "runtime/status.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <type_traits>

namespace morlax::column_ordering {

inline constexpr Py_ssize_t kKnobsSize = 20;
inline constexpr Py_ssize_t kStatsSize = 20;

// Knob and stats positions shared by both libraries (each module checks them
// against its library's header).
enum Knob : Py_ssize_t { kDenseRow = 0, kDenseCol = 1, kAggressive = 2, kOptLU = 3 };
inline constexpr Py_ssize_t kStatusEntry = 3;

inline constexpr rt::FieldSpec kStatsFields[] = {
    {"N_rows_ignored", "int"}, {"N_cols_ignored", "int"}, {"Ncmpa", "int"}, {"status", "int"},
    {"info1", "int"},          {"info2", "int"},          {"info3", "int"},
};

inline constexpr int kStatusOutOfMemory = -10;
inline constexpr int kStatusInternalError = -999;

// status -> text, one dict per module (each module compiles its own copy of
// this header).  None of it is reachable from Python.  A module table
// (runtime/ref.hpp).
inline rt::ModuleRef g_status_messages;

inline bool build_status_messages() {
    static constexpr std::pair<int, const char*> kTexts[] = {
        {0, "ok"},
        {1, "ok but A has unsorted columns or duplicate entries"},
        {-1, "A is a null pointer"},
        {-2, "p is a null pointer"},
        {-3, "nrow is negative"},
        {-4, "ncol is negative"},
        {-5, "nnz is negative"},
        {-6, "p[0] is nonzero"},
        {-7, "A is too small"},
        {-8, "column has a negative number of entries"},
        {-9, "row index out of bounds"},
        {-10, "out of memory"},
        {-999, "internal error"},
    };
    rt::Ref table = rt::steal(PyDict_New());
    if (!table) return false;
    for (auto [status, text] : kTexts) {
        rt::Ref key = rt::steal(PyLong_FromLong(status));
        rt::Ref value = rt::str(text);
        if (!key || !value || PyDict_SetItem(table.get(), key.get(), value.get()) < 0) return false;
    }
    g_status_messages = table;
    return true;
}

// A failed call whose stats say OK (the library never leaves one, but the
// translation still names it, as "ok"), as rt::handle_status takes it: its
// status 0 would mean nothing to report.
inline constexpr int kFailedWithStatusOK = std::numeric_limits<int>::min();

// The module's translation of a library call's outcome: `status` from
// stats[3] (kFailedWithStatusOK for 0 after a failure), `succeeded` Py_True
// when the library returned OK.  0 or -1, as rt::handle_status wants.
template <class Lib>
int translate_outcome(int status, PyObject* succeeded) noexcept {
    if (succeeded == Py_True) {
        const std::string text = std::string(Lib::kName) + " returned OK but status is not " + Lib::kName + "_OK.";
        return rt::check_assert(false, text.c_str()) ? 0 : -1;
    }
    if (status == kStatusOutOfMemory) {
        rt::raise_global(Lib::kMemoryError, (std::string(Lib::kName) + " ran out of memory.").c_str());
        return -1;
    }
    if (status == kStatusInternalError) {
        rt::raise_global(Lib::kInternalError, (std::string(Lib::kName) + " encountered an internal error.").c_str());
        return -1;
    }
    rt::Ref key = rt::steal(PyLong_FromLong(status == kFailedWithStatusOK ? 0 : status));
    PyObject* text = key ? PyDict_GetItemWithError(g_status_messages.get(), key.get()) : nullptr;
    if (!text) {
        if (key && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
        return -1;
    }
    rt::Ref cls = rt::global(Lib::kValueError);
    rt::Ref message = cls ? rt::steal(PyUnicode_FromFormat("%s returned an error:%U.", Lib::kName, text)) : rt::Ref();
    if (message) rt::raise_new(cls.get(), message.get());
    return -1;
}

// Turns a library result and the status in stats[3] into the module's
// exception through rt::handle_status: 0 when nothing was raised, -1 with the
// exception set.  Native code may call it without holding the interpreter.
template <class Lib>
int handle_errors(int ok, int64_t status) {
    const int outcome = !ok && status == 0 ? kFailedWithStatusOK : static_cast<int>(status);
    return rt::handle_status(outcome, translate_outcome<Lib>, ok ? Py_True : Py_False, RT_HERE);
}

// ---------------------------------------------------------------------------
// Statistics record and default knobs.

struct StatsFromArrayArgs {
    static constexpr char kParams[] = "cls, stats";
    RT_POSITIONS(cls, stats);
};

// from_array(cls, stats): int() of items 0..6, passed to cls by keyword.
inline PyObject* stats_from_array(PyObject* const* args, PyObject*) {
    using P = StatsFromArrayArgs;
    PyObject* record = rt::record_from_items(args[P::cls], args[P::stats], kStatsFields).release();
    return record ? record : RT_FAIL();
}

// np.<name>(*args, dtype=dtype)
inline rt::Ref np_call(const char* name, std::initializer_list<PyObject*> args, PyObject* dtype) {
    rt::Ref np = rt::global("np");
    rt::Ref fn = np ? rt::attr(np.get(), name) : rt::Ref();
    if (!fn) return nullptr;
    return rt::call(fn.get(), args, {{"dtype", dtype}});
}

// np.<type_name>, for a dtype argument.
inline rt::Ref np_type(const char* type_name) {
    rt::Ref np = rt::global("np");
    return np ? rt::attr(np.get(), type_name) : rt::Ref();
}

// np.zeros(20, dtype=np.double) filled with the library's defaults.
template <class Lib>
rt::Ref default_knobs() {
    rt::Ref dtype = np_type("double");
    rt::Ref size = rt::steal(PyLong_FromSsize_t(kKnobsSize));
    rt::Ref knobs = dtype && size ? np_call("zeros", {size.get()}, dtype.get()) : rt::Ref();
    if (!knobs) return nullptr;
    rt::Vec<double> view;
    if (!acquire_made(knobs.get(), kKnobsSize, "knobs", view)) return nullptr;
    Lib::set_defaults(view.data());
    return knobs;
}

template <class Lib>
PyObject* get_defaults(PyObject* const*, PyObject*) {
    rt::Ref knobs = default_knobs<Lib>();
    if (!knobs) return RT_FAIL();
    rt::Ref result = rt::steal(PyDict_New());
    if (!result) return RT_FAIL();
    // Items of the array, so the values are NumPy float64 scalars.
    const char* keys[] = {"dense_row_thresh", "dense_col_thresh", "aggressive"};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        rt::Ref value = rt::steal(PySequence_GetItem(knobs.get(), i));
        if (!value || PyDict_SetItemString(result.get(), keys[i], value.get()) < 0) return RT_FAIL();
    }
    if constexpr (Lib::kConstrained) {
        rt::Ref lu = rt::steal(PySequence_GetItem(knobs.get(), kOptLU));
        int is_lu = lu ? PyObject_IsTrue(lu.get()) : -1;
        rt::Ref name = is_lu < 0 ? rt::Ref() : rt::str(is_lu ? "lu" : "cholesky");
        if (!name || PyDict_SetItemString(result.get(), "opt_lu", name.get()) < 0) return RT_FAIL();
    }
    return result.release();
}

// ---------------------------------------------------------------------------
// Kernels.  The drivers always pass consistent arrays; these checks let the
// private kernels be called directly without the library reading or writing
// past an array, or being handed sizes its index type cannot hold.

template <class Int>
struct KernelArrays {
    rt::Vec<Int> Ap, Ai, perm, stats, constraints;
    rt::Vec<double> knobs;
};

template <class Int>
bool fits(int64_t value) {
    return value >= std::numeric_limits<Int>::min() && value <= std::numeric_limits<Int>::max();
}

// The library reports out-of-range sets with a status of its own; catching
// them here gives the reason in the message.
template <class Lib, class Int>
bool constraint_sets_ok(const rt::Vec<Int>& constraints, int64_t N) {
    const Py_ssize_t j = first_set_out_of_range(constraints, N);
    if (j < 0) return true;
    if (rt::Ref cls = rt::global(Lib::kValueError))
        PyErr_Format(cls.get(), "Constraints must lie in the range [0, N-1] = [0, %lld]; column %zd has constraint %lld.",
                     static_cast<long long>(N - 1), j, static_cast<long long>(constraints[j]));
    return false;
}

// The driver's checks of the sets (the kernels make them at their own
// places), with the module's texts.
template <class Lib, class Int>
bool constraints_ok(const rt::Vec<Int>& constraints, int64_t N) {
    return constraint_count_ok(constraints, N) && constraint_sets_ok<Lib>(constraints, N);
}

// What the arrays' sizes allow: checked first, since they cannot change once
// the arrays are held.
template <class Lib, class Int>
bool check_kernel_sizes(int64_t M, int64_t N, const KernelArrays<Int>& a, bool symmetric) {
    const std::pair<const rt::Vec<Int>*, const char*> required[] = {
        {&a.Ap, "Ap"}, {&a.Ai, "Ai"}, {&a.perm, "perm"}, {&a.stats, "stats"}};
    for (auto [view, name] : required)
        if (!rt::check_not_none(view->object(), name)) return false;
    if (!rt::check_not_none(a.knobs.object(), "knobs")) return false;
    // _symamd takes M only to ignore it.
    if ((!symmetric && !fits<Int>(M)) || !fits<Int>(N) || !fits<Int>(a.Ai.size())) {
        PyErr_SetString(PyExc_ValueError, "M, N and the length of Ai must fit in the index type of the arrays.");
        return false;
    }
    if (a.knobs.size() < kKnobsSize || a.stats.size() < kStatsSize) {
        PyErr_SetString(PyExc_ValueError, "knobs and stats must have at least 20 entries.");
        return false;
    }
    if (Lib::kConstrained && !constraint_count_ok(a.constraints, N)) return false;
    // A negative size is the library's to report (it does so before reading
    // any array); the unsymmetric kernel's work-length check refuses it first.
    if (N < 0 || (!symmetric && M < 0)) return true;
    if (a.Ap.size() <= N || a.perm.size() <= N) {
        PyErr_SetString(PyExc_ValueError, "Ap and perm must have N + 1 entries.");
        return false;
    }
    return true;
}

// The library walks Ai[Ap[j]:Ap[j+1]] column by column and stops at the first
// decreasing pointer or nonzero Ap[0], and checks the row indices; bounding
// every pointer by the length of Ai keeps those walks inside the array.  The
// other faults are the library's to report.
inline constexpr csc::FaultText kApFaults[] = {
    {csc::kPointerPastEntries, "Ai must have at least Ap[N] entries (no entry of Ap may exceed len(Ai))."},
};

// What the arrays hold: checked after the last piece of Python code a call
// runs, right before the library reads them.
template <class Lib, class Int>
bool check_kernel_contents(int64_t N, const KernelArrays<Int>& a) {
    // Every library entry reads its thresholds through a float-to-integer
    // conversion, which has no defined result for NaN.
    if (std::isnan(a.knobs[kDenseRow]) || std::isnan(a.knobs[kDenseCol])) {
        PyErr_SetString(PyExc_ValueError, "The dense row and column thresholds in knobs must not be NaN.");
        return false;
    }
    if (N < 0) return true;
    if (!csc::check_indptr(static_cast<size_t>(N), a.Ap.data(), static_cast<size_t>(a.Ai.size()), kApFaults))
        return false;
    return !Lib::kConstrained || constraint_sets_ok<Lib>(a.constraints, N);
}

// The library reads Ap and Ai (the symmetric kernel), or the copies of them,
// the knobs and the constraints while it fills perm and stats; the
// unsymmetric kernel also copies Ap into perm and then reads the knobs.
template <class Int>
bool check_outputs_apart(const KernelArrays<Int>& a) {
    using rt::bytes_of;
    // What the library reads, perm last: perm is checked against the others,
    // then stats against them all.
    const rt::Named read[] = {{bytes_of(a.Ap), "Ap"},
                              {bytes_of(a.Ai), "Ai"},
                              {bytes_of(a.constraints), "constraints"},
                              {bytes_of(a.knobs), "knobs"},
                              {bytes_of(a.perm), "perm"}};
    const rt::Named stats[] = {{bytes_of(a.stats), "stats"}};
    const std::span<const rt::Named> inputs(read);
    return rt::check_apart(inputs.last(1), inputs.first(4), rt::kApartFromOthersText) &&
           rt::check_apart(stats, inputs, rt::kApartFromOthersText);
}

// The knobs as the library gets them: the thresholds lowered where their
// count would overflow (see dense_threshold::for_library); the caller's
// array stays as it was.  The unsymmetric orderings scale the row threshold
// by sqrt(N) and the column threshold by sqrt(min(M, N)); the symmetric ones
// read only the row threshold, scaled by at most sqrt(N).
template <class Int>
struct LibraryKnobs {
    double values[kKnobsSize];

    LibraryKnobs(const rt::Vec<double>& knobs, int64_t M, int64_t N, bool symmetric) {
        std::copy_n(knobs.data(), kKnobsSize, values);
        values[kDenseRow] = dense_threshold::for_library<Int>(values[kDenseRow], N);
        values[kDenseCol] = dense_threshold::for_library<Int>(values[kDenseCol], symmetric ? N : std::min(M, N));
    }
};

// Converts the arguments in parameter order; M is 0 for a kernel without it.
template <class P, class Int>
bool acquire_kernel_args(PyObject* const* args, int64_t* M, int64_t* N, KernelArrays<Int>& a) {
    *M = 0;
    if constexpr (requires { P::M; })
        if (!rt::to_int64(args[P::M], M)) return false;
    if (!rt::to_int64(args[P::N], N)) return false;
    if (!a.Ap.acquire(args[P::Ap]) || !a.Ai.acquire(args[P::Ai]) || !a.perm.acquire(args[P::perm]) ||
        !a.knobs.acquire(args[P::knobs]) || !a.stats.acquire(args[P::stats]))
        return false;
    if constexpr (requires { P::constraints; })
        if (!a.constraints.acquire(args[P::constraints])) return false;
    return true;
}

// _colamd / _ccolamd (M, N, Ap, Ai, perm, knobs, stats[, constraints]).
template <class Lib, class Int>
PyObject* unsymmetric_kernel(PyObject* const* args, PyObject*) {
    int64_t M, N;
    KernelArrays<Int> a;
    if (!acquire_kernel_args<typename Lib::UnsymmetricKernelArgs>(args, &M, &N, a)) return RT_FAIL();
    if (!check_kernel_sizes<Lib, Int>(M, N, a, false)) return RT_FAIL();

    const Py_ssize_t nnz = a.Ai.size();
    size_t recommended = Lib::template recommended<Int>(static_cast<Int>(nnz), static_cast<Int>(M),
                                                        static_cast<Int>(N));
    if (recommended == 0) {
        PyErr_SetString(PyExc_ValueError, "Recommended Alen is zero: one of {A.nnz, M, N} is erroneous.");
        return RT_FAIL();
    }
    // A length the index type cannot hold would reach the library truncated.
    if (recommended > static_cast<size_t>(std::numeric_limits<Int>::max())) {
        PyErr_SetString(PyExc_ValueError, "Recommended Alen does not fit in the index type of the arrays.");
        return RT_FAIL();
    }
    const Int Alen = static_cast<Int>(recommended);
    if (Alen < nnz) {
        if (rt::Ref cls = rt::global(Lib::kBaseError)) PyErr_SetString(cls.get(), "Recommended Alen is less than nnz.");
        return RT_FAIL();
    }
    rt::Ref itype = np_type(sizeof(Int) == 4 ? "int32" : "int64");
    rt::Ref length = rt::steal(PyLong_FromLongLong(Alen));
    rt::Ref work_array = itype && length ? np_call("zeros", {length.get()}, itype.get()) : rt::Ref();
    if (!work_array) return RT_FAIL();
    rt::Vec<Int> Ai_work;
    if (!acquire_made(work_array.get(), Alen, "work", Ai_work)) return RT_FAIL();
    // The library writes the work array while it reads perm, stats and the
    // constraints; the copies into it must not overwrite what they read.
    using rt::bytes_of;
    if (!rt::check_apart({{bytes_of(Ai_work), "The work array made through np"}},
                         {{bytes_of(a.Ap), "Ap"}, {bytes_of(a.Ai), "Ai"}, {bytes_of(a.perm), "perm"},
                          {bytes_of(a.knobs), "knobs"}, {bytes_of(a.stats), "stats"},
                          {bytes_of(a.constraints), "constraints"}}))
        return RT_FAIL();
    // The work array is made through the module's `np`, which may run Python
    // code: what the arrays hold is checked only now.
    if (!check_kernel_contents<Lib, Int>(N, a) || !check_outputs_apart(a)) return RT_FAIL();
    std::copy_n(a.Ai.data(), nnz, Ai_work.data());
    // perm[:] = Ap, with the copy rules of array views: an extent-1 source
    // broadcasts, any other mismatch is refused.
    if (a.Ap.size() == 1) {
        std::fill_n(a.perm.data(), a.perm.size(), a.Ap[0]);
    } else if (a.Ap.size() != a.perm.size()) {
        PyErr_Format(PyExc_ValueError, "got differing extents in dimension 0 (got %zd and %zd)", a.perm.size(),
                     a.Ap.size());
        return RT_FAIL();
    } else {
        std::copy_n(a.Ap.data(), a.Ap.size(), a.perm.data());
    }
    LibraryKnobs<Int> knobs(a.knobs, M, N, false);
    int ok = Lib::template order<Int>(static_cast<Int>(M), static_cast<Int>(N), Alen, Ai_work.data(), a.perm.data(),
                                      knobs.values, a.stats.data(), a.constraints.data());
    if (handle_errors<Lib>(ok, a.stats[kStatusEntry]) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

// _symamd (M, N, Ap, Ai, perm, knobs, stats) / _csymamd (N, Ap, ..., constraints).
template <class Lib, class Int>
PyObject* symmetric_kernel(PyObject* const* args, PyObject*) {
    int64_t M, N;
    KernelArrays<Int> a;
    if (!acquire_kernel_args<typename Lib::SymmetricKernelArgs>(args, &M, &N, a)) return RT_FAIL();
    if (!check_kernel_sizes<Lib, Int>(M, N, a, true) || !check_kernel_contents<Lib, Int>(N, a) ||
        !check_outputs_apart(a))
        return RT_FAIL();
    LibraryKnobs<Int> knobs(a.knobs, M, N, true);
    int ok = Lib::template symmetric_order<Int>(static_cast<Int>(N), a.Ai.data(), a.Ap.data(), a.perm.data(),
                                                knobs.values, a.stats.data(), a.constraints.data());
    if (handle_errors<Lib>(ok, a.stats[kStatusEntry]) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

// The implementations of the two type-generic kernels.
template <class Lib>
constexpr auto unsymmetric_kernels() {
    return index_variants([]<class Int>() { return &unsymmetric_kernel<Lib, Int>; });
}
template <class Lib>
constexpr auto symmetric_kernels() {
    return index_variants([]<class Int>() { return &symmetric_kernel<Lib, Int>; });
}

// ---------------------------------------------------------------------------
// Driver.

// The threshold as the library stores it: rounded to single precision, so
// that the same knob means the same in every entry point.  NaN is refused: the
// library turns the threshold into an integer count.
inline bool threshold_knob(PyObject* value, const char* name, double* out) {
    double v;
    if (!rt::to_double(value, &v)) return false;
    if (std::isnan(v)) {
        PyErr_Format(PyExc_ValueError, "%s must not be NaN.", name);
        return false;
    }
    *out = dense_threshold::single_precision(v);
    return true;
}

// A shortcut's answer under constraint sets: the columns stably by set, after
// the main path's conversion and checks of the sets.
template <class Lib>
rt::Ref order_shortcut_by_set(PyObject* constraints, Py_ssize_t N, PyObject* use_int32_flag, PyObject* out_dtype) {
    auto check = [&]<class Int>(const rt::Vec<Int>& view) { return constraints_ok<Lib>(view, N); };
    int use_int32 = rt::truth(use_int32_flag);
    rt::Ref sets = use_int32 < 0 ? rt::Ref() : convert_constraints(constraints, out_dtype, use_int32, "asarray", "C", check);
    if (!sets) return nullptr;
    return order_by_set(sets.get(), N, out_dtype, use_int32, check);
}

template <class Lib>
PyObject* driver(PyObject* const* args, PyObject*) {
    using P = typename Lib::DriverArgs;
    PyObject* const constraints_in = constraints_argument<P>(args);
    int symmetric = rt::truth(args[P::is_symmetric]);
    if (symmetric < 0) return RT_FAIL();
    int return_info = rt::truth(args[P::return_info]);
    if (return_info < 0) return RT_FAIL();

    // Only the pattern is ordered: values of any numeric type are taken.  The
    // symmetric orderings read A's rows as its columns' neighbours: A is
    // square, as for amd.
    CscInput in;
    if (!read_csc_input(args[P::A],
                        {.require_square = bool(symmetric), .pattern_only = true,
                         .is_symmetric = symmetric ? Py_True : Py_False},
                        in))
        return RT_FAIL();
    const rt::Ref& A = in.A;
    PyObject* out_dtype = in.itype.get();
    rt::Ref rows = rt::steal(PySequence_GetItem(in.shape.get(), 0));
    rt::Ref cols = rt::steal(PySequence_GetItem(in.shape.get(), 1));
    const Py_ssize_t M = in.nrow, N = in.ncol;
    if (!rows || !cols) return RT_FAIL();

    // Trivial shapes: answered without the library and without examining
    // any setting; constraint sets still order the columns.
    Py_ssize_t nnz = 0;
    if (M > 0 && N > 0) {
        rt::Ref nnz_obj = rt::attr(A.get(), "nnz");
        if (!nnz_obj || !rt::to_ssize(nnz_obj.get(), &nnz)) return RT_FAIL();
    }
    const bool identity = N > 0 && (M == 0 || nnz == 0 || (!symmetric && M == 1));
    if (N == 0 || identity || N == 1) {
        rt::Ref result;
        if (constraints_in != Py_None) {
            result = order_shortcut_by_set<Lib>(constraints_in, N, in.use_int32.get(), out_dtype);
        } else if (N == 0) {
            rt::Ref empty = rt::steal(PyList_New(0));
            result = empty ? np_call("array", {empty.get()}, out_dtype) : rt::Ref();
        } else if (identity) {
            result = np_call("arange", {cols.get()}, out_dtype);
        } else {
            rt::Ref one = rt::steal(PyLong_FromLong(1));
            result = one ? np_call("zeros", {one.get()}, out_dtype) : rt::Ref();
        }
        return result ? result.release() : RT_FAIL();
    }

    rt::Ref knobs = default_knobs<Lib>();
    if (!knobs) return RT_FAIL();
    {
        rt::Vec<double> knobs_view;
        if (!acquire_made(knobs.get(), kKnobsSize, "knobs", knobs_view)) return RT_FAIL();
        if (args[P::dense_row_thresh] != Py_None &&
            !threshold_knob(args[P::dense_row_thresh], "dense_row_thresh", &knobs_view[kDenseRow]))
            return RT_FAIL();
        if (args[P::dense_col_thresh] != Py_None &&
            !threshold_knob(args[P::dense_col_thresh], "dense_col_thresh", &knobs_view[kDenseCol]))
            return RT_FAIL();
        if (args[P::aggressive] != Py_None) {
            int on = rt::truth(args[P::aggressive]);
            if (on < 0) return RT_FAIL();
            knobs_view[kAggressive] = on ? 1.0 : 0.0;
        }
        if constexpr (Lib::kConstrained) {
            PyObject* opt_lu = args[P::opt_lu];
            if (opt_lu != Py_None) {
                rt::Ref lu = rt::str("lu"), cholesky = rt::str("cholesky");
                if (!lu || !cholesky) return RT_FAIL();
                int is_lu = PyObject_RichCompareBool(opt_lu, lu.get(), Py_EQ);
                int is_cholesky = is_lu == 0 ? PyObject_RichCompareBool(opt_lu, cholesky.get(), Py_EQ) : 0;
                if (is_lu < 0 || is_cholesky < 0) return RT_FAIL();
                if (!is_lu && !is_cholesky) {
                    PyErr_SetString(PyExc_ValueError, "opt_lu must be either 'lu' or 'cholesky'.");
                    return RT_FAIL();
                }
                knobs_view[kOptLU] = is_lu ? 1.0 : 0.0;
            }
        }
    }
    rt::Ref constraints = rt::borrow(Py_None);
    if (constraints_in != Py_None) {
        constraints = convert_constraints(constraints_in, out_dtype, in.int32, "asarray", "C",
                                          [&]<class Int>(const rt::Vec<Int>& view) {
                                              return constraints_ok<Lib>(view, N);
                                          });
        if (!constraints) return RT_FAIL();
    }

    rt::Ref perm_size = rt::steal(PyLong_FromSsize_t(N + 1));
    rt::Ref stats_size = rt::steal(PyLong_FromSsize_t(kStatsSize));
    if (!perm_size || !stats_size) return RT_FAIL();
    rt::Ref perm = np_call("zeros", {perm_size.get()}, out_dtype);
    rt::Ref stats = perm ? np_call("zeros", {stats_size.get()}, out_dtype) : rt::Ref();
    // Each look-up only once the one before succeeded: an attribute read with
    // an exception pending may clear it (CPython 3.11's type lookup does).
    rt::Ref indptr = stats ? rt::attr(A.get(), "indptr") : rt::Ref();
    rt::Ref indices = indptr ? rt::attr(A.get(), "indices") : rt::Ref();
    rt::Ref kernel = indices ? rt::global(symmetric ? Lib::kSymmetricKernel : Lib::kKernel) : rt::Ref();
    if (!kernel) return RT_FAIL();
    rt::Ref done;
    if constexpr (Lib::kConstrained) {
        if (symmetric)
            done = rt::call(kernel.get(), {cols.get(), indptr.get(), indices.get(), perm.get(), knobs.get(),
                                           stats.get(), constraints.get()});
        else
            done = rt::call(kernel.get(), {rows.get(), cols.get(), indptr.get(), indices.get(), perm.get(),
                                           knobs.get(), stats.get(), constraints.get()});
    } else {
        done = rt::call(kernel.get(),
                        {rows.get(), cols.get(), indptr.get(), indices.get(), perm.get(), knobs.get(), stats.get()});
    }
    if (!done) return RT_FAIL();

    // The ordering is a view of perm's first N entries (entry N is workspace).
    rt::Ref head = rt::steal(PySequence_GetSlice(perm.get(), 0, N));
    rt::Ref np = rt::global("np");
    rt::Ref q = head && np ? rt::call_method(np.get(), "asarray", {head.get()}) : rt::Ref();
    if (!q) return RT_FAIL();
    if (!return_info) return q.release();
    rt::Ref record_cls = rt::global(Lib::kStatsClass);
    rt::Ref from_array = record_cls ? rt::attr(record_cls.get(), "from_array") : rt::Ref();
    rt::Ref record = from_array ? rt::call(from_array.get(), {stats.get()}) : rt::Ref();
    PyObject* pair = record ? PyTuple_Pack(2, q.get(), record.get()) : nullptr;
    return pair ? pair : RT_FAIL();
}

// The public functions: forward everything to the driver by keyword.
template <class Lib, bool Symmetric>
PyObject* public_function(PyObject* const* args, PyObject*) {
    using P = std::conditional_t<Symmetric, typename Lib::SymmetricPublicArgs, typename Lib::UnsymmetricPublicArgs>;
    rt::Ref base = rt::global(Lib::kDriver);
    if (!base) return RT_FAIL();
    PyObject* symmetric = Symmetric ? Py_True : Py_False;
    rt::Ref result;
    if constexpr (!Lib::kConstrained) {
        result = rt::call(base.get(), {args[P::A]},
                          {{"is_symmetric", symmetric},
                           {"dense_row_thresh", args[P::dense_row_thresh]},
                           {"dense_col_thresh", args[P::dense_col_thresh]},
                           {"aggressive", args[P::aggressive]},
                           {"return_info", args[P::return_info]}});
    } else {
        PyObject* opt_lu = Py_None;
        if constexpr (requires { P::opt_lu; }) opt_lu = args[P::opt_lu];
        result = rt::call(base.get(), {args[P::A]},
                          {{"constraints", args[P::constraints]},
                           {"is_symmetric", symmetric},
                           {"dense_row_thresh", args[P::dense_row_thresh]},
                           {"dense_col_thresh", args[P::dense_col_thresh]},
                           {"aggressive", args[P::aggressive]},
                           {"opt_lu", opt_lu},
                           {"return_info", args[P::return_info]}});
    }
    return result ? result.release() : RT_FAIL();
}

// ---------------------------------------------------------------------------
// Start-up pieces shared by both modules.

template <class Lib>
bool def_exceptions(rt::Init& init) {
    std::string base = std::string("Base class for ") + Lib::kName + " errors.";
    std::string value = std::string("Raised when ") + Lib::kName + " encounters a value error.";
    std::string memory = std::string("Raised when ") + Lib::kName + " runs out of memory.";
    std::string internal = std::string("Raised when ") + Lib::kName + " encounters an internal error.";
    return rt::def_exception(init, Lib::kBaseError, {PyExc_Exception}, base.c_str()) &&
           rt::def_exception(init, Lib::kValueError, {rt::global_borrowed(Lib::kBaseError), PyExc_ValueError},
                             value.c_str()) &&
           rt::def_exception(init, Lib::kMemoryError, {rt::global_borrowed(Lib::kBaseError), PyExc_MemoryError},
                             memory.c_str()) &&
           rt::def_exception(init, Lib::kInternalError,
                             {rt::global_borrowed(Lib::kBaseError), PyExc_RuntimeError}, internal.c_str());
}

// The record class documentation, {LIB} and {lib} naming the library.
inline constexpr char kStatsDocTemplate[] = R"(Information statistics returned by the {LIB} algorithm.

This class wraps the contents of the ``stats`` array returned by the
``{lib}`` routine of the library in a Python dataclass.

Attributes
----------
N_rows_ignored : int
    Number of dense or empty rows ignored in the ordering.
N_cols_ignored : int
    Number of dense or empty columns ignored in the ordering.
Ncmpa : int
    Number of garbage collections performed.
status : int
    Status of the ordering: 0 is OK, 1 means that the input had unsorted
    columns or duplicate entries; a non-zero status makes :func:`{lib}`
    raise the exception that interprets it.

The remaining fields take different meanings depending on ``status``:

info1 : int
    * status 0: highest numbered column that is unsorted or has duplicate
      entries.
    * -3: ``n_row``, the number of rows.
    * -4: ``n_col``, the number of columns.
    * -5: ``nnz``, equal to ``p[n_col]``.
    * -6: ``p[0]``.
    * -7: the required ``Alen``.
    * -8: the column with a negative number of entries.
    * -9: the column with a row index out of bounds.
info2 : int
    * status 0: last seen duplicate or unsorted row index.
    * -7: the actual ``Alen``.
    * -9: the bad row index.
info3 : int
    * status 0: number of duplicate or unsorted row indices.
    * -9: ``n_row``, the number of rows.

Notes
-----
The field descriptions are adapted from the library source file
``{lib}.c`` [#{lib}_fields]_.

.. versionadded:: 0.1.0

References
----------
.. [#{lib}_fields] ``{lib}.c``,
   https://github.com/DrTimothyAldenDavis/SuiteSparse/blob/dev/{LIB}/Source/{lib}.c
)";

// The record class, with from_array annotated by the quoted type names.
template <class Lib>
bool def_stats_record(rt::Init& init, const rt::FuncSpec& from_array_spec) {
    rt::Ref from_array = rt::make_function(from_array_spec);
    std::string returns = std::string("'") + Lib::kStatsClass + "'";
    if (!from_array ||
        !rt::set_annotations(from_array.get(), {{"stats", "'np.ndarray'"}, {"return", returns.c_str()}}))
        return false;
    const std::string doc = rt::substitute(kStatsDocTemplate, {{"{LIB}", Lib::kName}, {"{lib}", Lib::klib}});
    return init.bind(Lib::kStatsClass, rt::make_frozen_dataclass(Lib::kStatsClass, doc.c_str(), kStatsFields,
                                                                 {{"from_array", from_array.get()}}));
}

// intro = head + the module's current reftag + tail.
inline PyObject* join_intro(const char* head, const char* reftag_attr, const char* tail) {
    rt::Ref reftag = rt::global(reftag_attr);
    rt::Ref text = reftag ? rt::steal(PyObject_Str(reftag.get())) : rt::Ref();
    return text ? PyUnicode_FromFormat("%s%U%s", head, text.get(), tail) : nullptr;
}

// One keyword of a docstring template: a module attribute, or a literal text.
struct DocArg {
    const char* key;
    const char* attr;
    const char* text = nullptr;
};

// function.__doc__ = template.format(**pieces), pieces looked up now.
inline bool fill_doc(const char* function, const char* template_name, std::initializer_list<DocArg> pieces) {
    rt::Ref kwargs = rt::steal(PyDict_New());
    if (!kwargs) return false;
    for (const DocArg& piece : pieces) {
        rt::Ref value = piece.attr ? rt::global(piece.attr) : rt::str(piece.text);
        if (!value || PyDict_SetItemString(kwargs.get(), piece.key, value.get()) < 0) return false;
    }
    rt::Ref func = rt::global(function);
    return func && rt::fill_doc(func.get(), template_name, kwargs.get());
}

#ifdef MORLAX_TEST_HOOKS
// Test builds only: `_testing.handle_errors(ok, status)` reaches the status
// translation with statuses the library cannot be made to report on demand.
struct HandleErrorsArgs {
    static constexpr char kParams[] = "ok, status";
    RT_POSITIONS(ok, status);
};

template <class Lib>
PyObject* handle_errors_hook(PyObject* const* args, PyObject*) {
    using P = HandleErrorsArgs;
    int ok;
    int64_t status;
    if (!rt::to_int(args[P::ok], &ok) || !rt::to_int64(args[P::status], &status)) return RT_FAIL();
    if (handle_errors<Lib>(ok, status) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}
#endif

}  // namespace morlax::column_ordering
