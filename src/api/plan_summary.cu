#include "api/plan_summary.h"

#include <cmath>
#include <cstddef>

#include "device/device_buffer.h"
#include "device/device_check.h"
#include "sinkhorn_splr_kernel.h"
#include "splr/splr_plan_pass.h"

namespace quelm {

// Writes each entry where the caller wants the plan and adds up its price on
// the thread that evaluated it.
struct WriteAndPriceEntries {
  double* P;
  int m;
  double cost = 0.0;

  __device__ void operator()(int i, int j, double T, double c) {
    if (P != nullptr) P[static_cast<std::size_t>(i) * static_cast<std::size_t>(m) + j] = T;
    // An entry of 0 costs nothing, also where a +inf cost forbids the pair.
    if (T > 0.0) cost += T * c;
  }
};

constexpr int kSummaryBlockThreads = splr_detail::kPlanTileX * splr_detail::kPlanTileY;

// The SPLR evaluation's pass over M (the written plan's order of operations
// per entry). Each block's price is its threads' prices added in thread
// order; it goes to the block's slot of `partials`, or with partials null is
// added atomically to *cost. Outside an anonymous namespace, so that the
// benchmarks' launch counters find it by name.
// Bounded to four blocks per multiprocessor (at most 64 registers): its
// 64-bit offsets into M and the plan would otherwise take it past that.
__global__ void __launch_bounds__(kSummaryBlockThreads, 4)
    plan_summary_kernel(const double* alpha, const double* beta, const double* M, double reg, int n, int m, double* P,
                        double* row_sums, double* column_sums, double* cost, double* partials) {
  __shared__ double thread_costs[splr_detail::kPlanTileY][splr_detail::kPlanTileX];
  WriteAndPriceEntries visit{P, m};
  splr_detail::plan_sums_pass(alpha, beta, M, reg, n, m, false, row_sums, column_sums, nullptr, nullptr, partials,
                              visit);
  thread_costs[threadIdx.y][threadIdx.x] = visit.cost;
  __syncthreads();
  if (threadIdx.x == 0 && threadIdx.y == 0) {
    double block_cost = 0.0;
    for (int y = 0; y < splr_detail::kPlanTileY; ++y)
      for (int x = 0; x < splr_detail::kPlanTileX; ++x) block_cost += thread_costs[y][x];
    if (partials != nullptr) {
      splr_detail::store_plan_block_value(partials, n, m, block_cost);
    } else {
      atomicAdd(cost, block_cost);
    }
  }
}

namespace {

// The L2 norm of `residuals`, scaled by the largest so that squares near the
// top of the double range do not overflow.
double scaled_norm(const std::vector<double>& residuals) {
  double largest = 0.0;
  for (const double r : residuals) largest = std::fmax(largest, std::fabs(r));
  if (largest == 0.0) return 0.0;
  double squares = 0.0;
  for (const double r : residuals) squares += (r / largest) * (r / largest);
  return largest * std::sqrt(squares);
}

}  // namespace

void queue_plan_summary(const double* M, const double* alpha, const double* beta, double reg, int n, int m, double* P,
                        double* sums, cudaStream_t stream, bool deterministic) {
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t sides = rows + static_cast<std::size_t>(m);
  CUDA_CHECK(cudaMemsetAsync(sums, 0, (sides + 1) * sizeof(double), stream));
  const dim3 grid = plan_pass_grid(n, m);
  if (grid.x == 0) return;
  // Stream-ordered: freed after the launches that use it, without a wait.
  const DeviceBuffer<double> partials(deterministic ? plan_sum_partial_slots(grid, n, m) : 0, stream);
  double* slots = deterministic ? partials.data() : nullptr;
  launch(plan_summary_kernel, grid, dim3(splr_detail::kPlanTileX, splr_detail::kPlanTileY), 0, stream, alpha, beta, M,
         reg, n, m, P, sums, sums + rows, sums + sides, slots);
  CUDA_CHECK_LAUNCH();
  if (deterministic) finish_plan_sums(slots, grid, n, m, sums, sums + rows, sums + sides, stream);
}

PlanSummary plan_summary_from_sums(const double* sums, const double* a, const double* b, int n, int m) {
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t sides = rows + static_cast<std::size_t>(m);
  PlanSummary summary;
  summary.cost = sums[sides];
  summary.row_sums.assign(sums, sums + rows);
  summary.column_sums.assign(sums + rows, sums + sides);
  std::vector<double> residuals(sides);
  bool overflow = false;
  bool nan = false;
  for (std::size_t k = 0; k < sides; ++k) {
    overflow = overflow || std::isinf(sums[k]);
    nan = nan || std::isnan(sums[k]);
    residuals[k] = sums[k] - (k < rows ? a[k] : b[k - rows]);
  }
  summary.marginal_error = nan ? std::nan("") : overflow ? HUGE_VAL : scaled_norm(residuals);
  return summary;
}

PlanSummary summarise_plan(const double* M, const double* alpha, const double* beta, const double* a, const double* b,
                           double reg, int n, int m, double* P, cudaStream_t stream, bool deterministic) {
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t sides = rows + static_cast<std::size_t>(m);
  // Row sums, column sums and the cost in one buffer: one clear, one copy.
  DeviceBuffer<double> sums(sides + 1, stream);
  queue_plan_summary(M, alpha, beta, reg, n, m, P, sums.data(), stream, deterministic);
  std::vector<double> host(sides + 1);
  std::vector<double> weights(sides);
  CUDA_CHECK(cudaMemcpyAsync(host.data(), sums.data(), (sides + 1) * sizeof(double), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaMemcpyAsync(weights.data(), a, rows * sizeof(double), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(
      cudaMemcpyAsync(weights.data() + rows, b, (sides - rows) * sizeof(double), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return plan_summary_from_sums(host.data(), weights.data(), weights.data() + rows, n, m);
}

}  // namespace quelm
