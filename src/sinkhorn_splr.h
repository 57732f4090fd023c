// The SPLR solver: a quasi-Newton method on the dual of entropic optimal
// transport. Each iteration solves a Newton-type system whose matrix is a
// sparsified, diagonally shifted Hessian (optionally with a rank-two BFGS
// correction), searches along the direction with a strong-Wolfe line search,
// and every few iterations lets a Sinkhorn candidate, computed on a second host
// thread and stream, replace the iterate when it is better.
//
// The entry point cuda_sinkhorn_splr is declared in solvers.h; it and the
// user entry solve_splr (splr_solve.h) run the same driver loop,
// run_splr_driver below, and differ only in the policies they hand it.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "device/device_event.h"
#include "linsolve.h"
#include "splr/sinkhorn_candidate.h"
#include "splr/splr_step_measures.h"
#include "splr/splr_workspace.h"

namespace quelm {

// ---------------------------------------------------------------------------
// Solver state
// ---------------------------------------------------------------------------

// Everything one solve needs on the device, created once per call of
// cuda_sinkhorn_splr and destroyed when it returns (also through an
// exception): the workspace (arrays and sizes), the Sinkhorn candidate
// (thread and stream) and the Cholesky solver (its own stream).
class SPLRSolver {
 public:
  // `M`, `a`, `b` are device pointers when inputs_on_device, host pointers
  // otherwise (then the cost matrix is copied once). Weights are not checked:
  // log of a zero weight is -infinity. `driver_stream` is where the driver
  // works and where the working memory is allocated and freed (it must
  // outlive the solver); the constructor's device work is queued there.
  SPLRSolver(const double* M, const double* a, const double* b, double reg, int n, int m, std::size_t K_max,
             bool inputs_on_device, cudaStream_t driver_stream);
  // Stops and joins a candidate that may still run (an exception can leave
  // the driver in the middle of an iteration), then releases everything.
  ~SPLRSolver();
  SPLRSolver(const SPLRSolver&) = delete;
  SPLRSolver& operator=(const SPLRSolver&) = delete;

  // The search direction of one iteration into newton.direc: -reg A^-1 grad,
  // or with `low_rank` minus the BFGS update by (s, y) of the inverse model
  // reg A^-1 applied to grad. `analyze` runs the Cholesky reordering and
  // symbolic factorisation (a new pattern); after the reordering a candidate
  // in signal mode is stopped and joined. Ordered on the driver's stream as
  // if issued there: the Cholesky solver's stream starts after the driver's
  // work so far, and the driver's later work waits for direc. The host
  // does not wait.
  void compute_search_direc(std::size_t nnz, double ys, bool low_rank, bool analyze, int verbose);

  // A sparsification changed the Newton matrix's structure: the next search
  // direction analyses it. Kept by the solver, not by one run of the
  // driver: a run can end on a structure it chose and never analysed, and
  // the next run (a continuation's next stage) may keep it.
  void structure_changed() { analysis_due_ = true; }
  bool analysis_due() const { return analysis_due_; }

  SplrWorkspace& workspace() { return work_; }
  const SplrWorkspace& workspace() const { return work_; }
  SinkhornCandidate& candidate() { return candidate_; }
  const SinkhornCandidate& candidate() const { return candidate_; }

