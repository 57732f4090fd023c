"""sinkhorn_bcd against an independent NumPy log-domain Sinkhorn."""

import numpy as np
import pytest

from quelm import _backend_numpy
from reference import log_sinkhorn, plan, point_cloud_problem, stopping_iteration, without_shift

sinkhorn_bcd = _backend_numpy.numpy.sinkhorn_bcd


def assert_duals_match(dual, alpha, beta, rtol=1e-12):
    n = alpha.size
    got_alpha, got_beta = without_shift(dual[:n], dual[n:])
    want_alpha, want_beta = without_shift(alpha, beta)
    scale = max(1.0, np.abs(want_alpha[np.isfinite(want_alpha)]).max())
    np.testing.assert_allclose(got_alpha, want_alpha, rtol=0, atol=rtol * scale)
    np.testing.assert_allclose(got_beta, want_beta, rtol=0, atol=rtol * scale)


def assert_plan_of_dual(result, M, reg):
    n = M.shape[0]
    dual = result["dual"]
    np.testing.assert_allclose(result["plan"], plan(M, dual[:n], dual[n:], reg), rtol=1e-13, atol=0)


# Fixed iteration counts (tol = 0 never stops): the duals must follow the
# reference step by step. The large shapes are few: the host build runs
# every GPU thread as a fiber.
@pytest.mark.parametrize(
    "n, m, reg, iterations",
    [
        (5, 7, 1e-1, 200),
        (5, 7, 1e-2, 200),
        (5, 7, 1e-3, 200),
        (64, 50, 1e-1, 40),
        (64, 50, 1e-2, 40),
        (64, 50, 1e-3, 40),
        (300, 257, 1e-2, 12),
        (1000, 800, 1e-3, 4),
    ],
)
def test_duals_follow_the_reference_iteration(n, m, reg, iterations):
    M, a, b = point_cloud_problem(n, m, seed=n + m)
    result = sinkhorn_bcd(M, a, b, reg, tol=0.0, max_iter=iterations)
    assert result["niter"] == iterations
    alpha, beta = log_sinkhorn(M, a, b, reg, iterations)
    assert_duals_match(result["dual"], alpha, beta)
    assert_plan_of_dual(result, M, reg)


# Small reg converges slowly; the reg = 1e-3 problem is one that stops
# within a few hundred iterations.
@pytest.mark.parametrize(
    "n, m, reg, tol, seed",
    [
        (5, 7, 1e-1, 1e-10, 0),
        (20, 15, 1e-2, 1e-8, 1),
        (5, 7, 1e-3, 1e-6, 1),
        (200, 150, 1e-1, 1e-9, 2),
    ],
)
def test_stop_by_tolerance_meets_the_marginals(n, m, reg, tol, seed):
    M, a, b = point_cloud_problem(n, m, seed=seed)
    max_iter = 5000
    result = sinkhorn_bcd(M, a, b, reg, tol=tol, max_iter=max_iter)
    niter = result["niter"]
    assert 2 <= niter < max_iter
    assert niter == stopping_iteration(M, a, b, reg, tol, max_iter)

    alpha, beta = log_sinkhorn(M, a, b, reg, niter)
    assert_duals_match(result["dual"], alpha, beta)
    assert_plan_of_dual(result, M, reg)
    P = result["plan"]
    assert np.linalg.norm(P.sum(axis=1) - a) < tol
    np.testing.assert_allclose(P.sum(axis=0), b, rtol=1e-12, atol=0)


@pytest.mark.parametrize("max_iter", [0, -5])
def test_no_iteration_returns_the_start(max_iter):
    M, a, b = point_cloud_problem(4, 6, seed=1)
    result = sinkhorn_bcd(M, a, b, 0.5, max_iter=max_iter)
    assert result["niter"] == 0
    np.testing.assert_array_equal(result["dual"], np.zeros(10))
    np.testing.assert_allclose(result["plan"], np.exp(-M / 0.5), rtol=1e-15)

    x0 = np.linspace(-1, 1, 10)
    result = sinkhorn_bcd(M, a, b, 0.5, max_iter=max_iter, x0=x0)
    np.testing.assert_array_equal(result["dual"], x0)
    np.testing.assert_allclose(result["plan"], plan(M, x0[:4], x0[4:], 0.5), rtol=1e-15)


