"""quelm.solve: the one front door to both solvers, for NumPy and PyTorch."""

from __future__ import annotations

import math
import numbers
import time
import warnings

import numpy as np

from . import _core
from ._arrays import host_float64, output_kind
from ._autograd import value_tensor
from ._progress import check_verbose, progress_reporter, summary
from ._result import ConvergenceWarning, MarginalError, SolveResult

METHODS = ("splr", "sinkhorn")
DEFAULT_MAX_ITER = {"splr": 1000, "sinkhorn": 10000}
# Largest relative difference of the two masses taken as rounding: weights
# normalised in float32 miss an equal mass by up to about 1e-7.
MASS_TOLERANCE = 1e-6


def solve(M, a=None, b=None, reg=None, *, method="splr", tol=1e-9, max_iter=None, x0=None, verbose=False,
          callback=None, **solver_options):
    """Solve an entropy-regularized optimal transport problem.

    Finds the dual potentials ``alpha`` (rows) and ``beta`` (columns) that
    maximise ``<alpha, a> + <beta, b> - reg * sum_ij exp((alpha_i + beta_j - M_ij) / reg)``,
    and the transport plan ``P_ij = exp((alpha_i + beta_j - M_ij) / reg)``
    whose row sums are ``a`` and column sums ``b`` (the primal problem is
    ``min <P, M> + reg * sum P (log P - 1)`` over those plans).

    Args:
        M: cost matrix, n x m (NumPy array or PyTorch tensor of any real dtype).
            ``+inf`` forbids a pair; NaN and ``-inf`` are refused.
        a: row weights (n), non-negative; default uniform. Rows of weight 0
            are left out of the solve (their plan rows are 0, their duals -inf).
        b: column weights (m), likewise; ``sum(a)`` and ``sum(b)`` must agree to
            a relative 1e-6 (within that, b is scaled to a's mass, and the
            marginal error is measured against the scaled b). A default takes
            the other's mass (1 if both default).
        reg: the regularization, a finite positive number in the units of M.
        method: ``"splr"`` (default: a quasi-Newton method with a sparsified
            Hessian, few passes over M, best at small reg) or ``"sinkhorn"``
            (log-domain Sinkhorn with momentum; see ``solver_options``).
        tol: stop when the L2 marginal error of the plan over all rows and
            columns, ``sqrt(|P 1 - a|^2 + |P^T 1 - b|^2)``, is at most ``tol``
            (in units of the weights).
        max_iter: iteration limit; default 1000 for ``"splr"``, 10000 for ``"sinkhorn"``.
        x0: starting duals, ``alpha`` followed by ``beta`` (n + m finite values).
        verbose: False; True prints a line per iteration (every tenth for
            Sinkhorn) and a summary to ``sys.stdout``; ``"progress"`` shows a
            progress bar of the marginal error (tqdm if installed).
        callback: called after every iteration as
            ``callback(iteration, marginal_error, objective)``, the objective
            being the entropic dual objective at the current iterate (what the
            result calls ``value``); an exception it raises stops the solve
            and reaches the caller.
        **solver_options: for ``"splr"``: ``rule`` (``"adaptive"``, the default,
            chooses how much of the Hessian to keep from the current plan;
            ``"fixed_schedule"`` is ``sinkhorn_splr``'s schedule), ``density``,
            ``shift``, ``sparsity_pattern_cycle``, ``candidate_sinkhorn_iter``
            (Sinkhorn sweeps of the concurrent candidate; by default none
            when the adaptive rule starts from the Sinkhorn opening, else 3,
            as ``sinkhorn_splr``),
            ``sinkhorn_opening`` (True, the default: accelerated Sinkhorn
            sweeps first, kept while a GPU cost model forecasts they reach
            ``tol`` for less than SPLR would, else handed over to SPLR;
            ``niter`` counts sweeps and SPLR iterations).
            For ``"sinkhorn"``: ``acceleration`` (``"momentum"``, the default,
            ``"anderson"`` or ``"none"``) and ``anderson_memory``. Unknown names
            raise TypeError.

    Returns:
        A :class:`SolveResult` (plan, alpha, beta, cost, value, niter,
        converged, marginal_error, method, seconds), arrays of the input's
        kind, device and floating dtype.

    Gradients: for PyTorch inputs that require grad, ``result.value`` is
    differentiable with respect to ``M``, ``a`` and ``b`` (dV/dM = P,
    dV/da = alpha, dV/db = beta at the optimum, with the duals in their
    least-norm gauge). Nothing is differentiated through the iterations,
    nor with respect to ``reg`` or ``x0``; ``plan``, ``alpha``, ``beta`` and
    ``cost`` carry no gradient.

    Raises:
        ValueError: bad shapes, reg, tol, max_iter, method, weights, masses or costs.
        TypeError: unknown solver options, complex or non-numeric inputs.
        KeyboardInterrupt: Ctrl-C during the solve (checked every iteration;
            everything the solve held is released).
        RuntimeError: a device failure.

    Warns:
        ConvergenceWarning: the solve stopped before the plan met ``tol``.
    """
    start = time.perf_counter()
    if method not in METHODS:
        raise ValueError(f"method must be one of {METHODS}, got {method!r}")
    check_verbose(verbose)
    kind = output_kind(M, a, b, x0)
    M_host = host_float64(M, "M")
    if M_host.ndim != 2 or 0 in M_host.shape:
        raise ValueError(f"M must be a non-empty 2-D array, got shape {M_host.shape}")
    n, m = M_host.shape
    a_host, b_host = _weights(a, b, n, m)
    reg = _positive_finite(reg, "reg")
    tol = _positive_finite(tol, "tol")
    max_iter = _iteration_limit(DEFAULT_MAX_ITER[method] if max_iter is None else max_iter)
    _check_costs(M_host)
    x0_host = _starting_duals(x0, n, m)

    rows, cols = a_host > 0, b_host > 0
    support = np.ix_(rows, cols)
    whole = rows.all() and cols.all()
    entry = _core.solve_splr if method == "splr" else _core.solve_sinkhorn
    sub_x0 = None if x0_host is None else np.concatenate([x0_host[:n][rows], x0_host[n:][cols]])
    if callback is not None and not callable(callback):
        raise TypeError(f"callback must be callable, got {callback!r}")
    with progress_reporter(verbose, method, tol, callback) as progress:
        raw = entry(M_host if whole else np.ascontiguousarray(M_host[support]), a_host[rows], b_host[cols], reg,
                    x0=sub_x0, progress=progress, tol=tol, max_iter=max_iter, **solver_options)

    n_kept = int(rows.sum())
    plan = raw["plan"] if whole else np.zeros((n, m))
    alpha = np.full(n, -np.inf)
    beta = np.full(m, -np.inf)
    if not whole:
        plan[support] = raw["plan"]
    alpha[rows] = raw["dual"][:n_kept]
    beta[cols] = raw["dual"][n_kept:]

    error = MarginalError(float(np.linalg.norm(plan.sum(axis=1) - a_host)),
                          float(np.linalg.norm(plan.sum(axis=0) - b_host)))
    converged = bool(raw["finite"]) and error.total <= tol
    used = plan > 0
    cost = float(np.dot(plan[used], M_host[used]))
    value = float(np.dot(alpha[rows], a_host[rows]) + np.dot(beta[cols], b_host[cols]) - reg * plan.sum())

    if kind.torch:
        value_out = value_tensor(value, plan, alpha, beta, M, a, b, kind.dtype, kind.device)
    else:
        value_out = value
    result = SolveResult(plan=kind.array(plan), alpha=kind.array(alpha), beta=kind.array(beta), cost=cost,
                         value=value_out, niter=int(raw["niter"]), converged=converged, marginal_error=error,
                         method=method, seconds=time.perf_counter() - start)
    if verbose:
        summary(result, tol)
    if not converged:
        warnings.warn(_not_converged_message(result, raw, tol, max_iter), ConvergenceWarning, stacklevel=2)
    return result


