"""quelm.sinkhorn_bcd and quelm.sinkhorn_splr: the backend solvers with their
exact behaviour, for NumPy arrays or PyTorch tensors alike, with their
options spelt out (a misspelt keyword raises TypeError instead of being
ignored)."""

from __future__ import annotations

from ._arrays import is_tensor

_NOT_GIVEN = object()


def _backend(M):
    if is_tensor(M):
        from ._backend_torch import torch as backend
    else:
        from ._backend_numpy import numpy as backend
    return backend


def _given(**options):
    return {name: value for name, value in options.items() if value is not _NOT_GIVEN}


def sinkhorn_bcd(M, a, b, reg, tol=1e-6, max_iter=1000, verbose=0, *, x0=_NOT_GIVEN):
    """Log-domain Sinkhorn (block-coordinate descent on the dual).

    Alternately sets ``alpha`` and ``beta`` to their exact optimum given the
    other, until the duals stop moving (by less than ``10 * tol``, up to
    ``(alpha + c, beta - c)``) and then the L2 error of the plan's row sums
    is below ``tol`` (its column sums are exact after each beta step).

    Args:
        M: cost matrix, n x m (NumPy array, or PyTorch tensor: then the
            results are tensors of M's dtype on M's device).
        a, b: weights (n and m), non-negative; a zero weight gives a zero
            row or column of the plan.
        reg: regularization, finite and positive.
        tol: stop rule above. max_iter: iteration limit.
        verbose: 0 silent; > 0 prints a report to the process's standard output.
        x0: starting duals, alpha (n) then beta (m); default zeros.

    Returns:
        dict with ``"niter"``, ``"plan"`` (``P = exp((alpha[:, None] + beta[None, :] - M) / reg)``)
        and ``"dual"`` (alpha followed by beta). There is no convergence flag:
        use :func:`quelm.solve` for one, and for a stop rule on all marginals.

    Raises RuntimeError on invalid arguments and on device failures.
    """
    return _backend(M).sinkhorn_bcd(M, a, b, reg, tol, max_iter, verbose, **_given(x0=x0))


def sinkhorn_splr(
    M,
    a,
    b,
    reg,
    tol=1e-6,
    max_iter=1000,
    verbose=0,
    *,
    density=_NOT_GIVEN,
    shift=_NOT_GIVEN,
    sparsity_pattern_cycle=_NOT_GIVEN,
    candidate_sinkhorn_iter=_NOT_GIVEN,
    x0=_NOT_GIVEN,
):
    """Quasi-Newton solver on the dual with a sparsified Hessian (SPLR).

    Each iteration solves a Newton system with the Hessian's diagonal plus its
    largest entries (a ``density`` fraction, adapted along the solve),
    shifted by ``reg * min(shift, |grad|)``, corrected by a rank-two BFGS
    term, and searches along the direction with a strong-Wolfe line search;
    every ``sparsity_pattern_cycle`` iterations a Sinkhorn candidate runs
    beside it and replaces the iterate when it is better. The dual is
    normalised so that its last entry is 0.

    Args:
        M, a, b, reg: as for :func:`sinkhorn_bcd`; the weights must be positive.
        tol: stop when the L2 norm of the reduced gradient (the marginal errors
            of all rows and of every column but the last) is below ``tol``.
        max_iter: iteration limit. verbose: 0 silent, 1 to 3 print per-iteration
            lines and phase timings to the process's standard output.
        density: largest fraction of off-diagonal Hessian entries kept, in
            [0, 1]; default ``10 / min(n, m)`` (1 when that is at most 10).
        shift: diagonal shift factor, >= 0; default 1e-3.
        sparsity_pattern_cycle: iterations between new Hessian patterns; default 30.
        candidate_sinkhorn_iter: Sinkhorn sweeps of each candidate; a negative
            value runs it until the next pattern is ready; 0 disables it; default 3.
        x0: starting duals, alpha (n) then beta (m).

    Returns:
        dict with ``"niter"``, ``"plan"`` and ``"dual"`` as :func:`sinkhorn_bcd`.
        :func:`quelm.solve` (``method="splr"``) adds the adaptive Hessian rule,
        a stop rule on all marginals and a convergence status.

    Raises RuntimeError on invalid arguments and on device failures.
    """
    options = _given(
        density=density,
        shift=shift,
        sparsity_pattern_cycle=sparsity_pattern_cycle,
        candidate_sinkhorn_iter=candidate_sinkhorn_iter,
        x0=x0,
    )
    return _backend(M).sinkhorn_splr(M, a, b, reg, tol, max_iter, verbose, **options)
