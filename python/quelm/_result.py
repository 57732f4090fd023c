"""What quelm.solve returns, and the warning it issues when a solve stops short."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np


class ConvergenceWarning(UserWarning):
    """A solve stopped before its plan met ``tol`` (``result.converged`` is False)."""


class MarginalError(NamedTuple):
    """L2 errors of the returned plan's marginals.

    ``rows`` is ``|P 1 - a|_2``, ``cols`` is ``|P^T 1 - b|_2`` and ``total`` is
    ``sqrt(rows**2 + cols**2)``, the quantity that ``tol`` bounds.
    """

    rows: float
    cols: float

    @property
    def total(self) -> float:
        # hypot: the squares of errors at a mass near 1e200 would overflow.
        return math.hypot(self.rows, self.cols)


@dataclass(frozen=True, repr=False)
class SolveResult:
    """The outcome of :func:`quelm.solve`.

    Arrays are of the input's kind (NumPy or PyTorch), on its device, in the
    cost matrix's floating dtype (float64 for an integer ``M``).

    Attributes:
        plan: the transport plan ``P = exp((alpha[:, None] + beta[None, :] - M) / reg)``, n x m;
            None for a cost-only solve (``return_plan=False``).
        alpha: dual potential of the rows (n); ``-inf`` where ``a`` is 0.
        beta: dual potential of the columns (m); ``-inf`` where ``b`` is 0.
            The pair is defined up to ``(alpha + c, beta - c)``; the plan is not.
            Gauge: ``method="splr"`` returns the one where the last column's
            ``beta`` (of the last column of positive weight) is 0, ``"sinkhorn"``
            the one its sweeps reach from ``x0`` (or from zero duals).
        cost: the linear transport cost ``<P, M>`` (+inf costs under a zero plan
            entry count as 0). A float for NumPy inputs; for PyTorch inputs a 0-d
            tensor with the same gradients as ``value`` (P, alpha, beta), as
            POT's ``sinkhorn2`` differentiates it.
        value: the entropic objective at the returned duals,
            ``<alpha, a> + <beta, b> - reg * sum(P)``, which at the optimum equals
            the primal ``<P, M> + reg * sum(P * (log P - 1))``. A 0-d tensor for
            PyTorch inputs, differentiable with respect to ``M``, ``a`` and ``b``;
            a float for NumPy inputs. POT's ``ot.solve(...).value`` (KL
            regularization) and OTT-JAX's ``reg_ot_cost`` add
            ``reg * (H(a) + H(b) + 1)`` to it, ``H(a) = -sum(a log a)``, at mass 1.
        niter: iterations run.
        converged: whether ``marginal_error.total <= tol`` at the returned plan.
        marginal_error: row and column L2 errors measured on the returned plan
            (by the solver, in the pass over M that writes it; for a float32,
            float16 or bfloat16 plan, on the plan after its conversion).
        method: ``"splr"`` or ``"sinkhorn"``.
        seconds: wall time of the solve, conversions included.
        status: why the solve ended: ``"converged"``; ``"max_iter"``;
            ``"stalled"`` (rounding limits the attainable error);
            ``"cost_resolution"`` (the costs span so many times reg that float64
            cannot hold the plan to tol); ``"overflow"`` (the iteration left the
            finite domain; the last finite iterate is returned); ``"rounded"``
            (the plan's dtype alone misses tol).
        errors: the marginal error after each iteration, a NumPy array (POT's
            ``log["err"]``, OTT-JAX's ``errors``).
        marginals: ``(P 1, P^T 1)``, the plan's row and column sums (also for a
            cost-only solve).
    """

    plan: Any
    alpha: Any
    beta: Any
    cost: float
    value: Any
    niter: int
    converged: bool
    marginal_error: MarginalError
    method: str
    seconds: float
    status: str
    errors: Any
    marginals: tuple

    @property
    def potentials(self):
        """``(alpha, beta)``, as POT's ``ot.solve(...).potentials``."""
        return self.alpha, self.beta

    def __repr__(self) -> str:
        # The plan can be huge: its shape only.
        plan = "None" if self.plan is None else f"<{'x'.join(str(d) for d in self.plan.shape)} plan>"
        return (
            f"SolveResult(method={self.method!r}, status={self.status!r}, niter={self.niter}, "
            f"marginal_error={self.marginal_error.total:.3e}, cost={_number(self.cost):.6g}, "
            f"value={_number(self.value):.6g}, plan={plan}, seconds={self.seconds:.3f})"
        )


def _number(x) -> float:
    """A float of a Python number or a 0-d tensor, gradient or not."""
    return float(x.detach()) if hasattr(x, "detach") else float(x)


class BatchMarginalError(NamedTuple):
    """The :class:`MarginalError` of every problem of a batch: arrays of B."""

    rows: Any
    cols: Any

    @property
    def total(self):
        return np.hypot(self.rows, self.cols)


@dataclass(frozen=True, repr=False)
class BatchSolveResult:
    """The outcome of :func:`quelm.solve` over a batch (``M`` of shape (B, n, m)).

    Every field of :class:`SolveResult`, stacked along the batch: ``plan``
    (B, n, m) or None, ``alpha`` (B, n), ``beta`` (B, m), ``cost`` and
    ``value`` (B,) (tensors for PyTorch inputs, each problem's entry carrying
    that problem's gradients), ``niter`` and ``converged`` (NumPy arrays of
    B), ``marginal_error`` (rows and cols, arrays of B; ``total`` too),
    ``status`` (a tuple of B names), ``errors`` (a list of B arrays, one
    entry per iteration of that problem) and ``marginals`` ((B, n), (B, m)).
    ``seconds`` is the wall time of the whole batch. ``result[i]`` is problem
    i's own :class:`SolveResult` (with the batch's ``seconds``).
    """

    plan: Any
    alpha: Any
    beta: Any
    cost: Any
    value: Any
    niter: Any
    converged: Any
    marginal_error: BatchMarginalError
    method: str
    seconds: float
    status: tuple
    errors: list
    marginals: tuple

    @property
    def potentials(self):
        """``(alpha, beta)``, each stacked along the batch."""
        return self.alpha, self.beta

    def __len__(self) -> int:
        return len(self.status)

    def __getitem__(self, i) -> SolveResult:
        return SolveResult(
            plan=None if self.plan is None else self.plan[i],
            alpha=self.alpha[i],
            beta=self.beta[i],
            cost=_entry(self.cost, i),
            value=_entry(self.value, i),
            niter=int(self.niter[i]),
            converged=bool(self.converged[i]),
            marginal_error=MarginalError(float(self.marginal_error.rows[i]), float(self.marginal_error.cols[i])),
            method=self.method,
            seconds=self.seconds,
            status=self.status[i],
            errors=self.errors[i],
            marginals=(self.marginals[0][i], self.marginals[1][i]),
        )

    def __repr__(self) -> str:
        shape = "None" if self.plan is None else f"<{'x'.join(str(d) for d in self.plan.shape)} plans>"
        return (
            f"BatchSolveResult(method={self.method!r}, problems={len(self)}, "
            f"converged={int(np.count_nonzero(self.converged))}/{len(self)}, "
            f"largest marginal_error={float(np.max(self.marginal_error.total)):.3e}, "
            f"plan={shape}, seconds={self.seconds:.3f})"
        )


def _entry(values, i):
    """Problem i's entry of a (B,) array or tensor: a float, or a 0-d tensor
    that keeps its gradient."""
    entry = values[i]
    return entry if hasattr(entry, "detach") else float(entry)
