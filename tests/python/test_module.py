"""Module registration, class conventions, enumerations and configuration
classes."""
import copy
import os
import pickle
import sys

import pytest

import vexal
from vexal import _vexal
from vexal import (CG, GMRES, AdditiveSchwarz, ApproxSchurConfig, MultiplicativeSchwarz,
                   OperatorRepr, Preconditioner, ReductionStrategy, SchurComplement,
                   TanrelConfig)

ALL = ["SolveResult", "BatchSolveResult", "CG", "GMRES", "AdditiveSchwarz",
       "AdditiveSchwarzDiagnostics", "MultiplicativeSchwarz", "ReductionStrategy",
       "OperatorRepr", "Preconditioner", "TanrelConfig", "ApproxSchurConfig",
       "SchurComplement", "FePreconditioner", "Solver", "solve", "solve_batch"]
CLASSES = ALL[:15]


def test_all_and_reexport():
    assert _vexal.__all__ == ALL
    assert vexal.__all__ == ALL
    for name in ALL:
        assert getattr(vexal, name) is getattr(_vexal, name)
    assert _vexal.__doc__ == ""


@pytest.mark.skipif(not os.environ.get("VEXAL_EXPECT_INSTALLED"), reason="only when testing an installed package")
def test_installed_package_is_tested():
    assert "site-packages" in vexal.__file__ and "site-packages" in _vexal.__file__


def test_repeated_import_returns_same_module():
    first = sys.modules.pop("vexal._vexal")
    try:
        import importlib
        again = importlib.import_module("vexal._vexal")
        assert again is first
    finally:
        sys.modules["vexal._vexal"] = first


def test_second_interpreter_gets_import_error():
    si = pytest.importorskip("_xxsubinterpreters")
    interp = si.create()
    try:
        with pytest.raises(si.RunFailedError, match="ImportError"):
            si.run_string(interp, "import vexal._vexal")
    finally:
        si.destroy(interp)


def test_internal_error_is_base_exception_outside_all():
    e = _vexal.InternalError
    assert issubclass(e, BaseException) and not issubclass(e, Exception)
    assert "InternalError" not in _vexal.__all__


@pytest.mark.parametrize("name", CLASSES)
def test_class_conventions(name):
    cls = getattr(_vexal, name)
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert "__weakref__" not in dir(cls)
    if name == "FePreconditioner":
        assert cls.__module__ == "vexal._vexal"
        assert cls.__name__ == "FePreconditioner"
    else:
        assert cls.__name__ == name and cls.__qualname__ == name


@pytest.mark.parametrize("name", ["SolveResult", "BatchSolveResult", "AdditiveSchwarzDiagnostics",
                                  "ReductionStrategy", "OperatorRepr", "Preconditioner"])
def test_no_constructor(name):
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(_vexal, name)()


@pytest.mark.parametrize("name,sig", [
    ("CG", "(tol=1e-8, maxiter=1000, operator=..., max_refinements=2)"),
    ("GMRES", "(tol=1e-8, maxiter=1000, restart=30, operator=..., max_refinements=2)"),
    ("AdditiveSchwarz", "(local_solver=None, reduction=...)"),
    ("MultiplicativeSchwarz", "(local_solver=None)"),
    ("TanrelConfig", "(seed=0, split=1)"),
    ("ApproxSchurConfig", "(seed=0, split=1)"),
    ("SchurComplement", "(tanrel=None, approx_schur=None, dense_threshold=None)"),
    ("FePreconditioner", "(data)"),
    ("Solver", "(categories, config=None, weights=None, preconditioner=None)"),
])
def test_text_signatures(name, sig):
    cls = getattr(_vexal, name)
    assert cls.__text_signature__ == sig
    if name not in ("FePreconditioner", "Solver"):
        assert cls.__doc__ == ""


