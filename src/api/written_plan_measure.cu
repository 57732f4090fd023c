#include "api/written_plan_measure.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "device/device_buffer.h"
#include "device/device_check.h"
#include "sinkhorn_splr_kernel.h"

namespace quelm {

double written_plan_marginal_error(const double* M, const double* alpha, const double* beta, const double* a,
                                   const double* b, double reg, int n, int m, cudaStream_t stream) {
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t sides = rows + static_cast<std::size_t>(m);
  DeviceBuffer<double> sums(sides, stream);
  CUDA_CHECK(cudaMemsetAsync(sums.data(), 0, sides * sizeof(double), stream));
  // The SPLR evaluation's pass computes each entry in the written plan's
  // order of operations.
  launch_plan_sums_at(alpha, beta, M, reg, n, m, false, sums.data(), sums.data() + rows, nullptr, nullptr, stream);
  // The sums and the weights they are held against: n + m numbers each, a
  // small copy next to the pass.
  std::vector<double> host_sums(sides);
  std::vector<double> weights(sides);
  CUDA_CHECK(cudaMemcpyAsync(host_sums.data(), sums.data(), sides * sizeof(double), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaMemcpyAsync(weights.data(), a, rows * sizeof(double), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(
      cudaMemcpyAsync(weights.data() + rows, b, (sides - rows) * sizeof(double), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  // Scaled by the largest residual, so that the squares of residuals near
  // the top of the double range do not overflow.
  double largest = 0.0;
  for (std::size_t k = 0; k < sides; ++k) {
    if (std::isinf(host_sums[k])) return HUGE_VAL;
    host_sums[k] -= weights[k];
    if (std::isnan(host_sums[k])) return host_sums[k];
    largest = std::fmax(largest, std::fabs(host_sums[k]));
  }
  if (largest == 0.0) return 0.0;
  double squares = 0.0;
  for (const double residual : host_sums) squares += (residual / largest) * (residual / largest);
  return largest * std::sqrt(squares);
}

}  // namespace quelm
