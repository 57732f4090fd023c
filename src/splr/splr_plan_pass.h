// The plan entry of the SPLR solver and the pass over the cost matrix that
// sums it. Every kernel that evaluates the plan (the evaluation, the refresh
// of the Hessian values at a kept pattern, the line search) goes through
// plan_entry, so that they agree bit for bit at the same dual vector.
//
// Device code: include from .cu sources only.
#pragma once

#include "device/device_runtime.h"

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

// The entry visit of a pass that only sums.
struct NoEntryVisit {
  __device__ void operator()(int, int, double, double) const {}
};

// Body of a plan-sum kernel launched with blocks of 32 x 8 threads and a grid
// of ceil(m / 32) x G blocks (any G >= 1; rows beyond 8 G are covered by a
// grid-stride loop). Adds every T_ij into Trowsums[i] and Tcolsums[j], which
// the caller has cleared, and with store_T writes T_ij (j < m - 1) to
// Tvalues[i (m - 1) + j] and its Hessian key (n + j) (n + m - 1) + i to
// Tflatind at the same position.
//
// A warp evaluates 8 rows of its 32 columns into a shared tile, and after one
// warp barrier lane r adds up row r of the tile and issues that row's single
// atomic addition. Exchanging a batch of rows at once instead of reducing each
// row with five shuffles keeps the warp's meeting points few (two per 8 rows
// instead of forty), which is what a warp operation costs when threads are
// fibers; on a GPU the 32 serial additions of lanes 0..7 take about as long
// as the 40 shuffle steps they replace.
// Column sums stay in registers across all rows a thread visits and meet in
// shared memory at the end: one global addition per column and block.
//
// `visit(i, j, T_ij, M_ij)` sees every entry of the plan once, on the thread
// that evaluated it (the result's summary writes and prices the plan there).
template <class EntryVisit = NoEntryVisit>
__device__ __forceinline__ void plan_sums_pass(const double* alpha, const double* beta, const double* M, double reg,
                                               int n, int m, bool store_T, double* Trowsums, double* Tcolsums,
                                               double* Tvalues, int* Tflatind, EntryVisit&& visit = {}) {
  __shared__ double column_partials[kPlanTileX];
  // One column of padding keeps lane r's walk along its row free of bank
  // conflicts.
  __shared__ double tile[kPlanTileY][kPlanRowBatch][kPlanTileX + 1];
  const int tx = static_cast<int>(threadIdx.x);
  const int ty = static_cast<int>(threadIdx.y);
  if (ty == 0) column_partials[tx] = 0.0;
  __syncthreads();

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
        const double cost = M[i * m + j];
        T = plan_entry(alpha[i], beta_j, cost, reg);
        visit(i, j, T, cost);
        if (stores) {
          Tvalues[i * (m - 1) + j] = T;
          Tflatind[i * (m - 1) + j] = (n + j) * hsize + i;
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
        atomicAdd(&Trowsums[row], row_sum);
      }
    }
    // The next batch overwrites the tile.
    __syncwarp();
  }
  atomicAdd(&column_partials[tx], column_sum);
  __syncthreads();
  if (ty == 0 && in_columns) atomicAdd(&Tcolsums[j], column_partials[tx]);
}

}  // namespace quelm::splr_detail
