// The other direction of the opening's hand-over: SPLR hands the solve back
// to the sweeps once, past twice the iterations the opening's forecast
// promised it, it has made no progress over ten iterations, and the sweeps
// are forecast to finish from where it stands within max_iter and for less
// than an SPLR run costs.
//
// The opening hands over on a forecast of SPLR's cost, a typical run's, not
// this problem's. Where SPLR converges slowly (a pattern that misses the
// plan's mass, steps the line search keeps short), the sweeps that were
// judged slower can be the faster way to finish; racing them all the way, as
// the candidate does, would pay their passes on every problem instead.
//
// Plain C++: decisions on the host from the errors SPLR reports.
#pragma once

#include <vector>

#include "splr/splr_opening.h"

namespace quelm {

class SplrHandBack {
 public:
  // Judged against `opening`'s forecasts; the opening must outlive it.
  explicit SplrHandBack(const SinkhornOpening& opening) : opening_(opening) {}

  // After each SPLR iteration: its marginal error, and the iterations
  // max_iter leaves. True once the sweeps should take over: never where
  // they are forecast to need more iterations than are left.
  bool record_iteration(double marginal_error, int iterations_left);
  // The sweeps the forecast gave the last iteration recorded.
  double sweeps_promised() const { return sweeps_promised_; }

 private:
  const SinkhornOpening& opening_;
  std::vector<double> errors_;
  double sweeps_promised_ = 0.0;
};

}  // namespace quelm
