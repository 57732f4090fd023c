#include "sinkhorn_splr.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/device_memory_budget.h"
#include "api/problem_size_limits.h"
#include "api/solve_control.h"
#include "api/solvers_on_stream.h"
#include "device/device_check.h"
#include "device/device_reduction.h"
#include "device/nvtx_range.h"
#include "sinkhorn_bcd_kernel.h"
#include "sinkhorn_splr_kernel.h"
#include "sinkhorn_splr_kernel_line_search.h"
#include "sinkhorn_splr_kernel_low_rank.h"
#include "solvers.h"
#include "splr/phase_timer.h"
#include "splr/splr_report.h"
#include "splr/wolfe_line_search.h"
#include "utils.h"

namespace quelm {

namespace report = quelm::splr_report;

// ===========================================================================
// Solver state
// ===========================================================================

SPLRSolver::SPLRSolver(const double* M, const double* a, const double* b, double reg, int n, int m, std::size_t K_max,
                       bool inputs_on_device, cudaStream_t driver_stream)
    : work_(M, a, b, reg, n, m, K_max, inputs_on_device, driver_stream), candidate_(work_, stream_order_) {}

SPLRSolver::~SPLRSolver() {
  NvtxRange range("~SPLRSolver");
  // Normally no candidate runs here. If an exception left the driver while
  // one did, it is stopped and waited for: it works on the workspace's
  // buffers and its stream. Its own failure, if any, is dropped; the
  // driver's is already on its way.
  candidate_.abandon();
  // The working memory is freed in the driver stream's order; an exception
  // may have left work that uses it queued on the other two streams.
  try {
    stream_order_.order(candidate_.stream(), work_.stream);
    stream_order_.order(cholesky_.stream, work_.stream);
  } catch (const DeviceError&) {
    // The device has failed already, and that error is on its way out.
  }
}

// ===========================================================================
// Search direction
// ===========================================================================

void SPLRSolver::compute_search_direc(std::size_t nnz, double ys, bool low_rank, bool analyze, int verbose) {
  NvtxRange range("compute_search_direc");
  PhaseTimer timer(verbose > 2);
  timer.start();
  const cudaStream_t cholesky_stream = cholesky_.stream;
  const SplrNewtonArrays& newton = work_.newton;
  const int columns = low_rank ? 2 : 1;
  const int rows = static_cast<int>(work_.size.Hsize);
  // The matrix and right-hand sides were built on the driver's stream; the
  // analysis reads the pattern as soon as the Cholesky stream gets to it.
  stream_order_.order(work_.stream, cholesky_stream);

  cholesky_.set_A(newton.val, newton.colind, newton.rowptr, rows, nnz);
  cholesky_.set_b(newton.rhs, rows, columns);
  cholesky_.set_x(newton.sol, rows, columns);
  // A signal-mode candidate runs while the reordering does: the two phases
  // are separate calls then. Otherwise one call does both, with one wait for
  // the stream instead of two (its time goes to the reordering's stamp).
  const bool signal_mode = !candidate_.stop_requested();
  if (analyze) {
    analysis_due_ = false;
    NvtxRange reorder_range("reorder");
    if (signal_mode) {
      cholesky_.reorder();
    } else {
      cholesky_.analyze();
    }
    timer.stamp("reorder");
  }
  // A signal-mode candidate has had the reordering, or with a reused
  // analysis nothing, to overlap with; it finishes its current sweep,
  // evaluates itself and ends.
  candidate_.finish_signal_mode();
  if (analyze && signal_mode) {
    NvtxRange symfac_range("sym_fac");
    cholesky_.symfac();
    timer.stamp("symfac");
  }
  cholesky_.factorize();
  timer.stamp("factorize");
  cholesky_.solve();
  timer.stamp("solve");
  // The rank-two correction scales the direction as it writes it.
  if (low_rank) {
    const SplrIterateArrays& iterate = work_.iterate;
    launch_low_rank_search_direc(newton.direc, newton.v, iterate.grad, iterate.y, iterate.s, ys, work_.reg, rows,
                                 newton.low_rank_scratch, cholesky_stream);
    timer.stamp("low_rank");
  } else {
    compute_scaling_inplace_cuda(-work_.reg, newton.direc, rows, cholesky_stream);
    timer.stamp("scaling");
  }
  // The line search reads direc on the driver's stream, and the next
  // iteration's sparsification overwrites what the factorization reads.
  stream_order_.order(cholesky_stream, work_.stream);
  if (verbose > 2) report::search_direc_block(timer);
}

// ===========================================================================
// Driver
// ===========================================================================

namespace {

// Relative size, against the terms of f, of an increase of f that the line
// search treats as rounding when the curvature test holds. Far above the
// few ulps that the rounding of f amounts to, far below any decrease worth
// having.
constexpr double kRoundingSlack = 1e-12;

// The change of f at the current iterate below which f's values no longer
// order two points.
double objective_rounding(const SplrWorkspace& work, const SplrDriverState& state) {
  return kRoundingSlack * (std::fabs(state.objfn) + work.reg * state.mass);
}

// Off-diagonal entries kept at `density`: at least one, at most the capacity.
std::size_t kept_entries(const SplrSizes& size, std::size_t K_max, double density) {
  const double fraction = std::min(std::max(density, 0.0), 1.0);
  const auto wanted = static_cast<std::size_t>(std::floor(static_cast<double>(size.Te) * fraction));
  return std::max<std::size_t>(1, std::min(K_max, wanted));
}

// The line search along direc from x, which it saves with grad as x_prev
// and grad_prev; leaves x, grad and objfn at the last trial, with that
// trial's step measures in `trial_measures`, and returns whether the chosen
// step must be evaluated again.
bool line_search(const SplrWorkspace& work, bool store_T, SplrRunPolicy& policy, SplrDriverState& state,
                 SplrStepMeasures& trial_measures) {
  NvtxRange range("line_search_wolfe");
  const SplrIterateArrays& iterate = work.iterate;
  const int n = work.size.n;
  const int m = work.size.m;
  const TrialStepArrays history{iterate.x_prev, iterate.grad_prev, iterate.y, iterate.s, work.partials.measures};
  LineSearchTrialValues values{};
  bool first_trial = true;
  const auto run_trial = [&](double step) {
    policy.before_trial();
    // The first trial saves x and grad as x_prev and grad_prev. Most
    // searches end at it: its measures then cost no wait of their own.
    queue_line_search_trial(work.newton.direc, step, first_trial, work.problem.M, work.problem.ab, work.reg, n, m,
                            iterate.x, iterate.grad, history, work.plan.Tdata, work.plan.Tflatind,
                            work.partials.evaluation, store_T, work.stream);
    first_trial = false;
    CUDA_CHECK(cudaStreamSynchronize(work.stream));
    values = sum_line_search_trial(work.partials.evaluation, n, m);
    trial_measures = sum_step_measures(work.partials.measures, n, m);
    state.objfn = values.objfn;
  };
  // The first trial, whose step does not depend on the slope at the start,
  // brings that slope back with its own measures: one round trip for both.
  const double first_step = first_trial_step(state.step);
  const double f0 = state.objfn;
  run_trial(first_step);
  const double dg0 = trial_measures.start_slope;
  bool first_pending = true;
  const TrialEvaluation evaluate = [&](double step, double& f, double& dg) {
    if (!(first_pending && step == first_step)) run_trial(step);
    first_pending = false;
    f = values.objfn;
    dg = values.dirderiv;
  };
  const WolfeOutcome outcome = wolfe_line_search(f0, dg0, state.step, objective_rounding(work, state), evaluate);
  state.step = outcome.step;
  state.stalled_searches = outcome.stop == WolfeStop::kAtStepMin ? state.stalled_searches + 1 : 0;
  return outcome.recompute();
}

// Replaces the iterate by the candidate when the policy prefers it (a NaN on
// either side keeps the iterate), and says whether it did. x_prev and
// grad_prev stay: the next s and y span both moves.
bool compare_and_adopt(const SplrWorkspace& work, const SinkhornCandidate& candidate, bool update, int verbose,
                       const SplrRunPolicy& policy, SplrDriverState& state) {
  double objfn_bcd;
  double gnorm_bcd;
  {
    NvtxRange range("objfn_gnorm_bcd");
    objfn_bcd = candidate.objfn();
    gnorm_bcd = candidate.gnorm();
  }
  // A finite candidate also replaces an iterate that has left the finite
  // domain, which no comparison with NaN would do.
  const bool driver_lost = !std::isfinite(state.objfn) || !std::isfinite(state.gnorm);
  const bool use_sinkhorn_iter =
      std::isfinite(objfn_bcd) && std::isfinite(gnorm_bcd) &&
      (driver_lost || policy.prefers_candidate(state, objfn_bcd, gnorm_bcd, objective_rounding(work, state)));
  if (verbose > 1) report::sinkhorn_block(state.objfn, objfn_bcd, state.gnorm, gnorm_bcd, use_sinkhorn_iter);
  if (!use_sinkhorn_iter) return false;
  {
    NvtxRange range("update_gamma_sinkhorn");
    CUDA_CHECK(cudaMemcpyAsync(work.iterate.x, work.candidate.x, work.size.Hsize * sizeof(double),
                               cudaMemcpyDeviceToDevice, work.stream));
  }
  evaluate_splr_iterate(work, update, state);
  return true;
}

// cuda_sinkhorn_splr's stop rule (the reduced gradient norm, or an objective
// that is not finite) and its verbose iteration line; no hooks.
class LegacyRun final : public SplrRunPolicy {
 public:
  LegacyRun(double tol, int verbose, int* niter) : tol_(tol), verbose_(verbose), niter_(niter) {}
  bool stop(int iter, const SplrWorkspace&, SplrDriverState& state) override {
    poll_interrupt_scope();
    if (verbose_ > 0) report::iteration_line(iter, state.objfn, state.gnorm);
    return tol_ > state.gnorm || !(std::fabs(state.objfn) <= DBL_MAX);
  }
  void measure(const SplrStepMeasures& measures, SplrDriverState& state, bool gnorm_known) override {
    if (!gnorm_known) state.gnorm = measures.reduced_gnorm;
  }
  void before_trial() override { poll_interrupt_scope(); }
  void iteration_done(int iter, const SplrDriverState&) override { *niter_ = iter; }
  bool prefers_candidate(const SplrDriverState& state, double objfn, double gnorm, double) const override {
    return state.objfn > objfn && 10.0 * state.gnorm > gnorm;
  }
  bool restarts_after_stall() const override { return false; }

