"""Writes the second part of the fixture of test_pickle.py: preconditioners
pickled by the version that brought every weight vector into [1, 4) by a power
of four before the build and pickled the factors of the weights so scaled,
with the solves that version gave with them.

Run once against that version (with VEXAL_NUM_THREADS=1):

    VEXAL_NUM_THREADS=1 <that venv>/bin/python make_scaled_pickles.py

It reads data.npz (written by make_old_pickles.py) and writes one
scaled-<kind>-<scale>.pkl per preconditioner and scaled_solves.json, in the
layout of solves.json. The weights are those of data.npz (largest 1) times
4^5, 4^-7, 3, 1e12 and 2^-29: outside [1, 4), so these pickles hold the
factors of the weights brought into [1, 4), not of the weights given.
"""
import json
import os
import pickle

import numpy as np

import vexal
from vexal import MultiplicativeSchwarz, Solver

import make_old_pickles as m

HERE = os.path.dirname(os.path.abspath(__file__))

WEIGHT_SCALES = {"w4p5": 4.0**5, "w4m7": 4.0**-7, "w3": 3.0, "w1e12": 1e12, "w2m29": 2.0**-29}


def main():
    data = np.load(os.path.join(HERE, "data.npz"))
    categories, y, y2, weights, v = (data[k] for k in ("categories", "y", "y2", "weights", "v"))
    table = {"vexal": getattr(vexal, "__version__", "unknown"), "cases": {}}
    for wname, scale in WEIGHT_SCALES.items():
        w = weights * scale
        for kind, (build_config, configs) in m.KINDS.items():
            pc = None if kind == "additive" else MultiplicativeSchwarz()
            p = Solver(categories, config=build_config, weights=w, preconditioner=pc).preconditioner()
            name = f"scaled-{kind}-{wname}"
            with open(os.path.join(HERE, name + ".pkl"), "wb") as fh:
                pickle.dump(p, fh, protocol=4)
            loaded = pickle.loads(pickle.dumps(p, protocol=4))
            table["cases"][name] = {"weight_scale": float(scale).hex(), "kind": kind,
                                    "apply": m.sha(loaded.apply(v)),
                                    "solves": m.solves(categories, y, y2, w, loaded, configs)}
    with open(os.path.join(HERE, "scaled_solves.json"), "w") as fh:
        json.dump(table, fh, indent=1, sort_keys=True)
        fh.write("\n")


if __name__ == "__main__":
    main()
