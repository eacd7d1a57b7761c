"""solve and solve_batch end to end against a dense least-squares oracle,
and their argument handling."""
import os
import threading
import time
import warnings

import numpy as np
import pytest

import vexal
from vexal import (CG, GMRES, AdditiveSchwarz, ApproxSchurConfig, MultiplicativeSchwarz,
                   OperatorRepr, Preconditioner, ReductionStrategy, SchurComplement,
                   TanrelConfig)
from conftest import dummy_matrix, make_design, oracle_demeaned, relative_residual

WARNING_TEXT = ("categories array is not F-contiguous (column-major). "
                "Use np.asfortranarray(categories) for faster solves.")


def check_against_oracle(cats, y, result, weights=None):
    ynorm = np.linalg.norm(y)
    oracle = oracle_demeaned(cats, y, weights)
    assert np.linalg.norm(result.demeaned - oracle) <= 1e-8 * ynorm
    d = dummy_matrix(cats)
    assert result.x.shape == (d.shape[1],)
    np.testing.assert_allclose(result.demeaned, y - d @ result.x, rtol=0, atol=1e-12 * ynorm)
    assert result.residual == pytest.approx(relative_residual(cats, result.demeaned, y, weights),
                                            rel=1e-3, abs=1e-13)


@pytest.mark.parametrize("levels", [[30, 25], [40, 30, 8], [30, 20, 12, 5]], ids=["2f", "3f", "4f"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_factors_and_weights_against_oracle(rng, levels, weighted):
    cats = make_design(rng, 1500, levels, n_blocks=3, unused_every=4)
    y = rng.standard_normal(1500) + cats[:, 0] * 0.1
    w = rng.uniform(0.5, 2.0, 1500) if weighted else None
    default = vexal.solve(cats, y, weights=w)
    assert default.converged and default.residual <= 1e-8
    tight = vexal.solve(cats, y, CG(tol=1e-11), w)
    check_against_oracle(cats, y, tight, w)
    np.testing.assert_allclose(default.demeaned, tight.demeaned, rtol=0, atol=1e-5 * np.linalg.norm(y))


TIGHT_CG = CG(tol=1e-11)
TIGHT_GMRES = GMRES(tol=1e-11)
PRECONDITIONERS = [
    ("default", TIGHT_CG, None),
    ("off", TIGHT_CG, Preconditioner.Off),
    ("additive-auto", TIGHT_CG, AdditiveSchwarz(reduction=ReductionStrategy.Auto)),
    ("additive-atomic", TIGHT_CG, AdditiveSchwarz(reduction=ReductionStrategy.AtomicScatter)),
    ("additive-parallel", TIGHT_CG, AdditiveSchwarz(reduction=ReductionStrategy.ParallelReduction)),
    ("gmres-additive", TIGHT_GMRES, Preconditioner.Additive),
    ("gmres-multiplicative", TIGHT_GMRES, Preconditioner.Multiplicative),
    ("gmres-multiplicative-exact", TIGHT_GMRES, MultiplicativeSchwarz(SchurComplement(dense_threshold=0))),
    ("exact-schur", TIGHT_CG, AdditiveSchwarz(SchurComplement(dense_threshold=0))),
    ("sampled-schur", TIGHT_CG, AdditiveSchwarz(SchurComplement(
        tanrel=TanrelConfig(seed=3, split=2), approx_schur=ApproxSchurConfig(seed=9, split=3), dense_threshold=0))),
    ("dense", TIGHT_CG, AdditiveSchwarz(SchurComplement(dense_threshold=10**6))),
    ("explicit-cg", CG(tol=1e-11, operator=OperatorRepr.Explicit), None),
    ("explicit-gmres-multiplicative", GMRES(tol=1e-11, operator=OperatorRepr.Explicit),
     Preconditioner.Multiplicative),
    ("explicit-off", CG(tol=1e-11, operator=OperatorRepr.Explicit), Preconditioner.Off),
]


@pytest.mark.parametrize("config,preconditioner", [p[1:] for p in PRECONDITIONERS],
                         ids=[p[0] for p in PRECONDITIONERS])
def test_every_preconditioner_against_oracle(rng, config, preconditioner):
    cats = make_design(rng, 3000, [90, 70, 30], n_blocks=2, unused_every=5)
    y = rng.standard_normal(3000)
    w = rng.uniform(0.2, 3.0, 3000)
    r = vexal.solve(cats, y, config, w, preconditioner)
    assert r.converged
    check_against_oracle(cats, y, r, w)
    b = vexal.solve_batch(cats, np.stack([y, -2.0 * y], axis=1), config, w, preconditioner)
    assert b.converged == [True, True]
    np.testing.assert_allclose(b.x[:, 0], r.x, rtol=0, atol=1e-9 * np.abs(r.x).max())
    np.testing.assert_allclose(b.demeaned[:, 1], -2.0 * r.demeaned, rtol=0, atol=1e-8 * np.linalg.norm(y))


def test_multiplicative_mapping_is_exact(rng):
    """The multiplicative sweep is deterministic, so configurations that map
    to the same core record give bit-identical results."""
    cats = make_design(rng, 4000, [120, 90, 40], n_blocks=1)
    y = rng.standard_normal(4000)
    g = GMRES(tol=1e-10)

    def run(p):
        r = vexal.solve(cats, y, g, None, p)
        return r.x, r.iterations

    default_x, default_it = run(Preconditioner.Multiplicative)
    spelled_out = MultiplicativeSchwarz(SchurComplement(
        tanrel=TanrelConfig(seed=0, split=2), approx_schur=ApproxSchurConfig(seed=0, split=1), dense_threshold=24))
    for p in [MultiplicativeSchwarz(), spelled_out]:
        x, it = run(p)
        assert it == default_it and np.array_equal(x, default_x)
    # TanrelConfig split 1 means the single-edge factorisation, as no TanrelConfig does.
    a = run(MultiplicativeSchwarz(SchurComplement(tanrel=TanrelConfig(seed=0, split=1), dense_threshold=0)))
    b = run(MultiplicativeSchwarz(SchurComplement(dense_threshold=0)))
    assert a[1] == b[1] and np.array_equal(a[0], b[0])
    # The seeds reach the core: another seed gives other bits.
    c = run(MultiplicativeSchwarz(SchurComplement(tanrel=TanrelConfig(seed=7, split=2),
                                                  approx_schur=ApproxSchurConfig(seed=5, split=1))))
    assert not np.array_equal(c[0], default_x)


# ---------------------------------------------------------------- configuration errors

CG_MULT = "^CG requires a symmetric preconditioner; use 'additive' or switch to GMRES$"
PREC_TYPE = ("^preconditioner must be Preconditioner.Additive, Preconditioner.Multiplicative, "
             r"Preconditioner.Off, AdditiveSchwarz\(...\), MultiplicativeSchwarz\(...\), or None$")


@pytest.mark.parametrize("config,preconditioner,exc,message", [
    (None, Preconditioner.Multiplicative, ValueError, CG_MULT),
    (CG(), Preconditioner.Multiplicative, ValueError, CG_MULT),
    (CG(), MultiplicativeSchwarz(), ValueError, CG_MULT),
    (CG(), MultiplicativeSchwarz(local_solver=42), TypeError, "^local_solver must be SchurComplement or None$"),
    (None, AdditiveSchwarz(local_solver=42), TypeError, "^local_solver must be SchurComplement or None$"),
    (None, AdditiveSchwarz(local_solver=TanrelConfig()), TypeError, "^local_solver must be SchurComplement or None$"),
    (GMRES(), 0, TypeError, PREC_TYPE),
    (None, "additive", TypeError, PREC_TYPE),
    (1, 0, TypeError, "^config must be CG or GMRES$"),
    (AdditiveSchwarz(), None, TypeError, "^config must be CG or GMRES$"),
])
def test_configuration_errors(small_problem, config, preconditioner, exc, message):
    cats, y = small_problem
    with pytest.raises(exc, match=message):
        vexal.solve(cats, y, config, None, preconditioner)
    with pytest.raises(exc, match=message):
        vexal.solve_batch(cats, y[:, None], config=config, preconditioner=preconditioner)


def test_accepted_combinations(small_problem):
    cats, y = small_problem
    assert vexal.solve(cats, y, CG(), None, Preconditioner.Off).converged
    assert vexal.solve(cats, y, GMRES(), None, MultiplicativeSchwarz()).converged
    assert vexal.solve(cats, y, None, None, None).converged


# ---------------------------------------------------------------- arrays

@pytest.mark.parametrize("call,message", [
    (lambda c, y: vexal.solve(c.astype(np.int64), y), "^argument 'categories'"),
    (lambda c, y: vexal.solve(c.astype(np.int32), y), "^argument 'categories'"),
    (lambda c, y: vexal.solve(c[:, 0].copy(), y), "^argument 'categories'"),
    (lambda c, y: vexal.solve(c.tolist(), y), "^argument 'categories'"),
    (lambda c, y: vexal.solve(c.astype(">u4"), y), "^argument 'categories'"),
    (lambda c, y: vexal.solve(c, y.astype(np.float32)), "^argument 'y'"),
    (lambda c, y: vexal.solve(c, y[:, None]), "^argument 'y'"),
    (lambda c, y: vexal.solve(c, list(y)), "^argument 'y'"),
    (lambda c, y: vexal.solve(c, y, weights=np.ones(len(y), np.float32)), "^argument 'weights'"),
    (lambda c, y: vexal.solve(c, y, weights=1.0), "^argument 'weights'"),
    (lambda c, y: vexal.solve_batch(c, y), "^argument 'Y'"),
    (lambda c, y: vexal.solve_batch(c, y[:, None].astype(np.int64)), "^argument 'Y'"),
    (lambda c, y: vexal.solve(c), r"^solve\(\) missing required argument 'y' \(pos 2\)$"),
    (lambda c, y: vexal.solve(c, y, None, None, None, None), r"^solve\(\) takes at most 5 arguments"),
    (lambda c, y: vexal.solve(c, y, bogus=1), r"^solve\(\) got an unexpected keyword argument 'bogus'$"),
    (lambda c, y: vexal.solve(c, y=y, categories=c), r"^solve\(\) got multiple values for argument 'categories'$"),
    (lambda c, y: vexal.solve_batch(categories=c), r"^solve_batch\(\) missing required argument 'Y' \(pos 2\)$"),
])
def test_argument_type_errors(small_problem, call, message):
    cats, y = small_problem
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match=message):
            call(cats, y)


def test_row_major_warning(small_problem):
    cats, y = small_problem
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r_f = vexal.solve(cats, y)
        b_f = vexal.solve_batch(cats, y[:, None])
        vexal.solve(np.ascontiguousarray(cats[:, :1]), y)  # one factor: stride 1
        vexal.solve(np.broadcast_to(np.array([[1, 2, 3]], np.uint32), (400, 3)), y)  # stride 0
    assert caught == []
    with pytest.warns(UserWarning) as record:
        r_c = vexal.solve(np.ascontiguousarray(cats), y)
    assert len(record) == 1 and str(record[0].message) == WARNING_TEXT
    assert record[0].filename == __file__  # stack level 1: the caller's line
    np.testing.assert_allclose(r_c.x, r_f.x, atol=1e-10)
    with pytest.warns(UserWarning, match="F-contiguous"):
        vexal.solve(cats[::-1], y[::-1])
    with pytest.warns(UserWarning, match="F-contiguous"):
        vexal.solve_batch(np.ascontiguousarray(cats), y[:, None])
    assert b_f.converged == [True]


def test_warning_as_error_comes_first(small_problem):
    cats, y = small_problem
    c = np.ascontiguousarray(cats)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="F-contiguous"):
            vexal.solve(c, y, config="not a config")
        with pytest.raises(UserWarning, match="F-contiguous"):
            vexal.solve_batch(c, y[:, None], config="not a config")
        # A dtype error is reported before any warning.
        with pytest.raises(TypeError, match="categories"):
            vexal.solve(c.astype(np.int64), y)


