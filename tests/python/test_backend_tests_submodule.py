"""The `tests` submodule of _backend_numpy against NumPy/SciPy references:
the SPLR evaluation (plan sums, objective, gradient) with the sparsified
Hessian in CSR form, and the sparse Cholesky solve; their argument checks in
order, the checks added for sizes, nrun and CSR contents, and device errors."""

import numpy as np
import pytest
import scipy.sparse as sp

from hostcuda_controls import CUDSS_EXECUTE, ERROR_MEMORY_ALLOCATION, ERROR_UNKNOWN, MALLOC, MEMCPY
from quelm._backend_numpy import tests as qt

KEYS = [
    "Trowsums",
    "Tcolsums",
    "objfn",
    "grad",
    "gnorm",
    "Tvalues",
    "Tflatind",
    "csr_val",
    "csr_rowptr",
    "csr_colind",
    "K_actual",
]


def problem(n, m, seed=0, reg=0.1):
    rng = np.random.default_rng(seed)
    M = rng.random((n, m))
    a = rng.uniform(0.5, 1.5, n)
    b = rng.uniform(0.5, 1.5, m)
    alpha = reg * (rng.random(n) - 0.5)
    beta = reg * (rng.random(m) - 0.5)
    return alpha, beta, M, a, b, reg


def reference(alpha, beta, M, a, b, reg, shift, K):
    """Evaluation and sparsified Hessian from their definitions."""
    n, m = M.shape
    hsize = n + m - 1
    T = np.exp((alpha[:, None] + beta[None, :] - M) / reg)
    rows, cols = T.sum(axis=1), T.sum(axis=0)
    grad = np.concatenate([rows - a, cols[:-1] - b[:-1]])
    Tvalues = T[:, :-1].ravel()
    i, j = np.divmod(np.arange(n * (m - 1)), m - 1)
    k_actual = min(n * (m - 1), max(K, 1))
    # The K largest, equal values ranked by lower position.
    kept = np.sort(np.argsort(-Tvalues, kind="stable")[:k_actual])
    H = sp.coo_matrix((Tvalues[kept], (n + j[kept], i[kept])), shape=(hsize, hsize)).toarray()
    H[np.diag_indices(hsize)] = np.concatenate([rows, cols[:-1]]) + shift
    return {
        "Trowsums": rows,
        "Tcolsums": cols,
        "objfn": reg * T.sum() - a @ alpha - b @ beta,
        "grad": grad,
        "gnorm": np.linalg.norm(grad),
        "Tvalues": Tvalues,
        "Tflatind": (n + j) * hsize + i,
        "csr": sp.csr_matrix(np.tril(H)),
        "kept": kept,
        "K_actual": k_actual,
    }


@pytest.mark.parametrize("n, m", [(1, 1), (2, 3), (5, 1), (1, 7), (37, 53), (120, 90)])
def test_evaluation_matches_numpy(n, m):
    alpha, beta, M, a, b, reg = problem(n, m, seed=n * m)
    got = qt.test_T_computation_sparsify(alpha, beta, M, a, b, reg, 0.0, 5)
    want = reference(alpha, beta, M, a, b, reg, 0.0, 5)
    assert list(got) == KEYS
    for key in ["Trowsums", "Tcolsums", "grad", "Tvalues"]:
        np.testing.assert_allclose(got[key], want[key], rtol=1e-13, atol=1e-15, err_msg=key)
    assert type(got["objfn"]) is float and type(got["gnorm"]) is float
    assert got["objfn"] == pytest.approx(want["objfn"], rel=1e-12, abs=1e-15)
    assert got["gnorm"] == pytest.approx(want["gnorm"], rel=1e-12, abs=1e-15)
    assert got["Tflatind"].dtype == np.int64
    np.testing.assert_array_equal(got["Tflatind"], want["Tflatind"])


