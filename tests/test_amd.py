"""morlax.amd and morlax.camd: minimum degree orderings of symmetric patterns."""
import dataclasses
import inspect
import pickle

import numpy as np
import pytest
import scipy.sparse as sp

import morlax.amd as amd_mod
import morlax.camd as camd_mod

from helpers import WIDE_FORMS, is_permutation
from matrices import docstring_example, half_arrow, laplacian_2d, load, with_itype
from native_tracebacks import definition_fault

INFO_VALUES = [0, 11, 43, 1, 11, 32, 0, 1096, 0, 19, 19, 29, 39, 4]


def cholesky_fill(A, p):
    """Entries of the Cholesky factor of a diagonally dominant matrix with the pattern of A + A.T, permuted by p."""
    B = (abs(A) + abs(A.T)).tocsc()
    B.data[:] = 1.0
    n = B.shape[0]
    dense = B.toarray()
    dense += np.diag(dense.sum(axis=0) + 1.0)
    dense = dense[np.ix_(p, p)]
    return int(np.count_nonzero(np.linalg.cholesky(dense)))


MODULES = [
    (amd_mod.amd, amd_mod, "AMD"),
    (camd_mod.camd, camd_mod, "CAMD"),
]


@pytest.mark.parametrize("order, module, prefix", MODULES)
@pytest.mark.parametrize("itype", [np.int32, np.int64])
def test_docstring_example_and_index_types(order, module, prefix, itype):
    A = docstring_example(itype)
    if prefix == "AMD":
        p, info = order(A, return_info=True)
        expected, memory = [1, 4, 8, 6, 0, 3, 5, 2, 9, 10, 7], 1096.0
    else:
        p, info = order(A, constraints=[0, 1, 2, 3, 4, 4, 4, 4, 4, 4, 4], return_info=True)
        expected, memory = [0, 1, 2, 3, 8, 5, 6, 9, 4, 10, 7], 1248.0
    assert p.dtype == itype
    assert p.tolist() == expected
    # The library counts its workspace in index-sized words.
    memory *= np.dtype(itype).itemsize / 8
    assert (info.status, info.N, info.nz, info.Lnz, info.memory) == (0, 11, 43, 19, memory)
    assert type(info) is getattr(module, f"{prefix}Info")


@pytest.mark.parametrize("order, module, prefix", MODULES)
@pytest.mark.parametrize("name", ["cholmod_can___24", "cholmod_pts5ldd03", "bfwa62"])
def test_real_matrices_reduce_fill(order, module, prefix, name):
    A = load(name)
    p = order(A)
    n = A.shape[0]
    assert is_permutation(p, n)
    assert cholesky_fill(A, p) < cholesky_fill(A, np.arange(n))


def test_laplacian_fill_well_below_natural_order():
    A = laplacian_2d(20)
    p = amd_mod.amd(A)
    assert cholesky_fill(A, p) < 0.7 * cholesky_fill(A, np.arange(400))


def test_camd_keeps_constraint_sets_in_order():
    A = laplacian_2d(8)
    rng = np.random.default_rng(0)
    constraints = rng.integers(0, 3, size=64)
    p = camd_mod.camd(A, constraints=constraints)
    assert is_permutation(p, 64)
    assert np.all(np.diff(constraints[p]) >= 0)


@pytest.mark.parametrize("A", [laplacian_2d(8), sp.csc_array((64, 64))], ids=["main", "no-entries"])
def test_camd_reads_read_only_constraints(A):
    sets = np.random.default_rng(1).integers(0, 3, size=64).astype(A.indices.dtype)
    frozen = sets.copy()
    frozen.setflags(write=False)
    p = camd_mod.camd(A, constraints=frozen)
    assert np.array_equal(p, camd_mod.camd(A, constraints=sets)) and np.array_equal(frozen, sets)
    assert np.all(np.diff(sets[p]) >= 0)


