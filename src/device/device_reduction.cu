#include "device/device_reduction.h"

namespace quelm {
namespace {

// One thread per reduction: the order of the additions is the host's.
// Reduction z of the grid is the one of problem problems[z] (null: 0).
__global__ void partials_totals_kernel(double* partials, std::size_t stride, const int* problems, unsigned quantities,
                                       unsigned blocks) {
  if (threadIdx.x != 0 || blockIdx.x != 0) return;
  if (problems != nullptr) partials += static_cast<std::size_t>(problems[blockIdx.z]) * stride;
  double* totals = partials + reduction_slots(quantities);
  for (unsigned q = 0; q < quantities; ++q) totals[q] = partials_total(partials, q, blocks);
}

}  // namespace

void queue_device_totals(double* partials, unsigned quantities, unsigned blocks, cudaStream_t stream) {
  launch(partials_totals_kernel, dim3(1), dim3(1), 0, stream, partials, std::size_t{0},
         static_cast<const int*>(nullptr), quantities, blocks);
  CUDA_CHECK_LAUNCH();
}

void queue_device_totals(double* partials, std::size_t stride, const int* problems, unsigned count, unsigned quantities,
                         unsigned blocks, cudaStream_t stream) {
  if (count == 0) return;
  launch(partials_totals_kernel, dim3(1, 1, count), dim3(1), 0, stream, partials, stride, problems, quantities, blocks);
  CUDA_CHECK_LAUNCH();
}

}  // namespace quelm
