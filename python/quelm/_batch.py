"""quelm.solve over a batch: B independent problems of one shape and one reg,
M of shape (B, n, m), in one call to a batched core entry.

Sinkhorn runs every step of a sweep as one launch for all the problems
still sweeping (a converged problem costs no more passes); each problem
keeps its own stop rule and momentum factor and sweeps exactly as it would
alone. SPLR keeps a Newton system and line search per problem: its batch
solves up to four problems at once inside one call, each on a stream of
its own, so its launches grow with B."""

from __future__ import annotations

import contextlib
import math
import time
import warnings

import numpy as np

from . import _core
from ._arrays import host_float64
from ._autograd import scalar_tensor
from ._cost_stack import DeviceCostStack, HostCostStack
from ._device_arrays import is_device_array
from ._inputs import iteration_limit, of_problem, positive_finite, starting_duals, weights
from ._progress import _Bar, _shown, _write
from ._result import BatchMarginalError, BatchSolveResult, ConvergenceWarning, MarginalError
from ._solve import (
    _INFEASIBLE_CAVEAT,
    DEFAULT_MAX_ITER,
    MASS_RANGE,
    _cost_resolution_reason,
    _marginal_error,
    _status,
    _stop_reason,
)


def is_batch(M):
    """Whether M is a stack of cost matrices (3-D), read without converting it."""
    shape = tuple(M.shape) if hasattr(M, "shape") else np.shape(M)
    return len(shape) == 3


def solve_batch(M, a, b, reg, method, tol, max_iter, x0, verbose, callback, return_plan, solver_options, start):
    """quelm.solve for M of shape (B, n, m), called by it once the method,
    verbose, callback and solver options are checked (`start`: the call's
    start time): see quelm.solve. a is (n,) shared or (B, n) per problem
    (default uniform), b likewise; lines of zero weight get -inf duals and
    zero plan lines, as for one problem. x0 is
    (B, n + m) or an (alpha (B, n), beta (B, m)) pair.
    callback(problem, iteration, marginal_error, objective). Returns a
    BatchSolveResult."""
    if method == "sinkhorn" and solver_options.get("acceleration") == "anderson":
        raise ValueError("acceleration='anderson' is not available for batches; use 'momentum' or 'none'")
    count, n, m = _batch_shape(M)
    a_host, b_host = _batch_weights(a, b, count, n, m)
    reg = positive_finite(reg, "reg")
    tol = positive_finite(tol, "tol")
    max_iter = iteration_limit(DEFAULT_MAX_ITER[method] if max_iter is None else max_iter)
    x0_alpha, x0_beta = _batch_starts(x0, a_host, b_host)
    weights = a_host, b_host
    costs = DeviceCostStack(M, weights) if is_device_array(M) else HostCostStack(M, a, b, weights)

    entry = _core.solve_splr_batch if method == "splr" else _core.solve_sinkhorn_batch
    entry_M, placement = costs.entry_arguments(bool(return_plan))
    with _progress(verbose, method, tol, callback, count) as progress:
        raw = entry(
            entry_M,
            a_host,
            b_host,
            reg,
            x0_alpha=x0_alpha,
            x0_beta=x0_beta,
            progress=progress,
            tol=tol,
            max_iter=max_iter,
            return_plan=bool(return_plan),
            **placement,
            **solver_options,
        )
    alpha, beta = raw["alpha"], raw["beta"]
    returned, rounded_sums = costs.returned_plan(raw)
    if rounded_sums is not None:
        errors = [_marginal_error(rounded_sums[0][p], rounded_sums[1][p], a_host[p], b_host[p]) for p in range(count)]
    else:
        errors = [
            MarginalError(
                float(np.linalg.norm(raw["row_sums"][p] - a_host[p])),
                float(np.linalg.norm(raw["column_sums"][p] - b_host[p])),
            )
            for p in range(count)
        ]
    totals = np.array([e.total for e in errors])
    finite = raw["finite"] & np.isfinite(totals)
    converged = finite & (totals <= tol)
    niter = raw["niter"].astype(np.int64)
    status = [
        _status(
            bool(converged[p]), bool(finite[p]), bool(raw["converged"][p]), int(niter[p]), max_iter, costs.rounds_plan
        )
        for p in range(count)
    ]
    for p in range(count):
        if status[p] == "stalled" and _cost_resolution_reason(costs.span(p), reg, tol, a_host[p].sum()):
            status[p] = "cost_resolution"
    # A zero weight's dual is -inf and adds nothing.
    value = (
        (np.where(a_host > 0, alpha, 0.0) * a_host).sum(axis=1)
        + (np.where(b_host > 0, beta, 0.0) * b_host).sum(axis=1)
        - reg * raw["row_sums"].sum(axis=1)
    )
    cost = raw["cost"]
    if costs.torch:
        value, cost = (
            scalar_tensor(x, raw["plan"], alpha, beta, reg, M, a, b, costs.dtype, costs.device) for x in (value, cost)
        )
    result = BatchSolveResult(
        plan=returned,
        alpha=costs.array(alpha),
        beta=costs.array(beta),
        cost=cost,
        value=value,
        niter=niter,
        converged=converged,
        marginal_error=BatchMarginalError(np.array([e.rows for e in errors]), np.array([e.cols for e in errors])),
        method=method,
        seconds=time.perf_counter() - start,
        status=tuple(status),
        errors=[record for record in raw["errors"]],
        marginals=(costs.array(raw["row_sums"]), costs.array(raw["column_sums"])),
    )
    if verbose:
        _write(
            "stdout",
            f"quelm.solve(method={method!r}) over {count} problems: {int(converged.sum())} converged, "
            f"largest marginal error {totals.max():.3e} (tol {tol:g}), at most {int(niter.max())} iterations, "
            f"{result.seconds:.3f} s\n",
        )
    if not converged.all():
        _warn(result, totals, tol, costs, max_iter, reg, a_host)
    return result


