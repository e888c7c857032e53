// morlax.cholmod: declarations shared by the module's sources.
//
// The module is split by subject: module.cpp (start-up, the exception family,
// the status translation, the native-level tables), bridge.cpp (headers over
// arrays, result wrappers, the converters published to morlax.spqr; declared
// in bridge.hpp), the CholeskyFactor sources factor.cpp (the object, its
// construction and lifetime, the type), factor_views.cpp (properties, repr
// and str), factor_numeric.cpp (numeric factorization, condition estimate),
// factor_solve.cpp (solving), factor_update.cpp (updates, downdates, row
// changes, re-analysis), factor_kind.cpp (change of kind, extraction),
// factor_state.cpp (the changes of the factor's state they share),
// factor_det.cpp (determinants, inverse) and functions.cpp (cho_factor,
// ldl_factor, cholesky, ldl, cho_solve), the analysis functions in
// symbolic.cpp, symbolic_front.cpp and symbolic_septree.cpp (declared in
// symbolic_lib.hpp), and test_hooks.cpp; kept_analysis.cpp holds the
// supernodal analysis a factor keeps (declared in kept_analysis.hpp),
// factor_bytes.hpp the sizes of a factor's arrays, which the benchmark reads
// too, and final_settings.hpp the settings every factorization writes, which
// the benchmark's C++ caller writes too.  The start-up in
// module.cpp calls into each part in the order of the module's top-level
// statements, and the parts read the module's native-level tables declared
// below.
#pragma once

#include "cholmod/bridge.hpp"
#include "cholmod/kept_analysis.hpp"
#include "shared/csc_input.hpp"

#include <cstdint>
#include <initializer_list>

