#include "splr/splr_step_measures.h"

#include <cmath>
#include <cstddef>

#include "device/block_reduce.h"
#include "device/device_check.h"
#include "device/device_reduction.h"
#include "splr/splr_step_measure_sums.h"

namespace quelm {

namespace {

__global__ void step_measures_kernel(const double* grad, StepMeasureArrays arrays, const double* Tcolsums,
                                     const double* b, int n, int m) {
  __shared__ double slots[32];
  const unsigned hsize = static_cast<unsigned>(n + m - 1);
  splr_detail::StepMeasureSums sums;
  for (unsigned k = device::grid_start(); k < hsize; k += device::grid_stride()) sums.add(arrays, k, grad[k]);
  sums.store(arrays, slots);
  if (threadIdx.x == 0 && blockIdx.x == 0) splr_detail::store_last_column_error(arrays, Tcolsums[m - 1] - b[m - 1]);
}

// Partials per area.
unsigned step_measure_blocks(int n, int m) { return device::vector_blocks(n + m); }

}  // namespace

void queue_step_measures(const double* grad, const double* grad_prev, const double* x, const double* x_prev,
                         const double* direc, const double* Tcolsums, const double* b, int n, int m, double* y,
                         double* s, double* host_partials, cudaStream_t stream) {
  // The grid of the line-search trial's pass, which adds up the same
  // measures: n, m >= 1 give at least one block, which also reports the
  // last column.
  const StepMeasureArrays arrays{grad_prev, x, x_prev, direc, y, s, mapped_device_address(host_partials)};
  device::launch_on_vector_grid(step_measures_kernel, n + m, stream, grad, arrays, Tcolsums, b, n, m);
}

SplrStepMeasures sum_step_measures(const double* host_partials, int n, int m) {
  const unsigned blocks = step_measure_blocks(n, m);
  const double squares = partials_total(host_partials, splr_detail::kSquaresArea, blocks);
  const double last = host_partials[splr_detail::kLastColumnSlot];
  return {std::sqrt(squares), std::sqrt(squares + last * last),
          partials_total(host_partials, splr_detail::kYsArea, blocks),
          partials_total(host_partials, splr_detail::kYyArea, blocks),
          partials_total(host_partials, splr_detail::kStartSlopeArea, blocks)};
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
