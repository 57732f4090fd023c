"""The PyTorch front-end: module layout, the same solutions as the NumPy
functions, conversions of dtype, layout and device, argument checks and their
order, keyword options, rejected problems, device errors and the report.

In the host build every tensor lives on the CPU (the host device layer's
device memory is host memory), so moves between devices and the device guard
are checked only by the tests marked for a GPU, which run with the cuda build
on a machine that has one."""

import re

import numpy as np
import pytest
import torch

import hostcuda_controls
from quelm import _backend_numpy, _backend_torch
from reference import front_end_report, point_cloud_problem
from reference import plan as reference_plan

numpy_functions = _backend_numpy.numpy
torch_functions = _backend_torch.torch
SOLVERS = ["sinkhorn_bcd", "sinkhorn_splr"]

SHAPE_MISMATCH = "Shape mismatch: M is [n x m], a should be length n, b should be length m"
X0_LENGTH = "x0 must be a 1D tensor of length n + m"
CAST_ERROR = r"^Unable to cast Python instance of type <class '(list|NoneType|numpy\.ndarray|str|float)'>"

on_host_build = hostcuda_controls.load() is not None
requires_gpu = pytest.mark.skipif(
    on_host_build or not torch.cuda.is_available(), reason="needs the cuda build and a GPU"
)


def tensors(*arrays, **options):
    return tuple(torch.tensor(array, **options) for array in arrays)


def assert_same_solution(got, want, rtol=1e-12):
    """A torch result against a NumPy one (both converged the same way)."""
    assert got["niter"] == want["niter"]
    for key in ("dual", "plan"):
        np.testing.assert_allclose(got[key].numpy(), want[key], rtol=rtol, atol=1e-300, err_msg=key)


@pytest.fixture(scope="module")
def problem():
    return point_cloud_problem(12, 9, seed=5)


def test_module_layout_and_docstrings():
    assert _backend_torch.__doc__ == "CUDA-accelerated Regularized Optimal Transport (Quelm-CUDA)"
    submodules = [name for name, value in vars(_backend_torch).items() if type(value) is type(_backend_torch)]
    assert submodules == ["torch"]
    assert torch_functions.__doc__ == "PyTorch interface."
    docs = {
        "sinkhorn_bcd": "Sinkhorn Block Coordinate Descent algorithm (CUDA implementation with PyTorch interface)",
        "sinkhorn_splr": "Sinkhorn SPLR algorithm (CUDA implementation with PyTorch interface)",
    }
    for name, doc in docs.items():
        function = getattr(torch_functions, name)
        signature = function.__doc__.splitlines()[0]
        assert signature.startswith(f"{name}(M: torch.Tensor, a: torch.Tensor, b: torch.Tensor, reg: ")
        assert "tol: " in signature and "= 1e-06" in signature and "= 1000" in signature
        assert signature.endswith("= 0, **kwargs) -> dict")
        assert doc in function.__doc__


@pytest.mark.parametrize("solver", SOLVERS)
def test_same_solution_as_the_numpy_function(problem, solver):
    M, a, b = problem
    want = getattr(numpy_functions, solver)(M, a, b, 0.05, tol=1e-9)
    assert want["niter"] < 1000
    by_position = getattr(torch_functions, solver)(*tensors(M, a, b), 0.05, 1e-9, 1000, 0)
    by_keyword = getattr(torch_functions, solver)(
        verbose=0, max_iter=1000, tol=1e-9, reg=0.05, b=torch.tensor(b), a=torch.tensor(a), M=torch.tensor(M)
    )
    for got in (by_position, by_keyword):
        assert_same_solution(got, want)
    # And the plan is the one of the returned dual, by an independent formula.
    dual = by_position["dual"].numpy()
    np.testing.assert_allclose(by_position["plan"].numpy(), reference_plan(M, dual[:12], dual[12:], 0.05), rtol=1e-12)


