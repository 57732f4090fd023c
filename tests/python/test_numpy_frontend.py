"""The NumPy front-end: module layout, argument checks and their order,
conversions, result contract, report, rejected problems and device errors."""

import re

import numpy as np
import pytest

import hostcuda_controls
from quelm import _backend_numpy
from reference import front_end_report, point_cloud_problem

sinkhorn_bcd = _backend_numpy.numpy.sinkhorn_bcd
sinkhorn_splr = _backend_numpy.numpy.sinkhorn_splr

SHAPE_MISMATCH = "Shape mismatch: M is [n x m], a should be length n, b should be length m"
X0_LENGTH = "x0 must be a 1D array of length n + m"


@pytest.fixture(scope="module")
def problem():
    return point_cloud_problem(6, 4, seed=9)


def test_module_layout_and_docstrings():
    assert _backend_numpy.__doc__ == "CUDA-accelerated Regularized Optimal Transport (Quelm-CUDA)"
    submodules = [name for name, value in vars(_backend_numpy).items() if type(value) is type(_backend_numpy)]
    assert submodules == ["numpy", "tests"]
    assert _backend_numpy.numpy.__doc__ == "Numpy interface."
    assert _backend_numpy.tests.__doc__ == "Test functions."
    assert sinkhorn_bcd.__doc__.splitlines()[0].startswith("sinkhorn_bcd(M: ")
    assert "Sinkhorn Block Coordinate Descent algorithm (CUDA implementation)" in sinkhorn_bcd.__doc__


def test_parameters_by_position_keyword_and_default(problem):
    M, a, b = problem
    by_position = sinkhorn_bcd(M, a, b, 0.1, 1e-6, 1000, 0)
    by_keyword = sinkhorn_bcd(verbose=0, max_iter=1000, tol=1e-6, reg=0.1, b=b, a=a, M=M)
    by_default = sinkhorn_bcd(M, a, b, 0.1)
    for result in (by_keyword, by_default):
        assert result["niter"] == by_position["niter"]
        np.testing.assert_array_equal(result["dual"], by_position["dual"])


@pytest.mark.parametrize(
    "shapes, kwargs, message",
    [
        # The first failing check decides the message.
        (((3,), (3, 2), (4, 1)), {}, "M must be a 2D array"),
        (((2, 3, 4), (2,), (3,)), {"x0": [1.0]}, "M must be a 2D array"),
        (((6, 4), (6, 1), (4,)), {}, "a and b must be 1D arrays"),
        (((6, 4), (6,), ()), {}, "a and b must be 1D arrays"),
        (((4, 5), (5,), (4,)), {}, SHAPE_MISMATCH),
        (((6, 4), (6,), (5,)), {"x0": [0.0]}, SHAPE_MISMATCH),
        (((6, 4), (6,), (4,)), {"x0": np.zeros(9)}, X0_LENGTH),
        (((6, 4), (6,), (4,)), {"x0": np.zeros((10, 1))}, X0_LENGTH),
        (((6, 4), (6,), (4,)), {"x0": None}, X0_LENGTH),
        (((6, 4), (6,), (4,)), {"x0": 3.0}, X0_LENGTH),
        # The shape checks come before the rejection of empty problems.
        (((0, 4), (1,), (4,)), {}, SHAPE_MISMATCH),
    ],
)
def test_argument_checks_in_order(shapes, kwargs, message):
    M, a, b = (np.ones(shape) for shape in shapes)
    with pytest.raises(RuntimeError) as error:
        sinkhorn_bcd(M, a, b, 0.1, **kwargs)
    assert str(error.value) == message


@pytest.mark.parametrize(
    "arguments",
    [
        {"reg": "big"},
        {"max_iter": 10.0},
        {"verbose": 1.5},
        {"M": "not an array"},
    ],
)
def test_unconvertible_arguments_raise_type_error(problem, arguments):
    M, a, b = problem
    call = {"M": M, "a": a, "b": b, "reg": 0.1, **arguments}
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sinkhorn_bcd(**call)


def test_x0_that_numpy_cannot_convert_raises_numpys_error(problem):
    M, a, b = problem
    with pytest.raises(ValueError):
        sinkhorn_bcd(M, a, b, 0.1, x0=["a"] * 10)


def test_unknown_keywords_are_ignored(problem):
    M, a, b = problem
    plain = sinkhorn_bcd(M, a, b, 0.1, max_iter=50)
    extra = sinkhorn_bcd(M, a, b, 0.1, max_iter=50, density=0.5, bogus="anything")
    assert extra["niter"] == plain["niter"]
    np.testing.assert_array_equal(extra["dual"], plain["dual"])


