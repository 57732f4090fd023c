#include "sinkhorn/dual_change.h"

#include <algorithm>
#include <cmath>

#include "device/block_reduce.h"
#include "device/device_check.h"
#include "device/device_reduction.h"

namespace quelm {

namespace {

constexpr unsigned kAlphaSum = 0;
constexpr unsigned kBetaSum = 1;
constexpr unsigned kChangeSums = 2;

// A plain difference would be -inf - -inf = NaN for a zero weight's entry
// and would poison the test.
__device__ __forceinline__ double entry_change(double x, double y) { return x == y ? 0.0 : x - y; }

__global__ void change_sums_kernel(const double* alpha, const double* alpha_prev, int n, const double* beta,
                                   const double* beta_prev, int m, double* sums) {
  __shared__ double slots[32];
  double da = 0.0;
  double db = 0.0;
  for (unsigned i = device::grid_start(); i < static_cast<unsigned>(n); i += device::grid_stride())
    da += entry_change(alpha[i], alpha_prev[i]);
  for (unsigned j = device::grid_start(); j < static_cast<unsigned>(m); j += device::grid_stride())
    db += entry_change(beta[j], beta_prev[j]);
  da = device::block_sum(da, slots);
  db = device::block_sum(db, slots);
  if (threadIdx.x == 0) {
    store_block_partial(sums, kAlphaSum, da);
    store_block_partial(sums, kBetaSum, db);
  }
}

__global__ void shifted_squares_kernel(const double* alpha, const double* alpha_prev, int n, const double* beta,
                                       const double* beta_prev, int m, const double* change_totals, double* partials) {
  __shared__ double slots[32];
  // The best shift of the invariance, the same in every thread.
  const double t = (change_totals[kBetaSum] - change_totals[kAlphaSum]) / static_cast<double>(n + m);
  double squares = 0.0;
  for (unsigned i = device::grid_start(); i < static_cast<unsigned>(n); i += device::grid_stride()) {
    const double d = entry_change(alpha[i], alpha_prev[i]) + t;
    squares = fma(d, d, squares);
  }
  for (unsigned j = device::grid_start(); j < static_cast<unsigned>(m); j += device::grid_stride()) {
    const double d = entry_change(beta[j], beta_prev[j]) - t;
    squares = fma(d, d, squares);
  }
  squares = device::block_sum(squares, slots);
  if (threadIdx.x == 0) store_block_partial(partials, 0, squares);
}

}  // namespace

DualChange::DualChange(int n, int m, cudaStream_t stream)
    : n_(n), m_(m), sums_(device_reduction_slots(kChangeSums), stream), squares_(reduction_slots(1), stream) {}

double DualChange::measure(const double* alpha, const double* beta, const double* alpha_prev, const double* beta_prev,
                           cudaStream_t stream) {
  const int items = std::max(n_, m_);
  double* sums = sums_.data();
  const unsigned blocks = device::launch_on_vector_grid(change_sums_kernel, items, stream, alpha, alpha_prev, n_, beta,
                                                        beta_prev, m_, sums);
  queue_device_totals(sums, kChangeSums, blocks, stream);
  device::launch_on_vector_grid(shifted_squares_kernel, items, stream, alpha, alpha_prev, n_, beta, beta_prev, m_,
                                device_totals(sums, kChangeSums), mapped_device_address(squares_.host_data()));
  return std::sqrt(wait_for_totals<1>(squares_.host_data(), blocks, stream)[0]);
}

}  // namespace quelm
