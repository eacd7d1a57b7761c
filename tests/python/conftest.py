"""Shared fixtures: random fixed-effects designs and an independent oracle
(dense least squares on the weighted dummy design)."""
import os

# The oracle's dense LAPACK calls share the machine with the solver's pool:
# one BLAS thread keeps them from oversubscribing it.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pytest  # noqa: E402

# For programs run in child processes: vm("VmRSS:") and the like, a field of
# /proc/self/status in bytes.
VM_SOURCE = """
def vm(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
"""


def make_design(rng, n_obs, levels, n_blocks=1, unused_every=0):
    """Categories (n_obs, len(levels)), column-major uint32.

    With n_blocks > 1 the observations fall into blocks whose levels are
    disjoint in every factor, so every factor pair has several components.
    With unused_every = k > 0 every k-th level code of the first factor is
    never used.
    """
    cols = []
    block = np.sort(rng.integers(0, n_blocks, n_obs))
    for f, n_levels in enumerate(levels):
        per_block = max(n_levels // n_blocks, 1)
        codes = block * per_block + rng.integers(0, per_block, n_obs)
        if f == 0 and unused_every:
            codes = codes + codes // (unused_every - 1)  # skips every k-th code
        cols.append(codes)
    return np.asfortranarray(np.stack(cols, axis=1).astype(np.uint32))


def dummy_matrix(categories):
    """The dense 0/1 design, DOFs numbered factor by factor (every level up to
    the largest code counts)."""
    n_obs, n_factors = categories.shape
    blocks = []
    for f in range(n_factors):
        n_levels = int(categories[:, f].max()) + 1
        d = np.zeros((n_obs, n_levels))
        d[np.arange(n_obs), categories[:, f]] = 1.0
        blocks.append(d)
    return np.hstack(blocks)


def oracle_demeaned(categories, y, weights=None):
    """y - D·x for a least-squares x of the weighted problem."""
    d = dummy_matrix(categories)
    s = np.ones_like(y) if weights is None else np.sqrt(weights)
    x, *_ = np.linalg.lstsq(d * s[:, None], y * s, rcond=None)
    return y - d @ x


def relative_residual(categories, demeaned, y, weights=None):
    """‖D'W·demeaned‖ / max(‖D'W·y‖, 1e-15), recomputed."""
    d = dummy_matrix(categories)
    w = np.ones_like(y) if weights is None else weights
    return np.linalg.norm(d.T @ (w * demeaned)) / max(np.linalg.norm(d.T @ (w * y)), 1e-15)


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


@pytest.fixture
def small_problem(rng):
    cats = make_design(rng, 400, [20, 15, 6], n_blocks=2)
    y = rng.standard_normal(400)
    return cats, y