 private:
  double tol_;
  int verbose_;
  int* niter_;
};

// What an iteration does, decided when it starts.
struct IterationPlan {
  bool low_rank;   // the rank-two correction by the last step's (s, y)
  bool analyze;    // a new analysis: the pattern's structure is not the analysed one
  bool update;     // ends with a new pattern
  bool candidate;  // a Sinkhorn candidate runs beside the search direction
  bool restart;    // after a stalled search: no rank-two correction, the unit step first
};

// One run of the SPLR iteration, step by step: the start (init_state), the
// stop test before every iteration, and one iteration (search direction,
// line search, the candidate's offer, the pattern for the next one). The
// state the policies see is `state`; the pattern's size and cycle and the
// phase clock are the driver's own.
class SplrDriver {
 public:
  SplrDriver(SPLRSolver& solver, SplrSparsification& sparsification, SplrRunPolicy& policy,
             const SplrDriverSettings& settings, SplrDriverState& state)
      : solver_(solver),
        work_(solver.workspace()),
        sparsification_(sparsification),
        policy_(policy),
        settings_(settings),
        state_(state),
        scratch_scope_(solver.workspace().scratch),
        timer_(settings.verbose > 1) {}

  // The start point with its evaluation and measures, and the first pattern.
  void init_state();
  // Starts iteration `iter`'s clock and runs the policy's stop test (which
  // may settle the iterate the run ends on); true ends the run.
  bool stops_before(int iter);
  void one_iteration(int iter);

