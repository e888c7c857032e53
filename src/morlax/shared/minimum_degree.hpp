// Shared body of the AMD and CAMD modules.  The two libraries have the same
// calling convention (CAMD adds a constraint array), the same Control and Info
// layouts and the same statistics record; each module supplies a traits type
// naming its library entries, classes, texts and parameter lists (PublicArgs,
// KernelArgs: structs of RT_POSITIONS, in the module's source so that they
// have internal linkage, which the compile-time check of a list with
// defaults needs under the sanitizers).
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
#include <limits>
#include <string>
#include <utility>

namespace morlax::minimum_degree {

inline constexpr Py_ssize_t kControlSize = 5;
inline constexpr Py_ssize_t kInfoSize = 20;

// Entries 0..13 of the library's Info array, in record field order.
inline constexpr rt::FieldSpec kInfoFields[] = {
    {"status", "int"}, {"N", "int"},        {"nz", "int"},           {"symmetry", "float"},
    {"nzdiag", "int"}, {"nz_A_plus_AT", "int"}, {"Ndense", "int"},   {"memory", "float"},
    {"Ncmpa", "int"},  {"Lnz", "int"},      {"Ndiv", "int"},         {"Nmultsubs_LDL", "int"},
    {"Nmultsubs_LU", "int"}, {"dmax", "int"},
};

// Docstring of the statistics record; {LIB} and {lib} name the library.
inline constexpr const char kInfoDocTemplate[] = R"(Information statistics returned by the {LIB} algorithm.

This class wraps the contents of the ``Info`` array filled by ``{lib}_order()``
into a dataclass.

Attributes
----------
status : int
    Return value of the ordering:

    * 0: OK
    * 1: OK, but the input pattern was jumbled (unsorted or duplicate
      row indices)
    * -1: out of memory
    * -2: the input matrix is invalid
N : int
    Number of rows and columns of A.
nz : int
    Number of entries of A.
symmetry : float
    Symmetry of the pattern of A, in [0, 1]: the number of off-diagonal
    entries A[i, j] for which A[j, i] is also an entry, divided by the number
    of off-diagonal entries.  For a sparse matrix ``A`` it is::

        B = abs(A) > 0; B.setdiag(0)
        S = B.multiply(B.T)
        symmetry = S.nnz / B.nnz

nzdiag : int
    Number of entries on the diagonal of A.
nz_A_plus_AT : int
    Number of off-diagonal entries of A + A.T.  It is at least nz - N (a
    symmetric pattern with a full diagonal) and at most 2 nz (a triangular
    pattern without diagonal).
Ndense : int
    Number of dense rows and columns, ignored by the ordering and placed last.
memory : float
    Memory used by the ordering, in bytes: about
    ``(1.2 * nz_A_plus_AT + 9 * N) * sizeof(int)``.
Ncmpa : int
    Number of garbage collections (workspace compressions).
Lnz : int
    Number of entries of the Cholesky factor L below the diagonal (an upper
    bound).
Ndiv : int
    Number of divisions of an LU or Cholesky factorization of A[p][:, p].
Nmultsubs_LDL : int
    Number of multiply-subtract pairs of an LDL' factorization.
Nmultsubs_LU : int
    Number of multiply-subtract pairs of an LU factorization without
    numerical pivoting.
dmax : int
    Largest number of entries in one column of L, diagonal included.

Notes
-----
The field descriptions follow the library's header, ``{lib}.h``.

.. versionadded:: 0.1.0

References
----------
.. [1] {LIB} header, https://github.com/DrTimothyAldenDavis/SuiteSparse/blob/dev/{LIB}/Include/{lib}.h
)";

inline std::string info_doc(const char* LIB, const char* lib) {
    return rt::substitute(kInfoDocTemplate, {{"{LIB}", LIB}, {"{lib}", lib}});
}

struct InfoFromArrayArgs {
    static constexpr char kParams[] = "cls, info";
    RT_POSITIONS(cls, info);
};

// from_array(cls, info): item i through int() or float(), passed by keyword.
inline PyObject* info_from_array(PyObject* const* args, PyObject*) {
    using P = InfoFromArrayArgs;
    PyObject* record = rt::record_from_items(args[P::cls], args[P::info], kInfoFields).release();
    return record ? record : RT_FAIL();
}

