#include "sinkhorn_splr_kernel_low_rank.h"

#include "device_check.h"

using quelm::device::block_sum;
using quelm::device::grid_start;
using quelm::device::grid_stride;
using quelm::device::kMaxVectorBlocks;
using quelm::device::kVectorBlock;
using quelm::device::vector_blocks;

// Sums are accumulated with explicit fused multiply-adds, which nvcc would
// form on its own: both device builds then give the same bits.
__global__ void search_direc_dot_kernel(const double* s, const double* g, const double* y, const double* v,
                                        const double* u, double* sg_parts, double* yv_parts, double* yu_parts,
                                        int N) {
  __shared__ double slots[32];
  double sg = 0.0;
  double yv = 0.0;
  double yu = 0.0;
  for (unsigned k = grid_start(); k < static_cast<unsigned>(N); k += grid_stride()) {
    sg = fma(s[k], g[k], sg);
    yv = fma(y[k], v[k], yv);
    yu = fma(y[k], u[k], yu);
  }
  sg = block_sum(sg, slots);
  yv = block_sum(yv, slots);
  yu = block_sum(yu, slots);
  if (threadIdx.x == 0) {
    sg_parts[blockIdx.x] = sg;
    yv_parts[blockIdx.x] = yv;
    yu_parts[blockIdx.x] = yu;
  }
}

__global__ void low_rank_coefficients_kernel(const double* sg_parts, const double* yv_parts, const double* yu_parts,
                                             unsigned blocks, double ys, double reg, double* coefficients) {
  if (threadIdx.x != 0 || blockIdx.x != 0) return;
  double sg = 0.0;
  double yv = 0.0;
  double yu = 0.0;
  for (unsigned b = 0; b < blocks; ++b) {
    sg += sg_parts[b];
    yv += yv_parts[b];
    yu += yu_parts[b];
  }
  const double q = sg / ys;
  coefficients[0] = ((1.0 / reg) + (yv / ys)) * q - (yu / ys);
  coefficients[1] = q;
}

__global__ void update_direc_kernel(const double* s, const double* v, const double* coefficients, double* u, int N) {
  const double c0 = coefficients[0];
  const double c1 = coefficients[1];
  for (unsigned k = grid_start(); k < static_cast<unsigned>(N); k += grid_stride()) {
    u[k] = (s[k] * c0 - v[k] * c1) + u[k];
  }
}

void launch_low_rank_search_direc(double* u, const double* v, const double* grad, const double* y, const double* s,
                                  double ys, double reg, int N, double* scratch, cudaStream_t stream) {
  const unsigned blocks = vector_blocks(N);
  if (blocks == 0) return;
  double* sg_parts = scratch;
  double* yv_parts = scratch + kMaxVectorBlocks;
  double* yu_parts = scratch + 2 * kMaxVectorBlocks;
  double* coefficients = scratch + 3 * kMaxVectorBlocks;
  launch(search_direc_dot_kernel, dim3(blocks), dim3(kVectorBlock), 0, stream, s, grad, y, v, u, sg_parts, yv_parts,
         yu_parts, N);
  CUDA_CHECK_LAUNCH();
  launch(low_rank_coefficients_kernel, dim3(1), dim3(1), 0, stream, sg_parts, yv_parts, yu_parts, blocks, ys, reg,
         coefficients);
  CUDA_CHECK_LAUNCH();
  launch(update_direc_kernel, dim3(blocks), dim3(kVectorBlock), 0, stream, s, v, coefficients, u, N);
  CUDA_CHECK_LAUNCH();
}
