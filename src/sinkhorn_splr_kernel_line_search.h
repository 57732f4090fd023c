// One trial of the SPLR line search as a single pass over the cost matrix.
//
// For x+ = start + step * direc (last entry held at 0) it computes, on
// `stream`: the plan's row and column sums at x+ (and, with store_T, the plan
// entries of the first m - 1 columns with their Hessian keys, as the full
// evaluation stores them, so that an accepted trial needs no second
// evaluation), the gradient at x+, the objective f(x+), the slope
// grad(x+) . direc, and the step measures from the start to x+
// (splr_step_measures.h), so that an accepted trial needs no pass of its own
// for them either. Three launches: the trial point, the plan pass, and the
// gradient pass, which also finishes the plan's sums and adds up the
// measures.
//
// Layout of Tdata: Trowsums (n), Tcolsums (m), Tvalues (n (m - 1)); Tflatind
// holds the key (n + j) (n + m - 1) + i of stored entry (i, j). Indices are
// 32-bit: n + m - 1 <= 46340 and n m < 2^31 are the caller's preconditions,
// as are n >= 1 and m >= 1.
#pragma once

#include "device/device_runtime.h"
#include "sinkhorn_splr_kernel.h"
#include "splr/splr_step_measures.h"

namespace quelm {

// The previous point's arrays (n + m - 1 entries each, x_prev n + m) that a
// trial starts from, and the step's that it writes: y = grad - grad_prev,
// s = x - x_prev and the measures' partials in `host_partials`, the host
// address of a mapped buffer of kStepMeasuresSlots doubles.
struct TrialStepArrays {
  double* x_prev;
  double* grad_prev;
  double* y;
  double* s;
  double* host_partials;
};

// x = start + step * direc on the first N - 1 entries, x[N - 1] = 0, and
// the row and column sums in Tdata[0, N) cleared for the plan pass's
// atomics. The start is x_prev, or with saves_start x itself, which is
// saved into x_prev first, and grad into grad_prev (N - 1 entries each).
__global__ void line_search_trial_point_kernel(const double* direc, double step, int n, int m, bool saves_start,
                                               double* x, const double* grad, double* x_prev, double* grad_prev,
                                               double* Tdata);
// The plan's sums from the pass's partials, then the gradient, per-block
// objective parts reg * sum(rows) - ab . x and slope parts grad . direc, and
// the step measures.
__global__ void line_search_gradient_measures_kernel(PlanSumsToFinish plan, const double* ab, const double* x,
                                                     const double* direc, double* Trowsums, double* Tcolsums,
                                                     double reg, int n, int m, double* grad, double* obj_parts,
                                                     double* slope_parts, StepMeasureArrays measures);

// Queues the trial at `step` along `direc` into x (n + m entries): writes x,
// grad, the sums in Tdata (and with store_T the stored entries), the
// partials of objfn and dirderiv into the first kLineSearchTrialSums areas
// of the mapped partials host_partials (host address; device_reduction.h),
// and the step from history.x_prev: y, s and the measures' partials. A
// search's first trial passes saves_start: x and grad then still hold the
// point the search starts from and its gradient, which the trial saves into
// history.x_prev and history.grad_prev before it overwrites them; later
// trials start from history.x_prev. The caller may queue more work before
// it waits.
constexpr unsigned kLineSearchTrialSums = 2;
void queue_line_search_trial(const double* direc, double step, bool saves_start, const double* M, const double* ab,
                             double reg, int n, int m, double* x, double* grad, const TrialStepArrays& history,
                             double* Tdata, HessianKey* Tflatind, double* host_partials, bool store_T,
                             cudaStream_t stream);

struct LineSearchTrialValues {
  double objfn;
  double dirderiv;
};

// The trial's values from its partials, once its stream has drained; its
// step measures come from sum_step_measures.
LineSearchTrialValues sum_line_search_trial(const double* host_partials, int n, int m);

// A trial from history.x_prev, waited for: every output is final when it
// returns.
LineSearchTrialValues launch_line_search_computation(const double* direc, double step, const double* M,
                                                     const double* ab, double reg, int n, int m, double* x,
                                                     double* grad, const TrialStepArrays& history, double* Tdata,
                                                     HessianKey* Tflatind, double* host_partials, bool store_T,
                                                     cudaStream_t stream);

}  // namespace quelm
