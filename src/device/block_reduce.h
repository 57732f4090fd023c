// Warp and block reductions and the grid-stride loop bounds of the reduction
// and element-wise kernels (vector operations, SPLR evaluation, line search,
// low rank, half-steps).
//
// A kernel that reduces several values reuses one shared array for all of
// them, one after the other; the block reductions therefore end with a
// barrier, so that the next one cannot overwrite a slot that is still read.
// Every thread of the block must call them (they contain barriers).
//
// In the host build a block reduction is one meeting of the block's threads
// (hostcuda::block_reduce) instead of a tree of barriers and shuffles, each
// level of which would switch between all of the block's fibers. The host
// side adds the values in the order of the CUDA tree, so both builds round
// alike and the result does not depend on the order the threads run in.
// A host build configured with QUELM_HOST_GPU_FORMS takes the CUDA forms
// instead, so that the tests run the barriers and shuffles a GPU runs.
#pragma once

#include "device/device_check.h"
#include "device/device_runtime.h"

#if defined(QUELM_HOST_DEVICE_LAYER) && !defined(QUELM_HOST_GPU_FORMS)
#define QUELM_NATIVE_BLOCK_REDUCE 1
#endif

namespace quelm::device {

#ifdef QUELM_NATIVE_BLOCK_REDUCE
namespace host_reduce {

// Lane 0's value after `value += __shfl_down_sync(..., value, offset)` for
// offsets 16, 8, 4, 2, 1 over 32 lanes; only lanes below the offset feed it.
inline double warp_tree(double* lanes) {
  for (int offset = 16; offset > 0; offset /= 2) {
    for (int lane = 0; lane < offset; ++lane) lanes[lane] += lanes[lane + offset];
  }
  return lanes[0];
}

// block_sum's tree: each warp's shuffle tree, then warp 0's over the warp
// sums, missing lanes and warps counting as 0.
inline double block_sum_tree(double* values, unsigned count) {
  double warp_sums[32] = {};
  for (unsigned first = 0, warp = 0; first < count; first += 32, ++warp) {
    double lanes[32] = {};
    for (unsigned lane = 0; lane < 32 && first + lane < count; ++lane) lanes[lane] = values[first + lane];
    warp_sums[warp] = warp_tree(lanes);
  }
  return warp_tree(warp_sums);
}

// block_tree_reduce's tree over a power-of-two count of slots.
template <class Op>
double shared_tree(double* slots, unsigned count) {
  const Op op{};
  for (unsigned s = count / 2; s > 0; s /= 2) {
    for (unsigned t = 0; t < s; ++t) slots[t] = op(slots[t], slots[t + s]);
  }
  return slots[0];
}

}  // namespace host_reduce
#endif

__device__ __forceinline__ double warp_sum(double value) {
  for (int offset = 16; offset > 0; offset /= 2) value += __shfl_down_sync(0xffffffffu, value, offset);
  return value;
}

// The block's sum of `value`, valid in thread 0. `slots` is a shared array of
// 32 doubles, one per warp.
__device__ __forceinline__ double block_sum(double value, double* slots) {
#ifdef QUELM_NATIVE_BLOCK_REDUCE
  (void)slots;
  return ::hostcuda::block_reduce(value, &host_reduce::block_sum_tree);
#else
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
#endif
}

// block_sum over a shared array of its own, for kernels that keep no other
// use for one.
__device__ __forceinline__ double block_sum(double value) {
  __shared__ double warp_sums[32];
  return block_sum(value, warp_sums);
}

// Operations of block_tree_reduce. The maximum ignores a NaN operand (it
// returns the other one).
struct MaxIgnoringNaN {
  __device__ double operator()(double x, double y) const { return fmax(x, y); }
};
struct Sum {
  __device__ double operator()(double x, double y) const { return x + y; }
};

// op(...) of every thread's `value`, by a tree over one shared slot per
// thread (blockDim.x a power of two, `slots` that many doubles): level s
// combines slot t with slot t + s for t < s. Valid in every thread.
template <class Op>
__device__ __forceinline__ double block_tree_reduce(double value, double* slots, Op op) {
#ifdef QUELM_NATIVE_BLOCK_REDUCE
  (void)slots;
  (void)op;
  return ::hostcuda::block_reduce(value, &host_reduce::shared_tree<Op>);
#else
  const unsigned t = threadIdx.x;
  slots[t] = value;
  __syncthreads();
  for (unsigned s = blockDim.x / 2; s > 0; s /= 2) {
    if (t < s) slots[t] = op(slots[t], slots[t + s]);
    __syncthreads();
  }
  const double result = slots[0];
  __syncthreads();
  return result;
#endif
}

// Unsigned counters: i + stride stays below 2^32 for any int bound.
__device__ __forceinline__ unsigned grid_start() { return blockIdx.x * blockDim.x + threadIdx.x; }
__device__ __forceinline__ unsigned grid_stride() { return blockDim.x * gridDim.x; }

// Geometry of the vector kernels (element-wise and reductions over the dual
// vectors): blocks of kVectorBlock threads, one element per thread, at most
// kMaxVectorBlocks blocks so that every per-block partial fits an area of
// that many slots in a partials buffer; grid-stride loops cover the rest.
constexpr unsigned kVectorBlock = 256;
constexpr unsigned kMaxVectorBlocks = 256;

// The grid for n elements; 0 for n <= 0.
inline unsigned vector_blocks(int n) {
  if (n <= 0) return 0;
  const unsigned blocks = (static_cast<unsigned>(n) + kVectorBlock - 1) / kVectorBlock;
  return blocks < kMaxVectorBlocks ? blocks : kMaxVectorBlocks;
}

// Queues kernel(args...) on the grid for `items` elements and returns its
// block count; items <= 0 launches nothing and returns 0.
template <class... Params, class... Args>
unsigned launch_on_vector_grid(void (*kernel)(Params...), int items, cudaStream_t stream, Args... args) {
  const unsigned blocks = vector_blocks(items);
  if (blocks == 0) return 0;
  launch(kernel, dim3(blocks), dim3(kVectorBlock), 0, stream, args...);
  CUDA_CHECK_LAUNCH();
  return blocks;
}

}  // namespace quelm::device
