// Vector kernels of the accelerated Sinkhorn: what it does between two
// half-steps (the relaxation's objective safeguard, Anderson residuals and
// mixing, the marginal error of an iterate), each a pass over n or m
// doubles, never over M.
//
// A potential of a zero weight is -inf: its row or column of the plan is 0.
// The kernels keep it at -inf and leave it out of every sum, so that
// -inf - -inf never turns into a NaN.
//
// Geometry and stream behaviour as in utils.h: element-wise launchers and
// the relaxation's safeguard queue on `stream` and return; measure_iterate
// adds per-block partials from a caller-owned mapped buffer on the host, in
// block order (deterministic), and returns after synchronising `stream`.
#pragma once

#include <array>

#include "device/device_runtime.h"

namespace quelm {

__global__ void clear_zero_weight_potentials_kernel(const double* weight, double* potential, int len);
__global__ void iterate_measure_kernel(const double* alpha, const double* alpha_half_step, const double* a,
                                       const double* beta, const double* beta_half_step, const double* b, double reg,
                                       int n, int m, double* partials);
__global__ void anderson_residual_kernel(const double* current, const double* image, double* residual, int len);
__global__ void anderson_mix_kernel(const double* images, const double* coefficients, int count, int newest,
                                    double* out, int len);

// The mapped partials of the reductions below hold
// reduction_slots(kMeasureSums) doubles (the most any of them writes).
constexpr unsigned kMeasureSums = 4;

// The relaxation of the momentum: a block of potentials moves to
// current + omega * (half_step - current) if moving it there, the other
// block fixed, keeps the minimised dual objective
// f = reg * sum P - <a, alpha> - <b, beta> from increasing, and to half_step
// otherwise (the plain step, which never increases f); it moves to half_step
// also where either is not finite (a zero weight's -inf, a start that left
// the domain). half_step is the block's exact minimiser; with
// x = (half_step - current) / reg the change of f is
//   reg * sum_k w_k (phi((omega - 1) x_k) - phi(-x_k)),  phi(t) = e^t - 1 - t,
// which is exact (no expansion) and is read from the half-step alone.
// Decided on the device, no host wait: the half-step that computes
// half_step adds up the two sums of that change (gain sum w phi(-x), loss
// sum w phi((omega - 1) x)), and the half-step that reads the block relaxes
// it (half_step_riders.h).
constexpr unsigned kRelaxationSums = 2;

// potential_k = -inf where weight_k = 0.
void clear_zero_weight_potentials(const double* weight, double* potential, int len, cudaStream_t stream);

// The full marginal error and the objective of the iterate (alpha, beta),
// read from the half-steps alpha_half_step = argmin_alpha f(., beta) and
// beta_half_step = argmin_beta f(alpha, .): row i of its plan sums to
// a_i exp((alpha_i - alpha_half_step_i) / reg), column j to
// b_j exp((beta_j - beta_half_step_j) / reg). Its sums run on the sweep's
// reduction grid (sweep_reduction_blocks), as when a column half-step
// carries them (half_step_riders.h).
struct IterateMeasure {
  double marginal_error;  // sqrt(|P 1 - a|^2 + |P^T 1 - b|^2)
  double objective;       // f = reg * sum P - <a, alpha> - <b, beta>
  // reg * sum P + sum |a_i alpha_i| + sum |b_j beta_j|: the size of the
  // terms of f, which bounds its rounding error.
  double objective_magnitude;
};
IterateMeasure measure_iterate(const double* alpha, const double* alpha_half_step, const double* a, const double* beta,
                               const double* beta_half_step, const double* b, double reg, int n, int m,
                               double* partials, cudaStream_t stream);
// The same in two halves, so that one wait serves the measures of several
// sweeps, each in mapped partials of its own (reduction_slots(kMeasureSums)
// doubles): queue_iterate_measure writes them through their device address
// and returns at once, iterate_measure_total reads them through their host
// address once the stream has drained.
void queue_iterate_measure(const double* alpha, const double* alpha_half_step, const double* a, const double* beta,
                           const double* beta_half_step, const double* b, double reg, int n, int m,
                           double* device_partials, cudaStream_t stream);
IterateMeasure iterate_measure_total(const double* host_partials, double reg, int n, int m);
// iterate_measure_total in two steps, for a solve whose rows are sharded
// over processes (sharded_columns.h): the measure's four sums from the
// partials of `blocks` blocks, which the ranks add up, and the measure of
// the ranks' total.
std::array<double, kMeasureSums> measure_sums_total(const double* host_partials, unsigned blocks);
IterateMeasure iterate_measure_of_sums(const std::array<double, kMeasureSums>& sums, double reg);

// residual = image - current, 0 where both are the same infinity.
void anderson_residual(const double* current, const double* image, double* residual, int len, cudaStream_t stream);

// out = images[newest] + sum_s coefficients[s] * (images[s] - images[newest])
// over the `count` images stored one after the other (len doubles each);
// coefficients is a device array of `count` entries; the newest one and
// those that are 0 are not read, nor are their images.
// The difference form keeps the rounding of the mix at the size of the
// residuals, not of the potentials. Non-finite entries of the newest image
// are copied.
void anderson_mix(const double* images, const double* coefficients, int count, int newest, double* out, int len,
                  cudaStream_t stream);

}  // namespace quelm
