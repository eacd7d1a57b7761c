"""Behaviour that needs a process of its own: the pool's VEXAL_NUM_THREADS
setting, and requests too large for memory ending in MemoryError with the
interpreter alive."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

SANITIZED = os.environ.get("VEXAL_SANITIZED") == "1"

WORKLOAD = textwrap.dedent("""
    import os, numpy as np, vexal
    rng = np.random.default_rng(0)
    n = 100_000
    cats = np.asfortranarray(np.stack([rng.integers(0, 5000, n), rng.integers(0, 3000, n),
                                       rng.integers(0, 20, n)], 1).astype(np.uint32))
    y = rng.standard_normal(n)
    def threads_after_solves():
        for _ in range(3):
            assert vexal.solve(cats, y).converged
        return len(os.listdir("/proc/self/task"))
""")


def run_python(code, env_extra=None, timeout=300):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env.pop("VEXAL_NUM_THREADS", None)
    env.update(env_extra or {})
    try:
        proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child process did not finish within {timeout} s (deadlock?)", pytrace=False)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def usable_cpus():
    return len(os.sched_getaffinity(0))


# The pool's thread counts are the same under the sanitizers; their runs only cost time there.
pool_setting = pytest.mark.skipif(SANITIZED, reason="covered by the plain run")


@pool_setting
@pytest.mark.parametrize("setting,bound", [("1", 1), ("3", 3), ("12", 12)])
def test_num_threads_sets_worker_count(setting, bound):
    count = int(run_python(WORKLOAD + "print(threads_after_solves())", {"VEXAL_NUM_THREADS": setting}))
    assert 1 <= count <= bound
    if bound == 1:
        assert count == 1


@pool_setting
@pytest.mark.parametrize("setting", ["0", "-2", "abc", "2.5", " 3", "+3", ""])
def test_num_threads_other_values_ignored(setting):
    if usable_cpus() < 2:
        pytest.skip("one CPU: the default pool has one thread as well")
    count = int(run_python(WORKLOAD + "print(threads_after_solves())", {"VEXAL_NUM_THREADS": setting}))
    assert count > 1


def solve_in_child(setting, path, address_space=None):
    """Thread count after three solves with VEXAL_NUM_THREADS = setting (under
    an address-space limit if given); the demeaned response goes to path."""
    code = WORKLOAD + textwrap.dedent(f"""
        import resource
        if {address_space!r}:
            resource.setrlimit(resource.RLIMIT_AS, ({address_space!r}, {address_space!r}))
        count = threads_after_solves()
        np.save({str(path)!r}, vexal.solve(cats, y).demeaned)
        print(count)
    """)
    return int(run_python(code, {"VEXAL_NUM_THREADS": setting}, timeout=60))


@pytest.fixture(scope="module")
def one_thread_demeaned(tmp_path_factory):
    path = tmp_path_factory.mktemp("one") / "demeaned.npy"
    assert solve_in_child("1", path) == 1
    return np.load(path)


@pool_setting
@pytest.mark.parametrize("setting,address_space", [
    ("5000", None), ("2147483647", None), ("99999999999", None), ("1000000", 8 * 2**30)])
def test_num_threads_beyond_the_machine_is_capped(setting, address_space, one_thread_demeaned, tmp_path):
    """A count the machine cannot serve once started thousands of threads,
    spun for good or ended the process; it is capped at four times the
    usable CPUs, and the solves go on as with one thread."""
    if address_space and usable_cpus() > 32:
        pytest.skip("the threads of this many CPUs need more address space than the limit")
    cap = 4 * usable_cpus()
    count = solve_in_child(setting, tmp_path / "demeaned.npy", address_space)
    assert 2 <= count <= cap
    demeaned = np.load(tmp_path / "demeaned.npy")
    assert np.linalg.norm(demeaned - one_thread_demeaned) <= 1e-10 * np.linalg.norm(one_thread_demeaned)


@pool_setting
def test_num_threads_read_once_when_pool_starts():
    if usable_cpus() < 2:
        pytest.skip("one CPU")
    code = WORKLOAD + textwrap.dedent("""
        first = threads_after_solves()
        os.environ["VEXAL_NUM_THREADS"] = "1"
        print(first, threads_after_solves())
    """)
    first, second = map(int, run_python(code).split())
    assert first > 1 and second == first


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves more address space than the limit")
def test_impossible_size_is_memory_error_and_process_lives_on():
    """A level code of 2**32 - 1 makes 2**32 degrees of freedom: the DOF-length
    vectors cannot be allocated under the address-space limit."""
    code = textwrap.dedent("""
        import resource, numpy as np, vexal
        resource.setrlimit(resource.RLIMIT_AS, (6 * 2**30, 6 * 2**30))
        huge = np.asfortranarray(np.array([[0], [2**32 - 1], [5]], np.uint32))
        for call in (lambda: vexal.solve(huge, np.ones(3)),
                     lambda: vexal.solve_batch(huge, np.ones((3, 2)))):
            try:
                call()
                raise SystemExit("no error")
            except MemoryError:
                pass
        cats = np.asfortranarray(np.array([[0, 0], [0, 1], [1, 0], [1, 1], [2, 1]], np.uint32))
        y = np.array([1.0, 2.0, 3.0, 4.0, 6.0])
        r = vexal.solve(cats, y, vexal.CG(tol=1e-12))
        print(r.converged, float(np.abs(r.demeaned).max()))
    """)
    converged, _ = run_python(code, timeout=120).split()
    assert converged == "True"


def test_impossible_krylov_workspace_stops_the_call_not_the_process():
    """GMRES with restart and maxiter of 2**64 - 1 asks for a workspace no
    machine has. The call ends in MemoryError; the interpreter then solves on."""
    code = textwrap.dedent("""
        import numpy as np, vexal
        cats = np.asfortranarray(np.array([[0, 0], [0, 1], [1, 0], [1, 1], [2, 1]], np.uint32))
        y = np.array([1.0, 2.0, 3.0, 4.0, 6.0])
        try:
            vexal.solve(cats, y, vexal.GMRES(restart=2**64 - 1, maxiter=2**64 - 1))
            print("no-error")
        except MemoryError:
            print("MemoryError")
        print(vexal.solve(cats, y, vexal.GMRES(tol=1e-12)).converged)
    """)
    assert run_python(code, timeout=120).split() == ["MemoryError", "True"]
