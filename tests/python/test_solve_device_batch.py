"""quelm.solve over a stack of cost matrices in device memory (M of shape
(B, n, m)): DeviceArrays over the host layer's device memory stand for a
CUDA tensor or a CuPy array, as in test_solve_device_arrays.py. The batch is
solved in place, with nothing of a problem's size crossing the bus, to what
the host batch and an independent reference give; bad costs are refused on
the problem the host batch names; in deferred mode a check or a solve that
read M before the caller's queued writes ran would fail these tests."""

import warnings

import numpy as np
import pytest

import quelm
from reference import log_sinkhorn, plan, stacked_problems

device_array = quelm._core.DeviceArray.from_host
REG = 0.05


def host(array):
    return array.to_host()


def address(array):
    return array.__cuda_array_interface__["data"][0]


def with_bus_bytes(layer, call):
    """call()'s result and the bytes it copied (to the device, to the host)."""
    before = layer.bus_bytes()
    result = call()
    return result, [after - start for after, start in zip(layer.bus_bytes(), before)]


@pytest.mark.parametrize("method, options", [("sinkhorn", {"acceleration": "momentum"}), ("splr", {})])
def test_a_device_batch_is_solved_in_place_as_the_host_batch(method, options, host_layer):
    M, a, b = stacked_problems(40, 30)
    M_device = device_array(M)
    result, moved = with_bus_bytes(
        host_layer, lambda: quelm.solve(M_device, a, b, REG, method=method, tol=1e-10, **options)
    )
    # Weights, duals and sums only: less than one problem's costs either way.
    assert max(moved) < M[0].nbytes, moved

    assert result.converged.all(), result.status
    for name in ("plan", "alpha", "beta"):
        assert isinstance(getattr(result, name), quelm._core.DeviceArray), name
    assert result.plan.shape == M.shape
    # The same entries on the same values as the host batch: the same bits.
    on_host = quelm.solve(M, a, b, REG, method=method, tol=1e-10, **options)
    np.testing.assert_array_equal(result.niter, on_host.niter)
    np.testing.assert_array_equal(host(result.plan), on_host.plan)
    np.testing.assert_array_equal(host(result.alpha), on_host.alpha)
    np.testing.assert_array_equal(host(result.beta), on_host.beta)
    np.testing.assert_array_equal(result.cost, on_host.cost)
    np.testing.assert_array_equal(result.value, on_host.value)
    for p in range(len(M)):
        alpha, beta = log_sinkhorn(M[p], a[p], b[p], REG, 5000)
        P = plan(M[p], alpha, beta, REG)
        row = result[p]
        np.testing.assert_allclose(host(row.plan), P, rtol=1e-6, atol=1e-12)
        np.testing.assert_allclose(host(row.marginals[0]), P.sum(axis=1), rtol=1e-6, atol=1e-12)
        assert row.cost == pytest.approx(float((P * M[p]).sum()), rel=1e-8)


@pytest.mark.parametrize("method", ["sinkhorn", "splr"])
def test_a_cost_only_device_batch_and_its_warm_start(method, host_layer):
    M, a, b = stacked_problems()
    M_device = device_array(M)
    full = quelm.solve(M, a[0], b[0], REG, method=method)
    cost_only = quelm.solve(M_device, a[0], b[0], REG, method=method, return_plan=False)
    assert cost_only.plan is None
    np.testing.assert_array_equal(cost_only.cost, full.cost)
    np.testing.assert_array_equal(cost_only.value, full.value)
    np.testing.assert_array_equal(host(cost_only.marginals[1]), full.marginals[1])
    start = (host(cost_only.alpha), host(cost_only.beta))
    warm = quelm.solve(M_device, a[0], b[0], REG, method=method, x0=start, tol=1e-8)
    assert warm.converged.all() and (warm.niter <= 2).all()


NAN, INF = np.nan, np.inf
INVALID = r"M must not hold NaN or -inf \(\+inf forbids a pair\), got "