// The library defaults as {"dense_thresh": float, "aggressive": bool}.
template <class Lib>
PyObject* default_control(PyObject* const*, PyObject*) {
    rt::Ref np = rt::global("np");
    if (!np) return RT_FAIL();
    rt::Ref size = rt::steal(PyLong_FromSsize_t(kControlSize));
    rt::Ref float64 = np ? rt::attr(np.get(), "float64") : rt::Ref();
    rt::Ref empty = size && float64 ? rt::call_method(np.get(), "empty", {size.get(), float64.get()}) : rt::Ref();
    if (!empty) return RT_FAIL();
    rt::Vec<double> ctrl;
    if (!acquire_made(empty.get(), kControlSize, "Control", ctrl)) return RT_FAIL();
    Lib::defaults(ctrl.data());
    PyObject* result = Py_BuildValue("{s:d,s:O}", "dense_thresh", ctrl[0], "aggressive",
                                     ctrl[1] != 0.0 ? Py_True : Py_False);
    return result ? result : RT_FAIL();
}

// The library reads Ai[Ap[j]:Ap[j+1]] before it notices a decreasing Ap.  It
// checks the row indices itself, and refuses a positive Ap[0] before it reads
// a column: those faults are its to report.
inline constexpr csc::FaultText kApFaults[] = {
    {csc::kDecrease, "Ap must be non-decreasing."},
    {csc::kStartNegative | csc::kEndPastEntries, "Ap must lie within 0 .. len(Ai)."},
};

// Checks that let the private kernels be called directly without handing the
// library lengths it would read past (the caller has refused what the library
// refuses itself).
template <class Int>
bool check_pattern(Py_ssize_t n, const rt::Vec<Int>& Ap, const rt::Vec<Int>& Ai, const rt::Vec<Int>& p) {
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<Int>::max()) - 1) {
        PyErr_SetString(PyExc_ValueError, "N is too large for the index type of the arrays.");
        return false;
    }
    if (Ap.size() < n + 1 || p.size() < n) {
        PyErr_SetString(PyExc_ValueError, "Ap must have N + 1 entries and p N entries.");
        return false;
    }
    return n == 0 || csc::check_indptr(static_cast<size_t>(n), Ap.data(), static_cast<size_t>(Ai.size()), kApFaults);
}

// The library writes p and info while it still reads the pattern, the
// constraints and the Control array: an output over one of them would change
// what it reads mid-call (an index rewritten under it leads outside its work
// arrays).
template <class Int>
bool check_outputs_apart(const rt::Vec<Int>& Ap, const rt::Vec<Int>& Ai, const rt::Vec<Int>& p,
                         const rt::Vec<Int>& constraints, const rt::Vec<double>& ctrl, const rt::Vec<double>& info) {
    using rt::bytes_of;
    return rt::check_apart({{bytes_of(p), "p"}, {bytes_of(info), "info"}},
                           {{bytes_of(Ap), "Ap"}, {bytes_of(Ai), "Ai"}, {bytes_of(constraints), "constraints"},
                            {bytes_of(ctrl), "ctrl"}},
                           rt::kApartFromOthersText);
}

inline constexpr int kStatusOutOfMemory = -1;
inline constexpr int kStatusInvalid = -2;

// The module's translation of a library status: out of memory and an
// invalid matrix raise, any other status passes (1: a jumbled pattern,
// ordered all the same).  For an invalid matrix `info` is the tuple of the
// Info entries the library filled, for the message.  0 or -1, as
// rt::handle_status wants.
template <class Lib>
int translate_status(int status, PyObject* info) noexcept {
    if (status == kStatusOutOfMemory) {
        rt::raise_global(Lib::kMemoryError, Lib::kOutOfMemoryText);
        return -1;
    }
    if (status != kStatusInvalid) return 0;
    rt::Ref record_cls = rt::global(Lib::kInfoClass);
    rt::Ref from_array = record_cls ? rt::attr(record_cls.get(), "from_array") : rt::Ref();
    rt::Ref dump = from_array ? rt::call(from_array.get(), {info}) : rt::Ref();
    rt::Ref text = dump ? rt::format_spec(dump.get(), "") : rt::Ref();
    rt::Ref message = text ? rt::steal(PyUnicode_FromFormat("%s%U", Lib::kInvalidText, text.get())) : rt::Ref();
    rt::Ref cls = message ? rt::global(Lib::kInvalidError) : rt::Ref();
    if (cls) rt::raise_new(cls.get(), message.get());
    return -1;
}

