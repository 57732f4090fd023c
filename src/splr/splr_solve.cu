#include "splr/splr_solve.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/cost_inspection.h"
#include "api/device_memory_budget.h"
#include "api/plan_summary.h"
#include "device/device_check.h"
#include "device/nvtx_range.h"
#include "sinkhorn/sinkhorn_accelerated.h"
#include "sinkhorn_splr.h"
#include "sinkhorn_splr_kernel.h"
#include "splr/reg_continuation.h"
#include "splr/splr_adaptive_sparsification.h"
#include "splr/splr_hand_back.h"
#include "splr/splr_opening.h"

namespace quelm {

namespace {

[[noreturn]] void reject(const std::string& reason) { throw std::invalid_argument("solve_splr: " + reason); }

void check_arguments(const double* M, const double* a, const double* b, int n, int m, double reg,
                     const SplrSolveOptions& options) {
  if (M == nullptr || a == nullptr || b == nullptr) reject("M, a and b must not be null");
  if (const std::string violation = splr_problem_violation(n, m, options.sparsity_pattern_cycle); !violation.empty()) {
    reject(violation);
  }
  if (!(reg > 0.0) || !std::isfinite(reg)) reject("reg must be a finite number above 0, got " + std::to_string(reg));
  if (!(options.tol >= 0.0) || !std::isfinite(options.tol)) {
    reject("tol must be a finite number >= 0, got " + std::to_string(options.tol));
  }
  if (options.max_iter < 0) reject("max_iter must be >= 0, got " + std::to_string(options.max_iter));
  if (std::isnan(options.density) || options.density == 0.0 || options.density > 1.0) {
    reject("density must be in (0, 1], or negative for the default, got " + std::to_string(options.density));
  }
  if (!(options.shift >= 0.0) || !std::isfinite(options.shift)) {
    reject("shift must be a finite number >= 0, got " + std::to_string(options.shift));
  }
  if (options.rule != SparsificationRule::adaptive && options.rule != SparsificationRule::fixed_schedule) {
    reject("unknown sparsification rule");
  }
}

// The user entry's stop rule (the full marginal error), its hooks, and its
// guard against losing ground: the finite iterate of least marginal error
// is kept, and a run that leaves the finite domain or ends unconverged on a
// worse iterate returns it.
class UserRun final : public SplrRunPolicy {
 public:
  // Iterations are reported after the `iterations_before` of an opening
  // and earlier stages. With a `hand_back` (may be null) the run ends when
  // it says the sweeps should finish.
  UserRun(const SolveControl& control, double tol, const SplrWorkspace& work, int iterations_before,
          int iterations_left, SplrHandBack* hand_back)
      : control_(control),
        tol_(tol),
        iterations_before_(iterations_before),
        iterations_left_(iterations_left),
        hand_back_(hand_back),
        best_(work.size.Hsize, work.stream) {}

  bool stop(int iter, const SplrWorkspace& work, SplrDriverState& state) override {
    control_.poll();
    if (settle(work, state)) return true;
    if (iter > 0 && hand_back_ != nullptr &&
        hand_back_->record_iteration(state.marginal_error, iterations_left_ - iter)) {
      return ended_ = handed_back_ = true;
    }
    // Stalled even from the plain direction and the unit step: the
    // iterate no longer moves, and more iterations would repeat the search.
    return ended_ = state.stalled_searches >= 2;
  }

  void measure(const SplrStepMeasures& measures, SplrDriverState& state, bool) override {
    state.gnorm = measures.reduced_gnorm;
    state.marginal_error = measures.marginal_error;
  }

  void before_trial() override { control_.poll(); }

  void iteration_done(int iter, const SplrDriverState& state) override {
    control_.report({iterations_before_ + iter, state.marginal_error, state.objfn});
  }