def test_example_layout():
    """n = 2, m = 3, K = 2 with T_01 and T_10 the largest stored entries."""
    M = np.array([[3.0, 1.0, 0.5], [2.0, 4.0, 0.7]])
    got = qt.test_T_computation_sparsify(np.zeros(2), np.zeros(3), M, np.ones(2), np.ones(3), 1.0, 0.25, 2)
    np.testing.assert_array_equal(got["Tflatind"], [8, 12, 9, 13])
    np.testing.assert_array_equal(got["csr_rowptr"], [0, 1, 2, 4, 6])
    np.testing.assert_array_equal(got["csr_colind"], [0, 1, 1, 2, 0, 3])
    rows, cols = got["Trowsums"], got["Tcolsums"]
    np.testing.assert_allclose(
        got["csr_val"],
        [rows[0] + 0.25, rows[1] + 0.25, np.exp(-2.0), cols[0] + 0.25, np.exp(-1.0), cols[1] + 0.25],
        rtol=1e-15,
    )
    assert got["K_actual"] == 2


@pytest.mark.parametrize(
    "n, m, K", [(9, 12, 10), (9, 12, 0), (9, 12, -4), (9, 12, 99), (9, 12, 10**6), (6, 1, 3), (1, 1, 2), (60, 45, 400)]
)
def test_csr_matches_scipy(n, m, K):
    alpha, beta, M, a, b, reg = problem(n, m, seed=K % 97 + n)
    shift = 1e-3
    got = qt.test_T_computation_sparsify(alpha, beta, M, a, b, reg, shift, K)
    want = reference(alpha, beta, M, a, b, reg, shift, K)
    assert got["K_actual"] == want["K_actual"]
    csr = want["csr"]
    np.testing.assert_array_equal(got["csr_rowptr"], csr.indptr)
    np.testing.assert_array_equal(got["csr_colind"], csr.indices)
    np.testing.assert_allclose(got["csr_val"], csr.data, rtol=1e-13)
    # The kept off-diagonal entries are the K_actual largest.
    values = got["Tvalues"]
    dropped = np.setdiff1d(np.arange(values.size), want["kept"])
    if want["kept"].size and dropped.size:
        assert values[want["kept"]].min() >= values[dropped].max()


def test_k_actual_edges():
    alpha, beta, M, a, b, reg = problem(4, 5)
    assert qt.test_T_computation_sparsify(alpha, beta, M, a, b, reg, 0.0, 0)["K_actual"] == 1
    assert qt.test_T_computation_sparsify(alpha, beta, M, a, b, reg, 0.0, -1)["K_actual"] == 1
    assert qt.test_T_computation_sparsify(alpha, beta, M, a, b, reg, 0.0, 21)["K_actual"] == 16
    # m = 1: nothing stored, a diagonal matrix.
    alpha, beta, M, a, b, reg = problem(4, 1)
    got = qt.test_T_computation_sparsify(alpha, beta, M, a, b, reg, 0.5, 3)
    assert got["K_actual"] == 0 and got["Tvalues"].size == 0 and got["Tflatind"].size == 0
    np.testing.assert_array_equal(got["csr_rowptr"], np.arange(5))
    np.testing.assert_array_equal(got["csr_colind"], np.arange(4))


def test_ties_keep_the_lowest_positions():
    # Constant costs and zero duals: every plan entry is equal.
    got = qt.test_T_computation_sparsify(
        np.zeros(3), np.zeros(4), np.full((3, 4), 0.5), np.ones(3), np.ones(4), 0.1, 0.0, 4
    )
    # Positions 0..3 are (0, 0), (0, 1), (0, 2), (1, 0).
    np.testing.assert_array_equal(got["csr_rowptr"], [0, 1, 2, 3, 6, 8, 10])
    np.testing.assert_array_equal(got["csr_colind"], [0, 1, 2, 0, 1, 3, 0, 4, 0, 5])


def test_repeated_runs_give_the_same_matrix():
    alpha, beta, M, a, b, reg = problem(30, 40, seed=3)
    once = qt.test_T_computation_sparsify(alpha, beta, M, a, b, reg, 0.1, 50)
    thrice = qt.test_T_computation_sparsify(alpha, beta, M, a, b, reg, 0.1, 50, nrun=3)
    for key in ["csr_rowptr", "csr_colind", "Tvalues", "Tflatind"]:
        np.testing.assert_array_equal(thrice[key], once[key], err_msg=key)
    # Off-diagonal values exactly; the atomically summed diagonal to rounding.
    np.testing.assert_allclose(thrice["csr_val"], once["csr_val"], rtol=1e-14)
    offdiag = np.repeat(np.arange(69), np.diff(once["csr_rowptr"])) != once["csr_colind"]
    np.testing.assert_array_equal(thrice["csr_val"][offdiag], once["csr_val"][offdiag])


