"""Data far from unit scale, and what a converged result promises.

Weighted least squares does not change when every weight is multiplied by one
positive number, and its solution scales with y. Responses in money amounts or
in tiny units, and weights of any scale, must give the unit-scale result, and
a result reported converged must meet its tolerance on its true residual."""
import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import vexal
from vexal import CG, GMRES, FePreconditioner, MultiplicativeSchwarz, Preconditioner, Solver

from conftest import make_design, oracle_demeaned, relative_residual

TOL = 1e-10

# Each road once: CG with the default additive preconditioner, GMRES with it,
# GMRES with the multiplicative one, and unpreconditioned GMRES.
ROADS = {
    "cg-additive": (CG(tol=TOL), None),
    "gmres-additive": (GMRES(tol=TOL), None),
    "gmres-multiplicative": (GMRES(tol=TOL), MultiplicativeSchwarz()),
    "gmres-off": (GMRES(tol=TOL, maxiter=3000), Preconditioner.Off),
}


@pytest.fixture(scope="module")
def problem():
    rng = np.random.default_rng(2121)
    categories = make_design(rng, 5_000, (200, 150, 9))
    y = rng.standard_normal(5_000)
    weights = rng.uniform(0.5, 2.0, 5_000)
    return categories, y, weights, oracle_demeaned(categories, y, weights)


def rel_diff(a, b):
    return np.linalg.norm(a - b) / np.linalg.norm(b)


def check(categories, result, y, factor, oracle):
    """result solves for y·factor; oracle is the demeaned y."""
    assert result.converged
    assert result.residual <= TOL
    # Compared in unit scale (norms of values near 1e-200 underflow).
    demeaned = result.demeaned / factor
    assert rel_diff(demeaned, oracle) <= 1e-7
    # demeaned belongs to the returned x, in the units of y.
    d = np.hstack([np.eye(int(categories[:, f].max()) + 1)[categories[:, f]] for f in range(categories.shape[1])])
    assert rel_diff(y - d @ (result.x / factor), demeaned) <= 1e-12


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("factor", [1e-200, 1e-20, 2.0**-70, 1e12, 1e15, 1e20, 1e200])
def test_response_scale(problem, road, factor):
    categories, y, weights, oracle = problem
    config, preconditioner = ROADS[road]
    result = vexal.solve(categories, y * factor, config=config, weights=weights, preconditioner=preconditioner)
    check(categories, result, y, factor, oracle)


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("factor", [1e-200, 1e-18, 1e200])
def test_weight_scale(problem, road, factor):
    categories, y, weights, oracle = problem
    config, preconditioner = ROADS[road]
    result = vexal.solve(categories, y, config=config, weights=weights * factor, preconditioner=preconditioner)
    check(categories, result, y, 1.0, oracle)


def test_powers_of_two_give_the_scaled_result_bit_for_bit(problem):
    """A power of two moves only the exponent of every value: the results are
    exactly the unit-scale ones, scaled."""
    categories, y, weights, _ = problem
    for config, preconditioner in ROADS.values():
        ref = vexal.solve(categories, y, config=config, weights=weights, preconditioner=preconditioner)
        for e in (-900, -70, 70, 900):
            r = vexal.solve(categories, np.ldexp(y, e), config=config, weights=weights,
                            preconditioner=preconditioner)
            assert np.array_equal(r.x, np.ldexp(ref.x, e))
            assert np.array_equal(r.demeaned, np.ldexp(ref.demeaned, e))
            assert (r.iterations, r.residual, r.converged) == (ref.iterations, ref.residual, ref.converged)
        # Weights in [0.5, 2]: a power of four takes them back to themselves,
        # near unit scale as far from it.
        for e in (-400, -20, -2, 2, 30, 400):
            r = vexal.solve(categories, y, config=config, weights=np.ldexp(weights, e),
                            preconditioner=preconditioner)
            assert np.array_equal(r.x, ref.x)
            assert np.array_equal(r.demeaned, ref.demeaned)
            assert (r.iterations, r.residual, r.converged) == (ref.iterations, ref.residual, ref.converged)