def test_other_dtypes_and_sequences_are_converted():
    M = np.random.default_rng(0).integers(0, 5, size=(5, 3))
    a = np.array([1, 2, 3, 1, 1], dtype=np.int64) / 8  # exact in float32
    b = [0.25, 0.5, 0.25]
    x0 = list(np.linspace(-0.5, 0.5, 8))
    want = sinkhorn_bcd(M.astype(np.float64), a, np.array(b), 0.3, max_iter=30, x0=np.array(x0))
    for M_in, a_in, b_in in [
        (M, a, b),  # int64 M, list b
        (M.astype(np.float32), a.astype(np.float32), np.array(b, dtype=np.float32)),
        (M.tolist(), tuple(a), b),
    ]:
        got = sinkhorn_bcd(M_in, a_in, b_in, 0.3, max_iter=30, x0=x0)
        assert got["niter"] == want["niter"]
        np.testing.assert_array_equal(got["dual"], want["dual"])
        np.testing.assert_array_equal(got["plan"], want["plan"])


def test_strided_and_transposed_views_are_read_as_their_values():
    M, a, b = point_cloud_problem(7, 5, seed=4)
    x0 = np.linspace(-0.2, 0.2, 12)
    want = sinkhorn_bcd(M, a, b, 0.05, max_iter=40, x0=x0)

    big_M = np.zeros((14, 15))
    big_M[::2, ::3] = M
    big_a = np.zeros(14)
    big_a[1::2] = a[::-1]

    def reversed_view(x):
        # Negative strides over a copy stored back to front.
        return np.flip(np.flip(x).copy())

    views = {
        "column-major": (np.asfortranarray(M), a, b, x0),
        "transposed": (np.ascontiguousarray(M.T).T, a, b, x0),
        "strided": (big_M[::2, ::3], big_a[::-2], b, np.repeat(x0, 2)[::2]),
        "negative strides": (reversed_view(M), reversed_view(a), reversed_view(b), reversed_view(x0)),
    }
    assert views["negative strides"][0].strides[0] < 0 and views["strided"][1].strides[0] < 0
    for name, (M_in, a_in, b_in, x0_in) in views.items():
        got = sinkhorn_bcd(M_in, a_in, b_in, 0.05, max_iter=40, x0=x0_in)
        np.testing.assert_array_equal(got["dual"], want["dual"], err_msg=name)
        np.testing.assert_array_equal(got["plan"], want["plan"], err_msg=name)


def test_result_contract(problem):
    M, a, b = problem
    x0 = np.full(10, 0.01)
    inputs = [array.copy() for array in (M, a, b, x0)]
    result = sinkhorn_bcd(M, a, b, 0.1, x0=x0)
    assert list(result) == ["niter", "plan", "dual"]
    assert type(result["niter"]) is int
    plan, dual = result["plan"], result["dual"]
    assert plan.shape == (6, 4) and plan.dtype == np.float64 and plan.flags.c_contiguous
    assert plan.strides == (4 * 8, 8)
    assert dual.shape == (10,) and dual.dtype == np.float64 and dual.flags.c_contiguous
    assert np.all(np.isfinite(plan)) and np.all(np.isfinite(dual))
    for before, after in zip(inputs, (M, a, b, x0)):
        np.testing.assert_array_equal(before, after)
    again = sinkhorn_bcd(M, a, b, 0.1, x0=x0)
    np.testing.assert_array_equal(again["dual"], dual)
    np.testing.assert_array_equal(again["plan"], plan)


def report(n, m, reg, tol, max_iter, niter, unconverged=False):
    return front_end_report("sinkhorn_bcd", n, m, reg, tol, max_iter, niter, unconverged)


