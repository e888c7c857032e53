// The front end shared by symbfact, etree, bisect, nesdis and metis.
#include "cholmod/symbolic_lib.hpp"

namespace morlax::cholmod::symbolic {

namespace {

struct KindName {
    Kind kind;
    const char* text;
};
constexpr KindName kKindNames[] = {
    {Kind::Sym, "sym"}, {Kind::Lo, "lo"}, {Kind::Row, "row"}, {Kind::Col, "col"}};

const char* kind_text(Kind kind) {
    for (const KindName& k : kKindNames)
        if (k.kind == kind) return k.text;
    return "";
}

// kind None means "sym"; any other value must equal one of the accepted names.
bool parse_kind(PyObject* kind, std::initializer_list<Kind> accepted, Kind* out) {
    if (kind == Py_None) {
        *out = Kind::Sym;
        return true;
    }
    for (Kind k : accepted) {
        rt::Ref name = rt::str(kind_text(k));
        if (!name) return false;
        int equal = PyObject_RichCompareBool(kind, name.get(), Py_EQ);
        if (equal < 0) return false;
        if (equal) {
            *out = k;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "Unknown factorization kind: %S", kind);
    return false;
}

}  // namespace

bool front_end(PyObject* A, PyObject* kind, std::initializer_list<Kind> accepted, Analysis& out) {
    // Only the pattern is analysed: values of any numeric type are taken.
    CscInput in;
    if (!read_csc_input(A, {.pattern_only = true}, in)) return false;
    out.A = in.A;
    out.use_int32 = in.int32;
    out.itype = in.itype;
    out.M = in.nrow;
    out.N = in.ncol;
    const rt::Ref& shape = in.shape;

    if (!parse_kind(kind, accepted, &out.kind)) return false;

    const bool rectangular_ok = out.kind == Kind::Row || out.kind == Kind::Col;
    if (!rectangular_ok && out.M != out.N) {
        PyErr_Format(PyExc_ValueError, "Input matrix A must be square, got shape %S.", shape.get());
        return false;
    }

    // The analysed matrix has order N for A'A and M otherwise.  Order 0: the
    // empty result.  No entries (AA' of a matrix with rows but no columns
    // included): the result of the identity of that order.
    out.n = out.kind == Kind::Col ? out.N : out.M;
    if (out.n == 0) {
        out.path = Path::Empty;
        return true;
    }
    rt::Ref nnz_obj = rt::attr(out.A.get(), "nnz");
    Py_ssize_t nnz;
    if (!nnz_obj || !rt::to_ssize(nnz_obj.get(), &nnz)) return false;
    out.path = nnz == 0 ? Path::EntryFree : Path::Main;
    return true;
}

bool to_nd_small(PyObject* value, size_t largest, size_t* out) noexcept {
    if (!rt::to_size_t(value, out)) return false;
    if (*out <= largest) return true;
    PyErr_Format(PyExc_OverflowError, "nd_small must be at most %zu, got %zu.", largest, *out);
    return false;
}

bool fill_pattern_header(const Analysis& in, int stype, CscHeader& header) noexcept {
    // The header filler has checked the pattern against the shape; its index
    // width must also be the one of the entry points this call uses.
    if (!header.fill(in.A.get(), stype)) return false;
    if (header->itype != (in.use_int32 ? CHOLMOD_INT : CHOLMOD_LONG)) {
        PyErr_SetString(PyExc_ValueError, "The index arrays of A do not describe a CSC matrix of its shape.");
        return false;
    }
    // Only the pattern is analysed: CHOLMOD must not read the values, whatever
    // their type.
    header->xtype = CHOLMOD_PATTERN;
    header->x = nullptr;
    return true;
}

}  // namespace morlax::cholmod::symbolic
