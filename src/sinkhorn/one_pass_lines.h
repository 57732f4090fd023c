// The bodies of the one-pass half-step kernels (one_pass_half_steps.h) over
// one problem's arrays, so that the kernels of one problem and those of a
// batch (sinkhorn_batch.h), which only offset the arrays by the problem
// their block serves, add in the same order and give the same bits.
//
// Device code: include from .cu sources only.
#pragma once

#include <cstddef>

#include "device/block_reduce.h"
#include "device/device_runtime.h"
#include "sinkhorn/one_pass_half_steps.h"

namespace quelm::one_pass {

// The log-sum-exp of the exponents seen so far: mu + log(s).
struct OnlineLogSumExp {
  double mu = -INFINITY;
  double s = 0.0;

  __device__ __forceinline__ void add(double x) {
    if (x > mu) {
      // exp(-inf) is 0, so the first finite exponent starts the sum at 1.
      s = fma(s, exp(mu - x), 1.0);
      mu = x;
    } else if (x != -INFINITY) {
      s += exp(x - mu);  // a NaN exponent lands here and stays in s
    }
  }
};

// A partial sum s taken relative to mu_part, relative to mu >= mu_part. A
// part that saw no finite exponent adds nothing, also when mu is -inf.
__device__ __forceinline__ double rescaled(double mu_part, double s_part, double mu) {
  return s_part == 0.0 ? 0.0 : s_part * exp(mu_part - mu);
}

// A zero weight's potential is -inf whatever its line holds, also when none
// of its costs is finite (-inf - -inf would be NaN). `log_sum` is the line's
// log-sum-exp, mu + log(s).
__device__ __forceinline__ double half_step_of_log_sum(double log_w, double log_sum, double reg) {
  return log_w == -INFINITY ? -INFINITY : reg * (log_w - log_sum);
}
__device__ __forceinline__ double half_step_value(double log_w, double mu, double s, double reg) {
  return half_step_of_log_sum(log_w, mu + log(s), reg);
}

// The rows of blockIdx.x, blockIdx.x + gridDim.x, ... of `costs` (a cost
// source, cost_source.h); `slots` is the block's dynamic shared memory, one
// double per thread. `beta` is indexed as an array (a pointer, or a block
// read relaxed). Thread 0 calls on_row(i, alpha_i) after writing each row's
// value, in row order.
template <class Costs, class Potential, class OnRow>
__device__ __forceinline__ void alpha_rows(const Costs& costs, const Potential& beta, const double* log_a,
                                           double* alpha, double reg, int n, int m, double* slots, OnRow on_row) {
  for (unsigned i = blockIdx.x; i < static_cast<unsigned>(n); i += gridDim.x) {
    const auto row = costs.row(i);
    OnlineLogSumExp line;
    for (unsigned j = threadIdx.x; j < static_cast<unsigned>(m); j += blockDim.x) line.add((beta[j] - row(j)) / reg);
    const double mu = device::block_tree_reduce(line.mu, slots, device::MaxIgnoringNaN{});
    const double s = device::block_tree_reduce(rescaled(line.mu, line.s, mu), slots, device::Sum{});
    if (threadIdx.x == 0) {
      const double value = half_step_value(log_a[i], mu, s, reg);
      alpha[i] = value;
      on_row(i, value);
    }
  }
}

// Partial (mu, s) of rows of chunk `chunk` of `chunks` for the column tiles
// of blockIdx.x, blockIdx.x + gridDim.x, ...; the lanes' slots are the
// block's shared arrays. `alpha` is indexed as an array, as `beta` above.
template <class Costs, class Potential>
__device__ __forceinline__ void beta_partial_tiles(const Costs& costs, const Potential& alpha, double reg, int n, int m,
                                                   int chunk_rows, unsigned chunk, unsigned chunks, double* partials,
                                                   double (*lane_mu)[kColumnTile], double (*lane_s)[kColumnTile]) {
  const RowRange range = chunk_row_range(chunk, chunk_rows, n);
  const unsigned lane = threadIdx.y;
  const unsigned column = threadIdx.x;
  for (unsigned tile = blockIdx.x; tile * kColumnTile < static_cast<unsigned>(m); tile += gridDim.x) {
    const unsigned j = tile * kColumnTile + column;
    OnlineLogSumExp part;
    if (j < static_cast<unsigned>(m)) {
      const auto costs_of_j = costs.column(j);
      // Unsigned: i + kColumnLanes stays below 2^32 for any end below 2^31.
      for (unsigned i = range.first + lane; i < range.end; i += kColumnLanes) {
        part.add((alpha[i] - costs_of_j(i)) / reg);
      }
    }
    lane_mu[lane][column] = part.mu;
    lane_s[lane][column] = part.s;
    __syncthreads();
    if (lane == 0 && j < static_cast<unsigned>(m)) {
      double mu = -INFINITY;
      for (unsigned l = 0; l < kColumnLanes; ++l) mu = fmax(mu, lane_mu[l][column]);
      double s = 0.0;
      for (unsigned l = 0; l < kColumnLanes; ++l) s += rescaled(lane_mu[l][column], lane_s[l][column], mu);
      partials[static_cast<std::size_t>(chunk) * m + j] = mu;
      partials[static_cast<std::size_t>(chunks + chunk) * m + j] = s;
    }
    // The next tile overwrites the lanes' slots.
    __syncthreads();
  }
}

// Column j's (mu, s) from its chunks' partials.
__device__ __forceinline__ OnlineLogSumExp combined_chunks(const double* partials, int chunks, int m, unsigned j) {
  const double* part_mu = partials;
  const double* part_s = partials + static_cast<std::size_t>(chunks) * m;
  OnlineLogSumExp line;
  for (int c = 0; c < chunks; ++c) line.mu = fmax(line.mu, part_mu[static_cast<std::size_t>(c) * m + j]);
  for (int c = 0; c < chunks; ++c) {
    line.s +=
        rescaled(part_mu[static_cast<std::size_t>(c) * m + j], part_s[static_cast<std::size_t>(c) * m + j], line.mu);
  }
  return line;
}

// Column j's half-step from its chunks' partial (mu, s).
__device__ __forceinline__ double combined_column(const double* partials, int chunks, const double* log_b, double reg,
                                                  int m, unsigned j) {
  const OnlineLogSumExp line = combined_chunks(partials, chunks, m, j);
  return half_step_value(log_b[j], line.mu, line.s, reg);
}

// The columns of the grid-stride loop over x.
__device__ __forceinline__ void beta_combine_columns(const double* partials, int chunks, const double* log_b,
                                                     double* beta, double reg, int m) {
  for (unsigned j = device::grid_start(); j < static_cast<unsigned>(m); j += device::grid_stride()) {
    beta[j] = combined_column(partials, chunks, log_b, reg, m, j);
  }
}

}  // namespace quelm::one_pass