// Every library status goes through here.  `info` holds the 20 Info entries
// the library filled; only a refusal reads them, into a tuple made before
// any Python code runs.
template <class Lib>
int handle_errors(int status, const double* info) {
    rt::Ref entries;
    if (status == kStatusInvalid) {
        entries = rt::steal(PyTuple_New(kInfoSize));
        for (Py_ssize_t i = 0; entries && i < kInfoSize; ++i) {
            PyObject* item = PyFloat_FromDouble(info[i]);
            if (!item) entries = nullptr;
            else PyTuple_SET_ITEM(entries.get(), i, item);
        }
        if (!entries) return -1;
    }
    return rt::handle_status(status, translate_status<Lib>, entries.get(), RT_HERE);
}

// The library indexes its work arrays with the sets: each in 0 .. N-1.
template <class Int>
bool constraint_sets_ok(const rt::Vec<Int>& constraints, Py_ssize_t n) {
    if (first_set_out_of_range(constraints, n) < 0) return true;
    PyErr_SetString(PyExc_ValueError, "Constraints must lie in 0 .. N-1.");
    return false;
}

// The main path's checks of the sets, with camd's texts.
template <class Int>
bool constraints_ok(const rt::Vec<Int>& constraints, Py_ssize_t n) {
    return constraint_count_ok(constraints, n) && constraint_sets_ok(constraints, n);
}

// Shared steps of the public ordering function up to the kernel call.
struct OrderingCall {
    rt::Ref A, use_int32, itype, ctrl, info, p;
    Py_ssize_t n = 0;
    PyObject* shortcut = nullptr;  // a finished result on the trivial paths
};

// A shortcut's answer under constraint sets: the nodes stably by set, after
// the main path's conversion and checks of the sets.
inline PyObject* order_shortcut_by_set(PyObject* constraints, const OrderingCall& c) {
    auto check = [&]<class Int>(const rt::Vec<Int>& view) { return constraints_ok(view, c.n); };
    int use_int32 = rt::truth(c.use_int32.get());
    rt::Ref sets = use_int32 < 0 ? rt::Ref()
                                 : convert_constraints(constraints, c.itype.get(), use_int32, "ascontiguousarray",
                                                       nullptr, check);
    if (!sets) return nullptr;
    return order_by_set(sets.get(), c.n, c.itype.get(), use_int32, check).release();
}

// Steps 1-9: validate, shortcuts, Control (thresholds through `round`), Info,
// p.  `constraints` is camd's argument (None for amd), looked at only on the
// shortcuts: the main path converts it after the settings.
template <class Lib>
bool prepare(PyObject* A_in, PyObject* constraints, PyObject* dense_thresh, PyObject* aggressive, OrderingCall& c) {
    // Only the pattern is ordered: values of any numeric type are taken.
    CscInput in;
    if (!read_csc_input(A_in, {.require_square = true, .pattern_only = true}, in)) return false;
    c.A = in.A;
    c.use_int32 = in.use_int32;
    c.itype = in.itype;
    c.n = in.nrow;
    rt::Ref rows = rt::steal(PySequence_GetItem(in.shape.get(), 0));
    if (!rows) return false;
    rt::Ref np = rt::global("np");
    if (!np) return false;
    // Trivial shapes: answered without the library and without examining
    // any setting; constraint sets still order the nodes.
    if (c.n == 0 && constraints != Py_None) {
        c.shortcut = order_shortcut_by_set(constraints, c);
        return c.shortcut != nullptr;
    }
    if (c.n == 0) {
        rt::Ref empty = rt::steal(PyList_New(0));
        rt::Ref array = rt::attr(np.get(), "array");
        if (!empty || !array) return false;
        c.shortcut = rt::call(array.get(), {empty.get()}, {{"dtype", c.itype.get()}}).release();
        return c.shortcut != nullptr;
    }
    rt::Ref nnz = rt::attr(c.A.get(), "nnz");
    if (!nnz) return false;
    rt::Ref zero = rt::steal(PyLong_FromLong(0));
    int empty_pattern = zero ? PyObject_RichCompareBool(nnz.get(), zero.get(), Py_EQ) : -1;
    if (empty_pattern < 0) return false;
    if (empty_pattern && constraints != Py_None) {
        c.shortcut = order_shortcut_by_set(constraints, c);
        return c.shortcut != nullptr;
    }
    if (empty_pattern) {
        rt::Ref arange = rt::attr(np.get(), "arange");
        if (!arange) return false;
        c.shortcut = rt::call(arange.get(), {rows.get()}, {{"dtype", c.itype.get()}}).release();
        return c.shortcut != nullptr;
    }

    rt::Ref float64 = rt::attr(np.get(), "double");
    rt::Ref ctrl_size = rt::steal(PyLong_FromSsize_t(kControlSize));
    if (!float64 || !ctrl_size) return false;
    c.ctrl = rt::call_method(np.get(), "empty", {ctrl_size.get(), float64.get()});
    if (!c.ctrl) return false;
    {
        rt::Vec<double> ctrl;
        if (!acquire_made(c.ctrl.get(), kControlSize, "Control", ctrl)) return false;
        Lib::defaults(ctrl.data());
        if (dense_thresh != Py_None) {
            double value;
            if (!rt::to_double(dense_thresh, &value)) return false;
            // The library turns the threshold into an integer count.
            if (std::isnan(value)) {
                PyErr_SetString(PyExc_ValueError, "dense_thresh must not be NaN.");
                return false;
            }
            ctrl[0] = Lib::kSinglePrecisionThreshold ? dense_threshold::single_precision(value) : value;
        }
        if (aggressive != Py_None) {
            int on = rt::truth(aggressive);
            if (on < 0) return false;
            ctrl[1] = on ? 1.0 : 0.0;
        }
    }
    rt::Ref info_size = rt::steal(PyLong_FromSsize_t(kInfoSize));
    if (!info_size) return false;
    c.info = rt::call_method(np.get(), "zeros", {info_size.get(), float64.get()});
    if (!c.info) return false;
    rt::Ref empty = rt::attr(np.get(), "empty");
    if (!empty) return false;
    c.p = rt::call(empty.get(), {rows.get()}, {{"dtype", c.itype.get()}});
    return bool(c.p);
}

