// UMFControl and UMFInfo: named records over the library's Control (20
// doubles) and Info (90 doubles) arrays.  Every entry is stored as a double
// in the library's own order, so the arrays are handed to the library by
// address; reads convert by the field's kind.
#include "umfpack/umfpack.hpp"
#include "runtime/record_type.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

namespace morlax::umfpack {

// Each row gives a field name, its position in the library's Control array, its kind and its doc
// text. The position, not the row's place in the table, decides where the value lives; the row
// order decides only the order of g_control_index, and so the order of iteration, the repr and the
// generated Attributes section.
const FieldDef kControlFields[20] = {
    {"print_level", UMFPACK_PRL, Kind::Int,
     "Verbosity of the library's printing: 0 prints nothing, higher values print more. Default is 1."},
    {"dense_row", UMFPACK_DENSE_ROW, Kind::Float, "Threshold parameter of the dense-row test. Default is 0.2."},
    {"dense_col", UMFPACK_DENSE_COL, Kind::Float, "Threshold parameter of the dense-column test. Default is 0.2."},
    {"blas3_block_size", UMFPACK_BLOCK_SIZE, Kind::Int, "Block size of Level-3 BLAS operations. Default is 32."},
    {"strategy", UMFPACK_STRATEGY, Kind::Strategy, "Factorization strategy. Default is 'auto'."},
    {"ordering_method", UMFPACK_ORDERING, Kind::Ordering, "Fill-reducing ordering. Default is 'amd'."},
    {"fixQ", UMFPACK_FIXQ, Kind::Int,
     "-1: Q may change during the numeric factorization; 0: automatic (Q changes only under the unsymmetric "
     "strategy); 1: Q does not change. Default is 0."},
    {"amd_dense", UMFPACK_AMD_DENSE, Kind::Int,
     "Rows and columns of A + A' with more than max(16, amd_dense * sqrt(n)) entries are ignored by the AMD "
     "pre-ordering. Default is 10."},
    {"aggressive", UMFPACK_AGGRESSIVE, Kind::Bool, "Aggressive absorption in AMD. Default is True."},
    {"singletons", UMFPACK_SINGLETONS, Kind::Bool, "Remove singletons before factorizing. Default is True."},
    {"pivot_tol", UMFPACK_PIVOT_TOLERANCE, Kind::Float,
     "Relative pivot tolerance of partial pivoting with row interchanges: 1.0 is true partial pivoting, 0 or "
     "less accepts any nonzero pivot. Default is 0.1."},
    {"alloc_init", UMFPACK_ALLOC_INIT, Kind::Float,
     "Estimated initial memory of the numeric factorization. Default is 0.7."},
    {"sym_pivot_tol", UMFPACK_SYM_PIVOT_TOLERANCE, Kind::Float,
     "Relative pivot tolerance of the symmetric strategy. Default is 0.001."},
    {"row_scale", UMFPACK_SCALE, Kind::Scale, "Row scaling. Default is 'sum'."},
    {"front_alloc_init", UMFPACK_FRONT_ALLOC_INIT, Kind::Float,
     "Estimated initial memory of the frontal matrices. Default is 0.5."},
    {"droptol", UMFPACK_DROPTOL, Kind::Float,
     "Drop tolerance for small entries of L and U. Default is 0.0 (no dropping)."},
    {"ir_steps", UMFPACK_IRSTEP, Kind::Int, "Number of iterative refinement steps. Default is 2."},
    {"compiled_with_blas", UMFPACK_COMPILED_WITH_BLAS, Kind::Bool,
     "Whether the library was built with BLAS; read-only."},
    {"sym_thresh", UMFPACK_STRATEGY_THRESH_SYM, Kind::Float,
     "Threshold for choosing the symmetric strategy. Default is 0.3."},
    {"nnzdiag_thresh", UMFPACK_STRATEGY_THRESH_NNZDIAG, Kind::Float,
     "Threshold on the number of diagonal entries for choosing the unsymmetric strategy. Default is 0.9."},
};

// Positions are the Info array slots, written as numbers. The row order groups fields by phase, so
// n_col at slot 16 follows n_row at slot 1, and iteration and the repr follow rows, not slots.
// Slots 51 to 55 and 87 to 89 have no row, which is why there are 82 rows for 90 slots.
const FieldDef kInfoFields[82] = {
    {"status", 0, Kind::Int, "status of the last UMFPACK call"},
    {"n_row", 1, Kind::Int, "number of rows"},
    {"n_col", 16, Kind::Int, "number of columns"},
    {"nz", 2, Kind::Int, "number of entries of the matrix"},
    {"size_of_unit", 3, Kind::Int, "size of a memory unit in bytes"},
    {"size_of_int", 4, Kind::Int, "size of a 32-bit index in bytes"},
    {"size_of_long", 5, Kind::Int, "size of a 64-bit index in bytes"},
    {"size_of_pointer", 6, Kind::Int, "size of a pointer in bytes"},
    {"size_of_entry", 7, Kind::Int, "size of a matrix entry (real or complex) in bytes"},
    {"ndense_row", 8, Kind::Int, "number of dense rows"},
    {"nempty_row", 9, Kind::Int, "number of empty rows"},
    {"ndense_col", 10, Kind::Int, "number of dense columns"},
    {"nempty_col", 11, Kind::Int, "number of empty columns"},
    {"symbolic_defrag", 12, Kind::Int, "memory compactions during the analysis"},
    {"symbolic_peak_memory", 13, Kind::Int, "peak memory of the analysis"},
    {"symbolic_size", 14, Kind::Int, "size of the analysis in units"},
    {"symbolic_time", 15, Kind::Float, "analysis time in seconds"},
    {"symbolic_walltime", 17, Kind::Float, "analysis wall-clock time in seconds"},
    {"strategy_used", 18, Kind::Strategy, "strategy used"},
    {"ordering_used", 19, Kind::Ordering, "ordering used"},
    {"qfixed", 31, Kind::Bool, "whether the column permutation Q was fixed"},
    {"diag_preferred", 32, Kind::Bool, "whether diagonal pivoting was preferred"},
    {"pattern_symmetry", 33, Kind::Float, "symmetry of the pattern of S (the matrix without dense rows and columns)"},
    {"nz_a_plus_at", 34, Kind::Int, "entries of S + S' off the diagonal"},
    {"nzdiag", 35, Kind::Int, "entries on the diagonal of S"},
    {"symmetric_lunz", 36, Kind::Int, "entries of L + U under the AMD ordering"},
    {"symmetric_flops", 37, Kind::Int, "floating-point operations of the factorization under the AMD ordering"},
    {"symmetric_ndense", 38, Kind::Int, "dense rows and columns of S + S'"},
    {"symmetric_dmax", 39, Kind::Int, "largest column count of L under AMD"},
    {"col_singletons", 56, Kind::Int, "column singletons"},
    {"row_singletons", 57, Kind::Int, "row singletons"},
    {"n2", 58, Kind::Int, "order of S"},
    {"s_symmetric", 59, Kind::Int, "1 if S is square and symmetrically permuted"},
    {"numeric_size_estimate", 20, Kind::Int, "estimated size of the numeric factorization in units"},
    {"peak_memory_estimate", 21, Kind::Int, "estimated peak memory of the numeric factorization"},
    {"flops_estimate", 22, Kind::Int, "estimated floating-point operations of the factorization"},
    {"lnz_estimate", 23, Kind::Int, "estimated entries of L"},
    {"unz_estimate", 24, Kind::Int, "estimated entries of U"},
    {"variable_init_estimate", 25, Kind::Int, "estimated initial size of the numeric memory"},
    {"variable_peak_estimate", 26, Kind::Int, "estimated peak size of the numeric memory"},
    {"variable_final_estimate", 27, Kind::Int, "estimated final size of the numeric memory"},
    {"max_front_size_estimate", 28, Kind::Int, "estimated largest frontal matrix size"},
    {"max_front_nrows_estimate", 29, Kind::Int, "estimated largest number of rows of a frontal matrix"},
    {"max_front_ncols_estimate", 30, Kind::Int, "estimated largest number of columns of a frontal matrix"},
    {"numeric_size", 40, Kind::Int, "size of the numeric factorization in units"},
    {"peak_memory", 41, Kind::Int, "peak memory of analysis and numeric factorization"},
    {"flops", 42, Kind::Int, "floating-point operations of the factorization"},
    {"lnz", 43, Kind::Int, "entries of L"},
    {"unz", 44, Kind::Int, "entries of U"},
    {"variable_init", 45, Kind::Int, "initial size of the numeric memory"},
    {"variable_peak", 46, Kind::Int, "peak size of the numeric memory"},
    {"variable_final", 47, Kind::Int, "final size of the numeric memory"},
    {"max_front_size", 48, Kind::Int, "largest frontal matrix size"},
    {"max_front_nrows", 49, Kind::Int, "largest number of rows of a frontal matrix"},
    {"max_front_ncols", 50, Kind::Int, "largest number of columns of a frontal matrix"},
    {"numeric_defrag", 60, Kind::Int, "memory compactions during the numeric factorization"},
    {"numeric_realloc", 61, Kind::Int, "memory reallocations"},
    {"numeric_costly_realloc", 62, Kind::Int, "costly memory reallocations"},
    {"compressed_pattern", 63, Kind::Int, "integers in the LU pattern"},
    {"lu_entries", 64, Kind::Int, "numerical entries of L and U"},
    {"numeric_time", 65, Kind::Float, "numeric factorization time in seconds"},
    {"nz_udiag", 66, Kind::Int, "nonzero entries on the diagonal of U"},
    {"rcond", 67, Kind::Float,
     "ratio of the smallest to the largest pivot magnitude, min(abs(diag(U))) / max(abs(diag(U))) of the scaled "
     "matrix, or 0 when the diagonal of U is all zero: a cheap proxy for the reciprocal condition number, not an "
     "estimate of it; it reads the pivots only and can be far off (an ill-conditioned matrix may have pivots of "
     "one size and a ratio near 1, and then no warning)"},
    {"was_scaled", 68, Kind::Scale, "row scaling used"},
    {"rsmin", 69, Kind::Float, "smallest row maximum or row sum, by the scaling"},
    {"rsmax", 70, Kind::Float, "largest row maximum or row sum, by the scaling"},
    {"umin", 71, Kind::Float, "smallest absolute diagonal entry of U"},
    {"umax", 72, Kind::Float, "largest absolute diagonal entry of U"},
    {"alloc_init_used", 73, Kind::Float, "initial allocation used, as a fraction of the numeric memory"},
    {"forced_updates", 74, Kind::Int, "forced updates during the numeric factorization"},
    {"numeric_walltime", 75, Kind::Float, "numeric factorization wall-clock time in seconds"},
    {"noff_diag", 76, Kind::Int, "off-diagonal pivots"},
    {"all_lnz", 77, Kind::Int, "entries of L before dropping"},
    {"all_unz", 78, Kind::Int, "entries of U before dropping"},
    {"nzdropped", 79, Kind::Int, "dropped entries of L and U"},
    {"ir_taken", 80, Kind::Int, "iterative refinement steps taken"},
    {"ir_attempted", 81, Kind::Int, "iterative refinement steps attempted"},
    {"omega1", 82, Kind::Float, "first sparse backward error estimate"},
    {"omega2", 83, Kind::Float, "second sparse backward error estimate"},
    {"solve_flops", 84, Kind::Int, "floating-point operations of the solve"},
    {"solve_time", 85, Kind::Float, "solve time in seconds"},
    {"solve_walltime", 86, Kind::Float, "solve wall-clock time in seconds"},
};

namespace {

// The library's marker for an Info entry it did not compute.
constexpr double kEmpty = -1.0;

// Indexed by library position and filled by ready_record_types from kControlFields; it decides how
// each stored double is read and what a write accepts.
Kind g_control_kind[UMFPACK_CONTROL];
// Every slot is first set to Float, and the named rows then overwrite their own kinds.
Kind g_info_kind[UMFPACK_INFO];

// Enumerated kinds (Strategy, Scale, Ordering) are documented as "str" because they read and write
// by name.
const char* type_word(Kind k) {
    switch (k) {
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::Bool: return "bool";
        default: return "str";
    }
}

// The tables of an enumerated kind, {code: name} or {name: code}; null for
// the other kinds.
PyObject* enum_table(Kind k, bool names) {
    switch (k) {
        case Kind::Strategy: return (names ? g_strategy_names : g_strategy_codes).get();
        case Kind::Scale: return (names ? g_scale_names : g_scale_codes).get();
        case Kind::Ordering: return (names ? g_ordering_names : g_ordering_codes).get();
        default: return nullptr;
    }
}
// The names table (code to name) is used when reading and the codes table (name to code) when
// writing; both are null for the non-enumerated kinds.
PyObject* names_table(Kind k) { return enum_table(k, true); }
PyObject* codes_table(Kind k) { return enum_table(k, false); }

// A stored double read by its field's kind.
PyObject* read_entry(double value, Kind kind, bool empty_reads_none) {
    switch (kind) {
        // PyLong_FromDouble truncates toward zero, so a stored 2.7 reads back as 2, and it raises
        // for NaN or an infinity; that is why control_setattro refuses non-finite int settings.
        case Kind::Int: return PyLong_FromDouble(value);
        case Kind::Float: return PyFloat_FromDouble(value);
        // Any nonzero value reads True, including NaN and the -1 empty marker.
        case Kind::Bool: return PyBool_FromLong(value != 0.0);
        default: break;
    }
    // The lookup key is a float, which still finds an int key of equal value, because Python
    // hashes 1.0 and 1 alike.
    rt::Ref key = rt::steal(PyFloat_FromDouble(value));
    if (!key) return nullptr;
    PyObject* name = PyDict_GetItemWithError(names_table(kind), key.get());
    if (name) return Py_NewRef(name);
    if (PyErr_Occurred()) return nullptr;
    // Entries the library never wrote hold its "empty" marker.
    if (empty_reads_none && value == kEmpty) Py_RETURN_NONE;
    // A code with no name raises KeyError with the code as a float. For Info, -1 has already been
    // handled above, so only other unknown codes get here; for Control, even -1 raises.
    PyErr_SetObject(PyExc_KeyError, key.get());
    return nullptr;
}

// Raise AttributeError "<prefix> object has no attribute '<name>'" with the
// failed lookup's KeyError as context.
void raise_no_attribute(const char* prefix, PyObject* name) {
    // The KeyError(name) exists only to serve as the context of the AttributeError, mirroring a
    // failed dictionary lookup.
    rt::Ref key_error = rt::steal(PyObject_CallOneArg(PyExc_KeyError, name));
    rt::Ref message = rt::steal(PyUnicode_FromFormat("%s object has no attribute '%S'", prefix, name));
    // If either object cannot be made, the allocation's own error stays set and no AttributeError
    // is raised.
    if (!key_error || !message) return;
    rt::raise_with_context(PyExc_AttributeError, message.get(), key_error.get());
}

// Index of a field, or -1 with AttributeError (prefix names the class).
int field_index(PyObject* table, PyObject* name, const char* prefix) {
    // A non-str name never reaches the dict and goes straight to AttributeError. %S in
    // raise_no_attribute then formats it with str().
    PyObject* index = PyUnicode_Check(name) ? PyDict_GetItemWithError(table, name) : nullptr;
    if (!index) {
        if (!PyErr_Occurred()) raise_no_attribute(prefix, name);
        return -1;
    }
    // The values come from index_table, which stores small library positions, so narrowing to int
    // is exact.
    return static_cast<int>(PyLong_AsLong(index));
}

// _PyType_Name gives the part after the last dot of tp_name, for example "UMFInfo" from
// "morlax.umfpack.UMFInfo"; for a subclass it gives the subclass's own name.
const char* class_name(PyObject* self) { return _PyType_Name(Py_TYPE(self)); }

// The field `name` of a record: its entry of `data`, read by its kind.
template <size_t N>
PyObject* read_field(PyObject* name, const char* prefix, PyObject* table, const double (&data)[N],
                     const Kind (&kinds)[N], bool empty_reads_none) {
    int index = field_index(table, name, prefix);
    // Every index stored in a table comes from rows of the same field set, so it lies below N. For
    // example, the largest Info slot, 86, is below 90.
    return index < 0 ? nullptr : read_entry(data[index], kinds[index], empty_reads_none);
}

// ---- shared record behaviour -------------------------------------------------

// Iteration: (name, getattr(record, name)) for each name of the index table.
PyObject* record_iter_next(PyObject* state, Py_ssize_t i) {
    // state is the pair (record, names tuple) built by record_iter, and i is the position reached.
    // Past the last name the function returns null without setting an error.
    PyObject* names = PyTuple_GET_ITEM(state, 1);
    if (i >= PyTuple_GET_SIZE(names)) return nullptr;
    PyObject* name = PyTuple_GET_ITEM(names, i);
    // getattr goes through the type's getattro, so a subclass that overrides a field shows its
    // override in the iteration too.
    rt::Ref value = rt::steal(PyObject_GetAttr(PyTuple_GET_ITEM(state, 0), name));
    if (!value) return nullptr;
    return PyTuple_Pack(2, name, value.get());
}

// Makes a generator of (name, value) pairs. The names are snapshotted as a tuple when iteration
// starts, so each iteration is independent.
PyObject* record_iter(PyObject* self, PyObject* table, const char* qualname) {
    // PyDict_Keys returns keys in insertion order, which is the row order of the field table.
    rt::Ref names = rt::steal(PyDict_Keys(table));
    rt::Ref names_tuple = names ? rt::steal(PyList_AsTuple(names.get())) : rt::Ref();
    rt::Ref state = names_tuple ? rt::steal(PyTuple_Pack(2, self, names_tuple.get())) : rt::Ref();
    if (!state) return nullptr;
    return rt::make_generator("__iter__", qualname, state.get(), record_iter_next, __FILE__, __LINE__).release();
}

// "<Class>(\n    name=value,\n    ...\n)" over the record's own iteration.
PyObject* record_repr(PyObject* self) {
    // The repr reuses the record's iteration, so fields appear in table order; for example a
    // default UMFControl starts "UMFControl(\n    print_level=1,".
    rt::Ref it = rt::steal(PyObject_GetIter(self));
    rt::Ref items = rt::steal(PyList_New(0));
    if (!it || !items) return nullptr;
    while (rt::Ref pair = rt::steal(PyIter_Next(it.get()))) {
        rt::Ref parts[2];
        if (!rt::unpack(pair.get(), 2, parts)) return nullptr;
        // %S prints the name bare and %R prints the value's repr, so enumerated fields appear
        // quoted, for example strategy='auto'.
        rt::Ref item = rt::steal(PyUnicode_FromFormat("%S=%R", parts[0].get(), parts[1].get()));
        if (!item || PyList_Append(items.get(), item.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    rt::Ref separator = rt::str(",\n    ");
    rt::Ref body = separator ? rt::steal(PyUnicode_Join(separator.get(), items.get())) : rt::Ref();
    if (!body) return nullptr;
    return PyUnicode_FromFormat("%s(\n    %U\n)", class_name(self), body.get());
}

// Attribute reads: the type's own attributes, then the record's field
// through `read`.
template <PyObject* (*read)(PyObject*, PyObject*)>
PyObject* record_getattro(PyObject* self, PyObject* name) {
    // Attributes of the type itself, such as report or __class__, take precedence over fields.
    // Only an AttributeError falls through to the field lookup; any other error propagates
    // unchanged.
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return read(self, name);
}

struct GetattrArgs {
    static constexpr char kParams[] = "self, name";
    RT_POSITIONS(self, name);
};

// __getattr__(self, name): the field through `read`.
template <PyObject* (*read)(PyObject*, PyObject*)>
PyObject* record_getattr_impl(PyObject* const* args, PyObject*) {
    using P = GetattrArgs;
    // The explicit __getattr__ method reads through the same function as the getattro fallback, so
    // both give the same result and the same errors.
    PyObject* found = read(args[P::self], args[P::name]);
    return found ? found : RT_FAIL();
}

// ---- UMFControl ----------------------------------------------------------------

PyObject* control_read(PyObject* self, PyObject* name) {
    // Passing false means a Control entry holding an unknown enumerated code raises KeyError
    // instead of reading as None. The error prefix is the fixed name "UMFControl", even for
    // subclasses.
    return read_field(name, "UMFControl", g_control_index.get(), reinterpret_cast<Control*>(self)->data,
                      g_control_kind, false);
}

int control_setattro(PyObject* self, PyObject* name, PyObject* value) {
    // A null value means deletion, which is left to the generic machinery; fields themselves have
    // no delete path here.
    if (!value) return PyObject_GenericSetAttr(self, name, nullptr);
    // An unknown name raises AttributeError here, and control_init turns that into KeyError for
    // keyword arguments.
    int index = field_index(g_control_index.get(), name, class_name(self));
    if (index < 0) return -1;
    double stored;
    const Kind kind = g_control_kind[index];
    // Enumerated settings accept only a name from the codes table; for example
    // strategy="symmetric" stores UMFPACK_STRATEGY_SYMMETRIC as a double.
    if (PyObject* codes = codes_table(kind)) {
        // The value is used directly as the dict key, so an unhashable value fails with TypeError
        // from the lookup.
        PyObject* code = PyDict_GetItemWithError(codes, value);
        if (!code) {
            if (PyErr_Occurred()) return -1;
            rt::Ref key_error = rt::steal(PyObject_CallOneArg(PyExc_KeyError, value));
            // format(value, "") gives the value's display form for the message.
            rt::Ref shown = rt::format_spec(value, "");
            // Listing a dict gives its keys, which are the accepted names in table order.
            rt::Ref keys = rt::steal(PySequence_List(codes));
            rt::Ref message = shown && keys ? rt::steal(PyUnicode_FromFormat("Invalid value for %U: %U. Expected one of %R",
                                                                             name, shown.get(), keys.get()))
                                            : rt::Ref();
            if (!key_error || !message) return -1;
            // The ValueError carries KeyError(value) as its context, like a failed mapping lookup.
            rt::raise_with_context(PyExc_ValueError, message.get(), key_error.get());
            return -1;
        }
        // The code is stored as a double, since every Control entry is a double in the library's
        // array.
        stored = PyFloat_AsDouble(code);
        // "obsolete" is kept in the codes table so that a stored obsolete code still reads back as
        // a name, but assigning it is refused.
        if (kind == Kind::Strategy && stored == UMFPACK_STRATEGY_OBSOLETE) {
            PyErr_SetString(PyExc_ValueError, "'obsolete' value is, well, obsolete.");
            return -1;
        }
    } else if (index == UMFPACK_COMPILED_WITH_BLAS) {
        PyErr_Format(PyExc_AttributeError, "'%U' is read-only", name);
        return -1;
    } else if (!rt::to_double(value, &stored)) {
        return -1;
    } else if (kind == Kind::Int && !std::isfinite(stored)) {
        // An int setting reads back as an integer, which NaN and the
        // infinities have not: refused here, where the setting is named,
        // rather than by every later read.
        rt::Ref shown = rt::format_spec(value, "");
        // If formatting the value fails, that error is the one reported instead of the ValueError.
        if (shown)
            PyErr_Format(PyExc_ValueError, "Invalid value for %U: %U. Expected a finite number.", name, shown.get());
        return -1;
    }
    // The value is stored as given; for example ir_steps=2.7 is stored as 2.7 and reads back as 2
    // through PyLong_FromDouble.
    reinterpret_cast<Control*>(self)->data[index] = stored;
    return 0;
}

struct ControlInitArgs {
    static constexpr char kParams[] = "self, **kwargs";
    RT_POSITIONS(self);
};

// Every call first resets all entries to the library's defaults with umfpack_di_defaults, so
// calling __init__ again discards earlier settings.
PyObject* control_init_impl(PyObject* const* args, PyObject* kwargs) {
    PyObject* self = args[ControlInitArgs::self];
    umfpack_di_defaults(reinterpret_cast<Control*>(self)->data);
    if (!kwargs) Py_RETURN_NONE;
    // Settings are applied in keyword order. When one fails, the ones before it stay applied and
    // the rest are skipped.
    rt::Ref settings = rt::items(kwargs);
    if (!settings) return RT_FAIL();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(settings.get()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(PyTuple_GET_ITEM(settings.get(), i), 0);
        PyObject* value = PyTuple_GET_ITEM(PyTuple_GET_ITEM(settings.get(), i), 1);
        // Going through the instance's own tp_setattro means a subclass setter is honoured.
        if (Py_TYPE(self)->tp_setattro(self, name, value) == 0) continue;
        // A known name that fails, such as compiled_with_blas with its read-only AttributeError,
        // keeps its original error; only an AttributeError for an unknown name becomes a KeyError.
        // A negative result from PyDict_Contains is an error and also returns.
        int known = PyDict_Contains(g_control_index.get(), name);
        if (known != 0 || !PyErr_ExceptionMatches(PyExc_AttributeError)) return RT_FAIL();
        PyErr_Clear();
        rt::Ref keys = rt::steal(PySequence_List(g_control_index.get()));
        if (!keys) return RT_FAIL();
        rt::Ref message = rt::steal(PyUnicode_FromFormat("Invalid control parameter: %U. Expected one of %R", name,
                                                         keys.get()));
        // If the message cannot be built, its allocation error is the one left set.
        if (message) PyErr_SetObject(PyExc_KeyError, message.get());
        return RT_FAIL();
    }
    Py_RETURN_NONE;
}

const rt::FuncSpec kControlInit{"__init__", "UMFControl.__init__", ControlInitArgs::kParams, control_init_impl, RT_HERE,
                                rt::kExtMethod};
rt::ModuleRef g_control_init;  // the __init__ function object

// The tp_init slot delegates to the __init__ function object, so keyword parsing follows
// kControlInit's parameter spec.
int control_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return rt::call_init(g_control_init.get(), self, args, kwargs);
}

// Saves the current print level read through the attribute, sets it to 2 so the library prints
// everything, prints the report, then writes the saved level back.
PyObject* control_report_impl(PyObject* const* args, PyObject*) {
    PyObject* self = args[rt::SelfArgs::self];
    rt::Ref level = rt::attr(self, "print_level");
    int saved;
    // print_level is an Int field, so the attribute reads as a Python int that to_int can convert.
    if (!level || !rt::to_int(level.get(), &saved)) return RT_FAIL();
    rt::Ref two = rt::steal(PyLong_FromLong(2));
    if (!two || PyObject_SetAttrString(self, "print_level", two.get()) < 0) return RT_FAIL();
    // The report reads the Control entries, including the temporary print level of 2.
    umfpack_di_report_control(LibraryControl(reinterpret_cast<Control*>(self)->data).get());
    // The library prints through C stdio; flush so its text keeps its place
    // among what Python and other C code write to the same stream.
    std::fflush(stdout);
    // Writing the level back through the attribute goes through control_setattro, the same path a
    // user assignment takes.
    rt::Ref back = rt::steal(PyLong_FromLong(saved));
    if (!back || PyObject_SetAttrString(self, "print_level", back.get()) < 0) return RT_FAIL();
    Py_RETURN_NONE;
}

const char kControlReportDoc[] = R"(Print a report of the control structure to stdout.

This method shows more of UMFPACK's internal detail than the string
representation.

Notes
-----
The report temporarily sets the print level to 2 (print all information)
and restores the previous value afterwards, so the report always shows the
print level 2. Use ``UMFControl.print_level`` or ``print(UMFControl)`` to see
the actual level.

The report is printed by UMFPACK through the C standard output stream, not
through Python's ``sys.stdout``.
)";

// Installed on ControlType by install_record_methods, along with report below.
const rt::FuncSpec kControlGetattr{"__getattr__", "UMFControl.__getattr__", GetattrArgs::kParams,
                                   record_getattr_impl<control_read>, RT_HERE, rt::kExtMethod};
// The doc of this method is the one share_control_report_doc later copies to
// UMFFactor.report_control.
const rt::FuncSpec kControlReport{"report", "UMFControl.report", rt::SelfArgs::kParams, control_report_impl, RT_HERE,
                                  rt::kExtMethod, kControlReportDoc};

// ---- UMFInfo -------------------------------------------------------------------

PyObject* info_read(PyObject* self, PyObject* name) {
    // Passing true means an enumerated Info entry holding -1 reads as None, while numeric entries
    // still read -1 or -1.0.
    return read_field(name, class_name(self), g_info_index.get(), reinterpret_cast<Info*>(self)->data,
                      g_info_kind, true);
}

// Every assignment is refused, even to names that are not fields; only deletion is passed on to
// the generic machinery.
int info_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (!value) return PyObject_GenericSetAttr(self, name, nullptr);
    rt::Ref shown = rt::format_spec(name, "");
    if (shown) PyErr_Format(PyExc_AttributeError, "cannot assign to '%U'.", shown.get());
    return -1;
}

// tp_alloc zero-fills the new object, so a UMFInfo created directly holds 0.0 in every slot, not
// the -1 empty marker. Constructor arguments are ignored.
PyObject* info_new(PyTypeObject* type, PyObject*, PyObject*) { return type->tp_alloc(type, 0); }
// Accepts and ignores any arguments, so creating a UMFInfo never fails at initialisation.
int info_init(PyObject*, PyObject*, PyObject*) { return 0; }

// The 90 entries as a list of floats: the one value a pickle saves.
rt::Ref save_info(PyObject* self, bool*) {
    const double* data = reinterpret_cast<Info*>(self)->data;
    // A list with UMFPACK_INFO slots. PyList_SET_ITEM takes over each float, and if building stops
    // early the Ref frees the list, including its unfilled slots.
    rt::Ref values = rt::steal(PyList_New(UMFPACK_INFO));
    if (!values) return nullptr;
    for (int i = 0; i < UMFPACK_INFO; ++i) {
        PyObject* v = PyFloat_FromDouble(data[i]);
        if (!v) return nullptr;
        PyList_SET_ITEM(values.get(), i, v);
    }
    // The list is wrapped in a one-item tuple, which is the state restore_info later reads as
    // state[0].
    return rt::steal(PyTuple_Pack(1, values.get()));
}

// Restores the 90 entries from state[0], all or nothing.
bool restore_info(PyObject* self, PyObject* state) {
    // A state tuple with no items is refused before anything is read.
    if (PyTuple_GET_SIZE(state) < 1) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return false;
    }
    PyObject* values = PyTuple_GET_ITEM(state, 0);
    // Inputs that have a length are checked up front, so a list of 89 values fails without being
    // parsed. Inputs without a length, such as generators, raise TypeError here, which is cleared,
    // and they are then counted during iteration.
    Py_ssize_t known = PyObject_Size(values);
    if (known < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        PyErr_Clear();
    } else if (known < UMFPACK_INFO) {
        PyErr_Format(PyExc_IndexError, "not enough values found during array assignment, expected %zd, got %zd",
                     static_cast<Py_ssize_t>(UMFPACK_INFO), known);
        return false;
    } else if (known > UMFPACK_INFO) {
        PyErr_Format(PyExc_IndexError, "too many values found during array assignment, expected %zd",
                     static_cast<Py_ssize_t>(UMFPACK_INFO));
        return false;
    }
    // Values are parsed into scratch first, so a bad item partway through leaves the record's
    // entries untouched.
    double scratch[UMFPACK_INFO];
    rt::Ref it = rt::steal(PyObject_GetIter(values));
    if (!it) return false;
    Py_ssize_t n = 0;
    while (rt::Ref item = rt::steal(PyIter_Next(it.get()))) {
        // This guard covers inputs without a length. It runs before writing, so scratch is never
        // written past its 90 slots.
        if (n == UMFPACK_INFO) {
            PyErr_Format(PyExc_IndexError, "too many values found during array assignment, expected %zd",
                         static_cast<Py_ssize_t>(UMFPACK_INFO));
            return false;
        }
        if (!rt::to_double(item.get(), &scratch[n++])) return false;
    }
    // PyIter_Next also returns null when the iteration itself failed; this check keeps such a
    // failure from being read as a short input.
    if (PyErr_Occurred()) return false;
    if (n < UMFPACK_INFO) {
        PyErr_Format(PyExc_IndexError, "not enough values found during array assignment, expected %zd, got %zd",
                     static_cast<Py_ssize_t>(UMFPACK_INFO), n);
        return false;
    }
    // The record's entries are overwritten only after all 90 values have converted.
    std::copy(scratch, scratch + UMFPACK_INFO, reinterpret_cast<Info*>(self)->data);
    return true;
}

// Pickled as the 90 entries under the layout checksums, the first written by
// __reduce__; an instance dict goes along.
const rt::RecordPickling kInfoPickling{"_unpickle_UMFInfo",
                                       "type, checksum, state",
                                       {0x3a6eb07, 0xa17c9aa, 0x8d777f3},
                                       "data",
                                       1,
                                       save_info,
                                       restore_info,
                                       /*setstate_state_not_none=*/false,
                                       /*extra_state_needs_no_dict=*/false};

// Installed on InfoType by install_record_methods, together with the pickling support.
const rt::FuncSpec kInfoGetattr{"__getattr__", "UMFInfo.__getattr__", GetattrArgs::kParams,
                                record_getattr_impl<info_read>, RT_HERE, rt::kExtMethod};

// Class documentation, generated from the field tables so it cannot drift.
std::string g_info_doc, g_control_doc;

// Builds a numpydoc Attributes section with one "name : type" line per field, followed by its
// indented description.
std::string attributes_section(const FieldDef* fields, size_t n, bool capitalise) {
    std::string text = "Attributes\n----------\n";
    for (size_t i = 0; i < n; ++i) {
        std::string meaning = fields[i].meaning;
        // Info descriptions are lower-case phrases, so "number of rows" becomes "Number of rows."
        // here; Control descriptions are already full sentences and are used unchanged.
        if (capitalise && !meaning.empty()) meaning[0] = static_cast<char>(std::toupper(meaning[0]));
        if (capitalise && meaning.back() != '.') meaning += '.';
        // Each entry takes the form "n_row : int\n    Number of rows.\n", and enumerated kinds
        // show as "str".
        text += std::string(fields[i].name) + " : " + type_word(fields[i].kind) + "\n    " + meaning + "\n";
    }
    return text;
}

// The head of UMFInfo's docstring; ready_record_types appends the Attributes section generated
// from kInfoFields.
const char kInfoDocHead[] = R"(A data class to store UMFPACK info.

The record holds UMFPACK's Info array of 90 statistics, which the library
fills during the analysis, the numeric factorization, the solves and the
determinant query of the factor that owns the record. Fields are read-only.
Entries that the library did not compute hold -1 (enumerated fields then
read as None).

)";

