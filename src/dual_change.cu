#include "dual_change.h"

#include <algorithm>
#include <cmath>

#include "block_reduce.h"
#include "device_check.h"
#include "mapped_partials.h"

using quelm::mapped_device_address;
using quelm::sum_in_block_order;
using quelm::device::block_sum;
using quelm::device::grid_start;
using quelm::device::grid_stride;
using quelm::device::kMaxVectorBlocks;
using quelm::device::kVectorBlock;
using quelm::device::vector_blocks;

namespace {

constexpr unsigned kAlphaArea = 0;
constexpr unsigned kBetaArea = kMaxVectorBlocks;
constexpr unsigned kShiftSlot = 2 * kMaxVectorBlocks;

// A plain difference would be -inf - -inf = NaN for a zero weight's entry
// and would poison the test.
__device__ __forceinline__ double entry_change(double x, double y) { return x == y ? 0.0 : x - y; }

__global__ void change_sums_kernel(const double* alpha, const double* alpha_prev, int n, const double* beta,
                                   const double* beta_prev, int m, double* sums) {
  __shared__ double slots[32];
  double da = 0.0;
  double db = 0.0;
  for (unsigned i = grid_start(); i < static_cast<unsigned>(n); i += grid_stride()) da += entry_change(alpha[i], alpha_prev[i]);
  for (unsigned j = grid_start(); j < static_cast<unsigned>(m); j += grid_stride()) db += entry_change(beta[j], beta_prev[j]);
  da = block_sum(da, slots);
  db = block_sum(db, slots);
  if (threadIdx.x == 0) {
    sums[kAlphaArea + blockIdx.x] = da;
    sums[kBetaArea + blockIdx.x] = db;
  }
}

__global__ void best_shift_kernel(double* sums, unsigned blocks, int n, int m) {
  if (threadIdx.x != 0 || blockIdx.x != 0) return;
  double da = 0.0;
  double db = 0.0;
  for (unsigned b = 0; b < blocks; ++b) {
    da += sums[kAlphaArea + b];
    db += sums[kBetaArea + b];
  }
  sums[kShiftSlot] = (db - da) / static_cast<double>(n + m);
}

__global__ void shifted_squares_kernel(const double* alpha, const double* alpha_prev, int n, const double* beta,
                                       const double* beta_prev, int m, const double* shift, double* partials) {
  __shared__ double slots[32];
  const double t = *shift;
  double squares = 0.0;
  for (unsigned i = grid_start(); i < static_cast<unsigned>(n); i += grid_stride()) {
    const double d = entry_change(alpha[i], alpha_prev[i]) + t;
    squares = fma(d, d, squares);
  }
  for (unsigned j = grid_start(); j < static_cast<unsigned>(m); j += grid_stride()) {
    const double d = entry_change(beta[j], beta_prev[j]) - t;
    squares = fma(d, d, squares);
  }
  squares = block_sum(squares, slots);
  if (threadIdx.x == 0) partials[blockIdx.x] = squares;
}

}  // namespace

DualChange::DualChange(int n, int m)
    : n_(n), m_(m), sums_(kShiftSlot + 1), squares_(kMaxVectorBlocks) {}

double DualChange::measure(const double* alpha, const double* beta, const double* alpha_prev,
                           const double* beta_prev, cudaStream_t stream) {
  const unsigned blocks = vector_blocks(std::max(n_, m_));
  double* sums = sums_.data();
  launch(change_sums_kernel, dim3(blocks), dim3(kVectorBlock), 0, stream, alpha, alpha_prev, n_, beta, beta_prev, m_,
         sums);
  CUDA_CHECK_LAUNCH();
  launch(best_shift_kernel, dim3(1), dim3(1), 0, stream, sums, blocks, n_, m_);
  CUDA_CHECK_LAUNCH();
  launch(shifted_squares_kernel, dim3(blocks), dim3(kVectorBlock), 0, stream, alpha, alpha_prev, n_, beta, beta_prev,
         m_, static_cast<const double*>(sums + kShiftSlot), mapped_device_address(squares_.host_data()));
  CUDA_CHECK_LAUNCH();
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return std::sqrt(sum_in_block_order(squares_.host_data(), blocks));
}
