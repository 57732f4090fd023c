// The SPLR user entry (splr_solve.h) over a batch of independent problems of
// one shape and one reg. Each problem keeps its own Newton systems, sparsity
// patterns and line searches: a few problems at a time are solved
// concurrently, each by a host thread on a stream of its own, so that on a
// GPU their work overlaps. Unlike the Sinkhorn batch (sinkhorn_batch.h),
// the launches and host waits grow with the number of problems. The
// caller's hooks are still called on the calling thread only.
//
// Plain C++: the front-ends include it in both device builds.
#pragma once

#include <vector>

#include "api/batch_solve_control.h"
#include "splr/splr_solve.h"

namespace quelm {

// Arrays laid out as solve_sinkhorn_batch takes them (sinkhorn_batch.h):
// M batch x n x m, a batch x n, b batch x m, x0_alpha / x0_beta both null or
// both set, alpha, beta and P may be null. Problem p's progress is reported
// with index p; an interrupt abandons the whole batch.
std::vector<SolveOutcome> solve_splr_batch(const double* M, const double* a, const double* b, int batch, int n, int m,
                                           double reg, const SplrSolveOptions& options,
                                           const BatchSolveControl& control, const double* x0_alpha,
                                           const double* x0_beta, double* alpha, double* beta, double* P,
                                           bool on_device);

}  // namespace quelm
