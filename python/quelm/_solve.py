"""quelm.solve: the one front door to both solvers, for NumPy and PyTorch."""

from __future__ import annotations

import math
import time
import warnings

import numpy as np

from . import _core
from ._autograd import point_cloud_scalar_tensor, scalar_tensor
from ._cost_matrix import DeviceCostMatrix, HostCostMatrix
from ._device_arrays import is_device_array
from ._inputs import check_device_memory, iteration_limit, matrix_shape, positive_finite, starting_duals, weights
from ._options import checked_options
from ._point_clouds import HostPointClouds
from ._progress import check_verbose, progress_reporter, summary
from ._result import ConvergenceWarning, MarginalError, SolveResult

METHODS = ("splr", "sinkhorn")
DEFAULT_MAX_ITER = {"splr": 1000, "sinkhorn": 10000}


def solve(
    M=None,
    a=None,
    b=None,
    reg=None,
    *,
    x=None,
    y=None,
    cost=None,
    cost_scale=None,
    method=None,
    tol=1e-9,
    max_iter=None,
    x0=None,
    verbose=False,
    callback=None,
    return_plan=True,
    **solver_options,
):
    """Solve an entropy-regularized optimal transport problem.

    Finds the dual potentials ``alpha`` (rows) and ``beta`` (columns) that
    maximise ``<alpha, a> + <beta, b> - reg * sum_ij exp((alpha_i + beta_j - M_ij) / reg)``,
    and the transport plan ``P_ij = exp((alpha_i + beta_j - M_ij) / reg)``
    whose row sums are ``a`` and column sums ``b`` (the primal problem is
    ``min <P, M> + reg * sum P (log P - 1)`` over those plans).

    Args:
        M: cost matrix, n x m (NumPy array or PyTorch tensor of any real dtype).
            Either M, or the point clouds x and y, gives the costs.
            ``+inf`` forbids a pair; NaN and ``-inf`` are refused. A matrix in
            GPU memory (a CUDA tensor, a CuPy array, or any array presenting
            ``__cuda_array_interface__``, which must then be float64 and
            C-contiguous) is solved in place on its library's current stream,
            and validated there; only vectors cross the bus.
        a: row weights (n), non-negative; default uniform. Rows of weight 0
            are left out of the solve (their plan rows are 0, their duals -inf).
        b: column weights (m), likewise; ``sum(a)`` and ``sum(b)`` must agree to
            a relative 1e-6 (within that, b is scaled to a's mass, and the
            marginal error is measured against the scaled b). A default takes
            the other's mass (1 if both default).
        reg: the regularization, a finite positive number in the units of M.
        x, y: point clouds instead of M, (n, d) and (m, d) (``(n,)`` is n
            points of one coordinate), NumPy arrays or PyTorch tensors of
            finite coordinates: ``M_ij = c(x_i, y_j)`` is computed by the
            solver wherever it would read M, and never stored, so that the
            solve needs memory of the points' size, O((n + m) d) (plus n x m
            for the plan unless ``return_plan=False``). Solved by
            ``method="sinkhorn"`` (the default for points). The results are of
            x's kind, device and floating dtype.
        cost: with x and y: ``"sqeuclidean"`` (default), ``cost_scale *
            |x_i - y_j|^2``, or ``"euclidean"``, ``cost_scale * |x_i - y_j|``.
        cost_scale: with x and y: a finite positive factor of the cost, 1.0 by
            default.
        method: ``"splr"`` (default for M: a quasi-Newton method with a sparsified
            Hessian, few passes over M, best at small reg) or ``"sinkhorn"``
            (log-domain Sinkhorn with momentum; see ``solver_options``).
        tol: stop when the L2 marginal error of the plan over all rows and
            columns, ``sqrt(|P 1 - a|^2 + |P^T 1 - b|^2)``, is at most ``tol``
            (in units of the weights).
        max_iter: iteration limit; default 1000 for ``"splr"``, 10000 for ``"sinkhorn"``.
        x0: starting duals: ``alpha`` followed by ``beta`` (n + m values), or
            an ``(alpha, beta)`` pair as POT's ``potentials_init`` and OTT-JAX's
            ``init`` take them. Entries of zero-weight rows and columns are
            ignored (they may be -inf, as in a result); the others must be
            finite. Only ``alpha_i + beta_j`` matters, so the pair is first
            moved to the gauge where both have the same mean.
        verbose: False; True prints a line per iteration (every tenth for
            Sinkhorn) and a summary to ``sys.stdout``; ``"progress"`` shows a
            progress bar of the marginal error (tqdm if installed).
        return_plan: False for a cost-only solve: ``plan`` is None and no
            n x m array is allocated; ``cost``, ``value`` (with its gradients),
            the duals and the marginal errors are reported as usual, from the
            solver's own pass over M (as POT's ``sinkhorn2`` for a loss).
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
            ``tol`` for less than SPLR would, else handed over to SPLR, which
            hands back to them if it falls behind that forecast;
            ``niter`` counts sweeps and SPLR iterations), ``priced_for``
            (whose prices that model uses: ``"build"``, the default, the
            device the build runs on; ``"data_centre"`` or ``"host"``).
            Below about 3e-3 times the costs' spread, and without ``x0``,
            SPLR solves a reg continuation: reg times 100, 10, ... down to
            reg, each stage from the last one's duals, as epsilon scaling
            does (``niter`` and ``errors`` count every stage's iterations,
            each stage's errors measured at its own reg).
            For ``"sinkhorn"``: ``acceleration`` (``"momentum"``, the default,
            ``"anderson"`` or ``"none"``) and ``anderson_memory``. Unknown names
            raise TypeError. Both methods take ``deterministic`` (True, the default: reductions in a
            fixed order, so the same call gives the same bits; False saves a launch per pass over M).

    Returns:
        A :class:`SolveResult` (plan, alpha, beta, cost, value, niter,
        converged, marginal_error, method, seconds, status, errors,
        marginals; ``potentials`` is ``(alpha, beta)``), arrays of the input's
        kind, device and floating dtype (a :class:`DeviceArray` for device
        arrays other than CUDA tensors and CuPy arrays). ``marginal_error`` and ``converged``
        are measured on the plan as returned, after its conversion to that
        dtype: a float16 plan whose rounding misses ``tol`` is not converged.

    Gradients: for PyTorch inputs that require grad, ``result.value`` is
    differentiable with respect to ``M``, ``a`` and ``b`` (dV/dM = P,
    dV/da = alpha, dV/db = beta at the optimum, with the duals in their
    least-norm gauge), or with respect to ``x``, ``y``, ``a`` and ``b`` for
    point clouds (dV/dx_i = sum_j P_ij dc(x_i, y_j)/dx_i, formed by passes
    over the points without the plan; the Euclidean cost's kink where two
    points meet contributes 0). Nothing is differentiated through the iterations,
    nor with respect to ``reg`` or ``x0``; ``plan``, ``alpha``, ``beta`` and
    ``cost`` carry no gradient.

    Batches: ``M`` of shape (B, n, m) solves B independent problems of one
    shape and one ``reg`` in one call and returns a :class:`BatchSolveResult`
    (every field stacked along the batch; ``result[i]`` is problem i's
    :class:`SolveResult`). ``a`` and ``b`` are shared, (n,) and (m,), or per
    problem, (B, n) and (B, m) (zero weights as for one problem); ``x0`` is (B, n + m)
    or an (alpha (B, n), beta (B, m)) pair; ``callback`` is called as
    ``callback(problem, iteration, marginal_error, objective)``; one
    ConvergenceWarning names the problems that stopped short. Sinkhorn
    (``"momentum"`` or ``"none"``) sweeps all problems with one launch per
    step, each problem stopping on its own; SPLR solves up to four at once,
    each on a stream of its own (its launches grow with B). For PyTorch inputs
    ``value`` and ``cost`` are (B,) tensors, each entry with its problem's
    gradients. A stack in GPU memory is solved and validated in place as one
    matrix is, and a NaN or -inf is reported with its problem
    (``problem 3: ...``).

    Raises:
        ValueError: bad shapes, sizes, reg, tol, max_iter, method, weights,
            masses (unequal, or a total that overflows), costs (NaN, -inf, or a
            row or column of positive weight with no finite cost towards the
            other side), or a solver option out of its range. Checked before
            any copy of a host M, and before any solve of a device one (whose
            zero-weight lines are not inspected).
        TypeError: unknown solver options (the message says which method
            takes an option of the other, and what quelm.solve calls POT's and
            OTT-JAX's names), options of the wrong type, complex or
            non-numeric inputs.
        KeyboardInterrupt: Ctrl-C during the solve (checked every iteration;
            everything the solve held is released).
        RuntimeError: a device failure.

    Warns:
        ConvergenceWarning: the solve stopped before the plan met ``tol``.
    """
    start = time.perf_counter()
    clouds = _point_clouds(M, x, y, a, b, cost, cost_scale, method)
    if method is None:
        method = "splr" if clouds is None else "sinkhorn"
    if method not in METHODS:
        raise ValueError(f"method must be one of {METHODS}, got {method!r}")
    check_verbose(verbose)
    if callback is not None and not callable(callback):
        raise TypeError(f"callback must be callable, got {callback!r}")
    solver_options = checked_options(method, solver_options)
    from ._batch import is_batch, solve_batch

    if clouds is None and is_batch(M):
        return solve_batch(
            M, a, b, reg, method, tol, max_iter, x0, verbose, callback, return_plan, solver_options, start
        )
    n, m = matrix_shape(M, a, b) if clouds is None else clouds.shape
    if clouds is None:
        check_device_memory(n, m, not is_device_array(M), bool(return_plan))
    a_host, b_host = weights(a, b, n, m)
    reg = positive_finite(reg, "reg")
    tol = positive_finite(tol, "tol")
    max_iter = iteration_limit(DEFAULT_MAX_ITER[method] if max_iter is None else max_iter)
    rows, cols = a_host > 0, b_host > 0
    x0_kept = starting_duals(x0, n, m, rows, cols)
    problem = _KeptProblem(a_host, b_host, rows, cols, reg)
    if clouds is not None:
        clouds.keep(problem)
        costs, entry = clouds, _core.solve_sinkhorn_points
    else:
        costs = DeviceCostMatrix(M, problem) if is_device_array(M) else HostCostMatrix(M, a, b, problem)
        entry = _core.solve_splr if method == "splr" else _core.solve_sinkhorn
    entry_M, placement = costs.entry_arguments(bool(return_plan))
    with progress_reporter(verbose, method, tol, callback) as progress:
        raw = entry(
            entry_M,
            problem.a,
            problem.b,
            reg,
            x0=problem.scaled_duals(x0_kept),
            progress=progress,
            tol=tol / problem.scale,
            max_iter=max_iter,
            return_plan=bool(return_plan),
            **placement,
            **solver_options,
        )
    alpha, beta = problem.full_duals(raw)
    returned, rounded_sums = costs.returned_plan(raw)
    if rounded_sums is not None:
        error = _marginal_error(*rounded_sums, a_host, b_host)
    else:
        # The solver summed the plan in the pass that wrote it (or would have).
        error = problem.marginal_error(raw)
    finite = bool(raw["finite"]) and math.isfinite(error.total)
    converged = finite and error.total <= tol
    niter = int(raw["niter"])
    status = _status(converged, finite, bool(raw["converged"]), niter, max_iter, costs.rounds_plan)
    if status == "stalled" and _cost_resolution_reason(costs.span(), reg, tol, a_host.sum()):
        status = "cost_resolution"
    row_sums, column_sums = problem.full_sums(raw)
    value = float(np.dot(alpha[rows], a_host[rows]) + np.dot(beta[cols], b_host[cols]) - reg * row_sums.sum())
    cost = raw["cost"] * problem.scale
    if costs.torch and clouds is not None:
        value, cost = (point_cloud_scalar_tensor(v, clouds, alpha, beta, reg, a, b) for v in (value, cost))
    elif costs.torch:
        value, cost = (
            scalar_tensor(v, returned, alpha, beta, reg, M, a, b, costs.dtype, costs.device) for v in (value, cost)
        )
    result = SolveResult(
        plan=returned,
        alpha=costs.array(alpha),
        beta=costs.array(beta),
        cost=cost,
        value=value,
        niter=niter,
        converged=converged,
        marginal_error=error,
        method=method,
        seconds=time.perf_counter() - start,
        status=status,
        errors=raw["errors"] * problem.scale,
        marginals=(costs.array(row_sums), costs.array(column_sums)),
    )
    if verbose:
        summary(result, tol)
    if not result.converged:
        reason = _stop_reason(status, costs.dtype, costs.span, max_iter, reg, tol, a_host.sum())
        if costs.forbids_pairs:
            reason = _INFEASIBLE_CAVEAT + reason
        warnings.warn(
            f"quelm.solve(method={method!r}) did not converge: marginal error "
            f"{error.total:.3e} > tol={tol:g} after {result.niter} iterations; {reason}.",
            ConvergenceWarning,
            stacklevel=2,
        )
    return result


