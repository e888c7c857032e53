// UMFFactor: the library's printed reports of the statistics, the settings,
// the symbolic and the numeric factorization.
#include "umfpack/umfpack.hpp"

#include <climits>
#include <cstdio>

namespace morlax::umfpack {

const char kReportDoc[] =
    "Print a report of the {kind} factorization.\n"
    "\n"
    "This method provides more internal details from UMFPACK itself than the\n"
    "string representation.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "print_level : int, optional\n"
    "    The verbosity level. Default value is 4.\n"
    "\n"
    "    Accepted values are:\n"
    "\n"
    "    * None: use current print level\n"
    "    * <= 2: no printing\n"
    "    * 3: fully check input, and print a short summary of its status\n"
    "    * 4: as 3, but print first few entries of the input\n"
    "    * 5: as 3, but print all of the input\n"
    "\n";

namespace {

const char kReportInfoDoc[] = R"(Print a report of the UMFInfo structure.

This method provides more internal details from UMFPACK itself than the
string representation.

Parameters
----------
print_level : int, optional
    The verbosity level. Default value is 2.

    Accepted values are:

    * None: use current print level
    * <= 0: no output
    * 1: error messages only
    * >= 2: error messages and print all of UMFInfo
)";

enum class Report { Info, Symbolic, Numeric };

// Runs a library report at a given print level, restoring the settings
// record's own level afterwards.
PyObject* report(PyObject* self, PyObject* print_level, Report which) {
    Factor* f = as_factor(self);
    int level;
    if (print_level == Py_None) {
        rt::Ref control = rt::attr(self, "control");
        rt::Ref current = control ? rt::attr(control.get(), "print_level") : rt::Ref();
        if (!current || !rt::to_int(current.get(), &level)) return nullptr;
    } else {
        long value;
        if (!rt::to_legacy_int(print_level, &value)) return nullptr;
        if (value > INT_MAX || value < INT_MIN) {
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
            return nullptr;
        }
        level = static_cast<int>(value);
    }
    rt::Ref control = rt::attr(self, "control");
    rt::Ref current = control ? rt::attr(control.get(), "print_level") : rt::Ref();
    int saved;
    if (!current || !rt::to_int(current.get(), &saved)) return nullptr;
    // The statistics report reads the record's 90 entries: never hand the
    // library anything else.  The record is held, as assigning the level
    // below runs Python code.
    rt::Ref info = f->info;
    if (which == Report::Info && !require_initialised(f)) return nullptr;
    rt::Ref level_obj = rt::steal(PyLong_FromLong(level));
    if (!level_obj || PyObject_SetAttrString(control.get(), "print_level", level_obj.get()) < 0) return nullptr;
    // From here to the library call no Python code runs: the factor's
    // objects and flags are read as they are now.
    const LibraryControl library_control(is_control(control.get()) ? reinterpret_cast<Control*>(control.get())->data
                                                                    : nullptr);
    const double* ctrl = library_control.get();
    switch (which) {
        case Report::Info: umfpack_di_report_info(ctrl, reinterpret_cast<Info*>(info.get())->data); break;
        case Report::Symbolic:
            with_variant(f->use_int32, f->is_real, [&]<class Int, class Value>() {
                return UmfpackTraits<Int, Value>::report_symbolic(f->symbolic.get(), ctrl);
            });
            break;
        case Report::Numeric:
            with_variant(f->use_int32, f->is_real, [&]<class Int, class Value>() {
                return UmfpackTraits<Int, Value>::report_numeric(f->numeric.get(), ctrl);
            });
            break;
    }
    // The library prints through C stdio; keep its text in order with the rest.
    std::fflush(stdout);
    rt::Ref saved_obj = rt::steal(PyLong_FromLong(saved));
    if (!saved_obj || PyObject_SetAttrString(control.get(), "print_level", saved_obj.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// report_info, and report_symbolic and report_numeric, whose reports are
// read at a higher print level by default.
struct ReportArgs {
    static constexpr char kInfoParams[] = "self, print_level=2";
    static constexpr char kParams[] = "self, print_level=4";
    RT_POSITIONS(self, print_level);
};

template <Report Which>
PyObject* report_impl(PyObject* const* args, PyObject*) {
    using P = ReportArgs;
    PyObject* r = report(args[P::self], args[P::print_level], Which);
    return r ? r : RT_FAIL();
}

PyObject* report_control_impl(PyObject* const* args, PyObject*) {
    rt::Ref control = rt::attr(args[rt::SelfArgs::self], "control");
    rt::Ref done = control ? rt::call_method(control.get(), "report", {}) : rt::Ref();
    if (!done) return RT_FAIL();
    Py_RETURN_NONE;
}

// ---- function objects -------------------------------------------------------------

const rt::FuncSpec kReportInfo{"report_info", "UMFFactor.report_info", ReportArgs::kInfoParams,
                               report_impl<Report::Info>, RT_HERE, rt::kExtMethod, kReportInfoDoc};
const rt::FuncSpec kReportControl{"report_control", "UMFFactor.report_control", rt::SelfArgs::kParams,
                                  report_control_impl, RT_HERE, rt::kExtMethod};
const rt::FuncSpec kReportSymbolic{"report_symbolic", "UMFFactor.report_symbolic", ReportArgs::kParams,
                                   report_impl<Report::Symbolic>, RT_HERE, rt::kExtMethod};
const rt::FuncSpec kReportNumeric{"report_numeric", "UMFFactor.report_numeric", ReportArgs::kParams,
                                  report_impl<Report::Numeric>, RT_HERE, rt::kExtMethod};

}  // namespace

bool install_report_methods() noexcept {
    return rt::type_def(&FactorType, kReportInfo) && rt::type_def(&FactorType, kReportControl) &&
           rt::type_def(&FactorType, kReportSymbolic) && rt::type_def(&FactorType, kReportNumeric);
}

}  // namespace morlax::umfpack
