"""quelm._core.solve_splr, the SPLR user entry, against independent NumPy
references: both sparsification rules on the problem families the adaptive
rule was tuned on (point clouds, 1-D histograms, repeated rows and columns)
over a range of reg, its stop rule on the full marginal error, and device
failures anywhere in the first iterations. The rules are tested without the
Sinkhorn opening, which would finish most of these small problems alone."""

import numpy as np
import pytest

import hostcuda_controls
from reference import log_sinkhorn, point_cloud_problem

core = pytest.importorskip("quelm._core")


def family_problem(family, n, m, seed=0):
    rng = np.random.default_rng(seed)
    if family == "clouds":
        x, y = rng.random((n, 2)), rng.random((m, 2))
        a, b = rng.uniform(0.2, 1.2, n), rng.uniform(0.2, 1.2, m)
    elif family == "histograms":
        x, y = np.linspace(0, 1, n)[:, None], np.linspace(0, 1, m)[:, None]
        a = np.exp(-((x[:, 0] - 0.3) ** 2) / 0.02) + 0.05
        b = np.exp(-((y[:, 0] - 0.7) ** 2) / 0.05) + 0.05
    else:  # repeated: every point three times, so M has equal rows and columns
        x = np.repeat(rng.random(((n + 2) // 3, 2)), 3, axis=0)[:n]
        y = np.repeat(rng.random(((m + 2) // 3, 2)), 3, axis=0)[:m]
        a, b = np.ones(n), np.ones(m)
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    return M / M.max(), a / a.sum(), b / b.sum()


def full_marginal_error(P, a, b):
    return np.sqrt(np.sum((P.sum(axis=1) - a) ** 2) + np.sum((P.sum(axis=0) - b) ** 2))


def reference_plan(M, a, b, reg):
    """Log-domain Sinkhorn, continued from its own iterate in rounds of 50
    sweeps until the plan's marginal error is at rounding level."""
    x = None
    for _ in range(2000):
        alpha, beta = log_sinkhorn(M, a, b, reg, 50, x0=x)
        x = np.concatenate([alpha, beta])
        P = np.exp((alpha[:, None] + beta[None, :] - M) / reg)
        if full_marginal_error(P, a, b) < 1e-13:
            break
    return P


@pytest.mark.parametrize("rule", ["adaptive", "fixed_schedule"])
@pytest.mark.parametrize(
    "family, n, m, reg",
    [
        ("clouds", 40, 30, 1e-1),
        ("clouds", 40, 30, 1e-2),
        ("clouds", 60, 50, 3e-3),
        ("histograms", 50, 40, 1e-2),
        ("repeated", 36, 27, 1e-2),
    ],
)
def test_plan_meets_the_full_marginal_stop_rule_and_matches_the_reference(rule, family, n, m, reg):
    M, a, b = family_problem(family, n, m)
    result = core.solve_splr(M, a, b, reg, tol=1e-10, rule=rule, max_iter=5000, sinkhorn_opening=False)
    assert result["converged"] and result["finite"]
    measured = full_marginal_error(result["plan"], a, b)
    assert measured <= 1e-10
    assert result["marginal_error"] == pytest.approx(measured, abs=1e-13)
    np.testing.assert_allclose(result["plan"], reference_plan(M, a, b, reg), rtol=0, atol=1e-9)


def test_progress_reports_the_error_of_the_plan_it_ends_on():
    M, a, b = family_problem("clouds", 30, 25)
    lines = []
    result = core.solve_splr(M, a, b, 1e-2, tol=1e-11, progress=lambda *line: lines.append(line))
    assert [line[0] for line in lines] == list(range(1, result["niter"] + 1))
    # Measured again on the written plan: the same up to the rounding of sums of mass 1.
    assert lines[-1][1] == pytest.approx(result["marginal_error"], abs=1e-15)
    assert all(np.isfinite(line[2]) for line in lines)


def test_adaptive_rule_converges_in_far_fewer_iterations_than_the_fixed_schedule():
    # The fixed schedule keeps about one off-diagonal entry per row, so its
    # convergence is linear; the adaptive rule keeps what the plan needs.
    M, a, b = family_problem("clouds", 80, 70)
    adaptive = core.solve_splr(M, a, b, 2e-3, tol=1e-9, rule="adaptive", sinkhorn_opening=False)
    fixed = core.solve_splr(M, a, b, 2e-3, tol=1e-9, rule="fixed_schedule", max_iter=5000, sinkhorn_opening=False)
    assert adaptive["converged"] and fixed["converged"]
    assert 3 * adaptive["niter"] <= fixed["niter"]


def test_adaptive_rule_analyses_few_structures_per_solve(host_layer):
    # Later patterns are factorized on a structure analysed with headroom
    # while they fit there, and an analysis is one cuDSS call: two, where a
    # new analysis of every pattern, in two calls each, made four.
    M, a, b = family_problem("clouds", 150, 120)
    before = host_layer.cudss_analyses()
    result = core.solve_splr(M, a, b, 1e-2, tol=1e-10, sinkhorn_opening=False)
    assert result["converged"]
    assert host_layer.cudss_analyses() - before <= 2


def test_a_pattern_that_leaves_the_analysed_structure_is_analysed_anew_and_solves(host_layer):
    # From duals far from the optimum the first structure holds the wrong
    # entries: the patterns leave it as the plan moves.
    M, a, b = family_problem("clouds", 40, 30, seed=3)
    reg = 1e-2
    x0 = np.random.default_rng(4).uniform(-0.1, 0.1, 70)
    before = host_layer.cudss_analyses()
    result = core.solve_splr(M, a, b, reg, tol=1e-10, x0=x0, sinkhorn_opening=False)
    assert host_layer.cudss_analyses() - before >= 2
    assert result["converged"]
    assert full_marginal_error(result["plan"], a, b) <= 1e-10
    np.testing.assert_allclose(result["plan"], reference_plan(M, a, b, reg), rtol=0, atol=1e-9)


def dirichlet_clouds(n, seed):
    """Gaussian clouds with Dirichlet(1) weights: weights spread over two
    orders of magnitude and more, as a user's histograms are."""
    rng = np.random.default_rng(seed)
    x, y = rng.normal(size=(n, 2)), 0.7 * rng.normal(size=(n, 2)) + 0.5
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    return M / M.max(), rng.dirichlet(np.ones(n)), rng.dirichlet(np.ones(n))


def plan_of(result, M, reg):
    """The plan the returned duals stand for, formed here."""
    n = M.shape[0]
    alpha, beta = result["dual"][:n], result["dual"][n:]
    return np.exp((alpha[:, None] + beta[None, :] - M) / reg)


def test_small_reg_on_uneven_weights_converges_at_newtons_rate_through_a_continuation():
    # At reg 1e-4 SPLR from its own opening's iterate, or alone, spends
    # 130-170 iterations in damped steps on these clouds; through stages at
    # 1e-2 and 1e-3 each stage starts in Newton's basin.
    M, a, b = dirichlet_clouds(150, seed=5)
    reg = 1e-4
    result = core.solve_splr(M, a, b, reg, tol=1e-9)
    alone = core.solve_splr(M, a, b, reg, tol=1e-9, x0=np.zeros(300), sinkhorn_opening=False)
    assert result["converged"] and alone["converged"]
    assert 2 * result["niter"] <= alone["niter"]
    # Judged on the duals alone: the plan they stand for meets the marginals.
    assert full_marginal_error(plan_of(result, M, reg), a, b) <= 1e-9


def test_a_stage_that_ends_on_a_structure_it_never_analysed_hands_it_on_for_analysis():
    # The first stage of this continuation converges on the iteration that
    # chose a new structure; the next stage's first pattern fits that
    # structure, which must be analysed before it is factorized.
    M, a, b = point_cloud_problem(120, 100, seed=1)
    reg = 4e-3
    result = core.solve_splr(M, a, b, reg, tol=1e-10)
    assert result["converged"]
    np.testing.assert_allclose(result["plan"], reference_plan(M, a, b, reg), rtol=0, atol=1e-9)


def test_splr_that_stalls_hands_the_solve_back_to_the_sweeps():
    # A fixed schedule that keeps one entry in five hundred and never renews
    # its pattern stalls; the opening's sweeps, handed the solve back, finish
    # it in a fraction of the iterations SPLR alone takes.
    M, a, b = point_cloud_problem(120, 100, seed=1)
    reg = 5e-3
    starved = dict(rule="fixed_schedule", density=0.002, sparsity_pattern_cycle=1000, candidate_sinkhorn_iter=0)
    result = core.solve_splr(M, a, b, reg, tol=1e-10, max_iter=3000, priced_for="host", **starved)
    alone = core.solve_splr(M, a, b, reg, tol=1e-10, max_iter=3000, sinkhorn_opening=False, **starved)
    assert result["converged"] and alone["converged"]
    opening_sweeps, handed_back_at = result["run_starts"]
    assert opening_sweeps < handed_back_at < result["niter"]
    assert 3 * result["niter"] <= alone["niter"]
    np.testing.assert_allclose(result["plan"], reference_plan(M, a, b, reg), rtol=0, atol=1e-9)


def test_device_failures_in_the_first_iterations_raise_and_leak_nothing(host_layer):
    M, a, b = family_problem("clouds", 20, 16)
    # Each solve in a thread of its own, which keeps no host memory after it.
    live = host_layer.live_allocations_steady()
    for kind, calls in (
        (hostcuda_controls.LAUNCH, range(1, 120, 7)),
        (hostcuda_controls.SYNCHRONIZE, range(1, 40, 3)),
        (hostcuda_controls.CUDSS_EXECUTE, range(1, 12, 2)),
    ):
        for nth in calls:
            host_layer.fail_nth_call(kind, nth, 3 if kind == hostcuda_controls.CUDSS_EXECUTE else 999)
            with pytest.raises(RuntimeError, match="Error"):
                # reg small enough that the opening hands over to SPLR.
                hostcuda_controls.in_a_new_thread(lambda: core.solve_splr(M, a, b, 2e-3, tol=1e-12))
            host_layer.reset_faults()
            # More would be a leak. Fewer has been seen, rarely, after a
            # failed launch: a block kept from before the baseline released
            # on the error path, not yet explained.
            assert host_layer.live_allocations_settled(live) <= live, (kind, nth)
    assert core.solve_splr(M, a, b, 1e-2)["converged"]


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(tol=-1.0), "tol"),
        (dict(max_iter=-2), "max_iter"),
        (dict(density=2.0), "density"),
        (dict(shift=float("nan")), "shift"),
        (dict(sparsity_pattern_cycle=0), "sparsity_pattern_cycle"),
    ],
)
def test_bad_options_are_refused(options, message):
    M, a, b = family_problem("clouds", 5, 4)
    with pytest.raises(ValueError, match=message):
        core.solve_splr(M, a, b, 0.1, **options)
