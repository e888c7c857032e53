// morlax._rt_test: hooks into the runtime for its own tests; built only with
// MORLAX_TEST_HOOKS=ON, never shipped.
#include "runtime/rt.hpp"

#include <complex>
#include <string>
#include <type_traits>

namespace {

// Returns the bound arguments (and **kwargs) as a tuple.
PyObject* echo(PyObject* const* args, PyObject* kwargs, Py_ssize_t n) {
    // The tuple holds one item per bound slot, plus one for kwargs when present. `n` must equal
    // the number of named parameters in the spec's list, since slots 0..n-1 are read; for example,
    // kPositional lists four.
    PyObject* t = PyTuple_New(n + (kwargs ? 1 : 0));
    if (!t) return RT_FAIL();
    // PyTuple_SET_ITEM steals a reference while the argument slots are borrowed, so each item gets
    // a new one.
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(args[i]));
    if (kwargs) PyTuple_SET_ITEM(t, n, Py_NewRef(kwargs));
    return t;
}

// Marked rt::kNoArgs, with an empty parameter list; the body returns None.
const rt::FuncSpec kNoArgs{"noargs", "noargs", "", [](PyObject* const*, PyObject*) -> PyObject* { Py_RETURN_NONE; },
                           RT_HERE, rt::kNoArgs};
const rt::FuncSpec kPositional{"positional", "positional", "a, b, c=None, d=False",
                               [](PyObject* const* a, PyObject* kw) { return echo(a, kw, 4); }, RT_HERE};
// name_as_default(): makes a function whose list gives a name, not a literal,
// as a default, which the runtime refuses.
const rt::FuncSpec kNameAsDefault{"name_as_default", "name_as_default", "x=len", nullptr, RT_HERE};
const rt::FuncSpec kMakeNameAsDefault{"name_as_default", "name_as_default", "",
                                      [](PyObject* const*, PyObject*) -> PyObject* {
                                          // The Ref is released to hand ownership to the caller; a
                                          // null result means make_function refused, and it goes
                                          // down the failure path.
                                          PyObject* made = rt::make_function(kNameAsDefault).release();
                                          return made ? made : RT_FAIL();
                                      },
                                      RT_HERE, rt::kNoArgs};
// This spec has two required parameters and no defaults, so echo reads exactly two slots.
const rt::FuncSpec kExact{"exact", "exact", "a, b", [](PyObject* const* a, PyObject* kw) { return echo(a, kw, 2); },
                          RT_HERE};
// `b` is required but keyword-only, and `c` defaults to 1; echo reads all three slots in list
// order.
const rt::FuncSpec kKwOnly{"kwonly", "kwonly", "a, *, b, c=1",
                           [](PyObject* const* a, PyObject* kw) { return echo(a, kw, 3); }, RT_HERE};
// Only `a` and `b` are slots; any extra keywords arrive in `kw`, which echo puts last.
const rt::FuncSpec kVarKw{"varkw", "varkw", "a, b, **kwargs",
                          [](PyObject* const* a, PyObject* kw) { return echo(a, kw, 2); }, RT_HERE};

// The qualified name differs from the module name "raises"; this spec is bound with init.bind and
// make_function instead of rt::def.
const rt::FuncSpec kRaises{"raises", "Holder.raises", "x",
                           [](PyObject* const*, PyObject*) -> PyObject* {
                               PyErr_SetString(PyExc_ValueError, "raised on purpose");
                               return RT_FAIL();
                           },
                           RT_HERE};
struct CallsArgs {
    static constexpr char kParams[] = "f, x";
    // The names index the argument slots in the order of kParams, so the two must be kept in step.
    RT_POSITIONS(f, x);
};
const rt::FuncSpec kCalls{"calls", "calls", CallsArgs::kParams,
                          [](PyObject* const* args, PyObject*) -> PyObject* {
                              // An exception from `f` propagates as the call's failure.
                              PyObject* r = PyObject_CallOneArg(args[CallsArgs::f], args[CallsArgs::x]);
                              return r ? r : RT_FAIL();
                          },
                          RT_HERE};

