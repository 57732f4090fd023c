#include "splr/sinkhorn_splr_kernel_threshold.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "device/block_budget.h"
#include "device/block_reduce.h"
#include "device/device_algorithms.h"
#include "device/device_check.h"
#include "device/device_scratch.h"
#include "sinkhorn_splr_kernel.h"

namespace quelm {

namespace {

// Entries per thread and pass of a block: a pass takes kThresholdItems *
// blockDim.x entries (each item a coalesced sweep of the block) and one run
// of slots for all it keeps, so its barriers and its one atomic are shared
// by that many entries.
constexpr unsigned kThresholdItems = 8;

__device__ __forceinline__ int bit_count(unsigned bits) {
#ifdef QUELM_HOST_DEVICE_LAYER
  return std::popcount(bits);
#else
  return __popc(bits);
#endif
}

}  // namespace

// Slots are handed out per pass in (item, warp, lane) order from the run the
// block took, so they are distinct, and all below *kept once every block is
// done. One atomic per block and pass on device memory, where one per kept
// entry would serialise up to n (m - 1) of them on a single address.
__global__ void __launch_bounds__(1024)
    threshold_select_kernel(const double* Tvalues, const HessianKey* Tflatind, const double* Trowsums,
                            const double* Tcolsums, double theta, int n, int m, int capacity, double* val,
                            HessianKey* Hflatind, unsigned long long* kept) {
  __shared__ int run_offsets[kThresholdItems][32];  // per item and warp
  __shared__ unsigned long long block_first;
  const long long columns = m - 1;
  // Positions are 64-bit: n (m - 1) may pass 2^31.
  const long long te = static_cast<long long>(n) * columns;
  const unsigned lane = threadIdx.x % 32;
  const unsigned warp = threadIdx.x / 32;
  const unsigned pass = kThresholdItems * blockDim.x;
  // The whole block goes round the loop together (it has barriers).
  for (long long first = static_cast<long long>(blockIdx.x) * pass; first < te;
       first += static_cast<long long>(gridDim.x) * pass) {
    double T[kThresholdItems];
    unsigned ballots[kThresholdItems];
    for (unsigned k = 0; k < kThresholdItems; ++k) {
      const long long p = first + k * blockDim.x + threadIdx.x;
      bool keep = false;
      T[k] = 0.0;
      if (p < te) {
        const long long i = p / columns;
        const long long j = p - i * columns;
        T[k] = Tvalues[p];
        // Squared form: no square root per entry, and a zero sum keeps nothing.
        keep = T[k] * T[k] >= theta * theta * (Trowsums[i] * Tcolsums[j]) && T[k] > 0.0;
      }
      ballots[k] = __ballot_sync(0xffffffffu, keep);
      if (lane == 0) run_offsets[k][warp] = bit_count(ballots[k]);
    }
    __syncthreads();
    if (threadIdx.x == 0) {
      int total = 0;
      for (unsigned k = 0; k < kThresholdItems; ++k) {
        for (unsigned w = 0; w < blockDim.x / 32; ++w) {
          const int count = run_offsets[k][w];
          run_offsets[k][w] = total;
          total += count;
        }
      }
      block_first = total > 0 ? atomicAdd(kept, static_cast<unsigned long long>(total)) : 0;
    }
    __syncthreads();
    const unsigned lower_lanes = (1u << lane) - 1u;
    for (unsigned k = 0; k < kThresholdItems; ++k) {
      if ((ballots[k] >> lane & 1u) == 0) continue;
      const unsigned long long slot = block_first + run_offsets[k][warp] + bit_count(ballots[k] & lower_lanes);
      if (slot < static_cast<unsigned long long>(capacity)) {
        val[slot] = T[k];
        Hflatind[slot] = Tflatind[first + k * blockDim.x + threadIdx.x];
      }
    }
    // The next pass overwrites the offsets.
    __syncthreads();
  }
}

long long launch_threshold_sparsification(const double* Tdata, const HessianKey* Tflatind, int n, int m, double theta,
                                          double shift, int capacity, double* val, HessianKey* Hflatind,
                                          unsigned long long* host_counter, cudaStream_t stream) {
  const int hsize = n + m - 1;
  const long long te = static_cast<long long>(n) * (m - 1);
  {
    // The count stays in device memory while the kernel takes slots, and
    // crosses to the host once.
    const ScratchForCall scratch(stream);
    const ScratchLease<unsigned long long> counter(scratch.get(), 1);
    CUDA_CHECK(cudaMemsetAsync(counter.data(), 0, sizeof(unsigned long long), stream));
    if (te > 0) {
      const long long pass = static_cast<long long>(kThresholdItems) * device::kVectorBlock;
      const unsigned blocks = static_cast<unsigned>(std::min<long long>((te - 1) / pass + 1, block_budget()));
      launch(threshold_select_kernel, dim3(blocks), dim3(device::kVectorBlock), 0, stream, Tdata + n + m, Tflatind,
             Tdata, Tdata + n, theta, n, m, capacity, val, Hflatind, counter.data());
      CUDA_CHECK_LAUNCH();
    }
    CUDA_CHECK(
        cudaMemcpyAsync(host_counter, counter.data(), sizeof(unsigned long long), cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
  }
  const long long above = static_cast<long long>(*host_counter);
  if (above > capacity) return above;
  const int kept = static_cast<int>(above);
  launch_hessian_diagonal(Tdata, Tdata + n, shift, n, m, val + kept, Hflatind + kept, stream);
  // Off-diagonal keys have c < n <= r and diagonal ones c = r: all distinct,
  // so the sort fixes the order whatever order the blocks took their slots in.
  sort_pairs_by_key(Hflatind, val, kept + hsize, stream);
  return kept;
}

}  // namespace quelm
