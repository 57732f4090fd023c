"""Problems past the former 32-bit index limits, and the device-memory check
that bounds the sizes in their place: SPLR past Hsize = 46340, where the
Hessian keys pass 2^31, against a NumPy reference; the sparsification test
entry's keys there; and the refusal, before any allocation, of a problem
that does not fit, naming the bytes it needs."""

import re

import numpy as np
import pytest

import hostcuda_controls
import quelm
from quelm import _backend_numpy
from reference import log_sinkhorn

core = pytest.importorskip("quelm._core")

# Hsize = n + m - 1 = 46342: keys (n + j) Hsize + i reach 2^31 + 5 * 10^4.
N, M_COLUMNS = 46340, 3


def tall_problem(seed=0):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.random(N))
    y = np.array([0.15, 0.5, 0.85])
    M = (x[:, None] - y[None, :]) ** 2
    a = rng.uniform(0.5, 1.5, N)
    b = np.array([0.3, 0.25, 0.45])
    return M, a / a.sum(), b


def test_splr_solves_past_the_hessian_key_limit():
    M, a, b = tall_problem()
    reg = 0.02
    # Without the opening, so that the Newton-type steps do the solving.
    result = core.solve_splr(M, a, b, reg, tol=1e-11, sinkhorn_opening=False)
    assert result["converged"] and result["finite"]
    assert result["niter"] >= 2
    alpha, beta = log_sinkhorn(M, a, b, reg, 400)
    want = np.exp((alpha[:, None] + beta[None, :] - M) / reg)
    assert np.sqrt(np.sum((want.sum(axis=1) - a) ** 2) + np.sum((want.sum(axis=0) - b) ** 2)) < 1e-12
    np.testing.assert_allclose(result["plan"], want, rtol=0, atol=1e-11)
    np.testing.assert_allclose(result["plan"].sum(axis=0), b, rtol=0, atol=1e-11)


def test_sparsification_keys_past_2_to_the_31():
    M, a, b = tall_problem(1)
    alpha, beta = np.zeros(N), np.zeros(M_COLUMNS)
    got = _backend_numpy.tests.test_T_computation_sparsify(alpha, beta, M, a, b, 0.05, 0.1, 5 * N, 1)
    hsize = N + M_COLUMNS - 1
    i, j = np.divmod(np.arange(N * (M_COLUMNS - 1), dtype=np.int64), M_COLUMNS - 1)
    keys = (N + j) * hsize + i
    assert keys.max() > 2**31
    assert got["Tflatind"].dtype == np.int64
    np.testing.assert_array_equal(got["Tflatind"], keys)
    # The CSR rows of the kept entries, rebuilt from their keys: row n + j
    # holds column i of every kept T_ij, then its diagonal.
    rowptr, colind = got["csr_rowptr"], got["csr_colind"]
    assert rowptr[-1] == got["K_actual"] + hsize
    for r in range(N, hsize):
        row = colind[rowptr[r] : rowptr[r + 1]]
        assert row[-1] == r and np.all(np.diff(row) > 0) and np.all(row[:-1] < N)


NEEDS = re.compile(
    r"^(?:\w+: )?Not enough device memory: this solve needs about (\d+) bytes \([\d.]+ GiB\), "
    r"the device has (\d+) bytes \([\d.]+ GiB\) free of (\d+) bytes \([\d.]+ GiB\)$"
)


@pytest.mark.parametrize(
    "call",
    [
        # Broadcast views: converting them would take 16 GiB of host memory.
        lambda M: quelm.solve(M, reg=0.1),
        lambda M: quelm.solve(M, reg=0.1, method="splr"),
        lambda M: _backend_numpy.numpy.sinkhorn_bcd(M, np.ones(M.shape[0]), np.ones(M.shape[1]), 0.1),
        lambda M: _backend_numpy.numpy.sinkhorn_splr(M, np.ones(M.shape[0]), np.ones(M.shape[1]), 0.1),
    ],
    ids=["solve", "solve_splr", "sinkhorn_bcd", "sinkhorn_splr"],
)
def test_a_problem_that_cannot_fit_is_refused_with_its_bytes(host_layer, call):
    n, m = 2**16, 2**15 + 1  # n m > 2^31: M alone is 16 GiB
    host_layer.set_capacity(64 << 20)
    text = hostcuda_controls.refused_before_device_work(
        host_layer, lambda: call(np.broadcast_to(np.ones(1), (n, m))), ValueError
    )
    needed, free, total = (int(group) for group in NEEDS.match(text).groups())
    assert needed >= 8 * n * m and free <= total == 64 << 20


def test_splr_counts_its_kept_hessian(host_layer):
    # M and the plan (1.9 MB) fit in 4 MiB, which the front door checks; the
    # stored plan entries, their keys and the kept Hessian do not, and the
    # SPLR solve refuses before it allocates.
    M = np.random.default_rng(5).random((400, 300))
    host_layer.set_capacity(4 << 20)
    text = hostcuda_controls.refused_before_device_work(
        host_layer, lambda: quelm.solve(M, reg=0.1, method="splr"), ValueError
    )
    needed, free, total = (int(group) for group in NEEDS.match(text).groups())
    assert needed > total == 4 << 20
    host_layer.reset_faults()
    assert quelm.solve(M, reg=0.1, method="splr", tol=1e-6).converged


def test_a_torch_cost_matrix_to_be_converted_counts_its_copy(host_layer):
    # float32 M is converted to a float64 copy beside the plan: two planes of
    # 1.28 MB, where 2 MiB holds one. A float64 M is used as it is.
    torch = pytest.importorskip("torch")
    from quelm import _backend_torch

    M = torch.rand(400, 400, dtype=torch.float64)
    a = b = torch.full((400,), 1 / 400, dtype=torch.float64)
    host_layer.set_capacity(2 << 20)
    text = hostcuda_controls.refused_before_device_work(
        host_layer, lambda: _backend_torch.torch.sinkhorn_bcd(M.float(), a, b, 0.1), ValueError
    )
    assert NEEDS.match(text)
    host_layer.reset_faults()
    host_layer.set_capacity(2 << 20)
    assert _backend_torch.torch.sinkhorn_bcd(M, a, b, 0.1, max_iter=5)["plan"].shape == (400, 400)


def test_memory_an_earlier_solve_freed_is_counted_free(host_layer):
    # Each solve needs 1.3 MB of 2 MiB: the second fits once the first one's
    # stream-ordered frees have reached the pool (which the host layer's
    # deferred mode, like a GPU, holds back until a synchronisation).
    M = np.random.default_rng(2).random((400, 400))
    host_layer.set_capacity(2 << 20)
    for _ in range(2):
        assert quelm.solve(M, reg=0.1, method="sinkhorn", return_plan=False, tol=1e-6).converged
