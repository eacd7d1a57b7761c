"""A fork at any moment of the process's first call, while another thread
starts the pool, leaves a child whose calls work (serially, or on a pool of
its own when the fork came before the parent's). The children once waited
for good on the start-up that the parent's thread had in progress."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

pytestmark = pytest.mark.skipif(os.environ.get("VEXAL_SANITIZED") == "1",
                                reason="covered by the plain run; the sanitizers make the start-up slow")

CHILD_TIMEOUT = 60

# One thread makes the first call; the main thread forks `delay` seconds
# later, and the child solves under an alarm. Prints how the child ended.
SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading, time, numpy as np, vexal
    n = 20000
    rng = np.random.default_rng(0)
    cats = np.asfortranarray(np.column_stack([rng.integers(0, 2000, n), rng.integers(0, 200, n)])
                             .astype(np.uint32))
    y = rng.standard_normal(n)
    delay = float(sys.argv[1])
    r, w = os.pipe()
    t = threading.Thread(target=lambda: vexal.solve(cats, y))
    t.start()
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < delay:
        pass
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        demeaned = vexal.solve(cats, y).demeaned
        os.write(w, demeaned.tobytes())
        os._exit(0)
    os.close(w)
    got = b""
    while chunk := os.read(r, 1 << 20):
        got += chunk
    _, status = os.waitpid(pid, 0)
    t.join()
    want = vexal.solve(cats, y).demeaned
    if os.WIFSIGNALED(status):
        print("hang" if os.WTERMSIG(status) == signal.SIGALRM else f"signal {os.WTERMSIG(status)}")
    elif os.WEXITSTATUS(status) != 0 or len(got) != want.nbytes:
        print(f"exit {os.WEXITSTATUS(status)}")
    else:
        demeaned = np.frombuffer(got)
        print("ok" if np.linalg.norm(demeaned - want) <= 1e-10 * np.linalg.norm(want) else "wrong result")
""")


def fork_after(delay):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env.pop("VEXAL_NUM_THREADS", None)
    try:
        proc = subprocess.run([sys.executable, "-c", SCRIPT, str(delay)], env=env, capture_output=True, text=True,
                              timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        return delay, f"no end within {CHILD_TIMEOUT} s"
    return delay, proc.stdout.strip() if proc.returncode == 0 else f"parent exit {proc.returncode}: {proc.stderr[-500:]}"


def test_forks_during_the_first_call_leave_working_children():
    delays = [i * 1e-4 for i in range(21)] * 2  # 0 to 2 ms into the first call
    with ThreadPoolExecutor(max_workers=min(4, max(2, len(os.sched_getaffinity(0)) // 2))) as ex:
        outcomes = list(ex.map(fork_after, delays))
    bad = [(f"{d * 1e3:.1f} ms", o) for d, o in outcomes if o != "ok"]
    assert not bad, bad
