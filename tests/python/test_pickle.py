"""Pickling a built preconditioner: byte-exact round trips, the documented
streams, refusal of anything but bytes, and a load in another process."""
import json
import multiprocessing
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

from vexal import (GMRES, AdditiveSchwarz, FePreconditioner, MultiplicativeSchwarz, ReductionStrategy,
                   SchurComplement, Solver)

from test_solver import make_design

PREFIX = "failed to deserialize preconditioner: "
END_OF_BUFFER = PREFIX + "Hit the end of buffer, expected more data"
BAD_BOOL = PREFIX + "Found a bool that wasn't 0 or 1"

# An additive preconditioner over 2 DOFs with one subdomain: indices [0, 1],
# uniform weights, a 1 x 1 cross block 2.0, a dense reduced factor with m = 1.
ADDITIVE_74 = bytes.fromhex(
    "00 01 02 00 01 00 02 02 00 01 01 00 01 00 00 00 00 00 00 00 40 01 01 02 00 01 01 00 01 00 00 00"
    "00 00 00 00 40 01 01 01 00 00 00 00 00 00 00 40 01 00 00 00 00 00 00 00 40 01 00 00 00 00 00 00"
    "E0 3F 01 00 01 01 02 01 02 03")
MULTIPLICATIVE_9 = bytes.fromhex("01 00 01 00 00 00 00 00 00")


def replaced(data, position, value):
    """`data` with its byte at 1-based `position` set to `value`."""
    b = bytearray(data)
    b[position - 1] = value
    return bytes(b)


def stream_of(p):
    cls, args = p.__reduce__()
    assert cls is FePreconditioner and len(args) == 1 and type(args[0]) is bytes
    return args[0]


def generic_decode_text():
    with pytest.raises(ValueError) as e:
        FePreconditioner(b"\x02")
    text = str(e.value)
    assert text.startswith(PREFIX) and len(text) > len(PREFIX)
    return text


class BytesSub(bytes):
    pass


LOADS = [
    # (stream, variant, n_dofs, n_subdomains, canonical stream written back)
    (bytes.fromhex("00 00 03 00"), "Additive", 3, 0, bytes.fromhex("00 00 03 00")),
    (bytes.fromhex("00 80 00 83 00 00"), "Additive", 3, 0, bytes.fromhex("00 00 03 00")),
    (bytes.fromhex("00 00 03 00 FF FF"), "Additive", 3, 0, bytes.fromhex("00 00 03 00")),
    (BytesSub(bytes.fromhex("00 00 03 00")), "Additive", 3, 0, bytes.fromhex("00 00 03 00")),
    (MULTIPLICATIVE_9, "Multiplicative", 0, 0, MULTIPLICATIVE_9),
    (replaced(MULTIPLICATIVE_9, 9, 1), "Multiplicative", 0, 0, replaced(MULTIPLICATIVE_9, 9, 1)),
    (ADDITIVE_74, "Additive", 2, 1, ADDITIVE_74),
    (ADDITIVE_74 + b"\x07", "Additive", 2, 1, ADDITIVE_74),
]


@pytest.mark.parametrize("data,variant,n_dofs,n_subdomains,written", LOADS)
def test_documented_streams_load(data, variant, n_dofs, n_subdomains, written):
    p = FePreconditioner(data)
    assert repr(p) == f"FePreconditioner({variant}, n={n_dofs})"
    assert (p.nrows, p.ncols, p.n_subdomains) == (n_dofs, n_dofs, n_subdomains)
    assert p.subdomain_inner_parallel_work == [0] * n_subdomains
    assert stream_of(p) == written
    d = p.additive_schwarz_diagnostics()
    assert (d is None) == (variant == "Multiplicative")
    if d is not None:
        assert d.reduction_strategy == ReductionStrategy.Auto
        assert d.total_scatter_dofs == 2 * n_subdomains


def test_small_additive_stream_applies_its_local_solve():
    # Local matrix [[2, 2], [2, 2]]: the answer solves its equations with no
    # component along its null space (1, -1).
    y = FePreconditioner(ADDITIVE_74).apply(np.array([1.0, 1.0]))
    np.testing.assert_array_equal(y, [0.25, 0.25])


