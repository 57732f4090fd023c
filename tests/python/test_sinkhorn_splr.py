"""sinkhorn_splr end to end against independent NumPy references: optimality
of the returned dual (a dense Newton polish of a NumPy Sinkhorn solution and a
tightly converged sinkhorn_bcd), the plan it defines, the edge cases of the
iteration, the verbose report line by line and device failures. The line search
rules are tested on their own in test_wolfe_line_search.py."""

import ctypes
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from scipy.special import logsumexp

import quelm
from hostcuda_controls import MALLOC
from quelm import _backend_numpy as backend
from reference import histogram_problem, log_sinkhorn, plan, point_cloud_problem

bcd = backend.numpy.sinkhorn_bcd


def splr(*args, **kwargs):
    # The front-end lands on its own; until then the tests of the solver as
    # users call it are skipped, not failed (the rule tests need no front-end).
    if not hasattr(backend.numpy, "sinkhorn_splr"):
        pytest.skip("numpy.sinkhorn_splr is not registered in this build")
    return backend.numpy.sinkhorn_splr(*args, **kwargs)


# ---------------------------------------------------------------------------
# Problems and references
# ---------------------------------------------------------------------------


def normalised(x, n):
    """The representative of a dual vector whose last entry is 0."""
    x = np.array(x, dtype=float)
    c = x[-1]
    x[:n] += c
    x[n:] -= c
    return x


def reduced_gradient(M, a, b, reg, x):
    n = M.shape[0]
    P = plan(M, x[:n], x[n:], reg)
    return np.concatenate([P.sum(axis=1) - a, P.sum(axis=0)[:-1] - b[:-1]])


def objective(M, a, b, reg, x):
    n = M.shape[0]
    return reg * plan(M, x[:n], x[n:], reg).sum() - a @ x[:n] - b @ x[n:]


def reduced_hessian(M, reg, x):
    """reg times the Hessian of f over the first n + m - 1 dual entries."""
    n, m = M.shape
    P = plan(M, x[:n], x[n:], reg)
    H = np.zeros((n + m - 1, n + m - 1))
    H[np.arange(n), np.arange(n)] = P.sum(axis=1)
    H[n + np.arange(m - 1), n + np.arange(m - 1)] = P.sum(axis=0)[:-1]
    H[:n, n:] = P[:, :-1]
    H[n:, :n] = P[:, :-1].T
    return H


def newton_polish(M, a, b, reg, x, steps):
    """Damped Newton steps with the exact dense Hessian; stops early when a
    step brings no decrease (rounding reached, or a Hessian too singular to
    give a useful direction)."""
    n, m = M.shape
    with np.errstate(over="ignore", invalid="ignore"):
        for _ in range(steps):
            g = reduced_gradient(M, a, b, reg, x)
            if np.linalg.norm(g) < 1e-15:
                break
            d = np.zeros(n + m)
            try:
                d[:-1] = -reg * np.linalg.solve(reduced_hessian(M, reg, x), g)
            except np.linalg.LinAlgError:
                break
            f0, t = objective(M, a, b, reg, x), 1.0
            # Backtrack while f is not below the Armijo line; an overflowing
            # or NaN trial counts as not below it.
            while t > 1e-12 and not (
                objective(M, a, b, reg, x + t * d) <= f0 + 1e-4 * t * (g @ d[:-1]) + 1e-15 * abs(f0)
            ):
                t /= 2
            if t <= 1e-12:
                break
            x = x + t * d
    return x


def polished_optimum(M, a, b, reg):
    """The dual optimum (last entry 0) as far as the problem determines it:
    rounds of NumPy log-domain Sinkhorn, each followed by Newton steps, until
    the gradient norm is at rounding level."""
    n, m = M.shape
    x = np.zeros(n + m)
    for _ in range(400):
        alpha, beta = log_sinkhorn(M, a, b, reg, 50, x0=x)
        x = newton_polish(M, a, b, reg, normalised(np.concatenate([alpha, beta]), n), 20)
        if np.linalg.norm(reduced_gradient(M, a, b, reg, x)) < 1e-13:
            break
    return x


