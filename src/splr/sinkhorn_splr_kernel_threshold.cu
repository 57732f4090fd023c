#include "splr/sinkhorn_splr_kernel_threshold.h"

#include <algorithm>
#include <cmath>

#include "device/block_budget.h"
#include "device/block_reduce.h"
#include "device/device_algorithms.h"
#include "device/device_check.h"
#include "device/device_reduction.h"
#include "sinkhorn_splr_kernel.h"

namespace quelm {

__global__ void threshold_select_kernel(const double* Tvalues, const int* Tflatind, const double* Trowsums,
                                        const double* Tcolsums, double theta, int n, int m, int capacity, double* val,
                                        int* Hflatind, int* kept) {
  const unsigned columns = static_cast<unsigned>(m - 1);
  const unsigned te = static_cast<unsigned>(n) * columns;
  for (unsigned p = device::grid_start(); p < te; p += device::grid_stride()) {
    const unsigned i = p / columns;
    const unsigned j = p - i * columns;
    const double T = Tvalues[p];
    // Squared form: no square root per entry, and a zero sum keeps nothing.
    if (T * T >= theta * theta * (Trowsums[i] * Tcolsums[j]) && T > 0.0) {
      const int slot = atomicAdd(kept, 1);
      if (slot < capacity) {
        val[slot] = T;
        Hflatind[slot] = Tflatind[p];
      }
    }
  }
}

int launch_threshold_sparsification(const double* Tdata, const int* Tflatind, int n, int m, double theta, double shift,
                                    int capacity, double* val, int* Hflatind, int* host_counter, cudaStream_t stream) {
  const int hsize = n + m - 1;
  const long long te = static_cast<long long>(n) * (m - 1);
  int* counter = mapped_device_address(host_counter);
  *host_counter = 0;
  if (te > 0) {
    const unsigned blocks = static_cast<unsigned>(
        std::min<long long>((te + device::kVectorBlock - 1) / device::kVectorBlock, block_budget()));
    launch(threshold_select_kernel, dim3(blocks), dim3(device::kVectorBlock), 0, stream, Tdata + n + m, Tflatind, Tdata,
           Tdata + n, theta, n, m, capacity, val, Hflatind, counter);
    CUDA_CHECK_LAUNCH();
  }
  CUDA_CHECK(cudaStreamSynchronize(stream));
  const int kept = *host_counter;
  if (kept > capacity) return kept;
  launch_hessian_diagonal(Tdata, Tdata + n, shift, n, m, val + kept, Hflatind + kept, stream);
  // Off-diagonal keys have c < n <= r and diagonal ones c = r: all distinct,
  // so the sort fixes the order whatever order the slots were taken in.
  sort_pairs_by_key(Hflatind, val, kept + hsize, stream);
  return kept;
}

}  // namespace quelm
