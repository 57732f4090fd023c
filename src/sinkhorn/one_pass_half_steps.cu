#include "sinkhorn/one_pass_half_steps.h"

#include <algorithm>
#include <cstddef>

#include "device/block_budget.h"
#include "device/block_reduce.h"
#include "device/device_check.h"
#include "sinkhorn/half_step_block.h"

namespace quelm {

namespace {

// Fewer rows per chunk would spend more on combining partials than on M.
constexpr unsigned kMinChunkRows = 64;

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

__device__ __forceinline__ double half_step_value(double log_w, double mu, double s, double reg) {
  return reg * (log_w - (mu + log(s)));
}

}  // namespace

__global__ void one_pass_alpha_kernel(const double* M, const double* beta, const double* log_a, double* alpha,
                                      double reg, int n, int m) {
  QUELM_DYNAMIC_SHARED(double, slots);
  for (unsigned i = blockIdx.x; i < static_cast<unsigned>(n); i += gridDim.x) {
    const double* row = M + static_cast<std::size_t>(i) * static_cast<std::size_t>(m);
    OnlineLogSumExp line;
    for (unsigned j = threadIdx.x; j < static_cast<unsigned>(m); j += blockDim.x) line.add((beta[j] - row[j]) / reg);
    const double mu = device::block_tree_reduce(line.mu, slots, device::MaxIgnoringNaN{});
    const double s = device::block_tree_reduce(rescaled(line.mu, line.s, mu), slots, device::Sum{});
    if (threadIdx.x == 0) alpha[i] = half_step_value(log_a[i], mu, s, reg);
  }
}

__global__ void one_pass_beta_partials_kernel(const double* M, const double* alpha, double reg, int n, int m,
                                              int chunk_rows, double* partials) {
  __shared__ double lane_mu[kColumnLanes][kColumnTile];
  __shared__ double lane_s[kColumnLanes][kColumnTile];
  const unsigned chunk = blockIdx.y;
  const unsigned chunks = gridDim.y;
  const RowRange range = chunk_row_range(chunk, chunk_rows, n);
  const unsigned lane = threadIdx.y;
  const unsigned column = threadIdx.x;
  for (unsigned tile = blockIdx.x; tile * kColumnTile < static_cast<unsigned>(m); tile += gridDim.x) {
    const unsigned j = tile * kColumnTile + column;
    OnlineLogSumExp part;
    if (j < static_cast<unsigned>(m)) {
      // Unsigned: i + kColumnLanes stays below 2^32 for any end below 2^31.
      for (unsigned i = range.first + lane; i < range.end; i += kColumnLanes) {
        part.add((alpha[i] - M[static_cast<std::size_t>(i) * static_cast<std::size_t>(m) + j]) / reg);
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

__global__ void one_pass_beta_combine_kernel(const double* partials, int chunks, const double* log_b, double* beta,
                                             double reg, int m) {
  using device::grid_start;
  using device::grid_stride;
  const double* part_mu = partials;
  const double* part_s = partials + static_cast<std::size_t>(chunks) * m;
  for (unsigned j = grid_start(); j < static_cast<unsigned>(m); j += grid_stride()) {
    double mu = -INFINITY;
    for (int c = 0; c < chunks; ++c) mu = fmax(mu, part_mu[static_cast<std::size_t>(c) * m + j]);
    double s = 0.0;
    for (int c = 0; c < chunks; ++c) {
      s += rescaled(part_mu[static_cast<std::size_t>(c) * m + j], part_s[static_cast<std::size_t>(c) * m + j], mu);
    }
    beta[j] = half_step_value(log_b[j], mu, s, reg);
  }
}

// Enough row chunks to give the device its block budget, none shorter than
// kMinChunkRows rows, all of one length but the last, none empty. The
// divisions round up as (x - 1) / d + 1, which cannot overflow for n near
// 2^31 as x + d - 1 would.
OnePassGeometry one_pass_geometry(int n, int m, unsigned block_budget) {
  OnePassGeometry g{};
  g.alpha_grid = std::min(static_cast<unsigned>(n), block_budget);
  g.alpha_block = half_step_block(m);
  g.column_tiles = (static_cast<unsigned>(m) - 1) / kColumnTile + 1;
  g.beta_grid = std::min(g.column_tiles, block_budget);
  const unsigned wanted = std::max(1u, block_budget / g.column_tiles);
  const unsigned most = (static_cast<unsigned>(n) - 1) / kMinChunkRows + 1;
  const int count = static_cast<int>(std::min(wanted, most));
  const int rows = (n - 1) / count + 1;
  g.chunks = ColumnChunks{(n - 1) / rows + 1, rows};
  g.combine_grid = device::vector_blocks(m);
  return g;
}

OnePassHalfSteps::OnePassHalfSteps(int n, int m, cudaStream_t stream)
    : n_(n),
      m_(m),
      stream_(stream),
      geometry_(one_pass_geometry(n, m, block_budget())),
      partials_(2 * static_cast<std::size_t>(geometry_.chunks.count) * static_cast<std::size_t>(m), stream) {}

void OnePassHalfSteps::alpha(const double* M, const double* beta, const double* log_a, double* out, double reg) const {
  const OnePassGeometry& g = geometry_;
  launch(one_pass_alpha_kernel, dim3(g.alpha_grid), dim3(g.alpha_block), g.alpha_block * sizeof(double), stream_, M,
         beta, log_a, out, reg, n_, m_);
  CUDA_CHECK_LAUNCH();
}

void OnePassHalfSteps::beta(const double* M, const double* alpha, const double* log_b, double* out, double reg) const {
  const OnePassGeometry& g = geometry_;
  launch(one_pass_beta_partials_kernel, dim3(g.beta_grid, static_cast<unsigned>(g.chunks.count)),
         dim3(kColumnTile, kColumnLanes), 0, stream_, M, alpha, reg, n_, m_, g.chunks.rows, partials_.data());
  CUDA_CHECK_LAUNCH();
  launch(one_pass_beta_combine_kernel, dim3(g.combine_grid), dim3(device::kVectorBlock), 0, stream_, partials_.data(),
         g.chunks.count, log_b, out, reg, m_);
  CUDA_CHECK_LAUNCH();
}

}  // namespace quelm
