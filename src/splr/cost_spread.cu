#include "splr/cost_spread.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "device/block_budget.h"
#include "device/block_reduce.h"
#include "device/device_buffer.h"
#include "device/device_check.h"

namespace quelm {

namespace {

constexpr unsigned kThreads = 256;

}  // namespace

// Each block's largest finite cost and the largest negated one (the
// smallest cost), into extremes[2 block] and extremes[2 block + 1]. Outside
// an anonymous namespace, so that the benchmarks' launch counters find it.
__global__ void cost_extremes_kernel(const double* M, std::size_t count, double* extremes) {
  __shared__ double slots[kThreads];
  double highest = -HUGE_VAL;
  double negated_lowest = -HUGE_VAL;
  const std::size_t stride = static_cast<std::size_t>(blockDim.x) * gridDim.x;
  for (std::size_t k = static_cast<std::size_t>(blockIdx.x) * blockDim.x + threadIdx.x; k < count; k += stride) {
    const double c = M[k];
    if (std::isfinite(c)) {
      highest = fmax(highest, c);
      negated_lowest = fmax(negated_lowest, -c);
    }
  }
  highest = device::block_tree_reduce(highest, slots, device::MaxIgnoringNaN{});
  negated_lowest = device::block_tree_reduce(negated_lowest, slots, device::MaxIgnoringNaN{});
  if (threadIdx.x == 0) {
    extremes[2 * blockIdx.x] = highest;
    extremes[2 * blockIdx.x + 1] = negated_lowest;
  }
}

double cost_spread(const double* M, std::size_t count, cudaStream_t stream) {
  if (count == 0) return 0.0;
  const unsigned blocks = static_cast<unsigned>(std::min<std::size_t>(block_budget(), (count - 1) / kThreads + 1));
  DeviceBuffer<double> extremes(2 * static_cast<std::size_t>(blocks), stream);
  launch(cost_extremes_kernel, dim3(blocks), dim3(kThreads), 0, stream, M, count, extremes.data());
  CUDA_CHECK_LAUNCH();
  std::vector<double> host(extremes.size());
  CUDA_CHECK(
      cudaMemcpyAsync(host.data(), extremes.data(), host.size() * sizeof(double), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  double highest = -HUGE_VAL;
  double lowest = HUGE_VAL;
  for (unsigned b = 0; b < blocks; ++b) {
    highest = std::max(highest, host[2 * b]);
    lowest = std::min(lowest, -host[2 * b + 1]);
  }
  return highest > lowest ? highest - lowest : 0.0;
}

}  // namespace quelm
