// The grid budget of the solvers' kernels: 32 blocks per multiprocessor,
// counting at least 10 multiprocessors; grid-stride loops cover the rest.
#pragma once

#include <algorithm>

#include "device/device_runtime.h"

namespace quelm {

// Read on every call, so that it follows the current device. A failed query
// is not an error of its own: it leaves the floor (320 blocks), and its error
// is cleared so that the next launch check does not report it.
inline unsigned block_budget() {
  int device = 0;
  int multiprocessors = 0;
  if (cudaGetDevice(&device) != cudaSuccess ||
      cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) {
    (void)cudaGetLastError();
    multiprocessors = 0;
  }
  return 32u * static_cast<unsigned>(std::max(multiprocessors, 10));
}

}  // namespace quelm
