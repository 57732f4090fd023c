// The vector work of a Sinkhorn sweep that rides on its half-step kernels,
// so that it costs no launch of its own: the momentum's relaxation of the
// block a half-step reads, relaxed as it is read, and the sums that the
// column half-step adds up where it writes beta's half-step (the
// relaxation's safeguard, the iterate's measure).
//
// Plain C++: the host fills them in, the kernels take them by value. The
// momentum factor is read from device memory, never taken by value, so that
// a captured sweep (device/device_graph.h) replays with the factor of the
// batch it is launched for.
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
  const double* omega = nullptr;            // with a half-step
  const double* change_partials = nullptr;  // areas gain, loss (device_reduction.h)
  unsigned change_blocks = 0;
  double* out = nullptr;
};

// Where a row half-step adds up the safeguard's sums of relaxing `current`
// towards the half-step it computes, with factor `omega`, for the column
// half-step that reads it relaxed: each block's sums go to
// `block_partials` (gain, then loss, gridDim.x slots each), and the last
// block to finish totals them in an order fixed by thread (a stride over
// the blocks, then the block's sum tree), whichever block that is, into
// `totals`, laid out as the partials of a one-block reduction
// (device_reduction.h). `arrivals`
// counts the finished blocks; it is 0 before the launch and the last block
// leaves it 0. A factor of 1 or less, or null partials: no sums.
struct RowRelaxationChange {
  const double* current = nullptr;
  const double* weight = nullptr;
  const double* omega = nullptr;  // with partials
  double* block_partials = nullptr;
  double* totals = nullptr;
  unsigned* arrivals = nullptr;
};

// Where a column half-step adds up the safeguard's sums of relaxing
// `current` towards the half-step it computes, with factor `omega`: per
// block of its combining grid, the sweep's reduction grid
// (one_pass_half_steps.h). Null partials: no sums.
struct RelaxationChange {
  const double* current = nullptr;
  const double* weight = nullptr;
  const double* omega = nullptr;  // with partials
  double* partials = nullptr;
};

// The iterate (alpha, beta) whose measure (sinkhorn_acceleration_kernels.h)
// a column half-step adds up, beta's half-step being the one it writes;
// into `partials` per block of its grid. Null partials: no measure.
struct ColumnMeasure {
  const double* alpha = nullptr;
  const double* alpha_half_step = nullptr;
  const double* a = nullptr;
  const double* beta = nullptr;
  const double* b = nullptr;
  int n = 0;
  double* partials = nullptr;
};

}  // namespace quelm
