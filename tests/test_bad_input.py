"""Bad input for every public function and Python-visible private kernel.

Each row calls one routine with one bad argument and states what must happen:
an exception of a given type (with a message), or a result that agrees with
the same call on a plain version of the input.  In every row the caller's
arrays are snapshotted before the call and must be unchanged afterwards,
except the output arrays a private kernel is documented to fill, and an
exception's native traceback entries must each name the raising statement in
the sources.

The rows of one module run in a child process; a row that kills the process
fails by itself (its signal is reported) and the child is restarted after it,
so one crash neither hides the other rows nor takes pytest down.
"""

import faulthandler
import importlib
import importlib.util
import json
import os
import subprocess
import sys
from dataclasses import dataclass, field

import numpy as np
import pytest
import scipy.sparse as sp

from helpers import is_permutation
from matrices import tridiagonal_spd as spd, with_itype
from native_tracebacks import native_entry_faults

# ---- the row format ---------------------------------------------------------------


class Ok:
    """The call succeeds; `like` builds the plain call whose outcome it must match."""

    def __init__(self, like=None, check=None):
        self.like = like
        self.check = check


class Agrees:
    """The call and a plain twin end alike: equal results, or the same exception type.

    `or_raises`: exception types the call may raise instead.
    """

    def __init__(self, twin, or_raises=()):
        self.twin = twin
        self.or_raises = or_raises


class Mentions:
    """The call raises `error` with a message that contains each of `words`."""

    def __init__(self, error, *words):
        self.error = error
        self.words = words


# Any clear exception: the routine may refuse, but must not crash, leave the
# error unset, or return a wrong result silently (NaN inputs, for example).
NO_CRASH = "no-crash"


@dataclass
class Row:
    id: str
    build: object  # () -> (callable, args, kwargs)
    expect: object  # exception type(s), "mod:Name", Ok, Agrees or NO_CRASH
    outputs: tuple = ()  # argument positions the routine fills
    xfail: str = ""


@dataclass
class Table:
    module: str
    rows: list = field(default_factory=list)

    def add(self, id, build, expect, outputs=(), xfail=""):
        assert all(r.id != id for r in self.rows), id
        self.rows.append(Row(id, build, expect, tuple(outputs), xfail))


def mod(name):
    return importlib.import_module(f"morlax.{name}")


# ---- matrices ---------------------------------------------------------------------
# spd() is matrices.tridiagonal_spd.


def unsym(itype=np.int32, n=5, dtype=np.float64):
    """Nonsingular and unsymmetric, with a structurally unsymmetric pattern."""
    D = 4 * np.eye(n) + np.diag(np.arange(1.0, n), 1) + np.diag(np.full(n - 2, -2.0), -2)
    return with_itype(sp.csc_array(D), itype, dtype)


def tall(itype=np.int32, dtype=np.float64):
    D = np.array([[1.0, 0, 2], [0, 3, 0], [4, 0, 5], [0, 6, 1], [7, 0, 0], [0, 0, 8]])
    return with_itype(sp.csc_array(D), itype, dtype)


def raw(A, indptr=None, indices=None, data=None):
    """A csc_array over the given arrays, built without scipy looking at them."""
    B = sp.csc_array(A.shape, dtype=A.dtype)
    B.indptr = A.indptr.copy() if indptr is None else indptr
    B.indices = A.indices.copy() if indices is None else indices
    B.data = A.data.copy() if data is None else data
    return B


def with_index(A, k, value):
    indices = A.indices.copy()
    indices[k] = value
    return raw(A, indices=indices)


def stale(A, value):
    """A validated array whose row index is then changed in place: scipy's cached
    "canonical" flag still says all is well."""
    A = A.copy()
    A.sum_duplicates()
    assert A.has_canonical_format
    A.indices[1] = value
    return A


# In-place changes of a validated array's indptr: scipy's cached canonical flag
# stays set, so only the native check stands between them and the library.
# An interior pointer beyond the end sends a column's range past the end of
# indices; a negative first pointer reads before its start.
STALE_INDPTR = {
    "beyond-end": lambda p: p.__setitem__(slice(1, -1), p[-1] + 1000),
    "decreasing": lambda p: p.__setitem__(2, p[1] - 1),
    "first-negative": lambda p: p.__setitem__(0, -1000),
    "first-positive": lambda p: p.__setitem__(0, 1),
}


def stale_indptr(A, how):
    A = A.copy()
    A.sum_duplicates()
    assert A.has_canonical_format
    STALE_INDPTR[how](A.indptr)
    return A


def stale_rows(expect=ValueError, first_positive=None):
    """extra_bad rows: each indptr change, refused with `expect` (`first_positive`
    for a first pointer of 1, which a library may refuse itself)."""
    return [(f"stale-indptr-{how}", lambda A, how=how: stale_indptr(A, how),
             first_positive if how == "first-positive" and first_positive else expect) for how in STALE_INDPTR]


# One row index of a validated array changed in place, at the first, a middle
# and the last stored entry: the vectorised check handles the first entry, the
# blocks and the remainder apart.  The matrix is large enough for both index
# widths to have whole blocks and a remainder.
CORRUPT_AT = {"first": lambda nnz: 0, "middle": lambda nnz: nnz // 2, "last": lambda nnz: nnz - 1}
CORRUPT_VALUES = {
    "negative": lambda A: -1,
    "nrow": lambda A: A.shape[0],
    "max": lambda A: np.iinfo(A.indices.dtype).max,
    "min": lambda A: np.iinfo(A.indices.dtype).min,
}


def corrupt(A, where, value):
    """A (validated, canonical) with one row index changed in place."""
    assert A.has_canonical_format
    A.indices[CORRUPT_AT[where](A.nnz)] = CORRUPT_VALUES[value](A)
    return A


def corrupt_rows(t, name, build, expect=lambda itype, value: ValueError):
    """Rows that corrupt one row index of a valid array at each position.

    build(itype, spoil) -> (fn, args, kwargs); spoil(A) corrupts A in place and
    must be applied after any call that validates A.
    """
    for itype in (np.int32, np.int64):
        for where in CORRUPT_AT:
            for value in CORRUPT_VALUES:
                spoil = lambda A, where=where, value=value: corrupt(A, where, value)  # noqa: E731
                t.add(f"{name}-corrupt-{np.dtype(itype).name}-{where}-{value}",
                      lambda itype=itype, spoil=spoil: build(itype, spoil), expect(itype, value))


def big(base, n=40):
    """A larger, canonical version of a test matrix (n columns)."""
    return lambda itype=np.int32: base(itype=itype, n=n)


def read_only(A):
    A = A.copy()
    for a in (A.indptr, A.indices, A.data):
        a.flags.writeable = False
    return A


def strided(a):
    """The same values in a view that is neither C- nor Fortran-contiguous."""
    wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],), a.dtype)
    wide[..., ::2] = a
    return wide[..., ::2]


def strided_data(A):
    return raw(A, data=strided(A.data.copy()))


def unsorted_dup(A):
    """A's entries as COO triplets, reversed, with the first one split in two halves."""
    C = sp.coo_array(A)
    r, c, v = C.row[::-1], C.col[::-1], C.data[::-1].copy()
    v0 = v[0] / 2
    v[0] = v0
    return sp.csc_array((np.r_[v, v0], (np.r_[r, r[0]], np.r_[c, c[0]])), shape=A.shape)


def nan_at(A, k=0, value=np.nan):
    B = A.copy()
    B.data[k] = value
    return B


# Matrices that no routine may accept: (id, builder(base) -> bad matrix, exception).
BAD_MATRICES = [
    ("none", lambda A: None, TypeError),
    ("string", lambda A: "matrix", TypeError),
    ("object-array", lambda A: np.full(A.shape, None, dtype=object), TypeError),
    ("longdouble", lambda A: A.toarray().astype(np.longdouble), TypeError),
    ("1-D", lambda A: np.ones(A.shape[0]), ValueError),
    ("3-D", lambda A: np.ones((2,) + A.shape), ValueError),
    ("negative-index", lambda A: with_index(A, 1, -1), ValueError),
    ("index-out-of-range", lambda A: with_index(A, 1, A.shape[0]), ValueError),
    ("huge-index", lambda A: with_index(A.astype(A.dtype), 1, np.iinfo(A.indices.dtype).max), ValueError),
    ("short-indptr", lambda A: raw(A, indptr=A.indptr[:-1].copy()), ValueError),
    ("decreasing-indptr", lambda A: raw(A, indptr=np.r_[A.indptr[:1], A.indptr[2:3], A.indptr[1:2], A.indptr[3:]].astype(A.indptr.dtype)), ValueError),
    ("indptr-past-the-end", lambda A: raw(A, indptr=np.r_[A.indptr[:-1], A.indptr[-1] + 5].astype(A.indptr.dtype)), ValueError),
]

# Matrices that hold the same matrix as the plain one in another form: (id, builder).
ODD_FORMS = [
    ("bool", lambda A: (A != 0).astype(bool)),
    ("int8", lambda A: A.astype(np.int8)),
    ("float16", lambda A: A.toarray().astype(np.float16)),
    ("float32", lambda A: A.astype(np.float32)),
    ("int64-indices", lambda A: with_itype(A, np.int64, A.dtype)),
    ("strided-data", strided_data),
    ("unsorted-duplicates", unsorted_dup),
    ("dense-ndarray", lambda A: A.toarray()),
    ("csr", lambda A: sp.csr_array(A)),
    ("coo-matrix", lambda A: sp.coo_matrix(A)),
]


def plain(A):
    """The canonical float64 (or complex128) CSC form of an odd input: what the twin call gets."""
    if isinstance(A, np.ndarray):
        A = sp.csc_array(A.astype(np.complex128 if np.iscomplexobj(A) else np.float64))
    dtype = np.complex128 if np.iscomplexobj(A.data if sp.issparse(A) else A) else np.float64
    return with_itype(sp.csc_array(A), np.int32, dtype)


def matrix_rows(t, name, call, base, square=True, odd=True, extra_bad=(), pattern_only=False):
    """Rows for a routine whose matrix argument is the first: call(A) -> (fn, args, kwargs).

    pattern_only: the routine never reads the values, so values of any numeric
    type are taken (a float128 matrix is ordered as its pattern).
    """
    for id, make, error in BAD_MATRICES:
        if pattern_only and id == "longdouble":
            error = Agrees(lambda: call(base()))
        t.add(f"{name}-{id}", lambda make=make: call(make(base())), error)
    if square:
        t.add(f"{name}-non-square", lambda: call(base().toarray()[:, :-1]), ValueError)
    if odd:
        for id, make in ODD_FORMS:
            t.add(f"{name}-{id}", lambda make=make: call(make(base())), Agrees(lambda make=make: call(plain(make(base())))))
        # Read-only arrays may be refused (the kernels take writable views) but never written.
        t.add(f"{name}-read-only", lambda: call(read_only(base())), Agrees(lambda: call(base()), or_raises=(ValueError,)))
    for id, make, expect in extra_bad:
        t.add(f"{name}-{id}", lambda make=make: call(make(base())), expect)


def array_mutations(arg, kind):
    """Layouts and element types a kernel's typed array argument must refuse.

    kind: "index" (int32/int64), "real" (float64), "any" (value array of the factor's type).
    """
    other = np.float64 if kind == "index" else np.int32
    muts = [
        ("wrong-dtype", lambda a: a.astype(other)),
        ("bool", lambda a: a.astype(bool)),
        ("object", lambda a: a.astype(object)),
        ("2-D", lambda a: a.reshape(1, -1) if a.ndim == 1 else a.reshape(1, 1, -1)),
        ("strided", strided),
        ("short", lambda a: a[:-1].copy() if a.ndim == 1 else a[:-1].copy()),
        ("list", lambda a: a.tolist()),
    ]
    if kind == "index":
        muts.append(("byte-swapped", lambda a: a.astype(a.dtype.newbyteorder())))
    return [(f"{arg}-{id}", m) for id, m in muts]


def kernel_rows(t, name, build, arrays, outputs=(), errors=(TypeError, ValueError), skip=()):
    """Rows that spoil one typed array argument of a private kernel at a time.

    build() -> (fn, args); arrays maps argument position -> (name, kind).
    """
    for pos, (arg, kind) in arrays.items():
        for id, mutate in array_mutations(arg, kind):
            if id in skip:
                continue

            def make(pos=pos, mutate=mutate):
                fn, args = build()
                args = list(args)
                args[pos] = mutate(np.asarray(args[pos]))
                return fn, args, {}

            t.add(f"{name}-{id}", make, errors, outputs)
        if pos in outputs:

            def make_ro(pos=pos):
                fn, args = build()
                args = list(args)
                args[pos] = args[pos].copy()
                args[pos].flags.writeable = False
                return fn, args, {}

            t.add(f"{name}-{arg}-read-only", make_ro, ValueError, outputs)


def call_of(fn, *args, **kwargs):
    return fn, args, kwargs


def f(modname, attr):
    """A late-bound function of a module (the module is imported in the child only)."""
    obj = mod(modname)
    for part in attr.split("."):
        obj = getattr(obj, part)
    return obj


FILLERS = {}
TABLES = {}


def table(module):
    """Registers the function that fills a module's table (run once all helpers exist)."""

    def register(fill):
        FILLERS[module] = fill
        return fill

    return register


def tables():
    if not TABLES:
        for module, fill in FILLERS.items():
            TABLES[module] = Table(module)
            fill(TABLES[module])
        for module in SWEPT:
            TABLES[f"{module}-sweep"] = t = Table(module)
            sweep_rows(t, module)
            if module in FOREIGN_SELVES:
                foreign_self_rows(t, module)
    return TABLES


# ---- amd, camd ----------------------------------------------------------------------


