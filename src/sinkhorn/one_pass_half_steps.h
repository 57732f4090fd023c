// Sinkhorn half-steps that read M once: the log-sum-exp of a line kept
// online, as a running maximum mu and a sum s of exp(x - mu) that is
// rescaled whenever the maximum grows. The exact half-steps of sinkhorn_bcd
// read M twice (the maximum, then the sum); on a GPU a half-step is bound by
// the reads of M, so this one costs half as much. Same results up to
// rounding.
//
//   alpha_i = reg * (log a_i - logsumexp_j((beta_j - M_ij) / reg))
//   beta_j  = reg * (log b_j - logsumexp_i((alpha_i - M_ij) / reg))
//
// A -inf potential (a zero weight's) leaves its entry out of the sum; a NaN
// anywhere in a line makes its result NaN, as in the two-pass half-steps.
//
// Rows are walked by one block each, its threads along the row (coalesced).
// Columns of the row-major M are walked by tiles of 32 adjacent columns, one
// thread per column and several threads down each column, so that a warp
// reads 32 consecutive doubles; the rows are split into chunks over a 2-D
// grid so that narrow problems still fill the device, and the chunks'
// partial (mu, s) are combined by a second, small kernel.
//
// M_ij may also be computed rather than read (a point-cloud cost source,
// cost_source.h): the same walk then reads only the points, and a half-step
// is bound by the arithmetic of its costs instead of the reads of M.
#pragma once

#include "device/device_buffer.h"
#include "device/device_runtime.h"
#include "sinkhorn/cost_source.h"
#include "sinkhorn/half_step_riders.h"

namespace quelm {

// The kernels of a stored M and those of point clouds (cost_source.h): one
// body each, kept apart by name so that a pass over the points is counted
// as its own.
__global__ void one_pass_alpha_kernel(DenseCosts costs, RelaxedRead beta, const double* log_a, double* alpha,
                                      double reg, int n, int m, RowRelaxationChange change);
__global__ void point_cloud_alpha_kernel(PointCloudCosts costs, RelaxedRead beta, const double* log_a, double* alpha,
                                         double reg, int n, int m, RowRelaxationChange change);
// Partial (mu, s) of rows [chunk * chunk_rows, (chunk + 1) * chunk_rows) of
// each column, for chunk = blockIdx.y; mu at partials[chunk * m + j], s at
// partials[(chunks + chunk) * m + j].
__global__ void one_pass_beta_partials_kernel(DenseCosts costs, RelaxedRead alpha, double reg, int n, int m,
                                              int chunk_rows, double* partials);
__global__ void point_cloud_beta_partials_kernel(PointCloudCosts costs, RelaxedRead alpha, double reg, int n, int m,
                                                 int chunk_rows, double* partials);
__global__ void one_pass_beta_combine_kernel(const double* partials, int chunks, const double* log_b, double* beta,
                                             double reg, int m, RelaxationChange change, ColumnMeasure measure);
// Column j's log-sum-exp over the chunks' rows, mu + log(s), into log_sums[j].
__global__ void one_pass_column_log_sums_kernel(const double* partials, int chunks, double* log_sums, int m);

// How the rows of each column are split between the blocks of a column
// half-step.
struct ColumnChunks {
  int count;
  int rows;  // per chunk; the last may have fewer
};

// Column tiles of the column half-step: a warp's width of adjacent columns,
// kColumnLanes threads down each.
constexpr unsigned kColumnTile = 32;
constexpr unsigned kColumnLanes = 8;

// Rows [first, end) of chunk `chunk` < chunks.count of n rows. Unsigned and
// ordered so that nothing wraps for any n below 2^31: first < n, and the end
// is first plus the rows left, at most n.
struct RowRange {
  unsigned first;
  unsigned end;
};
__host__ __device__ inline RowRange chunk_row_range(unsigned chunk, int chunk_rows, int n) {
  const unsigned first = chunk * static_cast<unsigned>(chunk_rows);
  const unsigned left = static_cast<unsigned>(n) - first;
  return RowRange{first, first + (left < static_cast<unsigned>(chunk_rows) ? left : static_cast<unsigned>(chunk_rows))};
}

// The grids of the half-steps of an n x m problem (n, m >= 1, n m and n + m
// below 2^31) on a device of `block_budget` blocks; host arithmetic only, so
// that the extreme shapes can be checked without a matrix.
struct OnePassGeometry {
  unsigned alpha_grid;   // blocks of the row half-step, one row each at a time
  unsigned alpha_block;  // its threads, along the row
  unsigned column_tiles;
  unsigned beta_grid;  // blocks across the column tiles, per row chunk
  ColumnChunks chunks;
  unsigned combine_grid;  // blocks of the chunks' combination: sweep_reduction_blocks
};
OnePassGeometry one_pass_geometry(int n, int m, unsigned block_budget);

// The vector grid (block_reduce.h) of the reductions of a sweep over its
// potentials, the relaxation's safeguard and the iterate's measure: that of
// the longer side, so that the column half-step's combination, which runs
// on it one column per thread, can carry them and still spread the rows of
// a tall problem over the device.
unsigned sweep_reduction_blocks(int n, int m);

// The half-steps of one n x m problem (n, m >= 1) on one stream, with the
// storage of the column chunks allocated once, stream-ordered on that
// stream, so that the sweeps allocate nothing.
class OnePassHalfSteps {
 public:
  OnePassHalfSteps(int n, int m, cudaStream_t stream);

  // Queue a half-step on the stream; no synchronisation. `costs` is a
  // DenseCosts or a PointCloudCosts (cost_source.h).
  template <class Costs>
  void alpha(const Costs& costs, const double* beta, const double* log_a, double* out, double reg) const;
  template <class Costs>
  void beta(const Costs& costs, const double* alpha, const double* log_b, double* out, double reg) const;
  // The same reading the other block relaxed (half_step_riders.h), each
  // adding up `change`'s safeguard sums (the row half-step's totals in
  // change.partials, as a one-block reduction's: read them with 1 block);
  // the column half-step also `measure`. Issued on `stream`, which is the
  // half-steps' own or one that captures for it (device/device_graph.h).
  template <class Costs>
  void alpha(const Costs& costs, const RelaxedRead& beta, const double* log_a, double* out, double reg,
             const RelaxationChange& change, cudaStream_t stream) const;
  template <class Costs>
  void beta(const Costs& costs, const RelaxedRead& alpha, const double* log_b, double* out, double reg,
            const RelaxationChange& change, const ColumnMeasure& measure, cudaStream_t stream) const;
  // The column half-step's log-sum-exps alone, logsumexp_i((alpha_i -
  // M_ij) / reg) into log_sums (m entries), -inf where no exponent is
  // finite: what a shard of the rows adds to each column (sharded_columns.h).
  template <class Costs>
  void column_log_sums(const Costs& costs, const RelaxedRead& alpha, double* log_sums, double reg,
                       cudaStream_t stream) const;

 private:
  int n_;
  int m_;
  cudaStream_t stream_;
  OnePassGeometry geometry_;
  DeviceBuffer<double> partials_;  // 2 * chunks_ * m_
  // The row half-step's safeguard sums per block, and its finished blocks.
  DeviceBuffer<double> row_change_partials_;
  DeviceBuffer<unsigned> row_change_arrivals_;
};

}  // namespace quelm