// The head of UMFControl's docstring, followed by the Control Attributes section and
// kControlDocTail.
const char kControlDocHead[] = R"(The class used to manage UMFPACK control parameters.

Every setting starts at UMFPACK's default and may be given as a keyword
argument, e.g. ``UMFControl(strategy="symmetric", ir_steps=0)``, or assigned
as an attribute.  An int setting takes any finite number and reads back its
integer part; NaN and infinities are refused (ValueError) when they are set.
UMFPACK gets a value past the int32 range as the nearest end of that range,
which means the same (the largest block size, as many refinement steps as
help).  A float setting takes any number, NaN included, which UMFPACK reads
as that setting's default.

)";

// The closing Notes section, placed after the generated Control attributes.
const char kControlDocTail[] = R"(
Notes
-----
The names of the enumerated settings:

* ``strategy``: "auto" chooses automatically, "unsymmetric" orders the
  columns of A with COLAMD, "symmetric" orders A + A' with AMD.
* ``ordering_method``: "cholmod" uses AMD or COLAMD and then METIS, "amd"
  only AMD or COLAMD, "given" a user-provided ordering, "none" no ordering,
  "metis" METIS on A + A' or A'A, "best" tries AMD or COLAMD, METIS and
  NESDIS, "user" a user-provided ordering function, "metis_guard" METIS under
  the symmetric strategy and, under the unsymmetric one, METIS unless A has
  many dense rows (then COLAMD).
