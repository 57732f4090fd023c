"""quelm._core.solve_sinkhorn as the Python layer calls it, against an
independent NumPy/SciPy log-domain Sinkhorn: the optimum each acceleration
reaches, the sweeps it needs next to plain Sinkhorn on a table of problems
(repeated rows and columns among them), zero weights, and a failure of every
device call kind."""

import re

import numpy as np
import pytest
from scipy.special import logsumexp

from hostcuda_controls import HOST_ALLOC, LAUNCH, MALLOC, MEMCPY, MEMSET, SYNCHRONIZE, in_a_new_thread
from quelm import _core
from reference import plan, point_cloud_problem, without_shift

ACCELERATIONS = ["none", "momentum", "anderson"]


def marginal_error(P, a, b):
    return np.sqrt(np.sum((P.sum(axis=1) - a) ** 2) + np.sum((P.sum(axis=0) - b) ** 2))


def reference_optimum(M, a, b, reg, target=1e-13):
    """Alternating exact half-steps in NumPy until the plan's full L2
    marginal error is below `target`."""
    alpha, beta = np.zeros(M.shape[0]), np.zeros(M.shape[1])
    with np.errstate(divide="ignore"):
        log_a, log_b = np.log(a), np.log(b)
    for _ in range(200000):
        alpha = reg * (log_a - logsumexp((beta[None, :] - M) / reg, axis=1))
        beta = reg * (log_b - logsumexp((alpha[:, None] - M) / reg, axis=0))
        if marginal_error(plan(M, alpha, beta, reg), a, b) < target:
            return alpha, beta
    raise AssertionError("the reference did not converge")


def squared_distances(x, y):
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    return M / M.max()


def uniform_clouds(n, m, seed):
    rng = np.random.default_rng(seed)
    return squared_distances(rng.random((n, 2)), rng.random((m, 2))), np.full(n, 1 / n), np.full(m, 1 / m)


def gaussian_clouds(n, m, seed):
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(0.5, 1.5, n), rng.uniform(0.5, 1.5, m)
    M = squared_distances(rng.normal(size=(n, 2)), 0.7 * rng.normal(size=(m, 2)) + 0.5)
    return M, a / a.sum(), b / b.sum()


def histograms(n, seed):
    t = np.linspace(0, 1, n)
    rng = np.random.default_rng(seed)
    a = np.exp(-0.5 * ((t - 0.3) / 0.08) ** 2) + 1e-3 * rng.random(n)
    b = np.exp(-0.5 * ((t - 0.7) / 0.05) ** 2) + 1e-3 * rng.random(n)
    return squared_distances(t[:, None], t[:, None]), a / a.sum(), b / b.sum()


def repeated_points(n, m, seed):
    """Points drawn from a 3 x 3 grid: many identical rows and columns of M."""
    rng = np.random.default_rng(seed)
    grid = np.stack(np.meshgrid(np.linspace(0, 1, 3), np.linspace(0, 1, 3)), -1).reshape(-1, 2)
    x, y = grid[rng.integers(0, 9, n)], 0.9 * grid[rng.integers(0, 9, m)] + 0.05
    return squared_distances(x, y), np.full(n, 1 / n), np.full(m, 1 / m)


@pytest.mark.parametrize("acceleration", ACCELERATIONS)
@pytest.mark.parametrize("n,m,seed,reg", [(30, 20, 0, 0.05), (25, 35, 1, 0.01)])
def test_every_acceleration_reaches_the_reference_optimum(n, m, seed, reg, acceleration):
    M, a, b = point_cloud_problem(n, m, seed=seed)
    tol = 1e-10
    result = _core.solve_sinkhorn(M, a, b, reg, tol=tol, acceleration=acceleration)
    assert result["converged"] and result["finite"]
    assert result["niter"] < 10000
    error = marginal_error(result["plan"], a, b)
    assert error < tol
    assert result["marginal_error"] == pytest.approx(error, rel=1e-6, abs=1e-14)
    alpha, beta = without_shift(result["dual"][:n], result["dual"][n:])
    ref_alpha, ref_beta = without_shift(*reference_optimum(M, a, b, reg))
    np.testing.assert_allclose(alpha, ref_alpha, rtol=0, atol=1e-9)
    np.testing.assert_allclose(beta, ref_beta, rtol=0, atol=1e-9)
    np.testing.assert_allclose(result["plan"], plan(M, ref_alpha, ref_beta, reg), rtol=0, atol=1e-9)


