// The column half-step of Sinkhorn over rows sharded between processes.
//
// Each rank holds a block of rows (of M, or of the points x with all of y),
// its part of a, all of b, its block of alpha and all of beta. A row
// half-step reads only its rank's rows and all of beta, so it is local. A
// column half-step needs every row: each rank takes its block's log-sum-exp
// of every column (OnePassHalfSteps::column_log_sums, one pass over its
// rows), the ranks exchange them with one all-gather of m doubles, and each
// rank combines the ranks' values as the chunks of one device are combined,
// the largest first. So beta is the same on every rank, bit for bit, and so
// is everything decided from it alone (its safeguard, Anderson's mix).
//
// Why an all-gather: an all-reduce of the maxima, then of the sums rescaled
// to them, is two collectives and moves 4 (R - 1) m / R doubles into each
// rank on a ring; the all-gather is one, and moves (R - 1) m. It moves less
// for up to 3 ranks, as much at 4, and costs one latency in place of two.
//
// The sums that span rows (the momentum's safeguard of alpha, the iterate's
// measure) are added up by each rank over its rows and summed over ranks
// with an all-reduce; the measure's column part, the same on every rank, is
// counted by rank 0 alone. Every rank then reads the same totals and takes
// the same decisions (sweep_schedule.h).
#pragma once

#include <array>
#include <cstddef>

#include "device/device_buffer.h"
#include "device/device_runtime.h"
#include "sinkhorn/half_step_riders.h"
#include "sinkhorn/measure_batches.h"
#include "sinkhorn/one_pass_half_steps.h"
#include "sinkhorn/rank_collectives.h"
#include "sinkhorn/sinkhorn_acceleration_kernels.h"

namespace quelm {

// Column j's half-step from the ranks' log-sum-exps
// (rank_log_sums[r * m + j]), with the riders of the one-device
// combination (half_step_riders.h).
__global__ void ranks_beta_combine_kernel(const double* rank_log_sums, int ranks, const double* log_b, double* beta,
                                          double reg, int m, RelaxationChange change, ColumnMeasure measure);

class ShardedColumns {
 public:
  // A rank's block of the rows of a problem of `total_rows` rows and m
  // columns.
  ShardedColumns(RankCollectives& collectives, int total_rows, int m, cudaStream_t stream);

  // The grid of the sweep's reductions: that of the whole problem on every
  // rank, so that the ranks add the columns' sums alike.
  unsigned reduction_blocks() const;

  // The column half-step into `out`, as OnePassHalfSteps::beta over all the
  // ranks' rows; `measure` adds up this rank's rows (and rank 0 the
  // columns).
  template <class Costs>
  void beta(const OnePassHalfSteps& half_steps, const Costs& costs, const RelaxedRead& alpha, const double* log_b,
            double* out, double reg, const RelaxationChange& change, const ColumnMeasure& measure, cudaStream_t stream);

  // The totals of the row half-step's safeguard (RowRelaxationChange), in
  // place, summed over ranks.
  void sum_row_change(double* totals, cudaStream_t stream);

  // The measure sums of `count` sweeps (host memory), summed over ranks.
  void sum_measures(std::array<double, kMeasureSums>* sums, int count, cudaStream_t stream);

 private:
  RankCollectives& collectives_;
  int total_rows_;
  int m_;
  DeviceBuffer<double> local_log_sums_;     // m
  DeviceBuffer<double> ranks_log_sums_;     // ranks x m
  DeviceBuffer<double> no_column_weights_;  // m zeros: the columns of a measure on ranks past 0
  DeviceBuffer<double> exchange_;           // the sums of a batch's measures
};

}  // namespace quelm
