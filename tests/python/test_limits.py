"""Requests too large to serve end in an exception the caller can catch.

Each case runs in a fresh interpreter under an address-space and a CPU-time
limit (``resource.setrlimit``): the request must raise its exception within
seconds, without the kernel or the allocator ending the process, and the same
process must then solve a small problem correctly.
"""

import os
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("vexal")
resource = pytest.importorskip("resource")  # POSIX only

# The sanitizers reserve terabytes of shadow address space, which no
# address-space limit leaves room for.
pytestmark = pytest.mark.skipif(
    os.environ.get("VEXAL_SANITIZED") == "1", reason="sanitizer shadow memory does not fit an address-space limit"
)

# Address space of the child: far below what the refused requests would need
# (tens of GiB and more), well above what a small solve uses.
ADDRESS_SPACE = 4 << 30
CPU_SECONDS = 60
WALL_SECONDS = 120
# How long the refused request itself may take.
FAIL_WITHIN = 20.0

PRELUDE = """
import resource, sys, time
import numpy as np
import vexal

resource.setrlimit(resource.RLIMIT_AS, ({address_space}, {address_space}))
resource.setrlimit(resource.RLIMIT_CPU, ({cpu}, {cpu}))

def design(n_obs, levels, seed):
    rng = np.random.default_rng(seed)
    categories = np.stack([rng.integers(0, levels, n_obs), rng.integers(0, levels, n_obs)], axis=1)
    return np.asfortranarray(categories, dtype=np.uint32), rng.standard_normal(n_obs)

def dense_residual(categories, y):
    n_obs = categories.shape[0]
    columns = []
    for f in range(categories.shape[1]):
        dummies = np.zeros((n_obs, int(categories[:, f].max()) + 1))
        dummies[np.arange(n_obs), categories[:, f]] = 1.0
        columns.append(dummies)
    d = np.hstack(columns)
    x, *_ = np.linalg.lstsq(d, y, rcond=None)
    return y - d @ x

def small_solve_is_correct():
    categories, y = design(300, 12, 1)
    result = vexal.solve(categories, y, config=vexal.GMRES(tol=1e-10))
    assert result.converged
    assert np.allclose(result.demeaned, dense_residual(categories, y), atol=1e-7)

def expect(exc_type, fragment, request):
    start = time.monotonic()
    try:
        request()
    except exc_type as e:
        elapsed = time.monotonic() - start
        assert fragment in str(e), f"{{e!r}} lacks {{fragment!r}}"
        assert elapsed < {fail_within}, f"took {{elapsed:.1f}} s"
    else:
        raise AssertionError(f"no {{exc_type.__name__}}")
"""


def run_case(body):
    code = PRELUDE.format(
        address_space=ADDRESS_SPACE, cpu=CPU_SECONDS, fail_within=FAIL_WITHIN
    ) + textwrap.dedent(body) + "\nsmall_solve_is_correct()\nprint('OK')\n"
    proc = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=WALL_SECONDS,
    )
    assert proc.returncode == 0, (
        f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    )
    assert proc.stdout.strip().endswith("OK")


U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1

