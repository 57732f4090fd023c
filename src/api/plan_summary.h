// What a result reports about its plan, from the plan as written.
//
// The solvers measure their iterates through their own passes: Sinkhorn from
// the change of its half-steps, SPLR before the gauge shift that fixes its
// last potential. Both agree with the written plan exp(((alpha_i + beta_j) -
// M_ij) / reg) up to rounding of the size eps max|alpha_i + beta_j - M_ij| /
// reg. When the potentials dwarf reg that rounding is no longer small: the
// measure can read 0 while the written plan overflows or misses its
// marginals entirely. A user entry therefore judges its result on the plan
// itself, in the pass that writes it; the same pass prices it, so that the
// caller needs no pass over the n x m plan of its own.
//
// Plain C++: the user entries include it in both device builds.
#pragma once

#include <vector>

#include "device/device_runtime.h"

namespace quelm {

struct PlanSummary {
  std::vector<double> row_sums;     // P 1
  std::vector<double> column_sums;  // P^T 1
  double cost = 0.0;                // sum of P_ij M_ij over the entries with P_ij > 0 (+inf costs forbid a pair)
  // L2 norm of [P 1 - a; P^T 1 - b]; +inf when a sum of P overflows, NaN
  // when one is NaN.
  double marginal_error = 0.0;
};

// The plan at alpha (n) and beta (m), entry by entry as queue_transport_plan
// computes it, written to P (n x m row-major, device memory) unless P is
// null, and summarised in the same pass over M. Every pointer is device
// memory. Waits for `stream`. Deterministic: the blocks' sums are added in
// block order by a second launch (same bits every run); otherwise atomically.
// The pass of summarise_plan alone, queued on `stream`: the plan written to
// P (unless null) and its row sums, column sums and price into `sums` (n +
// m + 1 doubles of device memory, in that order). For callers that
// summarise several plans with one wait.
void queue_plan_summary(const double* M, const double* alpha, const double* beta, double reg, int n, int m, double* P,
                        double* sums, cudaStream_t stream, bool deterministic);

// The summary of the sums queue_plan_summary wrote, read back to the host,
// against the weights a (n) and b (m) in host memory.
PlanSummary plan_summary_from_sums(const double* sums, const double* a, const double* b, int n, int m);

PlanSummary summarise_plan(const double* M, const double* alpha, const double* beta, const double* a, const double* b,
                           double reg, int n, int m, double* P, cudaStream_t stream, bool deterministic = true);

}  // namespace quelm