def dual_distance_bound(M, a, b, reg, x, y):
    """How far apart two near-optimal duals can be: f is strongly convex with
    Hessian at least lambda_min / reg around the optimum, so each lies within
    reg |grad| / lambda_min of it. Plans at small reg often split into blocks
    joined only by entries that underflow; lambda_min is then tiny and the
    duals are not determined beyond the bound, whatever the solver."""
    lam = np.linalg.eigvalsh(reduced_hessian(M, reg, y))[0]
    gx = np.linalg.norm(reduced_gradient(M, a, b, reg, x))
    gy = np.linalg.norm(reduced_gradient(M, a, b, reg, y))
    return 10 * reg * (gx + gy) / max(lam, 1e-300) + 1e-12


PROBLEMS = {"cloud": point_cloud_problem, "histogram": histogram_problem}

# (kind, n, m, reg). The 1000 x 800 problems take most of the time: one per
# regularisation for the clouds, one for the histograms.
SOLVE_CASES = (
    [
        (kind, n, m, reg)
        for kind in ("cloud", "histogram")
        for (n, m) in ((5, 7), (40, 30), (200, 150))
        for reg in (1e-1, 1e-2, 1e-3)
    ]
    + [("cloud", 1000, 800, reg) for reg in (1e-1, 1e-2, 1e-3)]
    + [("histogram", 1000, 800, 1e-2)]
)


@pytest.mark.parametrize("kind,n,m,reg", SOLVE_CASES)
def test_solution_meets_the_tolerance_and_is_the_optimum(kind, n, m, reg):
    M, a, b = PROBLEMS[kind](n, m, seed=n + m)
    tol = 1e-9
    M_in, a_in, b_in = M.copy(), a.copy(), b.copy()
    result = splr(M, a, b, reg, tol=tol, max_iter=1000)
    # Inputs are left untouched.
    assert np.array_equal(M, M_in) and np.array_equal(a, a_in) and np.array_equal(b, b_in)

    # Stopped by the gradient test, not by the iteration limit.
    assert 0 < result["niter"] < 1000
    dual, P = result["dual"], result["plan"]
    assert dual.shape == (n + m,) and P.shape == (n, m)
    assert dual[-1] == 0.0
    np.testing.assert_allclose(P, plan(M, dual[:n], dual[n:], reg), rtol=1e-13, atol=1e-300)

    # The gradient covers every row and every column but the last, which the
    # reduced variable leaves out; that column's error is what the others
    # leave over, at most the 1-norm of the gradient.
    g = np.concatenate([P.sum(axis=1) - a, P.sum(axis=0)[:-1] - b[:-1]])
    assert np.linalg.norm(g) < 1.01 * tol
    assert abs(P.sum(axis=0)[-1] - b[-1]) <= np.abs(g).sum() + 1e-14

    # The same optimum as an independent solution: the plans agree, and so
    # do the duals as far as the problem's conditioning determines them.
    optimum = polished_optimum(M, a, b, reg)
    np.testing.assert_allclose(P, plan(M, optimum[:n], optimum[n:], reg), rtol=0, atol=1e-8)
    assert np.abs(dual - optimum).max() <= dual_distance_bound(M, a, b, reg, dual, optimum)
    # sinkhorn_bcd needs thousands of iterations at small reg: a tight
    # solution of it only where that stays cheap.
    if n * m <= 35 or (n * m <= 1200 and reg >= 1e-2):
        reference = normalised(bcd(M, a, b, reg, tol=1e-13, max_iter=200000)["dual"], n)
        np.testing.assert_allclose(P, plan(M, reference[:n], reference[n:], reg), rtol=0, atol=1e-8)
        assert np.abs(dual - reference).max() <= dual_distance_bound(M, a, b, reg, dual, reference)


