"""The preconditioner a Solver builds, hands out and pickles is that of the
weights as given.

The build runs on the weights multiplied by the power of four that brings
their largest magnitude into [1, 4); `apply` multiplies back, and the pickle
holds every value at the weights' own scale. So `apply` of a preconditioner
built from w·4^j is exactly 4^-j times `apply` of one built from w, and the
ratio <apply(G·v), v> / <v, v>, with G = D'WD of the weights as given, does
not depend on their units."""
import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from vexal import CG, GMRES, MultiplicativeSchwarz, Solver

KINDS = {"additive": (CG(), None), "multiplicative": (GMRES(), MultiplicativeSchwarz())}


class Design:
    def __init__(self, seed, n, levels):
        rng = np.random.default_rng(seed)
        self.categories = np.asfortranarray(np.stack([rng.integers(0, L, n) for L in levels], 1).astype(np.uint32))
        self.dummy = sp.hstack([sp.csr_matrix((np.ones(n), (np.arange(n), self.categories[:, f])),
                                              shape=(n, int(self.categories[:, f].max()) + 1))
                                for f in range(len(levels))]).tocsr()
        self.base = rng.uniform(0.5, 3.5, n)  # largest in [1, 4): built as given
        self.y = rng.standard_normal(n)
        self.v = rng.standard_normal(self.dummy.shape[1])

    def preconditioner(self, kind, weights):
        config, pc = KINDS[kind]
        return Solver(self.categories, config=config, weights=weights, preconditioner=pc).preconditioner()

    def ratio(self, p, weights):
        g = self.dummy.T @ sp.diags(weights) @ self.dummy
        v = self.dummy.T @ (weights * self.y)
        return p.apply(g @ v) @ v / (v @ v)


@pytest.fixture(scope="module")
def design():
    # Reduced systems of 60 levels (approximate factor) and of 8 (dense).
    return Design(27, 4_000, (300, 60, 8))


@pytest.fixture(scope="module")
def dense_design():
    # Every reduced system small enough for the dense factor.
    return Design(28, 600, (20, 12, 5))


def scaled(weights, j):
    return np.ldexp(weights, 2 * j)  # weights·4^j, exactly


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("j", [-480, -30, -7, -1, 1, 5, 30, 480])
def test_weights_times_a_power_of_four(design, dense_design, kind, j):
    for d in (design, dense_design):
        unit = d.preconditioner(kind, d.base)
        p = d.preconditioner(kind, scaled(d.base, j))
        expected = np.ldexp(unit.apply(d.v), -2 * j)
        assert np.array_equal(p.apply(d.v), expected)
        stream = pickle.dumps(p)
        loaded = pickle.loads(stream)
        got = loaded.apply(d.v)
        if d is dense_design:
            # Every operation of the dense road scales exactly with the values.
            assert np.array_equal(got, expected)
        else:
            # The approximate factor's solve leaves its never-eliminated
            # vertex at the right-hand side's scale: at another scale of the
            # values the result rounds differently in the last bits.
            assert np.max(np.abs(got - expected)) <= 1e-13 * np.max(np.abs(expected))
        assert pickle.dumps(loaded) == stream
        # A Solver of these weights brings the loaded values to the scale it
        # builds at: the preconditioner is its own, byte for byte.
        config, _ = KINDS[kind]
        again = Solver(d.categories, config=config, weights=scaled(d.base, j), preconditioner=loaded)
        assert pickle.dumps(again.preconditioner()) == stream
        # So is the one built from the unit-scale weights, handed to it.
        other = Solver(d.categories, config=config, weights=scaled(d.base, j), preconditioner=unit)
        assert pickle.dumps(other.preconditioner()) == stream


def lognormal_tiny(design):
    w = np.random.default_rng(3).lognormal(0.0, 4.0, design.base.size)
    return w / w.max() * 2.0**-29


WEIGHTS = {
    "uniform*3": lambda d: d.base * 3.0,
    "uniform*0.1": lambda d: d.base * 0.1,
    "uniform*7e5": lambda d: d.base * 7e5,
    "counts": lambda d: np.random.default_rng(2).integers(1, 1001, d.base.size).astype(np.float64),
    "lognormal-2^-29": lognormal_tiny,
}


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("name", sorted(WEIGHTS))
def test_ratio_does_not_depend_on_the_units(design, kind, name):
    w = WEIGHTS[name](design)
    # The same weights brought into [1, 4) by a power of four: built as given.
    exponent = -np.frexp(np.max(w))[1] + 1
    exponent += exponent % 2
    in_range = np.ldexp(w, exponent)
    assert 1.0 <= in_range.max() < 4.0
    reference = design.ratio(design.preconditioner(kind, in_range), in_range)
    p = design.preconditioner(kind, w)
    assert design.ratio(p, w) == pytest.approx(reference, rel=1e-12)
    assert design.ratio(pickle.loads(pickle.dumps(p)), w) == pytest.approx(reference, rel=1e-12)
    # A preconditioner, not 4^k times one: near 1 as for unit weights.
    assert 0.3 < reference < 3.0


