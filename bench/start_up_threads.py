#!/usr/bin/env python3
"""How often the thread pool's start-up fails, hangs or lets a worker create threads, under a limit.

Runs rounds of --per-round processes that start together (they sleep until a common wall-clock
time) and each make the first `vexal.solve` in the process (which starts the pool) and a second
one, on a --rows-row weighted problem with three factors. Each process runs with
thread_creations.so preloaded (compiled from bench/thread_creations.c at start), which counts the
threads created by the main thread and by any other. With --limit the processes switch to users of
their own (`own`: a user per process, RLIMIT_NPROC = its threads + --extra) or to one user per
round (`shared`: RLIMIT_NPROC = --extra for all of them together); that needs root. Several
interpreters (each with its own installed vexal) can be given with --python LABEL=PATH: their rounds
alternate, so that all see the same load; --busy N CPU-bound processes run throughout.

Each process is `ok` (both calls returned), `memory` (a call raised MemoryError), `abort` (killed
by a signal, or "pthread_create has failed" on stderr), `hang` (over --timeout, killed) or `failed`
(anything else). Prints per interpreter the counts, the processes where a thread other than the
main one created threads and how many it created, the main thread's creations per process (how far
the limit let the pool grow), the processes that reached the common start late (raise --lead if
any) and the wall time; then the stderr tails of the first few abort, hang and failed processes of each kind.

    python3 bench/start_up_threads.py --python old=/tmp/old/bin/python --python new=env/bin/python \
        --rounds 50 --limit shared --extra 30 --busy 8 --json start_up.json
"""
import argparse
import json
import multiprocessing
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Everything the child uses is imported (and numpy.random used) before it switches users: the
# interpreter's own files need not be readable by them.
CHILD = r"""
import json, os, resource, sys, time
import numpy as np
import vexal
rows, start, mode, uid, extra = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
rng = np.random.default_rng(0)
cats = np.asfortranarray(np.column_stack([rng.integers(0, rows // 20, rows), rng.integers(0, rows // 200, rows),
                                          rng.integers(0, 20, rows)]).astype(np.uint32))
y = rng.standard_normal(rows)
w = rng.uniform(0.5, 2.0, rows)
if mode != "none":
    own = len(os.listdir("/proc/self/task"))
    try:
        os.setgroups([]); os.setgid(uid); os.setuid(uid)
    except OSError as e:
        print(json.dumps({"no_user": f"uid {uid}: {e}"}), flush=True)
        sys.exit(3)
    soft = own + extra if mode == "own" else extra
    hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
    if hard != resource.RLIM_INFINITY:
        soft = min(soft, hard)
    resource.setrlimit(resource.RLIMIT_NPROC, (soft, hard))
late = time.time() - start
if late < 0:
    time.sleep(-late)
calls = []
for _ in range(2):
    try:
        vexal.solve(cats, y, weights=w)
        calls.append("ok")
    except MemoryError:
        calls.append("memory")
print(json.dumps({"calls": calls, "late": max(late, 0.0)}), flush=True)
"""

OUTCOMES = ["ok", "memory", "abort", "hang", "failed"]
COUNTS = re.compile(rb"^thread-creations main=(\d+) other=(\d+)$", re.M)
TAIL_BYTES = 800


def spin():
    while True:
        pass


def compile_interposer(tmpdir):
    lib = os.path.join(tmpdir, "thread_creations.so")
    subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-o", lib, os.path.join(HERE, "thread_creations.c"), "-ldl"],
                   check=True)
    return lib


def uid_in_use(uids):
    """A process of one of these users, if any: a limit counts every thread of the user."""
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.stat(f"/proc/{pid}").st_uid in uids:
                    return pid
            except OSError:
                pass
    return None


def classify(rc, out, err, timed_out):
    """(outcome, (main, other) creations or None, child's lateness in seconds, no-user message or None)."""
    m = COUNTS.findall(err)
    created = (int(m[-1][0]), int(m[-1][1])) if m else None
    if timed_out:
        return "hang", created, 0.0, None
    if rc < 0 or b"pthread_create has failed" in err:
        return "abort", created, 0.0, None
    try:
        r = json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        r = {}
    if "no_user" in r:
        return "no-user", created, 0.0, r["no_user"]
    late = r.get("late", 0.0)
    calls = r.get("calls")
    if rc != 0 or created is None or not isinstance(calls, list) or len(calls) != 2:
        return "failed", created, late, None
    if calls == ["ok", "ok"]:
        return "ok", created, late, None
    return "memory", created, late, None