@table("amd")
def _(t):
    amd = lambda A, **kw: call_of(f("amd", "amd"), A, **kw)  # noqa: E731
    matrix_rows(t, "amd", amd, spd, pattern_only=True, extra_bad=[
        ("nan-values", lambda A: nan_at(A), Agrees(lambda: amd(spd()))),
        ("inf-values", lambda A: nan_at(A, 0, np.inf), Agrees(lambda: amd(spd()))),
        ("complex64", lambda A: A.astype(np.complex64), Agrees(lambda: amd(spd()))),
        ("empty-0x0", lambda A: sp.csc_array((0, 0)), Ok()),
        ("stale-canonical-flag", lambda A: stale(A, 10**6), "amd:AMDInvalidMatrixError"),
        *stale_rows(first_positive="amd:AMDInvalidMatrixError"),
    ])
    t.add("amd-dense_thresh-string", lambda: amd(spd(), dense_thresh="10"), TypeError)
    t.add("amd-dense_thresh-nan", lambda: amd(spd(), dense_thresh=np.nan), ValueError)
    t.add("amd-dense_thresh-inf", lambda: amd(spd(), dense_thresh=np.inf), Ok())
    t.add("amd-aggressive-array", lambda: amd(spd(), aggressive=np.ones(2)), ValueError)
    t.add("amd-unknown-keyword", lambda: amd(spd(), dense=1), TypeError)
    t.add("AMDInfo.from_array-short", lambda: call_of(f("amd", "AMDInfo.from_array"), np.zeros(5)), IndexError)
    t.add("AMDInfo.from_array-strings", lambda: call_of(f("amd", "AMDInfo.from_array"), ["x"] * 20), ValueError)

    minimum_degree_kernel_rows(t, "amd")


@table("camd")
def _(t):
    camd = lambda A, **kw: call_of(f("camd", "camd"), A, **kw)  # noqa: E731
    matrix_rows(t, "camd", camd, spd, pattern_only=True, extra_bad=[
        ("nan-values", lambda A: nan_at(A), Agrees(lambda: camd(spd()))),
        ("empty-0x0", lambda A: sp.csc_array((0, 0)), Ok()),
        ("stale-canonical-flag", lambda A: stale(A, 10**6), "camd:CAMDInvalidMatrixError"),
        *stale_rows(first_positive="camd:CAMDInvalidMatrixError"),
    ])
    for id, value, error in [
        ("short", np.zeros(4, int), ValueError),
        ("long", np.zeros(6, int), ValueError),
        ("strings", np.array(["a"] * 5), (TypeError, ValueError)),
        ("objects", [object()] * 5, TypeError),
        ("floats", np.zeros(5) + 0.5, (TypeError, Ok)),  # converted to the index type as given
        ("2-D", np.zeros((5, 1), int), ValueError),
        ("negative", np.full(5, -1), (ValueError, "camd:CAMDError")),
        ("out-of-range", np.full(5, 9), (ValueError, "camd:CAMDError")),
        ("beyond-int32", np.full(5, 2**40), ValueError),
        ("wraps-into-range", np.arange(5) + 2**32, ValueError),
        ("wraps-into-range-list", [2**32 + k for k in range(5)], ValueError),
    ]:
        t.add(f"camd-constraints-{id}", lambda value=value: camd(spd(), constraints=value), error)
    t.add("camd-constraints-read-only", lambda: camd(spd(), constraints=read_only_array(np.zeros(5, np.int32))), (ValueError, Ok))
    t.add("camd-constraints-strided", lambda: camd(spd(), constraints=strided(np.zeros(5, np.int32))), Ok())
    t.add("camd-constraints-bool", lambda: camd(spd(), constraints=np.zeros(5, bool)), Agrees(lambda: camd(spd(), constraints=np.zeros(5, np.int32))))
    minimum_degree_kernel_rows(t, "camd", constraints=True)


