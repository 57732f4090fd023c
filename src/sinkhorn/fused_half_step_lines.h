// The bodies of the half-step kernels with the vector work that rides on
// them (half_step_riders.h), over one problem's arrays, so that the kernels
// of one problem (one_pass_half_steps.h) and those of a batch
// (sinkhorn_batch.h), which only point them at the problem their block
// serves, do the same work in the same order and give the same bits.
//
// Device code: include from .cu sources only.
#pragma once

#include "device/block_reduce.h"
#include "device/device_reduction.h"
#include "device/device_runtime.h"
#include "sinkhorn/acceleration_lines.h"
#include "sinkhorn/half_step_riders.h"
#include "sinkhorn/one_pass_lines.h"

namespace quelm::fused {

// The grid's total of the row half-step's safeguard sums (`gain`, `loss`:
// thread 0's, of the block's rows), by the last block to finish; every
// thread of the block calls it. `last_block` is a shared slot of the kernel.
__device__ __forceinline__ void total_row_change(const RowRelaxationChange& change, double gain, double loss,
                                                 bool& last_block) {
  if (threadIdx.x == 0) {
    change.block_partials[blockIdx.x] = gain;
    change.block_partials[gridDim.x + blockIdx.x] = loss;
    // The partials are visible before the count that lets a block read them.
    __threadfence();
    last_block = atomicAdd(change.arrivals, 1u) == gridDim.x - 1;
  }
  __syncthreads();
  if (!last_block) return;
  __threadfence();
  // Other blocks wrote them: read past this block's caches.
  const volatile double* partials = change.block_partials;
  gain = 0.0;
  loss = 0.0;
  for (unsigned b = threadIdx.x; b < gridDim.x; b += blockDim.x) {
    gain += partials[b];
    loss += partials[gridDim.x + b];
  }
  gain = device::block_sum(gain);
  loss = device::block_sum(loss);
  if (threadIdx.x == 0) {
    change.totals[reduction_slots(0)] = gain;
    change.totals[reduction_slots(1)] = loss;
    *change.arrivals = 0;
  }
}

// The row half-step of the block's rows reading `beta` relaxed, which the
// grid also writes out, and adding up `change`'s safeguard sums;
// `keeps_objective` and `last_block` are shared slots of the kernel.
template <class Costs>
__device__ __forceinline__ void alpha_rows(const Costs& costs, const RelaxedRead& beta, const double* log_a,
                                           double* alpha, double reg, int n, int m, double* slots,
                                           const RowRelaxationChange& change, bool& keeps_objective, bool& last_block) {
  const acceleration::RelaxedPotential potential = acceleration::block_view(beta, keeps_objective);
  acceleration::write_relaxed(potential, beta.out, m);
  const double omega = change.block_partials != nullptr ? *change.omega : 1.0;
  const bool sums = omega > 1.0;
  double gain = 0.0;
  double loss = 0.0;
  one_pass::alpha_rows(costs, potential, log_a, alpha, reg, n, m, slots, [&](unsigned i, double value) {
    if (sums) {
      acceleration::add_relaxation_change(change.current[i], value, change.weight[i], omega, reg, gain, loss);
    }
  });
  if (sums) total_row_change(change, gain, loss, last_block);
}

// The column partials of the block's tiles of row chunk `chunk` reading
// `alpha` relaxed, which the grid also writes out.
template <class Costs>
__device__ __forceinline__ void beta_partial_tiles(const Costs& costs, const RelaxedRead& alpha, double reg, int n,
                                                   int m, int chunk_rows, unsigned chunk, unsigned chunks,
                                                   double* partials, double (*lane_mu)[kColumnTile],
                                                   double (*lane_s)[kColumnTile], bool& keeps_objective) {
  const acceleration::RelaxedPotential potential = acceleration::block_view(alpha, keeps_objective);
  acceleration::write_relaxed(potential, alpha.out, n);
  one_pass::beta_partial_tiles(costs, potential, reg, n, m, chunk_rows, chunk, chunks, partials, lane_mu, lane_s);
}

// The columns' half-steps, column j's from column_value(j), on the sweep's
// reduction grid, each thread over the rows and columns that the
// safeguard's and the measure's own kernels would give it, in the same
// order: their sums come out the same.
template <class ColumnValue>
__device__ __forceinline__ void beta_combine_with(ColumnValue column_value, double* beta, double reg, int m,
                                                  const RelaxationChange& change, const ColumnMeasure& measure) {
  double gain = 0.0;
  double loss = 0.0;
  const double omega = change.partials != nullptr ? *change.omega : 1.0;
  acceleration::MeasureSums sums;
  if (measure.partials != nullptr) sums.add_rows(measure.alpha, measure.alpha_half_step, measure.a, reg, measure.n);
  for (unsigned j = device::grid_start(); j < static_cast<unsigned>(m); j += device::grid_stride()) {
    const double value = column_value(j);
    beta[j] = value;
    if (change.partials != nullptr) {
      acceleration::add_relaxation_change(change.current[j], value, change.weight[j], omega, reg, gain, loss);
    }
    if (measure.partials != nullptr) sums.add(measure.b[j], measure.beta[j], value, reg, false);
  }
  if (change.partials != nullptr) acceleration::store_relaxation_change(gain, loss, change.partials);
  if (measure.partials != nullptr) sums.store(measure.partials);
}

// The columns' half-steps from their chunks' partials.
__device__ __forceinline__ void beta_combine(const double* partials, int chunks, const double* log_b, double* beta,
                                             double reg, int m, const RelaxationChange& change,
                                             const ColumnMeasure& measure) {
  beta_combine_with([&](unsigned j) { return one_pass::combined_column(partials, chunks, log_b, reg, m, j); }, beta,
                    reg, m, change, measure);
}

}  // namespace quelm::fused