@pytest.mark.parametrize("solver", SOLVERS)
def test_result_contract(problem, solver):
    M, a, b = problem
    x0 = np.full(21, 0.01)
    inputs = tensors(M, a, b, x0)
    before = [t.clone() for t in inputs]
    result = getattr(torch_functions, solver)(*inputs[:3], 0.1, max_iter=20, x0=inputs[3])
    assert list(result) == ["niter", "plan", "dual"]
    assert type(result["niter"]) is int
    plan, dual = result["plan"], result["dual"]
    assert isinstance(plan, torch.Tensor) and isinstance(dual, torch.Tensor)
    assert plan.shape == (12, 9) and plan.dtype == torch.float64 and plan.is_contiguous()
    assert dual.shape == (21,) and dual.dtype == torch.float64 and dual.is_contiguous()
    assert plan.device == dual.device == torch.device("cpu")
    assert not plan.requires_grad and not dual.requires_grad
    assert torch.isfinite(plan).all() and torch.isfinite(dual).all()
    for was, now in zip(before, inputs):
        assert torch.equal(was, now)


@pytest.mark.parametrize("solver", SOLVERS)
def test_float32_inputs_give_float32_results(problem, solver):
    M, a, b = (x.astype(np.float32) for x in problem)
    x0 = np.linspace(-0.1, 0.1, 21).astype(np.float32)
    # The solve runs in float64 on the float32 values.
    want = getattr(numpy_functions, solver)(
        M.astype(np.float64), a.astype(np.float64), b.astype(np.float64), 0.05, max_iter=30, x0=x0.astype(np.float64)
    )
    got = getattr(torch_functions, solver)(*tensors(M, a, b), 0.05, max_iter=30, x0=torch.tensor(x0))
    assert got["niter"] == want["niter"]
    for key in ("plan", "dual"):
        assert got[key].dtype == torch.float32 and got[key].device == torch.device("cpu")
        np.testing.assert_allclose(got[key].numpy(), want[key].astype(np.float32), rtol=1e-6, err_msg=key)


def test_integer_tensors_are_converted():
    rng = np.random.default_rng(2)
    M = rng.integers(0, 5, size=(6, 4))
    a = np.array([1, 2, 3, 1, 1, 2])
    b = np.array([3, 2, 2, 3])
    x0 = np.arange(-5, 5)
    want = numpy_functions.sinkhorn_bcd(
        M.astype(np.float64), a.astype(np.float64), b.astype(np.float64), 0.7, max_iter=25, x0=x0.astype(np.float64)
    )

    # Integer weights and x0 with a float64 M: float64 results.
    got = torch_functions.sinkhorn_bcd(
        torch.tensor(M, dtype=torch.float64), *tensors(a, b), 0.7, max_iter=25, x0=torch.tensor(x0)
    )
    assert got["plan"].dtype == torch.float64
    assert_same_solution(got, want)

    # An integer M: the same solve, and float64 results (M's integer dtype
    # would truncate the plan).
    got = torch_functions.sinkhorn_bcd(*tensors(M, a, b), 0.7, max_iter=25, x0=torch.tensor(x0, dtype=torch.int32))
    assert got["plan"].dtype == torch.float64 and got["dual"].dtype == torch.float64
    assert_same_solution(got, want)


@pytest.mark.parametrize("solver", SOLVERS)
def test_non_contiguous_tensors_give_the_result_of_their_contiguous_copies(solver):
    M, a, b = point_cloud_problem(7, 5, seed=4)
    b = np.full(5, 0.2)
    x0 = np.linspace(-0.2, 0.2, 12)
    want = getattr(numpy_functions, solver)(M, a, b, 0.05, max_iter=40, x0=x0)

    transposed = torch.tensor(M.T.copy()).T
    strided_a = torch.tensor(np.repeat(a, 3))[::3]
    expanded_b = torch.tensor(0.2, dtype=torch.float64).expand(5)
    strided_x0 = torch.tensor(np.stack([x0, -x0], axis=1))[:, 0]
    assert not any(t.is_contiguous() for t in (transposed, strided_a, expanded_b, strided_x0))
    got = getattr(torch_functions, solver)(transposed, strided_a, expanded_b, 0.05, max_iter=40, x0=strided_x0)
    assert_same_solution(got, want)


