"""quelm.solve as a user calls it: results against independent NumPy
references, the status it reports, its argument checks, zero weights,
PyTorch kinds and gradients, verbose output, Ctrl-C and threads."""

import contextlib
import io
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import hostcuda_controls
import quelm
from reference import log_sinkhorn, plan, point_cloud_problem, without_shift

METHODS = ["splr", "sinkhorn"]


def reference_solution(M, a, b, reg):
    """Duals of a long NumPy log-domain Sinkhorn, to rounding."""
    alpha, beta = log_sinkhorn(M, a, b, reg, 20000)
    return alpha, beta


def primal_value(P, M, reg):
    positive = P > 0
    return float((P * M).sum() + reg * (P[positive] * (np.log(P[positive]) - 1)).sum())


# SPLR also without its Sinkhorn opening, which finishes these small
# problems alone.
@pytest.mark.parametrize("method, options", [("splr", {}), ("splr", {"sinkhorn_opening": False}), ("sinkhorn", {})])
@pytest.mark.parametrize("n, m, reg", [(7, 5, 0.1), (40, 30, 0.02)])
def test_solution_against_reference(method, options, n, m, reg):
    M, a, b = point_cloud_problem(n, m, seed=n)
    result = quelm.solve(M, a, b, reg, method=method, tol=1e-10, **options)
    ref_alpha, ref_beta = reference_solution(M, a, b, reg)
    P_ref = plan(M, ref_alpha, ref_beta, reg)

    assert result.converged and result.method == method and result.niter >= 1
    np.testing.assert_allclose(result.plan, P_ref, rtol=1e-6, atol=1e-12)
    alpha, beta = without_shift(result.alpha, result.beta)
    ref_alpha, ref_beta = without_shift(ref_alpha, ref_beta)
    np.testing.assert_allclose(alpha, ref_alpha, atol=1e-7 * reg)
    np.testing.assert_allclose(beta, ref_beta, atol=1e-7 * reg)
    # The plan is the one of the returned duals, and tol bounds its full error.
    np.testing.assert_allclose(result.plan, plan(M, result.alpha, result.beta, reg), rtol=1e-12, atol=1e-300)
    rows = np.linalg.norm(result.plan.sum(axis=1) - a)
    cols = np.linalg.norm(result.plan.sum(axis=0) - b)
    assert result.marginal_error.rows == pytest.approx(rows, rel=1e-6, abs=1e-14)
    assert result.marginal_error.cols == pytest.approx(cols, rel=1e-6, abs=1e-14)
    assert np.hypot(rows, cols) <= 1e-10
    assert result.cost == pytest.approx(float((result.plan * M).sum()), rel=1e-12)
    assert result.value == pytest.approx(primal_value(P_ref, M, reg), rel=1e-8, abs=1e-12)
    assert result.seconds > 0


def test_result_is_frozen_and_weights_default_to_uniform():
    M, _, _ = point_cloud_problem(6, 4)
    result = quelm.solve(M, reg=0.1)
    np.testing.assert_allclose(result.plan.sum(axis=1), np.full(6, 1 / 6), atol=1e-9)
    np.testing.assert_allclose(result.plan.sum(axis=0), np.full(4, 1 / 4), atol=1e-9)
    with pytest.raises(AttributeError):
        result.niter = 3
    # A default takes the other side's mass.
    a = np.full(6, 0.5)
    result = quelm.solve(M, a, reg=0.1)
    np.testing.assert_allclose(result.plan.sum(axis=0), np.full(4, 0.75), atol=1e-9)


@pytest.mark.parametrize("method", METHODS)
def test_not_converged_is_reported_and_warned(method):
    M, a, b = point_cloud_problem(30, 20)
    with pytest.warns(quelm.ConvergenceWarning, match="max_iter=2"):
        result = quelm.solve(M, a, b, 1e-3, method=method, max_iter=2)
    assert not result.converged and result.status == "max_iter"
    assert result.niter == 2
    assert result.marginal_error.total > 1e-9


@pytest.mark.parametrize("method", METHODS)
def test_zero_weights_leave_their_rows_and_columns_out(method):
    M, a, b = point_cloud_problem(9, 7, seed=3)
    a[[0, 4]] = 0.0
    b[2] = 0.0
    a, b = a / a.sum(), b / b.sum()
    result = quelm.solve(M, a, b, 0.05, method=method)
    assert result.converged
    assert np.all(result.plan[[0, 4], :] == 0) and np.all(result.plan[:, 2] == 0)
    assert np.all(np.isneginf(result.alpha[[0, 4]])) and np.isneginf(result.beta[2])
    kept_rows, kept_cols = a > 0, b > 0
    ref_alpha, ref_beta = reference_solution(M[kept_rows][:, kept_cols], a[kept_rows], b[kept_cols], 0.05)
    np.testing.assert_allclose(
        result.plan[np.ix_(kept_rows, kept_cols)],
        plan(M[kept_rows][:, kept_cols], ref_alpha, ref_beta, 0.05),
        rtol=1e-6,
        atol=1e-12,
    )
    assert np.isfinite(result.value) and np.isfinite(result.cost)


