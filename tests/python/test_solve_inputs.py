"""quelm.solve with the inputs of a careless or hostile caller: options of
the wrong type or range, sizes refused before any copy, infeasible costs,
masses at the ends of float64, low-precision results, warm starts from
other gauges and other libraries' habits, and processes without standard
streams. References are plain NumPy."""

import math
import sys
import warnings

import numpy as np
import pytest

import quelm
from reference import log_sinkhorn, plan, point_cloud_problem, without_shift

METHODS = ["splr", "sinkhorn"]


# --------------------------------------------------------------------------
# Options: every mistake names the option
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, options, error, message",
    [
        ("splr", {"density": "0.5"}, TypeError, "density must be a number"),
        ("splr", {"density": True}, TypeError, "density must be a number"),
        ("splr", {"density": 1.5}, ValueError, r"density must be a number in \(0, 1\]"),
        ("splr", {"shift": float("inf")}, ValueError, "shift must be a finite number"),
        ("splr", {"sparsity_pattern_cycle": 2**31}, ValueError, "sparsity_pattern_cycle must be an integer from 1"),
        ("splr", {"sparsity_pattern_cycle": 0}, ValueError, "sparsity_pattern_cycle"),
        ("splr", {"candidate_sinkhorn_iter": 1.5}, TypeError, "candidate_sinkhorn_iter must be an integer"),
        ("splr", {"rule": None}, ValueError, "rule must be one of 'adaptive', 'fixed_schedule'"),
        ("splr", {"sinkhorn_opening": None}, TypeError, "sinkhorn_opening must be True or False"),
        ("sinkhorn", {"acceleration": 0}, ValueError, "acceleration must be one of"),
        ("sinkhorn", {"anderson_memory": 2**31 - 1}, ValueError, "anderson_memory must be an integer from 1 to 100"),
        ("sinkhorn", {"anderson_memory": 0}, ValueError, "anderson_memory"),
        ("splr", {"stopThr": 1e-9}, TypeError, "'stopThr'; quelm.solve calls it 'tol'"),
        ("splr", {"numItermax": 10}, TypeError, "calls it 'max_iter'"),
        ("splr", {"acceleration": "anderson"}, TypeError, "it is an option of method='sinkhorn'"),
        ("sinkhorn", {"density": 0.5}, TypeError, "it is an option of method='splr'"),
        ("splr", {"reg": 10**400}, ValueError, "reg must be a finite positive number"),
    ],
)
def test_options_of_the_wrong_type_or_range_name_themselves(method, options, error, message):
    M, a, b = point_cloud_problem(5, 4)
    kwargs = {"reg": 0.1, "method": method, **options}
    with pytest.raises(error, match=message):
        quelm.solve(M, a, b, **kwargs)


# --------------------------------------------------------------------------
# Sizes and costs
# --------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["sinkhorn", "splr"])
def test_sizes_beyond_the_limits_are_refused_before_any_copy(method):
    # A broadcast view of one number: converting it would take tens of GB.
    M = np.broadcast_to(np.zeros(1), (2**31 - 1, 1))
    with pytest.raises(ValueError, match="n \\+ m must be below 2\\^31"):
        quelm.solve(M, reg=0.1, method=method)


def _with_forbidden(M, index):
    M = M.copy()
    M[index] = np.inf
    return M


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "forbidden, a_zero, b_zero, message",
    [
        ((2, slice(None)), None, None, "row 2 of M has no finite cost"),
        ((slice(None), 3), None, None, "column 3 of M has no finite cost"),
        # Row 1 reaches only column 0, whose weight is 0.
        ((1, slice(1, None)), None, 0, "row 1 of M has no finite cost"),
    ],
)
def test_rows_or_columns_that_no_plan_can_carry_are_refused(method, forbidden, a_zero, b_zero, message):
    M, a, b = point_cloud_problem(6, 5)
    a, b = a.copy(), b.copy()
    if a_zero is not None:
        a[a_zero] = 0
    if b_zero is not None:
        b[b_zero] = 0
    a, b = a / a.sum(), b / b.sum()
    with pytest.raises(ValueError, match=message + ".*infeasible"):
        quelm.solve(_with_forbidden(M, forbidden), a, b, 0.1, method=method)


def test_a_stranded_row_of_zero_weight_is_no_obstacle():
    M, a, b = point_cloud_problem(6, 5)
    a = a.copy()
    a[2] = 0
    result = quelm.solve(_with_forbidden(M, (2, slice(None))), a / a.sum(), b, 0.1)
    assert result.converged and not result.plan[2].any()


@pytest.mark.parametrize("method", METHODS)
def test_infeasibility_that_only_a_matching_shows_is_not_blamed_on_reg(method):
    # Rows 0 and 1 reach only column 0, which can take a third of the mass.
    M = np.array([[0.0, np.inf, np.inf], [0.0, np.inf, np.inf], [0.0, 1.0, 2.0]])
    with pytest.warns(quelm.ConvergenceWarning, match="no reg, max_iter or tol changes") as record:
        result = quelm.solve(M, reg=0.5, method=method, max_iter=200)
    assert not result.converged and len(record) == 1


# --------------------------------------------------------------------------
# Masses at the ends of float64
# --------------------------------------------------------------------------


@pytest.mark.parametrize("a, b", [([1e308, 1e308], [1.0, 1.0]), ([1e308, 1e308], [1e308, 1e308])])
def test_masses_that_overflow_are_refused(a, b):
    with pytest.raises(ValueError, match="total mass of a overflows"):
        quelm.solve(np.ones((2, 2)), np.array(a), np.array(b), reg=0.1)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("mass", [1e200, 1e-200])