def test_other_multiples_give_the_unit_ratio_up_to_rounding(design):
    for kind in KINDS:
        unit = design.ratio(design.preconditioner(kind, design.base), design.base)
        for c in (3.0, 0.1, 7e5):
            w = design.base * c
            assert design.ratio(design.preconditioner(kind, w), w) == pytest.approx(unit, rel=1e-6)


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_ends_of_the_double_range(design, kind):
    base = design.base / design.base.max() * 2.0  # largest 2: kept as given
    unit = design.preconditioner(kind, base)
    # Level totals and inverses still normal numbers at the weights' scale.
    for largest in (1e300, 1e-300):
        exponent = int(np.round(np.log2(largest / 2.0)))
        p = design.preconditioner(kind, np.ldexp(base, exponent))
        assert np.array_equal(p.apply(design.v), np.ldexp(unit.apply(design.v), -exponent))
    # Level totals beyond the largest double, and values below the normal
    # range: the preconditioner stays that of the weights brought into
    # [1, 4), in apply and in the pickle.
    tiny = np.ldexp(base, -1000)
    tiny[::7] = np.ldexp(base[::7], -1073)  # subnormal weights
    for w, held in ((np.ldexp(base, 1022), base), (tiny, np.ldexp(tiny, 1000))):
        p = design.preconditioner(kind, w)
        kept = design.preconditioner(kind, held)
        assert np.array_equal(p.apply(design.v), kept.apply(design.v))
        stream = pickle.dumps(p)
        assert stream == pickle.dumps(kept)
        config, _ = KINDS[kind]
        again = Solver(design.categories, config=config, weights=w, preconditioner=pickle.loads(stream))
        assert pickle.dumps(again.preconditioner()) == stream


# ---------------------------------------------------------------------------
# A Solver given a pickled preconditioner finds the scale of its values from
# the whole design. Level 0 of factor 0 is seen only in zero-weight rows, so
# the first subdomain's totals are 0. Same weights: the loaded values are
# brought back exactly (the Solver hands out the bytes it was given), and with
# one thread the solve is bit for bit that of a Solver given the live
# preconditioner, and for an additive one that of the Solver that built it (a
# prebuilt multiplicative one, live as well, rounds apart from its building
# Solver in the last bits). Weights c·w: a preconditioner of other weights,
# brought to the power of four nearest to the Solver's scale, converges as
# the live one does.
LOADED_CHILD = r"""
import json, pickle, sys
import numpy as np
from vexal import CG, GMRES, MultiplicativeSchwarz, Solver

KINDS = {"cg-additive": (CG(), None), "gmres-additive": (GMRES(), None),
         "gmres-multiplicative": (GMRES(), MultiplicativeSchwarz())}
rng = np.random.default_rng(5)
n = 4_000
categories = np.asfortranarray(np.stack([rng.integers(1, 60, n), rng.integers(0, 40, n)], 1).astype(np.uint32))
zero = rng.random(n) < 0.02
categories[zero, 0] = 0
base = rng.uniform(0.5, 3.5, n)
counts = rng.integers(1, 1001, n).astype(np.float64)
base[zero] = counts[zero] = 0.0
y = rng.standard_normal(n)

def solve(config, weights, p):
    s = Solver(categories, config=config, weights=weights, preconditioner=p)
    r = s.solve(y)
    return r.x, r.iterations, bool(r.converged), pickle.dumps(s.preconditioner())

out = {}
for kind, scale in json.loads(sys.argv[1]):
    config, pc = KINDS[kind]
    weights = counts if scale == "counts" else base * float.fromhex(scale)
    built = Solver(categories, config=config, weights=weights, preconditioner=pc)
    x = built.solve(y).x
    stream = pickle.dumps(built.preconditioner())
    live = solve(config, weights, built.preconditioner())
    loaded = solve(config, weights, pickle.loads(stream))
    out[f"{kind} {scale}"] = {"converged": loaded[2], "iterations": loaded[1], "live": live[2],
                              "live-iterations": live[1], "as-built": bool(np.array_equal(loaded[0], x)),
                              "as-live": bool(np.array_equal(loaded[0], live[0])),
                              "same-bytes": loaded[3] == stream}
for kind, c in json.loads(sys.argv[2]):
    config, pc = KINDS[kind]
    p = Solver(categories, config=config, weights=base * float.fromhex(c), preconditioner=pc).preconditioner()
    live = solve(config, base, p)
    loaded = solve(config, base, pickle.loads(pickle.dumps(p)))
    out[f"{kind} c={c}"] = {"converged": loaded[2], "iterations": loaded[1], "live": live[2],
                            "live-iterations": live[1]}
print(json.dumps(out))
"""

