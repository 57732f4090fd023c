#include "splr_marginal_error.h"

#include <cmath>

#include "block_reduce.h"
#include "device_check.h"

using quelm::device::block_sum;
using quelm::device::grid_start;
using quelm::device::grid_stride;
using quelm::device::vector_blocks;

namespace {

constexpr unsigned kBlock = 256;
constexpr unsigned kLastColumnSlot = 256;  // after the per-block partials

// Per block the sum of grad^2 into partials[block]; thread 0 of block 0 also
// writes the last column's error into partials[kLastColumnSlot].
__global__ void marginal_norms_kernel(const double* grad, const double* Tcolsums, const double* b, int n, int m,
                                      double* partials) {
  __shared__ double slots[32];
  const unsigned hsize = static_cast<unsigned>(n + m - 1);
  double squares = 0.0;
  for (unsigned k = grid_start(); k < hsize; k += grid_stride()) squares = fma(grad[k], grad[k], squares);
  squares = block_sum(squares, slots);
  if (threadIdx.x == 0) {
    partials[blockIdx.x] = squares;
    if (blockIdx.x == 0) partials[kLastColumnSlot] = Tcolsums[m - 1] - b[m - 1];
  }
}

}  // namespace

MarginalNorms launch_marginal_norms(const double* grad, const double* Tcolsums, const double* b, int n, int m,
                                    double* host_partials, cudaStream_t stream) {
  double* partials = nullptr;
  CUDA_CHECK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&partials), host_partials, 0));
  const unsigned blocks = vector_blocks(n + m - 1);
  // n = m = 1 has an empty reduced gradient; one block still reports the
  // last column.
  const unsigned grid = blocks > 0 ? blocks : 1;
  launch(marginal_norms_kernel, dim3(grid), dim3(kBlock), 0, stream, grad, Tcolsums, b, n, m, partials);
  CUDA_CHECK_LAUNCH();
  CUDA_CHECK(cudaStreamSynchronize(stream));
  double squares = 0.0;
  for (unsigned k = 0; k < grid; ++k) squares += host_partials[k];
  const double last = host_partials[kLastColumnSlot];
  return {std::sqrt(squares), std::sqrt(squares + last * last)};
}