def _batch_shape(M):
    """(B, n, m) of the stack of cost matrices, checked against the sizes the
    solvers take, before any conversion."""
    shape = tuple(int(size) for size in (M.shape if hasattr(M, "shape") else np.shape(M)))
    if 0 in shape:
        raise ValueError(f"M must be a non-empty (B, n, m) array, got shape {shape}")
    count, n, m = shape
    if count > 65535:
        raise ValueError(f"a batch holds at most 65535 problems, got {count}")
    violation = _core.problem_size_violation(n, m)
    if violation:
        raise ValueError(violation)
    return count, n, m


def _weight_rows(w, name, count, length):
    """The (B, length) weights of one side: None (default), one shared vector,
    or one per problem."""
    if w is None:
        return [None] * count
    w = host_float64(w, name)
    if w.ndim == 1:
        return [w] * count
    if w.shape != (count, length):
        raise ValueError(f"{name} must have shape ({length},) or ({count}, {length}) to match M, got {w.shape}")
    return list(w)


def _batch_weights(a, b, count, n, m):
    a_rows, b_rows = _weight_rows(a, "a", count, n), _weight_rows(b, "b", count, m)
    a_host, b_host = np.empty((count, n)), np.empty((count, m))
    for p in range(count):
        try:
            a_host[p], b_host[p] = weights(a_rows[p], b_rows[p], n, m)
        except ValueError as error:
            raise of_problem(p, error) from None
        mass = a_host[p].sum()
        if not MASS_RANGE[0] <= mass <= MASS_RANGE[1]:
            raise ValueError(
                f"problem {p}: a batch takes total masses from {MASS_RANGE[0]:g} to {MASS_RANGE[1]:g}, got {mass!r}"
            )
    return a_host, b_host


