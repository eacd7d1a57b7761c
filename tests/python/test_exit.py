"""A program that ends while daemon threads are inside calls of the module
exits as it would without them: status 0, no report, no abort."""
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import sys, threading, time
    import numpy as np, vexal
    kind, n = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(0)
    cats = np.asfortranarray(np.stack([rng.integers(0, max(2, n // 20), n), rng.integers(0, 50, n)],
                                      1).astype(np.uint32))
    y = rng.standard_normal(n)
    Y = np.asfortranarray(np.stack([y, 2 * y, y + 1], 1))
    solver = vexal.Solver(cats)
    calls = {
        "solve": lambda: vexal.solve(cats, y),
        "solve_batch": lambda: vexal.solve_batch(cats, Y),
        "Solver": lambda: vexal.Solver(cats, vexal.GMRES(),
                                       preconditioner=vexal.Preconditioner.Multiplicative),
        "Solver.solve": lambda: solver.solve(y),
        "Solver.solve_batch": lambda: solver.solve_batch(Y),
    }
    started = threading.Barrier(3)
    if kind == "ThreadPool":
        # Its workers are daemon threads: leaving the block after the first
        # result leaves the others inside their solves.
        from multiprocessing.pool import ThreadPool
        with ThreadPool(4) as pool:
            for _ in pool.imap_unordered(lambda _: calls["solve"](), range(8)):
                break
    else:
        def loop():
            started.wait()
            while True:
                calls[kind]()
        for _ in range(2):
            threading.Thread(target=loop, daemon=True).start()
        started.wait()
        time.sleep(0.3)
    print("end of program", flush=True)
""")


@pytest.mark.parametrize("n", [2_000, 100_000])
@pytest.mark.parametrize("kind", ["solve", "solve_batch", "Solver", "Solver.solve", "Solver.solve_batch",
                                  "ThreadPool"])
def test_program_ends_with_daemon_threads_inside_calls(kind, n):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, kind, str(n)], env=env, capture_output=True,
                              text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the program did not end within 120 s", pytrace=False)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "end of program\n"
    assert "vexal" not in proc.stderr, proc.stderr
