"""A solver process must survive the ways Python programs use processes: a
child forked after a solve (multiprocessing's default start on Linux) solves
and exits normally, though the threads that ran the parent's kernels and
factorizations are not in it; where the device cannot survive a fork (CUDA),
the child is told at once to use the 'spawn' start method instead of hanging."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import hostcuda_controls

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")

CHILD_SCRIPT = textwrap.dedent(
    """
    import os, sys
    import numpy as np
    from quelm import _backend_numpy
    solve = _backend_numpy.numpy.sinkhorn_bcd
    rng = np.random.default_rng(0)
    x, y = rng.random((300, 2)), rng.random((300, 2))
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(-1)
    a = np.full(300, 1 / 300)
    want = solve(M, a, a, 0.05, max_iter=3)["plan"]  # large launches: block workers start
    pid = os.fork()
    if pid == 0:
        got = solve(M, a, a, 0.05, max_iter=3)["plan"]
        sys.exit(0 if np.allclose(got, want, rtol=1e-12, atol=0) else 3)  # the normal exit path
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))
    """
)

# SPLR from the start (no Sinkhorn opening), so that every solve factorizes
# its sparsified Hessians: CHOLMOD's supernodal factorization runs OpenMP
# parallel regions in the parent, whose threads a forked child lacks.
SPLR_PROBLEM = textwrap.dedent(
    """
    import ctypes, json, multiprocessing, os, time
    import numpy as np
    import quelm

    layer = ctypes.CDLL(os.path.join(os.path.dirname(quelm.__file__), "libhostcuda.so"))
    layer.hostcuda_cudss_phase_count.restype = ctypes.c_longlong

    def factorizations():
        return layer.hostcuda_cudss_phase_count(4)

    def problem(seed):
        rng = np.random.default_rng(seed)
        x, y = rng.random((100, 2)), rng.random((90, 2))
        return ((x[:, None, :] - y[None, :, :]) ** 2).sum(-1)

    def splr(seed):
        return quelm.solve(problem(seed), reg=0.05, sinkhorn_opening=False)
    """
)

POOL_SCRIPT = SPLR_PROBLEM + textwrap.dedent(
    """
    def child(seed):
        before = factorizations()
        result = splr(seed)
        rows, cols = result.plan.sum(1), result.plan.sum(0)
        return {"converged": bool(result.converged), "factorized": factorizations() > before,
                "marginal_error": float(np.hypot(np.linalg.norm(rows - 1 / 100), np.linalg.norm(cols - 1 / 90)))}

    assert splr(0).converged and factorizations() > 0
    with multiprocessing.get_context("fork").Pool(2) as pool:
        print(json.dumps(pool.map(child, [1, 2])))
    """
)

# Each entry in a child forked after the parent solved, with the time it took
# to refuse; the parent, and a child forked before any solve, still solve.
POISONED_FORK_SCRIPT = SPLR_PROBLEM + textwrap.dedent(
    """
    M = problem(0)
    a, b = np.full(100, 1 / 100), np.full(90, 1 / 90)
    ENTRIES = {
        "solve splr": lambda: splr(0),
        "solve sinkhorn": lambda: quelm.solve(M, reg=0.05, method="sinkhorn"),
        "sinkhorn_bcd": lambda: quelm.sinkhorn_bcd(M, a, b, 0.05),
        "sinkhorn_splr": lambda: quelm.sinkhorn_splr(M, a, b, 0.05),
    }

    def attempt(name):
        start = time.monotonic()
        try:
            ENTRIES[name]()
            outcome = "solved"
        except Exception as error:
            outcome = f"{type(error).__name__}: {error}"
        return name, outcome, time.monotonic() - start

    fork = multiprocessing.get_context("fork")
    with fork.Pool(1) as pool:
        before_any_solve = pool.apply(attempt, ("solve splr",))
    splr(0)
    with fork.Pool(2) as pool:
        after_a_solve = pool.map(attempt, list(ENTRIES))
    print(json.dumps({"before_any_solve": before_any_solve, "after_a_solve": after_a_solve,
                      "parent": attempt("solve splr")}))
    """
)


def run_in_own_session(script, timeout, **env):
    """Runs `script` in a fresh interpreter; its stdout, or a failure when it
    does not finish within `timeout` seconds (its whole session is ended)."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env)
    # A session of its own, so that a hung grandchild is ended with it.
    process = subprocess.Popen(
        [sys.executable, "-c", script],
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail("a forked child hung")
    assert process.returncode == 0, stderr
    return stdout


def test_forked_child_solves_and_exits():
    run_in_own_session(CHILD_SCRIPT, timeout=120)


@pytest.fixture
def host_build():
    if hostcuda_controls.load() is None:
        pytest.skip("needs the host device build")


def test_pool_workers_forked_after_an_splr_solve_solve(host_build):
    for result in json.loads(run_in_own_session(POOL_SCRIPT, timeout=120)):
        assert result["factorized"], "the child ran no factorization"
        assert result["converged"]
        assert result["marginal_error"] < 1e-8


def test_device_that_cannot_survive_fork_refuses_at_once_and_names_spawn(host_build):
    report = json.loads(run_in_own_session(POISONED_FORK_SCRIPT, timeout=120, HOSTCUDA_FORK_POISONS="1"))
    assert report["before_any_solve"][1] == "solved", "a process that never used the device forks freely"
    assert report["parent"][1] == "solved"
    assert [name for name, _, _ in report["after_a_solve"]] == [
        "solve splr",
        "solve sinkhorn",
        "sinkhorn_bcd",
        "sinkhorn_splr",
    ]
    for name, outcome, seconds in report["after_a_solve"]:
        assert outcome.startswith("RuntimeError: ") and "'spawn' start method" in outcome, name
        assert seconds < 2.0, name