// Step 11: p, or (p, Info record) when requested.
template <class Lib>
PyObject* finish(OrderingCall& c, PyObject* return_info) {
    int want = rt::truth(return_info);
    if (want < 0) return nullptr;
    if (!want) return c.p.release();
    rt::Ref cls = rt::global(Lib::kInfoClass);
    rt::Ref from_array = cls ? rt::attr(cls.get(), "from_array") : rt::Ref();
    rt::Ref record = from_array ? rt::call(from_array.get(), {c.info.get()}) : rt::Ref();
    if (!record) return nullptr;
    return PyTuple_Pack(2, c.p.get(), record.get());
}

template <class Lib>
PyObject* ordering_impl(PyObject* const* args, PyObject*) {
    using P = typename Lib::PublicArgs;
    OrderingCall c;
    PyObject* const constraints_in = constraints_argument<P>(args);
    if (!prepare<Lib>(args[P::A], constraints_in, args[P::dense_thresh], args[P::aggressive], c)) return RT_FAIL();
    if (c.shortcut) return c.shortcut;
    rt::Ref n = rt::steal(PyLong_FromSsize_t(c.n));
    rt::Ref indptr = rt::attr(c.A.get(), "indptr");
    rt::Ref indices = rt::attr(c.A.get(), "indices");
    if (!n || !indptr || !indices) return RT_FAIL();
    rt::Ref constraints = rt::borrow(Py_None);
    if (constraints_in != Py_None) {
        int use_int32 = rt::truth(c.use_int32.get());
        if (use_int32 < 0) return RT_FAIL();
        constraints = convert_constraints(constraints_in, c.itype.get(), use_int32, "ascontiguousarray", nullptr,
                                          [&]<class Int>(const rt::Vec<Int>& view) { return constraints_ok(view, c.n); });
        if (!constraints) return RT_FAIL();
    }
    rt::Ref order = rt::global(Lib::kKernel);
    if (!order) return RT_FAIL();
    rt::Ref none = Lib::kHasConstraints
                       ? rt::call(order.get(), {n.get(), indptr.get(), indices.get(), c.p.get(), c.ctrl.get(),
                                                c.info.get(), constraints.get()})
                       : rt::call(order.get(), {n.get(), indptr.get(), indices.get(), c.p.get(), c.ctrl.get(),
                                                c.info.get()});
    if (!none) return RT_FAIL();
    PyObject* result = finish<Lib>(c, args[P::return_info]);
    return result ? result : RT_FAIL();
}

// Control and Info: checked on every path, since the library fills all 20
// Info entries even when it refuses the rest of its arguments.
inline bool check_control_info(const rt::Vec<double>& ctrl, const rt::Vec<double>& info) {
    if ((!ctrl.is_none() && ctrl.size() < kControlSize) || (!info.is_none() && info.size() < kInfoSize)) {
        PyErr_SetString(PyExc_ValueError, "ctrl must have 5 entries and info 20 entries.");
        return false;
    }
    if (!ctrl.is_none() && std::isnan(ctrl[0])) {
        PyErr_SetString(PyExc_ValueError, "The dense threshold in ctrl must not be NaN.");
        return false;
    }
    return true;
}