def run_round(path, args, env, uids):
    start = time.time() + args.lead
    procs = []
    try:
        for i in range(args.per_round):
            procs.append(subprocess.Popen([path, "-c", CHILD, str(args.rows), repr(start), args.limit, str(uids[i]),
                                           str(args.extra)], env=env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        # Output is a line or a short traceback, well within a pipe's buffer, so reading the
        # processes one after another does not hold any of them up.
        deadline = start + args.timeout
        results = []
        for p in procs:
            try:
                out, err = p.communicate(timeout=max(0.0, deadline - time.time()))
                timed_out = False
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
                timed_out = True
            results.append((p.returncode, out, err, timed_out))
        return results
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--python", action="append", default=[], help="LABEL=PATH of an interpreter with vexal installed")
    ap.add_argument("--rounds", type=int, default=10, help="rounds per interpreter")
    ap.add_argument("--per-round", type=int, default=12, help="processes started together")
    ap.add_argument("--rows", type=int, default=50_000)
    ap.add_argument("--busy", type=int, default=8, help="CPU-bound processes to run alongside")
    ap.add_argument("--timeout", type=float, default=60.0, help="seconds from the common start; over it: a hang")
    ap.add_argument("--lead", type=float, default=2.0,
                    help="seconds from launching a round to its common start (the processes import and build first)")
    ap.add_argument("--threads", default="default", help="VEXAL_NUM_THREADS ('default': unset)")
    ap.add_argument("--limit", choices=["none", "own", "shared"], default="none")
    ap.add_argument("--extra", type=int, default=0,
                    help="own: threads allowed beyond the process's own; shared: threads of the round's user in all")
    ap.add_argument("--uid-base", type=int, default=63000,
                    help="own: uid base + index in the round; shared: base + 1000 + interpreter index")
    ap.add_argument("--tails", type=int, default=3, help="stderr tails to print of each of abort, hang and failed")
    ap.add_argument("--json", help="write the per-interpreter counts to this file")
    args = ap.parse_args()
    pythons = [p.split("=", 1) for p in args.python] or [["this", sys.executable]]
    labels = [label for label, _ in pythons]
    if len(set(labels)) != len(labels):
        sys.exit("labels must differ")

    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    env.pop("VEXAL_NUM_THREADS", None)
    if args.threads != "default":
        env["VEXAL_NUM_THREADS"] = args.threads
    counts = {label: dict({o: 0 for o in OUTCOMES}, processes=0, worker_created=0, other_threads=0, counted=0,
                          main_threads=0, late=0, late_max_seconds=0.0, wall_seconds=0.0) for label in labels}
    tails = {"abort": [], "hang": [], "failed": []}

    spinners = [multiprocessing.Process(target=spin, daemon=True) for _ in range(args.busy)]
    for s in spinners:
        s.start()
    try:
        with tempfile.TemporaryDirectory(prefix="start_up_threads.") as tmpdir:
            env["LD_PRELOAD"] = compile_interposer(tmpdir)
            for rnd in range(1, args.rounds + 1):
                for k, (label, path) in enumerate(pythons):
                    if args.limit == "own":
                        uids = [args.uid_base + i for i in range(args.per_round)]
                    else:
                        uids = [args.uid_base + 1000 + k] * args.per_round
                    if args.limit != "none":
                        pid = uid_in_use(set(uids))
                        if pid:
                            sys.exit(f"process {pid} runs as one of the uids {sorted(set(uids))}; "
                                     "choose another --uid-base")
                    t0 = time.perf_counter()
                    results = run_round(path, args, env, uids)
                    c = counts[label]
                    c["wall_seconds"] += time.perf_counter() - t0
                    for i, (rc, out, err, timed_out) in enumerate(results):
                        outcome, created, late, no_user = classify(rc, out, err, timed_out)
                        if outcome == "no-user":
                            sys.exit(f"{label}: could not switch users ({no_user}); --limit own|shared needs root")
                        c["processes"] += 1
                        c[outcome] += 1
                        c["late"] += late > 0
                        c["late_max_seconds"] = max(c["late_max_seconds"], late)
                        if created:
                            c["counted"] += 1
                            c["main_threads"] += created[0]
                            if created[1]:
                                c["worker_created"] += 1
                                c["other_threads"] += created[1]
                        if outcome in tails and len(tails[outcome]) < args.tails:
                            tails[outcome].append((label, rnd, i, rc, err[-TAIL_BYTES:].decode(errors="replace")))
                if rnd % 10 == 0:
                    print(f"round {rnd}/{args.rounds}: " + "; ".join(
                        f"{label} {c['processes']} processes, {c['abort']} abort, {c['hang']} hang, "
                        f"{c['failed']} failed, {c['worker_created']} worker-created"
                        for label, c in counts.items()), file=sys.stderr, flush=True)
    finally:
        for s in spinners:
            s.terminate()
        for s in spinners:
            s.join()

    print(f"limit {args.limit}, extra {args.extra}, threads {args.threads}, rows {args.rows}, "
          f"rounds {args.rounds} x {args.per_round} processes, busy {args.busy}, CPUs {os.cpu_count()}")
    print(f"{'build':>8} {'procs':>6} {'ok':>6} {'memory':>6} {'abort':>6} {'hang':>5} {'failed':>6} "
          f"{'worker-created':>14} {'threads':>8} {'main/proc':>9} {'late':>5} {'wall s':>7}")
    for label in labels:
        c = counts[label]
        print(f"{label:>8} {c['processes']:6d} {c['ok']:6d} {c['memory']:6d} {c['abort']:6d} {c['hang']:5d} "
              f"{c['failed']:6d} {c['worker_created']:14d} {c['other_threads']:8d} "
              f"{c['main_threads'] / max(c['counted'], 1):9.1f} {c['late']:5d} "
              f"{c['wall_seconds']:7.1f}")
    for outcome, kept in tails.items():
        for label, rnd, i, rc, tail in kept:
            print(f"\n--- {label}, round {rnd}, process {i}: {outcome} (exit {rc}); end of stderr:")
            print(tail.rstrip())
    if args.json:
        settings = {k: getattr(args, k) for k in ("limit", "extra", "threads", "rows", "rounds", "per_round", "busy",
                                                  "timeout")}
        with open(args.json, "w") as f:
            json.dump({"settings": dict(settings, pythons=dict(pythons), cpus=os.cpu_count()), "counts": counts},
                      f, indent=1)


if __name__ == "__main__":
    main()
