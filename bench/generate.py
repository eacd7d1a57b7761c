#!/usr/bin/env python3
"""Generate benchmark problems for bench_driver.

Writes <out>/<name>_categories.npy (uint32, n_obs x n_factors, C order),
<out>/<name>_y.npy (float64) and, with --weights, <out>/<name>_weights.npy.

Kinds:
  uniform  every factor draws its level uniformly at random (easy: the level
           graph of every pair is an expander)
  panel    a worker-firm-year panel: workers stay at one firm for years, move
           rarely, and almost only between firms of the same cluster (hard:
           the worker-firm graph is poorly connected)
"""
import argparse
import os

import numpy as np


def uniform(rng, n_obs, levels):
    cols = [rng.integers(0, L, size=n_obs, dtype=np.uint32) for L in levels]
    cats = np.stack(cols, axis=1)
    effects = [rng.standard_normal(L) for L in levels]
    y = sum(e[c] for e, c in zip(effects, cols)) + rng.standard_normal(n_obs)
    return cats, y


def panel(rng, n_obs, years, n_firms, n_clusters, move_prob, cross_prob):
    n_workers = max(1, n_obs // years)
    firms_per_cluster = max(1, n_firms // n_clusters)
    n_firms = firms_per_cluster * n_clusters
    # Firm sizes are skewed: a few large firms, many small ones.
    size_w = rng.pareto(1.5, size=n_firms) + 1.0
    cluster = rng.integers(0, n_clusters, size=n_workers)
    # Starting firm: drawn within the worker's cluster by firm size.
    firm = np.empty((n_workers, years), dtype=np.uint32)
    cluster_w = size_w.reshape(n_clusters, firms_per_cluster)
    cluster_p = cluster_w / cluster_w.sum(axis=1, keepdims=True)
    cum = np.cumsum(cluster_p, axis=1)
    u = rng.random(n_workers)
    local = np.minimum((cum[cluster] < u[:, None]).sum(axis=1), firms_per_cluster - 1)
    cur = cluster * firms_per_cluster + local
    for t in range(years):
        if t > 0:
            moves = rng.random(n_workers) < move_prob
            cross = moves & (rng.random(n_workers) < cross_prob)
            cluster = np.where(cross, rng.integers(0, n_clusters, size=n_workers), cluster)
            u = rng.random(n_workers)
            local = np.minimum((cum[cluster] < u[:, None]).sum(axis=1), firms_per_cluster - 1)
            cur = np.where(moves, cluster * firms_per_cluster + local, cur)
        firm[:, t] = cur
    worker = np.repeat(np.arange(n_workers, dtype=np.uint32), years)
    firm = firm.reshape(-1)
    year = np.tile(np.arange(years, dtype=np.uint32), n_workers)
    cats = np.stack([worker, firm, year], axis=1)
    a = rng.standard_normal(n_workers)
    f = rng.standard_normal(n_firms)
    g = 0.1 * np.arange(years)
    y = a[worker] + f[firm] + g[year] + rng.standard_normal(worker.size)
    return cats, y


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("kind", choices=["uniform", "panel"])
    p.add_argument("--n-obs", type=int, default=1_000_000)
    p.add_argument("--levels", type=str, default="10000,10000,1000",
                   help="uniform: comma-separated level counts, one per factor")
    p.add_argument("--years", type=int, default=10, help="panel: years per worker")
    p.add_argument("--firms", type=int, default=10_000, help="panel: number of firms")
    p.add_argument("--clusters", type=int, default=100, help="panel: number of firm clusters")
    p.add_argument("--move-prob", type=float, default=0.05, help="panel: yearly probability of a move")
    p.add_argument("--cross-prob", type=float, default=0.02,
                   help="panel: probability that a move leaves the cluster")
    p.add_argument("--weights", action="store_true", help="also write uniform(0.5, 2) weights")
    p.add_argument("--fortran", action="store_true", help="store categories in Fortran order")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "data"))
    p.add_argument("--name", default=None)
    a = p.parse_args()

    rng = np.random.default_rng(a.seed)
    if a.kind == "uniform":
        levels = [int(s) for s in a.levels.split(",") if s]
        cats, y = uniform(rng, a.n_obs, levels)
        name = a.name or f"uniform{len(levels)}_{a.n_obs}"
    else:
        cats, y = panel(rng, a.n_obs, a.years, a.firms, a.clusters, a.move_prob, a.cross_prob)
        name = a.name or f"panel_{a.n_obs}"
    if a.fortran:
        cats = np.asfortranarray(cats)
    os.makedirs(a.out, exist_ok=True)
    np.save(os.path.join(a.out, f"{name}_categories.npy"), cats)
    np.save(os.path.join(a.out, f"{name}_y.npy"), y.astype(np.float64))
    if a.weights:
        w = rng.uniform(0.5, 2.0, size=cats.shape[0])
        np.save(os.path.join(a.out, f"{name}_weights.npy"), w)
    print(f"{name}: n_obs={cats.shape[0]} n_factors={cats.shape[1]} "
          f"levels={[int(c.max()) + 1 for c in cats.T]}")


if __name__ == "__main__":
    main()