def _batch_starts(x0, a_host, b_host):
    """(x0_alpha, x0_beta) of the entry, each problem's pair in the gauge
    where both halves have the same mean over its lines of positive weight
    (the others -inf, as the solver starts them); (None, None) without x0."""
    if x0 is None:
        return None, None
    (count, n), m = a_host.shape, b_host.shape[1]
    if isinstance(x0, (tuple, list)) and len(x0) == 2:
        alpha, beta = host_float64(x0[0], "x0[0]"), host_float64(x0[1], "x0[1]")
        if alpha.shape != (count, n) or beta.shape != (count, m):
            raise ValueError(
                f"x0 as a pair must be alpha ({count}, {n}) and beta ({count}, {m}), got {alpha.shape} and {beta.shape}"
            )
        pairs = [(alpha[p], beta[p]) for p in range(count)]
    else:
        x0 = host_float64(x0, "x0")
        if x0.shape != (count, n + m):
            raise ValueError(f"x0 must have shape ({count}, {n + m}) or be an (alpha, beta) pair, got {x0.shape}")
        pairs = [x0[p] for p in range(count)]
    alpha, beta = np.full((count, n), -np.inf), np.full((count, m), -np.inf)
    for p, pair in enumerate(pairs):
        rows, cols = a_host[p] > 0, b_host[p] > 0
        start = starting_duals(pair, n, m, rows, cols)
        alpha[p, rows], beta[p, cols] = start[: rows.sum()], start[rows.sum() :]
    return alpha, beta


@contextlib.contextmanager
def _progress(verbose, method, tol, callback, count):
    """The entry's per-problem hook for `verbose` and the caller's callback
    (None when there is neither): verbose=True prints each problem's lines
    (every tenth sweep for Sinkhorn), "progress" shows a bar of the largest
    latest error among the problems."""
    bar = _Bar(method, tol) if verbose == "progress" else None
    if verbose and bar is None:
        _write("stdout", f"quelm.solve(method={method!r}, tol={tol:g}) over {count} problems\n")
        _write("stdout", f"{'problem':>7}  {'iteration':>9}  {'marginal error':>14}  {'objective':>22}\n")
    latest = np.full(count, np.inf)

    def hook(problem, iteration, marginal_error, objective):
        if bar is not None:
            latest[problem] = marginal_error if marginal_error > tol else 0.0
            worst = float(latest.max())
            if math.isfinite(worst) and worst > 0.0:
                bar(iteration, worst, objective)
        elif verbose and _shown(method, iteration):
            _write("stdout", f"{problem:7d}  {iteration:9d}  {marginal_error:14.6e}  {objective:22.15g}\n")
        if callback is not None:
            callback(problem, iteration, marginal_error, objective)

    try:
        yield hook if verbose or callback is not None else None
    finally:
        if bar is not None:
            bar.close()


def _warn(result, totals, tol, costs, max_iter, reg, a):
    """One ConvergenceWarning naming the problems that stopped short, by reason."""
    by_status = {}
    for p, status in enumerate(result.status):
        if status != "converged":
            by_status.setdefault(status, []).append(p)
    reasons = []
    for status, problems in by_status.items():
        first = problems[0]
        reason = _stop_reason(
            status, costs.dtype, lambda first=first: costs.span(first), max_iter, reg, tol, a[first].sum()
        )
        if costs.forbids_pairs(first):
            reason = _INFEASIBLE_CAVEAT + reason
        reasons.append(f"problems {_listed(problems)}: {reason}")
    failed = sum(len(problems) for problems in by_status.values())
    warnings.warn(
        f"quelm.solve(method={result.method!r}) did not converge for {failed} of {len(result.status)} problems "
        f"(largest marginal error {totals.max():.3e} > tol={tol:g}); " + "; ".join(reasons) + ".",
        ConvergenceWarning,
        stacklevel=4,
    )


def _listed(problems, most=10):
    shown = ", ".join(str(p) for p in problems[:most])
    return shown + (f" and {len(problems) - most} more" if len(problems) > most else "")
