"""Conversions between the caller's arrays (NumPy or PyTorch) and the float64
host arrays that the solver entries take."""

from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import Any

import numpy as np


def _torch_tensor_type():
    torch = sys.modules.get("torch")
    return getattr(torch, "Tensor", None)


def is_tensor(value: Any) -> bool:
    """True for a PyTorch tensor; never imports torch itself."""
    tensor_type = _torch_tensor_type()
    return tensor_type is not None and isinstance(value, tensor_type)


@dataclass(frozen=True)
class OutputKind:
    """Where and as what the results go back: NumPy, or PyTorch on a device
    with a dtype (M's floating dtype; float64 for an integer M)."""

    torch: bool
    dtype: Any = None
    device: Any = None

    def array(self, values: np.ndarray):
        if not self.torch:
            return values
        import torch

        return torch.from_numpy(values).to(device=self.device, dtype=self.dtype)

    @property
    def rounds_plan(self) -> bool:
        """Whether results lose precision on their way back (a float32,
        float16 or bfloat16 M)."""
        if not self.torch:
            return False
        import torch

        return self.dtype != torch.float64

    def as_returned(self, values: np.ndarray, returned) -> np.ndarray:
        """`values` as the caller sees them in `returned` (their conversion
        by array()), in float64."""
        return host_float64(returned, "result") if self.rounds_plan else values


def output_kind(M: Any, *others: Any) -> OutputKind:
    if not (is_tensor(M) or any(is_tensor(other) for other in others)):
        return OutputKind(torch=False)
    import torch

    if is_tensor(M):
        dtype = M.dtype if M.dtype.is_floating_point else torch.float64
        return OutputKind(torch=True, dtype=dtype, device=M.device)
    return OutputKind(torch=True, dtype=torch.float64, device=torch.device("cpu"))


def host_float64(value: Any, name: str) -> np.ndarray:
    """A C-contiguous float64 NumPy copy or view of `value`; complex values are
    refused rather than losing their imaginary part."""
    if is_tensor(value):
        if value.is_complex():
            raise TypeError(f"{name} must be real, got a complex tensor")
        value = value.detach().to(device="cpu")
        if value.dtype == _bool_dtype():
            raise TypeError(f"{name} must hold numbers, got a bool tensor")
        # NumPy has no bfloat16; every value of it is exact in float64.
        value = value.to(_float64_dtype()).numpy() if value.is_floating_point() else value.numpy()
    elif hasattr(value, "__cuda_array_interface__"):
        # Device arrays other than the cost matrix (weights, x0) are small:
        # they are read through the host.
        from . import _core

        value = _core.device_to_host(value, name)
    array = np.asarray(value)
    if np.iscomplexobj(array):
        raise TypeError(f"{name} must be real, got a complex array")
    if array.dtype == np.bool_ or array.dtype.kind not in "fiu":
        raise TypeError(f"{name} must hold real numbers, got dtype {array.dtype}")
    return np.ascontiguousarray(array, dtype=np.float64)


def _bool_dtype():
    import torch

    return torch.bool


def _float64_dtype():
    import torch

    return torch.float64
