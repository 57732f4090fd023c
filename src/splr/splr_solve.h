// The user entry of the SPLR solver: the quasi-Newton iteration of
// cuda_sinkhorn_splr with the stop rule on the full marginal error, a choice
// of how much of the Hessian to keep, and the caller's hooks.
//
// Plain C++: the front-ends include it in both device builds.
#pragma once

#include <optional>

#include "api/solve_control.h"
#include "device/device_runtime.h"
#include "splr/gpu_cost_model.h"

namespace quelm {

// How the kept part of the Hessian is chosen.
enum class SparsificationRule {
  fixed_schedule,  // cuda_sinkhorn_splr's density schedule
  adaptive,        // chosen from the current plan at every pattern update
};

struct SplrSolveOptions {
  double tol = 1e-9;  // bound on the L2 marginal error over all rows and columns
  int max_iter = 1000;
  SparsificationRule rule = SparsificationRule::adaptive;
  // Options of the fixed schedule, with cuda_sinkhorn_splr's meaning; the
  // adaptive rule reads shift, sparsity_pattern_cycle and
  // candidate_sinkhorn_iter too.
  double density = -1.0;  // negative: 10 / min(n, m), as the NumPy front-end picks
  double shift = 0.001;
  int sparsity_pattern_cycle = 30;
  // Unset: none when the adaptive rule starts from the opening's iterate
  // (on point clouds, histograms and repeated points from reg 1e-1 to 1e-4
  // the candidate never shortened such a solve, while its sweeps took most
  // of the passes over M: 72 of 113 on Gaussian clouds 1000 x 1000 at
  // reg 1e-3); otherwise 3, as in cuda_sinkhorn_splr (from zero duals the
  // candidate saves two thirds of the iterations at reg 1e-2, and the fixed
  // schedule needs it to converge at small reg).
  std::optional<int> candidate_sinkhorn_iter;
  // Accelerated Sinkhorn sweeps first, for as long as the GPU cost model
  // says they reach tol for less than SPLR would (splr_opening.h); SPLR
  // starts from their iterate. Iterations count sweeps and SPLR iterations.
  bool sinkhorn_opening = true;
  // Reductions in a fixed order (DeviceScratch::deterministic): the same
  // problem and options give the same iterates, bit for bit, whatever ran
  // before or beside. False: atomic plan sums, one launch fewer per pass
  // over M, last bits that may vary per run.
  bool deterministic = true;
  // The device whose prices the opening and the hand-back decide with.
  cost_model::PricedFor priced_for = cost_model::PricedFor::build;
  // max - min of M's finite costs (cost_inspection.h), when the caller has
  // inspected M already: the solve then skips its own pass over M for it.
  std::optional<double> cost_spread;
};

// M is n x m row-major; a, b the weights; x0 (alpha then beta) may be null;
// dual (n + m) and P (n x m) may be null. All pointers are host pointers, or
// device pointers when on_device. Throws DeviceError on a device failure,
// std::invalid_argument on arguments it cannot take, and whatever
// control.check_interrupt throws.
SolveOutcome solve_splr(const double* M, const double* a, const double* b, int n, int m, double reg,
                        const SplrSolveOptions& options, const SolveControl& control, const double* x0, double* dual,
                        double* P, bool on_device);

// The same on `stream`, as solve_sinkhorn_on_stream (sinkhorn_accelerated.h):
// every read and write of the caller's device arrays and the working memory
// are ordered on it; returns once that work is done.
SolveOutcome solve_splr_on_stream(const double* M, const double* a, const double* b, int n, int m, double reg,
                                  const SplrSolveOptions& options, const SolveControl& control, const double* x0,
                                  double* dual, double* P, bool on_device, cudaStream_t stream);

}  // namespace quelm