def _not_converged_message(result, raw, tol, max_iter):
    if not raw["finite"]:
        reason = ("the iteration left the finite domain (overflow at this reg); the last finite iterate is "
                  "returned. Try a larger reg, method='sinkhorn', or a better x0")
    elif result.niter >= max_iter:
        reason = f"max_iter={max_iter} was reached; raise max_iter or reg, or loosen tol"
    else:
        reason = "the solver stalled before reaching tol (rounding limits the attainable error)"
    return (f"quelm.solve(method={result.method!r}) did not converge: marginal error "
            f"{result.marginal_error.total:.3e} > tol={tol:g} after {result.niter} iterations; {reason}.")


def _positive_finite(value, name):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a finite positive number, got {value!r}")
    value = float(value)
    if not (math.isfinite(value) and value > 0.0):
        raise ValueError(f"{name} must be a finite positive number, got {value!r}")
    return value


def _iteration_limit(max_iter):
    if isinstance(max_iter, bool) or not isinstance(max_iter, numbers.Integral) or not 1 <= max_iter < 2**31:
        raise ValueError(f"max_iter must be an integer from 1 to 2**31 - 1, got {max_iter!r}")
    return int(max_iter)


def _weights(a, b, n, m):
    a_host = None if a is None else _weight_vector(a, "a", n)
    b_host = None if b is None else _weight_vector(b, "b", m)
    mass = 1.0 if a_host is None and b_host is None else (a_host if a_host is not None else b_host).sum()
    if a_host is None:
        a_host = np.full(n, mass / n)
    if b_host is None:
        b_host = np.full(m, mass / m)
    mass_a, mass_b = a_host.sum(), b_host.sum()
    if abs(mass_a - mass_b) > MASS_TOLERANCE * max(mass_a, mass_b):
        raise ValueError(f"a and b must have the same total mass, but sum(a) = {mass_a!r} and sum(b) = {mass_b!r}; "
                         "normalise both, e.g. a / a.sum() and b / b.sum()")
    # A difference of rounding would still put a floor under the marginal
    # error, above a tight tol: b is scaled to a's mass.
    return a_host, b_host * (mass_a / mass_b)


def _weight_vector(w, name, length):
    w = host_float64(w, name)
    if w.shape != (length,):
        raise ValueError(f"{name} must have shape ({length},) to match M, got {w.shape}")
    bad = ~(np.isfinite(w) & (w >= 0.0))
    if bad.any():
        index = int(np.argmax(bad))
        raise ValueError(f"{name} must hold finite non-negative weights, got {w[index]!r} at index {index}")
    if not (w > 0.0).any():
        raise ValueError(f"{name} has no positive weight: there is nothing to transport")
    return w


def _check_costs(M):
    bad = np.isnan(M) | (M == -np.inf)
    if bad.any():
        i, j = np.unravel_index(int(np.argmax(bad)), M.shape)
        raise ValueError(f"M must not hold NaN or -inf (+inf forbids a pair), got {M[i, j]!r} at ({i}, {j})")


def _starting_duals(x0, n, m):
    if x0 is None:
        return None
    x0 = host_float64(x0, "x0")
    if x0.shape != (n + m,):
        raise ValueError(f"x0 must have shape ({n + m},): alpha (n) followed by beta (m), got {x0.shape}")
    if not np.isfinite(x0).all():
        raise ValueError("x0 must be finite")
    return x0