def test_no_iteration_returns_the_default_start():
    M, a, b = point_cloud_problem(6, 9, seed=1)
    reg = 0.05
    result = splr(M, a, b, reg, tol=1e-9, max_iter=0)
    assert result["niter"] == 0
    # beta = 0 and alpha its exact optimum: reg (log a - logsumexp(-M / reg)).
    alpha = reg * (np.log(a) - logsumexp(-M / reg, axis=1))
    np.testing.assert_allclose(result["dual"], np.concatenate([alpha, np.zeros(9)]), rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(result["plan"], plan(M, alpha, np.zeros(9), reg), rtol=1e-12)


def test_x0_is_normalised_and_a_constant_shift_changes_nothing():
    M, a, b = point_cloud_problem(12, 10, seed=2)
    reg = 0.02
    x0 = np.random.default_rng(3).normal(scale=0.01, size=22)
    shifted = x0.copy()
    shifted[:12] += 0.37
    shifted[12:] -= 0.37
    start = splr(M, a, b, reg, max_iter=0, x0=x0)
    # The start itself: the last entry moved onto the alphas.
    np.testing.assert_allclose(start["dual"], normalised(x0, 12), rtol=0, atol=1e-15)
    one = splr(M, a, b, reg, tol=1e-10, max_iter=500, x0=x0)
    two = splr(M, a, b, reg, tol=1e-10, max_iter=500, x0=shifted)
    assert one["niter"] == two["niter"] > 0
    np.testing.assert_allclose(one["dual"], two["dual"], rtol=0, atol=1e-9)


def test_start_that_meets_the_tolerance_returns_at_once(capfd):
    M, a, b = point_cloud_problem(8, 8, seed=4)
    reg = 0.1
    optimum = polished_optimum(M, a, b, reg)
    result = splr(M, a, b, reg, tol=1e-6, max_iter=50, verbose=1, x0=optimum)
    assert result["niter"] == 0
    lines = capfd.readouterr().out.splitlines()
    assert re.fullmatch(r"iter = 0, objval = \S+, \|\|grad\|\| = \S+", lines[0])
    assert lines[1] == "sinkhorn_splr (CUDA implementation) completed"
    np.testing.assert_allclose(result["dual"], optimum, rtol=0, atol=1e-13)


@pytest.mark.parametrize(
    "options",
    [
        {"density": 0.0},
        {"density": 1.0},
        {"sparsity_pattern_cycle": 1},
        {"candidate_sinkhorn_iter": 0},
        {"candidate_sinkhorn_iter": 7},
        {"candidate_sinkhorn_iter": -1},
        {"shift": 0.0, "sparsity_pattern_cycle": 4},
    ],
    ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()),
)
def test_options_all_reach_the_optimum(options):
    M, a, b = point_cloud_problem(30, 25, seed=5)
    reg = 0.01
    result = splr(M, a, b, reg, tol=1e-9, max_iter=1000, **options)
    assert 0 < result["niter"] < 1000
    dual = result["dual"]
    assert np.linalg.norm(reduced_gradient(M, a, b, reg, dual)) < 1.01e-9
    optimum = polished_optimum(M, a, b, reg)
    assert np.abs(dual - optimum).max() <= dual_distance_bound(M, a, b, reg, dual, optimum)


def test_pattern_cycle_sets_when_the_cholesky_analysis_runs(cudss_phases):
    M, a, b = point_cloud_problem(20, 15, seed=6)
    for cycle in (1, 4):
        before = cudss_phases(1)
        result = splr(M, a, b, 0.05, tol=1e-9, max_iter=1000, sparsity_pattern_cycle=cycle)
        # One reordering per pattern: iterations 0, cycle, 2 cycle, ...
        assert cudss_phases(1) - before == math.ceil(result["niter"] / cycle)


