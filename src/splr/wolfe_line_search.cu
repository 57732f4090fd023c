#include "splr/wolfe_line_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quelm {

namespace {

constexpr double kStepMin = 1e-10;
constexpr double kStepMax = 2.0;
constexpr double kDecrease = 1e-4;  // c1 (the paper's mu)
constexpr double kCurvature = 0.9;  // c2 (the paper's eta)
constexpr int kMaxTrials = 20;
// The paper's delta: cases 3 and 4 stay this far towards the upper end, and
// the bracket must shrink by this factor at least every second check.
constexpr double kShrink = 0.66;
// Growth of the last move when there is no upper end to interpolate towards.
constexpr double kExtrapolation = 1.1;
// Backtracking phase: an interpolated trial is at most this fraction of the
// current one, so that a first step far too long is cut down geometrically.
constexpr double kBacktrack = 7.0 / 12.0;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

double clamp_step(double t) { return std::min(std::max(t, kStepMin), kStepMax); }
bool in_step_range(double t) { return t >= kStepMin && t <= kStepMax; }

// ---------------------------------------------------------------------------
// The cubic
// ---------------------------------------------------------------------------

// Critical point of the quadratic (b - a)^3 p'(t) = 2 z2 t + z1, a minimum
// when its curvature, of the sign of z2 (b - a), is positive.
double quadratic_critical_point(double z2, double z1, double ba, double b, bool& exists) {
  exists = z2 * ba > 0.0;
  return exists ? -0.5 * z1 / z2 : b;
}

// p'(t) / (3 z3) = t^2 + 2 u t + u v has real roots iff its discriminant
// 4 (u^2 - u v) = 4 u^2 (1 - v / u) is >= 0, that is iff v / u <= 1 (a NaN
// from u = 0 or v infinite fails the test).
bool has_real_critical_points(double u, double v) { return v / u <= 1.0; }

struct CriticalPoints {
  double r1;
  double r2;
};

// The roots -u -+ sqrt(u^2 - u v) of t^2 + 2 u t + u v, formed without
// cancellation: when |u| >= |v| the root away from zero is -u (1 + sqrt(1 -
// v / u)) and the other follows from their product u v; otherwise u and v
// have opposite signs, and sqrt(u^2 - u v) = sqrt|u| sqrt|v| sqrt(1 - u / v)
// cannot overflow as u^2 could.
CriticalPoints critical_points(double u, double v) {
  if (std::fabs(u) >= std::fabs(v)) {
    const double w = 1.0 + std::sqrt(1.0 - v / u);
    return {-u * w, -v / w};
  }
  const double d = std::sqrt(std::fabs(u)) * std::sqrt(std::fabs(v)) * std::sqrt(1.0 - u / v);
  return {-u - d, -u + d};
}

}  // namespace

double cubic_minimizer(double a, double b, double fa, double fb, double ga, double gb, bool& exists) {
  const double ba = b - a;
  const double apb = a + b;
  const double fba = fb - fa;
  const double gba = gb - ga;
  // (b - a)^3 p'(t) = 3 z3 t^2 + 2 z2 t + z1 for the cubic p with p(a) = fa,
  // p'(a) = ga, p(b) = fb, p'(b) = gb, in the absolute coordinate t.
  const double z3 = (ga + gb) * ba - 2.0 * fba;
  const double z2 = 0.5 * (gba * ba * ba - 3.0 * apb * z3);
  const double z1 = fba * ba * ba - apb * z2 - (a * apb + b * b) * z3;
  if (std::fabs(z3) < std::numeric_limits<double>::epsilon() * std::fabs(z2) ||
      std::fabs(z3) < std::numeric_limits<double>::epsilon() * std::fabs(z1)) {
    return quadratic_critical_point(z2, z1, ba, b, exists);
  }
  const double u = z2 / (3.0 * z3);
  const double v = z1 / z2;
  exists = has_real_critical_points(u, v);
  if (!exists) return b;
  const CriticalPoints roots = critical_points(u, v);
  // p'' = 6 z3 (t + u) / (b - a)^3 is positive at the larger root exactly when
  // z3 (b - a) > 0.
  return z3 * ba > 0.0 ? std::max(roots.r1, roots.r2) : std::min(roots.r1, roots.r2);
}

