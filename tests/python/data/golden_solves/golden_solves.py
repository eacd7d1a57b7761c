"""Single-thread solves at many weight scales, on every entry point, recorded
as hashes: the record of what the solver gives, so that a change meant to
leave every solve alone can be checked bit for bit.

    VEXAL_NUM_THREADS=1 python golden_solves.py write   # golden_solves.json
    VEXAL_NUM_THREADS=1 python golden_solves.py         # the same table, to stdout

Each case: a weight vector, a configuration (method, operator, preconditioner)
and an entry point (solve, solve_batch, Solver.solve / .solve_batch, a Solver
around the preconditioner of another Solver, and around that preconditioner
pickled and loaded). Recorded: sha256 of x and demeaned, iterations,
converged and the residual's hex form.

The gmres-multiplicative records of the Solvers around a prebuilt
preconditioner were later replaced by the building Solver's own records of
the same case (see the comment of the test in test_scale.py).
"""
import json
import os
import pickle
import sys

import numpy as np

import vexal
from vexal import CG, GMRES, MultiplicativeSchwarz, OperatorRepr, Preconditioner, Solver

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden_solves.json")

# What a solve is recorded as, shared with the pickle fixtures' generator.
sys.path.insert(0, os.path.join(HERE, "..", "old_pickles"))
from make_old_pickles import record  # noqa: E402


def data():
    rng = np.random.default_rng(31)
    n = 3_000
    levels = (300, 60, 8)
    categories = np.asfortranarray(np.stack([rng.integers(0, L, n) for L in levels], 1).astype(np.uint32))
    y = sum(rng.standard_normal(L)[categories[:, f]] for f, L in enumerate(levels)) + rng.standard_normal(n)
    y2 = rng.standard_normal(n)
    base = rng.uniform(0.5, 3.5, n)
    lognormal = rng.lognormal(0.0, 4.0, n)
    weights = {
        "none": None,
        "uniform": base,
        "uniform*3": base * 3.0,
        "uniform*4^5": base * 4.0**5,
        "uniform*4^-7": base * 4.0**-7,
        "counts": rng.integers(1, 1001, n).astype(np.float64),
        "lognormal-2^-29": lognormal / lognormal.max() * 2.0**-29,
        "uniform*2^-400": base * 2.0**-400,
        "uniform*2^400": base * 2.0**400,
        "largest-1e-300": base / base.max() * 1e-300,
        "largest-1e300": base / base.max() * 1e300,
    }
    return categories, y, y2, weights


CONFIGS = {
    "cg-additive": (CG(), None),
    "cg-additive-explicit": (CG(operator=OperatorRepr.Explicit), None),
    "gmres-additive": (GMRES(), None),
    "gmres-additive-explicit": (GMRES(operator=OperatorRepr.Explicit), None),
    "gmres-multiplicative": (GMRES(), MultiplicativeSchwarz()),
    "gmres-multiplicative-explicit": (GMRES(operator=OperatorRepr.Explicit), MultiplicativeSchwarz()),
    "cg-off": (CG(), Preconditioner.Off),
}


def table():
    categories, y, y2, weights = data()
    # A response whose ‖D'W·y‖ is near the top of the range solved as given.
    y_big = y * 2.0**17
    Y = np.column_stack([y, y2 * 1e12, y_big])
    out = {}
    for wname, w in weights.items():
        for cname, (config, pc) in CONFIGS.items():
            case = {
                "solve": record(vexal.solve(categories, y, config=config, weights=w, preconditioner=pc)),
                "solve-big": record(vexal.solve(categories, y_big, config=config, weights=w, preconditioner=pc)),
                "solve_batch": record(vexal.solve_batch(categories, Y, config=config, weights=w,
                                                        preconditioner=pc)),
            }
            solver = Solver(categories, config=config, weights=w, preconditioner=pc)
            case["Solver.solve"] = record(solver.solve(y))
            case["Solver.solve_batch"] = record(solver.solve_batch(Y))
            p = solver.preconditioner()
            if p is not None:
                live = Solver(categories, config=config, weights=w, preconditioner=p)
                case["prebuilt.solve"] = record(live.solve(y))
                case["prebuilt.solve_batch"] = record(live.solve_batch(Y))
                loaded = pickle.loads(pickle.dumps(p))
                stored = Solver(categories, config=config, weights=w, preconditioner=loaded)
                case["pickled.solve"] = record(stored.solve(y))
                case["pickled.solve_batch"] = record(stored.solve_batch(Y))
                # The handed-out preconditioner of a Solver around a prebuilt one.
                again = Solver(categories, config=config, weights=w, preconditioner=stored.preconditioner())
                case["pickled-again.solve"] = record(again.solve(y_big))
            out[f"{wname}/{cname}"] = case
    return out


def main():
    if os.environ.get("VEXAL_NUM_THREADS") != "1":
        sys.exit("run with VEXAL_NUM_THREADS=1")
    got = table()
    if sys.argv[1:] == ["write"]:
        with open(GOLDEN, "w") as fh:
            json.dump({"vexal": getattr(vexal, "__version__", "unknown"), "cases": got}, fh, indent=0,
                      sort_keys=True)
            fh.write("\n")
    else:
        json.dump(got, sys.stdout)


if __name__ == "__main__":
    main()
