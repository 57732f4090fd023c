"""quelm.solve over a batch (M of shape (B, n, m)): each problem's result
against its own solve and an independent NumPy reference, shared and
per-problem weights, both methods, PyTorch gradients per problem, the
warning, the hooks, Ctrl-C and the argument checks."""

import contextlib
import io
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import hostcuda_controls
import quelm
from reference import log_sinkhorn, plan, stacked_problems, without_shift

REG = 0.05


BATCH_CASES = [
    ("sinkhorn", {"acceleration": "none"}),
    ("sinkhorn", {"acceleration": "momentum"}),
    ("splr", {}),
]


@pytest.mark.parametrize("method, options", BATCH_CASES)
@pytest.mark.parametrize("shared_weights", [False, True])
def test_each_problem_is_solved_as_alone(method, options, shared_weights):
    M, a, b = stacked_problems()
    if shared_weights:
        a, b = a[0], b[0]
    result = quelm.solve(M, a, b, REG, method=method, tol=1e-10, **options)
    assert isinstance(result, quelm.BatchSolveResult) and len(result) == len(M)
    assert result.plan.shape == M.shape and result.alpha.shape == M.shape[:2] and result.beta.shape == (3, 9)
    assert result.converged.all() and result.status == ("converged",) * 3
    # The problems really differ in how long they take.
    assert len(set(result.niter.tolist())) > 1
    for p in range(len(M)):
        a_p, b_p = (a, b) if shared_weights else (a[p], b[p])
        alone = quelm.solve(M[p], a_p, b_p, REG, method=method, tol=1e-10, **options)
        row = result[p]
        # Each problem runs its own solve's iterations: the same bits.
        assert row.niter == alone.niter and len(row.errors) == len(alone.errors)
        np.testing.assert_array_equal(row.alpha, alone.alpha)
        np.testing.assert_array_equal(row.beta, alone.beta)
        np.testing.assert_array_equal(row.plan, alone.plan)
        assert row.cost == alone.cost and row.value == pytest.approx(alone.value, rel=1e-14)
        assert row.marginal_error == alone.marginal_error
        # And against an independent reference.
        ref_alpha, ref_beta = log_sinkhorn(M[p], a_p, b_p, REG, 5000)
        alpha, beta = without_shift(row.alpha, row.beta)
        np.testing.assert_allclose(alpha, without_shift(ref_alpha, ref_beta)[0], atol=1e-7 * REG)
        np.testing.assert_allclose(row.plan, plan(M[p], ref_alpha, ref_beta, REG), rtol=1e-6, atol=1e-12)
        rows = np.linalg.norm(row.plan.sum(axis=1) - a_p)
        assert result.marginal_error.rows[p] == pytest.approx(rows, rel=1e-6, abs=1e-14)
        assert result.cost[p] == pytest.approx(float((row.plan * M[p]).sum()), rel=1e-12)


@pytest.mark.parametrize("method", ["sinkhorn", "splr"])
def test_cost_only_batch_and_warm_start(method):
    M, a, b = stacked_problems()
    full = quelm.solve(M, a, b, REG, method=method)
    cost_only = quelm.solve(M, a, b, REG, method=method, return_plan=False)
    assert cost_only.plan is None
    np.testing.assert_array_equal(cost_only.cost, full.cost)
    np.testing.assert_array_equal(cost_only.value, full.value)
    np.testing.assert_array_equal(cost_only.marginals[0], full.marginals[0])
    # Started at its own answer, every problem is done at once; the pair
    # form and the concatenated form are the same start.
    for x0 in ((full.alpha, full.beta), np.concatenate([full.alpha, full.beta], axis=1)):
        warm = quelm.solve(M, a, b, REG, method=method, x0=x0, tol=1e-8)
        assert warm.converged.all() and (warm.niter <= 2).all()


def test_one_warning_names_the_problems_that_stopped_short():
    M, a, b = stacked_problems(spreads=(0.1, 3.0, 0.1, 3.0))
    with pytest.warns(quelm.ConvergenceWarning, match=r"2 of 4 problems.*problems 1, 3: max_iter=30") as record:
        result = quelm.solve(M, a, b, REG, method="sinkhorn", max_iter=30, tol=1e-12)
    assert len(record) == 1
    assert result.converged.tolist() == [True, False, True, False]
    assert result.status == ("converged", "max_iter", "converged", "max_iter")
    assert result.niter[1] == 30 and result.niter[0] < 30