def misaligned(a):
    """A copy of `a` one byte off alignment, column-major."""
    raw = np.zeros(a.nbytes + 1, np.uint8)
    out = np.frombuffer(raw[1:].data, dtype=a.dtype).reshape(a.shape, order="F")
    out[...] = a
    assert not out.flags.aligned
    return out


# The same codes in every memory layout the module reads: column-major, the
# row-major copy, reversed rows seen through a negative stride, every second
# row of a longer array, and a misaligned copy.
CATEGORY_LAYOUTS = {
    "F": np.asfortranarray,
    "C": np.ascontiguousarray,
    "negative stride": lambda c: np.asfortranarray(c[::-1])[::-1],
    "row stride 2": lambda c: np.asfortranarray(np.repeat(c, 2, axis=0))[::2],
    "misaligned": misaligned,
}


@pytest.mark.parametrize("config,precond", [
    (GMRES(tol=1e-12), Preconditioner.Multiplicative),
    (CG(tol=1e-12), Preconditioner.Off),
    (GMRES(tol=1e-12, operator=OperatorRepr.Explicit), Preconditioner.Off),
], ids=["multiplicative", "off", "explicit"])
def test_memory_layout_of_categories_does_not_change_a_bit(small_problem, rng, config, precond):
    """Without the additive summation and below 10,000 observations every sum
    has one order: each layout gives the column-major result bit for bit."""
    cats, y = small_problem
    w = rng.uniform(0.5, 2.0, len(y))
    Y = rng.standard_normal((len(y), 2))

    def run(c):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return vexal.solve(c, y, config, w, precond), vexal.solve_batch(c, Y, config, None, precond)

    ref_single, ref_batch = run(np.asfortranarray(cats))
    for name, layout in CATEGORY_LAYOUTS.items():
        c = layout(cats)
        assert np.array_equal(c, cats), name
        single, batch = run(c)
        for a, b in ((single, ref_single), (batch, ref_batch)):
            assert a.x.tobytes() == b.x.tobytes() and a.demeaned.tobytes() == b.demeaned.tobytes(), name
            assert (a.iterations, a.residual, a.converged) == (b.iterations, b.residual, b.converged), name


