// How a half-step kernel takes over the momentum's relaxation of the other
// block of potentials, so that relaxing costs no pass of its own: the block
// it reads is relaxed as it is read, and the safeguard's sums of the block
// it writes are added up where it writes them.
//
// Plain C++: the host fills them in, the kernels take them by value.
#pragma once

namespace quelm {

// A block of potentials read as current + omega (half_step - current) under
// the objective safeguard (sinkhorn_acceleration_kernels.h), which each
// kernel block decides from the safeguard's per-block sums; the kernel's grid
// also writes the relaxed block to `out`. Without a half-step, `current` is
// read as it is.
struct RelaxedRead {
  const double* current = nullptr;
  const double* half_step = nullptr;
  double omega = 1.0;
  const double* change_partials = nullptr;  // areas gain, loss (device_reduction.h)
  unsigned change_blocks = 0;
  double* out = nullptr;
};

// Where a column half-step adds up the safeguard's sums of relaxing
// `current` towards the half-step it computes, with factor `omega`: per
// block of the vector grid over the columns (device_reduction.h), which is
// the grid that combines the columns. Null partials: no sums.
struct RelaxationChange {
  const double* current = nullptr;
  const double* weight = nullptr;
  double omega = 1.0;
  double* partials = nullptr;
};

}  // namespace quelm
