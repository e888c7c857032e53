// Test builds only (MORLAX_TEST_HOOKS): the `_testing` dict of hooks that let
// the tests reach native-level pieces Python cannot call: the status
// translation, the method-name routine, the deep copy of a factorization
// whose internals were altered for the duration of the copy, and the
// narrowing of index results to a caller's 32 bits.
#include "spqr.hpp"

#ifdef MORLAX_TEST_HOOKS

#include <cstring>

namespace morlax::spqr {
namespace {

struct HandleErrorsArgs {
    static constexpr char kParams[] = "status";
    RT_POSITIONS(status);
};

PyObject* handle_errors_hook(PyObject* const* args, PyObject*) {
    int status;
    if (!rt::to_int(args[HandleErrorsArgs::status], &status)) return RT_FAIL();
    if (handle_errors(status) < 0) return RT_FAIL();
    return PyLong_FromLong(0);
}

struct QmultCodeArgs {
    static constexpr char kParams[] = "method";
    RT_POSITIONS(method);
};

PyObject* qmult_code_hook(PyObject* const* args, PyObject*) {
    int code = qmult_code_from_str(args[QmultCodeArgs::method]);
    return code < 0 ? RT_FAIL() : PyLong_FromLong(code);
}

// copy() of `factor` while one of its members is altered:
//   "ntasks=<k>"   the analysis claims k tasks;
//   "rblock_last"  the first R block starts at the last entry of its stack;
//   "rblock_end"   the first R block starts at the end of the last stack;
//   "rblock_past"  the first R block starts one entry past the end of the
//                  last stack.
struct AlteredCopyArgs {
    static constexpr char kParams[] = "factor, what";
    RT_POSITIONS(factor, what);
};

PyObject* altered_copy_hook(PyObject* const* args, PyObject*) {
    using P = AlteredCopyArgs;
    if (!PyObject_TypeCheck(args[P::factor], &SPQRFactorType)) {
        PyErr_SetString(PyExc_TypeError, "factor must be an SPQRFactor");
        return RT_FAIL();
    }
    SPQRFactorObject* f = as_factor(args[P::factor]);
    const char* what = PyUnicode_AsUTF8(args[P::what]);
    if (!what || require_numeric(f) < 0) return RT_FAIL();
    PyObject* result = with_variant(f->use_int32, f->is_real, [&]<class Int, class Value>() -> PyObject* {
        auto* qr = factor_slot<SpqrTraits<Int, Value>>(f).get();
        auto* sym = qr->QRsym;
        auto* num = qr->QRnum;
        if (std::strncmp(what, "ntasks=", 7) == 0) {
            auto saved = sym->ntasks;
            sym->ntasks = std::atoi(what + 7);
            PyObject* copy = copy_factor(f);
            sym->ntasks = saved;
            return copy;
        }
        if (num->nf < 1 || num->ns < 1) {
            PyErr_SetString(PyExc_ValueError, "the factorization has no R blocks");
            return nullptr;
        }
        auto saved = num->Rblock[0];
        if (std::strcmp(what, "rblock_last") == 0) {
            num->Rblock[0] = num->Stacks[0] + (num->Stack_size[0] - 1);
        } else if (std::strcmp(what, "rblock_end") == 0) {
            auto last = num->ns - 1;
            num->Rblock[0] = num->Stacks[last] + num->Stack_size[last];
        } else if (std::strcmp(what, "rblock_past") == 0) {
            auto last = num->ns - 1;
            num->Rblock[0] = num->Stacks[last] + num->Stack_size[last] + 1;
        } else {
            PyErr_Format(PyExc_ValueError, "unknown alteration %s", what);
            return nullptr;
        }
        PyObject* copy = copy_factor(f);
        num->Rblock[0] = saved;
        return copy;
    });
    return result ? result : RT_FAIL();
}

// narrow_index_array(wide): an int64 array as a library's index result handed
// back to a caller of 32-bit indices.
struct NarrowIndexArrayArgs {
    static constexpr char kParams[] = "wide";
    RT_POSITIONS(wide);
};

PyObject* narrow_index_array_hook(PyObject* const* args, PyObject*) {
    rt::Vec<int64_t> wide;
    if (!wide.acquire(args[NarrowIndexArrayArgs::wide], false)) return RT_FAIL();
    PyObject* narrow = index_array(wide.data(), static_cast<size_t>(wide.size()), false, true);
    return narrow ? narrow : RT_FAIL();
}

// retype_indices(x, itype): x.indptr and x.indices converted to the dtype
// itype, as a result matrix's are.
struct RetypeIndicesArgs {
    static constexpr char kParams[] = "x, itype";
    RT_POSITIONS(x, itype);
};

PyObject* retype_indices_hook(PyObject* const* args, PyObject*) {
    using P = RetypeIndicesArgs;
    if (!retype_indices(args[P::x], rt::borrow(args[P::itype]))) return RT_FAIL();
    Py_RETURN_NONE;
}

const rt::FuncSpec kHooks[] = {
    {"handle_errors", "_testing.handle_errors", HandleErrorsArgs::kParams, handle_errors_hook, RT_HERE},
    {"qmult_int_from_str", "_testing.qmult_int_from_str", QmultCodeArgs::kParams, qmult_code_hook, RT_HERE},
    {"altered_copy", "_testing.altered_copy", AlteredCopyArgs::kParams, altered_copy_hook, RT_HERE},
    {"narrow_index_array", "_testing.narrow_index_array", NarrowIndexArrayArgs::kParams, narrow_index_array_hook,
     RT_HERE},
    {"retype_indices", "_testing.retype_indices", RetypeIndicesArgs::kParams, retype_indices_hook, RT_HERE},
};

}  // namespace

bool def_test_hooks(rt::Init& init) noexcept { return rt::bind_testing(init, kHooks); }

}  // namespace morlax::spqr

#endif
