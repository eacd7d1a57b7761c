#!/usr/bin/env python3
"""Compare bench_driver (default configuration) with SciPy CG + Jacobi on the same data.

Reads <data>/<name>_categories.npy, <name>_y.npy and, if present, <name>_weights.npy (the
files bench/generate.py writes). For every run it

  * runs bench_driver with its defaults and --x-out, and takes build + solve seconds from its
    JSON line;
  * assembles D'WD with scipy.sparse and solves D'WD x = D'W y by conjugate gradients with a
    Jacobi (diagonal) preconditioner, relative tolerance --tol on D'W y, no refinement; the
    time is assembly + solve;

and checks both solutions independently by the normal-equation residual
||D'W (y - D x)|| / ||D'W y||. It prints, per name, min and median total seconds of --runs
runs, the ratio vexal / SciPy and the residuals. SciPy runs single-threaded; the thread count
printed is the driver's.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy
import scipy.sparse as sp
import scipy.sparse.linalg as spla

HERE = os.path.dirname(os.path.abspath(__file__))


def load(data_dir, name):
    path = lambda part: os.path.join(data_dir, f"{name}_{part}.npy")
    cats = np.load(path("categories"))
    y = np.load(path("y"))
    weights = np.load(path("weights")) if os.path.exists(path("weights")) else None
    if cats.ndim != 2 or cats.shape[0] != y.shape[0]:
        sys.exit(f"{name}: categories {cats.shape} do not match y {y.shape}")
    if weights is not None and weights.shape != y.shape:
        sys.exit(f"{name}: weights {weights.shape} do not match y {y.shape}")
    return path, cats, y, weights


def design(cats):
    """D as CSR: one column per level of each factor, factors side by side."""
    n_obs, n_factors = cats.shape
    levels = cats.max(axis=0).astype(np.int64) + 1
    offsets = np.concatenate(([0], np.cumsum(levels)[:-1]))
    indices = (np.ascontiguousarray(cats, dtype=np.int64) + offsets).ravel()
    indptr = np.arange(0, n_obs * n_factors + 1, n_factors, dtype=np.int64)
    data = np.ones(indices.size)
    return sp.csr_matrix((data, indices, indptr), shape=(n_obs, int(levels.sum())))


def normal_residual(D, y, w, x):
    """||D'W (y - D x)|| / ||D'W y||."""
    wy = y if w is None else w * y
    r = y - D @ x
    g = D.T @ (r if w is None else w * r)
    return float(np.linalg.norm(g) / np.linalg.norm(D.T @ wy))


def run_peer(cats, y, w, tol):
    """SciPy CG + Jacobi on the assembled D'WD; returns (seconds, x, iterations, converged)."""
    t0 = time.perf_counter()
    D = design(cats)
    n_factors = cats.shape[1]
    Dw = D if w is None else sp.csr_matrix((np.repeat(w, n_factors), D.indices, D.indptr), shape=D.shape)
    A = (D.T @ Dw).tocsr()
    b = D.T @ (y if w is None else w * y)
    diag = A.diagonal()
    inv = np.divide(1.0, diag, out=np.ones_like(diag), where=diag > 0)
    M = spla.LinearOperator(A.shape, matvec=lambda v: inv * v, dtype=np.float64)
    iterations = [0]

    def count(_):
        iterations[0] += 1

    x, info = spla.cg(A, b, rtol=tol, atol=0.0, M=M, callback=count)
    return time.perf_counter() - t0, x, iterations[0], info == 0


def run_driver(driver, path, has_weights, x_out):
    cmd = [driver, "--categories", path("categories"), "--y", path("y"), "--x-out", x_out]
    if has_weights:
        cmd += ["--weights", path("weights")]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rec = json.loads(out.strip().splitlines()[-1])
    return rec, np.load(x_out)


def summary(times):
    return min(times), statistics.median(times)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("names", nargs="+", help="data set names (files <data>/<name>_*.npy)")
    p.add_argument("--driver", default="build/rel/bench_driver", help="path of bench_driver")
    p.add_argument("--data", default=os.path.join(HERE, "data"), help="directory of the .npy files")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--tol", type=float, default=1e-8, help="SciPy CG relative tolerance on D'W y")
    a = p.parse_args()
    if a.runs < 1:
        p.error("--runs must be at least 1")

    print(f"numpy {np.__version__}, scipy {scipy.__version__}, {a.runs} runs, SciPy tolerance {a.tol:g}")
    header = (f"{'data':<14} {'threads':>7} {'vexal min/med s':>17} {'scipy min/med s':>17} "
              f"{'ratio min/med':>14} {'it v/s':>9} {'resid vexal':>12} {'resid scipy':>12}")
    print(header)
    with tempfile.TemporaryDirectory() as tmp:
        x_out = os.path.join(tmp, "x.npy")
        for name in a.names:
            path, cats, y, w = load(a.data, name)
            D = design(cats)
            v_times, s_times, v_res, s_res = [], [], [], []
            threads = v_it = s_it = None
            for _ in range(a.runs):
                rec, x = run_driver(a.driver, path, w is not None, x_out)
                if x.shape[0] != D.shape[1]:
                    sys.exit(f"{name}: driver wrote {x.shape[0]} coefficients, expected {D.shape[1]}")
                v_times.append(rec["build_seconds"] + rec["solve_seconds"])
                v_res.append(normal_residual(D, y, w, x))
                threads, v_it = rec["threads"], rec["iterations"]
                if not rec["converged"]:
                    print(f"  {name}: vexal did not converge", file=sys.stderr)

                secs, x, s_it, ok = run_peer(cats, y, w, a.tol)
                s_times.append(secs)
                s_res.append(normal_residual(D, y, w, x))
                if not ok:
                    print(f"  {name}: SciPy CG did not converge", file=sys.stderr)
            (vmin, vmed), (smin, smed) = summary(v_times), summary(s_times)
            print(f"{name:<14} {threads:>7} {vmin:>8.3f}/{vmed:<8.3f} {smin:>8.3f}/{smed:<8.3f} "
                  f"{vmin / smin:>6.2f}/{vmed / smed:<7.2f} {v_it:>4}/{s_it:<4} "
                  f"{max(v_res):>12.2e} {max(s_res):>12.2e}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
