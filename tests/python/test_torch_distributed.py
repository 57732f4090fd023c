"""quelm.distributed: a solve sharded over 2 or 3 processes joined over
gloo gives the single-process Sinkhorn's duals and sweeps. Each case spawns
its ranks as subprocesses, bounded in time."""

import json
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quelm
import quelm.distributed

pytest.importorskip("torch.distributed")

WORKER = os.path.join(os.path.dirname(__file__), "sharded_worker.py")
TIMEOUT = 120


def spawn_ranks(tmp_path, problem, bounds, reg, options, rank_options=None):
    """Runs the ranks, the ranks holding rows bounds[r]:bounds[r + 1], rank r
    with rank_options[r] over options; every rank's error text, or None."""
    np.savez(tmp_path / "problem.npz", **problem)
    case = dict(
        problem=str(tmp_path / "problem.npz"),
        store=str(tmp_path / "store"),
        out=str(tmp_path),
        bounds=bounds,
        reg=reg,
        options=options,
        rank_options={str(rank): value for rank, value in (rank_options or {}).items()},
    )
    (tmp_path / "case.json").write_text(json.dumps(case))
    processes = [
        subprocess.Popen(
            [sys.executable, WORKER, str(tmp_path / "case.json"), str(rank)],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        for rank in range(len(bounds) - 1)
    ]
    outputs = []
    try:
        for process in processes:
            outputs.append(process.communicate(timeout=TIMEOUT)[0].decode(errors="replace"))
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
    errors = []
    for rank, output in enumerate(outputs):
        assert processes[rank].returncode == 0, output
        error = tmp_path / f"rank{rank}.err"
        errors.append(error.read_text() if error.exists() else None)
    return errors


def run_ranks(tmp_path, problem, bounds, reg, options):
    """Every rank's result (a dict per rank)."""
    errors = spawn_ranks(tmp_path, problem, bounds, reg, options)
    assert errors == [None] * len(errors), errors
    return [dict(np.load(tmp_path / f"rank{rank}.npz")) for rank in range(len(errors))]


def dense_problem(n, m, seed):
    rng = np.random.default_rng(seed)
    a, b = rng.random(n) + 0.1, rng.random(m) + 0.1
    return dict(M=rng.random((n, m)), a=a / a.sum(), b=b / b.sum())


def assert_matches_single_process(results, bounds, reference):
    for rank, result in enumerate(results):
        lo, hi = bounds[rank], bounds[rank + 1]
        assert int(result["row_offset"]) == lo
        np.testing.assert_allclose(result["alpha"], np.asarray(reference.alpha)[lo:hi], rtol=0, atol=1e-12)
        np.testing.assert_allclose(result["beta"], np.asarray(reference.beta), rtol=0, atol=1e-12)
        assert int(result["niter"]) == reference.niter
        assert bool(result["converged"]) == reference.converged
        np.testing.assert_allclose(result["errors"], reference.errors, rtol=1e-9, atol=1e-15)
        np.testing.assert_array_equal(result["callback_errors"], result["errors"])
    # Every rank took the same decisions on the same bits.
    for result in results[1:]:
        np.testing.assert_array_equal(result["beta"], results[0]["beta"])


@pytest.mark.parametrize(
    "bounds, acceleration, max_iter",
    [
        ([0, 1, 20, 37], "none", None),  # a rank of one row
        ([0, 18, 19, 37], "momentum", None),
        ([0, 30, 37], "anderson", None),
        ([0, 36, 37], "momentum", 7),  # stopped by max_iter mid-run
    ],
)
def test_sharded_duals_are_the_single_process_solves(tmp_path, bounds, acceleration, max_iter):
    problem = dense_problem(37, 23, seed=len(bounds) + (max_iter or 0))
    reg = 0.02
    options = dict(acceleration=acceleration, tol=1e-10)
    if max_iter is not None:
        options["max_iter"] = max_iter
    results = run_ranks(tmp_path, problem, bounds, reg, options)
    with warnings.catch_warnings():
        # A max_iter stop warns; the ranks' converged flags are compared.
        warnings.simplefilter("ignore", quelm.ConvergenceWarning)
        reference = quelm.solve(problem["M"], problem["a"], problem["b"], reg, method="sinkhorn", **options)
    assert_matches_single_process(results, bounds, reference)


def test_sharded_point_clouds_meet_tol_on_the_numpy_plan(tmp_path):
    rng = np.random.default_rng(5)
    x, y = rng.normal(size=(41, 3)), rng.normal(size=(29, 3)) + 0.5
    a = rng.random(41) + 0.1
    a[17] = 0.0  # a zero-weight row: its dual is -inf, its plan row 0
    b = rng.random(29) + 0.1
    problem = dict(x=x, y=y, a=a / a.sum(), b=b / b.sum())
    bounds, reg = [0, 17, 18, 41], 0.1
    results = run_ranks(tmp_path, problem, bounds, reg, dict(acceleration="momentum"))
    alpha = np.concatenate([r["alpha"] for r in results])
    beta = results[0]["beta"]
    assert alpha[17] == -np.inf
    # The plan of the gathered duals, formed in NumPy.
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    with np.errstate(invalid="ignore"):
        P = np.exp((alpha[:, None] + beta[None, :] - M) / reg)
    P[17] = 0.0
    error = np.hypot(np.linalg.norm(P.sum(1) - problem["a"]), np.linalg.norm(P.sum(0) - problem["b"]))
    assert error <= 1e-9
    reference = quelm.solve(x=x, y=y, a=problem["a"], b=problem["b"], reg=reg, return_plan=False)
    np.testing.assert_allclose(
        alpha[np.arange(41) != 17], np.asarray(reference.alpha)[np.arange(41) != 17], rtol=0, atol=1e-12
    )
    np.testing.assert_allclose(beta, np.asarray(reference.beta), rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "rank_options, expected",
    [
        # One rank's own input is wrong: it says what, the others who.
        ({1: dict(reg=-1.0)}, ["refused their inputs", "rank 1: reg must be", "refused their inputs"]),
        # Inputs that must agree do not: every rank says which.
        ({2: dict(tol=1e-6)}, ["every rank must pass the same tol"] * 3),
    ],
    ids=["a rank's own input", "inputs that differ"],
)
def test_a_refusal_on_one_rank_is_raised_on_every_rank(tmp_path, rank_options, expected):
    # Before this check, the other ranks waited in a collective until the
    # group's timeout; here they must all return within the spawn's bound.
    errors = spawn_ranks(tmp_path, dense_problem(12, 7, seed=3), [0, 4, 8, 12], 0.05, {}, rank_options)
    for error, text in zip(errors, expected, strict=True):
        assert error is not None and error.startswith("ValueError") and text in error, errors


def test_splr_is_refused_with_its_one_rank_limit():
    with pytest.raises(ValueError, match="not sharded.*one device"):
        quelm.distributed.solve(np.ones((2, 2)), np.ones(2), np.ones(2), 0.1, method="splr")
