#include "splr/splr_step_measures.h"

#include <cmath>
#include <cstddef>

#include "device/block_reduce.h"
#include "device/device_check.h"
#include "device/device_reduction.h"

namespace quelm {

namespace {

// The areas of the three sums, then the last column's error in a slot of
// its own.
constexpr unsigned kSquaresArea = 0;
constexpr unsigned kYsArea = 1;
constexpr unsigned kYyArea = 2;
constexpr unsigned kStartSlopeArea = 3;
constexpr std::size_t kLastColumnSlot = reduction_slots(kStepMeasuresSums);

__global__ void step_measures_kernel(const double* grad, const double* grad_prev, const double* x, const double* x_prev,
                                     const double* direc, const double* Tcolsums, const double* b, int n, int m,
                                     double* y, double* s, double* partials) {
  __shared__ double slots[32];
  const unsigned hsize = static_cast<unsigned>(n + m - 1);
  double squares = 0.0;
  double ys = 0.0;
  double yy = 0.0;
  double slope = 0.0;
  for (unsigned k = device::grid_start(); k < hsize; k += device::grid_stride()) {
    const double gk = grad[k];
    const double gk_prev = grad_prev[k];
    const double yk = gk - gk_prev;
    const double sk = x[k] - x_prev[k];
    y[k] = yk;
    s[k] = sk;
    squares = fma(gk, gk, squares);
    ys = fma(yk, sk, ys);
    yy = fma(yk, yk, yy);
    slope = fma(gk_prev, direc[k], slope);
  }
  squares = device::block_sum(squares, slots);
  ys = device::block_sum(ys, slots);
  yy = device::block_sum(yy, slots);
  slope = device::block_sum(slope, slots);
  if (threadIdx.x == 0) {
    store_block_partial(partials, kSquaresArea, squares);
    store_block_partial(partials, kYsArea, ys);
    store_block_partial(partials, kYyArea, yy);
    store_block_partial(partials, kStartSlopeArea, slope);
    if (blockIdx.x == 0) partials[kLastColumnSlot] = Tcolsums[m - 1] - b[m - 1];
  }
}

}  // namespace

void queue_step_measures(const double* grad, const double* grad_prev, const double* x, const double* x_prev,
                         const double* direc, const double* Tcolsums, const double* b, int n, int m, double* y,
                         double* s, double* host_partials, cudaStream_t stream) {
  // n, m >= 1: at least one entry, one block, which also reports the last
  // column.
  device::launch_on_vector_grid(step_measures_kernel, n + m - 1, stream, grad, grad_prev, x, x_prev, direc, Tcolsums, b,
                                n, m, y, s, mapped_device_address(host_partials));
}

SplrStepMeasures sum_step_measures(const double* host_partials, int n, int m) {
  const unsigned blocks = device::vector_blocks(n + m - 1);
  const double squares = partials_total(host_partials, kSquaresArea, blocks);
  const double last = host_partials[kLastColumnSlot];
  return {std::sqrt(squares), std::sqrt(squares + last * last), partials_total(host_partials, kYsArea, blocks),
          partials_total(host_partials, kYyArea, blocks), partials_total(host_partials, kStartSlopeArea, blocks)};
}

SplrStepMeasures launch_step_measures(const double* grad, const double* grad_prev, const double* x,
                                      const double* x_prev, const double* direc, const double* Tcolsums,
                                      const double* b, int n, int m, double* y, double* s, double* host_partials,
                                      cudaStream_t stream) {
  queue_step_measures(grad, grad_prev, x, x_prev, direc, Tcolsums, b, n, m, y, s, host_partials, stream);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return sum_step_measures(host_partials, n, m);
}

}  // namespace quelm
