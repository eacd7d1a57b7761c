"""The pool under limits that leave room for some but not all of its workers:
on threads (RLIMIT_NPROC, as `ulimit -u` or a container's limit on tasks
set), on data (RLIMIT_DATA, which counts thread stacks) and on address space
(RLIMIT_AS). A first call under the limit starts only the workers that can
really start, and ends with its result or MemoryError, never an abort; with
the limit lifted, the next call gives the unlimited result. Under an
address-space limit the workers leave the work its room.

Each case runs in a child process under a time limit. The limits are set from
the child's own use (its threads, VmData, VmSize), so that they fall where the
workers start on any machine."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from conftest import VM_SOURCE

pytestmark = pytest.mark.skipif(os.environ.get("VEXAL_SANITIZED") == "1",
                                reason="the sanitizer runtime reserves terabytes of address space and "
                                       "threads of its own")

CHILD_TIMEOUT = 60
# Users with no process of their own: the limit on threads counts every
# thread of the user, and root is exempt from it. One user per child, so that
# children running side by side do not share a count. The child switches to
# it once the interpreter and the package are loaded (they may lie where only
# root can read).
FIRST_UID = 62000

PRELUDE = VM_SOURCE + textwrap.dedent("""
    import os, resource, sys, numpy as np, vexal


    def threads():
        return len(os.listdir("/proc/self/task"))

    n = int(sys.argv[2])
    rng = np.random.default_rng(0)
    cats = np.asfortranarray(np.stack([rng.integers(0, L, n) for L in (n // 20, n // 200, 20)], 1)
                             .astype(np.uint32))
    y = rng.standard_normal(n)
    w = rng.uniform(0.5, 2.0, n)
    kind, extra, out = sys.argv[1], int(sys.argv[3]), sys.argv[4]
    if len(sys.argv) > 5:
        uid = int(sys.argv[5])
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
        except OSError as e:  # no such user in this user namespace, or no right to switch
            print("no-user", e)
            sys.exit(0)

    def call():
        return vexal.solve(cats, y, weights=w).demeaned

    def attempt():
        try:
            call()
            return "result"
        except MemoryError:
            return "MemoryError"
""")

# Unlimited: the result, and the child's use before its first call.
REFERENCE = PRELUDE + textwrap.dedent("""
    base = vm("VmSize")
    np.save(out, call())
    print(base, vm("VmPeak"))
""")

# Two calls under the limit (extra: threads, or MiB of data or address space
# above what the child uses), then one with the limit lifted.
LIMITED = PRELUDE + textwrap.dedent("""
    resource_id, used = {"threads": (resource.RLIMIT_NPROC, threads()),
                         "data": (resource.RLIMIT_DATA, vm("VmData")),
                         "address space": (resource.RLIMIT_AS, vm("VmSize"))}[kind]
    unlimited = resource.getrlimit(resource_id)
    resource.setrlimit(resource_id, (used + (extra if kind == "threads" else extra << 20), unlimited[1]))
    outcomes = [attempt(), attempt()]
    count = threads()
    resource.setrlimit(resource_id, unlimited)
    np.save(out, call())
    print(count, *outcomes)
""")


def run_child(code, args, env_extra=None):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    env.pop("VEXAL_NUM_THREADS", None)
    env.update(env_extra or {})
    try:
        proc = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env, capture_output=True,
                              text=True, timeout=CHILD_TIMEOUT, cwd="/")
    except subprocess.TimeoutExpired:
        return None, f"no end within {CHILD_TIMEOUT} s (hang)"
    return proc.returncode, proc.stdout.strip() + proc.stderr[-2000:]


@pytest.fixture
def shared_dir():
    """A directory every user may write to (the children of other users save
    their results there)."""
    path = tempfile.mkdtemp(prefix="vexal-limits-")
    os.chmod(path, 0o777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def usable_cpus():
    return len(os.sched_getaffinity(0))


# Per kind: the problem size, and the limits (threads, or MiB above the use)
# from below the first worker to beyond the last.
SWEEPS = {
    "threads": (200_000, list(range(0, 10))),
    "data": (50_000, [4, 8, 12, 16, 20, 24, 30, 40, 60, 100, 200]),
    "address space": (50_000, [16, 40, 80, 120, 160, 240, 320, 480, 640]),
}


@pytest.mark.parametrize("kind", list(SWEEPS))
def test_limit_that_lets_some_workers_start_ends_in_result_or_memory_error(kind, shared_dir):
    if usable_cpus() < 2:
        pytest.skip("one CPU: the pool has no workers to start")
    n, extras = SWEEPS[kind]
    if kind == "threads" and os.geteuid() != 0:
        pytest.skip("a thread limit that binds needs a user of its own (root is exempt), "
                    "and switching to one needs root")
    reference_path = os.path.join(shared_dir, "reference.npy")
    rc, text = run_child(REFERENCE, [kind, n, 0, reference_path])
    assert rc == 0, text
    reference = np.load(reference_path)

    def limited(i_extra):
        i, extra = i_extra
        path = os.path.join(shared_dir, f"after_{i}.npy")
        user = [FIRST_UID + i] if kind == "threads" else []
        return extra, path, run_child(LIMITED, [kind, n, extra, path, *user])

    with ThreadPoolExecutor(max_workers=min(4, max(2, usable_cpus() // 2))) as ex:
        runs = list(ex.map(limited, enumerate(extras)))
    counts = []
    for extra, path, (rc, text) in runs:
        where = f"{kind} limit {extra} above the use"
        assert rc == 0, f"{where}: exit {rc}: {text}"
        if text.startswith("no-user"):
            pytest.skip(f"cannot switch to a user of its own: {text}")
        count, *outcomes = text.splitlines()[0].split()
        assert all(o in ("result", "MemoryError") for o in outcomes), f"{where}: {text}"
        demeaned = np.load(path)
        assert np.linalg.norm(demeaned - reference) <= 1e-10 * np.linalg.norm(reference), where
        counts.append(int(count))
    # The sweep passes from no worker through some to more.
    assert min(counts) == 1 and len(set(counts)) >= min(3, usable_cpus()), counts


# Children of one user under one limit on threads, set to `extra` threads
# for the user as a whole: they take threads from one another while their
# pools start.
SHARED = PRELUDE + textwrap.dedent("""
    unlimited = resource.getrlimit(resource.RLIMIT_NPROC)
    resource.setrlimit(resource.RLIMIT_NPROC, (extra, unlimited[1]))
    outcomes = [attempt(), attempt()]
    count = threads()
    resource.setrlimit(resource.RLIMIT_NPROC, unlimited)
    np.save(out, call())
    print(count, *outcomes)
""")


@pytest.mark.parametrize("limit", [30, 50])
def test_thread_limit_shared_by_processes_starting_together_never_ends_one(limit, shared_dir):
    """A worker that was just starting could take the calling thread's request
    for threads and start them itself; a failure there, with the threads other
    processes took meanwhile, ended the process."""
    if usable_cpus() < 2:
        pytest.skip("one CPU: the pool has no workers to start")
    if os.geteuid() != 0:
        pytest.skip("a thread limit that binds needs a user of its own (root is exempt), "
                    "and switching to one needs root")
    n = 50_000
    reference_path = os.path.join(shared_dir, "reference.npy")
    rc, text = run_child(REFERENCE, ["threads", n, 0, reference_path])
    assert rc == 0, text
    reference = np.load(reference_path)
    uid = FIRST_UID + 100 + limit

    def child(i):
        path = os.path.join(shared_dir, f"shared_{i}.npy")
        return path, run_child(SHARED, ["threads", n, limit, path, uid])

    with ThreadPoolExecutor(max_workers=12) as ex:
        runs = list(ex.map(child, range(12)))
    for path, (rc, text) in runs:
        assert rc == 0, f"exit {rc}: {text}"
        if text.startswith("no-user"):
            pytest.skip(f"cannot switch to a user of its own: {text}")
        count, *outcomes = text.splitlines()[0].split()
        assert all(o in ("result", "MemoryError") for o in outcomes), text
        demeaned = np.load(path)
        assert np.linalg.norm(demeaned - reference) <= 1e-10 * np.linalg.norm(reference)


ROOM_N = 500_000


@pytest.fixture(scope="module")
def serial_need(tmp_path_factory):
    """The 500,000-row weighted solve with one thread, unlimited: the result,
    and the address space it needs above the process's use before the call."""
    path = str(tmp_path_factory.mktemp("room") / "reference.npy")
    rc, text = run_child(REFERENCE, ["address space", ROOM_N, 0, path], {"VEXAL_NUM_THREADS": "1"})
    assert rc == 0, text
    base, peak = map(int, text.split()[:2])
    return peak - base, np.load(path)


@pytest.mark.parametrize("setting", [None, "32"])
def test_workers_leave_the_work_its_room_under_an_address_space_limit(setting, serial_need, tmp_path):
    """A solve that fits with one thread, with its own need to spare (limit =
    use + 2 x need + 64 MiB), succeeds twice with the default worker count
    and with 32: the workers once took the room the work needed."""
    need, reference = serial_need
    extra_mib = (2 * need >> 20) + 64
    path = str(tmp_path / "after.npy")
    env = {"VEXAL_NUM_THREADS": setting} if setting else None
    rc, text = run_child(LIMITED, ["address space", ROOM_N, extra_mib, path], env)
    assert rc == 0, text
    count, *outcomes = text.splitlines()[0].split()
    assert outcomes == ["result", "result"], f"limit {extra_mib} MiB above the use ({need >> 20} MiB needed): {text}"
    demeaned = np.load(path)
    assert np.linalg.norm(demeaned - reference) <= 1e-10 * np.linalg.norm(reference)


# The first call's start-up under an address-space limit of `extra` MiB above
# the use: how much address space it took, the workers it started, then one
# call of the full problem.
START_UP = PRELUDE + textwrap.dedent("""
    small_cats, small_y = np.asfortranarray(cats[:100]), y[:100].copy()
    before_threads, before = threads(), vm("VmSize")
    unlimited = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (before + (extra << 20), unlimited[1]))
    first = "result"
    try:
        vexal.solve(small_cats, small_y)
    except MemoryError:
        first = "MemoryError"
    taken, workers = vm("VmSize") - before, threads() - before_threads
    outcome = attempt()
    print(first, taken, workers, outcome)
""")


def test_start_up_under_an_address_space_limit_takes_a_third_of_the_room():
    """At every room, the first call's start-up takes at most a third of it
    plus 8 MiB; more room never starts fewer workers; and a process whose
    pool started none solves what the one-thread process solves. A thread's
    first allocation once reserved a malloc arena that outlived it: the pool
    took more than its share, its worker count fell as the room grew, and a
    process left with no worker failed where one thread succeeded."""
    if usable_cpus() < 2:
        pytest.skip("one CPU: the pool has no workers to start")
    n = 200_000
    rooms = [50, 100, 140, 200, 260, 400, 600, 1000]
    settings = ["1", "8", "32"]

    def child(setting_room):
        setting, room = setting_room
        return setting, room, run_child(START_UP, ["address space", n, room, "-"], {"VEXAL_NUM_THREADS": setting})

    with ThreadPoolExecutor(max_workers=min(4, max(2, usable_cpus() // 2))) as ex:
        runs = list(ex.map(child, [(s, r) for s in settings for r in rooms]))
    table = {}
    for setting, room, (rc, text) in runs:
        where = f"{setting} threads, {room} MiB of room"
        assert rc == 0, f"{where}: exit {rc}: {text}"
        first, taken, workers, outcome = text.splitlines()[0].split()
        assert first in ("result", "MemoryError") and outcome in ("result", "MemoryError"), f"{where}: {text}"
        assert int(taken) <= (room << 20) / 3 + (8 << 20), f"{where}: the start-up took {int(taken) >> 20} MiB"
        table[setting, room] = (int(workers), outcome)
    for setting in settings[1:]:
        counts = [table[setting, room][0] for room in rooms]
        assert counts == sorted(counts), f"{setting} threads: workers by room {counts}"
        for room in rooms:
            workers, outcome = table[setting, room]
            if workers == 0:
                assert outcome == table["1", room][1], f"{setting} threads, {room} MiB: no worker, {outcome}"


# Calls one after another under a limit on data or address space, with and
# without weights: each ends with its result or MemoryError.
REPEATED = PRELUDE + textwrap.dedent("""
    vexal.solve(cats[:100], y[:100])
    resource_id, used = {"data": (resource.RLIMIT_DATA, vm("VmData")),
                         "address space": (resource.RLIMIT_AS, vm("VmSize"))}[kind]
    resource.setrlimit(resource_id, (used + (extra << 20), resource.getrlimit(resource_id)[1]))
    outcomes = []
    for i in range(6):
        try:
            vexal.solve(cats, y, weights=w if i % 2 else None)
            outcomes.append("result")
        except MemoryError:
            outcomes.append("MemoryError")
    print(*outcomes)
""")


@pytest.mark.parametrize("kind, extras", [("data", [20, 60, 100, 150, 200]),
                                          ("address space", [100, 200, 300, 450, 600])])
def test_repeated_calls_under_a_memory_limit_end_in_result_or_memory_error(kind, extras):
    """A task that failed for want of memory once lost its exception where the
    threading library needed memory to keep it: the loop came back cancelled
    with nothing to report, and the call raised InternalError."""
    n = 200_000
    cases = [(setting, extra) for setting in ("8", "32") for extra in extras]

    def child(case):
        setting, extra = case
        return case, run_child(REPEATED, [kind, n, extra, "-"], {"VEXAL_NUM_THREADS": setting})

    with ThreadPoolExecutor(max_workers=min(4, max(2, usable_cpus() // 2))) as ex:
        runs = list(ex.map(child, cases))
    for (setting, extra), (rc, text) in runs:
        where = f"{kind} limit {extra} MiB above the use, {setting} threads"
        assert rc == 0, f"{where}: exit {rc}: {text}"
        assert set(text.splitlines()[0].split()) <= {"result", "MemoryError"}, f"{where}: {text}"


# The first call under a control group's limit on tasks that the process
# cannot see: the group holds the limit, and the child's own cgroup namespace
# starts below it (as in a container whose pod sets the limit). The child
# sets the limit to its tasks plus `extra` from inside, makes two calls,
# lifts the limit and makes one more.
HIDDEN = textwrap.dedent("""
    import sys, numpy as np, vexal
    group, n, extra, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    rng = np.random.default_rng(0)
    cats = np.asfortranarray(np.stack([rng.integers(0, L, n) for L in (n // 20, n // 200, 20)], 1)
                             .astype(np.uint32))
    y = rng.standard_normal(n)
    w = rng.uniform(0.5, 2.0, n)
    with open(group + "/pids.current") as f:
        tasks = int(f.read())
    with open(group + "/pids.max", "w") as f:
        f.write(str(tasks + extra))
    outcomes = []
    for _ in range(2):
        try:
            vexal.solve(cats, y, weights=w)
            outcomes.append("result")
        except MemoryError:
            outcomes.append("MemoryError")
    with open(group + "/pids.max", "w") as f:
        f.write("max")
    np.save(out, vexal.solve(cats, y, weights=w).demeaned)
    print(*outcomes)
""")


def pids_hierarchy():
    """A writable hierarchy with the pids controller, or None."""
    for root in ("/sys/fs/cgroup/pids", "/sys/fs/cgroup"):
        if os.path.exists(os.path.join(root, "cgroup.procs")) and os.access(root, os.W_OK):
            return root
    return None


@pytest.mark.parametrize("setting, extras", [("32", [0, 1, 3, 5, 10, 20]), ("8", [0, 3, 5])])
def test_thread_limit_the_process_cannot_see_never_ends_it(setting, extras, tmp_path):
    """Far from every limit the process could see, the threading library once
    started the workers itself, and a worker that could not start another
    ended the process (SIGABRT, "pthread_create has failed")."""
    root = pids_hierarchy()
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or root is None or unshare is None:
        pytest.skip("needs root, a writable pids control group hierarchy and unshare")
    if usable_cpus() < 2:
        pytest.skip("one CPU: the pool has no workers to start")
    n = 50_000
    reference_path = str(tmp_path / "reference.npy")
    rc, text = run_child(REFERENCE, ["threads", n, 0, reference_path])
    assert rc == 0, text
    reference = np.load(reference_path)
    for extra in extras:
        group = tempfile.mkdtemp(prefix="vexal-hidden-", dir=root)
        try:
            if not os.path.exists(os.path.join(group, "pids.max")):
                pytest.skip("the hierarchy has no pids controller")
            out = str(tmp_path / f"hidden_{extra}.npy")
            script = str(tmp_path / "hidden.py")
            with open(script, "w") as f:
                f.write(HIDDEN)
            # Into the group first, then a cgroup namespace rooted there: the
            # child sees "/" and no limit.
            shell = f'echo $$ > {group}/cgroup.procs && exec {unshare} --cgroup "$@"'
            env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", VEXAL_NUM_THREADS=setting)
            try:
                proc = subprocess.run(["sh", "-c", shell, "sh", sys.executable, script, group, str(n), str(extra), out],
                                      env=env, capture_output=True, text=True, timeout=CHILD_TIMEOUT, cwd="/")
            except subprocess.TimeoutExpired:
                pytest.fail(f"{setting} threads, room for {extra} tasks: no end within {CHILD_TIMEOUT} s (hang)")
            where = f"{setting} threads, room for {extra} more tasks"
            if proc.returncode != 0 and "unshare failed" in proc.stderr:
                pytest.skip(f"no cgroup namespace: {proc.stderr.strip()}")
            assert proc.returncode == 0, f"{where}: exit {proc.returncode}: {proc.stdout}{proc.stderr[-2000:]}"
            assert set(proc.stdout.split()) <= {"result", "MemoryError"}, f"{where}: {proc.stdout}"
            demeaned = np.load(out)
            assert np.linalg.norm(demeaned - reference) <= 1e-10 * np.linalg.norm(reference), where
        finally:
            os.rmdir(group)