def test_extreme_masses_solve_like_the_normalised_problem(method, mass):
    M, a, b = point_cloud_problem(12, 9)
    reg = 0.05
    ref_alpha, ref_beta = log_sinkhorn(M, a, b, reg, 20000)
    with warnings.catch_warnings():
        # tol is absolute: at mass 1e200 float64 cannot meet 1e-9.
        warnings.simplefilter("ignore", quelm.ConvergenceWarning)
        result = quelm.solve(M, a * mass, b * mass, reg, method=method, tol=1e-9 * mass)
    assert result.converged
    np.testing.assert_allclose(result.plan / mass, plan(M, ref_alpha, ref_beta, reg), rtol=1e-6, atol=1e-12)
    # The duals of a plan scaled by s carry reg log s.
    alpha, beta = without_shift(result.alpha, result.beta)
    ref_alpha, ref_beta = without_shift(ref_alpha, ref_beta)
    np.testing.assert_allclose(alpha, ref_alpha + reg * math.log(mass), atol=1e-6)
    np.testing.assert_allclose(beta, ref_beta, atol=1e-6)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("scale, offset, reg", [(1e300, 0.0, 0.1), (1e20, -0.5, 1.0)])
def test_costs_that_dwarf_reg_are_reported_as_beyond_float64(method, scale, offset, reg):
    # The exponents' rounding (eps times 1e301 or 1e20) swamps the plan: the
    # solvers' own measures read 0 there, the returned plan misses its
    # marginals by whole units, and the gauge shift once made it overflow.
    M = (np.random.default_rng(0).random((6, 5)) + offset) * scale
    with pytest.warns(quelm.ConvergenceWarning, match="times reg, so float64 resolves each plan entry"):
        result = quelm.solve(M, reg=reg, method=method)
    assert np.isfinite(result.plan).all()
    assert not result.converged and result.status == "cost_resolution"
    rows = np.linalg.norm(result.plan.sum(axis=1) - 1 / 6)
    cols = np.linalg.norm(result.plan.sum(axis=0) - 1 / 5)
    assert result.marginal_error.total == pytest.approx(math.hypot(rows, cols), rel=1e-12)


# --------------------------------------------------------------------------
# Low precision: converged is decided on the plan as returned
# --------------------------------------------------------------------------

torch = pytest.importorskip("torch")


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32])
def test_low_precision_results_report_the_error_of_what_is_returned(dtype):
    rng = np.random.default_rng(3)
    M = torch.tensor(rng.random((60, 50))).to(dtype)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = quelm.solve(M, reg=0.05, tol=1e-9)
    assert result.plan.dtype == dtype
    returned = result.plan.double().numpy()
    rows = np.linalg.norm(returned.sum(axis=1) - 1 / 60)
    cols = np.linalg.norm(returned.sum(axis=0) - 1 / 50)
    assert result.marginal_error.rows == pytest.approx(rows, rel=1e-9, abs=1e-300)
    assert result.marginal_error.cols == pytest.approx(cols, rel=1e-9, abs=1e-300)
    assert result.converged == (math.hypot(rows, cols) <= 1e-9)
    assert not result.converged  # none of these dtypes holds a plan to 1e-9
    assert any(f"returned in {dtype}" in str(w.message) for w in caught)


def test_low_precision_can_still_converge_to_a_tol_it_can_hold():
    M, a, b = point_cloud_problem(30, 20)
    result = quelm.solve(torch.tensor(M, dtype=torch.float32), torch.tensor(a), torch.tensor(b), 0.1, tol=1e-5)
    assert result.converged and result.marginal_error.total <= 1e-5


# --------------------------------------------------------------------------
# Warm starts
# --------------------------------------------------------------------------


@pytest.mark.parametrize("method", METHODS)
def test_warm_starts_from_results_pairs_and_far_gauges(method):
    M, a, b = point_cloud_problem(20, 15)
    a = a.copy()
    a[[3, 7]] = 0
    a /= a.sum()
    first = quelm.solve(M, a, b, 0.02, method=method, tol=1e-11)
    assert np.isneginf(first.alpha[3])
    starts = [
        np.concatenate([first.alpha, first.beta]),  # -inf where a is 0
        (first.alpha, first.beta),  # POT's potentials_init, OTT-JAX's init
        (first.alpha + 1e6, first.beta - 1e6),  # the same plan in a far gauge
    ]
    for x0 in starts:
        again = quelm.solve(M, a, b, 0.02, method=method, x0=x0, tol=1e-10)
        assert again.converged and again.niter <= 3
        np.testing.assert_allclose(again.plan, first.plan, rtol=1e-6, atol=1e-13)


def test_warm_start_refuses_non_finite_entries_where_the_weight_is_positive():
    M, a, b = point_cloud_problem(5, 4)
    alpha, beta = np.zeros(5), np.zeros(4)
    alpha[1] = -np.inf
    with pytest.raises(ValueError, match="x0 must be finite on the rows and columns of positive weight"):
        quelm.solve(M, a, b, 0.1, x0=(alpha, beta))


# --------------------------------------------------------------------------
# Processes without standard streams (pythonw, services)
# --------------------------------------------------------------------------


@pytest.mark.parametrize("verbose, stream", [(True, "stdout"), ("progress", "stderr")])
def test_verbose_without_standard_streams_keeps_the_result(monkeypatch, verbose, stream):
    monkeypatch.setattr(sys, stream, None)
    M, a, b = point_cloud_problem(8, 6)
    result = quelm.solve(M, a, b, 0.1, verbose=verbose)
    assert result.converged