def test_callback_and_verbose_report_each_problem():
    M, a, b = stacked_problems()
    seen = []
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = quelm.solve(
            M, a, b, REG, method="sinkhorn", verbose=True, callback=lambda *line: seen.append(line), tol=1e-10
        )
    for p in range(len(M)):
        lines = [line for line in seen if line[0] == p]
        assert [line[1] for line in lines] == list(range(1, result.niter[p] + 1))
        np.testing.assert_array_equal([line[2] for line in lines], result.errors[p])
    text = out.getvalue()
    assert "over 3 problems" in text and "3 converged" in text
    assert text.count("\n") > 3 * 10


def test_an_exception_of_the_callback_stops_the_batch():
    M, a, b = stacked_problems()

    def stop(problem, iteration, error, objective):
        if iteration == 3:
            raise RuntimeError(f"stop at problem {problem}")

    with pytest.raises(RuntimeError, match="stop at problem 0"):
        quelm.solve(M, a, b, REG, method="sinkhorn", callback=stop)


@pytest.mark.parametrize("method", ["splr", "sinkhorn"])
@pytest.mark.parametrize("on_device", [False, True])
def test_a_failure_in_the_middle_of_a_batch_raises_and_leaks_nothing(method, on_device, host_layer):
    # SPLR runs several problems at once on threads of their own: the failure
    # of one must stop the others and release everything all of them held
    # (and, for a device stack, the weights, duals and plan its binding put
    # on the device).
    M, a, b = stacked_problems()
    if on_device:
        M = quelm._core.DeviceArray.from_host(M)
    live = host_layer.live_allocations_steady()

    def stop(problem, iteration, error, objective):
        if problem == 2 and iteration == 2:
            raise RuntimeError("stop at problem 2")

    with pytest.raises(RuntimeError, match="stop at problem 2"):
        hostcuda_controls.in_a_new_thread(lambda: quelm.solve(M, a, b, REG, method=method, callback=stop))
    assert host_layer.live_allocations_settled(live) == live
    host_layer.fail_nth_call(hostcuda_controls.LAUNCH, 60)
    with pytest.raises(RuntimeError, match="CUDA Error"):
        hostcuda_controls.in_a_new_thread(lambda: quelm.solve(M, a, b, REG, method=method))
    host_layer.reset_faults()
    assert host_layer.live_allocations_settled(live) == live
    assert quelm.solve(M, a, b, REG, method=method).converged.all()


CTRL_C_SCRIPT = textwrap.dedent(
    """
    import signal, sys
    import numpy as np
    import quelm
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.default_rng(0)
    M = rng.random((4, 120, 120))
    print("solving", flush=True)
    try:
        quelm.solve(M, reg=1e-3, method=sys.argv[1], tol=1e-300, max_iter=2**31 - 1)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        print("after", bool(quelm.solve(M[:, :5, :4], reg=0.1).converged.all()), flush=True)
    """
)


@pytest.mark.parametrize("method", ["sinkhorn", "splr"])
def test_ctrl_c_interrupts_a_batch(method, tmp_path):
    script = tmp_path / "long_batch.py"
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
        pytest.fail("the batch ignored SIGINT")
    assert process.returncode == 0, err
    assert out.splitlines() == ["interrupted", "after True"]


@pytest.mark.parametrize("method", ["sinkhorn", "splr"])
def test_lines_of_zero_weight_in_a_batch(method):
    # Each problem leaves out lines of its own (an image's empty pixels):
    # their duals are -inf and their plan lines zero, and the rest is the
    # solve of the problem without them. The start is a result's duals, -inf
    # on those lines, perturbed.
    M, a, b = stacked_problems()
    a[0, [1, 4]] = 0.0
    a[2, 7] = 0.0
    b[1, [0, 8]] = 0.0
    a, b = a / a.sum(axis=1, keepdims=True), b / b.sum(axis=1, keepdims=True)
    first = quelm.solve(M, a, b, REG, method=method, tol=1e-6)
    x0 = (first.alpha + 0.01, first.beta - 0.02)
    result = quelm.solve(M, a, b, REG, method=method, tol=1e-10, x0=x0)
    assert result.converged.all()
    for p in range(len(M)):
        rows, cols = a[p] > 0, b[p] > 0
        assert np.isneginf(result.alpha[p][~rows]).all() and np.isneginf(result.beta[p][~cols]).all()
        assert not result.plan[p][~rows].any() and not result.plan[p][:, ~cols].any()
        kept = np.ix_(rows, cols)
        ref_alpha, ref_beta = log_sinkhorn(M[p][kept], a[p][rows], b[p][cols], REG, 5000)
        np.testing.assert_allclose(
            result.plan[p][kept], plan(M[p][kept], ref_alpha, ref_beta, REG), rtol=1e-6, atol=1e-12
        )
        alpha, _ = without_shift(result.alpha[p][rows], result.beta[p][cols])
        np.testing.assert_allclose(alpha, without_shift(ref_alpha, ref_beta)[0], atol=1e-7 * REG)
        ref_value = (
            ref_alpha @ a[p][rows] + ref_beta @ b[p][cols] - REG * plan(M[p][kept], ref_alpha, ref_beta, REG).sum()
        )
        assert result.value[p] == pytest.approx(ref_value, rel=1e-9)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda M, a, b: (M, a[:2], b), r"a must have shape \(12,\) or \(3, 12\)"),
        (lambda M, a, b: (M, a, b[:, :4]), r"b must have shape \(9,\) or \(3, 9\)"),
        (lambda M, a, b: (M[:, :0], a, b), "non-empty"),
        (lambda M, a, b: (M, a, b * np.array([[1.0], [1.0], [2.0]])), "problem 2: a and b must have the same"),
        (lambda M, a, b: (np.where(M > 0.5, np.nan, M), a, b), "NaN"),
    ],
)
def test_bad_batches_are_refused(change, message):
    M, a, b = change(*stacked_problems())
    with pytest.raises(ValueError, match=message):
        quelm.solve(M, a, b, REG, method="sinkhorn")


