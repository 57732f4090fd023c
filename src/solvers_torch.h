// PyTorch front-ends: the NumPy front-ends' checks, keyword options, result
// dictionary and report (shared helpers of solvers_numpy), on tensors. The
// inputs are converted to float64 working tensors in device memory and the
// solver entry points get device pointers; the results come back with the
// dtype and on the device of the caller's M.
//
// Device memory is a CUDA device's in the cuda build. In the host build the
// host device layer's device memory is ordinary host memory, so the working
// tensors are float64 CPU tensors and there is no device to guard.
//
// Neither function releases the interpreter lock. Conversions run on
// PyTorch's current stream, the solve on the solver's own streams, ordered
// after the current stream's work by an event (the host does not wait for
// it); the results are complete when the function returns.
#pragma once

// pybind11's caster for at::Tensor, needed wherever these functions are bound.
#include <torch/csrc/utils/pybind.h>

#include <ATen/core/Tensor.h>
#include <pybind11/pybind11.h>

namespace quelm {

pybind11::dict torch_sinkhorn_bcd(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, double reg, double tol,
                                  int max_iter, int verbose, const pybind11::kwargs& kwargs);

pybind11::dict torch_sinkhorn_splr(const at::Tensor& M, const at::Tensor& a, const at::Tensor& b, double reg,
                                   double tol, int max_iter, int verbose, const pybind11::kwargs& kwargs);

}  // namespace quelm
