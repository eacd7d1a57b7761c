"""FePreconditioner from Python: apply, its properties, the additive
diagnostics with the reduction rule decided at the call, and the reprs."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from vexal import (GMRES, AdditiveSchwarz, AdditiveSchwarzDiagnostics, FePreconditioner, MultiplicativeSchwarz,
                   ReductionStrategy, SchurComplement, Solver)

from test_solver import LEVELS, make_design


@pytest.fixture(scope="module")
def built():
    categories, _, _ = make_design(3)
    return {
        "additive": Solver(categories).preconditioner(),
        "multiplicative": Solver(categories, GMRES(), preconditioner=MultiplicativeSchwarz(
            local_solver=SchurComplement())).preconditioner(),
    }


@pytest.mark.parametrize("kind", ["additive", "multiplicative"])
def test_apply_arguments(built, kind):
    p = built[kind]
    n = p.nrows
    x = np.random.default_rng(0).standard_normal(n)
    y = p.apply(x)
    assert y.shape == (n,) and y.dtype == np.float64 and y.flags.writeable and y.flags.c_contiguous
    assert np.all(np.isfinite(y)) and np.any(y != 0.0)
    np.testing.assert_allclose(p.apply(x=x.copy()), y, rtol=1e-12, atol=1e-14)
    # Linear: M(2x) = 2 M(x) up to rounding.
    np.testing.assert_allclose(p.apply(2.0 * x), 2.0 * y, rtol=1e-12, atol=1e-14)
    longer = np.repeat(x, 2)
    with pytest.raises(ValueError, match="^x must be contiguous$"):
        p.apply(longer[::2])
    with pytest.raises(ValueError, match=rf"^x has length {n - 1} but preconditioner expects {n}$"):
        p.apply(x[:-1])
    for bad in (list(x), x.astype(np.float32), x.reshape(1, -1)):
        with pytest.raises(TypeError, match="'x'"):
            p.apply(bad)
    with pytest.raises(TypeError):
        p.apply()
    before = sys.getrefcount(x)
    for _ in range(20):
        p.apply(x)
        with pytest.raises(ValueError):
            p.apply(x[:-1])
    assert sys.getrefcount(x) == before


def test_multiplicative_apply_is_deterministic_and_differs_from_additive(built):
    x = np.random.default_rng(1).standard_normal(built["additive"].nrows)
    m = built["multiplicative"]
    np.testing.assert_array_equal(m.apply(x), m.apply(x))
    assert not np.allclose(m.apply(x), built["additive"].apply(x))


def test_properties(built):
    for kind, p in built.items():
        assert p.nrows == p.ncols == sum(LEVELS[3])
        work = p.subdomain_inner_parallel_work
        assert isinstance(work, list) and len(work) == p.n_subdomains >= 3
        assert work is not p.subdomain_inner_parallel_work
        assert all(w == 0 for w in work)  # no block above 10,000 rows here
        with pytest.raises(AttributeError):
            p.nrows = 1
    assert built["multiplicative"].additive_schwarz_diagnostics() is None
    assert FePreconditioner.nrows.__doc__ == "Number of rows (DOFs)."
    assert FePreconditioner.subdomain_inner_parallel_work.__doc__ == "Estimated nested-parallel work per subdomain."
    assert FePreconditioner.apply.__doc__ == "Apply the preconditioner: ``y = M\u207b\u00b9 x``."
    assert FePreconditioner.__text_signature__ == "(data)"
    with pytest.raises(TypeError):
        built["additive"].additive_schwarz_diagnostics(1)


def diagnostics_repr(d):
    return ("AdditiveSchwarzDiagnostics(reduction_strategy={}, resolved_reduction_strategy={}, "
            "total_inner_parallel_work={}, max_inner_parallel_work={}, total_scatter_dofs={}, "
            "outer_parallel_capacity={:.3f}, scatter_overlap={:.3f})").format(
                repr(d.reduction_strategy).split(".")[-1], repr(d.resolved_reduction_strategy).split(".")[-1],
                d.total_inner_parallel_work, d.max_inner_parallel_work, d.total_scatter_dofs,
                d.outer_parallel_capacity, d.scatter_overlap)


@pytest.mark.parametrize("reduction", [ReductionStrategy.Auto, ReductionStrategy.AtomicScatter,
                                       ReductionStrategy.ParallelReduction])
def test_diagnostics(reduction):
    categories, _, _ = make_design(3)
    p = Solver(categories, preconditioner=AdditiveSchwarz(reduction=reduction)).preconditioner()
    d = p.additive_schwarz_diagnostics()
    assert isinstance(d, AdditiveSchwarzDiagnostics)
    assert d.reduction_strategy == reduction and d.reduction_strategy is not reduction
    if reduction != ReductionStrategy.Auto:
        assert d.resolved_reduction_strategy == reduction
    assert d.resolved_reduction_strategy in (ReductionStrategy.AtomicScatter, ReductionStrategy.ParallelReduction)
    # Every DOF lies in the subdomains of the two pairs its factor belongs to.
    assert d.total_scatter_dofs == 2 * p.nrows
    assert d.scatter_overlap == d.total_scatter_dofs / p.nrows == 2.0
    assert d.max_inner_parallel_work == d.total_inner_parallel_work == 0
    assert d.outer_parallel_capacity == 0.0
    names = repr(d)
    assert names == diagnostics_repr(d)
    assert "outer_parallel_capacity=0.000, scatter_overlap=2.000)" in names
    with pytest.raises(TypeError, match="No constructor defined for AdditiveSchwarzDiagnostics"):
        AdditiveSchwarzDiagnostics()
    assert AdditiveSchwarzDiagnostics.__doc__ is None


CHILD = r"""
import json, numpy as np, sys
sys.path.insert(0, sys.argv[1])
from test_solver import LEVELS, make_design
from vexal import Solver
categories, _, _ = make_design(3)
p = Solver(categories).preconditioner()
d = p.additive_schwarz_diagnostics()
print(json.dumps([repr(d.resolved_reduction_strategy).split(".")[-1], p.n_subdomains, p.nrows,
                  d.total_scatter_dofs, d.total_inner_parallel_work, d.max_inner_parallel_work]))
"""


def auto_rule(workers, n_subdomains, n_dofs, scatter, total_work, max_work):
    nested = max_work >= 200_000 and workers * 0.75 > total_work / max_work
    overlap = scatter / max(n_dofs, 1)
    capacity = n_dofs * max(min(n_subdomains, workers), 1) / max(scatter, 1)
    parallel = overlap >= 4.0 or capacity <= 1.1 or (capacity <= 6.0 and nested)
    return "ParallelReduction" if parallel else "AtomicScatter"


@pytest.mark.parametrize("workers", [1, 2, 4])
def test_resolved_strategy_follows_the_worker_count(workers):
    env = dict(os.environ, VEXAL_NUM_THREADS=str(workers))
    out = subprocess.run([sys.executable, "-c", CHILD, os.path.dirname(__file__)], env=env, check=True,
                         capture_output=True, text=True, timeout=120).stdout
    resolved, *stats = json.loads(out)
    assert resolved == auto_rule(workers, *stats)
    # Three pairs over all DOFs: overlap 2, capacity min(3, T) / 2.
    assert resolved == ("ParallelReduction" if workers <= 2 else "AtomicScatter")