@pytest.mark.parametrize("order", [amd_mod.amd, camd_mod.camd])
@pytest.mark.parametrize("itype", [np.int32, np.int64])
def test_trivial_shapes_skip_the_library(order, itype):
    empty = sp.csc_array((0, 0), dtype=float)
    empty.indptr = empty.indptr.astype(itype)
    empty.indices = empty.indices.astype(itype)
    result = order(empty, return_info=True, aggressive=object())
    assert isinstance(result, np.ndarray) and result.shape == (0,)
    blank = sp.csc_array((5, 5), dtype=float)
    # No setting is examined on the shortcut paths.
    result = order(blank, return_info=True, dense_thresh="not a number")
    assert isinstance(result, np.ndarray) and result.tolist() == list(range(5))


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("n", [0, 1, 6])
def test_trivial_shapes_keep_constraint_sets_in_order(n, itype):
    # No entry to order by: the nodes come out stably by set, set 0 first.
    blank = sp.csc_array((n, n), dtype=float)
    blank.indptr, blank.indices = blank.indptr.astype(itype), blank.indices.astype(itype)
    sets = [(n - 1 - j) // 2 for j in range(n)]
    p = camd_mod.camd(blank, constraints=sets, dense_thresh="not a number", return_info=True)
    assert isinstance(p, np.ndarray) and p.dtype == itype
    assert p.tolist() == np.argsort(sets, kind="stable").tolist()


CAMD_SHORTCUT_FAULTS = [
    # constraints for n nodes, exception, message
    ("length", lambda n: [0] * (n + 1), ValueError, "Constraints must have the same length as the matrix size."),
    ("type", lambda n: [object()] * n, TypeError, "Constraints must be an array of integers."),
    ("too-large", lambda n: [n] * n, ValueError, "Constraints must lie in 0 .. N-1."),
    ("negative", lambda n: [-1] * n, ValueError, "Constraints must lie in 0 .. N-1."),
]


@pytest.mark.parametrize(
    "n, constraints, error, message",
    [
        pytest.param(n, make, error, message, id=f"{n}-{fault}")
        for n in (0, 5)
        for fault, make, error, message in CAMD_SHORTCUT_FAULTS
        if make(n)  # without nodes there is no set to get wrong
    ],
)
def test_trivial_shapes_check_constraints_as_the_main_path(n, constraints, error, message):
    with pytest.raises(error) as info:
        camd_mod.camd(sp.csc_array((n, n), dtype=float), constraints=constraints(n))
    assert str(info.value) == message


@pytest.mark.parametrize("form", WIDE_FORMS)
@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("entries", [True, False], ids=["main", "shortcut"])
def test_constraints_beyond_int32_are_out_of_range(form, itype, entries):
    # Refused like any set beyond N-1, whatever the index type of A.
    A = docstring_example(itype) if entries else with_itype(sp.csc_array((11, 11)), itype)
    sets = np.zeros(11, np.int64)
    sets[3] = 2**32 + 2
    with pytest.raises(ValueError) as info:
        camd_mod.camd(A, constraints=WIDE_FORMS[form](sets))
    assert str(info.value) == "Constraints must lie in 0 .. N-1."


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: amd_mod.amd(sp.csc_array(np.ones((2, 3)))), ValueError, None),
        (lambda: amd_mod.amd(docstring_example(), dense_thresh="x"), TypeError, None),
        (lambda: amd_mod.amd(docstring_example(), dense_thresh=float("nan")), ValueError,
         "dense_thresh must not be NaN."),
        (lambda: camd_mod.camd(docstring_example(), constraints=[0] * 10), ValueError,
         "Constraints must have the same length as the matrix size."),
        (lambda: camd_mod.camd(docstring_example(), constraints=[object()] * 11), TypeError,
         "Constraints must be an array of integers."),
        (lambda: camd_mod.camd(docstring_example(), constraints=[0] * 10 + [11]), ValueError,
         "Constraints must lie in 0 .. N-1."),
        (lambda: camd_mod.camd(docstring_example(), constraints=[-1] + [0] * 10), ValueError,
         "Constraints must lie in 0 .. N-1."),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message:
        assert str(info.value) == message


def test_constraint_type_error_keeps_its_cause_as_context():
    with pytest.raises(TypeError) as info:
        camd_mod.camd(docstring_example(), constraints=[object()] * 11)
    assert isinstance(info.value.__context__, TypeError)