// The private kernel _amd_order(N, Ap, Ai, p, ctrl, info) /
// _camd_order(..., constraints), its parameter list Lib::KernelArgs.  Every
// conversion (and so every piece of Python code an argument may run) comes
// first; the checks then see the arrays exactly as the library will.
template <class Lib, class Int>
PyObject* kernel_impl(PyObject* const* args, PyObject*) {
    using P = typename Lib::KernelArgs;
    Py_ssize_t n;
    rt::Vec<Int> Ap, Ai, p, constraints;
    rt::Vec<double> ctrl, info;
    if (!rt::to_ssize(args[P::N], &n) || !Ap.acquire(args[P::Ap]) || !Ai.acquire(args[P::Ai]) ||
        !p.acquire(args[P::p]) || !ctrl.acquire(args[P::ctrl]) || !info.acquire(args[P::info]))
        return RT_FAIL();
    if constexpr (Lib::kHasConstraints) {
        if (!constraints.acquire(args[P::constraints]) || !constraint_count_ok(constraints, n)) return RT_FAIL();
    }
    if (!check_control_info(ctrl, info) || !check_outputs_apart(Ap, Ai, p, constraints, ctrl, info))
        return RT_FAIL();
    // A missing array or a negative N is the library's to refuse: it reports
    // an invalid matrix before it reads any array but Control.
    const bool refused = n < 0 || Ap.is_none() || Ai.is_none() || p.is_none();
    if (!refused) {
        if (!check_pattern(n, Ap, Ai, p)) return RT_FAIL();
        if (Lib::kHasConstraints && !constraint_sets_ok(constraints, n)) return RT_FAIL();
    }
    // Without an Info array of the caller's the library fills a local one, so
    // that a refusal can still say what the library saw.
    double local_info[kInfoSize];
    double* info_out = info.is_none() ? local_info : info.data();
    // The library reads a copy of Control with the threshold lowered where
    // its count, scaled by sqrt(N), would overflow; the caller's array keeps
    // the value it was given.
    double control[kControlSize];
    if (!ctrl.is_none()) {
        std::copy_n(ctrl.data(), kControlSize, control);
        control[0] = dense_threshold::for_library<Int>(control[0], n);
    }
    // Only a refused call can carry an N outside the index type; any
    // negative value is refused alike.
    const Int order = static_cast<Int>(std::clamp<Py_ssize_t>(n, -1, std::numeric_limits<Int>::max()));
    int status = Lib::order(order, Ap.data(), Ai.data(), p.data(), ctrl.is_none() ? nullptr : control, info_out,
                            constraints.data());
    if (handle_errors<Lib>(status, info_out) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

// The module's top-level statements, in binding order.
template <class Lib>
int exec_statements(rt::Init& init) {
    RT_STMT(init, init.import_as("numpy", "np"));
    RT_STMT(init, init.from_import("dataclasses", "dataclass"));
    RT_STMT(init, init.from_import("utils", "validate_csc_input", 1));
    RT_STMT(init, init.bind_all(Lib::kAll));
    RT_STMT(init, rt::def_exception(init, Lib::kAll[0], {PyExc_Exception}, Lib::kErrorDocs[0]));
    RT_STMT(init, rt::def_exception(init, Lib::kAll[1], {rt::global_borrowed(Lib::kAll[0]), PyExc_ValueError},
                                    Lib::kErrorDocs[1]));
    RT_STMT(init, rt::def_exception(init, Lib::kAll[2], {rt::global_borrowed(Lib::kAll[0]), PyExc_MemoryError},
                                    Lib::kErrorDocs[2]));
    {
        rt::Ref from_array = rt::make_function(Lib::kFromArray);
        RT_STMT(init, from_array && rt::set_annotations(from_array.get(), {{"info", "'np.ndarray'"},
                                                                           {"return", Lib::kInfoAnnotation}}));
        RT_STMT(init, init.bind(Lib::kInfoClass,
                                rt::make_frozen_dataclass(Lib::kInfoClass, info_doc(Lib::kLib, Lib::klib).c_str(), kInfoFields,
                                                          {{"from_array", from_array.get()}})));
    }
    RT_STMT(init, rt::def(init, Lib::kPublic));
    {
        constexpr auto kernels = index_variants([]<class Int>() { return &kernel_impl<Lib, Int>; });
        RT_STMT(init, rt::def_generic(init, Lib::kKernelSpec, kernels));
    }
    RT_STMT(init, rt::def(init, Lib::kDefaultControl));
    RT_STMT(init, init.bind_test_registry({Lib::kPublic.name}));
    return 0;
}

}  // namespace morlax::minimum_degree