TABLE = {
    "uniform_clouds": (uniform_clouds(20, 16, 2), 1e-2),
    "gaussian_clouds": (gaussian_clouds(16, 20, 3), 1e-2),
    "histograms": (histograms(30, 4), 1e-2),
    "repeated_rows_and_columns": (repeated_points(20, 16, 5), 1e-2),
    "repeated_rows_and_columns_large_reg": (repeated_points(20, 16, 6), 5e-2),
}


@pytest.mark.parametrize("name", TABLE)
def test_accelerations_never_need_more_than_a_few_sweeps_over_plain(name):
    (M, a, b), reg = TABLE[name]
    sweeps = {}
    for acceleration in ACCELERATIONS:
        result = _core.solve_sinkhorn(M, a, b, reg, tol=1e-9, acceleration=acceleration)
        assert result["converged"], acceleration
        assert marginal_error(result["plan"], a, b) < 1e-9
        sweeps[acceleration] = result["niter"]
    assert sweeps["momentum"] <= sweeps["none"] + 3, sweeps
    assert sweeps["anderson"] <= sweeps["none"] + 3, sweeps


@pytest.mark.parametrize("acceleration", ACCELERATIONS)
def test_zero_weights_keep_an_empty_row_and_column(acceleration):
    M, a, b = point_cloud_problem(12, 10, seed=7)
    a[[0, 5]] = 0
    b[3] = 0
    a, b = a / a.sum(), b / b.sum()
    result = _core.solve_sinkhorn(M, a, b, 0.02, tol=1e-11, acceleration=acceleration)
    assert result["converged"] and result["finite"]
    P = result["plan"]
    assert np.all(P[[0, 5], :] == 0) and np.all(P[:, 3] == 0)
    assert np.all(result["dual"][[0, 5, 12 + 3]] == -np.inf)
    assert marginal_error(P, a, b) < 1e-11
    np.testing.assert_allclose(P, plan(M, *reference_optimum(M, a, b, 0.02), 0.02), rtol=0, atol=1e-10)


FAULT_KINDS = [
    (MALLOC, "malloc", 2),
    (HOST_ALLOC, "host_alloc", 2),
    (MEMCPY, "memcpy", 999),
    (MEMSET, "memset", 999),
    (LAUNCH, "launch", 999),
    (SYNCHRONIZE, "synchronize", 999),
]


@pytest.mark.parametrize("acceleration", ["momentum", "anderson"])
@pytest.mark.parametrize("kind,name,error", FAULT_KINDS, ids=[k[1] for k in FAULT_KINDS])
def test_every_failing_call_raises_releases_everything_and_the_next_call_works(
    kind, name, error, acceleration, host_layer
):
    """The nth call of a kind fails, for every n the solve reaches. Plain
    sweeps are the accelerated ones before the relaxation starts, so the two
    accelerations cover them; 20 sweeps are enough for the relaxation to
    start (the result differs from plain) and for Anderson to mix."""
    M, a, b = point_cloud_problem(9, 7, seed=12)
    options = dict(tol=1e-15, max_iter=20)
    clean = _core.solve_sinkhorn(M, a, b, 0.02, acceleration=acceleration, **options)
    plain = _core.solve_sinkhorn(M, a, b, 0.02, acceleration="none", **options)
    assert clean["marginal_error"] < plain["marginal_error"]
    baseline = host_layer.live_allocations_steady()
    failures = 0
    for nth in range(1, 2000):
        host_layer.fail_nth_call(kind, nth, error)
        try:
            in_a_new_thread(lambda: _core.solve_sinkhorn(M, a, b, 0.02, acceleration=acceleration, **options))
        except RuntimeError as exc:
            failures += 1
            assert re.match(r"CUDA Error at \S+:\d+: ", str(exc)), str(exc)
            assert host_layer.live_allocations_settled(baseline) == baseline, f"{name} #{nth} leaked"
            continue
        finally:
            host_layer.reset_faults()
        break  # the solve made fewer than nth such calls
    else:
        pytest.fail("the sweep did not reach the end of the solve")
    assert failures > 0
    again = _core.solve_sinkhorn(M, a, b, 0.02, acceleration=acceleration, **options)
    assert again["niter"] == clean["niter"]
    np.testing.assert_array_equal(again["dual"], clean["dual"])