def test_strided_and_misaligned_arguments(small_problem, rng):
    cats, y = small_problem
    w = rng.uniform(0.5, 2.0, len(y))
    ref = vexal.solve(cats, y, weights=w)
    y2 = np.empty(2 * len(y))
    y2[::2] = y
    w2 = np.empty(2 * len(y))
    w2[::2] = w
    strided = vexal.solve(cats, y2[::2], weights=w2[::2])
    np.testing.assert_allclose(strided.demeaned, ref.demeaned, atol=1e-12)
    with pytest.warns(UserWarning):
        rev = vexal.solve(cats[::-1], y[::-1], weights=w[::-1])
    np.testing.assert_allclose(rev.demeaned, ref.demeaned[::-1], atol=1e-10)
    odd = vexal.solve(misaligned(cats), misaligned(y), weights=misaligned(w))
    np.testing.assert_allclose(odd.demeaned, ref.demeaned, atol=1e-10)
    ob = vexal.solve_batch(misaligned(cats), misaligned(np.asfortranarray(y[:, None])), weights=w)
    np.testing.assert_allclose(ob.demeaned[:, 0], ref.demeaned, atol=1e-10)
    # Arguments are never written.
    assert np.array_equal(misaligned(y), y)


def test_read_only_arguments(small_problem):
    cats, y = small_problem
    c, yy = cats.copy(order="F"), y.copy()
    c.flags.writeable = False
    yy.flags.writeable = False
    r = vexal.solve(c, yy)
    assert r.converged and np.array_equal(yy, y)