def test_weights_of_other_dtypes_than_M_are_converted_and_results_follow_M(problem):
    # On the host build a, b and M share the CPU, so this is the part of
    # "a and b are moved to M's device" that can be seen here.
    M, a, b = problem
    want = numpy_functions.sinkhorn_bcd(M, a.astype(np.float32).astype(np.float64), b, 0.1, max_iter=15)
    got = torch_functions.sinkhorn_bcd(
        torch.tensor(M), torch.tensor(a, dtype=torch.float32), torch.tensor(b), 0.1, max_iter=15
    )
    assert got["plan"].dtype == got["dual"].dtype == torch.float64
    assert_same_solution(got, want)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize(
    "shapes, kwargs, message",
    [
        # The first failing check decides the message.
        (((3,), (3, 2), (4, 1)), {}, "M must be a 2D tensor"),
        (((2, 3, 4), (2,), (3,)), {"x0": [1.0]}, "M must be a 2D tensor"),
        (((6, 4), (6, 1), (4,)), {}, "a and b must be 1D tensors"),
        (((6, 4), (6,), ()), {"x0": [0.0]}, "a and b must be 1D tensors"),
        (((4, 5), (5,), (4,)), {}, SHAPE_MISMATCH),
        (((6, 4), (6,), (5,)), {"x0": [0.0]}, SHAPE_MISMATCH),
        (((0, 4), (1,), (4,)), {}, SHAPE_MISMATCH),
        (((6, 4), (6,), (4,)), {"x0": torch.zeros(9)}, X0_LENGTH),
        (((6, 4), (6,), (4,)), {"x0": torch.zeros(10, 1)}, X0_LENGTH),
        (((6, 4), (6,), (4,)), {"x0": torch.tensor(0.0)}, X0_LENGTH),
        # x0 must be a tensor: anything else is the binding layer's cast error.
        (((6, 4), (6,), (4,)), {"x0": [0.0] * 10}, CAST_ERROR),
        (((6, 4), (6,), (4,)), {"x0": np.zeros(10)}, CAST_ERROR),
        (((6, 4), (6,), (4,)), {"x0": None}, CAST_ERROR),
        # The x0 check comes before the rejection of empty problems.
        (((0, 4), (0,), (4,)), {"x0": torch.zeros(3)}, X0_LENGTH),
    ],
)
def test_argument_checks_in_order(host_layer, solver, shapes, kwargs, message):
    M, a, b = (torch.ones(shape) for shape in shapes)
    host_layer.fail_nth_call(hostcuda_controls.MALLOC, 1)
    with pytest.raises(RuntimeError) as error:
        getattr(torch_functions, solver)(M, a, b, 0.1, **kwargs)
    if message.startswith("^"):
        assert re.match(message, str(error.value)), str(error.value)
    else:
        assert str(error.value) == message


@pytest.mark.parametrize(
    "arguments",
    [{"M": np.ones((2, 2))}, {"a": [0.5, 0.5]}, {"reg": "big"}, {"max_iter": 10.0}, {"verbose": 1.5}],
)
def test_unconvertible_arguments_raise_type_error(arguments):
    call = {"M": torch.ones(2, 2), "a": torch.ones(2) / 2, "b": torch.ones(2) / 2, "reg": 0.1, **arguments}
    with pytest.raises(TypeError, match="incompatible function arguments"):
        torch_functions.sinkhorn_bcd(**call)