def test_documented_failures():
    generic = generic_decode_text()
    cases = [
        (b"", END_OF_BUFFER),
        (b"\x00", END_OF_BUFFER),
        (ADDITIVE_74[:-1], END_OF_BUFFER),
        (MULTIPLICATIVE_9[:-1], END_OF_BUFFER),
        (replaced(MULTIPLICATIVE_9, 9, 2), BAD_BOOL),
        (replaced(ADDITIVE_74, 7, 3), generic),
        (replaced(ADDITIVE_74, 71, 3), generic),
        # A u32 index of six bytes, and a count whose tenth byte is above 01.
        (bytes.fromhex("00 01 01 FF FF FF FF FF 01"), None),
        (bytes.fromhex("00") + bytes.fromhex("FF") * 9 + bytes.fromhex("02"), None),
    ]
    overlong = PREFIX + "Found a varint that didn't terminate. Is the usize too big for this platform?"
    for data, message in cases:
        with pytest.raises(ValueError) as e:
            FePreconditioner(data)
        assert str(e.value) == (message or overlong), data.hex(" ")


@pytest.mark.parametrize("position,value,names", [
    (73, 1, "global index 1"),    # n_dofs 1: index 1 lies outside
    (74, 2, "scratch_max 2"),     # the entry needs n_local + n_reduced = 3
    (70, 0, "eliminate_first"),   # a tie eliminates the first side
])
def test_forged_stream_is_refused_with_its_reason(position, value, names):
    with pytest.raises(ValueError) as e:
        FePreconditioner(replaced(ADDITIVE_74, position, value))
    assert str(e.value).startswith(PREFIX) and names in str(e.value)
    assert str(e.value) != generic_decode_text()


@pytest.mark.parametrize("data", [bytearray(ADDITIVE_74), memoryview(ADDITIVE_74), ADDITIVE_74.hex(), None, 5])
def test_only_bytes_are_accepted(data):
    with pytest.raises(TypeError, match="data"):
        FePreconditioner(data)


@pytest.mark.skipif(os.environ.get("VEXAL_SANITIZED") == "1", reason="the sanitizer's quarantine holds freed memory")
def test_nothing_is_leaked():
    categories, y, _ = make_design(3)

    def cycle():
        p = Solver(categories, GMRES(), preconditioner=MultiplicativeSchwarz()).preconditioner()
        q = pickle.loads(pickle.dumps(p))
        Solver(categories, GMRES(), preconditioner=q).solve(y)
        data = stream_of(Solver(categories).preconditioner())
        with pytest.raises(ValueError):
            FePreconditioner(data[:-1])

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    for _ in range(20):
        cycle()
    start = rss()
    for _ in range(200):
        cycle()
    assert rss() - start < 16 << 20


def test_constructor_binding():
    assert FePreconditioner(data=ADDITIVE_74).nrows == 2
    short = ADDITIVE_74[:-1]
    refs = sys.getrefcount(ADDITIVE_74), sys.getrefcount(short)
    for _ in range(50):
        FePreconditioner(ADDITIVE_74)
        with pytest.raises(ValueError):
            FePreconditioner(short)
    assert (sys.getrefcount(ADDITIVE_74), sys.getrefcount(short)) == refs
    with pytest.raises(TypeError):
        FePreconditioner()
    with pytest.raises(TypeError):
        FePreconditioner(ADDITIVE_74, ADDITIVE_74)
    assert FePreconditioner.__module__ == "vexal._vexal"
    assert FePreconditioner.__reduce__.__doc__ == "Pickle support: serialize to ``(bytes,)`` constructor arg."


EXACT = SchurComplement()
DENSE_OFF = SchurComplement(dense_threshold=0)
VARIANTS = {
    "additive-dense": (None, AdditiveSchwarz(local_solver=EXACT)),
    "additive-approx": (None, AdditiveSchwarz(local_solver=DENSE_OFF)),
    "additive-default": (None, None),
    "multiplicative-dense": (GMRES(), MultiplicativeSchwarz(local_solver=EXACT)),
    "multiplicative-approx": (GMRES(), MultiplicativeSchwarz(local_solver=DENSE_OFF)),
}


@pytest.mark.parametrize("n_factors", [2, 3, 4])
@pytest.mark.parametrize("variant", list(VARIANTS))
def test_round_trip(variant, n_factors):
    config, precond = VARIANTS[variant]
    categories, y, _ = make_design(n_factors)
    p = Solver(categories, config, preconditioner=precond).preconditioner()
    data = stream_of(p)
    for q in (FePreconditioner(data), pickle.loads(pickle.dumps(p, protocol=pickle.HIGHEST_PROTOCOL))):
        assert stream_of(q) == data
        assert repr(q) == repr(p)
        assert (q.nrows, q.n_subdomains, q.subdomain_inner_parallel_work) == \
            (p.nrows, p.n_subdomains, p.subdomain_inner_parallel_work)
        x = np.random.default_rng(n_factors).standard_normal(p.nrows)
        if variant.startswith("multiplicative"):
            np.testing.assert_array_equal(q.apply(x), p.apply(x))
        else:
            np.testing.assert_allclose(q.apply(x), p.apply(x), rtol=1e-12, atol=1e-14)
            dp, dq = p.additive_schwarz_diagnostics(), q.additive_schwarz_diagnostics()
            assert repr(dq) == repr(dp)


