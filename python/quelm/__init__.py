"""Quelm: entropy-regularized optimal transport in double precision on NVIDIA GPUs.

The solvers take NumPy arrays and return a dict with "niter", "plan" and
"dual" (alpha followed by beta). The extension modules are
quelm._backend_numpy (NumPy arrays) and quelm._backend_torch (PyTorch
tensors, imported only on request).
"""

from ._backend_numpy import numpy as _numpy_backend

sinkhorn_bcd = _numpy_backend.sinkhorn_bcd
sinkhorn_splr = _numpy_backend.sinkhorn_splr

__all__ = ["sinkhorn_bcd", "sinkhorn_splr"]