@pytest.mark.parametrize(
    "entries, message",
    [
        ({(3, 4, 5): NAN}, rf"^problem 3: {INVALID}nan at \(4, 5\)$"),
        ({(1, 2, 0): -INF, (3, 0, 0): NAN}, rf"^problem 1: {INVALID}-inf at \(2, 0\)$"),
        # A stranded line comes before a later problem's NaN, not an earlier one's.
        ({**{(1, 2, j): INF for j in range(9)}, (3, 0, 0): NAN}, r"^problem 1: row 2 of M has no finite cost"),
        ({(0, 7, 7): NAN, **{(2, i, 3): INF for i in range(12)}}, rf"^problem 0: {INVALID}nan at \(7, 7\)$"),
        ({**{(2, i, 3): INF for i in range(12)}, (2, 0, 0): INF}, r"^problem 2: column 3 of M has no finite cost"),
    ],
)
@pytest.mark.parametrize("where", ["host", "device"])
def test_bad_costs_are_refused_on_the_problem_at_fault(entries, message, where):
    M, a, b = stacked_problems(spreads=(0.3, 1.0, 2.5, 1.0, 0.5))
    for index, value in entries.items():
        M[index] = value
    with pytest.raises(ValueError, match=message):
        quelm.solve(device_array(M) if where == "device" else M, a, b, REG)


@pytest.mark.parametrize("where", ["host", "device"])
def test_lines_of_zero_weight_carry_nothing_in_the_checks(where):
    # Problem 1's row 2 has no weight and only +inf costs: accepted. Then its
    # row 5's only finite cost is towards column 3, which has no weight: no
    # plan can carry row 5's weight.
    M, a, b = stacked_problems()
    a[1, 2], b[1, 3] = 0.0, 0.0
    a, b = a / a.sum(axis=1, keepdims=True), b / b.sum(axis=1, keepdims=True)
    M[1, 2, :] = INF
    given = device_array if where == "device" else np.copy
    result = quelm.solve(given(M), a, b, REG, method="sinkhorn")
    alpha = host(result.alpha) if where == "device" else result.alpha
    assert result.converged.all() and np.isneginf(alpha[1, 2])
    M[1, 5, :] = INF
    M[1, 5, 3] = 1.0
    with pytest.raises(ValueError, match=r"^problem 1: row 5 of M has no finite cost"):
        quelm.solve(given(M), a, b, REG)


@pytest.mark.parametrize("forbidden_in", [0, 1])
def test_a_device_batch_reports_its_stops_as_the_host_batch(forbidden_in):
    # Problems 1 and 2's costs span 1e20 times reg, beyond what float64
    # resolves; the reason given for both is problem 1's, with the caveat of
    # forbidden pairs only when problem 1 itself forbids one.
    rng = np.random.default_rng(0)
    M = rng.random((3, 6, 5))
    M[1:] = (M[1:] - 0.5) * 1e20
    M[forbidden_in, 0, 0] = np.inf
    outcomes = []
    for given in (M, device_array(M)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = quelm.solve(given, reg=1.0, method="sinkhorn")
        outcomes.append((result.status, [str(w.message) for w in caught]))
    assert outcomes[0] == outcomes[1]
    status, (message,) = outcomes[1]
    assert status == ("converged", "cost_resolution", "cost_resolution")
    assert "problems 1, 2: " in message and "times reg, so float64 resolves each plan entry" in message
    assert ("problems 1, 2: M forbids some pairs" in message) == (forbidden_in == 1)


def test_a_device_batch_waits_for_the_callers_writes(host_layer):
    M, a, b = stacked_problems()
    expected = quelm.solve(M, a, b, REG, method="sinkhorn")
    faulty = M.copy()
    faulty[2, 4, 5] = np.nan
    was_deferred = host_layer.deferred()
    host_layer.set_deferred(1)
    try:
        solved = []
        for written in (M, faulty):
            # Valid costs of other problems until the queued write runs.
            target, source = device_array(np.full_like(M, 0.5)), device_array(written)
            host_layer.queue_device_copy(address(target), address(source), M.nbytes)
            try:
                solved.append(quelm.solve(target, a, b, REG, method="sinkhorn"))
            except ValueError as error:
                solved.append(str(error))
    finally:
        host_layer.set_deferred(was_deferred)
    np.testing.assert_array_equal(host(solved[0].plan), expected.plan)
    assert solved[1].startswith("problem 2: M must not hold NaN or -inf"), solved[1]