def test_infinite_cost_forbids_a_pair():
    M, a, b = point_cloud_problem(6, 5)
    M[1, 2] = np.inf
    result = quelm.solve(M, a, b, 0.1)
    assert result.converged and result.plan[1, 2] == 0 and np.isfinite(result.cost)


def _bad_calls():
    M, a, b = point_cloud_problem(4, 3)
    nan_M = M.copy()
    nan_M[1, 1] = np.nan
    minus_inf_M = M.copy()
    minus_inf_M[0, 2] = -np.inf
    return [
        ((M, a, b), {"reg": 0.0}, ValueError, "reg must be a finite positive"),
        ((M, a, b), {"reg": float("nan")}, ValueError, "reg must be"),
        ((M, a, b), {}, ValueError, "reg must be"),
        ((M, a, b), {"reg": 0.1, "tol": -1.0}, ValueError, "tol must be"),
        ((M, a, b), {"reg": 0.1, "max_iter": 0}, ValueError, "max_iter must be"),
        ((M, a, b), {"reg": 0.1, "max_iter": 2.5}, ValueError, "max_iter must be"),
        ((M, a, b), {"reg": 0.1, "method": "newton"}, ValueError, "method must be"),
        ((M, a, b), {"reg": 0.1, "verbose": 3}, ValueError, "verbose must be"),
        ((M[0], a, b), {"reg": 0.1}, ValueError, "2-D"),
        ((a, b, M), {"reg": 0.1}, ValueError, r"POT's argument order .* quelm.solve takes \(M, a, b, reg\)"),
        ((M, a[:3], b), {"reg": 0.1}, ValueError, r"a must have shape \(4,\)"),
        ((M, a, -b), {"reg": 0.1}, ValueError, "b must hold finite non-negative"),
        ((M, 0 * a, b), {"reg": 0.1}, ValueError, "no positive weight"),
        ((M, 2 * a, b), {"reg": 0.1}, ValueError, "same total mass"),
        ((nan_M, a, b), {"reg": 0.1}, ValueError, r"NaN or -inf .* at \(1, 1\)"),
        ((minus_inf_M, a, b), {"reg": 0.1}, ValueError, "NaN or -inf"),
        ((M, a, b), {"reg": 0.1, "x0": np.zeros(6)}, ValueError, "x0 must have shape"),
        ((M, a, b), {"reg": 0.1, "x0": np.full(7, np.inf)}, ValueError, "x0 must be finite"),
        ((M, a, b), {"reg": 0.1, "densty": 0.5}, TypeError, "'densty'"),
        ((M, a, b), {"reg": 0.1, "method": "sinkhorn", "density": 0.5}, TypeError, "'density'"),
        ((M + 1j, a, b), {"reg": 0.1}, TypeError, "complex"),
        ((M, a, b), {"reg": 0.1, "rule": "dense"}, ValueError, "rule must be"),
        ((M, a, b), {"reg": 0.1, "method": "sinkhorn", "acceleration": "nesterov"}, ValueError, "acceleration"),
    ]


