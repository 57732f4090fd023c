"""Inputs no solve can turn into a true answer are refused before any device
work, and the report says what a solve did: masses that differ, weights that
are all zero, NaN or -inf costs, non-finite starts, lengths beyond 32 bits,
the iteration-limit warning decided by the returned plan, and the run count,
reg and Ctrl-C of the sparsification test entry. Both front-ends are called
alike on NumPy data; the torch cases import torch only when they run."""

import functools
import os
import queue
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import hostcuda_controls
from quelm import _backend_numpy
from reference import front_end_report, log_sinkhorn, plan, point_cloud_problem, without_shift

SOLVERS = ["sinkhorn_bcd", "sinkhorn_splr"]
FRONT_ENDS = ["numpy", "torch"]


def solve(front_end, solver, M, a, b, reg, **kwargs):
    """One front-end's solver on NumPy inputs, with NumPy results."""
    if front_end == "numpy":
        return getattr(_backend_numpy.numpy, solver)(M, a, b, reg, **kwargs)
    import torch

    from quelm import _backend_torch

    if "x0" in kwargs:
        kwargs["x0"] = torch.as_tensor(kwargs["x0"])
    M, a, b = (torch.as_tensor(x) for x in (M, a, b))
    result = getattr(_backend_torch.torch, solver)(M, a, b, reg, **kwargs)
    return {"niter": result["niter"], "plan": result["plan"].numpy(), "dual": result["dual"].numpy()}


def label(front_end, solver):
    return solver if front_end == "numpy" else f"torch_{solver}"


@pytest.fixture(scope="module")
def problem():
    return point_cloud_problem(20, 15, seed=1)


# ---------------------------------------------------------------------------
# Total masses
# ---------------------------------------------------------------------------

MASS_MESSAGE = re.compile(
    r"^sinkhorn_splr needs a and b of equal total mass, but sum\(a\) = (\S+) and sum\(b\) = (\S+) "
    r"\(relative difference (\S+), above 1e-06\); rescale one of them or use sinkhorn_bcd$"
)


@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize("factor", [2.0, 1.0001, 0.5, 1 + 3e-6])
def test_splr_refuses_masses_that_differ(host_layer, problem, front_end, factor):
    # Its gradient leaves out the last column, so it would stop with that
    # column missing the difference and call it converged.
    M, a, b = problem
    text = hostcuda_controls.refused_before_device_work(
        host_layer, lambda: solve(front_end, "sinkhorn_splr", M, a * factor, b, 0.05)
    )
    match = MASS_MESSAGE.match(text)
    assert match, text
    sum_a, sum_b, difference = (float(x) for x in match.groups())
    assert sum_a == pytest.approx(np.sum(a * factor), rel=1e-14)
    assert sum_b == pytest.approx(np.sum(b), rel=1e-14)
    assert difference == pytest.approx(abs(factor - 1) / max(factor, 1), rel=1e-3)


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_splr_solves_float32_weights_whose_masses_differ_by_rounding(problem, front_end):
    M, _, _ = problem
    # Uniform float32 weights: their sums miss 1 by about 2e-8 and 3e-8.
    a, b = np.full(20, 1 / 20, dtype=np.float32), np.full(15, 1 / 15, dtype=np.float32)
    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    assert abs(a64.sum() - b64.sum()) > 1e-8
    result = solve(front_end, "sinkhorn_splr", M, a, b, 0.05, tol=1e-7)
    assert result["niter"] < 1000
    P = result["plan"].astype(np.float64)
    reduced = np.concatenate([P.sum(axis=1) - a64, P.sum(axis=0)[:-1] - b64[:-1]])
    assert np.linalg.norm(reduced) < 1e-7
    # The last column's error is the mass difference plus the sum of the
    # 34 others, which the reduced gradient bounds.
    last = P.sum(axis=0)[-1] - b64[-1]
    assert abs(last) <= abs(a64.sum() - b64.sum()) + np.sqrt(34) * 1e-7


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_bcd_accepts_masses_that_differ_and_its_report_names_them(capfd, problem, front_end):
    M, a, b = problem
    result = solve(front_end, "sinkhorn_bcd", M, 2 * a, b, 0.05, max_iter=50, verbose=1)
    # The beta step makes the columns exact; the rows cannot all be met.
    np.testing.assert_allclose(result["plan"].sum(axis=0), b, rtol=1e-12)
    assert np.linalg.norm(result["plan"].sum(axis=1) - 2 * a) > 1e-6
    lines = capfd.readouterr().out.splitlines(keepends=True)
    expected = front_end_report(label(front_end, "sinkhorn_bcd"), 20, 15, "0.05", "1e-06", 50, 50, unconverged=True)
    assert "".join(lines[:-1]) == expected
    masses = re.fullmatch(
        r"Warning: a and b have different total masses \((\S+) and (\S+)\): "
        r"the column sums of the plan are b, its row sums cannot all be a\n",
        lines[-1],
    )
    assert masses, lines[-1]
    assert float(masses[1]) == pytest.approx(np.sum(2 * a), rel=1e-14)
    assert float(masses[2]) == pytest.approx(np.sum(b), rel=1e-14)