# sinkhorn_splr's options on a 20 x 40 problem, where the default density is
# 10 / min(n, m) = 0.5: each set of options must give what the NumPy function
# gives with the second set.
SPLR_OPTIONS = [
    ({}, {"density": 0.5}),
    ({"density": 5}, {"density": 1.0}),
    ({"density": -1}, {"density": 0.0}),
    ({"density": 0.3}, {"density": 0.3}),
    ({"shift": -3}, {"shift": 0.0}),
    ({"shift": 0.5}, {"shift": 0.5}),
    ({"sparsity_pattern_cycle": 1}, {"sparsity_pattern_cycle": 1}),
    ({"candidate_sinkhorn_iter": 0}, {"candidate_sinkhorn_iter": 0}),
    ({"candidate_sinkhorn_iter": 5, "bogus": "ignored"}, {"candidate_sinkhorn_iter": 5}),
]


@pytest.fixture(scope="module")
def options_problem():
    M, a, b = point_cloud_problem(20, 40, seed=3)
    default = numpy_functions.sinkhorn_splr(M, a, b, 0.01, tol=1e-9, max_iter=40)
    return M, a, b, default


@pytest.mark.parametrize("torch_options, numpy_options", SPLR_OPTIONS)
def test_splr_keyword_options_defaults_and_clamps(options_problem, torch_options, numpy_options):
    M, a, b, default = options_problem
    want = numpy_functions.sinkhorn_splr(M, a, b, 0.01, tol=1e-9, max_iter=40, **numpy_options)
    if torch_options:
        # The option changes the solve, so the comparison shows it arrived.
        assert not np.array_equal(want["dual"], default["dual"])
    got = torch_functions.sinkhorn_splr(*tensors(M, a, b), 0.01, tol=1e-9, max_iter=40, **torch_options)
    assert_same_solution(got, want)


def test_bcd_reads_only_x0(problem):
    M, a, b = problem
    want = numpy_functions.sinkhorn_bcd(M, a, b, 0.1, max_iter=30)
    got = torch_functions.sinkhorn_bcd(
        *tensors(M, a, b), 0.1, max_iter=30, density="not read", shift=[1], sparsity_pattern_cycle=0
    )
    assert_same_solution(got, want)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"density": "dense"}, CAST_ERROR),
        ({"shift": [0.1]}, r"^Unable to cast"),
        ({"sparsity_pattern_cycle": 1.5}, CAST_ERROR),
        ({"candidate_sinkhorn_iter": "3"}, CAST_ERROR),
        # After the x0 check, before the problem checks.
        ({"density": "dense", "x0": torch.zeros(3)}, X0_LENGTH),
        ({"density": "dense", "reg": -1.0}, CAST_ERROR),
        # Left to the solver, which rejects it before any device work too.
        ({"sparsity_pattern_cycle": 0}, r"^sinkhorn_splr: sparsity_pattern_cycle must be at least 1$"),
    ],
)
def test_splr_options_of_the_wrong_type_raise_before_device_work(host_layer, problem, kwargs, message):
    M, a, b = problem
    kwargs = dict(kwargs)
    reg = kwargs.pop("reg", 0.1)
    host_layer.fail_nth_call(hostcuda_controls.MALLOC, 1)
    with pytest.raises(RuntimeError) as error:
        torch_functions.sinkhorn_splr(*tensors(M, a, b), reg, **kwargs)
    text = str(error.value)
    assert re.match(message, text) if message.startswith("^") else text == message, text


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize(
    "change, message",
    [
        ({"shape": (0, 4)}, r"^Empty problem: M is \[0 x 4\], it needs at least one row and one column$"),
        ({"shape": (3, 0)}, r"^Empty problem: M is \[3 x 0\]"),
        ({"reg": 0.0}, r"^reg must be a finite positive number, got 0$"),
        ({"reg": np.inf}, r"^reg must be a finite positive number, got inf$"),
        ({"reg": np.nan}, r"^reg must be a finite positive number, got nan$"),
        ({"a": {1: -0.1}}, r"^a must hold finite non-negative weights, got -0\.1 at index 1$"),
        ({"b": {2: np.nan}}, r"^b must hold finite non-negative weights, got nan at index 2$"),
        ({"b": {0: np.inf}, "dtype": torch.float32}, r"^b must hold finite non-negative weights, got inf at index 0$"),
        ({"a": {0: -1}, "dtype": torch.int64}, r"^a must hold finite non-negative weights, got -1 at index 0$"),
        ({"dtype": torch.complex128}, r"^M, a, b and x0 must be real tensors, not complex$"),
        # In the NumPy front-ends' order: size, reg, weights.
        ({"shape": (0, 4), "reg": -1.0}, r"^Empty problem"),
        ({"reg": -1.0, "a": {0: -1.0}}, r"^reg must be"),
    ],
)
def test_unsolvable_problems_are_rejected_before_device_work(host_layer, solver, change, message):
    n, m = change.get("shape", (3, 4))
    dtype = change.get("dtype", torch.float64)
    M = torch.ones(n, m)
    a, b = torch.ones(n, dtype=dtype), torch.ones(m, dtype=dtype)
    for name, weights in (("a", a), ("b", b)):
        for index, value in change.get(name, {}).items():
            weights[index] = value
    host_layer.fail_nth_call(hostcuda_controls.MALLOC, 1)
    with pytest.raises(RuntimeError, match=message):
        getattr(torch_functions, solver)(M, a, b, change.get("reg", 0.1))


