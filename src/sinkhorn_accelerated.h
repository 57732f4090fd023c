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
  // Asked after every sweep that did not meet tol, with the sweeps done, the
  // marginal error and the momentum factor the sweep used: false ends the
  // run there, its iterate returned as at max_iter. Null: sweep on. For
  // callers that hand the iterate on (the SPLR opening).
  std::function<bool(int sweeps, double marginal_error, double relaxation)> keep_going;
};

// Same conventions as solve_splr (splr_solve.h).
SolveOutcome solve_sinkhorn(const double* M, const double* a, const double* b, int n, int m, double reg,
                            const SinkhornSolveOptions& options, const SolveControl& control, const double* x0,
                            double* dual, double* P, bool on_device);

}  // namespace quelm
