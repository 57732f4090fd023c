#include "splr_step_measures.h"

#include <cmath>

#include "block_reduce.h"
#include "device_check.h"
#include "mapped_partials.h"

using quelm::device::block_sum;
using quelm::device::grid_start;
using quelm::device::grid_stride;
using quelm::device::kMaxVectorBlocks;
using quelm::device::kVectorBlock;
using quelm::device::vector_blocks;
using quelm::mapped_device_address;
using quelm::sum_in_block_order;

namespace {

// Partials of each quantity in a block-indexed area of its own, then the
// last column's error.
constexpr unsigned kSquaresArea = 0;
constexpr unsigned kYsArea = kMaxVectorBlocks;
constexpr unsigned kYyArea = 2 * kMaxVectorBlocks;
constexpr unsigned kLastColumnSlot = 3 * kMaxVectorBlocks;
static_assert(kLastColumnSlot < kStepMeasuresSlots, "the measures' slots");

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

}  // namespace

void queue_step_measures(const double* grad, const double* grad_prev, const double* x, const double* x_prev,
                         const double* Tcolsums, const double* b, int n, int m, double* y, double* s,
                         double* host_partials, cudaStream_t stream) {
  // n, m >= 1: at least one entry, one block, which also reports the last
  // column.
  launch(step_measures_kernel, dim3(vector_blocks(n + m - 1)), dim3(kVectorBlock), 0, stream, grad, grad_prev, x,
         x_prev, Tcolsums, b, n, m, y, s, mapped_device_address(host_partials));
  CUDA_CHECK_LAUNCH();
}

SplrStepMeasures sum_step_measures(const double* host_partials, int n, int m) {
  const unsigned blocks = vector_blocks(n + m - 1);
  const double squares = sum_in_block_order(host_partials + kSquaresArea, blocks);
  const double last = host_partials[kLastColumnSlot];
  return {std::sqrt(squares), std::sqrt(squares + last * last), sum_in_block_order(host_partials + kYsArea, blocks),
          sum_in_block_order(host_partials + kYyArea, blocks)};
}

SplrStepMeasures launch_step_measures(const double* grad, const double* grad_prev, const double* x,
                                      const double* x_prev, const double* Tcolsums, const double* b, int n, int m,
                                      double* y, double* s, double* host_partials, cudaStream_t stream) {
  queue_step_measures(grad, grad_prev, x, x_prev, Tcolsums, b, n, m, y, s, host_partials, stream);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return sum_step_measures(host_partials, n, m);
}