def trajectory(capfd, M, a, b, reg, **options):
    """The iteration lines of 12 iterations: equal options give equal lines."""
    splr(M, a, b, reg, tol=1e-14, max_iter=12, verbose=1, **options)
    return [line for line in capfd.readouterr().out.splitlines() if line.startswith("iter = ")]


@pytest.mark.parametrize(
    "n,m,given,equivalent",
    [
        (30, 40, {"density": 5.0}, {"density": 1.0}),
        (30, 40, {"density": -1.0}, {"density": 0.0}),
        (30, 40, {"shift": -3.0}, {"shift": 0.0}),
        (20, 400, {}, {"density": 0.5}),  # default: 10 / min(n, m)
        (4, 7, {}, {"density": 1.0}),  # default: at most 1
    ],
)
def test_options_are_clamped_as_documented(n, m, given, equivalent, capfd):
    M, a, b = point_cloud_problem(n, m, seed=15)
    reg = 0.01
    expected = trajectory(capfd, M, a, b, reg, **equivalent)
    assert trajectory(capfd, M, a, b, reg, **given) == expected
    # The comparison can tell options apart.
    other = {"density": 0.05} if equivalent.get("density") != 0.05 and "shift" not in equivalent else {"shift": 1.0}
    assert trajectory(capfd, M, a, b, reg, **{**equivalent, **other}) != expected


@pytest.mark.parametrize("cycle", [0, -2])
def test_pattern_cycle_below_one_is_rejected_before_device_work(cycle, host_layer):
    M, a, b = point_cloud_problem(4, 5, seed=7)
    live = host_layer.live_allocations()
    with pytest.raises(RuntimeError, match="sparsity_pattern_cycle must be at least 1"):
        splr(M, a, b, 0.1, sparsity_pattern_cycle=cycle)
    assert host_layer.live_allocations() == live


@pytest.mark.parametrize("weights, name", [("a", "a[2]"), ("b", "b[0]")])
def test_zero_weights_are_refused_before_device_work(weights, name, host_layer):
    # A zero weight has no finite dual, so the objective would be NaN from the
    # start and the solver would hand back its starting plan.
    M, a, b = point_cloud_problem(4, 5, seed=7)
    (a if weights == "a" else b)[2 if weights == "a" else 0] = 0.0
    host_layer.fail_nth_call(MALLOC, 1)
    with pytest.raises(RuntimeError, match=rf"^sinkhorn_splr needs positive weights, but {re.escape(name)} is 0"):
        splr(M, a, b, 0.1)


# ---------------------------------------------------------------------------
# Verbose report
# ---------------------------------------------------------------------------

NUMBER = r"-?(?:\d+(?:\.\d+)?(?:e[+-]\d+)?|nan|inf)"
BOX = "\u2551"
RULE = "=" * 59
ITERATION = re.compile(rf"iter = (\d+), objval = ({NUMBER}), \|\|grad\|\| = ({NUMBER})")
BLOCK_LINES = {
    "search_direc": [
        re.escape("[search_direc_timing]--------------------------------------"),
        rf"{BOX} reorder = ({NUMBER}), symfac = ({NUMBER})",
        rf"{BOX} factorize = {NUMBER}, solve = {NUMBER}",
        rf"{BOX} low_rank = {NUMBER}, scaling = {NUMBER}",
        RULE,
    ],
    "sinkhorn": [
        re.escape("[sinkhorn] ------------------------------------------------"),
        rf"{BOX} objfn = ({NUMBER}), objfn_bcd = ({NUMBER})",
        rf"{BOX} gnorm = ({NUMBER}), gnorm_bcd = ({NUMBER})",
        rf"{BOX} use_sinkhorn_iter = ([01])",
        RULE,
    ],
    "lowrank": [
        re.escape("[lowrank]--------------------------------------------------"),
        rf"{BOX} ys = {NUMBER}, yy = {NUMBER}",
        rf"{BOX} low_rank = ([01]), analyze = ([01]), update = ([01])",
        RULE,
    ],
    "timing": [
        re.escape("[timing]---------------------------------------------------"),
        rf"{BOX} low_rank = {NUMBER}, search_direc = {NUMBER}",
        rf"{BOX} line_search = {NUMBER}",
        rf"{BOX} grad = {NUMBER}, sphess = {NUMBER}",
        RULE,
        "",
    ],
}


