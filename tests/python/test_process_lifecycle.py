"""A solver process must survive the ways Python programs use processes: a
child forked after a solve (multiprocessing's default start on Linux) solves
and exits normally, though the threads that ran the parent's kernels are
not in it."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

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


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_solves_and_exits():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # A session of its own, so that a hung grandchild is ended with it.
    process = subprocess.Popen([sys.executable, "-c", CHILD_SCRIPT], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        _, stderr = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail("the forked child hung")
    assert process.returncode == 0, stderr
