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

#include "device/device_check.h"
#include "device/device_reduction.h"
#include "device/nvtx_range.h"
#include "splr/phase_timer.h"
#include "api/problem_size_limits.h"
#include "sinkhorn_bcd_kernel.h"
#include "sinkhorn_splr_kernel.h"
#include "sinkhorn_splr_kernel_line_search.h"
#include "sinkhorn_splr_kernel_low_rank.h"
#include "api/solve_control.h"
#include "solvers.h"
#include "api/solvers_on_stream.h"
#include "splr/splr_report.h"
#include "utils.h"
#include "splr/wolfe_line_search.h"

namespace quelm {

namespace report = quelm::splr_report;

// ===========================================================================
// Solver state
// ===========================================================================

SPLRSolver::SPLRSolver(const double* M_in, const double* a, const double* b, double reg_in, int n_in, int m_in,
                       std::size_t K_max_in, bool inputs_on_device, cudaStream_t driver_stream)
    : stream(driver_stream),
      n(n_in),
      m(m_in),
      nm(static_cast<std::size_t>(n_in * m_in)),
      Te(static_cast<std::size_t>(n_in * m_in - n_in)),
      Hsize(static_cast<std::size_t>(n_in + m_in - 1)),
      K_max(K_max_in),
      reg(reg_in),
      scratch(driver_stream) {
  NvtxRange range("SPLRSolver");
  const std::size_t nplus = static_cast<std::size_t>(n + m);

  if (inputs_on_device) {
    M = M_in;
  } else {
    M_mem = DeviceBuffer<double>(nm, stream);
    CUDA_CHECK(cudaMemcpyAsync(M_mem.data(), M_in, nm * sizeof(double), cudaMemcpyHostToDevice, stream));
    M = M_mem.data();
  }

  ab_mem = DeviceBuffer<double>(nplus, stream);
  log_ab_mem = DeviceBuffer<double>(nplus, stream);
  x_mem = DeviceBuffer<double>(nplus, stream);
  x_prev_mem = DeviceBuffer<double>(nplus, stream);
  x_bcd_mem = DeviceBuffer<double>(nplus, stream);
  grad_bcd_mem = DeviceBuffer<double>(Hsize, stream);
  grad_prev_mem = DeviceBuffer<double>(Hsize, stream);
  rhs_mem = DeviceBuffer<double>(2 * Hsize, stream);
  sol_mem = DeviceBuffer<double>(2 * Hsize, stream);
  s_mem = DeviceBuffer<double>(Hsize, stream);
  val_mem = DeviceBuffer<double>(K_max + Hsize, stream);
  Hflatind_mem = DeviceBuffer<int>(K_max + Hsize, stream);
  colind_mem = DeviceBuffer<int>(K_max + Hsize, stream);
  rowptr_mem = DeviceBuffer<int>(Hsize + 1, stream);
  // Te + n + m = n m + m doubles: the output plan is staged here at the end.
  Tdata_mem = DeviceBuffer<double>(Te + nplus, stream);
  // Also the row-count work space of the CSR conversion, hence >= Hsize.
  Tflatind_mem = DeviceBuffer<int>(std::max(Te, Hsize), stream);
  partials_mem =
      MappedHostBuffer<double>(reduction_slots(std::max(kEvaluationSums, kLineSearchTrialSums)));
  measures_partials_mem = MappedHostBuffer<double>(kStepMeasuresSlots);
  low_rank_scratch_mem = DeviceBuffer<double>(kLowRankScratch, stream);
  Tsums_bcd_mem = DeviceBuffer<double>(nplus, stream);
  partials_bcd_mem = MappedHostBuffer<double>(reduction_slots(kEvaluationSums));

  ab = ab_mem.data();
  log_ab = log_ab_mem.data();
  x = x_mem.data();
  x_prev = x_prev_mem.data();
  x_bcd = x_bcd_mem.data();
  grad_bcd = grad_bcd_mem.data();
  grad_prev = grad_prev_mem.data();
  rhs = rhs_mem.data();
  sol = sol_mem.data();
  s = s_mem.data();
  val = val_mem.data();
  Hflatind = Hflatind_mem.data();
  colind = colind_mem.data();
  rowptr = rowptr_mem.data();
  Tdata = Tdata_mem.data();
  Tflatind = Tflatind_mem.data();
  host_partials = partials_mem.host_data();
  host_measures_partials = measures_partials_mem.host_data();
  low_rank_scratch = low_rank_scratch_mem.data();
  Tsums_bcd = Tsums_bcd_mem.data();
  host_partials_bcd = partials_bcd_mem.host_data();
  alpha = x;
  beta = x + n;
  grad = rhs;
  y = rhs + Hsize;
  direc = sol;
  v = sol + Hsize;

  const cudaMemcpyKind kind = inputs_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
  CUDA_CHECK(cudaMemcpyAsync(ab, a, static_cast<std::size_t>(n) * sizeof(double), kind, stream));
  CUDA_CHECK(cudaMemcpyAsync(ab + n, b, static_cast<std::size_t>(m) * sizeof(double), kind, stream));
  compute_log_vector_cuda(ab, log_ab, n + m, stream);
  CUDA_CHECK(cudaMemsetAsync(grad_prev, 0, Hsize * sizeof(double), stream));

  // Non-blocking: events order it, and no implicit barrier with the legacy
  // default stream (which may be the driver's) takes its overlap away.
  sinkhorn_stream_owner = DeviceStream(cudaStreamNonBlocking);
  sinkhorn_stream = sinkhorn_stream_owner.get();
}

SPLRSolver::~SPLRSolver() {
  NvtxRange range("~SPLRSolver");
  // Normally no candidate runs here. If an exception left the driver while
  // one did, stop it and wait: it works on this object's buffers and stream.
  // Its own failure, if any, is dropped; the driver's is already on its way.
  stop_flag.store(true);
  if (sinkhorn_thread.joinable()) sinkhorn_thread.join();
  // The working memory is freed in the driver stream's order; an exception
  // may have left work that uses it queued on the other two streams.
  try {
    stream_order.order(sinkhorn_stream, stream);
    stream_order.order(cholesky.stream, stream);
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
  const cudaStream_t cholesky_stream = cholesky.stream;
  const int columns = low_rank ? 2 : 1;
  const int rows = static_cast<int>(Hsize);
  // The matrix and right-hand sides were built on the driver's stream; the
  // analysis reads the pattern as soon as the Cholesky stream gets to it.
  stream_order.order(stream, cholesky_stream);

  cholesky.set_A(val, colind, rowptr, rows, nnz);
  cholesky.set_b(rhs, rows, columns);
  cholesky.set_x(sol, rows, columns);
  if (analyze) {
    {
      NvtxRange reorder_range("reorder");
      cholesky.reorder();
      timer.stamp("reorder");
    }
    // A signal-mode candidate has had the reordering to overlap with; it
    // finishes its current sweep, evaluates itself and ends.
    if (!stop_flag.load()) {
      stop_flag.store(true);
      join_sinkhorn_candidate();
    }
    {
      NvtxRange symfac_range("sym_fac");
      cholesky.symfac();
      timer.stamp("symfac");
    }
  }
  cholesky.factorize();
  timer.stamp("factorize");
  cholesky.solve();
  timer.stamp("solve");
  if (low_rank) launch_low_rank_search_direc(direc, v, grad, y, s, ys, reg, rows, low_rank_scratch, cholesky_stream);
  timer.stamp("low_rank");
  compute_scaling_inplace_cuda(-reg, direc, rows, cholesky_stream);
  timer.stamp("scaling");
  // The line search reads direc on the driver's stream, and the next
  // iteration's sparsification overwrites what the factorization reads.
  stream_order.order(cholesky_stream, stream);
  if (verbose > 2) report::search_direc_block(timer);
}

// ===========================================================================
// Sinkhorn candidate
// ===========================================================================

void SPLRSolver::sinkhorn_sweep() {
  compute_optimal_beta(M, x_bcd, log_ab + n, x_bcd + n, reg, n, m, sinkhorn_stream);
  compute_optimal_alpha(M, x_bcd + n, log_ab, x_bcd, reg, n, m, sinkhorn_stream);
}

// Normalises the candidate (last entry 0, plan unchanged) and evaluates it,
// in scratch of its own: the driver may be reducing into its partials at the
// same time (the low-rank correction of a fixed-mode iteration).
void SPLRSolver::evaluate_candidate() {
  shift_gamma(x_bcd, n, m, sinkhorn_stream);
  launch_T_objfn_grad(x_bcd, M, ab, reg, n, m, false, true, grad_bcd, objfn_bcd, gnorm_bcd, Tsums_bcd, Tflatind,
                      host_partials_bcd, sinkhorn_stream);
}

// A candidate is a few sweeps beside one iteration; the cap keeps a huge
// count from running for months, as signal mode is capped.
constexpr int kMaxCandidateSweeps = 1000;

void SPLRSolver::sinkhorn_loop_fixed(int iterations) {
  for (int k = 0; k < std::min(iterations, kMaxCandidateSweeps); ++k) sinkhorn_sweep();
  evaluate_candidate();
}

void SPLRSolver::sinkhorn_loop_signal() {
  for (int sweeps = 0; sweeps < kMaxCandidateSweeps && !stop_flag.load(); ++sweeps) {
    sinkhorn_sweep();
    // Each sweep completes before the flag is read again, so a stop request
    // takes effect within one sweep.
    CUDA_CHECK(cudaStreamSynchronize(sinkhorn_stream));
  }
  evaluate_candidate();
}

void SPLRSolver::start_sinkhorn_candidate(int candidate_sinkhorn_iter) {
  // The candidate's alpha from the driver's current beta, queued before the
  // thread's own work on the same stream. Its beta starts as the driver's, so
  // that a signal-mode candidate stopped before its first sweep is still a
  // well-defined point; any sweep overwrites it. beta and the log weights
  // were written on the driver's stream.
  stream_order.order(stream, sinkhorn_stream);
  compute_optimal_alpha(M, beta, log_ab, x_bcd, reg, n, m, sinkhorn_stream);
  CUDA_CHECK(cudaMemcpyAsync(x_bcd + n, beta, static_cast<std::size_t>(m) * sizeof(double),
                             cudaMemcpyDeviceToDevice, sinkhorn_stream));
  sinkhorn_error = nullptr;
  const bool signal_mode = candidate_sinkhorn_iter < 0;
  if (signal_mode) stop_flag.store(false);
  // Failures inside the thread are carried over to the driver, which
  // rethrows them after the join. A new host thread starts on device 0: it
  // must select the caller's device, where sinkhorn_stream lives.
  int device = 0;
  CUDA_CHECK(cudaGetDevice(&device));
  sinkhorn_thread = std::thread([this, signal_mode, candidate_sinkhorn_iter, device] {
    try {
      CUDA_CHECK(cudaSetDevice(device));
      if (signal_mode) {
        sinkhorn_loop_signal();
      } else {
        sinkhorn_loop_fixed(candidate_sinkhorn_iter);
      }
    } catch (...) {
      sinkhorn_error = std::current_exception();
    }
  });
}

void SPLRSolver::join_sinkhorn_candidate() {
  // The candidate's last act is a host wait for its stream (its evaluation
  // reads the partials), so after the join x_bcd is complete for the
  // driver's streams and the candidate's scratch is free: no event needed.
  if (sinkhorn_thread.joinable()) sinkhorn_thread.join();
  if (sinkhorn_error) std::rethrow_exception(std::exchange(sinkhorn_error, nullptr));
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

// Off-diagonal entries kept at `density`: at least one, at most the capacity.
std::size_t kept_entries(const SPLRSolver& solver, std::size_t K_max, double density) {
  const double fraction = std::min(std::max(density, 0.0), 1.0);
  const auto wanted = static_cast<std::size_t>(std::floor(static_cast<double>(solver.Te) * fraction));
  return std::max<std::size_t>(1, std::min(K_max, wanted));
}

// The line search along direc from x_prev; leaves x, grad and objfn at the
// last trial, with that trial's step measures in `trial_measures`, and
// returns whether the chosen step must be evaluated again.
bool line_search(SPLRSolver& solver, bool store_T, SplrRunPolicy& policy, SplrDriverState& state,
                 SplrStepMeasures& trial_measures) {
  NvtxRange range("line_search_wolfe");
  LineSearchTrialValues values{};
  const auto run_trial = [&](double step) {
    policy.before_trial();
    const cudaStream_t stream = solver.stream;
    const int n = solver.n;
    const int m = solver.m;
    queue_line_search_trial(solver.x_prev, solver.direc, step, solver.M, solver.ab, solver.reg, n, m, solver.x,
                            solver.grad, solver.Tdata, solver.Tflatind, solver.host_partials, store_T, stream);
    // Most searches end at their first trial: its measures then cost no
    // wait of their own.
    queue_step_measures(solver.grad, solver.grad_prev, solver.x, solver.x_prev, solver.direc, solver.Tdata + n,
                        solver.ab + n, n, m, solver.y, solver.s, solver.host_measures_partials, stream);
    CUDA_CHECK(cudaStreamSynchronize(stream));
    values = sum_line_search_trial(solver.host_partials, n, m);
    trial_measures = sum_step_measures(solver.host_measures_partials, n, m);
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
  const double f_tolerance = kRoundingSlack * (std::fabs(f0) + solver.reg * state.mass);
  const WolfeOutcome outcome = wolfe_line_search(f0, dg0, state.step, f_tolerance, evaluate);
  state.step = outcome.step;
  return outcome.recompute;
}

// Replaces the iterate by the candidate when its objective is lower and its
// gradient norm not ten times the driver's (a NaN on either side keeps the
// iterate), and says whether it did. x_prev and grad_prev stay: the next s
// and y span both moves.
bool compare_and_adopt(SPLRSolver& solver, bool update, int verbose, SplrDriverState& state) {
  double objfn_bcd;
  double gnorm_bcd;
  {
    NvtxRange range("objfn_gnorm_bcd");
    objfn_bcd = solver.objfn_bcd;
    gnorm_bcd = solver.gnorm_bcd;
  }
  // A finite candidate also replaces an iterate that has left the finite
  // domain, which no comparison with NaN would do.
  const bool driver_lost = !std::isfinite(state.objfn) || !std::isfinite(state.gnorm);
  const bool use_sinkhorn_iter = std::isfinite(objfn_bcd) && std::isfinite(gnorm_bcd) &&
                                 (driver_lost || (state.objfn > objfn_bcd && 10.0 * state.gnorm > gnorm_bcd));
  if (verbose > 1) report::sinkhorn_block(state.objfn, objfn_bcd, state.gnorm, gnorm_bcd, use_sinkhorn_iter);
  if (!use_sinkhorn_iter) return false;
  {
    NvtxRange range("update_gamma_sinkhorn");
    CUDA_CHECK(cudaMemcpyAsync(solver.x, solver.x_bcd, solver.Hsize * sizeof(double), cudaMemcpyDeviceToDevice,
                               solver.stream));
  }
  evaluate_splr_iterate(solver, update, state);
  return true;
}

// cuda_sinkhorn_splr's stop rule (the reduced gradient norm, or an objective
// that is not finite) and its verbose iteration line; no hooks.
class LegacyRun final : public SplrRunPolicy {
 public:
  LegacyRun(double tol, int verbose, int* niter) : tol_(tol), verbose_(verbose), niter_(niter) {}
  bool stop(int iter, SPLRSolver&, SplrDriverState& state) override {
    poll_interrupt_scope();
    if (verbose_ > 0) report::iteration_line(iter, state.objfn, state.gnorm);
    return tol_ > state.gnorm || !(std::fabs(state.objfn) <= DBL_MAX);
  }
  void measure(const SplrStepMeasures& measures, SplrDriverState& state, bool gnorm_known) override {
    if (!gnorm_known) state.gnorm = measures.reduced_gnorm;
  }
  void before_trial() override { poll_interrupt_scope(); }
  void iteration_done(int iter, const SplrDriverState&) override { *niter_ = iter; }

 private:
  double tol_;
  int verbose_;
  int* niter_;
};

}  // namespace

std::string splr_problem_violation(int n, int m, int sparsity_pattern_cycle) {
  if (sparsity_pattern_cycle < 1) return "sparsity_pattern_cycle must be at least 1";
  return splr_problem_size_violation(n, m);
}

void evaluate_splr_iterate(SPLRSolver& solver, bool store_T, SplrDriverState& state) {
  NvtxRange range("dual_T_objfn_grad");
  launch_T_objfn_grad(solver.x, solver.M, solver.ab, solver.reg, solver.n, solver.m, store_T, true, solver.grad,
                      state.objfn, state.gnorm, solver.Tdata, solver.Tflatind, solver.host_partials, solver.stream);
}

void measure_splr_step(SPLRSolver& solver, SplrRunPolicy& policy, SplrDriverState& state, bool gnorm_known) {
  NvtxRange range("step_measures");
  const SplrStepMeasures measures =
      launch_step_measures(solver.grad, solver.grad_prev, solver.x, solver.x_prev, solver.direc, solver.Tdata + solver.n,
                           solver.ab + solver.n, solver.n, solver.m, solver.y, solver.s,
                           solver.host_measures_partials, solver.stream);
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
  K_max_ = static_cast<std::size_t>(static_cast<double>(n) * d_ * static_cast<double>(m - 1));
  if (K_max_ == 0) K_max_ = 1;
}

// With m = 1 there is nothing off the diagonal to keep, whatever K says.
std::size_t DensitySchedule::sparsify(SPLRSolver& solver, const SplrDriverState&, double shift,
                                     bool reuse_pattern) {
  NvtxRange range("dual_sphess");
  const std::size_t K = kept_entries(solver, K_max_, density_);
  launch_sphess(solver.x, solver.M, solver.Tdata, solver.Tflatind, solver.reg, shift, solver.n, solver.m,
                static_cast<int>(K), solver.val, solver.Hflatind, solver.colind, solver.rowptr, reuse_pattern,
                solver.stream);
  return std::min(K, solver.Te) + solver.Hsize;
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
  const int n = solver.n;
  const int m = solver.m;
  const double reg = solver.reg;
  const std::size_t nplus = static_cast<std::size_t>(n + m);
  const int hsize = static_cast<int>(solver.Hsize);
  const int cycle = settings.sparsity_pattern_cycle;
  const int verbose = settings.verbose;
  const cudaStream_t stream = solver.stream;
  const DeviceScratchScope scratch_scope(solver.scratch);
  {
    std::vector<double> weights(static_cast<std::size_t>(n));
    CUDA_CHECK(cudaMemcpyAsync(weights.data(), solver.ab, weights.size() * sizeof(double), cudaMemcpyDeviceToHost,
                               stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    for (const double w : weights) state.mass += std::fabs(w);
  }

  {
    NvtxRange range("init_dual");
    if (settings.x0 != nullptr) {
      CUDA_CHECK(cudaMemcpyAsync(solver.x, settings.x0, nplus * sizeof(double),
                                 settings.x0_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice, stream));
      shift_gamma(solver.x, n, m, stream);
    } else {
      CUDA_CHECK(cudaMemsetAsync(solver.beta, 0, static_cast<std::size_t>(m) * sizeof(double), stream));
      compute_optimal_alpha(solver.M, solver.beta, solver.log_ab, solver.alpha, reg, n, m, stream);
    }
    CUDA_CHECK(cudaMemsetAsync(solver.x_prev, 0, nplus * sizeof(double), stream));
  }
  evaluate_splr_iterate(solver, true, state);
  measure_splr_step(solver, policy, state, true);
  state.gnorm_init = state.gnorm;
  // The diagonal shift keeps the kept Hessian positive definite where the
  // dropped entries made it singular (a row whose mass went to dropped
  // entries), and like a Levenberg-Marquardt term it fades with the
  // gradient, so that the steps become Newton's near the optimum; shift_max
  // bounds it far from the optimum, where the gradient is large. reg scales
  // it to the Hessian, whose entries are plan entries over reg.
  const auto shift = [&] { return reg * std::min(settings.shift_max, state.gnorm); };
  std::size_t nnz = sparsification.sparsify(solver, state, shift(), false);

  PhaseTimer timer(verbose > 1);
  // Iterations start a pattern cycle at pattern_start (a rule may end a
  // cycle early).
  int pattern_start = 0;
  int iter = 0;
  while (iter < settings.max_iter) {
    timer.start();
    if (policy.stop(iter, solver, state)) break;
    const double gnorm_start = state.gnorm;
    // y, s and their products now come with the previous step's measures;
    // the phase stays in the timing report, where it is that of the stop test.
    timer.stamp("low_rank");

    const int r = (iter - pattern_start) % cycle;
    // BFGS keeps the model positive definite only with y.s > 0; the margin
    // of 1e-6 y.y rejects a pair whose curvature y.s / |y|^2 is so small that
    // rounding of y.s could have set its sign (a step along a nearly flat
    // direction), which would blow up the rank-two terms' 1 / y.s.
    const bool low_rank = iter > 0 && state.ys > 1e-6 * state.yy;
    const bool analyze = r == 0;
    const bool update = r == cycle - 1 || sparsification.new_pattern_due(state);
    const bool candidate = settings.candidate_sinkhorn_iter != 0 && r == 0;

    if (candidate) {
      NvtxRange range("compute_sinkhorn_iterate");
      solver.start_sinkhorn_candidate(settings.candidate_sinkhorn_iter);
    }
    solver.compute_search_direc(nnz, state.ys, low_rank, analyze, verbose);
    timer.stamp("search_direc");

    {
      NvtxRange range("save_history");
      const std::size_t bytes = solver.Hsize * sizeof(double);
      CUDA_CHECK(cudaMemcpyAsync(solver.x_prev, solver.x, bytes, cudaMemcpyDeviceToDevice, stream));
      CUDA_CHECK(cudaMemcpyAsync(solver.grad_prev, solver.grad, bytes, cudaMemcpyDeviceToDevice, stream));
      solver.join_sinkhorn_candidate();
    }

    SplrStepMeasures trial_measures{};
    const bool recompute = line_search(solver, update, policy, state, trial_measures);
    timer.stamp("line_search");

    if (recompute) {
      {
        NvtxRange range("update_gamma");
        compute_axpy_cuda(solver.direc, solver.x_prev, state.step, solver.x, hsize, stream);
      }
      evaluate_splr_iterate(solver, update, state);
      measure_splr_step(solver, policy, state, true);
    } else {
      adopt_step_measures(trial_measures, policy, state, false);
    }
    timer.stamp("grad");

    if (candidate && compare_and_adopt(solver, update, verbose, state)) {
      measure_splr_step(solver, policy, state, true);
    }

    if (update) {
      sparsification.end_cycle(gnorm_start, state);
      pattern_start = iter + 1;
    }
    nnz = sparsification.sparsify(solver, state, shift(), !update);
    timer.stamp("sphess");

    if (verbose > 1) report::lowrank_and_timing_blocks(state.ys, state.yy, low_rank, analyze, update, timer);

    ++iter;
    policy.iteration_done(iter, state);
  }
  return iter;
}

void write_splr_outputs(SPLRSolver& solver, double* dual, double* P, bool outputs_on_device) {
  NvtxRange range("output_result");
  const cudaStream_t stream = solver.stream;
  if (dual != nullptr) {
    CUDA_CHECK(cudaMemcpyAsync(dual, solver.x, static_cast<std::size_t>(solver.n + solver.m) * sizeof(double),
                               outputs_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost, stream));
  }
  if (P != nullptr) {
    double* target = outputs_on_device ? P : solver.Tdata;
    queue_transport_plan(solver.M, solver.alpha, solver.beta, target, solver.reg, solver.n, solver.m, stream);
    if (!outputs_on_device) {
      CUDA_CHECK(cudaMemcpyAsync(P, solver.Tdata, solver.nm * sizeof(double), cudaMemcpyDeviceToHost, stream));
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
  SPLRSolver solver(M, a, b, reg, n, m, schedule.capacity(), inputs_on_device, stream);
  LegacyRun run(tol, verbose, niter);
  SplrDriverState state;
  const SplrDriverSettings settings{max_iter, shift_max, sparsity_pattern_cycle, candidate_sinkhorn_iter,
                                    verbose, x0, inputs_on_device};
  const int iterations = run_splr_driver(solver, schedule, run, settings, state);
  // Leaving the finite domain ends the run, but as a failure: a non-finite
  // iterate is no solution, and its plan would read as one.
  if (!(std::fabs(state.objfn) <= DBL_MAX)) {
    throw std::runtime_error("sinkhorn_splr: the objective is no longer finite after " + std::to_string(iterations) +
                             " iterations (overflow: reg is too small for these costs, or x0 too far from the "
                             "solution); use sinkhorn_bcd or quelm.solve, which returns the last finite iterate");
  }
  write_splr_outputs(solver, dual, P, outputs_on_device);
}

}  // namespace quelm
