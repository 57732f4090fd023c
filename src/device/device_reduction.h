// Reductions of device vectors to scalars, done one way everywhere.
//
// A reduction kernel runs on the vector grid (block_reduce.h): each thread
// accumulates its grid-stride elements with explicit fused multiply-adds,
// block_sum reduces the block, and thread 0 of block b writes the block's
// value of quantity q to slot b of area q of the partials. The partials are
// storage that the caller owns, reduction_slots(quantities) doubles; as with
// CUB's temporary storage, the caller asks for the size, allocates once and
// reuses it, so that no reduction allocates. A total is its area added in
// block order from 0.0: deterministic, and the same bits in both device
// builds.
//
// Where the totals are read:
//  - on the host, from mapped pinned storage (MappedHostBuffer), once the
//    stream has drained (wait_for_totals, or partials_total after a wait of
//    the caller's). One wait serves every reduction queued before it, each
//    in storage of its own.
//  - on the device, from device storage of device_reduction_slots(quantities)
//    doubles: queue_device_totals writes the totals after the areas, where a
//    later kernel on the stream reads them without a host wait.
// Reductions that may be in flight at the same time need storage of their
// own; nothing here locks.
#pragma once

#include <array>
#include <cstddef>

#include "device/block_reduce.h"
#include "device/device_buffer.h"
#include "device/device_check.h"
#include "device/device_runtime.h"

namespace quelm {

// Doubles of partials for `quantities` reduced quantities, one area of
// kMaxVectorBlocks slots each; also the first slot of area `quantities`.
constexpr std::size_t reduction_slots(unsigned quantities) {
  return static_cast<std::size_t>(quantities) * device::kMaxVectorBlocks;
}

// Device storage of queue_device_totals: the areas, then one total each.
constexpr std::size_t device_reduction_slots(unsigned quantities) { return reduction_slots(quantities) + quantities; }

// Thread 0 of a block: the block's value of `quantity` into its slot.
__device__ __forceinline__ void store_block_partial(double* partials, unsigned quantity, double value) {
  partials[reduction_slots(quantity) + blockIdx.x] = value;
}

// The device address of mapped pinned memory (cudaHostAllocMapped), checked:
// an unchecked failure would leave the kernels writing nowhere and the host
// reading stale values.
template <class T>
T* mapped_device_address(T* host) {
  T* device = nullptr;
  CUDA_CHECK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&device), host, 0));
  return device;
}

// The total of `quantity` from its first `blocks` partials, in block order.
// The host calls it on mapped partials after the stream has drained.
__host__ __device__ inline double partials_total(const double* partials, unsigned quantity, unsigned blocks) {
  const double* area = partials + reduction_slots(quantity);
  double total = 0.0;
  for (unsigned b = 0; b < blocks; ++b) total += area[b];
  return total;
}

// Waits for `stream`, then the totals of the first `quantities` areas of
// the mapped partials (host address), `blocks` partials each.
template <unsigned quantities>
std::array<double, quantities> wait_for_totals(const double* host_partials, unsigned blocks, cudaStream_t stream) {
  CUDA_CHECK(cudaStreamSynchronize(stream));
  std::array<double, quantities> totals{};
  for (unsigned q = 0; q < quantities; ++q) totals[q] = partials_total(host_partials, q, blocks);
  return totals;
}

// Queues the totals of the first `quantities` areas of device partials
// (`blocks` partials each) into partials + reduction_slots(quantities), in
// the same order as the host adds them.
void queue_device_totals(double* partials, unsigned quantities, unsigned blocks, cudaStream_t stream);

// The totals that queue_device_totals writes.
__host__ __device__ inline const double* device_totals(const double* partials, unsigned quantities) {
  return partials + reduction_slots(quantities);
}

// Storage of the device-scalar form of a reduction (utils.h): one device
// slot per block, copied back and added on the host in block order. A caller
// that reduces in a loop owns one, so that the loop allocates nothing.
// Stream-ordered memory of `stream`, where its reductions run.
class DeviceAccumulator {
 public:
  explicit DeviceAccumulator(cudaStream_t stream) : value_(reduction_slots(1), stream) {}
  double* data() const { return value_.data(); }

 private:
  DeviceBuffer<double> value_;
};

}  // namespace quelm
