#include "sinkhorn_splr_kernel_low_rank.h"

#include <cmath>

#include "device_check.h"
#include "block_reduce.h"

using quelm::device::block_sum;
using quelm::device::grid_start;
using quelm::device::grid_stride;
using quelm::device::vector_blocks;

namespace {

constexpr unsigned kBlock = 256;
constexpr int kSlots = 256;  // partials per reduced quantity

// Unsigned counters: k + stride stays below 2^32 for any int N.

double* device_alias(double* host_partials) {
  double* device = nullptr;
  CUDA_CHECK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&device), host_partials, 0));
  return device;
}

double sum_parts(const double* parts, unsigned blocks) {
  double sum = 0.0;
  for (unsigned b = 0; b < blocks; ++b) sum += parts[b];
  return sum;
}

}  // namespace

// Sums are accumulated with explicit fused multiply-adds, which nvcc would
// form on its own: both device builds then give the same bits.
__global__ void low_rank_fused_kernel(const double* grad, const double* grad_prev, const double* x,
                                      const double* x_prev, double* y, double* s, double* ys_parts,
                                      double* yy_parts, int N) {
  __shared__ double slots[32];
  double ys = 0.0;
  double yy = 0.0;
  for (unsigned k = grid_start(); k < static_cast<unsigned>(N); k += grid_stride()) {
    const double yk = grad[k] - grad_prev[k];
    const double sk = x[k] - x_prev[k];
    y[k] = yk;
    s[k] = sk;
    ys = fma(yk, sk, ys);
    yy = fma(yk, yk, yy);
  }
  ys = block_sum(ys, slots);
  yy = block_sum(yy, slots);
  if (threadIdx.x == 0) {
    ys_parts[blockIdx.x] = ys;
    yy_parts[blockIdx.x] = yy;
  }
}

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

__global__ void update_direc_kernel(const double* s, const double* v, double c0, double c1, double* u, int N) {
  for (unsigned k = grid_start(); k < static_cast<unsigned>(N); k += grid_stride()) {
    u[k] = (s[k] * c0 - v[k] * c1) + u[k];
  }
}

void launch_low_rank(const double* grad, const double* grad_prev, const double* x, const double* x_prev, double* y,
                     double* s, double& ys, double& yy, int N, double* host_partials, cudaStream_t stream) {
  ys = 0.0;
  yy = 0.0;
  const unsigned blocks = vector_blocks(N);
  if (blocks == 0) return;
  double* parts = device_alias(host_partials);
  launch(low_rank_fused_kernel, dim3(blocks), dim3(kBlock), 0, stream, grad, grad_prev, x, x_prev, y, s, parts,
         parts + kSlots, N);
  CUDA_CHECK_LAUNCH();
  CUDA_CHECK(cudaStreamSynchronize(stream));
  ys = sum_parts(host_partials, blocks);
  yy = sum_parts(host_partials + kSlots, blocks);
}

void launch_low_rank_search_direc(double* u, const double* v, const double* grad, const double* y, const double* s,
                                  double ys, double reg, int N, double* host_partials, cudaStream_t stream) {
  const unsigned blocks = vector_blocks(N);
  if (blocks == 0) return;
  double* parts = device_alias(host_partials);
  launch(search_direc_dot_kernel, dim3(blocks), dim3(kBlock), 0, stream, s, grad, y, v, u, parts, parts + kSlots,
         parts + 2 * kSlots, N);
  CUDA_CHECK_LAUNCH();
  CUDA_CHECK(cudaStreamSynchronize(stream));
  const double sg = sum_parts(host_partials, blocks);
  const double yv = sum_parts(host_partials + kSlots, blocks);
  const double yu = sum_parts(host_partials + 2 * kSlots, blocks);
  const double q = sg / ys;
  const double c1 = q;
  const double c0 = ((1.0 / reg) + (yv / ys)) * q - (yu / ys);
  launch(update_direc_kernel, dim3(blocks), dim3(kBlock), 0, stream, s, v, c0, c1, u, N);
  CUDA_CHECK_LAUNCH();
}