* ``row_scale``: "none" does not scale, "sum" divides each row by the sum of
  its absolute values, "max" by its largest absolute value.
)";

}  // namespace

// The records hold only their inline doubles and no references, so freeing the memory is all that
// deallocation has to do.
void record_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

// basicsize holds the doubles inline. PyType_GenericNew zero-fills, then control_init loads the
// defaults. Pickling is refused later by install_record_methods.
PyTypeObject ControlType = rt::static_type({
    .name = "morlax.umfpack.UMFControl",
    .basicsize = sizeof(Control),
    .new_ = PyType_GenericNew,
    .init = control_init,
    .dealloc = record_dealloc,
    .repr = record_repr,
    .str = rt::str_from_repr,
    .getattro = record_getattro<control_read>,
    .setattro = control_setattro,
    .iter = [](PyObject* self) { return record_iter(self, g_control_index.get(), "UMFControl.__iter__"); },
});

// Unlike UMFControl, a UMFInfo keeps whatever its memory holds from creation or unpickling,
// because its init does nothing.
PyTypeObject InfoType = rt::static_type({
    .name = "morlax.umfpack.UMFInfo",
    .basicsize = sizeof(Info),
    .new_ = info_new,
    .init = info_init,
    .dealloc = record_dealloc,
    .repr = record_repr,
    .str = rt::str_from_repr,
    .getattro = record_getattro<info_read>,
    .setattro = info_setattro,
    .iter = [](PyObject* self) { return record_iter(self, g_info_index.get(), "UMFInfo.__iter__"); },
});