CASES = {
    # Sampling 2^32 - 1 partners per neighbour on 50,000 rows: the draw
    # count is refused before anything is sampled.
    "approx_schur_split_huge": """
        categories, y = design(50_000, 2_000, 2)
        local = vexal.SchurComplement(approx_schur=vexal.ApproxSchurConfig(split=%d))
        expect(ValueError, "numeric overflow: subdomain ",
               lambda: vexal.solve(categories, y, preconditioner=vexal.AdditiveSchwarz(local)))
        expect(ValueError, "sampled Schur complement would draw",
               lambda: vexal.Solver(categories, preconditioner=vexal.AdditiveSchwarz(local)))
    """ % U32_MAX,
    # The factorisation's ordering would need 2·n·k + 1 buckets.
    "tanrel_split_huge": """
        categories, y = design(50_000, 2_000, 3)
        local = vexal.SchurComplement(tanrel=vexal.TanrelConfig(split=%d))
        expect(ValueError, "split_merge %d is too large",
               lambda: vexal.solve(categories, y, preconditioner=vexal.AdditiveSchwarz(local)))
    """ % (U32_MAX, U32_MAX),
    # No GMRES workspace of 2^64 - 1 steps can exist. The message names the
    # workspace, its size and its shape.
    "gmres_workspace_impossible": """
        categories, y = design(5_000, 200, 4)
        n_dofs = int(categories[:, 0].max()) + int(categories[:, 1].max()) + 2
        config = vexal.GMRES(restart=%d, maxiter=%d)
        text = ("Unable to allocate 2.72e+39 bytes for the GMRES workspace "
                "(18446744073709551615 steps, n_dofs %%d)" %% n_dofs)
        expect(MemoryError, text, lambda: vexal.solve(categories, y, config=config))
        solver = vexal.Solver(categories, config=config)
        expect(MemoryError, text, lambda: solver.solve(y))
        # The same restart with a bounded maxiter is served.
        served = vexal.solve(categories, y, config=vexal.GMRES(restart=%d, maxiter=500))
        assert served.converged
    """ % (U64_MAX, U64_MAX, U64_MAX),
    # A workspace whose size exists but not in memory: 10^9 steps, whose
    # Hessenberg matrix alone takes 8·10^18 bytes.
    "gmres_workspace_beyond_memory": """
        categories, y = design(5_000, 200, 4)
        n_dofs = int(categories[:, 0].max()) + int(categories[:, 1].max()) + 2
        config = vexal.GMRES(restart=10**9, maxiter=10**9)
        text = "Unable to allocate 6.94 EiB for the GMRES workspace (1000000000 steps, n_dofs %d)" % n_dofs
        expect(MemoryError, text, lambda: vexal.solve(categories, y, config=config))
        expect(MemoryError, text, lambda: vexal.solve_batch(categories, np.column_stack([y, y]), config=config))
    """,
    # Codes up to 2^32 - 3 in one factor and two levels in the other: 2^32
    # DOFs, whose vectors do not fit the address space. Where the size is not
    # known, the message names the call.
    "dof_vectors_beyond_memory": """
        categories, y = design(1_000, 50, 5)
        categories[0, 0] = %d
        categories[:, 1] %%= 2
        expect(MemoryError, "Unable to allocate memory during solve()", lambda: vexal.solve(categories, y))
        expect(MemoryError, "Unable to allocate memory during Solver()", lambda: vexal.Solver(categories))
    """ % (U32_MAX - 2),
    # Arguments broadcast to 2^33 rows take no memory, but their copies would
    # take 64 GiB each: refused in NumPy's words, naming shape and type.
    "argument_copies_beyond_memory": """
        rows = 2**33
        codes = np.broadcast_to(np.zeros((1, 2), np.uint32), (rows, 2))
        column = np.broadcast_to(np.zeros(1), (rows,))
        codes_text = "Unable to allocate 64.00 GiB for an array with shape (8589934592, 2) and data type uint32"
        expect(MemoryError, codes_text, lambda: vexal.solve_batch(codes, np.empty((rows, 0))))
        expect(MemoryError, codes_text, lambda: vexal.Solver(codes))
        expect(MemoryError, "Unable to allocate 64.00 GiB for an array with shape (8589934592,) and data type float64",
               lambda: vexal.solve(codes, column))
        expect(MemoryError, "Unable to allocate 64.00 GiB for an array with shape (8589934592,) and data type float64",
               lambda: vexal.Solver(codes, weights=column))
    """,
    # One more level than u32 DOF indices address: a clear error.
    "dof_count_beyond_u32": """
        categories, y = design(1_000, 50, 6)
        categories[0, 0] = %d
        expect(ValueError, "numeric overflow: ", lambda: vexal.solve(categories, y))
    """ % U32_MAX,
    # A design without factors bounds its row count by nothing: 2^60 rows
    # are neither walked nor stored, on every road.
    "no_factors_absurd_rows": """
        cats = np.empty((2**60, 0), np.uint32)
        for config in (vexal.CG(), vexal.GMRES(), vexal.CG(operator=vexal.OperatorRepr.Explicit),
                       vexal.GMRES(operator=vexal.OperatorRepr.Explicit)):
            for pc in (vexal.Preconditioner.Additive, vexal.Preconditioner.Multiplicative,
                       vexal.Preconditioner.Off):
                if isinstance(config, vexal.CG) and pc == vexal.Preconditioner.Multiplicative:
                    continue
                start = time.monotonic()
                solver = vexal.Solver(cats, config, preconditioner=pc)
                assert time.monotonic() - start < %r, (config, pc)
        start = time.monotonic()
        batch = vexal.solve_batch(np.empty((2**58, 0), np.uint32), np.empty((2**58, 0)))
        assert batch.x.shape == (0, 0) and time.monotonic() - start < %r
    """ % (FAIL_WITHIN, FAIL_WITHIN),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_request_fails_cleanly_and_process_stays_usable(name):
    run_case(CASES[name])


# A child forked while another thread is inside a multiplicative solve on a
# shared Solver inherits the preconditioner's locks held. In the child, at
# once and without hanging: a copy of that preconditioner (preconditioner())
# raises the updater lock's synchronization failure as ValueError, or succeeds
# when the fork fell between applies, and then pickles; a solve on the Solver
# raises the apply's synchronization failure or is correct; a fresh
# multiplicative Solver builds, copies, pickles and solves correctly. Several
# forks, so that both outcomes occur.
FORK_CASE = """
    import os, pickle, re, threading
    categories, y = design(60_000, 3_000, 7)
    config = vexal.GMRES(tol=1e-12, maxiter=400)
    solver = vexal.Solver(categories, config=config, preconditioner=vexal.MultiplicativeSchwarz())
    reference = solver.solve(y).demeaned
    stop = threading.Event()
    def keep_solving():
        while not stop.is_set():
            solver.solve(y)
    worker = threading.Thread(target=keep_solving)
    worker.start()

    def copy_and_pickle(s):
        try:
            p = s.preconditioner()
        except ValueError as e:
            assert str(e) == "synchronization failure at multiplicative.updater.lock", repr(e)
            return
        try:
            data = pickle.dumps(p)
        except RuntimeError as e:
            assert str(e) == "failed to serialize preconditioner", repr(e)
            return
        return pickle.loads(data)

    def in_child():
        copy_and_pickle(solver)
        try:
            result = solver.solve(y)
            assert result.converged and np.allclose(result.demeaned, reference, rtol=0, atol=1e-8)
        except ValueError as e:
            assert re.fullmatch(r"operator apply failed: synchronization failure at "
                                r"multiplicative\\.(scratch|updater)\\.lock", str(e)), repr(e)
        small_solve_is_correct()
        small, small_y = design(300, 12, 1)
        fresh = vexal.Solver(small, config=config, preconditioner=vexal.MultiplicativeSchwarz())
        loaded = copy_and_pickle(fresh)
        result = vexal.Solver(small, config=config, preconditioner=loaded).solve(small_y)
        assert result.converged
        assert np.allclose(result.demeaned, dense_residual(small, small_y), atol=1e-7)

    try:
        for _ in range(4):
            time.sleep(0.3)
            pid = os.fork()
            if pid == 0:
                import signal
                signal.alarm(30)  # a hang ends the child by signal
                code = 0
                try:
                    in_child()
                except BaseException as e:
                    print(repr(e), file=sys.stderr)
                    code = 1
                os._exit(code)
            _, status = os.waitpid(pid, 0)
            assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    finally:
        stop.set()
        worker.join()
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_during_a_multiplicative_solve_does_not_hang():
    run_case(FORK_CASE)
