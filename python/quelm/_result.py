"""What quelm.solve returns, and the warning it issues when a solve stops short."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, NamedTuple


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


@dataclass(frozen=True)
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
        cost: the linear transport cost ``<P, M>`` (a float; +inf costs under a
            zero plan entry count as 0).
        value: the entropic objective at the returned duals,
            ``<alpha, a> + <beta, b> - reg * sum(P)``, which at the optimum equals
            the primal ``<P, M> + reg * sum(P * (log P - 1))``. A 0-d tensor for
            PyTorch inputs, differentiable with respect to ``M``, ``a`` and ``b``;
            a float for NumPy inputs.
        niter: iterations run.
        converged: whether ``marginal_error.total <= tol`` at the returned plan.
        marginal_error: row and column L2 errors measured on the returned plan
            (by the solver, in the pass over M that writes it; for a float32,
            float16 or bfloat16 plan, on the plan after its conversion).
        method: ``"splr"`` or ``"sinkhorn"``.
        seconds: wall time of the solve, conversions included.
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
