// The user entry of log-domain Sinkhorn with acceleration: the half-steps of
// sinkhorn_bcd, extrapolated between sweeps, with the stop rule on the full
// marginal error and the caller's hooks.
//
// Plain C++: the front-ends include it in both device builds.
#pragma once

#include <functional>

#include "solve_control.h"

namespace quelm {

enum class SinkhornAcceleration {
  none,      // plain alternating half-steps
  momentum,  // over-relaxation with an adaptive, safeguarded factor
  anderson,  // Anderson mixing of the last `anderson_memory` sweeps
};

struct SinkhornSolveOptions {
  double tol = 1e-9;  // bound on the L2 marginal error over all rows and columns
  int max_iter = 10000;
  SinkhornAcceleration acceleration = SinkhornAcceleration::momentum;
  int anderson_memory = 5;
  // Told every sweep's marginal error, in order, with the sweeps done and
  // the momentum factor the sweep used (not the last sweep's when it meets
  // tol or max_iter); returns how many more sweeps may run before it is told
  // the next error: 0 ends the run after the sweeps already queued, their
  // last iterate returned as at max_iter. Null: sweep on. For callers that
  // hand the iterate on (the SPLR opening).
  std::function<int(int sweeps, double marginal_error, double relaxation)> sweeps_to_keep;
};

// Same conventions as solve_splr (splr_solve.h).
SolveOutcome solve_sinkhorn(const double* M, const double* a, const double* b, int n, int m, double reg,
                            const SinkhornSolveOptions& options, const SolveControl& control, const double* x0,
                            double* dual, double* P, bool on_device);

}  // namespace quelm
