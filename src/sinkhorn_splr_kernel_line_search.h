// One trial of the SPLR line search as a single pass over the cost matrix.
//
// For x+ = x + step * direc (last entry held at 0) it computes, on `stream`:
// the plan's row and column sums at x+ (and, with store_T, the plan entries of
// the first m - 1 columns with their Hessian keys, as the full evaluation
// stores them, so that an accepted trial needs no second evaluation), the
// gradient at x+, the objective f(x+) and the slope grad(x+) . direc.
//
// Layout of Tdata: Trowsums (n), Tcolsums (m), Tvalues (n (m - 1)); Tflatind
// holds the key (n + j) (n + m - 1) + i of stored entry (i, j). Indices are
// 32-bit: n + m - 1 <= 46340 and n m < 2^31 are the caller's preconditions,
// as are n >= 1 and m >= 1.
#pragma once

#include "device/device_runtime.h"

namespace quelm {

// x_new = x + step * direc on the first N - 1 entries, x_new[N - 1] = 0, and
// the row and column sums in Tdata[0, N) cleared for the plan pass's
// atomics.
__global__ void line_search_trial_point_kernel(const double* x, const double* direc, double step, int n, int m,
                                               double* x_new, double* Tdata);
// Gradient, per-block objective parts reg * sum(rows) - ab . x_new and
// per-block slope parts grad . direc.
__global__ void line_search_objective_gradient_kernel(const double* ab, const double* x_new, const double* direc,
                                                      const double* Trowsums, const double* Tcolsums, double reg, int n,
                                                      int m, double* grad, double* obj_parts, double* slope_parts);

// Queues the trial at `step` from `x` along `direc`: writes x_new, grad, the
// sums in Tdata (and with store_T the stored entries), and the partials of
// objfn and dirderiv into the first kLineSearchTrialSums areas of the mapped
// partials host_partials (host address; device_reduction.h). The caller may
// queue more work before it waits.
constexpr unsigned kLineSearchTrialSums = 2;
void queue_line_search_trial(const double* x, const double* direc, double step, const double* M, const double* ab,
                             double reg, int n, int m, double* x_new, double* grad, double* Tdata, int* Tflatind,
                             double* host_partials, bool store_T, cudaStream_t stream);

struct LineSearchTrialValues {
  double objfn;
  double dirderiv;
};

// The trial's values from its partials, once its stream has drained.
LineSearchTrialValues sum_line_search_trial(const double* host_partials, int n, int m);

// The trial, waited for: every output is final when it returns.
void launch_line_search_computation(const double* x, const double* direc, double step, const double* M,
                                    const double* ab, double reg, int n, int m, double* x_new, double* grad,
                                    double& objfn, double& dirderiv, double* Tdata, int* Tflatind,
                                    double* host_partials, bool store_T, cudaStream_t stream);

}  // namespace quelm
