// Statistics records as extension types that behave like frozen dataclasses:
// read-only fields with per-kind coercion, dataclass attributes (so that
// `dataclasses.fields`, `asdict`, `replace` and class patterns work),
// equality, hashing, a representation, and pickling guarded by a layout
// checksum.  A module declares one static PyTypeObject per record, fills it
// with `record_type_prepare` before PyType_Ready and finishes it with
// `record_type_finish` afterwards.  A record type of the module's own that
// keeps its values otherwise pickles the same way through
// `install_record_pickling` (umfpack's UMFInfo).
#pragma once

#include "runtime/rt.hpp"

#include <cstdint>
#include <span>

namespace rt {

enum class FieldKind : unsigned char {
    Int,    // None or an exact int; other numbers through int()
    Str,    // None or an exact str
    Any,    // stored as given
    Float,  // None or an exact float; other numbers through float()
};

struct RecordField {
    const char* name;
    FieldKind kind;
    const char* annotation;  // the dataclass field's `type` text
};

struct RecordSpec {
    const char* name;             // "KLUInfo"
    const char* doc;
    std::span<const RecordField> fields;  // declaration order
    const char* unpickle_name;    // module global "_unpickle_KLUInfo"
    int64_t checksums[3];         // the first is written by __reduce__
    bool repr_guard;              // a recursive repr prints "..."
    bool gc_tracks_any_fields;    // the collector visits the Any fields
    const char* unpickle_params = "cls, checksum, state";  // its parameter list
    // __setstate__(None) names the 'not None' declaration rather than the type.
    bool setstate_state_not_none = true;
    // The item after the fields updates the record's attribute dictionary:
    // false raises AttributeError for a record without one, true skips it.
    bool extra_state_needs_no_dict = false;
};

// Sets the slots of `type` (basic size, init, repr, comparison, hash, GC,
// read-only field getters).  Call before PyType_Ready; a type prepared by an
// earlier start-up (one that failed) is left as it is.
bool record_type_prepare(PyTypeObject* type, const RecordSpec& spec) noexcept;
// Installs the dataclass attributes, __reduce__ and __setstate__.  Call after
// PyType_Ready (needs the module's globals for the function objects).
bool record_type_finish(PyTypeObject* type) noexcept;

// How a record type's values go into its pickle and come back.  __reduce__
// gives (unpickle, (type, checksums[0], state)), state being the saved values
// and, when the record has a non-empty instance dict, that dict after them;
// when it has the dict or `save` says so, (unpickle, (type, checksums[0],
// None), state), so that the unpickler restores through __setstate__.
// __setstate__(state) and the unpickle function restore the values, then
// update the instance dict from the item after them.
struct RecordPickling {
    const char* unpickle_name;    // module global "_unpickle_UMFInfo"
    const char* unpickle_params;  // its parameter list, "type, checksum, state"
    int64_t checksums[3];         // accepted layouts; __reduce__ writes the first
    const char* names;            // the saved values' names, for the checksum error
    Py_ssize_t count;             // how many items of the state the values take
    // The values, a tuple of `count` items (new reference); sets
    // *through_setstate when one of them must be restored by __setstate__.
    Ref (*save)(PyObject* record, bool* through_setstate);
    // Restores the record from the first `count` items of `state` (an exact
    // tuple, maybe shorter); false with an error set.
    bool (*restore)(PyObject* record, PyObject* state);
    // __setstate__(None) names the 'not None' declaration rather than the type.
    bool setstate_state_not_none;
    // The item after the values updates the record's attribute dictionary:
    // false raises AttributeError for a record without one, true skips it.
    bool extra_state_needs_no_dict;
};

// Installs __reduce__ and __setstate__ (after PyType_Ready).  A start-up
// after a failed one installs them again.
bool install_record_pickling(PyTypeObject* type, const RecordPickling& how) noexcept;

// The module-level unpickle function `_unpickle_<Name>(cls, checksum, state)`
// of a record type (after record_type_finish or install_record_pickling).
Ref record_unpickle_function(PyTypeObject* type) noexcept;

// The checks an unpickle function starts with: `checksum` converts to int64,
// `state` is None or exactly a tuple, and the checksum is one of `accepted`,
// else pickle.PickleError "Incompatible checksums (0x.. vs (0x.., 0x.., 0x..)
// = (<names>))".  False with the error set.
bool check_unpickle_args(PyObject* checksum, PyObject* state, const int64_t (&accepted)[3],
                         const char* names) noexcept;

// Field access for native code.  `record_store` applies the field's coercion;
// `record_put` stores a new reference as it is (the caller made the value).
PyObject* record_get(PyObject* record, Py_ssize_t index) noexcept;  // borrowed
bool record_store(PyObject* record, Py_ssize_t index, PyObject* value) noexcept;
bool record_put(PyObject* record, Py_ssize_t index, Ref value) noexcept;

// tp_init through a function object, so that __init__ binds its arguments
// with the runtime's texts: calls func(self, *args, **kwds); 0 or -1.
int call_init(PyObject* func, PyObject* self, PyObject* args, PyObject* kwds) noexcept;

// Give an extension type's __init__ slot wrapper its own docstring.
bool set_init_doc(PyTypeObject* type, const char* doc) noexcept;

}  // namespace rt
