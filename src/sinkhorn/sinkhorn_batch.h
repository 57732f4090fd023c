// The user entry of accelerated Sinkhorn (sinkhorn_accelerated.h) for a
// batch of independent problems of one shape and one reg: each problem
// sweeps exactly as it would alone (its own momentum factor, measure batches
// and stop rule, each decided on the host from its own measures), but every
// step of a sweep is one launch for all the problems that are still
// sweeping, the problem taken from the grid's z index through a device list
// of them: the grid shrinks as problems converge, and a converged problem
// costs no more passes over its M. The launches per sweep and the host waits
// per batch of sweeps do not grow with the number of problems.
#pragma once

#include <vector>

#include "api/batch_solve_control.h"
#include "api/solve_control.h"
#include "sinkhorn/sinkhorn_accelerated.h"

namespace quelm {

// Problems the z index of a grid can address.
constexpr int kMaxBatchProblems = 65535;

// M holds `batch` row-major n x m matrices one after another, a the batch's
// row weights (batch x n), b its column weights (batch x m); a line of zero
// weight has a -inf potential and a zero plan line, as alone. x0_alpha (batch x n) and x0_beta (batch x m) are both
// null or both the starting duals. alpha, beta (same shapes) and P (batch x
// n x m) receive the results and may be null. Host pointers, or device
// pointers when on_device. Options as solve_sinkhorn takes them; Anderson
// mixing and the sweeps hook are refused (std::invalid_argument). The plan
// of every problem is summarised as solve_sinkhorn does. Returns each
// problem's outcome; runs on the per-thread default stream and returns once
// the results are in place.
std::vector<SolveOutcome> solve_sinkhorn_batch(const double* M, const double* a, const double* b, int batch, int n,
                                               int m, double reg, const SinkhornSolveOptions& options,
                                               const BatchSolveControl& control, const double* x0_alpha,
                                               const double* x0_beta, double* alpha, double* beta, double* P,
                                               bool on_device);

}  // namespace quelm