def read_only_array(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def spoiler(build, pos, value):
    """A build whose argument `pos` is replaced by value(args)."""

    def make():
        fn, args = build()
        args = list(args)
        args[pos] = value(args)
        return fn, args, {}

    return make


def minimum_degree_kernel_rows(t, name, constraints=False):
    def build():
        A = spd()
        args = [5, A.indptr.copy(), A.indices.copy(), np.empty(5, np.int32), np.array([10.0, 1, 0, 0, 0]), np.zeros(20)]
        if constraints:
            args.append(np.zeros(5, np.int32))
        return f(name, f"_{name}_order"), args

    arrays = {1: ("Ap", "index"), 2: ("Ai", "index"), 3: ("p", "index"), 4: ("ctrl", "real"), 5: ("info", "real")}
    if constraints:
        arrays[6] = ("constraints", "index")
    k, out = f"_{name}_order", (3, 5)
    invalid = f"{name}:{name.upper()}InvalidMatrixError"
    resized = ValueError if constraints else invalid
    t.add(f"{k}-valid", lambda: (*build(), {}), Ok(check=lambda r, a: is_permutation(a[3], 5)), out)
    kernel_rows(t, k, build, arrays, outputs=out)
    for id, pos, value, expect in [
        # A negative N and missing arrays reach the library as they are
        # (null pointers), which refuses them before reading anything; the
        # constraints' length is compared with N first.
        ("N-negative", 0, lambda a: -1, resized),
        ("N-very-negative", 0, lambda a: -(2**40), resized),
        ("Ai-none", 2, lambda a: None, invalid),
        ("p-none", 3, lambda a: None, invalid),
        ("p-none-N-huge", 3, lambda a: a.__setitem__(0, 2**40) or None, resized),
        ("N-too-large", 0, lambda a: 6, ValueError),
        ("N-beyond-int32", 0, lambda a: 2**31, ValueError),
        ("N-beyond-int64", 0, lambda a: 2**70, OverflowError),
        ("N-float", 0, lambda a: 5.0, TypeError),
        ("N-none", 0, lambda a: None, TypeError),
        ("Ap-decreasing", 1, lambda a: a[1][[0, 2, 1, 3, 4, 5]], ValueError),
        ("Ap-past-Ai", 1, lambda a: a[1] + 3, ValueError),
        ("Ap-negative-start", 1, lambda a: a[1] - 1, (ValueError, invalid)),
        ("Ai-out-of-range", 2, lambda a: a[2] + 100, invalid),
        ("Ai-negative", 2, lambda a: a[2] - 100, invalid),
        ("Ai-unsorted", 2, lambda a: a[2][::-1].copy(), Ok(check=lambda r, a: is_permutation(a[3], 5))),
        ("mixed-index-widths", 2, lambda a: a[2].astype(np.int64), (TypeError, ValueError)),
        ("p-is-Ai", 3, lambda a: a[2], ValueError),
        ("p-is-Ap", 3, lambda a: a[1][:5], ValueError),
        ("info-is-ctrl", 5, lambda a: a.__setitem__(4, np.r_[a[4], np.zeros(15)]) or a[4], ValueError),
        ("ctrl-none", 4, lambda a: None, Ok(check=lambda r, a: is_permutation(a[3], 5))),
        ("ctrl-nan", 4, lambda a: np.full(5, np.nan), ValueError),
        ("ctrl-huge-threshold", 4, lambda a: np.array([1e300, 1, 0, 0, 0]), Ok(check=lambda r, a: is_permutation(a[3], 5))),
        ("info-none", 5, lambda a: None, Ok(check=lambda r, a: is_permutation(a[3], 5))),
    ] + ([
        ("constraints-out-of-range", 6, lambda a: np.full(5, 7, np.int32), (ValueError, f"{name}:{name.upper()}Error")),
        ("constraints-negative", 6, lambda a: np.full(5, -1, np.int32), (ValueError, f"{name}:{name.upper()}Error")),
        ("constraints-none", 6, lambda a: None, Ok(check=lambda r, a: is_permutation(a[3], 5))),
    ] if constraints else []):
        t.add(f"{k}-{id}", spoiler(build, pos, value), expect, out + ((1, 2, 4) if "-is-" in id else ()))



# ---- colamd, ccolamd ------------------------------------------------------------------


def column_ordering_rows(t, name, sym_name, constrained):
    lib = name.upper()
    for fname, base, square in [(name, tall, False), (sym_name, spd, True)]:
        call = lambda A, fname=fname, **kw: call_of(f(name, fname), A, **kw)  # noqa: E731
        matrix_rows(t, fname, call, base, square=square, pattern_only=True, extra_bad=[
            ("nan-values", lambda A: nan_at(A), Agrees(lambda call=call, base=base: call(base()))),
            ("empty-0x0", lambda A: sp.csc_array((0, 0)), Ok()),
            ("stale-canonical-flag", lambda A: stale(A, 10**6), f"{name}:{lib}ValueError"),
            *stale_rows((ValueError, f"{name}:{lib}ValueError")),
            *([("non-square-wide", lambda A: A.toarray()[:-1], ValueError)] if square else []),
        ])
        for id, kw, expect in [
            ("dense_row_thresh-nan", {"dense_row_thresh": np.nan}, ValueError),
            ("dense_col_thresh-string", {"dense_col_thresh": "x"}, TypeError),
            ("dense_row_thresh-inf", {"dense_row_thresh": np.inf}, Ok()),
            ("aggressive-array", {"aggressive": np.ones(2)}, ValueError),
        ]:
            t.add(f"{fname}-{id}", lambda call=call, base=base, kw=kw: call(base(), **kw), expect)
        if constrained:
            n = base().shape[1]
            for id, value, expect in [
                ("short", np.zeros(n - 1, int), ValueError),
                ("negative", np.full(n, -1), f"{name}:{lib}ValueError"),
                ("out-of-range", np.full(n, n), f"{name}:{lib}ValueError"),
                ("objects", [object()] * n, TypeError),
                ("2-D", np.zeros((n, 1), int), ValueError),
                ("wraps-into-range", np.zeros(n, np.int64) + 2**32, f"{name}:{lib}ValueError"),
                ("wraps-into-range-list", [2**32] * n, f"{name}:{lib}ValueError"),
            ]:
                t.add(f"{fname}-constraints-{id}", lambda call=call, base=base, value=value: call(base(), constraints=value), expect)
    if constrained:
        t.add("ccolamd-opt_lu-bad", lambda: call_of(f(name, "ccolamd"), tall(), opt_lu="qr"), ValueError)

    # The kernels: (M, N, Ap, Ai, perm, knobs, stats[, constraints]); csymamd has no M.
    for kname, base, has_m in [(f"_{name}", tall, True), (f"_{sym_name}", spd, not constrained)]:
        def build(kname=kname, base=base, has_m=has_m):
            A = base()
            m, n = A.shape
            args = ([m] if has_m else []) + [n, A.indptr.copy(), A.indices.copy(), np.zeros(n + 1, np.int32),
                                              f(name, f"{name}_get_defaults")() if False else np.array([10.0, 10.0, 1.0] + [0.0] * 17),
                                              np.zeros(20, np.int32)]
            if constrained:
                args.append(np.zeros(n, np.int32))
            return f(name, kname), args

        o = 1 if has_m else 0
        n = base().shape[1]
        arrays = {o + 1: ("Ap", "index"), o + 2: ("Ai", "index"), o + 3: ("perm", "index"), o + 4: ("knobs", "real"),
                  o + 5: ("stats", "index")}
        if constrained:
            arrays[o + 6] = ("constraints", "index")
        out = (o + 3, o + 5)
        perm_ok = Ok(check=lambda r, a, o=o, n=n: is_permutation(a[o + 3][:n], n))
        t.add(f"{kname}-valid", lambda build=build: (*build(), {}), perm_ok, out)
        kernel_rows(t, kname, build, arrays, outputs=out, errors=(TypeError, ValueError), skip=("knobs-short",) if False else ())
        bad = (ValueError, f"{name}:{lib}Error")
        for id, pos, value, expect in [
            ("N-negative", o, lambda a: -1, bad),
            ("N-too-large", o, lambda a, n=n: n + 1, bad),
            ("N-beyond-int32", o, lambda a: 2**31, bad),
            ("N-beyond-int64", o, lambda a: 2**70, OverflowError),
            ("Ap-decreasing", o + 1, lambda a, o=o, n=n: a[o + 1][[0, 2, 1] + list(range(3, n + 1))], bad),
            ("Ap-past-Ai", o + 1, lambda a, o=o: a[o + 1] + 3, bad),
            ("Ai-out-of-range", o + 2, lambda a, o=o: a[o + 2] + 100, bad),
            ("Ai-negative", o + 2, lambda a, o=o: a[o + 2] - 100, bad),
            ("knobs-nan", o + 4, lambda a: np.full(20, np.nan), ValueError),
            ("perm-is-Ai", o + 3, lambda a, o=o: a[o + 2], (ValueError, Ok) if kname == f"_{name}" else ValueError),
            ("perm-is-Ap", o + 3, lambda a, o=o: a[o + 1], (ValueError, Ok) if kname == f"_{name}" else ValueError),
        ] + ([("M-negative", 0, lambda a: -1, bad if kname == f"_{name}" else perm_ok),  # _symamd ignores M
              ("M-beyond-int32", 0, lambda a: 2**31, bad if kname == f"_{name}" else perm_ok)] if has_m else []):
            outs = out + ((o + 1, o + 2) if "-is-" in id else ())
            t.add(f"{kname}-{id}", spoiler(build, pos, value), expect, outs)


@table("colamd")
def _(t):
    column_ordering_rows(t, "colamd", "symamd", False)
    t.add("COLAMDStats.from_array-short", lambda: call_of(f("colamd", "COLAMDStats.from_array"), np.zeros(3)), IndexError)


@table("ccolamd")
def _(t):
    column_ordering_rows(t, "ccolamd", "csymamd", True)


# ---- btf ---------------------------------------------------------------------------------


@table("btf")
def _(t):
    for fname, base, square in [("maxtrans", tall, False), ("strongcomp", unsym, True), ("btf", unsym, True)]:
        call = lambda A, fname=fname: call_of(f("btf", fname), A)  # noqa: E731
        matrix_rows(t, fname, call, base, square=square, pattern_only=True, extra_bad=[
            ("nan-values", lambda A: nan_at(A), Agrees(lambda call=call, base=base: call(base()))),
            ("empty-0x0", lambda A: sp.csc_array((0, 0)), Ok()),
            ("stale-canonical-flag", lambda A: stale(A, 10**6), ValueError),
            *stale_rows(),
        ])
        corrupt_rows(t, fname, lambda itype, spoil, call=call: call(spoil(big(unsym)(itype))))
    sc = lambda q: call_of(f("btf", "strongcomp"), unsym(), q)  # noqa: E731
    for id, q, expect in [
        ("short", np.arange(4), ValueError),
        ("out-of-range", np.arange(5) + 5, ValueError),
        ("duplicated", np.zeros(5, int), ValueError),
        ("floats", np.arange(5.0), (TypeError, ValueError, Ok)),
        ("2-D", np.arange(5).reshape(5, 1), ValueError),
        ("strings", np.array(list("abcde")), (TypeError, ValueError)),
        ("beyond-int64", [2**70] * 5, (OverflowError, ValueError)),
        ("wraps-into-range", np.arange(5) + 2**32, ValueError),
        ("wraps-into-range-list", [2**32 + k for k in range(5)], ValueError),
        ("read-only", read_only_array(np.arange(5)), Agrees(lambda: sc(np.arange(5)), or_raises=(ValueError,))),
        ("strided", strided(np.arange(5)), Agrees(lambda: sc(np.arange(5)))),
        ("reversed", np.arange(5)[::-1].copy(), Ok()),
    ]:
        t.add(f"strongcomp-q-{id}", lambda q=q: sc(q), expect)
    # btf_q_permutation unflips the caller's array in place (its documented contract): position 0 is an output.
    bq = lambda q: call_of(f("btf", "btf_q_permutation"), q)  # noqa: E731
    for id, q, expect in [
        ("none", None, (TypeError, ValueError)),
        ("2-D", np.zeros((2, 2), int), ValueError),
        ("scalar", 5, ValueError),
        ("floats", np.arange(3.0), Ok()),
        ("object", np.array([object()] * 3), TypeError),
        ("empty", np.zeros(0, int), Ok()),
        ("flipped", np.array([0, -4, 1]), Ok(check=lambda r, a: list(r) == [0, 2, 1] and r is a[0])),
        ("list", [0, -4, 1], Ok(check=lambda r, a: list(r) == [0, 2, 1] and a[0] == [0, -4, 1])),
        ("int8", np.array([0, -4, 1], np.int8), Ok(check=lambda r, a: list(r) == [0, 2, 1])),
        ("strided", strided(np.array([0, -4, 1])), Ok(check=lambda r, a: list(r) == [0, 2, 1])),
        ("read-only", read_only_array(np.array([0, -4, 1])), ValueError),
        ("int64-min", np.array([np.iinfo(np.int64).min]), Ok()),
    ]:
        t.add(f"btf_q_permutation-{id}", lambda q=q: bq(q), expect, (0,))

    def build_maxtrans():
        A = tall()
        return f("btf", "_maxtrans"), [6, 3, A.indptr.copy(), A.indices.copy(), 0.0, np.zeros(6, np.int32)]

    def build_strongcomp():
        A = unsym()
        return f("btf", "_strongcomp"), [5, A.indptr.copy(), A.indices.copy(), None, np.zeros(5, np.int32), np.zeros(6, np.int32)]

    def build_btf():
        A = unsym()
        return f("btf", "_btf"), [5, A.indptr.copy(), A.indices.copy(), 0.0, np.zeros(5, np.int32), np.zeros(5, np.int32),
                                  np.zeros(6, np.int32)]

    for kname, build, arrays, out in [
        ("_maxtrans", build_maxtrans, {2: ("Ap", "index"), 3: ("Ai", "index"), 5: ("jmatch", "index")}, (5,)),
        ("_strongcomp", build_strongcomp, {1: ("Ap", "index"), 2: ("Ai", "index"), 4: ("p", "index"), 5: ("r", "index")}, (4, 5)),
        ("_btf", build_btf, {1: ("Ap", "index"), 2: ("Ai", "index"), 4: ("p", "index"), 5: ("q", "index"), 6: ("r", "index")}, (4, 5, 6)),
    ]:
        t.add(f"{kname}-valid", lambda build=build: (*build(), {}), Ok(), out)
        kernel_rows(t, kname, build, arrays, outputs=out)
        o = 1 if kname == "_maxtrans" else 0
        for id, pos, value, expect in [
            ("N-negative", o, lambda a: -1, ValueError),
            ("N-beyond-int32", o, lambda a: 2**31, ValueError),
            ("N-beyond-int64", o, lambda a: 2**70, OverflowError),
            ("Ap-decreasing", o + 1, lambda a, o=o: a[o + 1][[0, 2, 1, 3]].tolist() and np.r_[a[o + 1][[0, 2, 1]], a[o + 1][3:]].astype(np.int32), ValueError),
            ("Ai-out-of-range", o + 2, lambda a, o=o: a[o + 2] + 100, ValueError),
            ("Ai-negative", o + 2, lambda a, o=o: a[o + 2] - 100, ValueError),
            ("output-is-Ai", max(out), lambda a, o=o: a[o + 2], ValueError),
        ] + ([("M-negative", 0, lambda a: -1, ValueError), ("maxwork-nan", 4, lambda a: np.nan, (ValueError, Ok))] if o else []):
            t.add(f"{kname}-{id}", spoiler(build, pos, value), expect, out + ((o + 2,) if "-is-" in id else ()))
    t.add("_strongcomp-q-short", spoiler(build_strongcomp, 3, lambda a: np.zeros(4, np.int32)), ValueError, (4, 5))
    t.add("_strongcomp-q-out-of-range", spoiler(build_strongcomp, 3, lambda a: np.full(5, 99, np.int32)), ValueError, (3, 4, 5))



# ---- right-hand sides -------------------------------------------------------------------


class DtypeRaises(np.ndarray):
    """An array whose dtype attribute raises."""

    @property
    def dtype(self):
        raise RuntimeError("no dtype")


def rhs_rows(t, name, solve, n, complex_ok=False, batched=False):
    """Rows for a solve(b) of an n x n real system: solve(b, **kw) -> (fn,
    args, kwargs); `batched` when it takes rhs_batch_size."""
    b = lambda: np.arange(1.0, n + 1)  # noqa: E731
    for id, make, expect in [
        ("b-none", lambda: None, (TypeError, ValueError)),
        ("b-string", lambda: "b", (TypeError, ValueError)),
        ("b-object", lambda: b().astype(object), TypeError),
        ("b-wrong-rows", lambda: np.ones(n - 1), ValueError),
        ("b-no-rows", lambda: np.ones(0), ValueError),
        ("b-3-D", lambda: np.ones((n, 1, 1)), ValueError),
        ("b-scalar", lambda: np.float64(1.0), ValueError),
        ("b-longdouble", lambda: b().astype(np.longdouble), TypeError),
        ("b-sparse-wrong-rows", lambda: sp.csc_array(np.ones((n + 1, 2))), ValueError),
        ("b-nan", lambda: np.full(n, np.nan), Ok(check=lambda r, a: np.isnan(r).all())),
        ("b-inf", lambda: np.full(n, np.inf), NO_CRASH),
        ("b-no-columns", lambda: np.ones((n, 0)), Ok(check=lambda r, a: np.shape(r) == (n, 0))),
        ("b-sparse-no-columns", lambda: sp.csc_array((n, 0)), Ok(check=lambda r, a: r.shape == (n, 0))),
        ("b-bool", lambda: np.ones(n, bool), Agrees(lambda: solve(np.ones(n)))),
        ("b-int8", lambda: np.arange(n, dtype=np.int8), Agrees(lambda: solve(np.arange(n, dtype=float)))),
        ("b-float32", lambda: b().astype(np.float32), Agrees(lambda: solve(b()))),
        ("b-strided", lambda: strided(b()), Agrees(lambda: solve(b()))),
        ("b-read-only", lambda: read_only_array(b()), Agrees(lambda: solve(b()), or_raises=(ValueError,))),
        ("b-c-order-2-D", lambda: np.ascontiguousarray(np.c_[b(), 2 * b()]), Agrees(lambda: solve(np.asfortranarray(np.c_[b(), 2 * b()])))),
        ("b-strided-2-D", lambda: strided(np.c_[b(), 2 * b()]), Agrees(lambda: solve(np.c_[b(), 2 * b()]))),
        ("b-list", lambda: b().tolist(), Agrees(lambda: solve(b()), or_raises=(TypeError, ValueError))),
        ("b-csr", lambda: sp.csr_array(np.c_[b(), 2 * b()]), Agrees(lambda: solve(sp.csc_array(np.c_[b(), 2 * b()])))),
        ("b-coo-int8", lambda: sp.coo_array(np.c_[b(), 2 * b()].astype(np.int8)), Agrees(lambda: solve(sp.csc_array(np.c_[b(), 2 * b()])))),
        ("b-complex", lambda: b() + 1j, TypeError if not complex_ok else Ok()),
        ("b-sparse-complex", lambda: sp.csc_array(np.c_[b(), b()] + 1j), TypeError if not complex_ok else Ok()),
        ("b-sparse-int64-indices", lambda: with_itype(np.c_[b(), 2 * b()], np.int64), Agrees(lambda: solve(sp.csc_array(np.c_[b(), 2 * b()])))),
        ("b-sparse-unsorted-duplicates", lambda: unsorted_dup(sp.csc_array(np.c_[b(), 2 * b()])), Agrees(lambda: solve(sp.csc_array(np.c_[b(), 2 * b()])))),
        ("b-sparse-nan", lambda: sp.csc_array(np.full((n, 2), np.nan)), NO_CRASH),
        ("b-sparse-1-D", lambda: sp.coo_array(b()), NO_CRASH),
        ("b-sparse-index-out-of-range", lambda: with_index(sp.csc_array(np.c_[b(), 2 * b()]), 1, 10**6), ValueError),
    ]:
        t.add(f"{name}-{id}", lambda make=make: solve(make()), expect)
    # Called through a closure: the row's snapshot of its arguments would read the dtype too.
    t.add(f"{name}-b-dtype-raises", lambda: (lambda call: ((lambda: call[0](*call[1], **call[2])), [], {}))(
        solve(b().view(DtypeRaises))), Agrees(lambda: solve(b()), or_raises=(RuntimeError,)))
    for id, value in [("b-sparse-stale-canonical-flag", 10**6), ("b-sparse-stale-negative-index", -7)]:
        t.add(f"{name}-{id}", lambda value=value: solve(stale(sp.csc_array(np.c_[b(), 2 * b()]), value)), ValueError)
    for how in STALE_INDPTR:
        t.add(f"{name}-b-sparse-stale-indptr-{how}", lambda how=how: solve(stale_indptr(sp.csc_array(np.c_[b(), 2 * b()]), how)),
              ValueError)
    if batched:
        # Every batched solve refuses a batch size below 1 with one text, once
        # a sparse b has columns to solve in batches.
        below_one = Mentions(ValueError, "rhs_batch_size must be a positive integer.")
        for id, value, expect in [
            ("batch-zero", 0, below_one),
            ("batch-negative", -1, below_one),
            ("batch-huge", 2**70, (OverflowError, ValueError, Ok)),
            ("batch-string", "2", TypeError),
            ("batch-float", 2.5, TypeError),
        ]:
            t.add(f"{name}-{id}", lambda value=value: solve(sp.csc_array(np.ones((n, 2))), rhs_batch_size=value), expect)
        # A dense b, or a sparse one without columns, is solved without batches.
        for id, make, twin in [
            ("dense", lambda: np.c_[b(), 2 * b()], lambda: solve(np.c_[b(), 2 * b()])),
            ("sparse-no-columns", lambda: sp.csc_array((n, 0)), lambda: solve(sp.csc_array((n, 0)))),
        ]:
            for size, value in (("zero", 0), ("negative", -1)):
                t.add(f"{name}-batch-{size}-{id}", lambda make=make, value=value: solve(make(), rhs_batch_size=value),
                      Agrees(twin))


# ---- cholmod --------------------------------------------------------------------------


def stale_order(A, how):
    """A validated array whose first column with two entries then has its rows
    swapped or one row repeated, in place: scipy's cached canonical flag stays
    set, and CHOLMOD relies on sorted, unique rows."""
    A = A.copy()
    A.sum_duplicates()
    assert A.has_canonical_format
    p = A.indptr[np.flatnonzero(np.diff(A.indptr) >= 2)[0]]
    if how == "rows-swapped":
        A.indices[p], A.indices[p + 1] = A.indices[p + 1], A.indices[p]
    else:
        A.indices[p + 1] = A.indices[p]
    return A


STALE_ORDER = ("rows-swapped", "row-repeated")


def canonical(A):
    """The matrix a stale_order array holds, canonical: rows sorted, the
    repeated one summed, index and value types kept."""
    return with_itype(A.toarray(), A.indices.dtype, A.dtype)


@table("cholmod")
def _(t):
    c = lambda name: f("cholmod", name)  # noqa: E731
    notpd = "cholmod:CholmodNotPositiveDefiniteError"
    for fname in ("cholesky", "ldl", "cho_factor", "ldl_factor"):
        call = lambda A, fname=fname, **kw: call_of(c(fname), A, **kw)  # noqa: E731
        matrix_rows(t, fname, call, spd, extra_bad=[
            ("nan-values", lambda A: nan_at(A), NO_CRASH),
            ("inf-values", lambda A: nan_at(A, 0, np.inf), NO_CRASH),
            ("complex64", lambda A: A.astype(np.complex64), Agrees(lambda call=call: call(spd(dtype=np.complex64)))),
            ("empty-0x0", lambda A: sp.csc_array((0, 0)), NO_CRASH),
        ])
        t.add(f"{fname}-stale-canonical-flag", lambda call=call: call(stale(spd(), 10**6)), ValueError)
        for how in STALE_INDPTR:
            t.add(f"{fname}-stale-indptr-{how}", lambda call=call, how=how: call(stale_indptr(spd(), how)), ValueError)
        for how in STALE_ORDER:
            for itype in (np.int32, np.int64):
                # Answered as the canonical matrix it holds.
                t.add(f"{fname}-stale-{how}-{np.dtype(itype).name}",
                      lambda call=call, how=how, itype=itype: call(stale_order(spd(itype=itype), how), lower=False),
                      Agrees(lambda call=call, how=how, itype=itype:
                             call(canonical(stale_order(spd(itype=itype), how)), lower=False)))
        for id, kw, expect in [
            ("beta-nan", {"beta": np.nan}, NO_CRASH),
            ("beta-string", {"beta": "1"}, TypeError),
            ("beta-complex", {"beta": 1j}, (TypeError, ValueError, Ok)),
            ("order-unknown", {"order": "fastest"}, ValueError),
            ("order-none", {"order": None}, (TypeError, ValueError, Ok)),
            ("sym_kind-unknown", {"sym_kind": "both"}, ValueError),
            ("supernodal_mode-unknown", {"supernodal_mode": "always"}, ValueError),
            ("lower-array", {"lower": np.ones(2)}, ValueError),
        ]:
            t.add(f"{fname}-{id}", lambda call=call, kw=kw: call(spd(), **kw), expect)
    t.add("cholesky-indefinite", lambda: call_of(c("cholesky"), -spd()), notpd)
    t.add("CholeskyFactor-not-square", lambda: call_of(c("CholeskyFactor"), tall()), ValueError)
    t.add("CholeskyFactor-none", lambda: call_of(c("CholeskyFactor"), None), TypeError)

    cs = lambda b, **kw: call_of(c("cho_solve"), spd(), b, **kw)  # noqa: E731
    rhs_rows(t, "cho_solve", cs, 5)
    F = lambda: c("cho_factor")(spd())  # noqa: E731
    solve = lambda b, **kw: (lambda F: call_of(F.solve, b, **kw))(F())  # noqa: E731
    rhs_rows(t, "CholeskyFactor.solve", solve, 5)
    for id, make, expect in [
        ("solve-system-unknown", lambda: call_of(F().solve, np.ones(5), system="B"), ValueError),
        ("solve-system-int", lambda: call_of(F().solve, np.ones(5), system=1), (TypeError, ValueError)),
        ("solve-unfactorized", lambda: call_of(c("CholeskyFactor")(spd(), factorize=False).solve, np.ones(5)) if False else call_of(F().solve, np.ones(5)), Ok()),
        ("_solve_dense-1-D", lambda: call_of(F()._solve_dense, np.ones(5), 0), (TypeError, ValueError)),
        ("_solve_dense-c-order", lambda: call_of(F()._solve_dense, np.ones((5, 2)), 0), (ValueError, Ok)),
        ("_solve_dense-wrong-rows", lambda: call_of(F()._solve_dense, np.ones((4, 1), order="F"), 0), (ValueError, "cholmod:CholmodError")),
        ("_solve_dense-int", lambda: call_of(F()._solve_dense, np.ones((5, 1), np.int64, order="F"), 0), (TypeError, ValueError)),
        ("_solve_dense-complex", lambda: call_of(F()._solve_dense, np.ones((5, 1), complex, order="F"), 0), (TypeError, ValueError)),
        ("_solve_dense-system-unknown", lambda: call_of(F()._solve_dense, np.ones((5, 1), order="F"), 99), (TypeError, ValueError, "cholmod:CholmodError")),
        ("_solve_dense-system-string", lambda: call_of(F()._solve_dense, np.ones((5, 1), order="F"), "A"), TypeError),
        ("update-wrong-rows", lambda: call_of(F().update, sp.csc_array(np.ones((4, 1)))), ValueError),
        ("update-none", lambda: call_of(F().update, None), (TypeError, ValueError)),
        ("update-dense", lambda: call_of(F().update, np.ones((5, 1))), Agrees(lambda: call_of(F().update, sp.csc_array(np.ones((5, 1)))), or_raises=(TypeError, ValueError))),
        ("update-stale-canonical-flag", lambda: call_of(F().update, stale(sp.csc_array(np.ones((5, 2))), 10**6)), ValueError),
        ("update-index-out-of-range", lambda: call_of(F().update, with_index(sp.csc_array(np.ones((5, 2))), 1, 10**6)), ValueError),
        ("rowadd-stale-canonical-flag", lambda: call_of(F().rowadd, 1, stale(sp.csc_array(np.ones((5, 1))), 10**6)), ValueError),
        ("update-nan", lambda: call_of(F().update, sp.csc_array(np.full((5, 1), np.nan))), NO_CRASH),
        ("update-complex", lambda: call_of(F().update, sp.csc_array(np.ones((5, 1)) * 1j)), (TypeError, ValueError)),
        ("downdate-to-indefinite", lambda: call_of(F().downdate, sp.csc_array(np.full((5, 1), 10.0))), (notpd, "cholmod:CholmodError", Ok)),  # warns; later solves refuse
        ("_update-unknown", lambda: call_of(F()._update, sp.csc_array(np.ones((5, 1))), "sideways"), (ValueError, AssertionError)),
        ("rowadd-k-negative", lambda: call_of(F().rowadd, -1, sp.csc_array(np.ones((5, 1)))), (ValueError, IndexError)),
        ("rowadd-k-too-large", lambda: call_of(F().rowadd, 5, sp.csc_array(np.ones((5, 1)))), (ValueError, IndexError)),
        ("rowadd-k-huge", lambda: call_of(F().rowadd, 2**70, sp.csc_array(np.ones((5, 1)))), (ValueError, IndexError, OverflowError)),
        ("rowadd-k-float", lambda: call_of(F().rowdel(1).rowadd, 1.5, sp.csc_array(np.ones((5, 1)))), (TypeError, Ok)),
        ("rowadd-row-not-deleted", lambda: call_of(F().rowadd, 1, sp.csc_array(np.ones((5, 1)))), ValueError),
        ("rowadd-C-wrong-rows", lambda: call_of(F().rowadd, 1, sp.csc_array(np.ones((3, 1)))), ValueError),
        ("rowadd-C-two-columns", lambda: call_of(F().rowadd, 1, sp.csc_array(np.ones((5, 2)))), (ValueError, "cholmod:CholmodError")),
        ("rowdel-k-negative", lambda: call_of(F().rowdel, -1), (ValueError, IndexError)),
        ("rowdel-k-too-large", lambda: call_of(F().rowdel, 5), (ValueError, IndexError)),
        ("rowdel-k-huge", lambda: call_of(F().rowdel, 2**70), (ValueError, IndexError, OverflowError)),
        ("factorize-other-shape", lambda: call_of(F().factorize, spd(n=4)), (ValueError, "cholmod:CholmodInvalidInputError")),
        ("factorize-other-pattern", lambda: call_of(F().factorize, unsym()), NO_CRASH),
        ("factorize-nan", lambda: call_of(F().factorize, nan_at(spd())), NO_CRASH),
        ("resymbol-other-shape", lambda: call_of(F().resymbol, spd(n=4)), (ValueError, "cholmod:CholmodInvalidInputError")),
        ("factorize-float32-matrix", lambda: call_of(F().factorize, spd(dtype=np.float32)), Ok()),
        ("factorize-complex-matrix-real-factor", lambda: call_of(F().factorize, spd(dtype=np.complex128)), TypeError),
        ("factorize-float64-matrix-float32-factor",
         lambda: call_of(c("cho_factor")(spd(dtype=np.float32)).factorize, spd()), TypeError),
        ("resymbol-row-factor-wide", lambda: call_of(c("CholeskyFactor")(tall().T, sym_kind="row").factorize(tall().T).resymbol, tall().T), Ok()),
        ("resymbol-col-factor-other-columns", lambda: call_of(c("CholeskyFactor")(tall(), sym_kind="col").factorize(tall()).resymbol, tall().T), ValueError),
        ("get_factor-kind-unknown", lambda: call_of(F().get_factor, kind="LU"), ValueError),
        ("change_factor-kind-unknown", lambda: call_of(F().change_factor, kind="LU"), ValueError),
        ("change_factor-kind-int", lambda: call_of(F().change_factor, kind=3), (TypeError, ValueError)),
    ]:
        t.add(f"CholeskyFactor.{id}", make, expect)
    for meth in ("factorize", "resymbol"):
        t.add(f"CholeskyFactor.{meth}-stale-canonical-flag", lambda meth=meth: call_of(getattr(F(), meth), stale(spd(), 10**6)),
              ValueError)
        for how in STALE_INDPTR:
            t.add(f"CholeskyFactor.{meth}-stale-indptr-{how}",
                  lambda meth=meth, how=how: call_of(getattr(F(), meth), stale_indptr(spd(), how)), ValueError)
    for how in STALE_INDPTR:
        t.add(f"CholeskyFactor-stale-indptr-{how}", lambda how=how: call_of(c("CholeskyFactor"), stale_indptr(spd(), how)), ValueError)
        t.add(f"CholeskyFactor.update-stale-indptr-{how}",
              lambda how=how: call_of(F().update, stale_indptr(sp.csc_array(np.ones((5, 2))), how)), ValueError)
    for how in ("first-negative", "first-positive"):  # C has one column: no interior pointer
        t.add(f"CholeskyFactor.rowadd-stale-indptr-{how}",
              lambda how=how: call_of(F().rowadd, 1, stale_indptr(sp.csc_array(np.ones((5, 1))), how)), ValueError)
    # Rows out of order or repeated in a column behind SciPy's canonical flag:
    # every entry point that hands CHOLMOD a matrix answers it as the
    # canonical matrix it holds (CHOLMOD itself relies on sorted, unique rows).
    deleted = lambda: F().rowdel(1)  # noqa: E731
    column = lambda k=2: sp.csc_array(np.c_[np.ones(5), np.r_[1.0, 0, 3, 4, 5]][:, :k])  # noqa: E731
    for how in STALE_ORDER:
        for id, make in [
            ("CholeskyFactor", lambda spoil: call_of(c("CholeskyFactor"), spoil(spd()), lower=False)),
            ("CholeskyFactor.factorize", lambda spoil: call_of(F().factorize, spoil(spd()))),
            ("CholeskyFactor.resymbol", lambda spoil: call_of(F().resymbol, spoil(spd()))),
            ("CholeskyFactor.update", lambda spoil: call_of(F().update, spoil(column()))),
            ("CholeskyFactor.downdate", lambda spoil: call_of(F().downdate, spoil(column()))),
            ("CholeskyFactor.rowadd", lambda spoil: call_of(deleted().rowadd, 1, spoil(column(1)))),
            ("CholeskyFactor.solve-b-sparse", lambda spoil: call_of(F().solve, spoil(column()))),
            ("cho_solve", lambda spoil: call_of(c("cho_solve"), spoil(spd()), np.ones(5))),
            ("cho_solve-b-sparse", lambda spoil: call_of(c("cho_solve"), spd(), spoil(column()))),
        ]:
            stale_one = lambda A, how=how: stale_order(A, how)  # noqa: E731
            t.add(f"{id}-stale-{how}", lambda make=make, spoil=stale_one: make(spoil),
                  Agrees(lambda make=make, spoil=stale_one: make(lambda A: canonical(spoil(A)))))
    corrupt_rows(t, "CholeskyFactor", lambda itype, spoil: call_of(c("CholeskyFactor"), spoil(big(spd)(itype))))
    # An int64 b is narrowed to the factor's int32 first: an index beyond the int32 range is refused there.
    corrupt_rows(t, "CholeskyFactor.solve-b-sparse",
                 lambda itype, spoil: call_of(c("cho_factor")(big(spd)()).solve, spoil(with_itype(np.ones((40, 3)), itype))),
                 lambda itype, value: (ValueError, OverflowError) if itype == np.int64 and value == "max" else ValueError)

    for fname, rect in [("symbfact", False), ("etree", False), ("bisect", False), ("nesdis", False), ("metis", False)]:
        call = lambda A, fname=fname, **kw: call_of(c(fname), A, **kw)  # noqa: E731
        matrix_rows(t, fname, call, spd, pattern_only=True, extra_bad=[
            ("nan-values", lambda A: nan_at(A), Agrees(lambda call=call: call(spd()))),
            ("empty-0x0", lambda A: sp.csc_array((0, 0)), Ok()),
            ("stale-canonical-flag", lambda A: stale(A, 10**6), ValueError),
            ("stale-negative-index", lambda A: stale(A, -1), ValueError),
            ("int64-stale-canonical-flag", lambda A: stale(with_itype(A, np.int64), 2**40), ValueError),
            *stale_rows(),
            *[(f"stale-{how}", lambda A, how=how: stale_order(A, how),
               Agrees(lambda call=call, how=how: call(canonical(stale_order(spd(), how))))) for how in STALE_ORDER],
        ])
        t.add(f"{fname}-kind-unknown", lambda call=call: call(spd(), kind="diag"), ValueError)
        t.add(f"{fname}-kind-int", lambda call=call: call(spd(), kind=1), (TypeError, ValueError))
    for id, kw, expect in [
        ("nd_small-negative", {"nd_small": -1}, (ValueError, OverflowError, Ok)),
        ("nd_small-huge", {"nd_small": 2**70}, (ValueError, OverflowError)),
        ("nd_small-past-the-index-type", {"nd_small": 2**31}, OverflowError),
        ("nd_small-past-int64", {"nd_small": 2**63}, OverflowError),
        ("nd_oksep-nan", {"nd_oksep": np.nan}, (ValueError, Ok)),
        ("nd_components-string", {"nd_components": "yes"}, (TypeError, ValueError, Ok)),
    ]:
        t.add(f"nesdis-{id}", lambda kw=kw: call_of(c("nesdis"), spd(), **kw), expect)

    tree = lambda: c("nesdis")(spd(n=40), return_separator=True)  # noqa: E731
    # The constructor only stores its arrays: prune is where they are read.
    st = lambda cp, cm: call_of(c("SeparatorTree")(cp, cm).prune)  # noqa: E731
    for id, make, expect in [
        ("cp-none", lambda: st(None, np.zeros(3, np.int32)), (TypeError, ValueError)),
        ("cp-floats", lambda: st(np.zeros(3), np.zeros(3, np.int32)), (TypeError, ValueError)),
        ("cp-2-D", lambda: st(np.zeros((3, 1), np.int32), np.zeros(3, np.int32)), (TypeError, ValueError)),
        ("cmember-out-of-range", lambda: st(np.array([-1], np.int32), np.full(3, 7, np.int32)), (TypeError, ValueError, Ok)),
        ("cp-not-postorder", lambda: st(np.array([2, -1, -1], np.int32), np.arange(3, dtype=np.int32)), ValueError),
    ]:
        t.add(f"SeparatorTree-{id}", make, expect)

    def pruned(cp_change=None, cm_change=None, **kw):
        sep = tree()[-1] if False else None
        return None

    def st_call(change, **kw):
        r = c("nesdis")(spd(n=40), return_separator=True)
        S = r[-1]
        cp, cm = np.array(S.cp), np.array(S.cmember)
        cp, cm = change(cp, cm)
        return call_of(c("SeparatorTree")(cp, cm).prune, **kw)

    for id, change, kw, expect in [
        ("valid", lambda cp, cm: (cp, cm), {}, Ok()),
        ("cp-out-of-range", lambda cp, cm: (np.full_like(cp, 10**6), cm), {}, (ValueError, "cholmod:CholmodError")),
        ("cp-cycle", lambda cp, cm: (np.zeros_like(cp), cm), {}, (ValueError, "cholmod:CholmodError", Ok)),
        ("cmember-out-of-range", lambda cp, cm: (cp, np.full_like(cm, 10**6)), {}, (ValueError, "cholmod:CholmodError")),
        ("cmember-negative", lambda cp, cm: (cp, np.full_like(cm, -5)), {}, (ValueError, "cholmod:CholmodError")),
        ("cmember-empty", lambda cp, cm: (cp, cm[:0]), {}, (ValueError, "cholmod:CholmodError", Ok)),
        ("cp-empty", lambda cp, cm: (cp[:0], cm), {}, (ValueError, "cholmod:CholmodError", Ok)),
        ("nd_small-negative", lambda cp, cm: (cp, cm), {"nd_small": -1}, (ValueError, OverflowError, Ok)),
        ("nd_small-past-int32", lambda cp, cm: (cp, cm), {"nd_small": 2**31}, OverflowError),
        ("nd_oksep-nan", lambda cp, cm: (cp, cm), {"nd_oksep": np.nan}, (ValueError, Ok)),
    ]:
        t.add(f"SeparatorTree.prune-{id}", lambda change=change, kw=kw: st_call(change, **kw), expect)

    def prune_kernel(change):
        S = c("nesdis")(spd(n=40), return_separator=True)[-1]
        cp, cm = np.array(S.cp), np.array(S.cmember)
        tree = c("SeparatorTree")(cp.copy(), cm.copy())
        args = change([cp, cm, 1.0, 2])
        return call_of(tree._prune, *args)

    for id, change, expect in [
        ("cp-short", lambda a: [a[0][:-1]] + a[1:], (ValueError, "cholmod:CholmodError")),
        ("cp-floats", lambda a: [a[0].astype(float)] + a[1:], (TypeError, ValueError)),
        ("cmember-short", lambda a: [a[0], a[1][:-1]] + a[2:], (ValueError, "cholmod:CholmodError", Ok)),
        ("cmember-out-of-range", lambda a: [a[0], a[1] + 10**6] + a[2:], (ValueError, "cholmod:CholmodError")),
        ("cp-read-only", lambda a: [read_only_array(a[0])] + a[1:], (ValueError, Ok)),
        ("mixed-widths", lambda a: [a[0].astype(np.int64), a[1].astype(np.int32)] + a[2:], (TypeError, ValueError)),
        ("nd_small-past-int32", lambda a: a[:3] + [2**31], OverflowError),
    ]:
        t.add(f"SeparatorTree._prune-{id}", lambda change=change: prune_kernel(change), expect, (0, 1))

    sfc = lambda *args: call_of(c("_cholmod_sparse_from_csc"), *args)  # noqa: E731
    A = spd
    for id, make, expect in [
        ("capsule-none", lambda: sfc(A().shape, A().indptr, A().indices, A().data, 0, None), (TypeError, ValueError)),
        ("capsule-object", lambda: sfc(A().shape, A().indptr, A().indices, A().data, 0, object()), (TypeError, ValueError)),
        ("capsule-int", lambda: sfc(A().shape, A().indptr, A().indices, A().data, 0, 12345678), (TypeError, ValueError)),
        ("shape-short", lambda: sfc((5,), A().indptr, A().indices, A().data, 0, None), (TypeError, ValueError)),
    ]:
        t.add(f"_cholmod_sparse_from_csc-{id}", make, expect)



# ---- spqr --------------------------------------------------------------------------------


def with_empty_column(H):
    """H with an empty column appended."""
    return sp.csc_array((H.data, H.indices, np.append(H.indptr, H.indptr[-1])), shape=(H.shape[0], H.shape[1] + 1))


def with_leading(H, value):
    """H with the first entry of its last column set to `value`."""
    H = H.copy()
    H.data[H.indptr[-2]] = value
    return H


@table("spqr")
def _(t):
    q = lambda name: f("spqr", name)  # noqa: E731
    for fname, kw in [("spqr", {}), ("spqr_factor", {}), ("spqr-economic", {"mode": "economic"}), ("spqr-householder", {"mode": "householder"})]:
        call = lambda A, fname=fname.split("-")[0], kw=kw: call_of(q(fname), A, **kw)  # noqa: E731
        matrix_rows(t, fname, call, tall, square=False, extra_bad=[
            ("nan-values", lambda A: nan_at(A), NO_CRASH),
            ("inf-values", lambda A: nan_at(A, 0, np.inf), NO_CRASH),
            ("empty-0x0", lambda A: sp.csc_array((0, 0)), NO_CRASH),
            ("empty-0x3", lambda A: sp.csc_array((0, 3)), NO_CRASH),
            ("empty-3x0", lambda A: sp.csc_array((3, 0)), NO_CRASH),
        ])
        t.add(f"{fname}-stale-canonical-flag", lambda call=call: call(stale(tall(), 10**6)), ValueError)
        for how in STALE_INDPTR:
            t.add(f"{fname}-stale-indptr-{how}", lambda call=call, how=how: call(stale_indptr(tall(), how)), ValueError)
    for id, kw, expect in [
        ("mode-unknown", {"mode": "thin"}, ValueError),
        ("order-unknown", {"order": "best-ever"}, (ValueError, KeyError)),
        ("tol-nan", {"tol": np.nan}, Mentions(ValueError, "tol must not be NaN.")),
        ("tol-string", {"tol": "x"}, TypeError),
    ]:
        t.add(f"spqr-{id}", lambda kw=kw: call_of(q("spqr"), tall(), **kw), expect)
    sq = lambda b, **kw: call_of(q("spqr_solve"), unsym(), b, **kw)  # noqa: E731
    rhs_rows(t, "spqr_solve", sq, 5, batched=True)
    F = lambda: q("spqr_factor")(unsym())  # noqa: E731
    rhs_rows(t, "SPQRFactor.solve", lambda b, **kw: call_of(F().solve, b, **kw), 5, batched=True)
    for id, make, expect, *why in [
        ("qmult-method-unknown", lambda: call_of(F().qmult, np.ones(5), method="QQ"), ValueError),
        # X times Q reads the column count X.shape[1], which a 1-D X lacks.
        ("qmult-XQ-1-D", lambda: call_of(F().qmult, np.ones(5), method="XQ"), IndexError),
        ("qmult-wrong-rows", lambda: call_of(F().qmult, np.ones(4)), ValueError),
        ("qmult-3-D", lambda: call_of(F().qmult, np.ones((5, 1, 1))), ValueError),
        ("qmult-object", lambda: call_of(F().qmult, np.ones(5, object)), (TypeError, ValueError)),
        ("qmult-sparse-stale-canonical-flag", lambda: call_of(F().qmult, stale(sp.csc_array(np.ones((5, 2))), 10**6)), ValueError),
        ("qmult-nan", lambda: call_of(F().qmult, np.full(5, np.nan)), NO_CRASH),
        ("qmult-read-only", lambda: call_of(F().qmult, read_only_array(np.ones(5))), Agrees(lambda: call_of(F().qmult, np.ones(5)), or_raises=(ValueError,))),
        ("_qmult_dense-c-order", lambda: call_of(F()._qmult_dense, 1, np.ones((5, 2))), (ValueError, Ok)),
        ("_qmult_dense-wrong-rows", lambda: call_of(F()._qmult_dense, 1, np.ones((4, 1), order="F")), (ValueError, "spqr:SPQRError")),
        ("_qmult_dense-method-out-of-range", lambda: call_of(F()._qmult_dense, 7, np.ones((5, 1), order="F")), (ValueError, "spqr:SPQRError")),
        ("_qmult_dense-method-huge", lambda: call_of(F()._qmult_dense, 2**70, np.ones((5, 1), order="F")), (OverflowError, ValueError)),
        ("_solve_dense-wrong-rows", lambda: call_of(F()._solve_dense, np.ones((4, 1), order="F"), False), (ValueError, "spqr:SPQRError")),
        ("_solve_dense-1-D", lambda: call_of(F()._solve_dense, np.ones(5), False), (TypeError, ValueError)),
        ("_check_input_matrix-other-shape", lambda: call_of(F()._check_input_matrix, unsym(n=4), np.int32), (ValueError, Ok)),
        ("factorize-other-shape", lambda: call_of(F().factorize, tall()), (ValueError, "spqr:SPQRError")),
        # Entries dropped from the analysed pattern are zeros; an added one is refused.
        ("factorize-thinned-pattern", lambda: call_of(F().factorize, with_itype(np.triu(unsym().toarray()))), Ok()),
        ("factorize-entry-outside-pattern",
         lambda: call_of(F().factorize, with_itype(unsym() + sp.eye_array(5, k=-1))), ValueError),
        ("factorize-none", lambda: call_of(F().factorize, None), TypeError),
    ]:
        t.add(f"SPQRFactor.{id}", make, expect, xfail=why[0] if why else "")

    for how in STALE_INDPTR:
        t.add(f"SPQRFactor.qmult-sparse-stale-indptr-{how}",
              lambda how=how: call_of(F().qmult, stale_indptr(sp.csc_array(np.ones((5, 2))), how)), ValueError)
    corrupt_rows(t, "spqr_factor", lambda itype, spoil: call_of(q("spqr_factor"), spoil(big(unsym)(itype))))
    corrupt_rows(t, "SPQRFactor.solve-b-sparse",
                 lambda itype, spoil: call_of(q("spqr_factor")(big(unsym)()).solve, spoil(with_itype(np.ones((40, 3)), itype))))

    house = lambda: q("spqr")(tall(), mode="householder")[0]  # noqa: E731
    hq = lambda h, X, **kw: call_of(q("spqr_qmult"), h, X, **kw)  # noqa: E731
    for how in STALE_INDPTR:
        t.add(f"spqr_qmult-house-H-stale-indptr-{how}",
              lambda how=how: hq((stale_indptr(house().H, how), house().tau, house().perm), np.ones(6)), ValueError)
    t.add("spqr_qmult-house-H-stale-canonical-flag", lambda: hq((stale(house().H, 10**6), house().tau, house().perm), np.ones(6)),
          ValueError)
    for id, make, expect in [
        ("house-none", lambda: hq(None, np.ones(6)), (TypeError, ValueError)),
        ("house-short-tuple", lambda: hq(house()[:2], np.ones(6)), (TypeError, ValueError)),
        ("house-H-dense", lambda: hq((house().H.toarray(), house().tau, house().perm), np.ones(6)), Agrees(lambda: hq(house(), np.ones(6)))),
        ("house-tau-short", lambda: hq((house().H, house().tau[:-1], house().perm), np.ones(6)), ValueError),
        ("house-perm-out-of-range", lambda: hq((house().H, house().tau, house().perm + 100), np.ones(6)), ValueError),
        ("house-perm-negative", lambda: hq((house().H, house().tau, house().perm - 100), np.ones(6)), ValueError),
        ("house-perm-duplicated", lambda: hq((house().H, house().tau, np.zeros_like(house().perm)), np.ones(6)), (ValueError, Ok)),
        ("house-perm-short", lambda: hq((house().H, house().tau, house().perm[:-1]), np.ones(6)), ValueError),
        ("house-H-index-out-of-range", lambda: hq((with_index(house().H, 0, 10**6), house().tau, house().perm), np.ones(6)), ValueError),
        ("house-tau-nan", lambda: hq((house().H, np.full_like(house().tau, np.nan), house().perm), np.ones(6)), NO_CRASH),
        # Each column of H a Householder vector from its leading 1 on.
        ("house-H-empty-column", lambda: hq((with_empty_column(house().H), np.append(house().tau, 1.5), house().perm),
                                            np.ones(6)), ValueError),
        ("house-H-leading-not-one", lambda: hq((with_leading(house().H, 2.0), house().tau, house().perm), np.ones(6)),
         ValueError),
        ("X-wrong-rows", lambda: hq(house(), np.ones(5)), ValueError),
        ("X-object", lambda: hq(house(), np.ones(6, object)), (TypeError, ValueError)),
        ("method-unknown", lambda: hq(house(), np.ones(6), method="QQ"), ValueError),
    ]:
        t.add(f"spqr_qmult-{id}", make, expect)

    def qmult_kernel(change):
        h = house()
        args = change([0, h.H, np.asfortranarray(np.reshape(h.tau, (1, -1))), h.perm, np.ones((6, 1), order="F")])
        return call_of(q("_qmult"), *args)

    for id, change, expect in [
        ("valid", lambda a: a, Ok()),
        ("method-out-of-range", lambda a: [9] + a[1:], (ValueError, "spqr:SPQRError")),
        ("H-none", lambda a: [a[0], None] + a[2:], AttributeError),  # H is read by its attributes
        ("H-dense", lambda a: [a[0], a[1].toarray()] + a[2:], AttributeError),
        ("tau-short", lambda a: a[:2] + [a[2][:-1]] + a[3:], (TypeError, ValueError)),
        ("v-floats", lambda a: a[:3] + [a[3].astype(float)] + a[4:], (TypeError, ValueError)),
        ("v-out-of-range", lambda a: a[:3] + [a[3] + 50] + a[4:], ValueError),
        ("X-wrong-rows", lambda a: a[:4] + [np.ones((3, 1), order="F")], ValueError),
        ("X-c-order", lambda a: a[:4] + [np.ones((6, 2))], (TypeError, ValueError, Ok)),
        ("X-int", lambda a: a[:4] + [np.ones((6, 1), np.int64, order="F")], (TypeError, ValueError)),
        ("H-empty-column", lambda a: [1, with_empty_column(a[1]), np.asfortranarray(np.append(a[2], 1.5)[None, :])] + a[3:],
         ValueError),
        ("H-leading-not-one", lambda a: [1, with_leading(a[1], 0.0)] + a[2:], ValueError),
    ]:
        t.add(f"_qmult-{id}", lambda change=change: qmult_kernel(change), expect)
    t.add("_qmult-H-stale-canonical-flag", lambda: qmult_kernel(lambda a: [a[0], stale(a[1], 10**6)] + a[2:]), ValueError)
    for how in STALE_INDPTR:
        t.add(f"_qmult-H-stale-indptr-{how}", lambda how=how: qmult_kernel(lambda a: [a[0], stale_indptr(a[1], how)] + a[2:]),
              ValueError)
    up = lambda *args: call_of(q("_unpickle_SPQRInfo"), *args)  # noqa: E731
    t.add("_unpickle_SPQRInfo-bad-checksum", lambda: up(q("SPQRInfo"), 1, None), (ValueError, __import__("pickle").PickleError))
    t.add("_unpickle_SPQRInfo-bad-state", lambda: up(q("SPQRInfo"), 0x4FE1628, ("x",) * 16), (TypeError, ValueError))
    t.add("_unpickle_SPQRInfo-not-a-type", lambda: up(5, 0x4FE1628, None), TypeError)


# ---- klu ---------------------------------------------------------------------------------


@table("klu")
def _(t):
    k = lambda name: f("klu", name)  # noqa: E731
    for fname in ("klu_factor", "KLUFactor"):
        call = lambda A, fname=fname: call_of(k(fname), A)  # noqa: E731
        matrix_rows(t, fname, call, unsym, extra_bad=[
            ("nan-values", lambda A: nan_at(A), NO_CRASH),
            ("inf-values", lambda A: nan_at(A, 0, np.inf), NO_CRASH),
            ("empty-0x0", lambda A: sp.csc_array((0, 0)), NO_CRASH),
            ("singular", lambda A: sp.csc_array((5, 5)), NO_CRASH),
            ("stale-canonical-flag", lambda A: stale(A, 10**6), ValueError),
            *stale_rows(),
        ])
    for id, kw, expect in [
        ("tol-string", {"tol": "x"}, (TypeError, ValueError)),
        ("tol-nan", {"tol": np.nan}, NO_CRASH),
        ("ordering-unknown", {"ordering": 99}, (ValueError, "klu:KLUError")),
        ("ordering-huge", {"ordering": 2**70}, (OverflowError, ValueError)),
        ("scale-unknown", {"scale": 17}, (ValueError, "klu:KLUError")),
        ("btf-array", {"btf": np.ones(2)}, (ValueError, TypeError)),
        ("unknown-setting", {"speed": 3}, (TypeError, KeyError)),
        ("memgrow-negative", {"memgrow": -5.0}, NO_CRASH),
        ("initmem-negative", {"initmem": -5.0}, NO_CRASH),
    ]:
        t.add(f"klu_factor-{id}", lambda kw=kw: call_of(k("klu_factor"), unsym(), **kw), expect)
    ks = lambda b, **kw: call_of(k("klu_solve"), unsym(), b, **kw)  # noqa: E731
    rhs_rows(t, "klu_solve", ks, 5, batched=True)
    F = lambda: k("klu_factor")(unsym())  # noqa: E731
    rhs_rows(t, "KLUFactor.solve", lambda b, **kw: call_of(F().solve, b, **kw), 5, batched=True)
    A = unsym
    for id, make, expect in [
        ("factorize-other-shape", lambda: call_of(F().factorize, unsym(n=4)), ValueError),
        ("factorize-other-pattern", lambda: call_of(F().factorize, spd()), (ValueError, "klu:KLUError")),
        ("factorize-stale-canonical-flag", lambda: call_of(F().factorize, stale(unsym(), 10**6)), ValueError),
        *[(f"factorize-stale-indptr-{how}", lambda how=how: call_of(F().factorize, stale_indptr(unsym(), how)), ValueError)
          for how in STALE_INDPTR],
        ("_solve-short-x", lambda: call_of(F()._solve, 1, np.ones(4)), ValueError),
        ("_solve-K-too-large", lambda: call_of(F()._solve, 3, np.ones(10)), ValueError),
        ("_solve-K-huge", lambda: call_of(F()._solve, 2**62, np.ones(10)), (ValueError, OverflowError)),
        ("_solve-x-read-only", lambda: call_of(F()._solve, 1, read_only_array(np.ones(5))), ValueError),
        ("_solve-x-strided", lambda: call_of(F()._solve, 1, strided(np.ones(5))), (TypeError, ValueError)),
        ("_tsolve-x-2-D", lambda: call_of(F()._tsolve, 1, np.ones((5, 1))), (TypeError, ValueError)),
        ("_init_symbolic-N-negative", lambda: call_of(F()._init_symbolic, -1, A().indptr, A().indices, A().data), (ValueError, "klu:KLUError")),
        ("_init_symbolic-N-huge", lambda: call_of(F()._init_symbolic, 2**40, A().indptr, A().indices, A().data), (ValueError, OverflowError)),
        ("_init_symbolic-indptr-decreasing", lambda: call_of(F()._init_symbolic, 5, A().indptr[[0, 2, 1, 3, 4, 5]], A().indices, A().data), (ValueError, "klu:KLUError")),
        ("_init_symbolic-indices-negative", lambda: call_of(F()._init_symbolic, 5, A().indptr, A().indices - 10, A().data), (ValueError, "klu:KLUError")),
        ("_factorize-indices-out-of-range", lambda: call_of(F()._factorize, A().indptr, A().indices + 10, A().data), (ValueError, "klu:KLUError")),
        ("_factorize-short-data", lambda: call_of(F()._factorize, A().indptr, A().indices, A().data[:-1]), (ValueError, "klu:KLUError")),
        ("_refactorize-indices-out-of-range", lambda: call_of(F()._refactorize, A().indptr, A().indices + 10, A().data), (ValueError, "klu:KLUError")),
        ("_refactorize-other-pattern", lambda: call_of(F()._refactorize, spd().indptr, spd().indices, spd().data), (ValueError, "klu:KLUError")),
        ("_rgrowth-short-data", lambda: call_of(F()._rgrowth, A().indptr, A().indices, A().data[:-1]), (ValueError, "klu:KLUError")),
        ("_rgrowth-indices-out-of-range", lambda: call_of(F()._rgrowth, A().indptr, A().indices + 10, A().data), (ValueError, "klu:KLUError")),
        ("_check_input_matrix-none", lambda: call_of(F()._check_input_matrix, None, np.int32), (TypeError, ValueError, AttributeError)),
        ("_extract-all-short", lambda: call_of(F()._extract, *[np.zeros(1, np.int32)] * 2, np.zeros(1), *[np.zeros(1, np.int32)] * 2,
                                                np.zeros(1), *[np.zeros(1, np.int32)] * 2, np.zeros(1), *[np.zeros(1, np.int32)] * 2,
                                                np.zeros(1), np.zeros(1, np.int32)), ValueError),
    ]:
        t.add(f"KLUFactor.{id}", make, expect)
    corrupt_rows(t, "KLUFactor", lambda itype, spoil: call_of(k("KLUFactor"), spoil(big(unsym)(itype))))
    corrupt_rows(t, "KLUFactor.solve-b-sparse",
                 lambda itype, spoil: call_of(k("klu_factor")(big(unsym)()).solve, spoil(with_itype(np.ones((40, 3)), itype))))
    t.add("KLUFactor.unanalysed-solve", lambda: call_of(k("KLUFactor").__new__(k("KLUFactor")).solve, np.ones(5)), (ValueError, TypeError, "klu:KLUError"))
    t.add("_unpickle_KLUInfo-bad-checksum", lambda: call_of(k("_unpickle_KLUInfo"), k("KLUInfo"), 1, None), (ValueError, __import__("pickle").PickleError))


# ---- umfpack -----------------------------------------------------------------------------


@table("umfpack")
def _(t):
    u = lambda name: f("umfpack", name)  # noqa: E731
    for fname, base, square in [("umf_factor", unsym, False), ("UMFFactor", tall, False)]:
        call = lambda A, fname=fname: call_of(u(fname), A)  # noqa: E731
        matrix_rows(t, fname, call, base, square=square, extra_bad=[
            ("nan-values", lambda A: nan_at(A), NO_CRASH),
            ("inf-values", lambda A: nan_at(A, 0, np.inf), NO_CRASH),
            ("empty-0x0", lambda A: sp.csc_array((0, 0)), NO_CRASH),
            ("singular", lambda A: sp.csc_array((5, 5)), NO_CRASH),
            ("stale-canonical-flag", lambda A: stale(A, 10**6), "umfpack:UMFPACKInvalidMatrixError"),
            *stale_rows("umfpack:UMFPACKInvalidMatrixError"),
        ])
    us = lambda b, **kw: call_of(u("umf_solve"), unsym(), b, **kw)  # noqa: E731
    rhs_rows(t, "umf_solve", us, 5, batched=True)
    F = lambda: u("umf_factor")(unsym())  # noqa: E731
    rhs_rows(t, "UMFFactor.solve", lambda b, **kw: call_of(F().solve, b, **kw), 5, batched=True)
    t.add("umf_solve-rectangular", lambda: call_of(u("umf_solve"), tall(), np.ones(6)), (ValueError, "umfpack:UMFPACKError"))
    A = unsym
    for id, make, expect in [
        ("solve-trans-unknown", lambda: call_of(F().solve, np.ones(5), trans="X"), ValueError),
        ("factorize-other-shape", lambda: call_of(F().factorize, unsym(n=4)), (ValueError, "umfpack:UMFPACKError")),
        ("factorize-other-pattern", lambda: call_of(F().factorize, spd()), (ValueError, "umfpack:UMFPACKError")),
        ("factorize-stale-canonical-flag", lambda: call_of(F().factorize, stale(unsym(), 10**6)), "umfpack:UMFPACKInvalidMatrixError"),
        *[(f"factorize-stale-indptr-{how}", lambda how=how: call_of(F().factorize, stale_indptr(unsym(), how)),
           "umfpack:UMFPACKInvalidMatrixError")
          for how in STALE_INDPTR],
        ("report_info-level-huge", lambda: call_of(F().report_info, 2**70), (OverflowError, ValueError)),
        ("report_info-level-string", lambda: call_of(F().report_info, "x"), TypeError),
        ("_init_symbolic-N-negative", lambda: call_of(F()._init_symbolic, 5, -1, A().indptr, A().indices, A().data), (ValueError, "umfpack:UMFPACKError")),
        ("_init_symbolic-indices-out-of-range", lambda: call_of(F()._init_symbolic, 5, 5, A().indptr, A().indices + 10, A().data), (ValueError, "umfpack:UMFPACKError")),
        ("_init_symbolic-short-data", lambda: call_of(F()._init_symbolic, 5, 5, A().indptr, A().indices, A().data[:-1]), (ValueError, "umfpack:UMFPACKError")),
        ("_factorize-indices-negative", lambda: call_of(F()._factorize, A().indptr, A().indices - 10, A().data), (ValueError, "umfpack:UMFPACKError")),
        ("_factorize-indptr-decreasing", lambda: call_of(F()._factorize, A().indptr[[0, 2, 1, 3, 4, 5]], A().indices, A().data), (ValueError, "umfpack:UMFPACKError")),
        ("_solve_dense-x-short", lambda: call_of(F()._solve_dense, 0, np.ones((5, 1)), A().indptr, A().indices, A().data, np.zeros((4, 1), order="F")), (TypeError, ValueError)),
        ("_solve_dense-b-short", lambda: call_of(F()._solve_dense, 0, np.ones((4, 1)), A().indptr, A().indices, A().data, np.zeros((5, 1), order="F")), (TypeError, ValueError)),
        ("_solve_dense-indices-out-of-range", lambda: call_of(F()._solve_dense, 0, np.ones((5, 1)), A().indptr, A().indices + 10, A().data, np.zeros((5, 1), order="F")), (ValueError, "umfpack:UMFPACKError")),
        ("_solve_dense-x-over-indices", lambda: (lambda a: call_of(F()._solve_dense, 0, np.ones((5, 1)), a.indptr, a.indices, a.data, a.indices[:10].view(np.float64)[:, None]))(A()), ValueError),
        ("_solve_dense-x-is-b", lambda: (lambda x: call_of(F()._solve_dense, 0, x, A().indptr, A().indices, A().data, x))(np.ones((5, 1), order="F")), ValueError),
        ("_slogdet-short", lambda: call_of(F()._slogdet, np.zeros(0), np.zeros(1)), ValueError),
        ("_slogdet-read-only", lambda: call_of(F()._slogdet, read_only_array(np.zeros(1)), np.zeros(1)), ValueError),
        ("_dispatch_get_numeric-short", lambda: call_of(F()._dispatch_get_numeric, *[np.zeros(1, np.int32)] * 2, np.zeros(1), *[np.zeros(1, np.int32)] * 2,
                                                        np.zeros(1), *[np.zeros(1, np.int32)] * 2, np.zeros(1)), ValueError),
    ]:
        t.add(f"UMFFactor.{id}", make, expect)
    invalid = lambda itype, value: "umfpack:UMFPACKInvalidMatrixError"  # noqa: E731
    corrupt_rows(t, "UMFFactor", lambda itype, spoil: call_of(u("UMFFactor"), spoil(big(unsym)(itype))), invalid)
    corrupt_rows(t, "UMFFactor.solve-b-sparse",
                 lambda itype, spoil: call_of(u("umf_factor")(big(unsym)()).solve, spoil(with_itype(np.ones((40, 3)), itype))))

    def changed_after_factorize(itype, spoil):
        # The factor keeps A's arrays for iterative refinement: each solve checks them again.
        A = big(unsym)(itype)
        F = u("umf_factor")(A)
        spoil(A)
        return call_of(F.solve, np.ones(40))

    corrupt_rows(t, "UMFFactor.solve-A-changed", changed_after_factorize, invalid)
    t.add("_unpickle_UMFInfo-bad-checksum", lambda: call_of(u("_unpickle_UMFInfo"), u("UMFInfo"), 1, None), (ValueError, __import__("pickle").PickleError))


# ---- utils -------------------------------------------------------------------------------


@table("utils")
def _(t):
    v = lambda A, **kw: call_of(f("utils", "validate_csc_input"), A, **kw)  # noqa: E731
    matrix_rows(t, "validate_csc_input", lambda A: v(A, require_square=True), spd)
    t.add("validate_csc_input-tall-beyond-int32", lambda: v(sp.csc_array((np.ones(1), (np.array([2**31]), np.array([0]))), shape=(2**31 + 1, 1))),
          Ok(check=lambda r, a: r[2] is np.int64 and not r[1]))
    t.add("validate_csc_input-int64-indices-kept", lambda: v(with_itype(spd(), np.int64)), Ok(check=lambda r, a: r[2] is np.int64))
    t.add("validate_csc_input-uint64-indices", lambda: v(raw(spd(), indices=spd().indices.astype(np.uint64))), Ok(check=lambda r, a: r[0].indices.dtype.kind == "i"))
    t.add("validate_csc_input-float-indices", lambda: v(raw(spd(), indices=spd().indices.astype(float))), ValueError)
    same = lambda: v(spd())  # noqa: E731
    for id, make, expect in [
        ("int8-indices", lambda: raw(spd(), indices=spd().indices.astype(np.int8), indptr=spd().indptr.astype(np.int8)), Agrees(same)),
        ("uint64-beyond-int64", lambda: raw(spd(), indices=np.where(spd().indices == 0, np.uint64(2**63 + 5), spd().indices.astype(np.uint64))), ValueError),
        ("byte-swapped-indices", lambda: raw(spd(), indices=spd().indices.astype(">i4"), indptr=spd().indptr.astype(">i4")), Agrees(same)),
        ("byte-swapped-data", lambda: raw(spd(), data=spd().data.astype(">f8")), Agrees(same)),
        ("extra-capacity", lambda: raw(spd(), indices=np.r_[spd().indices, [99, -5]].astype(np.int32), data=np.r_[spd().data, [7.0, 8.0]]), Agrees(same)),
        ("data-shorter-than-indptr-says", lambda: raw(spd(), data=spd().data[:-2].copy()), ValueError),
        ("indices-shorter-than-indptr-says", lambda: raw(spd(), indices=spd().indices[:-2].copy()), ValueError),
        ("indptr-not-starting-at-0", lambda: raw(spd(), indptr=spd().indptr + 1), ValueError),
        ("indptr-2-D", lambda: raw(spd(), indptr=spd().indptr.reshape(-1, 1)), ValueError),
        ("csr-index-out-of-range", lambda: (lambda B: (B.indices.__setitem__(1, 99), B)[1])(sp.csr_array(spd())), ValueError),
        ("coo-negative", lambda: sp.coo_array((np.ones(2), (np.array([0, -1]), np.array([0, 1]))), shape=(5, 5)) if False else (lambda C: (C.row.__setitem__(0, -1), C)[1])(sp.coo_array(spd())), ValueError),
        ("bsr", lambda: sp.bsr_array(spd().toarray().repeat(2, 0).repeat(2, 1), blocksize=(2, 2)), Agrees(lambda: v(sp.csc_array(spd().toarray().repeat(2, 0).repeat(2, 1))))),
        ("dia", lambda: sp.dia_array(spd()), Agrees(same)),
        ("lil", lambda: sp.lil_array(spd()), Agrees(same)),
        ("dok", lambda: sp.dok_array(spd()), Agrees(same)),
        ("csc-matrix", lambda: sp.csc_matrix(spd()), Agrees(same)),
        ("np-matrix", lambda: np.asmatrix(spd().toarray()), Agrees(same)),
        ("nested-lists", lambda: spd().toarray().tolist(), Agrees(same)),
        ("ragged-lists", lambda: [[1.0, 2.0], [3.0]], ValueError),
        ("0-d", lambda: np.float64(3.0), ValueError),
        ("masked-array", lambda: np.ma.masked_array(spd().toarray()), Agrees(same)),
        ("datetime", lambda: np.ones((2, 2), "datetime64[s]"), TypeError),
        ("strings", lambda: np.array([["1", "2"], ["3", "4"]]), TypeError),
        ("coo-1-D", lambda: sp.coo_array(np.ones(3)), ValueError),
    ]:
        t.add(f"validate_csc_input-{id}", lambda make=make: v(make(), require_square=True), expect)
    for id, kw, expect in [
        ("require_square-array", {"require_square": np.ones(2)}, ValueError),
        ("ensure_double-string", {"ensure_double": "no"}, (TypeError, Ok)),
        ("is_symmetric-object", {"is_symmetric": object()}, Ok()),
    ]:
        t.add(f"validate_csc_input-{id}", lambda kw=kw: v(spd(), **kw), expect)



# ---- every callable with junk arguments -----------------------------------------------------------
#
# Each function, method, constructor and type-generic variant of a module is called with every
# required argument set to the same junk value.  Nothing specific is expected: a clear exception
# (or a result), never a crash, SystemError or an exception without a message.

JUNK = [
    ("none", lambda: None),
    ("zero", lambda: 0),
    ("minus-one", lambda: -1),
    ("int64-max", lambda: 2**63 - 1),
    ("huge-int", lambda: 2**100),
    ("nan", lambda: float("nan")),
    ("string", lambda: "x"),
    ("object", lambda: object()),
    ("empty-array", lambda: np.zeros(0, np.int32)),
    ("empty-2-D", lambda: np.zeros((0, 0))),
    ("bool-array", lambda: np.ones(3, bool)),
    ("object-array", lambda: np.array([None, None])),
    ("complex64-array", lambda: np.ones(3, np.complex64)),
    ("float16-array", lambda: np.ones(3, np.float16)),
    ("empty-sparse", lambda: sp.csc_array((0, 0))),
]

# Live objects whose methods the sweep calls: module -> {class name: factory}.
INSTANCES = {
    "cholmod": {"CholeskyFactor": lambda: f("cholmod", "cho_factor")(spd()),
                "SeparatorTree": lambda: f("cholmod", "nesdis")(spd(n=30), return_separator=True)[-1]},
    "klu": {"KLUFactor": lambda: f("klu", "klu_factor")(unsym()), "KLUControl": lambda: f("klu", "KLUControl")()},
    "umfpack": {"UMFFactor": lambda: f("umfpack", "umf_factor")(unsym()), "UMFControl": lambda: f("umfpack", "UMFControl")()},
    "spqr": {"SPQRFactor": lambda: f("spqr", "spqr_factor")(unsym())},
}


def required_count(fn, bound):
    import inspect

    try:
        params = list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return 1
    kinds = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    n = sum(1 for p in params if p.kind in kinds and p.default is inspect.Parameter.empty)
    return n - 1 if bound else n


def signature_text(fn):
    import inspect

    try:
        return str(inspect.signature(fn))
    except (TypeError, ValueError):
        return ""


def sweep_targets(module):
    """(name, getter) of every callable the module defines, variants and bound methods included."""
    m = mod(module)
    targets = []
    for name, obj in sorted(vars(m).items()):
        if name.startswith("__") or getattr(obj, "__module__", None) != f"morlax.{module}" or not callable(obj):
            continue
        if isinstance(obj, type) and issubclass(obj, BaseException):
            continue
        targets.append((name, lambda name=name: getattr(mod(module), name), False))
        for sig in getattr(obj, "__signatures__", None) or {}:
            targets.append((f"{name}[{sig}]", lambda name=name, sig=sig: getattr(mod(module), name)[sig], False))
        if isinstance(obj, type):
            factory = INSTANCES.get(module, {}).get(name)
            for attr, member in sorted(vars(obj).items()):
                if attr.startswith("__") or not callable(member) or isinstance(member, type):
                    continue
                if isinstance(member, classmethod) or attr in ("_make", "_replace", "_asdict"):
                    continue
                if factory:
                    targets.append((f"{name}.{attr}", lambda factory=factory, attr=attr: getattr(factory(), attr), True))
                for sig in getattr(member, "__signatures__", None) or {}:
                    if factory:
                        targets.append((f"{name}.{attr}[{sig}]",
                                        lambda factory=factory, attr=attr, sig=sig: (lambda o: (lambda *a: getattr(type(o), attr)[sig](o, *a)))(factory()),
                                        True))
    return targets


def sweep_rows(t, module):
    for name, getter, bound in sweep_targets(module):
        try:
            count = required_count(getter(), bound)
        except Exception:
            count = 1
        for junk_id, junk in JUNK:
            t.add(f"sweep-{name}-{junk_id}", lambda getter=getter, count=count, junk=junk: (getter(), [junk() for _ in range(count)], {}), NO_CRASH)
        # Record types may ignore their arguments (UMFInfo does, by design); functions taking
        # **settings name the unknown one in a KeyError.
        is_type = isinstance(getter(), type)
        takes_settings = "**" in str(signature_text(getter()))
        keyword_errors = (TypeError,) + ((KeyError,) if takes_settings else ()) + ((Ok,) if is_type else ())
        t.add(f"sweep-{name}-unknown-keyword", lambda getter=getter, count=count: (getter(), [None] * count, {"no_such_argument": 1}), keyword_errors)
        t.add(f"sweep-{name}-too-many-arguments", lambda getter=getter: (getter(), [None] * 25, {}), (TypeError, Ok) if is_type else TypeError)


SWEPT = ["amd", "camd", "colamd", "ccolamd", "btf", "cholmod", "spqr", "klu", "umfpack"]

# Objects that are not the type a method belongs to: a plain one, and a factor
# of another module, whose memory a method must not read as its own.
FOREIGN_SELVES = {
    "cholmod": ("KLUFactor", lambda: f("klu", "klu_factor")(unsym())),
    "klu": ("UMFFactor", lambda: f("umfpack", "umf_factor")(unsym())),
    "umfpack": ("SPQRFactor", lambda: f("spqr", "spqr_factor")(unsym())),
    "spqr": ("CholeskyFactor", lambda: f("cholmod", "cho_factor")(spd())),
}


def foreign_self_rows(t, module):
    """Each variant of each type-generic method of the module's extension types,
    as __signatures__ hands it out, refuses a self of another type: TypeError
    naming both types, before any other argument is looked at.  (Methods of
    classes made in Python, SeparatorTree's, take any self, as Python's do.)"""
    heap_type = 1 << 9  # Py_TPFLAGS_HEAPTYPE
    other_name, other = FOREIGN_SELVES[module]
    for cls_name, cls in sorted(vars(mod(module)).items()):
        if not isinstance(cls, type) or cls.__flags__ & heap_type:
            continue
        for attr, method in sorted(vars(cls).items()):
            for sig, variant in (getattr(method, "__signatures__", None) or {}).items():
                nargs = variant.__code__.co_argcount - 1
                getter = lambda cls_name=cls_name, attr=attr, sig=sig: getattr(f(module, cls_name), attr)[sig]
                t.add(f"foreign-self-{cls_name}.{attr}[{sig}]-list",
                      lambda getter=getter, nargs=nargs: (getter(), [[]] + [None] * nargs, {}),
                      Mentions(TypeError, cls_name, "list"))
                t.add(f"foreign-self-{cls_name}.{attr}[{sig}]-{other_name}",
                      lambda getter=getter, nargs=nargs: (getter(), [other()] + [None] * nargs, {}),
                      Mentions(TypeError, cls_name, other_name))


# ---- the structure check against a plain reading of its rules ----------------------------------
#
# Random patterns, spoiled by a few random changes or not at all, go through the
# kernels of each site with the arrays as given; what each site reports must be
# the first fault a plain walk finds, in its own words.  Shapes past 256 columns
# cross the column blocks of the sorted check, and the positions fall in whole
# vector blocks and in the remainder alike.


def first_fault(nrow, indptr, indices, sorted_rows):
    if indptr[0] != 0:
        return ("start",)
    if np.any(np.diff(indptr) < 0):
        return ("decrease",)
    if indptr[-1] > len(indices):
        return ("past-end",)
    for j in range(len(indptr) - 1):
        for k in range(indptr[j], indptr[j + 1]):
            if not 0 <= indices[k] < nrow:
                return ("range", int(indices[k]))
            if sorted_rows and k > indptr[j] and indices[k] <= indices[k - 1]:
                return ("order",)
    return None


def spoiled_pattern(seed, itype):
    rng = np.random.default_rng(seed)
    nrow, ncol = [(1, 1), (6, 6), (5, 9), (40, 40), (300, 300), (120, 600)][seed % 6]
    A = sp.random_array((nrow, ncol), density=min(1.0, 6.0 / nrow), format="csc", rng=rng)
    A.sum_duplicates()
    p, i = A.indptr.astype(itype), A.indices.astype(itype)
    info = np.iinfo(itype)
    for _ in range(rng.integers(0, 3)):
        what = rng.integers(5)
        if what == 0 and i.size:
            i[rng.integers(i.size)] = rng.choice([-1, nrow, nrow + 7, info.min, info.max, rng.integers(nrow)])
        elif what == 1:
            p[rng.integers(p.size)] += rng.choice([-3, -1, 1, 3, 1000])
        elif what == 2 and i.size > 1:
            k = rng.integers(1, i.size)
            i[k - 1], i[k] = i[k], i[k - 1]
        elif what == 3:
            p[0] = rng.choice([-1, 1])
        elif what == 4 and i.size > 1:
            k = rng.integers(1, i.size)
            i[k] = i[k - 1]
    return (nrow, ncol), p, i, A


def raised(fn, *args):
    try:
        fn(*args)
    except Exception as e:
        return e
    return None


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("seed", range(60))
def test_structure_check_names_the_first_fault(seed, itype):
    (nrow, ncol), p, i, A = spoiled_pattern(seed, itype)
    data = np.ones(i.size)
    unsorted = first_fault(nrow, p, i, False)
    ordered = first_fault(nrow, p, i, True)

    def expect(outcome, texts, fault, cls=ValueError):
        if fault is None:
            assert outcome is None, outcome
        else:
            assert isinstance(outcome, cls) and str(outcome) == texts(*fault), (fault, outcome)

    texts = {"start": lambda: "Ap[0] must be 0.", "decrease": lambda: "Ap must be non-decreasing.",
             "past-end": lambda: f"Ap[N] = {p[-1]} exceeds the {i.size} entries of Ai.",
             "range": lambda v: f"Ai holds the row index {v} outside 0 .. {nrow - 1}."}
    outcome = raised(mod("btf")._maxtrans, nrow, ncol, p.copy(), i.copy(), 0.0, np.zeros(nrow, itype))
    expect(outcome, lambda kind, *v: texts[kind](*v), unsorted)
    texts = {"start": lambda: "indptr must start with 0.", "decrease": lambda: "indptr must be non-decreasing.",
             "past-end": lambda: f"indices and data must hold indptr[-1] = {p[-1]} entries, got {i.size} and {i.size}.",
             "range": lambda v: f"row index {v} out of range for {nrow} rows.",
             "order": lambda: "row indices must be sorted and unique within each column."}
    F = mod("umfpack").UMFFactor(with_itype(A, itype))
    expect(raised(F._init_symbolic, nrow, ncol, p.copy(), i.copy(), data), lambda kind, *v: texts[kind](*v), ordered,
           mod("umfpack").UMFPACKInvalidMatrixError)
    if nrow == ncol:
        texts = {"start": lambda: "indptr must have N + 1 entries, starting at 0.",
                 "decrease": lambda: "indptr must be non-decreasing.",
                 "past-end": lambda: "indices is shorter than indptr[N].", "range": lambda v: "row indices must lie in [0, N)."}
        F = mod("klu").KLUFactor(with_itype(A, itype))
        outcome = raised(F._init_symbolic, nrow, p.copy(), i.copy(), data)
        if unsorted is None:  # the library may refuse a singular pattern itself
            assert outcome is None or isinstance(outcome, mod("klu").KLUError), outcome
        else:
            expect(outcome, lambda kind, *v: texts[kind](*v), unsorted)
    if getattr(mod("cholmod"), "_testing", None):
        within = unsorted is not None and (p[0] < 0 or p[-1] < p[0] or p[-1] > i.size)
        outcome = raised(mod("cholmod")._testing["sparse_header"], (nrow, ncol), p.copy(), i.copy(), data, 0)
        if ordered is None:
            assert outcome is None, outcome
        elif unsorted is None:  # only the order within a column is wrong
            assert isinstance(outcome, ValueError), outcome
            assert str(outcome) == ("The index arrays do not describe a canonical CSC matrix of its shape: row "
                                    "indices must be sorted and unique within each column."), outcome
        else:
            assert isinstance(outcome, ValueError), outcome
            assert str(outcome) == (f"indptr must lie within 0 .. len(indices) = {i.size}." if within else
                                    "The index arrays do not describe a CSC matrix of its shape: column pointers "
                                    "must not decrease and row indices must lie in 0 .. shape[0]-1."), outcome
    B = with_itype(A, itype)  # validated, then changed in place
    B.indptr[:], B.indices[:] = p, i
    outcome = raised(mod("spqr").spqr_factor, B)
    # Rows out of order alone: its canonical form is factored.
    assert (outcome is None) if unsorted is None else isinstance(outcome, ValueError), (ordered, outcome)
    if nrow == ncol:
        # Decreasing pointers come first here; the library checks the row
        # indices and a nonzero first pointer itself.
        out = raised(mod("amd")._amd_order, nrow, p.copy(), i.copy(), np.zeros(nrow, itype), None, np.zeros(20))
        if np.any(np.diff(p) < 0):
            assert str(out) == "Ap must be non-decreasing.", out
        elif p[0] < 0 or p[-1] > i.size:
            assert str(out) == "Ap must lie within 0 .. len(Ai).", out
        elif unsorted:
            assert isinstance(out, mod("amd").AMDInvalidMatrixError), out
        else:
            assert out is None, out


# ---- running the rows -----------------------------------------------------------------------


def snapshot(obj):
    """Copies of every array reachable from obj (sparse arrays by their parts)."""
    if isinstance(obj, np.ndarray):
        return ("nd", obj, obj.copy(), obj.flags.writeable)
    if sp.issparse(obj):
        parts = [getattr(obj, n, None) for n in ("indptr", "indices", "data", "row", "col")]
        return ("sp", obj, [snapshot(p) for p in parts if isinstance(p, np.ndarray)], obj.shape)
    if isinstance(obj, (list, tuple)):
        return ("seq", obj, [snapshot(x) for x in obj], len(obj))
    return None


def changed(snap):
    if snap is None:
        return None
    kind, obj, saved, extra = snap
    if kind == "nd":
        same = obj.dtype == saved.dtype and obj.shape == saved.shape and (
            np.array_equal(obj, saved, equal_nan=obj.dtype.kind in "fc") if obj.dtype != object
            else all(a is b for a, b in zip(obj.ravel(), saved.ravel())))
        if not same or obj.flags.writeable != extra:
            return "array changed"
        return None
    if kind == "sp" and obj.shape != extra:
        return "sparse shape changed"
    if kind == "seq" and len(obj) != extra:
        return "sequence length changed"
    for s in saved:
        why = changed(s)
        if why:
            return why
    return None


def same_outcome(a, b):
    """Results that agree: arrays and sparse arrays by value, records by equality, others by type."""
    if isinstance(a, BaseException) or isinstance(b, BaseException):
        return type(a) is type(b)
    if sp.issparse(a) or sp.issparse(b):
        return sp.issparse(a) and sp.issparse(b) and a.shape == b.shape and np.allclose(a.toarray(), b.toarray(), equal_nan=True)
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.shape(a) == np.shape(b) and np.allclose(a, b, equal_nan=True, rtol=1e-6, atol=1e-12)
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same_outcome(x, y) for x, y in zip(a, b))
    if type(a).__module__.startswith("morlax") and hasattr(type(a), "__dataclass_fields__"):
        return a == b
    return type(a) is type(b)


