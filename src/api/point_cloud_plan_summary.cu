#include "api/point_cloud_plan_summary.h"

#include <cstddef>
#include <vector>

#include "device/device_buffer.h"
#include "device/device_check.h"
#include "sinkhorn/point_cloud_plan_lines.h"

namespace quelm {

PlanSummary summarise_point_cloud_plan(const PointCloudCosts& costs, const double* alpha, const double* beta,
                                       const double* a, const double* b, double reg, int n, int m, double* P,
                                       cudaStream_t stream) {
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t sides = rows + static_cast<std::size_t>(m);
  // Row sums, column sums and the rows' prices in one buffer: one copy back.
  DeviceBuffer<double> sums(sides + rows, stream);
  queue_point_cloud_plan_lines(costs, alpha, beta, reg, n, m, sums.data(), sums.data() + sides, P, stream);
  queue_point_cloud_plan_lines(costs.transposed(), beta, alpha, reg, m, n, sums.data() + rows, nullptr, nullptr,
                               stream);
  std::vector<double> host(sides + rows);
  std::vector<double> weights(sides);
  CUDA_CHECK(
      cudaMemcpyAsync(host.data(), sums.data(), (sides + rows) * sizeof(double), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaMemcpyAsync(weights.data(), a, rows * sizeof(double), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(
      cudaMemcpyAsync(weights.data() + rows, b, (sides - rows) * sizeof(double), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  // The price in row order, after the sums it is laid out with.
  double cost = 0.0;
  for (std::size_t i = 0; i < rows; ++i) cost += host[sides + i];
  host[sides] = cost;
  return plan_summary_from_sums(host.data(), weights.data(), weights.data() + rows, n, m);
}

}  // namespace quelm
