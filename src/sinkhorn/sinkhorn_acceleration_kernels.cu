#include "sinkhorn/sinkhorn_acceleration_kernels.h"

#include <array>
#include <cmath>

#include "device/block_reduce.h"
#include "device/device_check.h"
#include "device/device_reduction.h"
#include "sinkhorn/acceleration_lines.h"
#include "sinkhorn/one_pass_half_steps.h"

namespace quelm {

__global__ void clear_zero_weight_potentials_kernel(const double* weight, double* potential, int len) {
  for (unsigned k = device::grid_start(); k < static_cast<unsigned>(len); k += device::grid_stride()) {
    if (weight[k] == 0.0) potential[k] = -INFINITY;
  }
}

__global__ void iterate_measure_kernel(const double* alpha, const double* alpha_half_step, const double* a,
                                       const double* beta, const double* beta_half_step, const double* b, double reg,
                                       int n, int m, double* partials) {
  acceleration::iterate_measure(alpha, alpha_half_step, a, beta, beta_half_step, b, reg, n, m, partials);
}

__global__ void anderson_residual_kernel(const double* current, const double* image, double* residual, int len) {
  for (unsigned k = device::grid_start(); k < static_cast<unsigned>(len); k += device::grid_stride()) {
    residual[k] = image[k] == current[k] ? 0.0 : image[k] - current[k];
  }
}

__global__ void anderson_mix_kernel(const double* images, const double* coefficients, int count, int newest,
                                    double* out, int len) {
  const double* base = images + static_cast<long long>(newest) * len;
  for (unsigned k = device::grid_start(); k < static_cast<unsigned>(len); k += device::grid_stride()) {
    const double anchor = base[k];
    if (!acceleration::is_finite(anchor)) {
      out[k] = anchor;
      continue;
    }
    double shift = 0.0;
    for (int s = 0; s < count; ++s) {
      // Unused slots have coefficient 0 and may hold anything, NaN included.
      if (s == newest || coefficients[s] == 0.0) continue;
      shift = fma(coefficients[s], images[static_cast<long long>(s) * len + k] - anchor, shift);
    }
    out[k] = anchor + shift;
  }
}

void clear_zero_weight_potentials(const double* weight, double* potential, int len, cudaStream_t stream) {
  device::launch_on_vector_grid(clear_zero_weight_potentials_kernel, len, stream, weight, potential, len);
}

IterateMeasure measure_iterate(const double* alpha, const double* alpha_half_step, const double* a, const double* beta,
                               const double* beta_half_step, const double* b, double reg, int n, int m,
                               double* partials, cudaStream_t stream) {
  queue_iterate_measure(alpha, alpha_half_step, a, beta, beta_half_step, b, reg, n, m, mapped_device_address(partials),
                        stream);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return iterate_measure_total(partials, reg, n, m);
}

void queue_iterate_measure(const double* alpha, const double* alpha_half_step, const double* a, const double* beta,
                           const double* beta_half_step, const double* b, double reg, int n, int m,
                           double* device_partials, cudaStream_t stream) {
  launch(iterate_measure_kernel, dim3(sweep_reduction_blocks(n, m)), dim3(device::kVectorBlock), 0, stream, alpha,
         alpha_half_step, a, beta, beta_half_step, b, reg, n, m, device_partials);
  CUDA_CHECK_LAUNCH();
}

IterateMeasure iterate_measure_total(const double* host_partials, double reg, int n, int m) {
  return iterate_measure_of_sums(measure_sums_total(host_partials, sweep_reduction_blocks(n, m)), reg);
}

std::array<double, kMeasureSums> measure_sums_total(const double* host_partials, unsigned blocks) {
  std::array<double, kMeasureSums> totals{};
  for (unsigned q = 0; q < kMeasureSums; ++q) totals[q] = partials_total(host_partials, q, blocks);
  return totals;
}

IterateMeasure iterate_measure_of_sums(const std::array<double, kMeasureSums>& sums, double reg) {
  return IterateMeasure{std::sqrt(sums[0]), reg * sums[1] - sums[2], reg * sums[1] + sums[3]};
}

void anderson_residual(const double* current, const double* image, double* residual, int len, cudaStream_t stream) {
  device::launch_on_vector_grid(anderson_residual_kernel, len, stream, current, image, residual, len);
}

void anderson_mix(const double* images, const double* coefficients, int count, int newest, double* out, int len,
                  cudaStream_t stream) {
  device::launch_on_vector_grid(anderson_mix_kernel, len, stream, images, coefficients, count, newest, out, len);
}

}  // namespace quelm