def read_block(lines, pos, name):
    """Matches block `name` at lines[pos:]; returns the captured groups and
    the position after it."""
    groups = []
    for pattern in BLOCK_LINES[name]:
        assert pos < len(lines), f"output ends inside the {name} block"
        match = re.fullmatch(pattern, lines[pos])
        assert match, f"line {pos} {lines[pos]!r} is not the {name} block's {pattern!r}"
        groups += match.groups()
        pos += 1
    return groups, pos


def parse_report(lines, verbose, cycle, candidate):
    """Walks the solver's output iteration by iteration and checks its shape;
    returns the iteration lines' values and the Sinkhorn blocks."""
    iterations, sinkhorn_blocks, pos = [], {}, 0
    while pos < len(lines) and ITERATION.fullmatch(lines[pos]):
        k, objval, gnorm = ITERATION.fullmatch(lines[pos]).groups()
        k = int(k)
        assert k == len(iterations)
        iterations.append((float(objval), float(gnorm)))
        pos += 1
        if (
            verbose < 2
            or pos == len(lines)
            or ITERATION.fullmatch(lines[pos])
            or lines[pos].startswith("sinkhorn_splr")
        ):
            continue  # level 1, or the iteration whose stop test ended the loop
        analyze = k % cycle == 0
        if verbose >= 3:
            (reorder, symfac), pos = read_block(lines, pos, "search_direc")
            if not analyze:
                assert float(reorder) == 0.0 and float(symfac) == 0.0
        if candidate and analyze:
            sinkhorn_blocks[k], pos = read_block(lines, pos, "sinkhorn")
        flags, pos = read_block(lines, pos, "lowrank")
        assert flags[1] == str(int(analyze))
        assert flags[2] == str(int(k % cycle == cycle - 1))
        if k == 0:
            assert flags[0] == "0"  # no previous iterate, no correction
        _, pos = read_block(lines, pos, "timing")
    return iterations, sinkhorn_blocks, lines[pos:]


@pytest.mark.parametrize("verbose", [0, 1, 2, 3])
def test_verbose_report_has_the_shape_of_its_level(verbose, capfd):
    M, a, b = point_cloud_problem(15, 12, seed=8)
    cycle = 3
    result = splr(M, a, b, 0.05, tol=1e-9, max_iter=40, verbose=verbose, sparsity_pattern_cycle=cycle)
    out = capfd.readouterr().out
    if verbose == 0:
        assert out == ""
        return
    lines = out.split("\n")
    assert lines[-1] == ""  # every line ends with a newline
    iterations, blocks, rest = parse_report(lines[:-1], verbose, cycle, candidate=True)
    niter = result["niter"]
    # One line per started iteration, including the one whose stop test held.
    assert len(iterations) == (niter + 1 if niter < 40 else niter)
    if verbose >= 2:
        assert sorted(blocks) == [k for k in range(niter) if k % cycle == 0]
    assert rest[0] == "sinkhorn_splr (CUDA implementation) completed"
    assert len(rest) in (6, 7)


def test_limit_reached_still_closes_the_last_iteration(capfd):
    M, a, b = point_cloud_problem(10, 10, seed=9)
    splr(M, a, b, 0.01, tol=1e-14, max_iter=4, verbose=3, sparsity_pattern_cycle=2)
    lines = capfd.readouterr().out.split("\n")[:-1]
    iterations, _, rest = parse_report(lines, 3, 2, candidate=True)
    assert len(iterations) == 4  # no line for an iteration 4
    assert rest[0] == "sinkhorn_splr (CUDA implementation) completed"
    assert rest[-1] == "Warning: Maximum iterations reached without convergence"