  // Near the optimum the two objectives differ by rounding, and a candidate
  // adopted on an ulp of f can be the worse point: the gradient norm then
  // decides.
  bool prefers_candidate(const SplrDriverState& state, double objfn, double gnorm, double f_rounding) const override {
    if (std::fabs(state.objfn - objfn) <= f_rounding) return gnorm < state.gnorm;
    return state.objfn > objfn && 10.0 * state.gnorm > gnorm;
  }

  // A search that ends at the smallest step leaves the iterate, and so the
  // next direction and search, as they were: a rank-two pair spanning an
  // adopted candidate's move can make that direction one along which f's
  // rounding hides any decrease.
  bool restarts_after_stall() const override { return true; }

  // Decides whether the run ends at this iterate, and keeps it if it is the
  // best so far.
  bool settle(const SplrWorkspace& work, SplrDriverState& state) {
    if (!std::isfinite(state.objfn) || !std::isfinite(state.marginal_error)) {
      finite_ = false;
      return_best(work, state);
      return ended_ = true;
    }
    converged_ = state.marginal_error <= tol_;
    if (converged_) return ended_ = true;
    if (state.marginal_error < best_error_) {
      CUDA_CHECK(cudaMemcpyAsync(best_.data(), work.iterate.x, best_.size() * sizeof(double), cudaMemcpyDeviceToDevice,
                                 work.stream));
      best_error_ = state.marginal_error;
    }
    return false;
  }

  // After the driver returns: the iterate the run ends on. A run that ran
  // out of iterations or stalled on a worse iterate than one it passed (the
  // marginal error of a quasi-Newton run is not monotone) returns that one.
  void finish(const SplrWorkspace& work, SplrDriverState& state) {
    if (!ended_) settle(work, state);
    if (!converged_ && !(state.marginal_error <= best_error_)) return_best(work, state);
  }

  bool converged() const { return converged_; }
  bool finite() const { return finite_; }
  bool handed_back() const { return handed_back_; }
  // Whether the run passed a finite iterate (the one it ends on, if so).
  bool found_finite_iterate() const { return best_error_ < HUGE_VAL; }

 private:
  // The best iterate back into the workspace, reevaluated with the state's
  // measures (none before the first finite iterate).
  void return_best(const SplrWorkspace& work, SplrDriverState& state) {
    if (!(best_error_ < HUGE_VAL)) return;
    CUDA_CHECK(cudaMemcpyAsync(work.iterate.x, best_.data(), best_.size() * sizeof(double), cudaMemcpyDeviceToDevice,
                               work.stream));
    evaluate_splr_iterate(work, false, state);
    measure_splr_step(work, *this, state, true);
  }

  const SolveControl& control_;
  double tol_;
  int iterations_before_;
  int iterations_left_;  // this run's share of max_iter
  SplrHandBack* hand_back_;