def test_results(small_problem):
    cats, y = small_problem
    r = vexal.solve(cats, y)
    assert r.x is r.x and r.demeaned is r.demeaned
    for a in (r.x, r.demeaned):
        assert a.dtype == np.float64 and a.flags.c_contiguous and a.flags.writeable and a.base is not None
    assert type(r.converged) is bool and type(r.iterations) is int and type(r.residual) is float
    assert r.time_total >= r.time_setup >= 0 and r.time_solve >= 0
    r.x[0] = 123.0
    assert r.x[0] == 123.0
    with pytest.raises(AttributeError):
        r.x = None
    b = vexal.solve_batch(cats, np.stack([y, y, y], axis=1))
    assert b.x.shape == (r.x.size, 3) and b.demeaned.shape == (len(y), 3)
    assert b.x.flags.f_contiguous and b.demeaned.flags.f_contiguous and b.x.flags.writeable
    assert b.converged is not b.converged and b.converged == b.converged == [True] * 3
    assert [type(v) for v in b.iterations] == [int] * 3 and len(b.residual) == len(b.time_solve) == 3
    lst = b.residual
    lst.append(1.0)
    assert len(b.residual) == 3
    assert b.time_total >= 0


def test_batch_zero_and_one_column(small_problem):
    cats, y = small_problem
    b0 = vexal.solve_batch(cats, np.empty((len(y), 0)))
    assert b0.x.shape == (0, 0) and b0.demeaned.shape == (len(y), 0)
    assert b0.converged == b0.iterations == b0.residual == b0.time_solve == []
    one = vexal.solve_batch(cats, y[:, None].copy(), GMRES(), None, Preconditioner.Multiplicative)
    single = vexal.solve(cats, y, GMRES(), None, Preconditioner.Multiplicative)
    assert one.x.shape == (single.x.size, 1) and one.demeaned.shape == (len(y), 1)
    assert np.array_equal(one.x[:, 0], single.x) and one.iterations == [single.iterations]