def test_no_candidate_no_sinkhorn_block(capfd):
    M, a, b = point_cloud_problem(10, 12, seed=10)
    splr(M, a, b, 0.05, tol=1e-9, max_iter=30, verbose=2, candidate_sinkhorn_iter=0)
    out = capfd.readouterr().out
    assert "[sinkhorn]" not in out
    parse_report(out.split("\n")[:-1], 2, 30, candidate=False)


def test_a_better_candidate_is_adopted_and_reported(capfd):
    # Far from the solution, 60 Sinkhorn sweeps beat one quasi-Newton step.
    M, a, b = point_cloud_problem(30, 30, seed=11)
    x0 = np.zeros(60)
    result = splr(
        M, a, b, 0.01, tol=1e-9, max_iter=200, verbose=2, x0=x0, candidate_sinkhorn_iter=60, sparsity_pattern_cycle=5
    )
    lines = capfd.readouterr().out.split("\n")[:-1]
    iterations, blocks, _ = parse_report(lines, 2, 5, candidate=True)
    adopted = [k for k, groups in blocks.items() if groups[4] == "1"]
    assert adopted, "no candidate was adopted"
    for k in adopted:
        # The next iteration starts from the candidate (six digits printed:
        # the strictness of the comparison itself cannot be read here).
        objfn, objfn_bcd, gnorm, gnorm_bcd = (float(v) for v in blocks[k][:4])
        assert objfn >= objfn_bcd and 10 * gnorm >= gnorm_bcd
        assert iterations[k + 1] == (objfn_bcd, gnorm_bcd)
    assert np.linalg.norm(reduced_gradient(M, a, b, 0.01, result["dual"])) < 1.01e-9


# ---------------------------------------------------------------------------
# Device failures
# ---------------------------------------------------------------------------

CUDSS_EXECUTE = 7


class LayerCounts:
    def __init__(self, host_layer):
        lib = ctypes.CDLL(os.path.join(os.path.dirname(quelm.__file__), "libhostcuda.so"))
        for name in ("hostcuda_live_streams", "hostcuda_live_cudss_objects"):
            getattr(lib, name).restype = ctypes.c_size_t
        lib.hostcuda_cudss_phase_count.restype = ctypes.c_longlong
        lib.hostcuda_cudss_phase_count.argtypes = [ctypes.c_int]
        self.lib, self.layer = lib, host_layer

    def snapshot(self):
        return (self.layer.live_allocations(), self.lib.hostcuda_live_streams(), self.lib.hostcuda_live_cudss_objects())


@pytest.fixture
def layer_counts(host_layer):
    return LayerCounts(host_layer)


@pytest.fixture
def cudss_phases(layer_counts):
    return layer_counts.lib.hostcuda_cudss_phase_count


FAULT_KINDS = [
    (0, "malloc", 2),
    (2, "memcpy", 999),
    (3, "memset", 999),
    (4, "launch", 999),
    (5, "stream_create", 999),
    (6, "synchronize", 999),
    (CUDSS_EXECUTE, "cudss", 5),
]