@pytest.mark.parametrize(
    "tol, max_iter, expected",
    [
        (1e10, 1, 1),  # one iteration whatever tol is
        (1e10, 100, 2),  # the iteration that enters the marginal phase does not test the marginals
        (0.0, 37, 37),  # strict tests: tol <= 0 never stops
        (-1.0, 23, 23),
    ],
)
def test_iteration_count_rules(tol, max_iter, expected):
    M, a, b = point_cloud_problem(6, 5, seed=2)
    assert sinkhorn_bcd(M, a, b, 0.1, tol=tol, max_iter=max_iter)["niter"] == expected


def test_start_at_the_solution_stops_at_iteration_two():
    # With x0 given, the first difference is measured from x0 itself.
    M, a, b = point_cloud_problem(20, 15, seed=4)
    solution = sinkhorn_bcd(M, a, b, 0.05, tol=1e-12, max_iter=5000)
    assert solution["niter"] > 10
    restarted = sinkhorn_bcd(M, a, b, 0.05, tol=1e-8, max_iter=5000, x0=solution["dual"])
    assert restarted["niter"] == 2


def test_constant_shift_of_x0_changes_neither_the_stop_nor_the_plan():
    M, a, b = point_cloud_problem(25, 18, seed=5)
    x0 = np.random.default_rng(0).normal(scale=0.1, size=43)
    shifted = x0.copy()
    shifted[:25] += 7.5
    shifted[25:] -= 7.5
    first = sinkhorn_bcd(M, a, b, 0.05, tol=1e-9, max_iter=5000, x0=x0)
    second = sinkhorn_bcd(M, a, b, 0.05, tol=1e-9, max_iter=5000, x0=shifted)
    assert first["niter"] == second["niter"] < 5000
    np.testing.assert_allclose(second["plan"], first["plan"], rtol=1e-9, atol=1e-15)
    assert_duals_match(second["dual"], first["dual"][:25], first["dual"][25:])


def test_zero_weights_empty_their_row_and_column():
    M, a, b = point_cloud_problem(8, 6, seed=6)
    a[2] = 0.0
    b[4] = 0.0
    a, b = a / a.sum(), b / b.sum()
    result = sinkhorn_bcd(M, a, b, 0.1, tol=1e-6, max_iter=60)
    # A zero weight's dual is -inf in every iterate and counts as unchanged,
    # so the stop rule switches and stops as without it.
    niter = result["niter"]
    assert niter == stopping_iteration(M, a, b, 0.1, 1e-6, 60) < 60
    dual, P = result["dual"], result["plan"]
    assert dual[2] == -np.inf and dual[8 + 4] == -np.inf
    np.testing.assert_array_equal(P[2], 0.0)
    np.testing.assert_array_equal(P[:, 4], 0.0)
    alpha, beta = log_sinkhorn(M, a, b, 0.1, niter)
    keep_a, keep_b = np.arange(8) != 2, np.arange(6) != 4
    got_alpha, got_beta = without_shift(dual[:8][keep_a], dual[8:][keep_b])
    want_alpha, want_beta = without_shift(alpha[keep_a], beta[keep_b])
    np.testing.assert_allclose(got_alpha, want_alpha, rtol=0, atol=1e-12)
    np.testing.assert_allclose(got_beta, want_beta, rtol=0, atol=1e-12)
    np.testing.assert_allclose(P.sum(axis=0), b, rtol=1e-12, atol=1e-300)


@pytest.mark.parametrize("max_iter", [1, 2, 5])
def test_one_by_one_plan_is_the_column_weight(max_iter):
    result = sinkhorn_bcd(np.array([[5.0]]), np.array([0.3]), np.array([0.7]), 0.01, max_iter=max_iter)
    assert result["plan"][0, 0] == pytest.approx(0.7, rel=1e-14)


def test_results_do_not_depend_on_the_order_of_gpu_threads(host_layer):
    M, a, b = point_cloud_problem(40, 300, seed=7)
    runs = []
    for order in (0, 1, 2):
        host_layer.set_thread_order(order, seed=11)
        runs.append(sinkhorn_bcd(M, a, b, 0.02, tol=0.0, max_iter=5))
    for run in runs[1:]:
        np.testing.assert_array_equal(run["dual"], runs[0]["dual"])
        np.testing.assert_array_equal(run["plan"], runs[0]["plan"])