// calls_back(f, a, *, c, **kwargs): calls f(), then returns (a, c), the
// values bound before f ran, whatever f did to the defaults meanwhile.
PyObject* calls_back(PyObject* f, PyObject* a, PyObject* c) {
    // `f` runs first, and the tuple is packed only if `f` succeeded; `a` and `c` are the slots as
    // they stood at entry.
    rt::Ref done = rt::steal(PyObject_CallNoArgs(f));
    return done ? PyTuple_Pack(2, a, c) : RT_FAIL();
}
struct CallsBackArgs {
    static constexpr char kParams[] = "f, a=None, *, c=None, **kwargs";
    // kwargs gets no position name because its slot is never read; f, a and c are slots 0 to 2.
    RT_POSITIONS(f, a, c);
};
const rt::FuncSpec kCallsBack{"calls_back", "calls_back", CallsBackArgs::kParams,
                              [](PyObject* const* args, PyObject*) {
                                  using P = CallsBackArgs;
                                  return calls_back(args[P::f], args[P::a], args[P::c]);
                              },
                              RT_HERE};

// One conversion and the Python object of its result.
template <class T, class Box>
PyObject* converted(bool (*convert)(PyObject*, T*) noexcept, PyObject* v, Box box) {
    T out;
    // `out` is boxed only when the conversion reports success; on failure, the converter's error
    // stands.
    return convert(v, &out) ? box(out) : RT_FAIL();
}

// Conversions: convert(kind, value) -> the converted value.
struct ConvertArgs {
    static constexpr char kParams[] = "kind, value";
    RT_POSITIONS(kind, value);
};
PyObject* convert_impl(PyObject* const* args, PyObject*) {
    PyObject* v = args[ConvertArgs::value];
    const char* kind = PyUnicode_AsUTF8(args[ConvertArgs::kind]);
    if (!kind) return RT_FAIL();
    std::string k = kind;
    // Each kind pairs an rt converter with the boxing call for its C type; for example, "size_t"
    // boxes through PyLong_FromSize_t.
    if (k == "ssize") return converted(rt::to_ssize, v, PyLong_FromSsize_t);
    if (k == "int") return converted(rt::to_int, v, [](int out) { return PyLong_FromLong(out); });
    if (k == "size_t") return converted(rt::to_size_t, v, PyLong_FromSize_t);
    if (k == "legacy") return converted(rt::to_legacy_int, v, PyLong_FromLong);
    if (k == "double") return converted(rt::to_double, v, PyFloat_FromDouble);
    if (k == "truth") {
        // truth gives -1 on error, otherwise 0 or 1, which becomes a bool.
        int out = rt::truth(v);
        return out < 0 ? RT_FAIL() : PyBool_FromLong(out);
    }
    if (k == "unpack3") {
        rt::Ref parts[3];
        // unpack requires exactly three items; the parts are repacked as a new tuple.
        if (!rt::unpack(v, 3, parts)) return RT_FAIL();
        return PyTuple_Pack(3, parts[0].get(), parts[1].get(), parts[2].get());
    }
    if (k == "exact_tuple") {
        // Success returns None, so the test sees only whether the check raised.
        if (!rt::check_exact_type(v, &PyTuple_Type, "shape", "tuple", false)) return RT_FAIL();
        Py_RETURN_NONE;
    }
    // Any kind not matched above ends here with a ValueError.
    PyErr_SetString(PyExc_ValueError, "unknown conversion");
    return RT_FAIL();
}
const rt::FuncSpec kConvert{"convert", "convert", ConvertArgs::kParams, convert_impl, RT_HERE};