def test_batch_solver_and_prebuilt_preconditioner_scale_too(problem):
    categories, y, weights, oracle = problem
    factors = [1e-200, 1.0, 1e12, 1e200]
    batch = vexal.solve_batch(categories, np.column_stack([y * f for f in factors]), config=GMRES(tol=TOL),
                              weights=weights, preconditioner=MultiplicativeSchwarz())
    for j, f in enumerate(factors):
        assert batch.converged[j] and batch.residual[j] <= TOL
        assert rel_diff(batch.demeaned[:, j] / f, oracle) <= 1e-7

    tiny = weights * 1e-200
    solver = Solver(categories, config=GMRES(tol=TOL), weights=tiny, preconditioner=MultiplicativeSchwarz())
    check(categories, solver.solve(y * 1e12), y, 1e12, oracle)
    stored = pickle.loads(pickle.dumps(solver.preconditioner()))
    again = Solver(categories, config=GMRES(tol=TOL), weights=tiny, preconditioner=stored)
    check(categories, again.solve(y * 1e-20), y, 1e-20, oracle)
    rb = again.solve_batch(np.column_stack([y * 1e200, y]))
    assert all(rb.converged)
    assert rel_diff(rb.demeaned[:, 0] / 1e200, oracle) <= 1e-7


def test_firm_revenues_in_currency_units():
    """Revenues around e^20 (about 5e8) weighted by head counts: GMRES
    converges with the multiplicative and the default preconditioner, to CG's
    result."""
    rng = np.random.default_rng(20)
    categories = make_design(rng, 30_000, (3_000, 300, 10))
    y = np.exp(20.0 + rng.standard_normal(30_000))
    weights = rng.integers(1, 1_000, 30_000).astype(np.float64)
    reference = vexal.solve(categories, y, config=CG(tol=TOL), weights=weights)
    assert reference.converged
    for preconditioner in (None, MultiplicativeSchwarz()):
        r = vexal.solve(categories, y, config=GMRES(tol=TOL), weights=weights, preconditioner=preconditioner)
        assert r.converged and r.residual <= TOL
        assert rel_diff(r.demeaned, reference.demeaned) <= 1e-7


def varint(n):
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def test_preconditioner_that_applies_zero_is_not_convergence(problem):
    """A valid additive stream without subdomains applies zero: every Krylov
    direction is zero, and no result may be reported converged."""
    categories, y, weights, _ = problem
    n_dofs = Solver(categories).n_dofs
    empty = FePreconditioner(b"\x00\x00" + varint(n_dofs) + b"\x00")
    for config in (GMRES(), CG(), GMRES(restart=1)):
        r = Solver(categories, config=config, weights=weights, preconditioner=empty).solve(y)
        assert not r.converged
        assert r.residual > 0.5


@pytest.mark.parametrize("config", [CG(tol=float("nan")), GMRES(tol=float("nan")), CG(tol=-1.0),
                                    GMRES(tol=float("nan"), max_refinements=0)], ids=repr)
@pytest.mark.parametrize("preconditioner", [None, Preconditioner.Off], ids=["additive", "off"])
def test_nan_or_negative_tol_is_never_met(problem, config, preconditioner):
    categories, y, weights, _ = problem
    for response in (y, np.zeros_like(y)):
        r = vexal.solve(categories, response, config=config, weights=weights, preconditioner=preconditioner)
        assert not r.converged
    one_factor = np.ascontiguousarray(categories[:, :1])
    assert not vexal.solve(np.asfortranarray(one_factor), y, config=config).converged


SETTINGS = [CG(tol=1e-6), CG(tol=1e-10, max_refinements=0), GMRES(tol=1e-10, max_refinements=0),
            GMRES(restart=5), GMRES(maxiter=5), CG(maxiter=5), CG(tol=1e-14), GMRES(tol=0.0, maxiter=40)]


