#include "splr/splr_hand_back.h"

#include <cstddef>

namespace quelm {

namespace {

// SPLR runs on for this many times the iterations it was promised: at small
// reg its error wanders for a few dozen iterations before it converges at
// Newton's rate (uniform clouds 200 x 300 at reg 1e-4 from zero duals: 40
// iterations between 0.05 and 0.2, then 74 in all).
constexpr double kPromiseSlack = 2.0;
// Iterations over which SPLR must have made no progress at all. SPLR that
// still contracts keeps the solve, however slowly: its rate turns
// superlinear near the end, while the sweeps' rate, read early in the
// opening, decays as they go; each forecast errs towards the sweeps (the
// same clouds: handed back on a slow rate after 41 iterations, the sweeps
// ran out their budget and SPLR finished after 291).
constexpr std::size_t kStallWindow = 10;

}  // namespace

bool SplrHandBack::record_iteration(double marginal_error, int iterations_left) {
  errors_.push_back(marginal_error);
  const double iterations = static_cast<double>(errors_.size());
  if (iterations <= kPromiseSlack * SinkhornOpening::promised_splr_iterations() || errors_.size() <= kStallWindow) {
    return false;
  }
  if (marginal_error < errors_[errors_.size() - 1 - kStallWindow]) return false;
  sweeps_promised_ = opening_.sweeps_left(marginal_error);
  if (!(sweeps_promised_ <= static_cast<double>(iterations_left))) return false;
  // The sweeps take over if they are forecast to finish within what an
  // SPLR run costs (the last stage's: the earlier ones are done).
  return opening_.sweeps_forecast(marginal_error) <= opening_.splr_run_seconds();
}

}  // namespace quelm
