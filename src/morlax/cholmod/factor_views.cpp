// CholeskyFactor's views of itself: the properties (flags, types, the
// cached index arrays and factor matrices), repr and str.
#include "cholmod/parts.hpp"

namespace morlax::cholmod {

using rt::attr;

// Adds a traceback frame named after the getter, such as "CholeskyFactor.dtype.__get__". Getters
// use it in a comma expression, so one statement records the frame and returns nullptr.
#define GETTER_TRACE(name) rt::add_traceback("CholeskyFactor." name ".__get__", __FILE__, __LINE__)

namespace {

// Looks up np in the module globals, reads np.<type_name> and passes it to np.dtype. It returns a
// new reference, or nullptr with the Python error set if any lookup or the call fails.
PyObject* numpy_dtype(const char* type_name) {
    rt::Ref np = rt::global("np");
    rt::Ref cls = np ? attr(np.get(), type_name) : rt::Ref();
    rt::Ref dtype = cls ? attr(np.get(), "dtype") : rt::Ref();
    return dtype ? rt::call(dtype.get(), {cls.get()}).release() : nullptr;
}

}  // namespace

// A symbolic factor reports bool_, since it has no values. Any xtype other than pattern or real is
// treated as complex: a double complex factor gives "complex128", a single one "complex64".
const char* value_type_name(int xtype, int dtype) noexcept {
    if (xtype == CHOLMOD_PATTERN) return "bool_";
    if (xtype == CHOLMOD_REAL) return dtype == CHOLMOD_SINGLE ? "float32" : "float64";
    return dtype == CHOLMOD_SINGLE ? "complex64" : "complex128";
}

// The name comes from the factor's current xtype and dtype, so the result changes when the factor
// goes from symbolic to numeric.
PyObject* get_dtype(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    PyObject* r = require_factor(f) ? numpy_dtype(value_type_name(f->factor->xtype, f->factor->dtype)) : nullptr;
    if (!r) GETTER_TRACE("dtype");
    return r;
}

// The factor as a CSC matrix over copies of its arrays, after converting it
// in place to simplicial, packed, monotonic storage of the kind asked for
// (to_ll -1 keeps the kind).  Copies, because CHOLMOD reallocates those
// arrays on later updates, re-analyses and changes of kind.
PyObject* factor_csc(PyObject* owner, int to_ll, bool writable) {
    FactorObject* f = as_factor(owner);
    if (!require_factor(f)) return nullptr;
    cholmod_factor* L = f->factor.get();
    // A pattern factor has no x array to copy, so it is refused before any conversion is
    // attempted.
    if (L->xtype == CHOLMOD_PATTERN) {
        PyErr_SetString(PyExc_ValueError, "The factor has no numerical values.");
        return nullptr;
    }
    // A to_ll of -1 becomes the current kind, so finish_simplicial changes only the storage
    // (simplicial, packed, monotonic) and not LL' versus LDL'.
    if (to_ll < 0) to_ll = L->is_ll;
    // The arrays are copied before a warning of the status translation runs
    // Python code, which may change the factor again.
    const int status = finish_simplicial(f, to_ll, true);
    // handle_errors sets the Python exception for the failed status, and the comma expression then
    // returns nullptr.
    if (conversion_failed(status)) return handle_errors(status), nullptr;
    // L is read again because finish_simplicial may replace f->factor with a converted copy, which
    // would leave the old pointer dangling.
    L = f->factor.get();
    size_t n = L->n;
    int itypenum = index_typenum(L->itype);
    // In packed, monotonic storage the last column pointer is the entry count. For example, with n
    // = 3 and p = {0, 2, 3, 4}, nnz is 4, and both i and x hold 4 entries.
    size_t nnz = L->itype == CHOLMOD_INT ? static_cast<int32_t*>(L->p)[n] : static_cast<int64_t*>(L->p)[n];
    struct Part {
        void* data;
        size_t length;
        int typenum;
    };
    // The arrays are filled in the order p, i, x. new_csc_array takes them as data, indices,
    // indptr, hence the reversed indexing below.
    rt::Ref arrays[3];
    const Part parts[3] = {{L->p, n + 1, itypenum}, {L->i, nnz, itypenum},
                           {L->x, nnz, value_typenum(L->xtype, L->dtype)}};
    for (int k = 0; k < 3; ++k) {
        arrays[k] = array_copy(parts[k].data, parts[k].length, parts[k].typenum, writable);
        if (!arrays[k]) return nullptr;
    }
    // This runs only after all three copies exist, so a warning that runs Python code and changes
    // the factor cannot affect them. A negative result means the warning was turned into an
    // exception.
    if (handle_errors(status) < 0) return nullptr;
    // The factor is square, so both dimensions are n.
    return new_csc_array(arrays[2].get(), arrays[1].get(), arrays[0].get(), n, n);
}

// Returns matrix.T.conj(), or an empty Ref with an error set. For a real matrix conj leaves the
// values as they are.
rt::Ref conj_transpose(PyObject* matrix) noexcept {
    rt::Ref transposed = attr(matrix, "T");
    return transposed ? rt::call_method(transposed.get(), "conj", {}) : rt::Ref();
}

namespace {

PyObject* get_is_ll(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    if (!require_factor(f)) return GETTER_TRACE("is_ll"), nullptr;
    return PyBool_FromLong(f->factor->is_ll);
}
PyObject* get_is_super(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    if (!require_factor(f)) return GETTER_TRACE("is_super"), nullptr;
    return PyBool_FromLong(f->factor->is_super);
}
PyObject* get_is_numeric(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    if (!require_factor(f)) return GETTER_TRACE("is_numeric"), nullptr;
    // Any numeric xtype counts, real or complex. Only the pattern type reads as False.
    return PyBool_FromLong(f->factor->xtype != CHOLMOD_PATTERN);
}
PyObject* get_itype(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    PyObject* r = require_factor(f) ? numpy_dtype(f->factor->itype == CHOLMOD_INT ? "int32" : "int64") : nullptr;
    if (!r) GETTER_TRACE("itype");
    return r;
}
PyObject* get_N(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    if (!require_factor(f)) return GETTER_TRACE("N"), nullptr;
    // N is the factor's order n, the same value row_in_factor compares row indices against.
    return PyLong_FromSize_t(f->factor->n);
}

// A read-only copy of one of the factor's index arrays.  Not a view based on
// the object: NumPy arrays take no part in garbage collection, so a cached
// view whose base is the object would keep the object alive for ever.
PyObject* int_array_from_factor(void* address, size_t length, PyObject* owner) {
    FactorObject* f = as_factor(owner);
    if (!require_factor(f)) return nullptr;
    // A factor whose Perm or ColCount pointer is null raises ValueError instead of copying from
    // it.
    if (!address) {
        PyErr_SetString(PyExc_ValueError, "The input pointer is NULL.");
        return nullptr;
    }
    return array_copy(address, length, index_typenum(f->factor->itype), false).release();
}

// A cached read-only copy of one of the factor's index arrays; `qualname`
// names the getter in the traceback.
PyObject* cached_index_array(PyObject* self, rt::Ref FactorObject::*cache, void* cholmod_factor::*array,
                             const char* qualname) {
    FactorObject* f = as_factor(self);
    // Stale views are dropped first, so a cache built before a factor change is reset to None and
    // rebuilt below instead of being returned.
    drop_stale_views(f);
    // Py_None marks an empty cache slot. A filled slot is returned as it is, without reading the
    // factor again.
    if ((f->*cache).get() == Py_None) {
        PyObject* view =
            require_factor(f) ? int_array_from_factor(f->factor.get()->*array, f->factor->n, self) : nullptr;
        if (!view) return rt::add_traceback(qualname, __FILE__, __LINE__), nullptr;
        // The cache holds the new reference. newref below gives the caller a separate one, so both
        // stay valid.
        f->*cache = rt::steal(view);
    }
    return (f->*cache).newref();
}

PyObject* get_perm(PyObject* self, void*) {
    return cached_index_array(self, &FactorObject::perm, &cholmod_factor::Perm, "CholeskyFactor.perm.__get__");
}

PyObject* get_colcount(PyObject* self, void*) {
    return cached_index_array(self, &FactorObject::colcount, &cholmod_factor::ColCount,
                              "CholeskyFactor.colcount.__get__");
}

// The sum is taken over colcount through attribute lookup. It therefore reflects the symbolic
// analysis's counts, not the entries L holds after updates or resymbol.
PyObject* get_nnz(PyObject* self, void*) {
    rt::Ref np = rt::global("np");
    rt::Ref colcount = attr(self, "colcount");
    rt::Ref total = np && colcount ? rt::call_method(np.get(), "sum", {colcount.get()}) : rt::Ref();
    if (!total) GETTER_TRACE("nnz");
    return total.release();
}

PyObject* get_order(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    if (!require_factor(f)) return GETTER_TRACE("order"), nullptr;
    rt::Ref code = rt::steal(PyLong_FromLong(f->factor->ordering));
    if (!code) return GETTER_TRACE("order"), nullptr;
    // The ordering code is mapped to a name through g_ordering_names. A code missing from the dict
    // is returned as the plain integer.
    PyObject* name = PyDict_GetItemWithError(g_ordering_names.get(), code.get());
    // A null result without a pending error only means the key is missing, so that case falls
    // through to returning the code.
    if (!name && PyErr_Occurred()) return GETTER_TRACE("order"), nullptr;
    return name ? Py_NewRef(name) : code.release();
}

PyObject* get_factor_property(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    drop_stale_views(f);
    if (f->factor_csc.get() == Py_None) {
        // to_ll of -1 keeps the kind. Building the matrix still converts the factor in place to
        // simplicial storage, so is_super reads False afterwards.
        PyObject* matrix = factor_csc(self, -1, false);
        if (!matrix) return GETTER_TRACE("factor"), nullptr;
        f->factor_csc = rt::steal(matrix);
    }
    return f->factor_csc.newref();
}

// Fills _L (and _D of an LDL' factor) from get_factor.
bool fill_L(PyObject* self) {
    FactorObject* f = as_factor(self);
    // is_ll is read through attribute lookup, so a subclass property is honoured. The requested
    // kind then matches the factor's own, and no conversion of kind is needed.
    int ll = attr_truth(self, "is_ll");
    if (ll < 0) return false;
    rt::Ref get_factor = attr(self, "get_factor");
    if (!get_factor) return false;
    rt::Ref kind = rt::str(ll ? "LL" : "LDL");
    // For an LL' factor get_factor returns one matrix. For LDL' it returns an (L, D) pair, which
    // is unpacked below and fills both caches at once.
    rt::Ref result = kind ? rt::call(get_factor.get(), {}, {{"kind", kind.get()}, {"lower", Py_True}}) : rt::Ref();
    if (!result) return false;
    if (ll) {
        f->L = std::move(result);
        return true;
    }
    rt::Ref pair[2];
    if (!rt::unpack(result.get(), 2, pair)) return false;
    f->L = std::move(pair[0]);
    f->D = std::move(pair[1]);
    return true;
}

PyObject* get_L(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    drop_stale_views(f);
    // A failed fill leaves the L cache as None, so the next access tries again.
    if (f->L.get() == Py_None && !fill_L(self)) return GETTER_TRACE("L"), nullptr;
    return f->L.newref();
}

PyObject* get_R(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    drop_stale_views(f);
    if (f->R.get() == Py_None) {
        if (f->L.get() == Py_None && !fill_L(self)) return GETTER_TRACE("R"), nullptr;
        // Held: the transpose runs Python code, which may drop the cache.
        rt::Ref L = f->L;
        // R is the conjugate transpose of the cached L, so for a complex factor its values are
        // conjugated, not only moved.
        rt::Ref R = conj_transpose(L.get());
        if (!R) return GETTER_TRACE("R"), nullptr;
        f->R = std::move(R);
    }
    return f->R.newref();
}

PyObject* get_D(PyObject* self, void*) {
    FactorObject* f = as_factor(self);
    drop_stale_views(f);
    if (f->D.get() == Py_None) {
        int ll = attr_truth(self, "is_ll");
        if (ll < 0) return GETTER_TRACE("D"), nullptr;
        // An LL' factor has no separate D: the identity of order N is built with the factor's
        // dtype, so products with L keep one value type.
        if (ll) {
            rt::Ref eye = rt::global("eye_array");
            rt::Ref N = attr(self, "N");
            rt::Ref dtype = attr(self, "dtype");
            rt::Ref D = eye && N && dtype ? rt::call(eye.get(), {N.get()}, {{"dtype", dtype.get()}}) : rt::Ref();
            if (!D) return GETTER_TRACE("D"), nullptr;
            f->D = std::move(D);
        } else if (!fill_L(self)) {
            return GETTER_TRACE("D"), nullptr;
        }
    }
    return f->D.newref();
}

// These three read fields of the object directly without require_factor, so they answer even when
// no factor is held.
PyObject* get_is_lower(PyObject* self, void*) { return PyBool_FromLong(as_factor(self)->is_lower); }
PyObject* get_sym_kind(PyObject* self, void*) { return as_factor(self)->sym_kind.newref(); }
PyObject* get_rcond(PyObject* self, void*) { return PyFloat_FromDouble(as_factor(self)->rcond); }

}  // namespace

// The table ends with an all-null entry that marks its end for the type machinery.
PyGetSetDef kFactorGetSet[] = {
    {"is_ll", get_is_ll, nullptr, "True for an LL' factor, False for LDL'.", nullptr},
    {"is_super", get_is_super, nullptr, "True for supernodal storage, False for simplicial.", nullptr},
    {"is_numeric", get_is_numeric, nullptr, "True once the factor holds numerical values.", nullptr},
    {"itype", get_itype, nullptr, "The index dtype of the factor.", nullptr},
    {"dtype", get_dtype, nullptr, "The value dtype of the factor (bool while it is symbolic).", nullptr},
    {"N", get_N, nullptr, "The order of the factor.", nullptr},
    {"colcount", get_colcount, nullptr,
     "The column counts of L from the symbolic analysis (a read-only copy): the\n"
     "entries of each column, diagonal included, of the factor of the analysed\n"
     "pattern.  Updates, downdates, row changes, resymbol and a factorization of\n"
     "a matrix with entries outside the analysed pattern leave them as they are,\n"
     "while L itself gains or loses entries: ``factor.nnz`` counts what L holds.",
     nullptr},
    {"nnz", get_nnz, nullptr,
     "The sum of colcount: the number of entries of L as the symbolic analysis\n"
     "counted them.  Updates, downdates, row changes, resymbol and a\n"
     "factorization of a matrix with entries outside the analysed pattern leave\n"
     "it as it is; ``factor.nnz`` counts the entries L holds.",
     nullptr},
    {"order", get_order, nullptr, "The name of the ordering method the analysis used.", nullptr},
    {"perm", get_perm, nullptr, "The fill-reducing permutation (a read-only copy).", nullptr},
    {"factor", get_factor_property, nullptr,
     "The factor in CHOLMOD's storage as a read-only csc_array: L, or for LDL' the\n"
     "strictly lower part of L with D on the diagonal.",
     nullptr},
    {"L", get_L, nullptr, "The lower triangular factor.", nullptr},
    {"R", get_R, nullptr, "The upper triangular factor, the conjugate transpose of L.", nullptr},
    {"D", get_D, nullptr, "The diagonal factor (the identity for an LL' factor).", nullptr},
    {"is_lower", get_is_lower, nullptr, "The `lower` argument of the construction.", nullptr},
    {"sym_kind", get_sym_kind, nullptr, "The symmetry kind: 'sym', 'row' or 'col'.", nullptr},
    {"rcond", get_rcond, nullptr,
     "The reciprocal condition estimate of the last numeric factorization (-1.0 before it).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// repr and str.

namespace {

// The properties both texts show, read through attribute lookup: N, nnz,
// is_ll, is_super, itype, dtype and order, then the names of the two types.
struct Described {
    // Indexed as 0 N, 1 nnz, 2 is_ll, 3 is_super, 4 itype, 5 dtype, 6 order. Both texts below
    // depend on this order.
    rt::Ref values[7];
    rt::Ref itype_name, dtype_name;

    bool read(PyObject* self) {
        const char* names[] = {"N", "nnz", "is_ll", "is_super", "itype", "dtype", "order"};
        for (int k = 0; k < 7; ++k) {
            values[k] = attr(self, names[k]);
            if (!values[k]) return false;
        }
        // itype and dtype are numpy dtype objects. Their .name, such as "int32", is read only
        // after every earlier lookup succeeded.
        itype_name = attr(values[4].get(), "name");
        dtype_name = itype_name ? attr(values[5].get(), "name") : rt::Ref();
        return bool(dtype_name);
    }
};

}  // namespace

PyObject* factor_repr(PyObject* self) {
    Described d;
    if (!d.read(self)) return nullptr;
    // %S formats each object with str(), so a subclass that overrides a property changes the text.
    return PyUnicode_FromFormat("CholeskyFactor(N=%S, nnz=%S, is_ll=%S, is_super=%S, itype=np.%S, dtype=np.%S, order=%S)",
                                d.values[0].get(), d.values[1].get(), d.values[2].get(), d.values[3].get(),
                                d.itype_name.get(), d.dtype_name.get(), d.values[6].get());
}

PyObject* factor_str(PyObject* self) {
    Described d;
    if (!d.read(self)) return nullptr;
    int ll = rt::truth(d.values[2].get());
    // super is set to -1 when ll already failed, so the single check below covers both failures.
    int super = ll < 0 ? -1 : rt::truth(d.values[3].get());
    if (super < 0) return nullptr;
    // N appears twice because the factor is square. Triangle comes from the is_lower field, not
    // from the factor.
    return PyUnicode_FromFormat(
        "Cholesky factorization of size %Sx%S\n  Nonzeros: %S\n  Form:     %s\n  Triangle: %s\n  Storage:  %s\n"
        "  itype:    np.%S\n  dtype:    np.%S\n  order:    %S",
        d.values[0].get(), d.values[0].get(), d.values[1].get(), ll ? "LL.T" : "LDL.T",
        as_factor(self)->is_lower ? "lower" : "upper", super ? "supernodal" : "simplicial", d.itype_name.get(),
        d.dtype_name.get(), d.values[6].get());
}

}  // namespace morlax::cholmod