# ---------------------------------------------------------------------------
# Weights, costs and starts
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("which", ["a", "b"])
def test_all_zero_weights_are_refused(host_layer, problem, front_end, solver, which):
    # sinkhorn_bcd would return a NaN plan for them.
    M, a, b = problem
    weights = {"a": a, "b": b}
    weights[which] = np.zeros_like(weights[which])
    text = hostcuda_controls.refused_before_device_work(
        host_layer, lambda: solve(front_end, solver, M, weights["a"], weights["b"], 0.05)
    )
    length = len(weights[which])
    assert text == f"{which} must have positive total mass, but all its {length} weights are 0"


BAD_INPUTS = [
    ("M", (3, 4), np.nan, "M must not hold NaN or -inf (+inf forbids a pair), got nan at [3, 4]"),
    ("M", (19, 0), -np.inf, "M must not hold NaN or -inf (+inf forbids a pair), got -inf at [19, 0]"),
    ("x0", 34, np.inf, "x0 must hold finite values, got inf at index 34"),
    ("x0", 0, np.nan, "x0 must hold finite values, got nan at index 0"),
    ("x0", 21, -np.inf, "x0 must hold finite values, got -inf at index 21"),
]


@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("name, index, value, message", BAD_INPUTS)
def test_nan_or_minus_inf_costs_and_non_finite_starts_are_refused(
    host_layer, problem, front_end, solver, name, index, value, message
):
    M, a, b = problem
    inputs = {"M": M.copy(), "x0": np.zeros(35)}
    inputs[name][index] = value
    # A second bad entry later on: the first one is named.
    inputs[name][-1] = value
    text = hostcuda_controls.refused_before_device_work(
        host_layer, lambda: solve(front_end, solver, inputs["M"], a, b, 0.05, x0=inputs["x0"])
    )
    assert text == message


