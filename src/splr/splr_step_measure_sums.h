// The step measures' sums (splr_step_measures.h) as one thread and one block
// add them up, for the kernels that take them: the measures' own kernel,
// which reads the gradient, and the line-search trial's last pass, which
// adds them where it writes the gradient. Both run on the vector grid of
// n + m entries, so that a trial's measures and those taken again at the
// same point come out the same.
//
// Device code: include from .cu sources only.
#pragma once

#include <cstddef>

#include "device/block_reduce.h"
#include "device/device_reduction.h"
#include "device/device_runtime.h"
#include "splr/splr_step_measures.h"

namespace quelm::splr_detail {

// The areas of the four sums, then the last column's error in a slot of its
// own.
constexpr unsigned kSquaresArea = 0;
constexpr unsigned kYsArea = 1;
constexpr unsigned kYyArea = 2;
constexpr unsigned kStartSlopeArea = 3;
constexpr std::size_t kLastColumnSlot = reduction_slots(kStepMeasuresSums);

// One thread's part of the sums, each added with explicit fused
// multiply-adds in the grid-stride order.
struct StepMeasureSums {
  double squares = 0.0;
  double ys = 0.0;
  double yy = 0.0;
  double slope = 0.0;

  // Entry k < n + m - 1, whose gradient at the new point is g.
  __device__ __forceinline__ void add(const StepMeasureArrays& arrays, unsigned k, double g) {
    const double gk_prev = arrays.grad_prev[k];
    const double yk = g - gk_prev;
    const double sk = arrays.x[k] - arrays.x_prev[k];
    arrays.y[k] = yk;
    arrays.s[k] = sk;
    squares = fma(g, g, squares);
    ys = fma(yk, sk, ys);
    yy = fma(yk, yk, yy);
    slope = fma(gk_prev, arrays.direc[k], slope);
  }

  // The block's sums into its slots; every thread of the block calls it.
  __device__ __forceinline__ void store(const StepMeasureArrays& arrays, double* slots) {
    squares = device::block_sum(squares, slots);
    ys = device::block_sum(ys, slots);
    yy = device::block_sum(yy, slots);
    slope = device::block_sum(slope, slots);
    if (threadIdx.x == 0) {
      store_block_partial(arrays.partials, kSquaresArea, squares);
      store_block_partial(arrays.partials, kYsArea, ys);
      store_block_partial(arrays.partials, kYyArea, yy);
      store_block_partial(arrays.partials, kStartSlopeArea, slope);
    }
  }
};

// The last column's error Tcolsums[m - 1] - b[m - 1], from one thread.
__device__ __forceinline__ void store_last_column_error(const StepMeasureArrays& arrays, double error) {
  arrays.partials[kLastColumnSlot] = error;
}

}  // namespace quelm::splr_detail
