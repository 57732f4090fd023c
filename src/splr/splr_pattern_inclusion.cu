#include "splr/splr_pattern_inclusion.h"

#include "device/block_reduce.h"
#include "device/device_check.h"
#include "device/device_scratch.h"

namespace quelm {

namespace {

// Binary search of a sorted array.
__device__ __forceinline__ bool contains(const int* sorted, int count, int key) {
  int low = 0;
  int high = count;
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (sorted[middle] < key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < count && sorted[low] == key;
}

}  // namespace

__global__ void count_keys_outside_kernel(const int* keys, int count, const int* pattern, int pattern_count,
                                          int* outside) {
  // Counts stay far below 2^53, so the double sum is exact.
  double missing = 0.0;
  for (unsigned t = device::grid_start(); t < static_cast<unsigned>(count); t += device::grid_stride()) {
    if (!contains(pattern, pattern_count, keys[t])) missing += 1.0;
  }
  const double block_missing = device::block_sum(missing);
  if (threadIdx.x == 0 && block_missing > 0.0) atomicAdd(outside, static_cast<int>(block_missing));
}

int count_keys_outside(const int* keys, int count, const int* pattern, int pattern_count, int* host_counter,
                       cudaStream_t stream) {
  const ScratchForCall scratch(stream);
  const ScratchLease<int> outside(scratch.get(), 1);
  CUDA_CHECK(cudaMemsetAsync(outside.data(), 0, sizeof(int), stream));
  device::launch_on_vector_grid(count_keys_outside_kernel, count, stream, keys, count, pattern, pattern_count,
                                outside.data());
  CUDA_CHECK(cudaMemcpyAsync(host_counter, outside.data(), sizeof(int), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return *host_counter;
}

}  // namespace quelm
