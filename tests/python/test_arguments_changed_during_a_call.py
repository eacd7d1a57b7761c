"""Arrays that another Python thread changes while a call runs without the
interpreter lock. The level codes, the weights and Y are copied while the
call still holds the lock, so the call computes exactly what it would have
computed on the arrays as they were; y is read in place, and changing it gives
some result, but never the internal error (nor, under the sanitizers, an
access out of bounds)."""
import sys
import threading

import numpy as np
import pytest

import vexal
from vexal import GMRES, Preconditioner
from vexal import _vexal
from conftest import make_design

N_OBS = 9_000  # every sum of a multiplicative GMRES solve has one order up to 10,000
CONFIG = GMRES(tol=1e-12)
PRECOND = Preconditioner.Multiplicative


def run_while_changing(call, change):
    """call() while another thread calls change(k), k = 0, 1, ... and yields
    the interpreter lock after each. The changer is started first but runs only
    once the call has released the lock: the switch interval is raised so that
    this thread keeps the lock until then. Returns call()'s result and the
    number of changes made while the call ran."""
    go, done = threading.Event(), threading.Event()
    made = [0]

    def changer():
        go.wait()
        k = 0
        while not done.is_set():
            change(k)
            k += 1
            done.wait(0.0002)  # gives the lock back, so the call can return
        made[0] = k

    thread = threading.Thread(target=changer)
    thread.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    try:
        go.set()
        try:
            result = call()
        except _vexal.InternalError as e:  # a BaseException: reported as a failure, not an error
            pytest.fail(f"internal error: {e}")
        done.set()
    finally:
        done.set()
        sys.setswitchinterval(interval)
        thread.join(30)
    assert not thread.is_alive()
    return result, made[0]


def same_bits(a, b):
    return (a.x.tobytes() == b.x.tobytes() and a.demeaned.tobytes() == b.demeaned.tobytes()
            and (a.iterations, a.residual, a.converged) == (b.iterations, b.residual, b.converged))


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("codes", ["beyond the level count", "other valid levels"])
@pytest.mark.parametrize("order", ["F", "C"])
def test_codes_weights_and_Y_changed_during_a_call(codes, order):
    rng = np.random.default_rng(21)
    cats = make_design(rng, N_OBS, [500, 120, 9], n_blocks=2)
    if order == "C":
        cats = np.ascontiguousarray(cats)
    original = cats.copy()
    y = rng.standard_normal(N_OBS)
    Y = np.asfortranarray(rng.standard_normal((N_OBS, 2)))
    Y_original = Y.copy()
    w = rng.uniform(0.5, 2.0, N_OBS)
    w_original = w.copy()
    calls = {
        "solve": lambda: vexal.solve(cats, y, CONFIG, w, PRECOND),
        "solve_batch": lambda: vexal.solve_batch(cats, Y, CONFIG, w, PRECOND),
        "Solver": lambda: vexal.Solver(cats, CONFIG, w, PRECOND).solve(y),
    }
    reference = {name: call() for name, call in calls.items()}

    def change(k):
        rows = rng.integers(0, N_OBS, 64)
        factor = k % cats.shape[1]
        if codes == "beyond the level count":
            cats[rows, factor] = 4_000_000_000
        else:  # other codes of the same factor, the largest one kept
            cats[rows, factor] = rng.integers(0, original[:, factor].max(), 64)
        w[rows] = -1.0
        Y[rows, k % 2] = np.nan

    changes = 0
    for _ in range(4):
        for name, call in calls.items():
            result, made = run_while_changing(call, change)
            changes += made
            assert same_bits(result, reference[name]), name
            cats[...] = original
            Y[...] = Y_original
            w[...] = w_original
    assert changes > 0  # the arrays did change while calls ran


@pytest.mark.parametrize("precond", [Preconditioner.Additive, Preconditioner.Multiplicative])
def test_y_changed_during_a_call_gives_some_result(precond):
    """y is read in place: values written meanwhile (NaN, infinities, huge
    ones) make the result unspecified, but the call returns one of the right
    shape, or a ValueError, never the internal error."""
    rng = np.random.default_rng(22)
    cats = make_design(rng, 30_000, [2_000, 300, 9])
    y = rng.standard_normal(30_000)
    solver = vexal.Solver(cats, GMRES(), None, precond)
    specials = np.array([np.nan, np.inf, -np.inf, 1e308, -1e308, 0.0, 1e-308])

    def change(k):
        rows = rng.integers(0, len(y), 256)
        y[rows] = specials[k % len(specials)] if k % 3 else rng.standard_normal(256)

    calls = [lambda: solver.solve(y), lambda: vexal.solve(cats, y, GMRES(), None, precond)]
    for _ in range(3):
        for call in calls:
            try:
                result, _ = run_while_changing(call, change)
            except ValueError:
                continue
            assert result.x.shape == (solver.n_dofs,) and result.demeaned.shape == y.shape
