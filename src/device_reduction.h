// Per-block partial sums in mapped pinned memory: a kernel writes one value
// per block into an area of the buffer through its device address; once the
// stream has drained, the host adds the area in block order. One wait then
// serves every area that kernels queued before it wrote, and the sums are
// deterministic (the same bits in both device builds).
#pragma once

#include "device_check.h"
#include "device_runtime.h"

namespace quelm {

// The device address of a mapped pinned buffer (cudaHostAllocMapped), checked:
// an unchecked failure would leave the kernels writing nowhere and the host
// reading stale values.
inline double* mapped_device_address(double* host_partials) {
  double* device = nullptr;
  CUDA_CHECK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&device), host_partials, 0));
  return device;
}

inline double sum_in_block_order(const double* area, unsigned blocks) {
  double sum = 0.0;
  for (unsigned b = 0; b < blocks; ++b) sum += area[b];
  return sum;
}

}  // namespace quelm