def _point_clouds(M, x, y, a, b, cost, cost_scale, method):
    """The point clouds that give the costs (a HostPointClouds), or None when
    M gives them; ValueError when the two are mixed or half given."""
    if x is None and y is None:
        if M is None:
            raise ValueError("give the costs: M, or the point clouds x and y")
        if cost is not None or cost_scale is not None:
            raise ValueError("cost and cost_scale describe the costs of point clouds x and y; M gives them itself")
        return None
    if M is not None:
        raise ValueError("give the costs once: M, or the point clouds x and y, not both")
    if x is None or y is None:
        raise ValueError("point clouds need both x and y")
    if method == "splr":
        raise ValueError(
            "point clouds take method='sinkhorn' for now: SPLR's Hessian pattern is chosen from the plan, "
            "which a solve on point clouds does not store"
        )
    return HostPointClouds(
        x, y, a, b, "sqeuclidean" if cost is None else cost, 1.0 if cost_scale is None else cost_scale
    )


# Total masses outside this range are solved scaled to mass 1: the solvers'
# squared norms of the marginals would overflow above it and underflow below.
MASS_RANGE = (1e-100, 1e100)


class _KeptProblem:
    """The problem the solver entries see: the rows and columns of positive
    weight, at a total mass the solvers' norms can hold."""

    def __init__(self, a, b, rows, cols, reg):
        self.rows, self.cols, self.reg = rows, cols, reg
        self.whole = rows.all() and cols.all()
        mass = float(a.sum())
        self.scale = 1.0 if MASS_RANGE[0] <= mass <= MASS_RANGE[1] else mass
        # A plan scaled by s has the duals alpha + reg log s (beta unchanged).
        self.log_scale = math.log(self.scale)
        self.a, self.b = a[rows] / self.scale, b[cols] / self.scale

    def kept_costs(self, M):
        return M if self.whole else np.ascontiguousarray(M[np.ix_(self.rows, self.cols)])

    def scaled_duals(self, x0):
        if x0 is None or self.scale == 1.0:
            return x0
        x0 = x0.copy()
        x0[: self.a.size] -= self.reg * self.log_scale
        return x0

    def marginal_error(self, raw):
        """From the solver's row and column sums of the kept plan, at mass 1
        when it was solved there; left-out rows and columns are 0 on both
        sides."""
        rows = np.linalg.norm(raw["row_sums"] - self.a) * self.scale
        cols = np.linalg.norm(raw["column_sums"] - self.b) * self.scale
        return MarginalError(float(rows), float(cols))

    def full_sums(self, raw):
        """The plan's row and column sums from the solver's, at the caller's
        mass, 0 where a row or column was left out."""
        rows, cols = np.zeros(self.rows.size), np.zeros(self.cols.size)
        rows[self.rows] = raw["row_sums"] * self.scale
        cols[self.cols] = raw["column_sums"] * self.scale
        return rows, cols

    def full_plan(self, plan):
        """The caller's plan from the kept lines' host plan (None stays None)."""
        if plan is not None and self.scale != 1.0:
            plan = plan * self.scale
        if plan is not None and not self.whole:
            full = np.zeros((self.rows.size, self.cols.size))
            full[np.ix_(self.rows, self.cols)] = plan
            plan = full
        return plan

    def full_duals(self, raw):
        n_kept = self.a.size
        alpha = np.full(self.rows.size, -np.inf)
        beta = np.full(self.cols.size, -np.inf)
        alpha[self.rows] = raw["dual"][:n_kept] + self.reg * self.log_scale
        beta[self.cols] = raw["dual"][n_kept:]
        return alpha, beta


