// What the SPLR driver needs to know after every step, from one reduction
// and one synchronisation: the two norms of the stop rules, the scalars of
// the next rank-two correction, and the slope the line search along the
// current direction starts from (queued with its first trial, it costs that
// search no wait of its own).
//
// The two norms are the reduced gradient's (rows and the first m - 1
// columns, what the legacy solver stops on) and the full L2 marginal error
// over all rows and columns. The last column's error is not in the reduced
// gradient, but its plan sum is already in Tcolsums from the same
// evaluation, so the full error costs no pass over M.
//
// Each quantity is added per thread with explicit fused multiply-adds in the
// grid-stride order of the vector kernels (utils.h) on the grid of n + m
// entries, per block by block_sum, and over blocks on the host in block
// order. The line-search trial adds up the same measures in its own last
// pass (sinkhorn_splr_kernel_line_search.h), on the same grid, so that a
// step costs no launch for them.
#pragma once

#include <cstddef>

#include "device/device_reduction.h"
#include "device/device_runtime.h"

namespace quelm {

struct SplrStepMeasures {
  double reduced_gnorm;   // |grad|, grad of Hsize = n + m - 1 entries
  double marginal_error;  // sqrt(|P 1 - a|^2 + |P^T 1 - b|^2)
  double ys;              // y.s
  double yy;              // y.y
  double start_slope;     // grad_prev.direc
};

// Mapped partials of the measures (device_reduction.h): the areas of |grad|^2,
// y.s, y.y and grad_prev.direc, then one slot for the last column's error.
constexpr unsigned kStepMeasuresSums = 4;
constexpr std::size_t kStepMeasuresSlots = reduction_slots(kStepMeasuresSums) + 1;

// What the measures read besides the gradient at the new point, and where
// they go: y and s (n + m - 1 entries each) and the partials (device address
// of the mapped buffer), as the kernels take them.
struct StepMeasureArrays {
  const double* grad_prev;
  const double* x;
  const double* x_prev;
  const double* direc;
  double* y;
  double* s;
  double* partials;
};

// Queues the measures: writes y = grad - grad_prev and s = x - x_prev
// (n + m - 1 entries each) and the partials into slots
// 0..kStepMeasuresSlots - 1 of the mapped buffer host_partials (host
// address). `Tcolsums` (m) comes from the evaluation of `grad`, `b` (m) are
// the column weights. The caller may queue more work before it waits.
void queue_step_measures(const double* grad, const double* grad_prev, const double* x, const double* x_prev,
                         const double* direc, const double* Tcolsums, const double* b, int n, int m, double* y,
                         double* s, double* host_partials, cudaStream_t stream);

// The measures from their partials, once the stream has drained.
SplrStepMeasures sum_step_measures(const double* host_partials, int n, int m);

// Queued and waited for.
SplrStepMeasures launch_step_measures(const double* grad, const double* grad_prev, const double* x,
                                      const double* x_prev, const double* direc, const double* Tcolsums,
                                      const double* b, int n, int m, double* y, double* s, double* host_partials,
                                      cudaStream_t stream);

}  // namespace quelm