namespace {

// ---------------------------------------------------------------------------
// Bracket and stop tests
// ---------------------------------------------------------------------------

// A step with its psi and psi' values: a trial or an end of the bracket.
struct BracketEnd {
  double t;
  double psi;
  double dpsi;
};

// Whether the trial ends the search, and why (kStrongWolfe... kAtStepMax),
// into `stop`. Strong Wolfe: psi(t) <= 0, that is f(t) <= f0 + c1 t dg0 (or f
// within the rounding allowance of f0), and |f'(t)| <= c2 |dg0|. Else the
// paper's ends at the step bounds: at t_min with psi(t) > 0 or psi'(t) >= 0,
// at t_max with psi(t) <= 0 and psi'(t) < 0; the search cannot move on.
bool stops_at(const BracketEnd& trial, double decrease, double dg, double f_tolerance, double test_curv,
              WolfeStop& stop) {
  if ((trial.psi <= 0.0 || decrease <= f_tolerance) && std::fabs(dg) <= test_curv) {
    stop = trial.psi <= 0.0 ? WolfeStop::kStrongWolfe : WolfeStop::kWithinRounding;
    return true;
  }
  if (trial.t <= kStepMin && (trial.psi > 0.0 || trial.dpsi >= 0.0)) {
    stop = WolfeStop::kAtStepMin;
    return true;
  }
  if (trial.t >= kStepMax && trial.psi <= 0.0 && trial.dpsi < 0.0) {
    stop = WolfeStop::kAtStepMax;
    return true;
  }
  return false;
}

// The paper's updating cases for the trial t against the lower end l.
enum class IntervalCase {
  kU1TrialHigher,      // U1: psi(t) > psi(l) (or NaN): t becomes the upper end
  kU2StillDescending,  // U2: psi(t) <= psi(l), psi'(t) (l - t) > 0: t becomes the lower end
  kU3SlopeTurned,      // U3: psi(t) <= psi(l), psi'(t) (l - t) <= 0: l becomes the upper end, t the lower
};

IntervalCase interval_case(const BracketEnd& lo, const BracketEnd& trial) {
  if (trial.psi > lo.psi || std::isnan(trial.psi)) return IntervalCase::kU1TrialHigher;
  if (trial.dpsi * (lo.t - trial.t) > 0.0) return IntervalCase::kU2StillDescending;
  return IntervalCase::kU3SlopeTurned;
}

void update_interval(IntervalCase update, const BracketEnd& trial, BracketEnd& lo, BracketEnd& hi) {
  switch (update) {
    case IntervalCase::kU1TrialHigher: hi = trial; break;
    case IntervalCase::kU2StillDescending: lo = trial; break;
    case IntervalCase::kU3SlopeTurned:
      hi = lo;
      lo = trial;
      break;
  }
}

// The bisection safeguard: when two width checks in a row find the bracket
// shrunk by less than the factor 0.66, the next trial is its midpoint.
class WidthSafeguard {
 public:
  // Whether checks have begun: the first runs once both ends of a bracket
  // lie in the step range, and every later update is checked.
  bool bracketed() const { return bracketed_; }

  // Records the width of [lo, hi]; returns `next`, or the midpoint at the
  // second slow shrink in a row.
  double check(const BracketEnd& lo, const BracketEnd& hi, double next) {
    const double width = std::fabs(hi.t - lo.t);
    const bool shrunk = std::isinf(width_prev_) || width <= kShrink * width_prev_;
    bracketed_ = true;
    width_prev_ = width;
    if (shrunk) {
      strike_ = false;
      return next;
    }
    if (!strike_) {
      strike_ = true;
      return next;
    }
    strike_ = false;
    return (hi.t + lo.t) / 2.0;
  }

