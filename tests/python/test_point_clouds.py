"""quelm.solve on point clouds (x, y, cost) instead of M, against plain
NumPy and PyTorch log-domain Sinkhorn on the materialized costs."""

import numpy as np
import pytest

import quelm
from reference import log_sinkhorn


def clouds(n, m, d, seed, zero_weight=False):
    """Two Gaussian clouds of d coordinates, y shifted, and non-uniform weights
    (a zero weight in a and in b when asked: those lines leave the solve)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    y = rng.normal(size=(m, d)) * 0.7 + 0.5
    a = rng.uniform(0.2, 1.0, n)
    b = rng.uniform(0.2, 1.0, m)
    if zero_weight:
        a[3], b[0] = 0.0, 0.0
    return x, y, a / a.sum(), b / b.sum()


def materialized(x, y, cost, scale):
    squares = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    return scale * (squares if cost == "sqeuclidean" else np.sqrt(squares))


def reference(M, a, b, reg):
    """The converged plan and duals of NumPy's Sinkhorn, and its value and cost."""
    alpha, beta = log_sinkhorn(M, a, b, reg, 3000)
    plan = np.exp((alpha[:, None] + beta[None, :] - M) / reg)
    rows, cols = a > 0, b > 0
    value = alpha[rows] @ a[rows] + beta[cols] @ b[cols] - reg * plan.sum()
    return plan, alpha, beta, value, (plan * M).sum()


# d = 1 (given as (n,) arrays), d = 5, both costs, scales, both accelerations.
CASES = [
    (1, "sqeuclidean", 1.0, "momentum", 0.05),
    (5, "sqeuclidean", 0.3, "anderson", 0.1),
    (5, "euclidean", 2.0, "momentum", 0.2),
    (1, "euclidean", 1.0, "anderson", 0.05),
]


@pytest.mark.parametrize("d, cost, scale, acceleration, reg", CASES)
def test_point_cloud_solve_matches_sinkhorn_on_the_materialized_costs(d, cost, scale, acceleration, reg):
    x, y, a, b = clouds(60, 45, d, seed=d, zero_weight=acceleration == "anderson")
    M = materialized(x, y, cost, scale)
    plan, alpha, beta, value, transport = reference(M, a, b, reg)
    points = (x[:, 0], y[:, 0]) if d == 1 else (x, y)
    result = quelm.solve(
        x=points[0], y=points[1], a=a, b=b, reg=reg, cost=cost, cost_scale=scale, tol=1e-12, acceleration=acceleration
    )
    assert result.converged and result.method == "sinkhorn"
    np.testing.assert_allclose(result.plan, plan, rtol=0, atol=1e-12)
    # Duals up to (alpha + c, beta - c); -inf on the zero weights.
    kept_rows, kept_cols = a > 0, b > 0
    np.testing.assert_array_equal(np.isinf(result.alpha), ~kept_rows)
    np.testing.assert_array_equal(np.isinf(result.beta), ~kept_cols)
    shift = (result.alpha[kept_rows] - alpha[kept_rows]).mean()
    np.testing.assert_allclose(result.alpha[kept_rows], alpha[kept_rows] + shift, atol=1e-9 * reg)
    np.testing.assert_allclose(result.beta[kept_cols], beta[kept_cols] - shift, atol=1e-9 * reg)
    assert result.value == pytest.approx(value, rel=1e-12, abs=1e-13)
    assert result.cost == pytest.approx(transport, rel=1e-11)
    np.testing.assert_allclose(result.marginals[0], a, atol=1e-12)
    np.testing.assert_allclose(result.marginals[1], b, atol=1e-12)


@pytest.mark.parametrize("cost", ["sqeuclidean", "euclidean"])
def test_cost_only_point_cloud_solve_reports_the_value_without_a_plan(cost):
    x, y, a, b = clouds(70, 50, 3, seed=11)
    M = materialized(x, y, cost, 0.5)
    _, _, _, value, transport = reference(M, a, b, 0.1)
    result = quelm.solve(x=x, y=y, a=a, b=b, reg=0.1, cost=cost, cost_scale=0.5, tol=1e-12, return_plan=False)
    assert result.plan is None and result.converged
    assert result.value == pytest.approx(value, rel=1e-12)
    assert result.cost == pytest.approx(transport, rel=1e-11)
    assert result.marginal_error.total <= 1e-12


