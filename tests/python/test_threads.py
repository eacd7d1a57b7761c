"""Many Python threads on one Solver at once: every mix of solve, solve_batch,
preconditioner(), pickling and FePreconditioner.apply finishes and gives the
answers of the same calls made one at a time. Each scenario runs in a child
process under a time limit, so that a deadlock fails the test instead of
hanging the run."""
import os
import textwrap

import pytest

from test_process import run_python

SANITIZED = os.environ.get("VEXAL_SANITIZED") == "1"

KINDS = ["Multiplicative", "Additive"]

# Shared by the children: the comparison of two solves. A multiplicative
# Solver below 10,000 observations sums in one order whatever the threads
# do, so its answers repeat bit for bit; the additive sweep groups its sums by
# the pool's timing, and so does D'W·v above 10,000 observations.
COMMON = textwrap.dedent("""
    import pickle, threading, time, numpy as np, vexal

    def close(a, b, rel):
        return np.linalg.norm(a - b) <= rel * max(np.linalg.norm(b), 1e-300)

    def same_solve(got, want, exact):
        if exact:
            return (np.array_equal(got.x, want.x) and np.array_equal(got.demeaned, want.demeaned)
                    and (got.iterations, got.converged, got.residual)
                    == (want.iterations, want.converged, want.residual))
        return got.converged and close(got.demeaned, want.demeaned, 1e-9)

    def same_column(batch, j, want, exact):
        if exact:
            return (np.array_equal(batch.x[:, j], want.x) and np.array_equal(batch.demeaned[:, j], want.demeaned)
                    and (batch.iterations[j], batch.converged[j], batch.residual[j])
                    == (want.iterations, want.converged, want.residual))
        return batch.converged[j] and close(batch.demeaned[:, j], want.demeaned, 1e-9)
""")


@pytest.mark.parametrize("kind", KINDS)
def test_solve_beside_solve_batch_of_one_solver(kind):
    """One thread solves batches of 16 columns while another solves single
    responses on the same GMRES Solver (100,000 rows, levels 5,000 / 500 /
    20). The single solves once waited forever for the pool while holding
    the multiplicative preconditioner's lock that every batch column was
    blocked on."""
    batches = 2 if SANITIZED else 9
    code = COMMON + textwrap.dedent(f"""
        rng = np.random.default_rng(0)
        n = 100_000
        cats = np.asfortranarray(np.stack([rng.integers(0, 5000, n), rng.integers(0, 500, n),
                                           rng.integers(0, 20, n)], 1).astype(np.uint32))
        y = rng.standard_normal(n)
        s = vexal.Solver(cats, config=vexal.GMRES(), preconditioner=vexal.Preconditioner.{kind})
        want = s.solve(y)
        Y = np.column_stack([y] * 16)
        bad = []

        def batches():
            for _ in range({batches}):
                b = s.solve_batch(Y)
                bad.extend(j for j in range(16) if not same_column(b, j, want, False))

        t = threading.Thread(target=batches)
        t.start()
        singles = 0
        while t.is_alive() or singles == 0:
            if not same_solve(s.solve(y), want, False):
                bad.append("single")
            singles += 1
        t.join()
        assert not bad, bad
        print(singles)
    """)
    assert int(run_python(code, timeout=120)) >= 1


@pytest.mark.parametrize("kind", KINDS)
def test_mixed_calls_from_many_threads(kind):
    """Twelve threads for a few seconds: solve, solve_batch, preconditioner()
    with apply of the copy, pickling of it, and apply of one FePreconditioner
    shared by two threads. Every answer equals (multiplicative) or matches
    (additive) the answer of the same call made alone."""
    seconds = 1.5 if SANITIZED else 3.0
    exact = kind == "Multiplicative"
    code = COMMON + textwrap.dedent(f"""
        exact = {exact}
        rng = np.random.default_rng(3)
        n = 8000
        cats = np.asfortranarray(np.stack([rng.integers(0, 400, n), rng.integers(0, 60, n),
                                           rng.integers(0, 8, n)], 1).astype(np.uint32))
        responses = [rng.standard_normal(n) for _ in range(4)]
        s = vexal.Solver(cats, config=vexal.GMRES(), preconditioner=vexal.Preconditioner.{kind})
        want = [s.solve(r) for r in responses]
        Y = np.column_stack(responses)
        v = rng.standard_normal(s.n_dofs)
        shared = s.preconditioner()
        want_apply = shared.apply(v)
        want_bytes = pickle.dumps(shared)

        def same_apply(got):
            return np.array_equal(got, want_apply) if exact else close(got, want_apply, 1e-12)

        def solves(k):
            if not same_solve(s.solve(responses[k % 4]), want[k % 4], exact):
                return "solve"

        def batches(k):
            b = s.solve_batch(Y)
            if not all(same_column(b, j, want[j], exact) for j in range(4)):
                return "solve_batch"

        def copies(k):
            if not same_apply(s.preconditioner().apply(v)):
                return "preconditioner().apply"

        def pickles(k):
            if pickle.dumps(s.preconditioner()) != want_bytes:
                return "pickle.dumps"

        def shared_applies(k):
            if not same_apply(shared.apply(v)):
                return "shared apply"

        roles = [solves] * 4 + [batches] * 3 + [copies] * 2 + [pickles, shared_applies, shared_applies]
        deadline = time.monotonic() + {seconds}
        bad, calls = [], [0] * len(roles)

        def run(i):
            try:
                while time.monotonic() < deadline or calls[i] == 0:
                    failed = roles[i](i)
                    if failed:
                        bad.append(failed)
                    calls[i] += 1
            except BaseException as e:
                bad.append(repr(e))

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(roles))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not bad, bad
        print(min(calls))
    """)
    assert int(run_python(code, timeout=120)) >= 1