def _marginal_error(row_sums, column_sums, a, b):
    """Of a plan returned in a lower precision, which the solver's sums do
    not describe, from its float64 sums; in units of the weights, the norms
    taken at mass 1 so that their squares cannot overflow."""
    scale = float(a.sum()) or 1.0
    rows = np.linalg.norm((row_sums - a) / scale) * scale
    cols = np.linalg.norm((column_sums - b) / scale) * scale
    return MarginalError(float(rows), float(cols))


def _status(converged, finite, converged_in_float64, niter, max_iter, rounds_plan):
    """Why the solve ended, as SolveResult.status names it."""
    if converged:
        return "converged"
    if not finite:
        return "overflow"
    if converged_in_float64 and rounds_plan:
        return "rounded"
    return "max_iter" if niter >= max_iter else "stalled"


# Only forbidden pairs can make a problem infeasible, and only a matching
# argument over the allowed pairs can tell: no setting helps then.
_INFEASIBLE_CAVEAT = (
    "M forbids some pairs (+inf), and if the allowed pairs cannot carry a to b the problem has no "
    "solution, which no reg, max_iter or tol changes; otherwise: "
)


def _stop_reason(status, dtype, span, max_iter, reg, tol, mass):
    """The warning's reason for `status`; span() gives the finite costs' spread."""
    if status == "overflow":
        return (
            "the iteration left the finite domain (overflow at this reg); the last finite iterate is "
            "returned. Try a larger reg, method='sinkhorn', or a better x0"
        )
    if status == "rounded":
        return f"the plan is returned in {dtype}, whose rounding alone misses tol; pass M as float64 for a tighter tol"
    if status == "max_iter":
        return f"max_iter={max_iter} was reached; raise max_iter or reg, or loosen tol"
    if status == "cost_resolution":
        return _cost_resolution_reason(span(), reg, tol, mass)
    return "the solver stalled before reaching tol (rounding limits the attainable error)"


def _cost_resolution_reason(span, reg, tol, mass):
    """Why no solver can meet tol when the finite costs span many times reg:
    the plan's exponents (alpha_i + beta_j - M_ij) / reg carry a rounding of
    eps times that span, and so does every plan entry, relatively. None
    when that rounding is below tol."""
    ratio = span / reg
    resolution = np.finfo(np.float64).eps * ratio
    if not (resolution * mass > tol):
        return None
    return (
        f"M's costs span {span:.3g}, {ratio:.3g} times reg, so float64 resolves each plan entry only to a "
        f"relative {resolution:.1e}, too coarse for this tol; raise reg or loosen tol"
    )