@pytest.mark.parametrize(
    "cost, scale, d, coincide",
    [("sqeuclidean", 0.7, 5, False), ("euclidean", 1.5, 3, True), ("sqeuclidean", 1.0, 1, False)],
)
def test_value_gradients_match_autograd_of_torch_sinkhorn_on_the_materialized_cost(cost, scale, d, coincide):
    torch = pytest.importorskip("torch")
    x, y, a, b = clouds(40, 30, d, seed=5 + d)
    if coincide:
        # A point of y on a point of x: the Euclidean cost's kink, where
        # both take the subgradient 0.
        y[4] = x[7]
    reg = 0.1
    xt, yt = (torch.tensor(p, requires_grad=True) for p in (x, y))
    result = quelm.solve(x=xt, y=yt, a=a, b=b, reg=reg, cost=cost, cost_scale=scale, tol=1e-12, return_plan=False)
    result.value.backward()

    # Plain torch: converged duals, then the value as a function of the
    # points at those duals (the envelope theorem).
    xr, yr = (torch.tensor(p, requires_grad=True) for p in (x, y))
    diff = xr[:, None, :] - yr[None, :, :]
    squares = (diff**2).sum(-1)
    if cost == "sqeuclidean":
        C = scale * squares
    else:
        C = scale * torch.where(squares > 0, squares, torch.ones_like(squares)).sqrt() * (squares > 0)
    alpha, beta = (torch.tensor(v) for v in log_sinkhorn(C.detach().numpy(), a, b, reg, 3000))
    at, bt = torch.tensor(a), torch.tensor(b)
    value = alpha @ at + beta @ bt - reg * torch.exp((alpha[:, None] + beta[None, :] - C) / reg).sum()
    value.backward()
    assert result.value.item() == pytest.approx(value.item(), rel=1e-12)
    torch.testing.assert_close(xt.grad, xr.grad, rtol=1e-9, atol=1e-12)
    torch.testing.assert_close(yt.grad, yr.grad, rtol=1e-9, atol=1e-12)


def test_value_gradient_follows_a_finite_difference_of_the_value():
    torch = pytest.importorskip("torch")
    x, y, a, b = clouds(25, 20, 2, seed=3)
    reg, step = 0.2, 1e-5
    xt = torch.tensor(x, requires_grad=True)
    quelm.solve(x=xt, y=y, a=a, b=b, reg=reg, tol=1e-13).value.backward()

    def value(moved):
        M = materialized(moved, y, "sqeuclidean", 1.0)
        return reference(M, a, b, reg)[3]

    for i, k in [(0, 0), (7, 1), (19, 0)]:
        e = np.zeros_like(x)
        e[i, k] = step
        difference = (value(x + e) - value(x - e)) / (2 * step)
        assert xt.grad[i, k].item() == pytest.approx(difference, rel=1e-6, abs=1e-9)


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"x": np.zeros((4, 2)), "y": np.zeros((3, 3))}, "same number of coordinates"),
        ({"M": np.zeros((4, 3)), "x": np.zeros((4, 2)), "y": np.zeros((3, 2))}, "not both"),
        ({"x": np.zeros((4, 2))}, "both x and y"),
        ({"x": np.array([[0.0, 1.0], [np.nan, 0.0]]), "y": np.zeros((3, 2))}, r"x must hold finite.*\(1, 0\)"),
        ({"x": np.zeros((4, 2)), "y": np.array([[np.inf, 0.0]])}, "y must hold finite"),
        ({"x": np.zeros((4, 2)), "y": np.zeros((3, 2)), "method": "splr"}, "method='sinkhorn'"),
        ({"x": np.zeros((4, 2)), "y": np.zeros((3, 2)), "cost": "cosine"}, "cost must be one of"),
        ({"x": np.zeros((4, 2)), "y": np.zeros((3, 2)), "cost_scale": -1.0}, "cost_scale"),
        ({"M": np.zeros((4, 3)), "cost": "euclidean"}, "point clouds"),
        ({"x": np.zeros((0, 2)), "y": np.zeros((3, 2))}, "non-empty"),
        ({}, "M, or the point clouds"),
    ],
)
def test_point_cloud_input_errors(arguments, message):
    with pytest.raises(ValueError, match=message):
        quelm.solve(reg=0.1, method=arguments.pop("method", None), **arguments)