@pytest.mark.parametrize("call,message", [
    (lambda c, y: vexal.solve(c[:0], y[:0]), "^no observations provided$"),
    (lambda c, y: vexal.solve_batch(c[:0], y[:0, None]), "^no observations provided$"),
    (lambda c, y: vexal.solve(c, y, weights=np.ones(3)), "^weights has length 3, expected 400$"),
    (lambda c, y: vexal.solve(c, y[:-1]), "^y has length 399, expected 400$"),
    (lambda c, y: vexal.solve(c, np.empty(0)), "^y has length 0, expected 400$"),
    (lambda c, y: vexal.solve_batch(c, np.zeros((401, 2))), "^Y has 401 rows, expected 400$"),
    (lambda c, y: vexal.solve_batch(c, np.zeros((3, 0))), "^Y has 3 rows, expected 400$"),
])
def test_value_errors(small_problem, call, message):
    cats, y = small_problem
    with pytest.raises(ValueError, match=message):
        call(cats, y)


@pytest.mark.parametrize("config,precond", [
    (None, None), (GMRES(), Preconditioner.Multiplicative), (GMRES(operator=OperatorRepr.Explicit), None),
])
def test_degenerate_shapes(config, precond):
    """No factor at all: nothing to fit, x is empty and demeaned is y. A
    broadcast array of 2**40 rows is refused by the length check before
    anything is copied; the Solver's copy of it cannot be allocated."""
    y = np.array([1.0, -2.0, 3.5])
    none = np.zeros((3, 0), np.uint32)
    for r in (vexal.solve(none, y, config, None, precond), vexal.Solver(none, config, None, precond).solve(y)):
        assert r.converged and r.x.shape == (0,) and np.array_equal(r.demeaned, y)
    b = vexal.solve_batch(none, np.stack([y, 2 * y], 1), config, None, precond)
    assert b.converged == [True, True] and np.array_equal(b.demeaned, np.stack([y, 2 * y], 1))
    huge = np.broadcast_to(np.array([[0, 1]], np.uint32), (2**40, 2))
    with pytest.raises(ValueError, match=f"^y has length 3, expected {2**40}$"):
        vexal.solve(huge, y, config, None, precond)
    with pytest.raises(ValueError, match=f"^Y has 3 rows, expected {2**40}$"):
        vexal.solve_batch(huge, y[:, None], config, None, precond)
    if os.environ.get("VEXAL_SANITIZED") != "1":  # the sanitizers' allocator aborts instead
        with pytest.raises(MemoryError):
            vexal.Solver(huge, config, None, precond)


@pytest.mark.parametrize("config,precond", [
    (CG(), None), (GMRES(), None), (GMRES(), Preconditioner.Multiplicative),
    (CG(operator=OperatorRepr.Explicit), Preconditioner.Off),
])
def test_converged_only_with_a_finite_result(rng, config, precond):
    """Values near the largest double: y - D·x overflows where y and D·x have
    opposite signs, and the result is then not converged. A design without
    factors has no residual to show an infinite response."""
    cats = make_design(rng, 2_000, [30, 30])
    y = rng.choice([1.7e308, -1.7e308], 2_000)
    r = vexal.solve(cats, y, config, None, precond)
    assert np.isinf(r.demeaned).any() and not r.converged
    batch = vexal.solve_batch(cats, np.stack([y, y / 2**4], 1), config, None, precond)
    assert batch.converged == [False, True]
    assert np.isfinite(batch.demeaned[:, 1]).all()
    none = np.zeros((3, 0), np.uint32)
    for y in ([1.0, np.inf, 2.0], [np.nan, 0.0, 1.0]):
        assert not vexal.solve(none, np.array(y), config, None, precond).converged
    assert vexal.solve(none, np.array([1.7e308, -1.7e308, 0.0]), config, None, precond).converged


def test_length_checked_after_configuration(small_problem):
    cats, y = small_problem
    with pytest.raises(TypeError, match="config must be CG or GMRES"):
        vexal.solve(cats, y[:-1], config=3)
    with pytest.raises(ValueError, match="CG requires"):
        vexal.solve_batch(cats, np.zeros((5, 1)), preconditioner=Preconditioner.Multiplicative)


def test_dof_overflow_is_value_error():
    cats = np.asfortranarray(np.array([[2**32 - 1, 0], [0, 2**32 - 1]], np.uint32))
    with pytest.raises(ValueError):
        vexal.solve(cats, np.ones(2))


# ---------------------------------------------------------------- resources