LOADED_KINDS = ["cg-additive", "gmres-additive", "gmres-multiplicative"]
SAME_WEIGHTS = {"1e-300": 1e-300, "4^-400": 4.0**-400, "1e-200": 1e-200, "1e-100": 1e-100, "0.01": 0.01,
                "counts": "counts", "7e5": 7e5, "1e100": 1e100}
OTHER_WEIGHTS = {"1e-300": 1e-300, "1e-200": 1e-200, "1e-160": 1e-160, "0.01": 0.01, "3": 3.0, "1e100": 1e100}


def scale_name(s):
    return s if isinstance(s, str) else float(s).hex()


@pytest.fixture(scope="module")
def loaded_solves():
    same = [(kind, scale_name(s)) for kind in LOADED_KINDS for s in SAME_WEIGHTS.values()]
    other = [(kind, scale_name(c)) for kind in LOADED_KINDS for c in OTHER_WEIGHTS.values()]
    env = dict(os.environ, VEXAL_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", LOADED_CHILD, json.dumps(same), json.dumps(other)], env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize("kind", LOADED_KINDS)
@pytest.mark.parametrize("scale", sorted(SAME_WEIGHTS))
def test_loaded_preconditioner_of_the_same_weights_solves_as_built(loaded_solves, kind, scale):
    got = loaded_solves[f"{kind} {scale_name(SAME_WEIGHTS[scale])}"]
    assert got["live"] and got["converged"]
    assert got["iterations"] == got["live-iterations"]
    assert got["same-bytes"] and got["as-live"] and got["as-built"]


@pytest.mark.parametrize("kind", LOADED_KINDS)
@pytest.mark.parametrize("c", sorted(OTHER_WEIGHTS))
def test_loaded_preconditioner_of_other_weights_converges_as_the_live_one(loaded_solves, kind, c):
    got = loaded_solves[f"{kind} c={scale_name(OTHER_WEIGHTS[c])}"]
    assert got["live"] and got["converged"]
    assert got["iterations"] <= got["live-iterations"] + 2


# A Solver reads the scale of a loaded preconditioner from a level that its
# own weights give a positive total. Built at ~1e-200 and handed weights that
# leave the level of the smallest stored total unweighted, the level next in
# size decides: applied at the scale it was read at, the values of such tiny
# weights would send the solve to NaN.
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_loaded_preconditioner_whose_least_level_the_weights_leave_out(design, kind):
    tiny = np.ldexp(design.base, -664)  # 4^-332: about 1e-200
    totals = [np.bincount(design.categories[:, f], weights=tiny) for f in range(design.categories.shape[1])]
    least = min(range(len(totals)), key=lambda f: totals[f].min())
    level = int(np.argmin(totals[least]))
    ordered = np.sort(np.concatenate(totals))
    assert 0.0 < ordered[0] < ordered[1]  # one level alone holds the smallest total
    weights = design.base.copy()
    left_out = design.categories[:, least] == level
    weights[left_out] = 0.0
    config, pc = KINDS[kind]
    loaded = pickle.loads(pickle.dumps(design.preconditioner(kind, tiny)))
    got = Solver(design.categories, config=config, weights=weights, preconditioner=loaded).solve(design.y)
    fresh = Solver(design.categories, config=config, weights=weights, preconditioner=pc).solve(design.y)
    assert fresh.converged
    assert got.converged and np.isfinite(got.residual)
    assert got.iterations <= fresh.iterations + 5
    # The rows of the left-out level weigh nothing: their level's effect is
    # not determined, and neither is their residual.
    kept = ~left_out
    assert np.max(np.abs(got.demeaned[kept] - fresh.demeaned[kept])) <= 1e-6 * np.max(np.abs(design.y))
