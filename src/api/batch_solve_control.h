// The caller's hooks into a running solve of a batch of problems: as
// SolveControl (solve_control.h), with progress told per problem.
//
// Plain C++: the front-ends include it in both device builds.
#pragma once

#include <functional>

#include "api/solve_control.h"

namespace quelm {

struct BatchSolveControl {
  // As SolveControl::check_interrupt: called at least once per sweep of the
  // batch (per iteration of the problem being solved, where the problems
  // are solved one after another); throws to abandon the whole batch.
  std::function<void()> check_interrupt;
  // Called once per iteration of each problem, with the problem's index.
  std::function<void(int problem, const SolveProgress&)> progress;

  void poll() const {
    if (check_interrupt) check_interrupt();
  }
  void report(int problem, const SolveProgress& line) const {
    if (progress) progress(problem, line);
  }

  // The hooks as the solve of problem `problem` alone takes them.
  SolveControl for_problem(int problem) const {
    SolveControl control;
    control.check_interrupt = check_interrupt;
    if (progress) {
      control.progress = [this, problem](const SolveProgress& line) { progress(problem, line); };
    }
    return control;
  }
};

}  // namespace quelm