@pytest.mark.parametrize("args, kwargs, error, message", _bad_calls())
def test_bad_arguments_are_refused(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        quelm.solve(*args, **kwargs)


def test_masses_equal_to_rounding_are_made_equal():
    M, a, b = point_cloud_problem(8, 6)
    b_in = b * (1 + 3e-9)  # float32 normalisation leaves about this much
    result = quelm.solve(M, a, b_in, 0.05)
    assert result.converged
    np.testing.assert_allclose(result.plan.sum(axis=0), b, atol=1e-9)


def test_warm_start_from_the_solution_needs_no_work():
    M, a, b = point_cloud_problem(20, 15)
    first = quelm.solve(M, a, b, 0.02, method="sinkhorn")
    again = quelm.solve(M, a, b, 0.02, method="sinkhorn", x0=np.concatenate([first.alpha, first.beta]))
    assert again.converged and again.niter <= 2


# --------------------------------------------------------------------------
# Output the user sees
# --------------------------------------------------------------------------


@pytest.mark.parametrize("method", METHODS)
def test_verbose_lines_go_through_sys_stdout(method):
    M, a, b = point_cloud_problem(10, 8)
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        result = quelm.solve(M, a, b, 0.05, method=method, verbose=True)
    lines = buffer.getvalue().splitlines()
    assert lines[0].startswith(f"quelm.solve(method='{method}'")
    iterations = [int(line.split()[0]) for line in lines[2:-1]]
    assert iterations[0] == 1 and iterations[-1] == result.niter
    assert float(lines[-2].split()[1]) <= 1e-9
    assert float(lines[-2].split()[2]) == pytest.approx(result.value, rel=1e-9)
    assert lines[-1].startswith(f"quelm.solve(method='{method}'): converged in {result.niter} iterations")


def test_progress_bar_reaches_the_end(capsys):
    M, a, b = point_cloud_problem(10, 8)
    quelm.solve(M, a, b, 0.05, method="sinkhorn", verbose="progress")
    err = capsys.readouterr().err
    assert "quelm sinkhorn" in err and "100%" in err


def test_callback_sees_every_iteration_and_can_stop_the_solve():
    M, a, b = point_cloud_problem(10, 8)
    calls = []

    def progress(iteration, error, objective):
        calls.append(iteration)
        if iteration == 3:
            raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        quelm.solve(M, a, b, 0.01, method="sinkhorn", callback=progress, verbose=True)
    assert calls == [1, 2, 3]


def test_version_matches_the_package_metadata(tmp_path, monkeypatch):
    # The wheel's metadata as pip's build would write it, from the checkout.
    build = pytest.importorskip("scikit_build_core.build")
    monkeypatch.chdir(os.path.join(os.path.dirname(__file__), "..", ".."))
    dist_info = build.prepare_metadata_for_build_wheel(str(tmp_path))
    metadata = (tmp_path / dist_info / "METADATA").read_text().splitlines()
    assert f"Version: {quelm.__version__}" in metadata


def test_backend_wrappers_refuse_misspelt_options():
    M, a, b = point_cloud_problem(5, 4)
    with pytest.raises(TypeError, match="densty"):
        quelm.sinkhorn_splr(M, a, b, 0.1, densty=0.5)
    result = quelm.sinkhorn_splr(M, a, b, 0.1, tol=1e-9, density=1.0)
    assert set(result) == {"niter", "plan", "dual"}
    assert "density" in quelm.sinkhorn_splr.__doc__ and "x0" in quelm.sinkhorn_bcd.__doc__


# --------------------------------------------------------------------------
# Device failures, threads, Ctrl-C
# --------------------------------------------------------------------------


@pytest.mark.parametrize("method", METHODS)
def test_device_failure_raises_and_leaks_nothing(method, host_layer):
    M, a, b = point_cloud_problem(12, 9)
    # Each solve in a thread of its own, which keeps no host memory after it.
    live = host_layer.live_allocations_steady()
    for kind in (hostcuda_controls.MALLOC, hostcuda_controls.LAUNCH, hostcuda_controls.MEMCPY):
        host_layer.fail_nth_call(kind, 3)
        with pytest.raises(RuntimeError, match="CUDA Error"):
            hostcuda_controls.in_a_new_thread(lambda: quelm.solve(M, a, b, 0.05, method=method))
        host_layer.reset_faults()
        assert host_layer.live_allocations_settled(live) == live
    assert quelm.solve(M, a, b, 0.05, method=method).converged


def test_solves_run_in_parallel_threads_with_the_lock_released():
    problems = [point_cloud_problem(30, 25, seed=s) for s in range(4)]
    results = [None] * len(problems)
    ticks = []
    done = threading.Event()

    def heartbeat():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.01)

    def run(i):
        M, a, b = problems[i]
        results[i] = quelm.solve(M, a, b, 0.005, method=METHODS[i % 2])

    beat = threading.Thread(target=heartbeat)
    beat.start()
    workers = [threading.Thread(target=run, args=(i,)) for i in range(len(problems))]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    elapsed = time.perf_counter() - start
    done.set()
    beat.join()
    for (M, a, b), result in zip(problems, results):
        assert result.converged
        ref_alpha, ref_beta = reference_solution(M, a, b, 0.005)
        np.testing.assert_allclose(result.plan, plan(M, ref_alpha, ref_beta, 0.005), rtol=1e-5, atol=1e-12)
    # The heartbeat kept ticking while the solves ran (no tick gap of the
    # whole solve); only a count, no timing bar.
    assert len(ticks) >= min(5, elapsed / 0.05)


