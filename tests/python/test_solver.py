"""The persistent Solver: same answers as the one-shot functions, a
preconditioner that can be handed on, clear errors, and safe sharing between
Python threads."""
import json
import os
import pickle
import subprocess
import sys
import threading
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

import vexal
from vexal import (CG, GMRES, AdditiveSchwarz, ApproxSchurConfig, FePreconditioner, MultiplicativeSchwarz,
                   OperatorRepr, Preconditioner, ReductionStrategy, SchurComplement, Solver)
from conftest import make_design as make_categories

LEVELS = {2: (120, 40), 3: (90, 30, 6), 4: (70, 25, 8, 4)}


def make_design(n_factors=3, n_obs=3000, seed=1, weighted=False):
    """Column-major codes of LEVELS[n_factors], a response and optional weights."""
    rng = np.random.default_rng(seed)
    categories = make_categories(rng, n_obs, LEVELS[n_factors])
    y = rng.standard_normal(n_obs)
    weights = rng.uniform(0.5, 2.0, n_obs) if weighted else None
    return categories, y, weights


# (name, config, preconditioner, results bit-identical between runs)
EXACT_SCHUR = SchurComplement()
CONFIGS = [
    ("default", None, None, False),
    ("off", None, Preconditioner.Off, True),
    ("additive-atomic", None, AdditiveSchwarz(reduction=ReductionStrategy.AtomicScatter), False),
    ("additive-parallel", None, AdditiveSchwarz(reduction=ReductionStrategy.ParallelReduction), False),
    ("additive-exact-schur", None, AdditiveSchwarz(local_solver=EXACT_SCHUR), False),
    ("additive-sampled-sparse", None,
     AdditiveSchwarz(local_solver=SchurComplement(approx_schur=ApproxSchurConfig(seed=3, split=2),
                                                  dense_threshold=0)), False),
    ("additive-explicit", CG(operator=OperatorRepr.Explicit), None, False),
    ("gmres-additive", GMRES(restart=7), AdditiveSchwarz(), False),
    ("multiplicative", GMRES(), MultiplicativeSchwarz(local_solver=EXACT_SCHUR), True),
    ("multiplicative-sampled", GMRES(), Preconditioner.Multiplicative, False),
    ("multiplicative-explicit", GMRES(operator=OperatorRepr.Explicit),
     MultiplicativeSchwarz(local_solver=EXACT_SCHUR), True),
]
CONFIG_IDS = [c[0] for c in CONFIGS]


def assert_same_solve(a, b, exact):
    """Bit for bit, or within 1e-10 relative where summation order may vary."""
    if exact:
        np.testing.assert_array_equal(a.x, b.x)
        np.testing.assert_array_equal(a.demeaned, b.demeaned)
        assert (a.iterations, a.converged, a.residual) == (b.iterations, b.converged, b.residual)
    else:
        for u, v in ((a.x, b.x), (a.demeaned, b.demeaned)):
            assert np.linalg.norm(u - v) <= 1e-10 * max(np.linalg.norm(v), 1e-300)
        assert a.converged == b.converged


@pytest.mark.parametrize("n_factors", [2, 3, 4])
@pytest.mark.parametrize("name,config,precond,exact", CONFIGS, ids=CONFIG_IDS)
def test_solve_equals_module_function(name, config, precond, exact, n_factors):
    categories, y, weights = make_design(n_factors, weighted=n_factors == 3)
    expected = vexal.solve(categories, y, config, weights, precond)
    solver = Solver(categories, config, weights, precond)
    assert (solver.n_obs, solver.n_dofs) == (len(y), sum(LEVELS[n_factors]))
    for _ in range(2):  # a Solver serves repeated solves unchanged
        assert_same_solve(solver.solve(y), expected, exact)
    # The batch runs the same solve per column.
    Y = np.column_stack([y, 2.0 * y])
    batch = solver.solve_batch(Y)
    expected2 = vexal.solve(categories, 2.0 * y, config, weights, precond)
    assert batch.x.shape == (solver.n_dofs, 2) and batch.demeaned.shape == (len(y), 2)
    for j, e in enumerate((expected, expected2)):
        column = SimpleNamespace(x=batch.x[:, j], demeaned=batch.demeaned[:, j], iterations=batch.iterations[j],
                                 converged=batch.converged[j], residual=batch.residual[j])
        assert_same_solve(column, e, exact)


def test_solve_time_setup_excludes_the_build():
    categories, y, _ = make_design(3, n_obs=20000)
    one_shot = vexal.solve(categories, y)
    solver = Solver(categories)
    r = solver.solve(y)
    # The one-shot setup holds the preconditioner build; the Solver's only D'W·y.
    assert r.time_setup < one_shot.time_setup
    assert r.time_total >= r.time_solve


