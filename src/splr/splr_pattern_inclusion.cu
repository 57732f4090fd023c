#include "splr/splr_pattern_inclusion.h"

#include "device/block_reduce.h"
#include "device/device_check.h"
#include "device/device_scratch.h"

namespace quelm {

namespace {

// Binary search of a sorted array.
__device__ __forceinline__ bool contains(const HessianKey* sorted, int count, HessianKey key) {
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

__global__ void count_keys_outside_kernel(const HessianKey* keys, int count, const HessianKey* pattern,
                                          int pattern_count, unsigned long long* outside) {
  // Counts stay far below 2^53, so the double sum is exact.
  double missing = 0.0;
  for (unsigned t = device::grid_start(); t < static_cast<unsigned>(count); t += device::grid_stride()) {
    if (!contains(pattern, pattern_count, keys[t])) missing += 1.0;
  }
  const double block_missing = device::block_sum(missing);
  if (threadIdx.x == 0 && block_missing > 0.0) atomicAdd(outside, static_cast<unsigned long long>(block_missing));
}

int count_keys_outside(const HessianKey* keys, int count, const HessianKey* pattern, int pattern_count,
                       unsigned long long* host_counter, cudaStream_t stream) {
  const ScratchForCall scratch(stream);
  const ScratchLease<unsigned long long> outside(scratch.get(), 1);
  CUDA_CHECK(cudaMemsetAsync(outside.data(), 0, sizeof(unsigned long long), stream));
  device::launch_on_vector_grid(count_keys_outside_kernel, count, stream, keys, count, pattern, pattern_count,
                                outside.data());
  CUDA_CHECK(cudaMemcpyAsync(host_counter, outside.data(), sizeof(unsigned long long), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  // At most `count` keys.
  return static_cast<int>(*host_counter);
}

}  // namespace quelm