def test_reduction_strategy_is_not_pickled():
    categories, _, _ = make_design(3)
    p = Solver(categories, preconditioner=AdditiveSchwarz(reduction=ReductionStrategy.ParallelReduction)
               ).preconditioner()
    d = p.additive_schwarz_diagnostics()
    assert d.reduction_strategy == d.resolved_reduction_strategy == ReductionStrategy.ParallelReduction
    q = pickle.loads(pickle.dumps(p))
    assert q.additive_schwarz_diagnostics().reduction_strategy == ReductionStrategy.Auto
    assert stream_of(q) == stream_of(p)


def solve_in_child(p, categories, y, gmres):
    """Runs in a spawned process: load the preconditioner, build and solve."""
    return Solver(categories, GMRES() if gmres else None, preconditioner=p).solve(y).x


@pytest.mark.parametrize("variant", ["additive-default", "multiplicative-approx"])
def test_another_process_loads_and_solves(variant):
    config, precond = VARIANTS[variant]
    categories, y, _ = make_design(3)
    p = Solver(categories, config, preconditioner=precond).preconditioner()
    expected = Solver(categories, config, preconditioner=p).solve(y).x
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        x = pool.apply_async(solve_in_child, (p, categories, y, config is not None)).get(timeout=120)
    if variant.startswith("multiplicative"):
        np.testing.assert_array_equal(x, expected)
    else:
        assert np.linalg.norm(x - expected) <= 1e-10 * np.linalg.norm(expected)


# Preconditioners pickled by the previous version, which kept weights whose
# largest value lay in [2^-30, 2^64] as given (these: 2^-10, 2^20 and 3e-7
# times weights of largest 1), with the solves it gave with them (one thread).
# A Solver brings the loaded values to the scale of the weights it holds
# (brought into [1, 4)): every value moves by an exact power of two, the local
# solves of these dense factors scale exactly with them, and the solves must
# stay what they were, bit for bit.
OLD_PICKLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "old_pickles")

OLD_PICKLES_CHILD = r"""
import json, os, pickle, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import make_old_pickles as m
table = json.load(open(os.path.join(sys.argv[1], sys.argv[2])))
data = np.load(os.path.join(sys.argv[1], "data.npz"))
out = {}
for name, case in table["cases"].items():
    with open(os.path.join(sys.argv[1], name + ".pkl"), "rb") as fh:
        p = pickle.load(fh)
    weights = data["weights"] * float.fromhex(case["weight_scale"])
    out[name] = {"apply": m.sha(p.apply(data["v"])),
                 "solves": m.solves(data["categories"], data["y"], data["y2"], weights, p,
                                    m.KINDS[case["kind"]][1])}
print(json.dumps(out))
"""


# The second table, scaled_solves.json (make_scaled_pickles.py): pickled by
# the version that brought every weight vector into [1, 4) by a power of four
# and pickled the factors of the weights so scaled (weights times 4^5, 4^-7,
# 3, 1e12 and 2^-29). Their bytes cannot tell them from the factors of the
# weights as given: loaded, they must give the solves they gave then.
#
# Except, in both tables, the multiplicative ones on the implicit operator
# (gmres/...): a Solver given a multiplicative preconditioner now multiplies
# with the explicit Gramian, as the Solver that built it does, where those
# versions multiplied through the design (the last bits differ). Those
# records hold what the building Solver gives for the same weights; four of
# the streams are byte for byte what this version writes for them, so no
# reader could give both.
@pytest.mark.parametrize("table, count", [("solves.json", 6), ("scaled_solves.json", 10)])
def test_preconditioners_pickled_by_earlier_versions_give_the_same_solves(table, count):
    with open(os.path.join(OLD_PICKLES, table)) as fh:
        expected = json.load(fh)["cases"]
    env = dict(os.environ, VEXAL_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", OLD_PICKLES_CHILD, OLD_PICKLES, table], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    assert sorted(got) == sorted(expected) and len(got) == count
    for name, case in expected.items():
        assert got[name]["apply"] == case["apply"], name
        for solve, record in case["solves"].items():
            assert got[name]["solves"][solve] == record, (name, solve)
