// A stack of cost matrices in device memory, as the batched user entries
// take it: B row-major n x m float64 matrices one after another, used in
// place (every line is kept: the solvers give a line of zero weight a -inf
// potential themselves), and
// what one pass over the whole stack found. The caller's positions and each
// problem's own findings are read back from it on demand, so that nothing
// of size n x m crosses the bus or is computed by the host.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "api/cost_inspection.h"
#include "device/device_runtime.h"

namespace quelm {

struct DeviceCostStack {
  pybind11::object source;  // the caller's array, alive while it is read
  const double* costs;
  int batch;
  int n;
  int m;
  int device;
  cudaStream_t stream;  // the caller's library works on it
  CostInspection inspection;

  std::size_t problem_size() const { return static_cast<std::size_t>(n) * static_cast<std::size_t>(m); }
};

void register_device_cost_stack(pybind11::module_& module);

}  // namespace quelm