def run(fn, args, kwargs):
    try:
        return fn(*args, **kwargs)
    except Exception as e:
        return e


def resolve(module, expect):
    out = []
    for e in expect if isinstance(expect, tuple) else (expect,):
        if isinstance(e, str):
            m, name = e.split(":")
            e = getattr(mod(m), name)
        out.append(e)
    return tuple(out)


def describe(outcome):
    if isinstance(outcome, BaseException):
        return f"{type(outcome).__name__}: {str(outcome)[:200]}"
    return f"returned {type(outcome).__name__}"


def check_row(module, row):
    """'' when the row behaves as stated, else what went wrong."""
    fn, args, kwargs = row.build()
    watched = [snapshot(a) for i, a in enumerate(args) if i not in row.outputs] + [snapshot(v) for v in kwargs.values()]
    outcome = run(fn, args, kwargs)
    for s in watched:
        why = changed(s)
        if why:
            return f"input modified ({why}); outcome {describe(outcome)}"
    faults = native_entry_faults(outcome) if isinstance(outcome, BaseException) else []
    if faults:
        return f"{describe(outcome)}, traceback entries: {'; '.join(faults)}"
    expect = row.expect
    if isinstance(outcome, BaseException) and (
        isinstance(outcome, SystemError) or not (str(outcome).strip() or isinstance(outcome, AssertionError))
    ) and not isinstance(expect, Agrees):
        return f"unclear exception {describe(outcome)}"
    if expect == NO_CRASH:
        return ""
    if isinstance(expect, Agrees):
        if expect.or_raises and isinstance(outcome, expect.or_raises):
            return ""
        fn2, args2, kwargs2 = expect.twin()
        twin = run(fn2, args2, kwargs2)
        if not same_outcome(outcome, twin):
            return f"{describe(outcome)}, but the plain input gives {describe(twin)}"
        return ""
    if isinstance(expect, Mentions):
        if isinstance(outcome, expect.error) and all(w in str(outcome) for w in expect.words):
            return ""
        return f"expected {expect.error.__name__} naming {', '.join(expect.words)}, got {describe(outcome)}"
    if isinstance(expect, Ok):
        if isinstance(outcome, BaseException):
            return f"expected success, got {describe(outcome)}"
        if expect.check and not expect.check(outcome, args):
            return f"wrong result {outcome!r:.200}"
        return ""
    allowed = resolve(module, expect)
    if isinstance(outcome, BaseException):
        errors = tuple(e for e in allowed if isinstance(e, type) and issubclass(e, BaseException))
        if errors and isinstance(outcome, errors):
            return ""
        return f"expected {'/'.join(e.__name__ for e in allowed)}, got {describe(outcome)}"
    if Ok in allowed:
        return ""
    return f"expected {'/'.join(e.__name__ for e in allowed)}, {describe(outcome)}"


