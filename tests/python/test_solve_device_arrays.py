"""quelm.solve on a cost matrix in device memory: arrays that present
__cuda_array_interface__ over the host layer's device memory stand for a
CUDA tensor or a CuPy array. The solve must run in place, with nothing of
size n x m crossing the bus, and give what a NumPy solve of the same problem
gives by an independent reference. In the deferred mode of the test command
a read of device memory by host code, before the device's work is done,
sees stale data and fails these tests."""

import ctypes
import sys

import numpy as np
import pytest

import quelm
from reference import log_sinkhorn, plan, point_cloud_problem, without_shift

device_array = quelm._core.DeviceArray.from_host


def host(array):
    return array.to_host()


CASES = {
    "whole": {},
    "zero weights": {"zero_rows": [0, 5], "zero_cols": [3]},
    "huge mass": {"mass": 1e120},
    "forbidden pairs": {"forbid": [(1, 2), (4, 0)]},
}


def case_problem(n, m, zero_rows=(), zero_cols=(), mass=1.0, forbid=()):
    M, a, b = point_cloud_problem(n, m, seed=3)
    a[list(zero_rows)] = 0.0
    b[list(zero_cols)] = 0.0
    a, b = a / a.sum() * mass, b / b.sum() * mass
    for i, j in forbid:
        M[i, j] = np.inf
    return M, a, b


def reference_plan(M, a, b, reg):
    """Plan of a long NumPy log-domain Sinkhorn, on the lines of positive weight."""
    rows, cols = a > 0, b > 0
    scale = a.sum()
    alpha, beta = log_sinkhorn(M[np.ix_(rows, cols)], a[rows] / scale, b[cols] / scale, reg, 20000)
    P = np.zeros(M.shape)
    P[np.ix_(rows, cols)] = plan(M[np.ix_(rows, cols)], alpha, beta, reg) * scale
    return P


@pytest.mark.parametrize("method", ["splr", "sinkhorn"])
@pytest.mark.parametrize("case", list(CASES))
def test_device_costs_solve_in_place_to_the_reference(method, case, host_layer):
    n, m, reg = 12, 9, 0.05
    M, a, b = case_problem(n, m, **CASES[case])
    P_ref = reference_plan(M, a, b, reg)
    M_device = device_array(M)
    up, down = host_layer.bus_bytes()
    result = quelm.solve(M_device, a, b, reg, method=method, tol=1e-10 * a.sum())
    moved_up, moved_down = (after - before for after, before in zip(host_layer.bus_bytes(), (up, down)))

    assert result.converged, result.status
    for name in ("plan", "alpha", "beta"):
        assert isinstance(getattr(result, name), quelm._core.DeviceArray), name
    P = host(result.plan)
    np.testing.assert_allclose(P, P_ref, rtol=1e-6, atol=1e-12 * a.sum())
    alpha, beta = host(result.alpha), host(result.beta)
    assert np.isneginf(alpha[a == 0]).all() and np.isneginf(beta[b == 0]).all()
    np.testing.assert_allclose(P, plan(M, alpha, beta, reg), rtol=1e-9, atol=1e-300)
    assert result.cost == pytest.approx(float((P[P > 0] * M[P > 0]).sum()), rel=1e-9)
    np.testing.assert_allclose(host(result.marginals[0]), P.sum(axis=1), rtol=1e-9, atol=1e-14 * a.sum())
    # Only vectors crossed the bus: weights, duals, sums, a few scalars.
    assert moved_up < 64 * (n + m) and moved_down < 64 * (n + m), (moved_up, moved_down)


@pytest.mark.parametrize("method", ["splr", "sinkhorn"])
def test_a_larger_device_solve_moves_no_matrix_and_matches_the_numpy_one(method, host_layer):
    M, a, b = point_cloud_problem(120, 90, seed=5)
    reg = 0.01
    expected = quelm.solve(M, a, b, reg, method=method)
    ref_alpha, ref_beta = without_shift(expected.alpha, expected.beta)
    M_device = device_array(M)
    up, down = host_layer.bus_bytes()
    cost_only = quelm.solve(M_device, a, b, reg, method=method, return_plan=False)
    moved = [after - before for after, before in zip(host_layer.bus_bytes(), (up, down))]
    assert cost_only.plan is None and cost_only.converged
    assert max(moved) < M.nbytes / 10, moved
    alpha, beta = without_shift(host(cost_only.alpha), host(cost_only.beta))
    np.testing.assert_allclose(alpha, ref_alpha, atol=1e-9 * reg)
    np.testing.assert_allclose(beta, ref_beta, atol=1e-9 * reg)
    assert cost_only.cost == pytest.approx(expected.cost, rel=1e-9)