// Typed views: view(kind, array) -> (size or shape, sum of entries).
template <class T>
PyObject* vec_sum(PyObject* obj, bool writable) {
    rt::Vec<T> v;
    // `writable` is passed on to acquire, and a failed acquire leaves its error set.
    if (!v.acquire(obj, writable)) return RT_FAIL();
    // When acquire took None, no sum is made and None is returned.
    if (v.is_none()) Py_RETURN_NONE;
    T total{};
    for (T x : v.span()) total += x;
    // Integer sums are widened to long long and float sums to double for Py_BuildValue.
    if constexpr (std::is_integral_v<T>)
        return Py_BuildValue("(nL)", v.size(), static_cast<long long>(total));
    else if constexpr (std::is_floating_point_v<T>)
        return Py_BuildValue("(nd)", v.size(), static_cast<double>(total));
    else
        return Py_BuildValue("(nD)", v.size(), std::complex<double>(total));
}

struct ViewArgs {
    static constexpr char kParams[] = "kind, array, writable";
    RT_POSITIONS(kind, array, writable);
};
PyObject* view_impl(PyObject* const* args, PyObject*) {
    PyObject* array = args[ViewArgs::array];
    std::string k = PyUnicode_AsUTF8(args[ViewArgs::kind]);
    bool writable = PyObject_IsTrue(args[ViewArgs::writable]);
    // The kinds select the element type; "mat" returns the (rows, cols) of a double matrix instead
    // of a sum.
    if (k == "int32_t") return vec_sum<int32_t>(array, writable);
    if (k == "int64_t") return vec_sum<int64_t>(array, writable);
    if (k == "double") return vec_sum<double>(array, writable);
    if (k == "mat") {
        rt::Mat<double> m;
        if (!m.acquire(array, writable)) return RT_FAIL();
        return Py_BuildValue("(nn)", m.rows(), m.cols());
    }
    PyErr_SetString(PyExc_ValueError, "unknown view");
    return RT_FAIL();
}
const rt::FuncSpec kView{"view", "view", ViewArgs::kParams, view_impl, RT_HERE};

// Type-generic dispatch: each variant reports its key.
template <class Int, class Value>
PyObject* variant_impl(PyObject* const*, PyObject*) {
    // The key comes from the instantiated types: a 4-byte Int gives "int32_t" (any other size
    // "int64_t"), and a double Value gives "double" (anything else "double complex").
    return PyUnicode_FromFormat("%s|%s", sizeof(Int) == 4 ? "int32_t" : "int64_t",
                                std::is_same_v<Value, double> ? "double" : "double complex");
}
// The fused list declares Index and Value types; there is no body, since the variants below supply
// one per type choice.
const rt::FuncSpec kGeneric{"generic", "generic", "n, Index[::1] indptr, Value[::1] data, extra=None", nullptr,
                            RT_HERE};
// The template lambda is instantiated for each pairing of an index type with a value type and
// returns that variant's function pointer.
const auto kGenericImpls = rt::variant_impls(rt::Types<int32_t, int64_t>{}, rt::Types<double, std::complex<double>>{},
                                             []<class Int, class Value>() { return &variant_impl<Int, Value>; });

// Extension type with methods, for binding and counting rules.
struct Thing {
    PyObject_HEAD
};
PyTypeObject ThingType = [] {
    // The static type allows subclasses and is constructed through PyType_GenericNew.
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "morlax._rt_test.Thing";
    t.tp_basicsize = sizeof(Thing);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_new = PyType_GenericNew;
    return t;
}();
// With kExtMethod, `self` is the first listed parameter, so echo reads three slots, `self`
// included.
const rt::FuncSpec kThingScale{"scale", "Thing.scale", "self, x, factor=2",
                               [](PyObject* const* a, PyObject* kw) { return echo(a, kw, 3); }, RT_HERE,
                               rt::kExtMethod};
const rt::FuncSpec kThingCopy{"copy", "Thing.copy", "self", [](PyObject* const* a, PyObject* kw) { return echo(a, kw, 1); },
                              RT_HERE, rt::kExtMethod};
struct ThingCallsBackArgs {
    static constexpr char kParams[] = "self, f, a=None, *, c=None, **kwargs";
    RT_POSITIONS(self, f, a, c);
};
const rt::FuncSpec kThingCallsBack{"calls_back", "Thing.calls_back", ThingCallsBackArgs::kParams,
                                   [](PyObject* const* args, PyObject*) {
                                       using P = ThingCallsBackArgs;
                                       return calls_back(args[P::f], args[P::a], args[P::c]);
                                   },
                                   RT_HERE, rt::kExtMethod};
