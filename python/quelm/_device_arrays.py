"""Device inputs of quelm.solve: a cost matrix that lives in GPU memory
(a PyTorch CUDA tensor, a CuPy array, or any array presenting
``__cuda_array_interface__``) is solved where it is, on its library's
current stream. Conversions (dtype, layout) run on the device through the
array's own library; the results come back as the input's kind, on its
device. Only vectors (weights, duals, sums) cross the bus."""

from __future__ import annotations

import sys
from typing import Any

import numpy as np

from . import _core
from ._arrays import is_tensor

# The CUDA array interface's name for the legacy default stream, which a
# producer that names no stream has ordered its work on.
LEGACY_DEFAULT_STREAM = 1


def is_device_array(value: Any) -> bool:
    if is_tensor(value):
        return value.is_cuda
    return hasattr(value, "__cuda_array_interface__")


class _Torch:
    """PyTorch CUDA tensors: PyTorch's current stream and caching allocator."""

    def __init__(self, M):
        import torch

        self.torch = torch
        self.device = M.device
        self.dtype = M.dtype if M.dtype.is_floating_point else torch.float64
        self.device_index = M.device.index if M.device.index is not None else torch.cuda.current_device()

    def float64(self, M):
        return M.detach().to(self.torch.float64).contiguous()

    def stream(self, M):
        return self.torch.cuda.current_stream(self.device).cuda_stream

    def empty(self, shape):
        return self.torch.empty(shape, dtype=self.torch.float64, device=self.device)

    def from_host(self, values):
        return self.torch.from_numpy(np.ascontiguousarray(values)).to(device=self.device, dtype=self.dtype)

    def returned(self, plan):
        return plan.to(self.dtype)

    def host_sums(self, plan):
        plan = plan.to(self.torch.float64)
        return plan.sum(dim=-1).cpu().numpy(), plan.sum(dim=-2).cpu().numpy()


class _CuPy:
    """CuPy arrays: CuPy's current stream and memory pool."""

    def __init__(self, M):
        import cupy

        self.cupy = cupy
        self.dtype = M.dtype if M.dtype.kind == "f" else np.dtype(np.float64)
        self.device_index = M.device.id

    def float64(self, M):
        return self.cupy.ascontiguousarray(M, dtype=self.cupy.float64)

    def stream(self, M):
        return self.cupy.cuda.get_current_stream().ptr or LEGACY_DEFAULT_STREAM

    def empty(self, shape):
        return self.cupy.empty(shape, dtype=self.cupy.float64)

    def from_host(self, values):
        return self.cupy.asarray(values, dtype=self.dtype)

    def returned(self, plan):
        return plan.astype(self.dtype, copy=False)

    def host_sums(self, plan):
        plan = plan.astype(self.cupy.float64, copy=False)
        return self.cupy.asnumpy(plan.sum(axis=-1)), self.cupy.asnumpy(plan.sum(axis=-2))


class _CudaArray:
    """Any other array presenting __cuda_array_interface__ (Numba, JAX,
    quelm's DeviceArray): taken as it is, so it must be float64 and
    C-contiguous; the results are DeviceArrays on its device."""

    dtype = np.dtype(np.float64)

    def __init__(self, M):
        interface = M.__cuda_array_interface__
        strides = interface.get("strides")
        if interface["typestr"] != "<f8" or not (strides is None or _c_contiguous(interface["shape"], strides)):
            raise TypeError(
                f"M must be float64 and C-contiguous when it is a device array of {type(M).__name__} "
                "(PyTorch and CuPy arrays of any real dtype and layout are converted on the device)"
            )
        device = getattr(M, "device", 0)
        self.device_index = device if isinstance(device, int) else 0
        self.interface_stream = interface.get("stream")

    def float64(self, M):
        return M

    def stream(self, M):
        return self.interface_stream or LEGACY_DEFAULT_STREAM

    def empty(self, shape):
        return None  # the core allocates a DeviceArray

    def from_host(self, values):
        return _core.DeviceArray.from_host(np.ascontiguousarray(values, dtype=np.float64), self.device_index)

    def returned(self, plan):
        return plan

    def host_sums(self, plan):
        raise AssertionError("a float64 plan is summarised by the solver")


def _c_contiguous(shape, strides):
    expected = 8
    for size, stride in zip(reversed(shape), reversed(strides)):
        if size != 1 and stride != expected:
            return False
        expected *= size
    return True


def device_library(M):
    """The adapter of M's library."""
    if is_tensor(M):
        return _Torch(M)
    cupy = sys.modules.get("cupy")
    if cupy is not None and isinstance(M, cupy.ndarray):
        return _CuPy(M)
    return _CudaArray(M)


class DeviceKind:
    """What a device M (one matrix or a stack) decides about the results:
    the kind, dtype and device of the arrays they come back in, allocated by
    M's library."""

    def __init__(self, M):
        self.library = device_library(M)
        self.torch = hasattr(self.library, "torch")
        self.dtype = self.library.dtype
        self.device = getattr(self.library, "device", None)
        self.rounds_plan = self.dtype != np.float64 and str(self.dtype) != "torch.float64"

    def returned_plan(self, raw):
        """The plan as the caller gets it, and its row and column sums (over
        its last two axes) in float64 when its rounding makes them differ
        from the solver's."""
        plan = raw["plan"]
        if plan is None:
            return None, None
        returned = self.library.returned(plan)
        return returned, (self.library.host_sums(returned) if self.rounds_plan else None)

    def array(self, values):
        return self.library.from_host(values)
