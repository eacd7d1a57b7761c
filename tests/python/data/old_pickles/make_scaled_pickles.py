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

The multiplicative solves on the implicit operator (gmres/...) were later
replaced by those of the Solver that built each preconditioner: see the
comment of the test in test_pickle.py.
"""
import os

import numpy as np

import make_old_pickles as m

HERE = os.path.dirname(os.path.abspath(__file__))

WEIGHT_SCALES = {"w4p5": 4.0**5, "w4m7": 4.0**-7, "w3": 3.0, "w1e12": 1e12, "w2m29": 2.0**-29}


def main():
    data = np.load(os.path.join(HERE, "data.npz"))
    categories, y, y2, weights, v = (data[k] for k in ("categories", "y", "y2", "weights", "v"))
    m.write_fixture(categories, y, y2, weights, v, WEIGHT_SCALES, "scaled-", "scaled_solves.json")


if __name__ == "__main__":
    main()
