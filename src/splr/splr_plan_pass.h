// The plan entry of the SPLR solver and the pass over the cost matrix that
// sums it. Every kernel that evaluates the plan (the evaluation, the refresh
// of the Hessian values at a kept pattern, the line search) goes through
// plan_entry, so that they agree bit for bit at the same dual vector.
//
// Device code: include from .cu sources only.
#pragma once

#include <cstddef>

#include "device/device_runtime.h"
#include "sinkhorn_splr_kernel.h"

namespace quelm::splr_detail {

// T_ij in one fixed order of operations: the two potentials added, the cost
// subtracted, a true division by reg, then exp. No step can be contracted
// into a fused multiply-add, so both device builds round alike.
__device__ __forceinline__ double plan_entry(double alpha_i, double beta_j, double cost, double reg) {
  return exp(((alpha_i + beta_j) - cost) / reg);
}

// Block shape of the pass: 32 columns (one warp) by 8 rows.
constexpr int kPlanTileX = 32;
constexpr int kPlanTileY = 8;
// Rows a warp evaluates before its lanes exchange them for the row sums.
constexpr int kPlanRowBatch = 8;

// Where a block's values go in a partials buffer of a pass on a grid of
// gx x gy blocks: the row values by column block (gx areas of n), then the
// column values by row block (gy areas of m), then one value per block.
struct PlanSumPartials {
  __host__ __device__ static std::size_t row_slot(unsigned bx, long long row, int n) {
    return static_cast<std::size_t>(bx) * static_cast<std::size_t>(n) + static_cast<std::size_t>(row);
  }
  __host__ __device__ static std::size_t column_slot(unsigned gx, unsigned by, int j, int n, int m) {
    return static_cast<std::size_t>(gx) * static_cast<std::size_t>(n) +
           static_cast<std::size_t>(by) * static_cast<std::size_t>(m) + static_cast<std::size_t>(j);
  }
  __host__ __device__ static std::size_t block_slot(unsigned gx, unsigned gy, unsigned block, int n, int m) {
    return column_slot(gx, gy, 0, n, m) + block;
  }
  // Doubles of the whole buffer.
  __host__ __device__ static std::size_t slots(unsigned gx, unsigned gy, int n, int m) {
    return block_slot(gx, gy, gx * gy, n, m);
  }
};

// The entry visit of a pass that only sums.
struct NoEntryVisit {
  __device__ void operator()(int, int, double, double) const {}
};

// Body of a plan-sum kernel launched with blocks of 32 x 8 threads and a grid
// of ceil(m / 32) x G blocks (any G >= 1; rows beyond 8 G are covered by a
// grid-stride loop). Sums every T_ij into row i and column j (below: where
// the sums go), and with store_T writes T_ij (j < m - 1) to
// Tvalues[i (m - 1) + j] and its Hessian key (n + j) (n + m - 1) + i to
// Tflatind at the same position.
//
// A warp evaluates 8 rows of its 32 columns into a shared tile, and after one
// warp barrier lane r adds up row r of the tile: one value per row and
// block. Exchanging a batch of rows at once instead of reducing each
// row with five shuffles keeps the warp's meeting points few (two per 8 rows
// instead of forty), which is what a warp operation costs when threads are
// fibers; on a GPU the 32 serial additions of lanes 0..7 take about as long
// as the 40 shuffle steps they replace.
// Column sums stay in registers across all rows a thread visits and meet in
// shared memory at the end, added in warp order: one value per column and
// block.
//
// Two ways out of the block. With `partials` null, the block's row and column
// values are added atomically into Trowsums and Tcolsums, which the caller has
// cleared: the order of the additions is the order the blocks run in, so the
// last bits may vary from run to run. Otherwise they are stored in the
// block's slots of `partials` (plan_sum_partial_slots doubles, laid out by
// PlanSumPartials) and finish_plan_sums_item adds them in block order (in
// finish_plan_sums, or in the gradient pass that reads the sums): the same
// bits every run, for a write and a read of n ceil(m / 32) + G m doubles,
// about a sixteenth of the pass's traffic over M. The values within a block are added in a fixed order either way
// (shared atomics would order them by warp timing on a GPU).
//
// `visit(i, j, T_ij, M_ij)` sees every entry of the plan once, on the thread
// that evaluated it (the result's summary writes and prices the plan there).
template <class EntryVisit = NoEntryVisit>
__device__ __forceinline__ void plan_sums_pass(const double* alpha, const double* beta, const double* M, double reg,
                                               int n, int m, bool store_T, double* Trowsums, double* Tcolsums,
                                               double* Tvalues, HessianKey* Tflatind, double* partials,
                                               EntryVisit&& visit = {}) {
  __shared__ double column_partials[kPlanTileY][kPlanTileX];
  // One column of padding keeps lane r's walk along its row free of bank
  // conflicts.
  __shared__ double tile[kPlanTileY][kPlanRowBatch][kPlanTileX + 1];
  const int tx = static_cast<int>(threadIdx.x);
  const int ty = static_cast<int>(threadIdx.y);

  const int j = static_cast<int>(blockIdx.x) * kPlanTileX + tx;
  const bool in_columns = j < m;
  const bool stores = store_T && j < m - 1;
  const double beta_j = in_columns ? beta[j] : 0.0;
  const int hsize = n + m - 1;
  // 64-bit row counters: first + r * stride may pass 2^31 for tall problems.
  const long long stride = static_cast<long long>(kPlanTileY) * gridDim.y;
  double column_sum = 0.0;
  // The loop bounds depend on the warp's row only, so all 32 lanes of a warp
  // take the same iterations and meet at every __syncwarp.
  for (long long first = static_cast<long long>(blockIdx.y) * kPlanTileY + ty; first < n;
       first += stride * kPlanRowBatch) {
    for (int r = 0; r < kPlanRowBatch; ++r) {
      const long long row = first + r * stride;
      double T = 0.0;
      if (row < n && in_columns) {
        const int i = static_cast<int>(row);
        const double cost = M[row * m + j];
        T = plan_entry(alpha[i], beta_j, cost, reg);
        visit(i, j, T, cost);
        if (stores) {
          const long long p = row * (m - 1) + j;
          Tvalues[p] = T;
          Tflatind[p] = static_cast<HessianKey>(n + j) * hsize + i;
        }
      }
      column_sum += T;
      tile[ty][r][tx] = T;
    }
    __syncwarp();
    if (tx < kPlanRowBatch) {
      const long long row = first + tx * stride;
      if (row < n) {
        double row_sum = 0.0;
        for (int c = 0; c < kPlanTileX; ++c) row_sum += tile[ty][tx][c];
        if (partials != nullptr) {
          partials[PlanSumPartials::row_slot(blockIdx.x, row, n)] = row_sum;
        } else {
          atomicAdd(&Trowsums[row], row_sum);
        }
      }
    }
    // The next batch overwrites the tile.
    __syncwarp();
  }
  column_partials[ty][tx] = column_sum;
  __syncthreads();
  if (ty == 0 && in_columns) {
    double block_column_sum = 0.0;
    for (int w = 0; w < kPlanTileY; ++w) block_column_sum += column_partials[w][tx];
    if (partials != nullptr) {
      partials[PlanSumPartials::column_slot(gridDim.x, blockIdx.y, j, n, m)] = block_column_sum;
    } else {
      atomicAdd(&Tcolsums[j], block_column_sum);
    }
  }
}

// Thread 0 of a block of the pass: the block's `value` into its slot of the
// partials (plan_summary's price of the plan).
__device__ __forceinline__ void store_plan_block_value(double* partials, int n, int m, double value) {
  const unsigned block = blockIdx.y * gridDim.x + blockIdx.x;
  partials[PlanSumPartials::block_slot(gridDim.x, gridDim.y, block, n, m)] = value;
}

// The totals of a pass's partials in block order from 0.0 (the order in which
// atomic additions from blocks run one at a time would go): row i from the gx
// column blocks, column j from the gy row blocks; with `total`, the block
// values into *total. The grid-stride items are the n rows, the m columns and
// (with total) one more.
__device__ __forceinline__ void finish_plan_sums_item(const double* partials, unsigned gx, unsigned gy, int n, int m,
                                                      long long k, double* Trowsums, double* Tcolsums, double* total) {
  double sum = 0.0;
  if (k < n) {
    for (unsigned bx = 0; bx < gx; ++bx) sum += partials[PlanSumPartials::row_slot(bx, k, n)];
    Trowsums[k] = sum;
  } else if (k < static_cast<long long>(n) + m) {
    const int j = static_cast<int>(k - n);
    for (unsigned by = 0; by < gy; ++by) sum += partials[PlanSumPartials::column_slot(gx, by, j, n, m)];
    Tcolsums[j] = sum;
  } else if (total != nullptr) {
    for (unsigned b = 0; b < gx * gy; ++b) sum += partials[PlanSumPartials::block_slot(gx, gy, b, n, m)];
    *total = sum;
  }
}

}  // namespace quelm::splr_detail