@pytest.mark.parametrize(
    "entry, message",
    [
        ((2, 3, np.nan), r"must not hold NaN or -inf \(\+inf forbids a pair\), got nan at \(2, 3\)"),
        ((4, 1, -np.inf), r"got -inf at \(4, 1\)"),
        ("row 3", r"row 3 of M has no finite cost towards the columns of positive weight"),
        ("column 2", r"column 2 of M has no finite cost towards the rows of positive weight"),
    ],
)
def test_invalid_device_costs_are_refused_as_host_ones_are(entry, message):
    M, a, b = point_cloud_problem(6, 5, seed=1)
    if isinstance(entry, tuple):
        M[entry[0], entry[1]] = entry[2]
    elif entry.startswith("row"):
        M[3, :] = np.inf
    else:
        M[:, 2] = np.inf
    with pytest.raises(ValueError, match=message):
        quelm.solve(device_array(M), a, b, 0.1)


def test_a_device_matrix_quelm_cannot_convert_is_refused_with_what_to_do():
    class Float32DeviceMatrix:
        __cuda_array_interface__ = {"shape": (2, 2), "typestr": "<f4", "data": (1, False), "version": 3}
        shape = (2, 2)

    with pytest.raises(TypeError, match="must be float64 and C-contiguous.*PyTorch and CuPy"):
        quelm.solve(Float32DeviceMatrix(), None, None, 0.1)


def test_device_weights_are_read_through_the_host():
    M, a, b = point_cloud_problem(6, 4, seed=1)
    expected = quelm.solve(M, a, b, 0.1)
    on_device = quelm.solve(device_array(M), device_array(a), device_array(b), 0.1)
    np.testing.assert_allclose(host(on_device.plan), expected.plan, rtol=1e-12)
    batch = quelm.solve(device_array(np.stack([M, M])), device_array(a), device_array(b), 0.1)
    np.testing.assert_allclose(host(batch.plan[1]), expected.plan, rtol=1e-12)


def test_a_device_solve_starts_from_x0_and_reports_progress():
    M, a, b = point_cloud_problem(30, 20, seed=2)
    reg = 0.02
    first = quelm.solve(device_array(M), a, b, reg, method="sinkhorn")
    seen = []
    again = quelm.solve(
        device_array(M),
        a,
        b,
        reg,
        method="sinkhorn",
        x0=(host(first.alpha), host(first.beta)),
        callback=lambda *line: seen.append(line),
    )
    assert again.converged and again.niter <= 2 and len(seen) == again.niter


class _DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device_type", ctypes.c_int32),
        ("device_id", ctypes.c_int32),
        ("ndim", ctypes.c_int32),
        ("code", ctypes.c_uint8),
        ("bits", ctypes.c_uint8),
        ("lanes", ctypes.c_uint16),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.c_void_p),
        ("byte_offset", ctypes.c_uint64),
    ]


def test_results_hand_their_memory_to_other_libraries_by_dlpack():
    plan = quelm.solve(device_array(point_cloud_problem(3, 4, seed=1)[0]), None, None, 0.1).plan
    assert plan.__dlpack_device__() == (2, 0)  # CUDA, device 0
    held = sys.getrefcount(plan)
    capsule = plan.__dlpack__(stream=None)
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    tensor = _DLTensor.from_address(get_pointer(capsule, b"dltensor"))
    assert tensor.data == plan.__cuda_array_interface__["data"][0]
    assert (tensor.ndim, tensor.code, tensor.bits, tensor.lanes, tensor.strides) == (2, 2, 64, 1, None)
    assert [tensor.shape[k] for k in range(2)] == [3, 4]
    # The capsule keeps the memory's owner alive until it is consumed or dropped.
    assert sys.getrefcount(plan) == held + 1
    del capsule
    assert sys.getrefcount(plan) == held