def _kernel_args(itype=np.int32):
    A = docstring_example(itype)
    n = A.shape[0]
    # A defined Control array: an uninitialised one may hold a NaN threshold.
    ctrl = np.array([10.0, 1.0, 0.0, 0.0, 0.0])
    return dict(N=n, Ap=A.indptr, Ai=A.indices, p=np.empty(n, itype), ctrl=ctrl, info=np.zeros(20))


@pytest.mark.parametrize(
    "change, message",
    [
        ({"N": 2**31}, "N is too large for the index type of the arrays."),
        ({"p": np.empty(3, np.int32)}, "Ap must have N + 1 entries and p N entries."),
        ({"Ap": np.zeros(5, np.int32)}, "Ap must have N + 1 entries and p N entries."),
        ({"Ai": np.zeros(3, np.int32)}, "Ap must lie within 0 .. len(Ai)."),
        ({"Ap": np.array([0, 40, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], np.int32)}, "Ap must be non-decreasing."),
        ({"ctrl": np.empty(2)}, "ctrl must have 5 entries and info 20 entries."),
        ({"info": np.empty(2)}, "ctrl must have 5 entries and info 20 entries."),
        ({"N": -1, "info": np.empty(2)}, "ctrl must have 5 entries and info 20 entries."),
        ({"Ai": None, "ctrl": np.empty(2)}, "ctrl must have 5 entries and info 20 entries."),
        ({"ctrl": np.full(5, np.nan)}, "The dense threshold in ctrl must not be NaN."),
    ],
)
@pytest.mark.parametrize("kernel", [amd_mod._amd_order, camd_mod._camd_order])
def test_private_kernels_check_lengths_before_the_library(kernel, change, message):
    args = _kernel_args()
    args.update(change)
    with pytest.raises(ValueError) as info:
        kernel(**args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "change, N",
    [
        ({"N": -1}, -1),
        ({"N": -(2**40)}, -1),
        ({"Ai": None}, 11),
        ({"p": None}, 11),
        ({"Ai": None, "N": 2**40}, None),
        ({"p": None, "N": 0}, 0),
        ({"Ai": None, "info": None}, 11),
    ],
)
@pytest.mark.parametrize("kernel, prefix", [(amd_mod._amd_order, "amd"), (camd_mod._camd_order, "camd")])
@pytest.mark.parametrize("itype", [np.int32, np.int64])
def test_private_kernels_leave_missing_arrays_and_negative_N_to_the_library(kernel, prefix, itype, change, N):
    # The library gets null pointers and refuses them before reading anything.
    args = _kernel_args(itype)
    args.update(change)
    module = amd_mod if prefix == "amd" else camd_mod
    with pytest.raises(getattr(module, f"{prefix.upper()}InvalidMatrixError")) as info:
        kernel(**args)
    text = str(info.value)
    assert text.startswith(f"{prefix}: input matrix A is invalid:\n{prefix.upper()}Info(status=-2, N=")
    if N is not None:
        assert f"N={N}," in text
    if args["info"] is not None:
        assert args["info"][0] == -2


def test_private_kernel_accepts_null_control_and_info():
    args = _kernel_args(np.int64)
    args.update(ctrl=None, info=None)
    assert amd_mod._amd_order(**args) is None
    assert is_permutation(args["p"], 11)


def test_invalid_matrix_reports_the_record():
    args = _kernel_args()
    args["Ai"] = args["Ai"].copy()
    args["Ai"][0] = 99  # row index out of range
    with pytest.raises(amd_mod.AMDInvalidMatrixError) as info:
        amd_mod._amd_order(**args)
    assert str(info.value).startswith("amd: input matrix A is invalid:\nAMDInfo(status=-2, N=11,")
    assert isinstance(info.value, ValueError)


def test_jumbled_input_is_success():
    args = _kernel_args()
    Ai = args["Ai"].copy()
    Ai[:2] = Ai[:2][::-1]
    args["Ai"] = Ai
    assert amd_mod._amd_order(**args) is None
    assert args["info"][0] == 1