// Must run before any record is read or documented. The kind tables come first, and tp_doc is set
// before PyType_Ready, which copies it into __doc__. The strings are globals, so c_str() stays
// valid.
bool ready_record_types(PyObject* module) noexcept {
    for (const FieldDef& f : kControlFields) g_control_kind[f.index] = f.kind;
    // The eight slots with no named field, 51 to 55 and 87 to 89, keep the Float kind; 82 named
    // fields plus 8 unnamed slots make 90.
    for (int i = 0; i < UMFPACK_INFO; ++i) g_info_kind[i] = Kind::Float;
    for (const FieldDef& f : kInfoFields) g_info_kind[f.index] = f.kind;
    g_info_doc = kInfoDocHead + attributes_section(kInfoFields, std::size(kInfoFields), true);
    g_control_doc = kControlDocHead + attributes_section(kControlFields, std::size(kControlFields), false) +
                    kControlDocTail;
    InfoType.tp_doc = g_info_doc.c_str();
    ControlType.tp_doc = g_control_doc.c_str();
    // PyModule_AddObjectRef adds its own reference, so the static type object is referenced by the
    // module without being transferred to it.
    if (PyType_Ready(&InfoType) < 0 || PyModule_AddObjectRef(module, "UMFInfo", (PyObject*)&InfoType) < 0)
        return false;
    if (PyType_Ready(&ControlType) < 0 ||
        PyModule_AddObjectRef(module, "UMFControl", (PyObject*)&ControlType) < 0)
        return false;
    // The __init__ function object is created only after ControlType is ready, and rt::set_owner
    // then ties it to that type.
    g_control_init = rt::make_function(kControlInit);
    if (!g_control_init) return false;
    rt::set_owner(g_control_init.get(), &ControlType);
    return true;
}

