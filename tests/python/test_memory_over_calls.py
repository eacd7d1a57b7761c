"""Memory that a call's work frees on the pool's threads goes back: what the
process holds after many calls does not grow with the worker count nor call
after call, and repeated calls under a limit on data keep succeeding.

The C library keeps what a thread frees in that thread's own heap; work that
lands on another worker each call (the approximate factorisation) once left
its peak behind in every worker's heap in turn. Each case runs in a child
process under a time limit."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest
from conftest import VM_SOURCE

pytestmark = pytest.mark.skipif(os.environ.get("VEXAL_SANITIZED") == "1",
                                reason="the sanitizer runtime keeps freed memory in quarantine and reserves "
                                       "terabytes of address space")

CHILD_TIMEOUT = 120

# A 3-factor problem solved `calls` times, weights on every other call.
PRELUDE = VM_SOURCE + textwrap.dedent("""
    import resource, sys, numpy as np, vexal


    n, calls, road = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = np.random.default_rng(0)
    cats = np.asfortranarray(np.column_stack([rng.integers(0, n // 10, n), rng.integers(0, n // 100, n),
                                              rng.integers(0, 50, n)]).astype(np.uint32))
    y = rng.standard_normal(n)
    w = rng.uniform(0.5, 3.5, n)
    Y = np.asfortranarray(np.column_stack([y, 2 * y]))

    def call(i):
        weights = w if i % 2 else None
        if road == "multiplicative":
            return vexal.solve(cats, y, config=vexal.GMRES(), weights=weights,
                               preconditioner=vexal.Preconditioner.Multiplicative)
        if road == "batch":
            return vexal.solve_batch(cats, Y, weights=weights)
        return vexal.solve(cats, y, weights=weights)

    def converged(result):
        return np.all(result.converged)
""")

# Resident set (bytes) after the middle and the last call.
RESIDENT = PRELUDE + textwrap.dedent("""
    middle = None
    for i in range(calls):
        assert converged(call(i))
        if i + 1 == calls // 2:
            middle = vm("VmRSS:")
    print(middle, vm("VmRSS:"))
""")

# Every call under RLIMIT_DATA = VmData + 200 MiB, set once the pool runs.
UNDER_DATA_LIMIT = PRELUDE + textwrap.dedent("""
    vexal.solve(cats[:100], y[:100])
    resource.setrlimit(resource.RLIMIT_DATA, (vm("VmData:") + (200 << 20), resource.RLIM_INFINITY))
    outcomes = []
    for i in range(calls):
        try:
            call(i)
            outcomes.append("result")
        except MemoryError:
            outcomes.append("MemoryError")
    print(" ".join(outcomes))
""")


def run_child(code, threads, n, calls, road="additive"):
    env = dict(os.environ, VEXAL_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", code, str(n), str(calls), road], env=env, capture_output=True,
                          text=True, timeout=CHILD_TIMEOUT, cwd="/")
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout.split()


@pytest.mark.parametrize("road", ["additive", "multiplicative", "batch"])
def test_resident_memory_does_not_grow_with_workers_or_calls(road):
    # 30 calls of a 200,000-row solve at 32 workers against one thread. With
    # the threads' heaps keeping what the calls freed, the workers once held
    # 3.6 times the one-thread figure after the last call, 29 % more than
    # after the 15th; later the multiplicative preconditioner's Gramian and
    # per-pair tables, made on the workers, still stayed behind in their
    # heaps (326 MiB against 99).
    with ThreadPoolExecutor(max_workers=2) as ex:
        one, many = ex.map(lambda t: [int(v) for v in run_child(RESIDENT, t, 200_000, 30, road)], (1, 32))
    mib = lambda b: f"{b / 2**20:.0f} MiB"  # noqa: E731
    assert many[1] <= 2 * one[1], (mib(one[1]), mib(many[1]))
    assert many[1] <= 1.25 * many[0], (mib(many[0]), mib(many[1]))


def test_repeated_calls_under_a_data_limit_succeed():
    # 200 MiB of room for 12 calls of a 200,000-row solve at 8 workers: all
    # succeeded with one thread, while with 8 the memory the workers' heaps
    # kept made every call after the first few raise MemoryError.
    outcomes = run_child(UNDER_DATA_LIMIT, 8, 200_000, 12)
    assert outcomes == ["result"] * 12, outcomes