@pytest.mark.parametrize("candidate", [3, -1], ids=["fixed", "signal"])
@pytest.mark.parametrize("kind,name,error", FAULT_KINDS, ids=[k[1] for k in FAULT_KINDS])
def test_every_failing_call_raises_releases_everything_and_the_next_call_works(
    kind, name, error, candidate, layer_counts
):
    """The nth call of a kind fails, for every n the solve reaches: calls of
    the driver, of the Sinkhorn candidate's thread and of the Cholesky
    solver alike."""
    M, a, b = point_cloud_problem(9, 7, seed=12)
    options = dict(tol=1e-9, max_iter=6, candidate_sinkhorn_iter=candidate, sparsity_pattern_cycle=2)
    splr(M, a, b, 0.05, **options)
    baseline = layer_counts.snapshot()
    failures = 0
    for nth in range(1, 400):
        layer_counts.layer.fail_nth_call(kind, nth, error)
        try:
            splr(M, a, b, 0.05, **options)
        except RuntimeError as exc:
            failures += 1
            assert re.match(r"(CUDA|cuDSS) Error at \S+:\d+: ", str(exc)), str(exc)
            assert layer_counts.snapshot() == baseline, f"{name} #{nth} leaked"
            continue
        finally:
            layer_counts.layer.reset_faults()
        break  # the solve made fewer than nth such calls
    else:
        pytest.fail("the sweep did not reach the end of the solve")
    assert failures > 0
    # The next call solves as usual (a signal-mode candidate makes as many
    # sweeps as the reordering leaves it time for, so compare with the
    # optimum, not with the first run).
    again = splr(M, a, b, 0.05, tol=1e-9, max_iter=1000, candidate_sinkhorn_iter=candidate)
    assert again["niter"] < 1000
    assert np.linalg.norm(reduced_gradient(M, a, b, 0.05, again["dual"])) < 1.01e-9


# --------------------------------------------------------------------------
# Leaving the finite domain
# --------------------------------------------------------------------------


def _clouds_20_15():
    rng = np.random.default_rng(0)
    x, y = rng.random((20, 2)), rng.random((15, 2))
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    return M, np.full(20, 1 / 20), np.full(15, 1 / 15)


def test_a_start_that_overflows_raises_instead_of_returning_an_infinite_plan():
    M, a, b = _clouds_20_15()
    x0 = np.array([50.0] * 20 + [0.0] * 15)
    with pytest.raises(RuntimeError, match="no longer finite after 0 iterations"):
        backend.numpy.sinkhorn_splr(M, a, b, 0.05, x0=x0)
    # The same start is fine for Sinkhorn, and the next SPLR call is exact.
    assert np.isfinite(backend.numpy.sinkhorn_bcd(M, a, b, 0.05, x0=x0)["plan"]).all()
    assert np.isfinite(backend.numpy.sinkhorn_splr(M, a, b, 0.05)["plan"]).all()


@pytest.mark.parametrize("reg, options", [(1e-6, {}), (0.05, {"shift": 0.0})])
def test_no_run_returns_a_non_finite_plan(reg, options):
    # Tiny reg overflows the iterate; the candidate, when finite, replaces it.
    M, a, b = _clouds_20_15()
    M[3] += 40.0  # one expensive row
    try:
        result = backend.numpy.sinkhorn_splr(M, a, b, reg, tol=1e-9, max_iter=300, **options)
    except RuntimeError as error:
        assert "no longer finite" in str(error)
    else:
        assert np.isfinite(result["plan"]).all() and np.isfinite(result["dual"]).all()


def test_a_huge_fixed_candidate_count_is_capped():
    # Uncapped, the first candidate alone would run 2^31 sweeps: a child
    # process, so that a regression fails on the timeout instead of hanging.
    script = (
        "import numpy as np\n"
        "from quelm import _backend_numpy as backend\n"
        "rng = np.random.default_rng(0)\n"
        "x, y = rng.random((20, 2)), rng.random((15, 2))\n"
        "M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)\n"
        "r = backend.numpy.sinkhorn_splr(M, np.full(20, 1 / 20), np.full(15, 1 / 15), 0.05, tol=1e-9,\n"
        "                                max_iter=3, candidate_sinkhorn_iter=2**31 - 1)\n"
        "print(r['niter'], np.isfinite(r['plan']).all())\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    niter, finite = done.stdout.split()
    assert 1 <= int(niter) <= 3 and finite == "True"
