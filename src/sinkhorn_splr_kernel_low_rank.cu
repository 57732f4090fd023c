#include "sinkhorn_splr_kernel_low_rank.h"

#include "device/device_check.h"

namespace quelm {

// Sums are accumulated with explicit fused multiply-adds, which nvcc would
// form on its own: both device builds then give the same bits.
__global__ void low_rank_dot_products_kernel(const double* s, const double* g, const double* y, const double* v,
                                             const double* u, double* sg_parts, double* yv_parts, double* yu_parts,
                                             int N) {
  __shared__ double slots[32];
  double sg = 0.0;
  double yv = 0.0;
  double yu = 0.0;
  for (unsigned k = device::grid_start(); k < static_cast<unsigned>(N); k += device::grid_stride()) {
    sg = fma(s[k], g[k], sg);
    yv = fma(y[k], v[k], yv);
    yu = fma(y[k], u[k], yu);
  }
  sg = device::block_sum(sg, slots);
  yv = device::block_sum(yv, slots);
  yu = device::block_sum(yu, slots);
  if (threadIdx.x == 0) {
    sg_parts[blockIdx.x] = sg;
    yv_parts[blockIdx.x] = yv;
    yu_parts[blockIdx.x] = yu;
  }
}

__global__ void apply_low_rank_correction_kernel(const double* s, const double* v, const double* dot_partials,
                                                 unsigned dot_blocks, double ys, double reg, double* u, int N) {
  // Every block totals the few partials itself, in block order as the host
  // would: a launch that only totals them would cost more than the reads.
  __shared__ double totals[kLowRankSums];
  if (threadIdx.x == 0) {
    for (unsigned q = 0; q < kLowRankSums; ++q) totals[q] = partials_total(dot_partials, q, dot_blocks);
  }
  __syncthreads();
  // The same in every thread, and the same bits as a host computation.
  const double q = totals[0] / ys;
  const double c0 = ((1.0 / reg) + (totals[1] / ys)) * q - (totals[2] / ys);
  const double c1 = q;
  const double scale = -reg;
  for (unsigned k = device::grid_start(); k < static_cast<unsigned>(N); k += device::grid_stride()) {
    u[k] = ((s[k] * c0 - v[k] * c1) + u[k]) * scale;
  }
}

void launch_low_rank_search_direc(double* u, const double* v, const double* grad, const double* y, const double* s,
                                  double ys, double reg, int N, double* scratch, cudaStream_t stream) {
  const unsigned blocks =
      device::launch_on_vector_grid(low_rank_dot_products_kernel, N, stream, s, grad, y, v, u, scratch,
                                    scratch + reduction_slots(1), scratch + reduction_slots(2), N);
  if (blocks == 0) return;
  device::launch_on_vector_grid(apply_low_rank_correction_kernel, N, stream, s, v, scratch, blocks, ys, reg, u, N);
}

}  // namespace quelm