@pytest.mark.parametrize(
    "kernel, key_count",
    [(amd_mod._amd_order, 6), (camd_mod._camd_order, 6)],
)
def test_kernel_dispatch(kernel, key_count):
    assert sorted(kernel.__signatures__) == ["int32_t", "int64_t"]
    with pytest.raises(TypeError) as info:
        kernel(11)
    assert str(info.value) == f"Expected at least {key_count} arguments, got 1"
    args = _kernel_args()
    args["Ap"] = args["Ap"].astype(np.float64)
    with pytest.raises(TypeError, match="No matching signature found"):
        kernel(**args)


def test_control_thresholds():
    A = docstring_example()
    # amd stores the threshold as given; camd at single precision.
    ctrl_seen = {}

    def spy(module, name):
        original = getattr(module, name)

        def recorder(N, Ap, Ai, p, ctrl, info, *rest):
            ctrl_seen[name] = np.array(ctrl)
            return original(N, Ap, Ai, p, ctrl, info, *rest)

        return original, recorder

    for module, name, order in [(amd_mod, "_amd_order", amd_mod.amd), (camd_mod, "_camd_order", camd_mod.camd)]:
        original, recorder = spy(module, name)
        setattr(module, name, recorder)
        try:
            order(A, dense_thresh=0.1, aggressive="yes")
        finally:
            setattr(module, name, original)
    assert ctrl_seen["_amd_order"][0] == 0.1
    assert ctrl_seen["_camd_order"][0] == float(np.float32(0.1))
    assert ctrl_seen["_amd_order"][1] == 1.0


def rows_of_31_entries(n=400, itype=np.int32):
    """A circulant band: every row and column has 31 entries, so all are
    dense for thresholds up to 30 / sqrt(n) and none above."""
    offsets = [k for k in range(-15, 16)] + [k - n for k in range(1, 16)] + [n - k for k in range(1, 16)]
    A = sp.diags_array([np.ones(n - abs(k)) for k in offsets], offsets=offsets, shape=(n, n)).tocsc()
    A.indptr = A.indptr.astype(itype)
    A.indices = A.indices.astype(itype)
    return A


@pytest.mark.parametrize("order", [amd_mod.amd, camd_mod.camd])
@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize(
    "thresh, dense",
    [(None, 0), (1.0, 400), (1.5, 0), (1e9, 0), (2.0**40, 0), (1e19, 0), (1e300, 0), (np.inf, 0), (-1.0, 0),
     (-np.inf, 0)],
)
def test_huge_dense_thresholds_mean_nothing_is_dense(order, itype, thresh, dense):
    # The library turns the threshold into an integer count; a value beyond
    # the index range must still mean "no row is dense".
    A = rows_of_31_entries(itype=itype)
    assert np.diff(A.indptr).min() == 31
    p, info = order(A, dense_thresh=thresh, return_info=True)
    assert info.Ndense == dense
    assert is_permutation(p, 400)


# A negative threshold asks that only completely dense rows be dense.  camd
# stores it at single precision, where one smaller in size than about 7e-46
# rounds to -0.0, which the library reads as zero (the 16-entry rule); amd
# keeps the double, and orders at -1e-46 as at -1.
@pytest.mark.parametrize("itype", [np.int32, np.int64])
def test_tiny_negative_threshold_stays_negative(itype):
    A = half_arrow(100, itype)

    def ordering(thresh):
        p, info = camd_mod.camd(A, dense_thresh=thresh, return_info=True)
        return p.tolist(), info

    assert ordering(0.0) != ordering(-1.0)
    assert ordering(-1e-46) == ordering(-1.0)


@pytest.mark.parametrize("kernel", [amd_mod._amd_order, camd_mod._camd_order])
def test_private_kernels_keep_the_given_threshold(kernel):
    A = rows_of_31_entries()
    args = dict(N=400, Ap=A.indptr, Ai=A.indices, p=np.empty(400, np.int32), ctrl=np.empty(5), info=np.zeros(20))
    args["ctrl"][:] = [1e12, 1.0, 0.0, 0.0, 0.0]
    kernel(**args)
    assert args["ctrl"][0] == 1e12 and args["info"][6] == 0


