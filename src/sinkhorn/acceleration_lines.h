// The bodies of the accelerated Sinkhorn's vector kernels that a batch of
// problems runs too (sinkhorn_acceleration_kernels.h, sinkhorn_batch.h), over
// one problem's arrays: the kernels of a batch only offset the arrays by the
// problem their block serves, so both add in the same order.
//
// Device code: include from .cu sources only.
#pragma once

#include "device/block_reduce.h"
#include "device/device_reduction.h"
#include "device/device_runtime.h"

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

__device__ __forceinline__ void safeguarded_relaxation(const double* current, const double* half_step, double omega,
                                                       const double* change_totals, double* out, int len) {
  const bool keeps_objective = change_totals[1] <= change_totals[0];  // loss <= gain, false for a NaN
  for (unsigned k = device::grid_start(); k < static_cast<unsigned>(len); k += device::grid_stride()) {
    const double target = half_step[k];
    const double from = current[k];
    out[k] = keeps_objective && is_finite(target) && is_finite(from) ? fma(omega, target - from, from) : target;
  }
}

__device__ __forceinline__ void relaxation_objective_change(const double* current, const double* half_step,
                                                            const double* weight, double omega, double reg,
                                                            double* partials, int len) {
  double gain = 0.0;
  double loss = 0.0;
  for (unsigned k = device::grid_start(); k < static_cast<unsigned>(len); k += device::grid_stride()) {
    const double x = (half_step[k] - current[k]) / reg;
    // Coordinates the relaxation leaves at the half-step (the non-finite
    // ones) change f as the plain step does: they gain
    // phi(-x) >= 0 and lose nothing, so they can be left out.
    if (weight[k] == 0.0 || !is_finite(x)) continue;
    gain += weight[k] * exp_minus_linear(-x);
    loss += weight[k] * exp_minus_linear((omega - 1.0) * x);
  }
  gain = device::block_sum(gain);
  loss = device::block_sum(loss);
  if (threadIdx.x == 0) {
    store_block_partial(partials, 0, gain);
    store_block_partial(partials, 1, loss);
  }
}

__device__ __forceinline__ void iterate_measure(const double* alpha, const double* alpha_half_step, const double* a,
                                                const double* beta, const double* beta_half_step, const double* b,
                                                double reg, int n, double* partials, int len) {
  double squared_error = 0.0;
  double mass = 0.0;
  double linear = 0.0;
  double magnitude = 0.0;
  for (unsigned k = device::grid_start(); k < static_cast<unsigned>(len); k += device::grid_stride()) {
    const bool row = k < static_cast<unsigned>(n);
    const int index = row ? static_cast<int>(k) : static_cast<int>(k) - n;
    const double w = row ? a[index] : b[index];
    if (w == 0.0) continue;
    const double potential = row ? alpha[index] : beta[index];
    const double optimum = row ? alpha_half_step[index] : beta_half_step[index];
    // Marginal minus weight, w * (e^d - 1), without the cancellation of
    // e^d - 1 near convergence.
    const double excess = w * expm1((potential - optimum) / reg);
    squared_error = fma(excess, excess, squared_error);
    // The plan's total mass: the row sums, counted once.
    if (row) mass += w + excess;
    linear = fma(w, potential, linear);
    magnitude += fabs(w * potential);
  }
  squared_error = device::block_sum(squared_error);
  mass = device::block_sum(mass);
  linear = device::block_sum(linear);
  magnitude = device::block_sum(magnitude);
  if (threadIdx.x == 0) {
    store_block_partial(partials, 0, squared_error);
    store_block_partial(partials, 1, mass);
    store_block_partial(partials, 2, linear);
    store_block_partial(partials, 3, magnitude);
  }
}

}  // namespace quelm::acceleration