@pytest.mark.parametrize("config", SETTINGS, ids=repr)
def test_converged_means_the_true_residual_meets_tol(problem, config):
    categories, y, weights, _ = problem
    preconditioners = [None, Preconditioner.Off]
    if isinstance(config, GMRES):
        preconditioners.append(MultiplicativeSchwarz())
    for preconditioner in preconditioners:
        for response in (y, y * 1e12, y * 1e-20):
            r = vexal.solve(categories, response, config=config, weights=weights, preconditioner=preconditioner)
            if r.converged:
                assert r.residual <= config.tol
                # Recomputed independently, up to the rounding of the recomputation.
                assert relative_residual(categories, r.demeaned, response, weights) <= config.tol + 1e-13


# ---------------------------------------------------------------------------
# One solve at every scale of the weights. The weights spread over many orders
# of magnitude (lognormal(0, 4), largest 1), where the factorisations' absolute
# floors met sums of weights of small scale unless every weight vector was
# brought to one scale. Run in a process of its own with one thread: with
# several, sums over observations follow the pool's order and identical calls
# may differ in the last digits.

SCALE_CHILD = r"""
import hashlib, json, pickle, sys
import numpy as np
import vexal
from vexal import CG, GMRES, MultiplicativeSchwarz, Solver

rng = np.random.default_rng(24)
n = 25_000
levels = (8_000, 800, 10)
cats = np.asfortranarray(np.stack([rng.integers(0, L, n) for L in levels], 1).astype(np.uint32))
y = sum(rng.standard_normal(L)[cats[:, f]] for f, L in enumerate(levels)) + 0.5 * rng.standard_normal(n)
w = rng.lognormal(0.0, 4.0, n)
w /= w.max()
Y = np.column_stack([y, rng.standard_normal(n) * 1e6])

def sha(a):
    return hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()

def record(r, ref=None):
    out = {"x": sha(r.x), "demeaned": sha(r.demeaned), "iterations": np.asarray(r.iterations).tolist(),
           "converged": np.asarray(r.converged).tolist(), "residual": np.asarray(r.residual).tolist()}
    if ref is not None:
        out["error"] = float(np.linalg.norm(r.demeaned - ref.demeaned) / np.linalg.norm(ref.demeaned))
    return out

roads = {"cg-additive": (CG(), None), "gmres-multiplicative": (GMRES(), MultiplicativeSchwarz())}
scales = json.loads(sys.argv[1])
out = {"table": {}, "paths": {}}
for road, (config, pc) in roads.items():
    ref = vexal.solve(cats, y, config=config, weights=w, preconditioner=pc)
    out["table"][road] = {name: record(vexal.solve(cats, y, config=config, weights=w * s, preconditioner=pc), ref)
                          for name, s in scales.items()}

    # Every other way in: a batch, the persistent solver, and a solver around
    # a pickled preconditioner, with the weights times 4^-5 and 4^10 (which the
    # stores used to keep as given) against the same calls at unit scale.
    ref_solver = Solver(cats, config=config, weights=w, preconditioner=pc)
    stream = pickle.dumps(ref_solver.preconditioner())
    ref_prebuilt = Solver(cats, config=config, weights=w, preconditioner=pickle.loads(stream))
    paths = {"ref": {"batch": record(vexal.solve_batch(cats, Y, config=config, weights=w, preconditioner=pc)),
                     "solver": record(ref_solver.solve(y)), "solver-batch": record(ref_solver.solve_batch(Y)),
                     "prebuilt": record(ref_prebuilt.solve(y)), "prebuilt-batch": record(ref_prebuilt.solve_batch(Y))}}
    for name, s in (("4^-5", 4.0**-5), ("4^10", 4.0**10)):
        solver = Solver(cats, config=config, weights=w * s, preconditioner=pc)
        prebuilt = Solver(cats, config=config, weights=w * s, preconditioner=pickle.loads(stream))
        paths[name] = {"batch": record(vexal.solve_batch(cats, Y, config=config, weights=w * s, preconditioner=pc)),
                       "solver": record(solver.solve(y)), "solver-batch": record(solver.solve_batch(Y)),
                       "prebuilt": record(prebuilt.solve(y)), "prebuilt-batch": record(prebuilt.solve_batch(Y)),
                       # Handed to a Solver of the weights w, live or pickled, the
                       # preconditioner is the reference one, byte for byte.
                       "same-preconditioner": all(
                           pickle.dumps(Solver(cats, config=config, weights=w, preconditioner=q).preconditioner())
                           == stream
                           for q in (solver.preconditioner(), pickle.loads(pickle.dumps(solver.preconditioner()))))}
    out["paths"][road] = paths
print(json.dumps(out))
"""

