// The user entry of log-domain Sinkhorn with acceleration: exact half-steps
// (one_pass_half_steps.h), extrapolated between sweeps, with the stop rule on the full
// marginal error and the caller's hooks.
#pragma once

#include <functional>

#include "api/solve_control.h"
#include "device/device_runtime.h"
#include "sinkhorn/cost_source.h"
#include "sinkhorn/rank_collectives.h"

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
  // The outcome judged on the plan as written, and the plan's sums and price
  // (api/plan_summary.h), from the pass that writes it: when no plan is
  // asked for, one pass over M of its own. Off for callers that hand the
  // iterate on.
  bool summarise_plan = true;
  // The plan's sums and price added in a fixed order (the sweeps' own
  // reductions always are): the same bits every run. False: atomic
  // additions, one launch fewer.
  bool deterministic = true;
};

// Same conventions as solve_splr (splr_solve.h); the work runs on the
// per-thread default stream.
SolveOutcome solve_sinkhorn(const double* M, const double* a, const double* b, int n, int m, double reg,
                            const SinkhornSolveOptions& options, const SolveControl& control, const double* x0,
                            double* dual, double* P, bool on_device);

// The same on `stream`, as the solvers of solvers_on_stream.h: every read and
// write of the caller's device arrays and the working memory (stream-ordered)
// are ordered on it; returns once that work is done.
SolveOutcome solve_sinkhorn_on_stream(const double* M, const double* a, const double* b, int n, int m, double reg,
                                      const SinkhornSolveOptions& options, const SolveControl& control,
                                      const double* x0, double* dual, double* P, bool on_device, cudaStream_t stream);

// Two point clouds whose costs c(x_i, y_j) the solver computes where it would
// read M_ij (cost_source.h): `points` holds x (n x d) and then y (m x d),
// row-major.
struct PointClouds {
  const double* points = nullptr;
  int d = 0;
  PointCost kind = PointCost::sqeuclidean;
  double scale = 1.0;
};

// solve_sinkhorn on the costs of two point clouds, in memory of the points'
// size: M is never formed. P (n x m) may be null as for M; when it is not, it
// is written by the pass that summarises the plan.
SolveOutcome solve_sinkhorn_points(const PointClouds& clouds, const double* a, const double* b, int n, int m,
                                   double reg, const SinkhornSolveOptions& options, const SolveControl& control,
                                   const double* x0, double* dual, double* P, bool on_device);

// One rank's part of solve_sinkhorn over rows sharded between processes,
// each rank calling it at once with the same reg, options, b and m
// (sharded_columns.h): M_rows holds this rank's `rows` (>= 1) rows of the
// problem's total_rows x m M, a_rows their weights. x0, when not null, and
// dual hold this rank's alpha, then all of beta (rows + m entries). The
// iterates, decisions and outcome are those of solve_sinkhorn on the whole
// problem up to rounding, judged on the sweeps' measure; no plan is
// written. Host arrays.
SolveOutcome solve_sinkhorn_sharded(const double* M_rows, const double* a_rows, const double* b, int rows,
                                    int total_rows, int m, double reg, const SinkhornSolveOptions& options,
                                    const SolveControl& control, RankCollectives& collectives, const double* x0,
                                    double* dual);
// The same on point clouds: `clouds.points` holds this rank's `rows` points
// of x, then all m points of y.
SolveOutcome solve_sinkhorn_points_sharded(const PointClouds& clouds, const double* a_rows, const double* b, int rows,
                                           int total_rows, int m, double reg, const SinkhornSolveOptions& options,
                                           const SolveControl& control, RankCollectives& collectives, const double* x0,
                                           double* dual);

}  // namespace quelm