// Builds the lookup tables for both records: field name to library position, lists of int and bool
// field names, name-to-code and code-to-name tables for each enumerated kind, and per-record maps
// from enumerated field names to their code-to-name tables.
bool build_record_tables(rt::Init&) noexcept {
    auto index_table = [](const FieldDef* fields, size_t n) -> rt::Ref {
        rt::Ref table = rt::steal(PyDict_New());
        if (!table) return nullptr;
        for (size_t i = 0; i < n; ++i) {
            // The dict maps each field name to its library position, in the row order of the field
            // table.
            rt::Ref index = rt::steal(PyLong_FromLong(fields[i].index));
            if (!index || PyDict_SetItemString(table.get(), fields[i].name, index.get()) < 0) return nullptr;
        }
        return table;
    };
    auto name_list = [](const FieldDef* fields, size_t n, Kind kind) -> rt::Ref {
        rt::Ref list = rt::steal(PyList_New(0));
        if (!list) return nullptr;
        for (size_t i = 0; i < n; ++i) {
            if (fields[i].kind != kind) continue;
            rt::Ref name = rt::str(fields[i].name);
            if (!name || PyList_Append(list.get(), name.get()) < 0) return nullptr;
        }
        return list;
    };
    constexpr size_t ni = std::size(kInfoFields), nc = std::size(kControlFields);
    // The chain stops at the first failure. Tables assigned before it stay set, and false goes
    // back to exec_module.
    if (!(g_info_index = index_table(kInfoFields, ni)) ||
        !(g_info_int_fields = name_list(kInfoFields, ni, Kind::Int)) ||
        !(g_bool_fields = name_list(kInfoFields, ni, Kind::Bool)) ||
        !(g_control_index = index_table(kControlFields, nc)) ||
        !(g_control_int_fields = name_list(kControlFields, nc, Kind::Int)) ||
        !(g_control_bool_fields = name_list(kControlFields, nc, Kind::Bool)))
        return false;
    // "obsolete" is listed so that reading a stored obsolete code gives a name; control_setattro
    // refuses to set it.
    g_strategy_codes = rt::code_table({{"auto", UMFPACK_STRATEGY_AUTO},
                                       {"unsymmetric", UMFPACK_STRATEGY_UNSYMMETRIC},
                                       {"obsolete", UMFPACK_STRATEGY_OBSOLETE},
                                       {"symmetric", UMFPACK_STRATEGY_SYMMETRIC}});
    g_scale_codes =
        rt::code_table({{"none", UMFPACK_SCALE_NONE}, {"sum", UMFPACK_SCALE_SUM}, {"max", UMFPACK_SCALE_MAX}});
    g_ordering_codes = rt::code_table({{"cholmod", UMFPACK_ORDERING_CHOLMOD},
                                       {"amd", UMFPACK_ORDERING_AMD},
                                       {"given", UMFPACK_ORDERING_GIVEN},
                                       {"none", UMFPACK_ORDERING_NONE},
                                       {"metis", UMFPACK_ORDERING_METIS},
                                       {"best", UMFPACK_ORDERING_BEST},
                                       {"user", UMFPACK_ORDERING_USER},
                                       {"metis_guard", UMFPACK_ORDERING_METIS_GUARD}});
    // The inverse tables map code to name, and read_entry uses them to turn stored doubles back
    // into names.
    if (!(g_strategy_names = rt::inverse_table(g_strategy_codes.get())) ||
        !(g_scale_names = rt::inverse_table(g_scale_codes.get())) ||
        !(g_ordering_names = rt::inverse_table(g_ordering_codes.get())))
        return false;
    // Both maps share the same code-to-name tables; "O" adds a reference to each, so the globals
    // keep their own.
    g_control_enums = rt::steal(Py_BuildValue("{sOsOsO}", "strategy", g_strategy_names.get(), "row_scale",
                                              g_scale_names.get(), "ordering_method", g_ordering_names.get()));
    g_info_enums = rt::steal(Py_BuildValue("{sOsOsO}", "strategy_used", g_strategy_names.get(), "was_scaled",
                                           g_scale_names.get(), "ordering_used", g_ordering_names.get()));
    return g_control_enums && g_info_enums;
}

rt::Ref info_unpickle_function() noexcept { return rt::record_unpickle_function(&InfoType); }

// Adds __getattr__ to both types, pickling support to UMFInfo, report to UMFControl and a pickling
// refusal to UMFControl. Both finish_type calls run even if an install failed, and the result
// reflects the installs alone.
bool install_record_methods() noexcept {
    bool ok = rt::type_def(&InfoType, kInfoGetattr) && rt::install_record_pickling(&InfoType, kInfoPickling) &&
              rt::type_def(&ControlType, kControlGetattr) &&
              rt::type_def(&ControlType, kControlReport) &&
              rt::install_pickle_refusal(&ControlType, "no default __reduce__ due to non-trivial construction");
    rt::finish_type(&InfoType);
    rt::finish_type(&ControlType);
    return ok;
}

}  // namespace morlax::umfpack