@pytest.mark.parametrize("solver", SOLVERS)
def test_torch_tensors_that_are_not_host_float64_are_checked_too(host_layer, problem, solver):
    # These take PyTorch's test on the tensor's own device (the CPU here)
    # instead of the host scan.
    import torch

    from quelm import _backend_torch

    function = getattr(_backend_torch.torch, solver)
    M, a, b = (torch.tensor(x) for x in problem)
    half_M = M.to(torch.float16)
    half_M[2, 7] = -torch.inf
    transposed_M = M.T.contiguous().T.clone()
    transposed_M[5, 1] = torch.nan
    assert not transposed_M.is_contiguous()
    x0 = torch.zeros(35, dtype=torch.float32)
    x0[30] = torch.inf
    cases = [
        ((half_M, a, b), {}, "got -inf at [2, 7]"),
        ((transposed_M, a, b), {}, "got nan at [5, 1]"),
        ((M, a, b), {"x0": x0}, "x0 must hold finite values, got inf at index 30"),
        ((M, a, b), {"x0": torch.zeros(35, dtype=torch.int64)}, None),
    ]
    for args, kwargs, message in cases:
        if message is None:
            host_layer.reset_faults()
            assert function(*args, 0.05, **kwargs)["niter"] > 0
        else:
            assert hostcuda_controls.refused_before_device_work(
                host_layer, functools.partial(function, *args, 0.05, **kwargs)
            ).endswith(message)


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_plus_inf_cost_forbids_a_pair(problem, front_end):
    M, a, b = problem
    M = M.copy()
    M[0, 1] = M[7, 3] = np.inf
    result = solve(front_end, "sinkhorn_bcd", M, a, b, 0.05, max_iter=200)
    assert result["niter"] < 200
    alpha, beta = without_shift(*log_sinkhorn(M, a, b, 0.05, result["niter"]))
    got_alpha, got_beta = without_shift(result["dual"][:20], result["dual"][20:])
    np.testing.assert_allclose(got_alpha, alpha, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(got_beta, beta, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(result["plan"], plan(M, alpha, beta, 0.05), rtol=1e-9, atol=1e-300)
    assert result["plan"][0, 1] == 0.0 and result["plan"][7, 3] == 0.0


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_lengths_beyond_32_bits_are_compared_untruncated(host_layer, front_end):
    # 2^32 + 3 truncates to 3: a and M agree, and the problem is too large,
    # not mismatched. Broadcast views: one element in memory.
    n = 2**32 + 3
    if front_end == "numpy":
        M, a, b = np.broadcast_to(np.ones(1), (n, 1)), np.broadcast_to(np.ones(1), (n,)), np.ones(1)
        function = _backend_numpy.numpy.sinkhorn_bcd
    else:
        import torch

        from quelm import _backend_torch

        M, a, b = torch.ones(()).expand(n, 1), torch.ones(()).expand(n), torch.ones(1)
        function = _backend_torch.torch.sinkhorn_bcd
    text = hostcuda_controls.refused_before_device_work(host_layer, lambda: function(M, a, b, 0.1))
    assert text == f"Problem too large: M is [{n} x 1], n + m must be below 2^31"


# ---------------------------------------------------------------------------
# The iteration-limit warning
# ---------------------------------------------------------------------------


def meets_stop_test(solver, P, a, b, tol):
    """The solver's own stop test on a plan, in NumPy: bcd's row marginal
    error, splr's reduced gradient (all rows, all columns but the last)."""
    rows = P.sum(axis=1) - a
    if solver == "sinkhorn_bcd":
        return np.linalg.norm(rows) < tol
    return np.linalg.norm(np.concatenate([rows, P.sum(axis=0)[:-1] - b[:-1]])) < tol


@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize("solver", SOLVERS)
def test_limit_warning_only_when_the_returned_plan_fails_the_stop_test(capfd, problem, front_end, solver):
    M, a, b = problem
    converged_at = solve(front_end, solver, M, a, b, 0.05, tol=1e-6)["niter"]
    assert 2 < converged_at < 1000
    for max_iter in (converged_at, converged_at - 1):
        result = solve(front_end, solver, M, a, b, 0.05, tol=1e-6, max_iter=max_iter, verbose=1)
        assert result["niter"] == max_iter
        out = capfd.readouterr().out
        met = meets_stop_test(solver, result["plan"], a, b, 1e-6)
        # The limit was the iteration that converged; one fewer was not enough.
        assert met == (max_iter == converged_at)
        report = front_end_report(
            label(front_end, solver), 20, 15, "0.05", "1e-06", max_iter, max_iter, unconverged=not met
        )
        assert out.endswith(report)


# ---------------------------------------------------------------------------
# The sparsification test entry
# ---------------------------------------------------------------------------


def sparsify_args(n=3, m=4):
    rng = np.random.default_rng(0)
    return dict(
        alpha=np.zeros(n), beta=np.zeros(m), M=rng.random((n, m)), a=np.ones(n), b=np.ones(m), reg=0.1, shift=0.0, K=2
    )


@pytest.mark.parametrize("reg, shown", [(0.0, "0"), (-0.5, "-0.5"), (np.nan, "nan"), (np.inf, "inf")])
def test_sparsify_refuses_reg_that_is_not_finite_and_positive(host_layer, reg, shown):
    args = dict(sparsify_args(), reg=reg)
    text = hostcuda_controls.refused_before_device_work(
        host_layer, lambda: _backend_numpy.tests.test_T_computation_sparsify(**args)
    )
    assert text == f"reg must be a finite positive number, got {shown}"


SPARSIFY_SCRIPT = textwrap.dedent(
    """
    import signal
    import numpy as np
    from quelm._backend_numpy import tests as qt
    # A shell that ran the tests in the background leaves SIGINT ignored, and
    # Python then keeps it so.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    args = {args!r}
    args = {{k: np.array(v) if isinstance(v, list) else v for k, v in args.items()}}
    try:
        qt.test_T_computation_sparsify(**args, nrun=2**31 - 1)
    except RuntimeError as error:
        print(error, flush=True)
    print("running", flush=True)
    try:
        qt.test_T_computation_sparsify(**args, nrun=10**6)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print("after", qt.test_T_computation_sparsify(**args)["K_actual"], flush=True)
    """
)


def test_sparsify_refuses_absurd_run_counts_and_stops_on_ctrl_c(tmp_path):
    args = {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in sparsify_args(30, 30).items()}
    script = tmp_path / "long_sparsify.py"
    script.write_text(SPARSIFY_SCRIPT.format(args=args))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    process = subprocess.Popen(
        [sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env
    )
    # Lines through a thread, so that each wait has a limit (a call that
    # ignores its bounds never prints).
    lines = queue.Queue()

    def read_lines():
        for line in process.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=read_lines, daemon=True).start()

    def next_line():
        try:
            return lines.get(timeout=60)
        except queue.Empty:
            pytest.fail("no answer in 60 s")

    try:
        assert next_line() == "nrun must be at most 1000000 (got 2147483647)"
        assert next_line() == "running"
        # Some runs in: a Ctrl-C between two of them ends the series.
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        assert next_line() == "interrupted"
        assert next_line() == "after 2"
        assert next_line() is None
        assert process.wait(timeout=60) == 0
    finally:
        process.kill()