namespace morlax::cholmod {

// Native-level tables (module tables, runtime/ref.hpp; module.cpp).
extern rt::ModuleRef g_supernodal_modes;  // "auto" -> 1, "simplicial" -> 0, "supernodal" -> 2
extern rt::ModuleRef g_solve_systems;     // "A" -> 0 ... "D" -> 6
extern rt::ModuleRef g_orderings;         // "default" -> None ... "postordered" -> 6
extern rt::ModuleRef g_ordering_names;    // code -> name, without "default" and "best"

// The text of the library's overflow status (module.cpp's status table),
// with which the refusals of sizes beyond its 32-bit index arithmetic that
// are made before it runs begin too.
inline constexpr char kOverflowText[] = "CHOLMOD encountered an integer overflow.";

// ---------------------------------------------------------------------------
// Start-up.

// factor.cpp: the CholeskyFactor type and its methods.
bool ready_factor_type(PyObject* module) noexcept;
bool def_factor_methods(rt::Init& init) noexcept;   // the methods, in their statement order
bool fill_update_docs(rt::Init& init) noexcept;     // update / downdate from _DOC_UPDATE_TEMPLATE (factor_update.cpp)
bool def_factor_functions(rt::Init& init) noexcept; // cho_factor, ldl_factor, cholesky, ldl, cho_solve (functions.cpp)

// The common of a CholeskyFactor (null, with TypeError, for other objects).
cholmod_common* factor_common(PyObject* obj) noexcept;

// symbolic.cpp: symbfact, etree, bisect, SeparatorTree, nesdis and metis, in
// this order.  Returns 0, or -1 after init.fail() with the exception set.
int exec_symbolic_statements(rt::Init& init);

#ifdef MORLAX_TEST_HOOKS
// Test builds only (test_hooks.cpp): binds the `_testing` hooks.
bool def_test_hooks(rt::Init& init) noexcept;
#endif

// ---------------------------------------------------------------------------
// The CholeskyFactor object, shared by the factor sources.  Its object fields
// are Ref slots (runtime/ref.hpp): None from allocation on, replaced by
// assignment.

struct FactorObject {
    PyObject_HEAD
    // The library objects, made by tp_new and destroyed by tp_dealloc, the
    // factor and the kept analysis first: the common is started by the
    // analysis (or the copy), and both are freed on it.
    CholmodCommon common;
    CholmodOwned<cholmod_factor> factor;
    // The supernodal analysis, with the pattern it was made for: every
    // factorization of a matrix that pattern holds starts from a copy of it
    // (factor_numeric.cpp).  Empty where the analysis is simplicial.
    KeptAnalysis kept;
    int use_int32;
    int stype;
    int is_lower;
    rt::Ref sym_kind;
    double rcond;
    // Caches: read-only copies of Perm, ColCount and the factor matrices.
    rt::Ref perm;
    rt::Ref colcount;
    rt::Ref L;
    rt::Ref R;
    rt::Ref D;
    rt::Ref factor_csc;
    // The number of changes of the factor so far (factor_changed), and the
    // one the cached views were made at (drop_stale_views).
    uint64_t changes;
    uint64_t views_made_at;
};

// The object fields, for allocation, the collector and deallocation, and the
// caches among them that a change of the factor drops.
using ObjectFields = rt::RefFields<&FactorObject::sym_kind, &FactorObject::perm, &FactorObject::colcount,
                                   &FactorObject::L, &FactorObject::R, &FactorObject::D, &FactorObject::factor_csc>;
using CacheFields = rt::RefFields<&FactorObject::factor_csc, &FactorObject::perm, &FactorObject::L,
                                  &FactorObject::R, &FactorObject::D>;

extern PyTypeObject FactorType;

inline FactorObject* as_factor(PyObject* self) { return reinterpret_cast<FactorObject*>(self); }

// The index width of the headers a factor's library calls read.
inline CscHeader::Width header_width(const FactorObject* f) noexcept {
    return f->use_int32 ? CscHeader::Width::Int32 : CscHeader::Width::Int64;
}

// Every change of the factor's kind, storage or values is recorded here,
// right after the library call that made it (the factorization, an update or
// row change, the re-analysis, a change of kind, a failure that left the
// factor symbolic).  Runs no Python code: the cached views are dropped at
// their next read (drop_stale_views), whichever of them is read first.
inline void factor_changed(FactorObject* f) noexcept { ++f->changes; }

// Drops every cached view (CacheFields) when the factor changed since they
// were made; each cached property calls it before it reads its cache.  May
// run Python code (the finalizers of what is dropped).
void drop_stale_views(FactorObject* f) noexcept;

// The methods' function specs (kExtMethod, qualname "CholeskyFactor.<name>")
// and their definition on the type; each source defines its own methods
// from def_factor_methods, in the statement order.
#define MORLAX_FACTOR_METHOD(id, name, params, impl, doc) \
    const rt::FuncSpec id{name, "CholeskyFactor." name, params, impl, RT_HERE, rt::kExtMethod, doc};
inline bool def_method(const rt::FuncSpec& spec) { return rt::type_def(&FactorType, spec); }
bool def_kind_methods() noexcept;     // change_factor, get_factor, get_perm
bool def_numeric_methods() noexcept;  // factorize
bool def_solve_methods() noexcept;    // solve, _solve_dense
bool def_update_methods() noexcept;   // update, downdate, _update, rowadd, rowdel, resymbol
bool def_det_methods() noexcept;      // logdet, slogdet, det, inv

// factor.cpp: what the methods share.

inline constexpr char kSymbolic[] = "Factor is symbolic. Call `factorize` before updating.";

// Objects made by allocation alone, or whose construction failed, have no
// factor: every use of one raises instead of reaching CHOLMOD.
bool require_factor(FactorObject* f) noexcept;

// Checked natively right before a library call: the factor must still be
// numeric and hold values of the type its operand was prepared with, since
// Python code that ran after the checks (a hook, another thread) may have
// reset or refactorized it.  xtype CHOLMOD_PATTERN asks for no value type.
bool factor_accepts(FactorObject* f, int xtype, int dtype, const char* operand) noexcept;

// Raises the module's exception class `class_name`; returns false.
bool raise_class(const char* class_name, const char* text) noexcept;

// "Unknown <what>: <value>. Must be one of <set of the table's keys>."
bool raise_unknown(const char* what, PyObject* value, PyObject* table) noexcept;

// self.<name>(*args) through attribute lookup, so subclass overrides apply.
rt::Ref call_self(PyObject* self, const char* name, std::initializer_list<PyObject*> args = {}) noexcept;

// bool(obj.<name>), through attribute lookup; -1 on error.
int attr_truth(PyObject* obj, const char* name) noexcept;

// validate_csc_input(A, ensure_double=False), with require_square=True on
// request, through read_csc_input: the validated CSC array (its canonical
// copy when only its rows are out of order), and in *use_int32 (when given)
// whether its indices are int32.  Null with the exception set.
rt::Ref validated_csc(PyObject* A, int* use_int32 = nullptr, bool require_square = false) noexcept;

// 1 when the factor is of A^H A (sym_kind 'col'), whose A every operation
// reads transposed, else 0; -1 on error.  Compares sym_kind, which runs
// Python code when it is a str subclass: call it before filling headers.
int reads_transpose(FactorObject* f) noexcept;

// bool(issparse(obj)); -1 on error.
int sparse_truth(PyObject* obj) noexcept;

// matrix.shape[0] == n; -1 on error.
int has_rows(PyObject* matrix, size_t n) noexcept;

// The header of an operand (a validated CSC array) in the factor's index
// width and value type, checked against the factor right before the call.
bool fill_operand(PyObject* self, PyObject* csc, const char* operand, CscHeader& header) noexcept;

// factor_state.cpp: the changes of the factor's state.  After every call the
// factor is simplicial numeric or symbolic; these are the changes the object
// makes itself (the library's updates and row changes keep a simplicial
// numeric factor so).  Each returns CHOLMOD's status (a failure is < 0, or
// CHOLMOD_NOT_POSDEF for a conversion to LL'), makes no call the library
// refuses, runs no Python code and records a change through factor_changed.
inline bool conversion_failed(int status) noexcept { return status < 0 || status == CHOLMOD_NOT_POSDEF; }

// Symbolic: the values go, the analysis and its storage stay.  What every
// failure leaves, so that nothing answers from a factor that failed.
int make_symbolic(FactorObject* f) noexcept;

// Simplicial symbolic of kind `ll`: what the simplicial method factors, which
// places entries of any pattern.
int make_simplicial_symbolic(FactorObject* f, bool ll) noexcept;

// A fresh copy of the kept analysis (which must be there) in place of the
// factor, to factor by the supernodal method; the old values are freed first,
// and a failed copy leaves the factor symbolic.
int start_from_kept_analysis(FactorObject* f) noexcept;

// The numeric factor as the simplicial, packed factor of kind `to_ll` (in
// column order when `to_monotonic`), what a factorization, a change of kind
// and an extraction leave.  On failure (an error, or a D that is not
// positive on the way to LL') no factor that answers wrongly is left: a
// conversion that may fail runs on a copy, which replaces the factor only on
// success, and one that fails in place leaves the factor symbolic.
int finish_simplicial(FactorObject* f, bool to_ll, bool to_monotonic) noexcept;

// factor_views.cpp.
const char* value_type_name(int xtype, int dtype) noexcept;  // NumPy's name of a CHOLMOD value type
PyObject* get_dtype(PyObject* self, void*);                  // the `dtype` getter
// The factor as a CSC matrix over copies of its arrays, in simplicial,
// packed, monotonic storage of the kind asked for (to_ll -1 keeps the kind).
PyObject* factor_csc(PyObject* owner, int to_ll, bool writable);
rt::Ref conj_transpose(PyObject* matrix) noexcept;  // matrix.T.conj()
PyObject* factor_repr(PyObject* self);
PyObject* factor_str(PyObject* self);
extern PyGetSetDef kFactorGetSet[];

// factor_numeric.cpp: the condition check a solve makes first.
bool check_rcond_native(PyObject* self);

}  // namespace morlax::cholmod
