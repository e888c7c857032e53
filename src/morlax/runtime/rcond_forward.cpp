// Transitional: klu and cholmod still reach the condition check as
// rt::check_rcond.  The check and its texts live in shared/condition.hpp;
// this forwarder and its declaration go once those modules include it.
#include "shared/condition.hpp"

namespace rt {

int check_rcond(double rcond, double threshold, PyObject* error_cls, const char* error_suffix,
                PyObject* warning_cls) noexcept {
    return morlax::check_rcond(rcond, threshold, error_cls, error_suffix, warning_cls);
}

}  // namespace rt