def test_report(capfd, problem):
    M, a, b = problem
    result = sinkhorn_bcd(M, a, b, 0.05, tol=1e-6, max_iter=1000, verbose=1)
    assert result["niter"] < 1000
    assert capfd.readouterr().out == report(6, 4, "0.05", "1e-06", 1000, result["niter"])

    # Doubles in the stream's default format: six significant digits. The
    # limit is met, but so is a tolerance this loose: no warning.
    sinkhorn_bcd(M, a, b, 1.0 / 3.0, tol=123456789.0, max_iter=1, verbose=2)
    assert capfd.readouterr().out == report(6, 4, "0.333333", "1.23457e+08", 1, 1)

    # No iteration: the plan at the zero duals has rows far from a.
    sinkhorn_bcd(M, a, b, 1000.0, tol=0.0001, max_iter=0, verbose=1)
    assert capfd.readouterr().out == report(6, 4, "1000", "0.0001", 0, 0, unconverged=True)

    sinkhorn_bcd(M, a, b, 0.05, verbose=0)
    sinkhorn_bcd(M, a, b, 0.05, verbose=-1)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "change, message",
    [
        ({"shape": (0, 4)}, r"^Empty problem: M is \[0 x 4\], it needs at least one row and one column$"),
        ({"shape": (3, 0)}, r"^Empty problem: M is \[3 x 0\], it needs at least one row and one column$"),
        ({"shape": (0, 0)}, r"^Empty problem: M is \[0 x 0\]"),
        ({"reg": 0.0}, r"^reg must be a finite positive number, got 0$"),
        ({"reg": -0.5}, r"^reg must be a finite positive number, got -0\.5$"),
        ({"reg": -1e-10}, r"^reg must be a finite positive number, got -1e-10$"),
        ({"reg": np.inf}, r"^reg must be a finite positive number, got inf$"),
        ({"reg": np.nan}, r"^reg must be a finite positive number, got nan$"),
        ({"a": {1: -0.1}}, r"^a must hold finite non-negative weights, got -0\.1 at index 1$"),
        ({"b": {2: np.nan}}, r"^b must hold finite non-negative weights, got nan at index 2$"),
        ({"b": {0: np.inf}}, r"^b must hold finite non-negative weights, got inf at index 0$"),
        # The problem checks run in this order: size, reg, weights.
        ({"shape": (0, 4), "reg": -1.0}, r"^Empty problem"),
        ({"reg": -1.0, "a": {0: -1.0}}, r"^reg must be"),
    ],
)
def test_unsolvable_problems_are_rejected_before_device_work(host_layer, change, message):
    n, m = change.get("shape", (3, 4))
    M, a, b = np.ones((n, m)), np.full(n, 1.0 / max(n, 1)), np.full(m, 1.0 / max(m, 1))
    for name, weights in (("a", a), ("b", b)):
        for index, value in change.get(name, {}).items():
            weights[index] = value
    # Any device work would hit the armed fault first.
    host_layer.fail_nth_call(hostcuda_controls.MALLOC, 1)
    with pytest.raises(RuntimeError, match=message):
        sinkhorn_bcd(M, a, b, change.get("reg", 0.1))


def test_zero_weights_are_allowed():
    result = sinkhorn_bcd(np.ones((2, 2)), np.array([0.0, 1.0]), np.array([0.5, 0.5]), 0.1, max_iter=5)
    np.testing.assert_array_equal(result["plan"][0], 0.0)


SIZE_REFUSALS = [
    # Past 2^31 entries, the size allowed, and the device memory (64 MiB) short.
    (65536, 32768, ValueError, r"^Not enough device memory: this solve needs about \d+ bytes"),
    (1, 2**31 - 1, RuntimeError, r"^Problem too large: M is \[1 x 2147483647\], n \+ m must be below 2\^31$"),
]


@pytest.mark.parametrize("n, m, error, expected", SIZE_REFUSALS)
def test_problems_that_cannot_be_solved_are_rejected_before_conversion(tmp_path, host_layer, n, m, error, expected):
    # Sparse files: the arrays are mapped, never read, never resident.
    def mapped(name, shape):
        path = tmp_path / name
        with open(path, "wb") as f:
            f.truncate(int(np.prod(shape)) * 8)
        return np.memmap(path, dtype=np.float64, mode="r", shape=shape)

    M, a, b = mapped("M", (n, m)), mapped("a", (n,)), mapped("b", (m,))
    host_layer.set_capacity(64 << 20)
    host_layer.fail_nth_call(hostcuda_controls.MALLOC, 1)
    with pytest.raises(error, match=expected):
        sinkhorn_bcd(M, a, b, 0.1)
    # Broadcast views: one element in memory; a contiguous copy would be 16 GiB,
    # so the size must be checked before the arrays are made contiguous.
    wide = lambda shape: np.broadcast_to(np.ones(1), shape)  # noqa: E731
    with pytest.raises(error, match=expected):
        sinkhorn_splr(wide((n, m)), wide((n,)), wide((m,)), 0.1)


DEVICE_ERROR = re.compile(r"^CUDA Error at \S+:\d+: out of memory$")


@pytest.mark.parametrize("kind", [hostcuda_controls.MALLOC, hostcuda_controls.MEMCPY])
def test_device_errors_raise_release_everything_and_leave_the_next_call_working(host_layer, problem, kind):
    M, a, b = problem
    clean = sinkhorn_bcd(M, a, b, 0.1, tol=1e-6, max_iter=200)
    assert clean["niter"] < 200
    live = host_layer.live_allocations()
    failures = 0
    for nth in range(1, 500):
        host_layer.fail_nth_call(kind, nth)
        try:
            sinkhorn_bcd(M, a, b, 0.1, tol=1e-6, max_iter=200)
        except RuntimeError as error:
            assert DEVICE_ERROR.match(str(error)), str(error)
            failures += 1
        else:
            break
        finally:
            host_layer.reset_faults()
        assert host_layer.live_allocations() == live
        again = sinkhorn_bcd(M, a, b, 0.1, tol=1e-6, max_iter=200)
        assert again["niter"] == clean["niter"]
        np.testing.assert_array_equal(again["dual"], clean["dual"])
    assert failures > 0
