#!/usr/bin/env python3
"""Time a fresh process's first solve, on an idle or a busy machine.

Each run starts a new interpreter that imports vexal, makes a small problem (--rows rows, three
factors) and times its first `vexal.solve` (which starts the thread pool) and its second. With
--busy N the script first starts N CPU-bound processes and stops them at the end. Several
interpreters (each with its own installed vexal) can be given with --python LABEL=PATH: their runs
alternate, so that all see the same load. With --user-limit K (as root) each process switches to a
user with no process of its own and limits it to its threads and K more (RLIMIT_NPROC), a limit
under which the pool waits for each two workers to begin before it asks for the next. Prints min
and median milliseconds per interpreter and thread count.

    python3 bench/first_call.py --python new=env/bin/python --python old=/tmp/old/bin/python \
        --threads 8,32 --busy 16 --runs 12
"""
import argparse
import json
import multiprocessing
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, os, resource, sys, time
import numpy as np
import vexal
rows, user_limit = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(0)
cats = np.asfortranarray(np.column_stack([rng.integers(0, rows // 10, rows), rng.integers(0, rows // 50, rows),
                                          rng.integers(0, 10, rows)]).astype(np.uint32))
y = rng.standard_normal(rows)
if user_limit >= 0:
    own = len(os.listdir("/proc/self/task"))
    os.setgroups([]); os.setgid(63500); os.setuid(63500)
    resource.setrlimit(resource.RLIMIT_NPROC, (own + user_limit, resource.getrlimit(resource.RLIMIT_NPROC)[1]))
t0 = time.perf_counter(); vexal.solve(cats, y); t1 = time.perf_counter(); vexal.solve(cats, y); t2 = time.perf_counter()
print(json.dumps({"first_ms": (t1 - t0) * 1e3, "second_ms": (t2 - t1) * 1e3}))
"""


def spin():
    while True:
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--python", action="append", default=[], help="LABEL=PATH of an interpreter with vexal installed")
    ap.add_argument("--threads", default="default", help="comma-separated VEXAL_NUM_THREADS values ('default': unset)")
    ap.add_argument("--busy", type=int, default=0, help="CPU-bound processes to run alongside")
    ap.add_argument("--rows", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=12)
    ap.add_argument("--timeout", type=float, default=120.0)
    ap.add_argument("--user-limit", type=int, default=-1,
                    help="as root: run each process as a user of its own limited to its threads and this many more")
    args = ap.parse_args()
    pythons = [p.split("=", 1) for p in args.python] or [["this", sys.executable]]

    spinners = [multiprocessing.Process(target=spin, daemon=True) for _ in range(args.busy)]
    for s in spinners:
        s.start()
    try:
        results = {}
        for threads in args.threads.split(","):
            env = dict(os.environ)
            env.pop("VEXAL_NUM_THREADS", None)
            if threads != "default":
                env["VEXAL_NUM_THREADS"] = threads
            for _ in range(args.runs):
                for label, path in pythons:
                    out = subprocess.run([path, "-c", CHILD, str(args.rows), str(args.user_limit)], env=env,
                                         capture_output=True, text=True, timeout=args.timeout, check=True)
                    r = json.loads(out.stdout.strip().splitlines()[-1])
                    results.setdefault((threads, label), []).append(r)
    finally:
        for s in spinners:
            s.terminate()
    print(f"busy processes {args.busy}, CPUs {os.cpu_count()}, rows {args.rows}, runs {args.runs}"
          + (f", user limit: its threads + {args.user_limit}" if args.user_limit >= 0 else ""))
    print(f"{'threads':>8} {'build':>8} {'first min':>10} {'median':>8} {'second min':>11} {'median':>8}  (ms)")
    for (threads, label), rs in results.items():
        first = [r["first_ms"] for r in rs]
        second = [r["second_ms"] for r in rs]
        print(f"{threads:>8} {label:>8} {min(first):10.1f} {statistics.median(first):8.1f} "
              f"{min(second):11.2f} {statistics.median(second):8.2f}")


if __name__ == "__main__":
    main()