@pytest.mark.parametrize(
    "n, m, error, expected",
    [
        # Past 2^31 entries, the size allowed, and the device memory (64 MiB)
        # short of the plan.
        (65536, 32768, ValueError, r"^Not enough device memory: this solve needs about \d+ bytes"),
        (1, 2**31 - 1, RuntimeError, r"^Problem too large: M is \[1 x 2147483647\], n \+ m must be below 2\^31$"),
    ],
)
def test_problems_that_cannot_be_solved_are_rejected_without_touching_them(host_layer, n, m, error, expected):
    # Expanded tensors: 2^31 elements in the shape, one in memory; any
    # conversion before the check would try to allocate 16 GiB.
    M = torch.zeros((), dtype=torch.float32).expand(n, m)
    a = torch.zeros((), dtype=torch.float32).expand(n)
    b = torch.zeros((), dtype=torch.float32).expand(m)
    host_layer.set_capacity(64 << 20)
    host_layer.fail_nth_call(hostcuda_controls.MALLOC, 1)
    for solver in SOLVERS:
        with pytest.raises(error, match=expected):
            getattr(torch_functions, solver)(M, a, b, 0.1)


def test_zero_weights_are_allowed():
    result = torch_functions.sinkhorn_bcd(
        torch.ones(2, 2), torch.tensor([0.0, 1.0]), torch.tensor([0.5, 0.5]), 0.1, max_iter=5
    )
    assert torch.equal(result["plan"][0], torch.zeros(2))


DEVICE_ERROR = re.compile(r"^CUDA Error at \S+:\d+: out of memory$")


@pytest.mark.parametrize("solver", SOLVERS)
def test_device_errors_raise_release_everything_and_leave_the_next_call_working(host_layer, problem, solver):
    M, a, b = tensors(*problem)
    function = getattr(torch_functions, solver)
    clean = function(M, a, b, 0.1, max_iter=10)
    live = host_layer.live_allocations()
    for nth in (1, 2, 5):
        host_layer.fail_nth_call(hostcuda_controls.MALLOC, nth)
        with pytest.raises(RuntimeError) as error:
            function(M, a, b, 0.1, max_iter=10)
        host_layer.reset_faults()
        assert DEVICE_ERROR.match(str(error.value)), str(error.value)
        assert host_layer.live_allocations() == live
        again = function(M, a, b, 0.1, max_iter=10)
        assert again["niter"] == clean["niter"]
        assert torch.equal(again["dual"], clean["dual"])