  DeviceBuffer<double> best_;
  double best_error_ = HUGE_VAL;
  bool ended_ = false;
  bool converged_ = false;
  bool finite_ = true;
  bool handed_back_ = false;
};

std::unique_ptr<SplrSparsification> make_sparsification(int n, int m, const SplrSolveOptions& options) {
  if (options.rule == SparsificationRule::adaptive) {
    return std::make_unique<AdaptiveSparsification>(n, m, cost_model::prices_for(options.priced_for));
  }
  const double density = options.density < 0.0 ? 10.0 / std::min(n, m) : options.density;
  return std::make_unique<DensitySchedule>(n, m, density);
}

// cuda_sinkhorn_splr's candidate sweeps.
constexpr int kDefaultCandidateSweeps = 3;
// Sweeps SPLR hands back to may run this many times the forecast's.
constexpr double kHandBackSweepsSlack = 2.0;

// A run from the opening's iterate at the opening's reg needs no candidate;
// one from a cold start, x0, or any stage of a continuation does: there the
// first Newton steps at a new reg overshoot, and the candidate's sweeps are
// what keep the error from climbing a hundredfold (Gaussian clouds 600 x 600
// with Dirichlet weights at reg 1e-4: 41 iterations with it, 155 without).
int candidate_sweeps(const SplrSolveOptions& options, bool from_opening) {
  const bool opened_adaptive = options.rule == SparsificationRule::adaptive && from_opening;
  return options.candidate_sinkhorn_iter.value_or(opened_adaptive ? 0 : kDefaultCandidateSweeps);
}

// Momentum sweeps to `tol` at the workspace's reg into `out` (n + m doubles
// of device memory), from `from` (device duals, or with from_on_device false
// host ones; null: zero duals), on the workspace's device copies of the
// problem. Their iterations are reported after `iterations_before`, and
// share max_iter with them. An `opening` (may be null) decides when they
// hand over to SPLR.
SolveOutcome sweep(const SplrWorkspace& work, const SplrSolveOptions& options, double tol, const SolveControl& control,
                   int iterations_before, int max_sweeps, SinkhornOpening* opening, const double* from,
                   bool from_on_device, double* out) {
  const int n = work.size.n;
  if (from != nullptr && from != out) {
    CUDA_CHECK(cudaMemcpyAsync(out, from, work.size.duals * sizeof(double),
                               from_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice, work.stream));
  }
  SinkhornSolveOptions sweeps;
  sweeps.tol = tol;
  sweeps.max_iter = std::min(max_sweeps, options.max_iter - iterations_before);
  sweeps.acceleration = SinkhornAcceleration::momentum;
  sweeps.summarise_plan = false;  // SPLR, or the entry's end, evaluates the iterate itself
  sweeps.deterministic = options.deterministic;
  if (opening != nullptr) {
    sweeps.sweeps_to_keep = [opening](int done, double error, double relaxation) {
      opening->record_sweep(done, error, relaxation);
      return opening->sweeps_to_keep();
    };
  }
  SolveControl reported{control.check_interrupt, nullptr};
  if (control.progress) {
    reported.progress = [&control, iterations_before](SolveProgress line) {
      line.iteration += iterations_before;
      control.report(line);
    };
  }
  SolveOutcome swept =
      solve_sinkhorn_on_stream(work.problem.M, work.problem.ab, work.problem.ab + n, n, work.size.m, work.reg, sweeps,
                               reported, from != nullptr ? out : nullptr, out, nullptr, true, work.stream);
  swept.niter += iterations_before;
  return swept;
}

// The plan at the workspace's iterate, written to P (host or device; may be
// null) by the pass that sums and prices it. A host P is filled by a copy
// still queued on the workspace's stream.
PlanSummary summarise_iterate(const SplrWorkspace& work, double* P, bool on_device) {
  const int n = work.size.n;
  const bool staged = P != nullptr && !on_device;
  PlanSummary summary =
      summarise_plan(work.problem.M, work.iterate.x, work.iterate.x + n, work.problem.ab, work.problem.ab + n, work.reg,
                     n, work.size.m, staged ? work.plan.Tdata : P, work.stream, work.scratch.deterministic());
  if (staged) {
    CUDA_CHECK(cudaMemcpyAsync(P, work.plan.Tdata, work.size.nm * sizeof(double), cudaMemcpyDeviceToHost, work.stream));
  }
  return summary;
}

// The outcome of the returned plan: its measures from its own pass.
SolveOutcome judged(SolveOutcome outcome, PlanSummary summary, double tol) {
  outcome.marginal_error = summary.marginal_error;
  outcome.finite = outcome.finite && std::isfinite(summary.marginal_error);
  outcome.converged = outcome.finite && summary.marginal_error <= tol;
  outcome.plan = std::move(summary);
  return outcome;
}

// Sweeps finished the solve (the opening's, or those SPLR handed back to):
// their iterate in SPLR's gauge (last dual entry 0) into the outputs. Where
// the potentials dwarf reg the gauge shift itself can move the plan (even
// into overflow): the sweeps' own gauge is kept then.
SolveOutcome finish_with_sweeps(const SplrWorkspace& work, const SplrSolveOptions& options, const SolveOutcome& swept,
                                const double* swept_iterate, double* dual, double* P, bool on_device) {
  const auto take_swept_iterate = [&] {
    CUDA_CHECK(cudaMemcpyAsync(work.iterate.x, swept_iterate, (work.size.Hsize + 1) * sizeof(double),
                               cudaMemcpyDeviceToDevice, work.stream));
  };
  take_swept_iterate();
  shift_gamma(work.iterate.x, work.size.n, work.size.m, work.stream);
  PlanSummary summary = summarise_iterate(work, P, on_device);
  if (!std::isfinite(summary.marginal_error)) {
    take_swept_iterate();
    summary = summarise_iterate(work, P, on_device);
  }
  write_splr_outputs(work, dual, nullptr, on_device);
  return judged(swept, std::move(summary), options.tol);
}

// The costs' unit: their spread, so that (s M, s reg) and M plus a constant
// run the same iterates. On costs spread over [0, 1], as the benchmarks'
// are, the iteration is cuda_sinkhorn_splr's.
double cost_unit(const SplrWorkspace& work, const SplrSolveOptions& options) {
  const double spread = options.cost_spread
                            ? *options.cost_spread
                            : inspect_costs(work.problem.M, work.size.n, work.size.m, work.stream).spread();
  return spread > 0.0 && std::isfinite(spread) ? spread : 1.0;
}

}  // namespace

SolveOutcome solve_splr(const double* M, const double* a, const double* b, int n, int m, double reg,
                        const SplrSolveOptions& options, const SolveControl& control, const double* x0, double* dual,
                        double* P, bool on_device) {
  return solve_splr_on_stream(M, a, b, n, m, reg, options, control, x0, dual, P, on_device, cudaStreamPerThread);
}

SolveOutcome solve_splr_on_stream(const double* M, const double* a, const double* b, int n, int m, double reg,
                                  const SplrSolveOptions& options, const SolveControl& control, const double* x0,
                                  double* dual, double* P, bool on_device, cudaStream_t stream) {
  check_arguments(M, a, b, n, m, reg, options);
  NvtxRange range("solve_splr");
  const std::unique_ptr<SplrSparsification> sparsification = make_sparsification(n, m, options);
  check_device_memory(splr_device_bytes(n, m, sparsification->capacity(), !on_device));
  SPLRSolver solver(M, a, b, reg, n, m, sparsification->capacity(), on_device, stream);
  const SplrWorkspace& work = solver.workspace();
  // The reduction mode holds for every pass of the solve, also those before
  // and after the driver's own scope (the settling evaluation).
  solver.workspace().scratch.set_deterministic(options.deterministic);
  const DeviceScratchScope scratch_scope(solver.workspace().scratch);

  const double unit = cost_unit(work, options);
  // A warm start is taken to be near the caller's solution already, and
  // without iterations the start is judged at reg itself.
  std::vector<double> regs =
      x0 == nullptr && options.max_iter > 0 ? continuation_regs(reg, unit) : std::vector<double>{reg};
  double stage_tol = options.tol;
  if (regs.size() > 1) {
    const double mass = row_mass(work);
    stage_tol = std::max(options.tol, kStageTolerance * mass);
    if (!plan_resolves(reg, unit, options.tol / mass)) regs = {reg};
  }

  // Where SPLR's stages start: x0, the opening's iterate, or the previous
  // stage's.
  const double* start = x0;
  bool start_on_device = on_device;
  DeviceBuffer<double> stage_start(work.size.duals, work.stream);
  SolveOutcome outcome;
  // The workspace's iterate as the next run's start.
  const auto start_from_iterate = [&] {
    CUDA_CHECK(cudaMemcpyAsync(stage_start.data(), work.iterate.x, work.size.duals * sizeof(double),
                               cudaMemcpyDeviceToDevice, work.stream));
    start = stage_start.data();
    start_on_device = true;
  };
  // Sweeps at the caller's reg and tol, the opening's or those SPLR hands
  // back to; those that converged, left the finite domain or used up
  // max_iter end the solve on their iterate.
  const auto sweeps_end_solve = [&](const SolveOutcome& swept) {
    if (!(swept.converged || !swept.finite || swept.niter >= options.max_iter)) return false;
    std::vector<int> run_starts = std::move(outcome.run_starts);
    outcome = finish_with_sweeps(work, options, swept, stage_start.data(), dual, P, on_device);
    outcome.run_starts = std::move(run_starts);
    return true;
  };
  std::optional<SinkhornOpening> opening;
  if (options.sinkhorn_opening && options.max_iter > 0) {
    opening.emplace(n, m, options.tol, cost_model::prices_for(options.priced_for), static_cast<int>(regs.size()),
                    options.max_iter);
    const SolveOutcome swept =
        sweep(work, options, options.tol, control, 0, options.max_iter, &*opening, x0, on_device, stage_start.data());
    if (sweeps_end_solve(swept)) return outcome;
    outcome.niter = swept.niter;
    start = stage_start.data();
    start_on_device = true;
  }
  // The last stage solves the problem the opening forecast for: its SPLR run
  // may hand back to the opening's sweeps.
  std::optional<SplrHandBack> hand_back;
  if (opening) hand_back.emplace(*opening);
  for (std::size_t k = 0; k < regs.size();) {
    const bool last = k + 1 == regs.size();
    const double tol = last ? options.tol : stage_tol;
    solver.workspace().reg = regs[k];
    outcome.run_starts.push_back(outcome.niter);
    UserRun run(control, tol, work, outcome.niter, options.max_iter - outcome.niter,
                last && hand_back ? &*hand_back : nullptr);
    SplrDriverState state;
    const SplrDriverSettings settings{options.max_iter - outcome.niter,
                                      options.shift,
                                      unit,
                                      options.sparsity_pattern_cycle,
                                      candidate_sweeps(options, opening.has_value() && regs.size() == 1),
                                      0,
                                      start,
                                      start_on_device};
    outcome.niter += run_splr_driver(solver, *sparsification, run, settings, state);
    run.finish(work, state);
    outcome.finite = run.finite();
    if (run.handed_back()) {
      outcome.run_starts.push_back(outcome.niter);
      // The sweeps get the forecast's sweeps twice over: at small reg their
      // rate decays below the one the opening read, and then SPLR takes the
      // solve back, from the better of the two iterates, with no hand-back.
      const int budget = static_cast<int>(std::ceil(kHandBackSweepsSlack * hand_back->sweeps_promised()));
      const SolveOutcome swept = sweep(work, options, tol, control, outcome.niter, std::max(budget, 1), nullptr,
                                       work.iterate.x, true, stage_start.data());
      const bool sweeps_better = swept.finite && swept.marginal_error <= state.marginal_error;
      if (swept.converged || (sweeps_better && swept.niter >= options.max_iter)) {
        if (sweeps_end_solve(swept)) return outcome;
      }
      outcome.niter = swept.niter;
      hand_back.reset();
      if (outcome.niter >= options.max_iter) break;
      if (sweeps_better) {
        start = stage_start.data();
        start_on_device = true;
      } else {
        start_from_iterate();
      }
      continue;
    }
    // A stage that left the finite domain hands on its best finite iterate
    // like any other: the next stages judge it at their own reg. One that
    // never had one leaves the start it was given to the next stage.
    if (last || outcome.niter >= options.max_iter) break;
    ++k;
    if (run.found_finite_iterate()) start_from_iterate();
  }
  // A continuation cut short ends on an earlier stage's iterate: its plan is
  // returned at the caller's reg all the same.
  solver.workspace().reg = reg;
  PlanSummary summary = summarise_iterate(work, P, on_device);
  write_splr_outputs(work, dual, nullptr, on_device);
  return judged(outcome, std::move(summary), options.tol);
}

}  // namespace quelm
