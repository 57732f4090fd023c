// The pass over the dual vector that turns the plan's row and column sums
// into the gradient and the per-block parts of the objective. The full
// evaluation and the line-search trial both go through it, so that an
// accepted trial and a later evaluation at the same point give the same
// gradient and objective bit for bit; each adds one sum of its own over the
// gradient (|grad|^2, grad . direc) in the same loop.
//
// Layout as in sinkhorn_splr_kernel.h: x = [alpha; beta] and ab = [a; b] have
// n + m entries, the gradient the first n + m - 1.
//
// Device code: include from .cu sources only.
#pragma once

#include "device/block_reduce.h"
#include "device/device_runtime.h"
#include "sinkhorn_splr_kernel.h"
#include "splr/splr_plan_pass.h"

namespace quelm::splr_detail {

// Body of a kernel on the vector grid (device::launch_on_vector_grid) over
// n + m entries. With `plan`'s partials, each thread first finishes the
// plan's sums of the entries it then reads (finish_plan_sums_item, the
// same grid-stride entries), so that they cost no launch of their own; the
// thread that visits entry k has Trowsums or Tcolsums of k final when the
// pass returns. Writes grad_k = s_k - ab_k for k < n + m - 1, s_k being
// Trowsums[k] below n and Tcolsums[k - n] above, and in thread 0 of each
// block obj_parts[block] = reg * (the block's sum of Trowsums) - (its part of
// ab . x, the fixed last entry included).
//
// With `with_term`, each thread also folds its gradient entries into a sum
// started at 0 by sum = term(sum, k, grad_k), and the block's total goes to
// term_parts[block]; without, `term` is never called and term_parts is left
// alone. `with_term` must be the same in the whole block: the extra
// reduction's barriers are reached by every thread or by none.
template <class Term>
__device__ __forceinline__ void objective_gradient_pass(const PlanSumsToFinish& plan, const double* ab, const double* x,
                                                        double* Trowsums, double* Tcolsums, double reg, int n, int m,
                                                        double* grad, double* obj_parts, bool with_term, Term term,
                                                        double* term_parts) {
  __shared__ double slots[32];
  const unsigned total = static_cast<unsigned>(n + m);
  const unsigned rows = static_cast<unsigned>(n);
  if (plan.partials != nullptr) {
    for (unsigned k = device::grid_start(); k < total; k += device::grid_stride())
      finish_plan_sums_item(plan.partials, plan.gx, plan.gy, n, m, k, Trowsums, Tcolsums, nullptr);
  }
  double mass = 0.0;  // this thread's part of sum_i Trowsums_i
  double dot = 0.0;   // its part of ab . x
  double extra = 0.0;
  for (unsigned k = device::grid_start(); k < total; k += device::grid_stride()) {
    dot = fma(ab[k], x[k], dot);
    if (k + 1 < total) {
      const double sum = k < rows ? Trowsums[k] : Tcolsums[k - rows];
      const double g = sum - ab[k];
      grad[k] = g;
      if (with_term) extra = term(extra, k, g);
      if (k < rows) mass += sum;
    }
  }
  mass = device::block_sum(mass, slots);
  dot = device::block_sum(dot, slots);
  if (with_term) extra = device::block_sum(extra, slots);
  if (threadIdx.x == 0) {
    obj_parts[blockIdx.x] = fma(mass, reg, -dot);
    if (with_term) term_parts[blockIdx.x] = extra;
  }
}

}  // namespace quelm::splr_detail
