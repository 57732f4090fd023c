#include "sinkhorn/one_pass_half_steps.h"

#include <algorithm>
#include <cstddef>

#include "device/block_budget.h"
#include "device/block_reduce.h"
#include "device/device_check.h"
#include "sinkhorn/fused_half_step_lines.h"
#include "sinkhorn/half_step_block.h"

namespace quelm {

namespace {

// Fewer rows per chunk would spend more on combining partials than on M.
constexpr unsigned kMinChunkRows = 64;

}  // namespace

namespace {

template <class Costs>
__device__ __forceinline__ void alpha_kernel_body(const Costs& costs, const RelaxedRead& beta, const double* log_a,
                                                  double* alpha, double reg, int n, int m,
                                                  const RowRelaxationChange& change) {
  QUELM_DYNAMIC_SHARED(double, slots);
  __shared__ bool keeps_objective;
  __shared__ bool last_block;
  fused::alpha_rows(costs, beta, log_a, alpha, reg, n, m, slots, change, keeps_objective, last_block);
}

template <class Costs>
__device__ __forceinline__ void beta_partials_kernel_body(const Costs& costs, const RelaxedRead& alpha, double reg,
                                                          int n, int m, int chunk_rows, double* partials) {
  __shared__ double lane_mu[kColumnLanes][kColumnTile];
  __shared__ double lane_s[kColumnLanes][kColumnTile];
  __shared__ bool keeps_objective;
  fused::beta_partial_tiles(costs, alpha, reg, n, m, chunk_rows, blockIdx.y, gridDim.y, partials, lane_mu, lane_s,
                            keeps_objective);
}

}  // namespace

__global__ void one_pass_alpha_kernel(DenseCosts costs, RelaxedRead beta, const double* log_a, double* alpha,
                                      double reg, int n, int m, RowRelaxationChange change) {
  alpha_kernel_body(costs, beta, log_a, alpha, reg, n, m, change);
}

__global__ void point_cloud_alpha_kernel(PointCloudCosts costs, RelaxedRead beta, const double* log_a, double* alpha,
                                         double reg, int n, int m, RowRelaxationChange change) {
  alpha_kernel_body(costs, beta, log_a, alpha, reg, n, m, change);
}

__global__ void one_pass_beta_partials_kernel(DenseCosts costs, RelaxedRead alpha, double reg, int n, int m,
                                              int chunk_rows, double* partials) {
  beta_partials_kernel_body(costs, alpha, reg, n, m, chunk_rows, partials);
}

__global__ void point_cloud_beta_partials_kernel(PointCloudCosts costs, RelaxedRead alpha, double reg, int n, int m,
                                                 int chunk_rows, double* partials) {
  beta_partials_kernel_body(costs, alpha, reg, n, m, chunk_rows, partials);
}

__global__ void one_pass_beta_combine_kernel(const double* partials, int chunks, const double* log_b, double* beta,
                                             double reg, int m, RelaxationChange change, ColumnMeasure measure) {
  fused::beta_combine(partials, chunks, log_b, beta, reg, m, change, measure);
}

__global__ void one_pass_column_log_sums_kernel(const double* partials, int chunks, double* log_sums, int m) {
  for (unsigned j = device::grid_start(); j < static_cast<unsigned>(m); j += device::grid_stride()) {
    const one_pass::OnlineLogSumExp line = one_pass::combined_chunks(partials, chunks, m, j);
    log_sums[j] = line.mu + log(line.s);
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
  g.combine_grid = sweep_reduction_blocks(n, m);
  return g;
}

unsigned sweep_reduction_blocks(int n, int m) { return device::vector_blocks(std::max(n, m)); }

OnePassHalfSteps::OnePassHalfSteps(int n, int m, cudaStream_t stream)
    : n_(n),
      m_(m),
      stream_(stream),
      geometry_(one_pass_geometry(n, m, block_budget())),
      partials_(2 * static_cast<std::size_t>(geometry_.chunks.count) * static_cast<std::size_t>(m), stream),
      row_change_partials_(2 * static_cast<std::size_t>(geometry_.alpha_grid), stream),
      row_change_arrivals_(1, stream) {
  CUDA_CHECK(cudaMemsetAsync(row_change_arrivals_.data(), 0, sizeof(unsigned), stream));
}

namespace {

// The half-step kernels of each cost source.
template <class Costs>
struct HalfStepKernels;
template <>
struct HalfStepKernels<DenseCosts> {
  static constexpr auto alpha = one_pass_alpha_kernel;
  static constexpr auto beta_partials = one_pass_beta_partials_kernel;
};
template <>
struct HalfStepKernels<PointCloudCosts> {
  static constexpr auto alpha = point_cloud_alpha_kernel;
  static constexpr auto beta_partials = point_cloud_beta_partials_kernel;
};

}  // namespace

template <class Costs>
void OnePassHalfSteps::alpha(const Costs& costs, const double* beta, const double* log_a, double* out,
                             double reg) const {
  alpha(costs, RelaxedRead{beta}, log_a, out, reg, RelaxationChange{}, stream_);
}

template <class Costs>
void OnePassHalfSteps::beta(const Costs& costs, const double* alpha, const double* log_b, double* out,
                            double reg) const {
  beta(costs, RelaxedRead{alpha}, log_b, out, reg, RelaxationChange{}, ColumnMeasure{}, stream_);
}

template <class Costs>
void OnePassHalfSteps::alpha(const Costs& costs, const RelaxedRead& beta, const double* log_a, double* out, double reg,
                             const RelaxationChange& change, cudaStream_t stream) const {
  const OnePassGeometry& g = geometry_;
  RowRelaxationChange row_change{};
  if (change.partials != nullptr) {
    row_change = RowRelaxationChange{change.current,  change.weight,
                                     change.omega,    row_change_partials_.data(),
                                     change.partials, row_change_arrivals_.data()};
  }
  launch(HalfStepKernels<Costs>::alpha, dim3(g.alpha_grid), dim3(g.alpha_block), g.alpha_block * sizeof(double), stream,
         costs, beta, log_a, out, reg, n_, m_, row_change);
  CUDA_CHECK_LAUNCH();
}

template <class Costs>
void OnePassHalfSteps::beta(const Costs& costs, const RelaxedRead& alpha, const double* log_b, double* out, double reg,
                            const RelaxationChange& change, const ColumnMeasure& measure, cudaStream_t stream) const {
  const OnePassGeometry& g = geometry_;
  launch(HalfStepKernels<Costs>::beta_partials, dim3(g.beta_grid, static_cast<unsigned>(g.chunks.count)),
         dim3(kColumnTile, kColumnLanes), 0, stream, costs, alpha, reg, n_, m_, g.chunks.rows, partials_.data());
  CUDA_CHECK_LAUNCH();
  launch(one_pass_beta_combine_kernel, dim3(g.combine_grid), dim3(device::kVectorBlock), 0, stream, partials_.data(),
         g.chunks.count, log_b, out, reg, m_, change, measure);
  CUDA_CHECK_LAUNCH();
}

template <class Costs>
void OnePassHalfSteps::column_log_sums(const Costs& costs, const RelaxedRead& alpha, double* log_sums, double reg,
                                       cudaStream_t stream) const {
  const OnePassGeometry& g = geometry_;
  launch(HalfStepKernels<Costs>::beta_partials, dim3(g.beta_grid, static_cast<unsigned>(g.chunks.count)),
         dim3(kColumnTile, kColumnLanes), 0, stream, costs, alpha, reg, n_, m_, g.chunks.rows, partials_.data());
  CUDA_CHECK_LAUNCH();
  device::launch_on_vector_grid(one_pass_column_log_sums_kernel, m_, stream, partials_.data(), g.chunks.count, log_sums,
                                m_);
}

#define QUELM_HALF_STEPS_OF(Costs)                                                                                 \
  template void OnePassHalfSteps::alpha(const Costs&, const double*, const double*, double*, double) const;        \
  template void OnePassHalfSteps::beta(const Costs&, const double*, const double*, double*, double) const;         \
  template void OnePassHalfSteps::alpha(const Costs&, const RelaxedRead&, const double*, double*, double,          \
                                        const RelaxationChange&, cudaStream_t) const;                              \
  template void OnePassHalfSteps::beta(const Costs&, const RelaxedRead&, const double*, double*, double,           \
                                       const RelaxationChange&, const ColumnMeasure&, cudaStream_t) const;         \
  template void OnePassHalfSteps::column_log_sums(const Costs&, const RelaxedRead&, double*, double, cudaStream_t) \
      const;
QUELM_HALF_STEPS_OF(DenseCosts)
QUELM_HALF_STEPS_OF(PointCloudCosts)
#undef QUELM_HALF_STEPS_OF

}  // namespace quelm