 private:
  double width_prev_ = kInfinity;
  bool strike_ = false;
  bool bracketed_ = false;
};

// ---------------------------------------------------------------------------
// Trial values
// ---------------------------------------------------------------------------

// alpha_c: the cubic through (l, psi_l, psi'_l) and (t, psi_t, psi'_t); t
// itself when that cubic has no minimiser.
double cubic_step(const BracketEnd& lo, const BracketEnd& trial, bool& exists) {
  const double ac = cubic_minimizer(lo.t, trial.t, lo.psi, trial.psi, lo.dpsi, trial.dpsi, exists);
  return exists ? ac : trial.t;
}

// alpha_q: the minimiser of the quadratic with psi_l, psi'_l at l and psi_t at t.
double quadratic_step(const BracketEnd& lo, const BracketEnd& trial) {
  const double a = lo.t;
  const double t = trial.t;
  return a + (0.5 * (t - a) * lo.dpsi / ((lo.psi - trial.psi) + lo.dpsi * (t - a))) * (t - a);
}

// alpha_s: the secant step, the zero of the line through (l, psi'_l) and (t, psi'_t).
double secant_step(const BracketEnd& lo, const BracketEnd& trial) {
  return lo.t + (lo.dpsi / (lo.dpsi - trial.dpsi)) * (trial.t - lo.t);
}

// Cases 3 and 4: alpha_t+ = min(t + 0.66 (u - t), alpha_t+) if t > l, else the max.
double toward_upper_end_at_most(double next, const BracketEnd& lo, const BracketEnd& hi, const BracketEnd& trial) {
  const double bound = trial.t + kShrink * (hi.t - trial.t);
  return trial.t > lo.t ? std::min(next, bound) : std::max(next, bound);
}

// Case 1 (psi_t > psi_l): alpha_c if |alpha_c - l| < |alpha_q - l|, else (alpha_q + alpha_c) / 2.
double case1_step(const BracketEnd& lo, const BracketEnd& trial) {
  bool exists = false;
  const double ac = cubic_step(lo, trial, exists);
  const double aq = quadratic_step(lo, trial);
  if (!exists) return aq;
  return std::fabs(ac - lo.t) < std::fabs(aq - lo.t) ? ac : (aq + ac) / 2.0;
}

// Case 2 (psi_t <= psi_l, psi'_t psi'_l < 0): alpha_c if |alpha_c - t| >= |alpha_s - t|, else alpha_s.
double case2_step(const BracketEnd& lo, const BracketEnd& trial) {
  bool exists = false;
  const double ac = cubic_step(lo, trial, exists);
  const double as = secant_step(lo, trial);
  return std::fabs(ac - trial.t) >= std::fabs(as - trial.t) ? ac : as;
}

// Case 3 (psi_t <= psi_l, same signs, |psi'_t| < |psi'_l|): alpha_c if it lies beyond t and nearer than alpha_s, else
// alpha_s.
double case3_step(const BracketEnd& lo, const BracketEnd& hi, const BracketEnd& trial) {
  bool exists = false;
  const double ac = cubic_step(lo, trial, exists);
  const double as = secant_step(lo, trial);
  const double t = trial.t;
  const bool use_cubic = exists && (ac - t) * (t - lo.t) > 0.0 && std::fabs(ac - t) < std::fabs(as - t);
  return toward_upper_end_at_most(use_cubic ? ac : as, lo, hi, trial);
}

// Case 4 (psi_t <= psi_l, same signs, |psi'_t| >= |psi'_l|): the cubic through t and the upper end u.
double case4_step(const BracketEnd& lo, const BracketEnd& hi, const BracketEnd& trial) {
  if (std::isfinite(hi.t) && std::isfinite(hi.psi) && std::isfinite(hi.dpsi)) {
    bool unused = false;
    const double minimiser = cubic_minimizer(trial.t, hi.t, trial.psi, hi.psi, trial.dpsi, hi.dpsi, unused);
    return toward_upper_end_at_most(minimiser, lo, hi, trial);
  }
  // No finite upper end: where the paper jumps to the step bound, move on by
  // a little more than the last move, as in U2.
  return trial.t + kExtrapolation * (trial.t - lo.t);
}

// The trial after U1 (case 1) or U3 (cases 2-4), from the bracket before
// the update.
double interpolated_step(IntervalCase update, const BracketEnd& lo, const BracketEnd& hi, const BracketEnd& trial) {
  if (lo.t == hi.t) return lo.t;
  // Nothing to interpolate through infinite or NaN values: halve the move.
  if (!std::isfinite(trial.psi) || !std::isfinite(trial.dpsi)) return (trial.t + lo.t) / 2.0;
  if (update == IntervalCase::kU1TrialHigher) return case1_step(lo, trial);
  if (lo.dpsi * trial.dpsi < 0.0) return case2_step(lo, trial);
  if (std::fabs(lo.dpsi) > std::fabs(trial.dpsi)) return case3_step(lo, hi, trial);
  return case4_step(lo, hi, trial);
}

// The trial after U2, which gives nothing to interpolate towards: move on by
// a little more than the last move, up to the largest step.
double extrapolated_step(const BracketEnd& lo, const BracketEnd& trial) {
  return std::min(trial.t + kExtrapolation * (trial.t - lo.t), kStepMax);
}

// A NaN out of the formulas themselves (coinciding interpolation points) is
// taken as a trial without finite values: halve the move.
double midpoint_if_nan(double next, const BracketEnd& lo, const BracketEnd& trial) {
  return std::isnan(next) ? (trial.t + lo.t) / 2.0 : next;
}

// Backtracking phase: at most 7/12 of the current trial (and not below the
// smallest step), until a trial both decreases psi and still descends.
double backtracking_cap(double next, const BracketEnd& trial) {
  return std::min(next, std::max(kBacktrack * trial.t, kStepMin));
}

// After exhaustion: the last trial when it is as good as the lower end, else
// the lower end, or the first step when no trial ever became the lower end.
WolfeOutcome exhausted_outcome(const BracketEnd& lo, const BracketEnd& last, double step0) {
  if (lo.psi >= last.psi) return {last.t, WolfeStop::kTrialsExhaustedLastTrial, kMaxTrials};
  if (lo.t <= 0.0) return {step0, WolfeStop::kTrialsExhaustedFirstStep, kMaxTrials};
  return {lo.t, WolfeStop::kTrialsExhaustedLowerEnd, kMaxTrials};
}

}  // namespace