 private:
  SparseCholeskySolver cholesky_;
  // Orders the solver's streams where one reads what another wrote: the
  // Cholesky stream after the driver's (CSR arrays, right-hand sides), the
  // driver's after the Cholesky stream (direc), and the candidate's stream
  // after the driver's (beta). The candidate hands its dual vector back
  // through a host wait (SinkhornCandidate::join). At the end the driver's
  // stream, where the working memory is freed, follows both. Recorded by the
  // driver thread only.
  DeviceEvent stream_order_;
  SplrWorkspace work_;
  SinkhornCandidate candidate_;
  bool analysis_due_ = false;
};

// ---------------------------------------------------------------------------
// Driver loop
// ---------------------------------------------------------------------------

// Values the driver keeps for the whole call.
struct SplrDriverState {
  double objfn = 0.0;
  double gnorm = 0.0;  // norm of the reduced gradient
  double gnorm_init = 0.0;
  double ys = 0.0;
  double yy = 0.0;
  double step = 1.0;
  int stalled_searches = 0;  // consecutive line searches that ended at the smallest step
  // Sum of the row weights: with reg it sets the scale of the terms of f,
  // and so of the rounding in differences of f.
  double mass = 0.0;
  // Full L2 marginal error at x, for run policies that measure it (NaN
  // while nothing has).
  double marginal_error = std::numeric_limits<double>::quiet_NaN();
};

// The matrix a sparsification left in the Newton arrays.
struct SplrPattern {
  std::size_t nnz;  // stored entries, diagonal included
  // Whether its structure (rowptr and colind) differs from the one the
  // Cholesky solver analysed last, so that it needs an analysis of its own.
  bool needs_analysis;
};

// How much of the Hessian is kept. The solver must have been built with
// capacity() as its K_max.
class SplrSparsification {
 public:
  virtual ~SplrSparsification() = default;
  virtual std::size_t capacity() const = 0;
  // Before a run of the driver starts from a new point, as a continuation's
  // next stage does at a smaller reg: what the rule learnt of the last run's
  // plan no longer holds.
  virtual void start_run() {}
  // Builds a new pattern (reuse_pattern false: Tvalues are stored at the
  // current x) or refreshes the values at the kept one (then the structure
  // is the analysed one). `shift` is added to the diagonal.
  virtual SplrPattern sparsify(const SplrWorkspace& work, const SplrDriverState& state, double shift,
                               bool reuse_pattern) = 0;
  // At the end of an iteration that completes a pattern cycle, before the
  // new pattern is built; `gnorm_start` is the gradient norm the iteration
  // started from.
  virtual void end_cycle(double gnorm_start, const SplrDriverState& state) = 0;
  // When an iteration starts, before new_pattern_due: the state it starts
  // from.
  virtual void record_progress(const SplrDriverState& state) = 0;
  // Whether the iteration that starts at `state` (recorded already) should
  // end with a new pattern although the cycle is not over (the cycle then
  // starts again).
  virtual bool new_pattern_due(const SplrDriverState& state) const = 0;
};

// When the driver stops and what it tells its caller. All calls come from
// the thread that runs the driver.
class SplrRunPolicy {
 public:
  virtual ~SplrRunPolicy() = default;
  // At the top of each iteration, `iter` iterations done: true ends the run.
  virtual bool stop(int iter, const SplrWorkspace& work, SplrDriverState& state) = 0;
  // x, grad and the plan sums are settled at a new point, which `measures`
  // describe; state.gnorm is already its reduced gradient norm (from the
  // evaluation) when `gnorm_known`.
  virtual void measure(const SplrStepMeasures& measures, SplrDriverState& state, bool gnorm_known) = 0;
  // Before every line-search trial.
  virtual void before_trial() = 0;
  // After iteration `iter` (1-based) is complete.
  virtual void iteration_done(int iter, const SplrDriverState& state) = 0;
  // Whether a finite Sinkhorn candidate of objective `objfn` and reduced
  // gradient norm `gnorm` replaces the finite iterate; differences of f
  // below `f_rounding` are rounding.
  virtual bool prefers_candidate(const SplrDriverState& state, double objfn, double gnorm, double f_rounding) const = 0;
  // Whether an iteration after a line search that ended at the smallest
  // step drops the rank-two correction and tries the unit step first.
  virtual bool restarts_after_stall() const = 0;
};

struct SplrDriverSettings {
  int max_iter;
  double shift_max;
  // The unit of the costs that the iteration's absolute constants are set
  // for (cuda_sinkhorn_splr's: 1, costs spread over [0, 1]): the diagonal
  // shift and the curvature margin of the rank-two pair scale with it.
  double cost_unit;
  int sparsity_pattern_cycle;
  int candidate_sinkhorn_iter;
  int verbose;
  const double* x0;  // may be null
  bool x0_on_device;
};

// The SPLR iteration from x0 (or from beta = 0 with the optimal alpha).
// Returns the iterations run; leaves the final iterate in iterate.x of the
// solver's workspace, with its evaluation in plan.Tdata and iterate.grad.
int run_splr_driver(SPLRSolver& solver, SplrSparsification& sparsification, SplrRunPolicy& policy,
                    const SplrDriverSettings& settings, SplrDriverState& state);

// The dual vector (n + m) and the plan (n x m) of iterate.x into the caller's
// arrays (either may be null), host or device ones.
void write_splr_outputs(const SplrWorkspace& work, double* dual, double* P, bool outputs_on_device);

// Sum of the row weights' magnitudes (one wait): the mass marginal errors
// and the terms of f are measured against.
double row_mass(const SplrWorkspace& work);

// Full evaluation at iterate.x: sums, gradient, objective and gradient norm,
// with store_T the plan entries too.
void evaluate_splr_iterate(const SplrWorkspace& work, bool store_T, SplrDriverState& state);

// After x and grad have settled at a new point: the step from x_prev (y, s,
// state.ys, state.yy) and the policy's measures, from one synchronisation.
void measure_splr_step(const SplrWorkspace& work, SplrRunPolicy& policy, SplrDriverState& state, bool gnorm_known);
// The same from measures taken already (a line-search trial's).
void adopt_step_measures(const SplrStepMeasures& measures, SplrRunPolicy& policy, SplrDriverState& state,
                         bool gnorm_known);

// The schedule of cuda_sinkhorn_splr: the K largest plan entries with K a
// fraction `density` of the off-diagonal entries, starting at a tenth of
// density_max and adapted at the end of every pattern cycle.
class DensitySchedule final : public SplrSparsification {
 public:
  DensitySchedule(int n, int m, double density_max);
  std::size_t capacity() const override { return K_max_; }
  SplrPattern sparsify(const SplrWorkspace& work, const SplrDriverState& state, double shift,
                       bool reuse_pattern) override;
  void end_cycle(double gnorm_start, const SplrDriverState& state) override;
  void record_progress(const SplrDriverState&) override {}
  bool new_pattern_due(const SplrDriverState&) const override { return false; }

 private:
  double d_;
  double density_;
  std::size_t K_max_;
};

// What the driver cannot take, checked before any device work: empty when n,
// m and the cycle are fine, else the reason (the entries throw it as their
// own kind of error).
std::string splr_problem_violation(int n, int m, int sparsity_pattern_cycle);

}  // namespace quelm
