// What the user-facing solver entries share: the caller's hooks into a
// running solve, the full-marginal stop rule, and the outcome they report.
//
// The user entries differ from the two fixed entry points (solvers.h) in
// three ways: they stop on the L2 marginal error of the plan over all rows
// and columns, they say whether they converged, and the caller can watch and
// interrupt them between iterations.
//
// Plain C++: the front-ends include it in both device builds.
#pragma once

#include <functional>
#include <vector>

#include "api/plan_summary.h"

namespace quelm {

// One line of progress, reported after every iteration on the calling thread.
struct SolveProgress {
  int iteration;          // iterations completed
  double marginal_error;  // L2 norm of [P 1 - a; P^T 1 - b] at the current iterate
  // f = reg sum(P) - <a, alpha> - <b, beta>, which the solvers minimise
  // (the entropic dual objective, negated), at the current iterate.
  double objective;
};

// Hooks into a running solve. Both are optional and always called on the
// thread that called the entry, never from a helper thread.
struct SolveControl {
  // Called at least once per iteration and inside every inner loop whose
  // work can take long (about every 50 ms of host work). It throws to
  // abandon the solve: the exception propagates out of the entry after
  // every device resource of the call has been released.
  std::function<void()> check_interrupt;
  // Called once per iteration.
  std::function<void(const SolveProgress&)> progress;

  void poll() const {
    if (check_interrupt) check_interrupt();
  }
  void report(const SolveProgress& line) const {
    if (progress) progress(line);
  }
};

// The interrupt check of the call running on this thread, for the two fixed
// entry points, whose signatures have no room for a SolveControl: their
// front-ends install one for the length of a call, and the solver loops poll
// it once per iteration (and per line-search trial). Scopes nest; a thread
// without one polls nothing.
class InterruptScope {
 public:
  explicit InterruptScope(std::function<void()> check);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  std::function<void()> check_;
  const InterruptScope* outer_;
  friend void poll_interrupt_scope();
};

// Runs the innermost scope's check of this thread, which may throw.
void poll_interrupt_scope();

// What a user entry reports besides the dual vector and the plan.
struct SolveOutcome {
  int niter = 0;                // iterations run
  bool converged = false;       // the returned iterate met the stop rule
  double marginal_error = 0.0;  // L2 marginal error of the returned iterate
  bool finite = true;           // false when the iteration left the finite domain
  // The returned plan's sums and price, from the pass that wrote it (empty
  // sums where the entry did not summarise it).
  PlanSummary plan;
  // Where SPLR's runs began, in iterations done before each: a
  // continuation's stages, and sweeps SPLR handed back to. Each run's errors
  // are measured at its own reg, and a new run starts afresh.
  std::vector<int> run_starts;
};

}  // namespace quelm
