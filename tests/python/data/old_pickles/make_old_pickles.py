"""Writes the fixture of test_old_pickles.py: preconditioners pickled by an
earlier vexal, and the solves that version gave with them.

Run once against that version (with VEXAL_NUM_THREADS=1, so that its solves
are reproducible bit for bit):

    VEXAL_NUM_THREADS=1 <old venv>/bin/python make_old_pickles.py

It writes data.npz (the design, responses and weights), one .pkl per
preconditioner and solves.json (iterations, converged, residual and the
sha256 of x and of the demeaned response of every solve, and of
FePreconditioner.apply on a fixed vector).

The weights' largest values, 2^-10, 2^20 and 3e-7, were left as given by that
version, so these pickles hold the factors of the unscaled weights.

The multiplicative solves on the implicit operator (gmres/...) were later
replaced by those of the Solver that built each preconditioner: see the
comment of the test in test_pickle.py.
"""
import hashlib
import json
import os
import pickle

import numpy as np

import vexal
from vexal import CG, GMRES, MultiplicativeSchwarz, OperatorRepr, Solver

HERE = os.path.dirname(os.path.abspath(__file__))

WEIGHT_SCALES = {"w2m10": 2.0**-10, "w2p20": 2.0**20, "w3em7": 3e-7}
# name: (config of the build, configs of the solves)
KINDS = {
    "additive": (CG(), {"cg": CG(), "gmres": GMRES(), "cg-explicit": CG(operator=OperatorRepr.Explicit)}),
    "multiplicative": (GMRES(), {"gmres": GMRES(), "gmres-explicit": GMRES(operator=OperatorRepr.Explicit)}),
}
RESPONSE_FACTORS = {"y": 1.0, "y1e12": 1e12, "y1e-9": 1e-9}


def sha(a):
    return hashlib.sha256(np.ascontiguousarray(a, dtype=np.float64).tobytes()).hexdigest()


def record(r):
    def scalar_or_list(v, conv):
        return conv(v) if np.ndim(v) == 0 else [conv(e) for e in v]
    return {"x": sha(r.x), "demeaned": sha(r.demeaned),
            "iterations": scalar_or_list(r.iterations, int),
            "converged": scalar_or_list(r.converged, bool),
            "residual": scalar_or_list(r.residual, lambda v: float(v).hex())}


def make_data():
    rng = np.random.default_rng(20240)
    n = 150
    levels = (16, 10, 4)
    categories = np.asfortranarray(np.stack([rng.integers(0, L, n) for L in levels], 1).astype(np.uint32))
    y = sum(rng.standard_normal(L)[categories[:, f]] for f, L in enumerate(levels)) + rng.standard_normal(n)
    y2 = rng.standard_normal(n)
    w = rng.lognormal(0.0, 2.0, n)
    weights = w / w.max()
    v = rng.standard_normal(sum(levels))
    return categories, y, y2, weights, v


def solves(categories, y, y2, weights, preconditioner, configs):
    out = {}
    for cname, config in configs.items():
        solver = Solver(categories, config=config, weights=weights, preconditioner=preconditioner)
        for yname, f in RESPONSE_FACTORS.items():
            out[f"{cname}/{yname}"] = record(solver.solve(y * f))
        out[f"{cname}/batch"] = record(solver.solve_batch(np.column_stack([y, y2 * 1e12])))
    return out


def write_fixture(categories, y, y2, weights, v, weight_scales, prefix, json_name):
    """Pickles the preconditioner of every weight scale and kind as
    <prefix><kind>-<scale>.pkl, and writes their apply output and solves to
    json_name."""
    table = {"vexal": getattr(vexal, "__version__", "unknown"), "cases": {}}
    for wname, scale in weight_scales.items():
        w = weights * scale
        for kind, (build_config, configs) in KINDS.items():
            pc = None if kind == "additive" else MultiplicativeSchwarz()
            p = Solver(categories, config=build_config, weights=w, preconditioner=pc).preconditioner()
            name = f"{prefix}{kind}-{wname}"
            with open(os.path.join(HERE, name + ".pkl"), "wb") as fh:
                pickle.dump(p, fh, protocol=4)
            loaded = pickle.loads(pickle.dumps(p, protocol=4))
            table["cases"][name] = {"weight_scale": float(scale).hex(), "kind": kind,
                                    "apply": sha(loaded.apply(v)),
                                    "solves": solves(categories, y, y2, w, loaded, configs)}
    with open(os.path.join(HERE, json_name), "w") as fh:
        json.dump(table, fh, indent=1, sort_keys=True)
        fh.write("\n")


def main():
    categories, y, y2, weights, v = make_data()
    np.savez_compressed(os.path.join(HERE, "data.npz"), categories=categories, y=y, y2=y2, weights=weights, v=v)
    write_fixture(categories, y, y2, weights, v, WEIGHT_SCALES, "", "solves.json")


if __name__ == "__main__":
    main()