def test_argument_refcounts_unchanged(small_problem, rng):
    import sys
    cats, y = small_problem
    w = rng.uniform(0.5, 2.0, len(y))
    Y = np.asfortranarray(np.stack([y, y], 1))
    short = y[:-1].copy()
    c_row = np.ascontiguousarray(cats)
    arrays = [cats, y, w, Y, short, c_row]
    before = [sys.getrefcount(a) for a in arrays]
    for _ in range(50):
        vexal.solve(cats, y, weights=w)
        vexal.solve_batch(cats, Y, None, w)
        for bad in [lambda: vexal.solve(cats, short, weights=w),
                    lambda: vexal.solve(cats, y, 5, w),
                    lambda: vexal.solve(cats, y, weights=short),
                    lambda: vexal.solve_batch(cats, Y, None, w, 7),
                    lambda: vexal.solve_batch(cats[:0], Y[:0], None, None)]:
            with pytest.raises((TypeError, ValueError)):
                bad()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning):
                vexal.solve(c_row, y, weights=w)
    assert [sys.getrefcount(a) for a in arrays] == before


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.skipif(os.environ.get("VEXAL_SANITIZED") == "1", reason="the sanitizer's quarantine holds freed memory")
def test_rss_flat_over_many_solves(rng):
    cats = make_design(rng, 20000, [300, 200, 50], n_blocks=2)
    y = rng.standard_normal(20000)
    for _ in range(30):
        vexal.solve(cats, y)
    start = rss_bytes()
    for i in range(300):
        r = vexal.solve(cats, y)
        if i % 3 == 0:
            vexal.solve_batch(cats, np.stack([y, y], 1))
    del r
    assert rss_bytes() - start < 8 * 2**20


def test_other_threads_run_during_solve(rng):
    n = 100_000 if os.environ.get("VEXAL_SANITIZED") == "1" else 400_000
    cats = make_design(rng, n, [n // 20, n // 80, 30], n_blocks=1)
    y = rng.standard_normal(n)
    count = 0
    stop = False

    def counter():
        nonlocal count
        while not stop:
            count += 1

    t = threading.Thread(target=counter)
    t.start()
    try:
        time.sleep(0.05)
        c0, t0 = count, time.perf_counter()
        time.sleep(0.2)
        alone_rate = (count - c0) / (time.perf_counter() - t0)
        c0, t0 = count, time.perf_counter()
        vexal.solve(cats, y, CG(tol=1e-10))
        elapsed = time.perf_counter() - t0
        during_rate = (count - c0) / elapsed
    finally:
        stop = True
        t.join()
    assert elapsed > 0.05
    assert during_rate > 0.2 * alone_rate


def test_batch_columns_equal_single_solves_in_any_memory_order(rng):
    """The multiplicative sweep is deterministic: every column of a batch is
    the single solve of that column, bit for bit, for C- and F-ordered Y."""
    cats = make_design(rng, 2000, [60, 40, 10], n_blocks=2)
    Y = rng.standard_normal((2000, 4))
    g = GMRES(tol=1e-10)
    p = Preconditioner.Multiplicative
    c_order = vexal.solve_batch(cats, np.ascontiguousarray(Y), g, None, p)
    f_order = vexal.solve_batch(cats, np.asfortranarray(Y), g, None, p)
    assert np.array_equal(c_order.x, f_order.x) and np.array_equal(c_order.demeaned, f_order.demeaned)
    for j in range(4):
        single = vexal.solve(cats, Y[:, j], g, None, p)
        assert np.array_equal(c_order.x[:, j], single.x)
        assert np.array_equal(c_order.demeaned[:, j], single.demeaned)
        assert c_order.iterations[j] == single.iterations


def test_concurrent_calls_from_python_threads(rng):
    """Calls from several Python threads at once share only the pool: each
    gives what it gives alone, bit for bit (up to 10,000 observations every
    sum of a multiplicative GMRES solve has a fixed order)."""
    problems = []
    for k in range(6):
        cats = make_design(rng, 9_000, [400, 300, 12], n_blocks=1 + k % 3)
        problems.append((cats, rng.standard_normal(9_000)))
    g = GMRES(tol=1e-10)
    p = Preconditioner.Multiplicative
    alone = [vexal.solve(c, y, g, None, p).x for c, y in problems]
    results = [None] * len(problems)

    def work(i):
        c, y = problems[i]
        for _ in range(3):
            results[i] = vexal.solve(c, y, g, None, p).x

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(problems))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    for a, r in zip(alone, results):
        assert np.array_equal(a, r)