def test_bad_options_of_a_batch_are_refused():
    M, a, b = stacked_problems()
    with pytest.raises(ValueError, match="anderson"):
        quelm.solve(M, a, b, REG, method="sinkhorn", acceleration="anderson")
    with pytest.raises(TypeError, match="unexpected keyword argument 'stopThr'"):
        quelm.solve(M, a, b, REG, method="sinkhorn", stopThr=1e-9)
    with pytest.raises(ValueError, match=r"x0 must have shape \(3, 21\)"):
        quelm.solve(M, a, b, REG, x0=np.zeros(21))


# --------------------------------------------------------------------------
# PyTorch
# --------------------------------------------------------------------------

torch = pytest.importorskip("torch")


@pytest.mark.parametrize("method", ["sinkhorn", "splr"])
@pytest.mark.parametrize("return_plan", [True, False])
def test_torch_gradients_per_problem(method, return_plan):
    M_np, a_np, b_np = stacked_problems()
    M = torch.tensor(M_np, requires_grad=True)
    a = torch.tensor(a_np, requires_grad=True)
    b = torch.tensor(b_np[0], requires_grad=True)  # shared by every problem
    result = quelm.solve(M, a, b, REG, method=method, tol=1e-11, return_plan=return_plan)
    assert result.value.shape == (3,) and result.value.dtype == torch.float64
    weights = torch.tensor([0.5, -1.0, 2.0], dtype=torch.float64)
    (weights * result.value).sum().backward()
    alpha, beta = result.alpha.numpy(), result.beta.numpy()
    shared_b_grad = np.zeros(9)
    for p in range(3):
        w = float(weights[p])
        # dV/dM = P, formed here from the duals.
        np.testing.assert_allclose(M.grad[p].numpy(), w * plan(M_np[p], alpha[p], beta[p], REG), rtol=1e-9)
        # The least-norm gauge: alpha + c, beta - c with sum(alpha) + n c = sum(beta) - m c.
        c = (beta[p].sum() - alpha[p].sum()) / (12 + 9)
        np.testing.assert_allclose(a.grad[p].numpy(), w * (alpha[p] + c), rtol=1e-9, atol=1e-12)
        shared_b_grad += w * (beta[p] - c)
    np.testing.assert_allclose(b.grad.numpy(), shared_b_grad, rtol=1e-9, atol=1e-12)

    # A central difference of problem 1's value in one cost.
    h = 1e-6
    shifted = []
    for sign in (1, -1):
        M_shift = M_np.copy()
        M_shift[1, 3, 4] += sign * h
        shifted.append(quelm.solve(M_shift, a_np, b_np[0], REG, method=method, tol=1e-12).value[1])
    assert (shifted[0] - shifted[1]) / (2 * h) == pytest.approx(float(M.grad[1, 3, 4]) / -1.0, rel=1e-5)


def test_torch_batch_results_come_back_as_tensors_of_the_input_kind():
    M_np, a_np, b_np = stacked_problems()
    result = quelm.solve(torch.tensor(M_np, dtype=torch.float32), reg=REG, method="sinkhorn", tol=1e-5)
    assert result.plan.dtype == torch.float32 and result.plan.shape == (3, 12, 9)
    assert result.alpha.dtype == torch.float32 and result.cost.shape == (3,)
    np.testing.assert_allclose(result.plan.sum(dim=2).numpy(), np.full((3, 12), 1 / 12), atol=1e-5)
    assert result[2].plan.shape == (12, 9) and result[2].converged
