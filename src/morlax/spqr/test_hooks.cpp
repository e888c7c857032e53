// Test builds only (MORLAX_TEST_HOOKS): the `_testing` dict of hooks that let
// the tests reach native-level pieces Python cannot call: the status
// translation, the method-name routine, and the deep copy of a factorization
// whose internals were altered for the duration of the copy.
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

const rt::FuncSpec kHooks[] = {
    {"handle_errors", "_testing.handle_errors", HandleErrorsArgs::kParams, handle_errors_hook, RT_HERE},
    {"qmult_int_from_str", "_testing.qmult_int_from_str", QmultCodeArgs::kParams, qmult_code_hook, RT_HERE},
    {"altered_copy", "_testing.altered_copy", AlteredCopyArgs::kParams, altered_copy_hook, RT_HERE},
};

}  // namespace

bool def_test_hooks(rt::Init& init) noexcept { return rt::bind_testing(init, kHooks); }

}  // namespace morlax::spqr

#endif