double first_trial_step(double step_prev) {
  // The last accepted step, grown by half, seeds the search, at most at the
  // unit step of a Newton-type direction.
  return std::min(kStepMax, std::max(kStepMin, std::min(1.5 * step_prev, 1.0)));
}

WolfeOutcome wolfe_line_search(double f0, double dg0, double step_prev, double f_tolerance,
                               const TrialEvaluation& evaluate) {
  const double step0 = first_trial_step(step_prev);
  // Not a descent direction: no step can decrease f, and the driver takes step0.
  if (dg0 > 0.0) return {step0, WolfeStop::kNoDescent, 0};

  const double test_decr = kDecrease * dg0;
  const double test_curv = -kCurvature * dg0;
  // psi(0) = 0 and psi'(0) = (1 - c1) dg0 < 0: the start is the first lower
  // end, and there is no upper end yet.
  BracketEnd lo{0.0, 0.0, (1.0 - kDecrease) * dg0};
  BracketEnd hi{kInfinity, kInfinity, kInfinity};
  WidthSafeguard width;
  bool backtracking = true;

  double step = step0;
  BracketEnd trial{};
  for (int evaluations = 1; evaluations <= kMaxTrials; ++evaluations) {
    double f = 0.0;
    double dg = 0.0;
    evaluate(step, f, dg);
    trial = {step, (f - f0) - test_decr * step, dg - test_decr};
    WolfeStop stop{};
    if (stops_at(trial, f - f0, dg, f_tolerance, test_curv, stop)) return {trial.t, stop, evaluations};
    if (trial.psi <= 0.0 && trial.dpsi < 0.0) backtracking = false;

    const IntervalCase update = interval_case(lo, trial);
    double next;
    if (update == IntervalCase::kU2StillDescending) {
      next = extrapolated_step(lo, trial);
    } else {
      next = clamp_step(midpoint_if_nan(interpolated_step(update, lo, hi, trial), lo, trial));
      if (backtracking) next = backtracking_cap(next, trial);
    }
    update_interval(update, trial, lo, hi);
    // An interpolation starts the width checks once both ends lie in the step
    // range; an extrapolation only continues them.
    const bool starts_checks = update != IntervalCase::kU2StillDescending && in_step_range(lo.t) && in_step_range(hi.t);
    if (width.bracketed() || starts_checks) next = width.check(lo, hi, next);
    step = next;
  }
  return exhausted_outcome(lo, trial, step0);
}

// ---------------------------------------------------------------------------
// Test entry points
// ---------------------------------------------------------------------------
// The rules are checked on their own from Python (ctypes on the extension
// module), with one-dimensional functions in place of the device evaluation.

#define QUELM_TEST_ENTRY __attribute__((visibility("default")))

extern "C" QUELM_TEST_ENTRY double quelm_splr_test_cubic_minimizer(double a, double b, double fa, double fb, double ga,
                                                                   double gb, int* exists) {
  bool found = false;
  const double result = cubic_minimizer(a, b, fa, fb, ga, gb, found);
  *exists = found ? 1 : 0;
  return result;
}

// `evaluate(step, &f, &dg)` stands for one trial; returns the number of
// trials, with the chosen step, the recompute flag and the WolfeStop value
// through the pointers.
extern "C" QUELM_TEST_ENTRY int quelm_splr_test_wolfe_line_search(double f0, double dg0, double step_prev,
                                                                  double f_tolerance,
                                                                  void (*evaluate)(double, double*, double*),
                                                                  double* step_out, int* recompute_out, int* stop_out) {
  const WolfeOutcome outcome = wolfe_line_search(
      f0, dg0, step_prev, f_tolerance, [evaluate](double step, double& f, double& dg) { evaluate(step, &f, &dg); });
  *step_out = outcome.step;
  *recompute_out = outcome.recompute() ? 1 : 0;
  *stop_out = static_cast<int>(outcome.stop);
  return outcome.evaluations;
}

}  // namespace quelm
