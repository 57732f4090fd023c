// The device pieces of the accelerated Sinkhorn's momentum and measure,
// over one problem's arrays: the relaxed read of a block of potentials and
// its safeguard's sums, which the fused half-steps carry
// (fused_half_step_lines.h), and the iterate's measure, which the column
// half-step's combination and the measure's own kernel
// (sinkhorn_acceleration_kernels.h) add up thread by thread alike.
//
// Device code: include from .cu sources only.
#pragma once

#include "device/block_reduce.h"
#include "device/device_reduction.h"
#include "device/device_runtime.h"
#include "sinkhorn/half_step_riders.h"

namespace quelm::acceleration {

// e^t - 1 - t. Near 0 it is t^2 / 2 + ..., and expm1(t) - t would lose all
// of it to cancellation: close to convergence the objective changes that the
// safeguard compares are of the order of the squared marginal error.
__device__ __forceinline__ double exp_minus_linear(double t) {
  if (fabs(t) < 1e-3) return t * t * (0.5 + t * (1.0 / 6.0 + t * (1.0 / 24.0 + t * (1.0 / 120.0))));
  return expm1(t) - t;
}

// x - x is 0 for a finite x and NaN for an infinity or a NaN; it needs
// neither CUDA's nor the C++ library's classification function, which the
// two builds spell differently.
__device__ __forceinline__ bool is_finite(double x) { return x - x == 0.0; }

// Whether the safeguard's totals (gain, loss) let the relaxation through:
// loss <= gain, false for a NaN.
__device__ __forceinline__ bool relaxation_keeps_objective(double gain, double loss) { return loss <= gain; }

// One coordinate of the relaxed block: the half-step where the safeguard
// refuses or either value is not finite.
__device__ __forceinline__ double relaxed(double from, double target, double omega, bool keeps_objective) {
  return keeps_objective && is_finite(target) && is_finite(from) ? fma(omega, target - from, from) : target;
}

// A RelaxedRead as the threads of one kernel block read it, the safeguard
// decided once for the block.
struct RelaxedPotential {
  const double* current;
  const double* half_step;
  double omega;
  bool keeps_objective;

  __device__ __forceinline__ double operator[](unsigned k) const {
    return half_step == nullptr ? current[k] : relaxed(current[k], half_step[k], omega, keeps_objective);
  }
};

// The block's view of `read`: its first thread totals the safeguard's sums
// (in block order, as queue_device_totals does) into `decision`, a shared
// slot of the kernel. A factor of 1 or less has no sums and reads the
// half-step itself. Every thread of the block calls it.
__device__ __forceinline__ RelaxedPotential block_view(const RelaxedRead& read, bool& decision) {
  const double omega = read.half_step != nullptr ? *read.omega : 1.0;
  if (threadIdx.x == 0 && threadIdx.y == 0) {
    decision = read.half_step != nullptr && omega > 1.0 &&
               relaxation_keeps_objective(partials_total(read.change_partials, 0, read.change_blocks),
                                          partials_total(read.change_partials, 1, read.change_blocks));
  }
  __syncthreads();
  return RelaxedPotential{read.current, read.half_step, omega, decision};
}

// The relaxed block into `out` (when asked for), spread over every thread
// of a two-dimensional grid; the blocks read it from `potential`, never from
// `out`, so no block waits for another.
__device__ __forceinline__ void write_relaxed(const RelaxedPotential& potential, double* out, int len) {
  if (out == nullptr || potential.half_step == nullptr) return;
  const unsigned threads = blockDim.x * blockDim.y;
  const unsigned first = (blockIdx.y * gridDim.x + blockIdx.x) * threads + threadIdx.y * blockDim.x + threadIdx.x;
  const unsigned stride = gridDim.x * gridDim.y * threads;
  for (unsigned k = first; k < static_cast<unsigned>(len); k += stride) out[k] = potential[k];
}

// One coordinate's share of the safeguard's sums. Coordinates the
// relaxation leaves at the half-step (the non-finite ones) change f as the
// plain step does: they gain phi(-x) >= 0 and lose nothing, so they are left
// out.
__device__ __forceinline__ void add_relaxation_change(double current, double half_step, double weight, double omega,
                                                      double reg, double& gain, double& loss) {
  const double x = (half_step - current) / reg;
  if (weight == 0.0 || !is_finite(x)) return;
  gain += weight * exp_minus_linear(-x);
  loss += weight * exp_minus_linear((omega - 1.0) * x);
}

// The block's sums of the safeguard into its partials; every thread of the
// (one-dimensional) block calls it.
__device__ __forceinline__ void store_relaxation_change(double gain, double loss, double* partials) {
  gain = device::block_sum(gain);
  loss = device::block_sum(loss);
  if (threadIdx.x == 0) {
    store_block_partial(partials, 0, gain);
    store_block_partial(partials, 1, loss);
  }
}

// The four sums of an iterate's measure (sinkhorn_acceleration_kernels.h)
// as one thread adds them: its rows first, then its columns.
struct MeasureSums {
  double squared_error = 0.0;
  double mass = 0.0;
  double linear = 0.0;
  double magnitude = 0.0;

  // A row or column of weight w whose potential's half-step is `optimum`.
  __device__ __forceinline__ void add(double w, double potential, double optimum, double reg, bool row) {
    if (w == 0.0) return;
    // Marginal minus weight, w * (e^d - 1), without the cancellation of
    // e^d - 1 near convergence.
    const double excess = w * expm1((potential - optimum) / reg);
    squared_error = fma(excess, excess, squared_error);
    // The plan's total mass: the row sums, counted once.
    if (row) mass += w + excess;
    linear = fma(w, potential, linear);
    magnitude += fabs(w * potential);
  }

  // The thread's rows of the grid-stride loop over x.
  __device__ __forceinline__ void add_rows(const double* alpha, const double* alpha_half_step, const double* a,
                                           double reg, int n) {
    for (unsigned i = device::grid_start(); i < static_cast<unsigned>(n); i += device::grid_stride()) {
      add(a[i], alpha[i], alpha_half_step[i], reg, true);
    }
  }

  // The block's sums into its partials; every thread of the
  // (one-dimensional) block calls it.
  __device__ __forceinline__ void store(double* partials) {
    const double block_squared_error = device::block_sum(squared_error);
    const double block_mass = device::block_sum(mass);
    const double block_linear = device::block_sum(linear);
    const double block_magnitude = device::block_sum(magnitude);
    if (threadIdx.x == 0) {
      store_block_partial(partials, 0, block_squared_error);
      store_block_partial(partials, 1, block_mass);
      store_block_partial(partials, 2, block_linear);
      store_block_partial(partials, 3, block_magnitude);
    }
  }
};

__device__ __forceinline__ void iterate_measure(const double* alpha, const double* alpha_half_step, const double* a,
                                                const double* beta, const double* beta_half_step, const double* b,
                                                double reg, int n, int m, double* partials) {
  MeasureSums sums;
  sums.add_rows(alpha, alpha_half_step, a, reg, n);
  for (unsigned j = device::grid_start(); j < static_cast<unsigned>(m); j += device::grid_stride()) {
    sums.add(b[j], beta[j], beta_half_step[j], reg, false);
  }
  sums.store(partials);
}

}  // namespace quelm::acceleration