 private:
  void add_row_mass();
  void set_start_point();
  IterationPlan plan_iteration(int iter) const;
  void compute_direction(const IterationPlan& plan);
  void save_history();
  void step_along_direction(bool update, bool restart);
  void offer_candidate(bool update);
  void update_pattern(bool update, double gnorm_start, int iter);
  void take_pattern(const SplrPattern& pattern);

  // The diagonal shift keeps the kept Hessian positive definite where the
  // dropped entries made it singular (a row whose mass went to dropped
  // entries), and like a Levenberg-Marquardt term it fades with the
  // gradient, so that the steps become Newton's near the optimum; shift_max
  // bounds it far from the optimum, where the gradient is large. reg scales
  // it to the Hessian, whose entries are plan entries over reg, and the
  // costs' unit keeps it the same fraction of them whatever the units of M.
  double shift() const { return work_.reg / settings_.cost_unit * std::min(settings_.shift_max, state_.gnorm); }

  SPLRSolver& solver_;
  const SplrWorkspace& work_;
  SplrSparsification& sparsification_;
  SplrRunPolicy& policy_;
  const SplrDriverSettings& settings_;
  SplrDriverState& state_;
  const DeviceScratchScope scratch_scope_;
  PhaseTimer timer_;
  std::size_t nnz_ = 0;  // stored entries of the current matrix
  // Iterations start a pattern cycle at pattern_start_ (a rule may end a
  // cycle early).
  int pattern_start_ = 0;
};

void SplrDriver::add_row_mass() { state_.mass += row_mass(work_); }

// From x0, or from beta = 0 with the optimal alpha; x_prev = 0.
void SplrDriver::set_start_point() {
  NvtxRange range("init_dual");
  const SplrIterateArrays& iterate = work_.iterate;
  const int n = work_.size.n;
  const int m = work_.size.m;
  const cudaStream_t stream = work_.stream;
  if (settings_.x0 != nullptr) {
    CUDA_CHECK(cudaMemcpyAsync(iterate.x, settings_.x0, work_.size.duals * sizeof(double),
                               settings_.x0_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice, stream));
    shift_gamma(iterate.x, n, m, stream);
  } else {
    CUDA_CHECK(cudaMemsetAsync(iterate.beta, 0, static_cast<std::size_t>(m) * sizeof(double), stream));
    compute_optimal_alpha(work_.problem.M, iterate.beta, work_.problem.log_ab, iterate.alpha, work_.reg, n, m, stream);
  }
  CUDA_CHECK(cudaMemsetAsync(iterate.x_prev, 0, work_.size.duals * sizeof(double), stream));
}

void SplrDriver::init_state() {
  add_row_mass();
  set_start_point();
  evaluate_splr_iterate(work_, true, state_);
  measure_splr_step(work_, policy_, state_, true);
  state_.gnorm_init = state_.gnorm;
  sparsification_.start_run();
  take_pattern(sparsification_.sparsify(work_, state_, shift(), false));
}

void SplrDriver::take_pattern(const SplrPattern& pattern) {
  nnz_ = pattern.nnz;
  if (pattern.needs_analysis) solver_.structure_changed();
}

bool SplrDriver::stops_before(int iter) {
  timer_.start();
  return policy_.stop(iter, work_, state_);
}

IterationPlan SplrDriver::plan_iteration(int iter) const {
  const int cycle = settings_.sparsity_pattern_cycle;
  const int r = (iter - pattern_start_) % cycle;
  // BFGS keeps the model positive definite only with y.s > 0; the margin
  // of 1e-6 y.y rejects a pair whose curvature y.s / |y|^2 is so small that
  // rounding of y.s could have set its sign (a step along a nearly flat
  // direction), which would blow up the rank-two terms' 1 / y.s. y.s / |y|^2
  // is a dual change per gradient change: in units of the costs.
  const bool restart = state_.stalled_searches > 0 && policy_.restarts_after_stall();
  return {.low_rank = iter > 0 && state_.ys > 1e-6 * settings_.cost_unit * state_.yy && !restart,
          .analyze = solver_.analysis_due(),
          .update = r == cycle - 1 || sparsification_.new_pattern_due(state_),
          .candidate = settings_.candidate_sinkhorn_iter != 0 && r == 0,
          .restart = restart};
}

void SplrDriver::compute_direction(const IterationPlan& plan) {
  if (plan.candidate) {
    NvtxRange range("compute_sinkhorn_iterate");
    solver_.candidate().start(settings_.candidate_sinkhorn_iter);
  }
  solver_.compute_search_direc(nnz_, state_.ys, plan.low_rank, plan.analyze, settings_.verbose);
  timer_.stamp("search_direc");
}

// The candidate, if any, is joined; x and grad become x_prev and grad_prev
// in the line search's first trial, which reads them anyway.
void SplrDriver::save_history() {
  NvtxRange range("save_history");
  solver_.candidate().join();
}

// The line search, then x, grad and the step measures settled at its step.
void SplrDriver::step_along_direction(bool update, bool restart) {
  if (restart) state_.step = 1.0;
  SplrStepMeasures trial_measures{};
  const bool recompute = line_search(work_, update, policy_, state_, trial_measures);
  timer_.stamp("line_search");
  if (recompute) {
    {
      NvtxRange range("update_gamma");
      compute_axpy_cuda(work_.newton.direc, work_.iterate.x_prev, state_.step, work_.iterate.x,
                        static_cast<int>(work_.size.Hsize), work_.stream);
    }
    evaluate_splr_iterate(work_, update, state_);
    measure_splr_step(work_, policy_, state_, true);
  } else {
    adopt_step_measures(trial_measures, policy_, state_, false);
  }
  timer_.stamp("grad");
}

void SplrDriver::offer_candidate(bool update) {
  if (compare_and_adopt(work_, solver_.candidate(), update, settings_.verbose, policy_, state_)) {
    measure_splr_step(work_, policy_, state_, true);
  }
}

// The values of the next matrix at the kept pattern, or a new pattern at the
// end of a cycle.
void SplrDriver::update_pattern(bool update, double gnorm_start, int iter) {
  if (update) {
    sparsification_.end_cycle(gnorm_start, state_);
    pattern_start_ = iter + 1;
  }
  take_pattern(sparsification_.sparsify(work_, state_, shift(), !update));
  timer_.stamp("sphess");
}

void SplrDriver::one_iteration(int iter) {
  const double gnorm_start = state_.gnorm;
  // y, s and their products now come with the previous step's measures;
  // the phase stays in the timing report, where it is that of the stop test.
  timer_.stamp("low_rank");
  sparsification_.record_progress(state_);
  const IterationPlan plan = plan_iteration(iter);
  compute_direction(plan);
  save_history();
  step_along_direction(plan.update, plan.restart);
  if (plan.candidate) offer_candidate(plan.update);
  update_pattern(plan.update, gnorm_start, iter);
  if (settings_.verbose > 1) {
    report::lowrank_and_timing_blocks(state_.ys, state_.yy, plan.low_rank, plan.analyze, plan.update, timer_);
  }
}

}  // namespace

std::string splr_problem_violation(int n, int m, int sparsity_pattern_cycle) {
  if (sparsity_pattern_cycle < 1) return "sparsity_pattern_cycle must be at least 1";
  return problem_size_violation(n, m);
}

double row_mass(const SplrWorkspace& work) {
  std::vector<double> weights(static_cast<std::size_t>(work.size.n));
  CUDA_CHECK(cudaMemcpyAsync(weights.data(), work.problem.ab, weights.size() * sizeof(double), cudaMemcpyDeviceToHost,
                             work.stream));
  CUDA_CHECK(cudaStreamSynchronize(work.stream));
  double mass = 0.0;
  for (const double w : weights) mass += std::fabs(w);
  return mass;
}

void evaluate_splr_iterate(const SplrWorkspace& work, bool store_T, SplrDriverState& state) {
  NvtxRange range("dual_T_objfn_grad");
  launch_T_objfn_grad(work.iterate.x, work.problem.M, work.problem.ab, work.reg, work.size.n, work.size.m, store_T,
                      true, work.iterate.grad, state.objfn, state.gnorm, work.plan.Tdata, work.plan.Tflatind,
                      work.partials.evaluation, work.stream);
}

void measure_splr_step(const SplrWorkspace& work, SplrRunPolicy& policy, SplrDriverState& state, bool gnorm_known) {
  NvtxRange range("step_measures");
  const SplrIterateArrays& iterate = work.iterate;
  const int n = work.size.n;
  const SplrStepMeasures measures = launch_step_measures(
      iterate.grad, iterate.grad_prev, iterate.x, iterate.x_prev, work.newton.direc, work.plan.Tdata + n,
      work.problem.ab + n, n, work.size.m, iterate.y, iterate.s, work.partials.measures, work.stream);
  adopt_step_measures(measures, policy, state, gnorm_known);
}

void adopt_step_measures(const SplrStepMeasures& measures, SplrRunPolicy& policy, SplrDriverState& state,
                         bool gnorm_known) {
  state.ys = measures.ys;
  state.yy = measures.yy;
  policy.measure(measures, state, gnorm_known);
}

DensitySchedule::DensitySchedule(int n, int m, double density_max) {
  d_ = std::max(0.0, std::min(1.0, density_max));
  // A tenth of the cap at first: far from the optimum the plan's large
  // entries still move, and a dense pattern would be factorized for little.
  density_ = 0.1 * d_;
  // The capacity is the cap itself, so that the density can grow to it
  // without a reallocation inside the loop.
  K_max_ = static_cast<std::size_t>(std::min(static_cast<double>(n) * d_ * static_cast<double>(m - 1),
                                             static_cast<double>(max_kept_offdiagonal(n, m))));
  if (K_max_ == 0) K_max_ = 1;
}

// With m = 1 there is nothing off the diagonal to keep, whatever K says.
SplrPattern DensitySchedule::sparsify(const SplrWorkspace& work, const SplrDriverState&, double shift,
                                      bool reuse_pattern) {
  NvtxRange range("dual_sphess");
  const std::size_t K = kept_entries(work.size, K_max_, density_);
  const SplrNewtonArrays& newton = work.newton;
  launch_sphess(work.iterate.x, work.problem.M, work.plan.Tdata, work.plan.Tflatind, work.reg, shift, work.size.n,
                work.size.m, static_cast<int>(K), newton.val, newton.Hflatind, newton.colind, newton.rowptr,
                newton.rowcounts, reuse_pattern, work.stream);
  return {std::min(K, work.size.Te) + work.size.Hsize, !reuse_pattern};
}

void DensitySchedule::end_cycle(double gnorm_start, const SplrDriverState& state) {
  // A cycle that ended above where it started, while the run as a whole
  // has progressed, lacked curvature: 10% more entries. Otherwise the
  // pattern sufficed, and 1% fewer each cycle trims factorization work
  // slowly enough that one good cycle cannot undo the growth of several bad
  // ones. The floor keeps a hundredth of the cap.
  const double factor = (state.gnorm_init > gnorm_start && state.gnorm > gnorm_start) ? 1.1 : 0.99;
  density_ = std::min(std::max(factor * density_, 0.01 * d_), d_);
}

int run_splr_driver(SPLRSolver& solver, SplrSparsification& sparsification, SplrRunPolicy& policy,
                    const SplrDriverSettings& settings, SplrDriverState& state) {
  SplrDriver driver(solver, sparsification, policy, settings, state);
  driver.init_state();
  int iter = 0;
  while (iter < settings.max_iter && !driver.stops_before(iter)) {
    driver.one_iteration(iter);
    ++iter;
    policy.iteration_done(iter, state);
  }
  return iter;
}

void write_splr_outputs(const SplrWorkspace& work, double* dual, double* P, bool outputs_on_device) {
  NvtxRange range("output_result");
  const cudaStream_t stream = work.stream;
  if (dual != nullptr) {
    CUDA_CHECK(cudaMemcpyAsync(dual, work.iterate.x, work.size.duals * sizeof(double),
                               outputs_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost, stream));
  }
  if (P != nullptr) {
    double* target = outputs_on_device ? P : work.plan.Tdata;
    queue_transport_plan(work.problem.M, work.iterate.alpha, work.iterate.beta, target, work.reg, work.size.n,
                         work.size.m, stream);
    if (!outputs_on_device) {
      CUDA_CHECK(cudaMemcpyAsync(P, work.plan.Tdata, work.size.nm * sizeof(double), cudaMemcpyDeviceToHost, stream));
    }
  }
  CUDA_CHECK(cudaStreamSynchronize(stream));
}

void cuda_sinkhorn_splr(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                        double tol, int n, int m, int* niter, double density_max, double shift_max,
                        int sparsity_pattern_cycle, int candidate_sinkhorn_iter, int verbose, const double* x0,
                        double* dual, bool inputs_on_device, bool outputs_on_device) {
  sinkhorn_splr_on_stream(M, a, b, P, reg, max_iter, tol, n, m, niter, density_max, shift_max, sparsity_pattern_cycle,
                          candidate_sinkhorn_iter, verbose, x0, dual, inputs_on_device, outputs_on_device,
                          cudaStreamPerThread);
}

void sinkhorn_splr_on_stream(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                             double tol, int n, int m, int* niter, double density_max, double shift_max,
                             int sparsity_pattern_cycle, int candidate_sinkhorn_iter, int verbose, const double* x0,
                             double* dual, bool inputs_on_device, bool outputs_on_device, cudaStream_t stream) {
  // Before any device work: a cycle below 1 has no remainder to take, and
  // the 32-bit index arithmetic of the kernels bounds the sizes.
  if (const std::string violation = splr_problem_violation(n, m, sparsity_pattern_cycle); !violation.empty()) {
    throw std::runtime_error("sinkhorn_splr: " + violation);
  }
  DensitySchedule schedule(n, m, density_max);
  check_device_memory(splr_device_bytes(n, m, schedule.capacity(), !inputs_on_device));
  SPLRSolver solver(M, a, b, reg, n, m, schedule.capacity(), inputs_on_device, stream);
  LegacyRun run(tol, verbose, niter);
  SplrDriverState state;
  const SplrDriverSettings settings{
      max_iter, shift_max, 1.0, sparsity_pattern_cycle, candidate_sinkhorn_iter, verbose, x0, inputs_on_device};
  const int iterations = run_splr_driver(solver, schedule, run, settings, state);
  // Leaving the finite domain ends the run, but as a failure: a non-finite
  // iterate is no solution, and its plan would read as one.
  if (!(std::fabs(state.objfn) <= DBL_MAX)) {
    throw std::runtime_error("sinkhorn_splr: the objective is no longer finite after " + std::to_string(iterations) +
                             " iterations (overflow: reg is too small for these costs, or x0 too far from the "
                             "solution); use sinkhorn_bcd or quelm.solve, which returns the last finite iterate");
  }
  write_splr_outputs(solver.workspace(), dual, P, outputs_on_device);
}

}  // namespace quelm
