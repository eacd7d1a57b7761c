"""Calls under an address-space limit (RLIMIT_AS, as batch schedulers set per
job) end with their result or MemoryError, never a crash, an abort, a hang or
InternalError; the next call in the same process, with the limit lifted,
gives the unlimited result.

The limits are derived from the child's own address-space use (VmSize after
import and data, VmPeak of an unlimited run), so that they fall where the
call's allocations do on any machine: the window in which the pool starts its
workers lies a few tens of MiB above the baseline, the build's allocations
up to the peak."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from conftest import VM_SOURCE

pytestmark = pytest.mark.skipif(os.environ.get("VEXAL_SANITIZED") == "1",
                                reason="the sanitizer runtime reserves terabytes of address space")

N_OBS = 200_000
CHILD_TIMEOUT = 60

PRELUDE = VM_SOURCE + textwrap.dedent(f"""
    import resource, sys, threading, numpy as np, vexal


    n = {N_OBS}
    rng = np.random.default_rng(0)
    cats = np.asfortranarray(np.stack([rng.integers(0, L, n) for L in (n // 20, n // 200, 20)], 1)
                             .astype(np.uint32))
    y = rng.standard_normal(n)
    Y = np.asfortranarray(rng.standard_normal((n, 8)))
    kind, limit, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind == "solve_after_small_solve":
        vexal.solve(cats[:2000], y[:2000])  # the pool is running before the limit

    def call_here():
        if kind == "batch_multiplicative_gmres":
            r = vexal.solve_batch(cats, Y, config=vexal.GMRES(),
                                  preconditioner=vexal.Preconditioner.Multiplicative)
        else:
            r = vexal.solve(cats, y)
        return r.demeaned

    def call():
        if kind != "solve_in_new_thread":
            return call_here()
        # A thread that never called in before: its thread-local storage and
        # the threading library's record of it are made during the call.
        box = dict()
        def target():
            try:
                box["result"] = call_here()
            except BaseException as e:
                box["error"] = e
        t = threading.Thread(target=target)
        t.start()
        t.join()
        if "error" in box:
            raise box["error"]
        return box["result"]
""")

# Unlimited: the baseline address space before the call, the peak after it,
# and the result.
BASELINE = PRELUDE + textwrap.dedent("""
    base = vm("VmSize")
    np.save(out, call())
    print(base, vm("VmPeak"))
""")

LIMITED = PRELUDE + textwrap.dedent("""
    unlimited = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (limit, unlimited[1]))
    try:
        call()
        outcome = "result"
    except MemoryError:
        outcome = "MemoryError"
    except RuntimeError as e:  # the interpreter's own, before any call
        if kind != "solve_in_new_thread" or "can't start new thread" not in str(e):
            raise
        outcome = "no thread"
    resource.setrlimit(resource.RLIMIT_AS, unlimited)
    np.save(out, call())
    print(outcome)
""")

KINDS = ["solve", "solve_after_small_solve", "solve_in_new_thread", "batch_multiplicative_gmres"]
# MiB above the baseline (where the pool starts its workers, and the first
# allocations of the build), then fractions of the way to the peak.
OFFSETS_MIB = [0, 4, 8, 12, 16, 24, 32, 40, 48, 56, 64, 80, 100, 130]
FRACTIONS = [0.3, 0.5, 0.7, 0.9]


def run_child(code, *args):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env.pop("VEXAL_NUM_THREADS", None)
    try:
        proc = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env, capture_output=True,
                              text=True, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, f"no end within {CHILD_TIMEOUT} s (hang)"
    return proc.returncode, proc.stdout.strip() + proc.stderr[-2000:]


@pytest.mark.parametrize("kind", KINDS)
def test_call_under_address_space_limit_ends_in_result_or_memory_error(kind, tmp_path):
    rc, text = run_child(BASELINE, kind, 0, tmp_path / "reference.npy")
    assert rc == 0, text
    base, peak = map(int, text.split()[:2])
    reference = np.load(tmp_path / "reference.npy")
    limits = sorted({base + (m << 20) for m in OFFSETS_MIB} | {int(base + f * (peak - base)) for f in FRACTIONS})

    def limited(i_limit):
        i, limit = i_limit
        return limit, tmp_path / f"after_{i}.npy", run_child(LIMITED, kind, limit, tmp_path / f"after_{i}.npy")

    with ThreadPoolExecutor(max_workers=min(4, max(2, len(os.sched_getaffinity(0)) // 2))) as ex:
        runs = list(ex.map(limited, enumerate(limits)))
    outcomes = []
    for limit, after, (rc, text) in runs:
        where = f"limit {limit >> 20} MiB (baseline {base >> 20} MiB, peak {peak >> 20} MiB)"
        assert rc == 0, f"{where}: exit {rc}: {text}"
        assert text.splitlines()[0] in ("result", "MemoryError", "no thread"), f"{where}: {text}"
        demeaned = np.load(after)
        assert np.linalg.norm(demeaned - reference) <= 1e-10 * np.linalg.norm(reference), where
        outcomes.append(text.splitlines()[0])
    # The table reaches below and above what the call needs.
    assert "MemoryError" in outcomes
