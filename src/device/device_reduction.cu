#include "device/device_reduction.h"

namespace quelm {
namespace {

// One thread per reduction: the order of the additions is the host's.
__global__ void partials_totals_kernel(double* partials, unsigned quantities, unsigned blocks) {
  if (threadIdx.x != 0 || blockIdx.x != 0) return;
  double* totals = partials + reduction_slots(quantities);
  for (unsigned q = 0; q < quantities; ++q) totals[q] = partials_total(partials, q, blocks);
}

}  // namespace

void queue_device_totals(double* partials, unsigned quantities, unsigned blocks, cudaStream_t stream) {
  launch(partials_totals_kernel, dim3(1), dim3(1), 0, stream, partials, quantities, blocks);
  CUDA_CHECK_LAUNCH();
}

}  // namespace quelm
