# Stubs of the extension module quelm._backend_torch: submodule `torch`, the
# solvers on PyTorch tensors (results in M's dtype, on M's device).
from types import ModuleType
from typing import Any

import torch as _torch

class _TorchSolvers(ModuleType):
    def sinkhorn_bcd(
        self,
        M: _torch.Tensor,
        a: _torch.Tensor,
        b: _torch.Tensor,
        reg: float,
        tol: float = 1e-6,
        max_iter: int = 1000,
        verbose: int = 0,
        **kwargs: Any,
    ) -> dict[str, Any]: ...
    def sinkhorn_splr(
        self,
        M: _torch.Tensor,
        a: _torch.Tensor,
        b: _torch.Tensor,
        reg: float,
        tol: float = 1e-6,
        max_iter: int = 1000,
        verbose: int = 0,
        **kwargs: Any,
    ) -> dict[str, Any]: ...

torch: _TorchSolvers