def report(solver, n, m, reg, tol, max_iter, niter, unconverged=False):
    return front_end_report(f"torch_{solver}", n, m, reg, tol, max_iter, niter, unconverged)


def test_report(capfd, problem):
    M, a, b = tensors(*problem)
    result = torch_functions.sinkhorn_bcd(M, a, b, 0.05, tol=1e-6, verbose=1)
    assert result["niter"] < 1000
    assert capfd.readouterr().out == report("sinkhorn_bcd", 12, 9, "0.05", "1e-06", 1000, result["niter"])

    # A tolerance this loose is met without an iteration: no warning.
    torch_functions.sinkhorn_bcd(M, a, b, 1.0 / 3.0, tol=123456789.0, max_iter=0, verbose=2)
    assert capfd.readouterr().out == report("sinkhorn_bcd", 12, 9, "0.333333", "1.23457e+08", 0, 0)

    # The SPLR solver's own iteration lines come first.
    result = torch_functions.sinkhorn_splr(M, a, b, 0.05, tol=1e-9, max_iter=3, verbose=1)
    assert result["niter"] == 3
    out = capfd.readouterr().out
    tail = report("sinkhorn_splr", 12, 9, "0.05", "1e-09", 3, 3, unconverged=True)
    assert out.endswith(tail)
    assert all(line.startswith("iter = ") for line in out[: -len(tail)].splitlines())
    assert len(out[: -len(tail)].splitlines()) >= 3

    for solver in SOLVERS:
        getattr(torch_functions, solver)(M, a, b, 0.05, max_iter=5, verbose=0)
        getattr(torch_functions, solver)(M, a, b, 0.05, max_iter=5, verbose=-1)
    assert capfd.readouterr().out == ""


# ---------------------------------------------------------------------------
# The cuda build on a machine with a GPU: devices and the device guard.
# ---------------------------------------------------------------------------


@requires_gpu
@pytest.mark.parametrize("solver", SOLVERS)
def test_gpu_cpu_float32_inputs_solve_on_the_gpu_and_come_back_as_float32_cpu(problem, solver):
    M, a, b = (x.astype(np.float32) for x in problem)
    want = getattr(numpy_functions, solver)(*(x.astype(np.float64) for x in (M, a, b)), 0.05, max_iter=30)
    got = getattr(torch_functions, solver)(*tensors(M, a, b), 0.05, max_iter=30)
    for key in ("plan", "dual"):
        assert got[key].dtype == torch.float32 and got[key].device == torch.device("cpu")
        np.testing.assert_allclose(got[key].numpy(), want[key].astype(np.float32), rtol=1e-5, err_msg=key)


@requires_gpu
def test_gpu_weights_on_the_cpu_are_moved_to_Ms_device(problem):
    M, a, b = problem
    want = numpy_functions.sinkhorn_bcd(M, a, b, 0.05, max_iter=30)
    got = torch_functions.sinkhorn_bcd(torch.tensor(M, device="cuda"), *tensors(a, b), 0.05, max_iter=30)
    assert got["plan"].device == got["dual"].device == torch.device("cuda", torch.cuda.current_device())
    np.testing.assert_allclose(got["dual"].cpu().numpy(), want["dual"], rtol=1e-9)


@pytest.mark.skipif(on_host_build or torch.cuda.device_count() < 2, reason="needs the cuda build and two GPUs")
def test_gpu_solve_runs_on_Ms_device_and_restores_the_current_one(problem):
    M, a, b = problem
    want = numpy_functions.sinkhorn_bcd(M, a, b, 0.05, max_iter=30)
    torch.cuda.set_device(0)
    got = torch_functions.sinkhorn_bcd(*tensors(M, a, b, device="cuda:1"), 0.05, max_iter=30)
    assert torch.cuda.current_device() == 0
    assert got["plan"].device == torch.device("cuda", 1)
    np.testing.assert_allclose(got["dual"].cpu().numpy(), want["dual"], rtol=1e-9)