template <class Value>
PyObject* thing_solve_impl(PyObject* const*, PyObject*) {
    return PyUnicode_FromString(std::is_same_v<Value, double> ? "double" : "double complex");
}
const rt::FuncSpec kThingSolve{"_solve", "Thing._solve", "self, Value[::1, :] x", nullptr, RT_HERE, rt::kExtMethod};

int prepare(PyObject* module) {
    // The type is readied first; methods, the generic _solve and the pickle refusal are attached
    // next, and finish_type runs only after all of them.
    if (PyType_Ready(&ThingType) < 0) return -1;
    if (!rt::type_def(&ThingType, kThingScale) || !rt::type_def(&ThingType, kThingCopy) ||
        !rt::type_def(&ThingType, kThingCallsBack))
        return -1;
    // The empty index type list leaves the variants varying only by Value.
    const auto solve_impls = rt::variant_impls(rt::Types<>{}, rt::Types<double, std::complex<double>>{},
                                               []<class Value>() { return &thing_solve_impl<Value>; });
    rt::Ref solve = rt::make_generic(kThingSolve, solve_impls);
    // release hands the reference to type_set.
    if (!solve || !rt::type_set(&ThingType, "_solve", solve.release())) return -1;
    if (!rt::install_pickle_refusal(&ThingType, "Thing objects cannot be pickled")) return -1;
    rt::finish_type(&ThingType);
    // PyModule_AddObjectRef adds its own reference to the static type.
    return PyModule_AddObjectRef(module, "Thing", reinterpret_cast<PyObject*>(&ThingType));
}

// use_missing(how, obj, name): getattr(obj, name) (nothing, with no error
// set, when name is None) handed on unchecked as what `how` calls or looks in.
struct UseMissingArgs {
    static constexpr char kParams[] = "how, obj, name";
    RT_POSITIONS(how, obj, name);
};
PyObject* use_missing_impl(PyObject* const* args, PyObject*) {
    using P = UseMissingArgs;
    const char* how_text = PyUnicode_AsUTF8(args[P::how]);
    if (!how_text) return RT_FAIL();
    const std::string how = how_text;
    // A None name leaves `found` empty with no error set, while a failed getattr leaves it null
    // with the error set; either null is passed to the helpers below.
    rt::Ref found = args[P::name] == Py_None ? rt::Ref() : rt::steal(PyObject_GetAttr(args[P::obj], args[P::name]));
    rt::Ref result;
    // "call_method" calls found.copy(), "vectorcall" calls with no arguments, and any other `how`
    // reads found.shape.
    if (how == "call") result = rt::call(found.get(), {});
    else if (how == "call_method") result = rt::call_method(found.get(), "copy", {});
    else if (how == "vectorcall") result = rt::steal(rt::vectorcall(found.get(), nullptr, 0, nullptr));
    else result = rt::attr(found.get(), "shape");
    return result ? result.release() : RT_FAIL();
}
const rt::FuncSpec kUseMissing{"use_missing", "use_missing", UseMissingArgs::kParams, use_missing_impl, RT_HERE};

// names(texts) -> the runtime's names for copies of the texts (never
// literals), and names() -> the names of a few literals.
struct NamesArgs {
    static constexpr char kParams[] = "texts=None";
    RT_POSITIONS(texts);
};
PyObject* names_impl(PyObject* const* args, PyObject*) {
    PyObject* texts_arg = args[NamesArgs::texts];
    if (texts_arg == Py_None) {
        rt::Ref literals = rt::steal(PyList_New(0));
        if (!literals) return RT_FAIL();
        // "np" comes first and last, so a test can compare the two names made from the same
        // literal.
        for (const char* text : {"np", "validate_csc_input", "__builtins__", "np"}) {
            PyObject* name = rt::name(text);
            if (!name || PyList_Append(literals.get(), name) < 0) return RT_FAIL();
        }
        return literals.release();
    }
    rt::Ref texts = rt::steal(PySequence_List(texts_arg));
    if (!texts) return RT_FAIL();
    rt::Ref result = rt::steal(PyList_New(0));
    if (!result) return RT_FAIL();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts.get()); ++i) {
        const char* text = PyUnicode_AsUTF8(PyList_GET_ITEM(texts.get(), i));
        if (!text) return RT_FAIL();
        // The copy lives only until the end of this iteration, so the runtime receives text whose
        // storage goes away.
        std::string copy = text;
        PyObject* name = rt::name(copy.c_str());
        if (!name || PyList_Append(result.get(), name) < 0) return RT_FAIL();
    }
    return result.release();
}
const rt::FuncSpec kNames{"names", "names", NamesArgs::kParams, names_impl, RT_HERE};


