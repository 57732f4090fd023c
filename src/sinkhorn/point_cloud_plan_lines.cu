#include "sinkhorn/point_cloud_plan_lines.h"

#include <algorithm>
#include <cstdint>

#include "device/block_budget.h"
#include "device/block_reduce.h"
#include "device/device_check.h"
#include "sinkhorn/half_step_block.h"
#include "splr/splr_plan_pass.h"

namespace quelm {

namespace {

// Coordinates of the gradient a thread carries at once: its sums stay in
// registers, and the plan is evaluated again for each group of them.
constexpr int kGradientDims = 4;

}  // namespace

// Outside an anonymous namespace, so that the benchmarks' launch counters
// find them by name.
__global__ void point_cloud_plan_lines_kernel(PointCloudCosts costs, const double* f, const double* g, double reg,
                                              int lines, int others, double* sums, double* prices, double* P) {
  QUELM_DYNAMIC_SHARED(double, slots);
  for (unsigned i = blockIdx.x; i < static_cast<unsigned>(lines); i += gridDim.x) {
    const PointCloudCosts::Line line = costs.row(i);
    const double f_i = f[i];
    double* row = P == nullptr ? nullptr : P + i * std::int64_t{others};
    double sum = 0.0;
    double price = 0.0;
    for (unsigned j = threadIdx.x; j < static_cast<unsigned>(others); j += blockDim.x) {
      const double c = line(j);
      const double T = splr_detail::plan_entry(f_i, g[j], c, reg);
      if (row != nullptr) row[j] = T;
      sum += T;
      if (T > 0.0) price += T * c;
    }
    sum = device::block_tree_reduce(sum, slots, device::Sum{});
    if (prices != nullptr) price = device::block_tree_reduce(price, slots, device::Sum{});
    if (threadIdx.x == 0) {
      sums[i] = sum;
      if (prices != nullptr) prices[i] = price;
    }
  }
}

__global__ void point_cloud_gradient_lines_kernel(PointCloudCosts costs, const double* f, const double* g, double reg,
                                                  int lines, int others, double* gradient) {
  QUELM_DYNAMIC_SHARED(double, slots);
  const int d = costs.d;
  for (unsigned i = blockIdx.x; i < static_cast<unsigned>(lines); i += gridDim.x) {
    const PointCloudCosts::Line line = costs.row(i);
    const double f_i = f[i];
    for (int first = 0; first < d; first += kGradientDims) {
      const int dims = d - first < kGradientDims ? d - first : kGradientDims;
      double sums[kGradientDims] = {};
      for (unsigned j = threadIdx.x; j < static_cast<unsigned>(others); j += blockDim.x) {
        const double c = line(j);
        const double T = splr_detail::plan_entry(f_i, g[j], c, reg);
        // An entry of 0 adds nothing, also where the slope is undefined.
        if (!(T > 0.0)) continue;
        const double weight = T * line.slope(c);
        const double* q = line.others + static_cast<std::int64_t>(j) * d + first;
#pragma unroll
        for (int k = 0; k < kGradientDims; ++k) {
          if (k < dims) sums[k] = fma(weight, line.point[first + k] - q[k], sums[k]);
        }
      }
#pragma unroll
      for (int k = 0; k < kGradientDims; ++k) {
        const double total = device::block_tree_reduce(sums[k], slots, device::Sum{});
        if (threadIdx.x == 0 && k < dims) gradient[i * std::int64_t{d} + first + k] = total;
      }
    }
  }
}

namespace {

template <class Kernel, class... Args>
void launch_over_lines(Kernel kernel, int lines, int others, cudaStream_t stream, Args... args) {
  if (lines < 1) return;
  const unsigned grid = std::min(static_cast<unsigned>(lines), block_budget());
  const unsigned block = half_step_block(others);
  launch(kernel, dim3(grid), dim3(block), block * sizeof(double), stream, args...);
  CUDA_CHECK_LAUNCH();
}

}  // namespace

void queue_point_cloud_plan_lines(const PointCloudCosts& costs, const double* f, const double* g, double reg, int lines,
                                  int others, double* sums, double* prices, double* P, cudaStream_t stream) {
  launch_over_lines(point_cloud_plan_lines_kernel, lines, others, stream, costs, f, g, reg, lines, others, sums, prices,
                    P);
}

void queue_point_cloud_gradient_lines(const PointCloudCosts& costs, const double* f, const double* g, double reg,
                                      int lines, int others, double* gradient, cudaStream_t stream) {
  launch_over_lines(point_cloud_gradient_lines_kernel, lines, others, stream, costs, f, g, reg, lines, others,
                    gradient);
}

}  // namespace quelm
