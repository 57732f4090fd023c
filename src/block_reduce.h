// Warp and block sums and the grid-stride loop bounds of the reduction and
// element-wise kernels (vector operations, SPLR evaluation, line search, low
// rank).
//
// A kernel that reduces several sums reuses one 32-slot shared array for all
// of them, one after the other; block_sum therefore ends with a barrier, so
// that the next reduction cannot overwrite a slot that warp 0 still reads.
// Every thread of the block must call it (it contains barriers).
#pragma once

#include "device_runtime.h"

namespace quelm::device {

__device__ __forceinline__ double warp_sum(double value) {
  for (int offset = 16; offset > 0; offset /= 2) value += __shfl_down_sync(0xffffffffu, value, offset);
  return value;
}

// The block's sum of `value`, valid in thread 0. `slots` is a shared array of
// 32 doubles, one per warp.
__device__ __forceinline__ double block_sum(double value, double* slots) {
  const unsigned lane = threadIdx.x % 32;
  const unsigned warp = threadIdx.x / 32;
  value = warp_sum(value);
  if (lane == 0) slots[warp] = value;
  __syncthreads();
  double total = 0.0;
  if (warp == 0) {
    const unsigned warps = (blockDim.x + 31) / 32;
    total = warp_sum(lane < warps ? slots[lane] : 0.0);
  }
  __syncthreads();
  return total;
}

// Unsigned counters: i + stride stays below 2^32 for any int bound.
__device__ __forceinline__ unsigned grid_start() { return blockIdx.x * blockDim.x + threadIdx.x; }
__device__ __forceinline__ unsigned grid_stride() { return blockDim.x * gridDim.x; }

// Blocks of 256 threads for a vector of n elements: one element per thread,
// at most 256 blocks so that every per-block partial fits a 256-slot area of
// the mapped partials buffer; grid-stride loops cover the rest. 0 for n <= 0.
inline unsigned vector_blocks(int n) {
  if (n <= 0) return 0;
  const unsigned blocks = (static_cast<unsigned>(n) + 255u) / 256u;
  return blocks < 256u ? blocks : 256u;
}

}  // namespace quelm::device
