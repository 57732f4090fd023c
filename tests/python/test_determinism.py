"""Same call, same answer: a solve's iterates and iteration count do not
depend on the solves that ran before it in the process, nor on the order in
which the device's threads and blocks happen to run."""

import numpy as np
import pytest

import quelm

pytestmark = pytest.mark.filterwarnings("ignore::quelm.ConvergenceWarning")

# The default front door of each method, SPLR with the concurrent Sinkhorn
# candidate on its own stream and thread, and the options spelled out.
CASES = [
    ("splr", {}),
    ("splr", {"sinkhorn_opening": False, "deterministic": True}),
    ("sinkhorn", {}),
    ("sinkhorn", {"deterministic": True}),
]


def gaussian_clouds(n, m, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    y = rng.normal(size=(m, 2)) + 0.5
    M = ((x[:, None] - y[None]) ** 2).sum(-1)
    a = rng.random(n) + 0.1
    b = rng.random(m) + 0.1
    return M, a / a.sum(), b / b.sum()


# Large enough that a pass over M has many blocks (the host layer shares them
# among worker threads), small enough to solve in a moment.
PROBLEM = gaussian_clouds(96, 130, seed=0)
OTHERS = [(gaussian_clouds(150, 70, seed=1), "splr"), (gaussian_clouds(60, 200, seed=2), "sinkhorn")]


MAX_ITER = 3000


def solve(method, options, problem=PROBLEM):
    M, a, b = problem
    result = quelm.solve(M, a, b, reg=1e-2, method=method, max_iter=MAX_ITER, **options)
    return result.niter, np.concatenate([result.alpha, result.beta]), result.cost


def assert_same(first, again):
    assert again[0] == first[0]
    np.testing.assert_array_equal(again[1], first[1])
    assert again[2] == first[2]


def solve_others():
    for (M, a, b), method in OTHERS:
        quelm.solve(M, a, b, reg=1e-2, method=method, max_iter=100)


@pytest.mark.parametrize(("method", "options"), CASES)
def test_a_solve_gives_the_same_bits_before_and_after_other_solves(method, options):
    first = solve(method, options)
    assert first[0] < MAX_ITER  # a converged trajectory, not one cut off
    solve_others()
    assert_same(first, solve(method, options))
    assert_same(first, solve(method, options))


@pytest.mark.parametrize("deferred", [False, True], ids=["immediate", "deferred"])
@pytest.mark.parametrize(("method", "options"), CASES)
def test_a_solve_gives_the_same_bits_whatever_order_the_threads_run_in(host_layer, method, options, deferred):
    first = solve(method, options)
    host_layer.set_deferred(deferred)
    try:
        for order, seed in ((1, 0), (2, 5)):
            host_layer.set_thread_order(order, seed)
            solve_others()
            assert_same(first, solve(method, options))
    finally:
        host_layer.set_deferred(False)
