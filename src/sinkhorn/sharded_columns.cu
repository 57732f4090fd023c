#include "sinkhorn/sharded_columns.h"

#include "device/block_reduce.h"
#include "device/device_check.h"
#include "device/device_reduction.h"
#include "sinkhorn/fused_half_step_lines.h"
#include "sinkhorn/one_pass_lines.h"

namespace quelm {

namespace {

// Column j's log-sum-exp over every rank's rows from the ranks' own, each
// taken as a part (mu, s) = (its value, 1), or no part where it is -inf.
__device__ __forceinline__ double ranks_log_sum(const double* rank_log_sums, int ranks, int m, unsigned j) {
  double mu = -INFINITY;
  for (int r = 0; r < ranks; ++r) mu = fmax(mu, rank_log_sums[static_cast<std::size_t>(r) * m + j]);
  double s = 0.0;
  for (int r = 0; r < ranks; ++r) {
    const double part = rank_log_sums[static_cast<std::size_t>(r) * m + j];
    s += one_pass::rescaled(part, part == -INFINITY ? 0.0 : 1.0, mu);
  }
  return mu + log(s);
}

}  // namespace

__global__ void ranks_beta_combine_kernel(const double* rank_log_sums, int ranks, const double* log_b, double* beta,
                                          double reg, int m, RelaxationChange change, ColumnMeasure measure) {
  fused::beta_combine_with(
      [&](unsigned j) {
        return one_pass::half_step_of_log_sum(log_b[j], ranks_log_sum(rank_log_sums, ranks, m, j), reg);
      },
      beta, reg, m, change, measure);
}

ShardedColumns::ShardedColumns(RankCollectives& collectives, int total_rows, int m, cudaStream_t stream)
    : collectives_(collectives),
      total_rows_(total_rows),
      m_(m),
      local_log_sums_(static_cast<std::size_t>(m), stream),
      ranks_log_sums_(static_cast<std::size_t>(collectives.ranks()) * static_cast<std::size_t>(m), stream),
      no_column_weights_(collectives.rank() == 0 ? 0 : static_cast<std::size_t>(m), stream),
      exchange_(static_cast<std::size_t>(kMaxBatch) * kMeasureSums, stream) {
  if (no_column_weights_.size() > 0) {
    CUDA_CHECK(cudaMemsetAsync(no_column_weights_.data(), 0, no_column_weights_.size() * sizeof(double), stream));
  }
}

unsigned ShardedColumns::reduction_blocks() const { return sweep_reduction_blocks(total_rows_, m_); }

template <class Costs>
void ShardedColumns::beta(const OnePassHalfSteps& half_steps, const Costs& costs, const RelaxedRead& alpha,
                          const double* log_b, double* out, double reg, const RelaxationChange& change,
                          const ColumnMeasure& measure, cudaStream_t stream) {
  half_steps.column_log_sums(costs, alpha, local_log_sums_.data(), reg, stream);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  collectives_.all_gather(local_log_sums_.data(), ranks_log_sums_.data(), static_cast<std::size_t>(m_));
  ColumnMeasure rank_measure = measure;
  if (no_column_weights_.size() > 0) rank_measure.b = no_column_weights_.data();
  launch(ranks_beta_combine_kernel, dim3(reduction_blocks()), dim3(device::kVectorBlock), 0, stream,
         ranks_log_sums_.data(), collectives_.ranks(), log_b, out, reg, m_, change, rank_measure);
  CUDA_CHECK_LAUNCH();
}

void ShardedColumns::sum_row_change(double* totals, cudaStream_t stream) {
  // The totals lie an area apart (device_reduction.h); the collective takes
  // one contiguous array.
  for (unsigned q = 0; q < kRelaxationSums; ++q) {
    CUDA_CHECK(cudaMemcpyAsync(exchange_.data() + q, totals + reduction_slots(q), sizeof(double),
                               cudaMemcpyDeviceToDevice, stream));
  }
  CUDA_CHECK(cudaStreamSynchronize(stream));
  collectives_.all_reduce_sum(exchange_.data(), kRelaxationSums);
  for (unsigned q = 0; q < kRelaxationSums; ++q) {
    CUDA_CHECK(cudaMemcpyAsync(totals + reduction_slots(q), exchange_.data() + q, sizeof(double),
                               cudaMemcpyDeviceToDevice, stream));
  }
}

void ShardedColumns::sum_measures(std::array<double, kMeasureSums>* sums, int count, cudaStream_t stream) {
  const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(*sums);
  CUDA_CHECK(cudaMemcpyAsync(exchange_.data(), sums, bytes, cudaMemcpyHostToDevice, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  collectives_.all_reduce_sum(exchange_.data(), static_cast<std::size_t>(count) * kMeasureSums);
  CUDA_CHECK(cudaMemcpyAsync(sums, exchange_.data(), bytes, cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
}

template void ShardedColumns::beta(const OnePassHalfSteps&, const DenseCosts&, const RelaxedRead&, const double*,
                                   double*, double, const RelaxationChange&, const ColumnMeasure&, cudaStream_t);
template void ShardedColumns::beta(const OnePassHalfSteps&, const PointCloudCosts&, const RelaxedRead&, const double*,
                                   double*, double, const RelaxationChange&, const ColumnMeasure&, cudaStream_t);

}  // namespace quelm