def test_docs():
    assert _vexal.SolveResult.__doc__ is None
    assert _vexal.OperatorRepr.__doc__ is None
    assert _vexal.Preconditioner.__doc__ == (
        "Preconditioner selection for CG / GMRES solvers.\n\n"
        "- ``Preconditioner.Additive`` \u2014 additive Schwarz (default, symmetric)\n"
        "- ``Preconditioner.Multiplicative`` \u2014 multiplicative Schwarz (GMRES only)\n"
        "- ``Preconditioner.Off`` \u2014 no preconditioner")
    assert _vexal.solve.__text_signature__ == "(categories, y, config=None, weights=None, preconditioner=None)"
    assert _vexal.solve_batch.__text_signature__ == "(categories, Y, config=None, weights=None, preconditioner=None)"
    assert _vexal.solve.__doc__ is None
    assert _vexal.FePreconditioner.nrows.__doc__ == "Number of rows (DOFs)."
    assert _vexal.Solver.n_obs.__doc__ == "Number of observations."
    assert _vexal.Solver.solve.__text_signature__ == "($self, y)"


def test_attributes_read_only():
    c = CG()
    with pytest.raises(AttributeError):
        c.tol = 1.0
    with pytest.raises(AttributeError):
        del c.tol
    with pytest.raises(AttributeError):
        c.anything = 1


# ---------------------------------------------------------------- enumerations

def test_enum_members_and_repr():
    table = [(OperatorRepr, ["Implicit", "Explicit"]),
             (Preconditioner, ["Additive", "Multiplicative", "Off"]),
             (ReductionStrategy, ["Auto", "AtomicScatter", "ParallelReduction"])]
    for cls, members in table:
        for value, name in enumerate(members):
            m = getattr(cls, name)
            assert type(m) is cls
            assert int(m) == value
            assert repr(m) == str(m) == f"{cls.__name__}.{name}"
            assert getattr(cls, name) is m


def test_enum_comparisons():
    e, i = OperatorRepr.Explicit, OperatorRepr.Implicit
    assert e == 1 and 1 == e and e == True and not (e != 1)  # noqa: E712
    import numpy as np
    assert e == np.int64(1) and i == np.uint8(0)
    assert i != 0.0 and not (i == 0.0)
    assert i != Preconditioner.Additive
    assert i != -1 and i != 2**70
    with pytest.raises(TypeError):
        ReductionStrategy.Auto <= ReductionStrategy.Auto
    with pytest.raises(TypeError):
        ReductionStrategy.Auto < 1
    with pytest.raises(TypeError):
        hash(OperatorRepr.Implicit)
    with pytest.raises(TypeError):
        {Preconditioner.Off}
    with pytest.raises(TypeError):
        [1, 2][OperatorRepr.Explicit]
    with pytest.raises(TypeError):
        float(OperatorRepr.Explicit)


def test_enum_attribute_is_new_instance():
    op = CG().operator
    assert op == OperatorRepr.Implicit and op is not OperatorRepr.Implicit
    red = AdditiveSchwarz().reduction
    assert red == ReductionStrategy.Auto and red is not ReductionStrategy.Auto
    assert type(red) is ReductionStrategy


# ---------------------------------------------------------------- configurations

def test_config_defaults():
    c = CG()
    assert (c.tol, c.maxiter, c.max_refinements) == (1e-8, 1000, 2)
    assert c.operator == OperatorRepr.Implicit
    g = GMRES()
    assert (g.tol, g.maxiter, g.restart, g.max_refinements) == (1e-8, 1000, 30, 2)
    assert g.operator == OperatorRepr.Implicit
    a = AdditiveSchwarz()
    assert a.local_solver is None and a.reduction == ReductionStrategy.Auto
    assert MultiplicativeSchwarz().local_solver is None
    s = SchurComplement()
    assert (s.tanrel, s.approx_schur, s.dense_threshold) == (None, None, 24)
    for cls in (TanrelConfig, ApproxSchurConfig):
        t = cls()
        assert (t.seed, t.split) == (0, 1)


