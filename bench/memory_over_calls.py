#!/usr/bin/env python3
"""Resident memory over many calls, by worker count.

Solves one 200,000-row, 3-factor problem (levels 20,000 / 2,000 / 50; weights
on every other call) again and again with vexal.solve and prints the resident
set (VmRSS, MiB) after calls 1, 40 and 200, for each worker count in a fresh
child process (VEXAL_NUM_THREADS), with the median seconds per call. Then the
ratio of each count's figure after the last call to the one-thread figure,
and the growth from call 40 to the last.

    python bench/memory_over_calls.py [--threads 1,8,32] [--calls 200] [--runs 1]

Memory the solves free on the pool's threads must not stay behind in
per-thread heaps: the figures should not grow with the worker count, nor
call after call.
"""
import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, sys, time
import numpy as np
import vexal

def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")

calls, marks = int(sys.argv[1]), set(int(c) for c in sys.argv[2].split(","))
rng = np.random.default_rng(0)
n = 200_000
cats = np.asfortranarray(np.column_stack([rng.integers(0, 20_000, n), rng.integers(0, 2_000, n),
                                          rng.integers(0, 50, n)]).astype(np.uint32))
y = rng.standard_normal(n)
w = rng.uniform(0.5, 3.5, n)
rss, seconds = {}, []
for i in range(calls):
    start = time.perf_counter()
    r = vexal.solve(cats, y, weights=w if i % 2 else None)
    seconds.append(time.perf_counter() - start)
    assert r.converged
    if i + 1 in marks:
        rss[i + 1] = rss_mib()
print(json.dumps({"rss": rss, "median_seconds": sorted(seconds)[len(seconds) // 2]}))
"""


def run_child(threads, calls, marks):
    env = dict(os.environ, VEXAL_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", CHILD, str(calls), ",".join(map(str, marks))], env=env,
                         check=True, capture_output=True, text=True).stdout
    got = json.loads(out.strip().splitlines()[-1])
    return {int(k): v for k, v in got["rss"].items()}, got["median_seconds"]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--threads", default="1,8,32", help="worker counts, comma-separated")
    p.add_argument("--calls", type=int, default=200)
    p.add_argument("--runs", type=int, default=1, help="child processes per worker count")
    args = p.parse_args()
    counts = [int(t) for t in args.threads.split(",")]
    marks = sorted({1, min(40, args.calls), args.calls})

    last = {}
    print("threads  " + "  ".join(f"{'call ' + str(m):>9}" for m in marks) + "  s/call (median)")
    for t in counts:
        for _ in range(args.runs):
            rss, sec = run_child(t, args.calls, marks)
            print(f"{t:7d}  " + "  ".join(f"{rss[m]:9.0f}" for m in marks) + f"  {sec:.4f}", flush=True)
            last.setdefault(t, []).append(rss)
    if 1 in last:
        base = min(r[args.calls] for r in last[1])
        for t in counts:
            worst = max(last[t], key=lambda r: r[args.calls])
            growth = worst[args.calls] / worst[marks[1]] - 1 if len(marks) > 2 else 0.0
            print(f"{t:7d} threads: {worst[args.calls] / base:.2f}x the one-thread figure after call "
                  f"{args.calls}, {100 * growth:+.0f} % from call {marks[1]}")


if __name__ == "__main__":
    main()
