// SPQRInfo: the frozen statistics record filled from a CHOLMOD common block.
// The runtime's record type gives it the dataclass metadata, value coercion,
// equality, hashing and pickling under a layout checksum.
#include "spqr.hpp"
#include "runtime/record_type.hpp"

namespace morlax::spqr {
namespace {

using rt::FieldKind;

// Declaration order.
constexpr rt::RecordField kFields[] = {
    {"nnzR_upper_bound", FieldKind::Int, "int | None"},  {"nnzH_upper_bound", FieldKind::Int, "int | None"},
    {"nf", FieldKind::Int, "int | None"},                {"rank_A_estimate", FieldKind::Int, "int | None"},
    {"n1cols", FieldKind::Int, "int | None"},            {"n1rows", FieldKind::Int, "int | None"},
    {"ordering", FieldKind::Str, "str | None"},          {"memory", FieldKind::Int, "int | None"},
    {"flops_upper_bound", FieldKind::Int, "int | None"}, {"tol", FieldKind::Float, "float | None"},
    {"norm_E_fro", FieldKind::Float, "float | None"},    {"analyze_time", FieldKind::Float, "float | None"},
    {"factorize_time", FieldKind::Float, "float | None"}, {"solve_time", FieldKind::Float, "float | None"},
    {"total_time", FieldKind::Float, "float | None"},    {"flops", FieldKind::Int, "int | None"},
};
// Positions into kFields, so every entry here must stay in the same order as kFields; record_store
// and record_get address fields by this position.
enum FieldIndex {
    kNnzR, kNnzH, kNf, kRank, kN1cols, kN1rows, kOrdering, kMemory,
    kFlopsBound, kTol, kNormE, kAnalyzeTime, kFactorizeTime, kSolveTime, kTotalTime, kFlops,
};

// The spec passes the field table, the name of the unpickle function and a three-part layout
// checksum, together with flags that switch off the repr guard and GC tracking for these fields.
const rt::RecordSpec kInfoSpec{"SPQRInfo",
                               kInfoDoc,
                               kFields,
                               "_unpickle_SPQRInfo",
                               {0x4fe1628, 0x7e9e7b5, 0xd5b19e3},
                               /*repr_guard=*/false,
                               /*gc_tracks_any_fields=*/false,
                               "type, checksum, state",
                               /*setstate_state_not_none=*/false,
                               /*extra_state_needs_no_dict=*/true};

}  // namespace

// Only the name is set here; record_type_prepare fills in the rest of the type from kInfoSpec
// before PyType_Ready runs.
PyTypeObject SPQRInfoType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "morlax.spqr.SPQRInfo";
    return t;
}();

// The && short-circuits, so PyType_Ready is never reached when record_type_prepare fails.
bool ready_info_type() noexcept {
    return rt::record_type_prepare(&SPQRInfoType, kInfoSpec) && PyType_Ready(&SPQRInfoType) == 0;
}

bool install_info_metadata() noexcept { return rt::record_type_finish(&SPQRInfoType); }

rt::Ref info_unpickle_function() noexcept { return rt::record_unpickle_function(&SPQRInfoType); }

// Fills all sixteen fields in declaration order and returns 0, or returns -1 at the first failure;
// fields stored before that failure keep their new values.
int info_init_from_common(PyObject* info, cholmod_common* cm) noexcept {
    // A factor whose common never started has nothing to report; without
    // assertions this is refused as well rather than read through null.
    if (!cm) {
        if (rt::check_assert(false)) raise_spqr_error("The factor holds no statistics: it was never constructed.");
        RT_TRACE("SPQRInfo._init_from_common");
        return -1;
    }
    auto fail = [] {
        RT_TRACE("SPQRInfo._init_from_common");
        return -1;
    };
    // The value is stolen into a Ref, so it is released whether or not it gets stored, and a null
    // from a failed constructor turns into false with its Python error still pending.
    auto set = [&](int field, PyObject* value) {
        rt::Ref owned = rt::steal(value);
        return owned && rt::record_store(info, field, owned.get());
    };
    const int64_t* istat = cm->SPQR_istat;
    // The chain of || stops at the first set that fails, so no later field is touched once one
    // store has failed.
    if (!set(kNnzR, PyLong_FromLongLong(istat[0])) || !set(kNnzH, PyLong_FromLongLong(istat[kIstatNnzH])) ||
        !set(kNf, PyLong_FromLongLong(istat[kIstatNf])) || !set(kRank, PyLong_FromLongLong(istat[kIstatRank])) ||
        !set(kN1cols, PyLong_FromLongLong(istat[kIstatN1cols])) ||
        !set(kN1rows, PyLong_FromLongLong(istat[kIstatN1rows])))
        return fail();
    // If the code is missing from g_ordering_names, or g_ordering_names is not a dict, the name
    // falls back to the formatted text, so code 7 becomes "unknown 7".
    int code = static_cast<int>(istat[kIstatOrdering]);
    rt::Ref fallback = rt::steal(PyUnicode_FromFormat("unknown %d", code));
    rt::Ref key = rt::steal(PyLong_FromLong(code));
    if (!fallback || !key) return fail();
    rt::Ref name = fallback;
    if (PyDict_Check(g_ordering_names.get())) {
        PyObject* found = PyDict_GetItemWithError(g_ordering_names.get(), key.get());
        // A null result with no error set means the key is simply absent; only a null with a
        // pending error is a failure.
        if (!found && PyErr_Occurred()) return fail();
        if (found) name = rt::borrow(found);
    }
    if (!rt::record_store(info, kOrdering, name.get())) return fail();
    // The double goes through a Python float and then PyNumber_Long, which truncates toward zero
    // (12.9 becomes 12); NaN or infinity makes PyNumber_Long fail, and set then reports failure.
    auto to_int = [](double v) -> PyObject* {
        rt::Ref f = rt::steal(PyFloat_FromDouble(v));
        return f ? PyNumber_Long(f.get()) : nullptr;
    };
    if (!set(kMemory, PyLong_FromSize_t(cm->memory_usage)) || !set(kFlopsBound, to_int(cm->SPQR_flopcount_bound)) ||
        !set(kTol, PyFloat_FromDouble(cm->SPQR_tol_used)) || !set(kNormE, PyFloat_FromDouble(cm->SPQR_norm_E_fro)) ||
        !set(kAnalyzeTime, PyFloat_FromDouble(cm->SPQR_analyze_time)) ||
        !set(kFactorizeTime, PyFloat_FromDouble(cm->SPQR_factorize_time)) ||
        !set(kSolveTime, PyFloat_FromDouble(cm->SPQR_solve_time)))
        return fail();
    // The total is added from the values already stored rather than from the C doubles, so analyze
    // 0.5, factorize 1.25 and solve 0.25 give a total of 2.0.
    rt::Ref partial =
        rt::steal(PyNumber_Add(rt::record_get(info, kAnalyzeTime), rt::record_get(info, kFactorizeTime)));
    if (!partial || !set(kTotalTime, PyNumber_Add(partial.get(), rt::record_get(info, kSolveTime))) ||
        !set(kFlops, to_int(cm->SPQR_flopcount)))
        return fail();
    return 0;
}

}  // namespace morlax::spqr
