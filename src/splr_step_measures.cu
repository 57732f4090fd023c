#include "splr_step_measures.h"

#include <cmath>

#include "block_reduce.h"
#include "device_check.h"

using quelm::device::block_sum;
using quelm::device::grid_start;
using quelm::device::grid_stride;
using quelm::device::kMaxVectorBlocks;
using quelm::device::kVectorBlock;
using quelm::device::vector_blocks;

namespace {

// Partials of each quantity in a block-indexed area of its own, then the
// last column's error.
constexpr unsigned kSquaresArea = 0;
constexpr unsigned kYsArea = kMaxVectorBlocks;
constexpr unsigned kYyArea = 2 * kMaxVectorBlocks;
constexpr unsigned kLastColumnSlot = 3 * kMaxVectorBlocks;

__global__ void step_measures_kernel(const double* grad, const double* grad_prev, const double* x,
                                     const double* x_prev, const double* Tcolsums, const double* b, int n, int m,
                                     double* y, double* s, double* partials) {
  __shared__ double slots[32];
  const unsigned hsize = static_cast<unsigned>(n + m - 1);
  double squares = 0.0;
  double ys = 0.0;
  double yy = 0.0;
  for (unsigned k = grid_start(); k < hsize; k += grid_stride()) {
    const double gk = grad[k];
    const double yk = gk - grad_prev[k];
    const double sk = x[k] - x_prev[k];
    y[k] = yk;
    s[k] = sk;
    squares = fma(gk, gk, squares);
    ys = fma(yk, sk, ys);
    yy = fma(yk, yk, yy);
  }
  squares = block_sum(squares, slots);
  ys = block_sum(ys, slots);
  yy = block_sum(yy, slots);
  if (threadIdx.x == 0) {
    partials[kSquaresArea + blockIdx.x] = squares;
    partials[kYsArea + blockIdx.x] = ys;
    partials[kYyArea + blockIdx.x] = yy;
    if (blockIdx.x == 0) partials[kLastColumnSlot] = Tcolsums[m - 1] - b[m - 1];
  }
}

double sum_in_block_order(const double* area, unsigned blocks) {
  double sum = 0.0;
  for (unsigned k = 0; k < blocks; ++k) sum += area[k];
  return sum;
}

}  // namespace

SplrStepMeasures launch_step_measures(const double* grad, const double* grad_prev, const double* x,
                                      const double* x_prev, const double* Tcolsums, const double* b, int n, int m,
                                      double* y, double* s, double* host_partials, cudaStream_t stream) {
  double* partials = nullptr;
  CUDA_CHECK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&partials), host_partials, 0));
  // n, m >= 1: at least one entry, one block, which also reports the last
  // column.
  const unsigned grid = vector_blocks(n + m - 1);
  launch(step_measures_kernel, dim3(grid), dim3(kVectorBlock), 0, stream, grad, grad_prev, x, x_prev, Tcolsums, b,
         n, m, y, s, partials);
  CUDA_CHECK_LAUNCH();
  CUDA_CHECK(cudaStreamSynchronize(stream));
  const double squares = sum_in_block_order(host_partials + kSquaresArea, grid);
  const double last = host_partials[kLastColumnSlot];
  return {std::sqrt(squares), std::sqrt(squares + last * last), sum_in_block_order(host_partials + kYsArea, grid),
          sum_in_block_order(host_partials + kYyArea, grid)};
}
