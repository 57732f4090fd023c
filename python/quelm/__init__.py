"""Quelm: entropy-regularized optimal transport in double precision on NVIDIA GPUs.

Start with :func:`quelm.solve`::

    import quelm
    result = quelm.solve(M, a, b, reg=0.01)        # NumPy arrays, PyTorch tensors, CUDA arrays
    result.plan, result.alpha, result.beta, result.converged

It returns a :class:`SolveResult` and warns with :class:`ConvergenceWarning`
when a solve stops short. ``quelm.sinkhorn_bcd`` and ``quelm.sinkhorn_splr``
are the two backend solvers with their fixed behaviour and result dicts
(``"niter"``, ``"plan"``, ``"dual"``); the extension modules behind them are
``quelm._backend_numpy`` and ``quelm._backend_torch``.
"""

from ._backend_functions import sinkhorn_bcd, sinkhorn_splr
from ._core import DeviceArray
from ._result import BatchSolveResult, ConvergenceWarning, MarginalError, SolveResult
from ._solve import solve
from ._version import __version__

__all__ = [
    "BatchSolveResult",
    "ConvergenceWarning",
    "DeviceArray",
    "MarginalError",
    "SolveResult",
    "__version__",
    "sinkhorn_bcd",
    "sinkhorn_splr",
    "solve",
]