def test_config_values():
    c = CG(1e-6, 500)
    assert (c.tol, c.maxiter) == (1e-6, 500)
    c = CG(tol=1)
    assert type(c.tol) is float and c.tol == 1.0
    assert CG(maxiter=True).maxiter == 1
    assert CG(maxiter=2**64 - 1).maxiter == 2**64 - 1
    assert CG(operator=OperatorRepr.Explicit).operator == OperatorRepr.Explicit
    g = GMRES(1e-3, 10, 5, OperatorRepr.Explicit, 0)
    assert (g.tol, g.maxiter, g.restart, g.max_refinements) == (1e-3, 10, 5, 0)
    assert SchurComplement(dense_threshold=None).dense_threshold == 24
    assert SchurComplement(dense_threshold=0).dense_threshold == 0
    t = TanrelConfig(seed=2**64 - 1, split=4294967295)
    assert (t.seed, t.split) == (2**64 - 1, 4294967295)
    s = SchurComplement(tanrel=t)
    assert s.tanrel is t and s.tanrel is t
    local = SchurComplement()
    a = AdditiveSchwarz(local, ReductionStrategy.ParallelReduction)
    assert a.local_solver is local and a.local_solver is local
    assert a.reduction == ReductionStrategy.ParallelReduction
    assert AdditiveSchwarz(local_solver=42).local_solver == 42
    assert AdditiveSchwarz(None).local_solver is None


@pytest.mark.parametrize("make,exc,message", [
    (lambda: CG(maxiter=-1), OverflowError, None),
    (lambda: CG(maxiter=2**64), OverflowError, None),
    (lambda: CG(maxiter=1.5), TypeError, "^argument 'maxiter': "),
    (lambda: CG(tol="x"), TypeError, "^argument 'tol': "),
    (lambda: CG(tol=None), TypeError, "^argument 'tol': "),
    (lambda: CG(operator=1), TypeError,
     "^argument 'operator': 'int' object cannot be converted to 'OperatorRepr'$"),
    (lambda: CG(operator=None), TypeError,
     "^argument 'operator': 'NoneType' object cannot be converted to 'OperatorRepr'$"),
    (lambda: AdditiveSchwarz(reduction=1), TypeError,
     "^argument 'reduction': 'int' object cannot be converted to 'ReductionStrategy'$"),
    (lambda: SchurComplement(tanrel=ApproxSchurConfig()), TypeError,
     "^argument 'tanrel': 'ApproxSchurConfig' object cannot be converted to 'TanrelConfig'$"),
    (lambda: SchurComplement(approx_schur=TanrelConfig()), TypeError,
     "^argument 'approx_schur': 'TanrelConfig' object cannot be converted to 'ApproxSchurConfig'$"),
    (lambda: SchurComplement(dense_threshold=-1), OverflowError, None),
    (lambda: TanrelConfig(split=0), ValueError, "^split must be >= 1$"),
    (lambda: ApproxSchurConfig(split=0), ValueError, "^split must be >= 1$"),
    (lambda: TanrelConfig(split=-1), OverflowError, "^out of range integral type conversion attempted$"),
    (lambda: TanrelConfig(split=2**32), OverflowError, "^out of range integral type conversion attempted$"),
    (lambda: TanrelConfig(split=2**63), OverflowError, None),
    (lambda: TanrelConfig(split=1.0), TypeError, "^argument 'split': "),
    (lambda: TanrelConfig(seed=-1, split=0), OverflowError, None),
    (lambda: GMRES(restart=0), ValueError, "^restart must be >= 1$"),
    (lambda: GMRES(restart=0, max_refinements=-1), OverflowError, None),
    (lambda: GMRES(restart=0, operator=2), TypeError, "^argument 'operator'"),
    (lambda: CG(1, 2, OperatorRepr.Implicit, 3, 5), TypeError, r"^CG\(\) takes at most 4 arguments"),
    (lambda: CG(bogus=1), TypeError, r"^CG\(\) got an unexpected keyword argument 'bogus'$"),
    (lambda: CG(1e-3, tol=1e-3), TypeError, r"^CG\(\) got multiple values for argument 'tol'$"),
])
def test_config_errors(make, exc, message):
    with pytest.raises(exc, match=message) as info:
        make()
    if exc is OverflowError:
        assert not str(info.value).startswith("argument")


@pytest.mark.parametrize("obj", [CG(), GMRES(), AdditiveSchwarz(), SchurComplement(), TanrelConfig(),
                                 OperatorRepr.Implicit])
def test_configs_cannot_be_pickled(obj):
    with pytest.raises(TypeError):
        pickle.dumps(obj)
    with pytest.raises(TypeError):
        copy.copy(obj)
