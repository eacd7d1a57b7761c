"""Solve a 1,000,000-row worker-firm-year panel with vexal's defaults.

Workers are observed for 10 consecutive years at firms grouped into
clusters; a worker changes firm rarely, and almost always within the
cluster. That makes the worker-firm graph poorly connected: the hard case
the Schwarz preconditioner is for. The response is a worker effect plus a
firm effect plus a year trend plus noise.

    python examples/panel.py [--n-obs 1000000] [--seed 0]
"""
import argparse
import time

import numpy as np

import vexal


def worker_firm_year_panel(rng, n_obs, years=10, n_firms=10_000, n_clusters=100,
                           move_prob=0.05, cross_prob=0.02):
    n_workers = n_obs // years
    per_cluster = n_firms // n_clusters
    cluster = rng.integers(0, n_clusters, n_workers)
    firm = cluster * per_cluster + rng.integers(0, per_cluster, n_workers)
    firms = np.empty((n_workers, years), dtype=np.uint32)
    for t in range(years):
        if t > 0:
            moves = rng.random(n_workers) < move_prob
            leaves = moves & (rng.random(n_workers) < cross_prob)
            cluster = np.where(leaves, rng.integers(0, n_clusters, n_workers), cluster)
            new_firm = cluster * per_cluster + rng.integers(0, per_cluster, n_workers)
            firm = np.where(moves, new_firm, firm)
        firms[:, t] = firm
    worker = np.repeat(np.arange(n_workers, dtype=np.uint32), years)
    year = np.tile(np.arange(years, dtype=np.uint32), n_workers)
    # Column-major: the solver reads every factor as one contiguous run.
    categories = np.asfortranarray(np.stack([worker, firms.reshape(-1), year], axis=1))
    y = (rng.standard_normal(n_workers)[worker] + rng.standard_normal(n_firms)[categories[:, 1]]
         + 0.1 * year + rng.standard_normal(worker.size))
    return categories, y


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--n-obs", type=int, default=1_000_000)
    p.add_argument("--seed", type=int, default=0)
    args = p.parse_args()

    categories, y = worker_firm_year_panel(np.random.default_rng(args.seed), args.n_obs)
    n_obs, n_factors = categories.shape
    print(f"panel: {n_obs:,} observations, {n_factors} factors "
          f"({int(categories[:, 0].max()) + 1:,} workers, {int(categories[:, 1].max()) + 1:,} firms)")

    start = time.perf_counter()
    result = vexal.solve(categories, y)
    elapsed = time.perf_counter() - start

    print(f"time       {elapsed:.3f} s (build + setup {result.time_setup:.3f} s, solve {result.time_solve:.3f} s)")
    print(f"iterations {result.iterations}")
    print(f"residual   {result.residual:.3e} (converged: {result.converged})")
    print(f"demeaned   std {result.demeaned.std():.4f} (y: {y.std():.4f})")


if __name__ == "__main__":
    main()