# Largest weight 2^k: powers of four (k even) give the unit-scale solve bit for
# bit; other factors round every weight once and give the same convergence.
WEIGHT_SCALES = {f"2^{k}": 2.0**k for k in (-16, -23, -26, -29, -30, -31, -32, 10, 40, 100, -200)}
WEIGHT_SCALES.update({"3.7e-9": 3.7e-9, "0.3": 0.3, "7e15": 7e15})


@pytest.fixture(scope="module")
def scale_table():
    env = dict(os.environ, VEXAL_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", SCALE_CHILD, json.dumps(WEIGHT_SCALES)], env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def is_power_of_four(s):
    mantissa, exponent = np.frexp(s)
    return mantissa == 0.5 and (exponent - 1) % 2 == 0


@pytest.mark.parametrize("scale", sorted(WEIGHT_SCALES))
@pytest.mark.parametrize("road", ["cg-additive", "gmres-multiplicative"])
def test_one_solve_at_every_weight_scale(scale_table, road, scale):
    table = scale_table["table"][road]
    ref = table["2^-32"]  # 4^-16: the unit-scale solve itself
    assert ref["error"] == 0.0 and ref["converged"]
    r = table[scale]
    if is_power_of_four(WEIGHT_SCALES[scale]):
        assert r == ref
    else:
        assert r["converged"] == ref["converged"]
        assert abs(r["iterations"] - ref["iterations"]) <= 3
        assert r["residual"] <= 1e-8
        assert r["error"] <= 1e-6


@pytest.mark.parametrize("road", ["cg-additive", "gmres-multiplicative"])
def test_batch_solver_and_prebuilt_preconditioner_see_the_same_weights(scale_table, road):
    paths = scale_table["paths"][road]
    ref = paths["ref"]
    assert all(ref["batch"]["converged"]) and ref["solver"]["converged"]
    for name in ("4^-5", "4^10"):
        got = paths[name]
        # The build sees the weights of unit scale: the same preconditioner.
        assert got["same-preconditioner"]
        assert got["batch"] == ref["batch"]
        assert got["solver"] == ref["solver"] and got["solver-batch"] == ref["solver-batch"]
        assert got["prebuilt"] == ref["prebuilt"] and got["prebuilt-batch"] == ref["prebuilt-batch"]


# ---------------------------------------------------------------------------
# The solves recorded before the built preconditioner was brought to the
# weights' own scale (data/golden_solves): every entry point, both variants,
# CG and GMRES, implicit and explicit operator, weights from unit scale to the
# ends of the double range. That change only changes what `apply` returns and
# what a pickle holds; every solve must stay what it was, bit for bit.
# Except the Solvers around a multiplicative preconditioner on the implicit
# operator (gmres-multiplicative: prebuilt, pickled, pickled-again), which
# multiplied through the design where the Solver that built the
# preconditioner multiplies with the explicit Gramian; they now multiply as
# that one, and are recorded as its own solves in the same case.
GOLDEN_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "golden_solves")


def test_single_thread_solves_are_the_recorded_ones():
    env = dict(os.environ, VEXAL_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, os.path.join(GOLDEN_DIR, "golden_solves.py")], env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    with open(os.path.join(GOLDEN_DIR, "golden_solves.json")) as fh:
        expected = json.load(fh)["cases"]
    assert sorted(got) == sorted(expected)
    differ = [f"{case}/{entry}" for case, entries in expected.items() for entry, record in entries.items()
              if got[case].get(entry) != record]
    assert not differ, differ