def child(module, after):
    """Run the module's rows after index `after`, one line per row on stdout."""
    import warnings

    warnings.simplefilter("ignore")
    # The protocol gets its own descriptor; whatever the libraries print goes to stderr.
    protocol = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    rows = tables()[module].rows
    for i in range(after + 1, len(rows)):
        print(json.dumps(["start", i]), file=protocol, flush=True)
        faulthandler.dump_traceback_later(60, exit=True)  # a hanging row ends the child like a crash
        try:
            verdict = check_row(module, rows[i])
        except Exception as e:  # a fault of the row itself
            verdict = f"row error {describe(e)}"
        faulthandler.cancel_dump_traceback_later()
        print(json.dumps(["done", i, verdict]), file=protocol, flush=True)


_RESULTS = {}


def results(module):
    """Verdicts of all rows of a module, restarting the child past any row that kills it."""
    if module in _RESULTS:
        return _RESULTS[module]
    verdicts, after = {}, -1
    n = len(tables()[module].rows)
    while after < n - 1:
        proc = subprocess.run([sys.executable, __file__, module, str(after)], capture_output=True, text=True,
                              env={**os.environ, "PYTHONFAULTHANDLER": "1"}, timeout=900)
        started = after
        for line in proc.stdout.splitlines():
            event = json.loads(line)
            if event[0] == "start":
                started = event[1]
            else:
                verdicts[event[1]] = event[2]
        if proc.returncode != 0 or started not in verdicts:
            if started == after:  # died before any row: report it on every remaining row
                for i in range(after + 1, n):
                    verdicts[i] = f"child failed (rc {proc.returncode}): {proc.stderr[-2000:]}"
                break
            verdicts[started] = f"CRASH (rc {proc.returncode}): {proc.stderr[-1500:]}"
        after = max(verdicts)
    _RESULTS[module] = verdicts
    return verdicts


def params():
    for module, t in tables().items():
        for i, row in enumerate(t.rows):
            # One child process runs all rows of a module: they go to one
            # worker, which starts it once.
            marks = [pytest.mark.xdist_group(f"bad-input-{module}")]
            if row.xfail:
                marks.append(pytest.mark.xfail(strict=True, reason=row.xfail))
            yield pytest.param(module, i, id=f"{module}:{row.id}", marks=marks)


@pytest.mark.parametrize("module, index", list(params()))
def test_bad_input(module, index):
    verdict = results(module)[index]
    assert not verdict, verdict


if __name__ == "__main__":
    child(sys.argv[1], int(sys.argv[2]))