@pytest.mark.parametrize("module, prefix", [(amd_mod, "AMD"), (camd_mod, "CAMD")])
def test_info_record(module, prefix):
    cls = getattr(module, f"{prefix}Info")
    array = np.zeros(20)
    array[:14] = INFO_VALUES
    record = cls.from_array(array)
    assert repr(record) == (
        f"{prefix}Info(status=0, N=11, nz=43, symmetry=1.0, nzdiag=11, nz_A_plus_AT=32, Ndense=0, "
        "memory=1096.0, Ncmpa=0, Lnz=19, Ndiv=19, Nmultsubs_LDL=29, Nmultsubs_LU=39, dmax=4)"
    )
    other = array.copy()
    other[14:] = 7
    assert cls.from_array(info=other) == record and hash(cls.from_array(other)) == hash(record)
    from_list = cls.from_array(INFO_VALUES)
    assert type(from_list.symmetry) is float and type(from_list.N) is int
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.status = 1
    assert pickle.loads(pickle.dumps(record)) == record
    assert [f.type for f in dataclasses.fields(cls)][:4] == ["int", "int", "int", "float"]
    assert cls.from_array.__annotations__ == {"info": "'np.ndarray'", "return": f"'{prefix}Info'"}
    with pytest.raises(IndexError):
        cls.from_array(np.zeros(13))
    with pytest.raises(TypeError, match=r"from_array\(\) takes exactly 2 positional arguments \(1 given\)"):
        cls.from_array()

    class Sub(cls):
        pass

    assert type(Sub.from_array(array)) is Sub


def test_info_records_of_the_two_modules_differ():
    assert amd_mod.AMDInfo.from_array(INFO_VALUES) != camd_mod.CAMDInfo.from_array(INFO_VALUES)


@pytest.mark.parametrize("func", [amd_mod.amd_default_control, camd_mod.camd_default_control])
def test_default_control(func):
    control = func()
    assert control == {"dense_thresh": 10.0, "aggressive": True}
    assert list(control) == ["dense_thresh", "aggressive"] and control["aggressive"] is True
    assert func() is not control
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        func(1)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        func(x=1)


@pytest.mark.parametrize("module, prefix, public", [(amd_mod, "AMD", "amd"), (camd_mod, "CAMD", "camd")])
def test_public_surface(module, prefix, public):
    names = [f"{prefix}Error", f"{prefix}InvalidMatrixError", f"{prefix}MemoryError", f"{prefix}Info", public,
             f"{public}_default_control"]
    assert module.__all__ == names
    namespace = {}
    exec(f"from morlax.{public} import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(names)
    assert getattr(module, f"{prefix}InvalidMatrixError").__mro__[1:3] == (getattr(module, f"{prefix}Error"),
                                                                             ValueError)
    assert issubclass(getattr(module, f"{prefix}MemoryError"), MemoryError)
    assert not issubclass(getattr(module, f"{prefix}Error"), ValueError)
    func = getattr(module, public)
    [(key, doc)] = module.__test__.items()
    assert key == f"{public} (line {func.__code__.co_firstlineno})" and doc is func.__doc__
    assert definition_fault(func) == ""
    assert str(inspect.signature(getattr(module, f"{public}_default_control"))) == "()"


def test_signatures_and_defaults():
    assert str(inspect.signature(camd_mod.camd)) == "(A, constraints=None, dense_thresh=None, aggressive=None, return_info=False)"
    assert amd_mod.amd.__defaults__ == (None, None, False)
    assert camd_mod._camd_order.__defaults__ == (None,)
    assert camd_mod._camd_order["int64_t"].__defaults__ == (None,)
    assert amd_mod._amd_order.__defaults__ == ()
    assert amd_mod._amd_order["int32_t"].__qualname__ == "_amd_order[int32_t[::1],int32_t[::1],int32_t[::1]]"


def test_errors_carry_traceback_entries():
    import traceback

    args = _kernel_args()
    args["Ai"] = args["Ai"].copy()
    args["Ai"][0] = 99
    with pytest.raises(amd_mod.AMDInvalidMatrixError) as info:
        amd_mod._amd_order(**args)
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == ["morlax.amd._amd_order", "morlax.amd._handle_errors"]