def test_inputs_untouched_views_and_casts():
    alpha, beta, M, a, b, reg = problem(8, 6, seed=5)
    inputs = [alpha, beta, M, a, b]
    copies = [x.copy() for x in inputs]
    want = qt.test_T_computation_sparsify(alpha, beta, M, a, b, reg, 0.0, 9)
    for x, c in zip(inputs, copies):
        np.testing.assert_array_equal(x, c)
    # A transposed view of M, a strided alpha, a list for b and keywords.
    Mt = np.asfortranarray(M.T).T
    wide = np.zeros(16)
    wide[::2] = alpha
    got = qt.test_T_computation_sparsify(alpha=wide[::2], beta=beta, M=Mt, a=a, b=list(b), reg=reg, shift=0.0, K=9)
    for key in KEYS:
        np.testing.assert_allclose(got[key], want[key], rtol=1e-14, err_msg=key)


def good_sparsify_args():
    alpha, beta, M, a, b, reg = problem(3, 4)
    return dict(alpha=alpha, beta=beta, M=M, a=a, b=b, reg=reg, shift=0.0, K=2)


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(alpha=np.zeros((3, 1))), "alpha, beta, a, and b must be 1D arrays"),
        (dict(b=np.zeros((4, 1)), M=np.zeros(12)), "alpha, beta, a, and b must be 1D arrays"),
        (dict(M=np.zeros(12)), "M must be a 2D array"),
        (
            dict(M=np.zeros((4, 3)), a=np.zeros(5)),
            "Shape mismatch: M should be [n x m], where n=len(alpha) and m=len(beta)",
        ),
        (
            dict(a=np.zeros(5)),
            "Shape mismatch: a should be [n], and b should be [m], where n=len(alpha) and m=len(beta)",
        ),
        (dict(b=np.zeros(3), nrun=0), "Shape mismatch: a should be [n], and b should be [m]"),
        (
            dict(alpha=np.zeros(0), a=np.zeros(0), M=np.zeros((0, 4))),
            "Empty problem: M is [0 x 4], it needs at least one row and one column",
        ),
        (dict(nrun=0), "nrun must be at least 1 (got 0)"),
        (dict(nrun=-5), "nrun must be at least 1 (got -5)"),
    ],
)
def test_sparsify_argument_errors(change, message):
    args = good_sparsify_args()
    args.update(change)
    with pytest.raises(RuntimeError) as info:
        qt.test_T_computation_sparsify(**args)
    assert message in str(info.value)


def test_sparsify_device_errors_are_raised_and_released(host_layer):
    args = good_sparsify_args()
    live = host_layer.live_allocations()
    for kind, nth, error, text in [
        (MALLOC, 4, ERROR_MEMORY_ALLOCATION, "CUDA Error at .*: out of memory"),
        (MEMCPY, 2, ERROR_UNKNOWN, "CUDA Error at .*sinkhorn_splr_kernel.cu:[0-9]+: "),
    ]:
        host_layer.fail_nth_call(kind, nth, error)
        with pytest.raises(RuntimeError, match=text):
            qt.test_T_computation_sparsify(**args)
        host_layer.reset_faults()
        assert host_layer.live_allocations() == live
    assert qt.test_T_computation_sparsify(**args)["K_actual"] == 2


# ---------------------------------------------------------------------------
# Sparse Cholesky solve
# ---------------------------------------------------------------------------


def test_cholesky_two_by_two_from_its_lower_triangle():
    # [[4, 1], [1, 3]] given by its lower triangle; colind as a Python list.
    x = qt.test_sparse_cholesky_solve(np.array([4.0, 1.0, 3.0]), [0, 0, 1], np.array([0, 1, 3]), np.array([1.0, 2.0]))
    np.testing.assert_allclose(x, [1.0 / 11.0, 7.0 / 11.0], rtol=1e-14)