// capture(f): runs f() inside catch_warnings(record=True), re-issuing the last warning.
struct CaptureArgs {
    static constexpr char kParams[] = "f";
    RT_POSITIONS(f);
};
PyObject* capture_impl(PyObject* const* args, PyObject*) {
    rt::WarningCapture capture;
    // exit gets whether the call produced a result. On success it re-issues the last recorded
    // warning; on failure it passes the body's exception through the manager.
    if (!capture.enter()) return RT_FAIL();
    rt::Ref result = rt::steal(PyObject_CallNoArgs(args[CaptureArgs::f]));
    if (!capture.exit(bool(result))) return RT_FAIL();
    return result.release();
}
const rt::FuncSpec kCapture{"capture", "capture", CaptureArgs::kParams, capture_impl, RT_HERE};

const char* const kRecordFieldsDoc = "A record.";
// This spec describes two fields: count as int and value as float.
const rt::FieldSpec kFields[] = {{"count", "int"}, {"value", "float"}};

int exec_body(rt::Init& init) {
    // The module global `warnings` must exist before any warn or capture, which look it up by that
    // name.
    RT_STMT(init, init.import_as("warnings", "warnings"));
    RT_STMT(init, init.from_import("dataclasses", "dataclass"));
    RT_STMT(init, rt::def(init, kNoArgs));
    RT_STMT(init, rt::def(init, kPositional));
    RT_STMT(init, rt::def(init, kExact));
    RT_STMT(init, rt::def(init, kKwOnly));
    RT_STMT(init, rt::def(init, kVarKw));
    // The function is bound by name rather than through rt::def, matching its qualified name
    // "Holder.raises".
    RT_STMT(init, init.bind("raises", rt::make_function(kRaises)));
    RT_STMT(init, rt::def(init, kCalls));
    RT_STMT(init, rt::def(init, kCallsBack));
    RT_STMT(init, rt::def(init, kConvert));
    RT_STMT(init, rt::def(init, kView));
    RT_STMT(init, rt::def(init, kUseMissing));
    RT_STMT(init, rt::def(init, kNames));
    RT_STMT(init, rt::def(init, kCapture));
    RT_STMT(init, rt::def(init, kMakeNameAsDefault));
    RT_STMT(init, init.bind("generic", rt::make_generic(kGeneric, kGenericImpls).release()));
    RT_STMT(init, init.bind("Record", rt::make_frozen_dataclass("Record", kRecordFieldsDoc, kFields, {})));
    RT_STMT(init, rt::def_exception(init, "HookError", {PyExc_Exception}, "Base error."));
    // HookError is looked up as a global, so it must be defined in an earlier statement.
    RT_STMT(init, rt::def_exception(init, "HookValueError", {rt::global_borrowed("HookError"), PyExc_ValueError},
                                    "Specific error."));
    RT_STMT(init, init.bind("dataclass_params", rt::dataclass_params()));
    return 0;
}

// `prepare` is passed with the body, and it readies and adds the Thing type.
const rt::ModuleConfig kConfig{"_rt_test", "Runtime test hooks.", exec_body, __FILE__, prepare};

}  // namespace

// The module's initialization is done by rt::module_init with this config.
PyMODINIT_FUNC PyInit__rt_test(void) { return rt::module_init(kConfig); }