CTRL_C_SCRIPT = textwrap.dedent(
    """
    import signal, sys, threading, time
    import numpy as np
    import quelm
    # A shell that starts a background job leaves SIGINT ignored in it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.default_rng(0)
    x, y = rng.random((150, 2)), rng.random((150, 2))
    M = ((x[:, None] - y[None]) ** 2).sum(-1)
    ticks = []
    def heartbeat():
        while True:
            ticks.append(time.perf_counter())
            time.sleep(0.02)
    threading.Thread(target=heartbeat, daemon=True).start()
    def solve(M, reg, **options):
        if sys.argv[1] in ("splr", "sinkhorn"):
            return quelm.solve(M, reg=reg, method=sys.argv[1], **options).plan
        n, m = M.shape
        return getattr(quelm, sys.argv[1])(M, np.full(n, 1 / n), np.full(m, 1 / m), reg, **options)["plan"]
    print("solving", flush=True)
    try:
        solve(M, 1e-3, tol=1e-300, max_iter=2**31 - 1)
    except KeyboardInterrupt:
        print("interrupted", len(ticks), flush=True)
        print("after", bool(np.isfinite(solve(M[:5, :4], 0.1, tol=1e-9)).all()), flush=True)
    """
)


# quelm.solve's methods, and the backend solvers, which hold the interpreter
# lock but still poll for signals once per iteration.
@pytest.mark.parametrize("method", METHODS + ["sinkhorn_bcd", "sinkhorn_splr"])
def test_ctrl_c_interrupts_a_solve(method, tmp_path):
    script = tmp_path / "long_solve.py"
    script.write_text(CTRL_C_SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    process = subprocess.Popen(
        [sys.executable, str(script), method], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
    )
    assert process.stdout.readline().strip() == "solving"
    time.sleep(1.5)
    process.send_signal(signal.SIGINT)
    try:
        out, err = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        pytest.fail("the solve ignored SIGINT")
    assert process.returncode == 0, err
    lines = out.splitlines()
    assert lines[0].startswith("interrupted")
    if method in METHODS:
        # The other Python thread ran while the solve held no lock.
        assert int(lines[0].split()[1]) >= 10
    assert lines[1] == "after True"


# --------------------------------------------------------------------------
# PyTorch
# --------------------------------------------------------------------------

torch = pytest.importorskip("torch")


@pytest.mark.parametrize(
    "dtype, expected", [(torch.float32, torch.float32), (torch.float64, torch.float64), (torch.int64, torch.float64)]
)
def test_torch_results_keep_kind_and_dtype(dtype, expected):
    M, a, b = point_cloud_problem(8, 6)
    M_t = torch.tensor(M * 10).to(dtype)
    result = quelm.solve(M_t, torch.tensor(a), torch.tensor(b), 1.0)
    for array in (result.plan, result.alpha, result.beta):
        assert isinstance(array, torch.Tensor) and array.dtype == expected and array.device == M_t.device
    assert isinstance(result.value, torch.Tensor) and result.value.grad_fn is None
    ref = quelm.solve(M_t.double().numpy(), a, b, 1.0)
    np.testing.assert_allclose(result.plan.double().numpy(), ref.plan, rtol=1e-6 if dtype == torch.float32 else 1e-12)


@pytest.mark.parametrize("method", METHODS)
def test_value_gradients_match_finite_differences(method):
    M, a, b = point_cloud_problem(5, 4, seed=2)
    M_t = torch.tensor(M, requires_grad=True)
    a_t = torch.tensor(a, requires_grad=True)
    b_t = torch.tensor(b, requires_grad=True)

    def value(M_in, a_in, b_in):
        # Normalising keeps the masses balanced under gradcheck's perturbations.
        return quelm.solve(M_in, a_in / a_in.sum(), b_in / b_in.sum(), 0.5, method=method, tol=1e-13).value

    assert torch.autograd.gradcheck(value, (M_t, a_t, b_t), eps=1e-6, atol=1e-6, rtol=1e-4)


def test_value_gradient_is_the_plan_and_least_norm_duals():
    M, a, b = point_cloud_problem(6, 5, seed=4)
    M_t = torch.tensor(M, requires_grad=True)
    a_t = torch.tensor(a, requires_grad=True)
    b_t = torch.tensor(b, requires_grad=True)
    result = quelm.solve(M_t, a_t, b_t, 0.1, tol=1e-12)
    result.value.backward()
    np.testing.assert_allclose(M_t.grad.numpy(), result.plan.numpy(), rtol=1e-12)
    ga, gb = a_t.grad.numpy(), b_t.grad.numpy()
    # A representative of (alpha + c, beta - c) ...
    np.testing.assert_allclose(
        ga[:, None] + gb[None, :], (result.alpha[:, None] + result.beta[None, :]).numpy(), atol=1e-12
    )
    # ... the one of least norm.
    assert ga.sum() == pytest.approx(gb.sum(), abs=1e-12)


@pytest.mark.parametrize("method", METHODS)
def test_cost_only_solves_report_what_a_full_solve_does(method):
    M, a, b = point_cloud_problem(20, 15, seed=6)
    a[3] = 0.0  # a left-out row
    a /= a.sum()
    M[5, 7] = np.inf  # a forbidden pair
    full = quelm.solve(M, a, b, 0.05, method=method, tol=1e-11)
    cost_only = quelm.solve(M, a, b, 0.05, method=method, tol=1e-11, return_plan=False)
    assert cost_only.plan is None and cost_only.converged
    # The plan the duals stand for, in NumPy, prices and sums both results.
    P = np.exp((cost_only.alpha[:, None] + cost_only.beta[None, :] - M) / 0.05)
    used = P > 0
    assert cost_only.cost == pytest.approx(float(np.dot(P[used], M[used])), rel=1e-12)
    assert full.cost == pytest.approx(float(np.dot(full.plan[used], M[used])), rel=1e-12)
    assert cost_only.value == pytest.approx(
        float(a[a > 0] @ cost_only.alpha[a > 0] + b @ cost_only.beta - 0.05 * P.sum())
    )
    rows = np.linalg.norm(P.sum(axis=1) - a)
    cols = np.linalg.norm(P.sum(axis=0) - b)
    assert cost_only.marginal_error.rows == pytest.approx(rows, abs=1e-15)
    assert cost_only.marginal_error.cols == pytest.approx(cols, abs=1e-15)
    np.testing.assert_array_equal(cost_only.alpha, full.alpha)
    np.testing.assert_array_equal(cost_only.beta, full.beta)


def test_cost_only_value_gradient_is_the_plan_formed_from_the_duals():
    M, a, b = point_cloud_problem(8, 6, seed=7)
    M_t = torch.tensor(M, requires_grad=True)
    result = quelm.solve(M_t, torch.tensor(a), torch.tensor(b), 0.1, tol=1e-12, return_plan=False)
    assert result.plan is None
    result.value.backward()
    P = np.exp((result.alpha.numpy()[:, None] + result.beta.numpy()[None, :] - M) / 0.1)
    np.testing.assert_allclose(M_t.grad.numpy(), P, rtol=1e-12)


def test_result_reads_as_pot_and_ott_users_expect():
    M, a, b = point_cloud_problem(12, 9, seed=8)
    a = np.random.default_rng(1).dirichlet(np.ones(12))
    reg = 0.05
    result = quelm.solve(M, a, b, reg, tol=1e-12)
    P = result.plan
    assert result.status == "converged"
    assert result.potentials == (result.alpha, result.beta)
    # One error per iteration, the last one the returned plan's.
    assert result.errors.shape == (result.niter,)
    assert result.errors[-1] == pytest.approx(result.marginal_error.total, abs=1e-15)
    np.testing.assert_allclose(result.marginals[0], P.sum(axis=1), rtol=0, atol=1e-15)
    np.testing.assert_allclose(result.marginals[1], P.sum(axis=0), rtol=0, atol=1e-15)
    # POT's ot.solve value (KL regularization) in plain NumPy: the documented offset.
    kl = np.sum(P * np.log(P / np.outer(a, b)) - P + np.outer(a, b))
    pot_value = np.sum(P * M) + reg * kl
    entropy = lambda w: -np.sum(w * np.log(w))  # noqa: E731
    assert pot_value == pytest.approx(result.value + reg * (entropy(a) + entropy(b) + 1), rel=1e-10)
    # The repr names the plan's shape, not its entries.
    text = repr(result)
    assert "12x9 plan" in text and "converged" in text and len(text) < 300


def test_cost_gradient_is_the_envelope_one_as_in_pot():
    M, a, b = point_cloud_problem(7, 5, seed=9)
    M_t = torch.tensor(M, requires_grad=True)
    a_t = torch.tensor(a, requires_grad=True)
    result = quelm.solve(M_t, a_t, torch.tensor(b), 0.1, tol=1e-12)
    assert float(result.cost.detach()) == pytest.approx(float(np.sum(result.plan.detach().numpy() * M)), rel=1e-12)
    result.cost.backward()
    np.testing.assert_allclose(M_t.grad.numpy(), result.plan.detach().numpy(), rtol=1e-12)
    assert a_t.grad is not None