def test_memory_order_of_categories_does_not_change_results():
    categories, y, _ = make_design(3)
    reference = Solver(categories, preconditioner=Preconditioner.Off).solve(y)
    c_order = np.ascontiguousarray(categories)
    with pytest.warns(UserWarning, match="categories array is not F-contiguous"):
        solver = Solver(c_order, preconditioner=Preconditioner.Off)
    assert_same_solve(solver.solve(y), reference, exact=True)
    # Rows reversed: a negative stride, copied element by element.
    with pytest.warns(UserWarning):
        reversed_solver = Solver(categories[::-1], preconditioner=Preconditioner.Off)
    r = reversed_solver.solve(y[::-1].copy())
    np.testing.assert_allclose(r.demeaned[::-1], reference.demeaned, rtol=0, atol=1e-9)


def test_row_stride_warning_as_error_stops_before_config_check():
    categories, _, _ = make_design(3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            Solver(np.ascontiguousarray(categories), config="not a config")


def test_level_counts_include_unused_levels():
    categories = np.array([[0, 0], [5, 0]], dtype=np.uint32, order="F")
    solver = Solver(categories)
    assert (solver.n_obs, solver.n_dofs) == (2, 7)


def test_preconditioner_method():
    categories, y, _ = make_design(3)
    assert Solver(categories, preconditioner=Preconditioner.Off).preconditioner() is None
    solver = Solver(categories)
    p, q = solver.preconditioner(), solver.preconditioner()
    assert isinstance(p, FePreconditioner) and p is not q
    assert p.nrows == p.ncols == solver.n_dofs
    assert repr(p) == f"FePreconditioner(Additive, n={solver.n_dofs})"
    m = Solver(categories, GMRES(), preconditioner=MultiplicativeSchwarz()).preconditioner()
    assert repr(m) == f"FePreconditioner(Multiplicative, n={solver.n_dofs})"
    with pytest.raises(TypeError):
        solver.preconditioner(1)


@pytest.mark.parametrize("name,config,precond,exact",
                         [c for c in CONFIGS if c[0] != "off"], ids=[i for i in CONFIG_IDS if i != "off"])
def test_prebuilt_preconditioner_gives_the_same_solves(name, config, precond, exact):
    categories, y, weights = make_design(3, weighted=True)
    solver = Solver(categories, config, weights, precond)
    expected = solver.solve(y)
    p = solver.preconditioner()
    again = Solver(categories, config, weights, p).solve(y)
    # The same operator as the building Solver: bit for bit where its runs are.
    assert_same_solve(again, expected, exact)
    # A preconditioner that went through pickling serves exactly as the
    # original (the multiplicative sweep is deterministic).
    restored = Solver(categories, config, weights, pickle.loads(pickle.dumps(p))).solve(y)
    assert_same_solve(restored, again, exact=p.additive_schwarz_diagnostics() is None)


# One thread, so that every run is reproducible bit for bit: a Solver given a
# multiplicative preconditioner, live or pickled, must return exactly what the
# Solver that built it returns (it multiplies with the same explicit Gramian,
# also on the implicit operator). Two blocks give several subdomains per pair.
PREBUILT_MULTIPLICATIVE_CHILD = r"""
import hashlib, json, pickle
import numpy as np
from vexal import (GMRES, ApproxSchurConfig, MultiplicativeSchwarz, OperatorRepr, Preconditioner, SchurComplement,
                   Solver, TanrelConfig)
rng = np.random.default_rng(7)
n = 4000
block = np.sort(rng.integers(0, 2, n))
categories = np.asfortranarray(
    np.stack([block * k + rng.integers(0, k, n) for k in (45, 15, 3)], axis=1).astype(np.uint32))
weights = rng.uniform(0.5, 2.0, n)
y = rng.standard_normal(n)
local_solvers = {
    "default": Preconditioner.Multiplicative,
    "dense": MultiplicativeSchwarz(SchurComplement(dense_threshold=1000)),
    "approx": MultiplicativeSchwarz(SchurComplement(tanrel=TanrelConfig(seed=5, split=3),
                                                    approx_schur=ApproxSchurConfig(seed=2, split=2),
                                                    dense_threshold=0)),
}
def record(r):
    return [r.iterations, r.residual.hex(), r.converged,
            hashlib.sha256(r.x.tobytes()).hexdigest(), hashlib.sha256(r.demeaned.tobytes()).hexdigest()]
out = {}
for op in ("Implicit", "Explicit"):
    config = GMRES(tol=1e-10, operator=getattr(OperatorRepr, op))
    for name, precond in local_solvers.items():
        solver = Solver(categories, config, weights, precond)
        own = record(solver.solve(y))
        p = solver.preconditioner()
        for how, q in (("live", p), ("pickled", pickle.loads(pickle.dumps(p)))):
            out[f"{op}-{name}-{how}"] = [own, record(Solver(categories, config, weights, q).solve(y))]
print(json.dumps(out))
"""


def test_prebuilt_multiplicative_solves_bit_for_bit_as_its_builder():
    env = dict(os.environ, VEXAL_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", PREBUILT_MULTIPLICATIVE_CHILD], env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    assert len(got) == 12
    for case, (own, prebuilt) in got.items():
        assert own[2], case  # a converged solve, not a trivial one
        assert prebuilt == own, case


def test_prebuilt_multiplicative_accepted_with_cg():
    categories, y, _ = make_design(2)
    p = Solver(categories, GMRES(), preconditioner=MultiplicativeSchwarz()).preconditioner()
    with pytest.raises(ValueError, match="CG requires a symmetric preconditioner"):
        Solver(categories, CG(), preconditioner=MultiplicativeSchwarz())
    r = Solver(categories, CG(), preconditioner=p).solve(y)
    assert r.demeaned.shape == y.shape


def test_prebuilt_with_explicit_operator_matches_one_shot():
    categories, y, _ = make_design(3)
    config = GMRES(operator=OperatorRepr.Explicit)
    p = Solver(categories, GMRES(), preconditioner=MultiplicativeSchwarz()).preconditioner()
    r = Solver(categories, config, preconditioner=p).solve(y)
    expected = vexal.solve(categories, y, config, preconditioner=MultiplicativeSchwarz())
    assert np.linalg.norm(r.demeaned - expected.demeaned) <= 1e-7 * np.linalg.norm(y)


def test_prebuilt_preconditioner_of_another_size_is_refused():
    categories, y, _ = make_design(3)
    p = Solver(categories).preconditioner()
    smaller = categories[:, :2].copy(order="F")
    with pytest.raises(ValueError, match=rf"^preconditioner has {p.nrows} degrees of freedom, "
                                         rf"the model has {sum(LEVELS[3][:2])}$"):
        Solver(smaller, preconditioner=p)


CTOR_ERRORS = [
    (lambda c, w: Solver(c, config=Preconditioner.Off), TypeError, "config must be CG or GMRES"),
    (lambda c, w: Solver(c, weights=w[:-1]), ValueError, rf"^weights has length {2999}, expected 3000$"),
    (lambda c, w: Solver(c[:0]), ValueError, "^no observations provided$"),
    (lambda c, w: Solver(c, preconditioner=0), TypeError, "preconditioner must be Preconditioner.Additive"),
    (lambda c, w: Solver(c, preconditioner=AdditiveSchwarz(local_solver=42)), TypeError,
     "local_solver must be SchurComplement or None"),
    (lambda c, w: Solver(c, preconditioner=Preconditioner.Multiplicative), ValueError,
     "^CG requires a symmetric preconditioner; use 'additive' or switch to GMRES$"),
    (lambda c, w: Solver(c.astype(np.int64)), TypeError, "categories"),
    (lambda c, w: Solver(c[:, 0].copy()), TypeError, "categories"),
    (lambda c, w: Solver(c, weights=w.astype(np.float32)), TypeError, "weights"),
    (lambda c, w: Solver(), TypeError, "categories"),
    (lambda c, w: Solver(c, None, None, None, None), TypeError, r"takes at most 4 arguments \(5 given\)"),
    (lambda c, w: Solver(c, bogus=1), TypeError, "bogus"),
    (lambda c, w: Solver(c, GMRES(), None, "x"), TypeError, "preconditioner must be"),
]


@pytest.mark.parametrize("call,exc,pattern", CTOR_ERRORS)
def test_constructor_errors(call, exc, pattern):
    categories, _, weights = make_design(3, weighted=True)
    refs = sys.getrefcount(categories), sys.getrefcount(weights)
    with pytest.raises(exc, match=pattern):
        call(categories, weights)
    assert (sys.getrefcount(categories), sys.getrefcount(weights)) == refs


def test_solve_errors_leave_the_solver_usable():
    categories, y, _ = make_design(3)
    solver = Solver(categories)
    good = solver.solve(y)
    with pytest.raises(ValueError, match=r"^y has length 2999, expected 3000$"):
        solver.solve(y[:-1])
    with pytest.raises(ValueError, match=r"^y_matrix has 3001 rows, expected 3000$"):
        solver.solve_batch(np.zeros((3001, 2)))
    with pytest.raises(TypeError, match="y"):
        solver.solve(y.astype(np.float32))
    with pytest.raises(TypeError, match="y_matrix"):
        solver.solve_batch(y)
    with pytest.raises(TypeError):
        solver.solve(y, y)
    assert_same_solve(solver.solve(y=y), good, exact=False)
    empty = solver.solve_batch(y_matrix=np.zeros((len(y), 0)))
    assert empty.x.shape == (solver.n_dofs, 0) and empty.demeaned.shape == (len(y), 0)
    assert empty.converged == [] and empty.iterations == []


def test_strided_response_is_read_correctly():
    categories, y, _ = make_design(3)
    solver = Solver(categories, preconditioner=Preconditioner.Off)
    longer = np.repeat(y, 2)
    assert_same_solve(solver.solve(longer[::2]), solver.solve(y), exact=True)
    Y = np.asfortranarray(np.column_stack([y, -y]))
    assert np.array_equal(solver.solve_batch(np.ascontiguousarray(Y)).x, solver.solve_batch(Y).x)


def test_argument_refcounts_unchanged():
    categories, y, weights = make_design(3, weighted=True)
    Y = np.column_stack([y, y])
    before = [sys.getrefcount(a) for a in (categories, y, weights, Y)]
    for _ in range(20):
        solver = Solver(categories, weights=weights)
        solver.solve(y)
        solver.solve_batch(Y)
        for bad in (lambda: solver.solve(y[:5]), lambda: solver.solve_batch(Y[:5])):
            with pytest.raises(ValueError):
                bad()
        Solver(categories, weights=weights, preconditioner=solver.preconditioner()).solve(y)
        del solver
    assert [sys.getrefcount(a) for a in (categories, y, weights, Y)] == before


def test_class_conventions():
    assert Solver.__text_signature__ == "(categories, config=None, weights=None, preconditioner=None)"
    assert Solver.__doc__.startswith("Persistent solver that reuses preconditioners across multiple solves.\n\n")
    assert Solver.solve.__text_signature__ == "($self, y)"
    assert Solver.solve.__doc__ == "Solve for a single response vector."
    assert Solver.solve_batch.__text_signature__ == "($self, y_matrix)"
    assert Solver.solve_batch.__doc__ == ("Solve for multiple response vectors in parallel.\n\n`Y` is a 2-D array "
                                          "of shape `(n_obs, k)` where each column is a\nseparate response vector.")
    assert Solver.preconditioner.__text_signature__ == "($self)"
    assert Solver.preconditioner.__doc__ == (
        "Return the built preconditioner, or ``None`` if unconfigured.\n\nThe returned object is picklable and "
        "can be passed to a new\n``Solver(\u2026, preconditioner=p)`` to skip the expensive build step.")
    assert Solver.n_obs.__doc__ == "Number of observations."
    assert Solver.n_dofs.__doc__ == "Number of DOFs (coefficients) in the model."
    solver = Solver(np.zeros((3, 2), dtype=np.uint32, order="F"))
    with pytest.raises(AttributeError):
        solver.n_obs = 4
    with pytest.raises(TypeError):
        type("Sub", (Solver,), {})
    with pytest.raises(TypeError):
        pickle.dumps(solver)


@pytest.mark.parametrize("precond,config", [
    (AdditiveSchwarz(), None),
    (MultiplicativeSchwarz(), GMRES()),
], ids=["additive", "multiplicative"])
def test_threads_share_one_solver_while_its_preconditioner_is_pickled(precond, config):
    # Below 10,000 observations D'W·y sums in one order: one answer per response.
    categories, y, _ = make_design(3, n_obs=8000, seed=5)
    solver = Solver(categories, config, preconditioner=precond)
    responses = [np.roll(y, k) for k in range(8)]
    expected = [solver.solve(r) for r in responses]
    exact = config is not None
    results, errors = [None] * 8, []
    stop = threading.Event()
    pickled = []

    def solve(k):
        try:
            for _ in range(3):
                results[k] = solver.solve(responses[k])
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def pickle_loop():
        try:
            while not stop.is_set():
                pickled.append(pickle.dumps(solver.preconditioner()))
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=solve, args=(k,), daemon=True) for k in range(8)]
    pickler = threading.Thread(target=pickle_loop, daemon=True)
    pickler.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    stop.set()
    pickler.join(timeout=120)
    assert not any(t.is_alive() for t in threads + [pickler]), "deadlock"
    assert not errors
    for r, e in zip(results, expected):
        assert_same_solve(r, e, exact)
    assert pickled and all(b == pickled[0] for b in pickled)
