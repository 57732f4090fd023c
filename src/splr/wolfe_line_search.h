// The step-length search of the SPLR solver: a strong-Wolfe search after
// J. J. Moré and D. J. Thuente, "Line search algorithms with guaranteed
// sufficient decrease", ACM TOMS 20(3), 1994. Host code, no device work: a
// trial is whatever `TrialEvaluation` does, so the rules can be exercised on
// any one-dimensional function.
//
// It keeps a bracket of a step that meets both conditions on the auxiliary
// function psi(t) = f(t) - f0 - c1 t dg0, moves it by the paper's updating
// cases U1-U3 and chooses trials by its cases 1-4 (cubic, quadratic and
// secant interpolation) with the bisection safeguard on the bracket's width.
// On top of the paper: a backtracking phase, a cap on the step range and on
// the number of trials, and a rounding allowance on sufficient decrease.
#pragma once

#include <functional>

namespace quelm {

// Minimiser of the cubic with values fa, fb and slopes ga, gb at a and b.
// `exists` tells whether the cubic has a local minimiser; when it has none the
// result is b. A cubic that degenerates into a quadratic is handled as one.
double cubic_minimizer(double a, double b, double fa, double fb, double ga, double gb, bool& exists);

// Why the search stopped, in the manner of the task status of MINPACK-2's
// dcsrch. The values are those the test entry reports.
enum class WolfeStop : int {
  kNoDescent = 0,       // dg0 > 0: no trial; the first step
  kStrongWolfe = 1,     // the last trial meets both conditions
  kWithinRounding = 2,  // the last trial meets the curvature test and f is within f_tolerance of f0
  kAtStepMin = 3,       // the last trial, at the smallest step, does not decrease psi or no longer descends
  kAtStepMax = 4,       // the last trial, at the largest step, decreases psi and still descends
  // 20 trials and none stopped the search: the last trial if its psi is no
  // higher than the lower end's, else the lower end of the bracket, or the
  // first step when no trial ever became the lower end.
  kTrialsExhaustedLastTrial = 5,
  kTrialsExhaustedLowerEnd = 6,
  kTrialsExhaustedFirstStep = 7,
};

struct WolfeOutcome {
  double step;      // the chosen step length
  WolfeStop stop;   // why the search stopped there
  int evaluations;  // trials evaluated (at most 20)

  // The chosen step is not the last trial: evaluate it again.
  bool recompute() const {
    return stop == WolfeStop::kNoDescent || stop == WolfeStop::kTrialsExhaustedLowerEnd ||
           stop == WolfeStop::kTrialsExhaustedFirstStep;
  }
};

// Evaluates the objective f and the slope dg = grad f . direc at a trial step.
using TrialEvaluation = std::function<void(double step, double& f, double& dg)>;

// Strong-Wolfe search (c1 = 1e-4, c2 = 0.9) on the steps [1e-10, 2] with at
// most 20 evaluations, keeping a bracket of the minimiser of
// psi(t) = f(t) - f0 - 1e-4 t dg0 by Moré–Thuente interval rules, with a
// backtracking phase (interpolated trials at most 7/12 of the current one
// until a trial both decreases psi and still descends) and forced bisection
// when the bracket fails twice in a row to shrink by 0.66. `step_prev` is
// the step chosen by the previous search (1.0 before the first). A direction
// with dg0 > 0 gets no trial at all.
//
// Near the solution the decrease a step brings falls below the rounding of
// f, and the sufficient-decrease test then fails at random. A trial that
// meets the curvature test |dg| <= 0.9 |dg0| and whose f exceeds f0 by at
// most `f_tolerance` is therefore accepted as well (the approximate Wolfe
// conditions of Hager and Zhang: on a quadratic the slope test alone implies
// sufficient decrease). A negative `f_tolerance` turns this off.
//
// When no trial stops the search within 20 evaluations, the result is the
// last trial if its psi is no higher than the lower end's, else the lower end
// of the bracket (or the first step if no trial ever became the lower end),
// to be evaluated again.
WolfeOutcome wolfe_line_search(double f0, double dg0, double step_prev, double f_tolerance,
                               const TrialEvaluation& evaluate);

// The step of the search's first trial, which depends on step_prev alone: a
// caller may evaluate it before dg0 is known, in the same round trip (a
// direction with dg0 > 0 then has that step recomputed, as without it).
double first_trial_step(double step_prev);

}  // namespace quelm
