#include "splr/splr_hand_back.h"

#include <cmath>
#include <cstddef>

namespace quelm {

namespace {

// Iterations SPLR's own rate is read over: its error is not monotone, and
// a shorter window mistakes one climb for the trend.
constexpr std::size_t kRateWindow = 5;

}  // namespace

bool SplrHandBack::record_iteration(double marginal_error, int iterations_left) {
  errors_.push_back(marginal_error);
  // Within what it was promised, SPLR runs on: its first iterations often
  // climb before they converge.
  const double iterations = static_cast<double>(errors_.size());
  if (iterations <= SinkhornOpening::promised_splr_iterations() || errors_.size() <= kRateWindow) return false;
  const double earlier = errors_[errors_.size() - 1 - kRateWindow];
  const double rate = std::pow(marginal_error / earlier, 1.0 / static_cast<double>(kRateWindow));
  sweeps_promised_ = opening_.sweeps_left(marginal_error);
  if (!(sweeps_promised_ <= static_cast<double>(iterations_left))) return false;
  const double sweeping = opening_.sweeps_forecast(marginal_error);
  // SPLR that stopped contracting has no forecast of its own: the sweeps
  // take over if they finish within what an SPLR run costs.
  if (!(rate < 1.0)) return sweeping <= opening_.splr_seconds();
  const double splr_left =
      std::log(opening_.tol() / marginal_error) / std::log(rate) * opening_.splr_iteration_seconds();
  return sweeping < splr_left;
}

}  // namespace quelm