def test_cholesky_random_spd_against_dense_solve():
    rng = np.random.default_rng(8)
    n = 40
    B = sp.random(n, n, density=0.1, random_state=9).toarray()
    A = B @ B.T + n * np.eye(n)
    lower = sp.csr_matrix(np.tril(A))
    rhs = rng.standard_normal(n)
    x = qt.test_sparse_cholesky_solve(lower.data, lower.indices, lower.indptr, rhs)
    np.testing.assert_allclose(x, np.linalg.solve(A, rhs), rtol=1e-10)


def test_cholesky_device_and_solver_errors_are_raised_and_released(host_layer):
    live, live_cudss = host_layer.live_allocations(), host_layer.live_cudss_objects()
    for kind, nth, error, text in [
        (CUDSS_EXECUTE, 2, 5, r"^cuDSS Error at .*linsolve\.cu:[0-9]+: 5$"),
        (MEMCPY, 3, ERROR_UNKNOWN, r"^CUDA Error at .*: unknown error$"),
    ]:
        host_layer.fail_nth_call(kind, nth, error)
        with pytest.raises(RuntimeError, match=text):
            qt.test_sparse_cholesky_solve(**GOOD_CSR)
        host_layer.reset_faults()
        assert (host_layer.live_allocations(), host_layer.live_cudss_objects()) == (live, live_cudss)
    np.testing.assert_allclose(qt.test_sparse_cholesky_solve(**GOOD_CSR), [1.0 / 11.0, 7.0 / 11.0], rtol=1e-14)


def test_cholesky_empty_system():
    x = qt.test_sparse_cholesky_solve(np.zeros(0), np.zeros(0, np.int32), np.zeros(1, np.int32), np.zeros(0))
    assert x.shape == (0,) and x.dtype == np.float64


GOOD_CSR = dict(
    values=np.array([4.0, 1.0, 3.0]), colind=np.array([0, 0, 1]), rowptr=np.array([0, 1, 3]), rhs=np.array([1.0, 2.0])
)


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(values=np.zeros((3, 1))), "All inputs must be 1D arrays"),
        (dict(rhs=np.zeros((2, 1)), colind=np.zeros(5)), "All inputs must be 1D arrays"),
        (dict(colind=np.array([0, 0])), "values and colind must have the same length"),
        (dict(colind=np.array([0, 0]), rhs=np.zeros(5)), "values and colind must have the same length"),
        (dict(rhs=np.zeros(3)), "rhs length must equal matrix dimension (rowptr length - 1)"),
        (dict(rowptr=np.zeros(0)), "rhs length must equal matrix dimension (rowptr length - 1)"),
        # Contents of the CSR arrays.
        (dict(rowptr=np.array([1, 1, 3])), "Invalid CSR matrix: rowptr[0] must be 0, got 1"),
        (dict(rowptr=np.array([0, 1, 2])), "rowptr[2] (the last entry) must equal nnz = len(values) = 3, got 2"),
        (dict(rowptr=np.array([0, 4, 3])), "rowptr must be non-decreasing, but rowptr[2] = 3 < rowptr[1] = 4"),
        (dict(colind=np.array([0, -1, 1])), "colind[1] = -1 is outside [0, 2)"),
        (dict(colind=np.array([0, 0, 2])), "colind[2] = 2 is outside [0, 2)"),
        (dict(colind=np.array([1, 0, 1])), "colind[0] = 1 lies above the diagonal of row 0"),
        (dict(colind=np.array([0, 0, 0])), "column 0 appears twice in row 1"),
        # NumPy's cast to int32 would wrap 2**32 to 0, a valid-looking index.
        (dict(colind=np.array([0, 2**32, 1])), "colind[1] = 4294967296 does not fit a 32-bit index"),
        (dict(rowptr=np.array([0, 1, -(2**40)])), "rowptr[2] = -1099511627776 does not fit a 32-bit index"),
    ],
)
def test_cholesky_argument_errors(change, message):
    args = dict(GOOD_CSR)
    args.update(change)
    with pytest.raises(RuntimeError) as info:
        qt.test_sparse_cholesky_solve(**args)
    assert message in str(info.value)


def test_docstrings():
    assert qt.__doc__ == "Test functions."
    assert qt.test_T_computation_sparsify.__doc__.strip().endswith(
        "Test T computation and sparsification (CUDA implementation)"
    )
    assert qt.test_sparse_cholesky_solve.__doc__.strip().endswith(
        "Test sparse Cholesky solver using cuDSS (CUDA implementation)"
    )
